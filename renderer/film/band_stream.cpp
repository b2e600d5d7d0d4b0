/*
 * Turns a render's finished buckets into an ordered stream of row bands. A bucket asks planes()
 * for its band, which makes the image on first use, and reports to bucketDone(); the last bucket
 * of a band triggers flushReady(), which passes finished bands to the receiver from the top down
 * and frees them. Three mutexes split the work: one for making bands, one for handing them on, one
 * for buckets waiting for room. A failure is sticky: later bands are no longer delivered, and
 * waiting buckets wake and give up. finish() comes last, once no bucket is running.
 */
#include "film/band_stream.h"

#include <algorithm>
#include <new>

#include "render_host.h"

namespace host {

struct BandStream::Band {
  Image img;
  std::atomic<int> left{0};  // buckets still to finish
  // Stays true after the image is freed or could not be allocated, so a band is never made twice.
  bool made = false;
};

namespace {

// The band of the region's rows from `first` to `last` (clipped to the
// region), empty until rendered: black, alpha 0.
Image emptyBand(const BandLayout& l, int first, int last, const Image& shape) {
  Image img;
  const int y0 = std::max(l.ry0, first), y1 = std::min(l.ry1, last);
  img.x = l.rx0;
  img.y = y0;
  img.width = l.rx1 - l.rx0;
  img.height = y1 - y0;
  img.fullWidth = l.xres;
  img.fullHeight = l.yres;
  img.channelNames = shape.channelNames;
  const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
  img.rgba.assign(n * 4, 0.0f);
  img.channels.assign(shape.channelNames.size(), std::vector<float>(n * 3, 0.0f));
  img.layers = shape.layers;
  for (auto& layer : img.layers) layer.pixels.assign(n * layer.channelNames.size(), 0.0f);
  return img;
}

}  // namespace

int bucketRowsPerBand(int bucket, int rowsPerBand, int width, size_t nkept, int threads,
                      size_t extraFloats) {
  const size_t rowBytes =
      static_cast<size_t>(width) * (4 + 3 * nkept + extraFloats) * sizeof(float);
  // Adding bucket - 1 makes the division below round up: 100 rows with buckets of 64 give 163 / 64
  // = 2 bucket rows. With rowsPerBand 0, 8 threads ask for 256 rows, or 4 such bucket rows, unless
  // the gigabyte cap is lower.
  const size_t bandRows =
      rowsPerBand > 0
          ? static_cast<size_t>(rowsPerBand) + static_cast<size_t>(bucket) - 1
          : std::min<size_t>(32 * static_cast<size_t>(threads),
                             std::max<size_t>(1, (size_t(1) << 30) / rowBytes));
  return std::max(1, static_cast<int>(bandRows / static_cast<size_t>(bucket)));
}

BandStream::BandStream(const BandLayout& layout, const Image& shape,
                       std::function<PixelPlanes(Image&)> planesOf,
                       std::function<bool(const Image&)> rows, std::function<bool()> emptyRest)
    : layout_(layout),
      shape_(std::make_unique<Image>()),
      planesOf_(std::move(planesOf)),
      rows_(std::move(rows)),
      emptyRest_(std::move(emptyRest)) {
  shape_->channelNames = shape.channelNames;
  for (const Image::Layer& layer : shape.layers)
    shape_->layers.push_back(Image::Layer{layer.name, layer.channelNames, layer.exact, {}});
  // Rounds up, so the last band may be shorter: 10 bucket rows in bands of 4 make 3 bands, the
  // last with 2.
  const size_t nbands =
      static_cast<size_t>((layout_.nby + layout_.bandBuckets - 1) / layout_.bandBuckets);
  bands_.resize(nbands);
  for (size_t k = 0; k < nbands; ++k) {
    bands_[k] = std::make_unique<Band>();
    const int bucketRows =
        std::min(layout_.bandBuckets, layout_.nby - static_cast<int>(k) * layout_.bandBuckets);
    bands_[k]->left = bucketRows * layout_.nbx;
  }
}

BandStream::~BandStream() = default;

void BandStream::fail() {
  {
    // Setting the flag under the mutex keeps a waiter in planes() from missing the wake-up between
    // its test and its sleep.
    std::lock_guard<std::mutex> held(heldMutex_);
    failed_ = true;
  }
  heldChanged_.notify_all();
}

bool BandStream::makeBand(size_t k) {
  std::lock_guard<std::mutex> lock(bandMutex_);
  Band& b = *bands_[k];
  if (!b.made) {
    b.made = true;
    const int first = (layout_.by0 + static_cast<int>(k) * layout_.bandBuckets) * layout_.bucket;
    const int last = first + layout_.bandBuckets * layout_.bucket;
    try {
      b.img = emptyBand(layout_, first, last, *shape_);
    } catch (const std::bad_alloc&) {
      // Drops whatever was allocated before the throw; the empty rgba is what makes this and later
      // calls return false.
      b.img = Image();
      const int width = layout_.rx1 - layout_.rx0;
      const int rows = std::min(layout_.ry1, last) - std::max(layout_.ry0, first);
      const size_t nkept = shape_->channelNames.size();
      size_t extra = 0;
      for (const Image::Layer& layer : shape_->layers) extra += layer.channelNames.size();
      AiMsgError("render: out of memory: %s of %d x %d pixels with %zu output channels needs %.0f MB",
                 "a band of rows", width, rows, nkept,
                 static_cast<double>(width) * rows * (4 + 3 * nkept + extra) * sizeof(float) / 1e6);
      fail();
    }
  }
  return !b.img.rgba.empty();
}

bool BandStream::planes(size_t k, PixelPlanes* out) {
  // With nothing flushed, bands 0 to 2 pass without locking and band 3 waits until band 0 has
  // gone.
  if (k >= flushed_.load() + kHeldBands) {
    std::unique_lock<std::mutex> lock(heldMutex_);
    heldChanged_.wait(lock, [&] { return k < flushed_.load() + kHeldBands || failed_.load(); });
  }
  if (failed_ || !makeBand(k)) return false;
  *out = planesOf_(bands_[k]->img);
  return true;
}

void BandStream::flushReady() {
  // Held while the receiver runs, so bands reach it one at a time and in order.
  std::lock_guard<std::mutex> lock(flushMutex_);
  for (; nextFlush_ < bands_.size() && bands_[nextFlush_]->left.load() == 0; ++nextFlush_) {
    Image& img = bands_[nextFlush_]->img;
    if (!failed_ && !rows_(img)) failed_ = true;
    // Freed before flushed_ advances, so a waiting bucket allocates its band only after this
    // memory is released.
    img = Image();
    {
      std::lock_guard<std::mutex> held(heldMutex_);
      flushed_ = nextFlush_ + 1;
    }
    heldChanged_.notify_all();
  }
}

void BandStream::bucketDone(size_t k) {
  // The atomic decrement lets just one caller see zero.
  if (--bands_[k]->left == 0) flushReady();
}

bool BandStream::finish(bool stopped) {
  // Buckets start in raster order: from the first band that was never made,
  // none was, and the receiver may take all of those rows as empty at once
  // (on a large image there are millions of buckets to go).
  const size_t nbands = bands_.size();
  size_t untouched = nbands;
  if (stopped && emptyRest_) {
    untouched = 0;
    while (untouched < nbands && bands_[untouched]->made) ++untouched;
  }
  for (size_t k = 0; k < untouched; ++k) {
    // Zeroing the count makes an unfinished band flushable; pixels never rendered stay black.
    if (bands_[k]->left.load() != 0) {
      if (!failed_) makeBand(k);
      bands_[k]->left = 0;
    }
    flushReady();
  }
  if (untouched < nbands && !failed_ && !emptyRest_()) failed_ = true;
  return !failed_;
}

}  // namespace host
