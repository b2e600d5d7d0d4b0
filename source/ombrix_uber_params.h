// Parameter indices of ombrix_uber: the position of each declaration in its
// Parameters method, which is how Evaluate and Update address them.
#pragma once

namespace ombrix {
namespace uber {

// Every parameter in declaration order.
#define OMBRIX_UBER_PARAMETERS(X) \
  X(d_color) X(d_scale) X(d_direct) X(d_indirect) X(d_roughness) X(d_back_scale) \
  X(d_back_color) X(d_no_direct) X(sss_normalize) X(sss_scale) X(sss_radius_multi) X(sss_type1) \
  X(sss_type2) X(sss_type3) X(sss_ss_g1) X(sss_ss_g2) X(sss_ss_g3) X(sss_ss_ior1) \
  X(sss_ss_ior2) X(sss_ss_ior3) X(sss_active2) X(sss_active3) X(sss_radius1) X(sss_radius2) \
  X(sss_radius3) X(sss_color1) X(sss_color2) X(sss_color3) X(sss_weight1) X(sss_weight2) \
  X(sss_weight3) X(sss_radius_scl1) X(sss_use_rgb1) X(sss_radius_scl2) X(sss_use_rgb2) \
  X(sss_radius_scl3) X(sss_use_rgb3) X(r_brdf) X(r_color) X(r_scale) X(r_direct) X(r_indirect) \
  X(r_roughness) X(r_useEnv) X(r_exitCol) X(r_noRefract) X(r_aniso_u) X(r_aniso_v) \
  X(r_aniso_rot) X(cc_active) X(cc_usebump) X(cc_useccbump) X(cc_ccbump) X(r_brdf_cc) \
  X(r_color_cc) X(r_scale_cc) X(r_direct_cc) X(r_indirect_cc) X(r_roughness_cc) X(r_useEnv_cc) \
  X(r_exitCol_cc) X(r_aniso_u_cc) X(r_aniso_v_cc) X(r_aniso_rot_cc) X(rf_BRDF) X(rf_color) \
  X(rf_scale) X(rf_roughness) X(rf_IOR) X(rf_IOR_out) X(rf_exitCol) X(rf_useEnv) X(rf_useTrans) \
  X(rf_transCol) X(rf_transExp) X(rf_col_shadows) X(rf_holdout) X(opacity) X(f_type) X(f_RGB) \
  X(f_fres_r) X(f_fres_g) X(f_fres_b) X(f_face) X(f_away) X(f_exp) X(f_kIOR_r) X(f_k_r) \
  X(r_kIOR_g) X(f_k_g) X(r_kIOR_b) X(f_k_b) X(f_type_cc) X(f_RGB_cc) X(f_fres_r_cc) \
  X(f_fres_g_cc) X(f_fres_b_cc) X(f_face_cc) X(f_away_cc) X(f_exp_cc) X(f_kIOR_r_cc) \
  X(f_k_r_cc) X(r_kIOR_g_cc) X(f_k_g_cc) X(r_kIOR_b_cc) X(f_k_b_cc) X(z_mix) X(z_max) \
  X(write_aovs) X(rays_diffuse) X(rays_refract) X(rays_reflect) X(rays_reflect_cc) \
  X(rays_diffuse_or) X(rays_refract_or) X(rays_reflect_or) X(rays_reflect_or_cc) X(holdout) \
  X(holdout_camera) X(em_scale) X(em_color) X(aov1_active) X(aov1_color) X(aov1_addToBeauty) \
  X(aov1_affectedByBump) X(aov2_active) X(aov2_color) X(aov2_addToBeauty) \
  X(aov2_affectedByBump) X(bump)

enum Param : int {
#define OMBRIX_UBER_INDEX(name) p_##name,
  OMBRIX_UBER_PARAMETERS(OMBRIX_UBER_INDEX)
#undef OMBRIX_UBER_INDEX
  kParamCount
};
static_assert(kParamCount == 130, "ombrix_uber declares 130 parameters");

// The names, indexed by Param, so that a test can hold the indices against
// the declarations.
constexpr const char* kParamNames[] = {
#define OMBRIX_UBER_NAME(name) #name,
    OMBRIX_UBER_PARAMETERS(OMBRIX_UBER_NAME)
#undef OMBRIX_UBER_NAME
};

// The clear coat's Fresnel parameters sit this far after the base layer's.
constexpr int kClearCoatFresnelOffset = p_f_type_cc - p_f_type;
static_assert(p_f_k_b_cc - p_f_k_b == kClearCoatFresnelOffset, "Fresnel twins are laid out alike");

}  // namespace uber
}  // namespace ombrix
