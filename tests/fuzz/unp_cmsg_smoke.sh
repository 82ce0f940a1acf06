#!/bin/sh
# A short fuzzing run of local-domain control messages from a few seeds:
# rights naming passable files, a file that may not be passed, a
# descriptor out of the table; sender credentials and a time stamp; two
# messages in one buffer; a short header and a wrong level.
#   unp_cmsg_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/unp_cmsg
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
def msg(t, data, level=0xffff):
    n = 12 + len(data)
    return struct.pack("<IiI", n, level, t) + data + b"\0" * (-n % 4)
def fds(*v):
    return struct.pack("<%di" % len(v), *v)
seeds = {
    "rights": bytes([1]) + msg(1, fds(0, 1, 2, 3)),
    "rights-dispose": bytes([0]) + msg(1, fds(3, 3)),
    "rights-nowant": bytes([3]) + msg(1, fds(2)),
    "fixed": bytes([1]) + msg(1, fds(0, 4)),
    "beyond": bytes([1]) + msg(1, fds(1, 500)),
    "creds": bytes([1]) + msg(3, b""),
    "stamp": bytes([1]) + msg(2, b"\0" * 8),
    "two": bytes([1]) + msg(1, fds(1)) + msg(3, b"") + msg(1, fds(2, 0)),
    "short": bytes([1]) + struct.pack("<IiI", 8, 0xffff, 1),
    "level": bytes([1]) + msg(1, fds(0), level=0),
}
for name, b in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(b)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2100 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "unp_cmsg_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
