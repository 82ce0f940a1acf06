// netstat [-a]                  sockets (TCP, UDP, raw, local) and their states
// netstat -r [-a] [-T table]    routes, per table (id or name), from the
//                               kernel's route dump; the kernel's private
//                               tables ("__...") only with -a or by name
// netstat -s [-p ip|icmp|tcp|udp|igmp]  protocol statistics
// Exit status: 0, 1 when the kernel could not be read or the table does
// not exist, 2 on bad usage.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "netfmt.h"
#include "netsrc.h"

// Prints one of three reports, chosen in main by the last of -r and -s, or the socket list when
// neither is given. Each report fetches kernel data through the ns_ functions and has the nf_
// functions turn it into text. The route report first collects tables, next hops and units in
// static arrays, because the callback that prints a route looks its next hop up there.
static const char usage[] = "usage: netstat [-a]\n"
			    "       netstat -r [-a] [-T table]\n"
			    "       netstat -s [-p ip|icmp|tcp|udp|igmp]";

static void print_line(void *arg, const char *line)
{
	(void)arg;
	printf("%s\n", line);
}

// --- Sockets ------------------------------------------------------------------------

static int list_pcbs(const char *node, int kind)
{
	size_t len;
	uint8_t *buf = ns_sysctl(node, &len);
	if (buf == NULL) {
		warn("%s", node);
		return 1;
	}
	size_t rl = nf_pcb_len(kind);
	// A frame of NF_PCB_FRAME bytes is skipped at the front and left over at the end. If the frame
	// were 24 bytes and a record 100, a buffer of 248 would give records at 24 and 124, and stop
	// at 224.
	for (size_t off = NF_PCB_FRAME; off + rl + NF_PCB_FRAME <= len; off += rl) {
		struct nf_sock s;
		if (nf_pcb_record(kind, buf + off, rl, &s) != 0)
			break;
		char line[200];
		nf_sock_line(line, sizeof(line), &s);
		printf("%s\n", line);
	}
	free(buf);
	return 0;
}

static int sockets(void)
{
	char head[200];
	nf_sock_head(head, sizeof(head));
	printf("%s\n", head);
	// The results are ORed, so a node that cannot be read does not keep the later ones from being
	// listed.
	int rc = 0;
	rc |= list_pcbs("net.inet.tcp.pcblist", NF_PCB_TCP);
	rc |= list_pcbs("net.inet.udp.pcblist", NF_PCB_UDP);
	rc |= list_pcbs("net.inet.raw.pcblist", NF_PCB_RAW);
	rc |= list_pcbs("net.local.stream.pcblist", NF_PCB_LOCAL);
	rc |= list_pcbs("net.local.dgram.pcblist", NF_PCB_LOCAL);
	return rc;
}

// --- Routes ---------------------------------------------------------------------------

#define MAX_TABLES 4096
#define MAX_NH 16384

// Filled by take_table during the first dump in routes(); entries beyond MAX_TABLES are dropped.
static struct {
	uint16_t table;
	char name[128];
} tables[MAX_TABLES];
static int ntables;
static struct {
	uint32_t index, ifl_index;
	int has_gw;
	uint8_t gw[4];
} nhs[MAX_NH];
static int nnh;
static struct ns_unit units[NS_MAX_UNITS];
static int nunits;

static void take_table(void *arg, const struct rc_obj *o)
{
	(void)arg;
	if (o->type != RC_TABLE || ntables >= MAX_TABLES)
		return;
	tables[ntables].table = o->table;
	memcpy(tables[ntables].name, o->name, sizeof(tables[0].name));
	ntables++;
}

static void take_nh(void *arg, const struct rc_obj *o)
{
	(void)arg;
	if (o->type != RC_NEXTHOP || nnh >= MAX_NH)
		return;
	nhs[nnh].index = o->nh_index;
	nhs[nnh].ifl_index = o->ifl_index;
	nhs[nnh].has_gw = o->has_gw;
	memcpy(nhs[nnh].gw, o->gw, 4);
	nnh++;
}

static void print_route(void *arg, const struct rc_obj *o)
{
	(void)arg;
	// The prefix comes with as many bytes as its length needs.
	if (o->type != RC_ROUTE || o->addrlen > 4 || o->addrlen * 8 < o->plen)
		return;
	struct nf_route r;
	memset(&r, 0, sizeof(r));
	memcpy(r.prefix, o->addr, o->addrlen);
	r.plen = o->plen;
	r.kind = o->nh_type;
	r.nh_index = o->nh_index;
	r.flags = o->flags;
	r.type = o->rt_type;
	r.has_gw = o->has_gw;
	memcpy(r.gw, o->gw, 4);
	for (int i = 0; i < nnh; i++) {
		if (nhs[i].index != o->nh_index)
			continue;
		r.ifname = ns_unit_name(units, nunits, nhs[i].ifl_index);
		// A gateway carried by the route itself wins; the next hop's is used only when the route
		// has none.
		if (!r.has_gw && nhs[i].has_gw) {
			r.has_gw = 1;
			memcpy(r.gw, nhs[i].gw, 4);
		}
		break;
	}
	// The next-hop dump does not name the unit: the one whose subnet
	// holds the gateway or the prefix. Routes that go out of no unit: discards, rejects, a table's own.
	if (r.ifname == NULL && r.kind != 0 && r.kind != 1 && r.kind != 14 && r.kind != 15 &&
	    r.kind != 16)
		r.ifname = r.has_gw ? ns_unit_for(r.gw, 32) : ns_unit_for(r.prefix, r.plen);
	char line[200];
	nf_route_line(line, sizeof(line), &r);
	printf("%s\n", line);
}

// The order matters: next hops and units must be loaded before any table's routes are dumped,
// since print_route reads both. only selects a table by decimal id or by name, and NULL means all
// tables, less the private ones unless all is set.
static int routes(const char *only, int all)
{
	int comp_t[] = {0, 2, 5, 0};
	int e = ns_dump(comp_t, 4, take_table, NULL);
	if (e != 0) {
		// ns_dump returns the error number, while warn takes its text from errno.
		errno = e;
		warn("cannot read the route tables (net.routetable)");
		return 1;
	}
	int comp_nh[] = {0, 2, 6, -1, 0, 255};
	// The result is not checked: with no next hops collected, print_route falls back to finding
	// the unit by subnet.
	ns_dump(comp_nh, 6, take_nh, NULL);
	nunits = ns_units(units, NS_MAX_UNITS);
	// A negative count would otherwise be passed on to ns_unit_name as the array's length.
	if (nunits < 0)
		nunits = 0;

	int shown = 0;
	for (int i = 0; i < ntables; i++) {
		// The struct has no tag, so its type is taken from an element.
		const __typeof__(tables[0]) *t = &tables[i];
		char id[12];
		snprintf(id, sizeof(id), "%u", (unsigned)t->table);
		if (only != NULL && strcmp(only, id) != 0 && strcmp(only, t->name) != 0)
			continue;
		if (only == NULL && !all && strncmp(t->name, "__", 2) == 0)
			continue;
		// shown also separates the tables: the blank line comes before each one but the first.
		if (shown++)
			printf("\n");
		printf("Routing table %u%s%s%s, inet:\n", (unsigned)t->table, t->name[0] ? " (" : "",
		       t->name, t->name[0] ? ")" : "");
		char head[160];
		nf_route_head(head, sizeof(head));
		printf("%s\n", head);
		int comp_r[] = {0, 2, 1, 0, t->table};
		// A table whose routes cannot be read gets a note under its heading, and the loop goes on
		// to the next.
		if ((e = ns_dump(comp_r, 5, print_route, NULL)) != 0)
			printf("(cannot read its routes: %s)\n", strerror(e));
	}
	if (only != NULL && shown == 0) {
		warnx("no route table '%s'", only);
		return 1;
	}
	return 0;
}

// --- Statistics -------------------------------------------------------------------------

static const struct {
	// The index into this array also picks the entry of nf_proto_structs, so the two must keep the
	// same order.
	const char *proto, *node;
} stat_nodes[] = {{"ip", "net.inet.ip.stats"},
		  {"icmp", "net.inet.icmp.stats"},
		  {"tcp", "net.inet.tcp.stats"},
		  {"udp", "net.inet.udp.stats"},
		  {"igmp", "net.inet.igmp.stats"}};

static int stats(const char *only)
{
	int shown = 0, rc = 0;
	for (size_t i = 0; i < sizeof(stat_nodes) / sizeof(stat_nodes[0]); i++) {
		if (only != NULL && strcmp(only, stat_nodes[i].proto) != 0)
			continue;
		// Counted before the read, so a known protocol whose node fails gives 1, while only an
		// unknown name leaves shown at 0 and gives 2.
		shown++;
		const struct nf_struct *s = nf_proto_structs[i];
		size_t len;
		uint8_t *v = ns_sysctl(stat_nodes[i].node, &len);
		if (v == NULL) {
			warn("%s", stat_nodes[i].node);
			rc = 1;
			continue;
		}
		printf("%s:\n", s->title);
		nf_struct_lines(s, v, len, 1, print_line, NULL);
		free(v);
	}
	if (shown == 0) {
		warnx("unknown protocol '%s'", only);
		dprintf(2, "%s\n", usage);
		return 2;
	}
	return rc;
}

int main(int argc, char **argv)
{
	int c, mode = 'a', all = 0;
	const char *table = NULL, *proto = NULL;
	while ((c = getopt(argc, argv, "arsT:p:n")) != -1) {
		switch (c) {
		case 'a': all = 1; break;
		case 'r': case 's': mode = c; break;
		case 'T': table = optarg; break;
		case 'p': proto = optarg; break;
		case 'n': break;   // addresses are always numbers
		default:
			dprintf(2, "%s\n", usage);
			return 2;
		}
	}
	// Checked after all options are parsed, so "-T 0 -r" is as good as "-r -T 0", while -T without
	// -r, or -p without -s, is refused.
	if (optind != argc || (table != NULL && mode != 'r') || (proto != NULL && mode != 's')) {
		dprintf(2, "%s\n", usage);
		return 2;
	}
	int rc = mode == 'r' ? routes(table, all) : mode == 's' ? stats(proto) : sockets();
	fflush(stdout);
	return rc;
}
