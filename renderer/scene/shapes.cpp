// The shape types: polygon meshes (fan-triangulated) and analytic spheres,
// their conversion to world space, their Embree geometry and the shading
// fields of their hits.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "trace/differentials.h"
#include "scene/obj_mesh.h"
#include "scene/scene_build.h"

namespace host {

// ---------------------------------------------------------------------------
// Affine helpers
// ---------------------------------------------------------------------------
Affine Affine::identity() {
  // Value-initialisation zeroes the six off-diagonal entries and the translation, so only the
  // diagonal is left to set.
  Affine a{};
  a.m[0][0] = a.m[1][1] = a.m[2][2] = 1.0f;
  return a;
}

// Rows 0 to 2 give the linear part and row 3 the translation, so a matrix with 5, 0, 0 in row 3
// gives t = (5, 0, 0). The fourth column is dropped, so a projective matrix loses that part here.
Affine Affine::fromMatrix(const AtMatrix& mtx) {
  Affine a{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a.m[i][j] = mtx.data[i][j];
  a.t = AtVector{mtx.data[3][0], mtx.data[3][1], mtx.data[3][2]};
  return a;
}

// Inverts by cofactors over the determinant, in double because the products of float entries
// cancel heavily for thin or strongly scaled matrices. On failure the result is the identity and
// the return value is false, so a caller that ignores the flag still gets finite numbers.
bool Affine::inverse(Affine* out) const {
  const double a = m[0][0], b = m[0][1], c = m[0][2];
  const double d = m[1][0], e = m[1][1], f = m[1][2];
  const double g = m[2][0], h = m[2][1], k = m[2][2];
  // The cofactors of the first row serve twice: they give the determinant, and divided by it they
  // form the first column of the inverse.
  const double A = e * k - f * h, B = -(d * k - f * g), C = d * h - e * g;
  const double det = a * A + b * B + c * C;
  // Written as a negated comparison so that a NaN determinant is rejected too. The limit is
  // absolute: a uniform scale of 1e-9 has a determinant near 1e-27 and passes, while 1e-11 gives
  // about 1e-33 and counts as singular.
  if (!(std::fabs(det) > 1e-30) || !std::isfinite(det)) {
    *out = identity();
    return false;
  }
  const double inv = 1.0 / det;
  // Built in a local because t and m are still read below, which lets out point at this object.
  Affine r{};
  r.m[0][0] = static_cast<float>(A * inv);
  r.m[0][1] = static_cast<float>(-(b * k - c * h) * inv);
  r.m[0][2] = static_cast<float>((b * f - c * e) * inv);
  r.m[1][0] = static_cast<float>(B * inv);
  r.m[1][1] = static_cast<float>((a * k - c * g) * inv);
  r.m[1][2] = static_cast<float>(-(a * f - c * d) * inv);
  r.m[2][0] = static_cast<float>(C * inv);
  r.m[2][1] = static_cast<float>(-(a * h - b * g) * inv);
  r.m[2][2] = static_cast<float>((a * e - b * d) * inv);
  // Undoing x' = L x + t gives x = L^-1 x' - L^-1 t, so the linear part of r must be complete
  // before this line. With a scale of 2 and t = (4, 0, 0), r scales by 0.5 and r.t is (-2, 0, 0):
  // the point 1 goes to 6 and back to 3 - 2 = 1.
  r.t = -r.vector(t);
  *out = r;
  return true;
}

// Normals need the inverse transpose to stay perpendicular under uneven scale. For a scale of (2,
// 1, 1), the tangent (-1, 1, 0) becomes (-2, 1, 0) and the normal (1, 1, 0) becomes (0.5, 1, 0),
// whose dot product is still 0. Lengths are not kept, so users of the result normalise. A singular
// matrix yields the identity and false.
bool Affine::normalMatrix(Affine* out) const {
  Affine inv;
  const bool ok = inverse(&inv);
  Affine n{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) n.m[i][j] = inv.m[j][i];
  n.t = AtVector{0.0f, 0.0f, 0.0f};
  *out = n;
  return ok;
}

// The comparison is exact on purpose: the answer lets copyVertexData skip the transform
// altogether, so even a tiny deviation has to count as a transform.
bool Affine::isIdentity() const {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (m[i][j] != (i == j ? 1.0f : 0.0f)) return false;
  return t.x == 0.0f && t.y == 0.0f && t.z == 0.0f;
}

// ---------------------------------------------------------------------------
// Node types
// ---------------------------------------------------------------------------
namespace {

// An array of zero elements stands for a list that was not given; readIndices and readFloats turn
// it into an empty view without an error.
AtArray* emptyArray(uint8_t type) { return AiArrayAllocate(0, 1, type); }

// The matrix is declared as an array with one element and one key rather than as a plain matrix,
// which is why shapeMatrix looks for an array first.
void commonShapeParams(AtList* params) {
  AtArray* m = AiArrayAllocate(1, 1, AI_TYPE_MATRIX);
  AiArraySetMtx(m, 0, AI_M4_IDENTITY);
  AiNodeParamArray(params, -1, "matrix", m);
  AiNodeParamNode(params, -1, "shader", nullptr);
  AiNodeParamInt(params, -1, "visibility", AI_RAY_ALL);
  AiNodeParamBool(params, -1, "opaque", true);
}

void polymeshParams(AtList* params, AtMetaDataStore*) {
  AiNodeParamArray(params, -1, "nsides", emptyArray(AI_TYPE_UINT));
  AiNodeParamArray(params, -1, "vidxs", emptyArray(AI_TYPE_UINT));
  AiNodeParamArray(params, -1, "vlist", emptyArray(AI_TYPE_POINT));
  AiNodeParamArray(params, -1, "nidxs", emptyArray(AI_TYPE_UINT));
  AiNodeParamArray(params, -1, "nlist", emptyArray(AI_TYPE_VECTOR));
  AiNodeParamArray(params, -1, "uvidxs", emptyArray(AI_TYPE_UINT));
  AiNodeParamArray(params, -1, "uvlist", emptyArray(AI_TYPE_POINT2));
  commonShapeParams(params);
  // A Wavefront OBJ file whose mesh replaces the arrays above (obj_mesh.h).
  AiNodeParamStr(params, -1, "filename", "");
}

void sphereParams(AtList* params, AtMetaDataStore*) {
  AiNodeParamPnt(params, -1, "center", 0.0f, 0.0f, 0.0f);
  // With no parameters set, a sphere has diameter 1 and sits at the object-space origin.
  AiNodeParamFlt(params, -1, "radius", 0.5f);
  commonShapeParams(params);
}

}  // namespace

void registerShapeTypes() {
  // Its Update reads the file named by "filename" before anything reads the arrays.
  registerBuiltin("polymesh", AI_NODE_SHAPE, AI_TYPE_NONE, objMeshMethods(), polymeshParams);
  registerBuiltin("sphere", AI_NODE_SHAPE, AI_TYPE_NONE, nullptr, sphereParams);
}

// ---------------------------------------------------------------------------
// Reading shapes
// ---------------------------------------------------------------------------
namespace {

// A read-only view of an index array of UINT, INT or BYTE elements.
struct IndexList {
  const unsigned char* data = nullptr;
  size_t count = 0;
  // Bytes per element, 1 or 4; operator[] and the count clamp in readIndices both depend on it.
  int width = 4;
  // There is no bounds check here: checkCornerList has to clear the indices before triangulate
  // uses them. Four-byte elements are copied out because the storage is plain bytes, and an INT is
  // reinterpreted as unsigned, so -1 reads as 4294967295.
  uint32_t operator[](size_t i) const {
    if (width == 1) return data[i];
    uint32_t v;
    std::memcpy(&v, data + 4 * i, 4);
    return v;
  }
};

// A view of an array of `floats`-component float elements.
struct FloatList {
  const float* data = nullptr;
  // Counts elements, not floats: a list of 8 points has count 8 and 24 floats behind data.
  size_t count = 0;
};

// Returns a borrowed pointer, or nullptr when the node has no such parameter or it is not declared
// as an array. Callers also have to expect a null array value.
const AtArray* arrayParam(const AtNode* node, const char* name) {
  const int i = node->paramIndex(name);
  if (i < 0 || node->entry->params[i]->type != AI_TYPE_ARRAY) return nullptr;
  return node->values[i].ARRAY;
}

// False means a wrong element type, already reported. A missing or empty array is a success with
// count 0, since several lists are optional and the later checks decide whether that is
// acceptable. The view points into the node's array and must not outlive it.
bool readIndices(const AtNode* node, const char* name, IndexList* out) {
  *out = IndexList{};
  const AtArray* a = arrayParam(node, name);
  if (!a || a->nelements == 0) return true;
  if (a->type == AI_TYPE_UINT || a->type == AI_TYPE_INT) {
    out->width = 4;
  } else if (a->type == AI_TYPE_BYTE) {
    out->width = 1;
  } else {
    AiMsgError("%s '%s': %s must be an array of UINT, not %s; shape skipped",
               node->entry->name.c_str(), node->name.c_str(), name, typeName(a->type));
    return false;
  }
  out->count = a->nelements;
  // Never trust nelements beyond the bytes really held: with 40 bytes of UINT data and nelements
  // 12, count becomes 10, and the corner check then reports the shortage.
  if (a->data.size() < out->count * out->width) out->count = a->data.size() / out->width;
  out->data = a->data.data();
  return true;
}

// The same contract as readIndices: an empty list is fine, a wrong type is an error. Asking for 3
// floats accepts the three-component types, and any other value of floats accepts POINT2 alone, so
// callers pass 2 or 3.
bool readFloats(const AtNode* node, const char* name, int floats, FloatList* out) {
  *out = FloatList{};
  const AtArray* a = arrayParam(node, name);
  if (!a || a->nelements == 0) return true;
  const bool ok = floats == 3 ? (a->type == AI_TYPE_POINT || a->type == AI_TYPE_VECTOR ||
                                 a->type == AI_TYPE_RGB)
                              : a->type == AI_TYPE_POINT2;
  if (!ok) {
    AiMsgError("%s '%s': %s must be an array of %s, not %s; shape skipped",
               node->entry->name.c_str(), node->name.c_str(), name,
               floats == 3 ? "POINT" : "POINT2", typeName(a->type));
    return false;
  }
  // The first motion key only.
  out->count = a->nelements;
  const size_t bytes = out->count * floats * sizeof(float);
  // Cuts the count to whole elements, so a trailing partial element is left out.
  if (a->data.size() < bytes) out->count = a->data.size() / (floats * sizeof(float));
  out->data = reinterpret_cast<const float*>(a->data.data());
  return true;
}

// Looks in three places in turn: the first element of a matrix array, a plain matrix value, then
// the identity. Later motion keys of the array are not used.
AtMatrix shapeMatrix(const AtNode* node) {
  const AtArray* a = arrayParam(node, "matrix");
  if (a && a->type == AI_TYPE_MATRIX && a->nelements > 0 && a->data.size() >= sizeof(AtMatrix)) {
    AtMatrix m;
    std::memcpy(&m, a->data.data(), sizeof m);
    return m;
  }
  const int i = node->paramIndex("matrix");
  if (i >= 0 && node->entry->params[i]->type == AI_TYPE_MATRIX && node->values[i].pMTX)
    return *node->values[i].pMTX;
  return AI_M4_IDENTITY;
}

// Reduces the parameter to its low eight bits whatever integer type it was declared with, so an
// INT of -1 gives 255 and 257 gives 1. A missing parameter or another type means visible to every
// ray.
unsigned visibilityMask(const AtNode* node) {
  const int i = node->paramIndex("visibility");
  if (i < 0) return AI_RAY_ALL;
  switch (node->entry->params[i]->type) {
    case AI_TYPE_BYTE: return node->values[i].BYTE;
    case AI_TYPE_INT: return static_cast<unsigned>(node->values[i].INT) & 0xFFu;
    case AI_TYPE_UINT: return node->values[i].UINT & 0xFFu;
    default: return AI_RAY_ALL;
  }
}

// Declared ahead because readCommon needs it here, while its definition has to follow
// networkReadsFootprint, which it calls.
void readShading(AtNode* node, ShapeData* s);

// Fills what meshes and spheres share. It must succeed before buildMesh or buildSphere runs, as
// copyVertexData depends on identity, toWorld and normalToWorld being set.
bool readCommon(AtNode* node, ShapeData* s) {
  s->node = node;
  readShading(node, s);
  s->toWorld = Affine::fromMatrix(shapeMatrix(node));
  s->identity = s->toWorld.isIdentity();
  // toObject is needed to intersect and shade spheres, so a matrix that cannot be inverted ends
  // the build here.
  if (!s->toWorld.inverse(&s->toObject)) {
    AiMsgError("%s '%s': matrix is singular; shape skipped", node->entry->name.c_str(),
               node->name.c_str());
    return false;
  }
  // The result can be ignored because the inverse of the same matrix has just succeeded.
  s->toWorld.normalMatrix(&s->normalToWorld);
  return true;
}

// Checks one per-corner index list against its value list; `indices` may be
// empty when the values are per vertex (then `vidxs` stands in).
bool checkCornerList(const AtNode* node, const char* idxName, const IndexList& idx,
                     const char* listName, size_t listCount, size_t corners) {
  // More indices than corners are accepted, and the surplus is neither checked nor used.
  if (idx.count < corners) {
    AiMsgError("polymesh '%s': %s has %zu indices but the polygons have %zu corners; shape skipped",
               node->name.c_str(), idxName, idx.count, corners);
    return false;
  }
  for (size_t i = 0; i < corners; ++i) {
    const uint32_t k = idx[i];
    // This also stops negative INT indices, which read as very large unsigned values.
    if (k >= listCount) {
      AiMsgError("polymesh '%s': %s[%zu] = %u is out of range (%s has %zu elements); shape skipped",
                 node->name.c_str(), idxName, i, k, listName, listCount);
      return false;
    }
  }
  return true;
}

// Counts the corners (the sum of nsides, or triangles when nsides is empty)
// and the triangles the polygons fan into.
bool countCorners(const AtNode* node, const IndexList& nsides, const IndexList& vidxs,
                  size_t* corners, size_t* triangles) {
  *corners = 0;
  *triangles = 0;
  if (nsides.count > 0) {
    // For nsides {4, 3} this gives 7 corners and 2 + 1 = 3 triangles. A polygon with fewer than 3
    // sides adds its corners but no triangle, so the corners of the polygons after it still line
    // up with their indices.
    for (size_t p = 0; p < nsides.count; ++p) {
      *corners += nsides[p];
      if (nsides[p] >= 3) *triangles += nsides[p] - 2;
    }
    return true;
  }
  // Without nsides the indices are taken three at a time, so a remainder would leave an incomplete
  // triangle. An empty vidxs passes and gives a mesh with no triangles.
  if (vidxs.count % 3 != 0) {
    AiMsgError("polymesh '%s': nsides is empty and vidxs has %zu indices, not a multiple of 3; shape skipped",
               node->name.c_str(), vidxs.count);
    return false;
  }
  *corners = vidxs.count;
  *triangles = *corners / 3;
  return true;
}

// The index list of a per-corner value list (normals, UVs): its own index
// list, or vidxs (per vertex) when that is empty and the counts match;
// anything else is an error. No values: no index list (nullptr).
bool cornerIndices(const AtNode* node, const char* idxName, const IndexList& idx,
                   const char* listName, const char* what, size_t listCount,
                   const IndexList& vidxs, size_t vertexCount, size_t corners,
                   const IndexList** out) {
  *out = nullptr;
  // Success with a null index list tells buildMesh that the mesh has no such values; it then
  // leaves both the values and their triangle indices empty.
  if (listCount == 0) return true;
  // The result points either at idx or at vidxs, both owned by the caller. The vidxs case needs no
  // second check: its entries were tested against the vertex count, and the list has that same
  // length.
  if (idx.count > 0) {
    if (!checkCornerList(node, idxName, idx, listName, listCount, corners)) return false;
    *out = &idx;
  } else if (listCount == vertexCount) {
    *out = &vidxs;
  } else {
    AiMsgError("polymesh '%s': %s is empty and %s has %zu %s for %zu vertices; shape skipped",
               node->name.c_str(), idxName, listName, listCount, what, vertexCount);
    return false;
  }
  return true;
}

// World-space vertices (with one float of padding at the end for Embree),
// normals and UVs.
void copyVertexData(const FloatList& vlist, const FloatList* nlist, const FloatList* uvlist,
                    ShapeData* s) {
  // The extra float also means P is not empty even for an empty vlist, so the vertex count
  // (P.size() - 1) / 3 in attachShape comes out as 0 instead of wrapping around.
  s->P.resize(vlist.count * 3 + 1);
  for (size_t i = 0; i < vlist.count; ++i) {
    const AtPoint p{vlist.data[3 * i], vlist.data[3 * i + 1], vlist.data[3 * i + 2]};
    // Skipping the transform for an identity matrix keeps the coordinates bit for bit as given.
    const AtPoint w = s->identity ? p : s->toWorld.point(p);
    s->P[3 * i] = w.x;
    s->P[3 * i + 1] = w.y;
    s->P[3 * i + 2] = w.z;
  }
  s->P.back() = 0.0f;
  if (nlist) {
    s->N.resize(nlist->count);
    for (size_t i = 0; i < nlist->count; ++i) {
      const AtVector n{nlist->data[3 * i], nlist->data[3 * i + 1], nlist->data[3 * i + 2]};
      // Normals go through the inverse transpose, not toWorld, and are normalised afterwards
      // because that matrix changes their length.
      s->N[i] = AiV3Normalize(s->identity ? n : s->normalToWorld.vector(n));
    }
  }
  if (uvlist) {
    // UVs are parameters of the surface, so no transform applies to them.
    s->UV.resize(uvlist->count);
    for (size_t i = 0; i < uvlist->count; ++i)
      s->UV[i] = AtPoint2{uvlist->data[2 * i], uvlist->data[2 * i + 1]};
  }
}

// Fan triangulation: corners c0..cn-1 give (c0, ck, ck+1), for the vertex
// indices and for the normal and UV indices that there are.
void triangulate(const IndexList& nsides, const IndexList& vidxs, const IndexList* nIdx,
                 const IndexList* uvIdx, size_t corners, size_t triangles, ShapeData* s) {
  // The sizes come from countCorners, and emit writes without checking, so both must agree on n -
  // 2 triangles per polygon.
  s->vtri.resize(triangles * 3);
  if (nIdx) s->ntri.resize(triangles * 3);
  if (uvIdx) s->uvtri.resize(triangles * 3);
  size_t t = 0;
  // Takes positions in the corner sequence, not vertex numbers. Looking the same a, b and c up in
  // each index list keeps vtri, ntri and uvtri parallel: slot t describes the same corner in all
  // of them.
  auto emit = [&](size_t a, size_t b, size_t c) {
    s->vtri[t] = vidxs[a];
    s->vtri[t + 1] = vidxs[b];
    s->vtri[t + 2] = vidxs[c];
    if (nIdx) {
      s->ntri[t] = (*nIdx)[a];
      s->ntri[t + 1] = (*nIdx)[b];
      s->ntri[t + 2] = (*nIdx)[c];
    }
    if (uvIdx) {
      s->uvtri[t] = (*uvIdx)[a];
      s->uvtri[t + 1] = (*uvIdx)[b];
      s->uvtri[t + 2] = (*uvIdx)[c];
    }
    t += 3;
  };
  if (nsides.count > 0) {
    // The position of the current polygon's first corner. For nsides {4, 3} the quad emits (0, 1,
    // 2) and (0, 2, 3), first moves to 4, and the triangle emits (4, 5, 6).
    size_t first = 0;
    for (size_t p = 0; p < nsides.count; ++p) {
      const size_t n = nsides[p];
      // Testing k + 1 < n rather than k < n - 1 avoids unsigned wrap-around for a polygon of 0
      // sides.
      for (size_t k = 1; k + 1 < n; ++k) emit(first, first + k, first + k + 1);
      first += n;
    }
  } else {
    for (size_t c = 0; c < corners; c += 3) emit(c, c + 1, c + 2);
  }
}

// Works in stages that rely on each other: the raw views, then all index checks, then copying.
// Nothing is written to s before the checks have passed, and the copying stages do no range checks
// of their own.
bool buildMesh(AtNode* node, ShapeData* s) {
  // 1. The arrays, each checked against its declared type.
  IndexList nsides, vidxs, nidxs, uvidxs;
  FloatList vlist, nlist, uvlist;
  if (!readIndices(node, "nsides", &nsides) || !readIndices(node, "vidxs", &vidxs) ||
      !readIndices(node, "nidxs", &nidxs) || !readIndices(node, "uvidxs", &uvidxs) ||
      !readFloats(node, "vlist", 3, &vlist) || !readFloats(node, "nlist", 3, &nlist) ||
      !readFloats(node, "uvlist", 2, &uvlist))
    return false;

  // 2. The polygons' corners, and every index in range of its list.
  size_t corners = 0, triangles = 0;
  if (!countCorners(node, nsides, vidxs, &corners, &triangles)) return false;
  if (!checkCornerList(node, "vidxs", vidxs, "vlist", vlist.count, corners)) return false;
  // These point at the local views above and are valid only inside this function.
  const IndexList *nIdx = nullptr, *uvIdx = nullptr;
  if (!cornerIndices(node, "nidxs", nidxs, "nlist", "normals", nlist.count, vidxs, vlist.count,
                     corners, &nIdx) ||
      !cornerIndices(node, "uvidxs", uvidxs, "uvlist", "UVs", uvlist.count, vidxs, vlist.count,
                     corners, &uvIdx))
    return false;

  // 3. The values in world space, then the triangles.
  copyVertexData(vlist, nIdx ? &nlist : nullptr, uvIdx ? &uvlist : nullptr, s);
  // Triangle winding follows the order of the polygon's corners, and a matrix that mirrors the
  // mesh does not change that order.
  triangulate(nsides, vidxs, nIdx, uvIdx, corners, triangles, s);

  // 4. With UVs, each triangle's three corners side by side as well
  //    (ShapeData::corners).
  if (uvIdx) {
    // Filled from vtri and P, so it has to come after both copyVertexData and triangulate.
    s->corners.resize(triangles * 3);
    for (size_t k = 0; k < triangles * 3; ++k) s->corners[k] = s->vertex(s->vtri[k]);
  }
  return true;
}

bool buildSphere(AtNode* node, ShapeData* s) {
  s->center = AiNodeGetPnt(node, "center");
  s->radius = AiNodeGetFlt(node, "radius");
  // The negated test rejects NaN along with zero and negative values. Normal derivatives divide by
  // the radius, and an infinite one would give unbounded geometry.
  if (!(s->radius > 0.0f) || !std::isfinite(s->radius)) {
    AiMsgWarning("sphere '%s': radius %g is not positive; shape skipped", node->name.c_str(),
                 static_cast<double>(s->radius));
    return false;
  }
  return true;
}

}  // namespace

// Whether shading with `shader` can read a hit's footprint, or pass it on
// to rays it traces: true as soon as its network holds a node other than the
// built-in shaders known to do neither (a plug-in may read any field of the
// shading state, or trace rays that take their differentials from it).
// `tracingReads`: whether lambert, which reads none itself but traces rays
// from the point, counts as reading. No shader reads none: the hit shows a
// facing-ratio grey.
bool networkReadsFootprint(const AtNode* shader, bool tracingReads, int depth) {
  // The search stops at the first node that may read the footprint. For a built-in flat fed by a
  // plug-in texture, flat itself does not count, but the walk over its links reaches the texture
  // and the answer is true.
  if (!shader) return false;
  // The depth limit ends the walk on cyclic or extremely deep networks. Both unclear cases answer
  // true, because a footprint computed for nothing costs time while a missing one would give a
  // shader wrong values.
  if (!shader->entry || depth > 64) return true;
  const AtNodeEntry& e = *shader->entry;
  const bool builtin = e.source == "built-in";
  const bool readsNone = builtin && (e.name == "flat" || e.name == "shading_state" ||
                                     (!tracingReads && e.name == "lambert"));
  if (!readsNone) return true;
  for (const Link& l : shader->links)
    if (l.src && networkReadsFootprint(l.src, tracingReads, depth + 1)) return true;
  return false;
}

namespace {
// Settings that do not touch the geometry, read at every build.
void readShading(AtNode* node, ShapeData* s) {
  // The shader has to be read first, as the three fields after it are derived from it.
  s->shader = nodeParameter(node, "shader");
  s->footprint = networkReadsFootprint(s->shader, true);
  const AtNodeEntry* e = s->shader ? s->shader->entry : nullptr;
  // False only for the two built-ins named here; a shape without a shader gets true as well.
  s->shaderLogs = !(e && e->source == "built-in" && (e->name == "flat" || e->name == "shading_state"));
  s->shaderEval = s->shader && s->shader->entry ? s->shader->entry->evaluate() : nullptr;
  s->visibility = visibilityMask(node);
  const int oi = node->paramIndex("opaque");
  // A node without this parameter counts as opaque.
  s->opaque = oi < 0 || node->values[oi].BOOL;
}

// Compares against the values of the earlier build, since the node keeps no record of changes. The
// matrix comparison is bitwise, so 0 against -0 counts as a difference and merely costs a rebuild.
bool sameSphere(AtNode* node, const ShapeData& old) {
  const Affine m = Affine::fromMatrix(shapeMatrix(node));
  return std::memcmp(&m, &old.toWorld, sizeof m) == 0 &&
         AiNodeGetPnt(node, "center") == old.center && AiNodeGetFlt(node, "radius") == old.radius;
}
}  // namespace

// Returns nullptr for nodes that are neither type and for shapes that fail their checks. Otherwise
// the caller shares ownership with node->hostData, which is how a later build finds the result
// again; reused tells it that the geometry is the earlier one.
std::shared_ptr<ShapeData> prepareShape(AtNode* node, bool* reused) {
  *reused = false;
  const bool isMesh = AiNodeIs(node, "polymesh");
  if (!isMesh && !AiNodeIs(node, "sphere")) return nullptr;

  // A mesh whose arrays an earlier build gave back keeps its geometry, and
  // so does an unchanged sphere; only the settings that do not touch the
  // geometry are read again.
  if (node->hostData) {
    // The cast is unchecked and relies on hostData of these node types holding a ShapeData.
    auto old = std::static_pointer_cast<ShapeData>(node->hostData);
    bool keep = false;
    if (isMesh && old->kind == ShapeKind::Mesh) {
      const AtArray* v = arrayParam(node, "vlist");
      // An empty vlist alone is not enough: without arraysReleased it means a mesh that really has
      // no vertices. A vlist filled again after the release makes the mesh build anew.
      keep = old->arraysReleased && (!v || v->nelements == 0);
    } else if (!isMesh && old->kind == ShapeKind::Sphere) {
      keep = sameSphere(node, *old);
    }
    if (keep) {
      readShading(node, old.get());
      *reused = true;
      return old;
    }
  }

  // A rebuild uses a new object instead of overwriting the old one, so whoever still holds the
  // earlier ShapeData keeps consistent buffers.
  auto s = std::make_shared<ShapeData>();
  s->kind = isMesh ? ShapeKind::Mesh : ShapeKind::Sphere;
  const bool ok = readCommon(node, s.get()) && (isMesh ? buildMesh(node, s.get())
                                                       : buildSphere(node, s.get()));
  if (!ok) {
    // Drops the earlier result, so that the next build cannot pick up geometry the node no longer
    // describes.
    node->hostData.reset();
    return nullptr;
  }
  node->hostData = s;
  return s;
}

// Gives back the node's copy of the mesh once s holds its own. It must not run before buildMesh
// has finished, and the flag it sets makes later calls do nothing and lets prepareShape keep the
// geometry.
void releaseShapeArrays(ShapeData* s) {
  if (s->kind != ShapeKind::Mesh || s->arraysReleased) return;
  static const char* const kLists[] = {"nsides", "vidxs", "vlist", "nidxs",
                                       "nlist", "uvidxs", "uvlist"};
  for (const char* name : kLists) {
    const AtArray* a = arrayParam(s->node, name);
    // Each replacement keeps the element type of the list it replaces, with no elements.
    if (a && a->nelements > 0) AiNodeSetArray(s->node, name, AiArrayAllocate(0, 1, a->type));
  }
  s->arraysReleased = true;
}

// ---------------------------------------------------------------------------
// Embree geometry
// ---------------------------------------------------------------------------
namespace {

// Ray masks where the device does not test them: a hit counts only for a
// ray whose mask shares a bit with the shape's geometry mask.
void visibilityFilter(const RTCFilterFunctionNArguments* args) {
  const auto* s = static_cast<const ShapeData*>(args->geometryUserPtr);
  for (unsigned i = 0; i < args->N; ++i) {
    // Embree marks inactive entries of a packet with 0, and a filter rejects a hit by writing 0 to
    // the same place.
    if (args->valid[i] == 0) continue;
    if ((RTCRayN_mask(args->ray, args->N, i) & s->attachedMask) == 0) args->valid[i] = 0;
  }
}

// Transforms the eight corners of the object-space box around the sphere and bounds the results.
// The box can be larger than the transformed sphere but encloses it for any affine matrix.
void sphereBounds(const RTCBoundsFunctionArguments* args) {
  const auto* s = static_cast<const ShapeData*>(args->geometryUserPtr);
  float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                 std::numeric_limits<float>::max()};
  float hi[3] = {-lo[0], -lo[1], -lo[2]};
  for (int c = 0; c < 8; ++c) {
    // The bits of c choose the signs: c = 5 takes +x, -y, +z.
    const AtPoint p{s->center.x + ((c & 1) ? s->radius : -s->radius),
                    s->center.y + ((c & 2) ? s->radius : -s->radius),
                    s->center.z + ((c & 4) ? s->radius : -s->radius)};
    const AtPoint w = s->toWorld.point(p);
    const float v[3] = {w.x, w.y, w.z};
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::fmin(lo[k], v[k]);
      hi[k] = std::fmax(hi[k], v[k]);
    }
  }
  RTCBounds* b = args->bounds_o;
  b->lower_x = lo[0];
  b->lower_y = lo[1];
  b->lower_z = lo[2];
  b->upper_x = hi[0];
  b->upper_y = hi[1];
  b->upper_z = hi[2];
}

// Nearest root of the sphere in (tnear, tfar), in object space where the
// ray parameter is the same as in world space.
bool sphereHit(const ShapeData* s, const float org[3], const float dir[3], float tnear,
               float tfar, float* t) {
  const AtPoint o = s->toObject.point(AtPoint{org[0], org[1], org[2]});
  // The direction is deliberately not normalised after the transform; its changed length is what
  // keeps t equal in both spaces.
  const AtVector d = s->toObject.vector(AtVector{dir[0], dir[1], dir[2]});
  const double ox = o.x - s->center.x, oy = o.y - s->center.y, oz = o.z - s->center.z;
  const double a = double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z;
  const double b = ox * d.x + oy * d.y + oz * d.z;
  const double c = ox * ox + oy * oy + oz * oz - double(s->radius) * s->radius;
  // Solves a t^2 + 2 b t + c = 0, with the factor 2 taken out of b. From (0, 0, 3) along (0, 0,
  // -1) at a unit sphere: a = 1, b = -3, c = 8 and disc = 9 - 8 = 1.
  const double disc = b * b - a * c;
  if (!(a > 0.0) || disc < 0.0) return false;
  const double sq = std::sqrt(disc);
  // Stable roots.
  const double qv = b >= 0.0 ? -(b + sq) : -(b - sq);
  // qv adds two terms of the same sign, so no digits cancel; the other root follows from the
  // product of the roots, c / a. In the example qv = 4 gives t0 = 4 and t1 = 8 / 4 = 2, which the
  // swap puts in order. When qv is 0 both roots are 0 and the division must be avoided.
  double t0 = qv / a, t1 = qv != 0.0 ? c / qv : t0;
  if (t0 > t1) std::swap(t0, t1);
  if (t0 > tnear && t0 < tfar) {
    *t = static_cast<float>(t0);
    return true;
  }
  // The far root counts when the near one lies outside the interval, as for a ray that starts
  // inside the sphere.
  if (t1 > tnear && t1 < tfar) {
    *t = static_cast<float>(t1);
    return true;
  }
  return false;
}

void sphereIntersect(const RTCIntersectFunctionNArguments* args) {
  const auto* s = static_cast<const ShapeData*>(args->geometryUserPtr);
  for (unsigned i = 0; i < args->N; ++i) {
    if (args->valid[i] == 0) continue;
    RTCRayN* ray = RTCRayHitN_RayN(args->rayhit, args->N);
    RTCHitN* hit = RTCRayHitN_HitN(args->rayhit, args->N);
    // User geometry tests the mask itself, whether or not the device supports masks, so spheres
    // need no filter function.
    if ((RTCRayN_mask(ray, args->N, i) & s->attachedMask) == 0) continue;
    const float org[3] = {RTCRayN_org_x(ray, args->N, i), RTCRayN_org_y(ray, args->N, i),
                          RTCRayN_org_z(ray, args->N, i)};
    const float dir[3] = {RTCRayN_dir_x(ray, args->N, i), RTCRayN_dir_y(ray, args->N, i),
                          RTCRayN_dir_z(ray, args->N, i)};
    float t;
    if (!sphereHit(s, org, dir, RTCRayN_tnear(ray, args->N, i), RTCRayN_tfar(ray, args->N, i),
                   &t))
      continue;
    // Shortening the ray makes this the closest hit so far, and farther geometry is then culled.
    // The fields below are placeholders apart from the IDs: sphereHitFill derives position, normal
    // and UVs from the shape and the distance.
    RTCRayN_tfar(ray, args->N, i) = t;
    RTCHitN_u(hit, args->N, i) = 0.0f;
    RTCHitN_v(hit, args->N, i) = 0.0f;
    RTCHitN_Ng_x(hit, args->N, i) = 0.0f;
    RTCHitN_Ng_y(hit, args->N, i) = 0.0f;
    RTCHitN_Ng_z(hit, args->N, i) = 1.0f;
    RTCHitN_primID(hit, args->N, i) = args->primID;
    RTCHitN_geomID(hit, args->N, i) = args->geomID;
    RTCHitN_instID(hit, args->N, i, 0) = args->context->instID[0];
  }
}

void sphereOccluded(const RTCOccludedFunctionNArguments* args) {
  const auto* s = static_cast<const ShapeData*>(args->geometryUserPtr);
  for (unsigned i = 0; i < args->N; ++i) {
    if (args->valid[i] == 0) continue;
    if ((RTCRayN_mask(args->ray, args->N, i) & s->attachedMask) == 0) continue;
    const float org[3] = {RTCRayN_org_x(args->ray, args->N, i),
                          RTCRayN_org_y(args->ray, args->N, i),
                          RTCRayN_org_z(args->ray, args->N, i)};
    const float dir[3] = {RTCRayN_dir_x(args->ray, args->N, i),
                          RTCRayN_dir_y(args->ray, args->N, i),
                          RTCRayN_dir_z(args->ray, args->N, i)};
    float t;
    if (sphereHit(s, org, dir, RTCRayN_tnear(args->ray, args->N, i),
                  RTCRayN_tfar(args->ray, args->N, i), &t))
      RTCRayN_tfar(args->ray, args->N, i) = -std::numeric_limits<float>::infinity();
  }
}

}  // namespace

// Embree keeps pointers to s and to its vectors, so s must stay alive, with P and vtri not
// resized, for as long as the geometry is in the scene. Returns the geometry ID within that scene.
unsigned attachShape(RTCDevice device, RTCScene scene, ShapeData* s, bool maskSupported) {
  // Set before anything else because the filter and the sphere callbacks read it from s during
  // traversal.
  s->attachedMask = geometryMask(*s);
  RTCGeometry g;
  if (s->kind == ShapeKind::Mesh) {
    g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    // Leaves out the padding float: 4 vertices give 13 floats and (13 - 1) / 3 = 4.
    const size_t nverts = (s->P.size() - 1) / 3;
    rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, s->P.data(), 0,
                               3 * sizeof(float), nverts);
    rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, s->vtri.data(), 0,
                               3 * sizeof(uint32_t), s->triangleCount());
    if (maskSupported) {
      rtcSetGeometryMask(g, s->attachedMask);
    } else if (!(s->opaque && s->visibility == AI_RAY_ALL)) {
      // An opaque shape seen by every ray needs no filter: the walk through
      // non-opaque shapes that meets one anyway treats it as opaque.
      rtcSetGeometryIntersectFilterFunction(g, visibilityFilter);
      rtcSetGeometryOccludedFilterFunction(g, visibilityFilter);
    }
  } else {
    g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
    rtcSetGeometryUserPrimitiveCount(g, 1);
    rtcSetGeometryBoundsFunction(g, sphereBounds, s);
    rtcSetGeometryIntersectFunction(g, sphereIntersect);
    rtcSetGeometryOccludedFunction(g, sphereOccluded);
    if (maskSupported) rtcSetGeometryMask(g, s->attachedMask);
  }
  // This pointer arrives as geometryUserPtr in every callback above.
  rtcSetGeometryUserData(g, s);
  rtcCommitGeometry(g);
  const unsigned id = rtcAttachGeometry(scene, g);
  // The scene holds its own reference after attaching, so the local one can go.
  rtcReleaseGeometry(g);
  return id;
}

// ---------------------------------------------------------------------------
// Hit geometry
// ---------------------------------------------------------------------------
namespace {

// dPdu, dPdv fall back to a frame around N when the parametrisation gives
// nothing usable there.
void fallbackFrame(AtShaderGlobals* sg) {
  // The squared length of the cross product is 0 when either derivative vanishes or both are
  // parallel, which happens at the poles of a sphere.
  const AtVector c = AiV3Cross(sg->dPdu, sg->dPdv);
  const float area = AiV3Dot(c, c);
  if (!(area > 0.0f) || !std::isfinite(area))  // also catches non-finite derivatives
    ombrix::orthonormalBasisFast(sg->N, &sg->dPdu, &sg->dPdv);
}

void sphereHitFill(const RayHitInfo& hit, const AtPoint& origin, AtShaderGlobals* sg) {
  const ShapeData& s = *hit.shape;
  const AtPoint pw = origin + sg->Rd * hit.t;
  const AtPoint po = s.toObject.point(pw);
  AtVector q = AiV3Normalize(po - s.center);
  // A point that lands exactly on the centre has no direction, so the pole is used.
  if (AiV3IsZero(q)) q = AtVector{0.0f, 1.0f, 0.0f};
  // Project onto the surface to keep the point on it.
  sg->Po = s.center + q * s.radius;
  sg->P = s.toWorld.point(sg->Po);
  // On a unit sphere the position and the normal are the same vector, so q serves for both.
  sg->N = sg->Ng = AiV3Normalize(s.normalToWorld.vector(q));
  // u around the pole axis (object y), v from the bottom pole to the top.
  const float cosTheta = q.y < -1.0f ? -1.0f : (q.y > 1.0f ? 1.0f : q.y);
  const float theta = std::acos(cosTheta);
  // The angle starts at +x and turns towards -z, and negative results are moved up by a full turn.
  // For q = (0, 0, -1), phi is a quarter turn, so u = 0.25 and v = 0.5; for (0, 0, 1) u is 0.75.
  float phi = std::atan2(-q.z, q.x);
  if (phi < 0.0f) phi += AI_PITIMES2;
  sg->u = phi / AI_PITIMES2;
  sg->v = 1.0f - theta / AI_PI;
  const float sinTheta = std::sin(theta), sinPhi = std::sin(phi), cosPhi = std::cos(phi);
  const float r = s.radius;
  // Derivatives of x = r sin(theta) cos(phi), y = r cos(theta), z = -r sin(theta) sin(phi), with
  // phi = 2 pi u and theta = pi (1 - v). At the top pole sinTheta is 0 and dpdu vanishes, which
  // fallbackFrame then repairs.
  const AtVector dpdu{-AI_PITIMES2 * r * sinTheta * sinPhi, 0.0f,
                      -AI_PITIMES2 * r * sinTheta * cosPhi};
  const AtVector dpdv{-AI_PI * r * cosTheta * cosPhi, AI_PI * r * sinTheta,
                      AI_PI * r * cosTheta * sinPhi};
  sg->dPdu = s.toWorld.vector(dpdu);
  sg->dPdv = s.toWorld.vector(dpdv);
  sg->bu = sg->u;
  sg->bv = sg->v;
  sg->fi = 0;
}

}  // namespace

void fillSphereHitGeometry(const RayHitInfo& hit, const AtPoint& origin, AtShaderGlobals* sg) {
  sphereHitFill(hit, origin, sg);
  // Needs N and both derivatives, so it has to follow sphereHitFill.
  fallbackFrame(sg);
  sg->Ns = sg->N;
  // The ray leaves through the surface when it runs along the normal, as with Ng = Rd = (0, 0, 1).
  // Nf and Ngf are then flipped to face the ray origin, while N and Ng keep pointing outwards.
  const bool back = AiV3Dot(sg->Ng, sg->Rd) > 0.0f;
  sg->Nf = back ? -sg->N : sg->N;
  sg->Ngf = back ? -sg->Ng : sg->Ng;
  sg->Op = hit.shape->node;
}

// Gives the change of the unit shading normal over the steps dPdx and dPdy. Every early return
// leaves both results zero, which means a flat surface. sg must already hold Op, Ns and the
// point's differentials, with Po for spheres and fi, bu and bv for meshes.
void normalDifferentials(const AtShaderGlobals* sg, AtVector* dNdx, AtVector* dNdy,
                         const AtVector& facing) {
  const AtVector zero{0.0f, 0.0f, 0.0f};
  *dNdx = *dNdy = zero;
  // The derivatives must flip along with the normal when the caller uses the side turned away from
  // Ns.
  const float side = AiV3Dot(facing, sg->Ns) < 0.0f ? -1.0f : 1.0f;
  const AtNode* op = sg->Op;
  if (!op || !op->entry || op->entry->kind != AI_NODE_SHAPE || !op->hostData) return;
  const ShapeData& s = *static_cast<const ShapeData*>(op->hostData.get());
  // d(n / |n|) = (dn - N (N . dn)) / |n| for the unnormalised normal n.
  auto unitChange = [](const AtVector& n, const AtVector& dn) {
    const float len = AiV3Length(n);
    if (!(len > 0.0f) || !std::isfinite(len)) return AtVector{0.0f, 0.0f, 0.0f};
    const AtVector N = n / len;
    // With n = (0, 0, 2) and dn = (1, 0, 1) the part along n drops out and the result is (0.5, 0,
    // 0).
    return (dn - N * AiV3Dot(N, dn)) / len;
  };
  if (s.kind == ShapeKind::Sphere) {
    if (!(s.radius > 0.0f)) return;
    const AtVector q = (sg->Po - s.center) / s.radius;
    const AtVector nw = s.normalToWorld.vector(q);
    const AtVector* dP[2] = {&sg->dPdx, &sg->dPdy};
    AtVector* out[2] = {dNdx, dNdy};
    for (int k = 0; k < 2; ++k) {
      // A world-space step divided by the radius in object space is the change of the unit vector
      // q. The part along q is removed below because a unit vector can only turn, not grow.
      const AtVector dq = s.toObject.vector(*dP[k]) / s.radius;
      *out[k] = unitChange(nw, s.normalToWorld.vector(dq - q * AiV3Dot(q, dq))) * side;
    }
    return;
  }
  // Meshes: only interpolated normals bend.
  const size_t k = 3 * static_cast<size_t>(sg->fi);
  // A mesh without normals is faceted, so its normal does not change within a triangle. The size
  // checks guard against an fi that does not belong to this shape.
  if (s.N.empty() || k + 2 >= s.ntri.size() || k + 2 >= s.vtri.size()) return;
  const AtVector n0 = s.N[s.ntri[k]], n1 = s.N[s.ntri[k + 1]], n2 = s.N[s.ntri[k + 2]];
  const AtPoint p0 = s.vertex(s.vtri[k]);
  const AtVector e1 = s.vertex(s.vtri[k + 1]) - p0, e2 = s.vertex(s.vtri[k + 2]) - p0;
  // bu weighs the second corner and bv the third; with both at 0.25 the first corner gets 0.5.
  const float bw = 1.0f - sg->bu - sg->bv;
  const AtVector n = n0 * bw + n1 * sg->bu + n2 * sg->bv;
  float dbu, dbv;
  // dbu and dbv are used as the change of the weights over the step. Since bw = 1 - bu - bv, the
  // first corner's weight changes by the opposite of their sum, which is why only differences to
  // n0 appear.
  surfaceStep(e1, e2, sg->dPdx, &dbu, &dbv);
  *dNdx = unitChange(n, (n1 - n0) * dbu + (n2 - n0) * dbv) * side;
  surfaceStep(e1, e2, sg->dPdy, &dbu, &dbv);
  *dNdy = unitChange(n, (n1 - n0) * dbu + (n2 - n0) * dbv) * side;
}

}  // namespace host
