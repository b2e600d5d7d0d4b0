// The parameters of ombrix_uber, declared once: name, type, default and the
// range each publishes as metadata, in declaration order. The position of a
// row is its index, which is how Evaluate and Update address the values;
// ombrix_uber.cpp declares the parameters from this table.
#pragma once

namespace ombrix {
namespace uber {

// The range a parameter publishes: "min" and "max" (a hard range) or "min"
// and "softmax" (how far a slider reaches), on the parameter itself or on a
// group name that several parameters share.
struct Range {
  // publishRange returns at once for kNone, so such a parameter gets no range metadata at all. It
  // tests only for kHard after that and writes "softmax" for whatever else it meets, so a further
  // kind added here would be published as a soft range until that function learns about it.
  enum Kind { kNone, kHard, kSoft };
  // The helpers below fill this aggregate by position, so the fields must stay in the order kind,
  // lo, hi, group. Exchanging lo and hi would still compile and would publish every range upside
  // down.
  Kind kind;
  // Both bounds are held as floats whatever the parameter's type. For an Int row publishRange
  // casts them to int, which cuts off any fraction: 0 and 10 on rays_diffuse_or arrive unchanged,
  // but a bound of 0.5 would be published as 0. Nothing checks that lo is below hi.
  float lo, hi;
  // When set, this replaces the parameter's name as the target of both metadata entries; the
  // parameter itself then gets neither. Only the pointer is kept, so the text must outlive the
  // Range, as the string literals in the table do.
  const char* group;  // nullptr: the parameter's own name
  // Returns a copy with the same kind and bounds and leaves the original alone, so it can be
  // chained onto a helper inside a table row. range(0.0f, 1.0f).on("f_fres") gives {kHard, 0, 1,
  // "f_fres"}, and the f_fres_b row then publishes min 0 and max 1 under f_fres. The rows f_fres_r
  // and f_fres_g carry kNoRange, so the shared entry is written once. On kNoRange a group has no
  // effect, because publishRange leaves before it looks at the group.
  constexpr Range on(const char* groupName) const { return {kind, lo, hi, groupName}; }
};
// Only the kind matters here; the two zeros are never published. This differs from range(0.0f,
// 0.0f), which would publish a minimum and a maximum of 0.
constexpr Range kNoRange{Range::kNone, 0.0f, 0.0f, nullptr};
// The commas of a call such as range(0.0f, 1.0f) are inside parentheses, so the whole call passes
// through X as one macro argument. The bounds go out as metadata only: publishRange does not clamp
// a value to them.
constexpr Range range(float lo, float hi) { return {Range::kHard, lo, hi, nullptr}; }
// The ray depth rows pass plain integers, as in softRange(0, 10). They convert to float here and
// are cast back to int when published, which is exact for numbers this small.
constexpr Range softRange(float lo, float hi) { return {Range::kSoft, lo, hi, nullptr}; }

// X(name, type, (default), range); type is Flt, RGB, Int or Bool, and an Int
// parameter publishes its range as integers.
#define OMBRIX_UBER_PARAMETERS(X) \
  /* diffuse */ \
  X(d_color,             RGB,  (1.0f, 1.0f, 1.0f),    kNoRange) \
  X(d_scale,             Flt,  (0.8f),                softRange(0.0f, 1.0f)) \
  X(d_direct,            Flt,  (0.0f),                kNoRange) \
  X(d_indirect,          Flt,  (0.0f),                kNoRange) \
  X(d_roughness,         Flt,  (0.0f),                range(0.0f, 1.0f)) \
  X(d_back_scale,        Flt,  (0.0f),                range(0.0f, 1.0f)) \
  X(d_back_color,        RGB,  (0.0f, 0.0f, 0.0f),    kNoRange) \
  X(d_no_direct,         Bool, (false),               kNoRange) \
  /* subsurface */ \
  X(sss_normalize,       Bool, (false),               kNoRange) \
  X(sss_scale,           Flt,  (0.0f),                softRange(0.0f, 1.0f)) \
  X(sss_radius_multi,    Flt,  (1.0f),                range(0.0f, 1.0f)) \
  X(sss_type1,           Int,  (0),                   kNoRange) \
  X(sss_type2,           Int,  (0),                   kNoRange) \
  X(sss_type3,           Int,  (0),                   kNoRange) \
  X(sss_ss_g1,           Flt,  (0.0f),                kNoRange) \
  X(sss_ss_g2,           Flt,  (0.0f),                kNoRange) \
  X(sss_ss_g3,           Flt,  (0.0f),                kNoRange) \
  X(sss_ss_ior1,         Flt,  (1.0f),                kNoRange) \
  X(sss_ss_ior2,         Flt,  (1.0f),                kNoRange) \
  X(sss_ss_ior3,         Flt,  (1.0f),                kNoRange) \
  X(sss_active2,         Bool, (false),               kNoRange) \
  X(sss_active3,         Bool, (false),               kNoRange) \
  X(sss_radius1,         RGB,  (1.0f, 1.0f, 1.0f),    kNoRange) \
  X(sss_radius2,         RGB,  (2.0f, 2.0f, 2.0f),    kNoRange) \
  X(sss_radius3,         RGB,  (10.0f, 10.0f, 10.0f), kNoRange) \
  X(sss_color1,          RGB,  (1.0f, 1.0f, 1.0f),    kNoRange) \
  X(sss_color2,          RGB,  (1.0f, 1.0f, 1.0f),    kNoRange) \
  X(sss_color3,          RGB,  (1.0f, 1.0f, 1.0f),    kNoRange) \
  X(sss_weight1,         Flt,  (1.0f),                range(0.0f, 1.0f)) \
  X(sss_weight2,         Flt,  (1.0f),                range(0.0f, 1.0f)) \
  X(sss_weight3,         Flt,  (1.0f),                range(0.0f, 1.0f)) \
  X(sss_radius_scl1,     Flt,  (0.2f),                range(0.0f, 20.0f)) \
  X(sss_use_rgb1,        Bool, (false),               kNoRange) \
  X(sss_radius_scl2,     Flt,  (1.0f),                range(0.0f, 20.0f)) \
  X(sss_use_rgb2,        Bool, (false),               kNoRange) \
  X(sss_radius_scl3,     Flt,  (4.0f),                range(0.0f, 20.0f)) \
  X(sss_use_rgb3,        Bool, (false),               kNoRange) \
  /* specular */ \
  X(r_brdf,              Int,  (0),                   kNoRange) \
  X(r_color,             RGB,  (1.0f, 1.0f, 1.0f),    kNoRange) \
  X(r_scale,             Flt,  (0.8f),                softRange(0.0f, 1.0f)) \
  X(r_direct,            Flt,  (0.0f),                kNoRange) \
  X(r_indirect,          Flt,  (0.0f),                kNoRange) \
  X(r_roughness,         Flt,  (0.0f),                range(0.0f, 1.0f)) \
  X(r_useEnv,            Bool, (false),               kNoRange) \
  X(r_exitCol,           RGB,  (0.0f, 0.0f, 0.0f),    kNoRange) \
  X(r_noRefract,         Bool, (false),               kNoRange) \
  X(r_aniso_u,           Flt,  (0.0f),                range(0.0f, 1.0f)) \
  X(r_aniso_v,           Flt,  (0.0f),                range(0.0f, 1.0f)) \
  X(r_aniso_rot,         Flt,  (0.0f),                range(0.0f, 1.0f)) \
  /* clear coat */ \
  X(cc_active,           Bool, (false),               kNoRange) \
  X(cc_usebump,          Bool, (false),               kNoRange) \
  X(cc_useccbump,        Bool, (false),               kNoRange) \
  X(cc_ccbump,           RGB,  (0.0f, 0.0f, 0.0f),    kNoRange) \
  X(r_brdf_cc,           Int,  (0),                   kNoRange) \
  X(r_color_cc,          RGB,  (1.0f, 1.0f, 1.0f),    kNoRange) \
  X(r_scale_cc,          Flt,  (0.8f),                softRange(0.0f, 1.0f)) \
  X(r_direct_cc,         Flt,  (0.0f),                kNoRange) \
  X(r_indirect_cc,       Flt,  (0.0f),                kNoRange) \
  X(r_roughness_cc,      Flt,  (0.0f),                range(0.0f, 1.0f)) \
  X(r_useEnv_cc,         Bool, (false),               kNoRange) \
  X(r_exitCol_cc,        RGB,  (0.0f, 0.0f, 0.0f),    kNoRange) \
  X(r_aniso_u_cc,        Flt,  (0.0f),                range(0.0f, 1.0f)) \
  X(r_aniso_v_cc,        Flt,  (0.0f),                range(0.0f, 1.0f)) \
  X(r_aniso_rot_cc,      Flt,  (0.0f),                range(0.0f, 1.0f)) \
  /* refraction */ \
  X(rf_BRDF,             Int,  (0),                   kNoRange) \
  X(rf_color,            RGB,  (1.0f, 1.0f, 1.0f),    kNoRange) \
  X(rf_scale,            Flt,  (0.0f),                softRange(0.0f, 1.0f)) \
  X(rf_roughness,        Flt,  (0.0f),                range(0.0f, 0.4f)) \
  X(rf_IOR,              Flt,  (1.4f),                softRange(0.0f, 5.0f)) \
  X(rf_IOR_out,          Flt,  (1.0f),                softRange(0.0f, 5.0f)) \
  X(rf_exitCol,          RGB,  (0.0f, 0.0f, 0.0f),    kNoRange) \
  X(rf_useEnv,           Bool, (false),               kNoRange) \
  X(rf_useTrans,         Bool, (false),               kNoRange) \
  X(rf_transCol,         RGB,  (1.0f, 1.0f, 1.0f),    kNoRange) \
  X(rf_transExp,         Flt,  (0.15f),               range(0.0f, 0.15f)) \
  X(rf_col_shadows,      Bool, (true),                kNoRange) \
  X(rf_holdout,          RGB,  (0.0f, 0.0f, 0.0f),    kNoRange) \
  /* opacity */ \
  X(opacity,             RGB,  (1.0f, 1.0f, 1.0f),    kNoRange) \
  /* Fresnel weighting of the specular layer */ \
  X(f_type,              Int,  (2),                   kNoRange) \
  X(f_RGB,               Bool, (true),                kNoRange) \
  X(f_fres_r,            Flt,  (0.2f),                kNoRange) \
  X(f_fres_g,            Flt,  (0.4f),                kNoRange) \
  X(f_fres_b,            Flt,  (0.6f),                range(0.0f, 1.0f).on("f_fres")) \
  X(f_face,              Flt,  (0.2f),                range(0.0f, 1.0f)) \
  X(f_away,              Flt,  (1.0f),                range(0.0f, 1.0f)) \
  X(f_exp,               Flt,  (0.2f),                range(0.0f, 4.0f)) \
  X(f_kIOR_r,            Flt,  (1.0f),                kNoRange) \
  X(f_k_r,               Flt,  (0.0f),                kNoRange) \
  X(r_kIOR_g,            Flt,  (1.0f),                kNoRange) \
  X(f_k_g,               Flt,  (0.0f),                kNoRange) \
  X(r_kIOR_b,            Flt,  (1.0f),                kNoRange) \
  X(f_k_b,               Flt,  (0.0f),                kNoRange) \
  /* Fresnel weighting of the clear coat */ \
  X(f_type_cc,           Int,  (2),                   kNoRange) \
  X(f_RGB_cc,            Bool, (true),                kNoRange) \
  X(f_fres_r_cc,         Flt,  (0.2f),                kNoRange) \
  X(f_fres_g_cc,         Flt,  (0.4f),                kNoRange) \
  X(f_fres_b_cc,         Flt,  (0.6f),                range(0.0f, 1.0f).on("f_fres_cc")) \
  X(f_face_cc,           Flt,  (0.2f),                range(0.0f, 1.0f)) \
  X(f_away_cc,           Flt,  (1.0f),                range(0.0f, 1.0f)) \
  X(f_exp_cc,            Flt,  (0.2f),                range(0.0f, 4.0f)) \
  X(f_kIOR_r_cc,         Flt,  (1.0f),                kNoRange) \
  X(f_k_r_cc,            Flt,  (0.0f),                kNoRange) \
  X(r_kIOR_g_cc,         Flt,  (1.0f),                kNoRange) \
  X(f_k_g_cc,            Flt,  (0.0f),                kNoRange) \
  X(r_kIOR_b_cc,         Flt,  (1.0f),                kNoRange) \
  X(f_k_b_cc,            Flt,  (0.0f),                kNoRange) \
  /* depth channel */ \
  X(z_mix,               Flt,  (0.0f),                kNoRange) \
  X(z_max,               Flt,  (100.0f),              softRange(0.0f, 2000.0f)) \
  /* output channels and ray depths */ \
  X(write_aovs,          Bool, (true),                kNoRange) \
  X(rays_diffuse,        Bool, (false),               kNoRange) \
  X(rays_refract,        Bool, (false),               kNoRange) \
  X(rays_reflect,        Bool, (false),               kNoRange) \
  X(rays_reflect_cc,     Bool, (false),               kNoRange) \
  X(rays_diffuse_or,     Int,  (1),                   softRange(0, 10)) \
  X(rays_refract_or,     Int,  (1),                   softRange(0, 10)) \
  X(rays_reflect_or,     Int,  (1),                   softRange(0, 10)) \
  X(rays_reflect_or_cc,  Int,  (1),                   softRange(0, 10)) \
  /* holdouts */ \
  X(holdout,             RGB,  (0.0f, 0.0f, 0.0f),    kNoRange) \
  X(holdout_camera,      Bool, (false),               kNoRange) \
  /* emission */ \
  X(em_scale,            Flt,  (0.0f),                softRange(0.0f, 1.0f)) \
  X(em_color,            RGB,  (0.0f, 0.0f, 0.0f),    kNoRange) \
  /* custom channels */ \
  X(aov1_active,         Bool, (false),               kNoRange) \
  X(aov1_color,          RGB,  (0.0f, 0.0f, 0.0f),    kNoRange) \
  X(aov1_addToBeauty,    Bool, (false),               kNoRange) \
  X(aov1_affectedByBump, Bool, (true),                kNoRange) \
  X(aov2_active,         Bool, (false),               kNoRange) \
  X(aov2_color,          RGB,  (0.0f, 0.0f, 0.0f),    kNoRange) \
  X(aov2_addToBeauty,    Bool, (false),               kNoRange) \
  X(aov2_affectedByBump, Bool, (true),                kNoRange) \
  /* bump */ \
  X(bump,                RGB,  (0.0f, 0.0f, 0.0f),    kNoRange)

// The values must equal the positions at which Parameters declares the rows, since Update uses
// them directly as subscripts, as in params[p_cc_active]. Both expand the same table, so moving a
// row moves its index and its declaration together. The enum is unscoped with int as its base
// because the shader does arithmetic on the values (p_f_type + o) and stores them in int fields
// next to -1, which marks a subsurface layer without a switch.
enum Param : int {
// Only the name is used: the type, default and range are dropped during preprocessing, so no range
// helper is called for the enum. The comma belongs to the macro, which lets kParamCount follow the
// last row.
#define OMBRIX_UBER_INDEX(name, type, dflt, range) p_##name,
  // Numbering starts at 0 with d_color and rises by one per row: opacity is 77, f_type 78,
  // f_type_cc 92 and bump, the last row, 129. kParamCount therefore comes out as the number of
  // rows, provided it stays directly behind the expansion.
  OMBRIX_UBER_PARAMETERS(OMBRIX_UBER_INDEX)
#undef OMBRIX_UBER_INDEX
  kParamCount
};
// Adding or dropping a row stops the build until this number is changed too, so the table cannot
// change length unnoticed. Two rows that trade places keep the count and pass; comparing
// kParamNames with the declared parameters is what can reveal that.
static_assert(kParamCount == 130, "ombrix_uber declares 130 parameters");

// The names, indexed by Param, so that a test can hold the indices against
// the declarations.
constexpr const char* kParamNames[] = {
#define OMBRIX_UBER_NAME(name, type, dflt, range) #name,
    OMBRIX_UBER_PARAMETERS(OMBRIX_UBER_NAME)
#undef OMBRIX_UBER_NAME
};

// The clear coat's Fresnel parameters sit this far after the base layer's.
constexpr int kClearCoatFresnelOffset = p_f_type_cc - p_f_type;
// fresnelWeight reaches a clear coat parameter by adding the offset to the base layer's index.
// With f_type at 78 and f_type_cc at 92 the offset is 14, so p_f_exp at 85 leads to p_f_exp_cc at
// 99. The check compares the last pair, 91 and 105, with the first. A row added inside just one of
// the blocks makes the two distances differ and fails the build. Rows swapped within one block are
// not caught, and the clear coat would then read the wrong parameter, so both blocks need the same
// order throughout.
static_assert(p_f_k_b_cc - p_f_k_b == kClearCoatFresnelOffset, "Fresnel twins are laid out alike");

}  // namespace uber
}  // namespace ombrix
