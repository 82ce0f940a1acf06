// Sockets: the calls this system has so far.
#pragma once

#include <sys/types.h>

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_SEQPACKET 5

#define AF_UNSPEC 0
#define AF_LOCAL 1
#define AF_UNIX AF_LOCAL
#define AF_INET 2
#define AF_ROUTE 17
#define PF_LOCAL AF_LOCAL
#define PF_UNIX AF_LOCAL

typedef uint32_t socklen_t;
typedef uint8_t sa_family_t;

// The generic form of an address, 16 bytes long. Other families use their own record, cast to this
// type, with its real size passed as the length; struct sockaddr_un is longer than this one.
struct sockaddr {
	uint8_t sa_len;
	sa_family_t sa_family;
	char sa_data[14];
};

struct iovec;

// For recvmsg, msg_namelen and msg_controllen go in as buffer sizes and come back as the lengths
// filled, so set them again before reusing the header. msg_flags is an output there.
struct msghdr {
	void *msg_name;
	socklen_t msg_namelen;
	struct iovec *msg_iov;
	int msg_iovlen;
	void *msg_control;
	socklen_t msg_controllen;
	int msg_flags;
};

// The old interface's header and address.
struct omsghdr {
	void *msg_name;
	int msg_namelen;
	struct iovec *msg_iov;
	int msg_iovlen;
	// Passed descriptors lie here as a bare array, without the cmsghdr framing that msg_control
	// uses.
	void *msg_accrights;
	int msg_accrightslen;
};
struct osockaddr {
	// The 16-bit family covers the two bytes that struct sockaddr splits into length and family.
	// On little-endian i386, family 2 is stored as 02 00, so its value sits where the newer record
	// has sa_len.
	uint16_t sa_family;
	char sa_data[14];
};

struct cmsghdr {
	// Counts the header and the data but not the padding after them, which is what CMSG_LEN gives.
	socklen_t cmsg_len;
	int cmsg_level;
	int cmsg_type;
};
// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
#define CMSG_ALIGN(n) (((n) + 3) & ~3u)
// CMSG_SPACE is the buffer room a message takes, padding included; CMSG_LEN is the value for
// cmsg_len. With the 12-byte header, 5 data bytes give 20 and 17, while a single 4-byte descriptor
// gives 16 for both.
#define CMSG_SPACE(l) (CMSG_ALIGN(l) + sizeof(struct cmsghdr))
#define CMSG_LEN(l) ((l) + sizeof(struct cmsghdr))
#define CMSG_DATA(c) ((unsigned char *)(c) + sizeof(struct cmsghdr))
// Gives NULL when the control area cannot hold even one header, such as when msg_controllen is 0
// because nothing arrived. The argument is evaluated twice.
#define CMSG_FIRSTHDR(m)                                                       \
	((m)->msg_controllen >= sizeof(struct cmsghdr) ? (struct cmsghdr *)(m)->msg_control : NULL)

#define SOL_SOCKET 0xffff
#define SCM_RIGHTS 1
#define SO_ACCEPTCONN 0x2
#define SO_REUSEADDR 0x4
#define SO_BROADCAST 0x20
#define SO_NOSIGPIPE 0x800
#define SO_ACCEPT_FILTER 0x1000
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
// Reading this option also clears the pending error, so a second read does not report it again.
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_EOR 0x8
// MSG_TRUNC and MSG_CTRUNC come back in msg_flags when the data or the control buffer was too
// small.
#define MSG_TRUNC 0x10
#define MSG_CTRUNC 0x20
#define MSG_WAITALL 0x40
#define MSG_DONTWAIT 0x80
#define MSG_NOSIGNAL 0x20000

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

// sendfile's header and trailer vectors; SF_NODISKIO fails with EBUSY
// rather than read a page from the disk.
struct sf_hdtr {
	struct iovec *headers;
	int hdr_cnt;
	struct iovec *trailers;
	int trl_cnt;
};
#define SF_NODISKIO 0x1

int socket(int domain, int type, int protocol);
int socketpair(int domain, int type, int protocol, int sv[2]);
int bind(int s, const struct sockaddr *addr, socklen_t len);
int connect(int s, const struct sockaddr *addr, socklen_t len);
int listen(int s, int backlog);
// len goes in as the room at addr and comes back as the address length, so set it again before
// each call.
int accept(int s, struct sockaddr *addr, socklen_t *len);
int shutdown(int s, int how);
ssize_t sendto(int s, const void *buf, size_t len, int flags, const struct sockaddr *to,
	       socklen_t tolen);
ssize_t sendmsg(int s, const struct msghdr *msg, int flags);
ssize_t recvfrom(int s, void *buf, size_t len, int flags, struct sockaddr *from,
		 socklen_t *fromlen);
ssize_t recvmsg(int s, struct msghdr *msg, int flags);
int setsockopt(int s, int level, int name, const void *val, u_int len);
int getsockopt(int s, int level, int name, void *val, u_int *len);
int getsockname(int s, struct sockaddr *addr, socklen_t *len);
int getpeername(int s, struct sockaddr *addr, socklen_t *len);
ssize_t send(int s, const void *buf, size_t len, int flags);
ssize_t recv(int s, void *buf, size_t len, int flags);
// The old calls.
int oaccept(int s, struct sockaddr *addr, socklen_t *len);
ssize_t osend(int s, const void *buf, size_t len, int flags);
ssize_t orecv(int s, void *buf, size_t len, int flags);
ssize_t osendmsg(int s, const struct omsghdr *msg, int flags);
ssize_t orecvmsg(int s, struct omsghdr *msg, int flags);
ssize_t orecvfrom(int s, void *buf, size_t len, int flags, struct sockaddr *from,
		  socklen_t *fromlen);
int ogetsockname(int s, struct sockaddr *addr, socklen_t *len);
int ogetpeername(int s, struct sockaddr *addr, socklen_t *len);
// The file comes first and the socket second. An nbytes of 0 sends up to the end of the file, and
// sbytes receives the count sent even when the call fails part way, so a caller can resume from
// there.
int sendfile(int fd, int s, off_t offset, size_t nbytes, struct sf_hdtr *hdtr, off_t *sbytes,
	     int flags);
int kestova4_sendfile(int fd, int s, off_t offset, size_t nbytes, struct sf_hdtr *hdtr,
		      off_t *sbytes, int flags);
