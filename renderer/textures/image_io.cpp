// Loads the image module on first use (see image_io.h).
#include "textures/image_io.h"

#include <dlfcn.h>

#include <mutex>

namespace host {
namespace imageio {
namespace {

// The module lives in ombrix_modules/ beside this library, a folder that the
// plug-in scan of the library folder does not enter.
std::string modulePath() {
  Dl_info info;
  if (!::dladdr(reinterpret_cast<void*>(&modulePath), &info) || !info.dli_fname) return "";
  const std::string self = info.dli_fname;
  const size_t slash = self.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  return dir + "/ombrix_modules/ombrix_imageio.so";
}

}  // namespace

Module* module(std::string* error) {
  static std::once_flag once;
  static Module* loaded = nullptr;
  static std::string why;
  std::call_once(once, [] {
    const std::string path = modulePath();
    if (path.empty()) {
      why = "cannot find the renderer library's folder";
      return;
    }
    // Never closed: OpenImageIO keeps threads and caches to the end.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      why = "cannot load the image module '" + path + "': " + (e ? e : "unknown error");
      return;
    }
    auto entry = reinterpret_cast<Module* (*)()>(::dlsym(handle, "OmbrixImageModule"));
    if (!entry || !(loaded = entry()))
      why = "the image module '" + path + "' has no OmbrixImageModule entry";
  });
  if (!loaded && error) *error = why;
  return loaded;
}

}  // namespace imageio
}  // namespace host
