// Test module: the BCM5700 model (bcm5700_model.cc) behind a simulated PCI
// function at bus 0, slot 23 (14e4:1644, a 64 KB BAR 0 window, interrupt
// line 11), with a scripted station on its wire. Loading it attaches the
// function ("bcm" claims it) and runs the driver's late attach, so bcm0
// and /dev/bcm appear. The wire peer (02:00:00:00:00:09, 198.51.100.2)
// answers ARP requests and ICMP echo requests for its address and sends
// diagnostic frames (type 0xADDE) back as they came; every frame it sees
// is kept, the last one readable.
//   debug.bcmmodel.last        read: struct last_frame below
//   debug.bcmmodel.arp         read: the last ARP frame the peer saw
//   debug.bcmmodel.tx_stall    1: the send engine takes nothing
//   debug.bcmmodel.boot_polls  reads of 0xb50 before the boot code answers (-1 never)
//   debug.bcmmodel.bus_state   PCI state bits 0x18 (0x8: 66 MHz, 64 bit)
//   debug.bcmmodel.rx_error    error flag of the next return descriptor
//   debug.bcmmodel.core_resets, frames_out, frames_in, peer_seen, irqs   counts

#include "bcm5700_model.h"

#include "dev/bcm/if_bcmvar.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcivar.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/pmap.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

namespace {

constexpr int SLOT = 23;
constexpr int IRQ = 11;
constexpr uint32_t WINDOW = 0x10000;

struct bcm_model *chip;
uint8_t *window;
vm_offset_t scratch;      // one page of kernel space for DMA
struct mtx model_mtx;
int (*prev_read)(int, int, int, int, int, uint32_t *);
int (*prev_write)(int, int, int, int, uint32_t, int);

struct last_frame {
	uint32_t len;
	uint8_t bytes[128];
};
struct last_frame last, last_arp;
int peer_seen;

const uint8_t PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
const uint8_t PEER_IP[4] = {198, 51, 100, 2};

// DMA through a page mapped at the bus address, piece by piece.
void dma(uint32_t pa, uint8_t *buf, uint32_t len, bool to_host)
{
	while (len > 0) {
		uint32_t off = pa & PAGE_MASK;
		uint32_t n = PAGE_SIZE - off < len ? PAGE_SIZE - off : len;
		pmap_kenter(scratch, pa & ~(uint32_t)PAGE_MASK);
		pmap_invalidate_page(kernel_pmap, scratch);
		if (to_host)
			memcpy((void *)(scratch + off), buf, n);
		else
			memcpy(buf, (const void *)(scratch + off), n);
		pa += n;
		buf += n;
		len -= n;
	}
}

void dma_rd(void *, uint32_t pa, void *buf, uint32_t len)
{
	dma(pa, (uint8_t *)buf, len, false);
}

void dma_wr(void *, uint32_t pa, const void *buf, uint32_t len)
{
	dma(pa, (uint8_t *)const_cast<void *>(buf), len, true);
}

void keep(struct last_frame *l, const uint8_t *f, int len)
{
	l->len = (uint32_t)len;
	memcpy(l->bytes, f, len < 128 ? (size_t)len : 128);
}

uint16_t cksum(const uint8_t *p, int len)
{
	uint32_t s = 0;
	for (int i = 0; i + 1 < len; i += 2)
		s += (uint32_t)p[i] << 8 | p[i + 1];
	if (len & 1)
		s += (uint32_t)p[len - 1] << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

void answer_arp(const uint8_t *f, int len)
{
	keep(&last_arp, f, len);
	if (len < 42 || f[20] != 0 || f[21] != 1 || memcmp(f + 38, PEER_IP, 4) != 0)
		return;
	uint8_t r[60] = {};
	memcpy(r, f + 6, 6);
	memcpy(r + 6, PEER_MAC, 6);
	r[12] = 0x08;
	r[13] = 0x06;
	memcpy(r + 14, f + 14, 6);   // hardware and protocol types and lengths
	r[20] = 0;
	r[21] = 2;
	memcpy(r + 22, PEER_MAC, 6);
	memcpy(r + 28, PEER_IP, 4);
	memcpy(r + 32, f + 22, 10);  // the asker's address pair
	bcm_model_rx(chip, r, sizeof r);
}

void answer_echo(const uint8_t *f, int len)
{
	const uint8_t *ip = f + 14;
	int hl = (ip[0] & 0xf) * 4, tot = ip[2] << 8 | ip[3];
	if (len < 14 + hl + 8 || tot > len - 14 || ip[9] != 1 || memcmp(ip + 16, PEER_IP, 4) != 0 ||
	    ip[hl] != 8)
		return;
	static uint8_t r[1514];
	memcpy(r, f + 6, 6);
	memcpy(r + 6, PEER_MAC, 6);
	memcpy(r + 12, f + 12, 2 + tot);
	uint8_t *rip = r + 14;
	memcpy(rip + 12, ip + 16, 4);
	memcpy(rip + 16, ip + 12, 4);
	rip[8] = 64;
	rip[10] = rip[11] = 0;
	uint16_t c = cksum(rip, hl);
	rip[10] = (uint8_t)(c >> 8);
	rip[11] = (uint8_t)c;
	uint8_t *icmp = rip + hl;
	icmp[0] = 0;
	icmp[2] = icmp[3] = 0;
	c = cksum(icmp, tot - hl);
	icmp[2] = (uint8_t)(c >> 8);
	icmp[3] = (uint8_t)c;
	int n = 14 + tot < 60 ? 60 : 14 + tot;
	bcm_model_rx(chip, r, n);
}

// The station on the wire.
void on_wire(void *, const uint8_t *f, int len)
{
	peer_seen++;
	keep(&last, f, len);
	if (len < 14)
		return;
	uint16_t type = (uint16_t)(f[12] << 8 | f[13]);
	if (type == 0x0806)
		answer_arp(f, len);
	else if (type == 0x0800)
		answer_echo(f, len);
	else if (type == 0xadde)
		bcm_model_rx(chip, f, len);
}

void on_irq(void *)
{
	struct intsrc *isrc = intr_lookup_source(IRQ);
	if (isrc != nullptr && isrc->is_event != nullptr)
		intr_event_schedule_thread(isrc->is_event);
}

uint32_t model_rd(volatile uint8_t *, uint32_t off)
{
	mtx_lock(&model_mtx);
	uint32_t v = bcm_model_reg_read(chip, off);
	mtx_unlock(&model_mtx);
	return v;
}

void model_wr(volatile uint8_t *, uint32_t off, uint32_t v)
{
	mtx_lock(&model_mtx);
	bcm_model_reg_write(chip, off, v);
	mtx_unlock(&model_mtx);
}

const struct b5700_regio model_io = {model_rd, model_wr};

int sim_read(int bus, int slot, int func, int reg, int bytes, uint32_t *value)
{
	if (bus != 0 || slot != SLOT || func != 0)
		return prev_read != nullptr ? prev_read(bus, slot, func, reg, bytes, value) : 0;
	mtx_lock(&model_mtx);
	uint32_t v = bcm_model_cfg_read(chip, reg & ~3) >> (8 * (reg & 3));
	mtx_unlock(&model_mtx);
	*value = bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
	return 1;
}

int sim_write(int bus, int slot, int func, int reg, uint32_t data, int bytes)
{
	if (bus != 0 || slot != SLOT || func != 0)
		return prev_write != nullptr ? prev_write(bus, slot, func, reg, data, bytes) : 0;
	mtx_lock(&model_mtx);
	int r = reg & ~3, shift = 8 * (reg & 3);
	uint32_t v = data;
	if (bytes != 4) {
		uint32_t mask = ((1u << (8 * bytes)) - 1) << shift;
		v = (bcm_model_cfg_read(chip, r) & ~mask) | ((data << shift) & mask);
	}
	if (r == 0x10 && v != 0xffffffffu)
		v = (uint32_t)vtophys(window);   // the window stays where the model is
	bcm_model_cfg_write(chip, r, v);
	mtx_unlock(&model_mtx);
	return 1;
}

#define KNOB(field)                                                                  \
	int sysctl_##field(SYSCTL_HANDLER_ARGS)                                      \
	{                                                                            \
		int v = (int)chip->field;                                            \
		int e = sysctl_handle_int(oidp, &v, 0, req);                         \
		if (e != 0 || req->newptr == nullptr)                                \
			return e;                                                    \
		mtx_lock(&model_mtx);                                                \
		chip->field = (decltype(chip->field))v;                              \
		mtx_unlock(&model_mtx);                                              \
		return 0;                                                            \
	}
KNOB(tx_stall)
KNOB(boot_polls)
KNOB(bus_state)
KNOB(rx_error_next)
KNOB(core_resets)
KNOB(frames_out)
KNOB(frames_in)
KNOB(irqs)

int sysctl_frame(SYSCTL_HANDLER_ARGS)
{
	mtx_lock(&model_mtx);
	struct last_frame copy = arg2 ? last_arp : last;
	mtx_unlock(&model_mtx);
	return sysctl_handle_opaque(oidp, &copy, sizeof copy, req);
}

SYSCTL_NODE(_debug, OID_AUTO, bcmmodel, CTLFLAG_RW, nullptr, "BCM5700 model");
SYSCTL_PROC(_debug_bcmmodel, OID_AUTO, tx_stall, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_tx_stall, "I", "The send engine takes nothing");
SYSCTL_PROC(_debug_bcmmodel, OID_AUTO, boot_polls, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_boot_polls, "I", "Reads before the boot code answers (-1 never)");
SYSCTL_PROC(_debug_bcmmodel, OID_AUTO, bus_state, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_bus_state, "I", "PCI state bits 0x18");
SYSCTL_PROC(_debug_bcmmodel, OID_AUTO, rx_error, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_rx_error_next, "I", "Error flag of the next return descriptor");
SYSCTL_PROC(_debug_bcmmodel, OID_AUTO, core_resets, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_core_resets, "I", "Core resets");
SYSCTL_PROC(_debug_bcmmodel, OID_AUTO, frames_out, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_frames_out, "I", "Frames the send engine took");
SYSCTL_PROC(_debug_bcmmodel, OID_AUTO, frames_in, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_frames_in, "I", "Frames put in the return ring");
SYSCTL_PROC(_debug_bcmmodel, OID_AUTO, irqs, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_irqs, "I", "Interrupts raised");
SYSCTL_INT(_debug_bcmmodel, OID_AUTO, peer_seen, CTLFLAG_RD, &peer_seen, 0,
	   "Frames the wire peer saw");
SYSCTL_PROC(_debug_bcmmodel, OID_AUTO, last, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_frame, "S", "The last frame on the wire");
SYSCTL_PROC(_debug_bcmmodel, OID_AUTO, arp, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 1,
	    sysctl_frame, "S", "The last ARP frame on the wire");

int attach(void)
{
	devclass_t dc = devclass_find("pci");
	device_t pci0 = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	if (pci0 == nullptr)
		return ENXIO;
	mtx_init(&model_mtx, "bcmmodel", nullptr, MTX_DEF | MTX_RECURSE);
	chip = (struct bcm_model *)malloc(sizeof *chip, M_DEVBUF, M_WAITOK | M_ZERO);
	window = (uint8_t *)contigmalloc(WINDOW, M_DEVBUF, M_ZERO | M_WAITOK, 0, 0xffffffffu,
					 WINDOW, 0);
	scratch = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
	if (window == nullptr || scratch == 0)
		return ENOMEM;
	struct bcm_model_env env = {dma_rd, dma_wr, on_wire, on_irq, nullptr, nullptr};
	bcm_model_init(chip, &env);
	chip->bar = (uint32_t)vtophys(window);
	chip->cfg[0x3c / 4] = 0x0100 | IRQ;
	b5700_regio = &model_io;
	prev_read = pci_cfgreg_sim_read;
	prev_write = pci_cfgreg_sim_write;
	pci_cfgreg_sim_write = sim_write;
	pci_cfgreg_sim_read = sim_read;
	struct pci_devinfo *dinfo =
	    pci_read_device(device_get_parent(pci0), 0, SLOT, 0, sizeof(struct pci_devinfo));
	if (dinfo == nullptr)
		return ENXIO;
	pci_add_child(pci0, dinfo);
	if (dinfo->cfg.child != nullptr)
		device_probe_and_attach(dinfo->cfg.child);
	// The boot's late-attach step ran before the function existed.
	b5700_late_attach(nullptr);
	return 0;
}

int bcmmodel_event(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		return attach();
	case MOD_UNLOAD:
		return EBUSY; // the function stays attached
	default:
		return 0;
	}
}

moduledata_t bcmmodel_mod = {"bcmmodel", bcmmodel_event, nullptr};

} // namespace

DECLARE_MODULE(bcmmodel, bcmmodel_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(bcmmodel, 1);
