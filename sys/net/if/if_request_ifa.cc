// Address, circuit and path requests.

#include "net/if/if_request.h"
#include "net/if/if_request_util.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "netinet/in_local.h"
#include "net/lookup/itable32.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/mbuf.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

#define IFF_F_ADDR_LOCKED 0x1000000
#define IFVC_NUM_ALL 0xffffffffu
#define IFVC_STATS_LEN 44
#define IFD_DT_PATHS 0x20 // device-type word: the device carries paths
#define IFVC_LINK_STATUS 63
#define IF_MISMATCH_RECLEN 104
#define IP_MIN_HDRLEN 20

ifd_t *find_dev(uint16_t index, const char *name, int namelen)
{
	if (index != 0)
		return (ifd_t *)ift_lookup(&ifdevtable, index);
	return namelen > 0 ? ifd_find(name, namelen) : nullptr;
}

iff_t *find_family(const ifa_msg *msg, int af, const char *name, int namelen)
{
	if (msg->ifa_ifl_index.ifl_index != 0)
		return (iff_t *)itable32_lookup(iftable[af], msg->ifa_ifl_index.ifl_index);
	ifd_t *ifd = find_dev(msg->ifa_ifd_index, name, namelen);
	ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, msg->ifa_subunit) : nullptr;
	return ifl != nullptr ? iff_find(ifl, af) : nullptr;
}

// The address record the family's ifarequest reads: destination, local,
// broadcast, the fourth prefix (a MAC with an address) and the request's
// data as the spare pair, which families refuse when it is set.
in_ifa_args addr_args(const ifa_msg *msg)
{
	in_ifa_args a{};
	a.ia_dst_len = msg->ifa_dest.plen;
	a.ia_dst = msg->ifa_dest.addr.data;
	a.ia_local_len = msg->ifa_local.plen;
	a.ia_local = msg->ifa_local.addr.data;
	a.ia_bcast_len = msg->ifa_bcast.plen;
	a.ia_bcast = msg->ifa_bcast.addr.data;
	a.ia_other_len = msg->ifa_local_entry.plen;
	a.ia_other = msg->ifa_local_entry.addr.data;
	a.ia_resvd16 = (uint16_t)msg->ifa_req_data.len;
	a.ia_resvd32 = msg->ifa_req_data.len != 0;
	a.ia_plen = msg->ifa_param;
	a.ia_flags = msg->ifa_flags;
	if (!IS_REPLICATED())
		a.ia_flags &= (uint16_t)~IFA_F_REPLICA_ONLY;
	return a;
}

// Longer prefixes cannot be kept by the address's replication record.
bool plens_ok(const ifa_msg *msg)
{
	return msg->ifa_local.plen <= IFA_PLEN_MAX && msg->ifa_dest.plen <= IFA_PLEN_MAX &&
	       msg->ifa_bcast.plen <= IFA_PLEN_MAX;
}

int ifa_refusal(int op, const iff_t *iff)
{
	if (iff->iff_procs == nullptr || iff->iff_procs->ifarequest == nullptr)
		return op == IFREQ_GET || op == IFREQ_GETNEXT ? ENOENT : EOPNOTSUPP;
	if (!IS_REPLICATED() && (iff->iff_flags & IFF_F_ADDR_LOCKED) && op != IFREQ_GET &&
	    op != IFREQ_GETNEXT && op != IFREQ_CLEAR)
		return EOPNOTSUPP;
	routecb_t *cb = current_rtcb;
	if (!rts_rtcb_op_ok(cb, ifreq::family_scope(iff), (uint8_t)op))
		return ENOENT;
	if (rts_filter_sync(cb, nullptr, 8) == 0)
		return op == IFREQ_ADD ? EPERM : ENOENT;
	return 0;
}

// Steps 5 to 7: the array hangs on the request while the family's
// operation runs.
int call_ifarequest(int op, const ifa_msg *msg, iff_t *iff, struct if_addi_entry *addi,
		    ifa_t **out)
{
	ifreq::hung_addi hung(addi);
	if (op == IFREQ_ADD || op == IFREQ_CHANGE) {
		if_req_fill_addi(&msg->ifa_hdr, addi, IFA_ADDI_ENTRIES * sizeof(*addi));
		(void)ifa_set_addi_gen_num(msg, addi);
	}
	in_ifa_args args = addr_args(msg);
	return iff->iff_procs->ifarequest(iff, op, &args, out);
}

ifl_t *circuit_unit(const ifvc_msg *msg, const char *name, int namelen)
{
	if (msg->ifl_index.ifl_index != 0)
		return (ifl_t *)itable32_lookup(iftable[0], msg->ifl_index.ifl_index);
	ifd_t *ifd = find_dev(msg->ifd_index, name, namelen);
	return ifd != nullptr ? ifl_find(ifd, msg->ifl_subunit) : nullptr;
}

// A unit whose device does not query circuits: adds and changes are
// accepted, and a status device takes the status bits of a change.
int no_circuit_query(int op, ifl_t *ifl, const ifvc_msg *msg)
{
	if (op == IFREQ_ADD)
		return 0;
	if (op != IFREQ_CHANGE)
		return ENOENT;
	if (ifl != nullptr && ifl->ifl_dev->ifd_media.ifm_link == IFVC_LINK_STATUS) {
		if (ifvc_t *vc = ifvc_find(ifl, msg->vpci)) {
			vc->ifvc_status |= msg->ifvc_flags;
			ifvc_changed(vc);
		}
	}
	return 0;
}

ifvc_t *select_circuit(int op, ifl_t *ifl, uint32_t num)
{
	switch (op) {
	case IFREQ_GET:
	case IFREQ_CLEAR:
		return num == IFVC_NUM_ALL ? nullptr : ifvc_find(ifl, num);
	case IFREQ_GETNEXT:
		return num == IFVC_NUM_ALL ? ifvc_findnext(ifl, nullptr) : ifvc_getnext(ifl, num);
	default:
		return nullptr;
	}
}

// The mismatch record of an IPv4 packet: its source and destination
// addresses first (what a multicast routing daemon keys its state on, and
// what the report's first 13 bytes carry), then the packet from its
// start. 0, or EINVAL for a packet too short to be an IPv4 header.
int ip_mismatch_record(const struct mbuf *m, uint8_t rec[IF_MISMATCH_RECLEN])
{
	uint8_t ip[IP_MIN_HDRLEN];
	if (m == nullptr || !(m->m_flags & M_PKTHDR) || m->m_pkthdr.len < IP_MIN_HDRLEN)
		return EINVAL;
	m_copydata(m, 0, IP_MIN_HDRLEN, (caddr_t)ip);
	if ((ip[0] >> 4) != 4)
		return EINVAL;
	memset(rec, 0, IF_MISMATCH_RECLEN);
	memcpy(rec, ip + 12, 8);
	int n = m->m_pkthdr.len < IF_MISMATCH_RECLEN - 8 ? m->m_pkthdr.len : IF_MISMATCH_RECLEN - 8;
	m_copydata(m, 0, n, (caddr_t)(rec + 8));
	return 0;
}

} // namespace

extern "C" {

void if_mismatch_notify(int af, struct mbuf *m)
{
	if (rts_ifmmlisteners == 0 || af < 1 || af >= IF_AF_MAX || m == nullptr ||
	    !(m->m_flags & M_PKTHDR) || m->m_pkthdr.rcvif == 0 || iftable[0] == nullptr)
		return;
	auto *ifl = (ifl_t *)itable32_lookup(iftable[0], m->m_pkthdr.rcvif);
	iff_t *iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	rtb_t *rtb = iff != nullptr ? rt_table_get(af, iff->iff_table_id) : nullptr;
	if (af != 2 || rtb == nullptr)
		return;
	uint8_t rec[IF_MISMATCH_RECLEN];
	if (ip_mismatch_record(m, rec) == 0)
		rts_ifmmreport(2, ifl->ifl_index, IF_MISMATCH_RECLEN, rec);
}

int ifa_request(int op, const struct ifa_msg *msg, ifa_t **out)
{
	*out = nullptr;
	int af = msg->ifa_af;
	if (af < 1 || af >= IF_AF_MAX || !plens_ok(msg))
		return EINVAL;
	const char *name;
	int namelen;
	if (int e = if_msg_name(msg->ifa_ifd_name.data, msg->ifa_ifd_name.len, &name, &namelen))
		return e;
	iff_t *iff = find_family(msg, af, name, namelen);
	if (iff == nullptr)
		return EAFNOSUPPORT;
	if (int e = ifa_refusal(op, iff))
		return e;
	struct if_addi_entry addi[IFA_ADDI_ENTRIES] = {};
	int e = call_ifarequest(op, msg, iff, addi, out);
	if (e != 0) {
		*out = nullptr;
		return e;
	}
	if ((op == IFREQ_ADD || op == IFREQ_CHANGE) && *out != nullptr) {
		(*out)->ifa_table_id = iff->iff_table_id;
		if (iff->iff_flags & IFF_F_RPF) {
			ifreq::hung_addi hung(addi);
			iff_rpfcheck(2, iff);
		}
	}
	return 0;
}

int ifvc_request(int op, const struct ifvc_msg *msg, int namelen, const char *name, void *data,
		 ifvc_t **out)
{
	*out = nullptr;
	ifl_t *ifl = circuit_unit(msg, name, namelen);
	if (ifl == nullptr || ifl->ifl_dev->ifd_procs.ifvcquery == nullptr)
		return no_circuit_query(op, ifl, msg);
	auto &pr = ifl->ifl_dev->ifd_procs;
	struct if_addi_entry addi[IFVC_ADDI_ENTRIES] = {};
	bool writes = op == IFREQ_ADD || op == IFREQ_CHANGE;
	if (writes)
		if_req_fill_addi(&msg->ifvc_hdr, addi, sizeof addi);
	ifreq::hung_addi hung(writes ? addi : nullptr);
	uint32_t num = msg->vpci;
	int kind = msg->ifvc_val6;
	if (pr.ifvcop != nullptr && num != IFVC_NUM_ALL) {
		if (pr.ifvcop(0, kind, 0, ifl, &num, op, data, 0) != 0)
			return ENOENT;
	} else if (pr.ifvcop == nullptr) {
		if (op != IFREQ_ADD && op != IFREQ_CHANGE)
			return ENOENT;
	}
	if (op == IFREQ_ADD || op == IFREQ_CHANGE)
		return 0;
	ifvc_t *vc = select_circuit(op, ifl, num);
	if (vc == nullptr)
		return ENOENT;
	*out = vc;
	int e = pr.ifvcquery(ifl, op, vc, kind);
	if (e == 0 && op == IFREQ_CLEAR && vc->ifvc_stats[0] != nullptr &&
	    vc->ifvc_stats[1] != nullptr)
		memcpy(vc->ifvc_stats[1], vc->ifvc_stats[0], IFVC_STATS_LEN);
	return e;
}

int ifvp_request(int op, const struct ifvp_msg *msg, int namelen, const char *name, void *data,
		 ifvp_t **out)
{
	*out = nullptr;
	ifd_t *ifd = find_dev(msg->ifd_index, name, namelen);
	if (ifd == nullptr) {
		kern_log(LOG_DEBUG, "ifvp_request: ifd is NULL \n");
		return ENOENT;
	}
	uint32_t dtype;
	memcpy(&dtype, ifd->ifd_devstats + IFD_TYPE_WORD, sizeof dtype);
	if (!(dtype & IFD_DT_PATHS)) {
		kern_log(LOG_ERR, "%s: error, performing incompatible operation, ifd: %s \n",
			 "ifvp_request", ifd->ifd_name);
		return EINVAL;
	}
	struct if_addi_entry addi[IFVP_ADDI_ENTRIES] = {};
	bool writes = op == IFREQ_ADD || op == IFREQ_CHANGE;
	if (writes)
		if_req_fill_addi(&msg->ifvp_hdr, addi, sizeof addi);
	ifreq::hung_addi hung(writes ? addi : nullptr);
	ifvp_t *vp = nullptr;
	uint8_t status = 0;
	int err = 0;
	if (ifd->ifd_procs.ifvpop != nullptr)
		ifd->ifd_procs.ifvpop(ifd, &vp, 0, data, op, msg->ifvp_val4, &status, &err, 0);
	*out = vp;
	if (vp != nullptr || op == IFREQ_DELETE)
		return 0;
	bool busy_ok = qvt_cap_p != nullptr && qvt_cap_p[7] != 0;
	if (busy_ok && err == EAGAIN && op != IFREQ_ADD && op != IFREQ_CHANGE)
		return EAGAIN;
	kern_log(LOG_DEBUG, "ifvp_request: ifvp is NULL \n");
	return ENOENT;
}

void ifa_get_iff_nhs(ifa_t *ifa, struct if_addi_entry *entries, void *deps)
{
	// No dependency list is kept for address messages yet.
	(void)deps;
	const rnh_t *nhs[IFA_NH_TAGS] = {ifa->ifa_local_nh, ifa->ifa_bcast_nh, ifa->ifa_bcast2_nh,
					 ifa->ifa_dest_nh};
	for (uint32_t tag = 0; tag < IFA_NH_TAGS; tag++)
		if (nhs[tag] != nullptr)
			entries[tag] = {1, tag, nhs[tag]->rnh_index};
	// The receive next hop's hardware token, when a platform gives tokens.
	if (hw_token_procs != nullptr && nhs[2] != nullptr)
		entries[10] = {1, 10, nhs[2]->rnh_hw_id};
}

} // extern "C"
