// The emulated board checked with tiny guest programs: what it records (UART, cache
// operations, syncs, writes, instruction counts) and how it stops (kernel entry, halts,
// budget, faults, exceptions), so that the tests of the real image can trust it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "board/board.h"
#include "board/files.h"
#include "build_settings.h"
#include "tests/board/support/guest.h"
#include "tests/board/support/unmapped.h"

namespace {

using namespace guest;

constexpr uint32_t KERNEL = LOADER_KERNEL_ADDR;
constexpr uint32_t LINK = LOADER_LINK_ADDR;
constexpr uint32_t UART = 0xA0000000u | LOADER_UART_BASE;

// Places for the programs' data, clear of the programs (at KERNEL, their copies at LINK and
// LINK + 1 MiB, under 1 KiB each): MiBs above the link address, on 64 KiB boundaries (one lui).
// The board's RAM reaches more than 12 MiB past the link address (the largest workspace).
constexpr uint32_t above_link(uint32_t mib) { return (LINK + (mib << 20)) & ~0xFFFFu; }
constexpr uint32_t DATA = above_link(2);       // written and read back, cache operations' targets
constexpr uint32_t STACK = above_link(3);      // a stack for the deepest-write record
constexpr uint32_t ELSEWHERE = above_link(4);  // writes outside the allowed regions
constexpr uint32_t FARTHER = above_link(5);

board::Options options_for(const Program& p, uint32_t load = KERNEL) {
  board::Options o;
  o.image.bytes = p.bytes();
  o.load_addr = load;
  o.budget = 1'000'000;
  return o;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// ---- UART ----

TEST(BoardUart, RecordsWordsTextAndEveryOtherAccess) {
  Program p(KERNEL);
  p.putc(UART, 'H').putc(UART, 'i').putc(UART, '\n').putc(UART, 0xFFFFFF80);  // a sign-widened 0x80
  p.li(T0, UART);
  p.label("sb") << sb(T1, 3, T0);    // a byte store to THR's low byte
  p.label("lhu") << lhu(T1, 0x16, T0);  // a halfword read of LSR
  p.label("ier") << lw(T1, 4, T0);   // a register the stub never uses
  p.halt();
  const board::Result r = board::run_board(options_for(p));

  EXPECT_EQ(r.outcome, board::Outcome::halt) << r.message;
  EXPECT_EQ(r.console, std::string("Hi\n\x80"));
  EXPECT_EQ(r.thr_words, (std::vector<uint32_t>{'H', 'i', '\n', 0xFFFFFF80}));
  EXPECT_EQ(r.lsr_reads, 8u);  // one before and one after each write
  EXPECT_EQ(r.thr_overruns, 0u);
  ASSERT_EQ(r.uart_fault_count, 3u);
  const struct {
    uint32_t address;
    unsigned size;
    bool write;
    std::string at;
  } expected[] = {{UART + 3, 1, true, "sb"}, {UART + 0x16, 2, false, "lhu"}, {UART + 4, 4, false, "ier"}};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(expected[i].at);
    EXPECT_EQ(r.uart_faults[i].address, expected[i].address);
    EXPECT_EQ(r.uart_faults[i].size, expected[i].size);
    EXPECT_EQ(r.uart_faults[i].write, expected[i].write);
    EXPECT_EQ(r.uart_faults[i].pc, p.at(expected[i].at));
  }
}

TEST(BoardUart, FaultModes) {
  const struct {
    const char* name;
    board::UartMode mode;
    uint32_t busy_reads;
    bool program_waits;
    board::Outcome outcome;
    std::string text;
    uint64_t overruns;
    uint64_t lsr_reads;  // exact, or 0 for "many"
  } cases[] = {
      {"ready", board::UartMode::ready, 0, true, board::Outcome::halt, "ab", 0, 4},
      // 1 ready read before each write, then 5 busy reads and a ready one after it.
      {"busy, the program waits", board::UartMode::busy, 5, true, board::Outcome::halt, "ab", 0, 14},
      {"busy, the program does not wait", board::UartMode::busy, 1, false, board::Outcome::halt, "a", 1, 0},
      {"never ready", board::UartMode::never_ready, 0, true, board::Outcome::hang, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(KERNEL);
    p.putc(UART, 'a', c.program_waits).putc(UART, 'b', c.program_waits).halt();
    board::Options o = options_for(p);
    o.uart_mode = c.mode;
    o.uart_busy_reads = c.busy_reads;
    o.budget = 100'000;
    const board::Result r = board::run_board(o);
    EXPECT_EQ(r.outcome, c.outcome) << r.message;
    EXPECT_EQ(r.console, c.text);
    EXPECT_EQ(r.thr_overruns, c.overruns);
    if (c.lsr_reads) EXPECT_EQ(r.lsr_reads, c.lsr_reads);
    if (c.mode == board::UartMode::never_ready) {
      EXPECT_TRUE(r.thr_words.empty());
      EXPECT_GT(r.lsr_reads, 10'000u);
      EXPECT_GE(r.instructions, o.budget);
    }
  }
}

// ---- stops ----

TEST(BoardStops, HaltsInAndOutsideTheScannedCode) {
  for (uint32_t code_size : {0u, 4u}) {  // whole program scanned; only its first word
    SCOPED_TRACE("code_size " + std::to_string(code_size));
    // A two-instruction loop that is no halt comes first: its block repeats as a halt's does.
    Program p(KERNEL);
    p.li(T0, 0).li(T1, 1000);
    p.label("loop");
    p.bne_to(T0, T1, "loop") << addiu(T0, T0, 1);
    p.li(T2, 0x1234);
    p.label("halt").halt();
    board::Options o = options_for(p);
    o.code_size = code_size;
    const board::Result r = board::run_board(o);
    EXPECT_EQ(r.outcome, board::Outcome::halt) << r.message;
    EXPECT_EQ(r.at_stop.pc, p.at("halt"));
    EXPECT_EQ(r.at_stop.gpr[T0], 1001u);
    EXPECT_EQ(r.at_stop.gpr[T2], 0x1234u);
    EXPECT_NE(r.message.find(hex(p.at("halt"))), std::string::npos) << r.message;
  }
}

TEST(BoardStops, BudgetRunsOutAsAHang) {
  Program p(KERNEL);
  p.label("loop") << addiu(T0, T0, 1);
  p.b_to("loop") << NOP;
  board::Options o = options_for(p);
  o.gpr[T0] = 0;
  o.budget = 3000;
  const board::Result r = board::run_board(o);
  EXPECT_EQ(r.outcome, board::Outcome::hang) << r.message;
  EXPECT_GE(r.instructions, 3000u);
  EXPECT_LT(r.instructions, 3010u);
  EXPECT_GE(r.at_stop.gpr[T0], 990u);
}

// Where the board has nothing (neither RAM nor the UART), through kseg0: 0 when the build's
// RAM and UART leave no such place, and the tests that need one skip it.
const uint32_t PAST_RAM = unmapped::physical_address() ? 0x80000000u | *unmapped::physical_address() : 0;

TEST(BoardStops, AccessesOutsideRamAndExceptionsAreReportedWithTheirPc) {
  const struct {
    const char* name;
    std::vector<uint32_t> setup;  // before the offending instruction, in the same block
    uint32_t offending;
    board::Outcome outcome;
    uint32_t address;  // reported address
    bool write;
    uint32_t exception;
    std::optional<uint32_t> entry_status;
  } cases[] = {
      {"store past RAM", {lui(T0, PAST_RAM >> 16)}, sw(T1, 8, T0), board::Outcome::fault, PAST_RAM + 8, true, 0, {}},
      {"load past RAM through kseg1", {lui(T0, (PAST_RAM | 0x20000000u) >> 16)}, lw(T1, 16, T0), board::Outcome::fault,
       (PAST_RAM | 0x20000000u) + 16, false, 0, {}},
      {"misaligned load", {lui(T0, DATA >> 16)}, lw(T1, 2, T0), board::Outcome::exception, DATA + 2, false, 12, {}},
      {"misaligned store", {lui(T0, DATA >> 16)}, sh(T1, 1, T0), board::Outcome::exception, DATA + 1, true, 13, {}},
      {"TLB-mapped address", {lui(T0, 0x0040)}, lw(T1, 0, T0), board::Outcome::exception, 0x00400000, false, 26,
       0x10400000u},
      {"reserved instruction", {}, 0xFC000000, board::Outcome::exception, 0, false, 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.outcome == board::Outcome::fault && PAST_RAM == 0) continue;  // RAM and UART fill it all
    Program p(KERNEL);
    // A harmless load in the same block first: it must not be taken for the offending one.
    p << NOP << lui(T4, DATA >> 16) << lw(T2, 4, T4);
    for (uint32_t w : c.setup) p << w;
    p.label("bad") << c.offending;
    p << NOP;
    p.halt();
    board::Options o = options_for(p);
    o.entry_status = c.entry_status;
    const board::Result r = board::run_board(o);
    EXPECT_EQ(r.outcome, c.outcome) << r.message;
    EXPECT_EQ(r.at_stop.pc, p.at("bad")) << r.message;
    if (c.exception) EXPECT_EQ(r.exception_code, c.exception);
    if (c.address) {
      ASSERT_TRUE(r.fault.has_value());
      EXPECT_EQ(r.fault->address, c.address);
      EXPECT_EQ(r.fault->pc, p.at("bad"));
      EXPECT_EQ(r.fault->write, c.write);
      EXPECT_NE(r.message.find(hex(c.address)), std::string::npos) << r.message;
    }
  }
}

TEST(BoardStops, FetchOutsideRam) {
  if (PAST_RAM == 0) GTEST_SKIP() << "RAM and the UART leave no physical address free";
  Program p(KERNEL);
  p.jump(PAST_RAM);
  const board::Result r = board::run_board(options_for(p));
  EXPECT_EQ(r.outcome, board::Outcome::fault) << r.message;
  ASSERT_TRUE(r.fault.has_value());
  EXPECT_EQ(r.fault->address, PAST_RAM);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", PAST_RAM);
  EXPECT_NE(r.message.find(text), std::string::npos) << r.message;
}

// The place the fault tests use: above RAM and the UART's pages; below the UART when it lies
// too high for that; none when the two leave no 64 KiB boundary free.
TEST(BoardTestSupport, UnmappedAddressIsNeitherRamNorTheUartsPages) {
  constexpr uint64_t MIB = 1u << 20;
  const struct {
    const char* name;
    uint64_t ram_size, uart_base;
    std::optional<uint32_t> expected;
  } cases[] = {
      {"the usual UART", 64 * MIB, 0x18020000, 0x18030000},
      {"a UART right above RAM", 64 * MIB + 0x10000, 0x04010000, 0x04020000},
      {"UART registers across a page boundary", 64 * MIB, 0x0401FFF0, 0x04030000},
      {"a UART at the top", 64 * MIB, 0x1FFFFFE0, 0x04000000},
      {"RAM and UART fill everything", 0x1FFFF000, 0x1FFFF000, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unmapped::physical_address(c.ram_size, c.uart_base), c.expected) << c.name;
}

TEST(BoardStops, EntryIntoAnExceptionVectorIsReported) {
  Program p(KERNEL);
  p.jump(0x80000180);  // where an interrupt or exception would go with BEV clear
  const board::Result r = board::run_board(options_for(p));
  EXPECT_EQ(r.outcome, board::Outcome::exception) << r.message;
  EXPECT_EQ(r.at_stop.pc, 0x80000180u);
}

// A stand-in for the stub: runs at the load address, copies itself to the link address,
// writes a kernel there (a branch to itself) and jumps to it through t9.
Program mover(uint32_t load) {
  Program p(load);
  if (load != LINK) {
    p.li(T0, load).li(T1, LINK).li(T2, load + 256);
    p.label("copy") << lw(T3, 0, T0) << addiu(T0, T0, 4) << sw(T3, 0, T1);
    p.bne_to(T0, T2, "copy") << addiu(T1, T1, 4);
  }
  const uint32_t stage2 = p.here() + 16;  // past the jump below
  p.jump(LINK + (stage2 - load));
  p.li(T0, KERNEL).li(T1, BRANCH_TO_SELF) << sw(T1, 0, T0) << sw(ZERO, 4, T0);
  p.li(T9, KERNEL) << jr(T9) << NOP;
  return p;
}

TEST(BoardKernelEntry, DetectedOnlyAfterTheLinkRange) {
  for (uint32_t load : {KERNEL, LINK, LINK + 0x100000}) {  // the kernel address, link address, above it
    for (bool run_kernel : {false, true}) {
      SCOPED_TRACE("load " + hex(load) + (run_kernel ? ", run on into the kernel" : ""));
      const Program p = mover(load);
      ASSERT_LE(p.bytes().size(), 256u);
      board::Options o = options_for(p, load);
      o.run_kernel = run_kernel;
      const board::Result r = board::run_board(o);
      ASSERT_TRUE(r.kernel_entered) << r.message;
      EXPECT_EQ(r.outcome, run_kernel ? board::Outcome::halt : board::Outcome::kernel_entry) << r.message;
      EXPECT_EQ(r.at_kernel_entry.pc, KERNEL);
      EXPECT_EQ(r.at_stop.pc, KERNEL);
      EXPECT_EQ(r.at_kernel_entry.gpr[T9], KERNEL);
      for (unsigned n : {A0, A1, A2, A3, S0, S7, FP, GP, K0, K1, SP, RA})
        EXPECT_EQ(r.at_kernel_entry.gpr[n], o.gpr[n]) << "register " << n;
      // Without a copy: the jump (4) and stage 2 (10), not the kernel's first block.
      if (load == LINK && !run_kernel) EXPECT_EQ(r.instructions, 14u);
      if (load != LINK) EXPECT_GT(r.instructions, 64u * 5);  // the copy
    }
  }
}

// ---- the boot loader's part: registers and CP0 at entry ----

TEST(BoardEntryState, EveryRegisterReachesTheImageAsSet) {
  Program p(KERNEL);
  p.halt();
  board::Options o = options_for(p);
  o.gpr[A0] = 0x11111111, o.gpr[A1] = 0x22222222, o.gpr[A2] = 0x33333333, o.gpr[A3] = 0x44444444;
  o.entry_status = 0x10400000;
  o.entry_k0 = 2;
  const board::Result r = board::run_board(o);
  ASSERT_EQ(r.outcome, board::Outcome::halt) << r.message;
  for (unsigned n = 1; n < 32; n++) EXPECT_EQ(r.at_stop.gpr[n], o.gpr[n]) << "register " << n;
}

// The prologue needs a page its j can leave from: in the load address's 256 MiB segment, off
// the image and off page 0 (the exception vectors).
TEST(BoardEntryState, ThePrologueFindsAFreePageWhereverTheImageLies) {
  constexpr uint32_t MIB = 1u << 20;
  const struct {
    const char* name;
    uint32_t ram_size;
    uint32_t load;
    uint32_t length;  // of the image: nops, then a halt
    bool boots;
  } cases[] = {
      {"at the top of RAM", 64 * MIB, 0x80000000u + 64 * MIB - 0x1000, 0x1000, true},
      {"low, over the page at 0x1000, RAM past 256 MiB", 257 * MIB, 0x80000400, 0x1000, true},
      {"at the top of RAM past 256 MiB", 256 * MIB + 0x10000, 0x90000000u + 0xF000, 0x1000, true},
      {"through kseg1, over the top page of the first 256 MiB", 512 * MIB, 0xA0000000u + 256 * MIB - 0x2000, 0x2000,
       true},
      {"over every page but page 0", 0x3000, 0x80001000, 0x2000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.load);
    while (p.here() != c.load + c.length - 8) p << NOP;
    p.label("halt").halt();
    board::Options o = options_for(p, c.load);
    o.ram_size = c.ram_size;
    o.link_addr = c.load;                // no copy to overlap, whatever the build's link address
    o.kernel_addr = c.load + c.length;  // never reached
    o.uart_base = 0x20000000;           // above every RAM here
    const board::Result r = board::run_board(o);
    if (!c.boots) {
      EXPECT_EQ(r.outcome, board::Outcome::board_error);
      EXPECT_NE(r.message.find("no free RAM for the boot loader's prologue"), std::string::npos) << r.message;
      continue;
    }
    ASSERT_EQ(r.outcome, board::Outcome::halt) << r.message;
    EXPECT_EQ(r.at_stop.pc, p.at("halt"));
    for (unsigned n = 1; n < 32; n++) EXPECT_EQ(r.at_stop.gpr[n], o.gpr[n]) << "register " << n;
  }
}

TEST(BoardEntryState, Cp0AppliedAndReadBack) {
  const struct {
    const char* name;
    uint32_t status;
    uint32_t k0;
  } cases[] = {
      {"IE, EXL, ERL and KSU set, uncached", 0x1040001F, 2},
      {"kernel mode, cached", 0x10400000, 3},
      {"exception level, K0 0", 0x00400002, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read Status and Config, then clear the five low Status bits and set K0 to 3, as the
    // stub's entry does.
    Program p(KERNEL);
    p << mfc0(T0, CP0_STATUS) << mfc0(T1, CP0_CONFIG);
    p << srl(T2, T1, 3) << sll(T2, T2, 3) << ori(T2, T2, 3);
    p.label("config") << mtc0(T2, CP0_CONFIG);
    p.li(T3, ~0x1Fu) << and_(T2, T0, T3);
    p.label("status") << mtc0(T2, CP0_STATUS) << EHB;
    p.label("count") << mtc0(ZERO, CP0_COUNT);  // kept by no register of the emulated CPU
    p.halt();
    board::Options o = options_for(p);
    o.entry_status = c.status;
    o.entry_k0 = c.k0;
    o.entry_cp0 = {{CP0_WATCHLO, 0x80001000}};  // this core keeps no I/R/W bits
    const board::Result r = board::run_board(o);
    ASSERT_EQ(r.outcome, board::Outcome::halt) << r.message;
    EXPECT_EQ(r.at_stop.gpr[T0], c.status);
    EXPECT_EQ(r.at_stop.gpr[T1] & 7, c.k0);
    EXPECT_EQ(r.at_stop.cp0.status, c.status & ~0x1Fu);
    EXPECT_EQ(r.at_stop.cp0.config, (r.at_stop.gpr[T1] & ~7u) | 3);
    EXPECT_EQ(r.at_stop.cp0.watchlo, 0x80001000u);
    ASSERT_EQ(r.cp0_writes.size(), 3u);  // the image's own, not the boot loader's
    const board::Cp0Write writes[] = {{CP0_CONFIG, 0, r.at_stop.cp0.config, p.at("config")},
                                      {CP0_STATUS, 0, c.status & ~0x1Fu, p.at("status")},
                                      {CP0_COUNT, 0, 0, p.at("count")}};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(r.cp0_writes[i].reg, writes[i].reg);
      EXPECT_EQ(r.cp0_writes[i].sel, writes[i].sel);
      EXPECT_EQ(r.cp0_writes[i].value, writes[i].value);
      EXPECT_EQ(r.cp0_writes[i].pc, writes[i].pc);
    }
  }
}

// ---- what the board records ----

TEST(BoardRecords, CacheOperationsAndSyncsInOrderAtLoadAndLinkAddress) {
  Program p(KERNEL);
  p.li(T0, DATA).li(T1, DATA + 0x60);
  p.label("line");
  p.label("wb") << cache(0x15, 0, T0);
  p.label("inv") << cache(0x10, 0, T0);
  p.bne_to(T0, T1, "line") << addiu(T0, T0, 32);  // the delay slot runs after the test: 4 lines
  p.label("sync1") << SYNC;
  // The same program copied to the link address, run there from "linked".
  p.li(T0, KERNEL).li(T1, LINK).li(T2, KERNEL + 256);
  p.label("copy") << lw(T3, 0, T0) << addiu(T0, T0, 4) << sw(T3, 0, T1);
  p.bne_to(T0, T2, "copy") << addiu(T1, T1, 4);
  const uint32_t linked = p.here() + 16;
  p.jump(LINK + (linked - KERNEL));
  p.li(T0, DATA + 0x10000);
  p.label("wb2") << cache(0x15, 4, T0);
  p.label("sync2") << sync(0x10);
  p.halt();
  ASSERT_LE(p.bytes().size(), 256u);
  const board::Result r = board::run_board(options_for(p));
  ASSERT_EQ(r.outcome, board::Outcome::halt) << r.message;

  std::vector<board::CacheOp> expected;
  for (uint32_t line = DATA; line <= DATA + 0x60; line += 32) {
    expected.push_back({0x15, line, p.at("wb")});
    expected.push_back({0x10, line, p.at("inv")});
  }
  expected.push_back({0x15, DATA + 0x10004, LINK + (p.at("wb2") - KERNEL)});
  ASSERT_EQ(r.cache_ops.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE("operation " + std::to_string(i));
    EXPECT_EQ(r.cache_ops[i].op, expected[i].op);
    EXPECT_EQ(r.cache_ops[i].address, expected[i].address);
    EXPECT_EQ(r.cache_ops[i].pc, expected[i].pc);
  }
  ASSERT_EQ(r.syncs.size(), 2u);
  EXPECT_EQ(r.syncs[0].pc, p.at("sync1"));
  EXPECT_EQ(r.syncs[0].cache_ops_before, 8u);
  EXPECT_EQ(r.syncs[1].pc, LINK + (p.at("sync2") - KERNEL));
  EXPECT_EQ(r.syncs[1].cache_ops_before, 9u);
}

TEST(BoardRecords, WritesOutsideTheAllowedRegionsAndTheDeepestStackWrite) {
  constexpr uint32_t STACK_TOP = STACK + 0x2000;
  Program p(KERNEL);
  p.li(T0, DATA) << sw(T1, 0, T0) << sw(T1, 0xFC, T0);  // allowed: first and last word
  p.li(T0, (DATA | 0x20000000u) + 0x10) << sw(T1, 0, T0);  // allowed, through kseg1
  p.li(T0, DATA + 0x100);
  p.label("past_end") << sb(T1, 0, T0);                   // one byte past the region
  p.li(T0, ELSEWHERE);
  p.label("elsewhere") << sw(T1, 8, T0);
  p.li(T0, STACK_TOP) << sw(T1, -16, T0) << sw(T1, -0x100, T0) << sw(T1, -32, T0);
  p.putc(UART, 'x');                                      // the UART is always allowed
  p.li(T0, FARTHER).li(T2, FARTHER + 4 * 20);            // 20 more bad words
  p.label("loop") << sw(T1, 0, T0);
  p.bne_to(T0, T2, "loop") << addiu(T0, T0, 4);
  p.halt();
  board::Options o = options_for(p);
  o.allowed_writes = {{DATA, DATA + 0x100}, {STACK, STACK_TOP}};
  o.stack = board::Region{STACK, STACK_TOP};
  const board::Result r = board::run_board(o);
  ASSERT_EQ(r.outcome, board::Outcome::halt) << r.message;
  EXPECT_EQ(r.bad_write_count, 2u + 21u);
  ASSERT_EQ(r.bad_writes.size(), 16u);
  EXPECT_EQ(r.bad_writes[0].address, DATA + 0x100);
  EXPECT_EQ(r.bad_writes[0].size, 1u);
  EXPECT_EQ(r.bad_writes[0].pc, p.at("past_end"));
  EXPECT_EQ(r.bad_writes[1].address, ELSEWHERE + 8);
  EXPECT_EQ(r.bad_writes[1].size, 4u);
  EXPECT_EQ(r.bad_writes[1].pc, p.at("elsewhere"));
  EXPECT_EQ(r.bad_writes[2].address, FARTHER);
  EXPECT_EQ(r.bad_writes[2].pc, p.at("loop"));
  ASSERT_TRUE(r.lowest_stack_write.has_value());
  EXPECT_EQ(*r.lowest_stack_write, STACK_TOP - 0x100);
  EXPECT_EQ(r.console, "x");
}

TEST(BoardRecords, StopAtAnAddressBeforeItsInstructionWithAMemoryDump) {
  Program p(KERNEL);
  p.li(T0, DATA).li(T1, 0x01020304) << sw(T1, 0, T0) << sw(T1, 28, T0);
  p.li(T2, 1);
  p.label("stop").li(T2, 2);
  p.halt();
  board::Options o = options_for(p);
  o.stop_at = p.at("stop");
  o.dump_at_stop = board::Region{DATA, DATA + 32};
  const board::Result r = board::run_board(o);
  EXPECT_EQ(r.outcome, board::Outcome::stop_at) << r.message;
  EXPECT_EQ(r.at_stop.pc, p.at("stop"));
  EXPECT_EQ(r.at_stop.gpr[T2], 1u);
  std::vector<uint8_t> dump(32, 0);
  for (size_t at : {0u, 28u}) dump[at] = 1, dump[at + 1] = 2, dump[at + 2] = 3, dump[at + 3] = 4;
  EXPECT_EQ(r.dump, dump);
}

TEST(BoardRecords, InstructionCountsSplitByStartupAndDecoderRanges) {
  // startup at the load address: copies, then jumps to "rest" at the link address, which
  // calls "decoder" and comes back, then enters the kernel. Each piece is entered by a jump,
  // so blocks never straddle two pieces. The copy: 6 + 128 * 5 + 4 instructions.
  Program p(KERNEL);
  p.li(T0, KERNEL).li(T1, LINK).li(T2, KERNEL + 512);
  p.label("copy") << lw(T3, 0, T0) << addiu(T0, T0, 4) << sw(T3, 0, T1);
  p.bne_to(T0, T2, "copy") << addiu(T1, T1, 4);
  const uint32_t rest = p.here() + 16;
  p.jump(LINK + (rest - KERNEL));
  const uint32_t startup_size = rest - KERNEL;
  const uint32_t decoder = rest + 16 + 16;  // past "rest" (jump) and "back" (li, jr, nop)
  p.jump(LINK + (decoder - KERNEL));        // rest: 4
  p.li(T9, KERNEL) << jr(T9) << NOP;        // back: 4
  p.li(T0, 1000);                           // decoder: 2 + 1000 * 3 + 4
  p.label("dloop") << addiu(T0, T0, -1);
  p.bne_to(T0, ZERO, "dloop") << NOP;
  p.jump(LINK + (rest + 16 - KERNEL));
  const uint32_t decoder_size = p.here() - decoder;
  ASSERT_LE(p.bytes().size(), 512u);

  board::SymbolTable symbols;
  symbols.symbols = {{"startup", LINK, startup_size}, {"lzma_decode", LINK + (decoder - KERNEL), decoder_size}};
  board::Options o = options_for(p);
  o.symbols = &symbols;
  o.count_instructions = true;
  const board::Result r = board::run_board(o);
  ASSERT_EQ(r.outcome, board::Outcome::kernel_entry) << r.message;
  EXPECT_EQ(r.counts.startup, 6u + 128 * 5 + 4);
  EXPECT_EQ(r.counts.decoding, 2u + 1000 * 3 + 4);
  EXPECT_EQ(r.counts.rest, 8u);
  EXPECT_EQ(r.counts.kernel, 0u);
  EXPECT_EQ(r.instructions, r.counts.total());
}

// ---- files ----

TEST(BoardFiles, ContainerRawImageAndSymbols) {
  const std::string dir = ::testing::TempDir();
  Program p(KERNEL);
  p.halt();
  const std::vector<uint8_t> image = p.bytes();
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return dir + name;
  };
  board::Image loaded;
  std::string error;

  ASSERT_TRUE(board::load_image(write("one.elf", container(image, {KERNEL}, KERNEL)), false, loaded, error)) << error;
  EXPECT_TRUE(loaded.from_elf);
  EXPECT_EQ(loaded.bytes, image);
  EXPECT_EQ(loaded.elf_vaddr, KERNEL);
  EXPECT_EQ(loaded.elf_entry, KERNEL);

  EXPECT_FALSE(board::load_image(write("two.elf", container(image, {KERNEL, LINK}, KERNEL)), false, loaded, error));
  EXPECT_NE(error.find("2 loadable segments"), std::string::npos) << error;

  std::vector<uint8_t> truncated = container(image, {KERNEL}, KERNEL);
  truncated.resize(truncated.size() - 1);
  EXPECT_FALSE(board::load_image(write("short.elf", truncated), false, loaded, error));

  ASSERT_TRUE(board::load_image(write("raw.bin", image), false, loaded, error)) << error;
  EXPECT_FALSE(loaded.from_elf);
  EXPECT_EQ(loaded.bytes, image);

  board::SymbolTable symbols;
  const std::string demo = std::string(LOADER_TARGET_DIR) + "/kernel/demo_kernel.elf";
  ASSERT_TRUE(board::load_symbols(demo, symbols, error)) << error;
  EXPECT_EQ(symbols.value("kernel_entry"), KERNEL);
  EXPECT_TRUE(symbols.find("put_hex"));
  EXPECT_FALSE(symbols.find("no_such_symbol"));
}

// --dump-kernel's file: nothing is made before the run (an interrupted run leaves the folder
// as it was), then the file alone, whole, at the end.
TEST(BoardFiles, AnOutputFileIsMadeOnlyWhenItIsWritten) {
  const std::string dir = ::testing::TempDir() + "output_file." + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  };
  std::ofstream(dir + "/plain") << "x";
  std::string error;
  board::OutputFile refused;
  EXPECT_FALSE(refused.open(dir + "/plain/k.bin", error));  // a file where a folder is needed
  EXPECT_NE(error.find("k.bin: cannot write there"), std::string::npos) << error;
  EXPECT_FALSE(refused.open(dir, error));
  EXPECT_NE(error.find(dir + ": a folder, not a file name"), std::string::npos) << error;

  board::OutputFile file;
  ASSERT_TRUE(file.open(dir + "/k.bin", error)) << error;
  EXPECT_EQ(entries(), std::vector<std::string>{"plain"}) << "open() made a file";
  ASSERT_TRUE(file.commit({1, 2, 3}, error)) << error;
  std::vector<std::string> names = entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"k.bin", "plain"}));
  std::ifstream written(dir + "/k.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), std::string("\x01\x02\x03"));
  std::filesystem::remove_all(dir);
}

TEST(BoardFiles, FirstDifference) {
  using V = std::vector<uint8_t>;
  EXPECT_EQ(board::first_difference(V{1, 2, 3}, V{1, 2, 3}), std::nullopt);
  EXPECT_EQ(board::first_difference(V{1, 2, 3}, V{1, 9, 3}), 1u);
  EXPECT_EQ(board::first_difference(V{1, 2}, V{1, 2, 3}), 2u);
  EXPECT_EQ(board::first_difference(V{}, V{}), std::nullopt);
}

// ---- the demo kernel ----

TEST(DemoKernel, PrintsItsArgumentsAndHalts) {
  board::Options o;
  std::string error;
  ASSERT_TRUE(board::load_image(std::string(LOADER_TARGET_DIR) + "/kernel/demo_kernel.bin", true, o.image, error))
      << error;
  o.gpr[A0] = 0x00000000, o.gpr[A1] = 0x12345678, o.gpr[A2] = 0x9ABCDEF0, o.gpr[A3] = 0xFFFFFFFF;
  o.budget = 1'000'000;
  const board::Result r = board::run_board(o);
  EXPECT_EQ(r.outcome, board::Outcome::halt) << r.message;
  EXPECT_EQ(r.console, "demo kernel: a0=00000000 a1=12345678 a2=9abcdef0 a3=ffffffff\n\r");
  EXPECT_EQ(r.uart_fault_count, 0u);
  EXPECT_EQ(r.thr_overruns, 0u);
}

}  // namespace
