// poll(2).
#pragma once

// The caller fills fd and events; the kernel answers in revents, where POLLERR, POLLHUP and
// POLLNVAL can appear without being asked for.
struct pollfd {
	int fd;
	short events;
	short revents;
};

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLRDNORM 0x0040
#define POLLWRNORM POLLOUT
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020

int poll(struct pollfd *fds, unsigned nfds, int timeout);
