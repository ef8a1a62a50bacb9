#include "boot_fixture.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <lzma.h>

#include "boot/boot.h"
#include "build_settings.h"
#include "lzma/lzma.h"

std::vector<uint8_t> lzma_alone_stream(const std::vector<uint8_t>& data, uint32_t lc, uint32_t lp,
                                       uint32_t pb) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  options.lc = lc;
  options.lp = lp;
  options.pb = pb;
  options.dict_size = 1u << 20;
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&strm, &options), LZMA_OK);
  std::vector<uint8_t> out(data.size() + data.size() / 2 + 1024);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(strm.total_out);
  lzma_end(&strm);
  set_header_size(out, data.size());
  return out;
}

void set_header_size(std::vector<uint8_t>& stream, uint64_t size) {
  for (int i = 0; i < 8; i++) stream[5 + i] = static_cast<uint8_t>(size >> (8 * i));
}

boot_run run_boot(const std::vector<uint8_t>& stream, uint32_t kernel_addr) {
  host_board& b = board_double();
  b = host_board{};
  b.stream = stream;
  b.ram_base = kernel_addr;
  b.ram.assign(LOADER_LINK_ADDR - kernel_addr, 0xA5);
  // Room for the largest workspace a properties byte below 225 gives.
  b.workspace.assign(lzma_workspace_cells(8, 4), 0xDEADBEEF);
  bool returned = run_until_halt([] { boot_sequence(); });
  return {returned, b.wire(), std::move(b)};
}

