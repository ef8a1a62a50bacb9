/*
 * Backs the platform calls with one global board object, so code under test runs natively while
 * its UART and cache accesses are logged in order. Tests fill in that object first, run code
 * through run_until_halt, then read the logs. State persists between runs until a test replaces
 * it.
 */
#include "platform/host/host_board.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {
host_board the_board;
}

host_board& board_double() { return the_board; }

std::string host_board::wire() const {
  std::string text;
  // A sign-widened word such as 0xFFFFFF80 becomes the single byte 0x80.
  for (uint32_t w : thr_words) text.push_back(static_cast<char>(w & 0xFF));
  return text;
}

bool run_until_halt(const std::function<void()>& fn) {
  std::jmp_buf target;
  the_board.halt_target = &target;
  if (setjmp(target) != 0) {
    // The jump buffer dies with this frame, so a later halt must not find it.
    the_board.halt_target = nullptr;
    return false;
  }
  fn();
  the_board.halt_target = nullptr;
  return true;
}

extern "C" {

uint32_t uart_read(uint32_t offset) {
  if (offset != UART_LSR) {
    the_board.other_uart_accesses.push_back(offset);
    return 0;
  }
  // The script gets a zero-based index: the first read passes 0.
  return the_board.lsr(the_board.lsr_reads++);
}

void uart_write(uint32_t offset, uint32_t value) {
  if (offset != UART_THR) {
    the_board.other_uart_accesses.push_back(offset);
    return;
  }
  // The count is cumulative: one poll before each of two writes records 1, then 2.
  the_board.lsr_reads_before_write.push_back(the_board.lsr_reads);
  the_board.thr_words.push_back(value);
}

void cache_writeback_invalidate_d(uint32_t addr) {
  the_board.cache_ops.push_back({cache_op::writeback_invalidate_d, addr});
}

void cache_invalidate_i(uint32_t addr) {
  the_board.cache_ops.push_back({cache_op::invalidate_i, addr});
}

void halt() {
  the_board.halted = true;
  // The jump skips destructors, so frames between fn and here must hold nothing that needs one.
  if (the_board.halt_target) std::longjmp(*the_board.halt_target, 1);
  std::fprintf(stderr, "host board: halt outside run_until_halt\n");
  std::abort();
}

uint8_t* memory_at(uint32_t addr) {
  // With base 0x80000000 and 0x1000 bytes, 0x80001000 yields the end pointer and 0x80001001 null.
  uint64_t offset = uint64_t(addr) - the_board.ram_base;
  if (addr < the_board.ram_base || offset >= the_board.ram.size()) {
    // The stub may form an address one past the end of its region; only hand out pointers
    // inside the window, and null (which the tests catch) outside it.
    if (offset == the_board.ram.size()) return the_board.ram.data() + offset;
    return nullptr;
  }
  return the_board.ram.data() + offset;
}

// Resizing the stream vector invalidates pointers handed out earlier.
const uint8_t* layout_stream_start() { return the_board.stream.data(); }
const uint8_t* layout_stream_end() { return the_board.stream.data() + the_board.stream.size(); }
uint32_t* layout_stack_top() { return the_board.workspace.data(); }

}  // extern "C"
