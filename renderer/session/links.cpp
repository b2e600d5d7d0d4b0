// Links: a shader's output (or one component of it) driving a parameter of
// another shader, without cycles.
#include <unordered_map>
#include <unordered_set>

#include "session/core.h"

namespace {

using host::nodeName;
using host::str;
using host::typeOf;

// True when `to` is `from` or feeds it through links; then *chain (if
// given) holds the nodes the data flows through, from `to` to `from`.
// Iterative: a chain of links may be longer than the stack is deep.
bool reaches(const AtNode* from, const AtNode* to, std::vector<const AtNode*>* chain = nullptr) {
  std::vector<const AtNode*> todo{from};
  std::unordered_map<const AtNode*, const AtNode*> fed{{from, nullptr}};  // node -> the one it feeds
  while (!todo.empty()) {
    const AtNode* n = todo.back();
    todo.pop_back();
    if (n == to) {
      if (chain)
        for (const AtNode* c = n; c; c = fed[c]) chain->push_back(c);
      return true;
    }
    for (const Link& l : n->links)
      if (l.src && fed.emplace(l.src, n).second) todo.push_back(l.src);
  }
  return false;
}

// "'a' -> 'b' -> 'c' -> 'a'": the nodes of a cycle in the order the data
// flows, a long one shortened in the middle.
std::string cycleText(const std::vector<const AtNode*>& chain) {
  constexpr size_t kShown = 12;
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain.size() > kShown && i == kShown / 2) {
      out += " -> ... (" + std::to_string(chain.size() - kShown) + " more)";
      i = chain.size() - kShown / 2;
    }
    out += (out.empty() ? "'" : " -> '") + chain[i]->name + "'";
  }
  return out + " -> '" + chain.front()->name + "'";
}

}  // namespace

namespace host {

bool linkableType(int type) {
  switch (type) {
    case AI_TYPE_BYTE:
    case AI_TYPE_INT:
    case AI_TYPE_UINT:
    case AI_TYPE_BOOLEAN:
    case AI_TYPE_FLOAT:
    case AI_TYPE_RGB:
    case AI_TYPE_RGBA:
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT:
    case AI_TYPE_POINT2:
      return true;
    default:
      return false;
  }
}

int componentFromName(const std::string& name) {
  if (name.size() != 1) return -1;
  switch (name[0]) {
    case 'r': case 'x': return 0;
    case 'g': case 'y': return 1;
    case 'b': case 'z': return 2;
    case 'a': return 3;
    default: return -1;
  }
}

}  // namespace host

bool AiNodeLink(AtNode* src, const char* param, AtNode* target) {
  return AiNodeLinkOutput(src, "", target, param);
}

namespace {
bool linkOutput(AtNode* src, const char* comp, AtNode* target, const char* param,
                bool checkCycle) {
  if (!src || !target) {
    AiMsgError("AiNodeLink: null node linking parameter '%s'", str(param));
    return false;
  }
  if (target->entry->kind != AI_NODE_SHADER) {
    AiMsgError("AiNodeLink: node '%s' (%s) is not a shader; only shader parameters are linked",
               nodeName(target), typeOf(target));
    return false;
  }
  const int i = target->paramIndex(str(param));
  if (i < 0) {
    AiMsgError("AiNodeLink: node '%s' (%s) has no parameter '%s'", nodeName(target),
               typeOf(target), str(param));
    return false;
  }
  const AtParamEntry& p = *target->entry->params[static_cast<size_t>(i)];
  if (!host::linkableType(p.type)) {
    AiMsgError("AiNodeLink: parameter '%s' of node '%s' is of type %s and cannot be linked",
               str(param), nodeName(target), host::typeName(p.type));
    return false;
  }
  if (src->entry->kind != AI_NODE_SHADER) {
    AiMsgError("AiNodeLink: node '%s' (%s) is not a shader and cannot drive '%s.%s'",
               nodeName(src), typeOf(src), nodeName(target), str(param));
    return false;
  }
  int c = -1;
  if (comp && *comp) {
    c = host::componentFromName(comp);
    if (c < 0) {
      AiMsgError("AiNodeLink: unknown output component '%s' of node '%s'", comp, nodeName(src));
      return false;
    }
  }
  std::vector<const AtNode*> chain;
  if (checkCycle && reaches(src, target, &chain)) {
    AiMsgError("linking shader '%s' into '%s.%s' would make a cycle of shader links: %s",
               nodeName(src), nodeName(target), str(param), cycleText(chain).c_str());
    return false;
  }
  target->links[static_cast<size_t>(i)] = Link{src, c};
  return true;
}
}  // namespace

bool AiNodeLinkOutput(AtNode* src, const char* comp, AtNode* target, const char* param) {
  return linkOutput(src, comp, target, param, true);
}

namespace host {

bool linkOutputUnchecked(AtNode* src, const char* comp, AtNode* target, const char* param) {
  return linkOutput(src, comp, target, param, false);
}

bool linksFormCycle() {
  Universe* u = universeOrNull();
  if (!u) return false;
  // Depth-first over the links, with an explicit stack: 1 while a node is
  // on the current path, 2 once everything it is fed by has been visited.
  std::unordered_map<const AtNode*, uint8_t> state;
  std::vector<std::pair<const AtNode*, size_t>> path;
  for (const auto& root : u->nodes) {
    if (state[root.get()]) continue;
    state[root.get()] = 1;
    path.emplace_back(root.get(), 0);
    while (!path.empty()) {
      auto& [n, next] = path.back();
      if (next == n->links.size()) {
        state[n] = 2;
        path.pop_back();
        continue;
      }
      const AtNode* src = n->links[next++].src;
      if (!src) continue;
      uint8_t& st = state[src];
      if (st == 1) return true;
      if (st == 0) {
        st = 1;
        path.emplace_back(src, 0);
      }
    }
  }
  return false;
}

}  // namespace host

bool AiNodeUnlink(AtNode* node, const char* param) {
  const int i = node ? node->paramIndex(str(param)) : -1;
  if (i < 0) return false;
  node->links[static_cast<size_t>(i)] = Link{};
  return true;
}

bool AiNodeIsLinked(const AtNode* node, const char* param) {
  const int i = node ? node->paramIndex(str(param)) : -1;
  return i >= 0 && node->links[static_cast<size_t>(i)].src != nullptr;
}

AtNode* AiNodeGetLink(const AtNode* node, const char* param, int* comp) {
  const int i = node ? node->paramIndex(str(param)) : -1;
  const Link l = i >= 0 ? node->links[static_cast<size_t>(i)] : Link{};
  if (comp) *comp = l.src ? l.comp : -1;
  return l.src;
}
