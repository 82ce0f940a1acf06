// Flow collector configuration: three parameter sets, the commit marker
// and three fspec tables in static storage, their requests (types 58 and
// 60), read replies and writers, and the hooks that keep their
// replication records in step. The kernel keeps the contents without
// interpreting them.
//
// Every request is read from a zero-filled copy of its type's whole fixed
// part (an older, shorter request reads as zero past its end), and the
// entries' byte length must lie inside what the request carries.

#include "netrtsock/feature/rtsock_collector.h"

#include "net/if/if_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

// Serves routing-socket requests that add, change, delete or read flow collector objects, and
// broadcasts configuration changes and card events to registered listeners. A configuration
// request goes through cp_take, which checks and copies it, then through bounds checks into an op
// function that edits the object, and last through an attach, change or detach step that tells the
// listeners before it updates the replication record. Static objects are guarded by a present
// flag, while the interface maps are allocated and kept in two patricia trees that rts_cp_init
// must set up before a lookup. Replies and broadcasts share the mput writers, whose returned
// length has to equal the length the buffer was sized for.
MALLOC_DEFINE(M_COLLECTOR, "Collector", "flow collector configuration");

extern "C" {

// Indexed straight by the request's cp_index, which rts_cp_paramsmproc first limits to 0 through
// 2. A set's values count only while present is 1, because a delete leaves them in place.
struct cp_params cp_params[RTS_CP_NSETS];
struct cp_cmt_marker cmt_marker;
struct fspec_params fspec_params[RTS_CP_NSETS];
// Zero until rts_cp_init has run. Handlers test it after their header checks, so the tree roots
// are set up once, on the first request that gets that far.
uint8_t state_initialized;
struct patricia_root *icpmap_root, *ifsmap_root;
// One listener array per configuration object: parameter sets with the
// marker, fspec tables, and each interface map.
#define CP_CFG_ARRAY(name)                                                             \
	uint32_t rts_##name##_listeners;                                               \
	static struct rts_feature_pair name##_pairs[RTS_FEATURE_PAIRS];                \
	static const struct rts_feature_array name##_array = {                         \
	    "rts_" #name "_listeners", &rts_##name##_listeners, name##_pairs, RTS_FEV_ALL, 1};
// Each use defines a listener counter visible to other code, a private table of callback pairs and
// the constant descriptor that joins them. Reporting and registration work on the descriptor
// alone, so another configuration object also needs a case in cp_config_array and a row in
// rts_cp_config_register.
CP_CFG_ARRAY(cp_params)
CP_CFG_ARRAY(cp_fspec)
CP_CFG_ARRAY(iif_cp_map)
CP_CFG_ARRAY(iif_fspec_map)
#undef CP_CFG_ARRAY

static const struct rts_feature_array *cp_config_array(int kind)
{
	// The marker shares the listeners of the parameter sets, so their callback needs the kind to
	// tell the two object types apart. A kind without a case of its own falls to the last array.
	switch (kind) {
	case RTS_CP_KIND_PARAMS:
	case RTS_CP_KIND_MARKER:
		return &cp_params_array;
	case RTS_CP_KIND_FSPEC:
		return &cp_fspec_array;
	case RTS_CP_KIND_ICPMAP:
		return &iif_cp_map_array;
	default:
		return &iif_fspec_map_array;
	}
}

void rts_cp_init(void)
{
	// The roots are static because icpmap_root and ifsmap_root go on pointing at them after the
	// return.
	static struct patricia_root icp, ifs;
	icpmap_root = patricia_root_init(&icp, 0, 60, 0);
	if (icpmap_root == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "icpmap_root", __FILE__, __LINE__);
	ifsmap_root = patricia_root_init(&ifs, 0, 120, 0);
	if (ifsmap_root == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ifsmap_root", __FILE__, __LINE__);
	// Set last, so a nonzero flag means both roots exist. The function has no guard of its own,
	// and a second call would initialise the same roots under maps already added; callers test the
	// flag first.
	state_initialized = 1;
}

// A previous device takes precedence over a name: with next given, the search goes on from it and
// name is ignored. The 3 is the length of "cp-", while a given name is matched over its own full
// length.
ifd_t *rts_get_cp_ifd(const char *name, ifd_t *next)
{
	if (next != nullptr)
		return ifd_match_next(next, 3);
	if (name == nullptr)
		return ifd_match("cp-", 3);
	return ifd_match(name, (int)strlen(name));
}

// --- Writers --------------------------------------------------------------------------

void *rts_cp_msg_start(void *buf, uint32_t len, uint8_t version, uint8_t type, int op,
		       uint32_t seq, uint16_t fixed)
{
	// Only these header fields are written, and the rest of buf stays as it was. A reply therefore
	// keeps request bytes there, and a broadcast has to start from a zeroed buffer. The fixed
	// argument is the length ahead of any entries, which a reader takes as their offset; for a
	// message without entries it equals len.
	auto *h = (struct rts_legacy_hdr *)buf;
	h->rtm_reserved = 0;
	h->rtm_version = version;
	h->rtm_type = type;
	h->rtm_op = (uint8_t)op;
	h->rtm_msglen = len;
	h->rtm_seq = seq;
	h->rtm_sender = 0;
	h->rtm_hdrlen = fixed;
	return buf;
}

// A request's text field need not end within its room: read no further.
static void text(char *dst, const char *src, size_t size)
{
	// The result is terminated and zero-padded to its full size. With size 8, "abc" gives three
	// characters and five zero bytes, and a source of eight nonzero characters keeps its first
	// seven. The padding matters for names used as tree keys, where the bytes past the string are
	// compared too.
	size_t n = strnlen(src, size - 1);
	memmove(dst, src, n);
	memset(dst + n, 0, size - n);
}

uint32_t rts_cp_paramsmlen(void)
{
	return sizeof(struct rts_cp_params_msg);
}

// Each path returns the full fixed length, even when few fields are written, so the callers'
// length check holds. Fields skipped for a marker, an unknown kind or a delete keep what buf held:
// zeros in a broadcast, the request's own bytes in a reply.
uint32_t rts_cp_paramsmput(int op, uint32_t seq, const void *obj, int kind, void *buf)
{
	uint32_t len = rts_cp_paramsmlen();
	auto *m = (struct rts_cp_params_msg *)rts_cp_msg_start(buf, len, RTS_CP_PARAMS_VERSION,
							   RTS_CP_PARAMS, op, seq, (uint16_t)len);
	if (kind == RTS_CP_KIND_MARKER) {
		m->cp_index = ((const struct cp_cmt_marker *)obj)->index;
		m->cp_marker = 1;
		return len;
	}
	if (kind != RTS_CP_KIND_PARAMS) {
		kern_log(LOG_ERR, "FlowC/FlowA: Unknown config params type\n");
		return len;
	}
	auto *p = (const struct cp_params *)obj;
	m->cp_index = p->cp_index;
	// A delete leaves out the pair words and texts only; the remaining texts and words are still
	// sent.
	if (op != RTM_DELETE) {
		memcpy(m->cp_pair_word, p->cp_pair_word, sizeof(m->cp_pair_word));
		for (int i = 0; i < 2; i++) {
			text(m->cp_pair_text1[i], p->cp_pair_text1[i], 256);
			text(m->cp_pair_text2[i], p->cp_pair_text2[i], 256);
			text(m->cp_pair_text3[i], p->cp_pair_text3[i], 256);
		}
	}
	text(m->cp_text4, p->cp_text4, sizeof(m->cp_text4));
	m->cp_word5 = p->cp_word5;
	m->cp_word6 = p->cp_word6;
	text(m->cp_name7, p->cp_name7, sizeof(m->cp_name7));
	m->cp_word8 = p->cp_word8;
	m->cp_word9 = p->cp_word9;
	m->cp_word10 = p->cp_word10;
	m->cp_marker = 0;
	return len;
}

// The operation is not a parameter, so a delete is sized like an add: a table of three entries
// gives the fixed part plus 3 * RTS_CP_FSPEC_ENTRY in both cases. A null table counts as empty.
uint32_t rts_cp_fspecmlen(const struct fspec_params *t)
{
	return sizeof(struct rts_cp_fspec_msg) +
	       (t != nullptr ? RTS_CP_FSPEC_ENTRY * t->num_entries : 0);
}

uint32_t rts_cp_fspecmput(int op, uint32_t seq, const struct fspec_params *t, void *buf)
{
	uint32_t len = rts_cp_fspecmlen(t);
	auto *m = (struct rts_cp_fspec_msg *)rts_cp_msg_start(buf, len, RTS_CP_FSPEC_VERSION,
							  RTS_CP_FSPEC, op, seq,
							  sizeof(struct rts_cp_fspec_msg));
	m->hdr.rtm_flags = 0;
	m->hdr.rtm_spare = 0;
	m->fs_index = t->fs_index;
	uint32_t bytes = RTS_CP_FSPEC_ENTRY * t->num_entries;
	// fs_len 0 says that the delete has no entries, yet the message keeps the room that
	// rts_cp_fspecmlen counted for them. That room is zeroed instead of cut off, because a shorter
	// result would trip the length check in cp_cfg_broadcast.
	if (op == RTM_DELETE) {
		m->fs_len = 0;
		memset(m + 1, 0, bytes);
		return len;
	}
	// The length sent comes from num_entries, not from the table's stored fs_len, so whole entries
	// alone go out.
	m->fs_len = bytes;
	if (bytes != 0)
		memcpy(m + 1, t->entries, bytes);
	return len;
}

uint32_t rts_iif_cp_mapmlen(uint32_t n)
{
	return sizeof(struct rts_iif_cp_map_msg) + RTS_CP_ICP_ENTRY * n;
}

uint32_t rts_iif_fspec_mapmlen(void)
{
	return sizeof(struct rts_iif_fspec_map_msg);
}

// A delete names the map alone: no entries, count 0.
uint32_t rts_iif_cp_mapmput(int op, uint32_t seq, const struct icpmap_table *t, void *buf)
{
	if (t == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "icpmap_table != NULL", __FILE__,
		      __LINE__);
	// This count decides both the length and the copy. rts_iif_cp_map_reporter applies the same
	// rule when it sizes its buffer, so the two must change together or its length check panics.
	uint32_t n = op == RTM_DELETE ? 0 : t->num_entries;
	uint32_t len = rts_iif_cp_mapmlen(n);
	auto *m = (struct rts_iif_cp_map_msg *)rts_cp_msg_start(
	    buf, len, RTS_CP_MAP_VERSION, RTS_CP_ICPMAP, op, seq, sizeof(struct rts_iif_cp_map_msg));
	m->num_entries = n;
	m->icp_len = n * RTS_CP_ICP_ENTRY;
	text(m->mo_name, t->mo_name, sizeof(m->mo_name));
	text(m->icp_name2, t->icp_name2, sizeof(m->icp_name2));
	m->icp_word = t->icp_word;
	if (n != 0)
		memcpy(m + 1, t->entries, n * RTS_CP_ICP_ENTRY);
	return len;
}

uint32_t rts_iif_fspec_mapmput(int op, uint32_t seq, const struct iif_fspec_table *t, void *buf)
{
	uint32_t len = rts_iif_fspec_mapmlen();
	auto *m = (struct rts_iif_fspec_map_msg *)rts_cp_msg_start(
	    buf, len, RTS_CP_MAP_VERSION, RTS_CP_IFSMAP, op, seq, (uint16_t)len);
	// A delete still carries all three names, since they tell the receiver which map has gone;
	// only the word is cleared.
	m->ifs_word = op == RTM_DELETE ? 0 : t->ifs_word;
	text(m->cp_name, t->cp_name, sizeof(m->cp_name));
	text(m->iif_name, t->iif_name, sizeof(m->iif_name));
	text(m->fspec_name, t->fspec_name, sizeof(m->fspec_name));
	return len;
}

// --- Objects --------------------------------------------------------------------------

int rts_set_cp_params(const struct rts_cp_params_msg *msg)
{
	// The index is not checked here, so the caller must have limited it. Every configured field is
	// replaced, for an add and a change alike: a field the request left zero overwrites the old
	// value. The ifstate pointer is not touched, so a change keeps its replication record.
	struct cp_params *p = &cp_params[msg->cp_index];
	memcpy(p->cp_pair_word, msg->cp_pair_word, sizeof(p->cp_pair_word));
	for (int i = 0; i < 2; i++) {
		text(p->cp_pair_text1[i], msg->cp_pair_text1[i], 256);
		text(p->cp_pair_text2[i], msg->cp_pair_text2[i], 256);
		text(p->cp_pair_text3[i], msg->cp_pair_text3[i], 256);
	}
	text(p->cp_text4, msg->cp_text4, sizeof(p->cp_text4));
	p->cp_word5 = msg->cp_word5;
	p->cp_word6 = msg->cp_word6;
	text(p->cp_name7, msg->cp_name7, sizeof(p->cp_name7));
	p->cp_word8 = msg->cp_word8;
	p->cp_word9 = msg->cp_word9;
	p->cp_word10 = msg->cp_word10;
	p->cp_index = msg->cp_index;
	p->present = 1;
	return 0;
}

void rts_delete_cp_params(uint32_t index)
{
	// Clearing the flag is enough, as the next add overwrites the values through
	// rts_set_cp_params.
	cp_params[index].present = 0;
}

// The new entries are allocated before the old go: without memory the
// table keeps what clients already hold.
static int fspec_fill(struct fspec_params *t, const struct rts_cp_fspec_msg *msg,
		      const uint8_t *ents)
{
	// Stays null for a request without entries. The table then ends with a null pointer and a
	// count of 0, and its old entries are freed.
	uint8_t *n = nullptr;
	if (msg->fs_len != 0) {
		n = (uint8_t *)malloc(msg->fs_len, M_COLLECTOR, M_WAITOK);
		if (n == nullptr)
			return ENOMEM;
		memcpy(n, ents, msg->fs_len);
	}
	if (t->entries != nullptr)
		free(t->entries, M_COLLECTOR);
	t->entries = n;
	t->fs_len = msg->fs_len;
	// The division rounds down: a length of two entries plus one byte gives num_entries 2, while
	// fs_len keeps the full byte length.
	t->num_entries = msg->fs_len / RTS_CP_FSPEC_ENTRY;
	t->fs_index = msg->fs_index;
	return 0;
}

int rts_cp_create_fspec_table(const struct rts_cp_fspec_msg *msg, const uint8_t *ents)
{
	struct fspec_params *t = &fspec_params[msg->fs_index];
	// The table is built in a local and assigned as a whole, so a failed allocation leaves the
	// slot as it was. The record pointer is carried over first, since the assignment would
	// otherwise wipe it. The local starts with null entries, so fspec_fill has nothing to free and
	// the slot's old entries are freed here.
	struct fspec_params fresh{};
	fresh.ifstate = t->ifstate;
	if (int e = fspec_fill(&fresh, msg, ents))
		return e;
	if (t->entries != nullptr)
		free(t->entries, M_COLLECTOR);
	*t = fresh;
	t->present = 1;
	return 0;
}

int rts_cp_change_fspec_table(const struct rts_cp_fspec_msg *msg, const uint8_t *ents)
{
	// The present flag is not looked at; cp_fspec_op has already refused a change to a table that
	// does not exist.
	return fspec_fill(&fspec_params[msg->fs_index], msg, ents);
}

void rts_cp_delete_fspec_table(uint32_t index)
{
	// The pointer is cleared after the free because the next create frees whatever entries it
	// finds in the slot. The ifstate pointer is left alone.
	struct fspec_params *t = &fspec_params[index];
	if (t->entries != nullptr)
		free(t->entries, M_COLLECTOR);
	t->entries = nullptr;
	t->num_entries = 0;
	t->fs_len = 0;
	t->present = 0;
}

// A new map, complete but not yet in its tree: the allocations may wait,
// so the caller looks its key up again afterwards.
int rts_create_iif_cp_map_table(const struct rts_iif_cp_map_msg *msg, const uint8_t *ents,
				const struct ifd *ifd, struct icpmap_table **out)
{
	*out = nullptr;
	// M_ZERO gives the new map null entries and a null ifstate. The replication hooks take a null
	// ifstate to mean that no record exists yet.
	auto *t = (struct icpmap_table *)malloc(sizeof(struct icpmap_table), M_COLLECTOR,
						M_WAITOK | M_ZERO);
	if (t == nullptr)
		return ENOMEM;
	// The product cannot wrap: rts_iif_cp_mapmproc has computed it in 64 bits and found it no
	// larger than icp_len.
	uint32_t bytes = msg->num_entries * RTS_CP_ICP_ENTRY;
	if (bytes != 0) {
		t->entries = (uint8_t *)malloc(bytes, M_COLLECTOR, M_WAITOK);
		if (t->entries == nullptr) {
			// On failure the half-built map is freed here and *out stays null, so the caller owns
			// nothing.
			free(t, M_COLLECTOR);
			return ENOMEM;
		}
		memcpy(t->entries, ents, bytes);
	}
	text(t->mo_name, msg->mo_name, sizeof(t->mo_name));
	// The device's position is copied now because fill_ident needs it at delete time, when the
	// device itself may have gone.
	t->icp_pic = ifd->ifd_media.ifm_pic;
	t->icp_slot = ifd->ifd_media.ifm_slot;
	text(t->icp_name2, msg->icp_name2, sizeof(t->icp_name2));
	t->icp_word = msg->icp_word;
	t->num_entries = (uint16_t)msg->num_entries;
	// The key is mo_name, padded by text, and its length has to be the one that the lookups pass
	// to patricia_get.
	patricia_node_init_length(&t->icpmap_patnode, RTS_CP_NAMELEN);
	*out = t;
	return 0;
}

// The new entries are allocated before the old go: without memory the
// map keeps what clients already hold.
int rts_change_iif_cp_map_table(struct icpmap_table *t, const struct rts_iif_cp_map_msg *msg,
				const uint8_t *ents)
{
	uint32_t bytes = msg->num_entries * RTS_CP_ICP_ENTRY;
	uint8_t *n = nullptr;
	if (bytes != 0) {
		// Must not wait, unlike the create path: t came from a tree lookup, and during a sleep
		// another request could delete the map it points to. Lack of memory is returned as ENOMEM
		// instead.
		n = (uint8_t *)malloc(bytes, M_COLLECTOR, M_NOWAIT);
		if (n == nullptr)
			return ENOMEM;
		memcpy(n, ents, bytes);
	}
	if (t->entries != nullptr)
		free(t->entries, M_COLLECTOR);
	t->entries = n;
	t->num_entries = (uint16_t)msg->num_entries;
	if (strncmp(t->icp_name2, msg->icp_name2, sizeof(t->icp_name2) - 1) != 0)
		text(t->icp_name2, msg->icp_name2, sizeof(t->icp_name2));
	t->icp_word = msg->icp_word;
	return 0;
}

void rts_delete_iif_cp_map_table(struct icpmap_table *t)
{
	if (t == nullptr)
		panic("%s: iif_cp_map table is NULL\n", "rts_delete_iif_cp_map_table");
	t->num_entries = 0;
	if (t->entries != nullptr)
		free(t->entries, M_COLLECTOR);
	t->entries = nullptr;
	// The map has to be in the tree, or this panics. One that was built but not added must be
	// freed directly, as icp_set does.
	if (!patricia_delete(icpmap_root, &t->icpmap_patnode))
		panic("Assertion %s (file %s, line %d) failed!",
		      "patricia_delete(icpmap_root, &icpmap_table->icpmap_patnode)", __FILE__,
		      __LINE__);
	free(t, M_COLLECTOR);
}

int rts_create_iif_fspec_map_table(const struct rts_iif_fspec_map_msg *msg, const char *key,
				   const struct ifd *ifd, struct iif_fspec_table **out)
{
	auto *t = (struct iif_fspec_table *)malloc(sizeof(struct iif_fspec_table), M_COLLECTOR,
						   M_WAITOK | M_ZERO);
	*out = t;
	if (t == nullptr)
		return ENOMEM;
	// Copied at full size, padding included, because the tree compares the whole key. The caller
	// must pass a buffer at least that large; ifs_op zero-fills its own.
	memcpy(t->ifs_key, key, sizeof(t->ifs_key));
	t->ifs_pic = ifd->ifd_media.ifm_pic;
	t->ifs_slot = ifd->ifd_media.ifm_slot;
	t->ifs_word = msg->ifs_word;
	text(t->cp_name, msg->cp_name, sizeof(t->cp_name));
	text(t->iif_name, msg->iif_name, sizeof(t->iif_name));
	text(t->fspec_name, msg->fspec_name, sizeof(t->fspec_name));
	patricia_node_init_length(&t->ifsmap_patnode, sizeof(t->ifs_key));
	return 0;
}

void rts_change_iif_fspec_map_table(struct iif_fspec_table *t,
				    const struct rts_iif_fspec_map_msg *msg)
{
	// Nothing else may change in place: cp_name and iif_name form the tree key, and altering them
	// here would leave the node filed under the wrong key.
	text(t->fspec_name, msg->fspec_name, sizeof(t->fspec_name));
	t->ifs_word = msg->ifs_word;
}

void rts_delete_iif_fspec_map_table(struct iif_fspec_table *t)
{
	if (t == nullptr)
		panic("%s: fspec table is NULL\n", "rts_delete_iif_fspec_map_table");
	if (!patricia_delete(ifsmap_root, &t->ifsmap_patnode))
		panic("Assertion %s (file %s, line %d) failed!",
		      "patricia_delete(ifsmap_root, &iif_fspec_table->ifsmap_patnode)", __FILE__,
		      __LINE__);
	free(t, M_COLLECTOR);
}

// --- Publication ----------------------------------------------------------------------

int rts_cp_config_report(int event, int kind, const void *obj)
{
	// The pair stores its callback under a generic type. The cast restores rts_cp_config_fn, the
	// type of the reporters that rts_cp_config_register enters.
	return rts_feature_report(cp_config_array(kind), event, [&](const rts_feature_pair &p) {
		return ((rts_cp_config_fn)p.callback)(p.arg, event, kind, obj);
	});
}

// Listeners are told before the replication record is touched, and the value returned is theirs. A
// detach reads the object for both steps, so callers clear or free it only afterwards. The event
// given to listeners is also the op that the reporters write into their messages.
#define CP_STEP(name, ev, step, params, kind, obj)                              \
	int name params                                                         \
	{                                                                       \
		int r = rts_cp_config_report(ev, kind, obj);                    \
		rts_cp_config_ifstate_##step(kind, obj);                        \
		return r;                                                       \
	}
CP_STEP(rts_cp_params_attach, RTM_ADD, attach, (const void *o, int k), k, o)
CP_STEP(rts_cp_params_change, RTM_CHANGE, change, (const void *o, int k), k, o)
CP_STEP(rts_cp_params_detach, RTM_DELETE, detach, (const void *o, int k), k, o)
CP_STEP(rts_cp_fspec_attach, RTM_ADD, attach, (struct fspec_params * t), RTS_CP_KIND_FSPEC, t)
CP_STEP(rts_cp_fspec_change, RTM_CHANGE, change, (struct fspec_params * t), RTS_CP_KIND_FSPEC, t)
CP_STEP(rts_cp_fspec_detach, RTM_DELETE, detach, (struct fspec_params * t), RTS_CP_KIND_FSPEC, t)
CP_STEP(rts_iif_cp_map_attach, RTM_ADD, attach, (struct icpmap_table * t), RTS_CP_KIND_ICPMAP, t)
CP_STEP(rts_iif_cp_map_change, RTM_CHANGE, change, (struct icpmap_table * t), RTS_CP_KIND_ICPMAP,
	t)
CP_STEP(rts_iif_cp_map_detach, RTM_DELETE, detach, (struct icpmap_table * t), RTS_CP_KIND_ICPMAP,
	t)
CP_STEP(rts_iif_fspec_map_attach, RTM_ADD, attach, (struct iif_fspec_table * t),
	RTS_CP_KIND_IFSMAP, t)
CP_STEP(rts_iif_fspec_map_change, RTM_CHANGE, change, (struct iif_fspec_table * t),
	RTS_CP_KIND_IFSMAP, t)
CP_STEP(rts_iif_fspec_map_detach, RTM_DELETE, detach, (struct iif_fspec_table * t),
	RTS_CP_KIND_IFSMAP, t)
#undef CP_STEP

} // extern "C"

// --- Requests -------------------------------------------------------------------------

namespace {

// The family's header checks, in their order: 0, EMSGSIZE or EINVAL.
int cp_check(const struct rts_legacy_hdr *h, uint8_t cur, uint32_t fixed)
{
	// A request of the current version or newer must carry the whole fixed part; an older one may
	// be shorter but still needs a header length of at least 24. With fixed 100, a current request
	// of 90 bytes gets EMSGSIZE and one of 120 bytes with header length 50 gets EINVAL, while an
	// older request of 60 bytes with header length 40 passes.
	if (h->rtm_version >= cur && h->rtm_msglen < fixed)
		return EMSGSIZE;
	if (h->rtm_msglen < h->rtm_hdrlen)
		return EMSGSIZE;
	if ((h->rtm_version >= cur && h->rtm_hdrlen < fixed) || h->rtm_hdrlen < 24)
		return EINVAL;
	return 0;
}

// The request's fixed part copied into a zero-filled image of the
// current size, and where its entries start.
struct cp_req {
	// Both buffers belong to this object, and the destructor frees them on every way out of a
	// handler. Pointers to the message image or to gathered entries must therefore not outlive it,
	// which is why the create and change functions copy what they keep.
	uint8_t *img = nullptr;
	// Stays null when the entries were read in place or there are none.
	uint8_t *gathered = nullptr;
	~cp_req()
	{
		if (img != nullptr)
			free(img, M_COLLECTOR);
		if (gathered != nullptr)
			free(gathered, M_COLLECTOR);
	}
};

int cp_take(struct mbuf *m, uint8_t cur, uint32_t fixed, cp_req *q)
{
	auto *h = mtod(m, const struct rts_legacy_hdr *);
	if (int e = cp_check(h, cur, fixed))
		return e;
	// Handlers read their fields from this flat copy, so a fixed part spread over several mbufs
	// needs no special care.
	q->img = (uint8_t *)malloc(fixed, M_COLLECTOR, M_WAITOK | M_ZERO);
	if (q->img == nullptr)
		return ENOMEM;
	// With fixed 100 and a message of 60 bytes, 60 are copied and the last 40 stay zero.
	uint32_t have = h->rtm_msglen < fixed ? h->rtm_msglen : fixed;
	m_copydata(m, 0, (int)have, (caddr_t)q->img);
	return 0;
}

// The entries of a request: read in place when the first buffer holds
// them, else gathered from the chain.
int cp_entries(struct mbuf *m, uint32_t off, uint32_t bytes, cp_req *q, const uint8_t **out)
{
	*out = nullptr;
	if (bytes == 0)
		return 0;
	// The offset is compared first so that the subtraction cannot wrap. With m_len 200 and off
	// 120, 80 bytes are read in place and 81 are gathered from the chain.
	if ((uint32_t)m->m_len >= off && (uint32_t)m->m_len - off >= bytes) {
		*out = mtod(m, const uint8_t *) + off;
		return 0;
	}
	q->gathered = (uint8_t *)malloc(bytes, M_COLLECTOR, M_WAITOK);
	if (q->gathered == nullptr)
		return ENOMEM;
	m_copydata(m, (int)off, (int)bytes, (caddr_t)q->gathered);
	*out = q->gathered;
	return 0;
}

// A read reply written over the request: bytes the writer leaves keep
// what the request held; a long reply fills a chain.
template <class Write>
int cp_reply(struct mbuf **reply, uint32_t len, const char *name, Write write)
{
	// The incoming *reply is the request itself, and its bytes are taken out before rts_getbuf is
	// handed the mbuf. For a request of 100 bytes and a reply of 300, the writer starts from 100
	// request bytes followed by 200 zeros.
	struct mbuf *req = *reply;
	auto *flat = (uint8_t *)malloc(len, M_COLLECTOR, M_WAITOK | M_ZERO);
	if (flat == nullptr)
		return ENOMEM;
	uint32_t have = req != nullptr ? (uint32_t)m_length(req, nullptr) : 0;
	if (req != nullptr)
		m_copydata(req, 0, (int)(have < len ? have : len), (caddr_t)flat);
	uint32_t put = write(flat);
	// A mismatch is only logged here, and len bytes are sent regardless; the configuration
	// broadcasts panic on the same condition.
	if (put != len)
		kern_log(LOG_ERR, "%s: length mismatch: len=%d, put=%d", name, (int)len, (int)put);
	struct mbuf *m = rts_getbuf(len, req, M_NOWAIT);
	if (m == nullptr) {
		free(flat, M_COLLECTOR);
		return ENOBUFS;
	}
	m_copyback(m, 0, (int)len, (caddr_t)flat);
	free(flat, M_COLLECTOR);
	*reply = m;
	// Success is -1, not 0, and *reply is replaced on this path alone. The op functions pass the
	// value up unchanged, so their callers must not take every nonzero result for an errno.
	return -1;
}

} // namespace

extern "C" {

int rts_cp_cmtmarker(const struct rts_cp_params_msg *msg, routecb_t *rtcb)
{
	rts_feature_req q;
	rts_feature_req_install(&q, rtcb, RTS_CP_PARAMS, msg->hdr.rtm_op);
	int r = EOPNOTSUPP;
	// The marker answers to index 2 only. Operations other than add and delete, reads included,
	// keep the initial EOPNOTSUPP.
	if (msg->cp_index != 2) {
		r = EOPNOTSUPP;
	} else if (msg->hdr.rtm_op == RTM_ADD) {
		// Adding a marker that is already there gives EEXIST and tells no listener.
		r = EEXIST;
		if (!cmt_marker.present) {
			cmt_marker.present = 1;
			r = rts_cp_params_attach(&cmt_marker, RTS_CP_KIND_MARKER);
		}
	} else if (msg->hdr.rtm_op == RTM_DELETE) {
		r = EINVAL;
		if (cmt_marker.present) {
			// The flag is cleared only if the listeners accept the delete, so after an error the
			// marker still counts as present.
			r = rts_cp_params_detach(&cmt_marker, RTS_CP_KIND_MARKER);
			if (r == 0)
				cmt_marker.present = 0;
		}
	}
	rts_feature_req_leave(&q);
	return r;
}

static int cp_params_op(const struct rts_cp_params_msg *msg, struct mbuf **reply)
{
	struct cp_params *p = &cp_params[msg->cp_index];
	// Add demands an empty slot, and the other three operations a filled one. The values are
	// stored before attach or change runs, since the listeners' messages are written from the
	// object.
	switch (msg->hdr.rtm_op) {
	case RTM_ADD:
		if (p->present)
			return EEXIST;
		rts_set_cp_params(msg);
		return rts_cp_params_attach(p, RTS_CP_KIND_PARAMS);
	case RTM_CHANGE:
		if (!p->present)
			return EINVAL;
		rts_set_cp_params(msg);
		return rts_cp_params_change(p, RTS_CP_KIND_PARAMS);
	case RTM_DELETE: {
		if (!p->present)
			return EINVAL;
		// Detached while still present, because the delete message and the replication ident are
		// read from the set. If a listener returns an error, the set stays.
		int r = rts_cp_params_detach(p, RTS_CP_KIND_PARAMS);
		if (r == 0)
			rts_delete_cp_params(msg->cp_index);
		return r;
	}
	case RTM_GET: {
		if (!p->present)
			return EINVAL;
		uint32_t seq = msg->hdr.rtm_seq;
		return cp_reply(reply, rts_cp_paramsmlen(), "rts_cp_paramsmproc", [&](void *b) {
			return rts_cp_paramsmput(RTM_GET, seq, p, RTS_CP_KIND_PARAMS, b);
		});
	}
	default:
		return EOPNOTSUPP;
	}
}

int rts_cp_paramsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	cp_req q;
	if (int e = cp_take(m, RTS_CP_PARAMS_VERSION, sizeof(struct rts_cp_params_msg), &q))
		return e;
	auto *msg = (const struct rts_cp_params_msg *)q.img;
	// This bound protects the array index in cp_params_op, so it has to come before the dispatch.
	// It covers marker requests too.
	if (msg->cp_index > 2)
		return EINVAL;
	// Handed over before rts_feature_req_install, as rts_cp_cmtmarker installs and leaves a
	// request of its own.
	if (msg->cp_marker != 0)
		return rts_cp_cmtmarker(msg, rtcb);
	rts_feature_req fq;
	rts_feature_req_install(&fq, rtcb, RTS_CP_PARAMS, msg->hdr.rtm_op);
	if (!state_initialized)
		rts_cp_init();
	int r = cp_params_op(msg, reply);
	rts_feature_req_leave(&fq);
	return r;
}

static int cp_fspec_op(const struct rts_cp_fspec_msg *msg, const uint8_t *ents,
		       struct mbuf **reply)
{
	struct fspec_params *t = &fspec_params[msg->fs_index];
	// Follows the same pattern as cp_params_op, except that an add or change may run out of
	// memory; it then returns before any listener hears of it, with the table unchanged.
	switch (msg->hdr.rtm_op) {
	case RTM_ADD:
		if (t->present)
			return EEXIST;
		if (int e = rts_cp_create_fspec_table(msg, ents))
			return e;
		return rts_cp_fspec_attach(t);
	case RTM_CHANGE:
		if (!t->present)
			return EINVAL;
		if (int e = rts_cp_change_fspec_table(msg, ents))
			return e;
		return rts_cp_fspec_change(t);
	case RTM_DELETE: {
		if (!t->present)
			return EINVAL;
		int r = rts_cp_fspec_detach(t);
		// Entries are freed only after the detach, which still needs num_entries to size the
		// delete message.
		if (r == 0)
			rts_cp_delete_fspec_table(msg->fs_index);
		return r;
	}
	case RTM_GET: {
		if (!t->present)
			return EINVAL;
		uint32_t seq = msg->hdr.rtm_seq;
		return cp_reply(reply, rts_cp_fspecmlen(t), "rts_cp_fspecmproc", [&](void *b) {
			return rts_cp_fspecmput(RTM_GET, seq, t, b);
		});
	}
	default:
		return EOPNOTSUPP;
	}
}

int rts_cp_fspecmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	cp_req q;
	if (int e = cp_take(m, RTS_CP_FSPEC_VERSION, sizeof(struct rts_cp_fspec_msg), &q))
		return e;
	auto *msg = (const struct rts_cp_fspec_msg *)q.img;
	if (msg->fs_index > 2)
		return EINVAL;
	// The entries must lie inside what the request carries.
	uint32_t off = mtod(m, const struct rts_legacy_hdr *)->rtm_hdrlen;
	uint32_t total = mtod(m, const struct rts_legacy_hdr *)->rtm_msglen;
	// The sum is made in 64 bits. With off 100 and fs_len 0xffffffff, a 32-bit sum would wrap to
	// 99 and pass. The offset is the sender's own header length, so entries are found behind a
	// fixed part of another size.
	if ((uint64_t)off + msg->fs_len > total)
		return EMSGSIZE;
	// Points into the request or into q.gathered, so it is valid only until this function returns.
	const uint8_t *ents;
	if (int e = cp_entries(m, off, msg->fs_len, &q, &ents))
		return e;
	// No rts_cp_init here: the fspec tables are a plain array and use neither tree.
	rts_feature_req fq;
	rts_feature_req_install(&fq, rtcb, RTS_CP_FSPEC, msg->hdr.rtm_op);
	int r = cp_fspec_op(msg, ents, reply);
	rts_feature_req_leave(&fq);
	return r;
}

// --- Interface maps -------------------------------------------------------------------

static struct icpmap_table *icp_of(struct patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(struct icpmap_table, icpmap_patnode, n) : nullptr;
}

static struct iif_fspec_table *ifs_of(struct patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(struct iif_fspec_table, ifsmap_patnode, n) : nullptr;
}

// The device a unit's name names: the name up to its first ".".
static ifd_t *icp_device(const char *mo_name)
{
	// Works on a copy, as the full name is still needed as the map's key. "ge-1/0/0.100" is looked
	// up as "ge-1/0/0"; a name without a dot is used whole.
	char name[RTS_CP_NAMELEN];
	text(name, mo_name, sizeof(name));
	if (char *dot = strchr(name, '.'))
		*dot = 0;
	ifd_t *ifd = ifd_find(name, (int)strlen(name));
	if (ifd == nullptr)
		kern_log(LOG_ERR,
			 "%s(): Rejecting iif->cpmap config request; ifd for (%s) doesnt exist\n",
			 "rts_iif_cp_mapmproc", name);
	return ifd;
}

// Add or change: the new map is built first (that may wait), then its key
// looked up again; a map found then is changed instead.
static int icp_set(const struct rts_iif_cp_map_msg *msg, const uint8_t *ents, const char *key)
{
	// The device is required for a change as well as for an add, so a request for an existing map
	// returns ENOENT once its device has gone.
	ifd_t *ifd = icp_device(key);
	if (ifd == nullptr)
		return ENOENT;
	if (key[0] == 0)
		return EINVAL;
	struct icpmap_table *t = icp_of(patricia_get(icpmap_root, RTS_CP_NAMELEN, key));
	// An add for a known key is not refused with EEXIST as it is for the static objects; it
	// updates the map and is published as a change.
	if (t != nullptr) {
		if (int e = rts_change_iif_cp_map_table(t, msg, ents))
			return e;
		return rts_iif_cp_map_change(t);
	}
	struct icpmap_table *fresh;
	if (int e = rts_create_iif_cp_map_table(msg, ents, ifd, &fresh))
		return e;
	// The lookup is repeated because the allocations above may have slept. Adding without it could
	// meet a key that is already in the tree, and the panic below would follow.
	if ((t = icp_of(patricia_get(icpmap_root, RTS_CP_NAMELEN, key))) != nullptr) {
		// Added meanwhile: this request changes it with what was built.
		if (t->entries != nullptr)
			free(t->entries, M_COLLECTOR);
		// The entries change owner here instead of being copied, so nothing more has to be
		// allocated at this point.
		t->entries = fresh->entries;
		t->num_entries = fresh->num_entries;
		memcpy(t->icp_name2, fresh->icp_name2, sizeof(t->icp_name2));
		t->icp_word = fresh->icp_word;
		// A plain free is right: the entries now belong to t, and this map was not added to the
		// tree.
		free(fresh, M_COLLECTOR);
		return rts_iif_cp_map_change(t);
	}
	if (!patricia_add(icpmap_root, &fresh->icpmap_patnode))
		panic("Assertion %s (file %s, line %d) failed!",
		      "patricia_add(icpmap_root, &icpmap_table->icpmap_patnode)", __FILE__, __LINE__);
	return rts_iif_cp_map_attach(fresh);
}

static int icp_op(const struct rts_iif_cp_map_msg *msg, const uint8_t *ents, struct mbuf **reply)
{
	char key[RTS_CP_NAMELEN];
	// The key is padded to full size, so bytes that follow the terminator in the request's name
	// field cannot make the lookup miss.
	text(key, msg->mo_name, sizeof(key));
	int op = msg->hdr.rtm_op;
	struct icpmap_table *t = icp_of(patricia_get(icpmap_root, RTS_CP_NAMELEN, key));
	switch (op) {
	case RTM_ADD:
		return icp_set(msg, ents, key);
	case RTM_DELETE: {
		if (key[0] == 0)
			return EINVAL;
		if (t == nullptr)
			return ENOENT;
		// Unlike the static objects, the map goes whatever the listeners return; their result is
		// only passed back.
		int r = rts_iif_cp_map_detach(t);
		rts_delete_iif_cp_map_table(t);
		return r;
	}
	case RTM_GET:
	case RTM_GET + 1: {
		// An empty name starts at the first map, for both read operations. With a name, RTM_GET
		// returns that map and RTM_GET + 1 the one after it, so a client can walk the tree by
		// sending back the last name it got. A name that is not in the tree ends in ENOENT rather
		// than at the next higher key.
		if (key[0] == 0)
			t = icp_of(patricia_find_next(icpmap_root, nullptr));
		else if (op != RTM_GET && t != nullptr)
			t = icp_of(patricia_find_next(icpmap_root, &t->icpmap_patnode));
		if (t == nullptr)
			return ENOENT;
		uint32_t seq = msg->hdr.rtm_seq;
		return cp_reply(reply, rts_iif_cp_mapmlen(t->num_entries), "rts_iif_cp_mapmproc",
				[&](void *b) { return rts_iif_cp_mapmput(op, seq, t, b); });
	}
	default:
		return EOPNOTSUPP;
	}
}

// The entries' length must lie inside what the request carries (else
// 40), the entries inside that length (else 22).
int rts_iif_cp_mapmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	cp_req q;
	if (int e = cp_take(m, RTS_CP_MAP_VERSION, sizeof(struct rts_iif_cp_map_msg), &q))
		return e;
	auto *msg = (const struct rts_iif_cp_map_msg *)q.img;
	auto *h = mtod(m, const struct rts_legacy_hdr *);
	uint32_t off = h->rtm_hdrlen, total = h->rtm_msglen;
	// Checked before the entry count, because the count is then measured against icp_len. The
	// 64-bit sum keeps a huge icp_len from wrapping to a small total.
	if ((uint64_t)off + msg->icp_len > total)
		return EMSGSIZE;
	// The limit 0xffff comes from the map's 16-bit num_entries: a count of 0x10001 would be stored
	// as 1. The product is made in 64 bits so that it cannot wrap below icp_len.
	if (msg->num_entries > 0xffff || (uint64_t)msg->num_entries * RTS_CP_ICP_ENTRY > msg->icp_len)
		return EINVAL;
	const uint8_t *ents;
	if (int e = cp_entries(m, off, msg->num_entries * RTS_CP_ICP_ENTRY, &q, &ents))
		return e;
	rts_feature_req fq;
	rts_feature_req_install(&fq, rtcb, RTS_CP_ICPMAP, msg->hdr.rtm_op);
	// Has to come before icp_op, which looks in the tree for each operation, even one it then
	// refuses.
	if (!state_initialized)
		rts_cp_init();
	int r = icp_op(msg, ents, reply);
	rts_feature_req_leave(&fq);
	return r;
}

static int ifs_set(const struct rts_iif_fspec_map_msg *msg, const char *key, ifd_t *ifd)
{
	// All three names are required, though only the first two form the key.
	if (msg->cp_name[0] == 0 || msg->iif_name[0] == 0 || msg->fspec_name[0] == 0)
		return EINVAL;
	struct iif_fspec_table *t = ifs_of(patricia_get(ifsmap_root, 2 * RTS_CP_NAMELEN, key));
	if (t == nullptr) {
		struct iif_fspec_table *fresh;
		if (int e = rts_create_iif_fspec_map_table(msg, key, ifd, &fresh))
			return e;
		// The allocation may have waited: a map added meanwhile is changed.
		t = ifs_of(patricia_get(ifsmap_root, 2 * RTS_CP_NAMELEN, key));
		if (t == nullptr) {
			if (!patricia_add(ifsmap_root, &fresh->ifsmap_patnode))
				panic("Assertion %s (file %s, line %d) failed!",
				      "patricia_add(ifsmap_root, &ifsmap_table->ifsmap_patnode)",
				      __FILE__, __LINE__);
			return rts_iif_fspec_map_attach(fresh);
		}
		// One free is enough, as this map has no entries of its own and was not added to the tree.
		free(fresh, M_COLLECTOR);
	}
	rts_change_iif_fspec_map_table(t, msg);
	return rts_iif_fspec_map_change(t);
}

// op 4 without an input interface: a map of the collector device.
static struct iif_fspec_table *ifs_of_device(const char *cp_name)
{
	// Goes through the tree in key order and returns the first map whose key begins with cp_name,
	// which works because the device name is the front part of the key.
	size_t n = strlen(cp_name);
	for (struct patnode *p = patricia_find_next(ifsmap_root, nullptr); p != nullptr;
	     p = patricia_find_next(ifsmap_root, p))
		if (strncmp(ifs_of(p)->ifs_key, cp_name, n) == 0)
			return ifs_of(p);
	return nullptr;
}

static int ifs_op(const struct rts_iif_fspec_map_msg *msg, struct mbuf **reply)
{
	char cp[RTS_CP_NAMELEN], iif[RTS_CP_NAMELEN], key[2 * RTS_CP_NAMELEN] = {};
	text(cp, msg->cp_name, sizeof(cp));
	text(iif, msg->iif_name, sizeof(iif));
	// Each operation, delete and read included, needs the device to exist; the request ends in
	// ENOENT before the map is looked up.
	ifd_t *ifd = ifd_find(cp, (int)strlen(cp));
	if (ifd == nullptr) {
		kern_log(LOG_ERR,
			 "%s(): Rejecting iif->fspec config request; ifd for %s doesnt exist\n",
			 "rts_iif_fspec_mapmproc", cp);
		return ENOENT;
	}
	// Each name holds at most RTS_CP_NAMELEN - 1 characters, so both together with the terminator
	// fit and nothing is cut. The array was zero-filled at its declaration, so the bytes after the
	// string are the same for equal names.
	snprintf(key, sizeof(key), "%s%s", cp, iif);
	int op = msg->hdr.rtm_op;
	struct iif_fspec_table *t = ifs_of(patricia_get(ifsmap_root, sizeof(key), key));
	switch (op) {
	case RTM_ADD:
		return ifs_set(msg, key, ifd);
	case RTM_DELETE: {
		if (cp[0] == 0 || iif[0] == 0 || msg->fspec_name[0] == 0)
			return EINVAL;
		if (t == nullptr)
			return ENOENT;
		// The map is removed whatever the listeners return, as in icp_op.
		int r = rts_iif_fspec_map_detach(t);
		rts_delete_iif_fspec_map_table(t);
		return r;
	}
	case RTM_GET:
	case RTM_GET + 1: {
		// A plain read may leave the input interface empty and gets the device's first map. A next
		// read needs it, since it continues from an exact key.
		if (cp[0] == 0 || (op != RTM_GET && iif[0] == 0))
			return EINVAL;
		if (iif[0] == 0)
			t = ifs_of_device(cp);
		else if (op != RTM_GET && t != nullptr)
			t = ifs_of(patricia_find_next(ifsmap_root, &t->ifsmap_patnode));
		if (t == nullptr)
			return ENOENT;
		uint32_t seq = msg->hdr.rtm_seq;
		return cp_reply(reply, rts_iif_fspec_mapmlen(), "rts_iif_fspec_mapmproc",
				[&](void *b) { return rts_iif_fspec_mapmput(op, seq, t, b); });
	}
	default:
		return EOPNOTSUPP;
	}
}

int rts_iif_fspec_mapmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	cp_req q;
	if (int e = cp_take(m, RTS_CP_MAP_VERSION, sizeof(struct rts_iif_fspec_map_msg), &q))
		return e;
	auto *msg = (const struct rts_iif_fspec_map_msg *)q.img;
	rts_feature_req fq;
	rts_feature_req_install(&fq, rtcb, RTS_CP_IFSMAP, msg->hdr.rtm_op);
	if (!state_initialized)
		rts_cp_init();
	int r = ifs_op(msg, reply);
	rts_feature_req_leave(&fq);
	return r;
}

// --- Statistics -----------------------------------------------------------------------

uint32_t rts_cp_statsmlen(void)
{
	return sizeof(struct rts_cp_stats_msg);
}

// The block carries the device index (at 512 of the collector block, 68
// of the file block). Bytes past the block keep what the buffer held (a
// reply is written over its request).
uint32_t rts_cp_statsmput(int op, uint32_t seq, const void *block, void *buf)
{
	auto *m = (struct rts_cp_stats_msg *)rts_cp_msg_start(
	    buf, sizeof(struct rts_cp_stats_msg), RTS_CP_MAP_VERSION, RTS_CP_STATS, op, seq,
	    sizeof(struct rts_cp_stats_msg));
	// Copies a fixed number of bytes, so block must be at least RTS_CP_STATS_BLOCK long.
	memmove(m->block, block, RTS_CP_STATS_BLOCK);
	return sizeof *m;
}

uint32_t rts_cp_file_statsmput(int op, uint32_t seq, const void *block, void *buf)
{
	auto *m = (struct rts_cp_file_stats_msg *)rts_cp_msg_start(
	    buf, sizeof(struct rts_cp_file_stats_msg), RTS_CP_MAP_VERSION, RTS_CP_FILE_STATS, op,
	    seq, sizeof(struct rts_cp_file_stats_msg));
	memmove(m->block, block, RTS_CP_FILE_STATS_BLOCK);
	return sizeof *m;
}

} // extern "C"

namespace {

uint32_t word_at(const uint8_t *img, uint32_t off)
{
	// Copied bytewise, so the offset need not be aligned for a 32-bit load.
	uint32_t w;
	memcpy(&w, img + off, 4);
	return w;
}

// Only the index's low 16 bits name the device.
ifd_t *device_at(uint32_t index)
{
	return (ifd_t *)ift_lookup(&ifdevtable, (uint16_t)index);
}

// The collector device a type-66 request names, or EINVAL for an index
// given with op 5 or with a name.
int stats_device(const struct rts_cp_stats_msg *msg, ifd_t **out)
{
	*out = nullptr;
	uint32_t ix = word_at((const uint8_t *)msg, RTS_CP_STATS_INDEX);
	char name[64];
	text(name, msg->cs_name, sizeof name);
	int op = msg->hdr.rtm_op;
	// An index stands alone: together with a name, or in a next request, it is refused. An index
	// without a device returns 0 with a null *out, which stats_request turns into ENOENT.
	if (ix != 0) {
		if (op == 5 || name[0] != 0)
			return EINVAL;
		*out = device_at(ix);
		return 0;
	}
	// Without index or name, op 4 and op 5 both start at the first collector device.
	if (name[0] == 0) {
		*out = rts_get_cp_ifd(nullptr, nullptr);
		return 0;
	}
	// For op 4 the matched device is the answer; for op 5 it is only the starting point for the
	// collector device after it. The null test matters because rts_get_cp_ifd with a null next
	// would start again at the first device instead of ending the walk.
	ifd_t *d = rts_get_cp_ifd(name, nullptr);
	*out = op == 4 ? d : (d == nullptr ? nullptr : rts_get_cp_ifd(nullptr, d));
	return 0;
}

// The query itself is not served here: a named device is refused.
template <class Msg, class Find>
int stats_request(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb, int type, Find find)
{
	*reply = nullptr;
	// The reply pointer is cleared above, so no answer goes back through it, whatever the outcome.
	cp_req q;
	if (int e = cp_take(m, RTS_CP_MAP_VERSION, sizeof(Msg), &q))
		return e;
	auto *msg = (const Msg *)q.img;
	rts_feature_req fq;
	rts_feature_req_install(&fq, rtcb, type, msg->hdr.rtm_op);
	if (!state_initialized)
		rts_cp_init();
	ifd_t *d = nullptr;
	int r = find(msg, &d);
	// A successful search still becomes an error, ENOENT without a device and EOPNOTSUPP with one,
	// so a search result of 0 never reaches the caller.
	if (r == 0)
		r = d == nullptr ? ENOENT : EOPNOTSUPP;
	rts_feature_req_leave(&fq);
	return r;
}

} // namespace

extern "C" {

int rts_cp_statsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	return stats_request<struct rts_cp_stats_msg>(
	    m, reply, rtcb, RTS_CP_STATS, [](const struct rts_cp_stats_msg *msg, ifd_t **d) {
		    int op = msg->hdr.rtm_op;
		    if (op != 4 && op != 5)
			    return EOPNOTSUPP;
		    return stats_device(msg, d);
	    });
}

int rts_cp_file_statsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	return stats_request<struct rts_cp_file_stats_msg>(
	    m, reply, rtcb, RTS_CP_FILE_STATS,
	    [](const struct rts_cp_file_stats_msg *msg, ifd_t **d) {
		    // There is no next operation for file statistics. An index wins over a name here,
		    // where stats_device refuses the pair.
		    if (msg->hdr.rtm_op != 4)
			    return EOPNOTSUPP;
		    uint32_t ix = word_at((const uint8_t *)msg, RTS_CP_FILE_STATS_INDEX);
		    if (ix != 0) {
			    *d = device_at(ix);
			    return 0;
		    }
		    char name[64];
		    text(name, msg->cfs_name, sizeof name);
		    *d = rts_get_cp_ifd(name[0] != 0 ? name : nullptr, nullptr);
		    return 0;
	    });
}

} // extern "C"

// --- Card events ----------------------------------------------------------------------

namespace {

// A broadcast's statistics message: nothing of an earlier message shows.
uint32_t rts_cp_stats_zeroed(int op, uint32_t seq, const void *block, void *buf)
{
	memset(buf, 0, sizeof(struct rts_cp_stats_msg));
	return rts_cp_statsmput(op, seq, block, buf);
}

uint32_t rts_cp_file_stats_zeroed(int op, uint32_t seq, const void *block, void *buf)
{
	memset(buf, 0, sizeof(struct rts_cp_file_stats_msg));
	return rts_cp_file_statsmput(op, seq, block, buf);
}

} // namespace

extern "C" {

// Relies on parameters called buf, op and seq and declares b, so it fits once in a function that
// has those names. The length is also written as the header length, since these messages have no
// entries behind the fixed part.
#define CP_EV_START(type, len)                                                            \
	memset(buf, 0, len);                                                              \
	auto *b = (uint8_t *)rts_cp_msg_start(buf, len, RTS_CP_MAP_VERSION, type, op, seq, len)

static void put_word(uint8_t *b, uint32_t off, uint32_t w)
{
	memcpy(b + off, &w, 4);
}

uint32_t rts_cp_dst_unavailmput(int op, uint32_t seq, const struct cp_dst_unavail_event *e,
				void *buf)
{
	// The words fill 32 to 43, the text 44 to 299, and the flag sits at 300. The last three bytes,
	// 301 to 303, stay zero from the macro's memset.
	CP_EV_START(RTS_CP_DST_UNAVAIL, 304);
	put_word(b, 32, e->du_word0);
	put_word(b, 36, e->du_word2);
	put_word(b, 40, e->du_word1);
	text((char *)b + 44, e->du_text, 256);
	b[300] = e->du_flag;
	return 304;
}

uint32_t rts_cp_file_failmput(int op, uint32_t seq, const struct cp_file_fail_event *e, void *buf)
{
	// The fields follow one another without gaps: the four words end at 48, then 48 + 116 = 164,
	// 164 + 256 = 420, 420 + 256 = 676 and 676 + 256 = 932. Changing one text size moves every
	// later offset and the length in the CP_EVENT row.
	CP_EV_START(RTS_CP_FILE_FAIL, 932);
	put_word(b, 32, e->ff_word0);
	put_word(b, 36, e->ff_word3);
	put_word(b, 40, e->ff_word2);
	put_word(b, 44, e->ff_word1);
	text((char *)b + 48, e->ff_text2, 116);
	text((char *)b + 164, e->ff_text4, 256);
	text((char *)b + 420, e->ff_text1, 256);
	text((char *)b + 676, e->ff_text3, 256);
	return 932;
}

// The two overload messages differ only in the order of the first two
// words.
static uint32_t ovload_put(int type, int op, uint32_t seq, const struct cp_ovload_event *e,
			   void *buf, uint32_t first, uint32_t second)
{
	// Six words from 32 on end at 56, and the flag is sent as a full word, unlike the single byte
	// of the unavailable-destination message.
	CP_EV_START(type, 56);
	put_word(b, 32, first);
	put_word(b, 36, second);
	put_word(b, 40, e->ol_word2);
	put_word(b, 44, e->ol_word3);
	put_word(b, 48, e->ol_word4);
	put_word(b, 52, e->ol_flag);
	return 56;
}
#undef CP_EV_START

uint32_t rts_cp_ovloadmput(int op, uint32_t seq, const struct cp_ovload_event *e, void *buf)
{
	return ovload_put(RTS_CP_OVLOAD, op, seq, e, buf, e->ol_word1, e->ol_word0);
}

uint32_t rts_cp_mem_ovloadmput(int op, uint32_t seq, const struct cp_ovload_event *e, void *buf)
{
	return ovload_put(RTS_CP_MEM_OVLOAD, op, seq, e, buf, e->ol_word0, e->ol_word1);
}

// Each row yields a listener array, a report function that calls every registered pair, and a
// reporter that broadcasts one record. The reporter receives the record as a plain pointer and
// casts it back to rec_t, so the type in the row must be the one its put function takes.
// Broadcasts carry sequence number 0.
#define CP_EVENT(name, rec_t, type, len, put)                                               \
	uint32_t rts_cp_##name##_listeners;                                                 \
	static struct rts_feature_pair cp_##name##_pairs[RTS_FEATURE_PAIRS];                \
	static const struct rts_feature_array cp_##name##_array = {                         \
	    "rts_cp_" #name "_listeners", &rts_cp_##name##_listeners, cp_##name##_pairs,    \
	    RTS_FEV_ALL, 1};                                                                \
	int rts_cp_##name##_report(int op, rec_t rec)                                       \
	{                                                                                   \
		return rts_feature_report(&cp_##name##_array, op, [&](const rts_feature_pair &p) { \
			return ((rts_cp_event_fn)p.callback)(p.arg, op, rec);               \
		});                                                                         \
	}                                                                                   \
	int rts_cp_##name##_reporter(void *list, int op, const void *rec)                   \
	{                                                                                   \
		return rts_feature_fixed_report_fmt(                                        \
		    (struct rts_ring *)list, type, len, "rts_cp_" #name "_reporter",         \
		    RTS_CP_EVENT_FILTER, nullptr, "%s: length mismatch len=%d:put=%d",     \
		    [&](void *buf) { return put(op, 0, (rec_t)rec, buf); });                \
	}
// The length in each row must equal what its put function returns, for example 304 here and at the
// end of rts_cp_dst_unavailmput; the reporter is given a message for a mismatch.
CP_EVENT(dst_unavail, const struct cp_dst_unavail_event *, RTS_CP_DST_UNAVAIL, 304,
	 rts_cp_dst_unavailmput)
CP_EVENT(file_fail, const struct cp_file_fail_event *, RTS_CP_FILE_FAIL, 932,
	 rts_cp_file_failmput)
CP_EVENT(ovload, const struct cp_ovload_event *, RTS_CP_OVLOAD, 56, rts_cp_ovloadmput)
CP_EVENT(mem_ovload, const struct cp_ovload_event *, RTS_CP_MEM_OVLOAD, 56, rts_cp_mem_ovloadmput)
CP_EVENT(stats, const void *, RTS_CP_STATS, 624, rts_cp_stats_zeroed)
CP_EVENT(file_stats, const void *, RTS_CP_FILE_STATS, 288, rts_cp_file_stats_zeroed)
#undef CP_EVENT

// Enters (remove 0) or removes the six card-event reporters with the
// card-event listener list; stops at the first array that is full or
// lacks the entry (1 on success, 0 otherwise).
int rts_cp_pic_register(int remove)
{
	struct rts_ring *list = &rts_lists[28];
	const struct {
		const struct rts_feature_array *a;
		int (*fn)(void *, int, const void *);
	} steps[] = {
	    {&cp_dst_unavail_array, rts_cp_dst_unavail_reporter},
	    {&cp_file_fail_array, rts_cp_file_fail_reporter},
	    {&cp_ovload_array, rts_cp_ovload_reporter},
	    {&cp_mem_ovload_array, rts_cp_mem_ovload_reporter},
	    {&cp_stats_array, rts_cp_stats_reporter},
	    {&cp_file_stats_array, rts_cp_file_stats_reporter},
	};
	// A failure does not undo the earlier steps: if the third array is full, the first two
	// reporters stay registered.
	for (auto &st : steps)
		if (!rts_feature_register(st.a, remove, (rts_feature_cb)st.fn, list))
			return 0;
	return 1;
}

} // extern "C"

// --- Configuration reporters ----------------------------------------------------------

namespace {

// A configuration broadcast: longer than one buffer, it is written flat
// and copied into the chain.
template <class Write>
int cp_cfg_broadcast(void *list, int type, uint32_t len, const char *name, const char *fmt,
		     Write write)
{
	auto *ring = (struct rts_ring *)list;
	// Asked first, so that nothing is allocated or written when nobody on the list would receive
	// the message.
	if (!rts_feature_would_receive(ring, type))
		return 0;
	struct mbuf *m = rts_getbuf(len, nullptr, M_WAITOK);
	// Without a buffer the broadcast is dropped, the ring's sequence is bumped, and 0 is returned,
	// so the configuration request that caused it does not fail.
	if (m == nullptr) {
		rts_bumpseq(ring, 0, type);
		return 0;
	}
	uint32_t put;
	// Writers need contiguous memory, so they write straight into the mbuf only when it alone
	// holds len bytes. It is zeroed first because they leave some fields unwritten.
	if (m->m_next == nullptr && (uint32_t)m->m_len >= len) {
		memset(mtod(m, void *), 0, len);
		put = write(mtod(m, void *));
	} else {
		auto *flat = (uint8_t *)malloc(len, M_COLLECTOR, M_WAITOK | M_ZERO);
		if (flat == nullptr) {
			m_freem(m);
			rts_bumpseq(ring, 0, type);
			return 0;
		}
		put = write(flat);
		m_copyback(m, 0, (int)len, (caddr_t)flat);
		free(flat, M_COLLECTOR);
	}
	// Stops the system rather than send a message whose size and contents disagree; a writer and
	// its length function have to be changed together.
	if (put != len)
		panic(fmt, name, (int)len, (int)put);
	return rts_input(m, 0, ring, 255, RTS_CP_EVENT_FILTER, nullptr);
}

} // namespace

extern "C" {

int rts_cp_params_reporter(void *list, int op, int kind, const void *obj)
{
	// The kind is passed on so that one reporter serves both parameter sets and the marker, which
	// share a message type and are told apart by cp_marker.
	return cp_cfg_broadcast(list, RTS_CP_PARAMS, rts_cp_paramsmlen(), "rts_cp_params_reporter",
				"%s(): length mismatch", [&](void *buf) {
					return rts_cp_paramsmput(op, 0, obj, kind, buf);
				});
}

int rts_cp_fspec_reporter(void *list, int op, int, const void *obj)
{
	auto *t = (const struct fspec_params *)obj;
	return cp_cfg_broadcast(list, RTS_CP_FSPEC, rts_cp_fspecmlen(t), "rts_cp_fspec_reporter",
				"%s(): length mismatch len=%d:put=%d",
				[&](void *buf) { return rts_cp_fspecmput(op, 0, t, buf); });
}

int rts_iif_cp_map_reporter(void *list, int op, int, const void *obj)
{
	auto *t = (const struct icpmap_table *)obj;
	// A delete is sized without entries, matching the count that rts_iif_cp_mapmput uses for it.
	// For a map of five entries, an add has room for five and a delete for none.
	uint32_t len = rts_iif_cp_mapmlen(op == RTM_DELETE ? 0 : t->num_entries);
	return cp_cfg_broadcast(list, RTS_CP_ICPMAP, len, "rts_iif_cp_map_reporter",
				"%s(): length mismatch len=%d:put=%d",
				[&](void *buf) { return rts_iif_cp_mapmput(op, 0, t, buf); });
}

int rts_iif_fspec_map_reporter(void *list, int op, int, const void *obj)
{
	auto *t = (const struct iif_fspec_table *)obj;
	return cp_cfg_broadcast(list, RTS_CP_IFSMAP, rts_iif_fspec_mapmlen(),
				"rts_iif_fspec_map_reporter", "%s(): length mismatch len=%d, put=%d",
				[&](void *buf) { return rts_iif_fspec_mapmput(op, 0, t, buf); });
}

// Enters (remove 0) or removes the four configuration reporters with the
// configuration listener list, stopping at the first array that is full
// or lacks the entry (1 on success, 0 otherwise).
int rts_cp_config_register(int remove)
{
	struct rts_ring *list = &rts_lists[29];
	const struct {
		const struct rts_feature_array *a;
		rts_cp_config_fn fn;
	} steps[] = {
	    {&cp_params_array, rts_cp_params_reporter},
	    {&cp_fspec_array, rts_cp_fspec_reporter},
	    {&iif_cp_map_array, rts_iif_cp_map_reporter},
	    {&iif_fspec_map_array, rts_iif_fspec_map_reporter},
	};
	// Reporters entered before a failing step stay registered; there is no rollback.
	for (auto &st : steps)
		if (!rts_feature_register(st.a, remove, (rts_feature_cb)st.fn, list))
			return 0;
	return 1;
}

} // extern "C"

// --- A statistics answer --------------------------------------------------------------

extern "C" {

// The card's answer to one statistics request, written over the request
// and appended to the asking socket alone; dropped when the socket has no
// room or no buffer is had.
void cp_stats_reply(struct socket *so, struct mbuf *req, const void *block)
{
	if (so == nullptr || req == nullptr)
		return;
	// The answer is put together in a local image, so the writer has contiguous memory even if the
	// mbuf is a chain.
	const uint32_t len = sizeof(struct rts_cp_stats_msg);
	// What the request held, kept where the writer does not write.
	uint8_t img[sizeof(struct rts_cp_stats_msg)] = {};
	int have = req->m_pkthdr.len < (int)len ? req->m_pkthdr.len : (int)len;
	m_copydata(req, 0, have, (caddr_t)img);
	auto *h = (struct rts_legacy_hdr *)img;
	h->rtm_msglen = len;
	h->rtm_hdrlen = (uint16_t)len;
	struct mbuf *m = rts_getbuf(len, req, M_WAITOK);
	// On this failure the request is still owned here and has to be freed. After a successful
	// rts_getbuf it is not touched again.
	if (m == nullptr) {
		m_freem(req);
		return;
	}
	// The operation and sequence number are read from the request's own header in img before the
	// call rewrites it, so the client can match the answer to its question.
	if (rts_cp_statsmput(h->rtm_op, h->rtm_seq, block, img) != len)
		panic("%s(): length mismatch", "cp_stats_reply");
	m_copyback(m, 0, (int)len, (caddr_t)img);
	struct sockbuf *sb = &so->so_rcv;
	if (sb_room(sb) < (u_int)m->m_pkthdr.len) {
		m_freem(m);
		return;
	}
	m->m_flags |= M_EOR;
	SOCKBUF_LOCK(sb);
	sbappendrecord_locked(sb, m);
	// Both branches release the lock: sorwakeup_locked drops it itself, so an unlock after it
	// would be one too many.
	if (sb_notify(sb))
		sorwakeup_locked(so);
	else
		SOCKBUF_UNLOCK(sb);
}

} // extern "C"

namespace {

// The object's own record pointer, by the publication's kind.
struct ifstate **slot_of(int kind, const void *obj, uint32_t *subtype)
{
	// Returns the address of the pointer, not its value, because attach has to store a new record
	// there; the casts drop const for that reason. An unknown kind returns null and leaves the
	// subtype unset, so callers test the slot first.
	switch (kind) {
	case RTS_CP_KIND_PARAMS:
		*subtype = RTS_CP_SUB_PARAMS;
		return &((struct cp_params *)obj)->ifstate;
	case RTS_CP_KIND_MARKER:
		*subtype = RTS_CP_SUB_MARKER;
		return &((struct cp_cmt_marker *)obj)->ifstate;
	case RTS_CP_KIND_FSPEC:
		*subtype = RTS_CP_SUB_FSPEC;
		return &((struct fspec_params *)obj)->ifstate;
	case RTS_CP_KIND_IFSMAP:
		*subtype = RTS_CP_SUB_IFSMAP;
		return &((struct iif_fspec_table *)obj)->ifstate;
	case RTS_CP_KIND_ICPMAP:
		*subtype = RTS_CP_SUB_ICPMAP;
		return &((struct icpmap_table *)obj)->ifstate;
	default:
		return nullptr;
	}
}

void fill_ident(uint32_t subtype, const void *obj, struct cp_del_ident *id)
{
	// Only the fields that identify the object are set. The caller passes a zeroed ident, so
	// everything else is sent as zero.
	switch (subtype) {
	case RTS_CP_SUB_PARAMS:
		id->w[0] = ((const struct cp_params *)obj)->cp_index;
		break;
	case RTS_CP_SUB_MARKER:
		id->w[0] = ((const struct cp_cmt_marker *)obj)->index;
		// Sets the marker's ident apart from that of a parameter set, whose second word stays 0.
		id->w[1] = 1;
		break;
	case RTS_CP_SUB_FSPEC:
		id->w[0] = ((const struct fspec_params *)obj)->fs_index;
		break;
	case RTS_CP_SUB_IFSMAP: {
		auto *t = (const struct iif_fspec_table *)obj;
		// The position saved in the map is used, so the ident does not depend on the device still
		// being there. w[2] stays 0 for this kind.
		id->w[0] = t->ifs_pic;
		id->w[1] = t->ifs_slot;
		id->w[3] = t->ifs_word;
		strlcpy(id->cp_name, t->cp_name, sizeof(id->cp_name));
		strlcpy(id->cp_name2, t->cp_name, sizeof(id->cp_name2));
		strlcpy(id->iif_name, t->iif_name, sizeof(id->iif_name));
		strlcpy(id->fspec_name, t->fspec_name, sizeof(id->fspec_name));
		break;
	}
	case RTS_CP_SUB_ICPMAP: {
		// The device is looked up again: it may have gone since the add.
		auto *t = (const struct icpmap_table *)obj;
		id->w[0] = t->icp_pic;
		id->w[1] = t->icp_slot;
		// The unit is cut off only in this copy, for the device lookup; cp_name below still gets
		// the full name. If the device has gone, its index is sent as 0.
		char name[RTS_CP_NAMELEN];
		strlcpy(name, t->mo_name, sizeof(name));
		if (char *dot = strchr(name, '.'))
			*dot = 0;
		ifd_t *ifd = ifd_find(name, (int)strlen(name));
		id->w[2] = ifd != nullptr ? ifd->ifd_index : 0;
		strlcpy(id->cp_name, t->mo_name, sizeof(id->cp_name));
		break;
	}
	}
}

} // namespace

extern "C" {

// --- Replication operations -----------------------------------------------------------

void rts_cp_config_ifstate_attach(int kind, const void *obj)
{
	uint32_t sub = 0;
	struct ifstate **slot = slot_of(kind, obj, &sub);
	if (slot == nullptr)
		return;
	// The subtype is set before the add is queued (the trace log reads it).
	rts_feature_attach_init(slot, RTS_CP_IFSTATE_TYPE, sizeof(cp_rec), 0, &sub, sizeof(sub),
				nullptr);
}

// The commit marker has no change request: nothing to replicate.
void rts_cp_config_ifstate_change(int kind, const void *obj)
{
	uint32_t sub = 0;
	struct ifstate **slot = slot_of(kind, obj, &sub);
	// Without a record there is nothing to change, so an object that was not attached is passed
	// over silently.
	if (slot == nullptr || sub == RTS_CP_SUB_MARKER || *slot == nullptr)
		return;
	rts_feature_change(*slot, 0);
}

void rts_cp_config_ifstate_detach(int kind, const void *obj)
{
	uint32_t sub = 0;
	struct ifstate **slot = slot_of(kind, obj, &sub);
	if (slot == nullptr || *slot == nullptr)
		return;
	// The ident is filled while the object still exists, since callers free or clear it once the
	// detach step returns.
	struct cp_del_ident id{};
	fill_ident(sub, obj, &id);
	rts_feature_detach(*slot, &id, sizeof(id));
}

} // extern "C"
