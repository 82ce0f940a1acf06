#!/usr/bin/env bash
# Compiler launcher that compiles with another compiler than the
# project's: the host kernel library is built by the fuzzers' clang, so
# they link its objects instead of compiling the same sources again.
#   host-clang.sh COMPILER [LAUNCHER...] -- PROJECT-COMPILER ARGS...
# The project's compiler (what CMake puts after the launcher) is dropped;
# LAUNCHER (the compiler cache's, tools/ccache-rel.sh) runs COMPILER.
set -euo pipefail
. "$(dirname "$0")/compile-env.sh"
cc=$1
shift
launch=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
	launch+=("$1")
	shift
done
[ $# -ge 2 ] || { echo "usage: $0 COMPILER [LAUNCHER...] -- PROJECT-COMPILER ARGS..." >&2; exit 2; }
shift 2
exec "${launch[@]}" "$cc" "$@"
