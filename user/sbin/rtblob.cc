// Flat blobs to and from routing-socket message 72.

#include "idl/idl_gen.h"
#include "rtblob.h"

namespace {

// The decoder's arena: a 64 KiB blob and its message fit.
alignas(8) uint8_t arena[160 * 1024];
// Reset by rb_decode, so whatever an earlier decode placed in the arena is overwritten by the
// next.
uint32_t arena_used;

void *arena_alloc(uint32_t size, void *)
{
	// Rounding to 8 keeps each returned pointer aligned: 13 bytes use 16. There is no single free;
	// the arena is given back as a whole.
	size = (size + 7) & ~7u;
	if (size > sizeof(arena) - arena_used)
		return nullptr;
	void *p = arena + arena_used;
	arena_used += size;
	__builtin_memset(p, 0, size);
	return p;
}

uint32_t encode(rts_msg *env, int tlv, uint8_t *buf, uint32_t len)
{
	return tlv ? tlv_encode_rts_msg_0(env, nullptr, buf, len) : idr_encode_rts_msg_0(env, buf, len);
}

// Copies everything out of the decoded message, so the result does not depend on the arena
// afterwards.
void take(const gencfg_msg &m, rb_blob *b)
{
	b->op = m.gencfg_hdr.rtm_op;
	b->hflags = m.gencfg_hdr.rtm_flags;
	b->seq = m.gencfg_hdr.rtm_seq;
	b->major = m.gencfg_major_type;
	b->minor = m.gencfg_minor_type;
	b->tag = m.gencfg_stored;
	b->store = m.gencfg_mem_mgr;
	b->flags = m.gencfg_flags;
	b->id = m.gencfg_id;
	b->keylen = m.gencfg_key.len < RB_KEY_MAX ? m.gencfg_key.len : RB_KEY_MAX;
	if (m.gencfg_key.data != nullptr)
		__builtin_memcpy(b->key, m.gencfg_key.data, b->keylen);
	// Keeps the message's full length even when fewer bytes fit, so datalen above datacap tells
	// the caller the copy was cut. The key differs: 80 bytes are cut to 64 and keylen says 64.
	b->datalen = m.gencfg_blob.len;
	if (b->data != nullptr && m.gencfg_blob.data != nullptr)
		__builtin_memcpy(b->data, m.gencfg_blob.data,
				 b->datalen < b->datacap ? b->datalen : b->datacap);
	b->ndeps = (uint8_t)(m.gencfg_deps.count < RB_DEPS_MAX ? m.gencfg_deps.count : RB_DEPS_MAX);
	for (uint32_t i = 0; i < b->ndeps; i++) {
		const gencfg_depinfo &d = m.gencfg_deps.items[i];
		rb_dep &o = b->deps[i];
		o.flags = d.dep_flags, o.type = d.dep_type;
		o.major = d.dep_major_type, o.minor = d.dep_minor_type;
		o.len = (uint8_t)(d.dep_key.len < RB_DEP_DATA_MAX ? d.dep_key.len : RB_DEP_DATA_MAX);
		if (d.dep_key.data != nullptr)
			__builtin_memcpy(o.data, d.dep_key.data, o.len);
	}
	b->npeers = m.gencfg_peers.count;
}

} // namespace

extern "C" {

uint32_t rb_encode(const struct rb_blob *b, int tlv, uint8_t *buf, uint32_t len)
{
	// Static, so calls must not overlap. The message only points at the caller's key, data and
	// dependency bytes, which must stay unchanged until both encodings are done.
	static gencfg_msg m;
	static gencfg_depinfo deps[RB_DEPS_MAX];
	__builtin_memset(&m, 0, sizeof(m));
	m.gencfg_hdr.rtm_version = 105;
	m.gencfg_hdr.rtm_type = RB_TYPE;
	m.gencfg_hdr.rtm_op = b->op;
	m.gencfg_hdr.rtm_seq = b->seq;
	m.gencfg_major_type = b->major;
	m.gencfg_minor_type = b->minor;
	m.gencfg_stored = b->tag;
	m.gencfg_mem_mgr = b->store;
	m.gencfg_flags = b->flags;
	m.gencfg_id = b->id;
	m.gencfg_key = {(uint8_t *)b->key, b->keylen};
	m.gencfg_blob = {b->data, b->datalen};
	uint32_t n = b->ndeps < RB_DEPS_MAX ? b->ndeps : RB_DEPS_MAX;
	for (uint32_t i = 0; i < n; i++) {
		const rb_dep &d = b->deps[i];
		// Clears what an earlier call left in this static entry.
		deps[i] = {};
		deps[i].dep_flags = d.flags, deps[i].dep_type = d.type;
		deps[i].dep_major_type = d.major, deps[i].dep_minor_type = d.minor;
		deps[i].dep_key = {(uint8_t *)d.data, d.len};
	}
	m.gencfg_deps = {deps, n};
	rts_msg env{};
	env.type = RB_TYPE;
	env.body.ref = &m;
	uint32_t got = encode(&env, tlv, buf, len);
	if (got == 0)
		return 0;
	// The header holds the message's own length, known only after encoding. The first pass finds
	// it, and the second writes the message again over the same buffer.
	m.gencfg_hdr.rtm_msglen = got;
	return encode(&env, tlv, buf, len);
}

int rb_decode(const uint8_t *buf, uint32_t len, struct rb_blob *b)
{
	// The caller's buffer and its capacity are inputs, so they are saved across the clearing of
	// the structure.
	uint8_t *data = b->data;
	uint32_t cap = b->datacap;
	__builtin_memset(b, 0, sizeof(*b));
	b->data = data;
	b->datacap = cap;
	// Both words read below, at 0 and 8, need 12 bytes.
	if (len < 12)
		return IDL_DECODE_MALFORMED;
	uint32_t magic = idl::rd32(buf), type = idl::rd32(buf + 8);
	if (type != RB_TYPE)
		return -5;
	arena_used = 0;
	rts_msg env{};
	int32_t r;
	// The first word selects the TLV decoder; any other value goes to the IDR decoder.
	if (magic == 0x5011u) {
		rts_msg_map map{};
		r = tlv_decode_rts_msg_0(&env, &map, buf, len, arena_alloc, nullptr);
	} else {
		r = idr_decode_rts_msg_0(&env, buf, len, arena_alloc, nullptr);
	}
	if (r < 0)
		return r;
	take(*(const gencfg_msg *)env.body.ref, b);
	return 0;
}

}
