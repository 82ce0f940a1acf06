// Boot devices: the names of the boot-device table, the boot mask and the
// next boot device as sysctls, the medium the system booted from, the
// root device on it, and a failed disk taken out of the boot list.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"

#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

int qvt_re_bdevstatus;
int hard_disk_only_config = 1;
int reboot_on_diskfail, failover_on_diskfail;
int qvt_reboot_on_disk_failure;
int qvt_re_bootsuccess;
int currbootdev_num = -1;
static const char root_slice_partition[] = "s1a";
static char bootmask_str[128];

} // extern "C"

static const struct vemor_bootdev *bootdevs(void)
{
	return vemor_bootdevs != nullptr ? vemor_bootdevs : vemor_bootdevs_standard;
}

extern "C" int vemor_num_bootdevs(void)
{
	int n = 0;
	for (const struct vemor_bootdev *d = bootdevs(); d->name != nullptr; d++)
		n++;
	return n;
}

extern "C" const char *vemor_bootnum_to_str(int num)
{
	for (const struct vemor_bootdev *d = bootdevs(); d->name != nullptr; d++)
		if (d->bootnum == num)
			return d->name;
	return "unknown";
}

extern "C" const struct vemor_bootdev *vemor_bootname_to_ent(const char *name, int len)
{
	size_t n = len < 0 ? strlen(name) : (size_t)len;
	for (const struct vemor_bootdev *d = bootdevs(); d->name != nullptr; d++)
		if (strlen(d->name) == n && strncmp(d->name, name, n) == 0)
			return d;
	return nullptr;
}

extern "C" const char *vemor_bootmask_to_str(int mask)
{
	size_t n = 0;
	bootmask_str[0] = '\0';
	for (const struct vemor_bootdev *d = bootdevs(); d->name != nullptr; d++)
		if (mask & d->mask)
			n += (size_t)snprintf(bootmask_str + n, sizeof bootmask_str - n, "%s%s",
					      n != 0 ? "," : "", d->name);
	return bootmask_str;
}

extern "C" int vemor_bootstr_to_mask(const char *text)
{
	int mask = 0;
	while (*text != '\0') {
		const char *e = strchr(text, ',');
		int len = e != nullptr ? (int)(e - text) : (int)strlen(text);
		const struct vemor_bootdev *d = vemor_bootname_to_ent(text, len);
		if (d != nullptr)
			mask |= (int)d->mask;
		text += len + (e != nullptr);
	}
	return mask;
}

extern "C" void qvt_set_bootdevs(int mask)
{
	if ((mask & 0xff) == 0)
		mask = this_re->default_bootdevs;
	if (qvt_re_type > 130 || (mask & 0xff) == 0) {
		kern_log(LOG_WARNING, "%s: bootdevs mask is 0, CMOS boot device mask not updated",
			 "qvt_set_bootdevs");
		return;
	}
	this_re->set_bootdevs(mask & 0xff);
}

static void strip_trailing_blanks(char *s)
{
	for (size_t n = strlen(s); n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' ||
					     s[n - 1] == '\n');
	     n--)
		s[n - 1] = '\0';
}

extern "C" void vemor_set_nextboot(const char *name, size_t size)
{
	char buf[64];
	strlcpy(buf, name, size < sizeof buf ? size : sizeof buf);
	strip_trailing_blanks(buf);
	const struct vemor_bootdev *d = vemor_bootname_to_ent(buf, -1);
	if (d == nullptr)
		d = vemor_bootname_to_ent("compact-flash", -1);
	this_re->set_nextboot(d != nullptr ? d->bootnum : 2);
}

// A string node: the text handed out (nothing when null) and, on a
// write, the new text in buf.
static int string_node(struct sysctl_req *req, const char *out, char *buf, size_t size,
		       bool *written)
{
	*written = false;
	int error = 0;
	if (out != nullptr)
		error = SYSCTL_OUT(req, out, strlen(out) + 1);
	if (error != 0 || req->newptr == nullptr)
		return error;
	size_t n = req->newlen - req->newidx;
	if (n >= size)
		return EINVAL;
	error = SYSCTL_IN(req, buf, n);
	if (error != 0)
		return error;
	buf[n] = '\0';
	*written = true;
	return 0;
}

static int sysctl_machdep_bootdevs(SYSCTL_HANDLER_ARGS)
{
	if (this_re == nullptr || this_re->get_bootdevs == unsupported_get_bootdevs)
		return 0;
	char buf[128];
	bool w;
	int error = string_node(req, vemor_bootmask_to_str(this_re->get_bootdevs()), buf,
				sizeof buf, &w);
	if (w) {
		strip_trailing_blanks(buf);
		qvt_set_bootdevs(vemor_bootstr_to_mask(buf));
	}
	return error;
}

static int sysctl_machdep_nextbootdev(SYSCTL_HANDLER_ARGS)
{
	if (this_re == nullptr)
		return 0;
	int n = this_re->get_nextboot();
	char buf[64];
	bool w;
	int error = string_node(req, n == 255 ? nullptr : vemor_bootnum_to_str(n), buf,
				sizeof buf, &w);
	if (w) {
		strip_trailing_blanks(buf);
		if (strcmp(buf, "disk") == 0 && this_re->max_boot_disks > 1)
			strlcpy(buf, "disk1", sizeof buf);
		vemor_set_nextboot(buf, sizeof buf);
	}
	return error;
}

static int sysctl_machdep_bootsuccess(SYSCTL_HANDLER_ARGS)
{
	int v = qvt_re_bootsuccess;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr || this_re == nullptr)
		return error;
	qvt_re_bootsuccess = this_re->set_boot_success(v);
	return 0;
}

// ---- The medium booted from ----

extern "C" void vemor_determine_currbootdev(void)
{
	if (this_re == nullptr)
		return;
	int mask = 0;
	int n = this_re->determine_currbootdev(&mask);
	if (n == 255)
		return;
	if (qvt_product_id == 0x502 && this_re->w52_bootdevs != nullptr)
		vemor_bootdevs = this_re->w52_bootdevs;
	const struct vemor_bootdev *t = bootdevs();
	int named = vemor_num_bootdevs();
	int m = 0;
	while (t[m].bootnum != -1 && t[m].bootnum != n)
		m++;
	int pick = m;
	// At most one pass over the named rows: m may be a row outside them.
	for (int i = m - 1, steps = 0; named > 0 && steps < named; steps++, i--) {
		if (i < 0)
			i = named - 1;
		if (i == m)
			break;
		if (mask & (int)t[i].mask) {
			pick = i;
			break;
		}
	}
	if (t[pick].name != nullptr)
		strlcpy(currbootdev, t[pick].name, sizeof currbootdev);
	else
		snprintf(currbootdev, sizeof currbootdev, "invalid-dev-%d", n);
	currbootdev_num = pick;
}

extern "C" void vemor_nextboot_current(void)
{
	if (this_re == nullptr || !(this_re->re_flags & RE_F_NEXTBOOT_CUR) || currbootdev_num < 0)
		return;
	const struct vemor_bootdev *d = &bootdevs()[currbootdev_num];
	if (d->name != nullptr)
		this_re->set_nextboot(d->bootnum);
}

#define RE_F_ROOT_ON_BOOTDEV 0x10000000u   // bit 28

extern "C" int vemor_set_rootdev_to_bootdev(char *buf, int size)
{
	static const char *const disks[] = {"ad0", "ad1", "ad2", "ad3", "da0", "da1"};
	if (this_re == nullptr || !(this_re->re_flags & RE_F_ROOT_ON_BOOTDEV) ||
	    currbootdev_num < 0)
		return 0;
	uint32_t disk = bootdevs()[currbootdev_num].disk;
	if (disk < 1 || disk > 6)
		return 0;
	const char *d = disks[disk - 1];
	char root[32];
	snprintf(root, sizeof root, "%s%s", d, root_slice_partition);
	snprintf(buf, (size_t)size, "ufs:/dev/%s", root);
	if (bootverbose)
		printf("Trying to create bootdev, rootpartition %s\n", root);
	for (int s = 1; s <= 4; s++)
		for (char p = 'a'; p <= 'h'; p++) {
			char name[32];
			snprintf(name, sizeof name, "%.3ss%d%c", d, s, p);
			struct cdev *dev = devfs_find(name);
			if (dev != nullptr)
				make_dev_alias(dev, "%ss%d%c", "bo0", s, p);
		}
	return 1;
}

// ---- Boot masks and failed disks ----

static int unit_bit(int unit)
{
	if (unit < 0 || unit >= 15 || this_re->bootunit_bit[unit] == 0xff)
		return 0;
	return 1 << this_re->bootunit_bit[unit];
}

extern "C" int platform_is_in_bootmask(int unit, int *bits)
{
	bits[0] = unit_bit(unit);
	bits[1] = (1 << unit) << 8;
	return 0;
}

extern "C" int vemor_is_in_bootmask(int unit)
{
	int mask = this_re->get_bootdevs();
	if (mask == 0)
		return 1;
	int bits[2] = {unit_bit(unit), (1 << unit) << 8};
	if (wek->wek_ops->is_in_bootmask != nullptr &&
	    wek->wek_ops->is_in_bootmask(unit, bits) != 0)
		return 1;
	if (!(bits[0] & mask))
		qvt_re_bdevstatus |= bits[1];
	return bits[0] & mask;
}

static int switchover_requested, reboot_requested;
static struct callout diskfail_callout;

// A second request keeps the first: the earlier decision stands.
static void delayed_reboot_or_halt_on_diskfail(void *)
{
	const char *what = qvt_reboot_on_disk_failure == 1 ? "reboot" : "halt";
	if (qvt_reboot_on_disk_failure != 0) {
		printf("%s: A %s request was already made ?\n", "delayed_reboot_or_halt_on_diskfail",
		       what);
		return;
	}
	qvt_reboot_on_disk_failure = reboot_on_diskfail;
	printf("Delayed %s requested due to disk failure\n",
	       reboot_on_diskfail == 1 ? "Reboot" : "Halt");
}

static void request_switchover_on_diskfail(void)
{
	if (switchover_requested || qvt_kernel_caps[QVT_CAP_MASTER] == 0 || !failover_on_diskfail)
		return;
	switchover_requested = 1;
	mastership_relinquish(0);
	qvt_switchover_on_failure = 1;
	printf("Switchover requested due to disk failure\n");
}

static void request_reboot_on_diskfail(void)
{
	if (reboot_requested || reboot_on_diskfail == 0)
		return;
	reboot_requested = 1;
	if (switchover_requested) {
		callout_init(&diskfail_callout, 0);
		callout_reset(&diskfail_callout, 60 * hz, delayed_reboot_or_halt_on_diskfail, nullptr);
		return;
	}
	qvt_reboot_on_disk_failure = reboot_on_diskfail;
	printf("%s requested due to disk failure\n", reboot_on_diskfail == 1 ? "Reboot" : "Halt");
}

#define RE_F_DISK_FAILOVER 0x00100000u   // bit 20

static bool mask_keeps_boot_device(int mask)
{
	int keep = unit_bit(6);
	if (this_re->max_boot_disks > 1)
		keep |= unit_bit(11) | unit_bit(12);
	else
		keep |= unit_bit(10);
	return (mask & keep) != 0;
}

extern "C" void vemor_remove_from_bootmask(int unit)
{
	if (this_re == nullptr || !(this_re->re_flags & RE_F_DISK_FAILOVER) || unit < 0 ||
	    unit >= 15)
		return;
	if (qvt_re_bdevstatus & (1 << unit))
		return;
	qvt_re_bdevstatus |= 1 << unit;
	int mask = this_re->get_bootdevs() & ~unit_bit(unit);
	int ad = 0;
	while (ad < 4 && this_re->ad_boot_unit[ad] != (uint32_t)unit)
		ad++;
	if (hard_disk_only_config == 0 && mask_keeps_boot_device(mask)) {
		this_re->set_bootdevs(mask);
		printf("ad%d removed from the boot list\n", ad);
	} else {
		printf("ad%d not removed from the boot list as there will be no boot device for "
		       "the next boot\n",
		       ad);
	}
	request_switchover_on_diskfail();
	request_reboot_on_diskfail();
}

// For the host tests: the once-only requests start again.
extern "C" void qvt_bootdev_reset(void)
{
	switchover_requested = reboot_requested = 0;
	qvt_reboot_on_disk_failure = 0;
	qvt_re_bdevstatus = 0;
}

SYSCTL_PROC(_machdep, OID_AUTO, bootdevs, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
	    sysctl_machdep_bootdevs, "A", "Boot devices");
SYSCTL_PROC(_machdep, OID_AUTO, nextbootdev, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
	    sysctl_machdep_nextbootdev, "A", "Next boot device");
SYSCTL_PROC(_machdep, OID_AUTO, bootsuccess, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_machdep_bootsuccess, "I", "Boot success");
SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, bdevstatus, CTLFLAG_RD, &qvt_re_bdevstatus, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, hard_disk_only_config, CTLFLAG_RD, &hard_disk_only_config, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, reboot_on_diskfail, CTLFLAG_RW, &reboot_on_diskfail, 0,
	   "Enable reboot on hard disk failure");
SYSCTL_INT(_hw_re, OID_AUTO, failover_on_diskfail, CTLFLAG_RW, &failover_on_diskfail, 0,
	   "Enable failover on hard disk failure");
