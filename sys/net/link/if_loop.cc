// The loopback device "lo0": a static device whose units and families
// (IPv4, one per route table, and family 51 on unit 0) the routing socket
// configures; and the link-layer entry points of device kinds this system
// does not have.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/link/if_loop.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
// Registers one static loopback device and supplies the callbacks that add, change and delete its
// units and their families. The load event of the module runs loop_attach, which fills in lodev
// and its procedure table before ifd_attach makes the device known. Device and unit changes are
// collected as bits and announced only if something differs. An IPv4 family is also recorded in
// its route table, set after attaching and cleared before detaching, so the table does not point
// at a freed family. The remaining entry points are small stubs.
extern const struct iff_procs in_loop_procs __attribute__((weak));
extern const struct iff_procs any_loop_procs __attribute__((weak));
// A weak function that nothing defines has a null address, which is why the wrappers below test it
// before calling.
int iff_copy_filter(iff_t *iff, void *filters, uint32_t *mask) __attribute__((weak));
void iff_free_filter(iff_t *iff) __attribute__((weak));
}

ifd_t lodev;
struct mtx lo_mtx;

namespace {

// Flag bits a request may change; the others keep their current value. Replicated mode admits
// 0x00030009 in addition.
uint32_t ifd_settable() { return IS_REPLICATED() ? 0xe683af0fu : 0xe680af06u; }
uint32_t ifl_settable() { return IS_REPLICATED() ? 0xf9ffbddfu : 0xf99fadd6u; }

// Zeroes the mask first, so callers can read it even when no filter code is linked in.
int copy_filters(iff_t *iff, void *filters, uint32_t *mask)
{
	*mask = 0;
	return iff_copy_filter != nullptr ? iff_copy_filter(iff, filters, mask) : 0;
}

void free_filters(iff_t *iff)
{
	if (iff_free_filter != nullptr)
		iff_free_filter(iff);
}

rtb_t *v4_table(uint16_t id) { return (rtb_t *)ift_lookup(&rt_table_list[2], id); }

int unit_add(ifd_t *ifd, const struct ether_ifl_req *req, ifl_t **out)
{
	auto *ifl = (ifl_t *)malloc(IFL_FIXED_SIZE, M_IFLOGICAL, M_NOWAIT | M_ZERO);
	if (ifl == nullptr)
		return ENOMEM;
	ifl->ifl_subunit = req->er_unit;
	ifl->ifl_flags = req->er_flags & ifl_settable();
	ifl->ifl_word = req->er_word;
	ifl->ifl_index = req->er_index;
	ifl->ifl_lr_id = req->er_lr_id;
	// A zero value in the request stands for the device's own value.
	ifl->ifl_value = req->er_value != 0 ? req->er_value : ifd->ifd_value;
	if (int error = ifl_attach(ifd, ifl, 0xffff, 1)) {
		free(ifl, M_IFLOGICAL);
		return error;
	}
	*out = ifl;
	// The counters come after the attach, so a failure here has to detach the unit again and take
	// back the pointer already given to the caller.
	ifl->ifl_stats = malloc(IF_STATS_LEN, M_IFSTAT, M_NOWAIT | M_ZERO);
	if (ifl->ifl_stats == nullptr) {
		ifl_detach(ifl, 0, 0);
		free(ifl, M_IFLOGICAL);
		*out = nullptr;
		return ENOMEM;
	}
	return 0;
}

// A zero er_word means leave it alone, but a zero er_value falls back to the device's value. If
// flags and value both differ, ifl_change gets 0x41; if nothing differs, it is not called.
int unit_change(ifd_t *ifd, ifl_t *ifl, const struct ether_ifl_req *req)
{
	uint32_t chg = 0, m = ifl_settable();
	if ((req->er_flags & m) != (ifl->ifl_flags & m)) {
		ifl->ifl_flags = (ifl->ifl_flags & ~m) | (req->er_flags & m);
		chg |= 0x1;
	}
	if (req->er_word != 0 && req->er_word != ifl->ifl_word) {
		ifl->ifl_word = req->er_word;
		chg |= 0x20;
	}
	uint64_t v = req->er_value != 0 ? req->er_value : ifd->ifd_value;
	if (v != ifl->ifl_value) {
		ifl->ifl_value = v;
		chg |= 0x40;
	}
	if (chg != 0)
		ifl_change(ifl, chg);
	return 0;
}

// Family 2 is accepted on every unit, family 51 on unit 0 alone.
const struct iff_procs *loop_procs(ifl_t *ifl, int af, int *error)
{
	*error = 0;
	if (af == 2)
		return &in_loop_procs;
	if (af == 51 && ifl->ifl_subunit == 0)
		return &any_loop_procs;
	*error = EPROTONOSUPPORT;
	return nullptr;
}

int family_add(ifl_t *ifl, const struct ether_iff_req *req, const struct iff_procs *procs,
	       iff_t **out)
{
	rtb_t *rtb = nullptr;
	// The route table is looked up before anything is allocated, so an unknown table id needs no
	// cleanup.
	if (req->fr_af == 2 && (rtb = v4_table(req->fr_table_id)) == nullptr)
		return ENOENT;
	auto *iff = (iff_t *)malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO);
	if (iff == nullptr)
		return ENOMEM;
	iff->iff_procs = procs;
	// The two request words form one 64-bit value, with fr_flags2 on top: 1 and 2 give
	// 0x100000002.
	iff->iff_flags = (uint64_t)req->fr_flags2 << 32 | req->fr_flags;
	iff->iff_af = req->fr_af;
	iff->iff_table_id = req->fr_table_id;
	uint32_t mask;
	int error = copy_filters(iff, req->fr_filters, &mask);
	if (error == 0)
		error = iff_attach(ifl, iff);
	if (error != 0) {
		// Reached after a failed filter copy as well as a failed attach, so the filters are
		// released in both cases.
		free_filters(iff);
		free(iff, M_IFFAMILY);
		return error;
	}
	if (rtb != nullptr)
		rtb->rtb_loop_iff = iff;
	*out = iff;
	return 0;
}

} // namespace

int loop_ifdconfig(ifd_t *ifd, int, void *msg)
{
	auto *req = (const struct loop_ifd_req *)msg;
	// Refused before anything is changed, so a rejected request leaves the device as it was.
	if (req->lr_word20 != 0)
		return EINVAL;
	uint32_t chg = 0, m = ifd_settable();
	if ((req->lr_flags & m) != (ifd->ifd_flags & m)) {
		ifd->ifd_flags = (ifd->ifd_flags & ~m) | (req->lr_flags & m);
		chg |= 0x2;
	}
	// Zero means that the request carries no value, so it cannot be used to clear the stored one.
	if (req->lr_value32 != 0 && req->lr_value32 != ifd->ifd_snmp_copy) {
		ifd->ifd_snmp_copy = req->lr_value32;
		chg |= 0x2000;
	}
	if (chg != 0)
		ifd_change(ifd, chg);
	return 0;
}

int loop_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, void *msg, ifl_t **out)
{
	auto *req = (const struct ether_ifl_req *)msg;
	switch (op) {
	case 1:
		return unit_add(ifd, req, out);
	case 2:
		return ifl != nullptr ? unit_change(ifd, ifl, req) : ENOENT;
	case 3:
		if (ifl == nullptr)
			return ENOENT;
		// Detached before its memory goes, and the counters from unit_add are freed before the
		// unit that points at them.
		ifl_detach(ifl, 0xffff, 1);
		free(ifl->ifl_stats, M_IFSTAT);
		free(ifl, M_IFLOGICAL);
		return 0;
	default:
		return 0;
	}
}

int loop_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *)
{
	auto *req = (const struct ether_iff_req *)msg;
	// An existing family decides by its own number, and the request's is read only when there is
	// none. Operations 2 and 3 need a non-NULL iff.
	int af = iff != nullptr ? iff->iff_af : req->fr_af, error;
	const struct iff_procs *procs = loop_procs(ifl, af, &error);
	if (error != 0)
		return error;
	switch (op) {
	case 1:
		return family_add(ifl, req, procs, out);
	case 2: {
		uint64_t flags = (uint64_t)req->fr_flags2 << 32 | req->fr_flags;
		bool changed = flags != iff->iff_flags;
		iff->iff_flags = flags;
		uint32_t mask;
		error = copy_filters(iff, req->fr_filters, &mask);
		// Announced when the flags differ or the filter copy reports a non-zero mask.
		if (error == 0 && (changed || mask != 0))
			iff_change(iff);
		return error;
	}
	case 3: {
		if (af == 2) {
			// Looked up before the teardown, so with ENOENT the family stays attached and intact.
			rtb_t *rtb = v4_table(iff->iff_table_id);
			if (rtb == nullptr)
				return ENOENT;
			rtb->rtb_loop_iff = nullptr;
		}
		iff_detach(iff);
		free_filters(iff);
		free(iff, M_IFFAMILY);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

// Runs once, at module load. The device number is fixed at 6, and a failed attach panics, so
// returning means that lo0 exists.
int loop_attach(void)
{
	mtx_init(&lo_mtx, "lo_mtx", nullptr, MTX_DEF);
	strlcpy(lodev.ifd_name, "lo0", sizeof lodev.ifd_name);
	lodev.ifd_media.ifm_mtu = 0xffffffffu;
	lodev.ifd_devflags = 0x103;
	lodev.ifd_media.ifm_iftype = 24;
	lodev.ifd_media.ifm_type = 1;
	lodev.ifd_flags = 2;
	lodev.ifd_procs.ifdconfig = loop_ifdconfig;
	lodev.ifd_procs.iflconfig = loop_iflconfig;
	lodev.ifd_procs.iffconfig = loop_iffconfig;
	lodev.ifd_procs.iffpointchange = if_generic_iffpointchange;
	uint32_t three = 3;
	memcpy(lodev.ifd_devstats + IF_STATS_TYPE_WORD, &three, sizeof three);
	lodev.ifd_media.ifm_slot = IFM_SLOT_NONE;
	lodev.ifd_index = 6;
	lodev.ifd_gen = 7;
	if (ifd_attach(&lodev) != 0)
		panic("loop_attach");
	return 0;
}

int if_loop_modevent(module_t, int event, void *data)
{
	switch (event) {
	// data is the function given in if_loop_mod, cast back to its real type before the call.
	case MOD_LOAD:
		((int (*)(void))data)();
		return 0;
	// Refused because lodev is static storage that stays attached.
	case MOD_UNLOAD:
		printf("if_loop module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t if_loop_mod = {"if_loop", if_loop_modevent, (void *)loop_attach};
// SI_ORDER_ANY sorts the load behind entries with a lower order in the same startup stage.
DECLARE_MODULE(if_loop, if_loop_mod, (enum sysinit_sub_id)0x7000000, SI_ORDER_ANY);

// Entry points of dialer, logical-tunnel and LSI devices, which this
// system does not have.
int is_dialer_connected(void *) { return 0; }
int is_dialer_connecting(void *) { return 0; }
int is_dialer_transitioning(void *) { return 0; }
int is_dialer_disconnecting(void *) { return 0; }
int dflt_add_to_list(void *) { return 0; }
int dflt_get_filter_info(void *) { return 0; }
int dflt_link_state_handler(void *) { return 0; }
void dialer_ml_set_reset_state(void *) {}
void dflt_remove_from_list(void *) {}
void dflt_process_interesting_pkt_trigger(void *) {}
void modem_rts_async_opaque_handler(void *) {}
// The packet belongs to this function once passed in, so it is freed here; otherwise it would
// leak.
void lsi_input(struct mbuf *m) { m_freem(m); }

// Copies a ready-made header and returns the number of bytes written, 0 when there is none. len
// must not be negative, and buf must have room for len bytes.
int lt_ifl_l2hdr_compute(ifl_t *, void *, const uint8_t *hdr, int len, uint8_t *buf)
{
	if (len == 0 || hdr == nullptr)
		return 0;
	memcpy(buf, hdr, (size_t)len);
	return len;
}

SYSCTL_NODE(_net, OID_AUTO, link, CTLFLAG_RW, nullptr, "Link layers");
SYSCTL_NODE(_net_link, 0, generic, CTLFLAG_RW, nullptr, "Generic link-management");

int sysctl_ifdata(SYSCTL_HANDLER_ARGS)
{
	// For a node handler, arg2 is the number of name components left. Exactly two succeed, with no
	// data written, and other lengths are refused.
	return arg2 == 2 ? 0 : EINVAL;
}
SYSCTL_NODE(_net_link_generic, 2, ifdata, CTLFLAG_RD, sysctl_ifdata, "Interface table");
