#!/bin/sh
# A short fuzzing run of rtcfg's script reader from fixed seeds.
#   rtcfg_parse_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/rtcfg_parse
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
printf 'add device qvt0 flags 0x1\nadd unit qvt0 0 flags 16\nadd family qvt0 0 inet\n' >"$corpus/ifs"
printf 'tlv add address fxp0 0 inet 192.0.2.2/24\nidr delete address fxp0 0 inet 10.0.0.1/0\n' >"$corpus/addr"
printf 'add route inet 198.51.100.0/24 table 3 via 192.0.2.1\nchange route inet 10.0.0.0/8 reject\n' >"$corpus/route"
printf 'add route inet 10.83.0.0/24 resolve hostlen 30 queue 3 expire 2\ndelete route inet 10.83.0.0/24 resolve\nadd route inet 10.84.0.0/16 resolve\n' >"$corpus/resolve"
printf 'add nexthop inet unicast index 9 table 0 unit fxp0 0 via 192.0.2.1\nget nexthop inet 7\n' >"$corpus/nh"
printf 'get nhstats inet unicast index 9 flags 1\nget nhstats inet unilist members 4,5,4\n' >"$corpus/nhstats"
printf 'add table blue inet\nadd table 12 inet6 # a comment\nadd name 1 5 lr1\n' >"$corpus/tables"
printf 'add binding fxp0 0 inet 3\nget prefix qvt\nchange binding x 0 inet 1\nfoo bar\n' >"$corpus/legacy"
printf 'add cos class 12 3 2 unit qvt0 0\nadd cos policy 42 1 unit qvt0 0 profiles 7,0,3\nadd cos policer qvt0 0 1000 10\n' >"$corpus/cos"
printf 'add cos rewrite 6 2 1 2\nadd cos fragmap 44 1\nadd cos red 3 2\nadd cos global 2 plp 1\nadd cos fabric 2\n' >"$corpus/cos2"
printf 'add device ae0 lacp active rate fast key 33 members fxp0:0,fxp1:1:200\nadd device ae2 members fxp0:0 sul owner sulvalue 5\n' >"$corpus/aggr"
printf 'add nexthop 50 flood table 3 members 1:40,0:41,0:42 list 9 floodtype 2\nchange nexthop 50 flood index 7 members 40,41\n' >"$corpus/flood"
printf 'add nexthop inet sample members 40,41 block 4\nadd nexthop inet service members 130,131 name svc-a cookie 7\nadd device qvt5 porttype 37\n' >"$corpus/sample"
printf 'add route inet 192.0.2.77/32 type 9 unit fxp0 0 lladdr 02:00:00:00:aa:77 nhflags 0x40\nadd route inet 192.0.2.78/32 type 9 lladdr 2:0:0:0:0:fg\n' >"$corpus/lladdr"
printf 'add unit ae2 0 sul - 0 owner psd1\nadd unit ae3 0 sul ae2 0 owner psd2\nadd device ae1 lacp off sul peer\n' >"$corpus/sul"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=1024 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "rtcfg_parse_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
