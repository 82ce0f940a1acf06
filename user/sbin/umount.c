// umount [-f] path ...: unmounts each (forcibly with -f).

#include <errno.h>
#include <stdio.h>
#include <string.h>

#define MNT_FORCE 0x80000

int unmount(const char *path, int flags);

int main(int argc, char **argv)
{
	int flags = 0, i = 1, rc = 0;
	if (i < argc && strcmp(argv[i], "-f") == 0) {
		flags = MNT_FORCE;
		i++;
	}
	if (i == argc) {
		dprintf(2, "usage: umount [-f] path ...\n");
		return 1;
	}
	for (; i < argc; i++)
		if (unmount(argv[i], flags) != 0) {
			dprintf(2, "umount: %s: %s\n", argv[i], strerror(errno));
			rc = 1;
		}
	return rc;
}
