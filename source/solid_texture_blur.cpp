// solid_texture_blur: averages its input over a disc of points around the
// shading point, re-evaluating the input at each of them.
#include "node_library.h"
#include "solid_texture_blur.h"

namespace {

enum Param { kInput = 0, kRadius = 1, kSamples = 2, kCoordSpace = 3 };
enum CoordSpace { kObject = 0, kWorld = 1, kUV = 2, kBary = 3 };
const char* kCoordSpaceNames[] = {"object", "world", "uv", "bary", nullptr};

void Parameters(AtList* params, AtMetaDataStore* /*mds*/) {
  AiNodeParamRGB(params, -1, "input", 0.0f, 0.0f, 0.0f);
  AiNodeParamFlt(params, -1, "radius", 0.1f);
  AiNodeParamInt(params, -1, "samples", 2);
  AiNodeParamEnum(params, -1, "coord_space", kObject, kCoordSpaceNames);
}

// Samples per axis: the input is evaluated samples x samples times at each
// camera hit, so a value above this would hold a render for hours.
constexpr int kMaxSamples = 32;

// `samples` brought within kMaxSamples, with a warning naming the node when
// it is above; values within it are passed on unchanged.
int boundedSamples(const AtNode* node) {
  const int v = AiNodeGetInt(node, "samples");
  if (v <= kMaxSamples) return v;
  AiMsgWarning("solid_texture_blur '%s'.samples %d is above the limit of %d; using %d",
               AiNodeGetName(node), v, kMaxSamples, kMaxSamples);
  return kMaxSamples;
}

// The sample setting is the parameter's own value now; a link on it is not
// evaluated and a later change needs a new Initialize.
void Initialize(AtNode* node, AtParamValue* /*params*/) {
  AiNodeSetLocalData(node, AiSampler(boundedSamples(node), 2));
}

void Finish(AtNode* node) {
  AiSamplerDestroy(static_cast<AtSampler*>(AiNodeGetLocalData(node)));
  AiNodeSetLocalData(node, nullptr);
}

// The fields that a blur may displace, saved and restored as one.
struct SavedPoint {
  AtPoint Po, P;
  float u, v, bu, bv;

  explicit SavedPoint(const AtShaderGlobals& sg)
      : Po(sg.Po), P(sg.P), u(sg.u), v(sg.v), bu(sg.bu), bv(sg.bv) {}
  void restore(AtShaderGlobals* sg) const {
    sg->Po = Po;
    sg->P = P;
    sg->u = u;
    sg->v = v;
    sg->bu = bu;
    sg->bv = bv;
  }
};

void Evaluate(AtNode* node, AtShaderGlobals* sg) {
  AtRGB sum = AI_RGB_BLACK;
  const float radius = AiShaderEvalParamFuncFlt(sg, node, kRadius);
  const int space = AiShaderEvalParamFuncInt(sg, node, kCoordSpace);
  const auto* sampler = static_cast<const AtSampler*>(AiNodeGetLocalData(node));
  // Written so that a radius that is not a number turns the blur off too.
  if (!(radius > 1e-4f) || !sampler) {
    sg->out.RGB = AiShaderEvalParamFuncRGB(sg, node, kInput);
    return;
  }

  AtVector U, V;
  AiBuildLocalFramePolar(&U, &V, &sg->N);
  const SavedPoint saved(*sg);
  AtSamplerIterator* it = AiSamplerIterator(sampler, sg);
  double sample[2];
  int taken = 0;
  while (AiSamplerGetSample(it, sample)) {
    const ombrix::DiscOffset d = ombrix::blurDiscOffset(sample[0], sample[1], radius);
    // Always from the saved point; the world-space frame is used unchanged
    // for the object-space point.
    switch (space) {
      case kObject: sg->Po = saved.Po + U * d.a + V * d.b; break;
      case kWorld: sg->P = saved.P + U * d.a + V * d.b; break;
      case kUV:
        sg->u = saved.u + d.a;
        sg->v = saved.v + d.b;
        break;
      case kBary:
        sg->bu = saved.bu + d.a;
        sg->bv = saved.bv + d.b;
        break;
      default: break;  // outside the list: nothing moves
    }
    sum += AiShaderEvalParamFuncRGB(sg, node, kInput);
    ++taken;
  }
  saved.restore(sg);
  // An iterator that yields nothing gives black rather than 0 × 1/0.
  sg->out.RGB = taken > 0 ? sum * AiSamplerGetSampleInvCount(it) : AI_RGB_BLACK;
}

const AtCommonMethods kCommon = {Parameters, Initialize,
                                 ombrix::sharedNoOp<AtNode*, AtParamValue*>, Finish};
const AtShaderNodeMethods kShader = {Evaluate};
const AtNodeMethods kMethods = {&kCommon, &kShader};

}  // namespace

const AtNodeMethods* const ombrix::SolidTextureBlurMethods = &kMethods;
