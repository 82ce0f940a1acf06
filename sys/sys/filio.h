#pragma once
// Generic file ioctls (group 'f').

#include "sys/ioccom.h"

#define FIOCLEX _IO('f', 1)             // set close on exec
#define FIONCLEX _IO('f', 2)            // clear close on exec
#define FIONREAD _IOR('f', 127, int)    // bytes ready to read
#define FIONBIO _IOW('f', 126, int)     // non-blocking
#define FIOASYNC _IOW('f', 125, int)    // asynchronous signalling
#define FIOSETOWN _IOW('f', 124, int)
#define FIOGETOWN _IOR('f', 123, int)
static_assert(FIOCLEX == 0x20006601 && FIONCLEX == 0x20006602);
static_assert(FIONBIO == 0x8004667e && FIOASYNC == 0x8004667d);
static_assert(FIOSETOWN == 0x8004667c && FIOGETOWN == 0x4004667b);

// The device type bits of a device file's switch, and its name.
#define FIODTYPE _IOR('f', 122, int)
struct fiodgname_arg {
	int len;
	void *buf;
};
#define FIODGNAME _IOW('f', 120, struct fiodgname_arg)
static_assert(FIODTYPE == 0x4004667a);
static_assert(FIODGNAME == 0x80086678);
