// A family's filter-application blob names filters its replication record
// depends on: a client that has a named filter's add still to read gets
// that filter first. The blob bytes are typed here in their wire form
// (16-bit big-endian element headers), apart from the codec.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dfw_ref.h"
#include "idl/idl_gen.h"
#include "ifstate_fixture.h"
#include "mbuf_fixture.h"
#include "net/filter/dfw.h"
#include "net/if/if_var.h"
#include "netrtsock/feature/rtsock_dfw.h"
#include "netrtsock/if/rtsock_if.h"

extern "C" int rts_dfwmproc(void *body, struct mbuf **replies, routecb_t *rtcb);

namespace {

using Bytes = std::vector<uint8_t>;

// One element of the 16-bit form: number, length, value, zero padding.
void elem(Bytes &b, uint16_t num, const Bytes &v)
{
	b.push_back(uint8_t(num >> 8));
	b.push_back(uint8_t(num));
	b.push_back(uint8_t(v.size() >> 8));
	b.push_back(uint8_t(v.size()));
	b.insert(b.end(), v.begin(), v.end());
	while (b.size() % 4)
		b.push_back(0);
}

Bytes be32s(std::initializer_list<uint32_t> vs)
{
	Bytes out;
	for (uint32_t v : vs)
		for (int s = 24; s >= 0; s -= 8)
			out.push_back(uint8_t(v >> s));
	return out;
}

const DfwCheckCase &image(const char *name)
{
	for (unsigned i = 0; i < dfw_check_ncases; i++)
		if (strcmp(dfw_check_cases[i].name, name) == 0)
			return dfw_check_cases[i];
	ADD_FAILURE() << "no image " << name;
	return dfw_check_cases[0];
}

struct IffBlob : ::testing::Test {
	routecb_t rtcb{};
	struct mbuf *replies = nullptr;
	struct ifstate_client *cl = nullptr;
	void SetUp() override
	{
		ifstest::start_library();
		kfix::enter();
		kfix::mbufs();
		if (rts_ifstate_registry[RTS_IFSTATE_IFF].ire_methods == nullptr)
			rts_if_ifstate_init(nullptr);
		void *owner = nullptr;
		ASSERT_EQ(0, rts_ifstate_client_open(&owner, ifstest::kModelClientType,
						     (1ULL << RTS_IFSTATE_IFF) |
							 (1ULL << RTS_DFW_IFSTATE_TYPE),
						     0, 0, 0, 0, "blob", 0xffff));
		cl = (struct ifstate_client *)owner;
	}
	void TearDown() override
	{
		for (struct ifstate *r; cl != nullptr && (r = rts_ifstate_get_next(cl)) != nullptr;)
			rts_ifstate_dispose(r, cl);
		if (cl != nullptr)
			rts_ifstate_client_close(cl);
		for (uint32_t i = 1; i < 0xffff; i++)
			if (dfw_lookup(i) != nullptr)
				dfw_request(3, 2, i, nullptr, nullptr, nullptr, nullptr);
		rts_free_mbuf_pktlist(replies);
		kfix::leave();
	}
	// Installs a filter at index through the filter message.
	void install(uint32_t index)
	{
		const DfwCheckCase &c = image("cnt_v1");
		dfw_msg m{};
		m.dfwm_hdr.rtm_op = 1;
		m.dfwm_af = 2;
		m.dfwm_index = index;
		m.dfwm_total_len = c.len;
		m.dfwm_data = {const_cast<uint8_t *>(c.img), c.len};
		ASSERT_EQ(0, rts_dfwmproc(&m, &replies, &rtcb));
		ASSERT_NE(nullptr, dfw_lookup(index));
		ASSERT_NE(nullptr, dfw_lookup(index)->dfw_ifstate);
	}
};

TEST_F(IffBlob, NamedFilterIsTheFamilysParent)
{
	install(41);
	install(42);
	struct ifstate *rec41 = dfw_lookup(41)->dfw_ifstate;
	struct ifstate *rec42 = dfw_lookup(42)->dfw_ifstate;
	ifd_t d{};
	strcpy(d.ifd_name, "qvtb0");
	ifl_t l{};
	l.ifl_dev = &d;
	iff_t f{};
	f.iff_ifl = &l;
	f.iff_af = 2;
	f.iff_table_id = 0xfff0; // no such table
	const struct ifstate_methods *m = rts_ifstate_registry[RTS_IFSTATE_IFF].ire_methods;
	struct Row {
		const char *what;
		Bytes blob;
		struct ifstate *want;
	};
	Bytes in_only, out_only, twice, skips, none, both, two_in;
	elem(in_only, 1, be32s({0, 41}));
	elem(in_only, 3, {});
	elem(out_only, 1, {});
	elem(out_only, 2, be32s({41})); // an even number names nothing
	elem(out_only, 3, be32s({99, 42}));
	elem(twice, 1, be32s({41}));
	elem(twice, 1, be32s({41})); // a repeat without a map fails the decode
	elem(both, 1, be32s({41}));
	elem(both, 3, be32s({42}));
	elem(two_in, 1, be32s({42, 41}));
	elem(skips, 5, {1, 2, 3});
	elem(skips, 1, be32s({0, 77}));
	std::vector<Row> rows = {{"element 1, zero skipped", in_only, rec41},
				 {"element 3, unknown index skipped", out_only, rec42},
				 {"a blob that does not decode", twice, nullptr},
				 {"no filter found", skips, nullptr},
				 {"no blob", none, nullptr},
				 {"element 1 before element 3", both, rec41},
				 {"the first pending item of a list", two_in, rec42}};
	for (Row &r : rows) {
		SCOPED_TRACE(r.what);
		f.iff_filter_blob = r.blob.empty() ? nullptr : r.blob.data();
		f.iff_filter_blob_len = (uint32_t)r.blob.size();
		EXPECT_EQ(r.want, m->get_parent(cl, &f.iff_ifstate));
	}
	// Once the client has read the filters' adds they are no parents.
	for (struct ifstate *r; (r = rts_ifstate_get_next(cl)) != nullptr;)
		rts_ifstate_dispose(r, cl);
	f.iff_filter_blob = in_only.data();
	f.iff_filter_blob_len = (uint32_t)in_only.size();
	EXPECT_EQ(nullptr, m->get_parent(cl, &f.iff_ifstate));
}

} // namespace
