// Syscons on QEMU's standard VGA (run in the "vga" boot, ktest.vga): the
// kernel console's screen keeps kernel output in its colours apart from
// the terminal's, the visual and quiet bells, the saver's idle clock and
// the speaker tone while the sound timer is held, the bell setting and the
// audible bell's pitch.

#include "sys/ktest.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kdb.h"
#include "sys/tty.h"
#include "sys/clist.h"
#include "sys/uio.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"
#include "sys/ucred.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "dev/kbd/kbdreg.h"
#include "dev/syscons/syscons.h"

static int chan;
extern struct consdev *sc_consptr;
extern "C" int scdevtounit(struct cdev *dev);
extern "C" int sc_set_graphics_mode(scr_stat *scp, struct tty *tp, int mode);
extern "C" int update_kbd_state(scr_stat *scp, int new_bits, int mask);

static bool screen_ready(void)
{
	if (ktest_getenv("ktest.vga") == nullptr || sc_console == nullptr)
		return false;
	// The VGA cases may have left the console marked as not drawing.
	main_console.status &= ~SCR_UNKNOWN_MODE;
	sc_mark_for_update(&main_console, 0);
	sc_mark_for_update(&main_console, main_console.xsize * main_console.ysize - 1);
	return true;
}

static uint16_t window_cell(int at)
{
	return main_console.scr.vtb_buffer[at];
}

// Waits up to about two seconds for cond.
template <typename F> static bool wait_for(F cond)
{
	for (int i = 0; i < 2 * hz && !cond(); i++)
		tsleep(&chan, 0, "ktsc", 1);
	return cond();
}

KTEST(vga_sc_kernel_and_user_colours)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	// The terminal's own state writes 7 on 0.
	int attr = -1;
	KT_CHECK_EQ(main_console.tsw->te_ioctl(&main_console, nullptr, SCIO_GET_ATTR,
					       (caddr_t)&attr, 0, nullptr), 0);
	KT_CHECK_EQ(attr, 0x07);
	printf("\nktest-sc-mark");
	int at = main_console.cursor_pos - 1;
	KT_CHECK_EQ(sc_vtb_getc(&main_console.vtb, at), 'k');
	KT_CHECK_EQ(sc_vtb_geta(&main_console.vtb, at), 0x0f00);
	// Shown at once, in the kernel's colours (15 on 0).
	KT_CHECK_EQ(window_cell(at) & 0xff, 'k');
	KT_CHECK_EQ(window_cell(at) & 0xff00, 0x0f00);
	printf("\n");
	// The terminal's colours are unchanged.
	KT_CHECK_EQ(main_console.tsw->te_ioctl(&main_console, nullptr, SCIO_GET_ATTR,
					       (caddr_t)&attr, 0, nullptr), 0);
	KT_CHECK_EQ(attr, 0x07);
}

KTEST(vga_sc_visual_and_quiet_bell)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = main_console.sc;
	KT_REQUIRE(wait_for([] { return main_console.start > main_console.end; }));
	int saved = sc->flags;
	scr_stat hidden = main_console;   // a terminal that is not shown
	hidden.index = 5;

	mtx_lock(&Giant);
	sc->flags |= SCU_QUIET_BELL | SCU_VISUAL_BELL;
	sc_bell(&hidden, 800, 5);
	KT_CHECK_EQ(sc->blink_in_progress, 0);

	// Shown: three steps, the first one reversed.
	uint16_t before = window_cell(0);
	sc_bell(&main_console, 800, 5);
	KT_CHECK_EQ(sc->blink_in_progress, 2);
	KT_CHECK_EQ(window_cell(0), (uint16_t)((before & 0x00ff) | sc_flip_attr(before & 0xff00)));
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return sc->blink_in_progress == 0; }));
	KT_CHECK(wait_for([&] { return window_cell(0) == before; }));

	// Not shown and not quiet: five steps on the shown screen.
	mtx_lock(&Giant);
	sc->flags &= ~SCU_QUIET_BELL;
	sc_bell(&hidden, 800, 5);
	KT_CHECK_EQ(sc->blink_in_progress, 4);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return sc->blink_in_progress == 0; }));
	sc->flags = saved;
}

// The highest count of the sound timer (i8254 counter 2) seen over many
// latched reads: in square-wave mode it counts down from its divisor.
static int timer2_highest_count(void)
{
	int hi = 0;
	for (int i = 0; i < 20000; i++) {
		outb(0x43, 0x80);
		int c = inb(0x42);
		c |= inb(0x42) << 8;
		if (c > hi)
			hi = c;
	}
	return hi;
}

static int set_bell_setting(int v)
{
	int old = 0;
	size_t len = sizeof(old);
	int error = kernel_sysctlbyname(curthread, "hw.syscons.bell", &old, &len, &v, sizeof(v),
					nullptr, 0);
	return error == 0 ? old : -1;
}

// hw.syscons.bell 0 silences both bells; the audible bell sounds the
// terminal's pitch as the sound timer's divisor, and a terminal that is
// not shown beeps an octave lower (twice the divisor). Giant is held so
// the beep's end (a callout) waits until the timer has been read.
KTEST(vga_sc_bell_setting_and_pitch)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = main_console.sc;
	KT_REQUIRE(wait_for([] { return main_console.start > main_console.end; }));
	KT_REQUIRE(wait_for([] { return (inb(0x61) & 0x03) == 0; }));
	int saved = sc->flags;
	scr_stat hidden = main_console;   // a terminal that is not shown
	hidden.index = 5;

	mtx_lock(&Giant);
	int old = set_bell_setting(0);
	KT_CHECK_EQ(old, 1);
	sc->flags = (sc->flags & ~SCU_QUIET_BELL) | SCU_VISUAL_BELL;
	sc_bell(&main_console, 800, 5);
	KT_CHECK_EQ(sc->blink_in_progress, 0);
	sc->flags &= ~SCU_VISUAL_BELL;
	sc_bell(&main_console, 800, 5);
	KT_CHECK_EQ(inb(0x61) & 0x03, 0);

	KT_CHECK_EQ(set_bell_setting(1), 0);
	sc_bell(&main_console, 800, 5);
	KT_CHECK_EQ(inb(0x61) & 0x03, 0x03);
	int shown = timer2_highest_count();
	sc_bell(&hidden, 800, 5);
	int other = timer2_highest_count();
	set_bell_setting(old < 0 ? 1 : old);
	sc->flags = saved;
	mtx_unlock(&Giant);
	KT_CHECK(shown > 700 && shown <= 800);
	KT_CHECK(other > 1400 && other <= 1600);
	KT_CHECK(wait_for([] { return (inb(0x61) & 0x03) == 0; }));
}

static int set_no_suspend_vtswitch(int v)
{
	int old = 0;
	size_t len = sizeof(old);
	int error = kernel_sysctlbyname(curthread, "hw.syscons.sc_no_suspend_vtswitch", &old,
					&len, &v, sizeof(v), nullptr, 0);
	return error == 0 ? old : -1;
}

// Suspend switches the console to terminal 0 and resume switches back to
// the one shown before; with hw.syscons.sc_no_suspend_vtswitch set both
// leave the shown terminal alone.
KTEST(vga_sc_suspend_and_resume_switch)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	devclass_t dc = devclass_find("sc");
	device_t sc_dev = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	KT_REQUIRE(sc_dev != nullptr);
	struct cdev *dev = main_softc.dev[3];
	KT_REQUIRE(dev != nullptr);
	struct thread *td = curthread;
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	auto *scp = static_cast<scr_stat *>(dev->si_drv1);
	KT_REQUIRE(scp != nullptr);
	mtx_lock(&Giant);
	sc_switch_scr(&main_softc, 3);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return main_softc.cur_scp == scp; }));

	KT_CHECK_EQ(set_no_suspend_vtswitch(0), 0);
	mtx_lock(&Giant);
	KT_CHECK_EQ(DEVICE_SUSPEND(sc_dev), 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return main_softc.cur_scp == &main_console; }));
	mtx_lock(&Giant);
	KT_CHECK_EQ(DEVICE_RESUME(sc_dev), 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return main_softc.cur_scp == scp; }));

	set_no_suspend_vtswitch(1);
	mtx_lock(&Giant);
	KT_CHECK_EQ(DEVICE_SUSPEND(sc_dev), 0);
	mtx_unlock(&Giant);
	KT_CHECK(!wait_for([&] { return main_softc.cur_scp != scp; }));
	// Shown terminal changed while suspended: resume does not go back.
	mtx_lock(&Giant);
	sc_switch_scr(&main_softc, 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return main_softc.cur_scp == &main_console; }));
	mtx_lock(&Giant);
	KT_CHECK_EQ(DEVICE_RESUME(sc_dev), 0);
	mtx_unlock(&Giant);
	KT_CHECK(!wait_for([&] { return main_softc.cur_scp != &main_console; }));
	set_no_suspend_vtswitch(0);

	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
	mtx_lock(&Giant);
	sc_switch_scr(&main_softc, 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return main_softc.cur_scp == &main_console; }));
}

KTEST(vga_sc_saver_idle_clock)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = main_console.sc;
	int saved = scrn_blank_time;
	scrn_blank_time = 300;
	sc_touch_scrn_saver();
	// The next timer run starts measuring from now.
	KT_CHECK(wait_for([] { return run_scrn_saver != 0; }));
	KT_CHECK(!(sc->flags & SCU_SCREEN_IDLE));
	// 301 seconds without activity.
	sc->scrn_time_stamp -= 301;
	KT_CHECK(wait_for([&] { return (sc->flags & SCU_SCREEN_IDLE) != 0; }));
	sc_touch_scrn_saver();
	KT_CHECK(wait_for([&] { return !(sc->flags & SCU_SCREEN_IDLE); }));
	scrn_blank_time = saved;
	sc_touch_scrn_saver();
}

KTEST(vga_sc_tone_with_the_timer_held)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	KT_REQUIRE(acquire_timer2(0x36) == 0);
	KT_CHECK_EQ(sc_tone(1000), EBUSY);
	KT_CHECK_EQ(inb(0x61) & 0x03, 0);
	KT_CHECK_EQ(release_timer2(), 0);
	KT_CHECK_EQ(sc_tone(1000), 0);
	KT_CHECK_EQ(inb(0x61) & 0x03, 0x03);
	KT_CHECK_EQ(sc_tone(0), 0);
	KT_CHECK_EQ(inb(0x61) & 0x03, 0);
	KT_CHECK_EQ(acquire_timer2(0x36), 0);   // given back
	KT_CHECK_EQ(release_timer2(), 0);
}

// An exclusive terminal that is open refuses an ordinary user (EBUSY) and
// takes the superuser.
KTEST(vga_sc_exclusive_open)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	struct cdev *dev = main_softc.dev[4];
	KT_REQUIRE(dev != nullptr && dev->si_tty != nullptr);
	struct thread *td = curthread;
	d_open_t *open = dev->si_devsw->d_open;
	d_close_t *close = dev->si_devsw->d_close;
	KT_REQUIRE(open(dev, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	dev->si_tty->t_state |= TS_XCLUDE;
	struct ucred *root = td->td_ucred, *user = crdup(root);
	user->cr_uid = user->cr_ruid = 5;
	td->td_ucred = user;
	KT_CHECK_EQ(open(dev, FREAD | FWRITE | FNONBLOCK, 0, td), EBUSY);
	td->td_ucred = root;
	crfree(user);
	KT_CHECK_EQ(open(dev, FREAD | FWRITE | FNONBLOCK, 0, td), 0);
	// The screen was made at the first open, its size in the tty.
	KT_CHECK(dev->si_drv1 != nullptr);
	KT_CHECK_EQ(dev->si_tty->t_winsize.ws_col, 80);
	dev->si_tty->t_state &= ~TS_XCLUDE;
	KT_CHECK_EQ(close(dev, FREAD | FWRITE, 0, td), 0);
}

// A cut mark over the changed region: the marked cells are drawn reversed,
// the rest as they are; removing the mark redraws them normally.
KTEST(vga_sc_cut_mark_drawn_reversed)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	scr_stat *scp = &main_console;
	KT_REQUIRE(wait_for([&] { return scp->start > scp->end; }));
	// A row away from the cursor's, where kernel output goes.
	const int row = ((scp->ypos + scp->ysize / 2) % scp->ysize) * scp->xsize;
	// Under Giant, as the emulator writes: the update timer runs under it.
	mtx_lock(&Giant);
	for (int i = 0; i < 10; i++)
		sc_vtb_putc(&scp->vtb, row + i, 'a' + i, 0x1e00);
	scp->mouse_cut_start = row + 2;
	scp->mouse_cut_end = row + 5;
	sc_mark_for_update(scp, row);
	sc_mark_for_update(scp, row + 9);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return scp->start > scp->end; }));
	uint16_t got[10];
	for (int i = 0; i < 10; i++)
		got[i] = window_cell(row + i);
	for (int i = 0; i < 10; i++) {
		uint16_t want = (uint16_t)(('a' + i) | ((i >= 2 && i <= 5) ? 0x6900 : 0x1e00));
		KT_CHECK_EQ(got[i], want);
	}
	// (Kernel output may have scrolled the rows meanwhile: the window
	// must show what the buffer holds, unreversed.)
	mtx_lock(&Giant);
	sc_remove_cutmarking(scp);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return scp->start > scp->end; }));
	for (int i = 0; i < 10; i++)
		KT_CHECK_EQ(window_cell(row + i), scp->vtb.vtb_buffer[row + i]);
}

// A hidden cursor leaves its cell alone; the reset shape draws it again.
KTEST(vga_sc_hidden_cursor_and_reset)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	scr_stat *scp = &main_console;
	KT_REQUIRE(wait_for([&] { return scp->start > scp->end; }));
	mtx_lock(&Giant);
	int at = scp->cursor_pos;
	sc_change_cursor_shape(scp, (int)(CONS_HIDDEN_CURSOR | CONS_LOCAL_CURSOR), -1, -1);
	KT_CHECK_EQ(scp->curs_attr.height, 0);
	KT_CHECK_EQ(window_cell(at), scp->vtb.vtb_buffer[at]);
	sc_mark_for_update(scp, at);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return scp->start > scp->end; }));
	mtx_lock(&Giant);
	KT_CHECK_EQ(window_cell(at), scp->vtb.vtb_buffer[at]);
	sc_change_cursor_shape(scp, (int)(CONS_RESET_CURSOR | CONS_LOCAL_CURSOR), -1, -1);
	KT_CHECK_EQ(scp->curs_attr.height, scp->font_size);
	// The block cursor: the cell's colours changed, its character kept.
	KT_CHECK_EQ(window_cell(at) & 0xff, scp->vtb.vtb_buffer[at] & 0xff);
	KT_CHECK(window_cell(at) != scp->vtb.vtb_buffer[at]);
	mtx_unlock(&Giant);
}

// A process-controlled terminal closed while its release is awaited: the
// switch it held up is completed and the terminal goes back to automatic
// switching, so later switches are not blocked behind it.
KTEST(vga_sc_close_mid_switch_completes_it)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	struct cdev *a = main_softc.dev[5], *b = main_softc.dev[6];
	KT_REQUIRE(a != nullptr && b != nullptr);
	struct thread *td = curthread;
	d_open_t *open = a->si_devsw->d_open;
	d_close_t *close = a->si_devsw->d_close;
	KT_REQUIRE(open(a, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	KT_REQUIRE(open(b, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	auto *sa = static_cast<scr_stat *>(a->si_drv1);
	auto *sb = static_cast<scr_stat *>(b->si_drv1);
	KT_REQUIRE(sa != nullptr && sb != nullptr);
	mtx_lock(&Giant);
	sc_switch_scr(&main_softc, 5);
	mtx_unlock(&Giant);
	KT_REQUIRE(wait_for([&] { return main_softc.cur_scp == sa; }));

	// The state a request to show ttyv6 leaves while ttyv5's owner has
	// been asked to let go (its owner has gone: no process to signal).
	mtx_lock(&Giant);
	sa->smode.mode = 1;
	sa->status |= SCR_WAIT_REL;
	main_softc.old_scp = sa;
	main_softc.new_scp = sb;
	main_softc.switch_in_progress = 1;
	KT_CHECK_EQ(close(a, FREAD | FWRITE, 0, td), 0);
	mtx_unlock(&Giant);
	KT_CHECK(main_softc.cur_scp == sb);
	KT_CHECK_EQ(main_softc.switch_in_progress, 0);
	KT_CHECK_EQ(sa->smode.mode, 0);
	KT_CHECK_EQ(sa->status & (SCR_WAIT_REL | SCR_WAIT_ACQ), 0);

	// Shown and still to confirm that it took the screen over; the
	// console was taken from the kernel when its owner was asked, and
	// goes back to it with the close.
	KT_REQUIRE(sc_consptr != nullptr);
	mtx_lock(&Giant);
	sb->smode.mode = 1;
	sb->status |= SCR_WAIT_ACQ;
	main_softc.new_scp = sb;
	main_softc.switch_in_progress = 1;
	cnavailable(sc_consptr, FALSE);
	KT_CHECK_EQ(close(b, FREAD | FWRITE, 0, td), 0);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(main_softc.switch_in_progress, 0);
	KT_CHECK_EQ(sb->smode.mode, 0);
	KT_CHECK_EQ(sb->status & SCR_WAIT_ACQ, 0);
	KT_CHECK_EQ(sc_consptr->cn_flags & CN_FLAG_NOAVAIL, 0);
	cnavailable(sc_consptr, TRUE);

	mtx_lock(&Giant);
	sc_switch_scr(&main_softc, 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return main_softc.cur_scp == &main_console; }));
}

// A kernel message while the console is scrolled back: scroll lock goes
// off and the message appears on the live screen, not under the old lines.
KTEST(vga_sc_kernel_output_leaves_the_scroll_back)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	scr_stat *scp = &main_console;
	KT_REQUIRE(main_softc.cur_scp == scp && scp->history != nullptr);
	for (int i = 0; i < scp->ysize; i++)
		printf("ktest: a line for the scroll-back %d\n", i);
	mtx_lock(&Giant);
	scp->status |= SLKED | SCR_BUFFER_SAVED;
	scp->status &= ~SCR_CURSOR_ENABLED;
	sc_hist_save(scp);
	for (int i = 0; i < scp->ysize; i++)
		sc_hist_up_line(scp);
	int viewed = scp->history_pos;
	mtx_unlock(&Giant);
	KT_REQUIRE(viewed != scp->history->vtb_tail);
	printf("ktest: live Q");
	// Read before a failed check prints anything.
	int status = scp->status;
	int at = scp->ypos * scp->xsize + scp->xpos - 1;
	uint16_t q = window_cell(at), blank = window_cell(at - 1), e = window_cell(at - 2);
	// The line above is the last one printed, not one of the older lines
	// the view had moved to.
	char above[81] = {};
	for (int x = 0; x < scp->xsize && x < 80; x++)
		above[x] = (char)(window_cell((scp->ypos - 1) * scp->xsize + x) & 0xff);
	char want[40];
	snprintf(want, sizeof(want), "scroll-back %d", scp->ysize - 1);
	KT_CHECK_EQ(status & (SLKED | SCR_BUFFER_SAVED), 0);
	KT_CHECK(status & SCR_CURSOR_ENABLED);
	KT_CHECK_EQ(q & 0xff, 'Q');
	KT_CHECK_EQ(blank & 0xff, ' ');
	KT_CHECK_EQ(e & 0xff, 'e');
	KT_CHECK(strstr(above, want) != nullptr);
	printf("\n");
}

// Scroll lock holds the console terminal's output; a kernel message turns
// it off in the screen and in the keyboard (the other locks kept) and lets
// the held output out.
KTEST(vga_sc_kernel_output_ends_scroll_lock)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = &main_softc;
	if (sc->kbd == nullptr)
		KT_SKIP("no keyboard on the console");
	scr_stat *scp = &main_console;
	KT_REQUIRE(sc->cur_scp == scp);
	struct cdev *dev = sc->dev[0];
	KT_REQUIRE(dev != nullptr && dev->si_tty != nullptr);
	struct thread *td = curthread;
	struct tty *tp = dev->si_tty;
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	keyboard_t *kbd = sc->kbd;
	int saved_state = 0, state = SLKED | NLKED;
	mtx_lock(&Giant);
	KT_CHECK_EQ((*kbdsw[kbd->kb_index]->ioctl)(kbd, KDGKBSTATE, (caddr_t)&saved_state), 0);
	KT_CHECK_EQ((*kbdsw[kbd->kb_index]->ioctl)(kbd, KDSKBSTATE, (caddr_t)&state), 0);
	int saved_status = scp->status & LOCK_MASK;
	scp->status = (scp->status & ~LOCK_MASK) | SLKED | NLKED;
	static const char held[] = "ktest: held\r\n";
	b_to_q(held, (int)sizeof(held) - 1, &tp->t_outq);
	(*tp->t_oproc)(tp);
	int queued = tp->t_outq.c_cc;
	mtx_unlock(&Giant);
	printf("ktest: a kernel line with scroll lock on\n");
	mtx_lock(&Giant);
	int now = -1;
	KT_CHECK_EQ((*kbdsw[kbd->kb_index]->ioctl)(kbd, KDGKBSTATE, (caddr_t)&now), 0);
	int status = scp->status, left = tp->t_outq.c_cc;
	KT_CHECK_EQ((*kbdsw[kbd->kb_index]->ioctl)(kbd, KDSKBSTATE, (caddr_t)&saved_state), 0);
	scp->status = (scp->status & ~LOCK_MASK) | saved_status;
	mtx_unlock(&Giant);
	KT_CHECK_EQ(queued, (int)sizeof(held) - 1);
	KT_CHECK_EQ(status & (SLKED | NLKED), NLKED);
	KT_CHECK_EQ(now & LOCK_MASK, NLKED);
	KT_CHECK_EQ(left, 0);
	// A single byte goes out as well.
	mtx_lock(&Giant);
	b_to_q("\n", 1, &tp->t_outq);
	(*tp->t_oproc)(tp);
	left = tp->t_outq.c_cc;
	mtx_unlock(&Giant);
	KT_CHECK_EQ(left, 0);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
}

// Minor numbers to units with the one unit this machine has: 16 virtual
// terminals each, the control node on the console's unit.
KTEST(vga_sc_minor_to_unit)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	KT_CHECK_EQ(sc_max_unit(), 1);
	struct cdev fake = *main_softc.dev[0];
	struct {
		int minor, unit;
	} rows[] = {{0, 0}, {15, 0}, {16, -1}, {31, -1}, {SC_CONSOLECTL, 0}, {-1, -1}};
	for (const auto &r : rows) {
		fake.si_drv0 = (u_int)r.minor & 0xffff00ff;
		KT_CHECK_EQ(scdevtounit(&fake), r.unit);
	}
	// A node whose minor names no unit does not open.
	fake.si_drv0 = 16;
	KT_CHECK_EQ(fake.si_devsw->d_open(&fake, FREAD | FWRITE | FNONBLOCK, 0, curthread), ENXIO);
}

// Switching between terminals in different video modes programs the
// adapter with the mode of the terminal shown next.
KTEST(vga_sc_switch_sets_the_shown_mode)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	struct cdev *dev = main_softc.dev[8];
	KT_REQUIRE(dev != nullptr);
	struct thread *td = curthread;
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	auto *scp = static_cast<scr_stat *>(dev->si_drv1);
	KT_REQUIRE(scp != nullptr);
	int text = main_console.mode;
	mtx_lock(&Giant);
	KT_CHECK_EQ(sc_set_graphics_mode(scp, dev->si_tty, 28), 0);   // 320x200, 256 colours
	KT_CHECK_EQ(main_softc.adp->va_mode, text);   // not shown: nothing programmed
	sc_switch_scr(&main_softc, 8);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return main_softc.cur_scp == scp; }));
	int shown_mode = main_softc.adp->va_mode;
	// Closed, the graphics terminal may be switched away from.
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
	mtx_lock(&Giant);
	sc_switch_scr(&main_softc, 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return main_softc.cur_scp == &main_console; }));
	KT_CHECK_EQ(shown_mode, 28);
	KT_CHECK_EQ(main_softc.adp->va_mode, text);
	KT_CHECK(!(main_console.status & SCR_GRAPHICS));
}

// Whether a row of a buffer (ring or screen) holds the text.
static bool row_holds(sc_vtb_t *v, int row_at, int cols, const char *text)
{
	int n = (int)strlen(text);
	for (int x = 0; x + n <= cols; x++) {
		int i = 0;
		while (i < n && sc_vtb_getc(v, sc_vtb_pos(v, row_at, x + i)) == (u_char)text[i])
			i++;
		if (i == n)
			return true;
	}
	return false;
}

KTEST(vga_sc_boot_text_kept)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	// The BIOS wrote its banner on the screen before the kernel started;
	// the console took the screen over with it, so the banner is in the
	// scroll-back (or still on the screen).
	bool found = false;
	sc_vtb_t *h = main_console.history;
	if (h != nullptr)
		for (int r = 0; r < h->vtb_rows && !found; r++)
			found = row_holds(h, r * h->vtb_cols, h->vtb_cols, "SeaBIOS");
	for (int r = 0; r < main_console.ysize && !found; r++)
		found = row_holds(&main_console.vtb, r * main_console.xsize, main_console.xsize,
				  "SeaBIOS");
	KT_CHECK(found);
}

// The unit's default cursor comes from the cursor lines the BIOS left in
// its data area (start at 0x461, end at 0x460) and the 16-line cell: the
// base above the end line, the height from start to end, within the cell.
KTEST(vga_sc_default_cursor_from_the_bios)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	int start = *reinterpret_cast<volatile uint8_t *>(BIOS_PADDRTOVADDR(0x461));
	int end = *reinterpret_cast<volatile uint8_t *>(BIOS_PADDRTOVADDR(0x460));
	int fs = 16;
	int base = end < fs ? fs - end - 1 : 0;
	int height = end - start + 1;
	if (height > fs)
		height = fs;
	KT_CHECK_EQ(main_softc.dflt_curs_attr.base, base);
	KT_CHECK_EQ(main_softc.dflt_curs_attr.height, height);
	KT_CHECK_EQ(main_softc.dflt_curs_attr.flags, 0);
	printf("ktest: bios cursor lines %d-%d\n", start, end);
}

KTEST(vga_sc_adapter_names)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	video_adapter_t a = *main_softc.adp;
	KT_CHECK_EQ(strcmp(adapter_name(&a), "VGA"), 0);
	// The attach line names the kind; a monochrome EGA or VGA says so.
	a.va_flags &= ~V_ADP_COLOR;
	KT_CHECK_EQ(strcmp(adapter_name(&a), "VGA (mono)"), 0);
	a.va_type = KD_EGA;
	KT_CHECK_EQ(strcmp(adapter_name(&a), "EGA (mono)"), 0);
	a.va_type = KD_CGA;
	KT_CHECK_EQ(strcmp(adapter_name(&a), "CGA"), 0);
	a.va_flags |= V_ADP_COLOR;
	a.va_type = KD_EGA;
	KT_CHECK_EQ(strcmp(adapter_name(&a), "EGA"), 0);
	a.va_type = 42;
	KT_CHECK_EQ(strcmp(adapter_name(&a), "Unknown"), 0);
}

// Keys typed through QEMU's monitor (run.py sends them at the mark): with
// the screen blanked the first key only wakes it; the next one is input.
KTEST(vga_sc_blanked_screen_swallows_the_first_key)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = &main_softc;
	if (sc->kbd == nullptr)
		KT_SKIP("no keyboard on the console");
	struct cdev *dev = sc->dev[0];
	KT_REQUIRE(dev != nullptr && dev->si_tty != nullptr);
	struct thread *td = curthread;
	struct tty *tp = dev->si_tty;
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	tp->t_lflag &= ~(ICANON | ECHO);
	int before = tp->t_rawq.c_cc + tp->t_canq.c_cc;

	sc->flags |= SCU_SCREEN_BLANKED;
	run_scrn_saver = TRUE;
	printf("ktest: sendkey a\n");
	// The press counts as activity before it is swallowed.
	KT_CHECK(wait_for([] { return run_scrn_saver == 0; }));
	// Its release too is read before the screen wakes.
	for (int i = 0; i < hz / 2; i++)
		tsleep(&chan, 0, "ktsc", 1);
	KT_CHECK_EQ(tp->t_rawq.c_cc + tp->t_canq.c_cc, before);

	sc->flags &= ~SCU_SCREEN_BLANKED;
	printf("ktest: sendkey b\n");
	KT_CHECK(wait_for([&] { return tp->t_rawq.c_cc + tp->t_canq.c_cc > before; }));
	int c = -1;
	while (tp->t_rawq.c_cc > 0)
		c = getc(&tp->t_rawq);
	KT_CHECK_EQ(c, 'b');
	tp->t_lflag |= ICANON | ECHO;
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
}

// A unit without a keyboard, hinted to look for one, takes the next it
// finds from its timer and gives it the shown terminal's mode and every
// lock bit.
KTEST(vga_sc_keyboard_autodetect)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = &main_softc;
	if (sc->kbd == nullptr)
		KT_SKIP("no keyboard on the console");
	KT_REQUIRE(sc->config & SCC_AUTODETECT_KBD);
	scr_stat *cur = sc->cur_scp;
	int saved_status = cur->status;
	keyboard_t *kbd = sc->kbd;
	// Taken away as SCIO_RELEASE_KEYBOARD does, without telling the unit
	// anything else.
	KT_REQUIRE(kbd_release(kbd, &sc->keyboard) == 0);
	sc->kbd = nullptr;
	sc->keyboard = -1;
	cur->status = (cur->status & ~LOCK_MASK) | CLKED | ALKED;
	KT_CHECK(wait_for([&] { return sc->kbd != nullptr; }));
	KT_REQUIRE(sc->kbd != nullptr);
	KT_CHECK(KBD_IS_BUSY(sc->kbd));
	int state = -1, mode = -1;
	KT_CHECK_EQ((*kbdsw[sc->kbd->kb_index]->ioctl)(sc->kbd, KDGKBSTATE, (caddr_t)&state), 0);
	KT_CHECK_EQ(state, CLKED | ALKED);
	KT_CHECK_EQ((*kbdsw[sc->kbd->kb_index]->ioctl)(sc->kbd, KDGKBMODE, (caddr_t)&mode), 0);
	KT_CHECK_EQ(mode, cur->kbd_mode);
	cur->status = saved_status;
	update_kbd_state(cur, cur->status, LOCK_MASK);
}

static int sc_ioctl(struct cdev *dev, u_long cmd, void *data)
{
	return dev->si_devsw->d_ioctl(dev, cmd, (caddr_t)data, FREAD | FWRITE, curthread);
}

// A character-shaped cursor: the cell shows the cursor character, whose
// glyph in font page 0 is the glyph under the cursor with the scan lines
// of the shape (counted from the cell's bottom) inverted.
KTEST(vga_sc_character_cursor)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	scr_stat *scp = &main_console;
	sc_softc_t *sc = scp->sc;
	KT_REQUIRE(sc->cur_scp == scp && scp->font_size == 16 && (sc->fonts_loaded & 0x8));
	KT_REQUIRE(wait_for([&] { return scp->start > scp->end; }));
	mtx_lock(&Giant);
	int at = scp->cursor_pos;
	int under = sc_vtb_getc(&scp->vtb, at);
	sc_change_cursor_shape(scp, (int)(CONS_CHAR_CURSOR | CONS_LOCAL_CURSOR), 2, 3);
	KT_CHECK_EQ(scp->curs_attr.base, 2);
	KT_CHECK_EQ(scp->curs_attr.height, 3);
	KT_CHECK_EQ(window_cell(at) & 0xff, sc->cursor_char);
	u_char glyph[32];
	bzero(glyph, sizeof(glyph));
	video_adapter_t *adp = sc->adp;
	KT_CHECK_EQ(vidsw[adp->va_index]->save_font(adp, 0, 16, 8, glyph, sc->cursor_char, 1), 0);
	// Lines 16 - 2 - 3 = 11 to 16 - 2 - 1 = 13 from the top.
	for (int i = 0; i < 16; i++) {
		u_char want = sc->font_16[under * 16 + i] ^ (i >= 11 && i <= 13 ? 0xff : 0);
		if (glyph[i] != want) {
			KT_CHECK_EQ(glyph[i], want);
			break;
		}
	}
	// A base at or beyond the cell's height leaves the cell alone.
	sc_change_cursor_shape(scp, (int)(CONS_RESET_CURSOR | CONS_LOCAL_CURSOR), -1, -1);
	sc_change_cursor_shape(scp, (int)(CONS_CHAR_CURSOR | CONS_LOCAL_CURSOR), 16, 1);
	KT_CHECK_EQ(scp->curs_attr.base, 15);
	// A height past the cell's top is cut to the lines above the base.
	sc_change_cursor_shape(scp, (int)(CONS_CHAR_CURSOR | CONS_LOCAL_CURSOR), 2, 16);
	KT_CHECK_EQ(scp->curs_attr.base, 2);
	KT_CHECK_EQ(scp->curs_attr.height, 14);
	sc_change_cursor_shape(scp, (int)(CONS_RESET_CURSOR | CONS_LOCAL_CURSOR), -1, -1);
	KT_CHECK_EQ(window_cell(at) & 0xff, under);
	mtx_unlock(&Giant);
}

// With hw.syscons.saver.keybonly 0 a read of a terminal counts as
// activity; with 1 (the default) it does not.
KTEST(vga_sc_saver_reads)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	struct cdev *dev = main_softc.dev[3];
	KT_REQUIRE(dev != nullptr && dev->si_tty != nullptr);
	struct thread *td = curthread;
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	auto read_once = [&] {
		char b;
		struct iovec iov = {&b, 1};
		struct uio uio = {&iov, 1, 0, 1, UIO_SYSSPACE, UIO_READ, td};
		return dev->si_devsw->d_read(dev, &uio, IO_NDELAY);
	};
	int one = 1, zero = 0, was = -1;
	size_t len = sizeof(was);
	KT_REQUIRE(kernel_sysctlbyname(td, "hw.syscons.saver.keybonly", &was, &len, nullptr, 0,
				       nullptr, 0) == 0);
	KT_CHECK_EQ(was, 1);
	run_scrn_saver = TRUE;
	KT_CHECK_EQ(read_once(), EWOULDBLOCK);
	KT_CHECK(run_scrn_saver != 0);
	KT_REQUIRE(kernel_sysctlbyname(td, "hw.syscons.saver.keybonly", nullptr, nullptr, &zero,
				       sizeof(zero), nullptr, 0) == 0);
	KT_CHECK_EQ(read_once(), EWOULDBLOCK);
	KT_CHECK(run_scrn_saver == 0);
	kernel_sysctlbyname(td, "hw.syscons.saver.keybonly", nullptr, nullptr, &one, sizeof(one),
			    nullptr, 0);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
}

// Font images loaded through a terminal: kept in the unit and, for the
// shown terminal's cell height only, put into the adapter's font page 0.
KTEST(vga_sc_font_loads)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = &main_softc;
	struct cdev *dev = sc->dev[0];
	KT_REQUIRE(dev != nullptr && sc->cur_scp->font_size == 16);
	video_adapter_t *adp = sc->adp;
	static u_char saved16[4096], saved8[2048], img[4096], back[256 * 32];
	int saved_loaded = sc->fonts_loaded;
	bcopy(sc->font_8, saved8, sizeof(saved8));
	mtx_lock(&Giant);
	KT_REQUIRE(sc_ioctl(dev, 0x50006345, saved16) == 0);   // SCIO_GET_FONT16
	for (int i = 0; i < 4096; i++)
		img[i] = (u_char)(saved16[i] ^ (i * 7 + 3));
	KT_CHECK_EQ(sc_ioctl(dev, 0x90006344, img), 0);        // SCIO_LOAD_FONT16
	KT_CHECK_EQ(vidsw[adp->va_index]->save_font(adp, 0, 16, 8, back, 0, 256), 0);
	KT_CHECK(bcmp(back, img, 4096) == 0);
	bzero(back, 4096);
	KT_CHECK_EQ(sc_ioctl(dev, 0x50006345, back), 0);
	KT_CHECK(bcmp(back, img, 4096) == 0);
	// The 8-line image is kept, not shown on a 16-line screen.
	sc->fonts_loaded &= ~0x2;
	KT_CHECK_EQ(sc_ioctl(dev, 0x48006341, back), ENXIO);   // SCIO_GET_FONT8
	for (int i = 0; i < 2048; i++)
		img[i] = (u_char)(i * 5 + 1);
	KT_CHECK_EQ(sc_ioctl(dev, 0x88006340, img), 0);        // SCIO_LOAD_FONT8
	KT_CHECK(sc->fonts_loaded & 0x2);
	KT_CHECK_EQ(sc_ioctl(dev, 0x48006341, back), 0);
	KT_CHECK(bcmp(back, img, 2048) == 0);
	KT_CHECK_EQ(vidsw[adp->va_index]->save_font(adp, 0, 16, 8, back, 0, 256), 0);
	for (int i = 0; i < 4096; i++)
		img[i] = (u_char)(saved16[i] ^ (i * 7 + 3));
	KT_CHECK(bcmp(back, img, 4096) == 0);
	KT_CHECK_EQ(sc_ioctl(dev, 0x90006344, saved16), 0);
	bcopy(saved8, sc->font_8, sizeof(saved8));
	sc->fonts_loaded = saved_loaded;
	mtx_unlock(&Giant);
}

// LEDs set on the shown terminal reach the keyboard; on another terminal
// they are only kept with it until it is shown.
KTEST(vga_sc_leds_follow_the_shown_terminal)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = &main_softc;
	if (sc->kbd == nullptr)
		KT_SKIP("no keyboard on the console");
	struct cdev *shown = sc->dev[0], *other = sc->dev[3];
	KT_REQUIRE(shown != nullptr && other != nullptr && sc->cur_scp == &main_console);
	struct thread *td = curthread;
	KT_REQUIRE(other->si_devsw->d_open(other, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	keyboard_t *kbd = sc->kbd;
	auto kbd_leds = [&] {
		int v = -1;
		(*kbdsw[kbd->kb_index]->ioctl)(kbd, KDGETLED, (caddr_t)&v);
		return v;
	};
	mtx_lock(&Giant);
	int v = CLKED | SLKED;
	KT_CHECK_EQ(sc_ioctl(shown, 0x20004b42, &v), 0);       // KBIO_SET_LEDS
	KT_CHECK_EQ(kbd_leds(), CLKED | SLKED);
	v = NLKED;
	KT_CHECK_EQ(sc_ioctl(other, 0x20004b42, &v), 0);
	KT_CHECK_EQ(kbd_leds(), CLKED | SLKED);
	v = -1;
	KT_CHECK_EQ(sc_ioctl(other, 0x40044b41, &v), 0);       // KBIO_GET_LEDS
	KT_CHECK_EQ(v, NLKED);
	v = 8;
	KT_CHECK_EQ(sc_ioctl(shown, 0x20004b42, &v), EINVAL);
	v = 0;
	KT_CHECK_EQ(sc_ioctl(shown, 0x20004b42, &v), 0);
	KT_CHECK_EQ(sc_ioctl(other, 0x20004b42, &v), 0);
	KT_CHECK_EQ(kbd_leds(), 0);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(other->si_devsw->d_close(other, FREAD | FWRITE, 0, td), 0);
}

extern "C" {
volatile int ktest_kbdw;
}

// The debugger read from the VGA console's keyboard: at the prompt the
// runner types "w ktest_kbdw 1234" on QEMU's keyboard (the serial line
// only answers the next prompt with "c").
KTEST(vga_sc_ddb_typed_on_the_keyboard)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	if (main_softc.kbd == nullptr)
		KT_SKIP("no keyboard on the console");
	ktest_kbdw = 0;
	kdb_enter("ktest: the keyboard types at the prompt");
	KT_CHECK_EQ(ktest_kbdw, 0x1234);
}

// A terminal in a graphics mode belongs to the program drawing on it: the
// emulator's text goes to the terminal's buffer only, the update paints
// nothing, and while its tty is open it is not switched away from.
KTEST(vga_sc_graphics_terminal_is_not_painted)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	struct cdev *dev = main_softc.dev[9];
	KT_REQUIRE(dev != nullptr);
	struct thread *td = curthread;
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	auto *scp = static_cast<scr_stat *>(dev->si_drv1);
	KT_REQUIRE(scp != nullptr);
	mtx_lock(&Giant);
	KT_CHECK_EQ(sc_set_graphics_mode(scp, dev->si_tty, 28), 0);
	sc_switch_scr(&main_softc, 9);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return main_softc.cur_scp == scp; }));
	auto *fb = (volatile u_char *)main_softc.adp->va_window;
	mtx_lock(&Giant);
	for (int i = 0; i < 640; i++)
		fb[i] = 0x5a;
	u_char text[] = "graphics";
	sc_puts(scp, text, 8);
	KT_CHECK_EQ(sc_vtb_getc(&scp->vtb, scp->cursor_pos - 1), 's');
	scrn_update(scp, TRUE);
	bool untouched = true;
	for (int i = 0; i < 640; i++)
		untouched = untouched && fb[i] == 0x5a;
	KT_CHECK(untouched);
	// Open and in automatic mode: refused.
	KT_CHECK_EQ(sc_switch_scr(&main_softc, 0), EINVAL);
	KT_CHECK(main_softc.cur_scp == scp);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
	mtx_lock(&Giant);
	KT_CHECK_EQ(sc_switch_scr(&main_softc, 0), 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return main_softc.cur_scp == &main_console; }));
	KT_CHECK(!(main_console.status & SCR_GRAPHICS));
}

extern "C" struct consdev sc_consdev;
extern "C" int finish_vt_acq(scr_stat *scp);

// While the debugger owns the console no process-controlled terminal is
// switched to, the console terminal included; entering the debugger with
// such a console terminal leaves the shown terminal where it is.
KTEST(vga_sc_debugger_refuses_a_process_controlled_console)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = &main_softc;
	struct cdev *dev = sc->dev[9];
	KT_REQUIRE(dev != nullptr);
	struct thread *td = curthread;
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	auto *other = static_cast<scr_stat *>(dev->si_drv1);
	mtx_lock(&Giant);
	KT_CHECK_EQ(sc_switch_scr(sc, 9), 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return sc->cur_scp == other; }));
	mtx_lock(&Giant);
	scr_stat *con = &main_console;
	struct sc_switch_mode saved = con->smode;
	// Signals whose default is to be ignored, should one be sent.
	con->smode.mode = 1;
	con->smode.relsig = con->smode.acqsig = con->smode.frsig = 20;   // SIGCHLD
	con->proc = td->td_proc;
	con->pid = td->td_proc->p_pid;
	sc_consdev.cn_dbctl(&sc_consdev, 1);
	KT_CHECK(sc->cur_scp == other);
	KT_CHECK_EQ(sc_switch_scr(sc, 0), EINVAL);
	KT_CHECK(sc->cur_scp == other);
	sc_consdev.cn_dbctl(&sc_consdev, 0);
	// A switch wrongly let through waits for the acquisition: end it.
	finish_vt_acq(con);
	con->smode = saved;
	con->proc = nullptr;
	con->pid = 0;
	KT_CHECK_EQ(sc_switch_scr(sc, 0), 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return sc->cur_scp == &main_console; }));
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
}

extern int debugger;

// Shows terminal 9 (opened by the caller) and waits until it is shown.
static bool show_vty9(sc_softc_t *sc, scr_stat *other)
{
	mtx_lock(&Giant);
	int e = sc_switch_scr(sc, 9);
	mtx_unlock(&Giant);
	return e == 0 && wait_for([&] { return sc->cur_scp == other; });
}

// Entering the debugger from an automatic terminal shows the console
// terminal (even with switching locked) and hides the pointer of the
// terminal left; entries nest: only the first switches, and every exit
// takes one back.
KTEST(vga_sc_debugger_entry_shows_the_console)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = &main_softc;
	struct cdev *dev = sc->dev[9];
	KT_REQUIRE(dev != nullptr);
	struct thread *td = curthread;
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	auto *other = static_cast<scr_stat *>(dev->si_drv1);
	KT_REQUIRE(show_vty9(sc, other));
	mtx_lock(&Giant);
	other->status &= ~SCR_MOUSE_HIDDEN;
	sc->flags |= SCU_VTY_LOCKED;
	int before = debugger;
	sc_consdev.cn_dbctl(&sc_consdev, 1);
	KT_CHECK(sc->cur_scp == &main_console);
	KT_CHECK(other->status & SCR_MOUSE_HIDDEN);
	KT_CHECK(!(sc->flags & SCU_VTY_LOCKED));
	KT_CHECK_EQ(debugger, before + 1);
	sc_consdev.cn_dbctl(&sc_consdev, 1);
	KT_CHECK_EQ(debugger, before + 2);
	sc_consdev.cn_dbctl(&sc_consdev, 0);
	KT_CHECK_EQ(debugger, before + 1);
	sc_consdev.cn_dbctl(&sc_consdev, 0);
	KT_CHECK_EQ(debugger, before);
	KT_CHECK(sc->cur_scp == &main_console);
	sc->flags &= ~SCU_VTY_LOCKED;
	mtx_unlock(&Giant);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
}

// A switch asked for while output is being written waits, and the next
// output of any terminal of the unit carries it out.
KTEST(vga_sc_delayed_switch_done_by_the_next_output)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = &main_softc;
	struct cdev *dev = sc->dev[9];
	KT_REQUIRE(dev != nullptr);
	struct thread *td = curthread;
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	auto *other = static_cast<scr_stat *>(dev->si_drv1);
	mtx_lock(&Giant);
	KT_CHECK(sc->cur_scp == &main_console);
	sc->write_in_progress++;
	KT_CHECK_EQ(sc_switch_scr(sc, 9), 0);
	sc->write_in_progress--;
	KT_CHECK(sc->cur_scp == &main_console);
	u_char c = 'x';
	sc_puts(other, &c, 1);
	KT_CHECK(sc->cur_scp == other);
	KT_CHECK_EQ(sc->delayed_next_scr, 0);
	KT_CHECK_EQ(sc_switch_scr(sc, 0), 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return sc->cur_scp == &main_console; }));
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
}

// Closing the shown terminal gives the keyboard back in translated mode,
// whatever mode its program left (a raw-mode program that dies would
// otherwise leave the console keyboard raw); closing a hidden one does not
// touch the shown terminal's keyboard mode.
KTEST(vga_sc_close_gives_the_keyboard_back)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = &main_softc;
	if (sc->kbd == nullptr)
		KT_SKIP("no keyboard on the console");
	struct cdev *dev = sc->dev[9];
	KT_REQUIRE(dev != nullptr);
	struct thread *td = curthread;
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	auto *other = static_cast<scr_stat *>(dev->si_drv1);
	struct cdev *hidden = sc->dev[8];
	KT_REQUIRE(hidden != nullptr);
	KT_REQUIRE(hidden->si_devsw->d_open(hidden, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	KT_REQUIRE(show_vty9(sc, other));
	mtx_lock(&Giant);
	int mode = K_RAW;
	KT_CHECK_EQ(dev->si_devsw->d_ioctl(dev, KDSKBMODE, (caddr_t)&mode, FREAD | FWRITE, td), 0);
	int before = -1, after = -1;
	mtx_unlock(&Giant);
	// Closing a terminal that is not shown leaves the keyboard alone.
	KT_CHECK_EQ(hidden->si_devsw->d_close(hidden, FREAD | FWRITE, 0, td), 0);
	mtx_lock(&Giant);
	(*kbdsw[sc->kbd->kb_index]->ioctl)(sc->kbd, KDGKBMODE, (caddr_t)&before);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
	mtx_lock(&Giant);
	(*kbdsw[sc->kbd->kb_index]->ioctl)(sc->kbd, KDGKBMODE, (caddr_t)&after);
	int kept = other->kbd_mode;
	mode = K_XLATE;
	(*kbdsw[sc->kbd->kb_index]->ioctl)(sc->kbd, KDSKBMODE, (caddr_t)&mode);
	KT_CHECK_EQ(sc_switch_scr(sc, 0), 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return sc->cur_scp == &main_console; }));
	KT_CHECK_EQ(before, K_RAW);
	KT_CHECK_EQ(after, K_XLATE);
	KT_CHECK_EQ(kept, K_XLATE);
}

// A closed terminal is refused. The owner of a process-controlled
// terminal that never answers the release signal: further requests only advance the handshake, the fifth
// in a row gives up and keeps the terminal shown, the sixth starts again;
// an owner that has gone lets the next request complete the switch.
KTEST(vga_sc_unanswered_release_handshake)
{
	if (!screen_ready())
		KT_SKIP("only in the boot with a VGA");
	sc_softc_t *sc = &main_softc;
	struct cdev *a = sc->dev[7], *b = sc->dev[8];
	KT_REQUIRE(a != nullptr && b != nullptr);
	struct thread *td = curthread;
	KT_REQUIRE(a->si_devsw->d_open(a, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	KT_REQUIRE(b->si_devsw->d_open(b, FREAD | FWRITE | FNONBLOCK, 0, td) == 0);
	auto *sa = static_cast<scr_stat *>(a->si_drv1);
	auto *sb = static_cast<scr_stat *>(b->si_drv1);
	KT_REQUIRE(sa != nullptr && sb != nullptr);
	mtx_lock(&Giant);
	KT_CHECK_EQ(sc_switch_scr(sc, 7), 0);
	mtx_unlock(&Giant);
	KT_REQUIRE(wait_for([&] { return sc->cur_scp == sa; }));

	mtx_lock(&Giant);
	// Signals whose default is to be ignored.
	sa->smode.mode = 1;
	sa->smode.relsig = sa->smode.acqsig = sa->smode.frsig = 20;   // SIGCHLD
	sa->proc = td->td_proc;
	sa->pid = td->td_proc->p_pid;
	KT_CHECK_EQ(sc_switch_scr(sc, 8), 0);
	KT_CHECK(sc->cur_scp == sa);
	KT_CHECK(sa->status & SCR_WAIT_REL);
	struct {
		int answer;   // of the further request
		int counter;  // after it
		bool waits;   // still waiting for the release
	} const further[] = {
		{EINVAL, 2, true},
		{EINVAL, 3, true},
		{EINVAL, 4, true},
		{EINVAL, 0, false},   // the fifth request gives up
	};
	for (const auto &f : further) {
		KT_CHECK_EQ(sc_switch_scr(sc, 8), f.answer);
		KT_CHECK_EQ(sc->switch_in_progress, f.counter);
		KT_CHECK_EQ((sa->status & SCR_WAIT_REL) != 0, f.waits);
		KT_CHECK(sc->cur_scp == sa);
	}
	KT_CHECK_EQ(sa->smode.mode, 1);
	// The sixth starts a new handshake.
	KT_CHECK_EQ(sc_switch_scr(sc, 8), 0);
	KT_CHECK_EQ(sc->switch_in_progress, 1);
	KT_CHECK(sa->status & SCR_WAIT_REL);
	KT_CHECK(sc->cur_scp == sa);

	// The owner goes (another process now holds its pid): the next
	// request completes the pending switch and still answers EINVAL.
	sa->pid = td->td_proc->p_pid + 1;
	KT_CHECK_EQ(sc_switch_scr(sc, 8), EINVAL);
	KT_CHECK(sc->cur_scp == sb);
	KT_CHECK_EQ(sc->switch_in_progress, 0);
	KT_CHECK_EQ(sa->smode.mode, 0);
	KT_CHECK(sa->proc == nullptr);
	KT_CHECK_EQ(sa->status & (SCR_WAIT_REL | SCR_WAIT_ACQ), 0);
	KT_CHECK_EQ(sc_switch_scr(sc, 0), 0);
	mtx_unlock(&Giant);
	KT_CHECK(wait_for([&] { return sc->cur_scp == &main_console; }));
	KT_CHECK_EQ(a->si_devsw->d_close(a, FREAD | FWRITE, 0, td), 0);
	KT_CHECK_EQ(b->si_devsw->d_close(b, FREAD | FWRITE, 0, td), 0);
	// Closed again: not shown.
	mtx_lock(&Giant);
	KT_CHECK_EQ(sc_switch_scr(sc, 7), EINVAL);
	KT_CHECK(sc->cur_scp == &main_console);
	KT_CHECK_EQ(sc->switch_in_progress, 0);
	mtx_unlock(&Giant);
}
