#!/bin/sh
# Runs a 32-bit test program on a machine whose kernel cannot execute
# 32-bit binaries. The leak checker hangs at exit under user-mode QEMU, and
# a smaller quarantine keeps ASan inside the emulated address space.
ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}" exec qemu-i386 -L / "$@"
