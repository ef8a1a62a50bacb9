// startup on the real image, on the emulated board: wherever the boot loader places the image,
// loader_main must be entered at its link address with the image copied there byte for byte,
// the caches brought in line over the copy, the variables cleared, sp set, coprocessor 0 set up,
// and every register but t0-t3, at, ra and sp as the boot loader left it.

#include <stdint.h>
#include <stdio.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/mips.h"
#include "build_settings.h"
#include "tests/board/support/image_fixture.h"

namespace {

using board::Options;
using board::Outcome;
using board::Region;
using board::Result;
using image_fixture::MadeImage;

using image_fixture::HIT_INVALIDATE_I;
using image_fixture::HIT_WRITEBACK_INV_D;
using image_fixture::LINE;
using image_fixture::probe_return_offset;

constexpr uint32_t ST_IE = 1u << 0, ST_EXL = 1u << 1, ST_ERL = 1u << 2, ST_KSU = 3u << 3;
constexpr uint32_t ST_IM = 0xFFu << 8, ST_BEV = 1u << 22, ST_CU0 = 1u << 28;
constexpr uint32_t CONF_K0 = 7;

// The registers startup may change.
bool scratch(unsigned n) {
  return n == board::mips::AT || (n >= board::mips::T0 && n <= board::mips::T3) ||
         n == board::mips::SP || n == board::mips::RA;
}

// A kernel for the image: the demo kernel, or (until it is built) a few kilobytes of bytes.
// These runs stop at loader_main, so the kernel is never decoded.
std::string some_kernel() {
  std::string demo = image_fixture::demo_kernel();
  if (!demo.empty()) return demo;
  std::vector<uint8_t> bytes(20000);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t((i * 2654435761u) >> 13);
  return image_fixture::write_file("kernel.bin", bytes);
}

// The image's link-time layout, from loader-link.elf.
struct Layout {
  uint32_t link, stream_end, vars_start, vars_end, stack_top, loader_main;
  explicit Layout(const MadeImage& made)
      : link(made.symbol("link_addr")), stream_end(made.symbol("stream_end")),
        vars_start(made.symbol("vars_start")), vars_end(made.symbol("vars_end")),
        stack_top(made.symbol("stack_top")), loader_main(made.symbol("loader_main")) {}
};

// A run from the boot loader's jump to loader_main's first instruction, the image's place,
// variables and the start of the stack read there, and every write outside the image's place
// and the variables block recorded.
Options to_loader_main(const MadeImage& made, uint32_t load_addr) {
  Layout layout(made);
  Options options;
  options.image = made.image;
  options.load_addr = load_addr;
  options.symbols = &made.symbols;
  options.stop_at = layout.loader_main;
  options.dump_at_stop = Region{layout.link, layout.vars_end + 64};
  options.allowed_writes = {{layout.link, layout.stream_end}, {layout.vars_start, layout.vars_end}};
  return options;
}

// The same machine stopped at the image's first instruction: CP0 as startup finds it.
Result at_entry(Options options) {
  options.stop_at = options.load_addr;
  return board::run_board(options);
}

// What every entry must leave at loader_main, wherever the image was loaded.
void expect_at_loader_main(const MadeImage& made, const Options& options, const Result& result) {
  Layout layout(made);
  ASSERT_EQ(result.outcome, Outcome::stop_at) << board::outcome_name(result.outcome) << ": "
                                              << result.message;
  EXPECT_EQ(result.at_stop.pc, layout.loader_main);

  const std::vector<uint8_t>& dump = result.dump;
  ASSERT_EQ(dump.size(), layout.vars_end + 64 - layout.link);
  std::vector<uint8_t> copy(dump.begin(), dump.begin() + (layout.stream_end - layout.link));
  EXPECT_EQ(board::first_difference(copy, made.image.bytes), std::nullopt)
      << "the image at the link address differs from loader.bin";
  for (uint32_t a = layout.vars_start; a < layout.vars_end; a++) {
    EXPECT_EQ(dump[a - layout.link], 0) << "variables block byte at 0x" << std::hex << a;
  }
  EXPECT_EQ(result.bad_write_count, 0u) << "first at 0x" << std::hex
      << (result.bad_writes.empty() ? 0 : result.bad_writes[0].address) << " from pc 0x"
      << (result.bad_writes.empty() ? 0 : result.bad_writes[0].pc);

  const auto& gpr = result.at_stop.gpr;
  EXPECT_EQ(gpr[board::mips::SP], layout.stack_top - 16);
  EXPECT_EQ(gpr[board::mips::RA], options.load_addr + probe_return_offset(made.image.bytes))
      << "ra: the run address of the probe's return point";
  for (unsigned n = 1; n < 32; n++) {
    if (!scratch(n)) {
      EXPECT_EQ(gpr[n], options.gpr[n]) << "register " << n;
    }
  }
}

// The cache pass over the copy: every line that holds a byte of the image (link_addr up to
// stream_end) once, no other, ascending, data cache before instruction cache, then one sync.
void expect_cache_pass(const MadeImage& made, const Result& result, uint32_t line_size = LINE) {
  Layout layout(made);
  std::vector<std::pair<uint32_t, uint32_t>> expected;
  for (uint32_t line = layout.link & ~(line_size - 1); line < layout.stream_end; line += line_size) {
    expected.push_back({HIT_WRITEBACK_INV_D, line});
    expected.push_back({HIT_INVALIDATE_I, line});
  }
  std::vector<std::pair<uint32_t, uint32_t>> issued;
  for (const board::CacheOp& op : result.cache_ops) issued.push_back({op.op, op.address});
  if (issued != expected) {
    // Name the first operation that differs: a missing last line or an extra one past it.
    size_t i = 0;
    while (i < issued.size() && i < expected.size() && issued[i] == expected[i]) i++;
    auto show = [](const std::vector<std::pair<uint32_t, uint32_t>>& ops, size_t at) {
      char text[40] = "nothing";
      if (at < ops.size()) snprintf(text, sizeof text, "op 0x%02x at 0x%08x", ops[at].first, ops[at].second);
      return std::string(text);
    };
    ADD_FAILURE() << issued.size() << " cache operations, expected " << expected.size() << " (image 0x"
                  << std::hex << layout.link << " to 0x" << layout.stream_end << ", " << std::dec
                  << line_size << "-byte lines); operation " << i << ": " << show(issued, i)
                  << ", expected " << show(expected, i);
  }
  ASSERT_EQ(result.syncs.size(), 1u);
  EXPECT_EQ(result.syncs[0].cache_ops_before, expected.size()) << "sync after the whole pass";
}

// ---- where the image is loaded ----

struct Place {
  const char* name;
  uint32_t load_addr;
};

void PrintTo(const Place& place, std::ostream* os) { *os << place.name; }

class StartupPlaces : public testing::TestWithParam<Place> {};

TEST_P(StartupPlaces, ReachesLoaderMainWithTheImageAtItsLinkAddress) {
  MadeImage made = image_fixture::make_image("image", some_kernel());
  ASSERT_TRUE(made.ok) << made.output;
  Options options = to_loader_main(made, GetParam().load_addr);
  for (unsigned n = 4; n <= 7; n++) options.gpr[n] = 0xA0000000u + n;  // a0..a3
  Result result = board::run_board(options);
  expect_at_loader_main(made, options, result);
  if (GetParam().load_addr == LOADER_LINK_ADDR) {
    EXPECT_TRUE(result.cache_ops.empty()) << "no cache operation without a copy";
    EXPECT_TRUE(result.syncs.empty()) << "no sync without a copy";
  } else {
    expect_cache_pass(made, result);
  }
}

INSTANTIATE_TEST_SUITE_P(Places, StartupPlaces, testing::Values(
    Place{"kernel_address", LOADER_KERNEL_ADDR},      // where the boot loader puts it
    Place{"just_below", LOADER_LINK_ADDR - 0x10000},   // below, offset wrapping modulo 2^32
                                                       // (inside the least room a build has)
    Place{"link_address", LOADER_LINK_ADDR},          // already in place: no copy
    Place{"above", LOADER_LINK_ADDR + 0x100000}),     // above, positive offset
    [](const testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

// ---- image lengths: the gap after the image and a last partial word ----

TEST(StartupImageLength, CopiesExactlyTheImageWhateverItsLength) {
  MadeImage probe = image_fixture::make_image("probe", some_kernel());
  ASSERT_TRUE(probe.ok) << probe.output;
  const uint32_t stream_start = probe.symbol("stream_start");
  struct Case {
    const char* name;
    uint32_t image_mod_32;  // the image's end address modulo 32 (the link address is word-aligned)
  };
  // End on a line (empty gap), and 1, 2 and 3 bytes past a word: the tail copied by bytes,
  // nothing written into the gap.
  for (Case c : {Case{"on_a_line", 0}, Case{"word_plus_1", 1}, Case{"word_plus_2", 6},
                 Case{"word_plus_3", 31}}) {
    SCOPED_TRACE(c.name);
    uint32_t length = 4096 + ((c.image_mod_32 - stream_start) & 31);  // stream length
    std::vector<uint8_t> stream = image_fixture::stream_header(0x6D, 1u << 23, 1);
    for (uint32_t i = stream.size(); i < length; i++) stream.push_back(uint8_t(0x5A ^ i));
    MadeImage made = image_fixture::make_image_from_stream(c.name, stream);
    ASSERT_TRUE(made.ok) << made.output;
    Layout layout(made);
    ASSERT_EQ(layout.stream_end % 32, c.image_mod_32);
    if (c.image_mod_32 == 0) {
      EXPECT_EQ(layout.vars_start, layout.stream_end) << "empty gap";
    }
    Options options = to_loader_main(made, LOADER_KERNEL_ADDR);
    Result result = board::run_board(options);
    expect_at_loader_main(made, options, result);
    expect_cache_pass(made, result);
  }
}

// ---- cache lines of 16, 32 and 64 bytes ----

// Stubs built with each line, the image ending at each place that matters within 64 bytes (the
// longest line tested, two of the variables block's 32-byte steps): on a boundary; 1 byte past
// one; 31, 32 and 33 bytes past it (the variables then begin 32 bytes into a 64-byte line, or
// on the next one, with 16-byte lines of nothing but the gap between); 1 byte short of one.
class StartupCacheLines : public testing::TestWithParam<uint32_t> {};

TEST_P(StartupCacheLines, PassCoversEveryLineHoldingAByteOfTheImage) {
  const uint32_t line = GetParam();
  const std::vector<std::string> stub = image_fixture::stub_with_line(line);
  MadeImage probe = image_fixture::make_image("probe", some_kernel(), stub);
  ASSERT_TRUE(probe.ok) << probe.output;
  const uint32_t stream_start = probe.symbol("stream_start");
  for (uint32_t end : {0u, 1u, 31u, 32u, 33u, 63u}) {
    SCOPED_TRACE("image ending " + std::to_string(end) + " bytes past a multiple of 64");
    uint32_t length = 4096 + ((end - stream_start) & 63);  // stream length
    std::vector<uint8_t> stream = image_fixture::stream_header(0x6D, 1u << 23, 1);
    for (uint32_t i = stream.size(); i < length; i++) stream.push_back(uint8_t(0xA5 ^ i));
    MadeImage made = image_fixture::make_image_from_stream("end_" + std::to_string(end), stream, stub);
    ASSERT_TRUE(made.ok) << made.output;
    ASSERT_EQ(Layout(made).stream_end % 64, end);
    Options options = to_loader_main(made, LOADER_KERNEL_ADDR);
    Result result = board::run_board(options);
    expect_at_loader_main(made, options, result);
    expect_cache_pass(made, result, line);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, StartupCacheLines, testing::ValuesIn(image_fixture::TEST_CACHE_LINES),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return "line_" + std::to_string(info.param);
                         });

// ---- leftover data in the variables block ----

TEST(StartupVariables, ClearedOverLeftoverData) {
  // Loaded right at vars_start (above its place at the link address, not overlapping it), the
  // image's own first bytes are the leftover data in the variables block and the stack.
  MadeImage made = image_fixture::make_image("image", some_kernel());
  ASSERT_TRUE(made.ok) << made.output;
  Layout layout(made);
  Options options = to_loader_main(made, layout.vars_start);
  Result result = board::run_board(options);
  expect_at_loader_main(made, options, result);
  const std::vector<uint8_t>& image = made.image.bytes;
  for (uint32_t i = 0; i < 64; i++) {
    uint32_t a = layout.vars_end + i;
    EXPECT_EQ(result.dump[a - layout.link], image[a - layout.vars_start])
        << "the stack keeps what it held, at 0x" << std::hex << a;
  }
}

// ---- coprocessor 0 ----

TEST(StartupCp0, StatusGetsKernelModeAndInterruptsOff) {
  MadeImage made = image_fixture::make_image("image", some_kernel());
  ASSERT_TRUE(made.ok) << made.output;
  struct Case {
    const char* name;
    std::optional<uint32_t> status;
  };
  for (Case c : {Case{"reset_state", std::nullopt},
                 Case{"all_five_set", ST_IM | ST_BEV | ST_KSU | ST_ERL | ST_EXL | ST_IE},
                 Case{"clean_already", ST_CU0 | 0x0000A500},
                 Case{"exl_user_mode", 0x00000400 | ST_KSU | ST_EXL}}) {
    SCOPED_TRACE(c.name);
    Options options = to_loader_main(made, LOADER_KERNEL_ADDR);
    options.entry_status = c.status;
    Result entry = at_entry(options);
    ASSERT_EQ(entry.outcome, Outcome::stop_at) << entry.message;
    uint32_t before = entry.at_stop.cp0.status;
    if (c.status) {
      ASSERT_EQ(before, *c.status) << "the board set the entry state";
    }
    Result result = board::run_board(options);
    expect_at_loader_main(made, options, result);
    uint32_t after = result.at_stop.cp0.status;
    EXPECT_EQ(after & (ST_KSU | ST_ERL | ST_EXL | ST_IE), 0u) << std::hex << after;
    EXPECT_EQ(after & ST_CU0, ST_CU0) << std::hex << after;
    EXPECT_EQ(after & ~(ST_CU0 | ST_KSU | ST_ERL | ST_EXL | ST_IE),
              before & ~(ST_CU0 | ST_KSU | ST_ERL | ST_EXL | ST_IE))
        << "every other bit kept (BEV, IM): before " << std::hex << before << " after " << after;
  }
}

TEST(StartupCp0, ConfigGetsWriteBackKseg0AndKeepsTheRest) {
  MadeImage made = image_fixture::make_image("image", some_kernel());
  ASSERT_TRUE(made.ok) << made.output;
  for (uint32_t k0 : {2u, 3u, 0u}) {
    SCOPED_TRACE("K0 at entry " + std::to_string(k0));
    Options options = to_loader_main(made, LOADER_KERNEL_ADDR);
    options.entry_k0 = k0;
    Result entry = at_entry(options);
    ASSERT_EQ(entry.outcome, Outcome::stop_at) << entry.message;
    ASSERT_EQ(entry.at_stop.cp0.config & CONF_K0, k0) << "the board set the entry state";
    Result result = board::run_board(options);
    expect_at_loader_main(made, options, result);
    EXPECT_EQ(result.at_stop.cp0.config, (entry.at_stop.cp0.config & ~CONF_K0) | 3u);
  }
}

TEST(StartupCp0, WatchCauseCountAndCompareCleared) {
  MadeImage made = image_fixture::make_image("image", some_kernel());
  ASSERT_TRUE(made.ok) << made.output;
  struct Case {
    const char* name;
    uint32_t reg;
    uint32_t value;     // written by the boot loader
    uint32_t mask;      // the bits startup must clear
    uint32_t board::Cp0State::*field;
  };
  const Case cases[] = {
      {"WatchLo", board::mips::CP0_WATCHLO, 0x80001003, ~0u, &board::Cp0State::watchlo},
      {"WatchHi", board::mips::CP0_WATCHHI, 0x40FF0FF8, ~0u, &board::Cp0State::watchhi},
      {"Cause", board::mips::CP0_CAUSE, 0x00C00300, 0x00C00300, &board::Cp0State::cause},  // IV, WP, IP1..0
      {"Count", board::mips::CP0_COUNT, 0x7FFF0000, ~0u, &board::Cp0State::count},
      {"Compare", board::mips::CP0_COMPARE, 0x12345678, ~0u, &board::Cp0State::compare},
  };
  Options options = to_loader_main(made, LOADER_KERNEL_ADDR);
  for (const Case& c : cases) options.entry_cp0.push_back({c.reg, c.value});
  Result entry = at_entry(options);
  ASSERT_EQ(entry.outcome, Outcome::stop_at) << entry.message;
  Result result = board::run_board(options);
  expect_at_loader_main(made, options, result);
  for (const Case& c : cases) {
    uint32_t before = entry.at_stop.cp0.*c.field & c.mask;
    uint32_t after = result.at_stop.cp0.*c.field & c.mask;
    if (before == 0) {
      // The emulator keeps no value there (its timer registers read 0): nothing to observe.
      printf("%s: not modelled by the board, not checked\n", c.name);
      continue;
    }
    if (c.reg == board::mips::CP0_COUNT) {
      EXPECT_LT(after, before) << "Count restarted from 0";
    } else {
      EXPECT_EQ(after, 0u) << c.name << " at entry 0x" << std::hex << before;
    }
  }
}

}  // namespace
