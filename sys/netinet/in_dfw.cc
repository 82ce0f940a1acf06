// IPv4 side of the firewall filters: the packet summary and the four key
// layouts, the hooks the interpreter calls, the packet tags a term sets and
// the reject answers.

#include "net/filter/dfw.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/lookup/itable32.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// Runs a firewall filter over one IPv4 packet and turns its verdict into an action. build_summary
// gathers the header fields into a fixed 35-byte record, and build_key rearranges them into the
// layout of the filter's chip version. in_dfw_match hands both to dfw_match, whose callbacks for
// policing and logging work from the summary alone. It then writes the marks the filter chose, and
// passes the packet, names a routing instance or refuses it. A result of 0 means the packet may go
// on.
#define PACKET_TAG_REPORT 35
#define PACKET_TAG_FC 62
#define IN_SUMMARY_LEN 35

extern "C" {
// The default forwarding class of locally sent traffic (class of service).
extern uint32_t lt_output_fc __attribute__((weak));
// Packet capture (absent from the host library).
void bpf_ifdmtap(ifd_t *ifd, struct mbuf *m, int dir) __attribute__((weak));
}

namespace {

// Writes the low 16 bits in network order; higher bits are dropped.
inline void put16(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 8);
	p[1] = uint8_t(v);
}

// Bytes of the packet at off, zero past its end.
void read_packet(const mbuf *m, int off, int len, uint8_t *out)
{
	// Clearing first lets callers parse a truncated packet without a length check, since missing
	// bytes read as zero.
	memset(out, 0, size_t(len));
	for (; m != nullptr && len > 0; m = m->m_next) {
		// Whole mbufs before the offset are skipped. After the first copy off is 0, so a field
		// split across mbufs is joined from the start of the next one.
		if (off >= m->m_len) {
			off -= m->m_len;
			continue;
		}
		int n = m->m_len - off < len ? m->m_len - off : len;
		memcpy(out, mtod(m, const uint8_t *) + off, size_t(n));
		out += n;
		len -= n;
		off = 0;
	}
}

// The summary's byte positions are shared with in_dfw_police and in_dfw_alert, so moving a field
// means changing those and the four key layouts as well.
struct in_pkt {
	uint8_t sum[IN_SUMMARY_LEN];
	uint32_t index;   // receiving interface, host order
	uint32_t fc;
	int hlen;
	bool opt;
};

uint8_t input_class(const iff *ifp, int dir)
{
	// Only direction 0 with a known interface has a class; otherwise the byte stays 0.
	if (dir != 0 || ifp == nullptr)
		return 0;
	int n = in_filter_count(ifp);
	uint8_t kind;
	uint32_t v = n >= 1 && n <= 32 ? in_filter_at(ifp, 0, &kind) : 0;
	// The first filter entry counts only if its kind is 7. kind is written by in_filter_at, so the
	// count is tested again before it is read.
	return n >= 1 && n <= 32 && kind == 7 ? uint8_t(v) : 0;
}

// The summary; false when the header is not IPv4.
bool build_summary(mbuf *m, const iff *ifp, int dir, in_pkt &p)
{
	uint8_t ip[20];
	read_packet(m, 0, 20, ip);
	if ((ip[0] >> 4) != 4) {
		kern_log(LOG_ERR, "%s: invalid IP version %d\n", "in_dfw_match", ip[0] >> 4);
		return false;
	}
	uint8_t *s = p.sum;
	memset(s, 0, sizeof p.sum);
	// The low four bits count 32-bit words: 0x45 gives 20 bytes and no options, 0x46 gives 24
	// bytes and sets opt.
	p.hlen = (ip[0] & 0xf) * 4;
	p.opt = p.hlen > 20;
	s[1] = input_class(ifp, dir);
	put16(s + 4, uint32_t(m->m_pkthdr.len));
	s[7] = p.opt ? 0x80 : 0;
	p.index = m->m_pkthdr.rcvif;
	s[8] = uint8_t(p.index >> 24), s[9] = uint8_t(p.index >> 16);
	s[10] = uint8_t(p.index >> 8), s[11] = uint8_t(p.index);
	memcpy(s + 12, ip + 16, 4);
	memcpy(s + 16, ip + 12, 4);
	s[20] = ip[9];
	s[29] = ip[1];
	s[30] = ip[8];
	memcpy(s + 31, ip + 6, 2);
	// Only the 13 offset bits count. A first fragment with the more-fragments bit set still has
	// offset 0 and carries the transport header; later ones hold payload there, so their port and
	// flag bytes stay zero.
	bool later_fragment = ((ip[6] & 0x1f) | ip[7]) != 0;
	if (!later_fragment) {
		uint8_t th[14];
		read_packet(m, p.hlen, 14, th);
		// Four bytes serve as source and destination port for TCP and UDP, and begin with type and
		// code for ICMP. Byte 13, the TCP flags, is copied whatever the protocol.
		memcpy(s + 21, th, 4);
		s[33] = th[13];
	} else {
		p.hlen = 20;
	}
	s[34] = uint8_t((m->m_flags >> 11) & 0x7f);
	// A class already tagged on the packet wins. Without a usable tag the default applies, and the
	// weak symbol's address is tested because it may not be linked in.
	m_tag *t = m_tag_locate(m, 0, PACKET_TAG_FC, nullptr);
	if (t != nullptr && t->m_tag_len >= 4)
		memcpy(&p.fc, t + 1, 4);
	else
		p.fc = &lt_output_fc != nullptr ? lt_output_fc : 0;
	return true;
}

// Key of one chip version; its length, 0 for an unknown chip.
uint32_t build_key(uint32_t chip, const in_pkt &p, uint8_t *k)
{
	const uint8_t *s = p.sum;
	uint32_t len = uint32_t(s[4]) << 8 | s[5], idx = p.index;
	// The whole buffer is cleared, so bytes a layout does not fill are zero when compared.
	memset(k, 0, DFW_KEY_BUF);
	switch (chip) {
	case 0:
		k[1] = s[1];
		put16(k + 2, len);
		k[4] = uint8_t(p.fc & 3);
		// The summary's flag byte uses only seven bits, which leaves 0x80 free for the options
		// mark.
		k[5] = uint8_t(s[34] | (p.opt ? 0x80 : 0));
		put16(k + 6, idx & 0xffff);
		memcpy(k + 8, s + 12, 9);   // destination, source, protocol
		memcpy(k + 17, s + 21, 4);
		k[25] = s[29];
		memcpy(k + 26, s + 31, 2);
		k[28] = s[33];
		return 29;
	case 1:
		k[1] = s[1];
		// The length is entered with an addition that depends on size: 52 becomes 64, while 100
		// becomes 114.
		put16(k + 2, len + (len > 52 ? 14 : 12));
		k[5] = uint8_t(p.fc << 4);
		// This layout keeps 18 bits of the interface index: 0x12345 becomes 1, 0x23 and 0x45 in
		// bytes 6 to 8. Layouts 0 and 2 keep 16 bits, and layout 3 keeps 20.
		k[6] = uint8_t((p.opt ? 0x20 : 0) | ((idx >> 16) & 3));
		k[7] = uint8_t(idx >> 8);
		k[8] = uint8_t(idx);
		memcpy(k + 12, s + 12, 9);
		memcpy(k + 21, s + 21, 4);
		k[25] = s[29];
		memcpy(k + 26, s + 31, 2);
		k[28] = s[33];
		k[29] = s[34];
		k[30] = s[30];
		return 31;
	case 2:
		k[0] = s[1];
		k[7] = p.opt ? 0x10 : 0;
		put16(k + 8, len);
		put16(k + 10, idx & 0xffff);
		memcpy(k + 12, s + 12, 9);
		memcpy(k + 21, s + 21, 4);
		k[29] = s[29];
		memcpy(k + 30, s + 31, 2);
		k[32] = s[33];
		k[33] = s[34];
		k[34] = s[30];
		return 35;
	case 3:
		k[0] = s[1];
		k[6] = uint8_t(p.fc << 2);
		k[7] = uint8_t(s[34] | (p.opt ? 0x88 : 0));
		k[8] = uint8_t((idx >> 16) & 0xf);
		k[9] = uint8_t(idx >> 8);
		k[10] = uint8_t(idx);
		put16(k + 11, len);
		memcpy(k + 16, s + 12, 9);
		memcpy(k + 25, s + 21, 4);
		k[33] = s[29];
		memcpy(k + 34, s + 31, 2);
		k[36] = s[33];
		k[37] = s[34];
		k[38] = s[30];
		// The key is 64 bytes long although the last field sits at byte 38; the rest stays zero
		// from the clearing above.
		return 64;
	default:
		return 0;
	}
}

// Writes a filter's choice into the packet's tag of this type.
bool set_tag(mbuf *m, int type, const void *v, int len)
{
	// An existing tag is overwritten if it is long enough. Otherwise a new one goes in front,
	// where the next m_tag_locate meets it first.
	m_tag *t = m_tag_locate(m, 0, type, nullptr);
	if (t == nullptr || t->m_tag_len < len) {
		t = m_tag_alloc(0, type, len, M_NOWAIT);
		if (t == nullptr)
			return false;
		m_tag_prepend(m, t);
	}
	memcpy(t + 1, v, size_t(len));
	return true;
}

void apply_marks(mbuf *m, uint32_t filter, const dfw_fc_out &fc, const dfw_dscp_out &dscp,
		 int set_fc, int set_dscp)
{
	// A failed class tag is logged and does not stop the DSCP step below.
	if (set_fc && fc.set && !set_tag(m, PACKET_TAG_FC, &fc.fc, 4))
		kern_log(LOG_ERR, "%s: FC tag alloc failed for packet for filter %u\n", "in_dfw_match",
			 filter);
	if (!set_dscp || !dscp.set)
		return;
	if (!set_tag(m, PACKET_TAG_DSCP, &dscp.value, 1)) {
		kern_log(LOG_ERR, "%s: DSCP tag alloc failed for packet for filter %u\n",
			 "in_dfw_match", filter);
		return;
	}
	uint8_t *ip = mtod(m, uint8_t *);
	set_local_traffic_ip4_dscp_bits(m, ip, nullptr);
	// The DSCP bits lie under the header checksum, so it is computed again once they have been
	// changed.
	ip_set_cksum(m);
}

ifl_t *ifl_of_index(uint32_t index)
{
	// Answers null while the index manager or its store does not exist; in_dfw_alert then prints
	// the bare number.
	if (ifl_idx_mgr == nullptr || ifl_idx_mgr->ifl_store == nullptr)
		return nullptr;
	return static_cast<ifl_t *>(itable32_lookup(ifl_idx_mgr->ifl_store, index));
}

void addr_str(const uint8_t *a, char *out)
{
	snprintf(out, 16, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

} // namespace

extern "C" {

const char *ip_proto_to_string(int proto)
{
	switch (proto) {
	case 1: return "icmp";
	case 2: return "igmp";
	case 4: return "ipip";
	case 6: return "tcp";
	case 8: return "egp";
	case 17: return "udp";
	case 41: return "ipv6";
	case 46: return "rsvp";
	case 47: return "gre";
	case 89: return "ospf";
	case 103: return "pim";
	case 112: return "vrrp";
	default: return "unkn";
	}
}

int ip_firewall_enabled(struct iff *ifp)
{
	const wek_props_t *wp = wek_props_now();
	// Filtering is on when there are no properties to consult or when they ask for the check.
	// Otherwise it stays on only for devices whose names begin with me or vme.
	if (wp == nullptr || wp->ip_firewall_check)
		return 1;
	const ifl_t *ifl = ifp != nullptr ? ifp->iff_ifl : nullptr;
	const char *n = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
	return strncmp(n, "me", 2) == 0 || strncmp(n, "vme", 3) == 0;
}

int in_dfw_police(const dfw_policer_entry *pe, dfw_policer_state *ps, const uint8_t *sum,
		  uint64_t speed)
{
	uint32_t len = uint32_t(sum[4]) << 8 | sum[5];
	if (ps != nullptr) {
		// Offered traffic is counted before the policer decides, so packets over the rate are
		// included. The length comes from the summary, where bytes 05 dc mean 1500.
		ps->ps_offered_packets++;
		ps->ps_offered_bytes += len;
	}
	return dfw_police(pe, ps, len, speed);
}

// Prints one log line in two calls; the first ends without a newline and the second completes it
// with destination and ports.
void in_dfw_alert(const uint8_t *sum, int action)
{
	uint32_t idx = uint32_t(sum[8]) << 24 | uint32_t(sum[9]) << 16 | uint32_t(sum[10]) << 8 | sum[11];
	char ifn[48], src[16], dst[16];
	const ifl_t *ifl = ifl_of_index(idx);
	if (ifl != nullptr && ifl->ifl_dev != nullptr)
		snprintf(ifn, sizeof ifn, "%s.%u", ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
	else
		snprintf(ifn, sizeof ifn, "iif %u", idx);
	char letter = action == 0 ? 'A' : action == 1 ? 'D' : action == 3 ? 'R' : action == 7 ? 'P' : ' ';
	addr_str(sum + 16, src);
	addr_str(sum + 12, dst);
	kern_log(158, "FW: %-12s %c %4s %s ", ifn, letter, ip_proto_to_string(sum[20]), src);
	uint32_t a = 0, b = 0;
	// For TCP and UDP the bytes are joined into ports, so 01 bb prints as 443. ICMP shows type and
	// code instead, and other protocols show two zeros.
	if (sum[20] == 6 || sum[20] == 17)
		a = uint32_t(sum[21]) << 8 | sum[22], b = uint32_t(sum[23]) << 8 | sum[24];
	else if (sum[20] == 1)
		a = sum[21], b = sum[22];
	kern_log(158, "%s %5u %5u\n", dst, a, b);
}

void in_dfw_dialer(struct ifl *) {}

// Returns the key length, or 0 for a packet that is not IPv4 or an unknown chip. key must have
// room for DFW_KEY_BUF bytes, as all of it is cleared; summary may be null, else it needs 35.
uint32_t in_dfw_key(uint32_t chip, struct mbuf *m, struct iff *ifp, int dir, uint8_t *key,
		    uint8_t *summary)
{
	in_pkt p{};
	if (!build_summary(m, ifp, dir, p))
		return 0;
	if (summary != nullptr)
		memcpy(summary, p.sum, sizeof p.sum);
	return build_key(chip, p, key);
}

int in_dfw_match(uint32_t filter, struct mbuf *m, struct iff *ifp, struct dfw_instance *ri,
		 int dir, int set_fc, int set_dscp)
{
	dfw_t *f = dfw_lookup(filter);
	// A filter that is not loaded, a header that is not IPv4 and an unknown chip version all let
	// the packet pass.
	if (f == nullptr || f->dfw_dph == nullptr)
		return 0;
	in_pkt p{};
	if (!build_summary(m, ifp, dir, p))
		return 0;
	uint8_t key[DFW_KEY_BUF];
	// The chip number is the version without its low four bits, so 0x21 selects layout 2.
	uint32_t klen = build_key(f->dfw_dph->dph_version >> 4, p, key);
	if (klen == 0)
		return 0;
	uint8_t arg = 0, report = 0;
	dfw_ri_out rio{};
	dfw_fc_out fc{};
	dfw_dscp_out dscp{};
	int v = dfw_match(filter, f->dfw_dph, klen, key, IN_SUMMARY_LEN, p.sum, in_dfw_police,
			  in_dfw_alert, in_dfw_dialer, &arg, ifp, ri != nullptr ? &rio : nullptr, dir,
			  &report, &fc, &dscp);
	// The tag carries no data; its presence is the message. If it cannot be allocated, the packet
	// goes on without it.
	if ((f->dfw_dph->dph_version >> 4) == 2 && report == 1) {
		if (m_tag *t = m_tag_alloc(0, PACKET_TAG_REPORT, 0, M_NOWAIT))
			m_tag_prepend(m, t);
	}
	// Marks are written whatever the verdict, but after matching, so the filter has seen the
	// packet's original DSCP.
	apply_marks(m, filter, fc, dscp, set_fc, set_dscp);
	if (v == DFW_A_ACCEPT)
		return 0;
	// Only a caller that passed ri can receive an instance. Without ri this verdict falls through
	// and ends as a discard.
	if (v == DFW_A_INSTANCE && ri != nullptr) {
		ri->di_kind = rio.name != nullptr && rio.name[0] != 0 ? 1 : 0;
		strlcpy(ri->di_name, rio.name != nullptr ? rio.name : "", sizeof ri->di_name);
		return DFW_A_INSTANCE;
	}
	// Refused packets go to the listeners of ".local.", as received.
	if (ifd_local.ifd_bpf != nullptr && bpf_ifdmtap != nullptr)
		bpf_ifdmtap(&ifd_local, m, 1);
	if (v == DFW_A_REJECT) {
		// For TCP, argument 255 asks for a reset instead of an ICMP message.
		if (arg == 255 && p.sum[20] == 6)
			tcp_sendreset(m, p.hlen);
		else
			icmp_error(m, 3, arg, 0, 0, nullptr, 0);  // unreachable, code arg
		return DFW_A_REJECT;
	}
	// Verdicts not handled above, apart from policed, are reported to the caller as a discard.
	return v == DFW_A_POLICED ? DFW_A_POLICED : DFW_A_DISCARD;
}

} // extern "C"
