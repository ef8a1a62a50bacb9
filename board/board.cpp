// The emulated board on unicorn. See board.h for what a run does; this file holds how.
//
// Facts about unicorn 2.0.1 (MIPS32, big-endian) that shape this code:
// - A whole boot is ONE uc_emu_start, stopped from hooks. Resuming at the PC where a run
//   stopped has corrupted copy loops, so the only second run is the CP0 probe, a separate
//   routine whose state does not matter afterwards.
// - A UC_HOOK_CODE hook on one address costs nothing elsewhere, but every execution of a
//   hooked instruction walks the list of all code hooks. So only the few instructions that
//   matter are hooked: found by scanning the image's code for them (halts, cache, sync, mtc0).
// - uc_emu_stop() in a code hook stops before that instruction runs.
// - In memory hooks and MMIO callbacks the general registers are exact but the PC is that of
//   the block's start; the instruction is found again by matching the block's loads and
//   stores against the address (locate_access).
// - On an exception the PC is lost (the emulator sets it to a "next PC" of its own). The
//   instruction is the last of its block for the exceptions raised when the instruction is
//   translated (reserved instruction, syscall, break, coprocessor unusable), and the load or
//   store whose address is BadVAddr for address errors and TLB misses.
// - uc_mem_read/uc_mem_write take kseg0/kseg1 addresses and reach physical memory.
#include "board/board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>

#include "board/mips.h"

namespace board {
namespace {

constexpr uint32_t PAGE = 0x1000;       // the emulator maps whole pages
constexpr uint32_t UART_REGS = 0x20;    // eight registers, 4 bytes apart
constexpr uint32_t UART_THR = 0x00, UART_LSR = 0x14;
constexpr uint32_t LSR_READY = 0x60;  // THRE and TEMT
constexpr size_t MAX_UART_FAULTS = 64, MAX_BAD_WRITES = 16;
constexpr uint32_t DEFAULT_CODE_SCAN = 16 * 1024;
constexpr uint32_t SCRATCH_SIZE = 0x1000;   // the boot loader's prologue, later the CP0 probe
constexpr uint32_t PROBE_OUT = 0x800;       // probe results, from the scratch area's start
// The run's end address. It must lie in kseg0/kseg1: the emulator translates the address
// before it when a run ends, and in a TLB-mapped segment that overwrites BadVAddr.
constexpr uint32_t NEVER_REACHED = 0xBFFFFFFC;
constexpr uint32_t STATUS_KSU = 0x18, STATUS_ERL = 0x04, STATUS_EXL = 0x02, STATUS_IE = 0x01;

// The emulator's exception numbers that the board names.
enum Exception : uint32_t {
  EXC_INTERRUPT = 8, EXC_ADEL = 12, EXC_ADES = 13, EXC_TLBF = 14, EXC_IBE = 15, EXC_SYSCALL = 17,
  EXC_BREAK = 18, EXC_CPU = 19, EXC_RI = 20, EXC_OVERFLOW = 21, EXC_TRAP = 22, EXC_LTLBL = 25,
  EXC_TLBL = 26, EXC_TLBS = 27, EXC_DBE = 28, EXC_TLBXI = 36, EXC_TLBRI = 37,
};

const char* exception_name(uint32_t code) {
  switch (code) {
    case EXC_INTERRUPT: return "interrupt";
    case EXC_ADEL: return "address error on load or fetch";
    case EXC_ADES: return "address error on store";
    case EXC_IBE: return "bus error on fetch";
    case EXC_SYSCALL: return "syscall";
    case EXC_BREAK: return "break";
    case EXC_CPU: return "coprocessor unusable";
    case EXC_RI: return "reserved instruction";
    case EXC_OVERFLOW: return "integer overflow";
    case EXC_TRAP: return "trap";
    case EXC_TLBF: case EXC_LTLBL: case EXC_TLBL: return "TLB miss on load or fetch";
    case EXC_TLBS: return "TLB miss on store";
    case EXC_DBE: return "bus error on load or store";
    case EXC_TLBXI: case EXC_TLBRI: return "TLB protection";
    default: return "exception";
  }
}

bool is_memory_exception(uint32_t code) {
  switch (code) {
    case EXC_ADEL: case EXC_ADES: case EXC_TLBF: case EXC_LTLBL: case EXC_TLBL: case EXC_TLBS:
    case EXC_DBE: case EXC_TLBXI: case EXC_TLBRI:
      return true;
    default:
      return false;
  }
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool is_watched_instruction(uint32_t w) {
  return w == mips::BRANCH_TO_SELF || mips::is_cache(w) || mips::is_sync(w) || mips::is_mtc0(w);
}

// The exception vectors in RAM (Status BEV clear); with BEV set they lie outside RAM and a
// jump there is an unmapped fetch.
constexpr uint32_t RAM_VECTORS[] = {0x80000000, 0x80000080, 0x80000180, 0x80000200, 0xA0000100};

class Machine {
 public:
  Machine(const Options& options, Result& result) : o_(options), r_(result) {}
  ~Machine() {
    if (uc_) uc_close(uc_);
  }
  void run();

 private:
  // setup
  bool fail(const std::string& message) {
    r_.outcome = Outcome::board_error;
    r_.message = message;
    return false;
  }
  bool check(uc_err err, const char* what) {
    if (err == UC_ERR_OK) return true;
    return fail(std::string(what) + ": " + uc_strerror(err));
  }
  bool setup();
  bool place_scratch();
  bool write_prologue();
  bool add_hooks();
  void watch_instructions();

  // during the run
  void stop(Outcome outcome, const std::string& message) {
    if (!stop_) {
      stop_ = outcome;
      r_.message = message;
    }
    uc_emu_stop(uc_);
  }
  uint32_t reg(int id) {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
  }
  uint32_t word_at(uint32_t address) {
    uint8_t b[4] = {};
    if (uc_mem_read(uc_, address, b, 4) != UC_ERR_OK) return 0;
    return be32(b);
  }
  bool in_ram(uint32_t phys, uint64_t length) const { return phys + length <= o_.ram_size; }
  bool in_link_range(uint32_t a) const { return a - o_.link_addr < image_size_; }
  bool in_symbol_range(uint32_t a, const Symbol* s) const { return s && a - s->value < s->size; }
  uint32_t locate_access(uint32_t address, unsigned size, bool store, bool* exact,
                         const std::array<uint32_t, 32>* gpr = nullptr);
  void snapshot(Snapshot& s, bool with_cp0);
  void read_memory(uint32_t address, uint32_t length, std::vector<uint8_t>& out);
  void probe_cp0(Cp0State& cp0);
  void finish(uc_err err);

  void on_block(uint32_t address, uint32_t size);
  // A stop at the first instruction of a block: it was counted when it began, but does not run.
  void uncount_block(uint32_t address) {
    if (address != block_start_ || !counted_) return;
    *counted_ -= block_size_ / 4;
    (counted_ == &r_.counts.kernel ? kernel_executed_ : stub_executed_) -= block_size_ / 4;
    counted_ = nullptr;
  }
  void on_watched(uint32_t address);
  void on_kernel_entry(uint32_t address);
  void on_stop_at(uint32_t address);
  void on_vector(uint32_t address);
  bool on_invalid(uc_mem_type type, uint32_t address, int size);
  void on_write(uint32_t address, int size);
  void on_exception(uint32_t code);
  uint64_t on_uart_read(uint32_t offset, unsigned size);
  void on_uart_write(uint32_t offset, unsigned size, uint32_t value);
  void uart_fault(uint32_t offset, unsigned size, bool write);

  // hook trampolines
  static void block_cb(uc_engine*, uint64_t a, uint32_t s, void* m) { static_cast<Machine*>(m)->on_block(uint32_t(a), s); }
  static void watched_cb(uc_engine*, uint64_t a, uint32_t, void* m) { static_cast<Machine*>(m)->on_watched(uint32_t(a)); }
  static void kernel_cb(uc_engine*, uint64_t a, uint32_t, void* m) { static_cast<Machine*>(m)->on_kernel_entry(uint32_t(a)); }
  static void stop_cb(uc_engine*, uint64_t a, uint32_t, void* m) { static_cast<Machine*>(m)->on_stop_at(uint32_t(a)); }
  static void vector_cb(uc_engine*, uint64_t a, uint32_t, void* m) { static_cast<Machine*>(m)->on_vector(uint32_t(a)); }
  static bool invalid_cb(uc_engine*, uc_mem_type t, uint64_t a, int s, int64_t, void* m) {
    return static_cast<Machine*>(m)->on_invalid(t, uint32_t(a), s);
  }
  static void write_cb(uc_engine*, uc_mem_type, uint64_t a, int s, int64_t, void* m) {
    static_cast<Machine*>(m)->on_write(uint32_t(a), s);
  }
  static void intr_cb(uc_engine*, uint32_t code, void* m) { static_cast<Machine*>(m)->on_exception(code); }
  // The window's offsets made relative to the UART's base (below it they wrap: no register).
  static uint64_t uart_read_cb(uc_engine*, uint64_t off, unsigned size, void* m) {
    Machine* machine = static_cast<Machine*>(m);
    return machine->on_uart_read(uint32_t(off) - machine->uart_base_in_window_, size);
  }
  static void uart_write_cb(uc_engine*, uint64_t off, unsigned size, uint64_t v, void* m) {
    Machine* machine = static_cast<Machine*>(m);
    machine->on_uart_write(uint32_t(off) - machine->uart_base_in_window_, size, uint32_t(v));
  }

  const Options& o_;
  Result& r_;
  uc_engine* uc_ = nullptr;
  uint32_t image_size_ = 0;
  // The UART's mapped window: the whole pages that hold its registers (physical).
  uint32_t uart_window_ = 0, uart_window_size_ = 0, uart_base_in_window_ = 0;
  uint32_t scratch_ = 0;      // CPU address of the scratch area (prologue, probe)
  uint32_t scratch_end_ = 0;  // end of the prologue's code
  const Symbol* startup_ = nullptr;
  const Symbol* decoder_ = nullptr;
  std::vector<Region> allowed_phys_;
  std::optional<Region> stack_phys_;

  bool probing_ = false;      // the CP0 probe runs: the hooks stand aside
  bool link_seen_ = false;    // the PC has been in the link range
  bool kernel_phase_ = false; // the kernel runs (run_kernel)
  bool stop_at_done_ = false;
  uint64_t stub_executed_ = 0;    // instructions before the kernel's entry
  uint64_t kernel_executed_ = 0;  // from the kernel's entry on
  std::optional<uint32_t> vector_entered_;
  uint32_t block_start_ = 0, block_size_ = 0;  // the block running now
  uint64_t* counted_ = nullptr;                // the count it went to
  uint32_t repeat_block_ = 0xFFFFFFFF, not_halt_block_ = 0xFFFFFFFF;
  uint32_t busy_left_ = 0;  // LSR reads until THRE sets again
  std::optional<Outcome> stop_;
};

// ---- setup ----

bool Machine::setup() {
  image_size_ = uint32_t(o_.image.bytes.size());
  if (image_size_ == 0) return fail("the image is empty");
  if (o_.ram_size == 0 || o_.ram_size > 0x20000000u || o_.ram_size % 4096)
    return fail("RAM size must be a multiple of 4 KiB, at most 512 MiB (what kseg0 reaches)");
  const uint32_t seg = o_.load_addr & 0xE0000000u;
  if (seg != 0x80000000u && seg != 0xA0000000u)
    return fail("the load address " + hex(o_.load_addr) + " is not in kseg0 or kseg1");
  // The image is entered at its first byte, which must hold an instruction: on a word.
  if (o_.load_addr % 4)
    return fail("the boot loader's error: the load address " + hex(o_.load_addr) +
                " is not a multiple of 4; the image is entered at its first byte, which must be an instruction's");
  if (!in_ram(physical(o_.load_addr), image_size_))
    return fail("the image (" + std::to_string(image_size_) + " bytes at " + hex(o_.load_addr) + ") does not fit in RAM");
  const uint32_t uart = physical(o_.uart_base);
  uart_window_ = uart & ~(PAGE - 1);
  uart_base_in_window_ = uart - uart_window_;
  uart_window_size_ = uint32_t((uint64_t(uart) + UART_REGS + PAGE - 1) / PAGE * PAGE - uart_window_);
  if (uart_window_ < o_.ram_size) return fail("the UART lies inside RAM");
  // The stub copies itself upward a word at a time while it runs from the loaded copy: a load
  // place that overlaps the copy's place destroys what is still to be copied or run.
  const uint64_t load = physical(o_.load_addr), link = physical(o_.link_addr);
  if (load != link && load < link + image_size_ && link < load + image_size_)
    return fail("the boot loader's error: the image at " + hex(o_.load_addr) + " to " + hex(o_.load_addr + image_size_) +
                " (" + std::to_string(image_size_) + " bytes) overlaps its copy at the link address, " + hex(o_.link_addr) +
                " to " + hex(o_.link_addr + image_size_) + "; load it where the two share no memory, or at the link address");

  if (o_.symbols) {
    startup_ = o_.symbols->find("startup");
    decoder_ = o_.symbols->find("lzma_decode");
    if (startup_ && startup_->size == 0) startup_ = nullptr;
    if (decoder_ && decoder_->size == 0) decoder_ = nullptr;
  }
  for (const Region& region : o_.allowed_writes)
    allowed_phys_.push_back({physical(region.start), physical(region.start) + (region.end - region.start)});
  if (o_.stack) stack_phys_ = Region{physical(o_.stack->start), physical(o_.stack->start) + (o_.stack->end - o_.stack->start)};

  if (!check(uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc_), "uc_open")) return false;
  if (!check(uc_ctl_set_cpu_model(uc_, UC_CPU_MIPS32_74KF), "CPU model")) return false;
  if (!check(uc_mem_map(uc_, 0, o_.ram_size, UC_PROT_ALL), "mapping RAM")) return false;
  if (!check(uc_mmio_map(uc_, uart_window_, uart_window_size_, uart_read_cb, this, uart_write_cb, this),
             "mapping the UART"))
    return false;
  if (!check(uc_mem_write(uc_, o_.load_addr, o_.image.bytes.data(), image_size_), "loading the image")) return false;
  return place_scratch() && write_prologue() && add_hooks();
}

// The scratch area: a free page for the prologue, in the 256 MiB segment of the load address
// so that the prologue's j reaches the image, and never page 0 (the exception vectors). The
// image is one range: when it covers both the segment's top page in RAM and its lowest page,
// it covers every page between them, so trying those two finds a free page whenever there is
// one. With RAM up to 256 MiB the top page is the top of RAM.
bool Machine::place_scratch() {
  constexpr uint32_t J_SEGMENT = 0x10000000;  // j keeps the top four bits of its address
  const uint32_t load = physical(o_.load_addr);
  const uint32_t segment = load & ~(J_SEGMENT - 1);
  const uint32_t lowest = std::max(segment, PAGE);
  const uint32_t top = uint32_t(std::min<uint64_t>(uint64_t(segment) + J_SEGMENT, o_.ram_size)) - SCRATCH_SIZE;
  for (uint32_t phys : {top, lowest}) {
    if (phys < lowest || phys + SCRATCH_SIZE > o_.ram_size) continue;
    if (phys < load + image_size_ && load < phys + SCRATCH_SIZE) continue;
    scratch_ = (o_.load_addr & 0xE0000000u) | phys;
    return true;
  }
  return fail("no free RAM for the boot loader's prologue: the image at " + hex(o_.load_addr) + " (" +
              std::to_string(image_size_) + " bytes) covers every page from " + hex(lowest) + " to " +
              hex(top + SCRATCH_SIZE) + " (physical) that the prologue's jump to it can start from");
}

// The boot loader's last steps: the CP0 entry state through `at`, Status last (it may leave
// kernel mode), then `at` gets its entry value back in the jump's delay slot.
bool Machine::write_prologue() {
  using namespace mips;
  std::vector<uint32_t> code;
  auto load_at = [&](uint32_t v) {
    code.push_back(lui(AT, v >> 16));
    code.push_back(ori(AT, AT, v & 0xFFFF));
  };
  for (const auto& [reg, value] : o_.entry_cp0) {
    load_at(value);
    code.push_back(mtc0(AT, reg));
    code.push_back(EHB);
  }
  if (o_.entry_k0) {
    code.push_back(mfc0(AT, CP0_CONFIG));
    code.push_back(srl(AT, AT, 3));
    code.push_back(sll(AT, AT, 3));
    code.push_back(ori(AT, AT, *o_.entry_k0 & 7));
    code.push_back(mtc0(AT, CP0_CONFIG));
    code.push_back(EHB);
  }
  if (o_.entry_status) {
    load_at(*o_.entry_status);
    code.push_back(mtc0(AT, CP0_STATUS));
    code.push_back(EHB);
  }
  code.push_back(lui(AT, o_.gpr[AT] >> 16));
  code.push_back(j(o_.load_addr));
  code.push_back(ori(AT, AT, o_.gpr[AT] & 0xFFFF));
  std::vector<uint8_t> bytes;
  for (uint32_t w : code)
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(w >> shift));
  scratch_end_ = scratch_ + uint32_t(bytes.size());
  if (!check(uc_mem_write(uc_, scratch_, bytes.data(), bytes.size()), "writing the prologue")) return false;
  for (unsigned n = 1; n < 32; n++)
    if (!check(uc_reg_write(uc_, UC_MIPS_REG_0 + int(n), &o_.gpr[n]), "setting the registers")) return false;
  return true;
}

// Hooks the halts, cache operations, syncs and mtc0 of the image's code, at the load address and
// at the link address; adjacent ones share a hook.
void Machine::watch_instructions() {
  uint32_t code_size = o_.code_size;
  if (code_size == 0 && o_.symbols) {
    if (auto start = o_.symbols->value("stream_start"); start && *start - o_.link_addr <= image_size_)
      code_size = *start - o_.link_addr;
  }
  if (code_size == 0) code_size = DEFAULT_CODE_SCAN;
  code_size = std::min(code_size, image_size_) & ~3u;

  std::vector<uint32_t> offsets;
  for (uint32_t at = 0; at < code_size; at += 4)
    if (is_watched_instruction(be32(&o_.image.bytes[at]))) offsets.push_back(at);
  std::vector<uint32_t> bases{o_.load_addr};
  if (o_.link_addr != o_.load_addr) bases.push_back(o_.link_addr);
  for (uint32_t base : bases) {
    for (size_t i = 0; i < offsets.size();) {
      size_t k = i;
      while (k + 1 < offsets.size() && offsets[k + 1] == offsets[k] + 4) k++;
      uc_hook h;
      uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(watched_cb), this, base + offsets[i],
                  base + offsets[k]);
      i = k + 1;
    }
  }
}

bool Machine::add_hooks() {
  uc_hook h;
  if (!check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_cb), this, 1, 0), "block hook"))
    return false;
  if (!check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid_cb), this, 1, 0),
             "memory hook"))
    return false;
  if (!check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(intr_cb), this, 1, 0), "interrupt hook"))
    return false;
  uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(kernel_cb), this, o_.kernel_addr, o_.kernel_addr);
  if (o_.stop_at)
    uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(stop_cb), this, *o_.stop_at, *o_.stop_at);
  // A vector inside the image is the image's own code.
  for (uint32_t v : RAM_VECTORS)
    if (physical(v) - physical(o_.load_addr) >= image_size_ && physical(v) - physical(o_.link_addr) >= image_size_)
      uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(vector_cb), this, v, v);
  if (!allowed_phys_.empty() || stack_phys_)
    if (!check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(write_cb), this, 1, 0), "write hook"))
      return false;
  watch_instructions();
  return true;
}

// ---- during the run ----

// The load or store of the running block that reaches address (exact: found by its address;
// otherwise the block's start).
// gpr: the registers as they were, once the live ones have changed (the probe uses two).
uint32_t Machine::locate_access(uint32_t address, unsigned size, bool store, bool* exact,
                                const std::array<uint32_t, 32>* gpr) {
  *exact = false;
  if (block_size_ == 0 || block_size_ > 4096) return block_start_;
  std::vector<uint8_t> words(block_size_);
  if (uc_mem_read(uc_, block_start_, words.data(), block_size_) != UC_ERR_OK) return block_start_;
  const uint32_t target = physical(address);
  for (uint32_t at = 0; at + 4 <= block_size_; at += 4) {
    const uint32_t w = be32(&words[at]);
    const mips::Access access = mips::memory_access(w);
    if (access.width == 0 || access.store != store) continue;
    const uint32_t base = mips::base_reg(w);
    const uint32_t ea = (gpr ? (*gpr)[base] : reg(UC_MIPS_REG_0 + int(base))) + uint32_t(mips::offset16(w));
    const bool hit = access.unaligned_form ? (physical(ea) & ~3u) == (target & ~3u)
                                           : physical(ea) == target && (size == 0 || access.width == size);
    if (hit) {
      *exact = true;
      return block_start_ + at;
    }
  }
  return block_start_;
}

void Machine::on_block(uint32_t address, uint32_t size) {
  if (probing_) return;
  block_start_ = address;
  block_size_ = size;
  if (address - scratch_ < scratch_end_ - scratch_) return;  // the boot loader's prologue

  const uint64_t n = size / 4;
  if (!link_seen_ && in_link_range(address)) link_seen_ = true;
  const bool kernel = kernel_phase_ || (link_seen_ && address == o_.kernel_addr);
  InstructionCounts& c = r_.counts;
  const uint32_t at_link = address - o_.load_addr + o_.link_addr;
  counted_ = kernel ? &c.kernel
             : (startup_ ? (in_symbol_range(address, startup_) || in_symbol_range(at_link, startup_)) : !link_seen_)
                 ? &c.startup
             : in_symbol_range(address, decoder_) ? &c.decoding
                                                  : &c.rest;
  *counted_ += n;
  (kernel ? kernel_executed_ : stub_executed_) += n;
  if (stub_executed_ + kernel_executed_ > o_.budget) {
    stop(Outcome::hang, std::string(kernel ? "hang in the kernel" : "hang") + ": the instruction budget of " +
                            std::to_string(o_.budget) + " ran out at " + hex(address));
    return;
  }
  // Halts outside the scanned code: the same two-instruction block over and over.
  if (address == repeat_block_) {
    if (size == 8 && address != not_halt_block_) {
      if (word_at(address) == mips::BRANCH_TO_SELF)
        stop(Outcome::halt, "halted: branch to itself at " + hex(address));
      else
        not_halt_block_ = address;
    }
  } else {
    repeat_block_ = address;
  }
}

void Machine::on_watched(uint32_t address) {
  if (probing_) return;
  const uint32_t w = word_at(address);  // what is there now: the kernel may have replaced the stub
  if (w == mips::BRANCH_TO_SELF) {
    stop(Outcome::halt, "halted: branch to itself at " + hex(address));
  } else if (kernel_phase_) {
    return;
  } else if (mips::is_cache(w)) {
    const uint32_t ea = reg(UC_MIPS_REG_0 + int(mips::base_reg(w))) + uint32_t(mips::offset16(w));
    r_.cache_ops.push_back({mips::cache_op(w), ea, address});
  } else if (mips::is_sync(w)) {
    r_.syncs.push_back({address, r_.cache_ops.size()});
  } else if (mips::is_mtc0(w)) {
    r_.cp0_writes.push_back({mips::rd_reg(w), w & 7, reg(UC_MIPS_REG_0 + int(mips::rt_reg(w))), address});
  }
}

void Machine::on_kernel_entry(uint32_t address) {
  if (probing_ || !link_seen_ || kernel_phase_) return;
  r_.kernel_entered = true;
  snapshot(r_.at_kernel_entry, false);
  r_.at_kernel_entry.pc = address;
  if (!o_.run_kernel) {
    uncount_block(address);
    stop(Outcome::kernel_entry, "kernel entered at " + hex(address));
    return;
  }
  read_memory(o_.kernel_addr, o_.kernel_region_size, r_.kernel_region);
  kernel_phase_ = true;
}

void Machine::on_stop_at(uint32_t address) {
  if (probing_ || stop_at_done_) return;
  stop_at_done_ = true;
  uncount_block(address);
  stop(Outcome::stop_at, "stopped at " + hex(address));
}

void Machine::on_vector(uint32_t address) {
  if (probing_ || kernel_phase_) return;
  vector_entered_ = address;
  stop(Outcome::exception, "exception: the CPU entered the exception vector at " + hex(address));
}

bool Machine::on_invalid(uc_mem_type type, uint32_t address, int size) {
  if (probing_) return false;
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  BadAccess bad{address, unsigned(size), address, write};
  std::string what;
  if (fetch) {
    what = "fetch from " + hex(address) + " outside RAM (jumped to from the block at " + hex(block_start_) + ")";
  } else {
    bool exact;
    bad.pc = locate_access(address, unsigned(size), write, &exact);
    what = std::string(write ? "write to " : "read from ") + hex(address) + " (" + std::to_string(size) +
           " bytes) outside RAM and UART, " + (exact ? "at pc " : "in the block at ") + hex(bad.pc);
  }
  r_.fault = bad;
  stop(Outcome::fault, "fault: " + what);
  return false;
}

void Machine::on_write(uint32_t address, int size) {
  if (probing_ || kernel_phase_) return;
  const uint32_t phys = physical(address);
  if (phys - uart_window_ < uart_window_size_) return;
  if (stack_phys_ && phys - stack_phys_->start < stack_phys_->end - stack_phys_->start) {
    const uint32_t cpu = address;
    if (!r_.lowest_stack_write || physical(*r_.lowest_stack_write) > phys) r_.lowest_stack_write = cpu;
  }
  if (allowed_phys_.empty()) return;
  for (const Region& region : allowed_phys_)
    if (phys >= region.start && uint64_t(phys) + uint32_t(size) <= region.end) return;
  if (r_.bad_writes.size() < MAX_BAD_WRITES) {
    bool exact;
    r_.bad_writes.push_back({address, unsigned(size), locate_access(address, unsigned(size), true, &exact), true});
  }
  r_.bad_write_count++;
}

void Machine::on_exception(uint32_t code) {
  if (probing_) {
    uc_emu_stop(uc_);
    return;
  }
  r_.exception_code = code;
  stop(Outcome::exception, std::string("exception: ") + exception_name(code) + " (" + std::to_string(code) + ")");
}

void Machine::uart_fault(uint32_t offset, unsigned size, bool write) {
  if (kernel_phase_) return;  // the rule is the stub's; the kernel drives the UART as it likes
  r_.uart_fault_count++;
  if (r_.uart_faults.size() >= MAX_UART_FAULTS) return;
  bool exact;
  const uint32_t address = (0xA0000000u | physical(o_.uart_base)) + offset;
  r_.uart_faults.push_back({address, size, locate_access(address, size, write, &exact), write});
}

uint64_t Machine::on_uart_read(uint32_t offset, unsigned size) {
  if (probing_) return 0;
  uint32_t value = 0;
  if ((offset & ~3u) == UART_LSR) {
    if (o_.uart_mode == UartMode::never_ready || busy_left_ > 0) {
      value = o_.uart_lsr_busy;
      if (busy_left_ > 0) busy_left_--;
    } else {
      value = LSR_READY;
    }
  }
  if (offset == UART_LSR && size == 4) {
    r_.lsr_reads++;
    return value;
  }
  uart_fault(offset, size, false);
  // Another width reads its byte lanes of the 32-bit register, big-endian.
  const unsigned shift = 8 * (4 - size - (offset & 3));
  return size >= 4 ? value : (value >> shift) & ((1u << (8 * size)) - 1);
}

void Machine::on_uart_write(uint32_t offset, unsigned size, uint32_t value) {
  if (probing_) return;
  if (offset != UART_THR || size != 4) {
    uart_fault(offset, size, true);
    return;
  }
  r_.thr_words.push_back(value);
  if (o_.uart_mode == UartMode::never_ready || busy_left_ > 0) {
    r_.thr_overruns++;
  } else {
    r_.console.push_back(char(value & 0xFF));
    if (o_.on_console) o_.on_console(char(value & 0xFF));
  }
  busy_left_ = o_.uart_mode == UartMode::busy ? o_.uart_busy_reads : 0;
}

// ---- at the stop ----

void Machine::snapshot(Snapshot& s, bool with_cp0) {
  s.pc = reg(UC_MIPS_REG_PC);
  for (unsigned n = 0; n < 32; n++) s.gpr[n] = reg(UC_MIPS_REG_0 + int(n));
  s.cp0.status = reg(UC_MIPS_REG_CP0_STATUS);
  if (with_cp0) probe_cp0(s.cp0);
}

void Machine::read_memory(uint32_t address, uint32_t length, std::vector<uint8_t>& out) {
  out.clear();
  const uint32_t phys = physical(address);
  if (length == 0 || phys >= o_.ram_size) return;
  length = std::min<uint64_t>(length, o_.ram_size - phys);
  out.resize(length);
  if (uc_mem_read(uc_, address, out.data(), length) != UC_ERR_OK) out.clear();
}

// A separate short run of a routine in the scratch area that stores the CP0 registers the
// register API lacks. Kernel mode with interrupts off for it, whatever the image left; the
// scratch area gets its bytes back afterwards.
void Machine::probe_cp0(Cp0State& cp0) {
  using namespace mips;
  static constexpr uint32_t regs[] = {CP0_CAUSE, CP0_CONFIG, CP0_WATCHLO, CP0_WATCHHI,
                                      CP0_COUNT, CP0_COMPARE, CP0_BADVADDR, CP0_EPC};
  uint32_t* fields[] = {&cp0.cause, &cp0.config, &cp0.watchlo, &cp0.watchhi,
                        &cp0.count, &cp0.compare, &cp0.badvaddr, &cp0.epc};
  std::vector<uint32_t> code{lui(AT, (scratch_ + PROBE_OUT) >> 16), ori(AT, AT, (scratch_ + PROBE_OUT) & 0xFFFF)};
  for (unsigned i = 0; i < std::size(regs); i++) {
    code.push_back(mfc0(T0, regs[i]));
    code.push_back(sw(T0, int32_t(4 * i), AT));
  }
  std::vector<uint8_t> bytes;
  for (uint32_t w : code)
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(w >> shift));

  std::vector<uint8_t> saved(SCRATCH_SIZE);
  if (uc_mem_read(uc_, scratch_, saved.data(), SCRATCH_SIZE) != UC_ERR_OK) return;
  const uint32_t status = cp0.status;
  const uint32_t probe_status = (status & ~(STATUS_KSU | STATUS_IE | STATUS_ERL)) | STATUS_EXL;
  uc_reg_write(uc_, UC_MIPS_REG_CP0_STATUS, &probe_status);
  uc_mem_write(uc_, scratch_, bytes.data(), bytes.size());
  probing_ = true;
  const uc_err err = uc_emu_start(uc_, scratch_, scratch_ + uint32_t(bytes.size()), 0, 0);
  probing_ = false;
  uint8_t out[4 * std::size(regs)];
  if (err == UC_ERR_OK && uc_mem_read(uc_, scratch_ + PROBE_OUT, out, sizeof out) == UC_ERR_OK)
    for (unsigned i = 0; i < std::size(regs); i++) *fields[i] = be32(&out[4 * i]);
  uc_mem_write(uc_, scratch_, saved.data(), SCRATCH_SIZE);
  uc_reg_write(uc_, UC_MIPS_REG_CP0_STATUS, &status);
}

void Machine::finish(uc_err err) {
  if (!stop_ && err == UC_ERR_OK && reg(UC_MIPS_REG_PC) == NEVER_REACHED) {
    // The run's end address: a jump there is a jump out of RAM.
    r_.fault = BadAccess{NEVER_REACHED, 4, NEVER_REACHED, false};
    stop_ = Outcome::fault;
    r_.message = "fault: fetch from " + hex(NEVER_REACHED) + " outside RAM (jumped to from the block at " +
                 hex(block_start_) + ")";
  }
  if (!stop_) {
    if (err != UC_ERR_OK)
      stop_ = Outcome::board_error, r_.message = std::string("the emulator stopped: ") + uc_strerror(err);
    else
      stop_ = Outcome::board_error, r_.message = "the emulator stopped without a reason at " + hex(reg(UC_MIPS_REG_PC));
  }
  r_.outcome = *stop_;
  if (!r_.kernel_entered || !o_.run_kernel) read_memory(o_.kernel_addr, o_.kernel_region_size, r_.kernel_region);
  if (o_.dump_at_stop) read_memory(o_.dump_at_stop->start, o_.dump_at_stop->end - o_.dump_at_stop->start, r_.dump);
  r_.instructions = stub_executed_ + kernel_executed_;
  if (!o_.count_instructions) r_.counts = InstructionCounts{};

  snapshot(r_.at_stop, false);
  if (r_.outcome == Outcome::kernel_entry) r_.at_stop.pc = o_.kernel_addr;
  probe_cp0(r_.at_stop.cp0);
  if (!o_.run_kernel && r_.kernel_entered) r_.at_kernel_entry.cp0 = r_.at_stop.cp0;

  if (r_.outcome == Outcome::exception) {
    const uint32_t code = r_.exception_code;
    // The emulator lost the PC: find the instruction again (see the top of the file).
    if (is_memory_exception(code)) {
      const uint32_t bad = r_.at_stop.cp0.badvaddr;
      bool exact = false;
      uint32_t pc = locate_access(bad, 0, code == EXC_ADES || code == EXC_TLBS, &exact, &r_.at_stop.gpr);
      if (!exact) pc = bad;  // no load or store reaches it: the fetch itself
      r_.fault = BadAccess{bad, 0, pc, code == EXC_ADES || code == EXC_TLBS};
      r_.at_stop.pc = pc;
      r_.message += " at " + hex(bad) + ", pc " + hex(pc);
    } else if (vector_entered_) {
      r_.at_stop.pc = *vector_entered_;
      r_.message += " (EPC " + hex(r_.at_stop.cp0.epc) + ", Cause " + hex(r_.at_stop.cp0.cause) + ")";
    } else {
      r_.at_stop.pc = block_start_ + block_size_ - 4;  // it ended its block
      r_.message += " at pc " + hex(r_.at_stop.pc);
    }
  } else if (r_.outcome == Outcome::fault && r_.fault) {
    r_.at_stop.pc = r_.fault->pc;
  }
}

void Machine::run() {
  if (!setup()) return;
  const uc_err err = uc_emu_start(uc_, scratch_, NEVER_REACHED, 0, 0);
  finish(err);
}

}  // namespace

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kernel_entry: return "kernel entered";
    case Outcome::stop_at: return "stopped at the requested address";
    case Outcome::halt: return "halted";
    case Outcome::hang: return "hang";
    case Outcome::fault: return "fault";
    case Outcome::exception: return "exception";
    case Outcome::board_error: return "board error";
  }
  return "?";
}

Result run_board(const Options& options) {
  Result result;
  Machine machine(options, result);
  machine.run();
  return result;
}

std::optional<size_t> first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return i;
  if (a.size() != b.size()) return n;
  return std::nullopt;
}

}  // namespace board
