// Streams from real encoders (liblzma, the xz command) over data of several kinds and over
// lc, lp, pb and presets: the decoder must give exactly what liblzma's own decoder gives.
// Properties that liblzma refuses (lc + lp above 4) come from the test encoder's greedy
// matcher. LZMA_DIFF_ITERATIONS adds that many seeded random cases (default 12).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <string>

#include "tests/lzma/harness.h"
#include "tests/lzma/reference.h"
#include "tests/lzma/samples.h"
#include "tests/lzma/test_encoder.h"

namespace lzt {
namespace {

// One property byte, four bytes of dictionary size and eight bytes of uncompressed size. The
// project's decoder gets only what follows them.
constexpr size_t kHeader = 13;

// Builds each kind once and hands out a reference into the map, which stays valid because
// inserting into a std::map does not move its other elements. A misspelt kind gives an empty
// vector, just like "empty", and no error.
const std::vector<uint8_t>& sample(const std::string& kind) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  auto it = cache.find(kind);
  if (it != cache.end()) return it->second;
  std::vector<uint8_t> data;
  if (kind == "mips") data = mips_code(160 * 1024);
  if (kind == "text") data = text(160 * 1024);
  if (kind == "runs") data = runs(96 * 1024, 1);
  if (kind == "random") data = random_bytes(48 * 1024, 2);
  if (kind == "zeros") data = std::vector<uint8_t>(64 * 1024, 0);
  if (kind == "one byte") data = {0x42};
  if (kind == "two bytes") data = {0xFF, 0x00};
  if (kind == "empty") data = {};
  return cache.emplace(kind, std::move(data)).first->second;
}

// The order matters: the random test draws from the first five entries and takes an offset modulo
// the sample's size, so an empty sample among them would divide by zero.
const char* const kKinds[] = {"mips", "text", "runs", "random", "zeros", "one byte", "two bytes",
                              "empty"};

// Text that is not a number reads as 0 through atoi, which leaves out the random cases.
int extra_iterations() {
  const char* s = getenv("LZMA_DIFF_ITERATIONS");
  return s ? atoi(s) : 12;
}

// Decodes a whole LZMA-alone stream with the project's decoder, as the boot sequence calls it,
// and checks it against liblzma's decoder and the data.
void check_stream(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& data,
                  bool end_marker, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_GE(stream.size(), kHeader);
  std::vector<uint8_t> reference;
  ASSERT_TRUE(ref::decode(stream, reference));
  // Checked before the project's decoder runs, so that a bad stream or a wrong sample is not taken
  // for a decoder error.
  ASSERT_EQ(reference, data) << "liblzma's own round trip";

  // Undoes (pb * 5 + lp) * 9 + lc. For lc 1, lp 2, pb 2 the byte is 109: 109 % 9 = 1, 109 % 45 =
  // 19 and 19 / 9 = 2, 109 / 45 = 2.
  const uint8_t d = stream[0];
  const Props props{d % 9u, (d % 45u) / 9u, d / 45u};
  const std::vector<uint8_t> body(stream.begin() + kHeader, stream.end());
  const uint32_t size = static_cast<uint32_t>(data.size());

  const Decoded exact = decode(props, body, size, false);
  EXPECT_EQ(exact.result, LZMA_DECODE_OK);
  EXPECT_TRUE(exact.out == reference) << "output differs from liblzma's";

  // A smaller output size must end decoding with success after that many bytes, even if the cut
  // falls inside a match. For one byte of data this asks for none.
  const Decoded half = decode(props, body, size / 2, false);
  EXPECT_EQ(half.result, LZMA_DECODE_OK);
  EXPECT_TRUE(std::equal(half.out.begin(), half.out.end(), reference.begin()));

  // Room beyond the data makes sense only with a marker, since nothing else tells the decoder
  // where the data ends. This run is measured, so its output is trimmed to the written bytes and
  // can be compared whole.
  if (end_marker) {
    const Decoded roomy = decode(props, body, size + 4096);
    EXPECT_EQ(roomy.result, LZMA_DECODE_OK);
    EXPECT_EQ(roomy.written, data.size()) << "the end marker must end the output";
    EXPECT_TRUE(roomy.out == reference);
  }
}

struct RefCase {
  ref::Options options;
  std::vector<const char*> kinds;  // empty: all kinds
};

TEST(Differential, Liblzma) {
  // The options are lc, lp, pb, preset and end marker, in that order.
  const RefCase cases[] = {
      {{3, 0, 2, 6, true}, {}},
      {{3, 0, 2, 6, false}, {}},
      {{1, 2, 2, 6, true}, {}},  // the kernel's properties
      {{1, 2, 2, 9 | ref::kExtreme, false}, {"mips", "one byte"}},
      {{0, 0, 0, 0, true}, {}},
      {{4, 0, 4, 1, false}, {"mips", "text", "runs", "one byte"}},
      {{0, 4, 0, 6, true}, {"mips", "text", "random", "empty"}},
      {{2, 2, 1, 3, false}, {"text", "runs", "two bytes", "empty"}},
      {{0, 2, 0, 9, true}, {"mips", "zeros"}},
      {{3, 1, 3, 2, true}, {"text", "random"}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> kinds = c.kinds;
    if (kinds.empty()) kinds.assign(std::begin(kKinds), std::end(kKinds));
    for (const char* kind : kinds) {
      const auto& data = sample(kind);
      check_stream(ref::encode(data, c.options), data, c.options.end_marker,
                   std::string(kind) + ", liblzma " + ref::describe(c.options));
    }
  }
}

TEST(Differential, XzCommand) {
  const struct {
    const char* kind;
    ref::Options options;
  } cases[] = {
      {"mips", {1, 2, 2, 6, true}},
      {"text", {3, 0, 2, 9 | ref::kExtreme, true}},
      {"runs", {0, 0, 0, 0, true}},
      {"random", {4, 0, 0, 6, true}},
      {"one byte", {3, 0, 2, 6, true}},
      {"empty", {3, 0, 2, 6, true}},
  };
  for (const auto& c : cases) {
    const auto& data = sample(c.kind);
    const std::vector<uint8_t> stream = ref::encode_with_xz(data, c.options);
    // Even empty data gives a stream with a header, so an empty vector can only mean that the
    // command failed.
    ASSERT_FALSE(stream.empty()) << "xz --format=lzma failed";
    check_stream(stream, data, true, std::string(c.kind) + ", xz " + ref::describe(c.options));
  }
}

// Properties beyond liblzma's lc + lp <= 4, through the test encoder over the same data.
TEST(Differential, GreedyEncoderWideProperties) {
  // {8, 4, 4} has the largest values the property byte can carry: (4 * 5 + 4) * 9 + 8 = 224.
  const Props props[] = {{8, 4, 4}, {8, 0, 0}, {5, 0, 2}, {4, 4, 0}, {6, 3, 1}, {0, 4, 4}};
  for (const Props& p : props) {
    for (const char* kind : {"mips", "text", "runs", "one byte"}) {
      const auto& data = sample(kind);
      for (bool marker : {false, true}) {
        SCOPED_TRACE(std::string(kind) + ", " + describe(p) + (marker ? ", end marker" : ""));
        const std::vector<uint8_t> body = encode_greedy(data, p, marker);
        const uint32_t size = static_cast<uint32_t>(data.size());
        // With a marker the 100 spare bytes must stay unwritten; the measured run cuts them off,
        // so the comparison with data also checks the length.
        const Decoded d = decode(p, body, marker ? size + 100 : size);
        EXPECT_EQ(d.result, LZMA_DECODE_OK);
        EXPECT_TRUE(d.out == data);
      }
    }
  }
}

// Seeded random slices, properties and presets; set LZMA_DIFF_ITERATIONS to run longer.
TEST(Differential, SeededRandom) {
  // The fixed seed repeats the same cases on every run, and a higher iteration count only adds new
  // ones after them.
  std::mt19937 gen(20240611);
  auto below = [&gen](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
  const int iterations = extra_iterations();
  for (int i = 0; i < iterations; ++i) {
    const auto& whole = sample(kKinds[gen() % 5]);
    const size_t offset = gen() % whole.size();
    // The offset is below the sample's size, so at least one byte is left and the slice is never
    // empty.
    const size_t size = std::min<size_t>(whole.size() - offset, 1 + gen() % 65536);
    const std::vector<uint8_t> data(whole.begin() + offset, whole.begin() + offset + size);
    // Braces evaluate their elements from left to right, which keeps the order of the draws, and
    // so the cases, the same for every compiler.
    ref::Options o{below(5), 0, below(5), below(10), below(2) == 0};
    // Drawn after lc so that lc + lp stays within the 4 that liblzma accepts: lc 3 leaves lp 0 or
    // 1.
    o.lp = below(5 - o.lc);
    check_stream(ref::encode(data, o), data, o.end_marker,
                 "iteration " + std::to_string(i) + ", " + ref::describe(o));

    const Props wide{below(9), below(5), below(5)};
    const std::vector<uint8_t> body = encode_greedy(data, wide, true);
    // One byte more than the data makes the decoder go on to the end marker. The run is not
    // measured, so d.out has size + 1 bytes and only the first size of them are compared.
    const Decoded d = decode(wide, body, static_cast<uint32_t>(size + 1), false);
    EXPECT_EQ(d.result, LZMA_DECODE_OK) << "iteration " << i << ", greedy " << describe(wide);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), d.out.begin()))
        << "iteration " << i << ", greedy " << describe(wide);
  }
}

}  // namespace
}  // namespace lzt
