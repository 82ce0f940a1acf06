// sync: starts the writes of every file system's dirty buffers (sync(2))
// and returns; those that wait on others (soft updates) follow later.
// sync FILE...: writes each file out (fsync(2)) and returns once it is on
// the disk, its name with it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	int first = 1;
	if (argc > 1 && strcmp(argv[1], "--") == 0)
		first = 2;
	else if (argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0') {
		dprintf(2, "sync: unknown option %s\nusage: sync [FILE ...]\n", argv[1]);
		return 1;
	}
	if (argc <= first) {
		sync();
		return 0;
	}
	int rc = 0;
	for (int i = first; i < argc; i++) {
		int fd = open(argv[i], O_RDONLY);
		if (fd < 0 || fsync(fd) != 0) {
			dprintf(2, "sync: %s: %s\n", argv[i], strerror(errno));
			rc = 1;
		}
		if (fd >= 0)
			close(fd);
	}
	return rc;
}
