// Makes the fuzz seed corpus: LZMA-alone streams of a few kinds of data (MIPS code, text,
// zeros, a single byte, noise with repeats) made by liblzma and by the xz command, with several
// lc/lp/pb, with and without end marker, the real size or the unknown-size mark in the header,
// and the header edges the boot sequence must refuse or accept.
//
//   make_seeds OUT_DIR [XZ]
#include <lzma.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_settings.h"

extern char** environ;

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kRoom = LOADER_LINK_ADDR - LOADER_KERNEL_ADDR;
constexpr uint64_t kUnknownSize = ~0ull;

std::string out_dir;
int seed_count = 0;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const std::string& path, const bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) fail("cannot write " + path);
}

bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void seed(const std::string& name, const bytes& stream) {
  write_file(out_dir + "/" + name + ".lzma", stream);
  seed_count++;
}

void set_size(bytes& stream, uint64_t size) {
  for (int i = 0; i < 8; i++) stream[5 + i] = static_cast<uint8_t>(size >> (8 * i));
}

// ---- data ----

// Code for the board's processor: a slice of the cross C library's loader when it is
// installed, else instruction words in the same big-endian layout.
bytes mips_code() {
  bytes file = read_file("/usr/mips-linux-gnu/lib/ld.so.1");
  if (file.size() >= 0x3000) return bytes(file.begin() + 0x2000, file.begin() + 0x3000);
  bytes code;
  const uint32_t words[] = {0x27bdffe0, 0xafbf001c, 0x3c1c0000, 0x8f998010,
                            0x0320f809, 0x00000000, 0x8fbf001c, 0x03e00008};
  for (uint32_t i = 0; i < 1024; i++) {
    uint32_t w = words[i % 8] + ((i / 8) % 16) * 4;
    for (int b = 3; b >= 0; b--) code.push_back(static_cast<uint8_t>(w >> (8 * b)));
  }
  return code;
}

bytes text() {
  const std::string line =
      "Decompressing kernel... the quick brown fox jumps over the lazy dog; ";
  std::string t;
  for (int i = 0; t.size() < 3000; i++) t += line.substr(i % 17) + std::to_string(i * 37) + "\n";
  return bytes(t.begin(), t.end());
}

// Noise with a few far and near repeats: long distances, repeated matches, matched literals.
bytes noise_with_repeats() {
  bytes d;
  uint32_t x = 12345;
  for (int i = 0; i < 1200; i++) {
    x = x * 1103515245u + 12345u;
    d.push_back(static_cast<uint8_t>(x >> 24));
  }
  for (int r = 0; r < 6; r++) {
    size_t from = (r * 397) % 1000;
    d.insert(d.end(), d.begin() + from, d.begin() + from + 40 + r * 30);
    d.push_back(static_cast<uint8_t>(r));
  }
  return d;
}

// ---- streams ----

lzma_options_lzma options_for(uint32_t lc, uint32_t lp, uint32_t pb) {
  lzma_options_lzma o;
  if (lzma_lzma_preset(&o, 6)) fail("preset");
  o.lc = lc;
  o.lp = lp;
  o.pb = pb;
  o.dict_size = 1u << 16;
  return o;
}

bytes header(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dict, uint64_t size) {
  bytes h(13);
  h[0] = static_cast<uint8_t>((pb * 5 + lp) * 9 + lc);
  for (int i = 0; i < 4; i++) h[1 + i] = static_cast<uint8_t>(dict >> (8 * i));
  set_size(h, size);
  return h;
}

bytes code_all(lzma_stream& strm, const bytes& data) {
  bytes out(data.size() * 2 + 1024);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END) fail("encoding did not finish");
  out.resize(strm.total_out);
  lzma_end(&strm);
  return out;
}

// liblzma's LZMA-alone encoder: end marker, unknown size in the header.
bytes alone_with_end_marker(const bytes& data, uint32_t lc, uint32_t lp, uint32_t pb) {
  lzma_options_lzma o = options_for(lc, lp, pb);
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&strm, &o) != LZMA_OK) fail("alone encoder");
  return code_all(strm, data);
}

// The raw coder without end marker, behind a header with the real size.
bytes sized_without_end_marker(const bytes& data, uint32_t lc, uint32_t lp, uint32_t pb) {
  lzma_options_lzma o = options_for(lc, lp, pb);
  o.ext_flags = 0;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) fail("raw encoder");
  bytes stream = header(lc, lp, pb, o.dict_size, data.size());
  bytes coded = code_all(strm, data);
  stream.insert(stream.end(), coded.begin(), coded.end());
  return stream;
}

// Runs argv (no shell, so no file name changes what is run) with its standard output into the
// file out; true when it exits 0.
bool run_to_file(const std::vector<std::string>& argv, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status;
  return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The xz command in its .lzma format (end marker, unknown size), or nothing without xz.
bytes xz_stream(const std::string& xz, const std::string& name, const bytes& data, uint32_t lc,
                uint32_t lp, uint32_t pb) {
  if (xz.empty()) return {};
  const std::string in = out_dir + "/.data-" + name;
  write_file(in, data);
  const std::string options = "--lzma1=preset=6,lc=" + std::to_string(lc) +
                              ",lp=" + std::to_string(lp) + ",pb=" + std::to_string(pb);
  if (!run_to_file({xz, "--format=lzma", options, "--stdout", "--keep", in}, in + ".lzma"))
    fail("xz failed on " + in);
  bytes stream = read_file(in + ".lzma");
  std::remove(in.c_str());
  std::remove((in + ".lzma").c_str());
  return stream;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: make_seeds OUT_DIR [XZ]");
  out_dir = argv[1];
  const std::string xz = argc > 2 ? argv[2] : "";
  std::error_code error;
  std::filesystem::create_directories(out_dir, error);
  if (error) fail("mkdir " + out_dir + ": " + error.message());

  struct sample {
    const char* name;
    bytes data;
  };
  const sample samples[] = {
      {"mips", mips_code()},
      {"text", text()},
      {"zeros", bytes(4096, 0)},
      {"byte", bytes(1, 'A')},
      {"noise", noise_with_repeats()},
  };
  struct props {
    uint32_t lc, lp, pb;
  };
  const props variants[] = {{3, 0, 2}, {0, 0, 0}, {1, 2, 2}, {4, 0, 4}, {0, 4, 4}, {2, 2, 0}};

  for (const sample& s : samples) {
    for (const props& p : variants) {
      const std::string tag = std::string(s.name) + "-lc" + std::to_string(p.lc) + "lp" +
                              std::to_string(p.lp) + "pb" + std::to_string(p.pb);
      seed(tag + "-sized", sized_without_end_marker(s.data, p.lc, p.lp, p.pb));
      bytes marked = alone_with_end_marker(s.data, p.lc, p.lp, p.pb);
      set_size(marked, s.data.size());
      seed(tag + "-marker-sized", marked);
    }
    // The xz command's own streams: as it writes them, and with the size filled in.
    for (const props& p : {props{3, 0, 2}, props{0, 2, 1}}) {
      bytes stream = xz_stream(xz, s.name, s.data, p.lc, p.lp, p.pb);
      if (stream.empty()) continue;
      const std::string tag = std::string("xz-") + s.name + "-lc" + std::to_string(p.lc) + "lp" +
                              std::to_string(p.lp) + "pb" + std::to_string(p.pb);
      seed(tag + "-unknown-size", stream);
      set_size(stream, s.data.size());
      seed(tag + "-sized", stream);
    }
  }

  // Header edges on one real stream: sizes the boot sequence refuses or accepts at the limits,
  // the end marker long before the size, the properties limit, the dictionary bytes, and data
  // cut short.
  const bytes base = alone_with_end_marker(samples[0].data, 3, 0, 2);
  struct edge {
    const char* name;
    uint64_t size;
  };
  const edge sizes[] = {
      {"size-0", 0},
      {"size-1", 1},
      {"size-32", 32},
      {"size-33", 33},
      {"size-room", kRoom},
      {"size-room-minus-1", kRoom - 1},
      {"size-room-plus-1", kRoom + 1},
      {"size-high-half", (1ull << 32) | samples[0].data.size()},
      {"size-unknown", kUnknownSize},
      {"size-4g-minus-1", 0xFFFFFFFFull},
  };
  for (const edge& e : sizes) {
    bytes s = base;
    set_size(s, e.size);
    seed(std::string("edge-") + e.name, s);
  }
  // Sizes that cut the stream short (often inside a match) or lie beyond its end marker.
  for (const sample& s : samples) {
    const uint32_t n = static_cast<uint32_t>(s.data.size());
    bytes marked = alone_with_end_marker(s.data, 3, 0, 2);
    for (const uint32_t size : {n / 2 + 1, n - 1, n + 7}) {
      set_size(marked, size);
      seed(std::string("edge-") + s.name + "-size-" + std::to_string(size), marked);
    }
  }
  for (const uint8_t p : {224, 225, 255}) {
    bytes s = base;
    set_size(s, samples[0].data.size());
    s[0] = p;
    seed("edge-properties-" + std::to_string(p), s);
  }
  {
    bytes s = base;
    set_size(s, samples[0].data.size());
    for (int i = 1; i <= 4; i++) s[i] = 0xFF;
    seed("edge-dictionary-ff", s);
    bytes cut = sized_without_end_marker(samples[1].data, 3, 0, 2);
    cut.pop_back();
    seed("edge-last-byte-missing", cut);
    cut.resize(13 + 5);
    seed("edge-five-data-bytes", cut);
    cut.resize(13 + 4);
    seed("edge-four-data-bytes", cut);
  }

  // Scripts of symbols for the decoder target's script mode (the top bit of the dictionary
  // size's last byte): every kind of symbol, and text read as a script.
  {
    const bytes symbols = {
        0x00, 'a', 0x00, 'b', 0x01, 'c',  // literals
        0x03, 5, 1,                       // match of 7 from 1 back
        0x07,                             // matched literal that agrees
        0x05,                             // short rep
        0x04, 3, 0x0C, 1, 0x14, 0, 0x1C, 9,  // rep0..rep3 with lengths
        0x83, 7, 2,                       // match of 265
        0x13, 20, 0x10, 0x00,             // match, two distance bytes
        0x00, 0xFF, 0x07, 0x05, 0x05,     // literal, matched literal, short reps
        0x43, 3, 1,                       // match beyond the output: the data error
    };
    bytes script = header(3, 0, 2, 0x80000000u, 600);
    script.insert(script.end(), symbols.begin(), symbols.end());
    seed("script-every-symbol", script);
    for (const props& p : {props{8, 4, 4}, props{3, 0, 2}}) {
      bytes ended = header(p.lc, p.lp, p.pb, 0x80000000u, 100000);
      ended.insert(ended.end(), symbols.begin(), symbols.end() - 3);
      ended.push_back(0x06);  // end marker
      seed("script-lc" + std::to_string(p.lc) + "lp" + std::to_string(p.lp) + "pb" +
               std::to_string(p.pb) + "-end-marker",
           ended);
    }
    script[4] |= 0x40;  // the coded data without their last byte
    seed("script-every-symbol-last-byte-dropped", script);
    for (const props& p : {props{3, 0, 2}, props{0, 4, 4}, props{8, 0, 1}}) {
      bytes s = header(p.lc, p.lp, p.pb, 0x80000000u, 20000);
      s.insert(s.end(), samples[1].data.begin(), samples[1].data.end());
      seed("script-text-lc" + std::to_string(p.lc) + "lp" + std::to_string(p.lp) + "pb" +
               std::to_string(p.pb),
           s);
    }
  }

  std::printf("make_seeds: %d streams in %s\n", seed_count, out_dir.c_str());
  return 0;
}
