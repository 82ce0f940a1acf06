#!/usr/bin/env bash
# Sets up, builds everything and runs every test: the host unit tests and
# the kernel tests under QEMU.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
# The compiler cache lives in the build tree, so a CI job that keeps the
# build directory between runs keeps it too; paths inside the tree are
# hashed relative to it.
export CCACHE_DIR="${CCACHE_DIR:-$top/build/.ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
start=$(date +%s)
cmake --build "$top/build"
echo "build: $(($(date +%s) - start)) s"
# The benchmarks are built (never run here), so one that no longer builds
# fails CI.
cmake --build "$top/build" --target bench_programs
status=0
ctest --test-dir "$top/build" --output-on-failure -j"$(nproc)" "$@" || status=$?
# Each layer's wall time is on ctest's own line for it.
grep -hE '^(host|kernel|harness|system): [0-9]+ (passed|checks)' \
	"$top/build/Testing/Temporary/LastTest.log" || true
exit $status
