// User parameters: declared on a node (AiNodeDeclare, or `declare` in a
// scene file), and read by shaders as user data of the shaded object, the
// shape node sg->Op.
//
// A getter answers false, and leaves its destination alone, when there is
// no object, no such user parameter, or a parameter of another type. The
// only conversions are the ones that lose nothing: the integer types
// (INT, UINT, BYTE) read as an int when the value fits and as a float,
// BOOL reads from nothing else, RGB from RGB, vectors from VECTOR or POINT.
// A float never reads as an int. The string of AiUserGetStrFunc stays valid
// until the parameter is set again.
#include <OpenImageIO/strutil.h>

#include <climits>
#include <sstream>

#include "session/core.h"

namespace {

const UserParam* lookUp(const char* name, const AtShaderGlobals* sg) {
  if (!name || !sg || !sg->Op) return nullptr;
  return sg->Op->userParam(name);
}

bool integerValue(const UserParam* p, long long* out) {
  switch (p->type) {
    case AI_TYPE_INT: *out = p->value.INT; return true;
    case AI_TYPE_UINT: *out = p->value.UINT; return true;
    case AI_TYPE_BYTE: *out = p->value.BYTE; return true;
    default: return false;
  }
}

}  // namespace

bool AiUserGetBoolFunc(const char* name, const AtShaderGlobals* sg, bool* value) {
  const UserParam* p = lookUp(name, sg);
  if (!p || !value || p->type != AI_TYPE_BOOLEAN) return false;
  *value = p->value.BOOL;
  return true;
}

bool AiUserGetIntFunc(const char* name, const AtShaderGlobals* sg, int* value) {
  const UserParam* p = lookUp(name, sg);
  long long v;
  if (!p || !value || !integerValue(p, &v) || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

bool AiUserGetFltFunc(const char* name, const AtShaderGlobals* sg, float* value) {
  const UserParam* p = lookUp(name, sg);
  if (!p || !value) return false;
  long long v;
  if (p->type == AI_TYPE_FLOAT) {
    *value = p->value.FLT;
  } else if (integerValue(p, &v)) {
    *value = static_cast<float>(v);
  } else {
    return false;
  }
  return true;
}

bool AiUserGetRGBFunc(const char* name, const AtShaderGlobals* sg, AtRGB* value) {
  const UserParam* p = lookUp(name, sg);
  if (!p || !value || p->type != AI_TYPE_RGB) return false;
  *value = p->value.RGB;
  return true;
}

bool AiUserGetVecFunc(const char* name, const AtShaderGlobals* sg, AtVector* value) {
  const UserParam* p = lookUp(name, sg);
  if (!p || !value || (p->type != AI_TYPE_VECTOR && p->type != AI_TYPE_POINT)) return false;
  *value = p->value.VEC;
  return true;
}

bool AiUserGetStrFunc(const char* name, const AtShaderGlobals* sg, const char** value) {
  const UserParam* p = lookUp(name, sg);
  if (!p || !value || p->type != AI_TYPE_STRING) return false;
  *value = p->value.STR ? p->value.STR : "";
  return true;
}

// ---- declaring user parameters ----------------------------------------------------

namespace {
using host::nodeName;
using host::str;
}  // namespace

namespace host {

bool parseUserDeclaration(const std::string& declaration, std::string* klass, int* type) {
  std::istringstream in(declaration);
  std::string k, t, extra;
  if (!(in >> k >> t) || (in >> extra)) return false;
  k = OIIO::Strutil::upper(k);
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
    default:
      return false;
  }
  if (klass) *klass = k;
  if (type) *type = ty;
  return true;
}

}  // namespace host

bool AiNodeDeclare(AtNode* node, const char* name, const char* declaration) {
  if (!node || !name || !*name) {
    AiMsgError("AiNodeDeclare: a node and a name are needed");
    return false;
  }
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
  if (type == AI_TYPE_STRING) up->value.STR = up->string.c_str();
  auto entry = std::make_unique<AtUserParamEntry>();
  entry->param = up.get();
  node->userEntries[name] = std::move(entry);
  node->userParams[name] = std::move(up);
  return true;
}

const AtUserParamEntry* AiNodeLookUpUserParameter(const AtNode* node, const char* name) {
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
