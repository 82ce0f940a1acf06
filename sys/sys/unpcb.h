#pragma once
// The local domain's control block: one per local socket. Its layout is
// fixed (the connection list exports it byte for byte).

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/ucred.h"
#include "sys/socketvar.h"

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
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_vnode) == 12);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_ino) == 16);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_conn) == 20);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_refs) == 24);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_reflink) == 28);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_cc) == 40);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct unpcb, unp_mbcnt) == 44);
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

// One control block as the connection lists export it (780 bytes).
struct xunpcb {
	uint32_t xu_len;               // 780
	uint32_t xu_unpp;              // the control block's kernel address
	uint8_t xu_unp[144];           // the unpcb image
	uint8_t xu_addr[256];          // the bound address, zero-filled
	uint8_t xu_caddr[256];         // the connected peer's bound address
	struct xsocket xu_socket;
	uint8_t xu_pad[8];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct xunpcb) == 780);
static_assert(__builtin_offsetof(struct xunpcb, xu_addr) == 152);
static_assert(__builtin_offsetof(struct xunpcb, xu_caddr) == 408);
static_assert(__builtin_offsetof(struct xunpcb, xu_socket) == 664);

// Frames the list, before and after (24 bytes).
struct xunp_list_head {
	uint32_t xug_len;              // 24
	uint32_t xug_count;
	uint64_t xug_gen;              // control-block generation
	uint64_t xug_sogen;            // socket generation
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct xunp_list_head) == 24);

struct domain;
struct protosw;
struct pr_usrreqs;
struct mbuf;
struct file;
struct thread;

__BEGIN_DECLS
extern struct domain localdomain;
extern struct protosw localsw[];
extern struct pr_usrreqs uipc_usrreqs;
extern struct unp_head unp_shead, unp_dhead;
extern unsigned unp_count;
extern uint64_t unp_gencnt;
extern int unp_rights, unp_defer, unp_taskcount, unp_recycled;
void unp_init(void);
int unp_internalize(struct mbuf **controlp, struct thread *td);
int unp_externalize(struct mbuf *control, struct mbuf **controlp);
struct mbuf *unp_addsockcred(struct thread *td, struct mbuf *control);
void unp_dispose(struct mbuf *m);
void unp_freerights(struct file **rp, int fdcount);
void unp_discard(struct file *fp);
void unp_mark(struct file *fp);
void unp_scan(struct mbuf *m0, void (*op)(struct file *));
void unp_gc(void *arg, int pending);
__END_DECLS
