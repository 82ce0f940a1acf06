#!/bin/sh
# Runs a 32-bit test program on a machine whose kernel cannot execute
# 32-bit binaries. The leak checker hangs at exit under user-mode QEMU.
ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" exec qemu-i386 -L / "$@"
