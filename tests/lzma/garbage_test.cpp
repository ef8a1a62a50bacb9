// Whatever the input, the decoder ends in success or the data error, reads nothing past its
// input, writes nothing outside its output and workspace, and writes its output as a prefix
// (the harness checks all of that on every run). LZMA_GARBAGE_ITERATIONS sets the number of
// random inputs (default 1500).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "tests/lzma/harness.h"
#include "tests/lzma/samples.h"
#include "tests/lzma/test_encoder.h"

namespace lzt {
namespace {

int iterations() {
  const char* s = getenv("LZMA_GARBAGE_ITERATIONS");
  return s ? atoi(s) : 1500;
}

Props random_props(std::mt19937& gen) {
  // Mostly small workspaces; now and then the largest ones.
  const uint32_t lc = gen() % 4 == 0 ? gen() % 9 : gen() % 4;
  const uint32_t lp = gen() % 4 == 0 ? gen() % 5 : gen() % 2;
  return {lc, lp, static_cast<uint32_t>(gen() % 5)};
}

uint32_t random_out_size(std::mt19937& gen) {
  switch (gen() % 4) {
    case 0: return gen() % 16;
    case 1: return gen() % 4096;
    default: return gen() % 65536;
  }
}

TEST(Garbage, RandomBytes) {
  std::mt19937 gen(99);
  int successes = 0;
  for (int i = 0, n = iterations(); i < n; ++i) {
    const Props p = random_props(gen);
    const std::vector<uint8_t> data = random_bytes(gen() % 2048, gen());
    const Decoded d = decode(p, data, random_out_size(gen));
    successes += d.result == LZMA_DECODE_OK;
    if (::testing::Test::HasFailure()) FAIL() << "iteration " << i << ", " << describe(p);
  }
  RecordProperty("successes", successes);
}

// Valid streams with a few bytes changed or cut short, which reach far deeper into the
// decoder than noise does.
TEST(Garbage, DamagedStreams) {
  std::mt19937 gen(123);
  const std::vector<uint8_t> sources[] = {mips_code(24 * 1024), text(24 * 1024), runs(24 * 1024, 3)};
  for (int i = 0, n = iterations() / 3; i < n; ++i) {
    const Props p = random_props(gen);
    const auto& source = sources[gen() % 3];
    const size_t offset = gen() % (source.size() / 2);
    const std::vector<uint8_t> data(source.begin() + offset,
                                    source.begin() + offset + 1 + gen() % (source.size() / 2));
    std::vector<uint8_t> stream = encode_greedy(data, p, gen() % 2);
    const int changes = 1 + gen() % 4;
    for (int k = 0; k < changes; ++k) stream[gen() % stream.size()] ^= 1u << (gen() % 8);
    if (gen() % 3 == 0) stream.resize(gen() % stream.size());
    const uint32_t out_size = gen() % 2 ? static_cast<uint32_t>(data.size()) : random_out_size(gen);
    decode(p, stream, out_size);
    if (::testing::Test::HasFailure()) FAIL() << "iteration " << i << ", " << describe(p);
  }
}

}  // namespace
}  // namespace lzt
