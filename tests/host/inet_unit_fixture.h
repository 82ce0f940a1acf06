#pragma once
// An Ethernet unit with an IPv4 family over the host kernel library's
// forwarding state: addresses added and deleted through ARP's address
// request, found again by their local address.

#include <gtest/gtest.h>

#include <cstring>

#include "net/link/if_ether.h"
#include "net/lookup/itable32.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "rnh_fixture.h"
#include "sys/mbuf.h"

namespace inetunit {

inline int discard(ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

struct Unit : rnhfix::State {
	ifd_t dev{};
	ifl_t ifl{};
	iff_t *iff = nullptr;

	// Starts the forwarding state and makes the unit and its family.
	void make_unit(uint32_t ifx, const char *name = "fxp0")
	{
		rnhfix::State::SetUp();
		dev.ifd_media.ifm_mtu = 1514;
		dev.ifd_media.ifm_hdrlen = 14;
		dev.ifd_procs.devoutput = discard;
		strcpy(dev.ifd_name, name);
		ifl.ifl_dev = &dev;
		ifl.ifl_mtu = 1514;
		ifl.ifl_index = ifx;
		struct in_ether_iff_req req{};
		req.ir_base.fr_af = 2;
		ASSERT_EQ(in_ether_iffconfig(&ifl, nullptr, 1, &req, &iff, nullptr), 0);
		ifl.ifl_iffs = iff;
		ASSERT_EQ(itable32_insert(iftable[0], &ifl, ifx), 0);
		// Attached as the family layer attaches it: resolve routes need it.
		ASSERT_EQ(itable32_insert(iftable[2], iff, ifx), 0);
	}
	void TearDown() override
	{
		if (iff != nullptr) {
			while (iff->iff_ifas != nullptr) {
				uint8_t l[4];
				in_ifa_local(iff->iff_ifas, l);
				del(l);
			}
			itable32_remove(iftable[2], ifl.ifl_index);
			itable32_remove(iftable[0], ifl.ifl_index);
			ifl.ifl_iffs = nullptr;
			// The family layer's delete frees the statistics blocks
			// before the family's own; a case that switched the
			// reverse-path check on has one.
			free(iff->iff_class_stats, M_IFFCLASSSTAT);
			iff->iff_class_stats = nullptr;
			in_ether_iffconfig(&ifl, iff, 3, nullptr, nullptr, nullptr);
			iff = nullptr;
		}
		rnhfix::State::TearDown();
	}
	int add(const uint8_t *local, const uint8_t *net, uint16_t plen = 24)
	{
		struct in_ifa_args a{};
		a.ia_local_len = 32;
		a.ia_local = local;
		a.ia_dst_len = plen;
		a.ia_dst = net;
		a.ia_plen = plen;
		ifa_t *out = nullptr;
		return arp_ifarequest(iff, 1, &a, &out);
	}
	int del(const uint8_t *local)
	{
		struct in_ifa_args a{};
		a.ia_local_len = 32;
		a.ia_local = local;
		ifa_t *out = nullptr;
		return arp_ifarequest(iff, 3, &a, &out);
	}
	ifa_t *addr(const uint8_t *local)
	{
		for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
			uint8_t l[4];
			if (in_ifa_local(a, l) == 0 && memcmp(l, local, 4) == 0)
				return a;
		}
		return nullptr;
	}
	rtb_t *rtb() { return rt_table_get(2, 0); }
};

} // namespace inetunit
