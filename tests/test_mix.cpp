// The layer mixer ombrix_mix: its parameters and channels, the selection of
// layers, which inputs it evaluates and in what order, the height fold, the
// bumped normal it leaves behind, and the blending of colour and channels.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "aov_channels.h"
#include "mix_layers.h"
#include "host_test_nodes.h"
#include "test_support.h"

using testing_support::rgbaNear;
using testing_support::rgbNear;
using testing_support::loadPluginWithoutMetadataFile;
using testing_support::Session;
using testing_support::vecNear;
namespace aov = ombrix::aov;

namespace {

// Stands in as a layer weight that compares false with everything, so neither a test for zero nor
// a test for at least 1 holds for it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- probes: inputs that log every evaluation ------------------------------------------

struct Read {
  // Names the input that was read; the tests compare these tags, in order, with the reads they
  // want.
  std::string tag;
  AtVector N;  // the shading normal the input saw
};
// One log shared by both probe types, appended to in evaluation order. It is not emptied by an
// evaluation, so the tests clear it right before the call they measure; otherwise reads from an
// earlier case would be counted too.
std::vector<Read> g_reads;

// Joins the tags with single spaces, so a log of w0 then h0 reads "w0 h0" and can be compared with
// the strings in the case tables. An empty log gives an empty string.
std::string readTags() {
  std::string s;
  for (const Read& r : g_reads) s += (s.empty() ? "" : " ") + r.tag;
  return s;
}

// Returns the earliest read with this tag, or null if that input was not evaluated. The pointer
// goes into g_reads, so it holds only until the log is next cleared or appended to.
const Read* findRead(const std::string& tag) {
  for (const Read& r : g_reads)
    if (r.tag == tag) return &r;
  return nullptr;
}

// "mix_probe": a float input, value + slope * P.x; with `scramble` it leaves
// N and Nf pointing elsewhere, as a careless linked shader might.
void floatProbeParams(AtList* p, AtMetaDataStore*) {
  // The evaluate function reads these by position: tag 0, value 1, slope 2, scramble 3. A new
  // parameter goes at the end, or the indices there must change with it.
  AiNodeParamStr(p, -1, "tag", "");
  AiNodeParamFlt(p, -1, "value", 0.0f);
  AiNodeParamFlt(p, -1, "slope", 0.0f);
  AiNodeParamBool(p, -1, "scramble", false);
}
void floatProbe(AtNode* node, AtShaderGlobals* sg) {
  // The normal is logged before the scramble below, so the entry shows what the caller handed in
  // and not what this probe leaves behind.
  g_reads.push_back({AiShaderEvalParamFuncStr(sg, node, 0), sg->N});
  sg->out.FLT =
      AiShaderEvalParamFuncFlt(sg, node, 1) + AiShaderEvalParamFuncFlt(sg, node, 2) * sg->P.x;
  // (0.6, 0, -0.8) has unit length, since 0.36 + 0.64 = 1, so it passes for a plausible normal. It
  // differs from the normals the tests set up, which makes a missing restore visible.
  if (AiShaderEvalParamFuncBool(sg, node, 3)) sg->N = sg->Nf = AtVector{0.6f, 0.0f, -0.8f};
}

// "mix_color_probe": an RGBA input that writes up to two output channels,
// as a layer's surface shader does.
void colorProbeParams(AtList* p, AtMetaDataStore*) {
  // Each channel name is directly followed by its value, at 2 and 3 and again at 4 and 5; the loop
  // in the evaluate function relies on that pairing.
  AiNodeParamStr(p, -1, "tag", "");
  AiNodeParamRGBA(p, -1, "color", 0.0f, 0.0f, 0.0f, 1.0f);
  AiNodeParamStr(p, -1, "aov_name", "");
  AiNodeParamRGB(p, -1, "aov", 0.0f, 0.0f, 0.0f);
  AiNodeParamStr(p, -1, "aov2_name", "");
  AiNodeParamRGB(p, -1, "aov2", 0.0f, 0.0f, 0.0f);
}
void colorProbe(AtNode* node, AtShaderGlobals* sg) {
  g_reads.push_back({AiShaderEvalParamFuncStr(sg, node, 0), sg->N});
  // Visits the two name parameters and takes the value from the next index. An empty name, the
  // default, writes no channel at all, which the tests need to tell an unwritten channel from a
  // black one.
  for (int i : {2, 4}) {
    const char* name = AiShaderEvalParamFuncStr(sg, node, i);
    if (name && *name) AiAOVSetRGB(sg, name, AiShaderEvalParamFuncRGB(sg, node, i + 1));
  }
  sg->out.RGBA = AiShaderEvalParamFuncRGBA(sg, node, 1);
}

// Makes the two type names known that floatProbeNode and colorProbeNode pass to AiNode, so a test
// calls this before it builds a mixer out of probes.
void registerProbes() {
  ASSERT_TRUE(host_test::registerShader("mix_probe", AI_TYPE_FLOAT, floatProbeParams, floatProbe));
  ASSERT_TRUE(
      host_test::registerShader("mix_color_probe", AI_TYPE_RGBA, colorProbeParams, colorProbe));
}

// Leaves the slope at 0, so the probe returns the same value wherever it is evaluated; slopedMixer
// sets the slope afterwards.
AtNode* floatProbeNode(const std::string& tag, float value, bool scramble = false) {
  AtNode* n = AiNode("mix_probe");
  AiNodeSetStr(n, "tag", tag.c_str());
  AiNodeSetFlt(n, "value", value);
  AiNodeSetBool(n, "scramble", scramble);
  return n;
}

AtNode* colorProbeNode(const std::string& tag, AtRGBA c) {
  AtNode* n = AiNode("mix_color_probe");
  AiNodeSetStr(n, "tag", tag.c_str());
  AiNodeSetRGBA(n, "color", c.r, c.g, c.b, c.a);
  return n;
}

// Turns a parameter index into its declared name, because links are made by name while
// ombrix::mixparam gives indices. If the two disagreed, a probe would be linked to the wrong input
// and its tag would turn up in the wrong place in the log.
const char* paramName(const AtNode* node, int index) {
  return AiParamGetName(AiNodeEntryGetParameter(AiNodeGetNodeEntry(node), index));
}

std::string layerParam(const char* stem, int k) { return stem + std::to_string(k); }

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The log is `before`, then one or more passes of `perBumpCall` (the
// renderer's bump calls the height callback as often as it needs), then
// `after`.
::testing::AssertionResult readsMatch(const std::string& before, const std::string& perBumpCall,
                                      const std::string& after) {
  // Works from the joined string and splits it again, so the log and the wanted sequences are cut
  // into words by the same rule.
  const std::vector<std::string> got = words(readTags());
  const std::vector<std::string> b = words(before), p = words(perBumpCall), a = words(after);
  auto fail = [&] {
    return ::testing::AssertionFailure()
           << "reads: " << readTags() << "\nwant:  " << before << " (" << perBumpCall
           << ")+ " << after;
  };
  // Asks for at least one full pass of the height callback, and also keeps the unsigned
  // subtraction below from wrapping round when the log is too short.
  if (got.size() < b.size() + p.size() + a.size()) return fail();
  // What remains between the fixed head and tail must be whole passes. With "a1 a2 a3 a4" before,
  // "w0 h0" per call and "c0" after, a log of 11 reads leaves 11 - 4 - 1 = 6, three passes; a log
  // of 10 leaves 5 and fails.
  const size_t middle = got.size() - b.size() - a.size();
  // The empty test comes first so that the remainder is not taken with a divisor of zero.
  if (p.empty() || middle % p.size() != 0) return fail();
  for (size_t i = 0; i < b.size(); ++i)
    if (got[i] != b[i]) return fail();
  // The index modulo the pass length compares every pass with the same pattern, so a pass that
  // swaps or skips a read fails even when the total count fits.
  for (size_t i = 0; i < middle; ++i)
    if (got[b.size() + i] != p[i % p.size()]) return fail();
  for (size_t i = 0; i < a.size(); ++i)
    if (got[b.size() + middle + i] != a[i]) return fail();
  return ::testing::AssertionSuccess();
}

// ---- parameters and channels -------------------------------------------------------------

TEST(MixNode, DeclaresTheTwentyThreeParametersInOrderWithoutMetadata) {
  // What the node declares itself: its metadata file's sliders aside.
  Session s(false);
  ASSERT_TRUE(loadPluginWithoutMetadataFile());
  const AtNodeEntry* e = AiNodeEntryLookUp("ombrix_mix");
  ASSERT_NE(e, nullptr);
  // One expected parameter. The type decides which member of the default is compared; the other
  // value columns are ignored for that row.
  struct Row {
    const char* name;
    int type;
    float value;  // floats; bools are all off
    AtRGBA colour;
  };
  const AtRGBA red{0.1f, 0.0f, 0.0f, 0.0f}, none{0.0f, 0.0f, 0.0f, 0.0f};
  const int F = AI_TYPE_FLOAT, B = AI_TYPE_BOOLEAN, C = AI_TYPE_RGBA;
  // The base has three parameters (colour, weight, height) and each of the four layers five
  // (switch, colour, weight, height scale, height): 3 + 4 * 5 = 23. The defaults are not uniform:
  // bump_1 is 1, bump_3 is 0.1 and RGBA_in_3 is black where the other colours are a dark red. They
  // are pinned as they stand, since a scene that leaves a parameter unset depends on its default.
  const Row rows[] = {
      {"RGBA_in_base", C, 0, red}, {"weight_0", F, 1.0f, none}, {"bump_0", F, 0.0f, none},
      {"active_1", B, 0, none},    {"RGBA_in_1", C, 0, red},    {"weight_1", F, 0.0f, none},
      {"bump_1_scl", F, 0, none},  {"bump_1", F, 1.0f, none},   {"active_2", B, 0, none},
      {"RGBA_in_2", C, 0, red},    {"weight_2", F, 0.0f, none}, {"bump_2_scl", F, 0, none},
      {"bump_2", F, 0.0f, none},   {"active_3", B, 0, none},    {"RGBA_in_3", C, 0, none},
      {"weight_3", F, 0.0f, none}, {"bump_3_scl", F, 0, none},  {"bump_3", F, 0.1f, none},
      {"active_4", B, 0, none},    {"RGBA_in_4", C, 0, red},    {"weight_4", F, 0.0f, none},
      {"bump_4_scl", F, 0, none},  {"bump_4", F, 0.0f, none},
  };
  // Fatal, so that the loop below does not index past the declared parameters.
  ASSERT_EQ(AiNodeEntryGetNumParams(e), 23);
  for (int i = 0; i < 23; ++i) {
    SCOPED_TRACE(rows[i].name);
    const AtParamEntry* p = AiNodeEntryGetParameter(e, i);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(AiParamGetName(p), rows[i].name);
    ASSERT_EQ(AiParamGetType(p), rows[i].type);
    const AtParamValue* d = AiParamGetDefault(p);
    switch (rows[i].type) {
      case AI_TYPE_RGBA: EXPECT_TRUE(d->RGBA == rows[i].colour); break;
      case AI_TYPE_FLOAT: EXPECT_EQ(d->FLT, rows[i].value); break;
      default: EXPECT_FALSE(d->BOOL);
    }
    // Only receives a value if the lookup succeeds; the check is on the return value, that no
    // slider range is found.
    float f;
    for (const char* meta : {"min", "max", "softmax"})
      EXPECT_FALSE(AiMetaDataGetFlt(e, rows[i].name, meta, &f)) << meta;
  }
  bool b;
  // A null parameter name asks for metadata on the node itself instead of on one of its
  // parameters.
  EXPECT_FALSE(AiMetaDataGetBool(e, nullptr, "maya.supports_bump", &b));
}

TEST(MixNode, InitializeRegistersItsChannelsInTheMixerOrder) {
  Session s;
  AiNode("ombrix_mix");
  AiNode("ombrix_mix");  // a second mixer registers nothing new
  ASSERT_TRUE(host::prepareScene());
  // Compared as a whole list, so a changed order, a missing channel and a duplicate from the
  // second mixer all fail.
  const std::vector<std::string> want(std::begin(aov::kMixRegistrationOrder),
                                      std::end(aov::kMixRegistrationOrder));
  EXPECT_EQ(host::registeredChannels(), want);
}

// ---- selection and reading order ---------------------------------------------------------

TEST(MixSelection, WalksFromTheTopAndHidesBelowAFullWeight) {
  // Index 0 is the base in all three arrays. Entries left out of an initialiser are false or 0.
  struct Case {
    const char* what;
    bool active[5];
    float weight[5];
    bool selected[5];
  };
  // In the case with weights 0.5, 0.5, 2, 0.5 on layers 1 to 4, the walk takes layer 4 as partial,
  // then layer 3, whose 2 counts as full, and so leaves out layers 2, 1 and the base. Minus zero
  // compares equal to zero and therefore drops its layer.
  const Case cases[] = {
      {"nothing active", {}, {}, {1, 0, 0, 0, 0}},
      {"an inactive full weight hides nothing", {0, 0, 0, 0, 0}, {0, 1, 1, 1, 1}, {1, 0, 0, 0, 0}},
      {"exactly 1 hides", {0, 0, 1, 0, 0}, {0, 0, 1.0f, 0, 0}, {0, 0, 1, 0, 0}},
      {"just below 1 blends", {0, 0, 1, 0, 0}, {0, 0, 0.9999f, 0, 0}, {1, 0, 1, 0, 0}},
      {"minus zero drops", {0, 1, 0, 0, 0}, {0, -0.0f, 0, 0, 0}, {1, 0, 0, 0, 0}},
      {"a dropped layer above does not hide", {0, 1, 0, 1, 0}, {0, 0.5f, 0, 0, 0}, {1, 1, 0, 0, 0}},
      {"below a full weight nothing is selected", {0, 1, 1, 1, 1}, {0, 0.5f, 0.5f, 2, 0.5f},
       {0, 0, 0, 1, 1}},
      {"NaN neither drops nor hides", {0, 1, 0, 0, 1}, {0, 0.5f, 0, 0, kNaN}, {1, 1, 0, 0, 1}},
      {"negative blends", {0, 0, 0, 0, 1}, {0, 0, 0, 0, -3}, {1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts out all true, so an entry the function forgets to clear shows up as a wrongly
    // selected layer.
    bool selected[5] = {true, true, true, true, true};
    ombrix::selectMixLayers(c.active, c.weight, selected);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(selected[k], c.selected[k]) << "layer " << k;
  }
}

// Settings for one layer of probedMixer. For the base only the weight is used, as it has no switch
// and no height scale to link.
struct LayerSetup {
  bool active;
  float weight;
  float scale;
};

// A mixer with every input linked to a probe tagged a1..a4 (switches),
// w0..w4 (weights), s1..s4 (scales), h0..h4 (heights), c0..c4 (colours).
// With `scramble` the weight, scale and height probes move the normals.
AtNode* probedMixer(const LayerSetup (&layers)[5], const AtRGBA (&colours)[5],
                    bool scramble = false) {
  // Every input gets its own probe, so the log shows exactly which inputs were evaluated. The
  // indices come from ombrix::mixparam, which ties this helper to the same layout that the node's
  // parameters are declared in.
  AtNode* mix = AiNode("ombrix_mix");
  auto link = [&](AtNode* src, int index) {
    EXPECT_TRUE(AiNodeLink(src, paramName(mix, index), mix)) << index;
  };
  namespace mp = ombrix::mixparam;
  for (int k = 0; k < 5; ++k) {
    const std::string n = std::to_string(k);
    if (k > 0) {
      // The switch is a float probe linked to a boolean parameter, with 1 for on and 0 for off. It
      // is left unscrambled even when the other float probes are not.
      link(floatProbeNode("a" + n, layers[k].active ? 1.0f : 0.0f), mp::active(k));
      link(floatProbeNode("s" + n, layers[k].scale, scramble), mp::heightScale(k));
    }
    link(floatProbeNode("w" + n, layers[k].weight, scramble), mp::weight(k));
    // The same constant height for each layer: tests built on this mixer look at which heights are
    // read, or need a surface without slope.
    link(floatProbeNode("h" + n, 0.1f, scramble), mp::height(k));
    link(colorProbeNode("c" + n, colours[k]), mp::color(k));
  }
  return mix;
}

TEST(MixEvaluate, SelectsLayersAndReadsOnlyTheirInputsInOrder) {
  Session s;
  registerProbes();
  const AtRGBA colours[5] = {{0.2f, 0.4f, 0.6f, 1.0f},
                             {1.0f, 0.0f, 0.0f, 0.0f},
                             {0.0f, 1.0f, 0.0f, 0.5f},
                             {0.0f, 0.0f, 1.0f, 1.0f},
                             {0.5f, 0.5f, 0.5f, 0.25f}};
  // The scale of 1 shows that a layer is left out because its switch is off, and not because its
  // height would be skipped.
  const LayerSetup off{false, 0.0f, 1.0f};
  struct Case {
    const char* what;
    LayerSetup layers[5];  // [0]: only the weight counts (weight_0)
    // Weights are read here for the active layers, to choose among them, but scales only for the
    // selected ones. A full weight on layer 4 above an active layer 2 gives "w2 w4 s4": w2 is
    // read, s2 is not.
    const char* before;    // switches, weights, scales
    // Weights appear again here because the height callback evaluates them itself. weight_0 is
    // read nowhere else, as it plays no part in the selection or the colour.
    const char* perBump;   // one call of the height callback
    const char* after;     // colours
    AtRGBA out;
  };
  // Layers blend upwards from the lowest selected one as below * (1 - w) + layer * w. With layers
  // 1 and 3 both at 0.5, red goes 0.2 to 0.6 and then to 0.3, and alpha 1 to 0.5 to 0.75. A weight
  // of -0.5 gives 0.2 * 1.5 - 1.0 * 0.5 = -0.2, so results are not clamped at zero; a weight of
  // 1.5 counts as full and yields the layer's own colour.
  const Case cases[] = {
      {"defaults: the base alone",
       {{true, 1, 1}, off, off, off, off},
       "a1 a2 a3 a4", "w0 h0", "c0", colours[0]},
      {"weight_0 changes the height only",
       {{true, 0.5f, 1}, off, off, off, off},
       "a1 a2 a3 a4", "w0 h0", "c0", colours[0]},
      {"a full-weight layer alone replaces the base",
       {{true, 1, 1}, off, {true, 1, 1}, off, off},
       "a1 a2 a3 a4 w2 s2", "w2 h2", "c2", colours[2]},
      {"the top full weight hides a full weight below",
       {{true, 1, 1}, off, {true, 1, 1}, off, {true, 1, 1}},
       "a1 a2 a3 a4 w2 w4 s4", "w4 h4", "c4", colours[4]},
      {"weight 0 drops a layer without hiding; alpha blends",
       {{true, 1, 1}, {true, 0.5f, 1}, off, {true, 0, 1}, off},
       "a1 a2 a3 a4 w1 w3 s1", "w0 h0 w1 h1", "c0 c1", {0.6f, 0.2f, 0.3f, 0.5f}},
      {"weight 1.5 replaces, not extrapolates",
       {{true, 1, 1}, {true, 1.5f, 1}, off, off, off},
       "a1 a2 a3 a4 w1 s1", "w1 h1", "c1", colours[1]},
      {"weight -0.5 extrapolates",
       {{true, 1, 1}, {true, -0.5f, 1}, off, off, off},
       "a1 a2 a3 a4 w1 s1", "w0 h0 w1 h1", "c0 c1", {-0.2f, 0.6f, 0.9f, 1.5f}},
      {"a height with scale 0 or below is never read",
       {{true, 1, 1}, {true, 0.5f, 0}, off, {true, 0.5f, -1}, off},
       "a1 a2 a3 a4 w1 w3 s1 s3", "w0 h0 w1 w3", "c0 c1 c3", {0.3f, 0.1f, 0.65f, 0.75f}},
      {"layers 1 and 3, layer 1 at full weight",
       {{true, 1, 1}, {true, 1, 1}, off, {true, 0.5f, 1}, off},
       "a1 a2 a3 a4 w1 w3 s1 s3", "w1 h1 w3 h3", "c1 c3", {0.5f, 0.0f, 0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    AtNode* mix = probedMixer(c.layers, colours);
    ASSERT_TRUE(host::prepareScene());
    // The same reads and the same result are wanted for both ray types, so a shortcut for shadow
    // rays that skipped the bump or a layer would fail here.
    for (uint8_t rt : {AI_RAY_CAMERA, AI_RAY_SHADOW}) {
      SCOPED_TRACE(std::string(c.what) + (rt == AI_RAY_SHADOW ? " (shadow ray)" : ""));
      // A fresh point for each ray, so the normals and output left by the previous evaluation
      // cannot carry over.
      host::ShadingPoint sp;
      sp.sg.Rt = rt;
      g_reads.clear();
      AiShaderEvaluate(mix, &sp.sg);
      EXPECT_TRUE(readsMatch(c.before, c.perBump, c.after));
      EXPECT_TRUE(rgbaNear(sp.sg.out.RGBA, c.out, 1e-5f));
    }
  }
}

TEST(MixEvaluate, NaNWeightIsSelectedAndHidesNothing) {
  Session s;
  registerProbes();
  const AtRGBA colours[5] = {{1, 1, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 0, 0, 1}, {1, 1, 0, 1}};
  const LayerSetup off{false, 0.0f, 1.0f};
  // Layer 1 is full and layer 2 has the NaN. The walk from the top passes the NaN layer without
  // stopping, then stops at layer 1, so the base must not be read.
  const LayerSetup layers[5] = {{true, 1, 1}, {true, 1, 1}, {true, kNaN, 1}, off, off};
  AtNode* mix = probedMixer(layers, colours);
  ASSERT_TRUE(host::prepareScene());
  host::ShadingPoint sp;
  g_reads.clear();
  AiShaderEvaluate(mix, &sp.sg);
  // Layer 1 still hides the base; the NaN layer is blended in.
  EXPECT_TRUE(readsMatch("a1 a2 a3 a4 w1 w2 s1 s2", "w1 h1 w2 h2", "c1 c2"));
  // A NaN weight spreads to all four components through the blend. Tested with isnan, because NaN
  // compares unequal even to itself.
  const AtRGBA o = sp.sg.out.RGBA;
  EXPECT_TRUE(std::isnan(o.r) && std::isnan(o.g) && std::isnan(o.b) && std::isnan(o.a));
}

TEST(MixEvaluate, UnlinkedDefaultsGiveTheBaseColour) {
  Session s;
  AtNode* mix = AiNode("ombrix_mix");
  ASSERT_TRUE(host::prepareScene());
  host::ShadingPoint sp;
  AiShaderEvaluate(mix, &sp.sg);
  // Compared exactly: with no layer active the base colour is passed on without arithmetic that
  // could round it. The value is the declared default of RGBA_in_base, alpha 0 included.
  EXPECT_TRUE(sp.sg.out.RGBA == (AtRGBA{0.1f, 0.0f, 0.0f, 0.0f}));
}

// ---- the height callback -----------------------------------------------------------------

TEST(MixHeight, FoldsTheSelectedLayersScaledHeightsByWeight) {
  Session s;
  registerProbes();
  struct Case {
    const char* what;
    bool selected[5];
    float scale[5];
    float weight[5];
    float height[5];
    const char* reads;
    float h;
  };
  // The fold follows the same rule as the colours, on height times scale. For the partial layer:
  // 0.4 * 0.75 + (0.5 * 2) * 0.25 = 0.55. A scale of 0 or below counts as height 0 without reading
  // the height, yet the weight still applies: 0.4 * 0.5 = 0.2. The unread heights are 7, so using
  // one by mistake would change the result clearly.
  const Case cases[] = {
      {"the base alone", {1, 0, 0, 0, 0}, {1, 2, 2, 2, 2}, {1, 1, 1, 1, 1}, {0.4f, 1, 1, 1, 1},
       "w0 h0", 0.4f},
      {"weight_0 scales the base height", {1, 0, 0, 0, 0}, {1}, {0.5f}, {0.4f}, "w0 h0", 0.2f},
      {"a zero scale adds nothing and halves what is below", {1, 1, 0, 0, 0}, {1, 0},
       {1, 0.5f}, {0.4f, 7}, "w0 h0 w1", 0.2f},
      {"a negative scale likewise", {1, 0, 0, 0, 1}, {1, 0, 0, 0, -1}, {1, 0, 0, 0, 0.5f},
       {0.4f, 0, 0, 0, 7}, "w0 h0 w4", 0.2f},
      {"a partial layer blends its scaled height", {1, 0, 1, 0, 0}, {1, 0, 2}, {1, 0, 0.25f},
       {0.4f, 0, 0.5f}, "w0 h0 w2 h2", 0.55f},
      {"a full weight replaces, 1.5 included", {0, 0, 0, 1, 0}, {0, 0, 0, 2}, {1, 1, 1, 1.5f},
       {9, 9, 9, 0.3f}, "w3 h3", 0.6f},
      {"a negative weight extrapolates", {1, 1, 0, 0, 0}, {1, 1}, {1, -0.5f}, {0.4f, 1},
       "w0 h0 w1 h1", 0.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AtNode* mix = AiNode("ombrix_mix");
    for (int k = 0; k < 5; ++k) {
      const std::string n = std::to_string(k);
      // Weights and heights are both linked to scrambling probes, so the callback has normals to
      // put back in every case.
      ASSERT_TRUE(AiNodeLink(floatProbeNode("w" + n, c.weight[k], true),
                             paramName(mix, ombrix::mixparam::weight(k)), mix));
      ASSERT_TRUE(AiNodeLink(floatProbeNode("h" + n, c.height[k], true),
                             paramName(mix, ombrix::mixparam::height(k)), mix));
    }
    ombrix::MixLayerData d = ombrix::makeMixLayerData(mix);
    // Selection and scales are filled in by hand, which tests the fold apart from the code that
    // normally decides them. The callback takes both from this data but evaluates weights and
    // heights through the node.
    for (int k = 0; k < 5; ++k) {
      d.selected[k] = c.selected[k];
      d.heightScale[k] = c.scale[k];
    }
    host::ShadingPoint sp;
    // Two opposite unit vectors, neither equal to the one the probes leave, so restoring N into Nf
    // or skipping either one is noticed.
    const AtVector N{0.0f, 0.6f, 0.8f}, Nf{0.0f, -0.6f, -0.8f};
    sp.sg.N = N;
    sp.sg.Nf = Nf;
    g_reads.clear();
    EXPECT_NEAR(ombrix::mixHeight(&sp.sg, &d), c.h, 1e-6f);
    EXPECT_EQ(readTags(), c.reads);
    // Exact equality, since the normals are to be saved and restored, not recomputed.
    EXPECT_TRUE(sp.sg.N == N && sp.sg.Nf == Nf) << "the normals were not put back";
  }
}

// ---- the normal -------------------------------------------------------------------------

// A mixer whose base height rises along x by `slope` (or is flat), with the
// base colour linked to a probe so that we see the normal it is shaded with.
AtNode* slopedMixer(float slope, float weight0) {
  // The height is slope * P.x with no constant part. The base colour probe logs the normal, which
  // lets a test compare what the colour input saw with what the mixer leaves in the globals.
  AtNode* mix = AiNode("ombrix_mix");
  AtNode* h = floatProbeNode("h0", 0.0f);
  AiNodeSetFlt(h, "slope", slope);
  EXPECT_TRUE(AiNodeLink(h, "bump_0", mix));
  AiNodeSetFlt(mix, "weight_0", weight0);
  EXPECT_TRUE(AiNodeLink(colorProbeNode("c0", {1, 1, 1, 1}), "RGBA_in_base", mix));
  return mix;
}

// A point on the plane z = 0 with a footprint, so that the bump has
// somewhere to look.
void planePoint(host::ShadingPoint& sp) {
  // Steps of 0.01 along x and y: with zero derivatives a sloped height could not be told from a
  // flat one by looking at neighbouring points.
  sp.sg.P = AtVector{0.0f, 0.0f, 0.0f};
  sp.sg.dPdx = AtVector{0.01f, 0.0f, 0.0f};
  sp.sg.dPdy = AtVector{0.0f, 0.01f, 0.0f};
}

TEST(MixNormal, InputsThatMoveTheNormalDoNotBendTheResult) {
  Session s;
  registerProbes();
  const AtRGBA colours[5] = {{1, 1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}};
  // Both partial layers lie over the base, so the weights, scales and heights of three layers
  // scramble the normal before the first colour is read.
  const LayerSetup layers[5] = {
      {true, 1, 1}, {true, 0.5f, 1}, {true, 0.5f, 1}, {false, 0, 1}, {false, 0, 1}};
  AtNode* mix = probedMixer(layers, colours, /*scramble=*/true);
  ASSERT_TRUE(host::prepareScene());

  struct Case {
    const char* what;
    AtVector N, Ng, Rd;
    AtVector wantN, wantNf;
  };
  // The folded height is constant, so the wanted normal is the incoming one. In the last case N
  // points against Ng: Ng . Rd is -1, which is front-facing, so Nf stays equal to N at (0, 0, -1).
  // Deciding by N . Rd, which is 1, would flip it to (0, 0, 1).
  const Case cases[] = {
      {"front", {0, 0, 1}, {0, 0, 1}, {0, 0, -1}, {0, 0, 1}, {0, 0, 1}},
      {"seen from behind", {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, -1}},
      {"shading normal against the geometry", {0, 0, -1}, {0, 0, 1}, {0, 0, -1}, {0, 0, -1},
       {0, 0, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::ShadingPoint sp;
    planePoint(sp);
    sp.sg.N = sp.sg.Ns = c.N;
    // Facing is taken from the geometric normal for Nf and Ngf alike, so the two are flipped
    // together or not at all.
    sp.sg.Nf = AiV3Dot(c.Ng, c.Rd) > 0.0f ? -c.N : c.N;
    sp.sg.Ng = c.Ng;
    sp.sg.Ngf = AiV3Dot(c.Ng, c.Rd) > 0.0f ? -c.Ng : c.Ng;
    sp.sg.Rd = c.Rd;
    g_reads.clear();
    AiShaderEvaluate(mix, &sp.sg);
    EXPECT_TRUE(vecNear(sp.sg.N, c.wantN, 1e-5f));
    EXPECT_TRUE(vecNear(sp.sg.Nf, c.wantNf, 1e-5f));
    // The first colour input comes after every scrambling input has run.
    const Read* base = findRead("c0");
    // Fatal, because the next line dereferences the entry.
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(vecNear(base->N, c.wantN, 1e-5f));
  }
}

TEST(MixNormal, StaysPerturbedAfterEvaluateAndFollowsTheHeightWeight) {
  Session s;
  registerProbes();
  AtNode* full = slopedMixer(0.5f, 1.0f);
  AtNode* half = slopedMixer(0.5f, 0.5f);
  ASSERT_TRUE(host::prepareScene());

  // Kept outside the loop so that the two tilts can be compared once both mixers have run.
  AtVector bent[2];
  AtNode* mixers[2] = {full, half};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "weight_0 1" : "weight_0 0.5");
    host::ShadingPoint sp;
    planePoint(sp);
    g_reads.clear();
    AiShaderEvaluate(mixers[i], &sp.sg);
    const AtVector N = sp.sg.N;
    bent[i] = N;
    EXPECT_NEAR(AiV3Length(N), 1.0f, 1e-5f);
    EXPECT_GT(N.z, 0.0f) << "left the unperturbed normal's hemisphere";
    EXPECT_LT(N.x, -1e-3f) << "a height rising along +x tilts the normal towards -x";
    EXPECT_TRUE(vecNear(sp.sg.Nf, N, 1e-5f)) << "front-facing: Nf is N";
    const Read* colour = findRead("c0");
    ASSERT_NE(colour, nullptr);
    EXPECT_TRUE(vecNear(colour->N, N, 1e-5f))
        << "the colour input is shaded with the bumped normal";
  }
  // Half the height weight, half the slope.
  EXPECT_NEAR(bent[1].x / bent[1].z, 0.5f * bent[0].x / bent[0].z, 1e-3f);
}

// ---- channels ---------------------------------------------------------------------------

struct ChannelWrite {
  const char* name;  // null: none
  AtRGB value;
};

// Settings for one layer of channelMixer: its colour and up to two channels its shader writes. For
// the base the switch and the weight are ignored.
struct ChannelLayer {
  bool active;
  float weight;
  AtRGBA colour;
  ChannelWrite writes[2];
};

AtNode* channelMixer(const ChannelLayer (&layers)[5]) {
  AtNode* mix = AiNode("ombrix_mix");
  for (int k = 0; k < 5; ++k) {
    const ChannelLayer& l = layers[k];
    AtNode* c = colorProbeNode("c" + std::to_string(k), l.colour);
    for (int i = 0; i < 2; ++i) {
      // Leaves the probe's channel name at its empty default, so that the probe writes nothing
      // there.
      if (!l.writes[i].name) continue;
      const AtRGB v = l.writes[i].value;
      AiNodeSetStr(c, i == 0 ? "aov_name" : "aov2_name", l.writes[i].name);
      AiNodeSetRGB(c, i == 0 ? "aov" : "aov2", v.r, v.g, v.b);
    }
    EXPECT_TRUE(AiNodeLink(c, paramName(mix, ombrix::mixparam::color(k)), mix));
    // The base has no switch, and weight_0 concerns the height only, so neither is set for it.
    if (k == 0) continue;
    AiNodeSetBool(mix, layerParam("active_", k).c_str(), l.active);
    AiNodeSetFlt(mix, layerParam("weight_", k).c_str(), l.weight);
  }
  return mix;
}

TEST(MixChannels, FollowTheColourBlend) {
  Session s;
  registerProbes();
  const ChannelLayer off{false, 0, {0, 0, 0, 1}, {}};
  const AtRGB kBlack{0, 0, 0};
  struct Expect {
    const char* name;
    AtRGB value;
  };
  struct Case {
    const char* what;
    ChannelLayer layers[5];
    const char* reads;
    AtRGBA out;
    std::vector<Expect> channels;
    bool othersBlack;  // every other channel written black; else left unwritten
  };
  // Channels blend like the colour. With layers 1 and 3, emission is written by layer 1 alone and
  // keeps 0.4, while depth is written by layer 3 alone and is blended from black: 0.8 * 0.5 = 0.4.
  // In the running set, fresnel goes from 1 to 0.5 and then to 0.25. The values of 9 sit in layers
  // that must not be evaluated, so a leak from one would stand out.
  const Case cases[] = {
      {"a 0.25 layer over the base",
       {{true, 1, {1, 1, 1, 1},
         {{aov::kDirectDiffuse, {1, 1, 1}}, {aov::kIndirectDiffuse, {0.2f, 0.4f, 0.6f}}}},
        {true, 0.25f, {0, 0, 0, 1}, {{aov::kDirectDiffuse, {0, 0, 0}}}},
        off, off, off},
       "c0 c1",
       {0.75f, 0.75f, 0.75f, 1.0f},
       // only the base wrote the indirect channel: both sides read it back
       {{aov::kDirectDiffuse, {0.75f, 0.75f, 0.75f}}, {aov::kIndirectDiffuse, {0.2f, 0.4f, 0.6f}}},
       true},
      {"only the base selected: read, never written",
       {{true, 1, {0.3f, 0.2f, 0.1f, 1}, {{aov::kDirectDiffuse, {0.3f, 0.2f, 0.1f}}}},
        {true, 0, {1, 1, 1, 1}, {{aov::kDirectDiffuse, {9, 9, 9}}}},
        off, off, off},
       "c0",
       {0.3f, 0.2f, 0.1f, 1},
       {{aov::kDirectDiffuse, {0.3f, 0.2f, 0.1f}}},
       false},
      {"layers 1 and 3, layer 1 at full weight",
       {{true, 1, {1, 1, 1, 1}, {{aov::kDirectDiffuse, {9, 9, 9}}}},
        {true, 1, {1, 0, 0, 1},
         {{aov::kDirectDiffuse, {1, 0, 0}}, {aov::kEmission, {0.4f, 0.4f, 0.4f}}}},
        off,
        {true, 0.5f, {0, 0, 1, 1},
         {{aov::kDirectDiffuse, {0, 0, 1}}, {aov::kDepth, {0.8f, 0.2f, 0.8f}}}},
        off},
       "c1 c3",
       {0.5f, 0, 0.5f, 1},
       {{aov::kDirectDiffuse, {0.5f, 0, 0.5f}},
        {aov::kEmission, {0.4f, 0.4f, 0.4f}},
        {aov::kDepth, {0.4f, 0.1f, 0.4f}}},
       true},
      {"the running set follows each partial layer",
       {{true, 1, {1, 1, 1, 1}, {{aov::kFresnel, {1, 1, 1}}, {aov::kDirectSpecularCC, {1, 1, 1}}}},
        {true, 0.5f, {0, 0, 0, 1}, {{aov::kFresnel, {0, 0, 0}}}},
        off, off,
        {true, 0.5f, {0, 0, 0, 1}, {{aov::kFresnel, {0, 0, 0}}}}},
       "c0 c1 c4",
       {0.25f, 0.25f, 0.25f, 1},
       // the clear coat is read back as the mixer's own write after layer 1
       {{aov::kFresnel, {0.25f, 0.25f, 0.25f}}, {aov::kDirectSpecularCC, {1, 1, 1}}},
       true},
      {"a full-weight layer alone keeps what it wrote",
       {{true, 1, {1, 1, 1, 1}, {{aov::kHoldout, {9, 9, 9}}}},
        off,
        {true, 1, {0, 1, 0, 1}, {{aov::kHoldout, {0.5f, 0.5f, 0.5f}}}},
        off, off},
       "c2",
       {0, 1, 0, 1},
       {{aov::kHoldout, {0.5f, 0.5f, 0.5f}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AtNode* mix = channelMixer(c.layers);
    ASSERT_TRUE(host::prepareScene());
    host::ShadingPoint sp;
    g_reads.clear();
    AiShaderEvaluate(mix, &sp.sg);
    EXPECT_EQ(readTags(), c.reads);
    EXPECT_TRUE(rgbaNear(sp.sg.out.RGBA, c.out, 1e-5f));
    // Goes through the whole blend list, not just the channels a case names, so a write to an
    // unexpected channel is caught as well.
    for (const char* name : aov::kMixBlendOrder) {
      SCOPED_TRACE(name);
      const Expect* want = nullptr;
      // Compares the text of the names, as equal names need not share an address.
      for (const Expect& e : c.channels)
        if (std::string(e.name) == name) want = &e;
      AtRGB got;
      const bool written = sp.channel(name, &got);
      if (want) {
        ASSERT_TRUE(written);
        EXPECT_TRUE(rgbNear(got, want->value, 1e-5f));
      } else if (c.othersBlack) {
        ASSERT_TRUE(written) << "a channel unread on both sides is written black";
        EXPECT_TRUE(rgbNear(got, kBlack, 1e-5f));
      } else {
        // With a single layer selected there is nothing to blend, so the mixer must leave alone
        // the channels that layer did not write, rather than fill them with black.
        EXPECT_FALSE(written);
      }
    }
  }
}

}  // namespace
