// console_write and console_putc against the recording UART double: what reaches the line,
// the THR words, and the LSR polling around each write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "platform/host/host_board.h"
#include "platform/platform.h"

namespace {

using bytes = std::vector<uint8_t>;

struct write_case {
  int32_t count;
  bytes text;
  bytes line;
};

const write_case write_cases[] = {
    {1, {0x00}, {}},
    {0, {0x41}, {}},
    {-1, {0x41}, {}},
    {1, {0x41}, {0x41}},
    {1, {0x0A}, {0x0A, 0x0D}},
    {1, {0x0D}, {0x0D}},
    {2, {0x0D, 0x0A}, {0x0D, 0x0A, 0x0D}},
    {2, {0x0A, 0x0D}, {0x0A, 0x0D, 0x0D}},
    {2, {0x0A, 0x0A}, {0x0A, 0x0D, 0x0A, 0x0D}},
    {2, {0x00, 0x00}, {0x00, 0x00}},
    {3, {0x41, 0x00, 0x0A}, {0x41, 0x00, 0x0A, 0x0D}},
    {1, {0x80}, {0x80}},
    {1, {0x8A}, {0x8A}},
    {1, {0xFF}, {0xFF}},
    {6, {0x64, 0x6F, 0x6E, 0x65, 0x21, 0x0A}, {0x64, 0x6F, 0x6E, 0x65, 0x21, 0x0A, 0x0D}},
};

std::string hex(const bytes& b) {
  std::string s;
  char part[4];
  for (uint8_t c : b) {
    snprintf(part, sizeof part, "%02X ", c);
    s += part;
  }
  return s;
}

TEST(ConsoleWrite, RunsReachTheLineWithACarriageReturnAfterEachLineFeed) {
  for (const write_case& c : write_cases) {
    board_double() = host_board{};
    console_write(reinterpret_cast<void*>(0x1234), reinterpret_cast<const char*>(c.text.data()),
                  c.count);
    const host_board& b = board_double();
    SCOPED_TRACE("count " + std::to_string(c.count) + " text " + hex(c.text));

    bytes line;
    for (uint32_t word : b.thr_words) line.push_back(static_cast<uint8_t>(word));
    EXPECT_EQ(hex(line), hex(c.line));

    // Each THR word is the character widened with its sign.
    for (uint32_t word : b.thr_words) {
      uint32_t high = (word & 0x80) ? 0xFFFFFF00u : 0u;
      EXPECT_EQ(word & 0xFFFFFF00u, high) << std::hex << word;
    }
    // At least one LSR read before and one after every write; none for a run writing nothing.
    if (c.line.empty()) {
      EXPECT_EQ(b.lsr_reads, 0u);
    } else {
      ASSERT_EQ(b.lsr_reads_before_write.size(), c.line.size());
      for (size_t i = 0; i < c.line.size(); i++) {
        EXPECT_GE(b.lsr_reads_before_write[i], 2 * i + 1) << "write " << i;
      }
      EXPECT_GE(b.lsr_reads, 2 * c.line.size());
    }
    EXPECT_TRUE(b.other_uart_accesses.empty());
  }
}

TEST(ConsolePutc, WaitsForTransmitHoldingRegisterEmptyWhateverTheOtherBits) {
  // THRE (0x20) clear for the first reads, with every other bit set: the write must wait for it.
  struct lsr_case {
    uint32_t busy_value;
    uint32_t ready_value;
  };
  const lsr_case cases[] = {{0x40, 0x20}, {0xDF, 0x20}, {0x00, 0xFF}, {0x1F, 0x60}};
  for (const lsr_case& c : cases) {
    board_double() = host_board{};
    board_double().lsr = [&](uint64_t n) { return n < 5 ? c.busy_value : c.ready_value; };
    console_putc('A');
    const host_board& b = board_double();
    ASSERT_EQ(b.thr_words, std::vector<uint32_t>{0x41}) << std::hex << c.busy_value;
    EXPECT_EQ(b.lsr_reads_before_write[0], 6u) << "five busy reads, then the ready one";
    EXPECT_EQ(b.lsr_reads, 7u) << "one more read after the write";
  }
}

TEST(ConsolePutc, WaitsAgainAfterTheWriteUntilTheCharacterHasMoved) {
  board_double() = host_board{};
  // Ready before the write, then busy for three reads after it.
  board_double().lsr = [](uint64_t n) { return (n >= 1 && n <= 3) ? 0x00u : 0x20u; };
  console_putc('x');
  EXPECT_EQ(board_double().lsr_reads, 5u);
}

}  // namespace
