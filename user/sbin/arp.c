// arp [-a] [ADDRESS]: the ARP entries the kernel holds
// ("net.link.ether.inet.arp_dump"), one a line: address, MAC (or
// "(incomplete)" while it is asked for), unit and the seconds left (or
// "permanent").
// Entries are made by the kernel as traffic needs them and by rtcfg
// (static neighbours); nothing is changed here.
// Exit status: 0, 1 when the address has no entry or the kernel could not
// be read, 2 on bad usage.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "netfmt.h"
#include "netsrc.h"

static const char usage[] = "usage: arp [-a] [address]";

int main(int argc, char **argv)
{
	int c;
	while ((c = getopt(argc, argv, "an")) != -1)
		if (c != 'a' && c != 'n') {
			dprintf(2, "%s\n", usage);
			return 2;
		}
	if (argc - optind > 1) {
		dprintf(2, "%s\n", usage);
		return 2;
	}
	uint8_t only[4];
	const char *want = optind < argc ? argv[optind] : NULL;
	if (want != NULL && nf_parse_inet(want, only) != 0) {
		warnx("%s: not an IPv4 address", want);
		return 2;
	}
	size_t len;
	char *dump = ns_sysctl("net.link.ether.inet.arp_dump", &len);
	if (dump == NULL) {
		warn("cannot read the entries (net.link.ether.inet.arp_dump)");
		return 1;
	}
	static struct ns_unit units[NS_MAX_UNITS];
	int nunits = ns_units(units, NS_MAX_UNITS);
	if (nunits < 0)
		nunits = 0;
	int found = 0, queue = -1;
	for (char *l = dump; l != NULL && *l != '\0';) {
		char *nl = strchr(l, '\n');
		if (nl != NULL)
			*nl = '\0';
		struct nf_arp e;
		// The entries come grouped under "QUEUE N"; queue 0 never ages.
		if (strncmp(l, "QUEUE ", 6) == 0)
			queue = atoi(l + 6);
		else if (nf_arp_parse(l, &e) == 0 && (want == NULL || memcmp(e.addr, only, 4) == 0)) {
			if (queue == 0)
				e.expire = -1;
			char line[160];
			const char *unit = ns_unit_name(units, nunits, e.ifl_index);
			// The dump names no unit for most entries: the one whose
			// subnet holds the address.
			if (unit == NULL && e.l2len > 0)
				unit = ns_unit_for(e.addr, 32);
			nf_arp_line(line, sizeof(line), &e, unit);
			printf("%s\n", line);
			found++;
		}
		l = nl != NULL ? nl + 1 : NULL;
	}
	free(dump);
	fflush(stdout);
	if (want != NULL && found == 0) {
		warnx("%s: no entry", want);
		return 1;
	}
	return 0;
}
