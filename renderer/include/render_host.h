// The host side of the renderer library: sessions, scene loading, plug-ins,
// rendering and image output. Used by the command-line renderer, the tests
// and the benchmarks; plug-ins never include this header.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "render_api.h"

// Severity of a logged message.
#define AI_SEVERITY_DEBUG 0
#define AI_SEVERITY_INFO 1
#define AI_SEVERITY_WARNING 2
#define AI_SEVERITY_ERROR 3

// Session: AiBegin creates an empty universe with its options node and the
// built-in node types; AiEnd runs Finish on every initialised node, unloads
// the plug-ins and reports any renderer memory still held.
AI_API void AiBegin();
AI_API void AiEnd();
AI_API bool AiUniverseIsActive();

namespace host {

// ---- logging -------------------------------------------------------------
using MessageCallback = std::function<void(int severity, const std::string& text)>;
// Replaces the sink (default: standard error with a severity prefix). An
// empty callback restores the default. Returns the previous callback.
AI_API MessageCallback setMessageCallback(MessageCallback cb);
// Messages below this severity are dropped (default AI_SEVERITY_INFO).
AI_API void setMessageLevel(int min_severity);
AI_API int errorCount();
AI_API int warningCount();
AI_API void resetMessageCounts();

// ---- renderer memory ------------------------------------------------------
// Bytes currently held through AiMalloc_func, per label and in total.
AI_API std::map<std::string, long long> heldMemoryByLabel();
AI_API long long heldMemory();

// ---- plug-ins -------------------------------------------------------------
// Loads one shared library, or every *.so in a directory. A library already
// loaded (same real path) is skipped. Returns false and logs an error when a
// file cannot be loaded or offers no valid NodeLoader.
AI_API bool loadPlugins(const std::string& path);
// Directory of default plug-ins for a program at `exe_path`: <exe dir>/../lib.
AI_API std::string defaultPluginDir(const std::string& exe_path);
// Environment variable with a ':'-separated plug-in search path.
#define OMBRIX_PLUGIN_PATH_ENV "OMBRIX_PLUGIN_PATH"

// Registers a node type from a record filled the way a plug-in's NodeLoader
// fills it (used for plug-ins and by tests that register their own nodes).
AI_API bool registerNodeType(const AtNodeLib& lib, const std::string& source);

// ---- scenes ---------------------------------------------------------------
// Loads a scene file into the current universe. Syntax errors are logged
// with file and line and make it return false; unknown node types and
// parameters are warnings and the rest still loads.
AI_API bool loadScene(const std::string& path);
AI_API bool loadSceneString(const std::string& text, const std::string& name = "<string>");
// Sets a parameter from text in the scene-file syntax ("1 0 0", "on",
// "other_node", "other_node.r", arrays "2 1 UINT 4 3", ...).
AI_API bool setParameterFromString(AtNode* node, const std::string& param,
                                   const std::string& value, std::string* error);

// ---- listings -------------------------------------------------------------
// One line per node type: name, kind, output type, where it comes from.
AI_API std::string describeNodeTypes();
// A type's node metadata and its parameters with index, type, default and
// metadata; false when there is no such type.
AI_API bool describeNodeType(const std::string& name, std::string* text);

// ---- rendering ------------------------------------------------------------
// The pixels held are a rectangle of the full image: all of it, or the
// region that was rendered (EXR files keep the full image as the display
// window and the held pixels as the data window).
struct Image {
  int width = 0, height = 0;              // the pixels held
  int x = 0, y = 0;                       // where they sit in the full image
  int fullWidth = 0, fullHeight = 0;      // the full image; 0: width, height
  std::vector<float> rgba;                // width * height * 4, top row first
  std::vector<std::string> channelNames;  // registered AOV channels, in order
  std::vector<std::vector<float>> channels;  // per channel: width * height * 3
  long long droppedSamples = 0;           // non-finite camera samples left out
  const std::vector<float>* channel(const std::string& name) const;
};

struct RenderStats {
  double seconds = 0.0;         // the whole call
  double prepareSeconds = 0.0;  // node updates and scene build
  double renderSeconds = 0.0;   // tracing and shading the image
  long long cameraRays = 0;
  long long tracedRays = 0;
  long long shadowRays = 0;
  // Set when RenderControl::stop ended the render before every bucket ran.
  bool interrupted = false;
  long long bucketsDone = 0, buckets = 0;
};

// The pixels to render from the options' region bounds (inclusive, in the
// full image; all four -1 for the whole image): region = min x, min y,
// max x, max y. False with the reason when the bounds are mixed or leave the
// image.
AI_API bool resolveRegion(int xres, int yres, const int bounds[4], int region[4],
                          std::string* error);

// Called with the fraction done (0..1) while rendering.
using ProgressCallback = std::function<void(double fraction)>;

// What a caller can follow and steer during a render.
struct RenderControl {
  // The fraction done, called on the calling thread only.
  ProgressCallback progress;
  // Called once the nodes are updated and the scene is built (every output
  // channel is registered by then), before any pixel is traced. Returning
  // false ends the render there: render() returns false without an image.
  std::function<bool()> beforeTracing;
  // Polled before each bucket; once it answers true no further bucket
  // starts, the running ones finish, and the pixels of the buckets never
  // started are left empty (black, alpha 0). See RenderStats::interrupted.
  std::function<bool()> stop;
  // The channels the image keeps (null: every registered channel). Every
  // registered channel is traced all the same; names that are not
  // registered are passed over.
  const std::vector<std::string>* channels = nullptr;
  // When set, the image is never held whole: its window and channel names
  // are set before any pixel is traced, its planes stay empty, and the rows
  // go to this function instead, as images of whole rows of the region
  // (same window and channels otherwise), in order from the top, each as
  // soon as its pixels are done; each is freed after the call. It may be
  // called on any render thread, one call at a time. Returning false ends
  // the render: render() returns false (the function says why).
  std::function<bool(const Image& rows)> rows;
  // Rows per band, rounded up to whole rows of buckets; 0: as many as let
  // every thread compress blocks of rows of its own, within a gigabyte.
  int rowsPerBand = 0;
};

// Initialises and updates the nodes (options and shapes first, then lights,
// shaders and cameras), builds the scene and renders the options' camera.
// Returns false (after logging why) when the render cannot run.
AI_API bool render(Image* image, RenderStats* stats = nullptr,
                   ProgressCallback progress = nullptr);
AI_API bool render(Image* image, RenderStats* stats, const RenderControl& control);

// Writes an image: ".exr" gets 32-bit float R, G, B, A plus NAME.R, NAME.G,
// NAME.B for each channel in `channels` (all when empty); ".png" gets the
// beauty in sRGB. Written to a temporary file and renamed, so a file is
// whole or absent. Returns false and logs an error on failure.
AI_API bool writeImage(const Image& image, const std::string& path,
                       const std::vector<std::string>& channels = {});

// A file written while the image renders (see RenderControl::rows): an EXR
// file takes each band of rows as it comes and keeps none of it; the other
// formats gather the beauty and write it at the end. `shape` gives the
// window and channel names of the image to come (its planes may be empty);
// `channels` as for writeImage. The file appears, whole, at finish(); a
// stream that is destroyed before then leaves nothing behind. Failures are
// logged once and make every later call return false.
class AI_API ImageStream {
 public:
  ImageStream(const std::string& path, const Image& shape,
              const std::vector<std::string>& channels = {});
  ~ImageStream();
  ImageStream(const ImageStream&) = delete;
  ImageStream& operator=(const ImageStream&) = delete;
  // The next rows of the image, from the top.
  bool write(const Image& rows);
  bool finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills uncovered pixels (alpha 0) from their nearest covered neighbours,
// up to `radius` pixels out.
AI_API void dilateImage(Image* image, int radius);

// Names of the registered AOV channels, in registration order.
AI_API std::vector<std::string> registeredChannels();

// ---- direct shading (tests and benchmarks) ---------------------------------
// Prepares the scene for tracing without rendering an image (initialise,
// update, build). Calls made from AiTrace etc. outside `render` need it.
AI_API bool prepareScene();

// A shader-globals record set up for evaluating shaders by hand, with its
// own host context (messages, channels, scratch memory).
struct ShadingPoint {
  ShadingPoint();
  ~ShadingPoint();
  ShadingPoint(const ShadingPoint&) = delete;
  ShadingPoint& operator=(const ShadingPoint&) = delete;
  AtShaderGlobals sg;
  // Channels written on this point so far (camera hits only).
  bool channel(const std::string& name, AtRGB* value) const;
  // Clears messages, channels and scratch memory.
  void reset();
};

// Traces a shadow ray from `origin` towards `target`; returns the
// transmission (white when unblocked) after running the shaders of the
// non-opaque shapes it crosses. `psg` (may be null) is the shading point it
// leaves from.
AI_API AtRGB traceShadow(const AtPoint& origin, const AtPoint& target,
                         const AtShaderGlobals* psg);

}  // namespace host
