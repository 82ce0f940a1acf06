#!/bin/sh
# Runs a 32-bit test program on a machine whose kernel cannot execute
# 32-bit binaries. The leak checker hangs at exit under user-mode QEMU; a
# small quarantine and short allocation stacks keep ASan's own memory
# inside the emulated address space, which the whole shuffled run of the
# host tests otherwise exhausts.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:quarantine_size_mb=4:malloc_context_size=4" exec qemu-i386 -L / "$@"
