// A render that streams its rows (RenderControl::rows): the region's rows go
// out in bands of whole bucket rows, each made when its first bucket starts
// and handed on (then freed) once its last bucket is done and every band
// above it has gone. Buckets start in raster order, so only the bands around
// the running buckets are held; a bucket whose band lies more than
// kHeldBands below the next band to go waits for that one to go, so that a
// writer slower than the render holds the render back instead of letting
// finished bands pile up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "film/film.h"

namespace host {

struct Image;  // render_host.h

// The rows of a region cut into bands of bucket rows.
struct BandLayout {
  int rx0 = 0, ry0 = 0, rx1 = 0, ry1 = 0;  // the region: [rx0, rx1) x [ry0, ry1)
  int xres = 0, yres = 0;                  // the full image
  int bucket = 1;                          // bucket size
  int by0 = 0, nbx = 0, nby = 0;           // the first bucket row, buckets across and down
  int bandBuckets = 1;                     // bucket rows per band
};

// Bucket rows to a band: `rowsPerBand` rounded up to whole bucket rows, or
// when that is 0 as many rows as let every thread compress blocks of its
// own, within a gigabyte. A pixel holds RGBA, `nkept` RGB channels and
// `extraFloats` floats of the renderer's own layers.
int bucketRowsPerBand(int bucket, int rowsPerBand, int width, size_t nkept, int threads,
                      size_t extraFloats = 0);

class BandStream {
 public:
  // Each band has the channels and layers of `shape` (whose pixels are not
  // read); `planesOf` gives the pixel planes over a band's image; `rows` and
  // `emptyRest` as in RenderControl.
  BandStream(const BandLayout& layout, const Image& shape,
             std::function<PixelPlanes(Image&)> planesOf,
             std::function<bool(const Image&)> rows, std::function<bool()> emptyRest);
  ~BandStream();
  BandStream(const BandStream&) = delete;
  BandStream& operator=(const BandStream&) = delete;

  // The band of bucket row `by`.
  size_t bandOf(int by) const { return static_cast<size_t>((by - layout_.by0) / layout_.bandBuckets); }
  // The planes of band k, made when first asked for; waits while the band
  // lies too far below the bands gone. False when the render has failed
  // (its planes did not fit in memory, or the receiver refused a band).
  bool planes(size_t k, PixelPlanes* out);
  // One more bucket of band k is done; hands on the bands that are ready.
  void bucketDone(size_t k);
  // Ends the render: no band is handed on, and no bucket waits any more.
  void fail();
  bool failed() const { return failed_.load(); }
  // After the last bucket: the bands still held, and after an interrupt the
  // bands with buckets that never ran, go out with those buckets empty.
  // False when the render failed (the receiver or the log says why).
  bool finish(bool stopped);

 private:
  static constexpr size_t kHeldBands = 3;
  struct Band;
  bool makeBand(size_t k);
  void flushReady();

  BandLayout layout_;
  std::unique_ptr<Image> shape_;  // the channel names and layers, without pixels
  std::function<PixelPlanes(Image&)> planesOf_;
  std::function<bool(const Image&)> rows_;
  std::function<bool()> emptyRest_;
  std::vector<std::unique_ptr<Band>> bands_;
  std::mutex bandMutex_, flushMutex_, heldMutex_;
  std::condition_variable heldChanged_;
  size_t nextFlush_ = 0;            // guarded by flushMutex_
  std::atomic<size_t> flushed_{0};  // bands gone (readable without waiting for a write)
  std::atomic<bool> failed_{false};
};

}  // namespace host
