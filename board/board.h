// The emulated board: a MIPS32 big-endian CPU (unicorn, 74Kf) with RAM at physical 0 and the
// SoC's UART, playing the board's boot loader so that a real boot image runs as it would on
// the board. Fill in Options, call run_board(), read Result.
//
// One run, from the boot loader's jump to the stop:
//   1. RAM (Options::ram_size) is mapped at physical 0, reached through kseg0 (0x80000000)
//      and kseg1 (0xA0000000); the UART's registers at physical Options::uart_base.
//   2. The image is written at Options::load_addr. Every general register gets the value of
//      Options::gpr (a0..a3 the boot loader's arguments; every other one distinct, so a test
//      sees which ones the image changed).
//   3. A tiny boot-loader prologue in free RAM sets the CP0 entry state (Options::entry_status,
//      entry_k0, entry_cp0) and jumps to the image's first byte; its scratch register gets its
//      entry value back in the jump's delay slot.
//   4. The run goes on as one emulation until a stop: the kernel's entry (the PC reaches
//      kernel_addr after it has been in the link range), Options::stop_at, a halt (a branch to
//      itself), the instruction budget (a hang), an access outside RAM and UART, or an
//      exception. With run_kernel the kernel's entry is recorded and the run goes on.
//   5. At the stop the registers are read, and a short separate probe routine reads the CP0
//      registers the register API lacks (Config among them).
//
// Addresses in Options and Result are the CPU's (kseg0/kseg1) unless said otherwise.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "lzma/lzma.h"

namespace board {

// ---- images and symbols ----

// An ELF symbol: its name, value and size (0 when the symbol has none).
struct Symbol {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
};

struct SymbolTable {
  std::vector<Symbol> symbols;
  // The first symbol of that name, or nullptr.
  const Symbol* find(const std::string& name) const;
  // The value of a symbol, or nullopt.
  std::optional<uint32_t> value(const std::string& name) const;
};

// An image as the boot loader gets it.
struct Image {
  std::vector<uint8_t> bytes;
  bool from_elf = false;
  uint32_t elf_vaddr = 0;  // the container's segment address (from_elf only)
  uint32_t elf_entry = 0;  // the container's entry point (from_elf only)
};

// Reads the file: a 32-bit big-endian MIPS ELF with exactly one loadable segment (the
// container; its segment's bytes become the image) or, with raw or when the file is no ELF, the
// file's bytes as they are. False with a message in error when it cannot.
bool load_image(const std::string& path, bool raw, Image& image, std::string& error);

// Reads the symbol table of a 32-bit big-endian ELF (loader-link.elf gives startup,
// loader_main, lzma_decode, vars_start, stack_top, ...).
bool load_symbols(const std::string& path, SymbolTable& symbols, std::string& error);

// ---- the run ----

// [start, end) in the CPU's addresses; kseg0 and kseg1 views of the same bytes are one.
struct Region {
  uint32_t start = 0;
  uint32_t end = 0;
};

enum class UartMode {
  ready,       // THRE (and TEMT) always set
  busy,        // THRE clear for the first uart_busy_reads LSR reads after each THR write
  never_ready  // THRE never set: a correct stub waits for ever, which ends as a hang
};

// The CPU address as a physical one (kseg0 and kseg1 lose their top bits).
constexpr uint32_t physical(uint32_t address) {
  return (address >= 0x80000000u && address < 0xC0000000u) ? (address & 0x1FFFFFFFu) : address;
}

// RAM the board has unless Options::ram_size says otherwise: 64 MiB, or more when the build's
// layout needs more. The layout at its largest: an image as long as the room below the link
// address copied there, the variables block after a gap of up to 31 bytes, the stack and the
// workspace of lc 8 + lp 4 (properties 224, the largest the stub takes); rounded up to a MiB.
// RAM ends below the UART.
inline uint32_t default_ram_size() {
  constexpr uint64_t MIB = 1u << 20;
  const uint64_t largest_workspace = 4 * uint64_t(lzma_workspace_cells(8, 4));
  const uint64_t layout_end = uint64_t(physical(LOADER_LINK_ADDR)) + (LOADER_LINK_ADDR - LOADER_KERNEL_ADDR) +
                              63 + LOADER_STACK_SIZE + largest_workspace;
  uint64_t size = (layout_end + MIB - 1) / MIB * MIB;
  if (size < 64 * MIB) size = 64 * MIB;
  const uint64_t uart_page = physical(LOADER_UART_BASE) & ~0xFFFu;
  if (size > uart_page && uart_page >= layout_end) size = uart_page;
  return uint32_t(size);
}

// The value the board gives register n (1..31) at entry unless Options::gpr says otherwise.
constexpr uint32_t default_gpr(unsigned n) { return 0xB0000000u | (n << 16) | (n << 8) | n; }

struct Options {
  Image image;
  uint32_t load_addr = LOADER_KERNEL_ADDR;   // where the boot loader places the image
  uint32_t kernel_addr = LOADER_KERNEL_ADDR;  // the kernel's entry
  uint32_t link_addr = LOADER_LINK_ADDR;      // the link range: link_addr .. + the image's length
  uint32_t ram_size = default_ram_size();     // bytes of RAM at physical 0
  uint32_t uart_base = LOADER_UART_BASE;      // physical

  // Registers at the image's entry: gpr[4..7] are a0..a3. gpr[0] is ignored.
  std::array<uint32_t, 32> gpr = [] {
    std::array<uint32_t, 32> r{};
    for (unsigned n = 1; n < 32; n++) r[n] = default_gpr(n);
    return r;
  }();
  // CP0 at the image's entry. Unset: the CPU's reset value stays (Status 0x20400004 on this
  // core: BEV and ERL set; Config K0 2, uncached).
  std::optional<uint32_t> entry_status;
  std::optional<uint32_t> entry_k0;  // Config bits 2..0
  // Further CP0 writes (select 0) the prologue makes before the jump, in this order, e.g.
  // {CP0_WATCHLO, 0x80001000} to check that the image clears them.
  std::vector<std::pair<uint32_t, uint32_t>> entry_cp0;

  // Stops. The budget counts instructions from the image's entry (the prologue excluded).
  uint64_t budget = 5'000'000'000ull;  // a whole boot of a 16 MB kernel takes about 1e9
  std::optional<uint32_t> stop_at;  // stop when the PC first reaches it
  bool run_kernel = false;          // record the kernel's entry and run on into the kernel

  // UART fault modes.
  UartMode uart_mode = UartMode::ready;
  uint32_t uart_busy_reads = 0;
  // LSR while THRE is clear: other bits set, so a stub that tests the wrong bit is caught.
  uint32_t uart_lsr_busy = 0x41;
  // Called with each character the UART accepts, as it arrives.
  std::function<void(char)> on_console;

  // Where to look for halts, cache operations, sync and mtc0 in the image: its first code_size
  // bytes (the code and read-only data; the stream's random bytes would give false hits).
  // 0: take it from symbols (stream_start) or else the first 16 KiB.
  uint32_t code_size = 0;
  // Symbols of the image at its link address: startup's and lzma_decode's ranges for the
  // instruction counts, stream_start for code_size. Optional.
  const SymbolTable* symbols = nullptr;

  bool count_instructions = false;  // Result::counts

  // Write watch: every guest write outside these regions (and the UART) is recorded. Off
  // while empty. Only writes before the kernel's entry are watched.
  std::vector<Region> allowed_writes;
  std::optional<Region> stack;  // Result::lowest_stack_write: the lowest write inside it

  // Memory read at the stop (before the kernel runs when it was entered).
  uint32_t kernel_region_size = 0;         // Result::kernel_region from kernel_addr
  std::optional<Region> dump_at_stop;      // Result::dump
};

enum class Outcome {
  kernel_entry,  // the PC reached kernel_addr after the link range (with run_kernel: never)
  stop_at,       // the PC reached Options::stop_at
  halt,          // a branch to itself
  hang,          // the budget ran out
  fault,         // an access outside RAM and UART
  exception,     // a CPU exception (invalid instruction, address error, TLB miss, ...)
  board_error,   // the board could not run the image (see Result::message)
};
const char* outcome_name(Outcome outcome);

// CP0 registers read at a stop.
struct Cp0State {
  uint32_t status = 0, cause = 0, config = 0, watchlo = 0, watchhi = 0, count = 0, compare = 0,
           badvaddr = 0, epc = 0;
};

// The machine at a moment.
struct Snapshot {
  uint32_t pc = 0;
  std::array<uint32_t, 32> gpr{};
  Cp0State cp0;         // at a stop; at the kernel's entry under run_kernel only status is read
};

struct CacheOp {
  uint32_t op;       // the cache instruction's op field (0x15 Hit_Writeback_Inv_D, 0x10 Hit_Invalidate_I)
  uint32_t address;  // its effective address
  uint32_t pc;
};

// An mtc0 the image executed: the register (select), the value written, where.
struct Cp0Write {
  uint32_t reg;
  uint32_t sel;
  uint32_t value;
  uint32_t pc;
};

struct SyncOp {
  uint32_t pc;
  size_t cache_ops_before;  // cache operations recorded before it
};

// A memory access the board objects to.
struct BadAccess {
  uint32_t address;
  unsigned size;
  uint32_t pc;
  bool write;
};

struct InstructionCounts {
  uint64_t startup = 0;   // startup's range (symbols) or, without them, before the link range
  uint64_t decoding = 0;  // lzma_decode's range (symbols only)
  uint64_t rest = 0;      // everything else up to the kernel's entry
  uint64_t kernel = 0;    // after the kernel's entry (run_kernel)
  uint64_t total() const { return startup + decoding + rest; }
};

struct Result {
  Outcome outcome = Outcome::board_error;
  std::string message;  // what stopped the run, in words
  Snapshot at_stop;
  bool kernel_entered = false;
  Snapshot at_kernel_entry;  // valid when kernel_entered

  // The UART: every word written to THR, the text it took (bits 7..0 of each word written
  // while THRE was set), LSR reads, THR writes made while THRE was clear (their characters
  // are lost, as on the board), and every other access (a wrong width, another register).
  std::vector<uint32_t> thr_words;
  std::string console;
  uint64_t lsr_reads = 0;
  uint64_t thr_overruns = 0;
  std::vector<BadAccess> uart_faults;  // the first 64 (before the kernel's entry)
  uint64_t uart_fault_count = 0;

  std::vector<CacheOp> cache_ops;  // before the kernel's entry, in order
  std::vector<SyncOp> syncs;       // before the kernel's entry, in order
  // Every mtc0 before the kernel's entry, in order: the way to see writes the emulated CPU
  // does not keep (Count and Compare read 0 on it; WatchLo drops its I, R and W bits).
  std::vector<Cp0Write> cp0_writes;

  // Instructions from the image's entry to the stop, counted by blocks as they begin: exact
  // for stops at a block's first instruction (the kernel's entry, a jump target), the whole
  // block for stops inside one.
  uint64_t instructions = 0;
  InstructionCounts counts;   // with count_instructions

  std::optional<BadAccess> fault;  // the access that stopped a fault or an address exception
  uint32_t exception_code = 0;     // the emulator's exception number (exception only)

  std::vector<BadAccess> bad_writes;  // the first 16 writes outside the allowed regions
  uint64_t bad_write_count = 0;
  std::optional<uint32_t> lowest_stack_write;

  std::vector<uint8_t> kernel_region;
  std::vector<uint8_t> dump;
};

Result run_board(const Options& options);

// The offset of the first byte where the two differ (a length difference counts at the
// shorter's end), or nullopt when they are equal.
std::optional<size_t> first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace board
