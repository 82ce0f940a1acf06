// Test module: a Fusion-MPT SAS1068 with integrated RAID, which QEMU's
// mptsas1068 lacks, as the register-level IOC of tests/kernel/
// mpt_ioc_model.h at PCI slot 20 (BAR 0 the I/O window at 0x9e00, BAR 1
// the registers at 0xe7000000, interrupt line 11, raised a tick after each
// reply). Loading it adds the function; "mpt" attaches it with its core,
// CAM and RAID personalities: a RAID-1 volume, its two member disks and a
// hot spare on the physical-disk bus.
//   debug.mptmodel.actions  the RAID actions seen, one line each:
//                           "action volume data" (hex)
//   debug.mptmodel.unit     the unit "mpt" gave the function

#include "../../kernel/mpt_ioc_model.h"

#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "i386/include/bus_sim.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/pci_cfgreg.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr int SLOT = 20, IRQ = 11;
constexpr uint32_t IO_BASE = 0x9e00, IO_SIZE = 0x100;
constexpr uint32_t MEM_BASE = 0xe7000000, MEM_SIZE = 0x4000;

// The function's config space as a byte image. sim_read serves it and cfg_write changes it, so it
// holds whatever the PCI code last programmed.
uint8_t cfg[256];
// Sizes must be powers of two, because cfg_write turns them into address masks with ~(size - 1).
const uint32_t barsize[2] = {IO_SIZE, MEM_SIZE};
// The config hooks found at load. Accesses to other slots are passed on to them, so several models
// can share the bus.
int (*prev_read)(int, int, int, int, int, uint32_t *);
int (*prev_write)(int, int, int, int, uint32_t, int);
struct callout irq_callout;
bool irq_pending;
int unit = -1;

void cfg_init()
{
	memset(cfg, 0, sizeof(cfg));
	mpt_wr2(cfg, PCIR_VENDOR, 0x1000);
	mpt_wr2(cfg, PCIR_DEVICE, 0x0054);
	cfg[PCIR_COMMAND] = PCIM_CMD_PORTEN | PCIM_CMD_MEMEN | PCIM_CMD_BUSMASTEREN;
	cfg[PCIR_REVID] = 1;
	cfg[PCIR_SUBCLASS] = 0x00;
	cfg[PCIR_CLASS] = PCIC_STORAGE;
	mpt_wr4(cfg, PCIR_BAR(0), IO_BASE | 1);
	mpt_wr4(cfg, PCIR_BAR(1), MEM_BASE);
	cfg[PCIR_INTLINE] = IRQ;
	cfg[PCIR_INTPIN] = 1;
}

// Handles one byte at a time, so accesses of 1, 2 or 4 bytes follow the same rules. Registers
// matched by neither branch, such as the vendor ID, ignore writes.
void cfg_write(int reg, uint32_t data, int bytes)
{
	for (int i = 0; i < bytes; i++) {
		int r = reg + i;
		uint8_t b = (uint8_t)(data >> (8 * i));
		if (r >= PCIR_BAR(0) && r < PCIR_BAR(6)) {
			int bar = (r - PCIR_BAR(0)) / 4;
			uint32_t size = bar < 2 ? barsize[bar] : 0;
			// This makes BAR sizing work: the address bits below the size stay zero. Writing
			// 0xffffffff to BAR 0 reads back as 0xffffff01 (0x100 bytes, I/O bit kept), and to BAR
			// 1 as 0xffffc000 (0x4000 bytes). BARs 2 to 5 have mask 0 and read as zero, meaning
			// not implemented.
			uint32_t mask = size == 0 ? 0 : ~(size - 1);
			uint32_t keep = bar == 0 ? 1u : 0u;
			cfg[r] = (uint8_t)((b & (uint8_t)(mask >> (8 * (r & 3)))) |
					   (uint8_t)(keep >> (8 * (r & 3))));
		} else if (r >= 0x40 || r == PCIR_COMMAND || r == PCIR_CACHELNSZ ||
			   r == PCIR_LATTIMER || r == PCIR_INTLINE || (r >= PCIR_BIOS && r < PCIR_BIOS + 4)) {
			cfg[r] = b;
		}
	}
}

bool ours(int bus, int slot, int func)
{
	return bus == 0 && slot == SLOT && func == 0;
}

int sim_read(int bus, int slot, int func, int reg, int bytes, uint32_t *value)
{
	// The other functions of the slot read as all ones, cut to the access width (0xff for one
	// byte), which is how PCI shows an absent function.
	if (bus == 0 && slot == SLOT && func != 0) {
		*value = 0xffffffffu >> (32 - 8 * bytes);
		return 1;
	}
	if (!ours(bus, slot, func))
		return prev_read != nullptr ? prev_read(bus, slot, func, reg, bytes, value) : 0;
	uint32_t v = 0;
	for (int i = 0; i < bytes; i++)
		v |= (uint32_t)cfg[(reg + i) & 0xff] << (8 * i);
	*value = v;
	return 1;
}

int sim_write(int bus, int slot, int func, int reg, uint32_t data, int bytes)
{
	if (bus == 0 && slot == SLOT && func != 0)
		return 1;
	if (!ours(bus, slot, func))
		return prev_write != nullptr ? prev_write(bus, slot, func, reg, data, bytes) : 0;
	cfg_write(reg & 0xff, data, bytes);
	return 1;
}

void fire(void *)
{
	// Cleared before the handler is scheduled, so a reply queued from here on arms a new tick.
	irq_pending = false;
	struct intsrc *isrc = intr_lookup_source(IRQ);
	if (isrc != nullptr && isrc->is_event != nullptr)
		intr_event_schedule_thread(isrc->is_event);
}

// The line comes up a tick after a reply is queued.
void on_reply()
{
	// Replies queued while a tick is pending share its one interrupt.
	if (!irq_pending) {
		irq_pending = true;
		callout_reset(&irq_callout, 1, fire, nullptr);
	}
}

uint32_t io_read(void *, uint32_t off, int width)
{
	// The I/O window is 0x100 bytes long, but only offsets below 0x80 reach the model's registers;
	// the rest read as 0.
	return off < 0x80 ? mptm::reg_read(nullptr, off, width) : 0;
}

void io_write(void *, uint32_t off, int width, uint32_t v)
{
	if (off < 0x80 && off != MPT_OFFSET_DIAG_DATA && off != MPT_OFFSET_DIAG_ADDR)
		mptm::reg_write(nullptr, off, width, v);
}

const struct bus_sim_ops io_ops = {io_read, io_write};

int sysctl_actions(SYSCTL_HANDLER_ARGS)
{
	char text[1024];
	size_t n = 0;
	text[0] = 0;
	// Stops while 32 bytes are still free: three 32-bit values in hex with separators take at most
	// 27 characters and the terminator.
	for (int i = 0; i < mptm::m.nactions && n + 32 < sizeof(text); i++)
		n += (size_t)snprintf(text + n, sizeof(text) - n, "%x %x %x\n",
				      mptm::m.actions[i].action, mptm::m.actions[i].vol,
				      mptm::m.actions[i].data);
	return SYSCTL_OUT(req, text, n + 1);
}

SYSCTL_NODE(_debug, OID_AUTO, mptmodel, CTLFLAG_RD, nullptr, "Fusion-MPT IOC model");
SYSCTL_PROC(_debug_mptmodel, OID_AUTO, actions, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_actions, "A", "RAID actions seen");
SYSCTL_INT(_debug_mptmodel, OID_AUTO, unit, CTLFLAG_RD, &unit, 0, "The controller's unit");

// The model, its config image and both windows are set up before the PCI code looks at the slot,
// since probing and attaching already use them.
int attach()
{
	devclass_t dc = devclass_find("pci");
	device_t pci0 = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	if (pci0 == nullptr)
		return ENXIO;
	callout_init(&irq_callout, 0);
	mptm::reset();
	if (mptm::m.scratch == 0)
		return ENOMEM;
	mptm::m.on_reply = on_reply;
	mptm::install_pages(0);
	cfg_init();
	if (bus_sim_register(SYS_RES_IOPORT, IO_BASE, IO_SIZE, &io_ops, nullptr, nullptr) != 0 ||
	    bus_sim_register(SYS_RES_MEMORY, MEM_BASE, MEM_SIZE, &mptm::ops, nullptr, nullptr) != 0)
		return EEXIST;
	// Saved before being replaced; the other way round, sim_read and sim_write would pass foreign
	// slots to themselves without end.
	prev_read = pci_cfgreg_sim_read;
	prev_write = pci_cfgreg_sim_write;
	pci_cfgreg_sim_read = sim_read;
	pci_cfgreg_sim_write = sim_write;
	mtx_lock(&Giant);
	struct pci_devinfo *dinfo =
	    pci_read_device(device_get_parent(pci0), 0, SLOT, 0, sizeof(struct pci_devinfo));
	// Stands unless the device attaches, so an unreadable slot or a failed probe makes the load
	// fail.
	int error = ENXIO;
	if (dinfo != nullptr) {
		pci_add_child(pci0, dinfo);
		device_t dev = dinfo->cfg.child;
		if (dev != nullptr && device_probe_and_attach(dev) == 0) {
			unit = device_get_unit(dev);
			error = 0;
		}
	}
	mtx_unlock(&Giant);
	return error;
}

int mptmodel_event(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		return attach();
	// The config hooks and bus windows point into this module, so its code and data must stay in
	// place.
	case MOD_UNLOAD:
		return EBUSY; // the function stays attached
	default:
		return 0;
	}
}

moduledata_t mptmodel_mod = {"mptmodel", mptmodel_event, nullptr};

} // namespace

DECLARE_MODULE(mptmodel, mptmodel_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(mptmodel, 1);
