// The change queue against a model: random adds, changes, deletes and
// re-creations of parent and child objects of two test types, while 1 to
// 127 clients open (resync, suppress-deletes, keep-deletes or none), read
// at random rates and close. After every step the deliveries and the
// records still held are checked against what the clients may and must
// see.

#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "ifstate_fixture.h"

namespace {

using namespace ifstest;

constexpr int kParents = 4, kChildren = 8, kObjects = kParents + kChildren;

struct Rec {
	struct ifstate ifs;
	int obj;              // object slot
	int gen;              // identity generation
	int version;          // bumped on every change
	Rec *parent;          // the parent's record when the child was made
	bool freed_mark;
};

struct Obj {
	struct ifstate *slot = nullptr;
	Rec *rec = nullptr;   // live record
	int gen = 0;
	int version = 0;
};

struct Client;
struct World;
World *W;

struct Delivery {
	int op, obj, gen, version;
};

struct Client {
	void *handle = nullptr;             // the owner slot
	struct ifstate_client *cl() const { return (struct ifstate_client *)handle; }
	bool resync = false, suppress = false, keep = false;
	int opened_at = 0;                   // world step of the open
	std::map<int, std::pair<int, int>> view;  // obj -> (gen, version)
	std::map<const Rec *, int> last_version;  // per record, last version delivered
	std::set<const Rec *> seen;          // records whose add or change came
};

struct World {
	std::mt19937 rng;
	Obj objs[kObjects];
	std::vector<Client *> clients;
	std::set<Rec *> alive_recs;          // allocated and not yet freed
	std::map<const Rec *, int> born;     // step the record was made
	int step = 0, deleted = 0, freed = 0;
	std::string failure;
	void fail(const std::string &s)
	{
		if (failure.empty())
			failure = s + " (step " + std::to_string(step) + ")";
	}
};

Client *owner_client(void *owner)
{
	for (Client *c : W->clients)
		if (&c->handle == owner)
			return c;
	return nullptr;
}

bool is_child(int obj)
{
	return obj >= kParents;
}

int parent_of(int obj)
{
	return (obj - kParents) % kParents;
}

// asyncmsg of both test types: what one client is given.
int model_asyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	auto *r = (Rec *)IFS_FROM_INFO(info);
	Client *c = owner_client(owner);
	if (c == nullptr) {
		W->fail("delivery to an unknown owner");
		return 0;
	}
	if (op != 3 && slot == nullptr)
		W->fail("add or change of a deleted object");
	if (op != 3) {
		auto it = c->last_version.find(r);
		if (it != c->last_version.end() && it->second == r->version)
			W->fail("object delivered twice in one state");
		c->last_version[r] = r->version;
		if (op == 1 && is_child(r->obj)) {
			// Parents first: the parent's add is not still pending.
			if (r->parent != nullptr &&
			    rts_ifstate_ops_per_client(&r->parent->ifs, IFS_OP_ADD, c->cl()->rts_ifcl_num))
				W->fail("child add before its parent's");
			if (c->resync && c->view.count(parent_of(r->obj)) == 0)
				W->fail("child add with its parent unknown");
		}
		// An older identity of this slot must have gone first.
		auto v = c->view.find(r->obj);
		if (v != c->view.end() && v->second.first != r->gen)
			W->fail("re-creation's add before the old delete");
		c->view[r->obj] = {r->gen, r->version};
		c->seen.insert(r);
		return 0;
	}
	bool knew = c->seen.count(r) != 0 || (W->born[r] < c->opened_at && !c->resync);
	if (!knew && !c->keep)
		W->fail("delete of an add never read");
	auto v = c->view.find(r->obj);
	if (v != c->view.end() && v->second.first == r->gen)
		c->view.erase(v);
	if (c->suppress && !is_child(r->obj))
		for (int k = kParents; k < kObjects; k++)
			if (parent_of(k) == r->obj)
				c->view.erase(k);
	return 0;
}

struct ifstate *model_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	Rec *r = (Rec *)*slot;
	if (r->parent == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(cl, &r->parent->ifs, 0);
}

struct ifstate *model_get_suppress(void *info)
{
	Rec *r = (Rec *)IFS_FROM_INFO(info);
	return r->parent != nullptr ? &r->parent->ifs : nullptr;
}

void model_free(struct ifstate *ifs)
{
	Rec *r = (Rec *)ifs;
	if (!W->alive_recs.count(r))
		W->fail("record freed twice");
	if (W->objs[r->obj].rec == r)
		W->fail("record of a live object freed");
	for (Client *c : W->clients)
		for (int op = 0; op < 3; op++)
			if (rts_ifstate_ops_per_client(ifs, op, c->cl()->rts_ifcl_num))
				W->fail("record freed with an operation pending");
	W->alive_recs.erase(r);
	W->freed++;
	free(ifs, M_IFSTATE);
}

const struct ifstate_methods model_parent_methods = {
    model_asyncmsg, nullptr, nullptr, model_free, nullptr, nullptr, nullptr, nullptr, nullptr};
const struct ifstate_methods model_child_methods = {model_asyncmsg, model_get_parent,
						    model_get_suppress, model_free, nullptr,
						    nullptr, nullptr, nullptr, nullptr};

void add(int o)
{
	Obj &ob = W->objs[o];
	auto *r = (Rec *)malloc(sizeof(Rec), M_IFSTATE, M_WAITOK | M_ZERO);
	r->obj = o;
	r->gen = ++ob.gen;
	r->version = ++ob.version;
	r->parent = is_child(o) ? W->objs[parent_of(o)].rec : nullptr;
	W->alive_recs.insert(r);
	W->born[r] = W->step;
	ASSERT_EQ(0, rts_ifstate_new(&r->ifs, is_child(o) ? kChildType : kParentType, &ob.slot,
				     nullptr, 0, 0));
	ob.rec = r;
}

void change(int o)
{
	Obj &ob = W->objs[o];
	ob.rec->version = ++ob.version;
	rts_ifstate_chg(&ob.rec->ifs, nullptr, 0);
}

void del(int o)
{
	Obj &ob = W->objs[o];
	Rec *r = ob.rec;
	ob.rec = nullptr;
	W->deleted++;
	rts_ifstate_selective_del(&r->ifs, ifstate_all_clients_mask, 1);
}

void open_client()
{
	auto *c = new Client;
	int mode = (int)(W->rng() % 4);
	c->resync = mode == 1;
	c->suppress = mode == 2;
	c->keep = mode == 3;
	c->opened_at = W->step;
	W->clients.push_back(c);
	int e = rts_ifstate_client_open(&c->handle, kModelClientType,
					(1ULL << kParentType) | (1ULL << kChildType), c->suppress,
					c->resync, 0, 0, "model", 0xffff);
	if (e != 0) {
		W->clients.pop_back();
		delete c;
		EXPECT_EQ(EAGAIN, e);
		return;
	}
	if (c->keep)
		c->cl()->rts_ifcl_flags |= IFCL_FLAG_KEEP_DELETES;
}

void close_client(size_t i)
{
	Client *c = W->clients[i];
	rts_ifstate_client_close(c->cl());
	EXPECT_EQ(nullptr, c->handle);
	W->clients.erase(W->clients.begin() + (long)i);
	delete c;
}

void read(Client *c, int budget)
{
	while (budget-- > 0) {
		struct ifstate *r = rts_ifstate_get_next(c->cl());
		if (r == nullptr)
			return;
		int e = rts_ifstate_asyncmsg(nullptr, r, c->cl());
		EXPECT_LE(e, 0);
		rts_ifstate_dispose(r, c->cl());
	}
}

// Every record not freed is held by a live object, a client's pending
// delete, a client's cursor or a child that is not freed.
void check_held()
{
	for (Rec *r : W->alive_recs) {
		if (W->objs[r->obj].rec == r)
			continue;
		bool held = false;
		for (Client *c : W->clients)
			held = held ||
			       rts_ifstate_ops_per_client(&r->ifs, IFS_OP_DEL, c->cl()->rts_ifcl_num) ||
			       c->cl()->rts_ifcl_curr == &r->ifs;
		for (Rec *k : W->alive_recs)
			held = held || k->parent == r;
		if (!held)
			W->fail("a record nobody needs was kept");
	}
}

// After a full read, a client knows every live object it must know, in
// its last state, and nothing that is gone.
void check_drained(Client *c)
{
	for (int o = 0; o < kObjects; o++) {
		Obj &ob = W->objs[o];
		auto v = c->view.find(o);
		if (ob.rec == nullptr) {
			if (v != c->view.end())
				W->fail("client still knows a deleted object");
			continue;
		}
		bool must = c->resync || W->born[ob.rec] >= c->opened_at ||
			    c->last_version.count(ob.rec) != 0;
		if (must && (v == c->view.end() || v->second.second != ob.version))
			W->fail("client missed an object's last state");
	}
}

void random_object_step()
{
	int o = (int)(W->rng() % kObjects);
	Obj &ob = W->objs[o];
	if (ob.rec == nullptr) {
		if (!is_child(o) || W->objs[parent_of(o)].rec != nullptr)
			add(o);
		return;
	}
	if (W->rng() % 3 != 0) {
		change(o);
		return;
	}
	if (!is_child(o)) {
		for (int k = kParents; k < kObjects; k++)
			if (parent_of(k) == o && W->objs[k].rec != nullptr)
				del(k);
	}
	del(o);
}

void run(unsigned seed, int max_clients, int steps)
{
	World w;
	W = &w;
	w.rng.seed(seed);
	int target = 1 + (int)(w.rng() % (unsigned)max_clients);
	for (int i = 0; i < target; i++)
		open_client();
	for (w.step = 1; w.step <= steps && w.failure.empty(); w.step++) {
		unsigned what = w.rng() % 10;
		if (what < 5) {
			random_object_step();
		} else if (what < 8 && !w.clients.empty()) {
			Client *c = w.clients[w.rng() % w.clients.size()];
			read(c, 1 + (int)(w.rng() % 6));
		} else if (what == 8 && !w.clients.empty()) {
			close_client(w.rng() % w.clients.size());
		} else if ((int)w.clients.size() < max_clients) {
			open_client();
		}
		check_held();
	}
	for (Client *c : w.clients) {
		read(c, 1 << 20);
		check_drained(c);
	}
	while (!w.clients.empty())
		close_client(0);
	for (int o = kObjects - 1; o >= 0; o--)
		if (w.objs[o].rec != nullptr)
			del(o);
	EXPECT_EQ(w.failure, "") << "seed " << seed << " clients " << max_clients;
	EXPECT_TRUE(w.alive_recs.empty()) << "seed " << seed;
	EXPECT_EQ(w.deleted, w.freed) << "seed " << seed;
	W = nullptr;
}

class IfsModel : public IfsTest {};

TEST_F(IfsModel, RandomRunsUpTo127Clients)
{
	register_model_types(&model_parent_methods, &model_child_methods);
	for (unsigned seed = 1; seed <= 40; seed++)
		run(seed, seed % 4 == 0 ? 127 : 1 + (int)(seed % 9), 400);
}

TEST_F(IfsModel, FullHouseOf126Clients)
{
	register_model_types(&model_parent_methods, &model_child_methods);
	// 127 allowed: indexes 0..126 but 63, so 126 clients at most.
	World w;
	W = &w;
	for (int i = 0; i < 130; i++)
		open_client();
	EXPECT_EQ(126u, w.clients.size());
	std::set<uint32_t> idx;
	for (Client *c : w.clients)
		idx.insert(c->cl()->rts_ifcl_num);
	EXPECT_EQ(126u, idx.size());
	EXPECT_EQ(0u, idx.count(63));
	add(0);
	add(kParents);
	for (Client *c : w.clients) {
		read(c, 100);
		EXPECT_EQ(2u, c->view.size()) << c->cl()->rts_ifcl_num;
	}
	del(kParents);
	del(0);
	while (!w.clients.empty())
		close_client(0);
	EXPECT_EQ("", w.failure);
	EXPECT_TRUE(w.alive_recs.empty());
	W = nullptr;
}

// A product limited to 63 clients: after the fix-up every map is one
// inline word, queued records included, and the model still holds. Run
// in a child, as the fix-up cannot be undone.
void fixed_up_runs()
{
	World w;
	W = &w;
	add(0);
	bool allocated = w.objs[0].rec->ifs.rts_ifs_ops[0].icm_words != nullptr;
	rts_ifstate_fixup(63, 48);
	bool ok = allocated && ifs_type_inline(kParentType) && ifs_type_inline(kChildType) &&
		  ifs_max_clients == 63 && max_peer_listeners == 48 &&
		  w.objs[0].rec->ifs.rts_ifs_ops[0].icm_bits == 0 &&
		  rts_clients_reserved.icm_bits == 0;
	for (int i = 0; i < 70; i++)
		open_client();
	ok = ok && w.clients.size() == 63;
	for (Client *c : w.clients)
		ok = ok && c->cl()->rts_ifcl_num < 63;
	read(w.clients[0], 10);
	while (!w.clients.empty())
		close_client(0);
	del(0);
	ok = ok && w.failure.empty() && w.alive_recs.empty();
	W = nullptr;
	for (unsigned seed = 100; seed < 110 && ok; seed++)
		run(seed, 63, 300);
	_exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
}

TEST_F(IfsModel, FixedUpTo63Clients)
{
	register_model_types(&model_parent_methods, &model_child_methods);
	GTEST_FLAG_SET(death_test_style, "fast");
	EXPECT_EXIT(fixed_up_runs(), ::testing::ExitedWithCode(0), "");
}

} // namespace
