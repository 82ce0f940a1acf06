// Syscons scroll-back: each terminal keeps the lines that scrolled off its
// top in a ring; with scroll lock on the view shows older lines in place of
// the screen. Ring sizes beyond a terminal's guaranteed lines come out of
// one budget shared by every terminal.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "dev/syscons/syscons.h"

// Keeps rows that leave a terminal's screen in a ring of character cells and redraws the screen
// from it. vtb_tail is where the next row goes and, as the ring wraps, also where the oldest row
// starts; history_pos is the cell just past the bottom row in view, so the two are equal when the
// newest rows show. Scrolling back starts with sc_hist_save, goes on with the moving functions and
// finishes with sc_hist_restore.
#define SC_HISTORY_SIZE 600



extern "C" {
int extra_history_size = 6400;
}

static int guaranteed_lines(int rows)
{
	return rows > SC_HISTORY_SIZE ? rows : SC_HISTORY_SIZE;
}

static uint16_t blank_cell(const scr_stat *scp)
{
	return (uint16_t)(0x0700 | scp->sc->scr_map[0x20]);
}

static void fill_blank(scr_stat *scp, sc_vtb_t *ring)
{
	uint16_t b = blank_cell(scp);
	sc_vtb_clear(ring, b & 0xff, b & 0xff00);
}

// Copies the old ring's lines, oldest first, each cut or padded to the
// new width; the new tail moves a whole new line per old line.
static void copy_lines(scr_stat *scp, sc_vtb_t *from, sc_vtb_t *to)
{
	uint16_t b = blank_cell(scp);
	int fcols = from->vtb_cols, tcols = to->vtb_cols;
	int n = from->vtb_rows;
	int w = fcols < tcols ? fcols : tcols;
	int src = from->vtb_tail;
	// Every old row is copied even into a shorter ring: 1000 rows into 600 wrap round, and the
	// last 600 written, the newest, remain.
	for (int i = 0; i < n; i++) {
		int at = to->vtb_tail;
		sc_vtb_erase(to, at, tcols, b & 0xff, b & 0xff00);
		for (int x = 0; x < w; x++) {
			int p = sc_vtb_pos(from, src, x);
			sc_vtb_putc(to, at + x, sc_vtb_getc(from, p), sc_vtb_geta(from, p));
		}
		src = sc_vtb_pos(from, src, fcols);
		sc_vtb_seek(to, at + tcols);
	}
}

// prev_ysize must be the height the old ring was charged for, so that the same number of lines
// returns to the budget. On EINVAL the old ring stays in place.
extern "C" int sc_alloc_history_buffer(scr_stat *scp, int lines, int prev_ysize, int wait)
{
	if (lines <= 0)
		lines = SC_HISTORY_SIZE;
	if (lines < scp->ysize)
		lines = scp->ysize;

	sc_vtb_t *old = scp->history;
	scp->history = nullptr;
	int delta = 0;
	if (old != nullptr) {
		delta = old->vtb_rows - guaranteed_lines(prev_ysize);
		if (delta < 0)
			delta = 0;
	}
	int min_lines = guaranteed_lines(scp->ysize);
	// The old ring's share counts as available: with 6000 lines left and 400 held by the old ring,
	// a 25-row terminal can get 7000 lines but not 7001.
	if (lines > min_lines && lines - min_lines > extra_history_size + delta) {
		scp->history = old;
		return EINVAL;
	}

	sc_vtb_t *ring = static_cast<sc_vtb_t *>(
	    malloc(sizeof(*ring), M_DEVBUF, wait ? M_WAITOK : M_NOWAIT));
	if (ring != nullptr) {
		if (lines > min_lines)
			extra_history_size -= lines - min_lines;
		sc_vtb_init(ring, VTB_RINGBUFFER, scp->xsize, lines, nullptr, wait);
		fill_blank(scp, ring);
		if (old != nullptr)
			copy_lines(scp, old, ring);
		scp->history_pos = ring->vtb_tail;
	} else {
		scp->history_pos = 0;
	}
	if (old != nullptr) {
		extra_history_size += delta;
		sc_vtb_destroy(old);
		free(old, M_DEVBUF);
	}
	scp->history = ring;
	return 0;
}

extern "C" void sc_free_history_buffer(scr_stat *scp, int prev_ysize)
{
	sc_vtb_t *ring = scp->history;
	if (ring == nullptr)
		return;
	int extra = ring->vtb_rows - guaranteed_lines(prev_ysize);
	if (extra > 0)
		extra_history_size += extra;
	scp->history = nullptr;
	sc_vtb_destroy(ring);
	free(ring, M_DEVBUF);
}

extern "C" void sc_hist_save(scr_stat *scp)
{
	if (scp->history == nullptr)
		return;
	sc_vtb_append(&scp->vtb, 0, scp->history, scp->xsize * scp->ysize);
	scp->history_pos = sc_vtb_pos(scp->history, scp->history->vtb_tail, 0);
}

// The emulator hands over the row that scrolls off the top.
extern "C" void sc_hist_save_one_line(scr_stat *scp, int from)
{
	if (scp->history == nullptr)
		return;
	sc_vtb_append(&scp->vtb, from, scp->history, scp->xsize);
}

// Fills the screen from the bottom up: on 25 rows, i = 1 steps back one row and draws row 24, i =
// 25 draws row 0. Only the local pos moves, so the view stays where the caller put it.
static void history_to_screen(scr_stat *scp)
{
	sc_vtb_t *ring = scp->history;
	int pos = scp->history_pos;
	for (int i = 1; i <= scp->ysize; i++) {
		pos = sc_vtb_pos(ring, pos, -scp->xsize);
		for (int x = 0; x < scp->xsize; x++) {
			int p = sc_vtb_pos(ring, pos, x);
			sc_vtb_putc(&scp->vtb, (scp->ysize - i) * scp->xsize + x,
				    sc_vtb_getc(ring, p), sc_vtb_geta(ring, p));
		}
	}
	sc_mark_all(scp);
}

// Returns 0 if the screen was redrawn, 1 if the newest rows were already in view or there is no
// ring.
extern "C" int sc_hist_restore(scr_stat *scp)
{
	if (scp->history == nullptr)
		return 1;
	sc_vtb_t *ring = scp->history;
	int ret;
	if (sc_vtb_pos(ring, ring->vtb_tail, 0) != scp->history_pos) {
		scp->history_pos = ring->vtb_tail;
		history_to_screen(scp);
		ret = 0;
	} else {
		ret = 1;
	}
	// Takes back the screen that sc_hist_save appended, 2000 cells at 80 by 25; left in, it would
	// show up again as history.
	sc_vtb_seek(ring, sc_vtb_pos(ring, ring->vtb_tail, -scp->xsize * scp->ysize));
	return ret;
}

extern "C" void sc_hist_home(scr_stat *scp)
{
	if (scp->history == nullptr)
		return;
	scp->history_pos = scp->history->vtb_tail;
	history_to_screen(scp);
}

extern "C" void sc_hist_end(scr_stat *scp)
{
	if (scp->history == nullptr)
		return;
	// One screen past the tail is, round the ring, the end of the oldest page, so this shows the
	// oldest rows and sc_hist_home the newest.
	scp->history_pos =
	    sc_vtb_pos(scp->history, scp->history->vtb_tail, scp->xsize * scp->ysize);
	history_to_screen(scp);
}

// Refuses with -1 once the view's top row, one screen before history_pos, is the oldest in the
// ring.
extern "C" int sc_hist_up_line(scr_stat *scp)
{
	sc_vtb_t *ring = scp->history;
	if (ring == nullptr ||
	    sc_vtb_pos(ring, scp->history_pos, -scp->xsize * scp->ysize) == ring->vtb_tail)
		return -1;
	scp->history_pos = sc_vtb_pos(ring, scp->history_pos, -scp->xsize);
	history_to_screen(scp);
	return 0;
}

extern "C" int sc_hist_down_line(scr_stat *scp)
{
	sc_vtb_t *ring = scp->history;
	if (ring == nullptr || scp->history_pos == ring->vtb_tail)
		return -1;
	scp->history_pos = sc_vtb_pos(ring, scp->history_pos, scp->xsize);
	history_to_screen(scp);
	return 0;
}

#define CONS_HISTORY 0x80046309u
#define CONS_CLRHIST 0x2000630au

extern "C" int sc_hist_ioctl(struct tty *tp, u_long cmd, caddr_t data, int, struct thread *)
{
	scr_stat *scp = sc_tty_screen(tp);
	if (scp == nullptr)
		return ENOIOCTL_SC;
	switch (cmd) {
	case CONS_HISTORY: {
		int lines = *(int *)data;
		if (lines <= 0)
			return EINVAL;
		if (scp->status & SCR_BUFFER_SAVED)
			return EBUSY;
		return sc_alloc_history_buffer(scp, lines > scp->ysize ? lines : scp->ysize,
					       scp->ysize, TRUE);
	}
	case CONS_CLRHIST:
		// Blanks the cells but keeps the ring and its share of the budget; with no ring the
		// command still succeeds.
		if (scp->history != nullptr)
			sc_vtb_clear(scp->history, scp->sc->scr_map[0x20], 0x0700);
		return 0;
	}
	return ENOIOCTL_SC;
}
