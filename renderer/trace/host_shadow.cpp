// The host API's shadow ray, for tests and benchmarks that shade by hand.
#include "render_host.h"
#include "trace/trace.h"

namespace host {

AtRGB traceShadow(const AtPoint& origin, const AtPoint& target, const AtShaderGlobals* psg) {
  return shadowTransmission(origin, target, psg);
}

}  // namespace host
