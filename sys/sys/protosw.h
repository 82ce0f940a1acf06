#pragma once
// Protocol switch entries and the user-request operations of a protocol.

#include "sys/types.h"

struct domain;
struct mbuf;
struct sockaddr;
struct socket;
struct sockopt;
struct stat;
struct thread;
struct uio;
struct ucred;
struct ifnet;

#define PR_ATOMIC 0x01         // sends whole records
#define PR_ADDR 0x02           // addresses travel with data
#define PR_NEEDS_CONNECT 0x04
#define PR_WANTS_RCVD 0x08     // tell the protocol when data is taken
#define PR_RIGHTS 0x10         // passes access rights
#define PR_IMPLICIT_OPEN 0x20  // sending connects, and may disconnect
#define PR_LAST_HEADER 0x40

// Flags of pru_send.
#define SEND_OOB 1             // out-of-band data
#define SEND_EOF 2             // the last data; the protocol may close
#define SEND_MORE_COMING 4     // more data follows at once

#define PROTO_SPACER 32767     // a spare entry's protocol number

struct pr_usrreqs {
	void *__Break[2];
	void (*pru_abort)(struct socket *so);
	int (*pru_accept)(struct socket *so, struct sockaddr **nam);
	int (*pru_attach)(struct socket *so, int proto, struct thread *td);
	int (*pru_bind)(struct socket *so, struct sockaddr *nam, struct thread *td);
	int (*pru_connect)(struct socket *so, struct sockaddr *nam, struct thread *td);
	int (*pru_connect2)(struct socket *so1, struct socket *so2);
	int (*pru_control)(struct socket *so, u_long cmd, caddr_t data, struct ifnet *ifp,
			   struct thread *td);
	void (*pru_detach)(struct socket *so);
	int (*pru_disconnect)(struct socket *so);
	int (*pru_listen)(struct socket *so, int backlog, struct thread *td);
	int (*pru_peeraddr)(struct socket *so, struct sockaddr **nam);
	int (*pru_rcvd)(struct socket *so, int flags);
	int (*pru_rcvoob)(struct socket *so, struct mbuf *m, int flags);
	int (*pru_send)(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr,
			struct mbuf *control, struct thread *td);
	int (*pru_sense)(struct socket *so, struct stat *sb);
	int (*pru_shutdown)(struct socket *so);
	int (*pru_sockaddr)(struct socket *so, struct sockaddr **nam);
	int (*pru_sosend)(struct socket *so, struct sockaddr *addr, struct uio *uio,
			  struct mbuf *top, struct mbuf *control, int flags, struct thread *td);
	int (*pru_soreceive)(struct socket *so, struct sockaddr **paddr, struct uio *uio,
			     struct mbuf **mp0, struct mbuf **controlp, int *flagsp);
	int (*pru_sopoll)(struct socket *so, int events, struct ucred *cred, struct thread *td);
	void (*pru_sosetlabel)(struct socket *so);
	void (*pru_close)(struct socket *so);
};
static_assert(sizeof(void *) != 4 || sizeof(struct pr_usrreqs) == 96);

struct protosw {
	int16_t pr_type;               // socket type served; 0 none
	struct domain *pr_domain;
	int16_t pr_protocol;           // PROTO_SPACER marks a spare entry
	int16_t pr_flags;
	void (*pr_input)(struct mbuf *m, int off);
	int (*pr_output)(struct mbuf *m, struct socket *so);
	void (*pr_ctlinput)(int cmd, struct sockaddr *sa, void *arg);
	int (*pr_ctloutput)(struct socket *so, struct sockopt *sopt);
	void *pr_ousrreq;              // empty in every entry
	void (*pr_init)(void);
	void (*pr_fasttimo)(void);
	void (*pr_slowtimo)(void);
	void (*pr_drain)(void);
	struct pr_usrreqs *pr_usrreqs;
};
static_assert(sizeof(void *) != 4 || sizeof(struct protosw) == 52);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct protosw, pr_protocol) == 8);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct protosw, pr_usrreqs) == 48);

__BEGIN_DECLS
extern struct pr_usrreqs nousrreqs;
struct protosw *pffindtype(int family, int type);
struct protosw *pffindproto(int family, int protocol, int type);
void pfctlinput(int cmd, struct sockaddr *sa);
void pfctlinput2(int cmd, struct sockaddr *sa, void *arg);
int pf_proto_register(int family, struct protosw *npr);
int pf_proto_unregister(int family, int protocol, int type);
void protosw_init(struct protosw *pr);

int pru_accept_notsupp(struct socket *so, struct sockaddr **nam);
int pru_attach_notsupp(struct socket *so, int proto, struct thread *td);
int pru_bind_notsupp(struct socket *so, struct sockaddr *nam, struct thread *td);
int pru_connect_notsupp(struct socket *so, struct sockaddr *nam, struct thread *td);
int pru_connect2_notsupp(struct socket *so1, struct socket *so2);
int pru_control_notsupp(struct socket *so, u_long cmd, caddr_t data, struct ifnet *ifp,
			struct thread *td);
int pru_disconnect_notsupp(struct socket *so);
int pru_listen_notsupp(struct socket *so, int backlog, struct thread *td);
int pru_peeraddr_notsupp(struct socket *so, struct sockaddr **nam);
int pru_rcvd_notsupp(struct socket *so, int flags);
int pru_rcvoob_notsupp(struct socket *so, struct mbuf *m, int flags);
int pru_send_notsupp(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr,
		     struct mbuf *control, struct thread *td);
int pru_sense_null(struct socket *so, struct stat *sb);
int pru_shutdown_notsupp(struct socket *so);
int pru_sockaddr_notsupp(struct socket *so, struct sockaddr **nam);
int pru_sosend_notsupp(struct socket *so, struct sockaddr *addr, struct uio *uio,
		       struct mbuf *top, struct mbuf *control, int flags, struct thread *td);
int pru_soreceive_notsupp(struct socket *so, struct sockaddr **paddr, struct uio *uio,
			  struct mbuf **mp0, struct mbuf **controlp, int *flagsp);
int pru_sopoll_notsupp(struct socket *so, int events, struct ucred *cred, struct thread *td);

// The socket layer's send, receive and poll; protocols take them as defaults.
int sosend(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
	   struct mbuf *control, int flags, struct thread *td);
int soreceive(struct socket *so, struct sockaddr **paddr, struct uio *uio,
	      struct mbuf **mp0, struct mbuf **controlp, int *flagsp);
int sopoll(struct socket *so, int events, struct ucred *cred, struct thread *td);
__END_DECLS
