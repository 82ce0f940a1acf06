#pragma once
// The local domain's control block: one per local socket. Its layout is
// fixed (the connection list exports it byte for byte).

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/ucred.h"

struct socket;
struct sockaddr;
struct vnode;

LIST_HEAD(unp_head, unpcb);

struct unpcb {
	LIST_ENTRY(unpcb) unp_link;    // in the stream or datagram list
	struct socket *unp_socket;
	struct vnode *unp_vnode;       // bound to, or none
	uint32_t unp_ino;              // pseudo inode, given on first stat
	struct unpcb *unp_conn;        // the control block connected to
	struct unp_head unp_refs;      // datagram sockets connected to this one
	LIST_ENTRY(unpcb) unp_reflink; // in the datagram peer's unp_refs
	struct sockaddr *unp_addr;     // bound address (M_SONAME)
	int unp_cc;                    // receive count at the last send or receive
	int unp_mbcnt;                 // receive storage at that time
	uint64_t unp_gencnt;
	int unp_flags;                 // UNP_*
	struct xucred unp_peercred;
	int unp_refcount;              // the socket's plus list snapshots'
} __attribute__((packed, aligned(4)));
static_assert(sizeof(void *) != 4 || sizeof(struct unpcb) == 144);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_conn) == 20);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_addr) == 36);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_gencnt) == 48);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_flags) == 56);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_peercred) == 60);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_refcount) == 140);

#define UNP_HAS_PEERCRED 0x01
#define UNP_PEERCRED_CACHED 0x02
#define UNP_WANTS_CREDS 0x04
#define UNP_CONNECT_WAIT 0x08
#define UNP_CONNECTING 0x10
#define UNP_BINDING 0x20

#define sotounpcb(so) ((struct unpcb *)((so)->so_pcb))

struct domain;
struct protosw;
struct pr_usrreqs;

__BEGIN_DECLS
extern struct domain localdomain;
extern struct protosw localsw[];
extern struct pr_usrreqs uipc_usrreqs;
extern struct unp_head unp_shead, unp_dhead;
extern unsigned unp_count;
extern uint64_t unp_gencnt;
void unp_init(void);
__END_DECLS
