#!/bin/bash
# Makes the benchmark corpora from named versions of Debian packages (bench/corpora.packages),
# downloaded into OUTDIR/debs and unpacked there, whatever this machine has installed. Each
# corpus is the raw data (NAME.bin) and an LZMA-alone stream (NAME.lzma) whose header carries
# the size, as the boot image's does:
#   linux   a Linux kernel image for MIPS32 big-endian with a built-in, uncompressed initramfs
#           of its modules and MIPS libraries, about 15.8 MB (bench/build_linux_corpus.sh;
#           a few minutes, once); lc 1, lp 2, pb 2, 8 MiB dictionary, as the carried kernel
#   kernel  15,824,533 bytes of MIPS binaries of the cross packages, concatenated; lc 1, lp 2,
#           pb 2, 8 MiB dictionary
#   text    16,000,000 bytes: man pages (decompressed), then C and C++ headers; lc 3, lp 0, pb 2
#   noise   4,000,000 bytes of already-compressed files (gzip); lc 3, lp 0, pb 2
# A corpus already in OUTDIR is kept. At the end every corpus asked for is checked against
# bench/corpora.sha256, and one that differs is named: figures taken on it do not compare
# with BENCHMARKS.md.
# Usage: bench/make_corpora.sh OUTDIR [linux|kernel|text|noise ...]   (default: all four)
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: make_corpora.sh OUTDIR [linux|kernel|text|noise ...]"
out=${1:?$usage}
shift
corpora=("${@:-linux kernel text noise}")
read -r -a corpora <<< "${corpora[*]}"
for c in "${corpora[@]}"; do
  case $c in
    linux|kernel|text|noise) ;;
    *) echo "make_corpora.sh: unknown corpus $c; $usage" >&2; exit 2 ;;
  esac
done
export LC_ALL=C
mkdir -p "$out/debs"
out=$(cd "$out" && pwd)
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"; rm -f "$out"/*.part' EXIT  # an interrupted run leaves no half corpus

kernel_size=15824533
text_size=16000000
text_man_size=8000000  # at most this much of the text corpus is man pages
noise_size=4000000

# ---- packages ----

# Prints "package version" for every line of bench/$1 (corpora.packages or corpora.tools)
# that names corpus $2.
listed() {
  awk -v c="$2" '!/^#/ && NF >= 3 { for (i = 3; i <= NF; ++i) if ($i == c) print $1, $2 }' \
    "$here/$1"
}

# The cached .deb of package $1 at version $2 in OUTDIR/debs, if there is one.
cached_deb() {
  local f
  for f in "$out/debs/$1"_*.deb; do
    [ -e "$f" ] && [ "$(dpkg-deb -f "$f" Version)" = "$2" ] && { echo "$f"; return 0; }
  done
  return 1
}

apt_download() {  # PKG[=VERSION], into OUTDIR/debs
  local sandbox=()
  # As root, apt drops to its own user to download, which cannot write into a root folder.
  [ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
  (cd "$out/debs" && apt-get -qq "${sandbox[@]}" download "$1")
}

# Prints the .deb of package $1 at version $2, downloading it once. When the archive no
# longer lists that version, takes the version it has, and says so: the corpora then differ
# from the recorded sums. A version the archive lists but that does not download is an error.
fetch() {
  local pkg=$1 version=$2 deb now
  if deb=$(cached_deb "$pkg" "$version"); then echo "$deb"; return; fi
  if apt_download "$pkg=$version" > "$work/apt.log" 2>&1 && deb=$(cached_deb "$pkg" "$version"); then
    echo "$deb"
    return
  fi
  now=$(apt-cache policy "$pkg" 2>/dev/null | awk '/Candidate:/ { print $2 }')
  if [ -z "$now" ] || [ "$now" = "(none)" ] ||
     apt-cache madison "$pkg" |
       awk -F' *[|] *' -v v="$version" '$2 == v { found = 1 } END { exit !found }'; then
    echo "make_corpora.sh: cannot download $pkg $version ($(tail -1 "$work/apt.log")); needed:" \
      "the Debian archive and its package lists (apt-get update)" >&2
    exit 1
  fi
  echo "make_corpora.sh: warning: $pkg $version is not in the archive any more; using $now," \
    "so the corpora made from it may differ from bench/corpora.sha256 (see BENCHMARKS.md)" >&2
  if ! deb=$(cached_deb "$pkg" "$now"); then
    apt_download "$pkg=$now" >&2
    deb=$(cached_deb "$pkg" "$now")
  fi
  echo "$deb"
}

# Unpacks every package of corpus $1 into one tree, $work/tree-$1, and prints its path.
unpack() {
  local tree="$work/tree-$1" pkg version deb
  mkdir -p "$tree"
  while read -r pkg version; do
    deb=$(fetch "$pkg" "$version")
    dpkg-deb -x "$deb" "$tree"
  done < <(listed corpora.packages "$1")
  echo "$tree"
}

# Warns for every tool of corpora.tools that shapes corpus $1 and is installed at another
# version than the one the recorded sums were made with.
check_tools() {
  local pkg version have
  while read -r pkg version; do
    have=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null || true)
    [ "$have" = "$version" ] || echo "make_corpora.sh: warning: $pkg is ${have:-not installed}," \
      "the sums were made with $version: $1 may differ from bench/corpora.sha256" >&2
  done < <(listed corpora.tools "$1")
}

# ---- corpora ----
# Each writes NAME.bin.part beside the target and renames it at the end; head ends each
# pipeline early, and the writers before it then stop on SIGPIPE, which is fine.

make_kernel() {  # tree
  set +o pipefail
  (
    cd "$1"
    # Shared objects first (closest to a kernel's code and data), then archives and objects.
    dirs="usr/mips-linux-gnu usr/lib/gcc-cross/mips-linux-gnu"
    find $dirs -type f -name '*.so*' -size +8k | sort | while read -r f; do cat "$f"; done
    find $dirs -type f \( -name '*.a' -o -name '*.o' \) -size +8k | sort |
      while read -r f; do cat "$f"; done
  ) | head -c $kernel_size > "$out/kernel.bin.part"
  set -o pipefail
}

make_text() {  # tree
  set +o pipefail
  (
    cd "$1"
    find usr/share/man -type f -name '*.gz' | sort | while read -r f; do zcat "$f"; done |
      head -c $text_man_size
    find usr/mips-linux-gnu/include -type f -name '*.h' | sort | while read -r f; do cat "$f"; done
  ) | head -c $text_size > "$out/text.bin.part"
  set -o pipefail
}

make_noise() {  # tree
  set +o pipefail
  (cd "$1" && find usr/share -type f -name '*.gz' | sort | while read -r f; do cat "$f"; done) |
    head -c $noise_size > "$out/noise.bin.part"
  set -o pipefail
}

make_linux() {  # tree
  "$here/build_linux_corpus.sh" "$1" "$work/linux" "$out/linux.bin.part"
}

# Writes the 64-bit little-endian size of $1 into bytes 5..12 of the stream $2 (xz writes the
# "unknown" mark there and an end marker at the end; the decoder stops at the size).
set_size() {
  local size hex=""
  size=$(stat -c %s "$1")
  for i in 0 1 2 3 4 5 6 7; do
    hex+=$(printf '\\x%02x' $(( (size >> (8 * i)) & 255 )))
  done
  printf "$hex" | dd of="$2" bs=1 seek=5 count=8 conv=notrunc status=none
}

properties() {  # corpus: its LZMA1 options
  case $1 in
    linux|kernel) echo preset=6,lc=1,lp=2,pb=2,dict=8MiB ;;
    *) echo preset=6,lc=3,lp=0,pb=2,dict=8MiB ;;
  esac
}

for c in "${corpora[@]}"; do
  check_tools "$c"
  if [ ! -s "$out/$c.bin" ]; then
    echo "make_corpora.sh: making $c"
    rm -f "$out/$c.lzma"
    tree=$(unpack "$c")
    "make_$c" "$tree"
    mv "$out/$c.bin.part" "$out/$c.bin"
  fi
  if [ ! -s "$out/$c.lzma" ]; then
    xz --format=lzma --stdout --lzma1="$(properties "$c")" < "$out/$c.bin" > "$out/$c.lzma.part"
    set_size "$out/$c.bin" "$out/$c.lzma.part"
    mv "$out/$c.lzma.part" "$out/$c.lzma"
  fi
done

# ---- check against the recorded sums ----
differ=0
for c in "${corpora[@]}"; do
  for f in "$c.bin" "$c.lzma"; do
    have=$(sha256sum "$out/$f" | cut -d' ' -f1)
    want=$(awk -v f="$f" '$2 == f { print $1 }' "$here/corpora.sha256")
    size=$(stat -c %s "$out/$f")
    if [ "$have" = "$want" ]; then
      printf '%-12s %10d bytes  sha256 %s  as recorded\n' "$f" "$size" "$have"
    else
      printf '%-12s %10d bytes  sha256 %s  DIFFERS from bench/corpora.sha256 (%s)\n' \
        "$f" "$size" "$have" "${want:-none recorded}"
      differ=1
    fi
  done
done
if [ $differ -ne 0 ]; then
  echo "make_corpora.sh: a corpus differs from the recorded one: its figures do not compare" \
    "with BENCHMARKS.md (a corpus made by an older script, another package or tool version;" \
    "remove it from $out to make it anew)"
fi
