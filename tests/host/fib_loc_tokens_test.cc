// FIB localization's fabric tokens: reserved by the master and reused,
// taken over by a replica from the master's values, refused where the
// role does not allow it, released without leaking a half-made pair, and
// carried in and out of the system-configuration record's buffers.

#include <gtest/gtest.h>

#include "net/route/fib_loc.h"
#include "rnh_fixture.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

struct FibLocTokens : rnhfix::State {
	void SetUp() override
	{
		rnhfix::State::SetUp();
		fib_loc_config_init();
	}
	void TearDown() override
	{
		qvt_kernel_caps[QVT_CAP_MASTER] = 0;
		fib_loc_config_init();
		rnhfix::State::TearDown();
	}
	static void role(bool master, bool replica)
	{
		qvt_kernel_caps[QVT_CAP_MASTER] = master;
		qvt_kernel_caps[QVT_CAP_IS_REP0] = replica;
	}
	// An index is free when a next hop can take it.
	static bool index_free(uint32_t idx)
	{
		rnh_t h = {};
		if (rnh_index_alloc(&h, idx, NHID_RANGE_REGULAR) != 0)
			return false;
		nhid_remove_idx(idx);
		return true;
	}
	static uint32_t idx(uint32_t n) { return nhid_get_public_base() + n; }
};

TEST_F(FibLocTokens, MasterReservesOnceAndTheIndexesNameNoNextHop)
{
	role(true, false);
	struct fib_loc_res_tokens_t *t = fib_loc_get_res_tokens();
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->reserved, 1);
	uint32_t a = t->tokens[0], b = t->tokens[1];
	EXPECT_NE(a, 0u);
	EXPECT_NE(b, 0u);
	EXPECT_NE(a, b);
	EXPECT_EQ(nhid_lookup_idx(a), nullptr);
	EXPECT_FALSE(index_free(a)) << "taken, though it names nothing";
	EXPECT_FALSE(index_free(b));
	ASSERT_EQ(fib_loc_get_res_tokens(), t);
	EXPECT_EQ(t->tokens[0], a) << "the getter reuses the pair";
	EXPECT_EQ(t->tokens[1], b);
	// Reserving again lets the old pair go rather than leaking it.
	ASSERT_EQ(fib_loc_reserve_tokens(nullptr), 0);
	uint32_t now[2] = {t->tokens[0], t->tokens[1]};
	for (uint32_t old : {a, b})
		if (old != now[0] && old != now[1]) {
			EXPECT_TRUE(index_free(old));
		}
}

TEST_F(FibLocTokens, RolesAndValuesDecideWhatIsReserved)
{
	struct Row {
		const char *what;
		bool master, replica;
		bool with_values;
		uint32_t v0, v1;
		int err;
	} rows[] = {
	    {"allocating on a backup", false, false, false, 0, 0, EINVAL},
	    {"replicating on a master", true, false, true, idx(11), idx(12), EINVAL},
	    {"a zero first token", false, true, true, 0, idx(12), EINVAL},
	    {"a zero second token", false, true, true, idx(11), 0, EINVAL},
	    {"the master's pair", false, true, true, idx(11), idx(12), 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		role(r.master, r.replica);
		uint32_t v[2] = {r.v0, r.v1};
		EXPECT_EQ(fib_loc_reserve_tokens(r.with_values ? v : nullptr), r.err);
		EXPECT_EQ(fib_loc_res_tokens.reserved, r.err == 0);
		if (r.err == 0) {
			EXPECT_EQ(fib_loc_res_tokens.tokens[0], r.v0);
			EXPECT_EQ(fib_loc_res_tokens.tokens[1], r.v1);
		} else if (r.v0 != 0) {
			role(false, false);
			EXPECT_TRUE(index_free(r.v0)) << "a half-made pair is given back";
		}
	}
	// A taken value fails the whole pair and gives the first back.
	role(false, true);
	fib_loc_config_init();
	rnh_t holder = {};
	ASSERT_EQ(rnh_index_alloc(&holder, idx(22), NHID_RANGE_REGULAR), 0);
	uint32_t v[2] = {idx(21), idx(22)};
	EXPECT_NE(fib_loc_reserve_tokens(v), 0);
	EXPECT_EQ(fib_loc_res_tokens.reserved, 0);
	role(false, false);
	EXPECT_TRUE(index_free(idx(21)));
	nhid_remove_idx(idx(22));
}

TEST_F(FibLocTokens, RemovalOnlyOnAPlainBackup)
{
	role(true, false);
	ASSERT_NE(fib_loc_get_res_tokens(), nullptr);
	uint32_t a = fib_loc_res_tokens.tokens[0];
	fib_loc_remove_tokens();
	EXPECT_EQ(fib_loc_res_tokens.reserved, 1) << "kept on the master";
	role(false, true);
	fib_loc_remove_tokens();
	EXPECT_EQ(fib_loc_res_tokens.reserved, 1) << "kept on a replica";
	role(false, false);
	fib_loc_remove_tokens();
	EXPECT_EQ(fib_loc_res_tokens.reserved, 0);
	EXPECT_TRUE(index_free(a));
	fib_loc_remove_tokens();   // nothing reserved: nothing happens
}

TEST_F(FibLocTokens, SystemConfigurationRecordCarriesThePair)
{
	struct fib_loc_sysconf_tokens rec = {7, (uint32_t *)&rec};
	struct mbuf *chain = m_get(M_WAITOK, MT_DATA);
	chain->m_len = 10;
	role(true, false);
	fib_loc_sysconf_tokens_get(&rec, &chain);
	EXPECT_EQ(rec.st_count, 0u) << "nothing reserved";
	EXPECT_EQ(rec.st_tokens, nullptr);

	ASSERT_NE(fib_loc_get_res_tokens(), nullptr);
	fib_loc_sysconf_tokens_get(&rec, &chain);
	ASSERT_EQ(rec.st_count, 2u);
	EXPECT_EQ((uint8_t *)rec.st_tokens, mtod(chain, uint8_t *) + 10) << "in the first buffer";
	EXPECT_EQ(chain->m_len, 18);
	EXPECT_EQ(rec.st_tokens[0], fib_loc_res_tokens.tokens[0]);
	EXPECT_EQ(rec.st_tokens[1], fib_loc_res_tokens.tokens[1]);
	uint32_t sent[2] = {rec.st_tokens[0], rec.st_tokens[1]};

	chain->m_len = MLEN;   // full: a new buffer joins the chain
	struct fib_loc_sysconf_tokens rec2 = {};
	fib_loc_sysconf_tokens_get(&rec2, &chain);
	ASSERT_EQ(rec2.st_count, 2u);
	ASSERT_NE(chain->m_next, nullptr);
	EXPECT_EQ((uint8_t *)rec2.st_tokens, mtod(chain->m_next, uint8_t *));
	EXPECT_EQ(chain->m_next->m_len, 8);

	// The backup takes the master's pair from the record.
	role(true, false);
	fib_loc_config_init();   // the indexes stay taken here, as on the master
	role(false, true);
	struct fib_loc_sysconf_tokens in = {2, sent};
	nhid_remove_idx(sent[0]);
	nhid_remove_idx(sent[1]);
	fib_loc_sysconf_tokens_set(&in);
	ASSERT_EQ(fib_loc_res_tokens.reserved, 1);
	EXPECT_EQ(fib_loc_res_tokens.tokens[0], sent[0]);
	EXPECT_EQ(fib_loc_res_tokens.tokens[1], sent[1]);
	fib_loc_sysconf_tokens_set(&in);   // the same pair again: kept as it is
	EXPECT_EQ(fib_loc_res_tokens.tokens[0], sent[0]);
	struct fib_loc_sysconf_tokens odd = {3, sent}, none = {0, nullptr};
	fib_loc_sysconf_tokens_set(&odd);
	fib_loc_sysconf_tokens_set(&none);
	EXPECT_EQ(fib_loc_res_tokens.reserved, 1);
	EXPECT_EQ(fib_loc_res_tokens.tokens[1], sent[1]);
	m_freem(chain);
}

// A buffer with exactly eight bytes of room takes the pair, and a packet's
// length counts them; a backup takes another pair from the master, and a
// record of an odd count changes nothing and says so.
TEST_F(FibLocTokens, RecordRoomAndReplacedPairs)
{
	role(true, false);
	ASSERT_NE(fib_loc_get_res_tokens(), nullptr);
	struct mbuf *chain = m_gethdr(M_WAITOK, MT_DATA);
	chain->m_len = (int)m_trailingspace(chain) - 8 + chain->m_len;
	chain->m_pkthdr.len = chain->m_len;
	int len0 = chain->m_pkthdr.len;
	struct fib_loc_sysconf_tokens rec = {};
	fib_loc_sysconf_tokens_get(&rec, &chain);
	ASSERT_EQ(rec.st_count, 2u);
	EXPECT_EQ(chain->m_next, nullptr) << "eight bytes of room are enough";
	EXPECT_EQ(chain->m_pkthdr.len, len0 + 8);
	fib_loc_sysconf_tokens_get(&rec, &chain);
	ASSERT_NE(chain->m_next, nullptr);
	EXPECT_EQ(chain->m_pkthdr.len, len0 + 16) << "a new buffer counts in the packet too";
	m_freem(chain);

	role(true, false);
	fib_loc_config_init();
	role(false, true);
	uint32_t a[2] = {idx(901), idx(902)}, b[2] = {idx(903), idx(904)};
	struct fib_loc_sysconf_tokens in = {2, a};
	fib_loc_sysconf_tokens_set(&in);
	ASSERT_EQ(fib_loc_res_tokens.reserved, 1);
	ASSERT_EQ(fib_loc_res_tokens.tokens[0], a[0]);
	in.st_tokens = b;
	fib_loc_sysconf_tokens_set(&in);
	EXPECT_EQ(fib_loc_res_tokens.tokens[0], b[0]) << "another pair replaces the old";
	EXPECT_EQ(fib_loc_res_tokens.tokens[1], b[1]);
	EXPECT_TRUE(index_free(a[0]));
	int saved = configured_log_level;
	configured_log_level = LOG_DEBUG;
	fake::console.clear();
	struct fib_loc_sysconf_tokens odd = {3, a}, none = {0, nullptr};
	fib_loc_sysconf_tokens_set(&none);
	EXPECT_EQ(fake::console, "");
	fib_loc_sysconf_tokens_set(&odd);
	EXPECT_NE(fake::console.find("unexpected number of tokens (3)"), std::string::npos);
	configured_log_level = saved;
	EXPECT_EQ(fib_loc_res_tokens.tokens[0], b[0]);
	EXPECT_EQ(fib_loc_res_tokens.tokens[1], b[1]);
	role(false, false);
	fib_loc_remove_tokens();
}

} // namespace
