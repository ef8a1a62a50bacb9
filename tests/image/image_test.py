#!/usr/bin/env python3
"""The image and its container as mkimage makes them from a kernel, checked field by field."""

import subprocess
import unittest

from image_support import (KERNEL_ADDR, LINK_ADDR, STACK_SIZE, header_fields, kernel, mkimage,
                           program_headers, sections, symbols, work_dir)

PAGE = 4096
HEADERS_SIZE = 52 + 32  # the ELF header and the one program header
# The image's place in the file: a loadable segment's file offset and address agree modulo its
# alignment, so the image starts at the first offset after the headers that agrees with the
# kernel address modulo a page: 4096 for 0x80060000, 4100 for 0x80002004, and 1024 for
# 0x80000400, whose page has room for the headers below the image.
IMAGE_OFFSET = HEADERS_SIZE + (KERNEL_ADDR - HEADERS_SIZE) % PAGE
FIRST_INSTRUCTION = bytes.fromhex("40809000")  # mtc0 zero, WatchLo: startup's first step


def setUpModule():
    global OUT, IMAGE, STREAM, LINKED
    OUT = work_dir("image")
    made = mkimage(kernel(OUT), "-o", OUT)
    if made.returncode != 0:
        raise RuntimeError(f"mkimage failed:\n{made.stdout}{made.stderr}")
    IMAGE = (OUT / "loader.bin").read_bytes()
    STREAM = (OUT / "stream.lzma").read_bytes()
    LINKED = {name: value for value, _, _, _, _, _, name in symbols(OUT / "loader-link.elf")}


class Container(unittest.TestCase):
    """loader.elf: one segment holding the image at the kernel address, five sections, six
    symbols; a loader that reads it byte-exactly must find exactly this."""

    def setUp(self):
        self.path = OUT / "loader.elf"
        self.data = self.path.read_bytes()

    def test_elf_header(self):
        fields = header_fields(self.path)
        expected = {
            "Magic": "7f 45 4c 46 01 02 01 00 00 00 00 00 00 00 00 00",
            "Class": "ELF32",
            "Data": "2's complement, big endian",
            "Version": "0x1",
            "OS/ABI": "UNIX - System V",
            "ABI Version": "0",
            "Type": "EXEC (Executable file)",
            "Machine": "MIPS R3000",
            "Entry point address": f"0x{KERNEL_ADDR:x}",
            "Start of program headers": "52 (bytes into file)",
            "Flags": "0x0",
            "Size of this header": "52 (bytes)",
            "Size of program headers": "32 (bytes)",
            "Number of program headers": "1",
            "Size of section headers": "40 (bytes)",
            "Number of section headers": "5",
            "Section header string table index": "4",
        }
        for name, value in expected.items():
            self.assertEqual(fields.get(name), value, name)

    def test_program_header_and_padding(self):
        self.assertEqual(program_headers(self.path),
                         [("LOAD", IMAGE_OFFSET, KERNEL_ADDR, KERNEL_ADDR, len(IMAGE), len(IMAGE),
                           "R E", PAGE)])
        self.assertEqual(self.data[HEADERS_SIZE:IMAGE_OFFSET], bytes(IMAGE_OFFSET - HEADERS_SIZE),
                         "zeros between the program header and the image")
        self.assertEqual(self.data[IMAGE_OFFSET:IMAGE_OFFSET + len(IMAGE)], IMAGE,
                         "the image, byte for byte")

    def test_sections(self):
        rows = sections(self.path)
        symtab_off = (IMAGE_OFFSET + len(IMAGE) + 3) & ~3
        strtab_off = symtab_off + 6 * 16
        names = [row[6] for row in symbols(self.path)][2:]
        strtab_size = 1 + sum(len(name) + 1 for name in names)
        shstrtab_off = strtab_off + strtab_size
        expected = [
            # name, type, addr, offset, size, entsize, flags, link, info, align
            ("", "NULL", 0, 0, 0, 0, "", 0, 0, 0),
            (".text", "PROGBITS", KERNEL_ADDR, IMAGE_OFFSET, len(IMAGE), 0, "AX", 0, 0, 1),
            (".symtab", "SYMTAB", 0, symtab_off, 6 * 16, 16, "", 3, 2, 4),
            (".strtab", "STRTAB", 0, strtab_off, strtab_size, 0, "", 0, 0, 1),
            (".shstrtab", "STRTAB", 0, shstrtab_off, len(b"\0.text\0.symtab\0.strtab\0.shstrtab\0"),
             0, "", 0, 0, 1),
        ]
        self.assertEqual(rows, expected)
        shstrtab_end = shstrtab_off + expected[4][4]
        shoff = int(header_fields(self.path)["Start of section headers"].split()[0])
        self.assertEqual(shoff, (shstrtab_end + 3) & ~3, "section headers after the last section")
        self.assertEqual(shoff + 5 * 40, len(self.data), "section headers end the file")

    def test_symbols(self):
        end = KERNEL_ADDR + len(IMAGE)
        rows = [(value, size, kind, bind, ndx) for value, size, kind, bind, _, ndx, _ in
                symbols(self.path)]
        self.assertEqual(rows, [
            (0, 0, "NOTYPE", "LOCAL", "UND"),
            (KERNEL_ADDR, 0, "SECTION", "LOCAL", "1"),
            (KERNEL_ADDR, 0, "NOTYPE", "GLOBAL", "1"),          # startup
            (len(IMAGE), 0, "NOTYPE", "GLOBAL", "ABS"),         # the image's length
            (KERNEL_ADDR, 0, "NOTYPE", "GLOBAL", "1"),          # its start
            (end, 0, "NOTYPE", "GLOBAL", "1"),                  # its end
        ])
        self.assertEqual(symbols(self.path)[2][6], "startup")


class Layout(unittest.TestCase):
    """loader.bin and the link layout around it: code with startup first, read-only data
    opening with a zero word, the stream last; above it the variables, stack and workspace."""

    def test_regions_back_to_back(self):
        rows = {row[0]: row for row in sections(OUT / "loader-link.elf")}
        allocated = [name for name, row in rows.items() if "A" in row[6]]
        self.assertEqual(allocated, [".text", ".rodata", ".stream", ".vars", ".stack"])
        text, rodata, stream = rows[".text"], rows[".rodata"], rows[".stream"]
        self.assertEqual(text[2], LINK_ADDR)
        self.assertEqual(rodata[2], text[2] + text[4], "read-only data right after the code")
        self.assertEqual(stream[2], rodata[2] + rodata[4], "stream right after read-only data")
        self.assertEqual(len(IMAGE), stream[2] + stream[4] - LINK_ADDR, "nothing after the stream")

    def test_code_starts_with_startup(self):
        self.assertEqual(LINKED["startup"], LINK_ADDR)
        self.assertEqual(IMAGE[:4], FIRST_INSTRUCTION)
        listing = subprocess.run(
            ["mips-linux-gnu-objdump", "-d", f"--start-address=0x{LINK_ADDR:x}",
             f"--stop-address=0x{LINK_ADDR + 4:x}", str(OUT / "loader-link.elf")],
            capture_output=True, text=True, check=True).stdout
        self.assertIn("<startup>:", listing)

    def test_read_only_data_opens_with_zero_word(self):
        offset = LINKED["lp_nul_text"] - LINK_ADDR
        self.assertEqual(offset, dict((r[0], r[2]) for r in sections(OUT / "loader-link.elf"))
                         [".rodata"] - LINK_ADDR)
        self.assertEqual(IMAGE[offset:offset + 4], bytes(4))

    def test_stream_ends_the_image(self):
        start = LINKED["stream_start"] - LINK_ADDR
        self.assertEqual(IMAGE[start:], STREAM)
        self.assertEqual(LINKED["stream_end"], LINK_ADDR + len(IMAGE))

    def test_run_time_regions(self):
        vars_start = (LINKED["stream_end"] + 31) & ~31
        self.assertEqual(LINKED["vars_start"], vars_start, "first 32-byte boundary after the image")
        self.assertEqual(LINKED["vars_end"], vars_start + 32)
        self.assertEqual(LINKED["stack_top"], vars_start + 32 + STACK_SIZE)
        order = ["stream_left", "stream_pos", "lzma_state", "kernel_size", "kernel_addr"]
        self.assertEqual([LINKED[name] - vars_start for name in order], [0, 4, 8, 24, 28])


if __name__ == "__main__":
    unittest.main()
