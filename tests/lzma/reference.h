// liblzma and the xz command as the reference encoder and decoder. Kept apart from
// lzma/lzma.h, whose result names clash with liblzma's.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace ref {

struct Options {
  uint32_t lc;
  uint32_t lp;
  uint32_t pb;
  uint32_t preset;  // 0..9, optionally | extreme
  bool end_marker;  // without it the header carries the size
};

constexpr uint32_t kExtreme = 0x80000000u;

// A whole LZMA-alone stream (13-byte header, then the range-coded data) from liblzma. With
// an end marker the header's size is the "unknown" mark, as liblzma writes it.
std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const Options& options);

// The same from the xz command (xz --format=lzma); empty when xz is not there.
std::vector<uint8_t> encode_with_xz(const std::vector<uint8_t>& data, const Options& options);

// liblzma's LZMA-alone decoder over a whole stream; false on any error.
bool decode(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out);

std::string describe(const Options& options);

}  // namespace ref
