// The ICH SMBus host QEMU's q35 machine has, through the kernel's SMBus
// entry points: its EEPROMs at 0x50-0x57, an absent device, the command
// protocol's limit and the product cookie the platform code reads back.
// Run by the "smb-q35" configurations; "ktest.ichsmb_polled=1" makes the
// running model the one that takes the polled variant before attach.

#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "dev/ctlboard/smb.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"

extern "C" {
extern int ichsmb_polled_model_id;
int ichsmb_ctlr_read(int, int, int, int, uint8_t *);
int ichsmb_ctlr_read_poll(int, int, int, int, uint8_t *);
}

namespace {

bool on_q35()
{
	int on = 0;
	return getenv_int("ktest.smb_q35", &on) && on;
}

bool polled()
{
	int on = 0;
	return getenv_int("ktest.ichsmb_polled", &on) && on;
}

void select_polled(const void *)
{
	if (polled() && this_re != nullptr)
		ichsmb_polled_model_id = this_re->model_id;
}

} // namespace

// Before the drivers stage, so the controller's attach sees it.
SYSINIT(ktest_ichsmb_polled, (enum sysinit_sub_id)0x3000000, SI_ORDER_ANY, select_polled, nullptr);

KTEST(smb_ich_eeproms)
{
	if (!on_q35())
		KT_SKIP("q35 only");
	KT_CHECK(smb_ctlr_read_vec == (polled() ? ichsmb_ctlr_read_poll : ichsmb_ctlr_read));
	struct bus_stats a = {}, b = {};
	KT_CHECK(smb_ctlr_get_stats(&a) == 0);
	for (int addr = 0x50; addr <= 0x56; addr++) {
		uint8_t out[3] = {(uint8_t)addr, 0xC3, 0x3C}, in[3] = {};
		KT_CHECK(smb_ctlr_write(addr, 0x20, 0, 3, out) == 0);
		KT_CHECK(smb_ctlr_read(addr, 0x20, 0, 3, in) == 0);
		KT_CHECK(memcmp(in, out, 3) == 0);
		uint8_t w[2] = {0x11, 0x22}, r[2] = {};
		KT_CHECK(smb_ctlr_write(addr, 0x30, SMB_F_CMD, 2, w) == 0);
		KT_CHECK(smb_ctlr_read(addr, 0x30, SMB_F_CMD, 2, r) == 0);
		KT_CHECK(r[0] == 0x11 && r[1] == 0x22);
	}
	KT_CHECK(smb_ctlr_get_stats(&b) == 0);
	KT_CHECK(b.read_bytes == a.read_bytes + 7 * 5);
	KT_CHECK(b.write_bytes == a.write_bytes + 7 * 5);
	// No device at 0x30: the controller's device error, counted.
	uint8_t x = 0;
	KT_CHECK(smb_ctlr_read(0x30, 0, 0, 1, &x) == 4);
	KT_CHECK(smb_ctlr_read(0x30, 0, SMB_F_QUIET, 1, &x) == 4);
	KT_CHECK(smb_ctlr_get_stats(&b) == 0);
	KT_CHECK(b.target_ack_timeouts == a.target_ack_timeouts + 2);
	uint8_t three[3];
	KT_CHECK(smb_ctlr_read(0x50, 0, SMB_F_CMD | SMB_F_QUIET, 3, three) == 1);
}

// The product cookie written to 0x57 is what the platform reads back.
KTEST(smb_ich_product_cookie)
{
	if (!on_q35())
		KT_SKIP("q35 only");
	uint8_t cookie[116], back[116];
	for (int i = 0; i < 116; i++)
		cookie[i] = (uint8_t)(i * 3);
	cookie[4] = 0x05;
	cookie[5] = 0x1d;
	KT_CHECK(smb_ctlr_write(0x57, 0, 0, 116, cookie) == 0);
	KT_CHECK(vemor_get_router_model(back) == 0x051d);
	KT_CHECK(memcmp(back, cookie, 116) == 0);
}
