#!/bin/sh
# A short fuzzing run of the shell's parser and expander from fixed seeds.
#   sh_parse_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/sh_parse
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
printf 'echo "a $L" '"'"'b'"'"' c\\ d | cat >> f 2>err && x=1 || y &' >"$corpus/mixed"
printf 'A=1 B=${L}x cmd <in >out; echo $? $$' >"$corpus/vars"
printf "echo 'unclosed" >"$corpus/unclosed"
printf 'a | b | c | d | e | f | g | h' >"$corpus/pipes"
printf 'if a; then b 2>&1 | c; elif d; then e; else f; fi > g\nwhile x; do for i in *.c [ab]? ${L}; do y <&- 3>&1; done; done &\n' >"$corpus/compound"
printf '{ ! a && b; } 2>>e; until c\ndo d; done' >"$corpus/group"
printf 'cat <<E 3<<-"Q" | x\n$L ${L}\\$ \\\n\tE\nE\n\tbody\n\tQ\n' >"$corpus/heredoc"
# Inputs that found faults, kept.
cp "$(dirname "$0")"/seeds/sh_parse_fuzzer/* "$corpus"/
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=1024 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "sh_parse_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
