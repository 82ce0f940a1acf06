// The filter machine over buffers and mbuf chains, and the validator's
// refusals. Programs compiled by tcpdump are checked against libpcap in
// tests/bpf/bpf_pcap.py.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/filter/bpf.h"
#include "sys/mbuf.h"

namespace {

// A chain over one buffer cut at the given offsets (no allocation).
struct Chain {
	// The m_next pointers point into this vector, so it gets its full size before they are set and
	// must not grow afterwards.
	std::vector<struct mbuf> m;
	Chain(uint8_t *buf, uint32_t len, std::vector<uint32_t> cuts)
	{
		// Cuts are end offsets in rising order, and len closes the last one: {14} with 64 gives
		// mbufs of 14 and 50 bytes.
		cuts.push_back(len);
		m.resize(cuts.size());
		uint32_t at = 0;
		for (size_t i = 0; i < cuts.size(); i++) {
			std::memset(&m[i], 0, sizeof(m[i]));
			m[i].m_data = reinterpret_cast<caddr_t>(buf + at);
			m[i].m_len = (int)(cuts[i] - at);
			m[i].m_next = i + 1 < cuts.size() ? &m[i + 1] : nullptr;
			at = cuts[i];
		}
	}
	// The filter reads this as an mbuf chain when its last argument, the buffer length, is 0; a
	// nonzero length means flat bytes.
	const uint8_t *pkt() const { return reinterpret_cast<const uint8_t *>(&m[0]); }
};

uint8_t frame[64];

void fill()
{
	// Byte i holds 0x10 + i, so a loaded value tells its offset: 0x1c came from byte 12.
	for (int i = 0; i < 64; i++)
		frame[i] = (uint8_t)(0x10 + i);
}

TEST(BpfFilter, ConstantsAndNoProgram)
{
	fill();
	bpf_insn acc96[] = {BPF_STMT(BPF_RET | BPF_K, 96)};
	bpf_insn rej[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
	EXPECT_EQ(bpf_filter(acc96, frame, 64, 64), 96u);
	EXPECT_EQ(bpf_filter(rej, frame, 64, 64), 0u);
	EXPECT_EQ(bpf_filter(nullptr, frame, 64, 64), 0xffffffffu);
}

TEST(BpfFilter, LoadsStraddleMbufs)
{
	fill();
	bpf_insn w12[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 12), BPF_STMT(BPF_RET | BPF_A, 0)};
	bpf_insn h13[] = {BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 13), BPF_STMT(BPF_RET | BPF_A, 0)};
	uint32_t want = (0x1cu << 24) | (0x1du << 16) | (0x1eu << 8) | 0x1fu;
	Chain c(frame, 64, {14});
	EXPECT_EQ(bpf_filter(w12, c.pkt(), 64, 0), want);
	// Spreads the word at 12 over four mbufs, one byte from each, and the halfword at 13 over two.
	Chain c3(frame, 64, {13, 14, 15});
	EXPECT_EQ(bpf_filter(w12, c3.pkt(), 64, 0), want);
	EXPECT_EQ(bpf_filter(h13, c3.pkt(), 64, 0), 0x1d1eu);
	EXPECT_EQ(bpf_filter(w12, frame, 64, 64), want);
	int err = 0;
	// A word at 62 would need bytes up to 65, so the load fails and sets err. The halfword ends at
	// 63, fits, and puts err back to 0.
	EXPECT_EQ(m_xword(&c.m[0], 62, &err), 0u);
	EXPECT_EQ(err, 1);
	EXPECT_EQ(m_xhalf(&c.m[0], 62, &err), 0x4e4fu);
	EXPECT_EQ(err, 0);
}

TEST(BpfFilter, OutOfPacketLoadsReject)
{
	fill();
	Chain c(frame, 20, {14});
	// The packet ends at byte 19, so the small offsets miss by one byte. The huge ones test
	// wraparound: 0xfffffffe + 4 is 2 in 32 bits, and 0xffffffff plus the 1 put in X below is 0,
	// which would look in range.
	struct {
		uint16_t code;
		uint32_t k;
	} cases[] = {
		{BPF_LD | BPF_B | BPF_ABS, 20}, {BPF_LD | BPF_H | BPF_ABS, 19},
		{BPF_LD | BPF_W | BPF_ABS, 17}, {BPF_LD | BPF_W | BPF_ABS, 0xfffffffe},
		{BPF_LD | BPF_B | BPF_IND, 0xffffffff}, {BPF_LDX | BPF_B | BPF_MSH, 20},
	};
	for (auto &t : cases) {
		// Returning 7 needs the load to succeed, so a result of 0 shows that the load itself ended
		// the program.
		bpf_insn p[] = {BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 1), BPF_STMT(t.code, t.k),
				BPF_STMT(BPF_RET | BPF_K, 7)};
		SCOPED_TRACE(t.code);
		EXPECT_EQ(bpf_filter(p, frame, 20, 20), 0u);
		EXPECT_EQ(bpf_filter(p, c.pkt(), 20, 0), 0u);
	}
	bpf_insn last[] = {BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 19), BPF_STMT(BPF_RET | BPF_A, 0)};
	EXPECT_EQ(bpf_filter(last, frame, 20, 20), 0x23u);
	EXPECT_EQ(bpf_filter(last, c.pkt(), 20, 0), 0x23u);
}

TEST(BpfFilter, AluScratchAndDivisionByZero)
{
	fill();
	bpf_insn divx[] = {BPF_STMT(BPF_LD | BPF_W | BPF_IMM, 100), BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 0),
			   BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0), BPF_STMT(BPF_RET | BPF_K, 5)};
	// The divisor sits in X and is known only at run time, so the filter itself has to stop with 0
	// before the return of 5.
	EXPECT_EQ(bpf_filter(divx, frame, 64, 64), 0u);
	// ip header length: (0x1e & 0xf) * 4 = 56; shifts by 33 count 1.
	bpf_insn prog[] = {
		BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 14),     BPF_STMT(BPF_STX, 3),
		BPF_STMT(BPF_LD | BPF_W | BPF_IMM, 3),       BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 33),
		BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),      BPF_STMT(BPF_ST, 15),
		BPF_STMT(BPF_LDX | BPF_W | BPF_MEM, 15),     BPF_STMT(BPF_MISC | BPF_TXA, 0),
		BPF_STMT(BPF_ALU | BPF_NEG, 0),              BPF_STMT(BPF_ALU | BPF_NEG, 0),
		BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, 2),      BPF_STMT(BPF_RET | BPF_A, 0),
	};
	// X is 56, also stored in cell 3. A becomes 3 << 1 = 6, the sum 62 travels through cell 15 and
	// X back to A, the two negations cancel, and taking off 2 leaves 60.
	ASSERT_EQ(bpf_validate(prog, 12), 1);
	EXPECT_EQ(bpf_filter(prog, frame, 64, 64), 56u + 6 - 2);
	bpf_insn len[] = {BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0), BPF_STMT(BPF_RET | BPF_A, 0)};
	EXPECT_EQ(bpf_filter(len, frame, 1514, 64), 1514u);
	bpf_insn bad[] = {BPF_STMT(0xc7, 0), BPF_STMT(BPF_RET | BPF_K, 1)};
	EXPECT_EQ(bpf_filter(bad, frame, 64, 64), 0u);
}

TEST(BpfFilter, JumpsTakeTheirOffsets)
{
	fill();
	// Offsets count from the next instruction. With A at 0x10 the equal test skips return 1, the
	// greater test is false and skips 2, the bit test skips 3 and the plain jump skips 4. A wrong
	// turn shows by its number.
	bpf_insn p[] = {
		BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x10, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, 1),
		BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 0x10, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, 2),
		BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x10, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, 3),
		BPF_STMT(BPF_JMP | BPF_JA, 1),
		BPF_STMT(BPF_RET | BPF_K, 4),
		BPF_STMT(BPF_RET | BPF_K, 5),
	};
	ASSERT_EQ(bpf_validate(p, 10), 1);
	EXPECT_EQ(bpf_filter(p, frame, 64, 64), 5u);
}

TEST(BpfValidate, RefusesMalformedPrograms)
{
	struct Case {
		const char *what;
		std::vector<bpf_insn> prog;
	} cases[] = {
		{"empty", {}},
		{"no final return", {BPF_STMT(BPF_LD | BPF_W | BPF_IMM, 1)}},
		{"ja past the end", {BPF_STMT(BPF_JMP | BPF_JA, 1), BPF_STMT(BPF_RET | BPF_K, 0)}},
		{"jeq true past the end",
		 {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), BPF_STMT(BPF_RET | BPF_K, 0)}},
		{"jgt false past the end",
		 {BPF_JUMP(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 255), BPF_STMT(BPF_RET | BPF_K, 0)}},
		{"jump as last", {BPF_STMT(BPF_RET | BPF_K, 0), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 0)}},
		{"huge ja", {BPF_STMT(BPF_JMP | BPF_JA, 0xffffffff), BPF_STMT(BPF_RET | BPF_K, 0)}},
		{"div by constant 0", {BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(BPF_RET | BPF_K, 0)}},
		{"stx 16", {BPF_STMT(BPF_STX, 16), BPF_STMT(BPF_RET | BPF_K, 0)}},
		{"st 16", {BPF_STMT(BPF_ST, 16), BPF_STMT(BPF_RET | BPF_K, 0)}},
		{"ld mem 16", {BPF_STMT(BPF_LD | BPF_W | BPF_MEM, 16), BPF_STMT(BPF_RET | BPF_K, 0)}},
		{"ldx mem huge", {BPF_STMT(BPF_LDX | BPF_W | BPF_MEM, 0x80000000), BPF_STMT(BPF_RET | BPF_K, 0)}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// data() of an empty vector need not be null, so the empty case passes null itself.
		EXPECT_EQ(bpf_validate(c.prog.empty() ? nullptr : c.prog.data(), (int)c.prog.size()), 0);
	}
	// Values just inside the rules: the last scratch cell, a jump of 0 to the next instruction and
	// a nonzero constant divisor.
	bpf_insn ok[] = {BPF_STMT(BPF_ST, 15), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 0),
			 BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 3), BPF_STMT(BPF_RET | BPF_A, 0)};
	EXPECT_EQ(bpf_validate(ok, 4), 1);
	EXPECT_EQ(bpf_validate(ok, -1), 0);
}

} // namespace
