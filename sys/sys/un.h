#pragma once
// Local-domain addresses, options and the credential records carried in
// control messages.

#include "sys/types.h"
#include "sys/ucred.h"

// A local socket address: length, family 1, then the path (not
// necessarily terminated). Buffers handed out hold at least 106 bytes.
struct sockaddr_un {
	uint8_t sun_len;
	uint8_t sun_family;
	char sun_path[104];
};
static_assert(sizeof(struct sockaddr_un) == 106);

// Options of level 0 on local stream sockets.
#define LOCAL_PEER_CRED 1
#define LOCAL_SEND_CREDS 2
#define LOCAL_CONNECT_WAIT 4

// Control-message types of level SOL_SOCKET.
#ifndef SCM_RIGHTS
#define SCM_RIGHTS 1
#endif
#ifndef SCM_RECV_TIMESTAMP
#define SCM_RECV_TIMESTAMP 2
#endif
#ifndef SCM_SENDER_CREDS
#define SCM_SENDER_CREDS 3
#endif

#define CMGROUP_MAX 16

// What a sender's SCM_SENDER_CREDS becomes.
struct cmsg_sender_cred {
	int32_t cmcred_pid;
	uint32_t cmcred_uid;       // real user id
	uint32_t cmcred_euid;
	uint32_t cmcred_gid;       // real group id
	int16_t cmcred_ngroups;    // at most CMGROUP_MAX
	int16_t cmcred_pad;
	uint32_t cmcred_groups[CMGROUP_MAX];
};
static_assert(sizeof(struct cmsg_sender_cred) == 84);

// The credentials added for a receiver that asked for them: the fixed
// part, then sc_ngroups groups.
struct sock_cred {
	uint32_t sc_uid;
	uint32_t sc_euid;
	uint32_t sc_gid;
	uint32_t sc_egid;
	int32_t sc_ngroups;
	uint32_t sc_groups[1];
};
#define SOCKCREDSIZE(ngrps) (20 + 4 * (ngrps))
static_assert(__builtin_offsetof(struct sock_cred, sc_groups) == 20);
