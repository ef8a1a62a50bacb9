// Reading the two kinds of ELF file the board takes: the container (one loadable segment
// holding the image) and the stub linked at its link address (for its symbol table). Both are
// 32-bit big-endian MIPS files; only the fields needed here are read, each one bounds-checked.
#include "board/board.h"
#include "board/files.h"

namespace board {
namespace {

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint16_t EM_MIPS = 8;
constexpr size_t ELF_HEADER_SIZE = 52;
constexpr size_t PHDR_SIZE = 32;
constexpr size_t SHDR_SIZE = 40;
constexpr size_t SYM_SIZE = 16;

// Big-endian fields of a file, with a bound check on every read.
class Reader {
 public:
  // Keeps a reference, not a copy, so the vector must outlive the Reader and must not be moved
  // from or resized meanwhile.
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  // The sum is taken in 64 bits, so offsets and lengths from 32-bit fields can't wrap round and
  // pass. A range ending exactly at the file's end is accepted.
  bool has(uint64_t offset, uint64_t length) const { return offset + length <= bytes_.size(); }
  // Doesn't check the range itself: callers first cover it with has(), for a whole header or table
  // at once. The bytes are widened before the shift because a byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  uint32_t u32(uint64_t at) const {
    return uint32_t(bytes_[at]) << 24 | uint32_t(bytes_[at + 1]) << 16 | uint32_t(bytes_[at + 2]) << 8 |
           bytes_[at + 3];
  }
  uint16_t u16(uint64_t at) const { return uint16_t(bytes_[at] << 8 | bytes_[at + 1]); }

 private:
  const std::vector<uint8_t>& bytes_;
};

bool is_elf(const std::vector<uint8_t>& f) {
  // The size test comes first, so an empty or very short file counts as no ELF instead of being
  // indexed past its end.
  return f.size() >= 4 && f[0] == 0x7F && f[1] == 'E' && f[2] == 'L' && f[3] == 'F';
}

// Checks the identification and machine; the message names what is wrong.
bool check_header(const std::vector<uint8_t>& f, const std::string& path, std::string& error) {
  Reader r(f);
  // Once this passes, callers may read any field of the 52-byte header without a further check.
  if (!r.has(0, ELF_HEADER_SIZE)) {
    error = path + ": truncated ELF header";
    return false;
  }
  if (f[4] != 1 || f[5] != 2) {
    error = path + ": not a 32-bit big-endian ELF";
    return false;
  }
  if (r.u16(18) != EM_MIPS) {
    error = path + ": not a MIPS ELF";
    return false;
  }
  return true;
}

}  // namespace

// The pointer leads into the symbols vector and dangles once that is changed or destroyed.
const Symbol* SymbolTable::find(const std::string& name) const {
  for (const Symbol& s : symbols)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<uint32_t> SymbolTable::value(const std::string& name) const {
  const Symbol* s = find(name);
  if (!s) return std::nullopt;
  return s->value;
}

bool load_image(const std::string& path, bool raw, Image& image, std::string& error) {
  std::vector<uint8_t> f;
  if (!read_file(path, f, error)) return false;
  // Clears what an earlier load left, such as from_elf; when the read fails the caller's image
  // stays as it was.
  image = Image{};
  if (raw || !is_elf(f)) {
    image.bytes = std::move(f);
    return true;
  }
  if (!check_header(f, path, error)) return false;
  Reader r(f);
  const uint32_t phoff = r.u32(28);
  const uint16_t phentsize = r.u16(42);
  const uint16_t phnum = r.u16(44);
  // The entry size must match exactly because the loop steps by PHDR_SIZE. This one check covers
  // every header read in the loop.
  if (phentsize != PHDR_SIZE || !r.has(phoff, uint64_t(phnum) * PHDR_SIZE)) {
    error = path + ": bad program header table";
    return false;
  }
  int loads = 0;
  for (unsigned i = 0; i < phnum; i++) {
    const uint64_t ph = phoff + uint64_t(i) * PHDR_SIZE;
    if (r.u32(ph) != PT_LOAD) continue;
    loads++;
    const uint32_t offset = r.u32(ph + 4), vaddr = r.u32(ph + 8), filesz = r.u32(ph + 16),
                   memsz = r.u32(ph + 20);
    if (!r.has(offset, filesz)) {
      error = path + ": the loadable segment runs past the end of the file";
      return false;
    }
    image.bytes.assign(f.begin() + offset, f.begin() + offset + filesz);
    // Memory beyond the file's part of the segment is zero-filled: filesz 0x100 and memsz 0x180
    // append 0x80 zero bytes.
    if (memsz > filesz) image.bytes.resize(memsz, 0);
    image.elf_vaddr = vaddr;
  }
  // Rejects none as well as several. With several, the loop has overwritten the bytes each time,
  // so image is meaningful only when the function returns true.
  if (loads != 1) {
    error = path + ": " + std::to_string(loads) + " loadable segments, the container has one";
    return false;
  }
  image.from_elf = true;
  image.elf_entry = r.u32(24);
  return true;
}

bool load_symbols(const std::string& path, SymbolTable& symbols, std::string& error) {
  std::vector<uint8_t> f;
  if (!read_file(path, f, error)) return false;
  if (!is_elf(f)) {
    error = path + ": not an ELF file";
    return false;
  }
  if (!check_header(f, path, error)) return false;
  Reader r(f);
  const uint32_t shoff = r.u32(32);
  const uint16_t shentsize = r.u16(46);
  const uint16_t shnum = r.u16(48);
  if (shentsize != SHDR_SIZE || !r.has(shoff, uint64_t(shnum) * SHDR_SIZE)) {
    error = path + ": bad section header table";
    return false;
  }
  // Failures before this point leave the caller's table alone; later ones may leave it empty or
  // partly filled.
  symbols.symbols.clear();
  bool found = false;
  for (unsigned i = 0; i < shnum; i++) {
    const uint64_t sh = shoff + uint64_t(i) * SHDR_SIZE;
    if (r.u32(sh + 4) != SHT_SYMTAB) continue;
    const uint32_t offset = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24);
    // The link field is the index of the section holding the names; being below shnum, its header
    // lies inside the table already checked.
    if (link >= shnum || !r.has(offset, size)) {
      error = path + ": bad symbol table";
      return false;
    }
    const uint64_t strsh = shoff + uint64_t(link) * SHDR_SIZE;
    const uint32_t str_offset = r.u32(strsh + 16), str_size = r.u32(strsh + 20);
    if (!r.has(str_offset, str_size)) {
      error = path + ": bad string table";
      return false;
    }
    found = true;
    // Takes whole entries only: a size of 40 gives two symbols and the last 8 bytes are ignored.
    for (uint64_t at = offset; at + SYM_SIZE <= uint64_t(offset) + size; at += SYM_SIZE) {
      const uint32_t name = r.u32(at);
      // Name offset 0 means a nameless symbol, which no lookup could use.
      if (name == 0 || name >= str_size) continue;
      Symbol s;
      // Ends at the terminating zero or at the string table's end, so an unterminated last name
      // can't run on into other data.
      for (uint64_t c = uint64_t(str_offset) + name; c < uint64_t(str_offset) + str_size && f[c]; c++)
        s.name.push_back(char(f[c]));
      s.value = r.u32(at + 4);
      s.size = r.u32(at + 8);
      symbols.symbols.push_back(std::move(s));
    }
  }
  // A table without any named symbol still succeeds; only a file with no symbol table section,
  // such as a stripped one, fails here.
  if (!found) {
    error = path + ": no symbol table";
    return false;
  }
  return true;
}

}  // namespace board
