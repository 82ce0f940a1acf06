#!/bin/sh
# A short fuzzing run of the route, route-table and binding handlers from
# the system tests' requests (tests/system/rtmsg_requests.py): envelopes
# behind a 0 byte, binding messages behind a 1 byte.
#   rtmsg_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/$(basename "$fuzzer" _fuzzer)
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$(dirname "$0")/../system/rtmsg_requests.py" "$corpus" "$(basename "$fuzzer")" <<'PY'
import runpy, struct, sys
reqs = runpy.run_path(sys.argv[1])["requests"]()
for name, data in reqs:
    sel = b"\1" if name.startswith("bind") else b"\0"
    open("%s/%s" % (sys.argv[2], name), "wb").write(sel + data)
if sys.argv[3] == "rtcore_fuzzer":
    # It takes a sequence of requests (a selector with bit 1 and a length
    # before each): the system tests' runs in their order.
    def seq(names):
        out = b""
        for name, data in reqs:
            if name in names:
                sel = 3 if name.startswith("bind") else 2
                out += struct.pack("<BH", sel, len(data)) + data
        return out
    groups = {
        "seq_idr": ["idr_add", "idr_change", "idr_get", "idr_getnext", "idr_delete"],
        "seq_tlv": ["tlv_add", "tlv_change", "tlv_get", "tlv_getnext", "tlv_delete"],
        "seq_resolve": ["idr_resolve_add", "idr_resolve_get", "idr_resolve_delete"],
        "seq_cos": ["idr_cos_a", "idr_cos_b", "idr_cos_a_del", "idr_cos_b_del"],
        "seq_table": ["tbl_add", "tbl_get_name", "r_tbl_add", "r_add", "r_change", "r_delete",
                      "r_tbl_delete", "tbl_delete_name"],
        "seq_match": ["m_add_%d" % i for i in range(24)] + ["match", "m_del_3"],
        "seq_all": [n for n, _ in reqs],
    }
    for name, names in groups.items():
        open("%s/%s" % (sys.argv[2], name), "wb").write(seq(names))
PY
# The inputs of mended faults.
kept=$(dirname "$0")/seeds/$(basename "$fuzzer")
[ -d "$kept" ] && cp "$kept"/* "$corpus"/
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "$(basename "$fuzzer") failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
