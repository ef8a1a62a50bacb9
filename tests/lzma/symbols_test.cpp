// Symbols written one by one with the test encoder: literals, new matches with their lengths
// and distances, the four repeated matches, the short rep and the end marker, with the checks
// that guard them and the cut at the output size.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <random>

#include "tests/lzma/harness.h"
#include "tests/lzma/samples.h"
#include "tests/lzma/test_encoder.h"

namespace lzt {
namespace {

constexpr Props kDefault{3, 0, 2};

// The output that a list of copies must give, built from explicit distances alone.
std::vector<uint8_t> copied(std::vector<uint8_t> out, uint32_t distance, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) out.push_back(out[out.size() - 1 - distance]);
  return out;
}

std::vector<uint8_t> bytes_of(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// ---- literals ----

// The matched walk of 0xA0 against the match byte 0xA5: five agreeing bits on the matched
// cells, the sixth (a 0 against a 1) on cell 564, then two plain bits.
TEST(Literal, MatchedWalkCells) {
  TestEncoder enc({0, 0, 0});
  enc.literal(0xA5);
  enc.short_rep();  // state 9: the next literal is matched against the byte rep0 back (0xA5)
  enc.literal(0xA0);
  const Decoded d = decode({0, 0, 0}, enc.finish(), 3);
  ASSERT_EQ(d.result, LZMA_DECODE_OK);
  ASSERT_EQ(d.out, (std::vector<uint8_t>{0xA5, 0xA5, 0xA0}));
  struct Step {
    uint32_t cell;  // in the literal coder
    uint32_t bit;
  } const steps[] = {{513, 1}, {259, 0}, {518, 1}, {269, 0}, {282, 0}, {564, 0}, {104, 0}, {208, 0}};
  for (const auto& s : steps) {
    EXPECT_EQ(d.cells[1846 + s.cell], s.bit ? 992u : 1056u) << "coder cell " << s.cell;
  }
  // The plain walk of the first 0xA5 went through 1, 3, 6, 13, 26, 52, 105 and 210; nothing
  // else in the coder was used.
  int touched = 0;
  for (uint32_t i = 0; i < 0x300; ++i) touched += d.cells[1846 + i] != 1024;
  EXPECT_EQ(touched, 16);
}

// The coder of a literal: the low lp bits of its position above the top lc bits of the byte
// before it.
TEST(Literal, CoderChoice) {
  struct Case {
    Props props;
    uint8_t first;   // written at position 0 (coder 0)
    uint32_t coder;  // of the second literal, at position 1
  } const cases[] = {
      {{0, 0, 0}, 0xFF, 0},          {{3, 0, 2}, 0xE0, 7},        {{8, 0, 0}, 0xA7, 0xA7},
      {{0, 4, 0}, 0xFF, 1},          {{1, 2, 2}, 0x80, (1 << 1) + 1},
      {{8, 4, 4}, 0x3C, (1 << 8) + 0x3C}, {{4, 4, 0}, 0x9F, (1 << 4) + 9},
  };
  for (const auto& c : cases) {
    TestEncoder enc(c.props);
    enc.literal(c.first);
    enc.literal(0x01);  // its first two bits are 0: coder cell 2 moves to 1056
    const Decoded d = decode(c.props, enc.finish(), 2);
    ASSERT_EQ(d.result, LZMA_DECODE_OK) << describe(c.props);
    ASSERT_EQ(d.out, (std::vector<uint8_t>{c.first, 0x01})) << describe(c.props);
    EXPECT_EQ(d.cells[1846 + 0x300 * c.coder + 2], 1056u) << describe(c.props);
  }
}

// ---- matches, repeated matches, short reps: their checks ----

struct SymbolCase {
  const char* name;
  std::vector<uint8_t> literals;              // written first
  std::function<void(TestEncoder&)> symbol;   // then this
  uint32_t out_size;
  lzma_result result;
  std::vector<uint8_t> output;                // what must be written
};

void run_cases(const std::vector<SymbolCase>& cases, Props props = kDefault) {
  for (const auto& c : cases) {
    TestEncoder enc(props);
    enc.literals(c.literals);
    c.symbol(enc);
    enc.literal('#');  // a symbol after it, which a stopped decoder never reaches
    const Decoded d = decode(props, enc.finish(), c.out_size);
    EXPECT_EQ(d.result, c.result) << c.name;
    EXPECT_EQ(d.out, c.output) << c.name;
  }
}

TEST(Match, DistanceMustLieInTheOutput) {
  const std::vector<uint8_t> five = bytes_of("abcde");
  const std::vector<uint8_t> none;
  run_cases({
      {"match at position 0", none, [](TestEncoder& e) { e.match(2, 0); }, 10, LZMA_DECODE_DATA_ERROR, none},
      {"rep0 at position 0", none, [](TestEncoder& e) { e.rep(0, 2); }, 10, LZMA_DECODE_DATA_ERROR, none},
      {"rep1 at position 0", none, [](TestEncoder& e) { e.rep(1, 5); }, 10, LZMA_DECODE_DATA_ERROR, none},
      {"rep2 at position 0", none, [](TestEncoder& e) { e.rep(2, 9); }, 10, LZMA_DECODE_DATA_ERROR, none},
      {"rep3 at position 0", none, [](TestEncoder& e) { e.rep(3, 273); }, 10, LZMA_DECODE_DATA_ERROR, none},
      {"short rep at position 0", none, [](TestEncoder& e) { e.short_rep(); }, 10, LZMA_DECODE_DATA_ERROR,
       none},
      {"distance 4 after five bytes", five, [](TestEncoder& e) { e.match(3, 4); }, 9, LZMA_DECODE_OK,
       bytes_of("abcdeabc#")},
      {"distance 5 after five bytes", five, [](TestEncoder& e) { e.match(3, 5); }, 20,
       LZMA_DECODE_DATA_ERROR, five},
      {"distance 1000 after five bytes", five, [](TestEncoder& e) { e.match(3, 1000); }, 20,
       LZMA_DECODE_DATA_ERROR, five},
      {"distance 0xFFFFFFFE, no end marker", five, [](TestEncoder& e) { e.match(2, 0xFFFFFFFEu); },
       20, LZMA_DECODE_DATA_ERROR, five},
  });
}

TEST(Match, OverlappingCopies) {
  run_cases({
      {"distance 0 repeats one byte", bytes_of("x"), [](TestEncoder& e) { e.match(10, 0); }, 11,
       LZMA_DECODE_OK, bytes_of("xxxxxxxxxxx")},
      {"distance 2 repeats three bytes", bytes_of("ABC"), [](TestEncoder& e) { e.match(9, 2); },
       12, LZMA_DECODE_OK, bytes_of("ABCABCABCABC")},
      {"short rep after one byte", bytes_of("x"), [](TestEncoder& e) { e.short_rep(); }, 3,
       LZMA_DECODE_OK, bytes_of("xx#")},
      {"rep0 before any match", bytes_of("AB"), [](TestEncoder& e) { e.rep(0, 4); }, 6, LZMA_DECODE_OK,
       bytes_of("ABBBBB")},
      {"rep1 before any match", bytes_of("AB"), [](TestEncoder& e) { e.rep(1, 4); }, 6, LZMA_DECODE_OK,
       bytes_of("ABBBBB")},
      {"rep2 before any match", bytes_of("AB"), [](TestEncoder& e) { e.rep(2, 4); }, 6, LZMA_DECODE_OK,
       bytes_of("ABBBBB")},
      {"rep3 before any match", bytes_of("AB"), [](TestEncoder& e) { e.rep(3, 4); }, 6, LZMA_DECODE_OK,
       bytes_of("ABBBBB")},
  });
}

TEST(Match, CutAtTheOutputSize) {
  const std::vector<uint8_t> five = bytes_of("abcde");
  run_cases({
      {"match of 200 into 50", five, [](TestEncoder& e) { e.match(200, 0); }, 50, LZMA_DECODE_OK,
       copied(five, 0, 45)},
      {"match of 200 into 6", five, [](TestEncoder& e) { e.match(200, 0); }, 6, LZMA_DECODE_OK,
       bytes_of("abcdee")},
      {"repeated match of 273 into 7", five, [](TestEncoder& e) { e.rep(2, 273); }, 7, LZMA_DECODE_OK,
       bytes_of("abcdeee")},
      {"short rep as the last byte", five, [](TestEncoder& e) { e.short_rep(); }, 6, LZMA_DECODE_OK,
       bytes_of("abcdee")},
      {"output size before the match", five, [](TestEncoder& e) { e.match(2, 0xFFFFFFFEu); }, 5,
       LZMA_DECODE_OK, five},
  });
}

TEST(Match, EndMarker) {
  const std::vector<uint8_t> nine = bytes_of("123456789");
  const std::vector<uint8_t> none;
  auto marker = [](TestEncoder& e) { e.end_marker(); };
  run_cases({
      {"marker after nine bytes, room for 100", nine, marker, 100, LZMA_DECODE_OK, nine},
      {"marker after nine bytes, room for nine", nine, marker, 9, LZMA_DECODE_OK, nine},
      {"marker after nine bytes, room for four", nine, marker, 4, LZMA_DECODE_OK, bytes_of("1234")},
      {"marker as the first symbol", none, marker, 100, LZMA_DECODE_OK, none},
      {"marker as the first symbol, no room", none, marker, 0, LZMA_DECODE_OK, none},
      {"marker after a match", nine, [](TestEncoder& e) { e.match(3, 8); e.end_marker(); }, 100,
       LZMA_DECODE_OK, copied(nine, 8, 3)},
  });
}

// Each length through each of the three trees, copied from a few distances.
TEST(Match, Lengths) {
  const std::vector<uint8_t> start = bytes_of("0123456789abcdefghijklmnopqrstuvwxyz");
  for (uint32_t length : {2u, 3u, 4u, 5u, 9u, 10u, 17u, 18u, 200u, 273u}) {
    for (uint32_t distance : {0u, 3u, 35u}) {
      for (bool rep : {false, true}) {
        TestEncoder enc(kDefault);
        enc.literals(start);
        enc.match(2, distance);
        if (rep) {
          enc.rep(0, length);
        } else {
          enc.match(length, distance);
        }
        const std::vector<uint8_t> expected = copied(copied(start, distance, 2), distance, length);
        const Decoded d = decode(kDefault, enc.finish(), static_cast<uint32_t>(expected.size()));
        EXPECT_EQ(d.result, LZMA_DECODE_OK) << length << " " << distance << " " << rep;
        EXPECT_EQ(d.out, expected) << length << " " << distance << " " << rep;
      }
    }
  }
}

// A distance of every slot, with the edges of the slots: none, SpecPos, direct bits.
TEST(Match, DistancesOfEverySlot) {
  const std::vector<uint8_t> start = random_bytes((1u << 22) + 4096, 3);
  std::vector<uint32_t> distances = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 23, 24, 31, 32,
                                     47, 48, 63, 64, 95, 96, 127, 128, 129, 191, 192, 255, 256};
  for (uint32_t bit = 9; (1u << (bit + 1)) < start.size(); ++bit) {
    distances.push_back((1u << bit) - 1);
    distances.push_back(1u << bit);
    distances.push_back((3u << (bit - 1)) + 0x5A5 % (1u << (bit - 1)));
  }
  TestEncoder enc(kDefault);
  enc.literals(start);
  std::vector<uint8_t> expected = start;
  for (uint32_t distance : distances) {
    enc.match(4, distance);
    expected = copied(expected, distance, 4);
    enc.literal(0x33);  // a matched literal after each
    expected.push_back(0x33);
  }
  const Decoded d = decode(kDefault, enc.finish(), static_cast<uint32_t>(expected.size()), false);
  ASSERT_EQ(d.result, LZMA_DECODE_OK);
  ASSERT_EQ(d.out.size(), expected.size());
  for (size_t i = start.size(); i < expected.size(); ++i) {
    ASSERT_EQ(d.out[i], expected[i]) << "byte " << i;
  }
}

// When the last direct bit of a distance is 1 and only 0 bits follow it to the end of the
// stream (Align bits 0, output full), the flushed code lies exactly on the halved range: that
// bit must still decode as 1.
TEST(Match, DirectBitWithCodeOnTheHalvedRange) {
  for (uint32_t distance : {128u + (1u << 4), 4096u + (1u << 4), 4096u + (3u << 4)}) {
    std::vector<uint8_t> start(distance + 7);
    for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<uint8_t>(i * 7 + i / 256);
    TestEncoder enc(kDefault);
    enc.literals(start);
    enc.match(5, distance);
    const std::vector<uint8_t> expected = copied(start, distance, 5);
    const Decoded d = decode(kDefault, enc.finish(), static_cast<uint32_t>(expected.size()));
    EXPECT_EQ(d.result, LZMA_DECODE_OK) << distance;
    EXPECT_TRUE(d.out == expected) << distance;
  }
}

// The distance history: new matches of 9, 4, 20 and 1 leave rep0..rep3 = 2, 21, 5, 10; then
// rep3, rep2, rep1, rep0 and a short rep reorder them as the table says.
TEST(RepeatedMatch, History) {
  std::vector<uint8_t> start(40);
  for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<uint8_t>(0x40 + i);
  TestEncoder enc(kDefault);
  enc.literals(start);
  std::vector<uint8_t> expected = start;
  for (uint32_t distance : {9u, 4u, 20u, 1u}) {
    enc.match(2, distance);
    expected = copied(expected, distance, 2);
  }
  ASSERT_EQ(enc.rep_value(0), 2u);
  ASSERT_EQ(enc.rep_value(1), 21u);
  ASSERT_EQ(enc.rep_value(2), 5u);
  ASSERT_EQ(enc.rep_value(3), 10u);
  struct Step {
    int rep;            // 0..3, or -1 for the short rep
    uint32_t distance;  // the one it must copy from
  } const steps[] = {{3, 9}, {2, 20}, {1, 9}, {0, 9}, {-1, 9}, {1, 20}, {-1, 20}};
  for (const auto& s : steps) {
    if (s.rep < 0) {
      enc.short_rep();
      expected = copied(expected, s.distance, 1);
    } else {
      enc.rep(s.rep, 3);
      expected = copied(expected, s.distance, 3);
    }
  }
  const Decoded d = decode(kDefault, enc.finish(), static_cast<uint32_t>(expected.size()));
  EXPECT_EQ(d.result, LZMA_DECODE_OK);
  EXPECT_EQ(d.out, expected);
}

// ---- random symbols against the encoder's own model ----

// Seeded random streams of every kind of symbol; the decoder must give the encoder's output
// and leave every cell as the encoder left it (same cells used, same transitions).
TEST(Symbols, RandomStreamsOverProperties) {
  const Props props[] = {{0, 0, 0}, {3, 0, 2}, {1, 2, 2}, {8, 0, 0}, {0, 4, 0}, {0, 0, 4},
                         {4, 4, 4}, {8, 4, 4}, {5, 3, 1}, {2, 1, 3}};
  std::mt19937 gen(5);
  for (const Props& p : props) {
    for (int round = 0; round < 8; ++round) {
      TestEncoder enc(p);
      const int symbols = 50 + gen() % 400;
      for (int i = 0; i < symbols; ++i) {
        const uint32_t size = static_cast<uint32_t>(enc.expected().size());
        const uint32_t kind = size == 0 ? 0 : gen() % 6;
        const uint32_t length = gen() % 4 ? 2 + gen() % 16 : 2 + gen() % 272;
        switch (kind) {
          case 0:
          case 1:
            enc.literal(static_cast<uint8_t>(gen() % 3 ? gen() % 8 : gen()));
            break;
          case 2:
            enc.match(length, gen() % 2 ? gen() % std::min(size, 16u) : gen() % size);
            break;
          case 3:
            enc.short_rep();
            break;
          default:
            enc.rep(gen() % 4, length);
            break;
        }
      }
      const bool marker = round % 2;
      if (marker) enc.end_marker();
      const uint32_t size = static_cast<uint32_t>(enc.expected().size());
      const Decoded d = decode(p, enc.finish(), marker ? size + 17 : size);
      ASSERT_EQ(d.result, LZMA_DECODE_OK) << describe(p) << " round " << round;
      ASSERT_EQ(d.out, enc.expected()) << describe(p) << " round " << round;
      ASSERT_EQ(d.cells, enc.cells()) << describe(p) << " round " << round;
    }
  }
}

}  // namespace
}  // namespace lzt
