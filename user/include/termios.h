// Terminal modes and the job-control ioctls of the terminal layer (the
// kernel's 44-byte record), with the few calls the programs here use.
#pragma once

#include <sys/types.h>

// Holds the terminal modes in the kernel's record layout and wraps, one ioctl per helper, the
// requests that read or change them.
struct termios {
	unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_cc[20];
	unsigned int c_ispeed, c_ospeed;
};
_Static_assert(sizeof(struct termios) == 44, "termios layout");

// The 0x2c in both mode requests is 44, the size of struct termios, so the layout and these
// numbers have to change together.
#define TIOCGETA 0x402c7413UL
#define TIOCSETA 0x802c7414UL
#define TIOCSCTTY 0x20007461UL
#define TIOCSPGRP 0x80047476UL
#define TIOCGPGRP 0x40047477UL

#define BRKINT 0x2
#define ICRNL 0x100
#define IXON 0x200
#define IMAXBEL 0x2000
#define OPOST 0x1
#define ONLCR 0x2
#define CS8 0x300
#define CREAD 0x800
#define CLOCAL 0x8000
#define ECHOKE 0x1
#define ECHOE 0x2
#define ECHOK 0x4
#define ECHO 0x8
#define ECHOCTL 0x40
#define ISIG 0x80
#define ICANON 0x100
#define IEXTEN 0x400

int ioctl(int fd, unsigned long req, ...);

static inline int tcgetattr(int fd, struct termios *t)
{
	return ioctl(fd, TIOCGETA, t);
}

static inline int tcsetattr_now(int fd, const struct termios *t)
{
	return ioctl(fd, TIOCSETA, t);
}

// Success of the mode request is the whole test; the modes read are thrown away.
static inline int isatty(int fd)
{
	struct termios t;
	return tcgetattr(fd, &t) == 0;
}

static inline int tcsetpgrp(int fd, pid_t pgrp)
{
	return ioctl(fd, TIOCSPGRP, &pgrp);
}

// pgrp is read only after the ioctl succeeded, since a failure may leave it unset.
static inline pid_t tcgetpgrp(int fd)
{
	pid_t pgrp;
	return ioctl(fd, TIOCGPGRP, &pgrp) == 0 ? pgrp : -1;
}
