// Class of service: the objects the daemon configures (tables, bindings of
// logical interfaces, policers, shapers, policies), their publication to
// listeners and replication, their fixed-layout messages and the
// routing socket's reporters.
//
// Every allocation here waits and so may let another request run while it
// sleeps; a lookup made before an allocation is made again after it.

#include "netrtsock/feature/rtsock_cos.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "netrtsock/core/rtsock_msg.h"
#include "net/if/if_var.h"
#include "net/lookup/ift.h"
#include "net/lookup/itable32.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// Turns class-of-service requests from the routing socket into stored objects and sends those
// objects back out as messages. A configuration handler copies its request into an owned image,
// installs the request context, changes the stored state, then runs an attach, change or detach
// step that reports to the listeners and calls the matching ifstate function. Tables sit in lists
// sorted by a 16-bit id; what is set on a logical interface shares one record in
// rts_cos_ifl_table, which is freed once empty. Deletes are published before anything is freed,
// because a listener may refuse and the steps need the live object.
MALLOC_DEFINE(M_COS, "COS", "class-of-service tables and policies");

extern "C" {

// Heads of the four sorted lists. The code casts a head straight to its table type, so cos_link
// has to stay the first member of those types, with the 16-bit id right behind it.
struct cos_link *cos_class_list, *cos_rewrt_list, *cos_red_list, *cos_fragmap_list;
// num_entries doubles as the presence flag: 0 means there is no fabric table.
cos_fabric_table_t cos_fab_table;
// Can exist with a null fcq, after a create that made the container and then failed to get the
// table. The change, delete and get paths therefore test both pointers.
cos_global_cont_t *cos_global_cont;
// Records keyed by logical interface index. Null until the first record is made, so lookups test
// it first.
struct itable32 *rts_cos_ifl_table;
// Holds the three tables of device policies, made by the first policy create. rts_cos_clear
// empties those tables but leaves them in place.
cos_policy_tabs_t *rts_cos_policy_tab;
cos_policy_t *rts_cos_fabric_policy;

// --- Listener arrays ------------------------------------------------------------------

#define COS_ARRAY(k)                                                            \
	uint32_t rts_cos_##k##_listeners;                                       \
	struct rts_feature_pair rts_cos_##k##_reporters[RTS_FEATURE_PAIRS];
// Each line defines the listener word and the reporter slots that rts_cos_arrays points at. A new
// kind needs a line here, an entry in that array and a name at the same position in the enum.
COS_ARRAY(info)
COS_ARRAY(fabric)
COS_ARRAY(class)
COS_ARRAY(fragmap)
COS_ARRAY(policy)
COS_ARRAY(red)
COS_ARRAY(rewrt)
COS_ARRAY(policer)
COS_ARRAY(shaper)
COS_ARRAY(global)
#undef COS_ARRAY

// In the order rts_cosregister walks them; every one stops at the first
// listener that refuses.
#define COS_FA(k) {"rts_cos_" #k "_listeners", &rts_cos_##k##_listeners, rts_cos_##k##_reporters, RTS_FEV_ALL, 1}
const struct rts_feature_array rts_cos_arrays[10] = {
    COS_FA(info),   COS_FA(fabric), COS_FA(class),   COS_FA(fragmap), COS_FA(policy),
    COS_FA(red),    COS_FA(rewrt),  COS_FA(policer), COS_FA(shaper),  COS_FA(global),
};
#undef COS_FA
// Indexes into rts_cos_arrays, so the order must match its entries: CA_RED is 5 and the sixth
// entry is red. A shifted name would register listeners under another kind.
enum { CA_INFO, CA_FABRIC, CA_CLASS, CA_FRAGMAP, CA_POLICY, CA_RED, CA_REWRT, CA_POLICER,
       CA_SHAPER, CA_GLOBAL };

// The typed callback is stored as a generic rts_feature_cb, and COS_REPORT casts it back to the
// kind's own type before the call. Both macros must therefore pair a kind with the same index.
#define COS_REG(k, idx)                                                         \
	int rts_cos_##k##_register(int flag, rts_cos_##k##_fn fn, void *arg)    \
	{                                                                       \
		return rts_feature_register(&rts_cos_arrays[idx], flag, (rts_feature_cb)fn, arg); \
	}
COS_REG(info, CA_INFO)
COS_REG(fabric, CA_FABRIC)
COS_REG(class, CA_CLASS)
COS_REG(fragmap, CA_FRAGMAP)
COS_REG(policy, CA_POLICY)
COS_REG(red, CA_RED)
COS_REG(rewrt, CA_REWRT)
COS_REG(policer, CA_POLICER)
COS_REG(shaper, CA_SHAPER)
COS_REG(global, CA_GLOBAL)
#undef COS_REG

// Each report calls the array's listeners with the kind's arguments.
#define COS_REPORT(k, idx, params, ...)                                         \
	int rts_cos_##k##_report params                                         \
	{                                                                       \
		return rts_feature_report(&rts_cos_arrays[idx], event,          \
					  [&](const struct rts_feature_pair &lp) { \
						  return ((rts_cos_##k##_fn)lp.callback)(lp.arg, event, __VA_ARGS__); \
					  });                                     \
	}
COS_REPORT(info, CA_INFO, (int event, uint32_t value), value)
COS_REPORT(fabric, CA_FABRIC, (int event, cos_fabric_table_t *t), t)
COS_REPORT(class, CA_CLASS,
	   (int event, struct ifl *ifl, uint32_t value, int table_type, int count,
	    cos_class_table_t *t),
	   ifl, value, table_type, count, t)
COS_REPORT(fragmap, CA_FRAGMAP,
	   (int event, struct ifl *ifl, uint32_t tableid, int count, cos_fragmap_table_t *t), ifl,
	   tableid, count, t)
COS_REPORT(policy, CA_POLICY, (int event, cos_policy_t *p), p)
COS_REPORT(red, CA_RED, (int event, cos_red_profile_t *p), p)
COS_REPORT(rewrt, CA_REWRT,
	   (int event, cos_rewrt_table_t *t, uint32_t tableid, struct ifl *ifl, int table_type,
	    int proto, int count),
	   t, tableid, ifl, table_type, proto, count)
COS_REPORT(policer, CA_POLICER, (int event, cos_policer_t *p, struct ifl *ifl), p, ifl)
COS_REPORT(shaper, CA_SHAPER, (int event, cos_shaper_t *s, struct ifl *ifl), s, ifl)
COS_REPORT(global, CA_GLOBAL, (int event, cos_global_cont_t *g), g)
#undef COS_REPORT

int rts_cosregister(int flag, rts_reporter_fn, void *arg)
{
	// Kept in the order of rts_cos_arrays, since one index picks from both. The casts hide a
	// mistake from the compiler: a swapped pair would call a reporter with another kind's
	// arguments.
	static const rts_feature_cb reporters[10] = {
	    (rts_feature_cb)rts_cos_info_reporter,    (rts_feature_cb)rts_cos_fabric_reporter,
	    (rts_feature_cb)rts_cos_class_reporter,   (rts_feature_cb)rts_cos_fragmap_reporter,
	    (rts_feature_cb)rts_cos_policy_reporter,  (rts_feature_cb)rts_cos_red_reporter,
	    (rts_feature_cb)rts_cos_rewrt_reporter,   (rts_feature_cb)rts_cos_policer_reporter,
	    (rts_feature_cb)rts_cos_shaper_reporter,  (rts_feature_cb)rts_cos_global_reporter,
	};
	// Returns 0 at the first array that refuses and 1 after the tenth. The caller's arg comes back
	// to the reporters as their list parameter, which they use as the rts_ring to write to.
	for (int i = 0; i < 10; i++)
		if (rts_feature_register(&rts_cos_arrays[i], flag, reporters[i], arg) == 0)
			return 0;
	return 1;
}


} // extern "C"

namespace {

void *cos_alloc(size_t size)
{
	// Callers rely on the zeroing: it gives null entries pointers, unbound slots and empty VC
	// policies without further work. A request for 0 bytes is raised to 1. Because the call may
	// sleep, pointers looked up before it are stale after it.
	return malloc(size ? size : 1, M_COS, M_WAITOK | M_ZERO);
}
void cos_free(void *p)
{
	// Null is accepted, so error paths and the cos_image destructor can pass a pointer that was
	// not set.
	if (p != nullptr)
		free(p, M_COS);
}

// An entry array copied from a message; NULL (and ENOMEM) only when a
// non-empty array cannot be had.
template <class E>
int copy_entries(E **out, const void *src, uint32_t n)
{
	*out = nullptr;
	// An empty array is a success with a null pointer, so callers have to go by the return value
	// and not by *out.
	if (n == 0)
		return 0;
	*out = (E *)cos_alloc(sizeof(E) * n);
	if (*out == nullptr)
		return ENOMEM;
	memcpy(*out, src, sizeof(E) * n);
	return 0;
}

// --- Sorted lists ---------------------------------------------------------------------

uint16_t key_of(const struct cos_link *l)
{
	// Reads the 16 bits directly behind the link, where the four table types keep their id.
	// table_create writes the id through the same address.
	return *(const uint16_t *)(l + 1);
}

struct cos_link *list_get(struct cos_link *head, uint16_t id)
{
	// The ascending order lets the search stop early: in a list of 3, 7, 9 a search for 5 ends at
	// 7.
	for (struct cos_link *l = head; l != nullptr && key_of(l) <= id; l = l->cl_next)
		if (key_of(l) == id)
			return l;
	return nullptr;
}

struct cos_link *list_getnext(struct cos_link *head, uint16_t id)
{
	// The id given need not be in the list: in 3, 7, 9 both 3 and 5 lead to 7, and 9 gives null. A
	// client can therefore go on with GETNEXT after the table it stood on was deleted.
	for (struct cos_link *l = head; l != nullptr; l = l->cl_next)
		if (key_of(l) > id)
			return l;
	return nullptr;
}

void link_before(struct cos_link *n, struct cos_link **at)
{
	// cl_prevp holds the address of the pointer that leads to a node, either the head or the
	// previous node's cl_next. That is why an unlink needs neither the head nor a special case for
	// the first node.
	n->cl_next = *at;
	n->cl_prevp = at;
	// The node that moves back must now be reached through n's cl_next. With its old cl_prevp,
	// unlinking it later would overwrite the pointer to n.
	if (*at != nullptr)
		(*at)->cl_prevp = &n->cl_next;
	*at = n;
}

int list_insert(struct cos_link **head, struct cos_link *n)
{
	// Walks to the first id not below the new one, which keeps the list ascending and its ids
	// unique. On EEXIST the node is not linked and still belongs to the caller.
	struct cos_link **at = head;
	while (*at != nullptr && key_of(*at) < key_of(n))
		at = &(*at)->cl_next;
	if (*at != nullptr && key_of(*at) == key_of(n))
		return EEXIST;
	link_before(n, at);
	return 0;
}

void list_unlink(struct cos_link *n)
{
	*n->cl_prevp = n->cl_next;
	if (n->cl_next != nullptr)
		n->cl_next->cl_prevp = n->cl_prevp;
	// The node is not freed here. Its links are cleared so that it no longer points into the list
	// it has left.
	n->cl_next = nullptr;
	n->cl_prevp = nullptr;
}

// The four list kinds differ in their message and entry type only.
template <class T, class E>
void table_free(T *t)
{
	// The entries go first, since t holds the pointer to them. An empty table has a null pointer
	// here, which cos_free accepts.
	cos_free(t->entries);
	cos_free(t);
}

// Create: the object and its entries, then the insertion, which checks
// the id against the list as it is after the allocations.
template <class T, class E>
int table_create(struct cos_link **head, uint16_t id, uint16_t n, const void *src, T **out)
{
	auto *t = (T *)cos_alloc(sizeof(T));
	if (t == nullptr)
		return ENOMEM;
	E *ents;
	if (copy_entries(&ents, src, n) != 0) {
		cos_free(t);
		return ENOMEM;
	}
	// The entries are attached before the insert, so that table_free releases both parts if the
	// insert fails.
	t->entries = ents;
	t->num_entries = n;
	*(uint16_t *)(&t->link + 1) = id;
	// This is the check for a duplicate id, and it stands after both allocations because either
	// may have slept while another request added the same id.
	if (list_insert(head, &t->link) != 0) {
		table_free<T, E>(t);
		return EEXIST;
	}
	if (out != nullptr)
		*out = t;
	return 0;
}

// Update: a larger array is allocated first, so a failure leaves the table
// as it was; the table is looked up again after the allocation.
template <class T, class E>
int table_update(struct cos_link **head, uint16_t id, uint16_t n, const void *src, T **out)
{
	auto *t = (T *)list_get(*head, id);
	if (t == nullptr)
		return ENOENT;
	// The current count decides, not the true size of the array. A table of 8 entries cut to 3 and
	// then set to 5 gets a new array of 5, while a count of 3 or less is copied in place.
	if (n > t->num_entries) {
		E *ents;
		if (copy_entries(&ents, src, n) != 0)
			return ENOMEM;
		// The old t may have been freed while the copy slept, so it must not be used. A table made
		// anew under the same id in that time is accepted and gets the entries.
		t = (T *)list_get(*head, id);
		if (t == nullptr) {
			cos_free(ents);
			return ENOENT;
		}
		cos_free(t->entries);
		t->entries = ents;
	} else if (n > 0) {
		memcpy(t->entries, src, sizeof(E) * n);
	}
	// A count of 0 leaves the table in its list with the old array still attached and nothing
	// counted in it.
	t->num_entries = n;
	if (out != nullptr)
		*out = t;
	return 0;
}

template <class T, class E>
void table_delete(struct cos_link **head, uint16_t id, const char *panicmsg)
{
	// The request handlers look the table up and publish its delete before they come here, so a
	// missing table means broken state and panics.
	auto *t = (T *)list_get(*head, id);
	if (t == nullptr)
		panic("%s", panicmsg);
	list_unlink(&t->link);
	table_free<T, E>(t);
}

// --- Per-interface records ------------------------------------------------------------

bool slot_ok(int table_type)
{
	// Slot 0 passes this test, which guards reads and removals, while the functions that bind
	// start at slot 1.
	return table_type >= 0 && table_type < COS_NCLASS;
}
bool class_bound(const cosinfo_t *ci, int slot)
{
	// COS_SLOT5 holds a value from the message and not a table id. Since 0 is a valid value there,
	// a separate marker means unbound; in the other slots 0 means no table.
	uint16_t v = ci->class_map[slot].tableid;
	return slot == COS_SLOT5 ? v != COS_SLOT5_UNBOUND : v != 0;
}
bool vc_ok(uint32_t vcidx)
{
	// Index 0 of vc_policy is not used, which is why the loops over that array start at 1.
	return vcidx >= 1 && vcidx < COS_NVC;
}

cosinfo_t *first_cosinfo_after(const uint32_t *key)
{
	if (rts_cos_ifl_table == nullptr)
		return nullptr;
	// A null key asks for the first record. A walk passes an index and not a record, so it can go
	// on after the record it stood on has been freed.
	uint32_t k = key != nullptr ? *key : 0, got = 0;
	return (cosinfo_t *)itable32_getnext(rts_cos_ifl_table, key != nullptr ? &k : nullptr, &got,
					     ITABLE_WALK_ALL);
}

// The record of an interface, made when absent (slot 5 unbound).
int cosinfo_get_or_create(uint32_t iflidx, cosinfo_t **out)
{
	if ((*out = rts_cos_get_cosinfo(iflidx)) != nullptr)
		return 0;
	auto *ci = (cosinfo_t *)cos_alloc(sizeof(cosinfo_t));
	if (ci == nullptr)
		return ENOMEM;
	// The allocation may have slept while another request made the same record. That one is used
	// and the new one dropped, so an interface does not end up with two.
	if ((*out = rts_cos_get_cosinfo(iflidx)) != nullptr) {
		cos_free(ci);
		return 0;
	}
	ci->ifl_index = iflidx;
	// A zeroed record reads as unbound in the other slots, but 0 is a real value in this one.
	// Without this line class_bound would see a binding in a fresh record, and cosinfo_empty would
	// not let it go.
	ci->class_map[COS_SLOT5].tableid = COS_SLOT5_UNBOUND;
	if (rts_cos_ifl_table == nullptr) {
		struct itable32_params none = {0, 0, 0, 0};
		struct itable32 *t = itable32_create(&none);
		// The pointer is tested again after the create, since another request may have set the
		// table in the meantime. If it is still null afterwards, there was no memory.
		if (rts_cos_ifl_table == nullptr)
			rts_cos_ifl_table = t;
		if (rts_cos_ifl_table == nullptr) {
			cos_free(ci);
			return ENOMEM;
		}
	}
	// Whatever the insert answers, the caller sees ENOMEM and a null *out, and the record is freed
	// here because nothing else refers to it yet.
	if (itable32_insert(rts_cos_ifl_table, ci, iflidx) != 0) {
		cos_free(ci);
		return ENOMEM;
	}
	*out = ci;
	return 0;
}

bool cosinfo_empty(const cosinfo_t *ci)
{
	// Has to look at each field that can hold a setting, because a field left out would let the
	// record be freed with that setting still in it. A new kind of binding needs a test here and a
	// step in cos_ifl_clean.
	for (int s = 0; s < COS_NCLASS; s++) {
		if (class_bound(ci, s))
			return false;
		for (int p = 0; p < COS_NPROTO; p++)
			if (ci->rewrt_map[s][p].tableid != 0)
				return false;
	}
	if (ci->fragmap_tableid != 0 || ci->ifl_policy != nullptr || ci->ifl_policy3 != nullptr ||
	    ci->policer != nullptr || ci->shaper != nullptr)
		return false;
	for (int v = 1; v < COS_NVC; v++)
		if (ci->vc_policy[v] != nullptr)
			return false;
	return true;
}

void cosinfo_remove(cosinfo_t *ci)
{
	// Does not look at what the record still holds, so policies or shapers left in it would be
	// lost. Callers have either tested cosinfo_empty or cleaned the record. The removal comes
	// first because it reads the index from ci.
	itable32_remove(rts_cos_ifl_table, ci->ifl_index);
	cos_free(ci);
}

// Removes the record once nothing is left in it.
void rts_cos_nuke_empty_cosinfo(cosinfo_t *ci)
{
	// The caller is not told whether the record was freed, so ci must not be used after this call.
	// Null is accepted.
	if (ci != nullptr && cosinfo_empty(ci))
		cosinfo_remove(ci);
}

ifl_t *ifl_of(uint32_t iflidx)
{
	// Null stands both for an index that is not found and for a system where the interface table
	// does not exist yet.
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], iflidx) : nullptr;
}

void policy_free(cos_policy_t *p)
{
	if (p == nullptr)
		return;
	// Frees the policy but does not clear what pointed at it; the slot or table entry is the
	// caller's business.
	cos_free(p->entries);
	cos_free(p);
}

} // namespace

extern "C" {

// --- Tables ---------------------------------------------------------------------------

#define COS_TABLE_OPS(k, T, E, M, head, idfield, nf, msgents, extra)            \
	T *rts_cos_get_##k##_table(uint16_t id) { return (T *)list_get(head, id); } \
	T *rts_cos_getnext_##k##_table(uint16_t id) { return (T *)list_getnext(head, id); } \
	int rts_cos_create_##k##_table(const M *msg, T **out)                   \
	{                                                                       \
		T *t = nullptr;                                                 \
		int e = table_create<T, E>(&head, (uint16_t)msg->idfield, (uint16_t)msg->nf, \
					   msgents, &t);                        \
		if (e == 0) {                                                   \
			extra;                                                  \
			if (out != nullptr)                                     \
				*out = t;                                       \
		}                                                               \
		return e;                                                       \
	}                                                                       \
	int rts_cos_update_##k##_table(const M *msg, T **out)                   \
	{                                                                       \
		T *t = nullptr;                                                 \
		int e = table_update<T, E>(&head, (uint16_t)msg->idfield, (uint16_t)msg->nf, \
					   msgents, &t);                        \
		if (e == 0) {                                                   \
			extra;                                                  \
			if (out != nullptr)                                     \
				*out = t;                                       \
		}                                                               \
		return e;                                                       \
	}                                                                       \
	void rts_cos_delete_##k##_table(uint16_t id)                            \
	{                                                                       \
		table_delete<T, E>(&head, id,                                   \
				   "rts_cos_delete_" #k "_table: " #k " table not found\n"); \
	}
// Each use generates get, getnext, create, update and delete for one list. The entries come from
// right behind the fixed message, where take_table puts them. The last argument runs after a
// successful store and sets what the templates do not know: here table_type, so an update can also
// change the type of an existing table.
COS_TABLE_OPS(class, cos_class_table_t, cos_class_entry_t, struct cos_class_msg, cos_class_list,
	      tableid, num_entries, msg + 1, t->table_type = msg->table_type)
COS_TABLE_OPS(rewrt, cos_rewrt_table_t, cos_rewrt_entry_t, struct cos_rewrt_msg, cos_rewrt_list,
	      tableid, num_entries, msg + 1, t->table_type = msg->table_type)
COS_TABLE_OPS(red, cos_red_profile_t, cos_red_entry_t, struct cos_red_msg, cos_red_list,
	      profile_id, num_entries, msg + 1, (void)0)
COS_TABLE_OPS(fragmap, cos_fragmap_table_t, cos_fragmap_entry_t, struct cos_fragmap_msg,
	      cos_fragmap_list, tableid, num_entries, msg + 1, (void)0)
#undef COS_TABLE_OPS

void rts_cos_clear_class(void)
{
	// The head is read again on each turn, so the loop does not depend on the node just freed.
	while (cos_class_list != nullptr) {
		auto *t = (cos_class_table_t *)cos_class_list;
		// A null interface makes this a delete of the table itself. It runs while t is still
		// listed and whole, and its result is ignored: a refusal does not stop a full clear.
		rts_cos_class_detach(nullptr, t->tableid, t->table_type, t->num_entries, t);
		list_unlink(&t->link);
		table_free<cos_class_table_t, cos_class_entry_t>(t);
	}
}
void rts_cos_clear_rewrt(void)
{
	while (cos_rewrt_list != nullptr) {
		auto *t = (cos_rewrt_table_t *)cos_rewrt_list;
		// The proto of 0 is a filler: it reaches the listeners, but without an interface no
		// binding is withdrawn with it.
		rts_cos_rewrt_detach(t, t->tableid, nullptr, t->table_type, 0, t->num_entries);
		list_unlink(&t->link);
		table_free<cos_rewrt_table_t, cos_rewrt_entry_t>(t);
	}
}
void rts_cos_clear_red(void)
{
	while (cos_red_list != nullptr) {
		auto *t = (cos_red_profile_t *)cos_red_list;
		rts_cos_red_detach(t);
		list_unlink(&t->link);
		table_free<cos_red_profile_t, cos_red_entry_t>(t);
	}
}
void rts_cos_clear_fragmap(void)
{
	while (cos_fragmap_list != nullptr) {
		auto *t = (cos_fragmap_table_t *)cos_fragmap_list;
		rts_cos_fragmap_detach(nullptr, t->tableid, t->num_entries, t);
		list_unlink(&t->link);
		table_free<cos_fragmap_table_t, cos_fragmap_entry_t>(t);
	}
}

// --- Fabric table ---------------------------------------------------------------------

cos_fabric_table_t *rts_cos_get_fabric_table(void)
{
	// Gives callers one test for presence: an address when there are entries, null when there are
	// none.
	return cos_fab_table.num_entries != 0 ? &cos_fab_table : nullptr;
}

int rts_cos_create_fabric_table(const struct cos_fabric_msg *msg)
{
	// The caller has to turn away an empty message, as rts_cosfabricmproc does, because a table
	// stored with a count of 0 would read as absent.
	if (cos_fab_table.num_entries != 0)
		return EEXIST;
	cos_fabric_entry_t *ents;
	if (copy_entries(&ents, msg + 1, msg->num_entries) != 0)
		return ENOMEM;
	// Another add may have stored its table while the copy slept. Overwriting it would lose its
	// array, so the new copy is dropped.
	if (cos_fab_table.num_entries != 0) {
		cos_free(ents);
		return EEXIST;
	}
	cos_fab_table.entries = ents;
	cos_fab_table.num_entries = msg->num_entries;
	return 0;
}

int rts_cos_update_fabric_table(const struct cos_fabric_msg *msg)
{
	if (cos_fab_table.num_entries == 0)
		return ENOENT;
	uint16_t n = msg->num_entries;
	if (n > cos_fab_table.num_entries) {
		cos_fabric_entry_t *ents;
		if (copy_entries(&ents, msg + 1, n) != 0)
			return ENOMEM;
		// A delete may have run while the copy slept. Storing the entries now would bring back a
		// table whose listeners were already told it was gone.
		if (cos_fab_table.num_entries == 0) {
			cos_free(ents);
			return ENOENT;
		}
		cos_free(cos_fab_table.entries);
		cos_fab_table.entries = ents;
	} else if (n > 0) {
		memcpy(cos_fab_table.entries, msg + 1, sizeof(cos_fabric_entry_t) * n);
	}
	cos_fab_table.num_entries = n;
	return 0;
}

void rts_cos_delete_fabric_table(void)
{
	// Tests the array and not the count. Callers have found the table through
	// rts_cos_get_fabric_table before they come here.
	if (cos_fab_table.entries == nullptr)
		panic("rts_cos_delete_fabric_table: fabric table is NULL\n");
	cos_fab_table.num_entries = 0;
	cos_free(cos_fab_table.entries);
	cos_fab_table.entries = nullptr;
}

void rts_cos_clear_fabric(void)
{
	// Both detaches run on the intact object and their results are ignored. The fabric policy is
	// cleared here and not with the device policies, since it lives in a global of its own.
	if (rts_cos_get_fabric_table() != nullptr) {
		rts_cos_fabric_detach(&cos_fab_table);
		rts_cos_delete_fabric_table();
	}
	if (rts_cos_fabric_policy != nullptr) {
		rts_cos_policy_detach(rts_cos_fabric_policy);
		rts_cos_delete_fabric_policy();
	}
}

// --- Global container -----------------------------------------------------------------

static cos_fcq_table_t *fcq_from(const struct cos_global_msg *msg)
{
	// The count and the entries share one allocation at 8 bytes an entry, so a single cos_free
	// releases them: 4 entries add 32 bytes to the table struct. The entries must already be known
	// to lie in the message, which take_global checks for adds and changes.
	uint16_t n = msg->num_entries;
	auto *t = (cos_fcq_table_t *)cos_alloc(sizeof(cos_fcq_table_t) + 8u * n);
	if (t != nullptr) {
		t->num_entries = n;
		memcpy(t->entries, msg + 1, 8u * n);
	}
	return t;
}

static void global_switches(const struct cos_global_msg *msg)
{
	// Needs a container; both callers have tested for one after their last allocation.
	cos_global_cont->plp_copy = msg->plp_copy;
	cos_global_cont->tri_color = msg->tri_color;
	cos_global_cont->plp_copy_all = msg->plp_copy_all;
}

int rts_cos_create_global(const struct cos_global_msg *msg)
{
	// The container is made first and stays, with fcq null, if a later step fails. The next add
	// then finds it and only has to supply the table.
	if (cos_global_cont == nullptr) {
		auto *g = (cos_global_cont_t *)cos_alloc(sizeof(cos_global_cont_t));
		if (g == nullptr)
			return ENOMEM;
		if (cos_global_cont == nullptr)
			cos_global_cont = g;
		else
			cos_free(g);
	}
	if (cos_global_cont->fcq != nullptr)
		return EEXIST;
	// A length of 0 marks a message that brings no table, and an add without one has nothing to
	// store.
	if (msg->table_len == 0)
		return EINVAL;
	cos_fcq_table_t *t = fcq_from(msg);
	if (t == nullptr)
		return ENOMEM;
	// fcq_from may have slept. A delete in that time took the container away, which gives ENOENT;
	// another add stored its table, which gives EEXIST. Either way the new table is dropped here.
	if (cos_global_cont == nullptr || cos_global_cont->fcq != nullptr) {
		cos_free(t);
		return cos_global_cont == nullptr ? ENOENT : EEXIST;
	}
	global_switches(msg);
	cos_global_cont->fcq = t;
	return 0;
}

// The new table is made before the old one goes: without memory the
// container keeps the configuration its listeners and clients hold.
int rts_cos_change_global(const struct cos_global_msg *msg)
{
	if (cos_global_cont == nullptr || cos_global_cont->fcq == nullptr)
		return ENOENT;
	cos_fcq_table_t *t = fcq_from(msg);
	if (t == nullptr)
		return ENOMEM;
	// The same wait is possible here, and a table deleted in that time must not come back through
	// a change.
	if (cos_global_cont == nullptr || cos_global_cont->fcq == nullptr) {
		cos_free(t);
		return ENOENT;
	}
	cos_free(cos_global_cont->fcq);
	cos_global_cont->fcq = t;
	global_switches(msg);
	return 0;
}

int rts_cos_delete_global(void)
{
	if (cos_global_cont == nullptr || cos_global_cont->fcq == nullptr)
		return ENOENT;
	// The table and the container go together, so the three switches are lost too and the next add
	// starts from a zeroed container.
	cos_free(cos_global_cont->fcq);
	cos_free(cos_global_cont);
	cos_global_cont = nullptr;
	return 0;
}

void rts_cos_clear_global(void)
{
	if (cos_global_cont == nullptr)
		return;
	// Unlike the clears of the table lists, this one respects a refusal and keeps the container.
	if (rts_cos_global_report(RTM_DELETE, nullptr) != 0) {
		kern_log(LOG_ERR, "%s: Failed updating listeners\n", "rts_cos_clear_global");
		return;
	}
	// Needs the live container, so it stands before the delete that frees it.
	rts_cos_global_ifstate_detach(cos_global_cont);
	if (rts_cos_delete_global() != 0)
		kern_log(LOG_ERR, "%s: Failed table deletion\n", "rts_cos_clear_global");
}

// --- Bindings -------------------------------------------------------------------------

cosinfo_t *rts_cos_get_cosinfo(uint32_t iflidx)
{
	return rts_cos_ifl_table != nullptr ? (cosinfo_t *)itable32_lookup(rts_cos_ifl_table, iflidx)
					    : nullptr;
}

cosinfo_t *rts_cos_getnext_cosinfo(uint32_t iflidx)
{
	return first_cosinfo_after(&iflidx);
}

// A bind needs its table, before and (for an allocation) after the record
// is made.
static int class_bind_ok(int slot, uint32_t value)
{
	// The value for COS_SLOT5 is stored as it is and names no table. For the other slots a class
	// table with that id must exist.
	return slot == COS_SLOT5 || rts_cos_get_class_table((uint16_t)value) != nullptr;
}

int rts_cos_class_map_ifl(struct ifl *ifl, uint32_t value, const struct cos_class_msg *msg)
{
	int slot = msg->table_type;
	if (ifl == nullptr || slot < 1 || slot >= COS_NCLASS || !class_bind_ok(slot, value))
		return EINVAL;
	cosinfo_t *ci;
	if (cosinfo_get_or_create(ifl->ifl_index, &ci) != 0)
		return ENOMEM;
	// The table may have been deleted while the record was being allocated. The record may have
	// been made just now for this bind, so it goes again if nothing else is in it.
	if (!class_bind_ok(slot, value)) {
		rts_cos_nuke_empty_cosinfo(ci);
		return EINVAL;
	}
	// A bound slot is not overwritten: that is the task of rts_cos_class_change_map, which in turn
	// refuses an unbound one.
	if (class_bound(ci, slot))
		return EEXIST;
	ci->class_map[slot].tableid = (uint16_t)value;
	ci->class_map[slot].map_value = msg->map_value;
	return 0;
}

int rts_cos_class_change_map(struct ifl *ifl, uint32_t value, const struct cos_class_msg *msg)
{
	int slot = msg->table_type;
	if (ifl == nullptr || slot < 1 || slot >= COS_NCLASS || !class_bind_ok(slot, value))
		return EINVAL;
	// Nothing is allocated between the table check and the store, so a single check is enough
	// here.
	cosinfo_t *ci = rts_cos_get_cosinfo(ifl->ifl_index);
	if (ci == nullptr || !class_bound(ci, slot))
		return ENOENT;
	ci->class_map[slot].tableid = (uint16_t)value;
	ci->class_map[slot].map_value = msg->map_value;
	return 0;
}

int rts_cos_class_map_chk(uint32_t iflidx, int table_type)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	// 0 means bound. A missing record, a slot out of range and an unbound slot give ENOENT alike.
	return ci != nullptr && slot_ok(table_type) && class_bound(ci, table_type) ? 0 : ENOENT;
}

uint32_t rts_cos_class_get_map(uint32_t iflidx, int table_type)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	// A 0 can mean no record, a bad slot or, in COS_SLOT5, a stored value of 0. class_del
	// therefore asks rts_cos_class_map_chk first.
	return ci != nullptr && slot_ok(table_type) ? ci->class_map[table_type].tableid : 0;
}

uint32_t rts_cos_class_getnext_map(uint32_t iflidx, uint32_t *out_iflidx, int *table_type)
{
	// Continues after the position given by iflidx and *table_type. The record of iflidx is
	// searched from the next slot on and later records from slot 0. If slots 2 and 4 of an
	// interface are bound, asking with 2 gives 4, and asking with 4 looks in the slots above it
	// and then in the next record.
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	int from = *table_type + 1;
	for (; ci != nullptr; ci = rts_cos_getnext_cosinfo(ci->ifl_index), from = 0) {
		for (int s = from < 0 ? 0 : from; s < COS_NCLASS; s++) {
			if (class_bound(ci, s)) {
				*out_iflidx = ci->ifl_index;
				*table_type = s;
				return ci->class_map[s].tableid;
			}
		}
	}
	// With no record for iflidx the loop above did not run, so the walk begins at the next higher
	// record, at slot 0.
	if (rts_cos_get_cosinfo(iflidx) == nullptr) {
		for (ci = rts_cos_getnext_cosinfo(iflidx); ci != nullptr;
		     ci = rts_cos_getnext_cosinfo(ci->ifl_index)) {
			for (int s = 0; s < COS_NCLASS; s++) {
				if (class_bound(ci, s)) {
					*out_iflidx = ci->ifl_index;
					*table_type = s;
					return ci->class_map[s].tableid;
				}
			}
		}
	}
	*table_type = 0;
	// The slot is set to 0 along with the result, because a result of 0 can also be a value found
	// in COS_SLOT5. class_get tells the end of the walk from such a value by the slot.
	return 0;
}

void rts_cos_class_remove_map(uint32_t iflidx, int table_type)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	if (ci == nullptr)
		panic("rts_cos_class_remove_map: cos_info not found\n");
	// Removing what is not bound panics, so request code checks the binding before it publishes
	// the delete.
	if (!slot_ok(table_type) || !class_bound(ci, table_type))
		panic("rts_cos_class_remove_map: invalid table id\n");
	// Each slot goes back to its own unbound mark, which is what class_bound and cosinfo_empty
	// look for. The record may be freed two lines below.
	ci->class_map[table_type].tableid = table_type == COS_SLOT5 ? COS_SLOT5_UNBOUND : 0;
	ci->class_map[table_type].map_value = 0;
	rts_cos_nuke_empty_cosinfo(ci);
}

static bool rewrt_pos_ok(int table_type, int proto)
{
	return table_type >= 1 && table_type < COS_NCLASS && proto >= 0 && proto < COS_NPROTO;
}

int rts_cos_rewrt_map_ifl(struct ifl *ifl, const struct cos_rewrt_msg *msg)
{
	int tt = msg->table_type, pr = msg->proto;
	if (ifl == nullptr || !rewrt_pos_ok(tt, pr) || rts_cos_get_rewrt_table(msg->tableid) == nullptr)
		return EINVAL;
	cosinfo_t *ci;
	if (cosinfo_get_or_create(ifl->ifl_index, &ci) != 0)
		return ENOMEM;
	// The table is looked up again because making the record may have slept. A binding to a table
	// that is gone would name an id without entries.
	if (rts_cos_get_rewrt_table(msg->tableid) == nullptr) {
		rts_cos_nuke_empty_cosinfo(ci);
		return EINVAL;
	}
	cos_map_binding_t &b = ci->rewrt_map[tt][pr];
	// The position must be free; a bound one is changed through rts_cos_rewrt_change_map.
	if (b.tableid != 0)
		return EEXIST;
	b.tableid = msg->tableid;
	b.map_value = msg->map_value;
	return 0;
}

int rts_cos_rewrt_change_map(struct ifl *ifl, const struct cos_rewrt_msg *msg)
{
	int tt = msg->table_type, pr = msg->proto;
	if (ifl == nullptr || !rewrt_pos_ok(tt, pr) || rts_cos_get_rewrt_table(msg->tableid) == nullptr)
		return EINVAL;
	cosinfo_t *ci = rts_cos_get_cosinfo(ifl->ifl_index);
	if (ci == nullptr || ci->rewrt_map[tt][pr].tableid == 0)
		return ENOENT;
	ci->rewrt_map[tt][pr].tableid = msg->tableid;
	ci->rewrt_map[tt][pr].map_value = msg->map_value;
	return 0;
}

int rts_cos_rewrt_map_chk(uint32_t iflidx, int table_type, int proto)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	return ci != nullptr && slot_ok(table_type) && proto >= 0 && proto < COS_NPROTO &&
			       ci->rewrt_map[table_type][proto].tableid != 0
		   ? 0
		   : ENOENT;
}

uint32_t rts_cos_rewrt_get_map(uint32_t iflidx, int table_type, int proto)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	if (ci == nullptr || !slot_ok(table_type) || proto < 0 || proto >= COS_NPROTO)
		return 0;
	return ci->rewrt_map[table_type][proto].tableid;
}

uint32_t rts_cos_rewrt_getnext_map(uint32_t iflidx, uint32_t *out_iflidx, int *table_type,
				   int *proto)
{
	// Positions as one number, slot * 3 + proto; the walk starts after the
	// given one in the given record, then at 0 in each later record.
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	// For slot 2, proto 1 this gives 2 * 3 + 1 + 1 = 8, which is slot 2, proto 2. For slot 2,
	// proto 2 it gives 9, which is slot 3, proto 0.
	int from = *table_type * COS_NPROTO + *proto + 1;
	// The position asked for belonged to a record that does not exist, so the next higher record
	// is searched from its start.
	if (ci == nullptr) {
		ci = rts_cos_getnext_cosinfo(iflidx);
		from = 0;
	}
	for (; ci != nullptr; ci = rts_cos_getnext_cosinfo(ci->ifl_index), from = 0) {
		for (int pos = from < 0 ? 0 : from; pos < COS_NCLASS * COS_NPROTO; pos++) {
			uint16_t id = ci->rewrt_map[pos / COS_NPROTO][pos % COS_NPROTO].tableid;
			if (id != 0) {
				*out_iflidx = ci->ifl_index;
				*table_type = pos / COS_NPROTO;
				*proto = pos % COS_NPROTO;
				return id;
			}
		}
	}
	// The output arguments are left as they were. 0 is enough to mark the end here, since 0 means
	// unbound in each position of rewrt_map.
	return 0;
}

void rts_cos_rewrt_remove_map(uint32_t iflidx, int table_type, int proto)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	if (ci == nullptr)
		panic("rts_cos_rewrt_remove_map: cos_info not found\n");
	if (!slot_ok(table_type) || proto < 0 || proto >= COS_NPROTO)
		panic("rts_cos_rewrt_remove_map: cos_info not found\n");
	// Clearing a position that is not bound does no harm and does not panic, unlike in
	// rts_cos_class_remove_map.
	ci->rewrt_map[table_type][proto].tableid = 0;
	ci->rewrt_map[table_type][proto].map_value = 0;
	rts_cos_nuke_empty_cosinfo(ci);
}

int rts_cos_fragmap_ifl(struct ifl *ifl, uint16_t tableid)
{
	if (ifl == nullptr || rts_cos_get_fragmap_table(tableid) == nullptr)
		return EINVAL;
	cosinfo_t *ci;
	if (cosinfo_get_or_create(ifl->ifl_index, &ci) != 0)
		return ENOMEM;
	// Same second look as in the other binds: the table may have gone while the record was made.
	if (rts_cos_get_fragmap_table(tableid) == nullptr) {
		rts_cos_nuke_empty_cosinfo(ci);
		return EINVAL;
	}
	if (ci->fragmap_tableid != 0)
		return EEXIST;
	ci->fragmap_tableid = tableid;
	return 0;
}

int rts_cos_fragmap_change_ifl(struct ifl *ifl, uint16_t tableid)
{
	if (ifl == nullptr || rts_cos_get_fragmap_table(tableid) == nullptr)
		return EINVAL;
	cosinfo_t *ci = rts_cos_get_cosinfo(ifl->ifl_index);
	if (ci == nullptr || ci->fragmap_tableid == 0)
		return ENOENT;
	ci->fragmap_tableid = tableid;
	return 0;
}

int rts_cos_fragmap_chk(uint32_t iflidx)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	return ci != nullptr && ci->fragmap_tableid != 0 ? 0 : ENOENT;
}

uint32_t rts_cos_fragmap_get_map_ifl(uint32_t iflidx)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	return ci != nullptr ? ci->fragmap_tableid : 0;
}

uint32_t rts_cos_fragmap_getnext_map_ifl(uint32_t iflidx, uint32_t *out_iflidx)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	if (ci == nullptr || ci->fragmap_tableid == 0)
		for (ci = rts_cos_getnext_cosinfo(iflidx); ci != nullptr && ci->fragmap_tableid == 0;)
			ci = rts_cos_getnext_cosinfo(ci->ifl_index);
	if (ci == nullptr)
		return 0;
	*out_iflidx = ci->ifl_index;
	return ci->fragmap_tableid;
}

void rts_cos_fragmap_remove(uint32_t iflidx)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	if (ci == nullptr)
		panic("rts_cos_fragmap_remove_map: cos_info not found\n");
	if (ci->fragmap_tableid == 0)
		panic("rts_cos_fragmap_remove_map: invalid table id\n");
	ci->fragmap_tableid = 0;
	rts_cos_nuke_empty_cosinfo(ci);
}

// --- Policers and shapers -------------------------------------------------------------

} // extern "C"

namespace {

// Policers and shapers share their shape: a member of the record.
template <class T>
int polshape_create(struct ifl *ifl, T *cosinfo_t::*mem,
		    T **out)
{
	if (ifl == nullptr)
		return EINVAL;
	cosinfo_t *ci = rts_cos_get_cosinfo(ifl->ifl_index);
	// This first look spares an allocation that would be thrown away. The test after both
	// allocations is the one that counts.
	if (ci != nullptr && ci->*mem != nullptr)
		return EEXIST;
	auto *o = (T *)cos_alloc(sizeof(T));
	if (o == nullptr)
		return ENOMEM;
	// May sleep like the allocation above, and fills in ci anew: the pointer from the earlier
	// lookup may be stale by now. The object is still owned here, so a failure frees it.
	if (cosinfo_get_or_create(ifl->ifl_index, &ci) != 0) {
		cos_free(o);
		return ENOMEM;
	}
	if (ci->*mem != nullptr) {
		cos_free(o);
		return EEXIST;
	}
	// The object keeps its interface index because the message writers are given the object alone.
	o->iflidx = ifl->ifl_index;
	ci->*mem = o;
	if (out != nullptr)
		*out = o;
	return 0;
}

template <class T>
int polshape_change(struct ifl *ifl, T *cosinfo_t::*mem, T **out)
{
	if (ifl == nullptr)
		return EINVAL;
	// Nothing is allocated for a change: the object in place is handed back, and polshape_set
	// writes the new values over the old ones.
	cosinfo_t *ci = rts_cos_get_cosinfo(ifl->ifl_index);
	if (ci == nullptr || ci->*mem == nullptr)
		return ENOENT;
	(ci->*mem)->iflidx = ifl->ifl_index;
	if (out != nullptr)
		*out = ci->*mem;
	return 0;
}

template <class T>
void polshape_delete(uint32_t iflidx, T *cosinfo_t::*mem, const char *panicmsg)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	if (ci == nullptr || ci->*mem == nullptr)
		panic("%s", panicmsg);
	// The pointer is saved and the member cleared before the record is tested, as a member still
	// set would keep an otherwise empty record alive. The object is freed last and does not depend
	// on the record, which may be gone by then.
	T *o = ci->*mem;
	ci->*mem = nullptr;
	rts_cos_nuke_empty_cosinfo(ci);
	cos_free(o);
}

template <class T>
T *polshape_getnext(uint32_t iflidx, T *cosinfo_t::*mem)
{
	// Starts behind iflidx, so the object of iflidx itself is not returned. Records without such
	// an object are passed over.
	for (cosinfo_t *ci = rts_cos_getnext_cosinfo(iflidx); ci != nullptr;
	     ci = rts_cos_getnext_cosinfo(ci->ifl_index))
		if (ci->*mem != nullptr)
			return ci->*mem;
	return nullptr;
}

} // namespace

extern "C" {

} // extern "C"

// The message's two values go to the object's bandwidth and burst.
template <class T>
static int polshape_set(int e, T *o, const struct cos_polshape_msg *msg, uint32_t T::*bw,
			uint32_t T::*burst, T **out)
{
	// Passes on the error of the create or change before it, so o is touched only when there is an
	// object. The member pointers choose the fields: ibwidth and iburst for a policer, obwidth and
	// oburst for a shaper.
	if (e == 0) {
		o->*bw = msg->bwidth;
		o->*burst = msg->burst;
		if (out != nullptr)
			*out = o;
	}
	return e;
}

extern "C" {

int rts_cos_create_policer_table(struct ifl *ifl, const struct cos_polshape_msg *msg,
				 cos_policer_t **out)
{
	cos_policer_t *p = nullptr;
	int e = polshape_create(ifl, &cosinfo_t::policer, &p);
	return polshape_set(e, p, msg, &cos_policer_t::ibwidth, &cos_policer_t::iburst, out);
}

int rts_cos_change_policer_table(struct ifl *ifl, const struct cos_polshape_msg *msg,
				 cos_policer_t **out)
{
	cos_policer_t *p = nullptr;
	int e = polshape_change(ifl, &cosinfo_t::policer, &p);
	return polshape_set(e, p, msg, &cos_policer_t::ibwidth, &cos_policer_t::iburst, out);
}

void rts_cos_delete_policer_table(uint32_t iflidx)
{
	polshape_delete(iflidx, &cosinfo_t::policer,
			"rts_cos_delete_policer_table: policer not found\n");
}

cos_policer_t *rts_cos_getnext_policer_table(uint32_t iflidx)
{
	return polshape_getnext(iflidx, &cosinfo_t::policer);
}

int rts_cos_create_shaper_table(struct ifl *ifl, const struct cos_polshape_msg *msg,
				cos_shaper_t **out)
{
	cos_shaper_t *s = nullptr;
	int e = polshape_create(ifl, &cosinfo_t::shaper, &s);
	return polshape_set(e, s, msg, &cos_shaper_t::obwidth, &cos_shaper_t::oburst, out);
}

int rts_cos_change_shaper_table(struct ifl *ifl, const struct cos_polshape_msg *msg,
				cos_shaper_t **out)
{
	cos_shaper_t *s = nullptr;
	int e = polshape_change(ifl, &cosinfo_t::shaper, &s);
	return polshape_set(e, s, msg, &cos_shaper_t::obwidth, &cos_shaper_t::oburst, out);
}

void rts_cos_delete_shaper_table(uint32_t iflidx)
{
	polshape_delete(iflidx, &cosinfo_t::shaper, "rts_cos_delete_shaper_table: shaper not found\n");
}

cos_shaper_t *rts_cos_getnext_shaper_table(uint32_t iflidx)
{
	return polshape_getnext(iflidx, &cosinfo_t::shaper);
}

// --- Policies -------------------------------------------------------------------------

static struct itable32 **rts_ifd_policy_get_type_ptr(cos_policy_tabs_t *t, uint32_t type)
{
	if (t == nullptr)
		return nullptr;
	// Types 0, 1 and 3 lead to tables 0, 1 and 2. Type 2 has no table, as that policy is kept in
	// rts_cos_fabric_policy. It and unknown types give null, which the lookups turn into not found
	// and the insert into EINVAL.
	switch (type) {
	case 0: return &t->pt_tab[0];
	case 1: return &t->pt_tab[1];
	case 3: return &t->pt_tab[2];
	default: return nullptr;
	}
}

cos_policy_t *rts_ifd_policy_lookup(cos_policy_tabs_t *t, uint32_t ifdidx, uint32_t type)
{
	struct itable32 **tab = rts_ifd_policy_get_type_ptr(t, type);
	return tab != nullptr ? (cos_policy_t *)itable32_lookup(*tab, ifdidx) : nullptr;
}

int rts_ifd_policy_insert(cos_policy_tabs_t *t, uint32_t ifdidx, uint32_t type, cos_policy_t *p)
{
	if (t == nullptr)
		return ENOENT;
	if (p == nullptr)
		return EINVAL;
	struct itable32 **tab = rts_ifd_policy_get_type_ptr(t, type);
	if (tab == nullptr)
		return EINVAL;
	// The key is the device index, so a device can hold one policy of each type.
	return itable32_insert(*tab, p, ifdidx);
}

cos_policy_t *rts_ifd_policy_getnext(cos_policy_tabs_t *t, uint32_t ifdidx, uint32_t type)
{
	struct itable32 **tab = rts_ifd_policy_get_type_ptr(t, type);
	if (tab == nullptr)
		return nullptr;
	uint32_t k = ifdidx, got = 0;
	return (cos_policy_t *)itable32_getnext(*tab, &k, &got, ITABLE_WALK_ALL);
}

void rts_ifd_policy_remove(cos_policy_tabs_t *t, uint32_t ifdidx, uint32_t type)
{
	struct itable32 **tab = rts_ifd_policy_get_type_ptr(t, type);
	if (tab != nullptr)
		itable32_remove(*tab, ifdidx);
}

int rts_cos_policy_valid(const cos_policy_t *p)
{
	// The getnext walks pass over a policy whose id is 0. rts_cos_create_policy_table refuses to
	// make one.
	return p != nullptr && p->policy_id != 0;
}

static void entry_from_msg(cos_policy_entry_t *d, const struct cos_policy_msg_entry *s)
{
	d->pe_u64 = s->pm_u64;
	// The copies take the size of the stored field here and of the message field in entry_to_msg,
	// so both layouts must keep these arrays at the same length.
	memcpy(d->pe_w, s->pm_w, sizeof(d->pe_w));
	d->pe_x = s->pm_x;
	d->pe_y = s->pm_y;
	d->pe_a = s->pm_a;
	d->pe_b = s->pm_b;
	memcpy(d->pe_pairs, s->pm_pairs, sizeof(d->pe_pairs));
	d->pe_c = s->pm_c;
	d->pe_d = s->pm_d;
	d->pe_e = s->pm_e;
}

static void entry_to_msg(struct cos_policy_msg_entry *d, const cos_policy_entry_t *s)
{
	// Clears whatever the assignments below do not set, so that old buffer contents do not go out
	// with the message.
	memset(d, 0, sizeof(*d));
	d->pm_u64 = s->pe_u64;
	memcpy(d->pm_w, s->pe_w, sizeof(d->pm_w));
	d->pm_x = s->pe_x;
	d->pm_y = (uint16_t)s->pe_y;
	d->pm_a = s->pe_a;
	d->pm_b = s->pe_b;
	memcpy(d->pm_pairs, s->pe_pairs, sizeof(d->pm_pairs));
	d->pm_c = s->pe_c;
	d->pm_d = s->pe_d;
	d->pm_e = s->pe_e;
}

static const struct cos_policy_msg_entry *policy_msg_entries(const struct cos_policy_msg *msg)
{
	// Holds for older layouts as well, since take_table puts the entries right behind the current
	// fixed part whatever offset the sender used.
	return (const struct cos_policy_msg_entry *)(msg + 1);
}

int rts_cos_policy_fill_data(const struct cos_policy_msg *msg, cos_policy_t *p)
{
	p->ifdidx = msg->ifdidx;
	p->iflidx = msg->iflidx;
	p->vcidx = msg->vcidx;
	p->policy_id = msg->policy_id;
	p->isfabric = msg->isfabric;
	p->srvc = msg->srvc;
	p->srvc_inst = msg->srvc_inst;
	p->guaranteed_rate = msg->guaranteed_rate;
	p->delay_buffer_rate = msg->delay_buffer_rate;
	p->delay_buffer_time = msg->delay_buffer_time;
	p->rem_shaping_rate = msg->rem_shaping_rate;
	p->rem_guaranteed_rate = msg->rem_guaranteed_rate;
	p->rem_delay_buffer_rate = msg->rem_delay_buffer_rate;
	p->rem_sh_type = msg->rem_sh_type;
	p->rem_dbr_type = msg->rem_dbr_type;
	p->exc_bw_type = msg->exc_bw_type;
	p->exc_bw_rate = msg->exc_bw_rate;
	p->num_entries = msg->num_entries;
	p->policy_aux = (uint16_t)msg->policy_aux;
	const struct cos_policy_msg_entry *src = policy_msg_entries(msg);
	// Writes as many entries as the message counts without asking how many fit. The caller must
	// have sized p->entries from the same message.
	for (uint32_t i = 0; i < msg->num_entries; i++)
		entry_from_msg(&p->entries[i], &src[i]);
	return 0;
}

static bool device_level(int32_t ifdidx, uint32_t iflidx)
{
	// A device policy names a device and no logical interface: ifdidx 5 with iflidx -1 is one.
	// ifdidx 5 with iflidx 70 is not, because interface policies carry the index of their device
	// too.
	return ifdidx != -1 && iflidx == (uint32_t)-1;
}

// The record slot an ifl-level or VC policy lives in; NULL for a VC index
// outside 1..511.
static cos_policy_t **ifl_policy_slot(cosinfo_t *ci, uint32_t vcidx, uint32_t type)
{
	// A vcidx of -1 means the whole interface. Type 3 then has a slot of its own, and the other
	// types share ifl_policy. With a real VC index the type is not looked at.
	if (vcidx != (uint32_t)-1)
		return vc_ok(vcidx) ? &ci->vc_policy[vcidx] : nullptr;
	return type == 3 ? &ci->ifl_policy3 : &ci->ifl_policy;
}

cos_policy_t *rts_cos_get_policy_table(int32_t ifdidx, uint32_t iflidx, uint32_t vcidx,
				       uint32_t type)
{
	if (device_level(ifdidx, iflidx))
		return rts_ifd_policy_lookup(rts_cos_policy_tab, (uint32_t)ifdidx, type);
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	if (ci == nullptr)
		return nullptr;
	cos_policy_t **slot = ifl_policy_slot(ci, vcidx, type);
	return slot != nullptr ? *slot : nullptr;
}

static cos_policy_t *first_valid_of(cosinfo_t *ci, uint32_t from_vc, bool with_shared)
{
	// Within a record ifl_policy comes before the VC policies, which follow in rising index. A
	// from_vc past the last index finds nothing. ifl_policy3 is not looked at, because type 3 has
	// its own walk.
	if (with_shared && rts_cos_policy_valid(ci->ifl_policy))
		return ci->ifl_policy;
	for (uint32_t v = from_vc; v < COS_NVC; v++)
		if (rts_cos_policy_valid(ci->vc_policy[v]))
			return ci->vc_policy[v];
	return nullptr;
}

cos_policy_t *rts_cos_getnext_policy_table(int32_t ifdidx, uint32_t iflidx, uint32_t vcidx,
					   uint32_t type)
{
	if (device_level(ifdidx, iflidx)) {
		cos_policy_t *p = rts_ifd_policy_getnext(rts_cos_policy_tab, (uint32_t)ifdidx, type);
		// Policies without a valid id are passed over. The next key can be taken from p->ifdidx
		// because the fill stored the same index the policy was filed under.
		while (p != nullptr && !rts_cos_policy_valid(p))
			p = rts_ifd_policy_getnext(rts_cos_policy_tab, (uint32_t)p->ifdidx, type);
		return p;
	}
	// Type 3 goes from record to record and takes no notice of vcidx, since an interface has one
	// such policy.
	if (type == 3) {
		for (cosinfo_t *ci = rts_cos_getnext_cosinfo(iflidx); ci != nullptr;
		     ci = rts_cos_getnext_cosinfo(ci->ifl_index))
			if (rts_cos_policy_valid(ci->ifl_policy3))
				return ci->ifl_policy3;
		return nullptr;
	}
	if (type != 0)
		return nullptr;
	// Continues in the same record just behind the VC given, so 7 starts at 8. The later records
	// are searched when nothing is left in this one.
	if (vcidx != (uint32_t)-1) {
		cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
		if (ci == nullptr)
			return nullptr;
		if (cos_policy_t *p = first_valid_of(ci, vcidx + 1, false))
			return p;
	}
	for (cosinfo_t *ci = rts_cos_getnext_cosinfo(iflidx); ci != nullptr;
	     ci = rts_cos_getnext_cosinfo(ci->ifl_index))
		if (cos_policy_t *p = first_valid_of(ci, 1, true))
			return p;
	return nullptr;
}

static int ensure_policy_tabs(void)
{
	if (rts_cos_policy_tab != nullptr)
		return 0;
	auto *t = (cos_policy_tabs_t *)cos_alloc(sizeof(cos_policy_tabs_t));
	if (t == nullptr)
		return ENOMEM;
	struct itable32_params none = {0, 0, 0, 0};
	bool ok = true;
	// After the first failure no further table is made. Those not reached stay null from the
	// zeroed allocation, which is why the clean-up tests each pointer.
	for (auto &tab : t->pt_tab)
		ok = ok && (tab = itable32_create(&none)) != nullptr;
	// Either a table could not be made, or another request stored its own set in the meantime.
	// This set is destroyed in both cases, but in the second the answer is 0, because there are
	// tables to work with.
	if (!ok || rts_cos_policy_tab != nullptr) {
		for (auto *tab : t->pt_tab)
			if (tab != nullptr)
				itable32_destroy(tab);
		cos_free(t);
		return ok ? 0 : ENOMEM;
	}
	rts_cos_policy_tab = t;
	return 0;
}

// EEXIST when the place the message names is taken.
static int policy_place_taken(const struct cos_policy_msg *msg)
{
	// The result serves as a truth value; the callers return EEXIST themselves.
	return rts_cos_get_policy_table(msg->ifdidx, msg->iflidx, msg->vcidx, msg->isfabric) !=
	       nullptr;
}

static cos_policy_t *policy_alloc(uint32_t n)
{
	auto *p = (cos_policy_t *)cos_alloc(sizeof(cos_policy_t));
	if (p == nullptr)
		return nullptr;
	// Without entries the pointer stays null from the zeroed allocation, and policy_free accepts
	// that.
	if (n != 0 && (p->entries = (cos_policy_entry_t *)cos_alloc(sizeof(cos_policy_entry_t) * n)) ==
			      nullptr) {
		cos_free(p);
		return nullptr;
	}
	return p;
}

int rts_cos_create_policy_table(const struct cos_policy_msg *msg, cos_policy_t **out)
{
	if (msg->policy_id == 0)
		return EINVAL;
	// Refusing a bad VC index here is what lets the code further down use the result of
	// ifl_policy_slot without a null test.
	bool dev = device_level(msg->ifdidx, msg->iflidx);
	if (!dev && msg->vcidx != (uint32_t)-1 && !vc_ok(msg->vcidx))
		return EINVAL;
	if (ensure_policy_tabs() != 0)
		return ENOMEM;
	if (policy_place_taken(msg))
		return EEXIST;
	cos_policy_t *p = policy_alloc(msg->num_entries);
	if (p == nullptr)
		return ENOMEM;
	rts_cos_policy_fill_data(msg, p);
	// The place is tested a second time because policy_alloc may have slept. Until the policy is
	// stored it is owned here, so each error below frees it.
	if (policy_place_taken(msg)) {
		policy_free(p);
		return EEXIST;
	}
	if (dev) {
		int e = rts_ifd_policy_insert(rts_cos_policy_tab, (uint32_t)msg->ifdidx, msg->isfabric,
					      p);
		if (e != 0) {
			policy_free(p);
			return e;
		}
	} else {
		cosinfo_t *ci;
		// Making the record may sleep as well, so the slot is looked at once more right before the
		// store.
		if (cosinfo_get_or_create(msg->iflidx, &ci) != 0) {
			policy_free(p);
			return ENOMEM;
		}
		cos_policy_t **slot = ifl_policy_slot(ci, msg->vcidx, msg->isfabric);
		if (*slot != nullptr) {
			policy_free(p);
			return EEXIST;
		}
		*slot = p;
	}
	if (out != nullptr)
		*out = p;
	return 0;
}

int rts_cos_change_policy_table(const struct cos_policy_msg *msg, cos_policy_t **out)
{
	if (rts_cos_policy_tab == nullptr)
		return ENOENT;
	cos_policy_t *p = rts_cos_get_policy_table(msg->ifdidx, msg->iflidx, msg->vcidx,
						   msg->isfabric);
	if (p == nullptr)
		return ENOENT;
	cos_policy_entry_t *ents = nullptr;
	if (msg->num_entries != 0 &&
	    (ents = (cos_policy_entry_t *)cos_alloc(sizeof(*ents) * msg->num_entries)) == nullptr)
		return ENOMEM;
	// The policy may have been deleted or replaced during the allocation. Then p may be freed
	// memory, so it is compared as an address and not read.
	if (rts_cos_get_policy_table(msg->ifdidx, msg->iflidx, msg->vcidx, msg->isfabric) != p) {
		cos_free(ents);
		return ENOENT;
	}
	// The new array goes in before the fill, which writes as many entries as the message counts.
	// Going from 4 entries to 8, a fill into the old array would run past its end.
	cos_free(p->entries);
	p->entries = ents;
	rts_cos_policy_fill_data(msg, p);
	if (out != nullptr)
		*out = p;
	return 0;
}

int rts_cos_delete_policy_table(int32_t ifdidx, uint32_t iflidx, uint32_t vcidx, uint32_t type)
{
	cos_policy_t *p = rts_cos_get_policy_table(ifdidx, iflidx, vcidx, type);
	if (p == nullptr)
		return ENOENT;
	if (device_level(ifdidx, iflidx)) {
		rts_ifd_policy_remove(rts_cos_policy_tab, (uint32_t)ifdidx, type);
	} else {
		// Neither ci nor the slot can be null here, since the lookup above found p through them.
		// The slot is cleared before the test for an empty record, which would otherwise see the
		// policy and keep it.
		cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
		*ifl_policy_slot(ci, vcidx, type) = nullptr;
		rts_cos_nuke_empty_cosinfo(ci);
	}
	policy_free(p);
	return 0;
}

cos_policy_t *rts_cos_get_fabric_policy(void)
{
	return rts_cos_fabric_policy;
}

int rts_cos_create_fabric_policy(const struct cos_policy_msg *msg)
{
	if (rts_cos_fabric_policy != nullptr)
		return EEXIST;
	cos_policy_t *p = policy_alloc(msg->num_entries);
	if (p == nullptr)
		return ENOMEM;
	// A second add may have finished during the allocation, and its policy must not be
	// overwritten.
	if (rts_cos_fabric_policy != nullptr) {
		policy_free(p);
		return EEXIST;
	}
	// The place is written as fixed values and not copied from the message. isfabric 2 is the
	// value that leads a message back to the fabric branch of rts_cospolicymproc. The rates and
	// other fields not set here stay 0.
	p->ifdidx = -1;
	p->iflidx = (uint32_t)-1;
	p->isfabric = 2;
	p->policy_id = msg->policy_id;
	p->num_entries = msg->num_entries;
	const struct cos_policy_msg_entry *src = policy_msg_entries(msg);
	for (uint32_t i = 0; i < msg->num_entries; i++) {
		entry_from_msg(&p->entries[i], &src[i]);
		// These two fields are stored as 0 whatever the message says, so a GET returns 0 for them.
		p->entries[i].pe_u64 = 0;
		p->entries[i].pe_e = 0;
	}
	rts_cos_fabric_policy = p;
	return 0;
}

int rts_cos_delete_fabric_policy(void)
{
	if (rts_cos_fabric_policy == nullptr)
		return ENOENT;
	policy_free(rts_cos_fabric_policy);
	rts_cos_fabric_policy = nullptr;
	return 0;
}

// --- Publication ----------------------------------------------------------------------
// Each step reports, then replicates whatever the report said, and
// returns the report's result.

static uint16_t id16(uint32_t v)
{
	return (uint16_t)v;
}

int rts_cos_class_attach(struct ifl *ifl, uint32_t value, int tt, int count, cos_class_table_t *t)
{
	int r = rts_cos_class_report(RTM_ADD, ifl, value, tt, count, t);
	// The table is published only if this request stored one, and not for COS_SLOT5, whose value
	// is no table. It goes ahead of the binding that names it.
	if (t != nullptr && count > 0 && tt != COS_SLOT5)
		rts_cos_class_table_ifstate_attach(t);
	if (ifl != nullptr)
		rts_cos_class_iflmap_ifstate_attach(ifl, id16(value), tt);
	return r;
}
int rts_cos_class_change(struct ifl *ifl, uint32_t value, int tt, int count, cos_class_table_t *t)
{
	int r = rts_cos_class_report(RTM_CHANGE, ifl, value, tt, count, t);
	if (t != nullptr && count > 0 && tt != COS_SLOT5)
		rts_cos_class_table_ifstate_change(t);
	if (ifl != nullptr)
		rts_cos_class_iflmap_ifstate_change(ifl, id16(value), tt);
	return r;
}
int rts_cos_class_detach(struct ifl *ifl, uint32_t value, int tt, int count, cos_class_table_t *t)
{
	int r = rts_cos_class_report(RTM_DELETE, ifl, value, tt, count, t);
	// One of the two is withdrawn and not both. With an interface the delete concerns its binding,
	// and the table stays for other interfaces; without one it concerns the table.
	if (ifl != nullptr)
		rts_cos_class_iflmap_ifstate_detach(ifl, id16(value), tt);
	else if (t != nullptr)
		rts_cos_class_table_ifstate_detach(t);
	return r;
}

int rts_cos_rewrt_attach(cos_rewrt_table_t *t, uint32_t id, struct ifl *ifl, int tt, int proto,
			 int count)
{
	int r = rts_cos_rewrt_report(RTM_ADD, t, id, ifl, tt, proto, count);
	if (t != nullptr && count > 0)
		rts_cos_rewrt_table_ifstate_attach(t);
	if (ifl != nullptr)
		rts_cos_rewrt_iflmap_ifstate_attach(ifl, id16(id), tt, proto);
	return r;
}
int rts_cos_rewrt_change(cos_rewrt_table_t *t, uint32_t id, struct ifl *ifl, int tt, int proto,
			 int count)
{
	int r = rts_cos_rewrt_report(RTM_CHANGE, t, id, ifl, tt, proto, count);
	if (t != nullptr && count > 0)
		rts_cos_rewrt_table_ifstate_change(t);
	if (ifl != nullptr)
		rts_cos_rewrt_iflmap_ifstate_change(ifl, id16(id), tt, proto);
	return r;
}
int rts_cos_rewrt_detach(cos_rewrt_table_t *t, uint32_t id, struct ifl *ifl, int tt, int proto,
			 int count)
{
	int r = rts_cos_rewrt_report(RTM_DELETE, t, id, ifl, tt, proto, count);
	// Same choice as for classes: a delete with an interface takes the binding away and leaves the
	// table.
	if (ifl != nullptr)
		rts_cos_rewrt_iflmap_ifstate_detach(ifl, id16(id), tt, proto);
	else if (t != nullptr)
		rts_cos_rewrt_table_ifstate_detach(t);
	return r;
}

int rts_cos_fragmap_attach(struct ifl *ifl, uint32_t id, int count, cos_fragmap_table_t *t)
{
	int r = rts_cos_fragmap_report(RTM_ADD, ifl, id, count, t);
	if (t != nullptr && count > 0)
		rts_cos_fragmap_table_ifstate_attach(t);
	if (ifl != nullptr)
		rts_cos_fragmap_iflmap_ifstate_attach(ifl, id16(id));
	return r;
}
int rts_cos_fragmap_change(struct ifl *ifl, uint32_t id, int count, cos_fragmap_table_t *t)
{
	int r = rts_cos_fragmap_report(RTM_CHANGE, ifl, id, count, t);
	if (t != nullptr && count > 0)
		rts_cos_fragmap_table_ifstate_change(t);
	if (ifl != nullptr)
		rts_cos_fragmap_iflmap_ifstate_change(ifl, id16(id));
	return r;
}
int rts_cos_fragmap_detach(struct ifl *ifl, uint32_t id, int count, cos_fragmap_table_t *t)
{
	int r = rts_cos_fragmap_report(RTM_DELETE, ifl, id, count, t);
	if (ifl != nullptr)
		rts_cos_fragmap_iflmap_ifstate_detach(ifl, id16(id));
	else if (t != nullptr)
		rts_cos_fragmap_table_ifstate_detach(t);
	return r;
}


// The single-object kinds: report, then the record's own step.
#define COS_PUBLISH_STEP(k, step, ev, params, ...)                              \
	int rts_cos_##k##_##step params                                         \
	{                                                                       \
		int r = rts_cos_##k##_report(ev, __VA_ARGS__);                  \
		rts_cos_##k##_ifstate_##step(o);                                \
		return r;                                                       \
	}
// The parameter has to be named o, because the step macro passes that name to the ifstate call.
#define COS_PUBLISH(k, params, ...)                                             \
	COS_PUBLISH_STEP(k, attach, RTM_ADD, params, __VA_ARGS__)               \
	COS_PUBLISH_STEP(k, change, RTM_CHANGE, params, __VA_ARGS__)            \
	COS_PUBLISH_STEP(k, detach, RTM_DELETE, params, __VA_ARGS__)
// The red lines have no attach step: its add is written out below, because it does not return the
// report's result.
COS_PUBLISH(fabric, (cos_fabric_table_t * o), o)
COS_PUBLISH(policy, (cos_policy_t * o), o)
COS_PUBLISH(policer, (cos_policer_t * o, struct ifl *ifl), o, ifl)
COS_PUBLISH(shaper, (cos_shaper_t * o, struct ifl *ifl), o, ifl)
COS_PUBLISH_STEP(red, change, RTM_CHANGE, (cos_red_profile_t * o), o)
COS_PUBLISH_STEP(red, detach, RTM_DELETE, (cos_red_profile_t * o), o)
#undef COS_PUBLISH
#undef COS_PUBLISH_STEP

// A drop profile's add succeeds whatever its listeners said.
int rts_cos_red_attach(cos_red_profile_t *p)
{
	rts_cos_red_report(RTM_ADD, p);
	rts_cos_red_ifstate_attach(p);
	return 0;
}

int rts_cos_info_detach(const struct cos_info_msg *msg)
{
	// The value comes straight from the message, and no ifstate call goes with it.
	return rts_cos_info_report(RTM_DELETE, msg->value);
}

// --- Clean-up -------------------------------------------------------------------------

// Publishes each delete, then frees; a refused publication ends the walk
// with what was already freed cleared from the record.
static int ifl_clean_bindings(cosinfo_t *ci, ifl_t *ifl)
{
	for (int s = 0; s < COS_NCLASS; s++) {
		if (class_bound(ci, s)) {
			// The null table and the count of 0 make this a delete of the binding alone, since
			// other interfaces may use the same table.
			if (rts_cos_class_detach(ifl, ci->class_map[s].tableid, s, 0, nullptr) != 0)
				return 1;
			// Cleared as soon as its delete is out. If a later step is refused and the clean-up
			// runs again, this delete is not published twice.
			ci->class_map[s].tableid = s == COS_SLOT5 ? COS_SLOT5_UNBOUND : 0;
			ci->class_map[s].map_value = 0;
		}
		for (int p = 0; p < COS_NPROTO; p++) {
			cos_map_binding_t &b = ci->rewrt_map[s][p];
			if (b.tableid == 0)
				continue;
			if (rts_cos_rewrt_detach(nullptr, b.tableid, ifl, s, p, 0) != 0)
				return 1;
			b.tableid = 0;
			b.map_value = 0;
		}
	}
	return 0;
}

static int ifl_clean_policy(cos_policy_t **slot)
{
	if (*slot == nullptr)
		return 0;
	// The listeners and the ifstate call get the policy itself, so it is freed only after they
	// have run. A refusal leaves the slot as it was.
	if (rts_cos_policy_detach(*slot) != 0)
		return 1;
	policy_free(*slot);
	*slot = nullptr;
	return 0;
}

static int ifl_clean_rest(cosinfo_t *ci, ifl_t *ifl)
{
	// The steps return 1 on a refusal, and the test stops there, so what follows stays in the
	// record for another attempt.
	if (ifl_clean_policy(&ci->ifl_policy) || ifl_clean_policy(&ci->ifl_policy3))
		return 1;
	for (int v = 1; v < COS_NVC; v++)
		if (ifl_clean_policy(&ci->vc_policy[v]))
			return 1;
	if (ci->policer != nullptr) {
		if (rts_cos_policer_detach(ci->policer, ifl) != 0)
			return 1;
		cos_free(ci->policer);
		ci->policer = nullptr;
	}
	if (ci->shaper != nullptr) {
		if (rts_cos_shaper_detach(ci->shaper, ifl) != 0)
			return 1;
		cos_free(ci->shaper);
		ci->shaper = nullptr;
	}
	if (ci->fragmap_tableid != 0) {
		if (rts_cos_fragmap_detach(ifl, ci->fragmap_tableid, 0, nullptr) != 0)
			return 1;
		ci->fragmap_tableid = 0;
	}
	return 0;
}

void cos_ifl_clean(uint32_t iflidx)
{
	ifl_t *ifl = ifl_of(iflidx);
	// Without the interface the clean-up cannot run: the detach steps tell a binding from a table
	// by it and would skip the binding's ifstate call.
	if (ifl == nullptr) {
		kern_log(LOG_ERR, "cos_ifl_clean: ifl for index %u not found\n", iflidx);
		return;
	}
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	if (ci == nullptr)
		return;
	if (ifl_clean_bindings(ci, ifl) || ifl_clean_rest(ci, ifl)) {
		// What a listener refused stays bound; a record left empty goes.
		rts_cos_nuke_empty_cosinfo(ci);
		return;
	}
	// Both passes succeeded and so cleared what cosinfo_empty would test, which is why the record
	// can go without asking.
	cosinfo_remove(ci);
}

static const uint32_t ifd_policy_types[3] = {0, 1, 3};

void cos_ifd_clean(uint32_t ifdidx)
{
	if (ift_lookup(&ifdevtable, (uint16_t)ifdidx) == nullptr) {
		kern_log(LOG_ERR, "cos_ifd_clean: ifd for index %d not found\n", (int)ifdidx);
		return;
	}
	for (uint32_t type : ifd_policy_types) {
		cos_policy_t *p = rts_ifd_policy_lookup(rts_cos_policy_tab, ifdidx, type);
		if (p == nullptr)
			continue;
		// A refusal ends the clean-up. Types already handled stay removed and this one and the
		// later ones stay in place.
		if (rts_cos_policy_detach(p) != 0)
			return;
		rts_ifd_policy_remove(rts_cos_policy_tab, ifdidx, type);
		policy_free(p);
	}
}

void rts_cos_clear(void)
{
	for (cosinfo_t *ci = first_cosinfo_after(nullptr); ci != nullptr;) {
		// The index is saved because cos_ifl_clean may free the record. The walk then goes on from
		// the number alone.
		uint32_t idx = ci->ifl_index;
		// Interfaces are cleaned first, so their bindings are withdrawn before the tables they
		// name are cleared below.
		cos_ifl_clean(idx);
		ci = rts_cos_getnext_cosinfo(idx);
	}
	rts_cos_clear_fabric();
	rts_cos_clear_class();
	for (uint32_t type : ifd_policy_types) {
		struct itable32 **tab = rts_ifd_policy_get_type_ptr(rts_cos_policy_tab, type);
		if (tab == nullptr)
			continue;
		uint32_t got = 0;
		cos_policy_t *p;
		// The null key asks for the first entry on each turn, and the loop ends because each turn
		// removes one. got is the key the policy was filed under. A refusal is ignored here,
		// unlike in cos_ifd_clean.
		while ((p = (cos_policy_t *)itable32_getnext(*tab, nullptr, &got, ITABLE_WALK_ALL)) !=
		       nullptr) {
			rts_cos_policy_detach(p);
			itable32_remove(*tab, got);
			policy_free(p);
		}
	}
	rts_cos_clear_red();
	rts_cos_clear_rewrt();
	rts_cos_clear_fragmap();
	rts_cos_clear_global();
}

uint32_t rts_cos_get_shaping_rate_for_ifl(uint32_t iflidx)
{
	static const char fn[] = "rts_cos_get_shaping_rate_for_ifl";
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	if (ci == nullptr) {
		kern_log(LOG_ERR, "%s(): Entry not found for IFL %u in cos ifl table\n", fn, iflidx);
		return 0;
	}
	if (ci->shaper == nullptr) {
		kern_log(LOG_ERR, "%s(): Shaper not configured for IFL %u in cos ifl table\n", fn,
			 iflidx);
		return 0;
	}
	// A result of 0 can also be a shaper whose stored rate is 0; that case returns without a log
	// line, while a missing record or shaper is logged.
	return ci->shaper->obwidth;
}

// --- Messages -------------------------------------------------------------------------

static uint32_t pad4(uint32_t n)
{
	// Rounds up to a multiple of 4: 6 becomes 8 and 8 stays 8.
	return (n + 3) & ~3u;
}

// The header every writer fills; the body starts zeroed.
void *rts_cos_msg_start(void *buf, uint32_t len, uint8_t version, uint8_t type, int op,
			uint32_t seq, uint16_t fixed)
{
	// This also clears the padding behind odd-sized entries and the fields a writer leaves alone,
	// so old buffer contents do not leave the kernel.
	memset(buf, 0, len);
	auto *h = (struct rts_legacy_hdr *)buf;
	h->rtm_version = version;
	h->rtm_type = type;
	h->rtm_op = (uint8_t)op;
	h->rtm_msglen = len;
	h->rtm_seq = seq;
	// The offset at which the data behind the fixed part starts. It is the size of the message
	// struct for most kinds, but the global message uses COS_GLOBAL_FIXED, which leaves its count
	// in the part behind.
	h->rtm_hdrlen = fixed;
	return buf;
}

uint32_t rts_cosinfomlen(void) { return sizeof(struct cos_info_msg); }
uint32_t rts_cospolicermlen(void) { return sizeof(struct cos_polshape_msg); }
uint32_t rts_cosshapermlen(void) { return sizeof(struct cos_polshape_msg); }
// The entry sizes in these length functions must agree with the sizes the handlers give to
// take_table and with the copies in the writers. A reply whose written length differs is logged as
// a mismatch.
uint32_t rts_cosfabricmlen(uint32_t n) { return sizeof(struct cos_fabric_msg) + 4 * n; }
uint32_t rts_cospolicymlen(uint32_t n) { return sizeof(struct cos_policy_msg) + 56 * n; }
// Three entries take 6 bytes and are padded to 8, while the message's bytes field still says 6.
uint32_t rts_cosredmlen(uint32_t n) { return sizeof(struct cos_red_msg) + pad4(2 * n); }
uint32_t rts_cosglobalmlen(uint32_t n) { return sizeof(struct cos_global_msg) + 8 * n; }
uint32_t rts_cos_globaldelmlen(void) { return COS_GLOBAL_FIXED; }

uint32_t rts_cosclassmlen(const cos_class_table_t *t, int table_type)
{
	// Without a table the message describes a binding and has no entries. COS_SLOT5 is the
	// exception: its value travels in one entry.
	uint32_t n = t != nullptr ? t->num_entries : table_type == COS_SLOT5 ? 1 : 0;
	return sizeof(struct cos_class_msg) + 4 * n;
}
uint32_t rts_cosrewrtmlen(const cos_rewrt_table_t *t)
{
	// Entries are 10 bytes each, so 3 of them make 30, padded to 32. The bytes field stays at 30,
	// which is the unpadded figure take_table compares.
	return sizeof(struct cos_rewrt_msg) + pad4(10u * (t != nullptr ? t->num_entries : 0));
}
uint32_t rts_cosfragmapmlen(const cos_fragmap_table_t *t)
{
	return sizeof(struct cos_fragmap_msg) + 20u * (t != nullptr ? t->num_entries : 0);
}

uint32_t rts_cosinfomput(int op, uint32_t seq, uint32_t value, void *buf)
{
	uint32_t len = rts_cosinfomlen();
	auto *m = (struct cos_info_msg *)rts_cos_msg_start(buf, len, COS_MSG_VERSION, RTS_COS_INFO, op, seq,
						   sizeof(struct cos_info_msg));
	m->value = value;
	return len;
}

uint32_t rts_cosfabricmput(int op, uint32_t seq, const cos_fabric_table_t *t, void *buf)
{
	uint32_t n = t != nullptr ? t->num_entries : 0, len = rts_cosfabricmlen(n);
	auto *m = (struct cos_fabric_msg *)rts_cos_msg_start(buf, len, COS_MSG_VERSION, RTS_COS_FABRIC, op,
						     seq, sizeof(struct cos_fabric_msg));
	m->num_entries = (uint16_t)n;
	m->bytes = (uint16_t)(4 * n);
	if (n != 0)
		memcpy(m + 1, t->entries, 4 * n);
	return len;
}

static uint16_t map_value_of(uint32_t iflidx, int tt, int proto)
{
	cosinfo_t *ci = rts_cos_get_cosinfo(iflidx);
	if (ci == nullptr || !slot_ok(tt))
		return 0;
	// A proto below 0 selects the class binding. COS_NPROTO or more selects nothing and gives 0,
	// as do a missing record and a bad slot.
	if (proto < 0)
		return ci->class_map[tt].map_value;
	return proto < COS_NPROTO ? ci->rewrt_map[tt][proto].map_value : 0;
}

uint32_t rts_cosclassmput(int op, uint32_t seq, const cos_class_table_t *t, uint32_t value,
			  uint32_t iflidx, int table_type, void *buf)
{
	uint32_t len = rts_cosclassmlen(t, table_type);
	auto *m = (struct cos_class_msg *)rts_cos_msg_start(buf, len, COS_MSG_VERSION, RTS_COS_CLASS, op, seq,
						    sizeof(struct cos_class_msg));
	m->iflidx = iflidx;
	m->map_value = map_value_of(iflidx, table_type, -1);
	auto *ents = (cos_class_entry_t *)(m + 1);
	// There are three forms: a table with its entries, the value of COS_SLOT5 in a single entry,
	// or a bare binding with the table's id and no entries. The sizes match the cases in
	// rts_cosclassmlen.
	if (t != nullptr) {
		m->tableid = t->tableid;
		m->table_type = t->table_type;
		m->num_entries = t->num_entries;
		if (t->num_entries != 0)
			memcpy(ents, t->entries, 4u * t->num_entries);
	} else if (table_type == COS_SLOT5) {
		m->table_type = COS_SLOT5;
		m->num_entries = 1;
		ents[0].ce_value = (uint16_t)value;
	} else {
		m->tableid = (uint16_t)value;
		m->table_type = (uint16_t)table_type;
	}
	m->bytes = (uint16_t)(4 * m->num_entries);
	return len;
}

uint32_t rts_cosrewrtmput(int op, uint32_t seq, const cos_rewrt_table_t *t, uint32_t value,
			  uint32_t iflidx, int table_type, int proto, void *buf)
{
	uint32_t len = rts_cosrewrtmlen(t);
	auto *m = (struct cos_rewrt_msg *)rts_cos_msg_start(buf, len, COS_MSG_VERSION_99, RTS_COS_REWRT, op,
						    seq, sizeof(struct cos_rewrt_msg));
	m->iflidx = iflidx;
	m->proto = (uint16_t)proto;
	// map_value_of would take a negative proto for a request about the class binding, so it is
	// turned into COS_NPROTO, which yields 0.
	m->map_value = map_value_of(iflidx, table_type, proto < 0 ? COS_NPROTO : proto);
	if (t != nullptr) {
		m->tableid = t->tableid;
		m->table_type = t->table_type;
		m->num_entries = t->num_entries;
		if (t->num_entries != 0)
			memcpy(m + 1, t->entries, 10u * t->num_entries);
	} else {
		m->tableid = (uint16_t)value;
		m->table_type = (uint16_t)table_type;
	}
	m->bytes = (uint16_t)(10 * m->num_entries);
	return len;
}

uint32_t rts_cosfragmapmput(int op, uint32_t seq, const cos_fragmap_table_t *t, uint32_t value,
			    uint32_t iflidx, void *buf)
{
	uint32_t len = rts_cosfragmapmlen(t);
	auto *m = (struct cos_fragmap_msg *)rts_cos_msg_start(buf, len, COS_MSG_VERSION, RTS_COS_FRAGMAP, op,
						      seq, sizeof(struct cos_fragmap_msg));
	m->iflidx = iflidx;
	if (t != nullptr) {
		m->tableid = t->tableid;
		m->num_entries = t->num_entries;
		if (t->num_entries != 0)
			memcpy(m + 1, t->entries, 20u * t->num_entries);
	} else {
		m->tableid = (uint16_t)value;
	}
	m->bytes = 20 * m->num_entries;
	return len;
}

uint32_t rts_cospolicymput(int op, uint32_t seq, const cos_policy_t *p, void *buf)
{
	// p must not be null, unlike the table argument of the class, rewrite and fragment map
	// writers, where null means a binding.
	uint32_t len = rts_cospolicymlen(p->num_entries);
	auto *m = (struct cos_policy_msg *)rts_cos_msg_start(buf, len, COS_MSG_VERSION_99, RTS_COS_POLICY, op,
						     seq, sizeof(struct cos_policy_msg));
	m->policy_id = p->policy_id;
	m->adap_shaper_id = p->adap_shaper_id;
	m->ifdidx = p->ifdidx;
	m->iflidx = p->iflidx;
	m->vcidx = p->vcidx;
	m->isfabric = p->isfabric;
	m->srvc = p->srvc;
	m->srvc_inst = p->srvc_inst;
	m->guaranteed_rate = p->guaranteed_rate;
	m->delay_buffer_rate = p->delay_buffer_rate;
	m->delay_buffer_time = p->delay_buffer_time;
	m->rem_shaping_rate = p->rem_shaping_rate;
	m->rem_guaranteed_rate = p->rem_guaranteed_rate;
	m->rem_delay_buffer_rate = p->rem_delay_buffer_rate;
	m->rem_sh_type = p->rem_sh_type;
	m->rem_dbr_type = p->rem_dbr_type;
	m->exc_bw_type = p->exc_bw_type;
	m->exc_bw_rate = p->exc_bw_rate;
	m->policy_aux = p->policy_aux;
	m->num_entries = p->num_entries;
	m->num_adap_shapers = p->num_adap_shapers;
	m->bytes = 56 * p->num_entries;
	auto *ents = (struct cos_policy_msg_entry *)(m + 1);
	// The stored entry and the message entry are different types, so each one is converted field
	// by field and not copied as a block.
	for (uint32_t i = 0; i < p->num_entries; i++)
		entry_to_msg(&ents[i], &p->entries[i]);
	return len;
}

uint32_t rts_cosredmput(int op, uint32_t seq, const cos_red_profile_t *p, void *buf)
{
	uint32_t len = rts_cosredmlen(p->num_entries);
	auto *m = (struct cos_red_msg *)rts_cos_msg_start(buf, len, COS_MSG_VERSION, RTS_COS_RED, op, seq,
						  sizeof(struct cos_red_msg));
	m->profile_id = p->profile_id;
	m->num_entries = p->num_entries;
	m->bytes = (uint16_t)(2 * p->num_entries);
	if (p->num_entries != 0)
		memcpy(m + 1, p->entries, 2u * p->num_entries);
	return len;
}

static uint32_t polshape_put(int op, uint32_t seq, uint8_t type, uint32_t iflidx, uint32_t bw,
			     uint32_t burst, void *buf)
{
	uint32_t len = sizeof(struct cos_polshape_msg);
	// The message has no entries, so its whole length is also its fixed part.
	auto *m = (struct cos_polshape_msg *)rts_cos_msg_start(buf, len, COS_MSG_VERSION, type, op, seq, len);
	m->iflidx = iflidx;
	m->bwidth = bw;
	m->burst = burst;
	return len;
}

uint32_t rts_cospolicermput(int op, uint32_t seq, const cos_policer_t *p, void *buf)
{
	return polshape_put(op, seq, RTS_COS_POLICER, p->iflidx, p->ibwidth, p->iburst, buf);
}

uint32_t rts_cosshapermput(int op, uint32_t seq, const cos_shaper_t *s, void *buf)
{
	return polshape_put(op, seq, RTS_COS_SHAPER, s->iflidx, s->obwidth, s->oburst, buf);
}

uint32_t rts_cosglobalmput(int op, uint32_t seq, const cos_global_cont_t *g, void *buf)
{
	const cos_fcq_table_t *t = g->fcq;
	uint32_t n = t != nullptr ? t->num_entries : 0, len = rts_cosglobalmlen(n);
	auto *m = (struct cos_global_msg *)rts_cos_msg_start(buf, len, COS_MSG_VERSION, RTS_COS_GLOBAL, op,
						     seq, COS_GLOBAL_FIXED);
	// Counts the entries and the 4 bytes of count and padding ahead of them, so 3 entries give 28.
	// take_global checks requests against the same sum.
	m->table_len = t != nullptr ? 8 * n + 4 : 0;
	m->plp_copy = g->plp_copy;
	m->tri_color = g->tri_color;
	m->plp_copy_all = g->plp_copy_all;
	m->num_entries = (uint16_t)n;
	if (n != 0)
		memcpy(m + 1, t->entries, 8 * n);
	return len;
}

uint32_t rts_cos_globaldelmput(int op, uint32_t seq, void *buf)
{
	rts_cos_msg_start(buf, COS_GLOBAL_FIXED, COS_MSG_VERSION, RTS_COS_GLOBAL, op, seq, COS_GLOBAL_FIXED);
	return COS_GLOBAL_FIXED;
}

void rts_cosinfom_reply(struct socket *so, uint32_t seq, uint32_t value)
{
	if (so == nullptr)
		return;
	uint32_t len = rts_cosinfomlen();
	// The reply is best effort: without a socket, a buffer or room in the receive queue it is
	// dropped, and the caller is not told.
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr)
		return;
	rts_cosinfomput(RTM_GET, seq, value, mtod(m, void *));
	struct sockbuf *sb = &so->so_rcv;
	SOCKBUF_LOCK(sb);
	// Room is tested under the same lock that covers the append, so the answer still holds when
	// the record is added.
	if (sb_room(sb) < len) {
		SOCKBUF_UNLOCK(sb);
		m_freem(m);
		return;
	}
	sbappendrecord_locked(sb, m);
	// sorwakeup_locked drops the socket buffer lock itself, which is why only the other branch
	// unlocks.
	if (sb_notify(sb))
		sorwakeup_locked(so);
	else
		SOCKBUF_UNLOCK(sb);
}

// --- Reporters ------------------------------------------------------------------------

static uint32_t ifl_index_of(const struct ifl *ifl)
{
	// 0 stands for no interface, as iflidx 0 does in requests.
	return ifl != nullptr ? ifl->ifl_index : 0;
}

// The length is worked out before a buffer exists and the lambda fills that buffer later, so both
// must be computed from the same object. The reporters pass 0 as the sequence number, since no
// request is being answered.
#define COS_FIXED_REPORT(type, len, name, obj, ...)                             \
	rts_feature_fixed_report((struct rts_ring *)list, type, len, name, RTS_OBJ_NONE, nullptr, \
				 [&](void *buf) { return __VA_ARGS__; })

int rts_cos_info_reporter(void *list, int event, uint32_t value)
{
	return COS_FIXED_REPORT(RTS_COS_INFO, rts_cosinfomlen(), "rts_cos_info_reporter", nullptr,
				rts_cosinfomput(event, 0, value, buf));
}

int rts_cos_fabric_reporter(void *list, int event, cos_fabric_table_t *t)
{
	return COS_FIXED_REPORT(RTS_COS_FABRIC, rts_cosfabricmlen(t != nullptr ? t->num_entries : 0),
				"rts_cos_fabric_reporter", t, rts_cosfabricmput(event, 0, t, buf));
}

int rts_cos_class_reporter(void *list, int event, struct ifl *ifl, uint32_t value,
			   int table_type, int, cos_class_table_t *t)
{
	return COS_FIXED_REPORT(RTS_COS_CLASS, rts_cosclassmlen(t, table_type),
				"rts_cos_class_reporter", t,
				rts_cosclassmput(event, 0, t, value, ifl_index_of(ifl), table_type,
						 buf));
}

int rts_cos_fragmap_reporter(void *list, int event, struct ifl *ifl, uint32_t tableid, int,
			     cos_fragmap_table_t *t)
{
	return COS_FIXED_REPORT(RTS_COS_FRAGMAP, rts_cosfragmapmlen(t), "rts_cos_fragmap_reporter", t,
				rts_cosfragmapmput(event, 0, t, tableid, ifl_index_of(ifl), buf));
}

int rts_cos_policy_reporter(void *list, int event, cos_policy_t *p)
{
	return COS_FIXED_REPORT(RTS_COS_POLICY, rts_cospolicymlen(p->num_entries),
				"rts_cos_policy_reporter", p, rts_cospolicymput(event, 0, p, buf));
}

int rts_cos_red_reporter(void *list, int event, cos_red_profile_t *p)
{
	return COS_FIXED_REPORT(RTS_COS_RED, rts_cosredmlen(p->num_entries), "rts_cos_red_reporter",
				p, rts_cosredmput(event, 0, p, buf));
}

int rts_cos_rewrt_reporter(void *list, int event, cos_rewrt_table_t *t, uint32_t tableid,
			   struct ifl *ifl, int table_type, int proto, int)
{
	return COS_FIXED_REPORT(RTS_COS_REWRT, rts_cosrewrtmlen(t), "rts_cos_rewrt_reporter", t,
				rts_cosrewrtmput(event, 0, t, tableid, ifl_index_of(ifl), table_type,
						 proto, buf));
}

int rts_cos_policer_reporter(void *list, int event, cos_policer_t *p, struct ifl *)
{
	return COS_FIXED_REPORT(RTS_COS_POLICER, rts_cospolicermlen(), "rts_cos_policer_reporter", p,
				rts_cospolicermput(event, 0, p, buf));
}

int rts_cos_shaper_reporter(void *list, int event, cos_shaper_t *s, struct ifl *)
{
	return COS_FIXED_REPORT(RTS_COS_SHAPER, rts_cosshapermlen(), "rts_cos_shaper_reporter", s,
				rts_cosshapermput(event, 0, s, buf));
}
#undef COS_FIXED_REPORT

// A delete is the bare 40-byte message; anything else needs a container
// with a table. A length mismatch is logged rather than fatal here.
int rts_cos_global_reporter(void *list, int event, cos_global_cont_t *g)
{
	static const char fn[] = "rts_cos_global_reporter";
	auto *ring = (struct rts_ring *)list;
	// Asked first, so that no buffer is built for a ring that would not take this type.
	if (!rts_feature_would_receive(ring, RTS_COS_GLOBAL))
		return 0;
	bool del = event == RTM_DELETE;
	// A listener's 0 means accepted, so a message that cannot be built does not block the change
	// for the other listeners.
	if (!del && (g == nullptr || g->fcq == nullptr)) {
		kern_log(LOG_ERR, "%s: No container or table\n", fn);
		return 0;
	}
	uint32_t len = del ? rts_cos_globaldelmlen() : rts_cosglobalmlen(g->fcq->num_entries);
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr) {
		kern_log(LOG_ERR, "%s: no memory\n", fn);
		// The lost message is not treated as a refusal: the ring gets a rts_bumpseq call and the
		// report goes on with 0.
		rts_bumpseq(ring, 0, RTS_COS_GLOBAL);
		return 0;
	}
	uint32_t got = del ? rts_cos_globaldelmput(event, 0, mtod(m, void *))
			   : rts_cosglobalmput(event, 0, g, mtod(m, void *));
	if (got != len) {
		m_freem(m);
		kern_log(LOG_ERR, "%s: Could'nt build message!\n", fn);
		return 0;
	}
	rts_input(m, 0, ring, 255, RTS_OBJ_NONE, nullptr);
	return 0;
}

} // extern "C"

// --- Requests -------------------------------------------------------------------------

namespace {

// A request copied into the current layout: the fixed part as far as the
// message carried it (zero beyond, so an older or shorter message never
// reads past its end), then the entries from the data offset. The entries
// must lie inside the message whatever its count claims.
struct cos_image {
	// Owns the copy. The destructor frees it on each way out of a handler, so msg and pointers
	// into it must not outlive the handler.
	void *img = nullptr;
	~cos_image() { cos_free(img); }
};

template <class M>
M *image_alloc(cos_image *q, const struct rts_legacy_hdr *h, uint32_t fixed_len, uint64_t ebytes)
{
	// Zeroed, so a field that an older message does not have reads as 0 in the handlers.
	auto *img = (char *)cos_alloc(sizeof(M) + ebytes);
	if (img == nullptr)
		return nullptr;
	// Copies no more than the current struct holds, because an older message may state a longer
	// fixed part than that.
	memcpy(img, h, fixed_len < sizeof(M) ? fixed_len : sizeof(M));
	q->img = img;
	return (M *)img;
}

template <class M, class N, class B>
int take_table(struct mbuf *m, uint8_t ver, N M::*num, B M::*bytes, uint32_t esz, cos_image *q,
	       M **out)
{
	auto *h = mtod(m, const struct rts_legacy_hdr *);
	if (int e = rts_feature_len_check(h, ver, sizeof(M)))
		return e;
	// The current layout has its entries right after its fixed part.
	if (h->rtm_version >= ver && h->rtm_hdrlen != sizeof(M))
		return EINVAL;
	uint32_t off = h->rtm_hdrlen, len = h->rtm_msglen;
	M head;
	memset(&head, 0, sizeof(head));
	// The count is read from a zero-filled local copy, so a fixed part too short to hold it gives
	// 0 entries.
	memcpy(&head, h, off < sizeof(M) ? off : sizeof(M));
	// Worked out in 64 bits, because a 32-bit product could wrap and pass the length check:
	// 100,000,000 entries of 56 bytes are 5,600,000,000 bytes, more than 32 bits hold.
	uint64_t eb = (uint64_t)esz * head.*num;
	if (off + eb > len)
		return EMSGSIZE;
	// bytes is the size without padding: three 2-byte entries must say 6 even though their message
	// is padded to 8.
	if (h->rtm_version >= ver && (uint64_t)(head.*bytes) != eb)
		return EINVAL;
	M *img = image_alloc<M>(q, h, off, eb);
	if (img == nullptr)
		return ENOMEM;
	// Taken from the sender's own offset but placed right behind the current struct, so that msg +
	// 1 is the first entry for old and new layouts alike.
	memcpy(img + 1, (const char *)h + off, (size_t)eb);
	*out = img;
	return 0;
}

// Messages of one fixed size: policers, shapers and the info message.
template <class M>
int take_fixed(struct mbuf *m, uint8_t ver, bool check_off, cos_image *q, M **out)
{
	auto *h = mtod(m, const struct rts_legacy_hdr *);
	if (check_off && h->rtm_hdrlen != sizeof(M))
		return EINVAL;
	// A message of the current version must have exactly the struct's size. An older one only has
	// to be as long as the header length it states, and the fields it lacks are 0 in the image.
	if (h->rtm_version >= ver ? h->rtm_msglen != sizeof(M) : h->rtm_msglen < h->rtm_hdrlen)
		return EMSGSIZE;
	*out = image_alloc<M>(q, h, h->rtm_msglen, 0);
	return *out != nullptr ? 0 : ENOMEM;
}

bool is_set(int op)
{
	return op == RTM_ADD || op == RTM_CHANGE;
}

// The global message: its table (count, pad, entries) begins at the data
// offset, and its length field must fit the message.
int take_global(struct mbuf *m, cos_image *q, struct cos_global_msg **out)
{
	auto *h = mtod(m, const struct rts_legacy_hdr *);
	bool cur = h->rtm_version >= COS_MSG_VERSION;
	// A message that is too short as a whole gives EMSGSIZE, and one whose data offset is too
	// small gives EINVAL.
	if (cur && (h->rtm_msglen < COS_GLOBAL_FIXED || h->rtm_hdrlen < COS_GLOBAL_FIXED))
		return h->rtm_msglen < COS_GLOBAL_FIXED ? EMSGSIZE : EINVAL;
	if (cur && h->rtm_msglen < h->rtm_hdrlen)
		return EMSGSIZE;
	if (cur && h->rtm_hdrlen != COS_GLOBAL_FIXED)
		return EINVAL;
	struct cos_global_msg head;
	memset(&head, 0, sizeof(head));
	uint32_t len = h->rtm_msglen;
	memcpy(&head, h, len < sizeof(head) ? len : sizeof(head));
	uint64_t eb = 8ull * head.num_entries;
	int op = h->rtm_op;
	if (is_set(op)) {
		// The length field covers the entries plus 4 bytes of count and padding: 5 entries need 5
		// * 8 + 4 = 44.
		if (cur && head.table_len != eb + 4)
			return EINVAL;
		if (sizeof(head) + eb > len)
			return EMSGSIZE;
	} else if (cur && op != RTM_GET) {
		// A delete has to be consistent as well, though its entries are not used. A GET skips
		// these tests and may come without a table.
		if (head.table_len != eb + 4)
			return EINVAL;
		if (COS_GLOBAL_FIXED + (uint64_t)head.table_len > len)
			return EMSGSIZE;
	}
	// Only an add or a change reads the table's entries.
	if (!is_set(op))
		eb = 0;
	// Limited by the message on one side and the image on the other. What a short message does not
	// bring stays 0 in the image.
	uint64_t have = len > sizeof(head) + eb ? sizeof(head) + eb : len;
	auto *img = (struct cos_global_msg *)cos_alloc(sizeof(head) + eb);
	if (img == nullptr)
		return ENOMEM;
	memcpy(img, h, (size_t)have);
	q->img = img;
	*out = img;
	return 0;
}

// The request context every handler runs in after its checks.
struct cos_ctx {
	struct rts_feature_req q;
	// Tied to the object's lifetime, so early returns leave the context too. Handlers declare it
	// after their cos_image and destructors run in reverse, so the context is left before the
	// image is freed.
	cos_ctx(routecb_t *rtcb, const struct rts_legacy_hdr *h)
	{
		rts_feature_req_install(&q, rtcb, h->rtm_type, h->rtm_op);
	}
	~cos_ctx() { rts_feature_req_leave(&q); }
};

// The forwarding-engine statistics selector of a policy or drop-profile
// request; leaving the context clears it.
void pfestati_set(routecb_t *rtcb, uint16_t *sel)
{
	// A selector still in place means an earlier one was not cleared, and two requests must not
	// share it.
	if (rtcb->rtcb_pfestati != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "current_rtcb->rtcb_pfestati == NULL",
		      "sys/netrtsock/rtsock_cos_msg", __LINE__);
	// Stores a pointer to an array on the handler's stack, so it is good only while that handler
	// runs.
	rtcb->rtcb_pfestati = sel;
}

// A reply of len bytes written by put; a different written length is
// logged and the reply still sent.
template <class Put>
int cos_reply(struct mbuf **reply, uint32_t len, const char *fmt, Put put)
{
	// The buffer is asked for without waiting. Nothing else can run in between, so the object
	// measured for len is still the one that put reads.
	struct mbuf *r = rts_getbuf(len, *reply, M_NOWAIT);
	if (r == nullptr)
		return ENOBUFS;
	uint32_t got = put(mtod(r, void *));
	if (got != len)
		kern_log(LOG_ERR, fmt, (int)len, (int)got);
	*reply = r;
	// The get paths hand this value on unchanged: -1 means that *reply holds an answer, while
	// errors are positive.
	return -1;
}

bool class_slot_ok(int tt)
{
	return tt >= 1 && tt < COS_NCLASS;
}

// --- Classifier ---

int class_set(const struct cos_class_msg *msg, ifl_t *ifl, bool add)
{
	int tt = msg->table_type;
	// A request with neither an interface nor entries would store no table and bind nothing, so it
	// is refused.
	if (!class_slot_ok(tt) || (ifl == nullptr && msg->num_entries == 0))
		return EINVAL;
	uint32_t value = msg->tableid;
	cos_class_table_t *t = nullptr;
	if (tt == COS_SLOT5) {
		if (msg->num_entries != 1)
			return EINVAL;
		// The value sits in the single entry and not in tableid. t stays null, so no table is made
		// or published for this slot.
		value = ((const cos_class_entry_t *)(msg + 1))->ce_value;
	} else if (msg->num_entries != 0) {
		int e = add ? rts_cos_create_class_table(msg, &t) : rts_cos_update_class_table(msg, &t);
		if (e != 0)
			return e;
	}
	// The table is stored before the binding because the map functions refuse an id without a
	// table. One message can thus create a table and bind it.
	if (ifl != nullptr) {
		int e = add ? rts_cos_class_map_ifl(ifl, value, msg)
			    : rts_cos_class_change_map(ifl, value, msg);
		if (e != 0)
			return e;
	}
	return add ? rts_cos_class_attach(ifl, value, tt, msg->num_entries, t)
		   : rts_cos_class_change(ifl, value, tt, msg->num_entries, t);
}

int class_del(const struct cos_class_msg *msg, ifl_t *ifl)
{
	int tt = msg->table_type;
	// An interface index of 0 means the table itself is to go; otherwise the message removes one
	// binding and leaves the table.
	if (msg->iflidx == 0) {
		cos_class_table_t *t = msg->tableid != 0 ? rts_cos_get_class_table(msg->tableid) : nullptr;
		if (t == nullptr)
			return EINVAL;
		// Published first, since this step needs the table and the delete frees it. A refusal
		// keeps the table and becomes the answer.
		int r = rts_cos_class_detach(nullptr, msg->tableid, tt, msg->num_entries, t);
		if (r == 0)
			rts_cos_delete_class_table(msg->tableid);
		return r;
	}
	if (!class_slot_ok(tt))
		return EINVAL;
	// The interface no longer exists, so the delete is answered as done and nothing is published.
	if (ifl == nullptr)
		return 0;
	if (tt == COS_SLOT5 && msg->num_entries != 1)
		return EINVAL;
	// Tested up front because rts_cos_class_remove_map panics on a slot that is not bound.
	if (rts_cos_class_map_chk(msg->iflidx, tt) != 0)
		return ENOENT;
	uint32_t value = rts_cos_class_get_map(msg->iflidx, tt);
	int r = rts_cos_class_detach(ifl, value, tt, msg->num_entries, nullptr);
	if (r == 0)
		rts_cos_class_remove_map(msg->iflidx, tt);
	return r;
}

const char class_mismatch[] = "rts_cosclassmproc: length mismatch: len=%d, put=%d";

int class_get(const struct cos_class_msg *msg, int op, struct mbuf **reply)
{
	uint32_t seq = msg->hdr.rtm_seq, iflidx = msg->iflidx;
	int tt = msg->table_type;
	if (msg->is_table == 1) {
		cos_class_table_t *t = op == RTM_GET ? rts_cos_get_class_table(msg->tableid)
						     : rts_cos_getnext_class_table(msg->tableid);
		if (t == nullptr)
			return ENOENT;
		return cos_reply(reply, rts_cosclassmlen(t, tt), class_mismatch, [&](void *b) {
			return rts_cosclassmput(op, seq, t, t->tableid, iflidx, tt, b);
		});
	}
	// The walk overwrites iflidx and tt with the place it found, and the reply below is built from
	// these. The client can send them back to go on.
	uint32_t value = op == RTM_GET ? rts_cos_class_get_map(iflidx, tt)
				       : rts_cos_class_getnext_map(iflidx, &iflidx, &tt);
	// 0 is a real value in COS_SLOT5. At the end of a walk the slot comes back as 0, so that case
	// still ends in ENOENT.
	if (value == 0 && tt != COS_SLOT5)
		return ENOENT;
	return cos_reply(reply, rts_cosclassmlen(nullptr, tt), class_mismatch, [&](void *b) {
		return rts_cosclassmput(op, seq, nullptr, value, iflidx, tt, b);
	});
}

// --- Rewrite ---

int rewrt_set(const struct cos_rewrt_msg *msg, ifl_t *ifl, bool add)
{
	int tt = msg->table_type;
	if (!class_slot_ok(tt) || (ifl == nullptr && msg->num_entries == 0))
		return EINVAL;
	cos_rewrt_table_t *t = nullptr;
	// As with classes, entries mean a table to store, and that comes before the binding that may
	// name it.
	if (msg->num_entries != 0) {
		int e = add ? rts_cos_create_rewrt_table(msg, &t) : rts_cos_update_rewrt_table(msg, &t);
		if (e != 0)
			return e;
	}
	if (ifl != nullptr) {
		int e = add ? rts_cos_rewrt_map_ifl(ifl, msg) : rts_cos_rewrt_change_map(ifl, msg);
		if (e != 0)
			return e;
	}
	return add ? rts_cos_rewrt_attach(t, msg->tableid, ifl, tt, msg->proto, msg->num_entries)
		   : rts_cos_rewrt_change(t, msg->tableid, ifl, tt, msg->proto, msg->num_entries);
}

int rewrt_del(const struct cos_rewrt_msg *msg, ifl_t *ifl)
{
	int tt = msg->table_type, proto = msg->proto;
	if (msg->iflidx == 0) {
		cos_rewrt_table_t *t = msg->tableid != 0 ? rts_cos_get_rewrt_table(msg->tableid) : nullptr;
		if (t == nullptr)
			return EINVAL;
		int r = rts_cos_rewrt_detach(t, msg->tableid, nullptr, tt, proto, msg->num_entries);
		if (r == 0)
			rts_cos_delete_rewrt_table(msg->tableid);
		return r;
	}
	if (!class_slot_ok(tt))
		return EINVAL;
	if (ifl == nullptr)
		return 0;
	if (rts_cos_rewrt_map_chk(msg->iflidx, tt, proto) != 0)
		return ENOENT;
	// What is published is the id bound here and not the one in the message, which a delete need
	// not fill in correctly.
	uint32_t value = rts_cos_rewrt_get_map(msg->iflidx, tt, proto);
	int r = rts_cos_rewrt_detach(nullptr, value, ifl, tt, proto, msg->num_entries);
	if (r == 0)
		rts_cos_rewrt_remove_map(msg->iflidx, tt, proto);
	return r;
}

const char rewrt_mismatch[] = "rts_cosrewrtmproc: length mismatch: len=%d, put=%d";

int rewrt_get(const struct cos_rewrt_msg *msg, int op, struct mbuf **reply)
{
	uint32_t seq = msg->hdr.rtm_seq, iflidx = msg->iflidx;
	int tt = msg->table_type, proto = msg->proto;
	if (msg->is_table == 1) {
		cos_rewrt_table_t *t = op == RTM_GET ? rts_cos_get_rewrt_table(msg->tableid)
						     : rts_cos_getnext_rewrt_table(msg->tableid);
		if (t == nullptr)
			return ENOENT;
		return cos_reply(reply, rts_cosrewrtmlen(t), rewrt_mismatch, [&](void *b) {
			return rts_cosrewrtmput(op, seq, t, t->tableid, iflidx, tt, proto, b);
		});
	}
	uint32_t value = op == RTM_GET ? rts_cos_rewrt_get_map(iflidx, tt, proto)
				       : rts_cos_rewrt_getnext_map(iflidx, &iflidx, &tt, &proto);
	// No rewrite position uses 0 as a value, so 0 alone means nothing was found.
	if (value == 0)
		return ENOENT;
	return cos_reply(reply, rts_cosrewrtmlen(nullptr), rewrt_mismatch, [&](void *b) {
		return rts_cosrewrtmput(op, seq, nullptr, value, iflidx, tt, proto, b);
	});
}

// --- Fragmentation map ---

int fragmap_set(const struct cos_fragmap_msg *msg, ifl_t *ifl, bool add)
{
	if (ifl == nullptr && msg->num_entries == 0)
		return EINVAL;
	cos_fragmap_table_t *t = nullptr;
	if (msg->num_entries != 0) {
		int e = add ? rts_cos_create_fragmap_table(msg, &t)
			    : rts_cos_update_fragmap_table(msg, &t);
		if (e != 0)
			return e;
	}
	// Cast to the 16-bit width of the list ids, in the same way as the table macro does it.
	uint16_t id = (uint16_t)msg->tableid;
	if (ifl != nullptr) {
		int e = add ? rts_cos_fragmap_ifl(ifl, id) : rts_cos_fragmap_change_ifl(ifl, id);
		if (e != 0)
			return e;
	}
	return add ? rts_cos_fragmap_attach(ifl, msg->tableid, (int)msg->num_entries, t)
		   : rts_cos_fragmap_change(ifl, msg->tableid, (int)msg->num_entries, t);
}

int fragmap_del(const struct cos_fragmap_msg *msg, ifl_t *ifl)
{
	int n = (int)msg->num_entries;
	if (msg->iflidx == 0) {
		uint16_t id = (uint16_t)msg->tableid;
		cos_fragmap_table_t *t = id != 0 ? rts_cos_get_fragmap_table(id) : nullptr;
		if (t == nullptr)
			return EINVAL;
		int r = rts_cos_fragmap_detach(nullptr, msg->tableid, n, t);
		if (r == 0)
			rts_cos_delete_fragmap_table(id);
		return r;
	}
	if (ifl == nullptr)
		return 0;
	if (rts_cos_fragmap_chk(msg->iflidx) != 0)
		return ENOENT;
	int r = rts_cos_fragmap_detach(ifl, msg->tableid, n, nullptr);
	if (r == 0)
		rts_cos_fragmap_remove(msg->iflidx);
	return r;
}

const char fragmap_mismatch[] = "rts_cosfragmapmput: length mismatch: len=%d, put=%d";

int fragmap_get(const struct cos_fragmap_msg *msg, int op, struct mbuf **reply)
{
	uint32_t seq = msg->hdr.rtm_seq, iflidx = msg->iflidx;
	if (msg->is_table == 1) {
		uint16_t id = (uint16_t)msg->tableid;
		cos_fragmap_table_t *t = op == RTM_GET ? rts_cos_get_fragmap_table(id)
						       : rts_cos_getnext_fragmap_table(id);
		if (t == nullptr)
			return ENOENT;
		return cos_reply(reply, rts_cosfragmapmlen(t), fragmap_mismatch, [&](void *b) {
			return rts_cosfragmapmput(op, seq, t, t->tableid, iflidx, b);
		});
	}
	uint32_t value = op == RTM_GET ? rts_cos_fragmap_get_map_ifl(iflidx)
				       : rts_cos_fragmap_getnext_map_ifl(iflidx, &iflidx);
	if (value == 0)
		return ENOENT;
	return cos_reply(reply, rts_cosfragmapmlen(nullptr), fragmap_mismatch, [&](void *b) {
		return rts_cosfragmapmput(op, seq, nullptr, value, iflidx, b);
	});
}

// --- Policers and shapers ---

template <class T>
struct polshape_kind {
	// Collects what differs between policers and shapers, so that polshape_request can be written
	// once. mem names the member of the record that holds the object.
	T *cosinfo_t::*mem;
	int (*create)(struct ifl *, const struct cos_polshape_msg *, T **);
	int (*change)(struct ifl *, const struct cos_polshape_msg *, T **);
	void (*del)(uint32_t);
	T *(*getnext)(uint32_t);
	int (*attach)(T *, struct ifl *);
	int (*changed)(T *, struct ifl *);
	int (*detach)(T *, struct ifl *);
	uint32_t (*put)(int, uint32_t, const T *, void *);
	int no_record;      // the delete's answer for an ifl without a record
	const char *mismatch;
};

const polshape_kind<cos_policer_t> policer_kind = {
    &cosinfo_t::policer,          rts_cos_create_policer_table, rts_cos_change_policer_table,
    rts_cos_delete_policer_table, rts_cos_getnext_policer_table, rts_cos_policer_attach,
    rts_cos_policer_change,       rts_cos_policer_detach,       rts_cospolicermput,
    ENOENT,                       "rts_cospolicermproc: length mismatch: len=%d, put=%d"};
// Differs from the policer in its answer to a delete for an interface without a record: EINVAL
// here, ENOENT there.
const polshape_kind<cos_shaper_t> shaper_kind = {
    &cosinfo_t::shaper,          rts_cos_create_shaper_table, rts_cos_change_shaper_table,
    rts_cos_delete_shaper_table, rts_cos_getnext_shaper_table, rts_cos_shaper_attach,
    rts_cos_shaper_change,       rts_cos_shaper_detach,       rts_cosshapermput,
    EINVAL,                      "rts_cosshapermproc: length mismatch: len=%d, put=%d"};

template <class T>
int polshape_request(const polshape_kind<T> &k, struct mbuf *m, struct mbuf **reply,
		     routecb_t *rtcb)
{
	cos_image q;
	struct cos_polshape_msg *msg;
	if (int e = take_fixed(m, COS_MSG_VERSION, true, &q, &msg))
		return e;
	int op = msg->hdr.rtm_op;
	ifl_t *ifl = msg->iflidx != 0 ? ifl_of(msg->iflidx) : nullptr;
	// A set needs the interface itself. A delete or a get works from the index alone, so it can
	// still reach the object of an interface that is gone.
	if (is_set(op) && ifl == nullptr)
		return EINVAL;
	cos_ctx ctx(rtcb, &msg->hdr);
	T *o = nullptr;
	switch (op) {
	case RTM_ADD:
	case RTM_CHANGE: {
		bool add = op == RTM_ADD;
		if (int e = add ? k.create(ifl, msg, &o) : k.change(ifl, msg, &o))
			return e;
		return add ? k.attach(o, ifl) : k.changed(o, ifl);
	}
	case RTM_DELETE: {
		if (msg->iflidx == 0)
			return EINVAL;
		cosinfo_t *ci = rts_cos_get_cosinfo(msg->iflidx);
		if (ci == nullptr)
			return k.no_record;
		if ((o = ci->*k.mem) == nullptr)
			return ENOENT;
		// Published while the object still exists; k.del frees it and may free the record with it,
		// so neither is used afterwards.
		int r = k.detach(o, ifl);
		if (r == 0)
			k.del(msg->iflidx);
		return r;
	}
	case RTM_GET:
	case RTM_GETNEXT: {
		cosinfo_t *ci = op == RTM_GET ? rts_cos_get_cosinfo(msg->iflidx) : nullptr;
		// GET reads the record of the index given, while GETNEXT starts behind it. Either can end
		// without an object, which gives ENOENT.
		o = op == RTM_GET ? (ci != nullptr ? ci->*k.mem : nullptr) : k.getnext(msg->iflidx);
		if (o == nullptr)
			return ENOENT;
		uint32_t seq = msg->hdr.rtm_seq;
		return cos_reply(reply, sizeof(struct cos_polshape_msg), k.mismatch,
				 [&](void *b) { return k.put(op, seq, o, b); });
	}
	}
	return EOPNOTSUPP;
}

// --- Policies ---

uint32_t policy_limit(const ifd_t *ifd)
{
	// A device whose driver sets no limit takes what a message can carry.
	return ifd->ifd_cos_max_entries != 0 ? ifd->ifd_cos_max_entries : UINT32_MAX;
}

bool policy_count_ok(uint32_t n, uint32_t limit)
{
	// A set without entries is refused whatever the limit is.
	return n >= 1 && n <= limit;
}

} // namespace

extern "C" {

int cos_policy_format_rtn_msg(cos_policy_t *p, int op, uint32_t seq, struct mbuf **reply)
{
	uint32_t len = rts_cospolicymlen(p->num_entries);
	struct mbuf *r = rts_getbuf(len, *reply, M_NOWAIT);
	if (r == nullptr)
		return ENOBUFS;
	*reply = r;
	uint32_t got = rts_cospolicymput(op, seq, p, mtod(r, void *));
	// *reply is already set at this point. A mismatch gives EINVAL here, where cos_reply logs it
	// and still returns its answer.
	if (got != len) {
		kern_log(LOG_ERR, "rts_cospolicy: length mismatch: len=%d, put=%d", (int)len, (int)got);
		return EINVAL;
	}
	return -1;
}

int cos_policy_request(struct cos_policy_msg *msg, struct mbuf **reply)
{
	int op = msg->hdr.rtm_op;
	auto *ifd = (ifd_t *)ift_lookup(&ifdevtable, (uint16_t)(msg->ifdidx & 0xffff));
	ifl_t *ifl = ifl_of(msg->iflidx);
	uint32_t limit;
	// The limit comes from the device a policy ends up on: the one named for a device policy, the
	// interface's own for the others.
	if (device_level(msg->ifdidx, msg->iflidx)) {
		if (ifd == nullptr)
			return EINVAL;
		limit = policy_limit(ifd);
	} else {
		if (msg->iflidx == (uint32_t)-1 || ifl == nullptr || ifl->ifl_dev == nullptr)
			return EINVAL;
		limit = policy_limit(ifl->ifl_dev);
		// The device index in the message is replaced by the interface's own device, so the stored
		// policy and the messages built from it agree with the interface.
		msg->ifdidx = ifl->ifl_dev->ifd_index;
		if (msg->vcidx != (uint32_t)-1 && !vc_ok(msg->vcidx))
			return EINVAL;
	}
	cos_policy_t *p = nullptr;
	switch (op) {
	case RTM_ADD:
	case RTM_CHANGE: {
		bool add = op == RTM_ADD;
		if (!policy_count_ok(msg->num_entries, limit))
			return EINVAL;
		if (int e = add ? rts_cos_create_policy_table(msg, &p)
				: rts_cos_change_policy_table(msg, &p))
			return e;
		return add ? rts_cos_policy_attach(p) : rts_cos_policy_change(p);
	}
	case RTM_DELETE: {
		p = rts_cos_get_policy_table(msg->ifdidx, msg->iflidx, msg->vcidx, msg->isfabric);
		if (p == nullptr)
			return ENOENT;
		// The detach needs the policy, which the delete frees. After a refusal the policy stays
		// where it is.
		int r = rts_cos_policy_detach(p);
		if (r == 0)
			rts_cos_delete_policy_table(msg->ifdidx, msg->iflidx, msg->vcidx,
						    msg->isfabric);
		return r;
	}
	case RTM_GET:
	case RTM_GETNEXT:
		p = op == RTM_GET ? rts_cos_get_policy_table(msg->ifdidx, msg->iflidx, msg->vcidx,
							     msg->isfabric)
				  : rts_cos_getnext_policy_table(msg->ifdidx, msg->iflidx, msg->vcidx,
								 msg->isfabric);
		if (p == nullptr)
			return ENOENT;
		return cos_policy_format_rtn_msg(p, op, msg->hdr.rtm_seq, reply);
	}
	return EOPNOTSUPP;
}

int cos_fabric_policy_request(struct cos_policy_msg *msg, struct mbuf **reply)
{
	static const char fn[] = "cos_fabric_policy_request";
	// Wrong indices are put right with a warning and not refused, because a fabric policy belongs
	// to no device or interface.
	if (msg->ifdidx != -1 || msg->iflidx != (uint32_t)-1) {
		kern_log(LOG_WARNING, "%s: correcting caller supplied indices, ifd %u ifl %u\n", fn,
			 (unsigned)msg->ifdidx, (unsigned)msg->iflidx);
		msg->ifdidx = -1;
		msg->iflidx = (uint32_t)-1;
	}
	switch (msg->hdr.rtm_op) {
	case RTM_ADD:
		if (msg->num_entries == 0)
			return EINVAL;
		if (int e = rts_cos_create_fabric_policy(msg))
			return e;
		return rts_cos_policy_attach(rts_cos_fabric_policy);
	case RTM_CHANGE:
		// Nothing is stored: a follower accepts the change its master made.
		return qvt_cap_p != nullptr && qvt_cap_p[QVT_CAP_IS_REP0] != 0 ? 0 : EOPNOTSUPP;
	case RTM_DELETE: {
		cos_policy_t *p = rts_cos_get_fabric_policy();
		if (p == nullptr)
			return ENOENT;
		int r = rts_cos_policy_detach(p);
		if (r == 0)
			rts_cos_delete_fabric_policy();
		return r;
	}
	case RTM_GET: {
		cos_policy_t *p = rts_cos_get_fabric_policy();
		if (p == nullptr)
			return ENOENT;
		return cos_policy_format_rtn_msg(p, RTM_GET, msg->hdr.rtm_seq, reply);
	}
	}
	return EOPNOTSUPP;
}

// --- Handlers -------------------------------------------------------------------------

int rts_cosinfomproc(struct mbuf *m, struct mbuf **, routecb_t *rtcb)
{
	cos_image q;
	struct cos_info_msg *msg;
	// The false leaves out the test of the header length, which policers and shapers do get.
	if (int e = take_fixed(m, COS_MSG_VERSION, false, &q, &msg))
		return e;
	cos_ctx ctx(rtcb, &msg->hdr);
	switch (msg->hdr.rtm_op) {
	case RTM_DELETE:
		// The delete of this message clears the whole class-of-service configuration, and only
		// then are the info listeners told.
		rts_cos_clear();
		return rts_cos_info_detach(msg);
	case RTM_GET:
		return 0;
	}
	return EOPNOTSUPP;
}

int rts_cosfabricmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	cos_image q;
	struct cos_fabric_msg *msg;
	// 4 is the size of an entry and has to match rts_cosfabricmlen, so that a message built here
	// can be read back by this handler.
	if (int e = take_table(m, COS_MSG_VERSION, &cos_fabric_msg::num_entries,
			       &cos_fabric_msg::bytes, 4, &q, &msg))
		return e;
	int op = msg->hdr.rtm_op;
	cos_ctx ctx(rtcb, &msg->hdr);
	switch (op) {
	case RTM_ADD:
	case RTM_CHANGE: {
		bool add = op == RTM_ADD;
		// A count of 0 would read as no table at all, so it is refused for a change as well as for
		// an add.
		if (msg->num_entries == 0)
			return EINVAL;
		if (int e = add ? rts_cos_create_fabric_table(msg) : rts_cos_update_fabric_table(msg))
			return e;
		return add ? rts_cos_fabric_attach(&cos_fab_table) : rts_cos_fabric_change(&cos_fab_table);
	}
	case RTM_DELETE: {
		cos_fabric_table_t *t = rts_cos_get_fabric_table();
		if (t == nullptr)
			return ENOENT;
		int r = rts_cos_fabric_detach(t);
		if (r == 0)
			rts_cos_delete_fabric_table();
		return r;
	}
	case RTM_GET: {
		cos_fabric_table_t *t = rts_cos_get_fabric_table();
		if (t == nullptr)
			return ENOENT;
		uint32_t seq = msg->hdr.rtm_seq;
		return cos_reply(reply, rts_cosfabricmlen(t->num_entries),
				 "rts_cosfabricmproc: length mismatch: len=%d, put=%d",
				 [&](void *b) { return rts_cosfabricmput(op, seq, t, b); });
	}
	}
	return EOPNOTSUPP;
}

int rts_cosclassmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	cos_image q;
	struct cos_class_msg *msg;
	if (int e = take_table(m, COS_MSG_VERSION, &cos_class_msg::num_entries,
			       &cos_class_msg::bytes, 4, &q, &msg))
		return e;
	int op = msg->hdr.rtm_op;
	ifl_t *ifl = msg->iflidx != 0 ? ifl_of(msg->iflidx) : nullptr;
	// An add or change for an unknown interface is an error. A delete is let through, and
	// class_del answers it with 0.
	if (is_set(op) && msg->iflidx != 0 && ifl == nullptr)
		return EINVAL;
	cos_ctx ctx(rtcb, &msg->hdr);
	switch (op) {
	case RTM_ADD:
	case RTM_CHANGE:
		return class_set(msg, ifl, op == RTM_ADD);
	case RTM_DELETE:
		return class_del(msg, ifl);
	case RTM_GET:
	case RTM_GETNEXT:
		return class_get(msg, op, reply);
	}
	return EOPNOTSUPP;
}

int rts_cosrewrtmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	cos_image q;
	struct cos_rewrt_msg *msg;
	if (int e = take_table(m, COS_MSG_VERSION_99, &cos_rewrt_msg::num_entries,
			       &cos_rewrt_msg::bytes, 10, &q, &msg))
		return e;
	// Tested for each operation, before proto is used as the second index into rewrt_map.
	if (msg->proto >= COS_NPROTO)
		return EINVAL;
	int op = msg->hdr.rtm_op;
	ifl_t *ifl = msg->iflidx != 0 ? ifl_of(msg->iflidx) : nullptr;
	if (is_set(op) && msg->iflidx != 0 && ifl == nullptr)
		return EINVAL;
	cos_ctx ctx(rtcb, &msg->hdr);
	switch (op) {
	case RTM_ADD:
	case RTM_CHANGE:
		return rewrt_set(msg, ifl, op == RTM_ADD);
	case RTM_DELETE:
		return rewrt_del(msg, ifl);
	case RTM_GET:
	case RTM_GETNEXT:
		return rewrt_get(msg, op, reply);
	}
	return EOPNOTSUPP;
}

int rts_cosfragmapmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	cos_image q;
	struct cos_fragmap_msg *msg;
	if (int e = take_table(m, COS_MSG_VERSION, &cos_fragmap_msg::num_entries,
			       &cos_fragmap_msg::bytes, 20, &q, &msg))
		return e;
	int op = msg->hdr.rtm_op;
	ifl_t *ifl = msg->iflidx != 0 ? ifl_of(msg->iflidx) : nullptr;
	if (is_set(op) && msg->iflidx != 0 && ifl == nullptr)
		return EINVAL;
	cos_ctx ctx(rtcb, &msg->hdr);
	switch (op) {
	case RTM_ADD:
	case RTM_CHANGE:
		return fragmap_set(msg, ifl, op == RTM_ADD);
	case RTM_DELETE:
		return fragmap_del(msg, ifl);
	case RTM_GET:
	case RTM_GETNEXT:
		return fragmap_get(msg, op, reply);
	}
	return EOPNOTSUPP;
}

int rts_cosredmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	cos_image q;
	struct cos_red_msg *msg;
	if (int e = take_table(m, COS_MSG_VERSION, &cos_red_msg::num_entries, &cos_red_msg::bytes, 2,
			       &q, &msg))
		return e;
	int op = msg->hdr.rtm_op;
	cos_ctx ctx(rtcb, &msg->hdr);
	uint16_t sel[3] = {msg->sel1, msg->sel2, RTS_COS_RED};
	// The first two values come from the message and the third is its type. The array is declared
	// in the handler because it has to stay valid for as long as the request is worked on.
	pfestati_set(rtcb, sel);
	cos_red_profile_t *p = nullptr;
	switch (op) {
	case RTM_ADD:
	case RTM_CHANGE: {
		bool add = op == RTM_ADD;
		if (msg->num_entries == 0)
			return EINVAL;
		if (int e = add ? rts_cos_create_red_table(msg, &p) : rts_cos_update_red_table(msg, &p))
			return e;
		return add ? rts_cos_red_attach(p) : rts_cos_red_change(p);
	}
	case RTM_DELETE: {
		if ((p = rts_cos_get_red_table(msg->profile_id)) == nullptr)
			return ENOENT;
		// The report and the ifstate call read the profile, so the delete follows them and runs
		// only if no listener refused.
		int r = rts_cos_red_detach(p);
		if (r == 0)
			rts_cos_delete_red_table(msg->profile_id);
		return r;
	}
	case RTM_GET:
	case RTM_GETNEXT: {
		p = op == RTM_GET ? rts_cos_get_red_table(msg->profile_id)
				  : rts_cos_getnext_red_table(msg->profile_id);
		if (p == nullptr)
			return ENOENT;
		uint32_t seq = msg->hdr.rtm_seq;
		return cos_reply(reply, rts_cosredmlen(p->num_entries),
				 "rts_cosredmproc: length mismatch: len=%d, put=%d",
				 [&](void *b) { return rts_cosredmput(op, seq, p, b); });
	}
	}
	return EOPNOTSUPP;
}

int rts_cospolicermproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	return polshape_request(policer_kind, m, reply, rtcb);
}

int rts_cosshapermproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	return polshape_request(shaper_kind, m, reply, rtcb);
}

int rts_cospolicymproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	cos_image q;
	struct cos_policy_msg *msg;
	if (int e = take_table(m, COS_MSG_VERSION_99, &cos_policy_msg::num_entries,
			       &cos_policy_msg::bytes, 56, &q, &msg))
		return e;
	cos_ctx ctx(rtcb, &msg->hdr);
	uint16_t sel[3] = {msg->sel1, msg->sel2, RTS_COS_POLICY};
	pfestati_set(rtcb, sel);
	// isfabric is the policy's type. Type 2 goes to the single fabric policy, types 0, 1 and 3 to
	// the policies of devices and interfaces, and other values are refused.
	switch (msg->isfabric) {
	case 2:
		return cos_fabric_policy_request(msg, reply);
	case 0:
	case 1:
	case 3:
		return cos_policy_request(msg, reply);
	}
	return EINVAL;
}

int rts_cosglobalmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	cos_image q;
	struct cos_global_msg *msg;
	if (int e = take_global(m, &q, &msg))
		return e;
	int op = msg->hdr.rtm_op;
	cos_ctx ctx(rtcb, &msg->hdr);
	switch (op) {
	case RTM_ADD: {
		if (cos_global_cont != nullptr && cos_global_cont->fcq != nullptr)
			return EEXIST;
		if (int e = rts_cos_create_global(msg))
			return e;
		int r = rts_cos_global_report(RTM_ADD, cos_global_cont);
		// Only an accepted report is followed by the ifstate call, unlike the attach steps of the
		// tables, which make that call whatever the listeners said.
		if (r == 0)
			rts_cos_global_ifstate_attach(cos_global_cont);
		return r;
	}
	case RTM_CHANGE: {
		if (int e = rts_cos_change_global(msg))
			return e;
		int r = rts_cos_global_report(RTM_CHANGE, cos_global_cont);
		if (r == 0)
			rts_cos_global_ifstate_change(cos_global_cont);
		return r;
	}
	case RTM_DELETE: {
		if (cos_global_cont == nullptr || cos_global_cont->fcq == nullptr)
			return ENOENT;
		// Reported with a null container, since a delete message carries no table. The container
		// itself must live until the ifstate detach has run.
		int r = rts_cos_global_report(RTM_DELETE, nullptr);
		if (r == 0) {
			rts_cos_global_ifstate_detach(cos_global_cont);
			rts_cos_delete_global();
		}
		return r;
	}
	case RTM_GET: {
		cos_global_cont_t *g = cos_global_cont;
		if (g == nullptr || g->fcq == nullptr)
			return ENOENT;
		uint32_t seq = msg->hdr.rtm_seq;
		return cos_reply(reply, rts_cosglobalmlen(g->fcq->num_entries),
				 "rts_cosglobalmproc: length mismatch: len=%d, put=%d",
				 [&](void *b) { return rts_cosglobalmput(RTM_GET, seq, g, b); });
	}
	}
	return EOPNOTSUPP;
}

} // extern "C"

// --- Queue statistics -----------------------------------------------------------------

static_assert(sizeof(struct cos_fqstats) == 192);
// These checks pin the layout of messages shared with clients. A field added or resized in the
// header stops the build here instead of shifting what both sides read.
static_assert(offsetof(struct rt_cos_fqstats_msg, fq_flags) == 36);
static_assert(offsetof(struct rt_cos_fqstats_msg, fq_spare) == 38);
static_assert(sizeof(struct rt_cos_fqstats_msg) == 48);
static_assert(offsetof(struct rt_cos_voqstats_msg, voq_queue) == 40);
static_assert(offsetof(struct rt_cos_voqstats_msg, voq_flags) == 42);

#define COS_FQSTATS_TYPE 33
#define COS_VOQSTATS_TYPE 95

extern "C" {

// S x S x P blocks, made on first use and kept to the end.
struct cos_fqstats *rts_cos_fqstats_table;
// The dimensions the table was made with. Later requests are checked and indexed with these and
// not with the platform limits, so the stride always fits the allocation.
static uint32_t fqstats_slots, fqstats_pfes;

struct cos_fqstats *rts_cos_get_fqstats(uint32_t src, uint32_t dst, uint32_t pfe)
{
	if (rts_cos_fqstats_table == nullptr) {
		// An index out of range makes no table: its size is fixed by the
		// first valid request.
		uint32_t s = qvt_router_max_fpc_slots, p = qvt_router_max_pfe_per_fpc;
		if (src >= s || dst >= s || pfe >= p)
			return nullptr;
		// Widened before the first multiplication, so the test below sees the true size: 20 slots
		// and 8 pfes need 20 * 20 * 8 * 192 = 614,400 bytes.
		uint64_t size = (uint64_t)s * s * p * sizeof(struct cos_fqstats);
		if (size > UINT32_MAX)
			return nullptr;
		// Asked for without waiting, so no other request can run between the null test above and
		// the store below, and a second test is not needed. Without memory the next request tries
		// again.
		auto *t = (struct cos_fqstats *)malloc((size_t)size, M_COS, M_NOWAIT | M_ZERO);
		if (t == nullptr)
			return nullptr;
		rts_cos_fqstats_table = t;
		fqstats_slots = s;
		fqstats_pfes = p;
	}
	if (src >= fqstats_slots || dst >= fqstats_slots || pfe >= fqstats_pfes)
		return nullptr;
	// pfe runs fastest, then dst, then src. With 4 slots and 2 pfes, src 1, dst 2, pfe 1 is block
	// 1 + 2 * (2 + 4 * 1) = 13.
	return &rts_cos_fqstats_table[pfe + fqstats_pfes * (dst + fqstats_slots * src)];
}

int rts_cosfqstatsmput(int op, uint32_t seq, uint8_t src, uint8_t dst, uint8_t pfe,
		       const struct cos_fqstats *block, struct mbuf **replies)
{
	struct mbuf *c = nullptr;
	auto *b = (struct rt_cos_fqstats_msg *)rtsm_mbuf_alloc(&c, sizeof(struct rt_cos_fqstats_msg),
							        0, 1);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	b->fq_hdr.rtm_version = 99;
	b->fq_hdr.rtm_type = COS_FQSTATS_TYPE;
	b->fq_hdr.rtm_op = (uint8_t)op;
	b->fq_hdr.rtm_seq = seq;
	// Both lengths cover the struct alone; the statistics block is attached as a separate item
	// with a count of 1.
	b->fq_hdr.rtm_msglen = sizeof(*b);
	b->fq_hdr.rtm_hdrlen = sizeof(*b);
	// The field names do not follow the parameters: fq_sel_pfe carries dst and fq_sel_q carries
	// pfe. The handler below reads them the same way, so a client gets back the selectors it sent.
	b->fq_sel_fpc = src;
	b->fq_sel_pfe = dst;
	b->fq_sel_q = pfe;
	// The reply gets its own copy of the block and does not point into the live table. If that
	// fails, the chain started above is freed and *replies is left alone.
	auto *copy = (struct cos_fqstats *)rts_idl_alloc(sizeof(struct cos_fqstats), &c);
	if (copy == nullptr) {
		m_freem(c);
		return ENOBUFS;
	}
	memcpy(copy, block, sizeof(*copy));
	b->fq_stats.items = copy;
	b->fq_stats.count = 1;
	rts_if_chain_append(replies, c);
	return 0;
}

int rts_cosfqstatsmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *msg = (struct rt_cos_fqstats_msg *)body;
	// The context takes its type and operation from a legacy header, which this kind of message
	// does not have, so a small one is filled in for it.
	struct rts_legacy_hdr h = {};
	h.rtm_type = COS_FQSTATS_TYPE;
	h.rtm_op = msg->fq_hdr.rtm_op;
	cos_ctx ctx(rtcb, &h);
	uint16_t sel[3] = {msg->fq_spare, msg->fq_flags, COS_FQSTATS_TYPE};
	pfestati_set(rtcb, sel);
	if (msg->fq_hdr.rtm_op != RTM_GET)
		return EOPNOTSUPP;
	struct cos_fqstats *blk = rts_cos_get_fqstats(msg->fq_sel_fpc, msg->fq_sel_pfe, msg->fq_sel_q);
	// Covers an index out of range as well as a table that could not be allocated; the client sees
	// the same ENOENT.
	if (blk == nullptr)
		return ENOENT;
	return rts_cosfqstatsmput(RTM_GET, msg->fq_hdr.rtm_seq, msg->fq_sel_fpc, msg->fq_sel_pfe,
				  msg->fq_sel_q, blk, replies);
}

int rts_cosvoqstatsmproc(void *body, struct mbuf **, routecb_t *rtcb)
{
	auto *msg = (struct rt_cos_voqstats_msg *)body;
	struct rts_legacy_hdr h = {};
	h.rtm_type = COS_VOQSTATS_TYPE;
	h.rtm_op = msg->voq_hdr.rtm_op;
	cos_ctx ctx(rtcb, &h);
	uint16_t sel[3] = {msg->voq_flags, msg->voq_queue, COS_VOQSTATS_TYPE};
	pfestati_set(rtcb, sel);
	// A GET is answered with 0 and no reply message, because no block is looked up here.
	return msg->voq_hdr.rtm_op == RTM_GET ? 0 : EOPNOTSUPP;
}

} // extern "C"
