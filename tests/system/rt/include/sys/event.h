// Event queues: the kernel's 20-byte event record, filters and flags.
#pragma once

#include <sys/types.h>
#include <sys/time.h>

// One record serves both directions: a change handed to the kernel and an event handed back. ident
// and filter together select the registration, and udata comes back as it was given.
struct kevent {
	uint32_t ident;
	int16_t filter;
	uint16_t flags;
	uint32_t fflags;
	int32_t data;
	void *udata;
};
_Static_assert(sizeof(struct kevent) == 20, "kevent layout");

// The pointer argument is evaluated once, into a local, so an expression such as ev++ is fine. The
// do-while wrapper makes the macro a single statement that fits an unbraced if with an else.
#define EV_SET(kevp, a, b, c, d, e, f)                                         \
	do {                                                                   \
		struct kevent *kevp__ = (kevp);                                \
		kevp__->ident = (a);                                           \
		kevp__->filter = (b);                                          \
		kevp__->flags = (c);                                           \
		kevp__->fflags = (d);                                          \
		kevp__->data = (e);                                            \
		kevp__->udata = (f);                                           \
	} while (0)

#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_VNODE (-4)
#define EVFILT_PROC (-5)
#define EVFILT_SIGNAL (-6)
#define EVFILT_TIMER (-7)

#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
// EV_ERROR and EV_EOF are set by the kernel in returned events; with EV_ERROR, data holds the
// errno value.
#define EV_ERROR 0x4000
#define EV_EOF 0x8000

// These go in fflags and belong to EVFILT_PROC.
#define NOTE_EXIT 0x80000000
#define NOTE_FORK 0x40000000
#define NOTE_EXEC 0x20000000

int kqueue(void);
// Changes are applied before events are collected, so one call can register and wait. A null
// timeout waits indefinitely; a zeroed timespec polls.
int kevent(int kq, const struct kevent *changes, int nchanges, struct kevent *events,
	   int nevents, const struct timespec *timeout);
