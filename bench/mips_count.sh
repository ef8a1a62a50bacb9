#!/bin/bash
# MIPS instructions per output byte of the board build of lzma_decode, under unicorn.
# Usage: bench/mips_count.sh BUILD_DIR CORPUS.lzma...
#   BUILD_DIR is the host build (its target/ holds the board build; lzma_mips_count is in
#   BUILD_DIR/bench).
set -euo pipefail
build=${1:?usage: mips_count.sh BUILD_DIR CORPUS.lzma...}
shift
obj=$build/target/CMakeFiles/stub.dir/lzma/lzma_decode.cpp.obj
load=0x80001000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

undefined=$(mips-linux-gnu-nm -u "$obj")
if [ -n "$undefined" ]; then
  echo "the decoder object references undefined symbols:" >&2
  echo "$undefined" >&2
  exit 1
fi
mips-linux-gnu-ld -EB -Ttext=$load -e lzma_decode -o "$work/decoder.elf" "$obj"
mips-linux-gnu-objcopy -O binary -j .text "$work/decoder.elf" "$work/decoder.bin"
entry=0x$(mips-linux-gnu-nm "$work/decoder.elf" | awk '$3 == "lzma_decode" { print $1 }')
echo "decoder object: $(mips-linux-gnu-size -A "$obj" | awk '$1 ~ /^\.(text|rodata|data)/ { printf "%s %s  ", $1, $2 }')"
for corpus in "$@"; do
  "$build/bench/lzma_mips_count" "$work/decoder.bin" $load "$entry" "$corpus"
done
