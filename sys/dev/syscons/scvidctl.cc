// Syscons video modes: each terminal has its own mode; a change programs
// the adapter only while the terminal is shown, keeps fonts and border in
// step and tells the terminal's foreground group the new window size. The
// video commands mostly pass through to the adapter's own ioctl.

#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "dev/syscons/syscons.h"

// Carries out a terminal's mode and video commands. sc_vid_ioctl finds the terminal and sends each
// command to a helper or to the adapter's ioctl; change_mode and switch_mode_cmd both end in
// sc_set_text_mode or sc_set_graphics_mode. Those two check the request, clean up, then rewrite
// the terminal's fields while SCR_UNKNOWN_MODE is set, and call set_mode just for the shown
// terminal, so a hidden one merely records its new mode. Commands not recognised here return
// ENOIOCTL_SC.
#define KDSETMODE 0x20004b0au
#define KDGETMODE 0x40044b09u
#define KDSBORDER 0x20004b0du
#define SW_MODE_BASE 0x20005300u
#define CONS_GET 0x40046302u
#define CONS_CURRENT 0x40046301u
#define CONS_CURRENTADP 0x40046364u
// The upper half of a command holds its argument size, so one request with three record sizes
// makes three commands: 0xa4 is 164 bytes, 0x58 is 88 and 0x30 is 48.
#define CONS_ADPINFO 0xc0a46365u
#define CONS_ADPINFO_88 0xc0586365u
#define CONS_ADPINFO_48 0xc0306365u
#define CONS_MODEINFO 0xc0a46366u
#define CONS_MODEINFO_52 0xc0346366u
#define CONS_FINDMODE 0xc0a46367u
#define CONS_FINDMODE_52 0xc0346367u
#define CONS_SETWINORG 0x20006368u
#define KD_TEXT 0
#define KD_GRAPHICS 1
#define KD_TEXT1 2
#define SIGWINCH 28

// The 48-byte adapter summary of the older information command.
struct sc_adp_summary {
	int index, type, flags, crtc, window, window_size, window_gran;
	int buffer, buffer_size, initial_mode, initial_bios_mode, mode;
};
// adapter_info writes this record straight into the caller's buffer, so a field added or resized
// would no longer fit the 48-byte command.
static_assert(sizeof(struct sc_adp_summary) == 48);

static bool shown(const scr_stat *scp)
{
	return scp == scp->sc->cur_scp;
}

static video_switch_t *sw_of(const scr_stat *scp)
{
	return vidsw[scp->sc->adp->va_index];
}

// Window size in cells (text) or pixels (graphics); SIGWINCH only when it
// changed and the terminal has a foreground group.
static void update_winsize(struct tty *tp, int col, int row, int xpix, int ypix, bool pixels)
{
	if (tp == nullptr)
		return;
	struct winsize *ws = &tp->t_winsize;
	// Text modes compare and store only cells, graphics modes only pixels; the other pair keeps
	// its old values. Going from 80x25 to 80x50 signals, setting 80x25 again does not.
	bool same = pixels ? (ws->ws_xpixel == xpix && ws->ws_ypixel == ypix)
			   : (ws->ws_col == col && ws->ws_row == row);
	if (same)
		return;
	if (pixels) {
		ws->ws_xpixel = (u_short)xpix;
		ws->ws_ypixel = (u_short)ypix;
	} else {
		ws->ws_col = (u_short)col;
		ws->ws_row = (u_short)row;
	}
	if (tp->t_pgrp != nullptr) {
		PGRP_LOCK(tp->t_pgrp);
		pgsignal(tp->t_pgrp, SIGWINCH, 1);
		PGRP_UNLOCK(tp->t_pgrp);
	}
}

extern "C" int sc_set_text_mode(scr_stat *scp, struct tty *tp, int mode, int xsize, int ysize,
				int fontsize, int fontwidth)
{
	sc_softc_t *sc = scp->sc;
	video_info_t info;
	if ((*sw_of(scp)->get_info)(sc->adp, mode, &info))
		return ENODEV;
	// Zero or less asks for the mode's own value, which is how the ioctl paths call this.
	if (fontwidth <= 0)
		fontwidth = info.vi_cwidth;
	if (fontsize <= 0)
		fontsize = info.vi_cheight;
	int bit = 0;
	uint8_t *font = sc_font_image(sc, fontsize, &bit);
	// The size is snapped to that of the image found, so font_size and font agree. An image that
	// is not loaded is refused before the terminal is touched.
	fontsize = bit == 0x2 ? 8 : (bit == 0x4 ? 14 : 16);
	if (!(sc->fonts_loaded & bit))
		return EINVAL;
	// A request may use less than the mode offers but not more: 100 columns in an 80-column mode
	// become 80.
	if (xsize <= 0 || xsize > info.vi_width)
		xsize = info.vi_width;
	if (ysize <= 0 || ysize > info.vi_height)
		ysize = info.vi_height;
	int error = sc_clean_up(scp);
	if (error)
		return error;
	if (sc_render_match(scp, sc->adp->va_name, 0) == nullptr)
		return ENODEV;

	if (scp->history != nullptr)
		sc_hist_save(scp);
	// The history buffer is set up after ysize is overwritten, so the old height is kept aside for
	// it.
	int prev_ysize = scp->ysize;
	// SCR_UNKNOWN_MODE covers the whole span in which fields, buffers and adapter may disagree; it
	// is cleared only once they have all been updated.
	scp->status |= SCR_UNKNOWN_MODE | SCR_MOUSE_HIDDEN;
	scp->status &= ~(SCR_GRAPHICS | SCR_PIXEL | SCR_MOUSE_VISIBLE);
	scp->mode = mode;
	scp->xsize = xsize;
	scp->ysize = ysize;
	scp->xoff = scp->yoff = 0;
	// Counts 8 pixels per column whatever font_width is: 80x25 with a 16-line font gives 640x400.
	scp->xpixel = xsize * 8;
	scp->ypixel = ysize * fontsize;
	scp->font = font;
	scp->font_size = fontsize;
	scp->font_width = fontwidth;

	sc_alloc_scr_buffer(scp, TRUE, TRUE);
	sc_init_emulator(scp, nullptr);
	sc_alloc_cut_buffer(scp, FALSE);
	sc_alloc_history_buffer(scp, 0, prev_ysize, FALSE);
	if (shown(scp))
		set_mode(scp);
	scp->status &= ~SCR_UNKNOWN_MODE;
	update_winsize(tp, xsize, ysize, 0, 0, false);
	return 0;
}

extern "C" int sc_set_graphics_mode(scr_stat *scp, struct tty *tp, int mode)
{
	sc_softc_t *sc = scp->sc;
	video_info_t info;
	if ((*sw_of(scp)->get_info)(sc->adp, mode, &info))
		return ENODEV;
	int error = sc_clean_up(scp);
	if (error)
		return error;
	if (sc_render_match(scp, sc->adp->va_name, V_DISPLAY_GRAPHICS_KIND) == nullptr)
		return ENODEV;
	scp->status |= SCR_UNKNOWN_MODE | SCR_GRAPHICS | SCR_MOUSE_HIDDEN;
	scp->status &= ~(SCR_PIXEL | SCR_MOUSE_VISIBLE);
	scp->mode = mode;
	scp->xoff = scp->yoff = 0;
	scp->xpixel = info.vi_width;
	scp->ypixel = info.vi_height;
	scp->font = nullptr;
	// A zero size also makes vga_txtmouse return before it divides by it.
	scp->font_size = 0;
	scp->mouse_xpos = (int16_t)(scp->xpixel / 2);
	scp->mouse_ypos = (int16_t)(scp->ypixel / 2);
	sc_init_emulator(scp, nullptr);
	if (shown(scp))
		set_mode(scp);
	scp->status &= ~SCR_UNKNOWN_MODE;
	update_winsize(tp, 0, 0, info.vi_width, info.vi_height, true);
	return 0;
}

extern "C" int sc_set_pixel_mode(scr_stat *, struct tty *, int, int, int, int)
{
	// Raster text modes are not offered.
	return ENODEV;
}

static bool in_list(u_int m, const u_int *list, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (list[i] == m)
			return true;
	return false;
}

static const u_int text_modes[] = {0,  1,  2,  3,  7,  19, 20, 21, 22,  23,  24,  25,  30,
				   31, 32, 33, 34, 35, 40, 41, 42, 43, 44, 45, 46, 47, 48,
				   49, 112, 113, 200, 201, 202, 203, 204};
static const u_int graphics_modes[] = {4, 5, 6, 13, 14, 16, 18, 26, 27, 28, 37};
// These reach the adapter from the shown terminal only. A hidden one gets ENODEV, since the
// adapter is then in use by another terminal.
static const u_long shown_only[] = {
    0x40044608u, 0x4004461cu, 0x4004466fu, 0x4008466du, 0x40184600u, 0x40584606u,
    0x80044607u, 0x8004461au, 0x8004461bu, 0x80044670u, 0x8008466eu, 0x80144603u,
    0x80144604u, 0x80184671u, 0x80184672u, 0x802c4618u, 0xc02c4619u, 0x4004466bu,
    0x80044673u};

static int adp_ioctl(scr_stat *scp, u_long cmd, caddr_t data)
{
	return (*sw_of(scp)->ioctl)(scp->sc->adp, cmd, data);
}

static int display_mode(scr_stat *scp, int value)
{
	sc_softc_t *sc = scp->sc;
	switch (value) {
	case KD_GRAPHICS: {
		int error = sc_clean_up(scp);
		// SCR_UNKNOWN_MODE stays set until KD_TEXT, KD_TEXT1 or a mode change clears it.
		// SCR_GRAPHICS is not set, so the way back to text is not refused.
		if (error == 0)
			scp->status |= SCR_UNKNOWN_MODE | SCR_MOUSE_HIDDEN;
		return error;
	}
	case KD_TEXT:
		// Set by sc_set_graphics_mode; such a terminal has to go through sc_set_text_mode to get
		// back to text.
		if (scp->status & SCR_GRAPHICS)
			return EINVAL;
		(*sw_of(scp)->load_palette)(sc->adp, sc->palette);
		(*sw_of(scp)->set_hw_cursor)(sc->adp, -1, -1);
		[[fallthrough]];
	case KD_TEXT1: {
		if (scp->status & SCR_GRAPHICS)
			return EINVAL;
		int error = sc_clean_up(scp);
		if (error)
			return error;
		scp->status |= SCR_UNKNOWN_MODE | SCR_MOUSE_HIDDEN;
		if (shown(scp))
			set_mode(scp);
		sc_clear_screen(scp);
		scp->status &= ~SCR_UNKNOWN_MODE;
		return 0;
	}
	}
	return EINVAL;
}

static int adapter_info(scr_stat *scp, u_long cmd, caddr_t data)
{
	video_adapter_t *adp = scp->sc->adp;
	int first = *(int *)data;
	// A negative index means the terminal's own adapter; 0 and up selects one by number.
	if (first >= 0) {
		adp = vid_get_adapter(first);
		if (adp == nullptr)
			return ENODEV;
	}
	if (cmd == CONS_ADPINFO_48) {
		auto *s = reinterpret_cast<struct sc_adp_summary *>(data);
		s->index = adp->va_index;
		s->type = adp->va_type;
		s->flags = adp->va_flags;
		s->crtc = adp->va_crtc_addr;
		s->window = (int)adp->va_window;
		s->window_size = (int)adp->va_window_size;
		s->window_gran = (int)adp->va_window_gran;
		s->buffer = (int)adp->va_buffer;
		s->buffer_size = (int)adp->va_buffer_size;
		s->initial_mode = adp->va_initial_mode;
		s->initial_bios_mode = adp->va_initial_bios_mode;
		s->mode = adp->va_mode;
		return 0;
	}
	video_adapter_info_t info;
	caddr_t buf = cmd == CONS_ADPINFO_88 ? (caddr_t)&info : data;
	// The adapter's ioctl works on a full record, larger than the caller's 88 bytes, so it gets a
	// local one. The caller's bytes are copied in as well, because they carry the index.
	if (cmd == CONS_ADPINFO_88) {
		bzero(&info, sizeof(info));
		bcopy(data, &info, 88);
	}
	int error = (*vidsw[adp->va_index]->ioctl)(adp, FBIO_ADPINFO, buf);
	if (error == 0 && cmd == CONS_ADPINFO_88)
		bcopy(&info, data, 88);
	return error;
}

// A 52-byte mode record carried in a 164-byte one.
static int mode_info_short(scr_stat *scp, u_long fbcmd, caddr_t data)
{
	video_info_t info;
	bzero(&info, sizeof(info));
	bcopy(data, &info, 52);
	int error = adp_ioctl(scp, fbcmd, (caddr_t)&info);
	// On failure the caller's record stays as it was.
	if (error == 0)
		bcopy(&info, data, 52);
	return error;
}

static int change_mode(scr_stat *scp, struct tty *tp, int mode)
{
	if (!(scp->sc->adp->va_flags & V_ADP_MODECHANGE))
		return ENODEV;
	video_info_t info;
	int error = (*sw_of(scp)->get_info)(scp->sc->adp, mode, &info);
	if (error)
		return error;
	// The mode's own flags pick the path here; switch_mode_cmd goes by its tables instead.
	if (info.vi_flags & V_INFO_GRAPHICS)
		return sc_set_graphics_mode(scp, tp, mode);
	return sc_set_text_mode(scp, tp, mode, 0, 0, 0, 0);
}

static int switch_mode_cmd(scr_stat *scp, struct tty *tp, u_long cmd)
{
	// The low byte is the mode number: 0x20005318 gives 24, a text mode, and 0x2000530d gives 13,
	// a graphics one.
	u_int m = (u_int)(cmd - SW_MODE_BASE);
	bool text = in_list(m, text_modes, sizeof(text_modes) / sizeof(text_modes[0]));
	bool graphics = in_list(m, graphics_modes, sizeof(graphics_modes) / sizeof(graphics_modes[0]));
	if (!text && !graphics)
		return ENOIOCTL_SC;
	if (!(scp->sc->adp->va_flags & V_ADP_MODECHANGE))
		return ENODEV;
	if (text)
		return sc_set_text_mode(scp, tp, (int)m, 0, 0, 0, 0);
	return sc_set_graphics_mode(scp, tp, (int)m);
}

extern "C" int sc_vid_ioctl(struct tty *tp, u_long cmd, caddr_t data, int, struct thread *)
{
	scr_stat *scp = sc_tty_screen(tp);
	if (scp == nullptr)
		return ENOIOCTL_SC;
	if (scp->sc->adp == nullptr)
		return ENODEV;
	int *ip = reinterpret_cast<int *>(data);
	switch (cmd) {
	case KDSETMODE:
		return display_mode(scp, *ip);
	case KDGETMODE:
		*ip = 0;
		*(u_char *)data = SCR_SHOWS_GRAPHICS(scp) ? 1 : 0;
		return 0;
	case KDSBORDER:
		// Only the low byte is kept, so 0x107 stores 7. A hidden terminal records the colour
		// without touching the adapter.
		scp->border = (uint8_t)*ip;
		if (shown(scp))
			sc_set_border(scp, scp->border);
		return 0;
	case FBIO_SETMODE:
		return change_mode(scp, tp, *ip);
	case FBIO_GETMODE:
	case CONS_GET:
		*ip = scp->mode;
		return 0;
	case FBIO_ADAPTER:
	case CONS_CURRENTADP:
		return adp_ioctl(scp, FBIO_ADAPTER, data);
	case FBIO_ADPTYPE:
	case CONS_CURRENT:
		return adp_ioctl(scp, FBIO_ADPTYPE, data);
	case FBIO_ADPINFO:
	case CONS_ADPINFO:
	case CONS_ADPINFO_88:
	case CONS_ADPINFO_48:
		return adapter_info(scp, cmd, data);
	case FBIO_MODEINFO:
	case CONS_MODEINFO:
		return adp_ioctl(scp, FBIO_MODEINFO, data);
	case CONS_MODEINFO_52:
		return mode_info_short(scp, FBIO_MODEINFO, data);
	case FBIO_FINDMODE:
	case CONS_FINDMODE:
		return adp_ioctl(scp, FBIO_FINDMODE, data);
	case CONS_FINDMODE_52:
		return mode_info_short(scp, FBIO_FINDMODE, data);
	case CONS_SETWINORG:
	case FBIO_SETWINORG:
		return shown(scp) ? adp_ioctl(scp, FBIO_SETWINORG, data) : ENODEV;
	}
	for (u_long c : shown_only)
		if (cmd == c)
			return shown(scp) ? adp_ioctl(scp, cmd, data) : ENODEV;
	// Numbers in this range that are in neither mode table still come back as ENOIOCTL_SC.
	if (cmd >= SW_MODE_BASE && cmd <= SW_MODE_BASE + 0xff)
		return switch_mode_cmd(scp, tp, cmd);
	return ENOIOCTL_SC;
}
