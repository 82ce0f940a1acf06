// The statistics, peer, redundancy, filter and commit codecs in the kernel:
// golden inputs decode through the routing socket's allocator (memory of
// type "idl") and give every piece back on release; the delete notice of a
// commit proposal.

#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "net/route/rtsock.h"
#include "netrtsock/replication/rtsock_commit_ifstate.h"

namespace {

struct malloc_type_stats *idl_stats()
{
	return &((struct malloc_type_internal *)M_IDL_DECODE->ks_handle)->mti_stats[0];
}

uint64_t idl_in_use()
{
	struct malloc_type_stats *st = idl_stats();
	return st->mts_numallocs - st->mts_numfrees;
}

// One 16-bit element of n bytes of value v, padded: the compact form.
uint32_t el16(uint8_t *p, uint16_t num, const uint8_t *v, uint16_t n)
{
	p[0] = (uint8_t)(num >> 8);
	p[1] = (uint8_t)num;
	p[2] = (uint8_t)(n >> 8);
	p[3] = (uint8_t)n;
	__builtin_memcpy(p + 4, v, n);
	uint32_t end = 4 + n;
	while (end % 4)
		p[end++] = 0;
	return end;
}

uint8_t scratch[4096];

} // namespace

KTEST(idl_decode_memory_type)
{
	KT_REQUIRE(M_IDL_DECODE->ks_handle != nullptr);
	KT_CHECK_STREQ(M_IDL_DECODE->ks_shortdesc, "idl");
	KT_CHECK_EQ(idl_in_use(), 0);
}

KTEST(idl_golden_decodes_release_every_piece)
{
	uint64_t allocs = idl_stats()->mts_numallocs;

	// The filter blob: two filter indexes and a byte list.
	const uint8_t ids[8] = {0, 0, 0, 7, 0, 0, 1, 2};
	const uint8_t name[5] = {'f', 'i', 'l', 't', 'r'};
	uint32_t n = el16(scratch, 1, ids, 8);
	n += el16(scratch + n, 5, name, 5);
	dfw_iff_apply_info_blob blob;
	KT_CHECK_EQ(tlv_decode_dfw_iff_apply_info_blob_0(&blob, nullptr, scratch, n, kernel_idl_alloc, nullptr),
	    (int32_t)n);
	KT_CHECK_EQ(blob.ab_input.count, 2);
	if (blob.ab_input.items) {
		KT_CHECK_EQ(blob.ab_input.items[0], 7);
		KT_CHECK_EQ(blob.ab_input.items[1], 0x102);
	}
	KT_CHECK_EQ(blob.ab_list5.len, 5);
	KT_CHECK_EQ(idl_in_use(), 2);
	tlv_release_dfw_iff_apply_info_blob_0(&blob, nullptr, kernel_idl_free, nullptr);
	KT_CHECK_EQ(idl_in_use(), 0);

	// A commit message inside the envelope: the 2336-byte body is decoded
	// memory too.
	static rts_commit_msg notice;
	rts_commit_proposaldelfill(&notice, 1, 2, 3, 0);
	rts_msg env = {RTS_COMMIT_MSG_TYPE, {&notice}};
	uint32_t len = tlv_encode_rts_msg_0(&env, nullptr, nullptr, 0);
	KT_REQUIRE(len <= sizeof(scratch));
	KT_CHECK_EQ(tlv_encode_rts_msg_0(&env, nullptr, scratch, len), len);
	rts_msg d;
	rts_msg_map dm;
	KT_CHECK_EQ(tlv_decode_rts_msg_0(&d, &dm, scratch, len, kernel_idl_alloc, nullptr), (int32_t)len);
	KT_REQUIRE(d.body.ref != nullptr);
	KT_CHECK(__builtin_memcmp(d.body.ref, &notice, sizeof(notice)) == 0);
	KT_CHECK_EQ(idl_in_use(), 2);  // the body and its map
	tlv_release_rts_msg_0(&d, &dm, kernel_idl_free, nullptr);
	KT_CHECK_EQ(idl_in_use(), 0);

	// The same in the IDR form.
	len = idr_encode_rts_msg_0(&env, scratch, sizeof(scratch));
	KT_CHECK_EQ(len, 12 + 2324);
	KT_CHECK_EQ(idr_decode_rts_msg_0(&d, scratch, len, kernel_idl_alloc, nullptr), (int32_t)len);
	KT_CHECK(d.body.ref != nullptr && __builtin_memcmp(d.body.ref, &notice, sizeof(notice)) == 0);
	idr_release_rts_msg_0(&d, kernel_idl_free, nullptr);
	KT_CHECK_EQ(idl_in_use(), 0);

	// A redundancy message through its union, with a map.
	wuz_psrm_ts_msg ts = {};
	ts.ts_time = 77;
	wuz_ipc_msg u = {0x20003, {&ts}};
	len = tlv_encode_wuz_ipc_msg_0(&u, nullptr, scratch, sizeof(scratch));
	wuz_ipc_msg du;
	wuz_ipc_msg_map um;
	KT_CHECK_EQ(tlv_decode_wuz_ipc_msg_0(&du, &um, scratch, len, kernel_idl_alloc, nullptr), (int32_t)len);
	KT_CHECK(du.body.ref != nullptr && ((wuz_psrm_ts_msg *)du.body.ref)->ts_time == 77);
	KT_CHECK_EQ(idl_in_use(), 2);
	tlv_release_wuz_ipc_msg_0(&du, &um, kernel_idl_free, nullptr);
	KT_CHECK_EQ(idl_in_use(), 0);

	KT_CHECK(idl_stats()->mts_numallocs > allocs);
}

KTEST(idl_commit_delete_notice)
{
	KT_CHECK_EQ(rts_commit_proposalmlen(), 2336);
	static rts_commit_msg m;
	__builtin_memset(&m, 0xa5, sizeof(m));
	rts_commit_proposaldelfill(&m, 10, 20, 30, 0);
	KT_CHECK_EQ(m.cm_hdr.rtm_version, 99);
	KT_CHECK_EQ(m.cm_hdr.rtm_type, 49);
	KT_CHECK_EQ(m.cm_hdr.rtm_op, 3);
	KT_CHECK_EQ(m.cm_hdr.rtm_msglen, 2336);
	KT_CHECK_EQ(m.cm_hdr.rtm_hdrlen, 2336);
	KT_CHECK_EQ(m.cm_id1, 10);
	KT_CHECK_EQ(m.cm_id2, 20);
	KT_CHECK_EQ(m.cm_seq, 30);
	KT_CHECK_EQ(m.cm_flags, 0x08);
	rts_commit_proposaldelfill(&m, 10, 20, 30, 1);
	KT_CHECK_EQ(m.cm_flags, 0);
}
