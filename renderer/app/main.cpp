// ombrix-render: renders a scene file with the built-in nodes and the
// plug-ins found beside the program, on OMBRIX_PLUGIN_PATH and given with -l.

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <OpenImageIO/argparse.h>
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cli_numbers.h"
#include "render_api.h"
#include "node_listing.h"
#include "render_host.h"
#include "udim.h"

namespace {

// Turns a command line into Settings, loads plug-ins and a scene, applies the overrides and
// renders to image files. main parses, checks usage and calls run between AiBegin and AiEnd; run
// edits the options node and passes each render to renderAndWrite, directly or through
// udim::renderTiles. The render reports back through callbacks for progress, stopping, channel
// checks and finished rows. g_interrupt, 0 or a signal number, carries an interrupt from the
// signal thread to them. Signals must be blocked before other threads start, and --set values go
// in before the dedicated options, which therefore win.
struct Settings {
  std::string scene;
  std::vector<std::string> outputs;
  // -1 marks an option that was not given, and run then leaves the scene's value alone. dilate is
  // not passed to the options node; its 0 means no padding.
  int xres = -1, yres = -1, aa = -1, threads = -1, bucket = -1, dilate = 0;
  int region[4] = {-1, -1, -1, -1};  // inclusive bounds in the full image
  bool hasRegion = false;
  std::vector<std::string> aovs;
  std::vector<std::string> plugins;
  std::vector<std::string> sets;  // NODE.PARAM=VALUE
  bool half = false;
  std::string compression = "zip";
  std::string display, view;      // --display, --view: options.output_display / output_view
  int verbosity = 2;              // 0 errors only, 1 warnings, 2 info, 3 statistics, 4 debug
  bool quiet = false;             // -q: errors only, and no closing line
  int abortOnError = -1;          // -1: as the scene's options say
  std::string camera;             // -c
  bool help = false, version = false, info = false;
  std::string infoType;
  app::ListingFormat infoFormat = app::ListingFormat::Text;  // --format
  // Lets main refuse --format without --info even when the format given is the default one, which
  // infoFormat alone could not show.
  bool hasFormat = false;
};

// Tells whether the word after -v can be a level: one or more digits and nothing else. So -v
// scene.ass leaves the file name to be parsed as the scene, while -v 7 counts as a level and is
// then refused by its range.
bool isLevel(const char* s) {
  if (!s || !*s) return false;
  for (const char* c = s; *c; ++c)
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  return true;
}

// The command line. Long options take one dash or two (-set and --set are
// the same option); an option's values are the words that follow it.
class CommandLine {
 public:
  // Registers the options; their actions run later, inside parse, and write into *s, so s must
  // outlive this object. The actions capture this, so in a copied or moved CommandLine they would
  // still point at the old one.
  explicit CommandLine(Settings* s) : s_(s) {
    using OIIO::cspan;
    // exit_on_error(false) brings parse errors back to parse instead of ending the process;
    // add_help(false) leaves -h and --help to the actions below.
    ap_.prog("ombrix-render").exit_on_error(false).add_help(false);
    ap_.intro("ombrix-render " OMBRIX_VERSION ": renders a scene file to images.")
        .usage("ombrix-render SCENE.ass -o OUT.exr [options]\n"
               "       ombrix-render --info [TYPE] [--format text|markdown]");
    // A bare word arrives as a[0]; for an option a[0] is the option word and its values start at
    // a[1]. Both ways of naming the scene end in scene(), so using both is refused.
    ap_.arg("filename").hidden().action([this](cspan<const char*> a) { scene(a[0]); });
    ap_.arg("-i SCENE").help("the scene file (or give it without -i); - reads it from standard "
                              "input, a name ending in .gz is read through gzip")
        .action([this](cspan<const char*> a) { scene(a[1]); });
    ap_.arg("-o PATH")
        .help("output image in the format of its extension: .exr, .tif, .png, .jpg, ... "
              "(repeatable)")
        .action([this](cspan<const char*> a) { s_->outputs.push_back(a[1]); });

    ap_.separator("Render settings (they override the scene's options):");
    ap_.arg("-r W H").help("resolution (options xres, yres)")
        .action([this](cspan<const char*> a) {
          // && skips the height once the width is refused. A refused height fails the whole parse,
          // so whenever run sees xres > 0, yres is set too.
          integer("-r", a[1], 1, &s_->xres) && integer("-r", a[2], 1, &s_->yres);
        });
    ap_.arg("--aa N").help("camera samples per pixel and axis (options AA_samples)")
        .action([this](cspan<const char*> a) { integer("--aa", a[1], 1, &s_->aa); });
    ap_.arg("-as N").help("the same as --aa")
        .action([this](cspan<const char*> a) { integer("-as", a[1], 1, &s_->aa); });
    ap_.arg("-c CAMERA").help("the camera to render through (options camera)")
        .action([this](cspan<const char*> a) { s_->camera = a[1]; });
    ap_.arg("-t N").help("render threads, 0 for all (options threads)")
        .action([this](cspan<const char*> a) { integer("-t", a[1], 0, &s_->threads); });
    ap_.arg("-bs N").help("bucket size in pixels (options bucket_size)")
        .action([this](cspan<const char*> a) { integer("-bs", a[1], 1, &s_->bucket); });
    ap_.arg("--region X0 Y0 X1 Y1")
        .help("render only these pixels, inclusive bounds in the full image (options "
              "region_min_x .. region_max_y). Also -rg")
        .action([this](cspan<const char*> a) { region("--region", a); });
    ap_.arg("-rg X0 Y0 X1 Y1").hidden()
        .action([this](cspan<const char*> a) { region("-rg", a); });
    ap_.arg("--set NODE.PARAM=VALUE")
        .help("set a parameter after loading, in scene-file syntax; NODE may be 'options' "
              "(repeatable). Also -set NODE.PARAM VALUE")
        .action([this](cspan<const char*> a) { set(a[1]); });
    ap_.arg("--dilate N").help("pad covered areas by N pixels into uncovered ones")
        .action([this](cspan<const char*> a) { integer("--dilate", a[1], 0, &s_->dilate); });
    ap_.arg("--abort-on-error")
        .help("end the run at the first error, writing nothing (options abort_on_error; the "
              "default)")
        .action([this](cspan<const char*>) { s_->abortOnError = 1; });
    ap_.arg("--no-abort-on-error")
        .help("render on after errors and write the image; the exit code is then 0")
        .action([this](cspan<const char*>) { s_->abortOnError = 0; });

    ap_.separator("Output files:");
    ap_.arg("--aov NAME[,NAME]")
        .help("output channels written to EXR files (default: all); checked before rendering")
        .action([this](cspan<const char*> a) { aovList(a[1]); });
    ap_.arg("--half").help("half floats in EXR files (the beauty, alpha and every channel)")
        .action([this](cspan<const char*>) { s_->half = true; });
    ap_.arg("--compression NAME")
        .help("EXR compression: zip (the default), none, rle, zips, piz, pxr24, b44, b44a, dwaa, "
              "dwab")
        .action([this](cspan<const char*> a) { compression(a[1]); });
    ap_.arg("--display NAME")
        .help("display of the colour config that 8-bit outputs (PNG, JPEG) are encoded for "
              "(options.output_display; default: the config's, sRGB without a config)")
        .action([this](cspan<const char*> a) { s_->display = a[1]; });
    ap_.arg("--view NAME")
        .help("view of that display (options.output_view; default: the display's)")
        .action([this](cspan<const char*> a) { s_->view = a[1]; });

    ap_.separator("Plug-ins and messages:");
    ap_.arg("-l PATH").help("plug-in library or directory of libraries (repeatable)")
        .action([this](cspan<const char*> a) { s_->plugins.push_back(a[1]); });
    ap_.arg("-v")
        .help("[LEVEL] messages: 0 errors only, 1 and warnings, 2 and information (the default), "
              "3 and statistics, 4 and debug; -v alone is 4")
        .action([this](cspan<const char*> a) { verbosity(); });
    ap_.arg("-q").help("errors only, and no closing line")
        .action([this](cspan<const char*>) {
          // A later -v raises the level again but leaves quiet set, so the closing line stays off.
          s_->verbosity = 0;
          s_->quiet = true;
        });
    ap_.arg("--info").help("[TYPE] list the node types, or the parameters of one type")
        .action([this](cspan<const char*>) { info(); });
    ap_.arg("--format FORMAT")
        .help("of --info: text (the default) or markdown (a page of the node reference)")
        .action([this](cspan<const char*> a) { format(a[1]); });
    ap_.arg("--version").help("the program's version")
        .action([this](cspan<const char*>) { s_->version = true; });
    // Only a flag: parsing goes on, and main tests for errors first, so a wrong option on the same
    // line is reported in place of the help.
    ap_.arg("-h").help("this text").action([this](cspan<const char*>) { s_->help = true; });
    ap_.arg("--help").hidden().action([this](cspan<const char*>) { s_->help = true; });
  }

  // Returns an empty string on success, else the reason.
  std::string parse(int argc, const char** argv) {
    // Kept for optionalValue, which looks at words beyond the current option while parse_args
    // runs.
    argc_ = argc;
    argv_ = argv;
    // When an action has called fail, its more exact reason is already in error_ and is kept; the
    // parser's own message fills in only when there is none.
    if (ap_.parse_args(argc, argv) < 0 && error_.empty()) error_ = ap_.geterror();
    return error_;
  }

  void printHelp() const { ap_.print_help(); }

 private:
  // Keeps the first reason and tells the parser to stop, since the settings are of no use after an
  // error.
  void fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    ap_.abort();
  }
  // A refusal ends the parse, with a message that names the option as the caller passes it: -as 0
  // gives "-as: '0' is not an integer of at least 1".
  bool integer(const char* opt, const char* text, int lo, int* out) {
    if (cli::parseInt(text, lo, out)) return true;
    fail(std::string(opt) + ": '" + text + "' is not an integer of at least " +
         std::to_string(lo));
    return false;
  }
  // a[0] is the option word, so the bounds are a[1] to a[4]. hasRegion is set only once all four
  // are accepted, and run copies the region only then.
  void region(const char* opt, OIIO::cspan<const char*> a) {
    for (int k = 0; k < 4; ++k)
      if (!integer(opt, a[k + 1], 0, &s_->region[k])) return;
    s_->hasRegion = true;
  }
  void scene(const char* path) {
    if (s_->scene.empty())
      s_->scene = path;
    else
      fail("more than one scene file given ('" + s_->scene + "' and '" + path + "')");
  }
  // The word after the option word, consumed when `take` accepts it.
  template <typename Take>
  void optionalValue(int offset, Take take) {
    // offset counts from the option word: 1 for -v and --info, 2 for --set, whose own value sits
    // in between. A word that take refuses stays for normal parsing; for an accepted one
    // set_next_arg moves the parser on, or the word would be read again as a scene name or an
    // option.
    const int next = ap_.current_arg() + offset;
    if (next < argc_ && take(argv_[next])) ap_.set_next_arg(next + 1);
  }
  // NODE.PARAM=VALUE in one word, or NODE.PARAM and VALUE in two.
  void set(const char* first) {
    // An '=' anywhere in the word means the one-word form. Whether the left side really is
    // NODE.PARAM is tested later, in applySets.
    if (std::strchr(first, '=')) {
      s_->sets.push_back(first);
      return;
    }
    // The second word is taken whatever it looks like, so negative numbers work: -set key.exposure
    // -1 becomes key.exposure=-1. taken stays false only when the command line ends after the
    // first word.
    bool taken = false;
    optionalValue(2, [&](const char* value) {
      s_->sets.push_back(std::string(first) + "=" + value);
      return taken = true;
    });
    if (!taken)
      fail(std::string("--set '") + first + "': expected NODE.PARAM=VALUE or NODE.PARAM VALUE");
  }
  void verbosity() {
    s_->verbosity = 4;
    optionalValue(1, [&](const char* word) {
      if (!isLevel(word)) return false;  // -v alone
      // A number out of range still counts as taken, so -v 9 gives this error and is not read as a
      // scene file named 9.
      if (!cli::parseInt(word, 0, 4, &s_->verbosity))
        fail(std::string("-v: level '") + word + "' is not one of 0, 1, 2, 3, 4");
      return true;
    });
  }
  void info() {
    s_->info = true;
    optionalValue(1, [&](const char* word) {
      // A word with a dash is the next option: --info --format markdown lists the types as
      // Markdown instead of looking for a type named --format.
      if (word[0] == '-') return false;
      s_->infoType = word;
      return true;
    });
  }
  void format(const char* name) {
    s_->hasFormat = true;
    if (std::strcmp(name, "text") == 0)
      s_->infoFormat = app::ListingFormat::Text;
    else if (std::strcmp(name, "markdown") == 0)
      s_->infoFormat = app::ListingFormat::Markdown;
    else
      fail(std::string("--format: unknown format '") + name + "' (use text or markdown)");
  }
  void compression(const char* name) {
    // The names come from the host, so this test and the list in the message agree with each
    // other. The match is exact, including case.
    const std::vector<std::string>& known = host::exrCompressions();
    if (std::find(known.begin(), known.end(), name) != known.end()) {
      s_->compression = name;
      return;
    }
    fail(std::string("--compression: unknown compression '") + name + "' (use " +
         OIIO::Strutil::join(known, ", ") + ")");
  }
  void aovList(const char* v) {
    // a,b adds two names, and repeated --aov options add to the same list. A gap, as in a,,b, is
    // an error; that a was already stored does not matter, because a failed parse ends the
    // program.
    const std::vector<std::string> names = OIIO::Strutil::splits(v, ",");
    // An empty list splits into no names at all; it is an empty name too.
    if (names.empty()) return fail(std::string("--aov: empty channel name in '") + v + "'");
    for (const std::string& name : names) {
      if (name.empty()) return fail(std::string("--aov: empty channel name in '") + v + "'");
      s_->aovs.push_back(name);
    }
  }

  Settings* s_;
  OIIO::ArgParse ap_;
  std::string error_;
  int argc_ = 0;
  const char** argv_ = nullptr;
};

// Finds the running program, so that its plug-in directory can be found. The /proc link also works
// when the program was started through PATH and argv0 is a bare name; argv0 is the fallback when
// the link cannot be read.
std::string exePath(const char* argv0) {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the length it returns.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0 ? argv0 : "";
}

// Loads from the default directory, then the environment variable's entries, then the -l paths.
// loadPlugins stands before && ok, so one failure is remembered while the remaining places are
// still tried. A missing default directory or environment entry is only logged and leaves the
// result true.
bool loadAllPlugins(const char* argv0, const Settings& s) {
  bool ok = true;
  const std::string dflt = host::defaultPluginDir(exePath(argv0));
  if (OIIO::Filesystem::is_directory(dflt))
    ok = host::loadPlugins(dflt) && ok;
  else
    AiMsgDebug("no default plug-in directory at %s", dflt.c_str());

  if (const char* env = std::getenv(OMBRIX_PLUGIN_PATH_ENV)) {
    for (const std::string& p : OIIO::Strutil::splits(env, ":")) {
      // Doubled colons, as in a::b, give empty entries, which name no place to load from.
      if (p.empty()) continue;
      if (OIIO::Filesystem::exists(p))
        ok = host::loadPlugins(p) && ok;
      else
        AiMsgWarning("%s names '%s', which does not exist", OMBRIX_PLUGIN_PATH_ENV, p.c_str());
    }
  }
  for (const std::string& p : s.plugins) ok = host::loadPlugins(p) && ok;
  return ok;
}

// Applies the values in command-line order, so the later of two for the same parameter is set
// last. The first failure stops the loop with earlier values already set; run then gives up before
// rendering.
bool applySets(const Settings& s) {
  for (const std::string& set : s.sets) {
    // The first '=' ends the left side, so a value may contain more of them; the last '.' splits
    // off the parameter, so node names may contain dots. For a.b.c=x=y, eq is 5 and dot is 3: node
    // a.b, parameter c, value x=y.
    const size_t eq = set.find('=');
    const std::string lhs = set.substr(0, eq);
    const size_t dot = lhs.find_last_of('.');
    // Without an '=' lhs is the whole word, so eq has to be tested as well. dot == 0 means an
    // empty node name, and dot + 1 >= lhs.size() an empty parameter name.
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

// Progress on standard error: on a terminal a bar redrawn at most ten times
// a second; otherwise (a farm's log) a line each time the render passes
// another tenth and at least every 30 seconds, from a clock thread while the
// render gives no news.
class Progress {
 public:
  // The clock thread serves only the log form. It starts in the body, when all members are built,
  // because tick uses the mutex and done_ straight away.
  Progress(bool enabled, bool terminal)
      : enabled_(enabled), terminal_(terminal), start_(Clock::now()), tracing_(start_) {
    if (enabled_ && !terminal_) clock_ = std::thread([this] { tick(); });
  }
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Tracing starts: the remaining time is estimated from here on.
  void startTracing() {
    std::lock_guard<std::mutex> lock(mutex_);
    tracing_ = Clock::now();
  }
  // Takes the fraction done, clamped to 0..1. Reports after done_ are ignored, so a late one
  // cannot draw on a line that has already been ended.
  void operator()(double f) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    fraction_ = f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f);
    if (terminal_)
      drawBar();
    else
      logLine();
  }
  // Called by renderAndWrite and again by the destructor; the second call finds done_ set and the
  // thread already joined. The lock ends before the join, because tick must get the mutex back to
  // see done_ and return.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A bar that stopped short of 100% still needs its line ended; at 100% drawBar has done that
      // and set done_.
      if (enabled_ && terminal_ && drawn_ && !done_) std::fputc('\n', stderr);
      done_ = true;
    }
    wake_.notify_all();
    if (clock_.joinable()) clock_.join();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  }
  void drawBar() {
    const auto now = Clock::now();
    // The first bar and the full one get past the 100 ms limit. last_ is read only when drawn_ is
    // true, as it holds no time before that.
    if (fraction_ < 1.0 && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    const double f = fraction_;
    const int width = 30;
    // Rounds to the nearest mark: f = 0.25 gives 7.5 + 0.5 = 8 of 30.
    const int filled = static_cast<int>(f * width + 0.5);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '-';
    bar[width] = '\0';
    std::string remaining = "--:--";
    // Assumes the average speed so far: 30 s of tracing at f = 0.25 leaves 30 * 0.75 / 0.25 = 90
    // s. At f = 0 this would divide by zero, so the dashes stay.
    if (f > 0.0) remaining = host::clockText(since(tracing_) * (1.0 - f) / f);
    std::fprintf(stderr, "\r[%s] %3d%%  elapsed %s  remaining %s ", bar,
                 static_cast<int>(f * 100.0 + 0.5), host::clockText(since(start_)).c_str(),
                 remaining.c_str());
    if (f >= 1.0) {  // end the line before anything else is logged
      std::fputc('\n', stderr);
      done_ = true;
    }
    std::fflush(stderr);
  }
  // Called with mutex_ held, by reports and by the clock thread, which share log_. An empty text
  // from progressLine means that no line is due.
  void logLine() {
    const std::string line =
        host::progressLine(&log_, fraction_, since(start_), since(tracing_));
    if (!line.empty()) AiMsgInfo("render: %s", line.c_str());
  }
  void tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      // wait_for releases the mutex while it waits, so reports get through, and finish cuts the
      // second short. Waking without cause does no harm: done_ is tested again, and a line that is
      // not due comes back empty.
      wake_.wait_for(lock, std::chrono::seconds(1));
      if (!done_) logLine();
    }
  }

  bool enabled_, terminal_;
  // tracing_ is initialised from start_, so start_ must stay declared before it.
  Clock::time_point start_, tracing_, last_;
  double fraction_ = 0.0;
  host::ProgressLog log_;
  bool drawn_ = false;
  bool done_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread clock_;
};

// The first SIGINT or SIGTERM asks the render to stop; a second one ends the
// program at once. Both are blocked in every thread (the main thread blocks
// them before any other starts, and threads inherit its mask), and one
// thread waits for them: two signals sent together are taken one after the
// other, never both as the first, and no render thread is ever stopped to
// run a handler. Read by the render threads: an atomic.
std::atomic<int> g_interrupt{0};

void takeInterrupts(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    // exchange stores the signal number and returns the old value. Only the first signal sees 0
    // and goes back to waiting; the next one falls through to the quick exit.
    if (g_interrupt.exchange(sig) == 0) {
      static const char kSays[] =
          "\nombrix-render: interrupted: finishing the running buckets, then writing the image "
          "(interrupt again to quit at once)\n";
      const ssize_t n = ::write(STDERR_FILENO, kSays, sizeof kSays - 1);
      (void)n;
      continue;
    }
    host::removeUnfinishedOutputs();  // files being written while rendering
    // Ended by the signal itself, as a shell expects of a second one.
    std::signal(sig, SIG_DFL);
    // The signal is still blocked in this thread, where a raised one would only stay pending. The
    // default action must be back and the signal unblocked before raise can end the process.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(sig);
  }
}

// Called before any thread starts.
void catchInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The thread gets its own copy of set, since it outlives this function's frame. It is detached
  // because it goes on waiting for signals and nothing joins it.
  std::thread(takeInterrupts, set).detach();
}

// Seconds spent loading the scene, for the statistics.
double g_loadSeconds = 0.0;

// The exit code after an interrupt: 128 + the signal, as a shell reports it.
int interruptedCode() { return 128 + static_cast<int>(g_interrupt); }

int renderAndWrite(const Settings& s, const std::vector<std::string>& outputs);

// Does the work between AiBegin and AiEnd and returns the exit code. Plug-ins come first, because
// the listing and the scene may both need their node types. An --info run returns before any scene
// is loaded.
int run(int argc, char** argv, const Settings& s) {
  if (!loadAllPlugins(argv[0], s)) return 1;

  if (s.info) {
    if (s.infoType.empty()) {
      std::fputs(app::nodeTypesListing(s.infoFormat).c_str(), stdout);
      // Beside the listing, which stays a table to read.
      std::fprintf(stderr, "%s\n", host::colorSummary().c_str());
      return 0;
    }
    std::string text;
    if (!app::nodeTypeListing(s.infoType, &text, s.infoFormat)) {
      AiMsgError("no node type named '%s' (see ombrix-render --info)", s.infoType.c_str());
      return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
  }

  const auto loadStart = std::chrono::steady_clock::now();
  if (!host::loadScene(s.scene)) return 1;
  if (!applySets(s)) return 1;
  AtNode* options = AiUniverseGetOptions();
  if (s.abortOnError >= 0) AiNodeSetBool(options, "abort_on_error", s.abortOnError == 1);
  if (!s.camera.empty()) {
    AtNode* cam = AiNodeLookUpByName(s.camera.c_str());
    // The null test comes first, so a missing node is not asked for its entry; the message then
    // uses cam again to tell the two cases apart.
    if (!cam || AiNodeEntryGetType(AiNodeGetNodeEntry(cam)) != AI_NODE_CAMERA) {
      AiMsgError("-c '%s': %s", s.camera.c_str(),
                 cam ? "that node is not a camera" : "the scene has no node of that name");
      return 1;
    }
    AiNodeSetPtr(options, "camera", cam);
  }
  // Covers loading, --set and the choice of camera, but not the plug-ins, which were loaded before
  // loadStart.
  g_loadSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
  // These follow applySets, so -r 640 480 wins over --set options.xres=320. An option that was not
  // given fails its test; threads is tested with >= 0 because 0 is a real request for all threads.
  if (s.xres > 0) {
    AiNodeSetInt(options, "xres", s.xres);
    AiNodeSetInt(options, "yres", s.yres);
  }
  if (s.aa > 0) AiNodeSetInt(options, "AA_samples", s.aa);
  if (s.threads >= 0) AiNodeSetInt(options, "threads", s.threads);
  if (s.bucket > 0) AiNodeSetInt(options, "bucket_size", s.bucket);
  if (!s.display.empty()) AiNodeSetStr(options, "output_display", s.display.c_str());
  if (!s.view.empty()) AiNodeSetStr(options, "output_view", s.view.c_str());
  if (s.verbosity >= 3) AiMsgInfo("%s", host::colorSummary().c_str());
  if (s.hasRegion) {
    AiNodeSetInt(options, "region_min_x", s.region[0]);
    AiNodeSetInt(options, "region_min_y", s.region[1]);
    AiNodeSetInt(options, "region_max_x", s.region[2]);
    AiNodeSetInt(options, "region_max_y", s.region[3]);
  }

  // A signal that came during loading ends the run here, before any output is opened.
  if (g_interrupt) {
    AiMsgWarning("interrupted before rendering; nothing written");
    return interruptedCode();
  }
  // Output names with <UDIM>: one render per UV tile of the bake camera's mesh.
  if (udim::namesTiles(s.outputs))
    return udim::renderTiles(
        s.outputs, [&](const std::vector<std::string>& named) { return renderAndWrite(s, named); });
  // The plain case, one render. For tiles, renderAndWrite is a callback that may run several times
  // on the same loaded scene, which is why its image, streams and progress are local.
  return renderAndWrite(s, s.outputs);
}

// One render of the loaded scene, written to `outputs`.
int renderAndWrite(const Settings& s, const std::vector<std::string>& outputs) {
  host::Image image;
  host::RenderStats stats;
  // Below verbosity 2 reports return at once and no clock thread starts.
  Progress progress(s.verbosity >= 2, ::isatty(STDERR_FILENO));
  host::RenderControl control;
  // This and the other callbacks refer to locals of this function, so control must not be used
  // after it returns.
  control.progress = [&](double f) { progress(f); };
  control.stop = [] { return g_interrupt != 0; };
  // Every output channel is registered once the nodes are updated: a wrong
  // --aov name is a usage error before anything is traced.
  bool badChannel = false;
  // Returns false on an interrupt or a wrong name. badChannel records which it was, because the
  // result of render alone does not tell.
  control.beforeTracing = [&] {
    progress.startTracing();
    if (g_interrupt) return false;
    // Built-in names are added only when not registered already, so a name in both lists is shown
    // once in the message.
    std::vector<std::string> known = host::registeredChannels();
    for (const std::string& b : host::builtinOutputs())
      if (std::find(known.begin(), known.end(), b) == known.end()) known.push_back(b);
    // The loop goes on after a wrong name, so that one run can report them all.
    for (const std::string& name : s.aovs) {
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      std::string list;
      for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
      AiMsgError("--aov: no output channel named '%s' (channels: %s)", name.c_str(),
                 list.empty() ? "none" : list.c_str());
      badChannel = true;
    }
    return !badChannel;
  };
  image.header.software = "ombrix-render " OMBRIX_VERSION;
  image.header.sceneFile = s.scene;
  host::WriteOptions write;
  write.half = s.half;
  write.compression = s.compression;
  // Channels are asked of EXR files only; the other formats hold the beauty.
  auto optionsFor = [&](const std::string& out) {
    // A copy for each output: half and compression are shared, but of out.exr and out.png only the
    // first gets the --aov names.
    host::WriteOptions o = write;
    o.channels = host::outputKind(out) == host::OutputKind::Exr ? s.aovs : std::vector<std::string>{};
    return o;
  };
  // The image holds the channels of the EXR outputs and no others.
  static const std::vector<std::string> kNoChannels;
  const bool anyExr = std::any_of(outputs.begin(), outputs.end(), [](const std::string& o) {
    return host::outputKind(o) == host::OutputKind::Exr;
  });
  // Without an EXR output the list is empty; with one, null stands for no --aov given. Both lists
  // outlive the render: one is static, the other belongs to s.
  control.channels = !anyExr ? &kNoChannels : s.aovs.empty() ? nullptr : &s.aovs;
  // Rows go to the files as they are rendered, so that the image is never
  // held whole; edge padding needs the whole image and writes afterwards.
  std::vector<std::unique_ptr<host::ImageStream>> streams;
  const bool streaming = s.dilate <= 0;
  // Opens the outputs once, in their given order, so that streams[i] belongs to outputs[i].
  // Waiting for the first rows means that a wrong --aov name creates no stream.
  auto openStreams = [&] {
    if (streams.empty())
      for (const std::string& out : outputs)
        streams.push_back(std::make_unique<host::ImageStream>(out, image, optionsFor(out)));
  };
  if (streaming) {
    control.rows = [&](const host::Image& rows) {
      openStreams();
      // One output that fails does not stop the others: the render goes
      // on while any of them is still being written.
      bool any = false;
      // write stands before || any; the other way round, one success would skip the write for the
      // outputs after it.
      for (auto& st : streams) any = st->write(rows) || any;
      return any;
    };
    // Opens the streams as well, in case no rows came before it.
    control.emptyRest = [&] {
      openStreams();
      bool any = false;
      for (auto& st : streams) any = st->writeEmptyRest() || any;
      return any;
    };
  }
  const bool rendered = host::render(&image, &stats, control);
  // Ends the bar's line and the clock thread before the messages below.
  progress.finish();
  // Tested ahead of the other two cases, so a wrong channel name keeps exit code 2 even if an
  // interrupt arrived meanwhile.
  if (badChannel) return 2;
  if (!rendered && g_interrupt) {
    AiMsgWarning("interrupted before rendering; nothing written");
    return interruptedCode();
  }
  if (!rendered) return 1;  // the renderer said why
  // No return here: the finished buckets of a render cut short are still written below.
  if (stats.interrupted)
    AiMsgWarning("render interrupted: %lld of %lld buckets finished; writing them, the rest "
                 "empty (alpha 0)",
                 stats.bucketsDone, stats.buckets);
  if (image.droppedSamples > 0)
    AiMsgWarning("%lld camera samples with non-finite values were left out",
                 image.droppedSamples);
  if (s.verbosity >= 3)
    AiMsgInfo("render: %lld buckets, %lld camera rays, %lld traced rays, %lld shadow rays; "
              "prepared in %.3f s, traced in %.3f s",
              stats.buckets, stats.cameraRays, stats.tracedRays, stats.shadowRays,
              stats.prepareSeconds, stats.renderSeconds);
  // Every output is written, or its failure named; one failed output fails
  // the run.
  bool allWritten = true;
  // With streaming the rows went out during the render, so this time covers only finishing the
  // files; otherwise it covers padding and writing.
  const auto writeStart = std::chrono::steady_clock::now();
  // The figures at -v 3, once the files are written.
  struct Statistics {
    const Settings& s;
    const host::RenderStats& stats;
    std::chrono::steady_clock::time_point writeStart;
    // As a destructor it logs on both return paths below, after the last write. It holds
    // references, so stats must stay declared before it.
    ~Statistics() {
      if (s.verbosity < 3) return;
      const double write =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStart).count();
      const host::TextureStatistics t = host::textureStatistics();
      struct rusage ru {};
      ::getrusage(RUSAGE_SELF, &ru);
      AiMsgInfo("statistics: loaded in %.3f s, prepared in %.3f s, traced in %.3f s, written in "
                "%.3f s",
                g_loadSeconds, stats.prepareSeconds, stats.renderSeconds, write);
      // Linux gives ru_maxrss in kilobytes: 2097152 becomes 2048.0 MB.
      AiMsgInfo("statistics: peak memory %.1f MB", static_cast<double>(ru.ru_maxrss) / 1024.0);
      AiMsgInfo("statistics: textures: %lld files, %.1f MB of pixels read, %.1f MB in the cache "
                "at its peak",
                t.files, static_cast<double>(t.bytesRead) / 1048576.0,
                static_cast<double>(t.cacheBytes) / 1048576.0);
    }
  } statistics{s, stats, writeStart};
  if (streaming) {
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i]->finish(&image.header)) {
        allWritten = false;
        continue;
      }
      AiMsgInfo("wrote %s%s", outputs[i].c_str(), stats.interrupted ? " (partial)" : "");
    }
  } else {
    // Padding would spread into the buckets never rendered.
    if (!stats.interrupted) host::dilateImage(&image, s.dilate);
    for (const std::string& out : outputs) {
      if (!host::writeImage(image, out, optionsFor(out))) {
        allWritten = false;
        continue;
      }
      AiMsgInfo("wrote %s%s", out.c_str(), stats.interrupted ? " (partial)" : "");
    }
  }
  // A failed output outranks an interrupt. A signal that came after the last bucket still sets the
  // exit code, though the files are not marked partial: stats.interrupted describes the render,
  // g_interrupt the process.
  if (!allWritten) return 1;
  return g_interrupt ? interruptedCode() : 0;
}

}  // namespace

// Usage errors return 2 before AiBegin and are printed directly rather than through the message
// functions.
int main(int argc, char** argv) {
  // Past the file-size limit a write fails (and says so) rather than
  // killing the program with the temporary half written.
  std::signal(SIGXFSZ, SIG_IGN);
  Settings s;
  CommandLine cl(&s);
  const std::string err = cl.parse(argc, const_cast<const char**>(argv));
  if (!err.empty()) {
    std::fprintf(stderr, "ombrix-render: %s\n(ombrix-render --help lists the options)\n",
                 err.c_str());
    return 2;
  }
  // Help and version are answered before the check for a scene and outputs, so they need neither.
  if (s.help) {
    cl.printHelp();
    return 0;
  }
  if (s.version) {
    std::printf("ombrix-render %s (node interface %s, OpenImageIO %s)\n", OMBRIX_VERSION,
                AI_VERSION, OIIO_VERSION_STRING);
    return 0;
  }
  // why keeps the first reason found; the loop over the outputs tests why.empty() so as not to
  // replace it.
  if (!s.info) {
    std::string why;
    if (s.hasFormat)
      why = "--format is an option of --info";
    else if (s.scene.empty())
      why = "no scene file given";
    else if (s.outputs.empty())
      why = "no output given (-o OUT.exr or -o OUT.png)";
    for (const std::string& o : s.outputs) {
      std::string reason;
      if (why.empty() && host::outputKind(o, &reason) == host::OutputKind::Unknown)
        why = "output '" + o + "': " + reason;
    }
    if (!why.empty()) {
      std::fprintf(stderr, "ombrix-render: %s\n(ombrix-render --help lists the options)\n",
                   why.c_str());
      return 2;
    }
  }

  // Indexed by verbosity, which parsing keeps within 0..4. Levels 2 and 3 share a severity; the
  // extra figures of 3 come from the verbosity tests in run and renderAndWrite.
  static const int kSeverity[] = {AI_SEVERITY_ERROR, AI_SEVERITY_WARNING, AI_SEVERITY_INFO,
                                  AI_SEVERITY_INFO, AI_SEVERITY_DEBUG};
  host::setMessageLevel(kSeverity[s.verbosity]);
  const auto start = std::chrono::steady_clock::now();
  // Must come before AiBegin, since only threads started afterwards inherit the blocked signals.
  // An --info run skips it, so Ctrl-C keeps its usual effect there.
  if (!s.info) catchInterrupts();
  AiBegin();
  // Stays 1 when an exception leaves run. Catching it here lets AiEnd and the closing line still
  // follow.
  int rc = 1;
  try {
    rc = run(argc, argv, s);
  } catch (const std::bad_alloc&) {
    AiMsgError("out of memory");
  } catch (const std::exception& e) {
    AiMsgError("unexpected failure: %s", e.what());
  }
  AiEnd();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The closing line (not with -q) names the first error.
  const std::string first = host::firstError();
  // An --info run prints this line only if it failed or logged errors or warnings. INTERRUPTED
  // needs a non-zero rc too, so a signal that came too late to change the result still reads as
  // finished.
  if (!s.quiet && (!s.info || rc != 0 || host::errorCount() || host::warningCount()))
    std::fprintf(stderr, "ombrix-render: %s in %.2f s with %d error%s and %d warning%s%s%s\n",
                 rc == 0 ? "finished" : g_interrupt ? "INTERRUPTED" : "FAILED", seconds,
                 host::errorCount(), host::errorCount() == 1 ? "" : "s", host::warningCount(),
                 host::warningCount() == 1 ? "" : "s", first.empty() ? "" : "; the first error: ",
                 first.c_str());
  return rc;
}
