#!/usr/bin/env bash
# Sets up, builds everything and runs every test: the host unit tests and
# the kernel tests under QEMU.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
start=$(date +%s)
cmake --build "$top/build"
echo "build: $(($(date +%s) - start)) s"
status=0
ctest --test-dir "$top/build" --output-on-failure -j"$(nproc)" "$@" || status=$?
# Each layer's wall time is on ctest's own line for it.
grep -hE '^(host|kernel|harness): [0-9]+ (passed|checks)' \
	"$top/build/Testing/Temporary/LastTest.log" || true
exit $status
