#!/bin/sh
# Runs one QEMU or wire test (its own command line follows) and, when it
# passes, drops from its --work directory the staged program trees and
# every file over 256 KiB (disk images, memory dumps, captures), keeping
# the logs: over a full run they come to gigabytes, and a shared disk
# filled by them failed unrelated tests. A failing test keeps
# everything; KEEP_WORK=1 keeps a passing one's too.
work=
prev=
for a in "$@"; do
	[ "$prev" = --work ] && work=$a
	prev=$a
done
"$@"
rc=$?
if [ $rc -eq 0 ] && [ -n "$work" ] && [ -d "$work" ] && [ -z "${KEEP_WORK:-}" ]; then
	find "$work" -depth -type d -name "*.stage" -exec rm -rf {} +
	find "$work" -type f -size +256k -delete
fi
exit $rc
