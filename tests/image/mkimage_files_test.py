#!/usr/bin/env python3
"""mkimage never loses a file: inputs inside the output folder survive, a refused, failed or
interrupted run leaves the folder as it was (not even created) and its scratch folder removed,
and a bad -o or a failing tool ends in one line, exit status 1."""

import os
import shutil
import signal
import subprocess
import sys
import unittest

from image_support import (MKIMAGE, TARGET_DIR, RefusalChecks, kernel, mkimage, snapshot,
                           work_dir, xz_stream)

OUTPUTS = ["loader-link.elf", "loader.bin", "loader.elf", "stream.lzma"]


def setUpModule():
    global DIR, RAW, SCRATCH, ENV
    DIR = work_dir("files")
    RAW = kernel(DIR).read_bytes()
    # mkimage's private scratch folders are made here, so the tests see that none is left.
    SCRATCH = DIR / "tmp"
    SCRATCH.mkdir(exist_ok=True)
    ENV = dict(os.environ, TMPDIR=str(SCRATCH))


def fresh(name):
    path = DIR / name
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir()
    return path


def copy_of_target(path):
    """A copy of the board build at path, without CMake's bookkeeping."""
    shutil.copytree(TARGET_DIR, path,
                    ignore=lambda folder, names: [n for n in names if n == "CMakeFiles"])
    return path


class Files(unittest.TestCase, RefusalChecks):
    def tearDown(self):
        self.assertEqual(os.listdir(SCRATCH), [], "a scratch folder was left")

    def test_input_inside_the_output_folder(self):
        good = xz_stream(RAW, len(RAW))
        cut = good[:len(good) // 2]
        cases = [
            # case, the input's name in out/, its bytes, mkimage arguments, a text of the refusal
            ("kernel beside the outputs, made", "kernel.bin", RAW, [], None),
            ("stream beside the outputs, made", "kernel.lzma", good, ["--stream"], None),
            ("stream beside the outputs, refused", "cut.lzma", cut, ["--stream"], "data error"),
            ("stream that is an output", "stream.lzma", good, ["--stream"], "is the output"),
            ("kernel that is an output", "loader.bin", RAW, [], "is the output"),
        ]
        for case, name, data, args, refusal in cases:
            with self.subTest(case):
                out = fresh("inside")
                (out / name).write_bytes(data)
                if refusal is not None:
                    (out / "loader.elf").write_bytes(b"an earlier container")
                before = snapshot(out)
                made = mkimage(*args, out / name, "-o", out, env=ENV)
                self.assertEqual((out / name).read_bytes(), data, f"{case}: the input changed")
                if refusal is None:
                    self.assertEqual(made.returncode, 0, f"{case}: {made.stderr}")
                    self.assertEqual(sorted(os.listdir(out)), sorted(OUTPUTS + [name]), case)
                else:
                    self.assert_one_line_refusal(made, case, refusal)
                    self.assertEqual(snapshot(out), before, f"{case}: the folder changed")

    def test_output_folders_that_cannot_be_used(self):
        base = fresh("bad-dirs")
        (base / "a-file").write_bytes(b"not a folder")
        (base / "outputs-as-folders" / "loader.bin").mkdir(parents=True)
        cases = [
            ("an existing file", base / "a-file", "is a file, not a folder"),
            ("below a file", base / "a-file" / "out", "cannot be made"),
            ("an output that is a folder", base / "outputs-as-folders", "is a folder"),
        ]
        for case, out, text in cases:
            with self.subTest(case):
                before = snapshot(base)
                made = mkimage(kernel(DIR), "-o", out, env=ENV)
                self.assert_one_line_refusal(made, case, str(out), text)
                self.assertEqual(snapshot(base), before, case)

    def test_read_only_output_folder(self):
        # Permissions do not stop root's writes, so as root mkimage runs as the user nobody.
        user = "nobody" if os.geteuid() == 0 else None
        try:
            usable = mkimage("--help", user=user).returncode == 0
        except OSError:
            usable = False
        if not usable:
            self.skipTest("the user nobody cannot run mkimage from this tree")
        SCRATCH.chmod(0o1777)
        out = fresh("read-only")
        (out / "loader.bin").write_bytes(b"an earlier image")
        out.chmod(0o555)
        try:
            made = mkimage(kernel(DIR), "-o", out, env=ENV, user=user)
            self.assert_one_line_refusal(made, "read-only", str(out), "cannot be written")
            made = mkimage(kernel(DIR), "-o", out / "below", env=ENV, user=user)
            self.assert_one_line_refusal(made, "below read-only", str(out / "below"),
                                         "cannot be made")
        finally:
            out.chmod(0o755)
        self.assertEqual(snapshot(out), {"loader.bin": b"an earlier image"})

    def test_refused_run_makes_no_folder(self):
        cut = DIR / "cut.lzma"
        cut.write_bytes(xz_stream(RAW, len(RAW))[:40])
        made = mkimage("--stream", cut, "-o", DIR / "not-made" / "out", env=ENV)
        self.assert_one_line_refusal(made, "refused", "data error")
        self.assertFalse((DIR / "not-made").exists(), "the refused run made a folder")

    def test_failing_tools(self):
        bin_dir = fresh("bin")
        failing = bin_dir / "xz"
        failing.write_text("#!/bin/sh\necho 'xz: Cannot allocate memory' >&2\nexit 1\n")
        failing.chmod(0o755)
        no_checker = copy_of_target(fresh("no-checker") / "target")
        # A build inside another one: the outer build's checker is not this build's.
        nested = fresh("nested")
        (nested / "tools").mkdir()
        shutil.copy(TARGET_DIR.parent / "tools" / "lzma_check", nested / "tools")
        inner = copy_of_target(nested / "inner" / "target")
        cases = [
            # case, PATH, target dir, texts of the message
            ("xz fails", f"{bin_dir}:{os.environ['PATH']}", TARGET_DIR,
             ["xz failed (exit status 1): xz: Cannot allocate memory"]),
            ("xz missing", str(fresh("empty-bin")), TARGET_DIR, ["xz not found: install xz-utils"]),
            ("no checker", os.environ["PATH"], no_checker,
             ["no stream checker", "cmake --build"]),
            ("only another build's checker", os.environ["PATH"], inner,
             [f"no stream checker {nested / 'inner' / 'tools' / 'lzma_check'}"]),
        ]
        out = DIR / "failing-tools-out"
        shutil.rmtree(out, ignore_errors=True)  # left by an earlier run that failed
        for case, path, target_dir, texts in cases:
            with self.subTest(case):
                made = subprocess.run(
                    [sys.executable, str(MKIMAGE), "--target-dir", str(target_dir),
                     str(kernel(DIR)), "-o", str(out)],
                    capture_output=True, text=True, env=dict(ENV, PATH=path))
                self.assert_one_line_refusal(made, case, *texts)
                self.assertFalse(out.exists(), case)

    def test_interrupted_while_compressing(self):
        big = DIR / "big-kernel.bin"
        big.write_bytes(os.urandom(8 << 20))  # takes xz several seconds
        cases = [
            # case, signal, sent to the whole process group (as a terminal's Ctrl-C is)
            ("Ctrl-C", signal.SIGINT, True),
            ("SIGTERM to mkimage", signal.SIGTERM, False),
        ]
        for case, number, group in cases:
            with self.subTest(case):
                out = fresh("interrupted")
                (out / "loader.bin").write_bytes(b"an earlier image")
                before = snapshot(out)
                run = subprocess.Popen(
                    [sys.executable, str(MKIMAGE), "--target-dir", str(TARGET_DIR), str(big),
                     "-o", str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    env=ENV, start_new_session=True)
                first = run.stdout.readline()
                self.assertIn("compressing", first, case)
                if group:
                    os.killpg(run.pid, number)
                else:
                    run.send_signal(number)
                stdout, stderr = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 1, f"{case}: {first}{stdout}{stderr}")
                self.assertEqual(stderr.splitlines(), [f"mkimage: interrupted; {out} is left as "
                                                       "it was"], case)
                self.assertEqual(snapshot(out), before, case)


if __name__ == "__main__":
    unittest.main()
