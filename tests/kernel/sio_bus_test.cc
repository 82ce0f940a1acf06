// The serial driver's PCI front-end on QEMU's pci-serial at slot 5 (the
// sio-pci boot of run.py): the card is not one the driver knows, so it is
// left alone; the same UART under a known card's ids (a configuration-
// space hook answers for slot 5's id register, everything else is the
// real device) attaches, is identified and moves out of the hinted units.

#include "sys/ktest.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "dev/sio/sioreg.h"
#include "dev/sio/siovar.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pci_cfgreg.h"

extern "C" int sio_pci_probe(device_t dev);
extern "C" struct com_s *sio_com_of_unit(int unit);

namespace {

constexpr int kSlot = 5;
constexpr uint32_t kQemuSerial = 0x00021b36;
uint32_t relabel_id;
int (*prev_read)(int, int, int, int, int, uint32_t *);

bool selected()
{
	const char *s = ktest_getenv("ktest.select");
	if (s != nullptr && strstr(s, "sio_pci_") != nullptr)
		return true;
	ktest_skip("QEMU's pci-serial is in the sio-pci boot");
	return false;
}

int relabel_read(int bus, int slot, int func, int reg, int bytes,
		 uint32_t *value)
{
	if (bus == 0 && slot == kSlot && func == 0 && reg < 4) {
		uint32_t v = relabel_id >> (reg * 8);
		*value = bytes == 4 ? v : bytes == 2 ? (v & 0xffff) : (v & 0xff);
		return 1;
	}
	return prev_read != nullptr &&
	       prev_read(bus, slot, func, reg, bytes, value);
}

device_t pci_bus0()
{
	return devclass_get_device(devclass_find("pci"), 0);
}

device_t slot_child()
{
	device_t *kids;
	int n;
	device_t found = nullptr;
	if (device_get_children(pci_bus0(), &kids, &n) != 0)
		return nullptr;
	for (int i = 0; i < n; i++)
		if (pci_get_slot(kids[i]) == kSlot && pci_get_function(kids[i]) == 0)
			found = kids[i];
	free(kids, M_TEMP);
	return found;
}

// Slot 5's function read again, under whatever ids the hook gives.
device_t readd_slot()
{
	device_t old = slot_child();
	if (old != nullptr)
		pci_delete_child(pci_bus0(), old);
	struct pci_devinfo *dinfo = pci_read_device(
	    device_get_parent(pci_bus0()), 0, kSlot, 0, sizeof(struct pci_devinfo));
	if (dinfo == nullptr)
		return nullptr;
	pci_add_child(pci_bus0(), dinfo);
	return dinfo->cfg.child;
}

bool logged_since(u_int mark, const char *text)
{
	u_int n = MSGBUF_SEQSUB(msgbufp, msgbufp->msg_wseq, mark);
	if (n > msgbufp->msg_size)
		n = msgbufp->msg_size;
	char *buf = (char *)malloc(n + 1, M_TEMP, M_WAITOK);
	for (u_int i = 0; i < n; i++)
		buf[i] = msgbufp->msg_ptr[MSGBUF_SEQ_TO_POS(msgbufp, mark + i)];
	buf[n] = '\0';
	bool found = strstr(buf, text) != nullptr;
	free(buf, M_TEMP);
	return found;
}

// Anywhere in the message ring (the boot's lines are still there).
bool in_ring(const char *text)
{
	u_int n = msgbufp->msg_size;
	char *buf = (char *)malloc(n + 1, M_TEMP, M_WAITOK);
	for (u_int i = 0; i < n; i++)
		buf[i] = msgbufp->msg_ptr[i] != '\0' ? msgbufp->msg_ptr[i] : ' ';
	buf[n] = '\0';
	bool found = strstr(buf, text) != nullptr;
	free(buf, M_TEMP);
	return found;
}

} // namespace

KTEST(sio_pci_unknown_card_is_refused)
{
	if (!selected())
		return;
	mtx_lock(&Giant);
	device_t dev = slot_child();
	KT_REQUIRE(dev != nullptr);
	KT_CHECK_EQ(pci_get_devid(dev), kQemuSerial);
	KT_CHECK(!device_is_attached(dev));
	KT_CHECK_EQ(sio_pci_probe(dev), ENXIO);
	KT_CHECK(device_get_softc(dev) == nullptr);
	mtx_unlock(&Giant);
}

KTEST(sio_pci_known_card_attaches_past_the_hinted_units)
{
	if (!selected())
		return;
	mtx_lock(&Giant);
	relabel_id = 0x100812b9;   // 3COM's fax modem: its UART behind BAR 0
	prev_read = pci_cfgreg_sim_read;
	pci_cfgreg_sim_read = relabel_read;
	u_int mark = msgbufp->msg_wseq;
	device_t dev = readd_slot();
	KT_REQUIRE(dev != nullptr);
	KT_CHECK_EQ(pci_get_devid(dev), 0x100812b9u);
	device_probe_and_attach(dev);
	KT_CHECK(device_is_attached(dev));
	KT_CHECK_STREQ(device_get_name(dev), "sio");
	KT_CHECK_STREQ(device_get_desc(dev), "3COM PCI FaxModem");
	// sio0 to sio3 are ISA children, sio4 is hinted without a bus: the
	// card took unit 4 and must give it up for the first unit past the
	// hints.
	int unit = device_get_unit(dev);
	KT_CHECK_EQ(unit, 5);
	KT_CHECK(logged_since(mark, "moving to sio5\n"));
	KT_CHECK(devclass_get_device(devclass_find("sio"), 4) == nullptr);

	struct com_s *com = sio_com_of_unit(unit);
	KT_REQUIRE(com != nullptr);
	u_long base = pci_read_config(dev, PCIR_BAR(0), 4) & ~3u;
	KT_CHECK_EQ((u_long)com->bsh, base);
	KT_CHECK_EQ(com->unit, 5);
	// QEMU's UART is a 16550A: the scratch and FIFO tests both passed.
	KT_CHECK(com->hasfifo);
	KT_CHECK_EQ(com->tx_fifo_size, 16);
	KT_CHECK(logged_since(mark, "sio5: type 16550A\n"));
	KT_CHECK(devfs_find("ttyd5") != nullptr);
	KT_CHECK(devfs_find("cuad5") != nullptr);
	// The loop-back path of the real registers answers through the port.
	outb(base + com_mcr, MCR_LOOPBACK);
	outb(base + com_data, 0x5a);
	DELAY(2000);
	KT_CHECK(inb(base + com_lsr) & LSR_RXRDY);
	KT_CHECK_EQ(inb(base + com_data), 0x5a);
	outb(base + com_mcr, 0);

	KT_CHECK_EQ(device_detach(dev), 0);
	KT_CHECK(devfs_find("ttyd5") == nullptr);
	pci_cfgreg_sim_read = prev_read;
	// Back as it was: QEMU's ids, no driver.
	dev = readd_slot();
	KT_REQUIRE(dev != nullptr);
	device_probe_and_attach(dev);
	KT_CHECK_EQ(pci_get_devid(dev), kQemuSerial);
	KT_CHECK(!device_is_attached(dev));
	mtx_unlock(&Giant);
}

namespace {

u_long sio_port_of_unit(int unit)
{
	device_t d = devclass_get_device(devclass_find("sio"), unit);
	return d != nullptr ? bus_get_resource_start(d, SYS_RES_IOPORT, 0) : 0;
}

} // namespace

// The hinted ports (0x2F8 for unit 1, 0x3E8 for unit 2): the generic PC's
// record leaves them, a record with the swap flag exchanges the two once.
KTEST(sio_swap_units_on_flagged_models)
{
	mtx_lock(&Giant);
	KT_CHECK_EQ(switched, 1);   // the first ISA probe took its turn
	KT_CHECK_EQ(sio_port_of_unit(1), 0x2f8ul);
	KT_REQUIRE(sio_port_of_unit(2) == 0x3e8ul);

	const struct re_info_t *saved = this_re;
	this_re = &re_2000_data;
	KT_REQUIRE(this_re->re_flags & 0x8);
	sio_isa_swap_units();   // once per boot: already done
	KT_CHECK_EQ(sio_port_of_unit(1), 0x2f8ul);
	switched = 0;
	sio_isa_swap_units();
	KT_CHECK_EQ(sio_port_of_unit(1), 0x3e8ul);
	KT_CHECK_EQ(sio_port_of_unit(2), 0x2f8ul);
	KT_CHECK_EQ(switched, 1);
	sio_isa_swap_units();
	KT_CHECK_EQ(sio_port_of_unit(1), 0x3e8ul);
	switched = 0;
	sio_isa_swap_units();   // back as the boot left them
	KT_CHECK_EQ(sio_port_of_unit(1), 0x2f8ul);

	this_re = &tamsi_data;
	KT_REQUIRE(!(this_re->re_flags & 0x8));
	switched = 0;
	sio_isa_swap_units();
	KT_CHECK_EQ(sio_port_of_unit(1), 0x2f8ul);
	KT_CHECK_EQ(sio_port_of_unit(2), 0x3e8ul);
	this_re = saved;
	switched = 1;
	mtx_unlock(&Giant);
}

// The hinted ISA ports: flags 0x40 keep sio2 from the tty layer, a
// look-alike's FIFO size in the top byte of sio3's flags (QEMU's 16550 at
// 0x2A0) sets its transmit burst.
KTEST(sio_pci_hinted_flags)
{
	if (!selected())
		return;
	mtx_lock(&Giant);
	device_t d2 = devclass_get_device(devclass_find("sio"), 2);
	KT_REQUIRE(d2 != nullptr);
	KT_CHECK(!device_is_attached(d2));
	KT_CHECK(device_get_softc(d2) == nullptr);
	KT_CHECK(devfs_find("ttyd2") == nullptr);
	KT_CHECK(in_ring("sio2: reserved for low-level i/o\n"));
	struct com_s *c3 = sio_com_of_unit(3);
	KT_REQUIRE(c3 != nullptr);
	KT_CHECK(c3->hasfifo);
	KT_CHECK_EQ(c3->tx_fifo_size, 64);
	KT_CHECK(in_ring("sio3: type 16550A lookalike with 64 bytes FIFO\n"));
	KT_CHECK(devfs_find("ttyd3") != nullptr);
	mtx_unlock(&Giant);
}

// The syscons console unit from the hints (this boot reads its hints from
// the environment, which the case changes and puts back).
extern "C" int sc_get_cons_priority(int *unit, int *flags);

KTEST(sc_cons_unit_from_the_hints)
{
	const char *sel = ktest_getenv("ktest.select");
	if (sel == nullptr || strstr(sel, "sc_cons_") == nullptr) {
		ktest_skip("the environment's hints are in the sio-pci boot");
		return;
	}
	struct {
		const char *set[6];   // name, value pairs, then unset at the end
		int prio, unit, flags;
	} rows[] = {
	    {{}, 0, -1, 0},
	    // The first unit with an "at" hint, whatever its flags.
	    {{"hint.sc.1.at", "isa", "hint.sc.1.flags", "0x100"}, 3, 1, 0x100},
	    // No "at": never the console, even with the console flag.
	    {{"hint.sc.0.flags", "0x200", "hint.sc.1.at", "isa"}, 3, 1, 0},
	    // A later unit with the console flag wins over the first.
	    {{"hint.sc.0.at", "isa", "hint.sc.2.at", "isa", "hint.sc.2.flags", "0x280"},
	     3, 2, 0x280},
	    // A disabled one is skipped.
	    {{"hint.sc.0.at", "isa", "hint.sc.0.disabled", "1", "hint.sc.3.at", "isa"},
	     3, 3, 0},
	};
	for (const auto &r : rows) {
		for (int i = 0; i < 6 && r.set[i] != nullptr; i += 2)
			KT_CHECK_EQ(setenv(r.set[i], r.set[i + 1]), 0);
		int unit = -2, flags = -2;
		KT_CHECK_EQ(sc_get_cons_priority(&unit, &flags), r.prio);
		KT_CHECK_EQ(unit, r.unit);
		KT_CHECK_EQ(flags, r.flags);
		for (int i = 0; i < 6 && r.set[i] != nullptr; i += 2)
			unsetenv(r.set[i]);
	}
}

// A port with no UART behind it (0x2E8 holds none in this boot), probed
// as an ISA child: every register test fails, so the probe refuses it
// and frees its record, naming the failed tests on a verbose boot. Taken
// for the console's port it probes successfully all the same, and its
// attach finds no scratch register: " 8250 or not responding", no FIFO.
KTEST(sio_pci_empty_port_and_the_console_rule)
{
	if (!selected())
		return;
	mtx_lock(&Giant);
	device_t isa = devclass_get_device(devclass_find("isa"), 0);
	KT_REQUIRE(isa != nullptr);
	KT_REQUIRE(devclass_get_device(devclass_find("sio"), 9) == nullptr);
	device_t dev = BUS_ADD_CHILD(isa, 0, "sio", 9);
	KT_REQUIRE(dev != nullptr);
	KT_REQUIRE(bus_set_resource(dev, SYS_RES_IOPORT, 0, 0x2e8, 8) == 0);
	u_int mark = msgbufp->msg_wseq;
	int verbose = bootverbose;
	bootverbose = 1;
	int error = sioprobe(dev, 0, 0, 0);
	bootverbose = verbose;
	KT_CHECK_EQ(error, ENXIO);
	KT_CHECK(device_get_softc(dev) == nullptr);
	KT_CHECK(logged_since(mark, "sio9: probe failed test(s): 0 1 2 4 6 7 9\n"));

	u_int console_base = siocniobase;
	siocniobase = 0x2e8;
	error = sioprobe(dev, 0, 0, 0);
	siocniobase = console_base;
	KT_CHECK_EQ(error, 0);
	KT_REQUIRE(device_get_softc(dev) != nullptr);
	device_sysctl_init(dev);
	mark = msgbufp->msg_wseq;
	KT_CHECK_EQ(sioattach(dev, 0, 0), 0);
	KT_CHECK(logged_since(mark, "sio9: type 8250 or not responding\n"));
	struct com_s *com = sio_com_of_unit(9);
	KT_REQUIRE(com != nullptr);
	KT_CHECK(!com->hasfifo);
	KT_CHECK_EQ(com->tx_fifo_size, 1);
	KT_CHECK_EQ(siodetach(dev), 0);
	KT_CHECK(devfs_find("ttyd9") == nullptr);
	KT_CHECK_EQ(device_delete_child(isa, dev), 0);
	mtx_unlock(&Giant);
}
