// On the host the variables are plain globals; on the board the link layout places them.
#include "boot/vars.h"

extern "C" {
uint32_t stream_left;
const uint8_t* stream_pos;
lzma_state_t lzma_state;
uint32_t kernel_size;
uint32_t kernel_addr;
}

// The first word of the read-only data on the board: a one-character text holding NUL.
extern "C" {
extern const char lp_nul_text[4];
const char lp_nul_text[4] = {0, 0, 0, 0};
}
