// ombrix-merge: pastes the tiles of one image (renders of its regions) into
// the whole image, bit for bit.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tile_merge.h"

namespace {

// Collects one output name and a list of tiles from the command line and hands them to
// host::mergeTiles, which merges them or gives the reason it could not. Wrong usage prints this
// text to standard error and returns 2; a failed merge returns 1. Help and version return 0 at
// once, before later words are looked at.
const char* kUsage =
    "usage: ombrix-merge -o OUT.exr TILE.exr...\n"
    "\n"
    "Pastes tiles rendered with --region into one image. The tiles must share\n"
    "the full image (display window) and channels, and their pixels (data\n"
    "windows) must cover the full image without gaps or overlaps.\n"
    "\n"
    "  --version   the program's version\n"
    "  -h, --help  this text\n";

}  // namespace

int main(int argc, char** argv) {
  // Past the file-size limit a write fails (and says so) rather than
  // killing the program with the temporary half written.
  std::signal(SIGXFSZ, SIG_IGN);
  std::string output;
  std::vector<std::string> tiles;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("ombrix-merge %s\n", OMBRIX_VERSION);
      return 0;
    }
    if (a == "-o") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ombrix-merge: -o needs a file name\n%s", kUsage);
        return 2;
      }
      // A name already stored means a second -o, which is refused rather than replacing the first.
      if (!output.empty()) {
        std::fprintf(stderr, "ombrix-merge: more than one output given\n%s", kUsage);
        return 2;
      }
      output = argv[++i];
    } else if (a == "--") {
      // After -- the remaining words are tiles, even those that begin with a dash. The loop leaves
      // i at argc, which ends the outer loop too.
      for (++i; i < argc; ++i) tiles.push_back(argv[i]);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "ombrix-merge: unknown option '%s'\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      tiles.push_back(a);
    }
  }
  if (output.empty() || tiles.empty()) {
    std::fprintf(stderr, "ombrix-merge: %s\n%s",
                 output.empty() ? "no output given (-o OUT.exr)" : "no tiles given", kUsage);
    return 2;
  }
  std::string error;
  if (!host::mergeTiles(output, tiles, &error)) {
    std::fprintf(stderr, "ombrix-merge: %s; nothing written\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "ombrix-merge: wrote %s from %zu tile%s\n", output.c_str(), tiles.size(),
               tiles.size() == 1 ? "" : "s");
  return 0;
}
