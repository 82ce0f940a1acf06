// mdconfig: memory disks through /dev/mdctl. -a makes one (malloc- or
// swap-backed) and prints its name, -d -u N removes unit N, -l lists
// the units with their type and size.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "fsck_opts.h"
#include "mdio.h"

// Parses the command line into one action and issues the matching ioctl on /dev/mdctl. Listing
// gets the unit numbers in one call and then queries each; removal is a single call; anything else
// attaches a unit and prints its name after waiting for the device node. Bad usage exits with 2, a
// failed open, list, attach or detach with 1.
static const char *type_name(int t)
{
	static const char *const names[] = {"malloc", "preload", "vnode", "swap"};
	return t >= 0 && t < 4 ? names[t] : "?";
}

static int list(int fd, int only)
{
	struct md_ioctl l;
	memset(&l, 0, sizeof(l));
	if (ioctl(fd, MDCTL_LIST, &l) != 0) {
		printf("mdconfig: list: %s\n", strerror(errno));
		return 1;
	}
	// md_pad[0] is the count and the units follow from index 1: a count of 2 reads entries 1 and
	// 2. Index 94 is the last one read, whatever the count.
	for (int i = 1; i <= l.md_pad[0] && i < 95; i++) {
		if (l.md_pad[i] < 0 || (only >= 0 && l.md_pad[i] != only))
			continue;
		struct md_ioctl q;
		char file[256] = "";
		memset(&q, 0, sizeof(q));
		q.md_unit = (unsigned)l.md_pad[i];
		q.md_file = file;
		// A unit whose query fails is left out of the listing, and the exit status stays 0.
		if (ioctl(fd, MDCTL_QUERY, &q) != 0)
			continue;
		printf("md%u\t%s\t%lld%s%s%s\n", q.md_unit, type_name(q.md_type),
		       (long long)q.md_mediasize, file[0] ? "\t" : "", file,
		       (q.md_options & MD_READONLY) ? "\tread-only" : "");
	}
	return 0;
}

int main(int argc, char **argv)
{
	struct mdconfig_opts o;
	char err[128];
	if (mdconfig_parse(argc, argv, &o, err, sizeof err) != 0) {
		printf("mdconfig: %s\n"
		       "usage: mdconfig -a -t malloc|swap -s SIZE[k|m|g] [-u UNIT]   make a memory disk\n"
		       "       mdconfig -d -u UNIT                                   remove it\n"
		       "       mdconfig -l [-u UNIT]                                 list them\n",
		       err);
		return 2;
	}
	int fd = open("/dev/mdctl", O_RDWR);
	if (fd < 0) {
		printf("mdconfig: /dev/mdctl: %s\n", strerror(errno));
		return 1;
	}
	if (o.action == 'l')
		return list(fd, o.unit);
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	if (o.action == 'd') {
		m.md_unit = (unsigned)o.unit;
		if (ioctl(fd, MDCTL_DETACH, &m) != 0) {
			printf("mdconfig: md%d: %s\n", o.unit, strerror(errno));
			return 1;
		}
		return 0;
	}
	m.md_type = o.type;
	m.md_mediasize = o.bytes;
	m.md_sectorsize = 512;
	m.md_unit = o.unit < 0 ? 0 : (unsigned)o.unit;
	// Without -u the driver picks the unit; md_unit is read back below for the name.
	m.md_options = o.unit < 0 ? MD_AUTOUNIT : 0;
	if (ioctl(fd, MDCTL_ATTACH, &m) != 0) {
		printf("mdconfig: %s: %s\n", type_name(o.type), strerror(errno));
		return 1;
	}
	// devfs hears of the unit from GEOM's event thread a moment later.
	char dev[32];
	snprintf(dev, sizeof dev, "/dev/md%u", m.md_unit);
	// Up to 300 tries 10 ms apart, about 3 seconds; the name is printed even if the node never
	// appears.
	for (int i = 0; i < 300; i++) {
		struct stat st;
		if (stat(dev, &st) == 0)
			break;
		struct timespec d = {0, 10 * 1000 * 1000};
		nanosleep(&d, NULL);
	}
	printf("md%u\n", m.md_unit);
	return 0;
}
