// The routing-engine model on QEMU's generic PC and the CMOS routines on
// its real RTC NVRAM: the maker's checksum in registers 0x7d/0x7e moves
// by exactly the change of a kind-0 write and never on a kind-1 write.

#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/reboot.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/watchdog.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"

namespace {

u_char cmos(int reg) { return qvtre_cmos_in(reg, 0x70, 0x71); }

uint16_t cksum() { return (uint16_t)(cmos(0x7d) << 8 | cmos(0x7e)); }

// A register the generic PC's firmware leaves alone, put back afterwards
// with the checksum bytes.
struct Saved {
	u_char reg = cmos(0x52), hi = cmos(0x7d), lo = cmos(0x7e);
	~Saved()
	{
		qvtre_cmos_out(0x52, 0xff, reg, 0x70, 0x71, 1);
		qvtre_cmos_out(0x7d, 0xff, hi, 0x70, 0x71, 1);
		qvtre_cmos_out(0x7e, 0xff, lo, 0x70, 0x71, 1);
	}
};

} // namespace

KTEST(platform_cmos_checksum)
{
	Saved saved;
	struct {
		int mask, value;
	} rows[] = {{0xff, 0x10}, {0xff, 0xf3}, {0x0f, 0x05}, {0xf0, 0x00}, {0xff, 0x00}};
	for (auto &r : rows) {
		u_char before = cmos(0x52);
		uint16_t sum = cksum();
		qvtre_cmos_out(0x52, r.mask, r.value, 0x70, 0x71, 0);
		u_char after = cmos(0x52);
		KT_CHECK_EQ(after, (u_char)((before & ~r.mask) | (r.value & r.mask)));
		KT_CHECK_EQ(cksum(), (uint16_t)(sum + after - before));
	}
	// An unchanged byte leaves the sum as it was.
	uint16_t sum = cksum();
	qvtre_cmos_out(0x52, 0xff, cmos(0x52), 0x70, 0x71, 0);
	KT_CHECK_EQ(cksum(), sum);
	// Kind 1 never touches it.
	static const int kind1[] = {0x00, 0x5a, 0xff};
	for (int v : kind1) {
		qvtre_cmos_out(0x52, 0xff, v, 0x70, 0x71, 1);
		KT_CHECK_EQ(cmos(0x52), v);
		KT_CHECK_EQ(cksum(), sum);
	}
}

KTEST(platform_generic_pc)
{
	// Nothing answers at 0x243-0x247: the soft watchdog alone, armed.
	KT_CHECK(this_re == &tamsi_data);
	KT_CHECK_EQ(qvt_re_type, 0u);
	KT_CHECK(dogreset == soft_dogreset);
	KT_CHECK_EQ(this_re->get_nextboot(), 255);
	KT_CHECK(strcmp(re_model, "tamsi") == 0);
	KT_CHECK(wek->wek_product_prop_init == wq_product_prop_init);
	KT_CHECK_EQ(wek->wek_props->ext_resv_priv_range, 1);
	KT_CHECK_EQ(kern_sched_preemption, 1);
}

// Boot choices and a reboot reason kept in CMOS across a guest reboot,
// on the qzp board QEMU's SMBIOS tables describe (platform_boots.py boots
// it without -no-reboot and with ktest.cmos_reboot=1). The first boot
// writes them and a mark, and resets; the next one finds the reason
// decoded and its bit cleared.
KTEST(platform_cmos_reboot)
{
	int on = 0;
	if (!getenv_int("ktest.cmos_reboot", &on) || !on) {
		KT_SKIP("only in the reboot boot");
		return;
	}
	KT_CHECK(this_re == &re_qzp_lcc_16g_data);
	if (cmos(0x73) != 0xa5) {
		printf("platform_cmos_reboot: first boot\n");
		qvtre_cmos_out(0x73, 0xff, 0xa5, 0x70, 0x71, 1);
		this_re->set_bootdevs(0x0b);
		this_re->set_nextboot(3);
		qvtre_cmos_out(0x70, 0x1, 0x1, 0x70, 0x71, 1);
		qvtre_cmos_out(0x6f, 0x3f, 0x04, 0x70, 0x71, 1);
		cpu_reset();
	}
	printf("platform_cmos_reboot: second boot\n");
	qvtre_cmos_out(0x73, 0xff, 0, 0x70, 0x71, 1);
	KT_CHECK_EQ(this_re->get_bootdevs(), 0x0b);
	KT_CHECK_EQ(this_re->get_nextboot(), 3);
	KT_CHECK_EQ(qvt_reboot_reason, 0x80);
	KT_CHECK_EQ(cmos(0x70) & 0x3, 0);
	// The boot after reports the code of 0x6f.
	this_re->set_reboot_reason();
	KT_CHECK_EQ(qvt_reboot_reason, 0x04);
}
