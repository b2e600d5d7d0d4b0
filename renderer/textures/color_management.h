// Colour management: the session's colour config, the colour spaces
// textures are read from, and the display transform of 8-bit outputs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "textures/image_io.h"

namespace host {

// The config file in use: options.color_config, else $OCIO; empty for
// OpenImageIO's built-in spaces (linear, sRGB, Rec709).
std::string colorConfigFile();

// The config in use, loaded once per file for the process; null with the
// reason in `error` (which names the file) when it cannot be read or the
// image module cannot be loaded.
const imageio::ColorConfig* colorConfig(std::string* error);

// True for a texture colour space that needs no config: "auto", and
// "linear" / "raw" (which convert nothing).
bool isBuiltinTextureSpace(const std::string& space);

// Checks a texture colour space; false, with an error logged that names
// the node, the parameter, the name and the config's spaces, when the
// config has no such space.
bool checkTextureColorSpace(const char* node, const char* param, const char* space);

// The display and view 8-bit outputs are encoded through: `display` and
// `view` when given, else options.output_display / output_view, else the
// config's defaults. False with the reason (naming what the config has)
// when the config has no such display or view.
bool outputDisplay(const std::string& display, const std::string& view, std::string* d,
                   std::string* v, std::string* error);

// The transform for those; null with `error` empty when it changes nothing.
std::unique_ptr<imageio::ColorTransform> outputTransform(const std::string& display,
                                                         const std::string& view,
                                                         std::string* space, std::string* error);

// What a float output holds, for its header: oiio:ColorSpace, the
// rendering space, and for EXR files its chromaticities where the config
// can say. Without a config file the image module is not loaded for it.
std::vector<imageio::Attribute> linearOutputAttributes(bool exr);

// Run as a render is prepared: logs an unreadable config and an unknown
// output display or view.
void checkColorSettings();

}  // namespace host
