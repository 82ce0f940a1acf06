// The classic packet filter's instruction set, the filter machine and the
// capture devices' user interface.
#pragma once

#include <stdint.h>

// Fixes the binary layout that the kernel and capture programs share: filter instructions,
// captured records and numbered requests. A filter arrives as an array of bpf_insn and has to pass
// bpf_validate before bpf_filter runs it, because bpf_filter gets no program length and relies on
// a return ending every path. The size of a request's argument is part of its number, so a struct
// that changes size no longer fits its request; static_asserts pin several of these sizes.
struct mbuf;

// One instruction: opcode, jump offsets if true and false, constant.
struct bpf_insn {
	uint16_t code;
	// Both offsets count from the following instruction, so 0 falls through. Being unsigned, they
	// can never lead backwards.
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
// With 4-byte pointers this is the 8-byte argument length that BIOCSETF and BIOCSETWF encode.
static_assert(sizeof(void *) != 4 || sizeof(struct bpf_program) == 8);

// The low three bits pick the class, which decides how the other bits are read. Code 0x28 is
// BPF_LD (0x00) with size BPF_H (0x08) and mode BPF_ABS (0x20).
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

// ALU and jump operations reuse the same values, so the class must be known first: 0x10 is BPF_SUB
// under BPF_ALU but BPF_JEQ under BPF_JMP.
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

// The casts allow wider or negative arguments in a braced initializer without a narrowing error.
// Jump offsets must stay within 255, since 256 would be cut to 0.
#define BPF_STMT(code, k) { (uint16_t)(code), 0, 0, (uint32_t)(k) }
#define BPF_JUMP(code, k, jt, jf) { (uint16_t)(code), (uint8_t)(jt), (uint8_t)(jf), (uint32_t)(k) }

extern "C" {
// Bytes of the packet to accept (0 rejects). buflen 0: pkt is an mbuf chain.
uint32_t bpf_filter(const struct bpf_insn *pc, const uint8_t *pkt, uint32_t wirelen,
		    uint32_t buflen);
int bpf_validate(const struct bpf_insn *f, int len);
// A failed read also returns 0, so callers must test err (1 on failure, 0 on success) and not the
// value.
uint32_t m_xword(const struct mbuf *m, uint32_t k, int *err);
uint32_t m_xhalf(const struct mbuf *m, uint32_t k, int *err);
}

// Capture devices.

// A captured record's header in a read buffer (records start 8-aligned).
struct bpf_hdr {
	uint32_t bh_sec;
	uint32_t bh_usec;
	uint32_t bh_caplen;   // bytes stored after the header
	uint32_t bh_datalen;  // length of the captured chain
	uint16_t bh_hdrlen;   // the capture point's header length
};
// The fields end at byte 18; 4-byte alignment pads the struct to 20.
static_assert(sizeof(struct bpf_hdr) == 20);
static_assert(__builtin_offsetof(struct bpf_hdr, bh_hdrlen) == 16);
// Rounds up to a multiple of 8: 81 becomes 88, and 88 stays 88.
#define BPF_WORDALIGN(x) (((x) + 7u) & ~7u)

struct bpf_stat {
	uint32_t bs_recv;
	uint32_t bs_drop;
};
struct bpf_version {
	uint16_t bv_major;
	uint16_t bv_minor;
};
struct bpf_dltlist {
	uint32_t bfl_len;
	uint32_t *bfl_list;
};
static_assert(sizeof(struct bpf_dltlist) == 8 || sizeof(void *) != 4);
// The interface request the bind and name requests carry.
struct bpf_ifreq {
	char ifr_name[60];
	uint8_t ifr_data[16];
};
static_assert(sizeof(struct bpf_ifreq) == 76);
struct bpf_timeval32 {
	int32_t tv_sec;
	int32_t tv_usec;
};

// Packs direction, argument length, the letter 'B' and the request number. BIOCSETIF is 0x80000000
// | 76 << 16 | 0x42 << 8 | 108 = 0x804c426c. BIOCGBLEN and BIOCSBLEN share number 102 and differ
// only in the direction bits.
#define BPF_IOC(dir, n, len) ((uint32_t)(dir) | ((uint32_t)(len) << 16) | ('B' << 8) | (n))
#define BPF_IOC_OUT 0x40000000u
#define BPF_IOC_IN 0x80000000u
#define BPF_IOC_VOID 0x20000000u
#define BIOCGBLEN BPF_IOC(BPF_IOC_OUT, 102, 4)
#define BIOCSBLEN BPF_IOC(BPF_IOC_IN | BPF_IOC_OUT, 102, 4)
#define BIOCSETF BPF_IOC(BPF_IOC_IN, 103, 8)
#define BIOCFLUSH BPF_IOC(BPF_IOC_VOID, 104, 0)
#define BIOCPROMISC BPF_IOC(BPF_IOC_VOID, 105, 0)
#define BIOCGDLT BPF_IOC(BPF_IOC_OUT, 106, 4)
#define BIOCGETIF BPF_IOC(BPF_IOC_OUT, 107, 76)
#define BIOCSETIF BPF_IOC(BPF_IOC_IN, 108, 76)
#define BIOCSRTIMEOUT BPF_IOC(BPF_IOC_IN, 109, 8)
#define BIOCGRTIMEOUT BPF_IOC(BPF_IOC_OUT, 110, 8)
#define BIOCGSTATS BPF_IOC(BPF_IOC_OUT, 111, 8)
#define BIOCIMMEDIATE BPF_IOC(BPF_IOC_IN, 112, 4)
#define BIOCVERSION BPF_IOC(BPF_IOC_OUT, 113, 4)
#define BIOCGRSIG BPF_IOC(BPF_IOC_OUT, 114, 4)
#define BIOCSRSIG BPF_IOC(BPF_IOC_IN, 115, 4)
#define BIOCGHDRCMPLT BPF_IOC(BPF_IOC_OUT, 116, 4)
#define BIOCSHDRCMPLT BPF_IOC(BPF_IOC_IN, 117, 4)
#define BIOCGSEESENT BPF_IOC(BPF_IOC_OUT, 118, 4)
#define BIOCSSEESENT BPF_IOC(BPF_IOC_IN, 119, 4)
#define BIOCSDLT BPF_IOC(BPF_IOC_IN, 120, 4)
#define BIOCGDLTLIST BPF_IOC(BPF_IOC_IN | BPF_IOC_OUT, 121, 8)
#define BIOCLOCK BPF_IOC(BPF_IOC_VOID, 122, 0)
#define BIOCSETWF BPF_IOC(BPF_IOC_IN, 123, 8)
static_assert(BIOCSETIF == 0x804c426c && BIOCGBLEN == 0x40044266 && BIOCSBLEN == 0xc0044266);
static_assert(BIOCFLUSH == 0x20004268 && BIOCGDLTLIST == 0xc0084279);

// The capture-extension header in front of every packet bpf_mtap stores.
#define BPF_EXT_MAGIC "MGC"
#define BPF_EXT_HDRLEN 6
#define BPF_EXT_ITEMS_MAX 64
#define BPF_EXT_F_ITEMS 0x80
#define BPF_DIR_IN 0x01
#define BPF_DIR_LOCAL 0x02

// The record net.bpf.stats returns per bound descriptor.
struct xbpf_d {
	uint8_t bd_promisc;
	uint8_t bd_immediate;
	// Together with bd_zero2 this names the bytes that would otherwise be implicit padding, so a
	// writer can clear them by field. The offsets add up as 4 + 11 * 4 = 48, + 60 = 108, + 19 + 1
	// = 128.
	uint16_t bd_zero;
	uint32_t bd_hdrcmplt;
	uint32_t bd_seesent;
	uint32_t bd_async;
	uint32_t bd_rcount;
	uint32_t bd_dcount;
	uint32_t bd_fcount;
	uint32_t bd_sig;
	uint32_t bd_slen;
	uint32_t bd_hlen;
	uint32_t bd_bufsize;
	uint32_t bd_pid;
	char bd_ifname[60];
	char bd_pcomm[19];
	uint8_t bd_zero2;
	uint32_t bd_locked;
};
static_assert(sizeof(struct xbpf_d) == 132);
static_assert(__builtin_offsetof(struct xbpf_d, bd_ifname) == 48);
static_assert(__builtin_offsetof(struct xbpf_d, bd_pcomm) == 108);
static_assert(__builtin_offsetof(struct xbpf_d, bd_locked) == 128);

struct ifd;
struct ifl;
extern "C" {
void bpf_iflmtap(struct ifl *ifl, struct mbuf *m, int dir);
void bpf_ifdmtap(struct ifd *ifd, struct mbuf *m, int dir);
void bpf_ifltap(struct ifl *ifl, const uint8_t *pkt, uint32_t len);
void bpf_ifdtap(struct ifd *ifd, const uint8_t *pkt, uint32_t len);
void bpfifldetach(struct ifl *ifl);
void bpfifddetach(struct ifd *ifd);
void bpfifdchange(struct ifd *ifd);
}
