"""The LZMA-alone stream: made with xz, its header checked against the limits the stub relies
on, and its data decoded by lzma_check, the stub's own decoder built for the host."""

import shlex
import struct

from . import Refusal, run
from .kinds import known_kind

HEADER_SIZE = 13                # properties, dictionary size (32-bit), uncompressed size (64-bit)
MAX_PROPERTIES = 224            # (pb * 5 + lp) * 9 + lc with lc <= 8, lp <= 4, pb <= 4
UNKNOWN_SIZE = b"\xff" * 8      # the format's mark for a missing size


def compress(kernel, options):
    """The LZMA-alone stream of `kernel`, with its real size in the header."""
    filters = (f"preset={options.preset},lc={options.lc},lp={options.lp},pb={options.pb},"
               f"dict={options.dict}")
    stream = run(["xz", "--format=lzma", f"--lzma1={filters}", "--stdout"], input=kernel).stdout
    if len(stream) < HEADER_SIZE:
        raise Refusal("xz produced no stream header")
    # xz writes the size as unknown and ends the data with an end marker; the stub needs the
    # size, and accepts the marker.
    return with_size(stream, len(kernel))


def with_size(stream, size):
    return stream[:5] + struct.pack("<Q", size) + stream[HEADER_SIZE:]


def byte_count(count):
    return f"{count} byte" if count == 1 else f"{count} bytes"


def room_text(room):
    return f"1 to {room} bytes (0x{room:08x}, the room below the link address)"


def refuse_other_kinds(path, data):
    """Refuses a file given as a stream that a known magic number shows to be something else,
    before its header is read as one."""
    kind = known_kind(path, data)
    if kind is None:
        return
    if kind.holds == "stream":
        then = "pass it with --stream"
    elif kind.holds == "elf":
        then = "pass it as KERNEL (without --stream)"
    else:
        then = "pass the kernel as KERNEL (without --stream)"
    steps = then if kind.how is None else f"{kind.how} and {then}"
    raise Refusal(f"{path}: {kind.what}, not an LZMA-alone stream; {steps}")


def check_header(path, stream, room, unknown_allowed):
    """Refuses a stream whose header the stub cannot handle safely. Returns the size (None
    when it is marked unknown and unknown_allowed) and lc, lp, pb."""
    if len(stream) < HEADER_SIZE:
        raise Refusal(f"{path}: the stream is {len(stream)} bytes, shorter than its "
                      f"{HEADER_SIZE}-byte header")
    properties = stream[0]
    if properties > MAX_PROPERTIES:
        raise Refusal(f"{path}: properties byte {properties} is above {MAX_PROPERTIES}")
    lc, lp, pb = properties % 9, properties // 9 % 5, properties // 45
    size_bytes = stream[5:HEADER_SIZE]
    limit = f"the kernel needs {room_text(room)}"
    if size_bytes == UNKNOWN_SIZE:
        if unknown_allowed:
            return None, lc, lp, pb
        raise Refusal(f"{path}: the uncompressed size is marked unknown (all 0xFF); {limit}")
    size, = struct.unpack("<Q", size_bytes)
    if size >> 32:
        raise Refusal(f"{path}: uncompressed size 0x{size:016x} has its high 32 bits set; {limit}")
    if size == 0 or size > room:
        raise Refusal(f"{path}: uncompressed size {size} is out of range; {limit}")
    return size, lc, lp, pb


def padding_byte(tail):
    """The byte that fills tail when it is padding (all 0x00 or all 0xFF), else None."""
    if tail and tail[0] in (0x00, 0xFF) and tail.count(tail[0]) == len(tail):
        return tail[0]
    return None


def refuse_left_over(path, stream, left, end, padding_only=False):
    """Refuses the `left` bytes after the stream's end (`end` says where it ends): padding with
    what it is and how to cut it off; other data too unless padding_only."""
    length = len(stream) - left
    cut = f"head -c {length} {shlex.quote(str(path))} > STREAM"
    fill = padding_byte(stream[length:])
    many = left != 1
    if fill is not None:
        raise Refusal(f"{path}: the stream ends {end}, and {byte_count(left)} of padding "
                      f"(0x{fill:02X}) follow{'' if many else 's'} it; remove "
                      f"{'them' if many else 'it'} (e.g. with {cut})")
    if not padding_only:
        raise Refusal(f"{path}: the stream ends {end}, but {byte_count(left)} of other data "
                      f"follow{'' if many else 's'} it; pass the stream alone (e.g. with {cut})")


def decode_check(checker, path, stream, stream_file, room, size):
    """Decodes the stream (stream_file holds its bytes) with lzma_check and refuses what the
    stub would not decode right, and input left over after the stream's end. Returns the size
    the stream decodes to and whether it ends in an end marker."""
    found = run([checker, stream_file, room]).stdout.decode().split()
    facts = dict(field.partition("=")[::2] for field in found)
    result = facts.get("result")
    if result == "ok":
        decoded = int(facts["decoded"])
        if size is None and decoded == 0:
            raise Refusal(f"{path}: the uncompressed size is marked unknown (all 0xFF) and the "
                          f"data ends at once in an end marker; the kernel needs {room_text(room)}")
        left = int(facts["left"])  # only after an end marker: a sized end leaves none
        if left:
            refuse_left_over(path, stream, left, f"at its end marker after {byte_count(decoded)}")
        return decoded, facts["end"] == "marker"
    if result == "data-error":
        decoded = int(facts["decoded"])
        if size is None:
            raise Refusal(f"{path}: the uncompressed size is marked unknown (all 0xFF) and the "
                          "data does not decode to an end marker (a data error after "
                          f"{byte_count(decoded)}); the kernel needs {room_text(room)} in the "
                          "header")
        raise Refusal(f"{path}: the data ends in a data error after {decoded} of the "
                      f"{byte_count(size)} the header gives; the stream is cut or damaged")
    if result == "too-large":
        raise Refusal(f"{path}: the uncompressed size is marked unknown (all 0xFF) and the data "
                      f"holds more than {room} bytes; the kernel needs {room_text(room)}")
    if result == "longer":
        holds = int(facts["holds"])
        left = int(facts["left"])
        if facts["exact"] == "1":
            held = f"the data holds {holds} bytes (to its end marker)"
        else:
            # Padding decodes as more data past the header's size, but the stream ends at that
            # size: the refusal says so instead of calling the header short.
            refuse_left_over(path, stream, left, f"after the {byte_count(size)} its header gives",
                             padding_only=True)
            if holds > room:
                held = f"the data holds more than {room} bytes"
            else:
                held = f"the data holds at least {holds} bytes"
        raise Refusal(f"{path}: the header gives {byte_count(size)}, but {held}: decoding them "
                      f"leaves {left} of the {byte_count(len(stream) - HEADER_SIZE)} of "
                      "compressed data unread; write the kernel's real size into the header")
    raise Refusal(f"{checker}: unexpected answer: {' '.join(found)}")
