// ifconfig [-a] [DEVICE]: the interfaces as the kernel holds them (the
// "net.routetable" interface dump): each device with its index, flags,
// MTU, link address and the drops its driver counts; under it its units
// with their index, flags, addresses by family and counters; then the drop
// counters the kernel keeps beyond the interfaces. Nothing is changed here: addresses and routes are configured
// with rtcfg (/etc/rtcfg.conf at start-up).
// Exit status: 0, 1 when the named device does not exist or the kernel
// could not be read, 2 on bad usage.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "netfmt.h"
#include "netsrc.h"

// What the dump says of each device, unit, family and address: the
// fields shown, not the whole decoded message.
struct ifobj {
	uint8_t type, af, addrlen, plen;
	uint8_t has_lladdr;
	uint8_t lladdr[6];
	uint16_t dev_index;
	uint32_t unit, ifl_index, flags, mtu;
	uint8_t addr[16];
	char dev[64];
};

#define MAX_OBJS 8192

static struct ifobj objs[MAX_OBJS];
static int nobjs, dropped;

static void keep(void *arg, const struct rc_obj *o)
{
	(void)arg;
	if (nobjs >= MAX_OBJS) {
		dropped++;
		return;
	}
	struct ifobj *x = &objs[nobjs++];
	x->type = o->type;
	x->af = o->af;
	x->addrlen = o->addrlen;
	x->plen = o->plen;
	x->has_lladdr = o->has_lladdr;
	memcpy(x->lladdr, o->lladdr, 6);
	x->dev_index = o->dev_index;
	x->unit = o->unit;
	x->ifl_index = o->ifl_index;
	x->flags = o->flags;
	x->mtu = o->mtu;
	memcpy(x->addr, o->addr, sizeof(x->addr));
	memcpy(x->dev, o->dev, sizeof(x->dev));
}

// The interface flags SIOCGIFFLAGS gives for the device's first unit.
#define SIOCGIFFLAGS_CMD 0xc04c6911u
static int dev_flags(const char *name, uint32_t *flags)
{
	struct {
		char name[60];
		int16_t flags;
		uint8_t pad[14];
	} r;
	memset(&r, 0, sizeof(r));
	snprintf(r.name, sizeof(r.name), "%s", name);
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	if (s < 0)
		return -1;
	int e = ioctl(s, SIOCGIFFLAGS_CMD, &r);
	close(s);
	if (e != 0)
		return -1;
	*flags = (uint16_t)r.flags;
	return 0;
}

static void show_unit(const struct ifobj *u)
{
	char line[200];
	printf("\tunit %u index %u flags 0x%x\n", (unsigned)u->unit, (unsigned)u->ifl_index,
	       (unsigned)u->flags);
	for (int i = 0; i < nobjs; i++) {
		const struct ifobj *f = &objs[i];
		if (f->type != RC_FAMILY || f->ifl_index != u->ifl_index)
			continue;
		int any = 0;
		for (int k = 0; k < nobjs; k++) {
			const struct ifobj *a = &objs[k];
			if (a->type != RC_ADDRESS || a->ifl_index != u->ifl_index || a->af != f->af)
				continue;
			nf_if_address(line, sizeof(line), a->af, a->addr, a->addrlen, a->plen);
			printf("\t\t%s\n", line);
			any = 1;
		}
		if (!any && nf_af_name(f->af) != NULL)
			printf("\t\t%s (no address)\n", nf_af_name(f->af));
		else if (!any)
			printf("\t\tfamily %u (no address)\n", f->af);
	}
	struct ns_counters c;
	int e = u->ifl_index != 0 ? ns_unit_counters(u->ifl_index, &c) : ENOENT;
	if (e == 0) {
		nf_if_counters(line, sizeof(line), "RX", c.ipackets, c.ibytes);
		printf("\t\t%s\n", line);
		nf_if_counters(line, sizeof(line), "TX", c.opackets, c.obytes);
		printf("\t\t%s\n", line);
	} else if (e != ENOENT) {
		printf("\t\tcounters: %s\n", strerror(e));
	}
}

// The drops a NIC's driver exports under dev.DRIVER.UNIT (the 8255x
// driver's); a device without them shows none.
static const struct {
	const char *what, *leaf;
} nic_drops[] = {
	{"no receive buffer", "rx_nobuf"},
	{"receiver restarts", "rx_rnr"},
	{"no receive area", "rx_resource"},
	{"receive FIFO overruns", "rx_overrun"},
	{"send queue full", "tx_qdrops"},
};

static void show_nic_drops(const char *dev)
{
	// "fxp0" is unit 0 of the driver "fxp".
	size_t n = strlen(dev), d = n;
	while (d > 0 && dev[d - 1] >= '0' && dev[d - 1] <= '9')
		d--;
	if (d == 0 || d == n || n > 40)
		return;
	for (size_t i = 0; i < sizeof(nic_drops) / sizeof(nic_drops[0]); i++) {
		char node[80], line[160];
		snprintf(node, sizeof(node), "dev.%.*s.%s.%s", (int)d, dev, dev + d, nic_drops[i].leaf);
		uint32_t v;
		size_t len = sizeof(v);
		if (sysctlbyname(node, &v, &len, NULL, 0) != 0 || len != sizeof(v))
			continue;
		nf_if_drop(line, sizeof(line), nic_drops[i].what, v, node);
		printf("\t%s\n", line);
	}
}

static void show_device(const struct ifobj *d)
{
	uint32_t fl = 0;
	dev_flags(d->dev, &fl);
	char line[240];
	nf_if_device(line, sizeof(line), d->dev, d->dev_index, fl, d->mtu);
	printf("%s\n", line);
	if (d->has_lladdr) {
		char mac[24];
		nf_mac(mac, sizeof(mac), d->lladdr, 6);
		printf("\tether %s\n", mac);
	}
	show_nic_drops(d->dev);
	for (int i = 0; i < nobjs; i++)
		if (objs[i].type == RC_UNIT && objs[i].dev_index == d->dev_index &&
		    strcmp(objs[i].dev, d->dev) == 0)
			show_unit(&objs[i]);
}

// Drops the kernel counts beyond the interfaces: integer nodes, or a word
// of a statistics structure. Nodes a kernel lacks are left out. (A NIC's
// own drops show under its device.)
static const struct {
	const char *what, *node;
	int word;   // -1: the node is an integer
} drops[] = {
	{"netisr queues full", "net.isr.drop", -1},
	{"Ethernet input, no mbufs", "kern.ipc.mbstat", 11},
	{"IP input queue full", "net.inet.ip.net_Q_drops", -1},
	{"ARP hold queue full", "net.link.ether.inet.Q_drops", -1},
	{"IP output, no buffer", "net.inet.ip.stats", 15},
	{"UDP socket buffer full", "net.inet.udp.stats", 7},
	{"TCP received, no memory", "net.inet.tcp.stats", 32},
	{"TCP listen queue full", "net.inet.tcp.stats", 62},
};

// Each netisr protocol's queue drops: "net.isr.work" records (128 bytes:
// the protocol at byte 8, the 64-bit drop count at 48) named by
// "net.isr.proto" records (80 bytes: the name at 4, the protocol at 36).
static void show_netisr_drops(void)
{
	size_t wl, pl;
	uint8_t *w = ns_sysctl("net.isr.work", &wl);
	uint8_t *p = ns_sysctl("net.isr.proto", &pl);
	for (size_t i = 0; w != NULL && p != NULL && i + 128 <= wl; i += 128) {
		uint32_t proto;
		uint64_t drops;
		memcpy(&proto, w + i + 8, 4);
		memcpy(&drops, w + i + 48, 8);
		const char *name = "?";
		for (size_t k = 0; k + 80 <= pl; k += 80) {
			uint32_t pp;
			memcpy(&pp, p + k + 36, 4);
			if (pp == proto) {
				p[k + 35] = '\0';
				name = (const char *)p + k + 4;
			}
		}
		char what[64], line[160];
		snprintf(what, sizeof(what), "netisr %s queue full", name);
		nf_if_drop(line, sizeof(line), what, drops, "net.isr.work");
		printf("\t%s\n", line);
	}
	free(w);
	free(p);
}

static void show_drops(void)
{
	printf("drops:\n");
	for (size_t i = 0; i < sizeof(drops) / sizeof(drops[0]); i++) {
		size_t len;
		uint8_t *v = ns_sysctl(drops[i].node, &len);
		if (v == NULL)
			continue;
		uint32_t x;
		size_t at = drops[i].word < 0 ? 0 : 4 * (size_t)drops[i].word;
		if (len >= at + 4) {
			memcpy(&x, v + at, 4);
			char line[160];
			nf_if_drop(line, sizeof(line), drops[i].what, x, drops[i].node);
			printf("\t%s\n", line);
		}
		free(v);
	}
	show_netisr_drops();
}

int main(int argc, char **argv)
{
	int c, all = 0;
	while ((c = getopt(argc, argv, "a")) != -1) {
		if (c != 'a') {
			dprintf(2, "usage: ifconfig [-a] [device]\n");
			return 2;
		}
		all = 1;
	}
	if (argc - optind > 1) {
		dprintf(2, "usage: ifconfig [-a] [device]\n");
		return 2;
	}
	const char *only = optind < argc ? argv[optind] : NULL;
	// Devices, units, families and addresses of every family.
	int comp[] = {0, 0, 3, 0xf};
	int e = ns_dump(comp, 4, keep, NULL);
	if (e != 0) {
		errno = e;
		warn("cannot read the interfaces (net.routetable)");
		return 1;
	}
	int shown = 0;
	for (int i = 0; i < nobjs; i++) {
		const struct ifobj *d = &objs[i];
		if (d->type != RC_DEVICE || (only != NULL && strcmp(d->dev, only) != 0))
			continue;
		show_device(d);
		shown++;
	}
	if (only != NULL && shown == 0) {
		warnx("%s: no such interface", only);
		return 1;
	}
	if (dropped > 0)
		warnx("%d objects past the first %d not shown", dropped, MAX_OBJS);
	if (only == NULL || all)
		show_drops();
	fflush(stdout);
	return 0;
}
