// One character to the UART: wait for THRE, write the word, wait for THRE again.
#include "console/console.h"
#include "platform/platform.h"

namespace {

inline void wait_for_thre() {
  while ((uart_read(UART_LSR) & UART_LSR_THRE) == 0) {
  }
}

}  // namespace

extern "C" void console_putc(int32_t c) {
  wait_for_thre();
  // The character is 8 bits taken as signed: bits 31..8 of the THR word copy its bit 7.
  uart_write(UART_THR, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c))));
  wait_for_thre();
}
