// The host double of the board, for tests: a UART that records every word written to THR and
// answers LSR reads from a script, a log of cache operations, a window of board memory, the
// layout addresses, and a halt that returns control to the test.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct cache_op {
  enum kind_t { writeback_invalidate_d, invalidate_i } kind;
  uint32_t addr;
  bool operator==(const cache_op& o) const { return kind == o.kind && addr == o.addr; }
};

struct host_board {
  // UART: every word stored to THR, in order, and how LSR reads answered.
  std::vector<uint32_t> thr_words;
  uint64_t lsr_reads = 0;
  std::vector<uint64_t> lsr_reads_before_write;  // LSR reads seen before each THR write
  std::function<uint32_t(uint64_t read_index)> lsr = [](uint64_t) { return 0x60u; };
  std::vector<uint32_t> other_uart_accesses;  // offsets of any access but LSR read / THR write

  std::vector<cache_op> cache_ops;

  // Board memory visible through memory_at(): [ram_base, ram_base + ram.size()).
  uint32_t ram_base = 0;
  std::vector<uint8_t> ram;

  // Layout: the stream the image carries and the stack top / workspace base.
  std::vector<uint8_t> stream;
  std::vector<uint32_t> workspace;

  bool halted = false;
  std::jmp_buf* halt_target = nullptr;

  // The text on the wire: the low 8 bits of every THR word.
  std::string wire() const;
};

// The double the platform layer talks to; tests reset it with a fresh host_board.
host_board& board_double();

// Runs fn; returns true if it returned normally, false if the stub halted inside it.
bool run_until_halt(const std::function<void()>& fn);
