// Product identity: which router this routing engine is part of, from the
// product EEPROM on the chassis management bus, the control board that
// attached, the bus's I/O expanders, boot arguments and blade bay data.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"

#include "net/if/if_var.h"
#include "net/lookup/ift.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "nettnp/tnp.h"
#include "nettnp/tnp_chassis.h"

#include "sys/eventhandler.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// The SMBus driver and the mastership core's shutdown step, when linked.
extern "C" int smb_ctlr_read(int addr, int cmd, int flags, int len, uint8_t *buf)
    __attribute__((weak));
extern "C" int smb_ctlr_write(int addr, int cmd, int flags, int len, uint8_t *buf)
    __attribute__((weak));
extern "C" void boot_mastership_relinquish(void) __attribute__((weak));
extern "C" void vemor_default_capabilities_setup(void) __attribute__((weak));

static int smb_read_default(int addr, int cmd, int flags, int len, uint8_t *buf)
{
	return smb_ctlr_read != nullptr ? smb_ctlr_read(addr, cmd, flags, len, buf) : ENXIO;
}
static int smb_write_default(int addr, int cmd, int flags, int len, uint8_t *buf)
{
	return smb_ctlr_write != nullptr ? smb_ctlr_write(addr, cmd, flags, len, buf) : ENXIO;
}

extern "C" {

struct qvt_smb_ops qvt_smb = {smb_read_default, smb_write_default};

char product_model[32] = "unknown";
int qvt_re_slotid;
uint32_t qvt_chassis_max_fpc_slots, qvt_router_max_lcc_slots;
int qvt_ae_max_links = 8, qvt_agg_max_links = 8;
uint64_t qvt_agg_max_bandwidth = 37ull * 0x100000000ull + 0x12f78000u;
int qvt_product_simulation, qvt_solvadrin_simulation, qvt_ulmoret_simulation,
    qvt_palomyr_simulation, qvt_morelta_simulation, qvt_ulmoret_l2_rel, qvt_ulmoret_hsl2_mode,
    qvt_kelumba_simulation, qvt_ulv_simulation;
// The product id read (or implied), kept for the boot-device table choice.
int qvt_product_id;

static const struct {
	uint16_t type;
	const char *name;
} product_names[] = {
	{1, "tamsi"},    {2, "w8"},       {3, "w26"},      {4, "w47"},     {5, "w52"},
	{6, "w385"},     {7, "q917"},     {8, "q482"},     {9, "w52e"},    {10, "qz7"},
	{12, "w714"},    {13, "kovit"},   {14, "w3i"},     {15, "w26i"},   {19, "OKT"},
	{20, "w309"},    {21, "qy845"},   {33, "qy722"},   {48, "qy361"},  {34, "dwv2900"},
	{47, "dwv2700"}, {49, "qzp"},     {63, "ibo"},     {85, "vwo4100"}, {90, "vwo6100"},
};

const char *qvt_product_name(uint32_t type)
{
	for (const auto &p : product_names)
		if (p.type == type)
			return p.name;
	return "unknown";
}

} // extern "C"

static int cb_kind(void)
{
	return wek != nullptr && wek->wek_ops->cb != nullptr ? wek->wek_ops->cb->wek_cb_type : 0;
}

static void set_product(uint32_t type, const char *name = nullptr)
{
	qvt_product_type = type;
	strlcpy(product_model, name != nullptr ? name : qvt_product_name(type),
		sizeof product_model);
}

static void set_unknown(void)
{
	set_product(0, "unknown");
	qvt_re_slotid = 0;
}

static void set_limits(uint32_t chassis, uint32_t router, uint32_t per_fpc)
{
	qvt_chassis_max_fpc_slots = chassis;
	qvt_router_max_fpc_slots = router;
	qvt_router_max_pfe_per_fpc = per_fpc;
}

static int env_int(const char *name, int dflt)
{
	int v = dflt;
	TUNABLE_INT_FETCH(name, &v);
	return v;
}

// A virtual chassis id, and the mastership's virtual-alias hook that
// moves the virtual server address with it.
static void set_virt_chassis(int vcid)
{
	tnp_sys_set_virt_cid((uint8_t)vcid);
	set_tnp_server_virt_address = sc_set_tnp_virt_addr;
}

// ---- The bus ----

extern "C" int platform_cookie_read(int addr, int offset, int flags, int len, uint8_t *buf)
{
	return qvt_smb.read(addr, offset, flags, len, buf);
}

extern "C" int vemor_get_router_model(uint8_t *cookie)
{
	int (*rd)(int, int, int, int, uint8_t *) = wek->wek_ops->cookie_read;
	if (rd == nullptr) {
		platform_hook_missing("platform_cookie_read");
		return -1;
	}
	if (rd(0x57, 0, 0x10, 116, cookie) != 0)
		return -1;
	return cookie[4] << 8 | cookie[5];
}

// One byte of an expander (command -1, flags 4); the error is printed.
static int expander_byte(int addr, uint8_t *v)
{
	int error = qvt_smb.read(addr, -1, 4, 1, v);
	if (error != 0)
		printf("ERROR: error %d in reading the SMB I2C I/O expander\n", error);
	return error;
}

static void unexpected_expander(int v)
{
	printf("WARNING: Unexpected value 0x%x in reading SMB I/O expander\n", v);
}

extern "C" int qvt_get_chassis_id_from_cb(void)
{
	uint8_t b = 0;
	int error = qvt_smb.read(0x26, -1, 4, 1, &b);
	if (error != 0) {
		printf("ERROR: error %d in reading the SMB Chassis ID\n", error);
		return 0;
	}
	int n = ~b & 0xf;
	if (!(b & 0x10))
		return n + 1;
	if (n != 0)
		printf("\nERROR: CB Chassis number %d is invalid.\n\n", n);
	return 0;
}

extern "C" int qvt_get_chassis_id_from_boot_arg(int *id)
{
	int v = env_int("cid", -1);
	if (v == -1)
		return 0;
	if (v >= 0 && v <= 16) {
		printf("INFO: Got chassis ID %d from boot arg\n", v);
		*id = v;
	} else {
		printf("Illegal chassis ID %d in boot arg, using default %d\n", v, 0);
		*id = 0;
	}
	qvt_product_simulation = 1;
	return 1;
}

extern "C" int qvt_haskor_get_chassis_id(void)
{
	int id = 0;
	if (qvt_get_chassis_id_from_boot_arg(&id))
		return id;
	if (cb_kind() == 1 || cb_kind() == 2)
		return qvt_get_chassis_id_from_cb();
	return 0;
}

// An unexpected expander value is refused too: no product answers to it.
extern "C" int cb_hsk_chassis_type(void)
{
	uint8_t b = 0;
	if (expander_byte(0x27, &b) != 0)
		return -1;
	int v = b & 0x48;
	if ((v == 0x08 || v == 0x48) && cb_kind() == 2) {
		printf("ERROR: CB-QZ for SCC cannot be used in %s chassis\n",
		       v == 0x08 ? "Q482" : "Q917");
		return -1;
	}
	if (v == 0x40 && cb_kind() == 1) {
		printf("ERROR: CB-Q for LCC cannot be used in SCC\n");
		return -1;
	}
	if (v != 0x08 && v != 0x40 && v != 0x48) {
		unexpected_expander(v);
		return -1;
	}
	return v;
}

// The masked expander byte at 0x27 when it is one of the accepted values.
static int expander_choice(int mask, const int *ok, int n, bool warn)
{
	uint8_t b = 0;
	if (expander_byte(0x27, &b) != 0)
		return -1;
	int v = b & mask;
	for (int i = 0; i < n; i++)
		if (v == ok[i])
			return v;
	if (warn)
		unexpected_expander(v);
	return -1;
}

extern "C" int vuf_chassis_type(void)
{
	static const int ok[] = {4, 8, 12};
	return expander_choice(0x1c, ok, 3, true);
}

extern "C" int qvt_qyseries_get_chassis_id(void)
{
	static const int ok[] = {1, 2, 4};
	return expander_choice(0xf, ok, 3, true);
}

extern "C" int qvt_morelta_get_chassis_id(void)
{
	static const int ok[] = {1, 2};
	return expander_choice(0xf, ok, 2, false);
}

extern "C" int qvt_qzp_get_sfc_cfg(void)
{
	uint8_t b = 0;
	if (expander_byte(0x26, &b) != 0)
		return -1;
	return (uint8_t)~b;
}

extern "C" int qvt_berimonte_chassis(void)
{
	struct wek_cb_ops_t *cb = wek->wek_ops->cb;
	return cb != nullptr && cb->wek_cb_get_type != nullptr ? cb->wek_cb_get_type() : -1;
}

extern "C" int mchassis_validate_sfc_info(int cfg, int chassis)
{
	if (cfg == 1 && chassis < 1)
		return 0;
	if (cfg == 2 && chassis < 5)
		return 0;
	return -1;
}

// ---- The host capability record of a multi-chassis member ----

// A line-card chassis takes no update that would move it out of that
// role: the record it has and the one offered must both say line card.
extern "C" int mchassis_lcc_caps_update(const struct vemor_capabilities *nc)
{
	if (nc == nullptr || vemor_cap_p == nullptr || vemor_cap_p->vc_mc_protocol_mode != 3 ||
	    nc->vc_mc_protocol_mode != 3)
		return EINVAL;
	return vemor_default_cap_update(nc);
}

static struct vemor_capabilities *mchassis_record(uint32_t kind, uint8_t role)
{
	vemor_default_capabilities_setup();
	struct vemor_capabilities *c = vemor_cap_p;
	c->vc_chassis_kind = kind;
	c->vc_mc_protocol_mode = role;
	return c;
}

// `chassis` is the line-card chassis' number, its slot among the
// chassis: its id is one more.
extern "C" void mchassis_lcc_setup(int chassis)
{
	struct vemor_capabilities *c = mchassis_record(3, 3);
	c->vc_fpc_per_chassis = 8;
	c->vc_fpc_total = 32;
	c->vc_nchassis = 4;
	c->vc_local_chassis_id = (uint32_t)chassis + 1;
	vemor_caps_update = mchassis_lcc_caps_update;
}

// The switch-card chassis sees its line-card chassis' slots as its own.
extern "C" void mchassis_scc_setup(void)
{
	struct vemor_capabilities *c = mchassis_record(1, 1);
	c->vc_fpc_per_chassis = 32;
	c->vc_fpc_total = 32;
	c->vc_nchassis = 4;
}

extern "C" void mchassis_sfc_setup(int cfg, int chassis)
{
	(void)chassis;
	struct vemor_capabilities *c = mchassis_record(2, 2);
	c->vc_fpc_per_chassis = 8;
	switch (cfg) {
	case 1:
		c->vc_nchassis = 4;
		c->vc_fpc_total = 32;
		break;
	case 2:
		c->vc_nchassis = 16;
		c->vc_fpc_total = 128;
		break;
	default:
		printf("ERROR!!! Unknown chassis config %d\n", cfg);
	}
}

// A protected system domain: the record carries the domain mode the
// blade's globals just took.
extern "C" void mchassis_psd_setup(void)
{
	vemor_default_capabilities_setup();
	nmchassis_set_sd_mode(sctl_sd_mode);
}

extern "C" void platform_set_max_fpc_count(void)
{
	if (qvt_product_type == 10 || qvt_product_type == 49) {
		set_limits(32, 32, 2);
		qvt_router_max_lcc_slots = 4;
	} else {
		printf("model type Tamsi \n");
	}
}

// ---- Generic PC and simulations ----

extern "C" int qvt_product_tamsi_or_simulation(void)
{
	set_product(0, "unknown");
	if (qvt_re_type != RE_TYPE_TAMSI)
		return 0;
	qvt_solvadrin_simulation = env_int("solvadrin_simulation", qvt_solvadrin_simulation);
	set_product(1);
	int cid = 0;
	if (qvt_get_chassis_id_from_boot_arg(&cid)) {
		set_limits(cid == 16 ? 32 : 8, 32, 2);
		qvt_router_max_lcc_slots = 4;
		tnp_sys_set_cid((uint8_t)cid);
	}
	// A simulated virtual-chassis member: the member's record as a qy
	// member's (12 slots of twelve, three members), and its limits.
	if (qvt_mc_vc_mid >= 0) {
		vemor_protocol_group_setup(VEMOR_GROUP_VC, 2, qvt_mc_vc_mid + 1, 12, 12, 3);
		set_limits((uint32_t)nmchassis_get_max_fpc_slot(), vemor_cap_p->vc_fpc_total,
			   qvt_router_max_pfe_per_fpc);
	}
	route_private_rnh = 1;
	int model = env_int("model", 0);
	static const int models[] = {20, 21, 33, 34, 47, 48, 49};
	for (int m : models)
		if (model == m) {
			set_product((uint32_t)m);
			qvt_re_slotid = 0;
			qvt_product_simulation = 1;
		}
	return 1;
}

extern "C" void wqz_vc_reinit_if(void)
{
	ift_set_chassis_local(&ifdevtable, 8);
	for (int af = 0; af < IF_AF_MAX; af++)
		if (iftable[af] != nullptr)
			itable32_set_chassis_local(iftable[af], 480);
	nhid_set_num_chassis_locals(64);
}

// ---- Blade ----

static void blade_product(void)
{
	printf("%s deteced PSD CPU blade.. initializing psd globals\n", "platform_set_prodinfo");
	initialize_psd_globals();
	switch (xul_slot_data.product) {
	case 7:
		printf(xul_slot_data.large_chassis ? "XUL blade: Setting model type to Q3800\n"
						   : "XUL blade: Setting model type to Q917\n");
		set_product(7, xul_slot_data.large_chassis ? "q3800" : "q917");
		break;
	case 8:
		printf("XUL blade: Setting model type to Q482\n");
		set_product(8);
		break;
	case 10:
		printf("XUL blade: Setting model type to Qz\n");
		set_product(10);
		platform_set_max_fpc_count();
		set_virt_chassis(31);
		break;
	case 49:
		printf("XUL blade: Setting model type to Qzp\n");
		set_product(49);
		platform_set_max_fpc_count();
		set_virt_chassis(31);
		break;
	case 63:
		printf("XUL blade: Setting model type to IBO\n");
		set_product(63);
		break;
	default:
		printf("XUL blade: Setting model type to Tamsi \n");
		set_product(1);
	}
	qvt_re_slotid = xul_slot_data.re_slot;
	mchassis_psd_setup();
	rts_ifstate_log_set(4);
}

// ---- The EEPROM's product id ----

static int board_implied_id(int kind)
{
	static const int ids[] = {0, 0x512, 0x504, 0x50a, 0x507, 0x511, 0x52c, 0x53d};
	return kind >= 1 && kind <= 7 ? ids[kind] : 0;
}

static bool board_accepts(int kind, int id)
{
	return id == board_implied_id(kind) || (kind == 1 && id == 0x51a) ||
	       (kind == 4 && id == 0x508);
}

// No board and no EEPROM: the chassis SMB's expander tells the small
// chassis apart.
static void product_from_chassis_smb(void)
{
	uint8_t b = 0;
	qvt_re_slotid = 0;
	if (this_re != nullptr && (this_re->re_flags & (1u << 7)) &&
	    qvt_smb.read(0x27, -1, 4, 1, &b) == 0) {
		chsmb_init();
		int v = b & 0xe0;
		if (v == 0x20) {
			set_product(14);
			return;
		}
		if (v == 0xa0) {
			set_product(15);
			qvt_product_id = 0x50d;
			return;
		}
		if (v == 0x60) {
			set_product(19);
			return;
		}
	}
	set_product(5);
}

static void product_0x503(void)
{
	set_product(4);
	int slot = smb_w47_get_re_id();
	if (slot < 0) {
		printf("WARNING: routing engine slot identification failed\n");
		set_unknown();
	} else {
		qvt_re_slotid = slot;
	}
}

static void product_0x504(void)
{
	int kind = qvt_berimonte_chassis();
	if (kind < 0) {
		printf("ERROR:W385 vs W52-E chassis identification failed\n");
		set_unknown();
		return;
	}
	set_product(kind != 0 ? 9 : 6);
}

static void product_0x507(void)
{
	int kind = cb_hsk_chassis_type();
	if (kind < 0) {
		printf("ERROR: Q482/Q917/QZ_Matrix chassis identification failed\n");
		set_unknown();
		return;
	}
	int cid = qvt_haskor_get_chassis_id();
	if (kind == 0x08 || kind == 0x40) {
		set_product(kind == 0x08 ? 8 : 10);
		if (cid != 0)
			printf("ERROR: chassis id %d: %s is not a multi-chassis member\n", cid,
			       product_model);
		if (kind == 0x40) {
			platform_set_max_fpc_count();
			mchassis_scc_setup();
			tnp_sys_set_cid(16);
			set_virt_chassis(33);
			rts_ifstate_log_set(4);
		}
		return;
	}
	set_product(7);
	if (cid > 4) {
		printf("\nERROR: LCC number %d beyond range 0..%d\n", cid - 1, 3);
		set_unknown();
		tnp_sys_set_cid(0);
		return;
	}
	if (cid >= 1) {
		set_limits(8, 32, 2);
		qvt_router_max_lcc_slots = 4;
		mchassis_lcc_setup(cid - 1);
	}
	tnp_sys_set_cid((uint8_t)cid);
	rts_ifstate_log_set(4);
}

static void product_0x50a(void)
{
	int kind = vuf_chassis_type();
	if (kind < 0) {
		printf("ERROR:Tessaru vs Kovit chassis identification failed\n");
		set_unknown();
		return;
	}
	set_product(kind == 8 ? 13 : 12);
}

static void product_0x512(const uint8_t *cookie)
{
	switch (qvt_qyseries_get_chassis_id()) {
	case 1: set_product(21); set_limits(12, 12, 4); break;
	case 2: set_product(33); set_limits(6, 6, 4); break;
	case 4: set_product(48); set_limits(3, 3, 4); break;
	default: set_unknown(); return;
	}
	bool vc = cookie[53] == 175 && cookie[54] == 1 && cookie[55] != 255;
	int member = vc ? cookie[55] : 255;
	printf("virtual chassis member-id = %d\n", member);
	printf("virtual chassis mode      = %d\n", vc ? 1 : 0);
	// The member's chassis id in the host capability record, whose
	// protocol group says whether this is a virtual chassis at all.
	int cid = vc ? member + 1 : 0;
	vemor_protocol_group_setup(vc ? VEMOR_GROUP_VC : 0, vc ? 2 : 0, cid, 12, 12, vc ? 3 : 8);
	if (!vc)
		return;
	nmchassis_set_vc_member_id(member);
	set_virt_chassis(33);
	qvt_vc_set_member_presence(1, member);
	vemor_caps_update = vemor_mc_vc_cap_update;
	set_limits((uint32_t)nmchassis_get_max_fpc_slot(), vemor_cap_p->vc_fpc_total,
		   qvt_router_max_pfe_per_fpc);
	qvt_vc_init();
	struct wek_props_t *p = wek->wek_props;
	p->reinit_if = wqz_vc_reinit_if;
	p->vc_rtb_id = 36735;
	p->vc_mode = 1;
	p->ifd_scope_mode = 2;
	p->rtb_id_resvd_n = 4;
	rts_ifstate_log_set(4);
}

static void product_0x51a(const uint8_t *cookie)
{
	int slots;
	switch (qvt_qyseries_get_chassis_id()) {
	case 1: set_product(34); set_limits(12, 12, 4); qvt_router_max_lcc_slots = 48; slots = 12; break;
	case 2: set_product(47); set_limits(6, 6, 4); qvt_router_max_lcc_slots = 24; slots = 6; break;
	default: set_unknown(); return;
	}
	rts_ifstate_tracerec_max = 100000;
	rts_ifstate_log_set(4);
	// A node of a two-node cluster: id and node in byte 64, the
	// in-service upgrade mark in byte 66 (255 none).
	bool member = cookie[62] == 174 && cookie[63] == 1;
	int id = member ? cookie[64] >> 4 : 15, node = member ? cookie[64] & 0xf : 15;
	int issu = member ? cookie[66] : 255;
	nmchassis_cluster_setup(node, id, slots);
	mcluster_init(node, id, slots);
	if (!nmchassis_cluster_is_enabled())
		return;
	vemor_caps_update = vemor_mcluster_cap_update;
	set_limits((uint32_t)nmchassis_get_max_fpc_slot(), vemor_cap_p->vc_fpc_total,
		   qvt_router_max_pfe_per_fpc);
	qvt_router_max_lcc_slots *= vemor_cap_p->vc_nchassis;
	if (issu != 255)
		sysctl_issu_state = 64;
}

static void product_0x52c(void)
{
	set_product(49);
	int v = qvt_qzp_get_sfc_cfg();
	int cfg = v < 0 ? 0 : v & 7, cid = v < 0 ? 0 : v >> 3;
	printf("platform_set_prodinfo: SFC CID %d  SFC CFG %d\n", cid, cfg);
	if (v < 0 || mchassis_validate_sfc_info(cfg, cid) != 0) {
		printf("Error: Unsupported SFC CFG - cfg %d cid %d\n", cfg, cid);
		printf("Deaulting to A4 configuration with cid 0\n");
		cfg = 1;
		cid = 0;
	}
	if (cfg == 1) {
		set_limits(8, 32, 2);
		qvt_router_max_lcc_slots = 4;
	} else {
		set_limits(qvt_chassis_max_fpc_slots, 128, 2);
		qvt_router_max_lcc_slots = 16;
	}
	mchassis_sfc_setup(cfg, cid);
	tnp_sys_set_cid((uint8_t)(cid + 34));
	set_virt_chassis(cid + 33);
}

static void product_0x53d(void)
{
	switch (qvt_morelta_get_chassis_id()) {
	case 1: set_product(85); set_limits(8, 8, 4); break;
	case 2: set_product(90); set_limits(16, 16, 4); break;
	default: set_unknown();
	}
}

// The ids whose slot the control board gives, with the board's name.
static const char *board_slot_name(int id)
{
	switch (id) {
	case 0x504: return "MCS";
	case 0x507: return "CB";
	case 0x50a: return "VUF";
	case 0x511: return "RCB";
	case 0x512: case 0x51a: return "OVB";
	case 0x52c: return "SFCCB";
	case 0x53d: return "VLTCB";
	default: return nullptr;
	}
}

static void slot_from_board(int id)
{
	const char *name = board_slot_name(id);
	if (name == nullptr || qvt_product_type == 0)
		return;
	struct wek_cb_ops_t *cb = wek->wek_ops->cb;
	int slot = cb != nullptr && cb->wek_cb_get_re_id != nullptr ? cb->wek_cb_get_re_id() : -1;
	if (slot < 0) {
		printf("ERROR: routing engine slot identification failed\n");
		printf("ERROR: %s FPGA not configured\n", name);
		set_unknown();
		return;
	}
	qvt_re_slotid = slot;
	if (id == 0x511)
		set_limits(6, 6, 1);
	// A virtual-chassis member's other engine sits in the other slot;
	// only the board knows which slot is ours.
	if (id == 0x512 && nmchassis_is_virtual_chassis())
		qvt_ore_slotid = slot ^ 1;
}

static void product_by_id(int id, const uint8_t *cookie)
{
	switch (id) {
	case 0x502: set_product(5); qvt_re_slotid = 0; break;
	case 0x505: set_product(3); break;
	case 0x506: set_product(2); break;
	case 0x503: product_0x503(); break;
	case 0x504: product_0x504(); break;
	case 0x507: product_0x507(); break;
	case 0x50a: product_0x50a(); break;
	case 0x50c: chsmb_init(); set_product(14); qvt_re_slotid = 0; break;
	case 0x50d: chsmb_init(); set_product(15); break;
	case 0x510: chsmb_init(); set_product(19); qvt_re_slotid = 0; break;
	case 0x511: set_product(20); break;
	case 0x512: product_0x512(cookie); break;
	case 0x51a: product_0x51a(cookie); break;
	case 0x52c: product_0x52c(); break;
	case 0x53d: product_0x53d(); break;
	default:
		printf("\nError: Unrecognized Corvane Product ID (0x%x)\n\n", id);
		set_unknown();
		return;
	}
	slot_from_board(id);
}

static void boot_relinquish_event(void *, int)
{
	if (boot_mastership_relinquish != nullptr)
		boot_mastership_relinquish();
}

static void register_boot_relinquish(int id)
{
	bool always = id == 0x503 || id == 0x504 || id == 0x507 || id == 0x50a || id == 0x50d;
	bool known = (id == 0x511 || id == 0x512 || id == 0x51a || id == 0x52c || id == 0x53d) &&
		     qvt_product_type != 0;
	if (always || known)
		EVENTHANDLER_REGISTER(shutdown_pre_sync, boot_relinquish_event, nullptr,
				      SHUTDOWN_PRI_FIRST);
}

static void product_from_eeprom(void)
{
	static uint8_t cookie[116];
	int kind = cb_kind();
	int id = vemor_get_router_model(cookie);
	if (id < 0) {
		if (kind >= 1 && kind <= 7) {
			printf("\nError: Corvane Product ID read failed, setting based on hardware "
			       "type\n\n");
			id = board_implied_id(kind);
		} else {
			product_from_chassis_smb();
			if (qvt_product_id == 0x50d)
				register_boot_relinquish(0x50d);
			return;
		}
	} else if (kind != 0 && !board_accepts(kind, id)) {
		printf("\nError: Invalid Corvane Product ID (0x%x), setting based on hardware "
		       "type\n\n",
		       id);
		id = board_implied_id(kind);
	}
	qvt_product_id = id;
	product_by_id(id, cookie);
	register_boot_relinquish(id);
}

extern "C" void platform_set_prodinfo(void)
{
	qvt_product_id = 0;
	qvt_ulmoret_simulation = env_int("ulmoret_simulation", qvt_ulmoret_simulation);
	if (qvt_re_xul_blade)
		blade_product();
	else if (!qvt_product_tamsi_or_simulation())
		product_from_eeprom();
	qvt_update_system_state1("platform_set_prodinfo");
}

extern "C" void qvt_set_prodinfo(void)
{
	set_limits(8, 8, 2);
	WEK_OPS_CALL(set_prodinfo);
	if (vemor_default_capabilities_setup != nullptr)
		vemor_default_capabilities_setup();
	platf_prop_init();
}
static void qvt_set_prodinfo_init(const void *) { qvt_set_prodinfo(); }
SYSINIT(qvt_set_prodinfo, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE, qvt_set_prodinfo_init, nullptr);

// ---- hw.product ----

SYSCTL_NODE(_hw, OID_AUTO, product, CTLFLAG_RW, nullptr, "PFE subsystem");
SYSCTL_STRING(_hw_product, OID_AUTO, model, CTLFLAG_RD, product_model, sizeof product_model,
	      "Product model");
SYSCTL_UINT(_hw_product, OID_AUTO, chassis_max_fpc_slots, CTLFLAG_RD,
	    &qvt_chassis_max_fpc_slots, 0, "Chassis FPC slots");
SYSCTL_UINT(_hw_product, OID_AUTO, router_max_fpc_slots, CTLFLAG_RD, &qvt_router_max_fpc_slots,
	    0, "Router FPC slots");
SYSCTL_UINT(_hw_product, OID_AUTO, router_max_pfe_per_fpc, CTLFLAG_RD,
	    &qvt_router_max_pfe_per_fpc, 0, "Forwarding engines per FPC");
SYSCTL_UINT(_hw_product, OID_AUTO, router_max_lcc_slots, CTLFLAG_RD, &qvt_router_max_lcc_slots,
	    0, "Line-card chassis");
SYSCTL_INT(_hw_product, OID_AUTO, simulation, CTLFLAG_RD, &qvt_product_simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, solvadrin_simulation, CTLFLAG_RD, &qvt_solvadrin_simulation,
	   0, "");
SYSCTL_INT(_hw_product, OID_AUTO, kelumba_simulation, CTLFLAG_RD, &qvt_kelumba_simulation, 0,
	   "");
SYSCTL_INT(_hw_product, OID_AUTO, ulv_simulation, CTLFLAG_RD, &qvt_ulv_simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, ulmoret_simulation, CTLFLAG_RW, &qvt_ulmoret_simulation, 0,
	   "");
SYSCTL_INT(_hw_product, OID_AUTO, palomyr_simulation, CTLFLAG_RW, &qvt_palomyr_simulation, 0,
	   "");
SYSCTL_INT(_hw_product, OID_AUTO, morelta_simulation, CTLFLAG_RW, &qvt_morelta_simulation, 0,
	   "");
SYSCTL_INT(_hw_product, OID_AUTO, ulmoret_l2_rel, CTLFLAG_RW, &qvt_ulmoret_l2_rel, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, ulmoret_hsl2_mode, CTLFLAG_RW, &qvt_ulmoret_hsl2_mode, 0, "");
SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, slotid, CTLFLAG_RD, &qvt_re_slotid, 0, "Routing engine slot");
