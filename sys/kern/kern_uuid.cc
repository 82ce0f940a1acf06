// UUIDs: version-1 generation for uuidgen, the text form, and the
// little- and big-endian encodings GPT tables use. The node is random in
// every call, with the multicast bit set, so no UUID carries a hardware
// address.

#include "sys/uuid.h"

#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

// 100 ns intervals between 1582-10-15 and 1970-01-01.
#define UUID_EPOCH_OFFSET 0x01b21dd213814000ULL
// A version-1 UUID has room for 60 bits of time; the version number takes the other four bits of
// the three time fields.
#define UUID_TIME_MASK ((1ULL << 60) - 1)

extern "C" {

struct uuid_private {
	uint64_t time;          // last time handed out, 60 bits; 0: none yet
	uint16_t seq;           // clock sequence, 14 bits
	uint8_t node[_UUID_NODE_LEN];
};

// Guarded by uuid_mutex; lets a call see whether its times would overlap those of the call before
// it.
static struct uuid_private uuid_last;
struct mtx uuid_mutex;
MTX_SYSINIT(uuid_lock, &uuid_mutex, "UUID generator mutex lock", MTX_DEF);

static uint64_t uuid_time(void)
{
	struct bintime bt;
	bintime(&bt);
	uint64_t t = (uint64_t)bt.sec * 10000000ULL + UUID_EPOCH_OFFSET;
	// The top 32 bits of the binary fraction are scaled to 100 ns units: half a second is
	// 0x80000000 and gives 5000000. Using all 64 bits would overflow the product.
	t += (10000000ULL * (uint32_t)(bt.frac >> 32)) >> 32;
	return t & UUID_TIME_MASK;
}

int kern_uuidgen(struct uuid *store, int count)
{
	if (count < 1 || count > UUIDGEN_MAX)
		return EINVAL;

	struct uuid_private uuid;
	mtx_lock(&uuid_mutex);
	// Two bytes per round, which relies on an even node length.
	for (int i = 0; i < _UUID_NODE_LEN; i += 2) {
		uint16_t r = (uint16_t)arc4random();
		memcpy(&uuid.node[i], &r, 2);
	}
	uuid.node[0] |= 0x01;
	uint64_t t = uuid_time();
	// Time and clock sequence together must not repeat for one node. A new node starts at a random
	// sequence; the same node with a clock that has not advanced takes the next one, with 0x3fff
	// wrapping to 0.
	if (uuid_last.time == 0 ||
	    memcmp(uuid_last.node, uuid.node, _UUID_NODE_LEN) != 0)
		uuid.seq = (uint16_t)(arc4random() & 0x3fff);
	else if (uuid_last.time >= t)
		uuid.seq = (uint16_t)((uuid_last.seq + 1) & 0x3fff);
	else
		uuid.seq = uuid_last.seq;
	uuid_last = uuid;
	// Claims one tick per UUID: t = 1000 with count 3 uses 1000 to 1002, so a later call at 1002
	// counts as not advanced. The loop below can then run without the lock.
	uuid_last.time = (t + (uint64_t)count - 1) & UUID_TIME_MASK;
	mtx_unlock(&uuid_mutex);

	for (int i = 0; i < count; i++, t++) {
		struct uuid *u = &store[i];
		u->time_low = (uint32_t)t;
		u->time_mid = (uint16_t)(t >> 32);
		u->time_hi_and_version = (uint16_t)(((t >> 48) & 0x0fff) | (1 << 12));
		// The top two bits become the variant pattern 10: sequence 0x1234 is stored as 0x92 and
		// 0x34.
		u->clock_seq_hi_and_reserved = (uint8_t)(((uuid.seq | 0x8000) >> 8) & 0xff);
		u->clock_seq_low = (uint8_t)(uuid.seq & 0xff);
		memcpy(u->node, uuid.node, _UUID_NODE_LEN);
	}
	return 0;
}

int uuidgen(struct thread *td __unused, void *v)
{
	auto *uap = static_cast<struct uuidgen_args *>(v);
	// Checked before the multiplication, since a negative count would become a huge size_t.
	if (uap->count < 1 || uap->count > UUIDGEN_MAX)
		return EINVAL;
	// Generated under the lock, copied out after it is released.
	size_t len = sizeof(struct uuid) * (size_t)uap->count;
	struct uuid *all = (struct uuid *)malloc(len, M_TEMP, M_WAITOK);
	int error = kern_uuidgen(all, uap->count);
	if (error == 0)
		error = copyout(all, uap->store, len);
	free(all, M_TEMP);
	return error;
}

int snprintf_uuid(char *buf, size_t sz, const struct uuid *uuid)
{
	const uint8_t *n = uuid->node;
	return snprintf(buf, sz, "%08x-%04x-%04x-%04x-%04x%04x%04x", uuid->time_low,
	    uuid->time_mid, uuid->time_hi_and_version,
	    uuid->clock_seq_hi_and_reserved << 8 | uuid->clock_seq_low, n[0] << 8 | n[1],
	    n[2] << 8 | n[3], n[4] << 8 | n[5]);
}

int sbuf_printf_uuid(struct sbuf *sb, const struct uuid *uuid)
{
	// The text is 36 characters and a NUL, so it fits with one byte to spare.
	char buf[38];
	snprintf_uuid(buf, sizeof(buf), uuid);
	return sbuf_printf(sb, "%s", buf);
}

int printf_uuid(const struct uuid *uuid)
{
	char buf[38];
	snprintf_uuid(buf, sizeof(buf), uuid);
	return printf("%s", buf);
}

// Writes 16 bytes at any alignment. time_low 0x12345678 becomes 78 56 34 12; the sequence and node
// bytes keep their order.
void le_uuid_enc(void *buf, const struct uuid *uuid)
{
	uint8_t *p = (uint8_t *)buf;
	le32enc(p, uuid->time_low);
	le16enc(p + 4, uuid->time_mid);
	le16enc(p + 6, uuid->time_hi_and_version);
	p[8] = uuid->clock_seq_hi_and_reserved;
	p[9] = uuid->clock_seq_low;
	memcpy(p + 10, uuid->node, _UUID_NODE_LEN);
}

void le_uuid_dec(void const *buf, struct uuid *uuid)
{
	const uint8_t *p = (const uint8_t *)buf;
	uuid->time_low = le32dec(p);
	uuid->time_mid = le16dec(p + 4);
	uuid->time_hi_and_version = le16dec(p + 6);
	uuid->clock_seq_hi_and_reserved = p[8];
	uuid->clock_seq_low = p[9];
	memcpy(uuid->node, p + 10, _UUID_NODE_LEN);
}

// Here 0x12345678 becomes 12 34 56 78, so the bytes follow the order of the printed text.
void be_uuid_enc(void *buf, const struct uuid *uuid)
{
	uint8_t *p = (uint8_t *)buf;
	be32enc(p, uuid->time_low);
	be16enc(p + 4, uuid->time_mid);
	be16enc(p + 6, uuid->time_hi_and_version);
	p[8] = uuid->clock_seq_hi_and_reserved;
	p[9] = uuid->clock_seq_low;
	memcpy(p + 10, uuid->node, _UUID_NODE_LEN);
}

// Fields are taken as found; version and variant bits are not examined.
void be_uuid_dec(void const *buf, struct uuid *uuid)
{
	const uint8_t *p = (const uint8_t *)buf;
	uuid->time_low = be32dec(p);
	uuid->time_mid = be16dec(p + 4);
	uuid->time_hi_and_version = be16dec(p + 6);
	uuid->clock_seq_hi_and_reserved = p[8];
	uuid->clock_seq_low = p[9];
	memcpy(uuid->node, p + 10, _UUID_NODE_LEN);
}

} // extern "C"
