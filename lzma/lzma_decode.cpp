// One-shot LZMA decoder. The output is written once, in ascending order, into its final place
// and serves as the dictionary: every back reference reads bytes already written there.
//
// The whole decoder is one routine. Its range decoder values live in locals for the whole run,
// every bit operation and symbol step is expanded in place through the macros and always-inline
// helpers below, and any data error leaves through one label, so nothing is called per bit or
// per symbol and nothing is allocated. It builds freestanding for the board as well as for the
// host tests.

#include "lzma/lzma.h"

#define LZMA_INLINE static inline __attribute__((always_inline))

namespace {

// ---- range decoder constants ----
constexpr uint32_t kTopValue = 1u << 24;     // below this the range takes in one more byte
constexpr uint32_t kProbBits = 11;           // a cell holds the chance of a 0 in 1/2048
constexpr uint32_t kProbOne = 1u << kProbBits;
constexpr uint32_t kProbInit = kProbOne / 2; // even odds
constexpr uint32_t kMoveBits = 5;            // a cell moves 1/32 of its distance per bit
constexpr uint32_t kInitBytes = 5;           // bytes that start the range decoder

// ---- workspace layout, in cells from probs ----
constexpr uint32_t kStates = 12;
constexpr uint32_t kPosStatesMax = 16;       // rows of IsMatch and IsRep0Long, whatever pb is
constexpr uint32_t kIsMatch = 0;
constexpr uint32_t kIsRep = kIsMatch + kStates * kPosStatesMax;       // 192
constexpr uint32_t kIsRepG0 = kIsRep + kStates;                       // 204
constexpr uint32_t kIsRepG1 = kIsRepG0 + kStates;                     // 216
constexpr uint32_t kIsRepG2 = kIsRepG1 + kStates;                     // 228
constexpr uint32_t kIsRep0Long = kIsRepG2 + kStates;                  // 240
constexpr uint32_t kPosSlotBits = 6;
constexpr uint32_t kLenToPosStates = 4;      // PosSlot trees, chosen by the match length
constexpr uint32_t kPosSlot = kIsRep0Long + kStates * kPosStatesMax;  // 432
constexpr uint32_t kStartPosModelIndex = 4;  // first slot with extra distance bits
constexpr uint32_t kEndPosModelIndex = 14;   // first slot with direct bits
constexpr uint32_t kFullDistances = 1u << (kEndPosModelIndex >> 1);  // 128
constexpr uint32_t kSpecPos = kPosSlot + (kLenToPosStates << kPosSlotBits);  // 688
constexpr uint32_t kAlignBits = 4;
constexpr uint32_t kAlign = kSpecPos + kFullDistances - kEndPosModelIndex;  // 802
constexpr uint32_t kLenCoder = kAlign + (1u << kAlignBits);           // 818
constexpr uint32_t kLenCoderCells = 514;
constexpr uint32_t kRepLenCoder = kLenCoder + kLenCoderCells;         // 1332
constexpr uint32_t kLiteral = kRepLenCoder + kLenCoderCells;          // 1846
constexpr uint32_t kLiteralCoderCells = 0x300;

// Inside a length coder.
constexpr uint32_t kLenChoice = 0;
constexpr uint32_t kLenChoice2 = 1;
constexpr uint32_t kLenLowBits = 3;
constexpr uint32_t kLenMidBits = 3;
constexpr uint32_t kLenHighBits = 8;
constexpr uint32_t kLenLow = 2;                                       // 8 cells per pos_state
constexpr uint32_t kLenMid = kLenLow + (kPosStatesMax << kLenLowBits);  // 130
constexpr uint32_t kLenHigh = kLenMid + (kPosStatesMax << kLenMidBits); // 258
constexpr uint32_t kMatchMinLen = 2;
constexpr uint32_t kLenLowSymbols = 1u << kLenLowBits;
constexpr uint32_t kLenMidSymbols = 1u << kLenMidBits;

// ---- states ----
// 0..6 follow a literal (the next literal is plain), 7..11 follow a match of some kind (the
// next literal is decoded against the byte rep0 back).
constexpr uint32_t kLitStates = 7;
constexpr uint32_t kEndMarker = 0xFFFFFFFFu;  // the distance that ends the stream

static_assert(kLiteral == 0x736, "fixed part of the workspace");

// State after a literal: 0..3 -> 0, 4..9 -> state - 3, 10..11 -> state - 6.
LZMA_INLINE uint32_t state_after_literal(uint32_t state) {
  if (state < 4) return 0;
  if (state < 10) return state - 3;
  return state - 6;
}
// State after a new match, a repeated match with a length, and a short rep.
LZMA_INLINE uint32_t state_after_match(uint32_t state) { return state < kLitStates ? 7 : 10; }
LZMA_INLINE uint32_t state_after_rep(uint32_t state) { return state < kLitStates ? 8 : 11; }
LZMA_INLINE uint32_t state_after_short_rep(uint32_t state) { return state < kLitStates ? 9 : 11; }

// Splits the range at a cell's probability and adapts the cell; range is normalised already.
LZMA_INLINE uint32_t rc_bit(uint32_t& range, uint32_t& code, uint32_t* cell) {
  uint32_t prob = *cell;
  uint32_t bound = (range >> kProbBits) * prob;
  if (code < bound) {
    range = bound;
    *cell = prob + ((kProbOne - prob) >> kMoveBits);
    return 0;
  }
  range -= bound;
  code -= bound;
  *cell = prob - (prob >> kMoveBits);
  return 1;
}

// Halves the range for one bit of even odds; range is normalised already.
LZMA_INLINE uint32_t rc_direct_bit(uint32_t& range, uint32_t& code) {
  range >>= 1;
  if (code >= range) {
    code -= range;
    return 1;
  }
  return 0;
}

}  // namespace

// ---- range decoder steps (they use the locals of lzma_decode) ----

// Takes in one byte when the range has fallen below 2^24; one is always enough. Exhausted
// input is noticed only here, when a byte is needed.
#define RC_NORMALIZE()                        \
  do {                                        \
    if (range < kTopValue) {                  \
      if (in_pos == in_end) goto data_error;  \
      range <<= 8;                            \
      code = (code << 8) | *in_pos++;         \
    }                                         \
  } while (0)

// bit = the next bit decoded with the cell at p.
#define RC_DECODE_BIT(p, bit)            \
  do {                                   \
    RC_NORMALIZE();                      \
    (bit) = rc_bit(range, code, (p));    \
  } while (0)

// result = n bits through the tree based at cell pointer base, most significant first.
#define RC_BIT_TREE(base, n, result)                       \
  do {                                                     \
    uint32_t tree_node = 1;                                \
    for (uint32_t tree_i = 0; tree_i < (n); ++tree_i) {    \
      uint32_t tree_bit;                                   \
      RC_DECODE_BIT((base) + tree_node, tree_bit);         \
      tree_node = (tree_node << 1) | tree_bit;             \
    }                                                      \
    (result) = tree_node - (1u << (n));                    \
  } while (0)

// result = n bits through the tree based at cell pointer base, least significant first.
#define RC_REVERSE_BIT_TREE(base, n, result)               \
  do {                                                     \
    uint32_t tree_node = 1;                                \
    uint32_t tree_value = 0;                               \
    for (uint32_t tree_i = 0; tree_i < (n); ++tree_i) {    \
      uint32_t tree_bit;                                   \
      RC_DECODE_BIT((base) + tree_node, tree_bit);         \
      tree_node = (tree_node << 1) | tree_bit;             \
      tree_value |= tree_bit << tree_i;                    \
    }                                                      \
    (result) = tree_value;                                 \
  } while (0)

// result = (result << n) | n bits of even odds, most significant first.
#define RC_DIRECT_BITS(n, result)                          \
  do {                                                     \
    for (uint32_t direct_i = 0; direct_i < (n); ++direct_i) { \
      RC_NORMALIZE();                                      \
      (result) = ((result) << 1) | rc_direct_bit(range, code); \
    }                                                      \
  } while (0)

// ---- lengths ----

// len = a match length 2..273 from the length coder at cell pointer coder.
#define LEN_DECODE(coder, len)                                                 \
  do {                                                                         \
    uint32_t choice;                                                           \
    RC_DECODE_BIT((coder) + kLenChoice, choice);                               \
    if (choice == 0) {                                                         \
      RC_BIT_TREE((coder) + kLenLow + (pos_state << kLenLowBits), kLenLowBits, len); \
      (len) += kMatchMinLen;                                                   \
    } else {                                                                   \
      RC_DECODE_BIT((coder) + kLenChoice2, choice);                            \
      if (choice == 0) {                                                       \
        RC_BIT_TREE((coder) + kLenMid + (pos_state << kLenMidBits), kLenMidBits, len); \
        (len) += kMatchMinLen + kLenLowSymbols;                                \
      } else {                                                                 \
        RC_BIT_TREE((coder) + kLenHigh, kLenHighBits, len);                    \
        (len) += kMatchMinLen + kLenLowSymbols + kLenMidSymbols;               \
      }                                                                        \
    }                                                                          \
  } while (0)

extern "C" lzma_result lzma_decode(const lzma_state_t* lzma_state, const uint8_t* in,
                                   uint32_t in_size, uint8_t* out, uint32_t out_size) {
  // ---- set-up ----
  const uint32_t lc = lzma_state->lc;                      // literal context bits of prev_byte
  const uint32_t prev_byte_shift = 8 - lc;                 // takes those bits from prev_byte
  const uint32_t lit_pos_mask = (1u << lzma_state->lp) - 1;  // position bits of the coder
  const uint32_t pos_mask = (1u << lzma_state->pb) - 1;    // position bits of pos_state
  uint32_t* const probs = lzma_state->probs;               // cell 0 of the workspace

  // One store per cell, ascending, before the first bit.
  const uint32_t cells = lzma_workspace_cells(lc, lzma_state->lp);
  for (uint32_t i = 0; i < cells; ++i) probs[i] = kProbInit;

  const uint8_t* in_pos = in;              // next unread byte of the range-coded data
  const uint8_t* const in_end = in + in_size;  // one past the last byte of the data
  uint32_t range = 0xFFFFFFFFu;            // width of the current interval
  uint32_t code = 0;                       // the coded value's offset inside the interval

  // rc_init: five bytes; the first is shifted out of code and never checked.
  for (uint32_t i = 0; i < kInitBytes; ++i) {
    if (in_pos == in_end) goto data_error;
    code = (code << 8) | *in_pos++;
  }

  {
    uint32_t now_pos = 0;    // bytes written so far; the next one goes to out[now_pos]
    uint32_t prev_byte = 0;  // the last byte written
    uint32_t state = 0;      // kind of the last symbols, 0..11
    uint32_t rep0 = 1;       // most recent distance + 1; every copy reads from rep0 back
    uint32_t rep1 = 1;       // the three distances before it, each + 1
    uint32_t rep2 = 1;
    uint32_t rep3 = 1;

    // ---- decoding loop ----
    while (now_pos < out_size) {
      const uint32_t pos_state = now_pos & pos_mask;
      uint32_t bit;
      RC_DECODE_BIT(probs + kIsMatch + state * kPosStatesMax + pos_state, bit);

      // ---- literals ----
      if (bit == 0) {
        uint32_t* const coder =
            probs + kLiteral +
            kLiteralCoderCells * (((now_pos & lit_pos_mask) << lc) + (prev_byte >> prev_byte_shift));
        uint32_t symbol = 1;
        if (state >= kLitStates) {
          // Matched walk: each bit is decoded against the byte rep0 back until one differs;
          // rep0 has passed the distance check, so that byte is in the output.
          uint32_t match_byte = out[now_pos - rep0];
          do {
            const uint32_t match_bit = (match_byte >> 7) & 1;
            match_byte <<= 1;
            RC_DECODE_BIT(coder + 0x100 + (match_bit << 8) + symbol, bit);
            symbol = (symbol << 1) | bit;
            if (bit != match_bit) break;
          } while (symbol < 0x100);
        }
        // Plain walk, or the rest of a matched walk after the first difference.
        while (symbol < 0x100) {
          RC_DECODE_BIT(coder + symbol, bit);
          symbol = (symbol << 1) | bit;
        }
        prev_byte = symbol - 0x100;
        out[now_pos++] = static_cast<uint8_t>(prev_byte);
        state = state_after_literal(state);
        continue;
      }

      // ---- matches ----
      uint32_t len;
      RC_DECODE_BIT(probs + kIsRep + state, bit);
      if (bit == 0) {
        // New match: length, slot, distance.
        rep3 = rep2;
        rep2 = rep1;
        rep1 = rep0;
        LEN_DECODE(probs + kLenCoder, len);
        const uint32_t len_state = len - kMatchMinLen < kLenToPosStates - 1
                                       ? len - kMatchMinLen
                                       : kLenToPosStates - 1;
        uint32_t pos_slot;
        RC_BIT_TREE(probs + kPosSlot + (len_state << kPosSlotBits), kPosSlotBits, pos_slot);
        uint32_t distance = pos_slot;
        if (pos_slot >= kStartPosModelIndex) {
          const uint32_t extra_bits = (pos_slot >> 1) - 1;
          distance = (2 | (pos_slot & 1)) << extra_bits;
          uint32_t low;
          if (pos_slot < kEndPosModelIndex) {
            RC_REVERSE_BIT_TREE(probs + kSpecPos + distance - pos_slot - 1, extra_bits, low);
          } else {
            uint32_t top = 2 | (pos_slot & 1);
            RC_DIRECT_BITS(extra_bits - kAlignBits, top);
            distance = top << kAlignBits;
            RC_REVERSE_BIT_TREE(probs + kAlign, kAlignBits, low);
          }
          distance += low;
          if (distance == kEndMarker) break;  // end of the stream, whatever now_pos is
        }
        state = state_after_match(state);
        rep0 = distance + 1;
      } else {
        // Repeated match: one of the four last distances, or the one-byte short rep.
        RC_DECODE_BIT(probs + kIsRepG0 + state, bit);
        if (bit == 0) {
          RC_DECODE_BIT(probs + kIsRep0Long + state * kPosStatesMax + pos_state, bit);
          if (bit == 0) {
            // Short rep: one byte from rep0 back, which exists once a byte is written.
            if (now_pos == 0) goto data_error;
            state = state_after_short_rep(state);
            prev_byte = out[now_pos - rep0];
            out[now_pos] = static_cast<uint8_t>(prev_byte);
            ++now_pos;
            continue;
          }
        } else {
          uint32_t distance;
          RC_DECODE_BIT(probs + kIsRepG1 + state, bit);
          if (bit == 0) {
            distance = rep1;
          } else {
            RC_DECODE_BIT(probs + kIsRepG2 + state, bit);
            if (bit == 0) {
              distance = rep2;
            } else {
              distance = rep3;
              rep3 = rep2;
            }
            rep2 = rep1;
          }
          rep1 = rep0;
          rep0 = distance;
        }
        state = state_after_rep(state);
        LEN_DECODE(probs + kRepLenCoder, len);
      }

      // copy_match: the distance must lie inside the output written so far; the copy is
      // byte by byte and ascending, so an overlapping match repeats its last rep0 bytes, and
      // it is cut at the output size.
      if (now_pos < rep0) goto data_error;
      {
        const uint32_t room = out_size - now_pos;
        uint32_t count = len < room ? len : room;
        uint8_t* dst = out + now_pos;
        const uint8_t* src = dst - rep0;
        now_pos += count;
        do {
          *dst++ = *src++;
        } while (--count != 0);
        prev_byte = dst[-1];
      }
    }
  }

  // ---- end of decoding ----
  // rc_final_check: the byte one last normalisation would take in must exist.
  if (range < kTopValue && in_pos == in_end) goto data_error;
  return LZMA_DECODE_OK;

data_error:
  return LZMA_DECODE_DATA_ERROR;
}
