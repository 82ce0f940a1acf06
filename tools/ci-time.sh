#!/usr/bin/env bash
# Times CI on two cores: a cold run (a fresh clone of the committed tree,
# an empty compiler cache) and a warm one (a second fresh clone, the cache
# the first one filled). Each runs .ci/run under taskset; the load average
# is sampled through the run, since a shared machine slows it down.
#   tools/ci-time.sh [CPUS] [cold|warm|both]    (default 0,1 both)
# Logs, the phase times and one summary line per run go to the work
# directory it prints; the clones are removed afterwards.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cpus=${1:-0,1}
which=${2:-both}
work=${CI_TIME_DIR:-$(mktemp -d /tmp/kestova-ci.XXXXXX)}
mkdir -p "$work"
echo "ci-time: work directory $work, cpus $cpus"
export CCACHE_DIR="$work/ccache"

one() { # one NAME: clone, run, report
	local name=$1 dir="$work/$1" rc=0 s e
	rm -rf "$dir"
	git clone -q "$top" "$dir"
	(while sleep 30; do cut -d' ' -f1 /proc/loadavg; done) >"$work/$name.load" &
	local sampler=$!
	s=$(date +%s)
	taskset -c "$cpus" "$dir/.ci/run" >"$work/$name.log" 2>&1 || rc=$?
	e=$(date +%s)
	kill "$sampler" 2>/dev/null || true
	local mean
	mean=$(awk '{ s += $1; n++ } END { if (n) printf "%.1f", s / n; else print "-" }' "$work/$name.load")
	sed -n '/^== wall time per phase/,$p' "$work/$name.log" >"$work/$name.phases"
	ccache -s >"$work/$name.ccache" 2>&1 || true
	printf '%s: %s, %d min %d s on cpus %s (status %d), load average %s over the run (%d cores), commit %s\n' \
		"$name" "$(date -u +%Y-%m-%d)" $(((e - s) / 60)) $(((e - s) % 60)) "$cpus" "$rc" \
		"$mean" "$(nproc --all)" "$(git -C "$dir" rev-parse --short HEAD)" | tee -a "$work/summary"
	cat "$work/$name.phases"
	grep -E '^(Hits|Misses|  Hits|  Misses)' "$work/$name.ccache" || true
	rm -rf "$dir"
}

case $which in
cold) rm -rf "$CCACHE_DIR"; one cold ;;
warm) one warm ;;
both) rm -rf "$CCACHE_DIR"; one cold; ccache -z >/dev/null; one warm ;;
*) echo "usage: $0 [CPUS] [cold|warm|both]" >&2; exit 2 ;;
esac
