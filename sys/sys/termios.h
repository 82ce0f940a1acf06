#pragma once
// Terminal modes: the termios record, its flag words, the control
// character slots and the speeds.

#include "sys/types.h"

typedef uint32_t tcflag_t;
typedef uint8_t cc_t;
typedef uint32_t speed_t;

// Control character slots.
#define VEOF 0
#define VEOL 1
#define VEOL2 2
#define VERASE 3
#define VWERASE 4
#define VKILL 5
#define VREPRINT 6
#define VERASE2 7
#define VINTR 8
#define VQUIT 9
#define VSUSP 10
#define VDSUSP 11
#define VSTART 12
#define VSTOP 13
#define VLNEXT 14
#define VDISCARD 15
#define VMIN 16
#define VTIME 17
#define VSTATUS 18
#define NCCS 20

#ifdef HOST_TEST
#undef _POSIX_VDISABLE // the host tests' C library has its own value; the kernel's holds here
#endif
#define _POSIX_VDISABLE 0xff

// Input flags.
#define IGNBRK 0x00000001
#define BRKINT 0x00000002
#define IGNPAR 0x00000004
#define PARMRK 0x00000008
#define INPCK 0x00000010
#define ISTRIP 0x00000020
#define INLCR 0x00000040
#define IGNCR 0x00000080
#define ICRNL 0x00000100
#define IXON 0x00000200
#define IXOFF 0x00000400
#define IXANY 0x00000800
#define IMAXBEL 0x00002000      // bell when input overflows
#define IBSDEL 0x00004000       // backspace and delete both erase

// Output flags.
#define OPOST 0x00000001
#define ONLCR 0x00000002        // newline -> carriage return, newline
#define OXTABS 0x00000004       // tabs -> spaces
#define ONOEOT 0x00000008       // drop end-of-transmission
#define OCRNL 0x00000010
#define ONOCR 0x00000020
#define ONLRET 0x00000040

// Control flags.
#define CIGNORE 0x00000001      // ignore control word and speeds in a set
#define CSIZE 0x00000300
#define CS5 0x00000000
#define CS6 0x00000100
#define CS7 0x00000200
#define CS8 0x00000300
#define CSTOPB 0x00000400
#define CREAD 0x00000800
#define PARENB 0x00001000
#define PARODD 0x00002000
#define HUPCL 0x00004000
#define CLOCAL 0x00008000
#define CCTS_OFLOW 0x00010000
#define CRTS_IFLOW 0x00020000   // input flow control by RTS
#define CRTSCTS (CCTS_OFLOW | CRTS_IFLOW)
#define MDMBUF 0x00100000       // output flow control by carrier

// Local flags.
#define ECHOKE 0x00000001       // erase a killed line visually
#define ECHOE 0x00000002
#define ECHOK 0x00000004
#define ECHO 0x00000008
#define ECHONL 0x00000010
#define ECHOPRT 0x00000020      // erased characters between "\" and "/"
#define ECHOCTL 0x00000040      // control characters as "^X"
#define ISIG 0x00000080
#define ICANON 0x00000100
#define ALTWERASE 0x00000200    // word erase stops at a word-class change
#define IEXTEN 0x00000400
#define EXTPROC 0x00000800      // editing and echo done elsewhere
#define TOSTOP 0x00400000
#define FLUSHO 0x00800000       // output being discarded
#define NOKERNINFO 0x02000000   // no status line on the status character
#define PENDIN 0x20000000       // input waits to be processed again
#define NOFLSH 0x80000000

// Speeds are plain bits per second.
#define B0 0
#define B50 50
#define B75 75
#define B110 110
#define B134 134
#define B150 150
#define B200 200
#define B300 300
#define B600 600
#define B1200 1200
#define B1800 1800
#define B2400 2400
#define B4800 4800
#define B9600 9600
#define B19200 19200
#define B38400 38400
#define B57600 57600
#define B115200 115200

struct termios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_cc[NCCS];
	speed_t c_ispeed;
	speed_t c_ospeed;
};
static_assert(sizeof(struct termios) == 44);
static_assert(__builtin_offsetof(struct termios, c_cc) == 16);
static_assert(__builtin_offsetof(struct termios, c_ispeed) == 36);
