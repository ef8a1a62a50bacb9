/*
 * Runs lzma_decode on memory laid out so that stray accesses show, and reports what it finds as
 * test failures. The input is copied once into guarded memory, and each run then gets a new output
 * and a new workspace, whose guards and cells are checked afterwards. A measured decode makes two
 * such runs that differ only in the output's fill byte, and finds the written length by comparing
 * them.
 */
#include "tests/lzma/harness.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace lzt {
namespace {

// Lies outside 31..2017, so a cell that the decoder never set also fails the range check.
constexpr uint32_t kPoison = 0xDEADBEEFu;
constexpr size_t kCellGuard = 16;

}  // namespace

GuardedBytes::GuardedBytes(size_t size, uint8_t fill) : size_(size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages with room for the front guard. With pages of 4096 bytes, a size of
  // 100 gives a body of 4096 and data at offset 3996. A size of 0 still gets one page, and data_
  // then points at the closed page itself.
  const size_t body = (size + kFrontGuard + page - 1) / page * page;
  map_size_ = body + page;
  void* map = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) abort();
  map_ = static_cast<uint8_t*>(map);
  if (mprotect(map_ + body, page, PROT_NONE) != 0) abort();
  // Placed by its end and not its start, so that the byte after the last one is the first of the
  // closed page; the start may therefore be unaligned.
  data_ = map_ + body - size;
  memset(data_ - kFrontGuard, kGuardByte, kFrontGuard);
  memset(data_, fill, size);
}

GuardedBytes::~GuardedBytes() { munmap(map_, map_size_); }

bool GuardedBytes::front_guard_intact() const {
  for (size_t i = 1; i <= kFrontGuard; ++i) {
    if (data_[-static_cast<ptrdiff_t>(i)] != kGuardByte) return false;
  }
  return true;
}

std::string describe(Props props) {
  return "lc " + std::to_string(props.lc) + " lp " + std::to_string(props.lp) + " pb " +
         std::to_string(props.pb);
}

namespace {

Decoded run_once(Props props, const GuardedBytes& input, uint32_t out_size, uint8_t fill) {
  const uint32_t cells = lzma_workspace_cells(props.lc, props.lp);
  std::vector<uint32_t> workspace(cells + 2 * kCellGuard, kPoison);
  GuardedBytes output(out_size, fill);
  const lzma_state_t state{props.lc, props.lp, props.pb, workspace.data() + kCellGuard};

  Decoded d;
  d.result = lzma_decode(&state, input.data(), static_cast<uint32_t>(input.size()), output.data(),
                         out_size);
  EXPECT_TRUE(d.result == LZMA_DECODE_OK || d.result == LZMA_DECODE_DATA_ERROR) << d.result;
  EXPECT_TRUE(output.front_guard_intact()) << "write before the output, " << describe(props);
  for (size_t i = 0; i < kCellGuard; ++i) {
    EXPECT_EQ(workspace[i], kPoison) << "cell " << i << " before the workspace";
    EXPECT_EQ(workspace[kCellGuard + cells + i], kPoison) << "cell " << i << " after it";
  }
  d.cells.assign(workspace.begin() + kCellGuard, workspace.end() - kCellGuard);
  for (uint32_t i = 0; i < cells; ++i) {
    // Stops at the first bad cell, so that a broken workspace does not flood the log.
    if (d.cells[i] < 31 || d.cells[i] > 2017) {
      ADD_FAILURE() << "cell " << i << " holds " << d.cells[i] << ", " << describe(props);
      break;
    }
  }
  d.out.assign(output.data(), output.data() + out_size);
  return d;
}

}  // namespace

Decoded decode(Props props, const std::vector<uint8_t>& data, uint32_t out_size,
               bool measure_written) {
  GuardedBytes input(data.size(), 0);
  if (!data.empty()) memcpy(input.data(), data.data(), data.size());
  Decoded zeros = run_once(props, input, out_size, 0x00);
  // Without measuring, written is just out_size, whatever the result, and out keeps its full
  // length with the fill bytes in it.
  if (!measure_written) {
    zeros.written = out_size;
    return zeros;
  }
  const Decoded ones = run_once(props, input, out_size, 0xFF);
  EXPECT_EQ(zeros.result, ones.result);
  EXPECT_EQ(zeros.cells, ones.cells) << "the output's old contents changed the decoding";
  size_t written = 0;
  while (written < out_size && zeros.out[written] == ones.out[written]) ++written;
  // A written byte is the same in both runs, while an untouched one is 0x00 in one and 0xFF in the
  // other. If 3 of 8 bytes are written, the loop above stops at 3, and any later byte that agrees
  // means the decoder left a gap.
  for (size_t i = written; i < out_size; ++i) {
    if (zeros.out[i] == ones.out[i]) {
      ADD_FAILURE() << "byte " << i << " written after the unwritten byte " << written;
      break;
    }
  }
  zeros.written = written;
  zeros.out.resize(written);
  return zeros;
}

}  // namespace lzt
