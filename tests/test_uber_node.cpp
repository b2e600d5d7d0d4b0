// ombrix_uber as a node type: its 130 parameters with their defaults and
// metadata, its per-node record, the depth limits and samplers of Update,
// the channels it registers, and the release of everything in Finish.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "aov_channels.h"
#include "host_test_nodes.h"
#include "ombrix_datatypes.h"
#include "ombrix_uber_params.h"
#include "samplers.h"
#include "test_support.h"

using testing_support::loadPluginWithoutMetadataFile;
using testing_support::Session;

namespace {

// The value types of the parameter table. typeOf turns them into the renderer's type constants,
// and the table test uses them to choose which member of a default to read and which metadata
// getter to call, so a new kind needs a branch in each of those places.
enum Kind { kFLT, kRGB, kINT, kBOOL };

// One expected parameter. A short default list such as {0.8f} leaves the other two slots at zero,
// which is harmless because only kRGB rows read them.
struct ParamRow {
  const char* name;
  Kind kind;
  // Integers and booleans are kept as floats too and converted back on comparison; the small whole
  // numbers used here survive that exactly.
  float dflt[3];     // FLT, INT, BOOL in the first slot
  // A key left out is a claim as well: the test then requires that the node publishes no such key
  // for the parameter.
  const char* meta;  // "min=0 softmax=1": every range the parameter publishes
};

// The interface as published: name, type, default and range metadata, in
// declaration order.
const ParamRow kUberParams[] = {
      {"d_color", kRGB, {1.0f, 1.0f, 1.0f}, ""},
      {"d_scale", kFLT, {0.8f}, "min=0 softmax=1"},
      {"d_direct", kFLT, {0.0f}, ""},
      {"d_indirect", kFLT, {0.0f}, ""},
      {"d_roughness", kFLT, {0.0f}, "min=0 max=1"},
      {"d_back_scale", kFLT, {0.0f}, "min=0 max=1"},
      {"d_back_color", kRGB, {0.0f, 0.0f, 0.0f}, ""},
      {"d_no_direct", kBOOL, {0}, ""},
      {"sss_normalize", kBOOL, {0}, ""},
      {"sss_scale", kFLT, {0.0f}, "min=0 softmax=1"},
      {"sss_radius_multi", kFLT, {1.0f}, "min=0 max=1"},
      {"sss_type1", kINT, {0.0f}, ""},
      {"sss_type2", kINT, {0.0f}, ""},
      {"sss_type3", kINT, {0.0f}, ""},
      {"sss_ss_g1", kFLT, {0.0f}, ""},
      {"sss_ss_g2", kFLT, {0.0f}, ""},
      {"sss_ss_g3", kFLT, {0.0f}, ""},
      {"sss_ss_ior1", kFLT, {1.0f}, ""},
      {"sss_ss_ior2", kFLT, {1.0f}, ""},
      {"sss_ss_ior3", kFLT, {1.0f}, ""},
      {"sss_active2", kBOOL, {0}, ""},
      {"sss_active3", kBOOL, {0}, ""},
      {"sss_radius1", kRGB, {1.0f, 1.0f, 1.0f}, ""},
      {"sss_radius2", kRGB, {2.0f, 2.0f, 2.0f}, ""},
      {"sss_radius3", kRGB, {10.0f, 10.0f, 10.0f}, ""},
      {"sss_color1", kRGB, {1.0f, 1.0f, 1.0f}, ""},
      {"sss_color2", kRGB, {1.0f, 1.0f, 1.0f}, ""},
      {"sss_color3", kRGB, {1.0f, 1.0f, 1.0f}, ""},
      {"sss_weight1", kFLT, {1.0f}, "min=0 max=1"},
      {"sss_weight2", kFLT, {1.0f}, "min=0 max=1"},
      {"sss_weight3", kFLT, {1.0f}, "min=0 max=1"},
      {"sss_radius_scl1", kFLT, {0.2f}, "min=0 max=20"},
      {"sss_use_rgb1", kBOOL, {0}, ""},
      {"sss_radius_scl2", kFLT, {1.0f}, "min=0 max=20"},
      {"sss_use_rgb2", kBOOL, {0}, ""},
      {"sss_radius_scl3", kFLT, {4.0f}, "min=0 max=20"},
      {"sss_use_rgb3", kBOOL, {0}, ""},
      {"r_brdf", kINT, {0.0f}, ""},
      {"r_color", kRGB, {1.0f, 1.0f, 1.0f}, ""},
      {"r_scale", kFLT, {0.8f}, "min=0 softmax=1"},
      {"r_direct", kFLT, {0.0f}, ""},
      {"r_indirect", kFLT, {0.0f}, ""},
      {"r_roughness", kFLT, {0.0f}, "min=0 max=1"},
      {"r_useEnv", kBOOL, {0}, ""},
      {"r_exitCol", kRGB, {0.0f, 0.0f, 0.0f}, ""},
      {"r_noRefract", kBOOL, {0}, ""},
      {"r_aniso_u", kFLT, {0.0f}, "min=0 max=1"},
      {"r_aniso_v", kFLT, {0.0f}, "min=0 max=1"},
      {"r_aniso_rot", kFLT, {0.0f}, "min=0 max=1"},
      {"cc_active", kBOOL, {0}, ""},
      {"cc_usebump", kBOOL, {0}, ""},
      {"cc_useccbump", kBOOL, {0}, ""},
      {"cc_ccbump", kRGB, {0.0f, 0.0f, 0.0f}, ""},
      {"r_brdf_cc", kINT, {0.0f}, ""},
      {"r_color_cc", kRGB, {1.0f, 1.0f, 1.0f}, ""},
      {"r_scale_cc", kFLT, {0.8f}, "min=0 softmax=1"},
      {"r_direct_cc", kFLT, {0.0f}, ""},
      {"r_indirect_cc", kFLT, {0.0f}, ""},
      {"r_roughness_cc", kFLT, {0.0f}, "min=0 max=1"},
      {"r_useEnv_cc", kBOOL, {0}, ""},
      {"r_exitCol_cc", kRGB, {0.0f, 0.0f, 0.0f}, ""},
      {"r_aniso_u_cc", kFLT, {0.0f}, "min=0 max=1"},
      {"r_aniso_v_cc", kFLT, {0.0f}, "min=0 max=1"},
      {"r_aniso_rot_cc", kFLT, {0.0f}, "min=0 max=1"},
      {"rf_BRDF", kINT, {0.0f}, ""},
      {"rf_color", kRGB, {1.0f, 1.0f, 1.0f}, ""},
      {"rf_scale", kFLT, {0.0f}, "min=0 softmax=1"},
      {"rf_roughness", kFLT, {0.0f}, "min=0 max=0.4"},
      {"rf_IOR", kFLT, {1.4f}, "min=0 softmax=5"},
      {"rf_IOR_out", kFLT, {1.0f}, "min=0 softmax=5"},
      {"rf_exitCol", kRGB, {0.0f, 0.0f, 0.0f}, ""},
      {"rf_useEnv", kBOOL, {0}, ""},
      {"rf_useTrans", kBOOL, {0}, ""},
      {"rf_transCol", kRGB, {1.0f, 1.0f, 1.0f}, ""},
      {"rf_transExp", kFLT, {0.15f}, "min=0 max=0.15"},
      {"rf_col_shadows", kBOOL, {1}, ""},
      {"rf_holdout", kRGB, {0.0f, 0.0f, 0.0f}, ""},
      {"opacity", kRGB, {1.0f, 1.0f, 1.0f}, ""},
      {"f_type", kINT, {2.0f}, ""},
      {"f_RGB", kBOOL, {1}, ""},
      {"f_fres_r", kFLT, {0.2f}, ""},
      {"f_fres_g", kFLT, {0.4f}, ""},
      {"f_fres_b", kFLT, {0.6f}, ""},
      {"f_face", kFLT, {0.2f}, "min=0 max=1"},
      {"f_away", kFLT, {1.0f}, "min=0 max=1"},
      {"f_exp", kFLT, {0.2f}, "min=0 max=4"},
      {"f_kIOR_r", kFLT, {1.0f}, ""},
      {"f_k_r", kFLT, {0.0f}, ""},
      {"r_kIOR_g", kFLT, {1.0f}, ""},
      {"f_k_g", kFLT, {0.0f}, ""},
      {"r_kIOR_b", kFLT, {1.0f}, ""},
      {"f_k_b", kFLT, {0.0f}, ""},
      {"f_type_cc", kINT, {2.0f}, ""},
      {"f_RGB_cc", kBOOL, {1}, ""},
      {"f_fres_r_cc", kFLT, {0.2f}, ""},
      {"f_fres_g_cc", kFLT, {0.4f}, ""},
      {"f_fres_b_cc", kFLT, {0.6f}, ""},
      {"f_face_cc", kFLT, {0.2f}, "min=0 max=1"},
      {"f_away_cc", kFLT, {1.0f}, "min=0 max=1"},
      {"f_exp_cc", kFLT, {0.2f}, "min=0 max=4"},
      {"f_kIOR_r_cc", kFLT, {1.0f}, ""},
      {"f_k_r_cc", kFLT, {0.0f}, ""},
      {"r_kIOR_g_cc", kFLT, {1.0f}, ""},
      {"f_k_g_cc", kFLT, {0.0f}, ""},
      {"r_kIOR_b_cc", kFLT, {1.0f}, ""},
      {"f_k_b_cc", kFLT, {0.0f}, ""},
      {"z_mix", kFLT, {0.0f}, ""},
      {"z_max", kFLT, {100.0f}, "min=0 softmax=2000"},
      {"write_aovs", kBOOL, {1}, ""},
      {"rays_diffuse", kBOOL, {0}, ""},
      {"rays_refract", kBOOL, {0}, ""},
      {"rays_reflect", kBOOL, {0}, ""},
      {"rays_reflect_cc", kBOOL, {0}, ""},
      {"rays_diffuse_or", kINT, {1.0f}, "min=0 softmax=10"},
      {"rays_refract_or", kINT, {1.0f}, "min=0 softmax=10"},
      {"rays_reflect_or", kINT, {1.0f}, "min=0 softmax=10"},
      {"rays_reflect_or_cc", kINT, {1.0f}, "min=0 softmax=10"},
      {"holdout", kRGB, {0.0f, 0.0f, 0.0f}, ""},
      {"holdout_camera", kBOOL, {0}, ""},
      {"em_scale", kFLT, {0.0f}, "min=0 softmax=1"},
      {"em_color", kRGB, {0.0f, 0.0f, 0.0f}, ""},
      {"aov1_active", kBOOL, {0}, ""},
      {"aov1_color", kRGB, {0.0f, 0.0f, 0.0f}, ""},
      {"aov1_addToBeauty", kBOOL, {0}, ""},
      {"aov1_affectedByBump", kBOOL, {1}, ""},
      {"aov2_active", kBOOL, {0}, ""},
      {"aov2_color", kRGB, {0.0f, 0.0f, 0.0f}, ""},
      {"aov2_addToBeauty", kBOOL, {0}, ""},
      {"aov2_affectedByBump", kBOOL, {1}, ""},
      {"bump", kRGB, {0.0f, 0.0f, 0.0f}, ""},
};

// Maps a table kind to the renderer's type constant. kBOOL has no case of its own and arrives
// through the default branch, so a kind added without a case would be checked as a boolean.
int typeOf(Kind k) {
  switch (k) {
    case kFLT: return AI_TYPE_FLOAT;
    case kRGB: return AI_TYPE_RGB;
    case kINT: return AI_TYPE_INT;
    default: return AI_TYPE_BOOLEAN;
  }
}

// The value of `key` in a "key=value key=value" list; false when absent.
bool metaValue(const std::string& meta, const std::string& key, float* value) {
  // The equals sign is part of the search text, so a key matches only where its name ends right
  // before the value.
  const std::string needle = key + "=";
  size_t at = 0;
  while ((at = meta.find(needle, at)) != std::string::npos) {
    // A match counts only at the start of the list or after a space, because "max=" also occurs
    // inside "softmax=". In "min=0 softmax=1" it is found at position 10, after a 't', and is
    // rejected. For an accepted match, stof reads the number and stops at the next space.
    if (at == 0 || meta[at - 1] == ' ') {
      *value = std::stof(meta.substr(at + needle.size()));
      return true;
    }
    // Step past the rejected match; otherwise find would return the same position again and the
    // loop would not end.
    at += needle.size();
  }
  // The output is left untouched here, so callers must set it beforehand or look at the return
  // value first.
  return false;
}

TEST(UberParameters, DeclaredInOrderWithTypesDefaultsAndMetadata) {
  // What the node declares itself: its metadata file's sliders aside.
  Session s(false);
  ASSERT_TRUE(loadPluginWithoutMetadataFile());
  const AtNodeEntry* entry = AiNodeEntryLookUp("ombrix_uber");
  ASSERT_NE(entry, nullptr);
  constexpr int kCount = sizeof(kUberParams) / sizeof(kUberParams[0]);
  static_assert(kCount == 130, "the table lists every parameter");
  ASSERT_EQ(AiNodeEntryGetNumParams(entry), kCount);

  bool supportsBump = false;
  EXPECT_TRUE(AiMetaDataGetBool(entry, nullptr, "maya.supports_bump", &supportsBump));
  EXPECT_TRUE(supportsBump);

  for (int i = 0; i < kCount; ++i) {
    const ParamRow& row = kUberParams[i];
    SCOPED_TRACE(std::to_string(i) + " " + row.name);
    const AtParamEntry* p = AiNodeEntryGetParameter(entry, i);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(AiParamGetName(p), row.name);
    // The shader's own index constants must name the same parameter.
    EXPECT_STREQ(ombrix::uber::kParamNames[i], row.name);
    ASSERT_EQ(AiParamGetType(p), typeOf(row.kind));

    const AtParamValue* d = AiParamGetDefault(p);
    switch (row.kind) {
      case kFLT: EXPECT_EQ(d->FLT, row.dflt[0]); break;
      case kINT: EXPECT_EQ(d->INT, static_cast<int>(row.dflt[0])); break;
      case kBOOL: EXPECT_EQ(d->BOOL, row.dflt[0] != 0.0f); break;
      case kRGB:
        EXPECT_EQ(d->RGB.r, row.dflt[0]);
        EXPECT_EQ(d->RGB.g, row.dflt[1]);
        EXPECT_EQ(d->RGB.b, row.dflt[2]);
        break;
    }

    for (const char* key : {"min", "max", "softmax"}) {
      SCOPED_TRACE(key);
      float want = 0.0f;
      const bool expected = metaValue(row.meta, key, &want);
      if (row.kind == kINT) {
        int got = -1;
        ASSERT_EQ(AiMetaDataGetInt(entry, row.name, key, &got), expected);
        if (expected) {
          EXPECT_EQ(got, static_cast<int>(want));
        }
      } else {
        float got = -1.0f;
        ASSERT_EQ(AiMetaDataGetFlt(entry, row.name, key, &got), expected);
        if (expected) {
          EXPECT_EQ(got, want);
          int asInt = 0;
          EXPECT_FALSE(AiMetaDataGetInt(entry, row.name, key, &asInt)) << "published as an integer";
        }
      }
    }
  }

  // The three normal-incidence reflectances share one range under a group
  // name, per layer; the channel names themselves carry none.
  for (const char* group : {"f_fres", "f_fres_cc"}) {
    SCOPED_TRACE(group);
    float lo = -1.0f, hi = -1.0f;
    EXPECT_TRUE(AiMetaDataGetFlt(entry, group, "min", &lo));
    EXPECT_TRUE(AiMetaDataGetFlt(entry, group, "max", &hi));
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 1.0f);
    EXPECT_FALSE(AiMetaDataGetFlt(entry, group, "softmax", &hi));
  }
}

// ---- record and lifecycle ----------------------------------------------------------

const ombrix::ShaderData* dataOf(const char* name) {
  // Gives a borrowed view of the node's record. The node owns it and Finish releases it, so the
  // pointer must not be used after AiEnd.
  return static_cast<const ombrix::ShaderData*>(AiNodeGetLocalData(AiNodeLookUpByName(name)));
}

// Bytes currently held under an allocation label. A label that was never used and one whose memory
// was all released both give 0, so a release test must first see a nonzero amount.
long long heldUnder(const std::string& label) {
  const auto held = host::heldMemoryByLabel();
  const auto it = held.find(label);
  return it == held.end() ? 0 : it->second;
}

// The four depths differ from one another, and so do the two sample counts, so a record field
// filled from the wrong option of its group shows up as a wrong number.
const char* kOptions =
    "options { GI_diffuse_depth 3 GI_reflection_depth 4 GI_refraction_depth 5 "
    "GI_glossy_depth 6 GI_glossy_samples 3 GI_refraction_samples 5 }\n";

// Four nodes share one set of options and differ only in their override switches and depths, so
// each row of expectations isolates one rule for choosing between the two sources.
TEST(UberLifecycle, UpdateTakesDepthsFromTheOptionsOrTheOverrides) {
  Session s;
  ASSERT_TRUE(s.load(std::string(kOptions) +
                     "ombrix_uber { name plain }\n"
                     // overrides replace the options, 0 and larger depths included
                     "ombrix_uber { name over rays_diffuse on rays_diffuse_or 7 rays_refract on "
                     "rays_refract_or 0 rays_reflect on rays_reflect_or 0 rays_reflect_cc on "
                     "rays_reflect_or_cc 9 }\n"
                     // the clear coat keeps the render's depth unless its own switch is on
                     "ombrix_uber { name base_only rays_reflect on rays_reflect_or 2 "
                     "rays_reflect_or_cc 8 }\n"
                     // override depths without their switches change nothing
                     "ombrix_uber { name unswitched rays_diffuse_or 0 rays_refract_or 0 "
                     "rays_reflect_or 0 rays_reflect_or_cc 0 }\n"));
  // Loading a scene allocates no records; they appear when the scene is prepared. This zero also
  // makes the byte count at the end of the test attributable to these four nodes.
  EXPECT_EQ(heldUnder("ShaderData::operator new"), 0);
  ASSERT_TRUE(host::prepareScene());

  // The columns follow the order of the checks below, with the clear coat's reflection depth ahead
  // of the refraction depth.
  struct Expect {
    const char* node;
    int diffuse, reflection, ccReflection, refraction;
  };
  // In "over", all four switches are on, giving 7, 0, 9 and 0; a depth of 0 is a real override and
  // does not mean "unset". In "base_only", reflection becomes 2 while the coat stays at the
  // option's 4, since the 8 given for it has no switch.
  const Expect expect[] = {
      {"plain", 3, 4, 4, 5},
      {"over", 7, 0, 9, 0},
      {"base_only", 3, 2, 4, 5},
      {"unswitched", 3, 4, 4, 5},
  };
  for (const Expect& e : expect) {
    SCOPED_TRACE(e.node);
    const ombrix::ShaderData* d = dataOf(e.node);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->diffuseDepth, e.diffuse);
    EXPECT_EQ(d->reflectionDepth, e.reflection);
    EXPECT_EQ(d->ccReflectionDepth, e.ccReflection);
    EXPECT_EQ(d->refractionDepth, e.refraction);
    EXPECT_EQ(d->glossyDepth, 6);  // no override
    ASSERT_NE(d->glossySampler, nullptr);
    ASSERT_NE(d->refractionSampler, nullptr);
    // The sampler receives the option's number per axis, unsquared, and covers two dimensions.
    EXPECT_EQ(d->glossySampler->perAxis, 3);
    EXPECT_EQ(d->refractionSampler->perAxis, 5);
    EXPECT_EQ(d->glossySampler->ndim, 2);
    EXPECT_EQ(d->refractionSampler->ndim, 2);
  }
  // One record per node, taken from the renderer's allocator.
  EXPECT_EQ(heldUnder("ShaderData::operator new"),
            4 * static_cast<long long>(sizeof(ombrix::ShaderData)));
}

// Prepares the same scene twice with changed options in between, to show which parts of the record
// survive an update and which are rebuilt.
TEST(UberLifecycle, AnotherUpdateRereadsTheOptionsAndReplacesTheSamplers) {
  Session s;
  ASSERT_TRUE(s.load(std::string(kOptions) + "ombrix_uber { name u }\n"));
  ASSERT_TRUE(host::prepareScene());
  const ombrix::ShaderData* d = dataOf("u");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->glossySampler->perAxis, 3);

  AtNode* options = AiUniverseGetOptions();
  // The options are edited in place without reloading the scene. The refraction sample count is
  // left alone, so the second pass must give 5 for it again.
  AiNodeSetInt(options, "GI_glossy_samples", 7);
  AiNodeSetInt(options, "GI_reflection_depth", 1);
  ASSERT_TRUE(host::prepareScene());
  // The reads that follow go through the old pointer, which is valid only because the record stays
  // at the same address.
  EXPECT_EQ(dataOf("u"), d) << "the record is made once, in Initialize";
  EXPECT_EQ(d->glossySampler->perAxis, 7);
  EXPECT_EQ(d->refractionSampler->perAxis, 5);
  EXPECT_EQ(d->reflectionDepth, 1);
  // Without an override the coat follows the reflection option, so it drops to 1 together with the
  // base layer.
  EXPECT_EQ(d->ccReflectionDepth, 1);
  // Still the size of a single record: the second pass has not allocated another one.
  EXPECT_EQ(heldUnder("ShaderData::operator new"),
            static_cast<long long>(sizeof(ombrix::ShaderData)));
}

TEST(UberLifecycle, FinishReleasesTheRecord) {
  Session s;
  ASSERT_TRUE(s.load("ombrix_uber { name a }\nombrix_uber { name b cc_active on }\n"));
  ASSERT_TRUE(host::prepareScene());
  ASSERT_EQ(heldUnder("ShaderData::operator new"),
            2 * static_cast<long long>(sizeof(ombrix::ShaderData)));
  // Called by hand while the session object still exists, so the memory count and the session's
  // log can be examined after the nodes are gone.
  AiEnd();  // runs Finish on both nodes
  EXPECT_EQ(heldUnder("ShaderData::operator new"), 0);
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "ShaderData"), 0);
  EXPECT_EQ(s.errors(), 0);
}

// ---- channel registration ----------------------------------------------------------

std::vector<std::string> uberChannels(bool clearCoat) {
  // The base list is copied from the shader's own table. It cannot prove that table right by
  // itself, which is why the channel test also compares it with names written out in full.
  std::vector<std::string> names(std::begin(ombrix::aov::kUberChannels),
                                 std::end(ombrix::aov::kUberChannels));
  // The coat's pair goes at the end, direct before indirect. The comparisons are between whole
  // vectors, so this order is part of what is tested.
  if (clearCoat) {
    names.push_back("Ombrix_Direct_Specular_cc");
    names.push_back("Ombrix_Indirect_Specular_cc");
  }
  return names;
}

// State of the linked test shader. It is registered as a plain function and cannot capture
// anything, so tests steer it and count its runs through globals. These outlive a session, so
// reset the counter before relying on it.
float g_linkedValue = 1.0f;
int g_linkedRuns = 0;
// Outputs a grey of the current value and counts the call, so a test can tell both whether the
// link was evaluated and what it delivered.
void linkedSource(AtNode*, AtShaderGlobals* sg) {
  ++g_linkedRuns;
  sg->out.RGB = AtRGB{g_linkedValue, g_linkedValue, g_linkedValue};
}
void noParams(AtList*, AtMetaDataStore*) {}

// Each case has a session in its own block, so one ends before the next begins and channels
// registered for one scene do not count towards another.
TEST(UberChannels, RegisteredInOrderAndTheClearCoatPairOnlyWithTheCoat) {
  const std::vector<std::string> expected28 = {
      "Arnold_Direct_Diffuse", "Arnold_Indirect_Diffuse", "Arnold_Emission", "Arnold_SSS",
      "Ombrix_SSS1_raw", "Ombrix_SSS2_raw", "Ombrix_SSS3_raw", "Ombrix_SSS1_color",
      "Ombrix_SSS2_color", "Ombrix_SSS3_color", "Arnold_Refraction", "Arnold_Direct_Specular",
      "Arnold_Indirect_Specular", "Ombrix_Refraction_Holdout", "Ombrix_Refraction_raw",
      "Ombrix_Refraction_color", "Ombrix_Indirect_Diffuse_raw", "Ombrix_Direct_Diffuse_raw",
      "Ombrix_Diffuse_color", "Ombrix_Diffuse_Backfacing", "Ombrix_Direct_Specular_raw",
      "Ombrix_Indirect_Specular_raw", "Ombrix_Specular_color", "Ombrix_Depth",
      "Ombrix_Holdout", "Ombrix_AOV1", "Ombrix_AOV2", "Ombrix_Fresnel"};
  // Pins the shader's table to the written names. Without this, a renamed or reordered channel
  // would change both sides of the later comparisons and go unnoticed.
  EXPECT_EQ(uberChannels(false), expected28);

  {
    Session s;
    ASSERT_TRUE(s.load("ombrix_uber { name u }\n"));
    // Channels are registered while the scene is prepared, not while it is loaded.
    EXPECT_TRUE(host::registeredChannels().empty());
    ASSERT_TRUE(host::prepareScene());
    EXPECT_EQ(host::registeredChannels(), uberChannels(false));
    ASSERT_TRUE(host::prepareScene());  // registering again changes nothing
    EXPECT_EQ(host::registeredChannels(), uberChannels(false));
  }
  {
    Session s;
    ASSERT_TRUE(s.load("ombrix_uber { name u cc_active on }\n"));
    ASSERT_TRUE(host::prepareScene());
    EXPECT_EQ(host::registeredChannels(), uberChannels(true));
  }
  {
    // Update reads the raw value: a shader linked to cc_active is not run.
    Session s;
    // The type must be registered before the load, because the scene text creates a node of it.
    ASSERT_TRUE(host_test::registerShader("linked_one", AI_TYPE_RGB, noParams, linkedSource));
    ASSERT_TRUE(s.load("linked_one { name one }\nombrix_uber { name u cc_active one }\n"));
    g_linkedRuns = 0;
    ASSERT_TRUE(host::prepareScene());
    EXPECT_EQ(g_linkedRuns, 0);
    // The stored value of cc_active is still its default, off, so the coat's pair stays
    // unregistered although the linked shader would output 1.
    EXPECT_EQ(host::registeredChannels(), uberChannels(false));
  }
}

// Update keeps the unlinked parameters for the pass; a linked one is run on
// every call, and the next Update takes a changed value.
TEST(UberLifecycle, LinkedParametersRunPerCallAndUnlinkedOnesFollowEachUpdate) {
  // With the diffuse and specular scales at 0, the result is em_scale times em_color. One factor
  // is stored and the other linked, so the colour shows directly which of them was refreshed.
  Session s;
  ASSERT_TRUE(host_test::registerShader("linked_one", AI_TYPE_RGB, noParams, linkedSource));
  ASSERT_TRUE(s.load("linked_one { name one }\n"
                     "ombrix_uber { name u d_scale 0 r_scale 0 em_scale 0.5 em_color one }\n"));
  ASSERT_TRUE(host::prepareScene());
  AtNode* u = AiNodeLookUpByName("u");
  // Builds a fresh shading point for every call, so no result or cached state carries over from
  // one evaluation to the next.
  auto shade = [&] {
    host::ShadingPoint sp;
    AiShaderEvaluate(u, &sp.sg);
    return sp.sg.out.RGBA;
  };
  // Reset after the scene is prepared, so that only the runs caused by shading are counted: two
  // calls, two runs.
  g_linkedRuns = 0;
  g_linkedValue = 1.0f;
  // 0.5 x 1 gives 0.5, and after the source changes to 2 the same node gives 1 without another
  // update. The factors are powers of two, so exact equality holds.
  EXPECT_TRUE(shade() == (AtRGBA{0.5f, 0.5f, 0.5f, 1.0f}));
  g_linkedValue = 2.0f;
  EXPECT_TRUE(shade() == (AtRGBA{1.0f, 1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(g_linkedRuns, 2);

  // A stored parameter takes effect through the next prepare. The linked source still gives 2, so
  // 0.25 x 2 brings the result down from 1 to 0.5.
  AiNodeSetFlt(u, "em_scale", 0.25f);
  ASSERT_TRUE(host::prepareScene());
  EXPECT_TRUE(shade() == (AtRGBA{0.5f, 0.5f, 0.5f, 1.0f}));
  // Unlinked, the colour is the stored one again.
  ASSERT_TRUE(AiNodeUnlink(u, "em_color"));
  // With the link gone, the stored colour counts: 0.25 x (4, 0, 2) = (1, 0, 0.5). The run counter
  // staying at 0 confirms that the former source is no longer evaluated.
  AiNodeSetRGB(u, "em_color", 4.0f, 0.0f, 2.0f);
  ASSERT_TRUE(host::prepareScene());
  g_linkedRuns = 0;
  EXPECT_TRUE(shade() == (AtRGBA{1.0f, 0.0f, 0.5f, 1.0f}));
  EXPECT_EQ(g_linkedRuns, 0);
}

// Covers loading only: the scene is neither prepared nor shaded, and the check is that setting
// these parameters leaves no warning or error in the log.
TEST(UberParameters, InputsWithoutEffectLoadWithoutComplaint) {
  Session s;
  ASSERT_TRUE(s.load("ombrix_uber { name u d_direct 0.5 d_indirect 0.5 r_direct 0.5 "
                     "r_indirect 0.5 r_direct_cc 0.5 r_indirect_cc 0.5 z_mix 0.5 "
                     "rf_holdout 1 0 0 }\n"));
  EXPECT_EQ(s.warnings(), 0);
  EXPECT_EQ(s.errors(), 0);
}

}  // namespace
