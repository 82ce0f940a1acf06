// The ICH SMBus host QEMU's q35 machine has, through the kernel's SMBus
// entry points: its EEPROMs at 0x50-0x57, an absent device, the command
// protocol's limit and the product cookie the platform code reads back.
// Run by the "smb-q35" configurations; "ktest.ichsmb_polled=1" makes the
// running model the one that takes the polled variant before attach.

#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "dev/ctlboard/smb.h"
#include "dev/ctlboard/smbus_if.h"
#include "sys/bus.h"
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
	// The byte protocol: a send-byte sets the EEPROM's pointer, then
	// receive-bytes read on from it (no command byte either way).
	uint8_t ptr = 0x20, seq[3] = {};
	KT_CHECK(smb_ctlr_write(0x53, 0, SMB_F_BYTE, 1, &ptr) == 0);
	KT_CHECK(smb_ctlr_read(0x53, 0x7f, SMB_F_BYTE, 3, seq) == 0);
	if (!(seq[0] == 0x53 && seq[1] == 0xC3 && seq[2] == 0x3C))
		ktest_fail(kt__, __FILE__, __LINE__, "receive-bytes %02x %02x %02x", seq[0], seq[1],
			   seq[2]);
	KT_CHECK(smb_ctlr_get_stats(&b) == 0);
	KT_CHECK(b.read_bytes == a.read_bytes + 7 * 5 + 3);
	KT_CHECK(b.write_bytes == a.write_bytes + 7 * 5 + 1);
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

// The generic method set of the ICH host, called as a child bus would,
// against the same EEPROMs: every protocol, an absent slave, bad counts.
KTEST(smb_ich_methods)
{
	if (!on_q35())
		KT_SKIP("q35 only");
	devclass_t dc = devclass_find("ichsmb");
	device_t dev = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	KT_REQUIRE(dev != nullptr);
	KT_CHECK(SMBUS_CALLBACK(dev, SMB_REQUEST_BUS, nullptr) == SMB_ENOERR);
	KT_CHECK(SMBUS_CALLBACK(dev, SMB_RELEASE_BUS, nullptr) == SMB_ENOERR);
	KT_CHECK(SMBUS_CALLBACK(dev, 7, nullptr) == SMB_EINVAL);
	KT_CHECK(SMBUS_QUICK(dev, 0x51, SMB_QWRITE) == SMB_ENOERR);
	KT_CHECK(SMBUS_QUICK(dev, 0x30, SMB_QWRITE) == SMB_ENOACK);
	KT_CHECK(SMBUS_QUICK(dev, 0x51, 2) == SMB_EINVAL);

	char b = 0;
	KT_CHECK(SMBUS_WRITEB(dev, 0x51, 0x40, 0x77) == 0);
	KT_CHECK(SMBUS_READB(dev, 0x51, 0x40, &b) == 0);
	KT_CHECK(b == 0x77);
	short w = 0;
	KT_CHECK(SMBUS_WRITEW(dev, 0x51, 0x42, 0x1234) == 0);
	KT_CHECK(SMBUS_READW(dev, 0x51, 0x42, &w) == 0);
	KT_CHECK(w == 0x1234);
	KT_CHECK(SMBUS_READB(dev, 0x51, 0x42, &b) == 0);
	KT_CHECK(b == 0x34); // low byte first
	// Send-byte sets the EEPROM's pointer, receive-byte reads there.
	KT_CHECK(SMBUS_SENDB(dev, 0x51, 0x40) == 0);
	b = 0;
	KT_CHECK(SMBUS_RECVB(dev, 0x51, &b) == 0);
	KT_CHECK(b == 0x77);
	KT_CHECK(SMBUS_READB(dev, 0x30, 0, &b) == SMB_ENOACK);

	char blk[33] = {1, 2, 3, 4};
	u_char n = 0;
	KT_CHECK(SMBUS_BWRITE(dev, 0x52, 0x60, 0, blk) == SMB_EINVAL);
	KT_CHECK(SMBUS_BWRITE(dev, 0x52, 0x60, 33, blk) == SMB_EINVAL);
	KT_CHECK(SMBUS_BREAD(dev, 0x52, 0x60, &n, blk) == SMB_EINVAL);
	n = 33;
	KT_CHECK(SMBUS_BREAD(dev, 0x52, 0x60, &n, blk) == SMB_EINVAL);
	// A block goes out as its count and bytes; reading it back takes the
	// count from the device and stops there.
	KT_CHECK(SMBUS_BWRITE(dev, 0x52, 0x60, 4, blk) == 0);
	char in[32] = {};
	n = 32;
	int e = SMBUS_BREAD(dev, 0x52, 0x60, &n, in);
	if (!(e == 0 && n == 4 && memcmp(in, blk, 4) == 0))
		ktest_fail(kt__, __FILE__, __LINE__, "bread %d n %u: %d %d %d %d", e, n, in[0], in[1],
			   in[2], in[3]);
	n = 2;
	KT_CHECK(SMBUS_BREAD(dev, 0x52, 0x60, &n, in) == 0);
	KT_CHECK(n == 2);
	short r = 0;
	e = SMBUS_PCALL(dev, 0x53, 0x10, 0x0102, &r);
	if (e != 0 && e != SMB_ENOACK && e != SMB_EBUSERR)
		ktest_fail(kt__, __FILE__, __LINE__, "pcall %d", e);
}
