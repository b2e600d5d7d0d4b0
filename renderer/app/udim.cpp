// Baking every UV tile of a mesh: which tiles its UVs cover, and one render
// per tile.
#include "udim.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "render_host.h"

namespace udim {

namespace {

// Tiles run 1001 to 9999: ten along u, 900 rows along v.
constexpr int kColumns = 10;
constexpr int kRows = 900;
constexpr int kLastTile = 9999;
// Square-against-triangle tests allowed before the UVs count as spread too
// far (a UV layout of real tiles needs one or two per triangle).
constexpr uint64_t kMaxTests = uint64_t(100) * 1000 * 1000;

struct UV {
  double u, v;
};

// Whether the triangle (a, b, c) and the open square [x, x + 1] x [y, y + 1]
// share some area: no axis of the square and no edge of the triangle
// separates them (touching does not count as sharing).
bool coversSquare(const UV t[3], double x, double y) {
  const double minU = std::min({t[0].u, t[1].u, t[2].u}), maxU = std::max({t[0].u, t[1].u, t[2].u});
  const double minV = std::min({t[0].v, t[1].v, t[2].v}), maxV = std::max({t[0].v, t[1].v, t[2].v});
  if (maxU <= x || minU >= x + 1 || maxV <= y || minV >= y + 1) return false;
  const double area = (t[1].u - t[0].u) * (t[2].v - t[0].v) - (t[2].u - t[0].u) * (t[1].v - t[0].v);
  const double sign = area > 0 ? 1.0 : -1.0;
  const UV square[4] = {{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}};
  for (int e = 0; e < 3; ++e) {
    const UV a = t[e], b = t[(e + 1) % 3];
    // Inside the triangle is where the edge function has the sign of the area.
    bool allOutside = true;
    for (const UV& p : square) {
      const double f = sign * ((b.u - a.u) * (p.v - a.v) - (b.v - a.v) * (p.u - a.u));
      if (f > 0) {
        allOutside = false;
        break;
      }
    }
    if (allOutside) return false;
  }
  return true;
}

// The node in a node parameter of the options.
AtNode* renderCamera() {
  return static_cast<AtNode*>(AiNodeGetPtr(AiUniverseGetOptions(), "camera"));
}

bool hasParameter(const AtNode* node, const char* name) {
  return AiNodeEntryLookUpParameter(AiNodeGetNodeEntry(node), name) != nullptr;
}

}  // namespace

bool namesTiles(const std::vector<std::string>& outputs) {
  for (const std::string& o : outputs)
    if (o.find(kToken) != std::string::npos) return true;
  return false;
}

std::string expand(const std::string& name, int tile) {
  const std::string token = kToken, number = std::to_string(tile);
  std::string out;
  size_t start = 0;
  for (size_t at; (at = name.find(token, start)) != std::string::npos; start = at + token.size())
    out += name.substr(start, at - start) + number;
  return out + name.substr(start);
}

bool tilesOf(const AtNode* mesh, std::vector<int>* tiles, std::string* error) {
  tiles->clear();
  const AtArray* nsides = AiNodeGetArray(mesh, "nsides");
  const AtArray* vidxs = AiNodeGetArray(mesh, "vidxs");
  const AtArray* uvidxs = AiNodeGetArray(mesh, "uvidxs");
  const AtArray* uvlist = AiNodeGetArray(mesh, "uvlist");
  const unsigned nUV = AiArrayGetNumElements(uvlist);
  if (nUV == 0) return true;
  // UVs by vertex when uvidxs is empty.
  const AtArray* idx = AiArrayGetNumElements(uvidxs) > 0 ? uvidxs : vidxs;
  const unsigned nIdx = AiArrayGetNumElements(idx);
  const unsigned nPolys = AiArrayGetNumElements(nsides);

  std::set<int> found;
  uint64_t tests = 0;
  auto addTriangle = [&](unsigned c0, unsigned c1, unsigned c2) {
    const unsigned k[3] = {AiArrayGetUInt(idx, c0), AiArrayGetUInt(idx, c1),
                           AiArrayGetUInt(idx, c2)};
    UV t[3];
    for (int i = 0; i < 3; ++i) {
      if (k[i] >= nUV) return true;
      const AtPoint2 p = AiArrayGetPnt2(uvlist, k[i]);
      t[i] = {p.x, p.y};
      if (!std::isfinite(t[i].u) || !std::isfinite(t[i].v)) return true;
    }
    const double minU = std::min({t[0].u, t[1].u, t[2].u}), maxU = std::max({t[0].u, t[1].u, t[2].u});
    const double minV = std::min({t[0].v, t[1].v, t[2].v}), maxV = std::max({t[0].v, t[1].v, t[2].v});
    const int x0 = std::max(0, static_cast<int>(std::floor(std::max(minU, -1.0))));
    const int x1 = std::min(kColumns - 1, static_cast<int>(std::floor(std::min(maxU, 1e6))));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::max(minV, -1.0))));
    const int y1 = std::min(kRows - 1, static_cast<int>(std::floor(std::min(maxV, 1e6))));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        if (++tests > kMaxTests) return false;
        const int tile = 1001 + x + kColumns * y;
        if (tile <= kLastTile && coversSquare(t, x, y)) found.insert(tile);
      }
    return true;
  };

  bool ok = true;
  if (nPolys > 0) {
    uint64_t first = 0;
    for (unsigned p = 0; p < nPolys && ok; ++p) {
      const unsigned n = AiArrayGetUInt(nsides, p);
      for (unsigned i = 1; i + 1 < n && ok; ++i) {
        if (first + i + 1 >= nIdx) break;
        ok = addTriangle(static_cast<unsigned>(first), static_cast<unsigned>(first + i),
                         static_cast<unsigned>(first + i + 1));
      }
      first += n;
      if (first >= nIdx) break;
    }
  } else {
    for (unsigned c = 0; c + 2 < nIdx && ok; c += 3) ok = addTriangle(c, c + 1, c + 2);
  }
  if (!ok) {
    *error = "the UVs of '" + std::string(AiNodeGetName(mesh)) +
             "' spread over too many tiles to go through";
    return false;
  }
  tiles->assign(found.begin(), found.end());
  return true;
}

int renderTiles(const std::vector<std::string>& outputs,
                const std::function<int(const std::vector<std::string>&)>& renderOnce) {
  for (const std::string& o : outputs)
    if (o.find(kToken) == std::string::npos) {
      AiMsgError("-o '%s': with %s in one output name, every output name needs it", o.c_str(),
                 kToken);
      return 2;
    }
  AtNode* camera = renderCamera();
  if (!camera || !hasParameter(camera, "udim") || !hasParameter(camera, "input_object")) {
    AiMsgError("-o '%s': %s needs a bake camera (one with a udim parameter) as the render camera",
               outputs.front().c_str(), kToken);
    return 1;
  }
  // Meshes read from files get their lists when the scene is first prepared.
  if (!host::prepareScene()) return 1;
  const char* meshName = AiNodeGetStr(camera, "input_object");
  const AtNode* mesh = AiNodeLookUpByName(meshName);
  std::vector<int> tiles;
  std::string error;
  if (mesh && AiNodeIs(mesh, "polymesh") && !tilesOf(mesh, &tiles, &error)) {
    AiMsgError("-o '%s': %s", outputs.front().c_str(), error.c_str());
    return 1;
  }
  if (tiles.empty()) {
    AiMsgError("-o '%s': the bake camera's mesh '%s' has no UVs in any tile (1001 to 9999); "
               "nothing to bake",
               outputs.front().c_str(), meshName ? meshName : "");
    return 1;
  }
  std::string list;
  for (int t : tiles) list += (list.empty() ? "" : ", ") + std::to_string(t);
  AiMsgInfo("baking %zu tile%s of '%s': %s", tiles.size(), tiles.size() == 1 ? "" : "s",
            meshName, list.c_str());
  for (int tile : tiles) {
    AiNodeSetInt(camera, "udim", tile);
    std::vector<std::string> named;
    for (const std::string& o : outputs) named.push_back(expand(o, tile));
    const int rc = renderOnce(named);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace udim
