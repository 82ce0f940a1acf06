#pragma once
// The kernel console: console drivers gathered in cons_set, up to four of
// them active at once, and the entry points kernel printf, the debugger
// and panic use.

#include "sys/types.h"
#include "sys/linker_set.h"

struct consdev;
struct tty;

typedef void cn_probe_t(struct consdev *);
typedef void cn_init_t(struct consdev *);
typedef void cn_term_t(struct consdev *);
typedef int cn_getc_t(struct consdev *);
typedef int cn_checkc_t(struct consdev *);
typedef void cn_putc_t(struct consdev *, int);
typedef void cn_dbctl_t(struct consdev *, int);

struct consdev {
	cn_probe_t *cn_probe;
	cn_init_t *cn_init;
	cn_term_t *cn_term;
	cn_getc_t *cn_getc;
	cn_checkc_t *cn_checkc;
	cn_putc_t *cn_putc;
	cn_dbctl_t *cn_dbctl;
	struct tty *cn_tty;
	int16_t cn_pri;
	void *cn_arg;
	int cn_unit;
	int cn_flags;
	char cn_name[64];       // node name without "/dev/"
};

// Priorities: 0 means absent, higher is better.
#define CN_DEAD 0
#define CN_LOW 1
#define CN_NORMAL 2
#define CN_INTERNAL 3
#define CN_REMOTE 4

#define CN_FLAG_NODEBUG 0x00000001  // not while the debugger runs
#define CN_FLAG_NOAVAIL 0x00000002  // not available

#define CONS_DRIVER(name) DATA_SET(cons_set, name)

// Console capture by a terminal (its ioctl).
#define TIOCCONS 0x80047462

__BEGIN_DECLS
extern int cons_avail_mask;
extern int cn_mute;

void cninit(void);
void cninit_finish(void);
int cnadd(struct consdev *cn);
void cnremove(struct consdev *cn);
void cnselect(struct consdev *cn);
void cnavailable(struct consdev *cn, int available);
int cnunavailable(void);
void cnputc(int c);
int cngetc(void);       // waits for a character; -1 when muted
int cncheckc(void);     // -1 when no character is waiting
void cnputs(const char *s);
void cndbctl(int on);
void constty_set(struct tty *tp);
void constty_clear(void);
int tty_in_console_list(struct tty *tp);
__END_DECLS
