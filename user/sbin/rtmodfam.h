// Requests of the small module-owned families for the routing daemons:
// the decoded-form types 40, 48, 49 and 69 coded by the generated message
// codecs, and well-formed fixed-layout requests of types 41-44, 50, 79, 80.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A decoded-form request of type 40 (sampling, kind is its record's
// kind), 48, 49 or 69 in TLV (tlv 1) or IDR form; its length, 0 when it
// does not fit or the type is not one of these.
uint32_t rm_encode(int type, int op, uint32_t seq, uint16_t kind, int tlv, uint8_t *buf,
		   uint32_t len);
// A fixed-layout request of its family's fixed size: arg is the unit
// index a statistics request (50) asks for, or the device index of an
// opaque message (79, sub its kind); 44 names a state. Its length, or 0.
uint32_t rm_fixed(int type, int op, uint32_t seq, uint32_t sub, uint32_t arg, uint8_t *buf,
		  uint32_t cap);
// The kernel-sync message (type 69) in buf: 0 with its fields, or -1.
int rm_decode_ksync(const uint8_t *buf, uint32_t len, int *op, uint16_t *flags, uint32_t *seqno,
		    uint64_t *cookie);

#ifdef __cplusplus
}
#endif
