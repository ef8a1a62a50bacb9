#!/bin/bash
# Builds the linux corpus: a Linux kernel image for MIPS32 big-endian boards of the ath79
# family (ath79_defconfig) with a built-in, uncompressed initramfs, as the raw image
# (objcopy -O binary) loaded at 0x80060000; it is entered further in, at its ELF entry, and
# the benchmarks only decode it. The initramfs holds the kernel's own modules, xz-compressed
# as they are installed, then the MIPS libraries of the unpacked packages
# (usr/mips-linux-gnu/lib* as /lib*) in path order, up to a byte budget that brings the image
# near the carried kernel's 15.8 MB. Literal-heavy, as a kernel with an initramfs is.
#
# Usage: bench/build_linux_corpus.sh TREE WORK OUT
#   TREE  unpacked packages: usr/src/linux-source-*.tar.xz and usr/mips-linux-gnu/lib*
#   WORK  scratch folder, made here (the kernel tree is built there: about 1.5 GB)
#   OUT   the raw image to write
#
# Two builds give the same bytes: the build's user, host, time and version are fixed; the
# initramfs entries have owner 0:0, the packages' modes, and as time the packages' own or,
# for directories and the modules made here, the build's (usr/gen_initramfs.sh reads
# KBUILD_BUILD_TIMESTAMP); the kernel is built inside its own tree and the one debug
# information compiled (the vdso's) maps the tree's path to ".", so no path of this machine
# enters it.
set -euo pipefail
shopt -s inherit_errexit
tree=${1:?usage: build_linux_corpus.sh TREE WORK OUT}
work=${2:?usage: build_linux_corpus.sh TREE WORK OUT}
out=${3:?usage: build_linux_corpus.sh TREE WORK OUT}
export LC_ALL=C

# Bytes of files in the initramfs: with the kernel's own 5.85 MB the image comes to about
# 15.8 MB.
initramfs_budget=9975000

# What the kernel build needs on this machine; installed here when missing.
needed=(make gcc libc6-dev bc flex bison libssl-dev perl xz-utils gcc-mips-linux-gnu
        binutils-mips-linux-gnu)
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "build_linux_corpus.sh: the kernel build needs ${missing[*]}:" \
      "apt-get install ${missing[*]} (as root)" >&2
    exit 1
  fi
  echo "build_linux_corpus.sh: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

export ARCH=mips CROSS_COMPILE=mips-linux-gnu-
export KBUILD_BUILD_TIMESTAMP="2026-01-01 00:00:00 UTC" KBUILD_BUILD_USER=bench \
  KBUILD_BUILD_HOST=bench KBUILD_BUILD_VERSION=1

tree=$(cd "$tree" && pwd)
tarball=$(echo "$tree"/usr/src/linux-source-*.tar.xz)
[ -f "$tarball" ] || { echo "build_linux_corpus.sh: no usr/src/linux-source-*.tar.xz in $tree" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
tar -xf "$tarball" -C "$work"
src=$(echo "$work"/linux-source-*)
log="$work/build.log"
# The vdso is compiled with -g, and the debug information's folder would change its build ID
# and so the kernel's: the map writes the tree's path as ".".
cc="${CROSS_COMPILE}gcc -fdebug-prefix-map=$src=."
kmake() {
  if ! make -C "$src" -j"$(nproc)" CC="$cc" "$@" >> "$log" 2>&1; then
    tail -20 "$log" >&2
    echo "build_linux_corpus.sh: make $* failed (the whole log: $log)" >&2
    exit 1
  fi
}

list="$work/initramfs.list"
declare -A listed_dirs=()
used=0  # bytes of files listed so far
full=0  # 1 once a file did not fit: nothing more is listed

# Appends every entry below ROOT, at its path below ROOT, in path order, to the initramfs
# list: directories (once), symbolic links, and files until the first that passes the budget.
add_tree() {
  local root=$1 type mode size path target
  [ $full -eq 0 ] || return 0
  while IFS=$'\t' read -r type mode size path target; do
    case $type in
      d)
        [ -n "${listed_dirs[$path]:-}" ] && continue
        listed_dirs[$path]=1
        echo "dir /$path $mode 0 0" ;;
      l) echo "slink /$path $target 777 0 0" ;;
      f)
        if [ $((used + size)) -gt $initramfs_budget ]; then
          full=1
          return 0
        fi
        used=$((used + size))
        echo "file /$path $root/$path $mode 0 0" ;;
    esac
  done < <(cd "$root" && find . -mindepth 1 -printf '%y\t%m\t%s\t%P\t%l\n' | sort -t $'\t' -k4,4)
}

# 1. Configure; the first build takes the libraries alone, since the modules come out of it.
kmake ath79_defconfig
"$src/scripts/config" --file "$src/.config" --set-str INITRAMFS_SOURCE "$list" \
  --enable INITRAMFS_COMPRESSION_NONE
kmake olddefconfig
add_tree "$tree/usr/mips-linux-gnu" > "$list"
kmake vmlinux modules

# 2. The modules, compressed as modules_install compresses them.
release=$(make -C "$src" -s kernelrelease)
modules="$work/modules"
(
  cd "$src"
  find . -name '*.ko' -printf '%P\n' | sort | while read -r ko; do
    mkdir -p "$modules/lib/modules/$release/kernel/$(dirname "$ko")"
    xz --check=crc32 --lzma2=dict=1MiB --stdout "$ko" > "$modules/lib/modules/$release/kernel/$ko.xz"
    # A file's entry carries its modification time; the packages' files have theirs.
    touch -d "$KBUILD_BUILD_TIMESTAMP" "$modules/lib/modules/$release/kernel/$ko.xz"
  done
)

# 3. The final initramfs: modules first, then the libraries; the image linked again.
used=0
full=0
listed_dirs=()
{ add_tree "$modules"; add_tree "$tree/usr/mips-linux-gnu"; } > "$list"
rm -f "$src/usr/initramfs_data.cpio"
kmake vmlinux
mips-linux-gnu-objcopy -O binary "$src/vmlinux" "$out"
echo "build_linux_corpus.sh: Linux $release, $(grep -c '^file' "$list") files" \
  "($used bytes) in the initramfs, image $(stat -c %s "$out") bytes"
