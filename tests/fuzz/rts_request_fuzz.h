#pragma once
// What the routing-socket request fuzzers share: an envelope decoded as
// the routing socket decodes it (TLV or IDR by its first word) and handed
// to the handler of its type.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "idl/idl_gen.h"
#include "netrtsock/core/rtsock.h"
#include "sys/mbuf.h"

typedef int (*rts_fuzz_handler)(void *body, struct mbuf **replies, routecb_t *rtcb);

// The handler's answer and its type, or 0 when the input does not decode
// or pick gives no handler for its type. The -1 answer comes with a reply;
// 0 may too (a unit or family request echoes what it did), and the socket
// sends both alike.
inline int rts_fuzz_envelope(const uint8_t *data, size_t size, void *(*alloc)(uint32_t, void *),
			     rts_fuzz_handler (*pick)(uint32_t type), routecb_t *cb,
			     struct mbuf **replies, uint32_t *type)
{
	*replies = nullptr;
	*type = 0;
	if (size < 4)
		return 0;
	uint32_t magic;
	memcpy(&magic, data, 4);
	rts_msg msg{};
	int32_t r = magic == 0x5011
			? tlv_decode_rts_msg_0(&msg, nullptr, data, (uint32_t)size, alloc, nullptr)
			: idr_decode_rts_msg_0(&msg, data, (uint32_t)size, alloc, nullptr);
	if (r < 0 || msg.body.ref == nullptr)
		return 0;
	rts_fuzz_handler fn = pick(msg.type);
	if (fn == nullptr)
		return 0;
	*type = msg.type;
	int e = fn(msg.body.ref, replies, cb);
	if (e == -1 && *replies == nullptr)
		abort();
	return e;
}

// Plain bytes through the binding handler (type 30); its reply when it
// gives one, which comes exactly with the -1 answer and is 36 bytes long.
// The handler may build the reply in the request's own mbuf.
inline struct mbuf *rts_fuzz_binding(const uint8_t *data, size_t size, routecb_t *cb)
{
	// Exactly size bytes, so that the sanitizer sees a read past them.
	char *bytes = new char[size];
	memcpy(bytes, data, size);
	struct mbuf m{};
	m.m_data = bytes;
	m.m_len = m.m_pkthdr.len = (int)size;
	struct mbuf *reply = &m;
	int e = rts_ifrtbmproc(&m, &reply, cb);
	if (e == -1 && reply->m_len != 36)
		abort();
	delete[] bytes;
	return reply != &m ? reply : nullptr;
}
