// Plug-in loading: shared libraries that export NodeLoader.
//
// A library is asked for node types with NodeLoader(0), NodeLoader(1), ...
// until it answers false. Every answer must carry a version text whose
// major.minor equals the interface's own; a library with any other version
// is not used at all (none of its types is registered). Libraries stay
// loaded until AiEnd, which closes them after every node has finished.

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <OpenImageIO/filesystem.h>

#include "session/core.h"
#include "session/metadata_files.h"
#include "render_host.h"

namespace {

// Far more node types than any library offers; a loader that never answers
// false is cut off here instead of hanging the renderer.
constexpr int kMaxNodeTypesPerLibrary = 4096;

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// "4.0.15.1" -> "4.0"; empty when the text does not start with two numbers.
std::string majorMinor(const char* version, size_t max) {
  std::string v(version, strnlen(version, max));
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i > start;
  };
  if (!digits() || i >= v.size() || v[i] != '.') return "";
  ++i;
  if (!digits()) return "";
  if (i < v.size() && v[i] != '.') return "";
  return v.substr(0, i);
}

// Loads one library. `explicitFile` is false during a directory scan, where
// libraries without NodeLoader (the renderer library itself, for one) are
// passed over quietly.
bool loadLibrary(const std::string& path, bool explicitFile) {
  Universe& u = host::universe();
  const std::string real = realPath(path);
  if (real.empty()) {
    AiMsgError("plug-in '%s' does not exist", path.c_str());
    return false;
  }
  if (std::find(u.pluginPaths.begin(), u.pluginPaths.end(), real) != u.pluginPaths.end()) {
    AiMsgDebug("plug-in '%s' is loaded already", path.c_str());
    return true;
  }

  void* handle = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    AiMsgError("cannot load plug-in '%s': %s", path.c_str(), why ? why : "unknown error");
    return false;
  }
  // dlsym also searches the library's dependencies; only a NodeLoader that
  // lives in this very file counts.
  void* sym = ::dlsym(handle, "NodeLoader");
  Dl_info info;
  if (sym && ::dladdr(sym, &info) && info.dli_fname && realPath(info.dli_fname) != real)
    sym = nullptr;
  if (!sym) {
    ::dlclose(handle);
    if (explicitFile) {
      AiMsgError("plug-in '%s' has no NodeLoader entry", path.c_str());
      return false;
    }
    AiMsgDebug("skipping '%s': no NodeLoader entry", path.c_str());
    return true;
  }

  auto loader = reinterpret_cast<AtNodeLoaderFunc>(sym);
  const std::string want = majorMinor(AI_VERSION, sizeof AI_VERSION);
  std::vector<AtNodeLib> libs;
  for (int i = 0;; ++i) {
    if (i >= kMaxNodeTypesPerLibrary) {
      AiMsgError("plug-in '%s' offers more than %d node types; not used", path.c_str(),
                 kMaxNodeTypesPerLibrary);
      ::dlclose(handle);
      return false;
    }
    AtNodeLib lib;
    std::memset(&lib, 0, sizeof lib);
    if (!loader(i, &lib)) break;
    lib.version[AI_MAXSIZE_VERSION - 1] = '\0';
    if (majorMinor(lib.version, sizeof lib.version) != want) {
      AiMsgError("plug-in '%s' was built for renderer version '%s', not %s.x; not used",
                 path.c_str(), lib.version, want.c_str());
      ::dlclose(handle);
      return false;
    }
    libs.push_back(lib);
  }

  u.pluginHandles.push_back(handle);
  u.pluginPaths.push_back(real);
  int registered = 0;
  for (const AtNodeLib& lib : libs)
    if (host::registerNodeType(lib, real)) ++registered;
  AiMsgInfo("loaded %d node type%s from %s", registered, registered == 1 ? "" : "s",
            real.c_str());
  return true;
}

}  // namespace

namespace host {

bool loadPlugins(const std::string& path) {
  if (path.empty()) {
    AiMsgError("empty plug-in path");
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    AiMsgError("cannot load plug-in '%s...': the path holds a NUL byte", path.c_str());
    return false;
  }
  if (!OIIO::Filesystem::is_directory(path)) {
    // A metadata file on its own, or a library with its NAME.mtd beside it.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".mtd") == 0)
      return mergeMetadataFile(path);
    if (!loadLibrary(path, true)) return false;
    mergeMetadataBesideLibrary(path);
    return true;
  }

  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    AiMsgError("cannot read plug-in directory '%s'", path.c_str());
    return false;
  }
  std::vector<std::string> files;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) files.push_back(name);
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end());  // the same order on every machine

  bool ok = true;
  for (const std::string& f : files) {
    const std::string full = path + (path.back() == '/' ? "" : "/") + f;
    if (OIIO::Filesystem::is_directory(full)) continue;
    ok = loadLibrary(full, false) && ok;
  }
  mergeMetadataFolder(path);  // after the libraries: it describes their types
  return ok;
}

std::string defaultPluginDir(const std::string& exe_path) {
  const size_t slash = exe_path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : exe_path.substr(0, slash);
  return (dir.empty() ? std::string("") : dir) + "/../lib";
}

void unloadPlugins(const std::vector<void*>& handles) {
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) ::dlclose(*it);
}

}  // namespace host
