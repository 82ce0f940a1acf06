// The terminal-emulator registry and the cursor and clearing helpers every
// emulator and the syscons core share.

#include "sys/errno.h"
#include "sys/libkern.h"
#include "dev/syscons/syscons.h"

static LIST_HEAD(, sc_term_sw) sc_term_list = LIST_HEAD_INITIALIZER(sc_term_list);

// The emulators linked into the kernel put their records in this set, so
// that the console has one before their modules have run.
SET_DECLARE(scterm_set, struct sc_term_sw);

extern "C" {

int sc_term_add(struct sc_term_sw *sw)
{
	LIST_INSERT_HEAD(&sc_term_list, sw, link);
	return 0;
}

int sc_term_remove(struct sc_term_sw *sw)
{
	LIST_REMOVE(sw, link);
	return 0;
}

struct sc_term_sw *sc_term_match(const char *name)
{
	struct sc_term_sw *p;

	if (!LIST_EMPTY(&sc_term_list)) {
		LIST_FOREACH(p, &sc_term_list, link) {
			if (strcmp(name, p->te_name) == 0 || strcmp(name, "*") == 0)
				return p;
		}
		return nullptr;
	}
	// Before the emulator modules have run: the built-in ones.
	struct sc_term_sw **builtin;
	SET_FOREACH(builtin, scterm_set) {
		if (strcmp(name, (*builtin)->te_name) == 0 || strcmp(name, "*") == 0)
			return *builtin;
	}
	return nullptr;
}

struct sc_term_sw *sc_term_match_by_number(int index)
{
	struct sc_term_sw *p;

	if (index <= 0)
		return nullptr;
	LIST_FOREACH(p, &sc_term_list, link) {
		if (--index <= 0)
			return p;
	}
	return nullptr;
}

void sc_move_cursor(scr_stat *scp, int x, int y)
{
	if (x < 0)
		x = 0;
	if (y < 0)
		y = 0;
	if (x >= scp->xsize)
		x = scp->xsize - 1;
	if (y >= scp->ysize)
		y = scp->ysize - 1;
	scp->xpos = x;
	scp->ypos = y;
	scp->cursor_pos = y * scp->xsize + x;
}

void sc_clear_screen(scr_stat *scp)
{
	if (scp->tsw != nullptr)
		(*scp->tsw->te_clear)(scp);
	scp->cursor_oldpos = scp->cursor_pos;
	sc_remove_cutmarking(scp);
}

} // extern "C"

extern "C" void sc_remove_cutmarking(scr_stat *scp)
{
	// The marked cells are redrawn normally at the next update.
	if (scp->mouse_cut_end >= 0) {
		sc_mark_for_update(scp, scp->mouse_cut_start);
		sc_mark_for_update(scp, scp->mouse_cut_end);
	}
	scp->mouse_cut_start = scp->xsize * scp->ysize;
	scp->mouse_cut_end = -1;
	scp->status &= ~SCR_MOUSE_CUTTING;
}
