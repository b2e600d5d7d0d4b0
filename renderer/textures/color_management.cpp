// Colour management (see color_management.h). The config is loaded through
// the image module, once per file for the life of the process.
#include "textures/color_management.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "session/core.h"
#include "session/options.h"
#include "render_host.h"
#include "scene/search_paths.h"

namespace host {
namespace {

struct Loaded {
  std::unique_ptr<imageio::ColorConfig> config;
  std::string error;
};

std::mutex g_mutex;
std::map<std::string, Loaded> g_configs;  // by file; "" the built-in spaces

// The colour settings of the current universe's options, read as they are
// now: the config may be asked for before a render context exists (a
// texture system made outside a render, a listing of the colour set-up).
RenderSettings colorSettings() { return readSettings(currentOptions()); }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

std::string configText(const imageio::ColorConfig& c) {
  return c.file().empty() ? std::string("the built-in colour config")
                          : "the colour config '" + c.file() + "'";
}

}  // namespace

std::string colorConfigFile() {
  const std::string option = colorSettings().colorConfig;
  if (!option.empty()) {
    // A relative path is looked for as texture paths are, and in the
    // scene file's folder.
    std::vector<std::string> looked;
    const std::string found = findInput(option, SearchPath::Textures, &looked);
    return found.empty() ? option : found;
  }
  const char* env = std::getenv("OCIO");
  return env ? env : "";
}

const imageio::ColorConfig* colorConfig(std::string* error) {
  const std::string file = colorConfigFile();
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_configs.find(file);
  if (it == g_configs.end()) {
    Loaded l;
    std::string why;
    if (imageio::Module* io = imageio::module(&why)) {
      l.config = io->loadColorConfig(file, &why);
      if (!l.config) l.error = "cannot read the colour config '" + file + "': " + why;
    } else {
      l.error = why;
    }
    it = g_configs.emplace(file, std::move(l)).first;
  }
  if (!it->second.config && error) *error = it->second.error;
  return it->second.config.get();
}

bool isBuiltinTextureSpace(const std::string& space) {
  return space.empty() || space == "auto" || space == "linear" || space == "raw";
}

bool checkTextureColorSpace(const char* node, const char* param, const char* space) {
  const std::string name = space ? space : "";
  if (isBuiltinTextureSpace(name)) return true;
  std::string why;
  const imageio::ColorConfig* config = colorConfig(&why);
  if (!config) {
    AiMsgError("%s: %s \"%s\": %s", node, param, name.c_str(), why.c_str());
    return false;
  }
  if (!config->resolveSpace(name).empty()) return true;
  AiMsgError("%s: %s: unknown colour space '%s' (%s has: %s; or auto, linear, raw)", node, param,
             name.c_str(), configText(*config).c_str(), joined(config->colorSpaces()).c_str());
  return false;
}

bool outputDisplay(const std::string& display, const std::string& view, std::string* d,
                   std::string* v, std::string* error) {
  const imageio::ColorConfig* config = colorConfig(error);
  if (!config) return false;
  const RenderSettings settings = colorSettings();
  *d = !display.empty() ? display : settings.outputDisplay;
  *v = !view.empty() ? view : settings.outputView;
  if (d->empty()) *d = config->defaultDisplay();
  const std::vector<std::string> displays = config->displays();
  if (std::find(displays.begin(), displays.end(), *d) == displays.end()) {
    *error = "unknown display '" + *d + "' (" + configText(*config) + " has: " + joined(displays) +
             ")";
    return false;
  }
  if (v->empty()) *v = config->defaultView(*d);
  const std::vector<std::string> views = config->views(*d);
  if (std::find(views.begin(), views.end(), *v) == views.end()) {
    *error = "unknown view '" + *v + "' of the display '" + *d + "' (" + configText(*config) +
             " has: " + joined(views) + ")";
    return false;
  }
  return true;
}

std::unique_ptr<imageio::ColorTransform> outputTransform(const std::string& display,
                                                         const std::string& view,
                                                         std::string* space, std::string* error) {
  error->clear();
  std::string d, v;
  if (!outputDisplay(display, view, &d, &v, error)) return nullptr;
  const imageio::ColorConfig* config = colorConfig(error);
  if (!config) return nullptr;
  *space = config->displaySpace(d, v);
  std::string why;
  auto t = config->displayTransform(d, v, &why);
  if (!t && !why.empty())
    *error = "cannot make the transform to the display '" + d + "', view '" + v + "': " + why;
  return t;
}

std::vector<imageio::Attribute> linearOutputAttributes(bool exr) {
  std::vector<imageio::Attribute> out;
  imageio::Attribute space;
  space.name = "oiio:ColorSpace";
  space.kind = imageio::Attribute::Kind::String;
  imageio::Attribute xy;
  xy.name = "chromaticities";
  xy.kind = imageio::Attribute::Kind::Chromaticities;
  bool known = false;
  if (colorConfigFile().empty()) {
    // OpenImageIO's linear: the primaries and white of Rec. 709.
    space.s = "linear";
    const float rec709[8] = {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};
    std::copy(rec709, rec709 + 8, xy.f);
    known = true;
  } else {
    const imageio::ColorConfig* config = colorConfig(nullptr);
    if (!config) return out;  // the error is logged as the render is prepared
    space.s = config->renderingSpace();
    known = exr && config->chromaticities(xy.f);
  }
  out.push_back(space);
  if (exr && known) out.push_back(xy);
  return out;
}

void checkColorSettings() {
  // The built-in spaces and their sRGB display always serve: nothing to
  // check, and no reason to load the image module for it.
  const RenderSettings settings = colorSettings();
  if (colorConfigFile().empty() && settings.outputDisplay.empty() && settings.outputView.empty())
    return;
  std::string why;
  if (!colorConfig(&why)) {
    AiMsgError("%s", why.c_str());
    return;
  }
  std::string d, v;
  if (!outputDisplay("", "", &d, &v, &why)) AiMsgError("options: %s", why.c_str());
}

std::string colorSummary() {
  std::string out = "colour: ";
  // Without a config file the built-in spaces are described without
  // loading the image module.
  if (colorConfigFile().empty()) {
    const RenderSettings settings = colorSettings();
    const std::string &d = settings.outputDisplay, &v = settings.outputView;
    return out + "OpenImageIO's built-in spaces (no OCIO config), rendering space 'linear', " +
           "8-bit outputs through display '" + (d.empty() ? "sRGB" : d) + "', view '" +
           (v.empty() ? "Standard" : v) + "'";
  }
  std::string why;
  const imageio::ColorConfig* config = colorConfig(&why);
  if (!config) return out + why;
  const bool option = !colorSettings().colorConfig.empty();
  out += "config '" + config->file() + "' (from " + (option ? "options.color_config" : "$OCIO") +
         "), rendering space '" + config->renderingSpace() + "'";
  std::string d, v;
  if (outputDisplay("", "", &d, &v, &why))
    out += ", 8-bit outputs through display '" + d + "', view '" + v + "'";
  else
    out += "; " + why;
  return out;
}

}  // namespace host
