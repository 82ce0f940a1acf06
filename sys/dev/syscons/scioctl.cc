// Syscons control ioctls of every terminal node: which terminal is shown and
// who may switch it, keyboard mode and lock state, bell, cursor, fonts,
// saver, screen shots, the emulator and the keyboard bound to the unit.
// Video, history, mouse and emulator commands are tried first; whatever no
// handler knows goes to the terminal layer.

#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/tty.h"
#include "i386/include/frame.h"
#include "i386/include/psl.h"
#include "dev/kbd/kbdreg.h"
#include "dev/syscons/syscons.h"

// Passes a command along a chain of handlers until one returns something other than ENOIOCTL_SC,
// with scioctl as the entry point. Mode, lights and lock state are kept per terminal in the
// scr_stat and reach the keyboard only for the terminal that is shown; fonts, screen map and
// keyboard binding sit in the sc_softc_t that a unit's terminals share. Code that reports lock
// state or lets a keyboard go calls save_kbd_state first, then works from scp->status. The
// switching commands number terminals from 1, while the indexes inside the code start at 0.
#define VTIO_FIND_FREE 0x40047601u
#define VTIO_SET_SWITCH_MODE 0x80087602u
#define VTIO_GET_SWITCH_MODE 0x40087603u
#define VTIO_RELEASE 0x20007604u
#define VTIO_SHOW 0x20007605u
#define VTIO_WAIT_SHOWN 0x20007606u
#define VTIO_GET_SHOWN 0x40047607u
#define VTIO_GET_INDEX 0x40047608u
#define VTIO_LOCK_SWITCH 0x80047609u
#define SCIO_IS_COLOUR 0x40046300u
#define SCIO_SET_BLANK_TIME 0x80046304u
#define SCIO_SET_CURSOR_TYPE 0x80046307u
#define SCIO_SET_BELL_TYPE 0x80046308u
#define SCIO_IS_IDLE 0x4004630bu
#define SCIO_SET_SAVER_MODE 0x8004630cu
#define SCIO_SAVER_START 0x8004630du
#define SCIO_GET_CURSOR_SHAPE 0xc00c630eu
#define SCIO_SET_CURSOR_SHAPE 0x800c630fu
#define SCIO_LOAD_FONT8 0x88006340u
#define SCIO_GET_FONT8 0x48006341u
#define SCIO_LOAD_FONT14 0x8e006342u
#define SCIO_GET_FONT14 0x4e006343u
#define SCIO_LOAD_FONT16 0x90006344u
#define SCIO_GET_FONT16 0x50006345u
#define SCIO_GET_VERSION 0x4004634au
#define SCIO_SCREEN_SHOT 0xc0146369u
#define SCIO_SET_KEYBOARD 0x2000636eu
#define SCIO_RELEASE_KEYBOARD 0x2000636fu
#define SCIO_GET_TERM 0xc0686370u
#define SCIO_SET_TERM 0x80686371u
#define SCIO_GET_SCREEN_MAP 0x41006b02u
#define SCIO_SET_SCREEN_MAP 0x81006b03u
#define KBIO_GET_MODE 0x40044b06u
#define KBIO_SET_MODE 0x20004b07u
#define KBIO_MAKE_TONE 0x20004b08u
#define KBIO_ENABLE_IO 0x20004b3cu
#define KBIO_DISABLE_IO 0x20004b3du
#define KBIO_SOUND 0x20004b3fu
#define KBIO_GET_TYPE 0x40044b40u
#define KBIO_GET_LEDS 0x40044b41u
#define KBIO_SET_LEDS 0x20004b42u
#define KBIO_SET_RATE 0x20004b43u
#define KBIO_GET_STATE 0x40044b13u
#define KBIO_SET_STATE 0x20004b14u

#define SC_SAVER_MAX_BLANK 604800
#define SC_VERSION 0x200

// x and y pick the lower left cell, with y counted up from the bottom row. buf is a user address
// that must have room for xsize * ysize cells of 16 bits.
struct sc_screenshot {
	int x, y, xsize, ysize;
	uint16_t *buf;
};
// The argument size is encoded in the command number, 0x14 = 20 bytes in SCIO_SCREEN_SHOT, so the
// layout must not change. The check applies where pointers have 4 bytes.
static_assert(sizeof(void *) != 4 || sizeof(struct sc_screenshot) == 20);

// ti_index is input to SCIO_GET_TERM, where 0 asks for the terminal's own emulator; SCIO_SET_TERM
// reads ti_name alone.
struct sc_term_info {
	int ti_index;
	int ti_flags;
	char ti_name[32];
	char ti_desc[64];
};
// 104 is the 0x68 in both SCIO_GET_TERM and SCIO_SET_TERM; a new field would change the command
// numbers too.
static_assert(sizeof(struct sc_term_info) == 104);

extern "C" {
extern struct consdev *sc_consptr;
int saver_mode = -1;
int sc_vid_ioctl(struct tty *tp, u_long cmd, caddr_t data, int flag, struct thread *td);
int vt_proc_alive(scr_stat *scp);
int finish_vt_rel(scr_stat *scp, int release, int *s);
int finish_vt_acq(scr_stat *scp);
int save_kbd_state(scr_stat *scp);
int update_kbd_state(scr_stat *scp, int new_bits, int mask);
int update_kbd_leds(scr_stat *scp, int which);
int sc_allocate_keyboard(sc_softc_t *sc, int unit);
scr_stat *sc_get_stat(struct cdev *dev);
int sckbdevent(keyboard_t *kbd, int event, void *arg);
int sc_screen_shot(scr_stat *scp, caddr_t data);
scr_stat *sc_vty_stat(sc_softc_t *sc, int i);
extern int (*sc_user_ioctl)(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);
}

namespace {

// Callers use this to decide whether a setting also goes to the hardware or is just stored in the
// scr_stat.
bool shown(const scr_stat *scp)
{
	return scp == scp->sc->cur_scp;
}

// Dispatches through the keyboard driver's switch entry. kbd must not be null, so callers test
// sc->kbd first, and data is a kernel address.
int kbd_ioctl(keyboard_t *kbd, u_long cmd, caddr_t data)
{
	return (*kbdsw[kbd->kb_index]->ioctl)(kbd, cmd, data);
}

// Does nothing unless the terminal is shown, belongs to the console unit and a console device
// exists; a hidden terminal therefore cannot change the console's availability.
void console_available(scr_stat *scp, int on)
{
	if (shown(scp) && scp->sc->unit == sc_console_unit && sc_consptr != nullptr)
		cnavailable(sc_consptr, on);
}

// --- Terminals -----------------------------------------------------------------------

int find_free(sc_softc_t *sc, int *out)
{
	for (int i = 0; i < sc->vtys; i++) {
		struct cdev *dev = sc->dev != nullptr ? sc->dev[i] : nullptr;
		// A terminal counts as free when it has no device, no tty, or a tty that is not open. The
		// number handed out starts at 1: with first_vty 0, a free slot i = 2 gives 3.
		if (dev == nullptr || dev->si_tty == nullptr ||
		    !(dev->si_tty->t_state & TS_ISOPEN)) {
			*out = sc->first_vty + i + 1;
			return 0;
		}
	}
	return EINVAL;
}

// Mode 0 gives switching back to the driver; any other mode makes the calling process the one that
// is asked by signal.
int set_switch_mode(scr_stat *scp, const struct sc_switch_mode *m, struct thread *td)
{
	struct proc *self = td != nullptr ? td->td_proc : nullptr;
	// Another process's hold blocks the change only while that process is alive; the holder itself
	// may change or drop its mode.
	if (scp->smode.mode == 1 && vt_proc_alive(scp) && scp->proc != self)
		return EPERM;
	if (m->mode == 0) {
		scp->smode.mode = 0;
		scp->proc = nullptr;
		scp->pid = 0;
		console_available(scp, TRUE);
		// A switch may still be waiting for the old holder's answer. With the holder cleared, both
		// the release and the acquire are finished here, so that the switch does not wait on.
		int s = 0;
		finish_vt_rel(scp, TRUE, &s);
		finish_vt_acq(scp);
		return 0;
	}
	// All three signals are checked before anything is stored, so a refused request leaves the old
	// mode and holder in place. A frsig of 0 is refused like the others.
	const int sigs[] = {m->relsig, m->acqsig, m->frsig};
	for (int sig : sigs)
		if (sig < 1 || sig > 31)
			return EINVAL;
	scp->smode = *m;
	scp->proc = self;
	scp->pid = self != nullptr ? self->p_pid : 0;
	console_available(scp, FALSE);
	return 0;
}

// The holder's answer to a switch signal: 0 refuses to give up the screen, 1 gives it up, 2
// confirms that it has been taken over.
int release(scr_stat *scp, int value, struct thread *td)
{
	// State is tested before ownership: a terminal that is hidden or not process controlled gives
	// EINVAL whoever asks, and EPERM is left for the wrong process.
	if (!shown(scp) || scp->smode.mode != 1)
		return EINVAL;
	if (td == nullptr || scp->proc != td->td_proc)
		return EPERM;
	int s = 0;
	switch (value) {
	case 0:
		return finish_vt_rel(scp, FALSE, &s);
	case 1:
		return finish_vt_rel(scp, TRUE, &s);
	case 2:
		return finish_vt_acq(scp);
	}
	return EINVAL;
}

int wait_shown(scr_stat *scp, int n)
{
	sc_softc_t *sc = scp->sc;
	// 0 means the caller's own terminal, other numbers start at 1. With first_vty 16 and 16
	// terminals, 17 to 32 are accepted and become indexes 16 to 31.
	int i = n == 0 ? scp->index : n - 1;
	if (i < sc->first_vty || i >= sc->first_vty + sc->vtys)
		return EINVAL;
	int error = sc_clean_up(sc->cur_scp);
	if (error)
		return error;
	scr_stat *target = sc_vty_stat(sc, i - sc->first_vty);
	if (target == nullptr)
		return EINVAL;
	// Without this test the caller would sleep for a switch that has already happened.
	if (target == sc->cur_scp)
		return 0;
	// The address of target->smode is the sleep channel, so the code that completes a switch must
	// wake that same address. A timeout of 0 sets no time limit.
	while ((error = tsleep(&target->smode, PZERO | PCATCH, "waitvt", 0)) == ERESTART)
		;
	return error;
}

int vt_ioctl(scr_stat *scp, u_long cmd, caddr_t data, struct thread *td)
{
	sc_softc_t *sc = scp->sc;
	int *ip = reinterpret_cast<int *>(data);
	switch (cmd) {
	case VTIO_FIND_FREE:
		return find_free(sc, ip);
	case VTIO_SET_SWITCH_MODE:
		return set_switch_mode(scp, reinterpret_cast<struct sc_switch_mode *>(data), td);
	case VTIO_GET_SWITCH_MODE:
		*reinterpret_cast<struct sc_switch_mode *>(data) = scp->smode;
		return 0;
	case VTIO_RELEASE:
		return release(scp, *ip, td);
	case VTIO_SHOW:
		// Unlike in wait_shown, the result of the clean-up does not stop the request.
		sc_clean_up(sc->cur_scp);
		// The subtraction is done unsigned, so a negative request becomes a very large index
		// instead of overflowing: 3 gives 2, -1 gives 0xfffffffe. The range is not checked here.
		return sc_switch_scr(sc, *ip == 0 ? (u_int)scp->index : (u_int)*ip - 1u);
	case VTIO_WAIT_SHOWN:
		return wait_shown(scp, *ip);
	case VTIO_GET_SHOWN:
		*ip = sc->cur_scp->index + 1;
		return 0;
	case VTIO_GET_INDEX:
		*ip = scp->index + 1;
		return 0;
	case VTIO_LOCK_SWITCH:
		// Only the lowest bit counts, and the flag belongs to the unit, so it holds for all its
		// terminals.
		if (*ip & 1)
			sc->flags |= SCU_VTY_LOCKED;
		else
			sc->flags &= ~SCU_VTY_LOCKED;
		return 0;
	}
	// ENOIOCTL_SC tells scioctl to try the next handler; a real error must use another value or
	// the command would travel on.
	return ENOIOCTL_SC;
}

// --- Screen ----------------------------------------------------------------------------

int set_saver_mode(scr_stat *scp, int value)
{
	// saver_mode is global, but SCR_SAVER_RUNNING belongs to one terminal. Mode 1 sets that flag
	// on the caller's terminal, which lets SCIO_IS_IDLE report a graphics screen as idle; -1
	// clears it, and 0 clears it if mode 1 was in force. Mode 0 leaves run_scrn_saver alone.
	switch (value) {
	case 0:
		if (saver_mode == 1 && (scp->status & SCR_SAVER_RUNNING))
			scp->status &= ~SCR_SAVER_RUNNING;
		saver_mode = 0;
		return 0;
	case 1:
	case -1:
		saver_mode = value;
		run_scrn_saver = TRUE;
		if (value == 1)
			scp->status |= SCR_SAVER_RUNNING;
		else
			scp->status &= ~SCR_SAVER_RUNNING;
		return 0;
	}
	return EINVAL;
}

// image is a pointer to member, so one table serves every unit. min_size and max_size give the
// screen font heights for which a newly loaded image is sent to the adapter at once.
struct font_cmd {
	u_long load, get;
	int lines, bit;
	uint8_t *sc_unit::*image;
	int min_size, max_size;
};
// The three ranges meet without overlapping: a height of 13 uses the 8-line font, 14 and 15 the
// 14-line one, and 16 or more the 16-line one.
const font_cmd font_cmds[] = {
    {SCIO_LOAD_FONT8, SCIO_GET_FONT8, 8, 0x2, &sc_unit::font_8, 0, 13},
    {SCIO_LOAD_FONT14, SCIO_GET_FONT14, 14, 0x4, &sc_unit::font_14, 14, 15},
    {SCIO_LOAD_FONT16, SCIO_GET_FONT16, 16, 0x8, &sc_unit::font_16, 16, 0x7fffffff},
};

int font_ioctl(scr_stat *scp, u_long cmd, caddr_t data)
{
	sc_softc_t *sc = scp->sc;
	for (const font_cmd &f : font_cmds) {
		if (cmd != f.load && cmd != f.get)
			continue;
		uint8_t *img = sc->*f.image;
		// Both directions need an adapter that takes fonts and an allocated image buffer.
		if (!(sc->adp->va_flags & V_ADP_FONT) || img == nullptr)
			return ENXIO;
		// 256 glyphs with one byte per line: 14 lines give 3584 bytes, the 0xe00 in that font's
		// command numbers, so data holds exactly one image.
		size_t len = (size_t)256 * (size_t)f.lines;
		if (cmd == f.get) {
			// The buffer may exist before a font was put in it; the bit tells whether its contents
			// mean anything.
			if (!(sc->fonts_loaded & f.bit))
				return ENXIO;
			bcopy(img, data, len);
			return 0;
		}
		bcopy(data, img, len);
		sc->fonts_loaded |= f.bit;
		scr_stat *cur = sc->cur_scp;
		// The image is kept in any case, but reaches the adapter now only if the shown terminal is
		// in text mode and its height falls in this font's range.
		if (SCR_IN_TEXT(cur) && cur->font_size >= f.min_size && cur->font_size <= f.max_size) {
			sc->font_loading_in_progress = TRUE;
			(*vidsw[sc->adp->va_index]->load_font)(sc->adp, 0, f.lines, 8, img, 0, 256);
			sc->font_loading_in_progress = FALSE;
		}
		return 0;
	}
	return ENOIOCTL_SC;
}

void fill_info(scr_stat *scp, struct sc_info *info)
{
	sc_softc_t *sc = scp->sc;
	// m_num is the shown terminal and starts at 0, unlike VTIO_GET_SHOWN; the size, position and
	// lock fields describe scp, which may be hidden.
	info->m_num = (int16_t)sc->cur_scp->index;
	info->font_size = (uint16_t)scp->font_size;
	info->mv_col = (uint16_t)scp->xpos;
	info->mv_row = (uint16_t)scp->ypos;
	info->mv_csz = (uint16_t)scp->xsize;
	info->mv_rsz = (uint16_t)scp->ysize;
	info->mv_hsz = (uint16_t)(scp->history != nullptr ? scp->history->vtb_rows : 0);
	info->mv_grfc_fore = 0;
	info->mv_grfc_back = 0;
	info->mv_ovscan = scp->border;
	// The keyboard holds the live lock state of the shown terminal, so it is fetched into status
	// first; a hidden terminal's status is already what counts.
	if (shown(scp))
		save_kbd_state(scp);
	info->mk_keylock = (uint8_t)(scp->status & SCR_LOCK_MASK);
}

int set_keyboard(sc_softc_t *sc, int index)
{
	keyboard_t *newkbd = kbd_get_keyboard(index);
	if (newkbd == nullptr)
		return EINVAL;
	if (sc->keyboard == index)
		return 0;
	// The new keyboard is claimed before the old one is released, so a failure leaves the unit
	// with the keyboard it had. &sc->keyboard is the owner token and must be the same address in
	// kbd_allocate and kbd_release.
	int got = kbd_allocate(newkbd->kb_name, newkbd->kb_unit, &sc->keyboard, sckbdevent, sc);
	if (got != index)
		return EPERM;
	if (sc->kbd != nullptr) {
		// The locks are read from the old keyboard while it is still bound, so that
		// update_kbd_state below can carry them over to the new one.
		save_kbd_state(sc->cur_scp);
		kbd_release(sc->kbd, &sc->keyboard);
	}
	sc->keyboard = index;
	sc->kbd = newkbd;
	int mode = sc->cur_scp->kbd_mode;
	kbd_ioctl(sc->kbd, KDSKBMODE, (caddr_t)&mode);
	update_kbd_state(sc->cur_scp, sc->cur_scp->status, SCR_LOCK_MASK);
	return 0;
}

int release_keyboard(sc_softc_t *sc)
{
	if (sc->kbd == nullptr)
		return 0;
	// Must come before the release, since the lock state can no longer be read once the keyboard
	// is gone.
	save_kbd_state(sc->cur_scp);
	int error = kbd_release(sc->kbd, &sc->keyboard);
	// The binding is cleared only on success; keyboard = -1 and a null kbd go together to mean
	// that none is bound.
	if (error == 0) {
		sc->keyboard = -1;
		sc->kbd = nullptr;
	}
	return error;
}

int get_term(scr_stat *scp, struct sc_term_info *ti)
{
	// Name and description are wiped before the lookup result is tested, so an unknown number
	// returns EINVAL with empty strings and zero flags.
	struct sc_term_sw *sw = ti->ti_index == 0 ? scp->tsw : sc_term_match_by_number(ti->ti_index);
	bzero(ti->ti_name, sizeof(ti->ti_name));
	bzero(ti->ti_desc, sizeof(ti->ti_desc));
	ti->ti_flags = 0;
	if (sw == nullptr)
		return EINVAL;
	strlcpy(ti->ti_name, sw->te_name, sizeof(ti->ti_name));
	strlcpy(ti->ti_desc, sw->te_desc, sizeof(ti->ti_desc));
	return 0;
}

int set_term(scr_stat *scp, struct sc_term_info *ti)
{
	// The caller may fill all 32 bytes without a terminator, hence a copy one byte longer that is
	// always terminated.
	char name[sizeof(ti->ti_name) + 1];
	bcopy(ti->ti_name, name, sizeof(ti->ti_name));
	name[sizeof(ti->ti_name)] = '\0';
	return sc_init_emulator(scp, name);
}

void set_screen_map(sc_softc_t *sc, const uint8_t *map)
{
	bcopy(map, sc->scr_map, sizeof(sc->scr_map));
	// Builds the reverse map. If several characters share a code the highest wins: with 65 and 97
	// both mapped to 65, scr_rmap[65] ends as 97. Codes that nothing maps to keep their former
	// entry.
	for (int c = 0; c < 256; c++)
		sc->scr_rmap[sc->scr_map[c]] = (uint8_t)c;
}

int screen_ioctl(scr_stat *scp, u_long cmd, caddr_t data)
{
	sc_softc_t *sc = scp->sc;
	int *ip = reinterpret_cast<int *>(data);
	switch (cmd) {
	case SCIO_IS_COLOUR:
		*ip = (sc->adp->va_flags & V_ADP_COLOR) ? 1 : 0;
		return 0;
	case SCIO_SET_BLANK_TIME:
		if (*ip < 0 || *ip > SC_SAVER_MAX_BLANK)
			return EINVAL;
		scrn_blank_time = *ip;
		// A blank time of 0 turns the saver off.
		run_scrn_saver = scrn_blank_time != 0;
		return 0;
	case SCIO_SET_CURSOR_TYPE:
		*ip &= CONS_CURSOR_ATTRS;
		sc_change_cursor_shape(scp, *ip, -1, -1);
		return 0;
	case SCIO_SET_BELL_TYPE:
		// Two independent bits: 1 is the visual bell, 2 the quiet bell, so 3 sets both and 0
		// clears both.
		sc->flags = (*ip & 1) ? sc->flags | SCU_VISUAL_BELL : sc->flags & ~SCU_VISUAL_BELL;
		sc->flags = (*ip & 2) ? sc->flags | SCU_QUIET_BELL : sc->flags & ~SCU_QUIET_BELL;
		return 0;
	case SCIO_IS_IDLE: {
		scr_stat *cur = sc->cur_scp;
		*ip = (sc->flags & SCU_SCREEN_IDLE) &&
			      (!SCR_SHOWS_GRAPHICS(cur) || (cur->status & SCR_SAVER_RUNNING))
			  ? 1 : 0;
		return 0;
	}
	case SCIO_SET_SAVER_MODE:
		return set_saver_mode(scp, *ip);
	case SCIO_SAVER_START:
		run_scrn_saver = *ip != 0;
		// Moving the time stamp back by the blank time makes the idle period look already over: a
		// stamp of 1000 with a blank time of 300 becomes 700.
		if (run_scrn_saver)
			sc->scrn_time_stamp -= scrn_blank_time;
		return 0;
	case SCIO_GET_CURSOR_SHAPE: {
		auto *ca = reinterpret_cast<struct sc_cursor_attr *>(data);
		*ca = ca->flags < 0 ? scp->curr_curs_attr : sc->curs_attr;
		return 0;
	}
	case SCIO_SET_CURSOR_SHAPE: {
		auto *ca = reinterpret_cast<struct sc_cursor_attr *>(data);
		sc_change_cursor_shape(scp, ca->flags, ca->base, ca->height);
		return 0;
	}
	case SCIO_GET_INFO: {
		auto *info = reinterpret_cast<struct sc_info *>(data);
		// The caller states the record size it was built with; a different layout is refused
		// before anything is written.
		if (info->size != (int16_t)sizeof(*info))
			return EINVAL;
		fill_info(scp, info);
		return 0;
	}
	case SCIO_GET_VERSION:
		*ip = SC_VERSION;
		return 0;
	case SCIO_SCREEN_SHOT:
		return sc_screen_shot(scp, data);
	case SCIO_SET_KEYBOARD:
		return set_keyboard(sc, *ip);
	case SCIO_RELEASE_KEYBOARD:
		return release_keyboard(sc);
	case SCIO_GET_TERM:
		return get_term(scp, reinterpret_cast<struct sc_term_info *>(data));
	case SCIO_SET_TERM:
		return set_term(scp, reinterpret_cast<struct sc_term_info *>(data));
	case SCIO_GET_SCREEN_MAP:
		bcopy(sc->scr_map, data, sizeof(sc->scr_map));
		return 0;
	case SCIO_SET_SCREEN_MAP:
		set_screen_map(sc, reinterpret_cast<uint8_t *>(data));
		return 0;
	}
	return font_ioctl(scp, cmd, data);
}

// --- Keyboard ---------------------------------------------------------------------------

const u_long passed_to_keyboard[] = {
    0x80244b44u, 0x80244b45u, 0x40244b65u, 0x80084b66u, 0x40084b67u, 0xc0146b00u,
    0xc0146b01u, 0x4a026b06u, 0x8a026b07u, 0x462a6b08u, 0x862a6b09u, KBIO_SET_RATE};

int pass_to_keyboard(sc_softc_t *sc, u_long cmd, caddr_t data)
{
	if (sc->kbd == nullptr)
		return ENODEV;
	int error = kbd_ioctl(sc->kbd, cmd, data);
	// ENOIOCTL becomes ENODEV, so a command the keyboard does not know is reported as a device
	// error.
	return error == ENOIOCTL ? ENODEV : error;
}

int io_privilege(struct thread *td, bool on)
{
	if (td == nullptr || td->td_frame == nullptr)
		return EPERM;
	if (on) {
		int error = priv_check(td, PRIV_ROOT);
		if (error)
			return error;
		// Port access is still granted at security level 1.
		error = securelevel_gt(td->td_ucred, 1);
		if (error)
			return error;
		// The bits are set in the saved trap frame, so they take effect when the thread returns to
		// user mode. Clearing them needs no privilege.
		td->td_frame->tf_eflags |= PSL_IOPL;
	} else {
		td->td_frame->tf_eflags &= ~PSL_IOPL;
	}
	return 0;
}

int make_tone(scr_stat *scp, int v)
{
	if (v == 0) {
		sc_bell(scp, scp->bell_pitch, scp->bell_duration);
		return 0;
	}
	// The low 16 bits are the pitch, the high 16 the length in milliseconds. With hz = 100, a
	// length of 250 gives 25 ticks and one of 5 gives 0. The product is taken in 64 bits because
	// 65535 * hz can exceed an int.
	int ticks = (int)(((int64_t)((v >> 16) & 0xffff) * hz) / 1000);
	sc_bell(scp, v & 0xffff, ticks);
	return 0;
}

int kb_ioctl(scr_stat *scp, u_long cmd, caddr_t data, struct thread *td)
{
	sc_softc_t *sc = scp->sc;
	int *ip = reinterpret_cast<int *>(data);
	switch (cmd) {
	case KBIO_GET_MODE:
		*ip = scp->kbd_mode;
		return 0;
	case KBIO_SET_MODE:
		if (*ip != K_RAW && *ip != K_XLATE && *ip != K_CODE)
			return EINVAL;
		scp->kbd_mode = *ip;
		// A hidden terminal only records its mode; data still holds the checked value and can be
		// passed on as it is.
		if (shown(scp) && sc->kbd != nullptr)
			kbd_ioctl(sc->kbd, KDSKBMODE, data);
		return 0;
	case KBIO_MAKE_TONE:
		return make_tone(scp, *ip);
	case KBIO_ENABLE_IO:
		return io_privilege(td, true);
	case KBIO_DISABLE_IO:
		return io_privilege(td, false);
	case KBIO_SOUND:
		// A hidden terminal gets success without a sound.
		return shown(scp) ? sc_tone(*ip) : 0;
	case KBIO_GET_TYPE:
		if (sc->kbd != nullptr && kbd_ioctl(sc->kbd, KDGKBTYPE, data) == ENOIOCTL)
			*ip = 0;
		return 0;
	case KBIO_GET_LEDS:
		if (shown(scp))
			save_kbd_state(scp);
		*ip = scp->status & (CLKED | NLKED | SLKED);
		return 0;
	case KBIO_SET_LEDS:
		if (*ip & ~(CLKED | NLKED | SLKED))
			return EINVAL;
		// The new lights replace the old ones rather than being added, and other status bits stay
		// as they are.
		scp->status = (scp->status & ~(CLKED | NLKED | SLKED)) | *ip;
		if (shown(scp))
			update_kbd_leds(scp, *ip);
		return 0;
	case KBIO_GET_STATE:
		if (shown(scp))
			save_kbd_state(scp);
		*ip = scp->status & SCR_LOCK_MASK;
		return 0;
	case KBIO_SET_STATE:
		// Bits outside the lock mask are refused, since they would otherwise be merged into
		// unrelated flags of status.
		if (*ip & ~SCR_LOCK_MASK)
			return EINVAL;
		scp->status = (scp->status & ~SCR_LOCK_MASK) | *ip;
		if (shown(scp))
			update_kbd_state(scp, *ip, SCR_LOCK_MASK);
		return 0;
	case KBIO_SET_RATE:
		if (*ip & ~0x7f)
			return EINVAL;
		return pass_to_keyboard(sc, cmd, data);
	}
	for (u_long c : passed_to_keyboard)
		if (cmd == c)
			return pass_to_keyboard(sc, cmd, data);
	return ENOIOCTL_SC;
}

} // namespace

// Rows count upwards from the screen's last row and go on into the
// history from its newest line; the user buffer takes them top to bottom.
extern "C" int sc_screen_shot(scr_stat *scp, caddr_t data)
{
	auto *ss = reinterpret_cast<struct sc_screenshot *>(data);
	if (ss->x < 0 || ss->y < 0 || ss->xsize < 0 || ss->ysize < 0)
		return EINVAL;
	if (SCR_SHOWS_GRAPHICS(scp))
		return EOPNOTSUPP;
	sc_vtb_t *ring = scp->history;
	u_int hist = ring != nullptr ? (u_int)ring->vtb_rows : 0;
	// Both terms are known not to be negative, so the unsigned sums cannot wrap. Without a history
	// hist is 0, which keeps every row below ysize and the null ring unused.
	if ((u_int)ss->x + (u_int)ss->xsize > (u_int)scp->xsize ||
	    (u_int)ss->y + (u_int)ss->ysize > (u_int)scp->ysize + hist)
		return EINVAL;
	for (int k = 0; k < ss->ysize; k++) {
		int r = ss->y + k;
		const uint16_t *src;
		if (r < scp->ysize) {
			// On a 25-row screen r = 0 is row 24 and r = 24 is row 0; r = 25 is the first history
			// row, one line back from the tail.
			src = sc_vtb_pointer(&scp->vtb, (scp->ysize - 1 - r) * scp->xsize + ss->x);
		} else {
			int line = sc_vtb_pos(ring, ring->vtb_tail, -(r - scp->ysize + 1) * ring->vtb_cols);
			src = sc_vtb_pointer(ring, line + ss->x);
		}
		if (src == nullptr)
			return EINVAL;
		// The buffer is a user address, maybe null or wild: its rows
		// are reckoned as numbers and copyout judges them.
		uintptr_t dst = (uintptr_t)ss->buf +
				(uintptr_t)(ss->ysize - 1 - k) * (uintptr_t)ss->xsize * sizeof(uint16_t);
		// A failure part way leaves the lower rows already written, because copying starts with
		// the bottom row at the end of the buffer.
		int error = copyout(src, (void *)dst, (size_t)ss->xsize * sizeof(uint16_t));
		if (error)
			return error;
	}
	return 0;
}

extern "C" int scioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td)
{
	// The hook sees each command first and declines with ENOIOCTL, not the ENOIOCTL_SC used
	// between the handlers below.
	if (sc_user_ioctl != nullptr) {
		int error = (*sc_user_ioctl)(dev, cmd, data, flag, td);
		if (error != ENOIOCTL)
			return error;
	}
	struct tty *tp = dev->si_tty;
	scr_stat *scp = sc_get_stat(dev);
	// The handlers rely on this test and use scp->sc and its adapter without checking them again.
	if (scp == nullptr || scp->sc == nullptr || scp->sc->adp == nullptr)
		return ttyioctl(dev, cmd, data, flag, td);
	int error = sc_vid_ioctl(tp, cmd, data, flag, td);
	if (error == ENOIOCTL_SC)
		error = sc_hist_ioctl(tp, cmd, data, flag, td);
	if (error == ENOIOCTL_SC)
		error = sc_mouse_ioctl(tp, cmd, data, flag, td);
	// A terminal may have no emulator, in which case the command moves straight on.
	if (error == ENOIOCTL_SC && scp->tsw != nullptr)
		error = (*scp->tsw->te_ioctl)(scp, tp, cmd, data, flag, td);
	if (error == ENOIOCTL_SC)
		error = vt_ioctl(scp, cmd, data, td);
	if (error == ENOIOCTL_SC)
		error = screen_ioctl(scp, cmd, data);
	if (error == ENOIOCTL_SC)
		error = kb_ioctl(scp, cmd, data, td);
	if (error != ENOIOCTL_SC)
		return error;
	return ttyioctl(dev, cmd, data, flag, td);
}
