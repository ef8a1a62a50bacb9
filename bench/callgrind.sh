#!/bin/bash
# Host instructions per output byte under callgrind, for the project's decoder (lzma_decode)
# and for liblzma (everything under lzma_code, after the decoder's set-up).
# Usage: bench/callgrind.sh BUILD_DIR CORPUS.lzma...
set -euo pipefail
build=${1:?usage: callgrind.sh BUILD_DIR CORPUS.lzma...}
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for corpus in "$@"; do
  size=$(od -An -tu4 -j5 -N4 --endian=little "$corpus" | tr -d ' ')
  for which in ours liblzma; do
    fn=lzma_decode
    [ $which = liblzma ] && fn=lzma_code
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect=$fn \
      --callgrind-out-file="$work/out" "$build/bench/lzma_bench" --once $which "$corpus" \
      > /dev/null 2> "$work/log"
    ir=$(awk '/^summary:/ { print $2 }' "$work/out")
    awk -v n="$(basename "$corpus")" -v w=$which -v ir="$ir" -v size="$size" \
      'BEGIN { printf "%-14s %-8s %14d instructions %8.3f per output byte\n", n, w, ir, ir / size }'
  done
done
