// Installed firewall filters: the index table, add/change/delete/get, the
// counters kept by name across replacements, shared policers by name and
// the name-ordered sequence tables that listings walk.

#include "net/filter/dfw.h"

#include "net/lookup/patricia.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"

// Requests enter at dfw_request, which reads the index table itself or passes an add, change or
// delete on to do_add or do_delete. An add takes over the caller's program image, makes its
// policer state, carries counter values and shared policer references across from the program it
// replaces, then hangs the image on a dfw_t and reports the event. The shared policer tree and the
// generation number serve all filters: a tree record lives as long as programs hold references to
// it, and the number lets a counter copy that slept see that its filter was replaced.
MALLOC_DEFINE(M_IPFW, "ipfw", "firewall filters");

extern "C" {
// The routing socket's filter listeners and the filters' replication.
void rts_dfwmreport(int event, int af, uint32_t index, uint32_t size, void *dph);
void rts_dfw_ifstate_attach(struct dfw_t *f);
void rts_dfw_ifstate_change(struct dfw_t *f);
void rts_dfw_ifstate_detach(struct dfw_t *f);
}

// Raised once per install and stamped on the filter. A change reuses the same dfw_t, so the stamp
// is what tells an old program from its replacement when the pointer is equal.
uint32_t dfw_generation_number;

namespace {

// dfw_tables: 256 blocks of 256 filters, a block allocated when first used.
dfw_t **dfw_blocks[256];

// The high byte of the index picks the block and the low byte the entry: 0x0203 is entry 3 of
// block 2. Without make, a block that does not exist gives null, so lookups allocate nothing.
// Removing a filter clears its entry only; the block stays for later use.
dfw_t **slot(uint32_t index, bool make)
{
	dfw_t **&b = dfw_blocks[(index >> 8) & 0xff];
	if (b == nullptr && make)
		b = static_cast<dfw_t **>(malloc(256 * sizeof(dfw_t *), M_IPFW, M_WAITOK | M_ZERO));
	return b != nullptr ? &b[index & 0xff] : nullptr;
}

int table_insert(dfw_t *f)
{
	dfw_t **s = slot(f->dfw_index, true);
	if (s == nullptr)
		return ENOMEM;
	*s = f;
	return 0;
}

void table_remove(uint32_t index)
{
	if (dfw_t **s = slot(index, false))
		*s = nullptr;
}

struct shared_pol {
	// Must stay the first member, because shared_find casts the tree's node pointer straight to
	// shared_pol. The name follows at once as the node's key.
	struct patnode sp_node;
	char sp_name[DFW_NAME_LEN];
	uint16_t sp_ref;
	uint16_t sp_pad;
	dfw_policer_state sp_state;
};
static_assert(sizeof(void *) != 4 || sizeof(shared_pol) == 180);

patricia_root dfw_shared_policer_state_root;
bool shared_root_ready;

// The tree is set up on first use, so code here must reach it through this call and not through
// the variable.
patricia_root *shared_root()
{
	if (!shared_root_ready) {
		patricia_root_init(&dfw_shared_policer_state_root, 0, 0, 0);
		shared_root_ready = true;
	}
	return &dfw_shared_policer_state_root;
}

// Policer names as tree keys: at least one byte, at most the name field.
uint16_t pol_key_len(const dfw_policer_entry *pe)
{
	uint32_t n = pe->pe_name_len;
	if (n > DFW_NAME_LEN)
		n = DFW_NAME_LEN;
	// Insert and lookup both take their length from here, so a policer with name length 0 is
	// stored and found under a one-byte key. Lengths from 1 up to DFW_NAME_LEN pass unchanged and
	// longer ones are clipped.
	return uint16_t(n == 0 ? 1 : n);
}

shared_pol *shared_find(const dfw_policer_entry *pe)
{
	return reinterpret_cast<shared_pol *>(patricia_get(shared_root(), pol_key_len(pe), pe->pe_name));
}

// Asked of a program both when its references are taken and when they are dropped. The answer must
// be the same both times, or the counts in the shared tree no longer balance.
bool takes_part(const dfw_program_header *h)
{
	return h != nullptr && dfw_npolicers(h) != 0 &&
	       ((h->dph_flags & DPH_FLAG_SHARED) || (h->dph_ext_flags & 1));
}

int shared_acquire(const dfw_program_header *h)
{
	const dfw_policer_entry *pe = dfw_policers(h);
	for (uint32_t i = 0; i < dfw_npolicers(h); i++) {
		if (!(pe[i].pe_flags & DFW_P_SHARED))
			continue;
		// References are counted per policer entry, not per program: two shared entries with one
		// name in the same program leave sp_ref at 2, and shared_release visits both entries and
		// brings it back to 0.
		if (shared_pol *sp = shared_find(&pe[i])) {
			sp->sp_ref++;
			continue;
		}
		auto *sp = static_cast<shared_pol *>(malloc(sizeof(shared_pol), M_IPFW, M_WAITOK | M_ZERO));
		if (sp == nullptr)
			return ENOMEM;
		// The record was zeroed, so the bytes of sp_name after the copied key are zero. Name and
		// length must be in place before patricia_add, which files the node by them.
		uint16_t kl = pol_key_len(&pe[i]);
		memcpy(sp->sp_name, pe[i].pe_name, kl);
		patricia_node_init_length(&sp->sp_node, kl);
		sp->sp_ref = 1;
		patricia_add(shared_root(), &sp->sp_node);
	}
	return 0;
}

void shared_release(const dfw_program_header *h)
{
	const dfw_policer_entry *pe = dfw_policers(h);
	for (uint32_t i = 0; i < dfw_npolicers(h); i++) {
		if (!(pe[i].pe_flags & DFW_P_SHARED))
			continue;
		// Finds the record by the name in the program, so the program image must still be
		// allocated when references are dropped. The last reference takes the node out of the tree
		// before its memory goes.
		shared_pol *sp = shared_find(&pe[i]);
		if (sp == nullptr || --sp->sp_ref != 0)
			continue;
		patricia_delete(shared_root(), &sp->sp_node);
		free(sp, M_IPFW);
	}
}

// Time since boot, so setting the wall clock does not disturb the intervals measured with it.
uint64_t uptime_us()
{
	struct timeval tv;
	microuptime(&tv);
	return uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec);
}

// Names of counters and policers compared as the sequence tables order them.
struct name_ref {
	// Points into the program image and need not end in NUL; use it only with len and only while
	// that image is allocated.
	const char *name;
	uint32_t len;
};

name_ref counter_name(const dfw_program_header *h, uint32_t i)
{
	const dfw_counter_entry &c = dfw_counters(h)[i];
	return {c.ce_name, c.ce_name_len > DFW_NAME_LEN ? uint32_t(DFW_NAME_LEN) : c.ce_name_len};
}

name_ref policer_name(const dfw_program_header *h, uint32_t i)
{
	const dfw_policer_entry &p = dfw_policers(h)[i];
	return {p.pe_name, p.pe_name_len > DFW_NAME_LEN ? uint32_t(DFW_NAME_LEN) : p.pe_name_len};
}

// Compares bytes over the common length, then puts the shorter name first: "ab" sorts before
// "abc", and "abc" before "b". The sort and the binary search must share this order.
int name_cmp(name_ref a, name_ref b)
{
	uint32_t n = a.len < b.len ? a.len : b.len;
	if (int c = memcmp(a.name, b.name, n))
		return c;
	return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

using name_fn = name_ref (*)(const dfw_program_header *, uint32_t);

// Merge sort of entry indexes by name, tmp as long as idx.
void sort_by_name(const dfw_program_header *h, name_fn fn, uint32_t *idx, uint32_t *tmp, uint32_t n)
{
	// Both halves may use the same tmp, since each has been copied back to idx before the next
	// step starts. For n = 3 the halves hold 1 and 2 entries. Taking the left one on a tie keeps
	// equal names in program order.
	if (n < 2)
		return;
	uint32_t m = n / 2;
	sort_by_name(h, fn, idx, tmp, m);
	sort_by_name(h, fn, idx + m, tmp, n - m);
	uint32_t a = 0, b = m, k = 0;
	while (a < m || b < n)
		tmp[k++] = b >= n || (a < m && name_cmp(fn(h, idx[a]), fn(h, idx[b])) <= 0) ? idx[a++]
											       : idx[b++];
	memcpy(idx, tmp, n * sizeof *idx);
}

// Counter entry of the old program with this name, by binary search of its
// sequence table; -1 when none.
int64_t find_by_name(const dfw_t *of, name_ref nm)
{
	// The table must have been built from the program now in dfw_dph, as its entries are indexes
	// into that program. No table reads as no match. The result is 64 bits wide so that -1 cannot
	// be confused with an entry index.
	const uint32_t *seq = of->dfw_seq[0];
	if (seq == nullptr)
		return -1;
	uint32_t lo = 0, hi = dfw_ncounters(of->dfw_dph);
	while (lo < hi) {
		uint32_t mid = (lo + hi) / 2;
		int c = name_cmp(counter_name(of->dfw_dph, seq[mid]), nm);
		if (c == 0)
			return seq[mid];
		if (c < 0)
			lo = mid + 1;
		else
			hi = mid;
	}
	return -1;
}

// Fills the filter before it enters the table, so a lookup never meets a new one half set. The
// sequence tables come last because they are built from dfw_dph; an error from that step therefore
// leaves the filter in the table.
int install_new(dfw_t *f, int af, uint32_t index, dfw_program_header *dph,
		dfw_policer_state *ps)
{
	f->dfw_pstate = ps;
	f->dfw_generation = ++dfw_generation_number;
	f->dfw_af = uint8_t(af);
	f->dfw_dph = dph;
	f->dfw_index = index;
	if (int e = table_insert(f))
		return e;
	return dfw_build_counter_stats_sequence_table(f);
}

int do_add(int af, uint32_t index, dfw_program_header *dph, uint32_t *index_out,
	   uint32_t *size_out, dfw_program_header **dph_out)
{
	// Same size and same dph_id count as the same program. The installed one then stays with its
	// counters and generation, the new image is freed, and the caller gets success with size 0 and
	// a null program; no event is reported.
	dfw_t *of = dfw_lookup(index);
	if (of != nullptr && of->dfw_dph != nullptr &&
	    dfw_image_size(of->dfw_dph) == dfw_image_size(dph) &&
	    memcmp(of->dfw_dph->dph_id, dph->dph_id, sizeof dph->dph_id) == 0) {
		free(dph, M_IPFW);
		if (index_out)
			*index_out = index;
		if (size_out)
			*size_out = 0;
		if (dph_out)
			*dph_out = nullptr;
		return 0;
	}
	// Everything that can fail comes before the old program is let go.
	dfw_policer_state *ps = nullptr;
	// One state record per policer entry, in the same order, which is what dfw_state_of indexes. A
	// program without policers keeps a null array.
	uint32_t np = dfw_npolicers(dph);
	if (np != 0) {
		ps = static_cast<dfw_policer_state *>(
		    malloc(np * sizeof(dfw_policer_state), M_IPFW, M_WAITOK | M_ZERO));
		if (ps == nullptr) {
			kern_log(LOG_ERR, "dfw_alloc_policer_state() Returned ENOMEM");
			free(dph, M_IPFW);
			return ENOMEM;
		}
	}
	// A change keeps the dfw_t and swaps what hangs on it, so pointers to the filter stay good
	// across a replacement.
	dfw_t *f = of;
	if (of != nullptr) {
		// This may sleep. It returns 0 only if the filter is still installed and unreplaced, so of
		// can be used afterwards; on an error of may already be freed and must not be touched.
		if (int e = dfw_local_counter_copy(of, dph)) {
			kern_log(LOG_ERR, "dfw_local_counter_copy returned error %d", e);
			free(ps, M_IPFW);
			free(dph, M_IPFW);
			return e;
		}
		// Has to run while the old program is still allocated, since the names of the references
		// to drop are read from it.
		if (int e = dfw_update_local_shared_policer(2, of, dph)) {
			kern_log(LOG_ERR, "dfw_update_local_shared_policer returned error %d", e);
			free(ps, M_IPFW);
			free(dph, M_IPFW);
			return e;
		}
		dfw_free_policer_state(of);
		free(of->dfw_dph, M_IPFW);
		of->dfw_dph = nullptr;
	} else {
		f = static_cast<dfw_t *>(malloc(sizeof(dfw_t), M_IPFW, M_WAITOK | M_ZERO));
		if (f == nullptr) {
			free(ps, M_IPFW);
			free(dph, M_IPFW);
			return ENOMEM;
		}
		if (int e = dfw_update_local_shared_policer(1, nullptr, dph)) {
			kern_log(LOG_ERR, "dfw_update_local_shared_policer returned error %d", e);
			free(f, M_IPFW);
			free(ps, M_IPFW);
			free(dph, M_IPFW);
			return e;
		}
	}
	if (int e = install_new(f, af, index, dph, ps)) {
		// If the new filter never reached the table, nothing else refers to it and it is undone
		// here. The shared references go first, because dfw_free also frees the program that names
		// them. A filter that did reach the table is left there.
		if (of == nullptr && dfw_lookup(index) != f) {
			if (takes_part(dph))
				shared_release(dph);
			dfw_free(f);
		}
		return e;
	}
	dfw_update(of != nullptr ? 2 : 1, af, index, uint32_t(dfw_image_size(dph)), f);
	if (index_out)
		*index_out = index;
	if (size_out)
		*size_out = uint32_t(dfw_image_size(dph));
	if (dph_out)
		*dph_out = dph;
	return 0;
}

int do_delete(dfw_t *f, uint32_t index, uint32_t *index_out, uint32_t *size_out,
	      dfw_program_header **dph_out)
{
	// Done first because it can refuse, and at this point the filter is still whole and installed.
	if (int e = dfw_update_local_shared_policer(3, f, nullptr)) {
		kern_log(LOG_ERR, "dfw_update_local_shared_policer returned error %d", e);
		return e;
	}
	// Listeners are handed the filter and its program, so they are told before either is freed.
	// The entry is then cleared before the memory goes, so that no lookup returns a freed filter.
	// dfw_free leaves the sequence tables alone, hence the separate call.
	dfw_update(3, f->dfw_af, index, f->dfw_dph ? uint32_t(dfw_image_size(f->dfw_dph)) : 0, f);
	table_remove(index);
	dfw_free_counter_stats_sequence_tables(f);
	dfw_free(f);
	if (index_out)
		*index_out = index;
	if (size_out)
		*size_out = 0;
	if (dph_out)
		*dph_out = nullptr;
	return 0;
}

// Only its address matters, as the wait channel in dfw_check_sleep. Nothing wakes this channel, so
// that sleep ends by timeout or by a signal.
int dfw_sleep_chan;

} // namespace

extern "C" {

dfw_t *dfw_lookup(uint32_t index)
{
	dfw_t **s = slot(index, false);
	return s != nullptr ? *s : nullptr;
}

// Finds the lowest installed index above the given one; the given index need not be installed.
dfw_t *dfw_lookup_next(uint32_t index)
{
	for (uint32_t i = index + 1; i <= 0xffff; i++) {
		if (dfw_blocks[i >> 8] == nullptr) {
			// Jumps to the end of the absent block and lets the loop step into the next: 0x0105
			// becomes 0x01ff, then 0x0200.
			i |= 0xff;
			continue;
		}
		if (dfw_t *f = dfw_blocks[i >> 8][i & 0xff])
			return f;
	}
	return nullptr;
}

// pol must be below the policer count of the installed program; it is not checked here. The
// pointer lasts until the filter is changed or deleted.
dfw_policer_state *dfw_state_of(dfw_t *f, uint32_t pol)
{
	return f != nullptr && f->dfw_pstate != nullptr ? &f->dfw_pstate[pol] : nullptr;
}

// Ops 1 and 2 run the same code: whether it is an add or a change depends on whether the index is
// already in use. Op 3 deletes, op 4 reads the given index and op 5 the next one above it. Only
// ops 1 and 2 take over dph; the others do not look at it.
int dfw_request(int op, int af, uint32_t index, dfw_program_header *dph, uint32_t *index_out,
		uint32_t *size_out, dfw_program_header **dph_out)
{
	if (af < 1 || af > 75)
		af = 2;
	dfw_t *f;
	switch (op) {
	case 1:
	case 2:
		// Usable indexes are 1 to 0xfffe.
		if (index == 0 || index >= 0xffff || dph == nullptr) {
			free(dph, M_IPFW);  // the image is ours whatever the outcome
			return EINVAL;
		}
		return do_add(af, index, dph, index_out, size_out, dph_out);
	case 3:
		if ((f = dfw_lookup(index)) == nullptr)
			return ENOENT;
		return do_delete(f, index, index_out, size_out, dph_out);
	case 4:
	case 5:
		f = op == 4 ? dfw_lookup(index) : dfw_lookup_next(index);
		if (f == nullptr)
			return ENOENT;
		if (index_out)
			*index_out = f->dfw_index;
		if (size_out)
			*size_out = uint32_t(dfw_image_size(f->dfw_dph));
		// Hands out the installed program itself, not a copy. The caller must not free it, and it
		// goes away with the next change or delete of this filter.
		if (dph_out)
			*dph_out = f->dfw_dph;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

void dfw_update(int event, int af, uint32_t index, uint32_t size, dfw_t *f)
{
	// The report goes out for any event number, with a null program if there is no filter; the
	// replication hook runs only for 1, 2 and 3 and needs a filter.
	rts_dfwmreport(event, af, index, size, f != nullptr ? f->dfw_dph : nullptr);
	void (*rep)(dfw_t *) = event == 1   ? rts_dfw_ifstate_attach
			       : event == 2 ? rts_dfw_ifstate_change
			       : event == 3 ? rts_dfw_ifstate_detach
					    : nullptr;
	if (rep != nullptr && f != nullptr)
		rep(f);
}

void dfw_free(dfw_t *f)
{
	dfw_free_policer_state(f);
	free(f->dfw_dph, M_IPFW);
	free(f, M_IPFW);
}

// Overwrites dfw_pstate, so an array already there must be freed first.
int dfw_alloc_policer_state(dfw_t *f, uint32_t bytes)
{
	if (f == nullptr)
		return EINVAL;
	f->dfw_pstate = static_cast<dfw_policer_state *>(malloc(bytes, M_IPFW, M_WAITOK | M_ZERO));
	return f->dfw_pstate != nullptr ? 0 : ENOMEM;
}

void dfw_free_policer_state(dfw_t *f)
{
	free(f->dfw_pstate, M_IPFW);
	f->dfw_pstate = nullptr;
}

// The state is inside the shared record and lasts only while some program holds a reference to
// that policer name.
dfw_policer_state *dfw_get_shared_policer_state(const dfw_policer_entry *pe)
{
	shared_pol *sp = pe != nullptr ? shared_find(pe) : nullptr;
	return sp != nullptr ? &sp->sp_state : nullptr;
}

void dfw_get_filter_name(uint32_t index, char *out)
{
	dfw_t *f = dfw_lookup(index);
	if (f == nullptr || f->dfw_dph == nullptr) {
		strlcpy(out, "Unknown", DFW_NAME_LEN);
		return;
	}
	// out must have room for DFW_NAME_LEN bytes. The last byte is forced to NUL, so a name that
	// fills the whole field loses its final character.
	memcpy(out, f->dfw_dph->dph_name, DFW_NAME_LEN);
	out[DFW_NAME_LEN - 1] = 0;
}

void dfw_free_counter_stats_sequence_tables(dfw_t *f)
{
	for (uint32_t *&t : f->dfw_seq) {
		free(t, M_IPFW);
		t = nullptr;
	}
}

int dfw_build_counter_stats_sequence_table(dfw_t *f)
{
	if (f == nullptr || f->dfw_dph == nullptr) {
		kern_log(LOG_ERR, "%s: Null dfw passed in or null dph", __func__);
		return 0;
	}
	// The old tables index the previous program and would be wrong for this one.
	dfw_free_counter_stats_sequence_tables(f);
	const dfw_program_header *h = f->dfw_dph;
	const uint32_t counts[2] = {dfw_ncounters(h), dfw_npolicers(h)};
	const name_fn fns[2] = {counter_name, policer_name};
	for (int type = 0; type < 2; type++) {
		uint32_t n = counts[type];
		if (n == 0)
			continue;
		// One allocation holds two arrays: the first n entries become the table and the next n are
		// scratch for the sort. For 3 counters that is 6 words, of which walkers may read the
		// first 3.
		auto *idx = static_cast<uint32_t *>(malloc(2 * n * sizeof(uint32_t), M_IPFW, M_WAITOK));
		if (idx == nullptr) {
			kern_log(LOG_ERR, "%s: Memory allocation of %d bytes failed for counter type %d.",
				 __func__, int(n * 4), type);
			// Drops the counter table too if only the policer table failed, so a filter has its
			// tables together or none.
			dfw_free_counter_stats_sequence_tables(f);
			return ENOMEM;
		}
		for (uint32_t i = 0; i < n; i++)
			idx[i] = i;
		sort_by_name(h, fns[type], idx, idx + n, n);
		f->dfw_seq[type] = idx;
	}
	return 0;
}

int dfw_local_counter_copy(dfw_t *of, dfw_program_header *ndph)
{
	if (of == nullptr || of->dfw_dph == nullptr || ndph == nullptr) {
		kern_log(LOG_ERR, "%s: Either odph is null or ndph ", __func__);
		return 0;
	}
	uint32_t n = dfw_ncounters(ndph);
	if (n == 0 || dfw_ncounters(of->dfw_dph) == 0)
		return 0;
	uint64_t start = uptime_us();
	uint32_t index = of->dfw_index;
	dfw_counter_entry *nc = dfw_counters(ndph);
	for (uint32_t i = 0; i < n; i++) {
		// Matching is by name, so a counter that moved from entry 0 to entry 4 keeps its totals.
		// One with no match in the old program keeps the values already in the new image.
		int64_t o = find_by_name(of, counter_name(ndph, i));
		if (o >= 0) {
			const dfw_counter_entry &oc = dfw_counters(of->dfw_dph)[o];
			nc[i].ce_packets = oc.ce_packets;
			nc[i].ce_bytes = oc.ce_bytes;
		}
		// Checked after each entry so a long copy yields the processor. After an error the old
		// filter may be gone, so return without touching it.
		if (int e = dfw_check_sleep(&start, of, index))
			return e;
	}
	return 0;
}

// op 1 takes references for ndph, 2 moves them from the old program to ndph, and 3 drops those of
// the old program. Null programs are refused before a count changes.
int dfw_update_local_shared_policer(int op, dfw_t *of, dfw_program_header *ndph)
{
	const dfw_program_header *odph = of != nullptr ? of->dfw_dph : nullptr;
	switch (op) {
	case 1:
		if (ndph == nullptr) {
			kern_log(LOG_ERR, "%s: ndph is null in RTM_ADD case", __func__);
			return EINVAL;
		}
		return takes_part(ndph) ? shared_acquire(ndph) : 0;
	case 2:
		if (odph == nullptr || ndph == nullptr) {
			kern_log(LOG_ERR, "%s: Either odph is null or ndph in RTM_CHANGE case", __func__);
			return EINVAL;
		}
		// Acquire first so a policer in both programs keeps its record.
		if (takes_part(ndph))
			if (int e = shared_acquire(ndph))
				return e;
		// A policer in both programs goes from 1 to 2 and back to 1 here; one that is only in the
		// old program goes to 0 and is freed.
		if (takes_part(odph))
			shared_release(odph);
		return 0;
	case 3:
		if (odph == nullptr) {
			kern_log(LOG_ERR, "%s: odph is null in RTM_DELETE case", __func__);
			return EINVAL;
		}
		if (takes_part(odph)) {
			if (ndph != nullptr)
				kern_log(4, "%s: new filter program should be NULL for op %d", __func__, op);
			shared_release(odph);
		}
		return 0;
	default:
		kern_log(LOG_ERR, "%s: Invalid opcode %d", __func__, op);
		return EINVAL;
	}
}

int dfw_check_sleep(uint64_t *start, dfw_t *f, uint32_t index)
{
	// The caller may run 5 ms between sleeps; start is set again after each sleep, so time spent
	// asleep is not counted.
	if (uptime_us() - *start <= 5000)
		return 0;
	// Copied before sleeping, because f may be freed by the time the sleep ends.
	uint32_t gen = f->dfw_generation;
	int af = f->dfw_af;
	// Sleeps a hundredth of a second, but at least one tick: hz 1000 gives 10, while hz 50 would
	// give 0, which tsleep takes as no timeout. Running into the timeout is the normal end and
	// returns EWOULDBLOCK.
	int e = tsleep(&dfw_sleep_chan, PCATCH, "dfw-kernel counter copy", hz / 100 > 0 ? hz / 100 : 1);
	if (e == EINTR || e == ERESTART) {
		kern_log(LOG_ERR, "%s Intr while sleep. All cntrs may not be copied", __func__);
		return e;
	}
	if (e != 0 && e != EWOULDBLOCK)
		return e;
	// Only a filter still in the table may be looked at: a deleted one is freed.
	if (dfw_lookup(index) != f || f->dfw_generation != gen) {
		kern_log(LOG_ERR, "%s:Filter num=%d af = %d deleted/changed\n", __func__, int(index),
			 af);
		return EINVAL;
	}
	*start = uptime_us();
	return 0;
}

} // extern "C"
