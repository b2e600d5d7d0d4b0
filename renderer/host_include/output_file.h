// The temporary file an output is written to before it is renamed into
// place, shared by the renderer, the tile merge and the farm's scripts.
//
// The temporary is created exclusively beside its output, under a name no
// one can guess (DIR/.NAME.tmp-HOST-PID-XXXXXX.EXT, NAME shortened where
// the whole would pass 255 bytes), and never opened by name again: it is
// written, given its mode, flushed and renamed through its descriptor and
// the descriptor of its folder, so that nothing planted in the folder
// (a symbolic link, a file at a likely name) is ever opened or changed.
#pragma once

#include <sys/stat.h>

#include <string>

#include "render_api.h"

namespace host {

class AI_API OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // an uncommitted temporary is removed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary for `path`; false, with the reason in `why`, when
  // `path` may not be replaced (a directory, something that is not a
  // regular file, a read-only file) or the temporary cannot be made.
  // Leftover temporaries of `path` from processes of this user on this
  // host that are gone are removed first.
  bool create(const std::string& path, std::string* why);
  int fd() const { return fd_; }
  const std::string& temporaryPath() const { return tmp_; }
  // Flushes the temporary to the disk, gives it the mode of the file it
  // replaces where that is a regular file of this user, and renames it to
  // the output; false with the reason (the temporary is then removed).
  bool commit(std::string* why);
  // Removes the temporary.
  void discard();

 private:
  std::string path_, dir_, name_, tmpName_, tmp_;
  int dirFd_ = -1, fd_ = -1;
  int slot_ = -1;  // where tmp_ is remembered for removeUnfinishedOutputs()
  bool keep_ = false;  // `kept` is the replaced file, whose mode the output keeps
  struct stat kept_ {};
};

// The name of a temporary of `path` for `pid` and the random part `random`
// (six letters or digits), as OutputFile makes it; for tests.
AI_API std::string temporaryName(const std::string& path, long pid, const std::string& random);

}  // namespace host
