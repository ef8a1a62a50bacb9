// Faults of the platform that the stub cannot see, on the emulated board: a UART slow to take
// characters, one that never takes any, and a RAM too small for the stub's layout. A slow UART
// only slows the boot down; the other two stop the stub where it stands (it polls without a
// time-out and knows nothing of the RAM's size), and the board reports them as a hang and as an
// access outside RAM, at the address where the RAM ends.
#include <stdint.h>
#include <stdio.h>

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

const std::string banner = image_fixture::banner_wire();
const std::string success = image_fixture::success_wire();

MadeImage demo_image() {
  const std::string demo = image_fixture::demo_kernel();
  EXPECT_FALSE(demo.empty()) << "the board build has no demo kernel";
  MadeImage made = image_fixture::make_image("demo", demo);
  EXPECT_TRUE(made.ok) << made.output;
  return made;
}

Options boot_options(const MadeImage& made) {
  Options options;
  options.image = made.image;
  options.symbols = &made.symbols;
  return options;
}

// Whether pc lies in the routine, at its link address or (startup) at the load address.
bool in_routine(const MadeImage& made, const char* name, uint32_t pc) {
  const board::Symbol* s = made.symbols.find(name);
  const uint32_t at_link = pc - LOADER_KERNEL_ADDR + made.symbol("link_addr");
  return s && (pc - s->value < s->size || at_link - s->value < s->size);
}

TEST(SlowUart, TheStubWaitsForEveryCharacterAndLosesNone) {
  MadeImage made = demo_image();
  ASSERT_TRUE(made.ok);
  const std::vector<uint8_t> kernel = image_fixture::read_file(image_fixture::demo_kernel());
  struct slow {
    uint32_t busy_reads;  // LSR reads with THRE clear after each THR write
    uint32_t lsr_busy;    // what LSR reads as meanwhile: every other bit may be set
  };
  const slow cases[] = {{1, 0x41}, {3, 0x00}, {17, 0xDF}, {250, 0x41}};
  for (const slow& c : cases) {
    Options options = boot_options(made);
    options.uart_mode = board::UartMode::busy;
    options.uart_busy_reads = c.busy_reads;
    options.uart_lsr_busy = c.lsr_busy;
    options.kernel_region_size = uint32_t(kernel.size());
    Result r = board::run_board(options);
    const std::string name = std::to_string(c.busy_reads) + " busy reads of " + std::to_string(c.lsr_busy);
    EXPECT_EQ(r.outcome, Outcome::kernel_entry) << name << ": " << r.message;
    EXPECT_EQ(r.console, banner + success) << name;
    EXPECT_EQ(r.thr_overruns, 0u) << name << ": characters written while THRE was clear";
    EXPECT_EQ(r.thr_words.size(), r.console.size()) << name;
    EXPECT_GE(r.lsr_reads, r.console.size() * (c.busy_reads + 1)) << name << ": the board held THRE clear";
    EXPECT_EQ(board::first_difference(r.kernel_region, kernel), std::nullopt) << name;
  }
}

TEST(DeadUart, TheStubWaitsForeverInItsFirstCharacterAndTheBoardReportsAHang) {
  MadeImage made = demo_image();
  ASSERT_TRUE(made.ok);
  Options options = boot_options(made);
  options.uart_mode = board::UartMode::never_ready;
  options.budget = 2'000'000;
  Result r = board::run_board(options);
  EXPECT_EQ(r.outcome, Outcome::hang) << r.message;
  EXPECT_TRUE(r.thr_words.empty()) << "a character was written to THR";
  EXPECT_EQ(r.console, "");
  EXPECT_GT(r.lsr_reads, 100'000u) << "it polls LSR all the while";
  EXPECT_EQ(r.uart_fault_count, 0u);
  EXPECT_TRUE(in_routine(made, "console_putc", r.at_stop.pc)) << std::hex << r.at_stop.pc;
}

// The image with its properties byte changed in place (mkimage refuses what its encoder
// cannot make): 224 asks for the largest workspace, 12,590,296 bytes above stack_top.
MadeImage with_properties(MadeImage made, uint8_t properties) {
  made.image.bytes[made.symbol("stream_start") - made.symbol("link_addr")] = properties;
  return made;
}

constexpr uint32_t PAGE = 4096;
uint32_t page_up(uint32_t a) { return (a + PAGE - 1) & ~(PAGE - 1); }

TEST(SmallRam, AnAccessPastTheEndOfRamIsReportedWithItsAddress) {
  const MadeImage demo = demo_image();
  ASSERT_TRUE(demo.ok);
  const MadeImage largest = with_properties(demo, 224);
  const uint32_t link = demo.symbol("link_addr"), vars_end = demo.symbol("vars_end");
  const uint32_t stack_top = demo.symbol("stack_top");
  const uint32_t workspace_end = stack_top + 12'590'296;
  const std::string decoding = banner + "Decompressing kernel... ";

  struct small_ram {
    const char* name;
    const MadeImage& made;
    uint32_t ram_end;              // CPU address of the first byte past RAM
    uint32_t fault_from, fault_to;  // where the write that stops the run may lie
    const char* routine;            // the routine that makes it
    std::string console;
  };
  const uint32_t in_stack = page_up(vars_end + 1);
  const uint32_t in_workspace = page_up(stack_top) + (1u << 20);
  const small_ram cases[] = {
      {"RAM ends at the link address", demo, link, link, link + 1, "startup", ""},
      {"RAM ends inside the image's copy", demo, link + PAGE, link + PAGE, link + PAGE + 1, "startup", ""},
      {"RAM ends inside the stack", demo, in_stack, in_stack, stack_top, "loader_main", ""},
      {"RAM ends 1 MiB into the workspace of properties 224", largest, in_workspace, in_workspace,
       in_workspace + 1, "lzma_decode", decoding},
      {"RAM a page short of the workspace of 224", largest, workspace_end & ~(PAGE - 1),
       workspace_end & ~(PAGE - 1), (workspace_end & ~(PAGE - 1)) + 1, "lzma_decode", decoding},
  };
  for (const small_ram& c : cases) {
    Options options = boot_options(c.made);
    options.ram_size = board::physical(c.ram_end);
    options.kernel_region_size = 64;
    Result r = board::run_board(options);
    ASSERT_EQ(r.outcome, Outcome::fault) << c.name << ": " << r.message;
    ASSERT_TRUE(r.fault.has_value()) << c.name;
    EXPECT_TRUE(r.fault->write) << c.name;
    EXPECT_GE(r.fault->address, c.fault_from) << c.name << ": " << r.message;
    EXPECT_LT(r.fault->address, c.fault_to) << c.name << ": " << r.message;
    char address[16];
    snprintf(address, sizeof address, "0x%08x", r.fault->address);
    EXPECT_NE(r.message.find(std::string("write to ") + address), std::string::npos) << c.name << ": " << r.message;
    EXPECT_TRUE(in_routine(c.made, c.routine, r.fault->pc)) << c.name << ": " << r.message;
    EXPECT_EQ(r.console, c.console) << c.name;
    // Nothing was decoded over the loaded image.
    EXPECT_EQ(board::first_difference(r.kernel_region, std::vector<uint8_t>(c.made.image.bytes.begin(),
                                                                            c.made.image.bytes.begin() + 64)),
              std::nullopt)
        << c.name;
  }

  // RAM that just holds the layout: no access outside it. The demo stream (lc 1, lp 2) needs
  // 31,960 bytes of workspace and boots; with 224 the whole 12.5 MB workspace is filled and the
  // data, decoded with the wrong properties, end in the data error.
  struct enough_ram {
    const char* name;
    const MadeImage& made;
    uint32_t ram_end;
    Outcome outcome;
    std::string console;
  };
  const enough_ram fits[] = {
      {"RAM to the workspace of the demo stream", demo, page_up(stack_top + 31'960), Outcome::kernel_entry,
       banner + success},
      {"RAM to the workspace of properties 224", largest, page_up(workspace_end), Outcome::halt,
       decoding + "failed, data error!\n\r\n\rSystem halted!\n\r"}};
  for (const enough_ram& c : fits) {
    Options options = boot_options(c.made);
    options.ram_size = board::physical(c.ram_end);
    Result r = board::run_board(options);
    EXPECT_EQ(r.outcome, c.outcome) << c.name << ": " << r.message;
    EXPECT_EQ(r.console, c.console) << c.name;
  }
}

}  // namespace
