/*
 * Reads whole files into memory and replaces output files in one step, so a failed write leaves
 * the old file in place. For output, open() checks the destination and remembers its path, and
 * commit() later writes a temporary file beside it and renames it over the target; open() must
 * therefore succeed first. Failures come back as false with a message that starts with the path.
 */
#include "board/files.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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
  // Opening a folder read-only succeeds, so it is caught here, before read() fails with a less
  // clear message.
  if (S_ISDIR(st.st_mode)) {
    error = path + ": a folder, not a file";
    ::close(fd);
    return false;
  }
  bytes.clear();
  // The size only saves reallocations; the loop reads to the end of file, so pipes and files that
  // change length work too.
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

// Creates nothing, so a bad destination shows up before the work whose result commit() writes. A
// path that doesn't exist yet is fine.
bool OutputFile::open(const std::string& path, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = path + (S_ISDIR(st.st_mode) ? ": a folder, not a file name" : ": not a regular file");
    return false;
  }
  const size_t slash = path.find_last_of('/');
  // "out.bin" gives ".", "/out.bin" gives "/" and "a/out.bin" gives "a".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    error = path + ": cannot write there (" + strerror(errno) + ")";
    return false;
  }
  path_ = path;
  return true;
}

namespace {

// Holds off the signals that end a run from the terminal or a supervisor while it lives; one
// that arrives meanwhile is taken when it ends, after the file was renamed or removed.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, s);
    sigprocmask(SIG_BLOCK, &held, &saved_);
  }
  // Restores the saved mask instead of unblocking the four, so a signal the caller had already
  // blocked stays blocked.
  ~HeldSignals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

}  // namespace

bool OutputFile::commit(const std::vector<uint8_t>& bytes, std::string& error) {
  const HeldSignals held;
  // In the target's own folder, because rename() can't cross file systems.
  std::string temporary = path_ + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error = path_ + ": cannot write there (" + strerror(errno) + ")";
    return false;
  }
  // Takes the error number as an argument because a close() before the call may change errno.
  auto fail = [&](int err) {
    error = path_ + ": cannot write it (" + strerror(err) + ")";
    ::unlink(temporary.c_str());
    return false;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk.
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return fail(err);
    }
    done += size_t(n);
  }
  // The file gets the permissions a newly made file would have, not mkstemp's 0600.
  const mode_t mask = umask(0);
  // The mask can only be read by setting it, so it is put back at once; 022 gives the file 0644.
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  // A failed close() can report a late write error, so the rename is then skipped and the
  // temporary file removed.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path_.c_str()) != 0) return fail(errno);
  return true;
}

}  // namespace board
