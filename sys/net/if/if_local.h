#pragma once
// The ".local." pseudo device: the home of the families that route tables
// need without any real interface, one unit per table id.

#include "net/if/if_var.h"

// What a unit or family request of ".local." carries.
struct local_ifl_msg {
	uint32_t lm_unit;
	uint8_t lm_lrid;
	uint32_t lm_index;    // 0: allocate
	uint32_t lm_gen;
};
struct local_iff_msg {
	uint8_t lf_af;
	uint16_t lf_table_id;
};

// A chassis-local record of iflocal_ch_tbl.
struct iflocal_ch {
	uint32_t ic_index;
	uint16_t ic_channel;
};

__BEGIN_DECLS
extern ifd_t ifd_local;
extern const uint32_t reserved_rtb_ifll_index[5];
extern const uint32_t reserved_ifl_gen_num[5];
extern const uint16_t reserved_ifl_channel_num[5];
extern int rt_pfe_transit_host;

int ifinit_tables(void);
void ifinit_fini(void);
void ifinit_post_platform_init(void);
void if_platform_set_ext_ranges(void);
uint32_t get_reserved_rtb_ifll_index(int n);
void ifll_for_rtb_create(int32_t index, uint16_t table_id, uint32_t gen);
int local_iflconfig(ifd_t *ifd, uint32_t unit, int op, const struct local_ifl_msg *msg,
		    ifl_t **out, uint16_t channel);
int local_iffconfig(ifl_t *ifl, iff_t *iff, int op, const struct local_iff_msg *msg,
		    iff_t **out);
int iffl_attach(iff_t *iff, uint16_t table_id);
int iffl_detach(iff_t *iff);
ifl_t *local_ifl_find(uint16_t table_id);
__END_DECLS
