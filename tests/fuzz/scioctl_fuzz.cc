// Syscons control ioctls on random records over a memory-backed unit of
// four terminals: each input is a run of commands (screen map, fonts,
// screen shots with their rectangles and user buffer, history sizes, mouse
// records of both forms, information, cursor, keyboard state) whose
// records come from the input. Every access stays inside its buffers
// (ASan); screen shots write only into the program's buffer; afterwards
// the cut buffer is terminated within its size, the mark and pointer lie
// on the screen and the history budget is never negative.

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Feeds scioctl a run of commands decoded from the input, against one softc and four screens
// rebuilt by hand for each input. Kernel services and neighbouring console routines are small
// stubs that mostly refuse or do nothing. scioctl is handed a cdev whose si_drv1 leads to its
// screen, and after each command check inspects the four screens and the shared cut_buffer and
// extra_history_size. The screens' buffers must be released at the end, because the next input
// zeroes the structures that point to them.
static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/tty.h"
#include "dev/kbd/kbdreg.h"
#include "dev/syscons/syscons.h"

namespace {
uint8_t user_area[80 * 130 * 2];
// A pretend user address, which copyout turns into an offset into user_area. It has to fit in 32
// bits, since the screen-shot record stores its pointer as a uint32_t.
const uintptr_t USER_BASE = 0x10000000u;
uint8_t adapter_fonts[256 * 32];
int font_loads;
} // namespace

extern "C" {
int hz = 100;
struct malloc_type M_DEVBUF[1], M_SYSCONS[1], M_TEMP[1];
void module_register_init(const void *) {}
// The block is zeroed whatever the flags say and has exactly the size asked for, so ASan notices
// an overrun of one byte. A size of 0 gets one byte, as calloc may return null for it.
void *malloc(unsigned long size, struct malloc_type *, int) { return libc_calloc(1, size ? size : 1); }
void free(void *p, struct malloc_type *) { libc_free(p); }
int copyout(const void *kaddr, void *uaddr, size_t len)
{
	uintptr_t u = (uintptr_t)uaddr;
	// The lower bound comes first because the subtraction would wrap below USER_BASE. Comparing
	// len with the room left avoids a sum that could overflow: at USER_BASE + 20000, 800 bytes fit
	// in the 20800 and 801 give EFAULT.
	if (u < USER_BASE || u - USER_BASE > sizeof(user_area) ||
	    len > sizeof(user_area) - (u - USER_BASE))
		return EFAULT;
	memcpy(user_area + (u - USER_BASE), kaddr, len);
	return 0;
}
int scrn_blank_time, run_scrn_saver, sc_console_unit = -1;
struct consdev *sc_consptr;
int (*sc_user_ioctl)(struct cdev *, u_long, caddr_t, int, struct thread *);
keyboard_switch_t *kbdsw_slots[1];
video_switch_t *vidsw_slots[1];
keyboard_switch_t **kbdsw = kbdsw_slots;
video_switch_t **vidsw = vidsw_slots;
void cnavailable(struct consdev *, int) {}
void sc_bell(scr_stat *, int, int) {}
void sc_set_border(scr_stat *, int) {}
void sc_change_cursor_shape(scr_stat *, int, int, int) {}
void sc_touch_scrn_saver(void) {}
void sc_paste(scr_stat *, const u_char *, int) {}
int sc_clean_up(scr_stat *scp)
{
	sc_remove_cutmarking(scp);
	return 0;
}
int sc_switch_scr(sc_softc_t *, u_int) { return EINVAL; }
int sc_tone(int) { return 0; }
int sc_init_emulator(scr_stat *, const char *) { return EINVAL; }
int vt_proc_alive(scr_stat *) { return 0; }
int finish_vt_rel(scr_stat *, int, int *) { return EINVAL; }
int finish_vt_acq(scr_stat *) { return EINVAL; }
int save_kbd_state(scr_stat *) { return ENODEV; }
int update_kbd_state(scr_stat *, int, int) { return ENODEV; }
int update_kbd_leds(scr_stat *, int) { return ENODEV; }
int sckbdevent(keyboard_t *, int, void *) { return 0; }
int sc_vid_ioctl(struct tty *, u_long, caddr_t, int, struct thread *) { return ENOIOCTL; }
int sysmouse_event(mouse_info_t *) { return 1; }
scr_stat *sc_get_stat(struct cdev *dev) { return static_cast<scr_stat *>(dev->si_drv1); }
// Only the screens made for the fuzzed unit exist; none is made here.
scr_stat *sc_vty_stat(sc_softc_t *sc, int i)
{
	if (sc->dev == nullptr || i < 0 || i >= sc->vtys || sc->dev[i] == nullptr)
		return nullptr;
	return static_cast<scr_stat *>(sc->dev[i]->si_drv1);
}
keyboard_t *kbd_get_keyboard(int) { return nullptr; }
int kbd_allocate(const char *, int, void *, kbd_callback_func_t *, void *) { return -1; }
int kbd_release(keyboard_t *, void *) { return 0; }
int ttyioctl(struct cdev *, u_long, caddr_t, int, struct thread *) { return ENOTTY; }
int priv_check(struct thread *, int) { return EPERM; }
int securelevel_gt(struct ucred *, int) { return EPERM; }
// Reports an interrupted sleep at once, since the harness runs no other thread that could wake a
// sleeper.
int msleep(void *, struct mtx *, int, const char *, int) { return EINTR; }
struct proc *pfind(pid_t) { return nullptr; }
void psignal(struct proc *, int) {}
void _mtx_unlock_sleep(struct mtx *, int, const char *, int) {}
struct pcpu __pcpu[MAXCPU];
struct sc_term_sw sc_term_sc;
// Returns the whole length of src even when the copy is cut: "syscons" into 4 bytes stores "sys"
// with its terminator and returns 7. With siz 0 nothing is written.
size_t strlcpy(char *dst, const char *src, size_t siz)
{
	size_t n = strlen(src);
	if (siz > 0) {
		size_t c = n < siz - 1 ? n : siz - 1;
		memcpy(dst, src, c);
		dst[c] = 0;
	}
	return n;
}
void random_harvest(const void *, u_int, u_int, u_int, int) {}
int scioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);
}

static int fake_load_font(video_adapter_t *, int, int size, int, u_char *data, int c, int count)
{
	// A height outside 1 to 32 or a range past the 256 characters is a failure of the caller, so
	// it aborts. Character c starts at c * 32, so c = 64 writes from offset 2048.
	if (size <= 0 || size > 32 || c < 0 || count < 0 || c + count > 256)
		abort();
	memcpy(adapter_fonts + c * 32, data, (size_t)(size * count) < sizeof(adapter_fonts) - c * 32
						    ? (size_t)(size * count) : 0);
	++font_loads;
	return 0;
}

static void check(sc_softc_t *sc, scr_stat *screens, int n)
{
	if (cut_buffer != nullptr &&
	    memchr(cut_buffer, 0, (size_t)cut_buffer_size) == nullptr)
		abort();
	if (extra_history_size < 0)
		abort();
	for (int i = 0; i < n; i++) {
		scr_stat *s = &screens[i];
		int size = s->xsize * s->ysize;
		// An empty mark is start = size with end = -1, as the setup leaves it, so start may equal
		// size but end may not. At 80 by 25, start runs from 0 to 2000 and end from -1 to 1999.
		if (s->mouse_cut_end >= size || s->mouse_cut_end < -1 || s->mouse_cut_start < 0 ||
		    s->mouse_cut_start > size)
			abort();
		if (s->mouse_pos < 0 || s->mouse_pos >= size)
			abort();
		if (s->history != nullptr && s->history->vtb_cols != s->xsize)
			abort();
	}
	(void)sc;
}

extern "C" int extra_history_size;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const u_long cmds[] = {
	    0x81006b03u, 0x41006b02u, 0x88006340u, 0x48006341u, 0x8e006342u, 0x4e006343u,
	    0x90006344u, 0x50006345u, 0xc0146369u, 0x80046309u, 0x2000630au, 0xc014630au,
	    0xc010630au, 0xc0186349u, 0x800c630fu, 0xc00c630eu, 0x20004b14u, 0x40044b13u,
	    0x80046304u, 0x8004630cu, 0xc0686370u, 0x20007605u, 0x80087602u};
	static video_adapter_t adp;
	static video_switch_t sw;
	static sc_softc_t sc;
	static scr_stat screens[4];
	static struct cdev devs[4];
	static struct tty ttys[4];
	// Unlike sc and screens, these are not cleared between inputs, so whatever one input leaves in
	// them is there for the next.
	static uint8_t f8[256 * 8], f14[256 * 14], f16[256 * 16];
	memset(&sc, 0, sizeof(sc));
	memset(screens, 0, sizeof(screens));
	memset(&sw, 0, sizeof(sw));
	sw.load_font = fake_load_font;
	vidsw[0] = &sw;
	adp.va_flags = V_ADP_COLOR | V_ADP_FONT;
	sc.adp = &adp;
	sc.font_8 = f8;
	sc.font_14 = f14;
	sc.font_16 = f16;
	sc.vtys = 4;
	sc.mouse_char = 0xd0;
	struct cdev *devp[4];
	sc.dev = devp;
	for (int i = 0; i < 256; i++)
		sc.scr_map[i] = sc.scr_rmap[i] = (uint8_t)i;
	extra_history_size = 6400;
	for (int i = 0; i < 4; i++) {
		scr_stat *s = &screens[i];
		s->sc = &sc;
		s->index = i;
		s->xsize = i == 3 ? 40 : 80;
		s->ysize = i == 2 ? 50 : 25;
		s->font_size = i == 2 ? 8 : 16;
		s->font_width = 8;
		s->font = i == 2 ? f8 : f16;
		s->xpixel = s->xsize * 8;
		s->ypixel = s->ysize * s->font_size;
		s->mouse_cut_start = s->xsize * s->ysize;
		s->mouse_cut_end = -1;
		s->status = SCR_MOUSE_HIDDEN;
		sc_vtb_init(&s->vtb, VTB_MEMORY, s->xsize, s->ysize, nullptr, 1);
		sc_vtb_clear(&s->vtb, ' ', 0x0700);
		sc_alloc_history_buffer(s, 0, s->ysize, 1);
		sc_alloc_cut_buffer(s, 1);
		memset(&devs[i], 0, sizeof(devs[i]));
		memset(&ttys[i], 0, sizeof(ttys[i]));
		devs[i].si_drv1 = s;
		devs[i].si_tty = &ttys[i];
		ttys[i].t_dev = &devs[i];
		devp[i] = &devs[i];
	}
	sc.cur_scp = &screens[0];
	// Text with words and blanks to cut from.
	for (int p = 0; p < 80 * 25; p++)
		sc_vtb_putc(&screens[0].vtb, p, (p % 7 < 4) ? 'a' + p % 26 : ' ', 0x0700);

	alignas(8) uint8_t rec[4096];
	while (size >= 2) {
		u_long cmd = cmds[data[0] % (sizeof(cmds) / sizeof(cmds[0]))];
		int which = data[1] % 4;
		data += 2;
		size -= 2;
		// Bits 16 to 28 of an ioctl number give its record length: 0xc0146369 has 0x14, or 20
		// bytes. The longest in the table, 0x90006344, has 0x1000, which fills rec exactly, so a
		// command with a longer record needs a larger rec.
		size_t len = (cmd >> 16) & 0x1fff;
		if (len == 0)
			len = sizeof(int);
		memset(rec, 0, sizeof(rec));
		// The end of the input may cut the last record short; its remaining bytes stay zero from
		// the memset.
		size_t n = len < size ? len : size;
		memcpy(rec, data, n);
		data += n;
		size -= n;
		// A screen shot's buffer points into the program's area or
		// anywhere the record says.
		if (cmd == 0xc0146369u && (rec[16] & 1))
			*(uint32_t *)(rec + 16) = (uint32_t)(USER_BASE + rec[17] * 64);
		scioctl(&devs[which], cmd, (caddr_t)rec, 0, nullptr);
		check(&sc, screens, 4);
	}
	for (int i = 0; i < 4; i++) {
		sc_free_history_buffer(&screens[i], screens[i].ysize);
		sc_vtb_destroy(&screens[i].vtb);
	}
	// With all four histories freed, the budget must be back at its starting value; any difference
	// means that lines were taken and returned in unequal numbers.
	if (extra_history_size != 6400)
		abort();
	return 0;
}
