/* libpcap's own filter machine (pcap_offline_filter) over every packet of a
 * pcap file with a program in tcpdump's -ddd form: one result per packet.
 *   bpf_pcap_ref PROGRAM PCAP */
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
	char err[PCAP_ERRBUF_SIZE];
	struct bpf_program prog;
	struct pcap_pkthdr *h;
	const u_char *data;
	unsigned n, i;
	FILE *f;
	pcap_t *p;

	if (argc != 3) {
		fprintf(stderr, "usage: bpf_pcap_ref PROGRAM PCAP\n");
		return 2;
	}
	f = fopen(argv[1], "r");
	if (f == NULL || fscanf(f, "%u", &n) != 1)
		return 2;
	prog.bf_len = n;
	prog.bf_insns = calloc(n ? n : 1, sizeof(struct bpf_insn));
	for (i = 0; i < n; i++) {
		unsigned code, jt, jf, k;
		if (fscanf(f, "%u %u %u %u", &code, &jt, &jf, &k) != 4)
			return 2;
		prog.bf_insns[i].code = code;
		prog.bf_insns[i].jt = jt;
		prog.bf_insns[i].jf = jf;
		prog.bf_insns[i].k = k;
	}
	fclose(f);
	p = pcap_open_offline(argv[2], err);
	if (p == NULL) {
		fprintf(stderr, "%s\n", err);
		return 2;
	}
	while (pcap_next_ex(p, &h, &data) == 1)
		printf("%u\n", (unsigned)pcap_offline_filter(&prog, h, data));
	pcap_close(p);
	free(prog.bf_insns);
	return 0;
}
