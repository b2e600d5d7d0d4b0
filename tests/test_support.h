// Shared fixtures for the tests: a renderer session per test, captured log
// messages, and small helpers to build scenes from text.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "render_api.h"
#include "render_host.h"

namespace testing_support {

struct Message {
  int severity;
  std::string text;
};

// A fresh universe for one test. Captures every message; loads the plug-in
// when asked.
class Session {
 public:
  explicit Session(bool load_plugin = true) {
    AiBegin();
    host::resetMessageCounts();
    previous_ = host::setMessageCallback(
        [this](int severity, const std::string& text) { messages.push_back({severity, text}); });
    if (load_plugin) host::loadPlugins(OMBRIX_PLUGIN_FILE);
  }
  ~Session() {
    AiEnd();
    host::setMessageCallback(previous_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool load(const std::string& text) { return host::loadSceneString(text, "test.ass"); }

  // Messages of at least `severity` whose text contains `needle`.
  int count(int severity, const std::string& needle) const {
    int n = 0;
    for (const auto& m : messages)
      if (m.severity >= severity && m.text.find(needle) != std::string::npos) ++n;
    return n;
  }
  int errors() const { return count(AI_SEVERITY_ERROR, ""); }
  int warnings() const { return count(AI_SEVERITY_WARNING, "") - errors(); }

  std::vector<Message> messages;

 private:
  host::MessageCallback previous_;
};

// Pixel access into a rendered image (top row first).
inline AtRGBA pixel(const host::Image& img, int x, int y) {
  const float* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
inline AtRGB channelPixel(const host::Image& img, const std::string& name, int x, int y) {
  const std::vector<float>* c = img.channel(name);
  if (!c) return {-1.0f, -1.0f, -1.0f};
  const float* p = &(*c)[(static_cast<size_t>(y) * img.width + x) * 3];
  return {p[0], p[1], p[2]};
}

// Comparisons with an absolute tolerance on every channel or component.
namespace detail {
inline ::testing::AssertionResult componentsNear(std::initializer_list<float> got,
                                                 std::initializer_list<float> want, float eps) {
  bool ok = true;
  for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w)
    ok = ok && std::fabs(*g - *w) <= eps;
  if (ok) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  const char* label = "got (";
  for (std::initializer_list<float> side : {got, want}) {
    failure << label;
    const char* sep = "";
    for (float v : side) {
      failure << sep << v;
      sep = ", ";
    }
    failure << ")";
    label = ", want (";
  }
  return failure;
}
}  // namespace detail

inline ::testing::AssertionResult rgbNear(AtRGB got, AtRGB want, float eps) {
  return detail::componentsNear({got.r, got.g, got.b}, {want.r, want.g, want.b}, eps);
}
inline ::testing::AssertionResult rgbaNear(AtRGBA got, AtRGBA want, float eps) {
  return detail::componentsNear({got.r, got.g, got.b, got.a}, {want.r, want.g, want.b, want.a},
                                eps);
}
inline ::testing::AssertionResult vecNear(AtVector got, AtVector want, float eps) {
  return detail::componentsNear({got.x, got.y, got.z}, {want.x, want.y, want.z}, eps);
}

}  // namespace testing_support
