// Where relative input paths (textures, OBJ meshes) are looked for: as
// given, then along the option's search path, then in the folder of the
// scene file that was loaded last.
#include <glob.h>
#include <sys/stat.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/strutil.h>

#include "session/core.h"
#include "scene/scene_build.h"
#include "scene/search_paths.h"

namespace host {

namespace {

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A name with tile tokens (<UDIM>, <u>, <v>, ...) exists where one of its
// tiles does.
bool exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (path.find('<') == std::string::npos) {
    // The image library's other tile patterns (%(UDIM)d, _u##v##) are left
    // to it: the name as given stands.
    return path.find_first_of("%#") != std::string::npos;
  }
  std::string pattern;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const size_t close = c == '<' ? path.find('>', i) : std::string::npos;
    if (close != std::string::npos) {
      pattern += '*';
      i = close;
    } else if (c == '*' || c == '?' || c == '[' || c == '\\') {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  glob_t g{};
  const bool found = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

std::string g_sceneFolder;

// `path` made absolute against `cwd`, with "." and ".." taken out by its
// text alone (for telling two spellings of one place apart).
std::string absoluteLexically(const std::string& path, const std::string& cwd) {
  std::vector<std::string> parts;
  const std::string whole = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  for (const std::string& p : OIIO::Strutil::splits(whole, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  return "/" + OIIO::Strutil::join(parts, "/");
}

}  // namespace

std::vector<std::string> searchCandidates(const std::string& name, const std::string& searchPath,
                                          const std::string& sceneFolder) {
  if (name.empty() || name[0] == '/') return {name};
  std::vector<std::string> out{name};
  // The same place twice (the scene's folder is the working one) is
  // looked at once.
  const std::string cwd = OIIO::Filesystem::current_path();
  auto add = [&](const std::string& path) {
    const std::string place = absoluteLexically(path, cwd);
    for (const std::string& o : out)
      if (absoluteLexically(o, cwd) == place) return;
    out.push_back(path);
  };
  for (const std::string& entry : OIIO::Strutil::splits(searchPath, ":")) {
    if (entry.empty()) continue;
    add(joined(entry[0] == '/' ? entry : joined(sceneFolder, entry), name));
  }
  if (!sceneFolder.empty()) add(joined(sceneFolder, name));
  return out;
}

std::string resolveInputPath(const std::string& name, const std::string& searchPath,
                             const std::string& sceneFolder, std::vector<std::string>* looked) {
  const std::vector<std::string> candidates = searchCandidates(name, searchPath, sceneFolder);
  for (const std::string& c : candidates)
    if (exists(c)) return c;
  if (looked) *looked = candidates;
  return "";
}

std::string lookedInText(const std::vector<std::string>& looked) {
  return "not found (looked for " + OIIO::Strutil::join(looked, ", ") + ")";
}

void setSceneFolder(const std::string& sceneFile) {
  if (sceneFile.empty()) {  // a new session: no scene file yet
    g_sceneFolder.clear();
    return;
  }
  if (sceneFile == "-") {
    g_sceneFolder = OIIO::Filesystem::current_path();
    return;
  }
  const std::string parent = OIIO::Filesystem::parent_path(sceneFile);
  g_sceneFolder = parent.empty() ? OIIO::Filesystem::current_path() : parent;
}

const std::string& sceneFolder() { return g_sceneFolder; }

std::string findInput(const std::string& name, SearchPath kind, std::vector<std::string>* looked) {
  const RenderSettings settings = readSettings(currentOptions());
  const std::string& paths = kind == SearchPath::Textures ? settings.textureSearchpath
                                                          : settings.proceduralSearchpath;
  return resolveInputPath(name, paths.c_str(), g_sceneFolder, looked);
}

}  // namespace host
