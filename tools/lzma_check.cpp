// Checks an LZMA-alone stream with the stub's own decoder before tools/mkimage links it into an
// image: does the data decode, where does it end, and does the header's size match the data.
//
//   lzma_check STREAM LIMIT
//
// LIMIT is the most bytes a kernel may have. The answer is one line of key=value fields:
//   result=ok decoded=N end=marker|size left=L
//                                         decodes to N bytes; for a sized stream N is the
//                                         header's size, or less when an end marker comes first;
//                                         L bytes of input follow the stream's end (padding or
//                                         other data; always 0 for end=size)
//   result=data-error decoded=N           a data error after N bytes (cut or damaged data; for an
//                                         unknown size: no end marker)
//   result=too-large                      unknown size, and the data holds more than LIMIT bytes
//   result=longer holds=N exact=0|1 left=L
//                                         the header's size is shorter than the data: decoding it
//                                         leaves L bytes of input unread; the data holds N bytes
//                                         (exact=1: to an end marker) or at least N (exact=0)
// Exit status 0 with that line, 2 when the stream cannot be read or its header is not one the
// decoder takes (the message on stderr).
//
// The decoder reports only success or a data error, so the facts come from repeated decodes:
// the bytes a decode wrote are the prefix on which two outputs, filled with 0x00 and 0xFF
// beforehand, agree; the input a decode needs is the shortest input with which it still
// succeeds, since a decode reads its input in ascending order.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lzma/lzma.h"

namespace {

constexpr size_t kHeaderSize = 13;          // properties, dictionary size, 64-bit size
constexpr uint32_t kMaxProperties = 224;    // (pb * 5 + lp) * 9 + lc with lc <= 8, lp, pb <= 4
constexpr uint32_t kMaxLimit = 1u << 30;    // bounds the two output buffers
// The bytes that end a stream: the range encoder flushes its low value as five bytes, of which
// the last the decoder takes in as it decodes the last bits. A decoder that stops once the
// output is full reads every byte of a complete stream up to its end marker or its end.
constexpr uint32_t kFlushBytes = 5;

struct Decode {
  bool ok;
  uint32_t written;  // bytes written before the end or the error
};

class Checker {
 public:
  Checker(const std::vector<uint8_t>& stream, uint32_t limit)
      : in_(stream.data() + kHeaderSize),
        in_size_(static_cast<uint32_t>(stream.size() - kHeaderSize)),
        zeros_(limit + 1),
        ones_(limit + 1) {
    const uint32_t properties = stream[0];
    state_.lc = properties % 9;
    state_.lp = properties / 9 % 5;
    state_.pb = properties / 45;
    cells_.resize(lzma_workspace_cells(state_.lc, state_.lp));
    state_.probs = cells_.data();
  }

  uint32_t in_size() const { return in_size_; }

  // Whether the first in_size bytes of data decode into out_size bytes.
  bool decodes(uint32_t in_size, uint32_t out_size) {
    return lzma_decode(&state_, in_, in_size, zeros_.data(), out_size) == LZMA_DECODE_OK;
  }

  Decode measured(uint32_t in_size, uint32_t out_size) {
    memset(zeros_.data(), 0x00, out_size);
    memset(ones_.data(), 0xFF, out_size);
    const bool ok = lzma_decode(&state_, in_, in_size, zeros_.data(), out_size) == LZMA_DECODE_OK;
    lzma_decode(&state_, in_, in_size, ones_.data(), out_size);
    uint32_t written = 0;
    while (written < out_size && zeros_[written] == ones_[written]) ++written;
    return {ok, written};
  }

  // The shortest input with which a decode into out_size bytes still succeeds (to out_size
  // bytes or to an end marker); the whole input must. A complete stream needs all of it, so
  // one byte less is tried first.
  uint32_t needed_input(uint32_t out_size) {
    if (in_size_ == 0 || !decodes(in_size_ - 1, out_size)) return in_size_;
    uint32_t low = 0, high = in_size_ - 1;  // decodes(high) holds; the answer lies in [low, high]
    while (low < high) {
      const uint32_t mid = low + (high - low) / 2;
      if (decodes(mid, out_size)) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    return low;
  }

 private:
  const uint8_t* in_;
  uint32_t in_size_;
  lzma_state_t state_{};
  std::vector<uint32_t> cells_;
  std::vector<uint8_t> zeros_;
  std::vector<uint8_t> ones_;
};

// A stream whose header gives no size: it must end in an end marker within the limit.
void check_unknown_size(Checker& checker, uint32_t limit) {
  const Decode open = checker.measured(checker.in_size(), limit + 1);
  if (!open.ok) {
    printf("result=data-error decoded=%u\n", open.written);
  } else if (open.written > limit) {
    printf("result=too-large\n");
  } else {
    printf("result=ok decoded=%u end=marker left=%u\n", open.written,
           checker.in_size() - checker.needed_input(limit + 1));
  }
}

// A stream whose header gives the size: it must decode to that size, and the data must not go
// on beyond it (an end marker further on, or more input than the end of a stream leaves).
void check_sized(Checker& checker, uint32_t size, uint32_t limit) {
  const Decode sized = checker.measured(checker.in_size(), size);
  if (!sized.ok) {
    printf("result=data-error decoded=%u\n", sized.written);
    return;
  }
  if (sized.written < size) {  // an end marker came first
    printf("result=ok decoded=%u end=marker left=%u\n", sized.written,
           checker.in_size() - checker.needed_input(size));
    return;
  }
  const Decode open = checker.measured(checker.in_size(), limit + 1);
  if (open.ok && open.written == size) {  // an end marker right after the header's size
    printf("result=ok decoded=%u end=marker left=%u\n", size,
           checker.in_size() - checker.needed_input(limit + 1));
    return;
  }
  const uint32_t left = checker.in_size() - checker.needed_input(size);
  if (open.ok) {  // an end marker further on, or more than the limit
    printf("result=longer holds=%u exact=%d left=%u\n", open.written, open.written <= limit,
           left);
    return;
  }
  if (left == 0) {
    printf("result=ok decoded=%u end=size left=0\n", size);
    return;
  }
  // Without the bytes that end a stream the decode stops on real data, so what it wrote is a
  // lower bound of what the data holds.
  const uint32_t cut = checker.in_size() > kFlushBytes ? checker.in_size() - kFlushBytes : 0;
  const Decode lower = checker.measured(cut, limit + 1);
  const uint32_t holds = lower.written > size ? lower.written : size + 1;
  printf("result=longer holds=%u exact=0 left=%u\n", holds, left);
}

int fail(const std::string& message) {
  fprintf(stderr, "lzma_check: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: lzma_check STREAM LIMIT");
  const std::string path = argv[1];
  char* end = nullptr;
  const unsigned long long limit = strtoull(argv[2], &end, 0);
  if (*argv[2] == '\0' || *end != '\0' || limit == 0 || limit > kMaxLimit) {
    return fail("LIMIT must be a number from 1 to " + std::to_string(kMaxLimit));
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(path + ": cannot be read");
  const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(file),
                                    std::istreambuf_iterator<char>()};
  if (file.bad()) return fail(path + ": cannot be read");
  if (stream.size() < kHeaderSize) return fail(path + ": shorter than the 13-byte header");
  if (stream.size() - kHeaderSize > UINT32_MAX) return fail(path + ": longer than 4 GiB");
  if (stream[0] > kMaxProperties) return fail(path + ": properties byte above 224");

  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | stream[5 + i];
  Checker checker(stream, static_cast<uint32_t>(limit));
  if (size == UINT64_MAX) {
    check_unknown_size(checker, static_cast<uint32_t>(limit));
  } else if (size == 0 || size > limit) {
    return fail(path + ": size " + std::to_string(size) + " outside 1 to " + std::to_string(limit));
  } else {
    check_sized(checker, static_cast<uint32_t>(size), static_cast<uint32_t>(limit));
  }
  return 0;
}
