// Device requests, the device-type registry and the aggregatable-prefix
// registry; the record fillers and helpers the other interface requests
// share.

#include "net/if/if_request.h"
#include "net/if/if_request_util.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/if_stack.h"
#include "net/if/pic.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// Callees of later subsystems: while absent there is no card, nothing to
// clean and nothing to mark.
extern "C" {
struct pic_card *pic_find(int slot, int pic) __attribute__((weak));
void ifd_attach_to_pic(struct pic_card *pic, ifd_t *ifd) __attribute__((weak));
void ifd_detach_from_pic(struct pic_card *pic, int top) __attribute__((weak));
void gencfg_proxy_mark_delete(int kind, void *obj) __attribute__((weak));
void cos_ifd_clean(uint32_t index) __attribute__((weak));
}

// Both registries hold node-and-name entries keyed by the name after the
// node; a zeroed root is an empty one, so registrations may come from
// start-up code of any order.
struct patricia_root ifd_addroot;
struct patricia_root aggregatable_if_prefix_addroot;

const struct ifd_req *ifd_req_running;

namespace {

const uint16_t no_pic_ports[] = {0,   29,  30,  37,  79,  80,  97,  104, 106, 107, 108,
				 116, 126, 129, 132, 141, 142, 143, 144, 153, 160, 162};

int prefix_key_len(const char *prefix)
{
	size_t n = strnlen(prefix, IFD_NAMELEN);
	return n >= IFD_NAMELEN ? IFD_NAMELEN : (int)n + 1;
}

ifd_add_entry *add_entry(patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(ifd_add_entry, ia_node, n) : nullptr;
}

uint8_t ifd_scope(const ifd_t *ifd)
{
	return (ifd->ifd_kflags & IFD_KF_PRIVATE)	   ? 1
	       : (ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL) ? 2
							  : 0;
}

bool sees(const ifd_t *ifd, int op)
{
	return rts_rtcb_sync_op_ok(current_rtcb, ifd_scope(ifd), (uint8_t)op, ifd, 5) != 0;
}

bool cap(int word)
{
	return qvt_cap_p != nullptr && qvt_cap_p[word] != 0;
}

// A replica keeps the master's change and flap times of a public device.
void copy_times(ifd_t *ifd, const ifdev_msg *msg)
{
	if (!IS_REPLICATED() || (ifd->ifd_kflags & (IFD_KF_PRIVATE | IFD_KF_CHASSIS_LOCAL)))
		return;
	ifd->ifd_change_time = {(int32_t)msg->ifd_change_time.tv_sec, (int32_t)msg->ifd_change_time.tv_usec};
	ifd->ifd_flap_time = {(int32_t)msg->ifd_time2.tv_sec, (int32_t)msg->ifd_time2.tv_usec};
}

void mark_pending(struct ifstate *ifs, const char *what, const char *name, uint32_t gen)
{
	if (ifs == nullptr)
		return;
	ifs->rts_ifs_flags |= RTS_IFSTATE_ID_PENDING_DEL;
	kern_log(LOG_DEBUG, "%s():RTS_IFSTATE_ID_PENDING_DEL flag set for %s %s with generation "
			    "number = %u\n",
		 "ifd_request", what, name, gen);
}

int ifd_add(ifd_req *rec, const char *name, int namelen, ifd_t **out)
{
	ifd_add_entry *type = ifd_add_find(namelen, name);
	if (type == nullptr)
		return EINVAL;
	ifmedia_t media{};
	media.ifm_slot = IFM_SLOT_NONE;
	if_media_from_msg(rec->dr_media, &media);
	struct pic_card *pic = nullptr;
	if (int e = ifd_find_pic(&media, &pic)) {
		kern_log(LOG_DEBUG, "%s: %s add - can not find pic: err = %d\n", "ifd_request", name,
			 e);
		return e;
	}
	ifd_t *ifd = nullptr;
	if (int e = type->ia_add(0, 1, namelen, name, rec, &ifd))
		return e;
	*out = ifd;
	if (ifd == nullptr)
		return 0;
	const ifdev_msg *msg = rec->dr_msg;
	if (msg->ifd_hdr.rtm_info.count != 0)
		rts_ifd_ifstate_change(ifd, 1, nullptr);
	ifreq::snmp_enter(ifd_snmp_table, ifd, ifd->ifd_snmp_index);
	copy_times(ifd, msg);
	if (rtsock_peer_unconsumed_obj_update(0, ifd->ifd_name, nullptr, nullptr,
					      ifd->ifd_ifstate) == 0)
		mark_pending(ifd->ifd_ifstate, "ifd", ifd->ifd_name, ifd->ifd_gen);
	if (ifd_attach_to_pic != nullptr)
		ifd_attach_to_pic(pic, ifd);
	return 0;
}

int ifd_change_op(ifd_req *rec, ifd_t *ifd)
{
	if (ifd == nullptr)
		return ENOENT;
	if (ifd->ifd_procs.ifdconfig == nullptr)
		return EOPNOTSUPP;
	int e;
	if (rec->dr_reqflags & IFD_REQ_POINTCHANGE) {
		if (ifd->ifd_procs.ifdpointchange == nullptr) {
			kern_log(LOG_ERR, "%s: IFD pointchange not supported on %s\n", "ifd_request",
				 ifd->ifd_name);
			return EOPNOTSUPP;
		}
		struct if_pointchange_msg none{};
		e = ifd->ifd_procs.ifdpointchange(ifd, rec->dr_pc != nullptr ? rec->dr_pc : &none);
	} else {
		if_change_validate_user("ifd_request");
		// The device type tells a request from the bare records other
		// callers hand its configuration slot.
		const ifd_req *outer = ifd_req_running;
		ifd_req_running = rec;
		e = ifd->ifd_procs.ifdconfig(ifd, IFREQ_CHANGE, rec);
		ifd_req_running = outer;
	}
	if (e != 0)
		return e;
	const ifdev_msg *msg = rec->dr_msg;
	if (msg->ifd_hdr.rtm_info.count != 0 && ifd_change_required(msg))
		rts_ifd_ifstate_change(ifd, 1, nullptr);
	ifreq::snmp_enter(ifd_snmp_table, ifd, ifd->ifd_snmp_index);
	copy_times(ifd, msg);
	return 0;
}

// A path of the device keeps it: the path operation is asked for one.
bool has_paths(ifd_t *ifd)
{
	auto op = ifd->ifd_procs.ifvpop;
	if (op == nullptr)
		return false;
	ifvp_t *vp = nullptr;
	uint8_t status = 0;
	int err = 0;
	op(ifd, &vp, 0, nullptr, IFREQ_GET, 2, &status, &err, 0);
	if (vp == nullptr && status == 2)
		op(ifd, &vp, 0, nullptr, IFREQ_GETNEXT, 2, &status, &err, 0);
	return vp != nullptr;
}

int ifd_delete_op(ifd_req *rec, ifd_t *ifd, ifd_t **out)
{
	if (ifd == nullptr)
		return ENOENT;
	if (ifd->ifd_index == 0)
		return EINVAL;
	// Freed before the refusals below, as the device's delete always did;
	// the pointer goes with it so the device keeps no freed block.
	free(ifd->ifd_stats, M_IFSTAT);
	ifd->ifd_stats = nullptr;
	if (ifd->ifd_ifls.root != nullptr || ifd->ifd_children.root != nullptr)
		return EBUSY;
	if (ifd->ifd_procs.ifdconfig == nullptr)
		return EOPNOTSUPP;
	if (has_paths(ifd))
		return EBUSY;
	struct pic_card *pic = ifd->ifd_pic;
	bool top = ifd->ifd_parent == nullptr;
	if (gencfg_proxy_mark_delete != nullptr)
		gencfg_proxy_mark_delete(0, ifd);
	if (cos_ifd_clean != nullptr)
		cos_ifd_clean(ifd->ifd_index);
	ifreq::snmp_leave(ifd_snmp_table, ifd, ifd->ifd_snmp_index);
	if (int e = ifd->ifd_procs.ifdconfig(ifd, IFREQ_DELETE, rec))
		return e;
	*out = nullptr; // the device is gone
	if (ifd_detach_from_pic != nullptr)
		ifd_detach_from_pic(pic, top);
	return 0;
}

ifd_t *find_device(int op, const ifd_req *rec, const char *name, int namelen)
{
	uint16_t index = rec->dr_index;
	if (namelen > 0 && index == 0)
		return ifd_find(name, namelen);
	if (op == IFREQ_GET && index == 0 && rec->dr_snmp_index != 0)
		return (ifd_t *)itable32_lookup(ifd_snmp_table, rec->dr_snmp_index);
	return index != 0 ? (ifd_t *)ift_lookup(&ifdevtable, index) : nullptr;
}

// Steps 3 to 6: the refusals before anything is hung on the request.
int ifd_check(int op, const ifd_req *rec, const char *name, ifd_t *ifd)
{
	if (op == IFREQ_ADD) {
		int scope = ifd_get_scope_from_name(name);
		if (rts_rtcb_op_ok(current_rtcb, (uint8_t)scope, IFREQ_ADD))
			return 0;
		ifmedia_t m{};
		if_media_from_msg(rec->dr_media, &m);
		bool exempt = cap(30) && cap(3) && (m.ifm_link == 70 || strncmp(name, "lc", 2) == 0);
		return exempt ? 0 : ENOENT;
	}
	if (ifd == nullptr)
		return 0;
	if (!sees(ifd, op))
		return ENOENT;
	const ifdev_msg *msg = rec->dr_msg;
	if ((msg->ifd_hdr.rtm_flags & IFREQ_HDR_CMP_GEN) && msg->ifd_gen != 0 &&
	    msg->ifd_gen != ifd->ifd_gen)
		return ENOENT;
	return 0;
}

int ifd_by_op(int op, ifd_req *rec, const char *name, int namelen, ifd_t *ifd, ifd_t **out)
{
	switch (op) {
	case IFREQ_ADD:
		return ifd != nullptr ? EEXIST : ifd_add(rec, name, namelen, out);
	case IFREQ_CHANGE:
		return ifd_change_op(rec, ifd);
	case IFREQ_DELETE:
		return ifd_delete_op(rec, ifd, out);
	case IFREQ_GET:
		return ifd != nullptr ? 0 : ENOENT;
	default:
		return EINVAL;
	}
}

} // namespace

namespace ifreq {

void snmp_enter(struct itable32 *t, void *obj, uint32_t idx)
{
	if (t == nullptr || idx == 0)
		return;
	void *old = itable32_lookup(t, idx);
	if (old == obj)
		return;
	if (old != nullptr)
		itable32_replace(t, idx, obj);
	else
		(void)itable32_insert(t, obj, idx);
}

void snmp_leave(struct itable32 *t, void *obj, uint32_t idx)
{
	if (t != nullptr && idx != 0 && itable32_lookup(t, idx) == obj)
		itable32_remove(t, idx);
}

hung_addi::hung_addi(struct if_addi_entry *a) : addi(nullptr), flag(0)
{
	routecb_t *cb = current_rtcb;
	if (a != nullptr && cb != nullptr && cb->rtcb_addi == nullptr) {
		addi = a;
		flag = cb->rtcb_req_flag;
		cb->rtcb_addi = a;
		cb->rtcb_req_flag = 1;
	}
}

hung_addi::~hung_addi()
{
	routecb_t *cb = current_rtcb;
	if (addi != nullptr && cb != nullptr && cb->rtcb_addi == addi) {
		cb->rtcb_addi = nullptr;
		cb->rtcb_req_flag = flag;
	}
}

} // namespace ifreq

extern "C" {

int if_msg_name(const uint8_t *data, uint32_t len, const char **name, int *namelen)
{
	*name = nullptr;
	*namelen = 0;
	if (data == nullptr || len == 0)
		return 0;
	size_t n = strnlen((const char *)data, len > IFD_NAMELEN ? IFD_NAMELEN : len);
	if (n >= len || n >= IFD_NAMELEN)
		return EINVAL;
	*name = (const char *)data;
	*namelen = (int)n;
	return 0;
}

void if_req_fill_addi(const struct rts_hdr *hdr, struct if_addi_entry *addi, uint32_t size)
{
	if (hdr == nullptr || hdr->rtm_info.items == nullptr)
		return;
	for (uint32_t i = 0; i < hdr->rtm_info.count; i++) {
		const rts_msg_info *info = hdr->rtm_info.items[i];
		if (info == nullptr || info->code != IFTLV_OBJ_INDEX)
			continue;
		auto *seq = (const iftlv_type_id_idx_seq *)info->body.raw;
		struct if_info_elem el = {IFTLV_OBJ_INDEX,
					  (struct if_addi_entry *)seq->type_id_idx_list.items,
					  seq->type_id_idx_list.count};
		if_fill_obj_array_idl(addi, size, &el);
	}
}

void if_media_from_msg(const struct ifmedia *m, ifmedia_t *out)
{
	if (m == nullptr)
		return;
	out->ifm_mtu = m->ifm_mtu;
	out->ifm_type = m->ifm_type;
	out->ifm_link = m->ifm_link;
	out->ifm_slot = m->ifm_attr13;
	out->ifm_pic = m->ifm_attr14;
	out->ifm_porttype = m->ifm_porttype;
}

void ifd_req_fill(struct ifd_req *rec, const struct ifdev_msg *msg)
{
	*rec = {};
	rec->dr_media = msg->ifd_media.count != 0 ? &msg->ifd_media.items[0] : nullptr;
	rec->dr_flags = msg->ifd_flags;
	rec->dr_aux3 = msg->ifd_aux3;
	rec->dr_snmp_index = msg->ifd_snmp_index.index;
	rec->dr_index = msg->ifd_index;
	rec->dr_parent_index = msg->ifd_parent_index;
	rec->dr_reqflags = (uint16_t)msg->ifd_aux;
	rec->dr_gen = msg->ifd_gen;
	rec->dr_aux2 = msg->ifd_aux2;
	rec->dr_word = msg->ifd_word;
	rec->dr_msg = msg;
}

int ifd_request(int op, struct ifd_req *rec, ifd_t **out)
{
	const char *name;
	int namelen;
	const ifdev_msg *msg = rec->dr_msg;
	*out = nullptr;
	if (int e = if_msg_name(msg->ifd_name.data, msg->ifd_name.len, &name, &namelen))
		return e;
	if (op == IFREQ_GETNEXT) {
		*out = ifd_rtcb_getnext_ifd(rec->dr_index, namelen, name);
		return *out != nullptr ? 0 : ENOENT;
	}
	if (op == IFREQ_ADD && namelen == 0)
		return EINVAL;
	if (rec->dr_parent_index != 0 && ift_lookup(&ifdevtable, rec->dr_parent_index) == nullptr)
		return EINVAL;
	ifd_t *ifd = find_device(op, rec, name, namelen);
	*out = ifd;
	if (int e = ifd_check(op, rec, name, ifd))
		return e;
	struct if_addi_entry addi[IFD_ADDI_ENTRIES] = {};
	bool writes = op == IFREQ_ADD || op == IFREQ_CHANGE;
	ifreq::hung_addi hung(writes ? addi : nullptr);
	if (writes) {
		if_req_fill_addi(&msg->ifd_hdr, addi, sizeof addi);
		(void)ifd_set_addi_gen_num(msg, addi);
	}
	return ifd_by_op(op, rec, name, namelen, ifd, out);
}

ifd_t *ifd_rtcb_getnext_ifd(uint16_t index, int namelen, const char *name)
{
	if (index != 0 || namelen == 0) {
		int mode = rts_rtcb_read_mode(current_rtcb);
		int kind = mode == 1 ? IFT_PRIVATE : mode == 2 ? IFT_CHASSIS_LOCAL : 0;
		for (auto *d = (ifd_t *)ift_getnext(&ifdevtable, index, kind); d != nullptr;
		     d = (ifd_t *)ift_getnext(&ifdevtable, d->ifd_index, kind))
			if (sees(d, IFREQ_GETNEXT))
				return d;
		return nullptr;
	}
	for (ifd_t *d = ifd_getnext(name, namelen); d != nullptr; d = ifd_findnext(d))
		if (d->ifd_index != 0 && sees(d, IFREQ_GETNEXT))
			return d;
	return nullptr;
}

int ifd_change_required(const struct ifdev_msg *msg)
{
	const auto &info = msg->ifd_hdr.rtm_info;
	for (uint32_t i = 0; info.items != nullptr && i < info.count; i++)
		if (info.items[i] != nullptr && info.items[i]->code != IFELEM_NOCHANGE)
			return 1;
	return 0;
}

int ifd_find_pic(const ifmedia_t *media, struct pic_card **out)
{
	if (media == nullptr || out == nullptr)
		return EINVAL;
	*out = nullptr;
	if (media->ifm_slot == IFM_SLOT_NONE || media->ifm_link == 70)
		return 0;
	for (uint16_t p : no_pic_ports)
		if (media->ifm_porttype == p)
			return 0;
	struct pic_card *pic = pic_find != nullptr ? pic_find(media->ifm_slot, media->ifm_pic)
						   : nullptr;
	if ((pic != nullptr && (pic->pic_flags & 0x01)) || IS_REPLICATED()) {
		*out = pic;
		return 0;
	}
	return ENOENT;
}

void ifd_add_register(struct ifd_add_entry *e)
{
	if (e == nullptr || e->ia_prefix[0] == '\0' || e->ia_prefix[IFD_NAMELEN - 1] != '\0' ||
	    e->ia_add == nullptr)
		panic("ifd_add_register bad register");
	uint16_t kl = (uint16_t)prefix_key_len(e->ia_prefix);
	if (patricia_node_in_tree(&e->ia_node) || patricia_get(&ifd_addroot, kl, e->ia_prefix))
		panic("ifd_add_register already registered");
	patricia_node_init_length(&e->ia_node, kl);
	if (!patricia_add(&ifd_addroot, &e->ia_node))
		panic("ifd_add_register already registered");
}

void ifd_add_unregister(struct ifd_add_entry *e)
{
	if (e == nullptr || !patricia_delete(&ifd_addroot, &e->ia_node))
		panic("ifd_add_unregister not registered");
}

struct ifd_add_entry *ifd_add_find(int len, const char *name)
{
	if (name == nullptr || len <= 0 || len > IFD_NAMELEN)
		return nullptr;
	return add_entry(patricia_name_match(&ifd_addroot, (uint16_t)len, name));
}

struct ifd_add_entry *ifd_add_getnext(int len, const char *name)
{
	if (len <= 0 || name == nullptr)
		return add_entry(patricia_find_next(&ifd_addroot, nullptr));
	char key[IFD_NAMELEN];
	uint16_t kl = (uint16_t)(len >= IFD_NAMELEN ? IFD_NAMELEN : len + 1);
	memcpy(key, name, len >= IFD_NAMELEN ? IFD_NAMELEN : (size_t)len);
	if (len < IFD_NAMELEN)
		key[len] = '\0';
	return add_entry(patricia_getnext(&ifd_addroot, kl, key, 0));
}

int ifd_add_request(int op, int len, const char *name, struct ifd_add_entry **out)
{
	struct ifd_add_entry *e;
	if (op == IFREQ_GET)
		e = len != 0 ? ifd_add_find(len, name) : nullptr;
	else if (op == IFREQ_GETNEXT)
		e = ifd_add_getnext(len, name);
	else
		return EOPNOTSUPP;
	if (out != nullptr)
		*out = e;
	return e != nullptr ? 0 : ENOENT;
}

void if_aggregatable_if_add_register(struct if_aggregatable_entry *e)
{
	if (e == nullptr || e->ag_prefix[0] == '\0' || e->ag_prefix[IFD_NAMELEN - 1] != '\0')
		panic("if_aggregatable_if_prefix  bad registration");
	uint16_t kl = (uint16_t)prefix_key_len(e->ag_prefix);
	if (!patricia_node_in_tree(&e->ag_node))
		patricia_node_init_length(&e->ag_node, kl);
	if (patricia_node_in_tree(&e->ag_node) ||
	    patricia_get(&aggregatable_if_prefix_addroot, kl, e->ag_prefix) != nullptr ||
	    !patricia_add(&aggregatable_if_prefix_addroot, &e->ag_node))
		kern_log(LOG_ERR, " %s aggregated prefix already registered\n ", e->ag_prefix);
}

void if_aggregatable_if_add_unregister(struct if_aggregatable_entry *e)
{
	if (e != nullptr)
		(void)patricia_delete(&aggregatable_if_prefix_addroot, &e->ag_node);
}

} // extern "C"
