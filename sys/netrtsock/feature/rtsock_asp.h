#pragma once
// Services-card configuration: opaque blobs keyed by two 16-bit numbers,
// copied in from and out to the writing daemon (type 53), the IPsec
// notices that outside modules report (type 54), and their replication
// (ifstate type 28).

#include "net/lookup/patricia.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "sys/malloc.h"
#include "sys/types.h"

#define RTS_ASP_TYPE 53
#define RTS_ASP_VERSION 102
#define RTS_ASP_FIXED 44
#define RTS_ASP_IPSEC_TYPE 54
#define RTS_ASP_IPSEC_VERSION 99
#define RTS_ASP_IPSEC_FIXED 28
#define RTS_ASP_IPSEC_MAX 0xffff     // the notice's length is 16 bits
#define RTS_ASP_DATA_MAX 512000
#define RTS_ASP_DEL_DATA_MAX 0xffff  // the identity keeps 16 bits of length
#define RTS_ASP_IFSTATE_TYPE 28
#define RTS_ASP_CFG_FILTER 34

struct asp_node {
	struct patnode asp_patnode;
	uint16_t asp_pkey[2];        // the tree's key, right after the node
	uint32_t asp_data_len;
	void *asp_data;
	uint16_t asp_attr;
	uint16_t asp_key1;
	uint16_t asp_key2;
	uint16_t asp_tag;
	struct ifstate *ifstate;
};

struct rts_asp_msg {
	struct rts_legacy_hdr hdr;
	uint32_t asp_data_len;
	uint32_t asp_data_ptr;
	uint32_t unused;
	uint16_t asp_attr;
	uint16_t asp_key1;
	uint16_t asp_key2;
	uint16_t asp_tag;
};
static_assert(sizeof(struct rts_asp_msg) == RTS_ASP_FIXED);
static_assert(offsetof(struct rts_asp_msg, asp_data_len) == 24);
static_assert(offsetof(struct rts_asp_msg, asp_data_ptr) == 28);
static_assert(offsetof(struct rts_asp_msg, asp_attr) == 36);
static_assert(offsetof(struct rts_asp_msg, asp_key1) == 38);
static_assert(offsetof(struct rts_asp_msg, asp_key2) == 40);
static_assert(offsetof(struct rts_asp_msg, asp_tag) == 42);

struct asp_del_ident {
	uint16_t asp_attr;
	uint16_t asp_key1;
	uint16_t asp_key2;
	uint16_t del_len;
	void *del_data;              // M_ASP, owned by the identity
};
#if defined(__i386__)
static_assert(sizeof(struct asp_del_ident) == 12);
#endif

typedef int (*rts_asp_cfg_fn)(void *arg, int event, const struct asp_node *node);
typedef int (*rts_asp_ipsec_fn)(void *arg, int event, const void *data, uint32_t len);

__BEGIN_DECLS
MALLOC_DECLARE(M_ASP);
extern struct patricia_root *asp_cfg_patroot;
extern uint32_t rts_asp_cfglisteners, rts_asp_ipseclisteners;
extern struct rts_feature_pair rts_asp_cfgreporters[], rts_asp_ipsecreporters[];

int rts_aspmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int asp_request(const struct rts_asp_msg *msg, struct asp_node **out);
uint32_t rts_aspmlen(void);
uint32_t rts_aspmput(int op, uint32_t seq, const struct asp_node *node, void *buf);
uint32_t rts_aspdelmlen(void);
uint32_t rts_aspdelmput(const void *tail, void *buf);
int rts_asp_cfgreport(int event, const struct asp_node *node);
int rts_asp_cfgreporter(void *list, int event, const struct asp_node *node);
int rts_asp_ipsecreport(int event, const void *data, uint32_t len);
int rts_asp_ipsecreporter(void *list, int event, const void *data, uint32_t len);
uint32_t rts_asp_ipsecmlen(uint32_t len);
uint32_t rts_asp_ipsecmput(int op, uint32_t seq, const void *data, uint32_t len, void *buf);

extern const struct ifstate_methods rts_asp_cfg_methods;
void rts_asp_ifstate_attach(struct asp_node *node);
void rts_asp_ifstate_change(struct asp_node *node);
void rts_asp_ifstate_detach(struct asp_node *node, void *data, uint32_t len);
void rts_asp_ifstate_fill_del_ident(struct asp_del_ident *id, uint16_t attr, uint16_t key1,
				    uint16_t key2, uint16_t len, void *data);
int rts_aspasyncmsg(int op, void *info, void *owner, struct ifstate **slot);
void rts_asp_cfg_ifstate_free(struct ifstate *ifs);
void rts_asp_cfg_ifstate_init(const void *);
__END_DECLS
