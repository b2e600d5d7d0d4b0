// The output channel (AOV) registry: what shaders register, in order.
#include "session/core.h"
#include "render_host.h"

// Keeps the session's channels as a list plus a map from name to list position, both guarded by
// one mutex, so the listing gives names in first-registration order.
bool AiAOVRegister(const char* name, int type, int blend_mode) {
  if (!name || !*name) {
    AiMsgError("AiAOVRegister: a channel needs a name");
    return false;
  }
  Universe* uni = host::universeOrNull();
  if (!uni) {
    AiMsgError("AiAOVRegister: no active session");
    return false;
  }
  Universe& u = *uni;
  std::lock_guard<std::mutex> lock(u.aovMutex);
  // The first type and blend mode stay, even when this call passes others.
  if (u.aovIndex.count(name)) return true;  // registering again is harmless
  // Taken before the push: the first channel maps to 0.
  u.aovIndex.emplace(name, static_cast<int>(u.aovs.size()));
  u.aovs.push_back(AovChannel{name, type, blend_mode});
  return true;
}

namespace host {

std::vector<std::string> registeredChannels() {
  Universe* u = universeOrNull();
  std::vector<std::string> names;
  if (!u) return names;
  std::lock_guard<std::mutex> lock(u->aovMutex);
  for (const AovChannel& c : u->aovs) names.push_back(c.name);
  return names;
}

}  // namespace host
