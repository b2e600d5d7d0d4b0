// Samplers: AiSampler and its iterators.
#include "trace/samplers.h"

#include <algorithm>

#include "scene/scene_build.h"
#include "trace/shading.h"

namespace host {

uint64_t nextSamplingSeed(const AtShaderGlobals* sg) {
  if (!sg) return globalsSeed(AtShaderGlobals{}, 0);
  const uint64_t call = sg->ctx ? sg->ctx->samplerCalls++ : 0;
  const int renderSeed = sg->ctx && sg->ctx->scene ? sg->ctx->scene->settings.aaSeed : 0;
  return globalsSeed(*sg, call, renderSeed);
}

void initSamplerIterator(AtSamplerIterator* it, int perAxis, int ndim, const AtShaderGlobals* sg) {
  it->count = samplesAtDepth(perAxis, sg ? sg->Rr : 0);
  it->strata = it->count > 1 ? std::min(perAxis, kMaxSamplesPerAxis) : 1;
  it->next = 0;
  it->ndim = std::clamp(ndim, 1, kMaxSampleDims);
  it->seed = nextSamplingSeed(sg);
}

}  // namespace host

AtSampler* AiSampler(int nsamples, int ndim) {
  auto* s = static_cast<AtSampler*>(AiMalloc(sizeof(AtSampler)));
  if (!s) return nullptr;
  s->perAxis = std::clamp(nsamples, 0, host::kMaxSamplesPerAxis);
  s->ndim = std::clamp(ndim, 1, host::kMaxSampleDims);
  return s;
}

void AiSamplerDestroy(AtSampler* sampler) {
  if (sampler) AiFree(sampler);
}

AtSamplerIterator* AiSamplerIterator(const AtSampler* sampler, const AtShaderGlobals* sg) {
  if (!sampler) return nullptr;
  auto* it = static_cast<AtSamplerIterator*>(AiShaderGlobalsQuickAlloc(sg, sizeof(AtSamplerIterator)));
  host::initSamplerIterator(it, sampler->perAxis, sampler->ndim, sg);
  return it;
}

bool AiSamplerGetSample(AtSamplerIterator* iter, double* sample) {
  if (!iter || !sample || iter->next >= iter->count) return false;
  const int k = iter->next++;
  double x, y;
  host::stratifiedSample(iter->seed, k, iter->strata, &x, &y);
  sample[0] = x;
  if (iter->ndim > 1) sample[1] = y;
  // Dimensions past the first two are plain uniform values.
  for (int d = 2; d < iter->ndim; ++d)
    sample[d] = host::unitDouble(
        host::hashCombine(iter->seed ^ (static_cast<uint64_t>(d) << 56), static_cast<uint64_t>(k)));
  return true;
}

// The reciprocal of the samples taken so far; before the first one, of the
// samples the iterator will yield (so it is right both before and after a
// full loop, and after a loop that stopped early).
float AiSamplerGetSampleInvCount(const AtSamplerIterator* iter) {
  if (!iter) return 0.0f;
  const int n = iter->next > 0 ? iter->next : iter->count;
  return n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
}

int AiSamplerGetSampleCount(const AtSamplerIterator* iter) { return iter ? iter->count : 0; }
