#!/bin/bash
# Makes the three benchmark corpora from files on this machine, each as the raw data (.bin)
# and as an LZMA-alone stream (.lzma) whose header carries the size, as the boot image's does:
#   kernel  about 15.8 MB of MIPS binaries from Debian's cross packages, concatenated;
#           lc 1, lp 2, pb 2, 8 MiB dictionary (the properties of the carried kernel)
#   text    about 16 MB: man pages (decompressed) and C headers
#   noise   about 4 MB of already-compressed files (nearly incompressible)
# Usage: bench/make_corpora.sh OUTDIR [kernel|text|noise ...]   (default: all three)
set -euo pipefail
out=${1:?usage: make_corpora.sh OUTDIR [kernel|text|noise ...]}
shift
wanted=" ${*:-kernel text noise} "
mkdir -p "$out"
export LC_ALL=C

kernel_size=15824533
text_size=16000000
noise_size=4000000

# Writes the 64-bit little-endian size of $1 into bytes 5..12 of the stream $2 (xz writes the
# "unknown" mark there and an end marker at the end; the decoder stops at the size).
set_size() {
  local size
  size=$(stat -c %s "$1")
  local hex=""
  for i in 0 1 2 3 4 5 6 7; do
    hex+=$(printf '\\x%02x' $(( (size >> (8 * i)) & 255 )))
  done
  printf "$hex" | dd of="$2" bs=1 seek=5 count=8 conv=notrunc status=none
}

compress() {  # data stream lzma1-options
  xz --format=lzma --stdout --lzma1="$3" < "$1" > "$2"
  set_size "$1" "$2"
}

# head ends each pipeline early; the writers before it then stop on SIGPIPE, which is fine.
set +o pipefail
if [[ $wanted == *" kernel "* && ! -s "$out/kernel.bin" ]]; then
  {
    # Shared objects first (closest to a kernel's code and data), then archives and objects.
    dirs="/usr/mips-linux-gnu /usr/lib/gcc-cross/mips-linux-gnu"
    find $dirs -type f -name '*.so*' -size +8k | sort | while read -r f; do cat "$f"; done
    find $dirs -type f \( -name '*.a' -o -name '*.o' \) -size +8k | sort |
      while read -r f; do cat "$f"; done
  } | head -c $kernel_size > "$out/kernel.bin"
fi
if [[ $wanted == *" text "* && ! -s "$out/text.bin" ]]; then
  {
    find /usr/share/man -type f -name '*.gz' | sort | while read -r f; do zcat "$f"; done |
      head -c $((text_size / 2))
    find /usr/include -type f -name '*.h' | sort | while read -r f; do cat "$f"; done
  } | head -c $text_size > "$out/text.bin"
fi
if [[ $wanted == *" noise "* && ! -s "$out/noise.bin" ]]; then
  find /usr/share/doc -type f -name '*.gz' | sort | while read -r f; do cat "$f"; done |
    head -c $noise_size > "$out/noise.bin"
fi
set -o pipefail

[[ $wanted != *" kernel "* || -s "$out/kernel.lzma" ]] || compress "$out/kernel.bin" "$out/kernel.lzma" preset=6,lc=1,lp=2,pb=2,dict=8MiB
[[ $wanted != *" text "* || -s "$out/text.lzma" ]] || compress "$out/text.bin" "$out/text.lzma" preset=6,lc=3,lp=0,pb=2,dict=8MiB
[[ $wanted != *" noise "* || -s "$out/noise.lzma" ]] || compress "$out/noise.bin" "$out/noise.lzma" preset=6,lc=3,lp=0,pb=2,dict=8MiB
ls -l "$out"
