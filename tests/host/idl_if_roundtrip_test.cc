// Round trips of filled interface messages in both forms, and the balance
// of what decoding allocates against what release frees, also after every
// failure a decode can meet.

#include "idl_if_util.h"

#include "idl_if_samples.h"

using namespace idltest;

namespace {

template <typename T, typename M> struct Codec {
	uint32_t (*tenc)(const T *, const M *, uint8_t *, uint32_t);
	int32_t (*tdec)(T *, M *, const uint8_t *, uint32_t, idl_alloc_fn, void *);
	void (*trel)(T *, M *, idl_free_fn, void *);
	uint32_t (*ienc)(const T *, uint8_t *, uint32_t);
	int32_t (*idec)(T *, const uint8_t *, uint32_t, idl_alloc_fn, void *);
	void (*irel)(T *, idl_free_fn, void *);

	Bytes tlv(const T &o, const M *m = nullptr) const
	{
		return encode([&](uint8_t *b, uint32_t n) { return tenc(&o, m, b, n); });
	}
	Bytes idr(const T &o) const
	{
		return encode([&](uint8_t *b, uint32_t n) { return ienc(&o, b, n); });
	}
};

#define CODEC(T) \
	Codec<T, T##_map> { tlv_encode_##T##_0, tlv_decode_##T##_0, tlv_release_##T##_0, \
		idr_encode_##T##_0, idr_decode_##T##_0, idr_release_##T##_0 }

template <typename T, typename M> void round_trip(const Codec<T, M> &c, const T &orig)
{
	const Bytes t = c.tlv(orig), i = c.idr(orig);
	// TLV, without and with a map: re-encoding gives the same bytes, and
	// the decoded map selects the same encoding.
	for (bool with_map : {false, true}) {
		Counter k;
		T o;
		M m;
		ASSERT_EQ(c.tdec(&o, with_map ? &m : nullptr, t.data(), t.size(), Counter::alloc, &k),
		    int32_t(t.size()));
		EXPECT_EQ(c.tlv(o), t);
		if (with_map) {
			EXPECT_EQ(c.tlv(o, &m), t);
		}
		EXPECT_EQ(c.idr(o), i); // TLV -> record -> IDR is the original's image
		c.trel(&o, with_map ? &m : nullptr, Counter::release, &k);
		EXPECT_TRUE(k.balanced());
	}
	Counter k;
	T o;
	ASSERT_EQ(c.idec(&o, i.data(), i.size(), Counter::alloc, &k), int32_t(i.size()));
	EXPECT_EQ(c.idr(o), i);
	EXPECT_EQ(c.tlv(o), t);
	c.irel(&o, Counter::release, &k);
	EXPECT_TRUE(k.balanced());
}

// Every allocation a decode makes may fail, and every prefix of the input
// may be all there is: whatever the result, release frees exactly what was
// allocated.
template <typename T, typename M> void failures(const Codec<T, M> &c, const T &orig)
{
	const Bytes t = c.tlv(orig), i = c.idr(orig);
	uint32_t nt, ni;
	{
		Counter k;
		T o;
		M m;
		ASSERT_GT(c.tdec(&o, &m, t.data(), t.size(), Counter::alloc, &k), 0);
		nt = k.allocs;
		c.trel(&o, &m, Counter::release, &k);
		Counter k2;
		ASSERT_GT(c.idec(&o, i.data(), i.size(), Counter::alloc, &k2), 0);
		ni = k2.allocs;
		c.irel(&o, Counter::release, &k2);
	}
	ASSERT_GT(nt, 0u);
	for (uint32_t n = 1; n <= nt; n++) {
		Counter k;
		k.fail_at = n;
		T o;
		M m;
		EXPECT_EQ(c.tdec(&o, &m, t.data(), t.size(), Counter::alloc, &k), IDL_DECODE_NOMEM) << n;
		c.trel(&o, &m, Counter::release, &k);
		EXPECT_TRUE(k.balanced()) << n;
	}
	for (uint32_t n = 1; n <= ni; n++) {
		Counter k;
		k.fail_at = n;
		T o;
		EXPECT_EQ(c.idec(&o, i.data(), i.size(), Counter::alloc, &k), IDL_DECODE_NOMEM) << n;
		c.irel(&o, Counter::release, &k);
		EXPECT_TRUE(k.balanced()) << n;
	}
	for (size_t len = 0; len < t.size(); len++) {
		Counter k;
		T o;
		M m;
		int32_t r = c.tdec(&o, (len & 1) ? &m : nullptr, t.data(), len, Counter::alloc, &k);
		EXPECT_LE(r, int32_t(len));
		c.trel(&o, (len & 1) ? &m : nullptr, Counter::release, &k);
		EXPECT_TRUE(k.balanced()) << len;
	}
	for (size_t len = 0; len < i.size(); len++) {
		Counter k;
		T o;
		// A record's image is malformed; a union short of its body is 0.
		int32_t r = c.idec(&o, i.data(), len, Counter::alloc, &k);
		if constexpr (requires { o.disc; }) {
			EXPECT_LE(r, 0) << len;
		} else {
			EXPECT_EQ(r, IDL_DECODE_MALFORMED) << len;
		}
		c.irel(&o, Counter::release, &k);
		EXPECT_TRUE(k.balanced()) << len;
	}
}

} // namespace

TEST(IdlIfRoundTrip, DeviceMessage)
{
	samples::Device s;
	round_trip(CODEC(ifdev_msg), s.msg);
	failures(CODEC(ifdev_msg), s.msg);
}

TEST(IdlIfRoundTrip, LogicalInterfaceMessage)
{
	samples::Logical s;
	round_trip(CODEC(ifl_msg), s.msg);
	failures(CODEC(ifl_msg), s.msg);
}

TEST(IdlIfRoundTrip, FamilyMessage)
{
	samples::Family s;
	round_trip(CODEC(iff_msg), s.msg);
	failures(CODEC(iff_msg), s.msg);
}

TEST(IdlIfRoundTrip, AddressAndDestinationMessages)
{
	samples::Address s;
	round_trip(CODEC(ifa_msg), s.msg);
	failures(CODEC(ifa_msg), s.msg);
	round_trip(CODEC(ifdest_msg), s.dest);
	failures(CODEC(ifdest_msg), s.dest);
}

TEST(IdlIfRoundTrip, OptionRecords)
{
	samples::Options s;
	round_trip(CODEC(if_ae_intf_options), s.ae);
	failures(CODEC(if_ae_intf_options), s.ae);
	round_trip(CODEC(if_pfe_options), s.pfe);
	round_trip(CODEC(if_pfe_ae_options), s.pfe_ae);
	round_trip(CODEC(iff_tlv_unnum_info), s.unnum);
	failures(CODEC(iff_tlv_unnum_info), s.unnum);
	round_trip(CODEC(if_opcode), s.opcodes);
	round_trip(CODEC(agg_parent_options), s.agg);
}

TEST(IdlIfRoundTrip, AddressHolders)
{
	samples::Device s;
	round_trip(CODEC(sockaddr_idl_int), s.lladdr[0]->value);
	failures(CODEC(sockaddr_idl_int), s.lladdr[0]->value);
}
