// rtcfg's script lines read into requests (rtcfg_parse.h).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rtcfg_parse.h"
#include "rtcfg_util.h"

static void copy(char *dst, size_t size, const char *src)
{
	snprintf(dst, size, "%s", src);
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
	if (strcmp(s, "discard") == 0)
		return 0;
	if (strcmp(s, "reject") == 0)
		return 1;
	if (strcmp(s, "unicast") == 0)
		return 2;
	if (strcmp(s, "unilist") == 0)
		return 3;
	if (strcmp(s, "indexed") == 0)
		return 4;
	if (strcmp(s, "indirect") == 0)
		return 5;
	if (strcmp(s, "resolve") == 0)
		return RC_NH_RESOLVE;
	if (strcmp(s, "iflist") == 0)
		return RC_NH_IFLIST;
	if (strcmp(s, "flood") == 0)
		return RC_NH_FLOOD;
	if (strcmp(s, "sample") == 0)
		return RC_NH_SAMPLE;
	if (strcmp(s, "service") == 0)
		return RC_NH_SERVICE;
	long v = rc_number(s);
	return v <= 255 ? (int)v : -1;
}

// "A,B,..." (unilist members) or "C:A,..." (indexed: class and member,
// class "d" the default) into o; 0 or -1.
static int parse_members(struct rc_obj *o, const char *v)
{
	if (v == NULL)
		return -1;
	o->nmembers = 0;
	o->nh_type = strchr(v, ':') != NULL ? 4 : 3;
	while (*v != '\0') {
		if (o->nmembers >= RC_MEMBERS_MAX)
			return -1;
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
				return -1;
			v = end + 1;
		}
		unsigned long m = strtoul(v, &end, 0);
		if (end == v || (*end != ',' && *end != '\0'))
			return -1;
		o->classes[o->nmembers] = cls;
		o->members[o->nmembers++] = (uint32_t)m;
		v = *end == ',' ? end + 1 : end;
	}
	return o->nmembers != 0 ? 0 : -1;
}

// An aggregate's member table "NAME:LINK[:PRIORITY],..." into o; 0 or -1.
static int parse_ae_members(struct rc_obj *o, const char *v)
{
	if (v == NULL)
		return -1;
	o->nae = 0;
	while (*v != '\0') {
		const char *colon = strchr(v, ':');
		size_t len = colon != NULL ? (size_t)(colon - v) : 0;
		if (o->nae >= RC_AE_MAX || len == 0 || len >= sizeof(o->ae_names[0]))
			return -1;
		memcpy(o->ae_names[o->nae], v, len);
		o->ae_names[o->nae][len] = 0;
		char *end;
		unsigned long link = strtoul(colon + 1, &end, 0), pri = 0;
		if (end == colon + 1 || link > 255)
			return -1;
		if (*end == ':') {
			const char *p = end + 1;
			pri = strtoul(p, &end, 0);
			if (end == p || pri > 0xffff)
				return -1;
		}
		if (*end != ',' && *end != '\0')
			return -1;
		o->ae_links[o->nae] = (uint8_t)link;
		o->ae_pri[o->nae++] = (uint16_t)pri;
		v = *end == ',' ? end + 1 : end;
	}
	return o->nae != 0 ? 0 : -1;
}

// Options of aggregate devices and shared-uplink units; 1 when k was one
// (its value words used: *used), 0 when not, -1 when malformed.
static int aggregate_option(struct rc_obj *o, char **w, int n, int i, int *used)
{
	const char *k = w[i], *v = i + 1 < n ? w[i + 1] : NULL;
	long x = rc_number(v);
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
			return -1;
		}
		if (strcmp(k, "rate") == 0 && v != NULL &&
		    (strcmp(v, "fast") == 0 || strcmp(v, "slow") == 0)) {
			o->has_lacp = 1, o->lacp_rate = v[0] == 'f' ? 2 : 3;
			o->lacp_mode = o->lacp_mode != 0 ? o->lacp_mode : 2;
			return 1;
		}
		if (strcmp(k, "key") == 0 && x >= 0 && x <= 0xffff) {
			o->has_lacp = 1, o->lacp_key = (uint16_t)x;
			o->lacp_mode = o->lacp_mode != 0 ? o->lacp_mode : 2;
			o->lacp_rate = o->lacp_rate != 0 ? o->lacp_rate : 3;
			return 1;
		}
		if (strcmp(k, "members") == 0)
			return parse_ae_members(o, v) == 0 ? 1 : -1;
		if (strcmp(k, "sul") == 0 && v != NULL &&
		    (strcmp(v, "owner") == 0 || strcmp(v, "peer") == 0)) {
			o->has_sul = 1, o->sul_owner = v[0] == 'o';
			return 1;
		}
		if (strcmp(k, "sulvalue") == 0 && x >= 0 && x <= 0xffff) {
			o->has_sul = 1, o->sul_value = (uint16_t)x;
			return 1;
		}
	}
	if (o->type == RC_UNIT) {
		// "sul PEER UNIT" ("-" for no peer) and "owner NAME".
		if (strcmp(k, "sul") == 0) {
			if (v == NULL || i + 2 >= n || rc_number(w[i + 2]) < 0 ||
			    strlen(v) >= sizeof(o->sul_peer))
				return -1;
			o->has_sul_unit = 1;
			snprintf(o->sul_peer, sizeof(o->sul_peer), "%s", strcmp(v, "-") == 0 ? "" : v);
			o->sul_peer_unit = (uint32_t)rc_number(w[i + 2]);
			*used = 2;
			return 1;
		}
		if (strcmp(k, "owner") == 0 && v != NULL && strlen(v) < sizeof(o->sul_owner_name)) {
			o->has_sul_unit = 1;
			snprintf(o->sul_owner_name, sizeof(o->sul_owner_name), "%s", v);
			return 1;
		}
	}
	return 0;
}

// Optional "key value" pairs after the fixed words.
static int options(struct rc_line *l, char **w, int n)
{
	struct rc_obj *o = &l->obj;
	int kind_named = 0;   // a route's next-hop kind given by its word
	for (int i = 0; i < n; i++) {
		const char *k = w[i], *v = i + 1 < n ? w[i + 1] : NULL;
		long x = rc_number(v);
		int used, a = aggregate_option(o, w, n, i, &used);
		if (a < 0)
			return -1;
		if (a > 0) {
			i += used;
			continue;
		}
		if (strcmp(k, "flags") == 0 && x >= 0)
			o->flags = (uint32_t)x;
		else if (strcmp(k, "index") == 0 && x >= 0)
			o->nh_index = (uint32_t)x;
		else if (strcmp(k, "nh") == 0 && x >= 0)
			o->nh_index = (uint32_t)x, o->nh_type = 2;
		else if (strcmp(k, "members") == 0) {
			if (parse_members(o, v) != 0)
				return -1;
		} else if (strcmp(k, "ifls") == 0) {
			uint8_t t = o->nh_type;
			if (parse_members(o, v) != 0 || o->nh_type != 3)
				return -1;
			o->nh_type = t;
			o->ifls = 1;
		} else if (strcmp(k, "target") == 0 && x >= 0 && x <= 255)
			o->target = (uint8_t)x;
		else if (o->type == RC_NEXTHOP && strcmp(k, "floodtype") == 0 && x >= 0 && x <= 255)
			o->flood_type = (uint8_t)x;
		else if (o->type == RC_NEXTHOP && strcmp(k, "list") == 0 && x >= 0)
			o->list_index = (uint32_t)x;
		else if (o->type == RC_NEXTHOP && strcmp(k, "block") == 0 && x >= 0 && x <= 255)
			o->block_words = (uint8_t)x;
		else if (o->type == RC_NEXTHOP && strcmp(k, "cookie") == 0 && x >= 0)
			o->cookie = (uint32_t)x;
		else if (o->type == RC_NEXTHOP && strcmp(k, "name") == 0 && v != NULL &&
			 strlen(v) < sizeof(o->svc_name))
			copy(o->svc_name, sizeof(o->svc_name), v);
		else if (o->type == RC_DEVICE && strcmp(k, "porttype") == 0 && x >= 0 && x <= 0xffff)
			o->porttype = (uint16_t)x;
		else if (strcmp(k, "table") == 0 && x >= 0 && x < 65535)
			o->table = (uint16_t)x;
		else if (o->type == RC_ROUTE && strcmp(k, "table") == 0 && v != NULL &&
			 x < 0 && strlen(v) < sizeof(l->table_name))
			// By name: the caller asks the kernel for its id.
			copy(l->table_name, sizeof(l->table_name), v);
		else if (strcmp(k, "dest") == 0 && v != NULL && rc_parse_inet(v, o->dest, NULL) == 4)
			o->has_dest = 1, o->dest_len = o->dest_len != 0 ? o->dest_len : 16;
		else if (o->type == RC_ROUTE && strcmp(k, "type") == 0 && x > 0 && x <= 255)
			o->rt_type = (uint8_t)x;
		else if (o->type == RC_ROUTE && strcmp(k, "ifl") == 0 && x > 0)
			o->ifl_index = (uint32_t)x;
		else if (strcmp(k, "destlen") == 0 && x >= 2 && x <= 20)
			o->dest_len = (uint8_t)x;
		else if (strcmp(k, "via") == 0 && v != NULL && rc_parse_inet(v, o->gw, NULL) == 4)
			o->has_gw = 1, o->nh_type = 2;
		else if (strcmp(k, "unit") == 0 && v != NULL && i + 2 < n &&
			 rc_number(w[i + 2]) >= 0) {
			copy(l->unit_dev, sizeof(l->unit_dev), v);
			l->unit_num = (uint32_t)rc_number(w[i + 2]);
			i++;
		} else if (o->type == RC_ROUTE && v == NULL && parse_nh_type(k) >= 0)
			o->nh_type = (uint8_t)parse_nh_type(k), kind_named = 1, i--;
		else if (o->type == RC_ROUTE && (strcmp(k, "discard") == 0 || strcmp(k, "reject") == 0))
			o->nh_type = (uint8_t)parse_nh_type(k), kind_named = 1, i--;
		else if (o->type == RC_ROUTE && strcmp(k, "resolve") == 0)
			o->nh_type = RC_NH_RESOLVE, i--;
		else if (o->type == RC_ROUTE && strcmp(k, "lladdr") == 0 && v != NULL &&
			 parse_mac(v, o->lladdr) == 0)
			// A MAC of our own is published by a discard kind named before it.
			o->has_lladdr = 1, o->nh_type = kind_named ? o->nh_type : 2;
		else if (o->type == RC_ROUTE && strcmp(k, "nhflags") == 0 && x >= 0 && x <= 255)
			o->nh_flags = (uint8_t)x;
		else if (o->type == RC_ROUTE && strcmp(k, "hostlen") == 0 && x >= 1 && x <= 32)
			o->rtr_plen = (uint16_t)x;
		else if (o->type == RC_ROUTE && strcmp(k, "queue") == 0 && x >= 0 && x <= 255)
			o->rtr_qlimit = (uint8_t)x;
		else if (o->type == RC_ROUTE && strcmp(k, "expire") == 0 && x >= 0 && x <= 255)
			o->rtr_timeout = (uint8_t)x;
		else
			return -1;
		i++;
	}
	return 0;
}

// A flood line's members: "I,J,..." one a position, or "P:I,P:J,..."
// with the positions given (several at one position make its unilist);
// the positions ride in classes[].
static int flood_positions(struct rc_obj *o)
{
	int positioned = o->nh_type == 4;
	for (uint32_t i = 0; i < o->nmembers; i++) {
		if (positioned && (o->classes[i] == 0x7fff || o->classes[i] > 0xffff))
			return -1;   // "d" names a class, not a position
		if (!positioned)
			o->classes[i] = i;
	}
	if (o->ifls || o->has_dest)
		return -1;
	o->nh_type = RC_NH_FLOOD;
	return 0;
}

static int prefix_arg(struct rc_obj *o, const char *s)
{
	int plen;
	if (s == NULL || rc_parse_inet(s, o->addr, &plen) != 4)
		return -1;
	o->addrlen = 4;
	o->plen = (uint8_t)plen;
	return 0;
}

// A TNP address: one 32-bit number, sent as a host prefix in network order.
static int tnp_arg(struct rc_obj *o, const char *s)
{
	long v = s != NULL ? rc_number(s) : -1;
	if (v <= 0)
		return -1;
	uint32_t a = (uint32_t)v;
	for (int i = 0; i < 4; i++)
		o->addr[i] = (uint8_t)(a >> (24 - 8 * i));
	o->addrlen = 4;
	o->plen = 32;
	return 0;
}

static int unit_args(struct rc_obj *o, char **w, int n)
{
	if (n < 2 || rc_number(w[1]) < 0)
		return -1;
	copy(o->dev, sizeof(o->dev), w[0]);
	o->unit = (uint32_t)rc_number(w[1]);
	return 0;
}

// The object named by words w[0..n): kind and its arguments.
static int parse_object(struct rc_line *l, char **w, int n)
{
	struct rc_obj *o = &l->obj;
	const char *k = w[0];
	w++, n--;
	if (strcmp(k, "device") == 0 && n >= 1) {
		o->type = RC_DEVICE;
		copy(o->dev, sizeof(o->dev), w[0]);
		return options(l, w + 1, n - 1);
	}
	if (strcmp(k, "unit") == 0 && unit_args(o, w, n) == 0) {
		o->type = RC_UNIT;
		return options(l, w + 2, n - 2);
	}
	if (strcmp(k, "family") == 0 && (n == 3 || n == 5) && unit_args(o, w, n) == 0) {
		o->type = RC_FAMILY;
		o->af = (uint8_t)parse_af(w[2]);
		if (n == 5 && ((strcmp(w[3], "filter") != 0 && strcmp(w[3], "flags") != 0) ||
			       rc_number(w[4]) < 0))
			return -1;
		if (n == 5 && strcmp(w[3], "flags") == 0) {
			o->flags = (uint32_t)rc_number(w[4]);   // the family flags word
			return parse_af(w[2]) < 0 ? -1 : 0;
		}
		o->has_filter = n == 5;  // filter 0 unbinds
		o->in_filter = n == 5 ? (uint32_t)rc_number(w[4]) : 0;
		return parse_af(w[2]) < 0 ? -1 : 0;
	}
	if (strcmp(k, "address") == 0 && n == 4 && unit_args(o, w, n) == 0) {
		o->type = RC_ADDRESS;
		o->af = (uint8_t)parse_af(w[2]);
		if (parse_af(w[2]) == 38)
			return tnp_arg(o, w[3]);
		return parse_af(w[2]) == 2 ? prefix_arg(o, w[3]) : -1;
	}
	if (strcmp(k, "table") == 0 && n == 2) {
		// By id, or by name (the kernel picks the id).
		o->type = RC_TABLE;
		long id = rc_number(w[0]);
		o->table = id >= 0 && id < 0xffff ? (uint16_t)id : 0xffff;
		if (id < 0)
			copy(o->name, sizeof(o->name), w[0]);
		o->af = (uint8_t)parse_af(w[1]);
		return parse_af(w[1]) < 0 ? -1 : 0;
	}
	if (strcmp(k, "name") == 0 && n == 3 && rc_number(w[0]) >= 0 && rc_number(w[0]) <= 255 &&
	    rc_number(w[1]) >= 0 && rc_number(w[1]) <= 0xffff) {
		o->type = RC_NAME;
		o->name_table = (uint8_t)rc_number(w[0]);
		o->name_id = (uint16_t)rc_number(w[1]);
		copy(o->name, sizeof(o->name), w[2]);
		return 0;
	}
	if (strcmp(k, "nexthop") == 0 && n >= 2 && parse_af(w[0]) >= 0 && parse_nh_type(w[1]) >= 0) {
		o->type = RC_NEXTHOP;
		o->af = (uint8_t)parse_af(w[0]);
		uint8_t t = (uint8_t)parse_nh_type(w[1]);
		if (options(l, w + 2, n - 2) != 0)
			return -1;
		// The members' form must be the kind's; an interface list's are
		// plain indexes.
		// Each kind's own options.
		if ((t != RC_NH_FLOOD && (o->flood_type != 0 || o->list_index != 0)) ||
		    (t != RC_NH_SAMPLE && o->block_words != 0) ||
		    (t != RC_NH_SERVICE && (o->cookie != 0 || o->svc_name[0] != 0)))
			return -1;
		if (t == RC_NH_FLOOD)
			return flood_positions(o);
		// Sample members are next hops, service members units; both
		// plain indexes.
		if ((t == RC_NH_SAMPLE || t == RC_NH_SERVICE) && o->nmembers != 0 &&
		    (o->nh_type != 3 || o->ifls))
			return -1;
		if (t == RC_NH_SAMPLE || t == RC_NH_SERVICE) {
			o->nh_type = t;
			return 0;
		}
		if (o->nmembers != 0 && !o->ifls && o->nh_type != t &&
		    !(t == RC_NH_IFLIST && o->nh_type == 3))
			return -1;
		o->nh_type = t;
		return 0;
	}
	if (strcmp(k, "nhstats") == 0 && n >= 2 && l->op == RC_OP_GET && parse_af(w[0]) >= 0 &&
	    parse_nh_type(w[1]) >= 0) {
		// Statistics of one next hop (index N), or of a unilist's
		// members (members A,B,...); flags M is the request's mode.
		o->type = RC_NHSTATS;
		o->af = (uint8_t)parse_af(w[0]);
		if (options(l, w + 2, n - 2) != 0 || o->flags > 255 || l->unit_dev[0] != 0 ||
		    o->has_gw || (o->nmembers != 0 && (o->nh_type != 3 || o->ifls)))
			return -1;
		o->stat_mode = (uint8_t)o->flags;
		o->flags = 0;
		o->nh_type = (uint8_t)parse_nh_type(w[1]);
		return 0;
	}
	if (strcmp(k, "card") == 0 && n == 2 && rc_number(w[0]) >= 0 && rc_number(w[0]) < 16384 &&
	    rc_number(w[1]) >= 0 && rc_number(w[1]) <= 3) {
		o->type = RC_CARD;
		o->card_idx = (uint16_t)(rc_number(w[0]) << 2 | rc_number(w[1]));
		return 0;
	}
	if (strcmp(k, "session") == 0 && n >= 1 && rc_number(w[0]) >= 0) {
		o->type = RC_SESSION;
		o->csid = (uint64_t)rc_number(w[0]);
		return options(l, w + 1, n - 1);
	}
	if (strcmp(k, "route") == 0 && n >= 2 && parse_af(w[0]) == 2) {
		o->type = RC_ROUTE;
		o->af = 2;
		if (prefix_arg(o, w[1]) != 0 || options(l, w + 2, n - 2) != 0)
			return -1;
		// Resolve parameters belong to a resolve route (hosts /32 unless
		// asked otherwise).
		if (o->nh_type != RC_NH_RESOLVE) {
			o->has_resolve = 0;
			return o->rtr_plen != 0 || o->rtr_qlimit != 0 || o->rtr_timeout != 0 ? -1 : 0;
		}
		o->has_resolve = l->op == RC_OP_ADD || l->op == RC_OP_CHANGE;
		if (o->rtr_plen == 0)
			o->rtr_plen = 32;
		return 0;
	}
	return -1;
}

// A binding of a unit to a route table (legacy type 30): DEV UNIT AF TABLE.
static int binding(struct rc_line *l, char **w, int n)
{
	long af = parse_af(n == 4 ? w[2] : NULL), t = n == 4 ? rc_number(w[3]) : -1;
	if (l->op == RC_OP_CHANGE || n != 4 || rc_number(w[1]) < 0 || af < 0 || t < 0 || t > 0xffff)
		return -1;
	copy(l->unit_dev, sizeof(l->unit_dev), w[0]);
	l->unit_num = (uint32_t)rc_number(w[1]);
	l->obj.af = (uint8_t)af;
	l->bind_table = (uint16_t)t;
	return 0;
}

int rc_parse_line(char **w, int n, struct rc_line *l)
{
	memset(l, 0, sizeof(*l));
	l->tlv = -1;
	if (n > 0 && (strcmp(w[0], "tlv") == 0 || strcmp(w[0], "idr") == 0)) {
		l->tlv = w[0][0] == 't';
		w++, n--;
	}
	if (n == 0)
		return RC_LINE_EMPTY;
	l->op = parse_op(w[0]);
	if (l->op < 0 || n < 2)
		return RC_LINE_BAD_OP;
	l->obj.op = (uint8_t)l->op;
	if (strcmp(w[1], "binding") == 0) {
		l->kind = RC_BINDING;
		return binding(l, w + 2, n - 2) == 0 ? RC_LINE_OK : RC_LINE_BAD_ARGS;
	}
	if (strcmp(w[1], "prefix") == 0) {
		l->kind = RC_PREFIXES;
		if (l->op != RC_OP_GET || n != 3 || strlen(w[2]) > 58)
			return RC_LINE_BAD_ARGS;
		copy(l->prefix, sizeof(l->prefix), w[2]);
		return RC_LINE_OK;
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
