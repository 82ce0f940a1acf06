#pragma once
// The routing socket as the interface layer sees it: the control block of
// the request being served, the reporter arrays of the interface families
// with their listener counts, and the objects' replication records.

#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/types.h"

struct socket;
struct mbuf;
struct ifd;
struct ifl;
struct iff;
struct ifa;
struct ifvc;
struct ifvp;

// One routing socket's control block.
typedef struct routecb {
	struct routecb *rtcb_next;          // rtcb_link: routecb_list membership
	struct routecb **rtcb_prevp;
	void *rtcb_listeners;
	void *rtcb_routes;
	void *rtcb_close_hooks;
	struct socket *rtcb_socket;
	void *rtcb_ifmulti;
	void *rtcb_dfw_partial;
	uint32_t rtcb_seq;
	int32_t rtcb_pid;
	uint64_t rtcb_listen_flags;
	uint8_t rtcb_proto;
	uint8_t rtcb_sender_id;
	uint64_t rtcb_echo_types;
	void *rtcb_msg_stats;
	uint32_t rtcb_async_mode;
	void *rtcb_ifs_client;
	void *rtcb_addi;                    // request area from here ...
	uint8_t rtm_type;
	uint8_t rtm_op;
	uint8_t rtcb_req_flag;              // the addi-present byte
	uint8_t rtcb_slave_perms;
	uint8_t rtcb_master_perms;
	uint8_t rtcb_local_perms;
	uint8_t rtcb_perm_fail;
	uint8_t rtcb_trace_flags;
	void *rtcb_pfestati;
	void *rtcb_cur_msg;
	void *rtcb_obj_filters;
	uint32_t rtcb_req_serial;
	union {
		void *rts_stats;
		void *rts_proc;
	};
	uint8_t rtcb_ack_req;
	uint8_t rtcb_ack_idx;
	uint8_t rtcb_vc_sender;
	uint8_t rtcb_ack_nh_type;          // next-hop type of an acknowledged request
	void *rtcb_cur_map;
	void *rtcb_cur_env;
	int32_t rtcb_client_bits;
	uint64_t rtcb_client_map;
	uint32_t rtcb_opt15_flags;
	uint32_t rtcb_nh_words[3];
} routecb_t;

// The message family of the request being served is rtm_type.
#define rtcb_type rtm_type

// The control block whose request this processor is serving, or NULL.
#define current_rtcb (*(routecb_t **)PCPU_PTR(rts_req))

// Replication type numbers of the objects that exist today.
enum {
	RTS_IFSTATE_IFD = 0,
	RTS_IFSTATE_IFL = 1,
	RTS_IFSTATE_IFF = 2,
	RTS_IFSTATE_IFA = 3,
	RTS_IFSTATE_RTB = 4,
	RTS_IFSTATE_RT = 5,
	RTS_IFSTATE_RNH = 6,
	RTS_IFSTATE_IFVP = 22,
	RTS_IFSTATE_IFVC = 24,
};

// The record of an existing object kind until its own replication methods
// arrive: the changes seen so far, and for a next hop its kind and the
// index to give back when the record goes.
// An address's prefix as its messages carry it (at most 160 bits).
struct rts_ifa_prefix {
	uint16_t rp_plen;
	uint8_t rp_addr[20];
};
// Destination, local and broadcast, in the message's order.
struct rts_ifa_prefixes {
	struct rts_ifa_prefix rps_dest, rps_local, rps_bcast;
};

struct rts_obj_ifstate {
	struct ifstate roi_ifs;
	uint32_t roi_changes;       // changes queued since the attach
	uint32_t roi_mask;          // accumulated change mask
	uint32_t roi_nh_index;
	uint8_t roi_nh_kind;
	// Devices, units and families: the identity kept for the store of
	// objects not yet consumed by a peer.
	int8_t roi_peer_kind;
	uint8_t roi_af;
	uint32_t roi_unit;
	uint32_t roi_gen;
	char roi_name[64];
	// Devices and units: the index given back when the record goes, so
	// no client sees it reused while it still knows the old object.
	uint32_t roi_index;
	uint16_t roi_pfe_id;
	uint8_t roi_index_global;
	// The rest of the identity a delete message names.
	uint16_t roi_dev_index;
	uint32_t roi_ifl_index;
	// Kept at detach: the owner's record, which stays until this delete has
	// been read (the replication methods' get_suppress).
	struct ifstate *roi_parent;
	// Addresses: their prefixes, so that the delete names the address.
	struct rts_ifa_prefixes roi_prefixes;
	// Devices: the change kinds pending per client, and the alarm side
	// area made on the first alarm change.
	struct ifs_flag_block *roi_kinds;
	struct rts_ifd_alarm *roi_alarm;
	// Circuits and paths: their number.
	uint32_t roi_num;
	// Sub-structure requests queued under the record (devices, units,
	// families, circuits) and the per-client bitmap pair of every kind.
	void *roi_subs_list[2];
	ifs_client_map roi_subs_map;
	// Devices: the mastership state a module keeps with the record, apart
	// from the library's sender id and flags, which it must not overwrite.
	uint8_t roi_ms_state;
	uint16_t roi_ms_flags;
};
// A device's last alarm and, per client, the alarm word last sent to it.
struct rts_ifd_alarm {
	uint8_t ra_kind;
	uint32_t ra_word;
	uint32_t *ra_sent;   // ifs_max_clients words
};
// Device change kinds: 7 kinds; kind 5 (32) is the alarm, heard by the
// clients interested in ifstate type 25; kind 4 (16) statistics.
#define RTS_IFD_KINDS 7
// A unit's kernel-side change kind.
#define RTS_IFL_KERN_CHANGE 128
#define RTS_IFD_KIND_ALARM 32
#define RTS_IFD_KIND_STATS 16
#define RTS_IFSTATE_IFD_ALARM 25
#define RTS_OBJ_IFSTATE(ifs) ((struct rts_obj_ifstate *)(ifs))
// The change flags a unit is announced with when new to a client.
#define RTS_IFL_ALL_CHANGES 0x347b

#define RTS_REPORTERS_MAX 8
typedef int (*rts_reporter_fn)(void *arg, int event, void *obj, uintptr_t a, uintptr_t b,
			       uintptr_t c);
struct rts_reporter {
	rts_reporter_fn rr_fn;
	void *rr_arg;
};

__BEGIN_DECLS
// An 8-slot registry: 1 when fn was added or removed, else 0; the call
// gives every listener the event and answers the last result.
int rts_reporters_reg(struct rts_reporter *arr, int *count, int remove, rts_reporter_fn fn,
		      void *arg);
int rts_reporters_call(struct rts_reporter *arr, int count, int event, void *obj, uintptr_t a,
		       uintptr_t b, uintptr_t c);
void rts_ifs_interim_init(const void *arg);
void rts_if_ifstate_init(const void *arg);
void rts_if_ifstate_free(struct ifstate *ifs);
void rts_if_index_release(int kind, uint32_t index, uint16_t pfe_id, uint8_t global);
int rts_rnh_ifstate_kind(struct ifstate *ifs);
// Delete messages of the four kinds, from the identity kept at detach.
int rts_ifddelmput(const struct rts_obj_ifstate *r, struct mbuf **chain);
int rts_ifldelmput(const struct rts_obj_ifstate *r, struct mbuf **chain);
int rts_iffdelmput(const struct rts_obj_ifstate *r, struct mbuf **chain);
int rts_ifadelmput(const struct rts_obj_ifstate *r, struct mbuf **chain);
int rts_ifvcdelmput(const struct rts_obj_ifstate *r, struct mbuf **chain);
int rts_ifvpdelmput(const struct rts_obj_ifstate *r, struct mbuf **chain);
uint32_t rts_ifdalmlen(const struct ifd *ifd);
uint32_t rts_ifdalmput(int op, uint32_t seq, const struct ifd *ifd, uint8_t kind, uint32_t word1,
		       uint32_t word2, void *buf);

// Reporter families: register (remove 0 adds, 1 removes) → 1 or 0; report →
// the last reporter's result; the listener count is the number registered.
#define RTS_REPORT_FAMILY_NAMED(f, regname)                                     \
	extern struct rts_reporter rts_##f##reporters[RTS_REPORTERS_MAX];      \
	extern int rts_##f##listeners;                                          \
	int regname(int remove, rts_reporter_fn fn, void *arg);
#define RTS_REPORT_FAMILY(f) RTS_REPORT_FAMILY_NAMED(f, rts_##f##register)
RTS_REPORT_FAMILY(ifd)
RTS_REPORT_FAMILY(ifl)
RTS_REPORT_FAMILY(iff)
RTS_REPORT_FAMILY(ifa)
// The local listener indexes 4 and 5: families and addresses of ".local.".
RTS_REPORT_FAMILY_NAMED(ifal, rts_ifalocalregister)
RTS_REPORT_FAMILY_NAMED(iffl, rts_ifflocalregister)
RTS_REPORT_FAMILY(ifvc)
RTS_REPORT_FAMILY(ifvp)
RTS_REPORT_FAMILY(ifdalm)
RTS_REPORT_FAMILY(stats_)
RTS_REPORT_FAMILY(nh)
RTS_REPORT_FAMILY(rtb)
RTS_REPORT_FAMILY(ifrtb)
RTS_REPORT_FAMILY(rt)
RTS_REPORT_FAMILY(rtif)
RTS_REPORT_FAMILY(rtc)
RTS_REPORT_FAMILY(rtclass_)
RTS_REPORT_FAMILY(ifmm)
#undef RTS_REPORT_FAMILY
#undef RTS_REPORT_FAMILY_NAMED

int rts_ifdreport(int event, struct ifd *ifd, uint32_t mask);
int rts_iflreport(int event, struct ifl *ifl, uint32_t mask);
int rts_iffreport(int event, struct iff *iff);
int rts_ifareport(int event, struct ifa *ifa);
int rts_ifalreport(int event, struct ifa *ifa);
int rts_ifflreport(int event, struct iff *iff);
int rts_ifvcreport(int event, struct ifvc *ifvc, int arg);
int rts_ifvpreport(int event, struct ifvp *ifvp, int arg);
int rts_ifdalmreport(int event, struct ifd *ifd, uint32_t a, uint32_t b, uint32_t c);
int rts_stats_report(int event, int kind, struct ifl *ifl, int arg);
int rts_ifl_kern_report(int event, struct ifl *ifl, uint32_t mask);
// Interface mismatches: (family, receiving unit, length in bits, bytes).
int rts_ifmmreport(int af, uint32_t ifl_index, uint16_t plen, const uint8_t *addr);
int rts_iff_kern_report(int event, struct iff *iff);

// Replication records of the interface objects.
int rts_ifd_ifstate_attach(struct ifd *ifd);
int rts_ifd_ifstate_change(struct ifd *ifd, uint32_t mask, void *extra);
// A device's mastership state (a byte and a 16-bit value), kept with its
// record and carried in its info block; ENOENT without a record.
int rts_ifd_mstate_ifstate_change(struct ifd *ifd, uint8_t state, uint16_t flags);
void rts_ifd_ifstate_detach(struct ifd *ifd);
int rts_ifl_ifstate_attach(struct ifd *ifd, struct ifl *ifl);
int rts_ifl_ifstate_change(struct ifl *ifl, uint32_t mask);
void rts_ifl_ifstate_detach(struct ifl *ifl, int a, int b);
int rts_iff_ifstate_attach(struct ifl *ifl, struct iff *iff);
int rts_iff_ifstate_change(struct iff *iff);
int rts_iff_ifstate_change_for_type(struct iff *iff, int client_type);
void rts_iff_ifstate_detach(struct iff *iff);
int rts_ifa_ifstate_attach(struct ifa *ifa);
int rts_ifa_ifstate_change(struct ifa *ifa, int code);
// Destination listeners (index 49): a destination's state set by
// rt_ifdest_request is announced to them.
int rts_ifdest_register(int remove, rts_reporter_fn fn, void *arg);
int rts_ifdest_report(int event, struct ifa *ifa);
void rts_ifa_ifstate_detach(struct ifa *ifa);
int rts_ifvc_ifstate_attach(struct ifvc *ifvc);
int rts_ifvc_ifstate_change(struct ifvc *ifvc);
void rts_ifvc_ifstate_detach(struct ifvc *ifvc);
int rts_ifvp_ifstate_attach(struct ifvp *ifvp);
int rts_ifvp_ifstate_change(struct ifvp *ifvp);
void rts_ifvp_ifstate_detach(struct ifvp *ifvp);

// Next hops and route tables: reports and replication records. A next
// hop's record keeps its index until the record goes (then the index is
// given back).
struct rnh;
struct rtb;
int rts_nhreport(int event, struct rnh *nh);
// Composite next hops' listeners (index 39) and their report.
extern int rts_nh_comp_listeners;
int rts_nh_comp_register(int remove, rts_reporter_fn fn, void *arg);
int rts_nh_comp_report(int event, struct rnh *nh);
int rts_nh_comp_reporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t);
int rts_rtbreport(int event, struct rtb *rtb);
int rts_ifrtbreport(int event, int af, uint32_t ifl_index, struct rtb *rtb);
int rts_rnh_ifstate_attach(struct rnh *nh);
int rts_rnh_ifstate_change(struct rnh *nh);
int rts_rnh_ifstate_change_for_type(struct rnh *nh, int type);
void rts_rnh_ifstate_detach(struct rnh *nh);
struct rtentry;
int rts_rtreport(struct rtb *rtb, int event, struct rtentry *rt, struct rtentry *old_rt,
		 const void *extra);
int rts_rtifreport(struct rtb *rtb, int event, struct rtentry *rt, struct rtentry *old_rt,
		   const void *extra);
int rts_rtcreport(struct rtb *rtb, int event, struct rtentry *rt, struct rtentry *old_rt,
		  const void *extra);
int rts_rt_ifstate_attach(struct rtentry *rt, int af);
int rts_rt_ifstate_change(struct rtentry *new_rt, struct rtentry *old_rt);
void rts_rt_ifstate_detach(struct rtentry *rt);
int rts_rtb_ifstate_attach(struct rtb *rtb);
int rts_rtb_ifstate_change(struct rtb *rtb);
int rts_rtb_ifstate_change_for_type(struct rtb *rtb, int type);
int rts_rtb_del_ident_init(struct rtb *rtb, uint32_t size);
void rts_rtb_ifstate_detach(struct rtb *rtb);
void rts_rtb_af_ifstate_free(struct rtb *rtb);
extern const struct ifstate_methods rts_rtb_methods;
extern const struct ifstate_methods rts_rnh_methods;

// Client permissions by scope (0 regular, 1 private, 2 chassis-local) and
// operation (1 add .. 5 get-next), read mode and object filters.
int rts_rtcb_op_ok(routecb_t *rtcb, uint8_t scope, uint8_t op);
int rts_rtcb_read_mode(const routecb_t *rtcb);
int rts_filter_sync(routecb_t *rtcb, const void *obj, int msg_type);
int rts_rtcb_sync_op_ok(routecb_t *rtcb, uint8_t scope, uint8_t op, const void *obj,
			int msg_type);

// The routing-socket id of the current request's sender (1: the kernel).
int rts_ifstate_sender_rtsid(void);
__END_DECLS
