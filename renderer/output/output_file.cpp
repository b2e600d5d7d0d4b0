// Temporary files of outputs (see output_file.h), and their removal when
// the process is ended at once.
#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "render_host.h"
#include "output/write_errors.h"

namespace host {

namespace {

// The temporary files still being written, so that a process ended at once
// (a second interrupt) leaves none of them behind. Slots of fixed size:
// removeUnfinishedOutputs() runs in a signal handler, where it may only
// read them and unlink.
constexpr int kTemporarySlots = 64;
char g_temporaryPaths[kTemporarySlots][PATH_MAX];
std::atomic<int> g_temporaryState[kTemporarySlots];  // 0 free, 1 being set, 2 in use

int rememberTemporary(const std::string& tmp) {
  if (tmp.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kTemporarySlots; ++i) {
    int free = 0;
    if (!g_temporaryState[i].compare_exchange_strong(free, 1)) continue;
    std::memcpy(g_temporaryPaths[i], tmp.c_str(), tmp.size() + 1);
    g_temporaryState[i].store(2);
    return i;
  }
  return -1;  // not remembered: only a process ended at once would leave it
}

void forgetTemporary(int slot) {
  if (slot >= 0) g_temporaryState[slot].store(0);
}

constexpr size_t kMaxName = 255;

std::string lowerExtension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The host's name as it goes into temporary names: process IDs are this
// host's only, and a folder may be shared by the hosts of a cluster.
const std::string& hostTag() {
  static const std::string tag = [] {
    char buf[256] = "";
    if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
    std::string t;
    for (const char* c = buf; *c && t.size() < 64; ++c)
      t += std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '_' ? *c : '_';
    return t.empty() ? std::string("host") : t;
  }();
  return tag;
}

// What comes before the PID and after the random part in the temporary
// names of the output named `name` (no folder).
void namePattern(const std::string& name, std::string* head, std::string* ext) {
  *ext = lowerExtension(name);
  const std::string tag = ".tmp-" + hostTag() + "-";
  // The PID (at most 10 digits), '-' and six random characters.
  const size_t fixed = 1 + tag.size() + 10 + 1 + 6 + ext->size();
  std::string base = name;
  const size_t room = kMaxName - std::min(fixed, kMaxName);
  if (base.size() > room) base.resize(room);
  *head = "." + base + tag;
}

bool isRandomPart(const std::string& s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c));
         });
}

// Removes the temporaries of `name` in the folder `dirFd` that a process of
// this user on this host left when it was killed: regular files only
// (a symbolic link is never followed), and only where that process is gone.
void removeLeftovers(int dirFd, const std::string& name) {
  std::string head, ext;
  namePattern(name, &head, &ext);
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry.size() <= head.size() + ext.size() || entry.compare(0, head.size(), head) != 0 ||
        entry.compare(entry.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    const std::string middle =
        entry.substr(head.size(), entry.size() - head.size() - ext.size());  // PID-XXXXXX
    const size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 10 ||
        !std::all_of(middle.begin(), middle.begin() + static_cast<long>(dash),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        !isRandomPart(middle.substr(dash + 1)))
      continue;
    const long pid = std::stol(middle.substr(0, dash));
    if (pid <= 0 || pid > INT_MAX || pid == ::getpid()) continue;
    struct stat st;
    if (::fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(dirFd, entry.c_str(), 0);
  }
  ::closedir(d);
}

std::string randomPart() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the kernel's randomness the name is still unique, as the
    // file is created exclusively; only a guess is easier.
    static std::atomic<unsigned> counter{0};
    const unsigned v = counter.fetch_add(1) * 2654435761u ^ static_cast<unsigned>(::getpid());
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (i * 5));
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % 62];
  return s;
}

// Empty when `path` may be written, else why not: an existing file that is
// not a regular file, or that is read-only, is never replaced.
std::string refusal(const std::string& path) {
  struct stat existing;
  if (::stat(path.c_str(), &existing) != 0) return "";
  if (!S_ISREG(existing.st_mode))
    return S_ISDIR(existing.st_mode) ? "it is a directory" : "it exists and is not a regular file";
  if (!(existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) || ::access(path.c_str(), W_OK) != 0)
    return "the file exists and is read-only; it is not replaced";
  return "";
}

}  // namespace

std::string temporaryName(const std::string& path, long pid, const std::string& random) {
  const size_t slash = path.find_last_of('/');
  std::string head, ext;
  namePattern(slash == std::string::npos ? path : path.substr(slash + 1), &head, &ext);
  return head + std::to_string(pid) + "-" + random + ext;
}

void removeUnfinishedOutputs() {
  for (int i = 0; i < kTemporarySlots; ++i)
    if (g_temporaryState[i].load() == 2) ::unlink(g_temporaryPaths[i]);
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::create(const std::string& path, std::string* why) {
  discard();
  path_ = path;
  const size_t slash = path.find_last_of('/');
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..") {
    *why = "it is a directory";
    return false;
  }
  const std::string refused = refusal(path);
  if (!refused.empty()) {
    *why = refused;
    return false;
  }
  dirFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) {
    *why = "its folder '" + dir_ + "': " + std::strerror(errno);
    return false;
  }
  // Only a regular file of this user passes its mode on: a link, or a file
  // of another user, is replaced by a new file of this user's own.
  keep_ = ::fstatat(dirFd_, name_.c_str(), &kept_, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(kept_.st_mode) && kept_.st_uid == ::geteuid();
  removeLeftovers(dirFd_, name_);
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    tmpName_ = temporaryName(name_, ::getpid(), randomPart());
    // Never an existing name, never through a link.
    fd_ = ::openat(dirFd_, tmpName_.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    *why = std::strerror(errno);
    ::close(dirFd_);
    dirFd_ = -1;
    return false;
  }
  tmp_ = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + tmpName_;
  slot_ = rememberTemporary(tmp_);
  return true;
}

bool OutputFile::commit(std::string* why) {
  if (fd_ < 0) {
    *why = "the file is not open";
    return false;
  }
  auto failed = [&](const std::string& reason) {
    *why = reason;
    discard();
    return false;
  };
  if (::fsync(fd_) != 0) return failed(writeErrorText(errno));
  if (keep_) {
    if (::fchmod(fd_, kept_.st_mode & 07777) != 0) return failed(std::strerror(errno));
    if (::fchown(fd_, kept_.st_uid, kept_.st_gid) != 0) {
      // a group this user is not in: the new file keeps the user's own
    }
  }
  // The folder must still be where the output is named: one moved away or
  // removed while the file was written is not written into.
  struct stat opened, named;
  if (::fstat(dirFd_, &opened) != 0) return failed(std::strerror(errno));
  if (::stat(dir_.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino)
    return failed("its folder '" + dir_ + "' is gone (removed or moved while writing)");
  if (::renameat(dirFd_, tmpName_.c_str(), dirFd_, name_.c_str()) != 0)
    return failed(std::strerror(errno));
  ::fsync(dirFd_);  // the rename itself on the disk; a failure here loses nothing written
  forgetTemporary(slot_);
  slot_ = -1;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  ::close(dirFd_);
  dirFd_ = -1;
  (void)closed;  // synced above: nothing is left for close to report
  return true;
}

void OutputFile::discard() {
  if (fd_ >= 0) {
    ::unlinkat(dirFd_, tmpName_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
  }
  forgetTemporary(slot_);
  slot_ = -1;
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

}  // namespace host
