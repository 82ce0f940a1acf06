// The keyboard layer: registry growth and hand-over, key translation
// against rows typed from the AT keyboard's documented default keymap, dead
// keys and the alt-lock modifiers, and the keymap change rules.

#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "fakes.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "dev/atkbdc/atkbdreg.h"

namespace {

std::vector<int> leds_set;
std::vector<keyboard_info_t> mux_added;

// Stands in for the driver's ioctl: it succeeds for every command and copies the argument of the
// two that tests look at, so the records outlive the caller's buffer.
int t_ioctl(keyboard_t *, u_long cmd, caddr_t arg)
{
	if (cmd == KDSETLED)
		leds_set.push_back(*(int *)arg);
	if (cmd == KBADDKBD)
		mux_added.push_back(*(keyboard_info_t *)arg);
	return 0;
}
// SetUp does not reset this counter; a test that reads it has to zero it first.
int clears;
void t_clear(keyboard_t *) { ++clears; }

// Only two methods are filled in and the rest stay null, so tests must keep to paths that call no
// others.
keyboard_switch_t tsw = [] {
	keyboard_switch_t s{};
	s.ioctl = t_ioctl;
	s.clear_state = t_clear;
	return s;
}();
keyboard_driver_t tdrv = {{nullptr}, "tkbd", &tsw, nullptr};
// Shares the switch with tdrv, so what the registry sends to a multiplexer lands in t_ioctl too.
keyboard_driver_t mdrv = {{nullptr}, "kbdmux", &tsw, nullptr};

struct Kbd : ::testing::Test {
	// The nine keyboards share the one keymap, accent map and function key table below, so an edit
	// made directly or through an ioctl shows on each of them.
	keyboard_t kbds[9];
	keymap_t keymap;
	accentmap_t accmap;
	fkeytab_t fkeys[NUM_FKEYS];
	void SetUp() override
	{
		// Has to come before the driver is added: adding tdrv twice gives EINVAL, and
		// ChangeRulesByLevel calls SetUp again in mid-test.
		kbd_registry_reset();
		ASSERT_EQ(kbd_add_driver(&tdrv), 0);
		leds_set.clear();
		mux_added.clear();
		// The maps are copies, so tests can edit them while the atkbd defaults stay intact as a
		// reference.
		memcpy(&keymap, &atkbd_default_keymap, sizeof(keymap));
		memcpy(&accmap, &atkbd_default_accentmap, sizeof(accmap));
		memcpy(fkeys, atkbd_default_fkeytab, sizeof(fkeys));
		for (int i = 0; i < 9; ++i) {
			kbd_init_struct(&kbds[i], "tkbd", KB_101, i, 0, 0x60, 1);
			kbd_set_maps(&kbds[i], &keymap, &accmap, fkeys, NUM_FKEYS);
		}
	}
	void TearDown() override
	{
		kbd_registry_reset();
		keymap_restrict_change = 0;
	}
	keyboard_t *k() { return &kbds[0]; }
	// The caller owns state and acc and passes them from key to key; they carry the shift and lock
	// bits and the pending dead key between calls.
	int press(int key, int &state, int &acc)
	{
		return genkbd_keyaction(k(), key, 0, &state, &acc);
	}
	int release(int key, int &state, int &acc)
	{
		return genkbd_keyaction(k(), key, 1, &state, &acc);
	}
};

TEST_F(Kbd, DriversFromListAndSet)
{
	EXPECT_EQ(kbd_add_driver(&tdrv), EINVAL);
	EXPECT_EQ(kbd_get_switch("tkbd"), &tsw);
	EXPECT_NE(kbd_get_switch("atkbd"), nullptr);  // the built-in set
	EXPECT_EQ(kbd_get_switch("none"), nullptr);
}

TEST_F(Kbd, RegistryGrowsInFours)
{
	// The table starts with one slot. The second registration takes it to 4 and the fifth to 8,
	// and the loop further down checks that the earlier pointers survive both moves.
	EXPECT_EQ(keyboards, 1);
	EXPECT_EQ(kbd_register(&kbds[0]), 0);
	EXPECT_EQ(keyboards, 1);
	EXPECT_EQ(kbd_register(&kbds[1]), 1);
	EXPECT_EQ(keyboards, 4);
	for (int i = 2; i < 4; ++i)
		EXPECT_EQ(kbd_register(&kbds[i]), i);
	EXPECT_EQ(kbd_register(&kbds[4]), 4);
	EXPECT_EQ(keyboards, 8);
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(kbd_get_keyboard(i), &kbds[i]);
	// A freed slot is used again.
	EXPECT_EQ(kbd_unregister(&kbds[2]), 0);
	EXPECT_EQ(kbd_get_keyboard(2), nullptr);
	EXPECT_EQ(kbd_unregister(&kbds[2]), ENOENT);
	// Slot 2 is the lowest free one. The keyboard put there has unit 5, so the lookup on the next
	// line shows that the index is returned and not the unit.
	EXPECT_EQ(kbd_register(&kbds[5]), 2);
	EXPECT_EQ(kbd_find_keyboard("tkbd", 5), 2);
	// "*" matches any driver name and -1 any unit. The third argument of kbd_find_keyboard2 is the
	// index to start from; 8 is one past the table, so nothing is found.
	EXPECT_EQ(kbd_find_keyboard("*", -1), 0);
	EXPECT_EQ(kbd_find_keyboard2("*", -1, 3), 3);
	EXPECT_EQ(kbd_find_keyboard2("*", -1, 8), -1);
	EXPECT_EQ(kbd_find_keyboard("other", -1), -1);
	keyboard_t nodrv;
	kbd_init_struct(&nodrv, "nodriver", 0, 0, 0, 0, 0);
	EXPECT_EQ(kbd_register(&nodrv), -1);
}

int unload_result;
// Carries an allocation id, not a keyboard: the test casts the address of its variable a to this
// type, and cb passes it to kbd_release. Null makes cb keep the keyboard.
keyboard_t *release_on_unload;
int cb(keyboard_t *kbd, int event, void *)
{
	if (event == KBDIO_UNLOADING && release_on_unload != nullptr)
		kbd_release(kbd, release_on_unload);
	return unload_result;
}

TEST_F(Kbd, AllocateReleaseAndUnregister)
{
	ASSERT_EQ(kbd_register(&kbds[0]), 0);
	int a, b;
	// An allocation without a callback is refused, since the holder could not be told of an
	// unload.
	EXPECT_EQ(kbd_allocate("tkbd", 0, &a, nullptr, nullptr), -1);
	clears = 0;
	EXPECT_EQ(kbd_allocate("tkbd", 0, &a, cb, nullptr), 0);
	EXPECT_EQ(clears, 1);
	EXPECT_EQ(kbd_allocate("tkbd", 0, &b, cb, nullptr), -1);
	EXPECT_EQ(kbd_change_callback(k(), &b, cb, nullptr), EPERM);
	EXPECT_EQ(kbd_change_callback(k(), &a, nullptr, nullptr), EINVAL);
	EXPECT_EQ(kbd_release(k(), &b), EPERM);
	// The client refuses, then keeps it, then lets go when told.
	unload_result = EIO;
	// The three attempts build on each other. An error from the callback is passed on as it is; a
	// callback that returns 0 but keeps hold gives EBUSY; only a release from inside the callback
	// lets the unregister succeed. Each failure must leave the keyboard registered and held by a.
	EXPECT_EQ(kbd_unregister(k()), EIO);
	unload_result = 0;
	release_on_unload = nullptr;
	EXPECT_EQ(kbd_unregister(k()), EBUSY);
	release_on_unload = reinterpret_cast<keyboard_t *>(&a);
	EXPECT_EQ(kbd_unregister(k()), 0);
	release_on_unload = nullptr;
	EXPECT_EQ(kbd_release(k(), &a), EINVAL);
}

TEST_F(Kbd, MultiplexerHearsOfNewKeyboards)
{
	ASSERT_EQ(kbd_add_driver(&mdrv), 0);
	keyboard_t mux;
	kbd_init_struct(&mux, "kbdmux", 0, 0, 0, 0, 0);
	ASSERT_EQ(kbd_register(&mux), 0);
	EXPECT_TRUE(mux_added.empty());
	// The multiplexer took slot 0, so this keyboard gets index 1, while the announcement carries
	// its unit, 3.
	ASSERT_EQ(kbd_register(&kbds[3]), 1);
	ASSERT_EQ(mux_added.size(), 1u);
	EXPECT_STREQ(mux_added[0].kb_name, "tkbd");
	EXPECT_EQ(mux_added[0].kb_unit, 3);
	kbd_delete_driver(&mdrv);
}

// Rows of the documented default US map: key code, shift state, result.
TEST_F(Kbd, DefaultKeymapRows)
{
	// C marks a result as an action rather than a character, and CA is control and alt held
	// together.
	const int C = SPCLKEY, CA = LCTR | LALT;
	struct Row {
		int key, state, want;
	} rows[] = {
	    {2, 0, '1'},          {2, LSHIFT, '!'},       {16, 0, 'q'},
	    {16, RSHIFT, 'Q'},    {16, CLKED, 'Q'},       {16, CLKED | LSHIFT, 'q'},
	    {16, LCTR, 0x11},     {30, 0, 'a'},           {44, LSHIFT, 'Z'},
	    {2, CLKED, '1'},      {57, 0, ' '},           {28, 0, '\r'},
	    {1, 0, 0x1b},         {1, CA, C | DBG},       {57, CA, C | SUSP},
	    {83, CA, C | RBT},    {103, CA, C | RBT},     {92, 0, C | NEXT},
	    {92, LSHIFT, C | PREV}, {92, RCTR, C | DBG},  {104, LSHIFT, C | SPSC},
	    {104, LALT, C | SUSP}, {102, LSHIFT, C | PASTE},
	    {59, 0, C | FKEY | 27}, {68, 0, C | FKEY | 36}, {87, 0, C | FKEY | 37},
	    {88, 0, C | FKEY | 38}, {59, LSHIFT, C | FKEY | 39},
	    {59, LALT, C | F_SCR}, {42, 0, C | LSH}, {29, 0, C | LCTRK},
	    {71, 0, C | FKEY | (F_FN + 48)}, {71, NLKED, '7'},
	    {83, NLKED, '.'},     {15, LSHIFT, C | BKEY | BTAB},
	};
	// Rows press without releasing, so the remembered actions are wiped first; otherwise an
	// earlier row's press of the same key would count as still held. The state is copied because
	// modifier keys change it.
	for (auto &r : rows) {
		memset(k()->kb_lastact, 0, sizeof(k()->kb_lastact));
		int state = r.state, acc = 0;
		EXPECT_EQ(press(r.key, state, acc), r.want)
		    << "key " << r.key << " state 0x" << std::hex << r.state;
	}
	// Scroll lock from Pause toggles the lock and the LEDs once while held.
	ASSERT_EQ(kbd_register(k()), 0);
	int state = 0, acc = 0;
	EXPECT_EQ(press(104, state, acc), C | SLK);
	// A second press with no release between is auto-repeat: it reports the same action but must
	// not toggle the lock back. Only the press after the release turns it off.
	EXPECT_EQ(press(104, state, acc), C | SLK);
	EXPECT_EQ(state & LOCK_MASK, SLKED);
	EXPECT_EQ(leds_set, std::vector<int>{SLKED});
	EXPECT_EQ(release(104, state, acc), C | RELKEY | SLK);
	EXPECT_EQ(press(104, state, acc), C | SLK);
	EXPECT_EQ(state & LOCK_MASK, 0);
}

TEST_F(Kbd, FunctionKeyStrings)
{
	size_t len = 0;
	const u_char *s = genkbd_get_fkeystr(k(), F_FN, &len);
	ASSERT_NE(s, nullptr);
	// The length is returned separately, and a string can fill its 16 bytes with no terminator, so
	// the text is built from pointer and length.
	EXPECT_EQ(std::string((const char *)s, len), "\x1b[M");
	s = genkbd_get_fkeystr(k(), F_FN + 60, &len);
	EXPECT_EQ(std::string((const char *)s, len), "\x7f");
	s = genkbd_get_fkeystr(k(), F_FN + 47, &len);
	EXPECT_EQ(std::string((const char *)s, len), "\x1b[{");
	EXPECT_EQ(genkbd_get_fkeystr(k(), F_FN + 96, &len), nullptr);
	EXPECT_EQ(genkbd_get_fkeystr(nullptr, F_FN, &len), nullptr);
}

TEST_F(Kbd, DeadKeys)
{
	// Key 41 becomes dead key 1 (grave), key 40 dead key 9 (empty).
	keymap.key[41] = {{F_ACC, F_ACC, F_ACC, F_ACC, F_ACC, F_ACC, F_ACC, F_ACC},
			  0xff, 0};
	// The special bits run from the high end: 0x80 marks column 0 and 0x01 column 7. Here only the
	// unshifted column is a dead key, while 0xff above marks all eight.
	keymap.key[40] = {{F_ACC + 8, 0, 0, 0, 0, 0, 0, 0}, 0x80, 0};
	struct {
		std::vector<int> keys;  // negative: release
		std::vector<int> want;
	} cases[] = {
	    {{41, -41, 18}, {NOKEY, SPCLKEY | RELKEY | F_ACC, 0xe8}}, // grave e
	    {{41, 41}, {NOKEY, 0x60}},                    // twice
	    {{41, 57}, {NOKEY, 0x60}},                    // then space
	    {{41, 31}, {NOKEY, ERRKEY}},                  // no pair for s
	    {{40}, {ERRKEY}},                             // empty entry
	    {{41, 59}, {NOKEY, ERRKEY}},                  // then a function key
	};
	for (auto &c : cases) {
		// In the first case the press of 41 stores the accent and gives NOKEY, its release must
		// not drop it, and key 18 then combines with it to 0xe8. Whether a case ends in a
		// character or an error, acc must be back at 0.
		int state = 0, acc = 0;
		memset(k()->kb_lastact, 0, sizeof(k()->kb_lastact));
		std::vector<int> got;
		for (int key : c.keys)
			got.push_back(key < 0 ? release(-key, state, acc)
					      : press(key, state, acc));
		EXPECT_EQ(got, c.want);
		EXPECT_EQ(acc, 0);
	}
}

TEST_F(Kbd, ShiftTappedAloneTogglesAltLock)
{
	ASSERT_EQ(kbd_register(k()), 0);
	keymap.key[42] = {{LSHA, LSHA, LSHA, LSHA, LSHA, LSHA, LSHA, LSHA}, 0xff, 0};
	int state = 0, acc = 0;
	// Entries from 128 up are the plane used under alt lock. The first tap turns that lock on, so
	// without this copy the second press of key 42 would find an empty entry instead of shift.
	keymap.key[42 + 128] = keymap.key[42];
	EXPECT_EQ(press(42, state, acc), SPCLKEY | LSH);
	EXPECT_NE(state & LSHIFT, 0);
	EXPECT_EQ(release(42, state, acc), SPCLKEY | RELKEY | LSH);
	// Nothing was pressed in between, so the release drops the shift, clears the tap marker and
	// turns alt lock on.
	EXPECT_EQ(state & (ALKED | LSHIFT | SHIFTAON), ALKED);
	EXPECT_EQ(leds_set, std::vector<int>{ALKED});
	// Alt lock selects the second plane (all zero here: char 0).
	EXPECT_EQ(press(30, state, acc), 0);
	release(30, state, acc);
	// With a key between, no toggle.
	EXPECT_EQ(press(42, state, acc), SPCLKEY | LSH);
	// This press ends the tap: the release of 42 then only lifts the shift, alt lock stays on and
	// no second LED call is made.
	EXPECT_EQ(press(30, state, acc), 0);
	release(30, state, acc);
	EXPECT_EQ(release(42, state, acc), SPCLKEY | RELKEY | LSH);
	EXPECT_EQ(state & ALKED, ALKED);
	EXPECT_EQ(leds_set.size(), 1u);
}

TEST_F(Kbd, RemappedWhileHeld)
{
	int state = 0, acc = 0;
	EXPECT_EQ(press(92, state, acc), SPCLKEY | NEXT);
	keymap.key[92].map[0] = PREV;
	// The key still holds NEXT, so a repeat that now maps to PREV yields nothing, and the release
	// reports NEXT to match the press. The new mapping counts from the next fresh press.
	EXPECT_EQ(press(92, state, acc), NOKEY);
	EXPECT_EQ(release(92, state, acc), SPCLKEY | RELKEY | NEXT);
	EXPECT_EQ(press(92, state, acc), SPCLKEY | PREV);
}

TEST_F(Kbd, OutOfRangeKeyCodeIsAnError)
{
	int state = 0, acc = 0;
	// The keymap does have an entry 128, but it belongs to the alt-lock plane; key codes
	// themselves end at 127.
	EXPECT_EQ(press(128, state, acc), ERRKEY);
	EXPECT_EQ(press(-1, state, acc), ERRKEY);
}

// The caller as an ordinary user (a thread of its own; no credential
// outside it is the super-user).
struct Unprivileged {
	struct ucred cr {};
	struct thread td {};
	struct thread *saved;
	// Makes td the current thread of processor 0 until the destructor puts the old one back. The
	// thread and credential live inside this object, so nested uses must end in reverse order.
	Unprivileged()
	{
		cr.cr_uid = cr.cr_ruid = 1001;
		cr.cr_ref = 1;
		td.td_ucred = &cr;
		saved = __pcpu[0].pc_curthread;
		__pcpu[0].pc_curthread = &td;
	}
	~Unprivileged() { __pcpu[0].pc_curthread = saved; }
};
// Its zeroed thread has a null td_ucred, which the privilege check takes as the super-user.
struct Superuser {
	struct thread td {};
	struct thread *saved;
	Superuser()
	{
		saved = __pcpu[0].pc_curthread;
		__pcpu[0].pc_curthread = &td;
	}
	~Superuser() { __pcpu[0].pc_curthread = saved; }
};

TEST_F(Kbd, CommonIoctls)
{
	ASSERT_EQ(kbd_register(k()), 0);
	keyboard_info_t ki;
	EXPECT_EQ(genkbd_commonioctl(k(), KDGKBINFO, (caddr_t)&ki), 0);
	EXPECT_STREQ(ki.kb_name, "tkbd");
	EXPECT_EQ(ki.kb_type, KB_101);
	int rep[2];
	EXPECT_EQ(genkbd_commonioctl(k(), KDGETREPEAT, (caddr_t)rep), 0);
	EXPECT_EQ(rep[0], 500);
	EXPECT_EQ(rep[1], 100);
	keyarg_t ka = {};
	// One past the last entry, as the map holds two planes of 128 keys; reading and writing both
	// refuse it.
	ka.keynum = 256;
	EXPECT_EQ(genkbd_commonioctl(k(), GIO_KEYMAPENT, (caddr_t)&ka), EINVAL);
	EXPECT_EQ(genkbd_commonioctl(k(), PIO_KEYMAPENT, (caddr_t)&ka), EINVAL);
	ka.keynum = 16;
	EXPECT_EQ(genkbd_commonioctl(k(), GIO_KEYMAPENT, (caddr_t)&ka), 0);
	EXPECT_EQ(ka.key.map[0], 'q');
	fkeyarg_t fa = {};
	fa.keynum = 96;
	EXPECT_EQ(genkbd_commonioctl(k(), GETFKEY, (caddr_t)&fa), EINVAL);
	fa.keynum = 3;
	fa.flen = 40;  // cut to 16
	memset(fa.keydef, 'x', sizeof(fa.keydef));
	EXPECT_EQ(genkbd_commonioctl(k(), SETFKEY, (caddr_t)&fa), 0);
	EXPECT_EQ(fkeys[3].len, 16);
	// A negative length is raised to 0 just as a long one is cut, and the call still succeeds.
	fa.flen = -5;
	EXPECT_EQ(genkbd_commonioctl(k(), SETFKEY, (caddr_t)&fa), 0);
	EXPECT_EQ(fkeys[3].len, 0);
	// An unknown command gives ENOIOCTL, which a caller can tell from the EINVAL for bad
	// arguments.
	EXPECT_EQ(genkbd_commonioctl(k(), 0x20004b99, nullptr), ENOIOCTL);
	// A whole keymap clears the accent map.
	keymap_t copy;
	EXPECT_EQ(genkbd_commonioctl(k(), GIO_KEYMAP, (caddr_t)&copy), 0);
	EXPECT_EQ(genkbd_commonioctl(k(), PIO_KEYMAP, (caddr_t)&copy), 0);
	EXPECT_EQ(accmap.n_accs, 0);
}

TEST_F(Kbd, ChangeRulesByLevel)
{
	keyarg_t plain = {30, {{'b', 'B', 2, 2, 0xe2, 0xc2, 0x82, 0x82}, 0, 1}};
	// Column 6 is control (2) plus alt (4), where key 83 holds the reboot action. Writing 'x'
	// there and clearing special bit 0x02, which is 0x80 shifted right by 6, makes it a plain
	// character.
	keyarg_t reboot_moved = {83, atkbd_default_keymap.key[83]};
	reboot_moved.key.map[6] = 'x';
	reboot_moved.key.spcl &= ~0x02;
	keyarg_t reboot_onto_a = {30, atkbd_default_keymap.key[30]};
	reboot_onto_a.key.map[6] = RBT;
	reboot_onto_a.key.spcl |= 0x02;
	fkeyarg_t fk = {0, "abc", 3};
	accentmap_t acc2;
	memcpy(&acc2, &accmap, sizeof(acc2));
	acc2.acc[0].map[0][1] = 'z';
	// Each level adds to the one before: 1 guards system actions, 2 any key change, 3 the accent
	// map and 4 the function keys.
	struct {
		int level;
		int plain, moved, onto, fkey, accent;
	} cases[] = {
	    {0, 0, 0, 0, 0, 0},
	    {1, 0, EPERM, EPERM, 0, 0},
	    {2, EPERM, EPERM, EPERM, 0, 0},
	    {3, EPERM, EPERM, EPERM, 0, EPERM},
	    {4, EPERM, EPERM, EPERM, EPERM, EPERM},
	};
	for (auto &c : cases) {
		// Restores the maps for every level. Otherwise the reboot change made by the super-user in
		// the round before would still be in place, and sending it again would pass as no change.
		SetUp();
		keymap_restrict_change = c.level;
		{
			// The block ends the ordinary user's turn before Superuser takes over the current
			// thread.
			Unprivileged u;
			keyarg_t a = plain, b = reboot_moved, d = reboot_onto_a;
			fkeyarg_t f = fk;
			EXPECT_EQ(genkbd_commonioctl(k(), PIO_KEYMAPENT, (caddr_t)&a),
				  c.plain) << c.level;
			EXPECT_EQ(genkbd_commonioctl(k(), PIO_KEYMAPENT, (caddr_t)&b),
				  c.moved) << c.level;
			EXPECT_EQ(genkbd_commonioctl(k(), PIO_KEYMAPENT, (caddr_t)&d),
				  c.onto) << c.level;
			EXPECT_EQ(genkbd_commonioctl(k(), SETFKEY, (caddr_t)&f),
				  c.fkey) << c.level;
			EXPECT_EQ(genkbd_commonioctl(k(), PIO_DEADKEYMAP,
						     (caddr_t)&acc2),
				  c.accent) << c.level;
			// The same entry again is always allowed.
			keyarg_t same = {31, atkbd_default_keymap.key[31]};
			EXPECT_EQ(genkbd_commonioctl(k(), PIO_KEYMAPENT,
						     (caddr_t)&same), 0);
			// A whole map that moves the reboot key is refused
			// from level 1.
			keymap_t m;
			memcpy(&m, &atkbd_default_keymap, sizeof(m));
			m.key[103].map[6] = 'y';
			m.key[103].spcl &= ~0x02;
			EXPECT_EQ(genkbd_commonioctl(k(), PIO_KEYMAP, (caddr_t)&m),
				  c.level >= 1 ? EPERM : 0);
		}
		// The super-user may always change.
		Superuser su;
		keyarg_t b = reboot_moved;
		EXPECT_EQ(genkbd_commonioctl(k(), PIO_KEYMAPENT, (caddr_t)&b), 0);
	}
}

// The level-1 rule column by column: a column changes freely unless its
// old or new entry is a system action marked special; a system action's
// code as a plain character is no action; an unchanged key always passes.
TEST_F(Kbd, LevelOneRuleByColumn)
{
	keymap_restrict_change = 1;
	keyent_t base = {{'a', 'A', 1, 1, 'a', 'A', 1, 1}, 0, 0};
	struct {
		const char *what;
		keyent_t old, now;
		int want;
	} rows[] = {
	    {"reboot in column 0 moved",
	     {{RBT, 'A', 1, 1, 'a', 'A', 1, 1}, 0x80, 0}, base, EPERM},
	    {"reboot put in column 7",
	     base, {{'a', 'A', 1, 1, 'a', 'A', 1, RBT}, 0x01, 0}, EPERM},
	    {"reboot's code as a character changed",
	     {{'a', 'A', 1, 133, 'a', 'A', 1, 1}, 0, 0}, base, 0},
	    {"reboot kept, another column changed",
	     {{'a', 'A', 1, 1, 'a', 'A', RBT, 1}, 0x02, 0},
	     {{'b', 'A', 1, 1, 'a', 'A', RBT, 1}, 0x02, 0}, 0},
	    {"reboot's special bit cleared, same code",
	     {{'a', 'A', 1, 1, 'a', 'A', RBT, 1}, 0x02, 0},
	     {{'a', 'A', 1, 1, 'a', 'A', RBT, 1}, 0x00, 0}, EPERM},
	    {"panic unchanged", {{PNC, 'A', 1, 1, 'a', 'A', 1, 1}, 0x80, 0},
	     {{PNC, 'A', 1, 1, 'a', 'A', 1, 1}, 0x80, 0}, 0},
	    {"debugger replaced by panic", {{DBG, 'A', 1, 1, 'a', 'A', 1, 1}, 0x80, 0},
	     {{PNC, 'A', 1, 1, 'a', 'A', 1, 1}, 0x80, 0}, EPERM},
	    {"screen action changed", {{NEXT, 'A', 1, 1, 'a', 'A', 1, 1}, 0x80, 0},
	     base, 0},
	};
	for (auto &r : rows) {
		keymap.key[0] = r.old;
		// A second key with the old entry stays the same in the whole-map form, so rows expecting
		// 0 also show that an unchanged system action elsewhere does no harm.
		keymap.key[40] = r.old;
		Unprivileged u;
		keyarg_t a = {0, r.now};
		EXPECT_EQ(genkbd_commonioctl(k(), PIO_KEYMAPENT, (caddr_t)&a), r.want) << r.what;
		// The whole-map form judges every key, the first one included.
		keymap.key[0] = r.old;
		// The old entry had to be put back first: an accepted single-key change has already left
		// the new one in key 0, and the map would then change nothing.
		keymap_t m;
		memcpy(&m, &keymap, sizeof(m));
		m.key[0] = r.now;
		EXPECT_EQ(genkbd_commonioctl(k(), PIO_KEYMAP, (caddr_t)&m), r.want) << r.what;
		keymap.key[0] = r.old;
	}
}

// The diagnostic line and the registry's refusals.
TEST_F(Kbd, DiagnosticLineAndRegistryRefusals)
{
	ASSERT_EQ(kbd_register(k()), 0);
	struct {
		int level, io_base, io_size;
		const char *want;
	} rows[] = {
	    {0, 0x60, 1, ""},
	    {1, 0x60, 5, "kbd0: tkbd0, AT 101/102 (2), config:0x0, flags:0x10000, port:0x60-0x64\n"},
	    {1, 0, 0, "kbd0: tkbd0, AT 101/102 (2), config:0x0, flags:0x10000\n"},
	};
	// The port range ends at base plus size minus 1, so 0x60 with size 5 prints 0x60-0x64, and
	// size 0 leaves the port out. The flags are set afresh to keep the printed value fixed.
	for (auto &r : rows) {
		k()->kb_flags = KB_VALID;
		k()->kb_io_base = r.io_base;
		k()->kb_io_size = r.io_size;
		fake::console.clear();
		genkbd_diag(k(), r.level);
		EXPECT_EQ(fake::console, r.want) << r.level << " " << r.io_base;
	}
	// Out of the registry's range, or not the record registered there.
	keyboard_t stray;
	kbd_init_struct(&stray, "tkbd", KB_101, 5, 0, 0, 0);
	// With one keyboard registered the table has a single slot, so -1 lies below it and 1 is the
	// first index past it.
	for (int idx : {-1, 1, 4, 1000}) {
		stray.kb_index = idx;
		EXPECT_EQ(kbd_unregister(&stray), ENOENT) << idx;
		EXPECT_EQ(kbd_find_keyboard2("*", -1, idx), -1) << idx;
	}
	// Index 0 is in range, but the slot holds another record, so a matching name and index are not
	// enough.
	stray.kb_index = 0;
	EXPECT_EQ(kbd_unregister(&stray), ENOENT);
	// Release and callback changes need a valid and busy keyboard.
	static int token;
	auto cb = [](keyboard_t *, int, void *) { return 0; };
	// A keyboard nobody holds gives EINVAL; EPERM is kept for one held under a different id.
	EXPECT_EQ(kbd_release(k(), &token), EINVAL);
	EXPECT_EQ(kbd_change_callback(k(), &token, cb, nullptr), EINVAL);
	ASSERT_EQ(kbd_allocate("tkbd", 0, &token, cb, nullptr), 0);
	// Without the valid flag even the rightful holder is refused. The flag is put back so that the
	// same calls can then succeed.
	k()->kb_flags &= ~KB_VALID;
	EXPECT_EQ(kbd_release(k(), &token), EINVAL);
	EXPECT_EQ(kbd_change_callback(k(), &token, cb, nullptr), EINVAL);
	k()->kb_flags |= KB_VALID;
	EXPECT_EQ(kbd_change_callback(k(), &token, cb, nullptr), 0);
	EXPECT_EQ(kbd_release(k(), &token), 0);
	EXPECT_EQ(kbd_allocate("nosuch", -1, &token, cb, nullptr), -1);
}

} // namespace
