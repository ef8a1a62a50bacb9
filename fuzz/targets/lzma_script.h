// A script of LZMA symbols turned into range-coded data, with the output and outcome that a
// correct decoder gives for it. The fuzzer mutates scripts instead of coded bytes, so every
// input is a well-formed stream whose result is known exactly, whatever symbols, states and
// distances it reaches, for any lc, lp and pb.
//
// The script is read one command byte at a time, low three bits the kind:
//   0, 1, 2  literal; the next byte is its value
//   3        new match: length, then 1 to 4 distance bytes (bits 4..5 of the command + 1);
//            bit 6 set: a distance at or past the bytes written, which must fail
//   4        repeated match of rep0..rep3 (bits 3..4), then a length
//   5        short rep
//   6        end marker
//   7        literal equal to the match byte (all bits of a matched literal agree)
// A length is one more byte: 2 + the byte, or with bit 7 of the command set 258 + the byte
// modulo 16. A byte read past the end of the script is 0.
//
// Coding stops after the first symbol that must fail (a distance beyond the output, a short
// rep or repeated match at position 0), after an end marker, and once the output size is
// reached; a script that ends before either gets an end marker. The coder then writes the usual
// five flush bytes. Besides the output and the outcome it gives how much a correct decoder
// writes when the data's last byte is missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <vector>

#include "lzma/lzma.h"
#include "tests/lzma/test_encoder.h"

namespace lzma_script {

using lzt::kAlign;
using lzt::kIsMatch;
using lzt::kIsRep;
using lzt::kIsRep0Long;
using lzt::kIsRepG0;
using lzt::kIsRepG1;
using lzt::kIsRepG2;
using lzt::kLenCoder;
using lzt::kLiteral;
using lzt::kPosSlot;
using lzt::kRepLenCoder;
using lzt::kSpecPos;

struct result {
  std::vector<uint8_t> data;    // the range-coded data
  std::vector<uint8_t> output;  // what a correct decoder writes
  bool data_error = false;      // a correct decoder reports the data error
  // Without the data's last byte a correct decoder always reports the data error, having
  // written this many bytes of the output.
  size_t written_without_last_byte = 0;
};

class encoder {
 public:
  // cells: the encoder's own copy of the workspace, kept by the caller from run to run.
  encoder(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t out_size, std::vector<uint32_t>& cells)
      : lc_(lc), lp_mask_((1u << lp) - 1), pb_mask_((1u << pb) - 1), out_size_(out_size),
        cells_(cells) {
    // wmemset: one fast fill of up to 3.1 million cells (wchar_t is 32 bits here).
    static_assert(sizeof(wchar_t) == sizeof(uint32_t), "cells filled as wide characters");
    cells_.resize(lzma_workspace_cells(lc, lp));
    std::wmemset(reinterpret_cast<wchar_t*>(cells_.data()), 1024, cells_.size());
  }

  result run(const uint8_t* script, size_t size) {
    script_ = script;
    size_ = size;
    result r;
    while (!done_ && pos_ < size_ && out_.size() < out_size_) step(r);
    if (!done_ && out_.size() < out_size_) end_marker();
    r.written_without_last_byte = written_without_last_byte();
    r.data = rc_.finish();
    r.output = std::move(out_);
    return r;
  }

  // The decoder takes in a byte at the normalisation before a bit where the coder took one in
  // after the bit before, and the five start bytes first; so the data's last byte is the one
  // the coder's last normalisation gave. If that came after the last bit, the decoder misses
  // it in the final check, with the whole output written; else at the next bit, inside a
  // symbol of which nothing is written. With no normalisation at all the data are the five
  // start bytes and the start fails.
  size_t written_without_last_byte() const {
    if (rc_.normalizations() == 0) return 0;
    const uint64_t failing_bit = rc_.last_normalized_bit() + 1;
    if (failing_bit == rc_.bits()) return out_.size();
    size_t written = 0;
    for (const symbol_start& s : symbols_) {
      if (s.first_bit > failing_bit) break;
      written = s.written_before;
    }
    return written;
  }

 private:
  struct symbol_start {
    uint64_t first_bit;
    size_t written_before;
  };
  // Called first by every symbol.
  void begin_symbol() { symbols_.push_back({rc_.bits(), out_.size()}); }

  uint8_t next() { return pos_ < size_ ? script_[pos_++] : 0; }
  uint32_t now() const { return static_cast<uint32_t>(out_.size()); }
  uint32_t pos_state() const { return now() & pb_mask_; }

  void step(result& r) {
    const uint8_t c = next();
    switch (c & 7) {
      case 0:
      case 1:
      case 2:
        literal(next());
        break;
      case 7:
        literal(state_ >= 7 ? out_[now() - rep_[0]] : next());
        break;
      case 3: {
        const uint32_t len = length(c);
        const uint32_t n = ((c >> 4) & 3) + 1;
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; i++) v |= uint32_t(next()) << (8 * i);
        uint32_t distance;
        if (c & 0x40) {
          const uint64_t beyond = uint64_t(now()) + v;
          distance = beyond > 0xFFFFFFFEu ? 0xFFFFFFFEu : uint32_t(beyond);
        } else {
          distance = now() == 0 ? v % 0xFFFFFFFFu : v % now();
        }
        match(len, distance, r);
        break;
      }
      case 4:
        rep_match((c >> 3) & 3, length(c), r);
        break;
      case 5:
        short_rep(r);
        break;
      case 6:
        end_marker();
        break;
    }
  }

  uint32_t length(uint8_t c) {
    const uint8_t b = next();
    return (c & 0x80) ? 258 + b % 16 : 2 + b;
  }

  void literal(uint8_t value) {
    begin_symbol();
    const uint32_t prev = out_.empty() ? 0 : out_.back();
    rc_.encode_bit(cells_[kIsMatch + 16 * state_ + pos_state()], 0);
    uint32_t* coder =
        &cells_[kLiteral + 0x300 * (((now() & lp_mask_) << lc_) + (prev >> (8 - lc_)))];
    uint32_t index = 1;
    int i = 7;
    if (state_ >= 7) {
      uint32_t match_byte = out_[now() - rep_[0]];
      for (; i >= 0; i--) {
        const uint32_t match_bit = (match_byte >> i) & 1;
        const uint32_t b = (value >> i) & 1;
        rc_.encode_bit(coder[0x100 + (match_bit << 8) + index], b);
        index = 2 * index + b;
        if (b != match_bit) {
          i--;
          break;
        }
      }
    }
    for (; i >= 0; i--) {
      const uint32_t b = (value >> i) & 1;
      rc_.encode_bit(coder[index], b);
      index = 2 * index + b;
    }
    out_.push_back(value);
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
  }

  void tree(uint32_t base, uint32_t bits, uint32_t value) {
    rc_.encode_bit_tree(&cells_[base], bits, value);
  }
  void reverse_tree(uint32_t base, uint32_t bits, uint32_t value) {
    rc_.encode_reverse_bit_tree(&cells_[base], bits, value);
  }

  void len(uint32_t coder, uint32_t length) {
    const uint32_t l = length - 2;
    if (l < 8) {
      rc_.encode_bit(cells_[coder], 0);
      tree(coder + 2 + 8 * pos_state(), 3, l);
    } else if (l < 16) {
      rc_.encode_bit(cells_[coder], 1);
      rc_.encode_bit(cells_[coder + 1], 0);
      tree(coder + 130 + 8 * pos_state(), 3, l - 8);
    } else {
      rc_.encode_bit(cells_[coder], 1);
      rc_.encode_bit(cells_[coder + 1], 1);
      tree(coder + 258, 8, l - 16);
    }
  }

  void distance_bits(uint32_t length, uint32_t distance) {
    const uint32_t len_state = length - 2 < 3 ? length - 2 : 3;
    uint32_t slot = distance;
    if (distance >= 4) {
      const uint32_t top = 31 - __builtin_clz(distance);
      slot = 2 * top + ((distance >> (top - 1)) & 1);
    }
    tree(kPosSlot + 64 * len_state, 6, slot);
    if (slot < 4) return;
    const uint32_t footer = (slot >> 1) - 1;
    const uint32_t base = (2 | (slot & 1)) << footer;
    const uint32_t reduced = distance - base;
    if (slot < 14) {
      reverse_tree(kSpecPos + base - slot - 1, footer, reduced);
    } else {
      rc_.encode_direct_bits(reduced >> 4, footer - 4);
      reverse_tree(kAlign, 4, reduced & 15);
    }
  }

  // Copies from rep0 back, cut at the output size.
  void copy(uint32_t length) {
    for (uint32_t i = 0; i < length && now() < out_size_; i++) out_.push_back(out_[now() - rep_[0]]);
  }

  void match(uint32_t length, uint32_t distance, result& r) {
    begin_symbol();
    rc_.encode_bit(cells_[kIsMatch + 16 * state_ + pos_state()], 1);
    rc_.encode_bit(cells_[kIsRep + state_], 0);
    len(kLenCoder, length);
    distance_bits(length, distance);
    state_ = state_ < 7 ? 7 : 10;
    rep_[3] = rep_[2];
    rep_[2] = rep_[1];
    rep_[1] = rep_[0];
    rep_[0] = distance + 1;
    if (now() < rep_[0]) return fail(r);
    copy(length);
  }

  void rep_match(uint32_t which, uint32_t length, result& r) {
    begin_symbol();
    rc_.encode_bit(cells_[kIsMatch + 16 * state_ + pos_state()], 1);
    rc_.encode_bit(cells_[kIsRep + state_], 1);
    if (which == 0) {
      rc_.encode_bit(cells_[kIsRepG0 + state_], 0);
      rc_.encode_bit(cells_[kIsRep0Long + 16 * state_ + pos_state()], 1);
    } else {
      rc_.encode_bit(cells_[kIsRepG0 + state_], 1);
      if (which == 1) {
        rc_.encode_bit(cells_[kIsRepG1 + state_], 0);
      } else {
        rc_.encode_bit(cells_[kIsRepG1 + state_], 1);
        rc_.encode_bit(cells_[kIsRepG2 + state_], which == 2 ? 0 : 1);
      }
      const uint32_t d = rep_[which];
      for (uint32_t i = which; i > 0; i--) rep_[i] = rep_[i - 1];
      rep_[0] = d;
    }
    len(kRepLenCoder, length);
    state_ = state_ < 7 ? 8 : 11;
    if (now() < rep_[0]) return fail(r);
    copy(length);
  }

  void short_rep(result& r) {
    begin_symbol();
    rc_.encode_bit(cells_[kIsMatch + 16 * state_ + pos_state()], 1);
    rc_.encode_bit(cells_[kIsRep + state_], 1);
    rc_.encode_bit(cells_[kIsRepG0 + state_], 0);
    rc_.encode_bit(cells_[kIsRep0Long + 16 * state_ + pos_state()], 0);
    if (now() == 0) return fail(r);
    state_ = state_ < 7 ? 9 : 11;
    out_.push_back(out_[now() - rep_[0]]);
  }

  void end_marker() {
    begin_symbol();
    rc_.encode_bit(cells_[kIsMatch + 16 * state_ + pos_state()], 1);
    rc_.encode_bit(cells_[kIsRep + state_], 0);
    len(kLenCoder, 2);
    distance_bits(2, 0xFFFFFFFFu);
    done_ = true;
  }

  void fail(result& r) {
    r.data_error = true;
    done_ = true;
  }

  const uint32_t lc_, lp_mask_, pb_mask_, out_size_;
  std::vector<uint32_t>& cells_;
  lzt::RangeEncoder rc_;
  std::vector<uint8_t> out_;
  uint32_t state_ = 0;
  uint32_t rep_[4] = {1, 1, 1, 1};
  bool done_ = false;
  std::vector<symbol_start> symbols_;
  const uint8_t* script_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

}  // namespace lzma_script
