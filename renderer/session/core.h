// Internal data model of the host renderer: node types, nodes, parameter
// storage, links, user parameters and the universe that holds them.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "render_api.h"
#include "system/log.h"

// ---------------------------------------------------------------------------
// Arrays: one flat block of `nelements * nkeys` values of one type.
// ---------------------------------------------------------------------------
struct AtArray {
  uint8_t type = AI_TYPE_NONE;
  uint8_t nkeys = 1;
  unsigned nelements = 0;
  std::vector<unsigned char> data;  // POD element types
  std::vector<std::string> strings; // AI_TYPE_STRING elements
};

namespace host {

size_t typeSize(int type);        // bytes of one value of `type` in an array
AI_API const char* typeName(int type);   // "FLOAT", "RGB", ... as in scene files (render_host.h)
int typeFromName(const std::string& name);  // AI_TYPE_NONE when unknown

}  // namespace host

// ---------------------------------------------------------------------------
// Metadata: per parameter name ("" for the node type) and metadata name.
// ---------------------------------------------------------------------------
struct MetaValue {
  int type = AI_TYPE_NONE;  // AI_TYPE_BOOLEAN, AI_TYPE_INT, AI_TYPE_FLOAT, AI_TYPE_STRING
  bool b = false;
  int i = 0;
  float f = 0.0f;
  std::string s;
  bool fromFile = false;  // from a metadata file, not declared by the node type
};

struct AtMetaDataStore {
  // Insertion order is kept so that listings read like the declarations.
  std::vector<std::pair<std::string, std::pair<std::string, MetaValue>>> items;
  const MetaValue* find(const std::string& param, const std::string& name) const;
  void set(const std::string& param, const std::string& name, const MetaValue& v);
};

// ---------------------------------------------------------------------------
// Parameter declarations and node types.
// ---------------------------------------------------------------------------
struct AtParamEntry {
  std::string name;
  int type = AI_TYPE_NONE;
  int index = 0;
  AtParamValue dflt{};                 // STR points into dfltString
  std::string dfltString;
  std::shared_ptr<AtArray> dfltArray;  // AI_TYPE_ARRAY default (may be null)
  AtMatrix dfltMatrix{};               // AI_TYPE_MATRIX default
  std::vector<std::string> enumNames;  // AI_TYPE_ENUM
  std::vector<const char*> enumPtrs;   // null-terminated view of enumNames
};

struct AtList {
  std::vector<std::unique_ptr<AtParamEntry>>* params;
};

struct AtNodeEntry {
  std::string name;
  int kind = AI_NODE_UNDEFINED;        // AI_NODE_SHADER, AI_NODE_CAMERA, ...
  int outputType = AI_TYPE_NONE;
  const AtNodeMethods* methods = nullptr;  // may be null for built-in data nodes
  std::string source;                  // "built-in" or the plug-in path
  std::vector<std::unique_ptr<AtParamEntry>> params;
  std::unordered_map<std::string, int> paramIndex;
  AtMetaDataStore metadata;

  const AtParamEntry* lookUp(const std::string& param) const;
  const AtCommonMethods* common() const { return methods ? methods->cmethods : nullptr; }
  AtEvaluateMethod evaluate() const;    // null unless a shader with Evaluate
  AtCreateRayMethod createRay() const;  // null unless a camera with CreateRay
};

// ---------------------------------------------------------------------------
// Nodes.
// ---------------------------------------------------------------------------
struct Link {
  AtNode* src = nullptr;  // null: not linked
  int comp = -1;          // -1 whole output, 0..3 one component
};

struct UserParam {
  std::string name;
  std::string klass;      // "CONST", ...
  int type = AI_TYPE_NONE;
  AtParamValue value{};   // STR points into `string`
  std::string string;
  std::shared_ptr<AtArray> array;
};

struct AtUserParamEntry {
  UserParam* param;
};

struct AtNode {
  const AtNodeEntry* entry = nullptr;
  std::string name;
  unsigned id = 0;                       // creation order
  std::vector<AtParamValue> values;      // one per declared parameter
  std::vector<std::string> strings;      // storage of STR values, per parameter
  std::vector<std::shared_ptr<AtArray>> arrays;  // storage of ARRAY values
  std::vector<std::unique_ptr<AtMatrix>> matrices; // storage of MATRIX values
  std::vector<Link> links;               // one per declared parameter
  std::map<std::string, std::unique_ptr<UserParam>> userParams;
  std::map<std::string, std::unique_ptr<AtUserParamEntry>> userEntries;
  void* localData = nullptr;
  void* cameraData = nullptr;
  bool cameraInitialized = false;
  bool initialized = false;
  // Host-side data built at prepare time (shape geometry, light setup).
  std::shared_ptr<void> hostData;

  int paramIndex(const std::string& param) const;  // -1 when unknown
  UserParam* userParam(const std::string& param) const;
};

namespace host {
struct RenderContext;
}

// ---------------------------------------------------------------------------
// The universe: one per session.
// ---------------------------------------------------------------------------
struct AovChannel {
  std::string name;
  int type = AI_TYPE_RGB;
  int blend = AI_AOV_BLEND_OPACITY;
};

struct Universe {
  std::map<std::string, std::unique_ptr<AtNodeEntry>> entries;
  std::vector<std::unique_ptr<AtNode>> nodes;  // creation order
  std::unordered_map<std::string, AtNode*> byName;
  AtNode* options = nullptr;
  unsigned nextId = 0;

  std::mutex aovMutex;
  std::vector<AovChannel> aovs;  // registration order
  std::unordered_map<std::string, int> aovIndex;

  std::vector<void*> pluginHandles;
  std::vector<std::string> pluginPaths;  // real paths already loaded
  std::vector<std::string> metadataFiles;  // real paths of the metadata files read

  bool prepared = false;  // scene built for tracing
  // What a render reads, built by scene preparation (render_context.h).
  std::shared_ptr<host::RenderContext> context;

  // Run by AiEnd after every node has finished and before the nodes are
  // destroyed, last registered first (for example to release `context`).
  std::vector<std::function<void()>> endHooks;
};

namespace host {

// For messages: a C string that may be null, a node's name and its type.
inline const char* str(const char* s) { return s ? s : ""; }
inline const char* nodeName(const AtNode* node) { return node ? node->name.c_str() : "(null)"; }
inline const char* typeOf(const AtNode* node) {
  return node && node->entry ? node->entry->name.c_str() : "?";
}

// session.cpp
Universe& universe();  // the active universe; aborts if there is none
Universe* universeOrNull();

// Creates a node of a registered type; logs and returns null for an unknown
// type. Names are unique; an empty name gets a generated one. A name with a
// NUL byte is refused (an error; null, or the old name kept): node names
// travel as C strings.
AtNode* createNode(const std::string& type, const std::string& name);
void renameNode(AtNode* node, const std::string& name);

// node_types.cpp: registers a built-in node type (its Parameters method is
// run at once).
AtNodeEntry* registerBuiltin(const std::string& name, int kind, int output_type,
                             const AtNodeMethods* methods, AtParametersMethod params);

// Registers every built-in type (options, shapes, cameras, shaders, lights).
// Each module registers its own types:
void registerBuiltinTypes();   // node_types.cpp: calls all of the below
void registerOptionsType();    // options.cpp
void registerShapeTypes();     // shapes.cpp: polymesh, sphere
void registerCameraTypes();    // cameras.cpp: persp_camera, ortho_camera
void registerShaderTypes();    // builtin_shaders.cpp: flat, shading_state
void registerLightTypes();     // lights.cpp: point, distant, quad and skydome lights
void registerIntegratorShaderTypes();  // integrators.cpp: lambert
void registerTextureShaderTypes();     // textures.cpp: image, noise

// session.cpp: runs Initialize (once) and Update (always) on every node, in the order
// options, shapes, lights, shaders, cameras; creation order within a kind.
void initializeAndUpdateNodes();
// Runs Finish on every initialised node, in reverse of the above.
void finishNodes();

// ---- parameter access shared by the node calls and the scene loader --------
// (parameters.cpp; links in links.cpp, user parameters in user_data.cpp)

// A declared parameter or a user parameter of one node, addressed alike.
struct ParamSlot {
  int type = AI_TYPE_NONE;
  int index = -1;                       // declared index; -1 for a user parameter
  const AtParamEntry* entry = nullptr;  // declared parameters only
  UserParam* user = nullptr;            // user parameters only
  AtParamValue* value = nullptr;
  std::string* string = nullptr;                 // STRING storage
  std::shared_ptr<AtArray>* array = nullptr;     // ARRAY storage
  std::unique_ptr<AtMatrix>* matrix = nullptr;   // MATRIX storage
  explicit operator bool() const { return value != nullptr; }
};

// Finds `name` among the node's parameters, then its user parameters.
ParamSlot findParam(const AtNode* node, const std::string& name);
// Stores a STRING value (keeps value->STR pointing at the storage).
void setSlotString(const ParamSlot& slot, const std::string& text);
// Takes ownership of `array` (null stores an empty array).
void setSlotArray(const ParamSlot& slot, AtArray* array);
// Element type of an array parameter's declared default (NONE if unknown).
int declaredArrayType(const AtParamEntry* entry);
// Enum names of an ENUM parameter (empty for other parameters).
const std::vector<std::string>& enumNames(const ParamSlot& slot);
// Why `target` cannot be the node of NODE parameter `param` of `node` (a
// shape's shader or the background naming a light, say); empty when it can.
std::string nodeParamMismatch(const AtNode* node, const std::string& param,
                              const AtNode* target);

// A node-valued parameter: a NODE pointer, a link, or a node named by a
// string. Null when unset or unknown.
AtNode* nodeParameter(const AtNode* node, const char* name);

// Types whose parameters can be driven by a link.
AI_API bool linkableType(int type);  // also in render_host.h
// "r", "g", "b", "a", "x", "y", "z" -> 0..3; -1 otherwise.
int componentFromName(const std::string& name);
// AiNodeLinkOutput without the search for a cycle, for a loader that makes
// many links and then checks them all at once with linksFormCycle().
bool linkOutputUnchecked(AtNode* src, const char* comp, AtNode* target, const char* param);
// True when the links of the universe's nodes form a cycle; one pass over
// every node and link.
bool linksFormCycle();
// Parses a user-parameter declaration such as "CONST STRING"; false when the
// class or the type is not supported.
bool parseUserDeclaration(const std::string& declaration, std::string* klass, int* type);

// Text of a value in scene-file syntax (for listings and messages);
// node_info.cpp.
std::string formatValue(int type, const AtParamValue& value,
                        const std::vector<std::string>* enums = nullptr);
std::string formatMetaValue(const MetaValue& value);
AI_API const char* kindName(int kind);  // also in render_host.h

// The declared parameter of `entry` whose name is nearest to `name` (by
// edit distance, ignoring case), when it is near enough to be a slip of
// the keyboard; empty otherwise. node_types.cpp.
std::string nearestParameterName(const AtNodeEntry* entry, const std::string& name);
size_t editDistance(const std::string& a, const std::string& b);

// ---- messages from node methods (log.cpp) -------------------------------------
// While one is alive, messages logged on this thread come from `node`'s
// method and are prefixed "[TYPE 'NAME'] ". Scopes nest: the innermost
// node is named. Cheap enough for every shader call (two thread-local
// stores).
// The node whose method runs on this thread, and the last array a node's
// method found missing or empty (log.cpp). Inline: a scope is set around
// every shader call.
extern thread_local const AtNode* t_messageNode;
extern thread_local const AtNode* t_emptyArrayNode;
class NodeMessageScope {
 public:
  explicit NodeMessageScope(const AtNode* node) : previous_(t_messageNode) {
    t_messageNode = node;
    t_emptyArrayNode = nullptr;
  }
  ~NodeMessageScope() {
    t_messageNode = previous_;
    t_emptyArrayNode = nullptr;
  }
  NodeMessageScope(const NodeMessageScope&) = delete;
  NodeMessageScope& operator=(const NodeMessageScope&) = delete;

 private:
  const AtNode* previous_;
};
// While one is alive, errors logged on this thread are about writing the
// outputs: they fail the output (and the run), but do not stop the render
// under abort_on_error, so that the other outputs are still written.
class OutputErrorScope {
 public:
  OutputErrorScope();
  ~OutputErrorScope();
  OutputErrorScope(const OutputErrorScope&) = delete;
  OutputErrorScope& operator=(const OutputErrorScope&) = delete;
};
int outputErrorCount();

// AiNodeGetArray's note of the array it returned: while the last array a
// node's method read was missing or empty, that method's warnings and
// errors say which array of which node it was.
void noteArrayRead(const AtNode* node, const char* param, const AtArray* result);

// ---- session end (called by AiEnd) -------------------------------------------
void reportHeldMemory();                              // log.cpp
void unloadPlugins(const std::vector<void*>& handles);  // plugins.cpp


}  // namespace host
