// rtcfg's script reader under libFuzzer: every line of any text either is
// refused with a reason or gives a request whose fields are in range, and
// every object request survives the daemons' codec both ways (IDR and TLV envelopes)
// with its identity intact.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include "rtcfg_parse.h"
#include "rtcos.h"
}

namespace {

bool terminated(const char *s, size_t size)
{
	return memchr(s, 0, size) != nullptr;
}

void check_fields(const rc_line &l)
{
	const rc_obj &o = l.obj;
	if (l.op < RC_OP_ADD || l.op > RC_OP_GET || l.tlv < -1 || l.tlv > 1)
		abort();
	if (!terminated(o.dev, sizeof o.dev) || !terminated(o.name, sizeof o.name) ||
	    !terminated(l.unit_dev, sizeof l.unit_dev) || !terminated(l.prefix, sizeof l.prefix))
		abort();
	if ((o.type == RC_ROUTE || o.type == RC_ADDRESS) && (o.addrlen != 4 || o.plen > 32))
		abort();
	// Resolve parameters travel only on adds and changes of resolve routes.
	if (o.has_resolve && (o.type != RC_ROUTE || o.nh_type != RC_NH_RESOLVE ||
			      (l.op != RC_OP_ADD && l.op != RC_OP_CHANGE) || o.rtr_plen < 1 ||
			      o.rtr_plen > 32))
		abort();
	if (l.kind == RC_PREFIXES && (l.op != RC_OP_GET || strlen(l.prefix) > 58))
		abort();
	// Aggregate options belong to devices, shared-uplink bindings to units.
	if ((o.has_lacp || o.nae != 0 || o.has_sul) && o.type != RC_DEVICE)
		abort();
	if (o.has_sul_unit && o.type != RC_UNIT)
		abort();
	if (o.has_lacp && (o.lacp_mode < 1 || o.lacp_mode > 3 || o.lacp_rate < 2 || o.lacp_rate > 3))
		abort();
	if (o.nae > RC_AE_MAX || !terminated(o.sul_peer, sizeof o.sul_peer) ||
	    !terminated(o.sul_owner_name, sizeof o.sul_owner_name))
		abort();
	for (int i = 0; i < o.nae; i++)
		if (!terminated(o.ae_names[i], sizeof o.ae_names[i]) || o.ae_names[i][0] == 0)
			abort();
	if (l.kind == RC_BINDING && (l.op == RC_OP_CHANGE || l.unit_dev[0] == 0))
		abort();
}

#define SAME(f) (a.f == b.f)

// An aggregate's LACP options, member table and shared-uplink options.
bool same_aggregate(const rc_obj &a, const rc_obj &b)
{
	if (!SAME(has_lacp) || !SAME(nae) || !SAME(has_sul))
		return false;
	if (a.has_lacp && !(SAME(lacp_mode) && SAME(lacp_rate) && SAME(lacp_key)))
		return false;
	if (a.has_sul && !(SAME(sul_owner) && SAME(sul_value)))
		return false;
	for (int i = 0; i < a.nae; i++)
		if (strcmp(a.ae_names[i], b.ae_names[i]) != 0 || !SAME(ae_links[i]) ||
		    !SAME(ae_pri[i]))
			return false;
	return true;
}

bool same_identity(const rc_obj &a, const rc_obj &b)
{
	if (!SAME(type) || !SAME(op) || !SAME(seq))
		return false;
	switch (a.type) {
	case RC_TABLE:
		return SAME(table) && SAME(af) && strcmp(a.name, b.name) == 0;
	case RC_ROUTE:
		return SAME(table) && SAME(af) && SAME(nh_type) && SAME(nh_index) && SAME(plen) &&
		       memcmp(a.addr, b.addr, 4) == 0 && SAME(has_gw) &&
		       (!a.has_gw || memcmp(a.gw, b.gw, 4) == 0) && SAME(has_resolve) &&
		       (!a.has_resolve ||
			(SAME(rtr_plen) && SAME(rtr_qlimit) && SAME(rtr_timeout)));
	case RC_DEVICE:
		return SAME(flags) && strcmp(a.dev, b.dev) == 0 && same_aggregate(a, b);
	case RC_UNIT:
		return SAME(unit) && SAME(flags) && strcmp(a.dev, b.dev) == 0 && SAME(has_sul_unit) &&
		       (!a.has_sul_unit ||
			(SAME(sul_peer_unit) && strcmp(a.sul_peer, b.sul_peer) == 0 &&
			 strcmp(a.sul_owner_name, b.sul_owner_name) == 0));
	case RC_FAMILY:
		return SAME(unit) && SAME(af) && strcmp(a.dev, b.dev) == 0;
	case RC_ADDRESS:
		// A zero length travels as the local host prefix alone.
		return SAME(unit) && SAME(af) && strcmp(a.dev, b.dev) == 0 &&
		       memcmp(a.addr, b.addr, 4) == 0 && (a.plen == 0 || SAME(plen));
	case RC_NEXTHOP:
		return SAME(nh_index) && SAME(ifl_index) && SAME(af) && SAME(nh_type) &&
		       SAME(table) && SAME(has_gw) && (!a.has_gw || memcmp(a.gw, b.gw, 4) == 0);
	case RC_NHSTATS:
		return SAME(nh_index) && SAME(af) && SAME(nh_type) && SAME(stat_mode);
	case RC_NAME:
		return SAME(name_id) && SAME(name_table) && strcmp(a.name, b.name) == 0;
	case RC_CARD:
		return SAME(card_idx);
	case RC_SESSION:
		return SAME(csid);
	}
	return false;
}

void round_trip(rc_line &l)
{
	static uint8_t buf[65536];
	l.obj.seq = 0x1234567;
	l.obj.ifl_index = l.unit_dev[0] != 0 ? 77 : 0;   // as the caller's look-up gives it
	for (int tlv = 0; tlv < 2; tlv++) {
		uint32_t n = rc_encode(&l.obj, tlv, buf, sizeof buf);
		if (n == 0)
			abort();
		rc_obj back;
		if (rc_decode(buf, n, &back) != 0 || !same_identity(l.obj, back))
			abort();
	}
}

// A cos line read gives, for every operation, a message whose length
// field is its length and which reads back as its own type, with the
// unit and the table named where the kind carries them.
void cos_line(char **w, int n)
{
	static uint8_t buf[65536];
	rc_cos c;
	if (n < 2 || strcmp(w[1], "cos") != 0 || rc_cos_parse(w + 2, n - 2, &c) != 0)
		return;
	if (!terminated(c.unit_dev, sizeof c.unit_dev) || c.count > RC_COS_MAX_ENTRIES ||
	    c.nprofiles > RC_COS_MAX_PROFILES)
		abort();
	c.iflidx = c.has_unit ? 77 : 0;
	for (int op = 1; op <= 5; op++) {
		uint32_t len = rc_cos_build(&c, op, 9, buf, sizeof buf);
		uint32_t said;
		memcpy(&said, buf + 8, 4);
		rc_cos_id id;
		rc_cos_needs nd;
		if (len == 0 || said != len || rc_cos_identify(buf, (int)len, &id, &nd) != 0 ||
		    id.type != c.type || id.op != op)
			abort();
		if ((c.type == RC_COS_POLICER || c.type == RC_COS_SHAPER) && id.iflidx != 77)
			abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	// The same bytes as a message a replication client reads.
	rc_cos_id id;
	rc_cos_needs nd;
	rc_cos_identify(data, (int)size, &id, &nd);
	std::string text(reinterpret_cast<const char *>(data), size);
	text = text.c_str();   // a script ends at a NUL
	for (size_t at = 0; at <= text.size();) {
		size_t nl = text.find('\n', at);
		std::string one = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
		at = nl == std::string::npos ? text.size() + 1 : nl + 1;
		char *w[24];
		int n = rc_split(one.data(), w, 24);
		for (int i = 0; i < n; i++)
			if (w[i] < one.data() || w[i] >= one.data() + one.size() || w[i][0] == 0)
				abort();
		cos_line(w, n);
		rc_line l;
		int r = rc_parse_line(w, n, &l);
		if (r == RC_LINE_EMPTY && n > 1)
			abort();
		// A refusal names its word and reason.
		if ((r == RC_LINE_BAD_OP || r == RC_LINE_BAD_ARGS) &&
		    (!terminated(l.why, sizeof l.why) || l.why[0] == 0))
			abort();
		if (r != RC_LINE_OK)
			continue;
		check_fields(l);
		if (l.kind != RC_BINDING && l.kind != RC_PREFIXES)
			round_trip(l);
	}
	return 0;
}
