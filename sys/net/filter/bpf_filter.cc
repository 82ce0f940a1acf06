// The classic packet filter machine and its validator.

#include "net/filter/bpf.h"

#include "sys/mbuf.h"

namespace {

// The mbuf holding byte k of the chain, and k made relative to it.
const struct mbuf *m_seek(const struct mbuf *m, uint32_t *k)
{
	// An offset equal to m_len belongs to the next mbuf, and the same test steps over empty mbufs.
	while (m != nullptr && *k >= (uint32_t)m->m_len) {
		*k -= (uint32_t)m->m_len;
		m = m->m_next;
	}
	return m;
}

// Big-endian value of n bytes at k of the chain; err set when it ends first.
uint32_t m_xbytes(const struct mbuf *m, uint32_t k, int n, int *err)
{
	uint32_t v = 0;
	m = m_seek(m, &k);
	for (int i = 0; i < n; i++) {
		// Repeated for each byte because a value may straddle mbufs. Four bytes at offset 98 of a
		// 100-byte mbuf take two bytes there; then k is 100, becomes 0, and reading goes on in the
		// next mbuf.
		while (m != nullptr && k >= (uint32_t)m->m_len) {
			k -= (uint32_t)m->m_len;
			m = m->m_next;
		}
		if (m == nullptr) {
			*err = 1;
			return 0;
		}
		v = (v << 8) | mtod(m, const uint8_t *)[k++];
	}
	*err = 0;
	return v;
}

// Where the program reads its packet from.
struct bpf_pkt {
	const uint8_t *buf;
	uint32_t wirelen;
	uint32_t buflen; // 0: buf is an mbuf chain
};

// n bytes at k, big-endian; false when they are not all in the packet.
inline bool pkt_load(const bpf_pkt &p, uint32_t k, int n, uint32_t *v)
{
	if (p.buflen == 0) {
		int err;
		*v = m_xbytes(reinterpret_cast<const struct mbuf *>(p.buf), k, n, &err);
		return err == 0;
	}
	// Written as a subtraction because k + n could wrap: k = 0xfffffffe with n = 4 would sum to 2
	// and pass. The first test keeps the subtraction from going below zero.
	if (k > p.buflen || (uint32_t)n > p.buflen - k)
		return false;
	const uint8_t *q = p.buf + k;
	if (n == 4)
		*v = (uint32_t)q[0] << 24 | (uint32_t)q[1] << 16 | (uint32_t)q[2] << 8 | q[3];
	else if (n == 2)
		*v = (uint32_t)q[0] << 8 | q[1];
	else
		*v = q[0];
	return true;
}

int size_bytes(uint16_t code)
{
	switch (BPF_SIZE(code)) {
	case BPF_W:
		return 4;
	case BPF_H:
		return 2;
	case BPF_B:
		return 1;
	}
	// The remaining size pattern, 0x18, names no width; do_ld rejects the packet on 0.
	return 0;
}

struct bpf_state {
	uint32_t a, x;
	uint32_t mem[BPF_MEMWORDS];
};

// A load into A; false rejects the packet.
bool do_ld(bpf_state &s, const bpf_insn *pc, const bpf_pkt &p)
{
	int n = size_bytes(pc->code);
	switch (BPF_MODE(pc->code)) {
	case BPF_ABS:
		return n != 0 && pkt_load(p, pc->k, n, &s.a);
	case BPF_IND: {
		// X = 0xfffffffc plus k = 8 wraps to 4, which is below X, so the load fails instead of
		// reading near the packet's start.
		uint32_t k = s.x + pc->k;
		if (n == 0 || k < s.x) // the sum wrapped
			return false;
		return pkt_load(p, k, n, &s.a);
	}
	case BPF_LEN:
		if (BPF_SIZE(pc->code) != BPF_W)
			return false;
		// The wire length, which may exceed the bytes present; a load at an offset below it can
		// still fail.
		s.a = p.wirelen;
		return true;
	case BPF_IMM:
		if (BPF_SIZE(pc->code) != BPF_W)
			return false;
		s.a = pc->k;
		return true;
	case BPF_MEM:
		if (BPF_SIZE(pc->code) != BPF_W || pc->k >= BPF_MEMWORDS)
			return false;
		s.a = s.mem[pc->k];
		return true;
	}
	return false;
}

bool do_ldx(bpf_state &s, const bpf_insn *pc, const bpf_pkt &p)
{
	uint32_t v;
	// Matches whole codes, so any other mix of size and mode is rejected.
	switch (pc->code) {
	case BPF_LDX | BPF_W | BPF_IMM:
		s.x = pc->k;
		return true;
	case BPF_LDX | BPF_W | BPF_MEM:
		if (pc->k >= BPF_MEMWORDS)
			return false;
		s.x = s.mem[pc->k];
		return true;
	case BPF_LDX | BPF_W | BPF_LEN:
		s.x = p.wirelen;
		return true;
	case BPF_LDX | BPF_B | BPF_MSH:
		if (!pkt_load(p, pc->k, 1, &v))
			return false;
		// Turns the low nibble, counted in 4-byte words, into bytes. For an IPv4 header starting
		// with 0x45 this gives 5 * 4 = 20.
		s.x = (v & 0xf) << 2;
		return true;
	}
	return false;
}

// An ALU operation; false for division by zero or an unknown operation.
bool do_alu(bpf_state &s, uint16_t code, uint32_t k)
{
	uint32_t v = BPF_SRC(code) == BPF_X ? s.x : k;
	switch (BPF_OP(code)) {
	case BPF_ADD:
		s.a += v;
		return true;
	case BPF_SUB:
		s.a -= v;
		return true;
	case BPF_MUL:
		s.a *= v;
		return true;
	case BPF_DIV:
		// The validator refuses only a constant zero divisor; a zero in X shows up here, at run
		// time.
		if (v == 0)
			return false;
		s.a /= v;
		return true;
	case BPF_OR:
		s.a |= v;
		return true;
	case BPF_AND:
		s.a &= v;
		return true;
	case BPF_LSH:
		// Shifting a 32-bit value by 32 or more is undefined in C++, so only the low five bits
		// count: a shift of 33 acts as 1.
		s.a <<= (v & 31);
		return true;
	case BPF_RSH:
		s.a >>= (v & 31);
		return true;
	case BPF_NEG:
		if (BPF_SRC(code) != BPF_K)
			return false;
		s.a = -s.a;
		return true;
	}
	return false;
}

// The next instruction's offset from pc + 1, or -1 for an unknown jump.
int64_t do_jmp(const bpf_state &s, const bpf_insn *pc)
{
	uint32_t v = BPF_SRC(pc->code) == BPF_X ? s.x : pc->k;
	bool t;
	switch (BPF_OP(pc->code)) {
	case BPF_JA:
		if (BPF_SRC(pc->code) != BPF_K)
			return -1;
		// The 64-bit return type keeps a k of 0x80000000 or more positive, apart from the -1 that
		// marks an unknown jump.
		return pc->k;
	case BPF_JEQ:
		t = s.a == v;
		break;
	case BPF_JGT:
		t = s.a > v;
		break;
	case BPF_JGE:
		t = s.a >= v;
		break;
	case BPF_JSET:
		t = (s.a & v) != 0;
		break;
	default:
		return -1;
	}
	return t ? pc->jt : pc->jf;
}

bool is_mem_access(uint16_t code)
{
	switch (BPF_CLASS(code)) {
	case BPF_LD:
	case BPF_LDX:
		return BPF_MODE(code) == BPF_MEM;
	case BPF_ST:
	case BPF_STX:
		return true;
	}
	return false;
}

} // namespace

extern "C" {

uint32_t m_xword(const struct mbuf *m, uint32_t k, int *err)
{
	return m_xbytes(m, k, 4, err);
}

uint32_t m_xhalf(const struct mbuf *m, uint32_t k, int *err)
{
	return m_xbytes(m, k, 2, err);
}

uint32_t bpf_filter(const struct bpf_insn *pc, const uint8_t *pkt, uint32_t wirelen,
		    uint32_t buflen)
{
	// No program means no filtering: the largest length accepts the whole packet.
	if (pc == nullptr)
		return 0xffffffffu;
	bpf_pkt p{pkt, wirelen, buflen};
	// A, X and the scratch words start at zero, so a program that loads a word before storing it
	// gets 0, not stale stack data.
	bpf_state s{};
	for (;; pc++) {
		switch (BPF_CLASS(pc->code)) {
		case BPF_RET:
			if (pc->code == (BPF_RET | BPF_K))
				return pc->k;
			if (pc->code == (BPF_RET | BPF_A))
				return s.a;
			return 0;
		case BPF_LD:
			if (!do_ld(s, pc, p))
				return 0;
			break;
		case BPF_LDX:
			if (!do_ldx(s, pc, p))
				return 0;
			break;
		case BPF_ST:
		case BPF_STX:
			if (pc->code != BPF_ST && pc->code != BPF_STX)
				return 0;
			if (pc->k >= BPF_MEMWORDS)
				return 0;
			s.mem[pc->k] = pc->code == BPF_ST ? s.a : s.x;
			break;
		case BPF_ALU:
			if (!do_alu(s, pc->code, pc->k))
				return 0;
			break;
		case BPF_JMP: {
			int64_t off = do_jmp(s, pc);
			if (off < 0)
				return 0;
			// The loop's own pc++ supplies the "+ 1", so an offset of 0 runs the next instruction.
			pc += off;
			break;
		}
		case BPF_MISC:
			if (pc->code == (BPF_MISC | BPF_TAX))
				s.x = s.a;
			else if (pc->code == (BPF_MISC | BPF_TXA))
				s.a = s.x;
			else
				return 0;
			break;
		}
	}
}

// Returns 1 for a program bpf_filter can run without leaving the array or its scratch memory, else
// 0. Unknown operations may pass here, since the machine rejects the packet when it meets one.
int bpf_validate(const struct bpf_insn *f, int len)
{
	if (f == nullptr || len < 1)
		return 0;
	uint32_t n = (uint32_t)len;
	for (uint32_t i = 0; i < n; i++) {
		const bpf_insn *p = &f[i];
		if (BPF_CLASS(p->code) == BPF_JMP) {
			uint32_t from = i + 1;
			if (from >= n)
				return 0;
			if (BPF_OP(p->code) == BPF_JA) {
				// from < n holds here, so n - from cannot wrap. With n = 4 and a jump at 1, from
				// is 2 and only offsets 0 and 1 stay inside.
				if (p->k >= n - from)
					return 0;
			} else if (p->jt >= n - from || p->jf >= n - from) {
				return 0;
			}
		}
		if (is_mem_access(p->code) && p->k >= BPF_MEMWORDS)
			return 0;
		if (BPF_CLASS(p->code) == BPF_ALU && BPF_OP(p->code) == BPF_DIV &&
		    BPF_SRC(p->code) == BPF_K && p->k == 0)
			return 0;
	}
	// As jumps only go forward and stay inside, every path that has not returned earlier reaches
	// this last instruction; it must be a return, or the machine would run past the end.
	return BPF_CLASS(f[n - 1].code) == BPF_RET;
}

} // extern "C"
