// Samplers, the Oren–Nayar lobe, indirect diffuse light, Fresnel and the
// lambert shader.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host_test_nodes.h"
#include "integrators.h"
#include "packets.h"
#include "shading.h"
#include "test_support.h"

using testing_support::Session;

namespace {

// ---- samplers ------------------------------------------------------------------------

struct Pt {
  double x, y;
};

// Each call makes a new iterator and runs it to the end, so a second call at an unchanged shading
// point counts as a further loop there and draws other samples. An iterator that yields nothing
// gives an empty vector.
std::vector<Pt> drawAll(const AtSampler* sampler, const AtShaderGlobals* sg) {
  std::vector<Pt> out;
  AtSamplerIterator* it = AiSamplerIterator(sampler, sg);
  double s[2];
  while (AiSamplerGetSample(it, s)) out.push_back({s[0], s[1]});
  return out;
}

// The first argument is a count per axis, squared for camera hits: 3 gives 9 samples. From depth 1
// on a single sample is taken, so that rays do not multiply with each bounce, and zero or negative
// counts give none.
TEST(Sampler, StratifiedJitteredAndCountedByDepth) {
  Session s(false);
  host::ShadingPoint sp;
  struct Case {
    int perAxis;
    unsigned depth;
    int count;
  };
  const Case cases[] = {{1, 0, 1}, {3, 0, 9}, {4, 0, 16}, {4, 1, 1}, {4, 5, 1}, {0, 0, 0}, {-2, 0, 0}};
  for (const Case& c : cases) {
    AtSampler* sampler = AiSampler(c.perAxis, 2);
    // The depth has to be set before the iterators are made, both the one counted here and the one
    // inside drawAll.
    sp.sg.Rr = c.depth;
    AtSamplerIterator* it = AiSamplerIterator(sampler, &sp.sg);
    EXPECT_EQ(AiSamplerGetSampleCount(it), c.count);
    const std::vector<Pt> pts = drawAll(sampler, &sp.sg);
    ASSERT_EQ(static_cast<int>(pts.size()), c.count) << c.perAxis << " at depth " << c.depth;
    std::set<std::pair<int, int>> cells;
    for (const Pt& p : pts) {
      EXPECT_GE(p.x, 0.0);
      EXPECT_LT(p.x, 1.0);
      EXPECT_GE(p.y, 0.0);
      EXPECT_LT(p.y, 1.0);
      if (c.depth == 0) {
        // Scaling by the count per axis and truncating gives the cell: with 4 per axis, x = 0.30
        // becomes 1.2 and lands in column 1. The set drops duplicates, so it reaches the full
        // count only if no two samples share a cell.
        cells.insert({static_cast<int>(p.x * c.perAxis), static_cast<int>(p.y * c.perAxis)});
      }
    }
    if (c.depth == 0 && c.count > 0) {
      EXPECT_EQ(static_cast<int>(cells.size()), c.count) << "one sample per cell";
    }
    AiSamplerDestroy(sampler);
  }
  // Null is allowed throughout: destroying does nothing, and the other calls answer with null,
  // false or zero, so a loop over a null iterator ends at once.
  AiSamplerDestroy(nullptr);
  EXPECT_EQ(AiSamplerIterator(nullptr, &sp.sg), nullptr);
  double d[2];
  EXPECT_FALSE(AiSamplerGetSample(nullptr, d));
  EXPECT_EQ(AiSamplerGetSampleCount(nullptr), 0);
  EXPECT_EQ(AiSamplerGetSampleInvCount(nullptr), 0.0f);
}

// A shader multiplies its sum by the inverse count, so the value has to follow the samples really
// drawn: 1/9 as planned before the loop, 1 after one draw, and 1/9 again once all nine are taken.
TEST(Sampler, InverseCountIsOfTheSamplesTaken) {
  Session s(false);
  host::ShadingPoint sp;
  AtSampler* sampler = AiSampler(3, 2);
  AtSamplerIterator* it = AiSamplerIterator(sampler, &sp.sg);
  EXPECT_FLOAT_EQ(AiSamplerGetSampleInvCount(it), 1.0f / 9.0f);  // before the loop
  double d[2];
  AiSamplerGetSample(it, d);
  EXPECT_FLOAT_EQ(AiSamplerGetSampleInvCount(it), 1.0f);  // a loop stopped after one
  // The empty body is intended: the loop only draws the remaining eight samples.
  while (AiSamplerGetSample(it, d)) {
  }
  EXPECT_FLOAT_EQ(AiSamplerGetSampleInvCount(it), 1.0f / 9.0f);
  AiSamplerDestroy(sampler);
}

TEST(Sampler, DeterministicAndDecorrelated) {
  Session s(false);
  AtSampler* sampler = AiSampler(2, 2);
  // Every run starts from a new shading point, so no earlier loop shifts its samples. The setup
  // callback then changes one field, and any difference from the base run comes from that field
  // alone.
  auto firstRun = [&](auto&& setup) {
    host::ShadingPoint sp;
    sp.sg.x = 10;
    sp.sg.y = 20;
    sp.sg.sx = 0.25f;
    sp.sg.sy = -0.5f;
    setup(sp.sg);
    return drawAll(sampler, &sp.sg);
  };
  // Compares bit for bit, without a tolerance, because repeatable renders need identical samples
  // and not merely close ones.
  auto same = [](const std::vector<Pt>& a, const std::vector<Pt>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
    return true;
  };
  const std::vector<Pt> base = firstRun([](AtShaderGlobals&) {});
  EXPECT_TRUE(same(base, firstRun([](AtShaderGlobals&) {}))) << "same point, same samples";
  EXPECT_FALSE(same(base, firstRun([](AtShaderGlobals& g) { g.x = 11; }))) << "pixel";
  EXPECT_FALSE(same(base, firstRun([](AtShaderGlobals& g) { g.sx = 0.2501f; }))) << "camera sample";
  EXPECT_FALSE(same(base, firstRun([](AtShaderGlobals& g) { g.Rd.x = 0.1f; }))) << "ray";
  // A second call at the same point draws other samples; after a reset the
  // first ones come back.
  host::ShadingPoint sp;
  sp.sg.x = 10;
  sp.sg.y = 20;
  sp.sg.sx = 0.25f;
  sp.sg.sy = -0.5f;
  // The two declarators are initialised from left to right, so a holds the first loop at this
  // point and b the second.
  const std::vector<Pt> a = drawAll(sampler, &sp.sg), b = drawAll(sampler, &sp.sg);
  EXPECT_TRUE(same(a, base));
  EXPECT_FALSE(same(a, b)) << "calls";
  // Pixel and subpixel position are not set again afterwards, so the match with the base run also
  // expects reset to keep them while it restarts the count of loops.
  sp.reset();
  EXPECT_TRUE(same(drawAll(sampler, &sp.sg), base));

  // Neighbouring pixels: the first samples show no correlation.
  double sxy = 0, sx = 0, sy = 0, sxx = 0, syy = 0;
  const int n = 4000;
  // Both points are made anew for each pair, so the first loop of pixel i is compared with the
  // first loop of pixel i + 1.
  for (int i = 0; i < n; ++i) {
    host::ShadingPoint p0, p1;
    p0.sg.x = i;
    p1.sg.x = i + 1;
    const double u = drawAll(sampler, &p0.sg)[0].x, v = drawAll(sampler, &p1.sg)[0].x;
    sx += u;
    sy += v;
    sxy += u * v;
    sxx += u * u;
    syy += v * v;
  }
  // Covariance as the mean of the products less the product of the means, then divided by both
  // standard deviations to give Pearson's r. For 4000 independent pairs r scatters by about
  // 1/√4000 ≈ 0.016, so the limit of 0.06 leaves almost four deviations of room.
  const double cov = sxy / n - sx / n * sy / n;
  const double r = cov / std::sqrt((sxx / n - sx * sx / n / n) * (syy / n - sy * sy / n / n));
  EXPECT_LT(std::fabs(r), 0.06);
  EXPECT_NEAR(sx / n, 0.25, 0.02);  // the first cell of a 2 × 2 grid row
  AiSamplerDestroy(sampler);
}

// ---- Oren–Nayar ----------------------------------------------------------------------

AtVector dir(float thetaDeg, float phiDeg) {
  // Theta is measured from +z and phi around z from +x, so dir(90, 0) is +x. The result has unit
  // length, and adding 180 to phi mirrors a direction about the normal used here.
  const float t = thetaDeg * AI_PI / 180.0f, p = phiDeg * AI_PI / 180.0f;
  return AtVector{std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t)};
}

TEST(OrenNayar, RoughnessZeroIsLambertThroughTheCallbacks) {
  Session s(false);
  host::ShadingPoint sp;
  sp.sg.Nf = AtVector{0, 0, 1};
  // Rd runs towards the surface, so the direction to the viewer is its negative; dir(50, 30)
  // itself points at the viewer.
  sp.sg.Rd = -dir(50, 30);
  const void* lobe = AiOrenNayarMISCreateData(&sp.sg, 0.0f);
  // The expected values include the cosine, so the BRDF callback returns f · cos θ: at 60 degrees
  // 0.5 / π ≈ 0.159. The last direction, at 120 degrees, lies below the surface, where both value
  // and density must be zero.
  for (const AtVector& L : {dir(0, 0), dir(30, 90), dir(60, 210), dir(89, 0), dir(120, 0)}) {
    const float c = std::max(0.0f, L.z);
    const AtRGB f = AiOrenNayarMISBRDF(lobe, &L);
    EXPECT_FLOAT_EQ(f.r, c / AI_PI);
    EXPECT_FLOAT_EQ(f.g, c / AI_PI);
    EXPECT_FLOAT_EQ(AiOrenNayarMISPDF(lobe, &L), c / AI_PI);
  }
  // Samples: unit, above the surface, cosine distributed (mean cos θ = 2/3).
  double meanCos = 0.0;
  const int n = 64;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // Taking the midpoints of a 64 × 64 grid makes the mean a fixed quadrature without noise,
      // which is why a tolerance of 2e-3 is enough.
      const AtVector w = AiOrenNayarMISSample(lobe, (i + 0.5f) / n, (j + 0.5f) / n);
      EXPECT_NEAR(AiV3Length(w), 1.0f, 1e-5f);
      EXPECT_GE(w.z, 0.0f);
      meanCos += w.z;
    }
  EXPECT_NEAR(meanCos / (n * n), 2.0 / 3.0, 2e-3);
}

TEST(OrenNayar, RoughLobeIsReciprocalAndScattersBackwards) {
  const AtVector n{0, 0, 1};
  for (float sigma : {0.3f, 1.0f}) {
    for (const auto& [a, b] : std::vector<std::pair<AtVector, AtVector>>{
             {dir(20, 0), dir(70, 180)}, {dir(45, 10), dir(60, 100)}, {dir(80, 0), dir(5, 40)}}) {
      // Reciprocity is tested by swapping the roles of a and b as viewer and light. The factor
      // leaves out the cosine of the light, which would differ between the two and break the
      // equality.
      const host::OrenNayarLobe fromA = host::makeOrenNayarLobe(n, a, sigma);
      const host::OrenNayarLobe fromB = host::makeOrenNayarLobe(n, b, sigma);
      EXPECT_NEAR(host::orenNayarFactor(fromA, b), host::orenNayarFactor(fromB, a), 1e-5f);
    }
    // Light from behind the viewer comes back brighter than from the
    // mirror direction; at normal view the lobe is flat (A).
    const host::OrenNayarLobe lobe = host::makeOrenNayarLobe(n, dir(60, 0), sigma);
    // The lobe was built for a viewer at (60, 0), so the same direction is light coming from
    // behind the viewer and phi 180 is the mirror direction.
    EXPECT_GT(host::orenNayarFactor(lobe, dir(60, 0)), host::orenNayarFactor(lobe, dir(60, 180)));
    const host::OrenNayarLobe top = host::makeOrenNayarLobe(n, n, sigma);
    EXPECT_NEAR(host::orenNayarFactor(top, dir(50, 0)), top.A, 1e-6f);
    EXPECT_LT(top.A, 1.0f);
  }
}

// ---- indirect diffuse -----------------------------------------------------------------

std::mutex g_rayMutex;
// Shared by all tests that use this shader and never emptied by it, so a test has to clear the
// list before it counts rays.
std::vector<std::pair<int, int>> g_rays;  // (ray type, diffuse depth) of every hit
void recordRay(AtNode*, AtShaderGlobals* sg) {
  {
    // The inner block releases the lock before the colour is written; only the shared list needs
    // guarding, as sg belongs to the call.
    std::lock_guard<std::mutex> lock(g_rayMutex);
    g_rays.push_back({sg->Rt, sg->Rr_diff});
  }
  // With the same colour in every direction the mean does not depend on where the rays go, so the
  // tests can expect it almost exactly for any number of rays.
  sg->out.RGB = AtRGB{0.5f, 0.25f, 1.0f};
}
void noParams(AtList*, AtMetaDataStore*) {}

// A point at the origin facing up, inside a sphere of radius 10 whose
// inside shows a constant colour.
void enclosed(Session& s, const char* options) {
  // Registration comes first because the scene text uses record_ray as a node type and could not
  // be loaded without it.
  ASSERT_TRUE(host_test::registerShader("record_ray", AI_TYPE_RGB, noParams, recordRay));
  ASSERT_TRUE(s.load(std::string(options) +
                     "record_ray { name rec }\nsphere { name dome radius 10 shader rec }\n"));
  // The tests trace rays from a shading point made by hand, without calling host::render, so the
  // scene is prepared explicitly here.
  ASSERT_TRUE(host::prepareScene());
}

TEST(IndirectDiffuse, SamplesDepthAndRayType) {
  Session s(false);
  enclosed(s, "options { GI_diffuse_samples 3 GI_diffuse_depth 2 }\n");
  host::ShadingPoint sp;
  sp.sg.P = AtPoint{0, 0, 0};
  const AtVector up{0, 0, 1};
  struct Case {
    unsigned Rr;
    uint8_t Rr_diff;
    size_t rays;
  };
  // With 3 samples per axis and a diffuse depth of 2: a camera hit sends 3 × 3 = 9 rays; at Rr 1
  // and 2 the sampler drops to one; at Rr_diff 2 the limit is reached, no ray leaves and the
  // result is black.
  for (const Case& c : {Case{0, 0, 9}, Case{1, 0, 1}, Case{2, 1, 1}, Case{3, 2, 0}}) {
    g_rays.clear();
    sp.sg.Rr = c.Rr;
    sp.sg.Rr_diff = c.Rr_diff;
    const AtRGB got = AiIndirectDiffuse(&up, &sp.sg);
    ASSERT_EQ(g_rays.size(), c.rays) << "Rr " << c.Rr;
    for (const auto& [type, depth] : g_rays) {
      EXPECT_EQ(type, AI_RAY_DIFFUSE);
      EXPECT_EQ(depth, c.Rr_diff + 1);
    }
    const AtRGB want = c.rays ? AtRGB{0.5f, 0.25f, 1.0f} : AtRGB{0, 0, 0};
    EXPECT_NEAR(got.r, want.r, 1e-6f);
    EXPECT_NEAR(got.g, want.g, 1e-6f);
    EXPECT_NEAR(got.b, want.b, 1e-6f);
  }
}

TEST(IndirectDiffuse, OrenNayarUnderAUniformEnvironmentGivesItsAlbedo) {
  Session s(false);
  enclosed(s, "options { GI_diffuse_samples 16 }\n");
  host::ShadingPoint sp;
  sp.sg.P = AtPoint{0, 0, 0};
  sp.sg.Rd = -dir(40, 0);
  const AtVector up{0, 0, 1};
  // At roughness zero the factor is constant and the cosine in the lobe cancels against the
  // sampling density, so the result is the dome's green, 0.25, without noise.
  EXPECT_NEAR(AiOrenNayarIntegrate(&up, &sp.sg, 0.0f).g, 0.25f, 1e-6f);
  // The rough lobe's albedo: the cosine-weighted mean of its factor.
  const float sigma = 0.8f;
  // Negating Rd gives the lobe the same viewer as the integration call, so both describe the same
  // reflection.
  const host::OrenNayarLobe lobe = host::makeOrenNayarLobe(up, -sp.sg.Rd, sigma);
  double albedo = 0.0;
  const int n = 400;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      albedo += host::orenNayarFactor(lobe, host::orenNayarSample(lobe, (i + 0.5f) / n, (j + 0.5f) / n));
  albedo /= n * n;
  // The reference averages 160000 directions but the call only 16 × 16 = 256, hence the tolerance
  // of one percent of the dome's green.
  EXPECT_NEAR(AiOrenNayarIntegrate(&up, &sp.sg, sigma).g, 0.25 * albedo, 0.01 * 0.25);
}

// The rays of a point go out as packets of their first segments and are
// then shaded one by one; forced to a packet width of 1 they go out one at
// a time as before. Both give the same image bit for bit, at every native
// width and thread count, also for more rays than one packet holds (5 × 5)
// and for rays that miss (the background), pass through a see-through
// shape or bounce once more (GI_diffuse_depth 2).
TEST(IndirectDiffuseRender, PacketsGiveTheImageOfSingleRaysAtAnyThreadCount) {
  // The packet width is global and would carry over into later tests. The destructor sets it back
  // even when a failed ASSERT returns early.
  struct WidthReset {
    ~WidthReset() { host::setPacketWidth(0); }
  } reset;
  // These give 1, 9, 16 and 25 rays per camera hit. 16 divides evenly by widths of 4 and 8, while
  // 9 and 25 leave one ray over, so full and partly filled groups both occur.
  for (int samples : {1, 3, 4, 5}) {
    SCOPED_TRACE(samples);
    Session s(false);
    ASSERT_TRUE(s.load("options { xres 24 yres 16 camera cam AA_samples 1 bucket_size 8 background bg"
                       " GI_diffuse_depth 2 GI_diffuse_samples " + std::to_string(samples) + " }\n" + R"(
persp_camera { name cam position 0 1.5 4 look_at 0 0.3 0 fov 60 }
point_light { name key position 1 3 2 intensity 8 }
flat { name bg color 0.2 0.4 0.9 }
lambert { name white Kd 0.8 }
lambert { name veil Kd 0.6 opacity 0.5 0.5 0.5 }
sphere { name ball center -0.5 0.5 0 radius 0.5 shader white }
sphere { name glass center 0.6 0.4 0.3 radius 0.4 shader veil opaque off }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 shader white
  vlist 4 1 POINT -3 0 3  3 0 3  3 0 -3  -3 0 -3 }
)"));
    AtNode* options = AiUniverseGetOptions();
    auto renderAt = [&](int width, int threads) {
      host::setPacketWidth(width);
      AiNodeSetInt(options, "threads", threads);
      host::Image img;
      // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda returns the
      // pixels.
      EXPECT_TRUE(host::render(&img));
      return img.rgba;
    };
    const std::vector<float> single = renderAt(1, 1);
    // Two empty images would compare equal, so the reference must hold pixels before the
    // comparisons mean anything.
    ASSERT_FALSE(single.empty());
    for (int width : {0, 8, 4}) {
      SCOPED_TRACE(width);
      // Exact equality of floats: even adding the same contributions in another order could change
      // the last bits and fail here.
      EXPECT_TRUE(renderAt(width, 1) == single);
      EXPECT_TRUE(renderAt(width, 4) == single);
    }
    // Indirect light reaches the floor in the shadow of the ball.
    host::Image lit;
    // The loop above ended with a width of 4, so it is set back before this render.
    host::setPacketWidth(0);
    ASSERT_TRUE(host::render(&lit));
    double shade = 0.0;
    for (size_t i = 0; i < lit.rgba.size(); i += 4) shade += lit.rgba[i + 2];
    EXPECT_GT(shade, 0.0);
    EXPECT_EQ(s.errors(), 0);
  }
}

// ---- Fresnel -------------------------------------------------------------------------

TEST(Fresnel, SchlicksApproximation) {
  const AtVector n{0, 0, 1};
  struct Case {
    float cosine, r0, want;
  };
  // The expected weight is r0 + (1 − r0)(1 − c)^5. For c = 0.5 and r0 = 0.04 that is 0.04 + 0.96 /
  // 32 = 0.07.
  const Case cases[] = {
      {1.0f, 0.04f, 0.04f},                        // normal incidence
      {0.0f, 0.04f, 1.0f},                         // grazing
      {0.5f, 0.04f, 0.04f + 0.96f / 32.0f},        // (1 − c)^5 = 1/32
      {0.5f, 1.0f, 1.0f},                          // a perfect mirror
      {0.8f, 0.0f, std::pow(0.2f, 5.0f)},
  };
  for (const Case& c : cases) {
    // Builds a unit ray in the xz plane whose dot product with n is minus the cosine.
    const float s = std::sqrt(1.0f - c.cosine * c.cosine);
    const AtVector rd{s, 0.0f, -c.cosine};  // arriving at the surface
    EXPECT_NEAR(AiFresnelWeight(n, rd, c.r0), c.want, 1e-6f) << c.cosine;
    EXPECT_NEAR(AiFresnelWeight(-n, rd, c.r0), c.want, 1e-6f) << "normal facing away";
    // Without normalising, the factors 3 and 2 would make the dot product six times too large: 3
    // instead of 0.5.
    EXPECT_NEAR(AiFresnelWeight(n * 3.0f, rd * 2.0f, c.r0), c.want, 1e-6f) << "unnormalised";
  }
}

// ---- lambert -------------------------------------------------------------------------

TEST(Lambert, AlbedoIsKdTimesColourAndOpacityIsPassedOn) {
  Session s(false);
  // An intensity of π cancels the 1/π of the diffuse lobe at normal incidence, so the colour read
  // back is the albedo itself: 0.5 × (1, 0.5, 0) = (0.5, 0.25, 0).
  ASSERT_TRUE(s.load(
      "distant_light { name sun direction 0 0 -1 intensity 3.14159265 }\n"
      "lambert { name l Kd 0.5 Kd_color 1 0.5 0 opacity 0.25 0.5 1 }\n" +
      host_test::quad("q", -1, -1, 1, 1, 0, "l")));
  ASSERT_TRUE(host::prepareScene());
  AtNode* l = AiNodeLookUpByName("l");
  host::ShadingPoint sp;
  sp.sg.P = AtPoint{0, 0, 0};
  // The shader is called directly, with no ray hit to fill in the normals, so all four are set by
  // hand.
  sp.sg.N = sp.sg.Nf = sp.sg.Ng = sp.sg.Ngf = AtVector{0, 0, 1};
  sp.sg.P.z = 1e-4f;  // the shading point has no object: keep it off the quad
  AiShaderEvaluate(l, &sp.sg);
  EXPECT_NEAR(sp.sg.out.RGB.r, 0.5f, 1e-6f);
  EXPECT_NEAR(sp.sg.out.RGB.g, 0.25f, 1e-6f);
  EXPECT_NEAR(sp.sg.out.RGB.b, 0.0f, 1e-6f);
  EXPECT_TRUE(sp.sg.out_opacity == (AtRGB{0.25f, 0.5f, 1.0f}));

  // On a shadow ray only the opacity matters: no light loop runs.
  sp.reset();
  // Set after the reset, so that the reset cannot overwrite the ray type.
  sp.sg.Rt = AI_RAY_SHADOW;
  // The evaluation above may already have counted shadow rays, so the test compares with the value
  // before the call and not with zero.
  const long long before = host::threadState().shadowRays;
  AiShaderEvaluate(l, &sp.sg);
  EXPECT_EQ(host::threadState().shadowRays, before);
  EXPECT_TRUE(sp.sg.out.RGB == (AtRGB{0, 0, 0}));
  EXPECT_TRUE(sp.sg.out_opacity == (AtRGB{0.25f, 0.5f, 1.0f}));
}

}  // namespace
