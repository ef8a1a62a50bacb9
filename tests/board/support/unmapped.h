// A physical address where the emulated board has nothing, neither RAM nor the UART, for the
// tests that need an access to fault there.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <optional>

#include "board/board.h"
#include "build_settings.h"

namespace unmapped {

constexpr uint64_t BOUNDARY = 0x10000;      // one lui loads the address
constexpr uint64_t PHYSICAL_END = 0x20000000;  // what kseg0 and kseg1 reach
constexpr uint64_t UART_REGS = 0x20;         // the board maps the whole pages holding these

// The first 64 KiB boundary above both the RAM's end and the UART's pages; when the UART lies
// too high for one, the first above the RAM's end below the UART's pages; nullopt when RAM and
// UART leave no 64 KiB boundary free.
inline std::optional<uint32_t> physical_address(uint64_t ram_size = board::default_ram_size(),
                                                uint64_t uart_base = board::physical(LOADER_UART_BASE)) {
  auto boundary_up = [](uint64_t a) { return (a + BOUNDARY - 1) & ~(BOUNDARY - 1); };
  const uint64_t uart_start = uart_base & ~uint64_t(0xFFF);
  const uint64_t uart_end = (uart_base + UART_REGS + 0xFFF) & ~uint64_t(0xFFF);
  const uint64_t above_both = boundary_up(std::max(ram_size, uart_end));
  if (above_both < PHYSICAL_END) return uint32_t(above_both);
  const uint64_t above_ram = boundary_up(ram_size);
  if (above_ram < uart_start) return uint32_t(above_ram);
  return std::nullopt;
}

}  // namespace unmapped
