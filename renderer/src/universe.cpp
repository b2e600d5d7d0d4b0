// The universe: session, node types, nodes, parameters, links, user
// parameters, metadata, iteration and the node lifecycle.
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
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unordered_set>

#include "core.h"

// Holds the one active session in a file-level pointer and serves the node interface from it. Node
// types are registered first, each with parameter entries that carry defaults; creating a node
// looks up its type and fills parallel per-parameter arrays from those defaults. Getters and
// setters turn a name into a slot, check the type and then read or write through the slot, while
// shader links are kept beside the values and do not overwrite them. Creation and registration
// need a session and abort without one, whereas lookups by name just come back empty. Teardown
// runs from the nodes outward to the plug-ins, since nodes and types point into plug-in code.
struct AtNodeIterator {
  // A snapshot taken when the iterator is made, so nodes created during a walk do not appear in
  // it. The pointers are borrowed from the universe; destroying the iterator leaves the nodes
  // alone.
  std::vector<AtNode*> nodes;
  // Position of the node to hand out next; it stops at nodes.size(), which is also the finished
  // test.
  size_t next = 0;
};

namespace {

// Non-null exactly while a session is active: AiBegin fills it and AiEnd empties it.
std::unique_ptr<Universe> g_universe;

std::string upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold for non-ASCII text.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Lets a null C string go into std::string or a %s format, both of which need a real pointer. A
// null name therefore behaves like an empty one in lookups.
const char* str(const char* s) { return s ? s : ""; }

// Meant for messages: it tolerates null, and the pointer it gives is good only until the node is
// renamed or destroyed.
const char* nodeName(const AtNode* node) { return node ? node->name.c_str() : "(null)"; }
const char* typeOf(const AtNode* node) {
  return node && node->entry ? node->entry->name.c_str() : "?";
}

// ---- node types -----------------------------------------------------------------

AtNodeEntry* addEntry(const std::string& name, int kind, int output_type,
                      const AtNodeMethods* methods, AtParametersMethod params,
                      const std::string& source) {
  Universe& u = host::universe();
  auto found = u.entries.find(name);
  // The first registration wins. Built-in types are registered in AiBegin, so a plug-in loaded
  // later cannot displace one by reusing its name; the null result makes registerNodeType report
  // failure.
  if (found != u.entries.end()) {
    AiMsgWarning("node type '%s' from %s is already registered from %s; keeping the first",
                 name.c_str(), source.c_str(), found->second->source.c_str());
    return nullptr;
  }
  auto entry = std::make_unique<AtNodeEntry>();
  entry->name = name;
  entry->kind = kind;
  entry->outputType = output_type;
  entry->methods = methods;
  entry->source = source;
  if (params) {
    // The list is just a wrapper around the entry's own vector, so it can live on the stack for
    // the length of the callback. The callback adds parameters through the AiNodeParam calls and
    // metadata through the AiMetaDataSet calls.
    AtList list{&entry->params};
    params(&list, &entry->metadata);
  }
  // Names are indexed after the callback has declared everything. A parameter's place in this
  // vector is also its place in the values, strings, arrays, matrices and links of each node of
  // the type.
  for (size_t i = 0; i < entry->params.size(); ++i) {
    AtParamEntry& p = *entry->params[i];
    p.index = static_cast<int>(i);
    // A repeated name keeps its slot (later indices must not shift) but
    // lookups by name find the first declaration.
    if (!entry->paramIndex.emplace(p.name, p.index).second)
      AiMsgWarning("node type '%s' declares parameter '%s' twice; the first is used by name",
                   name.c_str(), p.name.c_str());
  }
  // Taken before the move, which empties the unique_ptr; the entry itself stays at the same heap
  // address.
  AtNodeEntry* raw = entry.get();
  u.entries.emplace(name, std::move(entry));
  return raw;
}

// Appends a parameter of the given type and hands it back so the caller can fill in the default.
// The vector stores unique_ptrs, so this pointer stays good while further parameters are added.
// Null comes back when there is no list, and the callers then drop the default.
AtParamEntry* declare(AtList* list, const char* name, int type) {
  if (!list || !list->params) return nullptr;
  auto p = std::make_unique<AtParamEntry>();
  p->name = str(name);
  p->type = type;
  p->index = static_cast<int>(list->params->size());
  list->params->push_back(std::move(p));
  return list->params->back().get();
}

// ---- parameter values -----------------------------------------------------------

void resetToDefault(AtNode* node, size_t i) {
  const AtParamEntry& p = *node->entry->params[i];
  // For strings, arrays and matrices this first copies a pointer to the type's own default. The
  // switch then replaces it with storage owned by the node, so that changing one node does not
  // alter the type or its other nodes.
  node->values[i] = p.dflt;
  switch (p.type) {
    case AI_TYPE_STRING:
      node->strings[i] = p.dfltString;
      // Taken after the assignment, because assigning to a string may move its buffer.
      node->values[i].STR = node->strings[i].c_str();
      break;
    case AI_TYPE_ARRAY: {
      // A missing default becomes an empty array object instead of null, so a reader of an ARRAY
      // parameter starts with something to look at.
      auto a = p.dfltArray ? std::make_shared<AtArray>(*p.dfltArray) : std::make_shared<AtArray>();
      node->arrays[i] = a;
      node->values[i].ARRAY = a.get();
      break;
    }
    case AI_TYPE_MATRIX:
      // Heap storage gives the matrix a fixed address; AiNodeSetMatrix later overwrites it in
      // place.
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

// The slot of `param` for a getter or setter named `call`; logs when absent.
host::ParamSlot slotFor(const AtNode* node, const char* param, const char* call) {
  if (!node) {
    AiMsgError("%s: null node (parameter '%s')", call, str(param));
    // An empty slot tests false, just as one from a failed lookup does, so callers need a single
    // check.
    return {};
  }
  host::ParamSlot s = host::findParam(node, str(param));
  if (!s)
    AiMsgError("%s: node '%s' (%s) has no parameter '%s'", call, nodeName(node), typeOf(node),
               str(param));
  return s;
}

// Logs the type the parameter really has; the name of the call tells the user which type was asked
// for.
bool typeError(const AtNode* node, const char* param, const host::ParamSlot& s, const char* call) {
  AiMsgError("%s: parameter '%s' of node '%s' is of type %s", call, str(param), nodeName(node),
             host::typeName(s.type));
  return false;
}

// Accessors accept a few types beside their own: points and vectors share a
// layout, an enum is read and set by index or by name, and a NODE parameter
// holds its node as a pointer.
bool accepts(int asked, int actual) {
  if (asked == actual) return true;
  switch (asked) {
    // These allowances run one way: an INT call may touch an ENUM parameter, but there is no call
    // that treats an INT as an enum.
    case AI_TYPE_INT: return actual == AI_TYPE_ENUM;
    case AI_TYPE_STRING: return actual == AI_TYPE_ENUM;
    case AI_TYPE_VECTOR: return actual == AI_TYPE_POINT;
    case AI_TYPE_POINT: return actual == AI_TYPE_VECTOR;
    case AI_TYPE_POINTER: return actual == AI_TYPE_NODE;
    // Numbers are not converted. AiNodeGetInt on a FLOAT parameter is refused, since it would read
    // a different member of the value.
    default: return false;
  }
}

// The common path of the typed getters: find the slot, check the type, then let `read` pick the
// right member. A failure is logged and gives `zero`, so a caller cannot tell it from a stored
// zero by the result alone. Links are not followed; the node's own value is what comes back.
template <typename T, typename Read>
T getValue(const AtNode* node, const char* param, int type, const char* call, T zero,
           Read read) {
  host::ParamSlot s = slotFor(node, param, call);
  if (!s) return zero;
  if (!accepts(type, s.type)) {
    typeError(node, param, s, call);
    return zero;
  }
  return read(s);
}

// The setters' counterpart of getValue. `write` runs only after the slot is found and the type
// accepted, so a refused call leaves the parameter as it was. AiNodeSetArray does not use it
// because it must also free its argument on refusal.
template <typename Write>
void setValue(AtNode* node, const char* param, int type, const char* call, Write write) {
  host::ParamSlot s = slotFor(node, param, call);
  if (!s) return;
  if (!accepts(type, s.type)) {
    typeError(node, param, s, call);
    return;
  }
  write(s);
}

// True when `to` is `from` or feeds it through links. Iterative: a chain of
// links may be longer than the stack is deep.
bool reaches(const AtNode* from, const AtNode* to) {
  std::vector<const AtNode*> todo{from};
  // Each node is queued at most once. That keeps shared inputs from being walked repeatedly and
  // lets the search end even if links made without a check already form a loop.
  std::unordered_set<const AtNode*> seen{from};
  while (!todo.empty()) {
    const AtNode* n = todo.back();
    todo.pop_back();
    // Tested when a node is taken off the list, `from` included, so reaches(n, n) is true and
    // linking a node into itself is refused.
    if (n == to) return true;
    for (const Link& l : n->links)
      if (l.src && seen.insert(l.src).second) todo.push_back(l.src);
  }
  return false;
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
  // Raw pointers copied out of the universe, so the order is fixed before any node method runs and
  // sorting does not disturb u.nodes.
  std::vector<AtNode*> order;
  order.reserve(u.nodes.size());
  for (const auto& n : u.nodes) order.push_back(n.get());
  std::stable_sort(order.begin(), order.end(), [](const AtNode* a, const AtNode* b) {
    const int ra = lifecycleRank(a->entry->kind), rb = lifecycleRank(b->entry->kind);
    // Ids rise with each createNode call, so comparing them gives creation order within a kind.
    // Two shapes with ids 5 and 9 and a camera with id 2 come out as 5, 9, 2.
    return ra != rb ? ra < rb : a->id < b->id;
  });
  return order;
}

// ---- options ----------------------------------------------------------------------

const char* kFilterNames[] = {"box", "gaussian", nullptr};

// The order of these calls sets the indices (xres is 0, yres 1, AA_samples 2), so inserting a line
// shifts each parameter after it. Code that reads options by index must move along with it;
// lookups by name are unaffected.
void optionsParameters(AtList* params, AtMetaDataStore* mds) {
  AiNodeParamInt(params, -1, "xres", 320);
  AiNodeParamInt(params, -1, "yres", 240);
  AiNodeParamInt(params, -1, "AA_samples", 1);
  // AiUniverseGetCamera looks this parameter up by name; null means no camera has been chosen.
  AiNodeParamNode(params, -1, "camera", nullptr);
  AiNodeParamNode(params, -1, "background", nullptr);
  AiNodeParamInt(params, -1, "threads", 0);
  AiNodeParamInt(params, -1, "bucket_size", 32);
  // The default is an index into kFilterNames, so 0 selects "box".
  AiNodeParamEnum(params, -1, "filter", 0, kFilterNames);
  AiNodeParamFlt(params, -1, "filter_width", 2.0f);
  AiNodeParamInt(params, -1, "GI_diffuse_depth", 1);
  AiNodeParamInt(params, -1, "GI_glossy_depth", 1);
  AiNodeParamInt(params, -1, "GI_reflection_depth", 2);
  AiNodeParamInt(params, -1, "GI_refraction_depth", 2);
  AiNodeParamInt(params, -1, "GI_total_depth", 10);
  AiNodeParamInt(params, -1, "GI_diffuse_samples", 2);
  AiNodeParamInt(params, -1, "GI_glossy_samples", 2);
  AiNodeParamInt(params, -1, "GI_refraction_samples", 2);
  AiNodeParamBool(params, -1, "preserve_scene_data", false);
  AiNodeParamFlt(params, -1, "sss_sample_spacing", 0.1f);
  AiNodeParamInt(params, -1, "AA_seed", 0);
  // Inclusive pixel bounds of the part to render; -1 for the whole image.
  AiNodeParamInt(params, -1, "region_min_x", -1);
  AiNodeParamInt(params, -1, "region_min_y", -1);
  AiNodeParamInt(params, -1, "region_max_x", -1);
  AiNodeParamInt(params, -1, "region_max_y", -1);
  // Metadata describes a parameter for listings and queries. The setters here do not consult it,
  // so a value below "min" is stored as given.
  AiMetaDataSetInt(mds, "xres", "min", 1);
  AiMetaDataSetInt(mds, "yres", "min", 1);
  AiMetaDataSetInt(mds, "AA_samples", "min", 1);
  AiMetaDataSetInt(mds, "bucket_size", "min", 1);
  // A null parameter name files the entry under the empty string, which stands for the node type
  // as a whole.
  AiMetaDataSetStr(mds, nullptr, "desc", "render options");
}

}  // namespace

// ===================================================================================
// Internal data model
// ===================================================================================

const MetaValue* AtMetaDataStore::find(const std::string& param, const std::string& name) const {
  // A linear scan in insertion order. An empty `param` matches metadata of the type itself, not
  // that of every parameter.
  for (const auto& item : items)
    if (item.first == param && item.second.first == name) return &item.second.second;
  return nullptr;
}

// Keeps at most one entry per parameter and name: a second call replaces value and type together
// but leaves the entry at its old place in the listing.
void AtMetaDataStore::set(const std::string& param, const std::string& name, const MetaValue& v) {
  for (auto& item : items)
    if (item.first == param && item.second.first == name) {
      item.second.second = v;
      return;
    }
  items.push_back({param, {name, v}});
}

const AtParamEntry* AtNodeEntry::lookUp(const std::string& param) const {
  auto it = paramIndex.find(param);
  // The index needs no range check, since paramIndex is filled from positions in this same vector.
  return it == paramIndex.end() ? nullptr : params[static_cast<size_t>(it->second)].get();
}

AtEvaluateMethod AtNodeEntry::evaluate() const {
  // dmethods is an untyped pointer whose real type depends on the kind, so the kind must be tested
  // before the cast below. Other kinds give null.
  if (kind != AI_NODE_SHADER || !methods || !methods->dmethods) return nullptr;
  return static_cast<const AtShaderNodeMethods*>(methods->dmethods)->Evaluate;
}

AtCreateRayMethod AtNodeEntry::createRay() const {
  // The same rule as in evaluate(): only a camera's dmethods may be read as AtCameraNodeMethods.
  if (kind != AI_NODE_CAMERA || !methods || !methods->dmethods) return nullptr;
  return static_cast<const AtCameraNodeMethods*>(methods->dmethods)->CreateRay;
}

// Covers declared parameters only. User parameters have no index and give -1, which is why they
// cannot be linked or reached through the values array.
int AtNode::paramIndex(const std::string& param) const {
  const AtParamEntry* p = entry ? entry->lookUp(param) : nullptr;
  return p ? p->index : -1;
}

UserParam* AtNode::userParam(const std::string& param) const {
  auto it = userParams.find(param);
  return it == userParams.end() ? nullptr : it->second.get();
}

namespace host {

// Aborts when there is no session, so callers can use the reference without a test. Code that may
// run outside a session should call universeOrNull instead.
Universe& universe() {
  if (!g_universe) {
    std::fprintf(stderr, "[ombrix] ERROR   | renderer call outside a session (AiBegin missing)\n");
    std::abort();
  }
  return *g_universe;
}

Universe* universeOrNull() { return g_universe.get(); }

// Makes a node with each parameter at its default and gives it a unique name. An unknown type is
// logged and yields null; a name already taken does not fail but is replaced by a generated one,
// so callers must read the name back if they depend on it.
AtNode* createNode(const std::string& type, const std::string& name) {
  Universe& u = universe();
  auto it = u.entries.find(type);
  if (it == u.entries.end()) {
    AiMsgError("unknown node type '%s'", type.c_str());
    return nullptr;
  }
  auto node = std::make_unique<AtNode>();
  node->entry = it->second.get();
  node->id = u.nextId++;
  const size_t n = node->entry->params.size();
  // Five parallel arrays, one element per declared parameter. Slots and the STR members hold
  // pointers into them, so resizing them after this point would leave those pointers dangling.
  node->values.resize(n);
  node->strings.resize(n);
  node->arrays.resize(n);
  node->matrices.resize(n);
  node->links.resize(n);
  // Must follow the resizes, because resetToDefault stores the address of text held in strings[i].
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
  // byName borrows the node while u.nodes owns it; both must be updated together for lookups and
  // iteration to agree.
  u.byName[raw->name] = raw;
  u.nodes.push_back(std::move(node));
  return raw;
}

void renameNode(AtNode* node, const std::string& name) {
  // Renaming a node to its present name is a no-op; without this test the check below would find
  // the node itself and report a clash.
  if (!node || node->name == name) return;
  Universe& u = universe();
  if (name.empty()) {
    AiMsgError("node '%s' cannot be given an empty name", node->name.c_str());
    return;
  }
  if (u.byName.count(name)) {
    AiMsgError("node name '%s' is already in use; node '%s' keeps its name", name.c_str(),
               node->name.c_str());
    return;
  }
  // The old key has to go before node->name is overwritten, since that string is the only record
  // of it here.
  u.byName.erase(node->name);
  node->name = name;
  u.byName[name] = node;
}

AtNodeEntry* registerBuiltin(const std::string& name, int kind, int output_type,
                             const AtNodeMethods* methods, AtParametersMethod params) {
  // Makes none of the checks of registerNodeType, so a built-in may be of any kind and may have
  // null methods, as the options type does.
  return addEntry(name, kind, output_type, methods, params, "built-in");
}

void registerOptionsType() {
  // With null methods the options node is pure data, and the lifecycle passes have nothing to call
  // on it.
  registerBuiltin("options", AI_NODE_OPTIONS, AI_TYPE_NONE, nullptr, optionsParameters);
}

// Runs inside AiBegin once the universe exists. The options type has to be there before AiBegin
// creates the options node.
void registerBuiltinTypes() {
  registerOptionsType();
  registerShapeTypes();
  registerCameraTypes();
  registerShaderTypes();
  registerLightTypes();
  registerIntegratorShaderTypes();
  registerTextureShaderTypes();
}

// Entry point for types described by an AtNodeLib. The description is checked in full before
// anything is added, so a refusal leaves the session unchanged. `source` is text for messages and
// listings.
bool registerNodeType(const AtNodeLib& lib, const std::string& source) {
  if (!AiUniverseIsActive()) {
    AiMsgError("node types can only be registered inside a session");
    return false;
  }
  if (!lib.name || !*lib.name) {
    AiMsgError("%s: a node type without a name was offered", source.c_str());
    return false;
  }
  // Shaders and cameras are the two kinds whose dmethods evaluate() and createRay() know how to
  // read.
  if (lib.node_type != AI_NODE_SHADER && lib.node_type != AI_NODE_CAMERA) {
    AiMsgError("%s: node type '%s' has unsupported kind %d", source.c_str(), lib.name,
               lib.node_type);
    return false;
  }
  // cmethods is dereferenced in the call below, so it has to be tested here.
  if (!lib.methods || !lib.methods->cmethods) {
    AiMsgError("%s: node type '%s' has no methods", source.c_str(), lib.name);
    return false;
  }
  // A false result can also mean that the name was already registered, which addEntry reports as a
  // warning.
  return addEntry(lib.name, lib.node_type, lib.output_type, lib.methods,
                  lib.methods->cmethods->Parameters, source) != nullptr;
}

void initializeAndUpdateNodes() {
  Universe& u = universe();
  // The order is computed once before the loop. A node created by some Initialize or Update is not
  // part of it and gets its first calls in the next pass.
  for (AtNode* node : lifecycleOrder(u)) {
    const AtCommonMethods* m = node->entry->common();
    if (!node->initialized) {
      // Set before the call and also for types without an Initialize, so that the flag means "the
      // pass has reached this node".
      node->initialized = true;
      // The values are passed as a plain array, in which a node method finds a parameter by its
      // declaration index.
      if (m && m->Initialize) m->Initialize(node, node->values.data());
    }
    // Update follows directly, node by node and not as a second pass. When the first light is
    // initialised, all shapes have therefore been both initialised and updated.
    if (m && m->Update) m->Update(node, node->values.data());
  }
}

void finishNodes() {
  Universe& u = universe();
  std::vector<AtNode*> order = lifecycleOrder(u);
  // Walking backwards means a node is finished before the nodes it could rely on during
  // Initialize.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    AtNode* node = *it;
    // A node created but never rendered was not initialised and has nothing to undo.
    if (!node->initialized) continue;
    // Cleared before Finish, so a second call to finishNodes skips the node.
    node->initialized = false;
    const AtCommonMethods* m = node->entry->common();
    if (m && m->Finish) m->Finish(node);
  }
}

// ---- parameter access ---------------------------------------------------------------

ParamSlot findParam(const AtNode* cnode, const std::string& name) {
  ParamSlot s;
  if (!cnode) return s;
  // One lookup serves both getters and setters, so the slot needs writable pointers; the getters
  // only read through them.
  AtNode* node = const_cast<AtNode*>(cnode);
  const int i = node->paramIndex(name);
  // Declared parameters are tried first. AiNodeDeclare refuses names that are already declared, so
  // a name does not normally match both kinds.
  if (i >= 0) {
    const size_t k = static_cast<size_t>(i);
    s.entry = node->entry->params[k].get();
    s.type = s.entry->type;
    s.index = i;
    // The slot points straight into the node's arrays and is meant for immediate use, not for
    // keeping beyond the node's life.
    s.value = &node->values[k];
    s.string = &node->strings[k];
    s.array = &node->arrays[k];
    s.matrix = &node->matrices[k];
    return s;
  }
  if (UserParam* up = node->userParam(name)) {
    // A user parameter leaves `entry` unset, so enum names and defaults are not available for it.
    // `matrix` stays unset too, which is fine because parseUserDeclaration refuses matrices.
    s.user = up;
    s.type = up->type;
    s.value = &up->value;
    s.string = &up->string;
    s.array = &up->array;
  }
  return s;
}

void setSlotString(const ParamSlot& slot, const std::string& text) {
  if (!slot.string) return;
  *slot.string = text;
  // Refreshed after each assignment, since the string may have moved its buffer and the old STR
  // would then point at freed memory.
  slot.value->STR = slot.string->c_str();
}

// Takes ownership of `array` in each case, including when the slot cannot hold one. Null is stored
// as a fresh empty array, so readers do not meet a null pointer after a set.
void setSlotArray(const ParamSlot& slot, AtArray* array) {
  if (!slot.array) {
    delete array;
    return;
  }
  // Wrapping a pointer the slot already owns in a second shared_ptr would free it as the old owner
  // let go and leave the new one dangling.
  if (array && slot.array->get() == array) return;  // handed back the array it holds
  *slot.array = array ? std::shared_ptr<AtArray>(array) : std::make_shared<AtArray>();
  slot.value->ARRAY = slot.array->get();
}

// The element type is known only from the default array; a parameter declared with a null default
// gives AI_TYPE_NONE.
int declaredArrayType(const AtParamEntry* entry) {
  return entry && entry->dfltArray ? entry->dfltArray->type : AI_TYPE_NONE;
}

const std::vector<std::string>& enumNames(const ParamSlot& slot) {
  // A shared empty list lets the function return a reference in the non-enum case. Its size of 0
  // also makes the callers' range checks fail without a special test.
  static const std::vector<std::string> none;
  return slot.entry && slot.type == AI_TYPE_ENUM ? slot.entry->enumNames : none;
}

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
    // Enums, strings, nodes, pointers, arrays and matrices end here and cannot be linked.
    default:
      return false;
  }
}

int componentFromName(const std::string& name) {
  // Just one lower-case letter is accepted: "g" and "y" both give 1, while "rg", "R" and the empty
  // string give -1.
  if (name.size() != 1) return -1;
  switch (name[0]) {
    case 'r': case 'x': return 0;
    case 'g': case 'y': return 1;
    case 'b': case 'z': return 2;
    case 'a': return 3;
    default: return -1;
  }
}

bool parseUserDeclaration(const std::string& declaration, std::string* klass, int* type) {
  std::istringstream in(declaration);
  std::string k, t, extra;
  // Needs exactly two words. "constant FLOAT" has the right shape, whereas a third word, as in
  // "constant ARRAY FLOAT", makes the whole declaration fail.
  if (!(in >> k >> t) || (in >> extra)) return false;
  k = upper(k);
  // Both spellings are stored as "CONST", so later code has one form to compare with.
  if (k == "CONSTANT") k = "CONST";
  if (k != "CONST") return false;
  const int ty = typeFromName(t);
  switch (ty) {
    case AI_TYPE_BOOLEAN:
    case AI_TYPE_INT:
    case AI_TYPE_UINT:
    case AI_TYPE_BYTE:
    case AI_TYPE_FLOAT:
    case AI_TYPE_RGB:
    case AI_TYPE_RGBA:
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT:
    case AI_TYPE_POINT2:
    case AI_TYPE_STRING:
    case AI_TYPE_NODE:
      break;
    // Types that need more than a plain value or a string, such as arrays, matrices and enums, are
    // refused along with unknown names.
    default:
      return false;
  }
  // The outputs are written on success alone, and either pointer may be null when the caller just
  // wants to test the text.
  if (klass) *klass = k;
  if (type) *type = ty;
  return true;
}

// ---- listings ---------------------------------------------------------------------------

std::string formatValue(int type, const AtParamValue& v, const std::vector<std::string>* enums) {
  char buf[160];
  auto f = [](float x) {
    char b[32];
    // %g keeps six significant digits and drops trailing zeros: 0.5 prints as "0.5" and 320 as
    // "320".
    std::snprintf(b, sizeof b, "%g", static_cast<double>(x));
    return std::string(b);
  };
  switch (type) {
    case AI_TYPE_BYTE: return std::to_string(v.BYTE);
    case AI_TYPE_INT: return std::to_string(v.INT);
    case AI_TYPE_UINT: return std::to_string(v.UINT);
    case AI_TYPE_BOOLEAN: return v.BOOL ? "on" : "off";
    case AI_TYPE_FLOAT: return f(v.FLT);
    case AI_TYPE_RGB: return f(v.RGB.r) + " " + f(v.RGB.g) + " " + f(v.RGB.b);
    case AI_TYPE_RGBA:
      return f(v.RGBA.r) + " " + f(v.RGBA.g) + " " + f(v.RGBA.b) + " " + f(v.RGBA.a);
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT: return f(v.VEC.x) + " " + f(v.VEC.y) + " " + f(v.VEC.z);
    case AI_TYPE_POINT2: return f(v.PNT2.x) + " " + f(v.PNT2.y);
    case AI_TYPE_STRING: return std::string("\"") + str(v.STR) + "\"";
    case AI_TYPE_ENUM:
      // Without a list of names, or with an index outside it, the number is printed instead. An
      // index of 1 with the filter names gives "gaussian".
      if (enums && v.INT >= 0 && static_cast<size_t>(v.INT) < enums->size())
        return (*enums)[static_cast<size_t>(v.INT)];
      return std::to_string(v.INT);
    case AI_TYPE_NODE:
      return v.PTR ? static_cast<const AtNode*>(v.PTR)->name : std::string("null");
    case AI_TYPE_POINTER:
      if (!v.PTR) return "null";
      std::snprintf(buf, sizeof buf, "%p", v.PTR);
      return buf;
    case AI_TYPE_ARRAY:
      if (!v.ARRAY) return "(empty)";
      // Describes the array without its contents: element count, key count and element type, so
      // four elements with one key start with "4 1".
      std::snprintf(buf, sizeof buf, "%u %u %s", v.ARRAY->nelements,
                    static_cast<unsigned>(v.ARRAY->nkeys), typeName(v.ARRAY->type));
      // Only an array with neither elements nor a type counts as empty; one that has a type but no
      // elements still shows it.
      return v.ARRAY->nelements == 0 && v.ARRAY->type == AI_TYPE_NONE ? "(empty)" : buf;
    case AI_TYPE_MATRIX: {
      // A null matrix reads as identity here, as it does in AiNodeGetMatrix.
      if (!v.pMTX || AiM4IsIdentity(v.pMTX)) return "identity";
      std::string s;
      // Sixteen numbers, row by row; the s.empty() test keeps a space from going in front of the
      // first.
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) s += (s.empty() ? "" : " ") + f(v.pMTX->data[r][c]);
      return s;
    }
    default: return "";
  }
}

std::string formatMetaValue(const MetaValue& m) {
  char buf[32];
  // Covers the four types that the AiMetaDataSet calls can store. Booleans read true or false
  // here, unlike the on and off of parameter values.
  switch (m.type) {
    case AI_TYPE_BOOLEAN: return m.b ? "true" : "false";
    case AI_TYPE_INT: return std::to_string(m.i);
    case AI_TYPE_FLOAT:
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(m.f));
      return buf;
    case AI_TYPE_STRING: return "\"" + m.s + "\"";
    default: return "?";
  }
}

const char* kindName(int kind) {
  switch (kind) {
    case AI_NODE_OPTIONS: return "options";
    case AI_NODE_CAMERA: return "camera";
    case AI_NODE_LIGHT: return "light";
    case AI_NODE_SHAPE: return "shape";
    case AI_NODE_SHADER: return "shader";
    case AI_NODE_FILTER: return "filter";
    case AI_NODE_DRIVER: return "driver";
    default: return "undefined";
  }
}

std::string describeNodeTypes() {
  const Universe& u = universe();
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "%-24s %-8s %-7s %s\n", "node type", "kind", "output",
                "from");
  out += line;
  for (const auto& e : u.entries) {
    // The column widths match those of the heading. A longer name is not cut by its width but
    // pushes the rest of its row to the right.
    std::snprintf(line, sizeof line, "%-24s %-8s %-7s %s\n", e.first.c_str(),
                  kindName(e.second->kind), typeName(e.second->outputType),
                  e.second->source.c_str());
    out += line;
  }
  return out;
}

// An unknown type gives false and leaves *text untouched; `text` itself must not be null.
bool describeNodeType(const std::string& name, std::string* text) {
  const Universe& u = universe();
  auto it = u.entries.find(name);
  if (it == u.entries.end()) return false;
  const AtNodeEntry& e = *it->second;
  std::string out = e.name + " (" + kindName(e.kind) + ", output " + typeName(e.outputType) +
                    ", from " + e.source + ")\n";
  // Metadata filed under the empty parameter name belongs to the type, so it goes above the table;
  // the rest is shown in each parameter's row.
  for (const auto& item : e.metadata.items)
    if (item.first.empty())
      out += "  metadata: " + item.second.first + " = " + formatMetaValue(item.second.second) +
             "\n";
  char line[512];
  std::snprintf(line, sizeof line, "  %5s  %-8s %-24s %s\n", "index", "type", "name", "default");
  out += line;
  for (const auto& p : e.params) {
    // An array default is shown through the object the entry owns. With no such object the second
    // branch formats a null ARRAY, which prints as "(empty)".
    std::string dflt = p->type == AI_TYPE_ARRAY && p->dfltArray
                           ? formatValue(AI_TYPE_ARRAY, [&] {
                               AtParamValue v{};
                               v.ARRAY = p->dfltArray.get();
                               return v;
                             }())
                           : formatValue(p->type, p->dflt, &p->enumNames);
    if (p->type == AI_TYPE_ENUM) {
      std::string choices;
      for (const auto& n : p->enumNames) choices += (choices.empty() ? "" : ", ") + n;
      dflt += "  {" + choices + "}";
    }
    std::string meta;
    // Gathers this parameter's metadata as name=value pairs. In the options listing the xres row
    // has index 0 and default 320 and ends with min=1.
    for (const auto& item : e.metadata.items)
      if (item.first == p->name)
        meta += (meta.empty() ? "" : " ") + item.second.first + "=" +
                formatMetaValue(item.second.second);
    std::snprintf(line, sizeof line, "  %5d  %-8s %-24s %s%s%s\n", p->index, typeName(p->type),
                  p->name.c_str(), dflt.c_str(), meta.empty() ? "" : "   ", meta.c_str());
    out += line;
  }
  *text = out;
  return true;
}

std::vector<std::string> registeredChannels() {
  Universe* u = universeOrNull();
  std::vector<std::string> names;
  if (!u) return names;
  // The names are copied under the lock that AiAOVRegister also takes, so the caller can walk the
  // result while other threads register channels.
  std::lock_guard<std::mutex> lock(u->aovMutex);
  for (const AovChannel& c : u->aovs) names.push_back(c.name);
  return names;
}

}  // namespace host

// ===================================================================================
// Session
// ===================================================================================

void AiBegin() {
  // Sessions do not nest: a second AiBegin changes nothing, and the first AiEnd ends the session.
  if (g_universe) {
    AiMsgWarning("AiBegin: a session is already active; keeping it");
    return;
  }
  // Has to be in place before the types are registered, because addEntry calls host::universe(),
  // which aborts without a session.
  g_universe = std::make_unique<Universe>();
  host::registerBuiltinTypes();
  // Kept as a pointer beside the node list, so AiUniverseGetOptions does not depend on the node
  // keeping its name.
  g_universe->options = host::createNode("options", "options");
}

void AiEnd() {
  if (!g_universe) return;
  // Comes first, while every node can still be looked up and every type's code is loaded.
  host::finishNodes();
  // Hooks run last-added first, after the nodes' Finish but with the nodes still in existence.
  for (auto it = g_universe->endHooks.rbegin(); it != g_universe->endHooks.rend(); ++it)
    if (*it) (*it)();
  // Nodes first, while the universe is still there for anything their
  // destruction may ask of it; plug-in code is unloaded last.
  g_universe->byName.clear();
  g_universe->nodes.clear();
  // Moved out because the handles must outlive the universe. The node types hold method pointers
  // into the plug-ins, so the code may go only after the reset below has destroyed them.
  std::vector<void*> handles = std::move(g_universe->pluginHandles);
  g_universe.reset();
  host::reportHeldMemory();
  host::unloadPlugins(handles);
}

bool AiUniverseIsActive() { return g_universe != nullptr; }

// ===================================================================================
// Declarations and metadata
// ===================================================================================

void AiNodeParamByte(AtList* params, int, const char* name, uint8_t dflt) {
  // The unnamed int argument is ignored in this whole family of calls, since a parameter's index
  // is its position in the list. When declare() returns null the default is simply dropped.
  if (AtParamEntry* p = declare(params, name, AI_TYPE_BYTE)) p->dflt.BYTE = dflt;
}
void AiNodeParamInt(AtList* params, int, const char* name, int dflt) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_INT)) p->dflt.INT = dflt;
}
void AiNodeParamUInt(AtList* params, int, const char* name, unsigned dflt) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_UINT)) p->dflt.UINT = dflt;
}
void AiNodeParamBool(AtList* params, int, const char* name, bool dflt) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_BOOLEAN)) p->dflt.BOOL = dflt;
}
void AiNodeParamFlt(AtList* params, int, const char* name, float dflt) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_FLOAT)) p->dflt.FLT = dflt;
}
void AiNodeParamRGB(AtList* params, int, const char* name, float r, float g, float b) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_RGB)) p->dflt.RGB = {r, g, b};
}
void AiNodeParamRGBA(AtList* params, int, const char* name, float r, float g, float b,
                     float a) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_RGBA)) p->dflt.RGBA = {r, g, b, a};
}
void AiNodeParamVec(AtList* params, int, const char* name, float x, float y, float z) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_VECTOR)) p->dflt.VEC = {x, y, z};
}
void AiNodeParamPnt(AtList* params, int, const char* name, float x, float y, float z) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_POINT)) p->dflt.PNT = {x, y, z};
}
void AiNodeParamPnt2(AtList* params, int, const char* name, float x, float y) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_POINT2)) p->dflt.PNT2 = {x, y};
}
void AiNodeParamStr(AtList* params, int, const char* name, const char* dflt) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_STRING)) {
    // The text is copied into the entry, so the caller's buffer may go away after the call; STR
    // then points at that copy.
    p->dfltString = str(dflt);
    p->dflt.STR = p->dfltString.c_str();
  }
}
void AiNodeParamPtr(AtList* params, int, const char* name, void* dflt) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_POINTER)) p->dflt.PTR = dflt;
}
void AiNodeParamNode(AtList* params, int, const char* name, AtNode* dflt) {
  // The node pointer is stored as it is and not owned.
  if (AtParamEntry* p = declare(params, name, AI_TYPE_NODE)) p->dflt.PTR = dflt;
}
// Takes ownership of `dflt`, which is why the array is deleted when there is no list to declare
// into. A null default is allowed; nodes then start with an empty array.
void AiNodeParamArray(AtList* params, int, const char* name, AtArray* dflt) {
  AtParamEntry* p = declare(params, name, AI_TYPE_ARRAY);
  if (!p) {
    delete dflt;
    return;
  }
  p->dfltArray.reset(dflt);
  p->dflt.ARRAY = dflt;
}
void AiNodeParamMtx(AtList* params, int, const char* name, AtMatrix dflt) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_MATRIX)) {
    p->dfltMatrix = dflt;
    // Points at the copy inside the entry, not at the argument, which is gone when the call
    // returns.
    p->dflt.pMTX = &p->dfltMatrix;
  }
}
void AiNodeParamEnum(AtList* params, int, const char* name, int dflt, const char** enum_list) {
  AtParamEntry* p = declare(params, name, AI_TYPE_ENUM);
  if (!p) return;
  // The list ends at its first null pointer, and a null list gives an enum with no names.
  for (const char** e = enum_list; e && *e; ++e) p->enumNames.emplace_back(*e);
  // A separate loop, run once enumNames has stopped growing: adding a name may move the strings
  // and invalidate pointers taken earlier.
  for (const std::string& n : p->enumNames) p->enumPtrs.push_back(n.c_str());
  // The closing null lets AiParamGetEnum hand out the same kind of list that came in: for "box"
  // and "gaussian" it has three elements.
  p->enumPtrs.push_back(nullptr);
  p->dflt.INT = dflt;
}

namespace {

void setMeta(AtMetaDataStore* mds, const char* param, const char* name, const MetaValue& v) {
  // An entry without a name is dropped silently. A null `param` is valid and means the node type
  // itself.
  if (!mds || !name || !*name) return;
  mds->set(str(param), name, v);
}

const MetaValue* getMeta(const AtNodeEntry* entry, const char* param, const char* name) {
  if (!entry || !name) return nullptr;
  return entry->metadata.find(str(param), name);
}

}  // namespace

void AiMetaDataSetBool(AtMetaDataStore* mds, const char* param, const char* name, bool value) {
  MetaValue v;
  v.type = AI_TYPE_BOOLEAN;
  v.b = value;
  setMeta(mds, param, name, v);
}
void AiMetaDataSetInt(AtMetaDataStore* mds, const char* param, const char* name, int value) {
  MetaValue v;
  v.type = AI_TYPE_INT;
  v.i = value;
  setMeta(mds, param, name, v);
}
void AiMetaDataSetFlt(AtMetaDataStore* mds, const char* param, const char* name, float value) {
  MetaValue v;
  v.type = AI_TYPE_FLOAT;
  v.f = value;
  setMeta(mds, param, name, v);
}
void AiMetaDataSetStr(AtMetaDataStore* mds, const char* param, const char* name,
                      const char* value) {
  MetaValue v;
  v.type = AI_TYPE_STRING;
  // A null text is stored as an empty string, so AiMetaDataGetStr still finds the entry.
  v.s = str(value);
  setMeta(mds, param, name, v);
}

bool AiMetaDataGetBool(const AtNodeEntry* entry, const char* param, const char* name,
                       bool* value) {
  const MetaValue* m = getMeta(entry, param, name);
  // A wrong type counts as absent, and *value is then left unchanged, so a caller can preset its
  // fallback. Passing a null `value` just tests for presence.
  if (!m || m->type != AI_TYPE_BOOLEAN) return false;
  if (value) *value = m->b;
  return true;
}
bool AiMetaDataGetInt(const AtNodeEntry* entry, const char* param, const char* name,
                      int* value) {
  const MetaValue* m = getMeta(entry, param, name);
  if (!m || m->type != AI_TYPE_INT) return false;
  if (value) *value = m->i;
  return true;
}
// An integer entry reads as a float too ("min" 0 set with AiMetaDataSetInt).
bool AiMetaDataGetFlt(const AtNodeEntry* entry, const char* param, const char* name,
                      float* value) {
  const MetaValue* m = getMeta(entry, param, name);
  if (!m || (m->type != AI_TYPE_FLOAT && m->type != AI_TYPE_INT)) return false;
  // An INT entry of 1 reads as 1.0f. The reverse does not hold: AiMetaDataGetInt refuses a FLOAT
  // entry.
  if (value) *value = m->type == AI_TYPE_FLOAT ? m->f : static_cast<float>(m->i);
  return true;
}
bool AiMetaDataGetStr(const AtNodeEntry* entry, const char* param, const char* name,
                      const char** value) {
  const MetaValue* m = getMeta(entry, param, name);
  if (!m || m->type != AI_TYPE_STRING) return false;
  // The text belongs to the type's metadata and lasts no longer than the session; copy it if it
  // must be kept.
  if (value) *value = m->s.c_str();
  return true;
}

// ===================================================================================
// Node types
// ===================================================================================

const AtNodeEntry* AiNodeEntryLookUp(const char* name) {
  Universe* u = host::universeOrNull();
  // Gives null for no session, no name or an unknown type, without logging, so it can be used to
  // probe for a type.
  if (!u || !name) return nullptr;
  auto it = u->entries.find(name);
  return it == u->entries.end() ? nullptr : it->second.get();
}
const char* AiNodeEntryGetName(const AtNodeEntry* entry) {
  return entry ? entry->name.c_str() : "";
}
int AiNodeEntryGetType(const AtNodeEntry* entry) { return entry ? entry->kind : AI_NODE_UNDEFINED; }
int AiNodeEntryGetOutputType(const AtNodeEntry* entry) {
  return entry ? entry->outputType : AI_TYPE_NONE;
}
int AiNodeEntryGetNumParams(const AtNodeEntry* entry) {
  return entry ? static_cast<int>(entry->params.size()) : 0;
}
const AtParamEntry* AiNodeEntryGetParameter(const AtNodeEntry* entry, int index) {
  // The negative test has to come before the cast, which would turn -1 into a huge unsigned
  // number.
  if (!entry || index < 0 || static_cast<size_t>(index) >= entry->params.size()) return nullptr;
  return entry->params[static_cast<size_t>(index)].get();
}
const AtParamEntry* AiNodeEntryLookUpParameter(const AtNodeEntry* entry, const char* name) {
  // Finds declared parameters; those added with AiNodeDeclare belong to a single node and not to
  // the type.
  return entry && name ? entry->lookUp(name) : nullptr;
}
const char* AiParamGetName(const AtParamEntry* param) { return param ? param->name.c_str() : ""; }
int AiParamGetType(const AtParamEntry* param) { return param ? param->type : AI_TYPE_NONE; }
int AiParamGetIndex(const AtParamEntry* param) { return param ? param->index : -1; }
const AtParamValue* AiParamGetDefault(const AtParamEntry* param) {
  // Points into the type's entry, shared by all its nodes, so it should be treated as read-only
  // and not used after AiEnd.
  return param ? &param->dflt : nullptr;
}
const char** AiParamGetEnum(const AtParamEntry* param) {
  if (!param || param->type != AI_TYPE_ENUM) return nullptr;
  // A null-terminated list owned by the entry. The cast only fits the signature; callers should
  // not write through it.
  return const_cast<const char**>(param->enumPtrs.data());
}

// ===================================================================================
// Nodes
// ===================================================================================

AtNode* AiNode(const char* type_name) { return host::createNode(str(type_name), ""); }

// Matches the node's present name, which may differ from the one requested if createNode had to
// generate another.
AtNode* AiNodeLookUpByName(const char* name) {
  Universe* u = host::universeOrNull();
  if (!u || !name) return nullptr;
  auto it = u->byName.find(name);
  return it == u->byName.end() ? nullptr : it->second;
}

const AtNodeEntry* AiNodeGetNodeEntry(const AtNode* node) { return node ? node->entry : nullptr; }
const char* AiNodeGetName(const AtNode* node) { return node ? node->name.c_str() : ""; }
bool AiNodeIs(const AtNode* node, const char* type_name) {
  // An exact, case-sensitive match on the type name; null arguments give false.
  return node && node->entry && type_name && node->entry->name == type_name;
}
void AiNodeSetLocalData(AtNode* node, void* data) {
  // Stores the pointer alone, so what it points at must last as long as the node's methods use it.
  if (node) node->localData = data;
}
void* AiNodeGetLocalData(const AtNode* node) { return node ? node->localData : nullptr; }

// ---- getters ---------------------------------------------------------------------------

uint8_t AiNodeGetByte(const AtNode* node, const char* param) {
  return getValue<uint8_t>(node, param, AI_TYPE_BYTE, "AiNodeGetByte", 0,
                           [](const host::ParamSlot& s) { return s.value->BYTE; });
}
int AiNodeGetInt(const AtNode* node, const char* param) {
  // For an ENUM parameter this gives the index; AiNodeGetStr gives the name for the same value.
  return getValue<int>(node, param, AI_TYPE_INT, "AiNodeGetInt", 0,
                       [](const host::ParamSlot& s) { return s.value->INT; });
}
unsigned AiNodeGetUInt(const AtNode* node, const char* param) {
  return getValue<unsigned>(node, param, AI_TYPE_UINT, "AiNodeGetUInt", 0u,
                            [](const host::ParamSlot& s) { return s.value->UINT; });
}
bool AiNodeGetBool(const AtNode* node, const char* param) {
  return getValue<bool>(node, param, AI_TYPE_BOOLEAN, "AiNodeGetBool", false,
                        [](const host::ParamSlot& s) { return s.value->BOOL; });
}
float AiNodeGetFlt(const AtNode* node, const char* param) {
  return getValue<float>(node, param, AI_TYPE_FLOAT, "AiNodeGetFlt", 0.0f,
                         [](const host::ParamSlot& s) { return s.value->FLT; });
}
AtRGB AiNodeGetRGB(const AtNode* node, const char* param) {
  return getValue<AtRGB>(node, param, AI_TYPE_RGB, "AiNodeGetRGB", AI_RGB_BLACK,
                         [](const host::ParamSlot& s) { return s.value->RGB; });
}
AtRGBA AiNodeGetRGBA(const AtNode* node, const char* param) {
  return getValue<AtRGBA>(node, param, AI_TYPE_RGBA, "AiNodeGetRGBA", AI_RGBA_BLACK,
                          [](const host::ParamSlot& s) { return s.value->RGBA; });
}
AtVector AiNodeGetVec(const AtNode* node, const char* param) {
  // A POINT parameter is accepted as well and read through the VEC member, which has the same
  // layout.
  return getValue<AtVector>(node, param, AI_TYPE_VECTOR, "AiNodeGetVec", AI_V3_ZERO,
                            [](const host::ParamSlot& s) { return s.value->VEC; });
}
AtPoint AiNodeGetPnt(const AtNode* node, const char* param) {
  return getValue<AtPoint>(node, param, AI_TYPE_POINT, "AiNodeGetPnt", AI_V3_ZERO,
                           [](const host::ParamSlot& s) { return s.value->PNT; });
}
AtPoint2 AiNodeGetPnt2(const AtNode* node, const char* param) {
  return getValue<AtPoint2>(node, param, AI_TYPE_POINT2, "AiNodeGetPnt2", AtPoint2{0.0f, 0.0f},
                            [](const host::ParamSlot& s) { return s.value->PNT2; });
}
const char* AiNodeGetStr(const AtNode* node, const char* param) {
  return getValue<const char*>(node, param, AI_TYPE_STRING, "AiNodeGetStr", "",
                               [](const host::ParamSlot& s) -> const char* {
                                 // An enum stores an index and has no string of its own, so the
                                 // name is looked up. An index outside the list gives an empty
                                 // string.
                                 if (s.type == AI_TYPE_ENUM) {
                                   const auto& names = host::enumNames(s);
                                   const int i = s.value->INT;
                                   return i >= 0 && static_cast<size_t>(i) < names.size()
                                              ? names[static_cast<size_t>(i)].c_str()
                                              : "";
                                 }
                                 // Owned by the node: the next set of this parameter may
                                 // invalidate the pointer.
                                 return s.value->STR ? s.value->STR : "";
                               });
}
void* AiNodeGetPtr(const AtNode* node, const char* param) {
  // Also reads NODE parameters, whose node is held in the same PTR member.
  return getValue<void*>(node, param, AI_TYPE_POINTER, "AiNodeGetPtr", nullptr,
                         [](const host::ParamSlot& s) { return s.value->PTR; });
}
AtArray* AiNodeGetArray(const AtNode* node, const char* param) {
  // The array still belongs to the node; the caller must not free it, and setting another array
  // may destroy it.
  return getValue<AtArray*>(node, param, AI_TYPE_ARRAY, "AiNodeGetArray", nullptr,
                            [](const host::ParamSlot& s) { return s.value->ARRAY; });
}
AtMatrix AiNodeGetMatrix(const AtNode* node, const char* param) {
  return getValue<AtMatrix>(node, param, AI_TYPE_MATRIX, "AiNodeGetMatrix", AI_M4_IDENTITY,
                            [](const host::ParamSlot& s) {
                              // Returned by value, so changing the result does not touch the node.
                              return s.value->pMTX ? *s.value->pMTX : AI_M4_IDENTITY;
                            });
}

// ---- setters ------------------------------------------------------------------------------

void AiNodeSetByte(AtNode* node, const char* param, uint8_t value) {
  setValue(node, param, AI_TYPE_BYTE, "AiNodeSetByte",
           [&](const host::ParamSlot& s) { s.value->BYTE = value; });
}
void AiNodeSetInt(AtNode* node, const char* param, int value) {
  setValue(node, param, AI_TYPE_INT, "AiNodeSetInt", [&](const host::ParamSlot& s) {
    // An enum takes only indices that have a name. With the two filter names 0 and 1 are accepted,
    // while 2 or -1 is logged and the old value stays.
    if (s.type == AI_TYPE_ENUM &&
        (value < 0 || static_cast<size_t>(value) >= host::enumNames(s).size())) {
      AiMsgError("AiNodeSetInt: %d is not a value of enum '%s' of node '%s'", value, str(param),
                 nodeName(node));
      return;
    }
    s.value->INT = value;
  });
}
void AiNodeSetUInt(AtNode* node, const char* param, unsigned value) {
  setValue(node, param, AI_TYPE_UINT, "AiNodeSetUInt",
           [&](const host::ParamSlot& s) { s.value->UINT = value; });
}
void AiNodeSetBool(AtNode* node, const char* param, bool value) {
  setValue(node, param, AI_TYPE_BOOLEAN, "AiNodeSetBool",
           [&](const host::ParamSlot& s) { s.value->BOOL = value; });
}
void AiNodeSetFlt(AtNode* node, const char* param, float value) {
  setValue(node, param, AI_TYPE_FLOAT, "AiNodeSetFlt",
           [&](const host::ParamSlot& s) { s.value->FLT = value; });
}
void AiNodeSetRGB(AtNode* node, const char* param, float r, float g, float b) {
  setValue(node, param, AI_TYPE_RGB, "AiNodeSetRGB",
           [&](const host::ParamSlot& s) { s.value->RGB = {r, g, b}; });
}
void AiNodeSetRGBA(AtNode* node, const char* param, float r, float g, float b, float a) {
  setValue(node, param, AI_TYPE_RGBA, "AiNodeSetRGBA",
           [&](const host::ParamSlot& s) { s.value->RGBA = {r, g, b, a}; });
}
void AiNodeSetVec(AtNode* node, const char* param, float x, float y, float z) {
  setValue(node, param, AI_TYPE_VECTOR, "AiNodeSetVec",
           [&](const host::ParamSlot& s) { s.value->VEC = {x, y, z}; });
}
void AiNodeSetPnt(AtNode* node, const char* param, float x, float y, float z) {
  setValue(node, param, AI_TYPE_POINT, "AiNodeSetPnt",
           [&](const host::ParamSlot& s) { s.value->PNT = {x, y, z}; });
}
void AiNodeSetPnt2(AtNode* node, const char* param, float x, float y) {
  setValue(node, param, AI_TYPE_POINT2, "AiNodeSetPnt2",
           [&](const host::ParamSlot& s) { s.value->PNT2 = {x, y}; });
}
void AiNodeSetStr(AtNode* node, const char* param, const char* value) {
  setValue(node, param, AI_TYPE_STRING, "AiNodeSetStr", [&](const host::ParamSlot& s) {
    // A copy is made first, so a caller may pass the pointer that AiNodeGetStr returned for this
    // very parameter.
    const std::string text = str(value);
    if (s.type == AI_TYPE_ENUM) {
      const auto& names = host::enumNames(s);
      auto it = std::find(names.begin(), names.end(), text);
      if (it == names.end()) {
        AiMsgError("AiNodeSetStr: '%s' is not a value of enum '%s' of node '%s'", text.c_str(),
                   str(param), nodeName(node));
        return;
      }
      // The position in the name list is the stored value, so "gaussian" is saved as 1. The match
      // above is exact, including case.
      s.value->INT = static_cast<int>(it - names.begin());
      return;
    }
    host::setSlotString(s, text);
  });
}
void AiNodeSetPtr(AtNode* node, const char* param, void* value) {
  // Stores the pointer unchecked, for NODE parameters as well. There it must be null or a real
  // AtNode, because formatValue casts it back to one.
  setValue(node, param, AI_TYPE_POINTER, "AiNodeSetPtr",
           [&](const host::ParamSlot& s) { s.value->PTR = value; });
}
void AiNodeSetArray(AtNode* node, const char* param, AtArray* array) {
  host::ParamSlot s = slotFor(node, param, "AiNodeSetArray");
  if (!s || s.type != AI_TYPE_ARRAY) {
    // A missing parameter was already reported by slotFor, so only a type mismatch is logged here.
    if (s) typeError(node, param, s, "AiNodeSetArray");
    delete array;  // ownership was handed over
    return;
  }
  host::setSlotArray(s, array);
}
void AiNodeSetMatrix(AtNode* node, const char* param, AtMatrix matrix) {
  setValue(node, param, AI_TYPE_MATRIX, "AiNodeSetMatrix", [&](const host::ParamSlot& s) {
    // Overwriting in place keeps the address, so pMTX and pointers already read from it go on
    // working.
    if (s.matrix && *s.matrix)
      **s.matrix = matrix;
    else if (s.matrix) {
      *s.matrix = std::make_unique<AtMatrix>(matrix);
      // A newly made matrix has a new address, so the value must be pointed at it.
      s.value->pMTX = s.matrix->get();
    }
  });
}

// ---- links ------------------------------------------------------------------------------

bool AiNodeLink(AtNode* src, const char* param, AtNode* target) {
  // The empty component means the whole output. Note the change of order: here the parameter comes
  // before the target, below it comes last.
  return AiNodeLinkOutput(src, "", target, param);
}

namespace {
// Runs all the checks for a link and stores it last, so a refused link leaves the earlier one in
// place. `checkCycle` switches off the graph walk alone.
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
  // Links are stored by declaration index, so a user parameter is reported here as missing.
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
  // -1 stands for the whole output; 0 to 3 pick one component of it.
  int c = -1;
  if (comp && *comp) {
    c = host::componentFromName(comp);
    if (c < 0) {
      AiMsgError("AiNodeLink: unknown output component '%s' of node '%s'", comp, nodeName(src));
      return false;
    }
  }
  // The new link makes `target` depend on `src`, so it closes a loop just when `src` already
  // depends on `target`. If A is fed by B, linking A into B is refused, because the walk from A
  // arrives at B.
  if (checkCycle && reaches(src, target)) {
    AiMsgError("AiNodeLink: linking '%s' into '%s.%s' would make a cycle", nodeName(src),
               nodeName(target), str(param));
    return false;
  }
  // Replaces any earlier link on the parameter. The node's own value is kept, and AiNodeUnlink
  // leaves it to be used again.
  target->links[static_cast<size_t>(i)] = Link{src, c};
  return true;
}
}  // namespace

bool AiNodeLinkOutput(AtNode* src, const char* comp, AtNode* target, const char* param) {
  return linkOutput(src, comp, target, param, true);
}

namespace host {

// For making many links without walking the graph for each one; linksFormCycle can then test the
// whole graph in a single pass.
bool linkOutputUnchecked(AtNode* src, const char* comp, AtNode* target, const char* param) {
  return linkOutput(src, comp, target, param, false);
}

bool linksFormCycle() {
  Universe* u = universeOrNull();
  if (!u) return false;
  // Depth-first over the links, with an explicit stack: 1 while a node is
  // on the current path, 2 once everything it is fed by has been visited.
  std::unordered_map<const AtNode*, uint8_t> state;
  // Each element is a node and the index of the link to look at next, which is what a recursive
  // version would keep in its stack frame.
  std::vector<std::pair<const AtNode*, size_t>> path;
  for (const auto& root : u->nodes) {
    // Already dealt with from an earlier root. Between roots the path is empty, so any mark found
    // here is a 2.
    if (state[root.get()]) continue;
    state[root.get()] = 1;
    path.emplace_back(root.get(), 0);
    while (!path.empty()) {
      // Bound by reference so that next++ updates the stored position. Both names refer into
      // `path` and must not be used after the emplace_back below, which may move its elements.
      auto& [n, next] = path.back();
      if (next == n->links.size()) {
        state[n] = 2;
        path.pop_back();
        continue;
      }
      const AtNode* src = n->links[next++].src;
      if (!src) continue;
      uint8_t& st = state[src];
      // The source is on the path being walked, so the path leads back to itself. With A fed by B
      // and B by A, both are marked 1 when B's link arrives at A. A source marked 2 is just a
      // shared input and is skipped.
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
  // False means there is no such declared parameter. Unlinking one that had no link still
  // succeeds.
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
  // -1 is written both for no link and for a link to the whole output, so the returned node is
  // what tells them apart.
  if (comp) *comp = l.src ? l.comp : -1;
  return l.src;
}

// ---- user parameters ----------------------------------------------------------------------

bool AiNodeDeclare(AtNode* node, const char* name, const char* declaration) {
  if (!node || !name || !*name) {
    AiMsgError("AiNodeDeclare: a node and a name are needed");
    return false;
  }
  // One name space covers both kinds of parameter. A user parameter with a declared name would be
  // unreachable, since findParam tries the declared ones first.
  if (node->paramIndex(name) >= 0 || node->userParam(name)) {
    AiMsgWarning("AiNodeDeclare: node '%s' already has a parameter '%s'", nodeName(node), name);
    return false;
  }
  std::string klass;
  int type = AI_TYPE_NONE;
  if (!host::parseUserDeclaration(str(declaration), &klass, &type)) {
    AiMsgWarning("AiNodeDeclare: unsupported declaration '%s' for '%s' on node '%s'",
                 str(declaration), name, nodeName(node));
    return false;
  }
  auto up = std::make_unique<UserParam>();
  up->name = name;
  up->klass = klass;
  up->type = type;
  // Starts STR at the parameter's own empty string instead of null. Moving the unique_ptr later
  // does not move the UserParam, so the pointer stays good.
  if (type == AI_TYPE_STRING) up->value.STR = up->string.c_str();
  auto entry = std::make_unique<AtUserParamEntry>();
  // The public entry borrows the UserParam, so its address is taken before the move. The two maps
  // share their keys, and an entry must not outlive its partner.
  entry->param = up.get();
  node->userEntries[name] = std::move(entry);
  node->userParams[name] = std::move(up);
  return true;
}

const AtUserParamEntry* AiNodeLookUpUserParameter(const AtNode* node, const char* name) {
  // Sees user parameters only; a declared parameter of the type gives null here.
  if (!node || !name) return nullptr;
  auto it = node->userEntries.find(name);
  return it == node->userEntries.end() ? nullptr : it->second.get();
}

const char* AiUserParamGetName(const AtUserParamEntry* entry) {
  return entry && entry->param ? entry->param->name.c_str() : "";
}

int AiUserParamGetType(const AtUserParamEntry* entry) {
  return entry && entry->param ? entry->param->type : AI_TYPE_NONE;
}

// ===================================================================================
// The universe
// ===================================================================================

AtNode* AiUniverseGetOptions() {
  Universe* u = host::universeOrNull();
  return u ? u->options : nullptr;
}

AtNode* AiUniverseGetCamera() {
  AtNode* options = AiUniverseGetOptions();
  if (!options) return nullptr;
  // Reads the slot directly instead of through AiNodeGetPtr, so a missing parameter gives null
  // without an error message.
  const int i = options->paramIndex("camera");
  return i < 0 ? nullptr : static_cast<AtNode*>(options->values[static_cast<size_t>(i)].PTR);
}

AtNodeIterator* AiUniverseGetNodeIterator(unsigned node_mask) {
  // Outside a session the iterator is valid but empty, so callers can loop without a null test.
  // They own it and must pass it to AiNodeIteratorDestroy.
  auto* it = new AtNodeIterator;
  if (Universe* u = host::universeOrNull())
    for (const auto& n : u->nodes)
      if (static_cast<unsigned>(n->entry->kind) & node_mask) it->nodes.push_back(n.get());
  return it;
}

bool AiNodeIteratorFinished(const AtNodeIterator* iter) {
  // A null iterator counts as finished, which ends the usual loop at once.
  return !iter || iter->next >= iter->nodes.size();
}

AtNode* AiNodeIteratorGetNext(AtNodeIterator* iter) {
  // Gives null past the end instead of failing, and the position does not move any further.
  if (!iter || iter->next >= iter->nodes.size()) return nullptr;
  return iter->nodes[iter->next++];
}

void AiNodeIteratorDestroy(AtNodeIterator* iter) { delete iter; }

// ===================================================================================
// Output channels
// ===================================================================================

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
  // Held from the duplicate test to the insertion, so two threads registering the same name cannot
  // both add it.
  std::lock_guard<std::mutex> lock(u.aovMutex);
  // The first registration stands: a later call with another type or blend mode succeeds but does
  // not change the channel.
  if (u.aovIndex.count(name)) return true;  // registering again is harmless
  // The size before the push is the new channel's index, so this must come before the push_back:
  // the first channel gets 0, the second 1.
  u.aovIndex.emplace(name, static_cast<int>(u.aovs.size()));
  u.aovs.push_back(AovChannel{name, type, blend_mode});
  return true;
}
