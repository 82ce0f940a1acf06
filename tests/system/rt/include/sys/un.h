// Local-domain addresses, options and credential records.
#pragma once

#include <errno.h>
#include <sys/types.h>

struct sockaddr_un {
	unsigned char sun_len;
	unsigned char sun_family;
	// A path that fills all 104 bytes has no terminating zero, so bound reads by the address
	// length.
	char sun_path[104];
};

#define LOCAL_PEER_CRED 1
#define LOCAL_SEND_CREDS 2
#define LOCAL_CONNECT_WAIT 4

#ifndef SCM_RIGHTS
// sys/socket.h defines the same name with the same value and no guard. The guard here covers one
// include order, and an identical redefinition is allowed in the other.
#define SCM_RIGHTS 1
#endif
#ifndef SCM_RECV_TIMESTAMP
#define SCM_RECV_TIMESTAMP 2
#endif
#ifndef SCM_SENDER_CREDS
#define SCM_SENDER_CREDS 3
#endif

#define CMGROUP_MAX 16

struct xucred {
	unsigned cr_version;
	uid_t cr_uid;
	// Says how many elements of cr_groups count; the array itself has a fixed 16.
	short cr_ngroups;
	short cr_pad0;
	gid_t cr_groups[16];
	unsigned cr_pad1;
};
_Static_assert(sizeof(struct xucred) == 80, "xucred layout");

struct cmsg_sender_cred {
	int32_t cmcred_pid;
	uint32_t cmcred_uid;
	uint32_t cmcred_euid;
	uint32_t cmcred_gid;
	int16_t cmcred_ngroups;
	int16_t cmcred_pad;
	uint32_t cmcred_groups[CMGROUP_MAX];
};
_Static_assert(sizeof(struct cmsg_sender_cred) == 84, "cmsg_sender_cred layout");

struct sock_cred {
	uint32_t sc_uid;
	uint32_t sc_euid;
	uint32_t sc_gid;
	uint32_t sc_egid;
	int32_t sc_ngroups;
	// The first element of an array that continues past the struct, with sc_ngroups entries.
	uint32_t sc_groups[1];
};
// Five 4-byte fields precede the groups, so three groups need 20 + 12 = 32 bytes. sizeof already
// includes one group and would give 24.
#define SOCKCREDSIZE(ngrps) (20 + 4 * (ngrps))
