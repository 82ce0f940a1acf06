// The "sc" terminal emulator: control characters, ESC and CSI sequences of
// the ANSI family and the syscons extensions (colours, cursor shape,
// border, bell, terminal switching), written into the terminal's memory
// text buffer with the changed cells marked for the next screen update.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "dev/syscons/syscons.h"

// The scroll-back ring and terminal switching are later additions; until
// they are linked, scrolling drops the top row and "ESC [ n z" is ignored.
extern "C" void sc_hist_save_one_line(scr_stat *scp, int from) __attribute__((weak));
// A weak symbol that no linked code defines has a null address, so csi_final tests the pointer
// before it calls.
extern "C" int sc_switch_scr(sc_softc_t *sc, u_int next_scr) __attribute__((weak));

#define MAX_ESC_PAR 5

// Attribute mask bits.
#define BLINK_ATTR 0x01
#define BOLD_ATTR 0x02
#define UNDERLINE_ATTR 0x04
#define REVERSE_ATTR 0x08
// FG_CHANGED and BG_CHANGED record that a parameter of "ESC [ m" chose that half of cur_color.
// mask2attr reads them only in reverse video, and setting a new standard colour clears the
// matching bit.
#define FG_CHANGED 0x10
#define BG_CHANGED 0x20

struct sc_color {
	uint16_t fg;
	uint16_t bg;
};

// One terminal's parser position and colours, kept between scterm_puts calls so that a sequence
// split across two writes still completes. te_size is this struct's size, and sc_attach_unit
// allocates and copies that many bytes, so a pointer into the struct itself would not survive the
// copy.
struct sc_term_state {
	int flags;
	// 0 is plain text, 1 follows ESC, 2 follows "ESC [", 3 follows "ESC [ =", and 5 swallows the
	// one byte after "ESC (".
	int esc;
	int num_param;
	// Index of the parameter that last took a digit, or -1 when none has. While it equals
	// num_param the next digit extends that number; otherwise the digit starts a new one.
	int last_param;
	int param[MAX_ESC_PAR];
	// Both saved coordinates are -1 until a position is saved, and a restore does nothing while
	// either is negative.
	int saved_xpos;
	int saved_ypos;
	int attr_mask;
	// The cached result of mask2attr, already shifted into the cell's high byte. Code that changes
	// attr_mask or a colour must recompute it, or the next characters keep the old look.
	int cur_attr;
	struct sc_color cur_color;
	// std_color is what "ESC [ 0 m" returns to, and escape sequences can change it. The dflt pair
	// further down is what reset_colours falls back on.
	struct sc_color std_color;
	struct sc_color rev_color;
	struct sc_color dflt_std_color;
	struct sc_color dflt_rev_color;
};
// Thirteen ints take 52 bytes, which is where cur_color starts, and five colour pairs of 4 bytes
// each bring the total to 72.
static_assert(sizeof(struct sc_term_state) == 72);
static_assert(offsetof(struct sc_term_state, cur_color) == 52);

#define SCTERM_BUSY 0x1

static sc_term_init_t scterm_init;
static sc_term_term_t scterm_term;
static sc_term_puts_t scterm_puts;
static sc_term_ioctl_t scterm_ioctl;
static sc_term_reset_t scterm_reset;
static sc_term_default_attr_t scterm_default_attr;
static sc_term_clear_t scterm_clear;
static sc_term_notify_t scterm_notify;
static sc_term_input_t scterm_input;

extern "C" {
// The initialisers are positional, so they must follow the member order of sc_term_sw. The count
// that starts at 0 rises with each cold init and falls with each scterm_term call.
struct sc_term_sw sc_term_sc = {
    {nullptr, nullptr}, "sc",          "syscons terminal", "*",
    sizeof(struct sc_term_state),      0,
    scterm_init,                       scterm_term,
    scterm_puts,                       scterm_ioctl,
    scterm_reset,                      scterm_default_attr,
    scterm_clear,                      scterm_notify,
    scterm_input,
};
// The console's first terminal uses this one before allocation works.
struct sc_term_state reserved_term_stat;
}
// Built in: the registry offers it before the module event adds it.
DATA_SET(scterm_set, sc_term_sc);

// ANSI numbers red as 1 and blue as 4 while the text attribute has them the other way round, so
// bits 0 and 2 swap: 1 becomes 4, 3 becomes 6, and 9 becomes 12.
static const uint8_t ansi_col[16] = {0, 4, 2, 6, 1, 5, 3, 7,
				     8, 12, 10, 14, 9, 13, 11, 15};
static const int cattrs[6] = {0, CONS_BLINK_CURSOR, CONS_CHAR_CURSOR,
			      CONS_CHAR_CURSOR | CONS_BLINK_CURSOR,
			      CONS_RESET_CURSOR, CONS_HIDDEN_CURSOR};
// Indexed by the parameter of "ESC [ = n S", 0 to 2. These entries carry CONS_LOCAL_CURSOR, which
// the ones in cattrs do not.
static const int tcattrs[3] = {
    (int)(CONS_RESET_CURSOR | CONS_LOCAL_CURSOR),
    (int)(CONS_HIDDEN_CURSOR | CONS_LOCAL_CURSOR),
    (int)(CONS_BLINK_CURSOR | CONS_LOCAL_CURSOR),
};

namespace {

// Builds the attribute with the foreground in the low four bits, the background in the next four,
// and the whole in the cell's high byte. Colours 7 on 0 give 0x0700; plain reverse video with 0 on
// 7 gives 0x7000.
int mask2attr(const struct sc_term_state *tcp)
{
	int fg, bg;
	if (tcp->attr_mask & REVERSE_ATTR) {
		fg = (tcp->attr_mask & FG_CHANGED) ? tcp->cur_color.bg : tcp->rev_color.fg;
		bg = (tcp->attr_mask & BG_CHANGED) ? tcp->cur_color.fg : tcp->rev_color.bg;
	} else {
		fg = tcp->cur_color.fg;
		bg = tcp->cur_color.bg;
	}
	int attr = (fg | (bg << 4)) & 0xff;
	// Bold and underline share the foreground's intensity bit, so having both set looks the same
	// as one: 0x07 becomes 0x0f. The flip is an exclusive or, so a foreground that is already
	// bright turns dim.
	if (tcp->attr_mask & (BOLD_ATTR | UNDERLINE_ATTR))
		attr ^= 0x08;
	if (tcp->attr_mask & BLINK_ATTR)
		attr ^= 0x80;
	return attr << 8;
}

// The space goes through scr_map just as put_run's characters do, so an erased cell holds the same
// code as a typed space.
int blank(scr_stat *scp)
{
	return scp->sc->scr_map[0x20];
}

// Marks only the two ends, both inclusive, and relies on sc_mark_for_update to widen one changed
// range that covers the cells between them.
void mark_range(scr_stat *scp, int from, int to)
{
	sc_mark_for_update(scp, from);
	sc_mark_for_update(scp, to);
}

void mark_all(scr_stat *scp)
{
	mark_range(scp, 0, scp->xsize * scp->ysize - 1);
}

int at_least_one(int n)
{
	return n < 1 ? 1 : n;
}

int at_most(int n, int limit)
{
	return n > limit ? limit : n;
}

// The mask has to be cleared before mask2attr runs, or a leftover bold or reverse bit would show
// up in the recomputed attribute.
void reset_colours(struct sc_term_state *tcp)
{
	tcp->attr_mask = 0;
	tcp->std_color = tcp->dflt_std_color;
	tcp->rev_color = tcp->dflt_rev_color;
	tcp->cur_color = tcp->std_color;
	tcp->cur_attr = mask2attr(tcp);
}

// Brings the cursor back onto the screen after output moved it past the last row. On 80 by 25, a
// line feed in row 24 at column 5 leaves cursor_pos at 2005; one row is dropped and it becomes
// 1925, row 24 again.
void scroll_if_needed(scr_stat *scp, struct sc_term_state *tcp)
{
	if (scp->cursor_pos < scp->ysize * scp->xsize)
		return;
	sc_remove_cutmarking(scp);
	// The top row must be saved before sc_vtb_delete overwrites it.
	if (scp->history != nullptr && sc_hist_save_one_line != nullptr)
		sc_hist_save_one_line(scp, 0);
	sc_vtb_delete(&scp->vtb, 0, scp->xsize, blank(scp), tcp->cur_attr);
	scp->cursor_pos -= scp->xsize;
	scp->ypos--;
	mark_all(scp);
}

// One parameter of "ESC [ ... m".
void set_attribute(struct sc_term_state *tcp, int p)
{
	switch (p) {
	case 0:
		tcp->attr_mask = 0;
		tcp->cur_color = tcp->std_color;
		break;
	case 1: tcp->attr_mask |= BOLD_ATTR; break;
	case 4: tcp->attr_mask |= UNDERLINE_ATTR; break;
	case 5: tcp->attr_mask |= BLINK_ATTR; break;
	case 7: tcp->attr_mask |= REVERSE_ATTR; break;
	case 22: tcp->attr_mask &= ~BOLD_ATTR; break;
	case 24: tcp->attr_mask &= ~UNDERLINE_ATTR; break;
	case 25: tcp->attr_mask &= ~BLINK_ATTR; break;
	case 27: tcp->attr_mask &= ~REVERSE_ATTR; break;
	case 39:
		// Going back to the standard foreground also ends bold, since bold is shown as a change of
		// the foreground's intensity.
		tcp->attr_mask &= ~(FG_CHANGED | BOLD_ATTR);
		tcp->cur_color.fg = tcp->std_color.fg;
		break;
	case 49:
		tcp->attr_mask &= ~BG_CHANGED;
		tcp->cur_color.bg = tcp->std_color.bg;
		break;
	default:
		if (p >= 30 && p <= 37) {
			tcp->cur_color.fg = ansi_col[p - 30];
			tcp->attr_mask |= FG_CHANGED;
		} else if (p >= 40 && p <= 47) {
			tcp->cur_color.bg = ansi_col[p - 40];
			tcp->attr_mask |= BG_CHANGED;
		} else {
			// An unknown parameter changes nothing, so the cached attribute is still right and the
			// recomputation is skipped.
			return;
		}
		break;
	}
	tcp->cur_attr = mask2attr(tcp);
}

// "ESC [ n x": colour settings.
void set_colours(struct sc_term_state *tcp)
{
	int n = tcp->num_param == 0 ? 0 : tcp->param[0];
	// Parameters that were not given hold 1, from the fill in esc_byte, so a lone "ESC [ 1 x" uses
	// colour 1.
	int v = tcp->param[1];
	switch (n) {
	case 0:
		reset_colours(tcp);
		return;
	case 1:
		tcp->std_color.bg = tcp->cur_color.bg = ansi_col[v & 0xf];
		tcp->attr_mask &= ~BG_CHANGED;
		break;
	case 2:
		tcp->std_color.fg = tcp->cur_color.fg = ansi_col[v & 0xf];
		tcp->attr_mask &= ~FG_CHANGED;
		break;
	case 3:
		// Both colours are packed in one number without the ANSI reordering: 31 gives foreground
		// 15 on background 1. Standard and current colours change together, so the setting shows
		// at once and also survives "ESC [ 0 m".
		tcp->std_color.fg = tcp->cur_color.fg = v & 0xf;
		tcp->std_color.bg = tcp->cur_color.bg = (v >> 4) & 0xf;
		tcp->attr_mask &= ~(FG_CHANGED | BG_CHANGED);
		break;
	case 5: tcp->rev_color.bg = ansi_col[v & 0xf]; break;
	case 6: tcp->rev_color.fg = ansi_col[v & 0xf]; break;
	case 7:
		tcp->rev_color.fg = v & 0xf;
		tcp->rev_color.bg = (v >> 4) & 0xf;
		break;
	default:
		return;
	}
	tcp->cur_attr = mask2attr(tcp);
}

// Parameter 0 erases from the cursor to the end, 1 from the start through the cursor, 2 the whole
// screen. The cursor stays put, and another value returns before the cut marking is touched.
void erase_display(scr_stat *scp, struct sc_term_state *tcp)
{
	int size = scp->xsize * scp->ysize;
	int n = tcp->num_param == 0 ? 0 : tcp->param[0];
	int b = blank(scp), a = tcp->cur_attr;
	switch (n) {
	case 0:
		sc_vtb_erase(&scp->vtb, scp->cursor_pos, size - scp->cursor_pos, b, a);
		mark_range(scp, scp->cursor_pos, size - 1);
		break;
	case 1:
		// The count is one more than the position because the cursor's own cell is erased too: at
		// position 10, cells 0 to 10 make 11.
		sc_vtb_erase(&scp->vtb, 0, scp->cursor_pos + 1, b, a);
		mark_range(scp, 0, scp->cursor_pos);
		break;
	case 2:
		sc_vtb_clear(&scp->vtb, b, a);
		mark_range(scp, 0, size - 1);
		break;
	default:
		return;
	}
	sc_remove_cutmarking(scp);
}

void erase_line(scr_stat *scp, struct sc_term_state *tcp)
{
	int n = tcp->num_param == 0 ? 0 : tcp->param[0];
	// The position of column 0 in the cursor's row; it holds as long as cursor_pos and xpos move
	// together.
	int row = scp->cursor_pos - scp->xpos;
	int b = blank(scp), a = tcp->cur_attr;
	switch (n) {
	case 0:
		sc_vtb_erase(&scp->vtb, scp->cursor_pos, scp->xsize - scp->xpos, b, a);
		mark_range(scp, scp->cursor_pos, row + scp->xsize - 1);
		break;
	case 1:
		sc_vtb_erase(&scp->vtb, row, scp->xpos + 1, b, a);
		mark_range(scp, row, scp->cursor_pos);
		break;
	case 2:
		sc_vtb_erase(&scp->vtb, row, scp->xsize, b, a);
		mark_range(scp, row, row + scp->xsize - 1);
		break;
	default:
		break;
	}
}

// Cells within the cursor's row: insert (@), delete (P) or erase (X).
void edit_row(scr_stat *scp, struct sc_term_state *tcp, u_char c)
{
	// The count is held to the cells from the cursor to the row's end, so nothing spills into the
	// next row. With 80 columns, the cursor at 70 and a count of 3, rest is 7; a count of 20
	// becomes 10 and rest is 0.
	int n = at_most(at_least_one(tcp->param[0]), scp->xsize - scp->xpos);
	int rest = scp->xsize - (scp->xpos + n);
	int b = blank(scp), a = tcp->cur_attr;
	switch (c) {
	case '@':
		// The tail must move before the gap is erased, or the cells being shifted would already be
		// blank.
		sc_vtb_move(&scp->vtb, scp->cursor_pos, scp->cursor_pos + n, rest);
		sc_vtb_erase(&scp->vtb, scp->cursor_pos, n, b, a);
		mark_range(scp, scp->cursor_pos, scp->cursor_pos + n + rest - 1);
		break;
	case 'P':
		sc_vtb_move(&scp->vtb, scp->cursor_pos + n, scp->cursor_pos, rest);
		sc_vtb_erase(&scp->vtb, scp->cursor_pos + rest, n, b, a);
		mark_range(scp, scp->cursor_pos, scp->cursor_pos + n + rest - 1);
		break;
	default:
		sc_vtb_erase(&scp->vtb, scp->cursor_pos, n, b, a);
		mark_range(scp, scp->cursor_pos, scp->cursor_pos + n - 1);
		break;
	}
}

// Whole rows: insert (L), delete (M), scroll up (S) or down (T).
void edit_rows(scr_stat *scp, struct sc_term_state *tcp, u_char c)
{
	int n = at_least_one(tcp->param[0]);
	int b = blank(scp), a = tcp->cur_attr;
	int size = scp->xsize * scp->ysize;
	switch (c) {
	case 'L':
		// Inserting and deleting at the cursor can affect no more rows than lie from there to the
		// bottom, so larger counts are cut to that. Scrolling works from row 0 and is cut to the
		// full height.
		n = at_most(n, scp->ysize - scp->ypos);
		sc_vtb_ins(&scp->vtb, scp->ypos * scp->xsize, n * scp->xsize, b, a);
		mark_range(scp, scp->ypos * scp->xsize, size - 1);
		break;
	case 'M':
		n = at_most(n, scp->ysize - scp->ypos);
		sc_vtb_delete(&scp->vtb, scp->ypos * scp->xsize, n * scp->xsize, b, a);
		mark_range(scp, scp->ypos * scp->xsize, size - 1);
		break;
	case 'S':
		n = at_most(n, scp->ysize);
		sc_vtb_delete(&scp->vtb, 0, n * scp->xsize, b, a);
		mark_all(scp);
		break;
	default:
		n = at_most(n, scp->ysize);
		sc_vtb_ins(&scp->vtb, 0, n * scp->xsize, b, a);
		mark_all(scp);
		break;
	}
}

// Final bytes of "ESC [" sequences that move the cursor; false for others.
bool move_final(scr_stat *scp, struct sc_term_state *tcp, u_char c)
{
	// No move goes past the screen's edge (sc_move_cursor stops it), so a
	// count past its larger side moves no further: held there, x + n,
	// y + n and the back tab's 8 * n stay within an int.
	int side = scp->xsize > scp->ysize ? scp->xsize : scp->ysize;
	int n = at_most(at_least_one(tcp->param[0]), side);
	int x = scp->xpos, y = scp->ypos;
	switch (c) {
	case 'A': sc_move_cursor(scp, x, y - n); break;
	case 'B': case 'e': sc_move_cursor(scp, x, y + n); break;
	case 'C': case 'a': sc_move_cursor(scp, x + n, y); break;
	case 'D': sc_move_cursor(scp, x - n, y); break;
	case 'E': sc_move_cursor(scp, 0, y + n); break;
	case 'F': sc_move_cursor(scp, 0, y - n); break;
	case 'H': case 'f':
		if (tcp->num_param == 0)
			sc_move_cursor(scp, 0, 0);
		else if (tcp->num_param == 2)
			sc_move_cursor(scp, tcp->param[1] - 1, tcp->param[0] - 1);
		break;
	case 'Z': {
		// Goes back n tab stops, where a part-used stop counts as one: from column 10 one step
		// gives 8 - 8 + 8 = 8, and from column 16 it gives 16 - 8 = 8.
		int col = (x & ~7) - 8 * n + ((x & 7) ? 8 : 0);
		sc_move_cursor(scp, col < 0 ? 0 : col, y);
		break;
	}
	case '`': sc_move_cursor(scp, tcp->param[0] < 1 ? 0 : tcp->param[0] - 1, y); break;
	case 'd': sc_move_cursor(scp, x, tcp->param[0] < 1 ? 0 : tcp->param[0] - 1); break;
	case 's':
		tcp->saved_xpos = x;
		tcp->saved_ypos = y;
		break;
	case 'u':
		if (tcp->saved_xpos >= 0 && tcp->saved_ypos >= 0)
			sc_move_cursor(scp, tcp->saved_xpos, tcp->saved_ypos);
		break;
	default:
		return false;
	}
	return true;
}

void csi_final(scr_stat *scp, struct sc_term_state *tcp, u_char c)
{
	// Cursor moves are tried first, and false means the byte is not one of them, so the two
	// switches must not claim the same final byte.
	if (move_final(scp, tcp, c))
		return;
	switch (c) {
	case '@': case 'P': case 'X': edit_row(scp, tcp, c); break;
	case 'L': case 'M': case 'S': case 'T': edit_rows(scp, tcp, c); break;
	case 'J': erase_display(scp, tcp); break;
	case 'K': erase_line(scp, tcp); break;
	case 'm':
		// "ESC [ m" without a number means the same as "ESC [ 0 m"; the loop below would not run
		// at all for it.
		if (tcp->num_param == 0) {
			tcp->attr_mask = 0;
			tcp->cur_color = tcp->std_color;
			tcp->cur_attr = mask2attr(tcp);
		}
		for (int i = 0; i < tcp->num_param; i++)
			set_attribute(tcp, tcp->param[i]);
		break;
	case 'x': set_colours(tcp); break;
	case 'z':
		if (tcp->num_param == 1 && sc_switch_scr != nullptr)
			sc_switch_scr(scp->sc, (u_int)tcp->param[0]);
		break;
	default:
		break;
	}
}

// The rows from top to bottom of a character cell, counted. Parameters
// are never negative; a count past an int is held at the largest one (the
// cursor is cut to its font when it is drawn).
int cell_rows(int top, int bottom)
{
	return bottom - top == 0x7fffffff ? 0x7fffffff : bottom - top + 1;
}

void cursor_shape(scr_stat *scp, struct sc_term_state *tcp)
{
	int *p = tcp->param;
	switch (tcp->num_param) {
	case 1:
		sc_change_cursor_shape(scp, (unsigned)p[0] <= 5 ? cattrs[p[0]] : cattrs[p[0] & 3], -1, -1);
		break;
	case 2: {
		// Rows are given from the top of the cell, while the base passed on counts from the
		// bottom. With a 16-row font, rows 13 to 14 give base 16 - 14 - 1 = 1 and height 2.
		int top = p[0] & 0x1f, bottom = p[1] & 0x1f;
		sc_change_cursor_shape(scp, -1, scp->font_size - bottom - 1, bottom - top + 1);
		break;
	}
	case 3:
		if (p[2] == 0)
			sc_change_cursor_shape(scp, -1, scp->font_size - p[1] - 1, cell_rows(p[0], p[1]));
		else if (p[2] == 1)
			sc_change_cursor_shape(scp, -1, p[0], cell_rows(p[0], p[1]));
		break;
	default:
		break;
	}
}

// A bell's length in hundredths of a second as ticks, held at the longest
// the screen's field holds (a count past an int too).
uint16_t bell_ticks(int hundredths)
{
	int product;
	// The overflow test comes first so that the comparison sees a valid product. The limit is the
	// largest 16-bit tick count times 100.
	if (__builtin_mul_overflow(hundredths, hz, &product) || product > 0xffff * 100)
		return 0xffff;
	// Rounds up, so a short bell does not become zero ticks: 1 hundredth at 128 ticks a second is
	// 228 - 1 = 227 over 100, giving 2.
	return (uint16_t)((product + 99) / 100);
}

// Final bytes after "ESC [ =".
void csi_eq_final(scr_stat *scp, struct sc_term_state *tcp, u_char c)
{
	int one = tcp->num_param == 1, p = tcp->param[0];
	switch (c) {
	case 'A':
		if (one) {
			scp->border = (uint8_t)p;
			// The border belongs to the whole display, so a hidden terminal just stores its
			// colour.
			if (scp == scp->sc->cur_scp)
				sc_set_border(scp, scp->border);
		}
		break;
	case 'B':
		if (tcp->num_param == 2) {
			scp->bell_pitch = (uint16_t)p;
			scp->bell_duration = bell_ticks(tcp->param[1]);
		}
		break;
	case 'C': cursor_shape(scp, tcp); break;
	case 'F':
		if (one) {
			tcp->std_color.fg = tcp->cur_color.fg = p & 0xf;
			tcp->attr_mask &= ~FG_CHANGED;
			tcp->cur_attr = mask2attr(tcp);
		}
		break;
	case 'G':
		if (one) {
			tcp->std_color.bg = tcp->cur_color.bg = p & 0xf;
			tcp->attr_mask &= ~BG_CHANGED;
			tcp->cur_attr = mask2attr(tcp);
		}
		break;
	case 'H':
		if (one) {
			tcp->rev_color.fg = p & 0xf;
			tcp->cur_attr = mask2attr(tcp);
		}
		break;
	case 'I':
		if (one) {
			tcp->rev_color.bg = p & 0xf;
			tcp->cur_attr = mask2attr(tcp);
		}
		break;
	case 'S':
		if (tcp->num_param == 0)
			sc_change_cursor_shape(scp, tcattrs[0], -1, -1);
		else if (one && p >= 0 && p <= 2)
			sc_change_cursor_shape(scp, tcattrs[p], -1, -1);
		break;
	default:
		break;
	}
}

// Handles the byte right after ESC. '(' and '[' return early because they need more input; the
// others fall through to the reset of esc at the end.
void esc_byte(scr_stat *scp, struct sc_term_state *tcp, u_char c)
{
	switch (c) {
	case '(':
		tcp->esc = 5;
		return;
	case '7':
		tcp->saved_xpos = scp->xpos;
		tcp->saved_ypos = scp->ypos;
		break;
	case '8':
		if (tcp->saved_xpos >= 0 && tcp->saved_ypos >= 0)
			sc_move_cursor(scp, tcp->saved_xpos, tcp->saved_ypos);
		break;
	case 'M':
		// Moves up one row, except on the top row, where a blank row is inserted and the rest of
		// the screen slides down instead.
		if (scp->ypos > 0) {
			sc_move_cursor(scp, scp->xpos, scp->ypos - 1);
		} else {
			sc_vtb_ins(&scp->vtb, 0, scp->xsize, blank(scp), tcp->cur_attr);
			mark_all(scp);
		}
		break;
	case '[':
		tcp->esc = 2;
		tcp->last_param = -1;
		// An omitted parameter counts as 1, so handlers can read param[0] without checking
		// num_param when 1 is their default.
		for (int i = 0; i < MAX_ESC_PAR; i++)
			tcp->param[i] = 1;
		tcp->num_param = 0;
		return;
	case 'c':
		reset_colours(tcp);
		sc_change_cursor_shape(scp, (int)(CONS_RESET_CURSOR | CONS_LOCAL_CURSOR), -1, -1);
		sc_clear_screen(scp);
		break;
	default:
		break;
	}
	tcp->esc = 0;
}

void scan_esc(scr_stat *scp, struct sc_term_state *tcp, u_char c)
{
	if (tcp->esc == 1) {
		esc_byte(scp, tcp, c);
		return;
	}
	if (tcp->esc == 5) {
		tcp->esc = 0;
		return;
	}
	if (c >= '0' && c <= '9' && tcp->num_param < MAX_ESC_PAR) {
		// In "ESC [ 1 2 m" the '1' finds last_param at -1 and starts from 0; the '2' finds it
		// equal to num_param and makes 1 * 10 + 2 = 12.
		int v = tcp->last_param != tcp->num_param ? 0 : tcp->param[tcp->num_param];
		tcp->last_param = tcp->num_param;
		// A number too long for an int stays at the largest one: it never
		// wraps to a negative parameter (an index into the cursor table).
		tcp->param[tcp->num_param] = v > (0x7fffffff - 9) / 10 ? 0x7fffffff : v * 10 + (c - '0');
		return;
	}
	// Turns the index of the last number into a count. In "3;4H" the ';' sets it to 1, so '4'
	// lands in param[1], and 'H' then sees 2.
	tcp->num_param = tcp->last_param + 1;
	if (c == ';' && tcp->num_param < MAX_ESC_PAR)
		return;
	if (tcp->esc == 2 && c == '=') {
		tcp->esc = 3;
		tcp->last_param = -1;
		for (int i = tcp->num_param; i < MAX_ESC_PAR; i++)
			tcp->param[i] = 1;
		tcp->num_param = 0;
		return;
	}
	int state = tcp->esc;
	// The state returns to plain text before the command runs. A ';' that gets this far would
	// start a sixth parameter, so the sequence is dropped without running.
	tcp->esc = 0;
	if (c == ';')
		return;
	if (state == 2)
		csi_final(scp, tcp, c);
	else
		csi_eq_final(scp, tcp, c);
}

bool printable(u_char c)
{
	return !((c >= 0x07 && c <= 0x0d) || c == 0x1b);
}

// A run of printable bytes up to the end of the cursor's row.
int put_run(scr_stat *scp, struct sc_term_state *tcp, const u_char *buf, int len)
{
	int room = scp->xsize - scp->xpos;
	int n = 0;
	while (n < len && n < room && printable(buf[n]))
		n++;
	if (n == 0)
		n = 1;   // the cursor sits past the row's end: take one byte
	// Keeps the write inside the buffer: with 3 cells left on the screen, at most 3 bytes are
	// stored.
	if (scp->cursor_pos + n > scp->xsize * scp->ysize)
		n = scp->xsize * scp->ysize - scp->cursor_pos;
	// Even with no cell left one byte is reported as used, since a result of 0 would keep
	// scterm_puts looping on the same byte.
	if (n <= 0)
		return 1;
	uint16_t *p = sc_vtb_pointer(&scp->vtb, scp->cursor_pos);
	for (int i = 0; i < n; i++)
		p = sc_vtb_putchar(&scp->vtb, p, scp->sc->scr_map[buf[i]], tcp->cur_attr);
	mark_range(scp, scp->cursor_pos, scp->cursor_pos + n - 1);
	scp->cursor_pos += n;
	scp->xpos += n;
	// The run stops at the row's end, so wrapping puts the cursor at column 0 of the next row, and
	// cursor_pos already has that value. It may lie one row below the screen until
	// scroll_if_needed runs.
	if (scp->xpos >= scp->xsize) {
		scp->xpos = 0;
		scp->ypos++;
	}
	return n;
}

// One control character.
void control(scr_stat *scp, u_char c)
{
	switch (c) {
	case 0x07:
		sc_bell(scp, scp->bell_pitch, scp->bell_duration);
		break;
	case 0x08:
		// Backspace at column 0 goes to the last column of the row above and stops at the top left
		// corner; no cell is erased.
		if (scp->cursor_pos > 0) {
			scp->cursor_pos--;
			if (scp->xpos > 0) {
				scp->xpos--;
			} else {
				scp->xpos += scp->xsize - 1;
				scp->ypos--;
			}
		}
		break;
	case 0x09: {
		// Moves to the next multiple of 8 without writing cells: column 10 moves 6 to 16. At 76 of
		// 80 it moves 4, reaches the edge and starts the next row.
		int n = 8 - scp->xpos % 8;
		scp->cursor_pos += n;
		scp->xpos += n;
		if (scp->xpos >= scp->xsize) {
			scp->xpos = 0;
			scp->ypos++;
			scp->cursor_pos = scp->xsize * scp->ypos;
		}
		break;
	}
	case 0x0a:
		// Only the row changes; returning to column 0 takes a separate carriage return.
		scp->cursor_pos += scp->xsize;
		scp->ypos++;
		break;
	case 0x0c:
		sc_clear_screen(scp);
		break;
	case 0x0d:
		scp->cursor_pos -= scp->xpos;
		scp->xpos = 0;
		break;
	default:
		break;
	}
}

} // namespace

// A null *softc asks for the static state, which only one terminal can hold at a time; a second
// request fails with EINVAL until scterm_term gives it back. Otherwise the caller supplies the
// memory, and *softc names the state used.
static int scterm_init(scr_stat *scp, void **softc, int code)
{
	auto *tcp = static_cast<struct sc_term_state *>(*softc);
	if (tcp == nullptr) {
		if (reserved_term_stat.flags & SCTERM_BUSY)
			return EINVAL;
		tcp = &reserved_term_stat;
	}
	switch (code) {
	case SC_TE_COLD_INIT:
		bzero(tcp, sizeof(*tcp));
		tcp->flags = SCTERM_BUSY;
		tcp->saved_xpos = tcp->saved_ypos = -1;
		tcp->dflt_std_color = {7, 0};
		tcp->dflt_rev_color = {0, 7};
		tcp->std_color = tcp->dflt_std_color;
		tcp->rev_color = tcp->dflt_rev_color;
		tcp->cur_color = tcp->std_color;
		tcp->cur_attr = mask2attr(tcp);
		++sc_term_sc.te_refcount;
		break;
	// A warm init drops a half-read sequence and the saved position but keeps the standard and
	// reverse colours. It leaves te_refcount alone, as the terminal is already counted.
	case SC_TE_WARM_INIT:
		tcp->esc = 0;
		tcp->saved_xpos = tcp->saved_ypos = -1;
		tcp->cur_color = tcp->std_color;
		tcp->cur_attr = mask2attr(tcp);
		break;
	default:
		break;
	}
	*softc = tcp;
	(void)scp;
	return 0;
}

static int scterm_term(scr_stat *, void **softc)
{
	// Clearing the caller's pointer keeps static storage from being passed to free, which the
	// scterm function in scunit.cc does with a non-null ts. The bzero drops SCTERM_BUSY, so the
	// state can be taken again.
	if (*softc == &reserved_term_stat) {
		*softc = nullptr;
		bzero(&reserved_term_stat, sizeof(reserved_term_stat));
	}
	--sc_term_sc.te_refcount;
	return 0;
}

static void scterm_puts(scr_stat *scp, const u_char *buf, int len)
{
	auto *tcp = static_cast<struct sc_term_state *>(scp->ts);
	if (tcp == nullptr)
		return;
	while (len > 0) {
		// The count is raised around each step, not the whole buffer, and every path through the
		// loop body lowers it again.
		++scp->sc->write_in_progress;
		int used = 1;
		u_char c = *buf;
		if (tcp->esc) {
			scan_esc(scp, tcp, c);
		} else if (c == 0x1b) {
			tcp->esc = 1;
			tcp->num_param = 0;
		} else if (printable(c)) {
			used = put_run(scp, tcp, buf, len);
		} else {
			control(scp, c);
		}
		buf += used;
		len -= used;
		// Must follow every step, since the next one may compute a cell pointer from cursor_pos.
		scroll_if_needed(scp, tcp);
		--scp->sc->write_in_progress;
	}
}

static int scterm_ioctl(scr_stat *scp, struct tty *, u_long cmd, caddr_t data,
			int, struct thread *)
{
	auto *tcp = static_cast<struct sc_term_state *>(scp->ts);
	switch (cmd) {
	case SCIO_GET_ATTR:
		*(int *)data = (tcp->cur_attr >> 8) & 0xff;
		return 0;
	case SCIO_GET_INFO: {
		auto *info = reinterpret_cast<struct sc_info *>(data);
		if (info->size != sizeof(struct sc_info))
			return EINVAL;
		info->mv_norm_fore = (uint8_t)tcp->std_color.fg;
		info->mv_norm_back = (uint8_t)tcp->std_color.bg;
		info->mv_rev_fore = (uint8_t)tcp->rev_color.fg;
		info->mv_rev_back = (uint8_t)tcp->rev_color.bg;
		// Only the colour fields are filled in here, and the answer is still ENOIOCTL_SC, not 0.
		return ENOIOCTL_SC;
	}
	default:
		return ENOIOCTL_SC;
	}
}

static int scterm_reset(scr_stat *, int)
{
	return 0;
}

// Each argument packs the foreground in its low four bits and the background in the next four:
// 0x17 is 7 on 1. Defaults, standard and current colours are all replaced, so earlier colour
// choices are lost.
static void scterm_default_attr(scr_stat *scp, int color, int rev_color)
{
	auto *tcp = static_cast<struct sc_term_state *>(scp->ts);
	tcp->dflt_std_color = {(uint16_t)(color & 0x0f), (uint16_t)((color >> 4) & 0x0f)};
	tcp->dflt_rev_color = {(uint16_t)(rev_color & 0x0f),
			       (uint16_t)((rev_color >> 4) & 0x0f)};
	tcp->std_color = tcp->dflt_std_color;
	tcp->rev_color = tcp->dflt_rev_color;
	tcp->cur_color = tcp->std_color;
	tcp->cur_attr = mask2attr(tcp);
}

static void scterm_clear(scr_stat *scp)
{
	auto *tcp = static_cast<struct sc_term_state *>(scp->ts);
	sc_move_cursor(scp, 0, 0);
	// Without a terminal state the cells get 0x0700, foreground 7 on background 0.
	sc_vtb_clear(&scp->vtb, blank(scp), tcp != nullptr ? tcp->cur_attr : 0x0700);
	mark_all(scp);
}

static void scterm_notify(scr_stat *, int)
{
}

static int scterm_input(scr_stat *, int, struct tty *)
{
	return 0;
}

extern "C" int scterm_sc_event(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		return sc_term_add(&sc_term_sc);
	case MOD_UNLOAD:
		// Terminals still reach the emulator through this table, so it stays registered until the
		// last one has let go.
		if (sc_term_sc.te_refcount > 0)
			return EBUSY;
		return sc_term_remove(&sc_term_sc);
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t scterm_sc_mod = {"scterm-sc", scterm_sc_event, nullptr};
DECLARE_MODULE(scterm_sc, scterm_sc_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
