// Socket addresses in messages: the holder codecs and the conversion
// between a kernel link-level address and its message form.

#include "idl/idl_sockaddr.h"

namespace {

constexpr uint32_t SDL_KIND_TUNNEL = 1;
constexpr uint32_t SDL_KIND_VLAN = 6;
constexpr uint32_t SDL_KIND_VPCI = 11;
constexpr uint32_t SDL_KIND_ATM_REPL = 18;
constexpr uint32_t VLAN_TAG_BYTES = 16;
constexpr uint32_t VLAN_MAP_BYTES = 8;
constexpr uint32_t VPCI_BYTES = 160;
constexpr uint32_t ATM_REPL_BYTES = 8;
constexpr uint32_t SDL_MAX_LEN = 255;   // the kernel form's length is one byte
constexpr uint32_t SDL_MIN_PADDED = 60; // VLAN-type and kind-6 addresses

static_assert(sizeof(sdl_info) == 164);
static_assert(sizeof(idl_sockaddr_dl) == 28);
static_assert(sizeof(idl_sockaddr_gen) == 8);
static_assert(sizeof(sockaddr_idl_int) == 32);
static_assert(sizeof(vlan_tag_map_idl) <= sizeof(((sdl_info *)nullptr)->body.raw));
static_assert(sizeof(vlan_map_idl) == VLAN_MAP_BYTES);
static_assert(VPCI_BYTES <= sizeof(((sdl_info *)nullptr)->body.raw));

// Bytes of trailing information an item of this kind stands for, where it
// is an arm image copied whole; 0 for kinds handled apart or without one.
constexpr uint32_t
trailer_bytes(uint32_t kind)
{
	switch (kind) {
	case 1: return 4;	// tunnel_vrf_parms
	case 2: return 16;	// tcc_ether_info
	case 3: return 6;	// ppp_ifl_sdl_info
	case 4: return 4;	// ifka_conf
	case 8: return 40;	// ml_ifl_opt
	case 9: return 17;	// mlopt
	case 10: return 20;	// agg_opt
	case 11: return 160;	// vpci_info
	case 12: return 8;	// iflmi_conf
	case 14: return 40;	// ifmfr_conf
	case 15: return 104;	// sdl_ae_lacp_opt
	default: return 0;
	}
}

// The arms copied raw are the generated records' memory forms.
static_assert(trailer_bytes(2) == sizeof(tcc_ether_info) && sizeof(tcc_ether_info) == 16);
static_assert(trailer_bytes(10) == sizeof(agg_opt) && sizeof(agg_opt) == 20);
static_assert(trailer_bytes(15) == sizeof(sdl_ae_lacp_opt) && sizeof(sdl_ae_lacp_opt) == 104);
static_assert(trailer_bytes(3) == sizeof(ppp_ifl_sdl_info) && sizeof(ppp_ifl_sdl_info) == 6);
static_assert(trailer_bytes(8) == sizeof(ml_ifl_opt) && sizeof(ml_ifl_opt) == 40);
static_assert(trailer_bytes(9) == sizeof(mlopt) && sizeof(mlopt) == 17);
static_assert(trailer_bytes(11) == sizeof(vpci_info) && VPCI_BYTES == sizeof(vpci_info));
static_assert(trailer_bytes(12) == sizeof(iflmi_conf) && sizeof(iflmi_conf) == 8);
static_assert(trailer_bytes(14) == sizeof(ifmfr_conf) && sizeof(ifmfr_conf) == 40);
static_assert(ATM_REPL_BYTES == sizeof(atm_mpt_repl_info) &&
    VPCI_BYTES + 3 * ATM_REPL_BYTES == 184);

void *
take(sdl_cursor *cur, uint32_t n)
{
	uint32_t need = (n + 3) & ~3u;
	if (need < n || need > cur->size - cur->off)
		return nullptr;
	void *p = cur->base + cur->off;
	cur->off += need;
	__builtin_memset(p, 0, n);
	return p;
}

uint16_t
rd16(const uint8_t *p)
{
	uint16_t v;
	__builtin_memcpy(&v, p, 2);
	return v;
}

void
wr16(uint8_t *p, uint16_t v)
{
	__builtin_memcpy(p, &v, 2);
}

vlan_tag_map_idl *
vlan_arm(sdl_info *it)
{
	return reinterpret_cast<vlan_tag_map_idl *>(it->body.raw);
}

const vlan_tag_map_idl *
vlan_arm(const sdl_info *it)
{
	return reinterpret_cast<const vlan_tag_map_idl *>(it->body.raw);
}

// Two values of a tag-block list, from the scratch.
idl_seq<uint16_t>
tag_pair(sdl_cursor *cur, const uint8_t *src)
{
	idl_seq<uint16_t> s = {nullptr, 0};
	uint16_t *v = static_cast<uint16_t *>(take(cur, 4));
	if (v != nullptr) {
		v[0] = rd16(src);
		v[1] = rd16(src + 2);
		s.items = v;
		s.count = 2;
	}
	return s;
}

void
put_pair(uint8_t *dst, const idl_seq<uint16_t> &s)
{
	if (s.count >= 1)
		wr16(dst, s.items[0]);
	if (s.count >= 2)
		wr16(dst + 2, s.items[1]);
}

// Whether a kernel address of this kind byte and length is taken apart
// with no trailing information (sdl2idl reads a trailer that does not fit
// as plain data). Kind 6 is always padded and never asks.
bool
reads_back_plain(uint32_t kind, uint32_t len)
{
	uint32_t avail = len - SDL_HDR_LEN;
	if (kind == SDL_KIND_ATM_REPL)
		return avail < VPCI_BYTES + 3 * ATM_REPL_BYTES;
	uint32_t t = trailer_bytes(kind);
	return t == 0 || t > avail;
}

} // namespace

extern "C" void
sdl2idl(const struct sockaddr_dl *sdl, struct idl_sockaddr_dl *out, struct sdl_cursor *cur)
{
	__builtin_memset(out, 0, sizeof(*out));
	out->sdl_family = sdl->sdl_family;
	out->sdl_index.ifl_index = sdl->sdl_index;
	out->sdl_type = sdl->sdl_type;
	out->sdl_nlen = sdl->sdl_nlen;
	out->sdl_alen = sdl->sdl_alen;
	out->sdl_slen = sdl->sdl_slen;

	const uint8_t *data = reinterpret_cast<const uint8_t *>(sdl) + SDL_HDR_LEN;
	uint32_t len = sdl->sdl_len;
	uint32_t kind = sdl->sdl_info_type;
	uint32_t avail = len > SDL_HDR_LEN ? len - SDL_HDR_LEN : 0;
	uint32_t lead = 0;  // tag block and map entries ahead of the data
	uint32_t trail = 0; // trailer image after the data
	uint32_t nmaps = 0;

	// Callers pass well-formed addresses; one too short for its kind is
	// read as plain data rather than past its end.
	if (kind == SDL_KIND_VLAN) {
		if (sdl->sdl_alen >= VLAN_TAG_BYTES) {
			nmaps = (sdl->sdl_alen - VLAN_TAG_BYTES) / VLAN_MAP_BYTES;
			lead = VLAN_TAG_BYTES + nmaps * VLAN_MAP_BYTES;
		}
		if (sdl->sdl_alen < VLAN_TAG_BYTES || lead > avail) {
			kind = 0;
			lead = 0;
			nmaps = 0;
		}
	} else if (kind == SDL_KIND_ATM_REPL) {
		trail = VPCI_BYTES + 3 * ATM_REPL_BYTES;
	} else {
		trail = trailer_bytes(kind);
	}
	if (trail > avail) {
		kind = 0;
		trail = 0;
	}
	uint32_t dlen = avail - lead - trail;

	if (dlen != 0) {
		void *d = take(cur, dlen);
		if (d != nullptr) {
			__builtin_memcpy(d, data + lead, dlen);
			out->sdl_data.data = static_cast<uint8_t *>(d);
			out->sdl_data.len = dlen;
		}
	}

	uint32_t nitems = kind == SDL_KIND_ATM_REPL ? 4 : (trail != 0 || lead != 0) ? 1 : 0;
	if (nitems == 0)
		return;
	sdl_info *items = static_cast<sdl_info *>(take(cur, nitems * sizeof(sdl_info)));
	if (items == nullptr)
		return;
	out->sdl_infos.items = items;
	out->sdl_infos.count = nitems;

	const uint8_t *tr = data + lead + dlen;
	if (kind == SDL_KIND_ATM_REPL) {
		items[0].disc = SDL_KIND_VPCI;
		__builtin_memcpy(items[0].body.raw, tr, VPCI_BYTES);
		for (uint32_t i = 1; i < 4; i++) {
			items[i].disc = SDL_KIND_ATM_REPL;
			__builtin_memcpy(items[i].body.raw,
			    tr + VPCI_BYTES + (i - 1) * ATM_REPL_BYTES, ATM_REPL_BYTES);
		}
		return;
	}
	items[0].disc = kind;
	if (kind != SDL_KIND_VLAN) {
		__builtin_memcpy(items[0].body.raw, tr, trail);
		if (kind == SDL_KIND_TUNNEL)
			out->sdl_slen = static_cast<uint8_t>(out->sdl_slen - 4);
		return;
	}

	vlan_tag_map_idl *vt = vlan_arm(&items[0]);
	vt->vtm_tags.vtag_list1 = tag_pair(cur, data);
	vt->vtm_tags.vtag_val2 = rd16(data + 4);
	vt->vtm_tags.vtag_val3 = rd16(data + 6);
	vt->vtm_tags.vtag_val4 = rd16(data + 8);
	vt->vtm_tags.vtag_list5 = tag_pair(cur, data + 10);
	vt->vtm_tags.vtag_val6 = rd16(data + 14);
	if (nmaps != 0) {
		void *m = take(cur, nmaps * VLAN_MAP_BYTES);
		if (m != nullptr) {
			__builtin_memcpy(m, data + VLAN_TAG_BYTES, nmaps * VLAN_MAP_BYTES);
			vt->vtm_maps.items = static_cast<vlan_map_idl *>(m);
			vt->vtm_maps.count = nmaps;
		}
	}
	out->sdl_alen = static_cast<uint8_t>(out->sdl_alen - lead);
}

extern "C" int32_t
idl2sdl(const struct idl_sockaddr_dl *in, struct sockaddr_dl *dst)
{
	const uint32_t dlen = in->sdl_data.len;
	if (dlen > SDL_MAX_LEN - SDL_HDR_LEN)
		return IDL_DECODE_MALFORMED;
	const sdl_info *items = in->sdl_infos.items;
	const uint32_t nitems = items != nullptr ? in->sdl_infos.count : 0;

	// First the layout: every piece must land inside a length that one
	// byte can hold, and so must the three length bytes themselves.
	uint32_t len = SDL_HDR_LEN + dlen;
	uint32_t alen = in->sdl_alen, slen = in->sdl_slen;
	uint32_t reach = len; // end of the furthest piece written
	for (uint32_t i = 0; i < nitems; i++) {
		uint32_t kind = items[i].disc;
		if (kind > 0xff)
			return IDL_DECODE_MALFORMED;
		if (kind == SDL_KIND_ATM_REPL) {
			len += ATM_REPL_BYTES;
			if (i >= 1 && i <= 3) {
				uint32_t end = SDL_HDR_LEN + dlen + VPCI_BYTES + i * ATM_REPL_BYTES;
				if (end > reach)
					reach = end;
			}
		} else if (kind == SDL_KIND_VLAN) {
			uint32_t k = vlan_arm(&items[i])->vtm_maps.count;
			if (k > SDL_MAX_LEN / VLAN_MAP_BYTES)
				return IDL_DECODE_MALFORMED;
			alen += VLAN_TAG_BYTES + k * VLAN_MAP_BYTES;
			len += VLAN_TAG_BYTES + k * VLAN_MAP_BYTES;
			if (len < SDL_MIN_PADDED)
				len = SDL_MIN_PADDED;
		} else if (uint32_t t = trailer_bytes(kind); t != 0) {
			len += t;
			if (kind == SDL_KIND_TUNNEL)
				slen += 4;
		}
		if (len > SDL_MAX_LEN)
			return IDL_DECODE_MALFORMED;
	}
	// A VLAN-type address that will read back without trailing information
	// is padded, whether it has no item or only items that add none (an
	// unknown kind, a kind-18 image without its kind-11 record): taken
	// apart again it would be padded then, and its length would change.
	if (in->sdl_family == AF_LINK && in->sdl_type == IFT_L2VLAN &&
	    len < SDL_MIN_PADDED &&
	    (nitems == 0 || reads_back_plain(items[nitems - 1].disc, len)))
		len = SDL_MIN_PADDED;
	if (reach > len || alen > 0xff || slen > 0xff)
		return IDL_DECODE_MALFORMED;
	// Whoever reads the name, address and selector must stay inside.
	if (in->sdl_nlen + alen + slen > len - SDL_HDR_LEN)
		return IDL_DECODE_MALFORMED;
	if (dst == nullptr)
		return static_cast<int32_t>(len);

	uint8_t *base = reinterpret_cast<uint8_t *>(dst);
	uint8_t *data = base + SDL_HDR_LEN;
	__builtin_memset(base, 0, len);
	dst->sdl_family = in->sdl_family;
	dst->sdl_index = in->sdl_index.ifl_index;
	dst->sdl_type = in->sdl_type;
	if (dlen != 0)
		__builtin_memcpy(data, in->sdl_data.data, dlen);
	for (uint32_t i = 0; i < nitems; i++) {
		uint32_t kind = items[i].disc;
		dst->sdl_info_type = static_cast<uint8_t>(kind);
		if (kind == SDL_KIND_ATM_REPL) {
			if (i >= 1 && i <= 3)
				__builtin_memcpy(data + dlen + VPCI_BYTES + (i - 1) * ATM_REPL_BYTES,
				    items[i].body.raw, ATM_REPL_BYTES);
		} else if (kind == SDL_KIND_VLAN) {
			const vlan_tag_map_idl *vt = vlan_arm(&items[i]);
			uint32_t k = vt->vtm_maps.count;
			// The data copied above lies under the block: a list of
			// fewer than two values leaves its slots zero, not
			// address bytes.
			__builtin_memset(data, 0, VLAN_TAG_BYTES);
			put_pair(data, vt->vtm_tags.vtag_list1);
			wr16(data + 4, vt->vtm_tags.vtag_val2);
			wr16(data + 6, vt->vtm_tags.vtag_val3);
			wr16(data + 8, vt->vtm_tags.vtag_val4);
			put_pair(data + 10, vt->vtm_tags.vtag_list5);
			wr16(data + 14, vt->vtm_tags.vtag_val6);
			if (k != 0)
				__builtin_memcpy(data + VLAN_TAG_BYTES, vt->vtm_maps.items,
				    k * VLAN_MAP_BYTES);
			if (dlen != 0)
				__builtin_memcpy(data + VLAN_TAG_BYTES + k * VLAN_MAP_BYTES,
				    in->sdl_data.data, dlen);
		} else if (uint32_t t = trailer_bytes(kind); t != 0) {
			__builtin_memcpy(data + dlen, items[i].body.raw, t);
		}
	}
	dst->sdl_nlen = in->sdl_nlen;
	dst->sdl_alen = static_cast<uint8_t>(alen);
	dst->sdl_slen = static_cast<uint8_t>(slen);
	dst->sdl_len = static_cast<uint8_t>(len);
	return static_cast<int32_t>(len);
}

namespace {

// The union a holder encodes: its own when it points at no address, else
// one built from the address in the caller's scratch.
const sockaddr_idl_int *
holder_value(const sockaddr_idl *h, sockaddr_idl_int *tmp, sdl_cursor *cur)
{
	const sockaddr *sa = h->sa;
	if (sa == nullptr)
		return &h->value;
	__builtin_memset(tmp, 0, sizeof(*tmp));
	// The family byte is read only where the length byte says it is
	// there, and a link-level head only where it fits.
	if (sa->sa_len >= SDL_HDR_LEN && sa->sa_family == AF_LINK) {
		tmp->disc = SOCKADDR_IDL_DL;
		sdl2idl(reinterpret_cast<const sockaddr_dl *>(sa),
		    reinterpret_cast<idl_sockaddr_dl *>(tmp->body.raw), cur);
	} else {
		tmp->disc = SOCKADDR_IDL_GEN;
		idl_sockaddr_gen *g = reinterpret_cast<idl_sockaddr_gen *>(tmp->body.raw);
		g->sa_bytes.data = reinterpret_cast<uint8_t *>(const_cast<sockaddr *>(sa));
		g->sa_bytes.len = sa->sa_len;
	}
	return tmp;
}

// After the union decoded: point sa at the kernel address it stands for.
int32_t
holder_finish(sockaddr_idl *h, int32_t r, idl_alloc_fn alloc, void *arg)
{
	if (r < 0)
		return r;
	if (h->value.disc == SOCKADDR_IDL_GEN) {
		const idl_sockaddr_gen *g =
		    reinterpret_cast<const idl_sockaddr_gen *>(h->value.body.raw);
		if (g->sa_bytes.len == 0)
			return r;
		// The address's own length byte must say what arrived, and it
		// must hold its family; a link-level address comes in its own
		// arm (re-encoding one from here would read a head it lacks).
		if (g->sa_bytes.data[0] != g->sa_bytes.len || g->sa_bytes.len < 2 ||
		    g->sa_bytes.data[1] == AF_LINK)
			return IDL_DECODE_MALFORMED;
		h->sa = reinterpret_cast<sockaddr *>(g->sa_bytes.data);
	} else if (h->value.disc == SOCKADDR_IDL_DL) {
		const idl_sockaddr_dl *dl =
		    reinterpret_cast<const idl_sockaddr_dl *>(h->value.body.raw);
		// Rebuilt with another family byte, the address would travel
		// back as a generic one: a different message.
		if (dl->sdl_family != AF_LINK)
			return IDL_DECODE_MALFORMED;
		int32_t len = idl2sdl(dl, nullptr);
		if (len < 0)
			return len;
		if (alloc == nullptr)
			return IDL_DECODE_NOMEM;
		void *p = alloc(static_cast<uint32_t>(len), arg);
		if (p == nullptr)
			return IDL_DECODE_NOMEM;
		idl2sdl(dl, static_cast<sockaddr_dl *>(p));
		h->sa = static_cast<sockaddr *>(p);
	}
	return r;
}

struct scratch {
	alignas(8) uint8_t bytes[SDL_SCRATCH_SIZE];
	sdl_cursor cur = {bytes, 0, SDL_SCRATCH_SIZE};
};

// A decoded holder's map has one item map per item it decoded; the address
// rebuilt from them may convert back to another number of items (a lone
// kind-18 item comes back as four), and the encoder indexes the item maps
// by the converted items: then they are encoded whole.
const sockaddr_idl_map *
map_for(const sockaddr_idl *h, const sockaddr_idl_int *v, const sockaddr_idl_map *map,
    sockaddr_idl_map *copy)
{
	if (map == nullptr || v == &h->value || v->disc != SOCKADDR_IDL_DL ||
	    h->value.disc != SOCKADDR_IDL_DL)
		return map;
	const auto *had = reinterpret_cast<const idl_sockaddr_dl *>(h->value.body.raw);
	const auto *now = reinterpret_cast<const idl_sockaddr_dl *>(v->body.raw);
	if (had->sdl_infos.count == now->sdl_infos.count)
		return map;
	*copy = *map;
	reinterpret_cast<idl_sockaddr_dl_map *>(copy)->sdl_infos_items = nullptr;
	return copy;
}

} // namespace

extern "C" uint32_t
tlv_encode_sockaddr_idl_0(const struct sockaddr_idl *obj, const sockaddr_idl_map *map,
    uint8_t *buf, uint32_t buflen)
{
	scratch s;
	sockaddr_idl_int tmp;
	sockaddr_idl_map copy;
	const sockaddr_idl_int *v = holder_value(obj, &tmp, &s.cur);
	return tlv_encode_sockaddr_idl_int_0(v, map_for(obj, v, map, &copy), buf, buflen);
}

extern "C" int32_t
tlv_decode_sockaddr_idl_0(struct sockaddr_idl *obj, sockaddr_idl_map *map, const uint8_t *buf,
    uint32_t len, idl_alloc_fn alloc, void *arg)
{
	__builtin_memset(obj, 0, sizeof(*obj));
	int32_t r = tlv_decode_sockaddr_idl_int_0(&obj->value, map, buf, len, alloc, arg);
	return holder_finish(obj, r, alloc, arg);
}

extern "C" void
tlv_release_sockaddr_idl_0(struct sockaddr_idl *obj, sockaddr_idl_map *map, idl_free_fn fr,
    void *arg)
{
	if (obj->value.disc == SOCKADDR_IDL_DL && obj->sa != nullptr)
		fr(obj->sa, arg);
	tlv_release_sockaddr_idl_int_0(&obj->value, map, fr, arg);
}

extern "C" uint32_t
idr_encode_sockaddr_idl_0(const struct sockaddr_idl *obj, uint8_t *buf, uint32_t buflen)
{
	scratch s;
	sockaddr_idl_int tmp;
	return idr_encode_sockaddr_idl_int_0(holder_value(obj, &tmp, &s.cur), buf, buflen);
}

extern "C" int32_t
idr_decode_sockaddr_idl_0(struct sockaddr_idl *obj, const uint8_t *buf, uint32_t len,
    idl_alloc_fn alloc, void *arg)
{
	__builtin_memset(obj, 0, sizeof(*obj));
	int32_t r = idr_decode_sockaddr_idl_int_0(&obj->value, buf, len, alloc, arg);
	return holder_finish(obj, r, alloc, arg);
}

extern "C" void
idr_release_sockaddr_idl_0(struct sockaddr_idl *obj, idl_free_fn fr, void *arg)
{
	if (obj->value.disc == SOCKADDR_IDL_DL && obj->sa != nullptr)
		fr(obj->sa, arg);
	idr_release_sockaddr_idl_int_0(&obj->value, fr, arg);
}
