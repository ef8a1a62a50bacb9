#!/usr/bin/env python3
"""mkimage on the inputs users get wrong: kernels that cannot boot (another machine's ELF, a
compressed file) and streams whose data or header size the stub would decode wrong are refused
with a message that says what was found; ELF kernels are placed by their sections; a stream of
unknown size is mended and boots."""

import bz2
import gzip
import lzma
import struct
import subprocess
import unittest

from image_support import (BOARD, KERNEL_ADDR, RefusalChecks, fixture_stream, kernel,
                           make_vmlinux, mkimage, work_dir, xz_stream)


def elf_identification(elf_class, byte_order, machine):
    """The opening of an ELF file: enough for its class, byte order and machine."""
    order = "<" if byte_order == 1 else ">"
    return (b"\x7fELF" + bytes([elf_class, byte_order, 1]) + bytes(9)
            + struct.pack(order + "HHI", 2, machine, 1) + bytes(64))


def uimage(compression, data):
    """A U-Boot image header (only its magic and compression byte filled in), then data."""
    header = bytearray(64)
    header[0:4] = b"\x27\x05\x19\x56"
    header[31] = compression
    return bytes(header) + data


def with_size(stream, size):
    return stream[:5] + struct.pack("<Q", size) + stream[13:]


def setUpModule():
    global DIR, RAW
    DIR = work_dir("inputs")
    RAW = kernel(DIR).read_bytes()


class Refused(unittest.TestCase, RefusalChecks):
    def refused(self, case, args, expected):
        self.assert_refused(case, args, expected, DIR / f"out-{case.replace(' ', '-')}")

    def test_kernels_that_cannot_boot(self):
        stream = xz_stream(RAW)
        little_endian = make_vmlinux(DIR, "vmlinux-le", RAW, KERNEL_ADDR, little_endian=True)
        cases = [
            ("little-endian MIPS ELF", little_endian.read_bytes(),
             ["32-bit little-endian MIPS ELF", "must be a 32-bit big-endian MIPS ELF"]),
            ("x86-64 ELF", elf_identification(2, 1, 62), ["64-bit little-endian x86-64 ELF"]),
            ("xz data", lzma.compress(RAW), ["xz data", "xz -d"]),
            ("gzip data", gzip.compress(RAW), ["gzip data", "gunzip"]),
            ("bzip2 data", bz2.compress(RAW), ["bzip2 data", "bunzip2"]),
            ("lz4 data", b"\x04\x22\x4d\x18\x64\x40\xa7" + RAW, ["lz4 data", "lz4 -d"]),
            ("lz4 legacy data", b"\x02\x21\x4c\x18" + RAW, ["lz4 data (legacy format)"]),
            ("zstd data", b"\x28\xb5\x2f\xfd\x24\x00" + RAW, ["zstd data", "zstd -d"]),
            ("uImage of a stream", uimage(3, stream), ["uImage holding lzma data", "--stream",
                                                       "bs=64 skip=1"]),
            ("uImage of a kernel", uimage(0, RAW), ["uImage holding an uncompressed kernel",
                                                    "bs=64 skip=1"]),
            ("LZMA-alone, size unknown", stream,
             ["LZMA-alone stream (lc 1, lp 2, pb 2, 8 MiB dictionary, size unknown)", "--stream"]),
            ("LZMA-alone, sized", with_size(stream, len(RAW)),
             [f"LZMA-alone stream (lc 1, lp 2, pb 2, 8 MiB dictionary, {len(RAW)} bytes)",
              "--stream"]),
        ]
        for case, data, expected in cases:
            with self.subTest(case):
                path = DIR / case.replace(" ", "-")
                path.write_bytes(data)
                self.refused(case, [path], expected)

    def test_other_files_as_streams(self):
        vmlinux = make_vmlinux(DIR, "vmlinux-as-stream", RAW, KERNEL_ADDR).read_bytes()
        cases = [
            ("ELF kernel", vmlinux, ["an ELF file, not an LZMA-alone stream",
                                     "pass it as KERNEL (without --stream)"]),
            ("xz data", lzma.compress(RAW), ["xz data, not an LZMA-alone stream", "xz -d",
                                             "as KERNEL (without --stream)"]),
            ("gzip data", gzip.compress(RAW), ["gzip data, not an LZMA-alone stream", "gunzip"]),
            ("uImage of a stream", uimage(3, xz_stream(RAW)),
             ["uImage holding lzma data, not an LZMA-alone stream", "bs=64 skip=1",
              "with --stream"]),
            ("uImage of a kernel", uimage(0, RAW),
             ["uImage holding an uncompressed kernel, not an LZMA-alone stream", "bs=64 skip=1",
              "as KERNEL (without --stream)"]),
        ]
        for case, data, expected in cases:
            with self.subTest(case):
                path = DIR / f"as-stream-{case.replace(' ', '-')}"
                path.write_bytes(data)
                self.refused(f"as stream {case}", ["--stream", path], expected)

    def test_inputs_that_are_no_files(self):
        cases = [
            ("missing", [DIR / "no-such-kernel.bin"], ["no such file"]),
            ("folder", [DIR], ["is a folder, not a file"]),
            ("empty device", ["/dev/null"], ["the kernel is 0 bytes"]),
            ("empty device as a stream", ["--stream", "/dev/null"], ["0 bytes", "13-byte header"]),
        ]
        for case, args, expected in cases:
            with self.subTest(case):
                self.refused(case, args, expected)

    def test_streams_the_stub_would_decode_wrong(self):
        sized = xz_stream(RAW, len(RAW))
        unmarked = fixture_stream("sized", RAW)
        unknown = xz_stream(RAW)
        cases = [
            ("cut stream", sized[:len(sized) * 2 // 3],
             ["data error after", f"of the {len(RAW)} bytes the header gives", "cut or damaged"]),
            ("header short, end marker further on", with_size(sized, 100),
             ["the header gives 100 bytes", f"holds {len(RAW)} bytes (to its end marker)",
              "unread"]),
            ("header short, input left over", with_size(fixture_stream("sized", RAW), 100),
             ["the header gives 100 bytes", "holds at least", "unread"]),
            ("size unknown, no end marker", xz_stream(RAW)[:len(sized) // 2],
             ["marked unknown", "does not decode to an end marker"]),
            ("sized, then padding", unmarked + bytes(16),
             [f"the stream ends after the {len(RAW)} bytes its header gives, and 16 bytes of "
              "padding (0x00) follow it", f"head -c {len(unmarked)} "]),
            ("size unknown, end marker, then padding", unknown + b"\xff" * 16,
             [f"the stream ends at its end marker after {len(RAW)} bytes, and 16 bytes of "
              "padding (0xFF) follow it", f"head -c {len(unknown)} "]),
            ("end marker, then other data", sized + b"more",
             [f"the stream ends at its end marker after {len(RAW)} bytes, but 4 bytes of other "
              "data follow it", f"head -c {len(sized)} "]),
        ]
        for case, data, expected in cases:
            with self.subTest(case):
                path = DIR / f"{case.replace(' ', '-')}.lzma"
                path.write_bytes(data)
                self.refused(case, ["--stream", path], expected)


class Accepted(unittest.TestCase):
    def made(self, case, args):
        out = DIR / f"out-{case.replace(' ', '-')}"
        made = mkimage(*args, "-o", out)
        self.assertEqual(made.returncode, 0, f"{case}: {made.stderr}")
        return out, made.stdout

    def decoded(self, out):
        return subprocess.run(["xz", "--format=lzma", "-dc"], input=(out / "stream.lzma")
                              .read_bytes(), capture_output=True, check=True).stdout

    def test_kernels(self):
        # A forward branch over zeros has a properties byte and a dictionary size that parse,
        # but its size field is 0: a raw kernel, not a stream.
        branch = DIR / "branch-over-zeros.bin"
        branch.write_bytes(b"\x10\x00\x00\x10" + bytes(60) + RAW)
        cases = [
            # case, kernel file, its raw binary, a text the summary must hold
            ("segment carrying the ELF headers",
             make_vmlinux(DIR, "vmlinux-headers", RAW, KERNEL_ADDR, headers_loaded=True), RAW,
             "kernel     "),
            ("entry past the first byte",
             make_vmlinux(DIR, "vmlinux-entry", RAW, KERNEL_ADDR, entry_offset=8), RAW,
             f"warning    the ELF's entry point 0x{KERNEL_ADDR + 8:08x} is not its first byte"),
            ("raw kernel opening like a header", branch, branch.read_bytes(), "kernel     "),
        ]
        for case, path, raw, summary in cases:
            with self.subTest(case):
                out, stdout = self.made(case, [path])
                self.assertEqual(self.decoded(out), raw, f"{case}: the stream holds the kernel")
                self.assertIn(summary, stdout, case)

    def test_normal_streams(self):
        # The header may give more than the data holds: the stub stops at the end marker.
        generous = xz_stream(RAW, len(RAW) + 1000)
        cases = [
            # case, stream, texts of the summary
            ("xz, size written, end marker kept", xz_stream(RAW, len(RAW)),
             ["which ends at its end marker"]),
            ("liblzma, sized, no end marker", fixture_stream("sized", RAW),
             ["which ends at the header's size"]),
            ("end marker before the header's size", generous,
             [f"kernel     {len(RAW)} bytes",
              f"{100.0 * len(generous) / len(RAW):.1f}% of the kernel",
              f"at an end marker after {len(RAW)} of the {len(RAW) + 1000} bytes the header "
              f"gives (the stub's cache pass covers all {len(RAW) + 1000})"]),
        ]
        for case, data, summary in cases:
            with self.subTest(case):
                path = DIR / f"{case.replace(' ', '-')}.lzma"
                path.write_bytes(data)
                out, stdout = self.made(case, ["--stream", path])
                self.assertEqual((out / "stream.lzma").read_bytes(), data, case)
                for text in summary:
                    self.assertIn(text, stdout, case)

    def test_inputs_through_a_pipe(self):
        # Read once, as mkimage <(cat FILE) gives them: objdump and objcopy must not reread an
        # ELF kernel from the pipe.
        vmlinux = make_vmlinux(DIR, "vmlinux-piped", RAW, KERNEL_ADDR)
        stream = DIR / "piped.lzma"
        stream.write_bytes(xz_stream(RAW, len(RAW)))
        cases = [
            ("ELF kernel", vmlinux, []),
            ("stream", stream, ["--stream"]),
        ]
        for case, source, args in cases:
            with self.subTest(case):
                with subprocess.Popen(["cat", str(source)], stdout=subprocess.PIPE) as cat:
                    out = DIR / f"out-piped-{case.replace(' ', '-')}"
                    made = mkimage(*args, "/dev/stdin", "-o", out, stdin=cat.stdout)
                self.assertEqual(made.returncode, 0, f"{case}: {made.stderr}")
                self.assertEqual(self.decoded(out), RAW, f"{case}: the stream holds the kernel")

    def test_unknown_size_mended_and_booted(self):
        stream = xz_stream(RAW)
        path = DIR / "unknown-size.lzma"
        path.write_bytes(stream)
        out, stdout = self.made("unknown size", ["--stream", path])
        self.assertEqual(path.read_bytes(), stream, "the given stream is left as it was")
        self.assertEqual((out / "stream.lzma").read_bytes(), with_size(stream, len(RAW)),
                         "the linked stream carries the decoded size, nothing else changed")
        self.assertIn(f"set to the {len(RAW)} bytes the data decodes to", stdout)
        expected = DIR / "unknown-size.expected"
        expected.write_bytes(RAW)
        board = subprocess.run([str(BOARD), "--expect-kernel", str(expected),
                                str(out / "loader.elf")], capture_output=True, text=True)
        self.assertEqual(board.returncode, 0, board.stdout + board.stderr)


if __name__ == "__main__":
    unittest.main()
