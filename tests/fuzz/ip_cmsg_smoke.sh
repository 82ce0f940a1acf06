#!/bin/sh
# A short fuzzing run of IP control messages from a few seeds: a source
# address, an option list with a loose source route, an outgoing and a
# receiving interface, a link-layer list, a forwarding-engine record of
# each direction, a short record; and received headers with options.
#   ip_cmsg_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ip_cmsg
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
def msg(t, data, level=0):
    n = 12 + len(data)
    return struct.pack("<IiI", n, level, t) + data + b"\0" * (-n % 4)
every = bytes([0xfc, 0xff])
seeds = {
    "src24": every + msg(24, bytes([192, 0, 2, 2])),
    "src7": every + msg(7, bytes([10, 9, 9, 9])),
    "optlist": every + msg(6, struct.pack("<HH", 8, 0) + bytes([131, 7, 4, 10, 0, 0, 1, 0])),
    "ifls": every + msg(107, bytes([8, 18, 0, 0]) + struct.pack("<I", 128))
            + msg(106, bytes([8, 18, 0, 0]) + struct.pack("<I", 129)),
    "table-ttl": every + msg(109, struct.pack("<i", 5)) + msg(116, struct.pack("<i", 3)),
    "l2": every + msg(112, bytes([0, 1, 0, 0]) + b"\x02\0\0\0\0\x01\0\0"),
    "pfe-out": every + msg(119, struct.pack("<IH", 0x09110114, 4) + b"\0" * 38),
    "pfe-in": every + msg(119, struct.pack("<IH", 0x09110115, 0) + b"\0" * 34),
    "exp": every + msg(1, b"\x05", level=137),
    "short": every + struct.pack("<IiI", 8, 0, 24),
    "rx-rr": bytes([1, 0]) + bytes([0x47, 0x10, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0,
                                    192, 0, 2, 1, 192, 0, 2, 2, 7, 7, 4, 0, 0, 0, 0, 0]),
    "rx-lsrr": bytes([1, 0]) + bytes([0x48, 0, 0, 32, 0, 0, 0, 0, 64, 17, 0, 0,
                                      192, 0, 2, 1, 192, 0, 2, 2, 1, 131, 11, 12,
                                      10, 0, 0, 1, 10, 0, 0, 2, 0, 0]),
}
for name, b in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(b)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=600 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ip_cmsg_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
