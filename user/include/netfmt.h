// What the network tools (ifconfig, netstat, arp, ping, nc, sysctl)
// share: their argument parsing and the text they print. No system calls
// here: the host tests drive it as it is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each formatter hands its text over one line at a time (no newline).
typedef void (*nf_out)(void *arg, const char *line);

// "a.b.c.d" from four bytes in network order.
void nf_inet(char *out, size_t n, const uint8_t a[4]);
// "a.b.c.d" into a; 0, or -1 when s is not a dotted quad.
int nf_parse_inet(const char *s, uint8_t a[4]);
// "a.b.c.d/len" (len 0-32) into a and *plen; 0 or -1. Without "/len",
// *plen is 32.
int nf_parse_prefix(const char *s, uint8_t a[4], int *plen);
// "xx:xx:..." of len bytes.
void nf_mac(char *out, size_t n, const uint8_t *m, int len);
// A decimal number in [min, max] into *v; 0 or -1.
int nf_number(const char *s, long min, long max, long *v);
// Microseconds as "S.mmm" milliseconds ("1.234" for 1234 us).
void nf_ms(char *out, size_t n, uint64_t us);

// --- Options -----------------------------------------------------------------

// One option parser for every tool: optstring as getopt takes it ("c:v":
// -c takes a value, -v none). Fills *opt and *val for each option and
// returns 1, 0 at the first operand (index in *ind) or "--", -1 on an
// unknown option or one lacking its value (*opt is the letter).
struct nf_opts {
	int ind;        // next argument (start at 1)
	int pos;        // within a group of letters
	int opt;
	const char *val;
};
int nf_getopt(struct nf_opts *o, int argc, char *const argv[], const char *optstring);

// --- Statistics structures (sysctl "S,NAME" nodes, netstat -s) --------------

// A word (count 1) or an array of count words of a structure of 32-bit
// counters.
struct nf_field {
	const char *name;
	uint16_t word, count;
	const char *what;
};
struct nf_struct {
	const char *name;       // as in the node's format "S,NAME"
	const char *title;      // netstat -s heading
	const struct nf_field *fields;
	int nfields;
	uint32_t size;          // bytes the table describes
};
// The structure of that name, or NULL.
const struct nf_struct *nf_struct_find(const char *name);
// The structures netstat -s prints, in its order (NULL-terminated).
extern const struct nf_struct *const nf_proto_structs[];
// Its fields from len bytes at v, one line each: "name: value" (style 0,
// sysctl) or "\tvalue what" (style 1, netstat -s). An array prints its
// nonzero entries "index:value" on one line (none: "-"); words past the
// table (a newer kernel's) print as "word N"; netstat -s leaves out the
// unwritten words the table names "word N". Returns the lines written.
int nf_struct_lines(const struct nf_struct *s, const void *v, size_t len, int style, nf_out out,
		    void *arg);

// --- Interfaces ---------------------------------------------------------------

// "<UP,BROADCAST,...>" of the interface flags SIOCGIFFLAGS answers.
void nf_ifflags(char *out, size_t n, uint32_t flags);

// ifconfig's lines: "NAME: index N flags=0xF<...>[ mtu M]" (no MTU when
// 0 or all ones: the loopback's), an address "inet a.b.c.d/len" (another
// family's as "NAME 0xBYTES", an unnamed one "family N 0xBYTES"), the
// counters "RX packets P bytes B", a drop counter "WHAT  N (NODE)".
// An address family's name ("inet", "inet6", "tnp"), or NULL.
const char *nf_af_name(int af);
void nf_if_device(char *out, size_t n, const char *name, unsigned index, uint32_t flags,
		  uint32_t mtu);
void nf_if_address(char *out, size_t n, int af, const uint8_t *addr, int addrlen, int plen);
void nf_if_counters(char *out, size_t n, const char *dir, uint64_t packets, uint64_t bytes);
void nf_if_drop(char *out, size_t n, const char *what, uint64_t count, const char *node);

// --- Routes and neighbours ----------------------------------------------------

// A next-hop kind's name ("unicast", "discard", ...) or "kind N".
void nf_nh_kind(char *out, size_t n, int kind);
// One line of netstat -r: prefix, next-hop kind, gateway ("-" none),
// interface ("-" none), flags. Columns as nf_route_head.
struct nf_route {
	uint8_t prefix[4];
	int plen;
	int kind;           // next-hop kind
	uint32_t nh_index;
	int has_gw;
	uint8_t gw[4];
	const char *ifname; // NULL or "": none
	uint32_t flags;     // route flags
	int type;           // route type
};
void nf_route_head(char *out, size_t n);
void nf_route_line(char *out, size_t n, const struct nf_route *r);

// An ARP entry as the kernel's "net.link.ether.inet.arp_dump" lists it.
struct nf_arp {
	uint8_t addr[4];
	int expire;          // seconds left, rounded up; -1 for a permanent entry
	uint32_t ifl_index;
	int l2len;           // bytes of the rewrite (0: unresolved)
	uint8_t mac[6];      // the neighbour's (the rewrite's first six bytes)
};
// One "Addr ..." line of the dump into e; 0, or -1 for other lines.
int nf_arp_parse(const char *line, struct nf_arp *e);
// "a.b.c.d at xx:xx:xx:xx:xx:xx on IF expires in N s" ("(incomplete)";
// "permanent" in place of the time left).
void nf_arp_line(char *out, size_t n, const struct nf_arp *e, const char *ifname);

// --- Sockets --------------------------------------------------------------------

// TCP state names ("ESTABLISHED"), or the number.
void nf_tcp_state(char *out, size_t n, int state);
struct nf_sock {
	const char *proto;   // "tcp", "udp", "raw", "local"
	uint8_t laddr[4], faddr[4];
	uint16_t lport, fport;  // host order
	int state;           // TCP state, -1 none
	uint32_t rq, sq;     // bytes queued to receive and send
	const char *path;    // local sockets: the bound path, or NULL
};
// One record of a protocol's "pcblist" node into s (proto and path point
// into the record or at constant text); 0, or -1 when the record is not of
// the kind's length. The lists frame their records with a 24-byte head and
// tail.
enum { NF_PCB_TCP, NF_PCB_UDP, NF_PCB_RAW, NF_PCB_LOCAL };
#define NF_PCB_FRAME 24
size_t nf_pcb_len(int kind);
int nf_pcb_record(int kind, const uint8_t *rec, size_t len, struct nf_sock *s);
void nf_sock_head(char *out, size_t n);
void nf_sock_line(char *out, size_t n, const struct nf_sock *s);

// --- ping -----------------------------------------------------------------------

struct nf_ping_opts {
	long count;          // 0: until interrupted
	long interval_ms;    // between requests (default 1000)
	long size;           // data bytes (default 56)
	long timeout_s;      // 0: none; the whole run's limit
	long wait_ms;        // a reply's last chance after the last request (default 2000)
	int quiet;
	const char *host;
};
// 0 and the options, or 2 with a message in err (the usage for an
// unknown option).
int nf_ping_args(int argc, char *const argv[], struct nf_ping_opts *o, char *err, size_t errlen);
// The closing lines: "--- HOST ping statistics ---", "N packets
// transmitted, M received, P% packet loss", and (when T > 0 of the replies
// were timed) "round-trip min/avg/max = a/b/c ms".
void nf_ping_summary(const char *host, long sent, long received, long timed, uint64_t min_us,
		     uint64_t sum_us, uint64_t max_us, nf_out out, void *arg);
// The exit status: 0 some reply came, 1 none came, 2 an error stopped it.
int nf_ping_status(long sent, long received, int error);
// One datagram a raw ICMP socket read (IP header first), for the echo
// requests of identifier id: an echo reply to us (kind 1: its sequence,
// TTL, ICMP length and the send time the request carried), an ICMP error
// quoting one of our requests (kind 2: the quoted sequence and what), or
// anything else (kind 0). The datagram is the network's: every length is
// checked against n.
struct nf_ping_reply {
	int kind;
	uint8_t from[4];
	uint16_t seq;
	uint8_t ttl;
	int len;             // ICMP bytes
	int has_time;
	uint64_t sent_us;
	const char *what;    // kind 2: "Destination host unreachable", ...
};
int nf_ping_parse(const uint8_t *p, size_t n, uint16_t id, struct nf_ping_reply *r);
// The Internet checksum of len bytes.
uint16_t nf_cksum(const void *p, size_t len);

// --- nc ---------------------------------------------------------------------------

struct nf_nc_opts {
	int listen;          // -l: wait for one peer
	int udp;             // -u
	int timing;          // -t: print the transfer line at the end
	long count;          // -n BYTES: send that many bytes of a pattern (bulk)
	long wait_s;         // -w S: give up after S seconds idle (0: never)
	const char *send_file;  // -f FILE: send it, then end the sending side
	const char *out_file;   // -o FILE: what is received goes there
	const char *host;    // connect: host; listen: local address (NULL any)
	long port;
};
int nf_nc_args(int argc, char *const argv[], struct nf_nc_opts *o, char *err, size_t errlen);
// The transfer line (stable: benchmarks read it):
// "nc: BYTES bytes in S.UUUUUU s, RATE bytes/s"
void nf_nc_rate_line(char *out, size_t n, uint64_t bytes, uint64_t usec);

#ifdef __cplusplus
}
#endif
