#pragma once
// Shared uplinks: a device several protected system domains use, owned by
// one side; each unit's binding to its peer unit and receive tunnel; the
// owner's per-domain tables of destination-address filters.

#include "idl/idl_gen.h"
#include "net/if/if_var.h"

struct itable16;
struct i802_entry;
struct rnh;

#define SUL_PSD_MAX 32
#define SUL_OWNER_NAMELEN 60

struct sul_local_stats {
	uint64_t sls_bytes;
	uint64_t sls_packets;
	uint64_t sls_cur_bytes;
	uint64_t sls_prev_bytes;
	uint32_t sls_cur_packets;
	uint32_t sls_prev_packets;
};

struct sul_psd_root {
	struct itable16 *spr_tables[SUL_PSD_MAX];
};

struct ifd_sul {
	uint32_t su_flags;              // bit 0: this side owns the uplink
	uint16_t su_value;
	uint32_t su_second;             // second of the last local-output update
	struct sul_local_stats *su_stats;
	struct sul_psd_root *su_psd;
};

struct ifl_sul {
	ifl_t *sl_peer;
	char sl_owner[SUL_OWNER_NAMELEN];
	uint8_t sl_owner_len;
	uint8_t sl_token_valid;
	uint16_t sl_token;
	struct rnh *sl_rx_nh;
};

// The decoded elements of a device or unit message that name a shared
// uplink (types 237, 238 and 239); NULL when absent.
struct sul_elems {
	const if_pfe_sul_info *se_info;
	const if_pfe_sul_params *se_params;
	const if_pfe_sul_tunnel_token *se_token;
};

__BEGIN_DECLS
extern int sul_trace_level;
// The elements a message's attachments carry (hdr NULL: none).
void sul_elems_from_hdr(const struct rts_hdr *hdr, struct sul_elems *el);
int sul_ifd_info_setup(ifd_t *ifd, const struct sul_elems *el);
void sul_ifd_free(ifd_t *ifd);
int sul_ifl_init(ifl_t *ifl, const struct sul_elems *el);
void sul_ifl_free(ifl_t *ifl);
int sul_rx_tunnel_token_alloc(ifl_t *ifl, const struct sul_elems *el);
void sul_rx_tunnel_token_free(ifl_t *ifl);
int sul_is_ifd_owner(ifd_t *ifd);
int sul_is_ifl_owner(ifl_t *ifl);
int sul_non_ifd_owner_msg_bcast(int type, int op);
void sul_incr_local_output_stats(ifd_t *ifd, uint32_t bytes, uint32_t packets);
void sul_intf_find(ifl_t *ifl, const char *name, uint32_t unit, ifd_t **ifd_out,
		   ifl_t **ifl_out);
int sul_psd_ea_ftable_root_create(ifd_t *ifd);
struct sul_psd_root *sul_psd_ea_ftable_root_get(ifd_t *ifd);
void sul_psd_ea_ftable_root_destroy(ifd_t *ifd);
struct itable16 *sul_psd_ea_ftable_create(void);
struct itable16 *sul_psd_ea_ftable_add(struct sul_psd_root *root, int psd);
struct itable16 *sul_psd_ea_ftable_get(struct sul_psd_root *root, int psd);
void sul_psd_ea_ftable_del(struct sul_psd_root *root, int psd);
int sul_psd_ea_ftable_destroy(struct itable16 *t);
int sul_psd_ea_filter_add(struct itable16 *t, uint16_t index, struct i802_entry *e);
struct i802_entry *sul_psd_ea_filter_get(struct itable16 *t, uint16_t index);
void sul_psd_ea_filter_del(struct itable16 *t, uint16_t index);
int sul_psd_ea_filter_replace(struct itable16 *t, uint16_t index, struct i802_entry *e);
struct i802_entry *sul_psd_ea_filter_getnext(struct itable16 *t, uint16_t *index,
					     uint16_t *out);
int sul_psd_ea_filter_update_all_psd(void);
void sul_ifd_i802_filter_show(ifd_t *ifd);
void sul_psd_filter_show(ifd_t *ifd, int psd);
void sul_all_psd_filter_show(ifd_t *ifd);
__END_DECLS
