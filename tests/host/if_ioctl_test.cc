// The classic interface ioctls on a socket: the flags word computed from a
// device and its unit, which unit a name selects, and which commands reach
// the socket's protocol (and under which code) or are refused.

#include <gtest/gtest.h>

#include "if_fixture.h"
#include "net/if/if_ioctl.h"
#include "net/lookup/ift.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

namespace {

struct ControlSeen {
	int calls;
	u_long cmd;
	ifl_t *unit;
} seen;

int record_control(struct socket *, u_long cmd, caddr_t, struct ifnet *ifp, struct thread *)
{
	seen.calls++;
	seen.cmd = cmd;
	seen.unit = (ifl_t *)ifp;
	return 0;
}

struct IfIoctl : iffix::Objects {
	struct domain dom{};
	struct pr_usrreqs usr{};
	struct protosw pr{};
	struct socket so{};

	void SetUp() override
	{
		iffix::Objects::SetUp();
		dom.dom_family = AF_LOCAL;
		usr.pru_control = record_control;
		pr.pr_domain = &dom;
		pr.pr_usrreqs = &usr;
		so.so_proto = &pr;
		seen = {};
	}
	// The flags word, or -1000 - errno.
	int flags_of(const char *name)
	{
		struct ifreq r{};
		strlcpy(r.ifr_name, name, sizeof r.ifr_name);
		r.ifr_ifru.ifru_flags = 0x7777;
		int e = ifioctl(&so, SIOCGIFFLAGS, (caddr_t)&r, nullptr);
		return e != 0 ? -1000 - e : (uint16_t)r.ifr_ifru.ifru_flags;
	}
	int request(const char *name, u_long cmd)
	{
		struct ifreq r{};
		strlcpy(r.ifr_name, name, sizeof r.ifr_name);
		return ifioctl(&so, cmd, (caddr_t)&r, nullptr);
	}
};

// Expected words worked out by hand from the rules: up 0x1 with a unit and
// no low down bit on device or unit; running 0x40 from the device state;
// 0x8000 unless configured 0x40; loopback 0x8 over point-to-point 0x10 over
// broadcast 0x2; 0x800 without the no-simplex state; 0x100 and 0x200 copied.
TEST_F(IfIoctl, FlagsWordFromDeviceAndUnit)
{
	struct {
		uint32_t ifd_flags;
		uint16_t devflags;
		bool unit;
		uint32_t ifl_flags;
		int want;
	} rows[] = {
	    {0, 0, true, 0, 0x8803},
	    {0x40 | 0x10 | 0x100 | 0x200, 0x2 | 0x4, true, 0, 0x0351},
	    {0x10, 0x100, true, 0, 0x8809},       // loopback before point-to-point
	    {0x42, 0, true, 0, 0x0802},           // a device down bit: not up
	    {0x40, 0, true, 0x8, 0x0802},         // a unit down bit: not up
	    {0x40, 0, true, 0x10, 0x0803},        // bits above 0xf keep it up
	    {0x40, 0x4, false, 0, 0x0002},        // no unit: device bits only
	    {0x40 | 0x300, 0, true, 0, 0x0b03},
	    {0x40 | 0x400 | 0x1000, 0x8 | 0x200, true, 0, 0x0803}, // other bits copied nowhere
	    // Down units: each rule alone, with no bit 0x1 from anywhere else.
	    {0x1, 0x1, true, 0, 0x8802},
	    {0x41, 0x2, true, 0, 0x0842},
	    {0x41, 0x100, true, 0, 0x0808},
	    {0x51, 0, true, 0, 0x0810},
	    {0x41 | 0x300, 0x4, true, 0, 0x0302},
	};
	int n = 0;
	for (auto &r : rows) {
		char name[16];
		snprintf(name, sizeof name, "ge%d", n++);
		SCOPED_TRACE(name);
		ifd_t *d = attached_dev(name);
		if (r.unit)
			attached_unit(d, 0, r.ifl_flags);
		d->ifd_flags = r.ifd_flags;
		d->ifd_devflags = r.devflags;
		EXPECT_EQ(r.want, flags_of(name));
		if (r.unit) {
			char full[20];
			snprintf(full, sizeof full, "%s.0", name);
			EXPECT_EQ(r.want, flags_of(full));
		}
	}
}

TEST_F(IfIoctl, NameSelectsTheUnit)
{
	ifd_t *d = attached_dev("fe0");
	attached_unit(d, 3, 0x1); // the first unit is down
	attached_unit(d, 5, 0);
	d->ifd_flags = 0x40;
	d->ifd_devflags = 0x4;
	struct {
		const char *name;
		int want;
	} rows[] = {
	    {"fe0", 0x2},   // no unit part: the first unit, down
	    {"fe0.3", 0x2},
	    {"fe0.5", 0x3},
	    {"fe0.7", 0x2}, // a unit that is not there: never up
	    {"fe0.", 0x2},  // a dot names unit 0, which is not there
	    {"fe9", -1000 - ENXIO},
	    {"fe0.x", -1000 - EINVAL},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.want, flags_of(r.name));
	}
}

// Both list commands list; a buffer of exactly one record's size gets
// nothing, since more than 76 bytes must remain.
TEST_F(IfIoctl, BothListFormsList)
{
	ifd_t *d = attached_dev("fe7");
	attached_unit(d, 1, 0);
	// The list starts at index 0, where start-up puts the local device
	// (which is never listed).
	ifd_t local{};
	strlcpy(local.ifd_name, ".local.", sizeof local.ifd_name);
	ASSERT_EQ(0, ift_insert(&ifdevtable, &local, 0));
	for (u_long cmd : {(u_long)SIOCGIFCONF, (u_long)OSIOCGIFCONF}) {
		SCOPED_TRACE(testing::Message() << std::hex << cmd);
		alignas(4) uint8_t buf[4096];
		memset(buf, 0xee, sizeof buf);
		struct ifconf c = {76, (caddr_t)buf};
		EXPECT_EQ(0, ifioctl(&so, cmd, (caddr_t)&c, nullptr));
		EXPECT_EQ(0, c.ifc_len);
		EXPECT_EQ(0xee, buf[0]);
		c = {(int32_t)sizeof buf, (caddr_t)buf};
		EXPECT_EQ(0, ifioctl(&so, cmd, (caddr_t)&c, nullptr));
		EXPECT_EQ(0, c.ifc_len % IFREQ_SIZE); // no addresses: plain records
		bool seen = false;
		for (int off = 0; off < c.ifc_len; off += IFREQ_SIZE) {
			if (strcmp((char *)buf + off, "fe7") != 0)
				continue;
			seen = true;
			// No link address and no unit address: an empty address
			// of length 16; the old form has a 16-bit family 0 there.
			const uint8_t want_new[16] = {16}, want_old[16] = {0, 0};
			EXPECT_EQ(0, memcmp(buf + off + IFREQ_NAMELEN,
					    cmd == SIOCGIFCONF ? want_new : want_old, 16));
		}
		EXPECT_TRUE(seen);
	}
	ift_remove(&ifdevtable, 0);
	// Without the device of index 0 there is no list.
	alignas(4) uint8_t buf[256];
	struct ifconf c = {(int32_t)sizeof buf, (caddr_t)buf};
	EXPECT_EQ(ENOENT, ifioctl(&so, SIOCGIFCONF, (caddr_t)&c, nullptr));
}

TEST_F(IfIoctl, CommandsReachTheProtocolOrAreRefused)
{
	ifd_t *d = attached_dev("fe1");
	ifl_t *u = attached_unit(d, 2, 0);
	attached_dev("fe2"); // no units
	struct {
		const char *name;
		u_long cmd;
		int want;
		u_long handed; // 0: the protocol is not asked
	} rows[] = {
	    {"fe1.2", 0xc04c690d, 0, 0xc04c6921},
	    {"fe1.2", 0xc04c690f, 0, 0xc04c6922},
	    {"fe1.2", 0xc04c6912, 0, 0xc04c6923},
	    {"fe1.2", 0xc04c6915, 0, 0xc04c6925},
	    {"fe1.2", 0xc04c6999, 0, 0xc04c6999}, // others pass unchanged
	    {"fe1", 0xc04c690d, 0, 0xc04c6921},   // the first unit
	    {"fe1.2", 0x804c690c, EOPNOTSUPP, 0},
	    {"fe1.2", 0x804c690e, EOPNOTSUPP, 0},
	    {"fe1.2", 0x804c6913, EOPNOTSUPP, 0},
	    {"fe1.2", 0x804c6916, EOPNOTSUPP, 0},
	    {"fe1.2", 0x804c6910, EOPNOTSUPP, 0},
	    {"fe1.2", 0x804c6918, EOPNOTSUPP, 0},
	    {"fe1.2", 0x804c6931, EOPNOTSUPP, 0},
	    {"fe1.2", 0x804c6932, EOPNOTSUPP, 0},
	    {"fe1.2", 0x804c6934, EOPNOTSUPP, 0},
	    {"fe1.2", 0x804c6936, EOPNOTSUPP, 0},
	    {"fe1.2", 0xc04c6917, EOPNOTSUPP, 0},
	    {"fe1.2", 0xc04c6933, EOPNOTSUPP, 0},
	    {"fe1.2", 0xc04c6935, EOPNOTSUPP, 0},
	    {"fe1.4", 0xc04c690d, ENXIO, 0},      // no such unit
	    {"fe2", 0xc04c6915, ENXIO, 0},
	    {"fe2", 0x804c690c, ENXIO, 0},        // no unit is checked before a set
	    {"fe3", 0xc04c690d, ENXIO, 0},        // no such device
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.name << " " << std::hex << r.cmd);
		seen = {};
		EXPECT_EQ(r.want, request(r.name, r.cmd));
		EXPECT_EQ(r.handed != 0 ? 1 : 0, seen.calls);
		if (r.handed != 0) {
			EXPECT_EQ(r.handed, seen.cmd);
			EXPECT_EQ(u, seen.unit);
		}
	}
	// A protocol without a control entry answers nothing but the flags.
	usr.pru_control = pru_control_notsupp;
	EXPECT_EQ(EOPNOTSUPP, request("fe1.2", 0xc04c690d));
	EXPECT_EQ(EOPNOTSUPP, request("fe2", 0xc04c690d));
	EXPECT_EQ(0x8802, flags_of("fe1.2") & ~0x1);
}

} // namespace
