"""The kernel file: a raw binary, or an ELF whose sections are laid out from the kernel address.
What cannot boot is refused here, before anything is compressed: an ELF for another machine,
one placed elsewhere, and compressed files passed as the kernel."""

import struct

from . import OBJCOPY, OBJDUMP, Refusal, run
from .kinds import ELF_MAGIC, known_kind
from .stream import HEADER_SIZE, MAX_PROPERTIES, UNKNOWN_SIZE

ELF_CLASSES = {1: "32-bit", 2: "64-bit"}
ELF_BYTE_ORDERS = {1: "little-endian", 2: "big-endian"}
EM_MIPS = 8
ELF_MACHINES = {0: "no machine", 2: "SPARC", 3: "x86", 8: "MIPS", 10: "MIPS R3000 little-endian",
                20: "PowerPC", 21: "PowerPC64", 22: "S/390", 40: "ARM", 42: "SuperH",
                50: "IA-64", 62: "x86-64", 183: "AArch64", 243: "RISC-V", 258: "LoongArch"}
NEEDED_ELF = "the kernel must be a 32-bit big-endian MIPS ELF, or a raw binary"

# ---- compressed files passed as the kernel ----
# Dictionary sizes that LZMA encoders write: 2^n or 2^n + 2^(n-1), from 4 KiB to 1.5 GiB.
LZMA_MIN_DICT = 4 << 10
LZMA_MAX_DICT = 3 << 29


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
    if len(data) <= HEADER_SIZE or data[HEADER_SIZE] != 0:
        return None
    properties = data[0]
    dictionary, = struct.unpack_from("<I", data, 1)
    if properties > MAX_PROPERTIES or not plausible_dictionary(dictionary):
        return None
    size_bytes = data[5:HEADER_SIZE]
    size = None if size_bytes == UNKNOWN_SIZE else struct.unpack("<Q", size_bytes)[0]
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
    kind = known_kind(path, data)
    if kind is not None:
        then = "pass it with --stream" if kind.holds == "stream" else "pass the kernel"
        raise Refusal(f"{path}: {kind.what}, not a kernel; {kind.how} and {then}")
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


def run_on_copy(path, copy, args):
    """Runs a tool on copy, the bytes read from path: a pipe gives them only once. Its complaint
    names path, the file the user knows."""
    try:
        return run(args)
    except Refusal as failure:
        raise Refusal(str(failure).replace(str(copy), str(path))) from None


def loaded_sections(path, copy):
    """(name, VMA, LMA) of the sections objcopy -O binary copies, as objdump -h lists them."""
    listing = run_on_copy(path, copy, [OBJDUMP, "-h", copy]).stdout.decode(errors="replace")
    sections = []
    lines = listing.splitlines()
    for line, flags in zip(lines, lines[1:]):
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
    copy = scratch / "kernel.elf"
    copy.write_bytes(data)
    sections = loaded_sections(path, copy)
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
    run_on_copy(path, copy, [OBJCOPY, "-O", "binary", copy, binary])
    return binary.read_bytes(), warnings


def kernel_binary(path, data, scratch, kernel_addr, room):
    """The kernel as the raw binary the stub decodes into place, and warnings for the summary."""
    if data.startswith(ELF_MAGIC):
        return elf_kernel(path, data, scratch, kernel_addr)
    refuse_compressed(path, data, room)
    return data, []
