// The session: the universe, the nodes in it (creation, names, lookup,
// local data, iteration) and their lifecycle.
//
// Lifecycle order. Before every render the host runs, for every node:
//   options, then shapes, then lights, then shaders, then cameras (any other
//   kind last), in creation order within one kind;
// Initialize once per node (the first time), then Update every time. Shapes
// come before cameras so that a camera's Initialize can read mesh arrays;
// options come first so that every other node can read them. At AiEnd
// Finish runs on every initialised node in the exact reverse of that order,
// before the plug-ins are unloaded.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "session/core.h"
#include "scene/search_paths.h"
#include "render_host.h"

struct AtNodeIterator {
  std::vector<AtNode*> nodes;
  size_t next = 0;
};

namespace {

using host::str;

std::unique_ptr<Universe> g_universe;

void resetToDefault(AtNode* node, size_t i) {
  const AtParamEntry& p = *node->entry->params[i];
  node->values[i] = p.dflt;
  switch (p.type) {
    case AI_TYPE_STRING:
      node->strings[i] = p.dfltString;
      node->values[i].STR = node->strings[i].c_str();
      break;
    case AI_TYPE_ARRAY: {
      auto a = p.dfltArray ? std::make_shared<AtArray>(*p.dfltArray) : std::make_shared<AtArray>();
      node->arrays[i] = a;
      node->values[i].ARRAY = a.get();
      break;
    }
    case AI_TYPE_MATRIX:
      node->matrices[i] = std::make_unique<AtMatrix>(p.dfltMatrix);
      node->values[i].pMTX = node->matrices[i].get();
      break;
    default:
      break;
  }
}

std::string generatedName(const Universe& u, const std::string& type, unsigned id) {
  // '#' starts a comment in scene files, so no scene can claim these names.
  std::string name = type + "#" + std::to_string(id);
  while (u.byName.count(name)) name += "_";
  return name;
}

int lifecycleRank(int kind) {
  switch (kind) {
    case AI_NODE_OPTIONS: return 0;
    case AI_NODE_SHAPE: return 1;
    case AI_NODE_LIGHT: return 2;
    case AI_NODE_SHADER: return 3;
    case AI_NODE_CAMERA: return 4;
    default: return 5;
  }
}

std::vector<AtNode*> lifecycleOrder(const Universe& u) {
  std::vector<AtNode*> order;
  order.reserve(u.nodes.size());
  for (const auto& n : u.nodes) order.push_back(n.get());
  std::stable_sort(order.begin(), order.end(), [](const AtNode* a, const AtNode* b) {
    const int ra = lifecycleRank(a->entry->kind), rb = lifecycleRank(b->entry->kind);
    return ra != rb ? ra < rb : a->id < b->id;
  });
  return order;
}

}  // namespace

namespace host {

Universe& universe() {
  if (!g_universe) {
    std::fprintf(stderr, "[ombrix] ERROR   | renderer call outside a session (AiBegin missing)\n");
    std::abort();
  }
  return *g_universe;
}

Universe* universeOrNull() { return g_universe.get(); }

AtNode* createNode(const std::string& type, const std::string& name) {
  Universe& u = universe();
  auto it = u.entries.find(type);
  if (it == u.entries.end()) {
    AiMsgError("unknown node type '%s'", type.c_str());
    return nullptr;
  }
  if (name.find('\0') != std::string::npos) {
    AiMsgError("a %s node cannot be named '%s...': the name holds a NUL byte", type.c_str(),
               name.c_str());
    return nullptr;
  }
  auto node = std::make_unique<AtNode>();
  node->entry = it->second.get();
  node->id = u.nextId++;
  const size_t n = node->entry->params.size();
  node->values.resize(n);
  node->strings.resize(n);
  node->arrays.resize(n);
  node->matrices.resize(n);
  node->links.resize(n);
  for (size_t i = 0; i < n; ++i) resetToDefault(node.get(), i);

  if (name.empty()) {
    node->name = generatedName(u, type, node->id);
  } else if (u.byName.count(name)) {
    node->name = generatedName(u, type, node->id);
    AiMsgWarning("node name '%s' is already in use; the new %s node is named '%s'", name.c_str(),
                 type.c_str(), node->name.c_str());
  } else {
    node->name = name;
  }
  AtNode* raw = node.get();
  u.byName[raw->name] = raw;
  u.nodes.push_back(std::move(node));
  return raw;
}

void renameNode(AtNode* node, const std::string& name) {
  if (!node || node->name == name) return;
  Universe& u = universe();
  if (name.empty()) {
    AiMsgError("node '%s' cannot be given an empty name", node->name.c_str());
    return;
  }
  if (name.find('\0') != std::string::npos) {
    AiMsgError("node '%s' cannot be renamed '%s...': the name holds a NUL byte",
               node->name.c_str(), name.c_str());
    return;
  }
  if (u.byName.count(name)) {
    AiMsgError("node name '%s' is already in use; node '%s' keeps its name", name.c_str(),
               node->name.c_str());
    return;
  }
  u.byName.erase(node->name);
  node->name = name;
  u.byName[name] = node;
}

void initializeAndUpdateNodes() {
  Universe& u = universe();
  for (AtNode* node : lifecycleOrder(u)) {
    const AtCommonMethods* m = node->entry->common();
    NodeMessageScope named(node);
    if (!node->initialized) {
      node->initialized = true;
      if (m && m->Initialize) m->Initialize(node, node->values.data());
    }
    if (m && m->Update) m->Update(node, node->values.data());
  }
}

void finishNodes() {
  Universe& u = universe();
  std::vector<AtNode*> order = lifecycleOrder(u);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    AtNode* node = *it;
    if (!node->initialized) continue;
    node->initialized = false;
    const AtCommonMethods* m = node->entry->common();
    NodeMessageScope named(node);
    if (m && m->Finish) m->Finish(node);
  }
}

}  // namespace host

void AiBegin() {
  if (g_universe) {
    AiMsgWarning("AiBegin: a session is already active; keeping it");
    return;
  }
  g_universe = std::make_unique<Universe>();
  host::setSceneFolder("");  // the last session's scene is not this one's
  host::registerBuiltinTypes();
  g_universe->options = host::createNode("options", "options");
}

void AiEnd() {
  if (!g_universe) return;
  host::finishNodes();
  for (auto it = g_universe->endHooks.rbegin(); it != g_universe->endHooks.rend(); ++it)
    if (*it) (*it)();
  // Nodes first, while the universe is still there for anything their
  // destruction may ask of it; plug-in code is unloaded last.
  g_universe->byName.clear();
  g_universe->nodes.clear();
  std::vector<void*> handles = std::move(g_universe->pluginHandles);
  g_universe.reset();
  host::reportHeldMemory();
  host::unloadPlugins(handles);
}

bool AiUniverseIsActive() { return g_universe != nullptr; }

AtNode* AiNode(const char* type_name) { return host::createNode(str(type_name), ""); }

AtNode* AiNodeLookUpByName(const char* name) {
  Universe* u = host::universeOrNull();
  if (!u || !name) return nullptr;
  auto it = u->byName.find(name);
  return it == u->byName.end() ? nullptr : it->second;
}

const AtNodeEntry* AiNodeGetNodeEntry(const AtNode* node) { return node ? node->entry : nullptr; }
const char* AiNodeGetName(const AtNode* node) { return node ? node->name.c_str() : ""; }
bool AiNodeIs(const AtNode* node, const char* type_name) {
  return node && node->entry && type_name && node->entry->name == type_name;
}
void AiNodeSetLocalData(AtNode* node, void* data) {
  if (node) node->localData = data;
}
void* AiNodeGetLocalData(const AtNode* node) { return node ? node->localData : nullptr; }

AtNode* AiUniverseGetOptions() {
  Universe* u = host::universeOrNull();
  return u ? u->options : nullptr;
}

AtNode* AiUniverseGetCamera() {
  AtNode* options = AiUniverseGetOptions();
  if (!options) return nullptr;
  const int i = options->paramIndex("camera");
  return i < 0 ? nullptr : static_cast<AtNode*>(options->values[static_cast<size_t>(i)].PTR);
}

AtNodeIterator* AiUniverseGetNodeIterator(unsigned node_mask) {
  auto* it = new AtNodeIterator;
  if (Universe* u = host::universeOrNull())
    for (const auto& n : u->nodes)
      if (static_cast<unsigned>(n->entry->kind) & node_mask) it->nodes.push_back(n.get());
  return it;
}

bool AiNodeIteratorFinished(const AtNodeIterator* iter) {
  return !iter || iter->next >= iter->nodes.size();
}

AtNode* AiNodeIteratorGetNext(AtNodeIterator* iter) {
  if (!iter || iter->next >= iter->nodes.size()) return nullptr;
  return iter->nodes[iter->next++];
}

void AiNodeIteratorDestroy(AtNodeIterator* iter) { delete iter; }
