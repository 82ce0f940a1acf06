// Firewall filter images: byte order, section checks and the one forward
// pass over the code that proves every read stays in the key, every
// branch lands on an instruction start and every path ends in a terminal.
// The interpreter checks nothing of this at run time.

#include "net/filter/dfw.h"

#include "dev/qvthost/qvthost.h"
#include "sys/malloc.h"
#include "sys/systm.h"

uint32_t dfw_stats[DFWS_COUNT];

namespace {

// Marks, one u16 per code word: bits 14-15 the kind of mark.
constexpr uint16_t MK_TYPE = 0xc000, MK_INSN = 0x4000, MK_DIRT = 0x8000, MK_JT = 0xc000;
// Instruction start: bits 0-7 the largest data offset any path brings.
// Jtree node: bits 0-8 bit position, 9-10 kind, bit 11 also a branch target.
constexpr uint16_t MK_JT_BRANCHED = 0x800;

inline uint16_t mk_type(uint16_t m) { return m & MK_TYPE; }
inline uint32_t jt_bit(uint16_t m) { return m & 0x1ff; }
inline uint32_t jt_kind(uint16_t m) { return (m >> 9) & 3; }

inline uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }

// In-place conversions of fields at byte offsets (the image is unaligned).
void swap32_at(void *base, size_t off)
{
	uint8_t *p = static_cast<uint8_t *>(base) + off;
	uint32_t v;
	memcpy(&v, p, 4);
	v = bswap32(v);
	memcpy(p, &v, 4);
}

void swap64_at(void *base, size_t off)
{
	uint8_t *p = static_cast<uint8_t *>(base) + off;
	uint64_t v;
	memcpy(&v, p, 8);
	v = __builtin_bswap64(v);
	memcpy(p, &v, 8);
}

struct pass {
	dfw_word *code;
	uint32_t n;            // code words
	uint16_t *marks;
	uint8_t *depth;        // kind-1 nodes above each jtree node
	uint32_t keylen;
	uint32_t ndir;
	bool swapped;
	bool ft;               // the previous word falls through
	uint32_t ft_off;
	uint32_t budget;       // key bits the current jtree region may test
	uint32_t wlimit;       // key words it may load
	int64_t region_end;    // position of the last jtree root
	uint32_t region_root;
	int64_t region_max;    // last node position marked in the region
};

inline int fail(int stat)
{
	if (stat >= 0)
		dfw_stats[stat]++;
	return 22;
}

// Mark a branch target as an instruction start with data offset off.
int mark_target(pass &p, uint64_t t, uint32_t off)
{
	if (t >= p.n)
		return fail(DFWS_BRANCH_TOO_FAR);
	uint16_t &m = p.marks[t];
	switch (mk_type(m)) {
	case 0:
		m = uint16_t(MK_INSN | off);
		return 0;
	case MK_INSN:
		if ((m & 0xff) < off)
			m = uint16_t(MK_INSN | off);
		return 0;
	case MK_DIRT:
		return 0;
	default:
		// Only a leaf header reads as an instruction.
		if (jt_kind(m) != 2)
			return fail(DFWS_BRANCH_INTO_JTREE);
		m |= MK_JT_BRANCHED;
		return 0;
	}
}

// Mark a jtree node reached through a descriptor (or a jtree root).
int mark_node(pass &p, uint64_t t, uint32_t bit, uint32_t kind, uint32_t depth)
{
	if (t >= p.n)
		return fail(DFWS_BRANCH_TOO_FAR);
	if (depth > DFW_JTREE_DEPTH)
		return fail(DFWS_BAD_JTREE_POINTER);
	uint16_t &m = p.marks[t];
	uint16_t nm = uint16_t(MK_JT | (kind << 9) | bit);
	switch (mk_type(m)) {
	case 0:
		m = nm;
		break;
	case MK_JT:
		// One word read as two kinds of node would escape the checks.
		if (jt_kind(m) != kind)
			return fail(DFWS_BAD_JTREE_POINTER);
		if (jt_bit(m) < bit)
			m = uint16_t((m & MK_JT_BRANCHED) | nm);
		break;
	case MK_INSN:
		if (kind != 2)
			return fail(DFWS_BRANCH_INTO_JTREE);
		m = uint16_t(nm | MK_JT_BRANCHED);
		break;
	default:
		return fail(DFWS_BRANCH_INTO_JTREE);
	}
	if (p.depth[t] < depth)
		p.depth[t] = uint8_t(depth);
	if (int64_t(t) > p.region_max)
		p.region_max = int64_t(t);
	return 0;
}

inline uint32_t word(pass &p, uint32_t i)
{
	return p.code[i];
}

// Operand words of a test: inside the code and not the start of anything.
int check_operands(pass &p, uint32_t i, uint32_t words, int stat)
{
	for (uint32_t k = 1; k < words; k++) {
		if (i + k >= p.n)
			return fail(DFWS_TRUNCATED);
		if (p.marks[i + k] != 0)
			return fail(stat);
	}
	return 0;
}

// Tests 1, 2, 3, 5, 6, 7.
int do_test(pass &p, uint32_t i, uint32_t w, uint32_t in_off, uint32_t *adv)
{
	static const uint8_t words[8] = {0, 1, 1, 2, 0, 1, 2, 3};
	static const uint8_t width[8] = {0, 1, 2, 4, 0, 1, 2, 4};
	uint32_t op = w & 7, off, skip;
	switch (op) {
	case 1: off = (w >> 6) & 0x3f; skip = (w >> 12) & 0xfff; break;
	case 2: off = in_off; skip = (w >> 6) & 0x3ff; break;
	case 5: off = in_off; skip = (w >> 6) & 0x3ff; break;
	default: off = (w >> 6) & 0x3f; skip = w >> 12; break;
	}
	if (off + width[op] > p.keylen)
		return fail(DFWS_BAD_DATA_OFFSET);
	if (int e = check_operands(p, i, words[op], op == 7 ? DFWS_BAD_BRANCH : -1))
		return e;
	uint64_t next = uint64_t(i) + words[op];
	if (int e = mark_target(p, next + skip, off))
		return e;
	p.ft = true;
	p.ft_off = off;
	*adv = words[op];
	return 0;
}

int do_jtree_insn(pass &p, uint32_t i, uint32_t w)
{
	uint32_t off = (w >> 4) & 0x3f;
	if (off >= p.keylen)
		return fail(DFWS_BAD_DATA_OFFSET);
	uint32_t bit = (w >> 10) & 0x1ff, kind = (w >> 19) & 3;
	uint64_t root = uint64_t(i) + 1 + (w >> 21);
	uint32_t budget = (p.keylen - off) * 8, wl = (DFW_KEY_BUF - off) / 4;
	if (root >= p.n)
		return fail(DFWS_BRANCH_TOO_FAR);
	if (bit != 0x1ff) {
		if (int64_t(i) < p.region_end) {
			if (root != p.region_root)
				return fail(DFWS_JTREE_INTERLEAVED);
			budget = budget < p.budget ? budget : p.budget;
			wl = wl < p.wlimit ? wl : p.wlimit;
		}
		if (int e = mark_node(p, root, bit, kind, kind == 1 ? 1 : 0))
			return e;
		p.region_end = int64_t(root);
		p.region_root = uint32_t(root);
	}
	p.budget = budget;
	p.wlimit = wl;
	p.ft = true;
	p.ft_off = off;
	return 0;
}

// One word that starts an instruction; *adv words are consumed.
int do_insn(pass &p, uint32_t i, uint32_t in_off, uint32_t *adv)
{
	if (int64_t(i) > p.region_end) {
		// A tree's nodes lie before the code that follows it.
		if (p.region_max > int64_t(i))
			return fail(DFWS_JTREE_INTERLEAVED);
		p.budget = 0;
		p.wlimit = 0;
	}
	uint32_t w = word(p, i);
	*adv = 1;
	switch (w & 7) {
	case 0:
		if (w & 8)
			return fail(DFWS_NOREF_TERMINATION);  // not named by the directory
		if ((w >> 10) == 0) {
			p.ft = true;
			p.ft_off = (w >> 4) & 0x3f;
			return 0;
		}
		p.ft = false;
		return mark_target(p, uint64_t(i) + 1 + (w >> 10), (w >> 4) & 0x3f);
	case 4:
		if (w & 8)
			return do_jtree_insn(p, i, w);
		if (w & 0x30)
			return fail(DFWS_NOREF_TERMINATION);
		p.code[i] = 4;
		p.ft = false;
		return 0;
	default:
		return do_test(p, i, w, in_off, adv);
	}
}

// A leaf at word i with prefix length bits.
int do_leaf(pass &p, uint32_t i, uint32_t bits, bool branched, uint32_t *adv)
{
	if (bits > p.budget || (bits + 31) / 32 > p.wlimit)
		return fail(DFWS_BAD_JTREE_BIT);
	uint32_t h = word(p, i);
	if (h & 3)
		return fail(DFWS_JTREE_BAD_NEXTHOP);
	switch ((h >> 2) & 3) {
	case 0:
		if (int e = mark_target(p, uint64_t(i) + 1 + (h >> 10), (h >> 4) & 0x3f))
			return e;
		break;
	case 1:
		if (h & 0x30)
			return fail(DFWS_NOREF_TERMINATION);
		p.code[i] = 4;
		break;
	case 2:
		if ((h >> 10) >= p.ndir || h != (((h >> 10) << 10) | 8))
			return fail(DFWS_NOREF_TERMINATION);
		break;
	case 3:
		// As an instruction this word would be a jtree lookup.
		if (branched)
			return fail(DFWS_BRANCH_INTO_JTREE);
		break;
	}
	uint32_t nw = (bits + 31) / 32;
	for (uint32_t k = 1; k <= nw; k++) {
		if (uint64_t(i) + k >= p.n)
			return fail(DFWS_TRUNCATED);
		if (p.marks[i + k] != 0)
			return fail(DFWS_JTREE_MISALIGN);
	}
	*adv = 1 + nw;
	if (nw % 2 == 0 && uint64_t(i) + 1 + nw < p.n && p.marks[i + 1 + nw] == 0)
		*adv += 1;
	p.ft = false;
	return 0;
}

int do_node(pass &p, uint32_t i, uint16_t m, uint32_t *adv)
{
	uint32_t bit = jt_bit(m), kind = jt_kind(m);
	if (kind == 2)
		return do_leaf(p, i, bit, (m & MK_JT_BRANCHED) != 0, adv);
	if (bit >= p.budget || bit / 32 + 1 > p.wlimit)
		return fail(DFWS_BAD_JTREE_BIT);
	uint32_t nd = kind == 3 ? 4 : 2;
	if (uint64_t(i) + nd > p.n)
		return fail(DFWS_TRUNCATED);
	for (uint32_t k = 0; k < nd; k++) {
		if (k > 0 && p.marks[i + k] != 0)
			return fail(DFWS_JTREE_MISALIGN);
		uint32_t d = word(p, i + k);
		uint32_t cbit = d & 0x1ff, ckind = (d >> 9) & 3;
		if (cbit == 0x1ff) {
			if (kind == 0)
				return fail(DFWS_BAD_JTREE_POINTER);
			continue;
		}
		uint32_t dep = p.depth[i] + (ckind == 1 ? 1 : 0);
		if (int e = mark_node(p, uint64_t(i) + k + 1 + (d >> 11), cbit, ckind, dep))
			return e;
	}
	if (kind != 1) {
		*adv = nd;
		p.ft = false;
		return 0;
	}
	if (uint64_t(i) + 2 >= p.n)
		return fail(DFWS_TRUNCATED);
	if (p.marks[i + 2] != 0)
		return fail(DFWS_JTREE_MISALIGN);
	uint32_t la;
	if (int e = do_leaf(p, i + 2, bit, false, &la))
		return e;
	*adv = 2 + la;
	return 0;
}

int code_pass(pass &p)
{
	for (uint32_t i = 0; i < p.n;) {
		uint16_t m = p.marks[i];
		if (!p.ft && m == 0)
			return fail(DFWS_INS_UNREACHED);
		if (p.ft && mk_type(m) == MK_JT)
			return fail(DFWS_JTREE_SEQUENTIAL);
		uint32_t adv = 1;
		int e = 0;
		switch (mk_type(m)) {
		case MK_DIRT:
			p.ft = false;
			break;
		case MK_JT:
			e = do_node(p, i, m, &adv);
			break;
		default: {
			uint32_t off = mk_type(m) == MK_INSN ? (m & 0xff) : 0;
			if (p.ft && p.ft_off > off)
				off = p.ft_off;
			e = do_insn(p, i, off, &adv);
		}
		}
		if (e)
			return e;
		i += adv;
	}
	return p.ft ? fail(DFWS_TRUNCATED) : 0;
}

// Step 2: recognise the byte order; convert the header.
int header_order(dfw_program_header *h, bool *swapped)
{
	*swapped = false;
	if (h->dph_magic == DFW_MAGIC)
		return 0;
	if (h->dph_magic != DFW_MAGIC_SWAPPED)
		return fail(DFWS_BAD_MAGIC);
	h->dph_magic = DFW_MAGIC;
	static const uint16_t offs[] = {284, 288, 300, 292, 296, 304, 308, 312, 316, 320, 328, 332};
	for (uint16_t o : offs)
		swap32_at(h, o);
	*swapped = true;
	return 0;
}

int check_sections(uint32_t size, const dfw_program_header *h)
{
	if (dfw_image_size(h) != size)
		return fail(DFWS_BAD_SIZE);
	if (h->dph_flags & DPH_FLAG_SHORT) {
		// The short layout holds no other section.
		if (h->dph_dir_len | h->dph_op300_len | h->dph_cnt_len | h->dph_pol_len |
		    h->dph_op312_len | h->dph_entry_len | h->dph_op320_len | h->dph_trailer_len)
			return fail(DFWS_BAD_SEGSIZE);
	}
	if (h->dph_dir_len % DFW_DIR_LEN || h->dph_ri_len % DFW_RI_LEN ||
	    h->dph_cnt_len % DFW_CNT_LEN || h->dph_pol_len % DFW_POL_LEN || h->dph_code_len % 4 ||
	    h->dph_trailer_len % 4 || h->dph_entry_len % 4)
		return fail(DFWS_BAD_SEGSIZE);
	if (h->dph_code_len == 0)
		return fail(DFWS_NO_TEXT);
	return 0;
}

int check_directory(pass &p, dfw_program_header *h)
{
	dfw_dir_entry *d = dfw_dir(h);
	uint32_t nc = dfw_ncounters(h), np = dfw_npolicers(h);
	for (uint32_t i = 0; i < p.ndir; i++) {
		dfw_dir_entry &e = d[i];
		if (p.swapped)
			for (size_t o = 8; o <= 44; o += 4)
				swap32_at(&e, o);
		if (e.de_action > DFW_A_MAX)
			return fail(DFWS_BAD_ACTION);
		if ((e.de_flags & DFW_T_COUNT) && e.de_counter >= nc)
			return fail(DFWS_BAD_COUNTER);
		if ((e.de_flags & DFW_T_POLICE) && e.de_policer >= np)
			return fail(DFWS_BAD_POLICER);
		if (e.de_action == DFW_A_INSTANCE && e.de_ri >= h->dph_ri_len / DFW_RI_LEN)
			return fail(DFWS_BAD_DIRECTORY_OFFSET);
		uint32_t t = e.de_code_off / 4;
		if (t >= p.n)
			return fail(DFWS_BAD_DIRECTORY_OFFSET);
		uint32_t w = p.swapped ? bswap32(p.code[t]) : p.code[t];
		if ((w & 0xf) != 4 && (w & 0xf) != 8)
			return fail(DFWS_BAD_TERMINATION);
		w = (i << 10) | 8;
		p.code[t] = p.swapped ? bswap32(w) : w;
		if (p.marks[t] != 0)
			return fail(DFWS_MULTIPLE_REFERENCE);
		p.marks[t] = MK_DIRT;
	}
	// Where a next term may begin: an instruction start in the code.
	for (uint32_t i = 0; i < p.ndir; i++)
		if (d[i].de_action == DFW_A_NEXT_TERM)
			if (int e = mark_target(p, d[i].de_next_term, 0))
				return e;
	return 0;
}

void clear_tables(pass &p, dfw_program_header *h)
{
	dfw_counter_entry *c = dfw_counters(h);
	for (uint32_t i = 0; i < dfw_ncounters(h); i++)
		c[i].ce_packets = c[i].ce_bytes = c[i].ce_w140 = 0;
	if (!p.swapped)
		return;
	dfw_policer_entry *pe = dfw_policers(h);
	for (uint32_t i = 0; i < dfw_npolicers(h); i++) {
		swap64_at(&pe[i], 0);
		swap64_at(&pe[i], 8);
		swap32_at(&pe[i], 16);
	}
}

int mark_entries(pass &p, dfw_program_header *h)
{
	mark_target(p, 0, 0);
	if (h->dph_entry_len <= 7)
		return 0;
	auto *el = reinterpret_cast<dfw_word *>(reinterpret_cast<uint8_t *>(dfw_policers(h)) +
						h->dph_pol_len + h->dph_op312_len + h->dph_op300_len);
	for (uint32_t i = 0; i < h->dph_entry_len / 4; i++) {
		if (p.swapped)
			el[i] = bswap32(el[i]);
		if (int e = mark_target(p, el[i], 0))
			return e;
	}
	return 0;
}

bool has_jtree(const dfw_word *code, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		if ((code[i] & 0xf) == 0xc)
			return true;
	return false;
}

int run_pass(pass &p)
{
	if (p.swapped)
		for (uint32_t i = 0; i < p.n; i++)
			p.code[i] = bswap32(p.code[i]);
	// Kind-1 depth per node: only when the code may hold a tree.
	uint8_t zero_depth = 0;
	p.depth = has_jtree(p.code, p.n)
		      ? static_cast<uint8_t *>(malloc(p.n, M_TEMP, M_WAITOK | M_ZERO))
		      : nullptr;
	if (p.depth == nullptr) {
		if (has_jtree(p.code, p.n))
			return 12;
		p.depth = &zero_depth;  // no node is ever marked
	}
	int e = code_pass(p);
	if (p.depth != &zero_depth)
		free(p.depth, M_TEMP);
	return e;
}

} // namespace

extern "C" {

uint64_t dfw_image_size(const dfw_program_header *h)
{
	if (h->dph_flags & DPH_FLAG_SHORT)
		return uint64_t(DFW_HDR_LEN) + h->dph_ri_len + h->dph_code_len;
	return uint64_t(DFW_HDR_LEN) + h->dph_dir_len + h->dph_ri_len + h->dph_op300_len +
	       h->dph_cnt_len + h->dph_pol_len + h->dph_op312_len + h->dph_entry_len +
	       h->dph_op320_len + h->dph_code_len + h->dph_trailer_len;
}

uint32_t dfw_ncounters(const dfw_program_header *h) { return h->dph_cnt_len / DFW_CNT_LEN; }
uint32_t dfw_npolicers(const dfw_program_header *h) { return h->dph_pol_len / DFW_POL_LEN; }

static uint8_t *dfw_base(const dfw_program_header *h)
{
	return const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(h));
}

dfw_dir_entry *dfw_dir(const dfw_program_header *h)
{
	return reinterpret_cast<dfw_dir_entry *>(dfw_base(h) + DFW_HDR_LEN);
}

dfw_ri_entry *dfw_ri(const dfw_program_header *h)
{
	return reinterpret_cast<dfw_ri_entry *>(dfw_base(h) + DFW_HDR_LEN + h->dph_dir_len);
}

dfw_counter_entry *dfw_counters(const dfw_program_header *h)
{
	return reinterpret_cast<dfw_counter_entry *>(dfw_base(h) + DFW_HDR_LEN + h->dph_dir_len +
						     h->dph_ri_len);
}

dfw_policer_entry *dfw_policers(const dfw_program_header *h)
{
	return reinterpret_cast<dfw_policer_entry *>(reinterpret_cast<uint8_t *>(dfw_counters(h)) +
						     h->dph_cnt_len);
}

dfw_word *dfw_code(const dfw_program_header *h)
{
	uint8_t *p = reinterpret_cast<uint8_t *>(dfw_policers(h)) + h->dph_pol_len +
		     h->dph_op312_len + h->dph_op300_len + h->dph_entry_len + h->dph_op320_len;
	return reinterpret_cast<dfw_word *>(p);
}

int dfw_sanitize(uint32_t size, dfw_program_header *h, uint32_t keylen, uint16_t *marks)
{
	if (size < DFW_HDR_LEN)
		return fail(DFWS_BAD_SIZE);
	if ((h->dph_version & 0xf) != 2)
		return fail(DFWS_BAD_VERSION);
	pass p{};
	if (int e = header_order(h, &p.swapped))
		return e;
	if (int e = check_sections(size, h))
		return e;
	if (h->dph_flavor == DPH_FLAVOR_RAW)
		return 0;
	p.code = dfw_code(h);
	p.n = h->dph_code_len / 4;
	p.marks = marks;
	p.keylen = keylen > DFW_KEY_BUF ? DFW_KEY_BUF : keylen;
	p.ndir = h->dph_dir_len / DFW_DIR_LEN;
	p.region_end = -1;
	p.region_max = -1;
	for (uint32_t i = 0; i < p.n; i++)
		marks[i] = 0;
	if (int e = check_directory(p, h))
		return e;
	clear_tables(p, h);
	if (int e = mark_entries(p, h))
		return e;
	return run_pass(p);
}

static const char *const dfw_err_names[] = {
    "bad_version",     "bad_magic",         "bad_size",          "bad_segsize",
    "no_text",         "bad_action",        "bad_counter",       "bad_policer",
    "bad_directory_offset", "bad_termination", "multiple_reference", "ins_unreached",
    "jtree_sequential", "truncated",        "bad_branch",        "bad_data_offset",
    "branch_too_far ", "branch_into_jtree ", "noref_termination ", "bad_jtree_bit ",
    "bad_jtree_pointer ", "jtree_exec ",    "jtree_misalign ",   "jtree_interleaved ",
    "jtree_bad_nexthop ", "jtree_section_loop ",
};
static_assert(sizeof dfw_err_names / sizeof dfw_err_names[0] == 26);

void dfw_log_err_stats(void)
{
	for (int i = DFWS_BAD_VERSION; i <= DFWS_JTREE_SECTION_LOOP; i++)
		if (dfw_stats[i] != 0)
			kern_log(LOG_ERR, "%d %s errors . \n", int(dfw_stats[i]),
				 dfw_err_names[i - DFWS_BAD_VERSION]);
}

} // extern "C"

namespace {

// Product types whose family-6 chip-3 key is 59 bytes. Types 14 and 15
// join them with forwarding engines of kind 3, which nothing here reports.
bool long_family6_key()
{
	static const uint32_t types[] = {1, 20, 21, 33, 48, 88, 89, 120, 121, 122, 123};
	for (uint32_t t : types)
		if (qvt_product_type == t)
			return true;
	return false;
}

// Key length for a family and chip; 0 for an unknown chip, -1 family.
int key_length(uint32_t family, uint32_t chip)
{
	static const uint8_t f2[] = {29, 31, 35, 64}, f3[] = {48, 52, 52, 64};
	if (family < 2 || family > 8)
		return -1;
	if (chip > 3)
		return 0;
	switch (family) {
	case 2: return f2[chip];
	case 3: return f3[chip];
	case 4:
	case 7: return 40;
	case 5:
	case 8: {
		const wek_props_t *wp = wek_props_now();
		return chip == 3 && wp != nullptr && wp->dfw_check_flag ? 64 : 40;
	}
	default:
		return chip == 3 && long_family6_key() ? 59 : 40;
	}
}

} // namespace

extern "C" int dfw_check_filter(uint32_t size, dfw_program_header *h, uint16_t *marks)
{
	// A short image has no family or chip to read: the validator refuses it.
	int kl = size < DFW_HDR_LEN ? DFW_KEY_BUF : key_length(h->dph_family, h->dph_version >> 4);
	if (kl == 0) {
		kern_log(LOG_ERR, "%s():%s.c:%d Unknown chip version \n", __func__, "dfw", __LINE__);
		return 22;
	}
	if (kl < 0) {
		kern_log(LOG_ERR, "%s():%s:%d Unknown protocol %d \n", __func__, "dfw", __LINE__,
			 h->dph_family);
		return 22;
	}
	if (dfw_sanitize(size, h, uint32_t(kl), marks) != 0) {
		kern_log(LOG_ERR, "%s():%s:%d dfw_sanitize() returned error\n", __func__, "dfw",
			 __LINE__);
		dfw_log_err_stats();
		return 22;
	}
	return 0;
}
