// The output channels (AOVs) that the uber shader writes and the mixer
// blends: every name in one place, with the two registration orders.
#pragma once

#include <cstddef>

namespace ombrix {
namespace aov {

// Weighted lobe totals.
constexpr const char* kDirectDiffuse = "Arnold_Direct_Diffuse";
constexpr const char* kIndirectDiffuse = "Arnold_Indirect_Diffuse";
constexpr const char* kEmission = "Arnold_Emission";
constexpr const char* kSSS = "Arnold_SSS";
constexpr const char* kRefraction = "Arnold_Refraction";
constexpr const char* kDirectSpecular = "Arnold_Direct_Specular";
constexpr const char* kIndirectSpecular = "Arnold_Indirect_Specular";

// Breakdowns.
constexpr const char* kSSS1Raw = "Ombrix_SSS1_raw";
constexpr const char* kSSS2Raw = "Ombrix_SSS2_raw";
constexpr const char* kSSS3Raw = "Ombrix_SSS3_raw";
constexpr const char* kSSS1Color = "Ombrix_SSS1_color";
constexpr const char* kSSS2Color = "Ombrix_SSS2_color";
constexpr const char* kSSS3Color = "Ombrix_SSS3_color";
constexpr const char* kRefractionHoldout = "Ombrix_Refraction_Holdout";
constexpr const char* kRefractionRaw = "Ombrix_Refraction_raw";
constexpr const char* kRefractionColor = "Ombrix_Refraction_color";
constexpr const char* kIndirectDiffuseRaw = "Ombrix_Indirect_Diffuse_raw";
constexpr const char* kDirectDiffuseRaw = "Ombrix_Direct_Diffuse_raw";
constexpr const char* kDiffuseColor = "Ombrix_Diffuse_color";
constexpr const char* kDiffuseBackfacing = "Ombrix_Diffuse_Backfacing";
constexpr const char* kDirectSpecularRaw = "Ombrix_Direct_Specular_raw";
constexpr const char* kIndirectSpecularRaw = "Ombrix_Indirect_Specular_raw";
constexpr const char* kSpecularColor = "Ombrix_Specular_color";
constexpr const char* kDepth = "Ombrix_Depth";
constexpr const char* kHoldout = "Ombrix_Holdout";
constexpr const char* kAOV1 = "Ombrix_AOV1";
constexpr const char* kAOV2 = "Ombrix_AOV2";
constexpr const char* kFresnel = "Ombrix_Fresnel";
constexpr const char* kDirectSpecularCC = "Ombrix_Direct_Specular_cc";
constexpr const char* kIndirectSpecularCC = "Ombrix_Indirect_Specular_cc";

// The uber shader registers these 28 in every Update, in this order...
constexpr const char* kUberChannels[] = {
    kDirectDiffuse,      kIndirectDiffuse,     kEmission,          kSSS,
    kSSS1Raw,            kSSS2Raw,             kSSS3Raw,           kSSS1Color,
    kSSS2Color,          kSSS3Color,           kRefraction,        kDirectSpecular,
    kIndirectSpecular,   kRefractionHoldout,   kRefractionRaw,     kRefractionColor,
    kIndirectDiffuseRaw, kDirectDiffuseRaw,    kDiffuseColor,      kDiffuseBackfacing,
    kDirectSpecularRaw,  kIndirectSpecularRaw, kSpecularColor,     kDepth,
    kHoldout,            kAOV1,                kAOV2,              kFresnel,
};
// ...and these two only while its clear coat is on.
constexpr const char* kUberClearCoatChannels[] = {kDirectSpecularCC, kIndirectSpecularCC};

// The mixer's 29 channels in blend order (the slots of its channel sets).
constexpr const char* kMixBlendOrder[] = {
    kDirectDiffuse,      kIndirectDiffuse,     kEmission,        kSSS,
    kSSS1Raw,            kSSS2Raw,             kSSS3Raw,         kSSS1Color,
    kSSS2Color,          kSSS3Color,           kRefraction,      kDirectSpecular,
    kIndirectSpecular,   kRefractionRaw,       kRefractionColor, kIndirectDiffuseRaw,
    kDirectDiffuseRaw,   kDiffuseColor,        kDiffuseBackfacing, kDirectSpecularRaw,
    kIndirectSpecularRaw, kSpecularColor,      kFresnel,         kDepth,
    kHoldout,            kAOV1,                kAOV2,            kDirectSpecularCC,
    kIndirectSpecularCC,
};
// The mixer registers them in this order: blend slots 0 to 21, then depth,
// holdout, the two custom channels, Fresnel and the two clear-coat channels.
constexpr const char* kMixRegistrationOrder[] = {
    kDirectDiffuse,      kIndirectDiffuse,     kEmission,        kSSS,
    kSSS1Raw,            kSSS2Raw,             kSSS3Raw,         kSSS1Color,
    kSSS2Color,          kSSS3Color,           kRefraction,      kDirectSpecular,
    kIndirectSpecular,   kRefractionRaw,       kRefractionColor, kIndirectDiffuseRaw,
    kDirectDiffuseRaw,   kDiffuseColor,        kDiffuseBackfacing, kDirectSpecularRaw,
    kIndirectSpecularRaw, kSpecularColor,      kDepth,           kHoldout,
    kAOV1,               kAOV2,                kFresnel,         kDirectSpecularCC,
    kIndirectSpecularCC,
};

constexpr size_t kUberChannelCount = sizeof(kUberChannels) / sizeof(kUberChannels[0]);
constexpr size_t kMixChannelCount = sizeof(kMixBlendOrder) / sizeof(kMixBlendOrder[0]);
static_assert(kUberChannelCount == 28, "the uber shader registers 28 channels");
static_assert(kMixChannelCount == 29, "the mixer blends 29 channels");
static_assert(sizeof(kMixRegistrationOrder) / sizeof(kMixRegistrationOrder[0]) == 29,
              "the mixer registers 29 channels");

}  // namespace aov
}  // namespace ombrix
