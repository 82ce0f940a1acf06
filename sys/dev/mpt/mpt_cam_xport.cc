// The port's transport pages: parallel SCSI port and device pages (width,
// synchronous transfer, disconnection and tags per target, CAM's transfer
// settings), Fibre Channel port page 0 (topology, names, speed) and the
// roles in the NVRAM copy of port page 1. SAS ports need none of them.
#include "dev/mpt/mpt_cam_int.h"
#include "dev/mpt/mpt_raid.h"

#include "cam/cam_ccb.h"
#include "cam/cam_xpt.h"
#include "sys/errno.h"
#include "sys/systm.h"

// Loads the port's configuration pages into the softc and turns CAM transfer settings into page
// writes. mpt_cam_enable picks the branch for the bus type and reads before it configures, because
// the parallel SCSI setup works on the pages the read has cached. Each page starts with a
// four-byte header that header() fetches and read_cur() then needs to get the body. Width and
// synchronous settings are edited in the cached device page 1 and sent by mpt_update_spi_config,
// while disconnection and tagging are kept as one bit per target in two softc masks.
#define CFG_TIMEOUT 5000
#define PT_SCSI_PORT 3
#define PT_SCSI_DEVICE 4
#define PT_FC_PORT 5
#define ACT_READ_CURRENT 1
#define ACT_WRITE_CURRENT 2
#define ACT_WRITE_NVRAM 4
#define ACT_READ_NVRAM 6

// These bits belong to the parameter dword at offset 4 of the device pages, which also holds the
// period in bits 8 to 15 and the offset in bits 16 to 23.
#define SPI_WIDE 0x20000000u
#define SPI_DT 0x02u
#define SPI_IU 0x01u
#define SPI_QAS 0x04u
// Both bits must be set, so the tests mask and then compare with the whole value: 0x1000 alone
// does not count.
#define SPI_BIOS_NEGOTIATES 0x3000u

// A requested change: the bits of CAM's settings request.
#define DP_DISC_ENABLE 0x01
#define DP_DISC_DISABL 0x02
#define DP_TQING_ENABLE 0x04
#define DP_TQING_DISABL 0x08
#define DP_WIDE 0x10
#define DP_NARROW 0x20
#define DP_SYNC 0x40

// The roles are the top two bits of the flags dword at offset 4 of port page 1, so 0xC0000000
// means both.
#define FC_ROLE_INITIATOR 0x80000000u
#define FC_ROLE_TARGET 0x40000000u
#define FC_OXID_OPTION 0x00800000u

namespace {

// Leaves the four header bytes at the front of the page buffer, where the later page read looks
// for version, length, number and type. Any error becomes -1. A negative tgt selects the log
// format for port pages.
int header(struct mpt_softc *mpt, int type, int number, uint32_t addr, uint8_t *hdr,
	   const char *what, int tgt)
{
	int error = mpt_read_cfg_header(mpt, type, number, addr, hdr, MPT_NOSLEEP, CFG_TIMEOUT);
	if (error != 0)
		return -1;
	if (tgt < 0)
		mpt_lprt(mpt, MPT_PRT_DEBUG, "%s Header: %x %x %x %x\n", what, hdr[0], hdr[1], hdr[2],
			 hdr[3]);
	else
		mpt_lprt(mpt, MPT_PRT_DEBUG, "SPI Target %d %s Header: %x %x %x %x\n", tgt, what,
			 hdr[0], hdr[1], hdr[2], hdr[3]);
	return 0;
}

int read_cur(struct mpt_softc *mpt, uint32_t addr, uint8_t *page, size_t len)
{
	return mpt_read_cfg_page(mpt, ACT_READ_CURRENT, addr, page, len, MPT_NOSLEEP, CFG_TIMEOUT);
}

uint32_t bit_of(int tgt) { return 1u << tgt; }

} // namespace

extern "C" int mpt_read_config_info_spi(struct mpt_softc *mpt)
{
	auto &s = mpt->spi;
	// The headers come before the page bodies, because a page read builds its request from the
	// header in the buffer. One missing header ends the whole read with -1, whereas a body that
	// fails further down is logged and the function still returns 0.
	if (header(mpt, PT_SCSI_PORT, 0, 0, s.port0, "SPI Port Page 0", -1) ||
	    header(mpt, PT_SCSI_PORT, 1, 0, s.port1, "SPI Port Page 1", -1) ||
	    header(mpt, PT_SCSI_PORT, 2, 0, s.port2, "SPI Port Page 2", -1))
		return -1;
	for (int i = 0; i < 16; i++)
		if (header(mpt, PT_SCSI_DEVICE, 0, (uint32_t)i, s.dev0[i], "Device Page 0", i) ||
		    header(mpt, PT_SCSI_DEVICE, 1, (uint32_t)i, s.dev1[i], "Device Page 1", i))
			return -1;
	if (read_cur(mpt, 0, s.port0, sizeof(s.port0)) != 0)
		mpt_prt(mpt, "failed to read SPI Port Page 0\n");
	else
		mpt_lprt(mpt, MPT_PRT_DEBUG, "SPI Port Page 0: Capabilities %x PhysicalInterface %x\n",
			 mpt_rd4(s.port0, 4), mpt_rd4(s.port0, 8));
	if (read_cur(mpt, 0, s.port1, sizeof(s.port1)) != 0)
		mpt_prt(mpt, "failed to read SPI Port Page 1\n");
	else
		mpt_lprt(mpt, MPT_PRT_DEBUG, "SPI Port Page 1: Configuration %x OnBusTimerValue %x\n",
			 mpt_rd4(s.port1, 4), mpt_rd4(s.port1, 8));
	if (read_cur(mpt, 0, s.port2, sizeof(s.port2)) != 0) {
		mpt_prt(mpt, "failed to read SPI Port Page 2\n");
	} else {
		mpt_lprt(mpt, MPT_PRT_NEGOTIATION, "Port Page 2: Flags %x Settings %x\n",
			 mpt_rd4(s.port2, 4), mpt_rd4(s.port2, 8));
		for (int i = 0; i < 16; i++) {
			// Each target has four bytes behind the first 12: target 3 starts at 12 + 4 * 3 = 24.
			const uint8_t *d = s.port2 + 12 + 4 * i;
			mpt_lprt(mpt, MPT_PRT_NEGOTIATION, " Port Page 2 Tgt %d: timo %x SF %x Flags %x\n",
				 i, d[0], d[1], mpt_rd2(d, 2));
		}
	}
	for (int i = 0; i < 16; i++) {
		if (read_cur(mpt, (uint32_t)i, s.dev0[i], sizeof(s.dev0[i])) != 0) {
			mpt_prt(mpt, "cannot read SPI Target %d Device Page 0\n", i);
			// Page 1 of this target is skipped too, so its buffer gets just the fresh header in
			// this pass.
			continue;
		}
		mpt_lprt(mpt, MPT_PRT_NEGOTIATION,
			 "target %d page 0: Negotiated Params %x Information %x\n", i,
			 mpt_rd4(s.dev0[i], 4), mpt_rd4(s.dev0[i], 8));
		if (read_cur(mpt, (uint32_t)i, s.dev1[i], sizeof(s.dev1[i])) != 0) {
			mpt_prt(mpt, "cannot read SPI Target %d Device Page 1\n", i);
			continue;
		}
		mpt_lprt(mpt, MPT_PRT_NEGOTIATION,
			 "target %d page 1: Requested Params %x Configuration %x\n", i,
			 mpt_rd4(s.dev1[i], 4), mpt_rd4(s.dev1[i], 12));
	}
	return 0;
}

// Sends the cached device page 1 as it stands, so callers edit mpt->spi.dev1[tgt] first. tgt
// indexes that array directly and must already be in 0 to 15.
extern "C" int mpt_update_spi_config(struct mpt_softc *mpt, int tgt)
{
	mpt_lprt(mpt, MPT_PRT_NEGOTIATION, "mpt_update_spi_config[%d].page1: Requested Params 0x%08x\n",
		 tgt, mpt_rd4(mpt->spi.dev1[tgt], 4));
	if (mpt_write_cfg_page(mpt, ACT_WRITE_CURRENT, (uint32_t)tgt, mpt->spi.dev1[tgt],
			       sizeof(mpt->spi.dev1[tgt]), MPT_NOSLEEP, CFG_TIMEOUT) != 0) {
		mpt_prt(mpt, "mpt_update_spi_config: write cur page failed\n");
		return -1;
	}
	return 0;
}

extern "C" int mpt_set_initial_config_spi(struct mpt_softc *mpt)
{
	auto &s = mpt->spi;
	s.disc_enable = 0xFF;
	s.tag_enable = 0;
	// The initiator's id stands in the low bits and again as a single bit in the upper half: id 7
	// gives 7 | 1 << 23 = 0x00800007.
	uint32_t want = mpt->ini_id | (1u << (mpt->ini_id + 16));
	uint32_t have = mpt_rd4(s.port1, 4);
	if (have != want) {
		mpt_prt(mpt, "SPI Port Page 1 Config value bad (%x)- should be %x\n", have, want);
		// Working on a copy keeps the cached page at its old value until the IOC has confirmed the
		// new one. The copy also brings along the header that both the write and the read back
		// depend on.
		uint8_t copy[16];
		memcpy(copy, s.port1, sizeof(copy));
		mpt_wr4(copy, 4, want);
		if (mpt_write_cfg_page(mpt, ACT_WRITE_CURRENT, 0, copy, sizeof(copy), MPT_NOSLEEP,
				       CFG_TIMEOUT) != 0 ||
		    read_cur(mpt, 0, copy, sizeof(copy)) != 0)
			return -1;
		// A write that completes without error does not prove that the value stuck, so the page
		// read back decides.
		if (mpt_rd4(copy, 4) != want) {
			mpt_prt(mpt, "failed to reset SPI Port Page 1 Config value\n");
			return -1;
		}
		memcpy(s.port1, copy, sizeof(copy));
	}
	if ((mpt_rd4(s.port2, 8) & SPI_BIOS_NEGOTIATES) == SPI_BIOS_NEGOTIATES) {
		mpt_lprt(mpt, MPT_PRT_NEGOTIATION, "honoring BIOS transfer negotiations\n");
		return 0;
	}
	// With the parameter dword at zero, the width bit, period and offset are all clear, so each
	// target starts from a request for narrow transfers without synchronous mode until
	// mpt_set_transfer asks for more.
	for (int i = 0; i < 16; i++) {
		mpt_wr4(s.dev1[i], 4, 0);
		mpt_wr4(s.dev1[i], 12, 0);
		mpt_update_spi_config(mpt, i);
	}
	return 0;
}

// Changes the cached page alone; the IOC learns of it when mpt_update_spi_config runs, which lets
// a caller combine width and synchronous changes in one write.
extern "C" void mpt_setwidth(struct mpt_softc *mpt, int tgt, int onoff)
{
	uint32_t v = mpt_rd4(mpt->spi.dev1[tgt], 4);
	mpt_wr4(mpt->spi.dev1[tgt], 4, onoff ? v | SPI_WIDE : v & ~SPI_WIDE);
}

extern "C" void mpt_setsync(struct mpt_softc *mpt, int tgt, int period, int offset)
{
	// The mask drops the old period, offset and three option bits and keeps the rest, the width
	// bit included. Starting from zero with offset 0x1F, period 9 gives 0x001F0902 and period 8
	// gives 0x001F0807, as the shorter period brings in IU and QAS as well.
	uint32_t v = mpt_rd4(mpt->spi.dev1[tgt], 4) & 0xFF0000F8u;
	v |= (uint32_t)(period & 0xFF) << 8 | (uint32_t)(offset & 0xFF) << 16;
	if (period <= 9)
		v |= SPI_DT;
	if (period <= 8)
		v |= SPI_IU | SPI_QAS;
	mpt_wr4(mpt->spi.dev1[tgt], 4, v);
}

namespace {

// Whether the CCB came through the physical-disk bus.
bool on_physdisk_bus(struct mpt_softc *mpt, union ccb *ccb)
{
	return mpt->phydisk_sim != nullptr && ccb->ccb_h.path != nullptr &&
	       xpt_path_sim(ccb->ccb_h.path) == mpt->phydisk_sim;
}

} // namespace

extern "C" int mpt_get_spi_settings(struct mpt_softc *mpt, union ccb *ccb)
{
	struct ccb_trans_settings *cts = &ccb->cts;
	int tgt = (int)ccb->ccb_h.target_id;
	// On the physical-disk bus the CCB's target has to be mapped to the disk's own id before it
	// can index the device pages. The range check comes afterwards so that it covers mapped and
	// plain ids alike.
	if (on_physdisk_bus(mpt, ccb)) {
		target_id_t disk;
		if (mpt_map_physdisk(mpt, ccb, &disk) != 0)
			return -1;
		tgt = (int)disk;
	}
	if (tgt < 0 || tgt > 15)
		return -1;
	auto &s = mpt->spi;
	bool current = (cts->flags & CCB_TRANS_CURRENT_SETTINGS) != 0;
	uint32_t period, offset, dval;
	if (current) {
		uint8_t page[12];
		// The copy supplies the header read_cur needs, and a failed read leaves s.dev0 untouched.
		memcpy(page, s.dev0[tgt], sizeof(page));
		// The flag is forced to 1 around the read and put back before the error test, so the
		// caller's value survives either outcome.
		int saved = mpt->mpt_locked;
		mpt->mpt_locked = 1;
		int error = read_cur(mpt, (uint32_t)tgt, page, sizeof(page));
		mpt->mpt_locked = saved;
		if (error != 0) {
			mpt_prt(mpt, "can't get tgt %d config page 0\n", tgt);
			return error;
		}
		// For example, 0x201F0A02 decodes to period 0x0A, offset 0x1F and a wide bus.
		// Disconnection and tagging come from the softc masks, not from this dword.
		uint32_t np = mpt_rd4(page, 4);
		period = (np >> 8) & 0xFF;
		offset = (np >> 16) & 0xFF;
		dval = (s.disc_enable & bit_of(tgt) ? DP_DISC_ENABLE : DP_DISC_DISABL) |
		       (np & SPI_WIDE ? DP_WIDE : DP_NARROW) |
		       (s.tag_enable & bit_of(tgt) ? DP_TQING_ENABLE : DP_TQING_DISABL);
		memcpy(s.dev0[tgt], page, sizeof(page));
	} else {
		// Without the current-settings flag the answer describes what the port is capable of, so
		// it is the same for each valid target.
		uint32_t caps = mpt_rd4(s.port0, 4);
		period = (caps >> 8) & 0xFF;
		offset = (caps >> 16) & 0xFF;
		dval = DP_DISC_ENABLE | DP_TQING_ENABLE | DP_WIDE;
	}
	cts->flags &= ~(CCB_TRANS_DISC_ENB | CCB_TRANS_TAG_ENB);
	if (dval & DP_DISC_ENABLE)
		cts->flags |= CCB_TRANS_DISC_ENB;
	if (dval & DP_TQING_ENABLE)
		cts->flags |= CCB_TRANS_TAG_ENB;
	cts->bus_width = (dval & DP_WIDE) ? 1 : 0;
	cts->valid = CCB_TRANS_BUS_WIDTH_VALID | CCB_TRANS_DISC_VALID | CCB_TRANS_TQ_VALID;
	// An offset of zero means asynchronous transfer; rate and offset then stay out of the valid
	// mask, so CAM does not take them for settings.
	if (offset != 0) {
		cts->sync_period = period;
		cts->sync_offset = offset;
		cts->valid |= CCB_TRANS_SYNC_RATE_VALID | CCB_TRANS_SYNC_OFFSET_VALID;
	}
	mpt_lprt(mpt, MPT_PRT_NEGOTIATION, "mpt_get_spi_settings[%d]: %s 0x%x period 0x%x offset %d\n",
		 tgt, current ? "ACTIVE" : "NVRAM ", dval, period, (int)offset);
	return 0;
}

extern "C" void mpt_set_transfer(struct mpt_softc *mpt, union ccb *ccb)
{
	struct ccb_trans_settings *cts = &ccb->cts;
	auto &s = mpt->spi;
	// The result is OR-ed into the status further down, so the old code has to be cleared first or
	// the two would blend. Flag bits outside the mask are kept.
	ccb->ccb_h.status &= ~(CAM_STATUS_MASK | CAM_SIM_QUEUED);
	int tgt = (int)ccb->ccb_h.target_id;
	// Other bus types and targets outside the page arrays have nothing to set here; the request
	// completes as done and changes nothing.
	if (!mpt->is_spi || tgt < 0 || tgt > 15) {
		ccb->ccb_h.status |= CAM_REQ_CMP;
		return;
	}
	// A volume's members are the IOC's to negotiate.
	if (mpt->phydisk_sim != nullptr && !on_physdisk_bus(mpt, ccb) &&
	    mpt_is_raid_volume(mpt, tgt)) {
		mpt_lprt(mpt, MPT_PRT_NEGOTIATION, "skipping transfer settings for RAID volumes\n");
		ccb->ccb_h.status |= CAM_REQ_CMP;
		return;
	}
	// Two conditions must hold together: both 0x60 bits in the flags dword and both BIOS bits in
	// the settings dword. The initial setup looks at the second one alone.
	if ((mpt_rd4(s.port2, 4) & 0x60) == 0x60 &&
	    (mpt_rd4(s.port2, 8) & SPI_BIOS_NEGOTIATES) == SPI_BIOS_NEGOTIATES) {
		mpt_prt(mpt, "honoring BIOS transfer negotiations\n");
		ccb->ccb_h.status |= CAM_REQ_CMP;
		return;
	}
	// A setting whose valid bit is missing adds neither its enable nor its disable bit, and the
	// steps below then leave it as it was. A request with just the width valid and bus_width 0
	// yields DP_NARROW and nothing else.
	u_int dval = 0;
	if (cts->valid & CCB_TRANS_DISC_VALID)
		dval |= (cts->flags & CCB_TRANS_DISC_ENB) ? DP_DISC_ENABLE : DP_DISC_DISABL;
	if (cts->valid & CCB_TRANS_TQ_VALID)
		dval |= (cts->flags & CCB_TRANS_TAG_ENB) ? DP_TQING_ENABLE : DP_TQING_DISABL;
	if (cts->valid & CCB_TRANS_BUS_WIDTH_VALID)
		dval |= cts->bus_width != 0 ? DP_WIDE : DP_NARROW;
	// Period and offset are stored together by mpt_setsync, so one without the other is not acted
	// on.
	if ((cts->valid & CCB_TRANS_SYNC_RATE_VALID) && (cts->valid & CCB_TRANS_SYNC_OFFSET_VALID))
		dval |= DP_SYNC;
	mpt->mpt_locked = 1;
	if (dval & DP_DISC_ENABLE)
		s.disc_enable |= (uint16_t)bit_of(tgt);
	else if (dval & DP_DISC_DISABL)
		s.disc_enable &= (uint16_t)~bit_of(tgt);
	if (dval & DP_TQING_ENABLE)
		s.tag_enable |= (uint16_t)bit_of(tgt);
	else if (dval & DP_TQING_DISABL)
		s.tag_enable &= (uint16_t)~bit_of(tgt);
	if (dval & (DP_WIDE | DP_NARROW))
		mpt_setwidth(mpt, tgt, (dval & DP_WIDE) != 0);
	if (dval & DP_SYNC)
		mpt_setsync(mpt, tgt, (int)cts->sync_period, (int)cts->sync_offset);
	// One write carries both width and synchronous changes. It is made even when just the softc
	// masks changed, and its outcome decides the CCB's status.
	ccb->ccb_h.status |= mpt_update_spi_config(mpt, tgt) == 0 ? CAM_REQ_CMP : CAM_REQ_CMP_ERR;
	mpt->mpt_locked = 0;
}

extern "C" void mpt_get_transfer(struct mpt_softc *mpt, union ccb *ccb)
{
	struct ccb_trans_settings *cts = &ccb->cts;
	ccb->ccb_h.status &= ~(CAM_STATUS_MASK | CAM_SIM_QUEUED);
	// Other buses have no such pages, so the answer is fixed: disconnection and tags on, with the
	// width and synchronous fields not marked valid.
	if (!mpt->is_spi) {
		cts->flags = CCB_TRANS_DISC_ENB | CCB_TRANS_TAG_ENB;
		cts->valid = CCB_TRANS_DISC_VALID | CCB_TRANS_TQ_VALID;
		cts->bus_width = 0;
		ccb->ccb_h.status |= CAM_REQ_CMP;
		return;
	}
	ccb->ccb_h.status |= mpt_get_spi_settings(mpt, ccb) == 0 ? CAM_REQ_CMP : CAM_REQ_CMP_ERR;
}

// Fibre Channel.
extern "C" int mpt_read_config_info_fc(struct mpt_softc *mpt)
{
	uint8_t *p = mpt->fc.port0;
	if (header(mpt, PT_FC_PORT, 0, 0, p, "FC Port Page 0", -1) != 0)
		return -1;
	if (read_cur(mpt, 0, p, sizeof(mpt->fc.port0)) != 0) {
		mpt_prt(mpt, "failed to read FC Port Page 0\n");
		return -1;
	}
	// The speed is taken before the switch because two of its cases, no loop and an unknown
	// topology, set it back to 0.
	mpt->mpt_fcport_speed = mpt_rd4(p, 40);
	const char *topology;
	switch (mpt_rd4(p, 4) & 0xF00) {
	case 0x000: topology = "<NO LOOP>"; mpt->mpt_fcport_speed = 0; break;
	case 0x100: topology = "N-Port"; break;
	case 0x200: topology = "NL-Port"; break;
	case 0x400: topology = "F-Port"; break;
	case 0x800: topology = "FL-Port"; break;
	default: topology = "?"; mpt->mpt_fcport_speed = 0; break;
	}
	// The page stores each 64-bit name low dword first, while the text form puts the high dword
	// first.
	uint32_t nn_lo = mpt_rd4(p, 16), nn_hi = mpt_rd4(p, 20);
	uint32_t pn_lo = mpt_rd4(p, 24), pn_hi = mpt_rd4(p, 28);
	mpt_lprt(mpt, MPT_PRT_INFO,
		 "FC Port Page 0: Topology <%s> WWNN 0x%08x%08x WWPN 0x%08x%08x Speed %u-Gbit\n",
		 topology, nn_hi, nn_lo, pn_hi, pn_lo, mpt->mpt_fcport_speed);
	// An empty name marks the first read. This has to be sampled before the snprintf calls below
	// fill the name.
	bool first = mpt->fc.wwnn[0] == 0;
	snprintf(mpt->fc.wwnn, sizeof(mpt->fc.wwnn), "0x%08x%08x", nn_hi, nn_lo);
	snprintf(mpt->fc.wwpn, sizeof(mpt->fc.wwpn), "0x%08x%08x", pn_hi, pn_lo);
	// Read again after a reset: the names are already published.
	if (first)
		mpt_fc_sysctl_attach(mpt);
	return 0;
}

namespace {

// One role bit against the wanted role: kept, added or removed.
int role_change(struct mpt_softc *mpt, uint32_t *flags, uint32_t nvram_role, uint32_t role_bit,
		uint32_t page_bit, const char *name)
{
	// Returns 1 when NVRAM has to change for this role and 0 when it already agrees, so the caller
	// can add up the results.
	bool wanted = (mpt->cfg_role & role_bit) != 0, present = (nvram_role & role_bit) != 0;
	if (wanted && present) {
		mpt_prt(mpt, "keeping %s role\n", name);
		*flags |= page_bit;
		return 0;
	}
	if (wanted) {
		mpt_prt(mpt, "adding %s role\n", name);
		*flags |= page_bit;
		return 1;
	}
	// The caller has already stripped the role bits from the flags, so removing a role means just
	// not setting its bit again.
	if (present) {
		mpt_prt(mpt, "removing %s role\n", name);
		return 1;
	}
	return 0;
}

} // namespace

extern "C" int mpt_set_initial_config_fc(struct mpt_softc *mpt)
{
	uint8_t page[32] = {};
	if (mpt_read_cfg_header(mpt, PT_FC_PORT, 1, 0, page, MPT_NOSLEEP, CFG_TIMEOUT) != 0) {
		mpt_prt(mpt, "failed to read FC page 1 header\n");
		// Without page 1 the roles cannot be compared, so the link reset's result becomes the
		// result of the whole setup.
		return mpt_fc_reset_link(mpt, 1);
	}
	if (mpt_read_cfg_page(mpt, ACT_READ_NVRAM, 0, page, sizeof(page), MPT_NOSLEEP,
			      CFG_TIMEOUT) != 0) {
		mpt_prt(mpt, "failed to read FC page 1\n");
		return mpt_fc_reset_link(mpt, 1);
	}
	uint32_t nvflags = mpt_rd4(page, 4);
	uint32_t nvram_role = (nvflags & FC_ROLE_INITIATOR ? MPT_ROLE_INITIATOR : 0) |
			      (nvflags & FC_ROLE_TARGET ? MPT_ROLE_TARGET : 0);
	// Clears the top four bits, the two roles among them; role_change puts back the ones that are
	// wanted.
	uint32_t flags = nvflags & 0x0FFFFFFFu;
	uint32_t role = mpt->cfg_role;
	// The request to apply the configured role is used up here. If the flag is clear, role equals
	// cfg_role, the comparison below is skipped, and the role bits stay out of flags, so nothing
	// is written.
	if (mpt->use_cfg_role) {
		mpt->use_cfg_role = 0;
		role = nvram_role;
	}
	int changes = 0;
	if (role != mpt->cfg_role) {
		// With flags 0x80000000 in NVRAM and cfg_role set to target, the initiator is removed and
		// the target added, giving 0x40000000. The OXID step then makes it 0x40800000, with
		// changes at 3.
		changes += role_change(mpt, &flags, nvram_role, MPT_ROLE_INITIATOR, FC_ROLE_INITIATOR,
				       "initiator");
		changes += role_change(mpt, &flags, nvram_role, MPT_ROLE_TARGET, FC_ROLE_TARGET,
				       "target");
		mpt->role = mpt->cfg_role;
	}
	if ((flags & FC_ROLE_TARGET) && !(flags & FC_OXID_OPTION)) {
		mpt_prt(mpt, "adding OXID option\n");
		flags |= FC_OXID_OPTION;
		changes++;
	}
	// NVRAM is left alone unless something differs, which spares a write at each start.
	if (changes == 0)
		return 0;
	mpt_wr4(page, 4, flags);
	if (mpt_write_cfg_page(mpt, ACT_WRITE_NVRAM, 0, page, sizeof(page), MPT_NOSLEEP,
			       CFG_TIMEOUT) != 0)
		mpt_prt(mpt, "failed to update NVRAM with changes\n");
	else
		mpt_prt(mpt, "NOTE: NVRAM changes will not take effect until next reboot or IOC "
			     "reset\n");
	return 0;
}

extern "C" int mpt_read_config_info_sas(struct mpt_softc *) { return 0; }
extern "C" int mpt_set_initial_config_sas(struct mpt_softc *) { return 0; }

// Any failure, be it -1 or an errno value, is reported as EIO. A port with none of the three types
// set returns 0.
extern "C" int mpt_cam_enable(struct mpt_softc *mpt)
{
	int error = 0;
	if (mpt->is_fc) {
		error = mpt_read_config_info_fc(mpt);
		if (error == 0)
			error = mpt_set_initial_config_fc(mpt);
	} else if (mpt->is_spi) {
		error = mpt_read_config_info_spi(mpt);
		if (error == 0)
			error = mpt_set_initial_config_spi(mpt);
	} else if (mpt->is_sas) {
		error = mpt_read_config_info_sas(mpt);
		if (error == 0)
			error = mpt_set_initial_config_sas(mpt);
	}
	return error != 0 ? EIO : 0;
}
