#!/usr/bin/env python3
"""mkimage's checks: every stream or kernel the stub could not handle safely is refused with a
message naming the file and the limit, and leaves the output folder as it was; the edge cases
just inside pass."""

import struct
import subprocess
import unittest

from image_support import (KERNEL_ADDR, LINK_ADDR, ROOM, RefusalChecks, fixture_stream, kernel,
                           make_vmlinux, mkimage, stream, work_dir, xz_stream)

HIGH_HALF = struct.pack("<II", 1000, 1)
ROOM_TEXT = f"1 to {ROOM} bytes"


class Refusals(unittest.TestCase, RefusalChecks):
    def setUp(self):
        self.dir = work_dir("refusals")

    def refused(self, case, args, limit):
        self.assert_refused(case, args, limit, self.dir / f"out-{case}")

    def test_streams_outside_the_limits(self):
        cases = [
            ("properties 225", stream(properties=225), ["225", "above 224"]),
            ("properties 255", stream(properties=255), ["255", "above 224"]),
            ("size 0", stream(size=0), [ROOM_TEXT]),
            ("size room + 1", stream(size=ROOM + 1), [str(ROOM + 1), ROOM_TEXT]),
            ("size unknown", stream(size_bytes=b"\xff" * 8), ["unknown", ROOM_TEXT]),
            ("high half set", stream(size_bytes=HIGH_HALF), ["high 32 bits", ROOM_TEXT]),
            ("12 bytes", stream()[:12], ["12 bytes", "13-byte header"]),
        ]
        for case, data, limit in cases:
            with self.subTest(case):
                path = self.dir / f"{case.replace(' ', '-')}.lzma"
                path.write_bytes(data)
                self.refused(case, ["--stream", path], limit)

    def test_image_overlapping_its_link_place(self):
        # A stream that fits the size limits but makes the image longer than the room: loaded at
        # the kernel address, the image would overlap its own copy at the link address.
        path = self.dir / "long.lzma"
        path.write_bytes(stream(size=1, data=bytes(ROOM - 13)))
        self.refused("long image", ["--stream", path], [f"0x{LINK_ADDR:08x}", str(ROOM)])

    def test_kernels(self):
        empty = self.dir / "empty.bin"
        empty.write_bytes(b"")
        misplaced = make_vmlinux(self.dir, "vmlinux-misplaced", b"\x00" * 64, KERNEL_ADDR + 0x10000)
        cases = [
            ("empty kernel", [empty], ["0 bytes", ROOM_TEXT]),
            ("vmlinux elsewhere", [misplaced], [f"0x{KERNEL_ADDR + 0x10000:08x}",
                                                f"0x{KERNEL_ADDR:08x}"]),
        ]
        for case, args, limit in cases:
            with self.subTest(case):
                self.refused(case, args, limit)

    def test_options_the_encoder_refuses(self):
        made = mkimage("--lc", "3", "--lp", "2", kernel(self.dir), "-o", self.dir / "out-lc-lp")
        self.assertNotEqual(made.returncode, 0)
        self.assertIn("--lc 3 --lp 2: the encoder allows lc + lp at most 4", made.stderr)

    def test_missing_board_build(self):
        made = mkimage("--target-dir", self.dir / "no-such-build", kernel(self.dir),
                       "-o", self.dir / "out-missing")
        self.assertNotEqual(made.returncode, 0)
        self.assertIn("no board build", made.stderr)
        self.assertIn("cmake --build", made.stderr)


class Accepted(unittest.TestCase):
    def setUp(self):
        self.dir = work_dir("accepted")

    def test_streams_at_the_limits(self):
        cases = [
            # lc 8, lp 4, pb 4, which xz cannot make: every byte a literal, then an end marker
            ("properties 224", fixture_stream("literals", b"lc 8 lp 4 pb 4", 8, 4, 4)),
            ("size 1", xz_stream(b"A", size=1)),
            ("size = room", xz_stream(bytes(ROOM), size=ROOM)),
        ]
        for case, data in cases:
            with self.subTest(case):
                path = self.dir / f"{case.replace(' ', '-')}.lzma"
                path.write_bytes(data)
                out = self.dir / f"out-{case.replace(' ', '-')}"
                made = mkimage("--stream", path, "-o", out)
                self.assertEqual(made.returncode, 0, f"{case}: {made.stderr}")
                self.assertTrue((out / "loader.bin").read_bytes().endswith(data), case)
                self.assertEqual((out / "stream.lzma").read_bytes(), data, case)

    def test_compression_options(self):
        source = kernel(self.dir)
        raw = source.read_bytes()
        cases = [
            # options, properties byte, dictionary size, workspace bytes in the summary
            ([], 0x6D, 8 << 20, 31960),
            (["--lc", "3", "--lp", "0", "--pb", "2", "--dict", "1MiB"], 0x5D, 1 << 20, 31960),
            (["--lc", "0", "--lp", "4", "--pb", "0", "--preset", "6e"], 36, 8 << 20, 56536),
        ]
        for options, properties, dictionary, workspace in cases:
            with self.subTest(options):
                out = self.dir / ("out" + "".join(options))
                made = mkimage(*options, source, "-o", out)
                self.assertEqual(made.returncode, 0, made.stderr)
                data = (out / "stream.lzma").read_bytes()
                self.assertEqual(data[0], properties)
                self.assertEqual(struct.unpack_from("<IQ", data, 1), (dictionary, len(raw)),
                                 "dictionary size and the real kernel size in the header")
                decoded = subprocess.run(["xz", "--format=lzma", "-dc"], input=data,
                                         capture_output=True, check=True).stdout
                self.assertEqual(decoded, raw, "the stream decodes to the kernel")
                self.assertIn(f"workspace  {workspace} bytes", made.stdout)

    def test_vmlinux_at_the_kernel_address(self):
        payload = kernel(self.dir).read_bytes()
        vmlinux = make_vmlinux(self.dir, "vmlinux", payload, KERNEL_ADDR)
        made = mkimage(vmlinux, "-o", self.dir / "out-vmlinux")
        self.assertEqual(made.returncode, 0, made.stderr)
        data = (self.dir / "out-vmlinux" / "stream.lzma").read_bytes()
        decoded = subprocess.run(["xz", "--format=lzma", "-dc"], input=data,
                                 capture_output=True, check=True).stdout
        self.assertEqual(decoded, payload, "the stream holds the vmlinux's raw binary")


if __name__ == "__main__":
    unittest.main()
