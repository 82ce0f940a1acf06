// rtcfg's script lines read into requests (rtcfg_parse.h).

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rtcfg_parse.h"
#include "rtcfg_util.h"

// A refusal: its reason, naming the word, into l->why (the first reason
// found stands: it is the most precise); -1.
static int bad(struct rc_line *l, const char *fmt, ...)
{
	if (l->why[0] == 0) {
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(l->why, sizeof(l->why), fmt, ap);
		va_end(ap);
	}
	return -1;
}

// src into dst when it fits; else the reason, naming what it is.
static int copy_name(struct rc_line *l, char *dst, size_t size, const char *what, const char *src)
{
	if (strlen(src) >= size)
		return bad(l, "%s %.20s...: longer than %u characters", what, src,
			   (unsigned)size - 1);
	snprintf(dst, size, "%s", src);
	return 0;
}

static const char *kind_name(int type)
{
	switch (type) {
	case RC_DEVICE: return "device";
	case RC_UNIT: return "unit";
	case RC_FAMILY: return "family";
	case RC_ADDRESS: return "address";
	case RC_TABLE: return "table";
	case RC_NAME: return "name";
	case RC_NEXTHOP: return "nexthop";
	case RC_NHSTATS: return "nhstats";
	case RC_CARD: return "card";
	case RC_SESSION: return "session";
	case RC_ROUTE: return "route";
	}
	return "this";
}

// v as a number from min to max into *x; else the reason, naming key and
// value.
static int number_in(struct rc_line *l, const char *key, const char *v, long min, long max,
		     long *x)
{
	if (v == NULL)
		return bad(l, "%s: no value", key);
	*x = rc_number(v);
	if (*x < 0 && strlen(v) > 9 && strspn(v, "0123456789") == strlen(v))
		return bad(l, "%s %s: above %ld", key, v, max);   // more than a number holds
	if (*x < 0)
		return bad(l, "%s %s: not a number", key, v);
	if (*x < min)
		return bad(l, "%s %s: below %ld", key, v, min);
	if (*x > max)
		return bad(l, "%s %s: above %ld", key, v, max);
	return 0;
}

// An IPv4 address (with a "/LEN" when prefix) into addr and *plen; else
// the reason, naming what it is and the word.
static int inet_word(struct rc_line *l, const char *what, const char *s, int prefix,
		     uint8_t addr[4], int *plen)
{
	if (s == NULL)
		return bad(l, "%s: none given", what);
	if (rc_parse_inet(s, addr, prefix ? plen : NULL) == 4)
		return 0;
	const char *p = s;
	for (int i = 0; i < 4; i++) {
		if (*p < '0' || *p > '9')
			break;
		char *end;
		unsigned long v = strtoul(p, &end, 10);
		if (v > 255)
			return bad(l, "%s %s: a byte above 255", what, s);
		p = end;
		if (i < 3 && *p++ != '.')
			break;
		if (i == 3 && *p == '/' && !prefix)
			return bad(l, "%s %s: an address has no length", what, s);
		if (i == 3 && *p == '/') {
			unsigned long len = strtoul(p + 1, &end, 10);
			return end != p + 1 && *end == 0 && len > 32
				   ? bad(l, "%s %s: length above 32", what, s)
				   : bad(l, "%s %s: the length is not a number", what, s);
		}
	}
	return bad(l, "%s %s: not %s", what, s, prefix ? "A.B.C.D/LEN" : "A.B.C.D");
}

static int parse_af(const char *s)
{
	if (s == NULL)
		return -1;
	if (strcmp(s, "inet") == 0)
		return 2;
	if (strcmp(s, "inet6") == 0)
		return 28;
	if (strcmp(s, "tnp") == 0)
		return 38;
	long v = rc_number(s);
	return v <= 255 ? (int)v : -1;
}

// The family word at w into *af; else the reason.
static int af_word(struct rc_line *l, const char *s, uint8_t *af)
{
	int v = parse_af(s);
	if (v < 0)
		return s == NULL ? bad(l, "no address family")
				 : bad(l, "'%s' is no address family (inet, inet6, tnp or a number "
					  "up to 255)",
				       s);
	*af = (uint8_t)v;
	return 0;
}

static int parse_op(const char *s)
{
	static const char *names[] = {"", "add", "change", "delete", "get"};
	for (int i = 1; i < 5; i++)
		if (strcmp(s, names[i]) == 0)
			return i;
	return -1;
}

// A MAC written as six hexadecimal bytes with colons: 0, else -1.
static int parse_mac(const char *s, uint8_t mac[6])
{
	for (int i = 0; i < 6; i++) {
		int v = 0, n = 0;
		for (; n < 2 && s[n] != 0 && s[n] != ':'; n++) {
			char c = s[n];
			int d = c >= '0' && c <= '9'   ? c - '0'
				: c >= 'a' && c <= 'f' ? c - 'a' + 10
				: c >= 'A' && c <= 'F' ? c - 'A' + 10
						       : -1;
			if (d < 0)
				return -1;
			v = v * 16 + d;
		}
		if (n == 0 || (i < 5 && s[n] != ':') || (i == 5 && s[n] != 0))
			return -1;
		mac[i] = (uint8_t)v;
		s += n + (i < 5);
	}
	return 0;
}

static int parse_nh_type(const char *s)
{
	static const struct {
		const char *name;
		int type;
	} kinds[] = {{"discard", 0},	     {"reject", 1},		 {"unicast", 2},
		     {"unilist", 3},	     {"indexed", 4},		 {"indirect", 5},
		     {"resolve", RC_NH_RESOLVE}, {"iflist", RC_NH_IFLIST}, {"flood", RC_NH_FLOOD},
		     {"sample", RC_NH_SAMPLE},   {"service", RC_NH_SERVICE}};
	for (unsigned i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++)
		if (strcmp(s, kinds[i].name) == 0)
			return kinds[i].type;
	long v = rc_number(s);
	return v <= 255 ? (int)v : -1;
}

// The next-hop kind word into *t; else the reason.
static int nh_type_word(struct rc_line *l, const char *s, uint8_t *t)
{
	int v = parse_nh_type(s);
	if (v < 0)
		return bad(l, "'%s' is no next-hop kind (discard, reject, unicast, unilist, indexed, "
			      "indirect, resolve, iflist, flood, sample, service or a number up to "
			      "255)",
			   s);
	*t = (uint8_t)v;
	return 0;
}

// "A,B,..." (unilist members) or "C:A,..." (indexed: class and member,
// class "d" the default) into o; 0, or -1 with the reason.
static int parse_members(struct rc_line *l, const char *key, const char *v)
{
	struct rc_obj *o = &l->obj;
	if (v == NULL)
		return bad(l, "%s: no value", key);
	const char *all = v;
	o->nmembers = 0;
	o->nh_type = strchr(v, ':') != NULL ? 4 : 3;
	while (*v != '\0') {
		if (o->nmembers >= RC_MEMBERS_MAX)
			return bad(l, "%s %.20s...: more than %d", key, all, RC_MEMBERS_MAX);
		char *end;
		uint32_t cls = 0;
		if (o->nh_type == 4) {
			if (*v == 'd') {
				cls = 0x7fff;
				end = (char *)v + 1;
			} else {
				cls = (uint32_t)strtoul(v, &end, 0);
			}
			if (*end != ':')
				return bad(l, "%s %s: not all CLASS:INDEX", key, all);
			v = end + 1;
		}
		unsigned long m = strtoul(v, &end, 0);
		if (end == v || (*end != ',' && *end != '\0'))
			return bad(l, "%s %s: not a list of numbers", key, all);
		o->classes[o->nmembers] = cls;
		o->members[o->nmembers++] = (uint32_t)m;
		v = *end == ',' ? end + 1 : end;
	}
	return o->nmembers != 0 ? 0 : bad(l, "%s: an empty list", key);
}

// An aggregate's member table "NAME:LINK[:PRIORITY],..." into o; 0, or
// -1 with the reason.
static int parse_ae_members(struct rc_line *l, const char *v)
{
	struct rc_obj *o = &l->obj;
	if (v == NULL)
		return bad(l, "members: no value");
	const char *all = v;
	o->nae = 0;
	while (*v != '\0') {
		const char *colon = strchr(v, ':');
		size_t len = colon != NULL ? (size_t)(colon - v) : 0;
		if (o->nae >= RC_AE_MAX)
			return bad(l, "members %s: more than %d links", all, RC_AE_MAX);
		if (len == 0 || len >= sizeof(o->ae_names[0]))
			return bad(l, "members %s: not all DEV:LINK[:PRIORITY]", all);
		memcpy(o->ae_names[o->nae], v, len);
		o->ae_names[o->nae][len] = 0;
		char *end;
		unsigned long link = strtoul(colon + 1, &end, 0), pri = 0;
		if (end == colon + 1 || link > 255)
			return bad(l, "members %s: a link is not a number up to 255", all);
		if (*end == ':') {
			const char *p = end + 1;
			pri = strtoul(p, &end, 0);
			if (end == p || pri > 0xffff)
				return bad(l, "members %s: a priority is not a number up to 65535",
					   all);
		}
		if (*end != ',' && *end != '\0')
			return bad(l, "members %s: not all DEV:LINK[:PRIORITY]", all);
		o->ae_links[o->nae] = (uint8_t)link;
		o->ae_pri[o->nae++] = (uint16_t)pri;
		v = *end == ',' ? end + 1 : end;
	}
	return o->nae != 0 ? 0 : bad(l, "members: an empty list");
}

// Options of aggregate devices and shared-uplink units; 1 when k was one
// (its value words used: *used), 0 when not, -1 when malformed.
static int aggregate_option(struct rc_line *l, char **w, int n, int i, int *used)
{
	struct rc_obj *o = &l->obj;
	const char *k = w[i], *v = i + 1 < n ? w[i + 1] : NULL;
	long x;
	*used = 1;
	if (o->type == RC_DEVICE) {
		static const char *modes[] = {"", "off", "active", "passive"};
		if (strcmp(k, "lacp") == 0) {
			for (int m = 1; v != NULL && m < 4; m++)
				if (strcmp(v, modes[m]) == 0) {
					o->has_lacp = 1, o->lacp_mode = (uint16_t)m;
					o->lacp_rate = o->lacp_rate != 0 ? o->lacp_rate : 3;
					return 1;
				}
			return bad(l, "lacp %s: not off, active or passive", v != NULL ? v : "");
		}
		if (strcmp(k, "rate") == 0) {
			if (v == NULL || (strcmp(v, "fast") != 0 && strcmp(v, "slow") != 0))
				return bad(l, "rate %s: not fast or slow", v != NULL ? v : "");
			o->has_lacp = 1, o->lacp_rate = v[0] == 'f' ? 2 : 3;
			o->lacp_mode = o->lacp_mode != 0 ? o->lacp_mode : 2;
			return 1;
		}
		if (strcmp(k, "key") == 0) {
			if (number_in(l, k, v, 0, 0xffff, &x) != 0)
				return -1;
			o->has_lacp = 1, o->lacp_key = (uint16_t)x;
			o->lacp_mode = o->lacp_mode != 0 ? o->lacp_mode : 2;
			o->lacp_rate = o->lacp_rate != 0 ? o->lacp_rate : 3;
			return 1;
		}
		if (strcmp(k, "members") == 0)
			return parse_ae_members(l, v) == 0 ? 1 : -1;
		if (strcmp(k, "sul") == 0) {
			if (v == NULL || (strcmp(v, "owner") != 0 && strcmp(v, "peer") != 0))
				return bad(l, "sul %s: not owner or peer", v != NULL ? v : "");
			o->has_sul = 1, o->sul_owner = v[0] == 'o';
			return 1;
		}
		if (strcmp(k, "sulvalue") == 0) {
			if (number_in(l, k, v, 0, 0xffff, &x) != 0)
				return -1;
			o->has_sul = 1, o->sul_value = (uint16_t)x;
			return 1;
		}
	}
	if (o->type == RC_UNIT) {
		// "sul PEER UNIT" ("-" for no peer) and "owner NAME".
		if (strcmp(k, "sul") == 0) {
			if (v == NULL || i + 2 >= n)
				return bad(l, "sul: wants PEERDEV|- PEERUNIT");
			if (number_in(l, "sul unit", w[i + 2], 0, 0x7fffffff, &x) != 0 ||
			    copy_name(l, o->sul_peer, sizeof(o->sul_peer), "sul", v) != 0)
				return -1;
			o->has_sul_unit = 1;
			if (strcmp(v, "-") == 0)
				o->sul_peer[0] = 0;
			o->sul_peer_unit = (uint32_t)x;
			*used = 2;
			return 1;
		}
		if (strcmp(k, "owner") == 0) {
			if (v == NULL)
				return bad(l, "owner: no name");
			if (copy_name(l, o->sul_owner_name, sizeof(o->sul_owner_name), k, v) != 0)
				return -1;
			o->has_sul_unit = 1;
			return 1;
		}
	}
	return 0;
}

// The options that take one number: the object kind they belong to (0:
// any) and their range.
enum {
	OPT_FLAGS, OPT_INDEX, OPT_NH, OPT_TARGET, OPT_FLOODTYPE, OPT_LIST, OPT_BLOCK, OPT_COOKIE,
	OPT_PORTTYPE, OPT_TYPE, OPT_IFL, OPT_DESTLEN, OPT_NHFLAGS, OPT_HOSTLEN, OPT_QUEUE,
	OPT_EXPIRE
};
static const struct {
	const char *key;
	int type;
	long min, max;
} numeric_opts[] = {
    [OPT_FLAGS] = {"flags", 0, 0, 0x7fffffff},
    [OPT_INDEX] = {"index", 0, 0, 0x7fffffff},
    [OPT_NH] = {"nh", 0, 0, 0x7fffffff},
    [OPT_TARGET] = {"target", 0, 0, 255},
    [OPT_FLOODTYPE] = {"floodtype", RC_NEXTHOP, 0, 255},
    [OPT_LIST] = {"list", RC_NEXTHOP, 0, 0x7fffffff},
    [OPT_BLOCK] = {"block", RC_NEXTHOP, 0, 255},
    [OPT_COOKIE] = {"cookie", RC_NEXTHOP, 0, 0x7fffffff},
    [OPT_PORTTYPE] = {"porttype", RC_DEVICE, 0, 0xffff},
    [OPT_TYPE] = {"type", RC_ROUTE, 1, 255},
    [OPT_IFL] = {"ifl", RC_ROUTE, 1, 0x7fffffff},
    [OPT_DESTLEN] = {"destlen", 0, 2, 20},
    [OPT_NHFLAGS] = {"nhflags", RC_ROUTE, 0, 255},
    [OPT_HOSTLEN] = {"hostlen", RC_ROUTE, 1, 32},
    [OPT_QUEUE] = {"queue", RC_ROUTE, 0, 255},
    [OPT_EXPIRE] = {"expire", RC_ROUTE, 0, 255},
};

// A numeric option k: 1 when taken, 0 when k is none of this kind's,
// -1 when its value is out of range.
static int numeric_option(struct rc_line *l, const char *k, const char *v)
{
	struct rc_obj *o = &l->obj;
	int id = -1;
	for (int i = 0; i < (int)(sizeof(numeric_opts) / sizeof(numeric_opts[0])); i++)
		if (strcmp(k, numeric_opts[i].key) == 0 &&
		    (numeric_opts[i].type == 0 || numeric_opts[i].type == o->type))
			id = i;
	if (id < 0)
		return 0;
	long x;
	if (number_in(l, k, v, numeric_opts[id].min, numeric_opts[id].max, &x) != 0)
		return -1;
	uint32_t u = (uint32_t)x;
	switch (id) {
	case OPT_FLAGS: o->flags = u; break;
	case OPT_INDEX: o->nh_index = u; break;
	case OPT_NH: o->nh_index = u, o->nh_type = 2; break;
	case OPT_TARGET: o->target = (uint8_t)u; break;
	case OPT_FLOODTYPE: o->flood_type = (uint8_t)u; break;
	case OPT_LIST: o->list_index = u; break;
	case OPT_BLOCK: o->block_words = (uint8_t)u; break;
	case OPT_COOKIE: o->cookie = u; break;
	case OPT_PORTTYPE: o->porttype = (uint16_t)u; break;
	case OPT_TYPE: o->rt_type = (uint8_t)u; break;
	case OPT_IFL: o->ifl_index = u; break;
	case OPT_DESTLEN: o->dest_len = (uint8_t)u; break;
	case OPT_NHFLAGS: o->nh_flags = (uint8_t)u; break;
	case OPT_HOSTLEN: o->rtr_plen = (uint16_t)u; break;
	case OPT_QUEUE: o->rtr_qlimit = (uint8_t)u; break;
	case OPT_EXPIRE: o->rtr_timeout = (uint8_t)u; break;
	}
	return 1;
}

// Optional "key value" pairs after the fixed words.
static int options(struct rc_line *l, char **w, int n)
{
	struct rc_obj *o = &l->obj;
	int kind_named = 0;   // a route's next-hop kind given by its word
	for (int i = 0; i < n; i++) {
		const char *k = w[i], *v = i + 1 < n ? w[i + 1] : NULL;
		int used, a = aggregate_option(l, w, n, i, &used);
		if (a < 0)
			return -1;
		if (a > 0) {
			i += used;
			continue;
		}
		a = numeric_option(l, k, v);
		if (a < 0)
			return -1;
		if (a > 0) {
			i++;
			continue;
		}
		if (strcmp(k, "members") == 0) {
			if (parse_members(l, k, v) != 0)
				return -1;
		} else if (strcmp(k, "ifls") == 0) {
			uint8_t t = o->nh_type;
			if (parse_members(l, k, v) != 0)
				return -1;
			if (o->nh_type != 3)
				return bad(l, "ifls %s: not a list of numbers", v);
			o->nh_type = t;
			o->ifls = 1;
		} else if (o->type == RC_NEXTHOP && strcmp(k, "name") == 0) {
			if (v == NULL)
				return bad(l, "name: no value");
			if (copy_name(l, o->svc_name, sizeof(o->svc_name), k, v) != 0)
				return -1;
		} else if (strcmp(k, "table") == 0) {
			long x = rc_number(v);
			if (x >= 0 && x < 65535)
				o->table = (uint16_t)x;
			else if (o->type == RC_ROUTE && v != NULL && x < 0) {
				// By name: the caller asks the kernel for its id.
				if (copy_name(l, l->table_name, sizeof(l->table_name), k, v) != 0)
					return -1;
			} else if (v == NULL)
				return bad(l, "table: no value");
			else if (o->type == RC_ROUTE)
				return bad(l, "table %s: above 65534", v);
			else
				return bad(l, "table %s: not a table id up to 65534", v);
		} else if (strcmp(k, "dest") == 0) {
			if (inet_word(l, k, v, 0, o->dest, NULL) != 0)
				return -1;
			o->has_dest = 1, o->dest_len = o->dest_len != 0 ? o->dest_len : 16;
		} else if (strcmp(k, "via") == 0) {
			if (inet_word(l, "gateway", v, 0, o->gw, NULL) != 0)
				return -1;
			o->has_gw = 1, o->nh_type = 2;
		} else if (strcmp(k, "unit") == 0) {
			long x;
			if (v == NULL || i + 2 >= n)
				return bad(l, "unit: wants DEV UNIT");
			if (number_in(l, "unit", w[i + 2], 0, 0x7fffffff, &x) != 0 ||
			    copy_name(l, l->unit_dev, sizeof(l->unit_dev), "unit", v) != 0)
				return -1;
			l->unit_num = (uint32_t)x;
			i++;
		} else if (o->type == RC_ROUTE && (strcmp(k, "discard") == 0 ||
						   strcmp(k, "reject") == 0 ||
						   strcmp(k, "resolve") == 0)) {
			o->nh_type = (uint8_t)parse_nh_type(k);
			kind_named = strcmp(k, "resolve") != 0;
			i--;
		} else if (o->type == RC_ROUTE && v == NULL && parse_nh_type(k) >= 0) {
			o->nh_type = (uint8_t)parse_nh_type(k), kind_named = 1, i--;
		} else if (o->type == RC_ROUTE && strcmp(k, "lladdr") == 0) {
			if (v == NULL || parse_mac(v, o->lladdr) != 0)
				return bad(l, "lladdr %s: not six hexadecimal bytes XX:XX:XX:XX:XX:XX",
					   v != NULL ? v : "");
			// A MAC of our own is published by a discard kind named before it.
			o->has_lladdr = 1, o->nh_type = kind_named ? o->nh_type : 2;
		} else if (o->type == RC_ROUTE && parse_nh_type(k) >= 0) {
			return bad(l, "'%s': a next-hop kind ends the line", k);
		} else {
			return bad(l, "'%s' is no option of a %s line", k, kind_name(o->type));
		}
		i++;
	}
	return 0;
}

// A flood line's members: "I,J,..." one a position, or "P:I,P:J,..."
// with the positions given (several at one position make its unilist);
// the positions ride in classes[].
static int flood_positions(struct rc_line *l)
{
	struct rc_obj *o = &l->obj;
	int positioned = o->nh_type == 4;
	for (uint32_t i = 0; i < o->nmembers; i++) {
		if (positioned && o->classes[i] == 0x7fff)
			return bad(l, "members: \"d\" is no position of a flood next hop");
		if (positioned && o->classes[i] > 0xffff)
			return bad(l, "members: position %u above 65535", o->classes[i]);
		if (!positioned)
			o->classes[i] = i;
	}
	if (o->ifls || o->has_dest)
		return bad(l, "%s: no option of a flood next hop", o->ifls ? "ifls" : "dest");
	o->nh_type = RC_NH_FLOOD;
	return 0;
}

static int prefix_arg(struct rc_line *l, const char *what, const char *s)
{
	struct rc_obj *o = &l->obj;
	int plen;
	if (inet_word(l, what, s, 1, o->addr, &plen) != 0)
		return -1;
	o->addrlen = 4;
	o->plen = (uint8_t)plen;
	return 0;
}

// A TNP address: one 32-bit number, sent as a host prefix in network order.
static int tnp_arg(struct rc_line *l, const char *s)
{
	struct rc_obj *o = &l->obj;
	long v;
	if (number_in(l, "tnp address", s, 1, 0x7fffffff, &v) != 0)
		return -1;
	uint32_t a = (uint32_t)v;
	for (int i = 0; i < 4; i++)
		o->addr[i] = (uint8_t)(a >> (24 - 8 * i));
	o->addrlen = 4;
	o->plen = 32;
	return 0;
}

// "DEV UNIT" of a unit, family or address line.
static int unit_args(struct rc_line *l, const char *kind, char **w, int n)
{
	struct rc_obj *o = &l->obj;
	long unit;
	if (n < 2)
		return bad(l, "%s: wants DEV UNIT", kind);
	if (copy_name(l, o->dev, sizeof(o->dev), "device", w[0]) != 0 ||
	    number_in(l, "unit", w[1], 0, 0x7fffffff, &unit) != 0)
		return -1;
	o->unit = (uint32_t)unit;
	return 0;
}

// A nexthop line after its options: each kind's own options, and the
// members in the kind's form.
static int nexthop_kind(struct rc_line *l, uint8_t t)
{
	struct rc_obj *o = &l->obj;
	if (t != RC_NH_FLOOD && (o->flood_type != 0 || o->list_index != 0))
		return bad(l, "%s: an option of a flood next hop only",
			   o->flood_type != 0 ? "floodtype" : "list");
	if (t != RC_NH_SAMPLE && o->block_words != 0)
		return bad(l, "block: an option of a sample next hop only");
	if (t != RC_NH_SERVICE && (o->cookie != 0 || o->svc_name[0] != 0))
		return bad(l, "%s: an option of a service next hop only",
			   o->cookie != 0 ? "cookie" : "name");
	if (t == RC_NH_FLOOD)
		return flood_positions(l);
	// Sample members are next hops, service members units; both plain
	// indexes.
	if ((t == RC_NH_SAMPLE || t == RC_NH_SERVICE) && o->nmembers != 0 &&
	    (o->nh_type != 3 || o->ifls))
		return bad(l, "members: a %s next hop's are plain indexes I,J,...",
			   t == RC_NH_SAMPLE ? "sample" : "service");
	if (t == RC_NH_SAMPLE || t == RC_NH_SERVICE) {
		o->nh_type = t;
		return 0;
	}
	// The members' form must be the kind's; an interface list's are plain
	// indexes.
	if (o->nmembers != 0 && !o->ifls && o->nh_type != t &&
	    !(t == RC_NH_IFLIST && o->nh_type == 3))
		return t == 4 ? bad(l, "members: an indexed next hop's are CLASS:INDEX pairs")
		       : t == 3 || t == RC_NH_IFLIST
			   ? bad(l, "members: CLASS:INDEX pairs belong to an indexed next hop")
			   : bad(l, "members: no option of a next hop of kind %u", t);
	o->nh_type = t;
	return 0;
}

// The object named by words w[0..n): kind and its arguments.
static int parse_object(struct rc_line *l, char **w, int n)
{
	struct rc_obj *o = &l->obj;
	const char *k = w[0];
	long x, y;
	w++, n--;
	if (strcmp(k, "device") == 0) {
		o->type = RC_DEVICE;
		if (n < 1)
			return bad(l, "device: no name");
		if (copy_name(l, o->dev, sizeof(o->dev), "device", w[0]) != 0)
			return -1;
		return options(l, w + 1, n - 1);
	}
	if (strcmp(k, "unit") == 0) {
		o->type = RC_UNIT;
		if (unit_args(l, k, w, n) != 0)
			return -1;
		return options(l, w + 2, n - 2);
	}
	if (strcmp(k, "family") == 0) {
		o->type = RC_FAMILY;
		if (n != 3 && n != 5)
			return bad(l, "family: wants DEV UNIT FAMILY [filter N|flags F]");
		if (unit_args(l, k, w, n) != 0 || af_word(l, w[2], &o->af) != 0)
			return -1;
		if (n == 3)
			return 0;
		if (strcmp(w[3], "filter") != 0 && strcmp(w[3], "flags") != 0)
			return bad(l, "'%s' is no option of a family line (filter or flags)", w[3]);
		if (number_in(l, w[3], w[4], 0, 0x7fffffff, &x) != 0)
			return -1;
		if (strcmp(w[3], "flags") == 0) {
			o->flags = (uint32_t)x;   // the family flags word
			return 0;
		}
		o->has_filter = 1;   // filter 0 unbinds
		o->in_filter = (uint32_t)x;
		return 0;
	}
	if (strcmp(k, "address") == 0) {
		o->type = RC_ADDRESS;
		if (n != 4)
			return bad(l, "address: wants DEV UNIT inet A.B.C.D/LEN or DEV UNIT tnp N");
		if (unit_args(l, k, w, n) != 0 || af_word(l, w[2], &o->af) != 0)
			return -1;
		if (o->af == 38)
			return tnp_arg(l, w[3]);
		if (o->af != 2)
			return bad(l, "address family %s: not inet or tnp", w[2]);
		return prefix_arg(l, "address", w[3]);
	}
	if (strcmp(k, "table") == 0) {
		// By id, or by name (the kernel picks the id).
		o->type = RC_TABLE;
		if (n != 2)
			return bad(l, "table: wants ID|NAME FAMILY");
		long id = rc_number(w[0]);
		o->table = id >= 0 && id < 0xffff ? (uint16_t)id : 0xffff;
		if (id < 0 && copy_name(l, o->name, sizeof(o->name), "table", w[0]) != 0)
			return -1;
		return af_word(l, w[1], &o->af);
	}
	if (strcmp(k, "name") == 0) {
		o->type = RC_NAME;
		if (n != 3)
			return bad(l, "name: wants TABLE ID NAME");
		if (number_in(l, "name table", w[0], 0, 255, &x) != 0 ||
		    number_in(l, "name id", w[1], 0, 0xffff, &y) != 0 ||
		    copy_name(l, o->name, sizeof(o->name), "name", w[2]) != 0)
			return -1;
		o->name_table = (uint8_t)x;
		o->name_id = (uint16_t)y;
		return 0;
	}
	if (strcmp(k, "nexthop") == 0) {
		o->type = RC_NEXTHOP;
		uint8_t t = 0;
		if (n < 2)
			return bad(l, "nexthop: wants FAMILY KIND");
		if (af_word(l, w[0], &o->af) != 0 || nh_type_word(l, w[1], &t) != 0 ||
		    options(l, w + 2, n - 2) != 0)
			return -1;
		return nexthop_kind(l, t);
	}
	if (strcmp(k, "nhstats") == 0) {
		// Statistics of one next hop (index N), or of a unilist's
		// members (members A,B,...); flags M is the request's mode.
		o->type = RC_NHSTATS;
		uint8_t t = 0;
		if (l->op != RC_OP_GET)
			return bad(l, "nhstats: a get only");
		if (n < 2)
			return bad(l, "nhstats: wants FAMILY KIND");
		if (af_word(l, w[0], &o->af) != 0 || nh_type_word(l, w[1], &t) != 0 ||
		    options(l, w + 2, n - 2) != 0)
			return -1;
		if (o->flags > 255)
			return bad(l, "flags %u: above 255", o->flags);
		if (l->unit_dev[0] != 0 || o->has_gw)
			return bad(l, "%s: no option of an nhstats line",
				   o->has_gw ? "via" : "unit");
		if (o->nmembers != 0 && (o->nh_type != 3 || o->ifls))
			return bad(l, "members: plain indexes I,J,... on an nhstats line");
		o->stat_mode = (uint8_t)o->flags;
		o->flags = 0;
		o->nh_type = t;
		return 0;
	}
	if (strcmp(k, "card") == 0) {
		o->type = RC_CARD;
		if (n != 2)
			return bad(l, "card: wants SLOT PIC");
		if (number_in(l, "slot", w[0], 0, 16383, &x) != 0 ||
		    number_in(l, "pic", w[1], 0, 3, &y) != 0)
			return -1;
		o->card_idx = (uint16_t)(x << 2 | y);
		return 0;
	}
	if (strcmp(k, "session") == 0) {
		o->type = RC_SESSION;
		if (n < 1)
			return bad(l, "session: no id");
		if (number_in(l, "session", w[0], 0, 0x7fffffff, &x) != 0)
			return -1;
		o->csid = (uint64_t)x;
		return options(l, w + 1, n - 1);
	}
	if (strcmp(k, "route") == 0) {
		o->type = RC_ROUTE;
		o->af = 2;
		if (n < 2)
			return bad(l, "route: wants inet A.B.C.D/LEN");
		if (parse_af(w[0]) != 2)
			return bad(l, "route family %s: only inet", w[0]);
		if (prefix_arg(l, "prefix", w[1]) != 0 || options(l, w + 2, n - 2) != 0)
			return -1;
		// Resolve parameters belong to a resolve route (hosts /32 unless
		// asked otherwise).
		if (o->nh_type != RC_NH_RESOLVE) {
			o->has_resolve = 0;
			if (o->rtr_plen != 0 || o->rtr_qlimit != 0 || o->rtr_timeout != 0)
				return bad(l, "%s: an option of a resolve route only",
					   o->rtr_plen != 0 ? "hostlen" : o->rtr_qlimit != 0 ? "queue"
											     : "expire");
			return 0;
		}
		o->has_resolve = l->op == RC_OP_ADD || l->op == RC_OP_CHANGE;
		if (o->rtr_plen == 0)
			o->rtr_plen = 32;
		return 0;
	}
	// Kinds whose lines rtcfg reads elsewhere come here only cut short.
	static const char *const others[] = {"cos",     "l2tp", "collector", "filter",
					     "feature", "aggr", "asp",       "ifstats"};
	for (unsigned i = 0; i < sizeof(others) / sizeof(others[0]); i++)
		if (strcmp(k, others[i]) == 0)
			return bad(l, "%s: words missing (\"rtcfg help\" gives the line)", k);
	return bad(l, "'%s' is no kind of object (\"rtcfg help\" lists them)", k);
}

// A binding of a unit to a route table (legacy type 30): DEV UNIT AF TABLE.
static int binding(struct rc_line *l, char **w, int n)
{
	long unit, t;
	if (l->op == RC_OP_CHANGE)
		return bad(l, "binding: add, delete or get, no change");
	if (n != 4)
		return bad(l, "binding: wants DEV UNIT FAMILY TABLE");
	if (number_in(l, "unit", w[1], 0, 0x7fffffff, &unit) != 0 ||
	    af_word(l, w[2], &l->obj.af) != 0 || number_in(l, "table", w[3], 0, 0xffff, &t) != 0 ||
	    copy_name(l, l->unit_dev, sizeof(l->unit_dev), "device", w[0]) != 0)
		return -1;
	l->unit_num = (uint32_t)unit;
	l->bind_table = (uint16_t)t;
	return 0;
}

int rc_parse_line(char **w, int n, struct rc_line *l)
{
	rc_zero(l, sizeof(*l));
	l->tlv = -1;
	if (n > 0 && (strcmp(w[0], "tlv") == 0 || strcmp(w[0], "idr") == 0)) {
		l->tlv = w[0][0] == 't';
		w++, n--;
	}
	if (n == 0)
		return RC_LINE_EMPTY;
	l->op = parse_op(w[0]);
	if (l->op < 0) {
		bad(l, "'%s' is no operation (add, change, delete or get)", w[0]);
		return RC_LINE_BAD_OP;
	}
	if (n < 2) {
		bad(l, "%s: names no object", w[0]);
		return RC_LINE_BAD_OP;
	}
	l->obj.op = (uint8_t)l->op;
	if (strcmp(w[1], "binding") == 0) {
		l->kind = RC_BINDING;
		return binding(l, w + 2, n - 2) == 0 ? RC_LINE_OK : RC_LINE_BAD_ARGS;
	}
	if (strcmp(w[1], "prefix") == 0) {
		l->kind = RC_PREFIXES;
		if (l->op != RC_OP_GET)
			bad(l, "prefix: a get only");
		else if (n != 3)
			bad(l, "prefix: wants NAME");
		else if (copy_name(l, l->prefix, 59, "prefix", w[2]) == 0)
			return RC_LINE_OK;
		return RC_LINE_BAD_ARGS;
	}
	if (parse_object(l, w + 1, n - 1) != 0)
		return RC_LINE_BAD_ARGS;
	l->kind = l->obj.type;
	return RC_LINE_OK;
}

int rc_split(char *s, char **w, int max)
{
	int n = 0;
	char *hash = strchr(s, '#');
	if (hash != NULL)
		*hash = 0;
	while (*s != 0 && n < max) {
		while (*s == ' ' || *s == '\t' || *s == '\r')
			*s++ = 0;
		if (*s == 0)
			break;
		w[n++] = s;
		while (*s != 0 && *s != ' ' && *s != '\t' && *s != '\r')
			s++;
	}
	return n;
}
