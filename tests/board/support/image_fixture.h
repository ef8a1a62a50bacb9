// Boot images for the board tests, made at test time by tools/mkimage from the board build
// (LOADER_TARGET_DIR) into a folder of the running test under LOADER_TEST_WORK_DIR:
//   LOADER_TEST_WORK_DIR/<suite>.<test>/<name>/{loader.bin, loader.elf, loader-link.elf, stream.lzma}
// Each test process has its own folder, so tests run in parallel; the files stay for a look
// after a failure and are replaced by the next run.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "build_settings.h"
#include "tests/support/transcripts.h"

namespace image_fixture {

struct MadeImage {
  bool ok = false;         // mkimage made the image and it could be read back
  std::string output;      // mkimage's summary, or what went wrong
  std::string dir;         // the folder mkimage wrote
  std::string bin, elf, link_elf, stream;  // loader.bin, loader.elf, loader-link.elf, stream.lzma
  board::Image image;          // loader.bin as the boot loader gets it
  board::SymbolTable symbols;  // loader-link.elf's: startup, loader_main, vars_start, ...

  // A symbol's value; a missing one fails the test and gives 0.
  uint32_t symbol(const char* name) const;
};

// The cache lines the tests boot stubs with, and mkimage's options for a stub with one of them:
// the board build's own stub for LOADER_CACHE_LINE, else the one in its cache-line-N/ folder.
constexpr uint32_t TEST_CACHE_LINES[] = {LOADER_TEST_CACHE_LINES};
std::vector<std::string> stub_with_line(uint32_t line);

// The board build's demo kernel (LOADER_TARGET_DIR/kernel/demo_kernel.bin); "" if not built.
std::string demo_kernel();

// mkimage KERNEL [options...] into the test's folder `name`.
MadeImage make_image(const std::string& name, const std::string& kernel,
                     const std::vector<std::string>& options = {});

// mkimage --stream with `stream` as the ready stream, into the test's folder `name`; its data
// is linked without mkimage's decode check, so a damaged stream reaches the board.
MadeImage make_image_from_stream(const std::string& name, const std::vector<uint8_t>& stream,
                                 const std::vector<std::string>& options = {});

// What the tests look for in the stub: its cache line, the two cache operations and startup's
// run-address probe (bal .+8).
constexpr uint32_t LINE = LOADER_CACHE_LINE;
constexpr uint32_t HIT_WRITEBACK_INV_D = 0x15;
constexpr uint32_t HIT_INVALIDATE_I = 0x10;
constexpr uint32_t BAL_TO_NEXT_BUT_ONE = 0x04110001;

// What the stub prints on the wire, carriage returns included: the banner and attribution
// lines, and the end of a successful boot with its start message for LOADER_KERNEL_ADDR.
using transcripts::banner_wire;
std::string success_wire();

// Offset in the image of startup's probe return point: ra carries load_addr plus it.
uint32_t probe_return_offset(const std::vector<uint8_t>& image);

// The 13-byte LZMA-alone header: properties byte, dictionary size, uncompressed size.
std::vector<uint8_t> stream_header(uint8_t properties, uint32_t dictionary, uint64_t size);

// Writes `bytes` to the test's folder under `name`; returns the path.
std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes);

// The file's bytes (empty when it cannot be read).
std::vector<uint8_t> read_file(const std::string& path);

// Runs a program (no shell) with its arguments; returns its exit status (-1 when it could not
// run or died) and puts its standard output and error in output.
int run_program(const std::vector<std::string>& argv, std::string& output);

}  // namespace image_fixture
