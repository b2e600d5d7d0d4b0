// solid_texture_blur: the blur switch, the disc of samples in each space, the
// restored shading point, and the disc mapping itself.
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "core.h"
#include "host_test_nodes.h"
#include "solid_texture_blur.h"
#include "test_support.h"

using testing_support::Session;

namespace {

void noParams(AtList*, AtMetaDataStore*) {}

std::atomic<int> g_countRuns{0};
void countEvaluate(AtNode*, AtShaderGlobals* sg) {
  ++g_countRuns;
  sg->out.RGB = AtRGB{0.2f, 0.4f, 0.6f};
}

// The fields a blur may move, as the input saw them at each evaluation.
struct Seen {
  AtPoint Po, P;
  float u, v, bu, bv;
};
std::vector<Seen> g_seen;
const AtRGB kRecorded{0.25f, 0.5f, 0.75f};
void recordEvaluate(AtNode*, AtShaderGlobals* sg) {
  g_seen.push_back({sg->Po, sg->P, sg->u, sg->v, sg->bu, sg->bv});
  sg->out.RGB = kRecorded;
}

void stepEvaluate(AtNode*, AtShaderGlobals* sg) {
  const float s = sg->u >= 0.5f ? 1.0f : 0.0f;
  sg->out.RGB = AtRGB{s, s, s};
}

void registerInputs() {
  ASSERT_TRUE(host_test::registerShader("count_rgb", AI_TYPE_RGB, noParams, countEvaluate));
  ASSERT_TRUE(host_test::registerShader("record_rgb", AI_TYPE_RGB, noParams, recordEvaluate));
  ASSERT_TRUE(host_test::registerShader("u_step", AI_TYPE_RGB, noParams, stepEvaluate));
}

// A shading point off every axis, so that a field moved by mistake shows.
void placePoint(AtShaderGlobals& sg) {
  sg.P = AtPoint{1.0f, 2.0f, 3.0f};
  sg.Po = AtPoint{0.5f, 0.25f, -1.0f};
  sg.N = sg.Nf = AiV3Normalize(AtVector{1.0f, 1.0f, 1.0f});
  sg.u = 0.4f;
  sg.v = 0.6f;
  sg.bu = 0.2f;
  sg.bv = 0.3f;
}

// A blur node on `input`, initialised and updated.
AtNode* blurOf(const char* inputType, float radius, int samples = 2) {
  AtNode* blur = AiNode("solid_texture_blur");
  AtNode* input = AiNode(inputType);
  EXPECT_TRUE(AiNodeLink(input, "input", blur));
  AiNodeSetFlt(blur, "radius", radius);
  AiNodeSetInt(blur, "samples", samples);
  EXPECT_TRUE(host::prepareScene());
  return blur;
}

TEST(Blur, RadiusAtOrBelowTheThresholdEvaluatesTheInputOnceInPlace) {
  Session s;
  registerInputs();
  AtNode* blur = blurOf("count_rgb", 0.0f);
  const float radii[] = {0.0f, 1e-4f, -1.0f, std::numeric_limits<float>::quiet_NaN()};
  for (float r : radii) {
    SCOPED_TRACE(r);
    AiNodeSetFlt(blur, "radius", r);
    host::ShadingPoint sp;
    g_countRuns = 0;
    AiShaderEvaluate(blur, &sp.sg);
    EXPECT_EQ(g_countRuns.load(), 1);
    EXPECT_TRUE(sp.sg.out.RGB == (AtRGB{0.2f, 0.4f, 0.6f}));
  }
  EXPECT_EQ(s.errors(), 0);
}

TEST(Blur, EachSpaceMovesOnlyItsFieldsWithinTheDiscAndRestoresThem) {
  Session s;
  registerInputs();
  const float radius = 0.3f;
  AtNode* blur = blurOf("record_rgb", radius);

  enum Moves { kPo, kP, kUV, kBary, kNothing };
  struct Case {
    int space;
    Moves moves;
  };
  const Case cases[] = {{0, kPo}, {1, kP}, {2, kUV}, {3, kBary}, {5, kNothing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.space);
    // 5 is no value of the list; set behind the node's back, as a newer
    // scene might hand it over.
    blur->values[3].INT = c.space;
    host::ShadingPoint sp;
    placePoint(sp.sg);
    const AtShaderGlobals before = sp.sg;
    g_seen.clear();
    AiShaderEvaluate(blur, &sp.sg);

    // A constant input stays constant, up to rounding.
    EXPECT_NEAR(sp.sg.out.RGB.r, kRecorded.r, 1e-6f);
    EXPECT_NEAR(sp.sg.out.RGB.g, kRecorded.g, 1e-6f);
    EXPECT_NEAR(sp.sg.out.RGB.b, kRecorded.b, 1e-6f);
    // Every saved field is back.
    EXPECT_TRUE(sp.sg.Po == before.Po && sp.sg.P == before.P);
    EXPECT_TRUE(sp.sg.u == before.u && sp.sg.v == before.v);
    EXPECT_TRUE(sp.sg.bu == before.bu && sp.sg.bv == before.bv);

    ASSERT_GT(g_seen.size(), 1u);
    bool anyMoved = false;
    std::vector<AtVector> offsets;
    for (const Seen& e : g_seen) {
      EXPECT_TRUE(c.moves == kPo || e.Po == before.Po);
      EXPECT_TRUE(c.moves == kP || e.P == before.P);
      EXPECT_TRUE(c.moves == kUV || (e.u == before.u && e.v == before.v));
      EXPECT_TRUE(c.moves == kBary || (e.bu == before.bu && e.bv == before.bv));
      AtVector offset{0.0f, 0.0f, 0.0f};
      if (c.moves == kPo) offset = e.Po - before.Po;
      if (c.moves == kP) offset = e.P - before.P;
      if (c.moves == kUV) offset = AtVector{e.u - before.u, e.v - before.v, 0.0f};
      if (c.moves == kBary) offset = AtVector{e.bu - before.bu, e.bv - before.bv, 0.0f};
      EXPECT_LE(AiV3Length(offset), radius * (1.0f + 1e-5f));
      // Points move in the tangent plane of the (world-space) normal.
      if (c.moves == kPo || c.moves == kP) {
        EXPECT_NEAR(AiV3Dot(offset, before.N), 0.0f, 1e-6f);
      }
      anyMoved = anyMoved || !AiV3IsZero(offset);
      offsets.push_back(offset);
    }
    EXPECT_EQ(anyMoved, c.moves != kNothing);
    // The points spread over the disc, not along one line through it.
    float spread = 0.0f;
    for (const AtVector& a : offsets)
      for (const AtVector& b : offsets) spread = std::fmax(spread, AiV3Length(AiV3Cross(a, b)));
    EXPECT_EQ(spread > 0.01f * radius * radius, c.moves != kNothing);
  }
}

TEST(Blur, UVBlurOfAStepInUAveragesOverAtMostTheRadius) {
  Session s;
  registerInputs();
  AtNode* blur = blurOf("u_step", 0.1f, 4);
  AiNodeSetStr(blur, "coord_space", "uv");
  struct Case {
    float u;
    float lo, hi;  // bounds of the result
  };
  const Case cases[] = {
      {0.39f, 0.0f, 0.0f},  // the disc ends short of the step
      {0.61f, 1.0f, 1.0f},  // the disc lies wholly past it
      {0.5f, 0.2f, 0.8f},   // the disc straddles it: about half
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    host::ShadingPoint sp;
    sp.sg.u = c.u;
    sp.sg.v = 0.5f;
    AiShaderEvaluate(blur, &sp.sg);
    EXPECT_GE(sp.sg.out.RGB.r, c.lo);
    EXPECT_LE(sp.sg.out.RGB.r, c.hi);
    EXPECT_FLOAT_EQ(sp.sg.u, c.u);
  }
}

TEST(BlurDisc, SpreadsTheUnitSquareOverTheDisc) {
  struct Case {
    double s0, s1;
    float a, b;
  };
  const float r = 2.0f;
  const Case cases[] = {
      {0.0, 0.3, 0.0f, 0.0f},     // the centre, whatever the angle
      {1.0, 0.0, 2.0f, 0.0f},     // the rim, along the first axis
      {1.0, 0.25, 0.0f, 2.0f},    // a quarter turn on
      {0.25, 0.5, -1.0f, 0.0f},   // half the radius at a quarter of the area
  };
  for (const Case& c : cases) {
    const ombrix::DiscOffset d = ombrix::blurDiscOffset(c.s0, c.s1, r);
    EXPECT_NEAR(d.a, c.a, 1e-6f) << c.s0 << " " << c.s1;
    EXPECT_NEAR(d.b, c.b, 1e-6f) << c.s0 << " " << c.s1;
  }
}

}  // namespace
