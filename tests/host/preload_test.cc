// Searches over the loader's preloaded-file metadata.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sys/linker.h"

namespace {

// Builds a metadata block the way the loader lays it out.
struct block {
	// Whole 32-bit words keep each item header aligned.
	std::vector<uint32_t> words;
	// Appends the kind, the unpadded byte length, then the data padded with zeros to a word
	// boundary. "a.ko" with its NUL has length 5, so (5 + 3) / 4 gives 2 data words and the item
	// takes 16 bytes.
	void item(uint32_t kind, const void *data, uint32_t len)
	{
		words.push_back(kind);
		words.push_back(len);
		size_t at = words.size();
		words.resize(at + (len + 3) / 4, 0);
		// An empty item adds no data words, so words[at] would be past the end.
		if (len)
			memcpy(&words[at], data, len);
	}
	void str(uint32_t kind, const char *s) { item(kind, s, strlen(s) + 1); }
	void u32(uint32_t kind, uint32_t v) { item(kind, &v, 4); }
	// Valid only until the next item is added, since growing the vector may move its storage.
	caddr_t start() { return (caddr_t)words.data(); }
};

class Preload : public ::testing::Test {
protected:
	block b;
	// Lays out three files, each opened by its name item. The global pointer is set last, once the
	// block has stopped growing.
	void SetUp() override
	{
		b.str(MODINFO_NAME, "/boot/kernel/kernel");
		b.str(MODINFO_TYPE, "elf kernel");
		b.u32(MODINFO_ADDR, 0x400000);
		b.u32(MODINFO_SIZE, 0x100000);
		b.u32(MODINFO_METADATA | MODINFOMD_SSYM, 0x500000);
		b.u32(MODINFO_METADATA | MODINFOMD_DYNAMIC, 0x1234);
		b.str(MODINFO_NAME, "a.ko");       // length 5: padded
		b.str(MODINFO_TYPE, "elf module");
		b.u32(MODINFO_ADDR, 0x600000);
		b.str(MODINFO_NAME, "vendors");
		b.str(MODINFO_TYPE, "pci_vendor_data");
		b.u32(MODINFO_SIZE, 99);
		b.item(MODINFO_END, nullptr, 0);
		preload_metadata = b.start();
	}
	// The block dies with the fixture, so the global must not keep pointing into it.
	void TearDown() override { preload_metadata = nullptr; }
	// The name and type searches return the item's header, so 8 bytes of kind and length are
	// skipped. preload_search_info returns the data itself, which is why u32_of skips nothing.
	const char *name_of(caddr_t item) { return item ? item + 8 : nullptr; }
	uint32_t u32_of(caddr_t data) { return *(uint32_t *)data; }
};

TEST_F(Preload, Searches)
{
	caddr_t k = preload_search_by_name("/boot/kernel/kernel");
	EXPECT_EQ(k, b.start());
	EXPECT_STREQ(name_of(preload_search_by_type("elf module")), "a.ko");
	EXPECT_STREQ(name_of(preload_search_by_type("pci_vendor_data")), "vendors");
	EXPECT_EQ(preload_search_by_type("elf32 kernel"), nullptr);
	EXPECT_EQ(preload_search_by_name("b.ko"), nullptr);

	EXPECT_EQ(preload_search_next_name(nullptr), k);
	caddr_t a = preload_search_next_name(k);
	EXPECT_STREQ(name_of(a), "a.ko");
	EXPECT_STREQ(name_of(preload_search_next_name(a)), "vendors");
	EXPECT_EQ(preload_search_next_name(preload_search_next_name(a)), nullptr);

	// Info stops at the next file.
	EXPECT_EQ(u32_of(preload_search_info(k, MODINFO_SIZE)), 0x100000u);
	// a.ko has no size item but the next file does, so a walk that ran on would find 99 here.
	EXPECT_EQ(preload_search_info(a, MODINFO_SIZE), nullptr);
	EXPECT_STREQ(preload_search_info(a, MODINFO_TYPE), "elf module");
	// The walk starts at the file's name item itself.
	EXPECT_STREQ(preload_search_info(a, MODINFO_NAME), "a.ko");
	EXPECT_STREQ(preload_search_info(k, MODINFO_NAME), "/boot/kernel/kernel");
}

TEST_F(Preload, RelocateTouchesAddressesOnly)
{
	// Changes the block in place: 0x400000 becomes 0xc0400000, and the SSYM value moves likewise,
	// while sizes and the DYNAMIC value stay. SetUp builds a fresh block for each test, so the
	// shift does not carry over.
	preload_bootstrap_relocate(0xc0000000);
	caddr_t k = preload_search_by_name("/boot/kernel/kernel");
	EXPECT_EQ(u32_of(preload_search_info(k, MODINFO_ADDR)), 0xc0400000u);
	EXPECT_EQ(u32_of(preload_search_info(k, MODINFO_METADATA | MODINFOMD_SSYM)),
		  0xc0500000u);
	EXPECT_EQ(u32_of(preload_search_info(k, MODINFO_SIZE)), 0x100000u);
	EXPECT_EQ(u32_of(preload_search_info(k, MODINFO_METADATA | MODINFOMD_DYNAMIC)),
		  0x1234u);
	EXPECT_EQ(u32_of(preload_search_info(preload_search_by_name("a.ko"), MODINFO_ADDR)),
		  0xc0600000u);
}

TEST_F(Preload, DeletedFilesDisappear)
{
	EXPECT_EQ(preload_delete_name("a.ko"), 0);
	EXPECT_EQ(preload_search_by_name("a.ko"), nullptr);
	EXPECT_EQ(preload_search_by_type("elf module"), nullptr);
	caddr_t k = preload_search_next_name(nullptr);
	EXPECT_STREQ(name_of(preload_search_next_name(k)), "vendors");
	// Deleting a name that is not there also returns 0.
	EXPECT_EQ(preload_delete_name("absent"), 0);
}

TEST(PreloadEmpty, NoMetadata)
{
	preload_metadata = nullptr;
	EXPECT_EQ(preload_search_by_name("x"), nullptr);
	EXPECT_EQ(preload_search_by_type("x"), nullptr);
	EXPECT_EQ(preload_search_next_name(nullptr), nullptr);
	// Nothing to check afterwards; the call just has to return when there is no metadata.
	preload_bootstrap_relocate(1);
}

} // namespace
