// Test module: a stand-in for the switch vendor's kit. Loading it installs
// every hook of the "besw" driver and starts the units (bcm_dev_init);
// each hook call is recorded and answered:
//   the SDK unit of a chip is its driver unit + 1 (none for the device id
//   in debug.beswkit.no_unit); register reads (generic operation 2) answer
//   the address, with the word count - 1 in the upper word; port status
//   (operation 0) says link up; link-scan registrations (operation 10) are
//   kept per SDK unit; clause-45 registers are kept per (port, address);
//   MII reads answer 0x1234, loopback reads 7, "SOC" reads the address + 1,
//   transceiver reads the sum of the three parameters, memory-table reads
//   put 0xfeed in word 0. Every hook answers debug.beswkit.answer's value
//   for it (default 0).
//   debug.beswkit.log       read: struct kit_log below
//   debug.beswkit.clear     write: empty the log
//   debug.beswkit.answer    write {hook, value}
//   debug.beswkit.unset     write hook: that pointer back to null
//   debug.beswkit.product   the product type
//   debug.beswkit.chassis   the chassis id (1-based line-card chassis on
//                           product 7)
//   debug.beswkit.lcc_slots the router's line-card chassis count
//   debug.beswkit.init      write: bcm_dev_init again; its result
//   debug.beswkit.no_unit   a device id the unit lookup does not know
//   debug.beswkit.link      write {SDK unit, port, up}: the registered
//                           link-scan callback of that unit runs
//   debug.beswkit.neighbor  write {name[16], address}: a TNP neighbour on
//                           the first unit of that device (its TNP family
//                           made when missing); read: bit i set while the
//                           i-th neighbour added is still in the table
//   debug.beswkit.neighbor_clear  write: the family made above goes
// Unloading puts every hook back to null and the product type, chassis id
// and line-card chassis count back as loading found them.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "net/link/if_ether.h"
#include "net/if/if_var.h"
#include "nettnp/tnp.h"
#include "dev/esw/besw.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

enum hook {
	H_INIT, H_CLEAN, H_DRV_INIT, H_GENERIC, H_HANDLE, H_PBMP, H_PBMP_MSB, H_GET_REGS,
	H_SET_SOC, H_GET_MII, H_SET_MII, H_GET_C45, H_SET_C45, H_GET_PHY_MII, H_SET_PHY_MII,
	H_GET_XCVR, H_SET_XCVR, H_MEM_DEBUG, H_MEM_TABLE, H_LB_SET, H_LB_GET, H_SPEED, H_ARL_ADD,
	H_ARL_DEL, H_STEER, H_COUNT
};

struct entry {
	uint32_t hook;
	int32_t unit;
	uint32_t a, b, c, d;
	uint8_t rec[32];
};
constexpr int LOG_N = 1024;
struct kit_log {
	uint32_t n;
	entry e[LOG_N];
};
kit_log *klog;
int answers[H_COUNT];
uint32_t no_unit_dev;

struct lsreg {
	bcm_linkscan_cb_t cb;
	int enable;
};
lsreg linkscan[16];

struct c45reg {
	int port;
	uint32_t addr, value;
};
c45reg c45[64];
int nc45;

int note(uint32_t h, int unit, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0,
	 const void *rec = nullptr, size_t len = 0)
{
	if (klog->n < LOG_N) {
		entry &e = klog->e[klog->n];
		e = {h, unit, a, b, c, d, {}};
		if (rec != nullptr)
			memcpy(e.rec, rec, len < sizeof(e.rec) ? len : sizeof(e.rec));
	}
	klog->n++;
	return answers[h];
}

c45reg *c45_find(int port, uint32_t addr)
{
	for (int i = 0; i < nc45; i++)
		if (c45[i].port == port && c45[i].addr == addr)
			return &c45[i];
	if (nc45 == 64)
		return nullptr;
	c45[nc45] = {port, addr, 0};
	return &c45[nc45++];
}

int k_init(uint32_t devid) { return note(H_INIT, -1, devid); }
int k_clean(int unit) { return note(H_CLEAN, unit); }
int k_drv_init(int unit) { return note(H_DRV_INIT, unit); }

int k_generic(int unit, uint32_t op, void *rec)
{
	switch (op) {
	case BCM_OP_REG_READ: {
		auto *r = static_cast<bcm_reg_rec *>(rec);
		r->value[0] = r->address;
		r->value[1] = r->count - 1;
		break;
	}
	case BCM_OP_PORT_STATUS: {
		uint32_t one = 1;
		memcpy(static_cast<uint8_t *>(rec) + 12, &one, 4);
		memcpy(static_cast<uint8_t *>(rec) + 28, &one, 4);
		break;
	}
	case BCM_OP_LINKSCAN_REGISTER:
		if (unit >= 0 && unit < 16) {
			auto *r = static_cast<bcm_linkscan_reg *>(rec);
			linkscan[unit] = {r->callback, r->enable};
		}
		break;
	default:
		break;
	}
	// Register reads are many (one per counter): only their count matters.
	if (op == BCM_OP_REG_READ)
		return note(H_GENERIC, unit, op, static_cast<bcm_reg_rec *>(rec)->address);
	uint32_t w1 = 0, w2 = 0;
	if (rec != nullptr && op != BCM_OP_LINKSCAN_REGISTER) {
		memcpy(&w1, rec, 4);
		memcpy(&w2, static_cast<uint8_t *>(rec) + 4, 4);
	}
	uint32_t cbflag = 0;
	if (op == BCM_OP_LINKSCAN_REGISTER)
		cbflag = (static_cast<bcm_linkscan_reg *>(rec)->callback != nullptr) |
			 (uint32_t)static_cast<bcm_linkscan_reg *>(rec)->enable << 1;
	return note(H_GENERIC, unit, op, w1, w2, cbflag, rec, rec != nullptr ? 32 : 0);
}

int k_handle(uint32_t devid)
{
	note(H_HANDLE, -1, devid);
	int i = bcm_dev_get_index(devid);
	return devid == no_unit_dev || i < 0 ? -1 : i + 1;
}
void k_pbmp(uint32_t v) { note(H_PBMP, -1, v); }
void k_pbmp_msb(uint32_t v) { note(H_PBMP_MSB, -1, v); }
uint32_t k_get_regs(int unit, const char *kind, uint32_t addr, int one)
{
	note(H_GET_REGS, unit, (uint32_t)kind[0], addr, (uint32_t)one);
	return kind[0] == 'S' ? addr + 1 : (uint32_t)answers[H_GET_REGS];
}
int k_set_soc(int unit, void *rec) { return note(H_SET_SOC, unit, 0, 0, 0, 0, rec, 16); }
int k_get_mii(int unit, int port, uint32_t reg, uint16_t *v)
{
	*v = 0x1234;
	return note(H_GET_MII, unit, (uint32_t)port, reg);
}
int k_set_mii(int unit, int port, uint32_t reg, uint16_t v)
{
	return note(H_SET_MII, unit, (uint32_t)port, reg, v);
}
int k_get_c45(int unit, int port, uint32_t addr, uint32_t *v)
{
	c45reg *r = c45_find(port, addr);
	*v = r != nullptr ? r->value : 0;
	return note(H_GET_C45, unit, (uint32_t)port, addr, *v);
}
int k_set_c45(int unit, int port, uint32_t addr, uint32_t *v)
{
	if (c45reg *r = c45_find(port, addr))
		r->value = *v;
	return note(H_SET_C45, unit, (uint32_t)port, addr, *v);
}
int k_get_phy_mii(int unit, int port, uint32_t sel, uint32_t reg, uint32_t *v)
{
	*v = 0x4321;
	return note(H_GET_PHY_MII, unit, (uint32_t)port, sel, reg);
}
int k_set_phy_mii(int unit, int port, uint32_t sel, uint32_t reg, uint32_t v)
{
	return note(H_SET_PHY_MII, unit, (uint32_t)port, sel, reg, v);
}
int k_get_xcvr(int unit, int kind, int port, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t *v)
{
	*v = p1 + p2 + p3;
	return note(H_GET_XCVR, unit, (uint32_t)kind, (uint32_t)port, p1, p3);
}
int k_set_xcvr(int unit, int kind, int port, uint32_t p1, uint32_t, uint32_t, uint32_t v)
{
	return note(H_SET_XCVR, unit, (uint32_t)kind, (uint32_t)port, p1, v);
}
int k_mem_debug(int unit, int on) { return note(H_MEM_DEBUG, unit, (uint32_t)on); }
int k_mem_table(int unit, void *rec, uint32_t p1, uint32_t p2)
{
	uint32_t feed = 0xfeed;
	memcpy(rec, &feed, 4);
	return note(H_MEM_TABLE, unit, p1, p2);
}
int k_lb_set(int unit, int port, int mode) { return note(H_LB_SET, unit, (uint32_t)port, (uint32_t)mode); }
int k_lb_get(int unit, int port, int *mode)
{
	*mode = 7;
	return note(H_LB_GET, unit, (uint32_t)port);
}
int k_speed(int unit, int port, int speed) { return note(H_SPEED, unit, (uint32_t)port, (uint32_t)speed); }
int k_arl_add(int unit, void *rec) { return note(H_ARL_ADD, unit, 0, 0, 0, 0, rec, 12); }
int k_arl_del(int unit, void *rec) { return note(H_ARL_DEL, unit, 0, 0, 0, 0, rec, 12); }
int k_steer(int unit, int port, int peer, int flag)
{
	return note(H_STEER, unit, (uint32_t)port, (uint32_t)peer, (uint32_t)flag);
}

void install(bool on)
{
	bcm_sdk_clean_fptr = on ? k_clean : nullptr;
	bcm_sdk_driver_init_fptr = on ? k_drv_init : nullptr;
	bcm_sdk_generic_fptr = on ? k_generic : nullptr;
	bcm_soc_cm_dev_handle_get_fptr = on ? k_handle : nullptr;
	bcm_product_pbmp_set_fptr = on ? k_pbmp : nullptr;
	bcm_product_pbmp_msb_set_fptr = on ? k_pbmp_msb : nullptr;
	bcm_get_registers_fptr = on ? k_get_regs : nullptr;
	bcm_set_soc_registers_fptr = on ? k_set_soc : nullptr;
	bcm_get_mii_registers_fptr = on ? k_get_mii : nullptr;
	bcm_set_mii_registers_fptr = on ? k_set_mii : nullptr;
	bcm_get_mii_clause45_registers_fptr = on ? k_get_c45 : nullptr;
	bcm_set_mii_clause45_registers_fptr = on ? k_set_c45 : nullptr;
	bcm_get_phy_mii_registers_fptr = on ? k_get_phy_mii : nullptr;
	bcm_set_phy_mii_registers_fptr = on ? k_set_phy_mii : nullptr;
	bcm_get_phy_transceiver_fptr = on ? k_get_xcvr : nullptr;
	bcm_set_phy_transceiver_fptr = on ? k_set_xcvr : nullptr;
	bcm_mem_debug_set_fptr = on ? k_mem_debug : nullptr;
	bcm_get_mem_table_fptr = on ? k_mem_table : nullptr;
	bcm_port_loopback_set_fptr = on ? k_lb_set : nullptr;
	bcm_port_loopback_get_fptr = on ? k_lb_get : nullptr;
	bcm_port_speed_set_fptr = on ? k_speed : nullptr;
	bcm_arl_add_fptr = on ? k_arl_add : nullptr;
	bcm_arl_delete_fptr = on ? k_arl_del : nullptr;
	bcm_port_set_steer_fptr = on ? k_steer : nullptr;
	// The init hook last: once it is set the driver may start units.
	bcm_sdk_init_fptr = on ? k_init : nullptr;
}

void unset(int h)
{
	void **slots[H_COUNT] = {
		(void **)&bcm_sdk_init_fptr, (void **)&bcm_sdk_clean_fptr,
		(void **)&bcm_sdk_driver_init_fptr, (void **)&bcm_sdk_generic_fptr,
		(void **)&bcm_soc_cm_dev_handle_get_fptr, (void **)&bcm_product_pbmp_set_fptr,
		(void **)&bcm_product_pbmp_msb_set_fptr, (void **)&bcm_get_registers_fptr,
		(void **)&bcm_set_soc_registers_fptr, (void **)&bcm_get_mii_registers_fptr,
		(void **)&bcm_set_mii_registers_fptr, (void **)&bcm_get_mii_clause45_registers_fptr,
		(void **)&bcm_set_mii_clause45_registers_fptr, (void **)&bcm_get_phy_mii_registers_fptr,
		(void **)&bcm_set_phy_mii_registers_fptr, (void **)&bcm_get_phy_transceiver_fptr,
		(void **)&bcm_set_phy_transceiver_fptr, (void **)&bcm_mem_debug_set_fptr,
		(void **)&bcm_get_mem_table_fptr, (void **)&bcm_port_loopback_set_fptr,
		(void **)&bcm_port_loopback_get_fptr, (void **)&bcm_port_speed_set_fptr,
		(void **)&bcm_arl_add_fptr, (void **)&bcm_arl_delete_fptr,
		(void **)&bcm_port_set_steer_fptr,
	};
	*slots[h] = nullptr;
}

// TNP neighbours the tests place on a device's first unit.
ifl_t *nb_ifl;
iff_t *nb_made;
uint32_t nb_addr[8];
int nb_n;

int neighbor_add(const char *name, uint32_t addr)
{
	ifd_t *ifd = ifd_find(name, (int)strnlen(name, 16));
	ifl_t *ifl = ifd != nullptr ? ifl_findnext(ifd, nullptr) : nullptr;
	if (ifl == nullptr || nb_n == 8)
		return ENOENT;
	iff_t *iff = ifl->ifl_iffs;
	while (iff != nullptr && iff->iff_af != AF_TNP)
		iff = iff->iff_next;
	if (iff == nullptr) {
		struct tnp_iff_req r = {};
		r.tr_base.fr_af = AF_TNP;
		int e = tnp_ether_iffconfig(ifl, nullptr, 1, &r, &nb_made, nullptr);
		if (e != 0)
			return e;
	}
	struct tnp_nbr_rec rec = {};
	rec.nr_mtu = __builtin_bswap16(1500);
	rec.nr_hopcount = 1;
	rec.nr_addr = addr;
	static const uint8_t mac[6] = {0x02, 0, 0, 0, 0x77, 0x01};
	if (tnp_neighbor_add(&rec, 3, mac, 0, ifl, 0) == nullptr)
		return EINVAL;
	nb_ifl = ifl;
	nb_addr[nb_n++] = addr;
	return 0;
}

int sysctl_log(SYSCTL_HANDLER_ARGS)
{
	uint32_t n = klog->n < LOG_N ? klog->n : LOG_N;
	return SYSCTL_OUT(req, klog, sizeof(uint32_t) + n * sizeof(entry));
}

int sysctl_write_words(SYSCTL_HANDLER_ARGS)
{
	int32_t w[3] = {};
	if (req->newptr == nullptr)
		return arg2 == 2 ? SYSCTL_OUT(req, &no_unit_dev, 4) : 0;
	int e = SYSCTL_IN(req, w, req->newlen < sizeof(w) ? req->newlen : sizeof(w));
	if (e != 0)
		return e;
	switch (arg2) {
	case 0:
		klog->n = 0;
		return 0;
	case 1:
		if (w[0] < 0 || w[0] >= H_COUNT)
			return EINVAL;
		answers[w[0]] = w[1];
		return 0;
	case 2:
		no_unit_dev = (uint32_t)w[0];
		return 0;
	case 3:
		if (w[0] < 0 || w[0] >= H_COUNT)
			return EINVAL;
		unset(w[0]);
		return 0;
	case 4: {
		if (w[0] < 0 || w[0] >= 16 || linkscan[w[0]].cb == nullptr)
			return ENOENT;
		uint32_t status[60] = {};
		status[3] = (uint32_t)w[2];
		linkscan[w[0]].cb(w[0], w[1], status);
		return 0;
	}
	default:
		return bcm_dev_init();
	}
}

int sysctl_u32(SYSCTL_HANDLER_ARGS)
{
	auto *p = static_cast<uint32_t *>(arg1);
	int v = (int)*p;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e == 0 && req->newptr != nullptr)
		*p = (uint32_t)v;
	return e;
}

int sysctl_neighbor(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr == nullptr) {
		int bits = 0;
		for (int i = 0; i < nb_n; i++)
			if (tnp_neighbor_lookup(nb_addr[i], nb_ifl) != nullptr)
				bits |= 1 << i;
		return SYSCTL_OUT(req, &bits, sizeof(bits));
	}
	struct {
		char name[16];
		uint32_t addr;
	} r = {};
	if (req->newlen != sizeof(r))
		return EINVAL;
	int e = SYSCTL_IN(req, &r, sizeof(r));
	r.name[15] = 0;
	return e != 0 ? e : neighbor_add(r.name, r.addr);
}

int sysctl_neighbor_clear(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	for (int i = 0; i < nb_n; i++)
		if (struct tnp_neighbor *n = tnp_neighbor_lookup(nb_addr[i], nb_ifl))
			tnp_neighbor_delete(n);
	if (nb_made != nullptr)
		tnp_ether_iffconfig(nb_ifl, nb_made, 3, nullptr, nullptr, nullptr);
	nb_made = nullptr;
	nb_ifl = nullptr;
	nb_n = 0;
	return 0;
}

SYSCTL_NODE(_debug, OID_AUTO, beswkit, CTLFLAG_RW, nullptr, "Stand-in switch vendor kit");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, log, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_log,
	    "S", "Hook calls");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, clear, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0,
	    sysctl_write_words, "S", "Empty the log");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, answer, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 1,
	    sysctl_write_words, "S", "A hook's answer");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, no_unit, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 2,
	    sysctl_write_words, "S", "A device the unit lookup does not know");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, unset, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 3,
	    sysctl_write_words, "S", "A hook back to null");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, link, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 4,
	    sysctl_write_words, "S", "Run a unit's link-scan callback");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, init, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 5,
	    sysctl_write_words, "S", "Start the units again");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, product, CTLTYPE_INT | CTLFLAG_RW, &qvt_product_type, 0,
	    sysctl_u32, "I", "Product type");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, lcc_slots, CTLTYPE_INT | CTLFLAG_RW,
	    &qvt_router_max_lcc_slots, 0, sysctl_u32, "I", "Line-card chassis count");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, chassis, CTLTYPE_INT | CTLFLAG_RW, &tnp_chassis_id, 0,
	    sysctl_u32, "I", "Chassis id");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, neighbor, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_neighbor, "S", "TNP neighbours on a device's first unit");
SYSCTL_PROC(_debug_beswkit, OID_AUTO, neighbor_clear, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_neighbor_clear, "I", "Remove them and the family made for them");

uint32_t saved_product, saved_chassis, saved_lcc;

int beswkit_event(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		saved_product = qvt_product_type, saved_chassis = tnp_chassis_id;
		saved_lcc = qvt_router_max_lcc_slots;
		klog = static_cast<kit_log *>(malloc(sizeof(kit_log), M_DEVBUF, M_WAITOK | M_ZERO));
		mtx_lock(&Giant);
		install(true);
		bcm_dev_init();
		mtx_unlock(&Giant);
		return 0;
	case MOD_UNLOAD:
		mtx_lock(&Giant);
		install(false);
		qvt_product_type = saved_product, tnp_chassis_id = saved_chassis;
		qvt_router_max_lcc_slots = saved_lcc;
		mtx_unlock(&Giant);
		return 0;
	default:
		return 0;
	}
}

moduledata_t beswkit_mod = {"beswkit", beswkit_event, nullptr};

} // namespace

DECLARE_MODULE(beswkit, beswkit_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(beswkit, 1);
