// An OpenImageIO file proxy over a descriptor that is open already (an
// output's temporary file, created exclusively): unbuffered writes, any of
// which that fails (a full disk, a quota, the file-size limit) marks the
// file as failed even where the format's writer itself ignores the
// failure. The descriptor stays its owner's.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>

#include <cerrno>
#include <string>

#include "output/write_errors.h"

namespace host {

class CheckedFile final : public OIIO::Filesystem::IOProxy {
 public:
  CheckedFile(int fd, const std::string& name) : IOProxy(name, Write), fd_(fd) {
    if (fd_ < 0) fail(EBADF);
  }
  ~CheckedFile() override { close(); }
  const char* proxytype() const override { return "checked-file"; }
  bool good() const { return error_ == 0; }
  std::string why() const { return error_ ? writeErrorText(error_) : ""; }

  void close() override {
    fd_ = -1;
    m_mode = Closed;
  }
  bool seek(int64_t offset) override {
    if (offset < 0) return false;
    m_pos = offset;
    return true;
  }
  size_t write(const void* buf, size_t size) override {
    const size_t n = pwrite(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t pwrite(const void* buf, size_t size, int64_t offset) override {
    size_t done = 0;
    while (fd_ >= 0 && done < size) {
      const ssize_t n = ::pwrite(fd_, static_cast<const char*>(buf) + done, size - done,
                                 static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(n < 0 ? errno : ENOSPC);
        break;
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
  size_t read(void*, size_t) override { return 0; }
  size_t pread(void*, size_t, int64_t) override { return 0; }
  size_t size() const override {
    struct stat st;
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }

 private:
  void fail(int e) {
    if (!error_) error_ = e ? e : EIO;
  }
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace host
