// Deterministic mutation of real interface messages and addresses: every
// decoder must survive them (ASan and UBSan watch), re-encode what it
// accepted and release exactly what it allocated. The libFuzzer target in
// tests/fuzz runs the same body on generated inputs.

#include "idl_if_util.h"

#include "idl_if_fuzz_body.h"
#include "idl_if_samples.h"

using namespace idltest;

namespace {

struct Rng {
	uint32_t s;
	uint32_t next()
	{
		s ^= s << 13;
		s ^= s >> 17;
		s ^= s << 5;
		return s;
	}
	uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

// Values that sit on the edges of lengths, counts and kinds.
const uint32_t edges[] = {0, 1, 2, 3, 4, 7, 8, 11, 12, 18, 60, 160, 184, 243, 244, 255, 256,
    0x7fffffff, 0xfffffff3, 0xfffffff4, 0xffffffff};

Bytes mutate(const Bytes &in, Rng &r)
{
	Bytes b = in;
	for (uint32_t k = 1 + r.below(3); k > 0 && b.size() > 1; k--) {
		size_t at = 1 + r.below(uint32_t(b.size() - 1)); // byte 0 selects the decoder
		switch (r.below(5)) {
		case 0:
			b[at] ^= uint8_t(1u << r.below(8));
			break;
		case 1:
			b[at] = uint8_t(edges[r.below(nitems(edges))]);
			break;
		case 2: {
			size_t w = 1 + (at - 1) / 4 * 4;
			if (w + 4 <= b.size()) {
				uint32_t v = edges[r.below(nitems(edges))];
				std::memcpy(&b[w], &v, 4);
			}
			break;
		}
		case 3:
			b.resize(1 + r.below(uint32_t(b.size())));
			break;
		default: {
			// Repeat a word-aligned stretch: repeated elements and runs.
			size_t from = 1 + r.below(uint32_t(b.size() - 1)) / 4 * 4;
			size_t len = std::min<size_t>(4 * (1 + r.below(8)), b.size() - from);
			Bytes piece(b.begin() + from, b.begin() + from + len);
			b.insert(b.begin() + from, piece.begin(), piece.end());
			break;
		}
		}
	}
	return b;
}

Bytes with_selector(uint8_t sel, const Bytes &b)
{
	Bytes out = {sel};
	out.insert(out.end(), b.begin(), b.end());
	return out;
}

template <typename T, typename M>
void add(std::vector<Bytes> &seeds, uint8_t sel, const T &o,
    uint32_t (*tenc)(const T *, const M *, uint8_t *, uint32_t), uint32_t (*ienc)(const T *, uint8_t *, uint32_t))
{
	seeds.push_back(with_selector(sel, encode([&](uint8_t *b, uint32_t n) { return tenc(&o, nullptr, b, n); })));
	seeds.push_back(with_selector(sel, encode([&](uint8_t *b, uint32_t n) { return ienc(&o, b, n); })));
}

#define ADD(sel, T, o) add<T, T##_map>(seeds, sel, o, tlv_encode_##T##_0, idr_encode_##T##_0)

std::vector<Bytes> seed_inputs()
{
	std::vector<Bytes> seeds;
	static samples::Device dev;
	static samples::Logical ifl;
	static samples::Family iff;
	static samples::Address ifa;
	static samples::Options opt;
	ADD(0, ifdev_msg, dev.msg);
	ADD(1, ifl_msg, ifl.msg);
	ADD(2, iff_msg, iff.msg);
	ADD(3, ifa_msg, ifa.msg);
	ADD(4, ifdest_msg, ifa.dest);
	ADD(5, ifmedia, dev.media);
	ADD(6, if_ae_intf_options, opt.ae);
	ADD(6, iff_tlv_unnum_info, opt.unnum);
	ADD(7, sockaddr_idl_int, dev.lladdr[0]->value);
	// Kernel link-level addresses of several kinds, through the holders.
	struct K {
		uint8_t kind, alen, slen;
		size_t data;
	} kinds[] = {{0, 6, 0, 6}, {1, 6, 4, 10}, {4, 6, 0, 10}, {6, 6 + 16 + 16, 0, 48}, {11, 0, 0, 164},
	    {18, 0, 0, 190}, {2, 6, 0, 22}};
	for (const K &k : kinds) {
		Bytes a = {uint8_t(12 + k.data), AF_LINK, k.kind, 0, 5, 0, 0, 0, IFT_L2VLAN, 0, k.alen, k.slen};
		for (size_t i = 0; i < k.data; i++)
			a.push_back(uint8_t(i * 7));
		a.resize(std::max<size_t>(a.size(), 64));
		sockaddr_idl h = {};
		h.sa = reinterpret_cast<sockaddr *>(a.data());
		Bytes t = encode([&](uint8_t *b, uint32_t n) { return tlv_encode_sockaddr_idl_0(&h, nullptr, b, n); });
		seeds.push_back(with_selector(8, t));
		seeds.push_back(with_selector(9, t));
	}
	return seeds;
}

} // namespace

TEST(IdlIfFuzz, SeedsDecodeCleanly)
{
	for (const Bytes &s : seed_inputs())
		EXPECT_TRUE(ifuzz::one_input(s.data(), s.size())) << int(s[0]);
}

TEST(IdlIfFuzz, MutatedInputsKeepTheInvariants)
{
	Rng r = {0x1d872b41};
	const std::vector<Bytes> seeds = seed_inputs();
	for (const Bytes &s : seeds) {
		for (int i = 0; i < 1500; i++) {
			Bytes m = mutate(s, r);
			ASSERT_TRUE(ifuzz::one_input(m.data(), m.size())) << "seed " << int(s[0]) << " round " << i;
		}
	}
}

// Inputs the fuzzer found (kept in tests/fuzz/seeds too): a generic
// address of one byte whose length byte is 1, and a generic one of the
// link family; each decoded, then re-encoded from its address.
TEST(IdlIfFuzz, ReproducersKeepTheInvariants)
{
	for (const Bytes &sa : {Bytes{1}, Bytes{2, AF_LINK}}) {
		Bytes body;
		elem(body, 1, sa);
		Bytes t = cat({le(0, 4), le(body.size(), 4), le(SOCKADDR_IDL_GEN, 4), body});
		for (uint8_t sel : {uint8_t(8), uint8_t(9)}) {
			Bytes in = cat({{sel}, t});
			EXPECT_TRUE(ifuzz::one_input(in.data(), in.size())) << sa.size();
		}
	}
}
