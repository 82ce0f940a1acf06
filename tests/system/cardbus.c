// CardBus from user space: with the bridge model module loaded
// (tests/system/modules/cbbmodel.cc) the device tree of hw.bus.devices
// shows the bridge, its CardBus bus and the inserted card's function
// with its identifiers, and the hw.cbb and hw.cardbus settings read
// (and, for root, write) as documented.

#include <stdio.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

// Two independent cases drive the kernel through sysctl. The tree case loads the model module,
// then repeatedly fills the shared devs array and follows parent handles from bridge to bus to
// card function until the function appears. Pointers it gets from the lookup point into devs, so
// the next read of the tree overwrites what they show. The settings case reads defaults through
// helpers that report their own failures, and writes values that leave the settings as it found
// them.
int kldload(const char *file);

struct u_businfo {
	int ub_version;
	int ub_generation;
};

// The kernel copies raw bytes into this record, so field order, sizes and padding must match its
// own layout.
struct u_device {
	unsigned long dv_handle;
	unsigned long dv_parent;
	char dv_name[32];
	char dv_desc[32];
	char dv_drivername[32];
	char dv_pnpinfo[128];
	char dv_location[128];
	unsigned int dv_devflags;
	unsigned short dv_flags;
	unsigned short dv_pad;
	int dv_state;
};

#define MAXDEV 256
static struct u_device devs[MAXDEV];

// The whole tree at one generation; the count, or -1.
static int read_tree(void)
{
	struct u_businfo ub;
	size_t len = sizeof(ub);
	if (sysctlbyname("hw.bus.info", &ub, &len, NULL, 0) != 0)
		return -1;
	// The name takes three elements of mib; the generation goes in mib[3] and the device index in
	// mib[4], so the call passes a length of 5.
	int mib[8];
	size_t miblen = 6;
	if (sysctlnametomib("hw.bus.devices", mib, &miblen) != 0)
		return -1;
	mib[miblen] = ub.ub_generation;
	int n = 0;
	for (; n < MAXDEV; n++) {
		mib[miblen + 1] = n;
		// sysctl overwrites len with the size it returned, so it is set again for each device.
		len = sizeof(devs[n]);
		// Any error ends the walk, and n is then the number of records read before it.
		if (sysctl(mib, (u_int)miblen + 2, &devs[n], &len, NULL, 0) != 0)
			break;
	}
	return n;
}

// Returns the first match in array order; a null driver or pnp, or a zero parent, matches
// everything, and pnp may be any substring.
static const struct u_device *find(int n, const char *driver,
				   unsigned long parent, const char *pnp)
{
	for (int i = 0; i < n; i++) {
		if (driver && strcmp(devs[i].dv_drivername, driver) != 0)
			continue;
		if (parent && devs[i].dv_parent != parent)
			continue;
		if (pnp && !strstr(devs[i].dv_pnpinfo, pnp))
			continue;
		return &devs[i];
	}
	return NULL;
}

static void case_tree(void)
{
	int rc = kldload("/boot/modules/cbbmodel.ko");
	CHECKF(rc >= 0, "kldload: %s", strerror(errno));
	const struct u_device *fn = NULL, *bus = NULL, *br = NULL;
	// The card goes in on the bridge's thread; give it time.
	for (int tries = 0; tries < 30 && fn == NULL; tries++) {
		int n = read_tree();
		CHECK(n > 0);
		// The model's bridge among any others (pccmodel's).
		for (int i = 0; i < n && fn == NULL; i++) {
			if (strcmp(devs[i].dv_drivername, "cbb") != 0)
				continue;
			// With several bridges, br and bus keep the last one tried unless a card function ends
			// the search.
			br = &devs[i];
			bus = find(n, "cardbus", br->dv_handle, NULL);
			fn = bus ? find(n, NULL, bus->dv_handle,
					"vendor=0x1234 device=0xcb20")
				 : NULL;
		}
		if (fn == NULL) {
			// Thirty tries at half a second each wait about 15 seconds at most.
			struct timespec half = {0, 500000000};
			nanosleep(&half, NULL);
		}
	}
	CHECK(br != NULL);
	CHECK(bus != NULL);
	CHECK(fn != NULL);
	if (br)
		CHECKF(strcmp(br->dv_desc, "TI1225 PCI-CardBus Bridge") == 0,
		       "desc %s", br->dv_desc);
	if (bus)
		CHECKF(strcmp(bus->dv_desc, "CardBus bus") == 0, "desc %s",
		       bus->dv_desc);
	if (fn)
		CHECKF(strstr(fn->dv_location, "slot=0") != NULL, "location %s",
		       fn->dv_location);
}

static unsigned long get_ulong(const char *name)
{
	unsigned long v = 0;
	size_t len = sizeof(v);
	CHECKF(sysctlbyname(name, &v, &len, NULL, 0) == 0, "%s: %s", name,
	       strerror(errno));
	CHECK(len == sizeof(v));
	return v;
}

static int get_int(const char *name)
{
	// Starts at -1 so that a failed read cannot pass for a setting of 0.
	int v = -1;
	size_t len = sizeof(v);
	CHECKF(sysctlbyname(name, &v, &len, NULL, 0) == 0, "%s: %s", name,
	       strerror(errno));
	return v;
}

static void case_settings(void)
{
	CHECK(get_ulong("hw.cbb.start_memory") == 0xf8000000ul);
	CHECK(get_ulong("hw.cbb.start_16_io") == 0x100);
	CHECK(get_ulong("hw.cbb.start_32_io") == 0x1000);
	CHECK(get_ulong("hw.cbb.debug") == 0);
	CHECK(get_int("hw.cardbus.debug") == 0);
	CHECK(get_int("hw.cardbus.cis_debug") == 0);
	int one = 1, zero = 0;
	CHECK(sysctlbyname("hw.cardbus.cis_debug", NULL, NULL, &one, sizeof(one)) == 0);
	CHECK(get_int("hw.cardbus.cis_debug") == 1);
	// Puts back the 0 that the check above expects, so the case can run again.
	CHECK(sysctlbyname("hw.cardbus.cis_debug", NULL, NULL, &zero, sizeof(zero)) == 0);
	// Writes the value already there: this shows the write is accepted without moving the window.
	unsigned long mem = 0xf8000000ul;
	CHECK(sysctlbyname("hw.cbb.start_memory", NULL, NULL, &mem, sizeof(mem)) == 0);
	CHECK(get_ulong("hw.cbb.start_memory") == 0xf8000000ul);
}

static const struct t_case cases[] = {
	{"tree", case_tree},
	{"settings", case_settings},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
