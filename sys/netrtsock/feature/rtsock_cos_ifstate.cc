// Class of service replication: one record per table, profile, policy,
// policer, shaper and interface binding, ordered behind the objects each
// depends on. A delete names its object from the key saved at the detach,
// as the object is gone by the time a client reads it.

#include "netrtsock/feature/rtsock_cos.h"

#include "net/if/if_var.h"
#include "net/lookup/ift.h"
#include "net/lookup/itable32.h"
#include "net/if/pic.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// Every kind's record: the shared head, then what each kind keeps of its
// object (the bindings and the drop profile are named by these fields).
struct cos_rec {
	// The head has to stay the first member: rec_of and attach both turn a pointer to the start of
	// a record into a cos_rec by a plain cast.
	struct rts_feature_ifstate h;
	// From here down a kind fills only what it needs. The bindings set the index, table, type and
	// protocol, the drop profile sets profile_id, and the global record sets the last four.
	uint32_t iflidx;
	uint16_t tableid;
	uint16_t table_type;
	uint16_t proto;
	uint16_t profile_id;
	uint32_t fcq_n;
	uint16_t plp_copy;
	uint8_t tri_color;
	uint8_t plp_copy_all;
};

// Identity of a policy, saved at its detach. The slot goes only into the summary, while the delete
// message carries the other fields.
struct policy_key {
	uint32_t ifdidx, iflidx, vcidx;
	uint8_t slot;
	uint16_t policy_aux;
	uint32_t policy_id, adap_shaper_id, isfabric;
};
// Shared by the rewrite and class tables, whose delete messages place the two fields at the same
// offsets.
struct table_key {
	uint16_t tableid, table_type;
};
// Shared by policers and shapers: bwidth and burst hold the input pair for a policer and the
// output pair for a shaper.
struct polshape_key {
	uint32_t iflidx, bwidth, burst;
	uint16_t ifdidx;
	uint8_t slot, pic;
};
// All a binding has to save at its detach, since its interface index, table, type and protocol
// already live in the record and stay readable there.
struct ifl_key {
	uint16_t ifdidx;
	uint8_t slot;
};

cos_rec *rec_of(const struct ifstate *ifs)
{
	// Valid only for records made by attach below, which sizes each of them as a full cos_rec.
	return (cos_rec *)ifs;
}
cos_rec *rec_of_info(void *info)
{
	// The message and summary methods are handed the info part of a record, so they step back to
	// its head first.
	return rec_of(IFS_FROM_INFO(info));
}

// The saved key, or zeros when the detach could not keep one.
template <class K> const K &key_of(const struct ifstate *ifs)
{
	static const K none{};
	// The saved key is an untyped pointer, so K must be the very type this kind passed to detach.
	// Nothing checks it: a fragment map table saves a bare uint16_t and has to be read back as
	// one.
	auto *k = (const K *)rec_of(ifs)->h.fi_del_ident;
	return k != nullptr ? *k : none;
}

template <class T> T *obj_of(struct ifstate **slot)
{
	// The slot is the address of the ifstate member inside the object, not the record it points
	// to. Stepping back by the member's offset gives the object: with the member at offset 16, a
	// slot at 0x1010 yields 0x1000.
	return (T *)((char *)slot - offsetof(T, ifstate));
}

bool idx_set(uint32_t v)
{
	// Both 0 and all ones stand for "no index", so callers can test a policy's interface and
	// device fields the same way.
	return v != 0 && v != 0xffffffffu;
}

ifl_t *ifl_of(uint32_t iflidx)
{
	// The table pointer is tested first because a lookup may be asked for while table 0 does not
	// exist. Callers treat null as "no such interface".
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], iflidx) : nullptr;
}

ifd_t *ifd_by_index(uint32_t idx)
{
	// The lookup takes 16 bits, so an all-ones index would turn into 65535. The callers therefore
	// rule out 0xffffffff before they come here.
	return (ifd_t *)ift_lookup(&ifdevtable, (uint16_t)idx);
}
ifd_t *ifd_of_ifl(uint32_t iflidx)
{
	ifl_t *ifl = ifl_of(iflidx);
	// Null covers both an unknown interface and one without a device; fpc_slot and pic_num accept
	// that null.
	return ifl != nullptr ? ifl->ifl_dev : nullptr;
}
uint8_t fpc_slot(const ifd_t *ifd)
{
	// Three results have to be told apart: 0 when there is no device (or the slot really is 0),
	// 255 when the device has no PIC, and otherwise the slot number cut to 8 bits.
	if (ifd == nullptr)
		return 0;
	return ifd->ifd_pic != nullptr ? (uint8_t)ifd->ifd_pic->pic_fpc_slot : 255;
}
uint8_t pic_num(const ifd_t *ifd)
{
	// Unlike fpc_slot, a missing PIC and a missing device both give 0 here.
	return ifd != nullptr && ifd->ifd_pic != nullptr ? (uint8_t)ifd->ifd_pic->pic_num : 0;
}
ifl_key ifl_key_of(const struct ifl *ifl)
{
	// A null interface is accepted and gives a key of zeros, the same as an interface with no
	// device.
	const ifd_t *ifd = ifl != nullptr ? ((const ifl_t *)ifl)->ifl_dev : nullptr;
	return {ifd != nullptr ? ifd->ifd_index : (uint16_t)0, fpc_slot(ifd)};
}

// --- Producers ------------------------------------------------------------------------

cos_rec *attach(struct ifstate **slot, int type)
{
	if (*slot != nullptr) {
		// Already replicated (an object kept after a refused delete and
		// made again): the clients get a change, not a second record.
		rts_feature_change(*slot, 0);
		// Null means "no new record to fill in", and a failed attach below returns it too. Callers
		// that care tell the two apart by whether the slot holds a record.
		return nullptr;
	}
	struct rts_feature_ifstate *r = nullptr;
	// The size is that of cos_rec, not of the head, so the fields of each kind have room behind
	// it. The caller fills them in after this returns.
	if (rts_feature_attach(slot, type, sizeof(cos_rec), 1, &r) != 0)
		return nullptr;
	return (cos_rec *)r;
}

void change(struct ifstate *rec)
{
	// An object whose attach failed has no record, yet its owner may still report changes, so a
	// null record is quietly skipped.
	if (rec != nullptr)
		rts_feature_change(rec, 0);
}

template <class K> void detach(struct ifstate *rec, const K &key)
{
	// The key has to be built from the object while its fields can still be read; callers do so in
	// the argument itself. From then on the delete message and the summary depend on this key
	// alone.
	if (rec != nullptr)
		rts_feature_detach(rec, &key, sizeof(key));
}
void detach(struct ifstate *rec)
{
	// For the kinds that need no key: the fabric delete names nothing, the drop profile's id is in
	// its record, and the global record sends no delete message of its own.
	if (rec != nullptr)
		rts_feature_detach(rec, nullptr, 0);
}

cosinfo_t *cosinfo_of(const struct ifl *ifl)
{
	// The class of service data is found by interface index rather than through the interface
	// itself, and may be absent, so the slot helpers below test for null.
	return ifl != nullptr ? rts_cos_get_cosinfo(((const ifl_t *)ifl)->ifl_index) : nullptr;
}

struct ifstate **class_slot(const struct ifl *ifl, int tt)
{
	// Gives the place where the binding's record pointer is kept, one per table type. A type
	// outside 0 to COS_NCLASS - 1 gives null instead of an address past the array, and the iflmap
	// helpers then do nothing.
	cosinfo_t *ci = cosinfo_of(ifl);
	return ci != nullptr && tt >= 0 && tt < COS_NCLASS ? &ci->class_map[tt].ifstate : nullptr;
}
struct ifstate **rewrt_slot(const struct ifl *ifl, int tt, int proto)
{
	// Rewrite bindings are kept per table type and protocol, so both indexes are range checked
	// before the address is formed.
	cosinfo_t *ci = cosinfo_of(ifl);
	return ci != nullptr && tt >= 0 && tt < COS_NCLASS && proto >= 0 && proto < COS_NPROTO
		   ? &ci->rewrt_map[tt][proto].ifstate
		   : nullptr;
}
struct ifstate **fragmap_slot(const struct ifl *ifl)
{
	// An interface has a single fragment map binding, so there is no index to check.
	cosinfo_t *ci = cosinfo_of(ifl);
	return ci != nullptr ? &ci->fragmap_ifstate : nullptr;
}

policy_key policy_key_of(const cos_policy_t *p)
{
	// The slot starts at 0 and is filled in below. It is worked out now because the interface or
	// device may be gone by the time the summary of the deleted policy is read.
	policy_key k{(uint32_t)p->ifdidx, p->iflidx, p->vcidx, 0, p->policy_aux,
		     (uint32_t)p->policy_id, (uint32_t)p->adap_shaper_id, p->isfabric};
	// The interface decides the slot when one is named; the device index is used only when the
	// interface index is all ones. With both all ones the slot stays 0.
	if (k.iflidx != 0xffffffffu)
		k.slot = fpc_slot(ifd_of_ifl(k.iflidx));
	else if (k.ifdidx != 0xffffffffu)
		k.slot = fpc_slot(ifd_by_index(k.ifdidx));
	return k;
}

polshape_key polshape_key_of(uint32_t iflidx, uint32_t bw, uint32_t burst)
{
	// Used both for the key saved at a detach and for the summary of a live object. If the
	// interface or its device cannot be found, the device, slot and PIC come out as 0 while the
	// index and rates are kept.
	const ifd_t *ifd = ifd_of_ifl(iflidx);
	return {iflidx, bw, burst, ifd != nullptr ? ifd->ifd_index : (uint16_t)0, fpc_slot(ifd),
		pic_num(ifd)};
}

// --- Client messages ------------------------------------------------------------------

template <class Write>
int send(void *info, void *owner, uint32_t len, const char *writer, Write write)
{
	// The buffer is requested without sleeping, so running short is an ordinary result that goes
	// back to the caller as ENOBUFS.
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr)
		return ENOBUFS;
	// The length function and the writer are separate pieces of code that must agree to the byte.
	// A difference means the writer filled more or less than was allocated, so the kernel stops
	// rather than deliver the message.
	if (write(mtod(m, void *)) != len)
		panic("%s length mismatch", writer);
	return rts_feature_deliver_fixed(m, info, owner);
}

void *del_start(void *buf, uint32_t len, uint8_t version, uint8_t type, uint16_t fixed)
{
	// len is the whole message and fixed the part before any entries. They differ only for a slot
	// 5 class binding, where 52 bytes are sent with a fixed part of 48.
	return rts_cos_msg_start(buf, len, version, type, RTM_DELETE, 0, fixed);
}

template <class T> void put(void *buf, uint32_t off, T v)
{
	// The width written is that of T, so a caller whose field is wider than its variable must name
	// T. put<uint32_t>(buf, 36, id) with a 16-bit id fills bytes 36 to 39, while plain put would
	// fill only 36 and 37. Copying also frees the offset from alignment rules.
	memcpy((char *)buf + off, &v, sizeof(v));
}

// --- Ordering -------------------------------------------------------------------------

struct ifstate *check(struct ifstate_client *cl, struct ifstate *rec, int flag)
{
	// Null in means null out: an object that was never replicated holds nobody back. The
	// get_parent methods return any non-null result at once as the record to go first.
	return rec != nullptr ? rts_ifstate_chk_if_interesting(cl, rec, flag) : nullptr;
}
struct ifstate *check_ifl(struct ifstate_client *cl, uint32_t iflidx)
{
	ifl_t *ifl = ifl_of(iflidx);
	// An interface that is not found counts as no dependency, not as an error.
	return ifl != nullptr ? check(cl, ifl->ifl_ifstate, 0) : nullptr;
}

// Every kind's first step: nothing for a gone object, then the global
// record.
bool depend_start(struct ifstate_client *cl, struct ifstate **slot, struct ifstate **out)
{
	*out = nullptr;
	// There are three outcomes. A gone object gives false with *out null, a global record that
	// must go first gives false with *out set, and true tells the caller to go on to its own
	// dependencies. On false the caller returns *out as it is.
	if (slot == nullptr || *slot == nullptr)
		return false;
	*out = rts_cos_global_depend(cl);
	return *out == nullptr;
}

} // namespace

extern "C" {

// --- Handle and ordering helpers ------------------------------------------------------

static bool cos_type(int t)
{
	// These twelve types are the ones registered in rts_cos_ifstate_init. A new kind has to be
	// added in both places, or the first request for its acknowledgement map panics.
	switch (t) {
	case COS_IFS_FABRIC: case COS_IFS_POLICY: case COS_IFS_RED: case COS_IFS_REWRT_TABLE:
	case COS_IFS_REWRT_IFLMAP: case COS_IFS_CLASS_TABLE: case COS_IFS_CLASS_IFLMAP:
	case COS_IFS_POLICER: case COS_IFS_SHAPER: case COS_IFS_GLOBAL:
	case COS_IFS_FRAGMAP_TABLE: case COS_IFS_FRAGMAP_IFLMAP:
		return true;
	default:
		return false;
	}
}

void *rts_cos_get_client_ack_mask(struct ifstate *ifs)
{
	// A record of some other type here means a wrong methods table or a damaged record, so this
	// panics instead of handing out a map that belongs to something else.
	if (!cos_type(ifs->rts_ifs_type))
		panic("%s: Unknown cos ifs type %d\n", "rts_cos_get_client_ack_mask",
		      ifs->rts_ifs_type);
	return rts_feature_get_handle(ifs, IFS_HANDLE_MAP);
}

void *rts_cos_get_handle(struct ifstate *ifs, int kind)
{
	// Only the map handle exists for these records; any other kind of handle gives null, without a
	// look at the record's type.
	return kind == IFS_HANDLE_MAP ? rts_cos_get_client_ack_mask(ifs) : nullptr;
}

int rts_cos_drop_profile_cmp(const void *a, const void *b)
{
	// Both ids are widened to int before the subtraction, so the result cannot wrap: 0 against
	// 65535 gives -65535. The signature is the one qsort expects, though sort_ids calls it
	// directly.
	return (int)*(const uint16_t *)a - (int)*(const uint16_t *)b;
}

struct ifstate *rts_cos_global_depend(struct ifstate_client *cl)
{
	// Without the container there is no record to wait for, so after the log line the null result
	// lets the caller carry on as if the global record had already been taken.
	if (cos_global_cont == nullptr) {
		kern_log(LOG_ERR, "%s: Missing forwarding class to queue container!\n",
			 "rts_cos_global_depend");
		return nullptr;
	}
	// The container may exist while its record does not, for instance when its attach was refused
	// for lack of a queue table; check turns that into null.
	return check(cl, cos_global_cont->ifstate, 0);
}

// --- Producers ------------------------------------------------------------------------

#define COS_TABLE_PRODUCERS(k, T, type, keyexpr)                                \
	void rts_cos_##k##_ifstate_attach(T *o) { attach(&o->ifstate, type); }  \
	void rts_cos_##k##_ifstate_change(T *o) { change(o->ifstate); }         \
	void rts_cos_##k##_ifstate_detach(T *o) { detach(o->ifstate, keyexpr); }
// Each use makes the attach, change and detach functions of one kind. The key expression is
// evaluated inside detach, where o is the object, and its type must match the one given to key_of
// in the delete and summary code. The parentheses around table_key{...} keep its comma from
// splitting the macro argument.
COS_TABLE_PRODUCERS(policy, cos_policy_t, COS_IFS_POLICY, policy_key_of(o))
COS_TABLE_PRODUCERS(rewrt_table, cos_rewrt_table_t, COS_IFS_REWRT_TABLE,
		    (table_key{o->tableid, o->table_type}))
COS_TABLE_PRODUCERS(class_table, cos_class_table_t, COS_IFS_CLASS_TABLE,
		    (table_key{o->tableid, o->table_type}))
COS_TABLE_PRODUCERS(fragmap_table, cos_fragmap_table_t, COS_IFS_FRAGMAP_TABLE, o->tableid)
COS_TABLE_PRODUCERS(policer, cos_policer_t, COS_IFS_POLICER,
		    polshape_key_of(o->iflidx, o->ibwidth, o->iburst))
COS_TABLE_PRODUCERS(shaper, cos_shaper_t, COS_IFS_SHAPER,
		    polshape_key_of(o->iflidx, o->obwidth, o->oburst))
#undef COS_TABLE_PRODUCERS

void rts_cos_fabric_ifstate_attach(cos_fabric_table_t *t) { attach(&t->ifstate, COS_IFS_FABRIC); }
void rts_cos_fabric_ifstate_change(cos_fabric_table_t *t) { change(t->ifstate); }
// No key is saved because the fabric delete message has no field that names a table.
void rts_cos_fabric_ifstate_detach(cos_fabric_table_t *t) { detach(t->ifstate); }

void rts_cos_red_ifstate_attach(cos_red_profile_t *p)
{
	// The id is copied into the record since the profile cannot be reached once it is deleted, and
	// the delete message, summary and trace line all still need it.
	if (cos_rec *r = attach(&p->ifstate, COS_IFS_RED))
		r->profile_id = p->profile_id;
}
void rts_cos_red_ifstate_change(cos_red_profile_t *p) { change(p->ifstate); }
void rts_cos_red_ifstate_detach(cos_red_profile_t *p) { detach(p->ifstate); }

void rts_cos_global_ifstate_attach(cos_global_cont_t *g)
{
	static const char fn[] = "rts_cos_global_ifstate_attach";
	// The number of queue entries is read through this pointer below. Without it no record is
	// made, and other kinds then find nothing to wait for in rts_cos_global_depend.
	if (g->fcq == nullptr) {
		kern_log(LOG_ERR, "%s: No fcq table in global container", fn);
		return;
	}
	// Taken before the attach, which fills the slot. Afterwards a null result could mean either a
	// change to an existing record or a failure, and only the failure is to be logged.
	bool had = g->ifstate != nullptr;
	cos_rec *r = attach(&g->ifstate, COS_IFS_GLOBAL);
	if (r == nullptr) {
		if (!had)
			kern_log(LOG_ERR, "%s: Failed to allocate ifstate", fn);
		return;
	}
	// The summary and the trace line read these values from the record and not from the container,
	// so they are copied here.
	r->fcq_n = g->fcq->num_entries;
	r->plp_copy = g->plp_copy;
	r->tri_color = g->tri_color;
	r->plp_copy_all = g->plp_copy_all;
}
void rts_cos_global_ifstate_change(cos_global_cont_t *g) { change(g->ifstate); }
void rts_cos_global_ifstate_detach(cos_global_cont_t *g) { detach(g->ifstate); }

// The bindings keep their own names: the ifl, the slot and the table.
static void iflmap_attach(struct ifstate **slot, int type, const struct ifl *ifl,
			  uint16_t tableid, int tt, int proto)
{
	// A null slot means the interface is null or has no class of service data, or the type or
	// protocol is out of range. There is no place for a record, so nothing is done.
	if (slot == nullptr)
		return;
	// Only a new record gets the full set of names. They are what the later messages, summaries
	// and ordering steps work from, as a binding has no table object of its own.
	if (cos_rec *r = attach(slot, type)) {
		r->iflidx = ((const ifl_t *)ifl)->ifl_index;
		r->tableid = tableid;
		r->table_type = (uint16_t)tt;
		r->proto = (uint16_t)proto;
	} else if (*slot != nullptr) {
		// The binding existed already, and attach has reported the change. Interface, type and
		// protocol are what select the slot, so only the table can be different. After a failed
		// attach the slot is still null and this is skipped.
		rec_of(*slot)->tableid = tableid;
	}
}
static void iflmap_change(struct ifstate **slot, uint16_t tableid)
{
	if (slot == nullptr || *slot == nullptr)
		return;
	// The new table goes into the record before the change is reported, because the message and
	// the table dependency are both taken from the record.
	rec_of(*slot)->tableid = tableid;
	change(*slot);
}
static void iflmap_detach(struct ifstate **slot, const struct ifl *ifl)
{
	// ifl_key_of looks up device and slot now, while the interface can still be followed to its
	// device.
	if (slot != nullptr)
		detach(*slot, ifl_key_of(ifl));
}

void rts_cos_class_iflmap_ifstate_attach(struct ifl *ifl, uint16_t tableid, int tt)
{
	// Class bindings have no protocol, so 0 is stored and no class message or summary reads it.
	iflmap_attach(class_slot(ifl, tt), COS_IFS_CLASS_IFLMAP, ifl, tableid, tt, 0);
}
void rts_cos_class_iflmap_ifstate_change(struct ifl *ifl, uint16_t tableid, int tt)
{
	iflmap_change(class_slot(ifl, tt), tableid);
}
void rts_cos_class_iflmap_ifstate_detach(struct ifl *ifl, uint16_t, int tt)
{
	// The table id argument is unused: the record holds the id last attached or changed, and the
	// delete message takes it from there.
	iflmap_detach(class_slot(ifl, tt), ifl);
}
void rts_cos_rewrt_iflmap_ifstate_attach(struct ifl *ifl, uint16_t tableid, int tt, int proto)
{
	iflmap_attach(rewrt_slot(ifl, tt, proto), COS_IFS_REWRT_IFLMAP, ifl, tableid, tt, proto);
}
void rts_cos_rewrt_iflmap_ifstate_change(struct ifl *ifl, uint16_t tableid, int tt, int proto)
{
	iflmap_change(rewrt_slot(ifl, tt, proto), tableid);
}
void rts_cos_rewrt_iflmap_ifstate_detach(struct ifl *ifl, uint16_t, int tt, int proto)
{
	// Type and protocol serve only to find the slot again; the names in the delete come from the
	// record.
	iflmap_detach(rewrt_slot(ifl, tt, proto), ifl);
}
void rts_cos_fragmap_iflmap_ifstate_attach(struct ifl *ifl, uint16_t tableid)
{
	// A fragment map binding has neither table type nor protocol, so both are stored as 0.
	iflmap_attach(fragmap_slot(ifl), COS_IFS_FRAGMAP_IFLMAP, ifl, tableid, 0, 0);
}
void rts_cos_fragmap_iflmap_ifstate_change(struct ifl *ifl, uint16_t tableid)
{
	iflmap_change(fragmap_slot(ifl), tableid);
}
void rts_cos_fragmap_iflmap_ifstate_detach(struct ifl *ifl, uint16_t)
{
	iflmap_detach(fragmap_slot(ifl), ifl);
}

// --- Delete messages ------------------------------------------------------------------

uint32_t rts_cos_fabricdelmlen(void) { return 36; }
uint32_t rts_cos_fabricdelmput(void *buf)
{
	// The message ends with its fixed part and names no table.
	del_start(buf, 36, COS_MSG_VERSION, RTS_COS_FABRIC, 36);
	return 36;
}

uint32_t rts_cos_reddelmlen(const struct ifstate *) { return 44; }
// Reads the record only, as the profile may already be freed. The return value is what send
// compares with the length function, so the two constants have to change together.
uint32_t rts_cos_reddelmput(const struct ifstate *rec, void *buf)
{
	del_start(buf, 44, COS_MSG_VERSION, RTS_COS_RED, 44);
	put<uint16_t>(buf, 32, rec_of(rec)->profile_id);
	return 44;
}

uint32_t rts_cos_policydelmlen(const struct ifstate *) { return 152; }
uint32_t rts_cos_policydelmput(const struct ifstate *rec, void *buf)
{
	// If no key could be saved, the fields below go out as zeros; the message still has its full
	// length.
	const policy_key &k = key_of<policy_key>(rec);
	del_start(buf, 152, COS_MSG_VERSION_99, RTS_COS_POLICY, 152);
	put(buf, 32, k.policy_id);
	put(buf, 36, k.adap_shaper_id);
	put(buf, 40, k.ifdidx);
	put(buf, 44, k.iflidx);
	put(buf, 48, k.vcidx);
	put(buf, 52, k.isfabric);
	// This field sits far from the others, at 128 in a message of 152 bytes. The saved slot is not
	// sent at all.
	put(buf, 128, k.policy_aux);
	return 152;
}

static uint32_t table_delm(const struct ifstate *rec, void *buf, uint32_t len, uint8_t version,
			   uint8_t type)
{
	// Common to the two table kinds. The interface index that a binding's delete puts at offset 32
	// is not written here, as a table belongs to no interface.
	const table_key &k = key_of<table_key>(rec);
	del_start(buf, len, version, type, (uint16_t)len);
	put(buf, 36, k.tableid);
	put(buf, 38, k.table_type);
	return len;
}
uint32_t rts_cos_rewrt_tabledelmlen(const struct ifstate *) { return 52; }
uint32_t rts_cos_rewrt_tabledelmput(const struct ifstate *rec, void *buf)
{
	// Rewrite messages are 52 bytes with COS_MSG_VERSION_99, against 48 and COS_MSG_VERSION for
	// class tables. The rewrite binding's delete uses the same pair as this one.
	return table_delm(rec, buf, 52, COS_MSG_VERSION_99, RTS_COS_REWRT);
}
uint32_t rts_cos_class_tabledelmlen(const struct ifstate *) { return 48; }
uint32_t rts_cos_class_tabledelmput(const struct ifstate *rec, void *buf)
{
	return table_delm(rec, buf, 48, COS_MSG_VERSION, RTS_COS_CLASS);
}

uint32_t rts_cos_rewrt_iflmapdelmlen(const struct ifstate *) { return 52; }
uint32_t rts_cos_rewrt_iflmapdelmput(const struct ifstate *rec, void *buf)
{
	// The names come from the record, so this delete works even when no key was saved. The layout
	// is that of the table delete plus the interface at 32 and the protocol at 40.
	const cos_rec *r = rec_of(rec);
	del_start(buf, 52, COS_MSG_VERSION_99, RTS_COS_REWRT, 52);
	put(buf, 32, r->iflidx);
	put(buf, 36, r->tableid);
	put(buf, 38, r->table_type);
	put(buf, 40, r->proto);
	return 52;
}

// Slot 5 holds a value, not a table: its delete carries it as one entry.
uint32_t rts_cos_class_iflmapdelmlen(const struct ifstate *rec)
{
	// The extra 4 bytes are the single entry: 48 fixed bytes plus 4 make 52.
	return rec_of(rec)->table_type == COS_SLOT5 ? 52 : 48;
}
uint32_t rts_cos_class_iflmapdelmput(const struct ifstate *rec, void *buf)
{
	const cos_rec *r = rec_of(rec);
	uint32_t len = rts_cos_class_iflmapdelmlen(rec);
	// The fixed part stays 48 in both forms, so in the longer one the entry lies beyond it.
	del_start(buf, len, COS_MSG_VERSION, RTS_COS_CLASS, 48);
	put(buf, 32, r->iflidx);
	put(buf, 38, r->table_type);
	// An ordinary binding names its table at offset 36 and is complete at 48 bytes.
	if (r->table_type != COS_SLOT5) {
		put(buf, 36, r->tableid);
		return len;
	}
	// One entry of 4 bytes, which accounts for bytes 48 to 51. The record's tableid is here the
	// value itself, so it goes into the entry and offset 36 is left alone.
	put<uint16_t>(buf, 44, 1);
	put<uint16_t>(buf, 46, 4);
	put(buf, 48, r->tableid);
	return len;
}

static uint32_t polshape_delm(const struct ifstate *rec, void *buf, uint8_t type)
{
	// Policer and shaper deletes differ only in the type byte. The device, slot and PIC in the key
	// are for the summary and are not sent.
	const polshape_key &k = key_of<polshape_key>(rec);
	del_start(buf, 44, COS_MSG_VERSION, type, 44);
	put(buf, 32, k.iflidx);
	put(buf, 36, k.bwidth);
	put(buf, 40, k.burst);
	return 44;
}
uint32_t rts_cos_policerdelmlen(const struct ifstate *) { return 44; }
uint32_t rts_cos_policerdelmput(const struct ifstate *rec, void *buf)
{
	return polshape_delm(rec, buf, RTS_COS_POLICER);
}
uint32_t rts_cos_shaperdelmlen(const struct ifstate *) { return 44; }
uint32_t rts_cos_shaperdelmput(const struct ifstate *rec, void *buf)
{
	return polshape_delm(rec, buf, RTS_COS_SHAPER);
}

uint32_t rts_cos_fragmap_tabledelmlen(const struct ifstate *) { return 52; }
uint32_t rts_cos_fragmap_tabledelmput(const struct ifstate *rec, void *buf)
{
	del_start(buf, 52, COS_MSG_VERSION, RTS_COS_FRAGMAP, 52);
	// The saved key is a bare 16-bit id but the field is 32 bits wide, so the type is spelled out
	// to fill bytes 36 to 39.
	put<uint32_t>(buf, 36, key_of<uint16_t>(rec));
	return 52;
}
uint32_t rts_cos_fragmap_iflmapdelmlen(const struct ifstate *) { return 52; }
uint32_t rts_cos_fragmap_iflmapdelmput(const struct ifstate *rec, void *buf)
{
	del_start(buf, 52, COS_MSG_VERSION, RTS_COS_FRAGMAP, 52);
	put(buf, 32, rec_of(rec)->iflidx);
	// Widened for the same reason as in the table delete, with the id taken from the record.
	put<uint32_t>(buf, 36, rec_of(rec)->tableid);
	return 52;
}

// --- Methods: messages ----------------------------------------------------------------

#define COS_ASYNCDEL(k, lenexpr, putexpr)                                       \
	int rts_cos_##k##_asyncdelmsg(void *info, void *owner)                  \
	{                                                                       \
		const struct ifstate *rec = IFS_FROM_INFO(info);                \
		(void)rec;                                                      \
		return send(info, owner, lenexpr, "rts_cos_" #k "delmput",      \
			    [&](void *b) { return putexpr; });                  \
	}
// Each use pairs a kind's length function with its writer, and send panics if the two disagree.
// The writer runs inside the lambda, after the buffer exists. The macro's (void)rec is there for
// the fabric, whose two functions take no record.
COS_ASYNCDEL(fabric, rts_cos_fabricdelmlen(), rts_cos_fabricdelmput(b))
COS_ASYNCDEL(policy, rts_cos_policydelmlen(rec), rts_cos_policydelmput(rec, b))
COS_ASYNCDEL(red, rts_cos_reddelmlen(rec), rts_cos_reddelmput(rec, b))
COS_ASYNCDEL(rewrt_table, rts_cos_rewrt_tabledelmlen(rec), rts_cos_rewrt_tabledelmput(rec, b))
COS_ASYNCDEL(rewrt_iflmap, rts_cos_rewrt_iflmapdelmlen(rec), rts_cos_rewrt_iflmapdelmput(rec, b))
COS_ASYNCDEL(class_table, rts_cos_class_tabledelmlen(rec), rts_cos_class_tabledelmput(rec, b))
COS_ASYNCDEL(class_iflmap, rts_cos_class_iflmapdelmlen(rec), rts_cos_class_iflmapdelmput(rec, b))
COS_ASYNCDEL(policer, rts_cos_policerdelmlen(rec), rts_cos_policerdelmput(rec, b))
COS_ASYNCDEL(shaper, rts_cos_shaperdelmlen(rec), rts_cos_shaperdelmput(rec, b))
COS_ASYNCDEL(fragmap_table, rts_cos_fragmap_tabledelmlen(rec),
	     rts_cos_fragmap_tabledelmput(rec, b))
COS_ASYNCDEL(fragmap_iflmap, rts_cos_fragmap_iflmapdelmlen(rec),
	     rts_cos_fragmap_iflmapdelmput(rec, b))
#undef COS_ASYNCDEL

// The kinds that are objects of their own: the live object's message, 22
// once it is gone.
#define COS_ASYNC_OBJ(k, T, writer, lenexpr, putexpr)                           \
	int rts_cos_##k##_asyncmsg(int op, void *info, void *owner, struct ifstate **slot) \
	{                                                                       \
		if (op == RTM_DELETE)                                           \
			return rts_cos_##k##_asyncdelmsg(info, owner);          \
		if (slot == nullptr || *slot == nullptr)                        \
			return EINVAL;                                          \
		T *o = obj_of<T>(slot);                                         \
		return send(info, owner, lenexpr, writer,                       \
			    [&](void *b) { return putexpr; });                  \
	}
COS_ASYNC_OBJ(fabric, cos_fabric_table_t, "rts_cosfabricmput", rts_cosfabricmlen(o->num_entries),
	      rts_cosfabricmput(op, 0, o, b))
COS_ASYNC_OBJ(policy, cos_policy_t, "rts_cospolicymput", rts_cospolicymlen(o->num_entries),
	      rts_cospolicymput(op, 0, o, b))
COS_ASYNC_OBJ(red, cos_red_profile_t, "rts_cosredmput", rts_cosredmlen(o->num_entries),
	      rts_cosredmput(op, 0, o, b))
COS_ASYNC_OBJ(policer, cos_policer_t, "rts_cospolicermput", rts_cospolicermlen(),
	      rts_cospolicermput(op, 0, o, b))
COS_ASYNC_OBJ(shaper, cos_shaper_t, "rts_cosshapermput", rts_cosshapermlen(),
	      rts_cosshapermput(op, 0, o, b))
COS_ASYNC_OBJ(class_table, cos_class_table_t, "rts_cosclassmput",
	      rts_cosclassmlen(o, o->table_type),
	      rts_cosclassmput(op, 0, o, o->tableid, 0, o->table_type, b))
COS_ASYNC_OBJ(rewrt_table, cos_rewrt_table_t, "rts_cosrewrtmput", rts_cosrewrtmlen(o),
	      rts_cosrewrtmput(op, 0, o, o->tableid, 0, o->table_type, 0, b))
COS_ASYNC_OBJ(fragmap_table, cos_fragmap_table_t, "rts_cosfragmapmput", rts_cosfragmapmlen(o),
	      rts_cosfragmapmput(op, 0, o, o->tableid, 0, b))
#undef COS_ASYNC_OBJ

// The bindings: the message comes from the record's own fields.
int rts_cos_class_iflmap_asyncmsg(int op, void *info, void *owner, struct ifstate **)
{
	if (op == RTM_DELETE)
		return rts_cos_class_iflmap_asyncdelmsg(info, owner);
	// The slot argument is ignored, since the record alone holds everything the message needs.
	const cos_rec *r = rec_of_info(info);
	// The table pointer is null and the interface index is the binding's own; the message for a
	// table itself passes its object and index 0. The type goes to the length function too, as it
	// does to the writer, so both work from the same case.
	return send(info, owner, rts_cosclassmlen(nullptr, r->table_type), "rts_cosclassmput",
		    [&](void *b) {
			    return rts_cosclassmput(op, 0, nullptr, r->tableid, r->iflidx,
						    r->table_type, b);
		    });
}
int rts_cos_rewrt_iflmap_asyncmsg(int op, void *info, void *owner, struct ifstate **)
{
	if (op == RTM_DELETE)
		return rts_cos_rewrt_iflmap_asyncdelmsg(info, owner);
	const cos_rec *r = rec_of_info(info);
	// Same scheme as the class binding, with the protocol added. The length is asked for with the
	// same null table that the writer gets, which keeps the two in step.
	return send(info, owner, rts_cosrewrtmlen(nullptr), "rts_cosrewrtmput", [&](void *b) {
		return rts_cosrewrtmput(op, 0, nullptr, r->tableid, r->iflidx, r->table_type,
					r->proto, b);
	});
}
int rts_cos_fragmap_iflmap_asyncmsg(int op, void *info, void *owner, struct ifstate **)
{
	if (op == RTM_DELETE)
		return rts_cos_fragmap_iflmap_asyncdelmsg(info, owner);
	const cos_rec *r = rec_of_info(info);
	// Same scheme again, without a type or a protocol.
	return send(info, owner, rts_cosfragmapmlen(nullptr), "rts_cosfragmapmput", [&](void *b) {
		return rts_cosfragmapmput(op, 0, nullptr, r->tableid, r->iflidx, b);
	});
}

// The global record is never a message of its own (its delete is the
// global listeners' report): taking it sends nothing and moves on.
int rts_cos_global_asyncmsg(int, void *, void *, struct ifstate **)
{
	return -1;
}

// --- Methods: ordering ----------------------------------------------------------------

struct ifstate *rts_cos_table_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	struct ifstate *r;
	// The result can be ignored: *out already holds the answer, either the global record or null,
	// and a plain table has no further dependency.
	depend_start(cl, slot, &r);
	return r;
}

static struct ifstate *polshape_parent(struct ifstate_client *cl, struct ifstate **slot,
				       uint32_t (*iflidx)(struct ifstate **))
{
	struct ifstate *r;
	// Must come first, because it proves that *slot is set. Only then may the object around the
	// slot be read for its interface index.
	if (!depend_start(cl, slot, &r))
		return r;
	return check_ifl(cl, iflidx(slot));
}
struct ifstate *rts_cos_policer_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	// The two object types keep iflidx at their own offsets, so each caller passes a small reader.
	// It captures nothing, which is what lets it convert to a plain function pointer.
	return polshape_parent(cl, slot, [](struct ifstate **s) {
		return obj_of<cos_policer_t>(s)->iflidx;
	});
}
struct ifstate *rts_cos_shaper_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	return polshape_parent(cl, slot, [](struct ifstate **s) {
		return obj_of<cos_shaper_t>(s)->iflidx;
	});
}

// A binding follows its interface, then the add of the table it names.
static struct ifstate *iflmap_parent(struct ifstate_client *cl, struct ifstate **slot,
				     struct ifstate *(*table)(uint16_t id, int tt))
{
	struct ifstate *r;
	if (!depend_start(cl, slot, &r))
		return r;
	// The slot lies in the interface's class of service data and not in an object of this kind, so
	// the names are taken from the record and obj_of must not be used here.
	const cos_rec *rec = rec_of(*slot);
	// The interface goes before the table: as long as its record has to be taken first, the table
	// is not looked up.
	if ((r = check_ifl(cl, rec->iflidx)) != nullptr)
		return r;
	// A table id that finds nothing gives a null record, and the binding then waits for nothing
	// more.
	return table != nullptr ? check(cl, table(rec->tableid, rec->table_type), 1) : nullptr;
}
struct ifstate *rts_cos_class_iflmap_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	return iflmap_parent(cl, slot, [](uint16_t id, int tt) -> struct ifstate * {
		// For this type the id is a value and not a table number. Looking it up could find an
		// unrelated table with the same number and make the binding wait for it.
		if (tt == COS_SLOT5)
			return nullptr;
		cos_class_table_t *t = rts_cos_get_class_table(id);
		return t != nullptr ? t->ifstate : nullptr;
	});
}
struct ifstate *rts_cos_rewrt_iflmap_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	// The type is ignored, as rewrite tables are found by id alone.
	return iflmap_parent(cl, slot, [](uint16_t id, int) -> struct ifstate * {
		cos_rewrt_table_t *t = rts_cos_get_rewrt_table(id);
		return t != nullptr ? t->ifstate : nullptr;
	});
}
struct ifstate *rts_cos_fragmap_iflmap_get_parent(struct ifstate_client *cl,
						  struct ifstate **slot)
{
	return iflmap_parent(cl, slot, [](uint16_t id, int) -> struct ifstate * {
		cos_fragmap_table_t *t = rts_cos_get_fragmap_table(id);
		return t != nullptr ? t->ifstate : nullptr;
	});
}

static void sort_ids(uint16_t *ids, int n)
{
	// Insertion sort in place, short enough for the eight ids of one policy entry. With 5, 0, 5, 2
	// the steps give 0, 5, 5, 2 and then 0, 2, 5, 5.
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && rts_cos_drop_profile_cmp(&ids[j - 1], &ids[j]) > 0; j--) {
			uint16_t t = ids[j];
			ids[j] = ids[j - 1];
			ids[j - 1] = t;
		}
}

// A policy follows its interface or device, then the adds of the drop
// profiles its entries name, in ascending id order, each once.
struct ifstate *rts_cos_policy_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	struct ifstate *r;
	if (!depend_start(cl, slot, &r))
		return r;
	const cos_policy_t *p = obj_of<cos_policy_t>(slot);
	// The interface has priority, and the device is looked at only when the interface index is
	// unset. A policy with neither goes straight on to its drop profiles.
	if (idx_set(p->iflidx)) {
		if ((r = check_ifl(cl, p->iflidx)) != nullptr)
			return r;
	} else if (idx_set((uint32_t)p->ifdidx)) {
		ifd_t *ifd = ifd_by_index((uint32_t)p->ifdidx);
		if (ifd != nullptr && (r = check(cl, ifd->ifd_ifstate, 1)) != nullptr)
			return r;
	}
	// The pointer is tested on each turn, so a policy that has a count but no entries array is not
	// read.
	for (uint32_t i = 0; p->entries != nullptr && i < p->num_entries; i++) {
		uint16_t ids[8];
		// The ids are copied out because sorting them in place would reorder the policy's own
		// pairs. The copy takes 16 bytes, eight ids of two bytes.
		memcpy(ids, p->entries[i].pe_pairs, sizeof(ids));
		sort_ids(ids, 8);
		// Starting at 0 does two jobs: it skips id 0, which sorts to the front, and then repeats.
		// The ids 5, 0, 5, 2, 0, 0, 0, 0 sort to five zeros, 2, 5, 5, and only 2 and 5 are looked
		// up. It is reset for each entry, so a profile named by two entries is checked in both.
		uint16_t prev = 0;
		for (uint16_t id : ids) {
			if (id == prev)
				continue;
			prev = id;
			cos_red_profile_t *rp = rts_cos_get_red_table(id);
			// An id without a profile, or a profile without a record, is passed over and the
			// search goes on to the next id.
			if (rp != nullptr && (r = check(cl, rp->ifstate, 1)) != nullptr)
				return r;
		}
	}
	return nullptr;
}

// --- Methods: summaries ---------------------------------------------------------------

extern "C++" template <class S> int cos_summary(void *buf, const S &s)
{
	// A null buffer asks for the size only; the return value is the same either way. The buffer
	// must have room for the whole structure. The template is marked extern "C++" because
	// templates cannot have C linkage and this block is extern "C".
	if (buf != nullptr)
		memcpy(buf, &s, sizeof(s));
	return (int)sizeof(s);
}

int rts_cos_fabric_ifstate_info(struct ifstate **slot, void *, void *buf)
{
	// A null slot means the object is gone, here and in the other summaries. The fabric has no id
	// to report, so a deleted one shows just a count of 0.
	uint16_t n = slot != nullptr ? obj_of<cos_fabric_table_t>(slot)->num_entries : 0;
	return cos_summary(buf, n);
}
int rts_cos_red_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	// The id comes from the record in both cases; the count needs the live profile and stays 0
	// after a delete.
	cos_pair_summary s{rec_of_info(info)->profile_id, 0};
	if (slot != nullptr)
		s.num_entries = obj_of<cos_red_profile_t>(slot)->num_entries;
	return cos_summary(buf, s);
}
int rts_cos_fragmap_table_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	// Starts from the saved key, which reads as 0 for an object not yet detached. The live branch
	// then overwrites it with the table's own id and count.
	cos_pair_summary s{key_of<uint16_t>(IFS_FROM_INFO(info)), 0};
	if (slot != nullptr) {
		s.id = obj_of<cos_fragmap_table_t>(slot)->tableid;
		s.num_entries = obj_of<cos_fragmap_table_t>(slot)->num_entries;
	}
	return cos_summary(buf, s);
}

extern "C++" template <class T> int cos_table_info(struct ifstate **slot, void *info, void *buf)
{
	// Same order as for fragment maps: the saved names first, with a count of 0, replaced as a
	// whole when the table still exists.
	const table_key &k = key_of<table_key>(IFS_FROM_INFO(info));
	cos_table_summary s{k.tableid, k.table_type, 0};
	if (slot != nullptr) {
		const T *t = obj_of<T>(slot);
		s = {t->tableid, t->table_type, t->num_entries};
	}
	return cos_summary(buf, s);
}
int rts_cos_rewrt_table_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	return cos_table_info<cos_rewrt_table_t>(slot, info, buf);
}
int rts_cos_class_table_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	return cos_table_info<cos_class_table_t>(slot, info, buf);
}

extern "C++" template <class T>
int cos_polshape_info(struct ifstate **slot, void *info, void *buf,
			 polshape_key (*live)(const T *))
{
	// A copy and not a reference, because the live branch replaces it and key_of may return the
	// shared zero key.
	polshape_key k = key_of<polshape_key>(IFS_FROM_INFO(info));
	if (slot != nullptr) {
		k = live(obj_of<T>(slot));
		// The PIC is reported only from a saved key. The live helper fills it in as well, so it is
		// cleared here and the summary of a live object shows 0.
		k.pic = 0;
	}
	return cos_summary(buf, cos_polshape_summary{k.iflidx, k.bwidth, k.burst, k.ifdidx, k.slot,
						 k.pic});
}
int rts_cos_policer_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	return cos_polshape_info<cos_policer_t>(slot, info, buf, [](const cos_policer_t *p) {
		return polshape_key_of(p->iflidx, p->ibwidth, p->iburst);
	});
}
int rts_cos_shaper_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	return cos_polshape_info<cos_shaper_t>(slot, info, buf, [](const cos_shaper_t *p) {
		return polshape_key_of(p->iflidx, p->obwidth, p->oburst);
	});
}

// Interface, device and slot of a binding: looked up while it exists,
// saved after its delete.
static ifl_key binding_where(struct ifstate **slot, void *info)
{
	const cos_rec *r = rec_of_info(info);
	if (slot == nullptr)
		return key_of<ifl_key>(IFS_FROM_INFO(info));
	ifl_t *ifl = ifl_of(r->iflidx);
	// A live binding whose interface cannot be found reports device 0 and slot 0; the index in the
	// record is still shown by the callers.
	return ifl != nullptr ? ifl_key_of(ifl) : ifl_key{};
}
int rts_cos_rewrt_iflmap_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	const cos_rec *r = rec_of_info(info);
	ifl_key w = binding_where(slot, info);
	// Index, table, type and protocol are right before and after a delete, since they stay in the
	// record. Only device and slot depend on which case binding_where found.
	return cos_summary(buf, cos_rewrt_iflmap_summary{r->iflidx, r->tableid, r->table_type,
						     r->proto, w.ifdidx, w.slot, {}});
}
int rts_cos_class_iflmap_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	const cos_rec *r = rec_of_info(info);
	ifl_key w = binding_where(slot, info);
	return cos_summary(buf, cos_class_iflmap_summary{r->iflidx, r->tableid, r->table_type,
						     w.ifdidx, w.slot, 0});
}
int rts_cos_fragmap_iflmap_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	const cos_rec *r = rec_of_info(info);
	ifl_key w = binding_where(slot, info);
	return cos_summary(buf, cos_fragmap_iflmap_summary{r->iflidx, r->tableid, w.ifdidx, w.slot, {}});
}

int rts_cos_global_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	// A deleted global record reports zeros, even though the record still holds the values copied
	// at its attach.
	cos_global_summary s{};
	if (slot != nullptr) {
		const cos_rec *r = rec_of_info(info);
		s = {r->fcq_n, r->plp_copy, r->tri_color, r->plp_copy_all};
	}
	return cos_summary(buf, s);
}

static uint8_t policy_live_slot(const cos_policy_t *p)
{
	// Follows the same order as rts_cos_policy_get_parent, with 0 and all ones both taken as
	// unset. The result is 0 when nothing is set or the device is not found, and 255 for a device
	// without a PIC.
	if (idx_set(p->iflidx))
		return fpc_slot(ifd_of_ifl(p->iflidx));
	if (idx_set((uint32_t)p->ifdidx))
		return fpc_slot(ifd_by_index((uint32_t)p->ifdidx));
	return 0;
}
int rts_cos_policy_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	// Zeroed first, because a deleted policy has only its key: the rates, types and counts set in
	// the live part below then read as 0.
	cos_policy_summary s{};
	if (slot == nullptr) {
		const policy_key &k = key_of<policy_key>(IFS_FROM_INFO(info));
		s.ifdidx = k.ifdidx;
		s.iflidx = k.iflidx;
		s.vcidx = k.vcidx;
		s.slot = k.slot;
		s.policy_id = k.policy_id;
		s.adap_shaper_id = k.adap_shaper_id;
		s.isfabric = k.isfabric;
		return cos_summary(buf, s);
	}
	const cos_policy_t *p = obj_of<cos_policy_t>(slot);
	s.ifdidx = (uint32_t)p->ifdidx;
	s.iflidx = p->iflidx;
	s.vcidx = p->vcidx;
	s.slot = policy_live_slot(p);
	s.policy_id = (uint32_t)p->policy_id;
	s.adap_shaper_id = (uint32_t)p->adap_shaper_id;
	s.isfabric = p->isfabric;
	s.srvc = (uint32_t)p->srvc;
	s.guaranteed_rate = p->guaranteed_rate;
	s.delay_buffer_rate = p->delay_buffer_rate;
	s.delay_buffer_time = p->delay_buffer_time;
	s.rem_shaping_rate = p->rem_shaping_rate;
	s.rem_guaranteed_rate = p->rem_guaranteed_rate;
	s.rem_delay_buffer_rate = p->rem_delay_buffer_rate;
	s.rem_sh_type = p->rem_sh_type;
	s.rem_dbr_type = p->rem_dbr_type;
	s.exc_bw_type = (uint32_t)p->exc_bw_type;
	s.exc_bw_rate = p->exc_bw_rate;
	s.srvc_inst = (uint32_t)p->srvc_inst;
	s.num_entries = p->num_entries;
	s.num_adap_shapers = p->num_adap_shapers;
	return cos_summary(buf, s);
}

// --- Methods: trace lines -------------------------------------------------------------

void rts_cos_global_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	// Only the record is read, so the line can be printed whether or not the container still
	// exists. The same holds for the binding lines below.
	const cos_rec *r = rec_of(ifs);
	snprintf(buf, size, "%s  COS_GLOBAL: num entries %d plp copy %d tri color %d plp copy all %d\n",
		 tag, (int)r->fcq_n, r->plp_copy, r->tri_color, r->plp_copy_all);
}
void rts_cos_rewrt_iflmap_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	const cos_rec *r = rec_of(ifs);
	snprintf(buf, size, "%s  COS_REWRT_IFLMAP: iflidx %u tableid %d table_type %d proto %d\n",
		 tag, r->iflidx, r->tableid, r->table_type, r->proto);
}
void rts_cos_class_iflmap_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	const cos_rec *r = rec_of(ifs);
	snprintf(buf, size, "%s  COS_CLASS_IFLMAP: iflidx %u tableid %d table_type %d\n", tag,
		 r->iflidx, r->tableid, r->table_type);
}
void rts_cos_fragmap_iflmap_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	const cos_rec *r = rec_of(ifs);
	snprintf(buf, size, "%s  COS_FRAGMAP_IFLMAP: iflidx %u tableid %d \n", tag, r->iflidx,
		 r->tableid);
}
void rts_cos_red_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	// The record's back pointer to the slot may be null. The id is printed from the record in any
	// case, and the count falls back to 0.
	struct ifstate **slot = ifs->rts_ifs_ptr;
	snprintf(buf, size, "%s  COS_RED: profile_id %d num_entries %d\n", tag,
		 rec_of(ifs)->profile_id,
		 slot != nullptr ? obj_of<cos_red_profile_t>(slot)->num_entries : 0);
}
void rts_cos_fabric_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	struct ifstate **slot = ifs->rts_ifs_ptr;
	snprintf(buf, size, "%s  COS_FABRIC: num_entries %d\n", tag,
		 slot != nullptr ? obj_of<cos_fabric_table_t>(slot)->num_entries : 0);
}

extern "C++" template <class T> cos_table_summary cos_table_now(struct ifstate *ifs)
{
	cos_table_summary s;
	// The structure is left unset above because the call fills all of it when given a buffer.
	// Passing the record's own slot pointer picks live or saved values just as for a client's
	// summary.
	cos_table_info<T>(ifs->rts_ifs_ptr, IFS_INFO(ifs), &s);
	return s;
}
void rts_cos_rewrt_table_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	cos_table_summary s = cos_table_now<cos_rewrt_table_t>(ifs);
	snprintf(buf, size, "%s  COS_REWRT_TABLE: tableid %d type %d num_entries %d\n", tag,
		 s.tableid, s.table_type, s.num_entries);
}
void rts_cos_class_table_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	cos_table_summary s = cos_table_now<cos_class_table_t>(ifs);
	snprintf(buf, size, "%s  COS_CLASS_TABLE: tableid %d type %d num_entries %d\n", tag,
		 s.tableid, s.table_type, s.num_entries);
}
void rts_cos_fragmap_table_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	cos_pair_summary s;
	// Goes through the summary function, so the trace line and the summary cannot disagree about a
	// live or a deleted table.
	rts_cos_fragmap_table_ifstate_info(ifs->rts_ifs_ptr, IFS_INFO(ifs), &s);
	snprintf(buf, size, "%s  COS_FRAGMAP_TABLE: tableid %d num_entries %d\n", tag, s.id,
		 s.num_entries);
}
void rts_cos_policer_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	cos_polshape_summary s;
	rts_cos_policer_ifstate_info(ifs->rts_ifs_ptr, IFS_INFO(ifs), &s);
	snprintf(buf, size, "%s  COS_POLICER: iflidx %u ibwidth %d iburst %d\n", tag, s.iflidx,
		 (int)s.bwidth, (int)s.burst);
}
void rts_cos_shaper_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	cos_polshape_summary s;
	rts_cos_shaper_ifstate_info(ifs->rts_ifs_ptr, IFS_INFO(ifs), &s);
	snprintf(buf, size, "%s  COS_SHAPER: iflidx %u obwidth %d oburst %d\n", tag, s.iflidx,
		 (int)s.bwidth, (int)s.burst);
}
void rts_cos_policy_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	cos_policy_summary s;
	rts_cos_policy_ifstate_info(ifs->rts_ifs_ptr, IFS_INFO(ifs), &s);
	// The casts decide how an unset index looks: a device index of 0xffffffff prints as -1, but
	// the same value in the interface index prints as 4294967295. The 64-bit rates are cast to
	// match %llu on any platform.
	snprintf(buf, size,
		 "%s  COS_POLICY: ifdidx %d iflidx %u vcidx %u policy_id %d isfabric %d srvc %d "
		 "srvc inst %d num_entries %d adap_shaper_id %d, num_adap_shapers %d "
		 "guaranteed_rate %llu delay_buffer_rate %lludelay_buffer_time %llu remaining "
		 "s-g-d rates { %llu, %llu, %llu } rem_sh_type %d rem_dbr_type %d exc_bw_type %d "
		 "exc_bw_rate %llu\n",
		 tag, (int)s.ifdidx, s.iflidx, s.vcidx, (int)s.policy_id, (int)s.isfabric,
		 (int)s.srvc, (int)s.srvc_inst, (int)s.num_entries, (int)s.adap_shaper_id,
		 (int)s.num_adap_shapers, (unsigned long long)s.guaranteed_rate,
		 (unsigned long long)s.delay_buffer_rate, (unsigned long long)s.delay_buffer_time,
		 (unsigned long long)s.rem_shaping_rate, (unsigned long long)s.rem_guaranteed_rate,
		 (unsigned long long)s.rem_delay_buffer_rate, s.rem_sh_type, s.rem_dbr_type,
		 (int)s.exc_bw_type, (unsigned long long)s.exc_bw_rate);
}

// --- Methods tables and start-up ------------------------------------------------------

#define COS_METHODS(k, parent)                                                  \
	const struct ifstate_methods rts_cos_##k##_methods = {                  \
	    rts_cos_##k##_asyncmsg, parent,                 nullptr,            \
	    rts_feature_ifstate_free, rts_cos_##k##_ifstate_info, nullptr,      \
	    rts_cos_get_handle,     rts_cos_##k##_log,      nullptr};
// The initialisers are positional, so their order must follow struct ifstate_methods. The second
// one sets the ordering. It is null for the global record, which waits for nothing and which the
// other kinds put first.
COS_METHODS(fabric, rts_cos_table_get_parent)
COS_METHODS(policy, rts_cos_policy_get_parent)
COS_METHODS(red, rts_cos_table_get_parent)
COS_METHODS(rewrt_table, rts_cos_table_get_parent)
COS_METHODS(rewrt_iflmap, rts_cos_rewrt_iflmap_get_parent)
COS_METHODS(class_table, rts_cos_table_get_parent)
COS_METHODS(class_iflmap, rts_cos_class_iflmap_get_parent)
COS_METHODS(policer, rts_cos_policer_get_parent)
COS_METHODS(shaper, rts_cos_shaper_get_parent)
COS_METHODS(global, nullptr)
COS_METHODS(fragmap_table, rts_cos_table_get_parent)
COS_METHODS(fragmap_iflmap, rts_cos_fragmap_iflmap_get_parent)
#undef COS_METHODS

void rts_cos_ifstate_init(const void *)
{
	static const struct {
		int type;
		const struct ifstate_methods *m;
	} kinds[] = {
	    {COS_IFS_FABRIC, &rts_cos_fabric_methods},
	    {COS_IFS_CLASS_TABLE, &rts_cos_class_table_methods},
	    {COS_IFS_CLASS_IFLMAP, &rts_cos_class_iflmap_methods},
	    {COS_IFS_POLICER, &rts_cos_policer_methods},
	    {COS_IFS_SHAPER, &rts_cos_shaper_methods},
	    {COS_IFS_RED, &rts_cos_red_methods},
	    {COS_IFS_POLICY, &rts_cos_policy_methods},
	    {COS_IFS_REWRT_TABLE, &rts_cos_rewrt_table_methods},
	    {COS_IFS_REWRT_IFLMAP, &rts_cos_rewrt_iflmap_methods},
	    {COS_IFS_GLOBAL, &rts_cos_global_methods},
	    {COS_IFS_FRAGMAP_TABLE, &rts_cos_fragmap_table_methods},
	    {COS_IFS_FRAGMAP_IFLMAP, &rts_cos_fragmap_iflmap_methods},
	};
	// The methods tables are constants with static lifetime, so the pointers handed over here stay
	// valid after this function returns.
	for (const auto &k : kinds)
		rts_feature_ifstate_register(k.type, k.m, 0);
}

} // extern "C"

// Runs the registration once during kernel start-up, at the step named here. The null argument is
// ignored by the function.
SYSINIT(rts_cos_ifstate, RTS_FEATURE_IFSTATE_LATE_STEP, SI_ORDER_FIRST, rts_cos_ifstate_init,
	nullptr);
