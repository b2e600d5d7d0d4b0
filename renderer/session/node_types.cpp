// Node types: their registration (built-in and from plug-ins), the
// declarations of their parameters, their metadata and the queries on
// both.
#include <algorithm>
#include <cctype>

#include "session/core.h"
#include "session/metadata_files.h"
#include "render_host.h"

namespace {

using host::str;

AtNodeEntry* addEntry(const std::string& name, int kind, int output_type,
                      const AtNodeMethods* methods, AtParametersMethod params,
                      const std::string& source) {
  Universe& u = host::universe();
  auto found = u.entries.find(name);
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
    AtList list{&entry->params};
    params(&list, &entry->metadata);
  }
  for (size_t i = 0; i < entry->params.size(); ++i) {
    AtParamEntry& p = *entry->params[i];
    p.index = static_cast<int>(i);
    // A repeated name keeps its slot (later indices must not shift) but
    // lookups by name find the first declaration.
    if (!entry->paramIndex.emplace(p.name, p.index).second)
      AiMsgWarning("node type '%s' declares parameter '%s' twice; the first is used by name",
                   name.c_str(), p.name.c_str());
  }
  AtNodeEntry* raw = entry.get();
  u.entries.emplace(name, std::move(entry));
  return raw;
}

AtParamEntry* declare(AtList* list, const char* name, int type) {
  if (!list || !list->params) return nullptr;
  auto p = std::make_unique<AtParamEntry>();
  p->name = str(name);
  p->type = type;
  p->index = static_cast<int>(list->params->size());
  list->params->push_back(std::move(p));
  return list->params->back().get();
}

}  // namespace

const MetaValue* AtMetaDataStore::find(const std::string& param, const std::string& name) const {
  for (const auto& item : items)
    if (item.first == param && item.second.first == name) return &item.second.second;
  return nullptr;
}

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
  return it == paramIndex.end() ? nullptr : params[static_cast<size_t>(it->second)].get();
}

AtEvaluateMethod AtNodeEntry::evaluate() const {
  if (kind != AI_NODE_SHADER || !methods || !methods->dmethods) return nullptr;
  return static_cast<const AtShaderNodeMethods*>(methods->dmethods)->Evaluate;
}

AtCreateRayMethod AtNodeEntry::createRay() const {
  if (kind != AI_NODE_CAMERA || !methods || !methods->dmethods) return nullptr;
  return static_cast<const AtCameraNodeMethods*>(methods->dmethods)->CreateRay;
}

namespace host {

AtNodeEntry* registerBuiltin(const std::string& name, int kind, int output_type,
                             const AtNodeMethods* methods, AtParametersMethod params) {
  return addEntry(name, kind, output_type, methods, params, "built-in");
}

void registerBuiltinTypes() {
  registerOptionsType();
  registerShapeTypes();
  registerCameraTypes();
  registerShaderTypes();
  registerLightTypes();
  registerIntegratorShaderTypes();
  registerTextureShaderTypes();
  mergeBuiltinMetadata();
}

bool registerNodeType(const AtNodeLib& lib, const std::string& source) {
  if (!universeOrNull()) {
    AiMsgError("node types can only be registered inside a session");
    return false;
  }
  if (!lib.name || !*lib.name) {
    AiMsgError("%s: a node type without a name was offered", source.c_str());
    return false;
  }
  if (lib.node_type != AI_NODE_SHADER && lib.node_type != AI_NODE_CAMERA) {
    AiMsgError("%s: node type '%s' has unsupported kind %d", source.c_str(), lib.name,
               lib.node_type);
    return false;
  }
  if (!lib.methods || !lib.methods->cmethods) {
    AiMsgError("%s: node type '%s' has no methods", source.c_str(), lib.name);
    return false;
  }
  return addEntry(lib.name, lib.node_type, lib.output_type, lib.methods,
                  lib.methods->cmethods->Parameters, source) != nullptr;
}

// Levenshtein distance, letters compared without case.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string nearestParameterName(const AtNodeEntry* entry, const std::string& name) {
  if (!entry || name.empty()) return "";
  // A third of the name may be wrong, and at least two letters.
  const size_t allowed = std::max<size_t>(2, name.size() / 3);
  std::string best;
  size_t bestDistance = allowed + 1;
  for (const auto& p : entry->params) {
    const size_t d = editDistance(name, p->name);
    if (d < bestDistance) {
      bestDistance = d;
      best = p->name;
    }
  }
  return best;
}

}  // namespace host

void AiNodeParamByte(AtList* params, int, const char* name, uint8_t dflt) {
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
    p->dfltString = str(dflt);
    p->dflt.STR = p->dfltString.c_str();
  }
}
void AiNodeParamPtr(AtList* params, int, const char* name, void* dflt) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_POINTER)) p->dflt.PTR = dflt;
}
void AiNodeParamNode(AtList* params, int, const char* name, AtNode* dflt) {
  if (AtParamEntry* p = declare(params, name, AI_TYPE_NODE)) p->dflt.PTR = dflt;
}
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
    p->dflt.pMTX = &p->dfltMatrix;
  }
}
void AiNodeParamEnum(AtList* params, int, const char* name, int dflt, const char** enum_list) {
  AtParamEntry* p = declare(params, name, AI_TYPE_ENUM);
  if (!p) return;
  for (const char** e = enum_list; e && *e; ++e) p->enumNames.emplace_back(*e);
  for (const std::string& n : p->enumNames) p->enumPtrs.push_back(n.c_str());
  p->enumPtrs.push_back(nullptr);
  p->dflt.INT = dflt;
}

namespace {

void setMeta(AtMetaDataStore* mds, const char* param, const char* name, const MetaValue& v) {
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
  v.s = str(value);
  setMeta(mds, param, name, v);
}

bool AiMetaDataGetBool(const AtNodeEntry* entry, const char* param, const char* name,
                       bool* value) {
  const MetaValue* m = getMeta(entry, param, name);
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
  if (value) *value = m->type == AI_TYPE_FLOAT ? m->f : static_cast<float>(m->i);
  return true;
}
bool AiMetaDataGetStr(const AtNodeEntry* entry, const char* param, const char* name,
                      const char** value) {
  const MetaValue* m = getMeta(entry, param, name);
  if (!m || m->type != AI_TYPE_STRING) return false;
  if (value) *value = m->s.c_str();
  return true;
}

const AtNodeEntry* AiNodeEntryLookUp(const char* name) {
  Universe* u = host::universeOrNull();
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
  if (!entry || index < 0 || static_cast<size_t>(index) >= entry->params.size()) return nullptr;
  return entry->params[static_cast<size_t>(index)].get();
}
const AtParamEntry* AiNodeEntryLookUpParameter(const AtNodeEntry* entry, const char* name) {
  return entry && name ? entry->lookUp(name) : nullptr;
}
const char* AiParamGetName(const AtParamEntry* param) { return param ? param->name.c_str() : ""; }
int AiParamGetType(const AtParamEntry* param) { return param ? param->type : AI_TYPE_NONE; }
int AiParamGetIndex(const AtParamEntry* param) { return param ? param->index : -1; }
const AtParamValue* AiParamGetDefault(const AtParamEntry* param) {
  return param ? &param->dflt : nullptr;
}
const char** AiParamGetEnum(const AtParamEntry* param) {
  if (!param || param->type != AI_TYPE_ENUM) return nullptr;
  return const_cast<const char**>(param->enumPtrs.data());
}
