// Label operations into a next hop's tag, and the member lists' size
// check of route and next-hop requests.

#include "netrtsock/route/rtsock_label.h"

#include "net/nexthop/rnh.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

static_assert(sizeof(tagp) == 76);
static_assert(sizeof(msg_tag_label) == RNH_TAG_LABEL_BYTES);
static_assert(sizeof(msg_tag_nh_auto_policer) == RNH_TAG_POLICER_BYTES);

// Labels a fixed-form kind carries.
uint32_t labels_of_kind(uint32_t kind)
{
	switch (kind) {
	case 2:
	case 5:
	case 8:
	case 9:
		return 1;
	case 3:
	case 6:
		return 2;
	case 4:
	case 7:
		return 3;
	default:
		return 0;
	}
}

// Writes the head and says where the records go, or null when the tag
// does not fit.
uint8_t *put_head(uint8_t *tag, uint32_t taglen, const uint32_t word[4], uint8_t kind,
    uint8_t byte, uint32_t labels, uint32_t policers, uint32_t *used)
{
	uint32_t need = sizeof(rnh_tag_head) + labels * RNH_TAG_LABEL_BYTES +
	    policers * RNH_TAG_POLICER_BYTES;
	if (!tag || need > taglen)
		return nullptr;
	rnh_tag_head h;
	for (int i = 0; i < 4; i++)
		h.rth_word[i] = word[i];
	h.rth_kind = kind;
	h.rth_byte = byte;
	h.rth_count = (uint8_t)(labels | policers << 4);
	__builtin_memcpy(tag, &h, sizeof(h));
	*used = need;
	return tag + sizeof(h);
}

// The check the three request fix-ups share: the list length over the
// first record's size must be the record count. An empty list or a zero
// size is a mismatch too: there is nothing to divide by.
template <typename T>
int info_fixup(const char *fn, idl_seq<T> &members, uint16_t T::*size, uint32_t record,
    uint32_t *info_len)
{
	uint32_t count = members.count;
	uint32_t each = count && members.items ? members.items[0].*size : 0;
	uint32_t quot = each ? *info_len / each : 0;
	if (count == 0 || each == 0 || quot != count) {
		kern_log(LOG_ERR, "%s: rnhm_info count mismatch: %d %d\n", fn, (int)count, (int)quot);
		return EINVAL;
	}
	*info_len = count * record;
	for (uint32_t i = 0; i < count; i++)
		members.items[i].*size = (uint16_t)record;
	return 0;
}

} // namespace

extern "C" int rnh_tag_from_tagp(const uint8_t *raw, uint32_t rawlen, uint8_t *tag,
    uint32_t taglen, uint32_t *used)
{
	*used = 0;
	// Only a whole object image is one: never read past what came.
	if (!raw || rawlen != sizeof(tagp))
		return EINVAL;
	tagp fx;
	__builtin_memcpy(&fx, raw, sizeof(fx));
	const tag_int &ti = fx.tp_int;
	if (ti.ti_kind == 0 || ti.ti_kind > 9)
		return 0;
	uint32_t labels = labels_of_kind(ti.ti_kind), policers = 0;
	for (const tag_nh_auto_policer &p : fx.tp_policers)
		policers += p.tnap_used != 0;
	const uint32_t word[4] = {ti.ti_word1, ti.ti_word2, ti.ti_word3, ti.ti_word4};
	uint8_t *at = put_head(tag, taglen, word, ti.ti_kind, ti.ti_byte5, labels, policers, used);
	if (!at)
		return EINVAL;
	const uint32_t value[3] = {(uint32_t)ti.ti_label1, (uint32_t)ti.ti_label2,
	    (uint32_t)ti.ti_label3};
	for (uint32_t i = 0; i < labels; i++) {
		msg_tag_label l = {};
		l.mtl_label = (i == 0 && (ti.ti_kind == 8 || ti.ti_kind == 9)) ? 0xfffffu : value[i];
		l.mtl_bits3 = ti.ti_bits2 & 7;
		l.mtl_nibble = ti.ti_bits3;
		l.mtl_byte = ti.ti_byte4;
		l.mtl_bits5 = i == labels - 1 ? (uint8_t)ti.ti_bits9 : 0;
		__builtin_memcpy(at, &l, sizeof(l));
		at += sizeof(l);
	}
	for (uint32_t slot = 0; slot < 8; slot++) {
		const tag_nh_auto_policer &p = fx.tp_policers[slot];
		if (!p.tnap_used)
			continue;
		msg_tag_nh_auto_policer m = {};
		m.mtnap_id = p.tnap_id;
		m.mtnap_byte = p.tnap_byte;
		m.mtnap_used = p.tnap_used;
		m.mtnap_slot = (uint8_t)slot;
		__builtin_memcpy(at, &m, sizeof(m));
		at += sizeof(m);
	}
	return 0;
}

extern "C" int rnh_tag_from_msg_tagp(const msg_tagp *mt, uint8_t *tag, uint32_t taglen,
    uint32_t *used)
{
	*used = 0;
	const msg_tag_int &mi = mt->mtp_int;
	if (mi.mti_kind == 0 || mi.mti_kind > 13)
		return 0;
	uint32_t labels = mi.mti_labels.count, policers = mt->mtp_policers.count;
	// The count byte holds two nibbles: more would be cut short, and the
	// records after them misread.
	if (labels > RNH_TAG_MAX_LABELS || policers > RNH_TAG_MAX_POLICERS)
		return EINVAL;
	const uint32_t word[4] = {mi.mti_word1, mi.mti_word2, mi.mti_word3, mi.mti_word4};
	uint8_t *at = put_head(tag, taglen, word, mi.mti_kind, mi.mti_byte, labels, policers, used);
	if (!at)
		return EINVAL;
	if (labels)
		__builtin_memcpy(at, mi.mti_labels.items, labels * RNH_TAG_LABEL_BYTES);
	at += labels * RNH_TAG_LABEL_BYTES;
	if (policers)
		__builtin_memcpy(at, mt->mtp_policers.items, policers * RNH_TAG_POLICER_BYTES);
	return 0;
}

extern "C" int rnh_nhlist_info_fixup(rnh_info_unilist *list, uint32_t *info_len)
{
	return info_fixup<rnhlist_info>("rnh_nhlist_info_fixup", list->rnhiu_members,
	    &rnhlist_info::rnhl_size, RNHLIST_INFO_SIZE, info_len);
}

extern "C" int rnh_nhidxd_info_fixup(rnh_info_idxd *list, uint32_t *info_len)
{
	return info_fixup<rnhidxd_info>("rnh_nhidxd_info_fixup", list->rnhiid_members,
	    &rnhidxd_info::rnhid_size, RNHIDXD_INFO_SIZE, info_len);
}

extern "C" int rnh_flood_info_fixup(rnh_info_flood *list, uint32_t *info_len)
{
	return info_fixup<rnh_flood_info>("rnh_flood_info_fixup", list->rnhifl_members,
	    &rnh_flood_info::rnhf_size, RNH_FLOOD_INFO_SIZE, info_len);
}

extern "C" int rnh_sample_info_fixup(rnh_info_sample *list, uint32_t *info_len)
{
	return info_fixup<rnh_sample_list_info>("rnh_sample_info_fixup", list->rnhis_members,
	    &rnh_sample_list_info::rnhsl_size, RNH_SAMPLE_LIST_INFO_SIZE, info_len);
}

// The request's label operation, in either form, as the kernel label form
// the route request takes: the tag head, its label and slot entries after
// it. A record whose length or counts do not fit is refused, never guessed
// at; the request runs in the writer's context, so the form is allocated
// waiting and a route is never added without its labels.
extern "C" int rts_label_form(const rt_msg *m, struct rnh_tag **out)
{
	*out = nullptr;
	uint8_t buf[RNH_TAG_MAX_BYTES];
	uint32_t used = 0;
	int e = 0;
	if (m->rt_tags.count > 0 && m->rt_tags.items != nullptr) {
		// The message form's labels are taken as they come, whatever the
		// kind: only the request form's kinds fix a label count.
		e = rnh_tag_from_msg_tagp(&m->rt_tags.items[0], buf, sizeof(buf), &used);
	} else if (m->rt_tag_raw.len > 0 && m->rt_tag_raw.data != nullptr) {
		e = rnh_tag_from_tagp(m->rt_tag_raw.data, m->rt_tag_raw.len, buf, sizeof(buf), &used);
	}
	if (e != 0 || used == 0)
		return e;
	*out = rnh_tag_alloc_from(buf, used, M_WAITOK);
	return 0;
}

extern "C" struct rnh_tag *rnh_tag_alloc_from(const uint8_t *buf, uint32_t used, int how)
{
	constexpr uint32_t head = sizeof(rnh_tag_head);
	static_assert(offsetof(struct rnh_tag, rt_data) == head);
	auto *tag = (struct rnh_tag *)malloc(sizeof(struct rnh_tag) + used - head, M_TEMP,
					     how | M_ZERO);
	if (tag == nullptr)
		return nullptr;
	memcpy(tag, buf, head);
	tag->rt_data = (uint8_t *)(tag + 1);
	memcpy(tag->rt_data, buf + head, used - head);
	return tag;
}
