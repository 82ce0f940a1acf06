/*
 * Ties together a console unit, its virtual screens and the replaceable parts that draw and
 * interpret text. A sc_unit holds the adapter, keyboard, fonts and current screen; a sc_screen
 * points back to its unit and reaches a renderer through rndr and an emulator through tsw, whose
 * private state hangs on ts. Changed cells are gathered as one index range, start to end, which
 * sc_mark_for_update widens until the screen is next redrawn. The text buffers, scroll-back, cut
 * buffer and mouse code work on the same screen record, so a change to its fields reaches them
 * all.
 */
#pragma once
// Syscons: the PC console over one video adapter and at most one keyboard,
// multiplexed among sixteen virtual terminals. Records shared by the text
// buffers, renderers, emulators, update timer and terminal devices.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/libkern.h"
#include "sys/linker_set.h"

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// The records and prototypes below use these types through pointers, so incomplete declarations
// are enough. The inline helpers at the end look inside tty, cdev and the adapter, and therefore
// stand after the includes that complete those types.
struct cdev;
struct tty;
struct proc;
struct thread;
struct keyboard;
struct video_adapter;
struct module;

// One text buffer: a terminal's memory copy, the adapter's window or the
// scroll-back ring.
#define VTB_VALID 0x1
#define VTB_ALLOCED 0x2
// The next four are values of vtb_type and exclude one another, while the two above are bits of
// vtb_flags. Both invalid states are zero, so a zero-filled sc_vtb reads as having no buffer.
#define VTB_INVALID 0
#define VTB_MEMORY 1
#define VTB_FRAMEBUFFER 2
#define VTB_RINGBUFFER 3

// A cell is one 16-bit word holding character and attribute together. The buffer functions address
// cells by a single index, not by row and column.
struct sc_vtb {
	int vtb_flags;
	int vtb_type;
	int vtb_cols;
	int vtb_rows;
	int vtb_size;
	uint16_t *vtb_buffer;
	int vtb_tail;
};
typedef struct sc_vtb sc_vtb_t;
// Seven four-byte members make 28 bytes. The check applies where pointers take four bytes, since a
// wider vtb_buffer changes the size.
static_assert(sizeof(void *) != 4 || sizeof(sc_vtb_t) == 28);

struct sc_cursor_attr {
	int flags;
	int base;
	int height;
};
#define CONS_BLINK_CURSOR 0x1
#define CONS_CHAR_CURSOR 0x2
#define CONS_HIDDEN_CURSOR 0x4
// Mask of the three shape bits above: 0x1 | 0x2 | 0x4. The two high bits that follow lie outside
// it, so masking with it strips them from a flags word.
#define CONS_CURSOR_ATTRS 0x7
#define CONS_RESET_CURSOR 0x40000000
// The suffix keeps the constant unsigned, as bit 31 does not fit a positive int. Test it with a
// mask and not by comparing signed values.
#define CONS_LOCAL_CURSOR 0x80000000u

struct sc_switch_mode {
	uint8_t mode;
	uint8_t waitv;
	int16_t relsig;
	int16_t acqsig;
	int16_t frsig;
};
// Two single bytes followed by three 16-bit fields fill eight bytes without padding. Reordering
// the fields could add some.
static_assert(sizeof(struct sc_switch_mode) == 8);

struct sc_renderer;
struct sc_term_sw;
struct sc_screen;

// Unit flags.
#define SCU_VISUAL_BELL 0x1
#define SCU_QUIET_BELL 0x2
#define SCU_MOUSE_ENABLED 0x10
#define SCU_SCREEN_IDLE 0x20
#define SCU_SCREEN_BLANKED 0x40
#define SCU_VTY_LOCKED 0x100
#define SCU_INIT_DONE 0x10000

// Configuration flags (hint "flags" of device "sc").
#define SCC_AUTODETECT_KBD 0x100
// These bits reuse numbers of the unit flags: 0x100 is SCC_AUTODETECT_KBD here but SCU_VTY_LOCKED
// above. The two sets must stay in separate words, and a test against the wrong one still
// compiles.
#define SCC_KERNEL_CONSOLE 0x200

#define SC_VTYS 16
// Lies outside the terminal indexes 0 to 15, so it cannot collide with a virtual terminal.
#define SC_CONSOLECTL 255

// State shared by the screens of one adapter. Screens hold a pointer back to this record, so it
// has to outlive them.
struct sc_unit {
	int unit;
	int config;
	int flags;
	int keyboard;
	struct keyboard *kbd;
	int adapter;
	struct video_adapter *adp;
	int initial_mode;
	int first_vty;
	int vtys;
	struct cdev **dev;
	struct sc_screen *cur_scp;
	struct sc_screen *new_scp;
	struct sc_screen *old_scp;
	int delayed_next_scr;
	// These marks are separate bytes and not bits of flags, so setting one needs no read and
	// rewrite of a word shared with the others.
	uint8_t font_loading_in_progress;
	uint8_t switch_in_progress;
	uint8_t videoio_in_progress;
	uint8_t write_in_progress;
	uint8_t blink_in_progress;
	int scrn_time_stamp;
	struct sc_cursor_attr dflt_curs_attr;
	struct sc_cursor_attr curs_attr;
	// Both maps have 256 entries, so an 8-bit character can index them without a range check.
	uint8_t scr_map[256];
	uint8_t scr_rmap[256];
	uint8_t palette[256 * 3];
	// Bit set matched against the bits that sc_font_image hands out: 0x2 for font_8, 0x4 for
	// font_14 and 0x8 for font_16. The pointers alone do not tell whether an image has been
	// loaded.
	int fonts_loaded;
	uint8_t *font_8;
	uint8_t *font_14;
	uint8_t *font_16;
	uint8_t cursor_char;
	uint8_t mouse_char;
};
typedef struct sc_unit sc_softc_t;

// Screen status.
#define SCR_LOCK_MASK 0xf
#define SCR_UNKNOWN_MODE 0x10
#define SCR_WAIT_REL 0x80
#define SCR_WAIT_ACQ 0x100
#define SCR_BUFFER_SAVED 0x200
#define SCR_CURSOR_ENABLED 0x400
#define SCR_MOUSE_MOVED 0x1000
#define SCR_MOUSE_CUTTING 0x2000
#define SCR_MOUSE_VISIBLE 0x4000
#define SCR_GRAPHICS 0x8000
#define SCR_PIXEL 0x10000
#define SCR_SAVER_RUNNING 0x20000
#define SCR_CURSOR_BLINK 0x40000
#define SCR_CURSOR_ON 0x80000
#define SCR_MOUSE_HIDDEN 0x100000
// Not the opposite of SCR_IN_TEXT. A screen with just SCR_PIXEL set satisfies neither macro,
// because pixel mode still shows text but draws it dot by dot. Both macros evaluate to false and
// true respectively when none of the three bits is set.
#define SCR_SHOWS_GRAPHICS(scp) ((scp)->status & (SCR_GRAPHICS | SCR_UNKNOWN_MODE))
#define SCR_IN_TEXT(scp)                                                       \
	(!((scp)->status & (SCR_GRAPHICS | SCR_PIXEL | SCR_UNKNOWN_MODE)))

// Lock bits of the status word (also the LED state).
#define CLKED 0x1
#define NLKED 0x2
#define SLKED 0x4
#define ALKED 0x8

// One virtual terminal. The scr and vtb buffer records are embedded and live as long as the
// screen, while history is a pointer to a buffer record kept apart from it.
struct sc_screen {
	int index;
	struct sc_unit *sc;
	struct sc_renderer *rndr;
	sc_vtb_t scr;
	sc_vtb_t vtb;
	int xpos;
	int ypos;
	int xsize;
	int ysize;
	int xpixel;
	int ypixel;
	int xoff;
	int yoff;
	uint8_t *font;
	int font_size;
	int font_width;
	// First and last changed cell, as indexes into the screen. They are a single range, so changes
	// in two distant corners also cover whatever lies between them.
	int start;
	int end;
	struct sc_term_sw *tsw;
	// Untyped because its layout belongs to the emulator in tsw. The two fields must change
	// together, or one emulator would read the state of another.
	void *ts;
	int status;
	int kbd_mode;
	int cursor_pos;
	int cursor_oldpos;
	uint16_t cursor_saveunder_char;
	uint16_t cursor_saveunder_attr;
	struct sc_cursor_attr dflt_curs_attr;
	struct sc_cursor_attr curr_curs_attr;
	struct sc_cursor_attr curs_attr;
	int mouse_pos;
	int mouse_oldpos;
	int16_t mouse_xpos;
	int16_t mouse_ypos;
	int16_t mouse_oldxpos;
	int16_t mouse_oldypos;
	uint16_t mouse_buttons;
	int mouse_cut_start;
	int mouse_cut_end;
	struct proc *mouse_proc;
	int mouse_pid;
	int mouse_signal;
	uint16_t bell_duration;
	uint16_t bell_pitch;
	uint8_t border;
	int mode;
	int pid;
	struct proc *proc;
	struct sc_switch_mode smode;
	sc_vtb_t *history;
	int history_pos;
};
typedef struct sc_screen scr_stat;

// Renderers.
typedef void rndr_init_t(scr_stat *scp);
typedef void rndr_clear_t(scr_stat *scp, int c, int attr);
typedef void rndr_draw_border_t(scr_stat *scp, int color);
typedef void rndr_draw_t(scr_stat *scp, int from, int count, int flip);
typedef void rndr_set_cursor_t(scr_stat *scp, int base, int height, int blink);
typedef void rndr_draw_cursor_t(scr_stat *scp, int at, int blink, int on, int flip);
typedef void rndr_blink_cursor_t(scr_stat *scp, int at, int flip);
typedef void rndr_set_mouse_t(scr_stat *scp);
typedef void rndr_draw_mouse_t(scr_stat *scp, int x, int y, int on);

// Operations of one drawing method. They take the screen as an argument and the table itself holds
// no screen state, so several screens can share one table.
struct sc_renderer {
	rndr_init_t *init;
	rndr_clear_t *clear;
	rndr_draw_border_t *draw_border;
	rndr_draw_t *draw;
	rndr_set_cursor_t *set_cursor;
	rndr_draw_cursor_t *draw_cursor;
	rndr_blink_cursor_t *blink_cursor;
	rndr_set_mouse_t *set_mouse;
	rndr_draw_mouse_t *draw_mouse;
};
typedef struct sc_renderer sc_rndr_sw_t;

#define V_INFO_MM_TEXT_KIND 0
// Same values as SCR_GRAPHICS and SCR_PIXEL in the status word, with text as zero. Keep both pairs
// equal if either is renumbered.
#define V_DISPLAY_GRAPHICS_KIND 0x8000
#define V_DISPLAY_PIXEL_KIND 0x10000

struct sc_renderer_entry {
	const char *name;
	int mode;
	sc_rndr_sw_t *rndrsw;
	// The link is part of the entry, so an entry can be on one such list at a time and its storage
	// must stay in place while it is linked.
	LIST_ENTRY(sc_renderer_entry) link;
};
typedef struct sc_renderer_entry sc_renderer_t;

// Terminal emulators.
typedef int sc_term_init_t(scr_stat *scp, void **tcp, int code);
#define SC_TE_COLD_INIT 0
#define SC_TE_WARM_INIT 1
// Like the init hook, it receives the address of the state pointer and not its value, which lets
// the emulator replace or clear the pointer itself.
typedef int sc_term_term_t(scr_stat *scp, void **tcp);
typedef void sc_term_puts_t(scr_stat *scp, const u_char *buf, int len);
typedef int sc_term_ioctl_t(scr_stat *scp, struct tty *tp, u_long cmd,
			    caddr_t data, int flag, struct thread *td);
typedef int sc_term_reset_t(scr_stat *scp, int code);
typedef void sc_term_default_attr_t(scr_stat *scp, int norm, int rev);
typedef void sc_term_clear_t(scr_stat *scp);
typedef void sc_term_notify_t(scr_stat *scp, int event);
typedef int sc_term_input_t(scr_stat *scp, int c, struct tty *tp);

// Description and operations of one emulator, linked through its own first member. The per-screen
// state is not kept here but reached through the screen passed to the hooks.
struct sc_term_sw {
	LIST_ENTRY(sc_term_sw) link;
	const char *te_name;
	const char *te_desc;
	const char *te_renderer;
	size_t te_size;
	int te_refcount;
	sc_term_init_t *te_init;
	sc_term_term_t *te_term;
	sc_term_puts_t *te_puts;
	sc_term_ioctl_t *te_ioctl;
	sc_term_reset_t *te_reset;
	sc_term_default_attr_t *te_default_attr;
	sc_term_clear_t *te_clear;
	sc_term_notify_t *te_notify;
	sc_term_input_t *te_input;
};

// The information record of the terminal ioctls; the emulator fills
// the colours.
struct sc_info {
	int16_t size;
	int16_t m_num;
	uint16_t font_size;
	uint16_t mv_row;
	uint16_t mv_col;
	uint16_t mv_rsz;
	uint16_t mv_csz;
	uint16_t mv_hsz;
	uint8_t mv_norm_fore;
	uint8_t mv_norm_back;
	uint8_t mv_rev_fore;
	uint8_t mv_rev_back;
	uint8_t mv_grfc_fore;
	uint8_t mv_grfc_back;
	uint8_t mv_ovscan;
	uint8_t mk_keylock;
};
// Eight 16-bit fields and eight single bytes, 16 + 8 = 24, leave no padding.
static_assert(sizeof(struct sc_info) == 24);
#define SCIO_GET_INFO 0xc0186349u
#define SCIO_GET_ATTR 0x40046100u
// Negative, so it cannot be confused with the positive errno values an ioctl hook may return.
#define ENOIOCTL_SC (-3)

// Marking changed cells for the next update.
static inline void sc_mark_for_update(scr_stat *scp, int x)
{
	// One call moves at most one end of the range. With start 100 and end 200, x = 50 lowers
	// start, x = 250 raises end and x = 150 changes nothing. The index is not checked here, so
	// callers must pass a cell of the screen.
	if (x < scp->start)
		scp->start = x;
	else if (x > scp->end)
		scp->end = x;
}

static inline void sc_mark_all(scr_stat *scp)
{
	// Two calls are needed because one moves a single bound. On an 80 by 25 screen they mark cells
	// 0 and 1999, and the range then spans the whole screen.
	sc_mark_for_update(scp, 0);
	sc_mark_for_update(scp, scp->xsize * scp->ysize - 1);
}

struct sc_bios_values {
	int cursor_start;
	int cursor_end;
	int shift_state;
	int bell_pitch;
};
typedef struct sc_bios_values bios_values_t;
#define BELL_PITCH 800

// Gives the following names C linkage. A definition in a C++ source must agree, either by seeing
// this declaration or by saying extern "C" itself.
__BEGIN_DECLS
// Text buffers.
void sc_vtb_init(sc_vtb_t *vtb, int type, int cols, int rows, void *buf, int wait);
void sc_vtb_destroy(sc_vtb_t *vtb);
size_t sc_vtb_size(int cols, int rows);
void sc_vtb_clear(sc_vtb_t *vtb, int c, int attr);
int sc_vtb_getc(sc_vtb_t *vtb, int at);
int sc_vtb_geta(sc_vtb_t *vtb, int at);
void sc_vtb_putc(sc_vtb_t *vtb, int at, int c, int a);
uint16_t *sc_vtb_putchar(sc_vtb_t *vtb, uint16_t *p, int c, int a);
uint16_t *sc_vtb_pointer(sc_vtb_t *vtb, int at);
int sc_vtb_pos(sc_vtb_t *vtb, int pos, int offset);
void sc_vtb_copy(sc_vtb_t *vtb1, int from, sc_vtb_t *vtb2, int to, int count);
void sc_vtb_append(sc_vtb_t *vtb1, int from, sc_vtb_t *vtb2, int count);
void sc_vtb_seek(sc_vtb_t *vtb, int pos);
void sc_vtb_erase(sc_vtb_t *vtb, int at, int count, int c, int attr);
void sc_vtb_move(sc_vtb_t *vtb, int from, int to, int count);
void sc_vtb_delete(sc_vtb_t *vtb, int at, int count, int c, int attr);
void sc_vtb_ins(sc_vtb_t *vtb, int at, int count, int c, int attr);
int sc_vtb_replace(sc_vtb_t *vtb, int cols, int rows, int wait, int keep);
static inline int sc_vtb_valid(const sc_vtb_t *vtb) { return vtb->vtb_flags & VTB_VALID; }

// Renderers.
int sc_render_add(sc_renderer_t *rndr);
int sc_render_remove(sc_renderer_t *rndr);
sc_rndr_sw_t *sc_render_match(scr_stat *scp, const char *name, int mode);
int scrndr_vga_event(struct module *mod, int type, void *data);
uint16_t sc_flip_attr(uint16_t a);
extern sc_rndr_sw_t txtrndrsw;
extern sc_rndr_sw_t grrndrsw;

// Emulators.
int sc_term_add(struct sc_term_sw *sw);
int sc_term_remove(struct sc_term_sw *sw);
struct sc_term_sw *sc_term_match(const char *name);
struct sc_term_sw *sc_term_match_by_number(int index);
int scterm_sc_event(struct module *mod, int type, void *data);
void sc_move_cursor(scr_stat *scp, int x, int y);
void sc_clear_screen(scr_stat *scp);
extern struct sc_term_sw sc_term_sc;

// The core (syscons.cc); also reached by the emulator.
void sc_bell(scr_stat *scp, int pitch, int duration);
void sc_set_border(scr_stat *scp, int color);
void sc_change_cursor_shape(scr_stat *scp, int flags, int base, int height);
void sc_remove_cutmarking(scr_stat *scp);
void sc_hist_save_one_line(scr_stat *scp, int from);
int sc_switch_scr(sc_softc_t *sc, u_int next_scr);
int set_mode(scr_stat *scp);
int sc_alloc_scr_buffer(scr_stat *scp, int wait, int discard);
int sc_init_emulator(scr_stat *scp, const char *name);
void sc_puts(scr_stat *scp, u_char *buf, int len);
void sc_touch_scrn_saver(void);
void sc_set_cursor_image(scr_stat *scp);
void sc_draw_cursor_image(scr_stat *scp);
void sc_remove_cursor_image(scr_stat *scp);
void scrn_update(scr_stat *scp, int show_cursor);
int sc_tone(int hertz);
void sc_get_bios_values(bios_values_t *values);
int sc_get_cons_priority(int *unit, int *flags);
int sc_probe_unit(int unit, int flags);
int sc_attach_unit(int unit, int flags);
sc_softc_t *sc_get_softc(int unit, int flags);
int sc_max_unit(void);
extern int sc_console_unit;
extern scr_stat *sc_console;
extern sc_softc_t main_softc;
extern scr_stat main_console;
extern int scrn_blank_time;
extern int run_scrn_saver;
extern bios_values_t bios_value;
__END_DECLS

// Scroll-back (schistory.cc).
__BEGIN_DECLS
extern int extra_history_size;
int sc_alloc_history_buffer(scr_stat *scp, int lines, int prev_ysize, int wait);
void sc_free_history_buffer(scr_stat *scp, int prev_ysize);
void sc_hist_save(scr_stat *scp);
int sc_hist_restore(scr_stat *scp);
void sc_hist_home(scr_stat *scp);
void sc_hist_end(scr_stat *scp);
int sc_hist_up_line(scr_stat *scp);
int sc_hist_down_line(scr_stat *scp);
int sc_hist_ioctl(struct tty *tp, u_long cmd, caddr_t data, int flag, struct thread *td);
__END_DECLS

// Mouse control (scmouse.cc, and what the screen needs of it in scpointer.cc)
// and the sysmouse device (sysmouse.cc).
#define MOUSE_SHOW 1
#define MOUSE_HIDE 2
#define MOUSE_MOVEABS 3
#define MOUSE_MOVEREL 4
#define MOUSE_GETINFO 5
#define MOUSE_MODE 6
#define MOUSE_ACTION 7
#define MOUSE_MOTION_EVENT 8
#define MOUSE_BUTTON_EVENT 9
#define MOUSE_MOUSECHAR 10
#define MOUSE_BUTTON1DOWN 0x1
#define MOUSE_BUTTON2DOWN 0x2
#define MOUSE_BUTTON3DOWN 0x4
struct mouse_data {
	// With MOUSE_ACTION and MOUSE_MOTION_EVENT, sysmouse_event adds x, y and z to running totals,
	// so there they are movements and not positions. It takes buttons from here for MOUSE_ACTION
	// alone.
	int x, y, z, buttons;
};
struct mouse_mode {
	int mode, signal;
};
struct mouse_event {
	// For a button event id is a button mask; a value above zero presses those buttons, zero or
	// less releases them.
	int id, value;
};
struct mouse_info {
	int operation;
	// Which member is valid depends on operation, so read that first.
	union {
		struct mouse_data data;
		struct mouse_mode mode;
		struct mouse_event event;
		int mouse_char;
	} u;
};
typedef struct mouse_info mouse_info_t;
// Four bytes of operation plus the largest union member, four ints in mouse_data: 4 + 16 = 20.
static_assert(sizeof(mouse_info_t) == 20);
struct old_mouse_info {
	int operation;
	union {
		// Has no z, which makes this record four bytes shorter and moves buttons to another
		// offset. It cannot be read through mouse_info_t and needs converting field by field.
		struct {
			int x, y, buttons;
		} data;
		struct mouse_mode mode;
	} u;
};
static_assert(sizeof(struct old_mouse_info) == 16);
#define CONS_MOUSECTL 0xc014630au
#define OLD_CONS_MOUSECTL 0xc010630au

__BEGIN_DECLS
extern u_char *cut_buffer;
extern int cut_buffer_size;
int sc_cut_buffer_need(int cols, int rows);
void sc_alloc_cut_buffer(scr_stat *scp, int wait);
void sc_mouse_move(scr_stat *scp, int x, int y);
void sc_draw_mouse_image(scr_stat *scp);
void sc_remove_mouse_image(scr_stat *scp);
void sc_remove_all_mouse(sc_softc_t *sc);
int sc_inside_cutmark(scr_stat *scp, int pos);
void sc_remove_all_cutmarkings(sc_softc_t *sc);
void sc_paste(scr_stat *scp, const u_char *p, int count);
void mouse_do_cut(scr_stat *scp, int from, int to);
void mouse_cut_start(scr_stat *scp);
void mouse_cut_end(scr_stat *scp);
void mouse_cut(scr_stat *scp);
void mouse_cut_word(scr_stat *scp);
void mouse_cut_line(scr_stat *scp);
void mouse_cut_extend(scr_stat *scp);
int sc_mouse_ioctl(struct tty *tp, u_long cmd, caddr_t data, int flag, struct thread *td);
int sysmouse_event(mouse_info_t *info);
int sc_clean_up(scr_stat *scp);
__END_DECLS

// The cut buffer's text as input to the shown terminal: the paste key's
// and the mouse's paste button's.
static inline void sc_mouse_paste(scr_stat *scp)
{
	// Nothing to paste until a buffer has been allocated. An allocated but empty one goes on to
	// sc_paste with a count of 0.
	if (cut_buffer == nullptr)
		return;
	sc_paste(scp, cut_buffer, (int)strlen((const char *)cut_buffer));
}

#include "dev/fb/fbreg.h"
#include "sys/conf.h"
#include "sys/tty.h"
// The screen hung on a terminal node.
static inline scr_stat *sc_tty_screen(struct tty *tp)
{
	// Null comes back for a missing terminal, for one without a device node, and for a node whose
	// si_drv1 has not been set. Callers must test the result before using it.
	if (tp == nullptr || tp->t_dev == nullptr)
		return nullptr;
	return static_cast<scr_stat *>(tp->t_dev->si_drv1);
}
// A terminal's new speeds and control flags, taken as they are: there is
// no line to set up. The terminals' and the mouse node's parameter hook.
static inline int scparam(struct tty *tp, struct termios *t)
{
	tp->t_ispeed = t->c_ispeed;
	tp->t_ospeed = t->c_ospeed;
	tp->t_cflag = t->c_cflag;
	return 0;
}
// The operations of the adapter a screen is on.
static inline video_switch_t *sc_vidsw(const scr_stat *scp)
{
	// Follows the screen to its unit and adapter without checks, so the unit must already have an
	// adapter.
	return vidsw[scp->sc->adp->va_index];
}
// The unit's font image for a cell height, and its bit in the loaded fonts.
static inline uint8_t *sc_font_image(sc_softc_t *sc, int size, int *bit)
{
	// Heights round down to the nearest image: 8 to 13 give font_8, 14 and 15 give font_14, 16 and
	// above give font_16. The pointer is returned whether or not the font is loaded; the caller
	// compares the bit with fonts_loaded.
	if (size < 14) {
		*bit = 0x2;
		return sc->font_8;
	}
	if (size < 16) {
		*bit = 0x4;
		return sc->font_14;
	}
	*bit = 0x8;
	return sc->font_16;
}
// The adapter's kind for the attach line ("VGA", "VGA (mono)", ...).
const char *adapter_name(video_adapter_t *adp);
