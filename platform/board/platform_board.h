// The platform layer on the real board: plain MIPS32 instructions, inlined into the callers.
#pragma once

#include <stdint.h>

#include "build_settings.h"

// The kernel segment that reaches physical memory uncached (kseg1).
#define LOADER_KSEG1 0xA0000000u

// Cache operations of the MIPS32 cache instruction (op field: operation and cache).
#define CACHE_HIT_INVALIDATE_I 0x10
#define CACHE_HIT_WRITEBACK_INV_D 0x15

// Link-time addresses of the image layout, defined by the linker script.
extern "C" const uint8_t stream_start[];
extern "C" const uint8_t stream_end[];
extern "C" uint32_t stack_top[];

inline uint32_t uart_read(uint32_t offset) {
  return *reinterpret_cast<volatile uint32_t*>((LOADER_KSEG1 | LOADER_UART_BASE) + offset);
}

inline void uart_write(uint32_t offset, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>((LOADER_KSEG1 | LOADER_UART_BASE) + offset) = value;
}

inline void cache_writeback_invalidate_d(uint32_t addr) {
  asm volatile("cache %0, 0(%1)" : : "i"(CACHE_HIT_WRITEBACK_INV_D), "r"(addr) : "memory");
}

inline void cache_invalidate_i(uint32_t addr) {
  asm volatile("cache %0, 0(%1)" : : "i"(CACHE_HIT_INVALIDATE_I), "r"(addr) : "memory");
}

// A branch to itself: the board's boot monitor and the emulated board both recognise it.
[[noreturn]] inline void halt() {
  asm volatile("1: b 1b\n\tnop");
  __builtin_unreachable();
}

inline uint8_t* memory_at(uint32_t addr) { return reinterpret_cast<uint8_t*>(addr); }
inline const uint8_t* layout_stream_start() { return stream_start; }
inline const uint8_t* layout_stream_end() { return stream_end; }
inline uint32_t* layout_stack_top() { return stack_top; }
