#pragma once
// Tunnel logical interfaces: encapsulation and decapsulation cookies from
// a per-card database, destination records tracking the route towards a
// tunnel's far end through a clone route, and path-MTU ageing.

#include "net/lookup/ift.h"
#include "net/if/if_var.h"
#include "net/route/route.h"

struct if_tunnel;
struct iftd;

// state: 0 up, 1 down (destination unreachable), 2 looped; mtu -1: none.
typedef void (*if_tunnel_notify_fn)(struct if_tunnel *t, int32_t mtu, int state);

enum { IFTUN_UP = 0, IFTUN_DOWN = 1, IFTUN_LOOPED = 2 };
#define IFTUN_PFE_NO_COOKIE 0
#define IFTD_KIND 4
#define IFTUN_PFE_DB_MAX 64
#define IFTUN_PFE_MAXIDX 8192
#define IFTUN_PMTU_TIMEOUT 300

#define IFTUN_TLV_OPTIONS 176
#define IFTUN_OPT_1 0x1

struct if_tunnel {
	struct if_tunnel *ift_next;
	struct if_tunnel **ift_prev;
	struct iftd *ift_dest;
	ifl_t *ift_ifl;
	if_tunnel_notify_fn ift_notify;
	uint16_t ift_decap_cookie;
	uint16_t ift_encap_cookie;
	uint16_t ift_db;
	uint16_t ift_base;
	uint32_t ift_options;
};

struct iftd {
	struct rt_data iftd_rd;      // the clone route, if_tunnel_rtchange, kind 4
	rtb_t *iftd_rtb;
	struct if_tunnel *iftd_users;
	struct if_tunnel **iftd_users_tail;
	struct iftd *iftd_to_next;
	struct iftd **iftd_to_prev;
	uint32_t iftd_expire;        // uptime seconds; 0: not ageing
	int32_t iftd_mtu;
	uint32_t iftd_ifindex;
	uint32_t iftd_value;
	uint8_t iftd_down;
};

// The type extension of tunnel units (after the unit's fixed part): the
// tunnel record, then the down flag of types 6, 7, 8 and 57.
struct if_tunnel_ext {
	struct if_tunnel te_tunnel;
	uint8_t te_down;
};

// A card's cookie database.
struct ift_pfe_rec {
	ift ipr_table;
	uint16_t ipr_refcnt;
	uint8_t ipr_slot;
	uint8_t ipr_pic;
	uint16_t ipr_card_type;
	uint16_t ipr_pic_id;
	int (*ipr_chan_op)(int op, uint16_t *idx);
};

__BEGIN_DECLS
extern struct ift_pfe_rec ift_pfe_db[IFTUN_PFE_DB_MAX];
extern uint16_t ift_pfe_maxused;
extern int debug_tunnels;
extern int if_tunnel_pmtu_timeout;
extern struct iftd *if_tunnel_to_list;
extern uint32_t if_tunnel_nexttime;

int if_is_tunnel_ifl(const ifl_t *ifl);
struct if_tunnel *if_tunnel_ptr_from_ifl_ptr(ifl_t *ifl);
uint8_t if_tunnel_down_flag_from_ifl_ptr(ifl_t *ifl);
int if_tunnel_cookie_init(ifd_t *ifd);
int if_tunnel_cookie_release(uint8_t slot, uint8_t pic, uint16_t idx);
int if_tunnel_cookie_get(struct if_tunnel *t);
void if_tunnel_cookie_free(struct if_tunnel *t);
int if_tunnel_set_cookies_from_info(struct if_tunnel *t);
int if_tunnel_iflinfo(void *ctx, struct if_tunnel *t, struct if_addi_entry *e, int pos);
int if_tunnel_set_gsp_cookie(struct if_tunnel *t, uint8_t *buf);
// The options word as element 176 of a reply's element list (an
// interface-info buffer of kind 3), and back from a request's elements.
struct if_info_buf;
struct rts_hdr;
int if_tunnel_get_tlv_info(struct if_info_buf *msg, struct if_tunnel *t);
int if_tunnel_set_tlv_info(struct if_tunnel *t, const struct rts_hdr *set, int *changed);

int if_tunnel_add(struct if_tunnel *t, rtb_t *rtb, const uint8_t *dst, uint16_t plen,
		  int32_t *mtu, int *state);
void if_tunnel_change(struct if_tunnel *t, struct iftd *to, int32_t *mtu, int *state);
void if_tunnel_delete(struct if_tunnel *t);
void if_tunnel_abort(struct iftd *d);
void if_tunnel_pmtu(struct if_tunnel *t, int32_t mtu);
void if_tunnel_do_timeout(void *arg);
int if_tunnel_rtchange(rtb_t *rtb, int event, rtentry_t *rt, rnh_t *nh);
int if_tunnel_check_ifl_index(rnh_t *nh, void *arg);
struct iftd *if_tunnel_new(rtb_t *rtb, const uint8_t *dst, uint16_t plen);
// Encapsulation units of tunnel modules: nothing to keep here.
int if_tunnel_set_encap_ifl(struct if_tunnel *t, ifl_t *encap);
int if_tunnel_update_encapifl(struct if_tunnel *t);
__END_DECLS
