#pragma once
// Terminal control commands and the window size.

#include "sys/types.h"
#include "sys/ioccom.h"

struct winsize {
	uint16_t ws_row;
	uint16_t ws_col;
	uint16_t ws_xpixel;
	uint16_t ws_ypixel;
};
static_assert(sizeof(struct winsize) == 8);

#define TIOCHPCL 0x20007402     // hang up on last close
#define TIOCEXCL 0x2000740d
#define TIOCNXCL 0x2000740e
#define TIOCFLUSH 0x80047410
#define TIOCGETA 0x402c7413
#define TIOCSETA 0x802c7414
#define TIOCSETAW 0x802c7415    // after output drains
#define TIOCSETAF 0x802c7416    // after output drains, flushing input
#define TIOCGETD 0x4004741a
#define TIOCSETD 0x8004741b
#define TIOCGDRAINWAIT 0x40047456
#define TIOCSDRAINWAIT 0x80047457
#define TIOCMGDTRWAIT 0x4004745a
#define TIOCMSDTRWAIT 0x8004745b
#define TIOCDRAIN 0x2000745e
#define TIOCSCTTY 0x20007461
#define TIOCCONS 0x80047462
#define TIOCSTAT 0x20007465
#define TIOCSWINSZ 0x80087467
#define TIOCGWINSZ 0x40087468
#define TIOCMGET 0x4004746a
#define TIOCMBIC 0x8004746b
#define TIOCMBIS 0x8004746c
#define TIOCMSET 0x8004746d
#define TIOCSTART 0x2000746e
#define TIOCSTOP 0x2000746f
#define TIOCSTI 0x80017472
#define TIOCOUTQ 0x40047473
#define TIOCSPGRP 0x80047476
#define TIOCGPGRP 0x40047477
#define TIOCCDTR 0x20007478
#define TIOCSDTR 0x20007479
#define TIOCCBRK 0x2000747a
#define TIOCSBRK 0x2000747b

// Old interface commands.
#define OTIOCGETD 0x40047400
#define OTIOCSETD 0x80047401
#define TIOCGETP 0x40067408
#define TIOCSETP 0x80067409     // set mode, flushing input
#define TIOCSETN 0x8006740a     // set mode
#define TIOCSETC 0x80067411
#define TIOCGETC 0x40067412
#define OTIOCCONS 0x20007462
#define TIOCGLTC 0x40067474
#define TIOCSLTC 0x80067475
#define TIOCLGET 0x4004747c
#define TIOCLSET 0x8004747d
#define TIOCLBIC 0x8004747e
#define TIOCLBIS 0x8004747f

// Modem line bits of the TIOCM* commands.
#define TIOCM_LE 0x0001
#define TIOCM_DTR 0x0002
#define TIOCM_RTS 0x0004
#define TIOCM_CD 0x0040
#define TIOCM_CAR TIOCM_CD

// Line disciplines.
#define TTYDISC 0
#define NTTYDISC 2
