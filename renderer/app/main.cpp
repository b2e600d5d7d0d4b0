// ombrix-render: renders a scene file with the built-in nodes and the
// plug-ins found beside the program, on OMBRIX_PLUGIN_PATH and given with -l.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "render_api.h"
#include "render_host.h"

namespace {

const char* kUsage =
    "usage: ombrix-render SCENE.ass -o OUT.exr [options]\n"
    "       ombrix-render --info [TYPE]\n"
    "\n"
    "  -o PATH            output image, .exr or .png (repeatable)\n"
    "  -r W H             resolution (options xres, yres)\n"
    "  --aa N             camera samples per pixel and axis (options AA_samples)\n"
    "  -t N               render threads, 0 for all (options threads)\n"
    "  --region X0 Y0 X1 Y1, -rg X0 Y0 X1 Y1\n"
    "                     render only these pixels (inclusive, in the full image;\n"
    "                     options region_min_x .. region_max_y)\n"
    "  --aov NAME[,NAME]  output channels written to EXR files (default: all)\n"
    "  -l PATH            plug-in library or directory of libraries (repeatable)\n"
    "  --set NODE.PARAM=VALUE\n"
    "                     set a parameter after loading, in scene-file syntax;\n"
    "                     NODE may be 'options' (repeatable)\n"
    "  --dilate N         pad covered areas by N pixels into uncovered ones\n"
    "  -q                 warnings and errors only\n"
    "  -v                 debug messages too\n"
    "  --info [TYPE]      list the node types, or the parameters of one type\n"
    "  -h, --help         this text\n";

struct Settings {
  std::string scene;
  std::vector<std::string> outputs;
  int xres = -1, yres = -1, aa = -1, threads = -1, dilate = 0;
  int region[4] = {-1, -1, -1, -1};
  bool hasRegion = false;
  std::vector<std::string> aovs;
  std::vector<std::string> plugins;
  std::vector<std::string> sets;
  bool quiet = false, verbose = false, help = false, info = false;
  std::string infoType;
};

bool parseInt(const char* s, int lo, int* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (*end != '\0' || v < lo || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Returns an empty string on success, else the reason.
std::string parseArgs(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)what;
      return argv[++i];
    };
    auto needInt = [&](const char* opt, int lo, int* out) -> std::string {
      const char* v = value(opt);
      if (!v) return std::string(opt) + " needs a value";
      if (!parseInt(v, lo, out))
        return std::string(opt) + ": '" + v + "' is not an integer of at least " +
               std::to_string(lo);
      return "";
    };
    std::string err;
    if (a == "-h" || a == "--help") {
      s->help = true;
    } else if (a == "-o") {
      const char* v = value("-o");
      if (!v) return "-o needs a file name";
      s->outputs.push_back(v);
    } else if (a == "-r") {
      if (!(err = needInt("-r", 1, &s->xres)).empty()) return err;
      if (!(err = needInt("-r", 1, &s->yres)).empty()) return err;
    } else if (a == "--aa") {
      if (!(err = needInt("--aa", 1, &s->aa)).empty()) return err;
    } else if (a == "-t") {
      if (!(err = needInt("-t", 0, &s->threads)).empty()) return err;
    } else if (a == "--region" || a == "-rg") {
      for (int k = 0; k < 4; ++k)
        if (!(err = needInt(a.c_str(), 0, &s->region[k])).empty()) return err;
      s->hasRegion = true;
    } else if (a == "--dilate") {
      if (!(err = needInt("--dilate", 0, &s->dilate)).empty()) return err;
    } else if (a == "--aov") {
      const char* v = value("--aov");
      if (!v) return "--aov needs a list of channel names";
      std::string list = v;
      size_t start = 0;
      while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string name =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name.empty()) return std::string("--aov: empty channel name in '") + v + "'";
        s->aovs.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "-l") {
      const char* v = value("-l");
      if (!v) return "-l needs a path";
      s->plugins.push_back(v);
    } else if (a == "--set") {
      const char* v = value("--set");
      if (!v) return "--set needs NODE.PARAM=VALUE";
      s->sets.push_back(v);
    } else if (a == "-q") {
      s->quiet = true;
    } else if (a == "-v") {
      s->verbose = true;
    } else if (a == "--info") {
      s->info = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') s->infoType = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return "unknown option '" + a + "'";
    } else if (s->scene.empty()) {
      s->scene = a;
    } else {
      return "more than one scene file given ('" + s->scene + "' and '" + a + "')";
    }
  }
  return "";
}

std::string exePath(const char* argv0) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0 ? argv0 : "";
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool loadAllPlugins(const char* argv0, const Settings& s) {
  bool ok = true;
  const std::string dflt = host::defaultPluginDir(exePath(argv0));
  if (isDirectory(dflt))
    ok = host::loadPlugins(dflt) && ok;
  else
    AiMsgDebug("no default plug-in directory at %s", dflt.c_str());

  if (const char* env = std::getenv(OMBRIX_PLUGIN_PATH_ENV)) {
    const std::string list = env;
    size_t start = 0;
    while (start <= list.size()) {
      const size_t colon = list.find(':', start);
      const std::string p =
          list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!p.empty()) {
        if (exists(p))
          ok = host::loadPlugins(p) && ok;
        else
          AiMsgWarning("%s names '%s', which does not exist", OMBRIX_PLUGIN_PATH_ENV, p.c_str());
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const std::string& p : s.plugins) ok = host::loadPlugins(p) && ok;
  return ok;
}

bool applySets(const Settings& s) {
  for (const std::string& set : s.sets) {
    const size_t eq = set.find('=');
    const std::string lhs = set.substr(0, eq);
    const size_t dot = lhs.find_last_of('.');
    if (eq == std::string::npos || dot == std::string::npos || dot == 0 ||
        dot + 1 >= lhs.size()) {
      AiMsgError("--set '%s': expected NODE.PARAM=VALUE", set.c_str());
      return false;
    }
    const std::string nodeName = lhs.substr(0, dot), param = lhs.substr(dot + 1);
    AtNode* node = nodeName == "options" ? AiUniverseGetOptions()
                                         : AiNodeLookUpByName(nodeName.c_str());
    if (!node) {
      AiMsgError("--set '%s': no node named '%s'", set.c_str(), nodeName.c_str());
      return false;
    }
    std::string err;
    if (!host::setParameterFromString(node, param, set.substr(eq + 1), &err)) {
      AiMsgError("--set '%s': %s", set.c_str(), err.c_str());
      return false;
    }
  }
  return true;
}

// A progress bar on standard error, redrawn at most ten times a second.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled), start_(Clock::now()) {}
  void operator()(double f) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    const auto now = Clock::now();
    if (f < 1.0 && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    f = f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f);
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const int width = 30;
    const int filled = static_cast<int>(f * width + 0.5);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '-';
    bar[width] = '\0';
    std::string remaining = "--:--";
    if (f > 0.0) remaining = clock(elapsed * (1.0 - f) / f);
    std::fprintf(stderr, "\r[%s] %3d%%  elapsed %s  remaining %s ", bar,
                 static_cast<int>(f * 100.0 + 0.5), clock(elapsed).c_str(), remaining.c_str());
    if (f >= 1.0) {  // end the line before anything else is logged
      std::fputc('\n', stderr);
      done_ = true;
    }
    std::fflush(stderr);
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_ && drawn_ && !done_) std::fputc('\n', stderr);
    done_ = true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static std::string clock(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
      std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
      std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
    return buf;
  }
  bool enabled_;
  Clock::time_point start_, last_;
  bool drawn_ = false;
  bool done_ = false;
  std::mutex mutex_;
};

std::string lowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

int run(int argc, char** argv, const Settings& s) {
  if (!loadAllPlugins(argv[0], s)) return 1;

  if (s.info) {
    if (s.infoType.empty()) {
      std::fputs(host::describeNodeTypes().c_str(), stdout);
      return 0;
    }
    std::string text;
    if (!host::describeNodeType(s.infoType, &text)) {
      AiMsgError("no node type named '%s' (see ombrix-render --info)", s.infoType.c_str());
      return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
  }

  if (!host::loadScene(s.scene)) return 1;
  if (!applySets(s)) return 1;
  AtNode* options = AiUniverseGetOptions();
  if (s.xres > 0) {
    AiNodeSetInt(options, "xres", s.xres);
    AiNodeSetInt(options, "yres", s.yres);
  }
  if (s.aa > 0) AiNodeSetInt(options, "AA_samples", s.aa);
  if (s.threads >= 0) AiNodeSetInt(options, "threads", s.threads);
  if (s.hasRegion) {
    AiNodeSetInt(options, "region_min_x", s.region[0]);
    AiNodeSetInt(options, "region_min_y", s.region[1]);
    AiNodeSetInt(options, "region_max_x", s.region[2]);
    AiNodeSetInt(options, "region_max_y", s.region[3]);
  }

  host::Image image;
  host::RenderStats stats;
  Progress progress(!s.quiet && ::isatty(STDERR_FILENO));
  const bool rendered = host::render(&image, &stats, [&](double f) { progress(f); });
  progress.finish();
  if (!rendered) return 1;  // the renderer said why
  if (image.droppedSamples > 0)
    AiMsgWarning("%lld camera samples with non-finite values were left out",
                 image.droppedSamples);
  if (s.dilate > 0) host::dilateImage(&image, s.dilate);

  for (const std::string& out : s.outputs) {
    if (!host::writeImage(image, out, lowerExtension(out) == ".exr" ? s.aovs
                                                                    : std::vector<std::string>{}))
      return 1;
    AiMsgInfo("wrote %s", out.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  const std::string err = parseArgs(argc, argv, &s);
  if (!err.empty()) {
    std::fprintf(stderr, "ombrix-render: %s\n%s", err.c_str(), kUsage);
    return 2;
  }
  if (s.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!s.info) {
    std::string why;
    if (s.scene.empty())
      why = "no scene file given";
    else if (s.outputs.empty())
      why = "no output given (-o OUT.exr or -o OUT.png)";
    for (const std::string& o : s.outputs) {
      const std::string ext = lowerExtension(o);
      if (why.empty() && ext != ".exr" && ext != ".png")
        why = "output '" + o + "': unknown image format (use .exr or .png)";
    }
    if (!why.empty()) {
      std::fprintf(stderr, "ombrix-render: %s\n%s", why.c_str(), kUsage);
      return 2;
    }
  }

  host::setMessageLevel(s.verbose ? AI_SEVERITY_DEBUG
                                  : s.quiet ? AI_SEVERITY_WARNING : AI_SEVERITY_INFO);
  const auto start = std::chrono::steady_clock::now();
  AiBegin();
  const int rc = run(argc, argv, s);
  AiEnd();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!s.info || rc != 0 || host::errorCount() || host::warningCount())
    std::fprintf(stderr, "ombrix-render: %s in %.2f s with %d error%s and %d warning%s\n",
                 rc == 0 ? "finished" : "FAILED", seconds, host::errorCount(),
                 host::errorCount() == 1 ? "" : "s", host::warningCount(),
                 host::warningCount() == 1 ? "" : "s");
  return rc;
}
