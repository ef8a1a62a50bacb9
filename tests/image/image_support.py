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


def mkimage(*args):
    """Runs the image tool on the test's board build; returns the finished process."""
    return subprocess.run([sys.executable, str(MKIMAGE), "--target-dir", str(TARGET_DIR)]
                          + [str(a) for a in args], capture_output=True, text=True)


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
