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
// that a failed or interrupted run leaves the old file or nothing. open() checks before the run
// that the target's folder can be written, and makes nothing; commit() makes the temporary
// file, writes it and renames it, with Ctrl-C and the other terminal signals held off meanwhile.
class OutputFile {
 public:
  bool open(const std::string& path, std::string& error);
  bool commit(const std::vector<uint8_t>& bytes, std::string& error);

 private:
  std::string path_;
};

}  // namespace board
