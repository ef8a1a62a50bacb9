// A small LZMA encoder of symbols for the tests: a range encoder over the decoder's cell layout,
// so a test writes exactly the stream it needs (a literal, a match of a given length and
// distance, each repeated match, the short rep, the end marker), valid or not.
#pragma once

#include <stdint.h>

#include <vector>

namespace lzt {

// The workspace layout, in cells (the decoder's own numbering).
constexpr uint32_t kIsMatch = 0;
constexpr uint32_t kIsRep = 192;
constexpr uint32_t kIsRepG0 = 204;
constexpr uint32_t kIsRepG1 = 216;
constexpr uint32_t kIsRepG2 = 228;
constexpr uint32_t kIsRep0Long = 240;
constexpr uint32_t kPosSlot = 432;
constexpr uint32_t kSpecPos = 688;
constexpr uint32_t kAlign = 802;
constexpr uint32_t kLenCoder = 818;
constexpr uint32_t kRepLenCoder = 1332;
constexpr uint32_t kLiteral = 1846;

struct Props {
  uint32_t lc;
  uint32_t lp;
  uint32_t pb;
};

// The binary range encoder that the decoder's range decoder undoes.
class RangeEncoder {
 public:
  void encode_bit(uint32_t& cell, uint32_t bit);
  void encode_direct_bits(uint32_t value, uint32_t count);  // most significant first
  void encode_bit_tree(uint32_t* base, uint32_t count, uint32_t value);
  void encode_reverse_bit_tree(uint32_t* base, uint32_t count, uint32_t value);
  std::vector<uint8_t> finish();  // the usual five flush bytes

  // Bits coded so far (adaptive and direct), how often the coder took in a byte, and the number
  // of the bit (counted from 0) after which it last did: where a decoder needs the data's bytes.
  uint64_t bits() const { return bits_; }
  uint64_t normalizations() const { return normalizations_; }
  uint64_t last_normalized_bit() const { return last_normalized_bit_; }

 private:
  void normalize();  // after each bit
  void shift_low();

  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  std::vector<uint8_t> bytes_;
  uint64_t bits_ = 0;
  uint64_t normalizations_ = 0;
  uint64_t last_normalized_bit_ = 0;
};

// Codes symbols and follows them with its own copy of the output, state and distances, so
// that expected() is what a correct decoder writes (bytes a faulty back reference would read
// count as 0).
class TestEncoder {
 public:
  explicit TestEncoder(Props props);

  void literal(uint8_t byte);
  void literals(const std::vector<uint8_t>& bytes);
  void match(uint32_t length, uint32_t distance);  // new match; distance counted from 0
  void rep(uint32_t index, uint32_t length);       // repeated match with rep<index>, 0..3
  void short_rep();
  void end_marker();

  std::vector<uint8_t> finish();  // the range-coded data (no header)

  const std::vector<uint8_t>& expected() const { return out_; }
  const std::vector<uint32_t>& cells() const { return probs_; }
  uint32_t rep_value(uint32_t index) const { return reps_[index]; }  // distance + 1
  uint32_t state() const { return state_; }

 private:
  void encode_length(uint32_t coder, uint32_t length);
  void encode_distance(uint32_t length, uint32_t distance);
  void copy(uint32_t length);
  uint32_t pos_state() const;
  uint32_t* cell(uint32_t index) { return &probs_[index]; }

  Props props_;
  RangeEncoder rc_;
  std::vector<uint32_t> probs_;
  std::vector<uint8_t> out_;
  uint32_t state_ = 0;
  uint32_t reps_[4] = {1, 1, 1, 1};
};

// Codes data with a greedy matcher (hash chains, all four repeated matches, short reps), for
// properties that liblzma does not write, such as lc + lp above 4.
std::vector<uint8_t> encode_greedy(const std::vector<uint8_t>& data, Props props, bool end_marker);

// The properties byte of an LZMA-alone header.
inline uint8_t props_byte(Props p) { return static_cast<uint8_t>((p.pb * 5 + p.lp) * 9 + p.lc); }

}  // namespace lzt
