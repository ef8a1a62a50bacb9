"""What a file plainly is by its magic number: an ELF file, compressed data or a U-Boot uImage,
none of which is a raw kernel or an LZMA-alone stream. Only known magic numbers count: a raw
kernel may start with anything else. None of these magics opens an LZMA-alone header that an
encoder writes: their bytes 1 to 4 are no dictionary size of 2^n or 3 * 2^(n-1)."""

import shlex
from collections import namedtuple

ELF_MAGIC = b"\x7fELF"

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

# what: the file as a refusal names it; how: the step that takes out what it holds, or None
# when the file is to be passed as it is; holds: "kernel", "stream" or "elf", what to pass then.
Kind = namedtuple("Kind", "what how holds")


def known_kind(path, data):
    """The Kind of data when a known magic number opens it, else None."""
    if data.startswith(ELF_MAGIC):
        return Kind("an ELF file", None, "elf")
    for magic, what, command in COMPRESSED:
        if data.startswith(magic):
            return Kind(what, f"decompress it ({command})", "kernel")
    if data[:3] == b"BZh" and data[3:4].isdigit() and data[4:10] in BZIP2_BLOCK_MAGICS:
        return Kind("bzip2 data", "decompress it (bunzip2)", "kernel")
    if data.startswith(UIMAGE_MAGIC) and len(data) >= UIMAGE_HEADER_SIZE:
        compression = UIMAGE_COMPRESSIONS.get(data[UIMAGE_COMPRESSION_OFFSET], "unknown")
        held = "an uncompressed kernel" if compression is None else f"{compression} data"
        what = f"a U-Boot uImage holding {held}"
        output = {None: "KERNEL", "lzma": "STREAM"}.get(compression, "DATA")
        take = f"dd if={shlex.quote(str(path))} of={output} bs={UIMAGE_HEADER_SIZE} skip=1"
        how = f"take what follows its {UIMAGE_HEADER_SIZE}-byte header ({take})"
        if compression is None:
            return Kind(what, how, "kernel")
        if compression == "lzma":
            return Kind(what, how, "stream")
        return Kind(what, f"{how}, decompress it", "kernel")
    return None
