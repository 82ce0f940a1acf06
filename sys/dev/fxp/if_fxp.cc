// Intel 8255x driver: the identification table, the late-attach step that
// binds each claimed controller to its interface device, and the device
// operations the interface layer calls (output, configuration change,
// multicast-filter change), with the node's ioctls.

#include "dev/fxp/if_fxp.h"

#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/clock.h"
#include "net/if/if_attach.h"
#include "net/link/if_i802.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {

// Matches PCI ids to names, prepares a claimed controller and joins it to the interface layer in
// two stages. Bus attach runs fxp_attach_core, then fxp_attach_finish, which pushes the softc on
// fxp_late_list; fxp_late_attaches later empties that list, choosing units and addresses and
// starting the poll and watchdog. From then on frames enter through fxp_devoutput and settings
// through fxp_ifdconfig. Both work under sc_mtx, and both share stats_state with fxp_tick: zero
// there makes the next initialisation restart the PHY.
extern int debug_mpsafenet __attribute__((weak));
int fxp_count;
struct fxp_softc *fxp_late_list;

// Row order matters because the first match wins: the 0x1229 rows with a revision must stay ahead
// of the 0x1229 row with -1. A devid of 0 ends the table, so FXP_IDENT_ROWS must grow with each
// added row.
const struct fxp_ident fxp_ident_table[FXP_IDENT_ROWS] = {
	{0x1029, -1, "Intel 82559 PCI/CardBus Pro/100"},
	{0x1030, -1, "Intel 82559 Pro/100 Ethernet"},
	{0x1031, -1, "Intel 82801CAM (ICH3) Pro/100 VE Ethernet"},
	{0x1032, -1, "Intel 82801CAM (ICH3) Pro/100 VE Ethernet"},
	{0x1033, -1, "Intel 82801CAM (ICH3) Pro/100 VM Ethernet"},
	{0x1034, -1, "Intel 82801CAM (ICH3) Pro/100 VM Ethernet"},
	{0x1035, -1, "Intel 82801CAM (ICH3) Pro/100 Ethernet"},
	{0x1036, -1, "Intel 82801CAM (ICH3) Pro/100 Ethernet"},
	{0x1037, -1, "Intel 82801CAM (ICH3) Pro/100 Ethernet"},
	{0x1038, -1, "Intel 82801CAM (ICH3) Pro/100 VM Ethernet"},
	{0x1039, -1, "Intel 82801DB (ICH4) Pro/100 VE Ethernet"},
	{0x103d, -1, "Intel 82801DB (ICH4) Pro/100 VE Ethernet"},
	{0x103a, -1, "Intel 82801DB (ICH4) Pro/100 Ethernet"},
	{0x103c, -1, "Intel 82801DB (ICH4) Pro/100 Ethernet"},
	{0x103b, -1, "Intel 82801DB (ICH4) Pro/100 VM Ethernet"},
	{0x103e, -1, "Intel 82801DB (ICH4) Pro/100 VM Ethernet"},
	{0x1050, -1, "Intel 82801BA (D865) Pro/100 VE Ethernet"},
	{0x1059, -1, "Intel 82551QM Pro/100 M Mobile Connection"},
	{0x1064, -1, "Intel 82562EZ (ICH6)"},
	{0x1065, -1, "Intel 82562ET/EZ/GT/GZ PRO/100 VE Ethernet"},
	{0x1068, -1, "Intel 82801FBM (ICH6-M) Pro/100 VE Ethernet"},
	{0x1069, -1, "Intel 82562EM/EX/GX Pro/100 Ethernet"},
	{0x1092, -1, "Intel Pro/100 VE Network Connection"},
	{0x1093, -1, "Intel Pro/100 VM Network Connection"},
	{0x1094, -1, "Intel Pro/100 946GZ (ICH7) Network Connection"},
	{0x1209, -1, "Intel 82559ER Embedded 10/100 Ethernet"},
	{0x1229, 0x01, "Intel 82557 Pro/100 Ethernet"},
	{0x1229, 0x02, "Intel 82557 Pro/100 Ethernet"},
	{0x1229, 0x03, "Intel 82557 Pro/100 Ethernet"},
	{0x1229, 0x04, "Intel 82558 Pro/100 Ethernet"},
	{0x1229, 0x05, "Intel 82558 Pro/100 Ethernet"},
	{0x1229, 0x06, "Intel 82559 Pro/100 Ethernet"},
	{0x1229, 0x07, "Intel 82559 Pro/100 Ethernet"},
	{0x1229, 0x08, "Intel 82559 Pro/100 Ethernet"},
	{0x1229, 0x09, "Intel 82559ER Pro/100 Ethernet"},
	{0x1229, 0x0c, "Intel 82550 Pro/100 Ethernet"},
	{0x1229, 0x0d, "Intel 82550 Pro/100 Ethernet"},
	{0x1229, 0x0e, "Intel 82550 Pro/100 Ethernet"},
	{0x1229, 0x0f, "Intel 82551 Pro/100 Ethernet"},
	{0x1229, 0x10, "Intel 82551 Pro/100 Ethernet"},
	{0x1229, -1, "Intel 82557/8/9 Pro/100 Ethernet"},
	{0x2449, -1, "Intel 82801BA/CAM (ICH2/3) Pro/100 Ethernet"},
	{0x27dc, -1, "Intel 82801GB (ICH7) 10/100 Ethernet"},
	{0, 0, nullptr},
};

// Device 0x1229 at revision 0x08 stops at its own row, while revision 0x0a has none and falls
// through to the -1 row. Null means the device is not ours, and fxp_probe then declines it.
const struct fxp_ident *fxp_ident_lookup(uint16_t vendor, uint16_t device, int revision)
{
	if (vendor != 0x8086)
		return nullptr;
	for (const struct fxp_ident *id = fxp_ident_table; id->devid != 0; id++)
		if (id->devid == device && (id->revid == -1 || id->revid == revision))
			return id;
	return nullptr;
}

} // extern "C"

namespace {

const uint8_t *ifd_mac(ifd_t *ifd)
{
	return ((struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[0])->la_addr;
}

bool diag_on(struct fxp_softc *sc)
{
	return sc->diag_loopback || sc->diag_external;
}

// Reaching either limit is enough. fxp_watchdog applies the exact opposite test before it clears
// FXP_IFD_OACTIVE, so the two must change together.
bool queue_full(struct ifqueue *q)
{
	return q->ifq_len >= q->ifq_maxlen || q->ifq_count >= q->ifq_maxcount;
}

// The narrower masks for a private device or a platform without word 9.
void cfg_masks(ifd_t *ifd, uint32_t *settable, uint32_t *kept)
{
	// In both cases the two masks are complements, so each flag bit comes either from the request
	// or from the current flags. The narrow case moves bits 0x00030009 from settable to kept.
	bool narrow = (ifd->ifd_kflags & IFD_KF_PRIVATE) || qvt_cap_p == nullptr ||
		      qvt_cap_p[QVT_CAP_IS_REP0] == 0;
	*settable = narrow ? 0xe680af06u : 0xe683af0fu;
	*kept = narrow ? 0x197f50f9u : 0x197c50f0u;
}

// Zero in speed, duplex or mtu passes as unspecified. mopt is not checked here, and the rule that
// speed and duplex go together is applied later, in fxp_ifdconfig.
bool media_ok(const struct fxp_media_opts *mo)
{
	return (mo->speed == 0 || mo->speed == 10000000 || mo->speed == 100000000) &&
	       (mo->mtu == 0 || mo->mtu == 1514) && mo->opt1 <= 3 && mo->duplex <= 2 &&
	       (mo->opt2 == 0 || mo->opt2 == 3) && mo->opt3 <= 1;
}

// The record must hold its 12-byte header, the name and the whole address:
// a record shorter than that would be read past its end.
const uint8_t *sdl_addr(const uint8_t *sdl)
{
	// Byte 0 is the record length, byte 9 the name length and byte 10 the address length. The
	// length must be exactly 18 + nlen: with a 4-byte name it is 22, and the address occupies
	// bytes 16 to 21.
	int len = sdl[0], nlen = sdl[9];
	if (len < 18 || sdl[1] != 18 || sdl[10] != ETHER_ADDR_LEN || len > 18 + nlen ||
	    len < 18 + nlen)
		return nullptr;
	return sdl + 12 + nlen;
}

// Adds the new address to the filter before removing the old one, so a failed add leaves the old
// one working. It takes the old address from the interface record, and so must run before
// fxp_ifdconfig overwrites that record. Without a filter there is nothing to update and it
// succeeds.
int change_address(ifd_t *ifd, const uint8_t *mac)
{
	auto *f = (struct i802_filter *)ifd->ifd_i802_filter;
	if (f == nullptr)
		return 0;
	int program = 0;
	if (int e = i802_filter_add(f, 48, mac, I802E_DEVADDR, M_NOWAIT, &program, nullptr,
				    nullptr))
		return e;
	int hw = 0;
	void *sub = nullptr;
	// The present address is expected to be in the filter; failing to remove it means the filter
	// and the record disagree, hence the panic.
	if (i802_filter_remove(f, 48, ifd_mac(ifd), I802E_DEVADDR, &program, &hw, &sub) != 0)
		panic("fxp_ifdconfig address change");
	return 0;
}

} // namespace

extern "C" {

// Takes ownership of the mbuf in every case: it is queued on success and freed on both error
// returns, so the caller must not touch it afterwards.
int fxp_devoutput(ifd_t *ifd, struct mbuf *m)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	FXP_LOCK(sc);
	if (diag_on(sc)) {
		FXP_UNLOCK(sc);
		m_freem(m);
		return EBUSY;
	}
	struct ifqueue *q = &sc->ifx.snd;
	// The frame that finds the queue full is still appended and sets FXP_IFD_OACTIVE; only a later
	// one that finds both the queue full and the flag set is dropped with ENOBUFS.
	if (queue_full(q)) {
		if (ifd->ifd_devflags & FXP_IFD_OACTIVE) {
			q->ifq_drops++;
			FXP_UNLOCK(sc);
			m_freem(m);
			return ENOBUFS;
		}
		ifd->ifd_devflags |= FXP_IFD_OACTIVE;
	}
	ifq_append(q, m);
	// In state 1 the PHY has been reset and link is still awaited, so the frame just stays queued.
	if (sc->stats_state != 1)
		fxp_start_body(ifd);
	FXP_UNLOCK(sc);
	return 0;
}

// Applies one request: media, flags, address and SNMP index, each only where it differs from the
// present value. Changes are gathered under the lock in reinit and change, then one initialisation
// and one round of notices serve them all. The lock is not held across the filter update or the
// notices.
int fxp_ifdconfig(ifd_t *ifd, int op, void *reqp)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	FXP_LOCK(sc);
	bool diag = diag_on(sc);
	FXP_UNLOCK(sc);
	if (diag)
		return EINVAL;
	if (op != 2)
		return EOPNOTSUPP;
	auto *req = (const struct fxp_ifd_req *)reqp;
	if (req->reserved != nullptr)
		return ENOTTY;
	uint32_t settable, kept;
	cfg_masks(ifd, &settable, &kept);
	const struct fxp_media_opts *mo = req->media;
	if (mo != nullptr && !media_ok(mo))
		return EINVAL;
	const uint8_t *mac = nullptr;
	if (req->sdl != nullptr) {
		if ((mac = sdl_addr(req->sdl)) == nullptr)
			return EINVAL;
		if (memcmp(mac, ifd_mac(ifd), ETHER_ADDR_LEN) == 0)
			mac = nullptr;
		else if (int e = change_address(ifd, mac))
			return e;
	}
	FXP_LOCK(sc);
	bool reinit = false;
	uint32_t change = 0;
	if (mo != nullptr && (mo->speed != sc->media_speed || mo->duplex != sc->media_duplex ||
			      mo->mopt != sc->media_mopt)) {
		// Both must be set or both zero: speed 100000000 with duplex 0 is refused.
		if ((mo->speed != 0) != (mo->duplex != 0)) {
			FXP_UNLOCK(sc);
			return EINVAL;
		}
		// With a nonzero state fxp_phy_startup would return early and the new media would never
		// reach the PHY. The media_ fields keep what was asked for, while the ifx copies are later
		// overwritten by link_check with what the PHY reports.
		sc->stats_state = 0;
		sc->media_speed = sc->ifx.speed = mo->speed;
		sc->media_duplex = sc->ifx.duplex = mo->duplex;
		sc->media_mopt = sc->ifx.mopt = mo->mopt;
		reinit = true;
	}
	uint32_t want = req->flags & settable, cur = ifd->ifd_flags;
	if (want != (cur & settable)) {
		if ((want ^ cur) & (FXP_CFG_PROMISC | FXP_CFG_ALLMULTI))
			reinit = true;
		// Leaving the disabled state also restarts the PHY, so link is established afresh.
		if ((cur & FXP_CFG_DISABLED) && !(want & FXP_CFG_DISABLED)) {
			sc->stats_state = 0;
			reinit = true;
		}
		// Bits outside settable are ignored in the request and carried over from the current
		// flags, among them those the driver maintains itself.
		ifd->ifd_flags = want | (cur & kept);
		change |= 0x0002;
	}
	if (mac != nullptr) {
		auto *la = (struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[0];
		memcpy(la->la_addr, mac, ETHER_ADDR_LEN);
		change |= 0x0008;
		reinit = true;
	}
	if (req->snmp != 0 && req->snmp != ifd->ifd_snmp_index) {
		ifd->ifd_snmp_index = req->snmp;
		change |= 0x2000;
	}
	if ((!sc->initialized && (ifd->ifd_flags & FXP_CFG_DISABLED)) || reinit) {
		FXP_UNLOCK(sc);
		fxp_init(ifd);
		FXP_LOCK(sc);
	}
	// Comes after the initialisation, so that an interface configured while disabled is not left
	// running.
	if ((ifd->ifd_flags & FXP_CFG_DISABLED) && (ifd->ifd_devflags & FXP_IFD_RUNNING))
		fxp_stop(sc);
	FXP_UNLOCK(sc);
	// A media change alone leaves change at zero; its notice comes from link_check when the link
	// returns. A new SNMP index is reported through ifd_change but not ether_ifchange.
	if (change != 0) {
		ifd_change(ifd, change);
		if (change & (0x0002 | 0x0008))
			ether_ifchange(ifd, change);
	}
	return 0;
}

int fxp_mfilter(ifd_t *ifd, void *, const uint8_t *)
{
	return fxp_mfilter_locked(ifd);
}

// Models whose internal ports toward the forwarding engine and the other
// routing engine take addresses formed from slot and chassis.
static bool model_forms_addresses()
{
	return this_re != nullptr && (this_re->re_flags & RE_F_INTERNAL_MAC) != 0;
}

// Runs with sc_mtx held, taken by late_attach_locked. Unit 0 always uses the EEPROM address; other
// units use a formed one on models that ask for it.
int fxp_late_attach(struct fxp_softc *sc, int unit)
{
	ifd_t *ifd = &sc->ifd;
	snprintf(ifd->ifd_name, sizeof ifd->ifd_name, "fxp%d", unit);
	uint8_t mac[ETHER_ADDR_LEN] = {};
	if (unit != 0 && model_forms_addresses() && qvt_form_re_mac_addr != nullptr) {
		// Zero is the failure return here, unlike the errno-style calls around it. Attach still
		// goes on, with an all-zero address.
		if (qvt_form_re_mac_addr(ifd->ifd_name, mac) == 0) {
			printf("%s: Unable to form MAC address !\n", ifd->ifd_name);
			memset(mac, 0, sizeof mac);
		}
	} else {
		uint16_t w[3];
		fxp_read_eeprom(sc, w, 0, 3);
		// Each EEPROM word holds two address bytes, low byte first: 0x1234 gives 34 then 12.
		for (int i = 0; i < 3; i++) {
			mac[2 * i] = (uint8_t)(w[i] & 0xff);
			mac[2 * i + 1] = (uint8_t)(w[i] >> 8);
		}
	}
	auto *la = (struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[0];
	memcpy(la->la_addr, mac, sizeof mac);
	printf("%s: Ethernet address %02x:%02x:%02x:%02x:%02x:%02x\n", ifd->ifd_name, mac[0],
	       mac[1], mac[2], mac[3], mac[4], mac[5]);
	// The unit can differ from the bus unit fxp_ifd_fill used, since a location map may renumber
	// controllers, so the index is set again before ether_ifattach.
	if (unit >= 0 && unit <= 2)
		ifd->ifd_index = (uint16_t)(unit + 1);
	// Returning here leaves the watchdog unlisted and the poll unstarted; watchdog_listed stays
	// false, which is how fxp_detach knows not to remove the timer.
	if (int e = ether_ifattach(ifd))
		return e;
	sc->watchdog.it_fn = fxp_watchdog;
	sc->watchdog.it_index = ifd->ifd_index;
	sc->watchdog.it_count = 0;
	iftimer_add(&sc->watchdog);
	sc->watchdog_listed = true;
	// In state 0 fxp_tick only reschedules itself, so the poll idles until an initialisation moves
	// the state on.
	sc->stats_state = 0;
	callout_reset(&sc->stat_ch, hz, fxp_tick, sc);
	static const uint8_t dest[6] = {0x02, 0x00, 0x00, 0x00, 0xff, 0x01};
	fxp_diag_set_dest_addr(&sc->diag, dest);
	sc->diag.lock = &sc->sc_mtx;
	// The function is a weak symbol, null when the node code is not built in.
	if (fxp_make_node != nullptr)
		fxp_make_node(sc, unit);
	return 0;
}

// A failure is reported and goes no further, so the remaining controllers still attach.
static void late_attach_locked(struct fxp_softc *sc, int unit)
{
	FXP_LOCK(sc);
	int e = fxp_late_attach(sc, unit);
	FXP_UNLOCK(sc);
	if (e != 0)
		printf("fxp%d: attach to the interface layer failed (%d)\n", unit, e);
}

static void late_attach_all(void);

// Under Giant, as the network code the interfaces join runs, unless
// debug.mpsafenet says that code runs without it.
void fxp_late_attaches(void *)
{
	// The symbol is weak: its address must be tested before its value is read.
	bool giant = &debug_mpsafenet == nullptr || debug_mpsafenet == 0;
	if (giant)
		mtx_lock(&Giant);
	late_attach_all();
	if (giant)
		mtx_unlock(&Giant);
}

// Without a model location map the list (newest first) is reversed, so
// units follow attach order. With one, each controller takes the unit of
// the first present row naming its bus, slot and function; a controller no
// row names gets no interface.
static void late_attach_all(void)
{
	const struct re_pci_loc *map = this_re != nullptr ? this_re->fxp_pci_map : nullptr;
	struct fxp_softc *list = fxp_late_list;
	fxp_late_list = nullptr;
	if (map != nullptr) {
		for (struct fxp_softc *sc = list, *next; sc != nullptr; sc = next) {
			// Saved first because the link is cleared before the controller is attached.
			next = sc->late_next;
			sc->late_next = nullptr;
			for (const struct re_pci_loc *r = map; r->key != RE_PCI_LOC_END; r++) {
				if (r->present && r->bus == sc->pci_bus && r->slot == sc->pci_slot &&
				    r->function == sc->pci_func) {
					late_attach_locked(sc, r->unit);
					break;
				}
			}
		}
		return;
	}
	struct fxp_softc *rev = nullptr;
	// Controllers attached as A, B, C are listed C, B, A; moving each head onto rev restores A, B,
	// C for units 0, 1, 2.
	while (list != nullptr) {
		struct fxp_softc *sc = list;
		list = sc->late_next;
		sc->late_next = rev;
		rev = sc;
	}
	int unit = 0;
	for (struct fxp_softc *sc = rev; sc != nullptr; sc = sc->late_next)
		late_attach_locked(sc, unit++);
}

// Fills the interface device of a claimed controller (attach step 15).
void fxp_ifd_fill(struct fxp_softc *sc, int unit)
{
	ifd_t *ifd = &sc->ifd;
	ifd->ifd_softc = sc;
	ifd->ifd_devflags = FXP_IFD_DRVSET;
	ifd->ifd_flags = FXP_CFG_DISABLED;
	ifd->ifd_procs.devoutput = fxp_devoutput;
	ifd->ifd_procs.ifdconfig = fxp_ifdconfig;
	ifd->ifd_procs.mfilter = fxp_mfilter;
	ifd->ifd_media.ifm_slot = 0xff;
	int mbufs = nmbufs > 0 ? nmbufs : 4 * nmbclusters;   // 0: four per cluster
	// One packet per four mbufs, capped at 4166: 4096 mbufs allow 1024 packets, while 65536 would
	// give 16384 and are held to the cap.
	uint32_t pkts = mbufs / 4 < 4166 ? (uint32_t)(mbufs / 4) : 4166;
	ifq_init(&sc->ifx.snd, "fxp_snd_q", 1250000, pkts);
	sc->ifx.speed = 0;
	sc->ifx.duplex = 0;
	sc->ifx.mopt = 0;
	if (unit < 3) {
		ifd->ifd_index = (uint16_t)(unit + 1);
		ifd->ifd_gen = (uint32_t)(unit + 2);
	}
}

// Attach after the bus resources: reset, EEPROM, features, DMA, PHY
// record and the interface device; the controller joins the late-attach
// list. On failure the caller runs fxp_release.
int fxp_attach_core(struct fxp_softc *sc, const struct fxp_pci_ids *ids)
{
	// The mutex comes first because both callouts are bound to it: their handlers run with it
	// held, which is why fxp_tick takes no lock. It is recursive, so a path that already holds it
	// may take it again.
	mtx_init(&sc->sc_mtx, sc->dev != nullptr ? device_get_nameunit(sc->dev) : "fxp",
		 "network driver", MTX_DEF | MTX_RECURSE);
	callout_init_mtx(&sc->stat_ch, &sc->sc_mtx, 0);
	callout_init_mtx(&sc->rx_poll, &sc->sc_mtx, 0);
	CSR_WRITE_4(sc, FXP_CSR_PORT, FXP_PORT_SELECTIVE_RESET);
	DELAY(10);
	fxp_autosize_eeprom(sc);
	uint16_t w5;
	fxp_read_eeprom(sc, &w5, 5, 1);
	// A high byte of 1 in EEPROM word 5 overrides the PCI revision: 0x0100 gives revision 1,
	// whatever the bus reports.
	sc->revision = (w5 >> 8) == 1 ? 1 : ids->revision;
	fxp_dynamic_standby(sc, ids->device);
	sc->no_flow_control = 1;
	if (sc->revision == 1) {
		sc->flags |= FXP_FLAG_SAVE_BAD;
	} else {
		// Bit 0x10 of the PCI command register enables memory write and invalidate, which works in
		// whole cache lines and so needs a nonzero line size.
		if ((ids->command & 0x10) && ids->cachelnsz != 0)
			sc->flags |= FXP_FLAG_MWI_ENABLE;
		sc->flags |= FXP_FLAG_EXT_TXCB | FXP_FLAG_LONG_PKT_EN;
	}
	// Revisions 12 to 16 are 0x0c to 0x10, the 82550 and 82551 rows of the table. Receive area
	// size, transmit command and segment limit change together for them.
	if (sc->revision >= 12 && sc->revision <= 16) {
		sc->rfa_size = FXP_RFA_EXT_LEN;
		sc->tx_cmd = FXP_CB_COMMAND_IPCBXMIT;
		sc->flags |= FXP_FLAG_EXT_RFA;
		sc->maxtxseg = FXP_NTXSEG - 1;
	} else {
		sc->rfa_size = FXP_RFA_LEN;
		sc->tx_cmd = FXP_CB_COMMAND_XMIT;
		sc->maxtxseg = FXP_NTXSEG;
	}
	if (int e = fxp_dma_setup(sc))
		return e;
	uint16_t mac[3];
	fxp_read_eeprom(sc, mac, 0, 3);
	if (bootverbose) {
		printf("PCI IDs: %04x %04x %04x %04x %04x\n", ids->vendor, ids->device,
		       ids->subvendor, ids->subdevice, ids->revision);
		uint16_t id;
		fxp_read_eeprom(sc, &id, 10, 1);
		printf("Dynamic Standby mode is %s\n", (id & 0x0002) ? "enabled" : "disabled");
	}
	uint16_t phy;
	fxp_read_eeprom(sc, &phy, 6, 1);
	// Word 6 packs the PHY address in its low byte and the type in bits 8 to 13: 0x4701 gives
	// address 1 and type 7.
	sc->phy_addr = phy & 0xff;
	sc->phy_type = (phy >> 8) & 0x3f;
	// This reset is not waited for; fxp_phy_startup issues its own and polls it to completion.
	fxp_mii_write(sc, sc->phy_addr, MII_BMCR, BMCR_RESET);
	return 0;
}

// The ifd and the late-attach list, once the interrupt is set up.
void fxp_attach_finish(struct fxp_softc *sc, int unit)
{
	fxp_ifd_fill(sc, unit);
	// Pushing at the head makes the list newest first, the order late_attach_all expects to
	// reverse.
	sc->late_next = fxp_late_list;
	fxp_late_list = sc;
	fxp_count++;
}

void fxp_release(struct fxp_softc *sc)
{
	fxp_dma_release(sc);
	// fxp_attach also comes here when mapping the registers or the interrupt failed, before
	// fxp_attach_core created the mutex.
	if (mtx_initialized(&sc->sc_mtx))
		mtx_destroy(&sc->sc_mtx);
}

} // extern "C"

