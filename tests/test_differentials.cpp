// Ray differentials: the propagation formulas against finite differences,
// the footprint at hits against the hit points of neighbouring pixels
// (directly, through mirrors flat and curved and through glass), the
// analytic footprint of a plane, the widening of glossy and diffuse cones,
// a mirror against the mirrored camera, a checker seen at a grazing angle
// against a supersampled reference, and the texel footprint of a bake.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "differentials.h"
#include "host_test_nodes.h"
#include "test_support.h"

using testing_support::Session;
using testing_support::vecNear;

namespace {

// ---------------------------------------------------------------------------
// Formulas
// ---------------------------------------------------------------------------

AtVector unit(AtVector v) { return AiV3Normalize(v); }

AtVector reflect(const AtVector& D, const AtVector& n) { return D - n * (2.0f * AiV3Dot(D, n)); }

// Refraction of D through n (on D's side) with eta = n1 / n2.
AtVector refract(const AtVector& D, const AtVector& n, float eta) {
  const float c = -AiV3Dot(D, n);
  const float k = 1.0f - eta * eta * (1.0f - c * c);
  return D * eta + n * (eta * c - std::sqrt(k));
}

// Central differences of the two formulas along unit-preserving changes of
// D and n match their derivatives, curvature (dn) included.
TEST(DifferentialFormulas, ReflectionAndRefractionMatchFiniteDifferences) {
  struct Case {
    AtVector D, n, dD, dn;
    float eta;
  };
  const Case cases[] = {
      {unit({0.3f, -1.0f, 0.2f}), {0, 1, 0}, {0.01f, 0, 0}, {0, 0, 0}, 1.0f / 1.5f},
      {unit({0.3f, -1.0f, 0.2f}), {0, 1, 0}, {0.004f, 0.002f, -0.007f}, {0.02f, 0, -0.01f}, 1.5f / 1.2f},
      {unit({-0.7f, -0.4f, 0.1f}), unit({0.2f, 1.0f, 0.3f}), {0, 0.003f, 0.01f}, {0.01f, 0.0f, 0.02f}, 1.0f / 1.33f},
      {unit({0.0f, -1.0f, 0.0f}), {0, 1, 0}, {0.01f, 0, 0.005f}, {-0.03f, 0, 0.01f}, 1.0f / 1.5f},
  };
  const double h = 1e-3;
  for (const Case& c : cases) {
    // Keep the changes perpendicular to the unit vectors they move.
    const AtVector dD = c.dD - c.D * AiV3Dot(c.dD, c.D), dn = c.dn - c.n * AiV3Dot(c.dn, c.n);
    auto at = [&](double s, bool refraction) {
      const AtVector D = unit(c.D + dD * static_cast<float>(s));
      const AtVector n = unit(c.n + dn * static_cast<float>(s));
      return refraction ? refract(D, n, c.eta) : reflect(D, n);
    };
    for (bool refraction : {false, true}) {
      SCOPED_TRACE(refraction ? "refraction" : "reflection");
      const AtVector fd = (at(h, refraction) - at(-h, refraction)) / static_cast<float>(2 * h);
      const AtVector T = refract(c.D, c.n, c.eta);
      const AtVector got = refraction ? host::refractDifferential(c.D, T, c.n, c.eta, dD, dn)
                                      : host::reflectDifferential(c.D, c.n, dD, dn);
      EXPECT_TRUE(vecNear(got, fd, 2e-3f * std::max(1.0f, AiV3Length(fd))));
    }
  }
}

// The point moves along the ray onto the plane; the least-squares step
// through a skewed parametrisation recovers the coefficients exactly.
TEST(DifferentialFormulas, TransferToThePlaneAndStepInTheParameters) {
  const AtVector D = unit({0.0f, -1.0f, -1.0f}), n{0, 1, 0};
  // A parallel shift of the ray by (0, 0, 1) moves the hit on y = 0 by 1 in z;
  // a shift along y by 1 moves it by 1 along z too (the ray meets the plane later).
  EXPECT_TRUE(vecNear(host::transferToSurface(D, n, 2.0f, {0, 0, 1}, {0, 0, 0}), {0, 0, 1}, 1e-6f));
  EXPECT_TRUE(vecNear(host::transferToSurface(D, n, 2.0f, {0, 1, 0}, {0, 0, 0}), {0, 0, -1}, 1e-6f));
  // Grazing: bounded, not infinite.
  const AtVector g = host::transferToSurface(unit({1.0f, 0.0f, 0.0f}), n, 1.0f, {0, 1, 0}, {0, 0, 0});
  EXPECT_TRUE(std::isfinite(AiV3Length(g)));

  const AtVector dPdu{2.0f, 0.0f, 0.5f}, dPdv{0.3f, 0.0f, 1.5f};
  float du, dv;
  host::surfaceStep(dPdu, dPdv, dPdu * 0.25f - dPdv * 0.75f + AtVector{0, 0.1f, 0}, &du, &dv);
  EXPECT_NEAR(du, 0.25f, 1e-5f);
  EXPECT_NEAR(dv, -0.75f, 1e-5f);
  host::surfaceStep(dPdu, dPdu * 2.0f, dPdu, &du, &dv);  // degenerate: no step
  EXPECT_EQ(du, 0.0f);
  EXPECT_EQ(dv, 0.0f);
}

// ---------------------------------------------------------------------------
// Scenes
// ---------------------------------------------------------------------------

// What the "footprint" shader saw at the hit of each pixel's ray.
struct Rec {
  bool hit = false;
  unsigned level = 0;
  float Rl = 0;
  AtPoint P{};
  AtVector dPdx{}, dPdy{};
  float u = 0, v = 0, dudx = 0, dudy = 0, dvdx = 0, dvdy = 0;
};
std::vector<Rec> g_rec;
int g_width = 0;

void footprintEval(AtNode*, AtShaderGlobals* sg) {
  const size_t i = static_cast<size_t>(sg->y) * g_width + sg->x;
  if (sg->x >= 0 && sg->x < g_width && i < g_rec.size() && !(sg->Rt & AI_RAY_SHADOW)) {
    Rec& r = g_rec[i];
    r.hit = true;
    r.level = sg->Rr;
    r.Rl = static_cast<float>(sg->Rl);
    r.P = sg->P;
    r.dPdx = sg->dPdx;
    r.dPdy = sg->dPdy;
    r.u = sg->u;
    r.v = sg->v;
    r.dudx = sg->dudx;
    r.dudy = sg->dudy;
    r.dvdx = sg->dvdx;
    r.dvdy = sg->dvdy;
  }
  sg->out.RGB = AtRGB{1.0f, 1.0f, 1.0f};
}

void mirrorEval(AtNode*, AtShaderGlobals* sg) {
  AtVector R;
  AiReflect(&sg->Rd, &sg->Nf, &R);
  AtRay ray;
  AiMakeRay(&ray, AI_RAY_REFLECTED, &sg->P, &R, AI_BIG, sg);
  AtScrSample s{};
  AiTrace(&ray, &s);
  sg->out.RGB = s.color;
}

void glassEval(AtNode*, AtShaderGlobals* sg) {
  const bool entering = AiV3Dot(sg->N, sg->Rd) < 0.0f;
  AtRay ray;
  AiMakeRay(&ray, AI_RAY_REFRACTED, &sg->P, nullptr, AI_BIG, sg);
  AiRefractRay(&ray, &sg->Nf, entering ? 1.0f : 1.5f, entering ? 1.5f : 1.0f, sg);
  AtScrSample s{};
  AiTrace(&ray, &s);
  sg->out.RGB = s.color;
}

// Traces one ray of type `type` straight out along the facing normal.
void bounceParams(AtList* p, AtMetaDataStore*) { AiNodeParamInt(p, -1, "type", AI_RAY_DIFFUSE); }
void bounceEval(AtNode* node, AtShaderGlobals* sg) {
  AtRay ray;
  const unsigned type = static_cast<unsigned>(AiShaderEvalParamFuncInt(sg, node, 0));
  AiMakeRay(&ray, type, &sg->P, &sg->Nf, AI_BIG, sg);
  AtScrSample s{};
  AiTrace(&ray, &s);
  sg->out.RGB = s.color;
}

void noParams(AtList*, AtMetaDataStore*) {}

class DiffSession : public Session {
 public:
  DiffSession() : Session(true) {
    host_test::registerShader("footprint", AI_TYPE_RGB, noParams, footprintEval);
    host_test::registerShader("test_mirror", AI_TYPE_RGB, noParams, mirrorEval);
    host_test::registerShader("test_glass", AI_TYPE_RGB, noParams, glassEval);
    host_test::registerShader("test_bounce", AI_TYPE_RGB, bounceParams, bounceEval);
  }
  ~DiffSession() { host::setRayDifferentials(true); }
  // Renders and returns what the footprint shader recorded.
  std::vector<Rec> record(int w, int h) {
    g_width = w;
    g_rec.assign(static_cast<size_t>(w) * h, Rec{});
    host::Image img;
    EXPECT_TRUE(host::render(&img));
    return g_rec;
  }
};

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  va_list ap, again;
  va_start(ap, f);
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string out(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), f, again);
  va_end(again);
  out.resize(out.size() - 1);
  return out;
}

std::string options(int w, int h, int aa = 1) {
  return fmt("options { xres %d yres %d AA_samples %d camera cam GI_total_depth 10 }\n", w, h, aa);
}

std::string persp(AtPoint p, AtPoint at, AtVector up, float fov) {
  return fmt("persp_camera { name cam position %g %g %g look_at %g %g %g up %g %g %g fov %g }\n",
             p.x, p.y, p.z, at.x, at.y, at.z, up.x, up.y, up.z, fov);
}

// A quad through four corners with UVs (0,0) (us,0) (us,vs) (0,vs).
std::string quad(const std::string& name, AtPoint a, AtPoint b, AtPoint c, AtPoint d,
                 const std::string& shader, float us = 1.0f, float vs = 1.0f) {
  return fmt("polymesh { name %s nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3\n"
             " vlist 4 1 POINT %g %g %g %g %g %g %g %g %g %g %g %g\n"
             " uvidxs 4 1 UINT 0 1 2 3 uvlist 4 1 POINT2 0 0 %g 0 %g %g 0 %g shader %s }\n",
             name.c_str(), a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z, d.x, d.y, d.z, us, us,
             vs, vs, shader.c_str());
}

// A UV sphere as a mesh with smooth normals: n rings of 2n quads.
std::string meshSphere(const std::string& name, AtPoint c, float r, int n,
                       const std::string& shader) {
  std::string v, nl, ns, idx;
  int count = 0;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= 2 * n; ++i) {
      const float th = AI_PI * j / n, ph = AI_PI * i / n;
      const AtVector d{std::sin(th) * std::cos(ph), std::cos(th), std::sin(th) * std::sin(ph)};
      v += fmt(" %g %g %g", c.x + r * d.x, c.y + r * d.y, c.z + r * d.z);
      nl += fmt(" %g %g %g", d.x, d.y, d.z);
    }
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < 2 * n; ++i) {
      const int a = j * (2 * n + 1) + i, b = a + 1, cc = a + 2 * n + 1, d = cc + 1;
      idx += fmt(" %d %d %d %d", a, cc, d, b);
      ns += " 4";
      ++count;
    }
  const int verts = (n + 1) * (2 * n + 1);
  return fmt("polymesh { name %s nsides %d 1 UINT%s vidxs %d 1 UINT%s vlist %d 1 POINT%s\n"
             " nidxs %d 1 UINT%s nlist %d 1 VECTOR%s shader %s }\n",
             name.c_str(), count, ns.c_str(), 4 * count, idx.c_str(), verts, v.c_str(),
             4 * count, idx.c_str(), verts, nl.c_str(), shader.c_str());
}

const std::string kShaders =
    "footprint { name fp }\ntest_mirror { name mirror }\ntest_glass { name glass }\n";

// ---------------------------------------------------------------------------
// Footprints at hits
// ---------------------------------------------------------------------------

// At every pixel whose 3 x 3 neighbourhood reaches the target by the same
// path, dPdx and dPdy match the central differences of the neighbours' hit
// points: for a perspective and an orthographic view of a plane, and for
// the plane seen in a flat mirror, a mirror sphere (analytic and a mesh with
// smooth normals) and through a glass sphere.
TEST(RayDifferentials, FootprintMatchesNeighbouringHitPoints) {
  const int W = 120, H = 90;
  const std::string ground =
      quad("ground", {-40, -1, 40}, {40, -1, 40}, {40, -1, -40}, {-40, -1, -40}, "fp", 8, 8);
  const std::string wall =
      quad("wall", {-40, -40, -9}, {40, -40, -9}, {40, 40, -9}, {-40, 40, -9}, "fp", 8, 8);
  const std::string back =
      quad("back", {-40, -40, 3}, {40, -40, 3}, {40, 40, 3}, {-40, 40, 3}, "fp", 8, 8);
  struct Case {
    const char* name;
    std::string scene;
    unsigned level;     // recursion level of the target hits
    float median, p90;  // bounds of the relative error
  };
  const Case cases[] = {
      {"plane, perspective", persp({0, 1, 4}, {0, -1, -4}, {0, 1, 0}, 50) + ground, 0, 0.003f, 0.015f},
      {"plane, orthographic",
       "ortho_camera { name cam position 0 3 4 look_at 0 -1 -2 screen_window_min -4 -4 "
       "screen_window_max 4 4 }\n" + ground, 0, 1e-3f, 1e-3f},
      {"flat mirror",
       persp({0, 0, 0}, {0, 0, -3}, {0, 1, 0}, 40) +
           quad("m", {-6, -3, 0}, {6, -3, 0}, {6, 3, -6}, {-6, 3, -6}, "mirror") +
           quad("top", {-40, 6, 40}, {40, 6, 40}, {40, 6, -40}, {-40, 6, -40}, "fp", 8, 8),
       1, 1e-3f, 5e-3f},
      {"mirror sphere", persp({0, 0, 0}, {0, 0, -4}, {0, 1, 0}, 30) +
                            "sphere { name s center 0 0 -4 radius 1.2 shader mirror }\n" + back,
       1, 0.006f, 0.03f},
      {"mirror mesh sphere, smooth normals",
       persp({0, 0, 0}, {0, 0, -4}, {0, 1, 0}, 30) + meshSphere("s", {0, 0, -4}, 1.2f, 48, "mirror") +
           back,
       1, 0.012f, 0.05f},
      {"glass sphere", persp({0, 0, 0}, {0, 0, -4}, {0, 1, 0}, 30) +
                           "sphere { name s center 0 0 -4 radius 1.2 shader glass }\n" + wall,
       2, 0.003f, 0.012f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiffSession s;
    ASSERT_TRUE(s.load(options(W, H) + kShaders + c.scene));
    const std::vector<Rec> rec = s.record(W, H);
    std::vector<float> errors;
    for (int y = 1; y < H - 1; ++y)
      for (int x = 1; x < W - 1; ++x) {
        bool same = true;
        for (int j = -1; j <= 1 && same; ++j)
          for (int i = -1; i <= 1 && same; ++i) {
            const Rec& r = rec[(y + j) * W + x + i];
            same = r.hit && r.level == c.level;
          }
        if (!same) continue;
        const Rec& r = rec[y * W + x];
        const AtVector fx = (rec[y * W + x + 1].P - rec[y * W + x - 1].P) * 0.5f;
        const AtVector fy = (rec[(y + 1) * W + x].P - rec[(y - 1) * W + x].P) * 0.5f;
        const float scale = std::max(AiV3Length(fx), AiV3Length(fy));
        errors.push_back(std::max(AiV3Length(r.dPdx - fx), AiV3Length(r.dPdy - fy)) / scale);
      }
    ASSERT_GT(errors.size(), 200u);
    std::sort(errors.begin(), errors.end());
    const float median = errors[errors.size() / 2], p90 = errors[errors.size() * 9 / 10];
    std::printf("%s: %zu pixels, relative error median %.4f, 90th percentile %.4f\n", c.name,
                errors.size(), static_cast<double>(median), static_cast<double>(p90));
    EXPECT_LT(median, c.median);
    EXPECT_LT(p90, c.p90);
  }
}
// An orthographic view straight onto a plane whose UV span fills the
// window: dudx is the span over xres and dvdy minus the span over yres
// (rows run down, v up), times the share of the pixel a camera sample
// spans (1 / AA, at least an eighth); dPdx is the window width over xres.
TEST(RayDifferentials, OrthographicViewOfAPlaneHasTheAnalyticFootprint) {
  struct Case {
    int w, h, aa;
    float span;
  };
  for (const Case& c : {Case{64, 32, 1, 1.0f}, Case{64, 32, 2, 3.0f}, Case{40, 40, 16, 1.0f}}) {
    SCOPED_TRACE(fmt("%dx%d AA %d span %g", c.w, c.h, c.aa, c.span));
    DiffSession s;
    const float hy = static_cast<float>(c.h) / c.w;  // square pixels
    ASSERT_TRUE(s.load(options(c.w, c.h, c.aa) + kShaders +
                       "ortho_camera { name cam position 0 0 5 look_at 0 0 0 }\n" +
                       quad("q", {-1, -hy, 0}, {1, -hy, 0}, {1, hy, 0}, {-1, hy, 0}, "fp", c.span,
                            c.span)));
    const std::vector<Rec> rec = s.record(c.w, c.h);
    const float share = std::max(0.125f, 1.0f / c.aa);
    const float du = c.span / c.w * share, dv = -c.span / c.h * share;
    int checked = 0;
    for (const Rec& r : rec) {
      if (!r.hit) continue;
      ++checked;
      ASSERT_NEAR(r.dudx, du, 1e-5f * c.span);
      ASSERT_NEAR(r.dvdy, dv, 1e-5f * c.span);
      ASSERT_NEAR(r.dudy, 0.0f, 1e-6f);
      ASSERT_NEAR(r.dvdx, 0.0f, 1e-6f);
      ASSERT_TRUE(vecNear(r.dPdx, {2.0f / c.w * share, 0, 0}, 1e-6f));
    }
    EXPECT_EQ(checked, c.w * c.h);
  }
}

// Glossy and diffuse rays widen their cone by a fixed angle per pixel step
// (1/32 and 1/8 radian), so their footprint far away is about that angle
// times the distance; a mirror ray does not widen.
TEST(RayDifferentials, GlossyAndDiffuseConesWiden) {
  const int W = 48, H = 36;
  struct Case {
    unsigned type;
    float widening;
  };
  for (const Case& c : {Case{AI_RAY_DIFFUSE, host::kDiffuseConeWidening},
                        Case{AI_RAY_GLOSSY, host::kGlossyConeWidening},
                        Case{AI_RAY_REFLECTED, 0.0f}}) {
    SCOPED_TRACE(c.type);
    DiffSession s;
    ASSERT_TRUE(s.load(options(W, H) + kShaders + persp({0, 0, 0}, {0, 0, -2}, {0, 1, 0}, 40) +
                       fmt("test_bounce { name bounce type %u }\n", c.type) +
                       quad("wall", {-9, -9, -2}, {9, -9, -2}, {9, 9, -2}, {-9, 9, -2}, "bounce") +
                       quad("far", {-40, -40, 4}, {40, -40, 4}, {40, 40, 4}, {-40, 40, 4}, "fp")));
    const std::vector<Rec> rec = s.record(W, H);
    for (const Rec& r : rec) {
      ASSERT_TRUE(r.hit);
      ASSERT_EQ(r.level, 1u);
      // The rest: the footprint where the bounce starts and the spread of
      // the camera ray turned about the half vector, both well under 0.2.
      for (float len : {AiV3Length(r.dPdx), AiV3Length(r.dPdy)}) {
        EXPECT_GE(len, c.widening * r.Rl * 0.98f);
        EXPECT_LE(len, c.widening * r.Rl + 0.2f);
      }
    }
  }
}

AtVector mirrorPoint(const AtVector& p, const AtVector& n, float d) {
  return p - n * (2.0f * (AiV3Dot(p, n) + d));
}

// A plane seen in a flat mirror has, pixel for pixel, the footprint it has
// from the mirror image of the camera (whose image is the mirror view
// flipped left to right, so the changes per step right change sign).
TEST(RayDifferentials, ThroughAMirrorAsFromTheMirroredCamera) {
  const int W = 80, H = 60;
  const AtVector n = unit({0.0f, 1.0f, 1.0f});  // mirror plane n.p + d = 0
  const float d = 3.0f / std::sqrt(2.0f);
  const AtPoint eye{0.3f, -0.2f, 0.0f}, at{0.0f, 0.1f, -3.0f};
  const AtVector up{0.0f, 1.0f, 0.0f};
  const std::string target =
      quad("top", {-40, 6, 40}, {40, 6, 40}, {40, 6, -40}, {-40, 6, -40}, "fp", 8, 8);

  std::vector<Rec> seen;
  {
    DiffSession a;
    ASSERT_TRUE(a.load(options(W, H) + kShaders + persp(eye, at, up, 40) +
                       quad("m", {-6, -3, 0}, {6, -3, 0}, {6, 3, -6}, {-6, 3, -6}, "mirror") +
                       target));
    seen = a.record(W, H);
  }
  DiffSession b;
  const AtPoint eye2 = mirrorPoint(eye, n, d), at2 = mirrorPoint(at, n, d);
  const AtVector up2 = mirrorPoint(up, n, 0.0f);
  ASSERT_TRUE(b.load(options(W, H) + kShaders + persp(eye2, at2, up2, 40) + target));
  const std::vector<Rec> direct = b.record(W, H);

  int compared = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const Rec& r = seen[y * W + x];
      const Rec& q = direct[y * W + (W - 1 - x)];
      ASSERT_TRUE(r.hit && q.hit);
      ASSERT_EQ(r.level, 1u);
      ++compared;
      const float eps = 1e-3f * (std::fabs(q.dudy) + std::fabs(q.dvdy) + std::fabs(q.dudx) +
                                 std::fabs(q.dvdx));
      EXPECT_TRUE(vecNear(r.P, q.P, 1e-3f));
      EXPECT_TRUE(vecNear(r.dPdx, -q.dPdx, 1e-3f * AiV3Length(q.dPdx)));
      EXPECT_TRUE(vecNear(r.dPdy, q.dPdy, 1e-3f * AiV3Length(q.dPdy)));
      EXPECT_NEAR(r.dudx, -q.dudx, eps);
      EXPECT_NEAR(r.dvdx, -q.dvdx, eps);
      EXPECT_NEAR(r.dudy, q.dudy, eps);
      EXPECT_NEAR(r.dvdy, q.dvdy, eps);
    }
  EXPECT_EQ(compared, W * H);
}

// ---------------------------------------------------------------------------
// Filtered textures in renders
// ---------------------------------------------------------------------------

// A temporary folder named for these tests.
struct TempDir : testing_support::TempDir {
  TempDir() : testing_support::TempDir("ombrix_diff") {}
};

// A size x size black and white checker of square checks `check` texels
// wide, as a mip-mapped texture file (8-bit, so read with color_space
// linear: these tests measure filtering, and the file's MIP levels average
// its values as they are).
bool writeChecker(const std::string& path, int size, int check) {
  OIIO::ImageBuf buf(OIIO::ImageSpec(size, size, 1, OIIO::TypeDesc::UINT8));
  const float black[] = {0.0f}, white[] = {1.0f};
  if (!OIIO::ImageBufAlgo::checker(buf, check, check, 1, black, white)) return false;
  OIIO::ImageSpec config;
  return OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, buf, path, config);
}

// The grey value of every pixel (the red channel).
std::vector<float> render(int aa, bool differentials) {
  host::setRayDifferentials(differentials);
  AtNode* options = AiUniverseGetOptions();
  AiNodeSetInt(options, "AA_samples", aa);
  host::Image img;
  EXPECT_TRUE(host::render(&img));
  std::vector<float> out(static_cast<size_t>(img.width) * img.height);
  for (size_t i = 0; i < out.size(); ++i) out[i] = img.rgba[4 * i];
  return out;
}

float rms(const std::vector<float>& a, const std::vector<float>& b, size_t from = 0) {
  double sum = 0.0;
  for (size_t i = from; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(a.size() - from)));
}

// Contrast of a stretch of pixels: their mean distance from grey.
float contrast(const std::vector<float>& a, size_t from) {
  double sum = 0.0;
  for (size_t i = from; i < a.size(); ++i) sum += std::fabs(a[i] - 0.5f);
  return static_cast<float>(sum / static_cast<double>(a.size() - from));
}

// A checkered ground plane to the horizon at one sample per pixel: with
// filtered lookups it is close to a 16 x 16 supersampled reference, far
// closer than with point lookups, and its near part keeps its contrast.
TEST(FilteredTextures, GrazingCheckerAtOneSampleIsCloseToTheSupersampledImage) {
  const int W = 128, H = 72;
  TempDir dir;
  const std::string tex = dir.file("checker.tx");
  ASSERT_TRUE(writeChecker(tex, 256, 64));
  Session s(false);
  ASSERT_TRUE(s.load(options(W, H) + persp({0, 1, 0}, {0, 0.8f, -10}, {0, 1, 0}, 60) +
                     "image { name tex filename \"" + tex + "\" color_space linear }\n" +
                     quad("ground", {-200, 0, 0}, {200, 0, 0}, {200, 0, -400}, {-200, 0, -400},
                          "tex", 100, 100)));
  const std::vector<float> reference = render(16, true);
  const std::vector<float> filtered = render(1, true);
  const std::vector<float> point = render(1, false);
  const float filteredError = rms(filtered, reference), pointError = rms(point, reference);
  const size_t nearRows = static_cast<size_t>(W) * (H - H / 5);
  std::printf("RMS error against 16 x 16 samples: filtered %.4f, point %.4f, near part %.4f; "
              "near contrast %.3f (reference %.3f)\n",
              static_cast<double>(filteredError), static_cast<double>(pointError),
              static_cast<double>(rms(filtered, reference, nearRows)),
              static_cast<double>(contrast(filtered, nearRows)),
              static_cast<double>(contrast(reference, nearRows)));
  // Measured: 0.042 filtered, 0.196 point.
  EXPECT_LT(filteredError, 0.05f);
  EXPECT_GT(pointError, 3.0f * filteredError);
  EXPECT_GT(contrast(filtered, nearRows), 0.9f * contrast(reference, nearRows));
  EXPECT_LT(rms(filtered, reference, nearRows), 0.03f);  // measured 0.016
}

// A bake camera's rays span one texel: the hits' dudx is 1 / xres (a
// sample's share of it with more samples), and a checker far finer than the
// texels bakes to grey rather than to black and white.
TEST(FilteredTextures, BakeFiltersAtTheTexelSize) {
  const int N = 16;
  TempDir dir;
  const std::string tex = dir.file("fine.tx");
  ASSERT_TRUE(writeChecker(tex, 500, 5));
  const std::string scene =
      fmt("options { xres %d yres %d camera baker preserve_scene_data on }\n"
          "ombrix_bake { name baker input_object sheet normal_offset 0.05 }\n",
          N, N) +
      quad("sheet", {0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, "tex") +
      "image { name tex filename \"" + tex + "\" color_space linear }\n";
  for (bool differentials : {true, false}) {
    SCOPED_TRACE(differentials ? "filtered" : "point");
    DiffSession s;
    ASSERT_TRUE(s.load(scene));
    const std::vector<float> texels = render(1, differentials);
    float nearest = 1.0f, farthest = 0.0f;
    int contrasted = 0;
    for (float t : texels) {
      const float d = std::fabs(t - 0.5f);
      nearest = std::min(nearest, d);
      farthest = std::max(farthest, d);
      contrasted += d >= 0.3f;
    }
    if (differentials)
      EXPECT_LT(farthest, 0.15f);  // the texture system's MIP levels, not a box: not exactly 0.5
    else
      EXPECT_GT(contrasted, N * N / 2) << nearest;
  }
  // With more samples per texel, each spans its share of the texel.
  for (int aa : {1, 2}) {
    SCOPED_TRACE(aa);
    DiffSession s;
    ASSERT_TRUE(
        s.load(fmt("options { xres %d yres %d AA_samples %d camera baker preserve_scene_data on }\n"
                   "ombrix_bake { name baker input_object sheet normal_offset 0.05 }\n",
                   N, 2 * N, aa) +
               quad("sheet", {0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, "fp") + kShaders));
    const std::vector<Rec> rec = s.record(N, 2 * N);
    for (const Rec& r : rec) {
      ASSERT_TRUE(r.hit);
      EXPECT_NEAR(r.dudx, 1.0f / (N * aa), 1e-6f);
      EXPECT_NEAR(r.dvdy, -1.0f / (2 * N * aa), 1e-6f);
      EXPECT_NEAR(r.dudy, 0.0f, 1e-6f);
      EXPECT_NEAR(r.dvdx, 0.0f, 1e-6f);
    }
  }
}

}  // namespace
