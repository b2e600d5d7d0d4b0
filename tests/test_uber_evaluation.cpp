// ombrix_uber evaluated directly on hand-made shader globals: which inputs
// the pipeline reads and in what order, the gates of every lobe, the
// Fresnel weights, the depth, holdout and custom channels, the normals that
// the clear coat and the custom channels see, and shadow-ray opacity.
#include <cmath>
#include <string>
#include <vector>

#include "uber_test_support.h"

using namespace uber_test;
using Reads = std::vector<std::string>;

namespace {

// Joins the lists end to end, keeping order and duplicates, so an expected read sequence can be
// put together from the blocks below and compared with the probe log element by element.
Reads concat(std::initializer_list<Reads> parts) {
  Reads out;
  for (const Reads& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Steps 1 to 3: read by every evaluation that gets past the opacity.
const Reads kShared = {"holdout_camera", "opacity", "rf_scale", "rf_col_shadows", "cc_active",
                       "rf_IOR",         "rf_color", "r_scale", "r_scale_cc"};
// What the base layer reads when f_type is left alone: the default is the face/away mode, the same
// one that mode "2" selects in FresnelModesReadTheirInputsInOrder.
const Reads kFaceAway = {"f_type", "f_exp", "f_away", "f_face"};
// Read once the Fresnel weights are done and before the first lobe. "bump" has to stay first here:
// the Fresnel read test uses it as the end marker of the Fresnel block. A shadow ray reads none of
// these.
const Reads kCommon = {"bump", "d_scale", "sss_scale", "write_aovs", "z_max", "r_noRefract"};
// d_back_color is missing on purpose. It is read only when the back-face term runs, and then it
// sits between d_back_scale and d_color, as the "every lobe on" case spells out.
const Reads kDiffuse = {"d_roughness", "d_back_scale", "d_color", "d_no_direct"};

// Inputs that are accepted and never read.
const char* const kUnread[] = {"d_direct",      "d_indirect",    "r_direct", "r_indirect",
                               "r_direct_cc",   "r_indirect_cc", "z_mix",    "rf_holdout"};

// One evaluation and the complete read sequence it must leave. The comparison is on whole vectors,
// so a missing, extra, repeated or swapped read fails the case.
struct ReadCase {
  const char* label;
  Settings settings;
  unsigned rayType;
  Reads expect;  // without the inputs read inside the specular and refraction lobes
};

TEST_F(UberPoint, ReadsItsInputsInPipelineOrderAndOnlyUnderTheirGates) {
  // Switches replace inputs as well as adding them. With sss_use_rgb1 on, layer 1 reads
  // sss_radius1, while with it off it reads sss_radius_scl1. sss_type2 "1" adds sss_ss_g2 and
  // sss_ss_ior2, which sss_type3 "2" does not. The aov colour reads appear only for an active
  // channel on a camera hit with write_aovs on.
  const ReadCase cases[] = {
      {"defaults on a camera hit",
       {},
       AI_RAY_CAMERA,
       concat({kShared, kFaceAway, kCommon, {"r_color"}, kDiffuse,
               {"em_scale", "holdout", "aov1_active", "aov2_active"}})},
      {"every lobe on",
       {{"cc_active", "on"},       {"cc_useccbump", "on"},  {"d_back_scale", "0.5"},
        {"sss_scale", "0.5"},      {"sss_normalize", "on"}, {"sss_active2", "on"},
        {"sss_active3", "on"},     {"sss_use_rgb1", "on"},  {"sss_type2", "1"},
        {"sss_type3", "2"},        {"rf_scale", "0.5"},     {"em_scale", "1"},
        {"aov1_active", "on"},     {"aov1_affectedByBump", "off"},
        {"aov1_addToBeauty", "on"}, {"aov2_active", "on"},  {"f_type", "3"},
        {"f_type_cc", "0"}},
       AI_RAY_CAMERA,
       concat({kShared,
               {"f_type", "f_kIOR_r", "f_k_r", "f_RGB", "r_kIOR_g", "f_k_g", "r_kIOR_b", "f_k_b"},
               {"f_type_cc", "f_fres_r_cc", "f_RGB_cc", "f_fres_g_cc", "f_fres_b_cc"},
               kCommon,
               {"r_color"},
               {"cc_usebump", "cc_useccbump", "cc_ccbump", "r_color_cc"},
               {"d_roughness", "d_back_scale", "d_back_color", "d_color", "d_no_direct"},
               {"sss_normalize", "sss_radius_multi"},
               {"sss_use_rgb1", "sss_radius1", "sss_type1", "sss_weight1", "sss_color1"},
               {"sss_active2", "sss_use_rgb2", "sss_radius_scl2", "sss_type2", "sss_ss_g2",
                "sss_ss_ior2", "sss_weight2", "sss_color2"},
               {"sss_active3", "sss_use_rgb3", "sss_radius_scl3", "sss_type3", "sss_weight3",
                "sss_color3"},
               {"em_scale", "em_color", "holdout"},
               {"aov1_active", "aov1_affectedByBump", "aov1_color", "aov1_addToBeauty"},
               {"aov2_active", "aov2_affectedByBump", "aov2_color", "aov2_addToBeauty"}})},
      {"a reflected hit writes no channels and skips the custom ones",
       {{"aov1_active", "on"}, {"aov1_addToBeauty", "on"}},
       AI_RAY_REFLECTED,
       concat({kShared, kFaceAway, kCommon, {"r_color"}, kDiffuse, {"em_scale"}})},
      {"write_aovs off",
       {{"write_aovs", "off"}, {"aov1_active", "on"}, {"aov1_addToBeauty", "on"}},
       AI_RAY_CAMERA,
       concat({kShared, kFaceAway, kCommon, {"r_color"}, kDiffuse, {"em_scale"}})},
      {"layers 2 and 3 off read only their switches",
       {{"sss_scale", "0.5"}, {"sss_type1", "7"}},
       AI_RAY_CAMERA,
       concat({kShared, kFaceAway, kCommon, {"r_color"}, kDiffuse,
               {"sss_normalize", "sss_radius_multi", "sss_use_rgb1", "sss_radius_scl1",
                "sss_type1", "sss_weight1", "sss_color1", "sss_active2", "sss_active3"},
               {"em_scale", "holdout", "aov1_active", "aov2_active"}})},
      {"a transparent point", {{"opacity", "0 0 0.00009"}}, AI_RAY_CAMERA,
       {"holdout_camera", "opacity"}},
      {"camera holdout", {{"holdout_camera", "on"}}, AI_RAY_CAMERA, {"holdout_camera"}},
      {"camera holdout on a reflected hit",
       {{"holdout_camera", "on"}},
       AI_RAY_REFLECTED,
       concat({kShared, kFaceAway, kCommon, {"r_color"}, kDiffuse, {"em_scale"}})},
      {"a shadow ray through a surface without refraction", {}, AI_RAY_SHADOW,
       concat({kShared, kFaceAway, {"rf_useTrans"}})},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    AtNode* uber = makeUber(c.settings);
    // The probes are linked before prepare(), and the ray type is set after it. The tests here
    // keep to that sequence: build and link the nodes, prepare, then adjust the shading point and
    // evaluate.
    probeAll(uber);
    prepare();
    sp.sg.Rt = static_cast<uint8_t>(c.rayType);
    evaluate(uber);
    // Shadow rays run no lobe: every read is the pipeline's own.
    EXPECT_EQ(c.rayType == AI_RAY_SHADOW ? probeLog().reads : pipelineReads(), c.expect);
    // This looks for the unread inputs by name, so a failure says which input is now evaluated,
    // which a mismatch of the whole list shows less clearly.
    for (const char* name : kUnread) EXPECT_FALSE(wasRead(name)) << name;
  }
}

// With refraction on, a shadow ray goes further than the last case of the table above, which stops
// at rf_useTrans. The medium's colour and exponent follow, and the coat's Fresnel inputs come in
// because the refraction weight depends on the combined Fresnel term.
TEST_F(UberPoint, ShadowRayReadsOnlyWhatItsOpacityNeeds) {
  AtNode* uber = makeUber({{"rf_scale", "1"}, {"rf_useTrans", "on"}, {"cc_active", "on"}});
  probeAll(uber);
  prepare();
  sp.sg.Rt = AI_RAY_SHADOW;
  // A leaving hit after an earlier one: the absorption path.
  sp.reset();
  // The earlier hit is faked through the message that a previous shadow hit would have left. The
  // evaluations in these tests that rely on messages set beforehand all pass true as the second
  // argument.
  AiMessageSetPntFunc(&sp.sg, "s_hit_previous", AtPoint{0, 0, 3});
  // The normal now points the same way as a ray travelling down the z axis, which is what makes
  // this a leaving hit.
  sp.sg.N = AtVector{0, 0, -1};
  evaluate(uber, true);
  Reads expect = kShared;
  expect.insert(expect.end(), kFaceAway.begin(), kFaceAway.end());
  // cc_active is on with f_type_cc left alone, so the coat reads its own face/away set right after
  // the base layer's, before the three medium inputs.
  for (const char* n : {"f_type_cc", "f_exp_cc", "f_away_cc", "f_face_cc", "rf_useTrans",
                        "rf_transCol", "rf_transExp"})
    expect.push_back(n);
  EXPECT_EQ(probeLog().reads, expect);
}

// The lobes take their inputs from the node's record like the pipeline: a
// linked input is run on the call, in the order the lobe reads it.
TEST_F(UberPoint, LobesRunTheirLinkedInputsInOrder) {
  // Both cases share this list, because the choice of reflection model on the base or the coat
  // does not change what refraction reads.
  const Reads refraction = {"rf_BRDF",    "rf_roughness", "rf_exitCol", "rf_useEnv",
                            "rf_IOR_out", "rf_useTrans",  "rf_transCol", "rf_transExp"};
  // The two cases swap the models between the layers, so each layer is tried with both. Model "1"
  // reads the three r_aniso inputs where model "0" reads the single r_roughness, and the rest of
  // the sequence stays the same.
  const struct {
    const char* baseModel;
    const char* coatModel;
    Reads expect;
  } cases[] = {
      {"1", "0",
       concat({{"r_brdf", "rays_reflect", "r_aniso_u", "r_aniso_v", "r_aniso_rot", "r_useEnv",
                "r_exitCol"},
               {"r_brdf_cc", "rays_reflect_cc", "r_roughness_cc", "r_useEnv_cc", "r_exitCol_cc"},
               refraction})},
      {"0", "1",
       concat({{"r_brdf", "rays_reflect", "r_roughness", "r_useEnv", "r_exitCol"},
               {"r_brdf_cc", "rays_reflect_cc", "r_aniso_u_cc", "r_aniso_v_cc", "r_aniso_rot_cc",
                "r_useEnv_cc", "r_exitCol_cc"},
               refraction})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("base model ") + c.baseModel + ", clear coat model " + c.coatModel);
    // The coat is switched on and rf_scale is above its threshold so that the base, the coat and
    // the refraction lobes all run in a single evaluation.
    AtNode* uber = makeUber({{"r_brdf", c.baseModel},   {"r_brdf_cc", c.coatModel},
                             {"cc_active", "on"},       {"r_roughness", "0.3"},
                             {"r_roughness_cc", "0.2"}, {"r_aniso_u", "0.3"},
                             {"r_aniso_u_cc", "0.4"},   {"rf_scale", "0.5"},
                             {"rf_roughness", "0.2"},   {"rf_useTrans", "on"}});
    probeAll(uber);
    prepare();
    evaluate(uber);
    Reads lobeReads;
    // Dropping the pipeline's own reads keeps the relative order of those left, so the order
    // between lobes is checked too: base, then coat, then refraction.
    for (const std::string& r : probeLog().reads)
      if (readByTheLobes(r)) lobeReads.push_back(r);
    EXPECT_EQ(lobeReads, c.expect);
  }
}

// ---- Fresnel --------------------------------------------------------------------

struct FresnelReadCase {
  const char* mode;
  const char* perChannel;
  // The names are written without a suffix. The test appends "_cc" to each of them when it runs
  // the same row on the clear coat.
  Reads expect;  // after f_type
};

TEST_F(UberPoint, FresnelModesReadTheirInputsInOrder) {
  // With f_RGB off, modes 0 and 3 stop after the red inputs and the flag itself. Mode 2 does not
  // look at f_RGB, and modes 1, 5 and -1 read nothing beyond the mode number.
  const FresnelReadCase cases[] = {
      {"0", "on", {"f_fres_r", "f_RGB", "f_fres_g", "f_fres_b"}},
      {"0", "off", {"f_fres_r", "f_RGB"}},
      {"1", "on", {}},
      {"2", "on", {"f_exp", "f_away", "f_face"}},
      {"3", "on", {"f_kIOR_r", "f_k_r", "f_RGB", "r_kIOR_g", "f_k_g", "r_kIOR_b", "f_k_b"}},
      {"3", "off", {"f_kIOR_r", "f_k_r", "f_RGB"}},
      {"5", "on", {}},
      {"-1", "on", {}},
  };
  for (const FresnelReadCase& c : cases) {
    // Layer 0 is the base with the coat off, and layer 1 is the coat with the base held at mode 1,
    // so the extra reads can only come from the layer under test.
    for (int layer = 0; layer < 2; ++layer) {
      SCOPED_TRACE(std::string("mode ") + c.mode + " per channel " + c.perChannel +
                   (layer ? " on the clear coat" : " on the base layer"));
      const std::string sfx = layer ? "_cc" : "";
      // The other layer takes mode 1, which reads nothing.
      AtNode* uber = makeUber({{"cc_active", layer ? "on" : "off"}});
      apply(uber, {{layer ? "f_type" : "f_type_cc", "1"}});
      apply(uber, {{(std::string("f_type") + sfx).c_str(), c.mode},
                   {(std::string("f_RGB") + sfx).c_str(), c.perChannel}});
      probeAll(uber);
      prepare();
      evaluate(uber);
      // f_type is read whichever layer is tested. Mode "0" with f_RGB off on the coat therefore
      // expects f_type, f_type_cc, f_fres_r_cc, f_RGB_cc.
      Reads expect = {"f_type"};
      if (layer) expect.push_back("f_type_cc");
      for (const std::string& r : c.expect) expect.push_back(r + sfx);
      const Reads& reads = probeLog().reads;
      // The slice starts at f_type and ends just before bump, the first read after the Fresnel
      // step. This leaves out the shared inputs in front and the lobes behind.
      const auto from = std::find(reads.begin(), reads.end(), "f_type");
      const auto to = std::find(reads.begin(), reads.end(), "bump");
      // Both markers must exist before the slice is built, since an iterator range from end() back
      // to an earlier element would be invalid.
      ASSERT_TRUE(from != reads.end() && to != reads.end());
      EXPECT_EQ(Reads(from, to), expect);
    }
  }
}

// Rd is the direction the ray travels, so head-on means Rd opposite to the normal. N and Nf are
// set separately because the modes do not all use the same one.
struct FresnelValueCase {
  const char* label;
  Settings settings;
  AtVector Rd, N, Nf;
  AtRGB expect;
};

TEST_F(UberPoint, FresnelWeightsReachTheFresnelChannel) {
  const AtVector down{0, 0, -1}, up{0, 0, 1};
  // 60 degrees off the normal: cos 0.5.
  const AtVector oblique{-0.8660254f, 0.0f, -0.5f};
  const AtVector grazing{-1, 0, 0};
  // A unit vector whose cosine with the z axis is 0.8. Paired with an Nf that faces the ray, it
  // shows which of the two normals a mode takes.
  const AtVector tilted{0.6f, 0.0f, 0.8f};
  const auto W = [&](float r) { return AiFresnelWeight(up, oblique, r); };
  // The per-channel reflectances the node has when the test sets none: red 0.2, green 0.4, blue
  // 0.6.
  const AtRGB w0{W(0.2f), W(0.4f), W(0.6f)};
  // rf_IOR 1.5 gives a head-on reflectance of ((1.5 - 1) / (1.5 + 1))^2 = 0.04, which is the value
  // handed to the weight function here and in the next line.
  const float w04 = AiFresnelWeight(up, down, 0.04f);
  const float w04cc = AiFresnelWeight(up, oblique, 0.04f);

  // r_scale 1 and the clear coat off: the channel holds F0 itself.
  const FresnelValueCase cases[] = {
      {"face/away at normal incidence", {}, down, up, up, grey(0.2f)},
      {"face/away at cos 0.5", {}, oblique, up, up,
       grey(1.0f - 0.8f * std::pow(0.5f, 0.2f))},
      {"face/away with a power that is not finite", {}, oblique, up, AtVector{0, 0, -1},
       grey(1.0f)},
      {"conductor n 1 k 0 head-on", {{"f_type", "3"}}, down, up, up, grey(0.0f)},
      {"conductor n 1 k 0 grazing", {{"f_type", "3"}}, grazing, up, up, grey(1.0f)},
      {"conductor on the unflipped normal", {{"f_type", "3"}}, down, tilted, up,
       grey(0.2f * 0.2f * 0.2f * 0.2f * 0.2f)},
      {"conductor n 0.2 k 3, one pair", {{"f_type", "3"}, {"f_RGB", "off"}, {"f_kIOR_r", "0.2"},
        {"f_k_r", "3"}, {"r_kIOR_g", "5"}, {"f_k_g", "5"}},
       down, up, up, grey(0.92337f)},
      {"conductor per channel", {{"f_type", "3"}, {"f_kIOR_r", "0.2"}, {"f_k_r", "3"},
        {"r_kIOR_b", "1.5"}},
       down, up, up, AtRGB{0.92337f, 0.0f, 0.04f}},
      {"reflectance per channel", {{"f_type", "0"}}, oblique, up, up, w0},
      {"reflectance, red only", {{"f_type", "0"}, {"f_RGB", "off"}}, oblique, up, up,
       grey(w0.r)},
      {"dielectric from rf_IOR", {{"f_type", "1"}, {"rf_IOR", "1.5"}}, down, up, up, grey(w04)},
      {"no mode", {{"f_type", "5"}}, oblique, up, up, grey(1.0f)},
      {"a negative mode", {{"f_type", "-1"}}, oblique, up, up, grey(1.0f)},
      // With the coat: F = F0 r_scale (1 - F1 r_scale_cc) + F1 r_scale_cc.
      {"coat and base both 1", {{"cc_active", "on"}, {"r_scale", "0.8"}, {"f_type", "5"},
        {"f_type_cc", "5"}},
       oblique, up, up, grey(0.96f)},
      {"the coat's own mode, the shared rf_IOR", {{"cc_active", "on"}, {"r_scale", "0.8"},
        {"f_type", "5"}, {"f_type_cc", "1"}, {"rf_IOR", "1.5"}},
       oblique, up, up, grey(0.8f * (1.0f - 0.8f * w04cc) + 0.8f * w04cc)},
      {"a negligible coat is off", {{"cc_active", "on"}, {"r_scale_cc", "0.0001"},
        {"f_type_cc", "5"}},
       down, up, up, grey(0.2f)},
  };
  // r_scale 1 goes in first and the case's settings are applied over it, so a row that needs
  // another scale, such as the coat rows with 0.8, can replace it. Face/away at cos 0.5 gives 1 -
  // 0.8 * 0.5^0.2, about 0.3036. With Nf turned away the cosine is -0.5, its fractional power is
  // not a number, and the expected weight is 1.
  for (const FresnelValueCase& c : cases) {
    SCOPED_TRACE(c.label);
    AtNode* uber = makeUber({{"r_scale", "1"}});
    apply(uber, c.settings);
    prepare();
    sp.sg.Rd = c.Rd;
    // The conductor mode works from N. With N tilted and Nf straight up, n 1 and k 0 give (1 -
    // 0.8)^5 = 0.00032, while Nf would have given 0. Head-on with n 0.2 and k 3 the weight is
    // (0.8^2 + 9) / (1.2^2 + 9) = 9.64 / 10.44, about 0.92337.
    sp.sg.N = c.N;
    sp.sg.Nf = c.Nf;
    evaluate(uber);
    // A value no weight can take, so a channel that was found but not filled in cannot match by
    // chance.
    AtRGB F{-1, -1, -1};
    ASSERT_TRUE(channel("Ombrix_Fresnel", &F));
    // The literal 0.92337 is rounded to five places and lies about 1.7e-6 from the exact quotient,
    // so the tolerance cannot be made much tighter.
    EXPECT_TRUE(rgbNear(F, c.expect, 5e-6f));
  }
}

// ---- gates ----------------------------------------------------------------------

struct GateCase {
  // The six flags at the end say which lobes must run. Several of them turn on whether a limit is
  // inclusive, so the exact numbers in the settings matter.
  const char* label;
  Settings settings;
  unsigned rayType;
  // rr is the total ray depth and rrDiff the diffuse part of it. The diffuse lobe is limited by
  // rrDiff, and the specular layers are off in the rows below a diffuse bounce, even with
  // cc_active on.
  unsigned rr, rrDiff;
  bool fromSSS;
  // computed: specular, clear coat, diffuse, back face, subsurface, emission
  bool spec, coat, diffuse, back, sss, emission;
};

TEST_F(UberPoint, LobesRunOnlyUnderTheirGates) {
  const unsigned cam = AI_RAY_CAMERA;
  // At normal incidence with r_scale 1, F.r equals f_face. At exactly 0.9999 the diffuse lobe is
  // already off while subsurface still runs; at 0.99995 both are off.
  const Settings opaqueFresnel = {{"r_scale", "1"}, {"f_face", "0.9999"}, {"sss_scale", "0.5"}};
  const Settings beyond = {{"r_scale", "1"}, {"f_face", "0.99995"}, {"sss_scale", "0.5"}};
  // The limits differ by lobe. At exactly 0.0001 the base specular and the coat still run, but
  // diffuse and emission do not. rf_scale 1 stops subsurface yet leaves diffuse running. At
  // diffuse depth 2 the lobe is off by default and on with an override of 3, unless the point is
  // for the subsurface cloud. r_noRefract turns both specular layers off on the reflected and the
  // refracted hit, and the second of these has depth 0, so depth alone does not decide it.
  const GateCase cases[] = {
      {"defaults", {}, cam, 0, 0, false, true, false, true, false, false, false},
      {"F.r exactly 0.9999", opaqueFresnel, cam, 0, 0, false, true, false, false, false, true,
       false},
      {"F.r 0.99995", beyond, cam, 0, 0, false, true, false, false, false, false, false},
      {"all refraction, no specular", {{"rf_scale", "1"}, {"r_scale", "0"}, {"sss_scale", "0.5"}},
       cam, 0, 0, false, false, false, true, false, false, false},
      {"below a diffuse bounce", {{"cc_active", "on"}, {"sss_scale", "0.5"}, {"em_scale", "1"}},
       AI_RAY_DIFFUSE, 1, 1, false, false, false, true, false, true, true},
      {"past the diffuse depth", {{"sss_scale", "0.5"}}, AI_RAY_DIFFUSE, 2, 2, false, false,
       false, false, false, true, false},
      {"an override of the diffuse depth", {{"rays_diffuse", "on"}, {"rays_diffuse_or", "3"}},
       AI_RAY_DIFFUSE, 2, 2, false, false, false, true, false, false, false},
      {"a point for the subsurface cloud goes one diffuse level",
       {{"rays_diffuse", "on"}, {"rays_diffuse_or", "3"}}, AI_RAY_DIFFUSE, 2, 2, true, false,
       false, false, false, false, false},
      {"r_noRefract on a primary hit", {{"r_noRefract", "on"}, {"cc_active", "on"}}, cam, 0, 0,
       false, true, true, true, false, false, false},
      {"r_noRefract on a secondary hit", {{"r_noRefract", "on"}, {"cc_active", "on"}},
       AI_RAY_REFLECTED, 1, 0, false, false, false, true, false, false, false},
      {"r_noRefract on a refraction hit", {{"r_noRefract", "on"}, {"cc_active", "on"}},
       AI_RAY_REFRACTED, 0, 0, false, false, false, true, false, false, false},
      {"back face without diffuse", {{"d_scale", "0"}, {"d_back_scale", "0.5"},
        {"d_back_color", "1 1 1"}},
       cam, 0, 0, false, true, false, false, false, false, false},
      {"back face", {{"d_back_scale", "0.5"}}, cam, 0, 0, false, true, false, true, true, false,
       false},
      {"scales at the threshold", {{"r_scale", "0.0001"}, {"cc_active", "on"},
        {"r_scale_cc", "0.0001"}, {"d_scale", "0.0001"}, {"em_scale", "0.0001"}},
       cam, 0, 0, false, true, true, false, false, false, false},
      {"scales below it", {{"r_scale", "0.00009"}, {"cc_active", "on"},
        {"r_scale_cc", "0.00009"}, {"em_scale", "0.0002"}},
       cam, 0, 0, false, false, false, true, false, false, true},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.label);
    AtNode* uber = makeUber(c.settings);
    probeAll(uber);
    prepare();
    sp.sg.Rt = static_cast<uint8_t>(c.rayType);
    sp.sg.Rr = c.rr;
    sp.sg.Rr_diff = static_cast<uint8_t>(c.rrDiff);
    sp.sg.ctx->fromSSS = c.fromSSS;
    evaluate(uber);
    // The flag lives in the context behind the pointer and not in the globals themselves, so it is
    // cleared by hand before the next case uses the same context.
    sp.sg.ctx->fromSSS = false;
    EXPECT_EQ(wasRead("r_color"), c.spec) << "base specular";
    EXPECT_EQ(wasRead("cc_usebump"), c.coat) << "clear coat";
    // Each lobe is recognised by one input that is read only once its gate has opened. em_scale
    // would not do for emission, nor d_back_scale for the back face, because the gates themselves
    // read those.
    EXPECT_EQ(wasRead("d_roughness"), c.diffuse) << "diffuse";
    EXPECT_EQ(wasRead("d_back_color"), c.back) << "back face";
    EXPECT_EQ(wasRead("sss_normalize"), c.sss) << "subsurface";
    EXPECT_EQ(wasRead("em_color"), c.emission) << "emission";
    // Other ray types write no channels, so the second check, that channels and lobes agree, makes
    // sense on camera hits only.
    if (c.rayType == cam) {
      EXPECT_EQ(channel("Ombrix_Specular_color"), c.spec);
      EXPECT_EQ(channel("Ombrix_Diffuse_color"), c.diffuse);
      EXPECT_EQ(channel("Ombrix_Diffuse_Backfacing"), c.back);
      EXPECT_EQ(channel("Ombrix_SSS1_color"), c.sss);
      EXPECT_EQ(channel("Arnold_Emission"), c.emission);
    }
  }
}

TEST_F(UberPoint, RefractionRunsAboveItsThresholdOffDiffusePaths) {
  struct Case {
    const char* scale;
    unsigned rrDiff;
    bool computed;
  };
  // The threshold is inclusive: 0.0001 runs and 0.00009 does not. One diffuse bounce switches
  // refraction off however large its scale is.
  const Case cases[] = {{"0", 0, false}, {"0.00009", 0, false}, {"0.0001", 0, true},
                        {"0.5", 0, true}, {"0.5", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("rf_scale ") + c.scale + " diffuse depth " +
                 std::to_string(c.rrDiff));
    AtNode* uber = makeUber({{"rf_scale", c.scale}, {"rf_color", "0.1 0.2 0.3"}});
    prepare();
    sp.sg.Rr_diff = static_cast<uint8_t>(c.rrDiff);
    evaluate(uber);
    AtRGB color;
    EXPECT_EQ(channel("Ombrix_Refraction_color", &color), c.computed);
    EXPECT_EQ(channel("Arnold_Refraction"), c.computed);
    EXPECT_EQ(channel("Ombrix_Refraction_raw"), c.computed);
    if (c.computed) {
      // The colour channel holds rf_color without the scale, so the row with rf_scale 0.0001
      // expects the same 0.1 0.2 0.3 as the row with 0.5.
      EXPECT_TRUE(rgbNear(color, AtRGB{0.1f, 0.2f, 0.3f}, 1e-6f));
    }
  }
}

// ---- channels and result -----------------------------------------------------------

TEST_F(UberPoint, DepthChannelAtTheCameraAndBeyondZMax) {
  struct Case {
    double Rl;
    const char* zMax;
    bool written;
    float depth;
  };
  // The values follow 1 - Rl / z_max held to the range 0 to 1: 25 of 100 gives 0.75, 250 would
  // give -1.5 and becomes 0, and -2 would give 1.02 and becomes 1. With z_max 0 the channel is not
  // written at all.
  const Case cases[] = {{25.0, "100", true, 0.75f}, {250.0, "100", true, 0.0f},
                        {0.0, "100", true, 1.0f},   {-2.0, "100", true, 1.0f},
                        {25.0, "0", false, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE("Rl " + std::to_string(c.Rl) + " z_max " + c.zMax);
    AtNode* uber = makeUber({{"z_max", c.zMax}});
    prepare();
    sp.sg.Rl = c.Rl;
    evaluate(uber);
    AtRGB d;
    ASSERT_EQ(channel("Ombrix_Depth", &d), c.written);
    if (c.written) {
      // Red and blue both carry the depth. Green is r_scale * (1 - r_scale_cc) + r_scale_cc, and
      // with the default 0.8 for both that is 0.8 * 0.2 + 0.8 = 0.96.
      EXPECT_TRUE(rgbNear(d, AtRGB{c.depth, 0.96f, c.depth}, 1e-6f));
    }
  }
  // Green: the specular weight of the two scales, whether or not the coat is on.
  AtNode* uber = makeUber({{"r_scale", "0.5"}, {"r_scale_cc", "0.25"}});
  prepare();
  evaluate(uber);
  AtRGB d;
  ASSERT_TRUE(channel("Ombrix_Depth", &d));
  // With 0.5 and 0.25 the weight is 0.375 + 0.25 = 0.625, although cc_active was not set.
  EXPECT_FLOAT_EQ(d.g, 0.5f * 0.75f + 0.25f);
}

TEST_F(UberPoint, EmissionHoldoutAndTheRefractionHoldoutMessage) {
  // Diffuse and specular are scaled to 0, so the result is the emission alone: 0.5 * (1, 0.5,
  // 0.25). The holdout colour goes to its channel and must not show up in that sum.
  AtNode* uber = makeUber({{"d_scale", "0"}, {"r_scale", "0"}, {"em_scale", "0.5"},
                           {"em_color", "1 0.5 0.25"}, {"holdout", "0.1 0.2 0.3"}});
  prepare();
  evaluate(uber);
  EXPECT_TRUE(rgbNear(result(), AtRGB{0.5f, 0.25f, 0.125f}, 1e-6f));
  EXPECT_EQ(sp.sg.out.RGBA.a, 1.0f);
  AtRGB v;
  ASSERT_TRUE(channel("Arnold_Emission", &v));
  EXPECT_TRUE(rgbNear(v, AtRGB{0.5f, 0.25f, 0.125f}, 1e-6f));
  ASSERT_TRUE(channel("Ombrix_Holdout", &v));
  EXPECT_TRUE(rgbNear(v, AtRGB{0.1f, 0.2f, 0.3f}, 1e-6f));
  // This channel depends on a message from an earlier refraction hit. Without one it is left
  // unwritten, not written as black.
  EXPECT_FALSE(channel("Ombrix_Refraction_Holdout"));

  sp.reset();
  // Plays the part of the earlier hit: the colour it stores has to arrive in the channel
  // unchanged.
  AiMessageSetRGBFunc(&sp.sg, "rf_hit_previous", AtRGB{0.4f, 0.5f, 0.6f});
  evaluate(uber, true);
  ASSERT_TRUE(channel("Ombrix_Refraction_Holdout", &v));
  EXPECT_TRUE(rgbNear(v, AtRGB{0.4f, 0.5f, 0.6f}, 1e-6f));
}

TEST_F(UberPoint, SpecularChannelsOnlyWhenTheirLayerIsShadedAndFinite) {
  // The layers shade black until their lobes are built; their channels are
  // written all the same whenever the layer runs.
  AtNode* plain = makeUber({{"r_color", "0.1 0.2 0.3"}});
  AtNode* coated = makeUber({{"cc_active", "on"}});
  // A conductor with n = -1, k = 0 has no finite Fresnel weight at normal
  // incidence: the base layer's weighted values are not finite, nor is the
  // refraction's share 1 - F.
  AtNode* broken = makeUber({{"r_scale", "1"}, {"f_type", "3"}, {"f_RGB", "off"},
                             {"f_kIOR_r", "-1"}, {"d_scale", "0"}, {"rf_scale", "1"}});
  // One prepare() after all three nodes exist is enough to evaluate each of them in turn on the
  // same point.
  prepare();

  evaluate(plain);
  AtRGB v;
  for (const char* name : {"Arnold_Direct_Specular", "Arnold_Indirect_Specular",
                           "Ombrix_Direct_Specular_raw", "Ombrix_Indirect_Specular_raw"}) {
    ASSERT_TRUE(channel(name, &v)) << name;
    EXPECT_EQ(v, grey(0.0f)) << name;
  }
  ASSERT_TRUE(channel("Ombrix_Specular_color", &v));
  EXPECT_TRUE(rgbNear(v, AtRGB{0.1f, 0.2f, 0.3f}, 1e-6f));
  EXPECT_FALSE(channel("Ombrix_Direct_Specular_cc"));

  evaluate(coated);
  // The && keeps v from being compared when the channel is missing, since it would then still hold
  // the value of an earlier lookup.
  EXPECT_TRUE(channel("Ombrix_Direct_Specular_cc", &v) && v == grey(0.0f));
  EXPECT_TRUE(channel("Ombrix_Indirect_Specular_cc", &v) && v == grey(0.0f));

  evaluate(broken);
  for (const char* name : {"Arnold_Direct_Specular", "Arnold_Indirect_Specular",
                           "Ombrix_Direct_Specular_raw", "Ombrix_Indirect_Specular_raw",
                           "Ombrix_Specular_color"})
    EXPECT_FALSE(channel(name)) << name;
  // The result carries the value as it is; the film, not the node, drops it.
  // No channel receives it.
  EXPECT_FALSE(AiIsFinite(result()));
  EXPECT_FALSE(channel("Ombrix_Fresnel"));
  EXPECT_FALSE(channel("Arnold_Refraction"));
  // The raw refraction and the depth channel do not use the Fresnel weight, the latter working
  // from the two scales alone, so both are still written.
  EXPECT_TRUE(channel("Ombrix_Refraction_raw"));
  EXPECT_TRUE(channel("Ombrix_Depth"));
}

TEST_F(UberPoint, CustomChannelsAndWhatReachesTheBeauty) {
  // Only the second channel is added to the beauty. Red in the result would mean that aov1 leaked
  // in, and blue is the part that belongs there.
  const Settings base = {{"d_scale", "0"}, {"r_scale", "0"},   {"aov1_active", "on"},
                         {"aov1_color", "1 0 0"}, {"aov2_active", "on"},
                         {"aov2_color", "0 0 1"}, {"aov2_addToBeauty", "on"}};
  AtNode* uber = makeUber(base);
  AtNode* silent = makeUber(base);
  apply(silent, {{"write_aovs", "off"}, {"aov1_addToBeauty", "on"}});
  // Linking a probe to the colour shows whether it was evaluated, which the black result alone
  // could not tell.
  linkProbe(silent, "aov1_color");
  prepare();

  evaluate(uber);
  EXPECT_TRUE(rgbNear(result(), AtRGB{0, 0, 1}, 1e-6f));
  AtRGB v;
  ASSERT_TRUE(channel("Ombrix_AOV1", &v));
  EXPECT_TRUE(rgbNear(v, AtRGB{1, 0, 0}, 1e-6f));
  ASSERT_TRUE(channel("Ombrix_AOV2", &v));
  EXPECT_TRUE(rgbNear(v, AtRGB{0, 0, 1}, 1e-6f));

  // A reflected hit: the custom channels neither run nor add to the result.
  sp.reset();
  sp.sg.Rt = AI_RAY_REFLECTED;
  evaluate(uber);
  EXPECT_TRUE(rgbNear(result(), AtRGB{0, 0, 0}, 1e-6f));
  // Back to a camera hit, so that write_aovs is the one thing keeping the silent node's channels
  // from being written.
  sp.sg.Rt = AI_RAY_CAMERA;

  // write_aovs off: no channel at all, and aov1_color is not even evaluated.
  evaluate(silent);
  EXPECT_TRUE(writtenChannels().empty());
  EXPECT_FALSE(wasRead("aov1_color"));
  EXPECT_TRUE(rgbNear(result(), AtRGB{0, 0, 0}, 1e-6f));
}

TEST_F(UberPoint, WritesEveryLobesChannelsOnACameraHit) {
  AtNode* uber = makeUber({{"d_color", "0.5 0.25 1"}, {"d_back_scale", "0.5"},
                           {"sss_scale", "0.5"}, {"sss_type1", "2"}, {"sss_color1", "0.1 0.2 0.3"},
                           {"sss_active3", "on"}, {"sss_type3", "2"},
                           {"sss_color3", "0.7 0.8 0.9"}, {"rf_scale", "0.5"},
                           {"em_scale", "1"}, {"aov1_active", "on"}, {"aov2_active", "on"}});
  prepare();
  evaluate(uber);
  std::vector<std::string> expect(std::begin(ombrix::aov::kUberChannels),
                                  std::end(ombrix::aov::kUberChannels));
  // This channel needs the rf_hit_previous message, and nothing sets it in this test.
  expect.erase(std::find(expect.begin(), expect.end(), "Ombrix_Refraction_Holdout"));
  std::vector<std::string> written = writtenChannels();
  // Sorting both sides ignores the order of writing but still catches a missing, unexpected or
  // repeated channel.
  std::sort(written.begin(), written.end());
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(written, expect);

  AtRGB v;
  ASSERT_TRUE(channel("Ombrix_Diffuse_color", &v));
  EXPECT_TRUE(rgbNear(v, AtRGB{0.5f, 0.25f, 1.0f}, 1e-6f));
  // Layers without a method are black but keep their colours; a layer that
  // is off is black in both.
  ASSERT_TRUE(channel("Ombrix_SSS1_raw", &v));
  EXPECT_EQ(v, grey(0));
  ASSERT_TRUE(channel("Ombrix_SSS1_color", &v));
  EXPECT_TRUE(rgbNear(v, AtRGB{0.1f, 0.2f, 0.3f}, 1e-6f));
  ASSERT_TRUE(channel("Ombrix_SSS2_raw", &v));
  EXPECT_EQ(v, grey(0));
  ASSERT_TRUE(channel("Ombrix_SSS2_color", &v));
  EXPECT_EQ(v, grey(0));
  ASSERT_TRUE(channel("Ombrix_SSS3_color", &v));
  EXPECT_TRUE(rgbNear(v, AtRGB{0.7f, 0.8f, 0.9f}, 1e-6f));
  ASSERT_TRUE(channel("Arnold_SSS", &v));
  EXPECT_EQ(v, grey(0));
}

TEST_F(UberPoint, NormalizedLayersWhoseWeightsSumToZeroAreBlack) {
  // Only subsurface can contribute here. Normalizing divides by the sum of the weights, which is 0
  // + 0 with layer 3 off, so a plain division would give values that are not numbers. The layers
  // must come out black, and their channels must still be written.
  AtNode* uber = makeUber({{"d_scale", "0"}, {"r_scale", "0"}, {"sss_scale", "1"},
                           {"sss_normalize", "on"}, {"sss_weight1", "0"},
                           {"sss_active2", "on"}, {"sss_weight2", "0"}});
  prepare();
  evaluate(uber);
  EXPECT_TRUE(AiIsFinite(result()));
  EXPECT_EQ(result(), grey(0));
  AtRGB v;
  for (const char* name : {"Arnold_SSS", "Ombrix_SSS1_raw", "Ombrix_SSS2_raw"}) {
    ASSERT_TRUE(channel(name, &v)) << name;
    EXPECT_EQ(v, grey(0)) << name;
  }
}

TEST_F(UberPoint, CameraHoldoutAndTransparentPointsStopEarly) {
  AtNode* holdout = makeUber({{"holdout_camera", "on"}, {"d_scale", "0"}, {"em_scale", "1"},
                              {"em_color", "1 1 1"}});
  AtNode* clear = makeUber({{"opacity", "0 0 0.00009"}, {"em_scale", "1"},
                            {"em_color", "1 1 1"}});
  prepare();

  // A marker value: if the holdout wrote any opacity, 0.3 would be gone afterwards. White emission
  // does the same job for shading, since it would show in the result if the pipeline went on.
  sp.sg.out_opacity = AtRGB{0.3f, 0.3f, 0.3f};
  evaluate(holdout);
  EXPECT_TRUE(sp.sg.out.RGBA == (AtRGBA{0, 0, 0, 0}));
  EXPECT_EQ(sp.sg.out_opacity, grey(0.3f)) << "a camera holdout leaves the opacity alone";
  EXPECT_TRUE(writtenChannels().empty());

  sp.sg.Rt = AI_RAY_REFLECTED;  // only camera rays are held out
  evaluate(holdout);
  EXPECT_TRUE(rgbNear(result(), grey(1.0f), 1e-6f));
  EXPECT_EQ(sp.sg.out.RGBA.a, 1.0f);
  sp.sg.Rt = AI_RAY_CAMERA;

  evaluate(clear);
  // The opacity is stored as given, not rounded to 0, even though it is small enough to stop the
  // shading.
  EXPECT_EQ(sp.sg.out_opacity, (AtRGB{0, 0, 0.00009f}));
  EXPECT_TRUE(rgbNear(result(), grey(0.0f), 1e-6f)) << "no shading after a transparent opacity";
  EXPECT_TRUE(writtenChannels().empty());
}

// ---- normals ----------------------------------------------------------------------

TEST_F(UberPoint, BumpStaysWhileTheCoatAndCustomChannelsChooseTheirNormals) {
  const AtVector flat{0, 0, 1};
  const AtVector bumped{0.6f, 0.0f, 0.8f};
  const AtVector coatBumped{0.0f, 0.6f, 0.8f};
  struct Case {
    const char* useBump;
    const char* useOwnBump;
    AtVector coatSees;
  };
  // The coat's own bump wins whenever cc_useccbump is on, whatever cc_usebump says. With both off
  // the coat sees the normal as it was before the base bump.
  const Case cases[] = {{"on", "off", bumped},
                        {"off", "off", flat},
                        {"off", "on", coatBumped},
                        {"on", "on", coatBumped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("cc_usebump ") + c.useBump + ", cc_useccbump " + c.useOwnBump);
    AtNode* uber = makeUber({{"cc_active", "on"}, {"cc_usebump", c.useBump},
                             {"cc_useccbump", c.useOwnBump}, {"d_back_scale", "0.5"},
                             {"aov1_active", "on"}, {"aov1_affectedByBump", "off"},
                             {"aov2_active", "on"}});
    AtNode* tilt = AiNode("uber_tilt");
    AiNodeSetVec(tilt, "normal", bumped.x, bumped.y, bumped.z);
    ASSERT_TRUE(AiNodeLink(tilt, "bump", uber));
    AtNode* coatTilt = AiNode("uber_tilt");
    AiNodeSetVec(coatTilt, "normal", coatBumped.x, coatBumped.y, coatBumped.z);
    ASSERT_TRUE(AiNodeLink(coatTilt, "cc_ccbump", uber));
    // A probe records the normals at the moment its input is evaluated. One input from each stage
    // therefore traces how the normals change on the way through the pipeline.
    for (const char* name : {"r_color", "r_color_cc", "d_roughness", "d_color", "aov1_color",
                             "aov2_color", "em_scale"})
      linkProbe(uber, name);
    prepare();
    // The normals are set again for each case because an evaluation leaves the bumped ones on the
    // point, as the checks at the end of the loop confirm.
    sp.sg.N = sp.sg.Nf = flat;
    // d_back_scale is above 0 so that the back-face term runs. It changes Ngf for a while, and the
    // last check of the loop needs this known starting value.
    sp.sg.Ngf = AtVector{0, 0, 1};
    evaluate(uber);

    const ProbeLog& log = probeLog();
    EXPECT_TRUE(vecEq(log.normalN.at("r_color"), bumped));
    EXPECT_TRUE(vecEq(log.normalN.at("r_color_cc"), c.coatSees));
    EXPECT_TRUE(vecEq(log.normalNf.at("r_color_cc"), c.coatSees));
    // After the coat the bumped normals are back for everything else.
    EXPECT_TRUE(vecEq(log.normalN.at("d_roughness"), bumped));
    EXPECT_TRUE(vecEq(log.normalN.at("d_color"), bumped));
    EXPECT_TRUE(vecEq(log.normalNf.at("d_color"), bumped));
    EXPECT_TRUE(vecEq(log.normalN.at("em_scale"), bumped));
    // aov1_affectedByBump is off, so this channel sees the flat normal, while aov2 keeps the
    // default and sees the bumped one.
    EXPECT_TRUE(vecEq(log.normalN.at("aov1_color"), flat));
    EXPECT_TRUE(vecEq(log.normalNf.at("aov1_color"), flat));
    EXPECT_TRUE(vecEq(log.normalN.at("aov2_color"), bumped));
    // The bump stays on the point; the back-face term put Ngf back exactly.
    EXPECT_TRUE(vecEq(sp.sg.N, bumped));
    EXPECT_TRUE(vecEq(sp.sg.Nf, bumped));
    EXPECT_TRUE(vecEq(sp.sg.Ngf, AtVector{0, 0, 1}));
  }
}

// ---- shadow rays ------------------------------------------------------------------

struct ShadowCase {
  const char* label;
  Settings settings;
  AtRGB expect;
};

TEST_F(UberPoint, ShadowRayOpacityFromTheRefractionWeight) {
  // r_scale 0 gives F.r = 0; the default face/away Fresnel with r_scale 1
  // gives F.r = 0.2 at normal incidence.
  const ShadowCase cases[] = {
      {"no refraction keeps opacity", {{"rf_scale", "0"}, {"opacity", "0.7 0.8 0.9"}},
       AtRGB{0.7f, 0.8f, 0.9f}},
      {"full refraction, white", {{"rf_scale", "1"}, {"r_scale", "0"}}, grey(0.0f)},
      {"full refraction, tinted", {{"rf_scale", "1"}, {"r_scale", "0"}, {"rf_color", "1 0.5 0"}},
       AtRGB{0.0f, 0.5f, 1.0f}},
      {"half refraction, F.r 0.2", {{"rf_scale", "0.5"}, {"r_scale", "1"}}, grey(0.6f)},
      {"absorption needs a previous hit", {{"rf_scale", "1"}, {"r_scale", "0"},
        {"rf_useTrans", "on"}, {"rf_transCol", "0 0 0"}},
       grey(0.0f)},
  };
  // The opacity is 1 - rf_scale * (1 - F.r) * rf_color. Half refraction gives 1 - 0.5 * 0.8 = 0.6,
  // and the tint 1 0.5 0 gives 0, 0.5, 1. In the last row a black medium would absorb, but no
  // earlier hit means no segment to measure, so the opacity stays 0.
  for (const ShadowCase& c : cases) {
    SCOPED_TRACE(c.label);
    AtNode* uber = makeUber(c.settings);
    prepare();
    sp.sg.Rt = AI_RAY_SHADOW;
    evaluate(uber);
    EXPECT_TRUE(rgbNear(sp.sg.out_opacity, c.expect, 1e-6f));
    EXPECT_TRUE(sp.sg.out.RGBA == (AtRGBA{0, 0, 0, 1})) << "a shadow ray gets no colour";
    EXPECT_TRUE(writtenChannels().empty());
  }
  // Without refraction no shadow message is touched.
  AtNode* plain = makeUber();
  prepare();
  sp.sg.Rt = AI_RAY_SHADOW;
  evaluate(plain);
  AtPoint p;
  AtRGB t;
  bool b;
  // Only the return values count here: each lookup has to fail, and the three variables are not
  // read.
  EXPECT_FALSE(AiMessageGetPntFunc(&sp.sg, "s_hit_previous", &p));
  EXPECT_FALSE(AiMessageGetRGBFunc(&sp.sg, "s_trans_previous", &t));
  EXPECT_FALSE(AiMessageGetBoolFunc(&sp.sg, "s_hit_entering", &b));
}

TEST_F(UberPoint, ShadowRayThroughAClosedMediumAbsorbsOnTheWayOut) {
  AtNode* glass = makeUber({{"rf_scale", "1"}, {"r_scale", "0"}, {"rf_useTrans", "on"},
                            {"rf_transCol", "1 0.5 0.5"}});
  prepare();
  sp.reset();
  sp.sg.Rt = AI_RAY_SHADOW;
  // Rd stays fixed for the whole sequence. A hit enters when N points against it and leaves when N
  // points along it, so the steps below turn N around to switch between the two.
  sp.sg.Rd = AtVector{0, 0, -1};

  // Entering at z = 1.
  sp.sg.P = AtPoint{0, 0, 1};
  sp.sg.N = sp.sg.Nf = AtVector{0, 0, 1};
  evaluate(glass, true);
  EXPECT_TRUE(rgbNear(sp.sg.out_opacity, grey(0.0f), 1e-6f));
  AtPoint p;
  AtRGB t;
  bool entering = true;
  ASSERT_TRUE(AiMessageGetPntFunc(&sp.sg, "s_hit_previous", &p));
  EXPECT_TRUE(vecEq(p, AtPoint{0, 0, 1}));
  ASSERT_TRUE(AiMessageGetRGBFunc(&sp.sg, "s_trans_previous", &t));
  // An entering hit stores the medium's colour as given, and the hit that leaves stores it
  // inverted. The next hit reads the same message, so the two forms must not be confused.
  EXPECT_TRUE(rgbNear(t, AtRGB{1, 0.5f, 0.5f}, 1e-6f));
  ASSERT_TRUE(AiMessageGetBoolFunc(&sp.sg, "s_hit_entering", &entering));
  EXPECT_FALSE(entering);

  // Leaving at z = -1, 2 units further: the green and blue absorbed.
  sp.sg.P = AtPoint{0, 0, -1};
  sp.sg.N = AtVector{0, 0, -1};
  evaluate(glass, true);
  // The absorption per unit is (1 - colour) * 0.15, with 0.15 as the default exponent factor. For
  // green and blue that is 0.5 * 0.15 * 2 units = 0.15, while red has 1 - 1 = 0 and passes freely.
  const float a = 1.0f - std::exp(-0.15f);
  EXPECT_TRUE(rgbNear(sp.sg.out_opacity, AtRGB{0.0f, a, a}, 1e-6f));
  EXPECT_NEAR(sp.sg.out_opacity.g, 0.1393f, 5e-5f);
  ASSERT_TRUE(AiMessageGetRGBFunc(&sp.sg, "s_trans_previous", &t));
  EXPECT_TRUE(rgbNear(t, AtRGB{0, 0.5f, 0.5f}, 1e-6f)) << "stored inverted";
  ASSERT_TRUE(AiMessageGetPntFunc(&sp.sg, "s_hit_previous", &p));
  EXPECT_TRUE(vecEq(p, AtPoint{0, 0, -1}));

  // Entering another surface after that: no absorption for the segment
  // outside, and white for the next.
  sp.sg.P = AtPoint{0, 0, -3};
  sp.sg.N = AtVector{0, 0, 1};
  evaluate(glass, true);
  EXPECT_TRUE(rgbNear(sp.sg.out_opacity, grey(0.0f), 1e-6f));
  ASSERT_TRUE(AiMessageGetRGBFunc(&sp.sg, "s_trans_previous", &t));
  EXPECT_EQ(t, grey(1.0f));

  // An entering hit whose ray says the segment before lay inside absorbs
  // with the colour carried along.
  sp.reset();
  AiMessageSetPntFunc(&sp.sg, "s_hit_previous", AtPoint{0, 0, 1});
  // This colour differs from the node's rf_transCol on purpose. If the node used its own, green
  // would be absorbed as well.
  AiMessageSetRGBFunc(&sp.sg, "s_trans_previous", AtRGB{1, 1, 0});
  AiMessageSetBoolFunc(&sp.sg, "s_hit_entering", true);
  sp.sg.P = AtPoint{0, 0, -1};
  sp.sg.N = AtVector{0, 0, 1};
  evaluate(glass, true);
  // Blue is fully absorbing: (1 - 0) * 0.15 * 2 units = 0.3, so the opacity is 1 - exp(-0.3),
  // about 0.259.
  const float b = 1.0f - std::exp(-2.0f * 0.15f);
  EXPECT_TRUE(rgbNear(sp.sg.out_opacity, AtRGB{0, 0, b}, 1e-6f));
  ASSERT_TRUE(AiMessageGetBoolFunc(&sp.sg, "s_hit_entering", &entering));
  EXPECT_FALSE(entering);

  // Coloured shadows off: white carried on, no absorption.
  AtNode* plainGlass = makeUber({{"rf_scale", "1"}, {"r_scale", "0"}, {"rf_useTrans", "on"},
                                 {"rf_col_shadows", "off"}, {"rf_transCol", "0 0 0"}});
  prepare();
  sp.reset();
  AiMessageSetPntFunc(&sp.sg, "s_hit_previous", AtPoint{0, 0, 1});
  // Black both here and in rf_transCol is the strongest absorption there is. The opacity of 0 and
  // the white message afterwards show that neither colour was used.
  AiMessageSetRGBFunc(&sp.sg, "s_trans_previous", AtRGB{0, 0, 0});
  sp.sg.N = AtVector{0, 0, -1};
  evaluate(plainGlass, true);
  EXPECT_TRUE(rgbNear(sp.sg.out_opacity, grey(0.0f), 1e-6f));
  ASSERT_TRUE(AiMessageGetRGBFunc(&sp.sg, "s_trans_previous", &t));
  EXPECT_EQ(t, grey(1.0f));
}

TEST_F(UberPoint, ShadowRayThroughARefractiveSphere) {
  // The same absorption, this time with real intersections and the messages passed on by the
  // tracer. The opaque flag is off so that the shader decides the opacity, since an opaque shape
  // blocks shadow rays outright.
  ASSERT_TRUE(session.load(
      "ombrix_uber { name glass rf_scale 1 r_scale 0 rf_useTrans on rf_transCol 1 0.5 0.5 }\n"
      "sphere { name ball center 0 0 0 radius 1 shader glass opaque off }\n"));
  prepare();
  // The segment runs through the centre, so the path inside is the diameter, 2 units. The tracer
  // returns what gets through, not the opacity: exp(-0.5 * 0.15 * 2), about 0.861 in green and
  // blue.
  const AtRGB t = host::traceShadow(AtPoint{0, 0, 3}, AtPoint{0, 0, -3}, nullptr);
  const float through = std::exp(-0.15f);
  // The tolerance is wider than in the hand-made cases because the path length comes from computed
  // hit points.
  EXPECT_TRUE(rgbNear(t, AtRGB{1.0f, through, through}, 1e-4f));
}

}  // namespace
