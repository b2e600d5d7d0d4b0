// Helpers of the bake camera's tests: a session with the camera (compiled
// into the test) registered, access to its baker, and running the
// command-line renderer on scenes.
#pragma once

#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "OmbrixBaker.h"
#include "node_library.h"
#include "ombrix_bake.h"
#include "test_support.h"

namespace bake_testing {

using testing_support::Session;

// Registers the bake camera compiled into this test as "ombrix_bake" (the
// plug-in is not loaded in these sessions).
inline bool registerBakeCamera() {
  AtNodeLib lib{};
  lib.node_type = AI_NODE_CAMERA;
  lib.output_type = AI_TYPE_NONE;
  lib.name = "ombrix_bake";
  lib.methods = ombrix::OmbrixBakeMethods;
  std::snprintf(lib.version, sizeof lib.version, "%s", AI_VERSION);
  return host::registerNodeType(lib, "bake tests");
}

// A session with the camera registered.
struct BakeSession : Session {
  BakeSession() : Session(false) { registered = registerBakeCamera(); }
  bool registered = false;
  // Messages at warning level or above, in order, as the node wrote them:
  // without the "[TYPE 'NAME'] " the log puts in front of a node's messages
  // and the note it adds on the array last read.
  std::vector<std::string> problems() const {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.severity >= AI_SEVERITY_WARNING) out.push_back(ownText(m.text));
    return out;
  }
  static std::string ownText(std::string text) {
    if (text.rfind("[ombrix_bake '", 0) == 0) text.erase(0, text.find("] ") + 2);
    const size_t note = text.find(" (the last array read was ");
    if (note != std::string::npos) text.erase(note);
    return text;
  }
  // Those of the camera and its mesh loading only.
  std::vector<std::string> bakeMessages() const {
    std::vector<std::string> out;
    for (const std::string& m : problems())
      if (m.rfind("[readArnoldArray]", 0) == 0 || m.rfind("[OmbrixBaker]", 0) == 0)
        out.push_back(m);
    return out;
  }
};

inline const ombrix::COmbrixBaker* bakerOf(const AtNode* cam) {
  const auto* data = static_cast<const ombrix::ombrix_bakeData*>(AiCameraGetLocalData(cam));
  return data ? data->baker.get() : nullptr;
}

inline std::string tempPath(const std::string& name) {
  char tmpl[] = "/tmp/ombrix_bake_XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  return std::string(tmpl) + "/" + name;
}

inline void removeWithDir(const std::string& path) {
  std::remove(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

inline testing_support::CommandResult runRenderer(const std::string& args) {
  // From the repository root, where the example scene names its mesh.
  return testing_support::runCommand(std::string("cd '") + OMBRIX_SCENES_DIR + "/..' && " +
                                     OMBRIX_RENDER_EXE + " " + args);
}

inline bool readRGBA(const std::string& path, int* w, int* h, std::vector<float>* px) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) return false;
  *w = in->spec().width;
  *h = in->spec().height;
  px->resize(static_cast<size_t>(*w) * *h * 4);
  const bool ok = in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, px->data());
  in->close();
  return ok;
}

}  // namespace bake_testing
