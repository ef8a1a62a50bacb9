#!/usr/bin/env python3
"""Configures fresh builds with settings that could not boot: each is refused at once, with one
error naming the setting, its value and the rule, and nothing is generated; the values at the
edge of each rule are taken."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CMAKE, SOURCE_DIR = sys.argv[1], Path(sys.argv[2])


def configure(directory, settings):
    return subprocess.run([CMAKE, "-S", str(SOURCE_DIR), "-B", str(directory), "-G", "Ninja"]
                          + [f"-D{name}={value}" for name, value in settings.items()],
                          capture_output=True, text=True)


class Refusals(unittest.TestCase):
    def test_values_that_could_not_boot(self):
        cases = [
            # setting, value, a phrase of the rule
            ("LOADER_CACHE_LINE", "33", "a power of two from 16 to 128"),
            ("LOADER_CACHE_LINE", "256", "a power of two from 16 to 128"),
            ("LOADER_STACK_SIZE", "1002", "a multiple of 8"),
            ("LOADER_STACK_SIZE", "1016", "at least 1024"),
            ("LOADER_STACK_SIZE", "8K", "not a number"),
            ("LOADER_KERNEL_ADDR", "0x81900000", "below LOADER_LINK_ADDR"),
            ("LOADER_KERNEL_ADDR", "0x00060000", "in the cached segment"),
            ("LOADER_KERNEL_ADDR", "0x100000000", "fit in 32 bits"),
            ("LOADER_LINK_ADDR", "0x81800002", "a multiple of 4"),
            ("LOADER_LINK_ADDR", "0x9F000000", "must end at or below 0xA0000000"),
            ("LOADER_LINK_ADDR", "0x8FA2E174", "leaves no page for the UART"),
            ("LOADER_UART_BASE", "0x18020001", "word-aligned"),
            ("LOADER_UART_BASE", "0x01000000", "above the RAM the layout may use"),
            ("LOADER_BANNER", "x" * 254, "254 bytes; the banner may have at most 253"),
            ("LOADER_BANNER", "\u00e9" * 127, "254 bytes; the banner may have at most 253"),
            ("LOADER_BANNER", "100% sure", "must not hold %"),
            ("LOADER_ATTRIBUTION", "x" * 256, "256 bytes; the attribution may have at most 255"),
        ]
        for name, value, rule in cases:
            with self.subTest(name=name, value=value[:20]), tempfile.TemporaryDirectory() as d:
                made = configure(Path(d), {name: value})
                self.assertNotEqual(made.returncode, 0, "accepted")
                # CMake wraps the message; compare it with its line breaks undone.
                message = " ".join(made.stderr.split())
                for text in (f"{name}={value}:" if len(value) < 40 else f"{name}=", rule):
                    self.assertIn(text, message)
                self.assertEqual(message.count("CMake Error"), 1, message)
                self.assertFalse((Path(d) / "build.ninja").exists(), "a build was generated")

    def test_values_at_the_edges_are_taken(self):
        # One configure (the compilers' detection makes it slower): every setting at the edge
        # of its rule at once.
        edges = {
            "LOADER_CACHE_LINE": "128",
            "LOADER_STACK_SIZE": "1024",
            "LOADER_KERNEL_ADDR": "0x80000000",
            "LOADER_LINK_ADDR": "0x80010000",
            "LOADER_UART_BASE": "0x1FFFFFE8",
            "LOADER_BANNER": "\u00e9" * 126 + "x",
            "LOADER_ATTRIBUTION": "Halvene;" + "y" * 247,
        }
        with tempfile.TemporaryDirectory() as d:
            made = configure(Path(d), edges)
            self.assertEqual(made.returncode, 0, made.stderr)
            settings = (Path(d) / "generated" / "build_settings.h").read_text(encoding="utf-8")
            for name in ("LOADER_BANNER", "LOADER_ATTRIBUTION"):
                self.assertIn(f'#define {name} "{edges[name]}"', settings, "the text intact")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
