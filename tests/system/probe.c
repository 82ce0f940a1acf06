// A helper the system tests execute to see what exec handed over. It
// answers through its exit status (0 when what the arguments expect
// holds, else the number of the first thing that did not):
//   probe ids RUID EUID RGID EGID SUGID [SVUID]
//                                       the ids, issetugid(), saved uid
//   probe fds OPEN... -- CLOSED...       which descriptors are open
//   probe sig CAUGHT... -- IGNORED... -- BLOCKED... [-- UNBLOCKED... [-- PENDING...
//             [-- NOTPENDING... [-- DROPPED... [-- KEPT...]]]]]
//                                       dispositions, mask and pending
//                                       signals after exec; DROPPED and
//                                       KEPT are blocked and sent here:
//                                       ignored ones are not kept pending
//   probe ok                             exits 0 (argument lists)
//   probe write|unlink|rmdir PATH        appends a byte to, or removes,
//                                       the file or directory: 0 or the errno
//   probe open PATH                      opens it for reading and writing
//                                       (and closes it): 0 or the errno

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

static int ids(char **a)
{
	if (a[0] == NULL || a[1] == NULL || a[2] == NULL || a[3] == NULL || a[4] == NULL)
		return 100;
	if (getuid() != (uid_t)atoi(a[0]))
		return 1;
	if (geteuid() != (uid_t)atoi(a[1]))
		return 2;
	if (getgid() != (gid_t)atoi(a[2]))
		return 3;
	if (getegid() != (gid_t)atoi(a[3]))
		return 4;
	if (issetugid() != atoi(a[4]))
		return 5;
	uid_t r, e, sv;
	if (a[5] != NULL && (getresuid(&r, &e, &sv) != 0 || sv != (uid_t)atoi(a[5])))
		return 6;
	return 0;
}

static int fds(char **a)
{
	int open_part = 1, n = 1;
	for (; *a != NULL; a++, n++) {
		if (strcmp(*a, "--") == 0) {
			open_part = 0;
			continue;
		}
		int is_open = fcntl(atoi(*a), F_GETFD) != -1;
		if (is_open != open_part)
			return n;
	}
	return 0;
}

static int sig(char **a)
{
	int part = 0, n = 1;
	sigset_t mask, pending;
	sigprocmask(SIG_BLOCK, NULL, &mask);
	sigpending(&pending);
	for (; *a != NULL; a++, n++) {
		if (strcmp(*a, "--") == 0) {
			part++;
			continue;
		}
		int s = atoi(*a);
		struct sigaction sa;
		if (sigaction(s, NULL, &sa) != 0)
			return n;
		// A caught signal comes back to its default across exec.
		if (part == 0 && sa.sa_handler != SIG_DFL)
			return n;
		if (part == 1 && sa.sa_handler != SIG_IGN)
			return n;
		if (part == 2 && sigismember(&mask, s) != 1)
			return n;
		if (part == 3 && sigismember(&mask, s) != 0)
			return n;
		if (part == 4 && sigismember(&pending, s) != 1)
			return n;
		if (part == 5 && sigismember(&pending, s) != 0)
			return n;
		if (part == 6 || part == 7) {
			sigset_t one, now;
			sigemptyset(&one);
			sigaddset(&one, s);
			sigprocmask(SIG_BLOCK, &one, NULL);
			kill(getpid(), s);
			sigpending(&now);
			if (sigismember(&now, s) != (part == 7))
				return n;
		}
	}
	return 0;
}

#include <errno.h>
#include <sys/stat.h>

// A file operation whose errno is the answer.
static int fileop(const char *op, const char *path)
{
	if (path == NULL)
		return 100;
	if (strcmp(op, "write") == 0) {
		int fd = open(path, O_WRONLY | O_APPEND);
		if (fd < 0)
			return errno;
		int r = write(fd, "t", 1) == 1 ? 0 : errno;
		close(fd);
		return r;
	}
	if (strcmp(op, "open") == 0) {
		int fd = open(path, O_RDWR);
		if (fd < 0)
			return errno;
		close(fd);
		return 0;
	}
	if (strcmp(op, "rmdir") == 0)
		return rmdir(path) == 0 ? 0 : errno;
	return unlink(path) == 0 ? 0 : errno;
}

int main(int argc, char **argv)
{
	if (argc < 2)
		return 101;
	if (strcmp(argv[1], "ids") == 0)
		return ids(argv + 2);
	if (strcmp(argv[1], "fds") == 0)
		return fds(argv + 2);
	if (strcmp(argv[1], "sig") == 0)
		return sig(argv + 2);
	if (strcmp(argv[1], "ok") == 0)
		return 0;
	if (strcmp(argv[1], "write") == 0 || strcmp(argv[1], "unlink") == 0 ||
	    strcmp(argv[1], "rmdir") == 0 || strcmp(argv[1], "open") == 0)
		return fileop(argv[1], argv[2]);
	return 102;
}
