#pragma once
// Attach, detach and change announcements of interface objects, the
// generic point-change handlers, promiscuous mode and primary families.

#include "net/if/if_info.h"
#include "net/if/if_var.h"

// Report masks of a new or deleted device and unit.
#define IFD_REPORT_MASK 0x618e
#define IFL_REPORT_MASK 0x347b

#define IF_EV_ATTACH 1
#define IF_EV_CHANGE 2
#define IF_EV_DETACH 3

// Change-mask bits the kernel itself uses.
#define IFD_CHG_LINK 0x2
#define IFD_CHG_SNMP 0x2000
#define IFD_CHG_APPLY 0x1011
#define IFL_CHG_STATE 0x1
#define IFL_CHG_FLAGS10 0x10
#define IFL_CHG_SNMP 0x20
#define IFL_CHG_APPLY 0x90
#define IFL_CHG_SUBSET 0x2000
#define IFF_CHG_FLAGS 0x2

// Point-change items and TLV types.
#define IFD_PC_SNMP 0x2000
#define IFL_PC_SNMP 32
#define IFF_PC_FILTERS 2
#define IFF_PC_FLAG_CONN_PROT 4
#define IFTLV_SUBSET_IIF 225
#define IFTLV_APPLY_INFO 245
#define IFELEM_SKIP 0x70000ff

// A point change as the routing socket hands it over: the items of mask
// (bit 0x1: the flag bits in flags_changed, every other bit one field), an
// interface-info TLV buffer and a list of decoded elements.
struct if_pointchange_msg {
	uint32_t pc_mask;
	uint64_t pc_flags_changed;
	uint64_t pc_flags;
	uint32_t pc_snmp_index;
	void *pc_filters;
	struct if_info_buf pc_info;
	const struct if_info_elem *pc_elems;
	uint32_t pc_nelems;
};

// The 60-byte configuration record ifpromisc hands a device.
struct ifd_config_rec {
	uint8_t cr_pad0[24];
	uint32_t cr_flags;
	uint8_t cr_pad1[32];
};
static_assert(sizeof(struct ifd_config_rec) == 60);
static_assert(offsetof(struct ifd_config_rec, cr_flags) == 24);

struct iff_primary;

__BEGIN_DECLS
int ifd_attach(ifd_t *ifd);
void ifd_detach(ifd_t *ifd);
int ifl_attach(ifd_t *ifd, ifl_t *ifl, uint16_t pool, uint8_t pool_flag);
void ifl_detach(ifl_t *ifl, int a, int b);
int iff_attach(ifl_t *ifl, iff_t *iff);
void iff_detach(iff_t *iff);
void ifa_attached(ifa_t *ifa);
void ifa_detaching(ifa_t *ifa);
void ifa_changed(ifa_t *ifa);
void ifa_changed_secondary(ifa_t *ifa);
void ifal_attached(ifa_t *ifa);
void ifal_detaching(ifa_t *ifa);
void ifal_change(ifa_t *ifa);
void ifvc_attached(ifvc_t *ifvc);
void ifvc_changed(ifvc_t *ifvc);
void ifvc_detaching(ifvc_t *ifvc);
void ifvp_attached(ifvp_t *ifvp);
void ifvp_changed(ifvp_t *ifvp);
void ifvp_detaching(ifvp_t *ifvp);

void ifd_change(ifd_t *ifd, uint32_t mask);
void ifl_change(ifl_t *ifl, uint32_t mask);
void iff_change(iff_t *iff);
void ifl_kern_change(ifl_t *ifl, uint32_t mask);
void iff_kern_change(iff_t *iff);
void ifdalarm_change(ifd_t *ifd, uint32_t a, uint32_t b, uint32_t c);
// The work of "net.ifd_reset_harddown".
int ifd_reset_harddown(const char *name);

int ifpromisc(ifd_t *ifd, int on);

int if_generic_ifdpointchange(ifd_t *ifd, void *msg);
// The generic steps of a device point change, for drivers that handle
// some fields or flags themselves and leave the rest here.
int ifd_ifd_pointchange_field(ifd_t *ifd, const struct if_pointchange_msg *m, uint32_t field,
			      uint32_t *mask);
int ifd_ifd_pointchange_flag(ifd_t *ifd, uint64_t flag, uint32_t *mask);
int ifl_mark_subset_iif(ifl_t *ifl, const uint8_t *v, uint32_t *mask);
int ifd_ifl_pointchange_tlv(ifl_t *ifl, uint32_t type, const uint8_t *v, uint32_t len,
			    uint32_t *mask);
int if_generic_iflpointchange(ifd_t *ifd, ifl_t *ifl, void *msg);
int if_generic_iffpointchange(ifl_t *ifl, iff_t *iff, void *msg);
int if_change_validate_user(const char *name);

void iff_primarycheck(int event, iff_t *iff);
// The primary pair of the table af/table_id: the table's own, or the
// family's static pair while that table does not exist.
struct iff_primary *iff_primary_of(int af, uint16_t table_id);
__END_DECLS
