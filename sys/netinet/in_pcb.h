#pragma once
// Internet protocol control blocks: one per UDP, TCP or raw IPv4 socket,
// kept per protocol in a PCB table with a connection hash, a port hash and
// the PCB groups that input looks connected blocks up in.
//
// Addresses and ports are stored in network order and compared as stored.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "vm/uma.h"

struct socket;
struct sockaddr;
struct sockaddr_in;
struct ucred;
struct mbuf;
struct rtentry;
struct inpcbinfo;
struct inpcbgroup;
struct inpcbport;
struct inpcb_wild;

// An address slot: room for an IPv6 address; IPv4 keeps its last word.
struct in_addr_slot {
	uint32_t ia_pad[3];
	uint32_t ia_addr;
};

struct in_conninfo {
	uint8_t inc_flags;
	uint8_t inc_len;
	uint16_t inc_pad;
	uint16_t inc_fport;
	uint16_t inc_lport;
	struct in_addr_slot inc_faddr;
	struct in_addr_slot inc_laddr;
};
static_assert(sizeof(struct in_conninfo) == 40);

typedef void (*inp_destructor_fn)(void *arg);

struct inpcb {
	LIST_ENTRY(inpcb) inp_hash;          // connection hash of the table
	LIST_ENTRY(inpcb) inp_pcbgrouphash;  // connection hash of its group
	LIST_ENTRY(inpcb) inp_list;          // every block of the table
	TAILQ_ENTRY(inpcb) inp_rmxlink;      // holders of its route clone
	uint32_t inp_spare0;
	struct in_conninfo inp_inc;
	struct rtentry *inp_route;           // counted reference, or null
	uint32_t inp_rtb_id;                 // 16 bits used; 0 none
	void *inp_ppcb;
	struct inpcbinfo *inp_pcbinfo;
	struct inpcbgroup *inp_pcbgroup;
	struct inpcb_wild *inp_pcbgroup_wild; // one node per group, or null
	struct socket *inp_socket;
	uint32_t inp_spare1;
	uint32_t inp_flags;
	uint32_t inp_flags2;
	uint8_t inp_vflag;
	uint8_t inp_ip_ttl;
	uint8_t inp_ip_mttl;
	uint8_t inp_ip_opt;                  // inherited by accepted connections
	uint8_t inp_ip_minttl;
	uint8_t inp_dscp;                    // a connection's own marking (SO_PCB_DSCP)
	uint8_t inp_spare2[2];
	uint32_t inp_spare3;
	int inp_refcount;
	uint8_t inp_ip_tos;
	struct mbuf *inp_options;
	void *inp_moptions;
	uint32_t inp_mcast_src;              // UDP: source for inp_ifindex's multicast
	uint8_t inp_optw1[16];
	uint32_t inp_optw2[4];
	uint8_t inp_optw3[12];
	LIST_ENTRY(inpcb) inp_portlist;
	struct inpcbport *inp_phd;
	uint32_t inp_ifindex;
	uint8_t inp_flags3;
	inp_destructor_fn inp_destructor;
	uint32_t inp_destructor_arg;
	uint64_t inp_gencnt;
	struct rwlock inp_lock;
};

#define inp_fport inp_inc.inc_fport
#define inp_lport inp_inc.inc_lport
#define inp_faddr inp_inc.inc_faddr.ia_addr
#define inp_laddr inp_inc.inc_laddr.ia_addr

static_assert(sizeof(void *) != 4 || sizeof(struct inpcb) == 260);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_inc) == 36);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_route) == 76);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_socket) == 100);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_flags) == 108);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_vflag) == 116);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_refcount) == 128);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_ip_tos) == 132);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_options) == 136);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_mcast_src) == 144);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_portlist) == 192);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_ifindex) == 204);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_flags3) == 208);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_gencnt) == 220);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct inpcb, inp_lock) == 228);

// inp_flags
#define INP_HIGHPORT 0x10
#define INP_LOWPORT 0x20
#define INP_ANONPORT 0x40
#define INP_DONTFRAG 0x200
#define INP_NORTBLMATCH 0x1000      // skip the table and interface tests
#define INP_HDRINCL_RECV 0x2000     // deliver IP and UDP headers with data
#define INP_IIF_CHECK 0x8000
#define INP_CONTROLOPTS 0xeffe1187u // ask for receive control data
// inp_flags2
#define INP2_HASHED 0x2000
// inp_vflag
#define INP_IPV4 0x01
#define INP_TIMEWAIT 0x08
#define INP_DROPPED 0x20
// inp_flags3
#define INP3_REPL_SOCK 0x02
#define INP3_NOROUTE_CONNECT 0x08

struct inpcbport {
	LIST_ENTRY(inpcbport) phd_hash;
	LIST_HEAD(, inpcb) phd_pcblist;
	uint16_t phd_port;
};
static_assert(sizeof(void *) != 4 || sizeof(struct inpcbport) == 16);

LIST_HEAD(inpcbhead, inpcb);
LIST_HEAD(inpcbporthead, inpcbport);
LIST_HEAD(inpcbwildhead, inpcb_wild);

// A block's node on one group's wildcard list.
struct inpcb_wild {
	struct inpcb *ipw_inp;
	LIST_ENTRY(inpcb_wild) ipw_link;
};
static_assert(sizeof(void *) != 4 || sizeof(struct inpcb_wild) == 12);

struct inpcbgroup {
	struct inpcbhead *ipg_hashbase;
	u_long ipg_hashmask;
	struct inpcbwildhead ipg_wild;
	struct mtx ipg_lock;
	uint8_t ipg_pad[128 - 12 - sizeof(struct mtx)];
};
static_assert(sizeof(void *) != 4 || sizeof(struct inpcbgroup) == 128);

struct inpcbinfo {
	struct inpcbhead *ipi_listhead;
	u_int ipi_count;
	uint16_t ipi_lastport;
	uint16_t ipi_lastlow;
	uint16_t ipi_lasthi;
	uma_zone_t ipi_zone;
	struct inpcbgroup *ipi_pcbgroups;
	u_int ipi_npcbgroups;
	struct inpcbhead *ipi_hashbase;
	u_long ipi_hashmask;
	struct inpcbporthead *ipi_porthashbase;
	u_long ipi_porthashmask;
	uint64_t ipi_gencnt;
	struct rwlock ipi_lock;
	// Not part of the record's fixed head: which protocol, for the
	// group selection and the ephemeral-port throttle.
	uint8_t ipi_proto;
};

#define INP_PCBHASH(faddr, lport, fport, mask)                                              \
	(((faddr) ^ ((faddr) >> 16) ^ (uint32_t)(uint16_t)((fport) ^ (lport))) & (mask))
#define INP_PCBPORTHASH(lport, mask) ((lport) & (mask))

static inline uint16_t in_htons(uint16_t v)
{
	return __builtin_bswap16(v);
}
static inline uint32_t in_htonl(uint32_t v)
{
	return __builtin_bswap32(v);
}

// The ones'-complement sum of a pseudo header's words as they lie in
// memory (addresses in network order), for in_checksum to finish.
static inline uint32_t in_pseudo_sum(uint32_t src, uint32_t dst, uint8_t proto, uint16_t len)
{
	uint8_t p[12];
	__builtin_memcpy(p, &src, 4);
	__builtin_memcpy(p + 4, &dst, 4);
	p[8] = 0;
	p[9] = proto;
	p[10] = (uint8_t)(len >> 8);
	p[11] = (uint8_t)len;
	uint32_t s = 0;
	for (int i = 0; i < 12; i += 2) {
		uint16_t w;
		__builtin_memcpy(&w, p + i, 2);
		s += w;
	}
	return s;
}

#define INP_WLOCK(inp) rw_wlock(&(inp)->inp_lock)
#define INP_WUNLOCK(inp) rw_wunlock(&(inp)->inp_lock)
#define INP_RLOCK(inp) rw_rlock(&(inp)->inp_lock)
#define INP_RUNLOCK(inp) rw_runlock(&(inp)->inp_lock)
#define INP_INFO_WLOCK(ipi) rw_wlock(&(ipi)->ipi_lock)
#define INP_INFO_WUNLOCK(ipi) rw_wunlock(&(ipi)->ipi_lock)
#define INP_INFO_RLOCK(ipi) rw_rlock(&(ipi)->ipi_lock)
#define INP_INFO_RUNLOCK(ipi) rw_runlock(&(ipi)->ipi_lock)

#define INPLOOKUP_WILDCARD 1
#define RTB_MATCH_PACKET 1
#define RTB_MATCH_BIND 2
#define INP_TABLE_ANY 0xffff

__BEGIN_DECLS
extern int ipport_lowfirstauto, ipport_lowlastauto, ipport_firstauto, ipport_lastauto;
extern int ipport_hifirstauto, ipport_hilastauto, ipport_reservedhigh, ipport_reservedlow;
extern int ipport_randomized, ipport_randomcps, ipport_randomtime, ipport_stoprandom;
extern int ipport_tcpallocs, ipport_tcplastcount;
extern struct socket *replication_sock;

void in_pcbinfo_init(struct inpcbinfo *info, const char *name, struct inpcbhead *listhead,
		     int hash_nelements, int porthash_nelements, const char *zone_name,
		     uma_init zone_init, uma_fini zone_fini, uint32_t zone_flags, u_int ngroups,
		     const char *group_lock_name);
void in_pcbinfo_destroy(struct inpcbinfo *info);
int in_pcballoc(struct socket *so, struct inpcbinfo *info);
int in_pcbbind(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred);
int in_pcbbind_setup(struct inpcb *inp, struct sockaddr *nam, uint32_t *laddrp,
		     uint16_t *lportp, struct ucred *cred);
int in_pcbconnect(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred);
int in_pcbconnect_setup(struct inpcb *inp, struct sockaddr *nam, uint32_t *laddrp,
			uint16_t *lportp, uint32_t *faddrp, uint16_t *fportp,
			struct inpcb **oinpp, struct ucred *cred);
void in_pcbdisconnect(struct inpcb *inp);
void in_pcbunbind(struct inpcb *inp);
int in_pcb_source(struct inpcb *inp, uint32_t faddr, uint32_t nexthop, bool dontroute,
		  uint32_t *srcp, struct rtentry **rtp);
void in_pcbdetach(struct inpcb *inp);
int inpcb_register_destructor(struct socket *so, inp_destructor_fn fn, uint32_t arg);
void in_pcbfree(struct inpcb *inp);
void in_pcbdrop(struct inpcb *inp);
void in_pcbref(struct inpcb *inp);
int in_pcbrele(struct inpcb *inp);
int in_pcbinshash(struct inpcb *inp);
void in_pcbrehash(struct inpcb *inp);
void in_pcbremlists(struct inpcb *inp);
struct inpcb *in_pcblookup_hash(struct inpcbinfo *info, uint32_t faddr, uint16_t fport,
				uint32_t laddr, uint16_t lport, uint16_t table, int wildcard);
struct inpcb *in_pcblookup_local(struct inpcbinfo *info, uint32_t laddr, uint16_t lport,
				 uint16_t table, uint8_t lr, int wildcard);
void in_pcbnotifyall(struct inpcbinfo *info, uint32_t faddr, int error,
		     struct inpcb *(*notify)(struct inpcb *, int));
void in_pcbinherit(struct inpcb *listener, struct inpcb *inp);
struct sockaddr *in_sockaddr(uint16_t port, uint32_t addr);
int in_getpeeraddr(struct socket *so, struct sockaddr **nam);
int in_getsockaddr(struct socket *so, struct sockaddr **nam);
int match_inp_rtbl_index(int af, struct inpcb *inp, uint16_t table, int kind, uint8_t lr);
int rnh_lookup_inp_rtb_chain(struct inpcb *inp, uint32_t addr, uint16_t table);
void rt_cleanup_public_clones(void);
void rt_cleanup_iri_sockets(uint16_t table_id, uint32_t addr);
void ipport_tick(void *arg);
void ipport_tick_start(void);
extern struct callout ipport_callout;
void in_pcbsosetlabel(struct socket *so);
uint16_t inp_table_of(struct inpcb *inp);
// A protocol's connection list for sysctl: 380-byte records between two
// generation headers (UDP's and raw IP's share it).
struct sysctl_req;
int in_pcblist_sysctl(struct inpcbinfo *info, struct sysctl_req *req);

// PCB groups.
void in_pcbgroup_init(struct inpcbinfo *info, int hashsize, u_int count, const char *name);
void in_pcbgroup_destroy(struct inpcbinfo *info);
struct inpcbgroup *in_pcbgroup_byinpcb(struct inpcb *inp);
struct inpcbgroup *in_pcbgroup_bytuple(struct inpcbinfo *info, uint32_t laddr, uint16_t lport,
				       uint32_t faddr, uint16_t fport);
int in_pcbgroup_update(struct inpcb *inp);
int in_pcbgroup_update_internal(struct inpcbinfo *info, struct inpcbgroup *newgroup,
				struct inpcb *inp);
void in_pcbgroup_remove(struct inpcb *inp);
struct inpcb *in_pcblookup_group(struct inpcbinfo *info, uint32_t faddr, uint16_t fport,
				 uint32_t laddr, uint16_t lport, uint16_t table, int wildcard);
// The rules a lookup applies to one candidate (the table's hashes and the
// groups share them): the table, the whole tuple, and the wildcard choice
// (1: bound to the address, take it at once; else the last unbound one
// is kept in *any).
int in_pcb_table_ok(struct inpcb *inp, uint32_t laddr, uint16_t table);
int in_pcb_tuple_match(struct inpcb *inp, uint32_t faddr, uint16_t fport, uint32_t laddr,
		       uint16_t lport, uint16_t table);
int in_pcb_wild_offer(struct inpcb **any, struct inpcb *inp, uint32_t laddr, uint16_t lport,
		      uint16_t table);
__END_DECLS
