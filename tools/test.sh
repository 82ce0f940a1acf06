#!/usr/bin/env bash
# Sets up, builds everything and runs every test, layer by layer: the host
# unit tests, the fuzz smoke runs, the kernel tests under QEMU, the system
# tests and the harnesses' own checks. Prints each phase's wall time and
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
if [ "${1:-}" = one ]; then
	[ $# -eq 3 ] || { echo "usage: $0 one host|host-fs|kernel|kernel-config|system NAME" >&2; exit 2; }
	case $2 in
	host) entry=host_tests targets=host_tests
		arg="--gtest_filter=$3"; [[ $3 == *.* ]] || arg="$arg.*" ;;
	host-fs) entry=fs_host_tests targets=fs_host_tests
		arg="--gtest_filter=$3"; [[ $3 == *.* ]] || arg="$arg.*" ;;
	kernel) entry=kernel_tests.1 targets="kernel kernel.test kld_modules root_image" arg="--select=$3" ;;
	kernel-config) entry=kernel_tests.1 targets="kernel kernel.test kld_modules root_image" arg="--only=$3" ;;
	system) entry=system_tests targets="kernel root_image" arg="--program=$3" ;;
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
	exec "${cmd[@]:1}" "$arg"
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
	# A run cut short leaves no smoke runs behind.
	[ -z "${fuzz_pid:-}" ] || kill -- -"$fuzz_pid" 2>/dev/null || true
	echo "== wall time per phase"
	printf '%s\n' "${phases[@]}"
	printf '%-28s %5d s\n' total $(($(date +%s) - t0))
}
trap report EXIT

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
	# road of a machine that cannot run 32-bit programs).
	# shellcheck disable=SC2086
	phase configure cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		${KESTOVA_CMAKE_ARGS:-} >/dev/null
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
summary=()
# One entry per core. QEMU under TCG keeps a core only about three fifths
# busy, but more boots than cores starve the guests' clocks (timers of
# the system tests fired early at three boots on two loaded cores);
# KESTOVA_QEMU_JOBS sets the kernel and system layers' number.
cores=$(nproc)
qemu_jobs=${KESTOVA_QEMU_JOBS:-$cores}
layer() { # layer NAME JOBS CTEST-ARGS...
	local name=$1 jobs=$2 tmp="$build/Testing/Temporary"
	shift 2
	phase "test $name" ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" ||
		status=1
	# Each layer's log kept; the count of cases each harness printed.
	[ -f "$tmp/LastTest.log" ] || return 0
	cp "$tmp/LastTest.log" "$tmp/LastTest_$name.log"
	mapfile -t -O ${#summary[@]} summary < <(grep -hE \
		'^(host|kernel|harness|system): [0-9]+ (passed|checks|suites)' "$tmp/LastTest.log" || true)
	rm -f "$tmp/LastTest.log"
}
# The rest of the build (the host tests, the fuzzers, the benchmarks) and
# then the fuzz smoke runs (which keep no clock) go beside the kernel and
# system layers at the lowest priority (nice 19), on what the guests
# leave idle (a boot keeps its core only partly busy, and a guest sleeps
# through some cases), never taking a core from a guest; the host layer
# follows once that build is done. KESTOVA_OVERLAP=0 builds everything
# first and runs the layers one after another. The smoke runs' ctest has
# a directory of its own (build/fuzz-layer), so the two runs' logs stay
# apart. No other build runs until this one is done.
beside() {
	local s rc=0
	s=$(date +%s)
	nice -n 19 cmake --build "$build" --target all bench_programs || rc=$?
	printf '%-28s %5d s%s\n' "build rest (beside)" $(($(date +%s) - s)) \
		"$([ $rc -eq 0 ] || echo " (failed, status $rc)")" >"$fuzz_dir/phases"
	echo $rc >"$fuzz_dir/built"
	[ $rc -eq 0 ] || return $rc
	s=$(date +%s)
	nice -n 19 ctest --test-dir "$fuzz_dir" --output-on-failure -j"$cores" -L '^fuzz$' "$@" || rc=$?
	printf '%-28s %5d s%s\n' "test fuzz (beside)" $(($(date +%s) - s)) \
		"$([ $rc -eq 0 ] || echo " (failed, status $rc)")" >>"$fuzz_dir/phases"
	return $rc
}
built() { # waits for the build beside the layers; fails if it failed
	while [ ! -f "$fuzz_dir/built" ] && kill -0 "$fuzz_pid" 2>/dev/null; do
		sleep 2
	done
	[ "$(cat "$fuzz_dir/built" 2>/dev/null)" = 0 ]
}
fuzz_pid=
if [ "${KESTOVA_OVERLAP:-1}" = 0 ]; then
	layer host "$cores" -L '^host$' "$@"
	layer fuzz "$cores" -L '^fuzz$' "$@"
	layer kernel "$qemu_jobs" -L '^kernel$' "$@"
	layer system "$qemu_jobs" -L '^system$' "$@"
else
	fuzz_dir="$build/fuzz-layer"
	mkdir -p "$fuzz_dir"
	rm -f "$fuzz_dir/phases" "$fuzz_dir/built"
	printf 'subdirs("%s")\n' "$build/tests/fuzz" >"$fuzz_dir/CTestTestfile.cmake"
	# A process group of its own, so a run cut short stops all of it.
	set -m
	beside "$@" </dev/null >"$fuzz_dir/output.log" 2>&1 &
	fuzz_pid=$!
	set +m
	layer kernel "$qemu_jobs" -L '^kernel$' "$@"
	layer system "$qemu_jobs" -L '^system$' "$@"
	if phase "waited for the build" built; then
		layer host "$cores" -L '^host$' "$@"
	else
		status=1
	fi
	rc=0
	wait_start=$(date +%s)
	wait "$fuzz_pid" || rc=$?
	fuzz_pid=
	cat "$fuzz_dir/output.log"
	mkdir -p "$build/Testing/Temporary"
	cp "$fuzz_dir/Testing/Temporary/LastTest.log" "$build/Testing/Temporary/LastTest_fuzz.log" 2>/dev/null || true
	[ ! -f "$fuzz_dir/phases" ] || mapfile -t -O ${#phases[@]} phases <"$fuzz_dir/phases"
	phases+=("$(printf '%-28s %5d s' "waited for the smoke runs" $(($(date +%s) - wait_start)))")
	[ $rc -eq 0 ] || status=1
fi
layer harness "$cores" -L '^harness$' "$@"
layer other "$cores" -LE '^(host|fuzz|kernel|system|harness)$' "$@"
echo "== cases per layer"
printf '%s\n' "${summary[@]}"
exit $status
