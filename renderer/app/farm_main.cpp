// ombrix-farm: writes Slurm batch scripts for tiled renders and for lists of
// tasks (frames, bakes), submits them with sbatch and, when asked, waits
// for them. It renders nothing itself; the cluster comes from the
// environment as for Slurm's own commands (SLURM_CONF and the rest).

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli_numbers.h"
#include "farm.h"
#include "render_api.h"
#include "output_file.h"
#include "render_host.h"
#include "write_errors.h"

namespace {

// Goes to standard output for --help, and to standard error after a fault in the command line.
const char* kUsage =
    "usage: ombrix-farm tiles SCENE -o OUT.exr --grid NX NY [options] [-- RENDER ARGS]\n"
    "       ombrix-farm tasks SCENE --tasks FILE -o PATTERN [options] [-- RENDER ARGS]\n"
    "\n"
    "tiles: an array of NX x NY region renders, and a job that merges them into\n"
    "       OUT.exr once they have all succeeded.\n"
    "tasks: one array task per line of FILE, each line NODE.PARAM=VALUE overrides\n"
    "       separated by ';'. Runs of '#' in PATTERN become the task's number,\n"
    "       zero-padded (f.####.exr: f.0001.exr for the first line).\n"
    "\n"
    "  --cpus N           CPUs per task; its renderer gets -t N (default 1)\n"
    "  --partition NAME   the Slurm partition\n"
    "  --time LIMIT       the time limit of each task (Slurm's --time)\n"
    "  --dry-run          print the scripts and the sbatch commands; write and submit nothing\n"
    "  --wait             wait for the jobs; exit 1 naming the tasks that failed\n"
    "  --bin DIR          where ombrix-render and ombrix-merge are on the nodes\n"
    "                     (default: beside this program)\n"
    "  --version          the program's version\n"
    "  -h, --help         this text\n"
    "\n"
    "Tasks whose output exists are skipped, so a rerun renders only what is\n"
    "missing; a task whose render fails (an error, under the renderer's\n"
    "abort_on_error) writes nothing and is rendered again. Before submitting,\n"
    "the scene is loaded once with every task's overrides applied, and a\n"
    "line naming a node or parameter that does not exist, or a value that does\n"
    "not parse, refuses the submission. Each task's log is written beside its\n"
    "output (.log).\n";

// More array tasks than any cluster schedules in one array (Slurm's own
// limit, MaxArraySize, is at most 4,000,001 and 1,001 by default).
constexpr long long kMaxTasks = 100000;

// The command line as parseArgs leaves it. An empty string means that the option was not given,
// and so does nx == 0, since --grid takes no number below 1.
struct Options {
  std::string mode, scene, output, taskFile, partition, time, bin;
  int nx = 0, ny = 0, cpus = 1;
  bool dryRun = false, wait = false, help = false, version = false;
  // The words after "--", handed to the renderer unchanged. loadRenderPlugins and sceneResolution
  // also read them, so that planning sees the plug-ins and the image size the renderer will.
  std::vector<std::string> renderArgs;
};

// One array task: what it writes and the words its script line holds.
struct Task {
  // Counts from 1 and is one number in several places: Slurm's array index, the number put for '#'
  // in the output, and the line of the task file.
  int id = 0;
  std::string output;
  std::string describe;  // "region 0 0 31 23" or the overrides
  // They follow the words shared by all tasks: the four bounds of a region, or "--set" and an
  // override for each override of the line.
  std::vector<std::string> words;
};

// One sbatch submission. Planning fills in everything but jobId and touches no file; main then
// writes the script to scriptPath, and submit sets jobId.
struct Job {
  std::string what;
  std::string scriptPath, script;
  std::vector<std::string> sbatch;  // sbatch's options, before the script
  bool afterPrevious = false;       // runs once the previous job has succeeded
  std::vector<int> ids;             // array task ids; empty for a single job
  std::string jobId;                // once submitted
};

// Returns an empty string when the command line is usable, else the reason; *o may then be partly
// filled. Options and the two positional words may come in any order before "--". What is missing
// or contradictory is judged after the loop, once everything has been read.
std::string parseArgs(int argc, char** argv, Options* o) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next word whatever it looks like, even one that begins with '-', and moves i past
    // it. The word that was refused or used is thus not read again as an option.
    auto value = [&](const char* what, std::string* out) -> std::string {
      if (i + 1 >= argc) return std::string(what) + " needs a value";
      *out = argv[++i];
      return "";
    };
    auto integer = [&](const char* what, int lo, int* out) -> std::string {
      if (i + 1 >= argc) return std::string(what) + " needs a value";
      if (!cli::parseInt(argv[++i], lo, out))
        return std::string(what) + ": '" + argv[i] + "' is not an integer of at least " +
               std::to_string(lo);
      return "";
    };
    std::string err;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "-h" || a == "--help") {
      o->help = true;
    } else if (a == "--version") {
      o->version = true;
    } else if (a == "-o") {
      err = value("-o", &o->output);
    } else if (a == "--grid") {
      err = integer("--grid", 1, &o->nx);
      // Skipped after a fault in NX, whose message would otherwise be lost.
      if (err.empty()) err = integer("--grid", 1, &o->ny);
    } else if (a == "--tasks") {
      err = value("--tasks", &o->taskFile);
    } else if (a == "--cpus") {
      err = integer("--cpus", 1, &o->cpus);
    } else if (a == "--partition") {
      err = value("--partition", &o->partition);
    } else if (a == "--time") {
      err = value("--time", &o->time);
    } else if (a == "--bin") {
      err = value("--bin", &o->bin);
    } else if (a == "--dry-run") {
      o->dryRun = true;
    } else if (a == "--wait") {
      o->wait = true;
    } else if (!a.empty() && a[0] == '-') {
      // Reached after every known option has been tried, so a mistyped option is not taken for the
      // command or the scene. A scene whose name begins with '-' has to be given as a path such as
      // ./-name.
      return "unknown option '" + a + "' (render options go after --)";
    } else if (o->mode.empty()) {
      o->mode = a;
    } else if (o->scene.empty()) {
      o->scene = a;
    } else {
      return "unexpected '" + a + "' (render options go after --)";
    }
    if (!err.empty()) return err;
  }
  for (; i < argc; ++i) o->renderArgs.push_back(argv[i]);
  // Help and version need no command, scene or output, so they pass before the checks below. An
  // unknown option ahead of them is still an error.
  if (o->help || o->version) return "";
  if (o->mode != "tiles" && o->mode != "tasks")
    return o->mode.empty() ? "no command given (tiles or tasks)"
                           : "unknown command '" + o->mode + "' (tiles or tasks)";
  if (o->scene.empty()) return "no scene file given";
  if (o->output.empty()) return "no output given (-o)";
  if (o->mode == "tiles" && o->nx == 0) return "tiles needs --grid NX NY";
  if (o->mode == "tasks" && o->taskFile.empty()) return "tasks needs --tasks FILE";
  if (o->mode == "tiles" && !o->taskFile.empty()) return "--tasks belongs to the tasks command";
  if (o->mode == "tasks" && o->nx != 0) return "--grid belongs to the tiles command";
  // One output per task, which tells whether the task is done.
  if (o->output.find("<UDIM>") != std::string::npos)
    return "output '" + o->output + "': a task writes one image; give each task its UV tile " +
           "with CAMERA.udim=TILE on its line of a task file instead of <UDIM>";
  // The farm sets these on every task itself.
  for (const std::string& r : o->renderArgs) {
    // Long options count with one dash or two: "--region" is compared as "-region". The length
    // test leaves a bare "--" as it is. Every word is compared, also one that is the value of
    // another option.
    const std::string n = r.size() > 2 && r[0] == '-' && r[1] == '-' ? r.substr(1) : r;
    if (n == "-o" || n == "-i")
      return "render argument '" + r + "': the farm gives each task its scene and output";
    if (n == "-t") return "render argument '" + r + "': use --cpus, which sets -t on each task";
    if (n == "-region" || n == "-rg")
      return "render argument '" + r + "': the farm gives each tile its region";
    if (o->mode == "tiles" && n == "-dilate")
      return "render argument '" + r +
             "': padding reaches across tile borders, so tiles would not match the full "
             "render; dilate a whole render instead";
  }
  return "";
}

// Falls back to "/" when getcwd fails, for instance in a directory that has been removed, so that
// absolute() still has a path to build on.
std::string currentDirectory() {
  std::vector<char> buf(PATH_MAX);
  if (!::getcwd(buf.data(), buf.size())) return "/";
  return buf.data();
}

// Only puts the working directory in front: "..", "." and symbolic links stay as they were
// written. The scripts need this because a node does not start them from here by itself.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return currentDirectory() + "/" + path;
}

// Needs a path with a slash in it, which absolute() provides; without one the whole path would
// come back. "/a" gives "/" rather than an empty string.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The extension with its dot, lower case; empty when there is none.
std::string lowerExtension(const std::string& path) {
  return OIIO::Strutil::lower(OIIO::Filesystem::extension(path));
}

// The path without its extension.
std::string stem(const std::string& path) {
  // A dot ahead of the last slash belongs to a folder: "v1.2/out" stays whole, while
  // "v1.2/out.exr" becomes "v1.2/out".
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// Asks /proc for the running program, because argv[0] may be a bare name that the shell found on
// PATH. readlink adds no closing NUL, hence the string is built from the length it returns.
std::string programDirectory(const char* argv0) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : argv0;
  return directoryOf(absolute(exe));
}

// Makes each leading part of the path in turn: for "/a/b" these are "", skipped, then "/a" and
// "/a/b". EEXIST is no fault, so folders that are there already, or that another program makes at
// the same moment, are accepted.
bool makeDirectories(const std::string& path, std::string* error) {
  std::string sofar;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    sofar = path.substr(0, slash);
    if (!sofar.empty() && ::mkdir(sofar.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = "cannot make the folder '" + sofar + "': " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// Creates, fills and commits the output in that order; a step runs only if the one before
// succeeded. The first failure leaves its reason in `why`, which ends up in one message with the
// path.
bool writeFile(const std::string& path, const std::string& text, std::string* error) {
  host::OutputFile file;
  std::string why;
  bool ok = file.create(path, &why);
  for (size_t done = 0; ok && done < text.size();) {
    // write may take fewer bytes than it was offered, so the loop goes on from `done`; an
    // interrupted call is simply made again.
    const ssize_t n = ::write(file.fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without failing sets no errno, so it is reported as a full
      // disk.
      why = host::writeErrorText(n < 0 ? errno : ENOSPC);
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  ok = ok && file.commit(&why);
  if (!ok) *error = "cannot write '" + path + "': " + why;
  return ok;
}

// Runs a program found on PATH with these arguments (no shell); its exit
// status, or -1 when it could not run. Standard output and error are kept.
int runProgram(const std::vector<std::string>& args, std::string* out, std::string* err) {
  // One pipe carries standard output and one standard error, which keeps an answer such as a job
  // id apart from warnings.
  int po[2], pe[2];
  if (::pipe(po) != 0) return -1;
  if (::pipe(pe) != 0) {
    ::close(po[0]);
    ::close(po[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The child puts the pipes in place of its standard output and error. It must never return into
  // the code below, which belongs to the parent, so a failed exec ends in _exit. The parent then
  // sees exit status 127.
  if (pid == 0) {
    ::dup2(po[1], 1);
    ::dup2(pe[1], 2);
    ::close(po[0]);
    ::close(pe[0]);
    ::close(po[1]);
    ::close(pe[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // stderr is unbuffered, so this text is in the pipe before _exit, which flushes nothing; the
    // caller finds it in *err.
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(po[1]);
  ::close(pe[1]);
  // Both pipes are read as they fill. Reading one to its end first could hang: the program would
  // block on the other once that was full. The parent has closed its own write ends above, since
  // otherwise no read would ever report the end.
  pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // A hang-up may come without POLLIN, and only a read that returns 0 then ends that pipe. A
      // finished pipe has fd -1, which poll passes over.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  // Collects the child, so that no zombie is left, and repeats the call if a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal has no exit status and gives -1, as a failed pipe or fork does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The plug-ins that the renderer on the nodes loads: those beside it, on
// OMBRIX_PLUGIN_PATH and given with -l among the render arguments, so that
// the scene loads here as it does there.
void loadRenderPlugins(const Options& o, const std::string& bin) {
  // The default folder is worked out from the renderer's path, not from this program's, as --bin
  // may place the renderer elsewhere.
  const std::string dflt = host::defaultPluginDir(bin + "/ombrix-render");
  if (OIIO::Filesystem::is_directory(dflt)) host::loadPlugins(dflt);
  if (const char* env = std::getenv(OMBRIX_PLUGIN_PATH_ENV))
    for (const std::string& p : OIIO::Strutil::splits(env, ":"))
      if (!p.empty() && OIIO::Filesystem::exists(p)) host::loadPlugins(p);
  const std::vector<std::string>& r = o.renderArgs;
  // Stops one short of the end, so a last -l without a value is passed over; ++i keeps a plug-in
  // path from being read as an option.
  for (size_t i = 0; i + 1 < r.size(); ++i)
    if (r[i] == "-l" || r[i] == "--l") host::loadPlugins(r[++i]);
}

// The image size the tiles split: the scene's options with the render
// arguments' -r and --set options.xres / options.yres applied.
bool sceneResolution(const Options& o, const std::string& bin, int* width, int* height) {
  // There is no early return between AiBegin and AiEnd: failures only clear `ok`, so that the
  // session is closed on each path. *width and *height are set only on success.
  host::setMessageLevel(AI_SEVERITY_ERROR);
  AiBegin();
  loadRenderPlugins(o, bin);
  bool ok = host::loadScene(o.scene);
  AtNode* options = AiUniverseGetOptions();
  const std::vector<std::string>& r = o.renderArgs;
  for (size_t i = 0; ok && i < r.size(); ++i) {
    const std::string n = r[i].size() > 2 && r[i][0] == '-' && r[i][1] == '-' ? r[i].substr(1) : r[i];
    // The arguments are applied in the order given, so of several sizes the last one wins. Both
    // values are stepped over, to keep them from being taken for options.
    if (n == "-r" && i + 2 < r.size()) {
      int w = 0, h = 0;
      if (cli::parseInt(r[i + 1], 1, &w) && cli::parseInt(r[i + 2], 1, &h)) {
        AiNodeSetInt(options, "xres", w);
        AiNodeSetInt(options, "yres", h);
      }
      i += 2;
    } else if (n == "-set" && i + 1 < r.size()) {
      std::string set = r[++i];
      // The override may be one word, "options.xres=640", or two, "options.xres" and "640"; two
      // are joined with '=' so that the rest handles one form.
      if (set.find('=') == std::string::npos && i + 1 < r.size()) set += "=" + r[++i];
      const size_t eq = set.find('=');
      const std::string lhs = set.substr(0, eq);
      if (eq != std::string::npos && (lhs == "options.xres" || lhs == "options.yres")) {
        std::string why;
        // substr(8) drops "options." and leaves "xres" or "yres". Other --set arguments are passed
        // over, since they do not change how the image is split.
        if (!host::setParameterFromString(options, lhs.substr(8), set.substr(eq + 1), &why)) {
          std::fprintf(stderr, "ombrix-farm: render argument '%s': %s\n", set.c_str(),
                       why.c_str());
          ok = false;
        }
      }
    }
  }
  if (ok) {
    *width = AiNodeGetInt(options, "xres");
    *height = AiNodeGetInt(options, "yres");
  }
  AiEnd();
  return ok;
}

std::string joinQuoted(const std::vector<std::string>& words) {
  std::string out;
  // Each word is quoted by itself, so {"a b", "c"} gives 'a b' 'c' and the shell sees two words
  // again. Even an empty first word leaves '' in `out`, so the separating space is not lost.
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + farm::shellQuote(w);
  return out;
}

// The batch script of an array: a table of the tasks' words, then the
// command. A task whose output exists already has nothing to do, so that a
// requeued or resubmitted array renders only what is missing. The renderer
// writes to a hidden name beside the output, renamed into place only when
// it succeeds: an interrupted render (a time limit, scancel) writes the
// buckets it finished, and that image must not pass for a finished task.
std::string arrayScript(const std::string& title, const std::vector<Task>& tasks,
                        const std::vector<std::string>& before,
                        const std::vector<std::string>& after) {
  // -u makes an unset variable an error, and -e ends the script at a command that fails, so that
  // later steps never run on a half-made state.
  std::string s = "#!/bin/bash\n# " + title + "\n# Written by ombrix-farm.\nset -eu\n";
  s += "task=${SLURM_ARRAY_TASK_ID:?this script runs as a task of a Slurm job array}\n";
  // One branch for each task given, such as 3) out='/p/f.0003.exr'; words=('--set' 'a.b=1'). The
  // words go into a bash array because "${words[@]}" gives them back one by one, spaces included.
  // An id outside the table ends with exit code 2.
  s += "case \"$task\" in\n";
  for (const Task& t : tasks)
    s += "  " + std::to_string(t.id) + ") out=" + farm::shellQuote(t.output) + "; words=(" +
         joinQuoted(t.words) + ") ;;\n";
  s += "  *) echo \"ombrix-farm: this array has no task $task\" >&2; exit 2 ;;\n";
  s += "esac\n";
  s += "if [ -e \"$out\" ]; then\n";
  s += "  echo \"ombrix-farm: $out exists; task $task has nothing to do\"\n";
  s += "  exit 0\n";
  s += "fi\n";
  // "/p/f.0001.exr" splits into dir /p and base f.0001.exr; in job 812 the hidden name is
  // /p/.f.0001.partial-812.exr. The extension stays last because it names the image format, and
  // the job id keeps two jobs from sharing a name. partialPath builds the same name and has to
  // follow any change here.
  s += "dir=${out%/*} base=${out##*/}\n";
  s += "part=\"$dir/.${base%.*}.partial-${SLURM_JOB_ID:-$$}.${base##*.}\"\n";
  // Runs however the script exits. After a successful mv the hidden file is gone, and rm -f says
  // nothing about that.
  s += "trap 'rm -f \"$part\"' EXIT\n";
  // With this trap set, bash lets the running renderer end before it handles the signal, then
  // carries on to the status check below. Without it the signal would end the script itself.
  s += "trap 'echo \"ombrix-farm: task $task was asked to stop\"' TERM INT\n";
  s += "echo \"ombrix-farm: task $task on $(hostname) writes $out\"\n";
  s += "status=0\n";
  s += joinQuoted(before) + " \"${words[@]}\"";
  if (!after.empty()) s += " " + joinQuoted(after);
  // The "||" keeps set -e from ending the script at a failed render, so that the failure can be
  // reported and its exit code passed on to Slurm.
  s += " -o \"$part\" || status=$?\n";
  s += "if [ \"$status\" -ne 0 ]; then\n";
  s += "  echo \"ombrix-farm: task $task failed (exit code $status); $out not written\" >&2\n";
  s += "  exit \"$status\"\n";
  s += "fi\n";
  // Reached only after exit code 0. Both names are in one folder, so this is a rename and no
  // reader finds a half-written image under the final name.
  s += "mv -f \"$part\" \"$out\"\n";
  return s;
}

// Options for both kinds of job. A partition or time limit that was not given is left out, so the
// cluster's own defaults apply.
std::vector<std::string> commonSbatch(const Options& o, const std::string& name, int cpus) {
  std::vector<std::string> a = {"--job-name=" + name, "--ntasks=1",
                                "--cpus-per-task=" + std::to_string(cpus)};
  if (!o.partition.empty()) a.push_back("--partition=" + o.partition);
  if (!o.time.empty()) a.push_back("--time=" + o.time);
  // The job starts where the user stands now, so relative paths among the render arguments mean
  // the same on the node.
  a.push_back("--chdir=" + currentDirectory());
  // A requeued task adds to its log instead of wiping what the earlier attempt said.
  a.push_back("--open-mode=append");
  return a;
}

// A pattern's stem without its '#' runs and the separators before them
// ("out/f.####" -> "out/f"), for the names shared by all its tasks.
std::string withoutNumber(const std::string& pattern) {
  std::string out;
  for (const char c : pattern)
    if (c != '#') out += c;
  // "out/f.####" first becomes "out/f." and then "out/f". When only '#' stood after the slash,
  // nothing would be left for a name: "out/####" becomes "out/tasks".
  while (!out.empty() && (out.back() == '.' || out.back() == '_' || out.back() == '-'))
    out.pop_back();
  if (out.empty() || out.back() == '/') out += "tasks";
  return out;
}

// A job name of plain characters, for squeue listings.
std::string jobName(const std::string& kind, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string base = stem(slash == std::string::npos ? path : path.substr(slash + 1));
  // Anything but letters, digits, '.', '_' and '-' becomes '_': kind "tiles" with "/p/my shot.exr"
  // gives "ombrix-tiles-my_shot".
  for (char& c : base)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  return "ombrix-" + kind + "-" + base;
}

// slurmPattern guards a '%' by doubling it but passes a backslash through, so such a path is
// refused instead. An empty result means that the path can be used.
std::string logPathError(const std::string& path) {
  if (path.find('\\') != std::string::npos)
    return "'" + path + "': Slurm reads a backslash in a log name as an instruction; "
           "choose an output path without one";
  return "";
}

// The name a task's renderer writes while it runs, as its script makes it
// ("$dir/.${base%.*}.partial-$SLURM_JOB_ID.${base##*.}"), with a job id of
// the most digits Slurm gives.
std::string partialPath(const std::string& out) {
  const size_t slash = out.find_last_of('/');
  const std::string dir = out.substr(0, slash), base = out.substr(slash + 1);
  // "/p/f.0001.exr" gives "/p/.f.0001.partial-4294967295.exr". Without a dot, both of bash's
  // expansions leave the base whole, and the two fallbacks here do the same.
  const size_t dot = base.find_last_of('.');
  const std::string name = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? base : base.substr(dot + 1);
  return dir + "/." + name + ".partial-4294967295." + ext;
}

// Whether the command each task runs fits the kernel's limits on a node: a
// task that cannot start fails only once it is scheduled, with exit code 126.
// `where` names a task in the error; the words shared by all tasks are
// checked first, so that their fault is not put down to the first task.
template <typename Where>
bool commandsFit(const std::vector<Task>& tasks, const std::vector<std::string>& before,
                 const Where& where, std::string* error) {
  const farm::CommandLimits limits = farm::commandLimits(::sysconf(_SC_ARG_MAX));
  std::string why = farm::commandLineError(before, limits);
  if (!why.empty()) {
    *error = "the renderer's command: " + why;
    return false;
  }
  for (const Task& t : tasks) {
    // The same words in the same order as the script's command line. They are measured unquoted,
    // because the shell has removed the quotes by the time it starts the program.
    std::vector<std::string> words = before;
    words.insert(words.end(), t.words.begin(), t.words.end());
    words.push_back("-o");
    words.push_back(partialPath(t.output));
    why = farm::commandLineError(words, limits);
    if (!why.empty()) {
      *error = where(t) + ": " + why;
      return false;
    }
  }
  return true;
}

// What is to be done, worked out by planTiles or planTasks before anything is written. main then
// reads it for the dry run, the files, the submission and the final report. No jobs means that
// there is nothing to submit.
struct Plan {
  // In the order of submission; a job with afterPrevious set depends on the entry before it.
  std::vector<Job> jobs;
  std::vector<Task> tasks;  // every task of the array, done or not
  std::string finalOutput;  // tiles: the merged image
  std::string farmDir;
  std::string mergeLog;
  int done = 0;             // tasks whose output exists
};

// Plans up to two jobs: an array for the tiles that are missing and a merge that waits for it. The
// image size comes first, because the regions follow from it. When all tiles exist only the merge
// is planned, and when the merged image exists no job is.
bool planTiles(const Options& o, const std::string& bin, Plan* plan, std::string* error) {
  int width = 0, height = 0;
  if (!sceneResolution(o, bin, &width, &height)) {
    *error = "cannot read the resolution of '" + o.scene + "'";
    return false;
  }
  // Multiplied in long long, as each factor may be as large as INT_MAX, and checked before a list
  // of that length is built.
  if (static_cast<long long>(o.nx) * o.ny > kMaxTasks) {
    *error = "a grid of " + std::to_string(o.nx) + " x " + std::to_string(o.ny) +
             " tiles is more than " + std::to_string(kMaxTasks) + " tasks";
    return false;
  }
  // Each tile needs at least one pixel each way; gridRegions would give empty regions otherwise.
  if (o.nx > width || o.ny > height) {
    *error = "a grid of " + std::to_string(o.nx) + " x " + std::to_string(o.ny) +
             " tiles does not fit the " + std::to_string(width) + "x" + std::to_string(height) +
             " image";
    return false;
  }
  const std::string out = absolute(o.output);
  if (lowerExtension(out) != ".exr") {
    *error = "output '" + o.output + "': tiles merge into an .exr file";
    return false;
  }
  plan->finalOutput = out;
  // "/p/out.exr" keeps its tiles and scripts in "/p/out.farm" and the merge's log in "/p/out.log".
  plan->farmDir = stem(out) + ".farm";
  plan->mergeLog = stem(out) + ".log";
  const std::vector<farm::Region> regions = farm::gridRegions(width, height, o.nx, o.ny);
  // At least four digits, and more when the count needs them: 12000 tiles get five. All numbers
  // have one width, so the file names sort in tile order.
  const int digits = std::max<int>(4, static_cast<int>(std::to_string(regions.size()).size()));
  const std::string tilePattern = plan->farmDir + "/tile." + std::string(digits, '#') + ".exr";
  std::vector<int> missing;
  std::vector<std::string> tileFiles;
  for (size_t i = 0; i < regions.size(); ++i) {
    Task t;
    t.id = static_cast<int>(i + 1);
    t.output = farm::expandPattern(tilePattern, t.id);
    const farm::Region& r = regions[i];
    t.words = {std::to_string(r.x0), std::to_string(r.y0), std::to_string(r.x1),
               std::to_string(r.y1)};
    t.describe = "region " + t.words[0] + " " + t.words[1] + " " + t.words[2] + " " + t.words[3];
    // The merge needs every tile, also those that exist already, while `missing` holds only the
    // ones to render.
    tileFiles.push_back(t.output);
    if (OIIO::Filesystem::exists(t.output))
      ++plan->done;
    else
      missing.push_back(t.id);
    plan->tasks.push_back(t);
  }
  // The merged image decides alone: the job list stays empty even when tiles are missing.
  if (OIIO::Filesystem::exists(out)) return true;  // nothing to do

  if (!missing.empty()) {
    std::vector<Task> todo;
    for (const Task& t : plan->tasks)
      if (!OIIO::Filesystem::exists(t.output)) todo.push_back(t);
    Job j;
    j.what = std::to_string(missing.size()) + " of " + std::to_string(regions.size()) +
             " tiles of " + out;
    j.scriptPath = plan->farmDir + "/tiles.sh";
    std::vector<std::string> before = {bin + "/ombrix-render", absolute(o.scene)};
    before.insert(before.end(), o.renderArgs.begin(), o.renderArgs.end());
    before.push_back("-t");
    before.push_back(std::to_string(o.cpus));
    // Has to stay last, because the four bounds in each task's words follow directly after it.
    before.push_back("--region");
    if (!commandsFit(todo, before, [](const Task& t) {
          return "tile " + std::to_string(t.id) + " (" + t.describe + ")";
        }, error))
      return false;
    j.script = arrayScript("Tiles of " + out + ": one region of the image per array task.", todo,
                           before, {});
    j.sbatch = commonSbatch(o, jobName("tiles", out), o.cpus);
    j.sbatch.push_back("--array=" + farm::arrayList(missing));
    // The same number of '#' as in tilePattern, so tile.0007.exr has its log in tile.0007.log.
    j.sbatch.push_back("--output=" + farm::slurmPattern(plan->farmDir + "/tile." +
                                                        std::string(digits, '#') + ".log"));
    j.ids = missing;
    plan->jobs.push_back(j);
  }
  Job m;
  m.what = "the merge into " + out;
  m.scriptPath = plan->farmDir + "/merge.sh";
  m.script = "#!/bin/bash\n# Merges the tiles of " + out + ".\n# Written by ombrix-farm.\nset -eu\n";
  // Looked for again when the job runs, so a requeued merge leaves a finished image alone.
  m.script += "if [ -e " + farm::shellQuote(out) + " ]; then\n";
  m.script += "  echo \"ombrix-farm: the merged image exists already\"\n  exit 0\nfi\n";
  std::vector<std::string> merge = {bin + "/ombrix-merge", "-o", out, "--"};
  merge.insert(merge.end(), tileFiles.begin(), tileFiles.end());
  // The merge names all tiles on one command line, so a fine grid meets the limit here. A tile
  // path of 60 bytes costs 60 + 1 + 8 = 69, so about 15,000 of them fill the 1048576 bytes allowed
  // at most.
  const std::string mergeFault =
      farm::commandLineError(merge, farm::commandLimits(::sysconf(_SC_ARG_MAX)));
  if (!mergeFault.empty()) {
    *error = "the merge of the " + std::to_string(tileFiles.size()) + " tiles: " + mergeFault +
             " (use fewer tiles or a shorter output path)";
    return false;
  }
  // exec puts the merge in the shell's place, so its exit status becomes the job's.
  m.script += "exec " + joinQuoted(merge) + "\n";
  m.sbatch = commonSbatch(o, jobName("merge", out), 1);
  m.sbatch.push_back("--output=" + farm::slurmPattern(plan->mergeLog));
  // Without a tile array before it there is no job to depend on.
  m.afterPrevious = !missing.empty();
  plan->jobs.push_back(m);
  // The tiles' logs lie in farmDir, so both paths end up in a Slurm log name. *error is empty
  // again when both pass.
  for (const std::string& p : {plan->farmDir, plan->mergeLog}) {
    *error = logPathError(p);
    if (!error->empty()) return false;
  }
  return true;
}

// The scene loaded once, nothing rendered, with every task's overrides
// applied in turn: a task line whose override names a node or parameter
// that does not exist, or a value that does not parse, is refused (with its
// line) before anything is submitted, rather than failing on the farm.
bool checkTaskOverrides(const Options& o, const std::string& bin,
                        const std::vector<std::vector<std::string>>& lines, std::string* error) {
  host::setMessageLevel(AI_SEVERITY_ERROR);
  AiBegin();
  loadRenderPlugins(o, bin);
  bool ok = host::loadScene(o.scene);
  if (!ok) *error = "cannot load the scene '" + o.scene + "' (see the errors above)";
  // The scene is loaded once and the values of earlier lines are not undone; what is asked is only
  // whether each override is accepted. The first fault ends both loops, and AiEnd still runs.
  for (size_t i = 0; ok && i < lines.size(); ++i) {
    const std::string where = o.taskFile + ":" + std::to_string(i + 1);
    for (const std::string& set : lines[i]) {
      // parseTaskLine let through only words with an '=' and a dot inside the name, so neither
      // search needs a test for failure. "a.b.c=1" is split into node a.b and parameter c.
      const size_t eq = set.find('=');
      const std::string lhs = set.substr(0, eq);
      const size_t dot = lhs.find_last_of('.');
      const std::string nodeName = lhs.substr(0, dot);
      AtNode* node = nodeName == "options" ? AiUniverseGetOptions()
                                           : AiNodeLookUpByName(nodeName.c_str());
      // An empty `why` means that the override was accepted, so a failure that comes without a
      // reason is given one.
      std::string why;
      if (!node)
        why = "the scene has no node named '" + nodeName + "'";
      else if (!host::setParameterFromString(node, lhs.substr(dot + 1), set.substr(eq + 1), &why))
        why = why.empty() ? "the value does not parse" : why;
      if (!why.empty()) {
        *error = where + ": '" + set + "': " + why + "; nothing submitted";
        ok = false;
        break;
      }
    }
  }
  AiEnd();
  return ok;
}

// Plans one array with a task for each line whose output is missing. The cheap checks of the file,
// the pattern and the command lengths come first, and the scene is loaded only after they pass.
bool planTasks(const Options& o, const std::string& bin, Plan* plan, std::string* error) {
  std::vector<std::vector<std::string>> lines;
  if (!farm::readTaskFile(o.taskFile, &lines, error)) return false;
  const std::string pattern = absolute(o.output);
  // Counts the dot, so a name that ends in a bare '.' has no extension either.
  if (lowerExtension(pattern).size() < 2) {
    *error = "output '" + o.output + "' has no extension to name its format";
    return false;
  }
  if (static_cast<long long>(lines.size()) > kMaxTasks) {
    *error = "task file '" + o.taskFile + "' has " + std::to_string(lines.size()) +
             " lines, more than " + std::to_string(kMaxTasks) + " tasks";
    return false;
  }
  // A single line may do without '#', since no other task can claim its file.
  if (lines.size() > 1 && pattern.find('#') == std::string::npos) {
    *error = "output '" + o.output + "' has no '#' for the task number, so the " +
             std::to_string(lines.size()) + " tasks would all write one file";
    return false;
  }
  // The scene is loaded further down only when an output is missing; this finds a wrong path in
  // either case.
  if (!OIIO::Filesystem::exists(o.scene)) {
    *error = "no scene file '" + o.scene + "'";
    return false;
  }
  *error = logPathError(pattern);
  if (!error->empty()) return false;
  // "/p/f.####.exr" gives "/p/f.farm", one folder for the whole pattern.
  plan->farmDir = withoutNumber(stem(pattern)) + ".farm";
  std::vector<int> missing;
  std::vector<Task> todo;
  for (size_t i = 0; i < lines.size(); ++i) {
    Task t;
    t.id = static_cast<int>(i + 1);
    t.output = farm::expandPattern(pattern, t.id);
    // The line "a.x=1; b.y=2" gives the words --set a.x=1 --set b.y=2, with "a.x=1; b.y=2" as the
    // description used in reports.
    for (const std::string& set : lines[i]) {
      t.words.push_back("--set");
      t.words.push_back(set);
      t.describe += (t.describe.empty() ? "" : "; ") + set;
    }
    if (OIIO::Filesystem::exists(t.output)) {
      ++plan->done;
    } else {
      missing.push_back(t.id);
      todo.push_back(t);
    }
    plan->tasks.push_back(t);
  }
  if (missing.empty()) return true;
  Job j;
  j.what = std::to_string(missing.size()) + " of " + std::to_string(lines.size()) + " tasks of " +
           o.taskFile;
  j.scriptPath = plan->farmDir + "/tasks.sh";
  std::vector<std::string> before = {bin + "/ombrix-render", absolute(o.scene)};
  before.insert(before.end(), o.renderArgs.begin(), o.renderArgs.end());
  before.push_back("-t");
  before.push_back(std::to_string(o.cpus));
  // Every line is checked, also those whose output exists: the file is at
  // fault either way.
  if (!commandsFit(plan->tasks, before, [&](const Task& t) {
        return o.taskFile + ":" + std::to_string(t.id);
      }, error))
    return false;
  if (!checkTaskOverrides(o, bin, lines, error)) return false;
  // Only the tasks still to do enter the table, the same ones that --array lists below.
  j.script = arrayScript("Tasks of " + absolute(o.taskFile) + ", one line of it per array task.",
                         todo, before, {});
  j.sbatch = commonSbatch(o, jobName("tasks", withoutNumber(stem(pattern))), o.cpus);
  j.sbatch.push_back("--array=" + farm::arrayList(missing));
  // The log takes the image's name with another extension: f.####.exr logs to f.%4a.log, which
  // Slurm turns into f.0001.log for task 1.
  j.sbatch.push_back("--output=" + farm::slurmPattern(stem(pattern) + ".log"));
  j.ids = missing;
  plan->jobs.push_back(j);
  return true;
}

// The sbatch command that submits `j`, after the job `previous` where it
// depends on it: what a dry run prints is what a submission runs.
std::vector<std::string> sbatchArgs(const Job& j, const std::string& previous) {
  std::vector<std::string> args = {"sbatch", "--parsable"};
  args.insert(args.end(), j.sbatch.begin(), j.sbatch.end());
  if (j.afterPrevious) {
    // afterok starts the job only if every task before it succeeded. Should one fail, the second
    // option has Slurm cancel the job; left pending, it would keep waitAndReport waiting without
    // end.
    args.push_back("--dependency=afterok:" + previous);
    args.push_back("--kill-on-invalid-dep=yes");
  }
  // Has to come last: sbatch would pass any words after it to the script as arguments.
  args.push_back(j.scriptPath);
  return args;
}

// Submits the jobs in order, each able to name the one before as its dependency. It stops at the
// first failure and does not cancel jobs that were already accepted.
bool submit(Plan* plan, std::string* error) {
  std::string previous;
  for (Job& j : plan->jobs) {
    std::string out, err;
    const int rc = runProgram(sbatchArgs(j, previous), &out, &err);
    // --parsable prints "JOBID" or "JOBID;CLUSTER".
    std::string id = trimmed(out);
    // "812;main" becomes "812"; without a ';' find gives npos and the id stays whole.
    id = id.substr(0, id.find(';'));
    // The id goes into the next job's dependency and into squeue, so an answer that is not a plain
    // number is a failure even with exit code 0.
    if (rc != 0 || id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
      *error = "sbatch could not submit " + j.what + ": " +
               (trimmed(err).empty() ? "exit code " + std::to_string(rc) : trimmed(err));
      if (&j != &plan->jobs.front())
        *error += " (job " + previous + " was submitted; run ombrix-farm again once it is done)";
      return false;
    }
    j.jobId = id;
    previous = id;
    std::printf("ombrix-farm: submitted job %s: %s\n", id.c_str(), j.what.c_str());
  }
  return true;
}

// Whether Slurm still lists the job (pending or running). Unknown to it
// (finished and forgotten) counts as finished.
bool stillQueued(const std::string& id, bool* ok) {
  // Three outcomes: true while the job is listed; false with *ok true once it is finished; false
  // with *ok false when squeue gave no usable answer and the caller should ask again.
  std::string out, err;
  // -h leaves out the heading, so empty output means that no task of the job is listed.
  const int rc = runProgram({"squeue", "-h", "-j", id, "-o", "%i"}, &out, &err);
  *ok = rc == 0 || err.find("Invalid job id") != std::string::npos;
  return rc == 0 && !trimmed(out).empty();
}

// Slurm's word on each array task of a finished job: "FAILED, exit code
// 1:0". Empty when Slurm no longer remembers the job.
std::map<int, std::string> taskStates(const std::string& id) {
  std::map<int, std::string> states;
  std::string out, err;
  // With -o each record takes one line, and each array task has a record of its own.
  if (runProgram({"scontrol", "-o", "show", "job", id}, &out, &err) != 0) return states;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    auto field = [&](const std::string& key) {
      // The leading space makes the whole key match: "JobId" is not found inside "ArrayJobId". The
      // value begins after that space, the key and the '=', hence size + 2, and runs to the next
      // space or the end of the line.
      const size_t at = line.find(" " + key + "=");
      if (at == std::string::npos) return std::string();
      const size_t b = at + key.size() + 2;
      return line.substr(b, line.find(' ', b) - b);
    };
    int task = 0;
    // Passes over records that stand for no single task, where the field is absent or holds a
    // range such as "5-9".
    if (!cli::parseInt(field("ArrayTaskId"), 0, &task)) continue;
    states[task] = field("JobState") + ", exit code " + field("ExitCode");
  }
  return states;
}

// Success is judged by the files: a task has failed if its output is not there once the jobs have
// left the queue. Slurm's states only add detail to the message. Returns the program's exit code.
int waitAndReport(const Plan& plan) {
  std::printf("ombrix-farm: waiting for the jobs to finish\n");
  // The wait may be long, and output to a pipe or file would otherwise sit in the buffer.
  std::fflush(stdout);
  int failures = 0;
  for (const Job& j : plan.jobs) {
    for (;;) {
      bool ok = false;
      if (!stillQueued(j.jobId, &ok)) {
        if (ok) break;
        // A query that finds the job sets the count back, so short outages are ridden out. The
        // 61st failure ends the wait, after 60 pauses of half a second, some 30 seconds in all.
        if (++failures > 60) {
          std::fprintf(stderr, "ombrix-farm: squeue keeps failing; stopped waiting\n");
          return 1;
        }
      } else {
        failures = 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  // A plan holds at most one array, so its ids match those of plan.tasks; the merge has no ids and
  // is skipped.
  std::map<int, std::string> states;
  for (const Job& j : plan.jobs)
    if (!j.ids.empty()) states = taskStates(j.jobId);
  std::vector<std::string> failed;
  for (const Task& t : plan.tasks) {
    if (OIIO::Filesystem::exists(t.output)) continue;
    std::string line = "task " + std::to_string(t.id) + " (" + t.describe + ") wrote no " +
                       t.output;
    // Slurm may have forgotten the job; the line then goes out without its state.
    const auto s = states.find(t.id);
    if (s != states.end()) line += " [" + s->second + "]";
    failed.push_back(line);
  }
  // finalOutput is set for tiles only. With every tile there the fault lies in the merge itself;
  // otherwise its dependency was not met.
  if (!plan.finalOutput.empty() && !OIIO::Filesystem::exists(plan.finalOutput)) {
    if (failed.empty())
      failed.push_back("the merge wrote no " + plan.finalOutput + "; see " + plan.mergeLog);
    else
      failed.push_back("the merge did not run, since tiles failed");
  }
  if (failed.empty()) {
    std::printf("ombrix-farm: every task succeeded\n");
    return 0;
  }
  for (const std::string& f : failed) std::fprintf(stderr, "ombrix-farm: FAILED: %s\n", f.c_str());
  std::fprintf(stderr, "ombrix-farm: %zu failed; each task's log is beside its output (.log)\n",
               failed.size());
  return 1;
}

}  // namespace

// Parses, checks, plans, then either prints the plan or carries it out: folders, scripts,
// submission and, if asked, the wait. Exit code 2 stands for a fault in the command line, 1 for a
// failure in planning, writing, submitting or a task, and 0 for success.
int main(int argc, char** argv) {
  // Past the file-size limit a write fails (and says so) rather than
  // killing the program with the temporary half written.
  std::signal(SIGXFSZ, SIG_IGN);
  Options o;
  const std::string why = parseArgs(argc, argv, &o);
  if (!why.empty()) {
    std::fprintf(stderr, "ombrix-farm: %s\n%s", why.c_str(), kUsage);
    return 2;
  }
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (o.version) {
    std::printf("ombrix-farm %s\n", OMBRIX_VERSION);
    return 0;
  }
  // Everything that goes into a script or a log name stays on its line.
  std::vector<std::pair<std::string, std::string>> checked = {
      {o.scene, "the scene path"}, {o.output, "the output path"}, {o.taskFile, "the task file path"},
      {o.bin, "--bin"}, {o.partition, "--partition"}, {o.time, "--time"},
      {currentDirectory(), "the working directory"}};
  for (const std::string& r : o.renderArgs) checked.push_back({r, "render argument '" + r + "'"});
  for (const auto& c : checked) {
    const std::string err = farm::controlCharacterError(c.first, c.second);
    if (!err.empty()) {
      std::fprintf(stderr, "ombrix-farm: %s\n", err.c_str());
      return 2;
    }
  }
  // Without --bin the renderer and the merger are expected beside this program, at the same path
  // on the nodes.
  const std::string bin = o.bin.empty() ? programDirectory(argv[0]) : absolute(o.bin);

  Plan plan;
  std::string error;
  const bool planned = o.mode == "tiles" ? planTiles(o, bin, &plan, &error)
                                         : planTasks(o, bin, &plan, &error);
  if (!planned) {
    std::fprintf(stderr, "ombrix-farm: %s\n", error.c_str());
    return 1;
  }
  if (plan.done > 0)
    std::printf("ombrix-farm: %d of %zu outputs exist already and are skipped\n", plan.done,
                plan.tasks.size());
  if (plan.jobs.empty()) {
    std::printf("ombrix-farm: every output exists; nothing to submit\n");
    return 0;
  }

  if (o.dryRun) {
    std::printf("ombrix-farm: dry run: %zu job%s; nothing is written or submitted\n",
                plan.jobs.size(), plan.jobs.size() == 1 ? "" : "s");
    // There are no job ids yet, so a dependency shows the printed number of the job before: for i
    // = 1, printed as job 2, it reads "<job 1>". For i = 0 the text is not used, since the first
    // job depends on none.
    for (size_t i = 0; i < plan.jobs.size(); ++i) {
      const Job& j = plan.jobs[i];
      std::printf("\n#### job %zu: %s\n#### %s\n#### %s:\n%s", i + 1, j.what.c_str(),
                  joinQuoted(sbatchArgs(j, "<job " + std::to_string(i) + ">")).c_str(),
                  j.scriptPath.c_str(), j.script.c_str());
    }
    return 0;
  }

  if (!makeDirectories(plan.farmDir, &error)) {
    std::fprintf(stderr, "ombrix-farm: %s\n", error.c_str());
    return 1;
  }
  // Slurm opens each log beside its output and makes no folders for it, so they must exist before
  // submission. A pattern may have '#' in a folder name, so each task's folder is made, not just
  // one.
  for (const Task& t : plan.tasks)
    if (!makeDirectories(directoryOf(t.output), &error)) {
      std::fprintf(stderr, "ombrix-farm: %s\n", error.c_str());
      return 1;
    }
  // Every script is written before the first job is submitted, so a failed write leaves nothing in
  // the queue.
  for (const Job& j : plan.jobs)
    if (!writeFile(j.scriptPath, j.script, &error)) {
      std::fprintf(stderr, "ombrix-farm: %s\n", error.c_str());
      return 1;
    }
  if (!submit(&plan, &error)) {
    std::fprintf(stderr, "ombrix-farm: %s\n", error.c_str());
    return 1;
  }
  std::fflush(stdout);
  // Without --wait success means only that Slurm took the jobs.
  return o.wait ? waitAndReport(plan) : 0;
}
