/*
 * Turns names, numbers and task files into the text that batch scripts and sbatch options are made
 * of. The functions share no state: each works on its arguments, and those that can fail return
 * the error text, or false with *error set when it is given. readTaskFile cuts a file into lines
 * and hands each to parseTaskLine, which reduces it to NODE.PARAM=VALUE words. expandPattern and
 * slurmPattern walk a pattern alike, so that an output and its log carry the same number.
 * commandLineError weighs words, counted by commandBytes, against what commandLimits allows.
 */
#include "farm.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace farm {

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
    // and the word opened again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string controlCharacterError(const std::string& text, const std::string& what) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, or the bytes of UTF-8 text would be negative where char is signed and count as
    // control characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02x", c);
      return what + ": control character " + code + " at position " + std::to_string(i + 1);
    }
  }
  return "";
}

std::string expandPattern(const std::string& pattern, int number) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '#') {
      out += pattern[i++];
      continue;
    }
    size_t run = 0;
    while (i < pattern.size() && pattern[i] == '#') ++run, ++i;
    // A number longer than the run is kept whole: '#' with 12 gives "12".
    std::string digits = std::to_string(number);
    if (digits.size() < run) digits.insert(0, run - digits.size(), '0');
    out += digits;
  }
  return out;
}

std::string slurmPattern(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    // For example "a%.###.log" gives "a%%.%3a.log".
    if (pattern[i] == '%') {
      out += "%%";
      ++i;
    } else if (pattern[i] == '#') {
      size_t run = 0;
      while (i < pattern.size() && pattern[i] == '#') ++run, ++i;
      // Slurm pads to at most 10 digits.
      out += "%" + std::to_string(run > 10 ? 10 : run) + "a";
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Task files are small: a line per frame, tile or bake.
constexpr std::streamoff kMaxTaskFileBytes = std::streamoff(16) << 20;

}  // namespace

bool parseTaskLine(const std::string& line, const std::string& where,
                   std::vector<std::string>* overrides, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = where + ": " + why;
    return false;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return fail("control character in column " + std::to_string(i + 1));
  }
  std::vector<std::string> pieces;
  std::string piece;
  bool quoted = false;
  for (const char c : line) {
    // Quotes only switch the state and stay in the piece; there is no escape for a quote.
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (quoted) return fail("a double quote is not closed");
  pieces.push_back(piece);

  // Cleared only once the whole line has been split; a failure below leaves the pieces accepted so
  // far.
  overrides->clear();
  for (const std::string& raw : pieces) {
    const std::string p = trim(raw);
    if (p.empty()) continue;  // "a=1; b=2;" and blank pieces
    const size_t eq = p.find('=');
    const std::string lhs = eq == std::string::npos ? p : trim(p.substr(0, eq));
    // The last dot before the '=' divides node from parameter, so node names may hold dots:
    // "a.b.c=1" is node a.b, parameter c. Dots in the value play no part.
    const size_t dot = lhs.find_last_of('.');
    bool plain = !lhs.empty();
    for (const char c : lhs) plain = plain && !std::isspace(static_cast<unsigned char>(c));
    if (eq == std::string::npos || dot == std::string::npos || dot == 0 ||
        dot + 1 >= lhs.size() || !plain)
      return fail("'" + p + "' is not NODE.PARAM=VALUE");
    // Split at the first '=', so a value may hold more of them; "cam.fov = 40" is stored as
    // "cam.fov=40".
    overrides->push_back(lhs + "=" + trim(p.substr(eq + 1)));
  }
  if (overrides->empty())
    return fail("no overrides (each line is one task: NODE.PARAM=VALUE[; NODE.PARAM=VALUE...])");
  return true;
}

bool readTaskFile(const std::string& path, std::vector<std::vector<std::string>>* tasks,
                  std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read task file '" + path + "'";
    return false;
  }
  // The size is taken before reading, so that a huge file is refused without being loaded.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > kMaxTaskFileBytes) {
    if (error) *error = "task file '" + path + "' is larger than 16 MiB";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  tasks->clear();
  size_t start = 0;
  int number = 0;
  // A newline at the end starts no further line, but a blank line in between is refused by
  // parseTaskLine. So entry i of *tasks comes from line i + 1, which the callers use as the task's
  // id.
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    std::vector<std::string> overrides;
    if (!parseTaskLine(line, path + ":" + std::to_string(number), &overrides, error)) return false;
    tasks->push_back(overrides);
    start = end + 1;
  }
  if (tasks->empty()) {
    if (error) *error = "task file '" + path + "' holds no tasks";
    return false;
  }
  return true;
}

std::vector<Region> gridRegions(int width, int height, int nx, int ny) {
  std::vector<Region> out;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      Region r;
      // Each tile ends one pixel before the next begins: width 10 in 3 gives 0-2, 3-5 and 6-9. The
      // product is taken in long long, as it may exceed int. More tiles than pixels would give
      // empty regions with x1 < x0.
      r.x0 = static_cast<int>(static_cast<long long>(width) * i / nx);
      r.x1 = static_cast<int>(static_cast<long long>(width) * (i + 1) / nx) - 1;
      r.y0 = static_cast<int>(static_cast<long long>(height) * j / ny);
      r.y1 = static_cast<int>(static_cast<long long>(height) * (j + 1) / ny) - 1;
      out.push_back(r);
    }
  return out;
}

std::string arrayList(const std::vector<int>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size();) {
    // j moves to the last id of a stretch rising by one; a lone id keeps j == i and gets no dash.
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(ids[i]);
    if (j > i) out += "-" + std::to_string(ids[j]);
    i = j + 1;
  }
  return out;
}

CommandLimits commandLimits(long argMax) {
  constexpr size_t kMaxArgStrlen = 131072;           // the kernel's MAX_ARG_STRLEN
  constexpr size_t kDefaultArgMax = size_t(2) << 20;  // an 8 MiB stack / 4
  // An unknown or larger limit becomes 2 MiB, so the result is at most 65536 bytes a word and
  // 1048576 in all.
  size_t total = argMax > 0 ? static_cast<size_t>(argMax) : kDefaultArgMax;
  if (total > kDefaultArgMax) total = kDefaultArgMax;
  return {kMaxArgStrlen / 2, total / 2};
}

size_t commandBytes(const std::vector<std::string>& words) {
  size_t n = sizeof(char*);  // the argv array's closing null pointer
  // With 8-byte pointers {"ls", "-l"} takes 8 + 2 * (2 + 1 + 8) = 30 bytes.
  for (const std::string& w : words) n += w.size() + 1 + sizeof(char*);
  return n;
}

std::string commandLineError(const std::vector<std::string>& words, const CommandLimits& limits) {
  for (const std::string& w : words)
    if (w.size() > limits.wordBytes) {
      const std::string start = w.substr(0, 40);
      return "the argument '" + start + "...' is " + std::to_string(w.size()) +
             " bytes long, more than the " + std::to_string(limits.wordBytes) +
             " bytes one argument of a task's command may hold";
    }
  const size_t total = commandBytes(words);
  if (total > limits.totalBytes)
    return "the task's command line would take " + std::to_string(total) + " bytes, more than the " +
           std::to_string(limits.totalBytes) + " bytes a task's command may take";
  return "";
}

}  // namespace farm
