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
	# The pinned cores' idle time (idle and iowait, in clock ticks) every
	# 10 s, against the seconds since the start: where the run leaves its
	# own cores unused.
	(while :; do
		awk -v cpus="$cpus" -v t=$(($(date +%s) - s)) 'BEGIN {
			n = split(cpus, part, ",")
			for (i = 1; i <= n; i++) {
				if (split(part[i], r, "-") == 1) r[2] = r[1]
				for (c = r[1]; c <= r[2]; c++) want["cpu" c] = 1
			}
		} $1 in want { idle += $5 + $6 } END { print t, idle }' /proc/stat
		sleep 10
	done) >"$work/$name.idle" &
	local idler=$!
	taskset -c "$cpus" "$dir/.ci/run" >"$work/$name.log" 2>&1 || rc=$?
	e=$(date +%s)
	kill "$sampler" "$idler" 2>/dev/null || true
	local mean
	mean=$(awk '{ s += $1; n++ } END { if (n) printf "%.1f", s / n; else print "-" }' "$work/$name.load")
	sed -n '/^== wall time per phase/,$p' "$work/$name.log" >"$work/$name.phases"
	ccache -s >"$work/$name.ccache" 2>&1 || true
	printf '%s: %s, %d min %d s on cpus %s (status %d), load average %s over the run (%d cores), commit %s\n' \
		"$name" "$(date -u +%Y-%m-%d)" $(((e - s) / 60)) $(((e - s) % 60)) "$cpus" "$rc" \
		"$mean" "$(nproc --all)" "$(git -C "$dir" rev-parse --short HEAD)" | tee -a "$work/summary"
	cat "$work/$name.phases"
	awk -v hz="$(getconf CLK_TCK)" 'NR == 1 { t0 = $1; i0 = $2 } { t = $1; i = $2 }
		END { if (NR > 1) printf "idle on cpus of the run: %.0f core-s in %d s\n", (i - i0) / hz, t - t0 }' \
		"$work/$name.idle"
	grep -E '^(Hits|Misses|  Hits|  Misses)' "$work/$name.ccache" || true
	rm -rf "$dir"
}

case $which in
cold) rm -rf "$CCACHE_DIR"; one cold ;;
warm) one warm ;;
both) rm -rf "$CCACHE_DIR"; one cold; ccache -z >/dev/null; one warm ;;
*) echo "usage: $0 [CPUS] [cold|warm|both]" >&2; exit 2 ;;
esac
