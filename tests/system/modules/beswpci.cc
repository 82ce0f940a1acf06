// Test module: the newer Broadcom switch chips as simulated PCI functions
// 0-7 of bus 0 slot 16 (clear of QEMU's devices and of the other models:
// 17 eswmodel, 18 cbbmodel, 19 pccmodel, 20 the PCI test's absent
// function, 21-22 gpiomodel, 23 bcmmodel, 24-30 cbfpga). Each function has
// a 64 KB memory BAR 0x10 backed by plain memory (the register window the
// "besw" driver reads and writes directly; the LED status word at 0x1004
// reads 0x5a) and no interrupt line. The functions carry the ids
//   0 0xb680  1 0xb307  2 0xc724  3 0xb820  4 0xb214  5 0xb821  6 0xb008
//   7 0xb309 (known to the port tables only: no driver takes it)
// Loading the module attaches them; the chips' programming is the vendor
// kit's (beswkit.ko), loaded after it.
//   debug.beswpci.attached  read: bit f set when function f has a driver
//   debug.beswpci.detach    write f: detach function f's driver
//   debug.beswpci.attach    write f: probe and attach function f again
//   debug.beswpci.hooks     write 1: the platform's switch hooks name nodes
//                           "sw-<chip name>" and count attach notices (read:
//                           the count and the last device id and unit);
//                           write 0: the platform's own hooks back
//   debug.beswpci.id        write {f, device id}: function f (detached)
//                           carries that id from its next probe on
//   debug.beswpci.fabric    write n > 0: the platform's fabric-slot hook
//                           gives slot n and answers success; n < 0: it
//                           answers failure; 0: the platform's own back

#include "dev/pci/pci_private.h"
#include "dev/pci/pcivar.h"
#include "dev/qvthost/qvthost.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/pmap.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"

namespace {

constexpr int SLOT = 16;
constexpr int NFUNC = 8;
constexpr uint32_t WINDOW = 0x10000;
uint16_t ids[NFUNC] = {0xb680, 0xb307, 0xc724, 0xb820, 0xb214, 0xb821, 0xb008, 0xb309};

struct function {
	uint32_t *window;
	uint32_t bar, command;
	device_t child;
	struct pci_devinfo *dinfo;
};
function fn[NFUNC];
int (*prev_read)(int, int, int, int, int, uint32_t *);
int (*prev_write)(int, int, int, int, uint32_t, int);

uint32_t cfg_dword(int f, int reg)
{
	switch (reg & ~3) {
	case 0x00: return (uint32_t)ids[f] << 16 | 0x14e4;
	case 0x04: return fn[f].command;
	case 0x08: return 0x02000001; // Ethernet controller, revision 1
	case 0x0c: return f == 0 ? 0x00800000u : 0; // multi-function
	case 0x10: return fn[f].bar;
	default: return 0;
	}
}

int sim_read(int bus, int slot, int func, int reg, int bytes, uint32_t *value)
{
	if (bus != 0 || slot != SLOT || func >= NFUNC)
		return prev_read != nullptr ? prev_read(bus, slot, func, reg, bytes, value) : 0;
	uint32_t v = cfg_dword(func, reg) >> (8 * (reg & 3));
	*value = bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
	return 1;
}

int sim_write(int bus, int slot, int func, int reg, uint32_t data, int bytes)
{
	if (bus != 0 || slot != SLOT || func >= NFUNC)
		return prev_write != nullptr ? prev_write(bus, slot, func, reg, data, bytes) : 0;
	function &f = fn[func];
	if (reg == 0x10 && bytes == 4)
		f.bar = data == 0xffffffffu ? ~(WINDOW - 1) : (uint32_t)vtophys(f.window);
	else if (reg == 0x04)
		f.command = (uint16_t)data;
	return 1;
}

int sysctl_attached(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	for (int f = 0; f < NFUNC; f++)
		if (fn[f].child != nullptr && device_is_attached(fn[f].child))
			v |= 1 << f;
	return sysctl_handle_int(oidp, &v, 0, req);
}

int sysctl_attach(SYSCTL_HANDLER_ARGS)
{
	int f = -1;
	int e = sysctl_handle_int(oidp, &f, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (f < 0 || f >= NFUNC || fn[f].child == nullptr)
		return EINVAL;
	mtx_lock(&Giant);
	e = arg2 ? device_probe_and_attach(fn[f].child) : device_detach(fn[f].child);
	mtx_unlock(&Giant);
	return e;
}

int sysctl_id(SYSCTL_HANDLER_ARGS)
{
	int w[2] = {-1, 0};
	int e = SYSCTL_IN(req, w, sizeof(w));
	if (e != 0)
		return e;
	if (w[0] < 0 || w[0] >= NFUNC || fn[w[0]].dinfo == nullptr)
		return EINVAL;
	mtx_lock(&Giant);
	ids[w[0]] = (uint16_t)w[1];
	fn[w[0]].dinfo->cfg.device = (uint16_t)w[1];
	mtx_unlock(&Giant);
	return 0;
}

// Stand-ins for the platform's switch hooks.
struct notice {
	uint32_t count, devid;
	int32_t unit;
};
notice notices;
int (*saved_name)(void *, char *, const char *, int);
void (*saved_notice)(uint32_t, int);
bool hooked;

int name_hook(void *, char *buf, const char *name, int len)
{
	snprintf(buf, (size_t)len, "sw-%s", name);
	return 0;
}

void notice_hook(uint32_t devid, int unit)
{
	notices.count++;
	notices.devid = devid;
	notices.unit = unit;
}

int fabric_slot;
int (*saved_fabric)(void *, uint32_t *);
bool fabric_hooked;

int fabric_hook(void *, uint32_t *slot)
{
	*slot = fabric_slot > 0 ? (uint32_t)fabric_slot : 0;
	return fabric_slot > 0;
}

int sysctl_fabric(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = SYSCTL_IN(req, &v, sizeof(v));
	if (e != 0)
		return e;
	struct wek_ops_t *ops = wek != nullptr ? wek->wek_ops : nullptr;
	if (ops == nullptr)
		return ENXIO;
	fabric_slot = v;
	if (v != 0 && !fabric_hooked) {
		saved_fabric = ops->switch_chip_fc_config;
		ops->switch_chip_fc_config = fabric_hook;
		fabric_hooked = true;
	} else if (v == 0 && fabric_hooked) {
		ops->switch_chip_fc_config = saved_fabric;
		fabric_hooked = false;
	}
	return 0;
}

int sysctl_hooks(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr == nullptr)
		return SYSCTL_OUT(req, &notices, sizeof(notices));
	int v = 0;
	int e = SYSCTL_IN(req, &v, sizeof(v));
	if (e != 0)
		return e;
	struct wek_ops_t *ops = wek != nullptr ? wek->wek_ops : nullptr;
	if (ops == nullptr)
		return ENXIO;
	if (v && !hooked) {
		saved_name = ops->dev_file_hook, saved_notice = ops->switch_chip_attach;
		ops->dev_file_hook = name_hook, ops->switch_chip_attach = notice_hook;
		hooked = true;
	} else if (!v && hooked) {
		ops->dev_file_hook = saved_name, ops->switch_chip_attach = saved_notice;
		hooked = false;
	}
	return 0;
}

SYSCTL_NODE(_debug, OID_AUTO, beswpci, CTLFLAG_RW, nullptr, "Simulated newer switch chips");
SYSCTL_PROC(_debug_beswpci, OID_AUTO, attached, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_attached, "I", "Functions with a driver");
SYSCTL_PROC(_debug_beswpci, OID_AUTO, detach, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_attach,
	    "I", "Detach a function's driver");
SYSCTL_PROC(_debug_beswpci, OID_AUTO, attach, CTLTYPE_INT | CTLFLAG_RW, nullptr, 1, sysctl_attach,
	    "I", "Attach a function again");
SYSCTL_PROC(_debug_beswpci, OID_AUTO, id, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0, sysctl_id,
	    "S", "Give a function another device id");
SYSCTL_PROC(_debug_beswpci, OID_AUTO, fabric, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0, sysctl_fabric,
	    "I", "Stand-in platform fabric-slot hook");
SYSCTL_PROC(_debug_beswpci, OID_AUTO, hooks, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_hooks, "S", "Stand-in platform switch hooks");

int attach(void)
{
	device_t pci0 = devclass_get_device(devclass_find("pci"), 0);
	if (pci0 == nullptr)
		return ENXIO;
	for (auto &f : fn) {
		f.window = static_cast<uint32_t *>(
			contigmalloc(WINDOW, M_DEVBUF, M_ZERO | M_WAITOK, 0, 0xfffffffful, WINDOW, 0));
		if (f.window == nullptr)
			return ENOMEM;
		f.window[0x1004 / 4] = 0x5a;
		f.bar = (uint32_t)vtophys(f.window);
	}
	prev_read = pci_cfgreg_sim_read;
	prev_write = pci_cfgreg_sim_write;
	pci_cfgreg_sim_read = sim_read;
	pci_cfgreg_sim_write = sim_write;
	for (int i = 0; i < NFUNC; i++) {
		struct pci_devinfo *dinfo = pci_read_device(device_get_parent(pci0), 0, SLOT, i,
							    sizeof(struct pci_devinfo));
		if (dinfo == nullptr)
			return ENXIO;
		pci_add_child(pci0, dinfo);
		fn[i].dinfo = dinfo;
		fn[i].child = dinfo->cfg.child;
		if (fn[i].child != nullptr)
			device_probe_and_attach(fn[i].child); // 0xb309 finds no driver
	}
	return 0;
}

int beswpci_event(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD: {
		mtx_lock(&Giant);
		int e = attach();
		mtx_unlock(&Giant);
		return e;
	}
	case MOD_UNLOAD:
		return EBUSY; // the functions stay attached
	default:
		return 0;
	}
}

moduledata_t beswpci_mod = {"beswpci", beswpci_event, nullptr};

} // namespace

DECLARE_MODULE(beswpci, beswpci_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(beswpci, 1);
