// board: boots an image on the emulated board, the way the board's boot loader would, and
// reports how the run ended. The console text goes to stdout as it arrives; the summary at
// the stop goes to stderr. At the kernel's entry it checks the hand-off (board/handoff.h).
//
// Exit codes:
//   0   the target was reached: the kernel's entry (with --run-kernel: the kernel entered and
//       then halted), or the --stop-at address; and every requested check passed
//   1   board error: a file could not be read or written, IMAGE is an ELF whose segment is not
//       at the load address, the boot loader cannot place the image as asked (off a word, or
//       overlapping its copy at the link address), or the emulator failed
//   2   halted (a branch to itself) before the kernel's entry
//   3   hang: the instruction budget ran out (before the kernel's entry or, with --run-kernel,
//       in the kernel)
//   4   fault or exception of the stub: an access outside RAM and UART, an invalid
//       instruction, ... before the kernel's entry
//   5   a check failed: the hand-off, the kernel region differs from --expect-kernel, writes
//       outside the allowed regions, UART accesses other than 32-bit THR writes and LSR reads,
//       or THR writes while THRE was clear
//   6   with --run-kernel: after a correct hand-off the kernel faulted or took an exception,
//       most likely at a device or set-up the board does not emulate
//   64  usage error
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/files.h"
#include "board/handoff.h"
#include "lzma/lzma.h"

namespace {

enum Exit {
  EXIT_REACHED = 0, EXIT_BOARD = 1, EXIT_HALT = 2, EXIT_HANG = 3, EXIT_FAULT = 4, EXIT_CHECK = 5,
  EXIT_KERNEL_FAULT = 6, EXIT_USAGE = 64
};

const char EMULATES[] = "the board emulates RAM and the UART only (no interrupts, timers or other devices, no TLB set-up)";

// A printf format: the UART base; the load, kernel and link addresses and the RAM size in MiB
// (defaults); the UART base, the kernel address and the link address the board was built with.
const char USAGE[] = R"(usage: board [options] IMAGE

Boots IMAGE on the emulated board (MIPS32 big-endian, 74Kf) as the boot loader would: the
image is placed at the load address and entered at its first byte with a0..a3 set and every
other register holding a distinct value. It stops at the kernel's entry and checks the
hand-off: pc and t9 at the kernel address, a0..a3 as passed, sp inside the stub's stack,
interrupts disabled in kernel mode, every kernel line written back and invalidated.
The console text goes to stdout; the summary at the stop to stderr.

The board emulates RAM at physical 0 and the UART at physical 0x%08x; nothing else: no
interrupts, timers or other devices, no TLB set-up, and caches only as far as their
operations are recorded. A real kernel run on (--run-kernel) soon needs one of those.

IMAGE is the container ELF (one loadable segment, at the load address) or a raw image
(--raw; any file that is no ELF is taken as raw).

  --raw                    IMAGE is a raw image even if it looks like an ELF
  --load-addr ADDR         where the image is placed and entered (default 0x%08x): a
                           multiple of 4, not overlapping the image's place at the link address
  --kernel-addr ADDR       the kernel's entry (default 0x%08x)
  --link-addr ADDR         the stub's link address (default 0x%08x)
  --ram-size N             RAM at physical 0 (default %uM; suffixes K, M): a multiple of 4K
                           up to 512M
  --a0 V, --a1 V, --a2 V, --a3 V    the boot loader's arguments
  --status V               CP0 Status at entry (default: the CPU's reset value)
  --k0 N                   CP0 Config K0 at entry, e.g. 2 (uncached)
  --symbols ELF            symbols of the stub at its link address (default: loader-link.elf
                           next to IMAGE, if there is one); --no-symbols to use none
  --stop-at ADDR|SYMBOL    stop when the PC first reaches it (e.g. loader_main)
  --dump ADDR|SYMBOL[:LEN] print LEN (default 32) bytes from there at the stop
  --run-kernel             check the hand-off, then run on into the kernel until it halts
  --budget N               instruction budget; running out is a hang (default 5000000000)
  --uart-busy N            THRE stays clear for N LSR reads after each THR write
  --uart-never-ready       THRE never sets (a correct stub then hangs)
  --kernel-size N          bytes of the kernel region (default: --expect-kernel's size, else
                           the size in the stream header, found through the symbols)
  --dump-kernel FILE       write the kernel region to FILE
  --expect-kernel FILE     compare the kernel region with FILE
  --count                  count instructions: startup, decoding, the rest, per output byte
  --watch-writes           report writes outside the allowed regions (default with symbols:
                           the kernel region, the image at the link address, the variables,
                           the stack and the workspace)
  --allow START:END        an allowed region for --watch-writes (repeatable)
  --stack START:END        the stack region for the deepest stack use and the hand-off
                           (default from symbols: vars_end:stack_top)
  --quiet                  do not copy the console text to stdout
  --help                   this text

ADDR, START and END are numbers (0x... for hexadecimal) or, with symbols, a symbol name with
an optional +N or -N. This board was built with UART base 0x%08x (physical), load and
kernel address 0x%08x and link address 0x%08x.

Exit codes: 0 kernel entered (with --run-kernel: entered, then halted) or --stop-at reached;
1 board error (a file, an ELF not at the load address, a load place off a word or overlapping
the link range, the emulator); 2 halted before the kernel; 3 hang (budget ran out); 4 fault
or exception before the kernel; 5 a check failed (hand-off, kernel region differs, bad
writes, bad UART accesses); 6 with --run-kernel, the kernel faulted after a correct hand-off;
64 usage error.
)";

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// A file the board cannot use: one line naming it, what was wrong and what is needed.
int file_error(const std::string& error, const char* needed) {
  std::fprintf(stderr, "board: %s; %s\n", error.c_str(), needed);
  return EXIT_BOARD;
}

// Thrown from any depth of the option handling and caught in main, which turns it into exit code
// 64. Unusable files take the other way out: file_error prints the line and its result is returned
// from run.
struct UsageError {
  std::string message;
};

// Accepts what strtoull takes with base 0, so 0x10 is 16 and 010 is octal 8, followed by at most
// one suffix: 4K gives 4096. Anything left after that refuses the text. On false, value may
// already have been overwritten and must not be used.
bool parse_number(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so an old error
  // would otherwise refuse a good number.
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str()) return false;
  const std::string suffix(end);
  unsigned shift = 0;
  if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (!suffix.empty()) return false;
  // The shift binds tighter than the comparison: with M the largest number accepted is UINT64_MAX
  // >> 20, which is 2^44 - 1.
  if (value > UINT64_MAX >> shift) return false;  // the suffix would carry it past 64 bits
  value <<= shift;
  return true;
}

// The default limit is what lets callers cast the result to uint32_t without losing bits. A caller
// that passes a larger max must keep the 64-bit value or check its range itself, as --budget and
// ram_size do.
uint64_t number(const std::string& option, const std::string& text, uint64_t max = UINT32_MAX) {
  uint64_t v;
  if (!parse_number(text, v) || v > max) throw UsageError{option + ": bad number '" + text + "'"};
  return v;
}

// RAM the board can map: whole 4 KiB pages, at least one, at most the 512 MiB kseg0 reaches.
uint32_t ram_size(const std::string& option, const std::string& text) {
  // Read with the full 64-bit range so that a size such as 8192M gets the message about RAM sizes,
  // not the one about a bad number.
  const uint64_t size = number(option, text, UINT64_MAX);
  if (size == 0 || size % 4096 || size > 0x20000000u)
    throw UsageError{option + ": " + text + " is no RAM size the board can have: a multiple of 4K from 4K to 512M"};
  return uint32_t(size);
}

// A number, or a symbol with an optional +N or -N.
uint32_t address(const std::string& option, const std::string& text, const board::SymbolTable* symbols) {
  uint64_t v;
  // A number is tried first, so symbols are needed only when the text does not parse as one or
  // does not fit 32 bits.
  if (parse_number(text, v) && v <= UINT32_MAX) return uint32_t(v);
  // The search starts at the second character, so a sign in front is not taken for the separator.
  // In loader_main+8 the split is at 11, the name is the 11 characters before it and the offset is
  // 8. The offset goes through number, so stack_top-1K works too.
  size_t split = text.find_first_of("+-", 1);
  const std::string name = text.substr(0, split);
  if (!symbols) throw UsageError{option + ": '" + text + "' needs symbols (--symbols)"};
  auto base = symbols->value(name);
  if (!base) throw UsageError{option + ": no symbol '" + name + "'"};
  if (split == std::string::npos) return *base;
  const uint32_t delta = uint32_t(number(option, text.substr(split + 1)));
  // The sum is taken modulo 2^32, like an address calculation on the 32-bit processor.
  return text[split] == '+' ? *base + delta : *base - delta;
}

// END is exclusive: the command measures sizes as end minus start. START equal to END is accepted
// and gives an empty region. Both halves go through address, so symbols and numbers can be mixed.
board::Region region(const std::string& option, const std::string& text, const board::SymbolTable* symbols) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) throw UsageError{option + ": expected START:END, got '" + text + "'"};
  board::Region r{address(option, text.substr(0, colon), symbols), address(option, text.substr(colon + 1), symbols)};
  if (r.end < r.start) throw UsageError{option + ": END lies below START in '" + text + "'"};
  return r;
}

// The stream header inside the image, found through the symbols: properties byte and size.
struct Header {
  uint8_t properties;
  uint32_t kernel_size;
};
std::optional<Header> stream_header(const board::Options& o, const board::SymbolTable* symbols) {
  if (!symbols) return std::nullopt;
  auto start = symbols->value("stream_start");
  if (!start) return std::nullopt;
  // The subtraction is done in 32 bits and then widened. A stream_start below the link address
  // therefore wraps to a huge offset, which the size test refuses, and adding 13 cannot overflow.
  const uint64_t at = uint32_t(*start - o.link_addr);
  const auto& b = o.image.bytes;
  // An LZMA header takes 13 bytes: the properties byte, four bytes of dictionary size and eight of
  // output size, little-endian. Only the low four size bytes are read: 00 00 10 00 at offset 5
  // gives 0x00100000, a kernel of 1 MiB.
  if (at + 13 > b.size()) return std::nullopt;
  return Header{b[at], uint32_t(b[at + 5]) | uint32_t(b[at + 6]) << 8 | uint32_t(b[at + 7]) << 16 |
                           uint32_t(b[at + 8]) << 24};
}

// The regions the stub may write, from its link layout and the stream header.
std::vector<board::Region> layout_regions(const board::Options& o, const board::SymbolTable& s, const Header& h) {
  std::vector<board::Region> regions;
  regions.push_back({o.kernel_addr, o.kernel_addr + h.kernel_size});
  const char* names[][2] = {{"link_addr", "stream_end"}, {"vars_start", "vars_end"}, {"vars_end", "stack_top"}};
  for (auto& pair : names) {
    auto a = s.value(pair[0]), b = s.value(pair[1]);
    if (a && b) regions.push_back({*a, *b});
  }
  if (auto top = s.value("stack_top")) {
    // The properties byte packs (pb * 5 + lp) * 9 + lc. For 0x5d, which is 93, lc is 93 % 9 = 3
    // and lp is 10 % 5 = 0. Both set how many probability cells the decoder needs; pb is not asked
    // for here.
    const unsigned lc = h.properties % 9, lp = (h.properties / 9) % 5;
    // The workspace starts where the stack region ends and grows upwards, with four bytes to a
    // cell.
    regions.push_back({*top, *top + 4 * lzma_workspace_cells(lc, lp)});
  }
  return regions;
}

// The stub's stack from its symbols: vars_end to stack_top.
std::optional<board::Region> stub_stack(const board::SymbolTable* symbols) {
  if (!symbols) return std::nullopt;
  auto lo = symbols->value("vars_end"), hi = symbols->value("stack_top");
  if (!lo || !hi) return std::nullopt;
  return board::Region{*lo, *hi};
}

// The numbers in the table are MIPS register numbers, used directly as indexes into gpr. The order
// is chosen for reading, with the registers of the hand-off on the first row.
void print_registers(const char* title, const board::Snapshot& s, bool with_cp0) {
  static const struct {
    const char* name;
    unsigned n;
  } shown[] = {{"a0", 4},  {"a1", 5},  {"a2", 6},  {"a3", 7},  {"t9", 25}, {"sp", 29}, {"ra", 31},
               {"s0", 16}, {"s1", 17}, {"s2", 18}, {"s3", 19}, {"s4", 20}, {"s5", 21}, {"s6", 22},
               {"s7", 23}, {"fp", 30}, {"gp", 28}, {"k0", 26}, {"k1", 27}};
  std::fprintf(stderr, "%s: pc %08x\n", title, s.pc);
  unsigned column = 0;
  for (const auto& r : shown) {
    std::fprintf(stderr, "%s%s %08x", column == 0 ? "  " : "  ", r.name, s.gpr[r.n]);
    if (++column == 7) {
      std::fputc('\n', stderr);
      column = 0;
    }
  }
  // The 19 registers fill two rows of seven and leave five, so the last row still needs its line
  // end.
  if (column) std::fputc('\n', stderr);
  if (with_cp0)
    std::fprintf(stderr, "  Status %08x  Config %08x  Cause %08x  WatchLo %08x  WatchHi %08x  Compare %08x\n",
                 s.cp0.status, s.cp0.config, s.cp0.cause, s.cp0.watchlo, s.cp0.watchhi, s.cp0.compare);
  else
    std::fprintf(stderr, "  Status %08x\n", s.cp0.status);
}

// The hand-off checks, one per line, and a verdict; true when one failed.
bool print_handoff(const std::vector<board::HandoffCheck>& checks) {
  std::fprintf(stderr, "hand-off at the kernel's entry:\n");
  size_t failed = 0, unchecked = 0;
  for (const auto& c : checks) {
    const char* mark = c.state == board::HandoffCheck::passed ? "ok" : c.state == board::HandoffCheck::failed ? "FAILED" : "skip";
    std::fprintf(stderr, "  %-7s %s\n", mark, c.what.c_str());
    failed += c.state == board::HandoffCheck::failed;
    unchecked += c.state == board::HandoffCheck::unchecked;
  }
  if (failed)
    std::fprintf(stderr, "hand-off: %zu of %zu checks FAILED\n", failed, checks.size());
  else if (unchecked)
    std::fprintf(stderr, "hand-off: correct as far as checked (%zu of %zu not checked)\n", unchecked, checks.size());
  else
    std::fprintf(stderr, "hand-off: correct\n");
  return failed > 0;
}

// Works in a fixed order: read the options, load the image and symbols, resolve the options that
// name symbols, prepare the files, run the board once, then report. Wrong options and unusable
// files are found before the run, which can take billions of instructions. Returns the exit code,
// or throws UsageError for main to print.
int run(int argc, char** argv) {
  board::Options o;
  std::string image_path, symbols_path, dump_kernel, expect_kernel;
  bool raw = false, no_symbols = false, watch = false, quiet = false;
  std::optional<uint32_t> kernel_size;
  // The symbols are not loaded while the options are read: --symbols may come later on the line,
  // and its default depends on IMAGE. The texts wait here in their order, so the last --stop-at,
  // --stack, --dump or --load-addr wins, while --allow adds up.
  std::vector<std::pair<std::string, std::string>> deferred;  // options that may name symbols

  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not see the value as an
    // option. A value that starts with a dash is taken as it stands.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      // A fresh Options supplies the defaults, so options given before --help do not change the
      // text. The arguments must stay in the order of the conversions in USAGE; the shift by 20
      // turns the RAM size into MiB.
      const board::Options defaults;
      std::printf(USAGE, board::physical(defaults.uart_base), defaults.load_addr, defaults.kernel_addr, defaults.link_addr,
                  defaults.ram_size >> 20, LOADER_UART_BASE, LOADER_KERNEL_ADDR, LOADER_LINK_ADDR);
      return EXIT_REACHED;
    } else if (arg == "--raw") raw = true;
    else if (arg == "--load-addr") deferred.push_back({arg, value()});
    else if (arg == "--kernel-addr") o.kernel_addr = uint32_t(number(arg, value()));
    else if (arg == "--link-addr") o.link_addr = uint32_t(number(arg, value()));
    else if (arg == "--ram-size") o.ram_size = ram_size(arg, value());
    else if (arg == "--a0") o.gpr[4] = uint32_t(number(arg, value()));
    else if (arg == "--a1") o.gpr[5] = uint32_t(number(arg, value()));
    else if (arg == "--a2") o.gpr[6] = uint32_t(number(arg, value()));
    else if (arg == "--a3") o.gpr[7] = uint32_t(number(arg, value()));
    else if (arg == "--status") o.entry_status = uint32_t(number(arg, value()));
    else if (arg == "--k0") o.entry_k0 = uint32_t(number(arg, value(), 7));
    else if (arg == "--symbols") symbols_path = value();
    else if (arg == "--no-symbols") no_symbols = true;
    else if (arg == "--stop-at" || arg == "--dump" || arg == "--allow" || arg == "--stack") deferred.push_back({arg, value()});
    else if (arg == "--run-kernel") o.run_kernel = true;
    else if (arg == "--budget") o.budget = number(arg, value(), UINT64_MAX);
    else if (arg == "--uart-busy") o.uart_mode = board::UartMode::busy, o.uart_busy_reads = uint32_t(number(arg, value()));
    else if (arg == "--uart-never-ready") o.uart_mode = board::UartMode::never_ready;
    else if (arg == "--kernel-size") kernel_size = uint32_t(number(arg, value()));
    else if (arg == "--dump-kernel") dump_kernel = value();
    else if (arg == "--expect-kernel") expect_kernel = value();
    else if (arg == "--count") o.count_instructions = true;
    else if (arg == "--watch-writes") watch = true;
    else if (arg == "--quiet") quiet = true;
    else if (!arg.empty() && arg[0] == '-') throw UsageError{"unknown option " + arg};
    else if (image_path.empty()) image_path = arg;
    else throw UsageError{"more than one IMAGE"};
  }
  // Tested after the loop because IMAGE may stand anywhere among the options.
  if (image_path.empty()) throw UsageError{"no IMAGE"};

  std::string error;
  if (!board::load_image(image_path, raw, o.image, error))
    return file_error(error, "IMAGE is the container ELF (loader.elf) or a raw image");
  board::SymbolTable symbols;
  if (!no_symbols) {
    if (symbols_path.empty()) {
      const size_t slash = image_path.find_last_of('/');
      // The folder part keeps its slash: out/loader.elf leads to out/loader-link.elf, and a bare
      // name to the current folder.
      const std::string beside = (slash == std::string::npos ? std::string() : image_path.substr(0, slash + 1)) + "loader-link.elf";
      // The default file is optional: if it cannot be opened, the run goes on without symbols. A
      // file that is found, or named with --symbols, must load, or the command ends with code 1.
      // The comparison keeps IMAGE from serving as its own symbol file.
      if (std::ifstream(beside).good() && beside != image_path) symbols_path = beside;
    }
    if (!symbols_path.empty()) {
      if (!board::load_symbols(symbols_path, symbols, error))
        return file_error(error, "--symbols takes the stub linked at its link address (loader-link.elf)");
      // Set only after a successful load, so a null pointer means no symbols in the code below.
      // The table is a local of run and outlives the board's use of it.
      o.symbols = &symbols;
    }
  }
  // From here on symbol names can be resolved; a name given without symbols throws a usage error
  // from address.
  for (const auto& [option, text] : deferred) {
    if (option == "--load-addr") o.load_addr = address(option, text, o.symbols);
    else if (option == "--stop-at") o.stop_at = address(option, text, o.symbols);
    else if (option == "--allow") o.allowed_writes.push_back(region(option, text, o.symbols));
    else if (option == "--stack") o.stack = region(option, text, o.symbols);
    else if (option == "--dump") {
      // The colon is split off before the address is read, so an offset can go with a length:
      // stack_top-64:64 dumps the 64 bytes below stack_top.
      const size_t colon = text.find(':');
      const uint32_t start = address(option, text.substr(0, colon), o.symbols);
      const uint32_t length = colon == std::string::npos ? 32 : uint32_t(number(option, text.substr(colon + 1)));
      o.dump_at_stop = board::Region{start, start + length};
    }
  }

  // A boot loader places an ELF's segment at its address: an ELF whose segment lies elsewhere
  // is some other file (loader-link.elf, the stub at its link address, most often).
  if (o.image.from_elf && o.image.elf_vaddr != o.load_addr)
    return file_error(image_path + ": an ELF whose loadable segment lies at " + hex(o.image.elf_vaddr) +
                          ", not at the load address " + hex(o.load_addr),
                      "IMAGE is the container (loader.elf, its segment at the load address) or a raw image "
                      "(loader.bin, placed with --load-addr)");

  // Needs the final link address and the loaded image, so it cannot come earlier. It stays empty
  // without symbols or when the header does not fit in the image; later uses must test it.
  const auto header = stream_header(o, o.symbols);
  std::vector<uint8_t> expected;
  // Read ahead of the run because its size may set the size of the kernel region below.
  if (!expect_kernel.empty() && !board::read_file(expect_kernel, expected, error))
    return file_error(error, "--expect-kernel takes the kernel's file");
  board::OutputFile dump_file;
  // Only checks the target; the file itself is made by commit once the region is known, so a run
  // that fails before then leaves an older dump untouched.
  if (!dump_kernel.empty() && !dump_file.open(dump_kernel, error))
    return file_error(error, "--dump-kernel takes the name of a file to write");
  if (!dump_kernel.empty() || !expect_kernel.empty()) {
    // An explicit --kernel-size comes first, then the size of the expected file, then the stream
    // header. The last else is reached only with --dump-kernel alone, since --expect-kernel always
    // supplies a size.
    if (!kernel_size) {
      if (!expect_kernel.empty()) kernel_size = uint32_t(expected.size());
      else if (header) kernel_size = header->kernel_size;
      else throw UsageError{"--dump-kernel needs --kernel-size (no symbols to find the stream header)"};
    }
    o.kernel_region_size = *kernel_size;
  }
  if (watch) {
    // Regions given with --allow replace the derived ones; they are not added to them. Whoever
    // passes one must therefore list the stack, variables and workspace too.
    if (o.allowed_writes.empty()) {
      if (!o.symbols || !header) throw UsageError{"--watch-writes needs --allow regions or symbols"};
      o.allowed_writes = layout_regions(o, symbols, *header);
    }
  }
  // A --stack given by the user is kept. The default is filled in only for --watch-writes or
  // --count, since o.stack also switches on the line about the deepest stack use; the hand-off
  // check looks up its own default further down.
  if (!o.stack && (watch || o.count_instructions)) o.stack = stub_stack(o.symbols);
  // With --quiet no callback is set, so the text is not copied to stdout; the rest of the summary
  // is unchanged.
  if (!quiet)
    o.on_console = [](char c) {
      std::fputc(c, stdout);
      std::fflush(stdout);  // "Decompressing kernel... " shows while it decodes
    };

  const board::Result r = board::run_board(o);
  std::fflush(stdout);

  // ---- summary ----
  int code = EXIT_REACHED;
  // A halt is a success only once the kernel was entered; before that the stub stopped itself. A
  // hang keeps code 3 on either side of the entry. The result is provisional: failed checks and
  // kernel faults are weighed at the end.
  switch (r.outcome) {
    case board::Outcome::kernel_entry: case board::Outcome::stop_at: code = EXIT_REACHED; break;
    case board::Outcome::halt: code = r.kernel_entered ? EXIT_REACHED : EXIT_HALT; break;
    case board::Outcome::hang: code = EXIT_HANG; break;
    case board::Outcome::fault: case board::Outcome::exception: code = EXIT_FAULT; break;
    case board::Outcome::board_error: code = EXIT_BOARD; break;
  }
  // After the kernel's entry a fault or an exception is the kernel's, not the stub's.
  const bool kernel_fault = r.kernel_entered && o.run_kernel && code == EXIT_FAULT;
  // Returns before the registers, the dump and the checks, so none of them is reported from an
  // unfinished run. The extra newline ends a console line that may have stopped midway.
  if (r.outcome == board::Outcome::board_error) {  // nothing ran, or the emulator gave up
    std::fprintf(stderr, "%sboard: %s\n", r.console.empty() ? "" : "\n", r.message.c_str());
    return EXIT_BOARD;
  }
  std::fprintf(stderr, "\nboard: %s%s\n", kernel_fault ? "in the kernel: " : "", r.message.c_str());
  // Without --run-kernel the stop at the entry is the state printed next, so a second copy would
  // add nothing.
  if (r.kernel_entered && o.run_kernel) print_registers("at the kernel's entry", r.at_kernel_entry, false);
  print_registers("at the stop", r.at_stop, true);
  std::fprintf(stderr, "instructions: %" PRIu64 "\n", r.instructions);
  if (o.count_instructions) {
    const auto& c = r.counts;
    std::fprintf(stderr, "  startup %" PRIu64 ", decoding %" PRIu64 ", rest %" PRIu64, c.startup, c.decoding, c.rest);
    if (o.run_kernel) std::fprintf(stderr, ", kernel %" PRIu64, c.kernel);
    std::fputc('\n', stderr);
    // The size in the stream header is preferred because a region size given by the user may cover
    // only part of the output. Zero means unknown, and the test below then avoids a division by
    // zero. For example, 3,000,000 decoding instructions for 1,000,000 bytes print as 3.00.
    const uint32_t out = header ? header->kernel_size : o.kernel_region_size;
    if (r.kernel_entered && out)
      std::fprintf(stderr, "  per output byte (%u bytes): startup %.2f, decoding %.2f, rest %.2f, all %.2f\n", out,
                   double(c.startup) / out, double(c.decoding) / out, double(c.rest) / out, double(c.total()) / out);
    // The stub's own size: everything of the image before its stream.
    if (o.symbols) {
      const auto link = o.symbols->value("link_addr"), stream = o.symbols->value("stream_start");
      if (link && stream) std::fprintf(stderr, "  stub code + read-only data: %u bytes\n", *stream - *link);
    }
  }
  // Counts the two operations that cache_pass looks for, over all addresses and not just the
  // kernel's lines. Other operations are the remainder, so the three figures add up to the total.
  size_t op15 = 0, op10 = 0;
  for (const auto& op : r.cache_ops) {
    if (op.op == 0x15) op15++;
    else if (op.op == 0x10) op10++;
  }
  std::fprintf(stderr, "cache operations: %zu (Hit_Writeback_Inv_D %zu, Hit_Invalidate_I %zu, other %zu); syncs %zu\n",
               r.cache_ops.size(), op15, op10, r.cache_ops.size() - op15 - op10, r.syncs.size());
  if (!r.cp0_writes.empty()) {
    std::fprintf(stderr, "CP0 writes:");
    // At most 16 writes are listed. Beyond that the line ends with the full count; otherwise the
    // format is a bare newline and printf ignores the spare argument.
    for (size_t i = 0; i < r.cp0_writes.size() && i < 16; i++)
      std::fprintf(stderr, " $%u=%08x", r.cp0_writes[i].reg, r.cp0_writes[i].value);
    std::fprintf(stderr, r.cp0_writes.size() > 16 ? " ... (%zu)\n" : "\n", r.cp0_writes.size());
  }
  std::fprintf(stderr, "UART: %zu THR writes, %" PRIu64 " LSR reads", r.thr_words.size(), r.lsr_reads);
  // Collects failures from here to the end without stopping, so one run reports every problem it
  // found. It affects the exit code only in the last lines of run.
  bool check_failed = false;
  if (r.thr_overruns) {
    std::fprintf(stderr, ", %" PRIu64 " THR writes while THRE was clear (lost)", r.thr_overruns);
    check_failed = true;
  }
  std::fputc('\n', stderr);
  // The total comes from a counter of its own, while at most eight accesses are shown in detail.
  if (r.uart_fault_count) {
    check_failed = true;
    std::fprintf(stderr, "UART accesses other than 32-bit THR writes and LSR reads: %" PRIu64 "\n", r.uart_fault_count);
    for (size_t i = 0; i < r.uart_faults.size() && i < 8; i++)
      std::fprintf(stderr, "  %s %08x, %u bytes, pc %08x\n", r.uart_faults[i].write ? "write" : "read",
                   r.uart_faults[i].address, r.uart_faults[i].size, r.uart_faults[i].pc);
  }
  // Without --watch-writes nothing is printed about write regions and they cannot fail the run.
  if (watch) {
    if (r.bad_write_count) {
      check_failed = true;
      std::fprintf(stderr, "writes outside the allowed regions: %" PRIu64 "\n", r.bad_write_count);
      for (const auto& w : r.bad_writes)
        std::fprintf(stderr, "  %08x, %u bytes, pc %08x\n", w.address, w.size, w.pc);
    } else {
      std::fprintf(stderr, "writes outside the allowed regions: none\n");
    }
  }
  if (o.stack) {
    // The stack grows down, so the depth is its end minus the lowest address written: with an end
    // of 0x80100000 and a lowest write at 0x800ffe00 it is 512 bytes. It measures writes, not sp,
    // so space reserved but left unwritten below that address is not counted.
    if (r.lowest_stack_write)
      std::fprintf(stderr, "deepest stack use: %u bytes (lowest write %08x)\n", o.stack->end - *r.lowest_stack_write,
                   *r.lowest_stack_write);
    else
      std::fprintf(stderr, "deepest stack use: no write to the stack\n");
  }
  // Relies on a non-empty dump coming only from --dump, which set dump_at_stop.
  if (!r.dump.empty()) {
    std::fprintf(stderr, "memory at %08x:", o.dump_at_stop->start);
    // Sixteen bytes to a row in groups of four. The break for i = 0 also ends the heading line.
    for (size_t i = 0; i < r.dump.size(); i++)
      std::fprintf(stderr, "%s%02x", i % 16 == 0 ? "\n  " : (i % 4 == 0 ? "  " : ""), r.dump[i]);
    std::fputc('\n', stderr);
  }
  if (!dump_kernel.empty()) {
    // Written whether or not the kernel was entered or the region matches, so a wrong result can
    // be examined. If the write fails, the command ends here with code 1, before the region
    // comparison and the hand-off are reported.
    if (!dump_file.commit(r.kernel_region, error)) return file_error(error, "--dump-kernel takes the name of a file to write");
    std::fprintf(stderr, "kernel region: %zu bytes written to %s\n", r.kernel_region.size(), dump_kernel.c_str());
  }
  // Kept aside because its place depends on the run: listed among the hand-off checks when the
  // kernel was entered, otherwise printed on its own.
  std::optional<board::HandoffCheck> region_check;
  if (!expect_kernel.empty()) {
    // A returned value is the offset of the first difference from the start of the region; no
    // value means a match.
    if (auto at = board::first_difference(r.kernel_region, expected)) {
      char where[64];
      std::snprintf(where, sizeof where, " at offset %zu (0x%zx)", *at, *at);
      region_check = {board::HandoffCheck::failed, "kernel region: differs from " + expect_kernel + where};
    } else {
      region_check = {board::HandoffCheck::passed,
                      "kernel region: matches " + expect_kernel + " (" + std::to_string(expected.size()) + " bytes)"};
    }
  }
  if (r.kernel_entered) {
    board::HandoffLayout layout;
    // Falls back to the symbols here because o.stack may have been left empty above. If neither
    // gives a region, the sp check is reported as skipped.
    layout.stack = o.stack ? o.stack : stub_stack(o.symbols);
    // Zero, when neither source knows the size, makes the cache check unchecked.
    layout.kernel_size = header ? header->kernel_size : o.kernel_region_size;
    auto checks = board::check_handoff(o, r, layout);
    if (region_check) checks.push_back(*region_check);
    if (print_handoff(checks)) check_failed = true;
  } else if (region_check) {
    std::fprintf(stderr, "%s\n", region_check->what.c_str());
    if (region_check->state == board::HandoffCheck::failed) check_failed = true;
  }
  // A failed check overrides success and a kernel fault, but not a halt, hang or fault that
  // already has its own code. If the kernel faults and a3 was wrong, the result is 5, not 6, since
  // the bad hand-off may be the cause. Code 6 below thus means that no requested check failed.
  if (check_failed && (code == EXIT_REACHED || kernel_fault)) return EXIT_CHECK;
  if (kernel_fault) {
    std::fprintf(stderr, "board: the kernel's fault, after a correct hand-off: %s\n", EMULATES);
    return EXIT_KERNEL_FAULT;
  }
  return code;
}

}  // namespace

// Only UsageError is caught here. The exit code of run passes through unchanged, and the second
// line of the message points to --help so that the long usage text does not bury the error.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "board: %s\n(board --help lists the options)\n", e.message.c_str());
    return EXIT_USAGE;
  }
}
