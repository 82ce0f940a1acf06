// The HID report-descriptor parser against an independent decoder
// (hid_ref.py): every descriptor of its table, QEMU's keyboard and tablet
// among them, item by item for several kind sets, and the report sizes;
// then field lookup, collections and field values from a table.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"
#include "hid_ref.h"

#include "dev/usb/hid.h"

namespace {

const struct hid_ref_desc *ref(const char *name)
{
	for (const auto &d : hid_ref_descs)
		if (strcmp(d.name, name) == 0)
			return &d;
	return nullptr;
}

std::vector<struct hid_item> parse(const struct hid_ref_desc *d, int kindset)
{
	std::vector<struct hid_item> v;
	struct hid_data *s = hid_start_parse(d->bytes, d->len, kindset);
	struct hid_item h;
	while (hid_get_item(s, &h)) {
		EXPECT_EQ(h.next, nullptr);
		v.push_back(h);
		if (v.size() > 70000)
			break;
	}
	hid_end_parse(s);
	return v;
}

TEST(HidRef, ItemsAsTheIndependentDecoderFindsThem)
{
	for (const auto &d : hid_ref_descs) {
		for (const auto &p : d.parses) {
			SCOPED_TRACE(std::string(d.name) + " kinds " + std::to_string(p.kindset));
			std::vector<struct hid_item> got = parse(&d, p.kindset);
			ASSERT_EQ((int)got.size(), p.nitems);
			for (int i = 0; i < p.nitems; i++) {
				const struct hid_ref_item &w = p.items[i];
				const struct hid_item &h = got[(size_t)i];
				SCOPED_TRACE(i);
				EXPECT_EQ((int)h.kind, w.kind);
				if (w.kind <= hid_feature) {
					EXPECT_EQ(h.flags, w.flags);
				}
				EXPECT_EQ(h.usage, w.usage);
				EXPECT_EQ(h._usage_page, w.page);
				EXPECT_EQ(h.report_ID, w.rid);
				EXPECT_EQ(h.collection, w.coll);
				EXPECT_EQ(h.collevel, w.level);
				EXPECT_EQ(h.loc.size, w.size);
				EXPECT_EQ(h.loc.count, w.count);
				EXPECT_EQ(h.loc.pos, w.pos);
				EXPECT_EQ(h.logical_minimum, w.lmin);
				EXPECT_EQ(h.logical_maximum, w.lmax);
				EXPECT_EQ(h.physical_minimum, w.pmin);
				EXPECT_EQ(h.physical_maximum, w.pmax);
				EXPECT_EQ(h.unit_exponent, w.uexp);
				EXPECT_EQ(h.unit, w.unit);
				EXPECT_EQ(h.usage_minimum, w.umin);
				EXPECT_EQ(h.usage_maximum, w.umax);
				EXPECT_EQ(h.designator_index, w.dindex);
				EXPECT_EQ(h.designator_minimum, w.dmin);
				EXPECT_EQ(h.designator_maximum, w.dmax);
				EXPECT_EQ(h.string_index, w.sindex);
				EXPECT_EQ(h.string_minimum, w.smin);
				EXPECT_EQ(h.string_maximum, w.smax);
				EXPECT_EQ(h.set_delimiter, w.delim);
			}
		}
	}
}

TEST(HidRef, ReportSizesAndIdsAsTheDecoderComputes)
{
	for (const auto &d : hid_ref_descs) {
		for (int k = 0; k < 3; k++) {
			SCOPED_TRACE(std::string(d.name) + " kind " + std::to_string(k));
			uint8_t id = 0xee;
			EXPECT_EQ(hid_report_size(d.bytes, d.len, (enum hid_kind)k, &id), d.size[k]);
			EXPECT_EQ(id, d.id[k]);
		}
	}
}

// The edge cases spelled out, so a decoder and parser agreeing on a
// wrong reading would still be caught.
TEST(HidEdge, SplitFieldsRangesIdsAndPops)
{
	std::vector<struct hid_item> v = parse(ref("three_elements_two_usages"), 1 << hid_input);
	ASSERT_EQ(v.size(), 3u);
	const int32_t X = 0x10030, Y = 0x10031;
	int32_t want[] = {X, Y, Y};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(v[(size_t)i].usage, want[i]);
		EXPECT_EQ(v[(size_t)i].loc.pos, 8 * i);
	}
	v = parse(ref("usage_range_300"), 1 << hid_input);
	ASSERT_EQ(v.size(), 300u);
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(v[(size_t)i].usage, 0x90000 | (i < 99 ? i + 1 : 99)) << i;
	uint8_t id = 0;
	EXPECT_EQ(hid_report_size(ref("report_id_2")->bytes, ref("report_id_2")->len, hid_input, &id),
		  3);
	EXPECT_EQ(id, 2);
	v = parse(ref("pop_without_push"), 1 << hid_input);
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].loc.size, 8);
	EXPECT_EQ(v[0]._usage_page, 0x10000);
	v = parse(ref("push_pop_keeps_position"), 1 << hid_input);
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[1].loc.size, 8);
	EXPECT_EQ(v[1].loc.pos, 16);
}

TEST(HidEdge, SizeAndCountAreUnsignedAndOverlongFieldsSkipped)
{
	std::vector<struct hid_item> v = parse(ref("size_count_unsigned"), 1 << hid_input);
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[0].loc.size, 255);
	EXPECT_EQ(v[0].loc.count, 128);
	EXPECT_EQ(v[1].loc.pos, 255 * 128);
	v = parse(ref("field_past_65535_skipped"), 1 << hid_input);
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].loc.pos, 0);
	EXPECT_EQ(v[0].usage, 0x30);
	v = parse(ref("huge_count_skipped"), 1 << hid_input);
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[1].loc.pos, 4);
	// Empty items would come once per count, 65535 of them per field.
	v = parse(ref("empty_items_skipped"), 1 << hid_input);
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].loc.pos, 0);
	EXPECT_EQ(v[0].loc.size, 8);
	// At 65520, a 32-bit element of a count-0 field would end past the
	// report; a 15-bit one ends at 65535 and is kept.
	v = parse(ref("empty_field_past_65535_skipped"), 1 << hid_input);
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[1].loc.pos, 65520);
	EXPECT_EQ(v[1].loc.size, 15);
	EXPECT_EQ(v[1].loc.count, 0);
	// A field ending at 65535 is kept, the one behind it is not.
	v = parse(ref("field_ending_at_65535"), 1 << hid_input);
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].loc.count, 65535);
}

TEST(HidEdge, PushesBeyondTheCapAreIgnoredAndFreed)
{
	// 40 pushes keep 16 states; the parse ends without them popped too.
	const struct hid_ref_desc *d = ref("deep_push");
	struct hid_data *s = hid_start_parse(d->bytes, 46, 1 << hid_input);
	struct hid_item h;
	ASSERT_EQ(hid_get_item(s, &h), 1);
	hid_end_parse(s);
	EXPECT_EQ(parse(d, 1 << hid_input).size(), 2u);
}

TEST(HidEdge, LocateSkipsConstantsAndOtherKinds)
{
	const struct hid_ref_desc *d = ref("mixed_kinds");
	struct hid_location loc = {-1, -1, -1};
	uint32_t flags = 0;
	EXPECT_EQ(hid_locate(d->bytes, d->len, 0x10030, hid_input, &loc, &flags), 1);
	EXPECT_EQ(loc.pos, 8);
	EXPECT_EQ(loc.size, 8);
	EXPECT_EQ(flags, (uint32_t)HIO_VARIABLE);
	// Fields of kinds not asked for are passed over without clearing the
	// usages before them: the output field takes the first usage of the
	// list, at position 0, and the feature elements 0x30, 0x30, 0x31.
	EXPECT_EQ(hid_locate(d->bytes, d->len, 0x10030, hid_output, &loc, nullptr), 1);
	EXPECT_EQ(loc.pos, 0);
	EXPECT_EQ(hid_locate(d->bytes, d->len, 0x10031, hid_output, &loc, nullptr), 0);
	EXPECT_EQ(hid_locate(d->bytes, d->len, 0x10031, hid_feature, &loc, nullptr), 1);
	EXPECT_EQ(loc.size, 4);
	EXPECT_EQ(loc.pos, 8);
	EXPECT_EQ(hid_locate(d->bytes, d->len, 0x10031, hid_input, &loc, nullptr), 0);
	EXPECT_EQ(loc.size, 0);
	EXPECT_EQ(hid_locate(d->bytes, d->len, 0x10031, hid_input, nullptr, nullptr), 0);
	// QEMU's tablet: X and Y are 16 bits after the buttons' byte.
	d = ref("qemu_tablet");
	EXPECT_EQ(hid_locate(d->bytes, d->len, 0x10030, hid_input, &loc, nullptr), 1);
	EXPECT_EQ(loc.pos, 8);
	EXPECT_EQ(loc.size, 16);
	EXPECT_EQ(hid_locate(d->bytes, d->len, 0x10031, hid_input, &loc, nullptr), 1);
	EXPECT_EQ(loc.pos, 24);
}

TEST(HidEdge, CollectionsByTheirFirstUsage)
{
	const struct hid_ref_desc *k = ref("qemu_kbd"), *t = ref("qemu_tablet");
	EXPECT_EQ(hid_is_collection(k->bytes, k->len, 0x10006), 1);
	EXPECT_EQ(hid_is_collection(k->bytes, k->len, 0x10002), 0);
	EXPECT_EQ(hid_is_collection(t->bytes, t->len, 0x10002), 1);
	EXPECT_EQ(hid_is_collection(t->bytes, t->len, 0x10001), 0);
	EXPECT_EQ(hid_is_collection(t->bytes, 0, 0), 0);
}

// Malformed items are named on the console and passed over.
TEST(HidEdge, MalformedItemsAreReported)
{
	struct Case {
		const char *desc;
		std::vector<std::string> lines;
	} cases[] = {
	    {"unknown_tags", {"Global bTag=15\n", "Local bTag=6\n", "Main bTag=13\n"}},
	    {"long_items", {"default bType=255\n", "BAD LENGTH 3\n"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.desc);
		fake::console.clear();
		parse(ref(c.desc), 7);
		for (const std::string &l : c.lines)
			EXPECT_NE(fake::console.find(l), std::string::npos) << l << " in " << fake::console;
	}
	// An item of type 3 is no known type.
	const uint8_t t3[] = {0x0c, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00};
	fake::console.clear();
	struct hid_data *s = hid_start_parse(t3, sizeof(t3), 7);
	struct hid_item h;
	EXPECT_EQ(hid_get_item(s, &h), 1);
	hid_end_parse(s);
	EXPECT_EQ(fake::console, "default bType=3\n");
	fake::console.clear();
}

TEST(HidEdge, FieldValues)
{
	const struct {
		std::vector<uint8_t> report;
		int size, pos;
		int want;
	} cases[] = {
		{{0x0f}, 4, 0, -1},
		{{0x07}, 4, 0, 7},
		{{0x21, 0x43}, 8, 4, 0x32},
		{{0x80}, 8, 0, -128},
		{{0x00, 0x80, 0x01}, 9, 15, 3},
		{{0x78, 0x56, 0x34, 0x12}, 32, 0, 0x12345678},
		{{0xf0, 0xff, 0xff, 0xff, 0x0f}, 32, 4, -1},
		{{0x10, 0x32, 0x54, 0x76, 0x98}, 32, 8, (int)0x98765432},
		{{0xaa}, 0, 3, 0},
		// Wider than 32 bits: its first 32 bits.
		{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 48, 0, 0x04030201},
	};
	for (const auto &c : cases) {
		struct hid_location loc = {c.size, 1, c.pos};
		EXPECT_EQ(hid_get_data(c.report.data(), &loc), c.want) << c.size << "@" << c.pos;
	}
}

} // namespace
