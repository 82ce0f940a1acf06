#!/usr/bin/env bash
# The whole matrix of hostile boots, outside CI: every CPU model QEMU
# offers from the 486 on, every memory size up to the smallest that boots,
# and each tunable of the kernel's table alone at every hostile value and
# at its bounds plus and minus one (hundreds of boots).
#   tools/hostile-boots.sh [-j N] [--only PREFIX]    (after a build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 "$top/tests/system/hostile_boots.py" --set full \
	--kernel "$top/build/sys/kernel" --rootimage "$top/build/tests/system/root.iso" \
	--table "$top/sys/kern/subr_tunable.cc" --work "$top/build/tests/hbfull" "$@"
