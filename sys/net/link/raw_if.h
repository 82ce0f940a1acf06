#pragma once
// The "rawif" socket domain: layer-2 control frames for daemons.

#include "sys/protosw.h"
#include "sys/types.h"

struct socket;
struct mbuf;

#define AF_RAWIF 41
#define RAW_IF_MAXTYPE 33

struct rawifcb {
	struct rawifcb *rifcb_next;
	struct rawifcb **rifcb_prev;
	struct socket *rifcb_socket;
	uint8_t rifcb_options;
	uint8_t rifcb_type;
	uint32_t rifcb_filter;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rawifcb) == 20);
#define sotorawifcb(so) ((struct rawifcb *)(so)->so_pcb)

// Option flags of a block.
#define RAWIF_OPT_BD 0x1        // add the bridge-domain element on input
#define RAWIF_OPT_PORTTYPE 0x2  // only frames of devices of the filter's port type
#define RAWIF_OPT_TAG97 0x4     // add the type-28 element on input
#define RAWIF_OPT_MUTE 0x8      // deliver nothing

// Control elements: a 12-byte header {length, level, type} and data.
#define RAWIF_CMSG_HDR 12
#define RAWIF_CTL_IFINDEX 20
#define RAWIF_CTL_FLOOD 21
#define RAWIF_CTL_NOCHECK 22
#define RAWIF_CTL_BD 23
#define RAWIF_CTL_TAG32 26
#define RAWIF_CTL_TAG97 28
#define RAWIF_CTL_L2 25
#define RAWIF_TAG_FLOOD 41
#define RAWIF_M_FLOOD 0x100

// raw_if_stats entries.
#define RAW_IF_NSTATS 108
#define RAW_IF_ST_DROP 34        // + type
#define RAW_IF_ST_TYPE0 68
#define RAW_IF_ST_NOCTL 69
#define RAW_IF_ST_FULL 70
#define RAW_IF_ST_NOSOCK 71
#define RAW_IF_ST_SENT 72        // + type
#define RAW_IF_ST_SEND_ERR 106
#define RAW_IF_ST_NOIFL 107

__BEGIN_DECLS
extern uint32_t raw_if_stats[RAW_IF_NSTATS];
extern struct rawifcb *rawifcb_list;
extern struct pr_usrreqs raw_if_usrreqs;
extern struct domain rawifdomain;
void raw_if_init(void);
void raw_if_input(struct mbuf *m, int type);
int raw_if_output(struct socket *so, struct mbuf *m, struct mbuf *control);
__END_DECLS
