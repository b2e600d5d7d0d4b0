// The renderer's own outputs: depth along the view axis, normal and
// position by the closest sample, and ID mattes that a compositor's decoder
// (written here, apart from the renderer's code) pulls back out of the
// files; regions, streaming, half floats and the tile merge keep them.
#include <dirent.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cryptomatte.h"
#include "test_support.h"
#include "tile_merge.h"

using testing_support::runCommand;
using testing_support::Session;
using testing_support::setRegion;

namespace {

// The order here is the order of the layers: renderKeeping and the tile renders below both append
// these after the registered channels, and the merged file is compared with the full one channel
// by channel.
const std::vector<std::string> kAll = {"Z", "N", "P", "crypto_object", "crypto_material",
                                       "crypto_asset"};

// A render that keeps `names` (the registered channels as well when
// `withChannels`).
bool renderKeeping(host::Image* img, std::vector<std::string> names, bool withChannels = false) {
  if (withChannels) {
    // The channels are registered as the scene is prepared.
    if (!host::prepareScene()) return false;
    // Read only once the scene is prepared; asked for earlier, the list could lack the channels
    // this scene brings.
    const std::vector<std::string> registered = host::registeredChannels();
    // Registered channels go in front, as in the tile renders of MergedMattes, so that the files
    // end up with equal channel lists.
    names.insert(names.begin(), registered.begin(), registered.end());
  }
  host::RenderControl control;
  // The control holds a pointer to the by-value parameter, which lives until render has returned.
  control.channels = &names;
  return host::render(img, nullptr, control);
}

// Pixels are stored row by row with the layer's channels interleaved: at width 33 with three
// channels, x 2, y 1, k 1 is (33 + 2) * 3 + 1 = 106. An absent layer gives NaN, which fails an
// EXPECT_EQ or EXPECT_NEAR instead of passing for a value.
float layerValue(const host::Image& img, const std::string& layer, int x, int y, size_t k) {
  const host::Image::Layer* l = img.layer(layer);
  if (!l) return std::nanf("");
  const size_t n = l->channelNames.size();
  return l->pixels[(static_cast<size_t>(y) * img.width + x) * n + k];
}

AtVector layerVector(const host::Image& img, const std::string& layer, int x, int y) {
  return {layerValue(img, layer, x, y, 0), layerValue(img, layer, x, y, 1),
          layerValue(img, layer, x, y, 2)};
}

// std::to_string writes six decimals, so a corner reaches the scene rounded to about 1e-6, well
// inside the depth tolerance of 7e-5 used below.
std::string vec(const AtVector& v) {
  return std::to_string(v.x) + " " + std::to_string(v.y) + " " + std::to_string(v.z);
}

// ---- depth ------------------------------------------------------------------------

TEST(DepthOutput, IsTheViewAxisDepthOfAPlaneExactlyAndInfinityWhereNothingIsHit) {
  // A plane square to the view axis at distance d covers the left half of
  // the view: along the rays its distance varies, along the axis it does not.
  const float d = 7.25f;
  // The vectors repeat in numbers what `node` says in scene syntax. The wall is built from the
  // vectors and seen through the node, so the two have to be changed together.
  struct Camera {
    const char* name;
    AtVector eye, forward, right, up;
    std::string node;
  };
  // The turned camera looks from 1 2 3 to 2 2 2, along (1, 0, -1). At unit length that is (s, 0,
  // -s), with (s, 0, s) to its right.
  const float s = std::sqrt(0.5f);
  const Camera kCameras[] = {
      {"straight", {0, 0, 0}, {0, 0, -1}, {1, 0, 0}, {0, 1, 0},
       "persp_camera { name cam position 0 0 0 look_at 0 0 -1 fov 60 }"},
      {"turned", {1, 2, 3}, {s, 0, -s}, {s, 0, s}, {0, 1, 0},
       "persp_camera { name cam position 1 2 3 look_at 2 2 2 fov 60 }"},
      {"orthographic", {0, 0, 0}, {0, 0, -1}, {1, 0, 0}, {0, 1, 0},
       "ortho_camera { name cam position 0 0 0 look_at 0 0 -1 screen_window_min -3 -3 "
       "screen_window_max 3 3 }"},
  };
  for (const Camera& c : kCameras) {
    SCOPED_TRACE(c.name);
    // One session per camera, as each pass loads nodes with the same names.
    Session session;
    const AtVector centre = c.eye + c.forward * d;
    // The right-hand corners have no sideways offset, so the wall ends on the view axis. The other
    // sides lie 50 units out, far beyond the view: 60 degrees reach 7.25 * tan 30 = 4.2 units from
    // the axis, and the orthographic window 3.
    const AtVector corners[4] = {centre - c.right * 50.0f - c.up * 50.0f,
                                 centre + c.right * 0.0f - c.up * 50.0f,
                                 centre + c.right * 0.0f + c.up * 50.0f,
                                 centre - c.right * 50.0f + c.up * 50.0f};
    // With an odd width of 33 the axis runs through the middle of column 16, so the wall's edge
    // cuts through pixels instead of falling between two columns.
    ASSERT_TRUE(session.load(
        "options { xres 33 yres 17 AA_samples 3 filter gaussian camera cam }\n" + c.node +
        "\npolymesh { name wall nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 vlist 4 1 POINT " +
        vec(corners[0]) + " " + vec(corners[1]) + " " + vec(corners[2]) + " " + vec(corners[3]) +
        " shader grey }\nlambert { name grey }\n"));
    host::Image img;
    ASSERT_TRUE(renderKeeping(&img, {"Z"}));
    // Counted so that the test cannot pass on an image that lacks edges or misses.
    int edges = 0, misses = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        const float z = layerValue(img, "Z", x, y, 0), a = testing_support::pixel(img, x, y).a;
        if (a == 0.0f) {
          EXPECT_EQ(z, std::numeric_limits<float>::infinity()) << x << ", " << y;
          ++misses;
          continue;
        }
        // The distance along a ray would fail this: 30 degrees off the axis it is 7.25 / cos 30 =
        // 8.37. A depth averaged with an infinite miss would fail as well.
        EXPECT_NEAR(z, d, 1e-5f * d) << x << ", " << y;
        if (a < 0.99f) ++edges;  // not blended with the misses beside it
      }
    EXPECT_GT(edges, 10);
    EXPECT_GT(misses, 100);
    EXPECT_EQ(session.errors(), 0);
  }
}

// ---- normal and position --------------------------------------------------------

TEST(NormalAndPositionOutputs, LieExactlyOnASphereAtEveryPixel) {
  Session session;
  ASSERT_TRUE(session.load(R"(
options { xres 40 yres 30 AA_samples 3 filter gaussian filter_width 3 camera cam }
persp_camera { name cam position 0.5 1 2 look_at 0.3 -0.2 -4 fov 40 }
sphere { name ball center 0.3 -0.2 -4 radius 1.5 shader grey }
lambert { name grey }
)"));
  host::Image img;
  ASSERT_TRUE(renderKeeping(&img, {"N", "P", "Z"}));
  // These repeat the centre and the eye of the scene text above. The camera looks at the sphere's
  // centre, so the normalised difference is also its view axis.
  const AtVector c{0.3f, -0.2f, -4.0f}, eye{0.5f, 1.0f, 2.0f};
  const AtVector forward = AiV3Normalize(c - eye);
  int edges = 0, hits = 0, misses = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
      const AtVector N = layerVector(img, "N", x, y), P = layerVector(img, "P", x, y);
      const float z = layerValue(img, "Z", x, y, 0), a = testing_support::pixel(img, x, y).a;
      // Decided by depth and not by alpha: the filter is three pixels wide, so alpha above zero
      // does not prove that one of this pixel's own samples hit.
      if (z == std::numeric_limits<float>::infinity()) {
        // None of the pixel's own samples hit (the filter may still bring
        // it some alpha from its neighbours').
        EXPECT_TRUE(AiV3IsZero(N) && AiV3IsZero(P));
        ++misses;
        continue;
      }
      ++hits;
      if (a < 0.99f) ++edges;
      // Averaging two points of a sphere gives a point inside it, closer to the centre than 1.5,
      // so a filtered position shows up here at once.
      EXPECT_NEAR(AiV3Length(P - c), 1.5f, 1e-5f);  // a point of the sphere, not a blend
      // On a sphere the outward unit normal is the offset from the centre divided by the radius,
      // which ties N to the very point that P holds.
      EXPECT_TRUE(testing_support::vecNear(N, (P - c) / 1.5f, 1e-5f));
      // Projecting P on the view axis has to give Z, so the two outputs must come from the same
      // sample. The tolerance grows with the depth.
      EXPECT_NEAR(z, AiV3Dot(P - eye, forward), 1e-5f * z);
    }
  EXPECT_GT(hits, 200);
  EXPECT_GT(misses, 100);
  EXPECT_GT(edges, 10);
}

// ---- ID mattes -----------------------------------------------------------------

// What a compositor's reader makes of a file's ID matte: the manifest found
// by its layer name, and per pixel each ID's coverage.
struct Matte {
  // IDs are kept as bits because a hash stored in a float may be a NaN, which does not even equal
  // itself and could not serve as a map key.
  std::map<std::string, uint32_t> manifest;  // name -> ID bits
  int width = 0, height = 0;
  // Row by row, with the same index as `alpha`; a pixel without coverage has an empty map.
  std::vector<std::map<uint32_t, float>> pixels;
  std::vector<float> alpha;
};

// Copies the representation and does not convert the value: 1.0f gives 0x3f800000, not 1.
uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Each failure uses the comma operator to set *why and then return false. Results are added to *m
// without clearing it, so pass a fresh Matte.
bool readMatte(const std::string& path, const std::string& layer, Matte* m, std::string* why) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) return *why = "cannot open " + path, false;
  const OIIO::ImageSpec spec = in->spec();
  std::string key;
  for (const OIIO::ParamValue& p : spec.extra_attribs) {
    const std::string n = p.name().string();
    if (n.size() > 17 && n.compare(0, 12, "cryptomatte/") == 0 && n.substr(19) == "/name" &&
        p.get_string() == layer)
      key = n.substr(0, 19);
  }
  if (key.empty()) return *why = "no matte named " + layer, false;
  // The decoding below takes a float's bits as the ID, which holds only for this conversion.
  if (spec.get_string_attribute(key + "/hash") != "MurmurHash3_32" ||
      spec.get_string_attribute(key + "/conversion") != "uint32_to_float32")
    return *why = "not a hash this reader knows", false;
  const std::string json = spec.get_string_attribute(key + "/manifest");
  // Takes names free of quotes and backslashes, each with exactly eight lowercase hex digits:
  // "ball":"12345678" becomes ball with 0x12345678. Entries of another form are passed over.
  static const std::regex entry("\"([^\"\\\\]*)\":\"([0-9a-f]{8})\"");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), entry); it != std::sregex_iterator();
       ++it)
    m->manifest[(*it)[1]] = static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16));
  std::vector<float> px(static_cast<size_t>(spec.image_pixels()) * spec.nchannels);
  if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, px.data()))
    return *why = in->geterror(), false;
  std::vector<int> ranks;  // channel pairs (id, coverage) in rank order
  // Layers are numbered from 00, and the first number without an .R channel ends the search.
  for (int part = 0;; ++part) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%02d.R", layer.c_str(), part);
    const int r = spec.channelindex(name);
    if (r < 0) break;
    // R and B hold IDs, G and A the coverages that go with them, so one layer gives two pairs.
    // Indices are looked up by name, so the order of the channels in the file does not matter.
    for (const char* c : {".R", ".G", ".B", ".A"}) {
      std::snprintf(name, sizeof name, "%s%02d%s", layer.c_str(), part, c);
      ranks.push_back(spec.channelindex(name));
    }
  }
  if (ranks.empty()) return *why = "no rank channels", false;
  m->width = spec.width;
  m->height = spec.height;
  const int a = spec.channelindex("A");
  for (size_t p = 0; p < static_cast<size_t>(spec.image_pixels()); ++p) {
    std::map<uint32_t, float> ids;
    for (size_t k = 0; k + 1 < ranks.size(); k += 2) {
      const float cov = px[p * spec.nchannels + ranks[k + 1]];
      // Pairs without coverage are empty ranks and are left out. The edge test below relies on
      // this: a pixel showing a single object has a map of size one.
      if (cov != 0.0f) ids[bitsOf(px[p * spec.nchannels + ranks[k]])] += cov;
    }
    m->pixels.push_back(ids);
    m->alpha.push_back(px[p * spec.nchannels + a]);
  }
  return true;
}

// Renders the showcase once for the whole suite; the tests only read the file, so their order does
// not matter.
class ShowcaseMattes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/ombrix_mattes_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // As a user renders it, from the repository (the light map's path is
    // relative to it), streamed to the file.
    const std::string cmd = std::string("cd ") + OMBRIX_SCENES_DIR + "/.. && " + OMBRIX_RENDER_EXE +
                            " scenes/showcase.ass -q -r 320 180 --aov "
                            "Z,N,P,crypto_object,crypto_material,crypto_asset -o " + file();
    const auto r = runCommand(cmd);
    ASSERT_EQ(r.code, 0) << r.output;
  }
  static void TearDownTestSuite() {
    // rmdir removes only an empty directory, so the file goes first.
    std::remove(file().c_str());
    rmdir(dir_.c_str());
  }
  static std::string file() { return dir_ + "/showcase.exr"; }
  static std::string dir_;
};
std::string ShowcaseMattes::dir_;

TEST_F(ShowcaseMattes, ManifestListsEveryShapeUnderItsHash) {
  Matte m;
  std::string why;
  ASSERT_TRUE(readMatte(file(), "crypto_object", &m, &why)) << why;
  Session session;
  // The expected names come from loading the scene here, independently of the file that the
  // command wrote.
  ASSERT_TRUE(host::loadScene(std::string(OMBRIX_SCENES_DIR) + "/showcase.ass"));
  std::set<std::string> shapes;
  AtNodeIterator* it = AiUniverseGetNodeIterator(AI_NODE_SHAPE);
  while (!AiNodeIteratorFinished(it)) shapes.insert(AiNodeGetName(AiNodeIteratorGetNext(it)));
  AiNodeIteratorDestroy(it);
  std::set<std::string> listed;
  for (const auto& kv : m.manifest) listed.insert(kv.first);
  EXPECT_EQ(listed, shapes);
  // Keeps two empty sets from counting as a match.
  EXPECT_GT(shapes.size(), 15u);
  // Equal names say nothing about the hashes, so one is pinned to a known value.
  EXPECT_EQ(m.manifest.at("ground"), 0xc5b51edeu);  // tests/data/murmur3_vectors.py
}

TEST_F(ShowcaseMattes, CoveragesAddUpToTheAlphaAndEdgesFollowIt) {
  for (const std::string layer : {"crypto_object", "crypto_material", "crypto_asset"}) {
    SCOPED_TRACE(layer);
    Matte m;
    std::string why;
    ASSERT_TRUE(readMatte(file(), layer, &m, &why)) << why;
    // An ID with coverage in a pixel must be one the manifest can name; others count as bad.
    std::set<uint32_t> known;
    for (const auto& kv : m.manifest) known.insert(kv.second);
    int bad = 0, edges = 0, soloEdges = 0;
    for (size_t p = 0; p < m.pixels.size(); ++p) {
      float sum = 0.0f;
      for (const auto& kv : m.pixels[p]) {
        sum += kv.second;
        if (!known.count(kv.first)) ++bad;
      }
      const float a = m.alpha[p];
      // The increment runs only on a mismatch, and its result limits the messages: from the fifth
      // bad count on, mismatches are still counted but no longer printed.
      if (std::fabs(sum - a) > 1e-5f && ++bad < 5)
        ADD_FAILURE() << "pixel " << p % m.width << ", " << p / m.width << ": coverage " << sum
                      << ", alpha " << a;
      if (a > 0.02f && a < 0.98f) {
        ++edges;
        // An object's edge against the sky: its matte is the alpha.
        if (m.pixels[p].size() == 1) {
          ++soloEdges;
          EXPECT_NEAR(m.pixels[p].begin()->second, a, 1e-5f);
        }
      }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(edges, 100);
    // Guards the check above, which runs only for partly covered pixels with a single ID.
    EXPECT_GT(soloEdges, 30);
  }
}

TEST_F(ShowcaseMattes, EachObjectsMatteCoversItAndTheHoldoutHasNone) {
  Matte m;
  std::string why;
  ASSERT_TRUE(readMatte(file(), "crypto_object", &m, &why)) << why;
  // The holdout adds no alpha, so it has no coverage; every other sphere
  // of the front row is pulled whole, fully covered at its middle.
  const uint32_t holdout = m.manifest.at("uber_holdout_sphere");
  int full = 0;
  for (const auto& px : m.pixels) {
    // readMatte drops pairs of zero coverage, so this states that the holdout covers nothing, not
    // that its ID is missing from the channels.
    EXPECT_EQ(px.count(holdout), 0u);
    const auto it = px.find(m.manifest.at("uber_diffuse_sphere"));
    if (it != px.end() && it->second > 1.0f - 1e-5f) ++full;
  }
  EXPECT_GT(full, 20);
}

TEST(IdMattes, DefaultFilesHaveNoneAndTheDepthOptionSetsTheLayers) {
  Session session;
  ASSERT_TRUE(session.load(testing_support::tileScene(20, 16)));
  host::Image img;
  ASSERT_TRUE(host::render(&img));  // every registered channel, nothing of the renderer's own
  EXPECT_TRUE(img.layers.empty());
  EXPECT_TRUE(img.header.metadata.empty());

  // A layer holds two ranks, so the depth is halved and rounded up: 6 gives 3 layers, 3 gives 2.
  // Out-of-range values are clamped with a warning: 0 still gives one layer, 100 stops at 16.
  const struct {
    int depth, layers;
    bool warned;
  } kCases[] = {{6, 3, false}, {1, 1, false}, {3, 2, false}, {0, 1, true}, {100, 16, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("cryptomatte_depth " + std::to_string(c.depth));
    AiNodeSetInt(AiUniverseGetOptions(), "cryptomatte_depth", c.depth);
    // The session's count runs on through the loop, so only an increase belongs to this depth.
    const int before = session.count(AI_SEVERITY_WARNING, "cryptomatte_depth");
    ASSERT_TRUE(renderKeeping(&img, {"crypto_object"}));
    // The image is reused from case to case, so a single layer also shows that a render replaces
    // the earlier ones.
    ASSERT_EQ(img.layers.size(), 1u);
    EXPECT_EQ(img.layers[0].channelNames.size(), static_cast<size_t>(4 * c.layers));
    // Numbers have two digits and start at 00: three layers end in "crypto_object02.A", sixteen in
    // "crypto_object15.A".
    EXPECT_EQ(img.layers[0].channelNames.back(),
              "crypto_object" + std::string(c.layers <= 10 ? "0" : "") +
                  std::to_string(c.layers - 1) + ".A");
    EXPECT_EQ(session.count(AI_SEVERITY_WARNING, "cryptomatte_depth") > before, c.warned);
  }
}

TEST(IdMattes, HalfFloatFilesKeepIdsWhole) {
  Session session;
  ASSERT_TRUE(session.load(testing_support::tileScene(24, 16)));
  host::Image img;
  ASSERT_TRUE(renderKeeping(&img, kAll));
  char tmpl[] = "/tmp/ombrix_half_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/half.exr";
  host::WriteOptions options;
  options.half = true;
  ASSERT_TRUE(host::writeImage(img, path, options));
  OIIO::ImageSpec spec;
  std::vector<float> px;
  ASSERT_TRUE(testing_support::readFloats(path, &spec, &px));
  EXPECT_EQ(spec.channelformat(spec.channelindex("Z")), OIIO::TypeDesc::HALF);
  EXPECT_EQ(spec.channelformat(spec.channelindex("N.R")), OIIO::TypeDesc::HALF);
  // Rounding to half would change the bits and with them the ID, so this layer stays at full
  // precision while Z and N shrink.
  EXPECT_EQ(spec.channelformat(spec.channelindex("crypto_object00.R")), OIIO::TypeDesc::FLOAT);
  const host::Image::Layer* l = img.layer("crypto_object");
  ASSERT_TRUE(l);
  // Compared as bits, since an ID that happens to be a NaN would differ from itself as a float.
  // The coverages are held to the same standard.
  for (size_t k = 0; k < l->channelNames.size(); ++k) {
    const int c = spec.channelindex(l->channelNames[k]);
    ASSERT_GE(c, 0);
    for (size_t p = 0; p < static_cast<size_t>(img.width) * img.height; ++p)
      ASSERT_EQ(bitsOf(px[p * spec.nchannels + c]), bitsOf(l->pixels[p * l->channelNames.size() + k]))
          << l->channelNames[k] << " pixel " << p;
  }
  std::remove(path.c_str());
  rmdir(tmpl);
}

// ---- regions, streaming and the merge ---------------------------------------------

// Two shapes and a transparent one over a gaussian filter wider than a
// pixel, so that tiles share IDs and samples across their borders.
std::string tilesWithMattes() {
  // Only the box declares crypto_asset, so its asset is "set" while the veil's comes from its
  // name, "props". The veil's opacity of 0.4 lets the shapes behind it share its pixels.
  return testing_support::tileScene(40, 30) + R"(
polymesh { name "props/box" nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
  vlist 4 1 POINT -2 -1 -1  2 -1 -1  2 -1 1  -2 -1 1 shader grey
  declare crypto_asset constant STRING crypto_asset "set" }
sphere { name "props/veil" center 0.8 0.3 1.2 radius 0.5 shader thin opaque off }
lambert { name grey }
lambert { name thin opacity 0.4 0.4 0.4 }
)";
}

// Both corners are inclusive: columns 0 to 17 and 18 to 39 make up the 40 of the frame, rows 0 to
// 12 and 13 to 29 its 30.
struct Box {
  int x0, y0, x1, y1;
};
const Box kTiles[] = {{0, 0, 17, 12}, {18, 0, 39, 12}, {0, 13, 17, 29}, {18, 13, 39, 29}};

// Renders the scene whole, as four tile files and as a region, once for the suite. Tests may add
// files under other names, but must leave the shared ones unchanged.
class MergedMattes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ombrix_merge_mattes_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Session s;
    ASSERT_TRUE(s.load(tilesWithMattes()));
    // The full frame comes before the first setRegion, because nothing here lifts a region again.
    ASSERT_TRUE(renderKeeping(&full_, kAll, true));
    ASSERT_TRUE(host::writeImage(full_, path("full.exr")));
    // The tiles streamed, in bands of a bucket row.
    for (int i = 0; i < 4; ++i) {
      setRegion(kTiles[i].x0, kTiles[i].y0, kTiles[i].x1, kTiles[i].y1);
      std::vector<std::string> names = host::registeredChannels();
      names.insert(names.end(), kAll.begin(), kAll.end());
      host::Image shape;
      std::unique_ptr<host::ImageStream> st;
      host::RenderControl control;
      control.channels = &names;
      // The 13 rows of an upper tile fit in one band; the 17 of a lower one need at least two, so
      // the stream is also written in pieces.
      control.rowsPerBand = 16;
      control.rows = [&](const host::Image& rows) {
        // Opened at the first band, because `shape` describes the tile only once render has begun
        // to fill it.
        if (!st) st = std::make_unique<host::ImageStream>(tile(i), shape);
        return st->write(rows);
      };
      ASSERT_TRUE(host::render(&shape, nullptr, control));
      // The header is handed over after the render, when it is complete. A null stream means that
      // no band ever arrived.
      ASSERT_TRUE(st && st->finish(&shape.header));
    }
    // A region, held whole.
    setRegion(10, 5, 25, 20);
    // Columns 10 to 25 and rows 5 to 20, a 16 by 16 window that crosses both seams between the
    // tiles.
    ASSERT_TRUE(renderKeeping(&region_, kAll, true));
    EXPECT_EQ(s.errors(), 0);
  }
  static void TearDownTestSuite() {
    // The tests leave differing sets of files, so the directory is swept. Skipping names that
    // begin with a dot spares "." and "..", and a failed opendir skips the loop.
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') std::remove(path(e->d_name).c_str());
    if (d) closedir(d);
    rmdir(dir_.c_str());
  }
  static std::string path(const std::string& name) { return dir_ + "/" + name; }
  static std::string tile(int i) { return path("tile" + std::to_string(i) + ".exr"); }
  static std::vector<std::string> tiles() { return {tile(0), tile(1), tile(2), tile(3)}; }
  // Copies `from` to `to` with one attribute changed.
  static void rewrite(const std::string& from, const std::string& to, const std::string& name,
                      const std::string& value) {
    OIIO::ImageSpec spec;
    std::vector<float> px;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(testing_support::readFloats(from, &spec, &px));
    spec.attribute(name, value);
    auto out = OIIO::ImageOutput::create(to);
    ASSERT_TRUE(out && out->open(to, spec) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) &&
                out->close());
  }
  // Finds the attribute whose value is the layer's name and cuts the five characters of "/name"
  // off its key, leaving the prefix for "/manifest" and "/hash".
  static std::string objectKey() {
    for (const auto& kv : full_.header.metadata)
      if (kv.second == "crypto_object") return kv.first.substr(0, kv.first.size() - 5);
    return "";
  }
  static std::string dir_;
  static host::Image full_, region_;
};
std::string MergedMattes::dir_;
host::Image MergedMattes::full_, MergedMattes::region_;

TEST_F(MergedMattes, FourTilesEqualTheFullRenderBitForBitManifestsIncluded) {
  std::string error;
  ASSERT_TRUE(host::mergeTiles(path("merged.exr"), tiles(), &error)) << error;
  OIIO::ImageSpec a, b;
  std::vector<float> pa, pb;
  ASSERT_TRUE(testing_support::readFloats(path("full.exr"), &a, &pa));
  ASSERT_TRUE(testing_support::readFloats(path("merged.exr"), &b, &pb));
  // Pixel data is interleaved in this order, so the comparison of bytes below means something only
  // if the lists agree.
  ASSERT_EQ(a.channelnames, b.channelnames);
  EXPECT_GE(a.channelindex("crypto_asset02.A"), 0);
  EXPECT_GE(a.channelindex("Z"), 0);
  ASSERT_EQ(pa.size(), pb.size());
  // Bytes, not floats: misses are infinite in Z and an ID may be a NaN.
  EXPECT_EQ(std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(float)), 0);
  int attrs = 0;
  for (const OIIO::ParamValue& p : a.extra_attribs) {
    const std::string n = p.name().string();
    if (n.compare(0, 12, "cryptomatte/") != 0) continue;
    ++attrs;
    EXPECT_EQ(b.get_string_attribute(n), p.get_string()) << n;
  }
  // Three mattes with four attributes each: name, hash, conversion and manifest.
  EXPECT_EQ(attrs, 12);
  // The asset of a shape with a user parameter, else its name up to '/'.
  const std::string assets = a.get_string_attribute("cryptomatte/28322e9/manifest");
  // The quotes make these whole names, so "props/box" would not pass for "props".
  EXPECT_NE(assets.find("\"set\""), std::string::npos) << assets;
  EXPECT_NE(assets.find("\"props\""), std::string::npos) << assets;
  EXPECT_NE(assets.find("\"ball\""), std::string::npos) << assets;
}

TEST_F(MergedMattes, ARegionEqualsTheFullFramesPixels) {
  ASSERT_EQ(region_.layers.size(), kAll.size());
  for (size_t l = 0; l < kAll.size(); ++l) {
    const host::Image::Layer& r = region_.layers[l];
    const host::Image::Layer* f = full_.layer(r.name);
    ASSERT_TRUE(f);
    const size_t n = r.channelNames.size();
    for (int y = 0; y < region_.height; ++y)
      for (int x = 0; x < region_.width; ++x) {
        // Shifts by the region's origin: its first pixel is column 10, row 5 of the frame, index 5
        // * 40 + 10 = 210.
        const size_t fp = static_cast<size_t>(y + region_.y) * full_.width + (x + region_.x);
        const size_t rp = static_cast<size_t>(y) * region_.width + x;
        ASSERT_EQ(std::memcmp(&r.pixels[rp * n], &f->pixels[fp * n], n * sizeof(float)), 0)
            << r.name << " at " << x + region_.x << ", " << y + region_.y;
      }
  }
  // The manifest is part of this, so a region lists the names of the whole scene and not just
  // those it shows.
  EXPECT_EQ(region_.header.metadata, full_.header.metadata);
}

TEST_F(MergedMattes, ManifestsAreJoinedAndTilesThatDisagreeRefused) {
  const std::string key = objectKey() + "/manifest";
  // Tiles that each list part of the names merge to the list of all.
  rewrite(tile(0), path("part0.exr"), key, "{\"ball\":\"" + host::crypto::hex8(
                                               host::crypto::idBits(host::crypto::idOfName("ball"))) +
                                               "\"}");
  // An empty manifest is valid. Tile 0 now lists only "ball" and tile 1 nothing, so the remaining
  // names have to come from tiles 2 and 3.
  rewrite(tile(1), path("part1.exr"), key, "{}");
  std::string error;
  ASSERT_TRUE(host::mergeTiles(path("joined.exr"),
                               {path("part0.exr"), path("part1.exr"), tile(2), tile(3)}, &error))
      << error;
  auto in = OIIO::ImageInput::open(path("joined.exr"));
  ASSERT_TRUE(in);
  // Compared as text, so the joined names must also come out in the order of a full render.
  EXPECT_EQ(in->spec().get_string_attribute(key),
            OIIO::ImageInput::open(path("full.exr"))->spec().get_string_attribute(key));

  // One name, two IDs: refused, naming the tiles, nothing written.
  rewrite(tile(1), path("wrong.exr"), key, "{\"ball\":\"12345678\"}");
  EXPECT_FALSE(host::mergeTiles(path("refused.exr"), {tile(0), path("wrong.exr"), tile(2), tile(3)},
                                &error));
  EXPECT_NE(error.find("'ball' different IDs"), std::string::npos) << error;
  EXPECT_NE(error.find("wrong.exr"), std::string::npos) << error;
  // Holds only while no other test writes a file of this name into the shared directory.
  EXPECT_FALSE(testing_support::exists(path("refused.exr")));

  // A manifest that is not one; mattes named or hashed otherwise.
  rewrite(tile(1), path("broken.exr"), key, "{\"ball\":");
  EXPECT_FALSE(host::mergeTiles(path("refused.exr"), {tile(0), path("broken.exr"), tile(2), tile(3)},
                                &error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
  // The pixels and the manifest still agree here; a different hash name alone must be enough for a
  // refusal.
  rewrite(tile(1), path("other_hash.exr"), objectKey() + "/hash", "md5");
  EXPECT_FALSE(host::mergeTiles(path("refused.exr"),
                                {tile(0), path("other_hash.exr"), tile(2), tile(3)}, &error));
  EXPECT_NE(error.find("different ID mattes"), std::string::npos) << error;
  // Checked once for both of the last two refusals, which were given the same output path.
  EXPECT_FALSE(testing_support::exists(path("refused.exr")));
}

}  // namespace
