// Counts the MIPS instructions the board build of lzma_decode spends on a corpus: the decoder,
// linked alone at a fixed address (bench/mips_count.sh does that with binutils), runs bare
// under unicorn (MIPS32 big-endian) with the stream and the output in emulated RAM, called as
// the boot sequence calls it. A block hook sums the sizes of the blocks executed. The output is
// checked against the raw corpus when NAME.bin sits beside NAME.lzma.
//
//   lzma_mips_count CODE.bin LOAD_ADDR ENTRY_ADDR CORPUS.lzma
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench/read_file.h"

namespace {

// Physical layout, reached through kseg0 (0x80000000 + physical).
constexpr uint32_t kKseg0 = 0x80000000u;
constexpr uint32_t kRamSize = 0x04000000u;   // 64 MiB
constexpr uint32_t kReturn = 0x00010000u;    // where the call returns to: the run stops there
constexpr uint32_t kStackTop = 0x000F0000u;
constexpr uint32_t kState = 0x000F8000u;     // lzma_state_t: lc, lp, pb, probs
constexpr uint32_t kInput = 0x00100000u;     // up to 15 MiB of stream
constexpr uint32_t kOutput = 0x01000000u;    // up to 24 MiB of output
constexpr uint32_t kWorkspace = 0x02800000u; // up to 24 MiB of cells
constexpr size_t kHeader = 13;

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    fprintf(stderr, "%s: %s\n", what, uc_strerror(err));
    exit(1);
  }
}

void put_be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint64_t g_instructions = 0;

void on_block(uc_engine*, uint64_t, uint32_t size, void*) { g_instructions += size / 4; }

// With LZMA_MIPS_PROFILE=N in the environment: instructions per block, the N hottest printed.
struct BlockCount {
  uint32_t size;
  uint64_t runs;
};
std::map<uint32_t, BlockCount> g_blocks;

void on_block_profiled(uc_engine*, uint64_t address, uint32_t size, void*) {
  g_instructions += size / 4;
  BlockCount& b = g_blocks[static_cast<uint32_t>(address)];
  b.size = size;
  ++b.runs;
}

void print_profile(size_t hottest, uint32_t bytes) {
  std::vector<std::pair<uint32_t, BlockCount>> blocks(g_blocks.begin(), g_blocks.end());
  std::sort(blocks.begin(), blocks.end(), [](const auto& x, const auto& y) {
    return x.second.runs * x.second.size > y.second.runs * y.second.size;
  });
  printf("block     instrs      runs  instructions  per byte\n");
  for (size_t i = 0; i < blocks.size() && i < hottest; ++i) {
    const uint64_t n = blocks[i].second.runs * (blocks[i].second.size / 4);
    printf("%08x %6u %10llu %13llu %9.3f\n", blocks[i].first, blocks[i].second.size / 4,
           static_cast<unsigned long long>(blocks[i].second.runs),
           static_cast<unsigned long long>(n), double(n) / bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: lzma_mips_count CODE.bin LOAD_ADDR ENTRY_ADDR CORPUS.lzma\n");
    return 2;
  }
  std::vector<uint8_t> code, stream, raw;
  const uint32_t load = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
  const uint32_t entry = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
  const std::string corpus = argv[4];
  if (!read_file(argv[1], code) || !read_file(corpus, stream) || stream.size() < kHeader) {
    fprintf(stderr, "cannot read the code or the corpus\n");
    return 2;
  }
  if (corpus.size() > 5) read_file(corpus.substr(0, corpus.size() - 5) + ".bin", raw);

  const uint8_t d = stream[0];
  const uint32_t lc = d % 9, lp = (d % 45) / 9, pb = d / 45;
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= uint32_t{stream[5 + i]} << (8 * i);
  const uint32_t cells = 0x736u + (0x300u << (lc + lp));
  if (stream.size() > kOutput - kInput || size > kWorkspace - kOutput ||
      uint64_t{cells} * 4 > kRamSize - kWorkspace || (load & 0x1FFFFFFFu) + code.size() > kReturn) {
    fprintf(stderr, "the corpus does not fit the emulated RAM\n");
    return 2;
  }

  uc_engine* uc;
  check(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc), "uc_open");
  check(uc_mem_map(uc, 0, kRamSize, UC_PROT_ALL), "map RAM");
  check(uc_mem_write(uc, load & 0x1FFFFFFFu, code.data(), code.size()), "write code");
  const uint8_t nops[8] = {};
  check(uc_mem_write(uc, kReturn, nops, sizeof nops), "write return");
  std::vector<uint8_t> state;
  put_be32(state, lc);
  put_be32(state, lp);
  put_be32(state, pb);
  put_be32(state, kKseg0 + kWorkspace);
  check(uc_mem_write(uc, kState, state.data(), state.size()), "write state");
  check(uc_mem_write(uc, kInput, stream.data() + kHeader, stream.size() - kHeader), "write input");
  // The fifth argument, the output size, goes on the stack (o32: 16 bytes above sp).
  const uint32_t sp = kKseg0 + kStackTop - 64;
  std::vector<uint8_t> arg5;
  put_be32(arg5, size);
  check(uc_mem_write(uc, (sp & 0x1FFFFFFFu) + 16, arg5.data(), 4), "write arg 5");

  uint32_t regs[6] = {sp, kKseg0 + kReturn, kKseg0 + kState, kKseg0 + kInput,
                      static_cast<uint32_t>(stream.size() - kHeader), kKseg0 + kOutput};
  const int ids[6] = {UC_MIPS_REG_SP, UC_MIPS_REG_RA, UC_MIPS_REG_A0,
                      UC_MIPS_REG_A1, UC_MIPS_REG_A2, UC_MIPS_REG_A3};
  for (int i = 0; i < 6; ++i) check(uc_reg_write(uc, ids[i], &regs[i]), "set register");

  const char* profile = getenv("LZMA_MIPS_PROFILE");
  uc_hook hook;
  check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK,
                    reinterpret_cast<void*>(profile ? on_block_profiled : on_block), nullptr, 1, 0),
        "hook");
  check(uc_emu_start(uc, entry, kKseg0 + kReturn, 0, 0), "run");

  uint32_t v0 = 0;
  uc_reg_read(uc, UC_MIPS_REG_V0, &v0);
  std::vector<uint8_t> out(size);
  check(uc_mem_read(uc, kOutput, out.data(), size), "read output");
  uc_close(uc);

  const bool same = raw.empty() || out == raw;
  printf("%s: result %u, %u bytes, output %s, %llu instructions, %.3f per output byte\n",
         corpus.substr(corpus.find_last_of('/') + 1).c_str(), v0, size,
         raw.empty() ? "not checked" : same ? "right" : "WRONG",
         static_cast<unsigned long long>(g_instructions), double(g_instructions) / size);
  if (profile) print_profile(strtoul(profile, nullptr, 0), size);
  return v0 == 0 && same ? 0 : 1;
}
