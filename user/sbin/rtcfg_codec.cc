// The flat objects of rtcfg_codec.h to and from routing-socket messages,
// through the generated codecs (the same ones the kernel is built with).

#include "idl/idl_gen.h"
#include "rtcfg_codec.h"

namespace {

// Zeroes n bytes. The programs' own runtime clears byte by byte; every
// message encoded clears its 48 KB of bodies and every message decoded a
// flat object, so the guest's programs clear a word at a time.
void zero(void *p, uint32_t n)
{
#if __STDC_HOSTED__ == 0 && defined(__i386__)
	// On i386 without a hosted runtime, whole words go first and the remaining 0 to 3 bytes after
	// them: for n of 10, two words and then two single bytes.
	uint32_t words = n / 4;
	auto *d = (uint8_t *)p;
	// Both registers are read and written: rep stosl leaves d just past the last whole word, which
	// is where the byte loop goes on. The memory clobber tells the compiler that the buffer has
	// changed.
	asm volatile("rep stosl" : "+D"(d), "+c"(words) : "a"(0u) : "memory");
	for (n &= 3; n > 0; n--)
		*d++ = 0;
#else
	__builtin_memset(p, 0, n);
#endif
}

// Decoders allocate from one arena, emptied before each message: the
// daemons keep nothing of a decoded message but the flat copy.
alignas(8) uint8_t arena[65536];
// Offset of the first free arena byte. It stays a multiple of 8, since arena_alloc rounds each
// size up, and rc_decode sets it back to 0 before each decoding.
uint32_t arena_used;

// The allocator handed to both generated decoders. It only moves forward; nothing is freed singly,
// and a full arena yields null.
void *arena_alloc(uint32_t size, void *)
{
	// Rounding up to 8 keeps the next block aligned like the arena itself: a request for 13 bytes
	// takes 16.
	size = (size + 7) & ~7u;
	// Compared with the room left rather than by adding to arena_used, so the sum cannot wrap. The
	// subtraction cannot wrap either, as arena_used never passes the arena's size.
	if (size > sizeof(arena) - arena_used)
		return nullptr;
	void *p = arena + arena_used;
	arena_used += size;
	// The arena is reused from message to message, so a block may still hold bytes of an earlier
	// one; they are cleared before the decoder sees it.
	zero(p, size);
	return p;
}

uint32_t cstrlen(const char *s)
{
	uint32_t n = 0;
	while (s[n] != 0)
		n++;
	return n;
}

// A name as messages carry it: the bytes and the NUL.
idl_bytes name_bytes(const char *s)
{
	// An empty string becomes length 0, with no NUL sent, while "ge0" becomes 4 bytes. The bytes
	// are borrowed, not copied, so the string has to outlive the encoding.
	return {(uint8_t *)s, s[0] != 0 ? cstrlen(s) + 1 : 0};
}

// A byte string back into a NUL-terminated field of size n.
void take_name(char *out, uint32_t n, const idl_bytes &b)
{
	// One byte is kept back for the NUL: a 20-byte name going into a field of 16 is cut to 15. The
	// field size must be at least 1, or n - 1 would wrap.
	uint32_t l = b.len < n - 1 ? b.len : n - 1;
	if (b.data != nullptr)
		__builtin_memcpy(out, b.data, l);
	// The message's own NUL may have been copied already, but a peer need not send one and a cut
	// name has lost it, so the end is written here regardless.
	out[l] = 0;
}

// Each message type passes its own version number from build. The header's length stays 0 here,
// because it is known only after rc_encode's first pass.
void fill_hdr(rts_hdr *h, const rc_obj *o, uint8_t version)
{
	h->rtm_version = version;
	h->rtm_type = o->type;
	h->rtm_op = o->op;
	h->rtm_seq = o->seq;
}

// An IPv4 socket address of 16 bytes, as the kernel's routines read it.
struct sa_in {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

// Working storage for one message being encoded: its body and whatever that body points to. The
// bodies hold pointers into this same object, so it must stay in place and unchanged until
// encoding ends. The builders set only what they need and count on the rest being zero, which
// rc_encode sees to.
struct Bodies {
	rtb_msg rtb;
	rt_msg rt;
	ifdev_msg ifd;
	ifl_msg ifl;
	iff_msg iff;
	ifa_msg ifa;
	rnh_msg rnh;
	rnhs_msg rnhs;
	ntbl_msg ntbl;
	ifmedia media;
	sockaddr_idl gw;
	sa_in gw_sa;
	alignas(4) uint8_t gw_dl[20];
	uint8_t net[16];
	rnhlist_info ul[RC_MEMBERS_MAX];
	rnhidxd_info ix[RC_MEMBERS_MAX];
	ifl_idx ifls[RC_MEMBERS_MAX];
	rnh_flood_info fl[RC_MEMBERS_MAX];
	rnh_sample_list_info sl[RC_MEMBERS_MAX];
	uint8_t block[255 * 4];
	uint8_t svc_rec[RC_SERVICE_RECORD];
	rnh_limd_info dest;
	sockaddr_idl dest_holder;
	uint8_t dest_sa[20];
	pic_msg pic;
	ksdb_msg ksdb;
	dfw_msg dfw;
	ksdb_service_info svc[RC_MEMBERS_MAX];
	rts_msg_info svc_info;
	rts_msg_info *infos[1];
	rts_msg_info if_info[3];
	rts_msg_info *if_infos[3];
	if_ae_intf_options ae_members;
};

// An attachment of an interface message, held inline (or by reference).
void add_info(Bodies *b, rts_hdr *h, uint32_t code, const void *body, uint32_t size)
{
	// The header's attachment count doubles as the next free slot. There are three slots, enough
	// for the three that set_aggregate can add to a device message; set_sul_unit adds one to a
	// unit message. Another caller or attachment needs the arrays enlarged.
	rts_msg_info *a = &b->if_info[h->rtm_info.count];
	*a = {};
	a->code = code;
	// Size 0 selects the by-reference form, so the body must then live until the message is
	// encoded. With any other size the bytes are copied, and the caller's object may be a local.
	if (size == 0)
		a->body.ref = const_cast<void *>(body);
	else
		__builtin_memcpy(a->body.raw, body, size);
	b->if_infos[h->rtm_info.count] = a;
	h->rtm_info = {b->if_infos, h->rtm_info.count + 1};
}

// An aggregate's LACP options, member table and shared-uplink options.
void set_aggregate(Bodies *b, const rc_obj *o, rts_hdr *h)
{
	if (o->has_lacp) {
		lacp_aggr_options l = {};
		l.lao_lacp_mode = o->lacp_mode;
		l.lao_periodic = o->lacp_rate;
		l.lao_key = o->lacp_key;
		add_info(b, h, 113, &l, sizeof(l));
	}
	if (o->nae != 0) {
		if_ae_intf_options &t = b->ae_members;
		t.ae_count = o->nae;
		for (uint32_t i = 0; i < o->nae && i < RC_AE_MAX; i++) {
			t.ae_members[i].ae_name = name_bytes(o->ae_names[i]);
			t.ae_members[i].ae_param = o->ae_links[i];
			t.ae_members[i].ae_param16 = o->ae_pri[i];
		}
		// The table goes by reference (size 0), which works because it lives in b. The LACP and
		// uplink options around it are locals and so are copied inline.
		add_info(b, h, 298, &t, 0);
	}
	if (o->has_sul) {
		if_pfe_sul_info u = {};
		u.ifd_owner = o->sul_owner;
		u.sui_val2 = o->sul_value;
		add_info(b, h, 237, &u, sizeof(u));
	}
}

// A shared-uplink unit's peer and owner.
void set_sul_unit(Bodies *b, const rc_obj *o, rts_hdr *h)
{
	if (!o->has_sul_unit)
		return;
	// The structure is copied into the attachment, but the two names inside it still point into o,
	// which must stay unchanged until the encoding is done.
	if_pfe_sul_params p = {};
	p.peer_ifd_name = name_bytes(o->sul_peer);
	p.peer_ifl_unit = o->sul_peer_unit;
	p.owner_name = name_bytes(o->sul_owner_name);
	add_info(b, h, 238, &p, sizeof(p));
}

// A session's services as its one attachment (226), every attribute set.
void set_services(Bodies *b, const rc_obj *o)
{
	// Members past the array's size are left out. With none at all, the session message goes
	// without an attachment.
	uint32_t n = o->nmembers < RC_MEMBERS_MAX ? o->nmembers : RC_MEMBERS_MAX;
	if (n == 0)
		return;
	for (uint32_t i = 0; i < n; i++) {
		b->svc[i] = {};
		b->svc[i].svc_session_id = o->members[i];
		b->svc[i].svc_grp1_val1 = o->classes[i];
		b->svc[i].svc_change_mask = b->svc[i].svc_value_mask = 3;
	}
	b->svc_info.code = 226;
	// Only the sequence's pointer and count go into the attachment's raw bytes; the records stay
	// in b->svc, where the encoder follows the pointer to them.
	ksdb_service_info_seq seq = {{b->svc, n}};
	__builtin_memcpy(b->svc_info.body.raw, &seq, sizeof(seq));
	b->infos[0] = &b->svc_info;
	// This replaces the header's attachment list instead of adding to it, so it does not mix with
	// add_info on the same header.
	b->ksdb.ksdb_hdr.rtm_info = {b->infos, 1};
}

// A mirror destination of one address, its length byte as asked.
void set_dest(Bodies *b, const rc_obj *o, rnh_info *info, uint32_t *len)
{
	if (!o->has_dest || o->nh_type != RC_NH_MIRROR_DEST)
		return;
	__builtin_memset(b->dest_sa, 0, sizeof(b->dest_sa));
	// The length byte comes from the request and need not match the address. The rest is laid out
	// as in sa_in: family 2 at byte 1 and the address from byte 4.
	b->dest_sa[0] = o->dest_len;
	b->dest_sa[1] = 2;
	__builtin_memcpy(b->dest_sa + 4, o->dest, 4);
	b->dest_holder = {};
	b->dest_holder.sa = (struct sockaddr *)b->dest_sa;
	b->dest = {};
	b->dest.limd_af = o->af;
	b->dest.limd_addr1 = {&b->dest_holder, 1};
	// The information kind and the raw bytes have to agree, since the kind tells a reader which
	// structure the raw bytes hold. The length set below is that of the one record, not of the
	// sequence pointing to it.
	info->rnhi_type = 13;
	rnh_info_limd u = {{&b->dest, 1}};
	__builtin_memcpy(info->rnhi_u.raw, &u, sizeof(u));
	*len = sizeof(rnh_limd_info);
}

// A resolve route's parameters (information kind 2).
void set_resolve(const rc_obj *o, rnh_info *info, uint32_t *len)
{
	if (!o->has_resolve || o->nh_type != RC_NH_RESOLVE)
		return;
	// flatten reads these parameters back only under the same two conditions, a resolve next hop
	// and kind 2.
	info->rnhi_type = 2;
	rtr_parameters p = {o->rtr_plen, o->rtr_qlimit, o->rtr_timeout};
	__builtin_memcpy(info->rnhi_u.raw, &p, sizeof(p));
	*len = sizeof(p);
}

// An interface-list next hop's logical-interface indexes, as the list it
// asks the kernel to build.
void set_iflist(Bodies *b, const rc_obj *o, rnh_info *info, uint32_t *len)
{
	// No bound is checked here: set_members has already turned away an empty list and one longer
	// than RC_MEMBERS_MAX.
	for (uint32_t i = 0; i < o->nmembers; i++)
		b->ifls[i].ifl_index = o->members[i];
	info->rnhi_type = 1;
	rnh_info_iflist u = {{b->ifls, o->nmembers}};
	__builtin_memcpy(info->rnhi_u.raw, &u, sizeof(u));
	*len = o->nmembers * (uint32_t)sizeof(ifl_idx);
}

// A flood next hop's members: one record a member, naming it by index
// (a unicast record, which every flood type but 1 takes for an existing
// next hop) at its position; a position's records share the list index.
void set_flood(Bodies *b, const rc_obj *o, rnh_info *info, uint32_t *len)
{
	uint32_t n = o->nmembers;
	for (uint32_t i = 0; i < n; i++) {
		b->fl[i] = {};
		b->fl[i].rnhf_size = sizeof(rnh_flood_info);
		b->fl[i].rnhf_type = 2;
		b->fl[i].rnhf_nh_idx.nh_index = o->members[i];
		// When this is not zero, take_nh_members reports it in place of the member's own index.
		// Members 501 and 502 sent with list index 600 would read back as the single member 600.
		b->fl[i].rnhf_list_idx.nh_index = o->list_index;
		// For a flood next hop, classes holds positions; for an indexed one, set_members sends the
		// same array as rnhid_fc, and for a session it fills svc_grp1_val1.
		b->fl[i].rnhf_pos = (uint16_t)o->classes[i];
	}
	info->rnhi_type = 6;
	rnh_info_flood u = {{b->fl, n}};
	__builtin_memcpy(info->rnhi_u.raw, &u, sizeof(u));
	*len = n * sizeof(rnh_flood_info);
}

// A sample next hop's members, named by index, and its block: words of a
// pattern with zero bytes among them (addresses hold zero bytes).
void set_sample(Bodies *b, const rc_obj *o, rnh_msg *m)
{
	uint32_t n = o->nmembers;
	for (uint32_t i = 0; i < n; i++) {
		b->sl[i] = {};
		b->sl[i].rnhsl_size = sizeof(rnh_sample_list_info);
		b->sl[i].rnhsl_nh_idx.nh_index = o->members[i];
	}
	// The whole message is taken here, not just its information, because the block goes into a
	// field of its own, rnhm_sample_data.
	m->rnhm_info.rnhi_type = 11;
	rnh_info_sample u = {{b->sl, n}};
	__builtin_memcpy(m->rnhm_info.rnhi_u.raw, &u, sizeof(u));
	m->rnhm_info_len = n * sizeof(rnh_sample_list_info);
	uint32_t len = o->block_words * 4u;
	// Every third byte is 0 and the others hold the low 8 bits of their offset, so the block
	// starts 0, 1, 2, 0, 4, 5, 0, 7, 8.
	for (uint32_t i = 0; i < len; i++)
		b->block[i] = (uint8_t)(i % 3 == 0 ? 0 : i);
	if (len != 0)
		m->rnhm_sample_data = {b->block, len};
}

void put32(uint8_t *p, uint32_t v)
{
	// Copied bytewise because p points into a byte array with no alignment promised; the value
	// lands in the machine's own byte order.
	__builtin_memcpy(p, &v, 4);
}

// A service next hop's request record: its cookie, members on the units
// named (indexes the kernel's pick), its name.
void set_service(Bodies *b, const rc_obj *o, rnh_msg *m)
{
	uint8_t *r = b->svc_rec;
	__builtin_memset(r, 0, RC_SERVICE_RECORD);
	put32(r, o->cookie);
	// The record has 16 slots for units, in bytes 4 to 67. The slots from byte 68, which
	// take_nh_members reads, stay zero in a request.
	uint32_t n = o->nmembers < 16 ? o->nmembers : 16;
	for (uint32_t i = 0; i < n; i++)
		put32(r + 4 + 4 * i, o->members[i]);
	r[136] = (uint8_t)o->nmembers;
	r[137] = 1;   // kind
	// The name is copied without its NUL; the record was cleared above, so zero bytes follow it.
	__builtin_memcpy(r + 140, o->svc_name, cstrlen(o->svc_name));
	m->rnhm_info.rnhi_type = 5;
	rnh_info_generic g = {{r, RC_SERVICE_RECORD}};
	__builtin_memcpy(m->rnhm_info.rnhi_u.raw, &g, sizeof(g));
	m->rnhm_info_len = RC_SERVICE_RECORD;
}

// A unilist's or indexed next hop's members, named by index.
void set_members(Bodies *b, const rc_obj *o, rnh_info *info, uint32_t *len)
{
	// An empty or overlong list leaves the information untouched, and the message goes out without
	// members; no error is reported. The helpers called below rely on this bound.
	uint32_t n = o->nmembers;
	if (n == 0 || n > RC_MEMBERS_MAX)
		return;
	// The ifls flag asks for an interface list whatever the next-hop type is, so it is tested
	// before the types.
	if (o->nh_type == RC_NH_IFLIST || o->ifls)
		return set_iflist(b, o, info, len);
	if (o->nh_type == RC_NH_FLOOD)
		return set_flood(b, o, info, len);
	if (o->nh_type != 3 && o->nh_type != 4)
		return;
	// For types 3 and 4 the information kind is the same number as the next-hop type, which is why
	// it can be copied straight over.
	info->rnhi_type = o->nh_type;
	if (o->nh_type == 3) {
		for (uint32_t i = 0; i < n; i++) {
			b->ul[i] = {};
			b->ul[i].rnhl_size = sizeof(rnhlist_info);
			b->ul[i].rnhl_nh_idx.nh_index = o->members[i];
		}
		rnh_info_unilist u = {{b->ul, n}};
		__builtin_memcpy(info->rnhi_u.raw, &u, sizeof(u));
		*len = n * sizeof(rnhlist_info);
	} else {
		for (uint32_t i = 0; i < n; i++) {
			b->ix[i] = {};
			b->ix[i].rnhid_size = sizeof(rnhidxd_info);
			b->ix[i].rnhid_nh_idx.nh_index = o->members[i];
			b->ix[i].rnhid_fc.index = o->classes[i];
		}
		rnh_info_idxd u = {{b->ix, n}};
		__builtin_memcpy(info->rnhi_u.raw, &u, sizeof(u));
		*len = n * sizeof(rnhidxd_info);
	}
}

// A link-level gateway in the kernel's sockaddr_dl layout: a 12-byte head
// (length, family 18, info kind, spare, index, type 6, name, address and
// selector lengths), then the MAC.
void set_lladdr(Bodies *b, const rc_obj *o, idl_seq<sockaddr_idl> *out)
{
	__builtin_memset(b->gw_dl, 0, sizeof(b->gw_dl));
	// The length is the 12-byte head plus 6 address bytes. The name length at byte 9 stays 0, so
	// the MAC starts right at byte 12, where take_link_address would also look for it.
	b->gw_dl[0] = 18;
	b->gw_dl[1] = 18;
	b->gw_dl[8] = 6;
	b->gw_dl[10] = 6;
	__builtin_memcpy(b->gw_dl + 12, o->lladdr, 6);
	// The discriminator is 1 for a link-level address and 0 for the IPv4 one in set_gateway.
	b->gw.value.disc = 1;
	b->gw.sa = (struct sockaddr *)b->gw_dl;
	*out = {&b->gw, 1};
}

void set_gateway(Bodies *b, const rc_obj *o, idl_seq<sockaddr_idl> *out)
{
	// There is room for one gateway, and a link-level address wins over an IPv4 one. With neither
	// given, the sequence keeps its zero count.
	if (o->has_lladdr) {
		set_lladdr(b, o, out);
		return;
	}
	if (!o->has_gw)
		return;
	b->gw_sa = {16, 2, 0, {o->gw[0], o->gw[1], o->gw[2], o->gw[3]}, {}};
	b->gw.value.disc = 0;
	b->gw.sa = (struct sockaddr *)&b->gw_sa;
	*out = {&b->gw, 1};
}

// The body of o's type in b; its envelope type, or 0 when it has none.
uint32_t build(Bodies *b, const rc_obj *o, void **body)
{
	// Each case fills one body, points *body at it and returns the number for the envelope.
	// Strings, addresses and filter data are mostly borrowed from o, so o must not change before
	// rc_encode returns.
	switch (o->type) {
	case RC_TABLE:
		fill_hdr(&b->rtb.rtb_hdr, o, 98);
		b->rtb.rtb_table_id = o->table;
		b->rtb.rtb_table_af = o->af;
		b->rtb.rtb_name = name_bytes(o->name);
		*body = &b->rtb;
		return 1;
	case RC_ROUTE:
		fill_hdr(&b->rt.rt_hdr, o, 104);
		b->rt.rt_table_id = o->table;
		b->rt.rt_af = o->af;
		// A request that leaves the route type at 0 is sent as type 1.
		b->rt.rt_type = o->rt_type != 0 ? o->rt_type : 1;
		b->rt.rt_ifl_index.index = o->ifl_index;
		b->rt.rt_nh_type = o->nh_type;
		b->rt.rt_nh_index.index = o->nh_index;
		b->rt.rt_flags = o->flags;
		b->rt.rt_prefix.plen = o->plen;
		b->rt.rt_prefix.addr = {(uint8_t *)o->addr, o->addrlen};
		set_gateway(b, o, &b->rt.rt_gateways);
		b->rt.rt_nh_flags = o->nh_flags;
		// An interface host route (a neighbour) leaves through the unit named.
		if (o->has_lladdr || o->rt_type == 9 || o->rt_type == 12)
			b->rt.rt_out_index.rtmi_index.index = o->ifl_index;
		// Both calls write the same information field. set_resolve acts only on resolve next hops
		// and, coming second, would replace a list that the ifls flag had put there.
		set_members(b, o, &b->rt.rt_nh_info, &b->rt.rt_nh_info_len);
		set_resolve(o, &b->rt.rt_nh_info, &b->rt.rt_nh_info_len);
		*body = &b->rt;
		return 2;
	case RC_DEVICE:
		fill_hdr(&b->ifd.ifd_hdr, o, 106);
		b->ifd.ifd_index = o->dev_index;
		b->ifd.ifd_flags = o->flags;
		b->ifd.ifd_name = name_bytes(o->dev);
		// Media goes with every operation except 3, 4 and 5, which send the device without it.
		if (o->op != 3 && o->op != 4 && o->op != 5) {
			b->media.ifm_attr13 = 255;   // no slot
			b->media.ifm_porttype = o->porttype;
			b->ifd.ifd_media = {&b->media, 1};
		}
		set_aggregate(b, o, &b->ifd.ifd_hdr);
		*body = &b->ifd;
		return 5;
	case RC_UNIT:
		fill_hdr(&b->ifl.ifl_hdr, o, 107);
		b->ifl.ifl_subunit = o->unit;
		b->ifl.ifl_flags = o->flags;
		b->ifl.ifl_dev_name = name_bytes(o->dev);
		set_sul_unit(b, o, &b->ifl.ifl_hdr);
		*body = &b->ifl;
		return 6;
	case RC_FAMILY:
		fill_hdr(&b->iff.iff_hdr, o, 102);
		b->iff.iff_subunit = o->unit;
		b->iff.iff_af = o->af;
		b->iff.iff_dev_name = name_bytes(o->dev);
		b->iff.iff_value64b = o->flags;
		if (o->has_filter) {
			// The record's presence bit for binding type 1.
			b->iff.iff_filters.filter_mask = 0x02;
			b->iff.iff_filters.filter_type1 = o->in_filter;
			// A nonzero length marks the filter record as present; flatten hashes the filter only
			// when this is not 0.
			b->iff.iff_filter_len = 1;
		}
		*body = &b->iff;
		return 7;
	case RC_ADDRESS: {
		fill_hdr(&b->ifa.ifa_hdr, o, 101);
		b->ifa.ifa_subunit = o->unit;
		b->ifa.ifa_af = o->af;
		b->ifa.ifa_ifd_name = name_bytes(o->dev);
		// The local address as a host prefix, the network as the
		// destination, the length in the request's parameter.
		b->ifa.ifa_param = o->plen;
		// The local prefix covers the whole address: 4 bytes give a length of 32, 16 bytes give
		// 128.
		b->ifa.ifa_local.plen = (uint16_t)(8 * o->addrlen);
		b->ifa.ifa_local.addr = {(uint8_t *)o->addr, o->addrlen};
		// The destination is the address's network.
		for (uint32_t i = 0; i < o->addrlen && i < sizeof(b->net); i++) {
			int bits = (int)o->plen - 8 * (int)i;
			uint8_t mask = bits >= 8 ? 0xff : bits <= 0 ? 0 : (uint8_t)(0xff << (8 - bits));
			b->net[i] = o->addr[i] & mask;
		}
		b->ifa.ifa_dest.plen = o->plen;
		b->ifa.ifa_dest.addr = {b->net, o->addrlen};
		*body = &b->ifa;
		return 8;
	}
	case RC_NEXTHOP:
		fill_hdr(&b->rnh.rnhm_hdr, o, 109);
		b->rnh.rnhm_nh_index.index = o->nh_index;
		b->rnh.rnhm_ifl_index.index = o->ifl_index;
		b->rnh.rnhm_af = o->af;
		b->rnh.rnhm_type = o->nh_type;
		b->rnh.rnhm_table_id = o->table;
		b->rnh.rnhm_target_type = o->target;
		b->rnh.rnhm_subtype = o->flood_type;
		set_gateway(b, o, &b->rnh.rnhm_gateways);
		// These helpers all write the same information field and pick their work by next-hop type.
		// Where two apply, as when ifls is set on a sample next hop, the later one replaces what
		// the earlier one wrote.
		set_members(b, o, &b->rnh.rnhm_info, &b->rnh.rnhm_info_len);
		set_dest(b, o, &b->rnh.rnhm_info, &b->rnh.rnhm_info_len);
		if (o->nh_type == RC_NH_SAMPLE && o->nmembers != 0)
			set_sample(b, o, &b->rnh);
		// A service next hop gets its record with a name alone, even without members, while a
		// sample next hop needs at least one member.
		if (o->nh_type == RC_NH_SERVICE && (o->nmembers != 0 || o->svc_name[0] != 0))
			set_service(b, o, &b->rnh);
		// A daemon's own interface-list next hops: built, changed and
		// deleted with their list.
		if (o->nh_type == RC_NH_IFLIST)
			b->rnh.rnhm_word34 = RC_NH_IFLIST_BUILD;
		*body = &b->rnh;
		return 10;
	case RC_NHSTATS:
		// One next hop by index, or a unilist's unicast members.
		fill_hdr(&b->rnhs.rnhs_hdr, o, 101);
		b->rnhs.rnhs_nh_index.index = o->nh_index;
		b->rnhs.rnhs_af = o->af;
		b->rnhs.rnhs_type = o->nh_type;
		b->rnhs.rnhs_mode = o->stat_mode;
		// Only a unilist sends members here; for another type, or a list too long for the array,
		// the request names just the next hop's index.
		if (o->nmembers != 0 && o->nmembers <= RC_MEMBERS_MAX && o->nh_type == 3) {
			for (uint32_t i = 0; i < o->nmembers; i++) {
				b->ul[i] = {};
				b->ul[i].rnhl_size = sizeof(rnhlist_info);
				// Unlike the records set_members builds for a unilist, these carry a type of 2.
				b->ul[i].rnhl_type = 2;
				b->ul[i].rnhl_nh_idx.nh_index = o->members[i];
			}
			b->rnhs.rnhs_info.rnhi_type = 3;
			rnh_info_unilist u = {{b->ul, o->nmembers}};
			__builtin_memcpy(b->rnhs.rnhs_info.rnhi_u.raw, &u, sizeof(u));
		}
		*body = &b->rnhs;
		return 21;
	case RC_NAME:
		fill_hdr(&b->ntbl.ntbl_hdr, o, 99);
		b->ntbl.ntbl_id = o->name_id;
		b->ntbl.ntbl_table = o->name_table;
		b->ntbl.ntbl_name = name_bytes(o->name);
		*body = &b->ntbl;
		return 28;
	case RC_CARD:
		fill_hdr(&b->pic.pic_hdr, o, 99);
		b->pic.pic_idx = o->card_idx;
		b->pic.i2c_id = o->i2c_id;
		b->pic.pic_kind = o->card_kind;
		// Only the low 16 bits of flags fit the card message.
		b->pic.pic_flags = (uint16_t)o->flags;
		*body = &b->pic;
		return 68;
	case RC_SESSION:
		fill_hdr(&b->ksdb.ksdb_hdr, o, 98);
		b->ksdb.csid = o->csid;
		b->ksdb.iflidx.iflidx_val = o->ifl_index;
		set_services(b, o);
		*body = &b->ksdb;
		return 91;
	case RC_FILTER:
		fill_hdr(&b->dfw.dfwm_hdr, o, 100);
		b->dfw.dfwm_af = o->af;
		b->dfw.dfwm_index = o->nh_index;
		b->dfw.dfwm_total_len = o->dfw_total;
		b->dfw.dfwm_offset = o->dfw_offset;
		b->dfw.dfwm_whole = o->dfw_whole;
		// The filter bytes are not copied, so the caller's buffer must last until rc_encode
		// returns. Total length and offset go out just as given.
		b->dfw.dfwm_data = {const_cast<uint8_t *>(o->dfw_data), o->dfw_len};
		*body = &b->dfw;
		return 14;
	}
	// Reached for a type with no case above; rc_encode then refuses any nonzero type.
	return 0;
}

uint32_t encode(rts_msg *env, int tlv, uint8_t *buf, uint32_t len)
{
	uint32_t n = tlv ? tlv_encode_rts_msg_0(env, nullptr, buf, len)
			 : idr_encode_rts_msg_0(env, buf, len);
	// A result larger than the buffer means the message did not fit. It is turned into 0, so
	// callers have one failure value to test.
	return n <= len ? n : 0;
}

void take_prefix(rc_obj *o, const prefix &p)
{
	// The length is narrowed to 8 bits, and an address longer than the flat field is cut to the
	// field's size.
	o->plen = (uint8_t)p.plen;
	o->addrlen = (uint8_t)(p.addr.len < sizeof(o->addr) ? p.addr.len : sizeof(o->addr));
	if (p.addr.data != nullptr)
		__builtin_memcpy(o->addr, p.addr.data, o->addrlen);
}

void take_gateway(rc_obj *o, const idl_seq<sockaddr_idl> &g)
{
	// Only the first gateway is kept, and only if it is IPv4; for others has_gw stays 0.
	if (g.count == 0 || g.items == nullptr || g.items[0].sa == nullptr)
		return;
	const auto *sa = (const sa_in *)g.items[0].sa;
	// Eight bytes are what it takes to reach the end of the address: length, family, two of port
	// and four of address. The trailing padding is not needed.
	if (sa->len >= 8 && sa->family == 2) {
		__builtin_memcpy(o->gw, sa->addr, 4);
		o->has_gw = 1;
	}
}

// A device's link address: the address bytes of its sockaddr_dl (a
// 12-byte head, the name, then the address).
void take_link_address(rc_obj *o, const idl_seqref<sockaddr_idl> &l)
{
	if (l.count == 0 || l.items == nullptr || l.items[0] == nullptr || l.items[0]->sa == nullptr)
		return;
	const auto *dl = (const uint8_t *)l.items[0]->sa;
	uint32_t nlen = dl[9], alen = dl[10];
	// Name and address must fit within the length the sockaddr states. With a 3-byte name the
	// address starts at byte 15 and dl[0] must be at least 21. Addresses not 6 bytes long are
	// passed over.
	if (dl[1] != 18 || alen != 6 || 12 + nlen + alen > dl[0])
		return;
	__builtin_memcpy(o->lladdr, dl + 12 + nlen, 6);
	o->has_lladdr = 1;
}

void take_hdr(rc_obj *o, const rts_hdr &h)
{
	o->version = h.rtm_version;
	o->op = h.rtm_op;
	o->flags8 = h.rtm_flags;
	o->seq = h.rtm_seq;
	o->sender = h.rtm_sender;
}

void take_member(rc_obj *o, uint32_t index)
{
	// Only neighbouring repeats are merged, so 7, 7, 9, 7 is kept as 7, 9, 7. This folds the
	// several flood records of one list into one entry. Members beyond the array are dropped.
	if (o->nmembers < RC_MEMBERS_MAX &&
	    (o->nmembers == 0 || o->members[o->nmembers - 1] != index))
		o->members[o->nmembers++] = index;
}

// A next hop's members as its next-hop info lists them: a flood next
// hop's in position order (a unicast list's members as that list), a
// sample or service next hop's in slot order, a unicast or indexed list's
// in order; a multirt next hop's from the member indexes.
void take_nh_members(rc_obj *o, const rnh_msg &m)
{
	o->flood_type = m.rnhm_subtype;
	o->nmembers = 0;
	rnh_info_flood fl;
	rnh_info_sample sl;
	rnh_info_unilist ul;
	rnh_info_idxd ix;
	rnh_info_generic g;
	// The information kind decides how the raw bytes are read. Each case copies them into a typed
	// sequence header, while the records themselves stay where the decoder put them.
	switch (m.rnhm_info.rnhi_type) {
	case 6:
		__builtin_memcpy(&fl, m.rnhm_info.rnhi_u.raw, sizeof(fl));
		for (uint32_t i = 0; fl.rnhifl_members.items != nullptr && i < fl.rnhifl_members.count; i++) {
			const rnh_flood_info &e = fl.rnhifl_members.items[i];
			take_member(o, e.rnhf_list_idx.nh_index != 0 ? e.rnhf_list_idx.nh_index
								     : e.rnhf_nh_idx.nh_index);
		}
		break;
	case 11:
		__builtin_memcpy(&sl, m.rnhm_info.rnhi_u.raw, sizeof(sl));
		for (uint32_t i = 0; sl.rnhis_members.items != nullptr && i < sl.rnhis_members.count; i++)
			take_member(o, sl.rnhis_members.items[i].rnhsl_nh_idx.nh_index);
		break;
	case 3:
		__builtin_memcpy(&ul, m.rnhm_info.rnhi_u.raw, sizeof(ul));
		for (uint32_t i = 0; ul.rnhiu_members.items != nullptr && i < ul.rnhiu_members.count; i++)
			take_member(o, ul.rnhiu_members.items[i].rnhl_nh_idx.nh_index);
		break;
	case 4:
		__builtin_memcpy(&ix, m.rnhm_info.rnhi_u.raw, sizeof(ix));
		for (uint32_t i = 0; ix.rnhiid_members.items != nullptr && i < ix.rnhiid_members.count; i++)
			take_member(o, ix.rnhiid_members.items[i].rnhid_nh_idx.nh_index);
		break;
	case 5: {
		// The service record: 16 unit indexes, 16 member indexes at 68, the
		// member count at 136.
		__builtin_memcpy(&g, m.rnhm_info.rnhi_u.raw, sizeof(g));
		const uint8_t *r = g.rnhig_data.data;
		// A record too short to hold every field read below leaves the member list empty.
		if (r == nullptr || g.rnhig_data.len < RC_SERVICE_RECORD)
			break;
		// The count comes from the message, so it is held to the 16 slots there are. Slot 2, for
		// instance, is read from byte 76.
		for (uint32_t i = 0; i < r[136] && i < 16; i++) {
			uint32_t v;
			__builtin_memcpy(&v, r + 68 + 4 * i, 4);
			take_member(o, v);
		}
		break;
	}
	default:
		// The member indexes sit in the message itself, so the loop stops at 64 even if the count
		// claims more.
		for (uint32_t i = 0; i < m.rnhm_member_count && i < 64; i++)
			take_member(o, m.rnhm_members[i].index);
		break;
	}
}

// The services of a session message's first attachment 226.
void take_services(rc_obj *o, const rts_hdr &h)
{
	for (uint32_t i = 0; h.rtm_info.items != nullptr && i < h.rtm_info.count; i++) {
		const rts_msg_info *a = h.rtm_info.items[i];
		if (a == nullptr || a->code != 226)
			continue;
		ksdb_service_info_seq seq;
		__builtin_memcpy(&seq, a->body.raw, sizeof(seq));
		uint32_t n = seq.services.count;
		// nsvc gives the message's own count, up to 255, while nmembers below stops at
		// RC_MEMBERS_MAX; comparing them shows whether services were left out.
		o->nsvc = (uint8_t)(n < 255 ? n : 255);
		for (uint32_t j = 0; j < n && j < RC_MEMBERS_MAX && seq.services.items; j++) {
			// Stored directly and not through take_member, which would merge equal neighbours and
			// put members out of step with svc_flags.
			o->members[j] = (uint32_t)seq.services.items[j].svc_session_id;
			o->svc_flags[j] = seq.services.items[j].svc_change_mask;
		}
		o->nmembers = (uint8_t)(n < RC_MEMBERS_MAX ? n : RC_MEMBERS_MAX);
		return;
	}
}

// An attachment of a decoded header by code, or null.
const rts_msg_info *info_of(const rts_hdr &h, uint32_t code)
{
	// The first match wins. The result points into decoded memory, so it is good only until the
	// next message is decoded.
	for (uint32_t i = 0; h.rtm_info.items != nullptr && i < h.rtm_info.count; i++)
		if (h.rtm_info.items[i] != nullptr && h.rtm_info.items[i]->code == code)
			return h.rtm_info.items[i];
	return nullptr;
}

// An aggregate's options back from the attachments a device message carries.
void take_aggregate(rc_obj *o, const rts_hdr &h)
{
	if (const rts_msg_info *a = info_of(h, 113)) {
		lacp_aggr_options l;
		__builtin_memcpy(&l, a->body.raw, sizeof(l));
		o->has_lacp = 1;
		o->lacp_mode = l.lao_lacp_mode;
		o->lacp_rate = l.lao_periodic;
		o->lacp_key = l.lao_key;
	}
	const rts_msg_info *m = info_of(h, 298);
	// The member table comes by reference, unlike the other two attachments, whose bytes are
	// inline, so its pointer is checked first.
	if (m != nullptr && m->body.ref != nullptr) {
		auto *t = (const if_ae_intf_options *)m->body.ref;
		// All slots are walked, since empty ones may lie between used ones. Used slots are packed
		// together: members in slots 0 and 5 become entries 0 and 1.
		for (uint32_t i = 0; i < RC_AE_MAX; i++) {
			const if_ae_intf_info &e = t->ae_members[i];
			if (e.ae_name.len == 0)
				continue;
			take_name(o->ae_names[o->nae], sizeof(o->ae_names[0]), e.ae_name);
			o->ae_links[o->nae] = (uint8_t)e.ae_param;
			// nae moves on only with this last of the three stores, so name, link and priority
			// land at the same index.
			o->ae_pri[o->nae++] = e.ae_param16;
		}
	}
	if (const rts_msg_info *a = info_of(h, 237)) {
		if_pfe_sul_info u;
		__builtin_memcpy(&u, a->body.raw, sizeof(u));
		o->has_sul = 1;
		o->sul_owner = u.ifd_owner;
		o->sul_value = u.sui_val2;
	}
}

// A shared-uplink unit's peer and owner back.
void take_sul_unit(rc_obj *o, const rts_hdr &h)
{
	const rts_msg_info *a = info_of(h, 238);
	if (a == nullptr)
		return;
	if_pfe_sul_params p;
	__builtin_memcpy(&p, a->body.raw, sizeof(p));
	o->has_sul_unit = 1;
	take_name(o->sul_peer, sizeof(o->sul_peer), p.peer_ifd_name);
	o->sul_peer_unit = p.peer_ifl_unit;
	take_name(o->sul_owner_name, sizeof(o->sul_owner_name), p.owner_name);
}

// The attribute digest of a decoded message (FNV-1a over the values).
struct digest {
	// The FNV-1a starting value. Each value is hashed at its own width and in call order, so
	// reordering the calls or changing a field's type changes every digest; a digest is only good
	// for comparing with others made the same way.
	uint32_t h = 2166136261u;
	digest &add(const void *p, uint32_t n)
	{
		const auto *b = (const uint8_t *)p;
		for (uint32_t i = 0; i < n; i++)
			h = (h ^ b[i]) * 16777619u;
		return *this;
	}
	template <typename T> digest &v(T x) { return add(&x, sizeof x); }
	// The length is hashed before the bytes, so moving a byte from one string to the next gives
	// different input: "ab", "c" does not hash like "a", "bc".
	digest &bytes(const idl_bytes &b) { return v(b.len).add(b.data, b.data != nullptr ? b.len : 0); }
	digest &addrs(const idl_seq<sockaddr_idl> &g)
	{
		v(g.count);
		for (uint32_t i = 0; g.items != nullptr && i < g.count; i++) {
			const auto *sa = (const uint8_t *)g.items[i].sa;
			// The first byte of a sockaddr is its own length, so just the address's stated bytes
			// are hashed, not the pointer to them.
			if (sa != nullptr)
				add(sa, sa[0]);
		}
		return *this;
	}
	// The same for sequences holding pointers to entries, where an entry itself may be null and is
	// skipped.
	digest &addrs(const idl_seqref<sockaddr_idl> &g)
	{
		v(g.count);
		for (uint32_t i = 0; g.items != nullptr && i < g.count; i++) {
			const auto *sa = g.items[i] != nullptr ? (const uint8_t *)g.items[i]->sa : nullptr;
			if (sa != nullptr)
				add(sa, sa[0]);
		}
		return *this;
	}
	digest &prefix_(const ::prefix &p) { return v(p.plen).add(p.addr.data, p.addr.data ? p.addr.len : 0); }
};

int flatten(uint32_t type, const void *body, rc_obj *o)
{
	// Expects o to be zeroed, as rc_decode leaves it: the has_ flags and the counters are set or
	// raised only when something is found.
	o->type = (uint8_t)type;
	switch (type) {
	case RC_TABLE: {
		auto *m = (const rtb_msg *)body;
		take_hdr(o, m->rtb_hdr);
		o->table = m->rtb_table_id;
		o->af = m->rtb_table_af;
		take_name(o->name, sizeof(o->name), m->rtb_name);
		digest d;
		d.v(m->rtb_table_type).v(m->rtb_table_flags).v(m->rtb_nh_index.index);
		d.v(m->rtb_def_nh_type).v(m->rtb_param_words.count);
		for (uint32_t i = 0; m->rtb_param_words.items != nullptr && i < m->rtb_param_words.count; i++)
			d.v(m->rtb_param_words.items[i]);
		// The digest takes the name as the message carries it, so a difference beyond what o->name
		// can hold still shows.
		o->state = d.bytes(m->rtb_name).h;
		return 0;
	}
	case RC_ROUTE: {
		auto *m = (const rt_msg *)body;
		take_hdr(o, m->rt_hdr);
		o->table = m->rt_table_id;
		o->af = m->rt_af;
		o->nh_type = m->rt_nh_type;
		o->rt_type = m->rt_type;
		o->ifl_index = m->rt_ifl_index.index;   // the route key's qualifier
		o->nh_index = m->rt_nh_index.index;
		o->rpf_index = m->rt_nh2_index.index;
		o->flags = m->rt_flags;
		take_prefix(o, m->rt_prefix);
		take_gateway(o, m->rt_gateways);
		// Prefix and table are left out because they have fields of their own; the digest changes
		// when the route's type, next hop, flags or gateways do.
		o->state = digest()
			       .v(m->rt_type).v(m->rt_nh_type).v(m->rt_nh_index.index)
			       .v(m->rt_nh2_index.index).v(m->rt_flags).v(m->rt_out_index.rtmi_index.index)
			       .addrs(m->rt_gateways).h;
		if (m->rt_nh_type == RC_NH_RESOLVE && m->rt_nh_info.rnhi_type == 2) {
			rtr_parameters p;
			__builtin_memcpy(&p, m->rt_nh_info.rnhi_u.raw, sizeof(p));
			o->has_resolve = 1;
			o->rtr_plen = p.rtrp_word;
			o->rtr_qlimit = p.rtrp_byte_a;
			o->rtr_timeout = p.rtrp_byte_b;
		}
		return 0;
	}
	case RC_DEVICE: {
		auto *m = (const ifdev_msg *)body;
		take_hdr(o, m->ifd_hdr);
		o->dev_index = m->ifd_index;
		o->flags = m->ifd_flags;
		o->agg_index = m->ifd_agg_index;
		take_name(o->dev, sizeof(o->dev), m->ifd_name);
		o->state = digest()
			       .v(m->ifd_flags).v(m->ifd_parent_index).v(m->ifd_agg_index)
			       .addrs(m->ifd_lladdr).addrs(m->ifd_hwaddr).bytes(m->ifd_name).h;
		take_aggregate(o, m->ifd_hdr);
		// The MTU comes from the first media entry and stays 0 when the message has none. It is
		// not part of the digest.
		if (m->ifd_media.count > 0 && m->ifd_media.items != nullptr)
			o->mtu = m->ifd_media.items[0].ifm_mtu;
		take_link_address(o, m->ifd_lladdr);
		return 0;
	}
	case RC_UNIT: {
		auto *m = (const ifl_msg *)body;
		take_hdr(o, m->ifl_hdr);
		o->unit = m->ifl_subunit;
		o->dev_index = m->ifl_dev_index;
		o->ifl_index = m->ifl_index.ifl_index;
		o->flags = m->ifl_flags;
		take_name(o->dev, sizeof(o->dev), m->ifl_dev_name);
		o->state = digest().v(m->ifl_flags).v(m->ifl_subunit).v(m->ifl_dev_index).h;
		take_sul_unit(o, m->ifl_hdr);
		return 0;
	}
	case RC_FAMILY: {
		auto *m = (const iff_msg *)body;
		take_hdr(o, m->iff_hdr);
		o->unit = m->iff_subunit;
		o->dev_index = m->iff_dev_index;
		o->ifl_index = m->iff_ifl_index.ifl_index;
		o->af = m->iff_af;
		take_name(o->dev, sizeof(o->dev), m->iff_dev_name);
		o->in_filter = m->iff_filters.filter_type1;
		// The filter's fixed fields are hashed up to filter_blob and then the blob's contents.
		// Hashing the blob member itself would take in a pointer, and equal filters could then
		// give different digests.
		o->state = digest()
			       .v(m->iff_value64).v(m->iff_filter_len)
			       .add(&m->iff_filters, m->iff_filter_len != 0
							 ? (uint32_t)__builtin_offsetof(iffilter, filter_blob)
							 : 0)
			       .bytes(m->iff_filter_len != 0 ? m->iff_filters.filter_blob : idl_bytes{})
			       .addrs(m->iff_addr).h;
		return 0;
	}
	case RC_ADDRESS: {
		auto *m = (const ifa_msg *)body;
		take_hdr(o, m->ifa_hdr);
		o->unit = m->ifa_subunit;
		o->dev_index = m->ifa_ifd_index;
		o->ifl_index = m->ifa_ifl_index.ifl_index;
		o->af = m->ifa_af;
		take_name(o->dev, sizeof(o->dev), m->ifa_ifd_name);
		take_prefix(o, m->ifa_local);
		// The local address usually comes as a host prefix, so the destination's length replaces
		// it: local 32 with destination 24 gives 24. A destination length of 0 leaves the local
		// one standing.
		if (m->ifa_dest.plen != 0)
			o->plen = (uint8_t)m->ifa_dest.plen;
		o->state = digest()
			       .v(m->ifa_flags).v(m->ifa_param)
			       .prefix_(m->ifa_dest).prefix_(m->ifa_local).prefix_(m->ifa_bcast).h;
		return 0;
	}
	case RC_NEXTHOP: {
		auto *m = (const rnh_msg *)body;
		take_hdr(o, m->rnhm_hdr);
		o->nh_index = m->rnhm_nh_index.index;
		o->ifl_index = m->rnhm_ifl_index.index;
		o->af = m->rnhm_af;
		o->nh_type = m->rnhm_type;
		o->table = m->rnhm_table_id;
		o->target = m->rnhm_target_type;
		o->target_index = m->rnhm_target_index.index;
		take_gateway(o, m->rnhm_gateways);
		if (o->nh_type == RC_NH_FLOOD || o->nh_type == RC_NH_SAMPLE ||
		    o->nh_type == RC_NH_SERVICE) {
			take_nh_members(o, *m);
		} else {
			// Members of lists and multirt next hops are compared, not kept.
			rc_obj t{};
			// Members are gathered in a scratch object and hashed, so o->members stays empty for
			// these types. Their digest waits in o->state until the final digest takes it in.
			take_nh_members(&t, *m);
			o->flood_type = t.flood_type;
			digest md;
			md.add(t.members, 4u * t.nmembers);
			o->state = md.h;
		}
		digest d;
		// o->state is the member digest for lists, or still 0 for flood, sample and service next
		// hops, whose members are hashed from o->members below. It has to be read here, before the
		// final value overwrites it.
		d.v(o->state).v(m->rnhm_type).v(m->rnhm_af).v(m->rnhm_flags).v(m->rnhm_subtype);
		d.v(m->rnhm_target_type).v(m->rnhm_target_index.index).v(m->rnhm_table_id);
		d.v(m->rnhm_info.rnhi_type).v(m->rnhm_info_len).v(m->rnhm_member_count);
		d.add(o->members, 4u * o->nmembers).addrs(m->rnhm_gateways).bytes(m->rnhm_blob);
		o->state = d.h;
		return 0;
	}
	case RC_NHSTATS: {
		auto *m = (const rnhs_msg *)body;
		take_hdr(o, m->rnhs_hdr);
		o->nh_index = m->rnhs_nh_index.index;
		o->af = m->rnhs_af;
		o->nh_type = m->rnhs_type;
		o->stat_mode = m->rnhs_mode;
		o->stat_bytes = m->rnhs_stat1;
		o->stat_packets = m->rnhs_stat2;
		return 0;
	}
	case RC_NAME: {
		auto *m = (const ntbl_msg *)body;
		take_hdr(o, m->ntbl_hdr);
		o->name_id = m->ntbl_id;
		o->name_table = m->ntbl_table;
		take_name(o->name, sizeof(o->name), m->ntbl_name);
		return 0;
	}
	case RC_CARD: {
		auto *m = (const pic_msg *)body;
		take_hdr(o, m->pic_hdr);
		o->card_idx = m->pic_idx;
		o->i2c_id = m->i2c_id;
		o->card_kind = m->pic_kind;
		o->flags = m->pic_flags;
		return 0;
	}
	case RC_SESSION: {
		auto *m = (const ksdb_msg *)body;
		take_hdr(o, m->ksdb_hdr);
		o->csid = m->csid;
		o->ifl_index = m->iflidx.iflidx_val;
		take_services(o, m->ksdb_hdr);
		return 0;
	}
	case RC_FILTER: {
		auto *m = (const dfw_msg *)body;
		take_hdr(o, m->dfwm_hdr);
		o->af = m->dfwm_af;
		o->nh_index = m->dfwm_index;
		o->dfw_total = m->dfwm_total_len;
		o->dfw_offset = m->dfwm_offset;
		o->dfw_whole = m->dfwm_whole;
		// The filter bytes are not copied into o; the pointer is the decoder's, so a caller must
		// be done with it before the next rc_decode empties the arena.
		o->dfw_data = m->dfwm_data.data;
		o->dfw_len = m->dfwm_data.len;
		return 0;
	}
	}
	return -5;
}

} // namespace

extern "C" {

// Returns the message's length in bytes, or 0 when the type has no body or the message does not
// fit in buf.
uint32_t rc_encode(const struct rc_obj *o, int tlv, uint8_t *buf, uint32_t len)
{
	// Static because it is too large for a small stack, so only one encoding can run at a time.
	static Bodies b;
	// The builders leave unused fields alone, so without this a message would carry values and
	// attachment counts from the one before.
	zero(&b, sizeof(b));
	rts_msg env{};
	env.type = build(&b, o, &env.body.ref);
	if (env.type == 0 && o->type != 0)
		return 0;
	// The header's length is the message's own; a second pass writes it.
	uint32_t n = encode(&env, tlv, buf, len);
	if (n == 0)
		return 0;
	auto *h = (rts_hdr *)env.body.ref;   // every body starts with its header
	// h points into b, which env refers to, so the second pass picks up the length that the first
	// one measured.
	h->rtm_msglen = n;
	return encode(&env, tlv, buf, len);
}

void rc_zero(void *p, uint32_t n) { zero(p, n); }

int rc_decode(const uint8_t *buf, uint32_t len, struct rc_obj *o)
{
	// Cleared before any check, so a rejected message leaves no values from an earlier one, and
	// flatten can rely on zeros.
	zero(o, sizeof(*o));
	// Twelve bytes reach the end of the type: the magic is read at offset 0 and the type at offset
	// 8, four bytes each.
	if (len < 12)
		return IDL_DECODE_MALFORMED;
	uint32_t magic = idl::rd32(buf), type = idl::rd32(buf + 8);
	if (type != RC_TABLE && type != RC_ROUTE && type != RC_DEVICE && type != RC_UNIT &&
	    type != RC_FAMILY && type != RC_ADDRESS && type != RC_NEXTHOP && type != RC_NHSTATS && type != RC_NAME &&
	    type != RC_CARD && type != RC_SESSION && type != RC_FILTER) {
		// The type is still noted, in its low 8 bits, so a caller that gets -5 can tell what was
		// skipped. Such messages are turned away before the arena is touched.
		o->type = (uint8_t)type;
		return -5;
	}
	// From here on, pointers from an earlier decoding, such as dfw_data, are no longer valid.
	arena_used = 0;
	rts_msg env{};
	int32_t r;
	// The magic picks the codec: TLV when it matches, the IDR form for anything else.
	if (magic == RC_TLV_MAGIC) {
		rts_msg_map map{};
		r = tlv_decode_rts_msg_0(&env, &map, buf, len, arena_alloc, nullptr);
	} else {
		r = idr_decode_rts_msg_0(&env, buf, len, arena_alloc, nullptr);
	}
	// The decoders' own negative codes go to the caller unchanged; o then holds only zeros.
	if (r < 0)
		return r;
	return flatten(env.type, env.body.ref, o);
}

}
