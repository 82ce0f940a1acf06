// What the screen needs of the mouse: the cut buffer, the pointer's image
// and whether a cell is marked; the core's set-up, update and cursor use
// them. The daemon's ioctl and the cutting are scmouse.cc, above the core.

#include "sys/malloc.h"
#include "dev/syscons/syscons.h"

extern "C" {
u_char *cut_buffer;
int cut_buffer_size;
}

extern "C" int sc_cut_buffer_need(int cols, int rows)
{
	return rows * (cols + 1) + 1;
}

extern "C" void sc_alloc_cut_buffer(scr_stat *scp, int wait)
{
	int need = sc_cut_buffer_need(scp->xsize, scp->ysize);
	if (cut_buffer != nullptr && cut_buffer_size >= need)
		return;
	u_char *old = cut_buffer;
	cut_buffer = nullptr;
	cut_buffer_size = 0;
	if (old != nullptr)
		free(old, M_DEVBUF);
	cut_buffer = static_cast<u_char *>(malloc((size_t)need, M_DEVBUF, wait ? M_WAITOK : M_NOWAIT));
	if (cut_buffer != nullptr) {
		cut_buffer_size = need;
		cut_buffer[0] = '\0';
	}
}

// --- Pointer image ------------------------------------------------------------

extern "C" void sc_draw_mouse_image(scr_stat *scp)
{
	if (SCR_SHOWS_GRAPHICS(scp))
		return;
	++scp->sc->videoio_in_progress;
	(*scp->rndr->draw_mouse)(scp, scp->mouse_xpos, scp->mouse_ypos, TRUE);
	scp->mouse_oldpos = scp->mouse_pos;
	scp->mouse_oldxpos = scp->mouse_xpos;
	scp->mouse_oldypos = scp->mouse_ypos;
	scp->status |= SCR_MOUSE_VISIBLE;
	--scp->sc->videoio_in_progress;
}

extern "C" void sc_remove_mouse_image(scr_stat *scp)
{
	if (SCR_SHOWS_GRAPHICS(scp))
		return;
	++scp->sc->videoio_in_progress;
	int old = scp->mouse_oldpos;
	(*scp->rndr->draw_mouse)(scp, (old % scp->xsize + scp->xoff) * scp->font_width,
				 (old / scp->xsize + scp->yoff) * scp->font_size, FALSE);
	int size = scp->xsize * scp->ysize;
	sc_mark_for_update(scp, old);
	if (old + scp->xsize + 1 < size)
		sc_mark_for_update(scp, old + scp->xsize + 1);
	else if (old + scp->xsize < size)
		sc_mark_for_update(scp, old + scp->xsize);
	else if (old + 1 < size)
		sc_mark_for_update(scp, old + 1);
	scp->status &= ~SCR_MOUSE_VISIBLE;
	--scp->sc->videoio_in_progress;
}

// --- Marked region -------------------------------------------------------------

extern "C" int sc_inside_cutmark(scr_stat *scp, int pos)
{
	if (scp->mouse_cut_end < 0)
		return FALSE;
	int s = scp->mouse_cut_start, e = scp->mouse_cut_end;
	if (s > e) {
		int t = s;
		s = e;
		e = t - 1;
	}
	return pos >= s && pos <= e;
}
