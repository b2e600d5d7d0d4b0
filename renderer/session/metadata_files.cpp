// Metadata files of node types (format and rules: metadata_files.h).
#include "session/metadata_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>

#include "session/core.h"
#include "render_host.h"

namespace host {

// builtin_metadata.cpp, generated from renderer/builtin_nodes.mtd.
extern const char kBuiltinNodeMetadata[];
// Passed on with the text, so its length does not depend on a terminating NUL.
extern const size_t kBuiltinNodeMetadataSize;

namespace {

// Dropping '\r' lets files with CRLF line ends parse like the rest. A string of blanks gives an
// empty one, because the second loop stops at b.
std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Compares character ranges directly, so the result does not depend on the locale. Digits, dots
// and minus signs are refused as the first character.
bool isNameChar(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         (!first && ((c >= '0' && c <= '9') || c == '.' || c == '-'));
}

// A node type or parameter name; with `key`, a metadata key, which may
// hold dots and minus signs as well (ui.group, label.-1).
bool isName(const std::string& s, bool key) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isNameChar(s[i], i == 0)) return false;
    if ((s[i] == '.' || s[i] == '-') && !key) return false;
  }
  return true;
}

// A quoted string with \" and \\ (any \x stands for x); false when it is not
// one, with the reason.
bool parseString(const std::string& v, std::string* out, std::string* why) {
  if (v.empty() || v[0] != '"') {
    *why = "wants a string in double quotes";
    return false;
  }
  out->clear();
  size_t i = 1;
  for (; i < v.size(); ++i) {
    // An escaped character is copied without being looked at, so \" does not end the string:
    // "a\"b" gives a"b. A backslash at the very end has nothing to escape, is kept as text, and
    // the value then fails for want of a closing quote.
    if (v[i] == '\\' && i + 1 < v.size()) {
      out->push_back(v[++i]);
    } else if (v[i] == '"') {
      break;
    } else {
      out->push_back(v[i]);
    }
  }
  if (i >= v.size()) {
    *why = "has no closing quote";
    return false;
  }
  // Nothing may follow the closing quote, not even a comment; trailing blanks were already trimmed
  // from the line.
  if (i + 1 != v.size()) {
    *why = "has text after its closing quote";
    return false;
  }
  return true;
}

// A finite number; *integral when it is written as an integer that fits.
bool parseNumber(const std::string& v, double* out, bool* integral) {
  if (v.empty()) return false;
  const char* b = v.data();
  const char* e = b + v.size();
  double d = 0.0;
  const auto r = std::from_chars(b, e, d);
  // from_chars ignores the locale and reports where it stopped, so "3x" fails on r.ptr. It also
  // accepts "inf" and "nan", which the isfinite test turns away.
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) return false;
  *out = d;
  *integral = v.find_first_of(".eE") == std::string::npos && d >= INT_MIN && d <= INT_MAX;
  return true;
}

// The types whose parameters may carry label.N keys and whose softmin and softmax can stay
// integers.
bool isIntegerType(int type) {
  return type == AI_TYPE_INT || type == AI_TYPE_UINT || type == AI_TYPE_BYTE;
}

// "label.N" -> N.
bool labelKey(const std::string& key, int* n) {
  // "label.-1" gives -1. With "label.x" or a number too large for int this returns false, and
  // entry() then treats the key as an ordinary one.
  if (key.compare(0, 6, "label.") != 0 || key.size() == 6) return false;
  const char* b = key.data() + 6;
  const char* e = key.data() + key.size();
  const auto r = std::from_chars(b, e, *n);
  return r.ec == std::errc() && r.ptr == e;
}

// Reads one metadata text line by line: section headers choose the node type or parameter, and the
// entries below them are checked and stored there. The duplicate check and the entry counts belong
// to one text, so each text gets a new Merger. Faults are warned about and counted, and reading
// goes on.
class Merger {
 public:
  explicit Merger(const std::string& origin) : origin_(origin) {}

  int run(const std::string& text) {
    size_t start = 0;
    int lineNo = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      ++lineNo;
      // The length is checked before the substr, so an overlong line is never copied. It still
      // counts in lineNo, which keeps later messages on the right line.
      if (end - start > kMaxMetadataLineBytes) {
        warn(lineNo, "the line is longer than " + std::to_string(kMaxMetadataLineBytes) +
                         " bytes; skipped");
      } else {
        line(lineNo, text.substr(start, end - start));
      }
      if (entries_ >= kMaxMetadataEntriesPerFile) {
        warn(lineNo, "more than " + std::to_string(kMaxMetadataEntriesPerFile) +
                         " entries; the rest of the file is not read");
        break;
      }
      // For a last line without a newline, end is text.size(), so start moves past it and the loop
      // stops.
      start = end + 1;
    }
    return warnings_;
  }

 private:
  // Every warning passes through here, so the number run() returns matches what was logged.
  void warn(int lineNo, const std::string& msg) {
    ++warnings_;
    AiMsgWarning("%s:%d: %s", origin_.c_str(), lineNo, msg.c_str());
  }

  void line(int lineNo, const std::string& raw) {
    const std::string l = trimmed(raw);
    if (l.empty() || l[0] == '#') return;
    // Tested before the line is used any further: messages are printed as C strings and would be
    // cut at the NUL.
    if (l.find('\0') != std::string::npos) return warn(lineNo, "the line holds a NUL byte");
    if (l[0] == '[') return section(lineNo, l);
    if (state_ == kNone) return warn(lineNo, "an entry before any [node NAME]");
    // Silent, since the header that led here has already been warned about; one bad section gives
    // one warning, not one per entry.
    if (state_ == kSkipping) return;

    // The key ends at the first blank and the rest is the value, so "desc "two words"" keeps its
    // inner blank. Without a blank, gap is npos, the key is the whole line and the value is empty.
    const size_t gap = l.find_first_of(" \t");
    const std::string key = l.substr(0, gap);
    const std::string value = gap == std::string::npos ? "" : trimmed(l.substr(gap));
    if (!isName(key, true)) return warn(lineNo, "'" + key + "' is not a key");
    if (value.empty()) return warn(lineNo, key + " has no value");
    entry(lineNo, key, value);
  }

  void section(int lineNo, const std::string& l) {
    std::string why;
    if (l.back() != ']') {
      why = "no closing ]";
    } else {
      // The line starts with '[' and ends with ']', so it has at least two characters and size() -
      // 2 cannot wrap. "[node  foo ]" gives the kind "node" and the name "foo".
      const std::string inner = trimmed(l.substr(1, l.size() - 2));
      const size_t gap = inner.find_first_of(" \t");
      const std::string kind = inner.substr(0, gap);
      const std::string name = gap == std::string::npos ? "" : trimmed(inner.substr(gap));
      if ((kind != "node" && kind != "attr") || !isName(name, false)) {
        why = "expected [node NAME] or [attr NAME]";
      } else if (kind == "node") {
        return startNode(lineNo, name);
      } else {
        return startParam(lineNo, name);
      }
    }
    warn(lineNo, "malformed section '" + l + "': " + why + "; its entries are skipped");
    state_ = kSkipping;
  }

  // The type must already be registered in the active universe, so metadata has to be merged after
  // the types it describes. The parameter is cleared, so entries directly below the header belong
  // to the node type itself, under the empty parameter name.
  void startNode(int lineNo, const std::string& name) {
    Universe& u = universe();
    auto it = u.entries.find(name);
    node_ = it == u.entries.end() ? nullptr : it->second.get();
    param_.clear();
    paramEntry_ = nullptr;
    if (!node_) {
      warn(lineNo, "no node type '" + name + "' is registered; its entries are skipped");
      nodeState_ = state_ = kSkipping;
      return;
    }
    nodeState_ = state_ = kNode;
  }

  void startParam(int lineNo, const std::string& name) {
    if (nodeState_ == kNone) {
      warn(lineNo, "[attr " + name + "] before any [node NAME]");
      state_ = kSkipping;
      return;
    }
    if (nodeState_ == kSkipping) {  // the node's own fault was reported
      state_ = kSkipping;
      return;
    }
    // An unknown parameter changes state_ but leaves nodeState_ at kNode, so the next [attr NAME]
    // of the same node type is still read.
    paramEntry_ = node_->lookUp(name);
    if (!paramEntry_) {
      const std::string near = nearestParameterName(node_, name);
      warn(lineNo, "node type '" + node_->name + "' has no parameter '" + name + "'" +
                       (near.empty() ? "" : " (did you mean '" + near + "'?)") +
                       "; its entries are skipped");
      state_ = kSkipping;
      return;
    }
    param_ = name;
    state_ = kParam;
  }

  void entry(int lineNo, const std::string& key, const std::string& value) {
    const bool onNode = state_ == kNode;
    const std::string where = onNode ? "node type '" + node_->name + "'"
                                     : "'" + node_->name + "." + param_ + "'";
    int label = 0;
    const bool isLabel = labelKey(key, &label);
    const bool paramOnly = isLabel || key == "page" || key == "softmin" || key == "softmax" ||
                           key == "linkable";
    // This return also protects the code below: paramEntry_ is null in a node section, and the
    // label, softmin and softmax cases read its type.
    if (onNode && paramOnly)
      return warn(lineNo, key + " belongs to a parameter ([attr NAME]), not to " + where);
    if (isLabel && !isIntegerType(paramEntry_->type))
      return warn(lineNo, key + " on " + where + ", which is " +
                              typeName(paramEntry_->type) + ", not an integer");

    MetaValue v;
    std::string why, text;
    double number = 0.0;
    bool integral = false;
    // Keys with a fixed type come before the general cases, so "desc true" is refused instead of
    // being stored as a boolean. Other keys take their type from how the value is written: "3" is
    // INT, "3.0" is FLOAT.
    if (key == "desc" || key == "page" || isLabel) {
      if (!parseString(value, &text, &why)) return warn(lineNo, key + " " + why + ": " + value);
      // Blanks alone count as empty, but an accepted text is stored untrimmed.
      if (trimmed(text).empty()) return warn(lineNo, key + " is empty");
      v.type = AI_TYPE_STRING;
      v.s = text;
    } else if (key == "softmin" || key == "softmax") {
      if (!parseNumber(value, &number, &integral))
        return warn(lineNo, key + " wants a number: " + value);
      // On an integer parameter an integral bound stays an integer, as the
      // node types publish their own.
      if (integral && isIntegerType(paramEntry_->type)) {
        v.type = AI_TYPE_INT;
        v.i = static_cast<int>(number);
      } else {
        v.type = AI_TYPE_FLOAT;
        v.f = static_cast<float>(number);
      }
    } else if (key == "linkable") {
      if (value != "true" && value != "false")
        return warn(lineNo, key + " wants true or false: " + value);
      v.type = AI_TYPE_BOOLEAN;
      v.b = value == "true";
    } else if (value[0] == '"') {
      if (!parseString(value, &text, &why)) return warn(lineNo, key + " " + why + ": " + value);
      v.type = AI_TYPE_STRING;
      v.s = text;
    } else if (value == "true" || value == "false") {
      v.type = AI_TYPE_BOOLEAN;
      v.b = value == "true";
    } else if (parseNumber(value, &number, &integral)) {
      if (integral) {
        v.type = AI_TYPE_INT;
        v.i = static_cast<int>(number);
      } else {
        v.type = AI_TYPE_FLOAT;
        v.f = static_cast<float>(number);
      }
    } else {
      return warn(lineNo, key + ": '" + value + "' is not a quoted string, a number or a boolean");
    }

    // Names and keys that passed isName cannot hold a NUL, so joining them with one gives distinct
    // ids for distinct triples.
    const std::string id = param_ + '\0' + key;
    if (!given_.insert(node_->name + '\0' + id).second)
      return warn(lineNo, key + " of " + where + " is given twice; the first is kept");
    // The node type's own entries are counted under the empty parameter name, apart from those of
    // its parameters.
    size_t& count = perParam_[node_->name + '\0' + param_];
    if (count >= kMaxMetadataEntriesPerParameter)
      return warn(lineNo, "more than " + std::to_string(kMaxMetadataEntriesPerParameter) +
                              " entries for " + where + "; skipped");
    ++count;
    ++entries_;
    store(id, param_, key, v);
  }

  // The entry's place in the node type's metadata: what the type declared
  // itself stays, what an earlier file gave is replaced.
  void store(const std::string& id, const std::string& param, const std::string& key,
             MetaValue v) {
    v.fromFile = true;
    auto& items = node_->metadata.items;
    auto& index = index_[node_];
    // Built at the node type's first entry from what is already there, both declarations and
    // values from earlier files, so each later lookup avoids a scan of the list. The positions
    // stay valid because items are replaced in place or appended, not removed.
    if (index.empty())
      for (size_t i = 0; i < items.size(); ++i)
        index.emplace(items[i].first + '\0' + items[i].second.first, i);
    auto found = index.find(id);
    if (found == index.end()) {
      index.emplace(id, items.size());
      items.push_back({param, {key, std::move(v)}});
      return;
    }
    MetaValue& old = items[found->second].second.second;
    if (old.fromFile) {
      old = std::move(v);
    } else {
      const std::string what = node_->name + (param.empty() ? "" : "." + param);
      AiMsgDebug("%s: %s of %s is declared by the node type; the file's value is not used",
                 origin_.c_str(), key.c_str(), what.c_str());
    }
  }

  enum State { kNone, kNode, kParam, kSkipping };
  std::string origin_;
  int warnings_ = 0;
  size_t entries_ = 0;
  // state_ says what to do with the next entry; nodeState_ remembers how the last [node NAME]
  // turned out, which decides whether an [attr NAME] can be used.
  State state_ = kNone, nodeState_ = kNone;
  AtNodeEntry* node_ = nullptr;
  std::string param_;
  const AtParamEntry* paramEntry_ = nullptr;
  std::set<std::string> given_;
  std::unordered_map<std::string, size_t> perParam_;
  std::unordered_map<const AtNodeEntry*, std::unordered_map<std::string, size_t>> index_;
};

// The whole file, within the size bound; false with the reason.
bool readBounded(const std::string& path, std::string* text, std::string* why) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, before fstat can refuse it.
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  // Asks about the open descriptor, not the path, so the answer is for the same file that is read
  // below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = "it is not a regular file";
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxMetadataFileBytes) {
    ::close(fd);
    *why = "it is larger than " + std::to_string(kMaxMetadataFileBytes >> 20) + " MB";
    return false;
  }
  text->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kMaxMetadataFileBytes) {  // it grew while being read
      ::close(fd);
      *why = "it is larger than " + std::to_string(kMaxMetadataFileBytes >> 20) + " MB";
      return false;
    }
  }
  ::close(fd);
  return true;
}

bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

int mergeMetadataText(const std::string& text, const std::string& origin) {
  return Merger(origin).run(text);
}

bool mergeMetadataFile(const std::string& path) {
  Universe& u = universe();
  char buf[PATH_MAX];
  // Resolving links and relative parts makes two spellings of one file count as the same. If that
  // fails, the path as given is recorded, and the read below reports the reason.
  const std::string real = ::realpath(path.c_str(), buf) ? std::string(buf) : path;
  if (std::find(u.metadataFiles.begin(), u.metadataFiles.end(), real) != u.metadataFiles.end())
    return true;
  u.metadataFiles.push_back(real);  // once a session, read or not
  std::string text, why;
  if (!readBounded(path, &text, &why)) {
    AiMsgWarning("cannot read metadata file '%s': %s", path.c_str(), why.c_str());
    return false;
  }
  const int warnings = mergeMetadataText(text, path);
  AiMsgDebug("read metadata file %s (%d warning%s)", path.c_str(), warnings,
             warnings == 1 ? "" : "s");
  return true;
}

void mergeMetadataFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> files;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // The length test leaves out a file named just ".mtd".
    if (name.size() > 4 && endsWith(name, ".mtd")) files.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order, and a later file replaces values from an earlier one, so sorting
  // makes the result repeatable. With a.mtd and b.mtd setting the same key, b.mtd wins.
  std::sort(files.begin(), files.end());
  for (const std::string& f : files)
    mergeMetadataFile(folder + (folder.back() == '/' ? "" : "/") + f);
}

void mergeMetadataBesideLibrary(const std::string& library) {
  if (!endsWith(library, ".so")) return;
  // "dir/foo.so" gives "dir/foo.mtd". The stat below keeps a library without such a file from
  // causing a warning.
  const std::string mtd = library.substr(0, library.size() - 3) + ".mtd";
  struct stat st;
  if (::stat(mtd.c_str(), &st) == 0) mergeMetadataFile(mtd);
}

// These entries are marked as coming from a file like any others, so a metadata file merged later
// can replace them.
void mergeBuiltinMetadata() {
  mergeMetadataText(std::string(kBuiltinNodeMetadata, kBuiltinNodeMetadataSize),
                    "builtin_nodes.mtd");
}

bool loadMetadataFile(const std::string& path) { return mergeMetadataFile(path); }

int loadMetadataString(const std::string& text, const std::string& name) {
  return mergeMetadataText(text, name);
}

}  // namespace host
