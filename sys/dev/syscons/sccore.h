#pragma once
// What the core (syscons.cc) shares with the units' set-up, their nodes
// and the console hooks (scunit.cc) alone.

#include "sys/malloc.h"
#include "dev/kbd/kbdreg.h"
#include "dev/syscons/syscons.h"

MALLOC_DECLARE(M_SYSCONS);

// Colours of kernel output and of user output.
struct sc_default_attr {
	int std_color;
	int rev_color;
};
inline constexpr struct sc_default_attr kernel_default = {0x0f, 0x70};
inline constexpr struct sc_default_attr user_default = {0x07, 0x70};

extern bool sc_malloc;
extern int debugger;
extern int sc_saver_keybonly;
extern int shutdown_in_progress;
extern "C" {
extern struct tty *sc_console_tty;
extern struct consdev *sc_consptr;
scr_stat *sc_get_stat(struct cdev *dev);
int sc_allocate_keyboard(sc_softc_t *sc, int unit);
int update_kbd_state(scr_stat *scp, int new_bits, int mask);
int finish_vt_rel(scr_stat *scp, int release, int *s);
int finish_vt_acq(scr_stat *scp);
}

bool is_shown(const scr_stat *scp);
void sc_mouse_centre(scr_stat *scp);
void restart_output(scr_stat *scp);
void sc_leave_scroll_back(scr_stat *scp);
void console_available(sc_softc_t *sc, int on);
void init_scp(sc_softc_t *sc, int vty, scr_stat *scp);
scr_stat *alloc_scp(sc_softc_t *sc, int vty);
void scrn_timer(void *arg);
void sccnupdate(scr_stat *scp);

// Polled keys for the console.
#define SCGETC_CN 0x1
#define SCGETC_NONBLOCK 0x2
int kbd_cmd(keyboard_t *kbd, u_long cmd, void *data);
int scgetc(sc_softc_t *sc, u_int flags);
