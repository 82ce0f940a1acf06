// The IPv4 and TNP family operation tables: which slots each fills, as a
// transcription typed apart from the tables ('x' filled, '-' empty; the
// family part's 13 slots, then a link table's 8).

#include <gtest/gtest.h>

#include <string>

#include "net/if/if_var.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/ip_rttable.h"
#include "nettnp/tnp.h"

namespace {

std::string filled(const struct iff_procs &p)
{
	const auto *slot = (void *const *)&p;
	std::string s;
	for (size_t i = 0; i < sizeof p / sizeof(void *); i++)
		s += slot[i] != nullptr ? 'x' : '-';
	return s;
}

std::string filled(const struct iff_link_procs &p)
{
	const auto *slot = (void *const *)&p.output;
	std::string s = filled(p.fam) + ' ';
	for (size_t i = 0; i < (sizeof p - sizeof p.fam) / sizeof(void *); i++)
		s += slot[i] != nullptr ? 'x' : '-';
	return s;
}

TEST(FamilyTables, SlotsEachTableFills)
{
	//                                       0123456789012
	EXPECT_EQ(filled(in_ether_linkprocs), "xxxxxxxxxx--- xxxxxxxx");
	EXPECT_EQ(filled(in_ether_p2p_procs), "-------x----- xxxxxxxx");
	EXPECT_EQ(filled(ipnull_procs), "-x---xx------");
	EXPECT_EQ(filled(in_loop_procs), "-----x-------");
	EXPECT_EQ(filled(tnp_procs), "-----x---x---");
	EXPECT_EQ(ipnull_procs.ifarequest, in_ifalrequest);
	EXPECT_EQ(in_loop_procs.ifarequest, in_loop_ifarequest);
}

} // namespace
