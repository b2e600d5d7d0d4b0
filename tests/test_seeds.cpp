// AA_seed reaches every sampler of the shading, not only the camera's
// jitter: at one camera sample per pixel (the pixel centre, whatever the
// seed) two seeds still give two different images, which can be averaged.
// Whatever the seed, an image does not depend on the thread count.
#include <string>

#include "test_support.h"

using testing_support::Session;

namespace {

// Glossy and diffuse lobes under a sampled skydome and a quad light, with a
// reflective floor: every kind of sampler the shaders use.
std::string scene(int seed, int threads) {
  return "options { xres 24 yres 16 AA_samples 1 camera cam AA_seed " + std::to_string(seed) +
         " threads " + std::to_string(threads) +
         " GI_diffuse_samples 2 GI_glossy_samples 2 }\n"
         "persp_camera { name cam position 0 1 4 look_at 0 0 0 fov 50 }\n"
         "skydome_light { name sky samples 2 intensity 0.5 }\n"
         "quad_light { name panel vertices 4 1 POINT -1 3 -1  1 3 -1  1 3 1  -1 3 1 "
         "intensity 2 samples 2 }\n"
         "ombrix_uber { name glossy d_scale 0.6 r_scale 0.5 r_roughness 0.3 }\n"
         "ombrix_uber { name brushed d_scale 0.3 r_brdf 1 r_aniso_u 0.3 r_aniso_v 0.6 }\n"
         "sphere { name a center -0.6 0 0 radius 0.5 shader glossy }\n"
         "sphere { name b center 0.6 0 0 radius 0.5 shader brushed }\n"
         "polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3\n"
         "  vlist 4 1 POINT -3 -0.5 3  3 -0.5 3  3 -0.5 -3  -3 -0.5 -3 shader glossy }\n";
}

host::Image render(int seed, int threads) {
  host::Image img;
  Session s;
  EXPECT_TRUE(s.load(scene(seed, threads)));
  EXPECT_TRUE(host::render(&img));
  EXPECT_EQ(s.errors(), 0);
  return img;
}

TEST(SamplingSeed, SeedsChangeTheImageAndThreadsDoNot) {
  const host::Image first = render(0, 1);
  const host::Image other = render(7, 1);
  ASSERT_EQ(first.rgba.size(), other.rgba.size());
  int differing = 0;
  for (size_t i = 0; i < first.rgba.size(); ++i) differing += first.rgba[i] != other.rgba[i];
  // Most of the image is noisy shading; only the background pixels agree.
  EXPECT_GT(differing, static_cast<int>(first.rgba.size() / 4));
  std::printf("[ seeds    ] AA_seed 0 against 7: %d of %zu values differ\n", differing,
              first.rgba.size());

  for (int seed : {0, 7}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const host::Image one = seed == 0 ? first : other;
    const host::Image many = render(seed, 15);
    EXPECT_EQ(one.rgba, many.rgba);
    EXPECT_EQ(one.channels, many.channels);
  }
}

}  // namespace
