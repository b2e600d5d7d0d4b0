// Specular shading through the plug-in's ombrix_uber, one shading call at a
// time on one thread, at a hand-made camera hit inside an open box (floor
// and four walls of flat-shaded quads) under one distant light.
//
// BM_SpecularModel/<model>/<part>: the base specular layer alone (d_scale
// 0, Fresnel weight 1) for model 0 (microfacet, roughness 0.3), model 1
// (anisotropic, 0.3 / 0.6) and model 2 (mirror). part 0 is the direct
// light of the one light, with the layer's reflection depth set to 0 so
// that no ray is traced; part 1 is the indirect light alone (no light in
// the scene): the glossy loop with GI_glossy_samples 2, 2 x 2 glossy rays
// at a camera hit, or the one mirror ray.
//
// BM_UberEveryLobeOverDiffuse: the uber shader with every lobe on (diffuse
// lit from both sides, single-scattering subsurface, glossy base layer,
// glossy clear coat, rough refraction, emission, a custom channel) against
// a diffuse-only uber, alternating in one loop; "ratio" is the cost of one
// every-lobe call in diffuse-only calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "render_api.h"
#include "render_host.h"

namespace {

// Floor at z = -1 and walls at x, y = ±2 up to z = 3; open at the top so
// that the light reaches the shading point at the origin.
const char* kRoom =
    "flat { name wall color 0.6 0.5 0.4 }\n"
    "polymesh { name room shader wall nsides 5 1 UINT 4 4 4 4 4\n"
    "  vidxs 20 1 UINT 0 1 2 3  4 5 6 7  8 9 10 11  12 13 14 15  16 17 18 19\n"
    "  vlist 20 1 POINT\n"
    "   -2 -2 -1  2 -2 -1  2 2 -1  -2 2 -1\n"
    "   2 -2 -1  2 2 -1  2 2 3  2 -2 3\n"
    "   -2 -2 -1  -2 -2 3  -2 2 3  -2 2 -1\n"
    "   -2 2 -1  2 2 -1  2 2 3  -2 2 3\n"
    "   -2 -2 -1  -2 -2 3  2 -2 3  2 -2 -1 }\n"
    "flat { name sky color 0.3 0.4 0.6 }\n";

const char* kLight = "distant_light { name sun intensity 2 direction -0.2 0.1 -1 }\n";

class Scene {
 public:
  Scene(bool light, const std::string& shaders) {
    AiBegin();
    host::setMessageLevel(AI_SEVERITY_WARNING);
    host::loadPlugins(OMBRIX_PLUGIN_FILE);
    const std::string text = std::string("options { background sky GI_glossy_samples 2 "
                                         "GI_refraction_samples 2 GI_diffuse_samples 2 }\n") +
                             kRoom + (light ? kLight : "") + shaders;
    ok_ = host::loadSceneString(text, "bench_specular") && host::prepareScene();
    // Seen at about 50 degrees, so that reflections reach a wall.
    sp_.sg.Rd = AiV3Normalize(AtVector{-0.9f, -0.3f, -0.8f});
  }
  ~Scene() { AiEnd(); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  bool ok() const { return ok_; }
  AtNode* node(const char* name) const { return AiNodeLookUpByName(name); }

  // One camera-hit shading call of `shader`.
  void shade(AtNode* shader) {
    sp_.reset();
    AiShaderEvaluate(shader, &sp_.sg);
    benchmark::DoNotOptimize(sp_.sg.out.RGBA);
  }

 private:
  bool ok_ = false;
  host::ShadingPoint sp_;
};

std::string specularOnly(int model, bool directOnly) {
  std::string s = "ombrix_uber { name surf d_scale 0 r_scale 1 f_type 5 r_brdf " +
                  std::to_string(model) + " r_roughness 0.3 r_aniso_u 0.3 r_aniso_v 0.6";
  if (directOnly) s += " rays_reflect on rays_reflect_or 0";
  return s + " }\n";
}

void BM_SpecularModel(benchmark::State& state) {
  const int model = static_cast<int>(state.range(0));
  const bool direct = state.range(1) == 0;
  Scene scene(direct, specularOnly(model, direct));
  if (!scene.ok()) {
    state.SkipWithError("scene did not load");
    return;
  }
  AtNode* surf = scene.node("surf");
  for (auto _ : state) scene.shade(surf);
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(std::string(model == 0 ? "microfacet" : model == 1 ? "anisotropic" : "mirror") +
                 (direct ? ", direct light" : ", indirect loop"));
}
BENCHMARK(BM_SpecularModel)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"model", "part"})
    ->Unit(benchmark::kMicrosecond);

const char* kUbers =
    "ombrix_uber { name diffuse_only d_scale 0.8 r_scale 0 }\n"
    "ombrix_uber { name every_lobe d_scale 0.5 d_roughness 0.3 d_back_scale 0.3 "
    "d_back_color 0.5 0.5 0.5 sss_scale 0.3 sss_type1 1 r_scale 0.5 r_roughness 0.3 "
    "cc_active on r_scale_cc 0.3 r_roughness_cc 0.1 rf_scale 0.5 rf_roughness 0.2 "
    "rf_useTrans on em_scale 0.1 em_color 1 1 1 aov1_active on aov1_color 0.1 0.1 0.1 }\n";

void BM_UberEveryLobeOverDiffuse(benchmark::State& state) {
  Scene scene(true, kUbers);
  if (!scene.ok()) {
    state.SkipWithError("scene did not load");
    return;
  }
  AtNode* diffuse = scene.node("diffuse_only");
  AtNode* all = scene.node("every_lobe");
  using clock = std::chrono::steady_clock;
  double tDiffuse = 0.0, tAll = 0.0;
  constexpr int kBatch = 64;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int i = 0; i < kBatch; ++i) scene.shade(diffuse);
    const auto t1 = clock::now();
    for (int i = 0; i < kBatch; ++i) scene.shade(all);
    const auto t2 = clock::now();
    tDiffuse += std::chrono::duration<double>(t1 - t0).count();
    tAll += std::chrono::duration<double>(t2 - t1).count();
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["diffuse_only_calls_per_s"] = calls / tDiffuse;
  state.counters["every_lobe_calls_per_s"] = calls / tAll;
  state.counters["ratio"] = tAll / tDiffuse;
}
BENCHMARK(BM_UberEveryLobeOverDiffuse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
