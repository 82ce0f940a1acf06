// Encode and decode throughput of the routing-socket envelope: a logical
// interface message with the attachments such a message typically
// carries, in TLV (with and without a presence map) and IDR form, against
// memcpy of its IDR image as the floor. Decoding allocates from an arena
// reset per message, as the routing socket's request buffers are, and
// counts its pieces; encoding is checked to call no allocator at all.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The codec run-time's log lines (count mismatches) go nowhere here.
extern "C" void kern_log(int, const char *, ...) {}
#include <vector>

#include "idl/idl_gen.h"

// The C library's names, not the kernel's renamed ones.
#undef printf
#undef malloc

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

volatile uint32_t sink;

// Nanoseconds per call of f, best of three runs of n calls.
template <typename F> double time_ns(uint32_t n, F f)
{
	f();
	double best = 1e30;
	for (int rep = 0; rep < 3; rep++) {
		double t0 = now();
		for (uint32_t i = 0; i < n; i++)
			f();
		double t = (now() - t0) / n * 1e9;
		if (t < best)
			best = t;
	}
	return best;
}

void row(const char *what, double ns, uint32_t bytes, double floor_ns)
{
	std::printf("%-22s %6u %10.0f %9.1f %10.1f %8.3f\n", what, bytes, ns, 1e9 / ns / 1e3,
		    bytes / ns * 1e3, floor_ns / ns);
}

} // namespace

int main(int argc, char **argv)
{
	const uint32_t n = argc > 1 ? uint32_t(std::atoi(argv[1])) : 20000;
	static Message m;
	static Arena arena;
	static uint8_t tlv[4096], idr[4096], copy[4096];
	rts_msg_map envmap = {};

	uint32_t tlv_len = tlv_encode_rts_msg_0(&m.msg, nullptr, tlv, sizeof(tlv));
	uint32_t idr_len = idr_encode_rts_msg_0(&m.msg, idr, sizeof(idr));

	// A full presence map, as a decode leaves it, for the mapped forms.
	static Arena maparena;
	rts_msg mapped;
	if (tlv_decode_rts_msg_0(&mapped, &envmap, tlv, tlv_len, Arena::alloc, &maparena) != int32_t(tlv_len)) {
		std::printf("the message does not decode\n");
		return 1;
	}
	uint32_t tlvm_len = tlv_encode_rts_msg_0(&mapped, &envmap, nullptr, 0);

	unsigned long before = libc_mallocs;
	double floor_ns = time_ns(n, [&] {
		std::memcpy(copy, idr, idr_len);
		asm volatile("" : : "r"(copy) : "memory");
	});
	double enc_tlv = time_ns(n, [&] { sink = tlv_encode_rts_msg_0(&m.msg, nullptr, tlv, sizeof(tlv)); });
	static uint8_t out[4096];
	double enc_tlvm = time_ns(n, [&] { sink = tlv_encode_rts_msg_0(&mapped, &envmap, out, sizeof(out)); });
	double enc_idr = time_ns(n, [&] { sink = idr_encode_rts_msg_0(&m.msg, idr, sizeof(idr)); });
	unsigned long enc_mallocs = libc_mallocs - before;

	rts_msg dec;
	rts_msg_map decmap;
	uint32_t pieces_tlv = 0, pieces_tlvm = 0, pieces_idr = 0;
	double dec_tlv = time_ns(n, [&] {
		arena.reset();
		sink = tlv_decode_rts_msg_0(&dec, nullptr, tlv, tlv_len, Arena::alloc, &arena);
		pieces_tlv = arena.pieces;
	});
	double dec_tlvm = time_ns(n, [&] {
		arena.reset();
		sink = tlv_decode_rts_msg_0(&dec, &decmap, tlv, tlv_len, Arena::alloc, &arena);
		pieces_tlvm = arena.pieces;
	});
	double dec_idr = time_ns(n, [&] {
		arena.reset();
		sink = idr_decode_rts_msg_0(&dec, idr, idr_len, Arena::alloc, &arena);
		pieces_idr = arena.pieces;
	});

	std::printf("envelope: ifl_msg with 5 attachments, %u runs of %u\n", 3, n);
	std::printf("%-22s %6s %10s %9s %10s %8s\n", "", "bytes", "ns/msg", "kmsg/s", "MB/s", "floor/x");
	row("memcpy of IDR image", floor_ns, idr_len, floor_ns);
	row("encode TLV", enc_tlv, tlv_len, floor_ns);
	row("encode TLV, map", enc_tlvm, tlvm_len, floor_ns);
	row("encode IDR", enc_idr, idr_len, floor_ns);
	row("decode TLV", dec_tlv, tlv_len, floor_ns);
	row("decode TLV, map", dec_tlvm, tlv_len, floor_ns);
	row("decode IDR", dec_idr, idr_len, floor_ns);
	std::printf("allocations per decode: TLV %u, TLV with map %u, IDR %u "
		    "(variable parts %u, with map %u)\n",
	    pieces_tlv, pieces_tlvm, pieces_idr, m.variable_parts, m.variable_parts + m.map_parts);
	std::printf("allocations over %u encodes: %lu\n", 3 * n * 3 + 3, enc_mallocs);
	bool ok = pieces_tlv == m.variable_parts && pieces_idr == m.variable_parts &&
	    pieces_tlvm == m.variable_parts + m.map_parts && enc_mallocs == 0;
	if (!ok)
		std::printf("allocation counts are off\n");
	return ok ? 0 : 1;
}
