#pragma once
// Network soft-interrupt dispatch: protocols register a handler record under
// a number below 32; input paths dispatch or queue packets to them, and one
// software-interrupt thread drains the queues. Rate-limited protocols hand
// the excess of a run to the net daemon.

#include "sys/types.h"
#include "sys/mutex.h"

struct mbuf;
struct intr_event;

#define NETISR_MAXPROT 32
#define NETISR_MAXQLIMIT 10240
#define NETISR_DEFAULTQLIMIT 256

// Dispatch policies.
#define NETISR_POLICY_SOURCE 1
#define NETISR_POLICY_FLOW 2
#define NETISR_POLICY_CPU 3
#define NETISR_POLICY_GIANT 4

// Registration flags.
#define NETISR_F_OWNQ 0x2        // the protocol keeps its own input queue
#define NETISR_F_RATELIMIT 0x4   // burst limit and deferral to the net daemon

// Protocol numbers the kernel itself uses.
#define NETISR_TNP 1
#define NETISR_IP 2
#define NETISR_ARP 5
#define NETISR_AUTOCONF 11
#define NETISR_LACP 18
#define NETISR_ETHOAM_LFM_ESMC 8     // its own: PTP keeps 24
#define NETISR_PTP 24
#define NETISR_ETHOAM_CFM 25
#define NETISR_VCCP 29

typedef void netisr_handler_t(struct mbuf *m);
typedef struct mbuf *netisr_m2flow_t(struct mbuf *m, uintptr_t source);
typedef struct mbuf *netisr_m2cpuid_t(struct mbuf *m, uintptr_t source, u_int *cpuid);
typedef void netisr_drainedcpu_t(u_int cpuid);

struct netisr_handler {
	const char *nh_name;
	netisr_handler_t *nh_handler;
	netisr_m2flow_t *nh_m2flow;
	netisr_m2cpuid_t *nh_m2cpuid;
	netisr_drainedcpu_t *nh_drainedcpu;
	u_int nh_proto;
	u_int nh_qlimit;
	u_int nh_policy;
	u_int nh_ispare[9];
	uint32_t nh_flags;
	u_int nh_spare[5];
	u_int nh_burst;
};
static_assert(sizeof(void *) != 4 || sizeof(struct netisr_handler) == 96);
static_assert(sizeof(void *) != 4 || offsetof(struct netisr_handler, nh_flags) == 68);

struct netisr_proto {
	const char *np_name;
	netisr_handler_t *np_handler;
	netisr_m2flow_t *np_m2flow;
	netisr_m2cpuid_t *np_m2cpuid;
	netisr_drainedcpu_t *np_drainedcpu;
	u_int np_qlimit;
	u_int np_policy;
	u_int np_spare[5];
	u_int np_burst;
	uint32_t np_flags;
};
static_assert(sizeof(void *) != 4 || sizeof(struct netisr_proto) == 56);

struct netisr_work {
	struct mbuf *nw_head;
	struct mbuf *nw_tail;
	u_int nw_len;
	u_int nw_qlimit;
	u_int nw_watermark;
	uint64_t nw_dispatched;
	uint64_t nw_hybrid_dispatched;
	uint64_t nw_qdrops;
	uint64_t nw_queued;
	uint64_t nw_handled;
};

// Workstream flags.
#define NWS_RUNNING 0x1
#define NWS_DISPATCHING 0x2
#define NWS_SCHEDULED 0x4

struct netisr_workstream {
	struct intr_event *nws_intr_event;
	void *nws_swi_cookie;
	struct mtx nws_mtx;
	u_int nws_cpu;
	u_int nws_flags;
	u_int nws_pendingbits;
	struct netisr_work nws_work[NETISR_MAXPROT];
};

struct isrstat {
	uint32_t isrs_count;
	uint32_t isrs_directed;
	uint32_t isrs_deferred;
	uint32_t isrs_queued;
	uint32_t isrs_drop;
	uint32_t isrs_swi_count;
};

// The records user space reads from net.isr.proto, .workstream and .work.
struct sysctl_netisr_proto {
	uint32_t snp_version;
	char snp_name[32];
	uint32_t snp_proto;
	uint32_t snp_qlimit;
	uint32_t snp_policy;
	uint32_t snp_flags;
	uint8_t snp_zero[28];
};
static_assert(sizeof(struct sysctl_netisr_proto) == 80);
struct sysctl_netisr_workstream {
	uint32_t snws_version;
	uint32_t snws_flags;
	uint32_t snws_wsid;
	uint32_t snws_cpu;
	uint8_t snws_zero[48];
};
static_assert(sizeof(struct sysctl_netisr_workstream) == 64);
struct sysctl_netisr_work {
	uint32_t snw_version;
	uint32_t snw_wsid;
	uint32_t snw_proto;
	uint32_t snw_len;
	uint32_t snw_watermark;
	uint8_t snw_zero1[12];
	uint64_t snw_dispatched;
	uint64_t snw_hybrid_dispatched;
	uint64_t snw_qdrops;
	uint64_t snw_queued;
	uint64_t snw_handled;
	uint8_t snw_zero2[56];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct sysctl_netisr_work) == 128);
static_assert(offsetof(struct sysctl_netisr_work, snw_dispatched) == 32);
static_assert(offsetof(struct sysctl_netisr_work, snw_handled) == 64);

__BEGIN_DECLS
extern struct netisr_proto netisr_proto[NETISR_MAXPROT];
extern struct netisr_workstream nws[1];
extern u_int nws_array[1];
extern u_int nws_count;
extern struct isrstat isrstat;
extern uint32_t netratelimit, netdaemon_isr, netdaemon_prio;
// Received packets dropped after all the work of taking them in (a full
// input queue or socket buffer). While it climbs, a driver may leave
// frames to its controller to drop instead (net.isr.rx_wasted).
extern uint32_t net_rx_wasted;
extern int debug_mpsafenet;
extern int netisr_direct, netisr_direct_force;
extern int netisr_maxthreads, netisr_defaultthreads, netisr_bindthreads;
extern u_int netisr_maxqlimit, netisr_defaultqlimit;
extern int rdp_intr_cntr_enable, rdp_swi_rate;
extern uint32_t *to_rdp_port, *from_rdp_port;
extern const char *const netisrname[NETISR_MAXPROT];
extern void (*tarno_netisr_postisr_fn)(void);

extern struct netisr_handler ip_nh, tnp_nh, autoconf_nh, ptp_nh, arp_nh, lacp_nh,
    ethoam_cfm_nh, ethoam_lfm_esmc_nh;

void netisr_register(const struct netisr_handler *nhp);
void netisr_unregister(const struct netisr_handler *nhp);
int netisr_dispatch(u_int proto, struct mbuf *m);
int netisr_dispatch_src(u_int proto, uintptr_t source, struct mbuf *m);
int netisr_queue(u_int proto, struct mbuf *m);
int netisr_queue_src(u_int proto, uintptr_t source, struct mbuf *m);
int netisr_defer_dispatch(u_int proto, struct mbuf *m, int queue);
void netisr_proc_isr(u_int proto);
u_int netisr_process_workstream_proto(struct netisr_workstream *nwsp, u_int proto);
void swi_net(void *arg);
void netisr_getqlimit(const struct netisr_handler *nhp, u_int *qlimitp);
int netisr_setqlimit(const struct netisr_handler *nhp, u_int qlimit);
void netisr_getqdrops(const struct netisr_handler *nhp, uint64_t *qdropsp);
void netisr_clearqdrops(const struct netisr_handler *nhp);
u_int netisr_get_cpucount(void);
u_int netisr_get_cpuid(u_int index);
u_int netisr_default_flow2cpu(u_int flowid);
void tarno_register_postisr_fn(void (*fn)(void));
void net_warn_not_mpsafe(const char *component);
void netisr_init(void *arg);
void netisr_start(void *arg);
void net_mpsafe_toolate(void *arg);
int netisr_adjust_threads(u_int count);
// The text of the debugger's "show netisr".
void netisr_show(void);
// One RDP segment to the profile, by destination and source port.
void tnp_rdp_intr_cntr(uint16_t dport, uint16_t sport);
// Tests: back to the state before netisr_init.
void netisr_reset(void);

// The net daemon.
extern int netdaemon_enabled, netdaemon_maxrun;
extern uint32_t netdaemon_stats[NETISR_MAXPROT + 1];
extern int netdaemon_wchan;
extern struct proc *netdaemon_proc;
void netdaemon(void);
// One pass of the daemon's loop body over the marked protocols; now is
// the daemon's tick count. Returns 1 when it wants a budget sleep.
int netdaemon_run_marked(uint64_t *now, uint64_t last);
int netdaemon_budget_exceeded(uint64_t now, uint64_t last);
__END_DECLS
