"""The parts of tools/mkimage: what a file is by its magic number (kinds), what the kernel file
is (kernel), the stream and its check (stream), linking the stub around it (link) and the
output folder (outputs)."""

import signal
import subprocess


class Refusal(Exception):
    """A reason not to make the image, said to the user in one line."""


CROSS = "mips-linux-gnu-"
OBJCOPY = CROSS + "objcopy"
OBJDUMP = CROSS + "objdump"
LD = CROSS + "ld"
NM = CROSS + "nm"

# The Debian package that brings each outside tool, for the message when one is missing.
PACKAGES = {"xz": "xz-utils"}
CROSS_PACKAGE = "binutils-mips-linux-gnu"


def one_line(text, limit=400):
    """A tool's complaint folded into one line."""
    line = "; ".join(part.strip() for part in text.splitlines() if part.strip())
    return line if len(line) <= limit else line[:limit - 3] + "..."


def run(args, **kwargs):
    """Runs a tool from an argument list (never a shell); its failure ends the run in one line."""
    args = [str(a) for a in args]
    name = args[0].rsplit("/", 1)[-1]
    try:
        result = subprocess.run(args, capture_output=True, **kwargs)
    except FileNotFoundError:
        package = PACKAGES.get(name, CROSS_PACKAGE if name.startswith(CROSS) else None)
        raise Refusal(f"{args[0]} not found" + (f": install {package}" if package else ""))
    except OSError as error:
        raise Refusal(f"{args[0]} cannot be run: {error.strerror}")
    if result.returncode == -signal.SIGINT:
        raise KeyboardInterrupt
    if result.returncode != 0:
        if result.returncode < 0:
            status = f"killed by signal {-result.returncode}"
        else:
            status = f"exit status {result.returncode}"
        text = one_line(result.stderr.decode(errors="replace"))
        raise Refusal(f"{name} failed ({status})" + (f": {text}" if text else ""))
    return result
