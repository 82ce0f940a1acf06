#!/bin/sh
# A short fuzzing run of the TCP option parser from a few seeds: a SYN's
# MSS, window scale, SACK permitted and timestamps; a data segment's
# timestamps and two SACK blocks; a signature; an authentication option;
# a list cut short inside an option; two authentication options, the
# second too long for the record.
#   tcp_opt_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/tcp_opt
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import base64, os, struct, sys
d = sys.argv[1]
seeds = {
    "syn": b"\1" + struct.pack("!BBH", 2, 4, 1460) + b"\1\3\3\7" + b"\4\2" +
           b"\1\1\x08\x0a" + struct.pack("!II", 12345, 0),
    "data": b"\0" + b"\1\1\x08\x0a" + struct.pack("!II", 7, 9) + b"\1\1\5\x12" +
            struct.pack("!IIII", 100, 200, 300, 400),
    "md5": b"\0\1\1\x13\x12" + bytes(range(16)),
    "auth": b"\0\x65\x13\x05" + bytes(range(16)),
    "short": b"\1\2\4\5",
    "auth2": base64.b64decode(
        "AGUFMgAAZSYmJgBlBQUmACYmAGUAAAAAAAAAACYmJiYmJiYmJiYmJiYIAQUyCg=="),
}
for name, data in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=64 -artifact_prefix="$corpus-" \
	-seed_inputs="$seeds" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "tcp_opt_fuzzer failed; its input is $corpus-*"
	exit 1
fi
grep -q "INITED" "$log" || { tail -n 20 "$log"; echo "no seeds loaded"; exit 1; }
tail -n 2 "$log"
