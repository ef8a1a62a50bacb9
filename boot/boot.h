// The boot sequence: banner, stream header, decoding, cache pass, start message.
#pragma once

#include <stdint.h>

extern "C" {
// Next byte of the compressed stream, unchecked: only the 13 header reads use it.
uint32_t stream_get_byte();

// Runs the boot from the banner to the start message and returns only when the kernel is
// ready to be entered at kernel_addr; every failure prints its message and halts. loader_main
// (loader_main.S) keeps the boot loader's registers around it and makes the jump.
void boot_sequence();
}
