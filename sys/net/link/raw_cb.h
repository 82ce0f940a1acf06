#pragma once
// Raw protocol control blocks: one per socket of a raw protocol, on the
// list raw_input delivers from, and the user requests such a protocol
// can take as its own.

#include "sys/malloc.h"
#include "sys/protosw.h"
#include "sys/types.h"

struct socket;
struct sockaddr;
struct mbuf;

struct raw_proto {
	uint16_t sp_family;
	uint16_t sp_protocol; // 0: any
};

struct rawcb {
	struct rawcb *rcb_next;
	struct rawcb **rcb_prev;
	struct socket *rcb_socket;
	struct sockaddr *rcb_faddr;
	struct sockaddr *rcb_laddr;
	struct raw_proto rcb_proto;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rawcb) == 24);

#define sotorawcb(so) ((struct rawcb *)(so)->so_pcb)
#define RAWSNDQ 8192
#define RAWRCVQ 8192

MALLOC_DECLARE(M_PCB);

__BEGIN_DECLS
extern struct rawcb *rawcb_list;
extern struct mtx rawcb_mtx;
extern struct pr_usrreqs raw_usrreqs;
int raw_attach(struct socket *so, int proto);
void raw_detach(struct rawcb *rp);
void raw_disconnect(struct rawcb *rp);
void raw_input(struct mbuf *m, const struct raw_proto *proto, const struct sockaddr *src,
	       const struct sockaddr *dst);
void raw_init(void);
void raw_ctlinput(int cmd, struct sockaddr *sa, void *arg);
__END_DECLS
