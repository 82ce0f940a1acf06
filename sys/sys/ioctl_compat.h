#pragma once
// The old terminal interface: the records of its get and set commands and
// its flag word (low half the mode flags, high half the local mode word).

#include "sys/types.h"
#include "sys/termios.h"

struct sgttyb {
	char sg_ispeed;   // speed codes 0..17
	char sg_ospeed;
	char sg_erase;
	char sg_kill;
	short sg_flags;   // low half of the flag word
};
static_assert(sizeof(struct sgttyb) == 6);

struct tchars {
	char t_intrc;
	char t_quitc;
	char t_startc;
	char t_stopc;
	char t_eofc;
	char t_brkc;      // end of line
};
static_assert(sizeof(struct tchars) == 6);

struct ltchars {
	char t_suspc;
	char t_dsuspc;
	char t_rprntc;
	char t_flushc;    // discard
	char t_werasc;
	char t_lnextc;
};
static_assert(sizeof(struct ltchars) == 6);

// The flag word. Bits shared with the termios local and control words
// (ECHO, MDMBUF, TOSTOP, FLUSHO, PENDIN, NOFLSH) carry the same values.
#define TANDEM 0x00000001     // send stop when input backs up
#define CBREAK 0x00000002     // half-cooked
#define CRMOD 0x00000010      // carriage-return mapping
#define RAW 0x00000020
#define ODDP 0x00000040
#define EVENP 0x00000080
#define ANYP 0x000000c0
#define XTABS 0x00000c00      // expand tabs
#define CRTBS 0x00010000      // backspace erasing on a display
#define PRTERA 0x00020000     // printed erase
#define CRTERA 0x00040000     // visual erase
#define LITOUT 0x00200000     // literal output
#define NOHANG 0x01000000     // no hang-up on carrier loss
#define CRTKIL 0x04000000     // visual kill
#define PASS8 0x08000000      // 8-bit input
#define CTLECH 0x10000000     // control-character echo
#define DECCTQ 0x40000000     // only the start character restarts output
static_assert(ECHO == 0x8 && MDMBUF == 0x100000 && TOSTOP == 0x400000 &&
	      FLUSHO == 0x800000 && PENDIN == 0x20000000 && NOFLSH == 0x80000000);
