// Test data of several kinds, from files on the machine where they exist (MIPS code from the
// cross toolchain, C headers as text) and generated otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace lzt {

std::vector<uint8_t> mips_code(size_t size);
std::vector<uint8_t> text(size_t size);
std::vector<uint8_t> runs(size_t size, uint32_t seed);  // long runs of a few byte values
std::vector<uint8_t> random_bytes(size_t size, uint32_t seed);

}  // namespace lzt
