// Runs the decoder the way the tests need it: input and output each end against an
// inaccessible page, so a read past the input or a write past the output faults at once; a
// patterned guard lies in front of the output and around the workspace.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "lzma/lzma.h"
#include "tests/lzma/test_encoder.h"

namespace lzt {

// size bytes whose last one is followed by a page without access.
class GuardedBytes {
 public:
  static constexpr size_t kFrontGuard = 64;
  static constexpr uint8_t kGuardByte = 0xC3;

  GuardedBytes(size_t size, uint8_t fill);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool front_guard_intact() const;

 private:
  uint8_t* map_ = nullptr;
  size_t map_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct Decoded {
  lzma_result result;
  std::vector<uint8_t> out;     // the output region after the run
  size_t written = 0;           // bytes written, a prefix of out (when measured)
  std::vector<uint32_t> cells;  // the workspace after the run
};

// Decodes data into out_size bytes and checks the guards, that every workspace cell was set
// and stays within 31..2017, and (measure_written) that the bytes written form a prefix; for
// that it runs twice, over outputs filled with 0x00 and with 0xFF.
Decoded decode(Props props, const std::vector<uint8_t>& data, uint32_t out_size,
               bool measure_written = true);

std::string describe(Props props);

}  // namespace lzt
