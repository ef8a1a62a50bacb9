// Fuzzes lzma_decode on its own, with liblzma as the reference where the two must agree.
//
// The input is an LZMA-alone stream. Its properties byte, taken modulo 225, gives lc, lp and
// pb (so every lc 0..8, lp 0..4, pb 0..4 is reached); the low half of its size field gives the
// output size, kept to at most 1 MiB so that runs stay fast; the bytes after the 13-byte
// header are the range-coded data. Neither the size's high half nor the dictionary size is
// used, as in the boot sequence, but for two bits that choose script mode (below).
//
// Every run checks memory:
//   - the data lie in a heap block of exactly their length, and the workspace is fenced to
//     exactly lzma_workspace_cells(lc, lp) cells, so AddressSanitizer reports any access past
//     either;
//   - the output lies between two guard areas that are poisoned while the decoder runs (any
//     access is reported at once) and checked byte by byte afterwards, and the block is fenced
//     behind the back guard; neither the data nor the guards may change.
//
// Coded data as they come: the decoder runs twice, once over an output and a workspace filled
// with 0x00, once with 0xFF. Both runs must give the same result, write the same bytes, and
// write a prefix of the output (a byte still holding its fill in both runs is unwritten, and
// no written byte follows it). A decoder that read an output byte it had not written, or a
// cell it had not set, would show it here.
//
// Script mode (bit 7 of the dictionary size's top byte set, which no real stream has): the data
// are a script of symbols that lzma_script.h codes into a well-formed stream with its exact
// output and outcome, which the decoder must give, writing nothing else; mutations of a script
// stay well formed, where mutations of coded data almost never do. Bit 6 of the same byte
// drops the coded data's last byte: the outcome is then the data error, after a number of
// bytes that the coder also knows.
//
// Then, for lc + lp <= 4 (all that liblzma decodes), the same data go through liblzma's raw
// LZMA1 decoder; see compare_with_liblzma for the rules. With FUZZ_VERBOSE set in the
// environment, each run prints its parameters, outcome and what was compared.
#include <lzma.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fenced_block.h"
#include "lzma/lzma.h"
#include "lzma_script.h"

namespace {

constexpr uint32_t kMaxOutput = 1u << 20;
constexpr size_t kHeader = 13;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0x5A;

struct params {
  uint32_t lc, lp, pb;
  uint32_t out_size;
};

params params_of(const uint8_t* header) {
  const uint32_t d = header[0] % 225u;
  uint32_t size = 0;
  for (int i = 0; i < 4; i++) size |= uint32_t(header[5 + i]) << (8 * i);
  // Random size fields mostly lie above the bound: fold them into 64 KiB.
  if (size > kMaxOutput) size &= 0xFFFFu;
  return {d % 9, (d % 45) / 9, d / 45, size};
}

[[noreturn]] void finding(const char* what, const params& p, size_t in_size) {
  std::fprintf(stderr, "fuzz_lzma_decode: %s (lc %u lp %u pb %u, output %u bytes, data %zu bytes)\n",
               what, p.lc, p.lp, p.pb, p.out_size, in_size);
  std::abort();
}

size_t common_prefix(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i + 256 <= n && std::memcmp(a + i, b + i, 256) == 0) i += 256;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

bool all_bytes(const uint8_t* p, size_t n, uint8_t value) {
  return n == 0 || (p[0] == value && std::memcmp(p, p + 1, n - 1) == 0);
}

// One run of the decoder. The workspace and the output blocks are allocated once, for the
// largest lc + lp and output size, and fenced to the exact sizes of the run.
fenced_block workspace_block;
fenced_block output_blocks[2];

struct decoder_run {
  lzma_result result;
  uint8_t* out;
};

decoder_run run_decoder(const params& p, const uint8_t* data, size_t in_size, uint8_t fill,
                        fenced_block& output_block) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[in_size]);
  std::memcpy(in.get(), data, in_size);

  const size_t cell_bytes = size_t(lzma_workspace_cells(p.lc, p.lp)) * sizeof(uint32_t);
  uint32_t* const probs = reinterpret_cast<uint32_t*>(workspace_block.open(cell_bytes));
  std::memset(probs, fill, cell_bytes);

  // Guard, output, guard; the back guard runs to the end of the open prefix.
  const size_t block_size = (kGuard + p.out_size + kGuard + 7) & ~size_t(7);
  uint8_t* const front = output_block.open(block_size);
  decoder_run run;
  run.out = front + kGuard;
  uint8_t* const back = run.out + p.out_size;
  const size_t back_size = front + block_size - back;
  std::memset(front, kGuardByte, kGuard);
  std::memset(run.out, fill, p.out_size);
  std::memset(back, kGuardByte, back_size);

  lzma_state_t state = {p.lc, p.lp, p.pb, probs};
  ASAN_POISON_MEMORY_REGION(front, kGuard);
  ASAN_POISON_MEMORY_REGION(back, back_size);
  run.result = lzma_decode(&state, in.get(), static_cast<uint32_t>(in_size), run.out, p.out_size);
  ASAN_UNPOISON_MEMORY_REGION(front, kGuard);
  ASAN_UNPOISON_MEMORY_REGION(back, back_size);

  if (!all_bytes(front, kGuard, kGuardByte)) finding("write before the output", p, in_size);
  if (!all_bytes(back, back_size, kGuardByte)) finding("write after the output", p, in_size);
  if (std::memcmp(in.get(), data, in_size) != 0) finding("the data changed", p, in_size);
  if (state.lc != p.lc || state.lp != p.lp || state.pb != p.pb || state.probs != probs)
    finding("the state changed", p, in_size);
  if (run.result != LZMA_DECODE_OK && run.result != LZMA_DECODE_DATA_ERROR)
    finding("a result that is neither success nor data error", p, in_size);
  return run;
}

// liblzma's raw LZMA1 decoder over the same data; the output it gave, or nothing unless it
// ended the stream. known_size false: unknown size, the end marker required.
bool liblzma_decode(const params& p, const uint8_t* data, size_t in_size, bool known_size,
                    std::vector<uint8_t>& out) {
  lzma_options_lzma o;
  std::memset(&o, 0, sizeof o);
  o.lc = p.lc;
  o.lp = p.lp;
  o.pb = p.pb;
  // At least the whole output, so that any distance inside the output is allowed, as it is
  // in the project's decoder.
  o.dict_size = p.out_size + 1 < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : p.out_size + 1;
  o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(o, known_size ? uint64_t(p.out_size) : UINT64_MAX);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) std::abort();

  // liblzma insists that the first of the five start bytes is 0; the project's decoder never
  // looks at it (it is shifted out of code), so liblzma gets it as 0 and must then agree.
  std::vector<uint8_t> in(data, data + in_size);
  if (!in.empty()) in[0] = 0;
  // One byte of room beyond the output: a stream that goes on past it is no comparison.
  out.assign(size_t(p.out_size) + 1, 0);
  strm.next_in = in.data();
  strm.avail_in = in.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  lzma_ret ret = LZMA_OK;
  for (int i = 0; i < 4 && ret == LZMA_OK; i++) ret = lzma_code(&strm, LZMA_FINISH);
  out.resize(strm.total_out);
  lzma_end(&strm);
  return ret == LZMA_STREAM_END && out.size() <= p.out_size;
}

// Where liblzma ends the stream with success, the project's decoder must succeed with the same
// bytes; the reverse does not hold, since liblzma is stricter:
//   - it wants the first start byte to be 0 (given to it as 0 above, see liblzma_decode);
//   - it wants code to be 0 when the stream ends, where the project's decoder accepts any code
//     (only the byte a last normalisation would take in must exist);
//   - with a known size it allows the end marker only right at that size, where the project's
//     decoder ends with success at an end marker anywhere;
//   - it checks distances against its dictionary size, here made at least the output size, so
//     that both reject exactly the distances that reach before the first output byte;
//   - it takes lc + lp <= 4 only, so larger lc + lp are not compared.
// Two comparisons follow from this:
//   known size (the output size): liblzma success means the project's decoder succeeds and
//     writes exactly those out_size bytes;
//   unknown size (end marker required): liblzma success after n <= out_size bytes means the
//     project's decoder succeeds with those n bytes and writes nothing after them (it stops at
//     the same end marker, or at the output size when n is the output size).
// Both runs of the project's decoder are compared, so an unwritten byte cannot pass for a
// written one.
// Returns what was compared: "-" (nothing), "known size" or "end marker".
const char* compare_with_liblzma(const params& p, const uint8_t* data, size_t in_size,
                                 const decoder_run& a, const decoder_run& b, uint32_t written) {
  if (p.lc + p.lp > LZMA_LCLP_MAX) return "-";
  std::vector<uint8_t> expected;
  bool known = true;
  if (!liblzma_decode(p, data, in_size, true, expected) || expected.size() != p.out_size) {
    known = false;
    if (!liblzma_decode(p, data, in_size, false, expected)) return "-";
  }
  const char* mode = known ? "known size" : "end marker";
  if (a.result != LZMA_DECODE_OK) {
    std::fprintf(stderr, "liblzma (%s) decoded %zu bytes\n", mode, expected.size());
    finding("data error where liblzma succeeds", p, in_size);
  }
  if (written != expected.size()) {
    std::fprintf(stderr, "liblzma (%s) decoded %zu bytes, the decoder wrote %u\n", mode,
                 expected.size(), written);
    finding("output length differs from liblzma's", p, in_size);
  }
  if (std::memcmp(a.out, expected.data(), expected.size()) != 0 ||
      std::memcmp(b.out, expected.data(), expected.size()) != 0) {
    size_t i = 0;
    while (a.out[i] == expected[i] && b.out[i] == expected[i]) i++;
    std::fprintf(stderr, "liblzma (%s): first difference at byte %zu\n", mode, i);
    finding("output differs from liblzma's", p, in_size);
  }
  return mode;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::unique_ptr<uint32_t[]> workspace(new uint32_t[lzma_workspace_cells(8, 4)]);
  workspace_block.fence(workspace.get(), size_t(lzma_workspace_cells(8, 4)) * sizeof(uint32_t));
  static std::unique_ptr<uint8_t[]> outputs[2];
  const size_t output_block_size = (kGuard + kMaxOutput + kGuard + 7) & ~size_t(7);
  for (int i = 0; i < 2; i++) {
    outputs[i].reset(new uint8_t[output_block_size]);
    output_blocks[i].fence(outputs[i].get(), output_block_size);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < kHeader) return -1;
  const params p = params_of(input);
  const uint8_t* data = input + kHeader;
  size_t in_size = size - kHeader;

  // Script mode: the data are a script of symbols, coded here with their known outcome.
  const bool script_mode = (input[4] & 0x80) != 0;
  const bool last_byte_dropped = script_mode && (input[4] & 0x40) != 0;
  lzma_script::result expected;
  if (script_mode) {
    static std::vector<uint32_t> cells;
    expected = lzma_script::encoder(p.lc, p.lp, p.pb, p.out_size, cells).run(data, in_size);
    if (last_byte_dropped) expected.data.pop_back();
    data = expected.data.data();
    in_size = expected.data.size();
  }

  const decoder_run a = run_decoder(p, data, in_size, 0x00, output_blocks[0]);
  uint32_t written;
  const char* compared;
  if (script_mode) {
    // The script gives the exact outcome and output, so one run over zeros is enough: a cell
    // left unset holds a probability of 0, an output byte read before it is written holds 0,
    // and either takes the decoding off the script's course.
    const bool error = expected.data_error || last_byte_dropped;
    written = static_cast<uint32_t>(last_byte_dropped ? expected.written_without_last_byte
                                                      : expected.output.size());
    const bool right = a.result == (error ? LZMA_DECODE_DATA_ERROR : LZMA_DECODE_OK) &&
                       (written == 0 || std::memcmp(a.out, expected.output.data(), written) == 0) &&
                       all_bytes(a.out + written, p.out_size - written, 0x00);
    if (!right) {
      std::fprintf(stderr, "script: %s after %u bytes; the decoder: %s, first difference at %zu\n",
                   error ? "data error" : "success", written,
                   a.result == LZMA_DECODE_OK ? "success" : "data error",
                   common_prefix(a.out, expected.output.data(), expected.output.size()));
      finding("not the outcome the script calls for", p, in_size);
    }
    compared = compare_with_liblzma(p, data, in_size, a, a, written);
  } else {
    const decoder_run b = run_decoder(p, data, in_size, 0xFF, output_blocks[1]);
    if (a.result != b.result) finding("the result depends on the fill", p, in_size);

    // The written prefix: a byte is unwritten when it holds the fill in both runs. Written
    // bytes agree between the runs, so the prefix ends at their first difference.
    written = static_cast<uint32_t>(common_prefix(a.out, b.out, p.out_size));
    if (written < p.out_size) {
      if (a.out[written] != 0x00 || b.out[written] != 0xFF)
        finding("output depends on unwritten memory", p, in_size);
      if (!all_bytes(a.out + written, p.out_size - written, 0x00) ||
          !all_bytes(b.out + written, p.out_size - written, 0xFF))
        finding("a byte written after a gap", p, in_size);
    }
    compared = compare_with_liblzma(p, data, in_size, a, b, written);
  }

  static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
  if (verbose) {
    std::fprintf(stderr, "%slc %u lp %u pb %u output %u data %zu: %s, %u bytes written; liblzma: %s\n",
                 script_mode ? "script: " : "", p.lc, p.lp, p.pb, p.out_size, in_size,
                 a.result == LZMA_DECODE_OK ? "success" : "data error", written, compared);
  }
  return 0;
}
