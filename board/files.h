// The files the board command reads and writes. Every failure comes back as one line that
// names the file and what was wrong with it, never as an exception.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace board {

// Reads a whole file (or pipe). False with "PATH: ..." in error for a folder, a missing or an
// unreadable file.
bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

// A file made under a temporary name beside its target and renamed into place on commit, so
// that an interrupted or failed run leaves the old file or nothing. open() checks before the
// run that the target can be written; an uncommitted temporary file is removed.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool open(const std::string& path, std::string& error);
  bool commit(const std::vector<uint8_t>& bytes, std::string& error);

 private:
  std::string path_, temporary_;
  int fd_ = -1;
};

}  // namespace board
