#pragma once
// Firewall filter messages (type 14 encoded, 22 and 23 fixed layout) and
// their replication as ifstate type 7.

#include "net/filter/dfw.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/types.h"

#define RTS_DFW_MSG_TYPE 14
#define RTS_DFW_MSG_VERSION 100
#define RTS_DFW_MSG_LEN 68
#define RTS_DFW_IFSTATE_TYPE 7
#define RTS_DFW_INFO_SIZE 20
#define RTS_DFW_OBJ_TYPE 15       // the object filters' kind of a filter
#define RTS_DFW_LISTENER 15
#define RTS_DFWS_HDR_LEN 48
#define RTS_DFWL_HDR_LEN 52
#define RTS_DFW_FIXED_VERSION 101
#define RTS_DFW_MAX_PACKET 65535
#define RTS_DFWL_ENTRY_LEN 72

// The filter a type-7 record stands for after its delete.
struct rts_dfw_ifstate {
	struct rts_feature_ifstate di_head;  // fi_del_ident: the name copy
	uint32_t di_index;
	uint8_t di_af;
	uint8_t di_flavor;
};

struct gencfg;

// The filter bindings of an interface (its apply info): an array of
// 8-byte bindings and their count.
struct dfw_apply_holder {
	struct dfw_bind *binds;
	uint32_t count;
};

__BEGIN_DECLS
int rts_dfwmput(int op, uint32_t seq, int af, uint32_t index, uint32_t total, uint32_t offset,
		uint32_t dlen, const void *data, int whole, struct mbuf **replies);
uint32_t rts_dfwmlen(int whole, uint32_t dlen);
int rts_dfwdelmput(const struct rts_dfw_ifstate *rec, struct mbuf **chain);
uint32_t rts_dfwdelmlen(void);
int rts_dfwmregister(int flag, rts_reporter_fn fn, void *arg);
void rts_dfwmreport(int event, int af, uint32_t index, uint32_t size, void *dph);
int rts_dfwmreporter(void *arg, int event, void *obj, uintptr_t af, uintptr_t index,
		     uintptr_t size);
int rts_dfwsmput(int op, uint32_t seq, int kind, uint32_t index, struct mbuf **first,
		 struct mbuf *data);
int rts_dfwlmput(int op, uint32_t seq, int kind, int sel, const uint8_t *cursor, uint32_t index,
		 uint32_t arg, uint32_t count, struct mbuf **first, struct mbuf *data);
struct gencfg *dfw_get_filter_head(uint32_t index);
struct gencfg *dfw_get_next_filter_head(uint32_t index);

void rts_dfw_ifstate_attach(struct dfw_t *f);
void rts_dfw_ifstate_change(struct dfw_t *f);
void rts_dfw_ifstate_detach(struct dfw_t *f);
void rts_dfw_ifstate_init(const void *);
extern const struct ifstate_methods rts_dfw_methods;
__END_DECLS
