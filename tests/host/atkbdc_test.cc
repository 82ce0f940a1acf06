// The i8042 layer and the AT keyboard driver against a register-level
// model of the controller.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include "fake_bios.h"
#include "kern_fixture.h"
#include "i8042_model.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/malloc.h"
#include "dev/atkbdc/atkbdreg.h"
#include "i386/include/psl.h"
#include "i386/include/vm86.h"

// No BIOS in the host build: every call reports carry, so the driver keeps
// its default repeat.
extern "C" int vm86_intcall(int, struct vm86frame *vmf)
{
	vmf->vmf_eflags |= PSL_C;
	return 0;
}

namespace {

struct Kbdc : ::testing::Test {
	fake::I8042 m;
	struct atkbdc_softc sc {};
	void SetUp() override
	{
		m.install();
		atkbdc_setup(&sc, I386_BUS_SPACE_IO, 0x60, 0x64);
	}
	void TearDown() override
	{
		EXPECT_TRUE(m.stray_writes.empty());
		fake::bus_space.clear();
	}
};

TEST_F(Kbdc, ControllerTestsAndCommandByte)
{
	EXPECT_TRUE(test_controller(&sc));
	EXPECT_EQ(test_kbd_port(&sc), 0);
	EXPECT_EQ(test_aux_port(&sc), 0);
	EXPECT_EQ(get_controller_command_byte(&sc), 0x65);
	// The keyboard-port-disabled bit sends 0xad before the new byte.
	m.ctl_writes.clear();
	EXPECT_TRUE(set_controller_command_byte(&sc, 0x11, 0x10));
	EXPECT_EQ(m.command_byte, 0x74);
	EXPECT_EQ(m.ctl_writes, (std::vector<uint8_t>{0xad, 0x60}));
	EXPECT_EQ(get_controller_command_byte(&sc), 0x74);
	m.ctl_writes.clear();
	EXPECT_TRUE(set_controller_command_byte(&sc, 0x11, 0x01));
	EXPECT_EQ(m.command_byte, 0x65);
	EXPECT_EQ(m.ctl_writes, (std::vector<uint8_t>{0x60}));
}

TEST_F(Kbdc, KeyboardByteDuringCommandLandsInItsQueue)
{
	// A key arrives while the controller is still busy with the command
	// read: the wait moves it to the keyboard queue.
	m.kbd(0x1e);
	m.busy_polls = 3;
	EXPECT_EQ(get_controller_command_byte(&sc), 0x65);
	EXPECT_EQ(read_kbd_data_no_wait(&sc), 0x1e);
	EXPECT_EQ(read_kbd_data_no_wait(&sc), -1);
	// Mouse bytes met while waiting for a keyboard answer go to theirs.
	m.aux(0x08);
	m.aux(0x01);
	EXPECT_EQ(send_kbd_command(&sc, KBDC_ENABLE_KBD), KBD_ACK);
	EXPECT_EQ(read_aux_data_no_wait(&sc), 0x08);
	EXPECT_EQ(read_aux_data(&sc), 0x01);
	EXPECT_FALSE(kbdc_data_ready(&sc));
	// And the other way round.
	m.kbd(0x30);
	EXPECT_EQ(send_aux_command(&sc, KBDC_SEND_DEV_ID), KBD_ACK);
	EXPECT_EQ(read_aux_data(&sc), 0x00);
	EXPECT_EQ(read_kbd_data(&sc), 0x30);
}

TEST_F(Kbdc, QueueKeepsThirtyOneBytes)
{
	m.busy_polls = 33;
	for (int i = 0; i < 40; ++i)
		m.kbd(i);
	EXPECT_TRUE(write_controller_command(&sc, KBDC_DISABLE_KBD_PORT));
	for (int i = 0; i < 31; ++i)
		EXPECT_EQ(read_kbd_data_no_wait(&sc), i);
	// Bytes 31 and 32 met a full queue and were dropped; the rest is
	// still at the port.
	EXPECT_EQ(read_kbd_data_no_wait(&sc), 33);
}

TEST_F(Kbdc, NoKeyboardResetFailsAfterThreeTries)
{
	m.keyboard = false;
	EXPECT_FALSE(reset_kbd(&sc));
	EXPECT_EQ(m.kbd_writes, (std::vector<uint8_t>{0xff, 0xff, 0xff}));
	EXPECT_EQ(send_kbd_command(&sc, KBDC_ENABLE_KBD), -1);
	EXPECT_EQ(read_kbd_data(&sc), -1);
	m.keyboard = true;
	m.kbd_writes.clear();
	EXPECT_TRUE(reset_kbd(&sc));
	EXPECT_EQ(m.kbd_writes, (std::vector<uint8_t>{0xff}));
	EXPECT_TRUE(reset_aux_dev(&sc));
}

// A command with its data byte: the command is sent up to three times
// while the keyboard asks for it again (0xFE), and any other answer than
// an acknowledge ends the exchange with it; then the data byte up to
// three times while the answer is 0xFE.
TEST_F(Kbdc, CommandAndDataRetries)
{
	const uint8_t c = 0xed, d = 0x07;
	const int none = -1;
	struct Row {
		std::vector<int> answers;
		int result;
		std::vector<uint8_t> writes;
	} rows[] = {
	    {{0xfa, 0xfa}, 0xfa, {c, d}},
	    {{0xfe, 0xfe, 0xfa, 0xfe, 0xfa}, 0xfa, {c, c, c, d, d}},
	    {{0xfe, 0xfe, 0xfe}, 0xfe, {c, c, c}},
	    {{0xfc}, 0xfc, {c}},
	    {{none}, -1, {c}},
	    {{0xfa, 0xfe, 0xfe, 0xfe}, 0xfe, {c, d, d, d}},
	    {{0xfa, 0xfc}, 0xfc, {c, d}},
	    {{0xfa, none}, -1, {c, d}},
	};
	for (const Row &r : rows) {
		m.kbd_writes.clear();
		m.answers.assign(r.answers.begin(), r.answers.end());
		EXPECT_EQ(send_kbd_command_and_data(&sc, c, d), r.result) << r.answers.size();
		EXPECT_EQ(m.kbd_writes, r.writes) << r.answers.size();
		m.answers.clear();
	}
}

// A keyboard's self-test takes up to about a second and a controller's a
// moment: the answer is read when it comes (the wait is the device's, on
// the clock DELAY advances), as late as the old fixed waits allowed, and
// one later than that fails.
TEST_F(Kbdc, ResetAndSelfTestAnswersAreReadWhenTheyCome)
{
	struct Row {
		bool reset;          // the keyboard's reset, else the controller's self-test
		uint64_t answer_ms;  // when the device answers, after the command
		bool ok;
		uint64_t min_ms, max_ms;  // the time the call took
	} rows[] = {
	    {true, 0, true, 10, 12},     // the 10 ms drain before the command, then at once
	    {true, 30, true, 40, 42},
	    {true, 600, true, 610, 612},
	    {true, 1500, true, 1510, 1512},
	    {true, 2500, false, 2010, 2012},  // five waits of 200 ms and five reads' 200 ms
	    {false, 0, true, 10, 12},
	    {false, 250, true, 260, 262},
	    {false, 1900, true, 1910, 1912},
	    {false, 2500, false, 2010, 2012},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(::testing::Message() << (r.reset ? "reset " : "self-test ")
						  << r.answer_ms << " ms");
		m = fake::I8042{};
		m.install();
		atkbdc_setup(&sc, I386_BUS_SPACE_IO, 0x60, 0x64);
		m.clock = &fake::delayed_us;
		(r.reset ? m.reset_us : m.diagnose_us) = r.answer_ms * 1000;
		uint64_t start = fake::delayed_us;
		EXPECT_EQ(r.reset ? reset_kbd(&sc) != 0 : test_controller(&sc) != 0, r.ok);
		uint64_t took_ms = (fake::delayed_us - start) / 1000;
		EXPECT_GE(took_ms, r.min_ms);
		EXPECT_LE(took_ms, r.max_ms);
	}
}

// A blocking read waits about 200 ms for its byte: one that comes within
// that is read, one that comes later is not (-1). The answer to the
// command-byte read likewise.
TEST_F(Kbdc, BlockingReadsWaitAboutTwoHundredMilliseconds)
{
	enum What { controller, keyboard, command_byte };
	struct Row {
		What what;
		uint64_t due_ms;
		bool got;
	} rows[] = {
	    {controller, 0, true},     {controller, 5, true},
	    {controller, 190, true},   {controller, 260, false},
	    {keyboard, 0, true},       {keyboard, 5, true},
	    {keyboard, 190, true},     {keyboard, 260, false},
	    {command_byte, 5, true},   {command_byte, 190, true},
	    {command_byte, 260, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(::testing::Message() << "case " << r.what << ", byte at "
						  << r.due_ms << " ms");
		m = fake::I8042{};
		m.install();
		sc = {};
		atkbdc_setup(&sc, I386_BUS_SPACE_IO, 0x60, 0x64);
		m.clock = &fake::delayed_us;
		if (r.what == command_byte) {
			m.command_byte_us = r.due_ms * 1000;
			EXPECT_EQ(get_controller_command_byte(&sc), r.got ? 0x65 : -1);
			continue;
		}
		m.kbd_after(r.due_ms * 1000, 0x1e);
		int c = r.what == keyboard ? read_kbd_data(&sc) : read_controller_data(&sc);
		EXPECT_EQ(c, r.got ? 0x1e : -1);
	}
}

// A blocking read of one kind that meets a byte of the other kind first
// keeps it in that kind's queue and returns the byte behind it.
TEST_F(Kbdc, BlockingReadsKeepTheOtherKindsByteAhead)
{
	m.aux(0x08);
	m.kbd(0x1e);
	EXPECT_EQ(read_kbd_data(&sc), 0x1e);
	EXPECT_EQ(read_aux_data_no_wait(&sc), 0x08);
	m.kbd(0x30);
	m.aux(0x09);
	EXPECT_EQ(read_aux_data(&sc), 0x09);
	EXPECT_EQ(read_kbd_data_no_wait(&sc), 0x30);
	EXPECT_FALSE(kbdc_data_ready(&sc));
}

TEST_F(Kbdc, StuckControllerDoesNotHangTheDrain)
{
	// No controller fitted: the port floats at 0xff, always "full".
	fake::bus_space.read = [](uint32_t, uint32_t, int) -> uint32_t { return 0xff; };
	empty_both_buffers(&sc, 10);
	EXPECT_FALSE(write_controller_command(&sc, KBDC_DIAGNOSE));
	EXPECT_FALSE(test_controller(&sc));
	// Commands that cannot be sent: each function's own answer.
	EXPECT_EQ(test_kbd_port(&sc), 0);
	EXPECT_EQ(test_aux_port(&sc), 0);
	EXPECT_EQ(get_controller_command_byte(&sc), -1);
	EXPECT_EQ(send_kbd_command(&sc, KBDC_ENABLE_KBD), -1);
	EXPECT_EQ(send_kbd_command_and_data(&sc, KBDC_SET_LEDS, 0), -1);
	EXPECT_EQ(send_aux_command_and_data(&sc, 0xe8, 0), -1);
	EXPECT_FALSE(reset_kbd(&sc));
	// Nothing cached, or the byte cannot be sent: refused, the cache kept.
	EXPECT_FALSE(set_controller_command_byte(&sc, 0x11, 0x01));
	sc.command_byte = 0x65;
	EXPECT_FALSE(set_controller_command_byte(&sc, 0x10, 0x10));
	EXPECT_FALSE(set_controller_command_byte(&sc, 0x01, 0x00));
	EXPECT_EQ(sc.command_byte, 0x65);
}

// A command alone: sent up to three times until the keyboard
// acknowledges it; the last answer is the result.
TEST_F(Kbdc, CommandRetries)
{
	const uint8_t c = KBDC_ENABLE_KBD;
	struct Row {
		std::vector<int> answers;
		int result;
		size_t writes;
	} rows[] = {
	    {{0xfa}, 0xfa, 1},
	    {{0xfe, 0xfa}, 0xfa, 2},
	    {{0xfe, 0xfe, 0xfa}, 0xfa, 3},
	    {{0xfe, 0xfe, 0xfe}, 0xfe, 3},
	    {{0xfc, 0xfc, 0xfc}, 0xfc, 3},
	    {{-1, -1, -1}, -1, 3},
	};
	for (const Row &r : rows) {
		m.kbd_writes.clear();
		m.answers.assign(r.answers.begin(), r.answers.end());
		EXPECT_EQ(send_kbd_command(&sc, c), r.result) << r.answers.size();
		EXPECT_EQ(m.kbd_writes, std::vector<uint8_t>(r.writes, c)) << r.answers.size();
		m.answers.clear();
	}
}

// The keyboard's reset succeeds on any of its three tries; a controller
// too busy to take the first two commands still passes its self-test on
// the third, not when busy for all three.
TEST_F(Kbdc, ResetAndSelfTestOnTheirLastTry)
{
	m.answers = {0xfe, 0xfe};   // the third reset is the keyboard's own: 0xfa, 0xaa
	EXPECT_TRUE(reset_kbd(&sc));
	EXPECT_EQ(m.kbd_writes, (std::vector<uint8_t>{0xff, 0xff, 0xff}));
	// Each try drains for 10 ms (5 status reads) and gives up its write
	// after 5000 busy polls.
	const struct {
		int busy_polls;
		bool ok;
	} rows[] = {{2 * 5005 + 5 + 100, true}, {3 * 5005 + 100, false}};
	for (const auto &r : rows) {
		m.busy_polls = r.busy_polls;
		m.ctl_writes.clear();
		EXPECT_EQ(test_controller(&sc) != 0, r.ok) << r.busy_polls;
		EXPECT_EQ(m.ctl_writes.size(), r.ok ? 1u : 0u) << r.busy_polls;
		m.busy_polls = 0;
	}
}

// Bytes kept in either queue count as data ready, as does the port.
TEST_F(Kbdc, DataReadyFromEitherQueueOrThePort)
{
	EXPECT_FALSE(kbdc_data_ready(&sc));
	m.kbd(0x1e);
	EXPECT_TRUE(kbdc_data_ready(&sc));
	// Moved into the keyboard queue by a mouse read.
	EXPECT_EQ(read_aux_data_no_wait(&sc), -1);
	EXPECT_TRUE(m.out.empty());
	EXPECT_TRUE(kbdc_data_ready(&sc));
	EXPECT_EQ(read_kbd_data_no_wait(&sc), 0x1e);
	m.aux(0x08);
	EXPECT_EQ(read_kbd_data_no_wait(&sc), -1);
	EXPECT_TRUE(m.out.empty());
	EXPECT_TRUE(kbdc_data_ready(&sc));
	EXPECT_EQ(read_aux_data_no_wait(&sc), 0x08);
	EXPECT_FALSE(kbdc_data_ready(&sc));
}

// The console's controller: its data port from the "port" hint of
// atkbdc 0 (0x60 without one), the command port 4 above it; open only
// for unit 0 once it has ports.
TEST(KbdcConsole, PortFromTheHintAndOpenOnlyUnitZero)
{
	kfix::EnvBlock env;
	int mode = hintmode;
	hintmode = HINTMODE_KENV;
	checkmethod = 1;
	const struct {
		const char *hint;
		bus_space_handle_t data;
	} rows[] = {
	    {nullptr, 0x60}, {"hint.atkbdc.0.port=0x160", 0x160},
	    {"hint.atkbdc.1.port=0x160", 0x60}, {"hint.atkbdc.0.port=0", 0x60},
	    {"hint.atkbdc.0.port=-4", 0x60},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.hint != nullptr ? r.hint : "no hint");
		if (r.hint != nullptr)
			env.load({r.hint});
		else
			env.load({"other=1"});
		memset(&default_kbdc, 0, sizeof(default_kbdc));
		EXPECT_EQ(atkbdc_open(0), nullptr);
		EXPECT_EQ(atkbdc_configure(), 0);
		EXPECT_EQ(default_kbdc.ioh0, r.data);
		EXPECT_EQ(default_kbdc.ioh1, r.data + 4);
		EXPECT_EQ(default_kbdc.command_byte, -1);
		EXPECT_EQ(atkbdc_open(0), &default_kbdc);
		EXPECT_EQ(atkbdc_open(1), nullptr);
	}
	hintmode = mode;
	// The choice is made again at the next lookup: the one made here reads
	// this case's environment, which goes with it.
	checkmethod = 1;
	memset(&default_kbdc, 0, sizeof(default_kbdc));
}

TEST_F(Kbdc, LockFlag)
{
	EXPECT_TRUE(kbdc_lock(&sc, true));
	EXPECT_FALSE(kbdc_lock(&sc, true));
	EXPECT_TRUE(kbdc_lock(&sc, false));
	kbdc_set_device_mask(&sc, 0xff);
	EXPECT_EQ(kbdc_get_device_mask(&sc), 0x33);
}

// The driver over the model, on the console's controller record.
struct Atkbd : ::testing::Test {
	fake::I8042 m;
	keyboard_switch_t *sw = nullptr;
	keyboard_t *kbd = nullptr;
	int args[2] = {0, 1};
	void SetUp() override
	{
		m.install();
		memset(&default_kbdc, 0, sizeof(default_kbdc));
		atkbdc_configure();
		sw = kbd_get_switch("atkbd");
		ASSERT_NE(sw, nullptr);
	}
	void TearDown() override
	{
		if (kbd != nullptr) {
			sw->term(kbd);
			free(kbd, M_DEVBUF);  // the unit's one block of storage
		}
		fake::bus_space.clear();
	}
	// A fresh unit 1 (allocated storage) on the model.
	void attach(int flags = 0)
	{
		kbd = nullptr;
		ASSERT_EQ(sw->init(1, &kbd, args, flags), 0);
		sw->enable(kbd);
		m.out.clear();
	}
	void scancodes(std::initializer_list<uint8_t> codes)
	{
		for (uint8_t c : codes)
			m.kbd(c);
	}
	std::vector<u_int> keys()
	{
		std::vector<u_int> v;
		u_int c;
		while ((c = sw->read_char(kbd, false)) != NOKEY)
			v.push_back(c);
		return v;
	}
};

TEST_F(Atkbd, ProbesAndInitialisesTheKeyboard)
{
	attach();
	EXPECT_TRUE(KBD_HAS_DEVICE(kbd));
	EXPECT_EQ(kbd->kb_type, KB_101);
	// Port and interrupt on, translation and lock override kept.
	EXPECT_EQ(m.command_byte, 0x65);
	int mode = -1;
	EXPECT_EQ(sw->ioctl(kbd, KDGKBMODE, (caddr_t)&mode), 0);
	EXPECT_EQ(mode, K_XLATE);
}

// Bytes left in the controller before the probe are drained, and a
// keyboard that answers at once is probed and set up within a tenth of a
// second of waits (on the clock DELAY advances): every wait is one for the
// device, none a fixed pause.
TEST_F(Atkbd, ProbeAndSetUpWaitOnlyForTheKeyboard)
{
	scancodes({0x1e, 0x9e, 0xaa});
	uint64_t start = fake::delayed_us;
	attach();
	EXPECT_LE(fake::delayed_us - start, 100000u);
	EXPECT_TRUE(KBD_HAS_DEVICE(kbd));
	EXPECT_EQ(kbd->kb_type, KB_101);
	EXPECT_TRUE(keys().empty());
}

TEST_F(Atkbd, ScancodesToKeys)
{
	attach();
	struct Case {
		const char *what;
		std::vector<uint8_t> codes;
		std::vector<u_int> keys;
	} cases[] = {
	    {"a", {0x1e, 0x9e}, {'a'}},
	    {"shift a", {0x2a, 0x1e, 0x9e, 0xaa},
	     {SPCLKEY | LSH, 'A', SPCLKEY | RELKEY | LSH}},
	    {"ctrl c", {0x1d, 0x2e, 0xae, 0x9d},
	     {SPCLKEY | LCTRK, 0x03, SPCLKEY | RELKEY | LCTRK}},
	    {"F1", {0x3b, 0xbb}, {SPCLKEY | FKEY | F_FN, SPCLKEY | RELKEY | F_FN}},
	    {"right ctrl", {0xe0, 0x1d, 0xe0, 0x9d},
	     {SPCLKEY | RCTRK, SPCLKEY | RELKEY | RCTRK}},
	    {"fake shift dropped", {0xe0, 0x2a, 0xe0, 0x48, 0xe0, 0xc8, 0xe0, 0xaa},
	     {SPCLKEY | FKEY | (F_FN + 49), SPCLKEY | RELKEY | (F_FN + 49)}},
	    {"pause", {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5},
	     {SPCLKEY | SLK, SPCLKEY | RELKEY | SLK}},
	    {"alt keypad 6 5", {0x38, 0x4d, 0xcd, 0x4c, 0xcc, 0xb8},
	     {SPCLKEY | LALTK, SPCLKEY | RELKEY | LALTK, 'A'}},
	    {"alt keypad 3 0 0", {0x38, 0x51, 0xd1, 0x52, 0xd2, 0x52, 0xd2, 0xb8},
	     {SPCLKEY | LALTK, ERRKEY, SPCLKEY | RELKEY | LALTK}},
	    {"alt x", {0x38, 0x2d, 0xad, 0xb8},
	     {SPCLKEY | LALTK, 'x' | 0x80, SPCLKEY | RELKEY | LALTK}},
	    {"alt 4 then a letter", {0x38, 0x4b, 0x1e},
	     {SPCLKEY | LALTK, ERRKEY}},
	    {"alt keypad 2 5 5", {0x38, 0x50, 0xd0, 0x4c, 0xcc, 0x4c, 0xcc, 0xb8},
	     {SPCLKEY | LALTK, SPCLKEY | RELKEY | LALTK, 0xff}},
	    {"alt keypad 2 5 6", {0x38, 0x50, 0xd0, 0x4c, 0xcc, 0x4d, 0xcd, 0xb8},
	     {SPCLKEY | LALTK, ERRKEY, SPCLKEY | RELKEY | LALTK}},
	    {"alt repeating while composing", {0x38, 0x4d, 0xcd, 0x38, 0x4c, 0xcc, 0xb8},
	     {SPCLKEY | LALTK, SPCLKEY | LALTK, SPCLKEY | RELKEY | LALTK, 'A'}},
	    {"alt 1 then a letter", {0x38, 0x4f, 0x1e},
	     {SPCLKEY | LALTK, ERRKEY}},
	    {"alt keypad 1", {0x38, 0x4f, 0xcf, 0xb8},
	     {SPCLKEY | LALTK, SPCLKEY | RELKEY | LALTK, 0x01}},
	};
	for (auto &c : cases) {
		sw->clear_state(kbd);
		for (uint8_t b : c.codes)
			m.kbd(b);
		EXPECT_EQ(keys(), c.keys) << c.what;
	}
}

// Key codes (mode 2) after the prefixes, by the table of make codes after
// 0xE0 typed again from the driver's description, with the release bit;
// codes the table lacks, and 0xE1 sequences other than E1 1D 45, give
// nothing.
TEST_F(Atkbd, PrefixedKeyCodesAndTypeFixes)
{
	attach();
	int mode = K_CODE;
	ASSERT_EQ(sw->ioctl(kbd, KDSKBMODE, (caddr_t)&mode), 0);
	const struct {
		uint8_t make;
		u_int key;
	} e0[] = {
	    {0x1C, 89},	 {0x1D, 90},  {0x35, 91},  {0x37, 92},	{0x38, 93},  {0x46, 104},
	    {0x47, 94},	 {0x48, 95},  {0x49, 96},  {0x4B, 97},	{0x4D, 98},  {0x4F, 99},
	    {0x50, 100}, {0x51, 101}, {0x52, 102}, {0x53, 103}, {0x5B, 105}, {0x5C, 106},
	    {0x5D, 107}, {0x5E, 109}, {0x5F, 110}, {0x63, 111},
	};
	for (const auto &r : e0) {
		sw->clear_state(kbd);
		scancodes({0xe0, r.make, 0xe0, (uint8_t)(r.make | 0x80)});
		EXPECT_EQ(keys(), (std::vector<u_int>{r.key, r.key | 0x80})) << std::hex << int(r.make);
	}
	const struct {
		const char *what;
		std::vector<uint8_t> codes;
		std::vector<u_int> keys;
	} dropped[] = {
	    {"E0 and a code outside the table", {0xe0, 0x10, 0x1e}, {0x1e}},
	    {"E1 and not 1D", {0xe1, 0x45, 0x1e}, {0x1e}},
	    {"E1 1D and not 45", {0xe1, 0x1d, 0x46, 0x1e}, {0x1e}},
	    {"plain codes pass", {0x1e, 0x9e}, {0x1e, 0x9e}},
	};
	for (const auto &d : dropped) {
		sw->clear_state(kbd);
		for (uint8_t b : d.codes)
			m.kbd(b);
		EXPECT_EQ(keys(), d.keys) << d.what;
	}
	// The fixes by keyboard type, with the shift state they need.
	const struct {
		int type, shift;
		std::vector<uint8_t> codes;
		u_int key;
	} fixes[] = {
	    {KB_84, CTLS, {0x45}, 104},	     {KB_84, CTLS, {0x46}, 108},
	    {KB_84, SHIFTS, {0x37}, 92},     {KB_84, 0, {0x45}, 0x45},
	    {KB_101, ALTS, {0xe0, 0x37}, 84}, {KB_101, CTLS, {0xe1, 0x1d, 0x45}, 108},
	    {KB_101, 0, {0xe0, 0x37}, 92},    {KB_101, CTLS, {0x46}, 0x46},
	    {KB_84, 0, {0x46}, 0x46},	     {KB_84, 0, {0x37}, 0x37},
	    {KB_84, CTLS, {0x1e}, 0x1e},     {KB_84, SHIFTS, {0x1e}, 0x1e},
	    {KB_101, ALTS, {0x1e}, 0x1e},     {KB_101, 0, {0xe1, 0x1d, 0x45}, 104},
	};
	int type = kbd->kb_type;
	for (const auto &f : fixes) {
		sw->clear_state(kbd);
		kbd->kb_type = f.type;
		struct atkbd_state st;
		ASSERT_EQ(sw->get_state(kbd, &st, sizeof(st)), 0);
		st.ks_state = f.shift;
		ASSERT_EQ(sw->set_state(kbd, &st, sizeof(st)), 0);
		for (uint8_t b : f.codes)
			m.kbd(b);
		EXPECT_EQ(keys(), std::vector<u_int>{f.key}) << f.type << " " << f.key;
	}
	kbd->kb_type = type;
}

// The mode command: 0, 1 and 2 only; a change clears the state, and
// coming back to 1 reloads the lock bits from the LEDs.
TEST_F(Atkbd, ModeChangesClearTheStateAndReloadTheLocks)
{
	attach();
	int v = NLKED | SLKED;
	ASSERT_EQ(sw->ioctl(kbd, KDSETLED, (caddr_t)&v), 0);
	int mode = 3;
	EXPECT_EQ(sw->ioctl(kbd, KDSKBMODE, (caddr_t)&mode), EINVAL);
	mode = -1;
	EXPECT_EQ(sw->ioctl(kbd, KDSKBMODE, (caddr_t)&mode), EINVAL);
	mode = K_RAW;
	EXPECT_EQ(sw->ioctl(kbd, KDSKBMODE, (caddr_t)&mode), 0);
	int got = -1;
	EXPECT_EQ(sw->ioctl(kbd, KDGKBMODE, (caddr_t)&got), 0);
	EXPECT_EQ(got, K_RAW);
	// Raw bytes as they come.
	scancodes({0xe0, 0x48});
	EXPECT_EQ(keys(), (std::vector<u_int>{0xe0, 0x48}));
	struct atkbd_state st;
	ASSERT_EQ(sw->get_state(kbd, &st, sizeof(st)), 0);
	st.ks_state = CLKED | CTLS;
	st.ks_accents = 3;
	ASSERT_EQ(sw->set_state(kbd, &st, sizeof(st)), 0);
	mode = K_XLATE;
	EXPECT_EQ(sw->ioctl(kbd, KDSKBMODE, (caddr_t)&mode), 0);
	ASSERT_EQ(sw->get_state(kbd, &st, sizeof(st)), 0);
	EXPECT_EQ(st.ks_state, NLKED | SLKED); // the LEDs' locks, the rest cleared
	EXPECT_EQ(st.ks_accents, 0);
	got = -1;
	EXPECT_EQ(sw->ioctl(kbd, KDGKBSTATE, (caddr_t)&got), 0);
	EXPECT_EQ(got, NLKED | SLKED);
	// The same mode again changes nothing.
	st.ks_accents = 5;
	ASSERT_EQ(sw->set_state(kbd, &st, sizeof(st)), 0);
	EXPECT_EQ(sw->ioctl(kbd, KDSKBMODE, (caddr_t)&mode), 0);
	ASSERT_EQ(sw->get_state(kbd, &st, sizeof(st)), 0);
	EXPECT_EQ(st.ks_accents, 5);
	// The lock bits set directly, and read back.
	int locks = NLKED | CLKED;
	EXPECT_EQ(sw->ioctl(kbd, KDSKBSTATE, (caddr_t)&locks), 0);
	got = -1;
	EXPECT_EQ(sw->ioctl(kbd, KDGKBSTATE, (caddr_t)&got), 0);
	EXPECT_EQ(got, NLKED | CLKED);
	ASSERT_EQ(sw->get_state(kbd, &st, sizeof(st)), 0);
	// Nor are the locks reloaded when the mode stays 1.
	st.ks_state = CLKED;
	ASSERT_EQ(sw->set_state(kbd, &st, sizeof(st)), 0);
	EXPECT_EQ(sw->ioctl(kbd, KDSKBMODE, (caddr_t)&mode), 0);
	ASSERT_EQ(sw->get_state(kbd, &st, sizeof(st)), 0);
	EXPECT_EQ(st.ks_state, CLKED);
}

TEST_F(Atkbd, SetLedsAndRepeatTalkToTheKeyboard)
{
	attach();
	m.kbd_writes.clear();
	int v = 16;
	EXPECT_EQ(sw->ioctl(kbd, KDSETLED, (caddr_t)&v), EINVAL);
	v = CLKED | SLKED;
	EXPECT_EQ(sw->ioctl(kbd, KDSETLED, (caddr_t)&v), 0);
	EXPECT_EQ(m.kbd_writes, (std::vector<uint8_t>{0xed, 4 | 1}));
	int rep[2] = {600, 40};
	m.kbd_writes.clear();
	EXPECT_EQ(sw->ioctl(kbd, KDSETREPEAT, (caddr_t)rep), 0);
	EXPECT_EQ(m.kbd_writes, (std::vector<uint8_t>{0xf3, (1 << 5) | 1}));
	EXPECT_EQ(kbd->kb_delay1, 500);
	EXPECT_EQ(kbd->kb_delay2, 38);
	// The controller held by another exchange: refused, nothing sent.
	ASSERT_TRUE(sw->lock(kbd, true));
	m.kbd_writes.clear();
	EXPECT_EQ(sw->ioctl(kbd, KDSETLED, (caddr_t)&v), EBUSY);
	EXPECT_TRUE(m.kbd_writes.empty());
	sw->lock(kbd, false);
}

TEST_F(Atkbd, AltGrKeymapShowsAltLockOnTheCapsLed)
{
	attach();
	kbd->kb_keymap->n_keys = 256;
	int v = CLKED;
	m.kbd_writes.clear();
	EXPECT_EQ(sw->ioctl(kbd, KDSETLED, (caddr_t)&v), 0);
	v = ALKED;
	EXPECT_EQ(sw->ioctl(kbd, KDSETLED, (caddr_t)&v), 0);
	// Caps alone shows nothing; alt lock lights the caps LED (4).
	EXPECT_EQ(m.kbd_writes, (std::vector<uint8_t>{0xed, 0, 0xed, 4}));
	int got = 0;
	EXPECT_EQ(sw->ioctl(kbd, KDGETLED, (caddr_t)&got), 0);
	EXPECT_EQ(got, ALKED);
	v = 16;
	EXPECT_EQ(sw->ioctl(kbd, KDSKBSTATE, (caddr_t)&v), EINVAL);
}

TEST_F(Atkbd, TypematicTable)
{
	struct {
		int delay, rate, byte;
	} cases[] = {{250, 34, 0x00}, {499, 33, 0x00}, {500, 504, 0x3f},
		     {750, 100, 0x4c}, {1000, 1000, 0x7f}, {1200, 37, 0x60}};
	for (auto &c : cases)
		EXPECT_EQ(typematic(c.delay, c.rate), c.byte)
		    << c.delay << "/" << c.rate;
}

TEST_F(Atkbd, KeyboardPluggedInLaterIsFoundByTheInterrupt)
{
	m.keyboard = false;
	attach();
	EXPECT_FALSE(KBD_HAS_DEVICE(kbd));
	// While there is none, the LED command only records its value and
	// the repeat command does nothing, both successfully.
	int v = NLKED;
	m.kbd_writes.clear();
	EXPECT_EQ(sw->ioctl(kbd, KDSETLED, (caddr_t)&v), 0);
	int rate = 0x7f;
	EXPECT_EQ(sw->ioctl(kbd, KDSETRAD, (caddr_t)&rate), 0);
	EXPECT_TRUE(m.kbd_writes.empty());
	m.keyboard = true;
	m.kbd(0x1e);
	m.kbd(0x9e);
	ASSERT_TRUE(sw->check_char(kbd));
	struct atkbd_state st;
	ASSERT_EQ(sw->get_state(kbd, &st, sizeof(st)), 0);
	st.ks_state = (st.ks_state & ~LOCK_MASK) | CLKED;
	ASSERT_EQ(sw->set_state(kbd, &st, sizeof(st)), 0);
	m.kbd_writes.clear();
	EXPECT_EQ(sw->intr(kbd, nullptr), 0);
	EXPECT_TRUE(KBD_HAS_DEVICE(kbd));
	EXPECT_EQ(kbd->kb_type, KB_101);
	// Every waiting byte was read and dropped. The LEDs were set from the
	// shift state before the no-device flag went, so the value is only
	// recorded and neither it nor a repeat rate is sent yet.
	EXPECT_FALSE(sw->check_char(kbd));
	int led = -1;
	EXPECT_EQ(sw->ioctl(kbd, KDGETLED, (caddr_t)&led), 0);
	EXPECT_EQ(led, CLKED);
	auto sent = [&](uint8_t cmd) {
		return std::find(m.kbd_writes.begin(), m.kbd_writes.end(), cmd) != m.kbd_writes.end();
	};
	EXPECT_FALSE(sent(0xed));
	EXPECT_FALSE(sent(0xf3));
}

TEST_F(Atkbd, StateCopies)
{
	attach();
	EXPECT_EQ(sw->get_state(kbd, nullptr, 0), 32);
	char buf[32];
	EXPECT_EQ(sw->get_state(kbd, buf, 16), -1);
	EXPECT_EQ(sw->get_state(kbd, buf, sizeof(buf)), 0);
	EXPECT_EQ(sw->set_state(kbd, buf, 16), ENOMEM);
	EXPECT_EQ(sw->set_state(kbd, buf, sizeof(buf)), 0);
	reinterpret_cast<struct atkbd_state *>(buf)->kbdc = nullptr;
	EXPECT_EQ(sw->set_state(kbd, buf, sizeof(buf)), ENOMEM);
}

} // namespace
