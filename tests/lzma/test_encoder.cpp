/*
 * Turns symbols into range-coded bits while keeping the model a decoder would hold: adaptive
 * cells, state, four distances and the output so far. Each symbol codes its bits from the context
 * before it, and only then moves the state and appends its bytes. encode_greedy drives the same
 * symbol calls from real data. finish() flushes the range coder, so it comes once, after the last
 * symbol.
 */
#include "tests/lzma/test_encoder.h"

#include <algorithm>

#include "lzma/lzma.h"

namespace lzt {
namespace {

constexpr uint32_t kProbOne = 2048;

// The state after each kind of symbol, written out as a table so that the decoder's computed
// transitions are checked against it.
enum Kind { kLiteralKind, kMatchKind, kRepKind, kShortRepKind };
// Rows are the current state, columns the Kind. States below 7 follow a literal, 7 and up a copy:
// a match from state 0 gives 7, and literals then lead through 4 and 1 back to 0.
constexpr uint8_t kNextState[12][4] = {
    {0, 7, 8, 9}, {0, 7, 8, 9}, {0, 7, 8, 9},    {0, 7, 8, 9},    {1, 7, 8, 9},    {2, 7, 8, 9},
    {3, 7, 8, 9}, {4, 10, 11, 11}, {5, 10, 11, 11}, {6, 10, 11, 11}, {4, 10, 11, 11}, {5, 10, 11, 11},
};
constexpr uint32_t kTop = 1u << 24;

}  // namespace

// ---- range encoder ----

void RangeEncoder::shift_low() {
  // A top byte of 0xFF could still be changed by a later carry, so it is just counted in
  // cache_size_. Otherwise the cached byte and the counted 0xFF bytes go out with the carry added:
  // cache 0x12, two pending 0xFF and a carry give 13 00 00.
  if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
    const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
    uint8_t pending = cache_;
    do {
      bytes_.push_back(static_cast<uint8_t>(pending + carry));
      pending = 0xFF;
    } while (--cache_size_ != 0);
    cache_ = static_cast<uint8_t>(low_ >> 24);
  }
  ++cache_size_;
  low_ = (low_ & 0x00FFFFFFu) << 8;
}

void RangeEncoder::normalize() {
  while (range_ < kTop) {
    range_ <<= 8;
    shift_low();
    ++normalizations_;
    last_normalized_bit_ = bits_;
  }
  ++bits_;
}

void RangeEncoder::encode_bit(uint32_t& cell, uint32_t bit) {
  // The cell is the chance of a 0 bit in 2048ths. From 1024 a 0 moves it to 1056 and a 1 to 992;
  // the shifts stop moving it at 2017 and 31, so neither part of the range becomes empty.
  const uint32_t bound = (range_ >> 11) * cell;
  if (bit == 0) {
    range_ = bound;
    cell += (kProbOne - cell) >> 5;
  } else {
    low_ += bound;
    range_ -= bound;
    cell -= cell >> 5;
  }
  normalize();
}

void RangeEncoder::encode_direct_bits(uint32_t value, uint32_t count) {
  while (count-- != 0) {
    range_ >>= 1;
    if ((value >> count) & 1) low_ += range_;
    normalize();
  }
}

// Node 1 is the root and base[0] stays unused. Value 5 in three bits visits nodes 1, 3 and 6.
void RangeEncoder::encode_bit_tree(uint32_t* base, uint32_t count, uint32_t value) {
  uint32_t node = 1;
  while (count-- != 0) {
    const uint32_t bit = (value >> count) & 1;
    encode_bit(base[node], bit);
    node = (node << 1) | bit;
  }
}

void RangeEncoder::encode_reverse_bit_tree(uint32_t* base, uint32_t count, uint32_t value) {
  uint32_t node = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t bit = (value >> i) & 1;
    encode_bit(base[node], bit);
    node = (node << 1) | bit;
  }
}

std::vector<uint8_t> RangeEncoder::finish() {
  // Four shifts move the bytes of low_ into the cache and the fifth pushes out the last of them.
  for (int i = 0; i < 5; ++i) shift_low();
  return bytes_;
}

// ---- symbol encoder ----

TestEncoder::TestEncoder(Props props)
    : props_(props), probs_(lzma_workspace_cells(props.lc, props.lp), 1024) {}

uint32_t TestEncoder::pos_state() const {
  return static_cast<uint32_t>(out_.size()) & ((1u << props_.pb) - 1);
}

void TestEncoder::literal(uint8_t byte) {
  const uint32_t pos = static_cast<uint32_t>(out_.size());
  rc_.encode_bit(*cell(kIsMatch + 16 * state_ + pos_state()), 0);
  const uint32_t prev = out_.empty() ? 0 : out_.back();
  // With lc 3 and lp 0, a previous byte of 0x61 picks coder 3. With lc 0 the shift by 8 leaves 0.
  const uint32_t coder = ((pos & ((1u << props_.lp) - 1)) << props_.lc) + (prev >> (8 - props_.lc));
  uint32_t* cells = cell(kLiteral + 0x300 * coder);
  uint32_t symbol = 1;
  bool matched = state_ >= 7;
  const uint32_t match_byte = reps_[0] <= pos ? out_[pos - reps_[0]] : 0;
  for (int i = 7; i >= 0; --i) {
    const uint32_t bit = (byte >> i) & 1;
    if (matched) {
      const uint32_t match_bit = (match_byte >> i) & 1;
      // Cells from 0x100 serve a match bit of 0, those from 0x200 a match bit of 1. The first bit
      // that differs from the match byte sends the rest to the plain cells.
      rc_.encode_bit(cells[0x100 + (match_bit << 8) + symbol], bit);
      matched = match_bit == bit;
    } else {
      rc_.encode_bit(cells[symbol], bit);
    }
    symbol = (symbol << 1) | bit;
  }
  out_.push_back(byte);
  state_ = kNextState[state_][kLiteralKind];
}

void TestEncoder::literals(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) literal(b);
}

// Lengths 2 to 9, 10 to 17 and 18 to 273 each have a tree, the first two split by position state.
// Length 20 codes 1, 1, then 2 in the last tree. It must run before copy(), which changes
// pos_state().
void TestEncoder::encode_length(uint32_t coder, uint32_t length) {
  uint32_t* c = cell(coder);
  const uint32_t ps = pos_state();
  uint32_t value = length - 2;
  if (value < 8) {
    rc_.encode_bit(c[0], 0);
    rc_.encode_bit_tree(c + 2 + 8 * ps, 3, value);
    return;
  }
  rc_.encode_bit(c[0], 1);
  value -= 8;
  if (value < 8) {
    rc_.encode_bit(c[1], 0);
    rc_.encode_bit_tree(c + 130 + 8 * ps, 3, value);
    return;
  }
  rc_.encode_bit(c[1], 1);
  rc_.encode_bit_tree(c + 258, 8, value - 8);
}

void TestEncoder::encode_distance(uint32_t length, uint32_t distance) {
  const uint32_t tree = std::min<uint32_t>(length - 2, 3);
  // The slot holds the top bit's place and the bit below it. Distance 100 has top bit 6 and a 1
  // below: slot 13, base 96, remainder 4 in five bits.
  uint32_t slot = distance;
  if (distance >= 4) {
    uint32_t top = 31;
    while (((distance >> top) & 1) == 0) --top;
    slot = 2 * top + ((distance >> (top - 1)) & 1);
  }
  rc_.encode_bit_tree(cell(kPosSlot + 64 * tree), 6, slot);
  if (slot < 4) return;
  const uint32_t footer_bits = (slot >> 1) - 1;
  const uint32_t base = (2 | (slot & 1)) << footer_bits;
  const uint32_t reduced = distance - base;
  if (slot < 14) {
    // The extra minus 1 makes up for the unused node 0: slot 4 starts at kSpecPos - 1, so its root
    // is kSpecPos itself.
    rc_.encode_reverse_bit_tree(cell(kSpecPos + base - slot - 1), footer_bits, reduced);
  } else {
    // Distance 1000 is slot 19 with base 768; the remainder 232 goes out as 14 in four direct bits
    // and 8 in the align tree.
    rc_.encode_direct_bits(reduced >> 4, footer_bits - 4);
    rc_.encode_reverse_bit_tree(cell(kAlign), 4, reduced & 15);
  }
}

void TestEncoder::copy(uint32_t length) {
  // Going byte by byte lets a copy read what it has just written, when the length exceeds the
  // distance.
  for (uint32_t i = 0; i < length; ++i) {
    const size_t pos = out_.size();
    out_.push_back(reps_[0] <= pos ? out_[pos - reps_[0]] : 0);
  }
}

void TestEncoder::match(uint32_t length, uint32_t distance) {
  rc_.encode_bit(*cell(kIsMatch + 16 * state_ + pos_state()), 1);
  rc_.encode_bit(*cell(kIsRep + state_), 0);
  encode_length(kLenCoder, length);
  encode_distance(length, distance);
  reps_[3] = reps_[2];
  reps_[2] = reps_[1];
  reps_[1] = reps_[0];
  reps_[0] = distance + 1;
  state_ = kNextState[state_][kMatchKind];
  copy(length);
}

// Coded as a match of length 2 with the largest distance. State, distances and output stay as they
// were.
void TestEncoder::end_marker() {
  rc_.encode_bit(*cell(kIsMatch + 16 * state_ + pos_state()), 1);
  rc_.encode_bit(*cell(kIsRep + state_), 0);
  encode_length(kLenCoder, 2);
  encode_distance(2, 0xFFFFFFFFu);
}

void TestEncoder::rep(uint32_t index, uint32_t length) {
  const uint32_t ps = pos_state();
  rc_.encode_bit(*cell(kIsMatch + 16 * state_ + ps), 1);
  rc_.encode_bit(*cell(kIsRep + state_), 1);
  // rep0 is told from the short rep by one more bit; indexes 1, 2 and 3 code as 10, 110 and 111.
  if (index == 0) {
    rc_.encode_bit(*cell(kIsRepG0 + state_), 0);
    rc_.encode_bit(*cell(kIsRep0Long + 16 * state_ + ps), 1);
  } else {
    rc_.encode_bit(*cell(kIsRepG0 + state_), 1);
    if (index == 1) {
      rc_.encode_bit(*cell(kIsRepG1 + state_), 0);
    } else {
      rc_.encode_bit(*cell(kIsRepG1 + state_), 1);
      rc_.encode_bit(*cell(kIsRepG2 + state_), index - 2);
    }
    const uint32_t distance = reps_[index];
    // Moves the chosen distance to the front and keeps the others in order: index 2 turns 2, 21,
    // 5, 10 into 5, 2, 21, 10.
    for (uint32_t i = index; i > 0; --i) reps_[i] = reps_[i - 1];
    reps_[0] = distance;
  }
  encode_length(kRepLenCoder, length);
  state_ = kNextState[state_][kRepKind];
  copy(length);
}

void TestEncoder::short_rep() {
  const uint32_t ps = pos_state();
  rc_.encode_bit(*cell(kIsMatch + 16 * state_ + ps), 1);
  rc_.encode_bit(*cell(kIsRep + state_), 1);
  rc_.encode_bit(*cell(kIsRepG0 + state_), 0);
  rc_.encode_bit(*cell(kIsRep0Long + 16 * state_ + ps), 0);
  state_ = kNextState[state_][kShortRepKind];
  copy(1);
}

std::vector<uint8_t> TestEncoder::finish() { return rc_.finish(); }

// ---- greedy matcher ----

std::vector<uint8_t> encode_greedy(const std::vector<uint8_t>& data, Props props, bool end_marker) {
  constexpr uint32_t kMaxLen = 273;
  constexpr uint32_t kHashBits = 16;
  constexpr uint32_t kChainDepth = 32;
  TestEncoder enc(props);
  const uint32_t size = static_cast<uint32_t>(data.size());
  // head has the newest position for each hash and chain the one before it; -1 ends the list. Hash
  // collisions do no harm, as length_at compares the bytes.
  std::vector<int32_t> head(1u << kHashBits, -1);
  std::vector<int32_t> chain(size, -1);
  auto hash_at = [&](uint32_t p) {
    return ((data[p] << 16 | data[p + 1] << 8 | data[p + 2]) * 2654435761u) >> (32 - kHashBits);
  };
  auto insert = [&](uint32_t p) {
    if (p + 3 > size) return;
    const uint32_t h = hash_at(p);
    chain[p] = head[h];
    head[h] = static_cast<int32_t>(p);
  };
  auto length_at = [&](uint32_t p, uint32_t distance) {
    const uint32_t limit = std::min(kMaxLen, size - p);
    uint32_t n = 0;
    while (n < limit && data[p + n] == data[p + n - distance - 1]) ++n;
    return n;
  };

  uint32_t pos = 0;
  while (pos < size) {
    uint32_t rep_len = 0, rep_index = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      // At position 0 this skips all four, which start at 1.
      if (enc.rep_value(i) > pos) continue;
      const uint32_t n = length_at(pos, enc.rep_value(i) - 1);
      if (n > rep_len) {
        rep_len = n;
        rep_index = i;
      }
    }
    uint32_t match_len = 0, match_distance = 0;
    if (pos + 3 <= size) {
      int32_t candidate = head[hash_at(pos)];
      for (uint32_t depth = 0; candidate >= 0 && depth < kChainDepth; ++depth) {
        const uint32_t distance = pos - static_cast<uint32_t>(candidate) - 1;
        const uint32_t n = length_at(pos, distance);
        if (n > match_len) {
          match_len = n;
          match_distance = distance;
        }
        candidate = chain[candidate];
      }
    }
    uint32_t step = 1;
    // A repeated match wins even when one byte shorter, as it codes no distance: 5 beats a new
    // match of 6, but not one of 7.
    if (rep_len >= 2 && rep_len + 1 >= match_len) {
      enc.rep(rep_index, rep_len);
      step = rep_len;
    } else if (match_len >= 3) {
      enc.match(match_len, match_distance);
      step = match_len;
    } else if (pos > 0 && data[pos] == data[pos - enc.rep_value(0)]) {
      enc.short_rep();
    } else {
      enc.literal(data[pos]);
    }
    // Positions inside a copy are entered too, so later matches can start there. Entering them
    // after coding keeps every candidate before pos.
    for (uint32_t i = 0; i < step; ++i) insert(pos + i);
    pos += step;
  }
  if (end_marker) enc.end_marker();
  return enc.finish();
}

}  // namespace lzt
