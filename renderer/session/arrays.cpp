// Arrays, value-type names and 4x4 matrices.
//
// Matrices follow the row-vector convention: a point p maps to p * M, so the
// translation sits in row 3 and AiM4Mult(out, a, b) applies a first, then b.

#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "session/core.h"

const AtRGB AI_RGB_BLACK = {0.0f, 0.0f, 0.0f};
const AtRGB AI_RGB_WHITE = {1.0f, 1.0f, 1.0f};
const AtRGBA AI_RGBA_BLACK = {0.0f, 0.0f, 0.0f, 0.0f};
const AtVector AI_V3_ZERO = {0.0f, 0.0f, 0.0f};
const AtMatrix AI_M4_IDENTITY = {{{1.0f, 0.0f, 0.0f, 0.0f},
                                  {0.0f, 1.0f, 0.0f, 0.0f},
                                  {0.0f, 0.0f, 1.0f, 0.0f},
                                  {0.0f, 0.0f, 0.0f, 1.0f}}};

namespace host {

// Bytes one element takes in an array's data block. An unknown type gives 0, which storable uses
// to refuse it. Arrays of strings do not use this size, as they keep their text in a separate
// list.
size_t typeSize(int type) {
  switch (type) {
    case AI_TYPE_BYTE: return sizeof(uint8_t);
    case AI_TYPE_INT: return sizeof(int);
    case AI_TYPE_UINT: return sizeof(unsigned);
    case AI_TYPE_BOOLEAN: return sizeof(bool);
    case AI_TYPE_FLOAT: return sizeof(float);
    case AI_TYPE_RGB: return sizeof(AtRGB);
    case AI_TYPE_RGBA: return sizeof(AtRGBA);
    case AI_TYPE_VECTOR: return sizeof(AtVector);
    case AI_TYPE_POINT: return sizeof(AtPoint);
    case AI_TYPE_POINT2: return sizeof(AtPoint2);
    case AI_TYPE_STRING: return sizeof(const char*);
    case AI_TYPE_POINTER: return sizeof(void*);
    case AI_TYPE_NODE: return sizeof(AtNode*);
    case AI_TYPE_ARRAY: return sizeof(AtArray*);
    case AI_TYPE_MATRIX: return sizeof(AtMatrix);
    case AI_TYPE_ENUM: return sizeof(int);
    default: return 0;
  }
}

// Returns literals, so callers need not copy or free them. Anything unknown reads as NONE.
const char* typeName(int type) {
  switch (type) {
    case AI_TYPE_BYTE: return "BYTE";
    case AI_TYPE_INT: return "INT";
    case AI_TYPE_UINT: return "UINT";
    case AI_TYPE_BOOLEAN: return "BOOL";
    case AI_TYPE_FLOAT: return "FLOAT";
    case AI_TYPE_RGB: return "RGB";
    case AI_TYPE_RGBA: return "RGBA";
    case AI_TYPE_VECTOR: return "VECTOR";
    case AI_TYPE_POINT: return "POINT";
    case AI_TYPE_POINT2: return "POINT2";
    case AI_TYPE_STRING: return "STRING";
    case AI_TYPE_POINTER: return "POINTER";
    case AI_TYPE_NODE: return "NODE";
    case AI_TYPE_ARRAY: return "ARRAY";
    case AI_TYPE_MATRIX: return "MATRIX";
    case AI_TYPE_ENUM: return "ENUM";
    default: return "NONE";
  }
}

// Ignores case and accepts two aliases, BOOLEAN and FLT, which typeName does not produce. An
// unknown name gives AI_TYPE_NONE, so callers have to test for it.
int typeFromName(const std::string& name) {
  const std::string n = OIIO::Strutil::upper(name);
  static const struct {
    const char* name;
    int type;
  } kNames[] = {{"BYTE", AI_TYPE_BYTE},     {"INT", AI_TYPE_INT},
                {"UINT", AI_TYPE_UINT},     {"BOOL", AI_TYPE_BOOLEAN},
                {"BOOLEAN", AI_TYPE_BOOLEAN}, {"FLOAT", AI_TYPE_FLOAT},
                {"FLT", AI_TYPE_FLOAT},     {"RGB", AI_TYPE_RGB},
                {"RGBA", AI_TYPE_RGBA},     {"VECTOR", AI_TYPE_VECTOR},
                {"POINT", AI_TYPE_POINT},   {"POINT2", AI_TYPE_POINT2},
                {"STRING", AI_TYPE_STRING}, {"POINTER", AI_TYPE_POINTER},
                {"NODE", AI_TYPE_NODE},     {"ARRAY", AI_TYPE_ARRAY},
                {"MATRIX", AI_TYPE_MATRIX}, {"ENUM", AI_TYPE_ENUM}};
  for (const auto& k : kNames)
    if (n == k.name) return k.type;
  return AI_TYPE_NONE;
}

}  // namespace host

// ---- arrays ---------------------------------------------------------------------

namespace {

// Arrays cannot be nested, and a type without a known size has no storage layout.
bool storable(int type) {
  return type != AI_TYPE_NONE && type != AI_TYPE_ARRAY && host::typeSize(type) > 0;
}

// Indices run over all motion keys: 10 elements with 2 keys accept 0 to 19.
unsigned count(const AtArray* a) { return a->nelements * a->nkeys; }

// Readers accept a few element types beside their own: points and vectors
// share a layout, and the integer readers convert between integer kinds.
bool readable(int want, int have) {
  if (want == have) return true;
  const auto isVec = [](int t) { return t == AI_TYPE_VECTOR || t == AI_TYPE_POINT; };
  const auto isInt = [](int t) {
    return t == AI_TYPE_INT || t == AI_TYPE_UINT || t == AI_TYPE_BYTE || t == AI_TYPE_ENUM;
  };
  // Only the element type asked for matters here; an RGB array is refused by the vector readers
  // although it also holds three floats.
  return (isVec(want) && isVec(have)) || (isInt(want) && isInt(have));
}

// Every accessor passes through here before touching storage. The null test must come first, since
// the others read the array. The file and line are those handed in by the caller, so the message
// points at the calling code.
bool check(const AtArray* a, unsigned i, int want, const char* what, const char* file,
           int line) {
  if (!a) {
    AiMsgError("%s:%d: %s on a null array", file ? file : "?", line, what);
    return false;
  }
  if (!readable(want, a->type)) {
    AiMsgError("%s:%d: %s on an array of %s", file ? file : "?", line, what,
               host::typeName(a->type));
    return false;
  }
  if (i >= count(a)) {
    AiMsgError("%s:%d: %s: index %u out of range (array of %u)", file ? file : "?", line, what, i,
               count(a));
    return false;
  }
  return true;
}

template <typename T>
T load(const AtArray* a, unsigned i) {
  T v;
  // The data is a plain byte block, so elements are copied out instead of read through a cast
  // pointer. T must have the size of the stored element, which check has to establish first.
  std::memcpy(&v, a->data.data() + static_cast<size_t>(i) * sizeof(T), sizeof(T));
  return v;
}

template <typename T>
void store(AtArray* a, unsigned i, const T& v) {
  std::memcpy(a->data.data() + static_cast<size_t>(i) * sizeof(T), &v, sizeof(T));
}

// A long long holds every int and every unsigned value, so nothing is lost before the caller
// narrows it. The default case serves INT and ENUM, which share a layout.
long long loadInteger(const AtArray* a, unsigned i) {
  switch (a->type) {
    case AI_TYPE_BYTE: return load<uint8_t>(a, i);
    case AI_TYPE_UINT: return load<unsigned>(a, i);
    default: return load<int>(a, i);
  }
}

void storeInteger(AtArray* a, unsigned i, long long v) {
  switch (a->type) {
    // Narrowing keeps the low eight bits, so storing 300 leaves 44.
    case AI_TYPE_BYTE: store<uint8_t>(a, i, static_cast<uint8_t>(v)); break;
    case AI_TYPE_UINT: store<unsigned>(a, i, static_cast<unsigned>(v)); break;
    default: store<int>(a, i, static_cast<int>(v)); break;
  }
}

}  // namespace

// Returns a zero-filled array that the caller owns, or nullptr with an error for an element type
// that cannot be stored. Zero elements are valid and give an empty array that still knows its
// type.
AtArray* AiArrayAllocate(unsigned nelements, uint8_t nkeys, uint8_t type) {
  if (!storable(type)) {
    AiMsgError("AiArrayAllocate: arrays of %s are not supported", host::typeName(type));
    return nullptr;
  }
  // There is always at least one key, so count works as elements times keys.
  if (nkeys == 0) nkeys = 1;
  auto* a = new AtArray;
  a->type = type;
  a->nkeys = nkeys;
  a->nelements = nelements;
  // Widened before multiplying, so that the product is formed in size_t.
  const size_t n = static_cast<size_t>(nelements) * nkeys;
  // Strings live in their own list so that each element owns its text; data then stays empty, and
  // the string accessors use strings instead of load and store.
  if (type == AI_TYPE_STRING)
    a->strings.assign(n, std::string());
  else
    a->data.assign(n * host::typeSize(type), 0);
  return a;
}

// A null array is fine, as delete ignores it.
void AiArrayDestroy(AtArray* array) { delete array; }

// The copy has its own elements, but NODE and POINTER elements still refer to the same objects.
// The caller owns the result.
AtArray* AiArrayCopy(const AtArray* array) { return array ? new AtArray(*array) : nullptr; }

// These three accept a null array and describe it as empty, without an error message.
unsigned AiArrayGetNumElements(const AtArray* array) { return array ? array->nelements : 0; }
uint8_t AiArrayGetNumKeys(const AtArray* array) { return array ? array->nkeys : 0; }
uint8_t AiArrayGetType(const AtArray* array) { return array ? array->type : AI_TYPE_NONE; }

// The getters log and return a neutral value on failure, here false, so the result alone does not
// tell a failed read from a stored false.
bool AiArrayGetBoolFunc(const AtArray* a, unsigned i, const char* file, int line) {
  if (!check(a, i, AI_TYPE_BOOLEAN, "AiArrayGetBool", file, line)) return false;
  return load<bool>(a, i);
}

int AiArrayGetIntFunc(const AtArray* a, unsigned i, const char* file, int line) {
  if (!check(a, i, AI_TYPE_INT, "AiArrayGetInt", file, line)) return 0;
  // Works on BYTE, UINT and ENUM arrays too: a BYTE of 200 comes back as 200.
  return static_cast<int>(loadInteger(a, i));
}

unsigned AiArrayGetUIntFunc(const AtArray* a, unsigned i, const char* file, int line) {
  if (!check(a, i, AI_TYPE_UINT, "AiArrayGetUInt", file, line)) return 0;
  return static_cast<unsigned>(loadInteger(a, i));
}

float AiArrayGetFltFunc(const AtArray* a, unsigned i, const char* file, int line) {
  if (!check(a, i, AI_TYPE_FLOAT, "AiArrayGetFlt", file, line)) return 0.0f;
  return load<float>(a, i);
}

AtRGB AiArrayGetRGBFunc(const AtArray* a, unsigned i, const char* file, int line) {
  if (!check(a, i, AI_TYPE_RGB, "AiArrayGetRGB", file, line)) return AI_RGB_BLACK;
  return load<AtRGB>(a, i);
}

AtVector AiArrayGetVecFunc(const AtArray* a, unsigned i, const char* file, int line) {
  // Accepts arrays of points as well, as does its point counterpart for vectors.
  if (!check(a, i, AI_TYPE_VECTOR, "AiArrayGetVec", file, line)) return AI_V3_ZERO;
  return load<AtVector>(a, i);
}

AtPoint AiArrayGetPntFunc(const AtArray* a, unsigned i, const char* file, int line) {
  if (!check(a, i, AI_TYPE_POINT, "AiArrayGetPnt", file, line)) return AI_V3_ZERO;
  return load<AtPoint>(a, i);
}

AtPoint2 AiArrayGetPnt2Func(const AtArray* a, unsigned i, const char* file, int line) {
  if (!check(a, i, AI_TYPE_POINT2, "AiArrayGetPnt2", file, line)) return AtPoint2{0.0f, 0.0f};
  return load<AtPoint2>(a, i);
}

const char* AiArrayGetStrFunc(const AtArray* a, unsigned i, const char* file, int line) {
  if (!check(a, i, AI_TYPE_STRING, "AiArrayGetStr", file, line)) return "";
  // The pointer belongs to the array and becomes invalid once this element is set again or the
  // array is destroyed.
  return a->strings[i].c_str();
}

AtMatrix AiArrayGetMtxFunc(const AtArray* a, unsigned i, const char* file, int line) {
  // The neutral matrix is the identity rather than zero, so a failed read leaves geometry where it
  // is.
  if (!check(a, i, AI_TYPE_MATRIX, "AiArrayGetMtx", file, line)) return AI_M4_IDENTITY;
  return load<AtMatrix>(a, i);
}

// The setters return whether the value was stored; on failure the array is unchanged.
bool AiArraySetBoolFunc(AtArray* a, unsigned i, bool v, const char* file, int line) {
  if (!check(a, i, AI_TYPE_BOOLEAN, "AiArraySetBool", file, line)) return false;
  store(a, i, v);
  return true;
}

bool AiArraySetIntFunc(AtArray* a, unsigned i, int v, const char* file, int line) {
  if (!check(a, i, AI_TYPE_INT, "AiArraySetInt", file, line)) return false;
  // Converts to the array's own integer type, so the element width stays right for BYTE arrays.
  storeInteger(a, i, v);
  return true;
}

bool AiArraySetUIntFunc(AtArray* a, unsigned i, unsigned v, const char* file, int line) {
  if (!check(a, i, AI_TYPE_UINT, "AiArraySetUInt", file, line)) return false;
  storeInteger(a, i, v);
  return true;
}

bool AiArraySetFltFunc(AtArray* a, unsigned i, float v, const char* file, int line) {
  if (!check(a, i, AI_TYPE_FLOAT, "AiArraySetFlt", file, line)) return false;
  store(a, i, v);
  return true;
}

bool AiArraySetRGBFunc(AtArray* a, unsigned i, AtRGB v, const char* file, int line) {
  if (!check(a, i, AI_TYPE_RGB, "AiArraySetRGB", file, line)) return false;
  store(a, i, v);
  return true;
}

bool AiArraySetVecFunc(AtArray* a, unsigned i, AtVector v, const char* file, int line) {
  if (!check(a, i, AI_TYPE_VECTOR, "AiArraySetVec", file, line)) return false;
  store(a, i, v);
  return true;
}

bool AiArraySetPntFunc(AtArray* a, unsigned i, AtPoint v, const char* file, int line) {
  if (!check(a, i, AI_TYPE_POINT, "AiArraySetPnt", file, line)) return false;
  store(a, i, v);
  return true;
}

bool AiArraySetPnt2Func(AtArray* a, unsigned i, AtPoint2 v, const char* file, int line) {
  if (!check(a, i, AI_TYPE_POINT2, "AiArraySetPnt2", file, line)) return false;
  store(a, i, v);
  return true;
}

bool AiArraySetStrFunc(AtArray* a, unsigned i, const char* v, const char* file, int line) {
  if (!check(a, i, AI_TYPE_STRING, "AiArraySetStr", file, line)) return false;
  // Copies the text, so the caller's buffer may go away afterwards; null is stored as an empty
  // string.
  a->strings[i] = v ? v : "";
  return true;
}

bool AiArraySetMtxFunc(AtArray* a, unsigned i, AtMatrix v, const char* file, int line) {
  if (!check(a, i, AI_TYPE_MATRIX, "AiArraySetMtx", file, line)) return false;
  store(a, i, v);
  return true;
}

// ---- matrices -----------------------------------------------------------------------

bool AiM4IsIdentity(const AtMatrix* m) {
  // Null counts as not the identity. The comparison below is exact, without a tolerance.
  if (!m) return false;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (m->data[r][c] != (r == c ? 1.0f : 0.0f)) return false;
  return true;
}

void AiM4PointByMatrixMult(AtPoint* out, const AtMatrix* m, const AtPoint* in) {
  const AtPoint p = *in;  // `out` may be `in`
  const auto& d = m->data;
  // With a translation row of (5, 0, 0, 1) under an identity, the point (1, 2, 3) becomes (6, 2,
  // 3) and w is 1.
  float x = p.x * d[0][0] + p.y * d[1][0] + p.z * d[2][0] + d[3][0];
  float y = p.x * d[0][1] + p.y * d[1][1] + p.z * d[2][1] + d[3][1];
  float z = p.x * d[0][2] + p.y * d[1][2] + p.z * d[2][2] + d[3][2];
  const float w = p.x * d[0][3] + p.y * d[1][3] + p.z * d[2][3] + d[3][3];
  // Affine matrices give w = 1 and skip the division. For w = 0 the point lies at infinity, and
  // the undivided coordinates are kept instead of dividing by zero.
  if (w != 1.0f && w != 0.0f) {
    x /= w;
    y /= w;
    z /= w;
  }
  *out = {x, y, z};
}

void AiM4VectorByMatrixMult(AtVector* out, const AtMatrix* m, const AtVector* in) {
  // Copied first so that out may be in. Row 3 is left out below, because a direction does not move
  // with a translation.
  const AtVector v = *in;
  const auto& d = m->data;
  *out = {v.x * d[0][0] + v.y * d[1][0] + v.z * d[2][0],
          v.x * d[0][1] + v.y * d[1][1] + v.z * d[2][1],
          v.x * d[0][2] + v.y * d[1][2] + v.z * d[2][2]};
}

void AiM4Mult(AtMatrix* out, const AtMatrix* a, const AtMatrix* b) {
  // Collected in a local because every entry of a and b is read several times, so out may be
  // either of them.
  AtMatrix r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float s = 0.0f;
      for (int k = 0; k < 4; ++k) s += a->data[i][k] * b->data[k][j];
      r.data[i][j] = s;
    }
  *out = r;
}

void AiM4Transpose(const AtMatrix* in, AtMatrix* out) {
  // A local result allows transposing in place.
  AtMatrix r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.data[i][j] = in->data[j][i];
  *out = r;
}

// Row operations turn the left half of a 4 by 8 matrix into the identity, and the same operations
// turn the right half, which starts as the identity, into the inverse. in is fully read before out
// is written, so both may be the same matrix.
bool AiM4Invert(const AtMatrix* in, AtMatrix* out) {
  // Gauss-Jordan elimination with partial pivoting, in double precision.
  double a[4][8];
  double scale = 0.0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      a[i][j] = in->data[i][j];
      a[i][j + 4] = i == j ? 1.0 : 0.0;
      scale = std::max(scale, std::fabs(a[i][j]));
    }
  // The limit is relative to the largest entry, so a matrix that merely scales by 1e-6 is still
  // inverted: its limit is 1e-18, far below its pivots.
  const double tiny = scale * 1e-12;
  bool singular = !(scale > 0.0) || !std::isfinite(scale);
  for (int col = 0; col < 4 && !singular; ++col) {
    int pivot = col;
    // Taking the largest remaining entry as the pivot keeps the multipliers at 1 or below in the
    // rows beneath, which limits rounding error, and copes with a zero on the diagonal.
    for (int r = col + 1; r < 4; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    if (std::fabs(a[pivot][col]) <= tiny) {
      singular = true;
      break;
    }
    // All eight columns move, so the right half records the exchange as well.
    if (pivot != col)
      for (int j = 0; j < 8; ++j) std::swap(a[pivot][j], a[col][j]);
    const double inv = 1.0 / a[col][col];
    for (int j = 0; j < 8; ++j) a[col][j] *= inv;
    // Clears the column above the pivot as well as below it, so no back substitution is needed
    // afterwards.
    for (int r = 0; r < 4; ++r) {
      if (r == col || a[r][col] == 0.0) continue;
      // Saved before the loop, which overwrites a[r][col] on its way.
      const double f = a[r][col];
      for (int j = 0; j < 8; ++j) a[r][j] -= f * a[col][j];
    }
  }
  // On failure the output is still a usable matrix, and the return value is the only sign that it
  // is not an inverse.
  if (singular) {
    *out = AI_M4_IDENTITY;
    return false;
  }
  // The right half now holds the inverse; for a pure translation of (5, 0, 0) its row 3 reads (-5,
  // 0, 0, 1).
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out->data[i][j] = static_cast<float>(a[i][j + 4]);
  return true;
}
