// Interface requests under libFuzzer: arbitrary bytes decoded by the
// generated codecs as an envelope; device, unit, family, address, circuit
// and path bodies go into the request functions (with no objects in the tables, so every
// lookup path and refusal runs on the decoded content), a family's filter
// record and opaque elements into a scratch family, and the unit's data
// bytes into the object-index walk as an info buffer.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/if_request.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

namespace {

struct fuzz_panic {};

std::vector<void *> decoded;
void *fuzz_alloc(uint32_t n, void *)
{
	void *p = libc_calloc(1, n ? n : 1);
	decoded.push_back(p);
	return p;
}

} // namespace

extern "C" {
struct pcpu __pcpu[1];
struct wek_props_t fuzz_props;
struct wek_t fuzz_wek = {0, nullptr, &fuzz_props, nullptr};
struct wek_t *wek = &fuzz_wek;
int32_t fuzz_caps[QVT_KERNEL_CAPS_WORDS];
int32_t *qvt_cap_p = fuzz_caps;
struct itable32 *iftable[IF_AF_MAX];
struct itable32 *ifd_snmp_table, *ifl_snmp_table, *ifl_uifl_count_table;
ift ifdevtable;
struct ifl_idx_mgr *ifl_idx_mgr;
struct hw_token_procs *hw_token_procs;
struct malloc_type M_IFSTAT[1], M_IFLOGICAL[1], M_IFFAMILY[1], M_IFFCLASSSTAT[1],
    M_IFLPOLSTAT[1], M_TEMP[1];
int rts_ifdlisteners, rts_ifflisteners;
// No mismatch listeners: the mismatch report is not reached from here.
int rts_ifmmlisteners;
int rts_ifmmreport(int, uint32_t, uint16_t, const uint8_t *) { return 0; }
void m_copydata(const struct mbuf *, int, int, caddr_t) { throw fuzz_panic(); }

void *malloc(unsigned long size, struct malloc_type *, int)
{
	return libc_calloc(1, size ? size : 1);
}
void free(void *p, struct malloc_type *) { libc_free(p); }
void panic(const char *, ...) { throw fuzz_panic(); }
int printf(const char *, ...) { return 0; }
void malloc_init(void *) {}
void malloc_uninit(void *) {}
// Replies are never built here.
void *rtsm_mbuf_alloc(struct mbuf **, uint32_t, int, int) { return nullptr; }
int rtsm_info_add(struct rts_hdr *, void *, struct mbuf **) { return ENOMEM; }

// The tables hold nothing: every lookup finds no object.
ifd_t *ifd_find(const char *, int) { return nullptr; }
ifd_t *ifd_getnext(const char *, int) { return nullptr; }
ifd_t *ifd_findnext(ifd_t *) { return nullptr; }
ifl_t *ifl_find(ifd_t *, uint32_t) { return nullptr; }
ifl_t *ifl_getnext(ifd_t *, uint32_t) { return nullptr; }
ifl_t *ifl_findnext(ifd_t *, ifl_t *) { return nullptr; }
iff_t *iff_find(ifl_t *, int) { return nullptr; }
iff_t *iff_getnext(ifl_t *, int) { return nullptr; }
ifvc_t *ifvc_find(ifl_t *, uint32_t) { return nullptr; }
ifvc_t *ifvc_getnext(ifl_t *, uint32_t) { return nullptr; }
ifvc_t *ifvc_findnext(ifl_t *, ifvc_t *) { return nullptr; }
void *ift_lookup(ift *, uint16_t) { return nullptr; }
void *ift_getnext(ift *, uint16_t, int) { return nullptr; }
void *itable32_lookup(struct itable32 *, uint32_t) { return nullptr; }
void *itable32_getnext(struct itable32 *, uint32_t *, uint32_t *, int) { return nullptr; }
int itable32_insert(struct itable32 *, void *, uint32_t) { return 0; }
void itable32_remove(struct itable32 *, uint32_t) {}
void *itable32_replace(struct itable32 *, uint32_t, void *) { return nullptr; }
int itable32_invalidate(struct itable32 *, uint32_t) { return 0; }
int ifl_index_alloc(struct ifl_idx_mgr *, ifl_t *, uint16_t, uint32_t *, uint8_t) { return ENOSPC; }
int ifl_index_insert(struct ifl_idx_mgr *, ifl_t *, uint16_t, uint32_t, uint8_t) { return ENOSPC; }
rtb_t *rt_table_get(int, uint16_t) { return nullptr; }
int rt_table_unref(rtb_t *) { return 0; }

int rts_rtcb_op_ok(routecb_t *, uint8_t, uint8_t) { return 1; }
int rts_rtcb_read_mode(const routecb_t *) { return 0; }
int rts_filter_sync(routecb_t *, const void *, int) { return 1; }
int rts_rtcb_sync_op_ok(routecb_t *, uint8_t, uint8_t, const void *, int) { return 1; }
int rts_ifd_ifstate_change(struct ifd *, uint32_t, void *) { return 0; }
int rtsock_peer_unconsumed_obj_update(int, const char *, const uint32_t *, const uint8_t *,
				      void *)
{
	return -1;
}
int ifd_get_scope_from_name(const char *) { return 0; }
int if_change_validate_user(const char *) { return 0; }
void ifl_change(ifl_t *, uint32_t) {}
void iff_change(iff_t *) {}
void ifvc_changed(ifvc_t *) {}
int ifd_set_addi_gen_num(const struct ifdev_msg *, struct if_addi_entry *) { return 0; }
int ifl_set_addi_gen_num(const struct ifl_msg *, struct if_addi_entry *) { return 0; }
int iff_set_addi_gen_num(const struct iff_msg *, struct if_addi_entry *) { return 0; }
int ifa_set_addi_gen_num(const struct ifa_msg *, struct if_addi_entry *) { return 0; }
// No unit in this world is a donor, so no family gets bound (the reader
// of the binding records has a fuzzer of its own).
int iff_unnum_config(iff_t *, const struct rts_hdr *) { return 0; }
void iff_unnum_config_release(iff_t *) {}
int iff_unnum_has_replication_only_ifas(iff_t *) { return 0; }
} // extern "C"

namespace {

void unit_info(const ifl_msg *m)
{
	// The unit's data bytes as a TLV stream of object-index TLVs.
	struct if_info_buf b = {m->ifl_data.data, (uint16_t)m->ifl_data.len, IFINFO_TLVS};
	struct if_addi_entry addi[IFL_ADDI_ENTRIES] = {};
	(void)if_process_obj_index(&b, if_fill_obj_array, addi, sizeof addi);
	ifl_req rec;
	ifl_req_fill(&rec, m);
	rec.lr_info = b;
	ifl_t *out = nullptr;
	for (int op = 1; op <= 7; op++)
		(void)ifl_request(op, m, &rec, &out);
}

std::vector<uint8_t> filter_bytes(const iff_t *f)
{
	std::vector<uint8_t> v;
	if (f->iff_filters != nullptr) {
		uint16_t n;
		memcpy(&n, f->iff_filters, 2);
		auto *a = (const uint8_t *)f->iff_filters;
		v.assign(a, a + 4 + 8 * n);
	}
	auto *b = (const uint8_t *)f->iff_filter_blob;
	v.insert(v.end(), b, b + f->iff_filter_blob_len);
	return v;
}

void family(const iff_msg *m)
{
	iff_msg_rec rec;
	iff_req rq;
	iff_t *out = nullptr;
	for (int op = 1; op <= 6; op++) {
		iff_req_fill(&rq, &rec, op, m, &out);
		(void)iff_request(&rq);
	}
	// The record twice into one family: the second copy changes nothing.
	iff_t f{};
	uint32_t changed = 0;
	if (rec.fm_filters != nullptr &&
	    iff_copy_filter(&f, (void *)rec.fm_filters, &changed) == 0) {
		std::vector<uint8_t> first = filter_bytes(&f);
		if (iff_copy_filter(&f, (void *)rec.fm_filters, &changed) != 0 || changed != 0 ||
		    filter_bytes(&f) != first)
			abort();
	}
	(void)iff_common_idltlv_change(&m->iff_hdr, &f);
	(void)iff_common_idltlv_delete(&f);
	iff_free_filter(&f);
}

void body(uint32_t type, void *ref)
{
	switch (type) {
	case 5: {
		auto *m = (const ifdev_msg *)ref;
		ifd_req rec;
		ifd_req_fill(&rec, m);
		ifd_t *out = nullptr;
		for (int op = 1; op <= 6; op++)
			(void)ifd_request(op, &rec, &out);
		(void)ifd_change_required(m);
		break;
	}
	case 6:
		unit_info((const ifl_msg *)ref);
		break;
	case 7:
		family((const iff_msg *)ref);
		break;
	case 8: {
		ifa_t *out = nullptr;
		for (int op = 1; op <= 6; op++)
			(void)ifa_request(op, (const ifa_msg *)ref, &out);
		break;
	}
	case 27: {
		auto *m = (const ifvc_msg *)ref;
		const char *name;
		int namelen;
		uint8_t rec[8] = {};
		ifvc_t *out = nullptr;
		if (if_msg_name(m->ifd_name.data, m->ifd_name.len, &name, &namelen) == 0)
			for (int op = 1; op <= 7; op++)
				(void)ifvc_request(op, m, namelen, name, rec, &out);
		break;
	}
	case 46: {
		auto *m = (const ifvp_msg *)ref;
		const char *name;
		int namelen;
		uint8_t rec[16] = {};
		ifvp_t *out = nullptr;
		if (if_msg_name(m->ifd_name.data, m->ifd_name.len, &name, &namelen) == 0)
			for (int op = 1; op <= 7; op++)
				(void)ifvp_request(op, m, namelen, name, rec, &out);
		break;
	}
	default:
		break;
	}
}

} // namespace

// The first byte selects: bit 0 a replica, 2 and above the IDR form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	rts_msg env{};
	routecb_t cb{};
	current_rtcb = &cb;
	fuzz_caps[QVT_CAP_IS_REP0] = data[0] & 1;
	uint32_t n = (uint32_t)size - 1;
	int32_t got = data[0] >= 2 ? idr_decode_rts_msg_0(&env, data + 1, n, fuzz_alloc, nullptr)
				   : tlv_decode_rts_msg_0(&env, nullptr, data + 1, n, fuzz_alloc, nullptr);
	if (got > 0 && env.body.ref != nullptr) {
		try {
			body(env.type, env.body.ref);
		} catch (const fuzz_panic &) {
			abort(); // no content may reach a panic
		}
		if (cb.rtcb_addi != nullptr)
			abort(); // every request takes its array off again
	}
	current_rtcb = nullptr;
	for (void *p : decoded)
		libc_free(p);
	decoded.clear();
	return 0;
}
