// Device statistics records: carved 17 to a page, listed by priority,
// updated per transaction between two sequence numbers so that readers
// can tell a torn copy.

#include "sys/devicestat.h"
#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/pmap.h"
#include "vm/vm.h"

// Keeps I/O counters for devices and offers them to readers in two ways: a sysctl that copies the
// listed records, and a device node that maps the pages holding them. A driver calls
// devstat_new_entry, brackets its requests with start and end calls, and finishes with
// devstat_remove_entry. Changes to the page list, the record list and the generation are made
// under devstat_mutex, while the transaction calls mark their updates with the sequence pair
// instead. Record pages are never given back, so a pointer into one stays readable after its
// record is removed.
MALLOC_DEFINE(M_DEVSTAT, "devstat", "Device statistics");

#define DEVSTAT_PAGE 4096
// Integer division drops the remainder: 17 holds for records of 228 to 240 bytes, and the tail of
// the page stays unused.
#define statsperpage (DEVSTAT_PAGE / sizeof(struct devstat))
static_assert(statsperpage == 17);

// nfree has to agree with the number of records in stat whose allocated field is 0, since
// devstat_alloc relies on it before it scans the page.
struct statspage {
	TAILQ_ENTRY(statspage) list;
	struct devstat *stat;
	u_int nfree;
};

extern "C" {
struct devstatlist device_statq = STAILQ_HEAD_INITIALIZER(device_statq);
int devstat_num_devs;
long devstat_generation = 1;
int devstat_version = DEVSTAT_VERSION;
int devstat_current_devnumber;
}

static TAILQ_HEAD(, statspage) pagelist = TAILQ_HEAD_INITIALIZER(pagelist);
static struct mtx devstat_mutex;
static int devstat_mutex_ready;

extern "C" d_mmap_t devstat_mmap;

// Readers map the record pages; nothing else is offered.
static struct cdevsw devstat_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = D_NEEDGIANT,
	.d_name = "devstat",
	.d_mmap = devstat_mmap,
};

static struct devstat *devstat_alloc(void)
{
	struct statspage *spp;
	static int once;

	if (!once) {
		make_dev(&devstat_cdevsw, 0, 0, 0, 0400, DEVSTAT_DEVICE_NAME);
		once = 1;
	}
	mtx_lock(&devstat_mutex);
	for (;;) {
		TAILQ_FOREACH(spp, &pagelist, list)
			if (spp->nfree > 0)
				break;
		if (spp != nullptr)
			break;
		// An M_WAITOK malloc may sleep, which is not allowed with the mutex held. The search then
		// starts over, because slots may have been taken or freed meanwhile.
		mtx_unlock(&devstat_mutex);
		struct statspage *spp2 = (struct statspage *)malloc(sizeof(*spp2), M_DEVSTAT,
		    M_ZERO | M_WAITOK);
		spp2->stat = (struct devstat *)malloc(DEVSTAT_PAGE, M_DEVSTAT,
		    M_ZERO | M_WAITOK);
		spp2->nfree = statsperpage;
		mtx_lock(&devstat_mutex);
		// New pages go last, so the page offsets that devstat_mmap serves do not shift for
		// existing pages.
		TAILQ_INSERT_TAIL(&pagelist, spp2, list);
	}
	struct devstat *dsp = spp->stat;
	u_int u;
	// nfree was above 0 and the mutex has been held since, so the scan stops at a free slot before
	// u reaches 17.
	for (u = 0; u < statsperpage; u++, dsp++)
		if (dsp->allocated == 0)
			break;
	spp->nfree--;
	dsp->allocated = 1;
	mtx_unlock(&devstat_mutex);
	return dsp;
}

static void devstat_free(struct devstat *dsp)
{
	struct statspage *spp;

	mtx_assert(&devstat_mutex, MA_OWNED);
	// Clearing the record also zeroes allocated, which is what makes the slot available again, and
	// id, which devstat_remove_entry tests.
	bzero(dsp, sizeof(*dsp));
	TAILQ_FOREACH(spp, &pagelist, list) {
		if (dsp >= spp->stat && dsp < spp->stat + statsperpage) {
			spp->nfree++;
			return;
		}
	}
}

// Listed records keep priorities from increasing along the list: a new
// one goes behind every record of its own or a higher priority.
static void devstat_add_entry(struct devstat *ds, const void *dev_name, int unit_number,
    uint32_t block_size, uint32_t flags, uint32_t device_type, uint32_t priority)
{
	mtx_assert(&devstat_mutex, MA_OWNED);
	devstat_num_devs++;
	struct devstatlist *devstat_head = &device_statq;
	// The count was raised just above, so 1 means the list was empty.
	if (devstat_num_devs == 1) {
		STAILQ_INSERT_TAIL(devstat_head, ds, dev_links);
	} else {
		struct devstat *prev = nullptr, *cur;
		// With priorities 5, 3, 3, 1 and a new 3, the walk stops at cur = 1 with prev on the
		// second 3, and the record goes between them.
		STAILQ_FOREACH(cur, devstat_head, dev_links) {
			if (cur->priority < priority)
				break;
			prev = cur;
		}
		if (prev == nullptr) {
			STAILQ_INSERT_HEAD(devstat_head, ds, dev_links);
		} else if (cur == nullptr) {
			STAILQ_INSERT_TAIL(devstat_head, ds, dev_links);
		} else {
			// Linked by hand between two records; cur exists, so the list's tail pointer stays
			// right.
			ds->dev_links.stqe_next = cur;
			prev->dev_links.stqe_next = ds;
		}
	}
	// Numbers are handed out in order of registration and are not returned when a record is
	// removed.
	ds->device_number = (uint32_t)devstat_current_devnumber++;
	ds->unit_number = unit_number;
	strlcpy(ds->device_name, (const char *)dev_name, DEVSTAT_NAME_LEN);
	ds->block_size = block_size;
	ds->flags = flags;
	ds->device_type = device_type;
	ds->priority = priority;
	binuptime(&ds->creation_time);
	devstat_generation++;
}

extern "C" struct devstat *devstat_new_entry(const void *dev_name, int unit_number,
    uint32_t block_size, uint32_t flags, uint32_t device_type, uint32_t priority)
{
	if (!devstat_mutex_ready) {
		mtx_init(&devstat_mutex, "devstat", nullptr, MTX_DEF);
		devstat_mutex_ready = 1;
	}
	struct devstat *ds = devstat_alloc();
	mtx_lock(&devstat_mutex);
	if (unit_number == -1) {
		// Not listed: known only by its owner's address.
		ds->id = dev_name;
		binuptime(&ds->creation_time);
		// Unlisted records bump the generation too, so a sysctl copy in progress ends with EBUSY
		// even though the list is the same.
		devstat_generation++;
	} else {
		devstat_add_entry(ds, dev_name, unit_number, block_size, flags,
		    device_type, priority);
	}
	mtx_unlock(&devstat_mutex);
	return ds;
}

extern "C" void devstat_remove_entry(struct devstat *ds)
{
	if (ds == nullptr)
		return;
	mtx_lock(&devstat_mutex);
	ds->sequence1++;
	if (ds->id == nullptr) {
		// pp points at the link that leads to the current record, so the first record needs no
		// special case when it is unlinked.
		struct devstat **pp = &STAILQ_FIRST(&device_statq);
		while (*pp != nullptr && *pp != ds)
			pp = &(*pp)->dev_links.stqe_next;
		if (*pp == ds) {
			*pp = ds->dev_links.stqe_next;
			// Removing the last record leaves the tail pointer aimed into it; it must move back to
			// the link now holding null, or the next tail insertion would write into a freed slot.
			if (*pp == nullptr)
				device_statq.stqh_last = pp;
			devstat_num_devs--;
		}
	}
	devstat_free(ds);
	devstat_generation++;
	mtx_unlock(&devstat_mutex);
}

extern "C" void devstat_start_transaction(struct devstat *ds, struct bintime *now)
{
	if (ds == nullptr)
		return;
	ds->sequence1++;
	// An idle device starts a busy period now.
	if (ds->start_count == ds->end_count) {
		if (now != nullptr)
			ds->busy_from = *now;
		else
			binuptime(&ds->busy_from);
	}
	// Raised only after the idle test above, which needs the count from before this request.
	ds->start_count++;
	ds->sequence0++;
}

extern "C" void devstat_start_transaction_bio(struct devstat *ds, struct bio *bp)
{
	if (ds == nullptr)
		return;
	binuptime(&bp->bio_start_time);
	// The stamp stays in the bio, where devstat_end_transaction_bio later uses it as the start of
	// the request.
	devstat_start_transaction(ds, &bp->bio_start_time);
}

extern "C" void devstat_end_transaction(struct devstat *ds, uint32_t bytes,
    devstat_tag_type tag_type, devstat_trans_flags flags, struct bintime *now,
    struct bintime *then)
{
	struct bintime dt, lnow;

	if (ds == nullptr)
		return;
	if (now == nullptr) {
		now = &lnow;
		binuptime(now);
	}
	// sequence1 moves before the counters and sequence0 after them, so the two differ while an
	// update is under way.
	ds->sequence1++;
	ds->bytes[flags] += bytes;
	ds->operations[flags]++;
	if (tag_type != DEVSTAT_TAG_NONE && !(ds->flags & DEVSTAT_NO_ORDERED_TAGS))
		ds->tag_types[tag_type]++;
	if (then != nullptr) {
		dt = *now;
		bintime_sub(&dt, then);
		bintime_add(&ds->duration[flags], &dt);
	}
	// Busy time counts overlapping requests once. Starts at 10 and 12 with ends at 15 and 18 add 5
	// and then 3, giving 8, while the durations are 5 and 6.
	dt = *now;
	bintime_sub(&dt, &ds->busy_from);
	bintime_add(&ds->busy_time, &dt);
	ds->busy_from = *now;
	ds->end_count++;
	ds->sequence0++;
}

extern "C" void devstat_end_transaction_bio(struct devstat *ds, struct bio *bp)
{
	devstat_trans_flags flg;

	if (ds == nullptr)
		return;
	if (bp->bio_cmd == BIO_DELETE)
		flg = DEVSTAT_FREE;
	else if (bp->bio_cmd == BIO_READ)
		flg = DEVSTAT_READ;
	else if (bp->bio_cmd == BIO_WRITE)
		flg = DEVSTAT_WRITE;
	else
		flg = DEVSTAT_NO_DATA;
	// Only the bytes really moved count: a bcount of 4096 with a resid of 512 adds 3584.
	devstat_end_transaction(ds, (uint32_t)(bp->bio_bcount - bp->bio_resid),
	    DEVSTAT_TAG_SIMPLE, flg, nullptr, &bp->bio_start_time);
}

// The generation, then every listed record; EBUSY when the list changes
// while it is copied.
static int sysctl_devstat(SYSCTL_HANDLER_ARGS)
{
	// This snapshot is both the first value the reader gets and the reference for the checks
	// below.
	long mygen = devstat_generation;
	int error = SYSCTL_OUT(req, &mygen, sizeof(mygen));
	if (devstat_num_devs == 0)
		return 0;
	if (error != 0)
		return error;
	mtx_lock(&devstat_mutex);
	struct devstat *nds = STAILQ_FIRST(&device_statq);
	if (mygen != devstat_generation)
		error = EBUSY;
	mtx_unlock(&devstat_mutex);
	if (error != 0)
		return error;
	for (; nds != nullptr; ) {
		error = SYSCTL_OUT(req, nds, sizeof(struct devstat));
		if (error != 0)
			return error;
		// The copy out ran without the mutex, so the record may have been removed meanwhile. Its
		// link is followed only if the generation still matches.
		mtx_lock(&devstat_mutex);
		if (mygen != devstat_generation)
			error = EBUSY;
		else
			nds = STAILQ_NEXT(nds, dev_links);
		mtx_unlock(&devstat_mutex);
		if (error != 0)
			return error;
	}
	return 0;
}

SYSCTL_NODE(_kern, OID_AUTO, devstat, CTLFLAG_RD, nullptr, "Device Statistics");
SYSCTL_PROC(_kern_devstat, OID_AUTO, all, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr, 0,
    sysctl_devstat, "S,devstat", "All devices in the devstat list");
SYSCTL_INT(_kern_devstat, OID_AUTO, numdevs, CTLFLAG_RD, &devstat_num_devs, 0,
    "Number of devices in the devstat list");
SYSCTL_LONG(_kern_devstat, OID_AUTO, generation, CTLFLAG_RD, &devstat_generation, 0,
    "Devstat list generation");
SYSCTL_INT(_kern_devstat, OID_AUTO, version, CTLFLAG_RD, &devstat_version, 0,
    "Devstat list version number");

// Page n of the record pages at offset n * 4096, read-only.
extern "C" int devstat_mmap(struct cdev *, vm_offset_t offset, vm_paddr_t *paddr,
    int nprot)
{
	struct statspage *spp;

	if (nprot != VM_PROT_READ)
		return -1;
	if (offset % DEVSTAT_PAGE != 0)
		return -1;
	TAILQ_FOREACH(spp, &pagelist, list) {
		// Each page passed takes 4096 off the offset: 8192 reaches 0 at the third page. An offset
		// past the last page falls out of the loop and fails.
		if (offset == 0) {
			*paddr = vtophys(spp->stat);
			return 0;
		}
		offset -= DEVSTAT_PAGE;
	}
	return -1;
}

SYSCTL_INT(_debug_sizeof, OID_AUTO, devstat, CTLFLAG_RD, nullptr, sizeof(struct devstat),
    "sizeof(struct devstat)");
