// The BCM5615 switch driver in the kernel, on the chip model
// (tests/system/modules/esw_model.h) behind a simulated PCI function at
// bus 0 slot 23: attach through the PCI bus, the late start-up step, the
// interrupt handler run by its interrupt thread when the model raises the
// line, in its bit order, the once-a-second counter pass, and that pass
// stopping at shutdown.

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
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"

#include "../system/modules/esw_model.h"

namespace {

constexpr int SLOT = 23;
eswm::chip *chip;
uint8_t *window;
uint32_t bar, command;
device_t esw_dev;
int (*prev_read)(int, int, int, int, int, uint32_t *);
int (*prev_write)(int, int, int, int, uint32_t, int);

uint32_t model_rd(uint32_t off) { return chip->rd(off); }
void model_wr(uint32_t off, uint32_t v) { chip->wr(off, v); }
const struct esw_regio model_io = {model_rd, model_wr};

int sim_read(int bus, int slot, int func, int reg, int bytes, uint32_t *value)
{
	if (bus != 0 || slot != SLOT || func != 0)
		return prev_read != nullptr ? prev_read(bus, slot, func, reg, bytes, value) : 0;
	uint32_t v = 0;
	switch (reg & ~3) {
	case 0x00: v = 0x561514e4; break;
	case 0x04: v = command; break;
	case 0x08: v = 0x02000001; break;
	case 0x10: v = bar; break;
	case 0x3c: v = 0x010b; break;
	default: break;
	}
	v >>= 8 * (reg & 3);
	*value = bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
	return 1;
}

int sim_write(int bus, int slot, int func, int reg, uint32_t data, int bytes)
{
	if (bus != 0 || slot != SLOT || func != 0)
		return prev_write != nullptr ? prev_write(bus, slot, func, reg, data, bytes) : 0;
	if (reg == 0x10 && bytes == 4)
		bar = data == 0xffffffffu ? ~0xfffu : (uint32_t)vtophys(window);
	else if (reg == 0x04)
		command = (uint16_t)data;
	return 1;
}

// Stands the function and runs the late step with product type 8.
bool switch_up(void)
{
	if (esw_dev != nullptr)
		return bcm56xx_initialized != 0;
	device_t pci0 = devclass_get_device(devclass_find("pci"), 0);
	if (pci0 == nullptr)
		return false;
	chip = static_cast<eswm::chip *>(malloc(sizeof(*chip), M_DEVBUF, M_WAITOK | M_ZERO));
	chip->reset();
	window = static_cast<uint8_t *>(
		contigmalloc(4096, M_DEVBUF, M_ZERO | M_WAITOK, 0, 0xfffffffful, 4096, 0));
	bar = (uint32_t)vtophys(window);
	esw_regio = &model_io;
	prev_read = pci_cfgreg_sim_read;
	prev_write = pci_cfgreg_sim_write;
	pci_cfgreg_sim_read = sim_read;
	pci_cfgreg_sim_write = sim_write;
	mtx_lock(&Giant);
	struct pci_devinfo *dinfo =
		pci_read_device(device_get_parent(pci0), 0, SLOT, 0, sizeof(struct pci_devinfo));
	if (dinfo != nullptr) {
		pci_add_child(pci0, dinfo);
		esw_dev = dinfo->cfg.child;
		if (esw_dev != nullptr)
			device_probe_and_attach(esw_dev);
	}
	uint32_t keep = qvt_product_type;
	qvt_product_type = 8;
	bcm56xx_late_attach();
	qvt_product_type = keep == 0 ? 8 : keep;
	mtx_unlock(&Giant);
	return bcm56xx_initialized != 0;
}

// The handler's own SCHAN_CTRL commands, S-channel starts (0x80 and the
// 0x01 after it) taken out.
void handler_commands(char *out, int room)
{
	int n = 0;
	out[0] = '\0';
	for (uint32_t i = 0; i < chip->nctrl && i < 256 && n + 5 < room; i++) {
		if (chip->ctrl_log[i] == 0x80) {
			i++;
			continue;
		}
		n += snprintf(out + n, (size_t)(room - n), "%x ", chip->ctrl_log[i]);
	}
}

} // namespace

KTEST(esw_interrupt_order_then_periodic_pass_until_shutdown)
{
	qvt_product_type = 8;
	if (!switch_up()) {
		ktest_fail(kt__, __FILE__, __LINE__, "switch did not initialise");
		return;
	}
	struct esw_softc *sc = bcm56xx_scp;
	// The late step: ports 0-11, 24 and 25 enabled, the node openable.
	KT_CHECK_EQ(sc->enabled_pbm, 0x3000fffu);
	KT_CHECK(sc->flags & ESW_F_OPENABLE);
	KT_CHECK_EQ(bcm56xx_stopped, 0);
	// Every source at once, through the line.
	mtx_lock(&Giant);
	global_log_flag |= 0x100;
	const uint32_t m1[4] = {15u << 26, 0x33221100, 0x00015544, 3u << 15};
	const uint32_t m3[4] = {17u << 26, 0x33221100, 0x00015544, 3u << 15};
	chip->post_arl(1, m1);
	chip->post_arl(3, m3);
	chip->cmic[CMIC_SCHAN_ERR / 4] = 0x80000000u | 1u << 23 | 2u << 15 | 11u << 8 | 3;
	chip->cmic[CMIC_IRQ_MASK / 4] |= 0x3801f;
	for (int b = 0; b < 5; b++)
		chip->set_reg(0x80004u + (uint32_t)b * 0x100000u, 0);
	uint32_t fatal = sc->pci_fatal, code3 = sc->schan_err_code[3], full = sc->gbp_full;
	chip->nctrl = 0;
	chip->irq_stat |= 0x10000 | 0x8000 | 0x1 | 0x10 | 0x8 | 0x4 | 0x20000;
	struct intsrc *isrc = intr_lookup_source(11);
	KT_CHECK(isrc != nullptr && isrc->is_event != nullptr);
	if (isrc != nullptr && isrc->is_event != nullptr)
		intr_event_schedule_thread(isrc->is_event);
	mtx_unlock(&Giant);
	for (int i = 0; i < 50 && sc->pci_fatal == fatal; i++)
		pause("eswint", hz / 10 > 0 ? hz / 10 : 1);
	mtx_lock(&Giant);
	char got[128];
	handler_commands(got, sizeof(got));
	KT_CHECK_STREQ(got, "9 a 1 8 3 5 c ");
	KT_CHECK_EQ(sc->pci_fatal, fatal + 1);
	KT_CHECK_EQ(sc->gbp_full, full + 1);
	KT_CHECK_EQ(sc->schan_err_code[3], code3 + 1);
	for (int b = 0; b < 5; b++)
		KT_CHECK_EQ(chip->reg(0x80004u + (uint32_t)b * 0x100000u), 0x3ffffff);
	global_log_flag &= ~0x100u;
	mtx_unlock(&Giant);

	// The counter pass once a second.
	chip->count(0x2020, 11); // port 2, 64-byte frames received
	int seen = 0;
	for (int i = 0; i < 50 && !seen; i++) {
		pause("eswper", hz / 10 > 0 ? hz / 10 : 1);
		seen = sc->fe_stats[2][0] == 11;
	}
	KT_CHECK(seen);

	// Shutdown: the pass ends and is not re-armed.
	mtx_lock(&Giant);
	device_shutdown(esw_dev);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(bcm56xx_initialized, 0);
	KT_CHECK_EQ(bcm56xx_stopped, 1);
	uint32_t reads = chip->ops[11];
	pause("eswstp", 3 * hz);
	KT_CHECK_EQ(chip->ops[11], reads);

	// Line 11 goes back as the boot left it, for the cases after this
	// one: no handler of the model's function, and masked unless another
	// device still uses it.
	mtx_lock(&Giant);
	if (sc->intr_cookie != nullptr && bus_teardown_intr(esw_dev, sc->irq, sc->intr_cookie) == 0)
		sc->intr_cookie = nullptr;
	if (isrc != nullptr && isrc->is_event != nullptr &&
	    TAILQ_EMPTY(&isrc->is_event->ie_handlers))
		isrc->is_pic->pic_disable_source(isrc, PIC_NO_EOI);
	mtx_unlock(&Giant);
}
