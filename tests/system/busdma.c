// The bus DMA and PCI routing nodes from user space: hw.busdma.total_bpages
// is the sum of every bounce zone's pages, each zone's leaves agree with
// each other and refuse writes (the boot's 8255x controller makes zone 0:
// its DMA tags ask for alignment), and hw.pci.irq_override_mask holds its
// default and is read-only.

#include <stdint.h>
#include <sys/sysctl.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "t.h"

static int read_int(const char *name, int *v)
{
	size_t len = sizeof *v;
	return sysctlbyname(name, v, &len, NULL, 0);
}

static void case_zones(void)
{
	int total = -1;
	CHECK_OK(read_int("hw.busdma.total_bpages", &total));
	CHECK(total >= 0);
	int sum = 0, zones = 0;
	for (int z = 0; z < 64; z++) {
		char name[64];
		int zt, fr, rs, ac, bounced, deferred, align, boundary;
		snprintf(name, sizeof name, "hw.busdma.zone%d.total_bpages", z);
		if (read_int(name, &zt) != 0) {
			CHECK_EQ(errno, ENOENT);
			break;
		}
		zones++;
#define LEAF(leaf, var)                                                        \
	snprintf(name, sizeof name, "hw.busdma.zone%d." leaf, z);             \
	CHECK_OK(read_int(name, &var))
		LEAF("free_bpages", fr);
		LEAF("reserved_bpages", rs);
		LEAF("active_bpages", ac);
		LEAF("total_bounced", bounced);
		LEAF("total_deferred", deferred);
		LEAF("alignment", align);
		LEAF("boundary", boundary);
#undef LEAF
		CHECK(fr >= 0 && rs >= 0 && ac >= 0 && bounced >= 0 && deferred >= 0);
		CHECK(fr + rs + ac <= zt);
		char low[32];
		size_t len = sizeof low;
		snprintf(name, sizeof name, "hw.busdma.zone%d.lowaddr", z);
		CHECK_OK(sysctlbyname(name, low, &len, NULL, 0));
		CHECK(strncmp(low, "0x", 2) == 0);
		int v = 1;
		snprintf(name, sizeof name, "hw.busdma.zone%d.total_bpages", z);
		CHECK(sysctlbyname(name, NULL, NULL, &v, sizeof v) == -1);
		sum += zt;
	}
	CHECK_EQ(sum, total);
	CHECK(zones > 0);
}

static void case_irq_override_mask(void)
{
	int mask = 0;
	CHECK_OK(read_int("hw.pci.irq_override_mask", &mask));
	CHECK_EQ(mask, 0xdef8);
	int v = 0xffff;
	CHECK(sysctlbyname("hw.pci.irq_override_mask", NULL, NULL, &v, sizeof v) == -1);
	CHECK_OK(read_int("hw.pci.irq_override_mask", &mask));
	CHECK_EQ(mask, 0xdef8);
}

static const struct t_case cases[] = {
    {"zones", case_zones},
    {"irq_override_mask", case_irq_override_mask},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
