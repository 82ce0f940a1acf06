// Encode and decode throughput of the routing-socket envelope: a logical
// interface message with the attachments such a message typically
// carries, a route with three equal-cost members, a gateway and a label,
// and a next hop with a gateway and a label, each in TLV (with and without a presence map) and IDR form, against
// the kernel's own memcpy of its IDR image as the floor (the codecs and
// the floor are kernel code, built the kernel's way, and copy with that
// memcpy). All forms run in interleaved rounds. Decoding allocates from an
// arena reset per message, as the routing socket's request buffers are,
// and counts its pieces; every round's output is checked: encodings equal
// the reference bytes, decodings encode back to their input. Encoding is
// checked to call no allocator at all.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The codec run-time's log lines (count mismatches) go nowhere here.
extern "C" void kern_log(int, const char *, ...) {}
#include <vector>

#include "bench.h"
#include "idl/idl_gen.h"

// The C library's names, not the kernel's renamed ones.
#undef printf
#undef malloc

// The kernel's memcpy (sys/libkern/mem.cc, linked into this program), called
// through a pointer so that the compiler cannot put its own inline copy in
// its place.
extern "C" void *memcpy(void *, const void *, size_t);
static void *(*volatile kernel_memcpy)(void *, const void *, size_t) = memcpy;

// Calls of the C library's malloc, to show that encoding makes none.
static unsigned long libc_mallocs;
extern "C" void *__libc_malloc(size_t);
extern "C" void *malloc(size_t n)
{
	libc_mallocs++;
	return __libc_malloc(n);
}

namespace {

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A bump arena: what the decoders take, counted.
struct Arena {
	alignas(8) uint8_t mem[64 * 1024];
	uint32_t used = 0, pieces = 0;
	void reset() { used = pieces = 0; }
	static void *alloc(uint32_t size, void *arg)
	{
		Arena *a = static_cast<Arena *>(arg);
		uint32_t at = (a->used + 7) & ~7u;
		if (size > sizeof(a->mem) - at)
			return nullptr;
		a->used = at + size;
		a->pieces++;
		return a->mem + at;
	}
};

// The message: an ifl_msg with a name, two forwarding-engine addresses
// and five attachments (an option blob, an index, the index-triple list,
// operation codes and a CGA modifier).
struct Message {
	uint8_t name[8] = {'g', 'e', '-', '0', '/', '0', '/', '0'};
	uint8_t blob[48];
	ifl_msg_pfe_addr pfe[2] = {{0x0a000001}, {0x0a000002}};
	iftlv_type_id_idx_idl triples[2] = {{1, 6, 70}, {2, 7, 71}};
	iftlv_opcode ops[2] = {{3, 1}, {9, 0}};
	rts_msg_info info[5] = {};
	rts_msg_info *infop[5];
	ifl_msg body = {};
	rts_msg msg = {};
	uint32_t variable_parts = 0;  // pieces an IDR or map-less TLV decode takes
	uint32_t map_parts = 0;       // further pieces with a presence map

	Message()
	{
		for (uint32_t i = 0; i < sizeof(blob); i++)
			blob[i] = uint8_t(i * 7);
		auto *gen = reinterpret_cast<iftlv_generic *>(info[0].body.raw);
		info[0].code = 0x70000ff;
		gen->generic_tlvs = {blob, sizeof(blob)};
		info[1].code = 94;
		reinterpret_cast<ifl_idx *>(info[1].body.raw)->ifl_index = 70;
		info[2].code = 104;
		reinterpret_cast<iftlv_type_id_idx_seq *>(info[2].body.raw)->type_id_idx_list = {triples, 2};
		info[3].code = 1;
		reinterpret_cast<if_opcode *>(info[3].body.raw)->opcodes = {ops, 2};
		info[4].code = 0x9000002;
		std::memset(info[4].body.raw, 0x5e, 16);
		for (int i = 0; i < 5; i++)
			infop[i] = &info[i];

		rts_hdr &h = body.ifl_hdr;
		h.rtm_version = 107;
		h.rtm_type = 6;
		h.rtm_op = 2;
		h.rtm_msglen = sizeof(ifl_msg);
		h.rtm_seq = 12345;
		h.rtm_hdrlen = sizeof(ifl_msg);
		h.rtm_info = {infop, 5};
		body.ifl_subunit = 0;
		body.ifl_dev_index = 3;
		body.ifl_index.ifl_index = 70;
		body.ifl_flags = 0x8001;
		body.ifl_dev_name = {name, sizeof(name)};
		body.ifl_pfe_addrs = {pfe, 2};
		body.ifl_pfe_addr_count = 2;
		msg.type = 6;
		msg.body.ref = &body;

		// Body, name, address array, attachment pointer array, each
		// attachment, the blob, the triple array, the opcode array.
		variable_parts = 1 + 1 + 1 + 1 + 5 + 1 + 1 + 1;
		// Body map, attachment map array, and one item-map array for
		// each of the three record sequences.
		map_parts = 1 + 1 + 3;
	}
};

// A route of an equal-cost list of three members, with a gateway and
// a label operation, as the route writer reports it.
struct RouteMessage {
	uint8_t addr[4] = {10, 20, 30, 0};
	uint8_t gw_bytes[8] = {8, 2, 0, 0, 10, 20, 30, 1};
	sockaddr_idl gw = {};
	msg_tag_label label = {};
	msg_tagp tag = {};
	rnhlist_info members[3] = {};
	rt_msg body = {};
	rts_msg msg = {};
	uint32_t variable_parts = 0, map_parts = 0;

	RouteMessage()
	{
		gw.value.disc = 0;
		reinterpret_cast<idl_sockaddr_gen *>(gw.value.body.raw)->sa_bytes = {gw_bytes, 8};
		label.mtl_label = 299776;
		tag.mtp_int.mti_kind = 1;
		tag.mtp_int.mti_labels = {&label, 1};
		for (uint32_t i = 0; i < 3; i++) {
			members[i].rnhl_size = 156;
			members[i].rnhl_type = 2;
			members[i].rnhl_ifl_idx.ifl_index = 70 + i;
			members[i].rnhl_nh_idx.nh_index = 600 + i;
			members[i].rnhl_weight = 1;
		}
		rts_hdr &h = body.rt_hdr;
		h.rtm_version = 104;
		h.rtm_type = 2;
		h.rtm_op = 1;
		h.rtm_seq = 4242;
		h.rtm_hdrlen = sizeof(rt_msg);
		body.rt_table_id = 0;
		body.rt_af = 2;
		body.rt_type = 1;
		body.rt_nh_type = 3;
		body.rt_nh_index.index = 1048577;
		body.rt_out_index.rtmi_index.index = 70;
		body.rt_prefix.plen = 24;
		body.rt_prefix.addr = {addr, 4};
		body.rt_nh_info.rnhi_type = 3;
		reinterpret_cast<rnh_info_unilist *>(body.rt_nh_info.rnhi_u.raw)->rnhiu_members = {members, 3};
		body.rt_nh_info_len = 3 * 156;
		body.rt_gateways = {&gw, 1};
		body.rt_cos.rtcu_version = 1;
		body.rt_tags = {&tag, 1};
		msg.type = 2;
		msg.body.ref = &body;

		// Body, prefix bytes, member array, gateway array and its
		// address bytes, label operation array and its label array.
		variable_parts = 7;
		// Body map and the item-map arrays of the members, gateways,
		// label operations and labels.
		map_parts = 5;
	}
};

// A unicast next hop with a gateway and a label operation, as the
// next-hop writer reports it (64 member slots, all empty).
struct NextHopMessage {
	uint8_t gw_bytes[8] = {8, 2, 0, 0, 10, 20, 30, 1};
	sockaddr_idl gw = {};
	msg_tag_label label = {};
	msg_tagp tag = {};
	rnh_msg body = {};
	rts_msg msg = {};
	uint32_t variable_parts = 0, map_parts = 0;

	NextHopMessage()
	{
		gw.value.disc = 0;
		reinterpret_cast<idl_sockaddr_gen *>(gw.value.body.raw)->sa_bytes = {gw_bytes, 8};
		label.mtl_label = 299776;
		tag.mtp_int.mti_kind = 1;
		tag.mtp_int.mti_labels = {&label, 1};
		rts_hdr &h = body.rnhm_hdr;
		h.rtm_version = 109;
		h.rtm_type = 10;
		h.rtm_op = 1;
		h.rtm_seq = 4243;
		h.rtm_hdrlen = sizeof(rnh_msg);
		body.rnhm_nh_index.index = 600;
		body.rnhm_ifl_index.index = 70;
		body.rnhm_af = 2;
		body.rnhm_type = 2;
		body.rnhm_gateways = {&gw, 1};
		body.rnhm_tags = {&tag, 1};
		body.rnhm_has_tlvs = 1;
		msg.type = 10;
		msg.body.ref = &body;

		// Body, gateway array and its address bytes, label operation
		// array and its label array.
		variable_parts = 5;
		// Body map and the item-map arrays of the gateways, label
		// operations and labels.
		map_parts = 4;
	}
};

volatile uint32_t sink;

void row(const char *what, const bench::Figure &f, uint32_t bytes, const bench::Figure &floor)
{
	double ns = f.median * 1e9;
	std::printf("%-22s %6u %8.0f %8.0f %9.1f %10.1f %8.3f %5.0f%%\n", what, bytes, f.min * 1e9,
		    ns, 1e9 / ns / 1e3, bytes / ns * 1e3, floor.median / f.median,
		    bench::spread(f));
}

// All seven sides of one message, interleaved; false when an output or
// an allocation count is off.
template <typename M>
bool run(const char *title, M &m, uint32_t n)
{
	static Arena arena;
	static uint8_t tlv[8192], idr[8192], copy[8192];
	rts_msg_map envmap = {};

	uint32_t tlv_len = tlv_encode_rts_msg_0(&m.msg, nullptr, tlv, sizeof(tlv));
	uint32_t idr_len = idr_encode_rts_msg_0(&m.msg, idr, sizeof(idr));

	// A full presence map, as a decode leaves it, for the mapped forms.
	static Arena maparena;
	maparena.reset();
	rts_msg mapped;
	if (tlv_decode_rts_msg_0(&mapped, &envmap, tlv, tlv_len, Arena::alloc, &maparena) != int32_t(tlv_len)) {
		std::printf("the message does not decode\n");
		return 1;
	}
	uint32_t tlvm_len = tlv_encode_rts_msg_0(&mapped, &envmap, nullptr, 0);

	// Reference bytes for the checks.
	static uint8_t tlvm_ref[8192];
	tlv_encode_rts_msg_0(&mapped, &envmap, tlvm_ref, sizeof(tlvm_ref));
	static uint8_t tlv_ref[8192], idr_ref[8192];
	std::memcpy(tlv_ref, tlv, tlv_len);
	std::memcpy(idr_ref, idr, idr_len);

	static uint8_t out[8192], re[8192];
	rts_msg dec;
	rts_msg_map decmap;
	uint32_t pieces_tlv = 0, pieces_tlvm = 0, pieces_idr = 0;
	unsigned long before = libc_mallocs, enc_mallocs = 0;
	unsigned bad = 0;
	const uint32_t calls = n / 10 > 0 ? n / 10 : 1;  // per timed call of a side
	auto same = [](const uint8_t *a, const uint8_t *b, uint32_t len) {
		return std::memcmp(a, b, len) == 0;
	};
	auto f = bench::interleaved(
	    {[&] {
		     for (uint32_t i = 0; i < calls; i++) {
			     kernel_memcpy(copy, idr, idr_len);
			     asm volatile("" : : "r"(copy) : "memory");
		     }
	     },
	     [&] {
		     for (uint32_t i = 0; i < calls; i++)
			     sink = tlv_encode_rts_msg_0(&m.msg, nullptr, tlv, sizeof(tlv));
	     },
	     [&] {
		     for (uint32_t i = 0; i < calls; i++)
			     sink = tlv_encode_rts_msg_0(&mapped, &envmap, out, sizeof(out));
	     },
	     [&] {
		     for (uint32_t i = 0; i < calls; i++)
			     sink = idr_encode_rts_msg_0(&m.msg, idr, sizeof(idr));
	     },
	     [&] {
		     for (uint32_t i = 0; i < calls; i++) {
			     arena.reset();
			     sink = tlv_decode_rts_msg_0(&dec, nullptr, tlv, tlv_len, Arena::alloc, &arena);
			     pieces_tlv = arena.pieces;
		     }
	     },
	     [&] {
		     for (uint32_t i = 0; i < calls; i++) {
			     arena.reset();
			     sink = tlv_decode_rts_msg_0(&dec, &decmap, tlv, tlv_len, Arena::alloc, &arena);
			     pieces_tlvm = arena.pieces;
		     }
	     },
	     [&] {
		     for (uint32_t i = 0; i < calls; i++) {
			     arena.reset();
			     sink = idr_decode_rts_msg_0(&dec, idr, idr_len, Arena::alloc, &arena);
			     pieces_idr = arena.pieces;
		     }
	     }},
	    {[&] {
		     before = libc_mallocs;   // counting from the first encode on
		     return same(copy, idr_ref, idr_len);
	     },
	     [&] { return same(tlv, tlv_ref, tlv_len); },
	     [&] { return same(out, tlvm_ref, tlvm_len); },
	     [&] {
		     enc_mallocs += libc_mallocs - before;
		     return same(idr, idr_ref, idr_len);
	     },
	     [&] {
		     uint32_t len = tlv_encode_rts_msg_0(&dec, nullptr, re, sizeof(re));
		     return len == tlv_len && same(re, tlv_ref, len);
	     },
	     [&] {
		     uint32_t len = tlv_encode_rts_msg_0(&dec, &decmap, re, sizeof(re));
		     return len == tlvm_len && same(re, tlvm_ref, len);
	     },
	     [&] {
		     uint32_t len = idr_encode_rts_msg_0(&dec, re, sizeof(re));
		     return len == idr_len && same(re, idr_ref, len);
	     }},
	    &bad);
	for (auto &x : f) {   // per message
		x.min /= calls;
		x.median /= calls;
	}

	std::printf("envelope: %s, 32-bit kernel code generation,\n"
		    "%d interleaved rounds; floor/x: the floor's median over the form's\n",
		    title, bench::ROUNDS);
	std::printf("%-22s %6s %8s %8s %9s %10s %8s %6s\n", "", "bytes", "ns min", "ns med",
		    "kmsg/s", "MB/s", "floor/x", "spread");
	row("kernel memcpy of IDR", f[0], idr_len, f[0]);
	row("encode TLV", f[1], tlv_len, f[0]);
	row("encode TLV, map", f[2], tlvm_len, f[0]);
	row("encode IDR", f[3], idr_len, f[0]);
	row("decode TLV", f[4], tlv_len, f[0]);
	row("decode TLV, map", f[5], tlv_len, f[0]);
	row("decode IDR", f[6], idr_len, f[0]);
	std::printf("(Under qemu-i386 the same code placed elsewhere in the binary varies by\n"
		    " about 40%%: compare ratios within one run only.)\n");
	if (bad != 0)
		std::printf("%u rounds gave output that differs from the reference\n", bad);
	std::printf("allocations per decode: TLV %u, TLV with map %u, IDR %u "
		    "(variable parts %u, with map %u)\n",
	    pieces_tlv, pieces_tlvm, pieces_idr, m.variable_parts, m.variable_parts + m.map_parts);
	std::printf("allocations over all timed encodes: %lu\n", enc_mallocs);
	bool ok = bad == 0 && pieces_tlv == m.variable_parts && pieces_idr == m.variable_parts &&
	    pieces_tlvm == m.variable_parts + m.map_parts && enc_mallocs == 0;
	if (!ok)
		std::printf("allocation counts are off\n");
	std::printf("\n");
	return ok;
}

} // namespace

int main(int argc, char **argv)
{
	const uint32_t n = argc > 1 ? uint32_t(std::atoi(argv[1])) : 20000;
	static Message ifl;
	static RouteMessage rt;
	static NextHopMessage nh;
	bool ok = run("ifl_msg with 5 attachments", ifl, n);
	ok = run("rt_msg, 3 ECMP members, gateway, label", rt, n) && ok;
	ok = run("rnh_msg, gateway, label", nh, n) && ok;
	return ok ? 0 : 1;
}
