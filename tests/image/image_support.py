"""What the image tests share: where things are, running mkimage, crafted streams and readelf."""

import os
import struct
import subprocess
import sys
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
MKIMAGE = SOURCE_DIR / "tools" / "mkimage"
TARGET_DIR = Path(os.environ.get("LOADER_TARGET_DIR", SOURCE_DIR / "build" / "target"))
WORK_DIR = Path(os.environ.get("LOADER_TEST_WORK_DIR", SOURCE_DIR / "build" / "test-images"))
# The host build beside the board build: the emulated board and the tests' stream maker.
BOARD = TARGET_DIR.parent / "board" / "board"
STREAM_FIXTURE = Path(os.environ.get("LOADER_STREAM_FIXTURE",
                                     TARGET_DIR.parent / "tests" / "image" / "stream_fixture"))


def settings():
    values = {}
    for line in (TARGET_DIR / "settings.env").read_text().splitlines():
        key, _, value = line.partition("=")
        values[key] = value
    return values


KERNEL_ADDR = int(settings()["LOADER_KERNEL_ADDR"], 0)
LINK_ADDR = int(settings()["LOADER_LINK_ADDR"], 0)
STACK_SIZE = int(settings()["LOADER_STACK_SIZE"], 0)
ROOM = LINK_ADDR - KERNEL_ADDR


def work_dir(name):
    path = WORK_DIR / name
    path.mkdir(parents=True, exist_ok=True)
    return path


def kernel(directory):
    """The demo kernel of the board build, or, until there is one, a small made-up payload."""
    demo = TARGET_DIR / "kernel" / "demo_kernel.bin"
    if demo.is_file():
        return demo
    path = directory / "payload.bin"
    words = b"".join(struct.pack(">I", (i * 2654435761) >> 20 & 0xFFFF) for i in range(6000))
    path.write_bytes(words + b"payload end\n")
    return path


def mkimage(*args, env=None, user=None, stdin=None):
    """Runs the image tool on the test's board build; returns the finished process. As another
    user it runs on the system's python3, which that user can reach."""
    python = sys.executable if user is None else "/usr/bin/python3"
    return subprocess.run([python, str(MKIMAGE), "--target-dir", str(TARGET_DIR)]
                          + [str(a) for a in args], capture_output=True, text=True, env=env,
                          user=user, stdin=stdin)


def make_vmlinux(directory, name, payload, address, little_endian=False, entry_offset=0,
                 headers_loaded=False):
    """A minimal ELF kernel: `payload` as its one loadable section at `address`, entered
    entry_offset bytes into it. headers_loaded: the loadable segment also carries the ELF and
    program headers below the section, as ld lays out a kernel linked just above a 64 KiB
    boundary."""
    bfd, endian = ("elf32-tradlittlemips", "-EL") if little_endian else ("elf32-tradbigmips", "-EB")
    (directory / f"{name}.raw").write_bytes(payload)
    subprocess.run(["mips-linux-gnu-objcopy", "-I", "binary", "-O", bfd, "-B", "mips",
                    "--rename-section", ".data=.text,alloc,load,readonly,code,contents",
                    f"{name}.raw", f"{name}.o"], cwd=directory, check=True)
    phdrs, segment = ("PHDRS { image PT_LOAD FILEHDR PHDRS; } ", " :image") if headers_loaded \
        else ("", "")
    (directory / f"{name}.ld").write_text(
        f"ENTRY(start) {phdrs}SECTIONS {{ . = 0x{address:08x}; "
        f".text : {{ *(.text) }}{segment} start = 0x{address + entry_offset:08x}; }}\n")
    subprocess.run(["mips-linux-gnu-ld", endian, "-T", f"{name}.ld", "-o", name, f"{name}.o"],
                   cwd=directory, check=True)
    return directory / name


def snapshot(directory):
    """Every file and folder below directory (relative path -> bytes, or None for a folder);
    None when directory does not exist."""
    if not directory.exists():
        return None
    return {str(path.relative_to(directory)): None if path.is_dir() else path.read_bytes()
            for path in sorted(directory.rglob("*"))}


class RefusalChecks:
    """Checks for a unittest.TestCase on refused runs of mkimage."""

    def assert_one_line_refusal(self, made, case, *texts):
        """Exit status 1 and one line on stderr that holds every one of texts."""
        self.assertEqual(made.returncode, 1, f"{case}: not refused\n{made.stdout}{made.stderr}")
        lines = made.stderr.splitlines()
        self.assertEqual(len(lines), 1, f"{case}: not one line:\n{made.stderr}")
        self.assertTrue(lines[0].startswith("mkimage: "), case)
        for text in texts:
            self.assertIn(text, lines[0], f"{case}: the message lacks {text!r}")

    def assert_refused(self, case, args, texts, out):
        """mkimage ARGS -o OUT is refused in one line naming the input (the last of args) and
        holding texts; OUT, holding an earlier image, is left as it was."""
        out.mkdir(parents=True, exist_ok=True)
        (out / "loader.bin").write_bytes(b"an earlier image")
        before = snapshot(out)
        made = mkimage(*args, "-o", out)
        self.assert_one_line_refusal(made, case, str(args[-1]), *texts)
        self.assertEqual(snapshot(out), before, f"{case}: the output folder changed")


def xz_stream(data, size=None):
    """xz's LZMA-alone stream of data (lc 1, lp 2, pb 2, ending in an end marker), with `size`
    written into its header unless it stays marked unknown."""
    made = subprocess.run(["xz", "--format=lzma", "--lzma1=preset=6,lc=1,lp=2,pb=2", "--stdout"],
                          input=data, capture_output=True, check=True).stdout
    if size is None:
        return made
    return made[:5] + struct.pack("<Q", size) + made[13:]


def fixture_stream(mode, data, lc=1, lp=2, pb=2):
    """stream_fixture's stream of data: "sized" (liblzma, no end marker) or "literals"."""
    return subprocess.run([str(STREAM_FIXTURE), mode, str(lc), str(lp), str(pb)], input=data,
                          capture_output=True, check=True).stdout


def stream(properties=0x6D, size=1000, size_bytes=None, data=b"\x00" * 32, dictionary=1 << 23):
    """A crafted LZMA-alone stream: the 13-byte header, then `data` (never decoded here)."""
    if size_bytes is None:
        size_bytes = struct.pack("<Q", size)
    return bytes([properties]) + struct.pack("<I", dictionary) + size_bytes + data


def readelf(option, path):
    return subprocess.run(["mips-linux-gnu-readelf", option, "-W", str(path)],
                          capture_output=True, text=True, check=True).stdout


def header_fields(path):
    """readelf -h as a dictionary of its 'Name: value' lines."""
    fields = {}
    for line in readelf("-h", path).splitlines():
        name, sep, value = line.partition(":")
        if sep:
            fields[name.strip()] = value.strip()
    return fields


def sections(path):
    """readelf -S as a list of (name, type, addr, off, size, es, flags, link, info, align)."""
    rows = []
    for line in readelf("-S", path).splitlines():
        head, sep, rest = line.partition("]")
        if not sep or not head.strip().startswith("[") or not head.strip()[1:].strip().isdigit():
            continue
        tokens = rest.split()
        if tokens[0] == "NULL":
            tokens.insert(0, "")
        if len(tokens) == 9:
            tokens.insert(6, "")
        name, kind, addr, off, size, es, flags, link, info, align = tokens
        rows.append((name, kind, int(addr, 16), int(off, 16), int(size, 16), int(es, 16), flags,
                     int(link), int(info), int(align)))
    return rows


def program_headers(path):
    """readelf -l's segments as (type, offset, vaddr, paddr, filesz, memsz, flags, align)."""
    rows = []
    for line in readelf("-l", path).splitlines():
        tokens = line.split()
        if len(tokens) >= 8 and tokens[1].startswith("0x") and tokens[2].startswith("0x"):
            kind, off, vaddr, paddr, filesz, memsz = tokens[:6]
            flags, align = " ".join(tokens[6:-1]), tokens[-1]
            rows.append((kind, int(off, 16), int(vaddr, 16), int(paddr, 16), int(filesz, 16),
                         int(memsz, 16), flags, int(align, 16)))
    return rows


def symbols(path):
    """readelf -s as a list of (value, size, type, bind, vis, ndx, name)."""
    rows = []
    for line in readelf("-s", path).splitlines():
        tokens = line.split()
        if tokens and tokens[0].endswith(":") and tokens[0][:-1].isdigit():
            value, size, kind, bind, vis, ndx = tokens[1:7]
            name = tokens[7] if len(tokens) > 7 else ""
            rows.append((int(value, 16), int(size), kind, bind, vis, ndx, name))
    return rows
