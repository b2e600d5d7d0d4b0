// Every input that fuzzing has saved (the seed corpora and the inputs that
// once failed, in fuzz/regressions/) replayed through the harnesses: each
// must run to the end, under the sanitizers of the build.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::vector<std::string> inputs(const std::string& kind) {
  std::vector<std::string> files;
  for (const char* set : {"corpus", "regressions"}) {
    const std::string dir = std::string(OMBRIX_FUZZ_DIR) + "/" + set + "/" + kind;
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
      closedir(d);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void replay(const std::string& kind, void (*run)(const uint8_t*, size_t)) {
  static bool initialized = false;
  if (!initialized) {
    fuzzing::initialize(OMBRIX_PLUGIN_FILE);
    initialized = true;
  }
  const std::vector<std::string> files = inputs(kind);
  EXPECT_FALSE(files.empty()) << "no saved inputs for " << kind;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::string data = bytes(f);
    run(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
}

TEST(FuzzRegressions, SceneInputsRunToTheEnd) { replay("scene", fuzzing::runScene); }
TEST(FuzzRegressions, ObjInputsRunToTheEnd) { replay("obj", fuzzing::runObj); }
TEST(FuzzRegressions, TextureInputsRunToTheEnd) { replay("texture", fuzzing::runTexture); }

}  // namespace
