#pragma once
// What the route and next-hop request handlers do with decoded label
// operations and member lists before they hand them to the next-hop
// service: the label operation into a next hop's tag, and the member
// lists' size check.

#include "idl/idl_gen.h"

// A next hop's label tag as the next-hop object keeps it: the head, then
// the label records (msg_tag_label, 8 bytes each) and the policer records
// (msg_tag_nh_auto_policer, 7 bytes each) back to back.
struct __attribute__((packed)) rnh_tag_head {
	uint32_t rth_word[4];
	uint8_t rth_kind;
	uint8_t rth_byte;
	uint8_t rth_count;  // labels in the low nibble, policers in the high one
};
static_assert(sizeof(rnh_tag_head) == 19);

// A count nibble says at most 15 of each.
constexpr uint32_t RNH_TAG_MAX_LABELS = 15;
constexpr uint32_t RNH_TAG_MAX_POLICERS = 15;
constexpr uint32_t RNH_TAG_LABEL_BYTES = 8;
constexpr uint32_t RNH_TAG_POLICER_BYTES = 7;
constexpr uint32_t RNH_TAG_MAX_BYTES = sizeof(rnh_tag_head) +
    RNH_TAG_MAX_LABELS * RNH_TAG_LABEL_BYTES + RNH_TAG_MAX_POLICERS * RNH_TAG_POLICER_BYTES;

// Member record sizes the fix-ups set.
constexpr uint32_t RNHLIST_INFO_SIZE = 156;
constexpr uint32_t RNHIDXD_INFO_SIZE = 176;
constexpr uint32_t RNH_FLOOD_INFO_SIZE = 164;
constexpr uint32_t RNH_SAMPLE_LIST_INFO_SIZE = 140;

struct rnh_tag;

extern "C" {
// A route request's label operation (the reply form's record first, else
// the request form's bytes) in the kernel label form the route request
// takes, allocated from M_TEMP; *out null when the request names none.
// 22 for a request-form image that is not a whole record, or a
// reply-form record with more than 15 labels or 15 slots.
int rts_label_form(const rt_msg *m, struct rnh_tag **out);
// The fixed form's object image (a route's raw label operation) into a
// next hop's tag of at most taglen bytes. 0 with *used the bytes written,
// or *used 0 when the image names no kind from 1 to 9 (no operation);
// 22 for an image that is not a whole tagp object or a tag that does
// not fit.
int rnh_tag_from_tagp(const uint8_t *raw, uint32_t rawlen, uint8_t *tag, uint32_t taglen,
    uint32_t *used);
// The message form's first item into a next hop's tag: as above, for
// kinds 1 to 13; 22 for more labels or policers than a nibble counts.
int rnh_tag_from_msg_tagp(const msg_tagp *mt, uint8_t *tag, uint32_t taglen, uint32_t *used);
// A converted tag (head and entries, used bytes) as one M_TEMP block in
// the kernel label form: the head, the entry pointer, the entries.
struct rnh_tag *rnh_tag_alloc_from(const uint8_t *buf, uint32_t used, int how);

// The total byte length of a request's member list must be the count of
// its records of the first record's size; then the total and every size
// become the record size this kernel knows. 0 or 22.
int rnh_nhlist_info_fixup(rnh_info_unilist *list, uint32_t *info_len);
int rnh_nhidxd_info_fixup(rnh_info_idxd *list, uint32_t *info_len);
int rnh_flood_info_fixup(rnh_info_flood *list, uint32_t *info_len);
int rnh_sample_info_fixup(rnh_info_sample *list, uint32_t *info_len);
}
