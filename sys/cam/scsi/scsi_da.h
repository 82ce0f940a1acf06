/*
 * Defines the state and entry points that the da driver's sources share. A da_unit holds queued
 * bios, pending CCB headers, geometry and the disk and peripheral pointers, and its links field
 * lets it sit on softc_list. A CCB carries its type and its bio in its own header, so a completion
 * can recover both from the CCB alone.
 */
#pragma once
// The SCSI direct-access disk driver "da": one GEOM disk per
// direct-access lun.

#include "cam/cam_periph.h"
#include "cam/scsi/scsi_all.h"
#include "sys/bio.h"
#include "sys/module.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "sys/taskqueue.h"

struct disk;

enum da_state { DA_STATE_PROBE = 0, DA_STATE_PROBE2 = 1, DA_STATE_NORMAL = 2 };

// These bits belong in da_unit.flags and the DA_Q_ bits in da_unit.quirks; the two sets overlap in
// value, so they must stay in separate words.
#define DA_FLAG_PACK_INVALID 0x001
#define DA_FLAG_PACK_LOCKED 0x004
#define DA_FLAG_PACK_REMOVABLE 0x008
#define DA_FLAG_TAGGED_QUEUING 0x010
#define DA_FLAG_NEED_OTAG 0x020
#define DA_FLAG_WENT_IDLE 0x040
#define DA_FLAG_RETRY_UA 0x080
#define DA_FLAG_OPEN 0x100
#define DA_FLAG_SCTX_INIT 0x200

#define DA_Q_NO_SYNC_CACHE 0x01
#define DA_Q_NO_6_BYTE 0x02
#define DA_Q_NO_PREVENT 0x04

// CCB states, in peripheral-private word 0; the bio is in word 1.
#define DA_CCB_PROBE 0x01
#define DA_CCB_PROBE2 0x02
#define DA_CCB_BUFFER_IO 0x03
#define DA_CCB_WAITING 0x04
#define DA_CCB_DUMP 0x05
#define DA_CCB_TYPE_MASK 0x0F
// Lies outside the type mask so it can be ORed onto a type: 0x13 & DA_CCB_TYPE_MASK gives 0x03,
// DA_CCB_BUFFER_IO. Mask before comparing types.
#define DA_CCB_RETRY_UA 0x10
static inline u_long &da_ccb_state(struct ccb_hdr *h) { return h->periph_priv[0].field; }
static inline struct bio *&da_ccb_bio(struct ccb_hdr *h)
{
	return *(struct bio **)&h->periph_priv[1].ptr;
}

struct da_params {
	uint8_t heads;
	uint32_t cylinders;
	uint8_t secs_per_track;
	uint32_t secsize;
	// 64 bits wide because a 32-bit count of 512-byte sectors would end at 2 TiB.
	uint64_t sectors;
};

struct da_unit {
	struct bio_queue_head bio_queue;
	SLIST_ENTRY(da_unit) links;
	LIST_HEAD(, ccb_hdr) pending_ccbs;
	int state;
	uint32_t flags;
	uint32_t quirks;
	int minimum_cmd_size;
	int ordered_tag_count;
	int outstanding_cmds;
	struct da_params params;
	struct disk *disk;
	union ccb saved_ccb;
	struct task sysctl_task;
	struct sysctl_ctx_list sysctl_ctx;
	struct sysctl_oid *sysctl_tree;
	struct cam_periph *periph;
	char announce_buf[80];
};

struct da_quirk_row {
	struct scsi_inquiry_pattern inq_pat;
	uint32_t quirks;
};
// Checked only where pointers are 4 bytes; elsewhere the first operand is already true.
static_assert(sizeof(void *) != 4 || sizeof(struct da_quirk_row) == 20);

// Bounds the table's declaration, so it must change along with the number of rows.
#define DA_QUIRK_ROWS 39

__BEGIN_DECLS
extern struct periph_driver dadriver;
extern const struct da_quirk_row da_quirk_table[DA_QUIRK_ROWS];
extern int da_retry_count, da_default_timeout;
SLIST_HEAD(da_softc_list, da_unit);
extern struct da_softc_list softc_list;

int da_modevent(module_t mod, int type, void *data);
void dainit(void);
void daasync(void *callback_arg, uint32_t code, struct xpt_path *path, void *arg);
uint32_t daregister(struct cam_periph *periph, void *arg);
void daoninvalidate(struct cam_periph *periph);
void dacleanup(struct cam_periph *periph);
void dastart(struct cam_periph *periph, union ccb *start_ccb);
void dadone(struct cam_periph *periph, union ccb *done_ccb);
int daerror(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags);
int daopen(struct disk *dp);
int daclose(struct disk *dp);
void dastrategy(struct bio *bp);
int dadump(void *arg, void *virtual_, vm_offset_t physical, off_t offset, size_t length);
int dagetcapacity(struct cam_periph *periph);
void daprevent(struct cam_periph *periph, int action);
void dashutdown(void *arg, int howto);
void dasendorderedtag(void *arg);
void dasysctlinit(void *context, int pending);
int da_normalise_cmd_size(int value);
__END_DECLS
