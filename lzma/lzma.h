// One-shot LZMA decoder: the range-coded data of an LZMA-alone stream (the bytes after its
// 13-byte header) decoded straight into the output's final place. The output itself is the
// dictionary, so no window is kept and the header's dictionary size plays no part.
#pragma once

#include <stdint.h>

// The decoder's parameters, as the boot sequence fills them from the properties byte.
struct lzma_state_t {
  uint32_t lc;      // literal context bits: top bits of the previous byte (0..8)
  uint32_t lp;      // literal position bits: low bits of the output position (0..4)
  uint32_t pb;      // position bits of pos_state (0..4)
  uint32_t* probs;  // probability workspace: lzma_workspace_cells(lc, lp) cells
};

// Named apart from liblzma's LZMA_OK and LZMA_DATA_ERROR, which tests include beside this.
enum lzma_result : uint32_t {
  LZMA_DECODE_OK = 0,         // output full, or an end marker, and the final range check passed
  LZMA_DECODE_DATA_ERROR = 1,  // input exhausted, a distance beyond the output, or the final check
};

// Cells of the probability workspace for lc and lp: a fixed part and 2^(lc+lp) literal coders.
inline uint32_t lzma_workspace_cells(uint32_t lc, uint32_t lp) {
  return 0x736u + (0x300u << (lc + lp));
}

// Decodes in[0 .. in_size) into out[0 .. out_size). Writes at most out_size bytes, in
// ascending order, each once; fills the workspace at state->probs first. On success the output
// holds out_size bytes, or fewer when an end marker came first.
extern "C" lzma_result lzma_decode(const lzma_state_t* state, const uint8_t* in, uint32_t in_size,
                                   uint8_t* out, uint32_t out_size);
