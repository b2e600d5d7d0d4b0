// The plug-in's entry point and registry, checked on the built library.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "render_api.h"

namespace {

// Loads the built plug-in afresh for each fixture test and calls its NodeLoader entry through a C
// function pointer, as a host would. SetUp must find both the library and the symbol before a test
// can use loader_, and what the loader fills in is read while the handle is still open. The
// registry tests walk the indices inside and outside the table; the export test runs nm on the
// file instead and needs no loaded handle.
class PluginLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(OMBRIX_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    loader_ = reinterpret_cast<AtNodeLoaderFunc>(dlsym(handle_, "NodeLoader"));
    ASSERT_NE(loader_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, so the handle can still be null here.
    if (handle_) dlclose(handle_);
  }
  void* handle_ = nullptr;
  AtNodeLoaderFunc loader_ = nullptr;
};

TEST_F(PluginLibrary, RegistryRowsInOrder) {
  struct Row {
    const char* name;
    int type;
    int output;
  };
  const Row rows[] = {
      {"ombrix_uber", AI_NODE_SHADER, AI_TYPE_RGBA},
      {"ombrix_mix", AI_NODE_SHADER, AI_TYPE_RGBA},
      {"ombrix_map_reader", AI_NODE_SHADER, AI_TYPE_RGB},
      {"solid_texture_blur", AI_NODE_SHADER, AI_TYPE_RGB},
      {"ombrix_bump", AI_NODE_SHADER, AI_TYPE_RGB},
      {"ombrix_bake", AI_NODE_CAMERA, AI_TYPE_NONE},
      {"testshader", AI_NODE_SHADER, AI_TYPE_RGB},
  };
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    AtNodeLib lib{};
    ASSERT_TRUE(loader_(i, &lib));
    EXPECT_STREQ(lib.name, rows[i].name);
    EXPECT_EQ(lib.node_type, rows[i].type);
    EXPECT_EQ(lib.output_type, rows[i].output);
    EXPECT_STREQ(lib.version, "4.0.15.1");
    ASSERT_NE(lib.methods, nullptr);
    ASSERT_NE(lib.methods->cmethods, nullptr);
    ASSERT_NE(lib.methods->dmethods, nullptr);
    const AtCommonMethods* c = lib.methods->cmethods;
    EXPECT_TRUE(c->Parameters && c->Initialize && c->Update && c->Finish);
  }
}

TEST_F(PluginLibrary, OutOfRangeIndicesAnswerFalseButWriteTheVersion) {
  for (int i : {7, 1000, -1}) {
    SCOPED_TRACE(i);
    AtNodeLib lib{};
    // Marker values: a loader that cleared or filled these fields before rejecting the index would
    // be caught below.
    lib.node_type = 12345;
    lib.name = "untouched";
    EXPECT_FALSE(loader_(i, &lib));
    EXPECT_STREQ(lib.version, "4.0.15.1");
    EXPECT_EQ(lib.node_type, 12345);
    EXPECT_STREQ(lib.name, "untouched");
  }
}

TEST_F(PluginLibrary, TestShaderLeavesShaderGlobalsAlone) {
  AtNodeLib lib{};
  ASSERT_TRUE(loader_(6, &lib));
  const auto* shader = static_cast<const AtShaderNodeMethods*>(lib.methods->dmethods);
  AtShaderGlobals sg;
  // A nonzero byte pattern makes even a stray write of zero visible; memcpy and memcmp then cover
  // padding bytes too.
  std::memset(&sg, 0xA5, sizeof sg);
  AtShaderGlobals before;
  std::memcpy(&before, &sg, sizeof sg);
  shader->Evaluate(nullptr, &sg);
  EXPECT_EQ(std::memcmp(&before, &sg, sizeof sg), 0);
}

// The plug-in exports exactly one dynamic symbol.
TEST(PluginExports, OnlyNodeLoader) {
  const std::string cmd = std::string("nm -D --defined-only '") + OMBRIX_PLUGIN_FILE + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> symbols;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const size_t space = s.rfind(' ');
    symbols.insert(space == std::string::npos ? s : s.substr(space + 1));
  }
  // popen succeeds even if the shell cannot run nm, so the exit status is what shows that the
  // listing is real.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(symbols, std::set<std::string>{"NodeLoader"});
}

}  // namespace
