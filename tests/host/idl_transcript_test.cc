// Every transcribed message type against its definition and the generated
// codecs: the transcription (tests/host/idl_transcripts) is typed apart from
// sys/idl, so a field typed wrongly once shows up here as a difference, a
// wrong offset or size, or golden bytes the codecs do not produce.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "idl/idl_gen_test.h"
#include "idl_transcript.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Transcript : public ::testing::TestWithParam<const idl_transcript_case *> {};

TEST_P(Transcript, DefinitionMatchesTheTranscription)
{
	const idl_transcript_case *c = GetParam();
	SCOPED_TRACE(c->source);
	ASSERT_EQ(c->diffs, nullptr) << c->diffs;
	if (c->size) {
		EXPECT_EQ(c->c_size, c->size);
		if (c->tlv_size) {
			EXPECT_EQ(*c->tlv_size, c->size);
		}
		if (c->idr_size) {
			EXPECT_EQ(*c->idr_size, c->size);
		}
	}
	if (c->map) {
		EXPECT_EQ(c->c_map, c->map);
		if (c->tlv_map) {
			EXPECT_EQ(*c->tlv_map, c->map);
		}
	}
	std::vector<idl_transcript_offset> offs;
	c->layout(offs);
	for (const idl_transcript_offset &o : offs)
		EXPECT_EQ(o.got, o.want) << o.field;
}

TEST_P(Transcript, ClearedRecordHasTheImageSize)
{
	const idl_transcript_case *c = GetParam();
	if (c->diffs || !c->image)
		GTEST_SKIP();
	const idl_test_type *t = idl_test_find(c->type);
	ASSERT_NE(t, nullptr);
	// A cleared union selects its arm 0, whose image may be more than none.
	if (t->zero_image != t->image)
		GTEST_SKIP();
	std::vector<uint64_t> obj(t->size / 8 + 1, 0);
	EXPECT_EQ(t->idr_encode(obj.data(), nullptr, 0), c->image);
}

TEST_P(Transcript, GoldenBytesBothWays)
{
	const idl_transcript_case *c = GetParam();
	if (c->diffs || !c->fill)
		GTEST_SKIP() << (c->no_golden ? c->no_golden : "");
	const idl_test_type *t = idl_test_find(c->type);
	ASSERT_NE(t, nullptr);
	std::vector<uint64_t> obj(t->size / 8 + 1, 0);
	c->fill(obj.data());
	Bytes want_tlv(c->tlv, c->tlv + c->tlv_len);
	Bytes tlv(t->tlv_encode(obj.data(), nullptr, nullptr, 0));
	t->tlv_encode(obj.data(), nullptr, tlv.data(), tlv.size());
	EXPECT_EQ(tlv, want_tlv);
	for (bool with_map : {false, true}) {
		idl_test_heap heap;
		std::vector<uint64_t> d(t->size / 8 + 1), map(t->map_size / 8 + 1);
		void *mp = with_map ? map.data() : nullptr;
		ASSERT_EQ(t->tlv_decode(d.data(), mp, want_tlv.data(), want_tlv.size(), idl_test_alloc,
		              &heap),
		    (int32_t)want_tlv.size());
		EXPECT_TRUE(t->equal(obj.data(), d.data()));
		// What was decoded encodes to the same bytes, through its map too.
		Bytes again(t->tlv_encode(d.data(), mp, nullptr, 0));
		t->tlv_encode(d.data(), mp, again.data(), again.size());
		EXPECT_EQ(again, want_tlv);
		t->tlv_release(d.data(), mp, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
	ASSERT_EQ(t->idr_encode == nullptr, c->idr_len == 0);
	if (!t->idr_encode)
		return;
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

std::vector<const idl_transcript_case *> cases()
{
	std::vector<const idl_transcript_case *> v;
	for (const idl_transcript_case *c = idl_transcript_cases; c->type; c++)
		v.push_back(c);
	return v;
}

INSTANTIATE_TEST_SUITE_P(Types, Transcript, ::testing::ValuesIn(cases()),
    [](const ::testing::TestParamInfo<const idl_transcript_case *> &i) {
	    return std::string(i.param->name);
    });

} // namespace
