#pragma once
// Next-hop requests from the routing socket: the request record, its TLV
// block, the type dispatch, the adders patterns shared by next hops, and
// the discard and unicast servers.

#include "net/lookup/patricia.h"
#include "net/nexthop/rnh.h"
#include "net/route/rt_table.h"

struct patricia_root;
struct itable16;

// TLV types next-hop requests carry.
#define RNH_TLV_OPAQUE 0x2000001
#define RNH_TLV_AF 0x2000003
#define RNH_TLV_IFL_INDEX 0x2000004
#define RNH_TLV_ADDERS 0x2000005
#define RNH_TLV_OPAQUE2 0x2000006
#define RNH_TLV_SUBNH 0x2000007
#define RNH_TLV_GEN 0x200000c
#define RNH_MSG_TLV_OBJIDX 104

// TLV-block flags.
#define RNH_TLVF_CREATE 0x200      // on a replica a change of a missing next hop adds it
#define RNH_TLVF_ROUTE_NH 0x2000   // the next hop of a route

// One decoded TLV: a word, or data (the adders pattern is 8 bytes of data,
// low word first).
struct rnh_req_tlv {
	uint32_t rte_type;
	uint32_t rte_word;
	const void *rte_data;
	uint16_t rte_len;
};
struct rnh_req_tlvs {
	uint8_t rtl_kind;
	uint32_t rtl_flags;
	const struct rnh_req_tlv *rtl_elems;
	uint8_t rtl_count;
};

// The next-hop request record the routing socket builds for each request.
struct rnh_req {
	uint32_t rnh_req_op;
	uint32_t rnh_req_index;
	uint32_t rnh_req_ifl_index;
	uint8_t rnh_req_af;
	uint8_t rnh_req_type;
	uint8_t rnh_req_subtype;
	uint8_t rnh_req_nhflags;
	uint32_t rnh_req_uflags;
	uint32_t rnh_req_msg_word;
	const uint8_t *rnh_req_addr;        // byte 0 length, byte 1 family, address
	uint8_t rnh_req_addrlen;
	uint32_t rnh_req_val20;
	uint16_t rnh_req_table_id;
	void *rnh_req_members;
	uint8_t rnh_req_minfo_kind;
	uint16_t rnh_req_minfo_len;
	uint8_t rnh_req_fwd_type;
	uint32_t rnh_req_val34;
	uint32_t rnh_req_val1;
	uint32_t rnh_req_val2;
	uint32_t rnh_req_dc_val;
	uint32_t rnh_req_val3;
	uint32_t rnh_req_client;
	rnh_t **rnh_req_out;
	const struct rnh_req_tlvs *rnh_req_tlvs;
	uint8_t rnh_req_allow_composites;
	uint8_t rnh_req_msg_byte;
	uint32_t rnh_req_hw_id;
	uint32_t rnh_req_target_words[2];   // low 16 bits of the first: target table
	uint32_t rnh_req_token1;
	uint32_t rnh_req_token2;
	const struct rnh_tag *rnh_req_tag;  // the message's tag, made by the kernel
	const uint8_t *rnh_req_block;       // the message's sample data
	uint16_t rnh_req_block_len;
	const uint8_t *rnh_req_lladdr;      // the message's link-layer bytes
	uint32_t rnh_req_lladdr_len;
	const uint8_t *rnh_req_opaque;      // the message's opaque bytes (the servers
	uint32_t rnh_req_opaque_len;        // take opaque data from the attachment)
	uint8_t rnh_req_kf_400;             // kernel flags 0x400 and 0x4000 of the message
	uint8_t rnh_req_kf_4000;
};

// The decoded message as rnh_request reads it: its TLV list (object-index
// elements, type 104).
struct rnh_req_msg {
	const struct rnh_tlv *rm_tlvs;
};

// Operations.
#define RNH_REQ_ADD 1
#define RNH_REQ_CHANGE 2
#define RNH_REQ_DELETE 3
#define RNH_REQ_GET 4
#define RNH_REQ_GETNEXT 5

#define RNH_REQ_UF_IFLIST (1u << 21)
#define RNH_REQ_UF_UCTOKEN 0x100
#define RNH_REQ_UF_COPY200 0x200
#define RNH_REQ_UF_COPY400 0x400
#define RNH_REQ_NHF_LENIENT_DEL 0x4
#define RNH_REQ_NHF_DEAD 0x2

// What the unicast server is given.
struct rnh_unicast_req {
	uint32_t ur_op;
	uint16_t ur_table_id;
	uint8_t ur_af;
	uint32_t ur_index;
	uint32_t ur_ifl_index;
	void *ur_members;
	uint8_t ur_minfo_kind;
	uint8_t ur_nhflags;
	uint32_t ur_uflags;
	const uint8_t *ur_addr;
	uint8_t ur_addrlen;
	uint32_t ur_val34;
	uint32_t ur_val2;
	uint32_t ur_dc_val;
	uint32_t ur_val3;
	uint8_t ur_kind;
	uint32_t ur_client;
	rnh_t *ur_nh;
	rnh_t **ur_out;
	const struct rnh_req_tlvs *ur_tlvs;
	const struct rnh_req *ur_req;
};

// What the gateway resolution is given (rt_nhfind_params).
struct rt_nhfind_rec {
	uint32_t nf_index;
	uint32_t nf_ifindex;
	uint8_t nf_af;
	uint8_t nf_nh_flags;
	uint32_t nf_value;
	uint32_t nf_flags;
	const uint8_t *nf_gw;
	void *nf_list_ctx;
	uint8_t nf_info_kind;
	void *nf_tag;
	rnh_t *nf_out;
};
#define RT_NHFIND_IFF_DIRECT 0x200000

// One pattern of adders, stored once.
struct nh_adders_elem {
	struct patnode nh_adder_patnode;
	uint64_t nh_adder_pattern;
	uint32_t nh_adder_refcnt;
	uint16_t nh_adder_idx;
};

// A family, interface index and engine a replica applies to a next hop and
// its members.
struct rnh_fixup_rec {
	uint32_t rf_zero;
	uint8_t rf_af;
	uint32_t rf_ifl_index;
	uint8_t rf_pfe;
	uint32_t rf_zero2;
};

#define null_ifl_idx 0u

__BEGIN_DECLS
extern struct patricia_root *nh_adders_patroot;
extern struct itable16 *nh_adders_itable;

int rnh_request(struct rnh_req *req, const struct rnh_req_msg *msg);
// The TLV block of the next-hop request being served, NULL outside one:
// work the request sets off (a replica's token-list rebuild) reads the
// master's elements from it.
extern const struct rnh_req_tlvs *rnh_req_cur_tlvs;
int rnh_mod_request_supported(uint32_t op, uint8_t kind, uint8_t subkind, uint32_t uflags,
			      const rnh_t *nh, int internal);
rnh_t *rnh_rtcb_getnext_rnh(uint32_t index);
int rnh_addi_set_nhindex(uint32_t word, uint32_t index);
int rnh_addi_get_nhindex(uint32_t *index, uint32_t *word);
int rnh_subnh_change_req_supported(uint32_t ifl_index, uint8_t af);

void rnh_adders_lookup_init(void);
void rnh_adders_lookup_fini(void);
uint64_t rnh_get_pattern_from_idx(uint16_t idx);
struct nh_adders_elem *rnh_get_elem_from_adder_pattern(uint64_t pattern);
int rnh_insert_adder_pattern(uint64_t pattern, uint16_t *idx, int must);
int rnh_update_adder_pattern_refcnt(uint16_t idx, int delta);
void remove_adder_refcount_for_nh(rnh_t *nh);
int count_nh_adders_in_pattern(uint64_t pattern);
int count_nh_adders(const rnh_t *nh);
int is_nh_adder(const rnh_t *nh, uint32_t client);
int set_nh_adder(rnh_t *nh, uint32_t client, int must);
int clear_nh_adder(rnh_t *nh, uint32_t client, int must);
int get_nh_adders(uint64_t *pattern, const struct rnh_req_tlvs *tlvs);
int update_nh_adders(rnh_t *nh, uint64_t pattern, int must);
int rnh_dc_post_add_processing(uint32_t client, rnh_t *nh, const struct rnh_req_tlvs *tlvs);
int rnh_dc_change_processing(rnh_t *nh, const struct rnh_req_tlvs *tlvs);
int rnh_dc_delete_processing(uint32_t client, rnh_t *nh);
int fixup_nh_af_iflidx_and_pfe_idl(rnh_t *nh, const struct rnh_req_tlv *elems, uint8_t count,
				   uint32_t af_type, uint32_t ifl_type, uint8_t pfe);
int rnh_set_af_flags_and_pfe(rnh_t *nh, void *rec);
int rnh_tlv_find(const struct rnh_req_tlvs *tlvs, uint32_t type,
		 const struct rnh_req_tlv **out);

int rnh_unicast_request(struct rnh_unicast_req *ur);
int rnh_unicast_add(rtb_t *rtb, struct rnh_unicast_req *ur);
int rnh_unicast_change(struct rnh_unicast_req *ur);
int rnh_unicast_delete(uint32_t dc_val, uint32_t client, rnh_t *nh);
int rnh_subnh_change_request(rnh_t *nh, const struct rnh_req_tlvs *tlvs);
int rnh_discard_request(uint32_t op, uint16_t table_id, uint8_t af, uint32_t client,
			uint32_t index, uint8_t nhflags, rnh_t *nh, rnh_t **out,
			const struct rnh_req_tlvs *tlvs, int discard_route);
int rnh_discard_add(rtb_t *rtb, uint32_t client, uint32_t index, uint8_t nhflags, rnh_t **out,
		    const struct rnh_req_tlvs *tlvs);
int rnh_discard_change(uint8_t nhflags, rnh_t *nh, const struct rnh_req_tlvs *tlvs);
int rnh_discard_delete(uint32_t client, rnh_t *nh);
int rnh_ucast_get_agg_children_count(void);

int rt_nhfind_params(rtb_t *rtb, struct rt_nhfind_rec *rec, int allow_bcast);

// Servers of the container and special kinds. Each comes with its own
// kind; until then rnh_request answers EOPNOTSUPP for it.
int rnh_unilist_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
int rnh_idxd_handle_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
int rnhindr_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
int rnh_iflt_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
int rnh_sample_request(struct rnh_req *req, rtb_t *rtb, rnh_t *nh, rnh_t **out);
int rnh_flood_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
int rnh_service_request(struct rnh_req *req, rtb_t *rtb, rnh_t *nh, rnh_t **out);
int rnh_li_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
int rnh_comp_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
int rnh_is_composition_mcast(const rnh_t *nh);
int rnh_comp_is_fmbb(const rnh_t *nh, int mode);
uint16_t mnh_get_flags(const rnh_t *nh);
int rnh_mc_uc_token_alloc_rep(rnh_t *nh, uint32_t *token);
__END_DECLS
