// The control-board members' character devices, interrupt dispatch and the
// attach frame, run from the member table (cb_frame.h): status and mask
// registers, command numbers and how each node moves bytes.
#include "dev/ctlboard/cb_frame.h"
#include "dev/ctlboard/cb_ports.h"

#include "dev/ctlboard/cb_craft.h"

#include "dev/pci/pci_private.h"
#include "dev/pci/pcivar.h"
#include "i386/include/bus.h"
#include "i386/include/clock.h"
#include "i386/include/pci_cfgreg.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/ioccom.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "sys/uio.h"

// The member's own commands before the frame's; CB_NOT_MINE for the rest.
extern "C" int cb_board_ioctl(struct cb_softc *sc, unsigned long cmd, char *data)
{
	switch (sc->member) {
	case CBM_OVB: return ovb_ioctl(sc, cmd, data);
	case CBM_SFCCB:
	case CBM_VLTCB: return cbddev_ioctl(sc, cmd, data);
	case CBM_RCB: return rcbdev_ioctl(sc, cmd, data);
	case CBM_MCS: return mcs_ioctl(sc, cmd, data);
	case CBM_VUF: return vuf_ioctl(sc, cmd, data);
	case CBM_CB: return cb_cb_ioctl(sc, cmd, data);
	default: return CB_NOT_MINE;
	}
}

namespace {

uint32_t cb_word(struct cb_softc *sc, const cb_piece *p)
{
	uint32_t v = 0;
	for (int i = 0; i < cb_members[sc->member].npieces; i++)
		v |= cb_rd(sc, p[i].off, p[i].width) << p[i].shift;
	return v;
}

void cb_set_word(struct cb_softc *sc, const cb_piece *p, uint32_t v)
{
	for (int i = 0; i < cb_members[sc->member].npieces; i++) {
		uint32_t lim = p[i].width == 4 ? 0xFFFFFFFFu : (1u << (8 * p[i].width)) - 1;
		cb_wr(sc, p[i].off, p[i].width, (v >> p[i].shift) & lim);
		if (cb_flushes(sc->member))
			cb_flush(sc);
	}
}

// The craft panel's presence source: on a change the board clears and
// re-enables it itself.
void cb_craft_handoff(struct cb_softc *sc, uint32_t pending)
{
	if (sc->member == CBM_CB && (pending & 0x10000) && cb_craft_isr()) {
		cb_wr(sc, 0xB8, 1, 1);
		cb_wr(sc, 0xBC, 1, cb_rd(sc, 0xBC, 1) | 1);
	}
	if (sc->member == CBM_MCS && (pending & 0x100) && craft_isr()) {
		cb_wr(sc, 0x108, 1, 1);
		cb_wr(sc, 0x10C, 1, cb_rd(sc, 0x10C, 1) | 1);
	}
	if (sc->member == CBM_VUF && (pending & 0x100) && vuf_craft_isr()) {
		cb_wr(sc, 0x90, 1, 1);
		cb_wr(sc, 0x98, 1, cb_rd(sc, 0x98, 1) | 1);
	}
}

// Interrupt dispatch: every pending source stays masked until user space
// acknowledges it; each matching registrant gets its signal.
void cb_intr(void *arg)
{
	auto *sc = static_cast<struct cb_softc *>(arg);
	const cb_member_desc &d = cb_members[sc->member];
	uint32_t pending;
	uint32_t nm = cb_intr_newmask(cb_word(sc, d.status), cb_word(sc, d.mask), d.bytewide,
				      &pending);
	// A call with nothing pending (another device on a shared line) leaves
	// the mask registers alone.
	if (pending == 0)
		return;
	cb_set_word(sc, d.mask, nm);
	cb_sigp_post(*d.sigps, pending, cb_sigp_psignal);
	if (sc->member == CBM_VUF && (pending & 0xA0700))
		wakeup(&vuf_softcp); // the housekeeping process
	if (sc->member == CBM_CB && (pending & 0x70000))
		wakeup(&cb_softcp); // the poll process
	cb_craft_handoff(sc, pending);
}

struct cb_softc *cb_sc(struct cdev *dev) { return static_cast<struct cb_softc *>(dev->si_drv1); }

int cb_open(struct cdev *dev, int, int, struct thread *)
{
	struct cb_softc *sc = cb_sc(dev);
	if (sc == nullptr)
		return ENODEV;
	if (sc->member == CBM_CB) {
		cb_opened++;
		wakeup(&cb_softcp);
	} else if (sc->member == CBM_VUF && !sc->opened) {
		sc->opened = 1;
		wakeup(&vuf_softcp);
	}
	return 0;
}

int cb_close(struct cdev *dev, int, int, struct thread *)
{
	struct cb_softc *sc = cb_sc(dev);
	if (sc != nullptr && sc->member == CBM_VUF)
		sc->opened = 0;
	return 0;
}

int cb_bytecopy(struct cb_softc *sc, struct uio *uio)
{
	uint32_t off = (uint32_t)uio->uio_offset;
	int len = uio->uio_resid;
	auto *buf = static_cast<uint8_t *>(malloc((size_t)len + 1, M_TEMP, M_WAITOK));
	int error = 0;
	if (uio->uio_rw == UIO_READ) {
		for (int i = 0; i < len; i++)
			buf[i] = (uint8_t)cb_rd(sc, off + (uint32_t)i, 1);
		error = uiomove(buf, len, uio);
	} else if ((error = uiomove(buf, len, uio)) == 0) {
		for (int i = 0; i < len; i++)
			cb_wr(sc, off + (uint32_t)i, 1, buf[i]);
	}
	free(buf, M_TEMP);
	return error;
}

int cb_wordwrite(struct cb_softc *sc, struct uio *uio)
{
	const cb_member_desc &d = cb_members[sc->member];
	uint32_t off = (uint32_t)uio->uio_offset;
	int error = cb_word_write_check(d.write_who, off, (uint32_t)uio->uio_resid);
	while (error == 0 && uio->uio_resid > 0) {
		uint32_t word = 0;
		int n = uio->uio_resid < 4 ? uio->uio_resid : 4;
		if ((error = uiomove(&word, n, uio)) != 0) {
			if (sc->member == CBM_CB)
				kern_log(LOG_ERR, "%s: Write failed offset %u len %u\n", "cb_write",
					 off, (uint32_t)uio->uio_resid);
			break;
		}
		cb_wr(sc, off, 4, word);
		if (sc->member != CBM_CB)
			cb_flush(sc);
		off += 4;
	}
	return error;
}

int cb_wordxfer(struct cb_softc *sc, struct uio *uio)
{
	uint32_t off = (uint32_t)uio->uio_offset;
	if (sc->member == CBM_RCB)
		off &= ~3u;
	int error = 0;
	while (error == 0 && uio->uio_resid > 0) {
		int n = uio->uio_resid < 4 ? uio->uio_resid : 4;
		uint32_t word = 0;
		if (uio->uio_rw == UIO_READ) {
			word = cb_rd(sc, off, 4);
			error = uiomove(&word, n, uio);
		} else if ((error = uiomove(&word, n, uio)) == 0) {
			cb_wr(sc, off, 4, word);
			if (sc->member == CBM_RCB)
				cb_flush(sc);
		}
		off += 4;
	}
	return error;
}

int cb_rw(struct cdev *dev, struct uio *uio, int)
{
	struct cb_softc *sc = cb_sc(dev);
	if (sc == nullptr)
		return ENODEV;
	const cb_member_desc &d = cb_members[sc->member];
	if (cb_window_check(sc->member, uio->uio_offset, uio->uio_resid) != 0)
		return EIO;
	switch (uio->uio_rw == UIO_READ ? d.rd : d.wr) {
	case XF_BYTECOPY:
		return cb_bytecopy(sc, uio);
	case XF_WORDWRITE:
		return cb_wordwrite(sc, uio);
	case XF_WORDXFER:
		return cb_wordxfer(sc, uio);
	}
	return EIO;
}

// vuf answers the status through the caller's own registration mask.
uint32_t cb_vuf_status(struct cb_softc *sc, uint32_t status, struct proc *p)
{
	status = (status & 0xFFFFFF) | (uint32_t)sc->events << 24;
	for (struct cb_sigp *n = vuf_sigps; n != nullptr; n = n->next)
		if (n->proc == p)
			return status & n->mask;
	return 0;
}

int cb_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int, struct thread *td)
{
	struct cb_softc *sc = cb_sc(dev);
	if (sc == nullptr)
		return ENODEV;
	const cb_member_desc &d = cb_members[sc->member];
	int e = cb_board_ioctl(sc, cmd, data);
	if (e != CB_NOT_MINE)
		return e;
	auto *w = reinterpret_cast<uint32_t *>(data);
	if (cmd == d.ioc_status[0] || (d.ioc_status[1] != 0 && cmd == d.ioc_status[1])) {
		*w = cb_word(sc, d.status);
		if (sc->member == CBM_VUF)
			*w = cb_vuf_status(sc, *w, td->td_proc);
		return 0;
	}
	if (cmd == d.ioc_ack) {
		cb_set_word(sc, d.status, *w);
		cb_set_word(sc, d.mask, cb_word(sc, d.mask) | *w);
		if (sc->member == CBM_VUF) {
			uint8_t b3 = (uint8_t)(*w >> 24);
			sc->events &= (uint8_t)~b3;
			sc->armed |= b3;
			if (b3 & 2)
				sc->dev_events = 0;
		}
		return 0;
	}
	if (cmd == d.ioc_sigp) {
		int error = cb_sigp_register(d.sigps, td->td_proc, w[0], w[1]);
		if (error == 0 && sc->member == CBM_CB)
			sc->sig_registered = 1;
		if (error == 0 && sc->member == CBM_VUF)
			sc->armed |= (uint8_t)((w[0] >> 24) & 3);
		return error;
	}
	if (d.ioc_mask_rd != 0 && cmd == d.ioc_mask_rd) {
		*w = cb_word(sc, d.mask);
		return 0;
	}
	if (d.ioc_mask_wr != 0 && cmd == d.ioc_mask_wr) {
		cb_set_word(sc, d.mask, *w);
		return 0;
	}
	if (d.ioc_status_wr != 0 && cmd == d.ioc_status_wr) {
		cb_set_word(sc, d.status, *w);
		return 0;
	}
	return d.unknown_errno;
}

struct cdevsw cb_cdevsws[CBM_COUNT];

void cb_make_node(struct cb_softc *sc)
{
	const cb_member_desc &d = cb_members[sc->member];
	if (d.devsw_installed != nullptr && *d.devsw_installed)
		return;
	struct cdevsw &c = cb_cdevsws[sc->member];
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT;
	c.d_name = d.name;
	c.d_open = cb_open;
	c.d_close = cb_close;
	c.d_read = cb_rw;
	c.d_write = cb_rw;
	c.d_ioctl = cb_ioctl;
	sc->cdev = make_dev(&c, 0, 0, 0, 0600, "%s", d.name);
	if (sc->cdev != nullptr)
		sc->cdev->si_drv1 = sc;
	if (d.devsw_installed != nullptr)
		*d.devsw_installed = 1;
}

// Upstream bridges report parity errors and forward SERR#; the first one
// is remembered as the flush target.
void cb_bridge_walk(device_t dev, const cb_member_desc &d)
{
	struct pci_cfg probe = {};
	probe.bus = (uint8_t)pci_get_bus(dev);
	bool first = true;
	for (struct pci_cfg *b = pci_devlist_get_parent(&probe);
	     b != nullptr && b->baseclass == 6 && b->subclass == 4;
	     b = pci_devlist_get_parent(b)) {
		uint32_t ctl = pci_cfgregread(b->bus, b->slot, b->func, 0x3C, 4);
		if ((ctl & 0x30000) != 0x30000) {
			pci_cfgregwrite(b->bus, b->slot, b->func, 0x3C, ctl | 0x30000, 4);
			if (bootverbose)
				printf("%s: Bridge Parity/SERR# forwarding is unset on parent "
				       "0x%04x%04x\n", d.bridge_tag, b->vendor, b->device);
		}
		uint32_t cmd = pci_cfgregread(b->bus, b->slot, b->func, 0x04, 2);
		if ((cmd & 0x100) == 0) {
			pci_cfgregwrite(b->bus, b->slot, b->func, 0x04, cmd | 0x100, 2);
			if (bootverbose)
				printf("%s: SERR# Enable is unset on parent 0x%04x%04x\n",
				       d.bridge_tag, b->vendor, b->device);
		}
		if (first && d.bridge != nullptr)
			*d.bridge = b;
		first = false;
		if (b->bus == 0)
			break;
	}
}

void cb_release(struct cb_softc *sc)
{
	if (sc->intr_cookie != nullptr)
		bus_teardown_intr(sc->dev, sc->irq, sc->intr_cookie);
	if (sc->irq != nullptr)
		bus_release_resource(sc->dev, SYS_RES_IRQ, 0, sc->irq);
	if (sc->mem != nullptr)
		bus_release_resource(sc->dev, SYS_RES_MEMORY, sc->mem_rid, sc->mem);
	sc->intr_cookie = nullptr;
	sc->irq = sc->mem = nullptr;
	sc->regp = nullptr;
}

// Frame steps 3 and 4: the window and the interrupt.
int cb_map(struct cb_softc *sc)
{
	enum cb_member m = sc->member;
	bool devmsg = m == CBM_CB || m == CBM_MCS;
	const char *n = m == CBM_SFCCB || m == CBM_VLTCB ? "cbd" : cb_members[m].name;
	sc->mem_rid = 0x10;
	sc->mem = bus_alloc_resource(sc->dev, SYS_RES_MEMORY, &sc->mem_rid, 0, ~0ul, 1, RF_ACTIVE);
	if (sc->mem == nullptr) {
		if (devmsg)
			device_printf(sc->dev, "couldn't map fpga registers");
		else
			kern_log(LOG_ERR, "%s: couldn't allocate SYS_RES_MEMORY resource\n", n);
		return ENXIO;
	}
	sc->bst = rman_get_bustag(sc->mem);
	sc->bsh = rman_get_bushandle(sc->mem);
	sc->regp = reinterpret_cast<volatile uint8_t *>(sc->bsh);
	if (sc->regp == nullptr && !devmsg) {
		kern_log(LOG_ERR, "%s: couldn't map device registers\n", n);
		cb_release(sc);
		return ENXIO;
	}
	int rid = 0;
	sc->irq = bus_alloc_resource(sc->dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1,
				     RF_ACTIVE | RF_SHAREABLE);
	if (sc->irq == nullptr) {
		if (devmsg)
			device_printf(sc->dev, "could not map interrupt\n");
		else
			kern_log(LOG_ERR, "%s: couldn't map interrupt IRQ!\n", n);
		cb_release(sc);
		return ENXIO;
	}
	if (m == CBM_RCB)
		return 0;
	int error = bus_setup_intr(sc->dev, sc->irq, devmsg ? INTR_TYPE_NET : INTR_TYPE_MISC,
				   cb_intr, sc, &sc->intr_cookie);
	if (error != 0) {
		if (devmsg)
			device_printf(sc->dev, "could not setup irq\n");
		else
			kern_log(LOG_ERR, "%s: couldn't setup interrupt handler!\n", n);
		cb_release(sc);
		return devmsg ? error : ENXIO;
	}
	return 0;
}

} // namespace

extern "C" void cb_halt_at_shutdown(void *arg, int howto)
{
	auto *sc = static_cast<struct cb_softc *>(arg);
	bool byte = sc->member == CBM_RCB || sc->member == CBM_CB;
	cb_wr_flush(sc, sc->member == CBM_CB ? 0xDC : 0xCC, byte ? 1 : 4, cb_halt_code(howto));
}

extern "C" int cb_probe_member(device_t dev, enum cb_member m)
{
	const struct cb_pci_id *id = cb_pci_lookup(m, pci_get_vendor(dev), pci_get_device(dev));
	if (id == nullptr)
		return ENXIO;
	device_set_desc(dev, id->desc);
	return -20;
}

// Steps 1 to 4 of every member, then its node and process-exit handler.
extern "C" int cb_frame_attach(device_t dev, enum cb_member m, struct cb_softc **out)
{
	const cb_member_desc &d = cb_members[m];
	if (d.bridge_tag != nullptr)
		cb_bridge_walk(dev, d);
	auto *sc = static_cast<struct cb_softc *>(device_get_softc(dev));
	sc->dev = dev;
	sc->member = m;
	if (d.softcp != nullptr)
		*d.softcp = sc;
	int error = cb_map(sc);
	if (error != 0) {
		if (d.softcp != nullptr)
			*d.softcp = nullptr;
		return error;
	}
	if (m == CBM_RCB)
		rcb_fpga_map = sc->regp;
	*out = sc;
	return 0;
}

extern "C" void cb_frame_node(struct cb_softc *sc)
{
	static void (*const exits[CBM_COUNT])(void *, struct proc *) = {
		ovbremove_sigp, cbdremove_sigp, cbdremove_sigp, cbremove_sigp,
		mcsremove_sigp, rcbremove_sigp, vufremove_sigp};
	EVENTHANDLER_REGISTER(process_exit, exits[sc->member], nullptr, 10000);
	cb_make_node(sc);
}
