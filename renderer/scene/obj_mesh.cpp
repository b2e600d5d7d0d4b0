// Polygon meshes read from Wavefront OBJ files (with tinyobjloader) into the
// arrays of a polymesh node.
#include "scene/obj_mesh.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "session/core.h"
#include "scene/search_paths.h"
#include "file_checks.h"

namespace host {
namespace {

const char* const kMeshLists[] = {"nsides", "vidxs", "vlist", "nidxs",
                                  "nlist", "uvidxs", "uvlist"};

// An array of `count` elements of `type` holding a copy of `src`.
template <typename T>
AtArray* arrayOf(const std::vector<T>& src, uint8_t type) {
  AtArray* a = AiArrayAllocate(static_cast<unsigned>(src.size()), 1, type);
  if (a && !src.empty()) std::memcpy(a->data.data(), src.data(), src.size() * sizeof(T));
  return a;
}

void clearMeshArrays(AtNode* node) {
  AiNodeSetArray(node, "nsides", AiArrayAllocate(0, 1, AI_TYPE_UINT));
  AiNodeSetArray(node, "vidxs", AiArrayAllocate(0, 1, AI_TYPE_UINT));
  AiNodeSetArray(node, "vlist", AiArrayAllocate(0, 1, AI_TYPE_POINT));
  AiNodeSetArray(node, "nidxs", AiArrayAllocate(0, 1, AI_TYPE_UINT));
  AiNodeSetArray(node, "nlist", AiArrayAllocate(0, 1, AI_TYPE_VECTOR));
  AiNodeSetArray(node, "uvidxs", AiArrayAllocate(0, 1, AI_TYPE_UINT));
  AiNodeSetArray(node, "uvlist", AiArrayAllocate(0, 1, AI_TYPE_POINT2));
}

bool fail(AtNode* node, const std::string& path, const std::string& why) {
  AiMsgError("polymesh '%s': cannot read OBJ file '%s': %s; the mesh is left empty",
             AiNodeGetName(node), path.c_str(), why.c_str());
  clearMeshArrays(node);
  return false;
}

// tinyobjloader's warnings, without those about materials (we read none)
// and about indices (checked here, with better words).
std::string usefulWarnings(const std::string& warn) {
  std::istringstream in(warn);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.empty() || line == "." || line.find("not found in .mtl") != std::string::npos ||
        line.find("out of bounds") != std::string::npos)
      continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

// Reads from a block of memory without copying it.
struct MemoryBuffer : std::streambuf {
  MemoryBuffer(const char* begin, const char* end) {
    char* b = const_cast<char*>(begin);
    setg(b, b, const_cast<char*>(end));
  }
};

ObjParse parseWhole(const char* begin, const char* end) {
  ObjParse r;
  MemoryBuffer buf(begin, end);
  std::istream in(&buf);
  std::vector<tinyobj::material_t> materials;
  // No material reader: mtllib lines are skipped, no other file is opened.
  r.ok = tinyobj::LoadObj(&r.attrib, &r.shapes, &materials, &r.warn, &r.err, &in, nullptr,
                          /*triangulate=*/false, /*default_vcols_fallback=*/false);
  return r;
}

// Whether a face, line or point element of [begin, end) uses a relative
// index, which counts back from the vertices read so far and so cannot be
// resolved inside one piece.
bool hasRelativeIndex(const char* begin, const char* end) {
  for (const char* line = begin; line < end;) {
    const char* next = static_cast<const char*>(std::memchr(line, '\n', end - line));
    next = next ? next + 1 : end;
    const char* c = line;
    while (c < next && (*c == ' ' || *c == '\t')) ++c;
    if (c + 1 < next && (*c == 'f' || *c == 'l' || *c == 'p') && (c[1] == ' ' || c[1] == '\t') &&
        std::memchr(c, '-', next - c))
      return true;
    line = next;
  }
  return false;
}

template <typename T>
void append(std::vector<T>* to, const std::vector<T>& from) {
  to->insert(to->end(), from.begin(), from.end());
}

}  // namespace

ObjParse parseObjText(const std::string& text, size_t pieceBytes) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  pieceBytes = std::max<size_t>(pieceBytes, 1);
  // Piece boundaries just after line ends.
  std::vector<const char*> cuts{begin};
  while (static_cast<size_t>(end - cuts.back()) > pieceBytes) {
    const char* at = cuts.back() + pieceBytes;
    const char* nl = static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (!nl || nl + 1 >= end) break;
    cuts.push_back(nl + 1);
  }
  cuts.push_back(end);
  const size_t n = cuts.size() - 1;
  if (n < 2) return parseWhole(begin, end);

  std::vector<ObjParse> pieces(n);
  std::atomic<bool> relative{false};
  tbb::parallel_for(size_t(0), n, [&](size_t i) {
    if (hasRelativeIndex(cuts[i], cuts[i + 1])) relative = true;
    if (!relative) pieces[i] = parseWhole(cuts[i], cuts[i + 1]);
  });
  if (relative) return parseWhole(begin, end);
  for (const ObjParse& p : pieces)
    // Indices into other pieces are out of this piece's bounds; they are
    // checked on the joined lists.
    if (!p.ok || !p.err.empty() || !usefulWarnings(p.warn).empty()) return parseWhole(begin, end);

  ObjParse r;
  r.ok = true;
  size_t nshapes = 0, nv = 0, nn = 0, nt = 0;
  for (const ObjParse& p : pieces) {
    nshapes += p.shapes.size();
    nv += p.attrib.vertices.size();
    nn += p.attrib.normals.size();
    nt += p.attrib.texcoords.size();
  }
  r.shapes.reserve(nshapes);
  r.attrib.vertices.reserve(nv);
  r.attrib.normals.reserve(nn);
  r.attrib.texcoords.reserve(nt);
  for (ObjParse& p : pieces) {
    append(&r.attrib.vertices, p.attrib.vertices);
    append(&r.attrib.normals, p.attrib.normals);
    append(&r.attrib.texcoords, p.attrib.texcoords);
    for (tinyobj::shape_t& shape : p.shapes) r.shapes.push_back(std::move(shape));
    p = ObjParse();
  }
  return r;
}

// The corners of every face, with their vertex, normal and UV indices, each
// checked against the file's lists.
struct ObjCorners {
  std::vector<unsigned> nsides, vidxs, nidxs, uvidxs;
  bool allNormals = true, allUVs = true, anyNormals = false, anyUVs = false;
};

// Empty, or what is wrong with the faces.
std::string collectCorners(const tinyobj::attrib_t& attrib,
                           const std::vector<tinyobj::shape_t>& shapes, ObjCorners* c) {
  const size_t nv = attrib.vertices.size() / 3;
  const size_t nn = attrib.normals.size() / 3;
  const size_t nt = attrib.texcoords.size() / 2;
  size_t face = 0;
  for (const tinyobj::shape_t& shape : shapes) {
    const tinyobj::mesh_t& mesh = shape.mesh;
    // The corner counts are bytes: a face of more than 255 corners would
    // have wrapped around.
    size_t corners = 0;
    for (unsigned char n : mesh.num_face_vertices) corners += n;
    if (corners != mesh.indices.size()) return "a face has more than 255 corners";
    size_t at = 0;
    for (unsigned char n : mesh.num_face_vertices) {
      ++face;
      c->nsides.push_back(n);
      for (unsigned k = 0; k < n; ++k, ++at) {
        const tinyobj::index_t& ix = mesh.indices[at];
        if (ix.vertex_index < 0 || static_cast<size_t>(ix.vertex_index) >= nv)
          return "face " + std::to_string(face) + " uses vertex " +
                 std::to_string(ix.vertex_index + 1) + " but the file has " +
                 std::to_string(nv) + " vertices";
        c->vidxs.push_back(static_cast<unsigned>(ix.vertex_index));
        if (ix.normal_index < 0) {
          c->allNormals = false;
        } else if (static_cast<size_t>(ix.normal_index) >= nn) {
          return "face " + std::to_string(face) + " uses normal " +
                 std::to_string(ix.normal_index + 1) + " but the file has " +
                 std::to_string(nn) + " normals";
        } else {
          c->anyNormals = true;
          c->nidxs.push_back(static_cast<unsigned>(ix.normal_index));
        }
        if (ix.texcoord_index < 0) {
          c->allUVs = false;
        } else if (static_cast<size_t>(ix.texcoord_index) >= nt) {
          return "face " + std::to_string(face) + " uses texture coordinate " +
                 std::to_string(ix.texcoord_index + 1) + " but the file has " +
                 std::to_string(nt) + " texture coordinates";
        } else {
          c->anyUVs = true;
          c->uvidxs.push_back(static_cast<unsigned>(ix.texcoord_index));
        }
      }
    }
  }
  return "";
}

// Warns about what the file holds that the mesh leaves out: the parser's
// own notes, no faces at all, and normals or UVs that only some corners
// have.
void warnAboutOmissions(AtNode* node, const std::string& path, const std::string& parserWarnings,
                        const ObjCorners& c) {
  const std::string notes = usefulWarnings(parserWarnings);
  if (!notes.empty())
    AiMsgWarning("polymesh '%s': OBJ file '%s': %s", AiNodeGetName(node), path.c_str(),
                 notes.c_str());
  if (c.nsides.empty())
    AiMsgWarning("polymesh '%s': OBJ file '%s' has no faces", AiNodeGetName(node), path.c_str());
  if (c.anyNormals && !c.allNormals)
    AiMsgWarning("polymesh '%s': OBJ file '%s': some face corners have no normal; normals ignored",
                 AiNodeGetName(node), path.c_str());
  if (c.anyUVs && !c.allUVs)
    AiMsgWarning("polymesh '%s': OBJ file '%s': some face corners have no texture coordinate; "
                 "UVs ignored",
                 AiNodeGetName(node), path.c_str());
}

// An array of `type`, `floats` of the values to an element.
AtArray* floatArrayOf(const std::vector<float>& values, size_t floats, uint8_t type) {
  const size_t n = values.size() / floats;
  AtArray* a = AiArrayAllocate(static_cast<unsigned>(n), 1, type);
  if (a && n > 0) std::memcpy(a->data.data(), values.data(), n * floats * sizeof(float));
  return a;
}

bool loadObjMesh(AtNode* node, const std::string& path) {
  const std::string notFile = notARegularFile(path);
  if (!notFile.empty()) return fail(node, path, notFile);
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(node, path, std::strerror(errno));
  // 1. The whole file.
  std::string text;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (size > 0) {
    text.resize(static_cast<size_t>(size));
    file.read(&text[0], size);
    text.resize(static_cast<size_t>(std::max<std::streamsize>(0, file.gcount())));
  }

  // 2. Parsed in pieces of a megabyte or more: big enough that a piece's
  //    fixed costs do not count, small enough to spread a production mesh
  //    over every core.
  const size_t cores = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  ObjParse parsed = parseObjText(text, std::max<size_t>(size_t(1) << 20, text.size() / (4 * cores)));
  text.clear();
  text.shrink_to_fit();
  const tinyobj::attrib_t& attrib = parsed.attrib;
  const std::vector<tinyobj::shape_t>& shapes = parsed.shapes;
  const std::string& warn = parsed.warn;
  std::string& err = parsed.err;
  if (!parsed.ok || !err.empty()) {
    while (!err.empty() && (err.back() == '\n' || err.back() == '.')) err.pop_back();
    return fail(node, path, err.empty() ? "not a readable OBJ file" : err);
  }

  // 3. The faces' corners, checked against the file's lists.
  ObjCorners c;
  const std::string bad = collectCorners(attrib, shapes, &c);
  if (!bad.empty()) return fail(node, path, bad);
  const size_t nv = attrib.vertices.size() / 3;
  if (c.vidxs.size() > 0xFFFFFFFFu || nv > 0xFFFFFFFFu)
    return fail(node, path, "too many vertices or corners for one mesh");

  // 4. What is left out, said once; normals and UVs only where every
  //    corner has one.
  warnAboutOmissions(node, path, warn, c);
  const bool keepNormals = c.allNormals && c.anyNormals, keepUVs = c.allUVs && c.anyUVs;
  if (!keepNormals) c.nidxs.clear();
  if (!keepUVs) c.uvidxs.clear();

  // 5. The mesh's arrays.
  const std::vector<float> none;
  AtArray* arrays[] = {arrayOf(c.nsides, AI_TYPE_UINT), arrayOf(c.vidxs, AI_TYPE_UINT),
                       floatArrayOf(attrib.vertices, 3, AI_TYPE_POINT),
                       arrayOf(c.nidxs, AI_TYPE_UINT),
                       floatArrayOf(keepNormals ? attrib.normals : none, 3, AI_TYPE_VECTOR),
                       arrayOf(c.uvidxs, AI_TYPE_UINT),
                       floatArrayOf(keepUVs ? attrib.texcoords : none, 2, AI_TYPE_POINT2)};
  for (size_t i = 0; i < 7; ++i) AiNodeSetArray(node, kMeshLists[i], arrays[i]);
  return true;
}

void objMeshUpdate(AtNode* node, AtParamValue* /*params*/) {
  const int i = node->paramIndex("filename");
  if (i < 0) return;
  const char* name = node->values[static_cast<size_t>(i)].STR;
  const std::string path = name ? name : "";
  auto* loaded = static_cast<std::string*>(node->localData);
  if (path.empty() || (loaded && *loaded == path)) return;
  if (!loaded) {
    // The first file replaces whatever arrays the scene set.
    std::string replaced;
    for (const char* list : kMeshLists) {
      const AtArray* a = AiNodeGetArray(node, list);
      if (a && AiArrayGetNumElements(a) > 0) replaced += std::string(replaced.empty() ? "" : ", ") + list;
    }
    if (!replaced.empty())
      AiMsgWarning("polymesh '%s': the arrays of '%s' replace %s set in the scene",
                   AiNodeGetName(node), path.c_str(), replaced.c_str());
    loaded = new std::string();
    node->localData = loaded;
  }
  *loaded = path;  // tried once per name, whether or not it could be read
  std::vector<std::string> looked;
  const std::string found = findInput(path, SearchPath::Procedurals, &looked);
  if (found.empty()) {
    fail(node, path, lookedInText(looked));
    return;
  }
  try {
    loadObjMesh(node, found);
  } catch (const std::exception& e) {
    fail(node, path, e.what());
  }
}

void objMeshFinish(AtNode* node) {
  delete static_cast<std::string*>(node->localData);
  node->localData = nullptr;
}

const AtNodeMethods* objMeshMethods() {
  static const AtCommonMethods common = {nullptr, nullptr, objMeshUpdate, objMeshFinish};
  static const AtNodeMethods methods = {&common, nullptr};
  return &methods;
}

}  // namespace host
