#include "board/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace board {

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot open it (" + strerror(errno) + ")";
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = path + ": cannot read it (" + strerror(errno) + ")";
    ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + ": a folder, not a file";
    ::close(fd);
    return false;
  }
  bytes.clear();
  if (S_ISREG(st.st_mode)) bytes.reserve(size_t(st.st_size));
  uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = path + ": cannot read it (" + strerror(errno) + ")";
      ::close(fd);
      return false;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return true;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temporary_.c_str());
  }
}

bool OutputFile::open(const std::string& path, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = path + (S_ISDIR(st.st_mode) ? ": a folder, not a file name" : ": not a regular file");
    return false;
  }
  std::string pattern = path + ".XXXXXX";
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) {
    error = path + ": cannot write there (" + strerror(errno) + ")";
    return false;
  }
  path_ = path;
  temporary_ = pattern;
  return true;
}

bool OutputFile::commit(const std::vector<uint8_t>& bytes, std::string& error) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = path_ + ": cannot write it (" + strerror(errno) + ")";
      return false;
    }
    done += size_t(n);
  }
  // The file gets the permissions a newly made file would have, not mkstemp's 0600.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  if (::close(fd_) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = path_ + ": cannot write it (" + strerror(errno) + ")";
    fd_ = -1;
    ::unlink(temporary_.c_str());
    return false;
  }
  fd_ = -1;
  return true;
}

}  // namespace board
