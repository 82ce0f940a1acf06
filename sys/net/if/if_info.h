#pragma once
// Interface-info buffers: TLV streams and element lists carried by the
// interface messages, the object-index TLV (type 104), and the opaque TLV
// sets families keep for user space.

#include "net/if/if_gen.h"
#include "net/if/if_var.h"

#define IFINFO_UNUSED 0
#define IFINFO_TLVS 1
#define IFINFO_ELEMS 3
#define IFINFO_UNUSED2 255
#define IFTLV_OBJ_INDEX 104

// What the device info hooks (ifdinfo, iflinfo, iffinfo) are given, and
// what the request layer hands a configuration: a NULL descriptor asks
// for the size; {data, size, 0} asks for the TLVs (the hook leaves their
// count in ifi_type); {the message being built (struct rtsm_msg), len,
// IFINFO_ELEMS} lets the hook add attachments of its own.
struct if_info_buf {
	void *ifi_buf;      // TLV bytes, or the message for IFINFO_ELEMS
	uint16_t ifi_len;
	uint8_t ifi_type;
};

struct iftlv {
	uint16_t tlv_type;
	uint16_t tlv_len;   // counting the header
};
static_assert(sizeof(struct iftlv) == 4);

// The element form of an object-index TLV.
struct if_info_elem {
	uint32_t ie_type;
	struct if_addi_entry *ie_entries;
	uint32_t ie_count;
};

// Interface-information entries of ARP: a kind (low 24 bits) and a
// value, taken from a request's attachments (units: proxy mode 269 and
// off-subnet senders 301; IPv4 families: the aging interval, 2).
struct arp_info_tlv {
	uint32_t kind;
	uint32_t value;
};
static_assert(sizeof(struct arp_info_tlv) == 8);
struct arp_info_list {
	struct arp_info_tlv *tlvs;
	uint32_t count;
};

typedef void (*if_obj_index_fn)(uint32_t kind, uint32_t tag, uint32_t value, void *arg,
				uint32_t size);

struct rts_opaque_entry {
	uint32_t oe_tag;    // low 16 bits: the TLV type
	void *oe_value;
	uint32_t oe_len;
};
// The opaque TLV set (the codec has the message record of the same
// family name, rts_opaque_info).
struct rts_opaque_set {
	struct rts_opaque_entry *oi_entries;
	uint32_t oi_count;
};

MALLOC_DECLARE(M_OPAQUE_TLV);

__BEGIN_DECLS
struct iftlv *iftlv_getnext(ifd_t *ifd, ifl_t *ifl, void **cursor, size_t *remaining);
int if_process_obj_index(struct if_info_buf *buf, if_obj_index_fn fn, void *arg,
			 uint32_t size);
void if_fill_obj_array(uint32_t kind, uint32_t tag, uint32_t value, void *array,
		       uint32_t size);
void if_fill_obj_array_idl(struct if_addi_entry *array, uint32_t size,
			   const struct if_info_elem *elem);
void if_fill_single_obj_entry(uint32_t kind, uint32_t tag, uint32_t value, void *record,
			      uint32_t size);
void if_fill_single_obj_idl(struct if_addi_entry *record, const struct if_info_elem *elem);
uint32_t if_info_obj_index(struct if_info_buf *buf, uint32_t count,
			   const struct if_addi_entry *entries, uint32_t offset);
// Kind 3: ifi_buf is the reply being built (struct rtsm_msg).
int if_info_obj_index_idl(struct if_info_buf *elems, uint32_t count,
			  const struct if_addi_entry *entries);
struct rts_hdr;
// The ARP entries of a request: for each code, its first attachment's
// value (width 1 or 4 bytes) into out; the number found.
uint32_t if_info_arp_entries(const struct rts_hdr *h, const uint32_t *codes, uint32_t n,
			     uint32_t width, struct arp_info_tlv *out);
int rts_opaque_info_add(struct rts_opaque_set **set, const struct rts_opaque_entry *entries,
			uint32_t count);
int rts_opaque_info_change(struct rts_opaque_set **set,
			   const struct rts_opaque_entry *entries, uint32_t count);
int rts_opaque_info_delete(struct rts_opaque_set **set);
__END_DECLS
