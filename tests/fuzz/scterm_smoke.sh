#!/bin/sh
# A short fuzzing run of the "sc" emulator from fixed seeds: text, control
# characters, cursor moves (by counts past an int too), erases, colours
# and the syscons extensions.
#   scterm_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/scterm
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
printf 'P\030hello\r\nworld\t\b\b\033[2J\033[5;5Hx\033[K\033[1;31mred\033[0m' >"$corpus/seed-text"
printf '\117\030\033[99;99H\033[3@\033[2P\033[4X\033[2L\033[3M\033[5S\033[2T\033M\033[Z\033[9`\033[3d' >"$corpus/seed-edit"
printf '\001\001\033[=0;7C\033[=5C\033[=2;9;1C\033[=S\033[=3A\033[=800;10B\a\033[3;30x\033[7;65x\033c\033(B' >"$corpus/seed-ext"
printf '\117\030\033[12;40H\033[66666666666C\033[66666666666a\033[66666666666B\033[66666666666e' >"$corpus/seed-huge"
printf '\033[66666666666E\033[66666666666A\033[66666666666F\033[66666666666D\033[5;20H\033[66666666666Z' >>"$corpus/seed-huge"
printf '\033[=800;66666666666B\a\033[=0;66666666666;0C\033[=0;66666666666;1C' >>"$corpus/seed-huge"
printf '\003\002abcdefghij\n\n\n\n\n\033[1;2;3;4;5;6;7m\033[=1;2;3;4;5;6C' >"$corpus/seed-small"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "scterm_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
