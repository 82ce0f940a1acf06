// Class-of-service replication: the deletes and record summaries against
// an independent encoder (cos_ifs_ref.py), and what an ifstate client on a
// routing socket receives, in which order, as objects come and go.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cos_ifs_ref.h"
#include "fakes.h"
#include "ifstate_fixture.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/if/pic.h"
#include "netrtsock/feature/rtsock_cos.h"
#include "netrtsock/if/rtsock_if.h"
#include "rtsock_fixture.h"

// Drives the class-of-service replication code through a fixture that fakes interfaces, a device
// and two kinds of client. Objects are created, bound and published in separate calls, and each
// published object holds a pointer to its ifstate record, which tests reach through the address of
// that pointer. The model client takes records directly, which exposes summaries, delete encoders
// and ordering methods; the socket client reads finished messages, which tests reduce to a
// four-number key. Creating or binding must come before publishing, and a delete is published
// before the object or map goes away. Global tables are shared, so tests and the fixture undo what
// they install.
extern "C" int mb_fail_countdown;

namespace {

class CosIfs : public rtstest::RtsTest {
protected:
	// Non-null when this fixture created the interface table itself; TearDown uses it to decide
	// whether the table is its own to destroy.
	struct itable32 *made_iftable = nullptr;
	// Owns the units. Each sits behind its own pointer, so the raw addresses held by the interface
	// table and by test lambdas stay valid when the vector grows.
	std::vector<std::unique_ptr<ifl_t>> ifls;
	// One device shared by every unit the fixture makes, so all units report the same slot.
	std::unique_ptr<ifd_t> dev{new ifd_t};
	pic_card pic{};
	void *model_owner = nullptr;

	void SetUp() override
	{
		RtsTest::SetUp();
		ifstest::start_library();
		// The table may already exist, in which case it is used as it is and left standing by
		// TearDown.
		if (iftable[0] == nullptr) {
			struct itable32_params none = {0, 0, 0, 0};
			made_iftable = iftable[0] = itable32_create(&none);
		}
		// A plain new leaves the structure's fields indeterminate, so they are cleared before the
		// few that matter are set.
		memset(dev.get(), 0, sizeof(ifd_t));
		// Index, slot and card number come from the reference encoder's device, because the
		// expected bytes were built with them.
		dev->ifd_index = cos_ifs_device.ifd_index;
		pic.pic_fpc_slot = cos_ifs_device.slot;
		pic.pic_num = cos_ifs_device.pic;
		dev->ifd_pic = &pic;
	}
	void TearDown() override
	{
		// The class-of-service state goes first, while the units it refers to are still allocated
		// and in the interface table.
		rts_cos_clear();
		RtsTest::TearDown();
		// The units are freed with the fixture object, after TearDown, so their pointers must
		// leave the table before that.
		for (auto &l : ifls)
			itable32_remove(iftable[0], l->ifl_index);
		if (made_iftable != nullptr) {
			itable32_destroy(made_iftable);
			iftable[0] = nullptr;
		}
	}
	// Returns the unit with this index, making it on first use. Repeated calls give the same
	// pointer, so helpers can call it freely just to be sure the unit exists.
	ifl_t *ifl(uint32_t idx)
	{
		for (auto &l : ifls)
			if (l->ifl_index == idx)
				return l.get();
		ifls.emplace_back(new ifl_t);
		ifl_t *l = ifls.back().get();
		memset(l, 0, sizeof(ifl_t));
		l->ifl_index = idx;
		l->ifl_dev = dev.get();
		// Registered under its index, since much of the code under test is given an index rather
		// than a pointer.
		itable32_insert(iftable[0], l, idx);
		return l;
	}

	// A client of the kernel's own kind that takes records when told.
	struct ifstate_client *model_client()
	{
		// All bits set in the type mask: this client follows every record type, unlike the socket
		// client below.
		EXPECT_EQ(0, rts_ifstate_client_open(&model_owner, ifstest::kModelClientType, ~0ULL, 0,
						     0, 0, 0, "cosref", 0xffff));
		return (struct ifstate_client *)model_owner;
	}
	// Takes and disposes of records until none is pending. A deleted record must not be touched
	// afterwards, as this client may have been the last to hold it.
	static void take_all(struct ifstate_client *cl)
	{
		while (struct ifstate *r = rts_ifstate_get_next(cl))
			rts_ifstate_dispose(r, cl);
	}

	// An ifstate socket following every class-of-service type.
	struct socket *ifstate_socket()
	{
		struct socket *so = rts();
		// The socket is put into ifstate mode by hand, through its options and control block,
		// instead of by a request message.
		so->so_options |= SO_RTS_ASYNC;
		auto *cb = (routecb_t *)so->so_pcb;
		cb->rtcb_async_mode = RTS_ASYNC_IFSTATE;
		// One bit per record type. The constant has to be 64 bits wide because types 37 and 38 lie
		// beyond a 32-bit mask.
		uint64_t want = 0;
		for (int t : {9, 10, 11, 12, 13, 14, 15, 16, 17, 29, 37, 38})
			want |= 1ULL << t;
		EXPECT_EQ(0, rts_ifstate_client_open(&cb->rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON,
						     want, 0, 0, 0, 0, "cosd", 0xffff));
		return so;
	}
	// Reads one message, or returns an empty string on any error. Tests use the empty result to
	// mean that nothing is left to receive.
	static std::string receive(struct socket *so)
	{
		std::string buf(400, '\0');
		struct iovec iov;
		struct uio u = kuio(&iov, buf.data(), buf.size(), UIO_READ);
		int flags = MSG_DONTROUTE;
		// Without this an empty queue could put the reader to sleep instead of returning an error.
		so->so_state |= SS_NONBLOCKING;
		if (rts_usr_receive(so, nullptr, &u, nullptr, nullptr, &flags) != 0)
			return "";
		// The length is what was consumed of the buffer: a 48-byte message leaves 352 of the 400
		// bytes, and 400 - 352 = 48.
		return buf.substr(0, buf.size() - (size_t)u.uio_resid);
	}
	// (type, operation, the u32 at 32, the u16 at 36) of a message.
	static std::vector<uint32_t> key(const std::string &m)
	{
		if (m.size() < 40)
			return {};
		uint32_t w32;
		uint16_t w36;
		memcpy(&w32, m.data() + 32, 4);
		memcpy(&w36, m.data() + 36, 2);
		return {(uint8_t)m[5], (uint8_t)m[6], w32, w36};
	}

	// Builds a class table message with n zeroed entries of 4 bytes each, so n = 1 gives bytes =
	// 4. The extra 64 zero bytes are slack behind the message and are not counted in its length
	// fields.
	static std::string class_msg(uint16_t id, uint16_t tt, uint16_t n)
	{
		std::string s(sizeof(cos_class_msg) + 4 * n + 64, '\0');
		auto *m = (cos_class_msg *)s.data();
		m->tableid = id;
		m->table_type = tt;
		m->num_entries = n;
		m->bytes = (uint16_t)(4 * n);
		return s;
	}
	// Creates the table without publishing it; a test must still call an attach function before a
	// client sees anything.
	cos_class_table_t *make_class(uint16_t id, uint16_t tt, uint16_t n)
	{
		std::string s = class_msg(id, tt, n);
		cos_class_table_t *t = nullptr;
		EXPECT_EQ(0, rts_cos_create_class_table((const cos_class_msg *)s.data(), &t));
		return t;
	}
	// Records the binding of a unit to a table or value but does not publish it. The message
	// carries no entries because only its header fields matter for a binding.
	void bind_class(uint32_t iflidx, uint16_t tt, uint16_t value)
	{
		std::string s = class_msg(value, tt, 0);
		EXPECT_EQ(0, rts_cos_class_map_ifl(ifl(iflidx), value, (const cos_class_msg *)s.data()));
	}
	// Profile entries are 2 bytes each, so n = 2 gives bytes = 4. As with classes, creating the
	// profile does not publish it.
	cos_red_profile_t *make_red(uint16_t id, uint16_t n)
	{
		std::string s(sizeof(cos_red_msg) + 2 * n + 64, '\0');
		auto *m = (cos_red_msg *)s.data();
		m->profile_id = id;
		m->num_entries = n;
		m->bytes = (uint16_t)(2 * n);
		cos_red_profile_t *p = nullptr;
		EXPECT_EQ(0, rts_cos_create_red_table(m, &p));
		return p;
	}
	// Every policy made here has id 42, so two policies on different units look alike in a key.
	// Each row of ids must hold eight values, since 16 bytes are copied from it whatever its size.
	cos_policy_t *make_policy(uint32_t iflidx, const std::vector<std::vector<uint16_t>> &ids)
	{
		// Makes sure the unit exists before a policy refers to it by index.
		ifl(iflidx);
		std::string s(sizeof(cos_policy_msg) + 56 * ids.size() + 64, '\0');
		auto *m = (cos_policy_msg *)s.data();
		m->policy_id = 42;
		// No device and no vcidx are named, which makes this a policy of the unit alone.
		m->ifdidx = -1;
		m->iflidx = iflidx;
		m->vcidx = 0xffffffff;
		m->num_entries = (uint32_t)ids.size();
		// Entries follow the fixed part directly, 56 bytes apart.
		auto *e = (cos_policy_msg_entry *)(m + 1);
		for (size_t i = 0; i < ids.size(); i++)
			memcpy(e[i].pm_pairs, ids[i].data(), 16);
		cos_policy_t *p = nullptr;
		EXPECT_EQ(0, rts_cos_create_policy_table(m, &p));
		return p;
	}
	void make_global()
	{
		std::string s(sizeof(cos_global_msg) + 8 + 64, '\0');
		auto *m = (cos_global_msg *)s.data();
		// The length covers 4 bytes plus 8 per entry, so one entry gives 12.
		m->table_len = 12;
		m->num_entries = 1;
		m->plp_copy = 1;
		// A failure here leaves this helper but not the calling test, which goes on without a
		// container.
		ASSERT_EQ(0, rts_cos_create_global(m));
	}
};

// Looks the methods up by the record's own type, so one helper serves every kind of object.
const struct ifstate_methods *methods(const struct ifstate *r)
{
	return rts_ifstate_registry[r->rts_ifs_type].ire_methods;
}

// Asks for the length with a null buffer first, then fills a buffer of that size and checks that
// both calls agree. The 0xcc filling makes a byte the method leaves unwritten show up in the
// comparison. A null slot asks for the summary of a deleted object, which has to come from what
// the record saved.
std::string summary(struct ifstate *r, struct ifstate **slot)
{
	int n = methods(r)->ifstate_info(slot, IFS_INFO(r), nullptr);
	std::string s((size_t)n, '\xcc');
	EXPECT_EQ(n, methods(r)->ifstate_info(slot, IFS_INFO(r), s.data()));
	return s;
}

// The explicit length keeps embedded zero bytes, at which a plain C-string conversion would stop.
std::string bytes(const uint8_t *p, uint32_t n)
{
	return std::string((const char *)p, n);
}

} // namespace

// Each kind built, replicated, summarised, then deleted under a client
// that still has the delete to take: the delete and both summaries must
// be the encoder's bytes.
TEST_F(CosIfs, DeletesAndSummariesMatchTheIndependentEncoder)
{
	// Opened before any object is attached, so that every record made below is pending for it.
	struct ifstate_client *cl = model_client();
	for (unsigned i = 0; i < cos_ifs_ncases; i++) {
		const CosIfsCase &c = cos_ifs_cases[i];
		SCOPED_TRACE(c.name);
		const uint64_t *a = c.args;
		// Backing store for the fabric entries; it lasts for one round of the loop, which is why
		// the global fabric table is reset at the end of a round.
		std::vector<uint8_t> ents(64 * 4, 0);
		// Each round gets fresh zeroed objects. Several detach lambdas refer to them by reference,
		// so they must run before the round ends.
		cos_red_profile_t red{};
		cos_class_table_t ct{};
		cos_rewrt_table_t rt{};
		cos_fragmap_table_t ft{};
		cos_policer_t pol{};
		cos_shaper_t sh{};
		cos_policy_t p{};
		cos_policy_entry_t pent{};
		cos_fcq_table_t fcq{};
		cos_global_cont_t g{};
		// Address of the object's record pointer, not the record: attach fills it and detach
		// clears it, and both effects are checked through it.
		struct ifstate **slot = nullptr;
		std::function<void()> detach;
		// Stays empty for the global kind, which has no delete encoder here. Calling it empty
		// would throw, so the delete check depends on del_len being 0 for such cases.
		std::function<uint32_t(const struct ifstate *, void *)> delput;
		switch (c.kind) {
		case CI_FABRIC:
			cos_fab_table.num_entries = (uint16_t)a[0];
			cos_fab_table.entries = (cos_fabric_entry_t *)ents.data();
			rts_cos_fabric_ifstate_attach(&cos_fab_table);
			slot = &cos_fab_table.ifstate;
			detach = [] { rts_cos_fabric_ifstate_detach(&cos_fab_table); };
			// The fabric delete encoder takes just a buffer, so the wrapper drops the record to
			// fit the common signature.
			delput = [](const struct ifstate *, void *b) { return rts_cos_fabricdelmput(b); };
			break;
		case CI_RED:
			red.profile_id = (uint16_t)a[0];
			red.num_entries = (uint16_t)a[1];
			rts_cos_red_ifstate_attach(&red);
			slot = &red.ifstate;
			detach = [&] { rts_cos_red_ifstate_detach(&red); };
			delput = rts_cos_reddelmput;
			break;
		case CI_POLICY:
			// The unit must exist because the policy's slot is derived from the unit's device.
			ifl((uint32_t)a[0]);
			p.iflidx = (uint32_t)a[0];
			p.ifdidx = (int32_t)a[1];
			p.vcidx = (uint32_t)a[2];
			p.policy_id = (int32_t)a[3];
			p.adap_shaper_id = (int32_t)a[4];
			p.isfabric = (uint32_t)a[5];
			p.policy_aux = (uint16_t)a[6];
			p.srvc = (int32_t)a[7];
			p.srvc_inst = (int32_t)a[8];
			// The remaining fields get distinct numbers, so two fields swapped in the summary
			// would change its bytes. They must agree with the values the reference encoder used.
			p.guaranteed_rate = 1;
			p.delay_buffer_rate = 2;
			p.delay_buffer_time = 3;
			p.rem_shaping_rate = 4;
			p.rem_guaranteed_rate = 5;
			p.rem_delay_buffer_rate = 6;
			p.rem_sh_type = 7;
			p.rem_dbr_type = 8;
			p.exc_bw_type = 10;
			p.exc_bw_rate = 11;
			p.num_entries = 1;
			p.entries = &pent;
			rts_cos_policy_ifstate_attach(&p);
			slot = &p.ifstate;
			detach = [&] { rts_cos_policy_ifstate_detach(&p); };
			delput = rts_cos_policydelmput;
			break;
		case CI_REWRT_TABLE:
			rt.tableid = (uint16_t)a[0];
			rt.table_type = (uint16_t)a[1];
			// A count is set but no entry array, so the attach, summary and delete paths run here
			// must depend on the count alone.
			rt.num_entries = (uint16_t)a[2];
			rts_cos_rewrt_table_ifstate_attach(&rt);
			slot = &rt.ifstate;
			detach = [&] { rts_cos_rewrt_table_ifstate_detach(&rt); };
			delput = rts_cos_rewrt_tabledelmput;
			break;
		case CI_CLASS_TABLE:
			ct.tableid = (uint16_t)a[0];
			ct.table_type = (uint16_t)a[1];
			ct.num_entries = (uint16_t)a[2];
			rts_cos_class_table_ifstate_attach(&ct);
			slot = &ct.ifstate;
			detach = [&] { rts_cos_class_table_ifstate_detach(&ct); };
			delput = rts_cos_class_tabledelmput;
			break;
		case CI_FRAGMAP_TABLE:
			ft.tableid = (uint16_t)a[0];
			ft.num_entries = (uint16_t)a[1];
			rts_cos_fragmap_table_ifstate_attach(&ft);
			slot = &ft.ifstate;
			detach = [&] { rts_cos_fragmap_table_ifstate_detach(&ft); };
			delput = rts_cos_fragmap_tabledelmput;
			break;
		case CI_CLASS_IFLMAP: {
			ifl_t *l = ifl((uint32_t)a[0]);
			// A slot-5 binding carries a plain value and names no table, so none is made for it.
			if (a[2] != COS_SLOT5)
				make_class((uint16_t)a[1], (uint16_t)a[2], 0);
			// The binding has to exist before it is published; the address of its record pointer
			// is then read from the unit's class-of-service data.
			bind_class(l->ifl_index, (uint16_t)a[2], (uint16_t)a[1]);
			rts_cos_class_iflmap_ifstate_attach(l, (uint16_t)a[1], (int)a[2]);
			slot = &rts_cos_get_cosinfo(l->ifl_index)->class_map[a[2]].ifstate;
			// Captured by value because the unit pointer is local to this case block, while the
			// lambda runs after the switch.
			detach = [=] { rts_cos_class_iflmap_ifstate_detach(l, (uint16_t)a[1], (int)a[2]); };
			delput = rts_cos_class_iflmapdelmput;
			break;
		}
		case CI_REWRT_IFLMAP: {
			ifl_t *l = ifl((uint32_t)a[0]);
			cos_rewrt_msg m{};
			m.tableid = (uint16_t)a[1];
			m.table_type = (uint16_t)a[2];
			m.proto = (uint16_t)a[3];
			// The message is copied into a larger zeroed buffer, so that there are zero bytes
			// behind its fixed part.
			std::string tm(sizeof(m) + 64, '\0');
			memcpy(tm.data(), &m, sizeof(m));
			ASSERT_EQ(0, rts_cos_create_rewrt_table((const cos_rewrt_msg *)tm.data(), nullptr));
			// Binding comes after the table has been created and before the binding's record is
			// attached.
			ASSERT_EQ(0, rts_cos_rewrt_map_ifl(l, &m));
			rts_cos_rewrt_iflmap_ifstate_attach(l, m.tableid, m.table_type, m.proto);
			slot = &rts_cos_get_cosinfo(l->ifl_index)->rewrt_map[a[2]][a[3]].ifstate;
			detach = [=] {
				rts_cos_rewrt_iflmap_ifstate_detach(l, (uint16_t)a[1], (int)a[2], (int)a[3]);
			};
			delput = rts_cos_rewrt_iflmapdelmput;
			break;
		}
		case CI_FRAGMAP_IFLMAP: {
			ifl_t *l = ifl((uint32_t)a[0]);
			std::string tm(sizeof(cos_fragmap_msg) + 64, '\0');
			((cos_fragmap_msg *)tm.data())->tableid = (uint16_t)a[1];
			ASSERT_EQ(0, rts_cos_create_fragmap_table((const cos_fragmap_msg *)tm.data(), nullptr));
			ASSERT_EQ(0, rts_cos_fragmap_ifl(l, (uint16_t)a[1]));
			rts_cos_fragmap_iflmap_ifstate_attach(l, (uint16_t)a[1]);
			slot = &rts_cos_get_cosinfo(l->ifl_index)->fragmap_ifstate;
			detach = [=] { rts_cos_fragmap_iflmap_ifstate_detach(l, (uint16_t)a[1]); };
			delput = rts_cos_fragmap_iflmapdelmput;
			break;
		}
		case CI_POLICER:
			ifl((uint32_t)a[0]);
			pol = {(uint32_t)a[0], (uint32_t)a[1], (uint32_t)a[2], nullptr};
			rts_cos_policer_ifstate_attach(&pol);
			slot = &pol.ifstate;
			detach = [&] { rts_cos_policer_ifstate_detach(&pol); };
			delput = rts_cos_policerdelmput;
			break;
		case CI_SHAPER:
			ifl((uint32_t)a[0]);
			sh = {(uint32_t)a[0], (uint32_t)a[1], (uint32_t)a[2], nullptr};
			rts_cos_shaper_ifstate_attach(&sh);
			slot = &sh.ifstate;
			detach = [&] { rts_cos_shaper_ifstate_detach(&sh); };
			delput = rts_cos_shaperdelmput;
			break;
		case CI_GLOBAL:
			fcq.num_entries = (uint16_t)a[0];
			// The container needs a queue table, even one with no entries behind it, since a
			// container without a table gets no record.
			g = {nullptr, &fcq, (uint8_t)a[1], (uint8_t)a[2], (uint8_t)a[3]};
			rts_cos_global_ifstate_attach(&g);
			slot = &g.ifstate;
			detach = [&] { rts_cos_global_ifstate_detach(&g); };
			break;
		}
		// Kept separately because detach clears the object's pointer, while the record itself
		// lives on until the client has taken the delete.
		struct ifstate *rec = *slot;
		ASSERT_NE(nullptr, rec);
		// While the object lives, the record points back at the object's slot, and that is what
		// the summary method is given.
		EXPECT_EQ(bytes(c.live, c.live_len), summary(rec, rec->rts_ifs_ptr));
		// The client takes the add first, so it knows the object and is then owed the delete that
		// keeps the record in being.
		take_all(cl);
		detach();
		EXPECT_EQ(nullptr, *slot);
		EXPECT_EQ(nullptr, rec->rts_ifs_ptr) << "the client still holds the record";
		// With the object gone, the summary is built without a slot, purely from the key saved in
		// the record.
		EXPECT_EQ(bytes(c.gone, c.gone_len), summary(rec, nullptr));
		if (c.del_len != 0) {
			// Sixteen spare bytes follow the expected length, so the returned length can be judged
			// before the contents are compared.
			std::string m(c.del_len + 16, '\xcc');
			EXPECT_EQ(c.del_len, delput(rec, m.data()));
			EXPECT_EQ(bytes(c.del, c.del_len), m.substr(0, c.del_len));
		}
		// The bitmap is found by the record's type.
		EXPECT_NE(nullptr, rts_cos_get_handle(rec, IFS_HANDLE_MAP));
		EXPECT_EQ(nullptr, rts_cos_get_handle(rec, IFS_HANDLE_SUBS));
		// Taking the delete ends the use of this record; nothing below may read it.
		take_all(cl);
		// The global table still points at this round's entry buffer, which is about to be freed.
		if (c.kind == CI_FABRIC)
			cos_fab_table = {};
	}
	rts_ifstate_client_close(cl);
}

TEST_F(CosIfs, UnknownTypeInTheBitmapLookupPanics)
{
	struct ifstate r{};
	// A type number just past the run 9 to 17 that the socket client follows.
	r.rts_ifs_type = 18;
	// The fake panic is a C++ exception, so the test can catch it and carry on.
	EXPECT_THROW(rts_cos_get_client_ack_mask(&r), fake::Panic);
}

// What a client on a routing socket receives: the global record first
// (it sends nothing), drop profiles before the policy naming them (in id
// order, id 0 never), a table's add before the binding naming it, slot-5
// bindings behind no table; later deletes carry the saved keys.
TEST_F(CosIfs, ClientReceivesEachKindAfterWhatItDependsOn)
{
	struct socket *so = ifstate_socket();
	ifl(77);
	// Profile 7 is named twice and 0 fills the unused places, so the wanted order is 3, then 7
	// once, then the policy.
	cos_policy_t *p = make_policy(77, {{7, 0, 7, 3, 0, 0, 0, 0}});
	// Queued ahead of the profiles it names, so the order received must come from the dependencies
	// and not from the order of queueing.
	rts_cos_policy_attach(p);
	cos_red_profile_t *r7 = make_red(7, 1), *r3 = make_red(3, 2);
	rts_cos_red_attach(r7);
	rts_cos_red_attach(r3);
	// The tables exist before the bindings naming them, but their records
	// are queued after the bindings'.
	cos_class_table_t *t9 = make_class(9, 4, 1), *t12 = make_class(12, 3, 1);
	// Slot 5 is given the value 9 while a table 9 also exists under type 4. The binding must not
	// mistake it for its own table and wait.
	bind_class(77, 5, 9);
	// A count of 0 and a null table publish the binding alone.
	rts_cos_class_attach(ifl(77), 9, 5, 0, nullptr);
	bind_class(77, 3, 12);
	rts_cos_class_attach(ifl(77), 12, 3, 0, nullptr);
	// A null interface publishes the table alone.
	rts_cos_class_attach(nullptr, 9, 4, 1, t9);
	rts_cos_class_attach(nullptr, 12, 3, 1, t12);
	// Made last of all, yet the other kinds depend on it; as its record sends no message, the
	// first one received is a profile.
	make_global();
	rts_cos_global_ifstate_attach(cos_global_cont);

	// type, op, u32 at 32, u16 at 36
	std::vector<std::vector<uint32_t>> want = {
	    {36, 1, 3, 0},            // profile 3 (u16 at 32)
	    {36, 1, 7, 0},            // profile 7
	    {35, 1, 42, 0},           // the policy
	    {34, 1, 77, 0},           // slot 5 of ifl 77 (value in the entry)
	    {34, 1, 0, 12},           // table 12 before ...
	    {34, 1, 77, 12},          // ... the binding naming it
	    {34, 1, 0, 9},            // table 9
	};
	for (auto &w : want) {
		std::string m = receive(so);
		ASSERT_FALSE(m.empty());
		std::vector<uint32_t> k = key(m);
		// The profile id is 16 bits wide, but the key reads 32 bits at that place, so the bytes
		// after the id are masked off and the last field is blanked.
		if (w[0] == 36)
			k[2] &= 0xffff, k[3] = 0;
		EXPECT_EQ(w, k);
		// A slot-5 binding has 0 where others carry the table id; its value 9 is found at byte 48
		// of a 52-byte message.
		if (w[0] == 34 && w[2] == 77 && w[3] == 0) {
			ASSERT_EQ(52u, m.size());
			uint16_t v;
			memcpy(&v, m.data() + 48, 2);
			EXPECT_EQ(9, v);
		}
	}
	EXPECT_EQ("", receive(so));

	// A change not yet taken when the object goes: only the delete.
	std::string s(sizeof(cos_red_msg) + 64, '\0');
	auto *rm = (cos_red_msg *)s.data();
	rm->profile_id = 3;
	rm->num_entries = 1;
	rm->bytes = 2;
	// The pointer is passed by address, so the update may replace the profile; the calls below use
	// r3 as it stands afterwards.
	ASSERT_EQ(0, rts_cos_update_red_table(rm, &r3));
	rts_cos_red_change(r3);
	// The delete is published while the profile still exists; only then is the profile itself
	// removed.
	EXPECT_EQ(0, rts_cos_red_detach(r3));
	rts_cos_delete_red_table(3);
	std::string m = receive(so);
	// A delete is the 44-byte fixed part alone, whereas a profile with one entry takes 48 bytes.
	ASSERT_EQ(44u, m.size());
	EXPECT_EQ(3, m[6]);
	EXPECT_EQ(3, m[32]);
	EXPECT_EQ("", receive(so));

	// The interface goes: its bindings in slot order, then its policy.
	cos_ifl_clean(77);
	std::vector<std::vector<uint32_t>> gone = {
	    {34, 3, 77, 12}, {34, 3, 77, 0}, {35, 3, 42, 0}};
	for (auto &w : gone) {
		m = receive(so);
		ASSERT_FALSE(m.empty());
		EXPECT_EQ(w, key(m));
	}
	EXPECT_EQ("", receive(so));
}

// No buffer for a client's message: ENOBUFS, the record stays for the
// next attempt.
TEST_F(CosIfs, NoBufferKeepsTheRecordForLater)
{
	struct socket *so = ifstate_socket();
	cos_red_profile_t *r = make_red(5, 1);
	rts_cos_red_attach(r);
	auto *cl = (struct ifstate_client *)((routecb_t *)so->so_pcb)->rtcb_ifs_client;
	// Getting a record without disposing of it leaves it pending, so the later receive finds the
	// same one.
	struct ifstate *rec = rts_ifstate_get_next(cl);
	ASSERT_EQ(r->ifstate, rec);
	// Zero makes the next buffer allocation fail, and -1 turns the failure off again. It has to be
	// off before receive, which needs a buffer for the message.
	mb_fail_countdown = 0;
	EXPECT_EQ(ENOBUFS, rts_ifstate_asyncmsg(nullptr, rec, cl));
	mb_fail_countdown = -1;
	std::string m = receive(so);
	EXPECT_EQ(48u, m.size()) << "the profile with its one entry";
	EXPECT_EQ(5, m[32]);
}

// Which records each publication step touches: the table's when the step
// names a table with entries (never for slot 5), the binding's when it
// names an interface, and on a delete the binding's alone when both are
// named. What the client receives names each touched record once.
TEST_F(CosIfs, EachPublicationStepTouchesTheRecordsItNames)
{
	struct socket *so = ifstate_socket();
	ifl_t *l = ifl(77);
	// Empties the socket and sorts the keys, so this test judges which records were touched and
	// not their order. For instance {34, 1, 0, 12} sorts before {34, 1, 77, 12}.
	auto drain = [&] {
		std::vector<std::vector<uint32_t>> got;
		for (std::string m = receive(so); !m.empty(); m = receive(so))
			got.push_back(key(m));
		std::sort(got.begin(), got.end());
		return got;
	};
	using V = std::vector<std::vector<uint32_t>>;

	cos_class_table_t *t12 = make_class(12, 3, 1);
	bind_class(77, 3, 12);
	// Names both an interface and a table with one entry, so both records are touched.
	rts_cos_class_attach(l, 12, 3, 1, t12);
	EXPECT_EQ((V{{34, 1, 0, 12}, {34, 1, 77, 12}}), drain());
	rts_cos_class_change(l, 12, 3, 1, t12);
	EXPECT_EQ((V{{34, 2, 0, 12}, {34, 2, 77, 12}}), drain());
	rts_cos_class_change(nullptr, 12, 3, 1, t12);
	EXPECT_EQ((V{{34, 2, 0, 12}}), drain());
	rts_cos_class_detach(l, 12, 3, 1, t12);
	EXPECT_EQ((V{{34, 3, 77, 12}}), drain()) << "the table stays";
	// The map is removed after its delete has been published, since the record hangs off the
	// binding.
	rts_cos_class_remove_map(77, 3);
	// With no interface named, the same detach call now reaches the table's record.
	rts_cos_class_detach(nullptr, 12, 3, 1, t12);
	EXPECT_EQ((V{{34, 3, 0, 12}}), drain());
	rts_cos_delete_class_table(12);
	cos_class_table_t *t9 = make_class(9, 5, 1);
	bind_class(77, 5, 9);
	// A table and a count are passed here too, but slot 5 makes the step ignore them.
	rts_cos_class_attach(l, 9, 5, 1, t9);
	EXPECT_EQ((V{{34, 1, 77, 0}}), drain()) << "slot 5 names no table";
	rts_cos_class_detach(l, 9, 5, 0, nullptr);
	EXPECT_EQ((V{{34, 3, 77, 0}}), drain());
	rts_cos_class_remove_map(77, 5);

	std::string s(sizeof(cos_rewrt_msg) + 10 + 64, '\0');
	auto *rm = (cos_rewrt_msg *)s.data();
	rm->tableid = 6;
	rm->table_type = 2;
	rm->proto = 1;
	rm->num_entries = 1;
	// One rewrite entry takes 10 bytes.
	rm->bytes = 10;
	cos_rewrt_table_t *rt = nullptr;
	ASSERT_EQ(0, rts_cos_create_rewrt_table(rm, &rt));
	ASSERT_EQ(0, rts_cos_rewrt_map_ifl(l, rm));
	rts_cos_rewrt_attach(rt, 6, l, 2, 1, 1);
	EXPECT_EQ((V{{37, 1, 0, 6}, {37, 1, 77, 6}}), drain());
	rts_cos_rewrt_change(rt, 6, l, 2, 1, 1);
	EXPECT_EQ((V{{37, 2, 0, 6}, {37, 2, 77, 6}}), drain());
	rts_cos_rewrt_detach(rt, 6, l, 2, 1, 1);
	EXPECT_EQ((V{{37, 3, 77, 6}}), drain());
	rts_cos_rewrt_remove_map(77, 2, 1);
	// Naming no interface selects the table's record, as with class tables.
	rts_cos_rewrt_detach(rt, 6, nullptr, 2, 0, 1);
	EXPECT_EQ((V{{37, 3, 0, 6}}), drain());
	rts_cos_delete_rewrt_table(6);

	std::string f(sizeof(cos_fragmap_msg) + 20 + 64, '\0');
	auto *fm = (cos_fragmap_msg *)f.data();
	fm->tableid = 4;
	fm->num_entries = 1;
	// One fragment map entry takes 20 bytes.
	fm->bytes = 20;
	cos_fragmap_table_t *ft = nullptr;
	ASSERT_EQ(0, rts_cos_create_fragmap_table(fm, &ft));
	ASSERT_EQ(0, rts_cos_fragmap_ifl(l, 4));
	rts_cos_fragmap_attach(l, 4, 1, ft);
	EXPECT_EQ((V{{71, 1, 0, 4}, {71, 1, 77, 4}}), drain());
	rts_cos_fragmap_change(l, 4, 1, ft);
	EXPECT_EQ((V{{71, 2, 0, 4}, {71, 2, 77, 4}}), drain());
	// A count of 0 with no table leaves just the binding's delete.
	rts_cos_fragmap_detach(l, 4, 0, nullptr);
	EXPECT_EQ((V{{71, 3, 77, 4}}), drain());
	rts_cos_fragmap_remove(77);
	rts_cos_fragmap_detach(nullptr, 4, 1, ft);
	EXPECT_EQ((V{{71, 3, 0, 4}}), drain());
	rts_cos_delete_fragmap_table(4);
}

namespace {
// What the listener below returns: 0 accepts a request, and any other value refuses it and comes
// back as the request's result.
int global_answer;
int on_global(void *, int, cos_global_cont_t *)
{
	return global_answer;
}
} // namespace

// The global requests replicate what their listeners took: an add or a
// change a listener refused leaves the record as it was, a refused delete
// keeps the container and its record.
TEST_F(CosIfs, GlobalRequestsReplicateWhatTheListenersTook)
{
	struct ifstate_client *cl = model_client();
	struct socket *so = rts();
	// Sends a whole request through the message handler, unlike the direct calls above. The sizes
	// are 40 for the header, 4 for the fixed fields and 8 per entry: n = 2 gives 60 bytes, with
	// table_len 20.
	auto request = [&](int op, uint16_t n) {
		std::string s(44 + 8 * n, '\0');
		auto *m = (cos_global_msg *)s.data();
		m->hdr.rtm_version = 98;
		m->hdr.rtm_type = 55;
		m->hdr.rtm_op = (uint8_t)op;
		m->hdr.rtm_msglen = (uint32_t)s.size();
		m->hdr.rtm_hdrlen = 40;
		m->table_len = 8u * n + 4;
		m->plp_copy = 1;
		m->num_entries = n;
		struct mbuf mb;
		memset(&mb, 0, sizeof(mb));
		mb.m_data = (caddr_t)s.data();
		mb.m_len = (int)s.size();
		mb.m_flags = M_PKTHDR;
		mb.m_pkthdr.len = (int)s.size();
		struct mbuf *reply = nullptr;
		int r = rts_cosglobalmproc(&mb, &reply, (routecb_t *)so->so_pcb);
		// The request buffer lives on the stack and may be handed back as the reply, so it must
		// not be freed.
		if (reply != nullptr && reply != &mb)
			m_freem(reply);
		return r;
	};
	// Takes one record and returns its address for comparison only, since disposing of a delete
	// may have freed it.
	auto pending = [&] {
		struct ifstate *r = rts_ifstate_get_next(cl);
		if (r != nullptr)
			rts_ifstate_dispose(r, cl);
		return r;
	};
	ASSERT_EQ(1, rts_cos_global_register(0, on_global, nullptr));
	// Runs on every way out, including a failed assertion, so the listener does not stay
	// registered for later tests and the client is closed.
	struct done {
		struct ifstate_client *cl;
		~done()
		{
			rts_cos_global_register(1, on_global, nullptr);
			rts_ifstate_client_close(cl);
		}
	} guard{cl};
	global_answer = 0;
	ASSERT_EQ(0, request(1, 1));
	ASSERT_NE(nullptr, cos_global_cont);
	// Remembered because the change and the delete must reuse this record instead of making
	// another.
	struct ifstate *rec = cos_global_cont->ifstate;
	ASSERT_NE(nullptr, rec) << "an add reported and replicated";
	EXPECT_EQ(rec, pending());
	EXPECT_EQ(nullptr, pending());
	ASSERT_EQ(0, request(2, 2));
	EXPECT_EQ(rec, pending()) << "a change queued again";
	global_answer = 7;
	EXPECT_EQ(7, request(2, 3));
	EXPECT_EQ(nullptr, pending()) << "a refused change is not replicated";
	EXPECT_EQ(7, request(3, 0));
	ASSERT_NE(nullptr, cos_global_cont) << "a refused delete keeps the container";
	EXPECT_EQ(rec, cos_global_cont->ifstate);
	EXPECT_EQ(nullptr, pending());
	global_answer = 0;
	EXPECT_EQ(0, request(3, 0));
	EXPECT_EQ(nullptr, cos_global_cont);
	// The container is gone, but its record was still owed to the client as a delete, so the same
	// address comes back.
	EXPECT_EQ(rec, pending()) << "the delete";
	global_answer = 7;
	EXPECT_EQ(7, request(1, 1));
	// Refusal stops the replication, not the creation: the container exists but has no record.
	ASSERT_NE(nullptr, cos_global_cont);
	EXPECT_EQ(nullptr, cos_global_cont->ifstate) << "a refused add makes no record";
}

namespace {
// A copy of what the listener saw, because the selector itself is gone by the time the request
// returns.
std::vector<uint16_t> selector_seen;
// Runs inside a listener, while the request is still being handled. Clearing first means a request
// without a selector leaves an empty list, not the values of an earlier one.
void see_selector()
{
	routecb_t *rtcb = current_rtcb;
	selector_seen.clear();
	if (rtcb != nullptr && rtcb->rtcb_pfestati != nullptr) {
		auto *v = (const uint16_t *)rtcb->rtcb_pfestati;
		selector_seen.assign(v, v + 3);
	}
}
int red_heard(void *, int, cos_red_profile_t *)
{
	see_selector();
	return 0;
}
int policy_heard(void *, int, cos_policy_t *)
{
	see_selector();
	return 0;
}
} // namespace

// Policy and drop-profile requests run with the forwarding-engine
// statistics selector of their message set (the u16 at 150 and 148, or
// 40 and 38, then the type); it is gone once the request is left, and a
// selector already set is a broken invariant.
TEST_F(CosIfs, PolicyAndProfileRequestsCarryTheStatisticsSelector)
{
	struct socket *so = rts();
	auto *rtcb = (routecb_t *)so->so_pcb;
	// Wraps the string in a stack mbuf and passes it to whichever handler is given, so both
	// request kinds share one path.
	auto call = [&](int (*h)(struct mbuf *, struct mbuf **, routecb_t *), std::string &s) {
		struct mbuf mb;
		memset(&mb, 0, sizeof(mb));
		mb.m_data = (caddr_t)s.data();
		mb.m_len = (int)s.size();
		mb.m_flags = M_PKTHDR;
		mb.m_pkthdr.len = (int)s.size();
		struct mbuf *reply = nullptr;
		return h(&mb, &reply, rtcb);
	};
	auto put16 = [](std::string &s, size_t off, uint16_t v) { memcpy(&s[off], &v, 2); };
	auto put32 = [](std::string &s, size_t off, uint32_t v) { memcpy(&s[off], &v, 4); };
	// Fills the common header: version at 4, type at 5, operation 1 at 6, the whole length at 8
	// and the length of the fixed part at 20.
	auto header = [&](std::string &s, uint8_t ver, uint8_t type, uint16_t fixed) {
		s[4] = (char)ver;
		s[5] = (char)type;
		s[6] = 1;
		put32(s, 8, (uint32_t)s.size());
		put16(s, 20, fixed);
	};
	ASSERT_EQ(1, rts_cos_red_register(0, red_heard, nullptr));
	ASSERT_EQ(1, rts_cos_policy_register(0, policy_heard, nullptr));
	// Unregisters both listeners even when an assertion leaves the test early.
	struct done {
		~done()
		{
			rts_cos_red_register(1, red_heard, nullptr);
			rts_cos_policy_register(1, policy_heard, nullptr);
		}
	} guard;

	// The fixed part is 44 bytes and the single 2-byte entry is padded to 4, which gives 48.
	std::string red(48, '\0');
	header(red, 98, 36, 44);
	put16(red, 32, 3);
	put16(red, 34, 1);
	put16(red, 36, 2);
	// The two selector values differ, so the check also proves their order: the one at 40 comes
	// first, then the one at 38.
	put16(red, 38, 0x2222);
	put16(red, 40, 0x1111);
	ASSERT_EQ(0, call(rts_cosredmproc, red));
	EXPECT_EQ((std::vector<uint16_t>{0x1111, 0x2222, 36}), selector_seen);
	EXPECT_EQ(nullptr, rtcb->rtcb_pfestati);

	ifl(77);
	// A fixed part of 152 bytes and one 56-byte entry.
	std::string pol(152 + 56, '\0');
	header(pol, 99, 35, 152);
	put32(pol, 32, 42);
	put32(pol, 40, 0xffffffff);
	put32(pol, 44, 77);
	put32(pol, 48, 0xffffffff);
	put32(pol, 132, 1);
	put32(pol, 140, 56);
	put16(pol, 148, 0x4444);
	put16(pol, 150, 0x3333);
	ASSERT_EQ(0, call(rts_cospolicymproc, pol));
	EXPECT_EQ((std::vector<uint16_t>{0x3333, 0x4444, 35}), selector_seen);
	EXPECT_EQ(nullptr, rtcb->rtcb_pfestati);

	uint16_t stale[3] = {1, 2, 3};
	rtcb->rtcb_pfestati = stale;
	red[6] = 4;
	// Caught by hand, as the panic's text is checked for both the broken condition and the source
	// path.
	try {
		call(rts_cosredmproc, red);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_NE(std::string::npos, std::string(p.what()).find("current_rtcb->rtcb_pfestati == NULL"));
		EXPECT_NE(std::string::npos, std::string(p.what()).find("sys/netrtsock/rtsock_cos_msg"));
	}
	// The exception skipped the handler's own clean-up, so both pointers are reset here; one of
	// them refers to a local array.
	rtcb->rtcb_pfestati = nullptr;
	current_rtcb = nullptr;
}

namespace {
int stub_info(struct ifstate **, void *, void *)
{
	return 0;
}
// Only the info method is filled in, and it reports an empty summary; these types serve as parents
// to wait for and nothing else.
const struct ifstate_methods stub_methods = {nullptr, nullptr, nullptr, nullptr, stub_info,
					     nullptr, nullptr, nullptr, nullptr};
} // namespace

// Policers, shapers and bindings wait for their interface's pending
// record, a device-level policy for its device's pending add; once the
// client has taken those, only the global record is left to wait for.
TEST_F(CosIfs, ObjectsWaitForTheirInterfaceOrDevice)
{
	ifstest::register_model_types(&stub_methods, &stub_methods);
	struct ifstate_client *cl = model_client();
	ifl_t *l = ifl(77);
	// Makes a record that stands for an interface or device the client has not yet taken, and
	// stores it through the given slot.
	auto pending_record = [](struct ifstate **slot) {
		auto *r = (struct ifstate *)malloc(sizeof(struct ifstate), M_IFSTATE, M_WAITOK | M_ZERO);
		EXPECT_EQ(0, rts_ifstate_new(r, ifstest::kParentType, slot, nullptr, 0, 0));
		return r;
	};
	struct ifstate *lrec = pending_record(&l->ifl_ifstate);
	struct ifstate *drec = pending_record(&dev->ifd_ifstate);
	// A device-level policy finds its device by index, so the device has to be in this table.
	ASSERT_EQ(0, ift_insert(&ifdevtable, dev.get(), dev->ifd_index));

	cos_polshape_msg pm{};
	pm.bwidth = 10;
	cos_shaper_t *sh = nullptr;
	cos_policer_t *po = nullptr;
	ASSERT_EQ(0, rts_cos_create_shaper_table(l, &pm, &sh));
	ASSERT_EQ(0, rts_cos_create_policer_table(l, &pm, &po));
	rts_cos_shaper_ifstate_attach(sh);
	rts_cos_policer_ifstate_attach(po);
	cos_class_table_t *t = make_class(12, 3, 1);
	rts_cos_class_table_ifstate_attach(t);
	bind_class(77, 3, 12);
	rts_cos_class_iflmap_ifstate_attach(l, 12, 3);
	std::string s(sizeof(cos_policy_msg) + 56 + 64, '\0');
	auto *m = (cos_policy_msg *)s.data();
	m->policy_id = 9;
	m->ifdidx = dev->ifd_index;
	// The device is named and the unit is not, which makes the policy wait for the device's
	// record.
	m->iflidx = 0xffffffff;
	m->vcidx = 0xffffffff;
	m->num_entries = 1;
	cos_policy_t *p = nullptr;
	ASSERT_EQ(0, rts_cos_create_policy_table(m, &p));
	rts_cos_policy_ifstate_attach(p);

	const struct ifstate_methods *sm = methods(sh->ifstate), *pm2 = methods(po->ifstate),
				     *polm = methods(p->ifstate);
	cosinfo_t *ci = rts_cos_get_cosinfo(77);
	ASSERT_NE(nullptr, ci);
	// The ordering methods take the address of the record pointer, so the binding's own slot is
	// looked up.
	struct ifstate **bslot = &ci->class_map[3].ifstate;
	const struct ifstate_methods *bindm = methods(*bslot);
	EXPECT_EQ(lrec, sm->get_parent(cl, &sh->ifstate));
	EXPECT_EQ(lrec, pm2->get_parent(cl, &po->ifstate));
	EXPECT_EQ(lrec, bindm->get_parent(cl, bslot)) << "the interface before the table";
	EXPECT_EQ(drec, polm->get_parent(cl, &p->ifstate));
	// The client takes the interface and the device.
	for (struct ifstate *r : {lrec, drec})
		rts_ifstate_dispose(r, cl);
	EXPECT_EQ(nullptr, sm->get_parent(cl, &sh->ifstate));
	EXPECT_EQ(nullptr, pm2->get_parent(cl, &po->ifstate));
	EXPECT_EQ(t->ifstate, bindm->get_parent(cl, bslot)) << "then the table's add";
	EXPECT_EQ(nullptr, polm->get_parent(cl, &p->ifstate));
	// A pending change holds what waits on the interface, while a device
	// holds its policies only until its add is taken.
	void *tail = nullptr;
	rts_ifstate_chg(lrec, &tail, 0);
	rts_ifstate_chg(drec, &tail, 0);
	EXPECT_EQ(lrec, sm->get_parent(cl, &sh->ifstate));
	EXPECT_EQ(nullptr, polm->get_parent(cl, &p->ifstate));

	rts_ifstate_client_close(cl);
	rts_ifstate_selective_del(lrec, ifstate_all_clients_mask, 1);
	rts_ifstate_selective_del(drec, ifstate_all_clients_mask, 1);
	// The fixture frees the device later, so the table must not keep pointing at it.
	ift_remove(&ifdevtable, dev->ifd_index);
}

// Neighbouring drop-profile ids still come in ascending order before the
// policy naming them; a binding waits for its table's add only, not for
// a change of the table queued after it; a global container attached a
// second time is a change, with nothing said.
TEST_F(CosIfs, OrderingEdges)
{
	struct socket *so = ifstate_socket();
	make_global();
	// Cleared here so that whatever is found on the console comes from the two attaches.
	fake::console.clear();
	rts_cos_global_ifstate_attach(cos_global_cont);
	rts_cos_global_ifstate_attach(cos_global_cont);
	EXPECT_EQ(std::string::npos, fake::console.find("Failed to allocate ifstate")) << fake::console;
	// Ids 5 and 4 are named in descending order and attached in that order too, yet 4 must arrive
	// first.
	cos_policy_t *p = make_policy(78, {{5, 4, 0, 0, 0, 0, 0, 0}});
	rts_cos_policy_attach(p);
	cos_red_profile_t *r5 = make_red(5, 1), *r4 = make_red(4, 1);
	rts_cos_red_attach(r5);
	rts_cos_red_attach(r4);
	cos_class_table_t *t12 = make_class(12, 3, 1);
	rts_cos_class_attach(nullptr, 12, 3, 1, t12);
	std::vector<std::vector<uint32_t>> want = {
	    {36, 1, 4, 0}, {36, 1, 5, 0}, {35, 1, 42, 0}, {34, 1, 0, 12}};
	for (auto &w : want) {
		std::string m = receive(so);
		ASSERT_FALSE(m.empty());
		std::vector<uint32_t> k = key(m);
		if (w[0] == 36)
			k[2] &= 0xffff, k[3] = 0;
		EXPECT_EQ(w, k);
	}
	EXPECT_EQ("", receive(so));
	bind_class(78, 3, 12);
	// The table's add has already been received, so the binding is free to go ahead of the table
	// change queued after it.
	rts_cos_class_attach(ifl(78), 12, 3, 0, nullptr);
	rts_cos_class_change(nullptr, 12, 3, 1, t12);
	std::vector<std::vector<uint32_t>> then = {{34, 1, 78, 12}, {34, 2, 0, 12}};
	for (auto &w : then) {
		std::string m = receive(so);
		ASSERT_FALSE(m.empty());
		EXPECT_EQ(w, key(m));
	}
	EXPECT_EQ("", receive(so));
	// All eight ids named, the smallest last: profile 1, then 9, then the
	// policy. Then a policy waits for its profile's add only, not for a
	// change queued after it.
	cos_policy_t *p2 = make_policy(79, {{9, 9, 9, 9, 9, 9, 9, 1}});
	rts_cos_policy_attach(p2);
	cos_red_profile_t *r9 = make_red(9, 1), *r1 = make_red(1, 1);
	rts_cos_red_attach(r9);
	rts_cos_red_attach(r1);
	cos_policy_t *p3 = make_policy(80, {{4, 0, 0, 0, 0, 0, 0, 0}});
	rts_cos_policy_attach(p3);
	// Profile 4 was added long before, so this change must not hold back the policy that names it.
	rts_cos_red_change(r4);
	// The two rows with 42 are the policies of units 79 and 80, which share an id.
	std::vector<std::vector<uint32_t>> last = {
	    {36, 1, 1, 0}, {36, 1, 9, 0}, {35, 1, 42, 0}, {35, 1, 42, 0}, {36, 2, 4, 0}};
	for (auto &w : last) {
		std::string m = receive(so);
		ASSERT_FALSE(m.empty());
		std::vector<uint32_t> k = key(m);
		if (w[0] == 36)
			k[2] &= 0xffff, k[3] = 0;
		EXPECT_EQ(w, k);
	}
	EXPECT_EQ("", receive(so));
}

// A policy's FPC slot comes from its unit's device, else from its own
// device, else it is 0: in the live summary and in the key its delete keeps.
TEST_F(CosIfs, PolicySlotFromUnitOrDevice)
{
	ASSERT_EQ(0, ift_insert(&ifdevtable, dev.get(), dev->ifd_index));
	ifl(501);
	// One case for each source of the slot. The value 0xffffffff means no unit, and -1 means no
	// device.
	struct Row {
		const char *what;
		uint32_t iflidx;
		int32_t ifdidx;
		uint8_t slot;
	} const rows[] = {
	    {"by its unit", 501, -1, (uint8_t)cos_ifs_device.slot},
	    {"by its device", 0xffffffffu, (int32_t)dev->ifd_index, (uint8_t)cos_ifs_device.slot},
	    {"neither", 0xffffffffu, -1, 0},
	};
	struct ifstate_client *cl = model_client();
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		cos_policy_t p{};
		p.iflidx = r.iflidx;
		p.ifdidx = r.ifdidx;
		p.vcidx = 0xffffffffu;
		p.policy_id = 7;
		rts_cos_policy_ifstate_attach(&p);
		struct ifstate *rec = p.ifstate;
		ASSERT_NE(rec, nullptr);
		std::string live = summary(rec, &p.ifstate);
		// The live summary is 108 bytes long and holds the slot in byte 12, at the same place as
		// in the summary after the delete.
		ASSERT_EQ(live.size(), 108u);
		EXPECT_EQ((uint8_t)live[12], r.slot) << "live";
		take_all(cl);
		rts_cos_policy_ifstate_detach(&p);
		// No slot pointer is given, so the FPC slot must have been saved in the record when the
		// policy was detached.
		std::string gone = summary(rec, nullptr);
		EXPECT_EQ((uint8_t)gone[12], r.slot) << "after the delete";
		take_all(cl);
	}
	rts_ifstate_client_close(cl);
	// The handle refers to a closed client and is dropped.
	model_owner = nullptr;
	ift_remove(&ifdevtable, dev->ifd_index);
}

// Every kind's ordering gives nothing for an object that is gone.
TEST_F(CosIfs, NoOrderingForAGoneObject)
{
	struct ifstate_client *cl = model_client();
	// The types the socket client follows, apart from 29.
	for (int t : {9, 10, 11, 12, 13, 14, 15, 16, 17, 37, 38}) {
		const struct ifstate_methods *m = rts_ifstate_registry[t].ire_methods;
		ASSERT_NE(m, nullptr) << t;
		ASSERT_NE(m->get_parent, nullptr) << t;
		// An object can be gone in two ways: no slot at all, or a slot whose record pointer is
		// null. Both must give no parent.
		struct ifstate *none = nullptr;
		EXPECT_EQ(nullptr, m->get_parent(cl, nullptr)) << t;
		EXPECT_EQ(nullptr, m->get_parent(cl, &none)) << t;
	}
	rts_ifstate_client_close(cl);
	model_owner = nullptr;
}

// A global container without its table is not replicated, and ordering a
// record while no container exists says so and goes on.
TEST_F(CosIfs, GlobalRecordMissingIsSaid)
{
	struct ifstate_client *cl = model_client();
	// Zeroed, so it has no queue table; attach reports that and returns without a record.
	cos_global_cont_t bare{};
	fake::console.clear();
	rts_cos_global_ifstate_attach(&bare);
	EXPECT_EQ(nullptr, bare.ifstate);
	EXPECT_NE(std::string::npos,
		  fake::console.find("rts_cos_global_ifstate_attach: No fcq table in global container"));
	// The second half needs the global container to be absent; attaching the bare local one must
	// not have installed it.
	ASSERT_EQ(nullptr, cos_global_cont);
	cos_red_profile_t *r = make_red(4, 1);
	rts_cos_red_attach(r);
	// Cleared after the attach, so the message can only come from the ordering call.
	fake::console.clear();
	// A missing container gives no parent, so the profile is not held back forever by a record
	// that does not exist.
	EXPECT_EQ(nullptr, methods(r->ifstate)->get_parent(cl, &r->ifstate));
	EXPECT_NE(std::string::npos,
		  fake::console.find("rts_cos_global_depend: Missing forwarding class to queue container!"));
	rts_ifstate_client_close(cl);
}
