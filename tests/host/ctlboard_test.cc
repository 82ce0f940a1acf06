// The control-board frame: window range checks per member (against a table
// typed separately from the driver's), the misaligned-write refusal, the
// signal registration list and the interrupt masking rule, driven over a
// small FPGA register model with write-one-to-clear status.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"
#include "dev/ctlboard/ctlboard.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/reboot.h"

namespace {

// Independent transcription of the bounds: (member, offset, length, ok).
struct WindowCase {
	cb_member m;
	// Signed and 64 bits wide, so that a row can hold a negative offset or a sum beyond 32 bits.
	int64_t off, len;
	bool ok;
};

// Most rows come in pairs around a limit on offset + length: for CBM_OVB 252 + 4 = 256 passes and
// 253 + 4 = 257 does not. Lower limits apply to the end as well, so CBM_SFCCB takes 3 bytes at 1
// but not at 0. For CBM_MCS the end alone does not decide: 328 + 4 passes, 330 + 2 does not. In
// the wrapping row 8 + 0xfffffffc is 0x100000004, which cut to 32 bits would be an acceptable 4.
const WindowCase kWindowCases[] = {
	{CBM_SFCCB, 0, 4, true},          {CBM_SFCCB, 0, 0, false},
	{CBM_SFCCB, 480, 5, false},       {CBM_SFCCB, 480, 4, true},
	{CBM_SFCCB, 1, 3, true},          {CBM_OVB, 0, 0, true},
	{CBM_OVB, 252, 4, true},          {CBM_OVB, 253, 4, false},
	{CBM_OVB, 8, 0x7fffffffffffff00LL, false},
	{CBM_OVB, -4, 4, false},          {CBM_VLTCB, 512, 4, true},
	{CBM_VLTCB, 513, 4, false},       {CBM_VLTCB, 0, 3, false},
	{CBM_CB, 59392, 4, true},         {CBM_CB, 59393, 4, false},
	{CBM_CB, 0, 2, false},            {CBM_MCS, 328, 4, true},
	{CBM_MCS, 330, 2, false},         {CBM_MCS, 329, 1, false},
	{CBM_MCS, 0, 0, true},            {CBM_MCS, 332, 1, false},
	{CBM_RCB, 272, 4, true},          {CBM_RCB, 273, 4, false},
	{CBM_RCB, 0, 3, false},           {CBM_VUF, 848, 4, true},
	{CBM_VUF, 849, 4, false},         {CBM_VUF, 1, 3, true},
	// The smallest end each member with a lower bound takes.
	{CBM_SFCCB, 0, 3, false},         {CBM_VLTCB, 0, 4, true},
	{CBM_CB, 0, 3, false},            {CBM_CB, 0, 4, true},
	{CBM_RCB, 0, 4, true},            {CBM_VUF, 0, 3, false},
	{CBM_VUF, 0, 4, true},            {CBM_VLTCB, 2, 2, true},
	// A length that wraps a 32-bit sum back into the window.
	{CBM_VUF, 8, 0xfffffffcLL, false},
	{CBM_CB, 0x7fffffffffffff00LL, 0x100, false},
};

TEST(CtlboardWindow, BoundsPerMember)
{
	for (const auto &c : kWindowCases)
		EXPECT_EQ(cb_window_check(c.m, c.off, c.len), c.ok ? 0 : EIO)
			<< "member " << c.m << " offset " << c.off << " length " << c.len;
}

TEST(CtlboardWindow, MisalignedWordWriteRefusedWithMessage)
{
	fake::console.clear();
	// The offset is a multiple of four here and the length is not; the cb_write call with 2 and 4
	// is the reverse. Either one is enough for a refusal.
	EXPECT_EQ(cb_word_write_check("ovbdev_write", 8, 6), EIO);
	EXPECT_NE(fake::console.find("ovbdev_write: Write failed invalid offset 8 len 6\n"),
		  std::string::npos)
		<< fake::console;
	// The captured console text accumulates, so it is emptied before each part.
	fake::console.clear();
	EXPECT_EQ(cb_word_write_check("cb_write", 2, 4), EIO);
	EXPECT_EQ(cb_word_write_check("cb_write", 8, 8), 0);
	// Whole words only: (offset, length, accepted).
	const struct {
		// Offset and length must both be multiples of four. A zero length at offset 12 meets that
		// and is accepted.
		uint32_t off, len;
		bool ok;
	} rows[] = {{1, 4, false}, {3, 4, false}, {8, 1, false}, {8, 2, false},
		    {8, 4, true},  {0, 12, true},  {12, 0, true}};
	for (const auto &r : rows)
		EXPECT_EQ(cb_word_write_check("ovbdev_write", r.off, r.len), r.ok ? 0 : EIO)
		    << r.off << " " << r.len;
}

// The FPGA's interrupt block: status set by sources, cleared by writing
// ones; mask enables; the line is up while status AND mask is non-zero.
struct FpgaModel {
	// With status 0x1 and mask 0x3 the line is up; taking bit 0 out of the mask drops it although
	// the status bit remains.
	uint32_t status = 0, mask = 0;
	bool bytewide = false;
	void raise(uint32_t bits) { status |= bits; }
	bool line() const { return (status & mask) != 0; }
	// Clearing the status alone would leave the source masked, since the handler took its bit out
	// of the mask. The acknowledge therefore also sets the mask bit again.
	void ack(uint32_t bits)
	{
		status &= ~bits;
		mask |= bits;
	}
};

// cb_sigp_post takes a plain function with no context argument, so record has to store its calls
// in a variable outside the fixture.
std::vector<std::pair<struct proc *, int>> posted;
void record(struct proc *p, int signo) { posted.emplace_back(p, signo); }

// The members' interrupt handler over the model.
void dispatch(FpgaModel &f, struct cb_sigp *head)
{
	uint32_t pending;
	// The new mask is stored before any signal is posted, and the sources found pending go on to
	// the registrants. Status is left alone, which is the acknowledge's job.
	f.mask = cb_intr_newmask(f.status, f.mask, f.bytewide, &pending);
	cb_sigp_post(head, pending, record);
}

class CtlboardSig : public ::testing::Test {
protected:
	struct cb_sigp *head = nullptr;
	struct proc a{}, b{};
	void SetUp() override
	{
		kfix::enter();
		// The vector outlives each test, so the signals of an earlier one would otherwise be
		// counted.
		posted.clear();
	}
	void TearDown() override
	{
		// The nodes point at a and b, which are part of the fixture, so they must be gone before
		// it is. Some tests register neither process on this list, and removing one that is absent
		// changes nothing.
		cb_sigp_remove(&head, &a);
		cb_sigp_remove(&head, &b);
		EXPECT_EQ(head, nullptr);
	}
	int nodes() const
	{
		int n = 0;
		for (auto *s = head; s != nullptr; s = s->next)
			n++;
		return n;
	}
};

TEST_F(CtlboardSig, ReRegistrationKeepsOneNodeWithTheNewValues)
{
	ASSERT_EQ(cb_sigp_register(&head, &a, 0x1, 30), 0);
	ASSERT_EQ(cb_sigp_register(&head, &b, 0x2, 31), 0);
	// The second registration replaces the first rather than adding to it: the mask becomes 0x4,
	// not 0x5. It also puts a in front of b, which had been the newest.
	ASSERT_EQ(cb_sigp_register(&head, &a, 0x4, 16), 0);
	EXPECT_EQ(nodes(), 2);
	EXPECT_EQ(head->proc, &a) << "newest first";
	EXPECT_EQ(head->mask, 0x4u);
	EXPECT_EQ(head->signo, 16u);
}

TEST_F(CtlboardSig, SignalNumbersOutsideTheRangeRefused)
{
	ASSERT_EQ(cb_sigp_register(&head, &a, 0x1, 30), 0);
	// 0 and NSIG are the nearest values outside the valid range, and the last one would be -1 if
	// taken as signed.
	for (uint32_t bad : {0u, (uint32_t)NSIG, 128u, 0xffffffffu})
		EXPECT_EQ(cb_sigp_register(&head, &a, 0x1, bad), EINVAL) << bad;
	EXPECT_EQ(nodes(), 1) << "a refused number leaves the old registration";
	// The two ends of the valid range, 1 and NSIG - 1, are accepted.
	EXPECT_EQ(cb_sigp_register(&head, &b, 0x1, NSIG - 1), 0);
	EXPECT_EQ(cb_sigp_register(&head, &b, 0x1, 1), 0);
}

// Each member's exit routine clears its own list and no other.
TEST_F(CtlboardSig, EachMembersExitRoutineClearsItsList)
{
	struct {
		struct cb_sigp **head;
		void (*remove)(void *, struct proc *);
	} members[] = {{&ovb_sigps, ovbremove_sigp}, {&cbd_sigps, cbdremove_sigp},
		       {&cb_sigps, cbremove_sigp},   {&mcs_sigps, mcsremove_sigp},
		       {&rcb_sigps, rcbremove_sigp}, {&vuf_sigps, vufremove_sigp}};
	// All lists are filled before the first removal, so a routine that works on the wrong list is
	// noticed.
	for (auto &m : members)
		ASSERT_EQ(cb_sigp_register(m.head, &a, 0x1, 30), 0);
	for (size_t i = 0; i < sizeof(members) / sizeof(members[0]); i++) {
		members[i].remove(nullptr, &a);
		// After step i the lists 0 to i are empty and the later ones still hold their node, which
		// is what j <= i says.
		for (size_t j = 0; j < sizeof(members) / sizeof(members[0]); j++)
			EXPECT_EQ(*members[j].head == nullptr, j <= i) << i << " " << j;
		// The exit routine must not return with Giant still held.
		EXPECT_FALSE(mtx_owned(&Giant)) << i;
	}
}

TEST_F(CtlboardSig, ExitRemovesOnlyTheExitingProcess)
{
	// An exiting process may have no registration at all; the routine must then leave both nodes
	// in place.
	struct proc never{};
	ASSERT_EQ(cb_sigp_register(&cb_sigps, &a, 0x1, 30), 0);
	ASSERT_EQ(cb_sigp_register(&cb_sigps, &b, 0x1, 30), 0);
	cbremove_sigp(nullptr, &never);
	EXPECT_NE(cb_sigps, nullptr);
	EXPECT_NE(cb_sigps->next, nullptr);
	// b registered last and so is at the head. Removing it tests the change of the head pointer
	// while a remains behind it.
	cbremove_sigp(nullptr, &b);
	ASSERT_NE(cb_sigps, nullptr);
	EXPECT_EQ(cb_sigps->proc, &a);
	EXPECT_EQ(cb_sigps->next, nullptr);
	cbremove_sigp(nullptr, &a);
	EXPECT_EQ(cb_sigps, nullptr);
	EXPECT_FALSE(mtx_owned(&Giant));
}

TEST_F(CtlboardSig, SourceStaysMaskedUntilAcknowledged)
{
	FpgaModel f;
	f.mask = 0x3;
	ASSERT_EQ(cb_sigp_register(&head, &a, 0x1, 30), 0);
	ASSERT_EQ(cb_sigp_register(&head, &b, 0x2, 31), 0);
	f.raise(0x1);
	ASSERT_TRUE(f.line());
	// Status is 0x1 and the mask 0x3, so bit 0 is pending and the new mask is 0x2. The line drops
	// because 0x1 & 0x2 is 0.
	dispatch(f, head);
	EXPECT_FALSE(f.line()) << "pending source masked";
	EXPECT_EQ(f.status, 0x1u) << "the handler leaves status to the acknowledge";
	// A source that fires again while masked does not bring the line up, so one signal is posted
	// until the process acknowledges.
	f.raise(0x1);
	EXPECT_FALSE(f.line());
	ASSERT_EQ(posted.size(), 1u);
	EXPECT_EQ(posted[0], std::make_pair(&a, 30));
	f.ack(0x1);
	EXPECT_EQ(f.mask, 0x3u);
	// With status and mask both 0x3, a and b each get one signal, which makes three with the
	// earlier one, and both bits leave the mask.
	f.raise(0x3);
	dispatch(f, head);
	EXPECT_EQ(posted.size(), 3u) << "both registrants signalled once";
	EXPECT_EQ(f.mask, 0u);
}

TEST_F(CtlboardSig, ByteWideMaskKeepsBitsSixAndSeven)
{
	FpgaModel f;
	f.bytewide = true;
	f.mask = 0xff;
	// Bits 0, 6 and 7 are raised, but just bit 0 leaves the mask: 0xff becomes 0xfe. Bits 6 and 7
	// stay enabled although they are pending.
	f.raise(0xc1);
	dispatch(f, head);
	EXPECT_EQ(f.mask, 0xfeu);
	EXPECT_TRUE(posted.empty()) << "no registrations, nothing posted";
}

// Identity table typed again from the board list: (member, device id,
// description, variant).
struct IdCase {
	cb_member m;
	uint16_t dev;
	const char *desc;
	// Tells apart boards of one member; in this table the members with a single id have -1.
	int variant;
};

const IdCase kIds[] = {
	{CBM_OVB, 0x1E, "Olvex Control Subsystem", 1},
	{CBM_OVB, 0x4E, "Olvex Enhanced Control Subsystem", 2},
	{CBM_CB, 0x06, "Corvane Control Board", 0},
	{CBM_CB, 0x14, "Corvane Multichassis Capable Control Board", 1},
	{CBM_CB, 0x34, "Corvane Multichassis Capable Control Board", 1},
	{CBM_CB, 0x15, "Corvane Multichassis Capable Control Board for SCC", 2},
	{CBM_MCS, 0x03, "Corvane Miscellaneous Control Subsystem", -1},
	{CBM_RCB, 0x1D, "W309 Control Subsystem", -1},
	{CBM_VUF, 0x0D, "Tessaru Control Subsystem", -1},
	{CBM_SFCCB, 0x31, "Pindora Control Subsystem", -1},
	{CBM_VLTCB, 0x4D, "Morelta Control Subsystem", -1},
};

TEST(CtlboardProbe, EachMemberAcceptsOnlyItsIds)
{
	// Every id below 0x100 is tried against every member, so an id that is wrongly accepted is
	// found as well as one that is missing.
	for (int m = 0; m < CBM_COUNT; m++)
		for (unsigned dev = 0; dev < 0x100; dev++) {
			const IdCase *want = nullptr;
			for (const auto &c : kIds)
				if (c.m == m && c.dev == dev)
					want = &c;
			const cb_pci_id *got = cb_pci_lookup(cb_member(m), CB_PCI_VENDOR_ID, dev);
			// Stops the test on a mismatch, since got is dereferenced next.
			ASSERT_EQ(got != nullptr, want != nullptr) << m << " " << dev;
			if (want != nullptr) {
				EXPECT_STREQ(got->desc, want->desc);
				EXPECT_EQ(got->variant, want->variant);
			}
			EXPECT_EQ(cb_pci_lookup(cb_member(m), CB_PCI_VENDOR_ID ^ 1, dev), nullptr)
				<< "another vendor's device " << dev;
		}
}

TEST(CtlboardProbe, SlotBitPerMemberOverAWindow)
{
	// The alignment suits 32-bit register reads, and 0x100 bytes cover the highest register used,
	// at 0xC8.
	alignas(4) uint8_t win[0x100] = {};
	struct {
		cb_member m;
		uint32_t reg, set;
		// The slot number expected with the bit clear and with it set. The sense is not the same
		// for all members: for CBM_OVB, CBM_SFCCB and CBM_VLTCB a set bit means slot 0, for the
		// others slot 1.
		int when_clear, when_set;
	} const cases[] = {
		{CBM_OVB, 0x14, 1u << 27, 1, 0},   {CBM_SFCCB, 0x14, 1u << 27, 1, 0},
		{CBM_VLTCB, 0x14, 1u << 27, 1, 0}, {CBM_RCB, 0x14, 1u << 27, 0, 1},
		{CBM_CB, 0x20, 0x04, 0, 1},        {CBM_MCS, 0x20, 0x04, 0, 1},
		{CBM_VUF, 0xC8, 0x08, 0, 1},
	};
	for (const auto &c : cases) {
		// The rest of the window is all ones and the register first has every bit but the slot bit
		// set. Reading another bit or another offset would then give the answer for a set bit.
		memset(win, 0xff, sizeof(win));
		uint32_t v = ~c.set;
		memcpy(win + c.reg, &v, 4);
		EXPECT_EQ(cb_re_id_at(c.m, win), c.when_clear) << c.m;
		v = c.set;
		memcpy(win + c.reg, &v, 4);
		EXPECT_EQ(cb_re_id_at(c.m, win), c.when_set) << c.m;
		EXPECT_EQ(cb_re_id_at(c.m, nullptr), -1);
	}
}

TEST(CtlboardProbe, HaltCode)
{
	// Power-off wins when both flags are given, and no flags at all is treated like a halt.
	EXPECT_EQ(cb_halt_code(HOWTO_POWEROFF), 3u);
	EXPECT_EQ(cb_halt_code(HOWTO_POWEROFF | HOWTO_HALT), 3u);
	EXPECT_EQ(cb_halt_code(HOWTO_HALT), 1u);
	EXPECT_EQ(cb_halt_code(0), 1u);
}

TEST(CtlboardProbe, RecordPublishedOnlyAfterASuccessfulAttach)
{
	platform_properties_defaults();
	ASSERT_NE(wek, nullptr);
	// rec lives on this function's stack, so the old pointer is saved here and put back at the
	// end; otherwise the shared table would point at a dead variable for the tests that follow.
	struct wek_cb_ops_t *before = wek->wek_ops->cb;
	struct wek_cb_ops_t rec = {6, &cbd_sigps, nullptr, nullptr, nullptr, nullptr};
	// The attach result is passed in and handed back unchanged, and a non-zero one keeps the
	// record from being published.
	EXPECT_EQ(cb_publish_board_ops(&rec, ENXIO), ENXIO);
	EXPECT_EQ(wek->wek_ops->cb, before) << "a failed core attach keeps the default";
	EXPECT_EQ(cb_publish_board_ops(&rec, 0), 0);
	EXPECT_EQ(wek->wek_ops->cb, &rec);
	wek->wek_ops->cb = before;
}

} // namespace
