// The road of one boot, from the banner to the start message: read and check the stream's
// header, decode the kernel into its place, bring the caches in line over it.
#include "boot/boot.h"

#include "boot/vars.h"
#include "build_settings.h"
#include "console/console.h"
#include "lzma/lzma.h"
#include "platform/platform.h"

namespace {

// Properties bytes above this do not split into lc <= 8, lp <= 4, pb <= 4.
constexpr uint32_t PROPERTIES_MAX = 224;
// The kernel must end at or below the stub's place.
constexpr uint32_t KERNEL_ROOM = LOADER_LINK_ADDR - LOADER_KERNEL_ADDR;
constexpr uint32_t LINE_MASK = ~(LOADER_CACHE_LINE - 1);

[[noreturn]] void system_halted() {
  console_print("\nSystem halted!\n");
  halt();
}

// Writes back and invalidates the data cache, then invalidates the instruction cache, over
// every line that holds a byte of the kernel. No sync: the start message and the jump follow.
void cache_pass_over_kernel() {
  uint32_t line = kernel_addr & LINE_MASK;
  const uint32_t last = (kernel_addr + kernel_size - 1) & LINE_MASK;
  for (;;) {
    cache_writeback_invalidate_d(line);
    cache_invalidate_i(line);
    if (line == last) break;
    line += LOADER_CACHE_LINE;
  }
}

}  // namespace

extern "C" void boot_sequence() {
  console_print("\n\n" LOADER_BANNER "\n");
  console_print(LOADER_ATTRIBUTION "\n");

  kernel_addr = LOADER_KERNEL_ADDR;
  stream_pos = layout_stream_start();
  stream_left = static_cast<uint32_t>(layout_stream_end() - layout_stream_start());

  // The 13-byte LZMA-alone header: properties, dictionary size (unused), 64-bit size.
  const uint32_t properties = stream_get_byte();
  for (int i = 0; i < 4; i++) stream_get_byte();
  uint32_t size = 0;
  for (int i = 0; i < 4; i++) size |= stream_get_byte() << (8 * i);
  kernel_size = size;
  uint32_t size_high = 0;
  for (int i = 0; i < 4; i++) size_high |= stream_get_byte();

  if (properties > PROPERTIES_MAX) {
    console_print("Incorrect LZMA stream properties!\n");
    system_halted();
  }
  // The decoder writes kernel_size bytes from kernel_addr on and the cache pass walks them:
  // a size of 0, a 64-bit size, the unknown-size mark or a kernel reaching the stub would
  // corrupt the stub or run the pass over the whole address space.
  if (kernel_size == 0 || kernel_size > KERNEL_ROOM || size_high != 0) {
    console_print("Invalid kernel size!\n");
    system_halted();
  }

  lzma_state.pb = properties / 45;
  lzma_state.lp = (properties % 45) / 9;
  lzma_state.lc = properties % 9;

  console_print("Decompressing kernel... ");
  lzma_state.probs = layout_stack_top();
  if (lzma_decode(&lzma_state, stream_pos, stream_left, memory_at(kernel_addr), kernel_size) !=
      LZMA_DECODE_OK) {
    console_print("failed, ");
    console_print("data error!\n");
    system_halted();
  }
  console_print("done!\n");

  cache_pass_over_kernel();
  console_print("Starting kernel at %08x...\n\n", kernel_addr);
}
