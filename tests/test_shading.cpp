// Shader evaluation through links, scratch memory, ray messages, per-hit
// output channels and the direction helpers.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "host_test_nodes.h"
#include "shading.h"
#include "test_support.h"
#include "typed_node.h"

using testing_support::Session;

namespace {

// ---- source shaders of every output type -----------------------------------------

void noParams(AtList*, AtMetaDataStore*) {}
// Four different channel values let the conversion cases tell a dropped, swapped or spread channel
// from a correct one.
void rgbaSource(AtNode*, AtShaderGlobals* sg) { sg->out.RGBA = AtRGBA{0.1f, 0.2f, 0.3f, 0.4f}; }
void rgbSource(AtNode*, AtShaderGlobals* sg) { sg->out.RGB = AtRGB{0.5f, 0.6f, 0.7f}; }
// 0.75 is exact in binary and not a whole number, so the int case can tell truncation, which gives
// 0, from rounding, which would give 1.
void fltSource(AtNode*, AtShaderGlobals* sg) { sg->out.FLT = 0.75f; }

// Global, so the count survives from one evaluation to the next; a test must set it to 0 before it
// counts.
std::atomic<int> g_counterRuns{0};
void counterSource(AtNode*, AtShaderGlobals* sg) {
  ++g_counterRuns;
  sg->out.RGB = AtRGB{1.0f, 1.0f, 1.0f};
}

// Checks that `shader` is the one being evaluated while it runs.
const AtNode* g_seenShader = nullptr;
// Reports through two ways: the pointer it stores can be compared with the node afterwards, and
// red is 1 only when the node passed in is also sg->shader.
void selfSource(AtNode* node, AtShaderGlobals* sg) {
  g_seenShader = sg->shader;
  sg->out.RGB = AtRGB{node == sg->shader ? 1.0f : 0.0f, 0.0f, 0.0f};
}

// The type registered for each source must match the member of out that its evaluate function
// writes, because readers convert from the declared type. An ASSERT in this helper returns from
// the helper only, not from the test that calls it.
void registerSources() {
  ASSERT_TRUE(host_test::registerShader("src_rgba", AI_TYPE_RGBA, noParams, rgbaSource));
  ASSERT_TRUE(host_test::registerShader("src_rgb", AI_TYPE_RGB, noParams, rgbSource));
  ASSERT_TRUE(host_test::registerShader("src_flt", AI_TYPE_FLOAT, noParams, fltSource));
  ASSERT_TRUE(host_test::registerShader("src_count", AI_TYPE_RGB, noParams, counterSource));
  ASSERT_TRUE(host_test::registerShader("src_self", AI_TYPE_RGB, noParams, selfSource));
}

// Absolute tolerance, suited to the values of about 1 or less compared here. A NaN on either side
// gives false, so it cannot pass as a match.
bool near(float a, float b) { return std::fabs(a - b) < 1e-6f; }

// Runs one table of links through the typed evaluators. Each case checks the converted value, and
// also that evaluating a linked shader leaves the caller's out and shader fields as they were.
TEST(Evaluation, LinkedValuesConvertByOutputTypeAndKeepTheCallersOut) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  registerSources();

  struct Case {
    const char* source;
    const char* comp;  // null: whole output
    int param;
    AtRGBA expect;     // compared on the channels of the asked type
  };
  using namespace typed_node;
  // The parameter selects the evaluator as well as the target type. For example, component "b" of
  // src_rgba is the single value 0.3, and reading it as RGB spreads it to 0.3 in all three
  // channels.
  const Case cases[] = {
      {"src_rgba", nullptr, kRGB, {0.1f, 0.2f, 0.3f, 0}},   // RGBA -> RGB drops alpha
      {"src_rgb", nullptr, kRGBA, {0.5f, 0.6f, 0.7f, 1}},   // RGB -> RGBA adds alpha 1
      {"src_flt", nullptr, kRGB, {0.75f, 0.75f, 0.75f, 0}}, // a float spreads
      {"src_flt", nullptr, kRGBA, {0.75f, 0.75f, 0.75f, 1}},
      {"src_rgb", nullptr, kFlt, {0.5f, 0, 0, 0}},          // colour -> float: first channel
      {"src_rgba", "a", kFlt, {0.4f, 0, 0, 0}},             // component links
      {"src_rgb", "g", kFlt, {0.6f, 0, 0, 0}},
      {"src_rgba", "b", kRGB, {0.3f, 0.3f, 0.3f, 0}},
      {"src_rgb", "a", kFlt, {1.0f, 0, 0, 0}},              // a colour's missing alpha is 1
      {"src_rgb", nullptr, kVec, {0.5f, 0.6f, 0.7f, 0}},
      {"src_flt", nullptr, kInt, {0.0f, 0, 0, 0}},          // 0.75 truncates to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.comp ? std::string(".") + c.comp : "") + " -> " +
                 std::to_string(c.param));
    // New nodes for each case, so a link made by one case cannot feed the next.
    AtNode* target = AiNode("typed");
    AtNode* src = AiNode(c.source);
    // Linking takes the parameter's name and evaluation its index; looking the name up from the
    // index keeps both on the same parameter.
    const char* pname = AiParamGetName(AiNodeEntryGetParameter(AiNodeGetNodeEntry(target), c.param));
    ASSERT_TRUE(AiNodeLinkOutput(src, c.comp ? c.comp : "", target, pname));

    host::ShadingPoint sp;
    // No source shader writes any of these values, so a result left behind in out cannot look like
    // the sentinel.
    const AtRGBA sentinel{9.0f, 8.0f, 7.0f, 6.0f};
    sp.sg.out.RGBA = sentinel;
    // A third node, neither target nor source, so sg->shader compares equal to it at the end only
    // if the caller's value is back in place.
    AtNode* caller = AiNode("flat");
    sp.sg.shader = caller;
    switch (c.param) {
      case kRGB: {
        const AtRGB v = AiShaderEvalParamFuncRGB(&sp.sg, target, c.param);
        EXPECT_TRUE(near(v.r, c.expect.r) && near(v.g, c.expect.g) && near(v.b, c.expect.b))
            << v.r << " " << v.g << " " << v.b;
        break;
      }
      case kRGBA: {
        const AtRGBA v = AiShaderEvalParamFuncRGBA(&sp.sg, target, c.param);
        EXPECT_TRUE(near(v.r, c.expect.r) && near(v.g, c.expect.g) && near(v.b, c.expect.b) &&
                    near(v.a, c.expect.a))
            << v.r << " " << v.g << " " << v.b << " " << v.a;
        break;
      }
      case kVec: {
        const AtVector v = AiShaderEvalParamFuncVec(&sp.sg, target, c.param);
        EXPECT_TRUE(near(v.x, c.expect.r) && near(v.y, c.expect.g) && near(v.z, c.expect.b));
        break;
      }
      case kInt:
        EXPECT_EQ(AiShaderEvalParamFuncInt(&sp.sg, target, c.param), static_cast<int>(c.expect.r));
        break;
      default:
        // Of the parameters in the table only kFlt gets here.
        EXPECT_FLOAT_EQ(AiShaderEvalParamFuncFlt(&sp.sg, target, c.param), c.expect.r);
    }
    // All four channels are compared, so a stray write to alpha shows even when only a float or an
    // RGB was asked for.
    EXPECT_TRUE(sp.sg.out.RGBA == sentinel) << "the caller's out was overwritten";
    EXPECT_EQ(sp.sg.shader, caller) << "sg->shader was not restored";
  }
}

// Nothing is set on the node, so the expected values are the defaults that the typed node
// declares.
TEST(Evaluation, UnlinkedParametersGiveTheirValuesAndBadIndicesGiveZero) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  AtNode* n = AiNode("typed");
  host::ShadingPoint sp;
  using namespace typed_node;
  EXPECT_FLOAT_EQ(AiShaderEvalParamFuncFlt(&sp.sg, n, kFlt), 0.25f);
  EXPECT_EQ(AiShaderEvalParamFuncInt(&sp.sg, n, kInt), -3);
  // An enum is read through the int evaluator and gives its index.
  EXPECT_EQ(AiShaderEvalParamFuncInt(&sp.sg, n, kEnum), 1);
  EXPECT_TRUE(AiShaderEvalParamFuncBool(&sp.sg, n, kBool));
  EXPECT_TRUE(AiShaderEvalParamFuncRGB(&sp.sg, n, kRGB) == (AtRGB{0.1f, 0.2f, 0.3f}));
  EXPECT_TRUE(AiShaderEvalParamFuncRGBA(&sp.sg, n, kRGBA) == (AtRGBA{0.1f, 0.2f, 0.3f, 0.4f}));
  // The RGB parameter read as RGBA gains alpha 1, the same rule as for a linked colour.
  EXPECT_TRUE(AiShaderEvalParamFuncRGBA(&sp.sg, n, kRGB) == (AtRGBA{0.1f, 0.2f, 0.3f, 1.0f}));
  EXPECT_STREQ(AiShaderEvalParamFuncStr(&sp.sg, n, kStr), "hello");
  // One index past the end and one below the start: both must give 0 instead of reading outside
  // the parameters.
  EXPECT_FLOAT_EQ(AiShaderEvalParamFuncFlt(&sp.sg, n, 999), 0.0f);
  EXPECT_FLOAT_EQ(AiShaderEvalParamFuncFlt(&sp.sg, n, -1), 0.0f);
}

TEST(Evaluation, LinkedShaderRunsAfreshAtEveryCallAndEvaluateLeavesItsResult) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  registerSources();
  AtNode* target = AiNode("typed");
  AtNode* counter = AiNode("src_count");
  ASSERT_TRUE(AiNodeLink(counter, "color", target));
  host::ShadingPoint sp;
  g_counterRuns = 0;
  // Three reads through the same shader globals must run the source three times; a cached result
  // would leave the count at 1.
  for (int i = 0; i < 3; ++i) AiShaderEvalParamFuncRGB(&sp.sg, target, typed_node::kRGB);
  EXPECT_EQ(g_counterRuns.load(), 3);

  AtNode* rgba = AiNode("src_rgba");
  sp.sg.out.RGBA = AtRGBA{9, 9, 9, 9};
  // Unlike the parameter evaluators, a direct evaluation is meant to leave its result in out, so
  // the nines set above must be gone.
  AiShaderEvaluate(rgba, &sp.sg);
  EXPECT_TRUE(sp.sg.out.RGBA == (AtRGBA{0.1f, 0.2f, 0.3f, 0.4f}));

  // The evaluated node is sg->shader while it runs, and the caller's after.
  AtNode* self = AiNode("src_self");
  // Starting from null makes the later check meaningful: a pointer left over from the evaluation
  // would not be null.
  sp.sg.shader = nullptr;
  AiShaderEvaluate(self, &sp.sg);
  EXPECT_EQ(g_seenShader, self);
  EXPECT_EQ(sp.sg.shader, nullptr);
  EXPECT_FLOAT_EQ(sp.sg.out.RGB.r, 1.0f);
}

// ---- scratch memory ------------------------------------------------------------

void innerScratch(AtNode*, AtShaderGlobals* sg) {
  // The fill byte differs from the 0x10 to 0x12 that outerScratch uses, so any overlap with its
  // blocks changes bytes it checks.
  auto* p = static_cast<unsigned char*>(AiShaderGlobalsQuickAlloc(sg, 5000));
  std::memset(p, 0xC3, 5000);
  sg->out.RGB = AtRGB{1.0f, 1.0f, 1.0f};
}

// The only parameter declared here, hence index 0 in outerScratch.
void outerScratchParams(AtList* p, AtMetaDataStore*) { AiNodeParamRGB(p, -1, "input", 0, 0, 0); }

// Takes scratch memory, runs a linked shader that takes more, and checks its
// own blocks survived: white when they did, red otherwise.
void outerScratch(AtNode* node, AtShaderGlobals* sg) {
  // 100 is not a multiple of 16, so the block after it is aligned only if the allocator rounds up:
  // from an aligned start, offset 112 and not 100. The second block is 1 MiB, far larger than its
  // neighbours.
  const size_t sizes[] = {100, 1 << 20, 24};
  unsigned char* blocks[3];
  for (int i = 0; i < 3; ++i) {
    blocks[i] = static_cast<unsigned char*>(AiShaderGlobalsQuickAlloc(sg, sizes[i]));
    std::memset(blocks[i], 0x10 + i, sizes[i]);
  }
  // Must run between the fill and the check, while the three blocks are still in use. The colour
  // is ignored; what matters is the scratch memory the linked shader takes.
  AiShaderEvalParamFuncRGB(sg, node, 0);
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    ok = ok && reinterpret_cast<uintptr_t>(blocks[i]) % 16 == 0;
    for (size_t k = 0; k < sizes[i]; ++k) ok = ok && blocks[i][k] == 0x10 + i;
  }
  sg->out.RGB = ok ? AtRGB{1.0f, 1.0f, 1.0f} : AtRGB{1.0f, 0.0f, 0.0f};
}

// White from the trace proves the blocks survived a nested shader; a constant reserved size over
// many traces proves the memory is used again.
TEST(ScratchMemory, ValidDuringTheCallAndRecycledAfterIt) {
  Session s(false);
  ASSERT_TRUE(host_test::registerShader("scratch_inner", AI_TYPE_RGB, noParams, innerScratch));
  ASSERT_TRUE(
      host_test::registerShader("scratch_outer", AI_TYPE_RGB, outerScratchParams, outerScratch));
  ASSERT_TRUE(s.load("scratch_inner { name in }\nscratch_outer { name out input in }\n" +
                     host_test::quad("q", -1, -1, 1, 1, 0, "out")));
  ASSERT_TRUE(host::prepareScene());

  // The ray starts at z = 1 and looks down at the quad at z = 0, so each call shades scratch_outer
  // once and returns its verdict as a colour.
  auto trace = [] {
    AtRay ray;
    const AtPoint o{0.0f, 0.0f, 1.0f};
    const AtVector d{0.0f, 0.0f, -1.0f};
    AiMakeRay(&ray, AI_RAY_CAMERA, &o, &d, AI_BIG, nullptr);
    AtScrSample sample;
    EXPECT_TRUE(AiTrace(&ray, &sample));
    return sample.color;
  };
  EXPECT_TRUE(trace() == (AtRGB{1.0f, 1.0f, 1.0f}));
  // Measured after the first trace, which has already made the arena grow to what one shading call
  // needs.
  const size_t reserved = host::threadState().arena.reservedBytes();
  // Each trace takes a little over 1 MiB, so without reuse 200 of them would add about 200 MiB to
  // the reserved size.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(trace() == (AtRGB{1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(host::threadState().arena.reservedBytes(), reserved)
      << "scratch memory of finished shading calls is not reused";
}

// ---- messages --------------------------------------------------------------------

TEST(Messages, SetGetMissingAndTypeMismatch) {
  Session s(false);
  host::ShadingPoint sp;
  AtShaderGlobals* sg = &sp.sg;
  // One name for each type, with values that differ from the initial values of the variables read
  // into below, so a get that returns true without writing is caught.
  ASSERT_TRUE(AiMessageSetBoolFunc(sg, "b", true));
  ASSERT_TRUE(AiMessageSetIntFunc(sg, "i", -7));
  ASSERT_TRUE(AiMessageSetFltFunc(sg, "f", 2.5f));
  ASSERT_TRUE(AiMessageSetRGBFunc(sg, "c", AtRGB{1, 2, 3}));
  ASSERT_TRUE(AiMessageSetPntFunc(sg, "p", AtPoint{4, 5, 6}));
  ASSERT_TRUE(AiMessageSetVecFunc(sg, "v", AtVector{7, 8, 9}));

  bool b = false;
  int i = 0;
  float f = 0;
  AtRGB c{};
  AtPoint p{};
  AtVector v{};
  EXPECT_TRUE(AiMessageGetBoolFunc(sg, "b", &b) && b);
  EXPECT_TRUE(AiMessageGetIntFunc(sg, "i", &i) && i == -7);
  EXPECT_TRUE(AiMessageGetFltFunc(sg, "f", &f) && f == 2.5f);
  EXPECT_TRUE(AiMessageGetRGBFunc(sg, "c", &c) && c == (AtRGB{1, 2, 3}));
  EXPECT_TRUE(AiMessageGetPntFunc(sg, "p", &p) && p == (AtPoint{4, 5, 6}));
  EXPECT_TRUE(AiMessageGetVecFunc(sg, "v", &v) && v == (AtVector{7, 8, 9}));

  // Missing names and other types: false, destination untouched.
  float fd = -1.0f;
  EXPECT_FALSE(AiMessageGetFltFunc(sg, "nothing", &fd));
  // "i" holds an int. Messages are not converted between types, unlike linked parameters.
  EXPECT_FALSE(AiMessageGetFltFunc(sg, "i", &fd));
  EXPECT_EQ(fd, -1.0f);
  AtVector vd{-1, -1, -1};
  EXPECT_FALSE(AiMessageGetVecFunc(sg, "p", &vd));  // a point is not a vector
  EXPECT_TRUE(vd == (AtVector{-1, -1, -1}));
  int id = 42;
  EXPECT_FALSE(AiMessageGetIntFunc(sg, "b", &id));
  EXPECT_EQ(id, 42);

  // Setting a name again with another type replaces it.
  ASSERT_TRUE(AiMessageSetIntFunc(sg, "f", 3));
  EXPECT_FALSE(AiMessageGetFltFunc(sg, "f", &fd));
  EXPECT_TRUE(AiMessageGetIntFunc(sg, "f", &id) && id == 3);

  // Resetting the point drops its messages, including "i" from the start of the test.
  sp.reset();
  EXPECT_FALSE(AiMessageGetIntFunc(sg, "i", &id));
}

// Reads "m" into the colour (-1 when absent) and changes it on the ray.
void readMessage(AtNode*, AtShaderGlobals* sg) {
  // The preset -1 is what comes out when the message is absent, because a failed get leaves its
  // destination untouched.
  int m = -1;
  AiMessageGetIntFunc(sg, "m", &m);
  sg->out.RGB = AtRGB{static_cast<float>(m), 0.0f, 0.0f};
  // Written after the read, so it cannot affect this hit's colour; it would show up at the ray's
  // origin if the two shared one store.
  AiMessageSetIntFunc(sg, "m", 99);
}

// Guards g_seenCounts, since push_back from two threads at once would be a data race.
std::mutex g_seenMutex;
std::vector<int> g_seenCounts;
// On every hit: reads "count" (0 when absent), records it, stores count + 1,
// lets half the light through.
void countMessage(AtNode*, AtShaderGlobals* sg) {
  int c = 0;
  AiMessageGetIntFunc(sg, "count", &c);
  {
    std::lock_guard<std::mutex> lock(g_seenMutex);
    // A hit from anything but a shadow ray records -1000, which can match none of the expected
    // counts.
    g_seenCounts.push_back(sg->Rt == AI_RAY_SHADOW ? c : -1000);
  }
  AiMessageSetIntFunc(sg, "count", c + 1);
  sg->out_opacity = AtRGB{0.5f, 0.5f, 0.5f};
}

TEST(Messages, TracedRaysStartWithACopyOfThePointsMessages) {
  Session s(false);
  ASSERT_TRUE(host_test::registerShader("read_message", AI_TYPE_RGB, noParams, readMessage));
  ASSERT_TRUE(s.load("read_message { name r }\n" + host_test::quad("q", -1, -1, 1, 1, 0, "r")));
  ASSERT_TRUE(host::prepareScene());

  host::ShadingPoint sp;
  sp.sg.P = AtPoint{0.0f, 0.0f, 1.0f};
  AtRay ray;
  const AtVector down{0.0f, 0.0f, -1.0f};
  // The ray is built once, before "m" is set, and traced twice. The second trace still sees the
  // message, so the copy is made when tracing and not when the ray is made.
  AiMakeRay(&ray, AI_RAY_REFLECTED, &sp.sg.P, &down, AI_BIG, &sp.sg);
  AtScrSample sample;

  ASSERT_TRUE(AiTrace(&ray, &sample));
  EXPECT_EQ(sample.color.r, -1.0f);  // nothing to copy yet

  ASSERT_TRUE(AiMessageSetIntFunc(&sp.sg, "m", 5));
  ASSERT_TRUE(AiTrace(&ray, &sample));
  EXPECT_EQ(sample.color.r, 5.0f);
  int m = 0;
  EXPECT_TRUE(AiMessageGetIntFunc(&sp.sg, "m", &m));
  EXPECT_EQ(m, 5) << "the traced ray's change leaked back into its origin";
}

// Two half-transparent quads at z = 0 and z = -1 lie across one shadow ray. They must share the
// ray's messages, while the point it starts from keeps its own.
TEST(Messages, OneShadowRayThroughTwoSurfacesSharesOneStore) {
  Session s(false);
  ASSERT_TRUE(host_test::registerShader("count_message", AI_TYPE_RGB, noParams, countMessage));
  ASSERT_TRUE(s.load("count_message { name c }\n" +
                     host_test::quad("a", -1, -1, 1, 1, 0, "c", "opaque off") +
                     host_test::quad("b", -1, -1, 1, 1, -1, "c", "opaque off")));
  ASSERT_TRUE(host::prepareScene());

  host::ShadingPoint sp;
  ASSERT_TRUE(AiMessageSetIntFunc(&sp.sg, "count", 10));
  g_seenCounts.clear();
  // The segment runs from z = 1 to z = -2 and crosses both quads; each passes half the light, so
  // 0.5 * 0.5 = 0.25 is left.
  const AtRGB t = host::traceShadow(AtPoint{0.2f, 0.3f, 1.0f}, AtPoint{0.2f, 0.3f, -2.0f}, &sp.sg);
  EXPECT_TRUE(near(t.r, 0.25f) && near(t.g, 0.25f) && near(t.b, 0.25f)) << t.r;
  // The first hit reads the point's 10 and stores 11, which the second hit reads. A fresh copy for
  // each surface would give 10 twice.
  EXPECT_EQ(g_seenCounts, (std::vector<int>{10, 11}));
  int c = 0;
  EXPECT_TRUE(AiMessageGetIntFunc(&sp.sg, "count", &c));
  EXPECT_EQ(c, 10);

  // A second shadow ray starts again from the point's messages.
  g_seenCounts.clear();
  host::traceShadow(AtPoint{0.2f, 0.3f, 1.0f}, AtPoint{0.2f, 0.3f, -2.0f}, &sp.sg);
  EXPECT_EQ(g_seenCounts, (std::vector<int>{10, 11}));

  // Opaque shapes block without being shaded.
  AtNode* a = AiNodeLookUpByName("a");
  AiNodeSetBool(a, "opaque", true);
  // The scene is prepared again after the edit and before the next trace.
  ASSERT_TRUE(host::prepareScene());
  g_seenCounts.clear();
  const AtRGB blocked = host::traceShadow(AtPoint{0, 0, 1}, AtPoint{0, 0, -2}, &sp.sg);
  EXPECT_TRUE(blocked == (AtRGB{0, 0, 0}));
  // Quad b is still not opaque, yet it is not shaded either: the opaque quad a settles the result
  // alone.
  EXPECT_TRUE(g_seenCounts.empty());
}

// ---- output channels at one hit ------------------------------------------------------

TEST(Channels, PerHitWritesOnCameraHitsOnly) {
  Session s(false);
  AiAOVRegister("ch", AI_TYPE_RGB, AI_AOV_BLEND_OPACITY);
  host::ShadingPoint sp;
  AtRGB v{5, 5, 5};
  EXPECT_FALSE(AiAOVGetRGB(&sp.sg, "ch", &v)) << "nothing was written at this hit";
  EXPECT_FALSE(AiAOVSetRGB(&sp.sg, "unregistered", AtRGB{1, 1, 1}));
  EXPECT_TRUE(AiAOVSetRGB(&sp.sg, "ch", AtRGB{0.1f, 0.2f, 0.3f}));
  // A second write at the same hit replaces the first. Adding them would give 0.5, 0.7, 0.9, so
  // the channel's blend mode plays no part here.
  EXPECT_TRUE(AiAOVSetRGB(&sp.sg, "ch", AtRGB{0.4f, 0.5f, 0.6f}));
  EXPECT_TRUE(AiAOVGetRGB(&sp.sg, "ch", &v) && v == (AtRGB{0.4f, 0.5f, 0.6f}));
  EXPECT_TRUE(sp.channel("ch", &v) && v == (AtRGB{0.4f, 0.5f, 0.6f}));
  float f = 0;
  // Reading an RGB channel as a float gives its first component, where a message of another type
  // would be refused.
  EXPECT_TRUE(AiAOVGetFlt(&sp.sg, "ch", &f) && f == 0.4f);

  sp.reset();
  EXPECT_FALSE(AiAOVGetRGB(&sp.sg, "ch", &v));
  sp.sg.Rt = AI_RAY_REFLECTED;
  EXPECT_FALSE(AiAOVSetRGB(&sp.sg, "ch", AtRGB{1, 1, 1}));
  // Back to a camera ray before reading, so the get fails because nothing was stored and not
  // because of the ray type.
  sp.sg.Rt = AI_RAY_CAMERA;
  EXPECT_FALSE(AiAOVGetRGB(&sp.sg, "ch", &v));
}

// ---- tracing limits and helpers ------------------------------------------------------

TEST(Tracing, DepthCapMissDistanceAndRayCounters) {
  Session s(false);
  ASSERT_TRUE(s.load("options { GI_total_depth 1 }\nflat { name w }\n" +
                     host_test::quad("q", -1, -1, 1, 1, 0, "w")));
  ASSERT_TRUE(host::prepareScene());
  host::ShadingPoint sp;
  sp.sg.P = AtPoint{0, 0, 2};
  const AtVector down{0, 0, -1}, up{0, 0, 1};
  AtScrSample sample;

  AtRay ray;
  // Both type bits on one ray raise both bounce counts, but the level goes up by one only.
  AiMakeRay(&ray, AI_RAY_REFLECTED | AI_RAY_GLOSSY, &sp.sg.P, &down, AI_BIG, &sp.sg);
  EXPECT_EQ(ray.level, 1u);
  EXPECT_EQ(ray.refl_bounces, 1);
  EXPECT_EQ(ray.gloss_bounces, 1);
  EXPECT_EQ(ray.refr_bounces, 0);
  ASSERT_TRUE(AiTrace(&ray, &sample));
  EXPECT_TRUE(sample.color == (AtRGB{1, 1, 1}));
  // From z = 2 down to the quad at z = 0.
  EXPECT_NEAR(sample.z, 2.0, 1e-4);
  EXPECT_EQ(sample.obj, AiNodeLookUpByName("q"));

  sp.sg.Rr = 1;  // the next ray would be level 2, past GI_total_depth
  AiMakeRay(&ray, AI_RAY_REFRACTED, &sp.sg.P, &down, AI_BIG, &sp.sg);
  EXPECT_FALSE(AiTrace(&ray, &sample));
  // A refused trace must also clear the sample, which still holds white from the hit above.
  EXPECT_TRUE(sample.color == (AtRGB{0, 0, 0}));

  // Made without the shading point, whose depth of 1 would otherwise put this ray past the cap
  // too; the failure then comes from missing the quad.
  AiMakeRay(&ray, AI_RAY_REFLECTED, &sp.sg.P, &up, AI_BIG, nullptr);
  EXPECT_FALSE(AiTrace(&ray, &sample));  // a miss
  EXPECT_EQ(sample.z, AI_BIG);
}

TEST(Directions, RefractReflectFaceForwardAndFrames) {
  host::ShadingPoint sp;
  const AtVector n{0, 1, 0};
  AtRay ray{};

  // Same index: straight through.
  sp.sg.Rd = AiV3Normalize(AtVector{1, -1, 0});
  EXPECT_TRUE(AiRefractRay(&ray, &n, 1.0f, 1.0f, &sp.sg));
  EXPECT_NEAR(AiV3Dot(ray.dir, sp.sg.Rd), 1.0f, 1e-6f);
  // Into glass at 45 degrees: Snell's law.
  EXPECT_TRUE(AiRefractRay(&ray, &n, 1.0f, 1.5f, &sp.sg));
  // The normal is the y axis, so for a unit direction the sine of the angle to it is sqrt(1 - y *
  // y). The expected value is 0.7071 / 1.5, about 0.471.
  const float sinT = std::sqrt(1.0f - ray.dir.y * ray.dir.y);
  EXPECT_NEAR(sinT, std::sin(AI_PI / 4) / 1.5f, 1e-5f);
  EXPECT_LT(ray.dir.y, 0.0f);
  // Out of glass at 60 degrees: total internal reflection, reflected ray.
  sp.sg.Rd = AiV3Normalize(AtVector{std::sqrt(3.0f), -1, 0});
  // The sine of 60 degrees is 0.866, and 0.866 * 1.5 = 1.30 is above 1, so no refracted direction
  // exists. The call returns false and leaves the mirrored direction in the ray: x kept, y
  // flipped.
  EXPECT_FALSE(AiRefractRay(&ray, &n, 1.5f, 1.0f, &sp.sg));
  EXPECT_NEAR(ray.dir.x, sp.sg.Rd.x, 1e-6f);
  EXPECT_NEAR(ray.dir.y, -sp.sg.Rd.y, 1e-6f);

  // A strongly tilted shading normal reflects a grazing ray under the
  // surface; the safe reflection stays above it.
  const AtVector I = AiV3Normalize(AtVector{1, -0.1f, 0});
  const AtVector tilted = AiV3Normalize(AtVector{1, 1, 0});
  AtVector R;
  AiReflect(&I, &tilted, &R);
  EXPECT_LT(R.y, 0.0f);
  // Takes the shading normal and then the true surface normal, so that it can keep the result on
  // the outer side of the surface.
  AiReflectSafe(&I, &tilted, &n, &R);
  EXPECT_GT(R.y, 0.0f);
  EXPECT_NEAR(AiV3Length(R), 1.0f, 1e-5f);
  AiReflectSafe(&I, &n, &n, &R);  // already above: a plain mirror reflection
  EXPECT_NEAR(R.x, I.x, 1e-6f);
  EXPECT_NEAR(R.y, -I.y, 1e-6f);

  AtVector f{0, 0, 1};
  // The vector points along the given direction and must flip to oppose it. The second call finds
  // it already opposed and must not flip it back.
  AiFaceForward(&f, AtVector{0, 0, 1});
  EXPECT_TRUE(f == (AtVector{0, 0, -1}));
  AiFaceForward(&f, AtVector{0, 0, 1});
  EXPECT_TRUE(f == (AtVector{0, 0, -1}));

  // Both directions along z, another axis and two oblique normals, so a frame built with a special
  // case for one axis is tried on both sides of it.
  const AtVector normals[] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0},
                              AiV3Normalize(AtVector{1, 2, 3}),
                              AiV3Normalize(AtVector{-0.3f, 0.2f, -0.9f})};
  for (const AtVector& nn : normals) {
    AtVector u, v;
    AiBuildLocalFramePolar(&u, &v, &nn);
    EXPECT_NEAR(AiV3Length(u), 1.0f, 1e-5f);
    EXPECT_NEAR(AiV3Length(v), 1.0f, 1e-5f);
    EXPECT_NEAR(AiV3Dot(u, v), 0.0f, 1e-5f);
    EXPECT_NEAR(AiV3Dot(u, nn), 0.0f, 1e-5f);
    EXPECT_NEAR(AiV3Dot(v, nn), 0.0f, 1e-5f);
    // Unit length and right angles also hold for a mirrored frame. A value of +1 shows that u, v
    // and the normal are right-handed; a left-handed set would give -1.
    EXPECT_NEAR(AiV3Dot(AiV3Cross(u, v), nn), 1.0f, 1e-5f);
  }
  EXPECT_FALSE(AiIsFinite(std::nanf("")));
  // One infinite channel is enough to make the whole colour not finite.
  EXPECT_FALSE(AiIsFinite(AtRGB{0, INFINITY, 0}));
  EXPECT_TRUE(AiIsFinite(AtVector{1, 2, 3}));
}

}  // namespace
