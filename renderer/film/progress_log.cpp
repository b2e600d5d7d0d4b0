// Progress lines for logs (see ProgressLog in render_host.h).
#include <cmath>
#include <cstdio>

#include "session/core.h"
#include "render_host.h"

namespace host {

// Rounds to the nearest second before choosing the form, so 3599.6 gives "1:00:00" and 59.6 gives
// "01:00".
std::string clockText(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
  return buf;
}

std::string progressLine(ProgressLog* log, double fraction, double elapsed, double tracing) {
  if (!log || !std::isfinite(fraction) || !std::isfinite(elapsed)) return "";
  fraction = fraction < 0.0 ? 0.0 : (fraction > 1.0 ? 1.0 : fraction);
  // The tiny addend keeps a fraction that rounding left just under a tenth from counting as the
  // tenth below.
  const int tenths = static_cast<int>(std::floor(fraction * 10.0 + 1e-9));
  const bool passedTenth = tenths > log->tenths;
  // A newly reached tenth gets its line at once; otherwise the interval must have passed, and
  // after the tenth tenth nothing more is written.
  if (!passedTenth && (log->tenths >= 10 || elapsed - log->lastLine < log->interval)) return "";
  if (passedTenth) log->tenths = tenths;
  log->lastLine = elapsed;
  // Assumes the rest goes at the pace so far: 30 s of tracing at 0.25 leaves 30 * 0.75 / 0.25 = 90
  // s, "01:30".
  const std::string remaining =
      fraction > 0.0 && tracing > 0.0 ? clockText(tracing * (1.0 - fraction) / fraction) : "--:--";
  char line[96];
  std::snprintf(line, sizeof line, "%3d%% done, %s elapsed, %s remaining",
                static_cast<int>(std::floor(fraction * 100.0)), clockText(elapsed).c_str(),
                remaining.c_str());
  return line;
}

}  // namespace host
