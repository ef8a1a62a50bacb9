"""The kernel file: a raw binary, or an ELF whose sections are laid out from the kernel address.
What cannot boot is refused here, before anything is compressed: an ELF for another machine,
one placed elsewhere, and compressed files passed as the kernel."""

import struct

from . import OBJCOPY, OBJDUMP, Refusal, run

ELF_MAGIC = b"\x7fELF"
ELF_CLASSES = {1: "32-bit", 2: "64-bit"}
ELF_BYTE_ORDERS = {1: "little-endian", 2: "big-endian"}
EM_MIPS = 8
ELF_MACHINES = {0: "no machine", 2: "SPARC", 3: "x86", 8: "MIPS", 10: "MIPS R3000 little-endian",
                20: "PowerPC", 21: "PowerPC64", 22: "S/390", 40: "ARM", 42: "SuperH",
                50: "IA-64", 62: "x86-64", 183: "AArch64", 243: "RISC-V", 258: "LoongArch"}
NEEDED_ELF = "the kernel must be a 32-bit big-endian MIPS ELF, or a raw binary"

# ---- compressed files passed as the kernel ----
# Only known magic numbers count: a raw kernel may start with anything else.

LZMA_HEADER_SIZE = 13
LZMA_MAX_PROPERTIES = 224
LZMA_UNKNOWN_SIZE = b"\xff" * 8
# Dictionary sizes that LZMA encoders write: 2^n or 2^n + 2^(n-1), from 4 KiB to 1.5 GiB.
LZMA_MIN_DICT = 4 << 10
LZMA_MAX_DICT = 3 << 29

UIMAGE_MAGIC = b"\x27\x05\x19\x56"
UIMAGE_HEADER_SIZE = 64
UIMAGE_COMPRESSION_OFFSET = 31
UIMAGE_COMPRESSIONS = {0: None, 1: "gzip", 2: "bzip2", 3: "lzma", 4: "lzo", 5: "lz4", 6: "zstd"}

BZIP2_BLOCK_MAGICS = (b"\x31\x41\x59\x26\x53\x59", b"\x17\x72\x45\x38\x50\x90")

# magic, what the file is, how to get the kernel out of it
COMPRESSED = [
    (b"\xfd7zXZ\x00", "xz data", "xz -d"),
    (b"\x1f\x8b\x08", "gzip data", "gunzip"),
    (b"\x04\x22\x4d\x18", "lz4 data", "lz4 -d"),
    (b"\x02\x21\x4c\x18", "lz4 data (legacy format)", "lz4 -d"),
    (b"\x28\xb5\x2f\xfd", "zstd data", "zstd -d"),
]


def plausible_dictionary(size):
    if not LZMA_MIN_DICT <= size <= LZMA_MAX_DICT:
        return False
    if size & (size - 1) == 0:
        return True
    return size % 3 == 0 and (size // 3) & (size // 3 - 1) == 0


def lzma_alone_header(data, room):
    """(lc, lp, pb, dictionary, size or None) when data opens with an LZMA-alone header that
    parses strictly, else None. A MIPS kernel opens with instructions: one whose first words
    pass the properties and dictionary tests (a forward branch, then zeros) still has a size
    field of 0 or above the room, and the range coder's first byte, 0, must follow too."""
    if len(data) <= LZMA_HEADER_SIZE or data[LZMA_HEADER_SIZE] != 0:
        return None
    properties = data[0]
    dictionary, = struct.unpack_from("<I", data, 1)
    if properties > LZMA_MAX_PROPERTIES or not plausible_dictionary(dictionary):
        return None
    size_bytes = data[5:LZMA_HEADER_SIZE]
    size = None if size_bytes == LZMA_UNKNOWN_SIZE else struct.unpack("<Q", size_bytes)[0]
    if size is not None and not 1 <= size <= room:
        return None
    return properties % 9, properties // 9 % 5, properties // 45, dictionary, size


def size_text(size):
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if size >= 1 << shift and size % (1 << shift) == 0:
            return f"{size >> shift} {unit}"
    return f"{size} bytes"


def refuse_compressed(path, data, room):
    """Refuses a raw kernel that is plainly a compressed file or a boot loader's image."""
    for magic, what, command in COMPRESSED:
        if data.startswith(magic):
            raise Refusal(f"{path}: {what}, not a kernel; decompress it ({command}) and pass the "
                          "kernel inside")
    if data[:3] == b"BZh" and data[3:4].isdigit() and data[4:10] in BZIP2_BLOCK_MAGICS:
        raise Refusal(f"{path}: bzip2 data, not a kernel; decompress it (bunzip2) and pass the "
                      "kernel inside")
    if data.startswith(UIMAGE_MAGIC) and len(data) >= UIMAGE_HEADER_SIZE:
        compression = UIMAGE_COMPRESSIONS.get(data[UIMAGE_COMPRESSION_OFFSET], "unknown")
        take = f"dd if={path} of=KERNEL bs={UIMAGE_HEADER_SIZE} skip=1"
        if compression is None:
            advice = f"pass the kernel after its {UIMAGE_HEADER_SIZE}-byte header ({take})"
        elif compression == "lzma":
            advice = (f"pass the LZMA stream after its {UIMAGE_HEADER_SIZE}-byte header with "
                      f"--stream ({take})")
        else:
            advice = (f"take the data after its {UIMAGE_HEADER_SIZE}-byte header ({take}), "
                      "decompress it and pass the kernel")
        held = "an uncompressed kernel" if compression is None else f"{compression} data"
        raise Refusal(f"{path}: a U-Boot uImage holding {held}, not a kernel; {advice}")
    header = lzma_alone_header(data, room)
    if header is not None:
        lc, lp, pb, dictionary, size = header
        told = "size unknown" if size is None else f"{size} bytes"
        raise Refusal(f"{path}: an LZMA-alone stream (lc {lc}, lp {lp}, pb {pb}, "
                      f"{size_text(dictionary)} dictionary, {told}), not a kernel; pass it with "
                      f"--stream {path}")


# ---- ELF kernels ----

def check_elf_kind(path, data):
    """Refuses an ELF that is not 32-bit big-endian MIPS, naming what it is."""
    if len(data) < 52 or data[4] not in ELF_CLASSES or data[5] not in ELF_BYTE_ORDERS:
        raise Refusal(f"{path}: not a valid ELF file (its identification bytes are damaged); "
                      f"{NEEDED_ELF}")
    machine, = struct.unpack_from("<H" if data[5] == 1 else ">H", data, 18)
    if (data[4], data[5], machine) != (1, 2, EM_MIPS):
        name = ELF_MACHINES.get(machine, f"machine {machine}")
        raise Refusal(f"{path}: a {ELF_CLASSES[data[4]]} {ELF_BYTE_ORDERS[data[5]]} {name} ELF "
                      f"file; {NEEDED_ELF}")


def loaded_sections(path):
    """(name, VMA, LMA) of the sections objcopy -O binary copies, as objdump -h lists them."""
    listing = run([OBJDUMP, "-h", path]).stdout.decode(errors="replace").splitlines()
    sections = []
    for line, flags in zip(listing, listing[1:]):
        fields = line.split()
        if len(fields) >= 6 and fields[0].isdigit():
            flag_set = {flag.strip() for flag in flags.split(",")}
            if {"CONTENTS", "ALLOC", "LOAD"} <= flag_set and int(fields[2], 16) > 0:
                sections.append((fields[1], int(fields[3], 16) & 0xFFFFFFFF,
                                 int(fields[4], 16) & 0xFFFFFFFF))
    return sections


def elf_kernel(path, data, scratch, kernel_addr):
    """The raw binary objcopy makes of an ELF kernel, and the warnings for the summary. The
    binary starts at the section with the lowest load address, and the stub places it at the
    kernel address, so that section must run there."""
    check_elf_kind(path, data)
    sections = loaded_sections(path)
    if not sections:
        raise Refusal(f"{path}: the ELF file has no section with contents to load")
    first, vma, lma = min(sections, key=lambda section: section[2])
    if vma != kernel_addr:
        raise Refusal(f"{path}: the kernel's first byte (section {first}) is at 0x{vma:08x}, "
                      f"not at the kernel address 0x{kernel_addr:08x}")
    warnings = []
    entry, = struct.unpack_from(">I", data, 24)
    if entry != kernel_addr:
        warnings.append(
            f"the ELF's entry point 0x{entry:08x} is not its first byte 0x{kernel_addr:08x}; the "
            "stub enters the kernel at its first byte, so it must be runnable from there (a MIPS "
            "Linux kernel is when built with CONFIG_BOOT_RAW)")
    binary = scratch / "kernel.bin"
    run([OBJCOPY, "-O", "binary", path.resolve(), binary])
    return binary.read_bytes(), warnings


def kernel_binary(path, data, scratch, kernel_addr, room):
    """The kernel as the raw binary the stub decodes into place, and warnings for the summary."""
    if data.startswith(ELF_MAGIC):
        return elf_kernel(path, data, scratch, kernel_addr)
    refuse_compressed(path, data, room)
    return data, []
