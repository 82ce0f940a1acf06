// Shared uplinks: the device record and each unit's binding, the receive
// tunnel token, the owner's per-domain filter tables, the non-owner's
// local-output counters and the display of the filters.

#include "net/if/if_sul.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_sul.h"
#include "net/link/if_i802.h"
#include "net/lookup/itable16.h"
#include "net/if/pic.h"
#include "net/nexthop/rnh.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"

// Keeps a record on each shared-uplink device and a binding on each of its units. The device
// record must exist before a unit can be bound; its owner flag decides whether the device gets
// per-domain filter tables or local-output counters. Binding a unit parses the peer and owner
// names, finds the peer unit and allocates a receive next hop and token. Filter tables hang off
// the device record, one slot per domain, and are released with it. A sysctl write names a device
// and, at a raised trace level, logs its filters.
MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_IFSTAT);
MALLOC_DECLARE(M_IFLOGICAL);

// At the default of 1 a write to the daf sysctl only checks the device; the filters are logged
// from 2 upwards.
int sul_trace_level = 1;
static char sul_daf_name[62];

namespace {

// Accepts a null device and gives null for one that is not a shared uplink, so callers need a
// single test. The unit counterpart below needs a valid unit.
struct ifd_sul *rec(ifd_t *ifd) { return ifd != nullptr ? (struct ifd_sul *)ifd->ifd_sul : nullptr; }
struct ifl_sul *bind(ifl_t *ifl) { return (struct ifl_sul *)ifl->ifl_sul; }

int unit_no(const ifl_t *ifl) { return (int)ifl->ifl_subunit; }

// Domain numbers start at 1 while the table slots start at 0, so callers index with psd - 1 and
// only after this check has passed.
bool psd_ok(const struct sul_psd_root *root, int psd, const char *fn)
{
	if (root == nullptr || psd < 1 || psd > SUL_PSD_MAX) {
		kern_log(LOG_ERR, "%s: root(%p) or psd id (%d) invalid\n", fn, (const void *)root, psd);
		return false;
	}
	return true;
}

void mac_text(const uint8_t *a, char out[18])
{
	// Six pairs of digits, five colons and the terminator make exactly 18 bytes.
	snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
}

} // namespace

// A device without a record counts as a non-owner.
int sul_is_ifd_owner(ifd_t *ifd)
{
	struct ifd_sul *s = rec(ifd);
	return s != nullptr && (s->su_flags & 0x1);
}

// Ownership of units is the inverse of ownership of the device: a unit is an owner when its device
// is not. This therefore also holds for a device without a record.
int sul_is_ifl_owner(ifl_t *ifl) { return !sul_is_ifd_owner(ifl->ifl_dev); }

int sul_non_ifd_owner_msg_bcast(int type, int op) { return type == 3 && op == 5; }

// The elements are cleared first, so a null header or an absent attachment leaves null pointers,
// which the setup functions test for.
void sul_elems_from_hdr(const struct rts_hdr *hdr, struct sul_elems *el)
{
	*el = {};
	if (hdr == nullptr)
		return;
	auto body = [&](uint32_t code) -> const void * {
		const rts_msg_info *a = rts_if_attachment(hdr, code);
		return a != nullptr ? a->body.raw : nullptr;
	};
	el->se_info = (const if_pfe_sul_info *)body(237);
	el->se_params = (const if_pfe_sul_params *)body(238);
	el->se_token = (const if_pfe_sul_tunnel_token *)body(239);
}

// --- the device record ------------------------------------------------------------

int sul_ifd_info_setup(ifd_t *ifd, const struct sul_elems *el)
{
	if (el == nullptr || el->se_info == nullptr)
		return 0;
	struct ifd_sul *s = rec(ifd);
	bool made = false;
	if (s == nullptr) {
		s = (struct ifd_sul *)malloc(sizeof(*s), M_DEVBUF, M_NOWAIT | M_ZERO);
		if (s == nullptr)
			return ENOMEM;
		ifd->ifd_sul = s;
		made = true;
	}
	auto undo = [&] {
		// Only a record made by this call is removed; one that was there before stays attached. A
		// new record owns nothing else at this point, as its first table root or counter
		// allocation is what failed.
		if (made) {
			free(s, M_DEVBUF);
			ifd->ifd_sul = nullptr;
		}
		return ENOMEM;
	};
	if (el->se_info->ifd_owner) {
		s->su_flags |= 0x1;
		// Only interface type 6 gets filter tables. The null test matters because creating the
		// root overwrites the pointer and would lose existing tables.
		if (ifd->ifd_media.ifm_iftype == 6 && s->su_psd == nullptr &&
		    sul_psd_ea_ftable_root_create(ifd) != 0) {
			kern_log(LOG_ERR, "%s: %s can't create Ethernet Address table root\n",
				 "sul_ifd_info_setup", ifd->ifd_name);
			return undo();
		}
	} else {
		s->su_flags &= ~0x1u;
		if (s->su_stats == nullptr) {
			s->su_stats = (struct sul_local_stats *)malloc(sizeof(struct sul_local_stats),
								       M_IFSTAT, M_NOWAIT | M_ZERO);
			if (s->su_stats == nullptr)
				return undo();
		}
	}
	s->su_value = el->se_info->sui_val2;
	return 0;
}

void sul_ifd_free(ifd_t *ifd)
{
	struct ifd_sul *s = rec(ifd);
	if (s == nullptr)
		return;
	free(s->su_stats, M_IFSTAT);
	// Must run before ifd_sul is cleared, since it finds the record through the device.
	sul_psd_ea_ftable_root_destroy(ifd);
	free(s, M_DEVBUF);
	ifd->ifd_sul = nullptr;
}

// Keeps running totals plus the counts of the current and the previous second. Devices without
// counters are skipped.
void sul_incr_local_output_stats(ifd_t *ifd, uint32_t bytes, uint32_t packets)
{
	struct ifd_sul *s = rec(ifd);
	if (s == nullptr || s->su_stats == nullptr)
		return;
	struct sul_local_stats *st = s->su_stats;
	st->sls_bytes += bytes;
	st->sls_packets += packets;
	uint32_t now = (uint32_t)time_second;
	if (now == s->su_second) {
		st->sls_cur_bytes += bytes;
		st->sls_cur_packets += packets;
		return;
	}
	// The current counts become the previous ones only if they belong to the second just before.
	// With 5 packets in second 100, a call in 101 moves the 5 to previous; if the next call comes
	// in 103, previous becomes 0, as second 102 had no traffic.
	bool next = now == s->su_second + 1;
	st->sls_prev_bytes = next ? st->sls_cur_bytes : 0;
	st->sls_prev_packets = next ? st->sls_cur_packets : 0;
	st->sls_cur_bytes = bytes;
	st->sls_cur_packets = packets;
	s->su_second = now;
}

// --- unit bindings ----------------------------------------------------------------

void sul_intf_find(ifl_t *, const char *name, uint32_t unit, ifd_t **ifd_out, ifl_t **ifl_out)
{
	*ifd_out = name != nullptr ? ifd_find(name, (int)strnlen(name, IFD_NAMELEN)) : nullptr;
	*ifl_out = *ifd_out != nullptr ? ifl_find(*ifd_out, unit) : nullptr;
}

// Needs the unit's binding to be in place already, as it is read and written without a test.
// Replacing a token is allowed: the old one is released first.
int sul_rx_tunnel_token_alloc(ifl_t *ifl, const struct sul_elems *el)
{
	struct ifl_sul *b = bind(ifl);
	uint32_t nh_index = 0;
	uint16_t token = 0;
	uint8_t valid = 0;
	// A replicated kernel takes next-hop index, token and validity from the message rather than
	// choosing them, and refuses with ENOENT if the element is missing.
	if (IS_REPLICATED()) {
		if (el == nullptr || el->se_token == nullptr)
			return ENOENT;
		valid = el->se_token->rx_token_valid;
		nh_index = el->se_token->rx_token_nh_index.stw_val;
		token = el->se_token->stt_val6;
	} else {
		ifd_t *used = ifl->ifl_dev;
		// The token comes from the owner's device: the unit's own if that is the owner, otherwise
		// the peer's. A unit on a non-owner device therefore cannot get a token before its peer is
		// known.
		if (!sul_is_ifd_owner(used)) {
			if (b->sl_peer == nullptr) {
				kern_log(LOG_WARNING,
					 "%s.%d can't allocate rx tunnel token (peer interface not "
					 "found)\n",
					 ifl->ifl_dev->ifd_name, unit_no(ifl));
				return ENODEV;
			}
			used = b->sl_peer->ifl_dev;
		}
		// A device with no PIC gives token 0, which is still marked valid, so test sl_token_valid
		// and not the token itself.
		token = used->ifd_pic != nullptr ? used->ifd_pic->pic_num : 0;
		valid = 1;
	}
	// Releasing comes after the checks above, so a refused request leaves the old token in place.
	// If the allocation below then fails, the binding is left without a token.
	sul_rx_tunnel_token_free(ifl);
	rnh_t *nh = rnh_alloc2(sizeof(rnh_t), nh_index, RNH_SCOPE_REGULAR);
	if (nh == nullptr)
		return ENOMEM;
	b->sl_rx_nh = nh;
	b->sl_token = token;
	b->sl_token_valid = valid;
	return 0;
}

void sul_rx_tunnel_token_free(ifl_t *ifl)
{
	struct ifl_sul *b = bind(ifl);
	// The valid flag decides whether there is anything to release, and clearing it makes a second
	// call harmless.
	if (b == nullptr || !b->sl_token_valid)
		return;
	if (b->sl_rx_nh != nullptr)
		rnh_free(b->sl_rx_nh);
	b->sl_rx_nh = nullptr;
	b->sl_token = 0;
	b->sl_token_valid = 0;
}

namespace {

// The owner's name, refused (22) when it does not fit the binding.
int owner_name(const if_pfe_sul_params *p, struct ifl_sul *b)
{
	// No name is not an error: the binding was zeroed, so the owner stays an empty string of
	// length 0.
	const char *name = nullptr;
	if (int e = sul_params_name(&p->owner_name, &name))
		return e;
	if (name == nullptr)
		return 0;
	size_t n = strnlen(name, SUL_OWNER_NAMELEN);
	// A length equal to the limit means no terminator was found in that space; the stored name
	// needs one byte for its own.
	if (n >= SUL_OWNER_NAMELEN)
		return EINVAL;
	memcpy(b->sl_owner, name, n);
	b->sl_owner[n] = 0;
	b->sl_owner_len = (uint8_t)n;
	return 0;
}

} // namespace

// Meant for a unit that has no binding yet, since the pointer is overwritten. On failure the unit
// ends up with no binding.
int sul_ifl_init(ifl_t *ifl, const struct sul_elems *el)
{
	static const char fn[] = "sul_ifl_init";
	ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifl == nullptr || ifd == nullptr) {
		kern_log(LOG_ERR, "%s ifl %p ifd %p is NULL\n", fn, (void *)ifl, (void *)ifd);
		return EINVAL;
	}
	if (rec(ifd) == nullptr) {
		kern_log(LOG_ERR, "%s %s.%d is not shared uplink\n", fn, ifd->ifd_name, unit_no(ifl));
		return EINVAL;
	}
	if (el == nullptr || el->se_params == nullptr) {
		kern_log(LOG_ERR, "%s %s.%d failed to find shared uplink TLV\n", fn, ifd->ifd_name,
			 unit_no(ifl));
		return ENOENT;
	}
	const if_pfe_sul_params *p = el->se_params;
	const char *peer_name = nullptr;
	// Parsed before the binding is allocated, so a bad name can return without undoing anything.
	if (int e = sul_params_name(&p->peer_ifd_name, &peer_name))
		return e;
	auto *b = (struct ifl_sul *)malloc(sizeof(struct ifl_sul), M_IFLOGICAL, M_NOWAIT | M_ZERO);
	if (b == nullptr)
		return ENOMEM;
	// Attached early because the token functions find the binding through the unit, not through an
	// argument.
	ifl->ifl_sul = b;
	auto fail = [&](int e) {
		// The token goes first: it is reached through the binding, which is freed next.
		sul_rx_tunnel_token_free(ifl);
		free(b, M_IFLOGICAL);
		ifl->ifl_sul = nullptr;
		return e;
	};
	if (int e = owner_name(p, b))
		return fail(e);
	// A unit on the owner device gets its token even without a peer. If a peer is found below, the
	// second allocation replaces this one.
	if (sul_is_ifd_owner(ifd)) {
		if (int e = sul_rx_tunnel_token_alloc(ifl, el)) {
			kern_log(LOG_ERR, "%s %s.%d failed to alloc tunnel tunnel\n", fn, ifd->ifd_name,
				 unit_no(ifl));
			return fail(e);
		}
	}
	if (peer_name != nullptr) {
		ifd_t *pd = nullptr;
		ifl_t *pl = nullptr;
		sul_intf_find(ifl, peer_name, p->peer_ifl_unit, &pd, &pl);
		if (ifd->ifd_trace)
			kern_log(LOG_DEBUG, "%s: %s.%d param peer intf %s.%d, peer ifl %p\n", fn,
				 ifd->ifd_name, unit_no(ifl), peer_name, (int)p->peer_ifl_unit,
				 (void *)pl);
		// A peer that does not exist yet is no error. The unit is bound without one, and on a
		// non-owner device it then has no token either.
		if (pl != nullptr) {
			b->sl_peer = pl;
			ifl->ifl_uifl_index = pl->ifl_index;
			if (int e = sul_rx_tunnel_token_alloc(ifl, el))
				return fail(e);
		}
	}
	if (ifd->ifd_trace)
		kern_log(LOG_DEBUG, "%s: %s.%d, peer intf=%s.%d, owner=%s\n", fn, ifd->ifd_name,
			 unit_no(ifl), b->sl_peer != nullptr ? b->sl_peer->ifl_dev->ifd_name : "NONE",
			 b->sl_peer != nullptr ? unit_no(b->sl_peer) : 0, b->sl_owner);
	return 0;
}

void sul_ifl_free(ifl_t *ifl)
{
	if (bind(ifl) == nullptr)
		return;
	sul_rx_tunnel_token_free(ifl);
	free(ifl->ifl_sul, M_IFLOGICAL);
	ifl->ifl_sul = nullptr;
}

// --- per-domain filter tables ---------------------------------------------------------

int sul_psd_ea_ftable_root_create(ifd_t *ifd)
{
	struct ifd_sul *s = rec(ifd);
	if (s == nullptr) {
		kern_log(LOG_ERR, "%s: ifd (%p) NULL or not shared uplink (%d)\n",
			 "sul_psd_ea_ftable_root_create", (void *)ifd, 0);
		return EINVAL;
	}
	s->su_psd = (struct sul_psd_root *)malloc(sizeof(struct sul_psd_root), M_DEVBUF,
						  M_NOWAIT | M_ZERO);
	return s->su_psd != nullptr ? 0 : ENOMEM;
}

// Null has two causes: no record, which is logged, or a record without tables, which is not.
struct sul_psd_root *sul_psd_ea_ftable_root_get(ifd_t *ifd)
{
	struct ifd_sul *s = rec(ifd);
	if (s == nullptr) {
		kern_log(LOG_ERR, "%s: ifd (%p) NULL or not shared uplink (%d)\n",
			 "sul_psd_ea_ftable_root_get", (void *)ifd, 0);
		return nullptr;
	}
	return s->su_psd;
}

void sul_psd_ea_ftable_root_destroy(ifd_t *ifd)
{
	struct ifd_sul *s = rec(ifd);
	if (s == nullptr || s->su_psd == nullptr)
		return;
	// Empty slots are passed over by the delete, so all domains can be visited without knowing
	// which have tables.
	for (int psd = 1; psd <= SUL_PSD_MAX; psd++)
		sul_psd_ea_ftable_del(s->su_psd, psd);
	free(s->su_psd, M_DEVBUF);
	s->su_psd = nullptr;
}

struct itable16 *sul_psd_ea_ftable_create(void)
{
	struct itable16_params p = {};
	return itable16_create(&p);
}

// An existing table is neither replaced nor returned: null covers a bad domain, an occupied slot
// and a failed creation. After a failed creation the slot stays null, so the call can be repeated.
struct itable16 *sul_psd_ea_ftable_add(struct sul_psd_root *root, int psd)
{
	static const char fn[] = "sul_psd_ea_ftable_add";
	if (!psd_ok(root, psd, fn))
		return nullptr;
	if (root->spr_tables[psd - 1] != nullptr) {
		kern_log(LOG_WARNING, "%s: EA filter table for psd (%d) not NULL\n", fn, psd);
		return nullptr;
	}
	struct itable16 *t = sul_psd_ea_ftable_create();
	if (t == nullptr)
		kern_log(LOG_WARNING, "%s: Failed to create EA filter table for psd (%d)\n", fn, psd);
	root->spr_tables[psd - 1] = t;
	return t;
}

struct itable16 *sul_psd_ea_ftable_get(struct sul_psd_root *root, int psd)
{
	return psd_ok(root, psd, "sul_psd_ea_ftable_get") ? root->spr_tables[psd - 1] : nullptr;
}

void sul_psd_ea_ftable_del(struct sul_psd_root *root, int psd)
{
	if (!psd_ok(root, psd, "sul_psd_ea_ftable_del"))
		return;
	if (root->spr_tables[psd - 1] != nullptr)
		sul_psd_ea_ftable_destroy(root->spr_tables[psd - 1]);
	// Emptying the slot lets a later add succeed and keeps lookups away from the destroyed table.
	root->spr_tables[psd - 1] = nullptr;
}

// Knows nothing of the root's slot. For a table held in a root use sul_psd_ea_ftable_del, which
// also clears the slot.
int sul_psd_ea_ftable_destroy(struct itable16 *t)
{
	if (t == nullptr) {
		kern_log(LOG_ERR, "%s: filter table NULL\n", "sul_psd_ea_ftable_destroy");
		return EINVAL;
	}
	itable16_destroy(t);
	return 0;
}

int sul_psd_ea_filter_add(struct itable16 *t, uint16_t index, struct i802_entry *e)
{
	if (t == nullptr || e == nullptr) {
		kern_log(LOG_ERR, "%s: filter table(%p) or filter(%p) NULL\n", "sul_psd_ea_filter_add",
			 (void *)t, (void *)e);
		return EINVAL;
	}
	return itable16_insert(t, e, &index);
}

struct i802_entry *sul_psd_ea_filter_get(struct itable16 *t, uint16_t index)
{
	if (t == nullptr) {
		kern_log(LOG_ERR, "%s: filter table NULL\n", "sul_psd_ea_filter_get");
		return nullptr;
	}
	return (struct i802_entry *)itable16_lookup(t, &index);
}

void sul_psd_ea_filter_del(struct itable16 *t, uint16_t index)
{
	if (t == nullptr) {
		kern_log(LOG_ERR, "%s: filter table NULL\n", "sul_psd_ea_filter_del");
		return;
	}
	itable16_remove(t, &index);
}

int sul_psd_ea_filter_replace(struct itable16 *t, uint16_t index, struct i802_entry *e)
{
	if (t == nullptr || e == nullptr) {
		kern_log(LOG_ERR, "%s: filter table(%p) or filter(%p) NULL\n",
			 "sul_psd_ea_filter_replace", (void *)t, (void *)e);
		return EINVAL;
	}
	itable16_replace(t, &index, e);
	return 0;
}

// A null index starts the walk and the index last returned continues it. The out pointer is
// required.
struct i802_entry *sul_psd_ea_filter_getnext(struct itable16 *t, uint16_t *index, uint16_t *out)
{
	if (t == nullptr || out == nullptr) {
		kern_log(LOG_ERR, "%s: filter table(%p) or ret index(%p) NULL\n",
			 "sul_psd_ea_filter_getnext", (void *)t, (void *)out);
		return nullptr;
	}
	return (struct i802_entry *)itable16_getnext(t, index, out, 15);
}

int sul_psd_ea_filter_update_all_psd(void) { return 0; }

// --- display ------------------------------------------------------------------------

void sul_ifd_i802_filter_show(ifd_t *ifd)
{
	kern_log(LOG_DEBUG, "%s: %s i802 filters:\n", "sul_ifd_i802_filter_show", ifd->ifd_name);
	auto *f = (struct i802_filter *)ifd->ifd_i802_filter;
	int n = 1;
	// A device without a filter block is shown as an empty list: only the heading and the closing
	// line are logged.
	for (struct i802_entry *e = f != nullptr ? f->if_root : nullptr; e != nullptr;
	     e = e->ie_next, n++) {
		char mac[18];
		mac_text(e->ie_addr, mac);
		kern_log(LOG_ERR, (e->ie_flags & I802E_SA) ? "%d - SA: %s/%d idx=%d ref_cnt=%d\n"
							   : "%d - DA: %s/%d idx=%d ref_cnt=%d\n",
			 n, mac, e->ie_plen, e->ie_hwidx, e->ie_refcnt);
	}
	kern_log(LOG_ERR, "\n");
}

void sul_psd_filter_show(ifd_t *ifd, int psd)
{
	struct sul_psd_root *root = sul_psd_ea_ftable_root_get(ifd);
	if (root == nullptr) {
		kern_log(LOG_ERR, "%s: %s PSD Ethernet Address table root NULL\n",
			 "sul_psd_filter_show", ifd->ifd_name);
		return;
	}
	struct itable16 *t = sul_psd_ea_ftable_get(root, psd);
	if (t == nullptr)
		return;
	kern_log(LOG_DEBUG, "%s: %s psd %d filters:\n", "sul_psd_filter_show", ifd->ifd_name, psd);
	uint16_t key = 0, idx = 0;
	// The key holds the previous index while the call writes the next one to idx. With filters 3
	// and 9, the first call yields 3, key 3 yields 9, and key 9 yields null, which ends the loop.
	for (auto *e = sul_psd_ea_filter_getnext(t, nullptr, &idx); e != nullptr;
	     e = sul_psd_ea_filter_getnext(t, &key, &idx)) {
		key = idx;
		char mac[18];
		mac_text(e->ie_addr, mac);
		kern_log(LOG_ERR, "%d - %s/%d idx=%d\n", idx, mac, e->ie_plen, e->ie_hwidx);
	}
	kern_log(LOG_ERR, "\n");
}

// Domains without a table log nothing, but on a device without a root the error appears once for
// each domain.
void sul_all_psd_filter_show(ifd_t *ifd)
{
	for (int psd = 1; psd <= SUL_PSD_MAX; psd++)
		sul_psd_filter_show(ifd, psd);
}

static int sysctl_shared_uplink_daf_handler(SYSCTL_HANDLER_ARGS)
{
	static const char fn[] = "sysctl_shared_uplink_daf_handler";
	// Only a write does something; a plain read returns success with no data, so the stored name
	// is not shown.
	if (req->newptr == nullptr)
		return 0;
	int error = sysctl_handle_string(oidp, sul_daf_name, sizeof(sul_daf_name), req);
	if (error != 0) {
		kern_log(LOG_ERR, "%s: failed to get interface name\n", fn);
		return EINVAL;
	}
	kern_log(LOG_ERR, "%s: ifname=%s, arg1=%p, arg2=%d\n", fn, sul_daf_name, arg1, (int)arg2);
	// The lookup uses the shared buffer just filled by the write, which keeps the last name until
	// the next one.
	ifd_t *ifd = ifd_find(sul_daf_name, (int)strnlen(sul_daf_name, sizeof(sul_daf_name)));
	if (ifd == nullptr) {
		kern_log(LOG_ERR, "%s: %s does not exist\n", fn, sul_daf_name);
		return ENOENT;
	}
	if (ifd->ifd_media.ifm_type != 3) {
		kern_log(LOG_ERR, "%s: %s not Ethernet interface (%d)\n", fn, sul_daf_name,
			 ifd->ifd_media.ifm_type);
		return 1;
	}
	if (sul_trace_level > 1) {
		sul_ifd_i802_filter_show(ifd);
		// Only an owner has domain tables worth showing; for a non-owner the display ends with the
		// device's own filters.
		if (sul_is_ifd_owner(ifd))
			sul_all_psd_filter_show(ifd);
	}
	return 0;
}

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, shared_uplink, CTLFLAG_RW, nullptr, "Shared uplinks");
SYSCTL_INT(_net_link_shared_uplink, OID_AUTO, trace_level, CTLFLAG_RW, &sul_trace_level, 0,
	   "shared interface trace level");
// Both handler arguments are empty here because the handler refers to its name buffer directly.
SYSCTL_PROC(_net_link_shared_uplink, OID_AUTO, daf, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
	    sysctl_shared_uplink_daf_handler, "A", "shared uplink DA filter");
