// The kernel session database: client sessions by id and by logical
// interface, and their service sessions by id. Every change is reported
// to session listeners and replicated.

#include "net/route/ksdb.h"

#include "net/lookup/itable16.h"
#include "net/lookup/itable32.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_KSDB_CLIENT, "ksdbc", "client sessions");
MALLOC_DEFINE(M_KSDB_SERVICE, "ksdbs", "service sessions");

#define EV_ADD 1
#define EV_CHANGE 2
#define EV_DELETE 3

extern "C" {

struct itable64 *ksdb_client_session_table;
struct itable64 *ksdb_service_session_table;
// Maps an interface index to the first session of its unit only; the unit's other sessions hang
// off that one through kc_next.
struct itable32 *ksdb_ifl2sid_table;
// Set by the first session added and cleared only by ksdb_fini, so it stays 1 after the last
// session is deleted.
int ksdb_is_populated;

} // extern "C"

namespace {

struct ksdb_client *client_lookup(uint64_t csid)
{
	return (struct ksdb_client *)itable64_lookup(ksdb_client_session_table, &csid);
}

struct ksdb_service *service_lookup(uint64_t id)
{
	return (struct ksdb_service *)itable64_lookup(ksdb_service_session_table, &id);
}

// Takes a service session out of its client's list and the table.
void service_free(struct ksdb_service *s)
{
	struct ksdb_client *c = s->ks_owner;
	// Walking the links rather than the nodes lets the head, kc_services itself, be replaced the
	// same way as any later link.
	for (struct ksdb_service **pp = &c->kc_services; *pp != nullptr; pp = &(*pp)->ks_next) {
		if (*pp == s) {
			*pp = s->ks_next;
			c->kc_nservices--;
			break;
		}
	}
	// The key is read from the session, so the table entry has to go before the memory does.
	itable64_remove(ksdb_service_session_table, &s->ks_id);
	free(s, M_KSDB_SERVICE);
}

// Each attribute has three outcomes: set stores the value and marks it present, named without set
// marks it absent, and neither leaves it alone. With named 0x3 and set 0x1, attribute 1 is stored
// and attribute 2 loses its present bit.
void apply(struct ksdb_service *s, const struct ksdb_service_elem *e)
{
	if (e->kse_set & KSDB_ATTR1) {
		s->ks_attr1[0] = e->kse_attr1[0];
		s->ks_attr1[1] = e->kse_attr1[1];
		s->ks_present |= KSDB_ATTR1;
	} else if (e->kse_named & KSDB_ATTR1) {
		s->ks_present &= ~KSDB_ATTR1;
	}
	if (e->kse_set & KSDB_ATTR2) {
		s->ks_attr2 = e->kse_attr2;
		s->ks_present |= KSDB_ATTR2;
	} else if (e->kse_named & KSDB_ATTR2) {
		s->ks_present &= ~KSDB_ATTR2;
	}
}

// Unlinks a session from its unit's chain (the next one becomes first,
// or the unit's mapping goes).
void ksdb_client_session_delete_node(struct ksdb_client *c)
{
	auto *first = (struct ksdb_client *)itable32_lookup(ksdb_ifl2sid_table, c->kc_ifl_index);
	if (first == c) {
		if (c->kc_next != nullptr)
			itable32_replace(ksdb_ifl2sid_table, c->kc_ifl_index, c->kc_next);
		else
			itable32_remove(ksdb_ifl2sid_table, c->kc_ifl_index);
		return;
	}
	// The chain is singly linked, so the predecessor has to be searched for from the unit's first
	// session.
	for (struct ksdb_client *p = first; p != nullptr; p = p->kc_next) {
		if (p->kc_next == c) {
			p->kc_next = c->kc_next;
			return;
		}
	}
}

// Leaves the unit's chain alone: callers run ksdb_client_session_delete_node first, while kc_next
// and the interface index can still be read.
void client_free(struct ksdb_client *c)
{
	// service_free moves the list head on each round, which is what ends this loop.
	while (c->kc_services != nullptr)
		service_free(c->kc_services);
	itable64_remove(ksdb_client_session_table, &c->kc_csid);
	free(c, M_KSDB_CLIENT);
}

// Reports the delete, drops the session's record, unlinks and frees it.
void delete_reported(struct ksdb_client *c)
{
	// The report comes first, while the session is still linked and has all its service sessions.
	rts_ksdb_report(EV_DELETE, c);
	if (c->kc_ifstate != nullptr)
		rts_ksdb_ifstate_detach(c);
	ksdb_client_session_delete_node(c);
	client_free(c);
}

int delete_unit(uint32_t ifl_index)
{
	struct ksdb_client *c = ksdb_client_session_get_by_ifl_idx(ifl_index);
	if (c == nullptr)
		return ENOENT;
	while (c != nullptr) {
		// Read before the delete, which frees c.
		struct ksdb_client *next = c->kc_next;
		delete_reported(c);
		c = next;
	}
	return 0;
}

struct ksdb_client *first_client(void)
{
	// A null key makes getnext start from the beginning of the table.
	uint64_t out = 0;
	return (struct ksdb_client *)itable64_getnext(ksdb_client_session_table, nullptr, &out,
						      ITABLE_WALK_ALL);
}

// Each round asks for the first client again, so no position has to survive the free of a session.
void free_all(void)
{
	// Records go first: a late replication client must not meet one
	// whose session is freed.
	while (struct ksdb_client *c = first_client()) {
		if (c->kc_ifstate != nullptr)
			rts_ksdb_ifstate_detach(c);
		ksdb_client_session_delete_node(c);
		client_free(c);
	}
}

} // namespace

extern "C" {

void ksdb_init(void)
{
	// A second init starts from empty tables; the sessions of the first are freed without reports.
	if (ksdb_client_session_table != nullptr)
		ksdb_fini();
	struct itable64_params p64 = {0, 0, 0, ITABLE_DEFAULT_MASK};
	ksdb_client_session_table = itable64_create(&p64);
	if (ksdb_client_session_table == nullptr)
		panic("Unable to create tree for storing client sessions\n");
	ksdb_service_session_table = itable64_create(&p64);
	if (ksdb_service_session_table == nullptr)
		panic("Unable to create tree for storing service sessions\n");
	struct itable32_params p32 = {0, 0, 0, ITABLE_DEFAULT_MASK};
	ksdb_ifl2sid_table = itable32_create(&p32);
	if (ksdb_ifl2sid_table == nullptr)
		panic("Unable to create table for ifl to session id mapping\n");
}

// Frees every session without reports (the interface layer starting over).
void ksdb_fini(void)
{
	// The client table stands for all three, so a call before ksdb_init or a repeated call does
	// nothing.
	if (ksdb_client_session_table == nullptr)
		return;
	// Sessions have to go while the tables still exist, since freeing one removes its entries from
	// them.
	free_all();
	itable64_destroy(ksdb_client_session_table);
	itable64_destroy(ksdb_service_session_table);
	itable32_destroy(ksdb_ifl2sid_table);
	ksdb_client_session_table = ksdb_service_session_table = nullptr;
	ksdb_ifl2sid_table = nullptr;
	ksdb_is_populated = 0;
}

struct ksdb_client *ksdb_client_session_get(uint64_t csid)
{
	return ksdb_client_session_table != nullptr ? client_lookup(csid) : nullptr;
}

struct ksdb_client *ksdb_client_session_get_by_ifl_idx(uint32_t ifl_index)
{
	if (ksdb_ifl2sid_table == nullptr)
		return nullptr;
	return (struct ksdb_client *)itable32_lookup(ksdb_ifl2sid_table, ifl_index);
}

// Enters the session in both tables or in neither; *out is written only on success.
int ksdb_client_session_add(uint64_t csid, uint32_t ifl_index, struct ksdb_client **out)
{
	if (client_lookup(csid) != nullptr)
		return EEXIST;
	auto *c = (struct ksdb_client *)malloc(sizeof(struct ksdb_client), M_KSDB_CLIENT, M_NOWAIT | M_ZERO);
	if (c == nullptr)
		return ENOMEM;
	c->kc_csid = csid;
	c->kc_ifl_index = ifl_index;
	if (int e = itable64_insert(ksdb_client_session_table, c, &c->kc_csid)) {
		free(c, M_KSDB_CLIENT);
		return e;
	}
	// A unit's first session stays first; later ones follow it.
	if (struct ksdb_client *first = ksdb_client_session_get_by_ifl_idx(ifl_index)) {
		// Linking in second place leaves the interface mapping untouched. Adding A, B and then C
		// to one unit gives the chain A, C, B.
		c->kc_next = first->kc_next;
		first->kc_next = c;
	} else if (int e = itable32_insert(ksdb_ifl2sid_table, c, ifl_index)) {
		// Undoes the insert by id, so a failed add leaves no session that only one table knows.
		itable64_remove(ksdb_client_session_table, &c->kc_csid);
		free(c, M_KSDB_CLIENT);
		return e;
	}
	ksdb_is_populated = 1;
	*out = c;
	return 0;
}

// Sends no report and detaches no replication record, unlike delete_reported; ksdb_add_req uses it
// to undo a session not yet announced.
int ksdb_client_session_delete(uint64_t csid)
{
	struct ksdb_client *c = ksdb_client_session_get(csid);
	if (c == nullptr)
		return ENOENT;
	ksdb_client_session_delete_node(c);
	client_free(c);
	return 0;
}

// Succeeds even when the unit has no session; the ENOENT of delete_unit is dropped.
int ksdb_client_session_delete_by_ifl_idx(uint32_t ifl_index)
{
	if (ksdb_ifl2sid_table != nullptr)
		delete_unit(ifl_index);
	return 0;
}

int ksdb_service_session_update(const struct ksdb_service_elem *e, struct ksdb_client *c,
				struct ksdb_service **out)
{
	if (!ksdb_is_populated || c == nullptr || e == nullptr)
		return EINVAL;
	struct ksdb_service *s = service_lookup(e->kse_id);
	if (out != nullptr)
		*out = nullptr;
	// A service id is unique across all clients, so one client cannot change or delete another's
	// service session.
	if (s != nullptr && s->ks_owner->kc_csid != c->kc_csid)
		return EINVAL;
	// An item that gives no value for any group it names is a delete:
	// of the service session when there is one, else of nothing.
	if ((e->kse_named & e->kse_set) == 0) {
		if (s != nullptr)
			service_free(s);
		return 0;
	}
	// Reached when at least one named attribute has a value: named 0x3 with set 0x2 updates the
	// session, while named 0x3 with set 0 has deleted it above.
	if (s != nullptr) {
		apply(s, e);
	} else {
		s = (struct ksdb_service *)malloc(sizeof(struct ksdb_service), M_KSDB_SERVICE, M_WAITOK | M_ZERO);
		if (s == nullptr)
			return ENOMEM;
		s->ks_id = e->kse_id;
		apply(s, e);
		// The insert comes before linking to the client, so on failure there is only the memory to
		// give back.
		if (int err = itable64_insert(ksdb_service_session_table, s, &s->ks_id)) {
			free(s, M_KSDB_SERVICE);
			return err;
		}
		s->ks_owner = c;
		s->ks_next = c->kc_services;
		c->kc_services = s;
		c->kc_nservices++;
	}
	if (out != nullptr)
		*out = s;
	return 0;
}

// The owning client stays, even when this was its last service session, and nothing is reported
// here.
int ksdb_service_delete(uint64_t id)
{
	struct ksdb_service *s =
	    ksdb_service_session_table != nullptr ? service_lookup(id) : nullptr;
	if (s == nullptr)
		return ENOENT;
	service_free(s);
	return 0;
}

int ksdb_add_req(const struct ksdb_req *req, struct ksdb_client **out)
{
	if (req == nullptr || out == nullptr || ksdb_client_session_table == nullptr)
		return EINVAL;
	*out = nullptr;
	// 0 stands for "not given" in the other requests, so no session may be added under a zero id
	// or interface index.
	if (req->kr_csid == 0 || req->kr_ifl_index == 0)
		return EINVAL;
	struct ksdb_client *c = nullptr;
	if (int e = ksdb_client_session_add(req->kr_csid, req->kr_ifl_index, &c))
		return e;
	for (uint16_t i = 0; i < req->kr_nelems; i++) {
		if (int e = ksdb_service_session_update(&req->kr_elems[i], c, nullptr)) {
			// One bad element cancels the whole add: the session goes with the services already
			// attached, before any listener has heard of it.
			ksdb_client_session_delete(c->kc_csid);
			return e;
		}
	}
	rts_ksdb_report(EV_ADD, c);
	rts_ksdb_ifstate_attach(c);
	*out = c;
	return 0;
}

int ksdb_get_req(const struct ksdb_req *req, struct ksdb_client **out)
{
	if (req == nullptr || out == nullptr || ksdb_client_session_table == nullptr)
		return EINVAL;
	// The session id wins over the interface index; an index alone gives the unit's first session,
	// and neither gives the first in the table.
	if (req->kr_csid != 0)
		*out = client_lookup(req->kr_csid);
	else if (req->kr_ifl_index != 0)
		*out = ksdb_client_session_get_by_ifl_idx(req->kr_ifl_index);
	else
		*out = first_client();
	return *out != nullptr ? 0 : ENOENT;
}

int ksdb_getnext_req(const struct ksdb_req *req, struct ksdb_client **out)
{
	if (req == nullptr || out == nullptr || ksdb_client_session_table == nullptr)
		return EINVAL;
	*out = nullptr;
	// With both keys the walk stays inside one unit. If unit 5 chains A then B, asking after A
	// gives B, and asking after B gives ENOENT.
	if (req->kr_ifl_index != 0 && req->kr_csid != 0) {
		struct ksdb_client *c = client_lookup(req->kr_csid);
		if (c == nullptr || c->kc_ifl_index != req->kr_ifl_index)
			return ENOENT;
		*out = c->kc_next;
	} else if (req->kr_ifl_index != 0) {
		// With the index alone the walk goes from unit to unit, giving the first session of the
		// next one.
		uint32_t key = req->kr_ifl_index, got = 0;
		*out = (struct ksdb_client *)itable32_getnext(ksdb_ifl2sid_table, &key, &got,
							      ITABLE_WALK_ALL);
	} else if (req->kr_csid != 0) {
		uint64_t key = req->kr_csid, got = 0;
		*out = (struct ksdb_client *)itable64_getnext(ksdb_client_session_table, &key, &got,
							      ITABLE_WALK_ALL);
	} else {
		*out = first_client();
	}
	return *out != nullptr ? 0 : ENOENT;
}

int ksdb_change_req(const struct ksdb_req *req, struct ksdb_client **out)
{
	if (req == nullptr || out == nullptr || ksdb_client_session_table == nullptr)
		return EINVAL;
	*out = nullptr;
	if (req->kr_nelems == 0 || req->kr_elems == nullptr)
		return EINVAL;
	struct ksdb_client *c = nullptr;
	if (req->kr_csid != 0) {
		c = client_lookup(req->kr_csid);
	} else if (struct ksdb_service *s = service_lookup(req->kr_elems[0].kse_id)) {
		// Without a session id, the first element's service id picks the client, and the other
		// elements are applied to that same client.
		c = s->ks_owner;
	}
	if (c == nullptr)
		return ENOENT;
	// The interface index only confirms the match; a change never moves a session to another unit.
	if (req->kr_ifl_index != 0 && req->kr_ifl_index != c->kc_ifl_index)
		return EINVAL;
	for (uint16_t i = 0; i < req->kr_nelems; i++)
		if (int e = ksdb_service_session_update(&req->kr_elems[i], c, nullptr))
			return e;
	// One report and one replication update cover all elements of the request.
	rts_ksdb_report(EV_CHANGE, c);
	rts_ksdb_ifstate_change(c);
	*out = c;
	return 0;
}

int ksdb_delete_req(const struct ksdb_req *req)
{
	if (req == nullptr || ksdb_client_session_table == nullptr)
		return EINVAL;
	if (req->kr_csid != 0) {
		struct ksdb_client *c = client_lookup(req->kr_csid);
		if (c == nullptr)
			return ENOENT;
		delete_reported(c);
		return 0;
	}
	if (req->kr_ifl_index != 0)
		return delete_unit(req->kr_ifl_index);
	// Every unit, lowest index first.
	for (;;) {
		// Starts from the beginning every time: delete_unit removes the unit's mapping along with
		// its last session, so the table shrinks each round until nothing is found.
		uint32_t got = 0;
		if (itable32_getnext(ksdb_ifl2sid_table, nullptr, &got, ITABLE_WALK_ALL) == nullptr)
			return 0;
		delete_unit(got);
	}
}

} // extern "C"
