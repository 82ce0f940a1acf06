// XPT_MATCH_DEVICES: the device-tree and driver-list walks, matching each
// record against the caller's patterns and resuming at a saved position.
// A saved position is only taken when its records are found live in the
// tree with the generations it recorded: the pointers come from the caller.

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

// Answers one match request by walking either the bus, target, device and peripheral tree or the
// unit lists of the peripheral drivers. xpt_dev_match checks the request, picks the walk and turns
// its walk_result into the CCB's status. At each record a match function returns flags from this
// enum: the low bits say whether to report the record, the high bits whether to go on below it.
// Reported records are appended through next_result; when that has no room, the walk saves the
// record it could not store and returns WALK_MORE, so that a later request can start there.
enum : uint32_t {
	DM_RET_COPY = 0x01,
	DM_RET_FLAG_MASK = 0x0f,
	DM_RET_NONE = 0x00,
	DM_RET_STOP = 0x10,
	DM_RET_DESCEND = 0x20,
	DM_RET_ERROR = 0x30,
	DM_RET_ACTION_MASK = 0xf0,
};

// WALK_MORE and WALK_CHANGED both complete the CCB with CAM_REQ_CMP, so a caller has to read
// cdm->status to tell a full buffer or a stale position from the end of the list.
enum walk_result { WALK_DONE, WALK_MORE, WALK_CHANGED, WALK_ERROR };

// The compare stops after DEV_IDLEN bytes, so a pattern without a terminator is not read beyond
// that count.
bool name_eq(const char *pattern, const char *name)
{
	return strncmp(pattern, name, DEV_IDLEN) == 0;
}

// Used for a pattern that concerns a deeper level than the record at hand: something below may
// match, so the walk has to descend. An action that was already chosen is kept.
uint32_t lower_level(uint32_t retval)
{
	if ((retval & DM_RET_ACTION_MASK) == DM_RET_NONE)
		retval |= DM_RET_DESCEND;
	return retval;
}

// *stop becomes true once the action is descend, because no later pattern can then change the
// result. While the action is still none the caller's loop must go on: a later pattern may yet ask
// for descent.
uint32_t copy_one(uint32_t retval, bool *stop)
{
	retval |= DM_RET_COPY;
	*stop = (retval & DM_RET_ACTION_MASK) == DM_RET_DESCEND;
	return retval;
}

// No action by now means that no pattern looked at a deeper level, so the subtree can be skipped.
// A matching bus pattern alone gives DM_RET_COPY | DM_RET_STOP, 0x11; with a device pattern beside
// it the result is 0x21 and the walk goes down.
uint32_t finish(uint32_t retval)
{
	if ((retval & DM_RET_ACTION_MASK) == DM_RET_NONE)
		retval |= DM_RET_STOP;
	return retval;
}

// Each flag that is set adds one condition and all of them must hold. Fields whose flag is clear
// are not looked at.
bool bus_fields_match(const struct bus_match_pattern *p, struct xpt_bus *bus)
{
	if ((p->flags & BUS_MATCH_PATH) && p->path_id != bus->path_id)
		return false;
	if ((p->flags & BUS_MATCH_BUS_ID) && p->bus_id != bus->sim->bus_id)
		return false;
	if ((p->flags & BUS_MATCH_UNIT) && p->unit_number != bus->sim->unit_number)
		return false;
	if ((p->flags & BUS_MATCH_NAME) && !name_eq(p->dev_name, bus->sim->sim_name))
		return false;
	return true;
}

uint32_t xptbusmatch(const struct dev_match_pattern *patterns, u_int n, struct xpt_bus *bus)
{
	if (patterns == nullptr || n == 0)
		return DM_RET_DESCEND | DM_RET_COPY;
	uint32_t retval = DM_RET_NONE;
	for (u_int i = 0; i < n; i++) {
		if (patterns[i].type != DEV_MATCH_BUS) {
			retval = lower_level(retval);
			continue;
		}
		const struct bus_match_pattern *p = &patterns[i].pattern.bus_pattern;
		// The "any" value is tested before the fields because it accepts the bus without comparing
		// them, whereas flags of zero accept nothing. The device and peripheral matches follow the
		// same rule.
		if (p->flags != BUS_MATCH_ANY && (p->flags == 0 || !bus_fields_match(p, bus)))
			continue;
		bool stop;
		retval = copy_one(retval, &stop);
		if (stop)
			break;
	}
	return finish(retval);
}

bool dev_fields_match(const struct device_match_pattern *p, struct xpt_device *device)
{
	if ((p->flags & DEV_MATCH_PATH) && p->path_id != device->target->bus->path_id)
		return false;
	if ((p->flags & DEV_MATCH_TARGET) && p->target_id != device->target->target_id)
		return false;
	if ((p->flags & DEV_MATCH_LUN) && p->target_lun != device->lun_id)
		return false;
	if ((p->flags & DEV_MATCH_INQUIRY)) {
		// The caller's strings need not be terminated.
		struct inline_inquiry_pattern pat = p->inq_pat;
		// Terminators are written into the local copy, so the caller's pattern stays as it was.
		// Each array needs room for one byte more than its SID_ size.
		pat.vendor[SID_VENDOR_SIZE] = '\0';
		pat.product[SID_PRODUCT_SIZE] = '\0';
		pat.revision[SID_REVISION_SIZE] = '\0';
		// Zero from the inquiry match means that the data fits the pattern.
		if (scsi_static_inquiry_match(device->inq_data, &pat) != 0)
			return false;
	}
	return true;
}

uint32_t xptdevicematch(const struct dev_match_pattern *patterns, u_int n,
			struct xpt_device *device)
{
	if (patterns == nullptr || n == 0)
		return DM_RET_DESCEND | DM_RET_COPY;
	uint32_t retval = DM_RET_NONE;
	for (u_int i = 0; i < n; i++) {
		if (patterns[i].type == DEV_MATCH_PERIPH) {
			retval = lower_level(retval);
			continue;
		}
		// Bus patterns are passed over here and, unlike lower-level patterns, do not lead to
		// descent. Peripheral patterns are the only ones that concern a level below a device.
		if (patterns[i].type != DEV_MATCH_DEVICE)
			continue;
		const struct device_match_pattern *p = &patterns[i].pattern.device_pattern;
		if (p->flags != DEV_MATCH_ANY && (p->flags == 0 || !dev_fields_match(p, device)))
			continue;
		bool stop;
		retval = copy_one(retval, &stop);
		if (stop)
			break;
	}
	return finish(retval);
}

bool periph_fields_match(const struct periph_match_pattern *p, struct cam_periph *periph)
{
	struct xpt_path *path = periph->path;
	if ((p->flags & PERIPH_MATCH_PATH) && p->path_id != path->bus->path_id)
		return false;
	if ((p->flags & PERIPH_MATCH_TARGET) && p->target_id != xpt_path_target_id(path))
		return false;
	if ((p->flags & PERIPH_MATCH_LUN) && p->target_lun != xpt_path_lun_id(path))
		return false;
	if ((p->flags & PERIPH_MATCH_UNIT) && p->unit_number != periph->unit_number)
		return false;
	if ((p->flags & PERIPH_MATCH_NAME) && !name_eq(p->periph_name, periph->periph_name))
		return false;
	return true;
}

// Peripherals are the lowest level, so the action is stop in every case and the first accepting
// pattern settles the result.
uint32_t xptperiphmatch(const struct dev_match_pattern *patterns, u_int n,
			struct cam_periph *periph)
{
	if (patterns == nullptr || n == 0)
		return DM_RET_STOP | DM_RET_COPY;
	for (u_int i = 0; i < n; i++) {
		if (patterns[i].type != DEV_MATCH_PERIPH)
			continue;
		const struct periph_match_pattern *p = &patterns[i].pattern.periph_pattern;
		if (p->flags == PERIPH_MATCH_ANY || (p->flags != 0 && periph_fields_match(p, periph)))
			return DM_RET_STOP | DM_RET_COPY;
	}
	return DM_RET_STOP;
}

// State of one request, living on xpt_dev_match's stack. rbus, rtarget, rdevice and rperiph are
// null on a fresh walk and are filled from the top down by resolve_edt, so a deeper one is set
// only when those above it were found.
struct walk {
	struct ccb_dev_match *cdm;
	const struct dev_match_pattern *patterns;
	u_int npatterns;
	// The resumed position, each found live.
	struct xpt_bus *rbus;
	struct xpt_target *rtarget;
	struct xpt_device *rdevice;
	struct cam_periph *rperiph;
	int rslot;
};

// The next result slot, or null (with the position saved by the caller)
// when the buffer has no room for a whole one.
struct dev_match_result *next_result(struct ccb_dev_match *cdm)
{
	// The product is formed in 64 bits so that it cannot wrap, and the "used" test comes before
	// the subtraction because that is unsigned. With 100-byte records and a 250-byte buffer two
	// fit: for the third, 250 - 200 leaves 50, less than a record.
	uint64_t used = (uint64_t)cdm->num_matches * sizeof(struct dev_match_result);
	if (used > cdm->match_buf_len ||
	    cdm->match_buf_len - used < sizeof(struct dev_match_result))
		return nullptr;
	struct dev_match_result *r = &cdm->matches[cdm->num_matches++];
	// Clearing the slot keeps old bytes out of the answer, and walk_devices relies on it: device
	// flags are written only for an unconfigured unit and must read as zero otherwise.
	bzero(r, sizeof(*r));
	return r;
}

// Each generation saved is that of the list which holds the record: bus_generation for the buses,
// the bus's for its targets, the target's for its devices and the device's for its peripherals.
// resolve_edt compares the same pairs, so the two must change together. The bus must not be null,
// and the levels passed in have to name exactly the pointers given.
void save_edt(struct ccb_dev_match *cdm, uint32_t levels, struct xpt_bus *bus,
	      struct xpt_target *target, struct xpt_device *device, struct cam_periph *periph)
{
	bzero(&cdm->pos, sizeof(cdm->pos));
	cdm->pos.position_type = CAM_DEV_POS_EDT | levels;
	cdm->pos.generations[CAM_BUS_GENERATION] = bus_generation;
	cdm->pos.cookie.bus = bus;
	cdm->pos.generations[CAM_TARGET_GENERATION] = bus->generation;
	if (target != nullptr) {
		cdm->pos.cookie.target = target;
		cdm->pos.generations[CAM_DEV_GENERATION] = target->generation;
	}
	if (device != nullptr) {
		cdm->pos.cookie.device = device;
		cdm->pos.generations[CAM_PERIPH_GENERATION] = device->generation;
	}
	cdm->pos.cookie.periph = periph;
}

void fill_periph_result(struct dev_match_result *r, struct cam_periph *periph)
{
	r->type = DEV_MATCH_PERIPH;
	strlcpy(r->result.periph_result.periph_name, periph->periph_name, DEV_IDLEN);
	r->result.periph_result.unit_number = periph->unit_number;
	r->result.periph_result.path_id = periph->path->bus->path_id;
	r->result.periph_result.target_id = xpt_path_target_id(periph->path);
	r->result.periph_result.target_lun = xpt_path_lun_id(periph->path);
}

walk_result walk_periphs(walk *w, struct xpt_bus *bus, struct xpt_target *target,
			 struct xpt_device *device, struct cam_periph *start)
{
	for (struct cam_periph *p = start; p != nullptr; p = SLIST_NEXT(p, periph_links)) {
		uint32_t m = xptperiphmatch(w->patterns, w->npatterns, p);
		if ((m & DM_RET_ACTION_MASK) == DM_RET_ERROR)
			return WALK_ERROR;
		if (!(m & DM_RET_COPY))
			continue;
		struct dev_match_result *r = next_result(w->cdm);
		// This peripheral has not been reported yet, so the position names it and not its
		// successor. The next request matches it again and neither loses nor repeats a record.
		if (r == nullptr) {
			save_edt(w->cdm, CAM_DEV_POS_BUS | CAM_DEV_POS_TARGET | CAM_DEV_POS_DEVICE |
					     CAM_DEV_POS_PERIPH,
				 bus, target, device, p);
			return WALK_MORE;
		}
		fill_periph_result(r, p);
	}
	return WALK_DONE;
}

walk_result walk_devices(walk *w, struct xpt_bus *bus, struct xpt_target *target,
			 struct xpt_device *start)
{
	for (struct xpt_device *d = start; d != nullptr; d = TAILQ_NEXT(d, links)) {
		struct cam_periph *pstart = SLIST_FIRST(&d->periphs);
		if (d == w->rdevice && w->rperiph != nullptr) {
			// Resuming below this device: it was copied already.
			pstart = w->rperiph;
			w->rdevice = nullptr;
		} else {
			uint32_t m = xptdevicematch(w->patterns, w->npatterns, d);
			if ((m & DM_RET_ACTION_MASK) == DM_RET_ERROR)
				return WALK_ERROR;
			if (m & DM_RET_COPY) {
				struct dev_match_result *r = next_result(w->cdm);
				if (r == nullptr) {
					// Leaving out CAM_DEV_POS_PERIPH tells the next request that the device itself
					// still needs a slot. rperiph then stays null and the device is matched again
					// before its peripherals are visited.
					save_edt(w->cdm,
						 CAM_DEV_POS_BUS | CAM_DEV_POS_TARGET |
						     CAM_DEV_POS_DEVICE,
						 bus, target, d, nullptr);
					return WALK_MORE;
				}
				r->type = DEV_MATCH_DEVICE;
				r->result.device_result.path_id = bus->path_id;
				r->result.device_result.target_id = target->target_id;
				r->result.device_result.target_lun = d->lun_id;
				bcopy(d->inq_data, r->result.device_result.inq_data, 256);
				if (d->flags & CAM_DEV_UNCONFIGURED)
					r->result.device_result.flags = DEV_RESULT_UNCONFIGURED;
			}
			// Copying and descending are independent. With a bus and a peripheral pattern, for
			// example, a device is not reported but its peripherals are still visited.
			if ((m & DM_RET_ACTION_MASK) != DM_RET_DESCEND)
				continue;
		}
		walk_result res = walk_periphs(w, bus, target, d, pstart);
		if (res != WALK_DONE)
			return res;
	}
	return WALK_DONE;
}

walk_result walk_edt(walk *w)
{
	struct xpt_bus *bstart = w->rbus != nullptr ? w->rbus : TAILQ_FIRST(&xpt_busses);
	for (struct xpt_bus *b = bstart; b != nullptr; b = TAILQ_NEXT(b, links)) {
		struct xpt_target *tstart = TAILQ_FIRST(&b->et_entries);
		// With a target in the saved position the bus was dealt with earlier, so it is not matched
		// again. A position that holds the bus alone leaves rtarget null and takes the other
		// branch, since that bus is still waiting for its slot.
		if (b == w->rbus && w->rtarget != nullptr) {
			tstart = w->rtarget;
			w->rbus = nullptr;
		} else {
			uint32_t m = xptbusmatch(w->patterns, w->npatterns, b);
			if ((m & DM_RET_ACTION_MASK) == DM_RET_ERROR)
				return WALK_ERROR;
			if (m & DM_RET_COPY) {
				struct dev_match_result *r = next_result(w->cdm);
				if (r == nullptr) {
					save_edt(w->cdm, CAM_DEV_POS_BUS, b, nullptr, nullptr, nullptr);
					return WALK_MORE;
				}
				r->type = DEV_MATCH_BUS;
				r->result.bus_result.path_id = b->path_id;
				strlcpy(r->result.bus_result.dev_name, b->sim->sim_name, DEV_IDLEN);
				r->result.bus_result.unit_number = b->sim->unit_number;
				r->result.bus_result.bus_id = b->sim->bus_id;
			}
			if ((m & DM_RET_ACTION_MASK) != DM_RET_DESCEND)
				continue;
		}
		// Targets have no result record, so they are not matched and the walk cannot run out of
		// room at one. That is why a saved position never ends at a target.
		for (struct xpt_target *t = tstart; t != nullptr; t = TAILQ_NEXT(t, links)) {
			struct xpt_device *dstart = TAILQ_FIRST(&t->ed_entries);
			if (t == w->rtarget) {
				dstart = w->rdevice != nullptr ? w->rdevice : dstart;
				w->rtarget = nullptr;
			}
			walk_result res = walk_devices(w, b, t, dstart);
			if (res != WALK_DONE)
				return res;
		}
	}
	return WALK_DONE;
}

// The wanted pointer is only compared and never followed, so a stale or made-up value just yields
// null. A non-null result is an element linked in the list right now.
template <typename T, typename F> T *find_live(T *first, T *want, F next)
{
	for (T *p = first; p != nullptr; p = next(p))
		if (p == want)
			return p;
	return nullptr;
}

// Resolves the saved device-tree position against the live tree.
bool resolve_edt(walk *w)
{
	struct ccb_dev_position *pos = &w->cdm->pos;
	uint32_t levels = pos->position_type & 0xf;
	// Finding the pointer is not enough: an element may still be linked after its list has
	// changed, and going on from it could skip or repeat records. The generation of the list is
	// therefore compared at each level too.
	if (!(levels & CAM_DEV_POS_BUS) || pos->generations[CAM_BUS_GENERATION] != bus_generation)
		return false;
	w->rbus = find_live(TAILQ_FIRST(&xpt_busses), (struct xpt_bus *)pos->cookie.bus,
			    [](struct xpt_bus *b) { return TAILQ_NEXT(b, links); });
	if (w->rbus == nullptr)
		return false;
	// The bus alone is a valid stopping point. Deeper level bits without the target bit do not
	// form a position that save_edt writes and are refused.
	if (!(levels & CAM_DEV_POS_TARGET))
		return levels == CAM_DEV_POS_BUS;
	if (pos->generations[CAM_TARGET_GENERATION] != w->rbus->generation)
		return false;
	w->rtarget = find_live(TAILQ_FIRST(&w->rbus->et_entries),
			       (struct xpt_target *)pos->cookie.target,
			       [](struct xpt_target *t) { return TAILQ_NEXT(t, links); });
	// walk_edt saves a target only together with a device, so a position that has the target but
	// no device bit is refused as well.
	if (w->rtarget == nullptr || !(levels & CAM_DEV_POS_DEVICE) ||
	    pos->generations[CAM_DEV_GENERATION] != w->rtarget->generation)
		return false;
	w->rdevice = find_live(TAILQ_FIRST(&w->rtarget->ed_entries),
			       (struct xpt_device *)pos->cookie.device,
			       [](struct xpt_device *d) { return TAILQ_NEXT(d, links); });
	if (w->rdevice == nullptr)
		return false;
	if (!(levels & CAM_DEV_POS_PERIPH))
		return true;
	if (pos->generations[CAM_PERIPH_GENERATION] != w->rdevice->generation)
		return false;
	w->rperiph = find_live(SLIST_FIRST(&w->rdevice->periphs),
			       (struct cam_periph *)pos->cookie.periph,
			       [](struct cam_periph *p) { return SLIST_NEXT(p, periph_links); });
	return w->rperiph != nullptr;
}

walk_result walk_pdrv(walk *w, bool resume)
{
	struct ccb_dev_match *cdm = w->cdm;
	int slot = 0;
	struct cam_periph *pstart = nullptr;
	if (resume) {
		// Only the exact combination saved further down is accepted. A wrong form is an error,
		// while a well-formed position that has gone stale gives WALK_CHANGED.
		if (cdm->pos.position_type != (CAM_DEV_POS_PDRV | CAM_DEV_POS_PDPTR | CAM_DEV_POS_PERIPH))
			return WALK_ERROR;
		slot = -1;
		// The saved driver is the address of a slot in periph_drivers. It is looked up by
		// comparing addresses, so it is not followed either.
		for (int i = 0; i < nperiph_drivers; i++)
			if ((void *)&periph_drivers[i] == cdm->pos.cookie.pdrv)
				slot = i;
		if (slot < 0 ||
		    periph_drivers[slot]->generation != cdm->pos.generations[CAM_PERIPH_GENERATION])
			return WALK_CHANGED;
		pstart = find_live(TAILQ_FIRST(&periph_drivers[slot]->units),
				   (struct cam_periph *)cdm->pos.cookie.periph,
				   [](struct cam_periph *p) { return TAILQ_NEXT(p, unit_links); });
		if (pstart == nullptr)
			return WALK_CHANGED;
	}
	// The resumed unit belongs to the first slot only. Clearing pstart in the loop step makes each
	// later driver start at the head of its own list.
	for (; slot < nperiph_drivers; slot++, pstart = nullptr) {
		struct periph_driver *drv = periph_drivers[slot];
		struct cam_periph *p = pstart != nullptr ? pstart : TAILQ_FIRST(&drv->units);
		for (; p != nullptr; p = TAILQ_NEXT(p, unit_links)) {
			uint32_t m = xptperiphmatch(w->patterns, w->npatterns, p);
			if (!(m & DM_RET_COPY))
				continue;
			struct dev_match_result *r = next_result(cdm);
			if (r == nullptr) {
				bzero(&cdm->pos, sizeof(cdm->pos));
				cdm->pos.position_type =
				    CAM_DEV_POS_PDRV | CAM_DEV_POS_PDPTR | CAM_DEV_POS_PERIPH;
				cdm->pos.cookie.pdrv = &periph_drivers[slot];
				cdm->pos.cookie.periph = p;
				cdm->pos.generations[CAM_PERIPH_GENERATION] = drv->generation;
				return WALK_MORE;
			}
			fill_periph_result(r, p);
		}
	}
	return WALK_DONE;
}

bool all_periph_patterns(const struct dev_match_pattern *patterns, u_int n)
{
	for (u_int i = 0; i < n; i++)
		if (patterns[i].type != DEV_MATCH_PERIPH)
			return false;
	return true;
}

} // namespace

extern "C" void xpt_dev_match(union ccb *ccb)
{
	struct ccb_dev_match *cdm = &ccb->cdm;
	walk w = {};
	w.cdm = cdm;
	w.patterns = cdm->patterns;
	w.npatterns = cdm->num_patterns;
	// Reset ahead of the checks so that a refused request reports no results. next_result also
	// uses this count as its fill index.
	cdm->num_matches = 0;
	bool bad_patterns =
	    w.npatterns > 0 &&
	    (w.patterns == nullptr ||
	     (uint64_t)w.npatterns * sizeof(struct dev_match_pattern) > cdm->pattern_buf_len);
	// A null result buffer is allowed when its length is zero: next_result finds no room before it
	// touches the array, and the first match ends the walk with CAM_DEV_MATCH_MORE and no records.
	if (bad_patterns || (cdm->matches == nullptr && cdm->match_buf_len > 0)) {
		cdm->status = CAM_DEV_MATCH_ERROR;
		ccb->ccb_h.status = CAM_REQ_CMP_ERR;
		return;
	}
	if (w.patterns == nullptr)
		w.npatterns = 0;
	uint32_t type = cdm->pos.position_type;
	bool resume = type != CAM_DEV_POS_NONE;
	// The driver lists lead straight to the peripherals. One pattern of another type is enough to
	// need the tree, where buses and devices are found.
	if (!resume)
		type = all_periph_patterns(w.patterns, w.npatterns) ? CAM_DEV_POS_PDRV
								    : CAM_DEV_POS_EDT;
	walk_result res;
	switch (type & CAM_DEV_POS_TYPEMASK) {
	case CAM_DEV_POS_EDT:
		// The tree is walked only when the whole position was resolved, because a failed resolve
		// can leave the walk state partly filled.
		if (resume && !resolve_edt(&w))
			res = WALK_CHANGED;
		else
			res = walk_edt(&w);
		break;
	case CAM_DEV_POS_PDRV:
		res = walk_pdrv(&w, resume);
		break;
	default:
		res = WALK_ERROR;
		break;
	}
	switch (res) {
	case WALK_DONE:
		cdm->status = CAM_DEV_MATCH_LAST;
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	case WALK_MORE:
		cdm->status = CAM_DEV_MATCH_MORE;
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	case WALK_CHANGED:
		cdm->status = CAM_DEV_MATCH_LIST_CHANGED;
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	case WALK_ERROR:
		cdm->status = CAM_DEV_MATCH_ERROR;
		ccb->ccb_h.status = CAM_REQ_CMP_ERR;
		break;
	}
}
