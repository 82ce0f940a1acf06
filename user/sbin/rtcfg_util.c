// Helpers the routing daemons share.

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rtcfg_util.h"

// Opens routing sockets, takes single messages from them, and converts between raw bytes, objects
// and the text daemons print or read. A typical path is a descriptor from the socket functions, a
// bounded wait for one message, the type taken from its header, and an rc_obj printed as one line.
// No state is kept between calls: callers supply the buffers and own the descriptors. Bad text
// gives -1, so a valid zero stays distinct from a refusal.
int rc_lists_members(const struct rc_obj *o)
{
	return o->type == RC_NEXTHOP && (o->nh_type == RC_NH_FLOOD || o->nh_type == RC_NH_SAMPLE ||
					 o->nh_type == RC_NH_SERVICE);
}

#define ROUTE_SLAVE_PERMS 8

int rc_socket(void)
{
	return rc_socket_af(0);
}

int rc_socket_af(int af)
{
	// SOCK_SEQPACKET keeps message boundaries, which lets rc_recv take one message with a single
	// read.
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, af);
	if (s < 0)
		return -1;
	// Every permission a daemon may hold (the kernel still checks the
	// writer's privilege).
	uint32_t perms = 15;
	setsockopt(s, AF_ROUTE, ROUTE_SLAVE_PERMS, &perms, sizeof(perms));
	return s;
}

int rc_recv(int s, uint8_t *buf, int len, int ms)
{
	struct pollfd p = {s, POLLIN, 0};
	// A timeout and a poll error both come back as -1; a negative ms waits without limit.
	if (poll(&p, 1, ms) != 1)
		return -1;
	return (int)read(s, buf, (size_t)len);
}

static const char *af_name(int af)
{
	return af == 2 ? "inet" : af == 28 ? "inet6" : af == 38 ? "tnp" : af == 0 ? "any" : "af";
}

static void prefix_text(const struct rc_obj *o, char *out, int size)
{
	// A short IPv4 prefix travels in fewer bytes (none for /0).
	if (o->addrlen == 4 || (o->af == 2 && o->addrlen < 4)) {
		uint8_t a[4] = {0, 0, 0, 0};
		memcpy(a, o->addr, o->addrlen);
		snprintf(out, (size_t)size, "%u.%u.%u.%u/%u", a[0], a[1], a[2], a[3], o->plen);
	} else
		snprintf(out, (size_t)size, "(%u bytes)/%u", o->addrlen, o->plen);
}

// Each write is bounded, so a small buffer gives a shortened line. size must be at least 1,
// because the appends below run strlen on out and need its terminator.
void rc_describe(const struct rc_obj *o, char *out, int size)
{
	char p[40], gw[24] = "", rpf[24] = "";
	prefix_text(o, p, sizeof(p));
	if (o->has_gw)
		snprintf(gw, sizeof(gw), " via %u.%u.%u.%u", o->gw[0], o->gw[1], o->gw[2], o->gw[3]);
	size_t n = (size_t)size;
	switch (o->type) {
	case RC_TABLE:
		snprintf(out, n, "table %u %s name '%s'", o->table, af_name(o->af), o->name);
		break;
	case RC_ROUTE: {
		char rtr[48] = "";
		if (o->has_resolve)
			snprintf(rtr, sizeof(rtr), " resolve /%u queue %u expire %u", o->rtr_plen,
				 o->rtr_qlimit, o->rtr_timeout);
		if (o->rpf_index != 0)
			snprintf(rpf, sizeof(rpf), " rpf %u", o->rpf_index);
		snprintf(out, n, "route %s %s table %u nh type %u index %u%s%s%s", af_name(o->af), p,
			 o->table, o->nh_type, o->nh_index, gw, rtr, rpf);
		break;
	}
	case RC_DEVICE: {
		char agg[24] = "";
		if (o->agg_index != 0)
			snprintf(agg, sizeof(agg), " agg %u", o->agg_index);
		snprintf(out, n, "device %s index %u flags %#x%s", o->dev, o->dev_index, o->flags, agg);
		// An aggregate's LACP options and members, in the form they are given.
		if (o->has_lacp) {
			static const char *const modes[] = {"?", "off", "active", "passive"};
			// Appends start at the current end of out; on a full line used is n - 1 and nothing
			// more is added.
			size_t used = strlen(out);
			snprintf(out + used, n > used ? n - used : 0, " lacp %s rate %s key %u",
				 o->lacp_mode < 4 ? modes[o->lacp_mode] : "?",
				 o->lacp_rate == 2 ? "fast" : "slow", o->lacp_key);
		}
		for (uint32_t i = 0; i < o->nae; i++) {
			size_t used = strlen(out);
			snprintf(out + used, n > used ? n - used : 0, "%s%s:%u:%u", i ? "," : " members ",
				 o->ae_names[i], o->ae_links[i], o->ae_pri[i]);
		}
		break;
	}
	case RC_UNIT: {
		char fl[24] = "";
		if (o->flags != 0)
			snprintf(fl, sizeof(fl), " flags %#x", o->flags);
		snprintf(out, n, "unit %s.%u index %u device %u%s", o->dev, o->unit, o->ifl_index,
			 o->dev_index, fl);
		break;
	}
	case RC_FAMILY:
		snprintf(out, n, "family %s.%u %s unit index %u", o->dev, o->unit, af_name(o->af),
			 o->ifl_index);
		break;
	case RC_ADDRESS:
		snprintf(out, n, "address %s.%u %s %s", o->dev, o->unit, af_name(o->af), p);
		break;
	case RC_NEXTHOP:
		snprintf(out, n, "nexthop index %u %s type %u unit index %u%s", o->nh_index,
			 af_name(o->af), o->nh_type, o->ifl_index, gw);
		if (o->target_index != 0) {
			size_t used = strlen(out);
			snprintf(out + used, n > used ? n - used : 0, " target %u index %u",
				 o->target, o->target_index);
		}
		for (uint32_t i = 0; rc_lists_members(o) && i < o->nmembers; i++) {
			size_t used = strlen(out);
			snprintf(out + used, n > used ? n - used : 0, "%s%u", i ? "," : " members ",
				 o->members[i]);
		}
		break;
	case RC_NHSTATS:
		snprintf(out, n, "nhstats %s type %u index %u mode %#x bytes %llu packets %llu",
			 af_name(o->af), o->nh_type, o->nh_index, o->stat_mode,
			 (unsigned long long)o->stat_bytes, (unsigned long long)o->stat_packets);
		break;
	case RC_NAME:
		snprintf(out, n, "name table %u id %u '%s'", o->name_table, o->name_id, o->name);
		break;
	case RC_CARD:
		// The index packs the slot above a two-bit pic: 13 prints as slot 3 pic 1.
		snprintf(out, n, "card slot %u pic %u i2c %#x kind %u flags %#x", o->card_idx >> 2,
			 o->card_idx & 3, o->i2c_id, o->card_kind, o->flags);
		break;
	case RC_FILTER:
		snprintf(out, n, "filter %u family %u total %u data %u", o->nh_index, o->af,
			 o->dfw_total, o->dfw_len);
		break;
	case RC_SESSION:
		snprintf(out, n, "session %llu unit index %u services %u",
			 (unsigned long long)o->csid, o->ifl_index, o->nsvc);
		break;
	default:
		snprintf(out, n, "message type %u", o->type);
	}
}

int rc_parse_inet(const char *s, uint8_t addr[4], int *plen)
{
	unsigned long v[4];
	char *end = (char *)s;
	for (int i = 0; i < 4; i++) {
		// strtoul would take spaces or a sign, so a digit is required first; this also refuses an
		// empty part, as in "10..1".
		if (*end < '0' || *end > '9')
			return -1;
		v[i] = strtoul(end, &end, 10);
		// The end++ steps past the dot to the next part; after the fourth part end stays on
		// whatever follows, which is judged below.
		if (v[i] > 255 || (i < 3 && *end++ != '.'))
			return -1;
		addr[i] = (uint8_t)v[i];
	}
	if (plen != NULL)
		*plen = 32;
	if (*end == '/' && plen != NULL) {
		long l = rc_number(end + 1);
		if (l < 0 || l > 32)
			return -1;
		*plen = (int)l;
	} else if (*end != 0) {
		return -1;
	}
	return 4;
}

long rc_number(const char *s)
{
	char *end;
	if (s == NULL || *s < '0' || *s > '9')
		return -1;
	// Base 0 reads "0x10" as 16 and "010" as 8. Trailing characters and values from 0x80000000 up
	// give -1.
	unsigned long v = strtoul(s, &end, 0);
	return *end == 0 && v < 0x80000000ul ? (long)v : -1;
}

void rc_hexline(int fd, const char *prefix, const uint8_t *buf, int len)
{
	// Console lines stay short: 96 bytes a line, every line but the last
	// marked with "+" after the prefix.
	static const char hex[] = "0123456789abcdef";
	char line[2 * 96 + 80];
	int off = 0;
	// The body runs once even for len 0, giving a line with no hex. 200 bytes go out as 96, 96 and
	// 8, the first two marked.
	do {
		int chunk = len - off > 96 ? 96 : len - off;
		int n = snprintf(line, sizeof(line), "%s%s", prefix, off + chunk < len ? "+ " : " ");
		for (int i = off; i < off + chunk; i++) {
			line[n++] = hex[buf[i] >> 4];
			line[n++] = hex[buf[i] & 15];
		}
		line[n++] = '\n';
		write(fd, line, (size_t)n);
		off += chunk;
	} while (off < len);
}

int rc_msg_type(const uint8_t *buf, int len)
{
	uint32_t magic, type;
	if (len < 12)
		return -1;
	// memcpy is used because buf need not be aligned. Both magics are followed by a 32-bit type at
	// offset 8, hence the 12-byte minimum.
	memcpy(&magic, buf, 4);
	if (magic == RC_TLV_MAGIC || magic == RC_IDR_MAGIC) {
		memcpy(&type, buf + 8, 4);
		return (int)type;
	}
	return buf[5];
}
