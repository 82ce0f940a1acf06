// touch [-acm] [-r file] file ...: sets the files' access and
// modification times to now (or those of the -r file), making empty
// files of names that are not there unless -c; -a or -m sets only that
// one time.

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

static void from_stat(const struct stat *sb, struct timeval tv[2])
{
#ifdef USER_HOST_BUILD
	tv[0].tv_sec = sb->st_atim.tv_sec;
	tv[0].tv_usec = sb->st_atim.tv_nsec / 1000;
	tv[1].tv_sec = sb->st_mtim.tv_sec;
	tv[1].tv_usec = sb->st_mtim.tv_nsec / 1000;
#else
	tv[0].tv_sec = sb->st_atimespec.tv_sec;
	tv[0].tv_usec = sb->st_atimespec.tv_nsec / 1000;
	tv[1].tv_sec = sb->st_mtimespec.tv_sec;
	tv[1].tv_usec = sb->st_mtimespec.tv_nsec / 1000;
#endif
}

int main(int argc, char **argv)
{
	int only_a = 0, only_m = 0, no_create = 0, ch;
	const char *ref = NULL;
	while ((ch = getopt(argc, argv, "acmr:")) != -1) {
		switch (ch) {
		case 'a': only_a = 1; break;
		case 'c': no_create = 1; break;
		case 'm': only_m = 1; break;
		case 'r': ref = optarg; break;
		default:
			dprintf(2, "usage: touch [-acm] [-r file] file ...\n");
			return 1;
		}
	}
	argc -= optind;
	argv += optind;
	if (argc == 0) {
		dprintf(2, "usage: touch [-acm] [-r file] file ...\n");
		return 1;
	}
	struct timeval now[2];
	if (ref != NULL) {
		struct stat rb;
		if (stat(ref, &rb) != 0)
			err(1, "%s", ref);
		from_stat(&rb, now);
	} else {
		gettimeofday(&now[0], NULL);
		now[1] = now[0];
	}
	if (!only_a && !only_m)
		only_a = only_m = 1;
	int rc = 0;
	for (int i = 0; i < argc; i++) {
		struct stat sb;
		if (stat(argv[i], &sb) != 0) {
			if (errno != ENOENT) {
				warn("%s", argv[i]);
				rc = 1;
				continue;
			}
			if (no_create)
				continue;
			int fd = open(argv[i], O_WRONLY | O_CREAT, 0666);
			if (fd < 0) {
				warn("%s", argv[i]);
				rc = 1;
				continue;
			}
			close(fd);
			if (stat(argv[i], &sb) != 0) {
				warn("%s", argv[i]);
				rc = 1;
				continue;
			}
		}
		struct timeval tv[2];
		from_stat(&sb, tv);
		if (only_a)
			tv[0] = now[0];
		if (only_m)
			tv[1] = now[1];
		if (utimes(argv[i], tv) != 0) {
			warn("%s", argv[i]);
			rc = 1;
		}
	}
	return rc;
}
