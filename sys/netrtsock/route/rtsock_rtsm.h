#pragma once
// Route statistics (plain-structure type 4) and next-hop statistics
// (envelope type 21) requests: their layouts and builders.

#include "net/route/route.h"
#include "netrtsock/core/rtsock.h"

struct rtentry;
struct rnh;
struct rnhs_msg;
struct rt_stats_rec;
struct rnh_tag;

#define RTS_RTSM_TYPE 4
#define RTS_RTSM_VERSION 101
#define RTS_RTSM_HDRLEN 48
#define RTS_RTSM_RECLEN 36
#define RTS_RNHSM_TYPE 21
#define RTS_RNHSM_VERSION 101
#define RTS_RNHSM_LEN 212
#define RTS_RNHSM_OPAQUE 0x4000004u

// The route statistics request and reply; the selector is the legacy
// header's last byte (23).
struct rts_rtsm_msg {
	struct rts_legacy_hdr rsm_hdr;
	uint16_t rsm_pad24;
	uint16_t rsm_table_id;
	uint8_t rsm_af;
	uint8_t rsm_rttype;
	uint16_t rsm_key_a;
	uint16_t rsm_key_b;
	uint16_t rsm_plen;
	uint32_t rsm_qual;
	uint8_t rsm_lead_len;    // reply: the records' byte length
	uint8_t rsm_trail_len;
	uint16_t rsm_engine;
	uint16_t rsm_stflags;
	uint16_t rsm_value;
};

// What a handler installs as rtcb_pfestati while the engines are asked.
struct rts_pfe_instr {
	uint16_t pi_flags;
	uint16_t pi_engine;
	uint16_t pi_type;
};
#define RTS_PFE_ONE_ENGINE 0x02
#define RTS_PFE_ENGINE_MASK 0x3ff

// Next-hop statistics flags byte (58).
#define RNHSM_SUM 0x01
#define RNHSM_INDIRECT 0x40
#define RNHSM_RESERVED 0x8c

__BEGIN_DECLS
uint32_t rts_rtsmlen(const struct rtentry *rt, uint32_t count);
uint32_t rts_rtsmput(int op, const struct rtentry *rt, const struct rt_stats_rec *st,
		     uint32_t count, void *buf, uint16_t value, uint8_t selector,
		     uint8_t af);
int rts_rtsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rnh_getstats(const struct rnhs_msg *m, rtb_t *rtb, uint32_t count, uint32_t index,
		 struct rnh **out, struct rnh_tag *label);
int rts_rnh_num_alloc(const struct rnhs_msg *m, rtb_t *rtb, uint32_t count, uint32_t **out,
		      uint32_t max, int *error, uint8_t flags);
int rts_rnhsmput(const struct rnh *nh, const uint64_t counters[2], uint32_t seq,
		 struct mbuf **chain, const void *block, uint32_t blen);
int rts_rnhsm_reply(routecb_t *rtcb, const struct rnh *nh, const uint64_t counters[2],
		    uint32_t seq, const void *block, uint32_t blen);
int rts_rnhsmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
__END_DECLS
