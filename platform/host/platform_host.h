// The platform layer on the host: the stub's hardware accesses go to a double that records
// them (see host_board.h), so the stub's own logic runs and is checked natively.
#pragma once

#include <stdint.h>

extern "C" {
uint32_t uart_read(uint32_t offset);
void uart_write(uint32_t offset, uint32_t value);
void cache_writeback_invalidate_d(uint32_t addr);
void cache_invalidate_i(uint32_t addr);
[[noreturn]] void halt();
uint8_t* memory_at(uint32_t addr);
const uint8_t* layout_stream_start();
const uint8_t* layout_stream_end();
uint32_t* layout_stack_top();
}
