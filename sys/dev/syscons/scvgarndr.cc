// Renderers for MDA, CGA, EGA and VGA adapters: the text renderer that puts
// a terminal's memory copy into the adapter's text window (cells, border,
// cursor, mouse pointer) and the graphics one that only draws the border.

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "i386/include/cpufunc.h"
#include "dev/syscons/syscons.h"

// Draws text cells, cursor and mouse pointer into a terminal's text window and finds the function
// table for an adapter. sc_render_match hands out txtrndrsw or grrndrsw by adapter name and mode
// kind. vga_txtdraw moves cells from vtb, the memory copy, to scr, the window; the cursor and
// mouse routines read scr back, so cells must be drawn before either goes on top. What the cursor
// covers is kept in the saveunder fields, and its state in the SCR_CURSOR bits of status.
static rndr_init_t vga_nop;
static rndr_clear_t vga_txtclear;
static rndr_draw_border_t vga_txtborder;
static rndr_draw_t vga_txtdraw;
static rndr_set_cursor_t vga_txtcursor_shape;
static rndr_draw_cursor_t vga_txtcursor;
static rndr_blink_cursor_t vga_txtblink;
static rndr_set_mouse_t vga_txtmouse_set;
static rndr_draw_mouse_t vga_txtmouse;
static rndr_draw_border_t vga_grborder;

static void vga_nop(scr_stat *) {}
static void vga_clear_nop(scr_stat *, int, int) {}
static void vga_draw_nop(scr_stat *, int, int, int) {}
static void vga_cursor_nop(scr_stat *, int, int, int) {}
static void vga_drawcursor_nop(scr_stat *, int, int, int, int) {}
static void vga_blink_nop(scr_stat *, int, int) {}
static void vga_mouse_nop(scr_stat *, int, int, int) {}

extern "C" {
sc_rndr_sw_t txtrndrsw = {
    vga_nop,       vga_txtclear,  vga_txtborder, vga_txtdraw, vga_txtcursor_shape,
    vga_txtcursor, vga_txtblink,  vga_txtmouse_set, vga_txtmouse,
};
sc_rndr_sw_t grrndrsw = {
    vga_nop,           vga_clear_nop, vga_grborder,   vga_draw_nop, vga_cursor_nop,
    vga_drawcursor_nop, vga_blink_nop, vga_nop,       vga_mouse_nop,
};
}

// These rows are both the fallback table of sc_render_match and, once the module loads, the list
// nodes themselves, so they must stay static and in place.
static sc_renderer_t vga_entries[] = {
    {"mda", V_INFO_MM_TEXT_KIND, &txtrndrsw, {}},
    {"cga", V_INFO_MM_TEXT_KIND, &txtrndrsw, {}},
    {"ega", V_INFO_MM_TEXT_KIND, &txtrndrsw, {}},
    {"vga", V_INFO_MM_TEXT_KIND, &txtrndrsw, {}},
    {"cga", V_DISPLAY_GRAPHICS_KIND, &grrndrsw, {}},
    {"ega", V_DISPLAY_GRAPHICS_KIND, &grrndrsw, {}},
    {"vga", V_DISPLAY_GRAPHICS_KIND, &grrndrsw, {}},
};

static LIST_HEAD(, sc_renderer_entry) sc_rndr_list = LIST_HEAD_INITIALIZER(sc_rndr_list);

static const uint16_t mouse_and_mask[16] = {
    0xc000, 0xe000, 0xf000, 0xf800, 0xfc00, 0xfe00, 0xff00, 0xff80,
    0xfe00, 0x1e00, 0x1f00, 0x0f00, 0x0f00, 0x0000, 0x0000, 0x0000};
static const uint16_t mouse_or_mask[16] = {
    0x0000, 0x4000, 0x6000, 0x7000, 0x7800, 0x7c00, 0x7e00, 0x6800,
    0x0c00, 0x0c00, 0x0600, 0x0600, 0x0000, 0x0000, 0x0000, 0x0000};
static const uint8_t mouse_bg[16] = {6, 6, 6, 6, 2, 2, 2, 6, 14, 14, 14, 14, 10, 10, 10, 14};

extern "C" uint16_t sc_flip_attr(uint16_t a)
{
	// Swaps foreground and background colours but leaves bits 15 and 11 where they are: 0x1e00
	// becomes 0x6900, and a second flip gives 0x1e00 back.
	return (uint16_t)((a & 0x8800) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
}

static void vga_txtclear(scr_stat *scp, int c, int attr)
{
	sc_vtb_clear(&scp->scr, c, attr);
}

static void vga_txtborder(scr_stat *scp, int color)
{
	(*sc_vidsw(scp)->set_border)(scp->sc->adp, color);
}

static void vga_grborder(scr_stat *scp, int color)
{
	(*sc_vidsw(scp)->set_border)(scp->sc->adp, color);
}

static void vga_txtdraw(scr_stat *scp, int from, int count, int flip)
{
	if (from < 0 || from >= scp->xsize * scp->ysize)
		return;
	// On an 80x25 screen, 20 cells from 1990 are cut to the 10 that remain, so nothing is written
	// past the window.
	if (from + count > scp->xsize * scp->ysize)
		count = scp->xsize * scp->ysize - from;
	if (!flip) {
		sc_vtb_copy(&scp->vtb, from, &scp->scr, from, count);
		return;
	}
	uint16_t *p = sc_vtb_pointer(&scp->scr, from);
	for (; count-- > 0; ++from) {
		int c = sc_vtb_getc(&scp->vtb, from);
		int a = sc_flip_attr((uint16_t)sc_vtb_geta(&scp->vtb, from));
		p = sc_vtb_putchar(&scp->scr, p, c, a);
	}
}

static void vga_txtcursor_shape(scr_stat *scp, int base, int height, int blink)
{
	if (base < 0 || base >= scp->font_size)
		return;
	(*sc_vidsw(scp)->set_hw_cursor_shape)(scp->sc->adp, base, height,
					       scp->font_size, blink);
}

// The unit's font image for a cell height, with its height and loaded bit.
static uint8_t *font_for(sc_softc_t *sc, int size, int *h)
{
	// Sizes fall into ranges, so 12 picks the 8-line image and 15 the 14-line one. Null means that
	// image is not loaded; *h is set either way.
	if (size < 14) {
		*h = 8;
		return (sc->fonts_loaded & 0x2) ? sc->font_8 : nullptr;
	}
	if (size < 16) {
		*h = 14;
		return (sc->fonts_loaded & 0x4) ? sc->font_14 : nullptr;
	}
	*h = 16;
	return (sc->fonts_loaded & 0x8) ? sc->font_16 : nullptr;
}

static void draw_char_shape(scr_stat *scp, int at, int c, int a)
{
	sc_softc_t *sc = scp->sc;
	int h;
	uint8_t *font = font_for(sc, scp->font_size, &h);
	if (scp->curs_attr.base >= h)
		return;
	uint8_t glyph[32];
	bzero(glyph, sizeof(glyph));
	if (font != nullptr)
		bcopy(font + c * h, glyph, (size_t)h);
	int first = h - scp->curs_attr.base - scp->curs_attr.height;
	if (first < 0)
		first = 0;
	for (int i = first; i < h - scp->curs_attr.base; i++)
		glyph[i] ^= 0xff;
	(*sc_vidsw(scp)->load_font)(sc->adp, 0, h, 8, glyph, sc->cursor_char, 1);
	sc_vtb_putc(&scp->scr, at, sc->cursor_char, a);
}

static void draw_txtcharcursor(scr_stat *scp, int at, uint16_t c, uint16_t a, int flip)
{
	// Saved before any flip or recolouring, because vga_txtcursor applies the flip itself when it
	// puts the cell back.
	scp->cursor_saveunder_char = c;
	scp->cursor_saveunder_attr = a;
	if (scp->curs_attr.flags & CONS_CHAR_CURSOR) {
		draw_char_shape(scp, at, c, flip ? sc_flip_attr(a) : a);
		return;
	}
	// The cell is shown in reverse: 0x0700 becomes 0x7000 and 0x7000 becomes 0x0700. The inner
	// tests keep the foreground from matching the new background.
	if ((a & 0x7000) == 0x7000) {
		a &= 0x8f00;
		if ((a & 0x0f00) == 0)
			a |= 0x0700;
	} else {
		a |= 0x7000;
		if ((a & 0x0f00) == 0x0700)
			a &= 0xf000;
	}
	if (flip)
		a = sc_flip_attr(a);
	sc_vtb_putc(&scp->scr, at, c, a);
}

static void vga_txtcursor(scr_stat *scp, int at, int blink, int on, int flip)
{
	if (scp->curs_attr.height <= 0)
		return;
	video_adapter_t *adp = scp->sc->adp;
	if (blink) {
		// A blinking cursor is the adapter's own, placed by column and row: cell 165 at 80 columns
		// is column 5, row 2. Coordinates of -1 hide it.
		scp->status |= SCR_CURSOR_BLINK;
		if (on) {
			scp->status |= SCR_CURSOR_ON;
			(*sc_vidsw(scp)->set_hw_cursor)(adp, at % scp->xsize, at / scp->xsize);
		} else {
			if (scp->status & SCR_CURSOR_ON)
				(*sc_vidsw(scp)->set_hw_cursor)(adp, -1, -1);
			scp->status &= ~SCR_CURSOR_ON;
		}
		return;
	}
	scp->status &= ~SCR_CURSOR_BLINK;
	if (on) {
		scp->status |= SCR_CURSOR_ON;
		draw_txtcharcursor(scp, at, (uint16_t)sc_vtb_getc(&scp->scr, at),
				   (uint16_t)sc_vtb_geta(&scp->scr, at), flip);
	} else {
		uint16_t a = scp->cursor_saveunder_attr;
		if (flip)
			a = sc_flip_attr(a);
		// Without the ON bit no cell is covered, and the saveunder fields may hold an older cell's
		// contents.
		if (scp->status & SCR_CURSOR_ON)
			sc_vtb_putc(&scp->scr, at, scp->cursor_saveunder_char, a);
		scp->status &= ~SCR_CURSOR_ON;
	}
}

static void vga_txtblink(scr_stat *, int, int)
{
}

static void vga_txtmouse_set(scr_stat *)
{
}

// The 2x2 cells under the pointer get new glyphs with the pointer drawn in.
static void draw_txtmouse_font(scr_stat *scp, int x, int y, int pos)
{
	sc_softc_t *sc = scp->sc;
	int fs = scp->font_size;
	int size = scp->xsize * scp->ysize;
	if (fs <= 0 || fs > 16 || scp->font == nullptr)
		return;
	const int cell[4] = {pos, pos + 1, pos + scp->xsize, pos + scp->xsize + 1};
	uint8_t glyphs[128];
	bzero(glyphs, sizeof(glyphs));
	for (int i = 0; i < 4; i++) {
		if (cell[i] < size)
			bcopy(scp->font + sc_vtb_getc(&scp->scr, cell[i]) * fs,
			      glyphs + 32 * i, (size_t)fs);
	}
	uint16_t rows[32];
	for (int i = 0; i < fs; i++) {
		// Left and right glyph lines are joined into 16 bits, so one shift by xoff carries the
		// pointer across the cell border.
		rows[i] = (uint16_t)(glyphs[i] << 8 | glyphs[32 + i]);
		rows[fs + i] = (uint16_t)(glyphs[64 + i] << 8 | glyphs[96 + i]);
	}
	int xoff = x % 8;
	// The pointer may begin on any line of the upper cell; with an 8-line font and y % fs of 7,
	// only 9 of its 16 rows fit.
	for (int r = 0, row = y % fs; r < 16 && row < 2 * fs; r++, row++) {
		rows[row] = (uint16_t)((rows[row] & ~(mouse_and_mask[r] >> xoff)) |
				       (mouse_or_mask[r] >> xoff));
	}
	for (int i = 0; i < fs; i++) {
		glyphs[i] = (uint8_t)(rows[i] >> 8);
		glyphs[32 + i] = (uint8_t)rows[i];
		glyphs[64 + i] = (uint8_t)(rows[fs + i] >> 8);
		glyphs[96 + i] = (uint8_t)rows[fs + i];
	}
	// Glyph loads tear less during vertical retrace; the wait is bounded.
	for (int n = 0; n < 100000 && !(inb((u_int)sc->adp->va_crtc_addr + 6) & 0x08); n++)
		;
	(*sc_vidsw(scp)->load_font)(sc->adp, 0, 32, 8, glyphs, sc->mouse_char, 4);
	const int ch[4] = {sc->mouse_char, sc->mouse_char + 1, sc->mouse_char + 2,
			   sc->mouse_char + 3};
	// In the last column, pos + 1 is the start of the next row, so the right-hand pair is left
	// alone: at 80 columns, from x 632 on.
	bool right = x < (scp->xsize - 1) * 8;
	for (int i = 0; i < 4; i++) {
		if (cell[i] >= size || ((i & 1) && !right))
			continue;
		sc_vtb_putc(&scp->scr, cell[i], ch[i], sc_vtb_geta(&scp->scr, cell[i]));
	}
}

static void vga_txtmouse(scr_stat *scp, int x, int y, int on)
{
	// Turning the pointer off draws nothing here. The size test guards the division below, as
	// graphics modes set font_size to 0.
	if (!on || scp->font_size <= 0)
		return;
	// Pixels become a cell index: x 100, y 40, a 16-line font, 80 columns and no offsets give 2 *
	// 80 + 12 = 172.
	int pos = (y / scp->font_size - scp->yoff) * scp->xsize + x / 8 - scp->xoff;
	if (pos < 0 || pos >= scp->xsize * scp->ysize)
		return;
	video_adapter_t *adp = scp->sc->adp;
	if (adp->va_flags & V_ADP_FONT) {
		draw_txtmouse_font(scp, x, y, pos);
		return;
	}
	int a = sc_vtb_geta(&scp->scr, pos);
	if (adp->va_flags & V_ADP_COLOR)
		a = (mouse_bg[(a >> 12) & 0xf] << 12) | (((a >> 8) & 0xf) | 8) << 8;
	else
		a = ((a & 0xf000) >> 4) | ((a & 0x0f00) << 4);
	sc_vtb_putc(&scp->scr, pos, sc_vtb_getc(&scp->scr, pos), a);
}

extern "C" {

int sc_render_add(sc_renderer_t *rndr)
{
	// The entry is linked through its own link field, so it must outlive the list and be added
	// once. Head insertion lets the newest entry win when name and mode are equal.
	LIST_INSERT_HEAD(&sc_rndr_list, rndr, link);
	return 0;
}

int sc_render_remove(sc_renderer_t *)
{
	// Entries are never unlinked, so MOD_UNLOAD stops at the first one with EBUSY and leaves the
	// list whole.
	return EBUSY;
}

sc_rndr_sw_t *sc_render_match(scr_stat *scp, const char *name, int mode)
{
	sc_rndr_sw_t *found = nullptr;
	if (!LIST_EMPTY(&sc_rndr_list)) {
		sc_renderer_t *p;
		LIST_FOREACH(p, &sc_rndr_list, link) {
			if (strcmp(p->name, name) == 0 && p->mode == mode) {
				found = p->rndrsw;
				break;
			}
		}
	} else {
		for (auto &e : vga_entries) {
			if (strcmp(e.name, name) == 0 && e.mode == mode) {
				found = e.rndrsw;
				break;
			}
		}
	}
	if (found != nullptr)
		scp->status &= ~(SCR_CURSOR_BLINK | SCR_CURSOR_ON);
	return found;
}

int scrndr_vga_event(module_t, int type, void *)
{
	int error = 0;
	switch (type) {
	case MOD_LOAD:
		for (auto &e : vga_entries)
			if ((error = sc_render_add(&e)) != 0)
				break;
		return error;
	case MOD_UNLOAD:
		for (auto &e : vga_entries)
			if ((error = sc_render_remove(&e)) != 0)
				break;
		return error;
	default:
		return EOPNOTSUPP;
	}
}

} // extern "C"

static moduledata_t scrndr_vga_mod = {"scrndr-vga", scrndr_vga_event, nullptr};
DECLARE_MODULE(scrndr_vga, scrndr_vga_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
