// Sockets: the calls this system has so far.
#pragma once

#include <sys/types.h>

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_SEQPACKET 5

#define AF_UNSPEC 0
#define AF_LOCAL 1
#define AF_ROUTE 17

int socket(int domain, int type, int protocol);
int setsockopt(int s, int level, int name, const void *val, u_int len);
int getsockopt(int s, int level, int name, void *val, u_int *len);
