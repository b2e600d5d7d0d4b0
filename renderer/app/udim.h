// Baking every UV tile (UDIM) of a mesh: output names with the token
// <UDIM> give one image per tile that the bake camera's mesh covers,
// body.<UDIM>.exr becoming body.1001.exr, body.1002.exr, ...
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "render_api.h"

namespace udim {

// The token in output names that stands for the tile number.
constexpr const char* kToken = "<UDIM>";

// Whether any of the output names holds the token.
bool namesTiles(const std::vector<std::string>& outputs);

// `name` with every token replaced by `tile`.
std::string expand(const std::string& name, int tile);

// The tiles (ascending) on which a UV triangle of the polygon mesh `mesh`
// has some area, reading the mesh as the renderer does (no nsides:
// triangles; no uvidxs: UVs by vertex). Triangles without UV area add
// none. Indices out of range are skipped (the camera reports the mesh).
// False, with `error` set, when the UVs spread over too many tiles to go
// through.
bool tilesOf(const AtNode* mesh, std::vector<int>* tiles, std::string* error);

// Renders the scene once per tile of the render camera's mesh: sets the
// camera's "udim" and calls `renderOnce` with the outputs named for that
// tile. The camera must be a bake camera (one with the parameters "udim"
// and "input_object"). Returns 0, or the exit code of the first failure: 2
// for outputs that do not all hold the token, 1 when there is nothing to
// bake, else what `renderOnce` returned.
int renderTiles(const std::vector<std::string>& outputs,
                const std::function<int(const std::vector<std::string>&)>& renderOnce);

}  // namespace udim
