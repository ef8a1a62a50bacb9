/*
 * Judges the state in which the kernel was entered and returns one verdict per promise. Four
 * checks compare the register snapshot taken at the entry with the options or with the stack
 * region; the fifth replays the run's recorded cache operations over the kernel's lines. The
 * checks share no state, and each words its own result with the values it saw, so a caller can
 * print it unchanged. A check that lacks its layout data answers unchecked instead of failed.
 */
#include "board/handoff.h"

#include <cstdio>

#include "board/mips.h"

namespace board {
namespace {

// KSU is a field of two bits, so its mask catches any mode other than kernel.
constexpr uint32_t STATUS_KSU = 0x18, STATUS_ERL = 0x04, STATUS_EXL = 0x02, STATUS_IE = 0x01;
constexpr uint32_t HIT_WRITEBACK_INV_D = 0x15, HIT_INVALIDATE_I = 0x10;

std::string hex8(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

HandoffCheck entry_address(const Options& o, const Snapshot& k) {
  const uint32_t t9 = k.gpr[mips::T9];
  const bool ok = k.pc == o.kernel_addr && t9 == o.kernel_addr;
  return {ok ? HandoffCheck::passed : HandoffCheck::failed,
          "pc " + hex8(k.pc) + ", t9 " + hex8(t9) + ": " + (ok ? "the kernel's address" : "the kernel's address is " + hex8(o.kernel_addr))};
}

// seen lists the four registers in every case; passed gathers only those that differ, with the
// value given at the start, so a failure names just the wrong ones.
HandoffCheck arguments(const Options& o, const Snapshot& k) {
  std::string seen, passed;
  bool ok = true;
  for (unsigned n = mips::A0; n <= mips::A3; n++) {
    const std::string name = "a" + std::to_string(n - mips::A0);
    seen += (seen.empty() ? "" : ", ") + name + " " + hex8(k.gpr[n]);
    if (k.gpr[n] != o.gpr[n]) {
      ok = false;
      passed += (passed.empty() ? "" : ", ") + name + " " + hex8(o.gpr[n]);
    }
  }
  return {ok ? HandoffCheck::passed : HandoffCheck::failed,
          seen + (ok ? ": as the boot loader passed them" : ": the boot loader passed " + passed)};
}

HandoffCheck stack_pointer(const Snapshot& k, const std::optional<Region>& stack) {
  const uint32_t sp = k.gpr[mips::SP];
  if (!stack) return {HandoffCheck::unchecked, "sp " + hex8(sp) + ": the stub's stack is unknown (no symbols)"};
  // The first comparison keeps the unsigned subtraction from wrapping for an sp below the stack.
  // The upper bound is inclusive because an empty stack has sp exactly at its end.
  const bool ok = physical(sp) >= physical(stack->start) && physical(sp) - physical(stack->start) <= stack->end - stack->start;
  return {ok ? HandoffCheck::passed : HandoffCheck::failed,
          "sp " + hex8(sp) + (ok ? ": inside" : ": outside") + " the stub's stack, " + hex8(stack->start) + " to " +
              hex8(stack->end)};
}

HandoffCheck processor_mode(const Snapshot& k) {
  const uint32_t status = k.cp0.status;
  std::string set;
  const struct {
    uint32_t bit;
    const char* name;
  } bits[] = {{STATUS_IE, "IE"}, {STATUS_EXL, "EXL"}, {STATUS_ERL, "ERL"}, {STATUS_KSU, "KSU"}};
  for (const auto& b : bits)
    if (status & b.bit) set += (set.empty() ? "" : ", ") + std::string(b.name);
  if (set.empty())
    return {HandoffCheck::passed, "Status " + hex8(status) + ": interrupts disabled, kernel mode (IE, EXL, ERL, KSU clear)"};
  return {HandoffCheck::failed, "Status " + hex8(status) + ": " + set + " set; the kernel needs them clear"};
}

// Every line holding a byte of the kernel: a Hit_Writeback_Inv_D on it, and a
// Hit_Invalidate_I after that.
HandoffCheck cache_pass(const Options& o, const Result& r, const HandoffLayout& layout) {
  if (layout.kernel_size == 0) return {HandoffCheck::unchecked, "caches: the kernel's size is unknown (no symbols)"};
  const uint32_t line = layout.cache_line;
  // Rounding by mask needs a line size that is a power of two. With a physical start of 0x1008,
  // 0x30 bytes and 32-byte lines, first is 0x1000, end is 0x1038 and lines is 2.
  const uint64_t first = physical(o.kernel_addr) & ~uint64_t(line - 1);
  const uint64_t end = physical(o.kernel_addr) + uint64_t(layout.kernel_size);
  const uint64_t lines = (end - first + line - 1) / line;
  const std::string range = hex8(o.kernel_addr & ~(line - 1)) + " to " + hex8(uint32_t(o.kernel_addr + layout.kernel_size - 1) & ~(line - 1));
  // Tested before state is allocated, so RAM bounds the size of that vector.
  if (end > o.ram_size) return {HandoffCheck::failed, "caches: the kernel's " + std::to_string(layout.kernel_size) + " bytes run past the end of RAM"};

  enum : uint8_t { none, written_back, done };
  std::vector<uint8_t> state(lines, none);
  for (const CacheOp& op : r.cache_ops) {
    const uint64_t at = physical(op.address);
    if (at < first || at >= first + lines * line) continue;
    uint8_t& s = state[(at - first) / line];
    // Order counts per line: an invalidate that comes before the write-back is ignored, and a
    // later one is still needed. Whether the stub makes two passes or alternates the two
    // operations makes no difference, and repeats change nothing.
    if (op.op == HIT_WRITEBACK_INV_D && s == none) s = written_back;
    else if (op.op == HIT_INVALIDATE_I && s == written_back) s = done;
  }
  for (uint64_t i = 0; i < lines; i++) {
    if (state[i] == done) continue;
    // Reported in the kernel's own address form, not the physical one used for matching; the first
    // incomplete line ends the check.
    const uint32_t address = (o.kernel_addr & ~(line - 1)) + uint32_t(i * line);
    return {HandoffCheck::failed, "caches: the kernel's line at " + hex8(address) +
                                      (state[i] == none ? " was not written back (Hit_Writeback_Inv_D)"
                                                        : " was not invalidated (Hit_Invalidate_I) after its write-back")};
  }
  return {HandoffCheck::passed, "caches: all " + std::to_string(lines) + " lines of the kernel, " + range +
                                    ", written back and then invalidated"};
}

}  // namespace

std::vector<HandoffCheck> check_handoff(const Options& o, const Result& r, const HandoffLayout& layout) {
  const Snapshot& k = r.at_kernel_entry;
  return {entry_address(o, k), arguments(o, k), stack_pointer(k, layout.stack), processor_mode(k),
          cache_pass(o, r, layout)};
}

}  // namespace board
