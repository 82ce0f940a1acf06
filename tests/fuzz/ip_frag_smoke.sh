#!/bin/sh
# A short fuzzing run of IPv4 fragmentation and the option copy from a few
# seeds: 4,000 bytes at MTU 1,500, copied and uncopied options with both
# paddings, a zero option length, a middle fragment.
#   ip_frag_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ip_frag
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
def pkt(opts, total, off=0):
    hl = 20 + len(opts)
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | hl // 4, 0, total, 0x1234, off, 64, 17, 0,
                    bytes([192, 0, 2, 2]), bytes([198, 51, 100, 7])) + opts
    return h + bytes((i * 7) & 0xff for i in range(total - hl))
seeds = {
    "big": (1500 - 20, 0, pkt(b"", 4000)),
    "opts": (548 - 20, 0, pkt(bytes([7, 11, 4] + [0] * 8 + [130, 11] + list(range(9)) + [0, 0]), 1044)),
    "opts-pad": (548 - 20, 1, pkt(bytes([7, 11, 4] + [0] * 8 + [130, 11] + list(range(9)) + [0, 0]), 1044)),
    "zero-len": (300 - 20, 2, pkt(bytes([1, 0x94, 0, 0x82, 4, 1, 2, 0]), 900)),
    "middle": (600 - 20, 0, pkt(b"", 1000, 0x2000 | 100)),
}
for name, (mtu, ctl, p) in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(struct.pack("!HBB", mtu, ctl, 60) + p)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=5000 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ip_frag_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
