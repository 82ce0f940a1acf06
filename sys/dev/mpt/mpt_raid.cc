// The "mpt_raid" personality: integrated-RAID volumes and their member
// disks followed through IOC pages 2 and 3, the volume and disk pages and
// RAID events; the administrator's write-cache, resync-rate and queue-depth
// settings applied to every volume; the physical-disk bus's targets mapped
// to member disks. A thread per controller does the work; events and a
// timer only wake it. IOC pages 2 and 3, read as the IOC is configured,
// size the tables.
#include "dev/mpt/mpt_raid.h"

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/systm.h"

#define MPT_RAID_PRI 160
#define MPT_RAID_CFG_VOL 0x08
#define MPT_RAID_CFG_DISK 0x0A
#define MPT_CFG_READ_CURRENT 1
#define MPI_CONFIG_ACTION_PAGE_READ_CURRENT 1
#define MPI_CONFIG_PAGETYPE_IOC 1
#define MPT_EVENT_CODE 0x14
#define MPT_EVENT_DATA 0x1C
#define MPT_SGE_HOST_TO_IOC 0x04000000u
#define MPT_MWCE_NAME_MAX 20

extern "C" {
// One id serves every controller. It is ORed with the request index to form a message context, so
// it must leave the index bits clear. Until attach registers the reply handler it holds
// MPT_HANDLER_ID_NONE, which detach checks.
uint32_t raid_handler_id = MPT_HANDLER_ID_NONE;

struct mpt_personality mpt_raid_personality = {
    "mpt_raid",       0,       0,
    nullptr,          mpt_raid_probe,
    mpt_raid_attach,  mpt_raid_enable,
    nullptr,          mpt_raid_event,
    mpt_raid_ioc_reset, mpt_raid_shutdown,
    mpt_raid_detach,  nullptr,
};
}

namespace {

// A name's position is the value of the setting: the write-cache sysctl prints the entry at
// raid_mwce_setting and stores the index of the name it is given. Reordering these changes what
// the names do.
const char *const mwce_names[] = {"On", "Off", "On-During-Rebuild", "NC"};

// Indexed by the reason code of a RAID event. The bound 12 is written out both in
// mpt_raid_event_text and in mpt_raid_event and has to follow the length of this table.
const char *const raid_event_texts[] = {
    "Volume Created",
    "Volume Deleted",
    "Volume Settings Changed",
    "Volume Status Changed",
    "Volume Physical Disk Membership Changed",
    "Physical Disk Created",
    "Physical Disk Deleted",
    "Physical Disk Settings Changed",
    "Physical Disk Status Changed",
    "Domain Validation Required",
    "SMART Data Received",
    "Replace Action Started",
};

struct mpt_raid_vol_page0 *vol_page(struct mpt_rvol *vol)
{
	return reinterpret_cast<struct mpt_raid_vol_page0 *>(vol->config_page);
}

struct mpt_raid_disk_page0 *disk_page(struct mpt_rdisk *disk)
{
	return reinterpret_cast<struct mpt_raid_disk_page0 *>(disk->config_page);
}

struct mpt_raid_action_result *action_result(struct mpt_request *req)
{
	// The result lives in the request's own buffer, just behind the action frame. The reply
	// handler copies it there, so a waiter can read it for as long as it holds the request.
	return reinterpret_cast<struct mpt_raid_action_result *>(
	    static_cast<uint8_t *>(req->req_vbuf) + MPT_RAID_ACTION_FRAME);
}

// Entries the kept pages hold: what the IOC claims, within the copy.
u_int ioc_page2_entries(struct mpt_softc *mpt)
{
	// Callers index the page by the count returned here, so it is cut to what the copy can hold: a
	// page claiming 5 volumes with room for 3 yields 3, and a missing or short page yields 0.
	if (mpt->ioc_page2 == nullptr || mpt->ioc_page2_len < sizeof(struct mpt_ioc_page2))
		return 0;
	u_int n = reinterpret_cast<struct mpt_ioc_page2 *>(mpt->ioc_page2)->NumActiveVolumes;
	u_int room = (mpt->ioc_page2_len - sizeof(struct mpt_ioc_page2)) /
		     sizeof(struct mpt_ioc_page2_vol);
	return n < room ? n : room;
}

const struct mpt_ioc_page2_vol *ioc_page2_vol(struct mpt_softc *mpt, u_int i)
{
	return reinterpret_cast<const struct mpt_ioc_page2_vol *>(
	    mpt->ioc_page2 + sizeof(struct mpt_ioc_page2)) + i;
}

u_int ioc_page3_entries(struct mpt_softc *mpt)
{
	if (mpt->ioc_page3 == nullptr || mpt->ioc_page3_len < sizeof(struct mpt_ioc_page3))
		return 0;
	u_int n = reinterpret_cast<struct mpt_ioc_page3 *>(mpt->ioc_page3)->NumPhysDisks;
	u_int room = (mpt->ioc_page3_len - sizeof(struct mpt_ioc_page3)) /
		     sizeof(struct mpt_ioc_page3_disk);
	return n < room ? n : room;
}

const struct mpt_ioc_page3_disk *ioc_page3_disk(struct mpt_softc *mpt, u_int i)
{
	return reinterpret_cast<const struct mpt_ioc_page3_disk *>(
	    mpt->ioc_page3 + sizeof(struct mpt_ioc_page3)) + i;
}

// Member entries of a volume page, within the page buffer.
u_int vol_members(struct mpt_softc *mpt, struct mpt_rvol *vol)
{
	// The page buffer was sized for the disk maximum of IOC page 2, so a volume page that claims
	// more members than that is cut to the entries that were really read.
	u_int n = vol_page(vol)->NumPhysDisks;
	u_int room = mpt->raid_page0_len > sizeof(struct mpt_raid_vol_page0)
			 ? (mpt->raid_page0_len - sizeof(struct mpt_raid_vol_page0)) /
			       sizeof(struct mpt_raid_vol_member)
			 : 0;
	return n < room ? n : room;
}

const struct mpt_raid_vol_member *vol_member(struct mpt_rvol *vol, u_int i)
{
	return reinterpret_cast<const struct mpt_raid_vol_member *>(
	    vol->config_page + sizeof(struct mpt_raid_vol_page0)) + i;
}

// The disk a controller-given PhysDiskNum names, or none (said once per
// entry) when the number lies outside the disk table.
struct mpt_rdisk *disk_by_num(struct mpt_softc *mpt, u_int num, const char *where)
{
	if (num < mpt->raid_max_disks)
		return &mpt->raid_disks[num];
	mpt_prt(mpt, "%s: PhysDiskNum %u not below MaxPhysDisks %u, ignored\n", where, num,
		mpt->raid_max_disks);
	return nullptr;
}

void pool_list(struct mpt_softc *mpt, u_int pool)
{
	// A value with one bit set has nothing in common with itself minus one, which picks the
	// singular. Pool 0x04 prints ": 2" and pool 0x05 prints "s: 0 2". Both callers have ruled out
	// 0 before.
	mpt_prtc(mpt, "%s", (pool & (pool - 1)) == 0 ? ":" : "s:");
	for (u_int bit = 0; bit < 8; bit++)
		if (pool & (1u << bit))
			mpt_prtc(mpt, " %d", bit);
	mpt_prtc(mpt, "\n");
}

// Takes a request for an action; sleeping is allowed, so none is rare.
struct mpt_request *action_request(struct mpt_softc *mpt, const char *who)
{
	struct mpt_request *req = mpt_get_request(mpt, MPT_WAITOK);
	if (req == nullptr)
		mpt_prt(mpt, "%s: Get request failed!\n", who);
	return req;
}

// A request whose action timed out stays with the core (its late reply
// frees it); one a reset left queued is the reset's to complete.
void action_done(struct mpt_softc *mpt, struct mpt_request *req, int error)
{
	if (error == ETIMEDOUT || (req->state & REQ_QUEUED))
		return;
	mpt_free_request(mpt, req);
}

bool action_ok(struct mpt_request *req, int error)
{
	// Three layers can refuse an action: the wait for it, the IOC's status for the message, and
	// the status of the RAID action itself. Success needs all three to be zero.
	return error == 0 && (req->ioc_status & MPI_IOCSTATUS_MASK) == 0 &&
	       action_result(req)->action_status == 0;
}

// Sends one change-volume-settings or resync-rate action and waits: 0
// when the IOC did it; the caller's texts name a time-out and a failure.
int volume_action(struct mpt_softc *mpt, struct mpt_rvol *vol, u_int action, uint32_t data,
		  const char *who, const char *timedout, const char *what)
{
	struct mpt_request *req = action_request(mpt, who);
	if (req == nullptr)
		return ENOMEM;
	// No member disk and no data buffer are involved; the whole setting travels in the data word.
	// The final 1 makes the call wait for the reply.
	int error = mpt_issue_raid_req(mpt, vol, nullptr, req, action, data, 0, 0, 1, 1);
	if (error == ETIMEDOUT) {
		mpt_vol_prt(mpt, vol, "%s", timedout);
		return error;
	}
	int result = 0;
	if (!action_ok(req, error)) {
		mpt_vol_prt(mpt, vol, "%s Failed: %d:%x:%x\n", what, error, req->ioc_status,
			    action_result(req)->action_status);
		// When the wait itself went well but the controller refused, error is 0, so EIO stands in
		// to keep callers from taking the refusal for success.
		result = error != 0 ? error : EIO;
	}
	action_done(mpt, req, error);
	return result;
}

// Clears mpt_locked around a call into CAM.
struct cam_call {
	// The destructor sets the flag to 1 whatever it was before, so this may be used only where the
	// flag is already 1; mpt_raid_async sets it first for that reason. The flag stays clear until
	// the enclosing block ends, hence the extra braces around some of the calls.
	struct mpt_softc *mpt;
	explicit cam_call(struct mpt_softc *m) : mpt(m) { mpt->mpt_locked = 0; }
	~cam_call() { mpt->mpt_locked = 1; }
};

void set_async(struct mpt_softc *mpt, uint32_t events)
{
	// Without a path there is nobody to register with. An event mask of 0 cancels the callback,
	// which is how detach uses this, and a failure to cancel is not reported.
	if (mpt->path == nullptr)
		return;
	union ccb csa;
	memset(&csa, 0, sizeof(csa));
	xpt_setup_ccb(&csa.ccb_h, mpt->path, 5);
	csa.ccb_h.func_code = XPT_SET_ASYNC;
	csa.csa.event_enable = events;
	csa.csa.callback = mpt_raid_async;
	csa.csa.callback_arg = mpt;
	{
		cam_call c(mpt);
		xpt_action(&csa);
	}
	if (events != 0 && (csa.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP)
		mpt_prt(mpt, "mpt_raid_attach: Unable to register CAM async handler.\n");
}

} // namespace

// ---- Texts and printers ---------------------------------------------------

extern "C" const char *mpt_vol_type_text(u_int type)
{
	switch (type) {
	case MPI_RAIDVOL0_VOLUME_TYPE_IS:
		return "RAID-0";
	case MPI_RAIDVOL0_VOLUME_TYPE_IME:
		return "RAID-1E";
	case MPI_RAIDVOL0_VOLUME_TYPE_IM:
		return "RAID-1";
	default:
		return "Unknown";
	}
}

extern "C" const char *mpt_vol_state_text(u_int state)
{
	static const char *const names[] = {"Optimal", "Degraded", "Failed"};
	return state < 3 ? names[state] : "Unknown";
}

extern "C" const char *mpt_disk_state_text(u_int state)
{
	static const char *const names[] = {"Online",	   "Missing",
					    "Incompatible", "Failed",
					    "Initializing", "Offline Requested",
					    "Failed per Host Request"};
	// The table covers states 0 to 6, while "Offline" has the value 0xFF far outside it and is
	// tested separately.
	if (state < 7)
		return names[state];
	return state == 0xFF ? "Offline" : "Unknown";
}

extern "C" const char *mpt_raid_event_text(u_int reason)
{
	return reason < 12 ? raid_event_texts[reason] : nullptr;
}

extern "C" const char *mpt_vol_type(struct mpt_rvol *vol)
{
	return mpt_vol_type_text(vol_page(vol)->VolumeType);
}

extern "C" const char *mpt_vol_state(struct mpt_rvol *vol)
{
	return mpt_vol_state_text(vol_page(vol)->VolumeState);
}

extern "C" const char *mpt_disk_state(struct mpt_rdisk *disk)
{
	return mpt_disk_state_text(disk_page(disk)->PhysDiskState);
}

extern "C" void mpt_vol_prt(struct mpt_softc *mpt, struct mpt_rvol *vol, const char *fmt, ...)
{
	struct mpt_raid_vol_page0 *p = vol_page(vol);
	const char *name = device_get_nameunit(mpt->dev);
	// The volume's number comes from its position in the table, so vol has to point into
	// raid_volumes. No newline is added, which lets callers continue the line with mpt_prtc.
	printf("%s:vol%d(%s:%d:%d): ", name, (int)(vol - mpt->raid_volumes), name, p->VolumeBus,
	       p->VolumeID);
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
}

extern "C" void mpt_disk_prt(struct mpt_softc *mpt, struct mpt_rdisk *disk, const char *fmt, ...)
{
	const char *name = device_get_nameunit(mpt->dev);
	// A disk that belongs to a volume is named by the volume's ID and its place in it; any other
	// disk is named by its own bus and ID.
	if (disk->volume != nullptr)
		printf("(%s:vol%d:%d): ", name, vol_page(disk->volume)->VolumeID,
		       (int)disk->member_number);
	else
		printf("(%s:%d:%d): ", name, disk_page(disk)->PhysDiskBus,
		       disk_page(disk)->PhysDiskID);
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
}

extern "C" void mpt_announce_vol(struct mpt_softc *mpt, struct mpt_rvol *vol)
{
	struct mpt_raid_vol_page0 *p = vol_page(vol);
	static const char *const settings[] = {" Member-WCE", " Offline-On-SMART-Err",
					       " Hot-Plug-Spares", " High-Priority-ReSync"};
	mpt_vol_prt(mpt, vol, "Settings (");
	for (u_int bit = 0; bit < 4; bit++)
		if (p->VolumeSettings & (1u << bit))
			mpt_prtc(mpt, "%s", settings[bit]);
	mpt_prtc(mpt, " )\n");
	if (p->HotSparePool != 0) {
		mpt_vol_prt(mpt, vol, "Using Spare Pool");
		pool_list(mpt, p->HotSparePool);
	}
	mpt_vol_prt(mpt, vol, "%d Members:\n", p->NumPhysDisks);
	// The line above prints the count as the controller gave it, but the list runs over the
	// entries that fit the page buffer. Disk numbers outside the table are passed over without a
	// message here, since the refresh has already reported them.
	u_int n = vol_members(mpt, vol);
	for (u_int i = 0; i < n; i++) {
		u_int num = vol_member(vol, i)->PhysDiskNum;
		if (num >= mpt->raid_max_disks)
			continue;
		struct mpt_rdisk *disk = &mpt->raid_disks[num];
		printf("      (%s:%d:%d): ", device_get_nameunit(mpt->dev),
		       disk_page(disk)->PhysDiskBus, disk_page(disk)->PhysDiskID);
		// In a mirror member_number was lowered by one during the refresh, so 0 is the first disk;
		// other types keep the stripe position as the page gives it.
		if (p->VolumeType == MPI_RAIDVOL0_VOLUME_TYPE_IM)
			mpt_prtc(mpt, "%s\n", disk->member_number == 0 ? "Primary" : "Secondary");
		else
			mpt_prtc(mpt, "Stripe Position %d\n", (int)disk->member_number);
	}
}

extern "C" void mpt_announce_disk(struct mpt_softc *mpt, struct mpt_rdisk *disk)
{
	const char *name = device_get_nameunit(mpt->dev);
	struct mpt_raid_disk_page0 *p = disk_page(disk);
	// The pass-thru target is the disk's index in raid_disks, the same number mpt_map_physdisk
	// expects as target on the physical-disk bus.
	mpt_disk_prt(mpt, disk, "Physical (%s:%d:%d), Pass-thru (%s:%d:%d)\n", name, p->PhysDiskBus,
		     p->PhysDiskID, name, 1, (int)(disk - mpt->raid_disks));
	u_int pool = disk->config_page[MPT_RDISK_HOT_SPARE_POOL];
	if (pool == 0)
		return;
	mpt_disk_prt(mpt, disk, "Member of Hot Spare Pool");
	pool_list(mpt, pool);
}

// ---- RAID actions -----------------------------------------------------------

extern "C" int mpt_issue_raid_req(struct mpt_softc *mpt, struct mpt_rvol *vol,
				  struct mpt_rdisk *disk, struct mpt_request *req, u_int Action,
				  uint32_t ActionDataWord, bus_addr_t addr, bus_size_t len, int write,
				  int wait)
{
	// Builds the action frame in place and sends it. With wait set, the caller gets the request
	// back and must finish with action_done; without it, 0 only means that the message was sent,
	// and the reply handler frees the request.
	memset(req->req_vbuf, 0, MPT_RAID_ACTION_FRAME);
	auto *r = static_cast<struct mpt_raid_action_req *>(req->req_vbuf);
	r->Action = (uint8_t)Action;
	r->Function = MPI_FUNCTION_RAID_ACTION;
	r->VolumeID = vol_page(vol)->VolumeID;
	r->VolumeBus = vol_page(vol)->VolumeBus;
	// 0xFF says that the action concerns no particular disk; events use the same value for that.
	r->PhysDiskNum = disk != nullptr ? disk_page(disk)->PhysDiskNum : 0xFF;
	r->MsgContext = req->index | raid_handler_id;
	r->ActionDataWord = ActionDataWord;
	// The length has the low 24 bits to itself, and the mask keeps a larger one from spilling into
	// the flags above.
	r->FlagsLength = (write ? MPT_SGE_HOST_TO_IOC : 0) | (uint32_t)(len & 0xFFFFFF);
	r->Address = (uint32_t)addr;
	mpt_check_doorbell(mpt);
	mpt_send_cmd(mpt, req);
	if (!wait)
		return 0;
	return mpt_wait_req(mpt, req, REQ_DONE, REQ_DONE, MPT_NOSLEEP, 2000);
}

extern "C" int mpt_raid_reply_frame_handler(struct mpt_softc *mpt, struct mpt_request *req,
					    void *reply_frame)
{
	const uint8_t *f = static_cast<const uint8_t *>(reply_frame);
	req->ioc_status = mpt_rd2(f, MPT_MSG_IOCSTATUS);
	// The reply is matched to its action through the frame that was sent, still in the request
	// buffer, whose first byte is read back here.
	switch (mpt_rd1(req->req_vbuf, 0)) {
	case MPI_RAID_ACTION_QUIESCE_PHYS_IO:
		mpt_prt(mpt, "QUIESCE PHYSIO DONE\n");
		break;
	case MPI_RAID_ACTION_ENABLE_PHYS_IO:
		mpt_prt(mpt, "ENABLY PHYSIO DONE\n");
		break;
	default:
		break;
	}
	struct mpt_raid_action_result *res = action_result(req);
	// Copied out of the reply so that the waiter finds data and status through action_result
	// without needing the reply frame.
	memcpy(res->action_data, f + MPT_RAID_REPLY_ACTION_DATA, sizeof(res->action_data));
	res->action_status = mpt_rd2(f, MPT_RAID_REPLY_ACTION_STATUS);
	return 1;
}

extern "C" int mpt_raid_reply_handler(struct mpt_softc *mpt, struct mpt_request *req, uint32_t,
				      void *reply_frame)
{
	// Nothing to do without a request, or for one never sent.
	if (req == nullptr || !(req->state & REQ_QUEUED))
		return 1;
	if (reply_frame != nullptr)
		mpt_raid_reply_frame_handler(mpt, req, reply_frame);
	req->state &= ~REQ_QUEUED;
	req->state |= REQ_DONE;
	// A reset's completion took it off the list already.
	if (mpt_req_on_list(&mpt->request_pending_list, req))
		TAILQ_REMOVE(&mpt->request_pending_list, req, links);
	// A waiter still has to read the status and the result, so it is woken and frees the request
	// itself. With nobody waiting the request would have no other owner, and it is freed here.
	if (req->state & REQ_NEED_WAKEUP)
		wakeup(req);
	else
		mpt_free_request(mpt, req);
	return 1;
}

// Brings one volume's write caching in line with raid_mwce_setting. Returning early means there is
// nothing to change; whatever leaves the switch sends an action that flips the caching bit.
extern "C" void mpt_verify_mwce(struct mpt_softc *mpt, struct mpt_rvol *vol)
{
	struct mpt_raid_vol_page0 *p = vol_page(vol);
	bool w = p->VolumeSettings & MPI_RAIDVOL0_SETTING_WRITE_CACHING;
	bool r = p->VolumeStatusFlags & MPI_RAIDVOL0_STATUS_RESYNC;
	switch (mpt->raid_mwce_setting) {
	case MPT_RAID_MWCE_ON:
		if (w)
			return;
		break;
	case MPT_RAID_MWCE_OFF:
		if (!w)
			return;
		break;
	// Caching should be on exactly while a resync runs, so both flags being equal is the wanted
	// state.
	case MPT_RAID_MWCE_REBUILD_ONLY:
		if (w == r)
			return;
		// The first pass that finds the mismatch only marks it; the
		// next one that still finds it makes the change.
		vol->flags ^= RVOL_WCE_TOGGLED;
		// On the first mismatch the toggle sets the mark and the call ends; on the next one it
		// clears the mark and goes on to the change. A volume seen just as its resync starts or
		// stops is thus not switched at once.
		if (vol->flags & RVOL_WCE_TOGGLED)
			return;
		break;
	default:
		return;
	}
	// The action carries the settings, the spare pool and the reserved byte in one word, so the
	// fields that should stay are sent again as they were. Settings 0x0008 with pool 0x01 give
	// 0x00010008, and the XOR below then flips a single bit.
	uint32_t settings = (uint32_t)p->VolumeSettings | (uint32_t)p->HotSparePool << 16 |
			    (uint32_t)p->Reserved2 << 24;
	if (volume_action(mpt, vol, MPI_RAID_ACTION_CHANGE_VOLUME_SETTINGS,
			  settings ^ MPI_RAIDVOL0_SETTING_WRITE_CACHING, "mpt_verify_mwce",
			  "mpt_verify_mwce: Write Cache Enable Timed-out\n",
			  "Write Cache Enable") == 0)
		p->VolumeSettings ^= MPI_RAIDVOL0_SETTING_WRITE_CACHING;
}

// Volumes express resync speed in two ways. One that reports a nonzero ResyncRate takes the
// number; one that reports 0 knows just a high or low priority bit. A configured rate of 0 leaves
// both alone.
extern "C" void mpt_verify_resync_rate(struct mpt_softc *mpt, struct mpt_rvol *vol)
{
	if (mpt->raid_resync_rate == 0)
		return;
	struct mpt_raid_vol_page0 *p = vol_page(vol);
	u_int rate = (u_int)mpt->raid_resync_rate;
	static const char timedout[] = "mpt_refresh_raid_data: Resync Rate Setting Timed-out\n";
	static const char failed[] = "Resync Rate Setting";
	if (p->ResyncRate != 0 && p->ResyncRate != rate) {
		// The kept page is altered only when the action succeeded, so after a failure the
		// difference remains and a later check tries again.
		if (volume_action(mpt, vol, MPI_RAID_ACTION_SET_RESYNC_RATE, rate,
				  "mpt_verify_resync_rate", timedout, failed) == 0)
			p->ResyncRate = (uint8_t)rate;
		return;
	}
	// Half the scale is the dividing line: a rate of 200 asks for high priority and 100 for low,
	// and nothing is sent if the bit already says so.
	bool high = p->VolumeSettings & MPI_RAIDVOL0_SETTING_PRIORITY_RESYNC;
	if (high == (rate >= 128))
		return;
	uint32_t settings = (uint32_t)p->VolumeSettings | (uint32_t)p->HotSparePool << 16 |
			    (uint32_t)p->Reserved2 << 24;
	if (volume_action(mpt, vol, MPI_RAID_ACTION_CHANGE_VOLUME_SETTINGS,
			  settings ^ MPI_RAIDVOL0_SETTING_PRIORITY_RESYNC, "mpt_verify_resync_rate",
			  timedout, failed) == 0)
		p->VolumeSettings ^= MPI_RAIDVOL0_SETTING_PRIORITY_RESYNC;
}

// ---- Refresh ----------------------------------------------------------------

extern "C" void mpt_refresh_raid_disk(struct mpt_softc *mpt, struct mpt_rdisk *disk,
				      const uint8_t *ioc_disk)
{
	u_int num = reinterpret_cast<const struct mpt_ioc_page3_disk *>(ioc_disk)->PhysDiskNum;
	uint8_t hdr[4];
	if (mpt_read_cfg_header(mpt, MPT_RAID_CFG_DISK, 0, num, hdr, MPT_WAITOK, 5000) != 0) {
		mpt_prt(mpt, "mpt_refresh_raid_disk: Failed to read RAID Disk Hdr(%d)\n", num);
		return;
	}
	// The header goes to the front of the buffer before the page is read into it, the same
	// sequence as for volume pages and for the first read of the IOC pages.
	memcpy(disk->config_page, hdr, sizeof(hdr));
	if (mpt_read_cfg_page(mpt, MPT_CFG_READ_CURRENT, num, disk->config_page,
			      MPT_RDISK_PAGE_SIZE, MPT_WAITOK, 5000) != 0)
		mpt_prt(mpt, "mpt_refresh_raid_disk: Failed to read RAID Disk Page(%d)\n", num);
}

namespace {

void fetch_resync_progress(struct mpt_softc *mpt, struct mpt_rvol *vol)
{
	struct mpt_request *req = action_request(mpt, "mpt_refresh_raid_vol");
	if (req == nullptr)
		return;
	int error = mpt_issue_raid_req(mpt, vol, nullptr, req, MPI_RAID_ACTION_INDICATOR_STRUCT, 0,
				       0, 0, 1, 1);
	// The request is deliberately not freed here, because its late reply will still arrive and
	// free it. The previous progress figures stay in place.
	if (error == ETIMEDOUT) {
		mpt_prt(mpt, "mpt_refresh_raid_vol: Progress indicator fetch timedout!\n");
		return;
	}
	if (action_ok(req, error))
		memcpy(&vol->sync_progress, action_result(req)->action_data,
		       sizeof(vol->sync_progress));
	else
		mpt_prt(mpt, "mpt_refresh_raid_vol: Progress indicator fetch failed!\n");
	action_done(mpt, req, error);
}

} // namespace

extern "C" void mpt_refresh_raid_vol(struct mpt_softc *mpt, struct mpt_rvol *vol,
				     const uint8_t *ioc_vol)
{
	u_int num = reinterpret_cast<const struct mpt_ioc_page2_vol *>(ioc_vol)->VolumePageNumber;
	// Cleared before anything can fail, so report_volumes prints the volume's state again after
	// each re-read.
	vol->flags &= ~RVOL_CURRENT;
	uint8_t hdr[4];
	if (mpt_read_cfg_header(mpt, MPT_RAID_CFG_VOL, 0, num, hdr, MPT_WAITOK, 5000) != 0) {
		mpt_prt(mpt, "mpt_refresh_raid_vol: Failed to read RAID Vol Hdr(%d)\n", num);
		return;
	}
	memcpy(vol->config_page, hdr, sizeof(hdr));
	if (mpt_read_cfg_page(mpt, MPT_CFG_READ_CURRENT, num, vol->config_page,
			      mpt->raid_page0_len, MPT_WAITOK, 5000) != 0) {
		mpt_prt(mpt, "mpt_refresh_raid_vol: Failed to read RAID Vol Page(%d)\n", num);
		return;
	}
	vol->flags |= RVOL_ACTIVE;
	struct mpt_raid_vol_page0 *p = vol_page(vol);
	u_int n = vol_members(mpt, vol);
	for (u_int i = 0; i < n; i++) {
		const struct mpt_raid_vol_member *m = vol_member(vol, i);
		struct mpt_rdisk *disk = disk_by_num(mpt, m->PhysDiskNum, "RAID Vol Page");
		if (disk == nullptr)
			continue;
		// This is where a disk learns its volume and position, which the printers use later. Both
		// are taken from the volume's page, since the disk's own page isn't consulted for them.
		disk->volume = vol;
		disk->member_number = m->PhysDiskMap;
		// Mirror members are numbered from 1 in the page, so map 1 becomes 0, printed as
		// "Primary", and 2 becomes 1.
		if (p->VolumeType == MPI_RAIDVOL0_VOLUME_TYPE_IM)
			disk->member_number--;
	}
	if (p->VolumeStatusFlags & MPI_RAIDVOL0_STATUS_RESYNC)
		fetch_resync_progress(mpt, vol);
}

namespace {

// Reads a kept IOC page again into its copy (the length it had).
bool reread_ioc_page(struct mpt_softc *mpt, uint8_t *page, uint16_t len)
{
	return mpt_read_cfg_page(mpt, MPT_CFG_READ_CURRENT, 0, page, len, MPT_WAITOK, 5000) == 0;
}

void status_bits(struct mpt_softc *mpt, u_int flags, const char *const *names, u_int count)
{
	for (u_int bit = 0; bit < count; bit++)
		if (flags & (1u << bit))
			mpt_prtc(mpt, "%s", names[bit]);
	mpt_prtc(mpt, " )\n");
}

void report_volume(struct mpt_softc *mpt, struct mpt_rvol *vol)
{
	static const char *const status[] = {" Enabled", " Quiesced", " Re-Syncing", " Inactive"};
	struct mpt_raid_vol_page0 *p = vol_page(vol);
	// Marked before the checks and the printing, so the next pass stays quiet unless an event or
	// another re-read clears the flag.
	vol->flags |= RVOL_CURRENT;
	mpt_vol_prt(mpt, vol, "%s - %s\n", mpt_vol_type(vol), mpt_vol_state(vol));
	mpt_verify_mwce(mpt, vol);
	if (p->VolumeStatusFlags != 0) {
		mpt_vol_prt(mpt, vol, "Status (");
		status_bits(mpt, p->VolumeStatusFlags, status, 4);
	}
	if (!(p->VolumeStatusFlags & MPI_RAIDVOL0_STATUS_RESYNC))
		return;
	mpt_verify_resync_rate(mpt, vol);
	if (p->ResyncRate != 0) {
		// Scales 0 to 255 to thousandths of a percent: a rate of 128 gives 12800000 / 255 = 50196,
		// printed as 50.196%.
		u_int prio = p->ResyncRate * 100000u / 255;
		mpt_vol_prt(mpt, vol, "Rate %d.%d%%\n", prio / 1000, prio % 1000);
	} else {
		mpt_vol_prt(mpt, vol, "%s Priority Re-Sync\n",
			    p->VolumeSettings & MPI_RAIDVOL0_SETTING_PRIORITY_RESYNC ? "High" : "Low");
	}
	mpt_vol_prt(mpt, vol, "%ju of %ju blocks remaining\n",
		    (uintmax_t)vol->sync_progress.blocks_remaining,
		    (uintmax_t)vol->sync_progress.total_blocks);
	// A running resync keeps itself under observation: the timer wakes the thread, refresh_volumes
	// re-reads a resyncing volume even when it is current, and that brings it back here. Once the
	// resync is over the early return ends the cycle.
	mpt_schedule_raid_refresh(mpt);
}

void report_disk(struct mpt_softc *mpt, struct mpt_rdisk *disk)
{
	static const char *const status[] = {" Out-Of-Sync", " Quiesced"};
	disk->flags |= RDISK_CURRENT;
	mpt_disk_prt(mpt, disk, "%s\n", mpt_disk_state(disk));
	u_int flags = disk_page(disk)->PhysDiskStatusFlags;
	if (flags != 0) {
		mpt_disk_prt(mpt, disk, "Status (");
		status_bits(mpt, flags, status, 2);
	}
}

void refresh_disks(struct mpt_softc *mpt)
{
	u_int n = ioc_page3_entries(mpt);
	for (u_int i = 0; i < n; i++) {
		const struct mpt_ioc_page3_disk *e = ioc_page3_disk(mpt, i);
		struct mpt_rdisk *disk = disk_by_num(mpt, e->PhysDiskNum, "IOC Page 3");
		if (disk == nullptr)
			continue;
		// Set even for disks that are then skipped, because report_disks takes an announced disk
		// without this flag as gone.
		disk->flags |= RDISK_REFERENCED;
		// A disk that is both known and current needs no page read; RAID events clear
		// RDISK_CURRENT when something about it changes.
		if ((disk->flags & (RDISK_ACTIVE | RDISK_CURRENT)) == (RDISK_ACTIVE | RDISK_CURRENT))
			continue;
		mpt_refresh_raid_disk(mpt, disk, reinterpret_cast<const uint8_t *>(e));
		disk->flags |= RDISK_ACTIVE;
		// A disk read anew may have to appear on the physical-disk bus, so the thread is asked to
		// scan it after this pass.
		mpt->raid_rescan++;
	}
}

void refresh_volumes(struct mpt_softc *mpt)
{
	u_int n = ioc_page2_entries(mpt);
	for (u_int i = 0; i < n; i++) {
		const struct mpt_ioc_page2_vol *e = ioc_page2_vol(mpt, i);
		if (e->VolumePageNumber >= mpt->raid_max_volumes) {
			mpt_prt(mpt, "IOC Page 2: VolumePageNumber %u not below MaxVolumes %u, ignored\n",
				e->VolumePageNumber, mpt->raid_max_volumes);
			continue;
		}
		struct mpt_rvol *vol = &mpt->raid_volumes[e->VolumePageNumber];
		vol->flags |= RVOL_REFERENCED;
		if (vol->config_page == nullptr)
			continue;
		const uint32_t steady = RVOL_ACTIVE | RVOL_CURRENT;
		// A resyncing volume is read on every pass, steady or not, since its progress changes
		// without any event.
		if ((vol->flags & steady) != steady ||
		    (vol_page(vol)->VolumeStatusFlags & MPI_RAIDVOL0_STATUS_RESYNC))
			mpt_refresh_raid_vol(mpt, vol, reinterpret_cast<const uint8_t *>(e));
		vol->flags |= RVOL_ACTIVE;
	}
}

int report_volumes(struct mpt_softc *mpt)
{
	int nonopt = 0;
	for (u_int i = 0; i < mpt->raid_max_volumes; i++) {
		struct mpt_rvol *vol = &mpt->raid_volumes[i];
		if (!(vol->flags & RVOL_ACTIVE))
			continue;
		// Announced earlier but absent from the page just read means the volume was removed.
		// Dropping all flags lets it be announced from scratch if its page number comes back.
		if ((vol->flags & (RVOL_ANNOUNCED | RVOL_REFERENCED)) == RVOL_ANNOUNCED) {
			mpt_vol_prt(mpt, vol, "No longer configured\n");
			vol->flags = 0;
			continue;
		}
		if (!(vol->flags & RVOL_ANNOUNCED)) {
			mpt_announce_vol(mpt, vol);
			vol->flags |= RVOL_ANNOUNCED;
		}
		// State 0 is "Optimal". The count is taken before the test for RVOL_CURRENT, so volumes
		// with nothing new to report are still included.
		if (vol_page(vol)->VolumeState != 0)
			nonopt++;
		if (!(vol->flags & RVOL_CURRENT))
			report_volume(mpt, vol);
	}
	return nonopt;
}

void report_disks(struct mpt_softc *mpt)
{
	for (u_int i = 0; i < mpt->raid_max_disks; i++) {
		struct mpt_rdisk *disk = &mpt->raid_disks[i];
		if (!(disk->flags & RDISK_ACTIVE))
			continue;
		if ((disk->flags & (RDISK_ANNOUNCED | RDISK_REFERENCED)) == RDISK_ANNOUNCED) {
			mpt_disk_prt(mpt, disk, "No longer configured\n");
			disk->flags = 0;
			// A vanished disk needs a bus scan as much as a new one, so that CAM drops the target.
			mpt->raid_rescan++;
			continue;
		}
		if (!(disk->flags & RDISK_ANNOUNCED)) {
			mpt_announce_disk(mpt, disk);
			disk->flags |= RDISK_ANNOUNCED;
		}
		if (!(disk->flags & RDISK_CURRENT))
			report_disk(mpt, disk);
	}
}

} // namespace

extern "C" int mpt_refresh_raid_data(struct mpt_softc *mpt)
{
	// Without the two pages the controller has no RAID data, which counts as success: returning an
	// error would make the thread retry by timer.
	if (mpt->ioc_page2 == nullptr || mpt->ioc_page3 == nullptr)
		return 0;
	// The references are cleared before the pages are read again, and whatever the new pages list
	// gets its flag back. What stays unmarked has disappeared.
	for (u_int i = 0; i < mpt->raid_max_disks; i++)
		mpt->raid_disks[i].flags &= ~RDISK_REFERENCED;
	for (u_int i = 0; i < mpt->raid_max_volumes; i++)
		mpt->raid_volumes[i].flags &= ~RVOL_REFERENCED;
	if (!reread_ioc_page(mpt, mpt->ioc_page3, mpt->ioc_page3_len)) {
		mpt_prt(mpt, "mpt_refresh_raid_data: Failed to read IOC Page 3\n");
		return -1;
	}
	refresh_disks(mpt);
	if (!reread_ioc_page(mpt, mpt->ioc_page2, mpt->ioc_page2_len)) {
		mpt_prt(mpt, "mpt_refresh_raid_data: Failed to read IOC Page 2\n");
		return -1;
	}
	refresh_volumes(mpt);
	// Reporting waits until both refreshes are done, because a volume's announcement prints its
	// members' disk pages and a disk's messages name its volume.
	int nonopt = report_volumes(mpt);
	report_disks(mpt);
	// Stored after a complete pass, so a failed read leaves the sysctl showing the last full
	// count.
	mpt->raid_nonopt_volumes = nonopt;
	return 0;
}

// ---- Events, timer, thread --------------------------------------------------

extern "C" void mpt_raid_wakeup(struct mpt_softc *mpt)
{
	// The counter keeps a wakeup that arrives while the thread is busy or not yet running; wakeup
	// alone reaches only a sleeper. The address of the raid_volumes field is the sleep channel, so
	// it works before the table is allocated.
	mpt->raid_wakeup++;
	wakeup(&mpt->raid_volumes);
}

extern "C" void mpt_raid_timer(void *arg)
{
	mpt_raid_wakeup(static_cast<struct mpt_softc *>(arg));
}

extern "C" void mpt_schedule_raid_refresh(struct mpt_softc *mpt)
{
	// Resetting a callout replaces the pending one, so several resyncing volumes in one pass still
	// lead to a single timer.
	callout_reset(&mpt->raid_timer, MPT_RAID_REFRESH_SECS * hz, mpt_raid_timer, mpt);
}

namespace {

struct mpt_rvol *event_volume(struct mpt_softc *mpt, u_int id, u_int bus)
{
	for (u_int i = 0; i < mpt->raid_max_volumes; i++) {
		struct mpt_rvol *vol = &mpt->raid_volumes[i];
		if ((vol->flags & RVOL_ACTIVE) && vol_page(vol)->VolumeID == id &&
		    vol_page(vol)->VolumeBus == bus)
			return vol;
	}
	return nullptr;
}

void event_prefix(struct mpt_softc *mpt, struct mpt_rvol *vol, struct mpt_rdisk *disk,
		  const uint8_t *d)
{
	// Prints only the start of a line, naming the most specific thing known. With neither disk nor
	// volume the raw bytes are shown, bus before ID, and 0xFF in the disk byte leaves out the
	// disk.
	if (disk != nullptr)
		mpt_disk_prt(mpt, disk, "%s", "");
	else if (vol != nullptr)
		mpt_vol_prt(mpt, vol, "%s", "");
	else if (d[3] != 0xFF)
		mpt_prt(mpt, "Volume(%d:%d:%d): ", d[1], d[0], d[3]);
	else
		mpt_prt(mpt, "Volume(%d:%d): ", d[1], d[0]);
}

} // namespace

extern "C" int mpt_raid_event(struct mpt_softc *mpt, struct mpt_request *, void *reply)
{
	const uint8_t *msg = static_cast<const uint8_t *>(reply);
	// Returning 0 leaves other events to other handlers; 1 is returned once the event has been
	// taken here.
	if (mpt_rd4(msg, MPT_EVENT_CODE) != MPT_RAID_EVENT)
		return 0;
	// The data starts with volume ID, bus, reason and disk number, with two sense bytes following
	// that are used for SMART reports.
	const uint8_t *d = msg + MPT_EVENT_DATA;
	u_int reason = d[2], num = d[3];
	struct mpt_rvol *vol = event_volume(mpt, d[0], d[1]);
	struct mpt_rdisk *disk = nullptr;
	if (num != 0xFF) {
		disk = disk_by_num(mpt, num, "RAID event");
		// A disk that isn't active has no page read yet, so its name would be made of zeros; the
		// event is then printed from its raw bytes.
		if (disk != nullptr && !(disk->flags & RDISK_ACTIVE))
			disk = nullptr;
	}
	bool print = true;
	switch (reason) {
	// Changed settings or membership make the old announcement stale, so the volume is both
	// announced and reported again by the next pass.
	case 2:
	case 4:
		mpt->raid_rescan++;
		if (vol != nullptr)
			vol->flags &= ~(RVOL_ANNOUNCED | RVOL_CURRENT);
		break;
	case 3:
		if (vol != nullptr) {
			// The first status change is printed and marks the volume for a new report. Further
			// ones arriving before the thread gets to it find the flag already clear and stay
			// silent.
			if (vol->flags & RVOL_CURRENT)
				vol->flags &= ~RVOL_CURRENT;
			else
				print = false;
		}
		break;
	case 5:
	case 6:
	case 9:
		mpt->raid_rescan++;
		break;
	case 7:
	case 8:
		mpt->raid_rescan++;
		if (disk != nullptr)
			disk->flags &= ~RDISK_CURRENT;
		break;
	default:
		break;
	}
	if (print) {
		event_prefix(mpt, vol, disk, d);
		if (reason >= 12)
			mpt_prtc(mpt, "Unhandled RaidEvent %#x\n", reason);
		else
			mpt_prtc(mpt, "%s\n", raid_event_texts[reason]);
		if (reason == 10) {
			if (disk != nullptr)
				mpt_disk_prt(mpt, disk, "%s", "");
			else
				mpt_prt(mpt, "Volume(%d:%d:%d: ", d[1], d[0], d[3]);
			mpt_prtc(mpt, "ASC 0x%x, ASCQ 0x%x)\n", d[4], d[5]);
		}
	}
	// Even an event with an unknown reason wakes the thread, which reads the pages again and finds
	// out for itself what changed.
	mpt_raid_wakeup(mpt);
	return 1;
}

extern "C" void mpt_cam_rescan_callback(struct cam_periph *, union ccb *ccb)
{
	// Frees the path and the CCB that rescan_physdisk_bus allocated; they belong to CAM from
	// xpt_action until this runs.
	xpt_free_path(ccb->ccb_h.path);
	xpt_free_ccb(ccb);
}

namespace {

void rescan_physdisk_bus(struct mpt_softc *mpt)
{
	// Cleared before the scan is started, so that a request made by an event meanwhile leads to
	// another scan.
	mpt->raid_rescan = 0;
	union ccb *ccb = xpt_alloc_ccb();
	struct xpt_path *path = nullptr;
	cam_call c(mpt);
	if (mpt->phydisk_sim == nullptr ||
	    xpt_create_path(&path, xpt_periph, cam_sim_path(mpt->phydisk_sim),
			    CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) != CAM_REQ_CMP) {
		xpt_free_ccb(ccb);
		mpt_prt(mpt, "Unable to rescan RAID Bus!\n");
		return;
	}
	xpt_setup_ccb(&ccb->ccb_h, path, 5);
	ccb->ccb_h.func_code = XPT_WHOLE_BUS_SCAN;
	ccb->ccb_h.cbfcnp = mpt_cam_rescan_callback;
	ccb->crcn.flags = 0;
	xpt_action(ccb);
}

void release_physdisk_bus(struct mpt_softc *mpt, int run)
{
	if (mpt->phydisk_sim == nullptr)
		return;
	cam_call c(mpt);
	xpt_release_simq(mpt->phydisk_sim, run);
}

} // namespace

extern "C" void mpt_raid_thread_loop(struct mpt_softc *mpt)
{
	mpt->mpt_locked = 1;
	bool first = true;
	while (!mpt->stop_raid) {
		if (mpt->raid_wakeup == 0) {
			// The flag is given up for the sleep so that others may work on the controller. The
			// jump back to the loop test then looks at stop_raid before anything else.
			mpt->mpt_locked = 0;
			tsleep(&mpt->raid_volumes, MPT_RAID_PRI, "idle", 0);
			mpt->mpt_locked = 1;
			continue;
		}
		// Cleared ahead of the refresh: a wakeup that comes in during it sets the counter again
		// and causes another pass.
		mpt->raid_wakeup = 0;
		// After a failed read the thread neither releases the bus nor scans; the timer brings it
		// back to try again.
		if (mpt_refresh_raid_data(mpt) != 0) {
			mpt_schedule_raid_refresh(mpt);
			continue;
		}
		// Commands for member disks are let through only after a first good refresh, since
		// mpt_map_physdisk refuses disks that aren't active yet.
		if (first) {
			first = false;
			release_physdisk_bus(mpt, 1);
		}
		if (mpt->raid_rescan != 0)
			rescan_physdisk_bus(mpt);
	}
	// Stopped before any refresh: the bus frozen at attach is let go.
	if (first)
		release_physdisk_bus(mpt, 0);
	// Clearing the pointer is the signal mpt_terminate_raid_thread waits for, so it comes after
	// the last use of the tables.
	mpt->raid_thread = nullptr;
	wakeup(&mpt->raid_thread);
	mpt->mpt_locked = 0;
}

extern "C" void mpt_raid_thread(void *arg)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(arg);
	// Giant is held for the whole life of the loop, but tsleep drops it while the thread sleeps
	// and takes it back on waking.
	mtx_lock(&Giant);
	mpt_raid_thread_loop(mpt);
	mtx_unlock(&Giant);
	kthread_exit(0);
}

extern "C" int mpt_spawn_raid_thread(struct mpt_softc *mpt)
{
	mpt->stop_raid = 0;
	// The physical-disk bus is frozen before the thread exists, because the thread's first refresh
	// is what releases it. If the thread can't be created, the freeze is undone right here.
	if (mpt->phydisk_sim != nullptr) {
		cam_call c(mpt);
		xpt_freeze_simq(mpt->phydisk_sim, 1);
	}
	int error = kthread_create(mpt_raid_thread, mpt, &mpt->raid_thread, 0, 0, "mpt_raid%d",
				   mpt->unit);
	if (error != 0) {
		release_physdisk_bus(mpt, 0);
		mpt_prt(mpt, "Unable to spawn RAID thread!\n");
	}
	return error;
}

extern "C" void mpt_terminate_raid_thread(struct mpt_softc *mpt)
{
	if (mpt->raid_thread == nullptr)
		return;
	mpt->stop_raid = 1;
	// The counter needn't be raised: the loop tests stop_raid after every sleep. A refresh already
	// under way is finished first.
	wakeup(&mpt->raid_volumes);
	mpt->mpt_locked = 0;
	// Tested in a loop, as a wakeup alone doesn't prove that the thread has ended.
	while (mpt->raid_thread != nullptr)
		tsleep(&mpt->raid_thread, MPT_RAID_PRI, "thtrm", 0);
	mpt->mpt_locked = 1;
}

// ---- Settings ---------------------------------------------------------------

extern "C" int mpt_raid_set_vol_mwce(struct mpt_softc *mpt, int mwce)
{
	if (mwce == mpt->raid_mwce_setting)
		return 0;
	int old = mpt->raid_mwce_setting;
	mpt->raid_mwce_setting = mwce;
	for (u_int i = 0; i < mpt->raid_max_volumes; i++) {
		struct mpt_rvol *vol = &mpt->raid_volumes[i];
		if (!(vol->flags & RVOL_ACTIVE))
			continue;
		struct mpt_raid_vol_page0 *p = vol_page(vol);
		// In this mode a regular shutdown turns caching off. Finding a resync with caching on, at
		// the first choice since the controller attached, therefore suggests that the last
		// shutdown didn't get that far.
		if (old == MPT_RAID_MWCE_NC && mwce == MPT_RAID_MWCE_REBUILD_ONLY &&
		    !mpt->raid_mwce_chosen && (p->VolumeStatusFlags & MPI_RAIDVOL0_STATUS_RESYNC) &&
		    (p->VolumeSettings & MPI_RAIDVOL0_SETTING_WRITE_CACHING))
			mpt_vol_prt(mpt, vol,
				    "WARNING - Unsafe shutdown detected.  Suggest full resync.\n");
		mpt_verify_mwce(mpt, vol);
	}
	mpt->raid_mwce_chosen = 1;
	return 0;
}

extern "C" int mpt_raid_set_vol_resync_rate(struct mpt_softc *mpt, u_int rate)
{
	mpt->raid_resync_rate = (int)rate;
	for (u_int i = 0; i < mpt->raid_max_volumes; i++)
		if (mpt->raid_volumes[i].flags & RVOL_ACTIVE)
			mpt_verify_resync_rate(mpt, &mpt->raid_volumes[i]);
	return 0;
}

extern "C" void mpt_adjust_queue_depth(struct mpt_softc *mpt, struct mpt_rvol *vol,
				       struct xpt_path *path)
{
	union ccb crs;
	memset(&crs, 0, sizeof(crs));
	xpt_setup_ccb(&crs.ccb_h, path, 5);
	crs.ccb_h.func_code = XPT_REL_SIMQ;
	// Changes just the number of commands CAM may have outstanding on the path. The path still
	// belongs to the caller, and a refusal is printed but not returned.
	crs.crs.release_flags = RELSIM_ADJUST_OPENINGS;
	crs.crs.openings = (uint32_t)mpt->raid_queue_depth;
	{
		cam_call c(mpt);
		xpt_action(&crs);
	}
	if ((crs.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP)
		mpt_vol_prt(mpt, vol, "mpt_adjust_queue_depth failed with CAM status %#x\n",
			    crs.ccb_h.status);
}

extern "C" int mpt_raid_set_vol_queue_depth(struct mpt_softc *mpt, u_int depth)
{
	mpt->raid_queue_depth = (int)depth;
	for (u_int i = 0; i < mpt->raid_max_volumes; i++) {
		struct mpt_rvol *vol = &mpt->raid_volumes[i];
		if (!(vol->flags & RVOL_ACTIVE))
			continue;
		// A rescan the thread's refresh asked for stays asked: this
		// setting has nothing to do with the member disks' bus.
		struct xpt_path *path = nullptr;
		// Starting from an error makes a missing SIM end in the same message as a path that
		// couldn't be created.
		uint32_t status = CAM_REQ_CMP_ERR;
		if (mpt->sim != nullptr) {
			cam_call c(mpt);
			status = xpt_create_path(&path, xpt_periph, cam_sim_path(mpt->sim),
						 vol_page(vol)->VolumeID, 0);
		}
		if (status != CAM_REQ_CMP) {
			mpt_vol_prt(mpt, vol, "Unable to allocate path!\n");
			continue;
		}
		mpt_adjust_queue_depth(mpt, vol, path);
		cam_call c(mpt);
		xpt_free_path(path);
	}
	return 0;
}

extern "C" void mpt_raid_async(void *arg, uint32_t code, struct xpt_path *path, void *)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(arg);
	if (code != ev_found_device)
		return;
	target_id_t tgt = xpt_path_target_id(path);
	mpt_lprt(mpt, MPT_PRT_DEBUG, "Callback for %d\n", tgt);
	for (u_int i = 0; i < mpt->raid_max_volumes; i++) {
		struct mpt_rvol *vol = &mpt->raid_volumes[i];
		if ((vol->flags & RVOL_ACTIVE) && vol_page(vol)->VolumeID == tgt) {
			// CAM may call this with the flag in either state, and the cam_call inside
			// mpt_adjust_queue_depth leaves it at 1, so the old value is kept and put back.
			int saved = mpt->mpt_locked;
			mpt->mpt_locked = 1;
			mpt_adjust_queue_depth(mpt, vol, path);
			mpt->mpt_locked = saved;
			break;
		}
	}
}

// ---- Sysctls ----------------------------------------------------------------

namespace {

// Runs a setter as the controller's owner, under Giant like all its code.
template <typename F> int as_owner(struct mpt_softc *mpt, F set)
{
	// Remembers whether the caller already held Giant, so that it is released only if it was taken
	// here.
	bool had = mtx_owned(&Giant);
	if (!had)
		mtx_lock(&Giant);
	mpt->mpt_locked = 1;
	int error = set();
	mpt->mpt_locked = 0;
	if (!had)
		mtx_unlock(&Giant);
	return error;
}

// Reads or writes an integer setting; a write of a value inside lo..hi
// goes to the setter.
template <typename F>
int int_setting(struct sysctl_oid *oidp, struct sysctl_req *req, struct mpt_softc *mpt,
		int current, int lo, int hi, F set)
{
	int v = current;
	// Copies the current value out and a new one, if any, into v. A null newptr means a plain
	// read, which ends here without calling the setter.
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v < lo || v > hi)
		return EINVAL;
	return as_owner(mpt, [&] { return set(v); });
}

} // namespace

extern "C" int mpt_raid_sysctl_vol_member_wce(SYSCTL_HANDLER_ARGS)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(arg1);
	// The mask keeps the index within the four names.
	const char *now = mwce_names[mpt->raid_mwce_setting & 3];
	int error = SYSCTL_OUT(req, now, strlen(now) + 1);
	if (error != 0 || req->newptr == nullptr)
		return error;
	size_t size = req->newlen - req->newidx;
	// One byte is reserved for the terminator added below, so up to 19 characters pass; the
	// longest name, "On-During-Rebuild", has 17.
	if (size >= MPT_MWCE_NAME_MAX)
		return EINVAL;
	char name[MPT_MWCE_NAME_MAX];
	error = SYSCTL_IN(req, name, size);
	if (error != 0)
		return error;
	name[size] = '\0';
	for (int i = 0; i < 4; i++)
		if (strcmp(name, mwce_names[i]) == 0)
			return as_owner(mpt, [&] { return mpt_raid_set_vol_mwce(mpt, i); });
	return EINVAL;
}

extern "C" int mpt_raid_sysctl_vol_queue_depth(SYSCTL_HANDLER_ARGS)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(arg1);
	(void)arg2;
	// Depth starts at 1, so a volume can't be left without any openings, whereas the resync rate
	// below accepts 0 as "no change".
	return int_setting(oidp, req, mpt, mpt->raid_queue_depth, 1, 255,
			   [&](int v) { return mpt_raid_set_vol_queue_depth(mpt, (u_int)v); });
}

extern "C" int mpt_raid_sysctl_vol_resync_rate(SYSCTL_HANDLER_ARGS)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(arg1);
	(void)arg2;
	return int_setting(oidp, req, mpt, mpt->raid_resync_rate, 0, 255,
			   [&](int v) { return mpt_raid_set_vol_resync_rate(mpt, (u_int)v); });
}

extern "C" void mpt_raid_sysctl_attach(struct mpt_softc *mpt)
{
	struct sysctl_ctx_list *ctx = device_get_sysctl_ctx(mpt->dev);
	struct sysctl_oid *tree = device_get_sysctl_tree(mpt->dev);
	if (ctx == nullptr || tree == nullptr)
		return;
	SYSCTL_ADD_PROC(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "vol_member_wce",
			CTLTYPE_STRING | CTLFLAG_RW, mpt, 0, mpt_raid_sysctl_vol_member_wce, "A",
			"volume member WCE(On,Off,On-During-Rebuild,NC)");
	SYSCTL_ADD_PROC(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "vol_queue_depth",
			CTLTYPE_INT | CTLFLAG_RW, mpt, 0, mpt_raid_sysctl_vol_queue_depth, "I",
			"default volume queue depth");
	SYSCTL_ADD_PROC(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "vol_resync_rate",
			CTLTYPE_INT | CTLFLAG_RW, mpt, 0, mpt_raid_sysctl_vol_resync_rate, "I",
			"volume resync priority (0 == NC, 1 - 255)");
	// Reads the softc field directly, so it shows the result of the last completed refresh and
	// starts none.
	SYSCTL_ADD_INT(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "nonoptimal_volumes", CTLFLAG_RD,
		       &mpt->raid_nonopt_volumes, 0, "number of nonoptimal volumes");
}

// ---- Personality ------------------------------------------------------------

extern "C" int mpt_raid_probe(struct mpt_softc *mpt)
{
	if (mpt->ioc_page2 == nullptr ||
	    reinterpret_cast<struct mpt_ioc_page2 *>(mpt->ioc_page2)->MaxPhysDisks == 0)
		return ENODEV;
	return 0;
}

extern "C" int mpt_raid_attach(struct mpt_softc *mpt)
{
	// Comes first because each failure below ends in mpt_raid_detach, which stops this timer.
	callout_init(&mpt->raid_timer, 0);
	int error = mpt_register_handler(mpt, 0, mpt_raid_reply_handler, &raid_handler_id);
	if (error != 0) {
		mpt_prt(mpt, "Unable to register RAID haandler!\n");
		mpt_raid_detach(mpt);
		return error;
	}
	error = mpt_spawn_raid_thread(mpt);
	if (error != 0) {
		mpt_raid_detach(mpt);
		return error;
	}
	set_async(mpt, ev_found_device);
	mpt_raid_sysctl_attach(mpt);
	return 0;
}

extern "C" int mpt_raid_enable(struct mpt_softc *)
{
	return 0;
}

extern "C" void mpt_raid_ioc_reset(struct mpt_softc *, int) {}

extern "C" void mpt_raid_detach(struct mpt_softc *mpt)
{
	callout_stop(&mpt->raid_timer);
	// The thread has to end before the reply handler is removed, as it may be waiting for an
	// action whose reply comes through that handler.
	mpt_terminate_raid_thread(mpt);
	if (raid_handler_id != MPT_HANDLER_ID_NONE)
		mpt_deregister_handler(mpt, 0, mpt_raid_reply_handler, raid_handler_id);
	set_async(mpt, 0);
}

extern "C" void mpt_raid_shutdown(struct mpt_softc *mpt)
{
	if (mpt->raid_mwce_setting != MPT_RAID_MWCE_REBUILD_ONLY)
		return;
	// Rebuild-only is turned into plain off before the check, so caching is switched off at once;
	// the rebuild-only rule would leave it on during a resync and would need two passes to act.
	mpt->raid_mwce_setting = MPT_RAID_MWCE_OFF;
	for (u_int i = 0; i < mpt->raid_max_volumes; i++)
		mpt_verify_mwce(mpt, &mpt->raid_volumes[i]);
}

// ---- Operations for the core and the SIM ------------------------------------

extern "C" int mpt_is_raid_volume(struct mpt_softc *mpt, int tgt)
{
	// Looks in the copy of IOC page 2, not in the volume table, so the answer doesn't depend on
	// the thread having refreshed the volumes. Without a page the count is 0 and so is the answer.
	u_int n = ioc_page2_entries(mpt);
	for (u_int i = 0; i < n; i++)
		if (ioc_page2_vol(mpt, i)->VolumeID == tgt)
			return 1;
	return 0;
}

extern "C" int mpt_map_physdisk(struct mpt_softc *mpt, union ccb *ccb, target_id_t *tgt)
{
	target_id_t id = ccb->ccb_h.target_id;
	// The target on the physical-disk bus is an index into the disk table, and the page kept there
	// gives the ID the disk really has. On failure the output is left untouched.
	if (id < mpt->raid_max_disks && (mpt->raid_disks[id].flags & RDISK_ACTIVE)) {
		*tgt = disk_page(&mpt->raid_disks[id])->PhysDiskID;
		return 0;
	}
	mpt_lprt(mpt, MPT_PRT_DEBUG1, "mpt_map_physdisk(%d) - Not Active\n", id);
	return -1;
}

// Sizes the tables from IOC page 2, which must have been read. On failure whatever was allocated
// stays in the softc, and the caller releases it with mpt_raid_free_mem.
extern "C" int mpt_raid_alloc_mem(struct mpt_softc *mpt)
{
	const struct mpt_ioc_page2 *p2 = reinterpret_cast<struct mpt_ioc_page2 *>(mpt->ioc_page2);
	u_int maxvol = p2->MaxVolumes, maxdisk = p2->MaxPhysDisks;
	mpt->raid_volumes = static_cast<struct mpt_rvol *>(
	    malloc(maxvol * sizeof(struct mpt_rvol), M_DEVBUF, M_NOWAIT | M_ZERO));
	// A null result is an error only if something was asked for; a controller with no volumes goes
	// on with an empty table.
	if (maxvol != 0 && mpt->raid_volumes == nullptr) {
		mpt_prt(mpt, "Could not allocate RAID volume data\n");
		return ENOMEM;
	}
	// Set before the pages are allocated, so that a failure partway lets mpt_raid_free_mem walk
	// the table; the entries not reached are null.
	mpt->raid_max_volumes = maxvol;
	// Room for the fixed part and one entry for each disk the controller can have, the most
	// members a volume page could list. vol_members computes its limit from this length.
	mpt->raid_page0_len = maxdisk * sizeof(struct mpt_raid_vol_member) +
			      sizeof(struct mpt_raid_vol_page0);
	for (u_int i = 0; i < maxvol; i++) {
		uint8_t *page = static_cast<uint8_t *>(
		    malloc(mpt->raid_page0_len, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (page == nullptr) {
			mpt_prt(mpt, "Could not allocate RAID page data\n");
			return ENOMEM;
		}
		mpt->raid_volumes[i].config_page = page;
	}
	mpt->raid_disks = static_cast<struct mpt_rdisk *>(
	    malloc(maxdisk * sizeof(struct mpt_rdisk), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (maxdisk != 0 && mpt->raid_disks == nullptr) {
		mpt_prt(mpt, "Could not allocate RAID disk data\n");
		return ENOMEM;
	}
	mpt->raid_max_disks = maxdisk;
	return 0;
}

extern "C" void mpt_raid_free_mem(struct mpt_softc *mpt)
{
	if (mpt->raid_volumes != nullptr) {
		for (u_int i = 0; i < mpt->raid_max_volumes; i++)
			free(mpt->raid_volumes[i].config_page, M_DEVBUF);
		free(mpt->raid_volumes, M_DEVBUF);
		mpt->raid_volumes = nullptr;
	}
	free(mpt->raid_disks, M_DEVBUF);
	mpt->raid_disks = nullptr;
	free(mpt->ioc_page2, M_DEVBUF);
	free(mpt->ioc_page3, M_DEVBUF);
	mpt->ioc_page2 = nullptr;
	mpt->ioc_page3 = nullptr;
	mpt->ioc_page2_len = 0;
	mpt->ioc_page3_len = 0;
	// With the maximums at 0 the loops over volumes and disks do nothing, and disk_by_num refuses
	// every number, so the null tables are not touched.
	mpt->raid_max_volumes = 0;
	mpt->raid_max_disks = 0;
}

namespace {

void print_capabilities(struct mpt_softc *mpt, const uint8_t *p2)
{
	// The offsets up to 11 used here are covered by the 12-byte minimum that read_ioc_page demands
	// of page 2.
	uint32_t caps = mpt_rd4(p2, 4);
	if (caps == 0)
		return;
	static const struct {
		int bit;
		const char *name;
	} names[] = {{0, " RAID-0"},  {1, " RAID-1E"}, {2, " RAID-1"},
		     {29, " SES"},    {30, " SAFTE"},  {31, " Multi-Channel-Arrays"}};
	mpt_prt(mpt, "Capabilities: (");
	for (const auto &n : names)
		if (caps & (1u << n.bit))
			mpt_prtc(mpt, "%s", n.name);
	mpt_prtc(mpt, " )\n");
	// Bits 0 to 2 are the RAID levels; without any of them the volume and member counts have no
	// meaning and are left out.
	if (caps & 0x7) {
		mpt_prt(mpt, "%d Active Volume%s(%d Max)\n", p2[8], p2[8] == 1 ? " " : "s ", p2[9]);
		mpt_prt(mpt, "%d Hidden Drive Member%s(%d Max)\n", p2[10], p2[10] == 1 ? " " : "s ",
			p2[11]);
	}
}

// Reads one IOC page into a fresh copy of its length: 0 or an error.
int read_ioc_page(struct mpt_softc *mpt, int number, uint8_t **out, uint16_t *out_len)
{
	uint8_t hdr[4];
	int error = mpt_read_cfg_header(mpt, MPI_CONFIG_PAGETYPE_IOC, number, 0, hdr, MPT_NOSLEEP,
					5000);
	// Page 2's header tells whether there is RAID at all; once there is,
	// a page 3 header that cannot be had is an I/O error, whatever the cause.
	if (error != 0)
		return number == 2 ? error : EIO;
	if (number == 2)
		mpt_lprt(mpt, MPT_PRT_DEBUG, "IOC Page 2 Header: ver %x, len %zx, num %x, type %x\n",
			 hdr[0], (size_t)hdr[1] * 4, hdr[2], hdr[3]);
	else
		mpt_lprt(mpt, MPT_PRT_DEBUG, "IOC Page 3 Header: %x %x %x %x\n", hdr[0], hdr[1],
			 hdr[2], hdr[3]);
	// A page shorter than its header (or than the fields read) is no page.
	size_t len = (size_t)hdr[1] * 4;
	if (len < (number == 2 ? 12u : 4u)) {
		mpt_prt(mpt, "IOC Page %d too short (%zu bytes)\n", number, len);
		return EIO;
	}
	uint8_t *page = static_cast<uint8_t *>(malloc(len, M_DEVBUF, M_NOWAIT | M_ZERO));
	if (page == nullptr) {
		mpt_prt(mpt, "unable to allocate memory for IOC page %d\n", number);
		return ENOMEM;
	}
	memcpy(page, hdr, 4);
	if (mpt_read_cfg_page(mpt, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, 0, page, len, MPT_NOSLEEP,
			      5000) != 0) {
		mpt_prt(mpt, "failed to read IOC Page %d\n", number);
		free(page, M_DEVBUF);
		return EIO;
	}
	*out = page;
	*out_len = (uint16_t)len;
	return 0;
}

} // namespace

// IOC page 2 sizes the RAID volume and disk tables; page 3 lists the
// hidden member disks. Any failure leaves no RAID data at all.
extern "C" int mpt_read_config_info_ioc(struct mpt_softc *mpt)
{
	// Drops what an earlier configuration left, since the counts and lengths may differ this time
	// and the new pointers would overwrite the old ones.
	mpt_raid_free_mem(mpt);
	int error = read_ioc_page(mpt, 2, &mpt->ioc_page2, &mpt->ioc_page2_len);
	// EINVAL on the page 2 header means the controller has no such page and so no RAID. That is an
	// ordinary case, and nothing has been allocated yet.
	if (error == EINVAL)
		return 0;
	if (error != 0) {
		mpt_raid_free_mem(mpt);
		return error;
	}
	print_capabilities(mpt, mpt->ioc_page2);
	error = mpt_raid_alloc_mem(mpt);
	if (error != 0) {
		mpt_raid_free_mem(mpt);
		return error;
	}
	error = read_ioc_page(mpt, 3, &mpt->ioc_page3, &mpt->ioc_page3_len);
	if (error != 0) {
		mpt_raid_free_mem(mpt);
		return error;
	}
	// If the thread isn't running yet, the raised counter waits for it and makes its first turn a
	// refresh.
	mpt_raid_wakeup(mpt);
	return 0;
}
