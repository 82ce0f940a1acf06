#pragma once
// Sockets and their buffers.

#include "sys/types.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/selinfo.h"

struct mbuf;
struct protosw;
struct sigio;
struct ucred;
struct thread;
struct accept_filter_state;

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
	u_int sb_ctl;             // bytes of neither data nor out-of-band data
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
#define SS_NO_FILE_REF 0x0001
#define SS_ISCONNECTED 0x0002
#define SS_ISCONNECTING 0x0004
#define SS_ISDISCONNECTING 0x0008
#define SS_NBIO 0x0100
#define SS_ASYNC 0x0200
#define SS_ISCONFIRMING 0x0400
#define SS_ISDISCONNECTED 0x2000
#define SS_PROTOREF 0x4000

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

static inline bool sb_notify(const struct sockbuf *sb) { return (sb->sb_flags & SB_NOTIFY_MASK) != 0; }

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
__END_DECLS
