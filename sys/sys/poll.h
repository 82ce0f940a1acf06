#pragma once
// Poll events.

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLWRNORM POLLOUT
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLIN_IGNORE_EOF 0x2000   // readable, not counting end of file
#define POLLWRBAND 0x0100
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020

#define INFTIM (-1)

struct pollfd {
	int fd;
	short events;
	short revents;
};
