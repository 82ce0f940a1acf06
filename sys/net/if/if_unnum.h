#pragma once
// Unnumbered address families: a borrower family (IPv4 or IPv6) without
// addresses of its own uses those of a donor family of the same number on
// another unit (or its own). The donor table keeps, per donor, its
// borrowers and dependents; every donor address change reaches the
// borrowers, whose tracked next hops follow the donor's primary address.

#include "net/if/if_var.h"
#include "net/lookup/patricia.h"
#include "sys/types.h"

struct itable32;
struct itable48;
struct rtentry;
struct rts_hdr;

#define IFF_UNNUM_AF_INET 2
#define IFF_UNNUM_AF_INET6 28

// Donor state bits in iff_scope (the scope keeps 0x10, 0x20 and 0x40).
#define IFF_UNNUM_DONOR 0x1
#define IFF_UNNUM_LEND_SELF 0x2
#define IFF_UNNUM_LEND_OTHER 0x4
#define IFF_UNNUM_DONOR_BITS 0x7

// The message codes of the binding.
#define IFF_UNNUM_TLV_INFO 183
#define IFF_UNNUM_TLV_OPTION 195

struct iff_donor {
	struct itable32 *donor_borrowers;   // borrower ifl_index -> iff_t
	struct itable48 *donor_dependents;  // made by the family's hook, or NULL
	uint32_t donor_count;
	void *donor_opaque;
	uint8_t donor_local_rt;             // a local host route was added here
};

typedef int (*iff_unnum_update_fn)(int op, ifa_t *ifa, iff_t *donor, iff_t *borrower);

// The borrower record (iff_unnum of a borrower family).
struct iff_unnum {
	uint32_t iff_un_donor_idx;
	struct patricia_root iff_un_nhs_patroot;
	uint8_t iff_un_option;
	iff_unnum_update_fn iff_un_update;
	ifa_t *iff_un_donor_ifa;            // preferred source, or NULL
};

// A dependent of a donor: a device shared by borrowers (counted) or one
// borrower's unit.
#define UNNUM_DEP_IFD 1
#define UNNUM_DEP_IFL 2
struct unnum_donor_ifa_dep_entry {
	uint32_t dep_kind;
	void *dep_obj;                      // ifd_t or ifl_t
	uint32_t dep_use;
};
static_assert(sizeof(void *) != 4 || sizeof(struct unnum_donor_ifa_dep_entry) == 12);

// The ten hooks a family gives; any may be NULL.
struct unnum_af_callbacks {
	int (*uc_bind)(iff_t *borrower, iff_t *donor);                 // 0
	void (*uc_unbind)(iff_t *borrower, iff_t *donor);              // 1
	int (*uc_donor_ifa_add)(iff_t *donor, ifa_t *ifa, int first);  // 2
	int (*uc_donor_ifa_delete)(iff_t *donor, ifa_t *ifa);          // 3
	void (*uc_nh_cleanup)(struct rnh *nh);                         // 4
	void (*uc_iffinfo)(int op, iff_t *iff, void *req, void *arg);  // 5
	void (*uc_change_state)(int down, struct rtentry *rt);         // 6
	int (*uc_create_deps)(struct iff_donor *donor);                // 7
	int (*uc_dep_insert)(struct iff_donor *donor, iff_t *borrower, int *recorded); // 8
	void (*uc_dep_remove)(struct iff_donor *donor, iff_t *borrower); // 9
};

// The 80-byte donor record of an interface-info reply; the address bytes
// are in a chunk of their own.
struct iff_unnum_tlv183 {
	uint32_t ut_type;
	uint32_t ut_donor_idx;
	char ut_donor_name[60];
	uint16_t ut_addr_bits;
	uint16_t ut_zero;
	uint8_t *ut_addr;
	uint32_t ut_addr_bytes;
};
static_assert(sizeof(void *) != 4 || sizeof(struct iff_unnum_tlv183) == 80);
static_assert(sizeof(void *) != 4 || offsetof(struct iff_unnum_tlv183, ut_addr) == 72);

struct iff_unnum_tlv195 {
	uint32_t ut_type;
	uint32_t ut_value;
};
static_assert(sizeof(struct iff_unnum_tlv195) == 8);

// An info request of kind 3: room for the records (and their address
// chunks) at ir_buf, ir_used bytes taken so far.
struct iff_unnum_info_req {
	uint8_t ir_kind;
	uint8_t *ir_buf;
	uint32_t ir_size;
	uint32_t ir_used;
};

typedef int (*unnum_walk_fn)(void *arg, struct rtentry *rt);

// The borrower record of a family, or NULL.
static inline const struct iff_unnum *iff_unnum_rec(const iff_t *iff)
{
	return iff != NULL ? (const struct iff_unnum *)iff->iff_unnum : NULL;
}

__BEGIN_DECLS
extern struct itable32 *iff_donor_table[2];
extern struct unnum_af_callbacks unnum_af_callbacks[2];

void iff_unnum_init(uint32_t max_index);
void iff_unnum_platform_init(uint32_t max_index);
void iff_unnum_fini(void);
void iff_unnum_af_register_cb(const struct unnum_af_callbacks *cb, int af);

// The borrower record a family's configuration makes before binding.
int iff_unnum_borrower_alloc(iff_t *iff, uint32_t donor_idx, uint8_t option);
void iff_unnum_borrower_free(iff_t *iff);

int iff_unnum_attach(iff_t *borrower, iff_unnum_update_fn update);
// A new family whose configuration names a donor (record 183, with 195's
// option) is bound to it: the donor family must exist and, when the record
// gives an address, hold that address, else ENXIO. 0 without a record.
int iff_unnum_config(iff_t *iff, const struct rts_hdr *cfg);
// Unbinds a family that goes (its tracked next hops released first).
void iff_unnum_config_release(iff_t *iff);
int iff_unnum_detach(iff_t *borrower);
int iff_unnum_donor_ifa_op(int op, iff_t *donor, ifa_t *ifa);
int iff_unnum_handle_donor_ifa_update(int op, ifa_t *ifa, iff_t *donor, iff_t *borrower);
int iff_unnum_nh_table_op(iff_t *borrower, int op, struct rnh *nh);
struct rnh *iff_unnum_rnh_retrieve(iff_t *borrower, uint32_t *key, int kind);
int iff_unnum_update_rnh(iff_t *donor, struct rnh *nh);
int iff_unnum_cleanup_nhs_table(iff_t *borrower);
int unnum_walk_host_plen_routes(iff_t *iff, int op, uint32_t ifl_index, unnum_walk_fn fn,
				void *arg);
int unnum_non_subnetted_route_update(iff_t *borrower, struct rtentry *rt);
int unnum_ether_iffinfo(int op, iff_t *iff, void *req, void *arg);
// Adds records 183 and 195 (IPv4) of a borrower to a family message being
// built; a shortage of buffers ends it (ENOBUFS), the message stays whole.
struct mbuf;
int unnum_iffmsg_put(int op, iff_t *iff, struct rts_hdr *hdr, struct mbuf **chain);
int ether_unnum_address(const struct rts_hdr *cfg, uint32_t *donor_idx, const uint8_t **addr,
			uint16_t *bits, uint8_t *option);
int iff_unnum_has_replication_only_ifas(iff_t *iff);
int iff_is_unnum_donor(const iff_t *iff);
int unnum_create_donor_ifa_dependents_table(struct iff_donor *donor);
int donor_ifa_dependent_table_insert(struct iff_donor *donor, iff_t *borrower, int *recorded);
int donor_ifa_dependent_table_remove(struct iff_donor *donor, iff_t *borrower);
void iff_unnum_set_donor_opaque(iff_t *donor, void *opaque);
void *iff_unnum_get_donor_opaque(iff_t *donor);
int iff_unnum_donor_ifa_detach(iff_t *donor);
// The donor record of a donor family's unit, or NULL.
struct iff_donor *iff_unnum_donor_find(const iff_t *donor);
// Logs the donor table (index 0) or one donor.
void iff_unnum_dump(uint32_t index);
struct sysctl_oid;
struct sysctl_req;
int iff_sctl_dump_inet_table(struct sysctl_oid *oidp, void *arg1, int arg2,
			     struct sysctl_req *req);
__END_DECLS
