#!/usr/bin/env bash
# Sets up, builds the kernel and boots it in QEMU on the serial console.
# Extra arguments become the kernel's command line (e.g. -v name=value).
# Quit QEMU with Ctrl-A X; Ctrl-A B sends a line break to the console.
# The second serial port (sio1) listens on TCP port $SIO1_PORT (4555).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" --target kernel
exec qemu-system-i386 -M pc -m 128 -display none -serial mon:stdio \
	-serial "tcp:127.0.0.1:${SIO1_PORT:-4555},server,nowait" -no-reboot \
	-kernel "$top/build/sys/kernel" -append "$*"
