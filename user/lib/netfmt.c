// The network tools' argument parsing and text (see netfmt.h).

#include "../include/netfmt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns command-line text and ARP dump lines into checked values, and addresses, counters, routes
// and socket records into printable text. The formatters write one string into the caller's
// buffer, while functions with several lines hand each to an nf_out callback together with its
// arg. Statistics records are read as 32-bit words: the tables give each word a name, and
// nf_struct_lines walks a table over the raw bytes. nf_ping_args and nf_nc_args both loop over
// nf_getopt, which keeps its place in a struct nf_opts between calls. The static data is constant,
// so results depend only on the arguments.
void nf_inet(char *out, size_t n, const uint8_t a[4])
{
	snprintf(out, n, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

int nf_parse_inet(const char *s, uint8_t a[4])
{
	for (int i = 0; i < 4; i++) {
		if (*s < '0' || *s > '9')
			return -1;
		unsigned v = 0;
		int digits = 0;
		while (*s >= '0' && *s <= '9') {
			v = v * 10 + (unsigned)(*s++ - '0');
			if (++digits > 3 || v > 255)
				return -1;
		}
		a[i] = (uint8_t)v;
		if (i < 3 && *s++ != '.')
			return -1;
	}
	return *s == '\0' ? 0 : -1;
}

// Without a slash the length is 32, a single host; "a.b.c.d/8" gives 8. An empty length or one
// above 32 fails. Address bits beyond the prefix are kept as given, and *plen is written only on
// success.
int nf_parse_prefix(const char *s, uint8_t a[4], int *plen)
{
	char buf[24];
	const char *slash = strchr(s, '/');
	size_t len = slash != NULL ? (size_t)(slash - s) : strlen(s);
	// The address part is copied out because nf_parse_inet insists on a terminated string. The
	// longest valid one has 15 characters, so refusing what does not fit loses nothing.
	if (len >= sizeof(buf))
		return -1;
	memcpy(buf, s, len);
	buf[len] = '\0';
	if (nf_parse_inet(buf, a) != 0)
		return -1;
	long l = 32;
	if (slash != NULL && nf_number(slash + 1, 0, 32, &l) != 0)
		return -1;
	*plen = (int)l;
	return 0;
}

void nf_mac(char *out, size_t n, const uint8_t *m, int len)
{
	size_t at = 0;
	out[0] = '\0';
	// Each byte after the first needs three characters, and the null one more, so the loop stops
	// before a byte that would be cut. Six bytes need n of at least 18.
	for (int i = 0; i < len && at + 3 < n; i++)
		at += (size_t)snprintf(out + at, n - at, i ? ":%02x" : "%02x", m[i]);
}

// Accepts decimal digits only, so empty text, signs and spaces fail. *v is written only on
// success, which lets callers store a default there beforehand.
int nf_number(const char *s, long min, long max, long *v)
{
	if (*s == '\0')
		return -1;
	long r = 0;
	for (const char *p = s; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return -1;
		r = r * 10 + (*p - '0');
		// Testing after each digit ends the loop at the first value above max, however long the
		// text is.
		if (r > max)
			return -1;
	}
	if (r < min)
		return -1;
	*v = r;
	return 0;
}

// Microseconds become milliseconds with three decimals: 12045 prints as "12.045".
void nf_ms(char *out, size_t n, uint64_t us)
{
	snprintf(out, n, "%llu.%03u", (unsigned long long)(us / 1000), (unsigned)(us % 1000));
}

// Returns 1 for an option, 0 at the end of the options, and -1 for an unknown letter or a missing
// value, with o->opt set to the letter in both cases. o->ind is the current argv word and o->pos
// the place in it, 0 meaning that a new word starts. For "-qc5" with "c:q", the first call gives q
// and the second c with the value "5".
int nf_getopt(struct nf_opts *o, int argc, char *const argv[], const char *optstring)
{
	if (o->ind < 1)
		o->ind = 1;
	if (o->pos == 0) {
		if (o->ind >= argc)
			return 0;
		const char *a = argv[o->ind];
		// A lone "-" or a word without a dash ends the options and stays at o->ind as the first
		// operand; "--" ends them too but is stepped over.
		if (a[0] != '-' || a[1] == '\0')
			return 0;
		if (strcmp(a, "--") == 0) {
			o->ind++;
			return 0;
		}
		o->pos = 1;
	}
	const char *a = argv[o->ind];
	o->opt = a[o->pos++];
	o->val = NULL;
	// A colon in optstring marks a value, so it must not be found as an option letter itself.
	const char *spec = o->opt != ':' ? strchr(optstring, o->opt) : NULL;
	if (spec == NULL) {
		// The bad letter is already passed, so a caller may carry on with the next letter or word.
		if (a[o->pos] == '\0')
			o->ind++, o->pos = 0;
		return -1;
	}
	if (spec[1] == ':') {
		// The value is the rest of this word, or else the whole next word, even one that begins
		// with a dash.
		if (a[o->pos] != '\0') {
			o->val = a + o->pos;
		} else if (o->ind + 1 < argc) {
			// The index moves onto the value here and past it below, so the next call starts on a
			// fresh word.
			o->val = argv[++o->ind];
		} else {
			o->ind++, o->pos = 0;
			return -1;
		}
		o->ind++, o->pos = 0;
		return 1;
	}
	if (a[o->pos] == '\0')
		o->ind++, o->pos = 0;
	return 1;
}

// --- Statistics structures ---------------------------------------------------

#define F(n, w, what) {#n, w, 1, what}
// An entry covers c consecutive words from w on; F is the same with a count of 1. The field's name
// becomes its printed text through #n.
#define A(n, w, c, what) {#n, w, c, what}
#define COUNT(t) ((int)(sizeof(t) / sizeof((t)[0])))

// Entries have to stay in rising word order, because nf_struct_lines stops at the first one past
// the end of the record. A description that starts with "word" also has an effect: it hides the
// entry in style 1, and "words 24-27" matches as well.
static const struct nf_field ipstat_fields[] = {
	F(ips_total, 0, "packets received"),
	F(ips_badsum, 1, "bad header checksums"),
	F(ips_tooshort, 2, "shorter than the header or total length"),
	F(ips_toosmall, 3, "header could not be made contiguous"),
	F(ips_badhlen, 4, "header length below 20"),
	F(ips_badlen, 5, "total length below the header length"),
	F(ips_fragments, 6, "fragments received"),
	F(ips_fragdropped, 7, "fragments dropped"),
	F(ips_fragtimeout, 8, "fragments timed out"),
	F(ips_forward, 9, "packets forwarded"),
	F(ips_w10, 10, "word 10"),
	F(ips_redirectsent, 11, "redirects sent"),
	F(ips_noproto, 12, "unknown protocol"),
	F(ips_delivered, 13, "packets delivered"),
	F(ips_localout, 14, "packets sent"),
	F(ips_odropped, 15, "sent packets dropped (no buffer)"),
	F(ips_reassembled, 16, "packets reassembled"),
	F(ips_fragmented, 17, "packets fragmented"),
	F(ips_w18, 18, "word 18"),
	F(ips_cantfrag, 19, "could not be fragmented"),
	F(ips_badoptions, 20, "bad options"),
	F(ips_noroute, 21, "no route"),
	F(ips_badvers, 22, "bad version"),
	F(ips_rawout, 23, "raw packets sent"),
	A(ips_w24, 24, 4, "words 24-27"),
	A(ips_opt, 28, 8, "option processing"),
	F(ips_optrate, 36, "options over the rate limit"),
	F(ips_reass, 37, "reassembly drops"),
	F(ips_deadnh, 38, "packets to dead next hops"),
	F(ips_w39, 39, "word 39"),
	F(ips_transport, 40, "transport packets"),
	F(ips_pfe_transit, 41, "forwarding-engine transit packets"),
	F(ips_nhstat, 42, "next-hop statistics packets"),
	F(ips_w43, 43, "word 43"),
	A(ips_ttp, 44, 3, "TTP packets"),
	F(ips_rawin, 47, "raw packets received"),
};

// Each histogram takes 41 words, one per ICMP type from 0 to 40: sent types fill words 3 to 43,
// received ones 49 to 89.
static const struct nf_field icmpstat_fields[] = {
	F(icps_error, 0, "errors generated"),
	F(icps_w1, 1, "word 1"),
	F(icps_oldicmp, 2, "errors not sent about an error"),
	A(icps_outhist, 3, 41, "sent, by type"),
	F(icps_badcode, 44, "bad code"),
	F(icps_tooshort, 45, "too short"),
	F(icps_checksum, 46, "bad checksums"),
	F(icps_badlen, 47, "bad length"),
	F(icps_reflect, 48, "responses sent"),
	A(icps_inhist, 49, 41, "received, by type"),
	F(icps_bmcastecho, 90, "broadcast or multicast echo requests ignored"),
	F(icps_bmcasttstamp, 91, "broadcast or multicast timestamp requests ignored"),
	F(icps_nolocalif, 92, "no local interface"),
	F(icps_noroute, 93, "no route"),
	F(icps_badaddr, 94, "bad address"),
	F(icps_overrate, 95, "over the rate limit"),
	F(icps_hookdrop, 96, "dropped by a hook"),
};

static const struct nf_field udpstat_fields[] = {
	F(udps_ipackets, 0, "datagrams received"),
	F(udps_hdrops, 1, "header too short"),
	F(udps_badsum, 2, "bad checksums"),
	F(udps_w3, 3, "word 3"),
	F(udps_badlen, 4, "bad length"),
	F(udps_noport, 5, "no socket"),
	F(udps_noportbcast, 6, "broadcast or multicast with no socket"),
	F(udps_fullsock, 7, "dropped: socket buffer full"),
	F(udps_w8, 8, "word 8"),
	F(udps_w9, 9, "word 9"),
	F(udps_opackets, 10, "datagrams sent"),
	F(udps_w11, 11, "word 11"),
};

static const struct nf_field tcpstat_fields[] = {
	F(conn_attempts, 0, "connections initiated"),
	F(accepts, 1, "connections accepted"),
	F(connects, 2, "connections established"),
	F(drops, 3, "connections dropped"),
	F(conn_drops, 4, "embryonic connections dropped"),
	F(w5, 5, "word 5"),
	F(closed, 6, "connections closed"),
	F(segs_timed, 7, "segments timed"),
	F(rtt_updated, 8, "round-trip times updated"),
	F(delayed_acks, 9, "delayed acks sent"),
	F(timeout_drops, 10, "connections dropped by retransmit time-out"),
	F(rexmt_timeouts, 11, "retransmit time-outs"),
	F(persist_timeouts, 12, "persist time-outs"),
	F(keep_timeouts, 13, "keepalive time-outs"),
	F(keep_probes, 14, "keepalive probes sent"),
	F(keep_drops, 15, "connections dropped by keepalive"),
	F(snd_total, 16, "packets sent"),
	F(snd_pack, 17, "data packets sent"),
	F(snd_byte, 18, "data bytes sent"),
	F(snd_rexmit_pack, 19, "data packets retransmitted"),
	F(snd_rexmit_byte, 20, "data bytes retransmitted"),
	F(snd_rexmit_bad, 21, "retransmissions found needless"),
	F(snd_acks, 22, "ack-only packets sent"),
	F(snd_probe, 23, "window probes sent"),
	F(snd_urg, 24, "urgent-only packets sent"),
	F(snd_winup, 25, "window updates sent"),
	F(snd_ctrl, 26, "control packets sent"),
	F(rcv_total, 27, "packets received"),
	F(rcv_pack, 28, "packets received in sequence"),
	F(rcv_byte, 29, "bytes received in sequence"),
	F(rcv_bad_sum, 30, "bad checksums"),
	F(rcv_bad_off, 31, "bad header offset"),
	F(rcv_mem_drop, 32, "dropped for lack of memory"),
	F(rcv_short, 33, "too short"),
	F(rcv_dup_pack, 34, "duplicate packets"),
	F(rcv_dup_byte, 35, "duplicate bytes"),
	F(rcv_part_dup_pack, 36, "packets with some duplicate data"),
	F(rcv_part_dup_byte, 37, "duplicate bytes in part-duplicate packets"),
	F(rcv_oo_pack, 38, "out-of-order packets"),
	F(rcv_oo_byte, 39, "out-of-order bytes"),
	F(rcv_pack_after_win, 40, "packets of data after the window"),
	F(rcv_byte_after_win, 41, "bytes after the window"),
	F(rcv_after_close, 42, "packets received after close"),
	F(rcv_win_probe, 43, "window probes received"),
	F(rcv_dup_ack, 44, "duplicate acks"),
	F(rcv_ack_too_much, 45, "acks for unsent data"),
	F(rcv_ack_pack, 46, "ack packets"),
	F(rcv_ack_byte, 47, "bytes acked"),
	F(rcv_win_upd, 48, "window updates received"),
	F(paws_drop, 49, "segments dropped by PAWS"),
	F(pred_ack, 50, "correct ack header predictions"),
	F(pred_dat, 51, "correct data header predictions"),
	F(w52, 52, "word 52"),
	F(cached_rtt, 53, "cached round-trip times set"),
	F(cached_rttvar, 54, "cached round-trip variances set"),
	F(cached_ssthresh, 55, "cached slow-start thresholds set"),
	F(used_rtt, 56, "cached round-trip times used"),
	F(used_rttvar, 57, "cached round-trip variances used"),
	F(used_ssthresh, 58, "cached slow-start thresholds used"),
	F(persist_drops, 59, "connections dropped in persist"),
	F(bad_syn, 60, "bad SYNs"),
	F(mtu_resent, 61, "resends for a smaller MTU"),
	F(listen_drop, 62, "listen queue overflows"),
	F(bad_rst, 63, "ignored resets"),
	F(sc_added, 64, "SYN cache entries added"),
	F(sc_retransmitted, 65, "SYN-ACKs retransmitted"),
	F(sc_dupsyn, 66, "duplicate SYNs"),
	F(sc_dropped, 67, "SYN cache drops"),
	F(sc_completed, 68, "SYN cache completions"),
	F(sc_bucket_overflow, 69, "SYN cache bucket overflows"),
	F(sc_cache_overflow, 70, "SYN cache overflows"),
	F(sc_reset, 71, "SYN cache resets"),
	F(sc_stale, 72, "SYN cache stale entries"),
	F(sc_aborted, 73, "SYN cache aborts"),
	F(sc_bad_ack, 74, "SYN cache bad acks"),
	F(sc_unreach, 75, "SYN cache unreachables"),
	F(sc_zonefail, 76, "SYN cache allocation failures"),
	F(w77, 77, "word 77"),
	F(sc_recv_cookie, 78, "SYN cookies received"),
	F(sc_aborted_listen, 79, "SYN cache aborts of a closed listener"),
	F(w80, 80, "word 80"),
	F(w81, 81, "word 81"),
	F(sack_recovery, 82, "SACK recovery episodes"),
	F(sack_rexmits, 83, "SACK retransmitted segments"),
	F(sack_rexmit_bytes, 84, "SACK retransmitted bytes"),
	F(sack_rcv_blocks, 85, "SACK blocks received"),
	F(sack_send_blocks, 86, "SACK blocks sent"),
	F(sack_sb_overflow, 87, "SACK scoreboard overflows"),
	F(rst_challenge_ack, 88, "challenge acks for resets"),
	F(syn_challenge_ack, 89, "challenge acks for SYNs"),
	F(snd_resets, 90, "resets sent"),
	F(rcv_bcast_drop, 91, "broadcast or multicast segments dropped"),
	F(icmp_no_pcb, 92, "ICMP errors with no connection"),
	F(auth_drop, 93, "segments failing authentication"),
	F(w94, 94, "word 94"),
	F(out_err85, 95, "output errors"),
};

static const struct nf_field igmpstat_fields[] = {
	F(igps_rcv_total, 0, "messages received"),
	F(igps_rcv_tooshort, 1, "too short"),
	F(igps_rcv_badsum, 2, "bad checksums"),
	F(igps_rcv_queries, 3, "queries received"),
	F(igps_rcv_badqueries, 4, "bad queries"),
	F(igps_rcv_reports, 5, "reports received"),
	F(igps_rcv_badreports, 6, "bad reports"),
	F(igps_rcv_ourreports, 7, "reports for our groups"),
	F(igps_snd_reports, 8, "reports sent"),
};

// Counters are mixed with sizes and limits here, so not every value is a running total.
static const struct nf_field mbstat_fields[] = {
	F(m_mbufs, 0, "mbufs in use"),
	F(m_mclusts, 1, "clusters in use"),
	F(m_drain, 2, "protocol drains"),
	F(m_mcfail, 3, "copy failures"),
	F(m_mpfail, 4, "pull-up failures"),
	F(m_msize, 5, "mbuf size"),
	F(m_mclbytes, 6, "cluster size"),
	F(m_minclsize, 7, "least data put in a cluster"),
	F(m_mlen, 8, "data in an mbuf"),
	F(m_mhlen, 9, "data in a packet-header mbuf"),
	F(m_mpfail_clust, 10, "pull-up failures after a cluster"),
	F(m_ether, 11, "Ethernet input dropped for a shortage"),
	F(m_numtypes, 12, "mbuf types"),
	F(sf_iocnt, 13, "send-file reads"),
	F(sf_allocfail, 14, "send-file buffer failures"),
	F(sf_allocwait, 15, "send-file buffer waits"),
	F(m_mbuf_throttle, 16, "mbuf throttle level"),
	F(m_mcl_throttle, 17, "cluster throttle level"),
	F(m_pack_cached, 18, "packets cached"),
	F(m_mbuf_cached, 19, "mbufs cached"),
	F(m_clust_cached, 20, "clusters cached"),
	F(m_cpu_cache_max, 21, "cache limit"),
	F(m_mbuf_drained, 22, "mbuf cache drains"),
	F(m_pack_drained, 23, "packet cache drains"),
};

// Describes a record of two 32-bit words; a struct timeval with 64-bit members would not fit these
// positions.
static const struct nf_field timeval_fields[] = {
	F(tv_sec, 0, "seconds"),
	F(tv_usec, 1, "microseconds"),
};

static const struct nf_field clockinfo_fields[] = {
	F(hz, 0, "clock frequency"),
	F(tick, 1, "microseconds per tick"),
	F(spare, 2, "spare"),
	F(stathz, 3, "statistics clock frequency"),
	F(profhz, 4, "profiling clock frequency"),
};

// The byte size has to agree with the field table: ipstat ends at word 47, hence 48 * 4. Words
// past that size are printed without a name. New entries belong at the end, since nf_proto_structs
// refers to the first five by position.
static const struct nf_struct structs[] = {
	{"ipstat", "ip", ipstat_fields, COUNT(ipstat_fields), 48 * 4},
	{"icmpstat", "icmp", icmpstat_fields, COUNT(icmpstat_fields), 97 * 4},
	{"tcpstat", "tcp", tcpstat_fields, COUNT(tcpstat_fields), 96 * 4},
	{"udpstat", "udp", udpstat_fields, COUNT(udpstat_fields), 12 * 4},
	{"igmpstat", "igmp", igmpstat_fields, COUNT(igmpstat_fields), 9 * 4},
	{"mbstat", "mbufs", mbstat_fields, COUNT(mbstat_fields), 24 * 4},
	{"timeval", "time", timeval_fields, COUNT(timeval_fields), 2 * 4},
	{"clockinfo", "clock", clockinfo_fields, COUNT(clockinfo_fields), 5 * 4},
};

// Only the protocol records are listed; mbstat, timeval and clockinfo are reached by name. The
// NULL lets a caller loop without a count.
const struct nf_struct *const nf_proto_structs[] = {&structs[0], &structs[1], &structs[2],
						    &structs[3], &structs[4], NULL};

// The match is exact and case-sensitive; an unknown name gives NULL.
const struct nf_struct *nf_struct_find(const char *name)
{
	for (int i = 0; i < COUNT(structs); i++)
		if (strcmp(structs[i].name, name) == 0)
			return &structs[i];
	return NULL;
}

// memcpy is used because v need not be aligned for a 32-bit read. The word is taken in host byte
// order, and the caller has to keep w inside the record.
static uint32_t word_at(const void *v, uint32_t w)
{
	uint32_t x;
	memcpy(&x, (const uint8_t *)v + 4 * w, 4);
	return x;
}

// Style 0 prints field names, as in "ips_total: 5"; other styles print a tab, the value and the
// description. The return value is the number of lines passed to out.
int nf_struct_lines(const struct nf_struct *s, const void *v, size_t len, int style, nf_out out,
		    void *arg)
{
	// A trailing partial word is ignored: 10 bytes count as 2 words.
	uint32_t words = (uint32_t)(len / 4);
	int lines = 0;
	char line[1024];   // room for every entry of a 41-word array
	for (int i = 0; i < s->nfields; i++) {
		const struct nf_field *f = &s->fields[i];
		// A record shorter than the table prints the fields it has. Leaving the loop is right only
		// because the tables rise by word.
		if (f->word >= words)
			break;
		// netstat -s leaves out the words the kernel does not write.
		if (style == 1 && strncmp(f->what, "word", 4) == 0)
			continue;
		if (f->count == 1) {
			unsigned x = word_at(v, f->word);
			if (style == 0)
				snprintf(line, sizeof(line), "%s: %u", f->name, x);
			else
				snprintf(line, sizeof(line), "\t%u %s", x, f->what);
			out(arg, line);
			lines++;
			continue;
		}
		// An array takes one line holding its non-zero entries as index:value. Three messages of
		// type 0 and nothing else print as "icps_outhist: 0:3".
		size_t at = (size_t)snprintf(line, sizeof(line), style == 0 ? "%s:" : "\t%s:",
					     style == 0 ? f->name : f->what);
		int any = 0;
		for (uint32_t k = 0; k < f->count && f->word + k < words; k++) {
			unsigned x = word_at(v, f->word + k);
			// An entry needs at most 23 bytes: a space, two numbers of up to ten digits, a colon
			// and the null. Keeping 24 free means no entry is cut and at stays inside line.
			if (x == 0 || at + 24 >= sizeof(line))
				continue;
			at += (size_t)snprintf(line + at, sizeof(line) - at, " %u:%u", k, x);
			any = 1;
		}
		// A dash shows that the array was there but held only zeros.
		if (!any)
			snprintf(line + at, sizeof(line) - at, " -");
		out(arg, line);
		lines++;
	}
	// A record longer than the table still shows its extra words: 200 bytes of ipstat add words 48
	// and 49.
	for (uint32_t w = s->size / 4; w < words; w++) {
		if (style == 0)
			snprintf(line, sizeof(line), "word %u: %u", w, word_at(v, w));
		else
			snprintf(line, sizeof(line), "\t%u word %u", word_at(v, w), w);
		out(arg, line);
		lines++;
	}
	return lines;
}

// --- Interfaces -----------------------------------------------------------------

void nf_ifflags(char *out, size_t n, uint32_t flags)
{
	static const struct {
		uint32_t bit;
		const char *name;
	} names[] = {{0x1, "UP"},	   {0x2, "BROADCAST"}, {0x8, "LOOPBACK"},
		     {0x10, "POINTOPOINT"}, {0x40, "RUNNING"},  {0x100, "PROMISC"},
		     {0x200, "ALLMULTI"},   {0x800, "SIMPLEX"}, {0x8000, "MULTICAST"}};
	// Names come out in table order: 0x8049 gives "<UP,LOOPBACK,RUNNING,MULTICAST>".
	size_t at = (size_t)snprintf(out, n, "<");
	// Bits without a name stay in left and are added as one hex number, so 0x5 gives "<UP,0x4>".
	uint32_t left = flags;
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		if (!(flags & names[i].bit))
			continue;
		left &= ~names[i].bit;
		// snprintf returns the length it wanted, so at can pass n once the text is cut; the size
		// of 0 then stops further writing. The opening bracket makes at 1, so a comma appears only
		// after an earlier item.
		at += (size_t)snprintf(out + at, at < n ? n - at : 0, "%s%s", at > 1 ? "," : "",
				       names[i].name);
	}
	if (left != 0)
		at += (size_t)snprintf(out + at, at < n ? n - at : 0, "%s0x%x", at > 1 ? "," : "",
				       (unsigned)left);
	snprintf(out + at, at < n ? n - at : 0, ">");
}

void nf_if_device(char *out, size_t n, const char *name, unsigned index, uint32_t flags,
		  uint32_t mtu)
{
	// All nine names, their commas and a leftover hex value stay under 100 characters, so this
	// buffer never cuts the flags.
	char f[160];
	nf_ifflags(f, sizeof(f), flags);
	char m[24] = "";
	// An MTU of 0 or of all ones is left off the line.
	if (mtu != 0 && mtu != 0xffffffffu)
		snprintf(m, sizeof(m), " mtu %u", (unsigned)mtu);
	snprintf(out, n, "%s: index %u flags=0x%x%s%s", name, index, (unsigned)flags, f, m);
}

// Numbers are written out because AF_ constants differ between systems: inet6 is 28 here but 10 on
// Linux. Other families give NULL, which the caller must handle.
const char *nf_af_name(int af)
{
	return af == 2 ? "inet" : af == 28 ? "inet6" : af == 38 ? "tnp" : NULL;
}

// Only a four-byte inet address is printed dotted and with its prefix length. Others, including an
// inet address of another length, print as hex without plen.
void nf_if_address(char *out, size_t n, int af, const uint8_t *addr, int addrlen, int plen)
{
	const char *an = nf_af_name(af);
	if (af == 2 && addrlen == 4) {
		char a[16];
		nf_inet(a, sizeof(a), addr);
		snprintf(out, n, "inet %s/%d", a, plen);
		return;
	}
	char hex[2 * 16 + 1] = "";
	// At most 16 bytes are shown, to fit hex. Each step writes two digits and a null that the next
	// step overwrites; with no bytes, hex stays empty.
	int len = addrlen < 16 ? addrlen : 16;
	for (int b = 0; b < len; b++)
		snprintf(hex + 2 * b, 3, "%02x", addr[b]);
	if (an != NULL)
		snprintf(out, n, "%s 0x%s", an, hex);
	else
		snprintf(out, n, "family %d 0x%s", af, hex);
}

void nf_if_counters(char *out, size_t n, const char *dir, uint64_t packets, uint64_t bytes)
{
	snprintf(out, n, "%s packets %llu bytes %llu", dir, (unsigned long long)packets,
		 (unsigned long long)bytes);
}

void nf_if_drop(char *out, size_t n, const char *what, uint64_t count, const char *node)
{
	snprintf(out, n, "%-26s %llu (%s)", what, (unsigned long long)count, node);
}

// --- Routes and neighbours ------------------------------------------------------

void nf_nh_kind(char *out, size_t n, int kind)
{
	// The numbers have gaps (17, 18 and 25 to 27), so the table is searched by value and not
	// indexed. A number not listed prints as, say, "kind 17".
	static const struct {
		int kind;
		const char *name;
	} kinds[] = {{0, "discard"},  {1, "reject"},   {2, "unicast"},	{3, "unilist"},
		     {4, "indexed"},  {5, "indirect"}, {6, "hold"},	{7, "resolve"},
		     {8, "local"},    {9, "receive"},  {10, "multirt"}, {11, "bcast"},
		     {12, "mcast"},   {13, "mgroup"},  {14, "mdiscard"}, {15, "table"},
		     {16, "prohibit"}, {19, "iflist"}, {20, "sample"},	{21, "flood"},
		     {22, "service"}, {23, "mchild"},  {24, "composite"}, {28, "li"},
		     {29, "mirror"}};
	for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++)
		if (kinds[i].kind == kind) {
			snprintf(out, n, "%s", kinds[i].name);
			return;
		}
	snprintf(out, n, "kind %d", kind);
}

// Heading and rows share one format, which keeps the columns in line; a width changed here changes
// both.
#define ROUTE_COLUMNS "%-18s %-9s %-15s %-9s %s"

void nf_route_head(char *out, size_t n)
{
	snprintf(out, n, ROUTE_COLUMNS, "Destination", "Kind", "Gateway", "Netif", "Flags");
}

// The last column joins the kind letter, G for a gateway, H for a /32 and the next-hop index. A
// type 1 host route through a gateway with next hop 5 shows "UGH nh 5".
void nf_route_line(char *out, size_t n, const struct nf_route *r)
{
	char dest[24], kind[16], gw[16] = "-", flags[48];
	char a[16];
	nf_inet(a, sizeof(a), r->prefix);
	// A prefix length of 0 prints as "default" whatever the address bytes hold.
	if (r->plen == 0)
		snprintf(dest, sizeof(dest), "default");
	else
		snprintf(dest, sizeof(dest), "%s/%d", a, r->plen);
	nf_nh_kind(kind, sizeof(kind), r->kind);
	if (r->has_gw)
		nf_inet(gw, sizeof(gw), r->gw);
	// The route's kind letter: U a configured route, P a table's
	// permanent one, I an interface route, C a clone.
	const char *t = r->type == 1 ? "U" : r->type == 5 ? "P" : r->type == 7 ? "I"
		      : r->type == 10 ? "Id" : r->type == 13 || r->type == 14 ? "C" : "";
	size_t at = (size_t)snprintf(flags, sizeof(flags), "%s", t);
	// G: through a gateway (an interface route's "gateway" is the
	// interface's own address or subnet).
	if (r->has_gw && (r->type == 1 || (r->kind >= 2 && r->kind <= 5)))
		at += (size_t)snprintf(flags + at, sizeof(flags) - at, "G");
	if (r->plen == 32)
		at += (size_t)snprintf(flags + at, sizeof(flags) - at, "H");
	snprintf(flags + at, sizeof(flags) - at, " nh %u", (unsigned)r->nh_index);
	snprintf(out, n, ROUTE_COLUMNS, dest, kind, gw,
		 r->ifname != NULL && r->ifname[0] ? r->ifname : "-", flags);
}

// A decimal number the dump printed as an int (a 32-bit one); 0 with
// *end after it, or -1 for no digits or a value past that range, which
// is not a line of the dump. (The runtime's strtol wraps.)
static int dump_int(const char *p, char **end, long *v)
{
	const char *q = p;
	while (*q == ' ' || *q == '\t')
		q++;
	int neg = *q == '-';
	if (*q == '-' || *q == '+')
		q++;
	if (*q < '0' || *q > '9')
		return -1;
	// The magnitude is gathered unsigned with a limit that depends on the sign, as -2147483648 has
	// no positive counterpart in 32 bits.
	unsigned long n = 0, lim = neg ? 2147483648ul : 2147483647ul;
	while (*q >= '0' && *q <= '9') {
		unsigned d = (unsigned)(*q++ - '0');
		// Tests n * 10 + d against the limit without computing it, so nothing can wrap. With n at
		// 214748364 and the digit 8, (lim - 8) / 10 is 214748363 and the value is refused; after a
		// minus sign it is 214748364 and passes.
		if (n > (lim - d) / 10)
			return -1;
		n = n * 10 + d;
	}
	*v = neg ? (long)(0ul - n) : (long)n;
	*end = (char *)q;
	return 0;
}

// Reads "KEY N" at *s (after spaces); 0 or -1.
static int keyed_int(const char **s, const char *key, long *v)
{
	const char *p = *s;
	while (*p == ' ')
		p++;
	size_t kl = strlen(key);
	// The space after the key is required, so "Ref" does not match a longer word. *s moves on only
	// when the number was read too, so a failure leaves it in place.
	if (strncmp(p, key, kl) != 0 || p[kl] != ' ')
		return -1;
	p += kl + 1;
	char *end;
	if (dump_int(p, &end, v) != 0)
		return -1;
	*s = end;
	return 0;
}

// Reads one line in a fixed order: address, Expire, Ref, Retry, interface index, then the
// link-level address after its length in brackets. Any departure gives -1, and e may then be
// partly filled. A line ending in "L2[0]" is valid and leaves mac all zero.
int nf_arp_parse(const char *line, struct nf_arp *e)
{
	memset(e, 0, sizeof(*e));
	if (strncmp(line, "Addr ", 5) != 0)
		return -1;
	const char *p = line + 5;
	char a[16];
	size_t i = 0;
	// Stops after 15 characters, the longest dotted address. A longer word leaves p in its middle,
	// where the match for Expire then fails.
	while (*p != ' ' && *p != '\0' && i + 1 < sizeof(a))
		a[i++] = *p++;
	a[i] = '\0';
	if (nf_parse_inet(a, e->addr) != 0)
		return -1;
	long expire, ref, retry, ifl;
	// Ref and Retry are read only to step over them; their values are not kept.
	if (keyed_int(&p, "Expire", &expire) || keyed_int(&p, "Ref", &ref) ||
	    keyed_int(&p, "Retry", &retry))
		return -1;
	while (*p == ' ')
		p++;
	if (strncmp(p, "l2 ifl ", 7) != 0)
		return -1;
	p += 7;
	char *end;
	if (dump_int(p, &end, &ifl) != 0 || strncmp(end, " L2[", 4) != 0)
		return -1;
	p = end + 4;
	long l2;
	if (dump_int(p, &end, &l2) != 0 || *end != ']')
		return -1;
	p = end + 1;
	// The dump counts in tenths of a second, rounded up here; one overdue
	// shows as 0.
	e->expire = expire > 0 ? (int)(expire / 10 + (expire % 10 != 0)) : 0;
	e->ifl_index = (uint32_t)ifl;
	e->l2len = (int)l2;
	// No more than six bytes are stored, though l2len keeps the full count. Each byte, the last
	// included, must be followed by a colon, as in "0:1a:".
	for (int k = 0; k < 6 && k < l2; k++) {
		unsigned long b = strtoul(p, &end, 16);
		if (end == p || b > 255 || *end != ':')
			return -1;
		e->mac[k] = (uint8_t)b;
		p = end + 1;
	}
	return 0;
}

// A negative expire means a permanent entry. nf_arp_parse stores only 0 or more, so that mark has
// to come from another source of entries.
void nf_arp_line(char *out, size_t n, const struct nf_arp *e, const char *ifname)
{
	char a[16], mac[24];
	nf_inet(a, sizeof(a), e->addr);
	// With fewer than six bytes there is no full hardware address, so the entry shows as
	// incomplete.
	if (e->l2len >= 6)
		nf_mac(mac, sizeof(mac), e->mac, 6);
	else
		snprintf(mac, sizeof(mac), "(incomplete)");
	// The interface name is preferred, then the index; with neither, the place is left out.
	char where[32] = "";
	if (ifname != NULL && ifname[0] != '\0')
		snprintf(where, sizeof(where), " on %s", ifname);
	else if (e->ifl_index != 0)
		snprintf(where, sizeof(where), " on index %u", (unsigned)e->ifl_index);
	if (e->expire < 0)
		snprintf(out, n, "%s at %s%s permanent", a, mac, where);
	else
		snprintf(out, n, "%s at %s%s expires in %d s", a, mac, where, e->expire);
}

// --- Sockets -----------------------------------------------------------------------

void nf_tcp_state(char *out, size_t n, int state)
{
	// The state number is the index, so the order is part of the record format. Numbers outside
	// the table print as they are.
	static const char *const names[] = {"CLOSED",	   "LISTEN",	 "SYN_SENT",   "SYN_RCVD",
					    "ESTABLISHED", "CLOSE_WAIT", "FIN_WAIT_1", "CLOSING",
					    "LAST_ACK",	   "FIN_WAIT_2", "TIME_WAIT"};
	if (state >= 0 && state < (int)(sizeof(names) / sizeof(names[0])))
		snprintf(out, n, "%s", names[state]);
	else
		snprintf(out, n, "%d", state);
}

// Places in the exported records: the connection block's image (its
// ports and addresses) after the record's length word, the TCP block's
// state, and each socket's buffer byte counts.
enum {
	// Offsets are in bytes and count the length word. The sums are the start of a block plus a
	// place inside it: both queue counts lie 48 and 76 bytes into a block that starts at 632, 264
	// or 664.
	PCB_FPORT = 44, PCB_LPORT = 46, PCB_FADDR = 60, PCB_LADDR = 76,
	XT_LEN = 748, XT_STATE = 264 + 36, XT_RCV = 632 + 48, XT_SND = 632 + 76,
	XI_LEN = 380, XI_RCV = 264 + 48, XI_SND = 264 + 76,
	XU_LEN = 780, XU_ADDR = 152, XU_RCV = 664 + 48, XU_SND = 664 + 76,
};

// Kinds other than TCP and local, such as UDP and raw, share the XI layout.
size_t nf_pcb_len(int kind)
{
	return kind == NF_PCB_TCP ? XT_LEN : kind == NF_PCB_LOCAL ? XU_LEN : XI_LEN;
}

static uint16_t be16_at(const uint8_t *p)
{
	return (uint16_t)(p[0] << 8 | p[1]);
}

// Decodes one exported record. Its own length word must equal the size expected for the kind, so a
// record with another layout gives -1 and is not read at wrong offsets.
int nf_pcb_record(int kind, const uint8_t *rec, size_t len, struct nf_sock *s)
{
	memset(s, 0, sizeof(*s));
	size_t want = nf_pcb_len(kind);
	uint32_t reclen;
	if (len < want)
		return -1;
	memcpy(&reclen, rec, 4);
	if (reclen != want)
		return -1;
	// -1 says there is no TCP state; nf_sock_line then leaves that column blank.
	s->state = -1;
	if (kind == NF_PCB_LOCAL) {
		s->proto = "local";
		// A bound sockaddr_un: length, family, then the path.
		const uint8_t *sun = rec + XU_ADDR;
		// The path points into rec and is not copied, so rec has to outlive s. The first two bytes
		// are length and family, so a length of 2 or less means no path; "" is stored then,
		// because a non-null path is what marks a local socket.
		s->path = sun[0] > 2 ? (const char *)sun + 2 : "";
		memcpy(&s->rq, rec + XU_RCV, 4);
		memcpy(&s->sq, rec + XU_SND, 4);
		return 0;
	}
	s->proto = kind == NF_PCB_TCP ? "tcp" : kind == NF_PCB_UDP ? "udp" : "raw";
	// Ports are in network byte order and are converted, while the queue counts and the TCP state
	// are copied in host order.
	s->fport = be16_at(rec + PCB_FPORT);
	s->lport = be16_at(rec + PCB_LPORT);
	memcpy(s->faddr, rec + PCB_FADDR, 4);
	memcpy(s->laddr, rec + PCB_LADDR, 4);
	if (kind == NF_PCB_TCP) {
		int32_t st;
		memcpy(&st, rec + XT_STATE, 4);
		s->state = st;
		memcpy(&s->rq, rec + XT_RCV, 4);
		memcpy(&s->sq, rec + XT_SND, 4);
	} else {
		memcpy(&s->rq, rec + XI_RCV, 4);
		memcpy(&s->sq, rec + XI_SND, 4);
	}
	return 0;
}

#define SOCK_COLUMNS "%-5s %6s %6s  %-21s %-21s %s"

void nf_sock_head(char *out, size_t n)
{
	snprintf(out, n, SOCK_COLUMNS, "Proto", "Recv-Q", "Send-Q", "Local Address",
		 "Foreign Address", "State");
}

// A zero address or port means any and prints as a star: port 22 on every address is "*.22", and
// an unconnected peer is "*.*".
static void endpoint(char *out, size_t n, const uint8_t a[4], uint16_t port)
{
	char ip[16];
	if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0)
		snprintf(ip, sizeof(ip), "*");
	else
		nf_inet(ip, sizeof(ip), a);
	if (port == 0)
		snprintf(out, n, "%s.*", ip);
	else
		snprintf(out, n, "%s.%u", ip, port);
}

void nf_sock_line(char *out, size_t n, const struct nf_sock *s)
{
	char l[32], f[32], st[16] = "";
	// The counts are turned into text first because the shared column format takes strings only,
	// which the heading needs as well.
	char rq[12], sq[12];
	snprintf(rq, sizeof(rq), "%u", (unsigned)s->rq);
	snprintf(sq, sizeof(sq), "%u", (unsigned)s->sq);
	// A non-null path selects the local form, with the path in the address column and no peer or
	// state.
	if (s->path != NULL) {
		snprintf(out, n, SOCK_COLUMNS, s->proto, rq, sq, s->path[0] ? s->path : "(unnamed)",
			 "", "");
		return;
	}
	endpoint(l, sizeof(l), s->laddr, s->lport);
	endpoint(f, sizeof(f), s->faddr, s->fport);
	if (s->state >= 0)
		nf_tcp_state(st, sizeof(st), s->state);
	snprintf(out, n, SOCK_COLUMNS, s->proto, rq, sq, l, f, st);
}

// --- ping ----------------------------------------------------------------------------

static const char ping_usage[] =
	"usage: ping [-q] [-c count] [-i interval_ms] [-s size] [-t timeout_s] [-W wait_ms] host";

// Returns 0 with o filled in, or 2 with a message in err, the same number nf_ping_status gives for
// an error. o->host and the option values point into argv.
int nf_ping_args(int argc, char *const argv[], struct nf_ping_opts *o, char *err, size_t errlen)
{
	memset(o, 0, sizeof(*o));
	// Defaults are set before parsing. count and timeout_s stay 0, which can only mean "not
	// given", as both options demand at least 1.
	o->interval_ms = 1000;
	o->size = 56;
	o->wait_ms = 2000;
	struct nf_opts g = {1, 0, 0, NULL};
	int r;
	while ((r = nf_getopt(&g, argc, argv, "c:i:s:t:W:q")) != 0) {
		if (r < 0) {
			// strchr also finds the string's closing null, hence the extra test of g.opt. A known
			// letter here means that its value was missing.
			snprintf(err, errlen, "ping: %s -%c\n%s",
				 strchr("cistW", g.opt) && g.opt ? "option needs a value:"
								 : "unknown option",
				 g.opt, ping_usage);
			return 2;
		}
		// v stays null for -q, which has no number to check.
		long *v = NULL, min = 0, max = 0;
		const char *what = "";
		switch (g.opt) {
		case 'c': v = &o->count, min = 1, max = 1000000, what = "count"; break;
		case 'i': v = &o->interval_ms, min = 1, max = 3600000, what = "interval"; break;
		// 65507 is the largest IPv4 packet, 65535, less 20 bytes of IP header and 8 of ICMP
		// header.
		case 's': v = &o->size, min = 0, max = 65507, what = "size"; break;
		case 't': v = &o->timeout_s, min = 1, max = 86400, what = "timeout"; break;
		case 'W': v = &o->wait_ms, min = 1, max = 3600000, what = "wait"; break;
		case 'q': o->quiet = 1; break;
		}
		if (v != NULL && nf_number(g.val, min, max, v) != 0) {
			snprintf(err, errlen, "ping: bad %s '%s' (%ld to %ld)", what, g.val, min, max);
			return 2;
		}
	}
	// Exactly one operand must remain: none gets the usage text, more than one the shorter
	// message.
	if (g.ind != argc - 1) {
		snprintf(err, errlen, "%s", g.ind >= argc ? ping_usage : "ping: one host only");
		return 2;
	}
	o->host = argv[g.ind];
	// The parsed bytes are dropped; the call only checks the text, and o->host keeps it for the
	// caller.
	uint8_t a[4];
	if (nf_parse_inet(o->host, a) != 0) {
		snprintf(err, errlen, "ping: %s: not an IPv4 address (names are not looked up)",
			 o->host);
		return 2;
	}
	return 0;
}

void nf_ping_summary(const char *host, long sent, long received, long timed, uint64_t min_us,
		     uint64_t sum_us, uint64_t max_us, nf_out out, void *arg)
{
	char line[160];
	snprintf(line, sizeof(line), "--- %s ping statistics ---", host);
	out(arg, line);
	// Duplicate replies can lift received above sent; the cap keeps the loss from going negative.
	// With 3 sent and 2 received, the loss is 100 / 3, shown as 33%.
	long got = received < sent ? received : sent;
	long loss = sent > 0 ? (sent - got) * 100 / sent : 0;
	snprintf(line, sizeof(line), "%ld packets transmitted, %ld received, %ld%% packet loss", sent,
		 received, loss);
	out(arg, line);
	// timed counts the replies that carried a time. Without one there is no average, and the
	// division would be by zero.
	if (timed > 0) {
		char a[24], b[24], c[24];
		nf_ms(a, sizeof(a), min_us);
		nf_ms(b, sizeof(b), sum_us / (uint64_t)timed);
		nf_ms(c, sizeof(c), max_us);
		snprintf(line, sizeof(line), "round-trip min/avg/max = %s/%s/%s ms", a, b, c);
		out(arg, line);
	}
}

// An error outranks any replies; otherwise one reply is enough for 0, and none gives 1.
int nf_ping_status(long sent, long received, int error)
{
	if (error)
		return 2;
	return sent > 0 && received > 0 ? 0 : 1;
}

static const char *icmp_error(int type, int code)
{
	// The code is the index into the texts; codes past the table get the general wording.
	if (type == 3) {
		static const char *const unreach[] = {
			"Destination net unreachable",	    "Destination host unreachable",
			"Destination protocol unreachable", "Destination port unreachable",
			"Fragmentation needed",		    "Source route failed"};
		return code >= 0 && code < 6 ? unreach[code] : "Destination unreachable";
	}
	if (type == 11)
		return "Time to live exceeded";
	if (type == 12)
		return "Parameter problem";
	if (type == 5)
		return "Redirect";
	// NULL marks a type that is not one of these errors, and nf_ping_parse then ignores the
	// packet.
	return NULL;
}

// Expects a packet that starts at its IPv4 header. Returns 1 for an echo reply to id, 2 for an
// ICMP error about a request with that id, and 0 for anything else. After 0, r may already hold
// the sender's address, so only a non-zero result makes it usable.
int nf_ping_parse(const uint8_t *p, size_t n, uint16_t id, struct nf_ping_reply *r)
{
	memset(r, 0, sizeof(*r));
	if (n < 20 || (p[0] >> 4) != 4)
		return 0;
	// The header length is counted in 4-byte words: 5 means 20 bytes, and options make it longer.
	// It must be checked before ICMP fields are read at that offset.
	size_t hl = (size_t)(p[0] & 0xf) * 4;
	if (hl < 20 || n < hl + 8 || p[9] != 1)
		return 0;
	const uint8_t *icmp = p + hl;
	size_t len = n - hl;
	memcpy(r->from, p + 12, 4);
	if (icmp[0] == 0) {
		// Replies meant for another ping can arrive as well; the identifier tells them apart.
		if ((uint16_t)(icmp[4] << 8 | icmp[5]) != id)
			return 0;
		r->kind = 1;
		r->seq = (uint16_t)(icmp[6] << 8 | icmp[7]);
		r->ttl = p[8];
		r->len = (int)len;
		// The send time takes the first 8 data bytes after the 8-byte ICMP header. A smaller ping
		// has no room for it, so has_time stays 0 and the reply cannot be timed.
		if (len >= 16) {
			memcpy(&r->sent_us, icmp + 8, 8);
			r->has_time = 1;
		}
		return r->kind;
	}
	const char *what = icmp_error(icmp[0], icmp[1]);
	// The quoted request: its IP header (ICMP), then our echo header.
	if (what == NULL || len < 8 + 20 + 8)
		return 0;
	const uint8_t *q = icmp + 8;
	// The quoted header may carry options too, so the length is tested again with its real size;
	// the earlier test allowed for only 20 bytes.
	size_t qhl = (size_t)(q[0] & 0xf) * 4;
	if ((q[0] >> 4) != 4 || qhl < 20 || len < 8 + qhl + 8 || q[9] != 1)
		return 0;
	const uint8_t *qe = q + qhl;
	// The quoted packet must be an echo request (type 8) with our identifier, and the sequence
	// number is taken from it, not from the error's own header.
	if (qe[0] != 8 || (uint16_t)(qe[4] << 8 | qe[5]) != id)
		return 0;
	r->kind = 2;
	r->seq = (uint16_t)(qe[6] << 8 | qe[7]);
	r->what = what;
	r->len = (int)len;
	return r->kind;
}

// Internet checksum: the ones' complement of the sum of big-endian 16-bit words. The checksum
// field must be zero while computing; run over data with the field filled in, the result is 0.
uint16_t nf_cksum(const void *p, size_t len)
{
	const uint8_t *b = (const uint8_t *)p;
	uint32_t sum = 0;
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)(b[i] << 8 | b[i + 1]);
	// An odd last byte counts as the high half of a word padded with zero.
	if (len & 1)
		sum += (uint32_t)b[len - 1] << 8;
	// Carries are added back into the low 16 bits, and the loop repeats because that can carry
	// again: 0x1ffff gives 0x10000, then 1.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	uint16_t r = (uint16_t)~sum;
	// In network order, as it is stored.
	return (uint16_t)(r >> 8 | r << 8);
}

// --- nc ---------------------------------------------------------------------------------

static const char nc_usage[] =
	"usage: nc [-u] [-t] [-w secs] [-f file | -n bytes] [-o file] host port\n"
	"       nc -l [-u] [-t] [-w secs] [-f file | -n bytes] [-o file] [address] port";

// Returns 0 with o filled in, or 2 with a message in err. Host and file names point into argv and
// are not copied.
int nf_nc_args(int argc, char *const argv[], struct nf_nc_opts *o, char *err, size_t errlen)
{
	memset(o, 0, sizeof(*o));
	struct nf_opts g = {1, 0, 0, NULL};
	int r;
	while ((r = nf_getopt(&g, argc, argv, "lutw:f:n:o:")) != 0) {
		if (r < 0) {
			snprintf(err, errlen, "nc: %s -%c\n%s",
				 strchr("wfno", g.opt) && g.opt ? "option needs a value:"
								: "unknown option",
				 g.opt, nc_usage);
			return 2;
		}
		switch (g.opt) {
		case 'l': o->listen = 1; break;
		case 'u': o->udp = 1; break;
		case 't': o->timing = 1; break;
		case 'f': o->send_file = g.val; break;
		case 'o': o->out_file = g.val; break;
		case 'w':
			// The lower limit of 1 leaves 0 in wait_s to mean that -w was not given.
			if (nf_number(g.val, 1, 86400, &o->wait_s) != 0) {
				snprintf(err, errlen, "nc: bad wait '%s' (1 to 86400 s)", g.val);
				return 2;
			}
			break;
		case 'n':
			if (nf_number(g.val, 1, 0x7fffffffL, &o->count) != 0) {
				snprintf(err, errlen, "nc: bad byte count '%s'", g.val);
				return 2;
			}
			break;
		}
	}
	// Testing count against 0 detects -n, since that option refuses 0.
	if (o->send_file != NULL && o->count != 0) {
		snprintf(err, errlen, "nc: -f and -n both say what to send; give one\n%s", nc_usage);
		return 2;
	}
	int left = argc - g.ind;
	// Connecting needs host and port; listening needs only the port, and o->host stays NULL when
	// no address is given.
	if (left < 1 || left > 2 || (!o->listen && left != 2)) {
		snprintf(err, errlen, "%s", nc_usage);
		return 2;
	}
	if (left == 2)
		o->host = argv[g.ind];
	uint8_t a[4];
	if (o->host != NULL && nf_parse_inet(o->host, a) != 0) {
		snprintf(err, errlen, "nc: %s: not an IPv4 address (names are not looked up)",
			 o->host);
		return 2;
	}
	// The port is the last word in both forms, so it is taken from the end of argv.
	if (nf_number(argv[argc - 1], 1, 65535, &o->port) != 0) {
		snprintf(err, errlen, "nc: bad port '%s' (1 to 65535)", argv[argc - 1]);
		return 2;
	}
	return 0;
}

// With no time elapsed the rate is 0, which avoids dividing by zero. Multiplying first keeps the
// fraction: 1500 bytes in 500000 us give "0.500000 s, 3000 bytes/s".
void nf_nc_rate_line(char *out, size_t n, uint64_t bytes, uint64_t usec)
{
	uint64_t rate = usec > 0 ? bytes * 1000000u / usec : 0;
	snprintf(out, n, "nc: %llu bytes in %llu.%06u s, %llu bytes/s", (unsigned long long)bytes,
		 (unsigned long long)(usec / 1000000u), (unsigned)(usec % 1000000u),
		 (unsigned long long)rate);
}
