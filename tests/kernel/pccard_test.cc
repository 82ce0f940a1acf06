// The PC Card bus on the bridge model with a 16-bit card in its socket
// (pccard_model.h): CIS images from tests/kernel/pccard_cis.py read through
// the bridge's ExCA windows, functions given the resources of their first
// usable I/O entry, the configuration registers the card sees, interrupts,
// re-insertion, busy detaches, suspend, and the walks over linked chains.

#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/msgbuf.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "dev/qvthost/re_info.h"
#include "dev/sio/siovar.h"
#include "pccard_model.h"

extern "C" int sio_pccard_match(device_t dev);

namespace {

struct pfn_record {
	int attaches, attached, detach_calls, busy_left, intrs;
	u_long io_start[2], io_size[2];
	u_long irq;
	struct resource *io[2], *irqres;
	void *cookie;
};
pfn_record pfn[4];

void pfn_intr(void *arg)
{
	((pfn_record *)arg)->intrs++;
}

int pfn_number(device_t dev)
{
	uintptr_t n = 0;
	BUS_READ_IVAR(device_get_parent(dev), dev, PCCARD_IVAR_FUNCTION_NUMBER,
		      &n);
	return (int)n & 3;
}

// Off, the card's functions are left to the system's own drivers.
bool pfn_off;

int pfn_probe(device_t)
{
	return pfn_off ? ENXIO : 0;
}

int pfn_attach(device_t dev)
{
	pfn_record &t = pfn[pfn_number(dev)];
	for (int i = 0; i < 2; i++) {
		int rid = i;
		t.io[i] = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1,
					     RF_ACTIVE);
		t.io_start[i] = t.io[i] ? rman_get_start(t.io[i]) : 0;
		t.io_size[i] = t.io[i] ? rman_get_size(t.io[i]) : 0;
	}
	int rid = 0;
	t.irqres = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1,
				      RF_ACTIVE | RF_SHAREABLE);
	t.irq = t.irqres ? rman_get_start(t.irqres) : ~0ul;
	if (t.irqres != nullptr)
		bus_setup_intr(dev, t.irqres, INTR_TYPE_MISC, pfn_intr, &t,
			       &t.cookie);
	t.attaches++;
	t.attached = 1;
	return 0;
}

int pfn_detach(device_t dev)
{
	pfn_record &t = pfn[pfn_number(dev)];
	t.detach_calls++;
	if (t.busy_left > 0) {
		t.busy_left--;
		return EBUSY;
	}
	if (t.cookie != nullptr)
		bus_teardown_intr(dev, t.irqres, t.cookie);
	t.cookie = nullptr;
	if (t.irqres != nullptr)
		bus_release_resource(dev, SYS_RES_IRQ, 0, t.irqres);
	for (int i = 0; i < 2; i++)
		if (t.io[i] != nullptr)
			bus_release_resource(dev, SYS_RES_IOPORT, i, t.io[i]);
	t.irqres = t.io[0] = t.io[1] = nullptr;
	t.attached = 0;
	return 0;
}

kobj_method_t pfn_methods[] = {
    KOBJMETHOD(device_probe, pfn_probe),
    KOBJMETHOD(device_attach, pfn_attach),
    KOBJMETHOD(device_detach, pfn_detach),
    {nullptr, nullptr}};
struct kobj_class pfn_driver = {"pcctfn", pfn_methods, 0, nullptr, 0, nullptr};
devclass_t pfn_devclass;

} // namespace

DRIVER_MODULE(pcctfn, pccard, pfn_driver, pfn_devclass, nullptr, nullptr);

namespace {

constexpr uint32_t kTI1225 = 0xac1c104c;

#define WAIT_FOR(cond, secs)                                                   \
	do {                                                                   \
		for (int w__ = 0; w__ < (secs) * 10 && !(cond); w__++)         \
			tsleep(&w__, 0, "pccwt", hz / 10);                     \
	} while (0)

u_int log_mark()
{
	return msgbufp->msg_wseq;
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

bool selected()
{
	const char *s = ktest_getenv("ktest.select");
	if (s != nullptr && strstr(s, "pccard_") != nullptr)
		return true;
	ktest_skip("the PC Card model runs in the pccard boot");
	return false;
}

struct cbb_softc *softc(device_t dev)
{
	return (struct cbb_softc *)device_get_softc(dev);
}

// A socket with a 16-bit card holding the named image, its bridge
// attached at slot 28 and the insertion handled (or refused).
struct socket {
	cbbm::bridge *b = nullptr;
	device_t dev = nullptr;
	device_t pccard = nullptr;
	u_int mark = 0;

	bool insert(const char *image)
	{
		memset(pfn, 0, sizeof(pfn));
		cbb_next_bus = 2;
		cbbm::install();
		b = cbbm::add_bridge(28, kTI1225);
		const struct pccis_image *img = pcm::find(image);
		if (b == nullptr || img == nullptr)
			return false;
		b->card = cbbm::PCCARD16;
		b->volts |= CBB_STATE_5VCARD;
		pcm::install(b, img);
		mark = log_mark();
		device_t bus = devclass_get_device(devclass_find("pci"), 0);
		struct pci_devinfo *dinfo = pci_read_device(
		    device_get_parent(bus), 0, b->slot, 0,
		    sizeof(struct pci_devinfo));
		if (dinfo == nullptr)
			return false;
		pci_add_child(bus, dinfo);
		dev = dinfo->cfg.child;
		device_probe_and_attach(dev);
		if (!device_is_attached(dev))
			return false;
		pccard = softc(dev)->exca[0].pccarddev;
		// Settled: a function attached, or the card refused.
		WAIT_FOR(pfn[0].attached || logged_since(mark, "activation failed") ||
			     logged_since(mark, "No config entry") ||
			     (pfn_off && child(0) != nullptr &&
			      device_is_attached(child(0))),
			 30);
		return pccard != nullptr;
	}
	struct pccard_softc *bus() { return PCCARD_SOFTC(pccard); }
	void remove()
	{
		if (dev != nullptr) {
			b->card = cbbm::NONE;
			b->event |= CBB_SOCKET_EVENT_CD;
			cbb_intr(softc(dev));
			WAIT_FOR(STAILQ_EMPTY(&bus()->card.pf_head), 30);
			device_detach(dev);
			pci_delete_child(device_get_parent(dev), dev);
		}
		pcm::uninstall();
		cbbm::uninstall();
		dev = pccard = nullptr;
	}
	device_t child(int n)
	{
		struct pccard_function *pf;
		STAILQ_FOREACH(pf, &bus()->card.pf_head, pf_list)
			if (pf->number == n)
				return pf->dev;
		return nullptr;
	}
	struct pccard_function *function(int n)
	{
		struct pccard_function *pf;
		STAILQ_FOREACH(pf, &bus()->card.pf_head, pf_list)
			if (pf->number == n)
				return pf;
		return nullptr;
	}
	int nfunctions()
	{
		int n = 0;
		struct pccard_function *pf;
		STAILQ_FOREACH(pf, &bus()->card.pf_head, pf_list)
			n++;
		return n;
	}
};

struct pccard_config_entry *entry(struct pccard_function *pf, int number)
{
	struct pccard_config_entry *cfe;
	STAILQ_FOREACH(cfe, &pf->cfe_head, cfe_list)
		if (cfe->number == number)
			return cfe;
	return nullptr;
}

// The ExCA I/O window covering a port range, or -1.
int io_window(cbbm::bridge *b, u_long start, u_long size)
{
	static const int regs[2] = {0x08, 0x0c};
	static const int enable[2] = {0x40, 0x80};
	for (int w = 0; w < 2; w++) {
		const uint8_t *x = &b->exca[regs[w]];
		u_long s = x[0] | x[1] << 8, e = x[2] | x[3] << 8;
		if ((b->exca[EXCA_ADDRWIN_ENABLE] & enable[w]) && s == start &&
		    e == start + size - 1)
			return w;
	}
	return -1;
}

} // namespace

// One card of one function: the default entry chosen, its 32 ports and
// interrupt reserved and handed to the driver, the configuration
// registers written, the I/O window opened, the interrupt delivered, the
// instance variables and texts.
KTEST(pccard_io_card_attaches_with_its_entry_registers_and_interrupt)
{
	if (!selected())
		return;
	socket s;
	KT_REQUIRE(s.insert("io_card"));
	KT_CHECK_EQ(pfn[0].attached, 1);
	struct pccard_function *pf = s.function(0);
	KT_REQUIRE(pf != nullptr && pf->cfe != nullptr);
	KT_CHECK_EQ(pf->cfe->number, 0x20);
	KT_CHECK_EQ(pfn[0].io_size[0], 32);
	KT_CHECK_EQ(pfn[0].io_start[0] % 32, 0);
	KT_CHECK(pfn[0].io_start[0] >= 0x100);
	KT_CHECK_EQ(pfn[0].io_size[1], 0);
	KT_CHECK_EQ(pfn[0].irq, rman_get_start(softc(s.dev)->irq_res));
	KT_CHECK(io_window(s.b, pfn[0].io_start[0], 32) >= 0);
	// Option: index, level interrupts; status: 8-bit I/O; socket copy 0.
	KT_CHECK_EQ(pcm::last_write(0x400), 0x60);
	KT_CHECK_EQ(pcm::last_write(0x402), 0x20);
	KT_CHECK_EQ(pcm::last_write(0x406), 0);
	KT_CHECK_EQ(pcm::card.unmapped, 0);
	// The interrupt reaches the driver through the bridge.
	struct cbb_intrhand *ih;
	int handlers = 0;
	TAILQ_FOREACH(ih, &softc(s.dev)->intr_handlers, entries) {
		cbb_func_intr(ih);
		handlers++;
	}
	KT_CHECK_EQ(handlers, 1);
	KT_CHECK_EQ(pfn[0].intrs, 1);
	// Instance variables and texts.
	device_t c = s.child(0);
	KT_REQUIRE(c != nullptr);
	KT_CHECK_STREQ(device_get_desc(c), "KESTOVA Model 16");
	uint8_t mac[6] = {};
	uintptr_t v = (uintptr_t)mac;
	KT_CHECK_EQ(BUS_READ_IVAR(s.pccard, c, PCCARD_IVAR_ETHADDR, &v), 0);
	KT_CHECK_EQ(mac[0], 0x02);
	KT_CHECK_EQ(mac[5], 0x30);
	KT_CHECK_EQ(BUS_READ_IVAR(s.pccard, c, PCCARD_IVAR_PRODEXT, &v), 0);
	KT_CHECK_EQ(v, 3);
	KT_CHECK_EQ(BUS_READ_IVAR(s.pccard, c, 10, &v), EINVAL);
	char buf[256];
	bus_child_pnpinfo_str(c, buf, sizeof(buf));
	KT_CHECK_STREQ(buf, "manufacturer=0x1234 product=0x5678 "
			    "cisvendor=\"KESTOVA\" cisproduct=\"Model 16\" "
			    "function_type=6");
	bus_child_location_str(c, buf, sizeof(buf));
	KT_CHECK_STREQ(buf, "function=0");
	// Attribute memory through the bus, inside and outside the CCR page.
	uint8_t byte = 0;
	KT_CHECK_EQ(CARD_ATTR_READ(s.pccard, c, 0x400, &byte), 0);
	KT_CHECK_EQ(byte, 0x60);
	KT_CHECK_EQ(CARD_ATTR_READ(s.pccard, c, 0, &byte), 0);
	KT_CHECK_EQ(byte, 0x15);   // the CIS's first tuple code
	KT_CHECK_EQ(CARD_ATTR_READ(s.pccard, c, 0x400, &byte), 0);
	KT_CHECK_EQ(byte, 0x60);   // the window came back
	s.remove();
	KT_CHECK_EQ(pfn[0].attached, 0);
	// Powered off at the end: socket voltage and output enable.
	KT_CHECK_EQ(s.b->control & 0x70, 0);
}

// The walk's records: the default entry copied into later entries, the
// I/O byte without ranges, four strings, the function extension.
KTEST(pccard_cis_entries_copy_the_default_and_decode_their_fields)
{
	if (!selected())
		return;
	socket s;
	KT_REQUIRE(s.insert("io_card"));
	struct pccard_card *card = &s.bus()->card;
	KT_CHECK_EQ(card->cis1_major, 5);
	KT_CHECK_EQ(card->manufacturer, 0x1234);
	KT_CHECK_EQ(card->product, 0x5678);
	KT_CHECK_STREQ(card->cis1_info[3], "x");
	KT_CHECK_EQ(s.nfunctions(), 1);
	struct pccard_function *pf = s.function(0);
	KT_REQUIRE(pf != nullptr);
	KT_CHECK_EQ(pf->function, PCCARD_FUNCTION_NETWORK);
	KT_CHECK_EQ(pf->ccr_base, 0x400);
	KT_CHECK_EQ(pf->ccr_mask, 0x0f);
	KT_CHECK_EQ(pf->last_config_index, 0x23);
	KT_CHECK_EQ(pf->pf_funce.pfv_lan.pfl_nidlen, 6);
	struct pccard_config_entry *e20 = entry(pf, 0x20), *e21 = entry(pf, 0x21),
				   *e22 = entry(pf, 0x22);
	KT_REQUIRE(e20 != nullptr && e21 != nullptr && e22 != nullptr);
	KT_CHECK_EQ(e20->iftype, PCCARD_IFTYPE_IO);
	KT_CHECK_EQ(e20->num_iospace, 1);
	KT_CHECK_EQ(e20->iospace[0].length, 32);   // I/O byte 0x05
	KT_CHECK_EQ(e20->iospace[0].start, 0);
	KT_CHECK_EQ(e20->irqmask, 0xdeb8);
	KT_CHECK(e20->flags & PCCARD_CFE_IRQLEVEL);
	KT_CHECK(e20->flags & PCCARD_CFE_RDYBSY_ACTIVE);
	KT_CHECK_EQ(e21->iftype, PCCARD_IFTYPE_IO);   // copied
	KT_CHECK_EQ(e21->irqmask, 0xdeb8);            // copied
	KT_CHECK_EQ(e21->num_iospace, 2);
	KT_CHECK_EQ(e21->iospace[0].length, 16);
	KT_CHECK_EQ(e21->iospace[1].length, 8);
	KT_CHECK(e21->flags & PCCARD_CFE_IO16);
	KT_CHECK_EQ(e22->num_iospace, 1);             // the default's
	KT_CHECK(e22->flags & PCCARD_CFE_AUDIO);
	struct pccard_config_entry *e23 = entry(pf, 0x23);
	KT_REQUIRE(e23 != nullptr);
	KT_CHECK_EQ(e23->irqmask, 1 << 9);   // one IRQ, no mask
	KT_CHECK(e23->flags & PCCARD_CFE_IRQLEVEL);
	KT_CHECK(!(e23->flags & PCCARD_CFE_IRQSHARE));
	s.remove();
}

// A table of cards and what the bus makes of them.
KTEST(pccard_configuration_choice_for_each_card)
{
	if (!selected())
		return;
	struct {
		const char *image;
		bool attached;
		int cfe;            // entry in use
		u_long port;        // first port, 0 anywhere
		u_long size;
		const char *msg;
	} cases[] = {
	    {"memonly", false, -1, 0, 0, "No config entry could be allocated.\n"},
	    {"fallback", true, 2, 0, 8, "Allocation failed for cfe 1\n"},
	    {"ndc", true, 0x20, 0x300, 0x20, nullptr},
	    {"nolink_notarget", true, 1, 0, 8, nullptr},
	    // No ids, the NDC vendor string, another product: no quirk.
	    {"noids", true, 1, 0, 8, nullptr},
	};
	for (auto &c : cases) {
		socket s;
		KT_REQUIRE(s.insert(c.image));
		if (!c.attached)
			WAIT_FOR(logged_since(s.mark, c.msg), 10);
		KT_CHECK_EQ(pfn[0].attached, c.attached ? 1 : 0);
		if (c.msg != nullptr)
			KT_CHECK(logged_since(s.mark, c.msg));
		struct pccard_function *pf = s.function(0);
		KT_REQUIRE(pf != nullptr);
		KT_CHECK_EQ(pf->cfe != nullptr ? pf->cfe->number : -1, c.cfe);
		if (c.attached) {
			KT_CHECK_EQ(pfn[0].io_size[0], c.size);
			if (c.port != 0)
				KT_CHECK_EQ(pfn[0].io_start[0], c.port);
			else
				KT_CHECK(pfn[0].io_start[0] != 0x3f8);
			// Nothing of a failed entry stays in the list.
			struct resource_list *rl = &PCCARD_IVAR(pf->dev)->resources;
			KT_CHECK(resource_list_find(rl, SYS_RES_IOPORT, 1) == nullptr);
		}
		s.remove();
	}
}

// The NDC quirk replaces what the CIS said by one network function.
KTEST(pccard_ndc_quirk_replaces_the_parsed_functions)
{
	if (!selected())
		return;
	socket s;
	KT_REQUIRE(s.insert("ndc"));
	KT_CHECK_EQ(s.nfunctions(), 1);
	struct pccard_function *pf = s.function(0);
	KT_REQUIRE(pf != nullptr);
	KT_CHECK_EQ(pf->function, PCCARD_FUNCTION_NETWORK);
	KT_CHECK_EQ(pf->ccr_base, 0x3f8);
	struct pccard_config_entry *cfe = STAILQ_FIRST(&pf->cfe_head);
	KT_REQUIRE(cfe != nullptr && STAILQ_NEXT(cfe, cfe_list) == nullptr);
	KT_CHECK_EQ(cfe->number, 0x20);
	KT_CHECK_EQ(cfe->iospace[0].start, 0x300);
	KT_CHECK_EQ(cfe->iospace[0].length, 0x20);
	KT_CHECK_EQ(cfe->irqmask, 0xdeb8);
	KT_CHECK_EQ(pfn[0].io_start[0], 0x300);
	KT_CHECK_EQ(pfn[0].io_size[0], 0x20);
	s.remove();
}

// Two functions behind a long-link MFC: the function before the link is
// gone, each chain has its own; option registers 0x43 | index and each
// function's I/O base and size registers cover its ports.
KTEST(pccard_two_function_card_programs_both_ccr_sets)
{
	if (!selected())
		return;
	socket s;
	KT_REQUIRE(s.insert("twofunc"));
	WAIT_FOR(pfn[1].attached, 10);
	KT_CHECK_EQ(s.nfunctions(), 2);
	struct pccard_function *f0 = s.function(0), *f1 = s.function(1);
	KT_REQUIRE(f0 != nullptr && f1 != nullptr);
	KT_CHECK_EQ(f0->function, PCCARD_FUNCTION_NETWORK);
	KT_CHECK_EQ(f1->function, PCCARD_FUNCTION_SERIAL);
	KT_CHECK_EQ(f0->ccr_base, 0x800);
	KT_CHECK_EQ(f1->ccr_base, 0x900);
	KT_CHECK_EQ(pfn[0].attached, 1);
	KT_CHECK_EQ(pfn[1].attached, 1);
	KT_CHECK_EQ(pfn[0].io_size[0], 16);
	KT_CHECK_EQ(pfn[1].io_size[0], 8);
	// Interrupt enable joined the option value when the handler came.
	KT_CHECK_EQ(pcm::last_write(0x800), 0x07 | 0x43 | 0x04);
	KT_CHECK_EQ(pcm::last_write(0x900), 0x27 | 0x43 | 0x04);
	KT_CHECK_EQ(pcm::last_write(0x80a), (int)(pfn[0].io_start[0] & 0xff));
	KT_CHECK_EQ(pcm::last_write(0x80c), (int)(pfn[0].io_start[0] >> 8));
	KT_CHECK_EQ(pcm::last_write(0x812), 15);
	KT_CHECK_EQ(pcm::last_write(0x90a), (int)(pfn[1].io_start[0] & 0xff));
	KT_CHECK_EQ(pcm::last_write(0x90c), (int)(pfn[1].io_start[0] >> 8));
	KT_CHECK_EQ(pcm::last_write(0x912), 7);
	KT_CHECK_EQ(pcm::card.overlaps, 0);   // no window decodes another's
	KT_CHECK_EQ(pcm::card.unmapped, 0);
	// A shared interrupt: only the function whose status says so runs.
	pcm::card.attr[0x902] |= PCCARD_CCR_STATUS_INTR;
	struct cbb_intrhand *ih;
	TAILQ_FOREACH(ih, &softc(s.dev)->intr_handlers, entries)
		cbb_func_intr(ih);
	KT_CHECK_EQ(pfn[0].intrs, 0);
	KT_CHECK_EQ(pfn[1].intrs, 1);
	KT_CHECK_EQ(pcm::card.attr[0x902] & PCCARD_CCR_STATUS_INTR, 0);
	s.remove();
	KT_CHECK_EQ(pfn[0].attached + pfn[1].attached, 0);
}

// The walks: into common memory without a no-link tuple, the checksum
// message, the four strings, an entry that updates the listed default.
KTEST(pccard_cis_walks_links_checksums_and_strings)
{
	if (!selected())
		return;
	{
		socket s;
		KT_REQUIRE(s.insert("nolink"));
		KT_CHECK_STREQ(s.bus()->card.cis1_info[0], "COMMON");
		KT_CHECK_STREQ(s.bus()->card.cis1_info[1], "Chain");
		s.remove();
	}
	{
		socket s;
		KT_REQUIRE(s.insert("nolink_notarget"));
		KT_CHECK(s.bus()->card.cis1_info[0] == nullptr);
		KT_CHECK_EQ(s.nfunctions(), 1);
		s.remove();
	}
	{
		socket s;
		KT_REQUIRE(s.insert("checks"));
		KT_CHECK(logged_since(s.mark, "CIS checksum failed\n"));
		struct pccard_card *card = &s.bus()->card;
		KT_CHECK_STREQ(card->cis1_info[0], "One");
		KT_CHECK_STREQ(card->cis1_info[3], "Four");
		struct pccard_function *pf = s.function(0);
		KT_REQUIRE(pf != nullptr);
		struct pccard_config_entry *e1 = entry(pf, 1), *e2 = entry(pf, 2);
		KT_REQUIRE(e1 != nullptr && e2 != nullptr);
		KT_CHECK_EQ(e1->iospace[0].length, 64);   // updated in place
		KT_CHECK_EQ(e2->iospace[0].length, 16);   // the unchanged copy
		KT_CHECK_EQ(e2->irqmask, 0x0800);
		s.remove();
	}
	{
		socket s;
		KT_REQUIRE(s.insert("checksum_ok"));
		KT_CHECK(!logged_since(s.mark, "CIS checksum failed"));
		s.remove();
	}
}

// The bridge repeats the insertion after a quiet second: the earlier
// functions are detached and freed first, not left behind.
KTEST(pccard_reinsertion_replaces_the_earlier_functions)
{
	if (!selected())
		return;
	socket s;
	KT_REQUIRE(s.insert("io_card"));
	KT_CHECK_EQ(pfn[0].attaches, 1);
	mtx_lock(&Giant);
	KT_CHECK_EQ(CARD_ATTACH_CARD(s.pccard), 0);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(pfn[0].attaches, 2);
	KT_CHECK_EQ(pfn[0].detach_calls, 1);
	KT_CHECK_EQ(s.nfunctions(), 1);
	device_t *kids;
	int n = 0;
	KT_REQUIRE(device_get_children(s.pccard, &kids, &n) == 0);
	free(kids, M_TEMP);
	KT_CHECK_EQ(n, 1);
	KT_CHECK_EQ(s.bus()->sc_enabled_count, 1);
	s.remove();
}

// A driver answering EBUSY is asked again every quarter second; suspend
// detaches the functions and switches the socket off.
KTEST(pccard_busy_detach_retries_and_suspend_powers_off)
{
	if (!selected())
		return;
	{
		socket s;
		KT_REQUIRE(s.insert("io_card"));
		pfn[0].busy_left = 2;
		s.remove();
		KT_CHECK_EQ(pfn[0].detach_calls, 3);
		KT_CHECK_EQ(pfn[0].attached, 0);
	}
	{
		socket s;
		KT_REQUIRE(s.insert("io_card"));
		mtx_lock(&Giant);
		KT_CHECK_EQ(DEVICE_SUSPEND(s.pccard), 0);
		mtx_unlock(&Giant);
		KT_CHECK_EQ(pfn[0].attached, 0);
		KT_CHECK_EQ(s.nfunctions(), 0);
		KT_CHECK_EQ(s.bus()->sc_enabled_count, 0);
		KT_CHECK_EQ(s.b->control & 0x70, 0);
		s.remove();
	}
}

// On the model with the card-slot quirk byte, ports without a fixed
// start are placed at or above 0x1f0.
KTEST(pccard_slot_quirk_places_free_ports_from_0x1f0)
{
	if (!selected())
		return;
	static struct re_info_t model_copy;
	const struct re_info_t *saved = this_re;
	if (saved != nullptr)
		model_copy = *saved;
	else
		memset(&model_copy, 0, sizeof(model_copy));
	model_copy.pccard_quirk = 1;
	this_re = &model_copy;
	socket s;
	bool ok = s.insert("io_card");
	this_re = saved;
	KT_REQUIRE(ok);
	KT_CHECK(pfn[0].io_start[0] >= 0x1f0);
	KT_CHECK_EQ(pfn[0].io_size[0], 32);
	s.remove();
}

// Product lookup: a total wildcard entry is reported and never matches;
// string entries compare exactly.
KTEST(pccard_product_lookup_skips_the_total_wildcard)
{
	if (!selected())
		return;
	socket s;
	KT_REQUIRE(s.insert("io_card"));
	device_t c = s.child(0);
	KT_REQUIRE(c != nullptr);
	static const struct pccard_product table[] = {
	    {"wild", -1, -1, {nullptr, nullptr, nullptr, nullptr}},
	    {"other", 0x1234, 0x9999, {}},
	    {"strings", -1, -1, {"KESTOVA", "Model 1", nullptr, nullptr}},
	    {"ours", -1, -1, {"KESTOVA", "Model 16", nullptr, nullptr}},
	    {nullptr, 0, 0, {}}};
	u_int mark = log_mark();
	const struct pccard_product *p = CARD_DO_PRODUCT_LOOKUP(
	    s.pccard, c, table, sizeof(table[0]), nullptr);
	KT_REQUIRE(p != nullptr);
	KT_CHECK_STREQ(p->pp_name, "ours");
	KT_CHECK(logged_since(mark, "Total wildcard entry ignored for wild\n"));
	s.remove();
}

// A serial function goes to the serial driver, which bids low and leaves
// other functions alone; the card's UART is QEMU's 16550 at 0x280.
KTEST(pccard_serial_function_attaches_sio)
{
	const char *sel = ktest_getenv("ktest.select");
	if (sel == nullptr || strstr(sel, "pccard_serial_") == nullptr) {
		ktest_skip("a 16550 at 0x280 is in the pccard-sio boot");
		return;
	}
	{
		socket s;
		KT_REQUIRE(s.insert("io_card"));
		mtx_lock(&Giant);
		KT_CHECK_EQ(sio_pccard_match(s.child(0)), ENXIO);   // a network function
		mtx_unlock(&Giant);
		s.remove();
	}
	pfn_off = true;
	socket s;
	KT_REQUIRE(s.insert("serial_card"));
	device_t c = s.child(0);
	KT_REQUIRE(c != nullptr);
	mtx_lock(&Giant);
	KT_CHECK_EQ(sio_pccard_match(c), -100);
	mtx_unlock(&Giant);
	KT_REQUIRE(device_is_attached(c));
	KT_CHECK_STREQ(device_get_name(c), "sio");
	KT_CHECK_EQ(bus_get_resource_start(c, SYS_RES_IOPORT, 0), 0x280ul);
	auto *com = (struct com_s *)device_get_softc(c);
	KT_REQUIRE(com != nullptr);
	// A sound 16550: the quirk probe clears the flag, the scratch and FIFO
	// tests pass.
	KT_CHECK_EQ(device_get_flags(c) & 0x80000u, 0u);
	KT_CHECK(com->hasfifo);
	KT_CHECK_EQ(com->tx_fifo_size, 16);
	char line[40], node[16];
	snprintf(line, sizeof(line), "sio%d: type 16550A\n", device_get_unit(c));
	KT_CHECK(logged_since(s.mark, line));
	snprintf(node, sizeof(node), "ttyd%d", device_get_unit(c));
	KT_CHECK(devfs_find(node) != nullptr);
	s.remove();
	KT_CHECK(devfs_find(node) == nullptr);
	pfn_off = false;
}
