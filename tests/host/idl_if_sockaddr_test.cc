// Socket addresses in messages: the link-level conversion and the holder
// codecs, including the refusals of forms the kernel address cannot hold.

#include "idl_if_util.h"

using namespace idltest;

namespace {

// A kernel link-level address: head, then the given data bytes.
Bytes sdl_image(uint8_t kind, uint32_t index, uint8_t type, uint8_t nlen, uint8_t alen,
    uint8_t slen, const Bytes &data)
{
	Bytes b = {uint8_t(12 + data.size()), AF_LINK, kind, 0};
	put32(b, index);
	b.insert(b.end(), {type, nlen, alen, slen});
	b.insert(b.end(), data.begin(), data.end());
	return b;
}

Bytes seq_bytes(size_t n, uint8_t first)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = uint8_t(first + i);
	return b;
}

const sockaddr *as_sa(const Bytes &b)
{
	return reinterpret_cast<const sockaddr *>(b.data());
}

Bytes sa_bytes(const sockaddr *sa)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(sa);
	return Bytes(p, p + sa->sa_len);
}

// Kernel address -> message form -> kernel address, in memory only.
Bytes convert_back(const Bytes &k)
{
	alignas(8) uint8_t scratch[SDL_SCRATCH_SIZE];
	sdl_cursor cur = {scratch, 0, sizeof(scratch)};
	idl_sockaddr_dl dl;
	Bytes in = k;
	in.resize(std::max<size_t>(in.size(), 64));
	sdl2idl(reinterpret_cast<const sockaddr_dl *>(in.data()), &dl, &cur);
	int32_t len = idl2sdl(&dl, nullptr);
	EXPECT_GT(len, 0);
	if (len <= 0)
		return {};
	Bytes out(len, 0x5a);
	EXPECT_EQ(idl2sdl(&dl, reinterpret_cast<sockaddr_dl *>(out.data())), len);
	return out;
}

struct Holder {
	sockaddr_idl h = {};
	Counter c;
	int32_t r = 0;
	~Holder() { tlv_release_sockaddr_idl_0(&h, nullptr, Counter::release, &c); }
};

Bytes tlv_of(const sockaddr *sa)
{
	sockaddr_idl h = {};
	h.sa = const_cast<sockaddr *>(sa);
	return encode([&](uint8_t *b, uint32_t n) { return tlv_encode_sockaddr_idl_0(&h, nullptr, b, n); });
}

Bytes idr_of(const sockaddr *sa)
{
	sockaddr_idl h = {};
	h.sa = const_cast<sockaddr *>(sa);
	return encode([&](uint8_t *b, uint32_t n) { return idr_encode_sockaddr_idl_0(&h, b, n); });
}

// Through both wire forms and back to a kernel address; both must agree.
Bytes wire_back(const Bytes &k)
{
	Bytes t = tlv_of(as_sa(k)), i = idr_of(as_sa(k));
	Counter c1, c2;
	sockaddr_idl h1, h2;
	EXPECT_EQ(tlv_decode_sockaddr_idl_0(&h1, nullptr, t.data(), t.size(), Counter::alloc, &c1),
	    int32_t(t.size()));
	EXPECT_EQ(idr_decode_sockaddr_idl_0(&h2, i.data(), i.size(), Counter::alloc, &c2),
	    int32_t(i.size()));
	Bytes out, out2;
	if (h1.sa != nullptr)
		out = sa_bytes(h1.sa);
	if (h2.sa != nullptr)
		out2 = sa_bytes(h2.sa);
	EXPECT_EQ(out, out2);
	tlv_release_sockaddr_idl_0(&h1, nullptr, Counter::release, &c1);
	idr_release_sockaddr_idl_0(&h2, Counter::release, &c2);
	EXPECT_TRUE(c1.balanced());
	EXPECT_TRUE(c2.balanced());
	return out;
}

sdl_info item(uint32_t kind)
{
	sdl_info it = {};
	it.disc = kind;
	return it;
}

// A message-form link-level address with the given data and items.
struct DlForm {
	idl_sockaddr_dl dl = {};
	Bytes data;
	std::vector<sdl_info> items;

	DlForm(const Bytes &d, std::vector<sdl_info> its, uint8_t alen = 0, uint8_t type = IFT_ETHER)
	    : data(d), items(std::move(its))
	{
		dl.sdl_family = AF_LINK;
		dl.sdl_type = type;
		dl.sdl_alen = alen;
		dl.sdl_data = {data.empty() ? nullptr : data.data(), uint32_t(data.size())};
		dl.sdl_infos = {items.empty() ? nullptr : items.data(), uint32_t(items.size())};
	}
	int32_t len() const { return idl2sdl(&dl, nullptr); }
};

} // namespace

TEST(IdlIfSockaddr, EthernetAddressGolden)
{
	Bytes k = sdl_image(0, 7, IFT_ETHER, 0, 6, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
	ASSERT_EQ(k.size(), 18u);
	Bytes body;
	elem(body, 1, {AF_LINK});
	Bytes idx;
	elem(idx, 1, le(7, 4));
	elem(body, 2, idx);
	elem(body, 3, {IFT_ETHER});
	elem(body, 4, {0});
	elem(body, 5, {6});
	elem(body, 6, {0});
	elem(body, 7, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
	Bytes want = cat({le(0, 4), le(body.size(), 4), le(SOCKADDR_IDL_DL, 4), body});
	EXPECT_EQ(tlv_of(as_sa(k)), want);
	// IDR: family and 3 zero bytes, index, type and the lengths, data
	// length and data padded, item count 0; behind the union header.
	Bytes ibody = cat({{AF_LINK, 0, 0, 0}, le(7, 4), {IFT_ETHER, 0, 6, 0}, le(6, 4),
	    {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}, le(0, 4)});
	EXPECT_EQ(idr_of(as_sa(k)), cat({le(0, 4), le(ibody.size(), 4), le(1, 4), ibody}));
	EXPECT_EQ(wire_back(k), k);
}

TEST(IdlIfSockaddr, VlanTypeWithoutTrailerPadsToSixty)
{
	Bytes k = sdl_image(0, 3, IFT_L2VLAN, 0, 6, 0, seq_bytes(6, 0x10));
	Bytes back = wire_back(k);
	ASSERT_EQ(back.size(), 60u);
	EXPECT_EQ(back[0], 60);
	EXPECT_TRUE(std::equal(k.begin() + 1, k.end(), back.begin() + 1));
	EXPECT_TRUE(std::all_of(back.begin() + 18, back.end(), [](uint8_t v) { return v == 0; }));
}

TEST(IdlIfSockaddr, GenericAddressTravelsAsItsBytes)
{
	Bytes in4 = {16, AF_INET, 0, 80, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
	Bytes t = tlv_of(as_sa(in4));
	Bytes body;
	elem(body, 1, in4);
	EXPECT_EQ(t, cat({le(0, 4), le(body.size(), 4), le(SOCKADDR_IDL_GEN, 4), body}));
	Holder d;
	d.r = tlv_decode_sockaddr_idl_0(&d.h, nullptr, t.data(), t.size(), Counter::alloc, &d.c);
	EXPECT_EQ(d.r, int32_t(t.size()));
	ASSERT_NE(d.h.sa, nullptr);
	auto *g = reinterpret_cast<idl_sockaddr_gen *>(d.h.value.body.raw);
	EXPECT_EQ(reinterpret_cast<uint8_t *>(d.h.sa), g->sa_bytes.data); // the bytes as received
	EXPECT_EQ(sa_bytes(d.h.sa), in4);
	EXPECT_EQ(d.c.live.size(), 1u);
}

TEST(IdlIfSockaddr, EmptyGenericAddressDecodesToNull)
{
	Bytes t = cat({le(0, 4), le(8, 4), le(SOCKADDR_IDL_GEN, 4), le(1, 4), le(0, 4)});
	Holder d;
	EXPECT_EQ(tlv_decode_sockaddr_idl_0(&d.h, nullptr, t.data(), t.size(), Counter::alloc, &d.c), 20);
	EXPECT_EQ(d.h.sa, nullptr);
}

// The address's own length byte is what handlers read: it must be the
// length that arrived, neither more nor less.
TEST(IdlIfSockaddr, GenericLengthByteMustMatchTheData)
{
	for (uint8_t lenbyte : {uint8_t(15), uint8_t(17), uint8_t(255), uint8_t(0)}) {
		Bytes a = {lenbyte, AF_INET, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
		Bytes body;
		elem(body, 1, a);
		Bytes t = cat({le(0, 4), le(body.size(), 4), le(SOCKADDR_IDL_GEN, 4), body});
		Holder d;
		EXPECT_EQ(tlv_decode_sockaddr_idl_0(&d.h, nullptr, t.data(), t.size(), Counter::alloc, &d.c),
		    IDL_DECODE_MALFORMED) << int(lenbyte);
		EXPECT_EQ(d.h.sa, nullptr);
		Bytes i = cat({le(0, 4), le(20, 4), le(SOCKADDR_IDL_GEN, 4), le(16, 4), a});
		Holder e;
		EXPECT_EQ(idr_decode_sockaddr_idl_0(&e.h, i.data(), i.size(), Counter::alloc, &e.c),
		    IDL_DECODE_MALFORMED);
		tlv_release_sockaddr_idl_0(&d.h, nullptr, Counter::release, &d.c);
		d.h = {};
		EXPECT_TRUE(d.c.balanced());
	}
}

// A generic address must hold its length and family bytes, and a
// link-level one comes in its own arm: re-encoding either from the
// generic arm would read past the bytes that arrived.
TEST(IdlIfSockaddr, GenericAddressTooShortOrLinkLevelIsRefused)
{
	for (const Bytes &a : {Bytes{1}, Bytes{2, AF_LINK}, Bytes{12, AF_LINK, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0}}) {
		Bytes body;
		elem(body, 1, a);
		Bytes t = cat({le(0, 4), le(body.size(), 4), le(SOCKADDR_IDL_GEN, 4), body});
		Holder d;
		EXPECT_EQ(tlv_decode_sockaddr_idl_0(&d.h, nullptr, t.data(), t.size(), Counter::alloc, &d.c),
		    IDL_DECODE_MALFORMED) << a.size();
		EXPECT_EQ(d.h.sa, nullptr);
		Bytes padded = a;
		padded.resize((a.size() + 3) & ~size_t(3));
		Bytes i = cat({le(0, 4), le(4 + padded.size(), 4), le(SOCKADDR_IDL_GEN, 4), le(a.size(), 4),
		    padded});
		Holder e;
		EXPECT_EQ(idr_decode_sockaddr_idl_0(&e.h, i.data(), i.size(), Counter::alloc, &e.c),
		    IDL_DECODE_MALFORMED) << a.size();
		EXPECT_EQ(e.h.sa, nullptr);
	}
	// Two bytes of another family are an address.
	Bytes two = {2, AF_INET};
	Bytes body;
	elem(body, 1, two);
	Bytes t = cat({le(0, 4), le(body.size(), 4), le(SOCKADDR_IDL_GEN, 4), body});
	Holder d;
	EXPECT_EQ(tlv_decode_sockaddr_idl_0(&d.h, nullptr, t.data(), t.size(), Counter::alloc, &d.c),
	    int32_t(t.size()));
	ASSERT_NE(d.h.sa, nullptr);
	EXPECT_EQ(tlv_of(d.h.sa), t);
}

// A link-level arm of another family byte would be rebuilt into an address
// that travels back as a generic one: refused (the fuzzer's input, an
// empty link-level arm, had family 0).
TEST(IdlIfSockaddr, LinkLevelArmOfAnotherFamilyIsRefused)
{
	for (uint8_t fam : {uint8_t(0), uint8_t(AF_INET)}) {
		Bytes body;
		if (fam != 0)
			elem(body, 1, {fam});
		Bytes t = cat({le(0, 4), le(body.size(), 4), le(SOCKADDR_IDL_DL, 4), body});
		Holder d;
		EXPECT_EQ(tlv_decode_sockaddr_idl_0(&d.h, nullptr, t.data(), t.size(), Counter::alloc, &d.c),
		    IDL_DECODE_MALFORMED) << int(fam);
		EXPECT_EQ(d.h.sa, nullptr);
	}
	Bytes ibody = cat({{AF_INET, 0, 0, 0}, le(0, 4), {IFT_ETHER, 0, 0, 0}, le(0, 4), le(0, 4)});
	Bytes i = cat({le(0, 4), le(ibody.size(), 4), le(SOCKADDR_IDL_DL, 4), ibody});
	Holder e;
	EXPECT_EQ(idr_decode_sockaddr_idl_0(&e.h, i.data(), i.size(), Counter::alloc, &e.c),
	    IDL_DECODE_MALFORMED);
	EXPECT_EQ(e.h.sa, nullptr);
}

// A VLAN-type address whose only item adds no trailing information reads
// back as one without items, which is padded: so is it when rebuilt, and
// the length survives the trip (kind 13, 19 and a kind-18 item alone).
TEST(IdlIfSockaddr, VlanTypeWithItemsAddingNoTrailerPadsToSixty)
{
	for (uint32_t kind : {13u, 19u, 18u}) {
		DlForm f({}, {item(kind)}, 0, IFT_L2VLAN);
		ASSERT_EQ(f.len(), 60) << kind;
		Bytes k(60);
		ASSERT_EQ(idl2sdl(&f.dl, reinterpret_cast<sockaddr_dl *>(k.data())), 60);
		EXPECT_EQ(k[2], uint8_t(kind));
		EXPECT_EQ(convert_back(k).size(), 60u) << kind;
	}
	// The fuzzer's reproducer: index 0x878787ea, no data, one kind-19 item.
	DlForm r({}, {item(19)}, 0, IFT_L2VLAN);
	r.dl.sdl_index.ifl_index = 0x878787ea;
	EXPECT_EQ(r.len(), 60);
	// A trailer that fits is trailing information: no padding.
	DlForm t({}, {item(4)}, 0, IFT_L2VLAN);
	EXPECT_EQ(t.len(), 16);
	Bytes k(16);
	ASSERT_EQ(idl2sdl(&t.dl, reinterpret_cast<sockaddr_dl *>(k.data())), 16);
	EXPECT_EQ(convert_back(k).size(), 16u);
}

TEST(IdlIfSockaddr, NullAddressEncodesTheHeldUnion)
{
	Bytes raw = {4, AF_INET, 9, 9};
	sockaddr_idl h = {};
	h.value.disc = SOCKADDR_IDL_GEN;
	auto *g = reinterpret_cast<idl_sockaddr_gen *>(h.value.body.raw);
	g->sa_bytes = {raw.data(), 4};
	Bytes t = encode([&](uint8_t *b, uint32_t n) { return tlv_encode_sockaddr_idl_0(&h, nullptr, b, n); });
	Bytes want = encode([&](uint8_t *b, uint32_t n) {
		return tlv_encode_sockaddr_idl_int_0(&h.value, nullptr, b, n);
	});
	EXPECT_EQ(t, want);
	h.value.disc = 9; // no arm: header alone
	EXPECT_EQ(encode([&](uint8_t *b, uint32_t n) { return idr_encode_sockaddr_idl_0(&h, b, n); }),
	    cat({le(0, 4), le(0, 4), le(9, 4)}));
}

TEST(IdlIfSockaddr, UnknownDiscriminatorKeepsNoAddress)
{
	Bytes t = cat({le(0, 4), le(4, 4), le(5, 4), le(0xdeadbeef, 4)});
	Holder d;
	EXPECT_EQ(tlv_decode_sockaddr_idl_0(&d.h, nullptr, t.data(), t.size(), Counter::alloc, &d.c), 16);
	EXPECT_EQ(d.h.value.disc, 5u);
	EXPECT_EQ(d.h.sa, nullptr);
}

// Trailers by kind: where they sit and how they come back. Kinds whose arm
// codecs are not built yet travel as an empty arm, so only the layout
// (length, kind) survives the wire; the memory conversion keeps every byte.
TEST(IdlIfSockaddr, TrailerKindsConvertBackExactly)
{
	struct Case {
		uint8_t kind;
		size_t trailer;
	} cases[] = {{1, 4}, {2, 16}, {3, 6}, {4, 4}, {8, 40}, {9, 17}, {10, 20}, {11, 160},
	    {12, 8}, {14, 40}, {15, 104}, {18, 184}};
	for (const Case &c : cases) {
		uint8_t slen = c.kind == 1 ? 5 : 1;
		Bytes k = sdl_image(c.kind, 0x01020304, IFT_ETHER, 2, 6, slen,
		    seq_bytes(9 + c.trailer, 0x30));
		EXPECT_EQ(convert_back(k), k) << int(c.kind);
		Bytes w = wire_back(k);
		ASSERT_EQ(w.size(), k.size()) << int(c.kind);
		EXPECT_EQ(w[2], c.kind);
		EXPECT_TRUE(std::equal(k.begin() + 3, k.begin() + 21, w.begin() + 3)) << int(c.kind);
	}
}

TEST(IdlIfSockaddr, LiveTrailerArmsTravelFieldByField)
{
	// Kind 4 (keepalive settings) and kind 1 (tunnel parameters) have codecs.
	for (uint8_t kind : {uint8_t(4), uint8_t(1)}) {
		Bytes k = sdl_image(kind, 9, IFT_ETHER, 0, 6, kind == 1 ? 4 : 0,
		    cat({seq_bytes(6, 1), {0x34, 0x12, 0x56, 0x78}}));
		EXPECT_EQ(wire_back(k), k) << int(kind);
	}
}

TEST(IdlIfSockaddr, TunnelKindCountsItsTrailerInTheSelector)
{
	Bytes k = sdl_image(1, 0, IFT_ETHER, 0, 6, 4, cat({seq_bytes(6, 1), {1, 2, 3, 4}}));
	alignas(8) uint8_t scratch[SDL_SCRATCH_SIZE];
	sdl_cursor cur = {scratch, 0, sizeof(scratch)};
	idl_sockaddr_dl dl;
	sdl2idl(reinterpret_cast<const sockaddr_dl *>(k.data()), &dl, &cur);
	EXPECT_EQ(dl.sdl_slen, 0);
	EXPECT_EQ(dl.sdl_data.len, 6u);
	ASSERT_EQ(dl.sdl_infos.count, 1u);
	EXPECT_EQ(dl.sdl_infos.items[0].disc, 1u);
	auto *tvp = reinterpret_cast<tunnel_vrf_parms *>(dl.sdl_infos.items[0].body.raw);
	EXPECT_EQ(tvp->tvp_param1, 0x0201);
	EXPECT_EQ(tvp->tvp_param2, 0x0403);
}

TEST(IdlIfSockaddr, AtmReplicationBecomesFourItems)
{
	Bytes k = sdl_image(18, 0, IFT_ETHER, 0, 0, 0, seq_bytes(4 + 184, 0x40));
	alignas(8) uint8_t scratch[SDL_SCRATCH_SIZE];
	sdl_cursor cur = {scratch, 0, sizeof(scratch)};
	idl_sockaddr_dl dl;
	sdl2idl(reinterpret_cast<const sockaddr_dl *>(k.data()), &dl, &cur);
	ASSERT_EQ(dl.sdl_infos.count, 4u);
	const uint32_t kinds[] = {11, 18, 18, 18};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(dl.sdl_infos.items[i].disc, kinds[i]);
	EXPECT_EQ(dl.sdl_data.len, 4u);
	EXPECT_EQ(dl.sdl_infos.items[2].body.raw[0], uint8_t(0x40 + 4 + 160 + 8));
	EXPECT_EQ(idl2sdl(&dl, nullptr), int32_t(k.size()));
}

TEST(IdlIfSockaddr, VlanTagMapSitsAheadOfTheData)
{
	// 16 tag bytes, two map entries, then a 6-byte address.
	Bytes data = cat({seq_bytes(16, 0x80), seq_bytes(16, 0xa0), seq_bytes(6, 1)});
	Bytes k = sdl_image(6, 0, IFT_L2VLAN, 0, 16 + 16 + 6, 0, data);
	k.resize(60); // a kind-6 address takes at least 60 bytes
	k[0] = 60;
	alignas(8) uint8_t scratch[SDL_SCRATCH_SIZE];
	sdl_cursor cur = {scratch, 0, sizeof(scratch)};
	idl_sockaddr_dl dl;
	sdl2idl(reinterpret_cast<const sockaddr_dl *>(k.data()), &dl, &cur);
	EXPECT_EQ(dl.sdl_alen, 6);
	EXPECT_EQ(dl.sdl_data.len, 60u - 12 - 32);
	EXPECT_EQ(dl.sdl_data.data[0], 1);
	ASSERT_EQ(dl.sdl_infos.count, 1u);
	EXPECT_EQ(dl.sdl_infos.items[0].disc, 6u);
	EXPECT_EQ(convert_back(k), k);
}

TEST(IdlIfSockaddr, UnknownKernelKindIsAllData)
{
	Bytes k = sdl_image(5, 0, IFT_ETHER, 0, 6, 0, seq_bytes(10, 1));
	Bytes back = wire_back(k);
	ASSERT_EQ(back.size(), k.size());
	EXPECT_EQ(back[2], 0); // no item: the rebuilt address has kind 0
	EXPECT_TRUE(std::equal(k.begin() + 3, k.end(), back.begin() + 3));
}

TEST(IdlIfSockaddr, UnknownItemKindSetsTheKindByteOnly)
{
	DlForm f(seq_bytes(6, 1), {item(7)}, 6);
	ASSERT_EQ(f.len(), 18);
	Bytes out(18);
	ASSERT_EQ(idl2sdl(&f.dl, reinterpret_cast<sockaddr_dl *>(out.data())), 18);
	EXPECT_EQ(out[2], 7);
}

TEST(IdlIfSockaddr, LaterItemsOverwriteAtTheSameOffset)
{
	sdl_info a = item(4), b = item(4);
	a.body.raw[0] = 0x11;
	b.body.raw[0] = 0x22;
	DlForm f(seq_bytes(6, 1), {a, b}, 6);
	ASSERT_EQ(f.len(), 12 + 6 + 8);
	Bytes out(26);
	idl2sdl(&f.dl, reinterpret_cast<sockaddr_dl *>(out.data()));
	EXPECT_EQ(out[18], 0x22);
	EXPECT_EQ(out[22], 0);
}

// Forms the kernel address cannot hold are refused, never truncated and
// never written past the length computed for them.
TEST(IdlIfSockaddr, UnrepresentableFormsAreRefused)
{
	struct Case {
		const char *what;
		Bytes data;
		std::vector<uint32_t> kinds;
		uint8_t alen, nlen, slen;
		int32_t want;
	} cases[] = {
	    {"243 data bytes fill the length byte", Bytes(243, 1), {}, 6, 0, 0, 255},
	    {"244 data bytes do not", Bytes(244, 1), {}, 6, 0, 0, -1},
	    {"vpci trailer past 255", Bytes(84, 1), {11}, 0, 0, 0, -1},
	    {"vpci trailer at 255", Bytes(83, 1), {11}, 0, 0, 0, 255},
	    {"kind-18 run behind vpci", Bytes(6, 1), {11, 18, 18, 18}, 6, 0, 0, 12 + 6 + 184},
	    {"kind-18 run alone", Bytes(6, 1), {18, 18, 18, 18}, 6, 0, 0, -1},
	    {"kind-18 item after a short trailer", Bytes(6, 1), {4, 18}, 6, 0, 0, -1},
	    {"a lone kind-18 item only counts", Bytes(6, 1), {18}, 6, 0, 0, 26},
	    {"tunnel selector would pass 255", Bytes(6, 1), {1}, 0, 0, 252, -1},
	    {"kind byte above 255", Bytes(6, 1), {0x104}, 6, 0, 0, -1},
	    {"lengths beyond the address", Bytes(6, 1), {}, 7, 0, 0, -1},
	    {"name and address fill the data", Bytes(6, 1), {}, 4, 2, 0, 18},
	    {"selector beyond the address", Bytes(6, 1), {}, 6, 0, 1, -1},
	};
	for (const Case &c : cases) {
		std::vector<sdl_info> its;
		for (uint32_t k : c.kinds)
			its.push_back(item(k));
		DlForm f(c.data, its, c.alen);
		f.dl.sdl_nlen = c.nlen;
		f.dl.sdl_slen = c.slen;
		EXPECT_EQ(f.len(), c.want) << c.what;
		if (c.want > 0) {
			// Exactly the computed size: ASan catches any write past it.
			auto *p = static_cast<uint8_t *>(::operator new(c.want));
			EXPECT_EQ(idl2sdl(&f.dl, reinterpret_cast<sockaddr_dl *>(p)), c.want) << c.what;
			EXPECT_EQ(p[0], uint8_t(c.want));
			::operator delete(p);
		}
	}
}

TEST(IdlIfSockaddr, VlanEntriesCountTowardTheLimits)
{
	// Tag-map entries add to the address length byte and to the length.
	for (uint32_t k : {0u, 28u, 29u}) {
		std::vector<uint8_t> maps(8 * k, 3);
		sdl_info it = item(6);
		struct vt {
			idl_seq<uint16_t> l1;
			uint16_t v2, v3, v4;
			idl_seq<uint16_t> l5;
			uint16_t v6;
			idl_seq<uint8_t> maps;
		};
		auto *v = reinterpret_cast<vt *>(it.body.raw);
		v->maps = {maps.data(), k};
		DlForm f(Bytes(2, 1), {it}, 2);
		int32_t want = k == 0 ? 60 : 12 + 2 + 16 + 8 * int32_t(k);
		EXPECT_EQ(f.len(), want > 255 ? -1 : want) << k;
	}
}

TEST(IdlIfSockaddr, RebuildNeedsTheAllocator)
{
	Bytes k = sdl_image(0, 1, IFT_ETHER, 0, 6, 0, seq_bytes(6, 1));
	Bytes t = tlv_of(as_sa(k));
	Holder none;
	EXPECT_EQ(tlv_decode_sockaddr_idl_0(&none.h, nullptr, t.data(), t.size(), nullptr, nullptr),
	    IDL_DECODE_NOMEM);
	// The data bytes are the first allocation, the kernel address the second.
	for (uint32_t n : {1u, 2u}) {
		Holder d;
		d.c.fail_at = n;
		EXPECT_EQ(tlv_decode_sockaddr_idl_0(&d.h, nullptr, t.data(), t.size(), Counter::alloc, &d.c),
		    IDL_DECODE_NOMEM);
		EXPECT_EQ(d.h.sa, nullptr);
		tlv_release_sockaddr_idl_0(&d.h, nullptr, Counter::release, &d.c);
		d.h = {};
		EXPECT_TRUE(d.c.balanced());
	}
}

TEST(IdlIfSockaddr, ShortUnionDecodesToNothing)
{
	Bytes k = sdl_image(0, 1, IFT_ETHER, 0, 6, 0, seq_bytes(6, 1));
	Bytes t = tlv_of(as_sa(k));
	for (uint32_t n : {0u, 11u, uint32_t(t.size() - 1)}) {
		Holder d;
		EXPECT_EQ(tlv_decode_sockaddr_idl_0(&d.h, nullptr, t.data(), n, Counter::alloc, &d.c), 0) << n;
		EXPECT_EQ(d.h.sa, nullptr);
	}
	Bytes big = cat({le(0, 4), le(0xfffffff4u, 4), le(1, 4)});
	Holder d;
	EXPECT_EQ(tlv_decode_sockaddr_idl_0(&d.h, nullptr, big.data(), big.size(), Counter::alloc, &d.c),
	    IDL_DECODE_MALFORMED);
}

TEST(IdlIfSockaddr, PresenceMapAppliesToTheArm)
{
	Bytes k = sdl_image(4, 5, IFT_ETHER, 0, 6, 0, cat({seq_bytes(6, 1), {1, 2, 3, 4}}));
	sockaddr_idl h = {};
	h.sa = const_cast<sockaddr *>(as_sa(k));
	sockaddr_idl_map m = {};
	auto *dm = reinterpret_cast<idl_sockaddr_dl_map *>(m.words);
	dm->bits1 = 1u << 4; // sdl_data only
	Bytes t = encode([&](uint8_t *b, uint32_t n) { return tlv_encode_sockaddr_idl_0(&h, &m, b, n); });
	Bytes body;
	elem(body, 7, seq_bytes(6, 1));
	EXPECT_EQ(t, cat({le(0, 4), le(body.size(), 4), le(1, 4), body}));

	// Decoding with a map reports what was found, items' maps included.
	Bytes full = tlv_of(as_sa(k));
	sockaddr_idl_map got;
	Holder d;
	EXPECT_EQ(tlv_decode_sockaddr_idl_0(&d.h, &got, full.data(), full.size(), Counter::alloc, &d.c),
	    int32_t(full.size()));
	auto *gm = reinterpret_cast<idl_sockaddr_dl_map *>(got.words);
	EXPECT_EQ(gm->bits0, 3u);
	EXPECT_EQ(gm->bits1, 0x3fu);
	ASSERT_NE(gm->sdl_infos_items, nullptr);
	EXPECT_EQ(sa_bytes(d.h.sa), k);
	tlv_release_sockaddr_idl_0(&d.h, &got, Counter::release, &d.c);
	d.h = {};
	EXPECT_TRUE(d.c.balanced());
}

// What the generated test support needs of the holder type: random holders
// that every decoder takes back (the link-level forms small enough for a
// kernel address), compared by their message form.
#include "idl/idl_gen_test.h"
#include <cstdlib>
// The generated test support frees with the C library's allocator.
#undef malloc
#undef calloc
#undef free

void idl_test_fill_sockaddr_idl(sockaddr_idl *o, idl_test_rng *r, int d)
{
	(void)d;
	std::memset(o, 0, sizeof(*o));
	switch (r->next() % 4) {
	case 0: { // another family: its bytes, length byte first
		o->value.disc = SOCKADDR_IDL_GEN;
		auto *g = reinterpret_cast<idl_sockaddr_gen *>(o->value.body.raw);
		g->sa_bytes.len = 2 + r->next() % 15;
		g->sa_bytes.data = static_cast<uint8_t *>(malloc(g->sa_bytes.len));
		for (uint32_t i = 0; i < g->sa_bytes.len; i++)
			g->sa_bytes.data[i] = uint8_t(r->next());
		g->sa_bytes.data[0] = uint8_t(g->sa_bytes.len);
		break;
	}
	case 1:
	case 2: { // link level, with at most one keepalive trailer
		o->value.disc = SOCKADDR_IDL_DL;
		auto *dl = reinterpret_cast<idl_sockaddr_dl *>(o->value.body.raw);
		dl->sdl_family = AF_LINK;
		dl->sdl_index.ifl_index = r->next();
		dl->sdl_type = uint8_t(r->next());
		dl->sdl_data.len = r->next() % 9;
		if (dl->sdl_data.len != 0) {
			dl->sdl_data.data = static_cast<uint8_t *>(malloc(dl->sdl_data.len));
			for (uint32_t i = 0; i < dl->sdl_data.len; i++)
				dl->sdl_data.data[i] = uint8_t(r->next());
		}
		dl->sdl_alen = uint8_t(dl->sdl_data.len / 2);
		dl->sdl_nlen = uint8_t(dl->sdl_data.len - dl->sdl_alen);
		if (r->next() % 2) {
			auto *it = static_cast<sdl_info *>(calloc(1, sizeof(sdl_info)));
			it->disc = 4;
			*reinterpret_cast<ifka_conf *>(it->body.raw) = {uint16_t(r->next()),
			    uint8_t(r->next()), uint8_t(r->next())};
			dl->sdl_infos = {it, 1};
		}
		break;
	}
	default: // a form this kernel does not know: header alone
		o->value.disc = 0x7000 + r->next() % 16;
		break;
	}
}

bool idl_test_equal_sockaddr_idl(const sockaddr_idl *a, const sockaddr_idl *b)
{
	const idl_test_type *t = idl_test_find("sockaddr_idl_int");
	return t->equal(&a->value, &b->value);
}

void idl_test_drop_sockaddr_idl(sockaddr_idl *o)
{
	idl_test_find("sockaddr_idl_int")->drop(&o->value);
}

void idl_test_parts_sockaddr_idl(const sockaddr_idl *o, bool m, idl_test_parts *p)
{
	idl_test_find("sockaddr_idl_int")->parts(&o->value, m, p);
	// A decoder also rebuilds the kernel form of a link-level address.
	if (o->value.disc == SOCKADDR_IDL_DL) {
		p->count++;
		p->bytes += uint32_t(idl2sdl(
		    reinterpret_cast<const idl_sockaddr_dl *>(o->value.body.raw), nullptr));
	}
}

// Re-encoding a decoded holder with its map: the address rebuilt from a
// lone kind-18 item and enough data converts back to four items, but the
// map decoded with it holds one item map. Encoding must not index past it.
TEST(IdlIfSockaddr, DecodedMapFitsTheAddressItConvertsBackTo)
{
	Bytes body;
	elem(body, 1, {AF_LINK});
	elem(body, 3, {IFT_ETHER});
	elem(body, 7, seq_bytes(190, 3));
	elem(body, 8, cat({le(0, 4), le(0, 4), le(18, 4)}));
	Bytes t = cat({le(0, 4), le(body.size(), 4), le(SOCKADDR_IDL_DL, 4), body});
	sockaddr_idl_map m;
	Holder d;
	ASSERT_EQ(tlv_decode_sockaddr_idl_0(&d.h, &m, t.data(), t.size(), Counter::alloc, &d.c),
	    int32_t(t.size()));
	ASSERT_NE(d.h.sa, nullptr);
	EXPECT_EQ(d.h.sa->sa_len, 12 + 190 + 8);
	Bytes again = encode([&](uint8_t *b, uint32_t n) { return tlv_encode_sockaddr_idl_0(&d.h, &m, b, n); });
	EXPECT_FALSE(again.empty());
	// Four items went out, and an address of the same layout comes back
	// (the trailer images travel field by field).
	sockaddr_idl_map m2;
	Holder e;
	ASSERT_EQ(tlv_decode_sockaddr_idl_0(&e.h, &m2, again.data(), again.size(), Counter::alloc, &e.c),
	    int32_t(again.size()));
	EXPECT_EQ(reinterpret_cast<idl_sockaddr_dl *>(e.h.value.body.raw)->sdl_infos.count, 4u);
	ASSERT_NE(e.h.sa, nullptr);
	EXPECT_EQ(e.h.sa->sa_len, d.h.sa->sa_len);
	EXPECT_EQ(reinterpret_cast<uint8_t *>(e.h.sa)[2], 18);
	tlv_release_sockaddr_idl_0(&e.h, &m2, Counter::release, &e.c);
	e.h = {};
	tlv_release_sockaddr_idl_0(&d.h, &m, Counter::release, &d.c);
	d.h = {};
	EXPECT_TRUE(d.c.balanced());
}

// The tag block's two lists each give what values they have: a list of
// one value fills its first slot only, an empty one neither, and the
// single values keep their slots whatever the lists hold.
TEST(IdlIfSockaddr, VlanTagListsGiveTheValuesTheyHave)
{
	struct Row {
		uint32_t n1, n5;
	} rows[] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 1}};
	for (const Row &r : rows) {
		uint16_t list1[2] = {0x1101, 0x1102}, list5[2] = {0x5501, 0x5502};
		sdl_info it = item(6);
		auto *vt = reinterpret_cast<vlan_tag_map_idl *>(it.body.raw);
		vt->vtm_tags.vtag_list1 = {r.n1 ? list1 : nullptr, r.n1};
		vt->vtm_tags.vtag_val2 = 0x2202;
		vt->vtm_tags.vtag_val3 = 0x3303;
		vt->vtm_tags.vtag_val4 = 0x4404;
		vt->vtm_tags.vtag_list5 = {r.n5 ? list5 : nullptr, r.n5};
		vt->vtm_tags.vtag_val6 = 0x6606;
		DlForm f(seq_bytes(6, 1), {it}, 6, IFT_L2VLAN);
		ASSERT_EQ(f.len(), 60);
		Bytes out(60, 0x5a);
		ASSERT_EQ(idl2sdl(&f.dl, reinterpret_cast<sockaddr_dl *>(out.data())), 60);
		auto at = [&](int off) { return uint16_t(out[12 + off] | out[13 + off] << 8); };
		std::string what = "lists of " + std::to_string(r.n1) + " and " + std::to_string(r.n5);
		EXPECT_EQ(at(0), r.n1 >= 1 ? 0x1101 : 0) << what;
		EXPECT_EQ(at(2), r.n1 >= 2 ? 0x1102 : 0) << what;
		EXPECT_EQ(at(4), 0x2202) << what;
		EXPECT_EQ(at(6), 0x3303) << what;
		EXPECT_EQ(at(8), 0x4404) << what;
		EXPECT_EQ(at(10), r.n5 >= 1 ? 0x5501 : 0) << what;
		EXPECT_EQ(at(12), r.n5 >= 2 ? 0x5502 : 0) << what;
		EXPECT_EQ(at(14), 0x6606) << what;
		EXPECT_EQ(out[12 + 16], 1) << what; // the address right after the block
		EXPECT_EQ(out[10], 16 + 6) << what; // sdl_alen counts the block
	}
}
