// Object filters of routing sockets: postfix programs over named members
// of the reported object, checked and resolved once when installed and
// run by a bounded stack machine for every candidate message.
//
// A prepared entry carries, in its reserved bytes, the structure its
// member belongs to, the structure a member refers to and the member's
// size. The interpreter tags every address it pushes the same way, so a
// member is read only through an address of its own structure and a
// string or address only within its member or constant.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_gencfg.h"
#include "netrtsock/replication/rtsock_ifstate.h"

#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"


namespace {

// Structures members can be read from.
enum sid : uint8_t {
	// These values index sname, so both lists must keep the same order. S_NONE is zero, which
	// makes an empty tag mean no structure.
	S_NONE, S_IFD, S_IFA, S_RNHINDR, S_RNH, S_IFF, S_IFL, S_IFMEDIA, S_RT, S_GENCFG,
	S_RTCB, S_POLICY, S_PROC, S_DFW, S_DPH, S_RTB, S_COUNT
};

const char *const sname[S_COUNT] = {
    "",          "ifd_t",     "ifa_t",        "struct rnhindr", "rnh_t", "iff_t",
    "ifl_t",     "ifmedia_t", "rtentry_t",    "gencfg_t",       "routecb_t", "rts_policy_t",
    "rts_proc_t", "dfw_t",    "struct dfw_program_header", "rtb_t",
};

// How a member holds what it names.
enum mkind : uint8_t { MK_SCALAR, MK_PTR, MK_EMBED, MK_CHARS, MK_ADDR };

// One row per readable member. tname and target describe the same thing twice: preparation follows
// tname to look up the next name, while the interpreter compares target. For a structure both must
// name the same one, or the next member is refused at run time.
struct member {
	uint8_t owner;       // sid
	const char *name;
	uint32_t pos;
	const char *tname;
	mkind kind;
	uint8_t target;      // sid of a referred or embedded structure
	uint8_t size;
};

// Ties the type name of a table row to the width the interpreter will read for it. If a
// structure's field changes size, the build stops instead of the filter reading too much or too
// little.
constexpr bool width_ok(const char *t, size_t sz)
{
	return (__builtin_strcmp(t, "u_int8_t") == 0 && sz == 1) ||
	       (__builtin_strcmp(t, "u_int16_t") == 0 && sz == 2) ||
	       ((__builtin_strcmp(t, "u_int32_t") == 0 || __builtin_strcmp(t, "int") == 0) &&
		sz == 4);
}

// Takes position and size from the compiler, so a row follows its structure when fields move; just
// the type name is written by hand.
#define MSCALAR(S, sid_, m, t)                                                                 \
	member{sid_, #m, (uint32_t)__builtin_offsetof(S, m), t, MK_SCALAR, S_NONE,             \
	       (uint8_t)sizeof(((S *)nullptr)->m)}
#define MREF(S, sid_, m, t, tgt, k)                                                            \
	member{sid_, #m, (uint32_t)__builtin_offsetof(S, m), t, k, tgt,                        \
	       (uint8_t)sizeof(((S *)nullptr)->m)}

// Member widths follow the structures as they are laid out here.
static_assert(width_ok("u_int16_t", sizeof(((ifd_t *)nullptr)->ifd_index)));
static_assert(width_ok("u_int32_t", sizeof(((ifl_t *)nullptr)->ifl_subunit)));
static_assert(width_ok("u_int32_t", sizeof(((ifl_t *)nullptr)->ifl_index)));
static_assert(width_ok("u_int8_t", sizeof(((ifl_t *)nullptr)->ifl_priv_flags)));
static_assert(width_ok("u_int16_t", sizeof(((ifmedia_t *)nullptr)->ifm_porttype)));
static_assert(width_ok("u_int8_t", sizeof(((ifmedia_t *)nullptr)->ifm_link)));
static_assert(width_ok("u_int8_t", sizeof(((ifmedia_t *)nullptr)->ifm_type)));
static_assert(width_ok("u_int8_t", sizeof(((rnh_t *)nullptr)->rnh_type)));
static_assert(width_ok("u_int8_t", sizeof(((rnh_t *)nullptr)->rnh_af)));
static_assert(width_ok("u_int8_t", sizeof(((iff_t *)nullptr)->iff_af)));
static_assert(width_ok("u_int16_t", sizeof(((rtentry_t *)nullptr)->rt_plen)));
static_assert(width_ok("u_int16_t", sizeof(((rtentry_t *)nullptr)->rt_table_id)));
static_assert(width_ok("u_int8_t", sizeof(((rtentry_t *)nullptr)->rt_proto)));
static_assert(width_ok("u_int8_t", sizeof(((rtentry_t *)nullptr)->rt_type)));
static_assert(width_ok("u_int16_t", sizeof(((rtb_t *)nullptr)->rtb_id)));
static_assert(width_ok("u_int8_t", sizeof(((rtb_t *)nullptr)->rtb_af)));
// The name's size travels in one byte, both in member and in the prepared entry.
static_assert(IFD_NAMELEN < 256);

// The firewall filter and the indirect next hop have no structure yet:
// their members are not found.
const member filter_types[] = {
    MSCALAR(ifd_t, S_IFD, ifd_index, "u_int16_t"),
    MREF(ifd_t, S_IFD, ifd_name, "char []", S_NONE, MK_CHARS),
    MREF(ifd_t, S_IFD, ifd_media, "ifmedia_t", S_IFMEDIA, MK_EMBED),
    MREF(ifa_t, S_IFA, ifa_iff, "iff_t", S_IFF, MK_PTR),
    MSCALAR(rnh_t, S_RNH, rnh_type, "u_int8_t"),
    MREF(rnh_t, S_RNH, rnh_iff, "iff_t", S_IFF, MK_PTR),
    MSCALAR(rnh_t, S_RNH, rnh_af, "u_int8_t"),
    MSCALAR(iff_t, S_IFF, iff_af, "u_int8_t"),
    MREF(iff_t, S_IFF, iff_ifl, "ifl_t", S_IFL, MK_PTR),
    MREF(ifl_t, S_IFL, ifl_dev, "ifd_t", S_IFD, MK_PTR),
    MSCALAR(ifl_t, S_IFL, ifl_subunit, "u_int32_t"),
    MSCALAR(ifl_t, S_IFL, ifl_index, "u_int32_t"),
    MSCALAR(ifl_t, S_IFL, ifl_priv_flags, "u_int8_t"),
    MSCALAR(ifmedia_t, S_IFMEDIA, ifm_porttype, "u_int16_t"),
    MSCALAR(ifmedia_t, S_IFMEDIA, ifm_link, "u_int8_t"),
    MSCALAR(ifmedia_t, S_IFMEDIA, ifm_type, "u_int8_t"),
    MREF(rtentry_t, S_RT, rt_nh, "rnh_t", S_RNH, MK_PTR),
    MREF(rtentry_t, S_RT, rt_prefix, "ip_address", S_NONE, MK_ADDR),
    MSCALAR(rtentry_t, S_RT, rt_plen, "u_int16_t"),
    MSCALAR(rtentry_t, S_RT, rt_table_id, "u_int16_t"),
    MSCALAR(rtentry_t, S_RT, rt_proto, "u_int8_t"),
    MSCALAR(rtentry_t, S_RT, rt_type, "u_int8_t"),
    MSCALAR(routecb_t, S_RTCB, rtm_type, "u_int8_t"),
    MSCALAR(routecb_t, S_RTCB, rtm_op, "u_int8_t"),
    MREF(routecb_t, S_RTCB, rts_stats, "rts_policy_t", S_POLICY, MK_PTR),
    MREF(routecb_t, S_RTCB, rts_proc, "rts_policy_t", S_POLICY, MK_PTR),
    MSCALAR(routecb_t, S_RTCB, rtcb_sender_id, "u_int8_t"),
    MSCALAR(rts_policy_t, S_POLICY, gencfg_total_size, "u_int32_t"),
    MSCALAR(rts_policy_t, S_POLICY, route_count, "u_int32_t"),
    MSCALAR(rts_policy_t, S_POLICY, dev_id, "u_int16_t"),
    MSCALAR(rts_proc_t, S_PROC, dev_id, "u_int16_t"),
    MSCALAR(rtb_t, S_RTB, rtb_id, "u_int16_t"),
    MSCALAR(rtb_t, S_RTB, rtb_af, "u_int8_t"),
    MSCALAR(gencfg_t, S_GENCFG, gencfg_major_type, "u_int16_t"),
    MSCALAR(gencfg_t, S_GENCFG, gencfg_minor_type, "u_int16_t"),
    MSCALAR(gencfg_t, S_GENCFG, gencfg_blob_len, "u_int32_t"),
};

// Compares whole names. Scalar type names such as u_int8_t yield S_NONE, so a lookup that tries to
// go on from a scalar finds nothing.
uint8_t sid_of(const char *name)
{
	if (name == nullptr)
		return S_NONE;
	for (int i = 1; i < S_COUNT; i++)
		if (strcmp(sname[i], name) == 0)
			return (uint8_t)i;
	return S_NONE;
}

const member *find_member(const char *s, const char *m)
{
	uint8_t id = sid_of(s);
	if (id == S_NONE)
		return nullptr;
	for (const member &r : filter_types)
		if (r.owner == id && strcmp(r.name, m) == 0)
			return &r;
	return nullptr;
}

// Offsets count from the end of the program's head, whose own fe_len is the length of the entries
// without that head.
const struct rts_filter_entry *entry_at(const struct rts_filter_entry *prog, uint32_t off)
{
	return (const struct rts_filter_entry *)((const uint8_t *)(prog + 1) + off);
}

// Entries start on 16-byte boundaries: a length of 20 takes up 32 bytes.
uint32_t stride(const struct rts_filter_entry *e)
{
	return ((uint32_t)e->fe_len + 15) & ~15u;
}

const uint8_t *value_of(const struct rts_filter_entry *e)
{
	return (const uint8_t *)(e + 1);
}

// Needs at least four value bytes, which the caller has to check. The copy avoids reading the
// bytes through a pointer of another type.
uint32_t u32_of(const struct rts_filter_entry *e)
{
	uint32_t v;
	memcpy(&v, value_of(e), 4);
	return v;
}

// fe_len must be at least 16 here, or the count would wrap to a huge number.
bool terminated(const struct rts_filter_entry *e)
{
	uint32_t n = e->fe_len - 16u;
	const uint8_t *v = value_of(e);
	for (uint32_t i = 0; i < n; i++)
		if (v[i] == 0)
			return true;
	return false;
}

// Refuses what a program may not carry: positions of its own, unknown
// entry types and operators, entries or skips outside the program,
// unterminated names and strings, address compares longer than their
// constants.
bool program_sane(const struct rts_filter_entry *prog)
{
	uint32_t total = prog->fe_len;
	for (uint32_t off = 0; off < total;) {
		if (total - off < 16)
			return false;
		const struct rts_filter_entry *e = entry_at(prog, off);
		// An entry's length includes its 16-byte head, so the minimum also guarantees that the
		// walk moves forward.
		if (e->fe_len < 16 || e->fe_len > total - off)
			return false;
		uint32_t vlen = e->fe_len - 16u;
		switch (e->fe_type) {
		case 1:
		case 12:
			// Names go to strcmp and printf during preparation, which need the end within the
			// entry.
			if (!terminated(e))
				return false;
			break;
		case 9:
		case 13:
			break;
		case 10:
		case 14:
			if (vlen < 4)
				return false;
			break;
		case 15:
			if (vlen < 16)
				return false;
			break;
		case 11: {
			if (vlen < 4)
				return false;
			uint32_t op = u32_of(e);
			if (op >= RTS_FILTER_NOPS)
				return false;
			if ((op == 10 || op == 11) && e->fe_arg == 0)
				return false;
			// For these two operators fe_arg counts 32-bit words, so 1 to 4 means 4 to 16 bytes.
			if ((op == 12 || op == 13) && (e->fe_arg == 0 || e->fe_arg > 4))
				return false;
			break;
		}
		default:
			// The prepared types 2 to 8 land here as well. Positions can thus come from the member
			// table alone, and a program that has been prepared once does not pass a second time.
			return false;
		}
		if (e->fe_skip != 0) {
			// The target must be the start of a later entry.
			uint32_t target = off + e->fe_skip;
			// Skips lead forward, never back, so a run passes each entry at most once and must
			// end. The first test also catches a sum that wrapped around.
			if (target <= off || target >= total || (e->fe_skip & 15) != 0)
				return false;
			uint32_t t = off;
			while (t < target) {
				// The entries ahead have not been checked yet, so the walk does its own tests for
				// room and for a stride of zero, which would never end.
				if (total - t < 16)
					return false;
				uint32_t st = stride(entry_at(prog, t));
				if (st == 0)
					return false;
				t += st;
			}
			if (t != target)
				return false;
		}
		uint32_t s = stride(e);
		// The last entry may leave out its padding, provided that it ends exactly where the
		// program does.
		if (s > total - off && off + e->fe_len != total)
			return false;
		off += s;
	}
	return true;
}

// --- Operators ----------------------------------------------------------------------

} // namespace

// kind uses the numbers of the entry types: 9 and 2 are addresses of structures, 3 to 8 describe
// members, 10 is an integer, 12 a string, and 8, 14 and 15 also stand for network addresses. value
// holds the integer, the member's position or a 32-bit address.
struct rts_filter_value {
	uint32_t kind;
	uint32_t value;
};
// What the interpreter knows of a value besides its kind and value: the
// structure an address points at or a member belongs to, and how many
// bytes may be read through an address.
struct rts_filter_tag {
	uint8_t sid;
	uint8_t target;
	uint8_t mkind;
	// For a member this is its size. Structure addresses carry 0: they are read through a member,
	// never directly.
	uint16_t bound;
};

struct rts_filter_stack {
	// The two arrays run in parallel: tg[i] belongs to st[i], and push writes both.
	rts_filter_value st[RTS_FILTER_STACK];
	rts_filter_tag tg[RTS_FILTER_STACK];
	int sp;
	bool push(uint32_t kind, uint32_t value, rts_filter_tag t = {})
	{
		// The interpreter does not look at this result. It stops as soon as sp reaches the limit
		// and reports an overflow, so a program can use one slot less than the array has.
		if (sp >= RTS_FILTER_STACK)
			return false;
		st[sp] = {kind, value};
		tg[sp] = t;
		sp++;
		return true;
	}
};

typedef int (*rts_filter_op)(rts_filter_stack *m, uint32_t arg);

extern "C" {

static bool two(rts_filter_stack *m)
{
	return m->sp >= 2;
}

// Replaces the two operands by one integer. Callers have checked that two are there, so the push
// always finds room.
static int push_result(rts_filter_stack *m, uint32_t v)
{
	m->sp -= 2;
	m->push(10, v);
	return 0;
}

// b is the operand pushed first and t the one on top: pushing 5 and then 3 makes minus yield 2 and
// gt yield 1. The arithmetic is unsigned, so 3 minus 5 wraps to 0xfffffffe.
#define INTOP(name, expr)                                                                      \
	int name(rts_filter_stack *m, uint32_t)                                                         \
	{                                                                                      \
		if (!two(m))                                                                   \
			return -1;                                                             \
		uint32_t b = m->st[m->sp - 2].value, t = m->st[m->sp - 1].value;               \
		return push_result(m, (uint32_t)(expr));                                       \
	}
INTOP(rts_filter_eq, b == t)
INTOP(rts_filter_gt, b > t)
INTOP(rts_filter_lt, b < t)
INTOP(rts_filter_ge, b >= t)
INTOP(rts_filter_le, b <= t)
INTOP(rts_filter_ne, b != t)
INTOP(rts_filter_plus, b + t)
INTOP(rts_filter_minus, b - t)
INTOP(rts_filter_and, b != 0 && t != 0)
INTOP(rts_filter_or, b != 0 || t != 0)
INTOP(rts_filter_bitand, b & t)
#undef INTOP

// A string operand: its address and how far it may be read.
static bool str_of(const rts_filter_stack *m, int i, const char **s, uint32_t *n)
{
	const rts_filter_tag &t = m->tg[i];
	// Requires a string kind, a real address and a nonzero bound, so the first byte may be read.
	if (m->st[i].kind != 12 || t.bound == 0 || m->st[i].value == 0)
		return false;
	*s = (const char *)(uintptr_t)m->st[i].value;
	*n = t.bound;
	return true;
}

// Compares bounded strings; prefix: below begins with top.
static int strop(rts_filter_stack *m, int mode)
{
	// mode 0 tests for equality, 1 for inequality and 2 for a prefix.
	if (!two(m))
		return -1;
	const char *b, *t;
	uint32_t bn, tn;
	if (!str_of(m, m->sp - 2, &b, &bn) || !str_of(m, m->sp - 1, &t, &tn))
		return -1;
	uint32_t i = 0;
	for (;; i++) {
		// Running into the bound counts as the end of the string, so a name that fills its array
		// without a terminator still compares correctly, and the loop ends at the latest at tn.
		char cb = i < bn ? b[i] : '\0', ct = i < tn ? t[i] : '\0';
		// The top string is used up. With "ge-0" below and "ge-" on top, the prefix test gives 1,
		// while equality gives 0 because the lower string goes on. An empty top is a prefix of
		// anything.
		if (ct == '\0')
			return push_result(m, mode == 2 ? 1 : mode == 0 ? (cb == '\0') : (cb != '\0'));
		if (cb != ct)
			return push_result(m, mode == 1 ? 1 : 0);
	}
}

int rts_filter_seq(rts_filter_stack *m, uint32_t) { return strop(m, 0); }
int rts_filter_sne(rts_filter_stack *m, uint32_t) { return strop(m, 1); }
int rts_filter_regex(rts_filter_stack *m, uint32_t) { return strop(m, 2); }

static int addrop(rts_filter_stack *m, uint32_t len, bool eq)
{
	if (!two(m) || len == 0)
		return -1;
	for (int i = m->sp - 2; i < m->sp; i++) {
		uint32_t k = m->st[i].kind;
		// Both sides must allow len bytes before memcmp touches them. This can be settled only
		// now, because program_sane looks at an operator and its constants separately.
		if ((k != 8 && k != 14 && k != 15) || m->st[i].value == 0 || m->tg[i].bound < len)
			return -1;
	}
	bool same = memcmp((const void *)(uintptr_t)m->st[m->sp - 2].value,
			   (const void *)(uintptr_t)m->st[m->sp - 1].value, len) == 0;
	return push_result(m, same == eq);
}

// For IPv4 fe_arg just has to be nonzero; the compare covers four bytes whatever its value.
int rts_filter_ipv4_eq(rts_filter_stack *m, uint32_t arg) { return arg ? addrop(m, 4, true) : -1; }
int rts_filter_ipv4_neq(rts_filter_stack *m, uint32_t arg) { return arg ? addrop(m, 4, false) : -1; }
// A smaller fe_arg compares a leading part of the address: 2 covers its first 8 bytes.
int rts_filter_ipv6_eq(rts_filter_stack *m, uint32_t arg) { return addrop(m, arg * 4, true); }
int rts_filter_ipv6_neq(rts_filter_stack *m, uint32_t arg) { return addrop(m, arg * 4, false); }

// The member on top, and the address of its structure below.
static bool member_operands(rts_filter_stack *m, const uint8_t **addr, uint32_t *kind, rts_filter_tag *t)
{
	if (!two(m))
		return false;
	const rts_filter_value &b = m->st[m->sp - 2], &top = m->st[m->sp - 1];
	const rts_filter_tag &bt = m->tg[m->sp - 2], &tt = m->tg[m->sp - 1];
	// A null pointer followed earlier ends here. If a route has no next hop, reading a member of
	// the next hop fails the whole run instead of touching address zero.
	if ((b.kind != 9 && b.kind != 2) || b.value == 0 || bt.sid == S_NONE)
		return false;
	// The member has to belong to the very structure the address points at. A position prepared
	// for rnh_t is refused on an ifd_t address.
	if (top.kind < 2 || top.kind > 8 || tt.sid != bt.sid)
		return false;
	*addr = (const uint8_t *)(uintptr_t)b.value + top.value;
	*kind = top.kind;
	*t = tt;
	return true;
}

int rts_filter_add_fetch_rvalue(rts_filter_stack *m, uint32_t)
{
	const uint8_t *p;
	uint32_t kind;
	rts_filter_tag t;
	if (!member_operands(m, &p, &kind, &t))
		return -1;
	// Address, kind and tag were copied out, so the slots may be overwritten now. With two values
	// gone the push below cannot fail.
	m->sp -= 2;
	switch (kind) {
	// Kinds 3, 4 and 5 read one, two and four bytes; the shorter ones are widened to a 32-bit
	// integer without sign.
	case 3:
		m->push(10, *p);
		return 0;
	case 4: {
		uint16_t v;
		memcpy(&v, p, 2);
		m->push(10, v);
		return 0;
	}
	case 5: {
		uint32_t v;
		memcpy(&v, p, 4);
		m->push(10, v);
		return 0;
	}
	case 7:
		// Characters are not copied: the address goes on the stack together with the array's size,
		// which bounds later compares.
		m->push(12, (uint32_t)(uintptr_t)p, {S_NONE, S_NONE, MK_CHARS, t.bound});
		return 0;
	case 8:
		m->push(8, (uint32_t)(uintptr_t)p, {S_NONE, S_NONE, MK_ADDR, t.bound});
		return 0;
	default:
		break;
	}
	// A structure: embedded ones are at the member, others behind it.
	if (t.mkind == MK_EMBED) {
		// Nothing is loaded, because the structure lies inside its owner. The tag changes to the
		// target, so the next member must be one of the embedded structure.
		m->push(9, (uint32_t)(uintptr_t)p, {t.target, S_NONE, MK_SCALAR, 0});
		return 0;
	}
	if (t.mkind != MK_PTR || t.bound < sizeof(void *))
		return -1;
	uintptr_t v;
	memcpy(&v, p, sizeof(v));
	// The pointer's value becomes the new structure address, tagged with its target. A route's
	// rt_nh gives an address tagged rnh_t, on which rnh_type can be read next. A null value is
	// pushed as it is and refused when a member is read through it.
	m->push(kind, (uint32_t)v, {t.target, S_NONE, MK_SCALAR, 0});
	return 0;
}

int rts_filter_add_lvalues(rts_filter_stack *m, uint32_t)
{
	const uint8_t *p;
	uint32_t kind;
	rts_filter_tag t;
	if (!member_operands(m, &p, &kind, &t))
		return -1;
	// Kept because the push below reuses the slot. An embedded structure inherits the way its
	// owner was reached.
	uint32_t bkind = m->st[m->sp - 2].kind;
	m->sp -= 2;
	if (t.mkind == MK_CHARS)
		m->push(12, (uint32_t)(uintptr_t)p, {S_NONE, S_NONE, MK_CHARS, t.bound});
	else if (t.mkind == MK_ADDR)
		m->push(8, (uint32_t)(uintptr_t)p, {S_NONE, S_NONE, MK_ADDR, t.bound});
	else if (t.mkind == MK_EMBED)
		m->push(bkind, (uint32_t)(uintptr_t)p, {t.target, S_NONE, MK_SCALAR, 0});
	else
		return -1;
	return 0;
}

} // extern "C"

namespace {

// Empty until rts_filter_operator_init runs; before that rts_filter reports each operator as
// invalid.
rts_filter_op rts_filter_operators[RTS_FILTER_NOPS];

// Integers are true when nonzero and strings when not empty. Any other value has no truth, which
// the interpreter treats as an error. The value stays on the stack.
bool top_truth(const rts_filter_stack *m, bool *truth)
{
	if (m->sp == 0)
		return false;
	const rts_filter_value &v = m->st[m->sp - 1];
	if (v.kind == 10) {
		*truth = v.value != 0;
		return true;
	}
	const char *s;
	uint32_t n;
	if (str_of(m, m->sp - 1, &s, &n)) {
		*truth = s[0] != 0;
		return true;
	}
	return false;
}

} // namespace

extern "C" {

// Indexed by listener. A null entry means that its objects cannot be filtered:
// rts_filter_prep_fields refuses the null base and the installation ends with EINVAL.
const char *const rts_base_struct_name[RTS_NLISTENERS] = {
    "ifd_t", "ifl_t", "iff_t", "ifa_t", nullptr, nullptr, "rnh_t", "rtentry_t", nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "dfw_t", nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, "gencfg_t", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, "routecb_t",
};
const char *const rts_msg_base_struct_name[RTS_NTYPES] = {
    nullptr, "rtb_t", "rtentry_t", nullptr, nullptr, "ifd_t", "ifl_t", "iff_t", "ifa_t",
    nullptr, "rnh_t", nullptr, nullptr, nullptr, "dfw_t", nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, "gencfg_t", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

void rts_filter_operator_init(void)
{
	// The position is the operator number that programs carry. program_sane,
	// rts_filter_prep_fields and dump_operator rely on the same numbers, so a new operator belongs
	// at the end.
	const rts_filter_op ops[RTS_FILTER_NOPS] = {
	    rts_filter_eq,       rts_filter_gt,        rts_filter_lt,
	    rts_filter_ge,       rts_filter_le,        rts_filter_ne,
	    rts_filter_plus,     rts_filter_minus,     rts_filter_seq,
	    rts_filter_sne,      rts_filter_ipv4_eq,   rts_filter_ipv4_neq,
	    rts_filter_ipv6_eq,  rts_filter_ipv6_neq,  rts_filter_and,
	    rts_filter_or,       rts_filter_add_fetch_rvalue, rts_filter_add_lvalues,
	    rts_filter_regex,    rts_filter_bitand,
	};
	for (int i = 0; i < RTS_FILTER_NOPS; i++)
		rts_filter_operators[i] = ops[i];
}

// Member positions come from the structures themselves (the table above);
// nothing is left to fill at start-up.
void rts_filter_field_offsets_init(void) {}

void rts_filter_init(void)
{
	rts_filter_operator_init();
}

void rts_filter_kern_init(void)
{
	rts_filter_field_offsets_init();
}

// The two results are written just on success; on -1 they keep their old contents.
int get_offset_and_type(const char *s, const char *m, uint32_t *pos, const char **tname)
{
	const member *r = find_member(s, m);
	if (r == nullptr)
		return -1;
	*pos = r->pos;
	*tname = r->tname;
	return 0;
}

// Chooses the entry type by which the interpreter reads the member. A name not listed here is
// taken for a structure, so a table row with a new scalar type needs a line here as well.
static uint16_t entry_type_of(const char *t)
{
	if (strcmp(t, "int") == 0 || strcmp(t, "u_int") == 0 || strcmp(t, "u_int32_t") == 0)
		return 5;
	if (strcmp(t, "u_int16_t") == 0)
		return 4;
	if (strcmp(t, "u_int8_t") == 0)
		return 3;
	if (strcmp(t, "char *") == 0)
		return 6;
	if (strcmp(t, "char []") == 0)
		return 7;
	if (strcmp(t, "ip_address") == 0)
		return 8;
	return 2;
}

// Rewrites the program in place: names become positions with tags, and comparisons of strings get
// string operators. On a null result the entries may be half rewritten, so the caller has to throw
// the program away.
struct rts_filter_entry *rts_filter_prep_fields(const char *base, struct rts_filter_entry *prog)
{
	static const char fn[] = "rts_filter_prep_fields";
	if (base == nullptr || prog == nullptr)
		return nullptr;
	if (prog->fe_len == 0)
		return prog;
	if (!program_sane(prog))
		return nullptr;
	// rts_filter reads this byte back to tag the address of the object.
	prog->fe_reserved[0] = sid_of(base);
	uint32_t total = prog->fe_len;
	// The structure in which the next name is looked up. Starting from rtentry_t, rt_nh moves it
	// to rnh_t, where rnh_type is then found. After a scalar no further name matches until a new
	// object is pushed.
	const char *cur = nullptr;
	// Counts the string operands seen for the comparison that is still to come.
	int strings = 0;
	bool chars = false;
	for (uint32_t off = 0; off < total;) {
		auto *e = (struct rts_filter_entry *)entry_at(prog, off);
		uint8_t *val = (uint8_t *)(e + 1);
		switch (e->fe_type) {
		case 13:
		case 9:
			// A string constant pushed before the object stays an
			// operand of the comparison that follows.
			cur = e->fe_type == 13 ? "routecb_t" : base;
			if (e->fe_len >= 20)
				memset(val, 0, 4);
			break;
		case 1: {
			if (cur == nullptr)
				return nullptr;
			const char *name = (const char *)val;
			const member *r = find_member(cur, name);
			if (r == nullptr) {
				printf("%s error getting %s in %s\n", fn, name, cur);
				return nullptr;
			}
			uint16_t t = entry_type_of(r->tname);
			if (t == 6 || t == 7)
				strings++;
			if (t == 7)
				chars = true;
			e->fe_type = t;
			// The position overwrites the name, which can no longer be printed or looked up after
			// this. Value bytes 0 to 3 hold the position and byte 5 the size, which is why
			// rts_filter asks for at least six.
			memcpy(val, &r->pos, 4);
			val[4] = 0;
			e->fe_reserved[0] = r->owner;
			e->fe_reserved[1] = r->target;
			e->fe_reserved[2] = (uint8_t)(r->kind << 4);
			// The member's size rides in the spare value bytes.
			val[5] = r->size;
			// A name has at least its terminator, so the entry was 17 bytes or longer and took up
			// 32. It still does with 24, so later entries and the skips that point at them stay
			// valid.
			if (e->fe_len < 24)
				e->fe_len = 24;
			// Happens when a short name ends the program; the padding that filter_copyin allocates
			// covers the extra bytes.
			if (off + 24 > total)
				prog->fe_len = (uint16_t)(total = off + 24);
			cur = r->tname;
			break;
		}
		case 11: {
			uint32_t op = u32_of(e);
			// Programs write the general comparisons for strings too. With two string operands 0
			// becomes 8 and 5 becomes 9; with none they stay integer comparisons. A string against
			// an integer is refused.
			if (op == 0 || op == 5 || op == 18) {
				if (strings == 2) {
					if (op != 18) {
						op = op == 0 ? 8 : 9;
						memcpy(val, &op, 4);
					}
					strings = 0;
				} else if (strings != 0) {
					printf("%s Need at least two string operands\n", fn);
					return nullptr;
				} else if (op == 18) {
					printf("%s Need string operands for regex\n", fn);
					return nullptr;
				}
			} else if (op == 16) {
				if (chars) {
					op = 17;
					memcpy(val, &op, 4);
				}
			} else if (op != 17) {
				// Any other operator ends the expression. 16 and 17 leave the count alone, because
				// they just fetch an operand that was counted with its name.
				strings = 0;
			}
			break;
		}
		case 12:
			strings++;
			break;
		default:
			strings = 0;
			break;
		}
		uint32_t s = stride(e);
		off += s;
		if (off < total && entry_at(prog, off)->fe_len == 0) {
			printf("%s error invalid TLV length type %d flen %d\n", fn,
			       entry_at(prog, off)->fe_type, (int)(total - off));
			return nullptr;
		}
	}
	return prog;
}

// Runs a program that rts_filter_prep_fields has accepted. Zero means the object does not match, a
// positive value that it does, and a negative one that the run failed.
int rts_filter(const void *obj, const struct rts_filter_entry *prog, const routecb_t *rtcb)
{
	static const char fn[] = "rts_filter";
	if (prog == nullptr)
		return -1;
	rts_filter_stack m;
	m.sp = 0;
	uint32_t total = prog->fe_len;
	// The base structure's tag comes with the program's first object entry;
	// programs are prepared for one base.
	uint8_t base = prog->fe_reserved[0];
	for (uint32_t off = 0; off < total && m.sp < RTS_FILTER_STACK;) {
		if (total - off < 16)
			break;
		const struct rts_filter_entry *e = entry_at(prog, off);
		if (e->fe_len < 16 || e->fe_len > total - off) {
			kern_log(LOG_ERR, "%s Malformed filter \n", fn);
			return -1;
		}
		const uint8_t *val = value_of(e);
		uint32_t vlen = e->fe_len - 16u;
		switch (e->fe_type) {
		case 2:
		case 3:
		case 4:
		case 5:
		case 6:
		case 7:
		case 8:
			// The size is read from the sixth value byte.
			if (vlen < 6)
				return -1;
			// Pushes a description of the member and reads nothing yet; an operator combines it
			// with the structure address below.
			m.push(e->fe_type, u32_of(e),
			       {e->fe_reserved[0], e->fe_reserved[1], (uint8_t)(e->fe_reserved[2] >> 4),
				val[5]});
			break;
		case 9:
			// A null object is pushed like any other and refused once a member is read through it.
			m.push(9, (uint32_t)(uintptr_t)obj, {base, S_NONE, MK_SCALAR, 0});
			break;
		case 10:
			if (vlen < 4)
				return -1;
			m.push(10, u32_of(e));
			break;
		case 12:
			// Points into the program itself, so the program must stay allocated during the run.
			m.push(12, (uint32_t)(uintptr_t)val,
			       {S_NONE, S_NONE, MK_CHARS, (uint16_t)(vlen < 0xffff ? vlen : 0xffff)});
			break;
		case 13:
			m.push(9, (uint32_t)(uintptr_t)rtcb, {S_RTCB, S_NONE, MK_SCALAR, 0});
			break;
		case 14:
		case 15:
			m.push(e->fe_type, (uint32_t)(uintptr_t)val,
			       {S_NONE, S_NONE, MK_ADDR, (uint16_t)vlen});
			break;
		case 11: {
			if (vlen < 4)
				return -1;
			uint32_t op = u32_of(e);
			rts_filter_op f = op < RTS_FILTER_NOPS ? rts_filter_operators[op] : nullptr;
			if (f == nullptr) {
				kern_log(LOG_ERR, "%s Invalid operator specified %d!\n", fn, (int)op);
				return -1;
			}
			if (f(&m, e->fe_arg) != 0)
				return -1;
			break;
		}
		default:
			kern_log(LOG_ERR, "%s Malformed filter \n", fn);
			return -1;
		}
		uint32_t next = off + stride(e);
		if (e->fe_skip != 0) {
			bool truth;
			// The value is just looked at, not popped, because it may have to serve as the result
			// of the operator that gets skipped.
			if (!top_truth(&m, &truth)) {
				kern_log(LOG_ERR, "%s Unexpected value on top!\n", fn);
				return -1;
			}
			const struct rts_filter_entry *cur = e;
			uint32_t coff = off;
			bool jumped = false;
			// Short-circuits && and ||. Say a comparison at offset 96 leaves 0 and has skip 128
			// with polarity 0: the jump goes to the && at 224, which is not run, and the 0 stands
			// as its result. The && may carry a skip of its own, tested with the same truth, so
			// nested conditions leave in one go.
			while (cur->fe_skip != 0 && (cur->fe_polarity ? truth : !truth)) {
				uint32_t t = coff + cur->fe_skip;
				if (t <= coff || t >= total || total - t < 16)
					return -1;
				coff = t;
				cur = entry_at(prog, t);
				jumped = true;
			}
			if (jumped)
				next = coff + stride(cur);
		}
		off = next;
	}
	// Tested before the count below, so that a full stack is reported as an overflow.
	if (m.sp >= RTS_FILTER_STACK) {
		kern_log(LOG_ERR, "%s Filter stack overflow!\n", fn);
		return -1;
	}
	// A well-formed expression leaves exactly its result; more or fewer values mean operands
	// without an operator or an empty run.
	if (m.sp != 1) {
		kern_log(LOG_ERR, "%s Malformed filter\n", fn);
		return -1;
	}
	bool truth;
	if (m.st[0].kind == 10)
		return (int)m.st[0].value;
	// top_truth vouches for the string's bound before its first byte is read. An empty string
	// returns 0, and "ge" returns the code of g, 103.
	if (m.st[0].kind == 12 && top_truth(&m, &truth))
		return (int)(signed char)*(const char *)(uintptr_t)m.st[0].value;
	kern_log(LOG_ERR, "%s Unexpected value on top!\n", fn);
	return -1;
}

int rts_filter_sync(routecb_t *rtcb, const void *obj, int msg_type)
{
	// A socket without filters, or without one for this kind of object, gets the message.
	if (rtcb == nullptr || rtcb->rtcb_obj_filters == nullptr)
		return 1;
	auto *fs = (struct rts_filter_set *)rtcb->rtcb_obj_filters;
	int t = rts_msg2obj(msg_type);
	if (t >= RTS_NLISTENERS || fs->fs_progs[t] == nullptr)
		return 1;
	int r = rts_filter(obj, fs->fs_progs[t], rtcb);
	// A failing filter withholds the message. This includes runs that met a null pointer on the
	// way to a member.
	if (r < 0) {
		kern_log(LOG_ERR, "%s : Malformed filter for msg_type %x\n", "rts_filter_sync",
			 msg_type);
		return 0;
	}
	return r != 0;
}

int rts_rtcb_sync_op_ok(routecb_t *rtcb, uint8_t scope, uint8_t op, const void *obj,
			int msg_type)
{
	// The filter runs just when the socket listens for this operation at all, which spares the
	// interpreter for the rest.
	return rts_rtcb_op_ok(rtcb, scope, op) && rts_filter_sync(rtcb, obj, msg_type);
}

void rts_filter_free(routecb_t *rtcb)
{
	auto *fs = (struct rts_filter_set *)rtcb->rtcb_obj_filters;
	if (fs == nullptr)
		return;
	// p refers to the slot itself, so the slot is cleared and not a copy of it.
	for (struct rts_filter_entry *&p : fs->fs_progs) {
		free(p, M_PCB);
		p = nullptr;
	}
	free(fs, M_PCB);
	rtcb->rtcb_obj_filters = nullptr;
}

// Installs the prepared programs of one option-10 request.
void rts_setfilter(routecb_t *rtcb, uint64_t install, uint64_t remove,
			  struct rts_filter_entry **progs)
{
	auto *fs = (struct rts_filter_set *)rtcb->rtcb_obj_filters;
	if (fs == nullptr) {
		fs = (struct rts_filter_set *)malloc(sizeof(*fs), M_PCB, M_WAITOK | M_ZERO);
		rtcb->rtcb_obj_filters = fs;
		if (rtcb->rtcb_ifs_client != nullptr)
			rts_ifstate_client_set_filters(
			    (struct ifstate_client *)rtcb->rtcb_ifs_client);
	}
	for (int i = 0; i < RTS_NLISTENERS; i++) {
		// Listener indexes go past 31, so the bit needs a 64-bit one.
		uint64_t b = 1ULL << i;
		if ((remove & b) || (install & b)) {
			free(fs->fs_progs[i], M_PCB);
			fs->fs_progs[i] = nullptr;
		}
		if (install & b)
			fs->fs_progs[i] = progs[i];
	}
	// Install wins when a bit is in both masks: install 0x3 with remove 0x2 leaves both bits set
	// and both new programs in place.
	fs->fs_installed = (fs->fs_installed & ~remove) | install;
}

// Copies a program in from user memory (or kernel memory for a kernel
// caller) and prepares it for the index's base structure.
static int filter_copyin(const void *uptr, int idx, bool kernel, struct rts_filter_entry **out)
{
	struct rts_filter_entry head;
	int error = kernel ? (memcpy(&head, uptr, sizeof(head)), 0)
			   : copyin(uptr, &head, sizeof(head));
	if (error != 0)
		return error;
	uint32_t len = head.fe_len;
	// Room for the last entry's whole stride, zeroed.
	uint32_t alloc = 16 + ((len + 15) & ~15u) + 16;
	auto *p = (struct rts_filter_entry *)malloc(alloc, M_PCB, M_WAITOK | M_ZERO);
	error = kernel ? (memcpy(p, uptr, 16 + len), 0) : copyin(uptr, p, 16 + len);
	if (error != 0) {
		free(p, M_PCB);
		return error;
	}
	const char *base = rts_base_struct_name[idx];
	// Resolving the names now means that a bad program fails the request and never reaches a
	// message.
	if (rts_filter_prep_fields(base, p) == nullptr) {
		free(p, M_PCB);
		return EINVAL;
	}
	*out = p;
	return 0;
}

// Copies in and prepares the programs of the install mask; on a failure
// none is kept.
int rts_install_filters(const struct rts_listen_filter_arg *arg, uint64_t install, bool kernel,
			struct rts_filter_entry **progs)
{
	for (int i = 0; i < RTS_NLISTENERS; i++) {
		if (!(install & (1ULL << i)))
			continue;
		int error = filter_copyin(arg->lf_progs[i], i, kernel, &progs[i]);
		if (error != 0) {
			// Frees the whole array, including slots not reached yet, so the caller must pass it
			// in zeroed. Freeing a null pointer does nothing.
			for (int j = 0; j < RTS_NLISTENERS; j++) {
				free(progs[j], M_PCB);
				progs[j] = nullptr;
			}
			return error;
		}
	}
	return 0;
}

int rts_set_filter_flags_from(routecb_t *rtcb, const struct rts_listen_filter_arg *arg, bool kernel)
{
	// No argument means a reset: the listen flags are cleared and the filters dropped.
	if (arg == nullptr) {
		rts_setflags(rtcb, 0, 0);
		rts_filter_free(rtcb);
		return 0;
	}
	int error = rts_setlistenflags(rtcb, arg->lf_flags);
	if (error != 0) {
		printf("Err = %d\n", error);
		return error;
	}
	struct rts_filter_entry *progs[RTS_NLISTENERS] = {};
	// Drops bits that have no listener; they would otherwise stay in fs_installed without a
	// program.
	uint64_t install = arg->lf_install & ((1ULL << RTS_NLISTENERS) - 1);
	// All programs are copied and prepared before the socket's set is touched, so a bad one leaves
	// those already installed as they were.
	error = rts_install_filters(arg, install, kernel, progs);
	if (error != 0)
		return error;
	rts_setfilter(rtcb, install, arg->lf_remove & ((1ULL << RTS_NLISTENERS) - 1), progs);
	return 0;
}

int rts_set_filter_flags(routecb_t *rtcb, const struct rts_listen_filter_arg *arg)
{
	return rts_set_filter_flags_from(rtcb, arg, false);
}

static void dump_operator(uint32_t op)
{
	static const char *const sym[RTS_FILTER_NOPS] = {
	    "==\n", ">\n", "<\n", ">=\n", "<=\n", "!=\n", "+\n", "-\n", "==\n", "string !=\n",
	    nullptr, nullptr, nullptr, nullptr, "&&\n", "||\n", "struct deref rvalue\n",
	    "struct deref lvalues\n", "~\n", "&\n"};
	printf("Operator is ");
	// The address compares have no symbol and print the fallback; a null pointer must not reach
	// %s.
	printf("%s", op < RTS_FILTER_NOPS && sym[op] != nullptr ? sym[op] : "Unknown op!\n");
}

static bool dump_ftlv_entry(const struct rts_filter_entry *e)
{
	const char *v = (const char *)(e + 1);
	int n = e->fe_len > 16 ? e->fe_len - 16 : 0;
	// Keeps a long value from flooding the log. The precision also stops printf at the entry's end
	// when no terminator comes first.
	if (n > 99)
		n = 99;
	switch (e->fe_type) {
	case 13: printf("CONTEXT: %.*s\n", n, v); break;
	case 9: printf("STRUCT: %.*s\n", n, v); break;
	case 1: printf("FIELD: %.*s\n", n, v); break;
	// Types 2 to 7 exist after preparation, when the name is gone and its position can be shown
	// instead.
	case 2: printf("FIELD OFFSET: %d\n", (int)u32_of(e)); break;
	case 3:
	case 4:
	case 5:
	case 6:
	case 7: printf("FIELD OFFSET: %d,%d\n", (int)u32_of(e), e->fe_type); break;
	case 10: printf("INT %d\n", (int)u32_of(e)); break;
	case 12: printf("STRING %.*s\n", n, v); break;
	case 11:
		printf("OPERATOR %d\n", (int)u32_of(e));
		dump_operator(u32_of(e));
		break;
	default: printf("Unrecognized type! %d\n", e->fe_type); return false;
	}
	return true;
}

void rts_filter_dump(const struct rts_filter_entry *prog)
{
	uint32_t total = prog->fe_len, off = 0;
	while (off + 16 <= total) {
		const struct rts_filter_entry *e = entry_at(prog, off);
		printf("@offset=%td: ", (ptrdiff_t)off);
		// An unknown type prints no skip line, but the dump carries on with the next entry.
		if (dump_ftlv_entry(e) && e->fe_skip != 0)
			printf("Skip offset to parent=%d polarity=%d\n", (int)e->fe_skip, e->fe_polarity);
		// A length of zero has a stride of zero, and the loop would print the same entry for ever.
		if (e->fe_len == 0)
			break;
		off += stride(e);
	}
	printf("@end=%td\n", (ptrdiff_t)off);
}

} // extern "C"
