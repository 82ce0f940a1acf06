#pragma once
// Socket addresses. Only what the message codecs need so far; the socket
// layer adds the rest.

#include "sys/types.h"

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_LINK 18

// A socket address: its own total length, its family, then family bytes.
struct sockaddr {
	uint8_t sa_len;
	uint8_t sa_family;
	char sa_data[14];
};
static_assert(sizeof(struct sockaddr) == 16);
