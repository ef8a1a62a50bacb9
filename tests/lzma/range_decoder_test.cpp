// The range decoder seen through lzma_decode: its start, its need for input, its final check
// and the adaptation of the cells.
#include <gtest/gtest.h>

#include <random>

#include "tests/lzma/harness.h"
#include "tests/lzma/test_encoder.h"

namespace lzt {
namespace {

constexpr Props kPlain{0, 0, 0};

std::vector<uint8_t> literal_stream(const std::vector<uint8_t>& bytes) {
  TestEncoder enc(kPlain);
  enc.literals(bytes);
  return enc.finish();
}

TEST(RangeDecoderStart, NeedsFiveBytes) {
  struct Case {
    const char* name;
    size_t bytes;
    uint8_t fill;
    uint32_t out_size;
    lzma_result result;
  } const cases[] = {
      {"no data, nothing wanted", 0, 0x00, 0, LZMA_DECODE_DATA_ERROR},
      {"four bytes, nothing wanted", 4, 0x00, 0, LZMA_DECODE_DATA_ERROR},
      {"four bytes, one byte wanted", 4, 0x00, 1, LZMA_DECODE_DATA_ERROR},
      {"five zero bytes, nothing wanted", 5, 0x00, 0, LZMA_DECODE_OK},
      {"five 0xFF bytes, nothing wanted", 5, 0xFF, 0, LZMA_DECODE_OK},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(kPlain, std::vector<uint8_t>(c.bytes, c.fill), c.out_size);
    EXPECT_EQ(d.result, c.result) << c.name;
    EXPECT_EQ(d.written, 0u) << c.name;
  }
}

TEST(RangeDecoderStart, OutputSizeZeroDecodesNoSymbol) {
  const Decoded d = decode(kPlain, literal_stream({1, 2, 3}), 0);
  EXPECT_EQ(d.result, LZMA_DECODE_OK);
  for (uint32_t cell : d.cells) ASSERT_EQ(cell, 1024u) << "a bit was decoded";
}

TEST(RangeDecoderStart, FirstByteIsNotLookedAt) {
  const std::vector<uint8_t> bytes = {'f', 'i', 'r', 's', 't', 0, 0xFF, 0x80};
  std::vector<uint8_t> data = literal_stream(bytes);
  ASSERT_EQ(data[0], 0) << "the encoder writes 0 there";
  for (uint8_t first : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
    data[0] = first;
    const Decoded d = decode(kPlain, data, static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(d.result, LZMA_DECODE_OK) << int(first);
    EXPECT_EQ(d.out, bytes) << int(first);
  }
}

// Random mixes of symbols, each stream complete (flushed) and then one byte short.
TEST(RangeDecoderEnd, FinalCheckNeedsTheLastByte) {
  std::mt19937 gen(1);
  int failed_in_final_check = 0;  // output complete and right, last byte missing
  int failed_earlier = 0;
  for (int round = 0; round < 200; ++round) {
    TestEncoder enc({3, 0, 2});
    const int symbols = 1 + gen() % 40;
    for (int i = 0; i < symbols; ++i) {
      if (enc.expected().empty() || gen() % 3 == 0) {
        enc.literal(static_cast<uint8_t>(gen()));
      } else if (gen() % 2) {
        enc.match(2 + gen() % 20, gen() % enc.expected().size());
      } else {
        enc.short_rep();
      }
    }
    const std::vector<uint8_t> data = enc.finish();
    const uint32_t size = static_cast<uint32_t>(enc.expected().size());

    const Decoded whole = decode({3, 0, 2}, data, size);
    ASSERT_EQ(whole.result, LZMA_DECODE_OK) << "round " << round;
    ASSERT_EQ(whole.out, enc.expected()) << "round " << round;

    std::vector<uint8_t> longer = data;
    longer.insert(longer.end(), {0x5A, 0xA5, 0xFF});
    const Decoded trailing = decode({3, 0, 2}, longer, size);
    EXPECT_EQ(trailing.result, LZMA_DECODE_OK) << "bytes after the end, round " << round;
    EXPECT_EQ(trailing.out, enc.expected()) << "round " << round;

    const std::vector<uint8_t> short_by_one(data.begin(), data.end() - 1);
    const Decoded cut = decode({3, 0, 2}, short_by_one, size);
    EXPECT_EQ(cut.result, LZMA_DECODE_DATA_ERROR) << "round " << round;
    if (cut.out == enc.expected()) {
      ++failed_in_final_check;
    } else {
      ++failed_earlier;
    }
  }
  // Both ways of failing are reached by these streams.
  EXPECT_GT(failed_in_final_check, 0);
  EXPECT_GT(failed_earlier, 0);
}

// Cut anywhere, a stream gives the data error, and what was written is right so far.
TEST(RangeDecoderEnd, EveryTruncationIsADataError) {
  TestEncoder enc({1, 2, 2});
  enc.literals({'a', 'b', 'c', 'd', 'a', 'b'});
  enc.match(12, 3);
  enc.rep(1, 3);
  enc.literal('z');
  enc.short_rep();
  enc.match(273, 0);
  enc.literal('!');
  const std::vector<uint8_t> data = enc.finish();
  const auto& expected = enc.expected();
  for (size_t n = 0; n < data.size(); ++n) {
    const std::vector<uint8_t> prefix(data.begin(), data.begin() + n);
    const Decoded d = decode({1, 2, 2}, prefix, static_cast<uint32_t>(expected.size()));
    EXPECT_EQ(d.result, LZMA_DECODE_DATA_ERROR) << n << " bytes";
    EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), expected.begin())) << n << " bytes";
  }
}

// The cell values after runs of one bit value: 1024 moves by 1/32 of the way per bit and
// settles at 2017 (zeros) or 31 (ones).
TEST(RangeDecoderCells, AdaptAndSaturate) {
  struct Case {
    uint8_t byte;     // literal repeated
    int count;
    uint32_t cell;    // cell number in the workspace
    uint32_t value;
  } const cases[] = {
      {0xFF, 1, 0, 1056},            // IsMatch, state 0: one 0 bit
      {0xFF, 1, 1846 + 1, 992},      // first literal tree node: one 1 bit
      {0xFF, 1, 1846 + 3, 992},
      {0xFF, 1, 1846 + 255, 992},    // the eighth bit of 0xFF
      {0xFF, 1, 1846 + 2, 1024},     // not on the path
      {0x00, 1, 1846 + 1, 1056},
      {0x00, 1, 1846 + 128, 1056},   // the eighth bit of 0x00
      {0x00, 400, 0, 2017},
      {0x00, 400, 1846 + 64, 2017},
      {0xFF, 400, 1846 + 1, 31},
      {0xFF, 400, 1846 + 255, 31},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes(c.count, c.byte);
    const Decoded d = decode(kPlain, literal_stream(bytes), c.count);
    ASSERT_EQ(d.result, LZMA_DECODE_OK);
    ASSERT_EQ(d.out, bytes);
    EXPECT_EQ(d.cells[c.cell], c.value) << c.count << " x " << int(c.byte) << ", cell " << c.cell;
  }
}

}  // namespace
}  // namespace lzt
