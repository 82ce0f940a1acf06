// The CardBus bridge and bus on the register-level bridge model
// (cbb_model.h) at free slots of bus 0: insertion found by the first pass,
// debounced card-detect bursts, not-a-card retries, voltages and power,
// bus numbers, the model's IRQ-15 rules, D2 to D0, windows, and CardBus
// functions attached with the resources their CIS and BARs describe to a
// test driver that checks them (and answers EBUSY at removal when asked).

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/msgbuf.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "dev/cardbus/cardbusvar.h"
#include "dev/qvthost/re_info.h"
#include "cbb_model.h"

namespace {

// The test driver for the model's functions (vendor 0x1234, devices
// 0xcb00-0xcbfe; 0xcbff is left without a driver).
struct tfn_record {
	int attaches, attached, detach_calls, busy_left;
	bool leak;                 // attach takes 8 ports it never gives back
	struct resource *leaked;
	int function;
	u_long start[6], size[6];
	int type[6];
	u_long irq;
};
tfn_record tfn[8];

int tfn_probe(device_t dev)
{
	if (pci_get_vendor(dev) != 0x1234 || (pci_get_device(dev) >> 8) != 0xcb ||
	    pci_get_device(dev) == 0xcbff)
		return ENXIO;
	device_set_desc(dev, "CardBus model function");
	return 0;
}

// Takes every resource the bus reserved for it, as a driver would.
int tfn_attach(device_t dev)
{
	tfn_record &t = tfn[pci_get_function(dev)];
	for (int i = 0; i < 6; i++) {
		t.size[i] = 0;
		static const int types[] = {SYS_RES_MEMORY, SYS_RES_IOPORT};
		for (int type : types) {
			int rid = PCIR_BAR(i);
			struct resource *r = bus_alloc_resource(dev, type, &rid, 0,
								~0ul, 1, RF_ACTIVE);
			if (r != nullptr) {
				t.start[i] = rman_get_start(r);
				t.size[i] = rman_get_size(r);
				t.type[i] = type;
				break;
			}
		}
	}
	int rid = 0;
	struct resource *irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul,
						  1, RF_ACTIVE | RF_SHAREABLE);
	t.irq = irq != nullptr ? rman_get_start(irq) : ~0ul;
	if (t.leak) {
		// Straight from the bridge, past the bus's records.
		int lrid = 0x50;
		t.leaked = BUS_ALLOC_RESOURCE(device_get_parent(device_get_parent(dev)),
					      dev, SYS_RES_IOPORT, &lrid, 0, ~0ul,
					      8, 0);
	}
	t.function = pci_get_function(dev);
	t.attaches++;
	t.attached = 1;
	return 0;
}

int tfn_detach(device_t dev)
{
	tfn_record &t = tfn[pci_get_function(dev)];
	t.detach_calls++;
	if (t.busy_left > 0) {
		t.busy_left--;
		return EBUSY;
	}
	t.attached = 0;
	return 0;
}

kobj_method_t tfn_methods[] = {
    KOBJMETHOD(device_probe, tfn_probe),
    KOBJMETHOD(device_attach, tfn_attach),
    KOBJMETHOD(device_detach, tfn_detach),
    {nullptr, nullptr}};
struct kobj_class tfn_driver = {"cbbtfn", tfn_methods, 0, nullptr, 0, nullptr};
devclass_t tfn_devclass;

} // namespace

DRIVER_MODULE(cbbtfn, cardbus, tfn_driver, tfn_devclass, nullptr, nullptr);

namespace {

const uint8_t kLink[] = {0x13, 3, 'C', 'I', 'S'};

// A CIS of a link target, the given BAR tuples and an end tuple.
void cis_with_bars(cbbm::func &fn, const uint32_t *bars = nullptr, int nbars = 0)
{
	uint8_t buf[128];
	int n = 0;
	memcpy(buf, kLink, sizeof(kLink));
	n = sizeof(kLink);
	for (int i = 0; i < nbars; i++) {   // descriptor << 24 | length
		uint32_t b = bars[i];
		uint8_t t[] = {0x07, 6, (uint8_t)(b >> 24), 0, (uint8_t)b,
			       (uint8_t)(b >> 8), (uint8_t)((b >> 16) & 0xff), 0};
		memcpy(&buf[n], t, sizeof(t));
		n += sizeof(t);
	}
	buf[n++] = 0xff;
	buf[n++] = 0;
	cbbm::cis(fn, 0x80, buf, n);
}

device_t pci0()
{
	return devclass_get_device(devclass_find("pci"), 0);
}

// Puts the model's bridge on bus 0 and probes it; between the two the
// caller may change the model (the bus has already put it into D0).
device_t add_bridge(cbbm::bridge *b, void (*before_probe)(cbbm::bridge *) = nullptr)
{
	device_t bus = pci0();
	struct pci_devinfo *dinfo = pci_read_device(device_get_parent(bus), 0,
						    b->slot, 0,
						    sizeof(struct pci_devinfo));
	if (dinfo == nullptr)
		return nullptr;
	pci_add_child(bus, dinfo);
	if (before_probe != nullptr)
		before_probe(b);
	device_probe_and_attach(dinfo->cfg.child);
	return dinfo->cfg.child;
}

void remove_bridge(device_t dev)
{
	if (dev == nullptr)
		return;
	device_detach(dev);
	pci_delete_child(device_get_parent(dev), dev);
}

struct cbb_softc *softc(device_t dev)
{
	return (struct cbb_softc *)device_get_softc(dev);
}

// Waits up to the given seconds for a condition, in tenths.
#define WAIT_FOR(cond, secs)                                                   \
	do {                                                                   \
		for (int w__ = 0; w__ < (secs) * 10 && !(cond); w__++)         \
			tsleep(&w__, 0, "cbbwt", hz / 10);                     \
	} while (0)

u_int log_mark()
{
	return msgbufp->msg_wseq;
}

// Whether the message ring got the text since the mark.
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

void setup()
{
	memset(tfn, 0, sizeof(tfn));
	cbb_next_bus = 2;
	cbbm::install();
}

// The card leaves (or comes): card-detect event and the bridge interrupt.
void socket_change(device_t dev, cbbm::bridge *b, cbbm::card_kind card)
{
	b->card = card;
	b->event |= CBB_SOCKET_EVENT_CD;
	cbb_intr(softc(dev));
}

constexpr uint32_t kTI1225 = 0xac1c104c;

// The cases take tens of seconds of socket delays: they run in the "cbb"
// boot (or whenever selected by name), not in every CPU configuration.
bool selected()
{
	const char *s = ktest_getenv("ktest.select");
	if (s != nullptr && strstr(s, "cbb_") != nullptr)
		return true;
	ktest_skip("the CardBus bridge model runs in the cbb boot");
	return false;
}

} // namespace

KTEST(cbb_card_at_attach_time_is_found_and_given_its_resources)
{
	if (!selected())
		return;
	setup();
	cbbm::bridge *b = cbbm::add_bridge(28, kTI1225);
	b->card = cbbm::CARDBUS;
	b->volts |= CBB_STATE_33VCARD | CBB_STATE_5VCARD;
	cbbm::func &fn = cbbm::card_func(b, 0, 0xcb01);
	fn.barsize[0] = 0x4000;            // the CIS claims 4 KB
	fn.barsize[1] = 0x40;              // not in the CIS
	fn.bar_io[1] = true;
	static const uint32_t bars[] = {0x01u << 24 | 0x1000};
	cis_with_bars(fn, bars, 1);
	u_int mark = log_mark();
	device_t dev = add_bridge(b);
	KT_REQUIRE(dev != nullptr && device_is_attached(dev));
	WAIT_FOR(tfn[0].attached, 30);
	KT_CHECK_EQ(tfn[0].attached, 1);
	KT_CHECK_EQ(b->cfg[CBBR_SECBUS], 2);
	KT_CHECK_EQ(b->cfg[CBBR_SUBBUS], 3);
	KT_CHECK_EQ(b->control & 0x77, 0x33);   // 3.3 V chosen
	KT_CHECK_EQ(tfn[0].type[0], SYS_RES_MEMORY);
	KT_CHECK_EQ(tfn[0].size[0], 0x4000);
	KT_CHECK(tfn[0].start[0] >= 0xf8000000ul);
	KT_CHECK_EQ(tfn[0].type[1], SYS_RES_IOPORT);
	KT_CHECK_EQ(tfn[0].size[1], 0x40);
	KT_CHECK(tfn[0].start[1] >= 0x1000);
	KT_CHECK(logged_since(mark, "Resource not specified in CIS: id=14, size=40"));
	KT_CHECK_EQ(tfn[0].irq, rman_get_start(softc(dev)->irq_res));
	// The windows cover what was handed out.
	KT_CHECK(b->r(CBBR_MEMBASE0, 4) <= tfn[0].start[0]);
	KT_CHECK(b->r(CBBR_MEMLIMIT0, 4) >= tfn[0].start[0] + 0x3fff);
	KT_CHECK(b->r(CBBR_IOBASE0, 4) <= tfn[0].start[1]);
	KT_CHECK(b->r(CBBR_IOLIMIT0, 4) >= tfn[0].start[1] + 0x3f);
	KT_CHECK_EQ(fn.cfg[PCIR_LATTIMER], 0xa8);
	KT_CHECK_EQ(fn.cfg[PCIR_INTLINE], tfn[0].irq);
	KT_CHECK_EQ(fn.cfg[PCIR_CACHELNSZ], 0x08);
	KT_CHECK_EQ(fn.cfg[PCIR_MINGNT], 0x14);
	KT_CHECK_EQ(fn.cfg[PCIR_MAXLAT], 0x14);
	// The card came out of reset once powered.
	KT_CHECK_EQ(b->r(CBBR_BRIDGECTRL, 2) & CBBM_BRIDGECTRL_RESET, 0u);

	// Removal while the driver is busy twice.
	tfn[0].busy_left = 2;
	socket_change(dev, b, cbbm::NONE);
	WAIT_FOR(tfn[0].attached == 0 && (b->control & 0x70) == 0, 30);
	KT_CHECK_EQ(tfn[0].attached, 0);
	KT_CHECK_EQ(tfn[0].detach_calls, 3);
	KT_CHECK_EQ(b->control & 0x70, 0);   // socket off
	KT_CHECK(!logged_since(mark, "Danger: Resource left allocated"));
	// An empty socket stays in reset.
	KT_CHECK(b->r(CBBR_BRIDGECTRL, 2) & CBBM_BRIDGECTRL_RESET);
	remove_bridge(dev);
	cbbm::uninstall();
}

KTEST(cbb_card_detect_burst_is_acted_on_once)
{
	if (!selected())
		return;
	setup();
	cbbm::bridge *b = cbbm::add_bridge(28, kTI1225);
	b->volts |= CBB_STATE_5VCARD;
	cbbm::func &fn = cbbm::card_func(b, 0, 0xcb02);
	cis_with_bars(fn);
	device_t dev = add_bridge(b);
	KT_REQUIRE(dev != nullptr);
	tsleep(&b, 0, "cbbwt", hz / 2);
	for (int i = 0; i < 5; i++) {   // a bouncing insertion
		socket_change(dev, b, i % 2 == 0 ? cbbm::CARDBUS : cbbm::NONE);
		tsleep(&b, 0, "cbbwt", hz / 5);
	}
	socket_change(dev, b, cbbm::CARDBUS);
	WAIT_FOR(tfn[0].attached, 30);
	tsleep(&b, 0, "cbbwt", 2 * hz);   // nothing more comes
	KT_CHECK_EQ(tfn[0].attaches, 1);
	KT_CHECK_EQ(b->control & 0x77, 0x22);   // 5 V only
	socket_change(dev, b, cbbm::NONE);
	WAIT_FOR(tfn[0].attached == 0, 30);
	KT_CHECK_EQ(tfn[0].attached, 0);
	remove_bridge(dev);
	cbbm::uninstall();
}

KTEST(cbb_not_a_card_is_interrogated_twenty_times)
{
	if (!selected())
		return;
	setup();
	cbbm::bridge *b = cbbm::add_bridge(28, kTI1225);
	b->card = cbbm::NOT_A_CARD;
	u_int mark = log_mark();
	device_t dev = add_bridge(b);
	KT_REQUIRE(dev != nullptr);
	// Each forced interrogation would end in an interrupt; the model's
	// comes from here.
	for (int pass = 0; pass < 22; pass++) {
		int seen = b->force_writes;
		WAIT_FOR(b->force_writes > seen || logged_since(mark, "Can't determine"), 10);
		if (logged_since(mark, "Can't determine card type"))
			break;
		socket_change(dev, b, cbbm::NOT_A_CARD);
	}
	WAIT_FOR(logged_since(mark, "Can't determine card type\n"), 10);
	KT_CHECK_EQ(b->force_writes, 20);
	KT_CHECK(logged_since(mark, "Can't determine card type\n"));
	remove_bridge(dev);
	cbbm::uninstall();
}

KTEST(cbb_voltages_power_cycle_time_out_and_bad_vcc)
{
	if (!selected())
		return;
	setup();
	cbbm::bridge *b = cbbm::add_bridge(28, kTI1225);
	device_t dev = add_bridge(b);
	KT_REQUIRE(dev != nullptr);
	struct {
		uint32_t card;
		int err;
		uint32_t control;
	} cases[] = {
	    {CBB_STATE_5VCARD, 0, 0x22},
	    {CBB_STATE_5VCARD | CBB_STATE_33VCARD, 0, 0x33},
	    {CBB_STATE_XVCARD, ENXIO, 0x00},
	};
	for (auto &c : cases) {
		b->volts = CBB_STATE_5VSOCK | CBB_STATE_33VSOCK | c.card;
		u_int mark = log_mark();
		KT_CHECK_EQ(cbb_do_power(dev), c.err);
		KT_CHECK_EQ(b->control & 0x77, c.control);
		if (c.err != 0)
			KT_CHECK(logged_since(mark, "Unsupported card voltage\n"));
	}
	b->power_ok = false;
	u_int mark = log_mark();
	KT_CHECK_EQ(cbb_power(dev, 5), 0);
	KT_CHECK(logged_since(mark, "VCC supply failed.\n"));
	b->power_ok = true;
	b->bad_vcc = true;
	mark = log_mark();
	KT_CHECK_EQ(cbb_power(dev, 3), 0);
	KT_CHECK(logged_since(mark, "bad Vcc request."));
	b->bad_vcc = false;
	KT_CHECK_EQ(cbb_power(dev, 3), 1);
	KT_CHECK_EQ(cbb_power(dev, 3), 1);   // unchanged: no write
	int writes = b->control_writes;
	KT_CHECK_EQ(cbb_power(dev, 3), 1);
	KT_CHECK_EQ(b->control_writes, writes);
	remove_bridge(dev);
	cbbm::uninstall();
}

KTEST(cbb_bus_numbers_for_two_bridges_and_a_numbered_one)
{
	if (!selected())
		return;
	setup();
	cbbm::bridge *b1 = cbbm::add_bridge(28, kTI1225);
	cbbm::bridge *b2 = cbbm::add_bridge(29, 0x0476 << 16 | 0x1180);
	cbbm::bridge *b3 = cbbm::add_bridge(30, 0x1234abcd);   // class only
	b3->w(CBBR_SECBUS, 9, 1);
	b3->w(CBBR_SUBBUS, 10, 1);
	b1->w(CBBR_PRIBUS, 7, 1);   // wrong primary: put right
	device_t d1 = add_bridge(b1), d2 = add_bridge(b2), d3 = add_bridge(b3);
	KT_REQUIRE(d1 != nullptr && d2 != nullptr && d3 != nullptr);
	KT_CHECK_EQ(b1->cfg[CBBR_SECBUS], 2);
	KT_CHECK_EQ(b1->cfg[CBBR_SUBBUS], 3);
	KT_CHECK_EQ(b1->cfg[CBBR_PRIBUS], 0);
	KT_CHECK_EQ(b2->cfg[CBBR_SECBUS], 4);
	KT_CHECK_EQ(b2->cfg[CBBR_SUBBUS], 5);
	KT_CHECK_EQ(b3->cfg[CBBR_SECBUS], 9);
	KT_CHECK_EQ(b3->cfg[CBBR_SUBBUS], 10);
	KT_CHECK_EQ(cbb_next_bus, 6);
	KT_CHECK_STREQ(device_get_desc(d1), "TI1225 PCI-CardBus Bridge");
	KT_CHECK_STREQ(device_get_desc(d3), "PCI-CardBus Bridge");
	KT_CHECK_EQ(softc(d2)->chipset, CB_RF5C47X);
	KT_CHECK_EQ(softc(d3)->chipset, CB_UNKNOWN);
	// Family set-up on the TI12xx: routing and the closed windows.
	KT_CHECK_EQ(b1->r(CBBR_MFUNC, 4), 0x22);
	KT_CHECK_EQ(b1->r(CBBR_MEMBASE0 + 8, 4), 0xffffffffu);
	// The children: a CardBus bus and the (driverless) PC Card child.
	KT_CHECK(softc(d1)->cbdev != nullptr && device_is_attached(softc(d1)->cbdev));
	KT_CHECK(softc(d1)->exca[0].pccarddev != nullptr);
	remove_bridge(d3);
	remove_bridge(d2);
	remove_bridge(d1);
	cbbm::uninstall();
}

namespace {
struct re_info_t model_copy;
void into_d2(cbbm::bridge *b)
{
	b->w(0xe4, 2, 2);
}
void no_interrupt(cbbm::bridge *b)
{
	b->w(PCIR_INTLINE, 255, 1);
	b->w(PCIR_INTPIN, 0, 1);
	device_t bus = pci0();
	device_t child = pci_find_bsf(0, (uint8_t)b->slot, 0);
	if (child != nullptr)
		bus_delete_resource(child, SYS_RES_IRQ, 0);
	(void)bus;
}

// No legacy interrupt at all, IRQ 15 included: the PCI bus refuses rid 0
// to a function that holds MSI messages.
void no_legacy_interrupt(cbbm::bridge *b)
{
	no_interrupt(b);
	struct pci_devinfo *d = pci_find_dinfo(0, (uint8_t)b->slot, 0);
	if (d != nullptr)
		d->cfg.msi_allocated = 1;
}

void legacy_interrupt_back(device_t dev)
{
	struct pci_devinfo *d = (struct pci_devinfo *)device_get_ivars(dev);
	d->cfg.msi_allocated = 0;
}
} // namespace

KTEST(cbb_irq15_rules_of_the_model_records)
{
	if (!selected())
		return;
	setup();
	const struct re_info_t *saved = this_re;
	if (saved != nullptr)
		model_copy = *saved;
	else
		memset(&model_copy, 0, sizeof(model_copy));
	struct {
		uint8_t quirk;
		uint32_t flag;
		int irq;           // 1 the firmware gave one, 0 none, -1 not even 15
		long want;         // -1: attach fails
		const char *msg;
	} cases[] = {
	    {1, 0, 1, 15, "cbb: BIOS allocated IRQ is not correct\n"},
	    {0, 0x200, 1, 11, nullptr},
	    {0, 0x200, 0, 15, nullptr},
	    {0, 0, 0, -1, "cbb: Unable to map IRQ...\n"},
	    // IRQ 15 cannot be had either: the quirk's choice falls to the
	    // same rules as a missing interrupt.
	    {1, 0, -1, -1, "cbb: Unable to map IRQ...\n"},
	    {1, 0x200, -1, -1, "cbb: can't allocate interrupt\n"},
	    {0, 0x200, -1, -1, "cbb: can't allocate interrupt\n"},
	};
	for (auto &c : cases) {
		model_copy.pccard_quirk = c.quirk;
		model_copy.re_flags = (saved ? saved->re_flags : 0) & ~0x200u;
		model_copy.re_flags |= c.flag;
		this_re = &model_copy;
		cbbm::bridge *b = cbbm::add_bridge(28, kTI1225);
		u_int mark = log_mark();
		device_t dev = add_bridge(b, c.irq > 0    ? nullptr
					     : c.irq == 0 ? no_interrupt
							  : no_legacy_interrupt);
		KT_CHECK(dev != nullptr);
		if (dev != nullptr && c.irq < 0)
			legacy_interrupt_back(dev);
		if (c.want < 0) {
			KT_CHECK(!device_is_attached(dev));
		} else {
			KT_CHECK(device_is_attached(dev));
			if (device_is_attached(dev))
				KT_CHECK_EQ(rman_get_start(softc(dev)->irq_res),
					    c.want);
		}
		if (c.msg != nullptr)
			KT_CHECK(logged_since(mark, c.msg));
		remove_bridge(dev);
		b->slot = 0;
		this_re = saved;
	}
	cbbm::uninstall();
}

KTEST(cbb_d2_bridge_comes_to_d0_with_its_base_and_line)
{
	if (!selected())
		return;
	setup();
	cbbm::bridge *b = cbbm::add_bridge(28, kTI1225);
	u_int mark = log_mark();
	device_t dev = add_bridge(b, into_d2);
	KT_REQUIRE(dev != nullptr && device_is_attached(dev));
	KT_CHECK(logged_since(mark, "chip is in D2 power mode -- setting to D0"));
	KT_CHECK_EQ(b->r(0xe4, 2) & 3, 0);
	KT_CHECK_EQ(b->r(CBBR_SOCKBASE, 4), rman_get_start(softc(dev)->base_res));
	KT_CHECK_EQ(b->cfg[PCIR_INTLINE], 11);
	remove_bridge(dev);
	cbbm::uninstall();
}

KTEST(cbb_multifunction_cards_and_prefetchable_blocks)
{
	if (!selected())
		return;
	setup();
	cbbm::bridge *b = cbbm::add_bridge(28, kTI1225);
	b->volts |= CBB_STATE_33VCARD;
	// Function 0 says multi-function; 2 is there too, 5 has no driver.
	cbbm::func &f0 = cbbm::card_func(b, 0, 0xcb10, true);
	f0.barsize[0] = 0x10000;
	f0.barsize[1] = 0x1000;
	static const uint32_t bars0[] = {0x22u << 24 | 0x1000,
					 0x21u << 24 | 0x10000};
	cis_with_bars(f0, bars0, 2);
	cbbm::func &f2 = cbbm::card_func(b, 2, 0xcb12);
	f2.barsize[0] = 0x1000;
	static const uint32_t bars2[] = {0x01u << 24 | 0x1000};
	cis_with_bars(f2, bars2, 1);
	cbbm::func &f5 = cbbm::card_func(b, 5, 0xcbff);
	cis_with_bars(f5);
	b->card = cbbm::CARDBUS;
	device_t dev = add_bridge(b);
	KT_REQUIRE(dev != nullptr);
	WAIT_FOR(tfn[0].attached && tfn[2].attached, 30);
	KT_CHECK_EQ(tfn[0].attached, 1);
	KT_CHECK_EQ(tfn[2].attached, 1);
	KT_CHECK_EQ(tfn[0].size[0], 0x10000);
	KT_CHECK_EQ(tfn[0].size[1], 0x1000);
	KT_CHECK_EQ(tfn[0].start[0] % 0x10000, 0);
	KT_CHECK_EQ(tfn[0].start[1], tfn[0].start[0] + 0x10000);
	device_t *list;
	int n = 0;
	if (device_get_children(softc(dev)->cbdev, &list, &n) == 0)
		free(list, M_TEMP);
	KT_CHECK_EQ(n, 3);   // the driverless one stays
	socket_change(dev, b, cbbm::NONE);
	WAIT_FOR(tfn[0].attached == 0 && tfn[2].attached == 0, 30);

	// The same card with function 0 single-function: only function 0.
	f0.cfg[PCIR_HDRTYPE] = 0;
	memset(tfn, 0, sizeof(tfn));
	socket_change(dev, b, cbbm::CARDBUS);
	WAIT_FOR(tfn[0].attached, 30);
	tsleep(&b, 0, "cbbwt", hz);
	KT_CHECK_EQ(tfn[0].attached, 1);
	KT_CHECK_EQ(tfn[2].attaches, 0);
	socket_change(dev, b, cbbm::NONE);
	WAIT_FOR(tfn[0].attached == 0, 30);
	remove_bridge(dev);
	cbbm::uninstall();
}

int cardbus_children(device_t dev)
{
	device_t *list;
	int n = 0;
	if (device_get_children(softc(dev)->cbdev, &list, &n) == 0)
		free(list, M_TEMP);
	return n;
}

// BARs the CIS leaves out are found from the first register to the last
// (the CIS pointer after them is no BAR); equal sizes are placed in the
// order the CIS gave them, after the larger ones of their block.
KTEST(cbb_bars_outside_the_cis_and_equal_sizes_in_list_order)
{
	if (!selected())
		return;
	setup();
	cbbm::bridge *b = cbbm::add_bridge(28, kTI1225);
	b->volts |= CBB_STATE_33VCARD;
	cbbm::func &fn = cbbm::card_func(b, 0, 0xcb20);
	fn.barsize[0] = 0x100;   // not in the CIS
	fn.bar_io[0] = true;
	fn.barsize[2] = 0x1000;
	fn.barsize[3] = 0x1000;
	fn.barsize[5] = 0x2000;  // not in the CIS
	static const uint32_t bars[] = {0x04u << 24 | 0x1000, 0x03u << 24 | 0x1000};
	cis_with_bars(fn, bars, 2);
	b->card = cbbm::CARDBUS;
	u_int mark = log_mark();
	device_t dev = add_bridge(b);
	KT_REQUIRE(dev != nullptr && device_is_attached(dev));
	WAIT_FOR(tfn[0].attached, 30);
	KT_REQUIRE(tfn[0].attached == 1);
	KT_CHECK(logged_since(mark, "Resource not specified in CIS: id=10, size=100\n"));
	KT_CHECK(logged_since(mark, "Resource not specified in CIS: id=24, size=2000\n"));
	KT_CHECK(!logged_since(mark, "Resource not specified in CIS: id=28"));
	KT_CHECK_EQ(tfn[0].type[0], SYS_RES_IOPORT);
	KT_CHECK_EQ(tfn[0].size[0], 0x100);
	KT_CHECK_EQ(tfn[0].size[5], 0x2000);
	KT_CHECK_EQ(tfn[0].start[5] % 0x2000, 0);
	KT_CHECK_EQ(tfn[0].start[3], tfn[0].start[5] + 0x2000);
	KT_CHECK_EQ(tfn[0].start[2], tfn[0].start[3] + 0x1000);
	socket_change(dev, b, cbbm::NONE);
	WAIT_FOR(tfn[0].attached == 0 && cardbus_children(dev) == 0, 30);
	remove_bridge(dev);
	cbbm::uninstall();
}

KTEST(cbb_card_without_a_driver_leaves_the_socket_off)
{
	if (!selected())
		return;
	setup();
	cbbm::bridge *b = cbbm::add_bridge(28, kTI1225);
	b->card = cbbm::CARDBUS;
	b->volts |= CBB_STATE_33VCARD;
	cbbm::func &fn = cbbm::card_func(b, 0, 0xcbff);   // no driver takes it
	fn.barsize[0] = 0x1000;
	static const uint32_t bars[] = {0x01u << 24 | 0x1000};
	cis_with_bars(fn, bars, 1);
	u_int mark = log_mark();
	device_t dev = add_bridge(b);
	KT_REQUIRE(dev != nullptr && device_is_attached(dev));
	// Powered for the scan, then off again; the function stays, driverless.
	WAIT_FOR(cardbus_children(dev) == 1 && b->control_writes >= 2 &&
		     (b->control & 0x70) == 0,
		 30);
	KT_CHECK_EQ(cardbus_children(dev), 1);
	KT_CHECK(b->control_writes >= 2);
	KT_CHECK_EQ(b->control & 0x70, 0);
	KT_CHECK_EQ(tfn[0].attaches, 0);
	// What was reserved for it went back to the bridge, its BAR cleared,
	// and none of it was the child's own.
	KT_CHECK_EQ(fn.cfg[PCIR_BAR(0)] | fn.cfg[PCIR_BAR(0) + 1] | fn.cfg[PCIR_BAR(0) + 2] |
			fn.cfg[PCIR_BAR(0) + 3],
		    0);
	KT_CHECK(!logged_since(mark, "Resource still owned by child"));
	socket_change(dev, b, cbbm::NONE);
	WAIT_FOR(cardbus_children(dev) == 0, 30);
	KT_CHECK_EQ(cardbus_children(dev), 0);
	remove_bridge(dev);
	cbbm::uninstall();
}

KTEST(cbb_card_resources_left_allocated_are_reported_at_removal)
{
	if (!selected())
		return;
	setup();
	cbbm::bridge *b = cbbm::add_bridge(28, kTI1225);
	b->card = cbbm::CARDBUS;
	b->volts |= CBB_STATE_33VCARD;
	cbbm::func &fn = cbbm::card_func(b, 0, 0xcb05);
	cis_with_bars(fn);
	tfn[0].leak = true;
	device_t dev = add_bridge(b);
	KT_REQUIRE(dev != nullptr && device_is_attached(dev));
	WAIT_FOR(tfn[0].attached, 30);
	KT_REQUIRE(tfn[0].leaked != nullptr);
	u_int mark = log_mark();
	socket_change(dev, b, cbbm::NONE);
	WAIT_FOR(tfn[0].attached == 0 && cardbus_children(dev) == 0, 30);
	WAIT_FOR(logged_since(mark, "Danger: Resource left allocated!"), 10);
	char want[96];
	snprintf(want, sizeof(want),
		 "Danger: Resource left allocated!  This is a bug... (rid=50, "
		 "type=4, addr=%lx)\n",
		 rman_get_start(tfn[0].leaked));
	KT_CHECK(logged_since(mark, want));
	// Forgotten, not released: the bridge keeps no record of it.
	KT_CHECK(SLIST_EMPTY(&softc(dev)->rl));
	rman_release_resource(tfn[0].leaked);
	remove_bridge(dev);
	cbbm::uninstall();
}

KTEST(cbb_16bit_card_goes_to_the_pc_card_child_through_exca)
{
	if (!selected())
		return;
	setup();
	cbbm::bridge *b = cbbm::add_bridge(28, kTI1225);
	b->card = cbbm::PCCARD16;
	b->volts |= CBB_STATE_5VCARD;
	u_int mark = log_mark();
	device_t dev = add_bridge(b);
	KT_REQUIRE(dev != nullptr && device_is_attached(dev));
	struct cbb_softc *sc = softc(dev);
	// The PC Card bus has no driver here: the child refuses the card.
	WAIT_FOR(logged_since(mark, "PC Card card activation failed\n"), 30);
	KT_CHECK(logged_since(mark, "PC Card card activation failed\n"));
	KT_CHECK(sc->flags & CBB_16BIT_CARD);
	KT_CHECK_EQ(sc->exca[0].chipset, EXCA_CARDBUS);
	KT_CHECK(sc->exca[0].flags & EXCA_HAS_MEMREG_WIN);

	// Socket power for a 16-bit card: voltage, then the ExCA reset.
	mark = log_mark();
	KT_CHECK_EQ(cbb_power_enable_socket(dev, sc->exca[0].pccarddev), 0);
	KT_CHECK_EQ(b->control & 0x77, 0x22);
	KT_CHECK_EQ(b->exca[EXCA_PWRCTL] & 0x80, 0x80);
	KT_CHECK_EQ(b->exca[EXCA_INTR] & 0x60, 0x60);   // out of reset, I/O card
	KT_CHECK(!logged_since(mark, "ready never happened"));
	cbb_power_disable_socket(dev, sc->exca[0].pccarddev);
	KT_CHECK_EQ(b->control & 0x70, 0);
	KT_CHECK_EQ(b->exca[EXCA_INTR] & 0x40, 0);     // card held in reset
	KT_CHECK_EQ(b->exca[EXCA_PWRCTL] & 0x80, 0);

	// Window attributes need a recorded memory resource.
	mark = log_mark();
	KT_CHECK_EQ(cbb_pcic_set_res_flags(dev, sc->exca[0].pccarddev,
					   SYS_RES_IOPORT, 0x10, 1),
		    EINVAL);
	KT_CHECK_EQ(cbb_pcic_set_res_flags(dev, sc->exca[0].pccarddev,
					   SYS_RES_MEMORY, 0x10, 1),
		    ENOENT);
	KT_CHECK(logged_since(mark, "set_res_flags: specified rid not found\n"));
	socket_change(dev, b, cbbm::NONE);
	WAIT_FOR((sc->flags & CBB_CARD_OK) == 0 && b->event == 0, 10);
	remove_bridge(dev);
	cbbm::uninstall();
}
