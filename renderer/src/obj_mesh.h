// Polygon meshes read from Wavefront OBJ files.
#pragma once

#include <string>

#include "render_api.h"

namespace host {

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
