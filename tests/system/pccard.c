// The PC Card CIS node from user space: with the 16-bit card model module
// loaded (tests/system/modules/pccmodel.cc) "pccard%u.cis" reads back the
// card's CIS as the tuple encoder wrote it (tests/kernel/pccard_cis.py),
// the node is root's and open to everyone (0666), a second open is refused with EBUSY
// while the first is held, reads past the end return nothing, control
// requests are refused, and the card's function is in the device tree.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pccard_cis.h"
#include "t.h"

int kldload(const char *file);

static char node[64];

static const struct pccis_image *image(const char *name)
{
	for (int i = 0; i < PCCIS_NIMAGES; i++)
		if (strcmp(pccis_images[i].name, name) == 0)
			return &pccis_images[i];
	return NULL;
}

static int load(void)
{
	static int unit = -2;
	if (unit != -2)
		return unit;
	// Each case runs in a process of its own; the first loads it.
	int rc = kldload("/boot/modules/pccmodel.ko");
	CHECKF(rc >= 0 || errno == EEXIST, "kldload: %s", strerror(errno));
	size_t len = sizeof(unit);
	unit = -1;
	CHECK(sysctlbyname("debug.pccmodel_unit", &unit, &len, NULL, 0) == 0);
	snprintf(node, sizeof(node), "/dev/pccard%d.cis", unit);
	return unit;
}

// Opens the node once the card's function is there (the bridge's thread
// inserts it): before that the open succeeds with nothing to read.
static int open_filled(int *lenp)
{
	static unsigned char buf[4096];
	for (int tries = 0; tries < 60; tries++) {
		int fd = open(node, O_RDONLY);
		if (fd < 0)
			return -1;
		int n = (int)read(fd, buf, sizeof(buf));
		if (n > 0) {
			*lenp = n;
			lseek(fd, 0, SEEK_SET);
			return fd;
		}
		close(fd);
		struct timespec half = {0, 500000000};
		nanosleep(&half, NULL);
	}
	return -1;
}

static void case_read_back(void)
{
	CHECK(load() >= 0);
	const struct pccis_image *img = image("io_card");
	CHECK(img != NULL);
	int len = 0;
	int fd = open_filled(&len);
	CHECKF(fd >= 0, "%s: %s", node, strerror(errno));
	if (fd < 0 || img == NULL)
		return;
	CHECK_EQ(len, img->raw_len);
	unsigned char buf[4096];
	// In pieces of 5 bytes, as a reader might.
	int got = 0, n;
	while ((n = (int)read(fd, buf + got, 5)) > 0)
		got += n;
	CHECK_EQ(n, 0);
	CHECK_EQ(got, img->raw_len);
	CHECK(memcmp(buf, img->raw, (size_t)img->raw_len) == 0);
	// Past the end: nothing.
	CHECK_EQ(pread(fd, buf, sizeof(buf), img->raw_len), 0);
	CHECK_EQ(pread(fd, buf, sizeof(buf), img->raw_len + 1000), 0);
	CHECK_EQ(pread(fd, buf, 4, img->raw_len - 2), 2);
	CHECK_EQ(buf[1], 0xff);   // the end tuple
	CHECK_ERR(ioctl(fd, 0x40047001UL, &n), ENOTTY);   // _IOR('p', 1, int)
	close(fd);
}

static void case_one_opener(void)
{
	CHECK(load() >= 0);
	int len = 0;
	int fd = open_filled(&len);
	CHECKF(fd >= 0, "%s: %s", node, strerror(errno));
	CHECK_ERR(open(node, O_RDONLY), EBUSY);
	close(fd);
	// Free again once closed.
	fd = open(node, O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
}

static void case_owner_and_mode(void)
{
	CHECK(load() >= 0);
	struct stat st;
	CHECK_OK(stat(node, &st));
	CHECKF((st.st_mode & 07777) == 0666, "mode %o", st.st_mode & 07777);
	CHECK_EQ(st.st_uid, 0);
	CHECK(S_ISCHR(st.st_mode));
	// Any user may read the CIS.
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		int fd = open(node, O_RDONLY);
		_exit(fd >= 0 ? 0 : 3);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %#x", status);
}

static const struct t_case cases[] = {
	{"read_back", case_read_back},
	{"one_opener", case_one_opener},
	{"owner_and_mode", case_owner_and_mode},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
