// The CIS of a 16-bit card: the walk over its tuple chains in attribute
// and common memory (long links, MFC chains, link targets, checksums),
// the parser that builds the card's functions and configuration entries,
// and the report printed when booting verbosely. Every byte read stays
// inside its tuple and inside the 4 KB window; a tuple that does not fit
// ends its chain.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "dev/pccard/pccardvar.h"

extern "C" {
int pccard_debug;       // hw.pccard.debug
int pccard_cis_debug;   // hw.pccard.cis_debug
const struct pccard_mem_io *pccard_mem_io;
}

// The argument is a whole parenthesised printf list, hence the double parentheses at each use. The
// do-while makes the macro one statement, so it can stand unbraced between an if and its else, as
// in walk_chain.
#define DPRINTF(args)                                                          \
	do {                                                                   \
		if (pccard_cis_debug)                                          \
			printf args;                                           \
	} while (0)
#define DEVPRINTF(args)                                                        \
	do {                                                                   \
		if (pccard_cis_debug)                                          \
			device_printf args;                                    \
	} while (0)

namespace {

// Byte k of the CIS; the window's last bytes read as end tuples.
int cis_byte(const struct pccard_tuple *t, u_long k)
{
	// k counts CIS bytes, not window offsets. With mult 2 byte 5 sits at offset 10, with mult 1 at
	// offset 5.
	u_long off = k * t->mult;
	if (off >= PCCARD_CIS_SIZE)
		return 0xff;
	return pccard_mem_read_1(t->memt, t->memh, off);
}

struct mfc_link {
	int common;
	u_long addr;
};

// State of one scan. tuple holds the current position and access width, longlink_* the one pending
// long link, and mfc[] the list of chains still to visit from mfc_index on. nones counts null
// tuples over the whole scan, not per chain.
struct cis_walk {
	device_t bus, dev;
	int rid;
	struct pccard_tuple tuple;
	bool longlink_present;
	bool longlink_common;
	u_long longlink_addr;
	int mfc_count, mfc_index;
	// A tuple has at most 255 data bytes and do_mfc demands 5 * count + 1 of them, so count cannot
	// exceed 50 and the array has room for every list.
	struct mfc_link mfc[51];
	int nones;
};

// Switches the one mapped window between attribute and common memory. The resource flags and mult
// must change together, because attribute memory carries CIS bytes at even addresses while common
// memory packs them.
void set_window(struct cis_walk *w, bool common)
{
	CARD_SET_RES_FLAGS(w->bus, w->dev, SYS_RES_MEMORY, w->rid,
			   common ? PCCARD_A_MEM_COM : PCCARD_A_MEM_ATTR);
	DPRINTF(("cis mem map %x\n", (u_int)w->tuple.memh));
	w->tuple.mult = common ? 1 : 2;
}

// Checks that the chain at t->ptr opens with a link target tuple holding the letters CIS. On
// success ptr moves past that tuple and the pending long link is cleared, so it is not followed
// twice. On failure ptr stays put and the caller tries its next candidate.
bool link_target_ok(struct cis_walk *w)
{
	struct pccard_tuple *t = &w->tuple;
	int code = cis_byte(t, t->ptr);
	if (code != CISTPL_LINKTARGET) {
		DEVPRINTF((w->dev, "CISTPL_LINKTARGET expected, code %02x "
				   "observed\n", code));
		return false;
	}
	int len = cis_byte(t, t->ptr + 1);
	if (len < 3) {
		DEVPRINTF((w->dev, "CISTPL_LINKTARGET too short %d\n", len));
		return false;
	}
	int c = cis_byte(t, t->ptr + 2), i = cis_byte(t, t->ptr + 3),
	    s = cis_byte(t, t->ptr + 4);
	if (c != 'C' || i != 'I' || s != 'S') {
		DEVPRINTF((w->dev, "CISTPL_LINKTARGET magic %02x%02x%02x "
				   "incorrect\n", c, i, s));
		return false;
	}
	t->ptr += 2 + len;
	w->longlink_present = false;
	return true;
}

// Moves to the next chain (long link first, then the MFC entries);
// false when there is none left.
bool next_chain(struct cis_walk *w)
{
	struct pccard_tuple *t = &w->tuple;
	// A long link met inside an MFC chain is also followed here, before the remaining MFC entries.
	if (w->longlink_present) {
		set_window(w, w->longlink_common);
		t->ptr = w->longlink_addr;
		w->longlink_common = true;
		w->longlink_addr = 0;
		if (link_target_ok(w))
			return true;
	}
	while (w->mfc_index < w->mfc_count) {
		// The index advances before the target is checked, so an entry with a bad target is
		// skipped rather than retried.
		const struct mfc_link &m = w->mfc[w->mfc_index++];
		set_window(w, m.common != 0);
		t->ptr = m.addr;
		if (link_target_ok(w))
			return true;
	}
	return false;
}

void dump_tuple(const struct pccard_tuple *t)
{
	if (!pccard_cis_debug)
		return;
	printf(" %02x %02x", t->code, t->length);
	for (int i = 0; i < t->length; i++) {
		printf(" %02x", pccard_tuple_read_1(t, i));
		// The code and length bytes take two places in the first row of 16, so a row ends after
		// data byte 13, 29 and so on. A length of 14 has just had its newline here, which is why
		// the final test leaves that case out.
		if (i % 16 == 13)
			printf("\n");
	}
	if (t->length % 16 != 14)
		printf("\n");
}

// A mismatch or a skipped range is reported but does not stop the walk.
void do_checksum(struct cis_walk *w)
{
	struct pccard_tuple *t = &w->tuple;
	if (t->length < 5) {
		DPRINTF(("CISTPL_CHECKSUM too short %d\n", t->length));
		return;
	}
	// The offset is signed: 0xfffe reads as -2, so the summed range may start before this tuple.
	long offset = (int16_t)pccard_tuple_read_n(t, 2, 0);
	u_long count = pccard_tuple_read_n(t, 2, 2);
	int expected = pccard_tuple_read_1(t, 4);
	long addr = (long)t->ptr + offset;
	DPRINTF(("CISTPL_CHECKSUM addr=%lx len=%lx cksum=%x", addr, count,
		 expected));
	// The summed range must lie inside the window.
	if (addr < 0 || addr > 0xfff || addr + (long)count > 0xfff ||
	    (count > 0 && addr + (long)(t->mult * (count - 1)) > 0xfff)) {
		// A count of zero passes the range test without evaluating count - 1, which would wrap in
		// unsigned arithmetic. The sum is then 0 and has to match an expected value of 0.
		DPRINTF((" skipped, too distant\n"));
		return;
	}
	int sum = 0;
	for (u_long i = 0; i < count; i++)
		sum += pccard_mem_read_1(t->memt, t->memh, addr + t->mult * i);
	// The running sum is wider than a byte, so just its low eight bits are compared: bytes ff and
	// 03 add up to 102 and match an expected 02.
	if ((sum & 0xff) != expected) {
		DPRINTF((" failed sum=%x\n", sum));
		device_printf(w->dev, "CIS checksum failed\n");
	} else {
		DPRINTF((" ok\n"));
	}
}

// The MFC tuple; false when it is malformed (no callback then).
bool do_mfc(struct cis_walk *w)
{
	struct pccard_tuple *t = &w->tuple;
	if (t->length < 1) {
		DPRINTF(("CISTPL_LONGLINK_MFC too short %d\n", t->length));
		return false;
	}
	if ((t->length - 1) % 5 != 0) {
		DPRINTF(("CISTPL_LONGLINK_MFC bogus length %d\n", t->length));
		return false;
	}
	int count = pccard_tuple_read_1(t, 0);
	DPRINTF(("CISTPL_LONGLINK_MFC %d", count));
	if (t->length != 5 * count + 1) {
		DPRINTF((" bogus length %d\n", t->length));
		return false;
	}
	for (int i = 0; i < count; i++) {
		w->mfc[i].common = pccard_tuple_read_1(t, 1 + 5 * i) == 1;
		w->mfc[i].addr = pccard_tuple_read_n(t, 4, 2 + 5 * i);
		DPRINTF((" %s:%lx", w->mfc[i].common ? "common" : "attr",
			 w->mfc[i].addr));
	}
	DPRINTF(("\n"));
	// The count is stored after the length has been proved, so a malformed tuple leaves an earlier
	// list intact. A good one replaces that list and starts at its first entry.
	w->mfc_count = count;
	w->mfc_index = 0;
	return true;
}

// One tuple other than null and end: its callback and bookkeeping.
int do_tuple(struct cis_walk *w, pccard_scan_t fn, void *arg)
{
	struct pccard_tuple *t = &w->tuple;
	switch (t->code) {
	case CISTPL_LONGLINK_A:
	case CISTPL_LONGLINK_C: {
		if (fn(t, arg) != 0)
			return 1;
		const char *kind = w->longlink_common ? "C" : "A";
		if (t->length < 4) {
			DPRINTF(("CISTPL_LONGLINK_%s too short %d\n", kind,
				 t->length));
			break;
		}
		// There is one slot for a long link, so a later link tuple in the same chain overrides an
		// earlier one. The link is followed when the chain ends, not here.
		w->longlink_present = true;
		w->longlink_common = t->code == CISTPL_LONGLINK_C;
		w->longlink_addr = pccard_tuple_read_n(t, 4, 0);
		DPRINTF(("CISTPL_LONGLINK_%s %lx\n",
			 w->longlink_common ? "C" : "A", w->longlink_addr));
		break;
	}
	case CISTPL_NO_LINK:
		if (fn(t, arg) != 0)
			return 1;
		// Also cancels the implied link to common memory that pccard_scan_cis sets up.
		w->longlink_present = false;
		DPRINTF(("CISTPL_NO_LINK\n"));
		break;
	case CISTPL_CHECKSUM:
		if (fn(t, arg) != 0)
			return 1;
		do_checksum(w);
		break;
	case CISTPL_LONGLINK_MFC:
		if (do_mfc(w) && fn(t, arg) != 0)
			return 1;
		break;
	default:
		if (fn(t, arg) != 0)
			return 1;
		break;
	}
	return 0;
}

// Walks one chain from the tuple position: 0 at its end, 1 when the
// callback stopped the walk.
int walk_chain(struct cis_walk *w, pccard_scan_t fn, void *arg)
{
	struct pccard_tuple *t = &w->tuple;
	for (;;) {
		// Near the end of the window an end tuple is made up instead of read, so the callback
		// still sees the chain close. With a 4096-byte window the limit is offset 4063: in
		// attribute memory ptr 2031 (offset 4062) is still read and ptr 2032 is not.
		if (t->mult * t->ptr >= PCCARD_CIS_SIZE - 1 - 32) {
			printf("CIS is too long -- truncating\n");
			t->code = CISTPL_END;
		} else {
			t->code = cis_byte(t, t->ptr);
		}
		// Null and end tuples have no length byte. A length of zero makes the tuple readers return
		// 0 for them, and ptr steps over one byte only.
		t->length = 0;
		if (t->code == CISTPL_NULL) {
			// A card full of zero bytes would flood the log, so the first ten null tuples are
			// printed, then one notice, then nothing.
			if (w->nones < 10)
				DPRINTF(("CISTPL_NONE\n 00\n"));
			else if (w->nones == 10)
				DPRINTF(("TOO MANY CIS_NONE\n"));
			w->nones++;
			if (fn(t, arg) != 0)
				return 1;
			t->ptr++;
			continue;
		}
		if (t->code == CISTPL_END) {
			DPRINTF(("CISTPL_END\n ff\n"));
			if (fn(t, arg) != 0)
				return 1;
			t->ptr++;
			return 0;
		}
		t->length = cis_byte(t, t->ptr + 1);
		// Checked before the callback, so it never gets a tuple whose data leaves the window. In
		// attribute memory ptr 2000 with length 50 ends at 2052 * 2 = 4104, beyond 4096. The
		// result is 0, so next_chain still gets its turn.
		if ((t->ptr + 2 + t->length) * t->mult > PCCARD_CIS_SIZE) {
			DPRINTF(("CIS tuple %02x runs past the window\n",
				 t->code));
			return 0;
		}
		if (do_tuple(w, fn, arg) != 0)
			return 1;
		dump_tuple(t);
		// ptr must stay on the code byte until the callback and the dump are done, since the tuple
		// readers address data relative to it.
		t->ptr += 2 + t->length;
	}
}

} // namespace

extern "C" int pccard_tuple_read_1(const struct pccard_tuple *tuple, int idx)
{
	// An index outside the data gives 0, which a caller cannot tell from a stored zero. Where that
	// matters, test tuple->length first.
	if (idx < 0 || idx >= tuple->length)
		return 0;
	return cis_byte(tuple, tuple->ptr + 2 + idx);
}

// n (0 to 4) little-endian bytes from data byte idx.
extern "C" uint32_t pccard_tuple_read_n(const struct pccard_tuple *tuple,
					int n, int idx)
{
	// Bytes 34 12 with n = 2 give 0x1234. Bytes beyond the data count as zero, and n = 0 gives 0.
	uint32_t v = 0;
	for (int i = 0; i < n && i < 4; i++)
		v |= (uint32_t)pccard_tuple_read_1(tuple, idx + i) << (8 * i);
	return v;
}

// Returns 0 when all chains were walked, 1 when the callback stopped the scan and -1 when the
// window could not be allocated. The window is released before returning, so a callback must not
// keep the tuple for later reads.
extern "C" int pccard_scan_cis(device_t bus, device_t dev, pccard_scan_t fn,
			       void *arg)
{
	// Zeroing matters: it sets rid to 0, starts the first chain at ptr 0 and leaves the MFC list
	// empty.
	struct cis_walk *w = (struct cis_walk *)malloc(sizeof(*w), M_TEMP,
						       M_WAITOK | M_ZERO);
	w->bus = bus;
	w->dev = dev;
	struct resource *res = bus_alloc_resource(
	    dev, SYS_RES_MEMORY, &w->rid, 0, ~0ul, PCCARD_CIS_SIZE,
	    RF_ACTIVE | rman_make_alignment_flags(64 * 1024));
	if (res == nullptr) {
		device_printf(dev, "can't alloc memory to read attributes\n");
		free(w, M_TEMP);
		return -1;
	}
	CARD_SET_RES_FLAGS(bus, dev, SYS_RES_MEMORY, w->rid, PCCARD_A_MEM_ATTR);
	w->tuple.memt = rman_get_bustag(res);
	w->tuple.memh = rman_get_bushandle(res);
	DPRINTF(("cis mem map 0x%x (resource: 0x%lx)\n",
		 (u_int)w->tuple.memh, rman_get_start(res)));
	w->tuple.mult = 2;
	// Primes a link to address 0 of common memory. It is tried after the first attribute chain
	// unless that chain names another long link or holds a no-link tuple. The first chain itself
	// needs no link target.
	w->longlink_present = true;
	w->longlink_common = true;
	DEVPRINTF((dev, "CIS tuple chain:\n"));
	int ret = 0;
	do {
		if (walk_chain(w, fn, arg) != 0) {
			ret = 1;
			break;
		}
	} while (next_chain(w));
	bus_release_resource(dev, SYS_RES_MEMORY, w->rid, res);
	free(w, M_TEMP);
	return ret;
}

// Parsing into the card record.

namespace {

// Carried from tuple to tuple through the callback's arg. count is the next function number and pf
// the function being filled. gotmfc is 0 at first, 1 once an MFC tuple is seen, and 2 after the
// end tuple that follows it. default_cfe points either at temp_cfe or at an entry on a function's
// list, and is null until a config tuple arrives.
struct cis_state {
	int count;
	int gotmfc;
	struct pccard_config_entry temp_cfe;
	struct pccard_config_entry *default_cfe;
	struct pccard_card *card;
	struct pccard_function *pf;
};

// The number -1 matches no entry number from a tuple (0 to 63), so the first table entry after a
// config tuple gets an allocation of its own.
const struct pccard_config_entry init_cfe = {
    -1,
    PCCARD_CFE_RDYBSY_ACTIVE | PCCARD_CFE_WP_ACTIVE | PCCARD_CFE_BVD_ACTIVE,
    PCCARD_IFTYPE_MEMORY,
    0,
    0,
    {},
    0,
    0,
    {},
    0,
    {}};

// Appends a function to the card and makes it the current one. The allocation may fail; then the
// number is not used up, st->pf is unchanged and the caller has to give up on the tuple.
struct pccard_function *new_function(struct cis_state *st)
{
	auto *pf = (struct pccard_function *)malloc(sizeof(struct pccard_function), M_DEVBUF,
						    M_NOWAIT | M_ZERO);
	if (pf == nullptr)
		return nullptr;
	pf->number = st->count++;
	pf->last_config_index = -1;
	pf->function = PCCARD_FUNCTION_UNSPEC;
	STAILQ_INIT(&pf->cfe_head);
	STAILQ_INSERT_TAIL(&st->card->pf_head, pf, pf_list);
	st->pf = pf;
	return pf;
}

const char *device_type_name(int v)
{
	static const struct {
		int code;
		const char *name;
	} names[] = {{0x00, "null"},   {0x10, "rom"},    {0x20, "otprom"},
		     {0x30, "eprom"},  {0x40, "eeprom"}, {0x50, "flash"},
		     {0x60, "sram"},   {0x70, "dram"},   {0xd0, "funcspec"},
		     {0xe0, "extend"}};
	// The high four bits select the type and the low three the speed: 0x53 is "flash" at "150ns".
	for (const auto &n : names)
		if (n.code == (v & 0xf0))
			return n.name;
	return "reserved";
}

const char *device_speed_name(int v)
{
	static const char *const speeds[8] = {"null",  "250ns",    "200ns",
					      "150ns", "100ns",    "reserved",
					      "reserved", "ext"};
	return speeds[v & 7];
}

// Splits the text after the two version bytes into at most four strings. The pointers in cis1_info
// lead into cis1_info_buf of the same card, so the card record must not be moved or copied
// bytewise while they are in use.
void parse_vers_1(const struct pccard_tuple *t, struct pccard_card *card)
{
	if (t->length < 6) {
		DPRINTF(("CISTPL_VERS_1 too short %d\n", t->length));
		return;
	}
	card->cis1_major = pccard_tuple_read_1(t, 0);
	card->cis1_minor = pccard_tuple_read_1(t, 1);
	int start = 0, n = 0;
	for (int i = 0; i < 252 && i < t->length - 2 && n < 4; i++) {
		int ch = pccard_tuple_read_1(t, 2 + i);
		if (ch == 0xff)
			break;
		card->cis1_info_buf[i] = (char)ch;
		// A string is published once its NUL is seen; text cut off by 0xff or by the tuple's end
		// gets no pointer. For "AB", NUL, "C", NUL the strings start at 0 and 3.
		if (ch == 0) {
			card->cis1_info[n++] = &card->cis1_info_buf[start];
			start = i + 1;
		}
	}
	DPRINTF(("CISTPL_VERS_1\n"));
}

void parse_config(const struct pccard_tuple *t, struct cis_state *st)
{
	if (t->length < 3) {
		DPRINTF(("CISTPL_CONFIG too short %d\n", t->length));
		return;
	}
	int reg = pccard_tuple_read_1(t, 0);
	// The first byte packs three sizes: 1 to 4 address bytes, 1 to 16 mask bytes and 0 to 3
	// further bytes. For 0x0d they are 2, 4 and 0, so the tuple needs at least 2 + 2 + 4 = 8
	// bytes.
	int rasz = (reg & 0x03) + 1;
	int rmsz = ((reg & 0x3c) >> 2) + 1;
	int rfsz = (reg & 0xc0) >> 6;
	if (t->length < rasz + rmsz + rfsz || t->length < 2 + rasz + rmsz) {
		DPRINTF(("CISTPL_CONFIG (%d,%d,%d) too short %d\n", rasz, rmsz,
			 rfsz, t->length));
		return;
	}
	// A config tuple may come before any function ID; it then opens a function whose type is still
	// unspecified.
	if (st->pf == nullptr && new_function(st) == nullptr)
		return;
	struct pccard_function *pf = st->pf;
	pf->last_config_index = pccard_tuple_read_1(t, 1);
	pf->ccr_base = pccard_tuple_read_n(t, rasz, 2);
	// ccr_mask takes the first four mask bytes at most; longer masks are cut.
	pf->ccr_mask = pccard_tuple_read_n(t, rmsz < 4 ? rmsz : 4, 2 + rasz);
	// Each config tuple starts a fresh table, so defaults set for one function do not leak into
	// the next.
	st->temp_cfe = init_cfe;
	st->default_cfe = &st->temp_cfe;
	DPRINTF(("CISTPL_CONFIG\n"));
}

// A reader over one tuple's data that fails instead of reading past it.
struct cursor {
	const struct pccard_tuple *t;
	int idx;
	bool more() const { return idx < t->length; }
	// On failure neither the position nor *v changes. Taking 0 bytes succeeds and yields 0, which
	// the callers use for fields whose size code says absent.
	bool take(int n, uint32_t *v)
	{
		if (idx + n > t->length)
			return false;
		*v = pccard_tuple_read_n(t, n, idx);
		idx += n;
		return true;
	}
};

// Maps a two-bit size code to bytes; code 3 means four bytes, not three.
const int field_bytes[4] = {0, 1, 2, 4};

// Stores nothing. These fields vary in length, and the cursor has to pass them to reach the I/O
// field.
bool cfe_power_and_timing(cursor &c, uint32_t feat)
{
	uint32_t v;
	for (uint32_t i = 0; i < (feat & 3); i++) {
		uint32_t sel;
		if (!c.take(1, &sel))
			return false;
		// Each set bit announces one parameter, which runs on while bit 7 of its bytes is set.
		// With selector 05 and bytes 8a 1e 55, bit 0 takes 8a 1e and bit 2 takes 55.
		for (int bit = 0; bit < 7; bit++) {
			if ((sel & (1u << bit)) == 0)
				continue;
			do {
				if (!c.take(1, &v))
					return false;
			} while (v & 0x80);
		}
	}
	if (feat & 0x04) {
		uint32_t tm;
		if (!c.take(1, &tm))
			return false;
		// Each of the three scale fields adds one byte unless all its bits are set. For 0xfc just
		// the lowest field counts, so one byte is skipped.
		int skip = ((tm & 0x03) != 0x03) + ((tm & 0x1c) != 0x1c) +
			   ((tm & 0xe0) != 0xe0);
		if (c.idx + skip > c.t->length)
			return false;
		c.idx += skip;
	}
	return true;
}

// 1 ends the tuple (message printed), -1 ran past the data, 0 goes on.
int cfe_io(cursor &c, struct pccard_config_entry *cfe,
	   struct pccard_card *card)
{
	uint32_t reg;
	if (!c.more()) {
		DPRINTF(("ran out of space before TCPE_IO\n"));
		return 1;
	}
	c.take(1, &reg);
	// The entry began as a copy of the default, so inherited width flags must go before the new
	// ones are set.
	cfe->flags &= ~(PCCARD_CFE_IO8 | PCCARD_CFE_IO16);
	if (reg & 0x20)
		cfe->flags |= PCCARD_CFE_IO8;
	if (reg & 0x40)
		cfe->flags |= PCCARD_CFE_IO16;
	cfe->iomask = reg & 0x1f;
	// Without a range list the card decodes only its low address lines: iomask 5 gives one space
	// at 0 with length 32.
	if ((reg & 0x80) == 0) {
		cfe->num_iospace = 1;
		cfe->iospace[0].start = 0;
		cfe->iospace[0].length = 1ul << cfe->iomask;
		return 0;
	}
	if (!c.take(1, &reg))
		return -1;
	int count = (int)(reg & 0x0f) + 1;
	if (count > 4) {
		DPRINTF(("too many io spaces %d", count));
		card->error++;
		return 1;
	}
	// A descriptor of 0x60 means one range with a two-byte start and a one-byte length. Lengths
	// are stored less one, so start 0x3f8 and length byte 7 give the eight ports 3f8 to 3ff.
	int ssz = field_bytes[(reg >> 4) & 3], lsz = field_bytes[(reg >> 6) & 3];
	cfe->num_iospace = count;
	for (int i = 0; i < count; i++) {
		uint32_t start, len;
		if (!c.take(ssz, &start) || !c.take(lsz, &len))
			return -1;
		cfe->iospace[i].start = start;
		cfe->iospace[i].length = (u_long)len + 1;
	}
	return 0;
}

int cfe_irq(cursor &c, struct pccard_config_entry *cfe)
{
	uint32_t reg, mask;
	if (!c.more()) {
		DPRINTF(("ran out of space before TCPE_IR\n"));
		return 1;
	}
	c.take(1, &reg);
	cfe->flags &= ~(PCCARD_CFE_IRQSHARE | PCCARD_CFE_IRQPULSE |
			PCCARD_CFE_IRQLEVEL);
	if (reg & 0x80)
		cfe->flags |= PCCARD_CFE_IRQSHARE;
	if (reg & 0x40)
		cfe->flags |= PCCARD_CFE_IRQPULSE;
	if (reg & 0x20)
		cfe->flags |= PCCARD_CFE_IRQLEVEL;
	// Either a 16-bit mask follows, or the low four bits name a single line: 5 becomes mask 0x20.
	if (reg & 0x10) {
		if (!c.take(2, &mask))
			return -1;
		cfe->irqmask = (uint16_t)mask;
	} else {
		cfe->irqmask = (uint16_t)(1u << (reg & 0x0f));
	}
	return 0;
}

int cfe_mem(cursor &c, struct pccard_config_entry *cfe, int field,
	    struct pccard_card *card)
{
	uint32_t a, b, reg;
	// No memory field means no memory spaces, even if the default had some. I/O and interrupt
	// settings differ: without their feature bits they stay as inherited.
	if (field == 0) {
		cfe->num_memspace = 0;
		return 0;
	}
	if (!c.more()) {
		DPRINTF(("ran out of space before TCPE_MS\n"));
		return 1;
	}
	// Lengths and addresses count units of 256 bytes, so 0x10 is 4096. Form 1 has a length alone
	// at address 0; form 2 adds one address used for both card and host.
	if (field == 1 || field == 2) {
		if (!c.take(2, &a))
			return -1;
		b = 0;
		if (field == 2 && !c.take(2, &b))
			return -1;
		cfe->num_memspace = 1;
		cfe->memspace[0].length = 256 * (u_long)a;
		cfe->memspace[0].cardaddr = 256 * (u_long)b;
		cfe->memspace[0].hostaddr = 256 * (u_long)b;
		return 0;
	}
	c.take(1, &reg);
	int count = (int)(reg & 0x07) + 1;
	if (count > 2) {
		DPRINTF(("too many mem spaces %d", count));
		card->error++;
		return 1;
	}
	// Here the size codes are plain byte counts from 0 to 3, unlike those in cfe_io. A separate
	// host address has the same size as the card address and is present when bit 7 is set.
	int lsz = (reg >> 3) & 3, csz = (reg >> 5) & 3;
	int hsz = (reg & 0x80) ? csz : 0;
	if (lsz == 0) {
		DPRINTF(("cfe memspace lengthsize == 0"));
		card->error++;
	}
	cfe->num_memspace = count;
	for (int i = 0; i < count; i++) {
		uint32_t len = 0, card_a = 0, host_a = 0;
		if (!c.take(lsz, &len) || !c.take(csz, &card_a) ||
		    !c.take(hsz, &host_a))
			return -1;
		cfe->memspace[i].length = 256 * (u_long)len;
		cfe->memspace[i].cardaddr = 256 * (u_long)card_a;
		cfe->memspace[i].hostaddr = 256 * (u_long)host_a;
		if (len == 0) {
			DPRINTF(("cfe->memspace[%d].length == 0", i));
			card->error++;
		}
	}
	return 0;
}

int cfe_misc(cursor &c, struct pccard_config_entry *cfe)
{
	uint32_t reg;
	if (!c.more()) {
		DPRINTF(("ran out of space before TCPE_MI\n"));
		return 1;
	}
	c.take(1, &reg);
	cfe->flags &= ~(PCCARD_CFE_POWERDOWN | PCCARD_CFE_READONLY |
			PCCARD_CFE_AUDIO);
	if (reg & 0x20)
		cfe->flags |= PCCARD_CFE_POWERDOWN;
	if (reg & 0x10)
		cfe->flags |= PCCARD_CFE_READONLY;
	if (reg & 0x08)
		cfe->flags |= PCCARD_CFE_AUDIO;
	cfe->maxtwins = (int)(reg & 0x07);
	// Extension bytes are passed over; flags and maxtwins come from the first byte alone.
	while (reg & 0x80)
		if (!c.take(1, &reg))
			return -1;
	return 0;
}

// The entry this tuple fills: a new one, or the default itself.
struct pccard_config_entry *cfe_for(struct cis_state *st, int num, bool def)
{
	struct pccard_config_entry *cfe;
	if (num != st->default_cfe->number) {
		cfe = (struct pccard_config_entry *)malloc(sizeof(*cfe),
							   M_DEVBUF, M_NOWAIT);
		if (cfe == nullptr) {
			DPRINTF(("no memory for config entry\n"));
			return nullptr;
		}
		*cfe = *st->default_cfe;
		STAILQ_INSERT_TAIL(&st->pf->cfe_head, cfe, cfe_list);
		cfe->number = num;
		if (def)
			st->default_cfe = cfe;
		return cfe;
	}
	cfe = st->default_cfe;
	// The default entry is about to be refilled by a tuple that is not itself a default. Its old
	// values are saved in temp_cfe first, so later entries keep inheriting those and not the
	// changes.
	if (!def && cfe != &st->temp_cfe) {
		st->temp_cfe = *cfe;
		st->default_cfe = &st->temp_cfe;
	}
	return cfe;
}

void parse_cftable(const struct pccard_tuple *t, struct cis_state *st)
{
	// Both pointers are set up by parse_config, so table entries ahead of a config tuple are
	// ignored.
	if (st->pf == nullptr || st->default_cfe == nullptr)
		return;
	cursor c{t, 0};
	uint32_t reg, feat;
	int r = 0;
	if (!c.take(1, &reg))
		goto out;
	{
		// The inner block ends the scope of cfe before the labels, as C++ forbids a jump past its
		// initialisation. The entry joins the function's list here, so it stays there even if the
		// rest of the tuple turns out short.
		struct pccard_config_entry *cfe =
		    cfe_for(st, (int)(reg & 0x3f), (reg & 0x40) != 0);
		if (cfe == nullptr)
			goto out;
		if (reg & 0x80) {
			uint32_t ifc;
			if (!c.take(1, &ifc))
				goto short_data;
			cfe->flags &= ~(PCCARD_CFE_MWAIT_REQUIRED |
					PCCARD_CFE_RDYBSY_ACTIVE |
					PCCARD_CFE_WP_ACTIVE |
					PCCARD_CFE_BVD_ACTIVE);
			if (ifc & 0x80)
				cfe->flags |= PCCARD_CFE_MWAIT_REQUIRED;
			if (ifc & 0x40)
				cfe->flags |= PCCARD_CFE_RDYBSY_ACTIVE;
			if (ifc & 0x20)
				cfe->flags |= PCCARD_CFE_WP_ACTIVE;
			if (ifc & 0x10)
				cfe->flags |= PCCARD_CFE_BVD_ACTIVE;
			cfe->iftype = (int)(ifc & 0x0f);
		}
		// The feature byte says which fields follow, and they must be read in this order as each
		// starts where the last one ended. 0x19 means one power descriptor, no timing, then I/O
		// and interrupt fields, with no memory or misc field.
		if (!c.take(1, &feat))
			goto short_data;
		if (!cfe_power_and_timing(c, feat))
			goto short_data;
		if ((feat & 0x08) && (r = cfe_io(c, cfe, st->card)) != 0)
			goto done;
		if ((feat & 0x10) && (r = cfe_irq(c, cfe)) != 0)
			goto done;
		if ((r = cfe_mem(c, cfe, (int)((feat >> 5) & 3), st->card)) != 0)
			goto done;
		if ((feat & 0x80) && (r = cfe_misc(c, cfe)) != 0)
			goto done;
	}
done:
	// A positive r has already printed its reason; a negative one falls through to the short-data
	// message.
	if (r >= 0)
		goto out;
short_data:
	DPRINTF(("CISTPL_CFTABLE_ENTRY runs past its length %d\n", t->length));
out:
	DPRINTF(("CISTPL_CFTABLE_ENTRY\n"));
}

} // namespace

// Frees each function after its configuration entries and leaves the list empty, so a second call
// does nothing. Any pointer still held to a function or entry dangles afterwards.
extern "C" void pccard_free_functions(struct pccard_card *card)
{
	struct pccard_function *pf;
	while ((pf = STAILQ_FIRST(&card->pf_head)) != nullptr) {
		STAILQ_REMOVE_HEAD(&card->pf_head, pf_list);
		struct pccard_config_entry *cfe;
		while ((cfe = STAILQ_FIRST(&pf->cfe_head)) != nullptr) {
			STAILQ_REMOVE_HEAD(&pf->cfe_head, cfe_list);
			free(cfe, M_DEVBUF);
		}
		free(pf, M_DEVBUF);
	}
}

// The meaning of the type byte depends on the function, so pf->function must be set first. Other
// combinations are ignored.
extern "C" void decode_funce(const struct pccard_tuple *tuple,
			     struct pccard_function *pf)
{
	int type = pccard_tuple_read_1(tuple, 0);
	if (pf->function == PCCARD_FUNCTION_DISK && type == 1) {
		pf->pf_funce.pfv_disk.pfd_interface = pccard_tuple_read_1(tuple, 1);
	} else if (pf->function == PCCARD_FUNCTION_NETWORK && type == 4) {
		int n = pccard_tuple_read_1(tuple, 1);
		// A six-byte node ID needs a tuple of at least 8 bytes. An ID longer than 8 or cut short
		// leaves the stored one unchanged.
		if (n > 8 || tuple->length < 2 + n)
			return;
		for (int i = 0; i < n; i++)
			pf->pf_funce.pfv_lan.pfl_nid[i] =
			    (uint8_t)pccard_tuple_read_1(tuple, 2 + i);
		pf->pf_funce.pfv_lan.pfl_nidlen = n;
	}
}

// The scan callback; arg must be the cis_state. It returns 0 for every tuple, so bad data never
// stops the scan.
extern "C" int pccard_parse_cis_tuple(const struct pccard_tuple *tuple,
				      void *arg)
{
	auto *st = (struct cis_state *)arg;
	const struct pccard_tuple *t = tuple;
	switch (t->code) {
	case CISTPL_END:
		// Functions declared before an MFC link are dropped.
		if (st->gotmfc == 1) {
			// Numbering restarts at 0 and both pointers are cleared, since they may refer to what
			// was just freed. State 2 keeps this from running again at the end of each later
			// chain.
			pccard_free_functions(st->card);
			st->count = 0;
			st->gotmfc = 2;
			st->pf = nullptr;
			st->default_cfe = nullptr;
		}
		break;
	case CISTPL_LONGLINK_MFC:
		st->gotmfc = 1;
		break;
	case CISTPL_DEVICE:
	case CISTPL_DEVICE_A: {
		int reg = pccard_tuple_read_1(t, 0);
		DPRINTF(("CISTPL_DEVICE%s type=%s speed=%s\n",
			 t->code == CISTPL_DEVICE ? "" : "_A",
			 device_type_name(reg), device_speed_name(reg)));
		break;
	}
	case CISTPL_VERS_1:
		parse_vers_1(t, st->card);
		break;
	case CISTPL_MANFID:
		if (t->length < 4) {
			DPRINTF(("CISTPL_MANFID too short %d\n", t->length));
			break;
		}
		st->card->manufacturer = (int32_t)pccard_tuple_read_n(t, 2, 0);
		st->card->product = (int32_t)pccard_tuple_read_n(t, 2, 2);
		if (t->length == 5)
			st->card->prodext = (uint16_t)pccard_tuple_read_1(t, 4);
		DPRINTF(("CISTPL_MANFID\n"));
		break;
	case CISTPL_FUNCID:
		if (t->length < 1) {
			DPRINTF(("CISTPL_FUNCID too short %d\n", t->length));
			break;
		}
		// After an MFC link each function ID opens a new function. Otherwise it names the current
		// one, which a config tuple may already have created.
		if ((st->pf == nullptr || st->gotmfc == 2) &&
		    new_function(st) == nullptr)
			break;
		st->pf->function = pccard_tuple_read_1(t, 0);
		DPRINTF(("CISTPL_FUNCID\n"));
		break;
	case CISTPL_FUNCE:
		if (st->pf == nullptr || st->pf->function <= 0) {
			DPRINTF(("CISTPL_FUNCE is not followed by valid "
				 "CISTPL_FUNCID\n"));
			break;
		}
		if (t->length >= 2)
			decode_funce(t, st->pf);
		DPRINTF(("CISTPL_FUNCE\n"));
		break;
	case CISTPL_CONFIG:
		parse_config(t, st);
		break;
	case CISTPL_CFTABLE_ENTRY:
		parse_cftable(t, st);
		break;
	default:
		DPRINTF(("unhandled CISTPL %x\n", t->code));
		break;
	}
	return 0;
}

// Resets the card record and fills it from the CIS. The function list is initialised, not freed,
// so functions from an earlier read must be released with pccard_free_functions beforehand.
extern "C" void pccard_read_cis(struct pccard_softc *sc)
{
	struct pccard_card *card = &sc->card;
	memset(card->cis1_info_buf, 0, sizeof(card->cis1_info_buf));
	card->error = 0;
	card->cis1_major = card->cis1_minor = -1;
	for (auto &s : card->cis1_info)
		s = nullptr;
	card->manufacturer = PCCARD_CARD_VENDOR_INVALID;
	card->product = PCCARD_PRODUCT_INVALID;
	card->prodext = 0;
	STAILQ_INIT(&card->pf_head);
	auto *st = (struct cis_state *)malloc(sizeof(struct cis_state), M_TEMP,
					      M_WAITOK | M_ZERO);
	st->card = card;
	if (pccard_scan_cis(device_get_parent(sc->dev), sc->dev,
			    pccard_parse_cis_tuple, st) == -1)
		card->error++;
	free(st, M_TEMP);
}

// The report.

namespace {

void print_info(device_t dev, const struct pccard_card *card)
{
	for (int i = 0, n = 0; i < 4; i++) {
		if (card->cis1_info[i] == nullptr)
			continue;
		printf("%s%s", n++ ? ", " : "", card->cis1_info[i]);
	}
	(void)dev;
	printf("\n");
}

const char *function_name(int f)
{
	static const char *const names[] = {
	    "unspecified",  "multi-function",
	    "memory",       "serial port",
	    "parallel port", "fixed disk",
	    "video adapter", "network adapter",
	    "auto incrementing mass storage", "SCSI bridge",
	    "Security services", "Instrument"};
	if (f < -1 || f > 10)
		return nullptr;
	// Index 0 is function -1, so function 6 finds names[7], "network adapter".
	return names[f + 1];
}

void print_cfe(device_t dev, const struct pccard_function *pf,
	       const struct pccard_config_entry *cfe)
{
	device_printf(dev, "function %d, config table entry %d: ", pf->number,
		      cfe->number);
	printf("%s", cfe->iftype == PCCARD_IFTYPE_MEMORY ? "memory card"
		     : cfe->iftype == PCCARD_IFTYPE_IO   ? "I/O card"
							 : "card type unknown");
	printf("; irq mask %x", cfe->irqmask);
	if (cfe->num_iospace) {
		printf("; iomask %lx, iospace", cfe->iomask);
		for (int i = 0; i < cfe->num_iospace; i++) {
			printf(" %lx", cfe->iospace[i].start);
			// Ranges print inclusively, start 3f8 with length 8 as "3f8-3ff". A zero length prints
			// the start alone, as the subtraction would give an end below it.
			if (cfe->iospace[i].length)
				printf("-%lx", cfe->iospace[i].start +
						   cfe->iospace[i].length - 1);
		}
	}
	if (cfe->num_memspace) {
		printf("; memspace");
		for (int i = 0; i < cfe->num_memspace; i++) {
			printf(" %lx", cfe->memspace[i].cardaddr);
			if (cfe->memspace[i].length)
				printf("-%lx", cfe->memspace[i].cardaddr +
						   cfe->memspace[i].length - 1);
			if (cfe->memspace[i].hostaddr)
				printf("@%lx", cfe->memspace[i].hostaddr);
		}
	}
	if (cfe->maxtwins)
		printf("; maxtwins %d", cfe->maxtwins);
	printf(";");
	// Position b names flag bit b, so the order here has to follow the bit values of the
	// PCCARD_CFE flags.
	static const char *const flags[] = {
	    " mwait_required", " rdybsy_active", " wp_active", " bvd_active",
	    " io8",            " io16",          " irqshare", " irqpulse",
	    " irqlevel",       " powerdown",     " readonly", " audio"};
	for (int b = 0; b < 12; b++)
		if (cfe->flags & (1u << b))
			printf("%s", flags[b]);
	printf("\n");
}

} // namespace

extern "C" void pccard_print_cis(device_t dev)
{
	struct pccard_card *card = &PCCARD_SOFTC(dev)->card;
	device_printf(dev, "CIS version ");
	if (card->cis1_major == 4) {
		if (card->cis1_minor == 0)
			printf("PCCARD 1.0\n");
		else if (card->cis1_minor == 1)
			printf("PCCARD 2.0 or 2.1\n");
	} else if (card->cis1_major >= 5) {
		printf("PC Card Standard %d.%d\n", card->cis1_major,
		       card->cis1_minor);
	} else {
		// A card without a usable version tuple lands here with the -1 values set by
		// pccard_read_cis.
		printf("unknown (major=%d, minor=%d)\n", card->cis1_major,
		       card->cis1_minor);
	}
	device_printf(dev, "CIS info: ");
	print_info(dev, card);
	device_printf(dev, "Manufacturer code 0x%x, product 0x%x\n",
		      card->manufacturer, card->product);
	struct pccard_function *pf;
	STAILQ_FOREACH(pf, &card->pf_head, pf_list) {
		device_printf(dev, "function %d: ", pf->number);
		const char *name = function_name(pf->function);
		if (name != nullptr)
			printf("%s", name);
		else
			printf("unknown (%d)", pf->function);
		printf(", ccr addr %x mask %x\n", pf->ccr_base, pf->ccr_mask);
		struct pccard_config_entry *cfe;
		STAILQ_FOREACH(cfe, &pf->cfe_head, cfe_list)
			print_cfe(dev, pf, cfe);
	}
	if (card->error)
		device_printf(dev, "%d errors found while parsing CIS\n",
			      card->error);
}
