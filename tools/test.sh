#!/usr/bin/env bash
# Sets up, builds everything and runs every test, layer by layer: the host
# unit tests, the fuzz smoke runs, the kernel tests under QEMU, the system
# tests, the wire tests and the harnesses' own checks. Prints each phase's wall time and
# the total. Extra arguments go to every ctest run (e.g. -R NAME).
#
# tools/test.sh one LAYER NAME runs one piece alone, over the build tree
# as it is (configure and build first, e.g. with this script once):
#   one host SUITE[.CASE]     a host suite (a GoogleTest filter)
#   one host-fs SUITE[.CASE]  a suite of the image file-system tests
#   one kernel PREFIX[,...]   kernel cases by name prefix (ktest.select) on qemu32
#   one kernel-config NAME    one configuration of the kernel tests (run.py --only)
#   one system PROGRAM[,...]  system test programs by name
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
# Where python3 is a version manager's shim (pyenv's runs shell scripts
# and a resolver before each start: about 0.08 CPU s, some 200 starts a
# run), the interpreter it resolves to comes first on the PATH, under
# that one name.
py=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) || py=
if [ -n "$py" ] && [ -x "$py" ] && [ "$(command -v python3)" != "$py" ] &&
	[ "$py" != "$build/.python3/python3" ]; then
	mkdir -p "$build/.python3"
	ln -sfn "$py" "$build/.python3/python3"
	export PATH="$build/.python3:$PATH"
fi
if [ "${1:-}" = one ]; then
	[ $# -eq 3 ] || { echo "usage: $0 one host|host-fs|kernel|kernel-config|system NAME" >&2; exit 2; }
	case $2 in
	host) entry=host_tests targets=host_tests
		arg="--gtest_filter=$3"; [[ $3 == *.* ]] || arg="$arg.*" ;;
	host-fs) entry=fs_host_tests targets=fs_host_tests
		arg="--gtest_filter=$3"; [[ $3 == *.* ]] || arg="$arg.*" ;;
	kernel) entry=kernel_tests.1 targets="kernel kernel.test kld_modules root_image" arg="--select=$3" ;;
	kernel-config) entry=kernel_tests.1 targets="kernel kernel.test kld_modules root_image" arg="--only=$3" ;;
	system) entry=system_tests targets="kernel root_image" arg="--program=$3"
		# A program with a boot of its own (its modules, its disks) runs
		# in that boot, as CI runs it.
		# (grep reads the whole list: an early exit would fail the pipe
		# and quietly run the program in the common boot instead.)
		if ctest --test-dir "$build" -N -R "^system_$3\$" | grep "system_$3\$" >/dev/null; then
			entry=system_$3 arg=
		fi ;;
	*) echo "$0: no layer $2" >&2; exit 2 ;;
	esac
	export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestova-ccache}"
	export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros
	[ -n "${CCACHE_NODEPEND:-}" ] || export CCACHE_DEPEND=1
	# shellcheck disable=SC2086
	cmake --build "$build" --target $targets
	# The ctest entry's own command (less the kernel tests' shard), with
	# the selection added.
	mapfile -t cmd < <(ctest --test-dir "$build" -R "^${entry//./\\.}\$" --show-only=json-v1 |
		python3 -c 'import json, sys
t = json.load(sys.stdin)["tests"][0]
wd = [p["value"] for p in t.get("properties", []) if p["name"] == "WORKING_DIRECTORY"]
print(wd[0] if wd else ".")
print("\n".join(a for a in t["command"] if not a.startswith("--shard=")))')
	cd "${cmd[0]}"
	exec "${cmd[@]:1}" ${arg:+"$arg"}
fi
t0=$(date +%s)
phases=()
phase() { # phase NAME COMMAND...: runs it, records its wall time
	local name=$1 s rc=0
	shift
	s=$(date +%s)
	"$@" || rc=$?
	phases+=("$(printf '%-28s %5d s%s' "$name" $(($(date +%s) - s)) \
		"$([ $rc -eq 0 ] || echo " (failed, status $rc)")")")
	return $rc
}
report() {
	local rc=$?
	# A run cut short leaves nothing running beside.
	[ -z "${side_pid:-}" ] || kill -- -"$side_pid" 2>/dev/null || true
	echo "== wall time per phase"
	printf '%s\n' "${phases[@]}"
	printf '%-28s %5d s\n' "wall time" $(($(date +%s) - t0))
	# The closing lines: cases per layer, and as the very last line the
	# sum over all layers.
	echo "== cases per layer"
	python3 "$top/tools/count-cases.py" "$build" "$rc" ||
		echo "total: 0 passed, 1 failed, 0 skipped"
}
trap report EXIT
# The closing lines count only what this run leaves.
rm -f "$build"/Testing/Temporary/junit_*.xml "$build"/Testing/Temporary/LastTest_*.log

phase setup "$top/tools/setup.sh"
# The compiler cache lives outside the tree, so a fresh clone on this
# machine finds it warm: paths are hashed relative to the tree and the
# build directory's own path is left out of the hash. CCACHE_DIR chooses
# another (CCACHE_DIR=$PWD/build/.ccache keeps it in the tree). The host
# tests' precompiled header is cached only with the sloppiness set here
# (their launcher, tools/ccache-pch.sh, sets it too, and has ccache hash
# the header by what it is made of, so any tree's header hits).
# The depend mode takes the headers from the compiler's own dependency
# file: a miss costs no extra preprocessor run (about a sixth of a cold
# kernel compile), and a hit is found as in the direct mode
# (CCACHE_NODEPEND=1 turns it off).
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestova-ccache}"
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros
[ -n "${CCACHE_NODEPEND:-}" ] || export CCACHE_DEPEND=1
# Configured once; later the build itself configures again when a
# CMakeLists.txt or a globbed directory changed.
if [ ! -f "$build/build.ninja" ]; then
	# KESTOVA_CMAKE_ARGS adds options (e.g. -DKESTOVA_EMULATE_32=ON, the
	# road of a machine that cannot run 32-bit programs). Warnings in the
	# kernel and the user programs fail the build here.
	# shellcheck disable=SC2086
	phase configure cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DKESTOVA_WERROR=ON ${KESTOVA_CMAKE_ARGS:-} >/dev/null
fi
# Target by target, so each one's time shows; then everything else, and
# the benchmarks (built, never run here, so one that no longer builds
# fails CI). With the layers side by side (below), what only the host,
# fuzz and harness layers use is built beside the kernel and system
# layers instead.
if [ "${KESTOVA_OVERLAP:-1}" = 0 ]; then
	for target in kernel kernel.test host_tests fs_host_tests all bench_programs; do
		phase "build $target" cmake --build "$build" --target "$target"
	done
else
	for target in kernel kernel.test; do
		phase "build $target" cmake --build "$build" --target "$target"
	done
	# What all builds, each directory's all taken apart, less the
	# benchmarks' and tests/'s but for the kernel tests' modules: the
	# kernel and system layers use only what sys/ (with the system tests'
	# programs) and user/ build, and those modules.
	mapfile -t rest < <(python3 - "$build" <<'EOF'
import subprocess, sys
build = sys.argv[1]
def inputs(target):
    out = subprocess.run(["ninja", "-C", build, "-t", "query", target],
                         capture_output=True, text=True, check=True).stdout
    found, on = [], False
    for line in out.splitlines():
        if line.startswith("  input:"):
            on = True
        elif not line.startswith("    "):
            on = False
        elif on:
            found.append(line.strip().lstrip("|").strip())
    return found
todo, targets = ["all"], ["tests/kld_modules"]
while todo:
    for name in inputs(todo.pop(0)):
        if name in ("tests/all", "bench/all"):
            continue
        if name == "all" or name.endswith("/all"):
            todo.append(name)
        else:
            targets.append(name)
print("\n".join(targets))
EOF
)
	[ ${#rest[@]} -gt 1 ] || { echo "$0: no targets found in all" >&2; exit 1; }
	phase "build for QEMU layers" cmake --build "$build" --target "${rest[@]}"
fi

# One ctest run per layer (labels set in tests/); tests of no layer run last.
status=0
cores=$(nproc)
# The QEMU layers (kernel, system and the wire tests) count ctest slots
# in quarters of a core: each guest entry holds as many slots as the
# quarters of a core it keeps busy, at most two (PROCESSORS, GUEST_SHARES
# in tests/CMakeLists.txt). A
# boot sleeps through most of its cases' waits, so a core carries several
# (one guest per core left it three fifths idle). KESTOVA_QEMU_JOBS sets
# another number of slots.
qemu_jobs=${KESTOVA_QEMU_JOBS:-$((cores * 4))}
layer() { # layer NAME DIR JOBS CTEST-ARGS...
	local name=$1 dir=$2 jobs=$3 tmp="$2/Testing/Temporary"
	shift 3
	mkdir -p "$tmp" "$build/Testing/Temporary"
	phase "test $name${layer_note:-}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" \
		-O "$tmp/LastOutput.log" --output-junit "$build/Testing/Temporary/junit_$name.xml" \
		"$@" || status=1
	# Each layer's log kept: the closing lines count its cases.
	[ ! -f "$tmp/LastTest.log" ] ||
		mv "$tmp/LastTest.log" "$build/Testing/Temporary/LastTest_$name.log"
	# A run of several layers: each one's entries and their summed time
	# (after the log is kept: the listing ctest makes for it writes one).
	[[ $name != *+* ]] || mapfile -t -O ${#phases[@]} phases < <(python3 \
		"$top/tools/layer-times.py" "$dir" "$tmp/LastOutput.log" || true)
}
# A ctest directory of its own for a layer run beside another (its log
# and its cost data stay apart): DIR holds only the tests/ entries.
layer_dir() {
	mkdir -p "$1"
	printf 'subdirs("%s")\n' "$build/tests" >"$1/CTestTestfile.cmake"
}
# Beside the QEMU layers, at the idle priority (SCHED_IDLE, or nice 19
# where chrt cannot set it), on what the guests leave idle: the rest of
# the build (the host tests, the fuzzers, the benchmarks), then the host
# layer and the fuzz smoke runs (which keep no clock) in one ctest run, so
# neither layer's last long entry leaves a core idle (their longest
# entries start first: COST in tests/). A guest waking
# takes its core at once from an idle-priority task (a nice 19 one only
# after its slice), so its clock keeps its ticks. KESTOVA_OVERLAP=0
# builds everything first and runs the layers one after another.
beside() {
	local s rc=0
	chrt --idle -p 0 $BASHPID 2>/dev/null || renice -n 19 -p $BASHPID >/dev/null
	s=$(date +%s)
	cmake --build "$build" --target all bench_programs || rc=$?
	printf '%-28s %5d s%s\n' "build rest (beside)" $(($(date +%s) - s)) \
		"$([ $rc -eq 0 ] || echo " (failed, status $rc)")" >"$side/phases"
	[ $rc -eq 0 ] || return $rc
	phases=() status=0 layer_note=" (beside)"
	# One entry more than the cores: a smoke run's start-up and its
	# seeds' reads left a core idle about a fifth of the time (two
	# cores: 80 core-s of the run's 470 s).
	layer host+fuzz "$side/host+fuzz" $((cores + 1)) -L '^(host|fuzz)$' "$@"
	printf '%s\n' "${phases[@]}" >>"$side/phases"
	return $status
}
side_pid=
if [ "${KESTOVA_OVERLAP:-1}" = 0 ]; then
	layer host "$build" "$cores" -L '^host$' "$@"
	layer fuzz "$build" "$cores" -L '^fuzz$' "$@"
	layer kernel "$build" "$qemu_jobs" -L '^kernel$' "$@"
	layer system "$build" "$qemu_jobs" -L '^system$' "$@"
	layer wire "$build" "$qemu_jobs" -L '^wire$' "$@"
else
	side="$build/beside"
	rm -rf "$side"
	layer_dir "$side/host+fuzz"
	# A process group of its own, so a run cut short stops all of it.
	set -m
	beside "$@" </dev/null >"$side/output.log" 2>&1 &
	side_pid=$!
	set +m
	# The three QEMU layers in one run, so ctest fills the slots from all
	# of them at once.
	layer kernel+system+wire "$build" "$qemu_jobs" -L '^(kernel|system|wire)$' "$@"
	rc=0
	wait_start=$(date +%s)
	wait "$side_pid" || rc=$?
	side_pid=
	cat "$side/output.log"
	[ ! -f "$side/phases" ] || mapfile -t -O ${#phases[@]} phases <"$side/phases"
	phases+=("$(printf '%-28s %5d s' "waited for the host, fuzz" $(($(date +%s) - wait_start)))")
	[ $rc -eq 0 ] || status=1
fi
layer harness "$build" "$cores" -L '^harness$' "$@"
# Entries of no layer (the harness layer checks that there are none).
python3 "$top/tools/count-cases.py" --check-labels "$build" >/dev/null ||
	layer other "$build" "$cores" -LE '^(host|fuzz|kernel|system|wire|harness)$' "$@"
exit $status
