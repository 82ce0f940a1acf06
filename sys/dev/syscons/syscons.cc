// Syscons's core: the screens and their emulators, keyboard input with
// the special keys, terminal switching, and the periodic screen update
// with the saver clock, bell and cursor logic. The units' set-up, their
// nodes and the console hooks are scunit.cc, above the ioctls.
//
// Everything runs under Giant (the device switch asks for it); the console
// hooks may also run from the debugger or panic, so the update and the
// switch test the unit's busy counters instead of waiting.

#include "sys/conf.h"
#include "sys/callout.h"
#include "sys/clist.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/priv.h"
#include "sys/power.h"
#include "sys/proc.h"
#include "sys/random.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/tty.h"
#include "i386/include/clock.h"
#include "dev/kbd/kbdreg.h"
#include "dev/syscons/syscons.h"
#include "dev/syscons/sccore.h"

// Type for the screens from alloc_scp() and the emulator state from sc_init_emulator(). Both frees
// of emulator state there name it too, and free() must be given the type the memory was allocated
// under.
MALLOC_DEFINE(M_SYSCONS, "syscons", "Syscons");


#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

extern "C" {
// Minus one until a unit is the console; console_available() compares it with the unit number, so
// other units' switches leave the console's availability alone.
int sc_console_unit = -1;
scr_stat *sc_console;
struct consdev *sc_consptr;
struct tty *sc_console_tty;
scr_stat main_console;
bios_values_t bios_value;
// Seconds of idleness before scrn_timer() sets SCU_SCREEN_IDLE. Zero keeps run_scrn_saver from
// being raised again, so the idle clock does not start.
int scrn_blank_time;
// False asks for a restart of the idle clock: sc_touch_scrn_saver() clears it, and the next
// scrn_timer() pass stamps the time and sets it again if blanking is on.
int run_scrn_saver;
int (*sc_user_ioctl)(struct cdev *dev, u_long cmd, caddr_t data, int flag,
		     struct thread *td);
}

// While this is false sc_init_emulator() allocates nothing and hands the emulator's cold init a
// null state pointer.
bool sc_malloc;
// Above zero it holds the saver off, makes sc_switch_scr() skip its wakeups and bars switches to
// process-controlled terminals.
int debugger;
// Passes of scrn_timer() made without a keyboard. The search runs on the 25th, which at hz / 25
// ticks a pass is about once a second.
static int kbd_interval;
int sc_saver_keybonly = 1;
static int enable_bell = 1;
static int enable_reboot = 1;
static int enable_kdbkey = 1;
static int enable_panic_key;
int shutdown_in_progress;

SYSCTL_NODE(_hw, OID_AUTO, syscons, CTLFLAG_RD, 0, "syscons");
SYSCTL_NODE(_hw_syscons, OID_AUTO, saver, CTLFLAG_RD, 0, "saver");
SYSCTL_INT(_hw_syscons_saver, OID_AUTO, keybonly, CTLFLAG_RW, &sc_saver_keybonly, 0,
	   "screen saver interrupted by input only");
SYSCTL_INT(_hw_syscons, OID_AUTO, bell, CTLFLAG_RW, &enable_bell, 0, "enable bell");
SYSCTL_INT(_hw_syscons, OID_AUTO, kbd_reboot, CTLFLAG_RW | CTLFLAG_SECURE, &enable_reboot,
	   0, "enable keyboard reboot");
SYSCTL_INT(_hw_syscons, OID_AUTO, kbd_debug, CTLFLAG_RW | CTLFLAG_SECURE, &enable_kdbkey,
	   0, "enable keyboard debug");
SYSCTL_DECL(_machdep);
SYSCTL_INT(_machdep, OID_AUTO, enable_panic_key, CTLFLAG_RW, &enable_panic_key, 0,
	   "Enable panic via keypress specified in kbdmap(5)");

static void blink_screen(void *arg);

// --- Small helpers -------------------------------------------------------------

bool is_shown(const scr_stat *scp)
{
	// Accepts null. The shown screen is a property of the unit, so several units can each have
	// one.
	return scp != nullptr && scp == scp->sc->cur_scp;
}

// A counter and not a flag, because drawing nests: scrn_update() holds it while
// sc_draw_cursor_image() takes it again. While it is above zero the timer skips its update and
// sc_switch_scr() defers the switch.
static void rndr_begin(sc_softc_t *sc) { ++sc->videoio_in_progress; }
static void rndr_end(sc_softc_t *sc) { --sc->videoio_in_progress; }

// Puts the pointer at the middle pixel and derives its text cell, taking cells as 8 pixels wide.
// For 640 x 400 with a 16-line font and 80 columns: pixel 320,200 gives row 12 and column 40, so
// cell 12 * 80 + 40 = 1000. With font_size zero, as in graphics modes, the cell is left alone,
// which also avoids a division by zero.
void sc_mouse_centre(scr_stat *scp)
{
	scp->mouse_xpos = (int16_t)(scp->xpixel / 2);
	scp->mouse_ypos = (int16_t)(scp->ypixel / 2);
	if (scp->font_size > 0)
		scp->mouse_pos = scp->mouse_oldpos =
		    (scp->mouse_ypos / scp->font_size) * scp->xsize + scp->mouse_xpos / 8;
}

void restart_output(scr_stat *scp)
{
	sc_softc_t *sc = scp->sc;
	if (sc->dev == nullptr)
		return;
	// Terminal indexes run across units, while the unit's node table starts at zero, so first_vty
	// is taken off.
	struct cdev *dev = sc->dev[scp->index - sc->first_vty];
	struct tty *tp = dev != nullptr ? dev->si_tty : nullptr;
	// Through the tty: its output start is the nodes' (scunit.cc), above.
	if (tp != nullptr && (tp->t_state & TS_ISOPEN))
		(*tp->t_oproc)(tp);
}

// --- Lookup --------------------------------------------------------------------

extern "C" scr_stat *sc_get_stat(struct cdev *dev)
{
	// No device means the statically allocated console screen. For a real node the answer is null
	// until its screen has been made; see sc_vty_stat().
	if (dev == nullptr)
		return &main_console;
	return static_cast<scr_stat *>(dev->si_drv1);
}

// --- Keyboard ----------------------------------------------------------------------

extern "C" int sckbdevent(keyboard_t *kbd, int event, void *arg);

// The cut buffer's paste key; the mouse code brings it.

int kbd_cmd(keyboard_t *kbd, u_long cmd, void *data)
{
	return (*kbdsw[kbd->kb_index]->ioctl)(kbd, cmd, (caddr_t)data);
}

// The multiplexer's add command: index, driver name, unit, then type,
// configuration and flags left zero.
struct kbd_add_rec {
	int index;
	char kb_name[16];
	int kb_unit;
	int kb_type;
	int kb_config;
	int kb_flags;
};
// The record crosses an ioctl, so its layout is fixed: 4 + 16 + 4 * 4 = 36 bytes with no padding.
static_assert(sizeof(struct kbd_add_rec) == 36);

// Prefers the multiplexer and feeds it each keyboard nobody holds yet; without one it takes any
// single keyboard for the given unit. The address of sc->keyboard serves as the owner token and
// must be the one given to kbd_release() later. A negative result means no keyboard was had.
extern "C" int sc_allocate_keyboard(sc_softc_t *sc, int unit)
{
	int idx0 = kbd_allocate("kbdmux", -1, &sc->keyboard, sckbdevent, sc);
	if (idx0 < 0)
		return kbd_allocate("*", unit, &sc->keyboard, sckbdevent, sc);
	keyboard_t *mux = kbd_get_keyboard(idx0);
	for (int idx = kbd_find_keyboard2("*", -1, 0); idx >= 0;
	     idx = kbd_find_keyboard2("*", -1, idx + 1)) {
		keyboard_t *k = kbd_get_keyboard(idx);
		if (idx == idx0 || k == nullptr || KBD_IS_BUSY(k))
			continue;
		struct kbd_add_rec rec = {};
		strlcpy(rec.kb_name, k->kb_name, sizeof(rec.kb_name));
		rec.kb_unit = k->kb_unit;
		// The result is ignored: a keyboard the multiplexer refuses is left out and the others are
		// still tried.
		kbd_cmd(mux, KBADDKBD, &rec);
	}
	return idx0;
}

// ENOIOCTL is the kernel's private mark for a request the driver does not know, so callers get
// ENODEV in its place.
static int kbd_answer(int error)
{
	return error == ENOIOCTL ? ENODEV : error;
}

extern "C" int save_kbd_state(scr_stat *scp)
{
	keyboard_t *kbd = scp->sc->kbd;
	if (kbd == nullptr)
		return ENODEV;
	int state;
	int error = kbd_cmd(kbd, KDGKBSTATE, &state);
	if (error == 0) {
		// Only the lock bits are replaced; the same status word also carries the screen's SCR_
		// flags, which must survive.
		scp->status &= ~LOCK_MASK;
		scp->status |= state & LOCK_MASK;
	}
	return kbd_answer(error);
}

// Sets the keyboard state bits chosen by mask. KDSKBSTATE writes the whole state, so for a partial
// mask the current bits are read first and merged. With mask equal to LOCK_MASK no read is needed.
extern "C" int update_kbd_state(scr_stat *scp, int new_bits, int mask)
{
	keyboard_t *kbd = scp->sc->kbd;
	if (kbd == nullptr)
		return ENODEV;
	int state = new_bits & mask;
	if (mask != LOCK_MASK) {
		int cur;
		int error = kbd_cmd(kbd, KDGKBSTATE, &cur);
		if (error)
			return kbd_answer(error);
		state = (cur & ~mask) | state;
	}
	return kbd_answer(kbd_cmd(kbd, KDSKBSTATE, &state));
}

extern "C" int update_kbd_leds(scr_stat *scp, int which)
{
	keyboard_t *kbd = scp->sc->kbd;
	if (kbd == nullptr)
		return ENODEV;
	which &= LOCK_MASK;
	return kbd_answer(kbd_cmd(kbd, KDSETLED, &which));
}

static struct tty *vty_tty(scr_stat *scp)
{
	sc_softc_t *sc = scp->sc;
	if (sc->dev == nullptr)
		return nullptr;
	struct cdev *dev = sc->dev[scp->index - sc->first_vty];
	return dev != nullptr ? dev->si_tty : nullptr;
}

static bool tty_is_open(const struct tty *tp)
{
	return tp != nullptr && (tp->t_state & TS_ISOPEN);
}

// The text goes to the terminal being shown, which need not be scp, after mapping each byte
// through the unit's scr_rmap. Nothing is sent when that terminal's tty is closed.
extern "C" void sc_paste(scr_stat *scp, const u_char *p, int count)
{
	struct tty *tp = vty_tty(scp->sc->cur_scp);
	if (!tty_is_open(tp))
		return;
	for (int i = 0; i < count; i++)
		ttyld_rint(tp, scp->sc->scr_rmap[p[i]]);
}

// Turns one key code into tty input by its modifier bits. A plain key is one byte, a function key
// its driver string, a meta key ESC then the character, and BKEY the sequence ESC [ Z. Any other
// combination sends nothing.
static void sc_input_key(keyboard_t *kbd, struct tty *tp, u_int c)
{
	switch (c & ~0xffu) {
	case 0:
		ttyld_rint(tp, (int)KEYCHAR(c));
		break;
	case FKEY: {
		size_t len = 0;
		u_char *cp = (*kbdsw[kbd->kb_index]->get_fkeystr)(kbd, (int)KEYCHAR(c), &len);
		for (size_t i = 0; cp != nullptr && i < len; i++)
			ttyld_rint(tp, cp[i]);
		break;
	}
	case MKEY:
		ttyld_rint(tp, 0x1b);
		ttyld_rint(tp, (int)KEYCHAR(c));
		break;
	case BKEY:
		ttyld_rint(tp, 0x1b);
		ttyld_rint(tp, '[');
		ttyld_rint(tp, 'Z');
		break;
	}
}

extern "C" int sckbdevent(keyboard_t *thiskbd, int event, void *arg)
{
	sc_softc_t *sc = static_cast<sc_softc_t *>(arg);
	switch (event) {
	case KBDIO_KEYINPUT:
		break;
	case KBDIO_UNLOADING:
		// Cleared before the release so that scgetc() answers NOKEY from here on. The release goes
		// by the address of sc->keyboard, so overwriting its value first does no harm;
		// scrn_timer() may later look for a new keyboard.
		sc->kbd = nullptr;
		sc->keyboard = -1;
		kbd_release(thiskbd, &sc->keyboard);
		return 0;
	default:
		return EINVAL;
	}
	u_int c;
	// Drains all waiting keys without blocking. The shown screen is looked up on each turn, since
	// scgetc() may itself have switched terminals on a special key.
	while ((c = (u_int)scgetc(sc, SCGETC_NONBLOCK)) != NOKEY) {
		scr_stat *cur = sc->cur_scp;
		struct tty *tp = vty_tty(cur);
		// A closed terminal's keys go to the console tty. If that is closed too the key is
		// dropped, but the loop goes on so the keyboard's queue still empties.
		if (!tty_is_open(tp)) {
			tp = sc_console_tty;
			if (!tty_is_open(tp))
				continue;
		}
		// The emulator sees the key first; a nonzero answer means it took the key and the default
		// translation is skipped.
		if (cur->tsw != nullptr && cur->tsw->te_input != nullptr &&
		    (*cur->tsw->te_input)(cur, (int)c, tp))
			continue;
		sc_input_key(thiskbd, tp, c);
	}
	sc->cur_scp->status |= SCR_MOUSE_HIDDEN;
	return 0;
}

static void sc_key_bell(sc_softc_t *sc, u_int flags)
{
	// Console reads stay silent. The duration is a twentieth of a second in ticks, rounded up so
	// that it is never zero: hz 100 gives 599 / 100 = 5, hz 10 gives 149 / 100 = 1.
	if (!(flags & SCGETC_CN))
		sc_bell(sc->cur_scp, bios_value.bell_pitch, (5 * hz + 99) / 100);
}

// The next (dir 1) or previous (dir -1) terminal of the unit whose tty
// is open, or -1.
static int next_open_vty(sc_softc_t *sc, int dir)
{
	int cur = sc->cur_scp->index - sc->first_vty;
	for (int n = 1; n < sc->vtys; n++) {
		// The second addition keeps the index positive when stepping back: with 8 terminals,
		// current 2 and n 3, -1 % 8 is -1, which becomes 7. As n stops at vtys - 1, the current
		// terminal is never its own answer.
		int i = ((cur + dir * n) % sc->vtys + sc->vtys) % sc->vtys;
		struct cdev *dev = sc->dev[i];
		if (dev != nullptr && tty_is_open(dev->si_tty))
			return sc->first_vty + i;
	}
	return -1;
}

static void switch_to(sc_softc_t *sc, int vty)
{
	if (vty >= 0)
		sc_switch_scr(sc, (u_int)vty);
}

// Out of the scroll-back view onto the live screen.
void sc_leave_scroll_back(scr_stat *scp)
{
	// Undoes what scroll_back_key() set up, and does nothing if no live screen was saved, so it
	// may be called at any time.
	if (!(scp->status & SCR_BUFFER_SAVED))
		return;
	if (!sc_hist_restore(scp))
		sc_remove_cutmarking(scp);
	scp->status &= ~SCR_BUFFER_SAVED;
	scp->status |= SCR_CURSOR_ENABLED;
	sc_draw_cursor_image(scp);
}

static void scroll_lock_key(sc_softc_t *sc)
{
	scr_stat *scp = sc->cur_scp;
	int state;
	// The lock state is asked of the keyboard, which has already changed it, and the screen's
	// SLKED bit is made to follow.
	if (sc->kbd == nullptr || kbd_cmd(sc->kbd, KDGKBSTATE, &state) != 0)
		return;
	if (state & SLKED) {
		scp->status |= SLKED;
		return;
	}
	if (!(scp->status & SLKED))
		return;
	scp->status &= ~SLKED;
	// The live screen comes back before output is restarted, so that held output does not land on
	// the history view.
	sc_leave_scroll_back(scp);
	restart_output(scp);
}

// A special key's action; true when the key is consumed.
static bool special_key(sc_softc_t *sc, u_int c)
{
	switch (KEYCHAR(c)) {
	case 0x06:
		scroll_lock_key(sc);
		return true;
	case 0x0a:
		switch_to(sc, next_open_vty(sc, 1));
		return true;
	case 0x99:
		switch_to(sc, next_open_vty(sc, -1));
		return true;
	case 0x85:
		if (enable_reboot)
			shutdown_nice(0);
		return true;
	case 0xa1:
		if (enable_reboot)
			shutdown_nice(HOWTO_HALT);
		return true;
	case 0xa2:
		if (enable_reboot)
			shutdown_nice(HOWTO_HALT | HOWTO_POWEROFF);
		return true;
	case 0x86:
		// Entering the debugger and, further down, the forced panic and the reboot keys each hang
		// on their own sysctl; the key is consumed even when the action is turned off.
		if (enable_kdbkey)
			kdb_enter("manual escape to debugger");
		return true;
	case 0x87:
		power_pm_suspend(1);
		return true;
	case 0x98:
		power_pm_suspend(0);
		return true;
	case 0x9a:
		if (enable_panic_key)
			panic("Forced by the panic key");
		return true;
	case 0xa3:
		sc_mouse_paste(sc->cur_scp);
		return true;
	// These codes have no action here but are consumed, so they do not reach the tty as
	// characters.
	case 0x00: case 0x02: case 0x03: case 0x04: case 0x05: case 0x07:
	case 0x09: case 0x80: case 0x81: case 0x82: case 0x83: case 0x84:
	case 0x88:
		return true;
	}
	// Sixteen codes select a terminal directly: 0x0b is the unit's first and 0x0d its third. A
	// number past the unit's last terminal is turned down by switch_allowed() with a bell.
	if (KEYCHAR(c) >= 0x0b && KEYCHAR(c) <= 0x1a) {
		switch_to(sc, sc->first_vty + (int)KEYCHAR(c) - 0x0b);
		return true;
	}
	return false;
}

static void hist_step_bell(scr_stat *scp, u_int flags)
{
	if (!(flags & SCGETC_CN))
		sc_bell(scp, bios_value.bell_pitch, (5 * hz + 99) / 100);
}

// A page is as many single steps as the screen has rows. It stops at the first step that answers
// -1, so one bell rings and not one for each remaining row.
static void hist_page(scr_stat *scp, int (*step)(scr_stat *), u_int flags)
{
	for (int i = 0; i < scp->ysize; i++) {
		if (step(scp) == -1) {
			hist_step_bell(scp, flags);
			break;
		}
	}
}

// With scroll lock on, the history keys move the view over older lines.
static bool scroll_back_key(scr_stat *scp, u_int c, u_int flags)
{
	// Returns true only when a history key was consumed. With scroll lock on, any key code,
	// releases included, first hides the cursor and saves the live screen, even if it then proves
	// not to be a history key.
	if (SCR_SHOWS_GRAPHICS(scp) || scp->history == nullptr || !(scp->status & SLKED))
		return false;
	scp->status &= ~SCR_CURSOR_ENABLED;
	sc_remove_cursor_image(scp);
	// Saved once per visit: a second save would replace the live screen with the history view
	// being shown. sc_leave_scroll_back() clears the bit.
	if (!(scp->status & SCR_BUFFER_SAVED)) {
		scp->status |= SCR_BUFFER_SAVED;
		sc_hist_save(scp);
	}
	switch (c) {
	case 0x824b: case 0x824c: case 0x824d: case 0x8253: case 0x8254: case 0x8255:
		sc_remove_cutmarking(scp);
		break;
	default:
		return false;
	}
	switch (c) {
	case 0x824b:
		sc_hist_home(scp);
		break;
	case 0x824c:
		if (sc_hist_up_line(scp))
			hist_step_bell(scp, flags);
		break;
	case 0x824d:
		hist_page(scp, sc_hist_up_line, flags);
		break;
	case 0x8253:
		sc_hist_end(scp);
		break;
	case 0x8254:
		if (sc_hist_down_line(scp))
			hist_step_bell(scp, flags);
		break;
	case 0x8255:
		hist_page(scp, sc_hist_down_line, flags);
		break;
	}
	return true;
}

// Reads until there is a key for the caller, handling history, special and error keys on the way.
// NOKEY means no keyboard or nothing waiting. Without SCGETC_NONBLOCK the driver is asked to wait.
// SCGETC_CN marks a console read, which refreshes the screen before each read and neither beeps
// nor feeds the random pool.
int scgetc(sc_softc_t *sc, u_int flags)
{
	for (;;) {
		if (sc->kbd == nullptr)
			return NOKEY;
		scr_stat *scp = sc->cur_scp;
		if (flags & SCGETC_CN)
			sccnupdate(scp);
		u_int c = (*kbdsw[sc->kbd->kb_index]->read_char)(sc->kbd,
								 !(flags & SCGETC_NONBLOCK));
		if (c == ERRKEY) {
			sc_key_bell(sc, flags);
			continue;
		}
		if (c == NOKEY)
			return NOKEY;
		// A key while blanked only wakes the screen.
		bool blanked = sc->flags & SCU_SCREEN_BLANKED;
		// A release does not count as activity. The blanked flag was sampled above, before this
		// call, so the test at the end still knows whether this key was the one that woke the
		// screen.
		if (!(c & RELKEY))
			sc_touch_scrn_saver();
		if (!(flags & SCGETC_CN))
			random_harvest(&c, sizeof(c), 1, 0, RANDOM_KEYBOARD);
		// Outside K_XLATE the reader wants the codes themselves, so they leave here before any
		// history, release or special handling, blanked or not.
		if (scp->kbd_mode != K_XLATE)
			return (int)KEYCHAR(c);
		if (scroll_back_key(scp, c, flags))
			continue;
		if (c & RELKEY)
			continue;
		// The special bit is stripped either way; a key special_key() does not know goes on as an
		// ordinary one. Special keys act even while the screen is blanked, whereas ordinary keys
		// are swallowed below.
		if (c & SPCLKEY) {
			c &= ~SPCLKEY;
			if (special_key(sc, c))
				continue;
		}
		if (blanked)
			continue;
		return (int)c;
	}
}

// --- Switching terminals --------------------------------------------------------------

static void switch_bell(sc_softc_t *sc)
{
	sc_bell(sc->cur_scp, bios_value.bell_pitch, (5 * hz + 99) / 100);
}

// Tells whether the process controlling the terminal still exists, and returns the terminal to
// automatic switching if not. Both the pid and the stored pointer must match, so a reused pid
// belonging to another process is not taken for the old one. pfind() returns the process locked,
// hence the unlock.
extern "C" int vt_proc_alive(scr_stat *scp)
{
	if (scp->proc == nullptr)
		return FALSE;
	struct proc *p = pfind(scp->pid);
	if (p != nullptr)
		PROC_UNLOCK(p);
	if (p != nullptr && p == scp->proc)
		return TRUE;
	scp->proc = nullptr;
	scp->smode.mode = 0;   // automatic
	scp->pid = 0;
	return FALSE;
}

void console_available(sc_softc_t *sc, int on)
{
	if (sc->unit == sc_console_unit && sc_consptr != nullptr)
		cnavailable(sc_consptr, on);
}

// Asks the controlling process to give the screen up. FALSE means there is nobody to ask and the
// caller may switch at once; TRUE means the switch stays pending until finish_vt_rel().
extern "C" int signal_vt_rel(scr_stat *scp)
{
	if (scp->smode.mode != 1 || scp->proc == nullptr)
		return FALSE;
	// Set before the signal is sent, since finish_vt_rel() refuses an answer that arrives without
	// this bit.
	scp->status |= SCR_WAIT_REL;
	PROC_LOCK(scp->proc);
	psignal(scp->proc, scp->smode.relsig);
	PROC_UNLOCK(scp->proc);
	return TRUE;
}

extern "C" int signal_vt_acq(scr_stat *scp)
{
	if (scp->smode.mode != 1 || scp->proc == nullptr)
		return FALSE;
	// The console is marked unavailable while the process is taking over the display.
	console_available(scp->sc, FALSE);
	scp->status |= SCR_WAIT_ACQ;
	PROC_LOCK(scp->proc);
	psignal(scp->proc, scp->smode.acqsig);
	PROC_UNLOCK(scp->proc);
	return TRUE;
}

// Programming the adapter for a screen's mode and font: the switch and
// the mode changes of scvidctl.cc use it.
extern "C" int sc_load_font(scr_stat *scp, int page, int size, int width, u_char *buf,
			    int base, int count)
{
	sc_softc_t *sc = scp->sc;
	// Keeps scrn_timer() and sccnupdate() off the adapter while font memory is being accessed.
	sc->font_loading_in_progress = TRUE;
	int error = (*sc_vidsw(scp)->load_font)(sc->adp, page, size, width, buf, base, count);
	sc->font_loading_in_progress = FALSE;
	return error;
}

extern "C" int sc_save_font(scr_stat *scp, int page, int size, int width, u_char *buf,
			    int base, int count)
{
	sc_softc_t *sc = scp->sc;
	sc->font_loading_in_progress = TRUE;
	int error = (*sc_vidsw(scp)->save_font)(sc->adp, page, size, width, buf, base, count);
	sc->font_loading_in_progress = FALSE;
	return error;
}

extern "C" void sc_show_font(scr_stat *scp, int page)
{
	(*sc_vidsw(scp)->show_font)(scp->sc->adp, page);
}

// Programs the adapter for the screen's mode, window, font, border and cursor. It answers 1 if the
// adapter does not know the mode. For a hidden screen it stops after that check; exchange_scr()
// calls it again when the screen is shown over one in a different mode.
extern "C" int set_mode(scr_stat *scp)
{
	sc_softc_t *sc = scp->sc;
	video_info_t info;
	if ((*sc_vidsw(scp)->get_info)(sc->adp, scp->mode, &info))
		return 1;
	if (!is_shown(scp))
		return 0;
	(*sc_vidsw(scp)->set_mode)(sc->adp, scp->mode);
	(*scp->rndr->init)(scp);
	// A frame buffer record owns no storage, so initialising over the previous one leaks nothing.
	sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, scp->xsize, scp->ysize,
		    (void *)sc->adp->va_window, FALSE);
	if (!(scp->status & SCR_GRAPHICS)) {
		int bit = 0;
		// Yields the image for this height and its bit in fonts_loaded. Bit 0x4, for instance,
		// loads a 14-line font; a bit left at zero fails the test below and nothing is loaded.
		uint8_t *font = sc_font_image(sc, scp->font_size, &bit);
		if (!(scp->status & SCR_PIXEL) && (sc->adp->va_flags & V_ADP_FONT) &&
		    (sc->fonts_loaded & bit) && font != nullptr)
			sc_load_font(scp, 0, bit == 0x2 ? 8 : (bit == 0x4 ? 14 : 16), 8, font, 0, 256);
		sc_show_font(scp, 0);
		sc_mark_all(scp);
	}
	sc_set_border(scp, scp->border);
	sc_set_cursor_image(scp);
	return 0;
}

// Swaps old_scp for new_scp on the display. Both must be set, and any handshake with the old
// terminal's process must be over.
extern "C" void exchange_scr(sc_softc_t *sc)
{
	scr_stat *old = sc->old_scp, *scp = sc->new_scp;
	sc_move_cursor(old, old->xpos, old->ypos);
	if (!SCR_SHOWS_GRAPHICS(old))
		sc_remove_cursor_image(old);
	// The lock keys are saved from the keyboard while they still belong to the old terminal;
	// further down the new terminal's own are written to it.
	if (old->kbd_mode == K_XLATE)
		save_kbd_state(old);
	// Must come after the old cursor is taken off and before set_mode(), which programs nothing
	// unless its screen is the shown one.
	sc->cur_scp = scp;
	// A terminal in another video mode (graphics, another text size) gets
	// its own programmed; otherwise only the window is taken over.
	if (old->mode != scp->mode || (old->status & SCR_UNKNOWN_MODE))
		set_mode(scp);
	else
		sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, scp->xsize, scp->ysize,
			    (void *)sc->adp->va_window, FALSE);
	scp->status |= SCR_MOUSE_HIDDEN;
	sc_move_cursor(scp, scp->xpos, scp->ypos);
	if (!SCR_SHOWS_GRAPHICS(scp))
		sc_set_cursor_image(scp);
	if (SCR_SHOWS_GRAPHICS(old) && sc_vidsw(scp)->load_palette != nullptr)
		(*sc_vidsw(scp)->load_palette)(sc->adp, sc->palette);
	sc_set_border(scp, scp->border);
	if (old->kbd_mode != scp->kbd_mode && sc->kbd != nullptr) {
		int mode = scp->kbd_mode;
		kbd_cmd(sc->kbd, KDSKBMODE, &mode);
	}
	update_kbd_state(scp, scp->status, LOCK_MASK);
	sc_mark_all(scp);
}

// The second half of a switch, run once the old terminal has been released. With no process to
// wait for on the new terminal the switch ends here; otherwise switch_in_progress stays set until
// finish_vt_acq(). The value s is passed through unchanged.
extern "C" int do_switch_scr(sc_softc_t *sc, int s)
{
	vt_proc_alive(sc->new_scp);
	exchange_scr(sc);
	wakeup(&sc->cur_scp->smode);
	if (!signal_vt_acq(sc->cur_scp)) {
		sc->switch_in_progress = 0;
		console_available(sc, TRUE);
	}
	return s;
}

// The answer to signal_vt_rel(). With release set the switch is carried out, without it the switch
// is abandoned. EINVAL means this terminal was not being waited for.
extern "C" int finish_vt_rel(scr_stat *scp, int release, int *s)
{
	sc_softc_t *sc = scp->sc;
	if (scp != sc->old_scp || !(scp->status & SCR_WAIT_REL))
		return EINVAL;
	scp->status &= ~SCR_WAIT_REL;
	if (release)
		*s = do_switch_scr(sc, *s);
	else
		sc->switch_in_progress = 0;
	return 0;
}

extern "C" int finish_vt_acq(scr_stat *scp)
{
	sc_softc_t *sc = scp->sc;
	if (scp != sc->new_scp || !(scp->status & SCR_WAIT_ACQ))
		return EINVAL;
	scp->status &= ~SCR_WAIT_ACQ;
	sc->switch_in_progress = 0;
	return 0;
}

// A pending handshake while another request arrives; -1 to go on, else
// the request's answer.
static int pending_switch(sc_softc_t *sc)
{
	scr_stat *cur = sc->cur_scp;
	int s = 0;
	// The process died in mid-handshake. If its release was awaited, the earlier switch is
	// completed and the new request refused; if its acquisition was awaited, that is closed and
	// the new request goes on.
	if (!vt_proc_alive(cur)) {
		if (cur->status & SCR_WAIT_REL) {
			finish_vt_rel(cur, TRUE, &s);
			return EINVAL;
		}
		if (cur->status & SCR_WAIT_ACQ)
			finish_vt_acq(cur);
		return -1;
	}
	// The counter doubles as patience. It is 1 after the first request, so the next one sees 1,
	// the one after sees 2 and repeats the signal, and the one seeing 4 gives up waiting. Until
	// then the raised counter makes switch_allowed() refuse the request.
	int seen = sc->switch_in_progress++;
	if (cur->status & SCR_WAIT_REL) {
		if (seen == 2)
			signal_vt_rel(cur);
		// A refused release abandons the switch and answers EINVAL, while a late acquisition below
		// is taken as done and lets the new request proceed.
		if (seen >= 4) {
			finish_vt_rel(cur, FALSE, &s);
			return EINVAL;
		}
	} else if (cur->status & SCR_WAIT_ACQ) {
		if (seen == 2)
			signal_vt_acq(cur);
		if (seen >= 4)
			finish_vt_acq(cur);
	}
	return -1;
}

static scr_stat *vty_screen(sc_softc_t *sc, u_int next)
{
	struct cdev *dev = sc->dev[next - (u_int)sc->first_vty];
	return dev != nullptr ? sc_get_stat(dev) : nullptr;
}

// Whether the target may be shown; rings the bell where the refusal
// calls for it.
static bool switch_allowed(sc_softc_t *sc, u_int next)
{
	scr_stat *cur = sc->cur_scp;
	if (next < (u_int)sc->first_vty || next >= (u_int)(sc->first_vty + sc->vtys) ||
	    sc->switch_in_progress) {
		switch_bell(sc);
		return false;
	}
	// An open terminal in graphics under automatic switching is not left, as no process is there
	// to restore its picture.
	if ((int)next != cur->index && tty_is_open(vty_tty(cur)) && cur->smode.mode == 0 &&
	    SCR_SHOWS_GRAPHICS(cur)) {
		switch_bell(sc);
		return false;
	}
	// The console terminal may be shown closed; under the debugger no
	// process-controlled terminal is, the console's included.
	bool console = sc_console != nullptr && sc_console->sc == sc &&
		       (int)next == sc_console->index;
	struct cdev *dev = sc->dev[next - (u_int)sc->first_vty];
	scr_stat *to = console ? sc_console : vty_screen(sc, next);
	if (!console && (dev == nullptr || to == nullptr || !tty_is_open(dev->si_tty))) {
		switch_bell(sc);
		return false;
	}
	// Refused without a bell. Such a terminal would need its process to answer a signal, and
	// processes do not run under the debugger.
	return !(debugger > 0 && to->smode.mode == 1);
}

// Starts a switch and completes it if no process has to agree. Zero covers a finished switch, one
// waiting for a process and one deferred for later; 1 means the unit is locked and EINVAL that the
// request was refused.
extern "C" int sc_switch_scr(sc_softc_t *sc, u_int next_scr)
{
	scr_stat *cur = sc->cur_scp;
	if (cur == nullptr)
		return 0;
	if (sc->flags & SCU_VTY_LOCKED) {
		sc_bell(cur, cur->bell_pitch, cur->bell_duration);
		return 1;
	}
	if ((sc->flags & SCU_SCREEN_BLANKED) || sc->write_in_progress ||
	    sc->blink_in_progress || sc->videoio_in_progress) {
		// Stored plus one so that zero can mean no request: terminal 0 is kept as 1.
		// blink_screen() takes the one off again when it replays the request.
		sc->delayed_next_scr = (int)next_scr + 1;
		sc_touch_scrn_saver();
		return 0;
	}
	if (sc->switch_in_progress && cur->smode.mode == 1 && cur->proc != nullptr) {
		int r = pending_switch(sc);
		if (r >= 0)
			return r;
	}
	if (!switch_allowed(sc, next_scr) || vty_screen(sc, next_scr) == nullptr)
		return EINVAL;
	++sc->switch_in_progress;
	sc->delayed_next_scr = 0;
	sc->old_scp = cur;
	sc->new_scp = vty_screen(sc, next_scr);
	// Already shown: no exchange takes place, but waiters are woken since what they wait for
	// holds.
	if (sc->new_scp == sc->old_scp) {
		sc->switch_in_progress = 0;
		if (debugger == 0)
			wakeup(&cur->smode);
		return 0;
	}
	// Dead owners are cleared first, so that no signal goes to a stale process and the switch does
	// not wait for an answer that cannot come.
	vt_proc_alive(sc->old_scp);
	vt_proc_alive(sc->new_scp);
	// The rest then happens in finish_vt_rel(), by way of do_switch_scr().
	if (signal_vt_rel(sc->old_scp))
		return 0;
	exchange_scr(sc);
	if (debugger == 0)
		wakeup(&sc->cur_scp->smode);
	if (signal_vt_acq(sc->cur_scp))
		return 0;
	sc->switch_in_progress = 0;
	console_available(sc, TRUE);
	return 0;
}

// --- Screens and emulators ---------------------------------------------------

void init_scp(sc_softc_t *sc, int vty, scr_stat *scp)
{
	video_info_t info;

	bzero(scp, sizeof(*scp));
	scp->index = vty;
	scp->sc = sc;
	scp->mode = sc->initial_mode;
	bzero(&info, sizeof(info));
	(*vidsw[sc->adp->va_index]->get_info)(sc->adp, scp->mode, &info);
	if (info.vi_flags & V_INFO_GRAPHICS) {
		scp->status |= SCR_GRAPHICS;
		scp->xpixel = info.vi_width;
		scp->ypixel = info.vi_height;
		scp->xsize = info.vi_cwidth > 0 ? info.vi_width / info.vi_cwidth : 0;
		scp->ysize = info.vi_cheight > 0 ? info.vi_height / info.vi_cheight : 0;
		scp->font_size = 0;
		scp->font = nullptr;
	} else {
		scp->xsize = info.vi_width;
		scp->ysize = info.vi_height;
		scp->xpixel = scp->xsize * info.vi_cwidth;
		scp->ypixel = scp->ysize * info.vi_cheight;
		scp->font_size = info.vi_cheight;
		scp->font_width = info.vi_cwidth;
		// Picks the font by cell height: below 14 lines font_8, 14 or 15 font_14, and from 16 up
		// font_16.
		if (info.vi_cheight < 14)
			scp->font = sc->font_8;
		else if (info.vi_cheight < 16)
			scp->font = sc->font_14;
		else
			scp->font = sc->font_16;
	}
	// A 0 x 0 memory buffer counts as valid but has no storage, so sc_alloc_scr_buffer() can
	// replace it without copying or freeing anything.
	sc_vtb_init(&scp->vtb, VTB_MEMORY, 0, 0, nullptr, 0);
	sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, 0, 0, nullptr, 0);
	// The range to redraw is inclusive, and start above end means empty. The cut mark has its own
	// empty form, an end of -1.
	scp->start = scp->xsize * scp->ysize - 1;
	scp->end = 0;
	scp->dflt_curs_attr = sc->curs_attr;
	scp->curr_curs_attr = sc->curs_attr;
	scp->mouse_cut_start = scp->xsize * scp->ysize;
	scp->mouse_cut_end = -1;
	scp->kbd_mode = K_XLATE;
	scp->bell_pitch = (uint16_t)bios_value.bell_pitch;
	scp->bell_duration = (uint16_t)((5 * hz + 99) / 100);
	scp->status |= SCR_MOUSE_HIDDEN | SCR_CURSOR_ENABLED | (bios_value.shift_state & NLKED);
	scp->smode.mode = 0;
}

// Gives the screen a text buffer of its present size, carrying the old cells over unless discard
// is set. On ENOMEM the old buffer stays in place, though the pointer is centred all the same.
extern "C" int sc_alloc_scr_buffer(scr_stat *scp, int wait, int discard)
{
	int error = sc_vtb_replace(&scp->vtb, scp->xsize, scp->ysize, wait, !discard);
	if (error == 0 && !discard)
		scp->cursor_oldpos = scp->cursor_pos;
	sc_mouse_centre(scp);
	return error;
}

// Attaches an emulator and a matching renderer; a null name means the current emulator again. The
// old emulator is not torn down until the new one's init has succeeded, so an error before that
// leaves it in place.
extern "C" int sc_init_emulator(scr_stat *scp, const char *name)
{
	struct sc_term_sw *sw = name == nullptr ? scp->tsw : sc_term_match(name);
	if (sw == nullptr)
		return EINVAL;
	int kind = scp->status & (SCR_GRAPHICS | SCR_PIXEL);
	sc_rndr_sw_t *rndr = nullptr;
	// The emulator's own renderer is tried first, unless it is the wildcard, then the one named
	// after the adapter. Failing both, ENODEV is returned before anything has changed.
	if (strcmp(sw->te_renderer, "*") != 0)
		rndr = sc_render_match(scp, sw->te_renderer, kind);
	if (rndr == nullptr)
		rndr = sc_render_match(scp, scp->sc->adp->va_name, kind);
	if (rndr == nullptr)
		return ENODEV;

	// The same emulator keeps its state block and gets a warm init; only the renderer is set anew
	// and the screen cleared.
	if (sw == scp->tsw) {
		int error = (*sw->te_init)(scp, &scp->ts, SC_TE_WARM_INIT);
		scp->rndr = rndr;
		(*rndr->init)(scp);
		sc_clear_screen(scp);
		return error;
	}
	void *p = nullptr;
	if (sc_malloc && sw->te_size > 0)
		p = malloc(sw->te_size, M_SYSCONS, M_NOWAIT);
	// The init is given the address of p and may change it, so the block to free on failure is
	// remembered apart.
	void *allocated = p;
	int error = (*sw->te_init)(scp, &p, SC_TE_COLD_INIT);
	if (error) {
		if (allocated != nullptr)
			free(allocated, M_SYSCONS);
		return error;
	}
	if (scp->tsw != nullptr)
		(*scp->tsw->te_term)(scp, &scp->ts);
	if (scp->ts != nullptr)
		free(scp->ts, M_SYSCONS);
	scp->tsw = sw;
	scp->ts = p;
	scp->rndr = rndr;
	(*rndr->init)(scp);
	(*sw->te_default_attr)(scp, user_default.std_color, user_default.rev_color);
	sc_clear_screen(scp);
	return 0;
}

// Makes a complete screen and may sleep for memory. The order matters: init_scp() sets the size
// the buffers are made from, and the text buffer exists before the emulator's init clears the
// screen.
scr_stat *alloc_scp(sc_softc_t *sc, int vty)
{
	auto *scp = static_cast<scr_stat *>(malloc(sizeof(scr_stat), M_SYSCONS, M_WAITOK));
	init_scp(sc, vty, scp);
	sc_alloc_scr_buffer(scp, TRUE, TRUE);
	if (sc_init_emulator(scp, "*"))
		sc_init_emulator(scp, "*");
	sc_alloc_cut_buffer(scp, TRUE);
	sc_alloc_history_buffer(scp, 0, scp->ysize, TRUE);
	return scp;
}

// The screen of terminal i of the unit, made as its first open would make
// it: a process may wait for a terminal to be shown before anyone opened
// it, and the switch wakes the waiters on that screen's own record.
extern "C" scr_stat *sc_vty_stat(sc_softc_t *sc, int i)
{
	if (sc->dev == nullptr || i < 0 || i >= sc->vtys || sc->dev[i] == nullptr)
		return nullptr;
	struct cdev *dev = sc->dev[i];
	// Made at most once; later calls return the same record, so sleepers and wakers use the same
	// address.
	if (dev->si_drv1 == nullptr)
		dev->si_drv1 = alloc_scp(sc, sc->first_vty + i);
	return static_cast<scr_stat *>(dev->si_drv1);
}

// --- Screen update, saver clock, bell, cursor ------------------------------------------

extern "C" void sc_touch_scrn_saver(void)
{
	run_scrn_saver = FALSE;
}

// Cuts the first inclusive range down to its overlap with the second. Without an overlap it
// answers false and leaves both ends unchanged.
static bool and_region(int *s1, int *e1, int s2, int e2)
{
	if (*e1 < s2 || e2 < *s1)
		return false;
	*s1 = *s1 > s2 ? *s1 : s2;
	*e1 = *e1 < e2 ? *e1 : e2;
	return true;
}

static bool in_cut(scr_stat *scp, int at)
{
	return sc_inside_cutmark(scp, at);
}

// Draws the changed range, with the part inside the cut mark inverted.
static void draw_changed(scr_stat *scp)
{
	if (scp->start > scp->end)
		return;
	if (scp->mouse_cut_end < 0) {
		(*scp->rndr->draw)(scp, scp->start, scp->end - scp->start + 1, FALSE);
		return;
	}
	int s = scp->mouse_cut_start, e = scp->mouse_cut_end;
	// A mark dragged backwards has its start after its end, and the start cell is then outside it:
	// 50 to 20 becomes 20 to 49. With cells 10 to 60 changed, 20 to 49 are drawn inverted, then 10
	// cells from 10 and 11 cells from 50 plainly.
	if (s > e) {
		int t = s;
		s = e;
		e = t - 1;
	}
	int is = s, ie = e;
	if (!and_region(&is, &ie, scp->start, scp->end)) {
		(*scp->rndr->draw)(scp, scp->start, scp->end - scp->start + 1, FALSE);
		return;
	}
	(*scp->rndr->draw)(scp, is, ie - is + 1, TRUE);
	if (scp->start < is)
		(*scp->rndr->draw)(scp, scp->start, is - scp->start, FALSE);
	if (ie < scp->end)
		(*scp->rndr->draw)(scp, ie + 1, scp->end - ie, FALSE);
}

// The pointer's 2 x 2 cells are taken off before the cells under them or
// the cursor are redrawn.
static void remove_pointer_if_touched(scr_stat *scp, int size)
{
	// The range runs from the pointer's first cell to its last, one row down and one column right:
	// at cell 100 of an 80-column screen, 100 to 181. The cells between count as touched too.
	int s = scp->mouse_pos, e = scp->mouse_pos + scp->xsize + 1;
	bool cursor_moved = (scp->status & SCR_CURSOR_ENABLED) &&
			    scp->cursor_pos != scp->cursor_oldpos;
	bool touched = (scp->status & (SCR_MOUSE_MOVED | SCR_MOUSE_HIDDEN)) ||
		       (s <= scp->end && scp->start <= e) ||
		       (cursor_moved && ((scp->cursor_pos >= s && scp->cursor_pos <= e) ||
					 (scp->cursor_oldpos >= s && scp->cursor_oldpos <= e)));
	if (!touched)
		return;
	sc_remove_mouse_image(scp);
	// Clamped quietly here, as scrn_update() would otherwise print its complaint about the same
	// value.
	if (scp->end >= size)
		scp->end = size - 1;
}

// Redraws the marked range, then the cursor, then the pointer, and leaves the range empty. The
// pointer comes off first and goes on last because it lies over the other two. Cells marked while
// this runs are lost when the range is reset at the end.
extern "C" void scrn_update(scr_stat *scp, int show_cursor)
{
	sc_softc_t *sc = scp->sc;
	int size = scp->xsize * scp->ysize;
	rndr_begin(sc);
	if (scp->status & SCR_MOUSE_VISIBLE)
		remove_pointer_if_touched(scp, size);
	if (scp->end >= size) {
		printf("scrn_update(): scp->end %d > size_of_screen!!\n", scp->end);
		scp->end = size - 1;
	}
	if (scp->start < 0) {
		printf("scrn_update(): scp->start %d < 0\n", scp->start);
		scp->start = 0;
	}
	draw_changed(scp);
	if (show_cursor && (scp->status & SCR_CURSOR_ENABLED)) {
		// If the old position lay in the redrawn range the cursor image there is already gone;
		// otherwise it has to be removed explicitly. An unmoved cursor is drawn again only if the
		// cells under it were redrawn, and failing that it is just blinked.
		bool old_in = scp->cursor_oldpos >= scp->start && scp->cursor_oldpos <= scp->end;
		bool cur_in = scp->cursor_pos >= scp->start && scp->cursor_pos <= scp->end;
		if (scp->cursor_pos != scp->cursor_oldpos) {
			if (!old_in)
				sc_remove_cursor_image(scp);
			sc_draw_cursor_image(scp);
		} else if (cur_in) {
			sc_draw_cursor_image(scp);
		} else if (scp->curs_attr.flags & CONS_BLINK_CURSOR) {
			(*scp->rndr->blink_cursor)(scp, scp->cursor_pos,
						   in_cut(scp, scp->cursor_pos));
		}
	}
	if (show_cursor && (sc->flags & SCU_MOUSE_ENABLED) &&
	    !(scp->status & (SCR_MOUSE_VISIBLE | SCR_MOUSE_HIDDEN))) {
		scp->status &= ~SCR_MOUSE_MOVED;
		sc_draw_mouse_image(scp);
	}
	scp->end = 0;
	scp->start = size - 1;
	rndr_end(sc);
}

static bool counts_as_activity(void)
{
	return debugger > 0 || panicstr != nullptr || shutdown_in_progress;
}

// With a unit as argument it re-arms itself on every way out after the lookup, so one call keeps
// the clock going. With null it makes a single pass for the console's unit, if there is one.
void scrn_timer(void *arg)
{
	sc_softc_t *sc = static_cast<sc_softc_t *>(arg);
	bool again = arg != nullptr;
	if (sc == nullptr) {
		if (sc_console == nullptr)
			return;
		sc = sc_console->sc;
	}
	if (sc->font_loading_in_progress || sc->videoio_in_progress) {
		if (again)
			timeout(scrn_timer, sc, hz / 10);
		return;
	}
	if (sc->kbd == nullptr && (sc->config & SCC_AUTODETECT_KBD)) {
		if (++kbd_interval >= 25) {
			// Any keyboard will do, whatever its unit.
			sc->keyboard = sc_allocate_keyboard(sc, -1);
			if (sc->keyboard >= 0) {
				sc->kbd = kbd_get_keyboard(sc->keyboard);
				// A keyboard found late takes over the shown terminal's input mode and lock keys,
				// as if it had been there all along.
				int mode = sc->cur_scp->kbd_mode;
				(*kbdsw[sc->kbd->kb_index]->ioctl)(sc->kbd, KDSKBMODE, (caddr_t)&mode);
				update_kbd_state(sc->cur_scp, sc->cur_scp->status, LOCK_MASK);
			}
			kbd_interval = 0;
		}
	}
	int now = (int)time_uptime;
	if (counts_as_activity())
		sc_touch_scrn_saver();
	if (run_scrn_saver) {
		// With a stamp of 1000 and a blank time of 300, the unit counts as idle from second 1301
		// on.
		if (now > sc->scrn_time_stamp + scrn_blank_time)
			sc->flags |= SCU_SCREEN_IDLE;
		else
			sc->flags &= ~SCU_SCREEN_IDLE;
	} else {
		sc->scrn_time_stamp = now;
		sc->flags &= ~SCU_SCREEN_IDLE;
		if (scrn_blank_time > 0)
			run_scrn_saver = TRUE;
	}
	// The idle clock has been kept up to date by now; only the drawing is put off, to a slower
	// retry of a tenth of a second.
	if (sc->blink_in_progress || sc->switch_in_progress || sc->write_in_progress) {
		if (again)
			timeout(scrn_timer, sc, hz / 10);
		return;
	}
	scr_stat *scp = sc->cur_scp;
	if (scp != nullptr && !SCR_SHOWS_GRAPHICS(scp) && !(sc->flags & SCU_SCREEN_BLANKED))
		scrn_update(scp, TRUE);
	// At least one tick, since hz / 25 is zero for hz below 25.
	if (again)
		timeout(scrn_timer, sc, hz / 25 > 0 ? hz / 25 : 1);
}

// The console's immediate update, which sets no timer and gives up at once if the adapter is busy.
// In the debugger, a panic or a shutdown it also wakes the saver, even for a hidden screen, but it
// draws only the shown one.
void sccnupdate(scr_stat *scp)
{
	sc_softc_t *sc = scp->sc;
	if (sc->font_loading_in_progress || sc->videoio_in_progress)
		return;
	if (counts_as_activity())
		sc_touch_scrn_saver();
	else if (!is_shown(scp))
		return;
	if (!run_scrn_saver)
		sc->flags &= ~SCU_SCREEN_IDLE;
	if (is_shown(scp) && !sc->blink_in_progress && !sc->switch_in_progress &&
	    !SCR_SHOWS_GRAPHICS(scp) && !(sc->flags & SCU_SCREEN_BLANKED))
		scrn_update(scp, TRUE);
}

extern "C" int sc_clean_up(scr_stat *scp)
{
	if (scp->sc->flags & SCU_SCREEN_BLANKED)
		sc_touch_scrn_saver();
	// Set before the removal so that scrn_update() does not put the pointer back.
	scp->status |= SCR_MOUSE_HIDDEN;
	if (scp->status & SCR_MOUSE_VISIBLE)
		sc_remove_mouse_image(scp);
	sc_remove_cutmarking(scp);
	return 0;
}

extern "C" void sc_bell(scr_stat *scp, int pitch, int duration)
{
	if (cold || shutdown_in_progress || !enable_bell)
		return;
	sc_softc_t *sc = scp->sc;
	if (!is_shown(scp) && (sc->flags & SCU_QUIET_BELL))
		return;
	if (sc->flags & SCU_VISUAL_BELL) {
		if (sc->blink_in_progress)
			return;
		// An odd count inverts and an even one restores, ending at 1: starting at 3 gives one
		// flash, starting at 5 gives two. So a bell on a hidden terminal flashes the shown screen
		// twice; the audible bell marks it by doubling the pitch.
		sc->blink_in_progress = is_shown(scp) ? 3 : 5;
		blink_screen(sc->cur_scp);
	} else if (pitch != 0 && duration != 0) {
		sysbeep(is_shown(scp) ? pitch : pitch * 2, duration);
	}
}

// One step of the visual bell, re-armed every tenth of a second. While the count is nonzero,
// sc_switch_scr() defers its work and the timer does not draw.
static void blink_screen(void *arg)
{
	auto *scp = static_cast<scr_stat *>(arg);
	sc_softc_t *sc = scp->sc;
	if (SCR_SHOWS_GRAPHICS(scp) || sc->blink_in_progress <= 1) {
		sc->blink_in_progress = 0;
		sc_mark_all(scp);
		restart_output(scp);
		// Carries out a switch requested during the flashing, which is possible only now that
		// blink_in_progress is zero.
		if (sc->delayed_next_scr)
			sc_switch_scr(sc, (u_int)(sc->delayed_next_scr - 1));
		return;
	}
	rndr_begin(sc);
	(*scp->rndr->draw)(scp, 0, scp->xsize * scp->ysize, sc->blink_in_progress & 1);
	rndr_end(sc);
	sc->blink_in_progress--;
	timeout(blink_screen, scp, hz / 10 > 0 ? hz / 10 : 1);
}

extern "C" void sc_set_border(scr_stat *scp, int color)
{
	rndr_begin(scp->sc);
	(*scp->rndr->draw_border)(scp, color);
	rndr_end(scp->sc);
}

// Derives the effective shape in curs_attr from the wanted one in curr_curs_attr, which stays
// unclamped and so can be used again with a taller font.
extern "C" void sc_set_cursor_image(scr_stat *scp)
{
	scp->curs_attr.flags = scp->curr_curs_attr.flags;
	if (scp->curs_attr.flags & CONS_HIDDEN_CURSOR) {
		scp->curs_attr.flags = CONS_CHAR_CURSOR;
		scp->curs_attr.base = scp->curs_attr.height = 0;
	} else if (scp->curs_attr.flags & CONS_CHAR_CURSOR) {
		// Clamps the shape to the font: base 14 and height 2 with an 8-line font become base 7 and
		// height 1.
		int base = scp->curr_curs_attr.base;
		if (base > scp->font_size - 1)
			base = scp->font_size - 1;
		int height = scp->curr_curs_attr.height;
		if (height > scp->font_size - base)
			height = scp->font_size - base;
		scp->curs_attr.base = base;
		scp->curs_attr.height = height;
	} else {
		scp->curs_attr.base = 0;
		scp->curs_attr.height = scp->font_size;
	}
	rndr_begin(scp->sc);
	(*scp->rndr->set_cursor)(scp, scp->curs_attr.base, scp->curs_attr.height,
				 scp->curs_attr.flags & CONS_BLINK_CURSOR);
	rndr_end(scp->sc);
}

extern "C" void sc_draw_cursor_image(scr_stat *scp)
{
	rndr_begin(scp->sc);
	(*scp->rndr->draw_cursor)(scp, scp->cursor_pos, scp->curs_attr.flags & CONS_BLINK_CURSOR,
				  TRUE, in_cut(scp, scp->cursor_pos));
	// Remembers where the image is, so that sc_remove_cursor_image() later erases that cell and
	// not the cursor's new one.
	scp->cursor_oldpos = scp->cursor_pos;
	rndr_end(scp->sc);
}

extern "C" void sc_remove_cursor_image(scr_stat *scp)
{
	rndr_begin(scp->sc);
	(*scp->rndr->draw_cursor)(scp, scp->cursor_oldpos,
				  scp->curs_attr.flags & CONS_BLINK_CURSOR, FALSE,
				  in_cut(scp, scp->cursor_oldpos));
	rndr_end(scp->sc);
}

extern "C" void update_cursor_image(scr_stat *scp)
{
	sc_remove_cursor_image(scp);
	sc_set_cursor_image(scp);
	sc_draw_cursor_image(scp);
}

static void change_cursor_shape(scr_stat *scp, int flags, int base, int height)
{
	bool visible = is_shown(scp) && !SCR_SHOWS_GRAPHICS(scp);
	// The image has to go before the shape changes, because the removal passes the old blink flag
	// to the renderer.
	if (visible)
		sc_remove_cursor_image(scp);
	if (base >= 0)
		scp->curr_curs_attr.base = base;
	if (height >= 0)
		scp->curr_curs_attr.height = height;
	// A reset takes the whole default, overriding any base and height stored just above.
	if (flags & CONS_RESET_CURSOR)
		scp->curr_curs_attr = scp->dflt_curs_attr;
	else
		scp->curr_curs_attr.flags = flags & CONS_CURSOR_ATTRS;
	if (visible) {
		sc_set_cursor_image(scp);
		sc_draw_cursor_image(scp);
	}
}

// Changes one terminal's cursor with CONS_LOCAL_CURSOR, otherwise the unit's default. Negative
// base or height and flags of -1 mean leave as is; -1 has every bit set, so it must be ruled out
// before the local bit is tested.
extern "C" void sc_change_cursor_shape(scr_stat *scp, int flags, int base, int height)
{
	if (flags != -1 && (flags & (int)CONS_LOCAL_CURSOR)) {
		change_cursor_shape(scp, flags, base, height);
		return;
	}
	sc_softc_t *sc = scp->sc;
	if (base >= 0)
		sc->curs_attr.base = base;
	if (height >= 0)
		sc->curs_attr.height = height;
	if (flags != -1) {
		if (flags & CONS_RESET_CURSOR)
			sc->curs_attr = sc->dflt_curs_attr;
		else
			sc->curs_attr.flags = flags & CONS_CURSOR_ATTRS;
	}
	for (int i = 0; i < sc->vtys; i++) {
		if (sc->dev == nullptr || sc->dev[i] == nullptr)
			continue;
		scr_stat *s = sc_get_stat(sc->dev[i]);
		if (s == nullptr)
			continue;
		// Each existing terminal takes the new default and is reset to it, which discards any
		// shape set locally. Terminals whose screen is not made yet pick it up in init_scp().
		s->dflt_curs_attr = sc->curs_attr;
		change_cursor_shape(s, CONS_RESET_CURSOR, -1, -1);
	}
}
