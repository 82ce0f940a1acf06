// The CardBus bridge on host models: the chip table and each family's
// set-up writes against tests/host/cbb_ref.py, CardBus window placement,
// voltage selection and socket power on a socket model, and the child
// resource rules (memory moved up and aligned, the interrupt refused,
// a record that cannot be kept gives the resource back).

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bus_fixture.h"
#include "cbb_ref.h"
#include "fake_bios.h"
#include "fake_bus_space.h"
#include "fakes.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "dev/exca/excavar.h"
#include "dev/pccbb/pccbbreg.h"
#include "dev/pccbb/pccbbvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"

namespace {

constexpr uint32_t kBlock = 0x50000000;   // the socket register block

struct Log {
	int reg, width;
	uint32_t value;
	bool operator==(const Log &o) const
	{
		return reg == o.reg && width == o.width && value == o.value;
	}
};

// The PCI bus the bridge sits on: a configuration space, a write log,
// and address space for the bridge's requests.
struct Bus {
	uint8_t cfg[256] = {};
	std::vector<Log> log;
	struct rman mem = {}, irq = {};
	u_long last_start = 0, last_end = 0, last_count = 0;
	u_int last_flags = 0;
	int fail_record = 0;   // the allocation after the next one fails
};
Bus *bus;

uint32_t cfg_r(int reg, int width)
{
	uint32_t v = 0;
	for (int i = 0; i < width; i++)
		v |= (uint32_t)bus->cfg[reg + i] << (8 * i);
	return v;
}

uint32_t b_read(device_t, device_t, int reg, int width)
{
	return cfg_r(reg, width);
}
void b_write(device_t, device_t, int reg, uint32_t v, int width)
{
	bus->log.push_back({reg, width, v});
	for (int i = 0; i < width; i++)
		bus->cfg[reg + i] = (uint8_t)(v >> (8 * i));
}
struct resource *b_alloc(device_t, device_t child, int type, int *rid,
			 u_long start, u_long end, u_long count, u_int flags)
{
	bus->last_start = start;
	bus->last_end = end;
	bus->last_count = count;
	bus->last_flags = flags;
	struct rman *rm = type == SYS_RES_IRQ ? &bus->irq : &bus->mem;
	struct resource *r = rman_reserve_resource(rm, start, end, count,
						   flags & ~RF_ACTIVE, child);
	if (r != nullptr) {
		rman_set_rid(r, *rid);
		rman_set_bustag(r, I386_BUS_SPACE_MEM);
	}
	if (bus->fail_record)
		fake::malloc_budget = 0;
	return r;
}
int b_release(device_t, device_t, int, int, struct resource *r)
{
	return rman_release_resource(r);
}
int b_activate(device_t, device_t, int, int, struct resource *r)
{
	return rman_activate_resource(r);
}
int b_deactivate(device_t, device_t, int, int, struct resource *r)
{
	return rman_deactivate_resource(r);
}

kobj_method_t b_methods[] = {
    KOBJMETHOD(pci_read_config, b_read),
    KOBJMETHOD(pci_write_config, b_write),
    KOBJMETHOD(bus_alloc_resource, b_alloc),
    KOBJMETHOD(bus_release_resource, b_release),
    KOBJMETHOD(bus_activate_resource, b_activate),
    KOBJMETHOD(bus_deactivate_resource, b_deactivate),
    {nullptr, nullptr}};
struct kobj_class b_driver = {"cbbtbus", b_methods, 0, nullptr, 0, nullptr};

// Above the bus: the bridge that tells which bus number it is.
int primary_bus;
int g_read_ivar(device_t, device_t, int which, uintptr_t *v)
{
	if (which != PCIB_IVAR_BUS)
		return ENOENT;
	*v = (uintptr_t)primary_bus;
	return 0;
}
kobj_method_t g_methods[] = {
    KOBJMETHOD(bus_read_ivar, g_read_ivar),
    {nullptr, nullptr}};
struct kobj_class g_driver = {"cbbtgrand", g_methods, 0, nullptr, 0, nullptr};

// The socket block: W1C events, control whose writes raise the
// power-cycle event unless told not to, ExCA bytes at 0x800.
struct Socket {
	uint32_t event = 0, mask = 0, state = 0, control = 0, force = 0;
	bool power_ok = true;
	bool bad_vcc = false;
	int control_writes = 0;
	uint8_t exca[256] = {};
	std::vector<std::pair<int, int>> exca_writes;
};
Socket *sock;

uint32_t s_read(struct cbb_softc *, uint32_t off, int width)
{
	if (off >= CBB_EXCA_OFFSET && width == 1)
		return sock->exca[off - CBB_EXCA_OFFSET];
	switch (off) {
	case CBB_SOCKET_EVENT: return sock->event;
	case CBB_SOCKET_MASK: return sock->mask;
	case CBB_SOCKET_STATE:
		return sock->state | (sock->bad_vcc ? CBB_STATE_BAD_VCC_REQ : 0);
	case CBB_SOCKET_CONTROL: return sock->control;
	}
	return 0;
}
void s_write(struct cbb_softc *, uint32_t off, int width, uint32_t v)
{
	if (off >= CBB_EXCA_OFFSET && width == 1) {
		sock->exca[off - CBB_EXCA_OFFSET] = (uint8_t)v;
		sock->exca_writes.emplace_back((int)(off - CBB_EXCA_OFFSET), (int)v);
		return;
	}
	switch (off) {
	case CBB_SOCKET_EVENT: sock->event &= ~v; break;
	case CBB_SOCKET_MASK: sock->mask = v; break;
	case CBB_SOCKET_FORCE: sock->force = v; break;
	case CBB_SOCKET_CONTROL:
		sock->control = v;
		sock->control_writes++;
		if (sock->power_ok)
			sock->event |= CBB_SOCKET_EVENT_POWER;
		break;
	}
}
const struct cbb_socket_io s_io = {s_read, s_write};

class CbbTest : public ::testing::Test {
protected:
	Bus b;
	Socket s;
	struct cbb_softc sc = {};
	device_t grand = nullptr, pbus = nullptr, dev = nullptr;

	void SetUp() override
	{
		busfix::enter();
		bus = &b;
		sock = &s;
		kobj_class_compile(&b_driver);
		kobj_class_compile(&g_driver);
		grand = device_add_child(root_bus, "cbbtgrand", -1);
		device_set_driver(grand, &g_driver);
		pbus = device_add_child(grand, "cbbtbus", -1);
		device_set_driver(pbus, &b_driver);
		dev = device_add_child(pbus, "cbbt", -1);
		device_set_softc(dev, &sc);
		sc.dev = dev;
		SLIST_INIT(&sc.rl);
		TAILQ_INIT(&sc.intr_handlers);
		exca_init(&sc.exca[0], dev, I386_BUS_SPACE_MEM, kBlock,
			  CBB_EXCA_OFFSET);
		b.mem.rm_type = b.irq.rm_type = RMAN_ARRAY;
		b.mem.rm_descr = "cbbt mem";
		b.irq.rm_descr = "cbbt irq";
		rman_init(&b.mem);
		rman_manage_region(&b.mem, 0, 0xffffffff);
		rman_init(&b.irq);
		rman_manage_region(&b.irq, 0, 255);
	}
	void TearDown() override
	{
		struct cbb_reslist *rle;
		while ((rle = SLIST_FIRST(&sc.rl)) != nullptr) {
			SLIST_REMOVE_HEAD(&sc.rl, link);
			rman_release_resource(rle->res);
			free(rle, M_DEVBUF);
		}
		for (auto *r : held)
			rman_release_resource(r);
		rman_fini(&b.mem);
		rman_fini(&b.irq);
		cbb_socket_io = nullptr;
		fake::bus_space.clear();
		fake::malloc_budget = -1;
		device_set_softc(dev, nullptr);
		device_delete_child(root_bus, grand);
		cbb_next_bus = 2;
		primary_bus = 0;
		bus = nullptr;
		sock = nullptr;
	}
	std::vector<struct resource *> held;

	// An active resource on the bridge's list, walked in call order.
	void active(int type, u_long start, u_long count, bool prefetch = false)
	{
		struct resource *r = rman_reserve_resource(
		    &b.mem, start, start + count - 1, count,
		    prefetch ? RF_PREFETCHABLE : 0, nullptr);
		ASSERT_NE(r, nullptr);
		rman_activate_resource(r);
		auto *rle = (struct cbb_reslist *)malloc(sizeof(struct cbb_reslist), M_DEVBUF,
							 M_WAITOK | M_ZERO);
		rle->res = r;
		rle->type = type;
		struct cbb_reslist *tail = SLIST_FIRST(&sc.rl);
		if (tail == nullptr) {
			SLIST_INSERT_HEAD(&sc.rl, rle, link);
			return;
		}
		while (SLIST_NEXT(tail, link) != nullptr)
			tail = SLIST_NEXT(tail, link);
		SLIST_INSERT_AFTER(tail, rle, link);
	}
	void use_socket()
	{
		cbb_socket_io = &s_io;
		cbb_exca_setup(&sc);
	}
};

TEST_F(CbbTest, ChipTableMatchesTheTranscription)
{
	int n = 0;
	while (yc_chipsets[n].yc_id != 0)
		n++;
	ASSERT_EQ(n, (int)(sizeof(cbb_ref::rows) / sizeof(cbb_ref::rows[0])));
	for (int i = 0; i < n; i++) {
		EXPECT_EQ(yc_chipsets[i].yc_id, cbb_ref::rows[i].id) << i;
		EXPECT_STREQ(yc_chipsets[i].yc_name, cbb_ref::rows[i].name) << i;
		EXPECT_EQ(yc_chipsets[i].yc_chiptype, cbb_ref::rows[i].family) << i;
		const char *name = nullptr;
		EXPECT_EQ(cbb_chipset(cbb_ref::rows[i].id, &name),
			  cbb_ref::rows[i].family);
		EXPECT_STREQ(name, cbb_ref::rows[i].name);
	}
	EXPECT_STREQ(yc_chipsets[n].yc_name, "unknown");
	const char *name = nullptr;
	EXPECT_EQ(cbb_chipset(0x12345678, &name), CB_UNKNOWN);
	EXPECT_STREQ(name, "unknown");
}

TEST_F(CbbTest, FamilySetUpWritesMatchTheTranscription)
{
	for (const cbb_ref::Case &c : cbb_ref::cases) {
		std::memset(b.cfg, 0, sizeof(b.cfg));
		for (int i = 0; i < c.ninit; i++)
			b.cfg[c.init[i].reg] = c.init[i].value;
		b.log.clear();
		uint8_t exca[256] = {};
		exca[0x3a] = cbb_ref::exca_3a;
		fake::bus_space.read = [&](uint32_t, uint32_t a, int) -> uint32_t {
			return exca[(a - kBlock - CBB_EXCA_OFFSET) & 0xff];
		};
		fake::bus_space.write = [&](uint32_t, uint32_t a, int, uint32_t v) {
			int reg = (int)(a - kBlock - CBB_EXCA_OFFSET) & 0xff;
			exca[reg] = (uint8_t)v;
			b.log.push_back({reg, 0, v});
		};
		sc.chipset = c.family;
		cbb_chipinit(&sc);
		std::vector<Log> want;
		for (int i = 0; i < c.count; i++)
			want.push_back({c.writes[i].reg, c.writes[i].width,
					c.writes[i].value});
		ASSERT_EQ(b.log.size(), want.size()) << "family " << c.family;
		for (size_t i = 0; i < want.size(); i++) {
			EXPECT_EQ(b.log[i].reg, want[i].reg)
			    << "family " << c.family << " write " << i;
			EXPECT_EQ(b.log[i].width, want[i].width)
			    << "family " << c.family << " write " << i;
			EXPECT_EQ(b.log[i].value, want[i].value)
			    << "family " << c.family << " write " << i;
		}
		fake::bus_space.clear();
	}
}

struct Window {
	uint32_t base0, limit0, base1, limit1;
	uint16_t prefetch;   // bridge-control bits 0x300
};

Window windows()
{
	return {cfg_r(CBBR_MEMBASE0, 4), cfg_r(CBBR_MEMLIMIT0, 4),
		cfg_r(CBBR_MEMBASE0 + 8, 4), cfg_r(CBBR_MEMLIMIT0 + 8, 4),
		(uint16_t)(cfg_r(CBBR_BRIDGECTRL, 2) & 0x300)};
}

TEST_F(CbbTest, MemoryWindowsNearFarBothUsedAndSmallerGap)
{
	b.cfg[CBBR_BRIDGECTRL] = 0x40;   // reset bit kept
	active(SYS_RES_MEMORY, 0xf8000000, 0x1000);
	active(SYS_RES_MEMORY, 0xf8001080, 0x80);   // 0x80 past window 0
	cbb_cardbus_auto_open(&sc, SYS_RES_MEMORY);
	Window w = windows();
	EXPECT_EQ(w.base0, 0xf8000000u);
	EXPECT_EQ(w.limit0, 0xf8001fffu);
	EXPECT_EQ(w.base1, 0xffffffffu);   // closed
	EXPECT_EQ(w.limit1, 0u);
	EXPECT_EQ(cfg_r(CBBR_BRIDGECTRL, 2), 0x40u);

	active(SYS_RES_MEMORY, 0xf8100000, 0x1000, true);   // far: window 1
	cbb_cardbus_auto_open(&sc, SYS_RES_MEMORY);
	w = windows();
	EXPECT_EQ(w.base1, 0xf8100000u);
	EXPECT_EQ(w.limit1, 0xf8100fffu);
	EXPECT_EQ(w.prefetch, 0x200);

	// Both in use: nearer to window 1, and not prefetchable.
	active(SYS_RES_MEMORY, 0xf8200000, 0x1000);
	cbb_cardbus_auto_open(&sc, SYS_RES_MEMORY);
	w = windows();
	EXPECT_EQ(w.base0, 0xf8000000u);
	EXPECT_EQ(w.limit0, 0xf8001fffu);
	EXPECT_EQ(w.base1, 0xf8100000u);
	EXPECT_EQ(w.limit1, 0xf8200fffu);
	EXPECT_EQ(w.prefetch, 0);
}

// A resource joins a window when the gap to it is below 256 (unsigned),
// counted from the window's end going up or from its start going down;
// 256 opens the other window. Expected windows worked out by hand.
TEST_F(CbbTest, WindowsGrowAcrossGapsBelow256Only)
{
	struct Res {
		uint32_t start, count;
		bool pf;
	};
	struct Row {
		const char *name;
		int type;
		Res res[3];
		uint32_t base0, limit0, base1, limit1;
		uint16_t prefetch;
	} rows[] = {
	    {"up 255 joins", SYS_RES_IOPORT, {{0x1000, 0x20, false}, {0x111e, 2, false}},
	     0x1000, 0x111f, 0xffffffff, 0, 0},
	    {"up 256 opens window 1", SYS_RES_IOPORT, {{0x1000, 0x20, false}, {0x111f, 1, false}},
	     0x1000, 0x101f, 0x111c, 0x111f, 0},
	    {"down 255 joins", SYS_RES_IOPORT, {{0x2000, 0x10, false}, {0x1f00, 2, false}},
	     0x1f00, 0x200f, 0xffffffff, 0, 0},
	    {"down 256 opens window 1", SYS_RES_IOPORT, {{0x2000, 0x10, false}, {0x1efc, 5, false}},
	     0x2000, 0x200f, 0x1efc, 0x1f00, 0},
	    // Window 0 is nearer but its mark differs: window 1, 255 below,
	    // takes the resource before the nearest-gap fallback would.
	    {"window 1 up 255 before the nearer window 0", SYS_RES_MEMORY,
	     {{0xf8002000, 0x1000, false}, {0xf8000000, 0x1000, true}, {0xf80010fe, 0xef9, true}},
	     0xf8002000, 0xf8002fff, 0xf8000000, 0xf8001fff, 0x200},
	    {"window 1 up 256 falls back to the nearer window 0", SYS_RES_MEMORY,
	     {{0xf8002000, 0x1000, false}, {0xf8000000, 0x1000, true}, {0xf80010ff, 0xef8, true}},
	     0xf8001000, 0xf8002fff, 0xf8000000, 0xf8000fff, 0x200},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		for (const Res &x : r.res)
			if (x.count != 0)
				active(r.type, x.start, x.count, x.pf);
		cbb_cardbus_auto_open(&sc, r.type);
		int b0 = r.type == SYS_RES_MEMORY ? CBBR_MEMBASE0 : CBBR_IOBASE0;
		int l0 = r.type == SYS_RES_MEMORY ? CBBR_MEMLIMIT0 : CBBR_IOLIMIT0;
		EXPECT_EQ(cfg_r(b0, 4), r.base0);
		EXPECT_EQ(cfg_r(l0, 4), r.limit0);
		EXPECT_EQ(cfg_r(b0 + 8, 4), r.base1);
		EXPECT_EQ(cfg_r(l0 + 8, 4), r.limit1);
		if (r.type == SYS_RES_MEMORY) {
			EXPECT_EQ(cfg_r(CBBR_BRIDGECTRL, 2) & 0x300, r.prefetch);
		}
		struct cbb_reslist *rle;
		while ((rle = SLIST_FIRST(&sc.rl)) != nullptr) {
			SLIST_REMOVE_HEAD(&sc.rl, link);
			rman_release_resource(rle->res);
			free(rle, M_DEVBUF);
		}
	}
}

TEST_F(CbbTest, InactiveAndOtherTypesAreSkipped)
{
	active(SYS_RES_IOPORT, 0x1000, 0x20);
	active(SYS_RES_IOPORT, 0x2002, 0x6);
	struct resource *idle = rman_reserve_resource(&b.mem, 0xf9000000,
						      0xf9000fff, 0x1000, 0,
						      nullptr);
	held.push_back(idle);
	active(SYS_RES_MEMORY, 0xf8000000, 0x1000);
	cbb_cardbus_auto_open(&sc, SYS_RES_IOPORT);
	EXPECT_EQ(cfg_r(CBBR_IOBASE0, 4), 0x1000u);
	EXPECT_EQ(cfg_r(CBBR_IOLIMIT0, 4), 0x101fu);
	EXPECT_EQ(cfg_r(CBBR_IOBASE0 + 8, 4), 0x2000u);   // rounded to 4
	EXPECT_EQ(cfg_r(CBBR_IOLIMIT0 + 8, 4), 0x2007u);
	EXPECT_EQ(cfg_r(CBBR_MEMBASE0, 4), 0u);   // memory untouched
}

struct VoltCase {
	uint32_t card, sock;   // state bits
	int err;
	uint32_t control;      // Vcc and Vpp after the selection
	const char *msg;
};

TEST_F(CbbTest, VoltageSelection)
{
	use_socket();
	const VoltCase cases[] = {
	    {CBB_STATE_5VCARD, CBB_STATE_5VSOCK | CBB_STATE_33VSOCK, 0, 0x22,
	     nullptr},
	    {CBB_STATE_5VCARD | CBB_STATE_33VCARD,
	     CBB_STATE_5VSOCK | CBB_STATE_33VSOCK, 0, 0x33, nullptr},
	    {CBB_STATE_XVCARD | CBB_STATE_YVCARD | CBB_STATE_33VCARD,
	     CBB_STATE_XVSOCK | CBB_STATE_YVSOCK | CBB_STATE_33VSOCK, 0, 0x55,
	     nullptr},
	    {CBB_STATE_XVCARD | CBB_STATE_33VCARD,
	     CBB_STATE_XVSOCK | CBB_STATE_33VSOCK, 0, 0x44, nullptr},
	    {CBB_STATE_XVCARD, CBB_STATE_5VSOCK | CBB_STATE_33VSOCK, ENXIO, 0,
	     "Unsupported card voltage\n"},
	};
	for (const VoltCase &c : cases) {
		s.state = c.card | c.sock;
		s.control = 0x33;
		s.exca[EXCA_PWRCTL] = 0x80;
		fake::console.clear();
		EXPECT_EQ(cbb_do_power(dev), c.err);
		EXPECT_EQ(s.control & 0x77, c.control);
		EXPECT_EQ(s.exca[EXCA_PWRCTL] & 0x80, 0);
		if (c.msg != nullptr) {
			EXPECT_NE(fake::console.find(c.msg), std::string::npos);
		}
	}
}

TEST_F(CbbTest, PowerCodesTimeOutAndBadVcc)
{
	use_socket();
	s.control = 0x30 | 0x3 | 0x100;   // 3.3 V and another bit kept
	EXPECT_EQ(cbb_power(dev, 3), 1);
	EXPECT_EQ(s.control_writes, 0);    // already so
	EXPECT_EQ(cbb_power(dev, 4), 0);
	EXPECT_EQ(cbb_power(dev, 7), 0);
	EXPECT_EQ(s.control_writes, 0);
	EXPECT_EQ(cbb_power(dev, 5), 1);
	EXPECT_EQ(s.control, 0x122u);
	EXPECT_EQ(s.event & CBB_SOCKET_EVENT_POWER, 0u);   // acknowledged

	s.power_ok = false;
	fake::console.clear();
	EXPECT_EQ(cbb_power(dev, 3), 0);
	EXPECT_NE(fake::console.find("VCC supply failed.\n"), std::string::npos);

	s.power_ok = true;
	s.bad_vcc = true;
	fake::console.clear();
	EXPECT_EQ(cbb_power(dev, 1), 0);
	EXPECT_NE(fake::console.find("bad Vcc request. ctrl=0x155"),
		  std::string::npos);
	EXPECT_NE(fake::console.find("cbb_power: 1V\n"), std::string::npos);
}

TEST_F(CbbTest, O2MicroPowerOnHoldsExcaInterruptControl)
{
	use_socket();
	sc.chipset = CB_O2MICRO;
	s.exca[EXCA_INTR] = 0x5a;
	EXPECT_EQ(cbb_power(dev, 3), 1);
	ASSERT_GE(s.exca_writes.size(), 2u);
	EXPECT_EQ(s.exca_writes[0], std::make_pair(EXCA_INTR, 0x51));
	EXPECT_EQ(s.exca_writes.back(), std::make_pair(EXCA_INTR, 0x5a));
	s.exca_writes.clear();
	EXPECT_EQ(cbb_power(dev, 0), 1);   // off: no workaround
	EXPECT_TRUE(s.exca_writes.empty());
}

TEST_F(CbbTest, ChildResourceRules)
{
	use_socket();
	int rid = 0x10;
	// CardBus card: memory moved up to the start and page aligned.
	struct resource *r = cbb_alloc_resource(dev, dev, SYS_RES_MEMORY, &rid,
						0, ~0ul, 100, 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(b.last_start, 0xf8000000ul);
	EXPECT_GE(RF_ALIGNMENT(b.last_flags), 12u);
	EXPECT_EQ(rman_get_start(r) % 4096, 0u);
	EXPECT_EQ(SLIST_FIRST(&sc.rl)->res, r);

	rid = 0x14;
	struct resource *io = cbb_alloc_resource(dev, dev, SYS_RES_IOPORT, &rid,
						 0x10, ~0ul, 8, 0);
	ASSERT_NE(io, nullptr);
	EXPECT_EQ(b.last_start, 0x1000ul);
	sc.flags |= CBB_16BIT_CARD;
	rid = 0x18;
	struct resource *io16 = cbb_alloc_resource(dev, dev, SYS_RES_IOPORT,
						   &rid, 0x10, ~0ul, 8, 0);
	ASSERT_NE(io16, nullptr);
	EXPECT_EQ(b.last_start, 0x100ul);
	sc.flags &= ~CBB_16BIT_CARD;

	// Only the bridge's own interrupt, one of it.
	sc.irq_res = rman_reserve_resource(&b.irq, 11, 11, 1, RF_SHAREABLE,
					   nullptr);
	held.push_back(sc.irq_res);
	rid = 0;
	fake::console.clear();
	EXPECT_EQ(cbb_alloc_resource(dev, dev, SYS_RES_IRQ, &rid, 12, 12, 1, 0),
		  nullptr);
	EXPECT_NE(fake::console.find("requested interrupt 12-12,count = 1 not "
				     "supported by cbb\n"),
		  std::string::npos);
	EXPECT_EQ(cbb_alloc_resource(dev, dev, SYS_RES_IRQ, &rid, 0, ~0ul, 2, 0),
		  nullptr);
	EXPECT_NE(fake::console.find(",count = 2 not supported by cbb\n"),
		  std::string::npos);
	struct resource *irq = cbb_alloc_resource(dev, dev, SYS_RES_IRQ, &rid, 0,
						  ~0ul, 1, 0);
	ASSERT_NE(irq, nullptr);
	EXPECT_EQ(rman_get_start(irq), 11u);
	EXPECT_TRUE(b.last_flags & RF_SHAREABLE);

	// Release takes the record off the list.
	EXPECT_EQ(cbb_release_resource(dev, dev, SYS_RES_IRQ, 0, irq), 0);
	EXPECT_NE(SLIST_FIRST(&sc.rl)->res, irq);
}

TEST_F(CbbTest, AResourceWhoseRecordCannotBeKeptIsGivenBack)
{
	use_socket();
	b.fail_record = 1;
	int rid = 0x10;
	EXPECT_EQ(cbb_alloc_resource(dev, dev, SYS_RES_MEMORY, &rid, 0, ~0ul,
				     0x1000, 0),
		  nullptr);
	fake::malloc_budget = -1;
	b.fail_record = 0;
	EXPECT_TRUE(SLIST_EMPTY(&sc.rl));
	// The range is free again.
	struct resource *again = cbb_alloc_resource(dev, dev, SYS_RES_MEMORY,
						    &rid, 0, ~0ul, 0x1000, 0);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(rman_get_start(again), 0xf8000000u);
}

TEST_F(CbbTest, BusNumbersFromTheSharedCounter)
{
	struct {
		uint32_t counter;         // before; 0: as the last case left it
		int primary;
		uint8_t secbus, pribus;   // as the firmware left them
		uint8_t want_sec, want_sub, want_pri;
		uint32_t next;
	} cases[] = {
	    {2, 0, 0, 0, 2, 3, 0, 4},   // first bridge on bus 0
	    {0, 0, 0, 0, 4, 5, 0, 6},   // the second
	    {0, 0, 9, 0, 9, 0, 0, 6},   // numbered by the firmware: kept
	    {2, 5, 0, 3, 6, 7, 5, 8},   // behind bus 5: counter to 6 first
	    {0, 4, 0, 4, 8, 9, 4, 10},  // behind bus 4: counter already above
	    {0, 10, 0, 10, 11, 12, 10, 13},  // behind bus 10: the counter's own number
	};
	for (auto &c : cases) {
		if (c.counter != 0)
			cbb_next_bus = c.counter;
		std::memset(b.cfg, 0, sizeof(b.cfg));
		b.cfg[CBBR_SECBUS] = c.secbus;
		b.cfg[CBBR_PRIBUS] = c.pribus;
		primary_bus = c.primary;
		cbb_number_buses(&sc);
		EXPECT_EQ(b.cfg[CBBR_SECBUS], c.want_sec);
		EXPECT_EQ(b.cfg[CBBR_SUBBUS], c.want_sub);
		EXPECT_EQ(b.cfg[CBBR_PRIBUS], c.want_pri);
		EXPECT_EQ(cbb_next_bus, c.next);
	}
}

} // namespace

namespace {

// The bridge-control writes of a log, in order.
std::vector<uint32_t> bridge_ctrl_writes(const std::vector<Log> &log)
{
	std::vector<uint32_t> v;
	for (const Log &l : log)
		if (l.reg == CBBR_BRIDGECTRL && l.width == 2)
			v.push_back(l.value);
	return v;
}

} // namespace

// Switching power waits 20 ms per poll of the power-cycle event and,
// once it came, 400 ms more before the socket is judged; without it
// all 20 polls are spent and nothing more is waited.
TEST_F(CbbTest, PowerWaitsForThePowerCycleThenSettles)
{
	use_socket();
	uint64_t t0 = fake::delayed_us;
	EXPECT_EQ(cbb_power(dev, 3), 1);
	EXPECT_EQ(fake::delayed_us - t0, 20000u + 400000u);
	s.power_ok = false;
	t0 = fake::delayed_us;
	EXPECT_EQ(cbb_power(dev, 5), 0);
	EXPECT_EQ(fake::delayed_us - t0, 20u * 20000u);
}

// A CardBus reset holds the reset bit for 400 ms on the Ricoh RF5C47x and
// 20 ms elsewhere, and lets it go (waiting as long again) only with a card
// in the socket; other bridge-control bits stay.
TEST_F(CbbTest, CardBusResetByChipAndCard)
{
	use_socket();
	const struct {
		int chipset;
		bool card;
		uint64_t waited;
	} rows[] = {
	    {CB_RF5C47X, true, 800000},
	    {CB_RF5C47X, false, 400000},
	    {CB_TI12XX, true, 40000},
	    {CB_UNKNOWN, false, 20000},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.chipset * 10 + row.card);
		sc.chipset = row.chipset;
		s.state = row.card ? 0 : CBB_STATE_CD;
		b.cfg[CBBR_BRIDGECTRL] = 0x05;
		b.cfg[CBBR_BRIDGECTRL + 1] = 0x04;
		b.log.clear();
		uint64_t t0 = fake::delayed_us;
		cbb_cardbus_reset(dev);
		EXPECT_EQ(fake::delayed_us - t0, row.waited);
		std::vector<uint32_t> want = {0x0445};
		if (row.card)
			want.push_back(0x0405);
		EXPECT_EQ(bridge_ctrl_writes(b.log), want);
	}
}

// A resource as far from both windows goes to window 0.
TEST_F(CbbTest, EqualGapsExtendWindowZero)
{
	active(SYS_RES_MEMORY, 0xf8000000, 0x1000);
	active(SYS_RES_MEMORY, 0xf8004000, 0x1000);
	active(SYS_RES_MEMORY, 0xf8002000, 0x1000, true);
	cbb_cardbus_auto_open(&sc, SYS_RES_MEMORY);
	Window w = windows();
	EXPECT_EQ(w.base0, 0xf8000000u);
	EXPECT_EQ(w.limit0, 0xf8002fffu);
	EXPECT_EQ(w.base1, 0xf8004000u);
	EXPECT_EQ(w.limit1, 0xf8004fffu);
}

// Window ends that are not at an alignment boundary are raised to the
// next one minus 1: 4 for I/O ports, 4096 for memory.
TEST_F(CbbTest, WindowEndsRoundUpToTheAlignment)
{
	active(SYS_RES_IOPORT, 0x1001, 2);
	cbb_cardbus_auto_open(&sc, SYS_RES_IOPORT);
	EXPECT_EQ(cfg_r(CBBR_IOBASE0, 4), 0x1000u);
	EXPECT_EQ(cfg_r(CBBR_IOLIMIT0, 4), 0x1003u);
	EXPECT_EQ(cfg_r(CBBR_IOBASE0 + 8, 4), 0xffffffffu);
	EXPECT_EQ(cfg_r(CBBR_IOLIMIT0 + 8, 4), 0u);
	active(SYS_RES_MEMORY, 0xf8010000, 0xff);
	cbb_cardbus_auto_open(&sc, SYS_RES_MEMORY);
	EXPECT_EQ(windows().base0, 0xf8010000u);
	EXPECT_EQ(windows().limit0, 0xf8010fffu);
}

// The bridge's interrupt asked for by itself is given; an active request
// comes back active, another not; a failed allocation is reported for a
// CardBus card only.
TEST_F(CbbTest, ExactInterruptActiveRequestsAndFailedAllocations)
{
	use_socket();
	sc.irq_res = rman_reserve_resource(&b.irq, 11, 11, 1, RF_SHAREABLE, nullptr);
	held.push_back(sc.irq_res);
	int rid = 0;
	struct resource *irq = cbb_alloc_resource(dev, dev, SYS_RES_IRQ, &rid, 11, 11, 1, 0);
	ASSERT_NE(irq, nullptr);
	EXPECT_EQ(rman_get_start(irq), 11u);
	rid = 0x10;
	struct resource *on = cbb_alloc_resource(dev, dev, SYS_RES_MEMORY, &rid, 0, ~0ul, 0x1000,
						 RF_ACTIVE);
	ASSERT_NE(on, nullptr);
	EXPECT_TRUE(rman_get_flags(on) & RF_ACTIVE);
	EXPECT_FALSE(b.last_flags & RF_ACTIVE);   // asked of the parent inactive
	rid = 0x14;
	struct resource *off = cbb_alloc_resource(dev, dev, SYS_RES_MEMORY, &rid, 0, ~0ul, 0x1000, 0);
	ASSERT_NE(off, nullptr);
	EXPECT_FALSE(rman_get_flags(off) & RF_ACTIVE);
	for (bool cardbus : {true, false}) {
		SCOPED_TRACE(cardbus);
		if (!cardbus)
			sc.flags |= CBB_16BIT_CARD;
		fake::console.clear();
		rid = 0x18;
		EXPECT_EQ(cbb_alloc_resource(dev, dev, SYS_RES_MEMORY, &rid, 0xfffff000ul, ~0ul,
					     0x10000, 0),
			  nullptr);
		EXPECT_EQ(fake::console.find("cbb alloc res fail\n") != std::string::npos, cardbus);
	}
	sc.flags &= ~CBB_16BIT_CARD;
}
