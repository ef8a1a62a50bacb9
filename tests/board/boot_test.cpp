// The boot sequence on the real image, on the emulated board: the exact transcripts on the
// wire, the kernel's bytes in place, the caches brought in line over every kernel line, and
// the registers the kernel is entered with.
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "build_settings.h"
#include "tests/board/support/image_fixture.h"

namespace {

using board::Options;
using board::Outcome;
using board::Result;
using image_fixture::MadeImage;

using image_fixture::HIT_INVALIDATE_I;
using image_fixture::HIT_WRITEBACK_INV_D;
using image_fixture::LINE;

const std::string banner = image_fixture::banner_wire();
// Starts with its own "\n\r", so after a message that already ends in one, the expected wire holds
// an empty line before "System halted!".
const std::string halted = "\n\rSystem halted!\n\r";
const std::string success = image_fixture::success_wire();

Options boot_options(const MadeImage& made) {
  Options options;
  options.image = made.image;
  // Stored as a pointer into `made`, so the MadeImage has to outlive the run; a temporary passed
  // here would leave it dangling.
  options.symbols = &made.symbols;
  options.gpr[4] = 0x00000001;  // a0..a3: arguments a boot loader might pass
  options.gpr[5] = 0x81F00000;
  options.gpr[6] = 0xDEADBEEF;
  options.gpr[7] = 0x00000000;
  return options;
}

// The image with its stream header changed in place: the board boots what mkimage would refuse.
MadeImage with_header(MadeImage made, size_t offset, std::vector<uint8_t> bytes) {
  // Symbols are link-time addresses, so subtracting link_addr turns the stream's address into an
  // index into the image bytes. Offset 0 is then the properties byte, and offset 5, past the four
  // dictionary bytes, the first byte of the size.
  const uint32_t at = made.symbol("stream_start") - made.symbol("link_addr") + uint32_t(offset);
  // Overwrites in place and inserts nothing, so the image keeps its length and the symbols still
  // match it. `made` is a copy, so the caller's image is unchanged.
  for (size_t i = 0; i < bytes.size(); i++) made.image.bytes[at + i] = bytes[i];
  return made;
}

// Lowest byte first, as the LZMA header stores its size: (1 << 32) | 353 becomes 61 01 00 00 01 00
// 00 00.
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 8; i++) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

// Checks a successful boot: transcript, kernel bytes, registers at the entry, cache lines (of
// the length the image's stub was built with).
void expect_boot(const MadeImage& made, const std::vector<uint8_t>& kernel, uint32_t line_size = LINE) {
  Options options = boot_options(made);
  options.kernel_region_size = uint32_t(kernel.size());
  Result r = board::run_board(options);

  // A failed ASSERT leaves this helper but not the test that called it. Stopping here matters
  // because the entry snapshot read below has meaning only if the kernel was entered.
  ASSERT_EQ(r.outcome, Outcome::kernel_entry) << r.message;
  EXPECT_EQ(r.console, banner + success);
  std::string wire;
  for (uint32_t w : r.thr_words) wire.push_back(char(w));
  EXPECT_EQ(wire, banner + success) << "every THR word carries one character";
  EXPECT_EQ(r.uart_fault_count, 0u);
  EXPECT_EQ(board::first_difference(r.kernel_region, kernel), std::nullopt);

  // Registers at the kernel's entry.
  const board::Snapshot& k = r.at_kernel_entry;
  EXPECT_EQ(k.pc, LOADER_KERNEL_ADDR);
  for (unsigned n : {4u, 5u, 6u, 7u}) EXPECT_EQ(k.gpr[n], options.gpr[n]) << "a" << n - 4;
  // MIPS position-independent code expects its own address in t9 on entry and derives gp from it.
  EXPECT_EQ(k.gpr[25], LOADER_KERNEL_ADDR) << "t9";
  // The o32 calling convention has the caller reserve 16 bytes, four words for a0 to a3, which the
  // callee may write to.
  EXPECT_EQ(k.gpr[29], made.symbol("stack_top") - 16) << "sp";
  // Based on the load address, not the link address: ra must still point into the image where it
  // was first loaded.
  EXPECT_EQ(k.gpr[31], options.load_addr + image_fixture::probe_return_offset(made.image.bytes))
      << "ra";
  for (unsigned n : {16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 26u, 27u, 28u, 30u}) {
    EXPECT_EQ(k.gpr[n], options.gpr[n]) << "register " << n << " (s0-s7, k0, k1, gp, fp)";
  }
  // The low five bits of Status are IE, EXL, ERL and the two-bit KSU field, so one zero check
  // covers all three conditions.
  EXPECT_EQ(k.cp0.status & 0x1F, 0u) << "interrupts off, kernel mode, normal level";

  // After startup's pass over the copy and its sync: the pass over the kernel, every line
  // once, data cache before instruction cache, and no sync after it.
  ASSERT_EQ(r.syncs.size(), 1u);
  // cache_ops_before counts the operations recorded ahead of the sync, so the slice from there on
  // holds just the later pass.
  std::vector<board::CacheOp> ops(r.cache_ops.begin() + long(r.syncs[0].cache_ops_before),
                                  r.cache_ops.end());
  // The mask rounds down to a line start, which needs line_size to be a power of two.
  const uint32_t first = LOADER_KERNEL_ADDR & ~(line_size - 1);
  // Rounds the address of the last byte, not the one past it, so a kernel ending exactly on a line
  // boundary adds no extra line. With 32-byte lines and an aligned start, 353 bytes give 12 lines
  // and 24 operations; 352 give 11 and 22. The kernel must hold at least one byte.
  const uint32_t last = (LOADER_KERNEL_ADDR + uint32_t(kernel.size()) - 1) & ~(line_size - 1);
  ASSERT_EQ(ops.size(), 2 * ((last - first) / line_size + 1));
  for (size_t i = 0; i < ops.size(); i++) {
    const uint32_t line = first + uint32_t(i / 2) * line_size;
    const uint32_t op = i % 2 == 0 ? HIT_WRITEBACK_INV_D : HIT_INVALIDATE_I;
    if (ops[i].address != line || ops[i].op != op) {
      ADD_FAILURE() << "cache operation " << i << ": op " << ops[i].op << " at " << std::hex
                    << ops[i].address << ", expected op " << op << " at " << line;
      // One missing or extra operation shifts all that follow, so the first mismatch is the useful
      // one.
      break;
    }
  }
}

TEST(BootOnBoard, DemoKernelBootsWithTheExactTranscriptBytesRegistersAndCacheLines) {
  const std::string demo = image_fixture::demo_kernel();
  ASSERT_FALSE(demo.empty()) << "the board build has no demo kernel";
  for (uint32_t line : image_fixture::TEST_CACHE_LINES) {
    SCOPED_TRACE("a stub built for " + std::to_string(line) + "-byte cache lines");
    MadeImage made =
        image_fixture::make_image("demo_line_" + std::to_string(line), demo, image_fixture::stub_with_line(line));
    ASSERT_TRUE(made.ok) << made.output;
    // The length must be the one the stub was built with, since the expected count and step of the
    // cache operations follow from it.
    expect_boot(made, image_fixture::read_file(demo), line);
  }
}

TEST(BootOnBoard, DemoKernelPrintsTheArgumentsItReceived) {
  MadeImage made = image_fixture::make_image("demo", image_fixture::demo_kernel());
  ASSERT_TRUE(made.ok) << made.output;
  Options options = boot_options(made);
  // Lets the run continue past the entry, so the expected outcome is the halt and not
  // kernel_entry.
  options.run_kernel = true;
  Result r = board::run_board(options);
  EXPECT_EQ(r.outcome, Outcome::halt) << r.message;
  EXPECT_NE(r.console.find("a0=00000001 a1=81f00000 a2=deadbeef a3=00000000"), std::string::npos)
      << r.console;
}

TEST(BootOnBoard, RefusedHeadersPrintTheirTranscriptAndHaltBeforeDecoding) {
  MadeImage made = image_fixture::make_image("demo", image_fixture::demo_kernel());
  ASSERT_TRUE(made.ok) << made.output;
  // The output may grow from the kernel's address up to the link address, where the stub's own
  // image begins. Held in 64 bits for the size fields built from it.
  const uint64_t room = LOADER_LINK_ADDR - LOADER_KERNEL_ADDR;
  struct refusal {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    std::string after_banner;
  };
  // The properties byte encodes (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 225
  // is the first invalid value. In the high-half case the low word, 353, would pass alone, so a
  // check of 32 bits would miss it.
  const refusal cases[] = {
      {"properties 225", 0, {225}, "Incorrect LZMA stream properties!\n\r" + halted},
      {"properties 255", 0, {255}, "Incorrect LZMA stream properties!\n\r" + halted},
      {"size 0", 5, le64(0), "Invalid kernel size!\n\r" + halted},
      {"size room + 1", 5, le64(room + 1), "Invalid kernel size!\n\r" + halted},
      {"unknown size", 5, le64(~0ull), "Invalid kernel size!\n\r" + halted},
      {"size with a high half", 5, le64((1ull << 32) | 353), "Invalid kernel size!\n\r" + halted},
  };
  for (const refusal& c : cases) {
    MadeImage bad = with_header(made, c.offset, c.bytes);
    Options options = boot_options(bad);
    options.kernel_region_size = 64;
    Result r = board::run_board(options);
    EXPECT_EQ(r.outcome, Outcome::halt) << c.name << ": " << r.message;
    std::string wire;
    for (uint32_t w : r.thr_words) wire.push_back(char(w));
    EXPECT_EQ(wire, banner + c.after_banner) << c.name;
    // The loaded image still lies in the kernel's region: nothing was decoded over it.
    EXPECT_EQ(board::first_difference(
                  r.kernel_region,
                  std::vector<uint8_t>(bad.image.bytes.begin(), bad.image.bytes.begin() + 64)),
              std::nullopt)
        << c.name;
  }
}

TEST(BootOnBoard, CorruptDataPrintsTheDataErrorTranscriptAndHalts) {
  const std::vector<uint8_t> demo = image_fixture::read_file(image_fixture::demo_kernel());
  MadeImage good = image_fixture::make_image("demo", image_fixture::demo_kernel());
  ASSERT_TRUE(good.ok) << good.output;
  std::vector<uint8_t> stream = image_fixture::read_file(good.stream);
  // Both damaged streams below rely on this length: one takes the first 17 bytes, the other keeps
  // the first 13.
  ASSERT_GT(stream.size(), 20u);

  struct broken {
    const char* name;
    std::vector<uint8_t> stream;
  };
  std::vector<uint8_t> cut(stream.begin(), stream.begin() + 13 + 4);  // rc_init lacks a byte
  std::vector<uint8_t> first_match = stream;  // a match as the first symbol: nothing to copy
  // Keeps the 13-byte header intact, so the properties and size are accepted and the error must
  // come from the data.
  first_match.resize(13);
  // The range decoder starts with a zero byte and then the code FFFFFFFF. With the range at
  // FFFFFFFF and an even probability of 1024 in 2048, the bound is 7FFFFC00; the code lies above
  // it, so the first bit decodes as 1, a match.
  for (uint8_t b : {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) first_match.push_back(b);
  const broken cases[] = {{"data cut to four bytes", cut}, {"a match at position 0", first_match}};
  for (const broken& c : cases) {
    MadeImage made = image_fixture::make_image_from_stream("broken", c.stream);
    ASSERT_TRUE(made.ok) << c.name << ": " << made.output;
    Result r = board::run_board(boot_options(made));
    EXPECT_EQ(r.outcome, Outcome::halt) << c.name << ": " << r.message;
    // Unlike a refused header, this transcript includes the "Decompressing kernel..." text, as
    // decoding had begun.
    EXPECT_EQ(r.console, banner + "Decompressing kernel... failed, data error!\n\r" + halted)
        << c.name;
    ASSERT_EQ(r.syncs.size(), 1u);
    EXPECT_EQ(r.cache_ops.size(), r.syncs[0].cache_ops_before) << "no cache pass after an error";
  }
}

// About 16 MB of MIPS binaries, lc 1, lp 2, pb 2, 8 MiB dictionary: a kernel-sized boot.
TEST(BootOnBoard, KernelSizedPayloadBoots) {
  const std::string dir = std::string(LOADER_TEST_WORK_DIR) + "/corpora";
  std::string output;
  int status = image_fixture::run_program(
      {std::string(LOADER_SOURCE_DIR) + "/bench/make_corpora.sh", dir, "kernel"}, output);
  ASSERT_EQ(status, 0) << output;
  const std::vector<uint8_t> kernel = image_fixture::read_file(dir + "/kernel.bin");
  ASSERT_GT(kernel.size(), 15u << 20);
  // Skipped, not failed: the stub refuses a size above the room, so a build with less room cannot
  // boot this payload.
  if (kernel.size() > LOADER_LINK_ADDR - LOADER_KERNEL_ADDR) {
    GTEST_SKIP() << "the kernel's room in this build, " << LOADER_LINK_ADDR - LOADER_KERNEL_ADDR
                 << " bytes, cannot hold this payload of " << kernel.size();
  }
  MadeImage made =
      image_fixture::make_image_from_stream("kernel", image_fixture::read_file(dir + "/kernel.lzma"));
  ASSERT_TRUE(made.ok) << made.output;
  expect_boot(made, kernel);
}

}  // namespace
