// The CardBus CIS walk and the function's resources on a host model of
// one function: a CIS in each space, the decoders, the refused tuples,
// walks kept inside their block, BARs the CIS leaves out, and the
// pre-allocation of prefetchable memory in one block.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cis_model.h"
#include "fakes.h"

#include "dev/cardbus/cardbusvar.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one tuple as it lies in the CIS: code byte, length byte, then the data. The length is a
// single byte, so data must not exceed 255 bytes or the length wraps.
Bytes tuple(int code, Bytes data)
{
	Bytes t = {(uint8_t)code, (uint8_t)data.size()};
	t.insert(t.end(), data.begin(), data.end());
	return t;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}
// Five bytes long (code, length 3, "CIS"), so a tuple appended by cat starts at offset 5. The walk
// expects this tuple first.
const Bytes kLink = tuple(CISTPL_LINKTARGET, {'C', 'I', 'S'});
const Bytes kEnd = tuple(CISTPL_END, {});
// Six data bytes: the descriptor, a zero, and the length in little-endian order. In the tests
// below the descriptor's low three bits count registers from 1, 0x10 marks I/O and 0x20
// prefetchable, so 0x21 is prefetchable memory in BAR 0 and 0x13 is I/O in BAR 2.
Bytes bar_tuple(uint8_t desc, uint32_t len)
{
	return tuple(CISTPL_BAR, {desc, 0, (uint8_t)len, (uint8_t)(len >> 8),
				  (uint8_t)(len >> 16), (uint8_t)(len >> 24)});
}

// Puts a fresh card model and device tree under each test. Tests fill the card's registers and
// memory first, then run the walk and look at the resource list, the console text and the model's
// counters.
class CardbusCisTest : public ::testing::Test {
protected:
	cismodel::Card card;
	cismodel::Tree tree;

	void SetUp() override
	{
		busfix::enter();
		tree.build(&card);
		// Cleared after the build, so that text printed while building the tree cannot satisfy
		// said().
		fake::console.clear();
	}
	void TearDown() override
	{
		tree.teardown();
		// The debug switch is a global; a test that sets it would otherwise change the output of
		// later ones.
		cardbus_cis_debug = 0;
	}
	// Writes the CIS pointer register byte by byte, little-endian. The low three bits select the
	// space: 0 configuration space, 1 to 6 a BAR counted from 1, 7 the ROM. The remaining bits
	// give the offset, and for a ROM the top four give the image number.
	void cis_pointer(uint32_t v)
	{
		for (int i = 0; i < 4; i++)
			card.cfg[PCIR_CIS + i] = (uint8_t)(v >> (8 * i));
	}
	// The offset doubles as the pointer value, so it must be a nonzero multiple of 8: other low
	// bits would select a BAR or the ROM.
	void in_config(int at, const Bytes &cis)
	{
		std::memcpy(&card.cfg[at], cis.data(), cis.size());
		cis_pointer((uint32_t)at);
	}
	// Goes through cardbus_do_cis, which returns 0 even for several malformed CISes. Tests that
	// need the errno call cardbus_parse_cis themselves.
	int parse() { return cardbus_do_cis(tree.cb, tree.fn); }
	// Matches anywhere in the text collected so far, so a test with several walks clears the
	// console between them.
	bool said(const char *s)
	{
		return fake::console.find(s) != std::string::npos;
	}
	struct resource_list_entry *entry(int type, int rid)
	{
		return resource_list_find(&tree.dinfo->pci.resources, type, rid);
	}
};

TEST_F(CardbusCisTest, ConfigSpaceCisAcrossRegisterBoundaries)
{
	cardbus_cis_debug = 1;   // the dumps run too
	// Odd lengths put every later tuple across register boundaries.
	in_config(0x48, cat({kLink, tuple(CISTPL_MANFID, {0, 0x34, 0x12, 0x78,
							  0x56}),
			     tuple(CISTPL_FUNCID, {6, 0}),
			     tuple(CISTPL_VERS_1, {7, 1, 'A', 0, 'B', 0xff}),
			     tuple(0x40, {1, 2, 3}), kEnd}));
	EXPECT_EQ(parse(), 0);
	// The first data byte is skipped; the two IDs follow as little-endian pairs, 34 12 giving
	// 0x1234 and 78 56 giving 0x5678.
	EXPECT_EQ(tree.dinfo->manufacturer_id, 0x1234);
	EXPECT_EQ(tree.dinfo->product_id, 0x5678);
	EXPECT_EQ(tree.dinfo->function_id, 6u);
	EXPECT_TRUE(said("Product version: 7.1\n"));
	// The strings after the two version bytes are separated by a zero byte and the list ends at
	// 0xff.
	EXPECT_TRUE(said("Product name: A | B\n"));
	// Both data bytes, 6 and 0, are named in the message, while function_id keeps the first.
	EXPECT_TRUE(said("Functions: Network Adaptor, Multi-Functioned\n"));
	EXPECT_TRUE(said("TUPLE: Unknown(0x40) [3]: 01 02 03\n"));
	EXPECT_TRUE(said("CIS reading done\n"));
}

TEST_F(CardbusCisTest, ParseErrorsAreSuccessButRefusedTuplesDrop)
{
	struct {
		Bytes cis;
		int result;
		const char *msg;
	} cases[] = {
	    {cat({tuple(CISTPL_MANFID, {}), kEnd}), 0,
	     "Expecting link target, got 0x20\n"},
	    {cat({tuple(CISTPL_LINKTARGET, {'C', 'I', 'X'}), kEnd}), 0,
	     "Invalid data for CIS Link Target!\n"},
	    {cat({kLink, tuple(CISTPL_LONGLINK_A, {0, 0, 0, 0}), kEnd}), -1,
	     "TUPLE: LONGLINK_A [4] is unhandled! Bailing..."},
	    {cat({kLink, tuple(CISTPL_INDIRECT, {}), kEnd}), -1,
	     "TUPLE: INDIRECT [0] is unhandled!"},
	    {cat({kLink, tuple(CISTPL_BAR, {1, 0, 0}), kEnd}), 0,
	     "CIS BAR length not 6 (3)\n"},
	    {cat({kLink, bar_tuple(0x00, 0x1000), kEnd}), 0,
	     "Invalid BAR type 0 in CIS\n"},
	};
	for (auto &c : cases) {
		// Wipes the previous CIS as well as its pointer, so leftovers of a longer case cannot be
		// read as tuples of a shorter one.
		std::memset(card.cfg, 0, sizeof(card.cfg));
		fake::console.clear();
		in_config(0x80, c.cis);
		EXPECT_EQ(parse(), c.result) << c.msg;
		EXPECT_TRUE(said(c.msg)) << c.msg << " / " << fake::console;
	}
	cis_pointer(0);
	fake::console.clear();
	EXPECT_EQ(cardbus_parse_cis(tree.cb, tree.fn, nullptr), ENXIO);
	EXPECT_TRUE(said("CIS pointer is 0!\n"));
}

TEST_F(CardbusCisTest, BarTupleTakesTheDecodedSize)
{
	// The sizes the registers decode differ on purpose from those in the tuples: 0x4000 against
	// 0x1000 here, 0x100 against 0x10 for BAR 1. The entries must carry the decoded ones.
	card.bar(PCIR_BAR(0), 0x4000);
	card.bar(PCIR_BAR(1), 0x100, {}, true);
	in_config(0x40, cat({kLink, bar_tuple(0x21, 0x1000),   // prefetchable
			     bar_tuple(0x12, 0x10), bar_tuple(0x07, 0x800),
			     kEnd}));
	EXPECT_EQ(parse(), 0);
	auto *m = entry(SYS_RES_MEMORY, PCIR_BAR(0));
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->count, 0x4000u);
	// Bit n stands for BAR n, so BAR 0 alone gives 0x01.
	EXPECT_EQ(tree.dinfo->prefetch_bars, 0x01);
	auto *io = entry(SYS_RES_IOPORT, PCIR_BAR(1));
	ASSERT_NE(io, nullptr);
	EXPECT_EQ(io->count, 0x100u);
	EXPECT_EQ(entry(SYS_RES_MEMORY, PCIR_BAR(6)), nullptr);   // ROM ignored
	EXPECT_EQ(card.enabled, (std::vector<int>{SYS_RES_MEMORY, SYS_RES_IOPORT}));
}

TEST_F(CardbusCisTest, CisInBarMemoryIsMappedAndUnmapped)
{
	Bytes mem(0x200, 0);
	Bytes cis = cat({kLink, tuple(CISTPL_FUNCID, {2}), kEnd});
	std::copy(cis.begin(), cis.end(), mem.begin() + 0x108);
	card.bar(PCIR_BAR(1), 0x2000, mem);
	// 0x10a: the low bits 2 select BAR 1, and the rest is offset 0x108, where the CIS was copied.
	cis_pointer(0x108 | 2);
	EXPECT_EQ(parse(), 0);
	EXPECT_EQ(tree.dinfo->function_id, 2u);
	EXPECT_EQ(card.allocs, card.releases);
	EXPECT_EQ(card.r(PCIR_BAR(1), 4), 0u);   // register cleared again
	EXPECT_EQ(card.disabled, (std::vector<int>{SYS_RES_MEMORY}));

	card.bar(PCIR_BAR(2), 0x100, {}, true);
	// Selects BAR 2 at offset 0, which is an I/O register here and cannot hold a CIS.
	cis_pointer(3);
	fake::console.clear();
	EXPECT_EQ(cardbus_parse_cis(tree.cb, tree.fn, nullptr), ENXIO);
	EXPECT_TRUE(said("CIS Space is IO, expecting memory.\n"));
	EXPECT_TRUE(said("Unable to allocate resources for CIS\n"));
}

// A ROM image: signature, data structure at 0x1c with its length in
// 512-byte units and the last-image bit.
void rom_image(Bytes &rom, size_t at, uint16_t units, bool last)
{
	if (rom.size() < at + 0x40)
		rom.resize(at + 0x40, 0);
	rom[at] = 0x55;
	rom[at + 1] = 0xaa;
	// Low byte of the 16-bit pointer to the data structure; the high byte stays zero from the
	// resize.
	rom[at + 0x18] = 0x1c;
	rom[at + 0x1c + 0x10] = (uint8_t)units;
	rom[at + 0x1c + 0x11] = (uint8_t)(units >> 8);
	rom[at + 0x1c + 0x15] = last ? 0x80 : 0;
}

TEST_F(CardbusCisTest, CisInTheSecondRomImage)
{
	Bytes rom;
	rom_image(rom, 0, 0, false);   // length 0: taken as 512 bytes
	rom_image(rom, 512, 1, true);
	Bytes cis = cat({kLink, tuple(CISTPL_FUNCID, {8}), kEnd});
	rom.resize(512 + 0x100, 0);
	std::copy(cis.begin(), cis.end(), rom.begin() + 512 + 0x80);
	card.bar(PCIR_BIOS, 0x2000, rom);
	// Image 1, offset 0x80 from that image's start, space 7. With image 0 taken as 512 bytes, the
	// CIS is found at 512 + 0x80 = 640 in the ROM.
	cis_pointer(0x10000000u | 0x80 | 7);
	EXPECT_EQ(parse(), 0);
	EXPECT_EQ(tree.dinfo->function_id, 8u);
	EXPECT_TRUE(said("Warning, size of Option ROM image 0 is 0 bytes, "
			 "assuming 512 bytes.\n"));
	EXPECT_EQ(card.allocs, card.releases);

	// Image 2 is not there: the last image ends the search.
	cis_pointer(0x20000000u | 0x80 | 7);
	fake::console.clear();
	EXPECT_EQ(cardbus_parse_cis(tree.cb, tree.fn, nullptr), ENXIO);
	EXPECT_TRUE(said("Cannot find CIS in Option ROM\n"));
	EXPECT_EQ(card.allocs, card.releases);
}

TEST_F(CardbusCisTest, WalksStayInsideTheirBlock)
{
	// Tuples up to the end of a 4 KB block and no end tuple.
	Bytes mem = kLink;
	// 255 tuples of 16 bytes fit after the 5-byte link target, leaving mem at 4085 bytes. The
	// header pushed next ends at 4087, and 255 data bytes from there would reach 4342, beyond
	// 4096.
	while (mem.size() + 16 <= 4096) {
		Bytes t = tuple(0x40, Bytes(14, 0x5a));
		mem.insert(mem.end(), t.begin(), t.end());
	}
	mem.push_back(0x40);
	mem.push_back(0xff);   // would run 255 bytes past the block
	card.bar(PCIR_BAR(0), 0x1000, mem);
	card.mem[PCIR_BAR(0)].resize(0x1000);
	cis_pointer(1);
	EXPECT_EQ(cardbus_parse_cis(tree.cb, tree.fn, nullptr), ENXIO);
	EXPECT_TRUE(said("Failed to read CIS.\n"));

	// Two thousand empty tuples: the tuple count stops the walk.
	Bytes empty = kLink;
	empty.resize(4096, 0);
	card.bar(PCIR_BAR(0), 0x1000, empty);
	card.mem[PCIR_BAR(0)].resize(0x1000);
	fake::console.clear();
	// EINVAL rather than ENXIO shows that the count limit ended the walk before the 4 KB bound
	// did: the 4091 zero bytes would hold 2045 tuples of code 0 and length 0.
	EXPECT_EQ(cardbus_parse_cis(tree.cb, tree.fn, nullptr), EINVAL);
	EXPECT_TRUE(said("CIS has no end tuple\n"));

	// A ROM whose images never say "last" and run off the block.
	Bytes rom;
	for (size_t at = 0; at < 4096; at += 512)
		rom_image(rom, at, 1, false);
	card.bar(PCIR_BIOS, 0x1000, rom);
	card.mem[PCIR_BIOS].resize(0x1000);
	// Asks for image 15, but only eight images of 512 bytes fit, so the search would have to step
	// to offset 4096.
	cis_pointer(0xf0000000u | 7);
	fake::console.clear();
	EXPECT_EQ(cardbus_parse_cis(tree.cb, tree.fn, nullptr), ENXIO);
	EXPECT_TRUE(said("Cannot find CIS in Option ROM\n"));

	// Configuration space: a tuple running past offset 255.
	std::memset(card.cfg, 0, sizeof(card.cfg));
	in_config(0xf8, cat({kLink, tuple(0x40, {1, 2, 3, 4})}));
	fake::console.clear();
	EXPECT_EQ(cardbus_parse_cis(tree.cb, tree.fn, nullptr), ENXIO);
	EXPECT_TRUE(said("Failed to read CIS.\n"));
}

TEST_F(CardbusCisTest, NetworkAddressExtension)
{
	const Bytes mac = {0x00, 0x10, 0xdb, 0x01, 0x02, 0x03};
	Bytes funce = {TPL_FUNCE_LAN_NID, 6};
	funce.insert(funce.end(), mac.begin(), mac.end());
	// The function ID comes first because a function extension tuple applies to the ID before it.
	in_config(0x40, cat({kLink, tuple(CISTPL_FUNCID, {TPL_FUNC_NETWORK}),
			     tuple(CISTPL_FUNCE, funce), kEnd}));
	EXPECT_EQ(parse(), 0);
	EXPECT_EQ(Bytes(tree.dinfo->lan_node_id, tree.dinfo->lan_node_id + 6),
		  mac);
	// One bit per extension type seen, here the bit for the node ID.
	EXPECT_EQ(tree.dinfo->funce_present, 1u << TPL_FUNCE_LAN_NID);
	uintptr_t v = 0;
	EXPECT_EQ(cardbus_read_ivar(tree.cb, tree.fn, CARDBUS_IVAR_ETHADDR, &v),
		  0);
	// The ivar hands out a pointer to the bytes in dinfo, not a copy, so it is good only as long
	// as dinfo is.
	EXPECT_EQ(v, (uintptr_t)tree.dinfo->lan_node_id);

	// Eight address bytes: ignored.
	std::memset(tree.dinfo->lan_node_id, 0, 6);
	// The same device is walked again; without clearing, the first walk's bit and address would
	// still be there.
	tree.dinfo->funce_present = 0;
	Bytes longer = {TPL_FUNCE_LAN_NID, 8, 1, 2, 3, 4, 5, 6, 7, 8};
	in_config(0x40, cat({kLink, tuple(CISTPL_FUNCID, {TPL_FUNC_NETWORK}),
			     tuple(CISTPL_FUNCE, longer), kEnd}));
	EXPECT_EQ(parse(), 0);
	EXPECT_EQ(tree.dinfo->funce_present, 0u);
	EXPECT_EQ(Bytes(tree.dinfo->lan_node_id, tree.dinfo->lan_node_id + 6),
		  Bytes(6, 0));
	EXPECT_EQ(cardbus_read_ivar(tree.cb, tree.fn, CARDBUS_IVAR_ETHADDR, &v),
		  EINVAL);
	// A failed read also clears the output, which held the pointer from the first read.
	EXPECT_EQ(v, 0u);
}

TEST_F(CardbusCisTest, BarsLeftOutOfTheCisArePickedUp)
{
	card.bar(PCIR_BAR(0), 0x1000);
	card.bar(PCIR_BAR(2), 0x40, {}, true);
	// Stands in for a BAR the CIS did name: the pickup must leave it alone and print nothing for
	// id 10, while BAR 2 (register 0x18) is reported and added.
	resource_list_add(&tree.dinfo->pci.resources, SYS_RES_MEMORY, PCIR_BAR(0),
			  0, ~0ul, 0x1000);
	cardbus_pickup_maps(tree.cb, tree.fn);
	EXPECT_TRUE(said("Resource not specified in CIS: id=18, size=40\n"));
	EXPECT_FALSE(said("id=10"));
	auto *io = entry(SYS_RES_IOPORT, PCIR_BAR(2));
	ASSERT_NE(io, nullptr);
	EXPECT_EQ(io->count, 0x40u);
	EXPECT_EQ(entry(SYS_RES_MEMORY, PCIR_BAR(1)), nullptr);
}

TEST_F(CardbusCisTest, PrefetchableMemoryInOneBlock)
{
	card.bar(PCIR_BAR(0), 0x1000);
	card.bar(PCIR_BAR(1), 0x10000);
	card.bar(PCIR_BAR(2), 0x20, {}, true);
	in_config(0x40, cat({kLink, bar_tuple(0x21, 0x1000),
			     bar_tuple(0x22, 0x10000), bar_tuple(0x13, 0x20),
			     kEnd}));
	ASSERT_EQ(parse(), 0);
	EXPECT_EQ(tree.dinfo->prefetch_bars, 0x03);
	cardbus_alloc_resources(tree.cb, tree.fn);
	auto *big = entry(SYS_RES_MEMORY, PCIR_BAR(1));
	auto *small = entry(SYS_RES_MEMORY, PCIR_BAR(0));
	ASSERT_TRUE(big && big->res && small && small->res);
	EXPECT_EQ(big->start % 0x10000, 0u);
	// The larger BAR comes first in the block. With the 0x1000 one in front, the 0x10000 one would
	// start at an offset of 0x1000 and lose its natural alignment.
	EXPECT_EQ(small->start, big->start + 0x10000);   // inside the block
	EXPECT_EQ(card.r(PCIR_BAR(1), 4), big->start);
	EXPECT_EQ(card.r(PCIR_BAR(0), 4), small->start);
	auto *io = entry(SYS_RES_IOPORT, PCIR_BAR(2));
	ASSERT_TRUE(io && io->res);
	auto *irq = entry(SYS_RES_IRQ, 0);
	ASSERT_TRUE(irq && irq->res);
	// The interrupt number is also written to the card's interrupt line register.
	EXPECT_EQ(card.r(PCIR_INTLINE, 1), irq->start);
	cardbus_release_all_resources(tree.cb, tree.dinfo);
	EXPECT_EQ(card.allocs, card.releases);
	EXPECT_EQ(card.r(PCIR_BAR(1), 4), 0u);
	resource_list_init(&tree.dinfo->pci.resources);
}

// A register that reads all ones however it is written is no BAR.
TEST_F(CardbusCisTest, ARegisterReadingAllOnesIsNoBar)
{
	card.all_ones[PCIR_BAR(3)] = true;
	card.w(PCIR_BAR(3), 0, 4);
	// An ordinary BAR beside the dead register shows that the pickup still does its work.
	card.bar(PCIR_BAR(1), 0x100);
	cardbus_pickup_maps(tree.cb, tree.fn);
	EXPECT_EQ(entry(SYS_RES_MEMORY, PCIR_BAR(3)), nullptr);
	EXPECT_EQ(entry(SYS_RES_IOPORT, PCIR_BAR(3)), nullptr);
	EXPECT_FALSE(said("id=1c"));
	auto *m = entry(SYS_RES_MEMORY, PCIR_BAR(1));
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->count, 0x100u);
}

// A CIS behind a BAR smaller than a page is read through a 4 KB block.
TEST_F(CardbusCisTest, SmallCisBarIsMappedAsAPage)
{
	card.bar(PCIR_BAR(2), 0x100, cat({kLink, kEnd}));
	cis_pointer(3);
	// Drops the sizes recorded so far, so that the front entry is the walk's own request.
	card.counts.clear();
	ASSERT_EQ(cardbus_parse_cis(tree.cb, tree.fn, nullptr), 0);
	ASSERT_FALSE(card.counts.empty());
	EXPECT_EQ(card.counts.front(), 4096u);
	EXPECT_EQ(card.allocs, card.releases);
}

// The block for a kind is aligned for its largest entry, so that entry
// fits inside it even when the space below is taken.
TEST_F(CardbusCisTest, BlockIsAlignedForItsLargestEntry)
{
	// Takes the page at 0x80000000. A block aligned only to 0x1000 could then start at 0x80001000,
	// where the 0x10000 BAR would be misaligned.
	struct resource *low = rman_reserve_resource(
	    &cismodel::m_mem, 0x80000000, 0x80000fff, 0x1000, 0, nullptr);
	ASSERT_NE(low, nullptr);
	card.bar(PCIR_BAR(0), 0x1000);
	card.bar(PCIR_BAR(1), 0x10000);
	in_config(0x40, cat({kLink, bar_tuple(0x21, 0x1000),
			     bar_tuple(0x22, 0x10000), kEnd}));
	ASSERT_EQ(parse(), 0);
	cardbus_alloc_resources(tree.cb, tree.fn);
	auto *big = entry(SYS_RES_MEMORY, PCIR_BAR(1));
	auto *small = entry(SYS_RES_MEMORY, PCIR_BAR(0));
	ASSERT_TRUE(big && big->res && small && small->res);
	EXPECT_EQ(big->start % 0x10000, 0u);
	EXPECT_EQ(small->start, big->start + 0x10000);
	cardbus_release_all_resources(tree.cb, tree.dinfo);
	resource_list_init(&tree.dinfo->pci.resources);
	// This reservation belongs to the test and is not on the function's list, so releasing the
	// function's resources does not return it to m_mem.
	rman_release_resource(low);
}

} // namespace
