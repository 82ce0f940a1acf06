#pragma once
// Socket addresses. Only what the message codecs need so far; the socket
// layer adds the rest.

#include "sys/types.h"

#define AF_UNSPEC 0
#define AF_LOCAL 1
#define AF_INET 2
#define AF_LINK 18
#define AF_ROUTE 17
#define AF_INET6 28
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
#ifndef SCM_RIGHTS
#define SCM_RIGHTS 1    // passed descriptors
#endif
#define CMSG_ALIGN(n) (((n) + 3) & ~3)
#define CMSG_SPACE(l) (CMSG_ALIGN(l) + sizeof(struct cmsghdr))
#define CMSG_LEN(l) ((l) + sizeof(struct cmsghdr))
#define CMSG_DATA(c) ((u_char *)(c) + sizeof(struct cmsghdr))

// The message header of sendmsg and recvmsg, as user space lays it out.
struct iovec;
struct msghdr {
	void *msg_name;            // address buffer or null
	uint32_t msg_namelen;
	struct iovec *msg_iov;
	int32_t msg_iovlen;
	void *msg_control;         // control buffer or null
	uint32_t msg_controllen;
	int32_t msg_flags;         // set by a receive
};
static_assert(sizeof(void *) != 4 || sizeof(struct msghdr) == 28);

// The old interface's header: access rights in place of control data.
struct omsghdr {
	void *msg_name;
	int32_t msg_namelen;
	struct iovec *msg_iov;
	int32_t msg_iovlen;
	void *msg_accrights;
	int32_t msg_accrightslen;
};
static_assert(sizeof(void *) != 4 || sizeof(struct omsghdr) == 24);

// sendfile's header and trailer vectors.
struct sf_hdtr {
	struct iovec *headers;
	int32_t hdr_cnt;
	struct iovec *trailers;
	int32_t trl_cnt;
};
static_assert(sizeof(void *) != 4 || sizeof(struct sf_hdtr) == 16);
#define SF_NODISKIO 0x1

// Socket-level options (level SOL_SOCKET). The bits up to 0x200000 are
// also the bits of so_options.
#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x1
#define SO_ACCEPTCONN 0x2
#define SO_REUSEADDR 0x4
#define SO_KEEPALIVE 0x8
#define SO_DONTROUTE 0x10
#define SO_BROADCAST 0x20
#define SO_USE_LOOPBACK 0x40
#define SO_LINGER 0x80
#define SO_OOBINLINE 0x100
#define SO_REUSE_PORT 0x200
#define SO_RECV_TIMESTAMP 0x400
#define SO_NO_SIGPIPE 0x800
#define SO_ACCEPT_FILTER 0x1000
#define SO_BIN_TIME 0x2000
#define SO_PROTO_4000 0x4000       // flags the protocols define
#define SO_RTS_ASYNC 0x8000        // routing-socket replication mode
#define SO_CLOSE_ON_DISCONNECT 0x10000
#define SO_LOGICAL_ROUTER 0x20000
#define SO_PCB_DSCP 0x40000
#define SO_PROTO_80000 0x80000
#define SO_PROTO_100000 0x100000
#define SO_PROTO_200000 0x200000
// Options that are values rather than bits.
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define SO_SEC_LABEL 0x1009
#define SO_PEER_SEC_LABEL 0x1010
#define SO_LISTEN_LIMIT 0x1011
#define SO_LISTEN_QUEUED 0x1012
#define SO_LISTEN_PENDING 0x1013
#define SO_SEND_PRIO 0x1020
#define SO_PCB_HANDLE 0x1022
#define SO_PKT_MARK 0x1023

struct linger {
	int l_onoff;
	int l_linger;      // seconds
};

#define SOMAXCONN 128

// Message flags of send and receive.
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_EOR 0x8
#define MSG_TRUNC 0x10
#define MSG_WAITALL 0x40
#define MSG_NO_WAIT 0x80
#define MSG_SEND_EOF 0x100
#define MSG_CTRUNC 0x20          // control data cut to the caller's buffer
#define MSG_NONBLOCKING 0x4000
#define MSG_COMPAT 0x8000         // old interface: 16-bit family, access rights
#define MSG_FROM_CALLBACK 0x10000
#define MSG_NOSIGNAL 0x20000      // no SIGPIPE for this send

// How much of a connection shutdown takes down.
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2
