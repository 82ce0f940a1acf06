// Interface-info TLV walks, object-index arrays and opaque TLV sets.

#include "net/if/if_info.h"

#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_OPAQUE_TLV, "opaque_tlv", "opaque TLV sets");

namespace {

uint32_t round4(uint32_t n)
{
	return (n + 3) & ~3u;
}

bool empty(const struct if_addi_entry &e)
{
	return e.kind == 0 && e.tag == 0 && e.value == 0;
}

void names(ifd_t *ifd, ifl_t *ifl, const char **name, unsigned *unit)
{
	*name = "NONE";
	*unit = 0;
	if (ifd != nullptr) {
		*name = ifd->ifd_name;
	} else if (ifl != nullptr && ifl->ifl_dev != nullptr) {
		*name = ifl->ifl_dev->ifd_name;
		*unit = ifl->ifl_subunit;
	}
}

void free_set(struct rts_opaque_set *s)
{
	for (uint32_t i = 0; i < s->oi_count; i++)
		free(s->oi_entries[i].oe_value, M_OPAQUE_TLV);
	free(s->oi_entries, M_OPAQUE_TLV);
	free(s, M_OPAQUE_TLV);
}

bool copy_value(struct rts_opaque_entry *dst, const struct rts_opaque_entry &src)
{
	dst->oe_tag = src.oe_tag;
	dst->oe_len = src.oe_len;
	dst->oe_value = malloc(src.oe_len != 0 ? src.oe_len : 1, M_OPAQUE_TLV, M_NOWAIT);
	if (dst->oe_value == nullptr)
		return false;
	memcpy(dst->oe_value, src.oe_value, src.oe_len);
	return true;
}

// Builds a set from up to two lists; the second contributes only entries
// whose tag word no entry of the first has, taken or not, so a change that
// names a tag without a value drops it. NULL with *error 12 when memory
// runs out, NULL with *error 0 when nothing qualifies.
struct rts_opaque_set *build(const struct rts_opaque_entry *a, uint32_t na, bool a_full,
			      const struct rts_opaque_entry *b, uint32_t nb, int *error)
{
	*error = 0;
	auto take_a = [&](const struct rts_opaque_entry &e) {
		if (a_full)
			return (e.oe_tag & 0xffff) != 0 && e.oe_value != nullptr && e.oe_len != 0;
		return e.oe_tag != 0 && e.oe_value != nullptr;
	};
	auto take_b = [&](const struct rts_opaque_entry &e) {
		for (uint32_t i = 0; i < na; i++)
			if (a[i].oe_tag == e.oe_tag)
				return false;
		return true;
	};
	uint32_t n = 0;
	for (uint32_t i = 0; i < na; i++)
		n += take_a(a[i]);
	for (uint32_t i = 0; i < nb; i++)
		n += take_b(b[i]);
	if (n == 0)
		return nullptr;
	auto *s = (struct rts_opaque_set *)malloc(sizeof(struct rts_opaque_set), M_OPAQUE_TLV,
						   M_NOWAIT | M_ZERO);
	if (s == nullptr) {
		*error = ENOMEM;
		return nullptr;
	}
	s->oi_entries = (struct rts_opaque_entry *)malloc(n * sizeof(struct rts_opaque_entry),
							  M_OPAQUE_TLV, M_NOWAIT | M_ZERO);
	if (s->oi_entries == nullptr) {
		free(s, M_OPAQUE_TLV);
		*error = ENOMEM;
		return nullptr;
	}
	for (uint32_t i = 0; i < na + nb; i++) {
		bool first = i < na;
		const struct rts_opaque_entry &e = first ? a[i] : b[i - na];
		if (first ? !take_a(e) : !take_b(e))
			continue;
		if (!copy_value(&s->oi_entries[s->oi_count], e)) {
			free_set(s);
			*error = ENOMEM;
			return nullptr;
		}
		s->oi_count++;
	}
	return s;
}

} // namespace

extern "C" {

struct iftlv *iftlv_getnext(ifd_t *ifd, ifl_t *ifl, void **cursor, size_t *remaining)
{
	if (cursor == nullptr || *cursor == nullptr || remaining == nullptr)
		return nullptr;
	const char *name;
	unsigned unit;
	names(ifd, ifl, &name, &unit);
	// A header that does not fit is as short as a TLV can be.
	if (*remaining < sizeof(struct iftlv)) {
		kern_log(LOG_ERR, "%s: short length TLV (%s.%u: TLV length %d, ifinfo length %zu\n",
			 __func__, name, unit, (int)*remaining, *remaining);
		return nullptr;
	}
	auto *tlv = (struct iftlv *)*cursor;
	if (tlv->tlv_len < sizeof(struct iftlv)) {
		kern_log(LOG_ERR, "%s: short length TLV (%s.%u: TLV length %d, ifinfo length %zu\n",
			 __func__, name, unit, tlv->tlv_len, *remaining);
		return nullptr;
	}
	if (tlv->tlv_len > *remaining) {
		kern_log(LOG_ERR, "%s: giant length TLV (%s.%u: TLV length %d, ifinfo length %zu\n",
			 __func__, name, unit, tlv->tlv_len, *remaining);
		return nullptr;
	}
	uint32_t rl = round4(tlv->tlv_len);
	if (rl >= *remaining) {
		*remaining = 0;
		*cursor = nullptr;
	} else {
		*remaining -= rl;
		*cursor = (char *)*cursor + rl;
	}
	return tlv;
}

int if_process_obj_index(struct if_info_buf *buf, if_obj_index_fn fn, void *arg,
			 uint32_t size)
{
	if (buf == nullptr || buf->ifi_len == 0 || buf->ifi_buf == nullptr)
		return 0;
	if (buf->ifi_type != IFINFO_TLVS) {
		kern_log(LOG_ERR, "%s : Expecting IFINFO_TLVS. Got (%d)!\n", __func__,
			 buf->ifi_type);
		return EINVAL;
	}
	const uint8_t *p = (const uint8_t *)buf->ifi_buf;
	uint32_t left = buf->ifi_len;
	while (left >= sizeof(struct iftlv)) {
		struct iftlv tlv;
		memcpy(&tlv, p, sizeof(tlv));
		if (tlv.tlv_len == 0) {
			kern_log(LOG_ERR, "%s: Zero length TLV!\n", __func__);
			return 0;
		}
		if (tlv.tlv_len > left) {
			kern_log(LOG_ERR, "%s: Giant TLV!\n", __func__);
			return 0;
		}
		if (tlv.tlv_type == IFTLV_OBJ_INDEX && tlv.tlv_len >= sizeof(tlv)) {
			uint32_t n = (tlv.tlv_len - 4u) / 12u;
			for (uint32_t i = 0; i < n; i++) {
				struct if_addi_entry e;
				memcpy(&e, p + 4 + i * 12, sizeof(e));
				fn(e.kind, e.tag, e.value, arg, size);
			}
		}
		uint32_t rl = round4(tlv.tlv_len);
		if (rl >= left)
			break;
		p += rl;
		left -= rl;
	}
	return 0;
}

void if_fill_obj_array(uint32_t kind, uint32_t tag, uint32_t value, void *array, uint32_t size)
{
	struct if_addi_entry e = {kind, tag, value};
	if (empty(e) || tag >= size / 12)
		return;
	((struct if_addi_entry *)array)[tag] = e;
}

void if_fill_obj_array_idl(struct if_addi_entry *array, uint32_t size,
			   const struct if_info_elem *elem)
{
	if (elem == nullptr || elem->ie_type != IFTLV_OBJ_INDEX || elem->ie_entries == nullptr)
		return;
	for (uint32_t i = 0; i < elem->ie_count; i++) {
		const struct if_addi_entry &e = elem->ie_entries[i];
		if (empty(e))
			continue;
		if (e.tag >= size / 12)
			return;
		array[e.tag] = e;
	}
}

void if_fill_single_obj_entry(uint32_t kind, uint32_t tag, uint32_t value, void *record,
			      uint32_t size)
{
	(void)size;
	auto *r = (struct if_addi_entry *)record;
	struct if_addi_entry e = {kind, tag, value};
	if (empty(e) || r->value != 0 || r->kind != kind || r->tag != tag)
		return;
	r->value = value;
}

void if_fill_single_obj_idl(struct if_addi_entry *record, const struct if_info_elem *elem)
{
	if (elem == nullptr || elem->ie_type != IFTLV_OBJ_INDEX || elem->ie_entries == nullptr)
		return;
	for (uint32_t i = 0; i < elem->ie_count; i++) {
		const struct if_addi_entry &e = elem->ie_entries[i];
		if (!empty(e) && e.kind == record->kind && e.tag == record->tag) {
			record->value = e.value;
			return;
		}
	}
}

uint32_t if_info_obj_index(struct if_info_buf *buf, uint32_t count,
			   const struct if_addi_entry *entries, uint32_t offset)
{
	if (buf == nullptr)
		return count * 12 + 4;
	if (buf->ifi_type == IFINFO_UNUSED || buf->ifi_type == IFINFO_UNUSED2)
		buf->ifi_type = IFINFO_TLVS;
	if (buf->ifi_type == IFINFO_ELEMS)
		return 0;
	if (buf->ifi_type != IFINFO_TLVS) {
		kern_log(LOG_ERR, "%s Unknown ifi type %d\n", __func__, buf->ifi_type);
		return 0;
	}
	uint32_t n = count & 0x3fff;
	if (n == 0)
		return 0;
	uint8_t *p = (uint8_t *)buf->ifi_buf + offset;
	struct iftlv tlv = {IFTLV_OBJ_INDEX, (uint16_t)(4 + n * 12)};
	memcpy(p, &tlv, sizeof(tlv));
	memcpy(p + 4, entries, n * 12);
	buf->ifi_len = (uint16_t)(offset + tlv.tlv_len);
	return tlv.tlv_len;
}

int if_info_obj_index_idl(struct if_info_buf *elems, uint32_t count,
			  const struct if_addi_entry *entries)
{
	if (elems == nullptr || elems->ifi_type != IFINFO_ELEMS || elems->ifi_buf == nullptr)
		return 0;
	auto *msg = (struct rtsm_msg *)elems->ifi_buf;
	uint32_t need = (uint32_t)sizeof(struct if_info_elem) + count * 12;
	struct mbuf *last = msg->rm_chain;
	while (last != nullptr && last->m_next != nullptr)
		last = last->m_next;
	uint8_t *p = nullptr;
	if (last != nullptr) {
		int pad = (int)((4 - ((uintptr_t)(mtod(last, uint8_t *) + last->m_len) & 3)) & 3);
		if (m_trailingspace(last) >= pad + (int)need) {
			p = mtod(last, uint8_t *) + last->m_len + pad;
			last->m_len += pad + (int)need;
		}
	}
	if (p == nullptr)
		p = (uint8_t *)rtsm_mbuf_alloc(&msg->rm_chain, need, 0, 1);
	if (p == nullptr)
		return ENOMEM;
	auto *el = (struct if_info_elem *)p;
	el->ie_type = IFTLV_OBJ_INDEX;
	el->ie_entries = (struct if_addi_entry *)(p + sizeof(struct if_info_elem));
	el->ie_count = count;
	memcpy(el->ie_entries, entries, count * 12);
	return rtsm_info_add(msg->rm_hdr, el, &msg->rm_chain);
}

int rts_opaque_info_add(struct rts_opaque_set **set, const struct rts_opaque_entry *entries,
			uint32_t count)
{
	if (set == nullptr || entries == nullptr || count == 0)
		return EINVAL;
	if (*set != nullptr)
		return EEXIST;
	int error;
	struct rts_opaque_set *s = build(entries, count, true, nullptr, 0, &error);
	if (s != nullptr)
		*set = s;
	return error;
}

int rts_opaque_info_change(struct rts_opaque_set **set,
			   const struct rts_opaque_entry *entries, uint32_t count)
{
	if (set == nullptr)
		return EINVAL;
	if (*set == nullptr)
		return rts_opaque_info_add(set, entries, count);
	struct rts_opaque_set *old = *set;
	int error;
	struct rts_opaque_set *s = build(entries, entries ? count : 0, false, old->oi_entries,
					  old->oi_count, &error);
	if (error != 0)
		return error;
	free_set(old);
	*set = s;
	return 0;
}

int rts_opaque_info_delete(struct rts_opaque_set **set)
{
	if (set == nullptr || *set == nullptr || (*set)->oi_entries == nullptr)
		return EINVAL;
	free_set(*set);
	*set = nullptr;
	return 0;
}

uint32_t if_info_arp_entries(const struct rts_hdr *h, const uint32_t *codes, uint32_t n,
			     uint32_t width, struct arp_info_tlv *out)
{
	uint32_t got = 0;
	for (uint32_t i = 0; h != nullptr && i < n; i++) {
		const rts_msg_info *a = rts_if_attachment(h, codes[i]);
		if (a == nullptr)
			continue;
		uint32_t v = a->body.raw[0];
		if (width == 4)
			memcpy(&v, a->body.raw, 4);
		out[got++] = {codes[i], v};
	}
	return got;
}

} // extern "C"
