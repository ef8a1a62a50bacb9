// MIPS32 instruction words, as far as the emulated board needs them: encoding the few
// instructions of its own guest routines (the boot loader's prologue, the CP0 probe) and
// recognising the instructions it watches in an image (halts, cache operations, sync) and the
// loads and stores it attributes memory accesses to.
#pragma once

#include <stdint.h>

namespace board::mips {

// General registers by their o32 names.
enum Reg : uint32_t {
  ZERO = 0, AT = 1, V0 = 2, V1 = 3, A0 = 4, A1 = 5, A2 = 6, A3 = 7,
  T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, T5 = 13, T6 = 14, T7 = 15,
  S0 = 16, S1 = 17, S2 = 18, S3 = 19, S4 = 20, S5 = 21, S6 = 22, S7 = 23,
  T8 = 24, T9 = 25, K0 = 26, K1 = 27, GP = 28, SP = 29, FP = 30, RA = 31,
};

// Coprocessor 0 registers (select 0) the board sets or reads.
enum Cp0 : uint32_t {
  CP0_BADVADDR = 8, CP0_COUNT = 9, CP0_COMPARE = 11, CP0_STATUS = 12, CP0_CAUSE = 13,
  CP0_EPC = 14, CP0_CONFIG = 16, CP0_WATCHLO = 18, CP0_WATCHHI = 19,
};

constexpr uint32_t NOP = 0x00000000;
constexpr uint32_t EHB = 0x000000C0;             // sll zero, zero, 3
constexpr uint32_t SYNC = 0x0000000F;
constexpr uint32_t BRANCH_TO_SELF = 0x1000FFFF;  // b . (beq zero, zero, -1)

constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t lui(Reg rt, uint32_t imm) { return i_type(0x0F, 0, rt, imm); }
constexpr uint32_t ori(Reg rt, Reg rs, uint32_t imm) { return i_type(0x0D, rs, rt, imm); }
constexpr uint32_t andi(Reg rt, Reg rs, uint32_t imm) { return i_type(0x0C, rs, rt, imm); }
constexpr uint32_t addiu(Reg rt, Reg rs, int32_t imm) { return i_type(0x09, rs, rt, uint32_t(imm)); }
constexpr uint32_t lw(Reg rt, int32_t off, Reg base) { return i_type(0x23, base, rt, uint32_t(off)); }
constexpr uint32_t lbu(Reg rt, int32_t off, Reg base) { return i_type(0x24, base, rt, uint32_t(off)); }
constexpr uint32_t lhu(Reg rt, int32_t off, Reg base) { return i_type(0x25, base, rt, uint32_t(off)); }
constexpr uint32_t sw(Reg rt, int32_t off, Reg base) { return i_type(0x2B, base, rt, uint32_t(off)); }
constexpr uint32_t sh(Reg rt, int32_t off, Reg base) { return i_type(0x29, base, rt, uint32_t(off)); }
constexpr uint32_t sb(Reg rt, int32_t off, Reg base) { return i_type(0x28, base, rt, uint32_t(off)); }
constexpr uint32_t cache(uint32_t op, int32_t off, Reg base) { return i_type(0x2F, base, op, uint32_t(off)); }
// Branches take their offset in instructions from the delay slot.
constexpr uint32_t beq(Reg rs, Reg rt, int32_t off) { return i_type(0x04, rs, rt, uint32_t(off)); }
constexpr uint32_t bne(Reg rs, Reg rt, int32_t off) { return i_type(0x05, rs, rt, uint32_t(off)); }
constexpr uint32_t j(uint32_t target) { return (0x02u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t jr(Reg rs) { return (rs << 21) | 0x08; }
constexpr uint32_t srl(Reg rd, Reg rt, uint32_t sa) { return (rt << 16) | (rd << 11) | (sa << 6) | 0x02; }
constexpr uint32_t sll(Reg rd, Reg rt, uint32_t sa) { return (rt << 16) | (rd << 11) | (sa << 6); }
constexpr uint32_t and_(Reg rd, Reg rs, Reg rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x24; }
constexpr uint32_t sync(uint32_t stype) { return SYNC | (stype << 6); }
constexpr uint32_t mfc0(Reg rt, uint32_t rd, uint32_t sel = 0) { return (0x10u << 26) | (rt << 16) | (rd << 11) | sel; }
constexpr uint32_t mtc0(Reg rt, uint32_t rd, uint32_t sel = 0) { return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11) | sel; }
constexpr uint32_t syscall() { return 0x0000000C; }

// ---- recognising instructions ----

constexpr uint32_t opcode(uint32_t w) { return w >> 26; }
constexpr bool is_cache(uint32_t w) { return opcode(w) == 0x2F; }
// sync with any stype.
constexpr bool is_sync(uint32_t w) { return (w & 0xFFFFF83F) == SYNC; }
constexpr uint32_t cache_op(uint32_t w) { return (w >> 16) & 31; }
constexpr bool is_mtc0(uint32_t w) { return (w & 0xFFE007F8) == 0x40800000; }
constexpr uint32_t rt_reg(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd_reg(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t base_reg(uint32_t w) { return (w >> 21) & 31; }
constexpr int32_t offset16(uint32_t w) { return int16_t(w & 0xFFFF); }

// A load or store and the bytes it reaches; width 0 for any other instruction. The unaligned
// forms (lwl, lwr, swl, swr) reach bytes of the word that holds their address.
struct Access {
  unsigned width;
  bool store;
  bool unaligned_form;
};
constexpr Access memory_access(uint32_t w) {
  switch (opcode(w)) {
    case 0x20: case 0x24: return {1, false, false};               // lb, lbu
    case 0x21: case 0x25: return {2, false, false};               // lh, lhu
    case 0x23: case 0x30: case 0x31: return {4, false, false};    // lw, ll, lwc1
    case 0x22: case 0x26: return {4, false, true};                // lwl, lwr
    case 0x35: return {8, false, false};                          // ldc1
    case 0x28: return {1, true, false};                           // sb
    case 0x29: return {2, true, false};                           // sh
    case 0x2B: case 0x38: case 0x39: return {4, true, false};     // sw, sc, swc1
    case 0x2A: case 0x2E: return {4, true, true};                 // swl, swr
    case 0x3D: return {8, true, false};                           // sdc1
    default: return {0, false, false};
  }
}

}  // namespace board::mips
