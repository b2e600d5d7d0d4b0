// User data of the shaded object: the constant user parameters declared on
// the shape node sg->Op (AiNodeDeclare or `declare` in a scene file).
//
// A getter answers false, and leaves its destination alone, when there is
// no object, no such user parameter, or a parameter of another type. The
// only conversions are the ones that lose nothing: the integer types
// (INT, UINT, BYTE) read as an int when the value fits and as a float,
// BOOL reads from nothing else, RGB from RGB, vectors from VECTOR or POINT.
// A float never reads as an int. The string of AiUserGetStrFunc stays valid
// until the parameter is set again.
#include <climits>

#include "core.h"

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
