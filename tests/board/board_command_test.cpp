// The board command and scripts/boot as a user runs them, on the build under test: files and
// load places the board cannot use end in one line and exit 1, a RAM size it cannot have is a
// usage error (64); a kernel given to scripts/boot stops at its entry with the hand-off
// checked, and options before it go to the board.
#include <stdint.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "build_settings.h"
#include "tests/board/support/guest.h"
#include "tests/board/support/image_fixture.h"
#include "tests/board/support/unmapped.h"

namespace {

// The board build is the target/ folder of the build under test.
const std::string build_dir = std::string(LOADER_TARGET_DIR) + "/..";
const std::string board_program = build_dir + "/board/board";

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// A register's value as the board prints it.
std::string word(uint32_t v) { return hex(v).substr(2); }

std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

TEST(BoardCommand, UnusableFilesAndOverlappingLoadPlacesEndInOneLine) {
  image_fixture::MadeImage made = image_fixture::make_image("demo", image_fixture::demo_kernel());
  ASSERT_TRUE(made.ok) << made.output;
  const uint32_t length = uint32_t(made.image.bytes.size());
  const std::string folder = made.dir;
  const struct {
    const char* name;
    std::vector<std::string> args;  // before the image, loader.bin (raw: no container note)
    bool image;
    int status;
    std::string says;
  } cases[] = {
      {"IMAGE a folder", {folder}, false, 1, folder + ": a folder, not a file; IMAGE is"},
      {"IMAGE missing", {folder + "/none.elf"}, false, 1, folder + "/none.elf: cannot open it"},
      {"--symbols a folder", {"--symbols", folder}, true, 1, folder + ": a folder, not a file; --symbols"},
      {"--expect-kernel a folder", {"--expect-kernel", folder}, true, 1, folder + ": a folder, not a file; --expect-kernel"},
      {"--dump-kernel a folder", {"--dump-kernel", folder}, true, 1, folder + ": a folder, not a file name; --dump-kernel"},
      {"--dump-kernel in a missing folder", {"--dump-kernel", folder + "/no/k.bin"}, true, 1, "k.bin: cannot write there"},
      {"IMAGE the stub at its link address", {made.link_elf}, false, 1,
       made.link_elf + ": an ELF whose loadable segment lies at " + hex(LOADER_LINK_ADDR) + ", not at the load address " +
           hex(LOADER_KERNEL_ADDR) + "; IMAGE is the container (loader.elf"},
      {"the container placed elsewhere", {"--load-addr", hex(LOADER_KERNEL_ADDR + 0x1000), made.elf}, false, 1,
       "segment lies at " + hex(LOADER_KERNEL_ADDR) + ", not at the load address " + hex(LOADER_KERNEL_ADDR + 0x1000)},
      {"loaded off a word", {"--load-addr", hex(LOADER_KERNEL_ADDR + 2)}, true, 1,
       "the boot loader's error: the load address " + hex(LOADER_KERNEL_ADDR + 2) + " is not a multiple of 4"},
      {"loaded just below the link address, overlapping",
       {"--load-addr", hex(LOADER_LINK_ADDR - ((length + 3) & ~3u) + 4)}, true, 1, "the boot loader's error: the image at"},
      {"loaded just above the link address, overlapping",
       {"--load-addr", hex(LOADER_LINK_ADDR + 4)}, true, 1, "overlaps its copy at the link address, " + hex(LOADER_LINK_ADDR)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {board_program, "--quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (c.image) argv.push_back(made.bin);
    std::string output;
    EXPECT_EQ(image_fixture::run_program(argv, output), c.status) << c.name << ":\n" << output;
    EXPECT_EQ(output.rfind("board: ", 0), 0u) << c.name << ":\n" << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << c.name << ": one line:\n" << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << c.name << ":\n" << output;
  }

  // Loaded right below or right above its copy, sharing no byte with it: the boot goes on.
  for (uint32_t load : {LOADER_LINK_ADDR - ((length + 3) & ~3u), LOADER_LINK_ADDR + ((length + 3) & ~3u)}) {
    std::string output;
    EXPECT_EQ(image_fixture::run_program({board_program, "--quiet", "--load-addr", hex(load), made.bin}, output), 0)
        << "loaded at " << hex(load) << ":\n" << output;
  }
}

// A RAM size the board cannot map is refused as the options are read, before any file.
TEST(BoardCommand, RamSizesTheBoardCannotHaveAreUsageErrors) {
  for (const char* size : {"0", "6K", "0x1800", "513M", "0x20001000", "17592186044417M"}) {
    std::string output;
    EXPECT_EQ(image_fixture::run_program({board_program, "--ram-size", size, "/no/such/image"}, output), 64)
        << size << ":\n" << output;
    EXPECT_EQ(output.rfind(std::string("board: --ram-size: "), 0), 0u) << size << ":\n" << output;
    EXPECT_NE(output.find(size), std::string::npos) << size << ":\n" << output;
  }
}

// A device the board does not emulate, through kseg1 (0 when RAM and the UART leave no room).
const uint32_t DEVICE = unmapped::physical_address() ? 0xA0000000u | *unmapped::physical_address() : 0;

// A kernel that reads that device, then halts.
std::string device_reading_kernel() {
  guest::Program p(LOADER_KERNEL_ADDR);
  p.li(guest::T0, DEVICE) << guest::lw(guest::T1, 0, guest::T0) << guest::NOP;
  p.halt();
  return image_fixture::write_file("device_kernel.bin", p.bytes());
}

TEST(BootScript, GivenKernelStopsAtTheCheckedHandOffAndOptionsBeforeItGoToTheBoard) {
  const std::string kernel = device_reading_kernel();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      {"a kernel", {kernel}, 0,
       {"board: kernel entered at " + hex(LOADER_KERNEL_ADDR), "a0 " + word(board::default_gpr(4)) + ", a1 " + word(board::default_gpr(5)),
        "kernel region: matches " + kernel, "hand-off: correct\n"}},
      {"an option and its value before the kernel", {"--a1", "0x7", kernel}, 0,
       {"a1 00000007, a2 " + word(board::default_gpr(6)), "hand-off: correct\n"}},
      {"a load address of its own: the raw image", {"--load-addr", hex(LOADER_KERNEL_ADDR + 0x8000), kernel}, 0,
       {"hand-off: correct\n"}},
      {"a kernel run on into a device", {kernel, "--run-kernel"}, 6,
       {"board: in the kernel: fault: read from " + hex(DEVICE),
        "hand-off: correct\n", "the kernel's fault, after a correct hand-off: the board emulates RAM and the UART only"}},
      {"the demo kernel with a value option", {"--a0", "0x5"}, 0, {"demo kernel: a0=00000005 a1=" + word(board::default_gpr(5))}},
      {"the demo kernel with a flag", {"--count"}, 0, {"demo kernel: a0=", "per output byte"}},
  };
  for (const auto& c : cases) {
    if (c.status == 6 && DEVICE == 0) continue;  // RAM and the UART leave no room for a device
    const std::string image_dir = folder_of(kernel) + "/" + std::to_string(&c - cases);
    std::vector<std::string> argv = {"env", "BOOT_BUILD_DIR=" + build_dir, "BOOT_IMAGE_DIR=" + image_dir,
                                     std::string(LOADER_SOURCE_DIR) + "/scripts/boot"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(image_fixture::run_program(argv, output), c.status) << c.name << ":\n" << output;
    for (const std::string& text : c.says)
      EXPECT_NE(output.find(text), std::string::npos) << c.name << ": no '" << text << "' in:\n" << output;
  }
}

}  // namespace
