#!/bin/sh
# A short fuzzing run of the IPMI transports from fixed seeds: the register
# reads of one good KCS and one good SMIC transaction (Get Device ID, no
# request data, a reply of the completion code alone), a KCS probe finding
# spacing 1, and a KCS attach of an idle controller.
#   ipmi_transport_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ipmi_transport
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# KCS: idle; write state after WRITE_START, the address and WRITE_END;
# then (status, status, byte) for 1c 01 00 in the read state; idle with
# the end-of-message byte.
printf '\000\000\017\000\200\200\200\101\101\034\101\101\001\101\101\000\001\001\000' >"$corpus/seed-kcs"
# SMIC: (flags..., status) per step: WR_START c1, WR_END c3, RD_START c4
# with 1c, RD_NEXT c5 with 01, RD_NEXT c6 with 00, RD_END c0.
printf '\001\000\017\000\000\000\301\100\100\100\303\200\200\200\200\304\034\200\200\200\305\001\200\200\200\306\000\000\000\300' >"$corpus/seed-smic"
# Probe: idle, then the write state after GET_STATUS, read state with the
# status byte, idle with its byte.
printf '\003\000\000\000\200\101\101\000\001\001\000' >"$corpus/seed-probe"
printf '\002\000\000\000' >"$corpus/seed-attach"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=512 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	exit 1
fi
