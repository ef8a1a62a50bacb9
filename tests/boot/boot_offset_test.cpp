// The cache pass of a build whose kernel address lies half a cache line past a line's start.
#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "build_settings.h"

namespace {

constexpr uint32_t LINE = LOADER_CACHE_LINE;
constexpr uint32_t FIRST_LINE = LOADER_KERNEL_ADDR & ~(LINE - 1);
static_assert(LOADER_KERNEL_ADDR == FIRST_LINE + LINE / 2, "built for a kernel half a line in");

TEST(BootSequenceOffsetKernel, CachePassStartsAtTheLineHoldingTheFirstByte) {
  // One line's worth of kernel from the middle of a line: the line holding its first byte and
  // the next one.
  std::vector<uint8_t> kernel(LINE, 0x5A);
  boot_run run = run_boot(lzma_alone_stream(kernel), LOADER_KERNEL_ADDR);
  ASSERT_TRUE(run.returned);
  EXPECT_NE(run.wire.find(start_wire(LOADER_KERNEL_ADDR)), std::string::npos) << run.wire;
  const std::vector<cache_op> expected = {
      {cache_op::writeback_invalidate_d, FIRST_LINE}, {cache_op::invalidate_i, FIRST_LINE},
      {cache_op::writeback_invalidate_d, FIRST_LINE + LINE}, {cache_op::invalidate_i, FIRST_LINE + LINE},
  };
  EXPECT_TRUE(run.board.cache_ops == expected);
}

}  // namespace
