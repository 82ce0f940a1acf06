// Syscons units: their set-up (the kernel console's on static storage
// before allocation works) and attach with the nodes "ttyv%r" and
// "consolectl", the nodes' terminal entries and the kernel-console hooks.
// The nodes' device switch names the ioctls (scioctl.cc), so this sits
// above them and the core (syscons.cc).
//
// Everything runs under Giant (the device switch asks for it); the console
// hooks may also run from the debugger or panic, so they test the unit's
// busy counters instead of waiting.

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

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define SC_BUFFER_BYTES 60000
// Room for 200 columns by 150 rows at two bytes a cell; first_screen cuts the row count for
// anything larger.
static_assert(SC_BUFFER_BYTES == 200 * 150 * 2);

extern "C" {
void *kernel_console_ts;
struct cdev *main_devs[SC_VTYS];
}

static uint16_t sc_buffer[SC_BUFFER_BYTES / 2];
static uint8_t font_8[256 * 8];
static uint8_t font_14[256 * 14];
static uint8_t font_16[256 * 16];
// The BIOS values are read once, by the first scinit call, whichever unit that is for.
static bool init_done;

static d_open_t scopen;
static d_close_t scclose;
static d_read_t scread;
extern "C" d_ioctl_t scioctl;
static d_mmap_t scmmap;

static struct cdevsw sc_cdevsw = {
    D_VERSION, D_TTY | D_NEEDGIANT, "sc", scopen, nullptr, scclose, scread,
    ttywrite, scioctl, ttypoll, scmmap, nullptr, nullptr, ttykqfilter, nullptr,
    nullptr, 0, 0, 0, nullptr, {}, {}, 0, nullptr};

static void scinit(int unit, int flags);
static void scterm(int unit, int flags);
static void scmeminit(void *arg);
static void scshutdown(void *arg, int howto);
extern "C" void scstart_tp(struct tty *tp);

// --- Lookup --------------------------------------------------------------------

extern "C" int scdevtounit(struct cdev *dev)
{
	// Minor numbers run through the units in blocks of SC_VTYS, so division gives the unit.
	// "consolectl" has a number of its own and stands for the console's unit, or -1 while there is
	// no console.
	int vty = minor(dev);
	if (vty == SC_CONSOLECTL)
		return sc_console != nullptr ? sc_console->sc->unit : -1;
	if (vty < 0 || vty >= SC_VTYS * sc_max_unit())
		return -1;
	return vty / SC_VTYS;
}

extern "C" int scvidprobe(int unit, int flags __unused, int cons)
{
	(void)cons;   // the VGA driver probes the same way either way
	vid_configure(0);
	return vid_find_adapter("*", unit) >= 0;
}

extern "C" int sckbdprobe(int unit, int flags __unused, int cons)
{
	// The console probe asks the keyboard drivers for a probe only; the ordinary one passes no
	// such limit.
	kbd_configure(cons ? KB_CONF_PROBE_ONLY : 0);
	return kbd_find_keyboard("*", unit) >= 0;
}

// The adapter's kind, with the monochrome EGA and VGA told apart.
const char *adapter_name(video_adapter_t *adp)
{
	if (!(adp->va_flags & V_ADP_COLOR)) {
		if (adp->va_type == KD_EGA)
			return "EGA (mono)";
		if (adp->va_type == KD_VGA)
			return "VGA (mono)";
	}
	return adapter_name(adp->va_type);
}

// --- Unit set-up ---------------------------------------------------------------

extern "C" sc_softc_t *sc_get_softc(int unit, int flags);

// Copies the adapter's loaded font into the buffer for its height and notes which one in
// fonts_loaded. Heights below 14 use the 8-row buffer, 14 and 15 the 14-row one, and the rest the
// 16-row one.
static void save_fonts(sc_softc_t *sc, scr_stat *scp)
{
	video_adapter_t *adp = sc->adp;
	sc->fonts_loaded = 0;
	if (!(adp->va_flags & V_ADP_FONT) || scp->font_size <= 0)
		return;
	video_switch_t *sw = vidsw[adp->va_index];
	if (scp->font_size < 14) {
		(*sw->save_font)(adp, 0, 8, 8, sc->font_8, 0, 256);
		sc->fonts_loaded = 0x2;
	} else if (scp->font_size < 16) {
		(*sw->save_font)(adp, 0, 14, 8, sc->font_14, 0, 256);
		sc->fonts_loaded = 0x4;
	} else {
		(*sw->save_font)(adp, 0, 16, 8, sc->font_16, 0, 256);
		sc->fonts_loaded = 0x8;
	}
	(*sw->show_font)(adp, 0);
}

static void make_vty(sc_softc_t *sc, int i);

// Makes the unit's first terminal. The kernel console uses static storage because malloc may not
// work yet; other units allocate theirs and may sleep.
static scr_stat *first_screen(sc_softc_t *sc, int unit, int flags)
{
	scr_stat *scp;
	if (flags & SCC_KERNEL_CONSOLE) {
		sc->dev = main_devs;
		scp = &main_console;
		init_scp(sc, sc->first_vty, scp);
		int rows = scp->ysize;
		// Cuts the rows until the cells fit the static buffer: 240 columns by 170 rows would need
		// 81600 bytes, so the rows become 30000 / 240 = 125. The text buffer must be set up after
		// this, with the reduced height.
		if ((size_t)scp->xsize * rows * 2 > sizeof(sc_buffer))
			rows = (int)(sizeof(sc_buffer) / 2 / (size_t)scp->xsize);
		scp->ysize = rows;
		sc_vtb_init(&scp->vtb, VTB_MEMORY, scp->xsize, scp->ysize, sc_buffer, FALSE);
		if (sc_init_emulator(scp, "*"))
			sc_init_emulator(scp, "*");
		if (scp->tsw != nullptr)
			(*scp->tsw->te_default_attr)(scp, kernel_default.std_color,
						     kernel_default.rev_color);
		return scp;
	}
	sc->dev = static_cast<struct cdev **>(
	    malloc(sizeof(struct cdev *) * SC_VTYS, M_SYSCONS, M_WAITOK | M_ZERO));
	make_vty(sc, 0);
	scp = alloc_scp(sc, sc->first_vty);
	sc->dev[0]->si_drv1 = scp;
	(void)unit;
	return scp;
}

// Runs twice for the console's unit, first from sccninit and again from sc_attach_unit. Devices
// are released and allocated afresh each time, but if the adapter is the same the second run stops
// before it rebuilds the screen.
static void scinit(int unit, int flags)
{
	if (!init_done) {
		sc_get_bios_values(&bios_value);
		init_done = true;
	}
	sc_softc_t *sc = sc_get_softc(unit, flags & SCC_KERNEL_CONSOLE);
	if (sc == nullptr)
		return;
	// Kept for the comparison after allocation, since sc->adp is cleared on the way.
	video_adapter_t *old_adp = sc->adp;
	if (sc->adapter >= 0) {
		vid_release(sc->adp, &sc->adapter);
		sc->adapter = -1;
		sc->adp = nullptr;
	}
	if (sc->keyboard >= 0) {
		kbd_release(sc->kbd, &sc->keyboard);
		sc->keyboard = -1;
		sc->kbd = nullptr;
	}
	sc->adapter = vid_allocate("*", unit, &sc->adapter);
	sc->adp = vid_get_adapter(sc->adapter);
	sc->keyboard = sc_allocate_keyboard(sc, sc->unit);
	sc->kbd = kbd_get_keyboard(sc->keyboard);
	if (sc->adp == nullptr)
		return;
	if ((sc->flags & SCU_INIT_DONE) && sc->adp == old_adp)
		return;

	video_adapter_t *adp = sc->adp;
	video_switch_t *sw = vidsw[adp->va_index];
	sc->initial_mode = adp->va_initial_mode;
	if (flags & SCC_KERNEL_CONSOLE) {
		sc->font_8 = font_8;
		sc->font_14 = font_14;
		sc->font_16 = font_16;
	} else if (sc->font_8 == nullptr) {
		sc->font_8 = static_cast<uint8_t *>(malloc(sizeof(font_8), M_SYSCONS, M_WAITOK));
		sc->font_14 = static_cast<uint8_t *>(malloc(sizeof(font_14), M_SYSCONS, M_WAITOK));
		sc->font_16 = static_cast<uint8_t *>(malloc(sizeof(font_16), M_SYSCONS, M_WAITOK));
	}
	// The hardware cursor's place is read before the cursor is hidden with -1, -1; the first
	// terminal takes over from there.
	int col = 0, row = 0;
	(*sw->read_hw_cursor)(adp, &col, &row);
	(*sw->set_hw_cursor)(adp, -1, -1);

	// first_screen numbers its terminal from first_vty, so this must come before it.
	sc->first_vty = unit * SC_VTYS;
	sc->vtys = SC_VTYS;
	scr_stat *scp = first_screen(sc, unit, flags);

	sc->cur_scp = scp;
	sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, scp->xsize, scp->ysize,
		    (void *)adp->va_window, FALSE);
	// Copies what is already on the display into the terminal's own buffer, so the text printed
	// before this point stays visible.
	if (SCR_IN_TEXT(scp))
		sc_vtb_copy(&scp->scr, 0, &scp->vtb, 0, scp->xsize * scp->ysize);

	// A column off the screen becomes 0, while a row is held to the nearest edge. The row limit
	// also matters when first_screen has cut the height.
	scp->xpos = col < scp->xsize && col >= 0 ? col : 0;
	scp->ypos = row < 0 ? 0 : (row > scp->ysize - 1 ? scp->ysize - 1 : row);
	scp->cursor_pos = scp->cursor_oldpos = scp->ypos * scp->xsize + scp->xpos;

	int fs = scp->font_size;
	int end = bios_value.cursor_end, start = bios_value.cursor_start;
	sc->dflt_curs_attr.base = end < fs ? fs - end - 1 : 0;
	sc->dflt_curs_attr.height = end - start + 1 < fs ? end - start + 1 : fs;
	sc->dflt_curs_attr.flags = 0;
	sc->curs_attr = sc->dflt_curs_attr;
	scp->dflt_curs_attr = scp->curr_curs_attr = sc->curs_attr;

	sc_mouse_centre(scp);
	if (!SCR_SHOWS_GRAPHICS(scp)) {
		sc_set_cursor_image(scp);
		sc_draw_cursor_image(scp);
	}
	save_fonts(sc, scp);
	(*sw->save_palette)(adp, sc->palette);

	// The maps start as identity, each code standing for itself. Doing this only once keeps a map
	// loaded later if scinit runs again.
	if (!(sc->flags & SCU_INIT_DONE)) {
		for (int i = 0; i < 256; i++)
			sc->scr_map[i] = sc->scr_rmap[i] = (uint8_t)i;
		sc->flags |= SCU_INIT_DONE;
	}
}

static void scterm(int unit, int flags)
{
	sc_softc_t *sc = sc_get_softc(unit, flags & SCC_KERNEL_CONSOLE);
	if (sc == nullptr)
		return;
	if (sc->adapter >= 0)
		vid_release(sc->adp, &sc->adapter);
	if (sc->keyboard >= 0)
		kbd_release(sc->kbd, &sc->keyboard);
	scr_stat *scp = sc->cur_scp;
	if (sc->dev != nullptr && sc->dev[0] != nullptr)
		scp = sc_get_stat(sc->dev[0]);
	// The emulator lets go first and clears ts if it was static storage, so what remains can go to
	// free, provided allocation has started.
	if (scp != nullptr && scp->tsw != nullptr) {
		(*scp->tsw->te_term)(scp, &scp->ts);
		if (scp->ts != nullptr && sc_malloc)
			free(scp->ts, M_SYSCONS);
		scp->ts = nullptr;
	}
	// The console's device array and fonts are static, so only another unit's are freed.
	if (!(flags & SCC_KERNEL_CONSOLE)) {
		free(sc->dev, M_SYSCONS);
		free(sc->font_8, M_SYSCONS);
		free(sc->font_14, M_SYSCONS);
		free(sc->font_16, M_SYSCONS);
	}
	bzero(sc, sizeof(*sc));
	// After the bzero both indexes would be 0, a valid device number; -1 is what scinit and this
	// function take to mean none.
	sc->keyboard = -1;
	sc->adapter = -1;
}

static void scmeminit(void *)
{
	// Both the SYSINIT entry and sc_attach_unit call this, and whichever comes second finds the
	// work done.
	if (sc_malloc)
		return;
	sc_malloc = true;
	// The console leaves the static buffer; if the buffer cannot be had
	// it stays on the static one.
	if (sc_console != nullptr) {
		sc_alloc_scr_buffer(sc_console, FALSE, FALSE);
		sc_alloc_cut_buffer(sc_console, FALSE);
		sc_alloc_history_buffer(sc_console, 0, sc_console->ysize, FALSE);
	}
}
SYSINIT(sc_mem, SI_SUB_KMEM, SI_ORDER_ANY, scmeminit, nullptr);

// --- Terminal devices ------------------------------------------------------------

static void scstart(struct tty *tp)
{
	scstart_tp(tp);
}

extern "C" void scstart_tp(struct tty *tp)
{
	scr_stat *scp = sc_get_stat(tp->t_dev);
	// Output stays queued while the terminal is scroll-locked or its shown screen is blinking;
	// restarting it later is up to the code that ends that state.
	if (scp == nullptr || (scp->status & SLKED) ||
	    (is_shown(scp) && scp->sc->blink_in_progress))
		return;
	if (tp->t_state & (TS_TIMEOUT | TS_BUSY | TS_TTSTOP))
		return;
	// TS_BUSY makes a nested call return at the test above, so two loops do not drain the same
	// queue.
	tp->t_state |= TS_BUSY;
	u_char buf[128];
	while (tp->t_outq.c_cc > 0) {
		// Takes at most 128 bytes a turn: 300 queued bytes go out as 128, 128 and 44. An escape
		// sequence may be cut between turns, which the emulator's saved state allows for.
		int len = q_to_b(&tp->t_outq, (char *)buf, (int)sizeof(buf));
		if (len <= 0)
			break;
		sc_puts(scp, buf, len);
	}
	tp->t_state &= ~TS_BUSY;
	ttwwakeup(tp);
}

// Links the node and its terminal both ways: scstart_tp finds the screen through t_dev, and scopen
// finds the tty through si_tty.
static struct tty *sc_alloc_tty(struct cdev *dev)
{
	struct tty *tp = ttyalloc();
	ttyinitmode(tp, 1, 0);
	tp->t_oproc = scstart;
	tp->t_param = scparam;
	tp->t_stop = nottystop;
	tp->t_dev = dev;
	dev->si_tty = tp;
	return tp;
}

// Creates the node and its tty but no screen; scopen allocates that on first use, so terminals
// nobody opens cost little memory.
static void make_vty(sc_softc_t *sc, int i)
{
	int minor_nr = sc->unit * SC_VTYS + i;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
	struct cdev *dev = make_dev(&sc_cdevsw, minor_nr, 0, 0, 0600, "ttyv%r", minor_nr);
#pragma GCC diagnostic pop
	sc->dev[i] = dev;
	if (dev != nullptr)
		sc_alloc_tty(dev);
}

static int scopen(struct cdev *dev, int flag __unused, int, struct thread *td)
{
	int unit = scdevtounit(dev);
	sc_softc_t *sc = unit < 0 ? nullptr
				   : sc_get_softc(unit, unit == sc_console_unit
							     ? SCC_KERNEL_CONSOLE : 0);
	struct tty *tp = dev->si_tty;
	if (sc == nullptr || tp == nullptr)
		return ENXIO;
	if (tp->t_state & TS_ISOPEN) {
		// An exclusively opened terminal turns others away unless they hold the root privilege.
		if ((tp->t_state & TS_XCLUDE) && priv_check(td, PRIV_ROOT) != 0)
			return EBUSY;
	} else {
		// Only a first open loads the initial settings; a later one leaves what the current users
		// have set. The erase character comes from the keymap's entry for key 14, so the termios
		// copy must precede it.
		tp->t_termios = tp->t_init_in;
		if (sc->kbd != nullptr && sc->kbd->kb_keymap != nullptr)
			tp->t_cc[VERASE] = sc->kbd->kb_keymap->key[14].map[0];
		scparam(tp, &tp->t_termios);
		ttyld_modem(tp, 1);
	}
	int error = ttyld_open(tp, dev);
	scr_stat *scp = sc_get_stat(dev);
	if (scp == nullptr) {
		scp = alloc_scp(sc, minor(dev));
		dev->si_drv1 = scp;
	}
	// The size is filled in only while both fields are 0, so one set by a program is kept.
	if (tp->t_winsize.ws_col == 0 && tp->t_winsize.ws_row == 0) {
		tp->t_winsize.ws_col = (u_short)scp->xsize;
		tp->t_winsize.ws_row = (u_short)scp->ysize;
	}
	return error;
}

static int scclose(struct cdev *dev, int flag, int, struct thread *)
{
	struct tty *tp = dev->si_tty;
	// "consolectl" borrows the console's screen, so closing it must not reset that terminal's
	// owner, switching mode or keyboard.
	if (minor(dev) != SC_CONSOLECTL) {
		scr_stat *scp = sc_get_stat(dev);
		if (scp != nullptr) {
			// Any shown terminal of the console's unit may have
			// taken the console from the kernel (signal_vt_acq).
			if (is_shown(scp))
				console_available(scp->sc, TRUE);
			// A switch this terminal's owner was holding up goes
			// through: nobody is left to answer for it.
			int s = 0;
			finish_vt_rel(scp, TRUE, &s);
			finish_vt_acq(scp);
			scp->status &= ~(SCR_WAIT_REL | SCR_WAIT_ACQ);
			scp->pid = 0;
			scp->proc = nullptr;
			scp->smode.mode = 0;
			scp->kbd_mode = K_XLATE;
			// The keyboard is shared by the unit's terminals, so its mode is changed only if this
			// one is on display; a hidden terminal just keeps K_XLATE in kbd_mode.
			if (is_shown(scp) && scp->sc->kbd != nullptr) {
				int mode = K_XLATE;
				(*kbdsw[scp->sc->kbd->kb_index]->ioctl)(scp->sc->kbd, KDSKBMODE,
									(caddr_t)&mode);
			}
		}
	}
	ttyld_close(tp, flag);
	tty_close(tp);
	return 0;
}

static int scread(struct cdev *dev, struct uio *uio, int flag)
{
	if (!sc_saver_keybonly)
		sc_touch_scrn_saver();
	return ttyread(dev, uio, flag);
}

static int scmmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int nprot)
{
	scr_stat *scp = sc_get_stat(dev);
	// Display memory holds the shown terminal's picture, so a mapping request through another one
	// is refused.
	if (scp == nullptr || !is_shown(scp))
		return -1;
	vm_offset_t pa = 0;
	int error = (*vidsw[scp->sc->adp->va_index]->mmap)(scp->sc->adp, offset, &pa, nprot);
	if (error == 0)
		*paddr = (vm_paddr_t)pa;
	return error;
}

extern "C" void sc_puts(scr_stat *scp, u_char *buf, int len)
{
	if (scp->tsw != nullptr)
		(*scp->tsw->te_puts)(scp, buf, len);
	// delayed_next_scr holds the terminal's number plus one, so 0 can mean none: a value of 3
	// switches to terminal 2. The request is looked at after the text is written.
	if (scp->sc->delayed_next_scr)
		sc_switch_scr(scp->sc, (u_int)(scp->sc->delayed_next_scr - 1));
}

// --- Attaching a unit --------------------------------------------------------------

static void print_unit(sc_softc_t *sc, scr_stat *scp, int flags)
{
	printf("%s%d: %s <%d virtual consoles, flags=0x%x>\n", "sc", sc->unit,
	       adapter_name(sc->adp), sc->vtys, flags);
	if (!bootverbose)
		return;
	printf("%s%d:", "sc", sc->unit);
	if (sc->adapter >= 0)
		printf(" fb%d", sc->adapter);
	if (sc->keyboard >= 0)
		printf(", kbd%d", sc->keyboard);
	if (scp->tsw != nullptr)
		printf(", terminal emulator: %s (%s)", scp->tsw->te_name, scp->tsw->te_desc);
	printf("\n");
}

extern "C" int sc_attach_unit(int unit, int flags)
{
	if (unit == sc_console_unit) {
		flags |= SCC_KERNEL_CONSOLE;
		// Allocation must be marked as ready before the console's state is duplicated below.
		scmeminit(nullptr);
		scinit(unit, flags);
		scr_stat *con = sc_console;
		if (con != nullptr && con->tsw != nullptr && con->tsw->te_size > 0) {
			// Kernel output keeps its colours in this state; the
			// terminal gets a copy in the user's.
			kernel_console_ts = con->ts;
			con->ts = malloc(con->tsw->te_size, M_SYSCONS, M_WAITOK);
			// The copy comes before the new default colours, which then change the terminal's
			// state alone and leave the kernel's as it was.
			bcopy(kernel_console_ts, con->ts, con->tsw->te_size);
			(*con->tsw->te_default_attr)(con, user_default.std_color,
						     user_default.rev_color);
		}
	} else {
		flags &= ~SCC_KERNEL_CONSOLE;
		scinit(unit, flags);
	}
	sc_softc_t *sc = sc_get_softc(unit, flags & SCC_KERNEL_CONSOLE);
	if (sc == nullptr || sc->adp == nullptr)
		return ENXIO;
	sc->config = flags;
	// The first terminal of a further unit was already made by first_screen, so it can be looked
	// up through its node.
	scr_stat *scp = (flags & SCC_KERNEL_CONSOLE) ? &main_console : sc_get_stat(sc->dev[0]);
	if (sc_console == nullptr)
		sc_console = scp;
	if (!SCR_SHOWS_GRAPHICS(scp)) {
		sc_set_cursor_image(scp);
		sc_draw_cursor_image(scp);
	}
	scrn_timer(sc);
	if (sc->kbd != nullptr) {
		int mode = scp->kbd_mode;
		(*kbdsw[sc->kbd->kb_index]->ioctl)(sc->kbd, KDSKBMODE, (caddr_t)&mode);
		update_kbd_state(scp, scp->status, LOCK_MASK);
	}
	print_unit(sc, scp, flags);
	if (flags & SCC_KERNEL_CONSOLE)
		EVENTHANDLER_REGISTER(shutdown_pre_sync, scshutdown, nullptr,
				      SHUTDOWN_PRI_DEFAULT);
	for (int i = 0; i < sc->vtys; i++) {
		// Skips nodes that exist already, such as the first one of a unit that is not the console.
		if (sc->dev[i] != nullptr)
			continue;
		make_vty(sc, i);
		if (i == 0 && (flags & SCC_KERNEL_CONSOLE) && sc->dev[0] != nullptr)
			sc->dev[0]->si_drv1 = &main_console;
	}
	struct cdev *ctl = make_dev(&sc_cdevsw, SC_CONSOLECTL, 0, 0, 0600, "consolectl");
	if (ctl != nullptr) {
		struct tty *tp = sc_alloc_tty(ctl);
		sc_console_tty = tp;
		ttyconsolemode(tp, 0);
		// Opening "consolectl" thus finds a screen ready and does not allocate one.
		ctl->si_drv1 = sc_console;
	}
	return 0;
}

extern "C" int sc_probe_unit(int unit, int flags)
{
	if (!scvidprobe(unit, flags, FALSE)) {
		if (bootverbose)
			printf("%s%d: no video adapter found.\n", "sc", unit);
		return ENXIO;
	}
	// The result is ignored, so a unit without a keyboard still attaches.
	sckbdprobe(unit, flags, FALSE);
	return 0;
}

// --- Console hooks --------------------------------------------------------------------

static void sccnprobe(struct consdev *cp)
{
	int unit, flags;
	cp->cn_pri = (int16_t)sc_get_cons_priority(&unit, &flags);
	// CN_DEAD tells the console code not to pick this device; it is also the answer when no video
	// adapter turns up.
	if (cp->cn_pri == CN_DEAD)
		return;
	if (!scvidprobe(unit, flags, TRUE)) {
		cp->cn_pri = CN_DEAD;
		return;
	}
	sckbdprobe(unit, flags, TRUE);
	strlcpy(cp->cn_name, "consolectl", sizeof(cp->cn_name));
}

static void sccninit(struct consdev *cp)
{
	int unit, flags;
	sc_get_cons_priority(&unit, &flags);
	scinit(unit, flags | SCC_KERNEL_CONSOLE);
	// Without an adapter sc_console stays null, and the input and output hooks test for that.
	if (main_softc.adp == nullptr)
		return;
	sc_console_unit = unit;
	sc_console = &main_console;
	sc_consptr = cp;
}

static void sccnterm(struct consdev *)
{
	if (sc_console_unit < 0)
		return;
	scterm(sc_console_unit, SCC_KERNEL_CONSOLE);
	sc_console_unit = -1;
	sc_console = nullptr;
}

// A function key's string read through the console, handed out a byte
// per call.
static struct {
	u_char str[16];
	uint8_t len;
	// Next byte to hand out; nothing is pending once it reaches len.
	int index;
} fkey_pending;

static int sccngetch(u_int flags)
{
	sc_touch_scrn_saver();
	if (sc_console == nullptr)
		return -1;
	scr_stat *scp = sc_console->sc->cur_scp;
	sccnupdate(scp);
	// The rest of an earlier string goes out before the keyboard is asked again, or a new key
	// would land in the middle of it.
	if (fkey_pending.index < fkey_pending.len)
		return fkey_pending.str[fkey_pending.index++];
	sc_softc_t *sc = scp->sc;
	keyboard_t *kbd = sc->kbd;
	if (kbd == nullptr)
		return -1;
	keyboard_switch_t *sw = kbdsw[kbd->kb_index];
	(*sw->enable)(kbd);
	int saved = scp->kbd_mode;
	int mode = K_XLATE;
	// The keyboard is read by polling and in translated mode, whatever mode the terminal had. The
	// saved mode is put back in both kbd_mode and the driver before the result is examined, so the
	// early returns below need no clean-up.
	scp->kbd_mode = K_XLATE;
	kbd_cmd(kbd, KDSKBMODE, &mode);
	(*sw->poll)(kbd, TRUE);
	int c = scgetc(sc, SCGETC_CN | flags);
	(*sw->poll)(kbd, FALSE);
	scp->kbd_mode = saved;
	kbd_cmd(kbd, KDSKBMODE, &saved);
	(*sw->disable)(kbd);
	if (c >= 0 && c < 0x100)
		return c;
	if ((c & ~0xff) != FKEY)
		return -1;
	size_t len = 0;
	u_char *cp = (*sw->get_fkeystr)(kbd, KEYCHAR(c), &len);
	if (cp == nullptr || len == 0)
		return c;
	if (len > sizeof(fkey_pending.str))
		len = sizeof(fkey_pending.str);
	bcopy(cp, fkey_pending.str, len);
	fkey_pending.len = (uint8_t)len;
	// The first byte is returned right here, so the next call starts at 1. For the three bytes ESC
	// [ A, this call gives ESC and the next two give '[' and 'A'.
	fkey_pending.index = 1;
	return fkey_pending.str[0];
}

static int sccngetc(struct consdev *)
{
	return sccngetch(0);
}

static int sccncheckc(struct consdev *)
{
	// With SCGETC_NONBLOCK the read does not wait for a key; sccngetc uses the same path without
	// that flag.
	return sccngetch(SCGETC_NONBLOCK);
}

static void sccnputc(struct consdev *, int c)
{
	scr_stat *scp = sc_console;
	if (scp == nullptr)
		return;
	// Scroll lock would hold the message back from the live screen, so it is released first, along
	// with the keyboard's light.
	if (is_shown(scp) && (scp->status & SLKED)) {
		scp->status &= ~SLKED;
		if (scp->sc->kbd != nullptr) {
			int leds = scp->status & (CLKED | NLKED | SLKED);
			(*kbdsw[scp->sc->kbd->kb_index]->ioctl)(scp->sc->kbd, KDSKBSTATE,
								(caddr_t)&leds);
		}
		// Kernel messages are shown on the live screen.
		sc_leave_scroll_back(scp);
		scp->status |= SCR_CURSOR_ENABLED;
		sc_draw_cursor_image(scp);
		restart_output(scp);
	}
	u_char buf[1] = {(u_char)c};
	// Kernel text is parsed with its own state, so it neither takes on the user's colours nor
	// breaks into a half-finished escape sequence. The user's state goes back right after the one
	// byte.
	void *ts = scp->ts;
	if (kernel_console_ts != nullptr)
		scp->ts = kernel_console_ts;
	sc_puts(scp, buf, 1);
	scp->ts = ts;
	sccnupdate(scp);
}

static void sccndbctl(struct consdev *, int on)
{
	// Only the outermost entry brings the console to the front; nested ones find debugger above 0.
	// The switch is left out if a process controls switching on either terminal, as the debugger
	// cannot wait for its answer.
	if (on && debugger == 0 && sc_console != nullptr) {
		scrn_timer(nullptr);
		sc_softc_t *sc = sc_console->sc;
		if (!cold && sc->cur_scp->smode.mode == 0 && sc_console->smode.mode == 0) {
			sc->cur_scp->status |= SCR_MOUSE_HIDDEN;
			sc->flags &= ~SCU_VTY_LOCKED;
			// Raised for the length of the switch so that the code it calls sees the debugger as
			// active; the lasting count is made at the end.
			++debugger;
			sc_switch_scr(sc, (u_int)sc_console->index);
			--debugger;
		}
	}
	debugger += on ? 1 : -1;
}

extern "C" {
// The priority stays CN_DEAD and the name empty until sccnprobe fills them in.
struct consdev sc_consdev = {
    .cn_probe = sccnprobe,
    .cn_init = sccninit,
    .cn_term = sccnterm,
    .cn_getc = sccngetc,
    .cn_checkc = sccncheckc,
    .cn_putc = sccnputc,
    .cn_dbctl = sccndbctl,
    .cn_tty = nullptr,
    .cn_pri = CN_DEAD,
    .cn_arg = nullptr,
    .cn_unit = -1,
    .cn_flags = 0,
    .cn_name = {},
};
}
CONS_DRIVER(sc_consdev);

// Brings the console to the front so the shutdown messages can be seen, unless a process controls
// switching on the shown or the console terminal. The flag is set after the switch, so the switch
// itself still runs with it as it was.
static void scshutdown(void *, int)
{
	sc_touch_scrn_saver();
	if (!cold && sc_console != nullptr &&
	    sc_console->sc->cur_scp->smode.mode == 0 && sc_console->smode.mode == 0)
		sc_switch_scr(sc_console->sc, (u_int)sc_console->index);
	shutdown_in_progress = TRUE;
}
