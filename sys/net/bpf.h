// The classic packet filter's instruction set, the filter machine and the
// capture devices' user interface.
#pragma once

#include <stdint.h>

struct mbuf;

// One instruction: opcode, jump offsets if true and false, constant.
struct bpf_insn {
	uint16_t code;
	uint8_t jt;
	uint8_t jf;
	uint32_t k;
};
static_assert(sizeof(struct bpf_insn) == 8);

// A program as user space passes it to the filter requests.
struct bpf_program {
	uint32_t bf_len;
	struct bpf_insn *bf_insns;
};
static_assert(sizeof(struct bpf_program) == 8);

#define BPF_CLASS(code) ((code) & 0x07)
#define BPF_LD 0x00
#define BPF_LDX 0x01
#define BPF_ST 0x02
#define BPF_STX 0x03
#define BPF_ALU 0x04
#define BPF_JMP 0x05
#define BPF_RET 0x06
#define BPF_MISC 0x07

#define BPF_SIZE(code) ((code) & 0x18)
#define BPF_W 0x00
#define BPF_H 0x08
#define BPF_B 0x10
#define BPF_MODE(code) ((code) & 0xe0)
#define BPF_IMM 0x00
#define BPF_ABS 0x20
#define BPF_IND 0x40
#define BPF_MEM 0x60
#define BPF_LEN 0x80
#define BPF_MSH 0xa0

#define BPF_OP(code) ((code) & 0xf0)
#define BPF_ADD 0x00
#define BPF_SUB 0x10
#define BPF_MUL 0x20
#define BPF_DIV 0x30
#define BPF_OR 0x40
#define BPF_AND 0x50
#define BPF_LSH 0x60
#define BPF_RSH 0x70
#define BPF_NEG 0x80
#define BPF_JA 0x00
#define BPF_JEQ 0x10
#define BPF_JGT 0x20
#define BPF_JGE 0x30
#define BPF_JSET 0x40
#define BPF_SRC(code) ((code) & 0x08)
#define BPF_K 0x00
#define BPF_X 0x08
#define BPF_RVAL(code) ((code) & 0x18)
#define BPF_A 0x10
#define BPF_MISCOP(code) ((code) & 0xf8)
#define BPF_TAX 0x00
#define BPF_TXA 0x80

#define BPF_MEMWORDS 16

#define BPF_STMT(code, k) { (uint16_t)(code), 0, 0, (uint32_t)(k) }
#define BPF_JUMP(code, k, jt, jf) { (uint16_t)(code), (uint8_t)(jt), (uint8_t)(jf), (uint32_t)(k) }

extern "C" {
// Bytes of the packet to accept (0 rejects). buflen 0: pkt is an mbuf chain.
uint32_t bpf_filter(const struct bpf_insn *pc, const uint8_t *pkt, uint32_t wirelen,
		    uint32_t buflen);
int bpf_validate(const struct bpf_insn *f, int len);
uint32_t m_xword(const struct mbuf *m, uint32_t k, int *err);
uint32_t m_xhalf(const struct mbuf *m, uint32_t k, int *err);
}
