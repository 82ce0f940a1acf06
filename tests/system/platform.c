// The routing-engine model and the watchdog as programs see them: the
// hw.re strings, machdep.watchdog and net.fmbb. Without /etc/platform.row
// the machine is the generic PC; the platform boots put a row there
// (key=value lines: type, model, name, biosversion, blade, watchdog,
// panic, and the product keys: product, slotid, psd, hostname, simulation,
// fpcslots, bootdevs, gpio) for the board QEMU's SMBIOS tables describe.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

static char row[1024];

static void load_row(void)
{
	int fd = open("/etc/platform.row", O_RDONLY);
	if (fd < 0) {
		strcpy(row, "type=0\nmodel=tamsi\nname=Tamsi\nwatchdog=1\n");
		return;
	}
	ssize_t n = read(fd, row, sizeof(row) - 1);
	row[n > 0 ? n : 0] = 0;
	close(fd);
}

// The row's value of a key, or null.
static const char *row_value(const char *key, char *out, size_t size)
{
	size_t klen = strlen(key);
	for (const char *p = row; *p != 0;) {
		const char *e = strchr(p, '\n');
		size_t len = e != NULL ? (size_t)(e - p) : strlen(p);
		if (len > klen && strncmp(p, key, klen) == 0 && p[klen] == '=') {
			size_t v = len - klen - 1;
			if (v >= size)
				v = size - 1;
			memcpy(out, p + klen + 1, v);
			out[v] = 0;
			return out;
		}
		p += len + (e != NULL);
	}
	return NULL;
}

static int get_int(const char *name, int *v)
{
	size_t len = sizeof(*v);
	return sysctlbyname(name, v, &len, NULL, 0);
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof(v));
}

static void check_string(const char *node, const char *key)
{
	char want[128], got[128];
	size_t len = sizeof(got);
	if (row_value(key, want, sizeof(want)) == NULL)
		return;
	CHECKF(sysctlbyname(node, got, &len, NULL, 0) == 0, "%s: errno %d", node, errno);
	printf("@%s=%s\n", node, got);
	CHECKF(strcmp(got, want) == 0, "%s is \"%s\", not \"%s\"", node, got, want);
}

static void check_int(const char *node, const char *key)
{
	char want[32];
	int got = -1;
	if (row_value(key, want, sizeof(want)) == NULL)
		return;
	CHECKF(get_int(node, &got) == 0, "%s: errno %d", node, errno);
	printf("@%s=%d\n", node, got);
	CHECKF(got == atoi(want), "%s is %d, not %s", node, got, want);
}

static void case_model(void)
{
	load_row();
	check_int("hw.re.type", "type");
	check_string("hw.re.model", "model");
	check_string("hw.re.name", "name");
	check_string("hw.re.biosversion", "biosversion");
	check_int("hw.re.xul_blade", "blade");
	int temp = -1;
	CHECK_EQ(get_int("machdep.hosttemp", &temp), 0);
	CHECK_EQ(temp, 0);
}

// Product identity, slot, protected domain and host name.
static void case_product(void)
{
	load_row();
	check_string("hw.product.model", "product");
	check_int("hw.re.slotid", "slotid");
	check_int("hw.re.sd_psd_id", "psd");
	check_string("kern.tarno_hostname", "hostname");
	check_int("hw.product.simulation", "simulation");
	check_int("hw.product.chassis_max_fpc_slots", "fpcslots");
}

static int get_string(const char *name, char *buf, size_t size)
{
	size_t len = size;
	buf[0] = 0;
	int r = sysctlbyname(name, buf, &len, NULL, 0);
	if (r == 0 && len < size)
		buf[len] = 0;
	return r;
}

static int set_string(const char *name, const char *v)
{
	return sysctlbyname(name, NULL, NULL, v, strlen(v));
}

// The boot devices of a model with a boot-device table: the mask and
// next boot by name, unknown names, the default mask.
static void case_bootdevs(void)
{
	char v[8], got[128];
	load_row();
	if (row_value("bootdevs", v, sizeof(v)) == NULL) {
		// The generic PC keeps no boot devices: nothing is handed out.
		CHECK_EQ(get_string("machdep.bootdevs", got, sizeof(got)), 0);
		CHECK_EQ(strcmp(got, ""), 0);
		return;
	}
	static const struct {
		const char *write, *read;
	} masks[] = {
		{"disk,lan", "disk,lan"},
		{"lan,nosuch,compact-flash  ", "compact-flash,lan"},
		{"", "pcmcia-flash,compact-flash,disk,lan"},
	};
	for (size_t i = 0; i < sizeof(masks) / sizeof(masks[0]); i++) {
		CHECK_EQ(set_string("machdep.bootdevs", masks[i].write), 0);
		CHECK_EQ(get_string("machdep.bootdevs", got, sizeof(got)), 0);
		CHECKF(strcmp(got, masks[i].read) == 0, "\"%s\" read back as \"%s\"",
		       masks[i].write, got);
	}
	static const struct {
		const char *write, *read;
	} next[] = {{"disk", "disk"}, {"lan ", "lan"}, {"nosuch", "compact-flash"}};
	for (size_t i = 0; i < sizeof(next) / sizeof(next[0]); i++) {
		CHECK_EQ(set_string("machdep.nextbootdev", next[i].write), 0);
		CHECK_EQ(get_string("machdep.nextbootdev", got, sizeof(got)), 0);
		CHECKF(strcmp(got, next[i].read) == 0, "next \"%s\" read back as \"%s\"",
		       next[i].write, got);
	}
}

// The protected-domain version exchange and its list.
static void case_psd_versions(void)
{
	int old = -1, nv = 7 << 16 | 3;
	size_t len = sizeof(old);
	CHECK_EQ(sysctlbyname("hw.re.sd_psd_version", &old, &len, &nv, sizeof(nv)), 0);
	CHECK_EQ(old, 0);
	nv = 9 << 16 | 3;
	CHECK_EQ(sysctlbyname("hw.re.sd_psd_version", &old, &len, &nv, sizeof(nv)), 0);
	CHECK_EQ(old, 7);
	nv = 1 << 16 | 13;
	CHECKF(sysctlbyname("hw.re.sd_psd_version", &old, &len, &nv, sizeof(nv)) == -1 &&
		   errno == ENOENT, "index 13 accepted");
	char got[300], want[300] = "";
	CHECK_EQ(get_string("hw.re.sd_psd_versions", got, sizeof(got)), 0);
	for (int i = 0; i < 33; i++)
		strcat(want, i == 3 ? " 9 " : " 0 ");
	CHECKF(strcmp(got, want) == 0, "versions \"%s\"", got);
	// A buffer too small for the list: the copy's error, not success.
	char small[8];
	len = sizeof(small);
	CHECKF(sysctlbyname("hw.re.sd_psd_versions", small, &len, NULL, 0) == -1 &&
		   errno == ENOMEM, "a short buffer reported success");
	nv = 0 << 16 | 3;
	len = sizeof(old);
	CHECK_EQ(sysctlbyname("hw.re.sd_psd_version", &old, &len, &nv, sizeof(nv)), 0);
}

// Only chassisd writes the chassis serial id; a refused write keeps it.
static void case_chassis_serialid(void)
{
	char got[64];
	CHECKF(set_string("hw.chassis.serialid", "FAKE123") == -1 && errno == EPERM,
	       "a write from another program was kept");
	CHECK_EQ(get_string("hw.chassis.serialid", got, sizeof(got)), 0);
	CHECK_EQ(strcmp(got, ""), 0);
}

static void case_watchdog(void)
{
	char v[8];
	load_row();
	if (row_value("watchdog", v, sizeof(v)) == NULL)
		return;
	int t = 0;
	CHECK_EQ(set_int("machdep.watchdog", 60), 0);
	CHECK_EQ(get_int("machdep.watchdog", &t), 0);
	CHECK_EQ(t, 60);
	// -1 re-arms with the last time, and a read shows it.
	CHECK_EQ(set_int("machdep.watchdog", -1), 0);
	CHECK_EQ(get_int("machdep.watchdog", &t), 0);
	CHECK_EQ(t, 60);
	// Negative times other than -1 and -2, and times whose tick count
	// overflows, are refused and change nothing.
	static const int bad[] = {-3, -1000, 0x7fffffff, 0x2000000};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		CHECKF(set_int("machdep.watchdog", bad[i]) == -1 && errno == EINVAL,
		       "%d accepted", bad[i]);
		CHECK_EQ(get_int("machdep.watchdog", &t), 0);
		CHECK_EQ(t, 60);
	}
	CHECK_EQ(set_int("machdep.watchdog", 0), 0);
	CHECK_EQ(get_int("machdep.watchdog", &t), 0);
	CHECK_EQ(t, 0);
}

// A 2-second arm nobody renews: the soft countdown panics the machine.
static void case_dogpanic(void)
{
	char v[8];
	load_row();
	if (row_value("panic", v, sizeof(v)) == NULL)
		return;
	printf("@arming 2 s\n");
	CHECK_EQ(set_int("machdep.watchdog", 2), 0);
	sleep(15);
	CHECKF(0, "still running 15 s after a 2-second arm");
}

static void case_fmbb(void)
{
	int v = -1;
	CHECK_EQ(set_int("net.fmbb", 1), 0);
	CHECK_EQ(set_int("net.fmbb", 0), 0);
	CHECK_EQ(get_int("net.fmbb", &v), 0);
	CHECKF(v == 1, "net.fmbb is %d after 1 then 0", v);
}

// The board GPIO node: gpio=0, none; gpio=1, made for a record that names
// a board driver, which finds no chipset GPIO under QEMU: requests reach
// no driver and change nothing.
static void case_gpio(void)
{
	char v[8];
	load_row();
	if (row_value("gpio", v, sizeof(v)) == NULL)
		return;
	int fd = open("/dev/gpio", O_RDWR);
	if (atoi(v) == 0) {
		CHECKF(fd < 0 && errno == ENOENT, "gpio: fd %d errno %d", fd, errno);
		if (fd >= 0)
			close(fd);
		return;
	}
	T_REQUIRE(fd >= 0);
	uint32_t led[2] = {0, 7};
	CHECK_OK(ioctl(fd, 0xC0087002, led)); // get the power LED
	CHECK_EQ(led[1], 7);
	led[1] = 1;
	CHECK_OK(ioctl(fd, 0xC0087001, led)); // set it
	close(fd);
}

static const struct t_case cases[] = {
	{"model", case_model},
	{"product", case_product},
	{"bootdevs", case_bootdevs},
	{"psd_versions", case_psd_versions},
	{"chassis_serialid", case_chassis_serialid},
	{"watchdog", case_watchdog},
	{"fmbb", case_fmbb},
	{"gpio", case_gpio},
	{"dogpanic", case_dogpanic},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
