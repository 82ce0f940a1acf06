// umount [-f] path ...: unmounts each (forcibly with -f).

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define MNT_FORCE 0x80000

int unmount(const char *path, int flags);

int main(int argc, char **argv)
{
	int flags = 0, rc = 0, ch;
	while ((ch = getopt(argc, argv, "f")) != -1) {
		if (ch != 'f') {
			dprintf(2, "usage: umount [-f] path ...\n");
			return 1;
		}
		flags = MNT_FORCE;
	}
	// With "umount -f" alone, optind and argc are both 2, so no path is left.
	if (optind == argc) {
		dprintf(2, "usage: umount [-f] path ...\n");
		return 1;
	}
	for (int i = optind; i < argc; i++)
		if (unmount(argv[i], flags) != 0) {
			// warn appends the errno text, so nothing that may change errno can come between it
			// and unmount.
			warn("%s", argv[i]);
			// The loop carries on; one failure makes the exit status 1.
			rc = 1;
		}
	return rc;
}
