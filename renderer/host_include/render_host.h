// The host side of the renderer library: sessions, scene loading, plug-ins,
// rendering and image output. Used by the command-line renderer, the tests
// and the benchmarks; plug-ins never include this header.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>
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
// The text of the first error logged since the session began (or the
// counts were reset), empty when there was none.
AI_API std::string firstError();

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
// loadPlugins also reads node metadata files (descriptions, pages, slider
// bounds, value labels): NAME.mtd beside a library NAME.so, every *.mtd of
// a folder it scans, or a path ending in .mtd given on its own. Faults in
// a file are warnings with its name and line; the types still load.
// Reads one metadata file into the registered types (once per session);
// false when it cannot be read.
AI_API bool loadMetadataFile(const std::string& path);
// The same for text; `name` names it in warnings. Returns the warnings.
AI_API int loadMetadataString(const std::string& text, const std::string& name = "<string>");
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

// ---- types, by name --------------------------------------------------------
// A parameter type as scene files write it ("FLOAT", "RGB", ...; "NONE"
// when unknown), a node kind ("shader", "light", ...), and whether a
// parameter of `type` can be driven by a shader link.
AI_API const char* typeName(int type);
AI_API const char* kindName(int kind);
AI_API bool linkableType(int type);

// ---- node types -----------------------------------------------------------
// What a node type declares, its values as text in the scene-file syntax,
// for listings.
struct NodeTypeInfo {
  struct Meta {
    std::string key, value;
  };
  struct Param {
    int index = 0;
    std::string type, name, dflt;       // type name, name, default value
    std::vector<std::string> choices;   // an enum's values
    std::vector<Meta> metadata;         // in the order it was set
    // From the metadata: "desc", "page" and "label.N" (the meaning of
    // value N of an integer mode, in order of N), as plain text.
    std::string desc, page;
    std::vector<std::pair<int, std::string>> labels;
  };
  std::string name, kind, output;  // kind ("shader", ...) and output type by name
  std::string source;              // "built-in" or the library it came from
  std::vector<Meta> metadata;      // the type's own
  std::string desc;                // its "desc", as plain text
  std::vector<Param> params;       // in declaration order
};
// Every registered node type, in name order.
AI_API std::vector<NodeTypeInfo> nodeTypes();
// One type; false when there is no such type.
AI_API bool nodeTypeInfo(const std::string& name, NodeTypeInfo* info);

// The user parameters declared on a node (AiNodeDeclare, `declare` in a
// scene file), in name order: the declaration as a scene file writes it
// ("constant FLOAT") and the type.
struct UserParameter {
  std::string name, declaration;
  int type = AI_TYPE_NONE;
};
AI_API std::vector<UserParameter> userParameters(const AtNode* node);

// ---- rendering ------------------------------------------------------------
// What an image file's header records about the render that made it.
// Matrices take row vectors (p * M), translation in the last row.
struct ImageHeader {
  std::string software;   // program name and version
  std::string sceneFile;
  double renderSeconds = 0.0;
  int aaSamples = 0;      // camera samples per pixel and axis
  int giDiffuseSamples = 0, giGlossySamples = 0, giRefractionSamples = 0;
  std::vector<std::pair<std::string, int>> lightSamples;  // lights with a sample count
  std::string camera;     // the render camera's name
  // Set for the built-in cameras: world to camera space (x right, y up, z
  // forward: left-handed); world to NDC, where the image runs from (0, 0)
  // at its top-left corner to (1, 1) at its bottom-right once x and y are
  // divided by w; world to screen, -1 to 1 across the image with y up.
  bool hasMatrices = false;
  float worldToCamera[16] = {}, worldToNDC[16] = {}, worldToScreen[16] = {};
  // Set when the render was stopped early: only `bucketsDone` of `buckets`
  // hold rendered pixels, the rest are empty.
  bool interrupted = false;
  long long bucketsDone = 0, buckets = 0;
  // Further string attributes of EXR files, in order: the ID mattes'
  // "cryptomatte/KEY/name", ".../hash", ".../conversion", ".../manifest".
  std::vector<std::pair<std::string, std::string>> metadata;
};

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
  ImageHeader header;                     // filled by render(), written to files
  const std::vector<float>* channel(const std::string& name) const;
  // The renderer's own outputs that were asked for by name (builtinOutputs():
  // "Z", "N", "P", the ID matte layers), after the channels in EXR files:
  // each has the file channel names it is written under and their values,
  // interleaved per pixel.
  struct Layer {
    std::string name;                       // as asked for: "Z", "crypto_object"
    std::vector<std::string> channelNames;  // "Z"; "N.R", "N.G", "N.B"; "crypto_object00.R", ...
    bool exact = false;                     // stays 32-bit float in half-float files (IDs)
    std::vector<float> pixels;              // width * height * channelNames.size()
  };
  std::vector<Layer> layers;
  const Layer* layer(const std::string& name) const;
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

// The texture cache's figures so far: files opened, bytes of pixels read,
// and the memory its tiles hold (at the end of a render, its peak).
struct TextureStatistics {
  long long files = 0, bytesRead = 0, cacheBytes = 0;
};
AI_API TextureStatistics textureStatistics();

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
  // The fraction done, called from the render threads, one call at a time.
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
  // After an interrupt, when set: called once, instead of `rows` with bands
  // made empty, for the rows after the last band handed over (from the first
  // band none of whose buckets started); they are all empty (black, alpha
  // 0). Returning false ends the render as for `rows`.
  std::function<bool()> emptyRest;
  // Rows per band, rounded up to whole rows of buckets; 0: as many as let
  // every thread compress blocks of rows of its own, within a gigabyte.
  int rowsPerBand = 0;
};

// Progress written to a log rather than drawn on a terminal: a line each
// time the fraction done passes another tenth, and one at least every
// `interval` seconds in between, so that a log shows where a render stands.
struct ProgressLog {
  double interval = 30.0;
  int tenths = 0;         // tenths of the render reported so far
  double lastLine = 0.0;  // elapsed seconds at the last line
};
// The line due for `fraction` done, `elapsed` seconds after the start and
// `tracing` seconds after tracing began (what the remaining time is
// estimated from), or "" when none is due: "40% done, 00:12 elapsed, 00:18
// remaining".
AI_API std::string progressLine(ProgressLog* log, double fraction, double elapsed,
                                double tracing);
// A duration on a clock face: "02:05", or "1:02:05" from an hour on.
AI_API std::string clockText(double seconds);

// Initialises and updates the nodes (options and shapes first, then lights,
// shaders and cameras), builds the scene and renders the options' camera.
// Returns false (after logging why) when the render cannot run.
AI_API bool render(Image* image, RenderStats* stats = nullptr,
                   ProgressCallback progress = nullptr);
AI_API bool render(Image* image, RenderStats* stats, const RenderControl& control);

// Camera rays carry ray differentials (on by default), which give every
// hit its footprint for filtered texture lookups and the bump step. Off,
// camera rays carry none and every lookup reads the finest level, as a
// point; for benchmarks and comparisons. Takes effect at the next render.
AI_API void setRayDifferentials(bool on);

// Rays go to the tracing kernel in packets of the widest width this CPU
// runs natively (16, 8 or 4 lanes). setPacketWidth(16, 8, 4 or 1) makes the
// renderer use that width whatever the CPU runs (1: one ray at a time),
// 0 the CPU's own again; for tests and benchmarks. Images are the same at
// every width, bar exact edge ties.
AI_API void setPacketWidth(int width);

// Most points one shape's subsurface cloud may have (1,048,576 unless set);
// a finer spacing is coarsened with a warning. For harnesses that must keep
// every input short; 0 restores the default. Takes effect at the next
// scene preparation.
AI_API void setMaxCloudPoints(size_t points);

// How a file name's extension is written.
enum class OutputKind {
  Unknown,    // no image format has that extension
  Exr,        // the beauty and the channels, float or half
  Float,      // a float format holding the beauty only (TIFF, Radiance HDR)
  EightBit,   // the beauty in 8-bit sRGB, straight alpha where the format has alpha
};
// The kind for `path`; for Unknown, `why` (may be null) says why.
AI_API OutputKind outputKind(const std::string& path, std::string* why = nullptr);

// OpenEXR's compression names, "zip" first (the default).
AI_API const std::vector<std::string>& exrCompressions();

struct WriteOptions {
  std::vector<std::string> channels;  // EXR channels to write; all when empty
  bool half = false;                  // half floats in EXR files
  std::string compression = "zip";    // EXR compression, one of exrCompressions()
  // The display and view of the colour config that 8-bit outputs are
  // encoded through; empty: options.output_display / output_view, else the
  // config's defaults (without a config: sRGB).
  std::string display, view;
};

// The colour config in use, its rendering space and the display and view of
// 8-bit outputs, in one line.
AI_API std::string colorSummary();

// Writes an image in the format of the path's extension (see OutputKind):
// EXR gets R, G, B, A plus NAME.R, NAME.G, NAME.B for each channel; the
// header records image.header where the format has a place for it.
// Written to a temporary file and renamed, so a file is whole or absent.
// Returns false and logs an error on failure.
AI_API bool writeImage(const Image& image, const std::string& path, const WriteOptions& options);
AI_API bool writeImage(const Image& image, const std::string& path,
                       const std::vector<std::string>& channels = {});

// A file written while the image renders (see RenderControl::rows): an EXR
// file takes each band of rows as it comes and keeps none of it; the other
// formats gather the beauty and write it at the end. `shape` gives the
// window, channel names and header of the image to come (its planes may be
// empty); `options` as for writeImage. The file appears, whole, at
// finish(); a stream that is destroyed before then leaves nothing behind.
// Failures are logged once and make every later call return false.
//
// An EXR file's header is written before its pixels: the render's time and
// whether it was interrupted, known only at the end, go into its fixed-size
// fields ("ombrix:render_time", "ombrix:interrupted") at finish(), and its
// description leaves them out, unless `headerIsFinal` says that
// shape.header holds them already (an image written after its render).
class AI_API ImageStream {
 public:
  ImageStream(const std::string& path, const Image& shape,
              const WriteOptions& options = WriteOptions(), bool headerIsFinal = false);
  ~ImageStream();
  ImageStream(const ImageStream&) = delete;
  ImageStream& operator=(const ImageStream&) = delete;
  // The next rows of the image, from the top.
  bool write(const Image& rows);
  // The rows not written yet are empty (black, alpha 0): an EXR file writes
  // them without converting or compressing them row by row.
  bool writeEmptyRest();
  // `header` (may be null): the render's header once it has ended.
  bool finish(const ImageHeader* header = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- tiles -----------------------------------------------------------------
// A rectangle of pixels: a file's data or display window.
struct TileWindow {
  int x = 0, y = 0, width = 0, height = 0;
};

// Empty when `windows` lie inside `display` and cover it once, without gaps
// or overlaps; else the first fault found, naming the tiles (by `names`)
// or the pixels.
AI_API std::string tileCoverError(const TileWindow& display, const std::vector<TileWindow>& windows,
                                  const std::vector<std::string>& names);
// The pixels of a window, for messages: "x 0..63, y 32..63".
AI_API std::string windowText(const TileWindow& w);

// Removes the temporary files of the outputs still being written (their
// outputs never appear; see output_file.h). Safe in a signal handler: for a process that is
// about to end at once.
AI_API void removeUnfinishedOutputs();

// Fills uncovered pixels (alpha 0) from their nearest covered neighbours,
// up to `radius` pixels out.
AI_API void dilateImage(Image* image, int radius);

// Names of the registered AOV channels, in registration order.
AI_API std::vector<std::string> registeredChannels();
// The outputs the renderer makes itself when they are asked for by name
// (RenderControl::channels, WriteOptions::channels): "Z", "N", "P",
// "crypto_object", "crypto_material", "crypto_asset". A registered channel
// of the same name is the registered one.
AI_API const std::vector<std::string>& builtinOutputs();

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
