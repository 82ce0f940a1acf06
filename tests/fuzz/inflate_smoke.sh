#!/bin/sh
# A short fuzzing run of the kernel's DEFLATE decoder from seeds that
# Python's zlib makes (stored, fixed and dynamic blocks, long copies, an
# empty stream), each behind the byte that picks the window.
#   inflate_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/inflate
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import sys, zlib
def raw(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    return c.compress(data) + c.flush()
text = b"the quick brown fox jumps over the lazy dog " * 40
seeds = {
    "empty": raw(b""),
    "stored": raw(b"stored bytes", 0),
    "fixed": raw(b"abcabcabcabcabc", 9, zlib.Z_FIXED),
    "dynamic": raw(text, 9),
    "huffman": raw(bytes(range(256)) * 4, 6, zlib.Z_HUFFMAN_ONLY),
    "rle": raw(b"\0" * 70000, 9, zlib.Z_RLE),
}
for i, (name, s) in enumerate(seeds.items()):
    with open("%s/seed-%s" % (sys.argv[1], name), "wb") as f:
        f.write(bytes([i & 1]) + s)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "inflate_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
