#!/usr/bin/env bash
# Compiler launcher: ccache, with the paths into the tree that the compiler
# is handed (sources and include directories) made relative to the
# directory it runs in.
#   ccache-rel.sh TOP CCACHE COMPILER ARGS...
# The cache is shared by every tree on a machine (paths hash relative to
# the tree, see tools/test.sh), and it replays a hit's diagnostics as the
# compile that filled it printed them. In the depend mode ccache hands the
# compiler the command as it stands, so absolute paths there would name
# the tree that filled the cache; relative ones are right in every tree.
# Output and dependency files (-o, -MF, -MT, -MQ) and definitions (-D) are
# left as they are: the build tool and the programs read those.
top=$1 ccache=$2
shift 2
. "$top/tools/compile-env.sh"
case $PWD/ in
"$top"/*)
	up=${PWD#"$top"}
	up=${up//[!\/]/}
	rel=${up//\//../}
	rel=${rel%/}
	[ -n "$rel" ] || rel=. ;;
*) rel=$(realpath -s --relative-to="$PWD" "$top") ;;
esac
args=()
prev=
for a in "$@"; do
	case $prev in
	-o | -MF | -MT | -MQ | -D | -U | -x) ;;
	*)
		case $a in
		"$top"/*) a=$rel/${a#"$top"/} ;;
		-I"$top"/* | -iquote"$top"/* | -isystem"$top"/* | -idirafter"$top"/*)
			opt=${a%%"$top"/*}
			a=$opt$rel/${a#*"$top"/} ;;
		esac ;;
	esac
	args+=("$a")
	prev=$a
done
exec "$ccache" "${args[@]}"
