// Integrated RAID on a Fusion-MPT controller from user space, on the IOC
// model of tests/system/modules/mptmodel.cc (a RAID-1 volume, two member
// disks and a hot spare): the controller's RAID settings under dev.mpt.N
// with their ranges (values outside refused with EINVAL, nothing changed),
// the write-cache setting reaching the IOC as a change-settings action,
// the count of volumes not optimal, and the three member disks as pass
// devices on the controller's physical-disk bus.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);

static int unit = -1;
static int base_pass;

static int pass_nodes(void);

// The model's function stays attached for every later program of a full
// run: the program runs only in a boot that selects it (system_test_alone;
// ctest system_mptraid).
static void loaded(void)
{
	if (unit >= 0)
		return;
	base_pass = pass_nodes();
	int r = kldload("/boot/modules/mptmodel.ko");
	if (r < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	size_t len = sizeof(unit);
	CHECK_OK(sysctlbyname("debug.mptmodel.unit", &unit, &len, NULL, 0));
	T_REQUIRE(unit >= 0);
}

static void leaf(char *name, size_t size, const char *what)
{
	snprintf(name, size, "dev.mpt.%d.%s", unit, what);
}

static int get_int(const char *what, int *v)
{
	char name[64];
	leaf(name, sizeof(name), what);
	size_t len = sizeof(*v);
	return sysctlbyname(name, v, &len, NULL, 0);
}

static int set_int(const char *what, int v)
{
	char name[64];
	leaf(name, sizeof(name), what);
	return sysctlbyname(name, NULL, NULL, &v, sizeof(v));
}

static int set_str(const char *what, const char *v)
{
	char name[64];
	leaf(name, sizeof(name), what);
	return sysctlbyname(name, NULL, NULL, v, strlen(v));
}

static void get_str(const char *what, char *out, size_t size)
{
	char name[64];
	leaf(name, sizeof(name), what);
	size_t len = size - 1;
	CHECK_OK(sysctlbyname(name, out, &len, NULL, 0));
	out[len] = 0;
}

static void nap(void)
{
	struct timespec ts = {0, 100 * 1000 * 1000};
	nanosleep(&ts, NULL);
}

static int pass_nodes(void)
{
	int n = 0;
	for (int i = 0; i < 16; i++) {
		char path[32];
		struct stat st;
		snprintf(path, sizeof(path), "/dev/pass%d", i);
		n += stat(path, &st) == 0;
	}
	return n;
}

static void case_settings(void)
{
	loaded();
	static const struct {
		const char *leaf;
		int value, error;
	} rows[] = {
	    {"vol_queue_depth", 0, EINVAL},  {"vol_queue_depth", 256, EINVAL},
	    {"vol_queue_depth", -5, EINVAL}, {"vol_queue_depth", 255, 0},
	    {"vol_queue_depth", 1, 0},       {"vol_resync_rate", 256, EINVAL},
	    {"vol_resync_rate", -1, EINVAL}, {"vol_resync_rate", 0, 0},
	    {"vol_resync_rate", 255, 0},     {"vol_resync_rate", 0, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int before = -1, after = -1;
		CHECK_OK(get_int(rows[i].leaf, &before));
		errno = 0;
		int r = set_int(rows[i].leaf, rows[i].value);
		CHECKF(rows[i].error == 0 ? r == 0 : r == -1 && errno == rows[i].error,
		       "%s = %d: %d, %s", rows[i].leaf, rows[i].value, r, strerror(errno));
		CHECK_OK(get_int(rows[i].leaf, &after));
		CHECKF(after == (rows[i].error == 0 ? rows[i].value : before), "%s = %d: reads %d",
		       rows[i].leaf, rows[i].value, after);
	}
	// The count of volumes not optimal is only read.
	int nonopt = -1;
	CHECK_OK(get_int("nonoptimal_volumes", &nonopt));
	CHECK_EQ(nonopt, 0);
	CHECK(set_int("nonoptimal_volumes", 3) == -1);
	CHECK_OK(get_int("nonoptimal_volumes", &nonopt));
	CHECK_EQ(nonopt, 0);
}

static void case_member_write_cache(void)
{
	loaded();
	char now[32];
	get_str("vol_member_wce", now, sizeof(now));
	CHECK_STREQ(now, "NC");
	CHECK_ERR(set_str("vol_member_wce", "Sometimes"), EINVAL);
	CHECK_ERR(set_str("vol_member_wce", "On-During-Rebuild-XX"), EINVAL);
	get_str("vol_member_wce", now, sizeof(now));
	CHECK_STREQ(now, "NC");
	// Off: the volume's write cache goes off by a settings action (8).
	CHECK_OK(set_str("vol_member_wce", "Off"));
	get_str("vol_member_wce", now, sizeof(now));
	CHECK_STREQ(now, "Off");
	char actions[1024];
	size_t len = sizeof(actions) - 1;
	CHECK_OK(sysctlbyname("debug.mptmodel.actions", actions, &len, NULL, 0));
	actions[len] = 0;
	// The last line: action, volume, the new settings word (hex).
	char *last = actions;
	for (char *p = actions; *p != 0; p++)
		if (*p == '\n' && p[1] != 0)
			last = p + 1;
	char *p = last;
	unsigned long action = strtoul(p, &p, 16);
	unsigned long vol = strtoul(p, &p, 16);
	unsigned long data = strtoul(p, &p, 16);
	CHECKF(*p == '\n' && action == 8 && vol == 0 && (data & 1) == 0, "actions: %s", actions);
	CHECK_OK(set_str("vol_member_wce", "NC"));
}

static void case_member_disks(void)
{
	loaded();
	// The thread's first refresh lets the physical-disk bus go and scans
	// it: each member comes as a pass device.
	int n = 0;
	for (int i = 0; i < 100 && (n = pass_nodes()) < base_pass + 3; i++)
		nap();
	CHECK_EQ(n, base_pass + 3);
}

// The member disks first: the queue-depth setter clears the rescan count,
// so a write while the first refresh runs would drop its bus scan.
static const struct t_case cases[] = {
    {"member_disks", case_member_disks},
    {"settings", case_settings},
    {"member_write_cache", case_member_write_cache},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
