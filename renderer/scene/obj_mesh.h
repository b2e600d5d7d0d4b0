// Polygon meshes read from Wavefront OBJ files.
#pragma once

#include <tiny_obj_loader.h>

#include <cstddef>
#include <string>
#include <vector>

#include "render_api.h"

namespace host {

// What tinyobjloader makes of an OBJ text.
struct ObjParse {
  bool ok = false;
  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  std::string warn, err;
};

// Parses OBJ text as tinyobjloader does (polygons as they are, no material
// file). A large text without relative (negative) indices is cut at line
// ends into pieces of about `pieceBytes` that are parsed on every core and
// joined in order: the same vertices, normals, UVs and faces, with the
// faces spread over more shapes. A piece with an error or a warning that
// matters sends the whole text through the one-piece parse, so messages
// and their line numbers are those of the file.
AI_API ObjParse parseObjText(const std::string& text, size_t pieceBytes);

// Reads the OBJ file at `path` into the mesh arrays of the polymesh `node`:
// nsides, vidxs, vlist, nidxs, nlist, uvidxs and uvlist, all seven replaced
// (the file wins over arrays set in the scene). Every object and group of
// the file goes into the one mesh, polygons as they are (not triangulated).
// Normals and UVs are taken only when every face corner has one. Returns
// false after logging an error naming the node, the file and the reason;
// the seven arrays are then empty, so the mesh has no geometry.
bool loadObjMesh(AtNode* node, const std::string& path);

// The polymesh's Update: reads the file named by its "filename" parameter
// when that is set and differs from the file read last, so that repeated
// renders do not read it again.
void objMeshUpdate(AtNode* node, AtParamValue* params);
// The polymesh's Finish: forgets the file read last.
void objMeshFinish(AtNode* node);
// The polymesh's method record: the two methods above.
const AtNodeMethods* objMeshMethods();

}  // namespace host
