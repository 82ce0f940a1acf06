// Syscons mouse: a user-space daemon feeds motions and buttons through the
// mouse-control ioctl; the shown terminal draws a text pointer, marks text
// with the buttons and pastes it as input, and every event is re-published
// on the sysmouse device.
//
// The cut buffer holds a selection's text with one "\r" per row it ends, so
// a selection of full rows needs rows x (columns + 1) + 1 bytes; it is sized
// for that and the copy stops at its end anyway.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/random.h"
#include "sys/systm.h"
#include "dev/syscons/syscons.h"

// --- Pointer --------------------------------------------------------------------

extern "C" void sc_mouse_move(scr_stat *scp, int x, int y)
{
	// Old and new position are set alike, so set_mouse_pos sees no motion until the pointer moves
	// again.
	scp->mouse_xpos = scp->mouse_oldxpos = (int16_t)x;
	scp->mouse_ypos = scp->mouse_oldypos = (int16_t)y;
	// A font size of 0 would divide by zero below. Otherwise pixels become a cell number: x = 100,
	// y = 40 with an 8x16 font, 80 columns and no offset give 2 * 80 + 12 = 172.
	if (scp->font_size <= 0 || scp->font_width <= 0)
		scp->mouse_pos = scp->mouse_oldpos = 0;
	else
		scp->mouse_pos = scp->mouse_oldpos =
		    (y / scp->font_size - scp->yoff) * scp->xsize + x / scp->font_width - scp->xoff;
	scp->status |= SCR_MOUSE_MOVED;
}

static scr_stat *unit_screen(sc_softc_t *sc, int i)
{
	// Slots without a device yield null, and si_drv1 may be null too, so callers test the result.
	if (sc->dev == nullptr || sc->dev[i] == nullptr)
		return nullptr;
	return static_cast<scr_stat *>(sc->dev[i]->si_drv1);
}

extern "C" void sc_remove_all_mouse(sc_softc_t *sc)
{
	for (int i = 0; i < sc->vtys; i++) {
		scr_stat *scp = unit_screen(sc, i);
		if (scp != nullptr && (scp->status & SCR_MOUSE_VISIBLE)) {
			scp->status &= ~SCR_MOUSE_VISIBLE;
			sc_mark_all(scp);
		}
	}
}

extern "C" void sc_remove_all_cutmarkings(sc_softc_t *sc)
{
	for (int i = 0; i < sc->vtys; i++) {
		scr_stat *scp = unit_screen(sc, i);
		if (scp != nullptr)
			sc_remove_cutmarking(scp);
	}
}

// --- Cutting ----------------------------------------------------------------------

static int cell_char(scr_stat *scp, int at)
{
	// Empty cells hold 0; treating them as spaces lets the blank tests and the cut text handle
	// both alike.
	int c = sc_vtb_getc(&scp->vtb, at);
	return c == 0 ? ' ' : c;
}

// Column of the first non-space from p to the row's end, or the width.
static int skip_spc_right(scr_stat *scp, int p)
{
	int x = p % scp->xsize;
	for (; x < scp->xsize; x++, p++)
		if (cell_char(scp, p) != ' ')
			break;
	return x;
}

// Column of the last non-space from p back to the row's start, or -1.
static int skip_spc_left(scr_stat *scp, int p)
{
	int x = p % scp->xsize;
	for (; x >= 0; x--, p--)
		if (cell_char(scp, p) != ' ')
			break;
	return x;
}

static bool only_spaces_after(scr_stat *scp, int p)
{
	// The last column is tested first because p + 1 would already lie in the next row.
	return p % scp->xsize == scp->xsize - 1 || skip_spc_right(scp, p + 1) >= scp->xsize;
}

static int row_end(const scr_stat *scp, int p)
{
	return (p / scp->xsize + 1) * scp->xsize - 1;
}

// Copies cells from..to into the cut buffer: trailing blanks of each row
// that ends in the range become one "\r"; never past the buffer's end.
extern "C" void mouse_do_cut(scr_stat *scp, int from, int to)
{
	if (cut_buffer == nullptr || cut_buffer_size <= 0)
		return;
	// One byte is kept back for the terminating zero, so the write after the loop always fits.
	int room = cut_buffer_size - 1;
	// blank is the buffer index just after the row's last non-space. With 5 columns, a row "ab"
	// and three spaces reaches i = 5 and falls back to 2, giving "ab" and "\r". A range that stops
	// in mid-row keeps its trailing spaces.
	int i = 0, blank = 0;
	for (int p = from; p <= to && i < room; p++) {
		int c = cell_char(scp, p);
		cut_buffer[i++] = (u_char)c;
		if (c != ' ')
			blank = i;
		if (p % scp->xsize == scp->xsize - 1) {
			i = blank;
			if (i < room)
				cut_buffer[i++] = '\r';
			blank = i;
		}
	}
	cut_buffer[i] = '\0';
	// The ends of the former mark are reported for redrawing before they are overwritten; a
	// negative end means there was no mark.
	if (scp->mouse_cut_end >= 0) {
		sc_mark_for_update(scp, scp->mouse_cut_start);
		sc_mark_for_update(scp, scp->mouse_cut_end);
	}
	sc_mark_for_update(scp, from);
	sc_mark_for_update(scp, to);
	scp->mouse_cut_start = from;
	scp->mouse_cut_end = to;
}

static void drop_final_cr(void)
{
	// Keeps a pasted word or line from ending in a carriage return, which would enter it at once.
	size_t n = strlen((const char *)cut_buffer);
	if (n > 0 && cut_buffer[n - 1] == '\r')
		cut_buffer[n - 1] = '\0';
}

extern "C" void mouse_cut_start(scr_stat *scp)
{
	if (!(scp->status & SCR_MOUSE_VISIBLE) || cut_buffer == nullptr)
		return;
	// The cut buffer is shared, so marks on the unit's other terminals are dropped before it is
	// refilled.
	sc_remove_all_cutmarkings(scp->sc);
	int p = scp->mouse_pos;
	// Right of the text the mark runs from just after the last non-space to the row's end and
	// stands for the line end alone. With text in columns 0 to 9 and the pointer at 20 of 80,
	// columns 10 to 79 are marked.
	if (skip_spc_right(scp, p) >= scp->xsize) {
		int row = p / scp->xsize * scp->xsize;
		scp->mouse_cut_start = row + skip_spc_left(scp, p) + 1;
		scp->mouse_cut_end = row_end(scp, p);
		cut_buffer[0] = '\r';
	} else {
		scp->mouse_cut_start = scp->mouse_cut_end = p;
		cut_buffer[0] = (u_char)cell_char(scp, p);
	}
	cut_buffer[1] = '\0';
	scp->status |= SCR_MOUSE_CUTTING;
	sc_mark_all(scp);
}

extern "C" void mouse_cut_end(scr_stat *scp)
{
	// Only the dragging state ends; the mark and the buffer stay for a later paste.
	if (scp->status & SCR_MOUSE_VISIBLE)
		scp->status &= ~SCR_MOUSE_CUTTING;
}

// Extends the mark from its start to the pointer.
extern "C" void mouse_cut(scr_stat *scp)
{
	int s = scp->mouse_cut_start, p = scp->mouse_pos;
	int size = scp->xsize * scp->ysize;
	// The start can lie one past the last cell, as a backward mark stores an exclusive start, so
	// it is brought back onto the screen.
	if (s >= size)
		s = size - 1;
	if (s < 0)
		s = 0;
	int from, to, start = s, end = p;
	// Forward, the mark covers s to p inclusive. Backward, s itself is left out: s = 50 and p = 45
	// cut cells 45 to 49. If just blanks follow the higher end, the mark grows to the end of that
	// row.
	if (p >= s) {
		from = s;
		to = p;
		if (only_spaces_after(scp, to))
			end = to = row_end(scp, to);
	} else {
		from = p;
		to = s - 1;
		if (only_spaces_after(scp, to)) {
			to = row_end(scp, to);
			start = to + 1;
		}
	}
	mouse_do_cut(scp, from, to);
	// mouse_do_cut has stored the range in ascending order; the fixed end is put back as start,
	// even when it is larger, so the next motion extends from the same place.
	scp->mouse_cut_start = start;
	scp->mouse_cut_end = end;
}

extern "C" void mouse_cut_word(scr_stat *scp)
{
	if (!(scp->status & SCR_MOUSE_VISIBLE) || cut_buffer == nullptr)
		return;
	int p = scp->mouse_pos;
	int row = p / scp->xsize * scp->xsize;
	// A word is a run of cells of the same kind as the one under the pointer, so clicking on a
	// space selects the run of spaces. Both searches stop at the row's edges.
	bool space = cell_char(scp, p) == ' ';
	int from = p, to = p;
	while (from > row && (cell_char(scp, from - 1) == ' ') == space)
		from--;
	while (to < row + scp->xsize - 1 && (cell_char(scp, to + 1) == ' ') == space)
		to++;
	mouse_do_cut(scp, from, to);
	drop_final_cr();
}

extern "C" void mouse_cut_line(scr_stat *scp)
{
	if (!(scp->status & SCR_MOUSE_VISIBLE) || cut_buffer == nullptr)
		return;
	int row = scp->mouse_pos / scp->xsize * scp->xsize;
	mouse_do_cut(scp, row, row + scp->xsize - 1);
	drop_final_cr();
	scp->status |= SCR_MOUSE_CUTTING;
}

extern "C" void mouse_cut_extend(scr_stat *scp)
{
	if (!(scp->status & SCR_MOUSE_VISIBLE) || (scp->status & SCR_MOUSE_CUTTING) ||
	    scp->mouse_cut_end < 0)
		return;
	int lo = scp->mouse_cut_start, hi = scp->mouse_cut_end;
	// Undoes the backward form, whose start is exclusive: start 50 and end 45 become lo = 45 and
	// hi = 49.
	if (lo > hi) {
		int t = lo;
		lo = hi;
		hi = t - 1;
	}
	int p = scp->mouse_pos;
	// The end farther from the pointer stays fixed. For 40 to 49 and p = 48 the distances are 8
	// and 1, so lo is kept; on a tie hi is kept. hi + 1 is used because mouse_cut treats a start
	// beyond the pointer as exclusive.
	bool keep_lo = p > hi || (p >= lo && p - lo > hi - p);
	scp->mouse_cut_start = keep_lo ? lo : hi + 1;
	mouse_cut(scp);
	scp->status |= SCR_MOUSE_CUTTING;
}

// --- Control ioctl --------------------------------------------------------------------

static void set_mouse_pos(scr_stat *scp)
{
	int minx = scp->xoff * scp->font_width, miny = scp->yoff * scp->font_size;
	if (scp->mouse_xpos < minx)
		scp->mouse_xpos = (int16_t)minx;
	if (scp->mouse_ypos < miny)
		scp->mouse_ypos = (int16_t)miny;
	// Graphics screens have no cells, so only the pixel limits apply and mouse_pos is left alone.
	if (SCR_SHOWS_GRAPHICS(scp)) {
		if (scp->mouse_xpos > scp->xpixel - 1)
			scp->mouse_xpos = (int16_t)(scp->xpixel - 1);
		if (scp->mouse_ypos > scp->ypixel - 1)
			scp->mouse_ypos = (int16_t)(scp->ypixel - 1);
		return;
	}
	int maxx = (scp->xoff + scp->xsize) * scp->font_width - 1;
	int maxy = (scp->yoff + scp->ysize) * scp->font_size - 1;
	if (scp->mouse_xpos > maxx)
		scp->mouse_xpos = (int16_t)maxx;
	if (scp->mouse_ypos > maxy)
		scp->mouse_ypos = (int16_t)maxy;
	if (scp->mouse_xpos == scp->mouse_oldxpos && scp->mouse_ypos == scp->mouse_oldypos)
		return;
	if (scp->font_size <= 0 || scp->font_width <= 0)
		return;
	scp->status |= SCR_MOUSE_MOVED;
	scp->mouse_pos = (scp->mouse_ypos / scp->font_size - scp->yoff) * scp->xsize +
			 scp->mouse_xpos / scp->font_width - scp->xoff;
	// While a drag is on, each move to a new position extends the mark and refills the cut buffer.
	if ((scp->status & (SCR_MOUSE_VISIBLE | SCR_MOUSE_CUTTING)) ==
	    (SCR_MOUSE_VISIBLE | SCR_MOUSE_CUTTING))
		mouse_cut(scp);
}

static int reverse_buttons(int b)
{
	// Swaps bits 0 and 2 and keeps the rest: 0x1 becomes 0x4, 0x6 becomes 0x3. Applying it twice
	// restores the value, so it serves both directions.
	return (b & ~0x5) | ((b & 0x1) << 2) | ((b & 0x4) >> 2);
}

// The older 16-byte record turned into the current one; 1 when answered.
static int convert_old(scr_stat *scp, const old_mouse_info *old, mouse_info_t *mi, int *error)
{
	bzero(mi, sizeof(*mi));
	mi->operation = old->operation;
	switch (old->operation) {
	case MOUSE_GETINFO: {
		// Answered directly in the caller's record, because anything written to the converted copy
		// would be lost.
		auto *o = const_cast<old_mouse_info *>(old);
		o->u.data.x = scp->mouse_xpos;
		o->u.data.y = scp->mouse_ypos;
		o->u.data.buttons = reverse_buttons(scp->mouse_buttons);
		*error = 0;
		return 1;
	}
	case MOUSE_MODE:
		mi->u.mode = old->u.mode;
		return 0;
	case MOUSE_SHOW: case MOUSE_HIDE:
		return 0;
	case MOUSE_MOVEABS: case MOUSE_MOVEREL: case MOUSE_ACTION:
		mi->u.data.x = old->u.data.x;
		mi->u.data.y = old->u.data.y;
		mi->u.data.z = 0;
		mi->u.data.buttons = reverse_buttons(old->u.data.buttons);
		return 0;
	}
	*error = EINVAL;
	return 1;
}

// Signal, graphics and cut-buffer checks shared by motion and button
// events; true when the event goes on to the cut and paste actions.
static bool event_reaches_cut(scr_stat *cur)
{
	// Any mouse event brings a hidden pointer back on this terminal.
	cur->status &= ~SCR_MOUSE_HIDDEN;
	if (cur->mouse_signal != 0 && cur->mouse_proc != nullptr) {
		// pfind returns the process locked, so each path that found one must unlock it. Comparing
		// with the stored pointer catches a pid that now belongs to another process.
		struct proc *p = pfind(cur->mouse_pid);
		if (p != nullptr && p == cur->mouse_proc) {
			psignal(p, cur->mouse_signal);
			PROC_UNLOCK(p);
			return false;
		}
		if (p != nullptr)
			PROC_UNLOCK(p);
		// The registered process is gone: the registration is dropped and this same event
		// continues to cut and paste.
		cur->mouse_signal = 0;
		cur->mouse_proc = nullptr;
		cur->mouse_pid = 0;
	}
	return !SCR_SHOWS_GRAPHICS(cur) && cut_buffer != nullptr;
}

static void mouse_motion(scr_stat *cur, mouse_info_t *mi)
{
	if (mi->u.data.x != 0 || mi->u.data.y != 0) {
		cur->mouse_xpos = (int16_t)(cur->mouse_xpos + mi->u.data.x);
		cur->mouse_ypos = (int16_t)(cur->mouse_ypos + mi->u.data.y);
		set_mouse_pos(cur);
	}
	int changed = 0;
	if (mi->operation == MOUSE_ACTION) {
		// The changed bits must be taken before the new state is stored. Plain motion events carry
		// no button state and leave it as it is.
		changed = cur->mouse_buttons ^ mi->u.data.buttons;
		cur->mouse_buttons = (uint16_t)mi->u.data.buttons;
	}
	if (sysmouse_event(mi) == 0)
		return;
	int dx = mi->u.data.x, dy = mi->u.data.y;
	// A button held down or a move of at least 20 pixels wakes the screen: (12, 16) gives 144 +
	// 256 = 400 and counts, (10, 10) gives 200 and does not. The 64-bit squares cannot overflow.
	if ((mi->operation == MOUSE_ACTION && mi->u.data.buttons != 0) ||
	    (int64_t)dx * dx + (int64_t)dy * dy >= 400)
		sc_touch_scrn_saver();
	// event_reaches_cut comes first because it also signals the registered process, which must
	// hear of motion without button changes too.
	if (!event_reaches_cut(cur) || mi->operation != MOUSE_ACTION || changed == 0)
		return;
	// Any change of the buttons with the left one down starts the cut
	// again at the pointer, so a second button pressed during a drag
	// pastes from there.
	if (mi->u.data.buttons & MOUSE_BUTTON1DOWN)
		mouse_cut_start(cur);
	else
		mouse_cut_end(cur);
	if (mi->u.data.buttons & (MOUSE_BUTTON2DOWN | MOUSE_BUTTON3DOWN))
		sc_mouse_paste(cur);
}

static int mouse_button(scr_stat *cur, mouse_info_t *mi)
{
	int id = mi->u.event.id, count = mi->u.event.value;
	// count is the number of clicks, with 0 for a release; an id without a button bit is refused.
	if ((id & 0x7fffffff) == 0 || count < 0)
		return EINVAL;
	if (count > 0)
		cur->mouse_buttons |= (uint16_t)id;
	else
		cur->mouse_buttons &= (uint16_t)~id;
	if (sysmouse_event(mi) == 0)
		return 0;
	if (count > 0)
		sc_touch_scrn_saver();
	if (!event_reaches_cut(cur))
		return 0;
	switch (id) {
	case MOUSE_BUTTON1DOWN:
		// Clicks cycle: 1 starts a mark, 2 takes the word, 3 the line, 4 ends like a release, and
		// 5 starts again.
		switch (count % 4) {
		case 0:
			mouse_cut_end(cur);
			break;
		case 1:
			mouse_cut_start(cur);
			break;
		case 2:
			// Ending the cut right away keeps later motion from stretching the selected word.
			mouse_cut_word(cur);
			mouse_cut_end(cur);
			break;
		case 3:
			mouse_cut_line(cur);
			mouse_cut_end(cur);
			break;
		}
		break;
	case MOUSE_BUTTON2DOWN:
		if (count > 0)
			sc_mouse_paste(cur);
		break;
	// A press extends the mark; its release ends the drag unless the first button is still held.
	case MOUSE_BUTTON3DOWN:
		if (count > 0)
			mouse_cut_extend(cur);
		else if (!(cur->mouse_buttons & MOUSE_BUTTON1DOWN))
			mouse_cut_end(cur);
		break;
	}
	return 0;
}

static void reload_mouse_glyphs(scr_stat *cur, int old_char)
{
	if (!SCR_IN_TEXT(cur) || cur->font == nullptr || cur->font_size <= 0)
		return;
	sc_softc_t *sc = cur->sc;
	video_adapter_t *adp = sc->adp;
	if (adp == nullptr || !(adp->va_flags & V_ADP_FONT))
		return;
	sc->font_loading_in_progress = TRUE;
	(*vidsw[adp->va_index]->load_font)(adp, 0, cur->font_size, 8,
					   cur->font + old_char * cur->font_size, old_char, 4);
	sc->font_loading_in_progress = FALSE;
}

static int mouse_op(scr_stat *scp, mouse_info_t *mi, struct thread *td)
{
	sc_softc_t *sc = scp->sc;
	// Settings, positions and queries apply to the terminal the call came through, while motion
	// and button events go to the one shown.
	scr_stat *cur = sc->cur_scp;
	switch (mi->operation) {
	case MOUSE_SHOW:
		if (!(sc->flags & SCU_MOUSE_ENABLED)) {
			sc->flags |= SCU_MOUSE_ENABLED;
			cur->status &= ~SCR_MOUSE_HIDDEN;
			if (!SCR_SHOWS_GRAPHICS(cur))
				sc_mark_all(cur);
		}
		return 0;
	case MOUSE_HIDE:
		if (sc->flags & SCU_MOUSE_ENABLED) {
			sc->flags &= ~SCU_MOUSE_ENABLED;
			sc_remove_all_mouse(sc);
		}
		return 0;
	case MOUSE_MOVEABS:
		scp->mouse_xpos = (int16_t)mi->u.data.x;
		scp->mouse_ypos = (int16_t)mi->u.data.y;
		set_mouse_pos(scp);
		return 0;
	case MOUSE_MOVEREL:
		scp->mouse_xpos = (int16_t)(scp->mouse_xpos + mi->u.data.x);
		scp->mouse_ypos = (int16_t)(scp->mouse_ypos + mi->u.data.y);
		set_mouse_pos(scp);
		return 0;
	case MOUSE_GETINFO:
		mi->u.data.x = scp->mouse_xpos;
		mi->u.data.y = scp->mouse_ypos;
		mi->u.data.z = 0;
		mi->u.data.buttons = scp->mouse_buttons;
		return 0;
	case MOUSE_MODE:
		// Signals 1 to 31 register the calling process for mouse events; any other value removes
		// the registration.
		if (mi->u.mode.signal > 0 && mi->u.mode.signal < 32) {
			scp->mouse_signal = mi->u.mode.signal;
			scp->mouse_proc = td != nullptr ? td->td_proc : nullptr;
			scp->mouse_pid = scp->mouse_proc != nullptr ? scp->mouse_proc->p_pid : 0;
		} else {
			scp->mouse_signal = 0;
			scp->mouse_proc = nullptr;
			scp->mouse_pid = 0;
		}
		return 0;
	case MOUSE_ACTION:
	case MOUSE_MOTION_EVENT:
		mouse_motion(cur, mi);
		return 0;
	case MOUSE_BUTTON_EVENT:
		return mouse_button(cur, mi);
	case MOUSE_MOUSECHAR:
		if (mi->u.mouse_char < 0) {
			mi->u.mouse_char = sc->mouse_char;
			return 0;
		}
		// The pointer uses four consecutive characters, so 252 is the highest start: 252 to 255.
		if (mi->u.mouse_char >= 253)
			return EINVAL;
		// The pointer is removed and the old glyphs restored before mouse_char changes, since the
		// restore needs the old number.
		sc_remove_all_mouse(sc);
		reload_mouse_glyphs(cur, sc->mouse_char);
		sc->mouse_char = (uint8_t)mi->u.mouse_char;
		return 0;
	}
	return EINVAL;
}

extern "C" int sc_mouse_ioctl(struct tty *tp, u_long cmd, caddr_t data, int, struct thread *td)
{
	if (cmd != CONS_MOUSECTL && cmd != OLD_CONS_MOUSECTL)
		return ENOIOCTL_SC;
	scr_stat *scp = sc_tty_screen(tp);
	if (scp == nullptr)
		return ENOIOCTL_SC;
	mouse_info_t buf;
	mouse_info_t *mi = reinterpret_cast<mouse_info_t *>(data);
	// The length follows the command, as the older record is shorter and reading the current size
	// would run past it.
	random_harvest(data, cmd == CONS_MOUSECTL ? sizeof(mouse_info_t) : sizeof(old_mouse_info),
		       2, 0, RANDOM_MOUSE);
	if (cmd == OLD_CONS_MOUSECTL) {
		auto *old = reinterpret_cast<old_mouse_info *>(data);
		int error = 0;
		// Nonzero means the request was answered or refused during conversion; otherwise the
		// converted copy is handled like a current one.
		if (convert_old(scp, old, &buf, &error))
			return error;
		mi = &buf;
	}
	return mouse_op(scp, mi, td);
}
