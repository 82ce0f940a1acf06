#pragma once
// IP-level control messages: what senders give per packet (tables,
// interfaces, sources, options, link-layer records) and what receivers ask
// to be told, and the forwarding-engine tag records carried both ways.

#include "sys/types.h"

struct mbuf;
struct inpcb;
struct ip_optlist;

// Control-message types of level 0.
#define IPCM_OPTIONS 5           // the header options as received
#define IPCM_RETOPTS 6           // an option list (turned around on input)
#define IPCM_DSTADDR 7           // destination; on output a source address
#define IPCM_RECVIF 20           // receiving interface as a link address
#define IPCM_SRCADDR 24          // source address, must be ours
#define IPCM_SRCADDR_ANY 25      // source address, ours unless the platform allows
#define IPCM_L2OAM 29            // layer-2 OAM record
#define IPCM_DSTIFL 106          // interface to record as the receiving one
#define IPCM_OUTIFL 107          // outgoing interface
#define IPCM_RTBL 109            // route table
#define IPCM_NEXTHOP 111         // next-hop (gateway) address
#define IPCM_L2ADDR 112          // link-layer address list
#define IPCM_RECV_TOS 115
#define IPCM_TTL 116
#define IPCM_PORT_IFL 117
#define IPCM_PFE_TAG 119         // forwarding-engine tag record
#define IPCM_SRC_MAC 120
#define IPCM_NOFWD_TAG 121
#define IPCM_REFUSE 123          // caller-defined word: refuse the send
#define IPCM_PTP_COOKIE 124
#define IPCM_REC126 126          // 72-byte record for code outside the stack
#define IPCM_NOSEND 127          // caller-defined word: consume without sending
#define IPCM_LEVEL_EXP 137       // level of the EXP message (type 1)

#define PFE_TAG_KIND_OUT 0x09110114u  // in records a socket sends
#define PFE_TAG_KIND_IN 0x09110115u   // in records delivered to a socket
#define PFE_TAG_FIXED 40

// Packet tags read or made here.
#define PACKET_TAG_PORT_IFL 32
#define PACKET_TAG_PFE 36
#define PACKET_TAG_SRC_MAC 54
#define PACKET_TAG_NOFWD 60
#define PACKET_TAG_PTP_COOKIE 93
#define PACKET_TAG_EXP 100
#define PTP_COOKIE_LEN 18

// Which messages a caller takes (ip_parsecontrol's accept mask).
#define IPCA_RTBL 0x1
#define IPCA_OUTIFL 0x2
#define IPCA_DSTIFL 0x4
#define IPCA_SRC 0x8
#define IPCA_NEXTHOP 0x10
#define IPCA_OPTS 0x20
#define IPCA_L2ADDR 0x40
#define IPCA_TTL 0x80
#define IPCA_L2OAM 0x100
#define IPCA_REFUSE 0x200
#define IPCA_REC126 0x400
#define IPCA_NOSEND 0x800
#define IPCA_NOSRCCHECK 0x1000   // not a message: take any source as it is

// The layer-2 OAM record as a message carries it, copied out field by field.
struct ip_l2oam {
	uint32_t oam_word;
	uint8_t oam_b1;
	uint16_t oam_table;
	uint8_t oam_b2;
	uint32_t oam_src;
	uint8_t oam_addr[6];
};

// The out-values of one parse; a `has_` field tells a value was given.
struct ip_ctl {
	uint16_t table;
	uint8_t has_table;
	uint8_t has_outifl;
	uint32_t outifl;
	uint32_t dstifl;
	uint8_t has_dstifl;
	uint8_t has_src;
	uint8_t has_nexthop;
	uint8_t has_ttl;
	uint32_t src;             // network order; 0 = the default source
	uint32_t nexthop;
	uint8_t ttl;
	uint8_t has_l2oam;
	uint8_t has_refuse;
	uint8_t has_nosend;
	struct ip_l2oam l2oam;
	uint32_t refuse;
	uint32_t nosend;
	const struct ip_optlist *opts;  // inside the control mbuf
	const uint8_t *l2addr;          // the type-112 list, inside the control mbuf
	const uint8_t *rec126;
};

__BEGIN_DECLS
int ip_parsecontrol(struct mbuf *control, unsigned accept, struct inpcb *inp,
		    struct ip_ctl *out);
// check and flags go on to the platform handlers: whether the packet is a
// control-protocol one (ip_pfe_ctl_proto) and its IPv4 output flags.
int parse_cmsg_to_mtag(struct mbuf *control, struct mbuf *m, uint32_t check, uint32_t flags);
struct mbuf *parse_mtag_to_cmsg(struct mbuf *control, struct mbuf *m);
struct mbuf *ip_savecontrol(struct inpcb *inp, const uint8_t *ip, struct mbuf *m);
int ip_wants_control(const struct inpcb *inp);
uint16_t ip_input_table(const struct mbuf *m);
__END_DECLS

__BEGIN_DECLS
// Copies an option record behind the header at ip (the caller made room
// and filled the final destination). A source route sends the packet to
// its first hop and carries the final destination last: returns 1 then.
int ip_opts_apply(uint8_t *ip, const struct ip_optlist *ol);
__END_DECLS
