#pragma once
// Mbufs: 256-byte packet buffers, their zones and load throttle, chain
// operations and packet tags.

#include "sys/types.h"
#include "sys/malloc.h"
#include "sys/eventhandler.h"

struct uio;
struct mbuf;

#define MSIZE 256          // one mbuf
#define MLEN 232           // data bytes in a plain mbuf
#define MHLEN 200          // data bytes in a packet-header mbuf
#define MINCLSIZE 201      // smallest length worth a cluster
#define MCLBYTES 2048
#define MJUMPAGESIZE 4096
#define MJUM9BYTES 9216
#define MJUM16BYTES 16384
#define M_COPYALL 1000000000

// Flags (m_flags).
#define M_EXT 0x0001
#define M_PKTHDR 0x0002
#define M_EOR 0x0004
#define M_RDONLY 0x0008
#define M_PROTO1 0x0010
#define M_PROTO2 0x0020
#define M_PROTO3 0x0040
#define M_PROTO4 0x0080
#define M_PROTO5 0x0100
#define M_SKIP_FIREWALL 0x4000
#define M_FREELIST 0x8000
#define M_COPYFLAGS 0x17fffe   // carried with a packet header

// Types (m_type).
#define MT_DATA 1
#define MT_HEADER 2
#define MT_SONAME 8
#define MT_CONTROL 14
#define MT_OOBDATA 15
#define MT_SOSEND 24
#define MT_FREED 99        // quarantined by mbuf debugging
#define MT_NTYPES 111
#define MT_NOINIT 255      // the constructor leaves the mbuf alone

// External storage types (ext_type).
#define EXT_CLUSTER 1
#define EXT_SFBUF 2
#define EXT_PACKET 3       // cluster that stays with its mbuf in the packet zone
#define EXT_JUMBOP 4
#define EXT_JUMBO9 5
#define EXT_JUMBO16 6
#define EXT_EXTREF 400     // the caller keeps the reference counter

struct m_tag {
	struct m_tag *m_tag_next;
	uint16_t m_tag_id;       // type; 0x800 survives m_tag_delete_nonpersistent
	uint16_t m_tag_len;      // payload bytes
	uint32_t m_tag_cookie;
	void (*m_tag_free)(struct m_tag *);
};
static_assert(sizeof(struct m_tag) == 16);
#define MTAG_PERSISTENT 0x800

// The packet header: eight words in a packet's first mbuf.
struct pkthdr {
	uint32_t rcvif;          // receiving logical interface index, 0 none
	uint32_t ifl_out;        // logical interface the packet leaves on
	int len;                 // total length of the packet
	uint32_t layer[4];       // the network layers' words; layer[0] never cleared
	struct m_tag *tags;      // packet tags, newest first
};
static_assert(sizeof(struct pkthdr) == 32);

struct m_ext_storage {
	caddr_t ext_buf;
	void (*ext_free)(void *, void *);
	void *ext_args;
	u_int ext_size;
	volatile u_int *ref_cnt; // none while the buffer has one owner
	int ext_type;
};
static_assert(sizeof(struct m_ext_storage) == 24);

struct m_hdr {
	struct mbuf *mh_next;
	struct mbuf *mh_nextpkt;
	caddr_t mh_data;
	int mh_len;
	uint32_t mh_flags;
	uint16_t mh_type;
	uint16_t mh_pad;
};
static_assert(sizeof(struct m_hdr) == 24);

struct mbuf {
	struct m_hdr m_hdr;
	union {
		struct {
			struct pkthdr MH_pkthdr;
			union {
				struct m_ext_storage MH_ext;
				char MH_databuf[MHLEN];
			} MH_dat;
		} MH;
		char M_databuf[MLEN];
	} M_dat;
};
static_assert(sizeof(struct mbuf) == MSIZE);
static_assert(__builtin_offsetof(struct mbuf, M_dat) == 24);
static_assert(__builtin_offsetof(struct mbuf, M_dat.MH.MH_dat) == 56);

#define m_next m_hdr.mh_next
#define m_len m_hdr.mh_len
#define m_data m_hdr.mh_data
#define m_type m_hdr.mh_type
#define m_flags m_hdr.mh_flags
#define m_nextpkt m_hdr.mh_nextpkt
#define m_pkthdr M_dat.MH.MH_pkthdr
#define m_ext M_dat.MH.MH_dat.MH_ext
#define m_pktdat M_dat.MH.MH_dat.MH_databuf
#define m_dat M_dat.M_databuf

#define mtod(m, t) ((t)((m)->m_data))
#define MB_DEAD ((caddr_t)0xdead)

// Constructor argument of the mbuf and packet zones.
struct mb_args {
	int flags;
	uint16_t type;
};

// Statistics (kern.ipc.mbstat): 24 words.
struct mbstat {
	u_int m_mbufs;            // mbufs in use
	u_int m_mclusts;          // 2048-byte clusters in use
	u_int m_drain;            // protocol drains
	u_int m_mcfail;           // copy failures
	u_int m_mpfail;           // pull-up failures without a cluster
	u_int m_msize;
	u_int m_mclbytes;
	u_int m_minclsize;
	u_int m_mlen;
	u_int m_mhlen;
	u_int m_mpfail_clust;     // pull-up failures after a cluster was taken
	u_int m_ether;            // kept by Ethernet input
	uint16_t m_numtypes;
	uint16_t m_pad;
	u_int sf_iocnt;
	u_int sf_allocfail;
	u_int sf_allocwait;
	u_int m_mbuf_throttle;
	u_int m_mcl_throttle;
	u_int m_pack_cached;
	u_int m_mbuf_cached;
	u_int m_clust_cached;
	u_int m_cpu_cache_max;
	u_int m_mbuf_drained;     // mbuf cache emptied for a packet allocation
	u_int m_pack_drained;     // packet cache emptied for an mbuf or cluster
};
static_assert(sizeof(struct mbstat) == 96);
static_assert(__builtin_offsetof(struct mbstat, m_mpfail_clust) == 40);
static_assert(__builtin_offsetof(struct mbstat, m_numtypes) == 48);
static_assert(__builtin_offsetof(struct mbstat, m_mbuf_throttle) == 64);
static_assert(__builtin_offsetof(struct mbstat, m_cpu_cache_max) == 84);

// A load-level record of the throttle.
struct callout;
#include "sys/callout.h"
struct mb_throttle_levels {
	const char *name;
	u_int low, medium, high;
	int level;                // 0 Normal, 1 Low, 2 Medium, 3 High
	int logged;               // last level logged
	struct callout monitor;
};

typedef struct uma_zone *uma_zone_t;

// Invoked when kern.ipc.nmbclusters grows (reassembly limits follow it).
typedef void (*mbuf_event_fn)(void *arg);
EVENTHANDLER_DECLARE(nmbclusters_change, mbuf_event_fn);

__BEGIN_DECLS
extern int nmbclusters;   // most mbuf clusters
extern int nmbufs;        // most mbufs; 0 means 4 x nmbclusters
extern int nmbjumbop, nmbjumbo9, nmbjumbo16;
extern int mbuf_throttle_enable;
extern int m_ncl_sys_thresh_low, m_ncl_sys_thresh_medium, m_ncl_sys_thresh_high;
extern struct mbstat mbstat;
extern struct mb_throttle_levels mbuf_load_levels, mcl_load_levels;
extern uma_zone_t zone_mbuf, zone_clust, zone_pack;
extern uma_zone_t zone_jumbop, zone_jumbo9, zone_jumbo16;
extern int max_linkhdr, max_protohdr, max_hdr, max_datalen;
extern u_int MSFail;
extern int (*mb_pause)(const char *wmesg, int timo);
MALLOC_DECLARE(M_MBUF);
MALLOC_DECLARE(M_PACKET_TAGS);

void tunable_mbinit(void *dummy);
void mbuf_init(void *dummy);
void mb_throttle_init(void);
u_int qvt_get_nmbclusters(void);
void mb_size_limits(void);
int mbuf_throttle(int how, short type);
int mcl_throttle(int how, short type);
int mb_load_level(struct mb_throttle_levels *lv, u_int count);
int mb_throttle_pause(int level, int round);
void mb_throttle_monitor(void *lv);
void mb_reclaim(void *arg);
void mb_uma_zalloc_fail(uma_zone_t zone);
const char *mb_zone_str(uma_zone_t zone);
struct watchdog_msg;
void mbuf_watchdog_panic(void *arg, struct watchdog_msg *msg);
void mb_drain_rule_a(void);
void mb_drain_rule_b(void);
void mb_drain_rule_c(void);

struct mbuf *mb_alloc_mbuf(int how, short type, int flags);
struct mbuf *mb_alloc_packet(int how, short type, int flags);
void mb_attach_cluster(struct mbuf *m, int how);
struct mbuf *mb_free_one(struct mbuf *m);
struct mbuf *m_getjcl(int how, short type, int flags, int size);
void *m_cljget(struct mbuf *m, int how, int size);

// Chains.
void mb_free_ext(struct mbuf *m);
struct mbuf *m_free_no_debug(struct mbuf *m);
void m_freem(struct mbuf *m);
void m_extadd(struct mbuf *m, caddr_t buf, u_int size,
    void (*freef)(void *, void *), void *args, int flags, int type);
void m_move_pkthdr(struct mbuf *to, struct mbuf *from);
int m_dup_pkthdr(struct mbuf *to, struct mbuf *from, int how);
struct mbuf *m_getptr(struct mbuf *m, int off, int *inner);
u_int m_length(struct mbuf *m, struct mbuf **last);
u_int m_fixhdr(struct mbuf *m);
void m_align(struct mbuf *m, int len);
void m_copydata(const struct mbuf *m, int off, int len, caddr_t buf);
int m_copydata_nopanic(const struct mbuf *m, int off, int len, caddr_t buf);
int m_apply(struct mbuf *m, int off, int len,
    int (*f)(void *arg, void *data, u_int len), void *arg);
void m_print(const struct mbuf *m, int maxlen);
struct mbuf *m_copym(struct mbuf *m, int off, int len, int how);
struct mbuf *m_copypacket(struct mbuf *m, int how);
struct mbuf *m_dup(struct mbuf *m, int how);
struct mbuf *m_dup1(struct mbuf *m, int off, int len, int how);
struct mbuf *m_prepend(struct mbuf *m, int len, int how);
void m_copyback(struct mbuf *m, int off, int len, caddr_t buf);
struct mbuf *m_devget(char *buf, int totlen, int off, uint32_t ifp,
    void (*copy)(char *from, caddr_t to, u_int len));
struct mbuf *m_split(struct mbuf *m, int len, int how);
struct mbuf *m_copyup(struct mbuf *m, int len, int dstoff);
struct mbuf *m_pullup(struct mbuf *m, int len);
struct mbuf *m_pulldown(struct mbuf *m, int off, int len, int *offp);
void m_cat(struct mbuf *m, struct mbuf *n);
void m_adj(struct mbuf *m, int len);
int m_append(struct mbuf *m, int len, const char *buf);
struct mbuf *m_getm(struct mbuf *m, int len, int how, short type);
struct mbuf *m_uiotombuf(struct uio *uio, int how, int len, int align);
// The same, telling why no packet came: the copy's error (EFAULT for a
// bad user address), ENOBUFS without mbufs, EINVAL for a bad align.
struct mbuf *m_uiotombuf_error(struct uio *uio, int how, int len, int align, int *error);
struct mbuf *m_defrag(struct mbuf *m, int how);
struct mbuf *m_unshare(struct mbuf *m, int how);

// Packet tags and debugging.
struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int how);
void m_tag_free_default(struct m_tag *t);
struct m_tag *m_tag_copy(struct m_tag *t, int how);
struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *t);
void m_tag_delete(struct mbuf *m, struct m_tag *t);
void m_tag_delete_chain(struct mbuf *m, struct m_tag *t);
void m_tag_delete_nonpersistent(struct mbuf *m);
int m_tag_copy_chain(struct mbuf *to, struct mbuf *from, int how);
struct mbuf *m_free_debug(struct mbuf *m);
void m_tag_prepend(struct mbuf *m, struct m_tag *t);
__END_DECLS

struct m_mbuf_debug {
	int enabled;
	u_int info_enable;
	int trace_depth;
	int max_pending;
	u_int num_pending;
	struct mbuf *head, *tail;
};
__BEGIN_DECLS
extern struct m_mbuf_debug m_mbuf_debug;
extern struct mtx mbuf_debug_lock;
__END_DECLS

// The payload behind a tag's header.
static inline void *m_tag_data(struct m_tag *t) { return t + 1; }

static inline struct mbuf *m_free(struct mbuf *m) { return mb_free_one(m); }
static inline struct mbuf *m_get(int how, short type)
{
	return mb_alloc_mbuf(how, type, 0);
}
static inline struct mbuf *m_gethdr(int how, short type)
{
	return mb_alloc_mbuf(how, type, M_PKTHDR);
}
static inline struct mbuf *m_getcl(int how, short type, int flags)
{
	return mb_alloc_packet(how, type, flags);
}
// Bytes between the data's end and the end of the mbuf's storage.
static inline int m_trailingspace(const struct mbuf *m)
{
	const char *end = (m->m_flags & M_EXT) ? m->m_ext.ext_buf + m->m_ext.ext_size
					       : (const char *)m + MSIZE;
	return (int)(end - (m->m_data + m->m_len));
}
static inline int m_storage_start_room(const struct mbuf *m)
{
	return (m->m_flags & M_EXT) ? (int)m->m_ext.ext_size
				     : (m->m_flags & M_PKTHDR) ? MHLEN : MLEN;
}
static inline caddr_t m_storage_start(struct mbuf *m)
{
	return (m->m_flags & M_EXT) ? m->m_ext.ext_buf
				     : (m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
}
static inline int m_leadingspace(struct mbuf *m)
{
	return (int)(m->m_data - m_storage_start(m));
}
static inline bool m_writable(const struct mbuf *m)
{
	return !(m->m_flags & M_RDONLY) &&
	       (!(m->m_flags & M_EXT) || m->m_ext.ref_cnt == nullptr || *m->m_ext.ref_cnt <= 1);
}
