"""Linking: the stub from the board build with the stream, at its link address
(loader-link.elf, loader.bin), and the container that carries the image to the kernel address
(loader.elf). Everything is made in the run's scratch folder."""

from . import LD, NM, OBJCOPY, Refusal, run

BFD_FORMAT = "elf32-tradbigmips"
CONTAINER_ALIGN = 4096          # the container's segment alignment and file offset


def symbols(elf):
    """Name -> value of the symbols nm lists, and the names of undefined ones."""
    values, undefined = {}, []
    for line in run([NM, elf]).stdout.decode().splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] in ("U", "w", "v"):
            undefined.append(fields[1])
        elif len(fields) == 3:
            values[fields[2]] = int(fields[0], 16) & 0xFFFFFFFF  # nm widens MIPS addresses
    return values, undefined


def binary_object(directory, name, obj, section, flags):
    """An object of the file directory/name with its bytes in `section`. objcopy runs inside the
    directory on the bare name, so the symbols it makes are named after the file alone."""
    run([OBJCOPY, "-I", "binary", "-O", BFD_FORMAT, "-B", "mips",
         "--rename-section", f".data={section},{flags}", name, obj], cwd=directory)


def link_stub(target_dir, scratch, settings):
    """loader-link.elf (the stub with the stream, at the link address) and loader.bin."""
    binary_object(scratch, "stream.lzma", "stream.o", ".stream",
                  "alloc,load,readonly,data,contents")
    link_elf = scratch / "loader-link.elf"
    run([LD, "-T", target_dir / "loader.ld", "-o", link_elf, "-u", "startup",
         scratch / "stream.o", target_dir / "libstub.a"])
    values, undefined = symbols(link_elf)
    if undefined:
        raise Refusal(f"the linked stub has undefined symbols: {', '.join(sorted(undefined))}")
    link_addr = int(settings["LOADER_LINK_ADDR"], 0)
    if values.get("startup") != link_addr:
        raise Refusal(f"the linked stub's startup is not at the link address 0x{link_addr:08x}")
    image_file = scratch / "loader.bin"
    run([OBJCOPY, "-O", "binary", "-j", ".text", "-j", ".rodata", "-j", ".stream",
         link_elf, image_file])
    image = image_file.read_bytes()
    if len(image) != values["stream_end"] - link_addr:
        raise Refusal(f"loader.bin is {len(image)} bytes, but the stream ends "
                      f"{values['stream_end'] - link_addr} bytes after the link address")
    return values, image


def write_container(scratch, kernel_addr):
    """loader.elf: the image as the one loadable segment at the kernel address, entered at its
    first byte. The symbols besides startup are the ones objcopy makes for loader.bin."""
    binary_object(scratch, "loader.bin", "loader.o", ".text", "alloc,load,readonly,code,contents")
    script = scratch / "container.ld"
    script.write_text(
        f'OUTPUT_FORMAT("{BFD_FORMAT}")\n'
        "OUTPUT_ARCH(mips)\n"
        "ENTRY(startup)\n"
        "PHDRS { image PT_LOAD FLAGS(5); }\n"
        "SECTIONS\n"
        "{\n"
        f"  . = 0x{kernel_addr:08x};\n"
        "  .text : { startup = .; *(.text) } :image\n"
        "  /DISCARD/ : { *(*) }\n"
        "}\n")
    container = scratch / "loader.elf"
    run([LD, "-T", script, "-z", f"max-page-size={CONTAINER_ALIGN}",
         "-z", f"common-page-size={CONTAINER_ALIGN}", "-o", container, scratch / "loader.o"])
    return container
