// df [-hik] [file ...]: each mounted file system's size, use and room
// in 1024-byte blocks (-k; -h in K/M/G units; -i adds the inodes), or
// those holding the files named.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

static int human, inodes;

static void size(unsigned long long bytes)
{
	char buf[24];
	if (!human) {
		snprintf(buf, sizeof(buf), "%llu", bytes / 1024);
	} else {
		static const char units[] = "BKMGT";
		int u = 0;
		unsigned long long whole = bytes, tenth = 0;
		while (whole >= 1024 && u < 4) {
			tenth = (whole % 1024) * 10 / 1024;
			whole /= 1024;
			u++;
		}
		if (whole < 10 && u > 0)
			snprintf(buf, sizeof(buf), "%llu.%llu%c", whole, tenth, units[u]);
		else
			snprintf(buf, sizeof(buf), "%llu%c", whole, units[u]);
	}
	printf(" %10s", buf);
}

static void show(const struct statfs *f)
{
	unsigned long long bs = f->f_bsize;
	unsigned long long total = f->f_blocks * bs, avail = 0, used = 0;
	if (f->f_bavail > 0)
		avail = (unsigned long long)f->f_bavail * bs;
	if (f->f_blocks > f->f_bfree)
		used = (f->f_blocks - f->f_bfree) * bs;
	printf("%-16s", f->f_mntfromname);
	size(total);
	size(used);
	size(avail);
	unsigned long long room = used + avail;
	printf(" %7d%%", room ? (int)((used * 100 + room - 1) / room) : 100);
	if (inodes) {
		unsigned long long free_i = f->f_ffree > 0 ? (unsigned long long)f->f_ffree : 0;
		unsigned long long used_i = f->f_files > free_i ? f->f_files - free_i : 0;
		printf(" %8llu %8llu", used_i, free_i);
	}
	printf("  %s\n", f->f_mntonname);
}

int main(int argc, char **argv)
{
	int ch;
	while ((ch = getopt(argc, argv, "hik")) != -1) {
		switch (ch) {
		case 'h': human = 1; break;
		case 'i': inodes = 1; break;
		case 'k': human = 0; break;
		default:
			dprintf(2, "usage: df [-hik] [file ...]\n");
			return 1;
		}
	}
	argc -= optind;
	argv += optind;
	printf("%-16s %10s %10s %10s Capacity%s  Mounted on\n", "Filesystem",
	       human ? "Size" : "1K-blocks", "Used", "Avail", inodes ? "   iused    ifree" : "");
	int rc = 0;
	if (argc > 0) {
		for (int i = 0; i < argc; i++) {
			struct statfs f;
			if (statfs(argv[i], &f) != 0) {
				warn("%s", argv[i]);
				rc = 1;
				continue;
			}
			show(&f);
		}
		fflush(stdout);
		return rc;
	}
	int n = getfsstat(NULL, 0, MNT_NOWAIT);
	if (n < 0)
		err(1, "getfsstat");
	struct statfs *all = calloc((size_t)n + 4, sizeof(*all));
	if (all == NULL)
		errx(1, "out of memory");
	n = getfsstat(all, (long)(sizeof(*all) * ((size_t)n + 4)), MNT_NOWAIT);
	if (n < 0)
		err(1, "getfsstat");
	// The list holds the figures each file system stored when last asked
	// (at mount, say); ask each again for its figures now, and keep the
	// stored ones for a mount that no longer answers, or whose path now
	// leads to another mount over it.
	for (int i = 0; i < n; i++) {
		struct statfs now;
		int same = statfs(all[i].f_mntonname, &now) == 0 &&
			   strcmp(now.f_mntonname, all[i].f_mntonname) == 0 &&
			   strcmp(now.f_mntfromname, all[i].f_mntfromname) == 0 &&
			   memcmp(&now.f_fsid, &all[i].f_fsid, sizeof(now.f_fsid)) == 0;
		show(same ? &now : &all[i]);
	}
	fflush(stdout);
	return 0;
}
