// The hand-off as the stub promises it at the jump into the kernel, checked on a run that
// entered the kernel: pc and t9 at the kernel address, a0..a3 as the boot loader passed them,
// sp inside the stub's stack, interrupts disabled in kernel mode, and every line of the
// kernel written back from the data cache and then invalidated in the instruction cache.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "build_settings.h"

namespace board {

struct HandoffCheck {
  enum State { passed, failed, unchecked };
  State state;
  std::string what;  // the promise and the values seen, in words
};

// What the board knows of the stub beyond the run; an unknown part leaves its check undone.
struct HandoffLayout {
  std::optional<Region> stack;  // the stub's stack (from symbols: vars_end to stack_top)
  uint32_t kernel_size = 0;     // the kernel's bytes from Options::kernel_addr (0: unknown)
  uint32_t cache_line = LOADER_CACHE_LINE;
};

// One check per promise, in the order above. r must have entered the kernel.
std::vector<HandoffCheck> check_handoff(const Options& o, const Result& r, const HandoffLayout& layout);

}  // namespace board
