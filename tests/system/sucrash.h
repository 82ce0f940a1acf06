// What the soft-updates crash workload (sucrash) keeps: NKEPT files k/fNN,
// written and fsync'd before the churn, with bytes the host computes the
// same way (softdep_crash.py). sufsck checks them on the crashed volume.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#define SUCRASH_NKEPT 8

static inline unsigned char sucrash_pattern(unsigned off, unsigned seed)
{
	return (unsigned char)((off * 13u) ^ (off >> 10) ^ (seed * 29u));
}

static inline unsigned sucrash_kept_len(unsigned i) { return 1000u + i * 9000u; }

// Bytes of kept file i (relative to the working directory) that differ
// from what was fsync'd, a short file counting as all of them; -1 when it
// cannot be opened.
static inline long sucrash_kept_differs(unsigned i)
{
	static unsigned char kbuf[16384];
	char name[32];
	snprintf(name, sizeof name, "k/f%02u", i);
	int fd = open(name, O_RDONLY);
	if (fd < 0)
		return -1;
	unsigned len = sucrash_kept_len(i);
	long bad = 0;
	for (unsigned off = 0; off < len;) {
		unsigned n = len - off < sizeof kbuf ? len - off : sizeof kbuf;
		if (read(fd, kbuf, n) != (ssize_t)n) {
			bad += len - off;
			break;
		}
		for (unsigned j = 0; j < n; j++)
			bad += kbuf[j] != sucrash_pattern(off + j, 100 + i);
		off += n;
	}
	if (read(fd, kbuf, 1) != 0)
		bad++;
	close(fd);
	return bad;
}
