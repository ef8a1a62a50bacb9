// Tiny guest programs for the board's own tests: instruction words from board/mips.h with
// labels for branches, and a minimal ELF container writer.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "board/mips.h"

namespace guest {

using namespace board::mips;

// A program assembled for the address it runs at (origin).
class Program {
 public:
  explicit Program(uint32_t origin) : origin_(origin) {}

  Program& operator<<(uint32_t word) {
    words_.push_back(word);
    return *this;
  }
  uint32_t here() const { return origin_ + 4 * uint32_t(words_.size()); }
  uint32_t at(const std::string& label) const { return labels_.at(label); }
  Program& label(const std::string& name) {
    labels_[name] = here();
    return *this;
  }
  // A full 32-bit constant.
  Program& li(Reg rt, uint32_t value) { return *this << lui(rt, value >> 16) << ori(rt, rt, value & 0xFFFF); }
  // beq/bne to a label, defined before or after; the delay slot is the caller's next word.
  Program& beq_to(Reg rs, Reg rt, const std::string& target) { return branch(0x04, rs, rt, target); }
  Program& bne_to(Reg rs, Reg rt, const std::string& target) { return branch(0x05, rs, rt, target); }
  Program& b_to(const std::string& target) { return branch(0x04, ZERO, ZERO, target); }
  // Jump through at to an absolute address, with a nop in the delay slot.
  Program& jump(uint32_t target) { return li(AT, target) << jr(AT) << NOP; }
  Program& halt() { return *this << BRANCH_TO_SELF << NOP; }
  // One character out through the UART at kseg1 base: wait for THRE, 32-bit write to THR,
  // wait again. Uses t8 (UART address) and t9.
  Program& putc(uint32_t uart, uint32_t c, bool wait = true) {
    li(T8, uart);
    const std::string n = std::to_string(words_.size());
    if (wait) wait_thre(n + "a");
    li(T9, c) << sw(T9, 0, T8);
    if (wait) wait_thre(n + "b");
    return *this;
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint32_t> words = words_;
    for (const Fixup& f : fixups_) {
      const int32_t offset = int32_t(labels_.at(f.target) - (origin_ + 4 * f.index + 4)) / 4;
      words[f.index] |= uint32_t(offset) & 0xFFFF;
    }
    std::vector<uint8_t> out;
    for (uint32_t w : words)
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(w >> shift));
    return out;
  }

 private:
  struct Fixup {
    size_t index;
    std::string target;
  };
  Program& branch(uint32_t op, Reg rs, Reg rt, const std::string& target) {
    fixups_.push_back({words_.size(), target});
    return *this << i_type(op, rs, rt, 0);
  }
  void wait_thre(const std::string& name) {
    label("thre" + name) << lw(T9, 0x14, T8) << andi(T9, T9, 0x20);
    beq_to(T9, ZERO, "thre" + name) << NOP;
  }

  uint32_t origin_;
  std::vector<uint32_t> words_;
  std::map<std::string, uint32_t> labels_;
  std::vector<Fixup> fixups_;
};

// A 32-bit big-endian MIPS executable with one loadable segment per entry of segments (each
// holding image at its address), entered at entry.
inline std::vector<uint8_t> container(const std::vector<uint8_t>& image, const std::vector<uint32_t>& segments,
                                      uint32_t entry) {
  std::vector<uint8_t> f(52 + 32 * segments.size(), 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) f[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
  };
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
  std::copy(std::begin(ident), std::end(ident), f.begin());
  put16(16, 2);   // executable
  put16(18, 8);   // MIPS
  put32(20, 1);
  put32(24, entry);
  put32(28, 52);  // program headers
  put16(40, 52);
  put16(42, 32);
  put16(44, uint16_t(segments.size()));
  put16(46, 40);
  const uint32_t data = uint32_t(f.size());
  for (size_t i = 0; i < segments.size(); i++) {
    const size_t ph = 52 + 32 * i;
    put32(ph, 1);  // loadable
    put32(ph + 4, data);
    put32(ph + 8, segments[i]);
    put32(ph + 12, segments[i]);
    put32(ph + 16, uint32_t(image.size()));
    put32(ph + 20, uint32_t(image.size()));
    put32(ph + 24, 5);
    put32(ph + 28, 4);
  }
  f.insert(f.end(), image.begin(), image.end());
  return f;
}

}  // namespace guest
