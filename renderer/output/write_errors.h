// Why a write failed, from its errno, for messages that name the file.
#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace host {

// The system's text for `err`; a write past the file-size limit (SIGXFSZ
// is ignored, so the write fails with EFBIG) names the limit.
inline std::string writeErrorText(int err) {
  if (err == EFBIG) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      return "it would pass the file-size limit of " + std::to_string(lim.rlim_cur) +
             " bytes (ulimit -f)";
  }
  return std::strerror(err ? err : EIO);
}

}  // namespace host
