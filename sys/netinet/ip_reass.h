#pragma once
// IPv4 reassembly: one queue per datagram holding its fragments as sorted
// runs of contiguous bytes, coalesced as fragments arrive.

#include "sys/types.h"

struct mbuf;

// A run of contiguous bytes, kept at the start of the internal data area
// of the run's first mbuf.
struct ipq_run {
	struct ipq_run *ir_next;
	uint32_t ir_off;          // byte offset in the datagram
	uint32_t ir_len;
	uint32_t ir_mf;           // more-fragments flag of the run's last part
};
static_assert(sizeof(void *) != 4 || sizeof(struct ipq_run) == 16);

// A reassembly queue, one per datagram being put together.
struct ipq {
	struct ipq *ipq_next;     // hash bucket
	struct ipq **ipq_prev;
	struct ipq *ipq_tnext;    // expiry list, in creation order
	struct ipq **ipq_tprev;
	struct ipq_run *ipq_runs;
	uint32_t ipq_expire;      // uptime second it expires at
	uint32_t ipq_key;         // protocol << 16 | identifier as in the header
	uint8_t ipq_hdr[20];      // the first fragment's header; source, destination
	uint8_t ipq_nruns;
};
static_assert(sizeof(void *) != 4 || sizeof(struct ipq) == 52);

#define IPREASS_NHASH 253
#define IPFRAGTTL 60

__BEGIN_DECLS
extern int nipq, maxnipq, maxfragsperpacket;
extern struct ipq *ip_frag_hashtable[IPREASS_NHASH];

void ip_reass_init(void);
struct mbuf *ip_reass(struct mbuf *m, int hlen);
void ip_freef(struct ipq *fp);
void ip_slowtimo(void);
void ip_drain(void);
void maxnipq_update(void);
void ipq_zone_change(void *arg);
__END_DECLS
