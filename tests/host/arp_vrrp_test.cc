// ARP's 802-filter maintenance and the VRRP answer rule: multicast group
// prefixes as rows (MACs and prefix lengths worked out by hand), the
// device told of entries it programs and a refused add undone, units ARP
// leaves alone, and which MAC answers for a VRRP address.

#include <gtest/gtest.h>

#include <cstring>

#include "net/link/if_i802.h"
#include "net/if/if_var.h"
#include "netinet/if_arp.h"
#include "sys/errno.h"
#include "sys/malloc.h"

extern "C" int arp_mfilter(iff_t *iff, int op, void *req);

namespace {

const uint8_t OWN[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};

int calls[4], refuse;
uint8_t last_mac[6];

int device_mfilter(ifd_t *, void *req, const uint8_t *mac)
{
	uint32_t op;
	memcpy(&op, req, 4);
	if (op < 4)
		calls[op]++;
	memcpy(last_mac, mac, 6);
	return op == 1 ? refuse : 0;
}

struct Unit {
	ifd_t d{};
	ifl_t l{};
	iff_t f{};
	struct i802_filter filt;
	Unit(uint8_t media = 3)
	{
		EXPECT_EQ(i802_filter_init(&filt, OWN, M_NOWAIT), 0);
		d.ifd_media.ifm_type = media;
		d.ifd_i802_filter = &filt;
		d.ifd_procs.mfilter = device_mfilter;
		strcpy(d.ifd_name, "fxp0");
		l.ifl_dev = &d;
		f.iff_ifl = &l;
		memset(calls, 0, sizeof calls);
		refuse = 0;
	}
	~Unit() { i802_filter_free(&filt); }
	int mfilter(int op, int plen, const uint8_t g[4])
	{
		uint32_t req[2] = {(uint32_t)plen, 0};
		memcpy(&req[1], g, 4);
		return arp_mfilter(&f, op, req);
	}
	// The stored entry covering mac: its prefix length, or -1.
	int plen_of(const uint8_t mac[6])
	{
		struct i802_entry *e = i802_filter_match(&filt, mac);
		return e != nullptr ? e->ie_plen : -1;
	}
};

TEST(ArpMfilter, GroupPrefixRows)
{
	static const struct {
		const char *what;
		int op, plen;
		uint8_t group[4];
		int err, bits;
		uint8_t mac[6];   // the stored prefix, masked
	} rows[] = {
	    {"host group", 1, 32, {239, 1, 2, 3}, 0, 48, {0x01, 0, 0x5e, 0x01, 0x02, 0x03}},
	    {"the 24th bit is not mapped", 1, 32, {239, 129, 2, 4}, 0, 48,
	     {0x01, 0, 0x5e, 0x01, 0x02, 0x04}},
	    {"/24: 40 bits", 1, 24, {239, 1, 7, 0}, 0, 40, {0x01, 0, 0x5e, 0x01, 0x07, 0}},
	    {"/20: 36 bits, half a byte", 1, 20, {239, 3, 0xf0, 0}, 0, 36,
	     {0x01, 0, 0x5e, 0x03, 0xf0, 0}},
	    {"/31: 47 bits", 1, 31, {239, 1, 2, 2}, 0, 47, {0x01, 0, 0x5e, 0x01, 0x02, 0x02}},
	    {"/9: 25 bits", 1, 9, {232, 0, 0, 0}, 0, 25, {0x01, 0, 0x5e, 0, 0, 0}},
	    {"/8: the 25-bit block", 1, 8, {239, 0, 0, 0}, 0, 25, {0x01, 0, 0x5e, 0, 0, 0}},
	    {"/4: the 25-bit block", 1, 4, {224, 0, 0, 0}, 0, 25, {0x01, 0, 0x5e, 0, 0, 0}},
	    {"prefix length 3", 1, 3, {224, 0, 0, 0}, EINVAL, -1, {}},
	    {"prefix length 33", 1, 33, {239, 1, 2, 3}, EINVAL, -1, {}},
	    {"not a group", 1, 32, {10, 0, 0, 1}, EINVAL, -1, {}},
	    {"unknown operation", 2, 32, {239, 1, 2, 3}, EINVAL, -1, {}},
	};
	for (const auto &r : rows) {
		Unit u;
		EXPECT_EQ(u.mfilter(r.op, r.plen, r.group), r.err) << r.what;
		if (r.err != 0) {
			EXPECT_EQ(calls[1], 0) << r.what;
			continue;
		}
		EXPECT_EQ(u.plen_of(r.mac), r.bits) << r.what;
		EXPECT_EQ(calls[1], 1) << r.what;
		EXPECT_EQ(0, memcmp(last_mac, r.mac, 6)) << r.what;
		// Removing it takes it out and tells the device.
		EXPECT_EQ(u.mfilter(3, r.plen, r.group), 0) << r.what;
		EXPECT_EQ(calls[3], 1) << r.what;
		EXPECT_NE(u.plen_of(r.mac), r.bits) << r.what;
	}
}

// A second join of a covered prefix does not reprogram the device; a
// device that refuses an add leaves nothing behind.
TEST(ArpMfilter, DeviceHearsOnlyWhatItProgramsAndRefusalsAreUndone)
{
	Unit u;
	const uint8_t g[4] = {239, 1, 2, 3};
	const uint8_t mac[6] = {0x01, 0, 0x5e, 0x01, 0x02, 0x03};
	ASSERT_EQ(u.mfilter(1, 32, g), 0);
	ASSERT_EQ(u.mfilter(1, 32, g), 0);
	EXPECT_EQ(calls[1], 1);
	Unit v;
	refuse = EIO;
	EXPECT_EQ(v.mfilter(1, 32, g), EIO);
	EXPECT_EQ(v.plen_of(mac), -1);
	refuse = EIO;
	EXPECT_EQ(arp_add_mac(&v.d, mac, &v.l), EIO);
	EXPECT_EQ(v.plen_of(mac), -1);
}

// Published MACs go into the filter except on units ARP leaves alone.
TEST(ArpMfilter, PublishedMacsAndTheUnitsLeftAlone)
{
	const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	for (uint8_t media : {3, 9, 24}) {
		Unit u(media);
		EXPECT_EQ(arp_add_mac(&u.d, mac, &u.l), 0);
		bool kept = media == 3;
		EXPECT_EQ(u.plen_of(mac), kept ? 48 : -1) << (int)media;
		EXPECT_EQ(arp_delete_mac(&u.d, mac, &u.l), 0);
		EXPECT_EQ(u.plen_of(mac), -1);
	}
}

TEST(ArpVrrp, AnswerRule)
{
	static const struct {
		uint8_t state, group;
		int answer, vmac;
	} rows[] = {{1, 7, 1, 1}, {1, 255, 1, 1}, {4, 7, 1, 0}, {2, 7, 0, 0}, {3, 7, 0, 0},
		    {0, 7, 0, 0}};
	for (const auto &r : rows) {
		ifa_t ifa{};
		ifa.ifa_vrrp_state = r.state;
		ifa.ifa_vrrp_group = r.group;
		int use = -1;
		uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
		EXPECT_EQ(serve_vrrp_arp_request(&ifa, &use, mac), r.answer) << (int)r.state;
		EXPECT_EQ(use, r.vmac) << (int)r.state;
		if (r.vmac) {
			const uint8_t want[6] = {0, 0, 0x5e, 0, 1, r.group};
			EXPECT_EQ(0, memcmp(mac, want, 6));
		}
	}
}

} // namespace
