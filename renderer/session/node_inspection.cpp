// What a node holds beyond its type's declarations: its user parameters,
// for programs that write a scene back out.
#include "session/core.h"
#include "render_host.h"

namespace host {

std::vector<UserParameter> userParameters(const AtNode* node) {
  std::vector<UserParameter> out;
  if (!node) return out;
  for (const auto& item : node->userParams) {
    const UserParam& p = *item.second;
    out.push_back({p.name, "constant " + std::string(typeName(p.type)), p.type});
  }
  return out;
}

}  // namespace host
