// Decodes LZMA-alone corpora with the project's decoder and with liblzma's lzma_alone_decoder
// (one shot into a preallocated buffer), alternating, and prints the medians: MB/s of output,
// ns per output byte and the ratio to liblzma. Both outputs are compared with each other and,
// when the raw data file sits beside the stream (NAME.bin beside NAME.lzma), with it.
//
//   lzma_bench [--reps N] CORPUS.lzma...        the side-by-side run (N >= 5, default 7)
//   lzma_bench --once ours|liblzma CORPUS.lzma  one decode (for callgrind)
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/read_file.h"
#include "lzma/lzma.h"

namespace {

// An LZMA-alone header is one properties byte, four bytes of dictionary size and eight of output
// size. decode_ours skips it and passes the fields load extracted, while liblzma gets the whole
// stream and parses it itself.
constexpr size_t kHeader = 13;

struct Corpus {
  std::string name;
  std::vector<uint8_t> stream;  // header and data
  std::vector<uint8_t> raw;     // the original, when found
  uint32_t size = 0;            // from the header
  lzma_state_t props{};
};

Corpus load(const std::string& path) {
  Corpus c;
  c.name = path.substr(path.find_last_of('/') + 1);
  if (!read_file(path, c.stream) || c.stream.size() < kHeader) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    exit(2);
  }
  // The byte packs (pb * 5 + lp) * 9 + lc. For example 0x5D is 93: 93 % 9 gives lc 3, 93 % 45 / 9
  // gives lp 0, and 93 / 45 gives pb 2.
  const uint8_t d = c.stream[0];
  c.props.lc = d % 9;
  c.props.lp = (d % 45) / 9;
  c.props.pb = d / 45;
  for (int i = 0; i < 4; ++i) c.size |= uint32_t{c.stream[5 + i]} << (8 * i);
  // The upper half of the 64-bit size must be zero, which rejects both outputs of 4 GiB or more
  // and the all-ones "unknown size" marker; the output buffers are allocated from this size before
  // decoding.
  if (c.stream[9] | c.stream[10] | c.stream[11] | c.stream[12]) {
    fprintf(stderr, "%s: the header must carry the size (bench/make_corpora.sh sets it)\n",
            path.c_str());
    exit(2);
  }
  const std::string raw_path = path.substr(0, path.size() - 5) + ".bin";
  // The result is ignored on purpose of the format: without a raw file c.raw stays empty, and
  // callers then skip that comparison.
  if (path.size() > 5 && path.compare(path.size() - 5, 5, ".lzma") == 0) read_file(raw_path, c.raw);
  return c;
}

double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

bool decode_ours(const Corpus& c, std::vector<uint32_t>& workspace, std::vector<uint8_t>& out) {
  lzma_state_t state = c.props;
  state.probs = workspace.data();
  return lzma_decode(&state, c.stream.data() + kHeader,
                     static_cast<uint32_t>(c.stream.size() - kHeader), out.data(),
                     c.size) == LZMA_DECODE_OK;
}

bool decode_liblzma(const Corpus& c, std::vector<uint8_t>& out) {
  lzma_stream strm = LZMA_STREAM_INIT;
  // UINT64_MAX lifts the memory limit. Setup and lzma_end both fall inside the time main measures.
  if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) return false;
  strm.next_in = c.stream.data();
  strm.avail_in = c.stream.size();
  strm.next_out = out.data();
  strm.avail_out = c.size;
  const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
  const bool ok = ret == LZMA_STREAM_END && strm.total_out == c.size;
  lzma_end(&strm);
  return ok;
}

// Sorts its own copy. The vector must not be empty; with an even count the middle two are
// averaged, so {1, 2, 4, 9} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run_once(const std::string& which, const std::string& path) {
  const Corpus c = load(path);
  std::vector<uint8_t> out(c.size);
  std::vector<uint32_t> workspace(lzma_workspace_cells(c.props.lc, c.props.lp));
  const bool ok = which == "ours" ? decode_ours(c, workspace, out) : decode_liblzma(c, out);
  if (!ok || (!c.raw.empty() && out != c.raw)) {
    fprintf(stderr, "%s: %s decode failed or differs\n", c.name.c_str(), which.c_str());
    return 1;
  }
  printf("%s: %u bytes decoded by %s\n", c.name.c_str(), c.size, which.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--once" && i + 2 < argc) return run_once(argv[i + 1], argv[i + 2]);
    if (arg == "--reps" && i + 1 < argc) {
      // Text that atoi reads as 0 also ends up as 5 runs.
      reps = std::max(5, atoi(argv[++i]));
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    fprintf(stderr, "usage: lzma_bench [--reps N] CORPUS.lzma... | --once ours|liblzma CORPUS\n");
    return 2;
  }

  printf("%-14s %10s %12s %10s %12s %10s %8s\n", "corpus", "out bytes", "ours MB/s", "ns/B",
         "liblzma MB/s", "ns/B", "ratio");
  int status = 0;
  for (const auto& path : paths) {
    const Corpus c = load(path);
    // Filling the buffers here touches their memory before the clock starts.
    std::vector<uint8_t> ours_out(c.size, 0), ref_out(c.size, 0);
    std::vector<uint32_t> workspace(lzma_workspace_cells(c.props.lc, c.props.lp));
    std::vector<double> ours_ns, ref_ns;
    bool ok = true;
    for (int r = 0; r < reps + 1; ++r) {  // the first round warms up and is not counted
      double t0 = now_ns();
      // &= does not short-circuit, so both decoders run in every round and one failure is
      // remembered to the end.
      ok &= decode_ours(c, workspace, ours_out);
      double t1 = now_ns();
      ok &= decode_liblzma(c, ref_out);
      double t2 = now_ns();
      if (r > 0) {
        ours_ns.push_back(t1 - t0);
        ref_ns.push_back(t2 - t1);
      }
    }
    // The buffers hold the last round's output. A mismatch sets the exit status, but the row is
    // still printed and the next corpus runs.
    if (!ok || ours_out != ref_out || (!c.raw.empty() && ours_out != c.raw)) {
      fprintf(stderr, "%s: outputs differ or a decode failed\n", c.name.c_str());
      status = 1;
    }
    const double ours = median(ours_ns), ref = median(ref_ns);
    // Bytes per ns times 1e3 is MB/s: 1,000,000 bytes in 20,000,000 ns is 50 MB/s and 20 ns/B.
    printf("%-14s %10u %12.1f %10.3f %12.1f %10.3f %7.3fx\n", c.name.c_str(), c.size,
           c.size / ours * 1e3, ours / c.size, c.size / ref * 1e3, ref / c.size, ref / ours);
  }
  printf("(medians of %d alternating runs each; ratio = liblzma time / our time, above 1 is faster)\n",
         reps);
  return status;
}
