// The aggregation module's device type, built in while no such module
// exists: devices named "ae..." that daemons add and delete with device
// requests. An add reads three attachments of its message: the LACP
// options (113: mode, periodic rate, key), the member table (298: each
// entry a member device's name, its link index in ae_param and its port
// priority in ae_param16) and the shared-uplink options (237). Members
// must be devices of an aggregatable prefix ("fxp" here); they leave when
// the aggregate is deleted. A change request sets the configured flags and
// applies the LACP options and the member table it carries; device
// messages of the aggregate carry both back.

#include "net/link/if_ae_type.h"

#include "idl/idl_gen.h"
#include "net/link/if_agg.h"
#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/link/if_i802.h"
#include "net/if/if_request.h"
#include "net/if/if_stack.h"
#include "net/if/if_sul.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFDEVICE);
MALLOC_DECLARE(M_IFMADDR);

namespace {

constexpr uint32_t ae_settable = IFD_F_DOWN_MASK;
constexpr uint16_t ae_porttype = 29;

struct ifd_add_entry ae_entry = {{}, AE_TYPE_PREFIX, ae_type_add};
struct if_aggregatable_entry fxp_members = {{}, "fxp"};

struct ae_member {
	ifd_t *ifd;
	uint8_t link;
	uint16_t pri;
};

const void *attachment(const struct ifd_req *rec, uint32_t code)
{
	if (rec == nullptr || rec->dr_msg == nullptr)
		return nullptr;
	const rts_msg_info *a = rts_if_attachment(&rec->dr_msg->ifd_hdr, code);
	if (a == nullptr)
		return nullptr;
	return code == AE_ATT_MEMBERS ? a->body.ref : (const void *)a->body.raw;
}

// The LACP options: values outside the known ones keep the defaults.
void lacp_options(const struct ifd_req *rec, uint16_t *mode, uint16_t *rate, uint16_t *key)
{
	*mode = LACP_MODE_ACTIVE;
	*rate = LACP_RATE_SLOW;
	*key = 0;
	auto *o = (const lacp_aggr_options *)attachment(rec, AE_ATT_LACP);
	if (o == nullptr)
		return;
	if (o->lao_lacp_mode >= LACP_MODE_DISABLED && o->lao_lacp_mode <= LACP_MODE_PASSIVE)
		*mode = o->lao_lacp_mode;
	if (o->lao_periodic == LACP_RATE_FAST || o->lao_periodic == LACP_RATE_SLOW)
		*rate = o->lao_periodic;
	*key = o->lao_key;
}

// The member table checked whole before anything changes: each member
// exists (2), is aggregatable, has a link index below the limit and
// named once (22), and belongs to no aggregate yet (16).
int members_of(const struct ifd_req *rec, struct ae_member *out, int *count,
	       const ifd_t *self = nullptr)
{
	*count = 0;
	auto *t = (const if_ae_intf_options *)attachment(rec, AE_ATT_MEMBERS);
	if (t == nullptr)
		return 0;
	uint32_t used = 0;
	for (const if_ae_intf_info &e : t->ae_members) {
		if (e.ae_name.len == 0)
			continue;
		const char *name;
		int len;
		if (if_msg_name(e.ae_name.data, e.ae_name.len, &name, &len) != 0 || len == 0 ||
		    *count >= (int)ae_max_links)
			return EINVAL;
		ifd_t *m = ifd_find(name, len);
		if (m == nullptr)
			return ENOENT;
		if (!is_aggregatable_if(name, len) || e.ae_param >= agg_max_links ||
		    e.ae_param >= AGG_PORTS_MAX || (used & (1u << e.ae_param)))
			return EINVAL;
		for (int i = 0; i < *count; i++)
			if (out[i].ifd == m)
				return EINVAL;
		used |= 1u << e.ae_param;
		out[(*count)++] = {m, (uint8_t)e.ae_param,
				   e.ae_param16 != 0 ? e.ae_param16 : (uint16_t)0x80};
	}
	for (int i = 0; i < *count; i++)
		if (out[i].ifd->ifd_agg_parent != nullptr && out[i].ifd->ifd_agg_parent != self)
			return EBUSY;
	return 0;
}

void release(ifd_t *ae, bool attached)
{
	agg_ext_detach(ae);
	sul_ifd_free(ae);
	if (attached)
		ifd_detach(ae);
	// Ethernet's attach gave the aggregate its 802 filter.
	if (auto *f = (struct i802_filter *)ae->ifd_i802_filter) {
		i802_filter_free(f);
		free(f, M_IFMADDR);
	}
	free(ae, M_IFDEVICE);
}

// The aggregate's own parts once it is attached: its LACP extension, its
// members and its shared-uplink record.
int configure(ifd_t *ae, const struct ifd_req *rec, const struct ae_member *m, int n)
{
	uint16_t mode, rate, key;
	lacp_options(rec, &mode, &rate, &key);
	if (int e = agg_ext_attach(ae, mode, rate, key))
		return e;
	for (int i = 0; i < n; i++)
		if (int e = agg_member_join(ae, m[i].ifd, m[i].link, m[i].pri))
			return e;
	struct sul_elems el = {};
	el.se_info = (const if_pfe_sul_info *)attachment(rec, AE_ATT_SUL);
	return el.se_info != nullptr ? sul_ifd_info_setup(ae, &el) : 0;
}

} // namespace

extern "C" {

int ae_type_add(int, int, int namelen, const char *name, void *msg, ifd_t **out)
{
	auto *rec = (const struct ifd_req *)msg;
	if (namelen <= 0 || namelen >= IFD_NAMELEN)
		return EINVAL;
	struct ae_member m[AGG_PORTS_MAX];
	int n;
	if (int e = members_of(rec, m, &n))
		return e;
	auto *ae = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_NOWAIT | M_ZERO);
	if (ae == nullptr)
		return ENOMEM;
	memcpy(ae->ifd_name, name, (size_t)namelen);
	ae->ifd_media.ifm_slot = IFM_SLOT_NONE;
	if (rec != nullptr)
		if_media_from_msg(rec->dr_media, &ae->ifd_media);
	ae->ifd_media.ifm_porttype = ae_porttype;
	ae->ifd_kflags |= IFD_KF_AGGREGATE;
	if (rec != nullptr) {
		ae->ifd_index = rec->dr_index;
		ae->ifd_flags = rec->dr_flags & ae_settable;
		ae->ifd_snmp_index = rec->dr_snmp_index;
	}
	// The aggregate speaks with its first member's address.
	if (n > 0)
		memcpy(((struct ether_lladdr_rec *)ae->ifd_lladdr_recs[0])->la_addr,
		       ((const struct ether_lladdr_rec *)m[0].ifd->ifd_lladdr_recs[0])->la_addr, 6);
	if (int e = ether_ifattach(ae)) {
		release(ae, false);
		return e;
	}
	ae->ifd_procs.ifdconfig = ae_type_ifdconfig;
	if (int e = configure(ae, rec, m, n)) {
		release(ae, true);
		return e;
	}
	*out = ae;
	return 0;
}

int ae_type_ifdconfig(ifd_t *ae, int op, void *msg)
{
	if (op == IFREQ_DELETE) {
		release(ae, true);
		return 0;
	}
	if (op != IFREQ_CHANGE)
		return EOPNOTSUPP;
	// A MAC change hands over the bare address (the caller stores it):
	// there is no configuration record to read.
	if (msg != nullptr && msg == ether_mac_change_addr)
		return 0;
	// Promiscuous mode and the member links hand over a bare configuration
	// record: only its flags word (where the request record keeps it) is
	// read. A change request also brings its attachments.
	const struct ifd_req *rec = msg == ifd_req_running ? ifd_req_running : nullptr;
	struct ae_member m[AGG_PORTS_MAX];
	int n = 0;
	bool table = rec != nullptr && attachment(rec, AE_ATT_MEMBERS) != nullptr;
	if (table)
		if (int e = members_of(rec, m, &n, ae))
			return e;
	uint32_t flags;
	memcpy(&flags, (const uint8_t *)msg + offsetof(ifd_req, dr_flags), sizeof flags);
	if ((ae->ifd_flags & ae_settable) != (flags & ae_settable)) {
		ae->ifd_flags = (ae->ifd_flags & ~ae_settable) | (flags & ae_settable);
		ifd_change(ae, IFD_CHG_LINK);
	}
	struct agg_ext *x = ae->ifd_agg_ext;
	if (rec == nullptr || x == nullptr)
		return 0;
	if (attachment(rec, AE_ATT_LACP) != nullptr) {
		struct lacp_aggr_cfg cfg;
		lacp_options(rec, &cfg.ac_mode, &cfg.ac_rate, &cfg.ac_admin_key);
		bool key = cfg.ac_admin_key != x->ae_admin_key;
		x->ae_mode = cfg.ac_mode;
		x->ae_rate = cfg.ac_rate;
		x->ae_admin_key = cfg.ac_admin_key;
		if (key)
			record_admin_default_agg(x);
		for (struct agg_port &p : x->ae_ports) {
			if (p.ap_ifd == nullptr)
				continue;
			p.ap_admin_key = cfg.ac_admin_key;
			if (!lacp_in_userspace)
				lacp_process_aggr_event(&p, &cfg);
		}
	}
	if (!table)
		return 0;
	// Members the table drops, or moves to another link, leave first;
	// then the new ones join.
	for (struct agg_port &p : x->ae_ports) {
		ifd_t *d = p.ap_ifd;
		if (d == nullptr)
			continue;
		bool keep = false;
		for (int i = 0; i < n; i++)
			keep |= m[i].ifd == d && m[i].link == d->ifd_agg_link &&
				(uint16_t)(p.ap_cfg_port >> 16) == m[i].pri;
		if (!keep)
			agg_member_leave(d);
	}
	for (int i = 0; i < n; i++)
		if (m[i].ifd->ifd_agg_parent == nullptr)
			if (int e = agg_member_join(ae, m[i].ifd, m[i].link, m[i].pri))
				return e;
	return 0;
}

int ae_type_msg_put(ifd_t *ae, struct rts_hdr *h, struct mbuf **chain)
{
	struct agg_ext *x = ae != nullptr ? ae->ifd_agg_ext : nullptr;
	if (x == nullptr)
		return 0;
	struct rts_if_att a = rts_if_new_attachment(AE_ATT_LACP, 4, chain);
	if (a.info == nullptr)
		return ENOMEM;
	auto *l = (lacp_aggr_options *)a.info->body.raw;
	l->lao_lacp_mode = x->ae_mode;
	l->lao_periodic = x->ae_rate;
	l->lao_key = x->ae_admin_key;
	if (rtsm_info_add(h, a.info, chain) != 0)
		return ENOMEM;
	int n = 0;
	for (const struct agg_port &p : x->ae_ports)
		n += p.ap_ifd != nullptr;
	if (n == 0)
		return 0;
	struct rts_if_att t = rts_if_new_attachment(AE_ATT_MEMBERS, sizeof(if_ae_intf_options), chain);
	if (t.info == nullptr)
		return ENOMEM;
	auto *o = (if_ae_intf_options *)t.data;
	t.info->body.ref = o;
	o->ae_count = (uint16_t)n;
	int k = 0;
	for (uint32_t i = 0; i < AGG_PORTS_MAX && k < 16; i++) {
		const struct agg_port &p = x->ae_ports[i];
		if (p.ap_ifd == nullptr)
			continue;
		uint32_t len = (uint32_t)strnlen(p.ap_ifd->ifd_name, IFD_NAMELEN - 1) + 1;
		auto *name = (uint8_t *)rts_idl_alloc(len, chain);
		if (name == nullptr)
			return ENOMEM;
		memcpy(name, p.ap_ifd->ifd_name, len - 1);
		name[len - 1] = 0;
		if_ae_intf_info &e = o->ae_members[k++];
		e.ae_name = idl_bytes{name, len};
		e.ae_param = i;
		e.ae_param16 = (uint16_t)(p.ap_cfg_port >> 16);
	}
	return rtsm_info_add(h, t.info, chain) != 0 ? ENOMEM : 0;
}

void ae_type_register(void)
{
	ifd_add_register(&ae_entry);
	if_aggregatable_if_add_register(&fxp_members);
}

} // extern "C"

#ifndef HOST_TEST
static void ae_type_init(void *)
{
	ae_type_register();
}
SYSINIT(ae_type, SI_SUB_CONFIGURE, SI_ORDER_ANY, ae_type_init, nullptr);
#endif
