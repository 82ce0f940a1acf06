#!/usr/bin/env bash
# Sets up, builds everything and runs every test: the host unit tests and
# the kernel tests under QEMU.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build"
status=0
ctest --test-dir "$top/build" --output-on-failure -j"$(nproc)" "$@" || status=$?
grep -hE '^(host|kernel): [0-9]+ passed, [0-9]+ failed' \
	"$top/build/Testing/Temporary/LastTest.log" || true
exit $status
