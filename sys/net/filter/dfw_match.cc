// Firewall filter interpreter and token-bucket policer. It runs only images
// that dfw_sanitize accepted and relies on its proofs: no bound is checked
// here, the key buffer is DFW_KEY_BUF bytes, the jtree path holds at most
// DFW_JTREE_DEPTH kind-1 nodes.

#include "net/filter/dfw.h"

#include "net/if/if_var.h"
#include "sys/ratelimit.h"
#include "sys/systm.h"
#include "sys/time.h"

// Runs a filter's word program against a packet key and returns an action. The loop in dfw_match
// decodes a word by its low bits into a test, a jump, a tree search or a terminal. The run struct
// carries the program counter and dp, a key offset that one instruction leaves for a later one. A
// terminal either discards at once or uses a directory entry to police, count and fill the
// outputs, then returns or goes on to another term. dfw_log is weak, so log_if tests it before
// calling.
extern "C" void dfw_log(uint32_t filter, uint32_t slen, const uint8_t *summary, int family,
			int action, int arg) __attribute__((weak));

namespace {

qvt_ratelimit_throttle dfw_alert_throttle = QVT_RATELIMIT_THROTTLE_INITIALIZER;

inline uint32_t be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct run {
	const dfw_program_header *dph;
	const dfw_word *code;
	const uint8_t *key;
	uint32_t pc, dp, steps;
	bool log;
};

// Plain (1, 2, 3) and masked (5, 6, 7) tests; true when the outcome holds.
bool test(uint32_t op, uint32_t mode, uint32_t f, uint32_t v, uint32_t m)
{
	if (op >= 5) {
		switch (mode) {
		// Modes 0 and 1 clear the m bits first, so f 0x4b with m 0x0f equals v 0x40.
		case 0: return (f & ~m) == v;
		case 1: return (f & ~m) > v;
		// Here m flips bits, turning a wanted zero into a one: with m 0x10 and v 0x12, mode 3
		// holds when bit 1 is set and bit 4 is clear.
		case 2: return ((f ^ m) & v) != 0;
		default: return ((f ^ m) & v) == v;
		}
	}
	switch (mode) {
	case 0: return f == v;
	case 1: return f > v;
	case 2: return (f & v) != 0;
	default: return (f & v) == v;
	}
}

void exec_test(run &r, uint32_t w)
{
	const dfw_word *c = r.code;
	uint32_t op = w & 7, f, v, m = 0, skip, off = (w >> 6) & 0x3f, ops = 0;
	switch (op) {
	// For example, 0x0600c241 compares key byte 9 with 6 and skips 12 words on a mismatch. Ops 2
	// and 5 have no offset field and read at the dp left by an earlier word.
	case 1: f = r.key[off]; v = w >> 24; skip = (w >> 12) & 0xfff; r.dp = off; break;
	case 2: f = be16(r.key + r.dp); v = w >> 16; skip = (w >> 6) & 0x3ff; break;
	case 3: f = be32(r.key + off); v = c[r.pc]; skip = w >> 12; r.dp = off; ops = 1; break;
	case 5: f = r.key[r.dp]; m = (w >> 16) & 0xff; v = w >> 24; skip = (w >> 6) & 0x3ff; break;
	case 6:
		f = be16(r.key + off);
		m = c[r.pc] & 0xffff;
		v = c[r.pc] >> 16;
		skip = w >> 12;
		r.dp = off;
		ops = 1;
		break;
	default:
		f = be32(r.key + off);
		v = c[r.pc];
		m = c[r.pc + 1];
		skip = w >> 12;
		r.dp = off;
		ops = 2;
		break;
	}
	// Operand words are passed before the skip is added, so skip counts from the word after them.
	r.pc += ops;
	r.steps += ops;
	bool hold = test(op, (w >> 3) & 3, f, v, m);
	if (w & 0x20)
		hold = !hold;
	if (!hold)
		r.pc += skip;
}

// Key bit b of the jtree field, from the most significant bit of its byte 0.
inline uint32_t key_word(const run &r, uint32_t off, uint32_t i) { return be32(r.key + off + 4 * i); }

inline uint32_t key_bit(const run &r, uint32_t off, uint32_t b)
{
	return (key_word(r, off, b / 32) >> (31 - b % 32)) & 1;
}

// First bit where the key and the leaf's prefix differ; bits when none.
uint32_t first_diff(run &r, uint32_t off, uint32_t leaf, uint32_t bits)
{
	for (uint32_t i = 0; i < (bits + 31) / 32; i++) {
		r.steps++;
		uint32_t x = key_word(r, off, i) ^ r.code[leaf + 1 + i];
		// __builtin_clz is undefined for 0, hence the test. A difference 15 bits into the second
		// word returns 47.
		if (x != 0)
			return 32 * i + uint32_t(__builtin_clz(x));
	}
	return bits;
}

struct jstack {
	uint32_t node[DFW_JTREE_DEPTH], bit[DFW_JTREE_DEPTH];
	uint32_t n;
};

// Position of the matching leaf header, or -1 for no match.
int64_t leaf_match(run &r, uint32_t off, jstack &s, uint32_t leaf, uint32_t bits)
{
	uint32_t d = bits == 0 ? 0 : first_diff(r, off, leaf, bits);
	// The last compared word can reach beyond the prefix, so a difference at or past bits is still
	// a match.
	if (bits == 0 || d >= bits)
		return leaf;
	// With stacked bits 8, 16 and 24 and a difference at 18, node 24 is dropped and the leaf of
	// node 16 is returned, because its shorter prefix ends before the difference.
	while (s.n > 0 && s.bit[s.n - 1] > d)
		s.n--;
	if (s.n == 0)
		return -1;
	return int64_t(s.node[s.n - 1]) + 2;
}

int64_t jtree_search(run &r, uint32_t insn, uint32_t w)
{
	uint32_t off = (w >> 4) & 0x3f;
	uint32_t desc = w >> 10;
	uint32_t at = insn + 1;  // the word the root distance counts from
	jstack s;
	s.n = 0;
	for (;;) {
		uint32_t p = desc & 0x1ff, kind = (desc >> 9) & 3;
		// 0x1ff marks an empty branch. The nearest stacked node's own leaf is tried, with a full
		// compare because the descent looked at selected bits.
		if (p == 0x1ff) {
			if (s.n == 0)
				return -1;
			s.n--;
			return leaf_match(r, off, s, s.node[s.n] + 2, s.bit[s.n]);
		}
		uint32_t node = at + (desc >> 11);
		r.steps++;
		if (kind == 2)
			return leaf_match(r, off, s, node, p);
		if (kind == 1) {
			s.node[s.n] = node;
			s.bit[s.n] = p;
			s.n++;
		}
		uint32_t idx = key_bit(r, off, p);
		// Kind 3 picks one of four branches from two bits: 1 then 0 gives index 2. At the last bit
		// of a word the second bit counts as 0.
		if (kind == 3)
			idx = 2 * idx + (p % 32 == 31 ? 0 : key_bit(r, off, p + 1));
		desc = r.code[node + idx];
		at = node + idx + 1;
	}
}

void log_if(const run &r, uint32_t filter, uint32_t slen, const uint8_t *sum, int action, int arg)
{
	if (r.log && dfw_log != nullptr)
		dfw_log(filter, slen, sum, r.dph->dph_family, action, arg);
}

uint64_t iff_speed(const iff *)
{
	return 0;  // interface devices carry no speed yet
}

} // namespace

extern "C" {

// Returns 1 when the packet exceeds the bucket, otherwise 0, also for null arguments. The first
// packet fills the bucket and is not charged.
int dfw_police(const dfw_policer_entry *pe, dfw_policer_state *ps, uint32_t len, uint64_t speed)
{
	if (pe == nullptr || ps == nullptr) {
		kern_log(LOG_ERR, "Invalid dpp or dps value\n");
		return 0;
	}
	struct timeval tv;
	microuptime(&tv);
	uint64_t now = uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec);
	if (now == 0)
		now = 1;  // zero means "no packet yet"
	uint64_t cap = pe->pe_burst < 0xffffffffu ? pe->pe_burst : 0xffffffffu;
	if (ps->ps_time == 0) {
		ps->ps_time = now;
		ps->ps_tokens = uint32_t(cap);
		return 0;
	}
	uint64_t elapsed = now > ps->ps_time ? now - ps->ps_time : 0;
	uint64_t rate = pe->pe_rate;
	if (pe->pe_flags & DFW_P_PERCENT)
		rate = (speed / 100) * rate;
	// rate x elapsed / 10^6 without overflowing 64 bits.
	uint64_t add = (rate / 1000000) * elapsed + ((rate % 1000000) * elapsed) / 1000000;
	// A quotient below the factor means the product wrapped, so the refill saturates and is then
	// cut to cap.
	if (elapsed != 0 && add / elapsed < rate / 1000000)
		add = ~uint64_t(0);
	uint64_t tokens = ps->ps_tokens + add;
	if (tokens < add || tokens > cap)
		tokens = cap;
	ps->ps_time = now;
	// Strictly greater: 1500 tokens do not pass a length of 1500. A refused packet is not charged.
	if (tokens > len) {
		ps->ps_tokens = uint32_t(tokens - len);
		return 0;
	}
	ps->ps_tokens = uint32_t(tokens);
	ps->ps_oop_packets++;
	ps->ps_oop_bytes += len;
	return 1;
}

int dfw_match(uint32_t filter, dfw_program_header *dph, uint32_t, const uint8_t *key,
	      uint32_t slen, const uint8_t *sum, dfw_police_hook police, dfw_alert_hook alert,
	      dfw_dialer_hook dialer, uint8_t *arg, iff *ifp, dfw_ri_out *ri, int,
	      uint8_t *report, dfw_fc_out *fc, dfw_dscp_out *dscp)
{
	if (dph->dph_flavor == DPH_FLAVOR_RAW) {
		// Stored for the forwarding engines, never run here.
		dfw_stats[DFW_A_ACCEPT]++;
		return DFW_A_ACCEPT;
	}
	run r{dph, dfw_code(dph), key, 0, 0, 0, false};
	const dfw_dir_entry *dir = dfw_dir(dph);
	uint32_t next_terms = 0, plen = be16(sum + 4);
	for (;;) {
		uint32_t at = r.pc, w = r.code[r.pc++];
		r.steps++;
		switch (w & 7) {
		case 0:
			if (!(w & 8)) {
				r.dp = (w >> 4) & 0x3f;
				r.pc += w >> 10;
				continue;
			}
			break;
		case 4:
			if (w & 8) {
				int64_t leaf = jtree_search(r, at, w);
				if (leaf < 0)
					continue;
				uint32_t h = r.code[leaf];
				uint32_t out = (h >> 2) & 3;
				if (out == 3)
					continue;
				if (out == 0) {
					r.dp = (h >> 4) & 0x3f;
					r.pc = uint32_t(leaf) + 1 + (h >> 10);
					continue;
				}
				w = h;
			}
			break;
		default:
			exec_test(r, w);
			continue;
		}
		// A terminal.
		dfw_stats[DFWS_TERMINALS]++;
		dfw_stats[DFWS_STEPS] += r.steps;
		if ((w & 0xf) == 4) {
			dfw_stats[DFW_A_DISCARD]++;
			log_if(r, filter, slen, sum, DFW_A_DISCARD, 0);
			return DFW_A_DISCARD;
		}
		const dfw_dir_entry &e = dir[w >> 10];
		if (e.de_flags & DFW_T_POLICE) {
			const dfw_policer_entry *pe = &dfw_policers(dph)[e.de_policer];
			dfw_policer_state *ps = pe->pe_flags & DFW_P_SHARED
						    ? dfw_get_shared_policer_state(pe)
						    : dfw_state_of(dfw_lookup(filter), e.de_policer);
			bool out = police != nullptr && police(pe, ps, sum, iff_speed(ifp)) != 0;
			// A policed packet leaves here, before the counters, outputs and alert. With pe_keep
			// nonzero or DFW_P_NODISCARD set it goes on like one in profile.
			if (out && pe->pe_keep == 0 && !(pe->pe_flags & DFW_P_NODISCARD)) {
				dfw_stats[DFWS_POLICED]++;
				log_if(r, filter, slen, sum, DFW_A_POLICED, 0);
				return DFW_A_POLICED;
			}
			if (ps != nullptr && (dph->dph_family == 2 || dph->dph_family == 3)) {
				ps->ps_went_packets++;
				ps->ps_went_bytes += plen;
			}
		}
		if (e.de_flags & DFW_T_COUNT) {
			dfw_counter_entry &c = dfw_counters(dph)[e.de_counter];
			c.ce_packets++;
			c.ce_bytes += plen;
		}
		if ((e.de_flags & DFW_T_DIALER) && dialer != nullptr)
			dialer(ifp != nullptr ? ifp->iff_ifl : nullptr);
		*report = (e.de_flags & DFW_T_REPORT) != 0;
		if (e.de_fc_flags & 0x40) {
			fc->set = 1;
			fc->fc = e.de_fc >> 4;
		}
		if (e.de_flags & DFW_T_DSCP) {
			dscp->set = 1;
			dscp->value = e.de_dscp;
		}
		// Stays set across later terms, so a discard reached after a logging term is logged too.
		if (e.de_flags & DFW_T_LOG)
			r.log = true;
		if ((e.de_flags & DFW_T_ALERT) && alert != nullptr &&
		    qvt_ratelimit_throttle_allows(&dfw_alert_throttle))
			alert(sum, e.de_action);
		if (arg != nullptr)
			*arg = e.de_arg;
		dfw_stats[e.de_action]++;
		if (e.de_action == DFW_A_NEXT_TERM) {
			// de_next_term may point backwards, so this count is what ends a cycle; the packet is
			// then accepted.
			if (++next_terms > DFW_NEXT_TERM_MAX) {
				dfw_stats[DFWS_JTREE_SECTION_LOOP]++;
				log_if(r, filter, slen, sum, DFW_A_ACCEPT, 0);
				return DFW_A_ACCEPT;
			}
			r.pc = e.de_next_term;
			r.dp = 0;
			// These steps are already in the statistics; keeping them would count them again at
			// the next terminal.
			r.steps = 0;
			continue;
		}
		if (e.de_action == DFW_A_INSTANCE) {
			const dfw_ri_entry &ie = dfw_ri(dph)[e.de_ri];
			// A kind 8 entry whose name starts with four zero bytes becomes a plain accept and
			// leaves ri unwritten.
			if (ie.ri_kind == 8 && ie.ri_name[0] == 0 && ie.ri_name[1] == 0 &&
			    ie.ri_name[2] == 0 && ie.ri_name[3] == 0) {
				log_if(r, filter, slen, sum, DFW_A_ACCEPT, 0);
				return DFW_A_ACCEPT;
			}
			if (ri != nullptr) {
				ri->kind = ie.ri_kind;
				ri->name = ie.ri_name;
			}
		}
		log_if(r, filter, slen, sum, e.de_action, e.de_arg);
		return e.de_action;
	}
}

} // extern "C"
