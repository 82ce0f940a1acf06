#pragma once
// Interface requests: the routing-socket handlers of device, unit, family,
// address, circuit and path messages, the request records the message
// procedures fill for them, and the device-type and aggregatable-prefix
// registries.

#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/if/if_info.h"
#include "net/if/if_var.h"

struct ifdev_msg;
struct ifl_msg;
struct iff_msg;
struct ifa_msg;
struct ifvc_msg;
struct ifvp_msg;
struct ifmedia;
struct iffilter;
struct rts_hdr;

#define IFREQ_ADD 1
#define IFREQ_CHANGE 2
#define IFREQ_DELETE 3
#define IFREQ_GET 4
#define IFREQ_GETNEXT 5
#define IFREQ_CLEAR 6
#define IFREQ_NOUNIT 7

#define IFREQ_HDR_CMP_GEN 0x08   // header flag byte: compare the generation
#define IFD_REQ_POINTCHANGE 0x10 // device and unit request flags
#define IFL_REQ_POINTCHANGE 0x10
#define IFF_REQ_POINTCHANGE 0x01 // family request flags
#define IFELEM_NOCHANGE 112      // an element that needs no replication change
#define IFELEM_OPAQUE 0x7000001

// A device request (from a type-5 message). The message procedure fills
// it from the decoded message; the handler reads the header, the name, the
// generation, the two times and the attachments from dr_msg itself.
struct ifd_req {
	const struct ifmedia *dr_media;   // the first media element, or NULL
	const void *dr_lladdr;            // raw socket addresses, or NULL
	const void *dr_hwaddr;
	const void *dr_lladdr2;
	uint32_t dr_aux3;
	uint32_t dr_aux2;
	uint32_t dr_flags;                // at 24, as in every device record
	uint32_t dr_snmp_index;
	uint16_t dr_index;
	uint16_t dr_parent_index;         // a second device the type interprets
	uint16_t dr_reqflags;             // IFD_REQ_POINTCHANGE
	uint32_t dr_gen;
	uint32_t dr_word;
	struct if_info_buf dr_info;       // the info TLVs (kind 1), or empty
	uint8_t dr_info_count;
	struct if_pointchange_msg *dr_pc; // the items of a point change
	const struct ifdev_msg *dr_msg;
};
static_assert(sizeof(void *) != 4 || offsetof(struct ifd_req, dr_flags) == 24);

// A unit request (from a type-6 message). It begins with the unit record
// the device types' unit operations read (Ethernet's and the loopback's);
// the fields after it are the request layer's own.
struct ifl_req {
	struct ether_ifl_req lr_cfg;
	const void *lr_lladdr;
	const uint8_t *lr_data;           // 8 bytes, or NULL
	struct if_info_buf lr_info;
	uint8_t lr_info_count;
	uint32_t lr_index;
	uint32_t lr_subunit;
	uint32_t lr_flags;
	uint32_t lr_aux4;
	uint8_t lr_byte2;
	uint32_t lr_index2;
	uint64_t lr_value64;
	uint8_t lr_lr_id;                 // logical router (the message's byte)
	uint8_t lr_priv_flags;
	uint16_t lr_reqflags;             // IFL_REQ_POINTCHANGE
	uint32_t lr_word;
	uint16_t lr_cfg_value;
	uint32_t lr_gen;
	uint32_t lr_snmp_index;
	struct timeval lr_flap_time;
	// Cleared before every device operation; the unit's index on delete.
	uint32_t lr_index_word;
	struct if_pointchange_msg *lr_pc;
	const struct ifl_msg *lr_msg;
};

// The family message a family request hands the device's family operation.
// It begins with the family record the device types' family operations
// read, laid out as IPv4-over-Ethernet's (the record and its MTU word).
struct iff_msg_rec {
	struct ether_iff_req fm_cfg;
	uint32_t fm_mtu;                  // 0: the family's default
	// ARP's entries of the request (the aging interval), where IPv4
	// over Ethernet reads them; NULL without any.
	const struct arp_info_list *fm_arp_info;
	const void *fm_addr;
	uint32_t fm_word;
	uint32_t fm_word2;
	uint64_t fm_value64;
	uint64_t fm_flags;                // the family flags to set
	uint16_t fm_table_id;
	uint8_t fm_af;
	struct if_info_buf fm_info;
	uint8_t fm_info_count;
	const struct rts_hdr *fm_hdr;     // the message's attachments
	const struct iffilter *fm_filters;
	uint16_t fm_reqflags;             // IFF_REQ_POINTCHANGE
	uint32_t fm_word3;
	uint32_t fm_aux2;
	uint16_t fm_spare2;
	struct if_pointchange_msg *fm_pc;
	struct arp_info_tlv fm_arp_entry;
	struct arp_info_list fm_arp_list;
};

// A family request.
struct iff_req {
	int fq_op;
	uint32_t fq_ifl_index;
	uint16_t fq_ifd_index;
	const char *fq_name;
	int fq_namelen;
	uint32_t fq_subunit;
	void *fq_extra;                   // passed to iffconfig: the filter record
	struct iff_msg_rec *fq_msg;
	iff_t **fq_out;
	const struct iff_msg *fq_hdr;
};

// ifa_request hands the family's ifarequest the IPv4 address record
// (struct in_ifa_args): the five pairs in message order, the request
// prefix length and the flags.
#define IFA_F_REPLICA_ONLY 0x10
#define IFA_PLEN_MAX 160
#define IFA_NH_TAGS 4

// The device-type registry: a type that creates devices whose names begin
// with its prefix.
typedef int (*ifd_add_fn)(int zero, int one, int namelen, const char *name, void *msg,
			  ifd_t **out);
struct ifd_add_entry {
	struct patnode ia_node;
	char ia_prefix[IFD_NAMELEN];
	ifd_add_fn ia_add;
};
struct if_aggregatable_entry {
	struct patnode ag_node;
	char ag_prefix[IFD_NAMELEN];
};

struct pic_card;
MALLOC_DECLARE(M_IFFRSTAT);

__BEGIN_DECLS
extern struct patricia_root ifd_addroot;
// The device request whose change a device type's configuration slot is
// serving, or NULL.
extern const struct ifd_req *ifd_req_running;
extern struct patricia_root aggregatable_if_prefix_addroot;

// Filling the records from decoded messages.
void ifd_req_fill(struct ifd_req *rec, const struct ifdev_msg *msg);
void ifl_req_fill(struct ifl_req *rec, const struct ifl_msg *msg);
void iff_req_fill(struct iff_req *req, struct iff_msg_rec *rec, int op,
		  const struct iff_msg *msg, iff_t **out);
// The name of a message: 0 with its length (NUL not counted) or EINVAL
// unless it is at most 59 characters with its NUL inside the bytes.
int if_msg_name(const uint8_t *data, uint32_t len, const char **name, int *namelen);
// Fills an additional-information array from a header's object-index
// attachments.
void if_req_fill_addi(const struct rts_hdr *hdr, struct if_addi_entry *addi, uint32_t size);
void if_media_from_msg(const struct ifmedia *m, ifmedia_t *out);

int ifd_request(int op, struct ifd_req *rec, ifd_t **out);
ifd_t *ifd_rtcb_getnext_ifd(uint16_t index, int namelen, const char *name);
int ifd_change_required(const struct ifdev_msg *msg);
int ifd_find_pic(const ifmedia_t *media, struct pic_card **out);

void ifd_add_register(struct ifd_add_entry *e);
void ifd_add_unregister(struct ifd_add_entry *e);
struct ifd_add_entry *ifd_add_find(int len, const char *name);
struct ifd_add_entry *ifd_add_getnext(int len, const char *name);
int ifd_add_request(int op, int len, const char *name, struct ifd_add_entry **out);
void if_aggregatable_if_add_register(struct if_aggregatable_entry *e);
void if_aggregatable_if_add_unregister(struct if_aggregatable_entry *e);

int ifl_request(int op, const struct ifl_msg *hdr, struct ifl_req *rec, ifl_t **out);
ifl_t *ifl_rtcb_getnext_ifl(uint32_t ifl_index, uint16_t ifd_index, int namelen,
			    const char *name, uint32_t unit, int walk_all);
int ifl_alias_alloc(ifl_t *ifl, uint32_t max_index);
void ifl_alias_free(ifl_t *ifl);

int iff_request(struct iff_req *req);
int iff_copy_filter(iff_t *iff, void *record, uint32_t *changed);
void iff_free_filter(iff_t *iff);
void iff_config_change(iff_t *iff, int op, ifl_t *ifl, uint64_t old_flags);
void iff_rpfcheck(int event, iff_t *iff);
int iff_common_idltlv_change(const struct rts_hdr *hdr, iff_t *iff);
int iff_common_idltlv_delete(iff_t *iff);

int ifa_request(int op, const struct ifa_msg *msg, ifa_t **out);
// Object-index entries {1, tag, index} at the position of their tag for the
// address's next hops (tags 0 local, 1 broadcast, 2 receive, 3 the
// subnet's); 10 the receive next hop's hardware token. entries holds
// IFA_ADDI_ENTRIES.
void ifa_get_iff_nhs(ifa_t *ifa, struct if_addi_entry *entries, void *deps);
// Reports a packet whose route belongs to another receiving interface to
// the mismatch listeners (IPv4 only): the receiving unit's index and a
// 104-byte record of the packet, its source and destination first.
void if_mismatch_notify(int af, struct mbuf *m);
int ifvc_request(int op, const struct ifvc_msg *msg, int namelen, const char *name, void *data,
		 ifvc_t **out);
int ifvp_request(int op, const struct ifvp_msg *msg, int namelen, const char *name, void *data,
		 ifvp_t **out);
__END_DECLS
