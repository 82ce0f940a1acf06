#!/usr/bin/env bash
# Sets up, builds the kernel and boots it in QEMU on the serial console.
# Extra arguments become the kernel's command line (e.g. -v name=value).
# Quit QEMU with Ctrl-A X.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" --target kernel
exec qemu-system-i386 -M pc -m 128 -display none -serial mon:stdio -no-reboot \
	-kernel "$top/build/sys/kernel" -append "$*"
