#pragma once
// Sockets and their buffers.

#include "sys/types.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/eventhandler.h"
#include "sys/socket.h"
#include "sys/mbuf.h"

struct mbuf;
struct protosw;
struct sigio;
struct ucred;
struct thread;
struct accept_filter_state;
struct sockaddr;
struct uio;

// A socket buffer: a queue of records (first mbufs linked through
// m_nextpkt, the mbufs of a record through m_next) with its accounting.
struct sockbuf {
	struct selinfo sb_sel;
	struct mtx sb_mtx;
	short sb_state;           // SBS_*
	// From here to the end is what a flush copies out and clears.
	struct mbuf *sb_chain;    // first mbuf of the first record
	struct mbuf *sb_chain_tail; // last mbuf of the last record
	struct mbuf *sb_lastrecord; // first mbuf of the last record
	u_int sb_bytes;           // bytes queued
	u_int sb_hiwat;           // reserved size, charged to the owner
	u_int sb_mbuf_bytes;      // storage used
	u_int sb_mbuf_max;        // storage limit
	u_int sb_ctl;             // bytes of addresses and control (sb_type_is_ctl)
	int sb_lowat;
	int sb_timeo;             // sbwait time-out, ticks; 0 none
	short sb_flags;           // SB_*
};
#define sb_startzero sb_chain

// sb_state
#define SBS_CANTSENDMORE 0x10
#define SBS_CANTRCVMORE 0x20
#define SBS_RCVATMARK 0x40
#define SS_CANTSENDMORE SBS_CANTSENDMORE
#define SS_CANTRCVMORE SBS_CANTRCVMORE
#define SS_RCVATMARK SBS_RCVATMARK

// sb_flags
#define SB_LOCK 0x1
#define SB_WANT 0x2
#define SB_WAIT 0x4
#define SB_SEL 0x8
#define SB_ASYNC 0x10
#define SB_UPCALL 0x20
#define SB_NOINTR 0x40
#define SB_AIO 0x80
#define SB_KNOTE 0x100
#define SB_PKT_MARK 0x200
#define SB_NOTIFY_MASK 0x1bc      // any waiter wants a wake-up

#define SB_MAX_DEFAULT 16777216

struct xsockbuf {
	u_int sb_bytes;
	u_int sb_hiwat;
	u_int sb_mbuf_bytes;
	u_int sb_mbuf_max;
	int sb_lowat;
	int sb_timeo;
	short sb_flags;
	short sb_pad;
};
static_assert(sizeof(struct xsockbuf) == 28);

// so_state
#define SS_NO_FILE_REF 0x0001      // no descriptor refers to it
#define SS_CONNECTED 0x0002
#define SS_CONNECTING 0x0004
#define SS_DISCONNECTING 0x0008
#define SS_NONBLOCKING 0x0100
#define SS_ASYNC 0x0200
#define SS_CONFIRMING 0x0400
#define SS_DISCONNECTED 0x2000
#define SS_PROTO_REF 0x4000        // the protocol holds a reference

// so_queue_state
#define SQ_INCOMP 0x0800           // on the listener's incomplete queue
#define SQ_COMP 0x1000             // on its completed queue

struct socket {
	int so_count;
	short so_type;
	u_int so_options;
	short so_linger;
	short so_state;
	int so_queue_state;
	void *so_pcb;
	struct protosw *so_proto;
	struct socket *so_head;
	TAILQ_HEAD(, socket) so_pending_q;
	TAILQ_HEAD(, socket) so_done_q;
	TAILQ_ENTRY(socket) so_list;
	u_short so_done_len;
	u_short so_pending_len;
	u_short so_queue_limit;
	short so_timeo;
	u_short so_error;
	struct sigio *so_sigio;
	u_int so_oobmark;
	TAILQ_HEAD(, aiocblist) so_aio_jobs;
	struct sockbuf so_rcv;
	struct sockbuf so_snd;
	void (*so_upcall)(struct socket *, void *, int);
	void *so_upcallarg;
	struct ucred *so_cred;
	uint64_t so_gencnt;
	int so_send_prio;
	struct accept_filter_state *so_accf;
	u_short so_lr_id;
	LIST_ENTRY(socket) so_cod_link;
};

#define SO_LR_NONE 0xff            // so_lr_id before a logical router is set

// The export record of a socket, as the connection lists hand it out.
struct xsocket {
	uint32_t xso_len;          // 108
	uint32_t xso_so;           // the socket's kernel address
	int16_t so_type;
	int16_t so_options;
	int16_t so_linger;
	int16_t so_state;
	uint32_t so_pcb;
	int32_t xso_protocol;
	int32_t xso_family;
	uint16_t so_qlen;
	uint16_t so_incqlen;
	uint16_t so_qlimit;
	int16_t so_timeo;
	uint16_t so_error;
	uint16_t xso_pad;
	int32_t so_pgid;
	uint32_t so_oobmark;
	struct xsockbuf so_rcv;
	struct xsockbuf so_snd;
	uint32_t so_uid;
};
static_assert(sizeof(struct xsocket) == 108);
static_assert(__builtin_offsetof(struct xsocket, so_pgid) == 40);
static_assert(__builtin_offsetof(struct xsocket, so_rcv) == 48);
static_assert(__builtin_offsetof(struct xsocket, so_snd) == 76);
static_assert(__builtin_offsetof(struct xsocket, so_uid) == 104);

// A socket option request.
enum sopt_dir { SOPT_GET = 0, SOPT_SET = 1 };
struct sockopt {
	int32_t sopt_dir;
	int32_t sopt_level;
	int32_t sopt_name;
	void *sopt_val;            // user memory with sopt_td, kernel memory without
	uint32_t sopt_valsize;
	struct thread *sopt_td;
};

// An accept filter, as a module passes it in.
struct accept_filter {
	char accf_name[16];
	void (*accf_callback)(struct socket *so, void *arg, int waitflag);
	void *(*accf_create)(struct socket *so, char *arg);
	void (*accf_destroy)(struct socket *so);
	struct accept_filter *accf_next;
};
static_assert(sizeof(void *) != 4 || sizeof(struct accept_filter) == 32);

// A listening socket's filter state.
struct accept_filter_state {
	struct accept_filter *so_accept_filter;
	void *so_accept_filter_arg;
	char *so_accept_filter_str;
};
static_assert(sizeof(void *) != 4 || sizeof(struct accept_filter_state) == 12);

// The socket-option value of SO_ACCEPT_FILTER.
struct accept_filter_arg {
	char af_name[16];
	char af_arg[256 - 16];
};
static_assert(sizeof(struct accept_filter_arg) == 256);

// Module events of a filter's module.
#define ACCF_MOD_LOAD 0
#define ACCF_MOD_UNLOAD 1
#define ACCF_MOD_SHUTDOWN 2

#define SOCKBUF_LOCK(sb) mtx_lock(&(sb)->sb_mtx)
#define SOCKBUF_UNLOCK(sb) mtx_unlock(&(sb)->sb_mtx)
#define SOCKBUF_LOCK_ASSERT(sb) mtx_assert(&(sb)->sb_mtx, MA_OWNED)
#define SOCK_LOCK(so) SOCKBUF_LOCK(&(so)->so_rcv)
#define SOCK_UNLOCK(so) SOCKBUF_UNLOCK(&(so)->so_rcv)

// Space left in a buffer; never negative.
static inline u_int sb_room(const struct sockbuf *sb)
{
	if (sb->sb_bytes >= sb->sb_hiwat || sb->sb_mbuf_bytes >= sb->sb_mbuf_max)
		return 0;
	u_int a = sb->sb_hiwat - sb->sb_bytes, b = sb->sb_mbuf_max - sb->sb_mbuf_bytes;
	return a < b ? a : b;
}
#define sbspace(sb) ((long)sb_room(sb))

#define sorwakeup(so)                                                          \
	do {                                                                   \
		SOCKBUF_LOCK(&(so)->so_rcv);                                   \
		sorwakeup_locked(so);                                          \
	} while (0)
#define sowwakeup(so)                                                          \
	do {                                                                   \
		SOCKBUF_LOCK(&(so)->so_snd);                                   \
		sowwakeup_locked(so);                                          \
	} while (0)

// Bytes of these types are not counted as control: data, out-of-band
// data, and the data mbufs a send builds (type 24), which local and
// loopback sockets queue at the receiver as they are.
static inline bool sb_type_is_ctl(int type)
{
	return type != MT_DATA && type != MT_OOBDATA && type != MT_SOSEND;
}

static inline bool sb_notify(const struct sockbuf *sb) { return (sb->sb_flags & SB_NOTIFY_MASK) != 0; }

typedef void (*maxsockets_change_fn)(void *arg);
EVENTHANDLER_DECLARE(maxsockets_change, maxsockets_change_fn);

__BEGIN_DECLS
extern u_long sb_max;
extern u_long sb_max_adj;
extern u_long sb_efficiency;
extern u_int sb_max_compress;
extern void (*aio_swake)(struct socket *, struct sockbuf *);

void sb_charge(struct sockbuf *sb, struct mbuf *m);
void sb_uncharge(struct sockbuf *sb, struct mbuf *m);
int sbreserve_locked(struct sockbuf *sb, u_long cc, struct socket *so, struct thread *td);
int sbreserve(struct sockbuf *sb, u_long cc, struct socket *so, struct thread *td);
int soreserve(struct socket *so, u_long sndcc, u_long rcvcc);
void sbrelease_locked(struct sockbuf *sb, struct socket *so);
void sbrelease(struct sockbuf *sb, struct socket *so);
void sbdestroy(struct sockbuf *sb, struct socket *so);
void sbappend_locked(struct sockbuf *sb, struct mbuf *m);
void sbappend(struct sockbuf *sb, struct mbuf *m);
void sbappendstream_locked(struct sockbuf *sb, struct mbuf *m);
void sbappendstream(struct sockbuf *sb, struct mbuf *m);
void sbappendrecord_locked(struct sockbuf *sb, struct mbuf *m0);
void sbappendrecord(struct sockbuf *sb, struct mbuf *m0);
int sbappendaddr_locked(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0,
			struct mbuf *control);
int sbappendaddr(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0,
		 struct mbuf *control);
int sbappendcontrol_locked(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control);
int sbappendcontrol(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control);
void sbinsertoob_locked(struct sockbuf *sb, struct mbuf *m0);
void sbinsertoob(struct sockbuf *sb, struct mbuf *m0);
void sbcompress(struct sockbuf *sb, struct mbuf *m, struct mbuf *n);
void sbdrop_locked(struct sockbuf *sb, int len);
void sbdrop(struct sockbuf *sb, int len);
void sbdroprecord_locked(struct sockbuf *sb);
void sbdroprecord(struct sockbuf *sb);
void sbflush_locked(struct sockbuf *sb);
void sbflush(struct sockbuf *sb);
struct mbuf *sbcreatecontrol(caddr_t p, int size, int type, int level);
int sb_lock(struct sockbuf *sb);
void sb_unlock(struct sockbuf *sb);
int sbwait(struct sockbuf *sb);
void sowakeup(struct socket *so, struct sockbuf *sb);
void sorwakeup_locked(struct socket *so);
void sowwakeup_locked(struct socket *so);
void socantsendmore(struct socket *so);
void socantsendmore_locked(struct socket *so);
void socantrcvmore(struct socket *so);
void socantrcvmore_locked(struct socket *so);
void sbtoxsockbuf(struct sockbuf *sb, struct xsockbuf *xsb);

// Socket objects and their life cycle.
extern struct mtx accept_mtx;
extern struct mtx so_global_mtx;
extern uint64_t so_gencnt;
extern int numopensockets;
extern int maxsockets;
extern int somaxconn;
LIST_HEAD(so_cod_list, socket);
extern struct so_cod_list close_on_disconnect_list;
struct socket *soalloc(int mflags);
void sodealloc(struct socket *so);
int socreate(int dom, struct socket **aso, int type, int proto, struct ucred *cred,
	     struct thread *td);
int sobind(struct socket *so, struct sockaddr *nam, struct thread *td);
int solisten(struct socket *so, int backlog, struct thread *td);
int solisten_proto_check(struct socket *so);
void solisten_proto(struct socket *so, int backlog);
int soconnect(struct socket *so, struct sockaddr *nam, struct thread *td);
int soconnect2(struct socket *so1, struct socket *so2);
int sodisconnect(struct socket *so);
int soshutdown(struct socket *so, int how);
int soaccept(struct socket *so, struct sockaddr **nam);
struct socket *sonewconn(struct socket *head, int connstatus);
void soabort(struct socket *so);
int soclose(struct socket *so);
void sofree(struct socket *so);
void soref(struct socket *so);
void sorele(struct socket *so);
void soisconnecting(struct socket *so);
void soisconnected(struct socket *so);
void soisdisconnecting(struct socket *so);
void soisdisconnected(struct socket *so);
struct sockaddr *sodupsockaddr(const struct sockaddr *sa, int mflags);
int socheckuid(struct socket *so, uid_t uid);
void sotoxsocket(struct socket *so, struct xsocket *xso);
void close_re_sockets(void);
void init_maxsockets(void *dummy);

// Sending and receiving.
int soreceive_rcvoob(struct socket *so, struct uio *uio, int flags);
void sorflush(struct socket *so);

// Options.
int sosetopt(struct socket *so, struct sockopt *sopt);
int sogetopt(struct socket *so, struct sockopt *sopt);
int so_setsockopt(struct socket *so, int level, int optname, void *optval, size_t optlen);
int sooptcopyin(struct sockopt *sopt, void *buf, size_t len, size_t minlen);
int sooptcopyout(struct sockopt *sopt, const void *buf, size_t len);
int soopt_getm(struct sockopt *sopt, struct mbuf **mp);
int soopt_mcopyin(struct sockopt *sopt, struct mbuf *m);
int soopt_mcopyout(struct sockopt *sopt, struct mbuf *m);

// Polling and event filters.
struct file;
struct knote;
int soo_kqfilter(struct file *fp, struct knote *kn);
void sohasoutofband(struct socket *so);

// Accept filters.
extern int accept_filt_unloadable;
int accept_filt_add(struct accept_filter *filt);
int accept_filt_del(char *name);
struct accept_filter *accept_filt_get(char *name);
int accept_filt_generic_mod_event(void *mod, int event, void *data);
int do_setopt_accept_filter(struct socket *so, struct sockopt *sopt);
int do_getopt_accept_filter(struct socket *so, struct sockopt *sopt);
__END_DECLS
