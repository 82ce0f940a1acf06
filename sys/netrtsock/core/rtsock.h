#pragma once
// The routing socket: protocol entries, listener rings, the request path,
// delivery to listening sockets and object filters.

#include "netrtsock/if/rtsock_if.h"
#include "sys/queue.h"

struct socket;
struct sockopt;
struct thread;
struct mbuf;
struct rts_hdr;
struct rts_msg;
struct rts_msg_map;
struct rts_msg_info;
struct rnh_msg;
struct sockaddr;
struct uio;
struct ucred;
struct rtentry;
struct rtb;
struct domain;
struct protosw;
struct pr_usrreqs;

#define AF_ROUTE_RTS 17
#define RTS_NLISTENERS 54        // listener indexes 0..53; 54 means none
#define RTS_OBJ_NONE 54
#define RTS_NTYPES 98            // message types 0..97
#define RTM_N_OPS 10
#define RTS_MAX_CONTIG 2048      // largest legacy message kept in one buffer
#define RTS_LEGACY_HDRLEN 24

#define RTM_ADD 1
#define RTM_CHANGE 2
#define RTM_DELETE 3
#define RTM_GET 4
#define RTM_GETNEXT 5

// rtm_flags of a header.
#define RTS_FLAG_PRIVATE 0x01
#define RTS_FLAG_CHASSIS_LOCAL 0x04
#define RTS_FLAG_KEEP 0x08       // the producer keeps the message after delivery

// rtcb_listen_flags bits outside the listener indexes.
#define RTS_LISTEN_OWN (1ULL << 62)
#define RTS_LISTEN_PRIV (1ULL << 63)

// rtcb_async_mode
#define RTS_ASYNC_IFSTATE 0x1
#define RTS_ASYNC_TRACE 0x4
#define RTS_ASYNC_NEED_RESYNC 0x8
#define RTS_ASYNC_WANT_CLIMSG 0x10
#define RTS_ASYNC_CLIMSG_PENDING 0x20
#define RTS_ASYNC_TLV 0x40
#define RTS_ASYNC_WAIT_TILL_RESYC 0x80


// Socket option numbers at level 17.
#define ROUTE_FLAGS 1
#define ROUTE_ASYNC_MODE 7
#define ROUTE_SUBTYPES 9
#define ROUTE_FILTERS 10

// The 24-byte header of a legacy message.
struct rts_legacy_hdr {
	uint32_t rtm_reserved;
	uint8_t rtm_version;
	uint8_t rtm_type;
	uint8_t rtm_op;
	uint8_t rtm_flags;
	uint32_t rtm_msglen;
	uint32_t rtm_seq;
	uint32_t rtm_sender;
	uint16_t rtm_hdrlen;
	uint8_t rtm_spare;
	uint8_t rtm_subtype;
};
static_assert(sizeof(struct rts_legacy_hdr) == 24);
static_assert(__builtin_offsetof(struct rts_legacy_hdr, rtm_msglen) == 8);
static_assert(__builtin_offsetof(struct rts_legacy_hdr, rtm_seq) == 12);
static_assert(__builtin_offsetof(struct rts_legacy_hdr, rtm_sender) == 16);
static_assert(__builtin_offsetof(struct rts_legacy_hdr, rtm_hdrlen) == 20);

// The policy object of a socket; no socket has one in this system.
typedef struct rts_policy {
	uint32_t gencfg_total_size;
	uint32_t route_count;
	uint16_t dev_id;
} rts_policy_t;
typedef struct rts_proc {
	uint16_t dev_id;
} rts_proc_t;

// One socket's place in one listener ring.
struct rts_listener {
	TAILQ_ENTRY(rts_listener) rl_type_link;   // the index's ring
	LIST_ENTRY(rts_listener) rl_sock_link;    // the socket's rtcb_listeners
	routecb_t *rl_rtcb;
	uint8_t rl_index;
	uint8_t rl_proto;
	uint64_t rl_subtypes;                      // types 79 and 80: subtypes wanted
};

struct rts_ring {
	TAILQ_HEAD(, rts_listener) rr_head;
	uint32_t rr_count;
};

// Per-socket counters: [class][type][operation].
struct rts_msg_stat {
	uint32_t max_out;
	uint32_t max_in;
	uint64_t out_count;
	uint64_t in_count;
	uint64_t out_bytes;
	uint64_t in_bytes;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct rts_msg_stat) == 40);
#define RTS_STAT_CLASSES 4
typedef struct rts_msg_stat rts_msg_stats_t[RTS_STAT_CLASSES][RTS_NTYPES][RTM_N_OPS];

// Accepted update requests per ten-second slot, the last 60 slots.
#define RTS_WINDOW_SLOTS 60
struct rts_update_window {
	uint16_t uw_nslots;
	uint16_t uw_cur;
	uint32_t uw_count[RTS_WINDOW_SLOTS];
};
static_assert(sizeof(struct rts_update_window) == 244);

struct rts_global_stats_t {
	uint32_t veto_nobufs;
	uint32_t veto_other;
	struct rts_update_window *window;
};

// Dispatch rows. Legacy handlers get (message, reply slot, control block);
// envelope handlers (decoded body, reply list, control block).
typedef int (*rts_legacy_handler)(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
typedef int (*rts_idl_handler)(void *body, struct mbuf **replies, routecb_t *rtcb);
#define RTS_MP_LARGE 0x1         // requests above 2048 bytes are accepted
#define RTS_MP_NONCONTIG 0x2     // messages above 2048 bytes may span buffers
#define RTS_MP_OWN_PERMS 0x4     // the handler checks permissions itself
#define RTS_MP_OWN_PERMS2 0x8    // likewise (legacy table)
struct rts_msgproc_row {
	rts_legacy_handler handler;
	uint32_t flags;
	uint32_t lock;
};
struct rts_msgproc_idl_row {
	rts_idl_handler handler;
	uint32_t flags;
	uint32_t lock;
};

// Filter programs.
struct rts_filter_entry {
	uint32_t fe_skip;        // bytes to the parent entry; 0 none
	uint8_t fe_polarity;
	uint8_t fe_reserved[3];
	uint32_t fe_arg;         // operator argument
	uint16_t fe_type;
	uint16_t fe_len;         // header included
};
static_assert(sizeof(struct rts_filter_entry) == 16);
#define RTS_FILTER_STACK 100
#define RTS_FILTER_NOPS 20

struct rts_filter_set {
	uint64_t fs_installed;
	uint32_t fs_reserved[2];
	struct rts_filter_entry *fs_progs[RTS_NLISTENERS];
};

// Option 10's argument.
struct rts_listen_filter_arg {
	uint64_t lf_flags;
	uint64_t lf_install;
	uint64_t lf_remove;
	void *lf_progs[RTS_NLISTENERS];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(void *) != 4 || sizeof(struct rts_listen_filter_arg) == 240);

// A hook on a socket's rtcb_close_hooks list, run with its record at the
// socket's detach.
struct rts_close_hook {
	struct rts_close_hook *ch_next;
	void (*ch_fn)(struct rts_close_hook *rec);
};

__BEGIN_DECLS
extern struct domain routedomain;
extern struct protosw routesw[];
extern struct pr_usrreqs rts_usrreqs;
extern struct rts_ring rts_lists[RTS_NLISTENERS];
extern uint32_t rtcb_global;
extern struct rts_global_stats_t rts_global_stats;
extern u_long rts_sendspace, rts_recvspace, rts_ifstate_sendspace, rts_ifstate_recvspace;
extern int (*rts_veto)(void *hdr, struct socket *so);
extern uint8_t rts_versions[RTS_NTYPES + 1];
extern struct rts_msgproc_row rts_msgproc[RTS_NTYPES + 1];
extern struct rts_msgproc_idl_row rts_msgproc_idl[RTS_NTYPES + 1];
extern const struct ifstate_client_methods rtsock_client_methods;
extern int last_filter_install_duration;

MALLOC_DECLARE(M_PCB);
MALLOC_DECLARE(M_RTSMSG);

// Domain and user requests.
void rts_init(void);
void rts_slowtimo(void);
int rts_usr_attach(struct socket *so, int proto, struct thread *td);
void rts_usr_detach(struct socket *so);
int rts_usr_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr,
		 struct mbuf *control, struct thread *td);
int rts_usr_receive(struct socket *so, struct sockaddr **paddr, struct uio *uio,
		    struct mbuf **mp0, struct mbuf **controlp, int *flagsp);
int rts_usr_poll(struct socket *so, int events, struct ucred *cred, struct thread *td);
int rts_ifstate_ready(struct socket *so);
int rts_ctloutput(struct socket *so, struct sockopt *sopt);
int rts_setflags(routecb_t *rtcb, uint32_t low, uint32_t high);
int rts_setasyncflags(routecb_t *rtcb, uint32_t low, uint32_t high, uint32_t mode);
int rts_setasyncmode(routecb_t *rtcb, uint32_t mode);
int rts_setlistenflags(routecb_t *rtcb, uint64_t flags);
int rts_setslavemode(routecb_t *rtcb, uint32_t v);
int rts_setmastermode(routecb_t *rtcb, uint32_t v);
int rts_setlocalslavemode(routecb_t *rtcb, uint32_t v);
struct rts_subtype_arg;
int rts_setsubtypes(routecb_t *rtcb, const struct rts_subtype_arg *arg);
int rts_getsubtypes(routecb_t *rtcb, struct rts_subtype_arg *arg);
int rts_copyin_listen_flags_filter(struct sockopt *sopt, struct rts_listen_filter_arg *buf);
uint8_t rts_get_scope(uint8_t flags);
int rts_ifstate_sender_pid(void);
uint32_t rts_ifstate_sender_global(void);
int rtcb_add_route(routecb_t *rtcb, struct rtentry *rt, struct rtb *rtb);
void rtcb_delete_route(routecb_t *rtcb, struct rtentry *rt);
void rtcb_delete_allroutes(routecb_t *rtcb);
// Drops a filter image being uploaded over several messages.
void rts_dfw_partial_free(routecb_t *rtcb);
void rts_ifstate_wakeup(void *owner_slot);

// Request path.
int rts_output(struct mbuf *m, struct socket *so);
int rts_is_idl_msg(struct mbuf *m);
int rts_output_idl(struct mbuf *m, struct socket *so);
int rts_decode_rts_msg(struct rts_msg *msg, struct rts_msg_map *map, struct mbuf *m,
		       struct mbuf **chain, int32_t *result);
void *rts_idl_alloc(uint32_t size, void *chain);
void rts_msg_lock(int type);
void rts_msg_unlock(int type);
int rts_msg_locked(int type);
int rts_msg_supports_input_noncontig(int type);
typedef void (*rts_input_fn)(void *arg, void *msg, routecb_t *rtcb, int idl);
int rts_inputregister(int remove, rts_input_fn fn, void *arg);
void rts_inputreport(void *msg, int op, routecb_t *rtcb, int idl);
void rts_inputreporter(void *arg, void *msg, routecb_t *rtcb, int idl);
void rts_msg_count(routecb_t *rtcb, int cls, int type, int op, uint32_t len, int out);

// Delivery.
int rts_input(struct mbuf *m, int family, struct rts_ring *ring, int lr, int objtype,
	      const void *obj);
int rts_input_idl(struct mbuf *chain, int family, struct rts_ring *ring, int lr, int objtype,
		  const void *obj);
int rts_sockappendmsg(struct mbuf *chain, uint32_t stamp, routecb_t *rtcb);
int rts_sockappendmsg_non_idl(struct mbuf *m, void *ignored, routecb_t *rtcb);
int rts_inputifstate(struct mbuf *m, void *info, routecb_t *rtcb);
int rts_inputifstate_idl(struct mbuf *chain, void *info, routecb_t *rtcb);
void rts_bumpseq(struct rts_ring *ring, int family, int type);
void rts_bumpseq_lr(struct rts_ring *ring, int family, int type, int lr);
int rts_input_checkspace(routecb_t *rtcb, uint32_t len);
int lr_rtcb_match(int lr, routecb_t *rtcb);
int rts_wants_subtype(const struct rts_listener *rl, int type, const void *msg);
int rts_msg2obj(int type);
struct mbuf *rts_getbuf(uint32_t len, struct mbuf *reuse, int how);
void *rts_chain_alloc(struct mbuf **last, int *remaining);
void rtsm_mbuf_free(struct mbuf *chain);
void rtsm_cache_drain(void);
void rts_output_init(void);
struct rts_listener *rts_listener_of(routecb_t *rtcb, int idx);
routecb_t *rts_routecb_first(void);
// The policy hooks: this system keeps no policy objects.
int rts_policy_attach(routecb_t *rtcb, struct thread *td);
void rts_policy_detach(routecb_t *rtcb);
void *rts_m_alloc(uint32_t size);
void rts_m_free(void *mem);
int32_t rts_tlv_encode_rts_msg(struct rts_msg *msg, struct mbuf *chain, void *ignored,
			       uint32_t len);
int32_t rts_idr_encode_rts_msg(struct rts_msg *msg, struct mbuf *chain, void *ignored,
			       uint32_t len);
int32_t rts_idr_encode_rts_msg_dir(struct rts_msg *msg, uint8_t *mem, uint32_t len);
void rts_free_mbuf_pktlist(struct mbuf *list);

// Route messages.
int rts_rtmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_rtmmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_rtmput(int op, uint32_t seq, int af, uint16_t table_id, struct rtentry *rt,
	       const uint8_t *clone_src, int full, struct mbuf **chain);
int rts_rtmputgeneric(int op, uint32_t seq, int af, uint16_t table_id, struct rtentry *rt,
		      const uint8_t *clone_src, int full, struct mbuf **chain);
int rts_rtreporter(void *arg, int event, void *obj, uintptr_t a, uintptr_t b, uintptr_t c);
// Pieces of a route message: the info entries' bytes of a list next hop,
// the entries themselves, the gateway of full mode, the route attachments
// and the object-index list a replica recreates indexes from.
struct rnh;
struct rt_msg;
struct sockaddr;
uint32_t rts_rtmsglen(const struct rnh *rnh, int full);
int rts_rtinfo_fillin_nexthops(struct rt_msg *b, const struct rnh *rnh, int op,
			       struct mbuf **chain);
const struct sockaddr *rts_rnh_good_addr(const struct rnh *rnh, int full, struct mbuf **chain);
int rts_rt_put_tlv_info(struct rt_msg *b, const struct rtentry *rt, int op, int full,
			struct mbuf **chain);
int rts_rt_rnh_rep_info_idl(struct rt_msg *b, const struct rtentry *rt, struct mbuf **chain);
// A next hop's request data as attachment 0x2000001 (route and next-hop
// messages); *count, when given, grows by the attachments added.
int rts_rnh_put_opaque_tlv(struct rts_hdr *h, const struct rnh *nh, struct mbuf **chain,
			   uint32_t *count);
// The add stamp a route's replication record keeps (the route replication's).
int rts_rt_ifstate_get_instance(struct ifstate *ifs, uint64_t *stamp);
void rts_rt_ifstate_set_instance(struct ifstate *ifs, uint64_t stamp);
int rt_get_ifaddr_tlv_from_rtcb(void **out);
int rt_set_arp_vrrp_from_tlv(uint8_t *vrrp);

// Next-hop messages.
struct rnh;
int rts_rnhmput(int op, uint32_t seq, struct rnh *rnh, int full, struct mbuf **chain);
// The next-hop info of a next-hop message: its byte length, and its entries.
uint32_t rts_rnhinfo_scan_nexthops(const struct rnh *nh);
int rts_rnhinfo_fillin_nexthops(struct rnh_msg *b, const struct rnh *nh, int op,
				struct mbuf **chain);
int rts_rnhmputgeneric(int op, uint32_t seq, struct rnh *rnh, int full, struct mbuf **chain);
int rts_rnhmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_nhreporter(void *arg, int event, void *obj, uintptr_t a, uintptr_t b, uintptr_t c);
int rts_rnh_get_ifaddr_tlv_from_rtcb(void **out);
int rnh_idx_cmp(const void *a, const void *b);
// The walk state of one "net.routetable" dump, and its buffer's first size.
#define RTS_WALK_BUF 256
struct sysctl_req;
struct rts_walkarg {
	uint8_t w_family;
	uint8_t w_lr;
	uint64_t w_mask;
	uint32_t w_arg;          // table id or next-hop adder
	uint32_t w_count;
	int32_t w_error;
	uint32_t w_size;
	uint8_t *w_buf;
	struct sysctl_req *w_req;
};
uint32_t sysctl_rts_msg_encode_idl(struct mbuf *chain, struct rts_walkarg *w);
// The interface dump's steps: a device (ifd_walk), a unit (ifl_walk), a
// circuit (ifvc_walk); arg is the walk state.
struct ifd;
struct ifl;
struct ifvc;
int sysctl_dumpifd(struct ifd *ifd, void *arg);
int sysctl_dumpifl(struct ifl *ifl, void *arg);
int sysctl_dumpifvc(struct ifvc *vc, void *arg);

// A socket's interface multicast list (option 2), undone on close.
int rts_setifmulti(routecb_t *rtcb, const void *arg);
void rts_delifmulti(routecb_t *rtcb);

// Route-table and binding messages. A replication list is a chain of
// nodes naming the records a message depends on; its taker frees it.
struct ifstate_sll_node {
	struct ifstate_sll_node *sn_next;
	struct ifstate *sn_ifs;
};
static_assert(sizeof(void *) != 4 || sizeof(struct ifstate_sll_node) == 8);
MALLOC_DECLARE(M_IFSTATE_SLL_NODE);
void ifstate_sll_free(struct ifstate_sll_node *list);
void rtb_rep_info(struct rtb *rtb, void *attachment, void *replication_list);
int rts_rtbmput(int op, uint32_t seq, struct rtb *rtb, int full, struct mbuf **chain,
		void *replication_list);
int rts_rtbmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_rtbreporter(void *arg, int event, void *obj, uintptr_t a, uintptr_t b, uintptr_t c);
uint32_t rts_ifrtbmlen(void);
uint32_t rts_ifrtbmput(int op, uint32_t seq, int af, uint32_t ifl_index, const struct rtb *rtb,
		       void *buf);
int rts_ifrtbmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_ifrtbreporter(void *arg, int event, void *obj, uintptr_t a, uintptr_t b, uintptr_t c);

// Filters.
void rts_filter_init(void);
void rts_filter_kern_init(void);
int rts_filter(const void *obj, const struct rts_filter_entry *prog, const routecb_t *rtcb);
struct rts_filter_entry *rts_filter_prep_fields(const char *base, struct rts_filter_entry *prog);
int get_offset_and_type(const char *sname, const char *mname, uint32_t *pos,
			const char **tname);
int rts_set_filter_flags(routecb_t *rtcb, const struct rts_listen_filter_arg *arg);
// The same for a caller whose program pointers are kernel addresses.
int rts_set_filter_flags_from(routecb_t *rtcb, const struct rts_listen_filter_arg *arg,
			      bool kernel);
void rts_filter_free(routecb_t *rtcb);
int rts_install_filters(const struct rts_listen_filter_arg *arg, uint64_t install, bool kernel,
			struct rts_filter_entry **progs);
void rts_setfilter(routecb_t *rtcb, uint64_t install, uint64_t remove,
		   struct rts_filter_entry **progs);
void rts_filter_dump(const struct rts_filter_entry *prog);
extern const char *const rts_base_struct_name[RTS_NLISTENERS];
__END_DECLS
