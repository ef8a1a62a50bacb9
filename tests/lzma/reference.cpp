/*
 * Makes LZMA-alone streams with liblzma or the xz command and decodes them with liblzma, to give
 * the tests something to compare with. Both encoders take the same options, so one set can be
 * tried through either. A liblzma encoder that fails ends the test program, while a failed xz
 * command or a failed decoding is reported to the caller through the return value.
 */
#include "tests/lzma/reference.h"

#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace ref {
namespace {

// The preset fills in every option, so lc, lp and pb must be set after it. lzma_lzma_preset
// returns true on failure.
lzma_options_lzma make_options(const Options& o) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, o.preset)) abort();
  opt.lc = o.lc;
  opt.lp = o.lp;
  opt.pb = o.pb;
  return opt;
}

// Expects an encoder that is already set up, and frees it at the end. The whole stream must come
// out of one lzma_code call, so the buffer holds half as much again as the data plus 4096 bytes,
// which covers empty and incompressible data; a full buffer would end in the abort below.
std::vector<uint8_t> run(lzma_stream& strm, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(data.size() + data.size() / 2 + 4096);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
  if (ret != LZMA_STREAM_END) {
    fprintf(stderr, "liblzma encoder: %d\n", ret);
    abort();
  }
  out.resize(strm.total_out);
  lzma_end(&strm);
  return out;
}

}  // namespace

std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const Options& o) {
  lzma_options_lzma opt = make_options(o);
  lzma_stream strm = LZMA_STREAM_INIT;
  if (o.end_marker) {
    if (lzma_alone_encoder(&strm, &opt) != LZMA_OK) abort();
    return run(strm, data);
  }
  // Raw data without an end marker, behind a header that gives the size.
  opt.ext_flags = 0;
  // The extended LZMA1 filter is needed because the plain one always writes an end marker in raw
  // mode; here the flags set to 0 leave it out. The second entry ends the filter list.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) abort();
  std::vector<uint8_t> body = run(strm, data);
  std::vector<uint8_t> stream;
  // For lc 3, lp 0, pb 2 this is (2 * 5 + 0) * 9 + 3 = 93. The dictionary size and data size
  // follow with their lowest byte first.
  stream.push_back(static_cast<uint8_t>((o.pb * 5 + o.lp) * 9 + o.lc));
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(opt.dict_size >> (8 * i)));
  const uint64_t size = data.size();
  for (int i = 0; i < 8; ++i) stream.push_back(static_cast<uint8_t>(size >> (8 * i)));
  stream.insert(stream.end(), body.begin(), body.end());
  return stream;
}

std::vector<uint8_t> encode_with_xz(const std::vector<uint8_t>& data, const Options& o) {
  // mkstemp replaces the X characters in place, so the array must be writable and afterwards holds
  // the real name for the command and for unlink.
  char in_name[] = "/tmp/lzma_test_in_XXXXXX";
  const int fd = mkstemp(in_name);
  if (fd < 0) abort();
  if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    abort();
  close(fd);
  // The extreme flag is a bit in the preset number, which the command line wants as a suffix: 9 |
  // kExtreme becomes preset=9e.
  const std::string command = "xz --format=lzma --stdout --lzma1=preset=" +
                              std::to_string(o.preset & ~kExtreme) +
                              ((o.preset & kExtreme) ? "e" : "") + ",lc=" + std::to_string(o.lc) +
                              ",lp=" + std::to_string(o.lp) + ",pb=" + std::to_string(o.pb) +
                              " < " + in_name + " 2>/dev/null";
  std::vector<uint8_t> stream;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) stream.insert(stream.end(), buf, buf + n);
    // Output from a failed command may be incomplete, so it is thrown away and the caller sees an
    // empty stream, as when popen fails.
    if (pclose(pipe) != 0) stream.clear();
  }
  unlink(in_name);
  return stream;
}

bool decode(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
  lzma_stream strm = LZMA_STREAM_INIT;
  // UINT64_MAX sets no memory limit, so a large dictionary size in the header is not refused for
  // that reason.
  if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) return false;
  out.clear();
  strm.next_in = stream.data();
  strm.avail_in = stream.size();
  uint8_t buf[1 << 16];
  lzma_ret ret;
  // Each pass reuses the buffer and appends just the part that was filled. Input that is cut short
  // ends the loop with an error code once no progress is possible, and the function returns false,
  // with the bytes decoded so far left in out.
  do {
    strm.next_out = buf;
    strm.avail_out = sizeof buf;
    ret = lzma_code(&strm, LZMA_FINISH);
    out.insert(out.end(), buf, buf + (sizeof buf - strm.avail_out));
  } while (ret == LZMA_OK);
  lzma_end(&strm);
  return ret == LZMA_STREAM_END;
}

std::string describe(const Options& o) {
  return "lc " + std::to_string(o.lc) + " lp " + std::to_string(o.lp) + " pb " +
         std::to_string(o.pb) + " preset " + std::to_string(o.preset & ~kExtreme) +
         ((o.preset & kExtreme) ? "e" : "") + (o.end_marker ? " with end marker" : " no end marker");
}

}  // namespace ref
