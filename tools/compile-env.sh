# Sourced by the compiler launchers (tools/ccache-rel.sh, tools/host-clang.sh).
# The compilers' heap in transparent huge pages: glibc then asks for them
# (madvise) and a large compile takes a quarter of the page faults and
# about a tenth fewer CPU seconds, the output unchanged. A glibc before
# 2.35 ignores the setting; one the caller sets is kept.
case ":${GLIBC_TUNABLES:-}:" in
*:glibc.malloc.hugetlb=*) ;;
*) export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1" ;;
esac
