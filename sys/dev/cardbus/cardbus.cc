// The CardBus bus: a PCI bus below a CardBus bridge whose functions come
// and go with the card. At insertion it powers the socket, reads each
// function, parses its CIS, reserves all of the function's memory, I/O
// and the bridge's interrupt and attaches a driver; at removal it detaches
// and deletes the functions and powers the socket off.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "dev/cardbus/cardbusvar.h"
#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"

extern "C" {
int cardbus_debug;
devclass_t cardbus_devclass;
}

SYSCTL_NODE(_hw, OID_AUTO, cardbus, CTLFLAG_RD, 0, "CardBus parameters");
TUNABLE_INT("hw.cardbus.debug", &cardbus_debug);
SYSCTL_INT(_hw_cardbus, OID_AUTO, debug, CTLFLAG_RW, &cardbus_debug, 0,
	   "CardBus debug");
TUNABLE_INT("hw.cardbus.cis_debug", &cardbus_cis_debug);
SYSCTL_INT(_hw_cardbus, OID_AUTO, cis_debug, CTLFLAG_RW, &cardbus_cis_debug, 0,
	   "CardBus CIS debug");

#define DEVPRINTF(args)                                                        \
	do {                                                                   \
		if (cardbus_debug)                                             \
			device_printf args;                                    \
	} while (0)

#define DINFO(child) ((struct cardbus_devinfo *)device_get_ivars(child))

static int cardbus_probe(device_t cbdev)
{
	device_set_desc(cbdev, "CardBus bus");
	return 0;
}

static int cardbus_attach(device_t)
{
	return 0;
}

static int cardbus_detach(device_t cbdev)
{
	cardbus_detach_card(cbdev);
	return 0;
}

static int cardbus_suspend(device_t cbdev)
{
	cardbus_detach_card(cbdev);
	return 0;
}

static int cardbus_resume(device_t)
{
	return 0;
}

// The registers every function gets before its driver: the bridge's
// interrupt line and fixed timings, each read back into the record.
static void cardbus_device_setup_regs(device_t brdev, int b, int s, int f,
				      struct pci_cfg *cfg)
{
	struct {
		int reg;
		uint8_t val;
		uint8_t *field;
	} regs[] = {
	    {PCIR_INTLINE, pci_get_irq(brdev), &cfg->irq},
	    {PCIR_CACHELNSZ, 0x08, &cfg->cachelnsz},
	    {PCIR_LATTIMER, 0xa8, &cfg->lattimer},
	    {PCIR_MINGNT, 0x14, &cfg->mingnt},
	    {PCIR_MAXLAT, 0x14, &cfg->maxlat},
	};
	for (auto &r : regs) {
		PCIB_WRITE_CONFIG(brdev, b, s, f, r.reg, r.val, 1);
		*r.field = (uint8_t)PCIB_READ_CONFIG(brdev, b, s, f, r.reg, 1);
	}
}

// CIS, the BARs it left out, the reservations, then a driver.
static int cardbus_setup_child(device_t cbdev, device_t child)
{
	struct cardbus_devinfo *dinfo = DINFO(child);
	if (cardbus_do_cis(cbdev, child) != 0)
		return ENXIO;
	cardbus_pickup_maps(cbdev, child);
	cardbus_alloc_resources(cbdev, child);
	pci_print_verbose(&dinfo->pci);
	if (device_probe_and_attach(child) != 0) {
		cardbus_release_all_resources(cbdev, dinfo);
		return ENOENT;
	}
	return 0;
}

extern "C" int cardbus_attach_card(device_t cbdev)
{
	device_t brdev = device_get_parent(cbdev);
	cardbus_detach_card(cbdev);
	POWER_ENABLE_SOCKET(brdev, cbdev);
	int bus = (int)pcib_get_bus(cbdev);
	int cardattached = 0;
	int funchigh = 0;
	for (int func = 0; func <= funchigh; func++) {
		auto *dinfo = (struct cardbus_devinfo *)pci_read_device(
		    brdev, bus, 0, func, sizeof(struct cardbus_devinfo));
		if (dinfo == nullptr)
			continue;
		if (dinfo->pci.cfg.mfdev)
			funchigh = PCI_FUNCMAX;
		cardbus_device_setup_regs(brdev, bus, 0, func, &dinfo->pci.cfg);
		device_t child = device_add_child(cbdev, nullptr, -1);
		if (child == nullptr) {
			DEVPRINTF((cbdev, "Cannot add child!\n"));
			pci_freecfg(&dinfo->pci);
			continue;
		}
		dinfo->pci.cfg.child = child;
		resource_list_init(&dinfo->pci.resources);
		device_set_ivars(child, dinfo);
		int err = cardbus_setup_child(cbdev, child);
		if (err == ENXIO) {
			DEVPRINTF((cbdev, "Can't parse cis\n"));
			resource_list_purge(&dinfo->pci.resources);
			device_delete_child(cbdev, child);
			pci_freecfg(&dinfo->pci);
			continue;
		}
		if (err == 0)
			cardattached++;
	}
	if (cardattached > 0)
		return 0;
	POWER_DISABLE_SOCKET(brdev, cbdev);
	return ENOENT;
}

// Detaches one child, waiting out a driver that is busy.
static int cardbus_detach_child(device_t child)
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

extern "C" int cardbus_detach_card(device_t cbdev)
{
	device_t *devlist;
	int numdevs;
	if (device_get_children(cbdev, &devlist, &numdevs) != 0)
		return ENOENT;
	if (numdevs == 0) {
		free(devlist, M_TEMP);
		return ENOENT;
	}
	int err = 0;
	for (int i = 0; i < numdevs && err == 0; i++) {
		device_t child = devlist[i];
		struct cardbus_devinfo *dinfo = DINFO(child);
		if (dinfo->pci.cfg.child != child)
			device_printf(cbdev, "devinfo dev mismatch\n");
		err = cardbus_detach_child(child);
		if (err != 0)
			break;
		cardbus_release_all_resources(cbdev, dinfo);
		device_delete_child(cbdev, child);
		pci_freecfg(&dinfo->pci);
	}
	free(devlist, M_TEMP);
	if (err != 0)
		return err;
	POWER_DISABLE_SOCKET(device_get_parent(cbdev), cbdev);
	return 0;
}

static void cardbus_add_map(device_t cbdev, device_t child, int reg)
{
	struct cardbus_devinfo *dinfo = DINFO(child);
	struct resource_list_entry *rle;
	STAILQ_FOREACH(rle, &dinfo->pci.resources, link)
		if (rle->rid == reg)
			return;
	uint32_t testval = reg == PCIR_BIOS ? 0xfffff800u : 0xffffffffu;
	pci_write_config(child, reg, testval, 4);
	testval = pci_read_config(child, reg, 4);
	if (testval == 0 || testval == 0xffffffff)
		return;
	uint32_t size = testval & CARDBUS_MAPREG_MEM_ADDR_MASK;
	size &= ~size + 1;
	device_printf(cbdev, "Resource not specified in CIS: id=%x, size=%x\n",
		      reg, size);
	int type = (testval & 1) ? SYS_RES_IOPORT : SYS_RES_MEMORY;
	resource_list_add(&dinfo->pci.resources, type, reg, 0, ~0ul, size);
}

extern "C" void cardbus_pickup_maps(device_t cbdev, device_t child)
{
	struct cardbus_devinfo *dinfo = DINFO(child);
	for (int reg = 0; reg < dinfo->pci.cfg.bar_count; reg++)
		cardbus_add_map(cbdev, child, PCIR_BAR(reg));
}

namespace {
enum alloc_kind { KIND_PREFETCH, KIND_MEM, KIND_IO };

struct alloc_pass {
	alloc_kind kind;
	const char *nomem;    // the block could not be had
	const char *at;       // debug: where the block lies
	const char *noentry;  // debug: an entry could not be placed
};

const alloc_pass passes[] = {
    {KIND_PREFETCH, "Can't get memory for prefetch mem\n",
     "Prefetchable memory at %x-%x\n", nullptr},
    {KIND_MEM, "Can't get memory for non-prefetch mem\n",
     "Non-prefetchable memory at %x-%x\n",
     "Cannot pre-allocate memory for cardbus device\n"},
    {KIND_IO, "Can't get memory for IO ports\n", "IO port at %x-%x\n",
     "Cannot pre-allocate IO port for cardbus device\n"},
};

bool entry_is(const struct cardbus_devinfo *dinfo,
	      const struct resource_list_entry *rle, alloc_kind kind)
{
	if (kind == KIND_IO)
		return rle->type == SYS_RES_IOPORT;
	if (rle->type != SYS_RES_MEMORY)
		return false;
	bool pf = (dinfo->prefetch_bars >> ((rle->rid - PCIR_BARS) / 4)) & 1;
	return (kind == KIND_PREFETCH) == pf;
}

// One block for every entry of the kind, found as a whole, then each
// entry placed inside its range.
int alloc_kind_block(device_t cbdev, device_t child,
		     struct resource_list_entry **barlist, int count,
		     const alloc_pass &p)
{
	struct cardbus_devinfo *dinfo = DINFO(child);
	u_long total = 0;
	int first = -1;
	for (int i = 0; i < count; i++) {
		if (!entry_is(dinfo, barlist[i], p.kind))
			continue;
		total += barlist[i]->count;
		if (first < 0 && barlist[i]->res == nullptr)
			first = i;
	}
	if (first < 0)
		return 0;
	int type = p.kind == KIND_IO ? SYS_RES_IOPORT : SYS_RES_MEMORY;
	bool low = p.kind == KIND_IO ? dinfo->io_below_1mb != 0
		   : p.kind == KIND_PREFETCH
		       ? (dinfo->mem_below_1mb & dinfo->prefetch_bars) != 0
		       : (dinfo->mem_below_1mb & ~dinfo->prefetch_bars) != 0;
	int rid = 0;
	struct resource *res = bus_alloc_resource(
	    cbdev, type, &rid, 0, low ? 0xfffff : ~0ul, total,
	    rman_make_alignment_flags((uint32_t)barlist[first]->count));
	if (res == nullptr) {
		device_printf(cbdev, "%s", p.nomem);
		return EIO;
	}
	u_long start = rman_get_start(res), end = rman_get_end(res);
	DEVPRINTF((cbdev, p.at, (u_int)start, (u_int)end));
	bus_release_resource(cbdev, type, rid, res);
	for (int i = 0; i < count; i++) {
		struct resource_list_entry *rle = barlist[i];
		if (!entry_is(dinfo, rle, p.kind) || rle->res != nullptr)
			continue;
		rle->res = bus_alloc_resource(
		    cbdev, type, &rle->rid, start, end, rle->count,
		    rman_make_alignment_flags((uint32_t)rle->count));
		if (rle->res == nullptr) {
			if (p.noentry == nullptr)
				continue;
			DEVPRINTF((cbdev, "%s", p.noentry));
			return ENOMEM;
		}
		rle->start = rman_get_start(rle->res);
		rle->end = rman_get_end(rle->res);
		pci_write_config(child, rle->rid, (uint32_t)rle->start, 4);
	}
	return 0;
}
} // namespace

extern "C" int cardbus_alloc_resources(device_t cbdev, device_t child)
{
	struct cardbus_devinfo *dinfo = DINFO(child);
	struct resource_list *rl = &dinfo->pci.resources;
	struct resource_list_entry *rle;
	int count = 0;
	STAILQ_FOREACH(rle, rl, link)
		count++;
	if (count == 0)
		return 0;
	auto **barlist = (struct resource_list_entry **)malloc(
	    sizeof(struct resource_list_entry *) * (size_t)count, M_DEVBUF,
	    M_WAITOK);
	if (barlist == nullptr)
		return ENOMEM;
	int n = 0;
	STAILQ_FOREACH(rle, rl, link) {
		// Largest first; equal counts keep their list order.
		int j = n++;
		while (j > 0 && barlist[j - 1]->count < rle->count) {
			barlist[j] = barlist[j - 1];
			j--;
		}
		barlist[j] = rle;
	}
	int err = 0;
	for (const alloc_pass &p : passes)
		if ((err = alloc_kind_block(cbdev, child, barlist, n, p)) != 0)
			break;
	free(barlist, M_DEVBUF);
	if (err != 0)
		return err;

	int rid = 0;
	struct resource *res = bus_alloc_resource(cbdev, SYS_RES_IRQ, &rid, 0,
						  ~0ul, 1, RF_SHAREABLE);
	if (res == nullptr) {
		device_printf(cbdev, "Can't get memory for irq\n");
		return EIO;
	}
	u_long irq = rman_get_start(res);
	rle = resource_list_add(rl, SYS_RES_IRQ, rid, irq, irq, 1);
	rle->res = res;
	dinfo->pci.cfg.irq = (uint8_t)irq;
	pci_write_config(child, PCIR_INTLINE, (uint32_t)irq, 1);
	return 0;
}

extern "C" void cardbus_release_all_resources(device_t cbdev,
					      struct cardbus_devinfo *dinfo)
{
	struct resource_list_entry *rle;
	STAILQ_FOREACH(rle, &dinfo->pci.resources, link) {
		if (rle->res == nullptr)
			continue;
		if (rman_get_device(rle->res) != cbdev)
			device_printf(cbdev,
				      "release_all_resource: Resource still owned "
				      "by child, oops. (type=%d, rid=%d, addr=%lx)\n",
				      rle->type, rle->rid,
				      rman_get_start(rle->res));
		BUS_RELEASE_RESOURCE(device_get_parent(cbdev), cbdev, rle->type,
				     rle->rid, rle->res);
		rle->res = nullptr;
		// The interrupt's rid is no register.
		if (rle->type == SYS_RES_MEMORY || rle->type == SYS_RES_IOPORT)
			pci_write_config(dinfo->pci.cfg.child, rle->rid, 0, 4);
	}
	resource_list_free(&dinfo->pci.resources);
}

extern "C" int cardbus_read_ivar(device_t cbdev, device_t child, int which,
				 uintptr_t *result)
{
	if (which != CARDBUS_IVAR_ETHADDR)
		return pci_read_ivar(cbdev, child, which, result);
	struct cardbus_devinfo *dinfo = DINFO(child);
	if ((dinfo->funce_present & (1u << TPL_FUNCE_LAN_NID)) == 0) {
		*result = 0;
		return EINVAL;
	}
	*result = (uintptr_t)dinfo->lan_node_id;
	return 0;
}

extern "C" void cardbus_driver_added(device_t cbdev, driver_t *driver)
{
	DEVICE_IDENTIFY(driver, cbdev);
	device_t *devlist;
	int numdevs;
	if (device_get_children(cbdev, &devlist, &numdevs) != 0)
		return;
	bool all_driverless = numdevs > 0;
	for (int i = 0; i < numdevs; i++)
		if (device_get_state(devlist[i]) != DS_NOTPRESENT)
			all_driverless = false;
	if (all_driverless)
		POWER_ENABLE_SOCKET(device_get_parent(cbdev), cbdev);
	for (int i = 0; i < numdevs; i++) {
		device_t child = devlist[i];
		if (device_get_state(child) != DS_NOTPRESENT)
			continue;
		struct cardbus_devinfo *dinfo = DINFO(child);
		pci_print_verbose(&dinfo->pci);
		resource_list_init(&dinfo->pci.resources);
		cardbus_setup_child(cbdev, child);
	}
	free(devlist, M_TEMP);
}

static kobj_method_t cardbus_methods[] = {
    KOBJMETHOD(device_probe, cardbus_probe),
    KOBJMETHOD(device_attach, cardbus_attach),
    KOBJMETHOD(device_detach, cardbus_detach),
    KOBJMETHOD(device_suspend, cardbus_suspend),
    KOBJMETHOD(device_resume, cardbus_resume),
    KOBJMETHOD(bus_read_ivar, cardbus_read_ivar),
    KOBJMETHOD(bus_write_ivar, pci_write_ivar),
    KOBJMETHOD(bus_driver_added, cardbus_driver_added),
    KOBJMETHOD(card_attach_card, cardbus_attach_card),
    KOBJMETHOD(card_detach_card, cardbus_detach_card),
    {nullptr, nullptr}};

static kobj_class_t cardbus_baseclasses[] = {&pci_driver, nullptr};

extern "C" {
struct kobj_class cardbus_driver = {"cardbus", cardbus_methods, 0,
				    cardbus_baseclasses, 0, nullptr};
}

DRIVER_MODULE(cardbus, cbb, cardbus_driver, cardbus_devclass, nullptr,
	      nullptr);
MODULE_DEPEND(cardbus, pci, 1, 1, 1);
