// Test module: the BCM5615 switch chip model (esw_model.h) behind a
// simulated PCI function 14e4:5615 at bus 0 slot 17 (clear of QEMU's
// devices and of the other models and slots: 18 cbbmodel, 19 pccmodel,
// 20 the PCI test's absent function, 21-22 gpiomodel, 23 bcmmodel,
// 24-30 cbfpga), BAR 0x10 a 4 KB memory window, interrupt line 11
// (shared). Loading it attaches the function; the driver's register
// loads and stores reach the model through esw_regio. The test then runs
// the late start-up step itself with a product type of its choice:
//   debug.eswmodel.late_attach  write P: product type P, then late attach
//   debug.eswmodel.product      the product type (re-init tests)
//   debug.eswmodel.chassis      the chassis id
//   debug.eswmodel.count        write {chip address, value}: a counter counts
//   debug.eswmodel.learn        write 3 words: an entry the chip learned
//   debug.eswmodel.schan_silent the next N S-channel operations never finish
//   debug.eswmodel.miim_silent  the next N MIIM cycles never finish
//   debug.eswmodel.wrong_op     the next reply carries this opcode
//   debug.eswmodel.fault_addr   both faults hit only this chip address
//   debug.eswmodel.lookup_zero  a lookup miss answers zeros
//   debug.eswmodel.link         write (port << 1) | up
//   debug.eswmodel.raise        write bits: interrupt status bits, then the
//                               line when an unmasked bit is set
//   debug.eswmodel.schan_err    the S-channel error register
//   debug.eswmodel.stats        read: struct eswm_stats below (with the
//                               filter-table writes, and those made while
//                               their block was filtering)

#include "dev/pci/pci_private.h"
#include "dev/pci/pcivar.h"
#include "dev/qvthost/qvthost.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/pmap.h"
#include "dev/esw/esw.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"

#include "esw_model.h"

namespace {

constexpr int SLOT = 17;
constexpr int IRQ = 11;
constexpr uint32_t WINDOW = 4096;

eswm::chip *chip;
uint8_t *window;
uint32_t bar, command;
uint8_t intline = IRQ;
int (*prev_read)(int, int, int, int, int, uint32_t *);
int (*prev_write)(int, int, int, int, uint32_t, int);

uint32_t model_rd(uint32_t off) { return chip->rd(off); }
void model_wr(uint32_t off, uint32_t v) { chip->wr(off, v); }
const struct esw_regio model_io = {model_rd, model_wr};

uint32_t cfg_dword(int reg)
{
	switch (reg & ~3) {
	case 0x00: return 0x561514e4;
	case 0x04: return command;
	case 0x08: return 0x02000001;  // Ethernet controller, revision 1
	case 0x10: return bar;
	case 0x3c: return 0x0100u | intline;
	default: return 0;
	}
}

int sim_read(int bus, int slot, int func, int reg, int bytes, uint32_t *value)
{
	if (bus != 0 || slot != SLOT || func != 0)
		return prev_read != nullptr ? prev_read(bus, slot, func, reg, bytes, value) : 0;
	uint32_t v = cfg_dword(reg) >> (8 * (reg & 3));
	*value = bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
	return 1;
}

int sim_write(int bus, int slot, int func, int reg, uint32_t data, int bytes)
{
	if (bus != 0 || slot != SLOT || func != 0)
		return prev_write != nullptr ? prev_write(bus, slot, func, reg, data, bytes) : 0;
	if (reg == 0x10 && bytes == 4)
		bar = data == 0xffffffffu ? ~(WINDOW - 1) : (uint32_t)vtophys(window);
	else if (reg == 0x04)
		command = (uint16_t)data;
	else if (reg == 0x3c && bytes == 1)
		intline = (uint8_t)data;
	return 1;
}

struct eswm_stats {
	uint32_t ops[32];
	uint32_t schan_resets, miim_cycles, irq_mask, debug_mode, narl, intrs;
	uint32_t fp_writes, fp_live_writes;
};
int intrs;

int int_node(SYSCTL_HANDLER_ARGS, int *value)
{
	int v = *value;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e == 0 && req->newptr != nullptr)
		*value = v;
	return e;
}

int sysctl_late_attach(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	qvt_product_type = (uint32_t)v;
	bcm56xx_late_attach();
	return 0;
}

int sysctl_u32(SYSCTL_HANDLER_ARGS)
{
	auto *p = static_cast<uint32_t *>(arg1);
	int v = (int)*p;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e == 0 && req->newptr != nullptr)
		*p = (uint32_t)v;
	return e;
}

int sysctl_fault(SYSCTL_HANDLER_ARGS)
{
	switch (arg2) {
	case 0: return int_node(oidp, arg1, arg2, req, &chip->schan_silent);
	case 1: return int_node(oidp, arg1, arg2, req, &chip->miim_silent);
	case 2: {
		int v = (int)chip->wrong_op;
		int e = int_node(oidp, arg1, arg2, req, &v);
		chip->wrong_op = (uint32_t)v;
		return e;
	}
	case 5: {
		int v = (int)chip->fault_addr;
		int e = int_node(oidp, arg1, arg2, req, &v);
		chip->fault_addr = (uint32_t)v;
		return e;
	}
	case 3: {
		int v = chip->lookup_zero;
		int e = int_node(oidp, arg1, arg2, req, &v);
		chip->lookup_zero = v != 0;
		return e;
	}
	default: {
		int v = (int)chip->cmic[CMIC_SCHAN_ERR / 4];
		int e = int_node(oidp, arg1, arg2, req, &v);
		chip->cmic[CMIC_SCHAN_ERR / 4] = (uint32_t)v;
		return e;
	}
	}
}

int sysctl_words(SYSCTL_HANDLER_ARGS)
{
	uint32_t w[3] = {};
	int e = SYSCTL_IN(req, w, arg2 * sizeof(uint32_t));
	if (e != 0)
		return e;
	if (arg2 == 2)
		chip->count(w[0], w[1]);
	else
		chip->arl_insert(w);
	return 0;
}

int sysctl_link(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int port = v >> 1;
	if (port < 0 || port >= eswm::NPHY)
		return EINVAL;
	chip->phys[port].link = (v & 1) != 0;
	return 0;
}

int sysctl_raise(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	chip->irq_stat |= (uint32_t)v;
	if (!(chip->irq_stat & chip->cmic[CMIC_IRQ_MASK / 4]))
		return 0;
	struct intsrc *isrc = intr_lookup_source(intline);
	if (isrc == nullptr || isrc->is_event == nullptr)
		return ENXIO;
	intrs++;
	return intr_event_schedule_thread(isrc->is_event);
}

int sysctl_stats(SYSCTL_HANDLER_ARGS)
{
	struct eswm_stats s = {};
	for (int i = 0; i < 32; i++)
		s.ops[i] = chip->ops[i];
	s.schan_resets = chip->schan_resets;
	s.miim_cycles = chip->miim_cycles;
	s.irq_mask = chip->cmic[CMIC_IRQ_MASK / 4];
	s.debug_mode = chip->debug_mode;
	s.narl = (uint32_t)chip->narl;
	s.intrs = (uint32_t)intrs;
	s.fp_writes = chip->fp_writes;
	s.fp_live_writes = chip->fp_live_writes;
	return SYSCTL_OUT(req, &s, sizeof(s));
}

SYSCTL_NODE(_debug, OID_AUTO, eswmodel, CTLFLAG_RW, nullptr, "BCM5615 chip model");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, late_attach, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_late_attach, "I", "Set the product type and run the late start-up step");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, product, CTLTYPE_INT | CTLFLAG_RW, &qvt_product_type, 0,
	    sysctl_u32, "I", "Product type");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, chassis, CTLTYPE_INT | CTLFLAG_RW, &tnp_chassis_id, 0,
	    sysctl_u32, "I", "Chassis id");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, count, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 2,
	    sysctl_words, "S", "A counter at a chip address counts");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, learn, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 3,
	    sysctl_words, "S", "An address-table entry the chip learned");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, schan_silent, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_fault, "I", "S-channel operations that never finish");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, miim_silent, CTLTYPE_INT | CTLFLAG_RW, nullptr, 1,
	    sysctl_fault, "I", "MIIM cycles that never finish");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, wrong_op, CTLTYPE_INT | CTLFLAG_RW, nullptr, 2,
	    sysctl_fault, "I", "Opcode of the next reply");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, lookup_zero, CTLTYPE_INT | CTLFLAG_RW, nullptr, 3,
	    sysctl_fault, "I", "Lookup misses answer zeros");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, schan_err, CTLTYPE_INT | CTLFLAG_RW, nullptr, 4,
	    sysctl_fault, "I", "S-channel error register");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, fault_addr, CTLTYPE_INT | CTLFLAG_RW, nullptr, 5,
	    sysctl_fault, "I", "Faults hit only operations on this chip address (0: any)");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, link, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_link,
	    "I", "(port << 1) | up");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, raise, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_raise, "I", "Raise interrupt status bits");
SYSCTL_PROC(_debug_eswmodel, OID_AUTO, stats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_stats, "S", "What the chip saw");

int attach(void)
{
	device_t pci0 = devclass_get_device(devclass_find("pci"), 0);
	if (pci0 == nullptr)
		return ENXIO;
	chip = static_cast<eswm::chip *>(malloc(sizeof(*chip), M_DEVBUF, M_WAITOK | M_ZERO));
	chip->reset();
	window = static_cast<uint8_t *>(
		contigmalloc(WINDOW, M_DEVBUF, M_ZERO | M_WAITOK, 0, 0xfffffffful, WINDOW, 0));
	if (window == nullptr)
		return ENOMEM;
	bar = (uint32_t)vtophys(window);
	esw_regio = &model_io;
	prev_read = pci_cfgreg_sim_read;
	prev_write = pci_cfgreg_sim_write;
	pci_cfgreg_sim_read = sim_read;
	pci_cfgreg_sim_write = sim_write;
	struct pci_devinfo *dinfo =
		pci_read_device(device_get_parent(pci0), 0, SLOT, 0, sizeof(struct pci_devinfo));
	if (dinfo == nullptr)
		return ENXIO;
	pci_add_child(pci0, dinfo);
	return dinfo->cfg.child != nullptr ? device_probe_and_attach(dinfo->cfg.child) : ENXIO;
}

int eswmodel_event(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD: {
		mtx_lock(&Giant);
		int e = attach();
		mtx_unlock(&Giant);
		return e;
	}
	case MOD_UNLOAD:
		return EBUSY; // the function stays attached
	default:
		return 0;
	}
}

moduledata_t eswmodel_mod = {"eswmodel", eswmodel_event, nullptr};

} // namespace

DECLARE_MODULE(eswmodel, eswmodel_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(eswmodel, 1);
