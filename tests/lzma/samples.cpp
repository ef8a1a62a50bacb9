/*
 * Builds buffers of exactly the requested size. mips_code and text read installed files first and
 * top up from a generator with a fixed seed, so their bytes depend on the machine, while runs and
 * random_bytes depend on size and seed alone.
 */
#include "tests/lzma/samples.h"

#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>

namespace lzt {
namespace {

// A file that cannot be opened adds nothing, and one call adds at most 1 MiB, so the callers go on
// to further files or generated bytes until they have enough.
void append_file(std::vector<uint8_t>& out, const std::string& path, size_t offset, size_t limit) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return;
  if (fseek(f, static_cast<long>(offset), SEEK_SET) == 0) {
    std::vector<uint8_t> buf(std::min<size_t>(limit, 1 << 20));
    const size_t n = fread(buf.data(), 1, buf.size(), f);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  fclose(f);
}

}  // namespace

std::vector<uint8_t> mips_code(size_t size) {
  std::vector<uint8_t> out;
  for (const char* path : {"/usr/mips-linux-gnu/lib/libc.so.6",
                           "/usr/mips-linux-gnu/lib/libm.so.6",
                           "/usr/mips-linux-gnu/lib/ld.so.1"}) {
    if (out.size() >= size) break;
    append_file(out, path, 0x20000, size - out.size());
  }
  // Without the cross toolchain: words shaped like MIPS instructions.
  std::mt19937 gen(7);
  while (out.size() < size) {
    const uint32_t word = (gen() % 8 == 0 ? 0x27BD0000u : 0x8FA00000u | (gen() % 32) << 16) |
                          (gen() % 64) * 4;
    // Most significant byte first: 0x27BD0010 becomes 27 BD 00 10. The last word may overshoot
    // size by up to three bytes, which the resize cuts.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> text(size_t size) {
  std::vector<uint8_t> out;
  if (DIR* dir = opendir("/usr/include")) {
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0) names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the same set of headers give the same bytes.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (out.size() >= size) break;
      append_file(out, "/usr/include/" + name, 0, size - out.size());
    }
  }
  static const char* const kWords[] = {"the ", "decoder ", "writes ", "each ", "byte ",
                                       "once, ", "in ", "order.\n", "match ", "length "};
  std::mt19937 gen(11);
  while (out.size() < size) {
    const char* w = kWords[gen() % 10];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> runs(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out;
  while (out.size() < size) {
    // The index stays below 4, which reaches the leading zero byte but not the string's
    // terminator.
    const uint8_t value = static_cast<uint8_t>("\x00\xff\x41\x42"[gen() % 4]);
    out.insert(out.end(), 1 + gen() % 700, value);
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

}  // namespace lzt
