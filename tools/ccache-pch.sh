#!/usr/bin/env bash
# Compiler launcher of the host tests: ccache, with their precompiled
# header described by what it is made of.
#   ccache-pch.sh TOP CCACHE COMPILER ARGS...
# GCC's precompiled header is not reproducible (two builds from the same
# sources differ in about a third of their bytes), and ccache hashes the header a
# file uses: wherever the header is built again (a clone, a cache entry
# gone, a rebuild after an old one) every file that uses it would miss.
# After building the header this writes HEADER.gch.sum beside it, a
# digest of the compiler, the command (the tree's path left out) and each
# file the header read, and ccache (pch_external_checksum) hashes that
# instead of the header's bytes (HEADER.gch.sum.in keeps what it digests).
set -euo pipefail
top=$1 ccache=$2
shift 2
export CCACHE_PCH_EXTSUM=1
# What ccache needs before it caches a file that uses the header.
for s in pch_defines time_macros; do
	case ",${CCACHE_SLOPPINESS:-}," in
	*,$s,*) ;;
	*) export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}$s" ;;
	esac
done
out= dep= prev=
for a in "$@"; do
	case $prev in
	-o) out=$a ;;
	-MF) dep=$a ;;
	esac
	prev=$a
done
# The compile itself through tools/ccache-rel.sh (paths into the tree
# relative to the build directory).
rel=("$top/tools/ccache-rel.sh" "$top" "$ccache")
case $out in
*.gch) ;;
*) exec "${rel[@]}" "$@" ;;
esac
# No old header or digest: ccache would take either for one this command
# uses and key the build on it, so a tree that built the header before
# would never share the entry a fresh clone looks up.
rm -f "$out" "$out.sum" "$out.sum.new" "$out.sum.in"
"${rel[@]}" "$@"
[ -n "$dep" ] && [ -f "$dep" ] || exit 0
# The files by name from the tree's top (ccache hands the compiler paths
# relative to the build directory, a compile without it absolute ones),
# then by contents.
deps=$(sed -e 's/\\$//' "$dep" | tr ' ' '\n' | grep -v -e ':$' -e '^$')
{
	"$1" --version
	stat -L -c '%s %Y' "$(command -v "$1")"
	printf '%s\n' "${@//"$top"/}"
	printf '%s\n' "$deps" | xargs realpath -s --relative-base="$top"
	printf '%s\n' "$deps" | xargs sha256sum | cut -d' ' -f1
} >"$out.sum.in"
sha256sum <"$out.sum.in" >"$out.sum.new"
mv "$out.sum.new" "$out.sum"
