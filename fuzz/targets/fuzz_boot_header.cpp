// Fuzzes the boot sequence with whole streams (header and data) on the host double.
//
// The kernel's region (the whole room from the kernel address up to the link address) and the
// largest workspace are allocated once. While the stub runs, only what it may touch is open:
// the first kernel_size bytes of the region and the first lzma_workspace_cells(lc, lp) cells of
// the workspace when the header is accepted, nothing of either when it is refused. The rest is
// poisoned, so AddressSanitizer reports any access beyond.
//
// Every run must end in one of the transcripts, and the header alone says which ones:
//   properties byte above 224                      -> the properties message and the halt;
//   size 0, above the room, or a non-zero high half -> the size message and the halt;
//   otherwise                                      -> "done!" and the start message, or the
//                                                     data error and the halt.
// On success the cache pass covers exactly the lines of kernel_size bytes from the kernel
// address, data cache before instruction cache on each line, in ascending order; after a halt
// there is no cache operation at all. The stub's variables must show the header as read.
//
// Streams shorter than their 13 header bytes are not tried: the image tool refuses them, and
// the boot sequence reads its header unchecked. Sizes between 2 MiB and 64 KiB below the room
// are folded below 2 MiB so that runs stay fast; sizes at the edges (0, 1, the room and just
// around it, above it, with a high half) are kept as they are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "boot/vars.h"
#include "build_settings.h"
#include "fenced_block.h"
#include "lzma/lzma.h"
#include "platform/host/host_board.h"

namespace {

constexpr uint32_t kRoom = LOADER_LINK_ADDR - LOADER_KERNEL_ADDR;
constexpr uint32_t kPropertiesMax = 224;
constexpr size_t kHeader = 13;
constexpr uint32_t kFoldFrom = 2u << 20;
constexpr uint32_t kFoldTo = kRoom - (64u << 10);

fenced_block kernel_region;
fenced_block workspace_block;

const std::string& banner() {
  static const std::string text =
      std::string("\n\r\n\r") + LOADER_BANNER + "\n\r" + LOADER_ATTRIBUTION + "\n\r";
  return text;
}
const std::string halted = "\n\rSystem halted!\n\r";

std::string start_message() {
  char text[64];
  std::snprintf(text, sizeof text, "Starting kernel at %08x...\n\r\n\r", LOADER_KERNEL_ADDR);
  return text;
}

[[noreturn]] void finding(const char* what, const std::string& wire) {
  std::fprintf(stderr, "fuzz_boot_header: %s\nwire: ", what);
  for (char c : wire) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A fresh double that keeps the two big blocks (and their poisoning) from run to run, and
// variables cleared as the entry routine clears them.
host_board& fresh_board(std::vector<uint8_t> stream) {
  host_board& b = board_double();
  std::vector<uint8_t> ram = std::move(b.ram);
  std::vector<uint32_t> workspace = std::move(b.workspace);
  b = host_board{};
  b.ram = std::move(ram);
  b.workspace = std::move(workspace);
  b.ram_base = LOADER_KERNEL_ADDR;
  b.stream = std::move(stream);  // a block of exactly the stream's length
  stream_left = 0;
  stream_pos = nullptr;
  lzma_state = lzma_state_t{};
  kernel_size = 0;
  kernel_addr = 0;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  host_board& b = board_double();
  b.ram.assign(kRoom, 0xA5);
  b.workspace.assign(lzma_workspace_cells(8, 4), 0xDEADBEEFu);
  kernel_region.fence(b.ram.data(), b.ram.size());
  workspace_block.fence(b.workspace.data(), b.workspace.size() * sizeof(uint32_t));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < kHeader) return -1;
  std::vector<uint8_t> stream(input, input + size);
  uint32_t low = le32(&stream[5]);
  if (low > kFoldFrom && low <= kFoldTo) {
    low = low % kFoldFrom + 1;
    for (int i = 0; i < 4; i++) stream[5 + i] = static_cast<uint8_t>(low >> (8 * i));
  }
  const uint32_t properties = stream[0];
  const uint32_t high = le32(&stream[9]);

  enum { refused_properties, refused_size, decoded } expected_class;
  if (properties > kPropertiesMax)
    expected_class = refused_properties;
  else if (low == 0 || low > kRoom || high != 0)
    expected_class = refused_size;
  else
    expected_class = decoded;
  const uint32_t lc = properties % 9, lp = (properties % 45) / 9, pb = properties / 45;

  host_board& b = fresh_board(std::move(stream));
  if (expected_class == decoded) {
    kernel_region.open(low);
    workspace_block.open(size_t(lzma_workspace_cells(lc, lp)) * sizeof(uint32_t));
  } else {
    kernel_region.open(0);
    workspace_block.open(0);
  }

  const bool returned = run_until_halt(boot_sequence);
  const std::string wire = b.wire();

  // The transcript.
  const std::string refused = "Invalid kernel size!\n\r";
  const std::string bad_properties = "Incorrect LZMA stream properties!\n\r";
  const std::string decompressing = "Decompressing kernel... ";
  bool transcript_ok = false;
  switch (expected_class) {
    case refused_properties:
      transcript_ok = !returned && wire == banner() + bad_properties + halted;
      break;
    case refused_size:
      transcript_ok = !returned && wire == banner() + refused + halted;
      break;
    case decoded:
      transcript_ok =
          returned ? wire == banner() + decompressing + "done!\n\r" + start_message()
                   : wire == banner() + decompressing + "failed, data error!\n\r" + halted;
      break;
  }
  if (!transcript_ok) finding("not the transcript the header calls for", wire);
  if (b.halted == returned) finding("halt flag and outcome disagree", wire);
  if (!b.other_uart_accesses.empty()) finding("a UART access other than LSR and THR", wire);

  // The header as read.
  if (stream_pos != b.stream.data() + kHeader || stream_left != b.stream.size() - kHeader)
    finding("the cursor does not stand behind the header", wire);
  if (kernel_size != low || kernel_addr != LOADER_KERNEL_ADDR)
    finding("kernel size or address not as in the header", wire);
  const bool split = expected_class == decoded;
  if (lzma_state.lc != (split ? lc : 0) || lzma_state.lp != (split ? lp : 0) ||
      lzma_state.pb != (split ? pb : 0))
    finding("lc, lp, pb not split from the properties byte", wire);
  if (lzma_state.probs != (split ? b.workspace.data() : nullptr))
    finding("the workspace is not at the stack top", wire);

  // The cache pass: exactly the kernel's lines on success, nothing after a halt.
  if (!returned) {
    if (!b.cache_ops.empty()) finding("cache operations after a halt", wire);
    return 0;
  }
  const uint32_t first = LOADER_KERNEL_ADDR & ~(LOADER_CACHE_LINE - 1);
  const uint32_t last = (LOADER_KERNEL_ADDR + low - 1) & ~(LOADER_CACHE_LINE - 1);
  const size_t lines = (last - first) / LOADER_CACHE_LINE + 1;
  if (b.cache_ops.size() != 2 * lines) finding("the cache pass covers other lines", wire);
  for (size_t i = 0; i < lines; i++) {
    const uint32_t line = first + uint32_t(i) * LOADER_CACHE_LINE;
    if (!(b.cache_ops[2 * i] == cache_op{cache_op::writeback_invalidate_d, line}) ||
        !(b.cache_ops[2 * i + 1] == cache_op{cache_op::invalidate_i, line}))
      finding("the cache pass is out of order", wire);
  }
  return 0;
}
