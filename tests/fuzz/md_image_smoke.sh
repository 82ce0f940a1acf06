#!/bin/sh
# A short fuzzing run of the compressed memory-disk reader from images
# Python's zlib makes: chunks compressed and kept as they are, a last
# chunk shorter than the others, an image at an offset in its file, an
# empty image and a table entry outside the file.
#   md_image_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/md_image
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys, zlib
def raw(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    return c.compress(data) + c.flush()
def image(chunks, usize, at=0, stored=()):
    n = len(chunks)
    body, table = b"", b""
    pos = 8 + 8 * n
    for i, c in enumerate(chunks):
        s = c if i in stored else raw(c, 9)
        table += struct.pack(">iI", pos, len(s))
        body += s
        pos += len(s)
    return bytes(at) + struct.pack(">II", n, usize) + table + body
text = b"geom md0s1a sector slice label\n" * 2200
seeds = {
    "two": (0, image([text[:65536], text[65536:66000]], 65536 + 464)),
    "stored": (0, image([bytes(range(256)) * 256, b"tail" * 10], 65536 + 40, stored=(0,))),
    "offset": (5, image([b"abc" * 1000], 3000, at=5)),
    "empty": (0, image([], 0)),
    "outside": (0, struct.pack(">IIiI", 1, 10, 16, 4096) + b"x" * 8),
}
for name, (at, img) in seeds.items():
    with open("%s/seed-%s" % (sys.argv[1], name), "wb") as f:
        f.write(bytes([at, 0]) + img)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "md_image_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
