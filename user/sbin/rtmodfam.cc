// Requests of the small module-owned families, coded for the daemons.

#include "idl/idl_gen.h"
#include "rtmodfam.h"

namespace {

// Builds routing requests in the caller's buffer and reads type 69 messages back. Decoded-form
// types pass through the generated TLV or IDR codecs, while fixed-layout ones are written byte by
// byte. Decoding draws its memory from one static arena that restarts with each decode, and
// encoding fills static message structures, so calls must not overlap.
alignas(8) uint8_t arena[4096];
uint32_t arena_used;

void *arena_alloc(uint32_t size, void *)
{
	// Rounds up to a multiple of 8 so the next block stays aligned: 13 becomes 16.
	size = (size + 7) & ~7u;
	// arena_used never exceeds the arena size, so this subtraction cannot wrap.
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

void hdr(rts_hdr &h, int version, int type, int op, uint32_t seq)
{
	h.rtm_version = (uint8_t)version;
	h.rtm_type = (uint8_t)type;
	h.rtm_op = (uint8_t)op;
	h.rtm_seq = seq;
}

void put16(uint8_t *b, uint32_t off, uint32_t v)
{
	b[off] = (uint8_t)v;
	b[off + 1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *b, uint32_t off, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b[off + i] = (uint8_t)(v >> (8 * i));
}

} // namespace

extern "C" {

uint32_t rm_encode(int type, int op, uint32_t seq, uint16_t kind, int tlv, uint8_t *buf,
		   uint32_t len)
{
	// Static storage keeps the last call's contents, hence the memset in each case.
	static sample_msg s;
	static rts_sysconf_msg sc;
	static rts_commit_msg cm;
	static ksync_msg km;
	rts_hdr *h;
	rts_msg env{};
	env.type = (uint32_t)type;
	switch (type) {
	case 40:
		__builtin_memset(&s, 0, sizeof s);
		hdr(s.sm_hdr, 99, 40, op, seq);
		s.sm_kind = kind;
		h = &s.sm_hdr;
		env.body.ref = &s;
		break;
	case 48:
		__builtin_memset(&sc, 0, sizeof sc);
		hdr(sc.sc_hdr, 99, 48, op, seq);
		h = &sc.sc_hdr;
		env.body.ref = &sc;
		break;
	case 49:
		__builtin_memset(&cm, 0, sizeof cm);
		hdr(cm.cm_hdr, 99, 49, op, seq);
		h = &cm.cm_hdr;
		env.body.ref = &cm;
		break;
	case 69:
		__builtin_memset(&km, 0, sizeof km);
		hdr(km.ksync_hdr, 100, 69, op, seq);
		h = &km.ksync_hdr;
		env.body.ref = &km;
		break;
	default:
		return 0;
	}
	// The first pass only finds the encoded length; the second writes it into the header, which
	// env reaches through body.ref.
	uint32_t got = encode(&env, tlv, buf, len);
	if (got == 0)
		return 0;
	h->rtm_msglen = got;
	return encode(&env, tlv, buf, len);
}

uint32_t rm_fixed(int type, int op, uint32_t seq, uint32_t sub, uint32_t arg, uint8_t *buf,
		  uint32_t cap)
{
	uint32_t fixed, total, version;
	switch (type) {
	case 41: fixed = 92, total = 92, version = 99; break;
	case 42: fixed = 68, total = 68, version = 99; break;
	case 43: fixed = 280, total = 280, version = 101; break;
	case 44: fixed = 44, total = 44, version = 99; break;
	// Four bytes follow the fixed part here, 36 - 32, and arg goes there at offset 32.
	case 50: fixed = 32, total = 36, version = 99; break;
	case 79: fixed = 32, total = 36, version = 98; break;
	case 80: fixed = 24, total = 24, version = 99; break;
	default: return 0;
	}
	if (total > cap)
		return 0;
	__builtin_memset(buf, 0, total);
	buf[4] = (uint8_t)version;
	buf[5] = (uint8_t)type;
	buf[6] = (uint8_t)op;
	// Numbers are stored low byte first: a total of 280 (0x118) gives 18 01 00 00.
	put32(buf, 8, total);
	put32(buf, 12, seq);
	put16(buf, 20, fixed);
	buf[23] = (uint8_t)sub;
	if (type == 44)
		put32(buf, 32, 1);
	if (type == 50) {
		put16(buf, 24, 1);
		put16(buf, 26, 4);
		put32(buf, 32, arg);
	}
	if (type == 79) {
		put32(buf, 28, 4);
		// Only the low 16 bits of arg are kept.
		put16(buf, 32, arg);
	}
	return total;
}

int rm_decode_ksync(const uint8_t *buf, uint32_t len, int *op, uint16_t *flags, uint32_t *seqno,
		    uint64_t *cookie)
{
	rts_msg env{};
	// Reclaims everything the previous decode allocated, so results are copied out below before
	// returning.
	arena_used = 0;
	if (len < 12)
		return -1;
	// Little-endian, so bytes 11 50 00 00 select TLV; any other value is tried as IDR.
	uint32_t magic = (uint32_t)(buf[0] | buf[1] << 8 | buf[2] << 16 | (uint32_t)buf[3] << 24);
	rts_msg_map map{};
	int32_t got = magic == 0x5011 ? tlv_decode_rts_msg_0(&env, &map, buf, len, arena_alloc, nullptr)
				      : idr_decode_rts_msg_0(&env, buf, len, arena_alloc, nullptr);
	// The outputs stay untouched on failure.
	if (got <= 0 || env.type != 69 || env.body.ref == nullptr)
		return -1;
	const auto *k = (const ksync_msg *)env.body.ref;
	*op = k->ksync_hdr.rtm_op;
	*flags = k->ksync_flags;
	*seqno = k->ksync_seqno;
	*cookie = k->cp_cookie_id;
	return 0;
}

} // extern "C"
