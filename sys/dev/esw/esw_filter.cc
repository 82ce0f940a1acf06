// Ingress filter processor of the five blocks: field masks (IMASK), rules
// (IRULE), meters and counters. The filter list user space keeps through
// debug.esw_filter_add becomes per-MAC meter rules in ascending MAC order;
// product type 10 gets fixed port rules; diagnostics steer a port pair.
// Filtering is paused in every block while the tables change.

#include "dev/esw/esw.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" {
// Manufacturing diagnostics (debug.esw_mfg_diag_mode_enable): set by the
// core, read here.
int esw_mfg_diag_mode;
// Indexed by psd_id, so a record stays in place while the order of the filters changes around it.
struct esw_filter_rec esw_filter_table[ESW_FILTER_MAX];
// Holds psd_ids in ascending MAC order, closed by END_MARK; slots behind the mark mean nothing.
// Zero-filled memory is not an empty list, because 0 is a valid psd_id. esw_imask_irule_init has
// to place the first mark.
uint32_t esw_sorted_filter_index_table[ESW_FILTER_MAX];
int esw_imask_irule_table_initialised;

// Here and in the tables below, the blocks lie 0x100000 apart, and an entry's address is the base
// plus its index, not plus its size: rule 130 of block 1 is at 0x7120082.
const uint32_t bcm56xx_imask_addr[5] = {0x7000000, 0x7100000, 0x7200000, 0x7300000, 0x7400000};
const uint32_t bcm56xx_irule_addr[5] = {0x7020000, 0x7120000, 0x7220000, 0x7320000, 0x7420000};
const uint32_t bcm56xx_ffppktctr_addr[5] = {0x7040000, 0x7140000, 0x7240000, 0x7340000,
					    0x7440000};
const uint32_t bcm56xx_ffpcounter_addr[5] = {0x7050000, 0x7150000, 0x7250000, 0x7350000,
					     0x7450000};
const uint32_t bcm56xx_metering_addr[5] = {0x7060000, 0x7160000, 0x7260000, 0x7360000,
					   0x7460000};
}

namespace {

constexpr int NBLOCKS = 5;
// No psd_id may equal this value, so ESW_FILTER_MAX must not exceed 255.
constexpr uint32_t END_MARK = 255;

// The first three blocks have the larger rule table; the last two have the smaller one.
int irule_count(int b) { return b < 3 ? ESW_IRULE_BIG : ESW_IRULE_SMALL; }

uint32_t blk_ctrl(int b) { return 0x80000u + (uint32_t)b * 0x100000u; }

void setbits(uint32_t *w, int word, int lo, int width, uint32_t v)
{
	// A full-width field is handled apart because shifting a 32-bit value by 32 is undefined. The
	// mask also cuts v, so an oversized value cannot spill into neighbouring fields: 6 bits at
	// position 10 touch 0xfc00 alone.
	uint32_t m = (width == 32 ? ~0u : (1u << width) - 1) << lo;
	w[word] = (w[word] & ~m) | (v << lo & m);
}

uint32_t getbits(const uint32_t *w, int word, int lo, int width)
{
	return w[word] >> lo & (width == 32 ? ~0u : (1u << width) - 1);
}

// Filtering on or off in one block (bit 3 of its control register).
int block_filtering(int b, int on)
{
	uint32_t v;
	// The register is read first so that its other bits survive the change.
	int rv = cmic_read_reg(blk_ctrl(b), &v);
	if (rv < 0)
		return rv;
	return cmic_write_reg(blk_ctrl(b), on ? v | 0x8 : v & ~0x8u);
}

// Stops at the first block that fails, leaving the earlier blocks switched and the later ones as
// they were.
int filtering_set(int on)
{
	for (int b = 0; b < NBLOCKS; b++) {
		int rv = block_filtering(b, on);
		if (rv < 0)
			return rv;
	}
	return 0;
}

int put(uint32_t base, int index, const uint32_t *w)
{
	return cmic_write_memory(base + (uint32_t)index, ESW_FP_ENTRY_WORDS, w);
}

int put_word(uint32_t base, int index, uint32_t v)
{
	return cmic_write_memory(base + (uint32_t)index, 1, &v);
}

int get_word(uint32_t base, int index, uint32_t *v)
{
	return cmic_read_memory(base + (uint32_t)index, 1, v);
}

bool product_filters(uint32_t p) { return p == 7 || p == 8 || p == 10 || p == 49; }

// Rules 0 to the block's last zero but the catch-all in entry 1.
int irules_reset(int b)
{
	// Entry 0 stays empty and entry 1 takes the catch-all, which is why the port rules and the
	// dump start at entry 2.
	uint32_t zero[ESW_FP_ENTRY_WORDS] = {}, all[ESW_FP_ENTRY_WORDS] = {};
	esw_irule_set_action(all, ESW_ACT_CATCH_ALL);
	for (int i = 0; i < irule_count(b); i++) {
		int rv = put(bcm56xx_irule_addr[b], i, i == 1 ? all : zero);
		if (rv < 0)
			return rv;
	}
	return 0;
}

int masks_reset(int b)
{
	uint32_t zero[ESW_FP_ENTRY_WORDS] = {};
	for (int i = 0; i < ESW_IMASK_N; i++) {
		int rv = put(bcm56xx_imask_addr[b], i, zero);
		if (rv < 0)
			return rv;
	}
	return 0;
}

// Covers the bits esw_mac_rule_make fills: word 3 has the first four MAC bytes, the upper half of
// word 4 the last two, and word 7 the constant 0x88500500, which lies inside 0xffff0f00. Change
// the mask and the rule together.
int mac_mask_write(int b)
{
	uint32_t m[ESW_FP_ENTRY_WORDS] = {};
	m[3] = 0xffffffff;
	m[4] = 0xffff0000;
	m[7] = 0xffff0f00;
	return put(bcm56xx_imask_addr[b], 2, m);
}

int meters_reset(int b)
{
	for (int i = 0; i < ESW_METERS; i++) {
		int rv = put_word(bcm56xx_metering_addr[b], i, 0);
		if (rv < 0)
			return rv;
	}
	return 0;
}

int sorted_size() { return esw_size_of_sorted_filter_index_table(); }

// Compares the first two bytes, then the last four as one number, which gives the same order as
// comparing byte by byte.
int mac_cmp(const uint8_t *a, const uint8_t *b)
{
	uint32_t ah = (uint32_t)a[0] << 8 | a[1], bh = (uint32_t)b[0] << 8 | b[1];
	if (ah != bh)
		return ah < bh ? -1 : 1;
	uint32_t al = (uint32_t)a[2] << 24 | (uint32_t)a[3] << 16 | (uint32_t)a[4] << 8 | a[5];
	uint32_t bl = (uint32_t)b[2] << 24 | (uint32_t)b[3] << 16 | (uint32_t)b[4] << 8 | b[5];
	return al < bl ? -1 : al > bl ? 1 : 0;
}

void log_unknown(const char *fn)
{
	printf("%s: unknown model %d\n", fn, (int)qvt_product_type);
}

// Port table entry of a port: its bitmap (word 1 bits 0-28) in all three
// copies.
int ptable_bitmap_set(int port, uint32_t pbm)
{
	// Copy 0 is the source for all three writes, so the other copies take over its remaining
	// fields as well. A failure part way leaves the copies different.
	uint32_t e[6];
	int rv = cmic_read_memory(bcm56xx_ptable_addr(0, port), 6, e);
	if (rv < 0)
		return rv;
	e[1] = (e[1] & ~0x1fffffffu) | (pbm & 0x1fffffff);
	for (int c = 0; c < 3; c++)
		if ((rv = cmic_write_memory(bcm56xx_ptable_addr(c, port), 6, e)) < 0)
			return rv;
	return 0;
}

// Fixed port rules of product type 10 in one block.
const uint32_t port_rule_values[8] = {5, 6, 7, 8, 1, 2, 3, 4};

// Mask entry 14 covers the fields of the group 0 rules in entries 2 to 9, and mask entry 15 those
// of the group 1 rules in entries 10 to 17. The caller has to have filtering off.
int port_rules_write(int b)
{
	uint32_t m[ESW_FP_ENTRY_WORDS] = {};
	setbits(m, 1, 0, 14, 0x0080);
	setbits(m, 2, 10, 6, 0x3f);
	m[4] = 0x200;
	m[5] = 0xff0000;
	int rv = put(bcm56xx_imask_addr[b], 14, m);
	if (rv < 0)
		return rv;
	uint32_t m2[ESW_FP_ENTRY_WORDS] = {};
	setbits(m2, 2, 10, 6, 0x3f);
	m2[7] = 0xf000;
	m2[10] = 0xff00;
	if ((rv = put(bcm56xx_imask_addr[b], 15, m2)) < 0)
		return rv;
	for (int a = 0; a < 8; a++) {
		uint32_t r[ESW_FP_ENTRY_WORDS];
		esw_port_rule_make(r, 0, a);
		if ((rv = put(bcm56xx_irule_addr[b], 2 + a, r)) < 0)
			return rv;
	}
	for (int a = 0; a < 8; a++) {
		uint32_t r[ESW_FP_ENTRY_WORDS];
		esw_port_rule_make(r, 1, a);
		if ((rv = put(bcm56xx_irule_addr[b], 10 + a, r)) < 0)
			return rv;
	}
	return 0;
}

// One side of a steered pair: the rule in the peer's block and the
// peer's port table bitmap.
int steer_side(int port, int peer, int flag)
{
	uint32_t r[ESW_FP_ENTRY_WORDS] = {};
	// With flag 0 the rule is written as zeros and the peer's bitmap opens to all 26 ports, which
	// undoes the steering.
	uint32_t e = 0x3ffffff;
	if (flag) {
		setbits(r, 1, 0, 14, 0x0820);
		setbits(r, 1, 14, 6, (uint32_t)port);
		esw_irule_set_action(r, ESW_ACT_STEER);
		setbits(r, 2, 10, 6, (uint32_t)peer);
		// The bitmap is cut down to the pair: ports 2 and 25 give 0x2000004.
		e = 1u << port | 1u << peer;
	}
	int rv = put(bcm56xx_irule_addr[esw_port_block(peer)], 2, r);
	if (rv < 0)
		return rv;
	return ptable_bitmap_set(peer, e);
}

int steer_tables_reset(void)
{
	for (int b = 0; b < NBLOCKS; b++) {
		int rv = masks_reset(b);
		if (rv < 0 || (rv = irules_reset(b)) < 0)
			return rv;
	}
	return 0;
}

// Counters of the MAC meter rules among rules 0-127 of a block.
int counters_clear(int b)
{
	for (int i = 0; i < 128; i++) {
		uint32_t r[ESW_FP_ENTRY_WORDS];
		int rv = cmic_read_memory(bcm56xx_irule_addr[b] + (uint32_t)i, ESW_FP_ENTRY_WORDS, r);
		if (rv < 0)
			return rv;
		// Other rules are passed over, as bits 5 to 10 of their word 0 do not hold a meter index.
		if (esw_irule_action(r) != ESW_ACT_MAC_METER)
			continue;
		// The two counters are indexed differently: one by 128 minus the rule's entry, the other
		// by the meter index stored in the rule. Rule 100 with meter 5 clears entries 28 and 5.
		if ((rv = put_word(bcm56xx_ffpcounter_addr[b], 128 - i, 0)) < 0 ||
		    (rv = put_word(bcm56xx_ffppktctr_addr[b], (int)getbits(r, 0, 5, 6), 0)) < 0)
			return rv;
	}
	return 0;
}

void log_mac_rule(int b, int i, const uint32_t *r, uint32_t meter, uint32_t inprof,
		  uint32_t pkts)
{
	(void)b;
	// The MAC bytes are taken apart in the layout esw_mac_rule_make uses. The counters are cut to
	// their low 24 and 16 bits before printing.
	kern_log(LOG_ERR,
		 "\n MAC ADDR = %02X:%02X:%02X:%02X:%02X:%02X ,\n Irule indx: %d,\n Meter index = "
		 "%d,\n  percent bw = %d,     \n ## In-profile counter = %d,\n ## "
		 "Out-of-profile counter = %d\n",
		 r[3] >> 24, r[3] >> 16 & 0xff, r[3] >> 8 & 0xff, r[3] & 0xff, r[4] >> 24,
		 r[4] >> 16 & 0xff, i, (int)getbits(r, 0, 5, 6), (int)((meter >> 16 & 0x7f) * 8),
		 (int)(inprof & 0xffffff), (int)(pkts & 0xffff));
}

int dump_block(int b)
{
	kern_log(LOG_ERR, "\n==========DUMP START================ \n\n");
	kern_log(LOG_ERR, "=============BLOCK : %d=========\n", b);
	for (int i = 2; i < irule_count(b); i++) {
		uint32_t r[ESW_FP_ENTRY_WORDS];
		int rv = cmic_read_memory(bcm56xx_irule_addr[b] + (uint32_t)i, ESW_FP_ENTRY_WORDS, r);
		if (rv < 0)
			return rv;
		// A reset leaves action 0 in free entries, so this skips the slots nobody has filled.
		if (esw_irule_action(r) == 0)
			continue;
		uint32_t mi = getbits(r, 0, 5, 6), meter = 0, inprof = 0, pkts = 0;
		if ((rv = get_word(bcm56xx_metering_addr[b], (int)mi, &meter)) < 0 ||
		    (rv = get_word(bcm56xx_ffpcounter_addr[b], 128 - i, &inprof)) < 0 ||
		    (rv = get_word(bcm56xx_ffppktctr_addr[b], (int)mi, &pkts)) < 0)
			return rv;
		log_mac_rule(b, i, r, meter, inprof, pkts);
	}
	return 0;
}

} // namespace

extern "C" {

// The action is bits 22 to 25 of word 2. Other fields of that word are kept, so it may be set
// before or after them, but the word must already be initialised.
void esw_irule_set_action(uint32_t *w, uint32_t action) { setbits(w, 2, 22, 4, action); }

uint32_t esw_irule_action(const uint32_t *w) { return getbits(w, 2, 22, 4); }

void esw_mac_rule_make(uint32_t *w, const struct esw_filter_rec *f, int position)
{
	memset(w, 0, ESW_FP_ENTRY_WORDS * sizeof(uint32_t));
	// Bits 0 to 4 hold the counter number modulo 32 and bits 5 to 10 the meter index, which
	// counters_clear and dump_block read back. Position 100 with meter 5 gives 28 + 160 + 0x1000 =
	// 0x10bc.
	w[0] = (uint32_t)((128 - position) % 32) + f->meter_index * 32 + 0x2 * 0x800;
	setbits(w, 1, 0, 14, 0x2080);
	esw_irule_set_action(w, ESW_ACT_MAC_METER);
	const uint8_t *m = f->mac;
	w[3] = (uint32_t)m[0] << 24 | (uint32_t)m[1] << 16 | (uint32_t)m[2] << 8 | m[3];
	w[4] = (uint32_t)m[4] << 24 | (uint32_t)m[5] << 16;
	w[7] = 0x88500500;
}

// Clears the entry first, so w may be uninitialised; a must be 0 to 7. Word 0 numbers group 0 from
// 0 and group 1 from 8, which keeps the sixteen rules apart. With a = 3 the value is 8, stored as
// 0x80000 in word 5 for group 0 or 0x800 in word 10 for group 1.
void esw_port_rule_make(uint32_t *w, int group, int a)
{
	memset(w, 0, ESW_FP_ENTRY_WORDS * sizeof(uint32_t));
	uint32_t v = port_rule_values[a];
	setbits(w, 0, 0, 5, (uint32_t)(group ? 8 + a : a));
	setbits(w, 1, 0, 14, group ? 0x2080 : 0x0080);
	esw_irule_set_action(w, group ? ESW_ACT_CATCH_ALL : ESW_ACT_PORT_RULE);
	setbits(w, 2, 10, 6, (uint32_t)a);
	if (group) {
		w[7] = 0x2000;
		w[10] = v * 0x100;
	} else {
		w[4] = 0x200;
		w[5] = v * 0x10000;
	}
}

// Converts percent to steps of 8, rounding a remainder of 4 or more up: 20 gives 3 and 19 gives 2.
// 100 stays at 12 instead of becoming 13, and anything too small for a step still gives 1.
uint32_t esw_refresh_count(uint32_t percentage_bw)
{
	uint32_t c = percentage_bw / 8, r = c;
	if (c != 12 && percentage_bw % 8 >= 4)
		r = c + 1;
	return r < 1 ? 1 : r;
}

// The first three blocks take the refresh count times 8. A count of 12 gives 0x3e0ffff in block 0
// and 0x38cffff in block 4. The three bits from bit 23, set to 7 here, are the ones
// esw_mac_set_bucket_size replaces.
uint32_t esw_meter_word(uint32_t refresh, int block)
{
	uint32_t field = (block < 3 ? refresh * 8 : refresh) & 0x7f;
	return 0xffffu | field << 16 | 7u << 23;
}

int esw_imask_init(void)
{
	if (!sctl_sd_mode)
		return 0;
	// As in the other table updates, a failure returns its code without switching filtering back
	// on, so half-written tables are not put to use.
	int rv = filtering_set(0);
	for (int b = 0; rv >= 0 && b < NBLOCKS; b++)
		rv = mac_mask_write(b);
	return rv < 0 ? rv : filtering_set(1);
}

// Resets the chip's rules and meters but leaves the masks and the software filter list alone, so
// esw_program_irules can rebuild from that list.
int esw_irule_init(void)
{
	int rv = filtering_set(0);
	for (int b = 0; rv >= 0 && b < NBLOCKS; b++)
		if ((rv = irules_reset(b)) >= 0)
			rv = meters_reset(b);
	return rv < 0 ? rv : filtering_set(1);
}

int esw_imask_irule_init(void)
{
	int rv = filtering_set(0);
	for (int b = 0; rv >= 0 && b < NBLOCKS; b++) {
		if ((rv = masks_reset(b)) < 0)
			break;
		if (sctl_sd_mode && (rv = mac_mask_write(b)) < 0)
			break;
		if ((rv = irules_reset(b)) >= 0)
			rv = meters_reset(b);
	}
	// The software list is cleared after every block has been reset; a chip failure before that
	// leaves it intact.
	if (rv < 0)
		return rv;
	memset(esw_filter_table, 0, sizeof(esw_filter_table));
	memset(esw_sorted_filter_index_table, 0, sizeof(esw_sorted_filter_index_table));
	// The mark in slot 0 makes the list empty. After the memset alone it would read as a run of
	// filters with psd_id 0.
	esw_sorted_filter_index_table[0] = END_MARK;
	if ((rv = filtering_set(1)) < 0)
		return rv;
	// Set last, so a failed attempt is repeated by the next esw_mac_filter_add.
	esw_imask_irule_table_initialised = 1;
	return 0;
}

int esw_size_of_sorted_filter_index_table(void)
{
	int n = 0;
	// The bound stops the scan on a list that has no mark yet; the result is then ESW_FILTER_MAX.
	while (n < ESW_FILTER_MAX && esw_sorted_filter_index_table[n] != END_MARK)
		n++;
	return n;
}

// Appends at the end, so the list is out of order until it is sorted. An id already present is
// success without a second entry. A full list gives a positive errno, unlike the negative chip
// codes.
int esw_insert_filter(uint32_t psd_id)
{
	int n = sorted_size();
	for (int i = 0; i < n; i++)
		if (esw_sorted_filter_index_table[i] == psd_id)
			return 0;
	// The end mark needs a slot of its own.
	if (n + 1 >= ESW_FILTER_MAX)
		return ENOSPC;
	esw_sorted_filter_index_table[n] = psd_id;
	esw_sorted_filter_index_table[n + 1] = END_MARK;
	return 0;
}

// Bubble sort that swaps psd_ids and leaves the records where they are. Filters with equal MACs
// keep their order, since a swap needs a strictly greater one.
void esw_sort_filter_index_table_by_mac(void)
{
	int n = sorted_size();
	for (int pass = 0; pass + 1 < n; pass++)
		for (int i = 0; i + 1 < n - pass; i++) {
			uint32_t *s = esw_sorted_filter_index_table;
			if (mac_cmp(esw_filter_table[s[i]].mac, esw_filter_table[s[i + 1]].mac) > 0) {
				uint32_t t = s[i];
				s[i] = s[i + 1];
				s[i + 1] = t;
			}
		}
}

int esw_mac_filter_program(struct esw_filter_rec *f)
{
	uint32_t p = qvt_product_type;
	if (p == 12 || p == 13)
		return 0;
	if (!product_filters(p)) {
		log_unknown("esw_mac_filter_program");
		return SOC_E_UNAVAIL;
	}
	if (!sctl_sd_mode) {
		kern_log(LOG_ERR, "%s: Not supported in non Vembar platforms\n",
			 "esw_mac_filter_program");
		return 0;
	}
	// Logged and answered with 0 rather than an error, so esw_program_irules carries on with the
	// next filter.
	if (f->meter_index > ESW_METER_MAX) {
		kern_log(LOG_ERR, "%s: Meter index greater than MAX_PSD_FILTER_INDEX.\n",
			 "esw_mac_filter_program");
		return 0;
	}
	// The position must have been assigned beforehand; esw_program_irules does that for the whole
	// list.
	int pos = (int)f->position, rv = filtering_set(0);
	uint32_t r[ESW_FP_ENTRY_WORDS];
	esw_mac_rule_make(r, f, pos);
	uint32_t refresh = esw_refresh_count(f->percentage_bw);
	// The rule goes 128 entries higher in the three blocks with the larger table. Its meter is
	// written right after it, in the same block and before filtering comes back on.
	for (int b = 0; rv >= 0 && b < NBLOCKS; b++)
		if ((rv = put(bcm56xx_irule_addr[b], b < 3 ? pos + 128 : pos, r)) >= 0)
			rv = put_word(bcm56xx_metering_addr[b], (int)f->meter_index,
				      esw_meter_word(refresh, b));
	return rv < 0 ? rv : filtering_set(1);
}

int esw_program_irules(void)
{
	// Old rules are wiped first, because positions depend on the number of filters and a shorter
	// list would otherwise leave stale entries behind.
	int rv = esw_irule_init();
	if (rv < 0 || (rv = esw_imask_init()) < 0)
		return rv;
	int n = sorted_size();
	for (int k = 0; k < n; k++) {
		struct esw_filter_rec *f = &esw_filter_table[esw_sorted_filter_index_table[k]];
		// Filters are packed against the end of the range: three of them get ESW_FILTER_MAX - 3 to
		// ESW_FILTER_MAX - 1, with the highest MAC last.
		f->position = (uint32_t)(k - n + ESW_FILTER_MAX);
		if ((rv = esw_mac_filter_program(f)) < 0)
			return rv;
	}
	return 0;
}

int esw_mac_filter_add(const struct esw_filter_rec *rec)
{
	if (rec->psd_id >= ESW_FILTER_MAX)
		return EINVAL;
	// Above 100 % the refresh count leaves its 7-bit field; a meter past
	// the table would never be programmed.
	if (rec->percentage_bw > 100 || rec->meter_index > ESW_METER_MAX)
		return EINVAL;
	if (!esw_imask_irule_table_initialised) {
		int rv = esw_imask_irule_init();
		if (rv != 0)
			return rv;
	}
	// For a known psd_id this changes nothing and the record below is overwritten, so adding it
	// again works as an update.
	int rv = esw_insert_filter(rec->psd_id);
	if (rv != 0)
		return rv;
	// The record has to be stored before sorting, since the sort reads the MACs from this table.
	esw_filter_table[rec->psd_id] = *rec;
	esw_sort_filter_index_table_by_mac();
	return esw_program_irules();
}

int esw_mac_irule_delete(uint32_t psd_id)
{
	// A list never set up holds no end mark: nothing to delete, and the
	// shift below would run one past the table.
	if (!esw_imask_irule_table_initialised)
		return ENOENT;
	int n = sorted_size(), at = -1;
	for (int i = 0; i < n; i++)
		if (esw_sorted_filter_index_table[i] == psd_id)
			at = i;
	if (psd_id >= ESW_FILTER_MAX || at < 0)
		return ENOENT;
	memset(&esw_filter_table[psd_id], 0, sizeof(esw_filter_table[0]));
	// The last step copies the end mark down as well, so the list stays closed: deleting 9 from 4,
	// 9, 2, mark leaves 4, 2, mark. Slot n exists because the mark occupies it.
	for (int i = at; i < n; i++)
		esw_sorted_filter_index_table[i] = esw_sorted_filter_index_table[i + 1];
	esw_sorted_filter_index_table[n] = 0;
	// Each remaining filter may have a new position, so the whole set is programmed again rather
	// than one rule removed.
	int rv = esw_program_irules();
	return rv < 0 ? rv : 0;
}

// Zeroes one meter in every block. The rule that refers to it and the software list stay, so the
// next esw_program_irules writes the meter again if a listed filter uses it.
int esw_mac_meter_delete(uint32_t index)
{
	uint32_t p = qvt_product_type;
	if (p == 12 || p == 13)
		return 0;
	if (!product_filters(p)) {
		log_unknown("esw_mac_meter_delete");
		return SOC_E_UNAVAIL;
	}
	if (!sctl_sd_mode) {
		kern_log(LOG_ERR, "%s: Not supported in non Vembar platforms\n",
			 "esw_mac_meter_delete");
		return 0;
	}
	if (index > ESW_METER_MAX) {
		kern_log(LOG_ERR, "%s: Index greater than MAX_PSD_FILTER_INDEX.\n",
			 "esw_mac_meter_delete");
		return 0;
	}
	int rv = filtering_set(0);
	for (int b = 0; rv >= 0 && b < NBLOCKS; b++)
		rv = put_word(bcm56xx_metering_addr[b], (int)index, 0);
	return rv < 0 ? rv : filtering_set(1);
}

// Replaces the three bits from bit 23 in meters 1 and up, keeping the refresh count; meter 0 is
// left out. The size is taken modulo 8, so 9 is stored as 1. Programming a filter later sets its
// meter's bits back to 7.
int esw_mac_set_bucket_size(uint32_t size)
{
	if (!sctl_sd_mode) {
		kern_log(LOG_ERR, "esw_mac_set_bucket_size: Not supported in non Vembar platforms\n");
		return 0;
	}
	int rv = filtering_set(0);
	for (int b = 0; rv >= 0 && b < NBLOCKS; b++)
		for (int i = 1; rv >= 0 && i < ESW_METERS; i++) {
			uint32_t m;
			if ((rv = get_word(bcm56xx_metering_addr[b], i, &m)) >= 0)
				rv = put_word(bcm56xx_metering_addr[b], i,
					      (m & ~(7u << 23)) | (size % 8) << 23);
		}
	return rv < 0 ? rv : filtering_set(1);
}

int esw_mac_meter_stats_clear(void)
{
	// Products without these rules report success with nothing done.
	if (!product_filters(qvt_product_type))
		return 0;
	int rv = filtering_set(0);
	for (int b = 0; rv >= 0 && b < NBLOCKS; b++)
		rv = counters_clear(b);
	return rv < 0 ? rv : filtering_set(1);
}

int esw_mac_filter_dump(void)
{
	if (!product_filters(qvt_product_type))
		return 0;
	for (int b = 0; b < NBLOCKS; b++) {
		int rv = dump_block(b);
		if (rv < 0)
			return rv;
	}
	for (int b = 0; b < NBLOCKS; b++) {
		uint32_t m[ESW_FP_ENTRY_WORDS];
		// Entry 2 is the one mac_mask_write fills, so the words printed below are the MAC part of
		// the mask.
		int rv = cmic_read_memory(bcm56xx_imask_addr[b] + 2, ESW_FP_ENTRY_WORDS, m);
		if (rv < 0)
			return rv;
		kern_log(LOG_ERR, " \nBlock[%d] imask.fmask[0] = 0x%x, imask.fmask[1]= 0x%x ", b,
			 m[3], m[4]);
	}
	return 0;
}

// Prints the software list in sorted order without reading the chip, so it can be compared with
// what esw_mac_filter_dump finds there.
void esw_dump_filter_index_table(void)
{
	int n = sorted_size();
	for (int k = 0; k < n; k++) {
		const struct esw_filter_rec *f = &esw_filter_table[esw_sorted_filter_index_table[k]];
		kern_log(LOG_ERR,
			 "\n%02X:%02X:%02X:%02X:%02X:%02X \npercentage_bw = %d, psd_id = %d, meter "
			 "index = %d\n",
			 f->mac[0], f->mac[1], f->mac[2], f->mac[3], f->mac[4], f->mac[5],
			 (int)f->percentage_bw, (int)f->psd_id, (int)f->meter_index);
	}
	kern_log(LOG_ERR, " END OF TABLE REACHED\n");
}

int esw_port_filter(int enable)
{
	int rv = filtering_set(0);
	if (rv < 0)
		return rv;
	uint32_t p = qvt_product_type;
	// These products get no port rules; the call ends with filtering switched off by the step
	// above.
	if (p == 8 || p == 12 || p == 13)
		return 0;
	if (p != 7 && p != 10) {
		printf("esw_port_filter: unknown model %d\n", (int)p);
		return SOC_E_UNAVAIL;
	}
	// This also empties the software filter list, so filters added earlier are gone after a call
	// that gets here. It leaves filtering on, which is the final state when enable is 0.
	if ((rv = esw_imask_irule_init()) < 0)
		return rv;
	if (!enable)
		return 0;
	if (p == 7)
		return filtering_set(1);
	// Needed again because esw_imask_irule_init has just switched filtering back on.
	if ((rv = filtering_set(0)) < 0)
		return rv;
	for (int b = 0; b < NBLOCKS; b++)
		if ((rv = port_rules_write(b)) < 0)
			return rv;
	return filtering_set(1);
}

int mac_set_port_steer(int port, int peer, int flag)
{
	if (port < 0 || port >= ESW_NPORTS || peer < 0 || peer >= ESW_NPORTS)
		return BCM_E_PARAM;
	// This is a warning alone; the steering goes ahead.
	if (qvt_product_type == 10 && !esw_mfg_diag_mode && (global_log_flag & ESW_DBG_ERR))
		printf("Port steer for port %d should be done only in diagnostic mode\n", port);
	// The reset clears the MAC meter rules on the chip as well, while the software list keeps its
	// records.
	int rv = filtering_set(0);
	if (rv < 0 || (rv = steer_tables_reset()) < 0)
		return rv;
	uint32_t mask[ESW_FP_ENTRY_WORDS] = {};
	if (flag)
		setbits(mask, 2, 10, 6, 0x3f);
	// The mask covers the port field at bits 10 to 15 of word 2, where steer_side stores the peer.
	// It goes into both ports' blocks because each direction has its rule in the block of its
	// peer.
	if ((rv = put(bcm56xx_imask_addr[esw_port_block(peer)], 1, mask)) < 0 ||
	    (rv = put(bcm56xx_imask_addr[esw_port_block(port)], 1, mask)) < 0)
		return rv;
	if ((rv = steer_side(port, peer, flag)) < 0 || (rv = steer_side(peer, port, flag)) < 0)
		return rv;
	// Turning steering off leaves filtering off too, and returns below without enabling or
	// disabling a port.
	if ((rv = filtering_set(flag)) < 0)
		return rv;
	if (!flag)
		return 0;
	// The remaining enabled ports are shut before the pair is enabled, so that just the two
	// steered ports are left running. Ports 2 and 25 give a pair of 0x2000004.
	uint32_t pair = 1u << port | 1u << peer;
	uint32_t others = bcm56xx_scp->enabled_pbm & ~pair;
	if (others)
		esw_ports_enable_set(others, 0);
	return esw_ports_enable_set(pair, 1);
}

} // extern "C"
