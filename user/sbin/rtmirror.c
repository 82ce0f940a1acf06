// rtmirror: a replication client. It follows devices, units, families,
// addresses, next hops, routes, tables and names through a routing socket
// in ifstate mode, keeps a mirror of them by identity and checks each
// message: the parent is mirrored before the child (a flood, sample or
// service next hop after its members, and a member's delete after the
// last message of every next hop listing it), a delete names a mirrored
// object (a route by its table, prefix, type and unit; a neighbour's
// route that one of our addresses took, flag 0x200, leaves the address's
// route of its prefix, type and unit), and (for a
// held client) no object comes twice in one pass.
// Each drained
// queue is marked by an ifstate-client message (type 85); there, once
// the stream stays quiet (no record within SETTLE_MS of the mark: a mark
// the next change follows at once is a pause of a busy writer, whose
// changes the dump would hold before this client read them), the
// mirror is compared with the kernel's own dump ("net.routetable"): every
// object by identity and by the attributes its messages carry (flags, a
// route's next hop and gateway, a next hop's kind, gateway and members, a
// family's filters, an address's prefixes). A read that fails for want of
// buffer space is tried again.
//
//   rtmirror [-tlv|-idr] [-v] [-hex] [-marks N] [-noroutes] [-nonexthops] [-slow MS] [-quiet]
//            [-held] [-cos] [-sessions] [-filters] [-l2tp] [-collector] [-ksync] [-aggr]
//
// -tlv reads the TLV form (default IDR); -v prints each object read (a
// route with its flags);
// -hex writes every message read in hex on standard output ("rtmirror:
// msg+ HEX" lines, then "rtmirror: msg HEX"); -marks N stops after N
// compared drain marks (default 1; 0 runs until signalled); -noroutes and
// -nonexthops leave routes or next hops out of the comparison (for
// kernels that do not replicate all of them); -slow MS sleeps that long
// before each read. -held: the client is stopped (SIGSTOP) while the
// writer works and the writer is idle once it is resumed (SIGCONT), so from
// each resume on every object comes at most once a pass, in its last
// state; without it the client is taken to keep pace, and hearing an
// object again in a pass is right (it changed after its message was read:
// the record went back to the queue's tail), so such repeats are only
// counted. SIGUSR1 or SIGTERM: stop at the next drain mark (one
// is asked for at once). Names are checked for order but not compared
// (no dump holds them), nor are the tables' permanent routes (never
// replicated). -cos also follows class of service: a binding, policer,
// shaper or policy comes after its unit, a binding after the table it
// names, a policy after the drop profiles its entries name, a delete names
// a mirrored object; at each mark the mirrored tables, drop profiles,
// policers and shapers are compared with the daemon's own get-next walk.
// -sessions also follows kernel sessions and interface cards: a session
// comes after its unit, and a unit's delete after its sessions' deletes.
// -filters also follows firewall filters: each message carries the
// program's 344-byte header (a delete's holds the name alone), a delete
// names a mirrored filter, and at each mark the mirrored filters are
// compared with the daemon's own get-next walk.
// -l2tp also follows the L2TP configuration (listener 27, type-56
// messages): a tunnel group comes after its global entry, a tunnel after
// its group, a session after its tunnel; a delete names a mirrored object
// and comes after its children's deletes; each mark prints the counts.
// -collector also follows the flow collector's configuration (listener
// 29, types 58-61): a delete names a mirrored object and carries its key
// alone, the commit marker comes after every object queued before it (no
// add or change of another object is heard while it stands; a writer puts
// it last), and at each mark the mirrored parameter sets and fspec tables
// are those the daemon's reads find, and each mirrored map reads back.
// -aggr also follows the flow collector's and aggregator's objects: when
// an aggregator instance arrives, everything it waits for (the collector's
// set and fspec table 2, filter 0, the fast filter, the histograms and
// every consolidated configuration) must already be mirrored as the
// kernel holds it now, which a get over a second socket tells (so the
// writer should be idle while this client reads).
// -ksync also follows the kernel-sync state (message type 69, ifstate
// 35): an add comes once, before any change, and at each mark the
// mirrored sequence number and cookie are compared with
// "net.dump_ksync_info" (empty while no state is attached).
// The exit status is 0 when every check passed and the last comparison
// matched.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "rtcfg_util.h"
#include "rtaggr.h"
#include "rtcos.h"
#include "rtmodfam.h"

#define ROUTE_FLAGS 1
#define ROUTE_ASYNC_MODE 7
#define RTS_ASYNC_IFSTATE 0x1
#define RTS_ASYNC_NEED_RESYNC 0x8
#define RTS_ASYNC_DRAIN_MARK 0x10
#define RTS_ASYNC_TLV 0x40

// Listener indexes followed: devices 0, units 1, families 2, addresses 3,
// next hops 6, routes 7, tables 13, names 21.
#define FOLLOWED ((1ull << 0) | (1ull << 1) | (1ull << 2) | (1ull << 3) | (1ull << 6) | \
		  (1ull << 7) | (1ull << 13) | (1ull << 21))

// An object's identity.
struct key {
	uint8_t type, af, plen, small;
	uint32_t a, b;
	uint8_t addr[16];
};

struct slot {
	struct key k;
	uint8_t used;     // 1 live, 2 deleted (a tombstone)
	uint32_t pass;    // pass of its last message
	uint32_t held_pass;   // held pass of its last message (-held)
	uint8_t last_op;
	uint32_t target;  // an indirect next hop's target index, a route's next hop
	uint32_t state;   // digest of the attributes its last message carried
};

#define NSLOTS 32768
static struct slot mirror[NSLOTS];
static int live_count[RC_SESSION + 1];
static uint32_t pass = 1;
// -held: passes counted from each resume; 0 until the first.
static uint32_t held_pass;
static volatile int resumed;
static int held, repeats;
static int faults, quiet, verbose;
static int compare_routes = 1, compare_nexthops = 1;
static int follow_sessions;
static int follow_filters;
static int follow_l2tp;
static int follow_collector;
static int follow_ksync;
#define L2TP_TYPE 56

// Kinds the comparison leaves out: names have no dump; the kernel's
// internal device ".local." is never dumped; class of service has its
// own comparison.
static int compared(const struct key *k)
{
	return !rc_cos_type(k->type) && (k->type != RC_ROUTE || compare_routes) &&
	       (k->type != RC_NEXTHOP || compare_nexthops) && k->type != RC_NAME &&
	       !(k->type == RC_DEVICE && k->a == 0) && k->type != RC_SESSION &&
	       k->type != RC_CARD && k->type != RC_FILTER && k->type != L2TP_TYPE;
}

static struct key key_of(const struct rc_obj *o)
{
	struct key k;
	memset(&k, 0, sizeof(k));
	k.type = o->type;
	switch (o->type) {
	case RC_DEVICE:
		k.a = o->dev_index;
		break;
	case RC_UNIT:
		k.a = o->ifl_index;
		break;
	case RC_FAMILY:
		k.a = o->ifl_index, k.af = o->af;
		break;
	case RC_ADDRESS:
		k.a = o->ifl_index, k.af = o->af, k.plen = o->plen;
		memcpy(k.addr, o->addr, o->addrlen);
		break;
	case RC_NEXTHOP:
		k.a = o->nh_index;
		break;
	case RC_TABLE:
		k.a = o->table, k.af = o->af;
		break;
	case RC_ROUTE:
		// A prefix holds a route of each type (a local route and the
		// host route a connection to the address clones beside it) and
		// qualifier (a neighbour's host route on each unit); a delete
		// carries both.
		k.a = o->table, k.af = o->af, k.plen = o->plen, k.small = o->rt_type;
		k.b = o->ifl_index;
		memcpy(k.addr, o->addr, o->addrlen);
		break;
	case RC_NAME:
		k.a = o->name_id, k.small = o->name_table;
		break;
	case RC_SESSION:
		k.a = (uint32_t)o->csid, k.b = (uint32_t)(o->csid >> 32);
		memcpy(k.addr, &o->ifl_index, 4);
		break;
	case RC_CARD:
		k.a = o->card_idx, k.b = o->i2c_id;
		break;
	case RC_FILTER:
		k.a = o->nh_index;
		break;
	}
	return k;
}

static uint32_t hash(const struct key *k)
{
	const uint8_t *p = (const uint8_t *)k;
	uint32_t h = 2166136261u;
	for (unsigned i = 0; i < sizeof(*k); i++)
		h = (h ^ p[i]) * 16777619u;
	return h;
}

// The slot of k, or the empty slot where it would go (NULL when full).
static struct slot *find(const struct key *k, int insert)
{
	uint32_t h = hash(k) & (NSLOTS - 1);
	struct slot *tomb = NULL;
	for (int i = 0; i < NSLOTS; i++, h = (h + 1) & (NSLOTS - 1)) {
		struct slot *s = &mirror[h];
		if (s->used == 0)
			return insert ? (tomb != NULL ? tomb : s) : NULL;
		if (memcmp(&s->k, k, sizeof(*k)) == 0)
			return s;
		if (s->used == 2 && tomb == NULL)
			tomb = s;
	}
	return insert ? tomb : NULL;
}

static int live(const struct key *k)
{
	struct slot *s = find(k, 0);
	return s != NULL && s->used == 1;
}

static void fault(const struct rc_obj *o, const char *why)
{
	char what[200];
	rc_describe(o, what, sizeof(what));
	printf("rtmirror: order: %s op %u: %s\n", what, o->op, why);
	faults++;
}

// The identity of an object named by its kind's index (and family), as
// key_of makes it, without a whole object cleared for it.
static struct key key_at(uint8_t type, uint32_t index, uint8_t af)
{
	struct key k;
	memset(&k, 0, sizeof(k));
	k.type = type, k.a = index, k.af = af;
	return k;
}

// The parent o needs mirrored first, if any: 0 when none.
static int parent_of(const struct rc_obj *o, struct key *p, struct key *p2)
{
	memset(p2, 0, sizeof(*p2));
	switch (o->type) {
	case RC_UNIT:
		*p = key_at(RC_DEVICE, o->dev_index, 0);
		return 1;
	case RC_FAMILY:
		*p = key_at(RC_UNIT, o->ifl_index, 0);
		return 1;
	case RC_ADDRESS:
		*p = key_at(RC_FAMILY, o->ifl_index, o->af);
		return 1;
	case RC_SESSION:
		*p = key_at(RC_UNIT, o->ifl_index, 0);
		return 1;
	case RC_NEXTHOP:
		// An indirect next hop after its target.
		if (o->target_index != 0)
			*p2 = key_at(RC_NEXTHOP, o->target_index, 0);
		if (o->ifl_index == 0) {
			if (p2->type == 0)
				return 0;
			*p = *p2;
			memset(p2, 0, sizeof(*p2));
			return 1;
		}
		*p = key_at(RC_FAMILY, o->ifl_index, o->af);
		return 1;
	case RC_ROUTE:
		if (o->nh_index != 0)
			*p2 = key_at(RC_NEXTHOP, o->nh_index, 0);
		*p = key_at(RC_TABLE, o->table, o->af);
		return 1;
	default:
		return 0;
	}
}

// Whether a session of the unit is still mirrored (its delete must come
// before the unit's).
static int unit_has_sessions(uint32_t ifl_index)
{
	for (int i = 0; i < NSLOTS; i++) {
		const struct slot *s = &mirror[i];
		if (s->used == 1 && s->k.type == RC_SESSION && memcmp(s->k.addr, &ifl_index, 4) == 0)
			return 1;
	}
	return 0;
}

// A flood, sample or service next hop's members, each mirrored before
// it: the index of the first one that is not, or 0.
static uint32_t member_missing(const struct rc_obj *o)
{
	for (uint32_t i = 0; rc_lists_members(o) && i < o->nmembers; i++) {
		struct key k = key_at(RC_NEXTHOP, o->members[i], 0);
		if (!live(&k))
			return o->members[i];
	}
	return 0;
}

// The members the live flood, sample and service next hops list, as their
// last messages said: a member's delete must come after the change or
// delete of every next hop that lists it.
#define MEMBER_LISTS 512
static struct {
	uint32_t nh_index, count;
	uint32_t members[RC_MEMBERS_MAX];
} member_lists[MEMBER_LISTS];

static void keep_members(const struct rc_obj *o, int is_delete)
{
	int free_at = -1;
	for (int i = 0; i < MEMBER_LISTS; i++) {
		if (member_lists[i].nh_index == o->nh_index) {
			member_lists[i].nh_index = 0;
			if (free_at < 0)
				free_at = i;
		} else if (member_lists[i].nh_index == 0 && free_at < 0) {
			free_at = i;
		}
	}
	if (is_delete || !rc_lists_members(o) || o->nmembers == 0)
		return;
	if (free_at < 0) {
		fault(o, "too many member lists to follow");
		return;
	}
	member_lists[free_at].nh_index = o->nh_index;
	member_lists[free_at].count = o->nmembers;
	memcpy(member_lists[free_at].members, o->members, o->nmembers * sizeof(uint32_t));
}

static int listed_as_member(uint32_t index)
{
	for (int i = 0; i < MEMBER_LISTS; i++)
		for (uint32_t j = 0; member_lists[i].nh_index != 0 && j < member_lists[i].count; j++)
			if (member_lists[i].members[j] == index)
				return 1;
	return 0;
}

// A next hop deleted while a live indirect next hop still leads to it:
// deletes must come in the reverse of the adds' order.
static int still_targeted(uint32_t index)
{
	for (int i = 0; i < NSLOTS; i++)
		if (mirror[i].used == 1 && mirror[i].k.type == RC_NEXTHOP &&
		    mirror[i].target == index)
			return 1;
	return 0;
}

// A next hop deleted while a live route still uses it: a route's change
// off a next hop comes before that next hop's delete.
static int used_by_route(uint32_t index)
{
	for (int i = 0; i < NSLOTS; i++)
		if (mirror[i].used == 1 && mirror[i].k.type == RC_ROUTE &&
		    mirror[i].target == index)
			return 1;
	return 0;
}

// One replication message: the checks, then the mirror.
static void apply(const struct rc_obj *o)
{
	struct key k = key_of(o), p, p2;
	struct slot *s = find(&k, 0);
	int is_delete = o->op == 3;
	if (s != NULL && s->pass == pass && s->last_op != 3) {
		repeats++;
		if (held_pass != 0 && s->held_pass == held_pass)
			fault(o, "second message for the object in one pass of a held client");
	}
	if (is_delete) {
		if (s == NULL || s->used != 1) {
			fault(o, "delete of an object not mirrored");
			return;
		}
		// A neighbour's host route that one of our addresses took
		// (route flag 0x200) goes after the address's own route of
		// the same prefix and type came: that one is mirrored, and
		// stays.
		if (o->type == RC_ROUTE && (o->flags & 0x200) && s->target != o->nh_index) {
			s->pass = pass;
			s->held_pass = held_pass;
			return;
		}
		if (follow_sessions && o->type == RC_UNIT && unit_has_sessions(o->ifl_index))
			fault(o, "unit deleted before its sessions");
		s->used = 2;
		if (o->type == RC_NEXTHOP && still_targeted(o->nh_index))
			fault(o, "deleted before the indirect next hop that leads to it");
		if (o->type == RC_NEXTHOP && used_by_route(o->nh_index))
			fault(o, "deleted before the change of the route that used it");
		if (o->type == RC_NEXTHOP) {
			keep_members(o, 1);
			if (listed_as_member(o->nh_index))
				fault(o, "deleted while a next hop lists it as a member");
		}
		s->pass = pass;
		s->held_pass = held_pass;
		s->last_op = 3;
		live_count[o->type]--;
		return;
	}
	if (o->type == RC_FILTER && (o->dfw_len != 344 || (o->op == 3) != (o->dfw_total == 0)))
		fault(o, "not the program header");
	if (parent_of(o, &p, &p2)) {
		if (!live(&p))
			fault(o, "parent not mirrored");
		if (p2.type != 0 && !live(&p2))
			fault(o, o->type == RC_NEXTHOP ? "target not mirrored" : "next hop not mirrored");
	}
	if (o->type == RC_NEXTHOP && member_missing(o) != 0)
		fault(o, "member not mirrored");
	if (o->type == RC_NEXTHOP)
		keep_members(o, 0);
	if (s == NULL || s->used != 1) {
		s = find(&k, 1);
		if (s == NULL) {
			fault(o, "mirror full");
			return;
		}
		s->k = k;
		s->used = 1;
		live_count[o->type]++;
	}
	s->pass = pass;
	s->held_pass = held_pass;
	s->last_op = o->op;
	s->target = o->type == RC_NEXTHOP ? o->target_index
		    : o->type == RC_ROUTE ? o->nh_index
					  : 0;
	s->state = o->state;
}

// --- Class of service -------------------------------------------------------------------

static int follow_cos, follow_aggr;

static struct key cos_key(uint8_t type, uint32_t ifl, uint32_t id, uint8_t tt, uint8_t proto,
			  uint32_t extra)
{
	struct key k;
	memset(&k, 0, sizeof(k));
	k.type = type, k.a = ifl, k.b = id, k.small = tt, k.af = proto;
	memcpy(k.addr, &extra, 4);
	return k;
}

static void cos_fault(const struct rc_cos_id *id, const char *why)
{
	printf("rtmirror: order: cos type %u op %u unit %u id %u slot %u/%u: %s\n", id->type, id->op,
	       id->iflidx, id->id, id->table_type, id->proto, why);
	faults++;
}

static int unit_live(uint32_t iflidx)
{
	struct key k = key_at(RC_UNIT, iflidx, 0);
	return live(&k);
}

static void cos_apply(const uint8_t *m, int n)
{
	struct rc_cos_id id;
	struct rc_cos_needs nd;
	if (rc_cos_identify(m, n, &id, &nd) != 0) {
		printf("rtmirror: cos message type %d of %d bytes too short\n", m[5], n);
		faults++;
		return;
	}
	if (verbose)
		printf("rtmirror: op %u cos type %u unit %u id %u slot %u/%u\n", id.op, id.type,
		       id.iflidx, id.id, id.table_type, id.proto);
	struct key k = cos_key(id.type, id.iflidx, id.id, id.table_type, id.proto, id.extra);
	struct slot *s = find(&k, 0);
	if (id.op == 3) {
		if (s == NULL || s->used != 1) {
			cos_fault(&id, "delete of an object not mirrored");
			return;
		}
		s->used = 2;
		live_count[id.type]--;
		return;
	}
	if (nd.iflidx != 0 && !unit_live(nd.iflidx))
		cos_fault(&id, "unit not mirrored");
	if (nd.table >= 0) {
		struct key t = cos_key(id.type, 0, (uint32_t)nd.table, 0, 0, 0);
		if (!live(&t))
			cos_fault(&id, "table not mirrored");
	}
	for (int i = 0; i < nd.nprofiles; i++) {
		struct key r = cos_key(RC_COS_RED, 0, nd.profiles[i], 0, 0, 0);
		if (!live(&r))
			cos_fault(&id, "drop profile not mirrored");
	}
	if (s == NULL || s->used != 1) {
		s = find(&k, 1);
		if (s == NULL) {
			cos_fault(&id, "mirror full");
			return;
		}
		s->k = k;
		s->used = 1;
		live_count[id.type]++;
	}
	s->pass = pass;
}

// The daemon's own get-next walk of one kind: every object must be
// mirrored; the number walked.
static int cos_walk(int sock, uint8_t type, int *missing)
{
	static uint8_t req[512], ans[RC_MSG_MAX];
	uint32_t last = 0;
	int walked = 0;
	for (int i = 0; i < 100000; i++) {
		struct rc_cos c;
		memset(&c, 0, sizeof(c));
		c.type = type;
		c.id = last;
		c.iflidx = last;
		uint32_t len = rc_cos_build(&c, 5, (uint32_t)i + 1, req, sizeof(req));
		if (len == 0 || write(sock, req, len) != (ssize_t)len)
			break;   // ENOENT: nothing follows
		int n = rc_recv(sock, ans, sizeof(ans), 5000);
		struct rc_cos_id id;
		struct rc_cos_needs nd;
		if (n <= 0 || rc_cos_identify(ans, n, &id, &nd) != 0)
			break;
		uint32_t key = type == RC_COS_POLICER || type == RC_COS_SHAPER ? id.iflidx : id.id;
		struct key k = cos_key(type, id.binding ? id.iflidx : 0, id.binding ? 0 : key, 0, 0, 0);
		if (!live(&k)) {
			(*missing)++;
			if (!quiet)
				printf("rtmirror: differs: cos type %u id %u walked, not mirrored\n", type,
				       key);
		}
		walked++;
		if (key <= last && i > 0)
			break;
		last = key;
	}
	return walked;
}

static int cos_compare(void)
{
	static const struct {
		uint8_t type;
		const char *name;
	} kinds[] = {{RC_COS_CLASS, "class tables"},   {RC_COS_REWRT, "rewrite tables"},
		     {RC_COS_FRAGMAP, "fragmentation maps"}, {RC_COS_RED, "drop profiles"},
		     {RC_COS_POLICER, "policers"},     {RC_COS_SHAPER, "shapers"}};
	int sock = rc_socket(), bad = 0;
	if (sock < 0)
		return 1;
	printf("rtmirror: cos mirrored");
	for (unsigned i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		uint8_t t = kinds[i].type;
		int mirrored = 0, missing = 0;
		for (int j = 0; j < NSLOTS; j++) {
			const struct key *k = &mirror[j].k;
			int whole = t == RC_COS_POLICER || t == RC_COS_SHAPER || k->a == 0;
			mirrored += mirror[j].used == 1 && k->type == t && whole;
		}
		int walked = cos_walk(sock, t, &missing);
		printf("%s %d %s", i ? "," : "", mirrored, kinds[i].name);
		bad |= walked != mirrored || missing != 0;
	}
	printf("\n%s\n", bad ? "rtmirror: cos differs from the walk" : "rtmirror: cos matches the walk");
	close(sock);
	return bad;
}

// --- L2TP ---------------------------------------------------------------------------------

// Subtypes in the order of the chain: global 4, group 3, tunnel 1, session 2.
enum { L2TP_TUNNEL = 1, L2TP_SESSION = 2, L2TP_GROUP = 3, L2TP_GLOBAL = 4 };

struct l2tp_id {
	uint8_t sub;
	uint16_t global, group, tun, sess;
	uint32_t addr;   // the tunnel's first address, network order
};

static int l2tp_live[L2TP_GLOBAL + 1];

static struct key l2tp_key(const struct l2tp_id *id)
{
	struct key k;
	memset(&k, 0, sizeof(k));
	k.type = L2TP_TYPE, k.small = id->sub;
	k.a = (uint32_t)id->global << 16 | id->group;
	k.b = (uint32_t)id->tun << 16 | id->sess;
	memcpy(k.addr, &id->addr, 4);
	return k;
}

// The identity one level up the chain; 0 for a global entry.
static int l2tp_parent(const struct l2tp_id *id, struct l2tp_id *p)
{
	*p = *id;
	switch (id->sub) {
	case L2TP_SESSION:
		p->sub = L2TP_TUNNEL, p->sess = 0;
		return 1;
	case L2TP_TUNNEL:
		p->sub = L2TP_GROUP, p->tun = 0, p->addr = 0;
		return 1;
	case L2TP_GROUP:
		p->sub = L2TP_GLOBAL, p->group = 0;
		return 1;
	default:
		return 0;
	}
}

// Whether a mirrored object hangs below id.
static int l2tp_has_children(const struct l2tp_id *id)
{
	for (int i = 0; i < NSLOTS; i++) {
		const struct key *k = &mirror[i].k;
		if (mirror[i].used != 1 || k->type != L2TP_TYPE)
			continue;
		struct l2tp_id c;
		memset(&c, 0, sizeof(c));
		c.sub = k->small, c.global = (uint16_t)(k->a >> 16), c.group = (uint16_t)k->a;
		c.tun = (uint16_t)(k->b >> 16), c.sess = (uint16_t)k->b;
		memcpy(&c.addr, k->addr, 4);
		struct l2tp_id p;
		if (l2tp_parent(&c, &p)) {
			struct key pk = l2tp_key(&p), ik = l2tp_key(id);
			if (memcmp(&pk, &ik, sizeof(pk)) == 0)
				return 1;
		}
	}
	return 0;
}

static void l2tp_fault(const struct l2tp_id *id, int op, const char *why)
{
	static const char *names[] = {"?", "tunnel", "session", "group", "global"};
	printf("rtmirror: order: l2tp %s %u/%u/%u/%u addr %08x op %d: %s\n",
	       names[id->sub <= L2TP_GLOBAL ? id->sub : 0], id->global, id->group, id->tun, id->sess,
	       id->addr, op, why);
	faults++;
}

static void l2tp_apply(const uint8_t *m, int n)
{
	struct l2tp_id id;
	memset(&id, 0, sizeof(id));
	uint8_t sub = n >= 80 ? m[23] : 0;
	uint32_t want = sub == L2TP_TUNNEL ? 112 : sub == L2TP_SESSION ? 96 : 80;
	if (sub < L2TP_TUNNEL || sub > L2TP_GLOBAL || (uint32_t)n != want) {
		printf("rtmirror: l2tp message of %d bytes, subtype %u, not read\n", n, sub);
		faults++;
		return;
	}
	int op = m[6];
	id.sub = sub;
	memcpy(&id.global, m + 34, 2);
	if (sub != L2TP_GLOBAL)
		memcpy(&id.group, m + 38, 2);
	if (sub == L2TP_TUNNEL || sub == L2TP_SESSION) {
		memcpy(&id.tun, m + 40, 2);
		memcpy(&id.addr, m + 84, 4);
	}
	if (sub == L2TP_SESSION)
		memcpy(&id.sess, m + 42, 2);
	if (verbose)
		printf("rtmirror: op %d l2tp subtype %u %u/%u/%u/%u\n", op, sub, id.global, id.group,
		       id.tun, id.sess);
	struct key k = l2tp_key(&id);
	struct slot *sl = find(&k, 0);
	if (op == 3) {
		if (sl == NULL || sl->used != 1) {
			l2tp_fault(&id, op, "delete of an object not mirrored");
			return;
		}
		if (l2tp_has_children(&id))
			l2tp_fault(&id, op, "deleted before its children");
		sl->used = 2;
		l2tp_live[sub]--;
		return;
	}
	struct l2tp_id p;
	if (l2tp_parent(&id, &p)) {
		struct key pk = l2tp_key(&p);
		if (!live(&pk))
			l2tp_fault(&id, op, "parent not mirrored");
	}
	if (sl == NULL || sl->used != 1) {
		sl = find(&k, 1);
		if (sl == NULL) {
			l2tp_fault(&id, op, "mirror full");
			return;
		}
		sl->k = k;
		sl->used = 1;
		l2tp_live[sub]++;
	}
	sl->pass = pass;
}

static void l2tp_counts(void)
{
	printf("rtmirror: l2tp mirrored %d globals, %d groups, %d tunnels, %d sessions\n",
	       l2tp_live[L2TP_GLOBAL], l2tp_live[L2TP_GROUP], l2tp_live[L2TP_TUNNEL],
	       l2tp_live[L2TP_SESSION]);
}

// --- Flow collector ---------------------------------------------------------------------

enum { CP_PARAMS = 58, CP_ICPMAP = 59, CP_FSPEC = 60, CP_IFSMAP = 61, CP_MARKER = 158 };

// A mirrored collector object: its kind (58-61, or CP_MARKER), index or
// names (a map's unit name, or its device and input interface names).
struct cp_obj {
	int kind, live;
	uint32_t index;
	char name[124];
};
#define CP_MAX 256
static struct cp_obj cp_objs[CP_MAX];

static uint32_t get32(const uint8_t *m, int off)
{
	uint32_t v;
	memcpy(&v, m + off, 4);
	return v;
}

static void put32(uint8_t *m, int off, uint32_t v)
{
	memcpy(m + off, &v, 4);
}

static void cp_fault(const struct cp_obj *o, int op, const char *why)
{
	printf("rtmirror: order: collector type %d index %u name '%s' op %d: %s\n", o->kind,
	       o->index, o->name, op, why);
	faults++;
}

static struct cp_obj *cp_find(const struct cp_obj *k)
{
	for (int i = 0; i < CP_MAX; i++)
		if (cp_objs[i].live && cp_objs[i].kind == k->kind && cp_objs[i].index == k->index &&
		    strcmp(cp_objs[i].name, k->name) == 0)
			return &cp_objs[i];
	return NULL;
}

// What a message names; -1 when it is not a collector message it can read.
static int cp_identify(const uint8_t *m, int n, struct cp_obj *o, int *bad_delete)
{
	static const int fixed[] = {1984, 164, 40, 412};
	memset(o, 0, sizeof(*o));
	*bad_delete = 0;
	int type = m[5], op = m[6];
	if (type < CP_PARAMS || type > CP_IFSMAP || n < fixed[type - CP_PARAMS])
		return -1;
	o->kind = type;
	switch (type) {
	case CP_PARAMS:
		o->index = get32(m, 32);
		if (get32(m, 1980) == 1)
			o->kind = CP_MARKER;
		// A delete carries the index (and the marker word) alone.
		for (int i = 36; op == 3 && i < 1980; i++)
			*bad_delete |= m[i] != 0;
		break;
	case CP_FSPEC:
		o->index = get32(m, 32);
		*bad_delete = op == 3 && (n != 40 || get32(m, 36) != 0);
		break;
	case CP_ICPMAP:
		memcpy(o->name, m + 40, 59);
		*bad_delete = op == 3 && (n != 164 || get32(m, 32) != 0 || get32(m, 36) != 0);
		break;
	case CP_IFSMAP:
		snprintf(o->name, sizeof(o->name), "%.59s %.59s", (const char *)m + 36,
			 (const char *)m + 96);
		*bad_delete = op == 3 && get32(m, 32) != 0;
		break;
	}
	return 0;
}

static int marker_live(void)
{
	struct cp_obj k;
	memset(&k, 0, sizeof(k));
	k.kind = CP_MARKER;
	return cp_find(&k) != NULL;
}

static void cp_apply(const uint8_t *m, int n)
{
	struct cp_obj k;
	int bad_delete, op = m[6];
	if (cp_identify(m, n, &k, &bad_delete) != 0) {
		printf("rtmirror: collector message type %d of %d bytes not read\n", m[5], n);
		faults++;
		return;
	}
	if (verbose)
		printf("rtmirror: op %d collector type %d index %u name '%s'\n", op, k.kind, k.index,
		       k.name);
	struct cp_obj *o = cp_find(&k);
	if (op == 3) {
		if (o == NULL)
			cp_fault(&k, op, "delete of an object not mirrored");
		else
			o->live = 0;
		if (bad_delete)
			cp_fault(&k, op, "delete carries more than its key");
		return;
	}
	if (k.kind != CP_MARKER && marker_live())
		cp_fault(&k, op, "heard after the commit marker");
	if (o == NULL) {
		for (int i = 0; i < CP_MAX && o == NULL; i++)
			if (!cp_objs[i].live)
				o = &cp_objs[i];
		if (o == NULL) {
			cp_fault(&k, op, "mirror full");
			return;
		}
		*o = k;
		o->live = 1;
	}
}

// A read of the object k names through the daemon's own socket: 1 when
// the kernel holds it.
static int cp_read(int sock, const struct cp_obj *k, uint32_t seq)
{
	static uint8_t req[2048], ans[RC_MSG_MAX];
	int type = k->kind == CP_MARKER ? CP_PARAMS : k->kind;
	static const uint32_t fixed[] = {1984, 164, 40, 412};
	uint32_t len = fixed[type - CP_PARAMS];
	memset(req, 0, len);
	req[4] = type == CP_PARAMS ? 101 : 100;
	req[5] = (uint8_t)type;
	req[6] = 4;
	put32(req, 8, len);
	put32(req, 12, seq);
	req[20] = (uint8_t)len, req[21] = (uint8_t)(len >> 8);
	if (type == CP_PARAMS || type == CP_FSPEC)
		put32(req, 32, k->index);
	if (type == CP_ICPMAP)
		strlcpy((char *)req + 40, k->name, 60);
	if (type == CP_IFSMAP) {
		const char *sp = strchr(k->name, ' ');
		if (sp == NULL || sp - k->name >= 60)
			return 0;
		memcpy(req + 36, k->name, (size_t)(sp - k->name));
		strlcpy((char *)req + 96, sp + 1, 60);
	}
	if (write(sock, req, len) != (ssize_t)len)
		return 0;
	for (;;) {
		int n = rc_recv(sock, ans, sizeof(ans), 5000);
		if (n <= 0)
			return 0;
		if (n >= 16 && ans[5] == type && get32(ans, 12) == seq)
			return 1;
	}
}

static int cp_compare(void)
{
	int sock = rc_socket(), bad = 0, mirrored = 0, kernel = 0;
	if (sock < 0)
		return 1;
	uint32_t seq = 1;
	for (int i = 0; i < CP_MAX; i++) {
		if (!cp_objs[i].live)
			continue;
		mirrored++;
		if (cp_objs[i].kind != CP_MARKER && !cp_read(sock, &cp_objs[i], seq++)) {
			bad = 1;
			if (!quiet)
				printf("rtmirror: differs: collector type %d index %u name '%s' mirrored, "
				       "not read back\n",
				       cp_objs[i].kind, cp_objs[i].index, cp_objs[i].name);
		}
	}
	// Parameter sets and fspec tables the daemon reads must be mirrored.
	for (int kind = CP_PARAMS; kind <= CP_FSPEC; kind += CP_FSPEC - CP_PARAMS) {
		for (uint32_t idx = 0; idx < 3; idx++) {
			struct cp_obj k;
			memset(&k, 0, sizeof(k));
			k.kind = kind, k.index = idx;
			if (!cp_read(sock, &k, seq++))
				continue;
			kernel++;
			if (cp_find(&k) == NULL) {
				bad = 1;
				if (!quiet)
					printf("rtmirror: differs: collector type %d index %u read, not "
					       "mirrored\n",
					       kind, idx);
			}
		}
	}
	close(sock);
	printf("rtmirror: collector mirrored %d objects%s, %d sets and tables read\n%s\n", mirrored,
	       marker_live() ? " with the commit marker" : "", kernel,
	       bad ? "rtmirror: collector differs from the reads"
		   : "rtmirror: collector matches the reads");
	return bad;
}

// --- Kernel sync ------------------------------------------------------------------------

static struct {
	int have;
	uint16_t flags;
	uint32_t seqno;
	uint64_t cookie;
} ks_mirror;

static void ksync_apply(const uint8_t *m, int n)
{
	int op;
	uint16_t flags;
	uint32_t seqno;
	uint64_t cookie;
	if (rm_decode_ksync(m, (uint32_t)n, &op, &flags, &seqno, &cookie) != 0) {
		printf("rtmirror: kernel-sync message of %d bytes not decoded\n", n);
		faults++;
		return;
	}
	if (verbose)
		printf("rtmirror: op %d ksync flags %#x seqno %#x cookie %#llx\n", op, flags, seqno,
		       (unsigned long long)cookie);
	if (op == 1 && ks_mirror.have) {
		printf("rtmirror: order: ksync added twice\n");
		faults++;
	} else if (op != 1 && !ks_mirror.have) {
		printf("rtmirror: order: ksync op %d before its add\n", op);
		faults++;
	}
	ks_mirror.have = 1;
	ks_mirror.flags = flags;
	ks_mirror.seqno = seqno;
	ks_mirror.cookie = cookie;
}

// A number the dump prints with %#x: "0" or "0x" and hex digits.
static int ksync_hex(const char *p, uint64_t *v)
{
	*v = 0;
	if (p[0] == '0' && p[1] == 'x')
		p += 2;
	else if (p[0] != '0')
		return -1;
	for (; *p != 0 && *p != ' ' && *p != '\n'; p++) {
		int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : -1;
		if (d < 0)
			return -1;
		*v = *v << 4 | (uint64_t)d;
	}
	return 0;
}

static int ksync_compare(void)
{
	static char dump[4096];
	size_t len = sizeof(dump) - 1;
	if (sysctlbyname("net.dump_ksync_info", dump, &len, NULL, 0) != 0) {
		printf("rtmirror: net.dump_ksync_info: %s\n", strerror(errno));
		return 1;
	}
	dump[len] = 0;
	uint64_t seqno = 0, cookie = 0;
	const char *a = strstr(dump, "KSYNC seqno "), *b = strstr(dump, "KSYNC CP cookie ");
	int have = a != NULL && b != NULL && ksync_hex(a + 12, &seqno) == 0 &&
		   ksync_hex(b + 16, &cookie) == 0;
	int bad = have != ks_mirror.have ||
		  (have && (seqno != ks_mirror.seqno || cookie != ks_mirror.cookie));
	printf("rtmirror: ksync mirrored %s seqno %#x cookie %#llx flags %#x\n",
	       ks_mirror.have ? "state" : "nothing", ks_mirror.seqno,
	       (unsigned long long)ks_mirror.cookie, ks_mirror.flags);
	printf(bad ? "rtmirror: ksync differs from net.dump_ksync_info\n"
		   : "rtmirror: ksync matches net.dump_ksync_info\n");
	return bad;
}

// --- Firewall filters -------------------------------------------------------------------

// The daemon's get-next walk of the filters against the mirror.
static int filter_compare(void)
{
	static uint8_t req[512], ans[RC_MSG_MAX];
	int sock = rc_socket(), mirrored = 0, walked = 0, missing = 0;
	if (sock < 0)
		return 1;
	for (int j = 0; j < NSLOTS; j++)
		mirrored += mirror[j].used == 1 && mirror[j].k.type == RC_FILTER;
	uint32_t last = 0;
	for (int i = 0; i < 70000; i++) {
		struct rc_obj q, got;
		memset(&q, 0, sizeof(q));
		q.type = RC_FILTER, q.op = 5, q.af = 2, q.nh_index = last, q.seq = (uint32_t)i + 1;
		uint32_t len = rc_encode(&q, 0, req, sizeof(req));
		if (len == 0 || write(sock, req, len) != (ssize_t)len)
			break;   // ENOENT: nothing follows
		int n = rc_recv(sock, ans, sizeof(ans), 5000);
		if (n <= 0 || rc_decode(ans, (uint32_t)n, &got) != 0 || got.type != RC_FILTER ||
		    got.nh_index <= last)
			break;
		struct key k = key_of(&got);
		if (!live(&k)) {
			missing++;
			if (!quiet)
				printf("rtmirror: differs: filter %u walked, not mirrored\n", got.nh_index);
		}
		walked++;
		last = got.nh_index;
	}
	close(sock);
	int bad = walked != mirrored || missing != 0;
	printf("rtmirror: filters mirrored %d, walked %d\n%s\n", mirrored, walked,
	       bad ? "rtmirror: filters differ from the walk" : "rtmirror: filters match the walk");
	return bad;
}

// --- The comparison with the kernel's dump --------------------------------------------

static uint8_t dump_buf[1 << 20];
static int dump_count[RC_IFSTATE + 1], dump_missing[RC_IFSTATE + 1], dump_stale[RC_IFSTATE + 1];

// net.routetable with comp; the length, or -errno.
static int dump(const int *comp, int n)
{
	int mib[CTL_MAXNAME];
	size_t ml = CTL_MAXNAME;
	if (sysctlnametomib("net.routetable", mib, &ml) != 0)
		return -errno;
	for (int i = 0; i < n; i++)
		mib[ml + (size_t)i] = comp[i];
	size_t len = sizeof(dump_buf);
	if (sysctl(mib, (u_int)(ml + (size_t)n), dump_buf, &len, NULL, 0) != 0)
		return -errno;
	return (int)len;
}

// Every message of the dump: counted, and looked up in the mirror.
static void scan_dump(int len, uint32_t stamp)
{
	for (int off = 0; off + 12 <= len;) {
		uint32_t blen;
		memcpy(&blen, dump_buf + off, 4);
		memcpy(&blen, dump_buf + off + 4, 4);
		if ((uint32_t)(len - off - 12) < blen)
			break;
		struct rc_obj o;
		struct key k;
		// A table's permanent routes are never replicated.
		if (rc_decode(dump_buf + off, 12 + blen, &o) == 0 && (k = key_of(&o), compared(&k)) &&
		    !(o.type == RC_ROUTE && o.rt_type == 5)) {
			struct slot *s = find(&k, 0);
			dump_count[o.type]++;
			if (s == NULL || s->used != 1) {
				dump_missing[o.type]++;
				if (!quiet) {
					char what[200];
					rc_describe(&o, what, sizeof(what));
					printf("rtmirror: differs: %s in the dump, not mirrored\n", what);
				}
			} else {
				s->pass = stamp;   // seen in this comparison
				// A lost change leaves the mirror with an old state.
				if (s->state != o.state) {
					dump_stale[o.type]++;
					if (!quiet) {
						char what[200];
						rc_describe(&o, what, sizeof(what));
						printf("rtmirror: differs: %s: the dump's attributes are "
						       "not the mirrored ones\n", what);
					}
				}
			}
		}
		off += 12 + (int)blen;
	}
}

static const struct {
	int type;
	const char *name;
} kinds[] = {{RC_DEVICE, "devices"},   {RC_UNIT, "units"},         {RC_FAMILY, "families"},
	     {RC_ADDRESS, "addresses"}, {RC_TABLE, "tables"},      {RC_NAME, "names"},
	     {RC_NEXTHOP, "next hops"}, {RC_ROUTE, "routes"}};

// The tables the dump holds: their ids for the route dumps.
static int table_ids(uint16_t *ids, int max)
{
	int comp[] = {0, 2, 5, 0};
	int len = dump(comp, 4), n = 0;
	for (int off = 0; len > 0 && off + 12 <= len && n < max;) {
		uint32_t blen;
		memcpy(&blen, dump_buf + off + 4, 4);
		struct rc_obj o;
		if ((uint32_t)(len - off - 12) < blen)
			break;
		if (rc_decode(dump_buf + off, 12 + blen, &o) == 0 && o.type == RC_TABLE)
			ids[n++] = o.table;
		off += 12 + (int)blen;
	}
	return n;
}

// 0 when the mirror equals the dump in every kind compared.
static int compare(void)
{
	uint32_t stamp = 0x80000000u | pass;
	memset(dump_count, 0, sizeof(dump_count));
	memset(dump_missing, 0, sizeof(dump_missing));
	memset(dump_stale, 0, sizeof(dump_stale));
	int devs[] = {0, 0, 3, 0xf};
	scan_dump(dump(devs, 4), stamp);
	int tbls[] = {0, 2, 5, 0};
	scan_dump(dump(tbls, 4), stamp);
	// Tables of other families (a module's) are dumped by family.
	uint8_t seen[256] = {0};
	seen[2] = 1;
	for (int i = 0; i < NSLOTS; i++) {
		const struct slot *t = &mirror[i];
		if (t->used != 1 || t->k.type != RC_TABLE || seen[t->k.af])
			continue;
		seen[t->k.af] = 1;
		int other[] = {0, t->k.af, 5, 0};
		scan_dump(dump(other, 4), stamp);
	}
	for (int adder = 0; compare_nexthops && adder <= 112; adder++) {
		int nh[] = {0, 2, 6, -1, adder, 255};
		scan_dump(dump(nh, 6), stamp);
	}
	if (compare_routes) {
		uint16_t ids[64];
		int n = table_ids(ids, 64);
		for (int i = 0; i < n; i++) {
			int rt[] = {0, 2, 1, 0, ids[i]};
			scan_dump(dump(rt, 5), stamp);
		}
	}
	// Mirrored objects the dump did not hold.
	int extra[RC_IFSTATE + 1];
	memset(extra, 0, sizeof(extra));
	for (int i = 0; i < NSLOTS; i++) {
		struct slot *s = &mirror[i];
		if (s->used != 1 || s->pass == stamp || !compared(&s->k))
			continue;
		extra[s->k.type]++;
		if (!quiet) {
			// The rest of the key too: a prefix's routes differ by kind,
			// unit and address alone.
			char addr[2 * sizeof(s->k.addr) + 1] = "";
			unsigned nb = (s->k.plen + 7u) / 8u;
			for (unsigned b = 0; b < nb && b < sizeof(s->k.addr); b++)
				snprintf(addr + 2 * b, sizeof(addr) - 2 * b, "%02x", s->k.addr[b]);
			printf("rtmirror: differs: type %u identity %u/%u/%u mirrored, not in the dump "
			       "(kind %u unit %u address %s)\n",
			       s->k.type, s->k.a, s->k.af, s->k.plen, s->k.small, s->k.b,
			       nb ? addr : "-");
		}
	}
	int bad = 0;
	printf("rtmirror: mirrored");
	for (unsigned i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		int t = kinds[i].type;
		struct key k = {.type = (uint8_t)t, .a = 1};
		if (!compared(&k)) {
			printf("%s %d %s (not compared)", i ? "," : "", live_count[t], kinds[i].name);
			continue;
		}
		printf("%s %d %s", i ? "," : "", live_count[t], kinds[i].name);
		bad |= dump_missing[t] != 0 || extra[t] != 0 || dump_stale[t] != 0;
	}
	printf("\n");
	printf(bad ? "rtmirror: differs from net.routetable\n" : "rtmirror: matches net.routetable\n");
	// The stamps leave every slot as it was for the order checks.
	for (int i = 0; i < NSLOTS; i++)
		if (mirror[i].pass == stamp)
			mirror[i].pass = pass;
	return bad;
}

// --- Reading ------------------------------------------------------------------------------

static uint8_t buf[RC_MSG_MAX];
static volatile int finish, finish_sig;

// How long a mark must stand without a record after it before the mirror
// is compared.
#define SETTLE_MS 50

// Whether a record follows within SETTLE_MS.
static int more_follows(int s)
{
	struct pollfd p = {s, POLLIN, 0};
	return poll(&p, 1, SETTLE_MS) == 1 && (p.revents & POLLIN);
}

static void on_finish(int sig)
{
	finish = 1;
	finish_sig = sig;
}

static void on_resume(int sig)
{
	(void)sig;
	resumed = 1;
}

int main(int argc, char **argv)
{
	int tlv = 0, hex = 0, marks = 1, slow = 0;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-tlv") == 0)
			tlv = 1;
		else if (strcmp(argv[i], "-idr") == 0)
			tlv = 0;
		else if (strcmp(argv[i], "-v") == 0)
			verbose = 1;
		else if (strcmp(argv[i], "-hex") == 0)
			hex = 1;
		else if (strcmp(argv[i], "-quiet") == 0)
			quiet = 1;
		else if (strcmp(argv[i], "-held") == 0)
			held = 1;
		else if (strcmp(argv[i], "-cos") == 0)
			follow_cos = 1;
		else if (strcmp(argv[i], "-sessions") == 0)
			follow_sessions = 1;
		else if (strcmp(argv[i], "-noroutes") == 0)
			compare_routes = 0;
		else if (strcmp(argv[i], "-nonexthops") == 0)
			compare_nexthops = 0;
		else if (strcmp(argv[i], "-filters") == 0)
			follow_filters = 1;
		else if (strcmp(argv[i], "-l2tp") == 0)
			follow_l2tp = 1;
		else if (strcmp(argv[i], "-collector") == 0)
			follow_collector = 1;
		else if (strcmp(argv[i], "-ksync") == 0)
			follow_ksync = 1;
		else if (strcmp(argv[i], "-aggr") == 0)
			follow_aggr = 1;
		else if (strcmp(argv[i], "-marks") == 0 && i + 1 < argc)
			marks = (int)rc_number(argv[++i]);
		else if (strcmp(argv[i], "-slow") == 0 && i + 1 < argc)
			slow = (int)rc_number(argv[++i]);
		else {
			printf("usage: rtmirror [-tlv|-idr] [-v] [-hex] [-marks N] [-noroutes] [-nonexthops] [-slow MS] [-quiet] [-held] [-cos] [-sessions] [-filters] [-l2tp] [-collector] [-ksync] [-aggr]\n");
			return 2;
		}
	}
	int s = rc_socket();
	uint64_t flags = FOLLOWED | (follow_cos ? 1ull << 16 : 0) |
			 (follow_sessions ? (1ull << 30) | (1ull << 46) : 0) |
			 (follow_filters ? 1ull << 15 : 0) | (follow_l2tp ? 1ull << 27 : 0) |
			 (follow_collector ? 1ull << 29 : 0) | (follow_ksync ? 1ull << 31 : 0) |
			 (follow_aggr ? 1ull << 29 | 1ull << 33 : 0);
	int aggr_q = follow_aggr ? rc_socket() : -1;
	uint32_t mode = RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC | RTS_ASYNC_DRAIN_MARK |
			(tlv ? RTS_ASYNC_TLV : 0);
	if (s < 0 || setsockopt(s, AF_ROUTE, ROUTE_FLAGS, &flags, sizeof(flags)) != 0 ||
	    setsockopt(s, AF_ROUTE, ROUTE_ASYNC_MODE, &mode, sizeof(mode)) != 0) {
		printf("rtmirror: cannot open the replication client: %s\n", strerror(errno));
		return 2;
	}
	printf("rtmirror: following (%s form)\n", tlv ? "TLV" : "IDR");
	fflush(NULL);
	signal(SIGUSR1, on_finish);
	signal(SIGTERM, on_finish);
	if (held)
		signal(SIGCONT, on_resume);
	// stopping: the request to finish was seen and a mark asked for; a
	// mark read after that ends the run (one read before it, though the
	// signal came while it was being compared, may predate changes still
	// queued).
	int seen = 0, deferred = 0, result = 0, undecoded = 0, armed = 1, stopping = 0;
	int readable = 0;   // the socket was seen readable since the last read
	for (;;) {
		// A mark is asked for again once something new came, or when
		// told to finish.
		if (finish && !stopping) {
			// A mark asked for now follows whatever is queued.
			stopping = setsockopt(s, AF_ROUTE, ROUTE_ASYNC_MODE, &mode, sizeof(mode)) == 0;
			armed |= stopping;
			if (verbose)
				printf("rtmirror: finishing at the next mark (%s)\n",
				       stopping ? "asked for" : strerror(errno));
		}
		if (resumed) {
			resumed = 0;
			held_pass++;
		}
		if (slow > 0) {
			struct timespec ts = {slow / 1000, (slow % 1000) * 1000000L};
			nanosleep(&ts, NULL);
		}
		// What is there is read at once; else a bounded wait, readiness
		// asked again each second (the wait after a mark may have asked
		// just now).
		int n = readable ? (int)read(s, buf, sizeof(buf))
				 : (int)recv(s, buf, sizeof(buf), MSG_DONTWAIT);
		readable = 0;
		if (n < 0 && errno == EAGAIN) {
			struct pollfd p = {s, POLLIN, 0};
			if (poll(&p, 1, 1000) != 1)
				continue;
			n = (int)read(s, buf, sizeof(buf));
		}
		if (n < 0 && errno == EINTR)
			continue;
		// A full buffer or a short shortage of memory passes: read again.
		if (n < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == ENOMEM)) {
			printf("rtmirror: read: %s, reading again\n", strerror(errno));
			continue;
		}
		if (n <= 0) {
			printf("rtmirror: read: %s\n", n < 0 ? strerror(errno) : "end of stream");
			result = 1;
			break;
		}
		if (hex)
			rc_hexline(1, "rtmirror: msg", buf, n);
		int type = rc_msg_type(buf, n);
		if (type == RC_IFSTATE) {
			int ends = stopping;   // read after the request to finish
			// The pass ends here either way; the comparison waits for
			// a mark the stream stays quiet after (the last one is
			// compared as it comes).
			if (!ends && (readable = more_follows(s)) != 0) {
				if (verbose)
					printf("rtmirror: mark, more follows: not compared\n");
				pass++;
				if (held_pass != 0)
					held_pass++;
				armed = 0;
				deferred++;
				continue;
			}
			if (verbose)
				printf("rtmirror: mark %d%s\n", seen + 1, ends ? " (the last)" : "");
			result = compare() != 0 || faults != 0 || undecoded != 0;
			if (follow_cos)
				result |= cos_compare() != 0;
			if (follow_filters)
				result |= filter_compare() != 0;
			if (follow_l2tp)
				l2tp_counts();
			if (follow_collector)
				result |= cp_compare() != 0;
			if (follow_ksync)
				result |= ksync_compare() != 0;
			fflush(NULL);
			pass++;
			if (held_pass != 0)
				held_pass++;
			armed = 0;
			seen++;
			if (ends || (marks > 0 && seen >= marks))
				break;
			continue;
		}
		if (!armed)
			armed = setsockopt(s, AF_ROUTE, ROUTE_ASYNC_MODE, &mode, sizeof(mode)) == 0;
		if (follow_aggr && rc_aggr_type(type)) {
			faults += rc_aggr_apply(aggr_q, buf, n, verbose);
			continue;
		}
		if (follow_ksync && type == 69) {
			ksync_apply(buf, n);
			continue;
		}
		if (follow_cos && rc_cos_type(type)) {
			cos_apply(buf, n);
			continue;
		}
		if (follow_collector && type >= CP_PARAMS && type <= CP_IFSMAP) {
			cp_apply(buf, n);
			continue;
		}
		if (follow_l2tp && type == L2TP_TYPE) {
			l2tp_apply(buf, n);
			continue;
		}
		struct rc_obj o;
		int r = rc_decode(buf, (uint32_t)n, &o);
		if (r != 0) {
			printf("rtmirror: message type %d of %d bytes not decoded (%d)\n", type, n, r);
			undecoded++;
			continue;
		}
		if (verbose) {
			char what[200], fl[24] = "";
			rc_describe(&o, what, sizeof(what));
			if (o.type == RC_ROUTE && o.flags != 0)
				snprintf(fl, sizeof(fl), " flags %#x", o.flags);
			printf("rtmirror: op %u %s sender %u%s\n", o.op, what, o.sender, fl);
		}
		apply(&o);
	}
	uint32_t end_mode = 0;
	u_int ml = sizeof(end_mode);
	getsockopt(s, AF_ROUTE, ROUTE_ASYNC_MODE, &end_mode, &ml);
	if (follow_aggr)
		printf("rtmirror: aggr %d objects mirrored\n", rc_aggr_count());
	printf("rtmirror: %d order faults, %d marks compared (%d more that records followed at once), "
	       "%d heard again in a pass, mode %#x, signal %d\n",
	       faults, seen, deferred, repeats, end_mode, finish_sig);
	close(s);
	return result;
}
