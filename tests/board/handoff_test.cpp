// The board's hand-off check on a real boot of the demo kernel: the run as the stub leaves it
// passes every check, and each fault planted in the recorded hand-off fails exactly its own.
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/handoff.h"
#include "board/mips.h"
#include "build_settings.h"
#include "tests/board/support/image_fixture.h"

namespace {

using board::HandoffCheck;
using namespace board::mips;

constexpr uint32_t LINE = image_fixture::LINE;

// The order is that of the vector check_handoff returns, since the test uses these values as
// indices into it. NONE comes last, so it is both the number of checks (5) and an index that
// matches none of them.
enum Check { ENTRY, ARGUMENTS, STACK, MODE, CACHES, NONE };

// Drops the cache operation `op` on the kernel's line at `line`.
void drop_op(board::Result& r, uint32_t line, uint32_t op) {
  // Physical addresses are compared, so the same line matches through whichever segment the
  // operation named it. Only the first match goes; the erase invalidates the iterator, hence the
  // immediate return.
  for (auto it = r.cache_ops.begin(); it != r.cache_ops.end(); ++it)
    if (board::physical(it->address) == board::physical(line) && it->op == op) {
      r.cache_ops.erase(it);
      return;
    }
  // A plant that removed nothing would leave the run unchanged, so it is reported here rather than
  // as a puzzling result of the check.
  ADD_FAILURE() << "no cache operation " << op << " on " << std::hex << line;
}

TEST(Handoff, TheStubsHandOffPassesAndEachPlantedFaultFailsItsOwnCheck) {
  const std::string demo = image_fixture::demo_kernel();
  ASSERT_FALSE(demo.empty()) << "the board build has no demo kernel";
  const uint32_t kernel_size = uint32_t(image_fixture::read_file(demo).size());
  image_fixture::MadeImage made = image_fixture::make_image("demo", demo);
  ASSERT_TRUE(made.ok) << made.output;
  board::Options o;
  o.image = made.image;
  // Only a pointer is kept, so made must outlive each use of o, including the check_handoff calls
  // below.
  o.symbols = &made.symbols;
  o.gpr[A0] = 1, o.gpr[A1] = 0x81F00000, o.gpr[A2] = 0xDEADBEEF, o.gpr[A3] = 0;
  const board::Result good = board::run_board(o);
  ASSERT_EQ(good.outcome, board::Outcome::kernel_entry) << good.message;

  board::HandoffLayout layout;
  layout.stack = board::Region{made.symbol("vars_end"), made.symbol("stack_top")};
  layout.kernel_size = kernel_size;
  const uint32_t first_line = LOADER_KERNEL_ADDR & ~(LINE - 1);
  // The last byte's address is rounded down, not the end address: with 32-byte lines, a 64-byte
  // kernel starting on a line ends at offset 63, in the line at 32, whereas offset 64 would name a
  // line past it. The mask needs LINE to be a power of two.
  const uint32_t last_line = (LOADER_KERNEL_ADDR + kernel_size - 1) & ~(LINE - 1);

  const struct {
    const char* name;
    std::function<void(board::Result&)> plant;
    Check fails;
  } cases[] = {
      {"as the stub left it", [](board::Result&) {}, NONE},
      {"pc past the entry", [](board::Result& r) { r.at_kernel_entry.pc += 4; }, ENTRY},
      {"t9 not the entry", [](board::Result& r) { r.at_kernel_entry.gpr[T9] = 0; }, ENTRY},
      {"a3 changed", [](board::Result& r) { r.at_kernel_entry.gpr[A3] ^= 1; }, ARGUMENTS},
      {"sp below the stack", [&](board::Result& r) { r.at_kernel_entry.gpr[SP] = layout.stack->start - 4; }, STACK},
      {"sp above the stack", [&](board::Result& r) { r.at_kernel_entry.gpr[SP] = layout.stack->end + 16; }, STACK},
      {"interrupts enabled", [](board::Result& r) { r.at_kernel_entry.cp0.status |= 0x01; }, MODE},
      {"user mode", [](board::Result& r) { r.at_kernel_entry.cp0.status |= 0x10; }, MODE},
      {"error level", [](board::Result& r) { r.at_kernel_entry.cp0.status |= 0x04; }, MODE},
      {"no cache pass", [](board::Result& r) { r.cache_ops.clear(); }, CACHES},
      {"last line not written back", [&](board::Result& r) { drop_op(r, last_line, 0x15); }, CACHES},
      {"first line not invalidated", [&](board::Result& r) { drop_op(r, first_line, 0x10); }, CACHES},
      {"first line invalidated before its write-back",
       [&](board::Result& r) {
         // The write-back is moved to the end of the list, not lost, so only its order relative to
         // the invalidation is wrong.
         drop_op(r, first_line, 0x15);
         r.cache_ops.push_back({0x15, first_line, 0});
       },
       CACHES},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so faults do not add up from one case to the next.
    board::Result r = good;
    c.plant(r);
    const std::vector<HandoffCheck> checks = board::check_handoff(o, r, layout);
    ASSERT_EQ(checks.size(), size_t(NONE)) << c.name;
    // With NONE, c.fails is 5 and i stops at 4, so every check is expected to pass.
    for (size_t i = 0; i < checks.size(); i++)
      EXPECT_EQ(checks[i].state, i == size_t(c.fails) ? HandoffCheck::failed : HandoffCheck::passed)
          << c.name << ": check " << i << ": " << checks[i].what;
  }

  // Without symbols the stack and the kernel's size are unknown: those two are left undone.
  const std::vector<HandoffCheck> bare = board::check_handoff(o, good, board::HandoffLayout{});
  for (size_t i = 0; i < bare.size(); i++)
    EXPECT_EQ(bare[i].state, i == STACK || i == CACHES ? HandoffCheck::unchecked : HandoffCheck::passed)
        << "check " << i << ": " << bare[i].what;
}

}  // namespace
