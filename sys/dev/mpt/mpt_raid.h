/*
 * Fixes the byte layout of the pages and messages exchanged with the controller, and the driver's
 * own volume and disk records built from them. The page structs are overlaid on raw buffers, so
 * the static_asserts pin the offsets and sizes the code relies on, and a field that moves stops
 * the build. In the declared calls, mpt_refresh_raid_data covers the whole controller, while
 * mpt_refresh_raid_vol and mpt_refresh_raid_disk each take one record and the raw page entry it
 * belongs to. RAID Actions go out through mpt_issue_raid_req, and a result has its own small
 * struct. The C linkage block gives the personality's entry points and helpers unmangled names.
 */
#pragma once
// Integrated RAID on Fusion-MPT controllers: the volume and member-disk
// records, the RAID pages and the RAID Action message as the IOC lays
// them out, and the calls the core, the configuration code and the CAM
// SIM make into the "mpt_raid" personality.

#include "dev/mpt/mpt.h"
#include "cam/cam.h"
#include "sys/sysctl.h"

// Only pointers to these types appear below, so forward declarations are enough and an includer
// need not have their full definitions.
union ccb;
struct xpt_path;
struct cam_periph;

// IOC page 2 (RAID capabilities) and its active-volume entries.
struct mpt_ioc_page2 {
	uint8_t header[4];
	uint32_t CapabilitiesFlags;
	uint8_t NumActiveVolumes;
	uint8_t MaxVolumes;
	uint8_t NumActivePhysDisks;
	uint8_t MaxPhysDisks;
};
// The count follows a 4-byte header and one 32-bit word: 4 + 4 = 8. The four one-byte counts then
// bring the fixed part to 12 bytes.
static_assert(__builtin_offsetof(struct mpt_ioc_page2, NumActiveVolumes) == 8);
static_assert(__builtin_offsetof(struct mpt_ioc_page2, MaxVolumes) == 9);
static_assert(__builtin_offsetof(struct mpt_ioc_page2, MaxPhysDisks) == 11);
static_assert(sizeof(struct mpt_ioc_page2) == 12);
struct mpt_ioc_page2_vol {
	uint8_t VolumeID;
	uint8_t VolumeBus;
	uint8_t VolumeIOC;
	uint8_t VolumePageNumber;
	uint8_t VolumeType;
	uint8_t Flags;
	uint16_t Reserved;
};
// An entry is 8 bytes, so entry n of an array of them starts 8 * n bytes in. A changed size would
// shift each entry after the first.
static_assert(sizeof(struct mpt_ioc_page2_vol) == 8);
static_assert(__builtin_offsetof(struct mpt_ioc_page2_vol, VolumePageNumber) == 3);

// IOC page 3 (hidden member disks) and its entries.
struct mpt_ioc_page3 {
	uint8_t header[4];
	uint8_t NumPhysDisks;
	uint8_t Reserved[3];
};
// The three reserved bytes pad the single count to a 4-byte boundary, so the fixed part is 8 bytes
// and its 4-byte disk entries stay aligned.
static_assert(sizeof(struct mpt_ioc_page3) == 8);
struct mpt_ioc_page3_disk {
	uint8_t PhysDiskID;
	uint8_t PhysDiskBus;
	uint8_t PhysDiskIOC;
	uint8_t PhysDiskNum;
};
static_assert(sizeof(struct mpt_ioc_page3_disk) == 4);

// RAID Volume Page 0: the fixed part and the member entries behind it.
struct mpt_raid_vol_page0 {
	uint8_t header[4];
	uint8_t VolumeID;
	uint8_t VolumeBus;
	uint8_t VolumeIOC;
	uint8_t VolumeType;
	uint8_t VolumeStatusFlags;
	uint8_t VolumeState;
	uint16_t Reserved1;
	uint16_t VolumeSettings;
	uint8_t HotSparePool;
	uint8_t Reserved2;
	uint32_t MaxLBA;
	uint32_t MaxLBAHigh;
	uint32_t StripeSize;
	uint32_t Reserved3[2];
	uint8_t NumPhysDisks;
	uint8_t DataScrubRate;
	uint8_t ResyncRate;
	uint8_t InactiveStatus;
};
static_assert(__builtin_offsetof(struct mpt_raid_vol_page0, VolumeID) == 4);
static_assert(__builtin_offsetof(struct mpt_raid_vol_page0, VolumeType) == 7);
static_assert(__builtin_offsetof(struct mpt_raid_vol_page0, VolumeStatusFlags) == 8);
static_assert(__builtin_offsetof(struct mpt_raid_vol_page0, VolumeState) == 9);
static_assert(__builtin_offsetof(struct mpt_raid_vol_page0, VolumeSettings) == 12);
static_assert(__builtin_offsetof(struct mpt_raid_vol_page0, HotSparePool) == 14);
// After the one-byte fields and MaxLBA at 16, the words run to 0x24 = 36, where the member count
// sits. The fixed part ends at 0x28.
static_assert(__builtin_offsetof(struct mpt_raid_vol_page0, NumPhysDisks) == 0x24);
static_assert(__builtin_offsetof(struct mpt_raid_vol_page0, ResyncRate) == 0x26);
static_assert(sizeof(struct mpt_raid_vol_page0) == 0x28);
struct mpt_raid_vol_member {
	uint8_t Reserved[2];
	uint8_t PhysDiskMap;
	uint8_t PhysDiskNum;
};
// With the entries starting at 0x28, member i has its PhysDiskNum at 0x28 + 4 * i + 3, which is
// 0x2F for member 1.
static_assert(sizeof(struct mpt_raid_vol_member) == 4);

// The types are plain numbers to compare for equality, with 0 a real type. The STATUS and SETTING
// values below are single bits that can be combined and have to be tested with a mask.
#define MPI_RAIDVOL0_VOLUME_TYPE_IS 0
#define MPI_RAIDVOL0_VOLUME_TYPE_IME 1
#define MPI_RAIDVOL0_VOLUME_TYPE_IM 2
#define MPI_RAIDVOL0_STATUS_ENABLED 0x01
#define MPI_RAIDVOL0_STATUS_QUIESCED 0x02
#define MPI_RAIDVOL0_STATUS_RESYNC 0x04
#define MPI_RAIDVOL0_STATUS_INACTIVE 0x08
#define MPI_RAIDVOL0_SETTING_WRITE_CACHING 0x0001
#define MPI_RAIDVOL0_SETTING_OFFLINE_SMART 0x0002
#define MPI_RAIDVOL0_SETTING_AUTO_CONFIG 0x0004
#define MPI_RAIDVOL0_SETTING_PRIORITY_RESYNC 0x0008

// RAID Physical Disk Page 0.
#define MPT_RDISK_PAGE_SIZE 120
struct mpt_raid_disk_page0 {
	uint8_t header[4];
	uint8_t PhysDiskID;
	uint8_t PhysDiskBus;
	uint8_t PhysDiskIOC;
	uint8_t PhysDiskNum;
	uint8_t Settings[4];
	uint8_t Reserved[88];
	// Offset 100 comes from 4 header bytes, 4 address bytes, 4 of settings and 88 reserved. The 18
	// bytes of Rest fill the page up to 120.
	uint8_t PhysDiskStatusFlags;
	uint8_t PhysDiskState;
	uint8_t Rest[18];
};
static_assert(__builtin_offsetof(struct mpt_raid_disk_page0, PhysDiskNum) == 7);
static_assert(__builtin_offsetof(struct mpt_raid_disk_page0, Settings) + 2 == 10);
static_assert(__builtin_offsetof(struct mpt_raid_disk_page0, PhysDiskStatusFlags) == 100);
static_assert(__builtin_offsetof(struct mpt_raid_disk_page0, PhysDiskState) == 101);
static_assert(sizeof(struct mpt_raid_disk_page0) == MPT_RDISK_PAGE_SIZE);
// Byte offset within the disk page, not a pool number: Settings starts at 8, and the assert above
// ties its third byte to 10.
#define MPT_RDISK_HOT_SPARE_POOL 10

// RAID Action request, its reply, and where the reply's result is kept.
#define MPI_FUNCTION_RAID_ACTION 0x15
#define MPI_RAID_ACTION_INDICATOR_STRUCT 0x01
#define MPI_RAID_ACTION_QUIESCE_PHYS_IO 0x06
#define MPI_RAID_ACTION_ENABLE_PHYS_IO 0x07
#define MPI_RAID_ACTION_CHANGE_VOLUME_SETTINGS 0x08
#define MPI_RAID_ACTION_SET_RESYNC_RATE 0x13
struct mpt_raid_action_req {
	uint8_t Action;
	uint8_t Reserved1;
	uint8_t ChainOffset;
	uint8_t Function;
	uint8_t VolumeID;
	uint8_t VolumeBus;
	uint8_t PhysDiskNum;
	uint8_t MsgFlags;
	uint32_t MsgContext;
	uint32_t Reserved2;
	// One 32-bit argument carried in the message itself. Larger data goes through the element
	// formed by the next two fields.
	uint32_t ActionDataWord;
	// Together with Address this is a single simple element: flags in the top byte, length in the
	// low 24 bits. There is room for one only, so the data buffer has to be contiguous in bus
	// space.
	uint32_t FlagsLength;
	// Holds 32 bits even where bus_addr_t is wider, so the buffer must lie below 4 GB.
	uint32_t Address;
};
static_assert(sizeof(struct mpt_raid_action_req) == 28);
static_assert(__builtin_offsetof(struct mpt_raid_action_req, ActionDataWord) == 16);
static_assert(__builtin_offsetof(struct mpt_raid_action_req, FlagsLength) == 20);
#define MPT_RAID_ACTION_FRAME 32
// Byte offsets into the reply frame, unlike the offsets inside mpt_raid_action_result, where the
// data comes first at 0 and the status follows at 16.
#define MPT_RAID_REPLY_ACTION_STATUS 12
#define MPT_RAID_REPLY_ACTION_DATA 24
struct mpt_raid_action_result {
	uint8_t action_data[16];
	uint16_t action_status;
};
static_assert(sizeof(struct mpt_raid_action_result) == 18);

// Volume and member-disk records.
#define RVOL_ACTIVE 0x01
#define RVOL_ANNOUNCED 0x02
#define RVOL_CURRENT 0x04
#define RVOL_REFERENCED 0x08
#define RVOL_WCE_TOGGLED 0x10
struct mpt_rvol {
	// Kept behind a pointer because a volume page grows with its members: two of them need 0x28 +
	// 2 * 4 = 48 bytes. A copied record shares this buffer with the original.
	uint8_t *config_page;
	struct {
		uint64_t total_blocks;
		uint64_t blocks_remaining;
	} sync_progress;
	uint32_t flags;
};

#define RDISK_ACTIVE 0x01
#define RDISK_ANNOUNCED 0x02
#define RDISK_CURRENT 0x04
#define RDISK_REFERENCED 0x08
struct mpt_rdisk {
	// Stored in the record itself, since a disk page has the fixed size of 120 bytes.
	uint8_t config_page[MPT_RDISK_PAGE_SIZE];
	// Refers to a separate volume record, so moving or freeing the volume records leaves this
	// pointer dangling unless it is set again.
	struct mpt_rvol *volume;
	u_int member_number;
	uint32_t flags;
};

// Member write-cache settings.
#define MPT_RAID_MWCE_ON 0
#define MPT_RAID_MWCE_OFF 1
#define MPT_RAID_MWCE_REBUILD_ONLY 2
#define MPT_RAID_MWCE_NC 3

#define MPT_RAID_EVENT 0x0B
// 900 seconds are 15 minutes.
#define MPT_RAID_REFRESH_SECS 900

extern "C" {
extern uint32_t raid_handler_id;
extern struct mpt_personality mpt_raid_personality;

int mpt_raid_probe(struct mpt_softc *mpt);
int mpt_raid_attach(struct mpt_softc *mpt);
int mpt_raid_enable(struct mpt_softc *mpt);
int mpt_raid_event(struct mpt_softc *mpt, struct mpt_request *req, void *reply);
void mpt_raid_ioc_reset(struct mpt_softc *mpt, int type);
void mpt_raid_shutdown(struct mpt_softc *mpt);
void mpt_raid_detach(struct mpt_softc *mpt);

int mpt_raid_reply_handler(struct mpt_softc *mpt, struct mpt_request *req, uint32_t reply_desc,
			   void *reply_frame);
int mpt_raid_reply_frame_handler(struct mpt_softc *mpt, struct mpt_request *req,
				 void *reply_frame);
int mpt_spawn_raid_thread(struct mpt_softc *mpt);
void mpt_terminate_raid_thread(struct mpt_softc *mpt);
void mpt_raid_thread(void *arg);
// The thread's work until it is told to stop (mpt_raid_thread then exits).
void mpt_raid_thread_loop(struct mpt_softc *mpt);
void mpt_raid_timer(void *arg);
void mpt_schedule_raid_refresh(struct mpt_softc *mpt);
void mpt_raid_wakeup(struct mpt_softc *mpt);
void mpt_cam_rescan_callback(struct cam_periph *periph, union ccb *ccb);
void mpt_raid_async(void *arg, uint32_t code, struct xpt_path *path, void *args);

int mpt_refresh_raid_data(struct mpt_softc *mpt);
void mpt_refresh_raid_vol(struct mpt_softc *mpt, struct mpt_rvol *vol, const uint8_t *ioc_vol);
void mpt_refresh_raid_disk(struct mpt_softc *mpt, struct mpt_rdisk *disk,
			   const uint8_t *ioc_disk);
// The buffer is described by addr and len as one piece, matching the single element in
// mpt_raid_action_req. The vol and disk arguments name records, whereas the message carries their
// numbers as bytes.
int mpt_issue_raid_req(struct mpt_softc *mpt, struct mpt_rvol *vol, struct mpt_rdisk *disk,
		       struct mpt_request *req, u_int Action, uint32_t ActionDataWord,
		       bus_addr_t addr, bus_size_t len, int write, int wait);
void mpt_verify_mwce(struct mpt_softc *mpt, struct mpt_rvol *vol);
void mpt_verify_resync_rate(struct mpt_softc *mpt, struct mpt_rvol *vol);
void mpt_adjust_queue_depth(struct mpt_softc *mpt, struct mpt_rvol *vol, struct xpt_path *path);
void mpt_announce_vol(struct mpt_softc *mpt, struct mpt_rvol *vol);
void mpt_announce_disk(struct mpt_softc *mpt, struct mpt_rdisk *disk);
// The format attribute counts parameters from one: fmt is the third and its arguments start at the
// fourth, so the compiler checks each call like a printf.
void mpt_vol_prt(struct mpt_softc *mpt, struct mpt_rvol *vol, const char *fmt, ...)
    __attribute__((format(__printf__, 3, 4)));
void mpt_disk_prt(struct mpt_softc *mpt, struct mpt_rdisk *disk, const char *fmt, ...)
    __attribute__((format(__printf__, 3, 4)));
const char *mpt_vol_type(struct mpt_rvol *vol);
const char *mpt_vol_state(struct mpt_rvol *vol);
const char *mpt_disk_state(struct mpt_rdisk *disk);
// The text tables by value.
const char *mpt_vol_type_text(u_int type);
const char *mpt_vol_state_text(u_int state);
const char *mpt_disk_state_text(u_int state);
const char *mpt_raid_event_text(u_int reason);

int mpt_raid_set_vol_mwce(struct mpt_softc *mpt, int mwce);
int mpt_raid_set_vol_resync_rate(struct mpt_softc *mpt, u_int rate);
int mpt_raid_set_vol_queue_depth(struct mpt_softc *mpt, u_int depth);
void mpt_raid_sysctl_attach(struct mpt_softc *mpt);
int mpt_raid_sysctl_vol_member_wce(SYSCTL_HANDLER_ARGS);
int mpt_raid_sysctl_vol_queue_depth(SYSCTL_HANDLER_ARGS);
int mpt_raid_sysctl_vol_resync_rate(SYSCTL_HANDLER_ARGS);

int mpt_is_raid_volume(struct mpt_softc *mpt, int tgt);
int mpt_map_physdisk(struct mpt_softc *mpt, union ccb *ccb, target_id_t *tgt);
int mpt_raid_alloc_mem(struct mpt_softc *mpt);
void mpt_raid_free_mem(struct mpt_softc *mpt);
}
