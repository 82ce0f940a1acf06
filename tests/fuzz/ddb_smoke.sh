#!/bin/sh
# A short fuzzing run of the debugger's editor, lexer and expressions.
#   ddb_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ddb
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
printf '0x10 + 0t10\r7 # 4\r1 << 0t33\r' >"$corpus/expr"
printf 'set $radix 0t10\r10 * (3 - -2)\r' >"$corpus/set"
printf 'p 1\025p 2\r12\024\r2\001p \005\r\020\016\r' >"$corpus/editor"
printf '\033[Dab\033OA\033[C*sym\r' >"$corpus/escape"
printf 'a\\b.c:d .. << >> $eax "\r0o9\r<\r' >"$corpus/tokens"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ddb_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
