// The stub's one door to the machine. Everything in start/, boot/, console/ and lzma/ that
// touches hardware or the link layout goes through these few routines: on the board they are
// single instructions, on the host a double that records what the stub did.
//
// Each side provides, with these exact meanings:
//   uint32_t uart_read(uint32_t offset)          one 32-bit uncached load of a UART register
//   void uart_write(uint32_t offset, uint32_t v)  one 32-bit uncached store to a UART register
//   void cache_writeback_invalidate_d(uint32_t a) Hit_Writeback_Inv_D on the line holding a
//   void cache_invalidate_i(uint32_t a)           Hit_Invalidate_I on the line holding a
//   [[noreturn]] void halt()                      an endless loop that does nothing else
//   uint8_t* memory_at(uint32_t a)                the byte at board address a
//   const uint8_t* layout_stream_start()          first byte of the compressed stream
//   const uint8_t* layout_stream_end()            one past its last byte
//   uint32_t* layout_stack_top()                  top of the stack, base of the workspace
#pragma once

#include <stdint.h>

// UART registers used by the console, as byte offsets from the UART base.
enum : uint32_t {
  UART_THR = 0x00,       // transmit holding register
  UART_LSR = 0x14,       // line status register
  UART_LSR_THRE = 0x20,  // LSR: transmit holding register empty
};

#if defined(LOADER_ON_BOARD)
#include "platform/board/platform_board.h"
#else
#include "platform/host/platform_host.h"
#endif
