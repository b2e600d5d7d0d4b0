// The host side of the renderer library: sessions, scene loading, plug-ins,
// rendering and image output. Used by the command-line renderer, the tests
// and the benchmarks; plug-ins never include this header.
#pragma once

#include <functional>
#include <map>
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
struct Image {
  int width = 0, height = 0;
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
};

// Called with the fraction done (0..1) while rendering.
using ProgressCallback = std::function<void(double fraction)>;

// Initialises and updates the nodes (options and shapes first, then lights,
// shaders and cameras), builds the scene and renders the options' camera.
// Returns false (after logging why) when the render cannot run.
AI_API bool render(Image* image, RenderStats* stats = nullptr,
                   ProgressCallback progress = nullptr);

// Camera rays carry ray differentials (on by default), which give every
// hit its footprint for filtered texture lookups and the bump step. Off,
// camera rays carry none and every lookup reads the finest level, as a
// point; for benchmarks and comparisons. Takes effect at the next render.
AI_API void setRayDifferentials(bool on);

// Writes an image: ".exr" gets 32-bit float R, G, B, A plus NAME.R, NAME.G,
// NAME.B for each channel in `channels` (all when empty); ".png" gets the
// beauty in sRGB. Written to a temporary file and renamed, so a file is
// whole or absent. Returns false and logs an error on failure.
AI_API bool writeImage(const Image& image, const std::string& path,
                       const std::vector<std::string>& channels = {});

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
