// Boot devices on the re_30 model across a real guest reset: written by
// name through the sysctls the daemons use, kept by the model's CMOS
// hooks, and read back on the next boot as the medium booted from.

#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"
#include "sys/reboot.h"

namespace {

int set_string(const char *name, const char *v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, v, strlen(v), nullptr, 0);
}

int get_string(const char *name, char *buf, size_t size)
{
	size_t len = size;
	int error = kernel_sysctlbyname(curthread, name, buf, &len, nullptr, 0, nullptr, 0);
	if (error == 0)
		buf[len < size ? len : size - 1] = '\0';
	return error;
}

u_char cmos(int reg) { return qvtre_cmos_in(reg, 0x70, 0x71); }

} // namespace

// Run by platform_boots.py with ktest.bootdev_reboot=1 on re_30's SMBIOS
// strings, without -no-reboot.
KTEST(qvt_bootdev_reboot)
{
	int on = 0;
	if (!getenv_int("ktest.bootdev_reboot", &on) || !on) {
		KT_SKIP("only in the reboot boot");
		return;
	}
	KT_CHECK(this_re == &re_30_data);
	char got[128];
	if (cmos(0x73) != 0x5a) {
		printf("qvt_bootdev_reboot: first boot\n");
		KT_CHECK_EQ(set_string("machdep.bootdevs", "disk,lan"), 0);
		KT_CHECK_EQ(get_string("machdep.bootdevs", got, sizeof got), 0);
		KT_CHECK_EQ(strcmp(got, "disk,lan"), 0);
		KT_CHECK_EQ(set_string("machdep.bootdevs", "compact-flash,disk"), 0);
		KT_CHECK_EQ(this_re->get_bootdevs(), 0x6);
		KT_CHECK_EQ(set_string("machdep.nextbootdev", "disk"), 0);
		KT_CHECK_EQ(this_re->get_nextboot(), 1);
		qvtre_cmos_out(0x73, 0xff, 0x5a, 0x70, 0x71, 1);
		cpu_reset();
	}
	printf("qvt_bootdev_reboot: second boot\n");
	qvtre_cmos_out(0x73, 0xff, 0, 0x70, 0x71, 1);
	KT_CHECK_EQ(get_string("machdep.bootdevs", got, sizeof got), 0);
	KT_CHECK_EQ(strcmp(got, "compact-flash,disk"), 0);
	KT_CHECK_EQ(get_string("machdep.nextbootdev", got, sizeof got), 0);
	KT_CHECK_EQ(strcmp(got, "disk"), 0);
	// Next boot "disk" with disk and compact-flash in the mask: the BIOS
	// tried the row before disk first.
	KT_CHECK_EQ(strcmp(currbootdev, "compact-flash"), 0);
	KT_CHECK_EQ(currbootdev_num, 1);
}
