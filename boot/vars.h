// The stub's variables. On the board they are the eight words of the variables block that
// the link layout places after the stream and that the entry routine clears:
//   stream_left, stream_pos, lzma_state (lc, lp, pb, probs), kernel_size, kernel_addr.
#pragma once

#include <stdint.h>

#include "lzma/lzma.h"

extern "C" {
extern uint32_t stream_left;           // compressed bytes not yet read
extern const uint8_t* stream_pos;      // next unread byte of the compressed stream
extern lzma_state_t lzma_state;        // the decoder's parameters and workspace
extern uint32_t kernel_size;           // bytes the decoder must produce
extern uint32_t kernel_addr;           // the kernel's load and entry address
}
