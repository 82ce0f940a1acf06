#pragma once
// Expected L2TP tunnel and session bytes from an independent encoder
// (tests/host/l2tp_msg_ref.py, Python's struct), generated at build time.

#include <cstdint>

struct L2tpRefCase {
	const char *name;
	const uint8_t *req;
	uint32_t req_len;
	const uint8_t *reply;
	uint32_t reply_len;
};

extern const L2tpRefCase l2tp_ref_cases[];
extern const unsigned l2tp_ref_ncases;
extern const uint8_t l2tp_ref_tunnel_key[11];
extern const uint8_t l2tp_ref_tunnel_ident[12];
extern const uint8_t l2tp_ref_session_ident[16];

// A message a replication client of the L2TP listener is given.
struct L2tpRefMsg {
	const char *name;
	const uint8_t *bytes;
	uint32_t len;
};
extern const L2tpRefMsg l2tp_ref_client[];
extern const unsigned l2tp_ref_nclient;
