// Streams for the image tool's tests that xz does not make: a sized stream without an end
// marker from liblzma, and one coded with any lc, lp and pb (lc + lp above 4 too) by the
// decoder tests' symbol encoder. Reads the data from stdin and writes the whole LZMA-alone
// stream, its header carrying the data's size, to stdout.
//   stream_fixture sized LC LP PB      liblzma at preset 6, no end marker
//   stream_fixture literals LC LP PB   every byte a literal, then an end marker
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <iostream>
#include <vector>

#include "tests/lzma/reference.h"
#include "tests/lzma/test_encoder.h"

namespace {

std::vector<uint8_t> header(lzt::Props props, uint64_t size) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>((props.pb * 5 + props.lp) * 9 + props.lc)};
  const uint32_t dictionary = 1u << 23;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(dictionary >> (8 * i)));
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (strcmp(argv[1], "sized") != 0 && strcmp(argv[1], "literals") != 0)) {
    fprintf(stderr, "usage: stream_fixture sized|literals LC LP PB < DATA > STREAM\n");
    return 2;
  }
  const lzt::Props props{static_cast<uint32_t>(atoi(argv[2])),
                         static_cast<uint32_t>(atoi(argv[3])),
                         static_cast<uint32_t>(atoi(argv[4]))};
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(std::cin),
                                  std::istreambuf_iterator<char>()};
  std::vector<uint8_t> stream;
  if (strcmp(argv[1], "sized") == 0) {
    stream = ref::encode(data, {props.lc, props.lp, props.pb, 6, false});
  } else {
    lzt::TestEncoder encoder(props);
    encoder.literals(data);
    encoder.end_marker();
    stream = header(props, data.size());
    const std::vector<uint8_t> coded = encoder.finish();
    stream.insert(stream.end(), coded.begin(), coded.end());
  }
  fwrite(stream.data(), 1, stream.size(), stdout);
  return ferror(stdout) ? 1 : 0;
}
