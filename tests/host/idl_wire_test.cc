// The network-order and 16-bit compact encodings against images an
// independent encoder (Python's struct, tools/idlgen/idlwire.py) built
// from the same member tables: byte for byte, and back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "idl/idl_gen_test.h"
#include "idl_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each parameter points at an entry of idl_wire_cases, so every type passes or fails as its own
// test.
class WireImage : public ::testing::TestWithParam<const idl_wire_case *> {};

TEST_P(WireImage, EncodesAndDecodesLikeTheStructEncoder)
{
	const idl_wire_case *c = GetParam();
	const idl_test_type *t = idl_test_find(c->type);
	ASSERT_NE(t, nullptr);
	// Whole 64-bit words keep the record 8-byte aligned and round its size up: 20 bytes give 3
	// words, 24 bytes. The zeros matter because fill expects a cleared record.
	std::vector<uint64_t> obj(t->size / 8 + 1, 0);
	c->fill(obj.data());
	Bytes want_tlv(c->tlv, c->tlv + c->tlv_len);
	// Encoding into a null buffer yields the length, which sizes the vector for the second,
	// writing call.
	Bytes tlv(t->tlv_encode(obj.data(), nullptr, nullptr, 0));
	t->tlv_encode(obj.data(), nullptr, tlv.data(), tlv.size());
	EXPECT_EQ(tlv, want_tlv);
	// A missing codec and an empty image must agree, so an IDR type lacking its image fails here
	// instead of being skipped.
	ASSERT_EQ(t->idr_encode == nullptr, c->idr_len == 0);
	if (t->idr_encode) {
		Bytes want_idr(c->idr, c->idr + c->idr_len);
		Bytes idr(t->idr_encode(obj.data(), nullptr, 0));
		t->idr_encode(obj.data(), idr.data(), idr.size());
		EXPECT_EQ(idr, want_idr);
		idl_test_heap heap;
		std::vector<uint64_t> d(t->size / 8 + 1);
		ASSERT_EQ(t->idr_decode(d.data(), want_idr.data(), want_idr.size(), idl_test_alloc, &heap),
		    (int32_t)want_idr.size());
		EXPECT_TRUE(t->equal(obj.data(), d.data()));
		t->idr_release(d.data(), idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
	for (bool with_map : {false, true}) {
		idl_test_heap heap;
		// The extra word keeps map.data() non-null even when map_size is 0.
		std::vector<uint64_t> d(t->size / 8 + 1), map(t->map_size / 8 + 1);
		void *mp = with_map ? map.data() : nullptr;
		ASSERT_EQ(t->tlv_decode(d.data(), mp, want_tlv.data(), want_tlv.size(), idl_test_alloc, &heap),
		    (int32_t)want_tlv.size());
		EXPECT_TRUE(t->equal(obj.data(), d.data()));
		// Release comes after the comparison, which still reads the decoded data, and before the
		// heap count.
		t->tlv_release(d.data(), mp, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

std::vector<const idl_wire_case *> cases()
{
	std::vector<const idl_wire_case *> v;
	for (uint32_t i = 0; i < idl_wire_ncases; i++)
		v.push_back(&idl_wire_cases[i]);
	return v;
}

// The type string becomes the test name suffix, so it must be unique among the cases.
INSTANTIATE_TEST_SUITE_P(NetworkAndCompact, WireImage, ::testing::ValuesIn(cases()),
    [](const ::testing::TestParamInfo<const idl_wire_case *> &i) { return std::string(i.param->type); });

} // namespace
