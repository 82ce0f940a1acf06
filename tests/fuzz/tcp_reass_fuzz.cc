// The reassembly queue under libFuzzer: the bytes are a run of segments
// (offset past rcv_nxt, length, FIN) whose data is a function of the
// sequence number. After each one the bytes handed to the socket must be
// the stream's own, rcv_nxt the end of the contiguous prefix of what was
// accepted, and the queue sorted, disjoint, past rcv_nxt, its mbufs as
// long as its entries say and together covering exactly the rest.
//
// The source is included so the fuzzer can walk the queue's entries.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kern_fixture.h"
#include "sys/pcpu.h"

#include "netinet/tcp_reass.cc"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = ~0u; }
void psignal(struct proc *, int) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
extern int eventhandler_lists_initted;
void eventhandler_init(void *);
void mbuf_init(void *);
void selectinit(void *);
}

namespace {

constexpr uint32_t IRS = 0xfffff000u; // the run wraps the sequence space
constexpr size_t SPAN = 4096;

uint8_t stream_byte(uint32_t seq) { return (uint8_t)(seq * 7 + (seq >> 8) + 3); }

[[noreturn]] void fail(const char *why, uint32_t at)
{
	fprintf(stderr, "reassembly: %s (at offset %u)\n", why, at);
	abort();
}

struct Conn {
	struct socket so{};
	struct inpcb inp{};
	struct tcpcb tp{};
	std::vector<bool> got = std::vector<bool>(SPAN); // accepted bytes by offset
	uint32_t delivered = 0;

	Conn()
	{
		mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
		so.so_rcv.sb_hiwat = 1 << 20;
		so.so_rcv.sb_mbuf_max = 1 << 24;
		inp.inp_socket = &so;
		tp.t_inpcb = &inp;
		tp.state = TCPS_ESTABLISHED;
		tp.rcv_nxt = IRS;
	}
	~Conn()
	{
		tcp_reass_flush(&tp);
		SOCKBUF_LOCK(&so.so_rcv);
		sbflush_locked(&so.so_rcv);
		SOCKBUF_UNLOCK(&so.so_rcv);
		mtx_destroy(&so.so_rcv.sb_mtx);
	}

	void segment(uint32_t off, int len, bool fin)
	{
		std::vector<char> data((size_t)len);
		for (int i = 0; i < len; i++)
			data[(size_t)i] = (char)stream_byte(tp.rcv_nxt + off + (uint32_t)i);
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		if (m == nullptr || (len > 0 && m_append(m, len, data.data()) == 0)) {
			m_freem(m);
			return;
		}
		struct tcphdr th{};
		th.th_seq = tp.rcv_nxt + off;
		th.th_flags = fin ? TH_FIN : 0;
		uint32_t at = tp.rcv_nxt - IRS + off;
		int tlen = len;
		int flags = tcp_reass(&tp, &th, &tlen, m);
		if (flags != 0 && flags != TH_FIN)
			fail("flags other than FIN returned", at);
		if (tlen == 0 && len > 0)
			return; // dropped at a limit
		for (uint32_t i = 0; i < (uint32_t)len && at + i < SPAN; i++)
			got[at + i] = true;
	}

	void check()
	{
		SOCKBUF_LOCK(&so.so_rcv);
		u_int n = so.so_rcv.sb_bytes;
		std::vector<char> out(n);
		if (n > 0)
			m_copydata(so.so_rcv.sb_chain, 0, (int)n, out.data());
		sbdrop_locked(&so.so_rcv, (int)n);
		SOCKBUF_UNLOCK(&so.so_rcv);
		for (u_int i = 0; i < n; i++)
			if ((uint8_t)out[i] != stream_byte(IRS + delivered + i))
				fail("wrong byte delivered", delivered + i);
		delivered += n;
		uint32_t prefix = 0;
		while (prefix < SPAN && got[prefix])
			prefix++;
		if (tp.rcv_nxt - IRS != prefix || delivered != prefix)
			fail("rcv_nxt is not the end of the contiguous data", prefix);
		check_queue(prefix);
	}

	void check_queue(uint32_t prefix)
	{
		std::vector<bool> held(SPAN);
		int count = 0;
		uint32_t last_end = tp.rcv_nxt;
		for (struct tseg_qent *q = head(&tp); q != nullptr; q = q->tqe_next, count++) {
			uint32_t at = q->tqe_seq - IRS;
			if (q->tqe_len <= 0 && !(q->tqe_flags & TH_FIN))
				fail("empty entry held", at);
			if (SEQ_LT(q->tqe_seq, last_end) && count > 0)
				fail("entries overlap or out of order", at);
			if (SEQ_LEQ(q->tqe_seq, tp.rcv_nxt))
				fail("entry at or before rcv_nxt still held", at);
			if (m_length(q->tqe_m, nullptr) != (u_int)q->tqe_len)
				fail("entry's mbufs differ from its length", at);
			std::vector<char> b((size_t)q->tqe_len);
			m_copydata(q->tqe_m, 0, q->tqe_len, b.data());
			for (int i = 0; i < q->tqe_len; i++) {
				if ((uint8_t)b[(size_t)i] != stream_byte(q->tqe_seq + (uint32_t)i))
					fail("held byte is not the stream's", at + (uint32_t)i);
				if (at + (uint32_t)i < SPAN)
					held[at + (uint32_t)i] = true;
			}
			last_end = q->tqe_seq + (uint32_t)q->tqe_len;
		}
		if (count != tp.reass_count)
			fail("reass_count differs from the queue", (uint32_t)count);
		for (uint32_t i = prefix; i < SPAN; i++)
			if (held[i] != got[i])
				fail(held[i] ? "bytes held that were never accepted"
					     : "accepted bytes lost", i);
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	kfix::enter();
	static bool made = [] {
		if (!eventhandler_lists_initted)
			eventhandler_init(nullptr);
		if (zone_mbuf == nullptr)
			mbuf_init(nullptr);
		selectinit(nullptr);
		tcp_reass_init();
		return true;
	}();
	(void)made;
	int qsize = tcp_reass_qsize;
	{
		Conn c;
		// Three bytes a segment: offset past rcv_nxt (10 bits), FIN (top
		// bit), length (odd, never empty); 0xffff asks only for delivery.
		for (size_t i = 0; i + 3 <= size; i += 3) {
			unsigned word = (unsigned)data[i] << 8 | data[i + 1];
			if (word == 0xffff)
				tcp_reass(&c.tp, nullptr, nullptr, nullptr);
			else
				c.segment(word & 0x3ff, data[i + 2] | 1, (word & 0x8000) != 0);
			c.check();
		}
	}
	if (tcp_reass_qsize != qsize)
		fail("segment count not returned after flush", (uint32_t)tcp_reass_qsize);
	return 0;
}
