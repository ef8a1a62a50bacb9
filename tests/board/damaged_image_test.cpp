// Damaged images on the emulated board. A real image carrying a small payload (the demo kernel
// and some MIPS code) is damaged in seeded-random ways, one class of damage per test, and each
// damaged image is booted under a write watch. Every boot must end in one of the stub's
// transcripts (the start message and the kernel's entry, or a refusal or the data error, each
// followed by the halt) and the one that the damaged header calls for: no hang, fault or
// exception, no write outside the kernel region the header allows, the image's place, the
// variables, the stack and the header's workspace, and under 512 bytes of stack.
//
// The stream carries no checksum, so damaged data can decode to other bytes without an error.
// That is counted (success with wrong bytes), not treated as a fault.
//
// DAMAGE_SEED (default 1) and DAMAGE_RUNS (images per random class, default 500) choose the
// damage; a failure names the seed, the class, the run and the damage, which reproduce it.
// Each test prints its class's figures at its end.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "build_settings.h"
#include "tests/board/support/image_fixture.h"

namespace {

using board::Options;
using board::Outcome;
using board::Region;
using board::Result;
using image_fixture::MadeImage;

constexpr uint32_t ROOM = LOADER_LINK_ADDR - LOADER_KERNEL_ADDR;
constexpr uint32_t PROPERTIES_MAX = 224;
constexpr size_t HEADER = 13;
constexpr uint32_t STACK_LIMIT = 512;
// A boot of this payload takes about 2 million instructions; the largest legitimate runs here
// (the 12.5 MB workspace of lc 8, lp 4; the cache pass over the whole room) under 15 million.
// Far above both, so a run that reaches it is a hang.
constexpr uint64_t BUDGET = 400'000'000;

const std::string banner = image_fixture::banner_wire();
const std::string halted = "\n\rSystem halted!\n\r";
const std::string success_text = image_fixture::success_wire();
const std::string properties_text = "Incorrect LZMA stream properties!\n\r" + halted;
const std::string size_text = "Invalid kernel size!\n\r" + halted;
const std::string data_error_text = "Decompressing kernel... failed, data error!\n\r" + halted;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

const uint64_t seed = env_or("DAMAGE_SEED", 1);
const uint64_t runs = env_or("DAMAGE_RUNS", 500);

// splitmix64: the same numbers on every host, so a seed reproduces a run anywhere.
struct Random {
  uint64_t x;
  explicit Random(uint64_t s) : x(s) {}
  uint64_t next() {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint64_t n) { return uint32_t(next() % n); }
  uint32_t between(uint64_t lo, uint64_t hi) { return uint32_t(lo + next() % (hi - lo + 1)); }
};

uint64_t name_hash(const std::string& s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : s) h = (h ^ uint8_t(c)) * 0x100000001B3ull;
  return h;
}

// ---- the good image ----

// The payload: the demo kernel, then 16 KiB of MIPS code, so that the stream holds matches,
// repeated matches and literals. Compressed by mkimage with lc 1, lp 2, pb 2.
struct Good {
  std::vector<uint8_t> payload;
  MadeImage made;
  size_t stream_at = 0;   // offset of the stream in the image
  size_t stream_len = 0;
};

const Good& good() {
  static const Good g = [] {
    Good g;
    g.payload = image_fixture::read_file(image_fixture::demo_kernel());
    const std::vector<uint8_t> code =
        image_fixture::read_file("/usr/mips-linux-gnu/lib/libc.so.6");
    const size_t from = 0x30000, length = 16 << 10;
    if (g.payload.empty() || code.size() < from + length) return g;
    g.payload.insert(g.payload.end(), code.begin() + from, code.begin() + from + length);
    g.made = image_fixture::make_image("good", image_fixture::write_file("payload.bin", g.payload));
    if (!g.made.ok) return g;
    g.stream_at = g.made.symbol("stream_start") - g.made.symbol("link_addr");
    g.stream_len = g.made.symbol("stream_end") - g.made.symbol("stream_start");
    return g;
  }();
  return g;
}

// ---- one boot ----

enum Ending { correct, wrong_bytes, properties, invalid_size, data_error, other, ENDINGS };
const char* const ending_names[ENDINGS] = {"correct",      "wrong-bytes", "properties",
                                           "invalid-size", "data-error",  "other"};

struct StreamHeader {
  uint8_t properties;
  uint64_t size;
};

StreamHeader header_in(const std::vector<uint8_t>& image, size_t stream_at) {
  StreamHeader h{image[stream_at], 0};
  for (int i = 7; i >= 0; i--) h.size = h.size << 8 | image[stream_at + 5 + size_t(i)];
  return h;
}

// The size the stub takes: 1 to the room, high half zero; 0 for any other.
uint32_t accepted_size(const StreamHeader& h) { return h.size >= 1 && h.size <= ROOM ? uint32_t(h.size) : 0; }

uint32_t workspace_bytes(uint8_t properties) {
  if (properties > PROPERTIES_MAX) return 0;
  const uint32_t lc = properties % 9, lp = properties / 9 % 5;
  return 4 * (1846 + (768u << (lc + lp)));
}

struct Tally {
  uint64_t count[ENDINGS] = {};
  uint64_t tried = 0;
  uint32_t deepest_stack = 0;
  uint64_t most_instructions = 0;
  std::vector<std::string> wrong;  // the damage of each success with wrong bytes
};

// Boots `made` and checks the run; adds it to the tally. `what` names the damage for a failure.
void boot_and_check(const MadeImage& made, const std::string& what, Tally& tally) {
  const Good& g = good();
  const uint32_t link = made.symbol("link_addr"), stream_start = made.symbol("stream_start");
  const uint32_t stream_end = made.symbol("stream_end"), vars_start = made.symbol("vars_start");
  const uint32_t vars_end = made.symbol("vars_end"), stack_top = made.symbol("stack_top");
  const StreamHeader h = header_in(made.image.bytes, stream_start - link);
  const bool properties_ok = h.properties <= PROPERTIES_MAX;
  const uint32_t size = properties_ok ? accepted_size(h) : 0;  // what the decoder may write

  Options options;
  options.image = made.image;
  options.symbols = &made.symbols;
  options.budget = BUDGET;
  options.gpr[4] = 0x00000001;
  options.gpr[5] = 0x81F00000;
  options.gpr[6] = 0xDEADBEEF;
  options.gpr[7] = 0x00000000;
  options.allowed_writes = {{LOADER_KERNEL_ADDR, LOADER_KERNEL_ADDR + size},
                            {link, stream_end},
                            {vars_start, vars_end},
                            {vars_end, stack_top},
                            {stack_top, stack_top + (size ? workspace_bytes(h.properties) : 0)}};
  options.stack = Region{vars_end, stack_top};
  const size_t compared = std::min<size_t>(size, g.payload.size());
  options.kernel_region_size = uint32_t(compared);
  const Result r = board::run_board(options);

  std::string problems;
  Ending ending = other;
  if (r.outcome == Outcome::kernel_entry && r.console == banner + success_text) {
    const std::vector<uint8_t> expected(g.payload.begin(), g.payload.begin() + long(compared));
    ending = board::first_difference(r.kernel_region, expected) ? wrong_bytes : correct;
    const board::Snapshot& k = r.at_kernel_entry;
    for (unsigned n : {4u, 5u, 6u, 7u})
      if (k.gpr[n] != options.gpr[n]) problems += " a" + std::to_string(n - 4) + " changed at the kernel's entry;";
    if (k.gpr[25] != LOADER_KERNEL_ADDR) problems += " t9 is not the kernel's address;";
  } else if (r.outcome == Outcome::halt && r.console == banner + properties_text) {
    ending = properties;
  } else if (r.outcome == Outcome::halt && r.console == banner + size_text) {
    ending = invalid_size;
  } else if (r.outcome == Outcome::halt && r.console == banner + data_error_text) {
    ending = data_error;
  } else {
    problems += std::string(" ended as ") + board::outcome_name(r.outcome) + " (" + r.message +
                ") with console \"" + r.console + "\";";
  }
  // The ending the header calls for: properties are checked first, then the size.
  if (ending != other) {
    const bool refused = ending == properties || ending == invalid_size;
    if (!properties_ok && ending != properties) problems += " a properties byte above 224 was not refused;";
    if (properties_ok && ending == properties) problems += " a valid properties byte was refused;";
    if (properties_ok && size == 0 && ending != invalid_size) problems += " an invalid size was not refused;";
    if (properties_ok && size != 0 && refused) problems += " a valid size was refused;";
  }
  if (r.bad_write_count) {
    char line[96];
    snprintf(line, sizeof line, " %llu writes outside the allowed regions, the first at %08x (pc %08x);",
             static_cast<unsigned long long>(r.bad_write_count), r.bad_writes[0].address, r.bad_writes[0].pc);
    problems += line;
  }
  if (r.uart_fault_count || r.thr_overruns) problems += " the UART was used wrongly;";
  const uint32_t depth = r.lowest_stack_write ? stack_top - *r.lowest_stack_write : 0;
  if (depth >= STACK_LIMIT) problems += " " + std::to_string(depth) + " bytes of stack;";

  tally.tried++;
  tally.count[ending]++;
  tally.deepest_stack = std::max(tally.deepest_stack, depth);
  tally.most_instructions = std::max(tally.most_instructions, r.instructions);
  if (ending == wrong_bytes) tally.wrong.push_back(what);
  if (!problems.empty()) ADD_FAILURE() << "DAMAGE_SEED=" << seed << ", " << what << ":" << problems;
}

// ---- the classes of damage ----

MadeImage patched(const std::vector<std::pair<size_t, uint8_t>>& bytes) {
  const Good& g = good();
  MadeImage made = g.made;
  for (const auto& [at, value] : bytes) made.image.bytes[g.stream_at + at] = value;
  return made;
}

std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 8; i++) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

MadeImage with_size(const std::vector<uint8_t>& size_bytes) {
  std::vector<std::pair<size_t, uint8_t>> bytes;
  for (size_t i = 0; i < 8; i++) bytes.push_back({5 + i, size_bytes[i]});
  return patched(bytes);
}

std::string hex(uint64_t v) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// One image per run: its damage in words and the image.
using Boot = std::function<void(const std::string& what, const MadeImage& made)>;

void flip_bits(Random& rnd, size_t from, size_t to, const Boot& boot) {
  const Good& g = good();
  for (uint64_t i = 0; i < runs; i++) {
    const size_t at = from + rnd.below(to - from);
    const unsigned bit = rnd.below(8);
    const uint8_t value = uint8_t(g.made.image.bytes[g.stream_at + at] ^ (1u << bit));
    boot("run " + std::to_string(i) + ": bit " + std::to_string(bit) + " of stream byte " +
             std::to_string(at) + " flipped",
         patched({{at, value}}));
  }
}

void change_bytes(Random& rnd, size_t from, size_t to, const Boot& boot) {
  const Good& g = good();
  for (uint64_t i = 0; i < runs; i++) {
    const size_t at = from + rnd.below(to - from);
    const uint8_t old = g.made.image.bytes[g.stream_at + at];
    const uint8_t value = uint8_t(old + 1 + rnd.below(255));  // any other value
    boot("run " + std::to_string(i) + ": stream byte " + std::to_string(at) + " " + hex(old) +
             " -> " + hex(value),
         patched({{at, value}}));
  }
}

struct DamageClass {
  const char* name;
  void (*run)(Random& rnd, const Boot& boot);
};

const DamageClass classes[] = {
    // All 104 of them: the header is small enough to take whole.
    {"HeaderBitFlips",
     [](Random&, const Boot& boot) {
       const Good& g = good();
       for (size_t at = 0; at < HEADER; at++)
         for (unsigned bit = 0; bit < 8; bit++)
           boot("bit " + std::to_string(bit) + " of stream byte " + std::to_string(at) + " flipped",
                patched({{at, uint8_t(g.made.image.bytes[g.stream_at + at] ^ (1u << bit))}}));
     }},
    {"HeaderByteChanges", [](Random& rnd, const Boot& boot) { change_bytes(rnd, 0, HEADER, boot); }},
    {"DataBitFlips",
     [](Random& rnd, const Boot& boot) { flip_bits(rnd, HEADER, good().stream_len, boot); }},
    {"DataByteChanges",
     [](Random& rnd, const Boot& boot) { change_bytes(rnd, HEADER, good().stream_len, boot); }},
    // The stream cut short and linked as it is: the header's size stays. The cuts below the
    // five start bytes and at the last byte come first, then random ones.
    {"CutStreams",
     [](Random& rnd, const Boot& boot) {
       const Good& g = good();
       const std::vector<uint8_t> stream = image_fixture::read_file(g.made.stream);
       std::vector<size_t> cuts = {HEADER, HEADER + 4, HEADER + 5, stream.size() - 1};
       for (uint64_t i = 0; i < runs / 10; i++) cuts.push_back(HEADER + rnd.below(stream.size() - HEADER));
       for (size_t length : cuts) {
         const std::string what = "stream cut to " + std::to_string(length) + " of " +
                                  std::to_string(stream.size()) + " bytes";
         MadeImage made = image_fixture::make_image_from_stream(
             "cut", std::vector<uint8_t>(stream.begin(), stream.begin() + long(length)));
         if (!made.ok) {
           ADD_FAILURE() << what << ": " << made.output;
           continue;
         }
         boot(what, made);
       }
     }},
    {"SizeFields",
     [](Random&, const Boot& boot) {
       const uint64_t payload = good().payload.size();
       const uint64_t sizes[] = {0, 1, payload - 1, payload, payload + 1, ROOM, uint64_t(ROOM) + 1,
                                 0xFFFFFFFF, (1ull << 32) | payload, ~0ull};
       for (uint64_t size : sizes)
         boot("size " + hex(size), with_size(le64(size)));
     }},
    {"PropertiesAbove224",
     [](Random&, const Boot& boot) {
       for (unsigned d = PROPERTIES_MAX + 1; d <= 255; d++) boot("properties " + std::to_string(d), patched({{0, uint8_t(d)}}));
     }},
    // Valid properties other than the stream's: the data decode with the wrong lc, lp and pb.
    {"OtherValidProperties",
     [](Random& rnd, const Boot& boot) {
       const uint8_t real = good().made.image.bytes[good().stream_at];
       for (uint64_t i = 0; i < runs / 2; i++) {
         uint8_t d = uint8_t(rnd.below(PROPERTIES_MAX));
         if (d >= real) d++;
         boot("run " + std::to_string(i) + ": properties " + std::to_string(d), patched({{0, d}}));
       }
     }},
};

// The test's name in listings.
void PrintTo(const DamageClass& c, std::ostream* os) { *os << c.name; }

class DamagedImage : public testing::TestWithParam<DamageClass> {};

TEST_P(DamagedImage, EveryBootEndsInOneOfTheStubsTranscriptsInsideItsRegions) {
  const DamageClass& c = GetParam();
  const Good& g = good();
  ASSERT_FALSE(g.payload.empty()) << "needs the demo kernel and /usr/mips-linux-gnu/lib/libc.so.6";
  ASSERT_TRUE(g.made.ok) << g.made.output;

  Tally tally;
  Random rnd(seed ^ name_hash(c.name));
  const auto start = std::chrono::steady_clock::now();
  c.run(rnd, [&](const std::string& what, const MadeImage& made) {
    boot_and_check(made, std::string(c.name) + " " + what, tally);
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  printf("\n%-22s %6s", "damage", "tried");
  for (const char* name : ending_names) printf(" %12s", name);
  printf(" %12s %14s %8s\n", "stack bytes", "instructions", "seconds");
  printf("%-22s %6llu", c.name, static_cast<unsigned long long>(tally.tried));
  for (uint64_t n : tally.count) printf(" %12llu", static_cast<unsigned long long>(n));
  printf(" %12u %14llu %8.1f\n", tally.deepest_stack,
         static_cast<unsigned long long>(tally.most_instructions), seconds);
  printf("(DAMAGE_SEED=%llu DAMAGE_RUNS=%llu; payload %zu bytes, stream %zu bytes)\n",
         static_cast<unsigned long long>(seed), static_cast<unsigned long long>(runs), g.payload.size(),
         g.stream_len);
  for (const std::string& what : tally.wrong) printf("wrong bytes without an error: %s\n", what.c_str());
  EXPECT_EQ(tally.count[other], 0u);
}

INSTANTIATE_TEST_SUITE_P(Classes, DamagedImage, testing::ValuesIn(classes),
                         [](const testing::TestParamInfo<DamageClass>& info) { return std::string(info.param.name); });

}  // namespace
