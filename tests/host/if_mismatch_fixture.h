#pragma once
// A receiving unit with an IPv4 family over the default table, and a
// mismatch listener that records what it hears, for the mismatch report
// of the receive path.

#include <cstring>
#include <vector>

#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "netrtsock/if/rtsock_if.h"
#include "rnh_fixture.h"
#include "sys/mbuf.h"

namespace mmfix {

struct Heard {
	int af;
	uint32_t ifl_index;
	uint32_t plen;
	std::vector<uint8_t> rec;
};

inline std::vector<Heard> &heard()
{
	static std::vector<Heard> h;
	return h;
}

// Listeners hear (family, record, unit index, length in bits).
inline int listen(void *, int af, void *obj, uintptr_t ifl_index, uintptr_t plen, uintptr_t)
{
	auto *r = (const uint8_t *)obj;
	heard().push_back({af, (uint32_t)ifl_index, (uint32_t)plen,
			   std::vector<uint8_t>(r, r + 104)});
	return 0;
}

struct Unit : rnhfix::State {
	static constexpr uint32_t IFX = 41;
	ifl_t unit{};
	iff_t fam{};
	bool listening = false;
	void SetUp() override
	{
		rnhfix::State::SetUp();
		heard().clear();
		unit.ifl_index = IFX;
		fam.iff_af = 2;
		fam.iff_table_id = 0;
		fam.iff_ifl = &unit;
		unit.ifl_iffs = &fam;
		ASSERT_EQ(itable32_insert(iftable[0], &unit, IFX), 0);
		set_listening(true);
	}
	void TearDown() override
	{
		set_listening(false);
		itable32_remove(iftable[0], IFX);
		rnhfix::State::TearDown();
	}
	void set_listening(bool on)
	{
		if (on != listening) {
			EXPECT_EQ(rts_ifmmregister(on ? 0 : 1, listen, nullptr), 1);
		}
		listening = on;
	}
	static struct mbuf *packet(const std::vector<uint8_t> &b, uint32_t rcvif = IFX)
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m->m_len = m->m_pkthdr.len = 0;
		m_append(m, (int)b.size(), (const char *)b.data());
		m->m_pkthdr.rcvif = rcvif;
		return m;
	}
};

} // namespace mmfix
