// Device alarm messages (type 20, legacy form): the builder the device's
// replication and its listeners share.

#include "netrtsock/rtsock.h"

#include "net/if_var.h"
#include "netrtsock/rtsock_ifmsg.h"
#include "sys/systm.h"

// Builds a device alarm message as one flat buffer: a 48-byte header, the device name padded to a
// multiple of four, then a 124-byte media area. The caller asks rts_ifdalmlen for the size,
// provides a buffer that large, and has rts_ifdalmput fill it. Both work the size out from the
// current name, so the name must not change between the two calls.
#define IFDALM_MSG_TYPE 20
#define IFDALM_MSG_VERSION 101
#define IFDALM_HDR_LEN 48
#define IFDALM_MEDIA_LEN 124

namespace {

// The alarm header after the common 24 bytes.
struct ifdalm_fixed {
	uint16_t ifdalm_index;
	uint16_t ifdalm_kind;
	uint32_t ifdalm_word1;
	uint32_t ifdalm_word2;
	uint16_t ifdalm_namelen;
	uint16_t ifdalm_medialen;
	uint16_t ifdalm_devflags;
	uint16_t ifdalm_flags;
	uint16_t ifdalm_engine;
	uint16_t ifdalm_engine_flags;
};
static_assert(sizeof(struct rts_legacy_hdr) + sizeof(ifdalm_fixed) == IFDALM_HDR_LEN);
static_assert(sizeof(struct rts_legacy_hdr) + offsetof(ifdalm_fixed, ifdalm_namelen) == 36);
static_assert(sizeof(struct rts_legacy_hdr) + offsetof(ifdalm_fixed, ifdalm_engine_flags) == 46);
static_assert(sizeof(ifmedia_t) <= IFDALM_MEDIA_LEN);

// Leaves room for at least one NUL after the name: 3 characters take 4 bytes, 4 take 8, 59 take
// 60, and 60 or more take 64.
uint32_t name_area(const ifd_t *ifd)
{
	size_t n = strnlen(ifd->ifd_name, IFD_NAMELEN);
	return n >= 60 ? 64 : 4 * (uint32_t)((n + 4) / 4);
}

} // namespace

extern "C" {

uint32_t rts_ifdalmlen(const ifd_t *ifd)
{
	// The total runs from 48 + 124 + 4 = 176 bytes to 48 + 124 + 64 = 236.
	return IFDALM_HDR_LEN + IFDALM_MEDIA_LEN + name_area(ifd);
}

// The message into buf (rts_ifdalmlen bytes); the bytes written.
uint32_t rts_ifdalmput(int op, uint32_t seq, const ifd_t *ifd, uint8_t kind, uint32_t word1,
		       uint32_t word2, void *buf)
{
	uint32_t len = rts_ifdalmlen(ifd);
	auto *b = (uint8_t *)buf;
	// The name's terminator and padding, the unused end of the media area and the header fields
	// not set below all rely on this clearing.
	memset(b, 0, len);
	auto *h = (struct rts_legacy_hdr *)b;
	h->rtm_version = IFDALM_MSG_VERSION;
	h->rtm_type = IFDALM_MSG_TYPE;
	h->rtm_op = (uint8_t)op;
	h->rtm_flags = (uint8_t)rts_if_scope_flags(ifd->ifd_kflags & IFD_KF_PRIVATE,
						   ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL);
	h->rtm_msglen = len;
	h->rtm_seq = seq;
	h->rtm_hdrlen = IFDALM_HDR_LEN;
	ifdalm_fixed f = {};
	f.ifdalm_index = ifd->ifd_index;
	f.ifdalm_kind = kind;
	f.ifdalm_word1 = word1;
	f.ifdalm_word2 = word2;
	size_t n = strnlen(ifd->ifd_name, 60);
	// Counts the terminator but not the padding, so a reader must round it up to find the media
	// area.
	f.ifdalm_namelen = (uint16_t)(n + 1);
	f.ifdalm_medialen = IFDALM_MEDIA_LEN;
	f.ifdalm_devflags = ifd->ifd_devflags;
	f.ifdalm_flags = (uint16_t)ifd->ifd_flags;
	memcpy(b + sizeof(*h), &f, sizeof f);
	memcpy(b + IFDALM_HDR_LEN, ifd->ifd_name, n);
	memcpy(b + IFDALM_HDR_LEN + name_area(ifd), &ifd->ifd_media, sizeof(ifd->ifd_media));
	return len;
}

} // extern "C"
