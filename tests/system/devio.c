// The I/O node as a program uses it: opening /dev/io lets the process run
// I/O instructions, closing it takes that back, and only the superuser
// may open it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static inline unsigned char inb(unsigned short port)
{
	unsigned char v;
	__asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

// Port B of the keyboard controller: reading it changes nothing.
#define HARMLESS_PORT 0x61

// The wait status of a child running fn.
static int child_status(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int st = -1;
	waitpid(pid, &st, 0);
	return st;
}

static int plain_inb(void)
{
	(void)inb(HARMLESS_PORT);
	return 0;
}

static int open_then_inb(void)
{
	if (open("/dev/io", O_RDWR) < 0)
		return 2;
	(void)inb(HARMLESS_PORT);
	return 0;
}

static int close_then_inb(void)
{
	int fd = open("/dev/io", O_RDWR);
	if (fd < 0)
		return 2;
	(void)inb(HARMLESS_PORT);
	close(fd);
	(void)inb(HARMLESS_PORT);
	return 0;
}

static int user_opens(void)
{
	if (setuid(1000) != 0)
		return 3;
	return open("/dev/io", O_RDWR) < 0 && (errno == EACCES || errno == EPERM) ? 0 : 1;
}

static void case_node(void)
{
	struct stat sb;
	CHECK_OK(stat("/dev/io", &sb));
	CHECK(S_ISCHR(sb.st_mode));
	CHECK_EQ(sb.st_mode & 0777, 0600);
	CHECK_EQ(sb.st_uid, 0);
	CHECK_EQ(sb.st_gid, 0);
}

static void case_grant_and_take_back(void)
{
	int st = child_status(plain_inb);
	CHECKF(WIFSIGNALED(st), "inb without /dev/io: status %#x", st);
	st = child_status(open_then_inb);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "inb with /dev/io open: status %#x", st);
	st = child_status(close_then_inb);
	CHECKF(WIFSIGNALED(st), "inb after closing /dev/io: status %#x", st);
	st = child_status(user_opens);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "user open: status %#x", st);
}

static const struct t_case cases[] = {
	{"node", case_node},
	{"grant_and_take_back", case_grant_and_take_back},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
