// The PC Card CIS on the host card model (pccard_model.h): the cards whose
// parsed functions the quirk rows replace, checked against the rows typed
// again here apart from the driver's table, and the cards no row takes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pccard_model.h"

#include "sys/malloc.h"

extern int bootverbose;

namespace {

// Flag bits of a configuration entry, as the card record defines them.
constexpr uint32_t kMwait = 0x1, kRdyBsy = 0x2, kWp = 0x4, kBvd = 0x8,
		   kIo8 = 0x10, kIo16 = 0x20, kIrqLevel = 0x100;

struct Fn {
	int number, type, last;
	uint32_t ccr_base, ccr_mask;
	int cfe_number;
	uint32_t flags;
	u_long iomask, iolen, iostart;
	uint16_t irqmask;
};

class PccardCis : public ::testing::Test {
protected:
	pccmodel::Card card;
	pccmodel::Tree tree;
	void SetUp() override
	{
		busfix::enter();
		fake::console.clear();
		tree.build(&card);
	}
	void TearDown() override { tree.teardown(); }

	// The card as a parse left it: one function of its own, which a
	// quirk must drop.
	void parsed(int32_t manufacturer, int32_t product,
		    const std::vector<std::string> &strings)
	{
		struct pccard_card &c = tree.sc.card;
		c.manufacturer = manufacturer;
		c.product = product;
		size_t at = 0;
		for (size_t i = 0; i < 4; i++) {
			c.cis1_info[i] = nullptr;
			if (i >= strings.size())
				continue;
			std::memcpy(c.cis1_info_buf + at, strings[i].c_str(),
				    strings[i].size() + 1);
			c.cis1_info[i] = c.cis1_info_buf + at;
			at += strings[i].size() + 1;
		}
		auto *pf = (struct pccard_function *)malloc(
		    sizeof(struct pccard_function), M_DEVBUF, M_WAITOK | M_ZERO);
		pf->number = 0;
		pf->function = 4; // a fixed disk
		pf->ccr_base = 0x3f0;
		STAILQ_INIT(&pf->cfe_head);
		auto *cfe = (struct pccard_config_entry *)malloc(
		    sizeof(struct pccard_config_entry), M_DEVBUF, M_WAITOK | M_ZERO);
		cfe->number = 0x3c;
		STAILQ_INSERT_TAIL(&pf->cfe_head, cfe, cfe_list);
		STAILQ_INSERT_TAIL(&c.pf_head, pf, pf_list);
	}
};

TEST_F(PccardCis, QuirkRowsReplaceTheParsedFunctions)
{
	const Fn own = {0, 4, 0, 0x3f0, 0, 0x3c, 0, 0, 0, 0, 0};
	// 3Com's two-function cards share their templates by product.
	const Fn net_556 = {0, 6, 7, 0x800, 0x63, 7, kIo8 | kIo16 | kIrqLevel, 4, 0x10, 0, 0xffff};
	const Fn ser_556 = {1, 2, 0x27, 0x900, 0x63, 0x27, kIo8 | kIrqLevel, 3, 8, 0, 0xffff};
	const Fn net_556bi = {0, 6, 7, 0x1000, 0x267, 7, kIo8 | kIo16 | kIrqLevel, 5, 0x20, 0, 0xffff};
	const Fn ser_556bi = {1, 2, 0x27, 0x1100, 0x277, 0x27, kIo8 | kIrqLevel, 3, 8, 0, 0xffff};
	const Fn svec = {0, 6, 1, 0x100, 0x1, 1, kMwait | kRdyBsy | kWp | kBvd | kIo16, 5, 0x20, 0x300, 0xdeb8};
	const Fn ndc = {0, 6, 0x23, 0x3f8, 0x3, 0x20, kMwait | kIo16 | kIrqLevel, 5, 0x20, 0x300, 0xdeb8};
	const struct {
		int32_t manufacturer, product;
		std::vector<std::string> strings;
		std::vector<Fn> want;
	} rows[] = {
	    {0x101, 0x35, {"3Com"}, {net_556, ser_556}},
	    {0x101, 0x3d, {}, {net_556, ser_556}},
	    {0x101, 0x556, {}, {net_556bi, ser_556bi}},
	    {-1, -1, {"SVEC", "FD605 PCMCIA EtherNet Card", "V1-1"}, {svec}},
	    // Only the first two strings are compared.
	    {-1, -1, {"SVEC", "FD605 PCMCIA EtherNet Card", "V9"}, {svec}},
	    {-1, -1, {"NDC", "Ethernet", "A"}, {ndc}},
	    {-1, -1, {"NDC", "Ethernet"}, {ndc}},
	    // No row: another product, one id known, strings with real ids,
	    // a string missing or different.
	    {0x101, 0x36, {}, {own}},
	    {0x101, -1, {"NDC", "Ethernet"}, {own}},
	    {-1, 0x35, {"NDC", "Ethernet"}, {own}},
	    {0x149, 0xc1ab, {"NDC", "Ethernet"}, {own}},
	    {-1, -1, {"NDC"}, {own}},
	    {-1, -1, {"NDC", "ethernet"}, {own}},
	    {-1, -1, {"SVEC", "FD605 PCMCIA EtherNet"}, {own}},
	    {-1, -1, {}, {own}},
	};
	for (const auto &r : rows) {
		std::string what = std::to_string(r.manufacturer) + "/" +
				   std::to_string(r.product) +
				   (r.strings.empty() ? "" : " " + r.strings[0]) +
				   (r.strings.size() < 2 ? "" : ", " + r.strings[1]);
		parsed(r.manufacturer, r.product, r.strings);
		pccard_check_cis_quirks(tree.bus);
		std::vector<const struct pccard_function *> got;
		const struct pccard_function *pf;
		STAILQ_FOREACH(pf, &tree.sc.card.pf_head, pf_list)
			got.push_back(pf);
		ASSERT_EQ(got.size(), r.want.size()) << what;
		for (size_t i = 0; i < got.size(); i++) {
			const Fn &w = r.want[i];
			pf = got[i];
			EXPECT_EQ(pf->number, w.number) << what << " fn " << i;
			EXPECT_EQ(pf->function, w.type) << what << " fn " << i;
			EXPECT_EQ(pf->ccr_base, w.ccr_base) << what << " fn " << i;
			EXPECT_EQ(pf->ccr_mask, w.ccr_mask) << what << " fn " << i;
			const struct pccard_config_entry *cfe = STAILQ_FIRST(&pf->cfe_head);
			ASSERT_NE(cfe, nullptr) << what << " fn " << i;
			EXPECT_EQ(STAILQ_NEXT(cfe, cfe_list), nullptr) << what << " fn " << i;
			EXPECT_EQ(cfe->number, w.cfe_number) << what << " fn " << i;
			if (w.type == own.type)
				continue;
			EXPECT_EQ(pf->last_config_index, w.last) << what << " fn " << i;
			EXPECT_EQ(cfe->flags, w.flags) << what << " fn " << i;
			EXPECT_EQ(cfe->iftype, 1) << what << " fn " << i; // I/O
			ASSERT_EQ(cfe->num_iospace, 1) << what << " fn " << i;
			EXPECT_EQ(cfe->iomask, w.iomask) << what << " fn " << i;
			EXPECT_EQ(cfe->iospace[0].length, w.iolen) << what << " fn " << i;
			EXPECT_EQ(cfe->iospace[0].start, w.iostart) << what << " fn " << i;
			EXPECT_EQ(cfe->irqmask, w.irqmask) << what << " fn " << i;
			EXPECT_EQ(cfe->num_memspace, 0) << what << " fn " << i;
		}
		pccard_free_functions(&tree.sc.card);
		STAILQ_INIT(&tree.sc.card.pf_head);
	}
}

// Booting verbosely the replacement names the card by its strings.
TEST_F(PccardCis, QuirkReplacementIsReportedWithTheCardStrings)
{
	int was = bootverbose;
	bootverbose = 1;
	parsed(-1, -1, {"NDC", "Ethernet", "A"});
	pccard_check_cis_quirks(tree.bus);
	bootverbose = was;
	EXPECT_NE(fake::console.find("using CIS quirks for NDC, Ethernet, A\n"),
		  std::string::npos)
	    << fake::console;
}

} // namespace

namespace {

// The CIS strings quoted for the pnpinfo text: a backslash before each
// double quote while two bytes are still free, the copy cut at the size.
TEST(PccardQuote, QuotesAreEscapedWhileThereIsRoom)
{
	const struct {
		const char *src;
		size_t size;
		const char *want;
	} rows[] = {
	    {"ACME", 16, "ACME"},
	    {"say \"hi\"", 16, "say \\\"hi\\\""},
	    {"abcdef", 4, "abc"},
	    {"a\"bc", 4, "a\\\""},   // room for the backslash and the quote
	    {"ab\"c", 4, "ab"},      // a quote without room ends the copy
	    {"x", 1, ""},
	    {nullptr, 8, ""},
	};
	for (const auto &r : rows) {
		char buf[32];
		memset(buf, 'Q', sizeof(buf));
		pccard_safe_quote(buf, r.src, r.size);
		EXPECT_STREQ(buf, r.want) << (r.src ? r.src : "(null)") << " in " << r.size;
	}
	char untouched[4] = {'Q', 'Q', 'Q', 0};
	pccard_safe_quote(untouched, "abc", 0);
	EXPECT_STREQ(untouched, "QQQ");
}

} // namespace
