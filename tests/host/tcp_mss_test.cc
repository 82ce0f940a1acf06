// Per-table MSS settings: the use counts of a (peer, MSS) pair, the
// listener's mark and the tree's life, separate ports, a table's delete,
// the name limit and the connection scope.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"
#include "net/route/rt_table.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/socketvar.h"

namespace {

struct Listener {
	struct socket so {};
	struct inpcb inp {};
	struct tcpcb tp {};
	explicit Listener(uint16_t port, uint16_t lr = 0)
	{
		so.so_lr_id = lr;
		inp.inp_socket = &so;
		inp.inp_lport = port;
		tp.t_inpcb = &inp;
	}
};

std::vector<uint8_t> rec(uint32_t addr, uint16_t mss, uint16_t op, uint16_t scope,
			 const std::string &name = "default")
{
	std::vector<uint8_t> r(11 + name.size() + 1, 0);
	memcpy(r.data(), &addr, 4);
	memcpy(r.data() + 4, &mss, 2);
	memcpy(r.data() + 6, &op, 2);
	memcpy(r.data() + 8, &scope, 2);
	r[10] = (uint8_t)(name.size() + 1);
	memcpy(r.data() + 11, name.data(), name.size());
	return r;
}

int set(Listener &l, const std::vector<uint8_t> &r)
{
	return tcpmss_set_mssinfo(&l.tp, r.data(), (int)r.size());
}

const uint32_t PEER = 0x0100000a, OTHER = 0x0200000a;

// Blocks taken and not given back (nothing else allocates here).
int held()
{
	return fake::malloc_calls - fake::free_calls;
}

struct TcpMss : ::testing::Test {
	void SetUp() override { kfix::enter(); }
};

TEST_F(TcpMss, UseCountsAndTheListenersMark)
{
	Listener l(179);
	ASSERT_EQ(set(l, rec(PEER, 1200, 1, 2)), 0);
	EXPECT_EQ(l.tp.table_mss, 0xffff);
	ASSERT_EQ(set(l, rec(PEER, 1200, 1, 2)), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "default", PEER, 179, 0), 1200);
	EXPECT_EQ(tcpmss_get_mss_value(2, "default", OTHER, 179, 0), 0);
	EXPECT_EQ(set(l, rec(PEER, 999, 2, 2)), 0);   // another MSS: nothing
	EXPECT_EQ(tcpmss_get_mss_value(2, "default", PEER, 179, 0), 1200);
	EXPECT_EQ(set(l, rec(PEER, 1200, 2, 2)), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "default", PEER, 179, 0), 1200);
	EXPECT_EQ(l.tp.table_mss, 0xffff);
	EXPECT_EQ(set(l, rec(PEER, 1200, 2, 2)), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "default", PEER, 179, 0), 0);
	EXPECT_EQ(l.tp.table_mss, 0);
	// Change takes the new MSS; a delete without settings is fine.
	ASSERT_EQ(set(l, rec(PEER, 1000, 1, 2)), 0);
	EXPECT_EQ(set(l, rec(PEER, 900, 3, 2)), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "default", PEER, 179, 0), 900);
	EXPECT_EQ(set(l, rec(PEER, 900, 2, 2)), 0);
	EXPECT_EQ(set(l, rec(PEER, 900, 2, 2)), 0);
	EXPECT_EQ(set(l, rec(PEER, 900, 4, 2)), EINVAL);
	EXPECT_EQ(set(l, rec(PEER, 900, 1, 3)), EINVAL);
	// Operation and scope are 16-bit words: a high byte makes them unknown.
	EXPECT_EQ(set(l, rec(PEER, 900, 0x101, 2)), EINVAL);
	EXPECT_EQ(set(l, rec(PEER, 900, 1, 0x102)), EINVAL);
	EXPECT_EQ(set(l, rec(PEER, 900, 0x102, 1)), EINVAL);
	EXPECT_EQ(tcpmss_get_mss_value(2, "default", PEER, 179, 0), 0);
	// The record is at least its fixed part and a name's NUL.
	auto shortrec = rec(PEER, 900, 1, 2, "");
	EXPECT_EQ(tcpmss_set_mssinfo(&l.tp, shortrec.data(), 11), EINVAL);
}

// The use count is a byte: the add past 255 is refused and the entry
// then needs exactly 255 deletes.
TEST_F(TcpMss, UseCountStopsAtItsByte)
{
	Listener l(180);
	for (int i = 0; i < 255; i++)
		ASSERT_EQ(set(l, rec(PEER, 1300, 1, 2)), 0) << i;
	EXPECT_EQ(set(l, rec(PEER, 1300, 1, 2)), ENOMEM);
	for (int i = 0; i < 254; i++)
		ASSERT_EQ(set(l, rec(PEER, 1300, 2, 2)), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "default", PEER, 180, 0), 1300);
	ASSERT_EQ(set(l, rec(PEER, 1300, 2, 2)), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "default", PEER, 180, 0), 0);
	EXPECT_EQ(l.tp.table_mss, 0);
}

TEST_F(TcpMss, PortsAndTablesAreApart)
{
	Listener a(179), b(646), c(179, 3);
	ASSERT_EQ(set(a, rec(PEER, 1100, 1, 2, "red")), 0);
	ASSERT_EQ(set(b, rec(PEER, 1300, 1, 2, "red")), 0);
	ASSERT_EQ(set(a, rec(PEER, 1400, 1, 2, "blue")), 0);
	ASSERT_EQ(set(c, rec(PEER, 1500, 1, 2, "red")), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "red", PEER, 179, 0), 1100);
	EXPECT_EQ(tcpmss_get_mss_value(2, "red", PEER, 646, 0), 1300);
	EXPECT_EQ(tcpmss_get_mss_value(2, "red", PEER, 179, 3), 1500);
	// Deleting table red of logical router 0 takes both ports' settings,
	// leaves blue and the other router's red.
	rtb_t red{};
	red.rtb_af = 2;
	red.rtb_lrid = 0;
	strlcpy(red.rtb_name, "red", sizeof red.rtb_name);
	EXPECT_EQ(tcpmss_rtb_aux_delete(&red), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "red", PEER, 179, 0), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "red", PEER, 646, 0), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "blue", PEER, 179, 0), 1400);
	EXPECT_EQ(tcpmss_get_mss_value(2, "red", PEER, 179, 3), 1500);
	// Removing a's last node while another node shares its router and
	// port keeps the mark.
	ASSERT_EQ(set(a, rec(PEER, 1100, 1, 2, "green")), 0);
	EXPECT_EQ(set(a, rec(PEER, 1100, 2, 2, "green")), 0);
	EXPECT_EQ(a.tp.table_mss, 0xffff);
	EXPECT_EQ(set(a, rec(PEER, 1400, 2, 2, "blue")), 0);
	EXPECT_EQ(set(c, rec(PEER, 1500, 2, 2, "red")), 0);
	EXPECT_EQ(c.tp.table_mss, 0);
	EXPECT_EQ(set(b, rec(PEER, 1300, 2, 2, "red")), 0);   // already gone: nothing
}

// Keys compare whole: a name that begins another is a table of its own,
// and a listener's mark stays only while a node of its own router and
// port (all 16 bits of it) is left.
TEST_F(TcpMss, KeysCompareWholeFields)
{
	Listener l(22);
	ASSERT_EQ(set(l, rec(PEER, 700, 1, 2, "ab")), 0);
	ASSERT_EQ(set(l, rec(PEER, 600, 1, 2, "a")), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "a", PEER, 22, 0), 600);
	EXPECT_EQ(tcpmss_get_mss_value(2, "ab", PEER, 22, 0), 700);
	EXPECT_EQ(set(l, rec(PEER, 600, 2, 2, "a")), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "a", PEER, 22, 0), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "ab", PEER, 22, 0), 700);
	EXPECT_EQ(l.tp.table_mss, 0xffff);
	// Ports whose first bytes agree; the last byte's low bit tells them apart.
	uint16_t port_a, port_b;
	const uint8_t pa[2] = {179, 0}, pb[2] = {179, 1};
	memcpy(&port_a, pa, 2);
	memcpy(&port_b, pb, 2);
	Listener a(port_a), b(port_b);
	ASSERT_EQ(set(a, rec(PEER, 1000, 1, 2, "red")), 0);
	ASSERT_EQ(set(b, rec(PEER, 1100, 1, 2, "red")), 0);
	EXPECT_EQ(set(a, rec(PEER, 1000, 2, 2, "red")), 0);
	EXPECT_EQ(a.tp.table_mss, 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "red", PEER, port_b, 0), 1100);
	EXPECT_EQ(set(b, rec(PEER, 1100, 2, 2, "red")), 0);
	EXPECT_EQ(set(l, rec(PEER, 700, 2, 2, "ab")), 0);
	EXPECT_EQ(l.tp.table_mss, 0);
}

// The tree, its nodes and their peers go with the last setting, whether
// deleted one by one, refused or taken with their route table.
TEST_F(TcpMss, EveryRemovalGivesItsMemoryBack)
{
	int64_t before = held();
	Listener l(443);
	ASSERT_EQ(set(l, rec(PEER, 1200, 1, 2, "red")), 0);
	ASSERT_EQ(set(l, rec(OTHER, 1200, 1, 2, "red")), 0);
	EXPECT_EQ(held(), before + 4);   // tree, node, two peers
	EXPECT_EQ(set(l, rec(PEER, 1200, 2, 2, "red")), 0);
	EXPECT_EQ(set(l, rec(OTHER, 1200, 2, 2, "red")), 0);
	EXPECT_EQ(held(), before);
	EXPECT_EQ(set(l, rec(PEER, 1200, 1, 2, std::string(128, 'r'))), EINVAL);
	EXPECT_EQ(held(), before);
	rtb_t red{}, blue{};
	red.rtb_af = blue.rtb_af = 2;
	strlcpy(red.rtb_name, "red", sizeof red.rtb_name);
	strlcpy(blue.rtb_name, "blue", sizeof blue.rtb_name);
	EXPECT_EQ(tcpmss_rtb_aux_delete(&red), 0);   // no settings at all
	// The table takes its settings on every port: 443 and 80 differ in
	// their first byte's top bit.
	Listener web(80);
	ASSERT_EQ(set(l, rec(PEER, 1200, 1, 2, "red")), 0);
	ASSERT_EQ(set(web, rec(PEER, 1300, 1, 2, "red")), 0);
	ASSERT_EQ(set(l, rec(OTHER, 900, 1, 2, "blue")), 0);
	EXPECT_EQ(tcpmss_rtb_aux_delete(&red), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "red", PEER, 80, 0), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, "red", PEER, 443, 0), 0);
	EXPECT_EQ(held(), before + 3);
	EXPECT_EQ(tcpmss_rtb_aux_delete(&blue), 0);
	EXPECT_EQ(held(), before);
	// Out of memory at each step of a first add (tree, node, peer): ENOMEM,
	// and all but the failed call given back; then the same with a node
	// that is there, whose settings stay.
	for (int budget = 0; budget < 3; budget++) {
		int calls = fake::malloc_calls, frees = fake::free_calls;
		fake::malloc_budget = budget;
		EXPECT_EQ(set(l, rec(PEER, 1200, 1, 2, "red")), ENOMEM) << budget;
		fake::malloc_budget = -1;
		EXPECT_EQ(fake::malloc_calls - calls, budget + 1) << budget;
		EXPECT_EQ(fake::free_calls - frees, budget) << budget;
		EXPECT_EQ(tcpmss_get_mss_value(2, "red", PEER, 443, 0), 0);
	}
	ASSERT_EQ(set(l, rec(PEER, 1200, 1, 2, "red")), 0);
	int frees = fake::free_calls;
	fake::malloc_budget = 0;
	EXPECT_EQ(set(l, rec(OTHER, 1000, 1, 2, "red")), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(fake::free_calls, frees);
	EXPECT_EQ(tcpmss_get_mss_value(2, "red", PEER, 443, 0), 1200);
	EXPECT_EQ(tcpmss_get_mss_value(2, "red", OTHER, 443, 0), 0);
	EXPECT_EQ(set(l, rec(PEER, 1200, 2, 2, "red")), 0);
	EXPECT_EQ(held(), before + 4);   // the four refused calls count too
}

TEST_F(TcpMss, NameLimitAndConnectionScope)
{
	Listener l(22);
	std::string n127(127, 'x'), n128(128, 'x');
	EXPECT_EQ(set(l, rec(PEER, 800, 1, 2, n127)), 0);
	EXPECT_EQ(tcpmss_get_mss_value(2, n127.c_str(), PEER, 22, 0), 800);
	EXPECT_EQ(set(l, rec(PEER, 800, 1, 2, n128)), EINVAL);
	EXPECT_EQ(set(l, rec(PEER, 800, 2, 2, n127)), 0);
	Listener c(0);
	EXPECT_EQ(set(c, rec(0, 1000, 1, 1)), 0);
	EXPECT_EQ(c.tp.table_mss, 1000);
	EXPECT_EQ(set(c, rec(0, 1000, 2, 1)), 0);
	EXPECT_EQ(c.tp.table_mss, 0);
	EXPECT_EQ(set(c, rec(0, 1000, 7, 1)), EINVAL);
}

} // namespace
