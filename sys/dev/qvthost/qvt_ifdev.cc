// The platform stand-in's own device type: devices named "qvt..." that
// daemons create, change and delete through device requests, with units and
// families made through the interface layer's attach and detach paths.
// Their IPv4 families take local addresses as the loopback's do (a local
// next hop each, a route to a destination); other families carry no
// address operation.

#include "dev/qvthost/qvt_ifdev.h"

#include "net/if/if_request.h"
#include "net/if/ifl_idx_mgr.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

// Configured flags the requests may set.
constexpr uint32_t ifd_settable = IFD_F_DOWN_MASK | IFD_F_PROMISC;
constexpr uint32_t ifl_settable = IFL_F_DOWN_MASK | 0x50;

const struct iff_procs qvt_fam_procs = {};

} // namespace

// IPv4's address procedures; weak so that builds without IPv4 (the request
// fuzzer) link the type.
extern "C" {
int in_loop_ifarequest(iff_t *iff, int op, void *args, ifa_t **out) __attribute__((weak));
void ip_nhfree(struct rnh *nh) __attribute__((weak));
}

namespace {

const struct iff_procs qvt_inet_procs = {
    nullptr, nullptr, nullptr, nullptr, nullptr, in_loop_ifarequest, ip_nhfree,
};

const struct iff_procs *family_procs(int af)
{
	return af == 2 && in_loop_ifarequest != nullptr ? &qvt_inet_procs : &qvt_fam_procs;
}

struct ifd_add_entry qvt_entry = {{}, QVT_IFDEV_PREFIX, qvt_ifdev_add};

int unit_add(ifd_t *ifd, const ifl_req *rec, ifl_t **out)
{
	auto *ifl = (ifl_t *)malloc(IFL_FIXED_SIZE, M_IFLOGICAL, M_NOWAIT | M_ZERO);
	if (ifl == nullptr)
		return ENOMEM;
	ifl->ifl_subunit = rec->lr_subunit;
	ifl->ifl_flags = rec->lr_flags & ifl_settable;
	ifl->ifl_index = rec->lr_index;
	ifl->ifl_lr_id = rec->lr_lr_id;
	ifl->ifl_snmp_index = rec->lr_snmp_index;
	ifl->ifl_priv_flags = rec->lr_priv_flags;
	ifl->ifl_mtu = ifd->ifd_media.ifm_mtu;
	if (int e = ifl_attach(ifd, ifl, IFL_PFE_ID_DERIVE, 1)) {
		free(ifl, M_IFLOGICAL);
		return e;
	}
	*out = ifl;
	return 0;
}

int unit_change(ifl_t *ifl, const ifl_req *rec)
{
	uint32_t mask = 0;
	uint32_t flags = rec->lr_flags & ifl_settable;
	if ((ifl->ifl_flags & ifl_settable) != flags) {
		ifl->ifl_flags = (ifl->ifl_flags & ~ifl_settable) | flags;
		mask |= IFL_CHG_STATE;
	}
	if (rec->lr_snmp_index != 0 && rec->lr_snmp_index != ifl->ifl_snmp_index) {
		ifl->ifl_snmp_index = rec->lr_snmp_index;
		mask |= IFL_CHG_SNMP;
	}
	if (mask != 0)
		ifl_change(ifl, mask);
	return 0;
}

int family_add(ifl_t *ifl, const iff_msg_rec *rec, void *filters, iff_t **out)
{
	auto *iff = (iff_t *)malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO);
	if (iff == nullptr)
		return ENOMEM;
	iff->iff_af = rec->fm_af;
	iff->iff_table_id = rec->fm_table_id;
	iff->iff_flags = rec->fm_flags;
	iff->iff_procs = family_procs(rec->fm_af);
	uint32_t changed;
	int e = iff_copy_filter(iff, filters, &changed);
	if (e == 0)
		e = iff_attach(ifl, iff);
	if (e != 0) {
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		return e;
	}
	*out = iff;
	return 0;
}

int family_change(iff_t *iff, const iff_msg_rec *rec, void *filters)
{
	uint32_t changed = 0;
	if (int e = iff_copy_filter(iff, filters, &changed))
		return e;
	if (rec->fm_flags != iff->iff_flags) {
		iff->iff_flags = rec->fm_flags;
		changed = 1;
	}
	if (changed != 0)
		iff_change(iff);
	return 0;
}

} // namespace

extern "C" {

int qvt_ifdev_add(int, int, int namelen, const char *name, void *msg, ifd_t **out)
{
	auto *rec = (const ifd_req *)msg;
	if (namelen <= 0 || namelen >= IFD_NAMELEN)
		return EINVAL;
	auto *ifd = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_NOWAIT | M_ZERO);
	if (ifd == nullptr)
		return ENOMEM;
	memcpy(ifd->ifd_name, name, (size_t)namelen);
	ifd->ifd_media.ifm_mtu = 1514;
	ifd->ifd_media.ifm_slot = IFM_SLOT_NONE;
	if_media_from_msg(rec->dr_media, &ifd->ifd_media);
	ifd->ifd_index = rec->dr_index;
	ifd->ifd_flags = rec->dr_flags & ifd_settable;
	ifd->ifd_snmp_index = rec->dr_snmp_index;
	ifd->ifd_procs.ifdconfig = qvt_ifdconfig;
	ifd->ifd_procs.iflconfig = qvt_iflconfig;
	ifd->ifd_procs.iffconfig = qvt_iffconfig;
	if (int e = ifd_attach(ifd)) {
		free(ifd, M_IFDEVICE);
		return e;
	}
	*out = ifd;
	return 0;
}

int qvt_ifdconfig(ifd_t *ifd, int op, void *msg)
{
	if (op == IFREQ_DELETE) {
		ifd_detach(ifd);
		free(ifd, M_IFDEVICE);
		return 0;
	}
	if (op != IFREQ_CHANGE)
		return EOPNOTSUPP;
	// Promiscuous mode hands over a bare configuration record: only its
	// flags word (at 24, where the request record keeps it) is read.
	uint32_t flags;
	memcpy(&flags, (const uint8_t *)msg + offsetof(ifd_req, dr_flags), sizeof flags);
	uint32_t mask = 0;
	if ((ifd->ifd_flags & ifd_settable) != (flags & ifd_settable)) {
		ifd->ifd_flags = (ifd->ifd_flags & ~ifd_settable) | (flags & ifd_settable);
		mask |= IFD_CHG_LINK;
	}
	if (mask != 0)
		ifd_change(ifd, mask);
	return 0;
}

int qvt_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, void *msg, ifl_t **out)
{
	auto *rec = (const ifl_req *)msg;
	switch (op) {
	case IFREQ_ADD:
		return unit_add(ifd, rec, out);
	case IFREQ_CHANGE:
		return ifl != nullptr ? unit_change(ifl, rec) : ENOENT;
	case IFREQ_DELETE:
		if (ifl == nullptr)
			return ENOENT;
		ifl_detach(ifl, 0, 0);
		free(ifl, M_IFLOGICAL);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int qvt_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *extra)
{
	auto *rec = (const iff_msg_rec *)msg;
	switch (op) {
	case IFREQ_ADD:
		return family_add(ifl, rec, extra, out);
	case IFREQ_CHANGE:
		return iff != nullptr ? family_change(iff, rec, extra) : ENOENT;
	case IFREQ_DELETE:
		if (iff == nullptr)
			return ENOENT;
		iff_detach(iff);
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

void qvt_ifdev_register(void)
{
	ifd_add_register(&qvt_entry);
}

void qvt_ifdev_unregister(void)
{
	ifd_add_unregister(&qvt_entry);
}

} // extern "C"

#ifndef HOST_TEST
static void qvt_ifdev_init(void *)
{
	qvt_ifdev_register();
}
SYSINIT(qvt_ifdev, SI_SUB_CONFIGURE, SI_ORDER_ANY, qvt_ifdev_init, nullptr);
#endif
