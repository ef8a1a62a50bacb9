// One-shot LZMA decoder. The output is written once, in ascending order, into its final place
// and serves as the dictionary: every back reference reads bytes already written there.
//
// The whole decoder is one routine. Its range decoder values live in locals for the whole run,
// every bit operation and symbol step is expanded in place through the macros and always-inline
// helpers below, and any data error leaves through one label, so nothing is called per bit or
// per symbol and nothing is allocated. It builds freestanding for the board as well as for the
// host tests.
//
// Speed notes (figures in BENCHMARKS.md). On the board the count of instructions is what
// costs, so a bit is decoded with a branch into its two outcomes. On the host a mispredicted
// branch costs more than a few instructions, so inside bit trees, where the bit only moves the
// walk on, it is decoded without a branch (LZMA_BRANCH_FREE_TREES), and the cells of both
// children are loaded while it is decoded. Both give the same bits.

#include "lzma/lzma.h"

#ifndef LZMA_BRANCH_FREE_TREES
#if defined(__mips__)
#define LZMA_BRANCH_FREE_TREES 0
#else
#define LZMA_BRANCH_FREE_TREES 1
#endif
#endif

#if defined(__GNUC__) && !defined(__clang__)
// Without speculative scheduling GCC stops hoisting the work of one outcome of a bit above its
// branch, where the other outcome paid for it too: about 3 instructions fewer per output byte
// on the board.
#pragma GCC optimize("no-sched-spec")
// Peeling writes the copies' short head and tail loops (at most a word's bytes) out in full.
#pragma GCC optimize("peel-loops")
#endif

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
constexpr uint32_t kLiteralSymbols = 0x100;  // a literal tree's nodes 1..255, then the byte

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

// The unit of a match copy: a machine word, read and written at any alignment (the board's
// lwl/lwr and swl/swr pairs).
#if UINTPTR_MAX > 0xFFFFFFFFu
typedef uint64_t __attribute__((aligned(1), may_alias)) copy_word_t;
#else
typedef uint32_t __attribute__((aligned(1), may_alias)) copy_word_t;
#endif

// State after a literal: 0..3 -> 0, 4..9 -> state - 3, 10..11 -> state - 6, taken apart for
// the plain (0..6) and the matched (7..11) literal, which are decoded apart anyway.
LZMA_INLINE uint32_t state_after_plain_literal(uint32_t state) { return state < 4 ? 0 : state - 3; }
LZMA_INLINE uint32_t state_after_matched_literal(uint32_t state) {
  return state < 10 ? state - 3 : state - 6;
}
// State after a new match, a repeated match with a length, and a short rep.
LZMA_INLINE uint32_t state_after_match(uint32_t state) { return state < kLitStates ? 7 : 10; }
LZMA_INLINE uint32_t state_after_rep(uint32_t state) { return state < kLitStates ? 8 : 11; }
LZMA_INLINE uint32_t state_after_short_rep(uint32_t state) { return state < kLitStates ? 9 : 11; }

// x / 2^n rounded down, for any sign of x. Before C++20 the result of >> on a negative value is
// the compiler's choice; on a negative x this shifts ~x, which is not negative, and flips the
// result back, which is the same arithmetic shift. GCC and clang make one sra (sar) of it.
LZMA_INLINE int32_t shift_right_floor(int32_t x, uint32_t n) { return x < 0 ? ~(~x >> n) : x >> n; }

// Splits the range at the probability of a cell (already loaded) and adapts the cell; true for
// a 0 bit. The range is normalised already. Callers branch on the result directly, so the bit
// is never held in a register: each outcome goes on along its own path.
//
// After a 0 the cell gains (2048 - prob) / 32, rounded down. That is the negated arithmetic
// shift of prob - 2048 + 31, which needs no register for 2048.
constexpr int32_t kProbRiseBias = (1 << kProbBits) - ((1 << kMoveBits) - 1);  // 2017
LZMA_INLINE bool rc_bit_is_zero(uint32_t& range, uint32_t& code, uint32_t* cell, uint32_t prob) {
  const uint32_t bound = (range >> kProbBits) * prob;
  if (code < bound) {
    range = bound;
    *cell = prob - static_cast<uint32_t>(
                       shift_right_floor(static_cast<int32_t>(prob) - kProbRiseBias, kMoveBits));
    return true;
  }
  range -= bound;
  code -= bound;
  *cell = prob - (prob >> kMoveBits);
  return false;
}

#if LZMA_BRANCH_FREE_TREES
// The same bit without a branch: returns it as 0 or 1. With mask all ones for a 1, the range
// becomes range - bound or bound, and the cell moves by (target - prob) / 32, rounded down,
// with target 2048 after a 0 and 31 after a 1 (for a 1 that is exactly prob - prob / 32).
// Written with masks, not conditionals, so that the compiler keeps it free of branches.
constexpr uint32_t kProbFloor = 31;  // where runs of 1 bits leave a cell
LZMA_INLINE uint32_t rc_bit_value(uint32_t& range, uint32_t& code, uint32_t* cell, uint32_t prob) {
  const uint32_t bound = (range >> kProbBits) * prob;
  const uint32_t bit = code >= bound;
  const uint32_t mask = 0u - bit;
  range = ((range - bound) & mask) | (bound & ~mask);
  code -= bound & mask;
  const int32_t target = static_cast<int32_t>(kProbOne - (mask & (kProbOne - kProbFloor)));
  *cell = prob + static_cast<uint32_t>(
                     shift_right_floor(target - static_cast<int32_t>(prob), kMoveBits));
  return bit;
}

// if_zero or if_one as bit is 0 or 1, without a branch.
LZMA_INLINE uint32_t select_by_bit(uint32_t bit, uint32_t if_zero, uint32_t if_one) {
  return if_zero ^ ((if_zero ^ if_one) & (0u - bit));
}
#endif

// Halves the range for one bit of even odds; range is normalised already.
LZMA_INLINE uint32_t rc_direct_bit(uint32_t& range, uint32_t& code) {
#if LZMA_BRANCH_FREE_TREES
  range >>= 1;
  const uint32_t bit = code >= range;
  code -= range & (0u - bit);
  return bit;
#else
  range >>= 1;
  if (code >= range) {
    code -= range;
    return 1;
  }
  return 0;
#endif
}

// The cell at a byte offset from base. Tree walks keep their node as a byte offset (node * 4),
// which saves scaling it at every bit.
LZMA_INLINE uint32_t* cell_at(uint32_t* base, uint32_t offset) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(base) + offset);
}
constexpr uint32_t kCell = sizeof(uint32_t);  // one node of a tree walk, in bytes

}  // namespace

// ---- range decoder steps (they use the locals of lzma_decode) ----

// Takes in one byte when the range has fallen below 2^24; one is always enough. Exhausted
// input is noticed only here, when a byte is needed.
#define RC_NORMALIZE()                        \
  do {                                        \
    if (range < top_value) {                  \
      if (in_pos == in_end) goto data_error;  \
      range <<= 8;                            \
      code = (code << 8) | *in_pos++;         \
    }                                         \
  } while (0)

// True when the next bit, decoded with the cell at p, is 0. The cell is read before the
// normalisation, which it does not depend on: the load then fills the test's delay slot.
#define RC_BIT_IS_ZERO(p)                                        \
  ({                                                             \
    uint32_t* const bit_cell = (p);                              \
    const uint32_t bit_prob = *bit_cell;                         \
    RC_NORMALIZE();                                              \
    rc_bit_is_zero(range, code, bit_cell, bit_prob);             \
  })

#if LZMA_BRANCH_FREE_TREES
// ---- tree walks on the host ----
// Each step loads the cells of both children while its bit is decoded, so the next bit waits
// for a select rather than for a load whose address hangs on this bit. The last step of a
// walk loads nothing: its children lie outside the tree.

// node (a byte offset) = 2 * node + the next bit, decoded with prob, the cell at node loaded
// already; prob becomes the cell at the new node.
#define RC_TREE_STEP_AHEAD(base, node, prob)                                         \
  do {                                                                               \
    uint32_t* const ahead_cell = cell_at((base), (node));                            \
    const uint32_t* const ahead_children = cell_at((base), (node) << 1);             \
    const uint32_t ahead_prob0 = ahead_children[0];                                  \
    const uint32_t ahead_prob1 = ahead_children[1];                                  \
    RC_NORMALIZE();                                                                  \
    const uint32_t ahead_bit = rc_bit_value(range, code, ahead_cell, (prob));        \
    (node) = ((node) << 1) + ahead_bit * kCell;                                      \
    (prob) = select_by_bit(ahead_bit, ahead_prob0, ahead_prob1);                     \
  } while (0)

// The same without loading ahead: the last step of a walk.
#define RC_TREE_STEP_LAST(base, node, prob)                                          \
  do {                                                                               \
    RC_NORMALIZE();                                                                  \
    (node) = ((node) << 1) + rc_bit_value(range, code, cell_at((base), (node)), (prob)) * kCell; \
  } while (0)

// node = the node n bits below the root of the tree at cell pointer base, most significant
// bit first: 2^n plus the bits, as a byte offset.
#define RC_TREE_WALK(base, n, node)                                                  \
  do {                                                                               \
    uint32_t walk_prob = (base)[1];                                                  \
    (node) = kCell;                                                                  \
    while ((node) < (kCell << ((n) - 1))) RC_TREE_STEP_AHEAD(base, node, walk_prob); \
    RC_TREE_STEP_LAST(base, node, walk_prob);                                        \
  } while (0)
#define RC_TREE_WALK_UNROLLED(base, n, node) RC_TREE_WALK(base, n, node)

// result = n bits through the tree at cell pointer base, least significant first: the same
// walk, the bits gathered the other way round.
#define RC_REVERSE_BIT_TREE(base, n, result)                                         \
  do {                                                                               \
    uint32_t reverse_node = kCell;                                                   \
    uint32_t reverse_prob = (base)[1];                                               \
    uint32_t reverse_value = 0;                                                      \
    for (uint32_t reverse_i = 0; reverse_i + 1 < (n); ++reverse_i) {                 \
      RC_TREE_STEP_AHEAD(base, reverse_node, reverse_prob);                          \
      reverse_value |= (reverse_node / kCell & 1) << reverse_i;                      \
    }                                                                                \
    RC_TREE_STEP_LAST(base, reverse_node, reverse_prob);                             \
    (result) = reverse_value | (reverse_node / kCell & 1) << ((n) - 1);              \
  } while (0)
#define RC_REVERSE_BIT_TREE_UNROLLED(base, n, result) RC_REVERSE_BIT_TREE(base, n, result)
#define RC_BIT_TREE_PEELED(base, n, result) RC_BIT_TREE(base, n, result)

#else
// ---- tree walks on the board ----

// node (a byte offset) = 2 * node + the next bit decoded with the cell at that offset.
#define RC_TREE_STEP(base, node)                     \
  do {                                               \
    if (RC_BIT_IS_ZERO(cell_at((base), (node)))) {   \
      (node) <<= 1;                                  \
    } else {                                         \
      (node) = ((node) << 1) + kCell;                \
    }                                                \
  } while (0)

// node = the node n bits below the root of the tree at cell pointer base, most significant
// bit first: 2^n plus the bits, as a byte offset. The walk ends when the node passes 2^n, so
// no bit counter is kept.
#define RC_TREE_WALK(base, n, node)                  \
  do {                                               \
    (node) = kCell;                                  \
    do {                                             \
      RC_TREE_STEP(base, node);                      \
    } while ((node) < (kCell << (n)));               \
  } while (0)

// The same for a constant n, unrolled.
#define RC_TREE_WALK_UNROLLED(base, n, node)         \
  do {                                               \
    (node) = kCell;                                  \
    _Pragma("GCC unroll 8")                          \
    for (uint32_t walk_i = 0; walk_i < (n); ++walk_i) \
      RC_TREE_STEP(base, node);                      \
  } while (0)

// result = n bits through the tree at cell pointer base, most significant first, with the
// first bit taken apart: its cell, the tree's first, needs no node.
#define RC_BIT_TREE_PEELED(base, n, result)          \
  do {                                               \
    uint32_t tree_node = kCell;                      \
    RC_TREE_STEP(base, tree_node);                   \
    do {                                             \
      RC_TREE_STEP(base, tree_node);                 \
    } while (tree_node < (kCell << (n)));            \
    (result) = tree_node / kCell - (1u << (n));      \
  } while (0)

// node = 2 * node + the next bit, as RC_TREE_STEP, and that bit put into value as bit_value.
#define RC_REVERSE_STEP(base, node, value, bit_value)            \
  do {                                                           \
    if (RC_BIT_IS_ZERO(cell_at((base), (node)))) {               \
      (node) <<= 1;                                              \
    } else {                                                     \
      (node) = ((node) << 1) + kCell;                            \
      (value) |= (bit_value);                                    \
    }                                                            \
  } while (0)

// result = n bits through the tree at cell pointer base, least significant first: the same
// walk, the bits gathered the other way round.
#define RC_REVERSE_BIT_TREE(base, n, result)                             \
  do {                                                                   \
    uint32_t tree_node = kCell;                                          \
    uint32_t tree_value = 0;                                             \
    for (uint32_t tree_bit = 1; tree_bit < (1u << (n)); tree_bit <<= 1)  \
      RC_REVERSE_STEP(base, tree_node, tree_value, tree_bit);            \
    (result) = tree_value;                                               \
  } while (0)

// The same for a constant n, unrolled.
#define RC_REVERSE_BIT_TREE_UNROLLED(base, n, result)                    \
  do {                                                                   \
    uint32_t tree_node = kCell;                                          \
    uint32_t tree_value = 0;                                             \
    _Pragma("GCC unroll 8")                                              \
    for (uint32_t tree_i = 0; tree_i < (n); ++tree_i)                    \
      RC_REVERSE_STEP(base, tree_node, tree_value, 1u << tree_i);        \
    (result) = tree_value;                                               \
  } while (0)
#endif

// result = n bits through the tree at cell pointer base, most significant first.
#define RC_BIT_TREE(base, n, result)                 \
  do {                                               \
    uint32_t tree_node;                              \
    RC_TREE_WALK(base, n, tree_node);                \
    (result) = tree_node / kCell - (1u << (n));      \
  } while (0)

// result = (result << n) | n bits of even odds, most significant first. The result moves
// up before the normalisation, whose test then takes the shift into its delay slot.
#define RC_DIRECT_BITS(n, result)                                \
  do {                                                           \
    for (uint32_t direct_i = 0; direct_i < (n); ++direct_i) {    \
      (result) <<= 1;                                            \
      RC_NORMALIZE();                                            \
      (result) |= rc_direct_bit(range, code);                    \
    }                                                            \
  } while (0)

// ---- lengths ----

// len = a match length 2..273 from the length coder at cell pointer coder. The low and the
// middle lengths share one three-bit walk, unrolled: their trees differ only in place.
#define LEN_DECODE(coder, len)                                                 \
  do {                                                                         \
    uint32_t* len_tree = (coder) + kLenLow + (pos_state << kLenLowBits);       \
    (len) = kMatchMinLen - kLenLowSymbols;                                     \
    if (!RC_BIT_IS_ZERO((coder) + kLenChoice)) {                               \
      if (!RC_BIT_IS_ZERO((coder) + kLenChoice2)) {                            \
        RC_BIT_TREE((coder) + kLenHigh, kLenHighBits, len);                    \
        (len) += kMatchMinLen + kLenLowSymbols + kLenMidSymbols;               \
        goto len_done;                                                         \
      }                                                                        \
      len_tree += kLenMid - kLenLow;                                           \
      (len) += kLenLowSymbols;                                                 \
    }                                                                          \
    {                                                                          \
      uint32_t len_node;                                                       \
      RC_TREE_WALK_UNROLLED(len_tree, kLenLowBits, len_node);                  \
      (len) += len_node / kCell;                                               \
    }                                                                          \
  len_done:;                                                                   \
  } while (0)

extern "C" lzma_result lzma_decode(const lzma_state_t* lzma_state, const uint8_t* in,
                                   uint32_t in_size, uint8_t* out, uint32_t out_size) {
  // ---- set-up ----
  const uint32_t lc = lzma_state->lc;                      // literal context bits of prev_byte
  // The coder of a literal is ((now_pos << 8 | prev_byte) & lit_mask) >> (8 - lc): the low lp
  // bits of the position above the top lc bits of the previous byte. Its first cell lies
  // ((now_pos << 8 | prev_byte) & lit_bits) * lit_scale bytes into the literal coders:
  // lit_bits is lit_mask without the 8 - lc bits the shift drops, and lit_scale the bytes of
  // a coder shifted right as far, so one multiplication does the shift and the scaling.
  const uint32_t lit_mask = ((1u << lzma_state->lp) - 1) << 8 | 0xFF;
  const uint32_t lit_bits = lit_mask & (0xFFFFFFFFu << (8 - lc));
  const uint32_t lit_scale = (kLiteralCoderCells * kCell) >> (8 - lc);
  const uint32_t pos_mask = (1u << lzma_state->pb) - 1;    // position bits of pos_state
  uint32_t* const probs = lzma_state->probs;               // cell 0 of the workspace

  // The constants of every bit and the output size, read once through a volatile so that
  // they stay in registers instead of being rebuilt or reloaded at each use (measured on the
  // board: half an instruction per output byte).
  volatile uint32_t opaque[2] = {kTopValue, out_size};
  const uint32_t top_value = opaque[0];
  const uint32_t out_limit = opaque[1];
  // The first cells of three cell groups through volatiles too: otherwise GCC adds a group's
  // offset from probs at every bit of its walks. The literal coders' is read once; the Align
  // and PosSlot trees' are read where they are used, one load per walk instead of one
  // addition per bit and a register for the whole run.
  uint32_t* volatile opaque_literal = probs + kLiteral;
  uint32_t* volatile opaque_align = probs + kAlign;
  uint32_t* volatile opaque_pos_slot = probs + kPosSlot;
  uint32_t* const literal_probs = opaque_literal;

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
    while (now_pos < out_limit) {
      const uint32_t pos_state = now_pos & pos_mask;

      // ---- literals ----
      if (RC_BIT_IS_ZERO(probs + kIsMatch + state * kPosStatesMax + pos_state)) {
        uint32_t* const coder =
            cell_at(literal_probs, ((now_pos << 8 | prev_byte) & lit_bits) * lit_scale);
        uint32_t symbol = kCell;  // the tree node, as a byte offset
        if (state < kLitStates) {
          state = state_after_plain_literal(state);
#if LZMA_BRANCH_FREE_TREES
          RC_TREE_WALK(coder, 8, symbol);
#endif
        } else {
          state = state_after_matched_literal(state);
          // Matched walk: bits are decoded against the byte rep0 back (in the output, since
          // rep0 has passed the distance check) while they agree with it, with the cells of
          // the match bit's half; from the first difference on the byte is walked plainly.
          // match_byte is kept scaled to cell offsets, so its bit 10 after each shift is the
          // offset of the match-bit-1 half.
          uint32_t match_byte = uint32_t{out[now_pos - rep0]} * kCell;
#if LZMA_BRANCH_FREE_TREES
          // All eight bits in one walk: match_half is the offset of the halves while the bits
          // agree and 0 from the first difference on, which makes the rest plain. As in the
          // host's tree walks, the cells of both possible next steps are loaded while a bit
          // is decoded: after a 0 the halves stay only where the match bit was 0, after a 1
          // only where it was 1.
          uint32_t match_half = kLiteralSymbols * kCell;
          match_byte <<= 1;
          uint32_t match_bit = match_byte & match_half;
          uint32_t offset = match_half + match_bit + symbol;
          uint32_t prob = *cell_at(coder, offset);
          for (uint32_t i = 0; i < 7; ++i) {
            match_byte <<= 1;
            const uint32_t half0 = match_half - match_bit;
            const uint32_t half1 = match_bit;
            const uint32_t offset0 = half0 + (match_byte & half0) + (symbol << 1);
            const uint32_t offset1 = half1 + (match_byte & half1) + (symbol << 1) + kCell;
            const uint32_t prob0 = *cell_at(coder, offset0);
            const uint32_t prob1 = *cell_at(coder, offset1);
            RC_NORMALIZE();
            const uint32_t bit = rc_bit_value(range, code, cell_at(coder, offset), prob);
            symbol = (symbol << 1) + bit * kCell;
            match_half = select_by_bit(bit, half0, half1);
            match_bit = match_byte & match_half;
            offset = select_by_bit(bit, offset0, offset1);
            prob = select_by_bit(bit, prob0, prob1);
          }
          RC_NORMALIZE();
          symbol = (symbol << 1) + rc_bit_value(range, code, cell_at(coder, offset), prob) * kCell;
#else
          // Unrolled, since the walk ends only at a difference or after eight bits.
          uint32_t* const matched_cells = coder + kLiteralSymbols;
          _Pragma("GCC unroll 8")
          for (uint32_t i = 0; i < 8; ++i) {
            match_byte <<= 1;
            const uint32_t match_bit = match_byte & (kLiteralSymbols * kCell);
            if (RC_BIT_IS_ZERO(cell_at(matched_cells, match_bit + symbol))) {
              symbol <<= 1;
              if (match_bit != 0) break;
            } else {
              symbol = (symbol << 1) + kCell;
              if (match_bit == 0) break;
            }
          }
#endif
        }
#if !LZMA_BRANCH_FREE_TREES
        // Plain walk, or the rest of a matched walk after the first difference.
        while (symbol < kLiteralSymbols * kCell) RC_TREE_STEP(coder, symbol);
#endif
        prev_byte = symbol / kCell - kLiteralSymbols;
        out[now_pos++] = static_cast<uint8_t>(prev_byte);
        continue;
      }

      // ---- matches ----
      // Both kinds of match decode their length with the same steps, from their own coder.
      // len_probs is probs for a new match and kLenCoderCells cells further for a repeated
      // one, so that telling them apart takes no register of its own.
      uint32_t* len_probs = probs;
      if (RC_BIT_IS_ZERO(probs + kIsRep + state)) {
        // New match: its distance follows the length.
        rep3 = rep2;
        rep2 = rep1;
        rep1 = rep0;
        state = state_after_match(state);
      } else {
        // Repeated match: one of the four last distances, or the one-byte short rep.
        if (RC_BIT_IS_ZERO(probs + kIsRepG0 + state)) {
          if (RC_BIT_IS_ZERO(probs + kIsRep0Long + state * kPosStatesMax + pos_state)) {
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
          if (RC_BIT_IS_ZERO(probs + kIsRepG1 + state)) {
            distance = rep1;
          } else {
            if (RC_BIT_IS_ZERO(probs + kIsRepG2 + state)) {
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
        len_probs = probs + (kRepLenCoder - kLenCoder);
      }

      // ---- lengths ----
      uint32_t len;
      LEN_DECODE(len_probs + kLenCoder, len);

      // ---- distances ----
      if (len_probs == probs) {
        const uint32_t len_state = len - kMatchMinLen < kLenToPosStates - 1
                                       ? len - kMatchMinLen
                                       : kLenToPosStates - 1;
        uint32_t pos_slot;
        uint32_t* const slot_tree = opaque_pos_slot + (len_state << kPosSlotBits);
        RC_BIT_TREE_PEELED(slot_tree, kPosSlotBits, pos_slot);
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
            uint32_t* const align_tree = opaque_align;
            RC_REVERSE_BIT_TREE_UNROLLED(align_tree, kAlignBits, low);
          }
          distance += low;
          if (distance == kEndMarker) break;  // end of the stream, whatever now_pos is
        }
        rep0 = distance + 1;
      }

      // copy_match: the distance must lie inside the output written so far; the copy is cut
      // at the output size.
      if (now_pos < rep0) goto data_error;
      {
        const uint32_t room = out_limit - now_pos;
        uint32_t count = len < room ? len : room;
        uint8_t* dst = out + now_pos;
        const uint8_t* src = dst - rep0;
        now_pos += count;
        // A copy reads each byte after the bytes before it are written, so a match closer
        // than its length repeats its last rep0 bytes. Whole words give the same bytes when
        // the source is at least a word back: every byte a word reads is then written
        // already. Each byte is still written once.
        if (rep0 < sizeof(copy_word_t)) {
          // The pattern of rep0 bytes also lies word_dist back, the first multiple of rep0
          // of a word or more, once word_dist - rep0 bytes of the match are written. A copy
          // no longer than that head (less than a word) is left whole to the byte loop below:
          // word_dist back from its end could lie before the output.
          uint32_t word_dist = rep0;
          while (word_dist < sizeof(copy_word_t)) word_dist += rep0;
          uint32_t head = word_dist - rep0;
          if (head < count) {
            count -= head;
            while (head != 0) {
              *dst++ = *src++;
              --head;
            }
            src = dst - word_dist;
          }
        }
        if (count >= sizeof(copy_word_t)) {
          uint8_t* const words_end = dst + (count & ~uint32_t{sizeof(copy_word_t) - 1});
          do {
            *reinterpret_cast<copy_word_t*>(dst) = *reinterpret_cast<const copy_word_t*>(src);
            dst += sizeof(copy_word_t);
            src += sizeof(copy_word_t);
          } while (dst != words_end);
          count &= sizeof(copy_word_t) - 1;
        }
        while (count != 0) {
          *dst++ = *src++;
          --count;
        }
        prev_byte = dst[-1];
      }
    }
  }

  // ---- end of decoding ----
  // rc_final_check: the byte one last normalisation would take in must exist.
  if (range < top_value && in_pos == in_end) goto data_error;
  return LZMA_DECODE_OK;

data_error:
  return LZMA_DECODE_DATA_ERROR;
}
