#pragma once
// Class-of-service data of routes: routes naming the same value and rewrite
// table share one record with a 16-bit index of its own; and the output
// queue choice for traffic the routing engine itself sends.

#include "net/lookup/patricia.h"
#include "net/route/route.h"
#include "sys/types.h"

struct mbuf;
struct rt_cos_uinfo;

#define RT_COS_KEYLEN 10
#define RT_COS_NOREWRITE 255
#define RT_COS_SLOTS 4
#define RT_COS_POSITIONS 2
#define MTAG_LOCAL_TRAFFIC 31 // packet tag of tagged local traffic

// Shared record (M_RTDATA), keyed by value and rewrite table.
struct rt_cos_data {
	struct patnode rcd_node;
	uint8_t rcd_key[RT_COS_KEYLEN]; // value, then [slot * 2 + position]
	uint16_t rcd_index;
	void *rcd_ifstate; // replication record
	uint32_t rcd_refcnt; // routes holding it
};
static_assert(offsetof(struct rt_cos_data, rcd_key) == sizeof(struct patnode));

// What rt_cos_fillin_cinfo writes: a 16-byte head and 4-byte entries.
struct rt_cos_cinfo_entry {
	uint16_t rcce_slot;
	uint8_t rcce_position;
	uint8_t rcce_value;
};
static_assert(sizeof(struct rt_cos_cinfo_entry) == 4);
struct rt_cos_cinfo {
	uint8_t rcci_version;
	uint8_t rcci_pad;
	uint16_t rcci_value;
	uint16_t rcci_index;
	uint16_t rcci_pad2;
	uint32_t rcci_pad3;
	uint32_t rcci_count;
	struct rt_cos_cinfo_entry rcci_entries[RT_COS_SLOTS * RT_COS_POSITIONS];
};
static_assert(offsetof(struct rt_cos_cinfo, rcci_entries) == 16);

__BEGIN_DECLS
extern uint32_t lt_output_queue;
extern int rt_cos_initialized;
extern struct patricia_root *rt_cos_data_root;

int rt_cos_fillin_kdata(const struct rt_cos_uinfo *ui, uint8_t *key);
int rt_cos_add_rtdata(rtb_t *rtb, rtentry_t *rt, const void *cos);
void rt_cos_delete_rtdata(rtentry_t *rt);
int rt_cos_fillin_cinfo(const struct rt_cos_data *d, struct rt_cos_cinfo *out);
struct rt_cos_data *rt_cos_data_find_by_index(uint16_t index);
uint16_t rt_cos_data_getnext_index(uint16_t index);
void rt_cos_init(void);
void local_traffic_output_features(struct mbuf *m, rnh_t *nh);
int rt_cos_get_local_output_traffic_queue(struct mbuf *m);

// Replication of the records (weak: absent until replicated).
int rts_rtcos_ifstate_attach(struct rt_cos_data *d);
void rts_rtcos_ifstate_detach(struct rt_cos_data *d);
__END_DECLS
