// The boot sequence against the host double: transcripts on the wire, the header as read, the
// split of the properties byte, the size checks, and the cache pass over the kernel.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/vars.h"
#include "boot_fixture.h"
#include "build_settings.h"

namespace {

constexpr uint32_t ROOM = LOADER_LINK_ADDR - LOADER_KERNEL_ADDR;

std::vector<uint8_t> sample_kernel(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
  return data;
}

const std::string decompressing = "Decompressing kernel... ";
const std::string halted = "\n\rSystem halted!\n\r";

TEST(BootSequence, TranscriptsOfEveryOutcome) {
  const std::vector<uint8_t> kernel = sample_kernel(5000);
  const std::vector<uint8_t> good = lzma_alone_stream(kernel);

  auto with = [&](auto change) {
    std::vector<uint8_t> s = good;
    change(s);
    return s;
  };
  struct outcome_case {
    const char* name;
    std::vector<uint8_t> stream;
    bool returned;
    std::string after_banner;
  };
  const outcome_case cases[] = {
      {"good stream", good, true, decompressing + "done!\n\r" + start_wire(LOADER_KERNEL_ADDR)},
      {"properties 225", with([](auto& s) { s[0] = 225; }), false,
       "Incorrect LZMA stream properties!\n\r" + halted},
      {"properties 255", with([](auto& s) { s[0] = 255; }), false,
       "Incorrect LZMA stream properties!\n\r" + halted},
      {"data cut to 4 bytes", with([](auto& s) { s.resize(13 + 4); }), false,
       decompressing + "failed, data error!\n\r" + halted},
      {"size 0", with([](auto& s) { set_header_size(s, 0); }), false,
       "Invalid kernel size!\n\r" + halted},
      {"size reaching past the link address", with([](auto& s) { set_header_size(s, ROOM + 1); }),
       false, "Invalid kernel size!\n\r" + halted},
      {"size with a high half", with([](auto& s) { set_header_size(s, (1ull << 32) + 5000); }),
       false, "Invalid kernel size!\n\r" + halted},
      {"unknown size", with([](auto& s) { set_header_size(s, ~0ull); }), false,
       "Invalid kernel size!\n\r" + halted},
  };
  for (const outcome_case& c : cases) {
    boot_run run = run_boot(c.stream, LOADER_KERNEL_ADDR);
    EXPECT_EQ(run.returned, c.returned) << c.name;
    EXPECT_EQ(run.wire, banner_wire() + c.after_banner) << c.name;
    if (c.returned) {
      EXPECT_EQ(0, std::memcmp(run.board.ram.data(), kernel.data(), kernel.size())) << c.name;
      EXPECT_FALSE(run.board.cache_ops.empty()) << c.name;
    } else {
      EXPECT_TRUE(run.board.cache_ops.empty()) << c.name << ": no cache pass after a failure";
    }
    if (c.after_banner.rfind(decompressing, 0) != 0) {
      // Refused before decoding: the kernel's region is untouched.
      EXPECT_EQ(run.board.ram[0], 0xA5) << c.name;
    }
  }
}

TEST(BootSequence, ReadsThirteenHeaderBytesAndLeavesTheCursorBehindThem) {
  std::vector<uint8_t> stream = lzma_alone_stream(sample_kernel(300));
  boot_run run = run_boot(stream, LOADER_KERNEL_ADDR);
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(stream_pos, run.board.stream.data() + 13);
  EXPECT_EQ(stream_left, stream.size() - 13);
  EXPECT_EQ(kernel_size, 300u);
  EXPECT_EQ(kernel_addr, LOADER_KERNEL_ADDR);
  EXPECT_EQ(lzma_state.probs, run.board.workspace.data());
}

TEST(BootSequence, SplitsThePropertiesByte) {
  struct split_case {
    uint8_t properties;
    uint32_t lc, lp, pb;
  };
  const split_case cases[] = {{0, 0, 0, 0}, {93, 3, 0, 2}, {109, 1, 2, 2}, {224, 8, 4, 4}};
  for (const split_case& c : cases) {
    // The data need not decode under these properties: the split happens before decoding.
    std::vector<uint8_t> stream = lzma_alone_stream(sample_kernel(64));
    stream[0] = c.properties;
    boot_run run = run_boot(stream, LOADER_KERNEL_ADDR);
    EXPECT_EQ(run.wire.substr(0, banner_wire().size() + decompressing.size()),
              banner_wire() + decompressing)
        << int(c.properties);
    EXPECT_EQ(lzma_state.lc, c.lc) << int(c.properties);
    EXPECT_EQ(lzma_state.lp, c.lp) << int(c.properties);
    EXPECT_EQ(lzma_state.pb, c.pb) << int(c.properties);
  }
}

TEST(BootSequence, DictionarySizeBytesHaveNoEffect) {
  std::vector<uint8_t> a = lzma_alone_stream(sample_kernel(1000));
  std::vector<uint8_t> b = a;
  for (int i = 1; i <= 4; i++) {
    a[i] = 0x00;
    b[i] = 0xFF;
  }
  boot_run run_a = run_boot(a, LOADER_KERNEL_ADDR);
  boot_run run_b = run_boot(b, LOADER_KERNEL_ADDR);
  EXPECT_TRUE(run_a.returned);
  EXPECT_EQ(run_a.wire, run_b.wire);
  EXPECT_EQ(run_a.board.ram, run_b.board.ram);
  EXPECT_EQ(run_a.board.cache_ops, run_b.board.cache_ops);
}

// The lines the cache pass handles: each written back and invalidated in the data cache, then
// invalidated in the instruction cache, in ascending order.
std::vector<cache_op> expected_lines(uint32_t first, uint32_t last) {
  std::vector<cache_op> ops;
  for (uint64_t line = first; line <= last; line += LOADER_CACHE_LINE) {
    ops.push_back({cache_op::writeback_invalidate_d, uint32_t(line)});
    ops.push_back({cache_op::invalidate_i, uint32_t(line)});
  }
  return ops;
}

TEST(BootSequence, CachePassCoversEveryLineOfTheKernelSizeFromTheHeader) {
  constexpr uint32_t LINE = LOADER_CACHE_LINE;
  constexpr uint32_t first_line = LOADER_KERNEL_ADDR & ~(LINE - 1);
  constexpr uint32_t first_line_bytes = first_line + LINE - LOADER_KERNEL_ADDR;  // of the kernel
  struct pass_case {
    uint32_t size;
    uint32_t last_line;  // the line holding the kernel's last byte
  };
  // One byte; the kernel filling its first line, and one byte more; a kernel's size; the room.
  const pass_case cases[] = {
      {1, first_line},
      {first_line_bytes, first_line},
      {first_line_bytes + 1, first_line + LINE},
      {15824533, (LOADER_KERNEL_ADDR + 15824532) & ~(LINE - 1)},
      {ROOM, (LOADER_LINK_ADDR - 1) & ~(LINE - 1)},
  };
  for (const pass_case& c : cases) {
    if (c.size > ROOM) continue;  // a kernel's size in a build with less room
    // An end marker after 40 bytes: decoding succeeds early, the pass still covers the size.
    std::vector<uint8_t> stream = lzma_alone_stream(sample_kernel(c.size < 40 ? c.size : 40));
    set_header_size(stream, c.size);
    boot_run run = run_boot(stream, LOADER_KERNEL_ADDR);
    ASSERT_TRUE(run.returned) << c.size;
    EXPECT_EQ(kernel_size, c.size);
    EXPECT_TRUE(run.board.cache_ops == expected_lines(first_line, c.last_line)) << c.size;
  }
}

TEST(BootSequence, SizeBytesFormTheKernelSizeLittleEndian) {
  std::vector<uint8_t> stream = lzma_alone_stream(sample_kernel(40));
  const uint8_t size_bytes[8] = {0x95, 0x76, 0xF1, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(&stream[5], size_bytes, 8);
  boot_run run = run_boot(stream, LOADER_KERNEL_ADDR);
  EXPECT_EQ(run.returned, 15824533u <= ROOM) << "refused only for a build with less room, after reading";
  EXPECT_EQ(kernel_size, 15824533u);
}

}  // namespace
