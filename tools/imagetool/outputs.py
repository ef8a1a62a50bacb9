"""The output folder. Everything is made in a private scratch folder first; only when all
outputs are made are they copied into DIR under temporary names and renamed into place, so a
refused, failed or interrupted run leaves DIR as it was (and does not create it)."""

import os
import shutil
import signal
import tempfile
from pathlib import Path

from . import Refusal

OUTPUTS = ("loader.bin", "loader.elf", "loader-link.elf", "stream.lzma")


def nearest_existing(path):
    while not os.path.lexists(path):
        path = path.parent
    return path


def check_output_dir(out_dir):
    """Refuses a DIR that is not a folder or cannot be made or written, and outputs that are
    folders, before any work starts."""
    if out_dir.exists() and not out_dir.is_dir():
        raise Refusal(f"{out_dir}: is a file, not a folder; -o names the folder that receives "
                      f"the outputs ({', '.join(OUTPUTS)})")
    existing = nearest_existing(out_dir)
    if not existing.is_dir():
        raise Refusal(f"{out_dir}: cannot be made: {existing} is a file, not a folder")
    if not os.access(existing, os.W_OK | os.X_OK):
        read_only = os.statvfs(existing).f_flag & os.ST_RDONLY
        why = "is on a read-only file system" if read_only else "is not writable (no permission)"
        what = "cannot be written" if existing == out_dir else "cannot be made"
        raise Refusal(f"{out_dir}: {what}: {existing} {why}")
    for name in OUTPUTS:
        path = out_dir / name
        if path.is_dir() and not path.is_symlink():
            raise Refusal(f"{path}: is a folder; mkimage would replace it with its output {name}")


def same_file(a, b):
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def refuse_input_among_outputs(given, out_dir):
    """The run would replace its own input: refused before anything is touched."""
    for name in OUTPUTS:
        if same_file(given, out_dir / name):
            raise Refusal(f"{given}: is the output {out_dir / name}, which this run would "
                          "replace; pass a copy from another folder or choose another -o folder")


def make_dirs(path, made):
    """Makes path and its missing parents, adding each folder to `made` as it is made."""
    missing = []
    while not os.path.lexists(path):
        missing.append(path)
        path = path.parent
    for folder in reversed(missing):
        folder.mkdir()
        made.append(folder)


def ignore_interrupts():
    """Once the first output is renamed into place the run must finish: an interrupt would leave
    some outputs renamed and others not. SIGINT, SIGTERM and SIGHUP are ignored for the few
    milliseconds left (the renames, removing the scratch folder, the summary)."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)


def publish(scratch, out_dir):
    """Copies the outputs from scratch into out_dir under temporary names, then renames them
    into place. On a failure before the renames the temporary names and the folders made here
    are removed."""
    made = []
    staged = {}
    try:
        make_dirs(out_dir, made)
        for name in OUTPUTS:
            handle, temporary = tempfile.mkstemp(dir=out_dir, prefix=f".{name}.", suffix=".part")
            staged[name] = Path(temporary)
            with os.fdopen(handle, "wb") as target, open(scratch / name, "rb") as source:
                shutil.copyfileobj(source, target)
            shutil.copymode(scratch / name, temporary)
        ignore_interrupts()
        for name in OUTPUTS:
            os.replace(staged[name], out_dir / name)
            del staged[name]
    except BaseException:
        for temporary in staged.values():
            temporary.unlink(missing_ok=True)
        for folder in reversed(made):
            try:
                folder.rmdir()
            except OSError:
                pass
        raise
