// The cache pass of a build whose kernel address lies off a cache-line boundary.
#include <gtest/gtest.h>

#include "boot_fixture.h"

namespace {

TEST(BootSequenceOffsetKernel, CachePassStartsAtTheLineHoldingTheFirstByte) {
  std::vector<uint8_t> kernel(40, 0x5A);
  boot_run run = run_boot(lzma_alone_stream(kernel), 0x80060010);
  ASSERT_TRUE(run.returned);
  EXPECT_NE(run.wire.find("Starting kernel at 80060010...\n\r\n\r"), std::string::npos);
  const std::vector<cache_op> expected = {
      {cache_op::writeback_invalidate_d, 0x80060000}, {cache_op::invalidate_i, 0x80060000},
      {cache_op::writeback_invalidate_d, 0x80060020}, {cache_op::invalidate_i, 0x80060020},
  };
  EXPECT_TRUE(run.board.cache_ops == expected);
}

}  // namespace
