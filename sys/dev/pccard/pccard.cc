// The PC Card bus of one 16-bit socket. At insertion it powers the
// socket, reads the CIS, gives each function the resources of the first
// I/O configuration entry that can have them, writes the function's
// configuration registers and attaches a driver; at removal it detaches
// and deletes the functions and powers the socket off. It is also the
// bus of the function drivers: their resources, interrupts, instance
// variables and attribute-memory access.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "dev/pccard/pccardvar.h"
#include "dev/pccard/power_if.h"
#include "dev/qvthost/re_info.h"

extern int bootverbose;

extern "C" {
// Both bridge attachments at the end of the file share this class, so bus unit numbers run through
// cbb and pcic together.
devclass_t pccard_devclass;
}

SYSCTL_NODE(_hw, OID_AUTO, pccard, CTLFLAG_RD, 0, "PCCARD parameters");
// The tunable takes its value from the loader environment, so CIS parsing at boot can be traced
// before the sysctl is reachable.
TUNABLE_INT("hw.pccard.debug", &pccard_debug);
SYSCTL_INT(_hw_pccard, OID_AUTO, debug, CTLFLAG_RW, &pccard_debug, 0,
	   "pccard debug");
TUNABLE_INT("hw.pccard.cis_debug", &pccard_cis_debug);
SYSCTL_INT(_hw_pccard, OID_AUTO, cis_debug, CTLFLAG_RW, &pccard_cis_debug, 0,
	   "pccard CIS debug");

// Callers wrap the arguments in a second pair of parentheses, which lets a one-parameter macro
// pass on a whole device_printf argument list.
#define DEVPRINTF(args)                                                        \
	do {                                                                   \
		if (pccard_debug)                                              \
			device_printf args;                                    \
	} while (0)
#define VERBOSE() (bootverbose || pccard_debug)

// The resource-id of each function's CCR window at the bridge: one per
// function, so that the bridge finds the right window by its id.
#define PCCARD_CCR_RID(pf) (0x100 + (pf)->number)
// The CCR window is a whole ExCA page: the registers lie at the CCR
// base's offset inside it, which may be anywhere in the page.
#define PCCARD_CCR_WIN 4096

namespace {

// True from two functions on. Functions without configuration entries count too, since they stay
// on the list.
bool pccard_mfc(struct pccard_softc *sc)
{
	struct pccard_function *pf = STAILQ_FIRST(&sc->card.pf_head);
	return pf != nullptr && STAILQ_NEXT(pf, pf_list) != nullptr;
}

// Gives the function behind a child and panics rather than return null, so callers use the result
// unchecked. It works only for children that pccard_attach_card has given their ivars.
struct pccard_function *child_function(device_t child)
{
	struct pccard_ivar *ivar = PCCARD_IVAR(child);
	if (ivar == nullptr || ivar->pf == nullptr)
		panic("No pccard function pointer");
	return ivar->pf;
}

void print_ccr_line(struct pccard_function *pf, bool with_mask)
{
	static const int regs[] = {
	    PCCARD_CCR_OPTION,  PCCARD_CCR_STATUS,  PCCARD_CCR_PIN,
	    PCCARD_CCR_SOCKETCOPY, PCCARD_CCR_IOBASE0, PCCARD_CCR_IOBASE1,
	    PCCARD_CCR_IOBASE2, PCCARD_CCR_IOBASE3, PCCARD_CCR_IOSIZE};
	uint8_t v[9];
	// The reads go through the CCR window and do not consult ccr_mask, so the window has to be
	// mapped, and registers the card lacks are printed as well.
	for (int i = 0; i < 9; i++)
		v[i] = pccard_ccr_read(pf, regs[i]);
	if (with_mask)
		device_printf(pf->sc->dev,
			      "function %d CCR at %d offset %x mask %x: "
			      "%x %x %x %x, %x %x %x %x, %x\n",
			      pf->number, pf->pf_ccr_window, pf->pf_ccr_offset,
			      pf->ccr_mask, v[0], v[1], v[2], v[3], v[4], v[5],
			      v[6], v[7], v[8]);
	else
		device_printf(pf->sc->dev,
			      "function %d CCR at %d offset %x: "
			      "%x %x %x %x, %x %x %x %x, %x\n",
			      pf->number, pf->pf_ccr_window, pf->pf_ccr_offset,
			      v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
			      v[8]);
}

// Enables the function and attaches its driver; disables it again when
// either fails.
void enable_and_attach(struct pccard_function *pf)
{
	// The order matters: enabling maps the registers and configures the card, which a driver's
	// probe may already depend on, and the description is in place before a driver can replace it.
	if (pccard_function_enable(pf) == 0 &&
	    pccard_set_default_descr(pf->dev) == 0 &&
	    device_probe_and_attach(pf->dev) == 0) {
		if (pccard_debug)
			print_ccr_line(pf, true);
	} else if (pf->cfe != nullptr) {
		// The cfe test above keeps a function without a configuration away from
		// pccard_function_disable, which would panic. If only the CCR window was missing,
		// PFF_ENABLED is not set and the call returns at once.
		pccard_function_disable(pf);
	}
}

} // namespace

// Card insertion and removal.

extern "C" int pccard_attach_card(device_t dev)
{
	// Insertion runs in fixed steps: power, CIS, quirks, checks, then one child per usable
	// function. A function that gets no child, configuration or driver does not stop the others,
	// and the result is still 0.
	struct pccard_softc *sc = PCCARD_SOFTC(dev);
	device_t parent = device_get_parent(dev);
	// The bridge repeats an insertion after a quiet second with the card
	// still in: the earlier functions go first, so none is lost.
	if (!STAILQ_EMPTY(&sc->card.pf_head)) {
		if (VERBOSE())
			device_printf(dev, "Card already inserted.\n");
		pccard_detach_card(dev);
	}
	DEVPRINTF((dev, "chip_socket_enable\n"));
	// The CIS lies in the card's own memory, so the socket needs power before it can be read.
	POWER_ENABLE_SOCKET(parent, dev);
	DEVPRINTF((dev, "read_cis\n"));
	pccard_read_cis(sc);
	DEVPRINTF((dev, "check_cis_quirks\n"));
	pccard_check_cis_quirks(dev);
	// Tested after the quirks, so this check and the next judge the card record as the quirks
	// leave it.
	if (sc->card.error) {
		device_printf(dev, "CARD ERROR!\n");
		return 1;
	}
	if (STAILQ_EMPTY(&sc->card.pf_head)) {
		device_printf(dev, "Card has no functions!\n");
		return 1;
	}
	if (VERBOSE())
		pccard_print_cis(dev);
	DEVPRINTF((dev, "functions scanning\n"));
	int i = 0;
	struct pccard_function *pf;
	// A pass of its own before any child exists: a driver attached in the second loop then finds
	// the links of all usable functions already set.
	STAILQ_FOREACH(pf, &sc->card.pf_head, pf_list) {
		if (STAILQ_EMPTY(&pf->cfe_head)) {
			device_printf(dev, "Function %d has no config entries.!\n",
				      i);
		} else {
			pf->sc = sc;
			pf->cfe = nullptr;
			pf->dev = nullptr;
		}
		i++;
	}
	DEVPRINTF((dev, "Card has %d functions. pccard_mfc is %d\n", i,
		   pccard_mfc(sc) ? 1 : 0));
	STAILQ_FOREACH(pf, &sc->card.pf_head, pf_list) {
		if (STAILQ_EMPTY(&pf->cfe_head))
			continue;
		auto *ivar = (struct pccard_ivar *)malloc(sizeof(struct pccard_ivar),
							  M_DEVBUF,
							  M_WAITOK | M_ZERO);
		// The list must be initialised before pccard_function_init adds the first space to it.
		resource_list_init(&ivar->resources);
		ivar->pf = pf;
		device_t child = device_add_child(dev, nullptr, -1);
		if (child == nullptr) {
			// pf->dev is still null here, which makes pccard_detach_card pass over this function.
			free(ivar, M_DEVBUF);
			continue;
		}
		// pccard_function_init reaches the resource list through the child's ivars, so they have
		// to be set first.
		device_set_ivars(child, ivar);
		pf->dev = child;
		pccard_function_init(pf);
		// The count is back at zero when the functions before this one failed to attach, and the
		// socket is then powered again before the next try.
		if (sc->sc_enabled_count == 0)
			POWER_ENABLE_SOCKET(parent, dev);
		enable_and_attach(pf);
	}
	return 0;
}

namespace {

// Detaches the driver, if there is one. A busy child is retried every quarter second without
// limit, and its state is read again each time; any other error goes back to the caller. A child
// that has no driver counts as success.
int detach_child(device_t child)
{
	while (device_get_state(child) >= DS_ATTACHED) {
		int err = device_detach(child);
		if (err == 0)
			break;
		if (err != EBUSY)
			return err;
		tsleep(child, 76, "devbusy", hz / 4);
	}
	return 0;
}

} // namespace

// Takes the functions down one by one. An error stops it midway, but those already removed have a
// null pf->dev, so a later call resumes with the child that refused.
extern "C" int pccard_detach_card(device_t dev)
{
	struct pccard_softc *sc = PCCARD_SOFTC(dev);
	struct pccard_function *pf;
	STAILQ_FOREACH(pf, &sc->card.pf_head, pf_list) {
		if (pf->dev == nullptr)
			continue;
		int err = detach_child(pf->dev);
		if (err != 0)
			return err;
		// Normally pccard_child_detached has already disabled the function, and this call then
		// returns at once.
		if (pf->cfe != nullptr)
			pccard_function_disable(pf);
		// Has to run while the child still exists, because it finds the resource list through the
		// child's ivars.
		pccard_function_free(pf);
		// The pointer is saved first, since it cannot be read from the child once that is deleted.
		// The ivars belong to this bus and are freed here.
		struct pccard_ivar *ivar = PCCARD_IVAR(pf->dev);
		device_delete_child(dev, pf->dev);
		free(ivar, M_DEVBUF);
		pf->dev = nullptr;
	}
	if (sc->sc_enabled_count == 0)
		POWER_DISABLE_SOCKET(device_get_parent(dev), dev);
	pccard_free_functions(&sc->card);
	return 0;
}

// Configuration entries and their resources.

namespace {

// Allocates one space of an entry at the bridge for the bus and records
// it for the child; false when it cannot be had.
bool take_space(struct pccard_function *pf, int type, int rid, u_long start,
		u_long end, u_long count)
{
	device_t bus = pf->sc->dev;
	struct resource_list *rl = &PCCARD_IVAR(pf->dev)->resources;
	// An IRQ may be shared. Port and memory ranges are aligned to their size, so 16 ports start at
	// a multiple of 16.
	u_int flags = type == SYS_RES_IRQ ? RF_SHAREABLE
					  : rman_make_alignment_flags(count);
	// Requested in the bus's own name. As long as rman_get_device gives the bus,
	// pccard_alloc_resource regards the resource as reserved but not handed out.
	struct resource *r = bus_alloc_resource(bus, type, &rid, start, end,
						count, flags);
	if (r == nullptr)
		return false;
	struct resource_list_entry *rle = resource_list_add(
	    rl, type, rid, rman_get_start(r), rman_get_end(r), count);
	if (rle == nullptr) {
		bus_release_resource(bus, type, rid, r);
		return false;
	}
	rle->res = r;
	return true;
}

// Takes all spaces of one configuration entry or returns false. On failure the spaces already
// taken stay on the child's list, and pccard_function_init purges them.
bool take_entry(struct pccard_function *pf, struct pccard_config_entry *cfe)
{
	device_t bus = pf->sc->dev;
	for (int i = 0; i < cfe->num_iospace; i++) {
		u_long start = cfe->iospace[i].start, len = cfe->iospace[i].length;
		// A fixed start gives an exact range: 0x3f8 with length 8 ends at 0x3ff. A start of 0
		// means the card decodes any address, so the whole space is searched.
		u_long end = start != 0 ? start + len - 1 : ~0ul;
		// Runs after end was computed, so the search goes from 0x1f0 upwards without an upper
		// limit instead of asking for exactly that address.
		if (start == 0 && this_re != nullptr && this_re->pccard_quirk)
			start = 0x1f0;
		DEVPRINTF((bus, "I/O rid %d start %lx end %lx\n", i, start, end));
		if (!take_space(pf, SYS_RES_IOPORT, i, start, end, len))
			return false;
	}
	for (int i = 0; i < cfe->num_memspace; i++) {
		u_long start = cfe->memspace[i].hostaddr;
		u_long len = cfe->memspace[i].length;
		u_long end = start != 0 ? start + len - 1 : ~0ul;
		DEVPRINTF((bus, "Memory rid %d start %lx end %lx\n", i, start,
			   end));
		if (!take_space(pf, SYS_RES_MEMORY, i, start, end, len))
			return false;
	}
	// Without this test an entry that lists no space at all would count as a success, since
	// nothing in it could fail.
	if (cfe->num_memspace == 0 && cfe->num_iospace == 0) {
		DEVPRINTF((bus, "Neither memory nor I/O mapped\n"));
		return false;
	}
	// The mask only decides whether an IRQ is taken. Which one is left to the bridge, as the range
	// runs from 0 to ~0.
	if (cfe->irqmask && !take_space(pf, SYS_RES_IRQ, 0, 0, ~0ul, 1))
		return false;
	return true;
}

} // namespace

extern "C" void pccard_function_init(struct pccard_function *pf)
{
	if (pf->pf_flags & PFF_ENABLED) {
		printf("pccard_function_init: function is enabled");
		return;
	}
	struct resource_list *rl = &PCCARD_IVAR(pf->dev)->resources;
	struct pccard_config_entry *cfe;
	// Entries are tried in list order and the first complete one wins. If none fits, pf->cfe stays
	// null, which pccard_function_enable reports as ENOMEM.
	STAILQ_FOREACH(cfe, &pf->cfe_head, cfe_list) {
		if (cfe->iftype != PCCARD_IFTYPE_IO)
			continue;
		if (take_entry(pf, cfe)) {
			pf->cfe = cfe;
			return;
		}
		device_printf(pf->sc->dev, "Allocation failed for cfe %d\n",
			      cfe->number);
		// The next entry numbers its spaces from rid 0 again, so leftovers of the failed one would
		// clash with it and keep their ranges occupied.
		resource_list_purge(rl);
	}
}

extern "C" int pccard_function_enable(struct pccard_function *pf)
{
	// Maps the configuration registers and programs the function from the entry chosen by
	// pccard_function_init. Only after this do the CCR and attribute-memory calls have a window to
	// work through.
	if (pf->cfe == nullptr) {
		device_printf(pf->dev, "No config entry could be allocated.\n");
		return ENOMEM;
	}
	struct pccard_softc *sc = pf->sc;
	device_t dev = sc->dev, bridge = device_get_parent(dev);
	sc->sc_enabled_count++;
	if (pf->pf_flags & PFF_ENABLED)
		return 0;
	// Function 1 gets rid 0x101, well clear of the small rids that the entry's own memory spaces
	// use.
	pf->ccr_rid = PCCARD_CCR_RID(pf);
	pf->ccr_res = bus_alloc_resource(dev, SYS_RES_MEMORY, &pf->ccr_rid, 0,
					 ~0ul, PCCARD_CCR_WIN, RF_ACTIVE);
	if (pf->ccr_res == nullptr) {
		// Takes back the increment above, because the count also decides whether
		// pccard_detach_card powers the socket off.
		--sc->sc_enabled_count;
		DEVPRINTF((dev, "bad --enabled_count = %d\n",
			   sc->sc_enabled_count));
		return 1;
	}
	DEVPRINTF((dev, "ccr_res == %lx-%lx, base=%x\n",
		   rman_get_start(pf->ccr_res), rman_get_end(pf->ccr_res),
		   pf->ccr_base));
	// The registers lie in attribute memory, so the window is switched to it before anything is
	// read or written there.
	CARD_SET_RES_FLAGS(bridge, dev, SYS_RES_MEMORY, pf->ccr_rid,
			   PCCARD_A_MEM_ATTR);
	// The window is moved to the CCR base's page, and the registers are
	// found at the base's offset in it: a window moved to the base itself
	// would decode a page past its own memory.
	uint32_t delta = 0;
	CARD_SET_MEMORY_OFFSET(bridge, dev, pf->ccr_rid,
			       pf->ccr_base & ~(uint32_t)(PCCARD_CCR_WIN - 1), &delta);
	// With ccr_base 0x1020 the window shows page 0x1000 and the registers start at 0x20 in it,
	// plus whatever delta the bridge reports.
	pf->pf_ccr_offset = (int)(delta + pf->ccr_base % PCCARD_CCR_WIN);
	pf->pf_pcmh.memt = rman_get_bustag(pf->ccr_res);
	pf->pf_pcmh.memh = rman_get_bushandle(pf->ccr_res);
	pf->pf_pcmh.realsize = 1;

	bool mfc = pccard_mfc(sc);
	// The entry's number, cut to the index field, selects the configuration on the card; the other
	// bit asks for level interrupts. A multifunction card also needs its function enable and
	// address decode bits.
	uint8_t opt = (uint8_t)((pf->cfe->number & PCCARD_CCR_OPTION_CFINDEX) |
				PCCARD_CCR_OPTION_LEVIREQ);
	if (mfc)
		opt |= PCCARD_CCR_OPTION_FUNC_ENABLE |
		       PCCARD_CCR_OPTION_ADDR_DECODE;
	pccard_ccr_write(pf, PCCARD_CCR_OPTION, opt);
	uint8_t status = 0;
	// The bit tells the card that the host does 8-bit I/O only, so it is set when the entry lacks
	// the 16-bit flag.
	if ((pf->cfe->flags & PCCARD_CFE_IO16) == 0)
		status |= PCCARD_CCR_STATUS_IOIS8;
	if (pf->cfe->flags & PCCARD_CFE_AUDIO)
		status |= PCCARD_CCR_STATUS_AUDIO;
	pccard_ccr_write(pf, PCCARD_CCR_STATUS, status);
	pccard_ccr_write(pf, PCCARD_CCR_SOCKETCOPY, 0);
	// An address of 0 adds no range and just writes the registers from what is recorded. Ranges
	// are added when the driver activates its ports.
	if (mfc)
		pccard_mfc_adjust_iobase(pf, 0, 0, 0);
	if (pccard_debug) {
		struct pccard_function *t;
		STAILQ_FOREACH(t, &sc->card.pf_head, pf_list)
			if (t->ccr_res != nullptr)
				print_ccr_line(t, false);
	}
	// Set last, so a function counts as enabled only once its window and registers are complete.
	pf->pf_flags |= PFF_ENABLED;
	return 0;
}

extern "C" void pccard_function_disable(struct pccard_function *pf)
{
	// Undoes pccard_function_enable but keeps the reserved ports, memory and IRQ, so the function
	// can be enabled again for another driver. Calling it for a function that is not enabled does
	// nothing.
	if (pf->cfe == nullptr)
		panic("pccard_function_disable: function not initialized");
	if ((pf->pf_flags & PFF_ENABLED) == 0)
		return;
	struct pccard_softc *sc = pf->sc;
	// A handler still recorded here was left behind by the driver. It must go before the window is
	// released, because on a multifunction card the teardown reads and writes the option register.
	if (pf->intr_handler != nullptr) {
		struct resource_list_entry *rle = resource_list_find(
		    &PCCARD_IVAR(pf->dev)->resources, SYS_RES_IRQ, 0);
		if (rle == nullptr || rle->res == nullptr)
			panic("Can't disable an interrupt with no IRQ res\n");
		BUS_TEARDOWN_INTR(sc->dev, pf->dev, rle->res,
				  pf->intr_handler_cookie);
	}
	pf->pf_flags &= ~PFF_ENABLED;
	bus_release_resource(sc->dev, SYS_RES_MEMORY, pf->ccr_rid, pf->ccr_res);
	// The null pointer makes attr_access answer ENXIO and keeps the debug loop in
	// pccard_function_enable away from the lost window.
	pf->ccr_res = nullptr;
	sc->sc_enabled_count--;
}

extern "C" void pccard_function_free(struct pccard_function *pf)
{
	// Gives the reserved resources back to the bridge. The function has to be disabled first;
	// otherwise nothing is released.
	if (pf->pf_flags & PFF_ENABLED) {
		printf("pccard_function_init: function is enabled");
		return;
	}
	device_t bus = pf->sc->dev;
	struct resource_list *rl = &PCCARD_IVAR(pf->dev)->resources;
	struct resource_list_entry *rle;
	STAILQ_FOREACH(rle, rl, link) {
		if (rle->res == nullptr)
			continue;
		// Only reported: a driver that kept the resource does not prevent its release below.
		if (rman_get_device(rle->res) != bus)
			device_printf(bus,
				      "function_free: Resource still owned by "
				      "child, oops. (type=%d, rid=%d, addr=%lx)\n",
				      rle->type, rle->rid,
				      rman_get_start(rle->res));
		BUS_RELEASE_RESOURCE(device_get_parent(bus), bus, rle->type,
				     rle->rid, rle->res);
		// resource_list_free expects entries without a resource, so each pointer is cleared once
		// its resource is gone.
		rle->res = nullptr;
	}
	resource_list_free(rl);
}

// Configuration registers and attribute memory.

extern "C" void pccard_mfc_adjust_iobase(struct pccard_function *pf,
					 bus_addr_t addr, bus_addr_t offset,
					 bus_size_t size)
{
	// Widens the function's recorded I/O range to cover the new one, with pf_mfc_iomax one past
	// the end and 0 meaning no range yet. Adding 0x300 size 8 and then 0x310 size 16 gives 0x300
	// to 0x320.
	if (addr != 0) {
		bus_addr_t start = addr + offset, end = start + size;
		if (pf->pf_mfc_iomax == 0) {
			pf->pf_mfc_iobase = start;
			pf->pf_mfc_iomax = end;
		} else {
			if (start < pf->pf_mfc_iobase)
				pf->pf_mfc_iobase = start;
			if (end > pf->pf_mfc_iomax)
				pf->pf_mfc_iomax = end;
		}
	}
	bus_size_t iosize = 1;
	// Rounds the span up to a power of two, and the register takes that minus one: a span of 0x18
	// becomes 0x20 and is written as 0x1f. An empty range gives 1 and is written as 0.
	while (iosize < pf->pf_mfc_iomax - pf->pf_mfc_iobase)
		iosize <<= 1;
	DEVPRINTF((pf->sc->dev, "MFC: I/O base %#jx IOSIZE %#jx\n",
		   (uintmax_t)pf->pf_mfc_iobase, (uintmax_t)iosize));
	pccard_ccr_write(pf, PCCARD_CCR_IOBASE0, pf->pf_mfc_iobase & 0xff);
	pccard_ccr_write(pf, PCCARD_CCR_IOBASE1, (pf->pf_mfc_iobase >> 8) & 0xff);
	pccard_ccr_write(pf, PCCARD_CCR_IOBASE2, 0);
	pccard_ccr_write(pf, PCCARD_CCR_IOBASE3, 0);
	pccard_ccr_write(pf, PCCARD_CCR_IOSIZE, (uint8_t)(iosize - 1));
}

extern "C" uint8_t pccard_ccr_read(struct pccard_function *pf, int ccr)
{
	return pccard_mem_read_1(pf->pf_pcmh.memt, pf->pf_pcmh.memh,
				 pf->pf_ccr_offset + ccr);
}

extern "C" void pccard_ccr_write(struct pccard_function *pf, int ccr,
				 uint8_t val)
{
	// Registers sit at even offsets, so half the offset is the bit number: offset 4 is bit 2. A
	// write to a register missing from the mask is dropped silently.
	if (pf->ccr_mask & (1u << (ccr / 2)))
		pccard_mem_write_1(pf->pf_pcmh.memt, pf->pf_pcmh.memh,
				   pf->pf_ccr_offset + ccr, val);
}

namespace {

int pccard_ccr_read_impl(device_t, device_t child, uint32_t offset,
			 uint8_t *val)
{
	struct pccard_function *pf = child_function(child);
	*val = pccard_mem_read_1(pf->pf_pcmh.memt, pf->pf_pcmh.memh,
				 pf->pf_ccr_offset + offset);
	// Printed on every call, whatever pccard_debug says.
	device_printf(child, "ccr_read of %#x (%#x) is %#x\n", offset,
		      pf->pf_ccr_offset, *val);
	return 0;
}

int pccard_ccr_write_impl(device_t, device_t child, uint32_t offset,
			  uint8_t val)
{
	struct pccard_function *pf = child_function(child);
	// Drivers may use registers the mask does not list.
	device_printf(child, "ccr_write of %#x to %#x (%#x)\n", val, offset,
		      pf->pf_ccr_offset);
	pccard_mem_write_1(pf->pf_pcmh.memt, pf->pf_pcmh.memh,
			   pf->pf_ccr_offset + offset, val);
	return 0;
}

// One byte of attribute memory through the CCR window, moved there and
// back when the byte lies in another kilobyte.
int attr_access(device_t bus, device_t child, int offset, uint8_t *rval,
		uint8_t wval)
{
	// Serves reads and writes: a null rval means that wval is written. The window exists only
	// while the function is enabled, hence the ENXIO below.
	struct pccard_function *pf = child_function(child);
	if (pf->ccr_res == nullptr)
		return ENXIO;
	bus_space_tag_t t = pf->pf_pcmh.memt;
	bus_space_handle_t h = pf->pf_pcmh.memh;
	// The window's first byte is the card's page of the CCR base, not
	// the CCR base itself.
	uint32_t wbase = pf->ccr_base - (uint32_t)pf->pf_ccr_offset;
	// The first comparison is needed because the subtraction is unsigned: an offset below wbase
	// would wrap to a huge value.
	if ((uint32_t)offset >= wbase && (uint32_t)offset - wbase < PCCARD_CCR_WIN) {
		if (rval != nullptr)
			*rval = pccard_mem_read_1(t, h, offset - wbase);
		else
			pccard_mem_write_1(t, h, offset - wbase, wval);
		return 0;
	}
	// For offset 0x2004 the window moves to page 0x2000 and the byte is found at delta + 4.
	uint32_t page = (uint32_t)offset & ~(uint32_t)(PCCARD_CCR_WIN - 1);
	uint32_t delta = 0;
	CARD_SET_MEMORY_OFFSET(bus, child, pf->ccr_rid, page, &delta);
	uint32_t at = delta + (uint32_t)offset - page;
	if (rval != nullptr)
		*rval = pccard_mem_read_1(t, h, at);
	else
		pccard_mem_write_1(t, h, at, wval);
	// The window goes back to its old page because the CCR calls go on using pf_ccr_offset, which
	// is valid only there.
	CARD_SET_MEMORY_OFFSET(bus, child, pf->ccr_rid, wbase, &delta);
	return 0;
}

int pccard_attr_read_impl(device_t bus, device_t child, int offset,
			  uint8_t *val)
{
	return attr_access(bus, child, offset, val, 0);
}

int pccard_attr_write_impl(device_t bus, device_t child, int offset,
			   uint8_t val)
{
	return attr_access(bus, child, offset, nullptr, val);
}

} // namespace

// Interrupts.

extern "C" void pccard_intr(void *arg)
{
	// Runs in place of the driver's handler for every function. On a multifunction card the status
	// bit tells whether this function raised the interrupt, and if not, the handler is left alone.
	auto *pf = (struct pccard_function *)arg;
	if (pccard_mfc(pf->sc)) {
		uint8_t reg = pccard_ccr_read(pf, PCCARD_CCR_STATUS);
		if ((reg & PCCARD_CCR_STATUS_INTR) == 0)
			return;
		// Acknowledged before the handler runs, so that an interrupt raised meanwhile can set the
		// bit again.
		pccard_ccr_write(pf, PCCARD_CCR_STATUS,
				 reg & ~PCCARD_CCR_STATUS_INTR);
	}
	if (pf->intr_handler != nullptr)
		pf->intr_handler(pf->intr_handler_arg);
}

namespace {

int pccard_setup_intr(device_t dev, device_t child, struct resource *irq,
		      int flags, driver_intr_t *intr, void *arg, void **cookiep)
{
	struct pccard_function *pf = child_function(child);
	if (pf->intr_handler != nullptr)
		panic("Only one interrupt handler per function allowed");
	// Registers pccard_intr with the function as its argument; the driver's own handler and
	// argument are only kept in pf.
	int err = bus_generic_setup_intr(dev, child, irq, flags, pccard_intr,
					 pf, cookiep);
	if (err != 0)
		return err;
	// Recorded only on success, so a failed setup leaves the function free for another attempt.
	pf->intr_handler = intr;
	pf->intr_handler_arg = arg;
	pf->intr_handler_cookie = *cookiep;
	// The card's function may raise interrupts only from here on, when pccard_intr already has a
	// handler to call.
	if (pccard_mfc(pf->sc))
		pccard_ccr_write(pf, PCCARD_CCR_OPTION,
				 pccard_ccr_read(pf, PCCARD_CCR_OPTION) |
				     PCCARD_CCR_OPTION_IREQ_ENABLE);
	return 0;
}

int pccard_teardown_intr(device_t dev, device_t child, struct resource *r,
			 void *cookie)
{
	struct pccard_function *pf = child_function(child);
	// The reverse of the setup order: the function is silenced first, then its handler is removed.
	// If the removal fails, the recorded handler stays.
	if (pccard_mfc(pf->sc))
		pccard_ccr_write(pf, PCCARD_CCR_OPTION,
				 pccard_ccr_read(pf, PCCARD_CCR_OPTION) &
				     ~PCCARD_CCR_OPTION_IREQ_ENABLE);
	int err = bus_generic_teardown_intr(dev, child, r, cookie);
	if (err != 0)
		return err;
	pf->intr_handler = nullptr;
	pf->intr_handler_arg = nullptr;
	pf->intr_handler_cookie = nullptr;
	return 0;
}

// Child resources.

struct resource *pccard_alloc_resource(device_t dev, device_t child, int type,
				       int *rid, u_long start, u_long end,
				       u_long count, u_int flags)
{
	// Requests from devices deeper down are passed up untouched; only direct children have a
	// resource list here.
	if (device_get_parent(child) != dev)
		return BUS_ALLOC_RESOURCE(device_get_parent(dev), child, type,
					  rid, start, end, count, flags);
	struct resource_list *rl = &PCCARD_IVAR(child)->resources;
	struct resource_list_entry *rle = resource_list_find(rl, type, *rid);
	// A range of 0 to ~0 with count 1 means "whatever the configuration gave me". If nothing was
	// reserved under that rid, there is nothing to hand out.
	bool isdefault = start == 0 && end == ~0ul && count == 1;
	if (rle == nullptr && isdefault)
		return nullptr;
	if (rle == nullptr || rle->res == nullptr) {
		// An explicit range with no reservation is fetched now, in the bus's name and without
		// RF_ACTIVE, because activation follows below on behalf of the child.
		struct resource *r = bus_alloc_resource(dev, type, rid, start,
							end, count,
							flags & ~RF_ACTIVE);
		if (r == nullptr) {
			device_printf(dev,
				      "WARNING: Resource not reserved by pccard\n");
			return nullptr;
		}
		rle = resource_list_add(rl, type, *rid, rman_get_start(r),
					rman_get_end(r), count);
		if (rle == nullptr) {
			bus_release_resource(dev, type, *rid, r);
			return nullptr;
		}
		rle->res = r;
	}
	if (rman_get_device(rle->res) != dev)
		return nullptr;   // already handed out
	// Ownership passes to the child before activation and returns to the bus if that fails, so the
	// child can ask again.
	rman_set_device(rle->res, child);
	if ((flags & RF_ACTIVE) &&
	    BUS_ACTIVATE_RESOURCE(dev, child, type, *rid, rle->res) != 0) {
		rman_set_device(rle->res, dev);
		return nullptr;
	}
	return rle->res;
}

int pccard_release_resource(device_t dev, device_t child, int type, int rid,
			    struct resource *r)
{
	if (device_get_parent(child) != dev)
		return BUS_RELEASE_RESOURCE(device_get_parent(dev), child, type,
					    rid, r);
	struct resource_list_entry *rle =
	    resource_list_find(&PCCARD_IVAR(child)->resources, type, rid);
	if (rle == nullptr) {
		device_printf(dev, "Allocated resource not found, %d %x %lx %lx\n",
			      type, rid, rman_get_start(r), rman_get_size(r));
		return ENOENT;
	}
	if (rle->res == nullptr) {
		device_printf(dev, "Allocated resource not recorded\n");
		return ENOENT;
	}
	if (rman_get_flags(r) & RF_ACTIVE) {
		int err = BUS_DEACTIVATE_RESOURCE(dev, child, type, rid, r);
		if (err != 0)
			return err;
	}
	// Only the owner changes. The range stays reserved on the child's list until
	// pccard_function_free, so a driver that comes back gets the same one.
	rman_set_device(r, dev);
	return 0;
}

int pccard_activate_resource(device_t dev, device_t child, int type, int rid,
			     struct resource *r)
{
	if (type == SYS_RES_IOPORT && device_get_parent(child) == dev &&
	    PCCARD_IVAR(child) != nullptr) {
		struct pccard_function *pf = child_function(child);
		// On a multifunction card the I/O base and size registers have to cover the ports before
		// they are used. Without a CCR window there is nothing to program.
		if (pccard_mfc(pf->sc) && pf->ccr_res != nullptr)
			pccard_mfc_adjust_iobase(pf, rman_get_start(r), 0,
						 rman_get_size(r));
	}
	return bus_generic_activate_resource(dev, child, type, rid, r);
}

int pccard_deactivate_resource(device_t dev, device_t child, int type, int rid,
			       struct resource *r)
{
	return bus_generic_deactivate_resource(dev, child, type, rid, r);
}

int pccard_set_resource(device_t dev, device_t child, int type, int rid,
			u_long start, u_long count)
{
	int limit;
	// Each limit is one past the highest rid: ports 0 and 1, memory 0 to 4, IRQ 0. A limit of 0
	// refuses every DRQ.
	switch (type) {
	case SYS_RES_IOPORT: limit = 2; break;
	case SYS_RES_MEMORY: limit = 5; break;
	case SYS_RES_IRQ: limit = 1; break;
	case SYS_RES_DRQ: limit = 0; break;
	default: return EINVAL;
	}
	if (rid < 0 || rid >= limit)
		return EINVAL;
	struct resource_list *rl = &PCCARD_IVAR(child)->resources;
	resource_list_add(rl, type, rid, start, start + count - 1, count);
	// The range is also reserved right away, so a conflict shows up here as ENOMEM. Port 0x300
	// with count 8 asks for 0x300 to 0x307.
	if (resource_list_alloc(rl, device_get_parent(dev), dev, type, &rid,
				start, start + count - 1, count, 0) == nullptr)
		return ENOMEM;
	return 0;
}

int pccard_get_resource(device_t, device_t child, int type, int rid,
			u_long *startp, u_long *countp)
{
	struct resource_list_entry *rle =
	    resource_list_find(&PCCARD_IVAR(child)->resources, type, rid);
	if (rle == nullptr)
		return ENOENT;
	if (startp != nullptr)
		*startp = rle->start;
	if (countp != nullptr)
		*countp = rle->count;
	return 0;
}

void pccard_delete_resource(device_t, device_t child, int type, int rid)
{
	resource_list_delete(&PCCARD_IVAR(child)->resources, type, rid);
}

int pccard_set_res_flags(device_t dev, device_t child, int type, int rid,
			 u_long value)
{
	// Passes the child itself up, so the bridge sees the driver's device and not the bus.
	return CARD_SET_RES_FLAGS(device_get_parent(dev), child, type, rid,
				  value);
}

int pccard_set_memory_offset(device_t dev, device_t child, int rid,
			     uint32_t offset, uint32_t *deltap)
{
	return CARD_SET_MEMORY_OFFSET(device_get_parent(dev), child, rid,
				      offset, deltap);
}

} // namespace

// Texts, ivars and lookups.

extern "C" void pccard_safe_quote(char *dst, const char *src, size_t len)
{
	// Copies src with a backslash before each double quote. The result is terminated and fits in
	// len bytes; a null src gives an empty string, and with len 0 nothing is written.
	if (len == 0)
		return;
	size_t n = 0;
	if (src != nullptr) {
		for (; *src != '\0' && n < len - 1; src++) {
			if (*src == '"') {
				// A quote needs two bytes, so the copy stops rather than leave a lone backslash.
				// With len 3 the text a"b becomes just a.
				if (n + 2 > len - 1)
					break;
				dst[n++] = '\\';
			}
			dst[n++] = *src;
		}
	}
	dst[n] = '\0';
}

extern "C" int pccard_read_ivar(device_t bus, device_t child, int which,
				uintptr_t *result)
{
	struct pccard_function *pf = child_function(child);
	struct pccard_card *card = &PCCARD_SOFTC(bus)->card;
	switch (which) {
	// Unlike the other cases, this one reads *result as the address of the caller's buffer, which
	// must hold six bytes.
	case PCCARD_IVAR_ETHADDR:
		memcpy((void *)*result, pf->pf_funce.pfv_lan.pfl_nid, 6);
		return 0;
	case PCCARD_IVAR_VENDOR: *result = (uintptr_t)card->manufacturer; break;
	case PCCARD_IVAR_PRODUCT: *result = (uintptr_t)card->product; break;
	case PCCARD_IVAR_PRODEXT: *result = card->prodext; break;
	case PCCARD_IVAR_FUNCTION_NUMBER: *result = (uintptr_t)pf->number; break;
	// The index is taken by subtraction, so these four constants must stay consecutive and in the
	// order of cis1_info. The string may be null.
	case PCCARD_IVAR_VENDOR_STR:
	case PCCARD_IVAR_PRODUCT_STR:
	case PCCARD_IVAR_CIS3_STR:
	case PCCARD_IVAR_CIS4_STR:
		*result = (uintptr_t)card->cis1_info[which - PCCARD_IVAR_VENDOR_STR];
		break;
	case PCCARD_IVAR_FUNCTION: *result = (uintptr_t)pf->function; break;
	default: return EINVAL;
	}
	return 0;
}

extern "C" int pccard_set_default_descr(device_t dev)
{
	// Builds a description from the CIS strings, or from the numbers when either string is
	// missing. It returns 0 in every case, so it does not keep enable_and_attach from probing.
	device_t bus = device_get_parent(dev);
	uintptr_t vs = 0, ps = 0, v = 0, p = 0;
	if (BUS_READ_IVAR(bus, dev, PCCARD_IVAR_VENDOR_STR, &vs) != 0 ||
	    BUS_READ_IVAR(bus, dev, PCCARD_IVAR_PRODUCT_STR, &ps) != 0)
		return 0;
	char buf[100];
	if (vs != 0 && ps != 0) {
		snprintf(buf, sizeof(buf), "%s %s", (const char *)vs,
			 (const char *)ps);
	} else {
		if (BUS_READ_IVAR(bus, dev, PCCARD_IVAR_VENDOR, &v) != 0 ||
		    BUS_READ_IVAR(bus, dev, PCCARD_IVAR_PRODUCT, &p) != 0)
			return 0;
		snprintf(buf, sizeof(buf), "vendor=0x%x product=0x%x",
			 (u_int)v, (u_int)p);
	}
	// The text is in a local buffer, so the device must take its own copy.
	device_set_desc_copy(dev, buf);
	return 0;
}

extern "C" const struct pccard_product *
pccard_do_product_lookup(device_t bus, device_t dev,
			 const struct pccard_product *tab, size_t ent_size,
			 pccard_product_match_fn *matchfn)
{
	uintptr_t vendor, prod, s[4];
	if (BUS_READ_IVAR(bus, dev, PCCARD_IVAR_VENDOR, &vendor) != 0 ||
	    BUS_READ_IVAR(bus, dev, PCCARD_IVAR_PRODUCT, &prod) != 0)
		return nullptr;
	for (int i = 0; i < 4; i++)
		if (BUS_READ_IVAR(bus, dev, PCCARD_IVAR_VENDOR_STR + i, &s[i]) != 0)
			return nullptr;
	// The table ends at vendor 0. Stepping by ent_size lets a driver use larger records that begin
	// with a pccard_product.
	for (const struct pccard_product *ent = tab; ent->pp_vendor != 0;
	     ent = (const struct pccard_product *)((const char *)ent +
						    ent_size)) {
		// An entry whose vendor, product and first two strings are all open would match every
		// card, so it is skipped even when a callback is given.
		if (ent->pp_vendor == -1 && ent->pp_product == -1 &&
		    ent->pp_cis[0] == nullptr && ent->pp_cis[1] == nullptr) {
			if (ent->pp_name != nullptr)
				device_printf(dev,
					      "Total wildcard entry ignored for %s\n",
					      ent->pp_name);
			continue;
		}
		bool match = (ent->pp_vendor == -1 ||
			      ent->pp_vendor == (int32_t)vendor) &&
			     (ent->pp_product == -1 ||
			      ent->pp_product == (int32_t)prod);
		for (int i = 0; i < 4 && match; i++) {
			// A null string in the table matches anything. A given one must equal the card's, and
			// a card without that string does not match.
			if (ent->pp_cis[i] == nullptr)
				continue;
			const char *c = (const char *)s[i];
			match = c != nullptr && strcmp(c, ent->pp_cis[i]) == 0;
		}
		// With a callback its answer alone decides; the comparison is merely passed to it.
		if (matchfn != nullptr) {
			if ((*matchfn)(dev, ent, match) != 0)
				return ent;
		} else if (match) {
			return ent;
		}
	}
	return nullptr;
}

namespace {

int pccard_probe(device_t dev)
{
	device_set_desc(dev, "16-bit PCCard bus");
	return 0;
}

int pccard_attach(device_t dev)
{
	struct pccard_softc *sc = PCCARD_SOFTC(dev);
	sc->dev = dev;
	sc->sc_enabled_count = 0;
	int err = pccard_device_create(sc);
	if (err != 0)
		return err;
	// pccard_attach_card and pccard_driver_added both look at this list, so it is made empty
	// before children can attach.
	STAILQ_INIT(&sc->card.pf_head);
	return bus_generic_attach(dev);
}

int pccard_detach(device_t dev)
{
	pccard_detach_card(dev);
	pccard_device_destroy(PCCARD_SOFTC(dev));
	return 0;
}

int pccard_suspend(device_t dev)
{
	// Suspending is handled as a removal: drivers are detached and the functions deleted.
	pccard_detach_card(dev);
	return 0;
}

int pccard_resume(device_t)
{
	// Nothing is restored here; the functions come back through a new pccard_attach_card.
	return 0;
}

static void print_resource_kind(struct resource_list *rl, const char *name, int type,
				int count, const char *format)
{
	int printed = 0;
	for (int rid = 0; rid < count; rid++) {
		struct resource_list_entry *rle = resource_list_find(rl, type, rid);
		if (rle == nullptr)
			continue;
		// The first hit prints the name and later ones a comma, for which the extra argument is
		// ignored. A port range at 0x300 with count 8 comes out as 0x300-0x307.
		printf(printed++ ? "," : " %s ", name);
		printf(format, rle->start);
		if (rle->count > 1) {
			printf("-");
			printf(format, rle->start + rle->count - 1);
		}
	}
}

static void pccard_print_resources(struct resource_list *rl)
{
	print_resource_kind(rl, "port", SYS_RES_IOPORT, 2, "%#lx");
	print_resource_kind(rl, "iomem", SYS_RES_MEMORY, 5, "%#lx");
	print_resource_kind(rl, "irq", SYS_RES_IRQ, 1, "%ld");
}

int pccard_print_child(device_t dev, device_t child)
{
	struct pccard_ivar *ivar = PCCARD_IVAR(child);
	struct resource_list *rl = &ivar->resources;
	int ret = bus_print_child_header(dev, child);
	ret += printf(" at");
	pccard_print_resources(rl);
	// Shows configuration -1 for a function without a chosen entry.
	ret += printf(" function %d config %d", ivar->pf->number,
		      ivar->pf->cfe != nullptr ? ivar->pf->cfe->number : -1);
	ret += bus_print_child_footer(dev, child);
	return ret;
}

void pccard_probe_nomatch(device_t bus, device_t child)
{
	struct pccard_function *pf = child_function(child);
	struct pccard_card *card = &PCCARD_SOFTC(bus)->card;
	device_printf(bus, "<unknown card>");
	printf(" (manufacturer=0x%04x, product=0x%04x, function_type=%d) "
	       "at function %d\n",
	       card->manufacturer, card->product, pf->function, pf->number);
	device_printf(bus, "   CIS info: ");
	for (int i = 0, n = 0; i < 4; i++)
		if (card->cis1_info[i] != nullptr)
			printf("%s%s", n++ ? ", " : "", card->cis1_info[i]);
	printf("\n");
}

int pccard_child_location_str(device_t, device_t child, char *buf,
			      size_t buflen)
{
	snprintf(buf, buflen, "function=%d", child_function(child)->number);
	return 0;
}

int pccard_child_pnpinfo_str(device_t bus, device_t child, char *buf,
			     size_t buflen)
{
	struct pccard_function *pf = child_function(child);
	struct pccard_card *card = &PCCARD_SOFTC(bus)->card;
	char cisvendor[128], cisproduct[128];
	// The strings come from the card and stand between quotes below, so their own quotes are
	// escaped first. Each is cut to 127 characters.
	pccard_safe_quote(cisvendor, card->cis1_info[0], sizeof(cisvendor));
	pccard_safe_quote(cisproduct, card->cis1_info[1], sizeof(cisproduct));
	snprintf(buf, buflen,
		 "manufacturer=0x%04x product=0x%04x cisvendor=\"%s\" "
		 "cisproduct=\"%s\" function_type=%d",
		 card->manufacturer, card->product, cisvendor, cisproduct,
		 pf->function);
	return 0;
}

void pccard_child_detached(device_t, device_t child)
{
	struct pccard_function *pf = child_function(child);
	// Called once a driver has gone. Disabling drops the window and any handler left behind, while
	// the reservations stay for the next driver.
	if (pf->cfe != nullptr)
		pccard_function_disable(pf);
}

void pccard_driver_added(device_t dev, driver_t *driver)
{
	struct pccard_softc *sc = PCCARD_SOFTC(dev);
	DEVICE_IDENTIFY(driver, dev);
	struct pccard_function *pf;
	STAILQ_FOREACH(pf, &sc->card.pf_head, pf_list) {
		// Only children that no driver has taken yet are tried; those already attached and
		// functions without a child are passed over.
		if (STAILQ_EMPTY(&pf->cfe_head) || pf->dev == nullptr ||
		    device_get_state(pf->dev) != DS_NOTPRESENT)
			continue;
		enable_and_attach(pf);
	}
}

int pccard_compat_do_probe(device_t, device_t child)
{
	return CARD_COMPAT_MATCH(child);
}

int pccard_compat_do_attach(device_t, device_t child)
{
	int err = CARD_COMPAT_PROBE(child);
	// Probe results of zero or below mean success with a priority, so only positive values are
	// errors.
	if (err > 0)
		return err;
	return CARD_COMPAT_ATTACH(child);
}

int pccard_cis_scan_method(device_t bus, device_t dev, pccard_scan_t fn,
			   void *arg)
{
	return pccard_scan_cis(bus, dev, fn, arg);
}

// Methods of the card interface that are not listed here, such as card_get_memory_offset, fall
// back to the defaults in card_if.h. The null pair ends the table.
kobj_method_t pccard_methods[] = {
    KOBJMETHOD(device_probe, pccard_probe),
    KOBJMETHOD(device_attach, pccard_attach),
    KOBJMETHOD(device_detach, pccard_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, pccard_suspend),
    KOBJMETHOD(device_resume, pccard_resume),
    KOBJMETHOD(bus_print_child, pccard_print_child),
    KOBJMETHOD(bus_driver_added, pccard_driver_added),
    KOBJMETHOD(bus_child_detached, pccard_child_detached),
    KOBJMETHOD(bus_alloc_resource, pccard_alloc_resource),
    KOBJMETHOD(bus_release_resource, pccard_release_resource),
    KOBJMETHOD(bus_activate_resource, pccard_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, pccard_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, pccard_setup_intr),
    KOBJMETHOD(bus_teardown_intr, pccard_teardown_intr),
    KOBJMETHOD(bus_set_resource, pccard_set_resource),
    KOBJMETHOD(bus_get_resource, pccard_get_resource),
    KOBJMETHOD(bus_delete_resource, pccard_delete_resource),
    KOBJMETHOD(bus_probe_nomatch, pccard_probe_nomatch),
    KOBJMETHOD(bus_read_ivar, pccard_read_ivar),
    KOBJMETHOD(bus_child_pnpinfo_str, pccard_child_pnpinfo_str),
    KOBJMETHOD(bus_child_location_str, pccard_child_location_str),
    KOBJMETHOD(card_set_res_flags, pccard_set_res_flags),
    KOBJMETHOD(card_set_memory_offset, pccard_set_memory_offset),
    KOBJMETHOD(card_attach_card, pccard_attach_card),
    KOBJMETHOD(card_detach_card, pccard_detach_card),
    KOBJMETHOD(card_do_product_lookup, pccard_do_product_lookup),
    KOBJMETHOD(card_compat_do_probe, pccard_compat_do_probe),
    KOBJMETHOD(card_compat_do_attach, pccard_compat_do_attach),
    KOBJMETHOD(card_cis_scan, pccard_cis_scan_method),
    KOBJMETHOD(card_attr_read, pccard_attr_read_impl),
    KOBJMETHOD(card_attr_write, pccard_attr_write_impl),
    KOBJMETHOD(card_ccr_read, pccard_ccr_read_impl),
    KOBJMETHOD(card_ccr_write, pccard_ccr_write_impl),
    {nullptr, nullptr}};

} // namespace

extern "C" {
struct kobj_class pccard_driver = {"pccard", pccard_methods,
				   sizeof(struct pccard_softc), nullptr, 0,
				   nullptr};
}

static int pccard_modevent(module_t, int, void *)
{
	return 0;
}

static moduledata_t pccard_mod = {"pccard", pccard_modevent, nullptr};
// Its version is among the kernel file's own (kern_module.cc).
DECLARE_MODULE(pccard, pccard_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST);
// One registration per kind of bridge, so the same bus code attaches below cbb and pcic alike.
DRIVER_MODULE(pccard, cbb, pccard_driver, pccard_devclass, nullptr, nullptr);
DRIVER_MODULE(pccard, pcic, pccard_driver, pccard_devclass, nullptr, nullptr);
