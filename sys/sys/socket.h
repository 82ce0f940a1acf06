#pragma once
// Socket addresses. Only what the message codecs need so far; the socket
// layer adds the rest.

#include "sys/types.h"

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_LINK 18
#define AF_ROUTE 17
#define PF_ROUTE AF_ROUTE

// Socket types.
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_SEQPACKET 5

// A socket address: its own total length, its family, then family bytes.
struct sockaddr {
	uint8_t sa_len;
	uint8_t sa_family;
	char sa_data[14];
};
static_assert(sizeof(struct sockaddr) == 16);

// A control message: this header, then the data padded to 4 bytes.
struct cmsghdr {
	u_int cmsg_len;    // header plus data, unpadded
	int cmsg_level;
	int cmsg_type;
};
static_assert(sizeof(struct cmsghdr) == 12);
#define CMSG_ALIGN(n) (((n) + 3) & ~3)
#define CMSG_SPACE(l) (CMSG_ALIGN(l) + sizeof(struct cmsghdr))
#define CMSG_LEN(l) ((l) + sizeof(struct cmsghdr))
#define CMSG_DATA(c) ((u_char *)(c) + sizeof(struct cmsghdr))
