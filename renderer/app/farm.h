// The pieces of ombrix-farm that write batch scripts: shell quoting, task
// files, output patterns, tile grids and Slurm array lists. No I/O beyond
// reading a task file.
#pragma once

#include <string>
#include <vector>

namespace farm {

// `text` as one shell word in single quotes: nothing in it is expanded.
std::string shellQuote(const std::string& text);

// Empty when `text` holds no control characters (which no script line or
// log name may carry); else the reason, naming `what`.
std::string controlCharacterError(const std::string& text, const std::string& what);

// The pattern with every run of '#' replaced by `number`, zero-padded to the
// run's length ("f.####.exr", 7 -> "f.0007.exr").
std::string expandPattern(const std::string& pattern, int number);

// The same pattern as a Slurm file name, each run of '#' becoming the array
// task id padded alike ("%4a") and every '%' doubled.
std::string slurmPattern(const std::string& pattern);

// A task file: one task per line, each line NODE.PARAM=VALUE overrides
// separated by ';' (a ';' inside double quotes belongs to the value). False
// with an error naming the file and line on the first fault.
bool readTaskFile(const std::string& path, std::vector<std::vector<std::string>>* tasks,
                  std::string* error);
// One line of it; `where` ("FILE:LINE") starts the error.
bool parseTaskLine(const std::string& line, const std::string& where,
                   std::vector<std::string>* overrides, std::string* error);

// Inclusive pixel bounds of one tile.
struct Region {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// An nx x ny grid over a width x height image, rows from the top, as even as
// whole pixels allow.
std::vector<Region> gridRegions(int width, int height, int nx, int ny);

// Slurm's --array list of task ids, in ranges: {1, 2, 3, 5} -> "1-3,5".
std::string arrayList(const std::vector<int>& ids);

// How long the command line of one task may be. The kernel refuses to run a
// program when one argument is longer than MAX_ARG_STRLEN (128 KiB) or all
// of them and the environment together take more than ARG_MAX, and on a
// node the environment is the submitter's and Slurm's: the limits keep to
// half of each.
struct CommandLimits {
  size_t wordBytes = 0;   // one argument, without its terminating NUL
  size_t totalBytes = 0;  // every argument as execve counts it
};
// The limits for a system whose sysconf(_SC_ARG_MAX) is `argMax` (<= 0 when
// unknown). The nodes may have a smaller stack, and so a smaller ARG_MAX,
// than the submitting machine: never more than half of Linux's default.
CommandLimits commandLimits(long argMax);
// What execve counts for these arguments: each with its NUL and its pointer.
size_t commandBytes(const std::vector<std::string>& words);
// Empty when the words fit the limits; else the reason, quoting the start of
// the word that is too long.
std::string commandLineError(const std::vector<std::string>& words, const CommandLimits& limits);

}  // namespace farm
