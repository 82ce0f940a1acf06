// Newer switch chips on top of the vendor kit: MAC counter maps and the
// collectors that fill the 64-bit counter areas, the link-scan callbacks
// (a port facing another chassis that goes down takes that chassis's TNP
// neighbours with it), the internal-address MAC filter, the fabric port
// table, the LAG and fabric start-up, and the start-up of all units once
// the kit is in.

#include "dev/esw/besw.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "nettnp/tnp.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"

namespace {

struct map_builder {
	bcm_counter rows[BCM_5682X_COUNTERS];
};

constexpr const char *ge_names[BCM_GE_COUNTERS] = {
	"GR64",  "GR127", "GR255", "GR511", "GR1023", "GR1518", "GR2047", "GR4095", "GR9216",
	"GRALN", "GRBCA", "GRBYT", "GRCDE", "GRFCR",  "GRFCS",  "GRFLR",  "GRFRG",  "GRJBR",
	"GRMCA", "GRMGV", "GRMTUE", "GROVR", "GRPKT", "GRUND",  "GRXCF",  "GRXPF",  "GRXUO",
	"GT64",  "GT127", "GT255", "GT511", "GT1023", "GT1518", "GT2047", "GT4095", "GT9216",
	"GTBCA", "GTBYT", "GTDFR", "GTEDF", "GTFCS",  "GTFRG",  "GTJBR",  "GTLCL",  "GTMCA",
	"GTMCL", "GTMGV", "GTNCL", "GTOVR", "GTPKT",  "GTSCL",  "GTXCF",  "GTXCL",  "GTXPF",
};

constexpr const char *xe_names[BCM_5682X_COUNTERS] = {
	"IR64",   "IR127",  "IR255", "IR511", "IR1023",  "IR1518",  "IR2047", "IR4095",
	"IR9216", "IR16383", "IRMAX", "IRPKT", "IRFCS",  "IRMCA",   "IRBCA",  "IRXCF",
	"IRXPF",  "IRXUO",  "IRJBR", "IROVR", "IRFLR",   "IRMEG",   "IRMEB",  "IRBYT",
	"IRUND",  "IRFRG",  "IRERBYT", "IRERPKT", "IRJUNK", "XTPSE", "XTHOL",  "XTIBP",
	"ITPKT",  "ITXPF",  "ITFCS", "ITMCA", "ITBCA",   "ITFRG",   "ITOVR",  "IT64",
	"IT127",  "IT255",  "IT511", "IT1023", "IT1518", "IT2047",  "IT4095", "IT9216",
	"IT16383", "ITMAX", "ITUFL", "ITERR", "ITBYT",   "IRXPP",   "IRUC",   "IRPOK",
	"ITPOK",  "ITXPP",  "ITUC",
};

constexpr bool same(const char *a, const char *b)
{
	while (*a != 0 && *a == *b)
		a++, b++;
	return *a == *b;
}

constexpr int xe_width(const char *n)
{
	if (same(n, "IRBYT") || same(n, "ITBYT"))
		return 36;
	if (same(n, "IRERBYT"))
		return 42;
	if (n[0] == 'X')
		return 32;
	return 40;
}

// The telling registers are fixed; the rest follow in steps of 1 from the
// map's own start (each map is the register space of one MAC kind).
constexpr map_builder ge_map(uint32_t first, uint32_t last)
{
	map_builder m{};
	for (int i = 0; i < BCM_GE_COUNTERS; i++)
		m.rows[i] = {ge_names[i], i == BCM_GE_COUNTERS - 1 ? last : first + (uint32_t)i, 32};
	return m;
}

// "XTPSE", "XTHOL" and "XTIBP" sit in a register range of their own.
constexpr map_builder xe_map(uint32_t first, uint32_t xtpse, int n)
{
	map_builder m{};
	for (int i = 0; i < n; i++) {
		uint32_t r = first + (uint32_t)i;
		if (i >= 29 && i <= 31)
			r = xtpse + (uint32_t)(i - 29);
		m.rows[i] = {xe_names[i], r, xe_width(xe_names[i])};
	}
	return m;
}

constexpr map_builder ge_563xx = ge_map(0x0, 0x2a);
constexpr map_builder ge_raptor = ge_map(0x11, 0x1f);
constexpr map_builder ge_56680 = ge_map(0x80, 0xac);
constexpr map_builder xe_563xx = xe_map(0x26, 0x100, BCM_XE_COUNTERS);
constexpr map_builder xe_56680 = xe_map(0x2e, 0x824, BCM_XE_COUNTERS);

// The 5682x 10-Gigabit map: the 56680 family's registers, "ITPOK" at 0xe.
constexpr map_builder xe_5682x_map()
{
	map_builder m = xe_map(0x2e, 0x824, BCM_5682X_COUNTERS);
	m.rows[56].reg = 0xe;
	return m;
}
constexpr map_builder xe_5682x = xe_5682x_map();

// The 5682x Gigabit map: 59 rows, 33 named (Gigabit names, "GRXPP" added);
// the unnamed rows are not read.
constexpr int ge_5682x_named[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 11,
				    14, 16, 17, 18, 21, 22, 23, 25, 27, 28, 29,
				    30, 31, 32, 33, 34, 35, 36, 37, 44, 49};
constexpr map_builder ge_5682x_map()
{
	map_builder m{};
	for (int i = 0; i < BCM_5682X_COUNTERS; i++)
		m.rows[i] = {nullptr, 0x80 + (uint32_t)i, 32};
	int k = 0;
	for (int i : ge_5682x_named)
		m.rows[k++].name = ge_names[i];
	m.rows[k].name = "GRXPP";
	return m;
}
constexpr map_builder ge_5682x = ge_5682x_map();

const int16_t port_type_5682x_pindora[24] = {-1, 2, -1, -1, 2, 2, 2, 2, 2, 1, -1, -1,
					     -1, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1};
const int16_t port_type_5682x_morelta[27] = {-1, -1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
					     1,  1,  1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1};
const int16_t port_type_5682x_dcf_gorvela[29] = {-1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
						 2,  2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};

// A counter read: one word for Gigabit counters, two otherwise.
int read_counter(struct bcm_softc *sc, uint32_t addr, int words, uint64_t *slot)
{
	struct bcm_reg_rec r = {addr, (uint32_t)words, {0, 0}};
	int rv = bcm_cmic_read_reg(sc->devid, &r);
	if (rv != 0)
		return rv;
	*slot = words == 1 ? r.value[0] : (uint64_t)r.value[1] << 32 | r.value[0];
	return 0;
}

void clear_if_asked(struct bcm_softc *sc, int port, uint64_t *slots, int n)
{
	if (port < 0 || port >= BCM_MAX_PORTS || !sc->port[port].clear_req)
		return;
	memset(slots, 0, sizeof(uint64_t) * (size_t)n);
	sc->port[port].clear_req = 0;
}

int ge_collect_one(struct bcm_softc *sc, int port)
{
	int n = bcm_mac_get_num_counters(sc->devid, BCM_PORT_GE);
	const bcm_counter *map = bcm_counter_map(sc->devid, BCM_PORT_GE);
	int ge = bcm_get_max_ports(sc->devid, BCM_PORT_GE);
	if (n < 0 || map == nullptr || sc->ge_stats == nullptr || port >= ge)
		return -1;
	uint64_t *slots = sc->ge_stats + (size_t)port * (size_t)n;
	clear_if_asked(sc, port, slots, n);
	int rv = 0;
	for (int j = 0; j < n; j++) {
		uint32_t addr;
		if (bcm_ge_counter_addr(sc->devid, port, map[j].reg, &addr) != 0)
			return -1;
		int r = read_counter(sc, addr, 1, &slots[j]);
		if (r != 0)
			rv = r;
	}
	return rv;
}

void log_link(const char *fn, int unit, int port, const void *status)
{
	int up = reinterpret_cast<const uint32_t *>(status)[3] != 0;
	kern_log(LOG_INFO, "%s %d Linkscan call back function unit:%d, port:%d, %s\n", fn, __LINE__,
		 unit, port, up ? "Up" : "Down");
}

// The neighbours of one chassis on the device's first unit.
void tnptable_delete_entry(ifd_t *ifd, int addr)
{
	if (ifd == nullptr) {
		kern_log(LOG_ERR, "%s %d Bad ifp \n", "tnptable_delete_entry", __LINE__);
		return;
	}
	ifl_t *ifl = ifl_findnext(ifd, nullptr);
	if (ifl == nullptr) {
		kern_log(LOG_ERR, "%s %d Bad ifl \n", "tnptable_delete_entry", __LINE__);
		return;
	}
	for (iff_t *iff = ifl->ifl_iffs; iff != nullptr; iff = iff->iff_next) {
		if (iff->iff_af != AF_TNP)
			continue;
		tnp_skip_local_addr_delete = 1;
		tnp_neighbor_ifrequest(ifl, iff, 3, addr);
		tnp_skip_local_addr_delete = 0;
	}
}

const uint8_t mac_address[6] = {0x02, 0, 0, 0, 0, 0};
const uint8_t mac_mask[6] = {0xff, 0, 0, 0xff, 0, 0};

int sdk_op(uint32_t devid, uint32_t op, void *rec)
{
	if (bcm_sdk_generic_fptr == nullptr)
		return ENXIO;
	int unit = bcm_sdk_unit(devid);
	if (unit < 0)
		return ENXIO;
	return bcm_sdk_generic_fptr(unit, op, rec);
}

} // namespace

extern "C" {

uint8_t bcm_qwcb_port_tbl[BCM_QWCB_PORTS][BCM_QWCB_ENTRY];

const struct bcm_counter *const bcm_ge_counter_map_563xx = ge_563xx.rows;
const struct bcm_counter *const bcm_ge_counter_map_raptor = ge_raptor.rows;
const struct bcm_counter *const bcm_ge_counter_map_56680 = ge_56680.rows;
const struct bcm_counter *const bcm_xe_counter_map_563xx = xe_563xx.rows;
const struct bcm_counter *const bcm_xe_counter_map_56680 = xe_56680.rows;
const struct bcm_counter *const bcm_5682x_xe_counter_map = xe_5682x.rows;
const struct bcm_counter *const bcm_5682x_ge_counter_map = ge_5682x.rows;

const uint8_t bcm_56680_ge_port_cfg[24][2] = {
	{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {3, 4}, {3, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 3},
	{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}, {5, 3}, {5, 5}, {5, 0}, {5, 1}, {5, 2}, {5, 4},
};

const struct bcm_port_cid haskor_53724_port_to_cid_map[5] = {
	{1, 20, 34, {}, 0}, {1, 21, 35, {}, 0}, {1, 22, 36, {}, 0}, {1, 23, 37, {}, 0},
	{1, 24, 38, {}, 0},
};
const struct bcm_port_cid pindora_53302_port_to_cid_map[16] = {
	{1, 0, 1, {}, 0},   {1, 2, 2, {}, 0},   {1, 4, 3, {}, 0},   {1, 6, 4, {}, 0},
	{1, 8, 5, {}, 0},   {1, 10, 6, {}, 0},  {1, 12, 7, {}, 0},  {1, 14, 8, {}, 0},
	{1, 1, 9, {}, 0},   {1, 3, 10, {}, 0},  {1, 5, 11, {}, 0},  {1, 7, 12, {}, 0},
	{1, 9, 13, {}, 0},  {1, 11, 14, {}, 0}, {1, 13, 15, {}, 0}, {1, 15, 16, {}, 0},
};
struct bcm_port_cid pindora_56821_port_to_cid_map[5] = {
	{2, 5, 34, {}, 0}, {2, 4, 35, {}, 0}, {2, 7, 36, {}, 0}, {2, 6, 37, {}, 0}, {2, 8, 38, {}, 0},
};

int bcm_5682x_get_counter_number(void) { return BCM_5682X_COUNTERS; }

int bcm_mac_get_num_counters(uint32_t devid, int kind)
{
	switch (devid) {
	case 0xb006: case 0xb305: case 0xb321: case 0xb334: case 0xb214: case 0xc724:
		return kind == BCM_PORT_GE ? BCM_GE_COUNTERS : -1;
	case 0xb008: case 0xb307: case 0xb309: case 0xb680:
		return kind == BCM_PORT_GE ? BCM_GE_COUNTERS
					   : kind == BCM_PORT_XE ? BCM_XE_COUNTERS : -1;
	case 0xb820: case 0xb821:
		return kind == BCM_PORT_XE ? bcm_5682x_get_counter_number() : -1;
	default: return -1;
	}
}

const struct bcm_counter *bcm_counter_map(uint32_t devid, int kind)
{
	if (bcm_mac_get_num_counters(devid, kind) < 0)
		return nullptr;
	switch (devid) {
	case 0xb214: case 0xc724: return bcm_ge_counter_map_raptor;
	case 0xb680: return kind == BCM_PORT_GE ? bcm_ge_counter_map_56680 : bcm_xe_counter_map_56680;
	case 0xb820: case 0xb821: return bcm_5682x_xe_counter_map;
	default: return kind == BCM_PORT_GE ? bcm_ge_counter_map_563xx : bcm_xe_counter_map_563xx;
	}
}

int bcm_5682x_port_kind(uint32_t product, int port)
{
	const int16_t *t = port_type_5682x_dcf_gorvela;
	int n = 29;
	if (product == 49)
		t = port_type_5682x_pindora, n = 24;
	else if (product == 85 || product == 90)
		t = port_type_5682x_morelta, n = 27;
	return port >= 0 && port < n ? t[port] : -1;
}

int bcm_set_mac_stats_collect(uint32_t devid, int kind)
{
	bool k5682x = devid == 0xb820 || devid == 0xb821;
	if (kind == BCM_PORT_GE && !k5682x)
		bcm_mac_stats_collect_fptr = bcm_ge_mac_stats_collect;
	else if (kind == BCM_PORT_XE)
		bcm_mac_stats_collect_fptr = k5682x ? bcm_5682x_xe_mac_stats_collect
						    : bcm_xe_mac_stats_collect;
	else
		return -1;
	return 0;
}

int bcm_ge_counter_addr(uint32_t devid, int port, uint32_t reg, uint32_t *addr)
{
	if (port < 0)
		return -1;
	if (devid == 0xb214 || devid == 0xc724) {
		// Port 0 has no MAC counter block on these chips.
		if (port == 0)
			return -1;
		*addr = port < 6 ? (uint32_t)(port - 1) * 0x1000 + 0x100000 + reg
				 : (uint32_t)((port - 6) / 12 + 2) * 0x100000 +
					   (uint32_t)((port - 6) % 12) * 0x1000 + reg;
		return 0;
	}
	if (devid == 0xb680) {
		if (port >= 24)
			return -1;
		*addr = bcm_56680_ge_port_cfg[port][0] * 0x100000u +
			bcm_56680_ge_port_cfg[port][1] * 0x1000u + reg;
		return 0;
	}
	*addr = port < 12 ? (uint32_t)port * 0x1000 + reg
			  : (uint32_t)(port - 12) * 0x1000 + 0x100000 + reg;
	return 0;
}

int bcm_ge_mac_stats_collect(struct bcm_softc *sc, int port)
{
	if (port >= 0)
		return ge_collect_one(sc, port);
	int rv = 0;
	bool skip0 = sc->devid == 0xb214 || sc->devid == 0xc724;
	for (int p = skip0 ? 1 : 0; p < 15; p++) {
		int r = ge_collect_one(sc, p);
		if (r != 0)
			rv = r;
	}
	return rv;
}

int bcm_xe_mac_stats_collect(struct bcm_softc *sc, int index)
{
	int n = bcm_mac_get_num_counters(sc->devid, BCM_PORT_XE);
	const bcm_counter *map = bcm_counter_map(sc->devid, BCM_PORT_XE);
	int c = bcm_port_p2d(sc->devid, index, BCM_PORT_XE);
	int row = index - 24, rows = bcm_get_max_ports(sc->devid, BCM_PORT_XE);
	if (c < 0 || n < 0 || map == nullptr || sc->xe_stats == nullptr || row < 0 || row >= rows)
		return -1;
	uint64_t *slots = sc->xe_stats + (size_t)row * (size_t)n;
	clear_if_asked(sc, index, slots, n);
	int rv = 0;
	for (int j = 0; j < n; j++) {
		uint32_t base = sc->devid == 0xb680 ? (uint32_t)(c - 18) * 0x100000
						    : (uint32_t)(index - 22) * 0x100000;
		int r = read_counter(sc, base + map[j].reg, 2, &slots[j]);
		if (r != 0)
			rv = r;
	}
	return rv;
}

int bcm_5682x_xe_mac_stats_collect(struct bcm_softc *sc, int port)
{
	int nports = bcm_get_max_ports(sc->devid, BCM_PORT_XE);
	if (port >= nports || sc->xe_stats == nullptr)
		return -1;
	int first = port < 0 ? 0 : port, last = port < 0 ? nports - 1 : port, rv = 0;
	for (int p = first; p <= last; p++) {
		int kind = bcm_5682x_port_kind(qvt_product_type, p);
		if (kind == -1)
			continue;
		if (kind != 1 && kind != 2) {
			kern_log(LOG_ERR, "%s %d Bad port type: %d\n", "bcm_5682x_xe_mac_stats_collect",
				 __LINE__, kind);
			return -1;
		}
		const bcm_counter *map = kind == 1 ? bcm_5682x_ge_counter_map : bcm_5682x_xe_counter_map;
		uint64_t *slots = sc->xe_stats + (size_t)p * BCM_5682X_COUNTERS;
		clear_if_asked(sc, p, slots, BCM_5682X_COUNTERS);
		for (int j = 0; j < BCM_5682X_COUNTERS; j++) {
			if (map[j].name == nullptr)
				continue;
			int r = read_counter(sc, (uint32_t)p * 0x1000 + map[j].reg, kind == 1 ? 1 : 2,
					     &slots[j]);
			if (r != 0)
				rv = r;
		}
	}
	return rv;
}

int bcm_5682x_alloc_buffer(uint32_t devid, struct bcm_softc *sc)
{
	int xe = bcm_get_max_ports(devid, BCM_PORT_XE);
	sc->dma_bytes = 6144;
	sc->dma_buf = contigmalloc(sc->dma_bytes, M_DEVBUF, M_NOWAIT, 0, ~0ul, 4096, 0);
	sc->xe_bytes = (uint32_t)(xe > 0 ? xe : 0) * BCM_5682X_COUNTERS * 8;
	sc->xe_stats = sc->xe_bytes != 0
			       ? static_cast<uint64_t *>(malloc(sc->xe_bytes, M_DEVBUF, M_NOWAIT | M_ZERO))
			       : nullptr;
	if (sc->dma_buf == nullptr || sc->xe_stats == nullptr) {
		printf("%s %d\n", "bcm_5682x_alloc_buffer", __LINE__);
		return -9;
	}
	return 0;
}

int locate_tnp_cid(int port, const struct bcm_port_cid *map, int rows)
{
	for (int i = 0; i < rows; i++)
		if (map[i].port == port)
			return map[i].cid;
	kern_log(LOG_ERR, "%s %d Locate cid failed port:%d\n", "locate_tnp_cid", __LINE__, port);
	return -1;
}

void linkscan_callback_func(int port, const void *status, const struct bcm_port_cid *map, int rows)
{
	if (reinterpret_cast<const uint32_t *>(status)[3] != 0)
		return;
	int cid = locate_tnp_cid(port, map, rows);
	if (cid < 0) {
		kern_log(LOG_ERR, "%s %d chassis id not found for port %d\n", "linkscan_callback_func",
			 __LINE__, port);
		return;
	}
	size_t len = strnlen(qvt_re_to_pfe_ifd_name, sizeof(qvt_re_to_pfe_ifd_name));
	ifd_t *ifd = len != 0 ? ifd_find(qvt_re_to_pfe_ifd_name, (int)len) : nullptr;
	if (ifd == nullptr) {
		kern_log(LOG_ERR, "%s %d Ifd link not found %s\n", "linkscan_callback_func", __LINE__,
			 qvt_re_to_pfe_ifd_name);
		return;
	}
	switch (qvt_product_type) {
	case 7:
		tnptable_delete_entry(ifd, 33);
		tnptable_delete_entry(ifd, cid);
		break;
	case 49:
		tnptable_delete_entry(ifd, cid);
		break;
	default:
		kern_log(LOG_ERR, "%s %d Linkscan callback is not supported yet for %x\n",
			 "linkscan_callback_func", __LINE__, qvt_product_type);
		break;
	}
}

void linkscan_callback_func_53302(int unit, int port, void *status)
{
	if (port >= 0 && port <= 17)
		linkscan_callback_func(port, status, pindora_53302_port_to_cid_map, 16);
	log_link("linkscan_callback_func_53302", unit, port, status);
}

void linkscan_callback_func_56821(int unit, int port, void *status)
{
	if (port >= 4 && port <= 8)
		linkscan_callback_func(port, status, pindora_56821_port_to_cid_map, 5);
	log_link("linkscan_callback_func_56821", unit, port, status);
}

void linkscan_callback_func_53724(int unit, int port, void *status)
{
	if (port >= 20 && port <= 24)
		linkscan_callback_func(port, status, haskor_53724_port_to_cid_map, 5);
	int up = reinterpret_cast<const uint32_t *>(status)[3] != 0;
	kern_log(LOG_ERR, "%s: unit:%d, port:%d, %s\n", "linkscan_callback_func_53724", unit, port,
		 up ? "Up" : "Down");
}

void linkscan_callback_func_qwcb(int unit, int port, void *status)
{
	log_link("linkscan_callback_func_qwcb", unit, port, status);
	if (port >= 0 && port < BCM_QWCB_PORTS)
		memcpy(bcm_qwcb_port_tbl[port], status, BCM_QWCB_ENTRY);
}

int bcm_is_qwcb_port_up(int, int port)
{
	if (port < 0 || port >= BCM_QWCB_PORTS)
		return -1;
	uint32_t w;
	memcpy(&w, &bcm_qwcb_port_tbl[port][12], 4);
	return (int)w;
}

int bcm_port_monitor_linkscan(uint32_t devid, int enable)
{
	struct bcm_linkscan_reg r = {};
	r.enable = (uint8_t)(enable != 0);
	switch (qvt_product_type) {
	case 49:
		kern_log(LOG_ERR, "%s:%d\n", "bcm_port_monitor_linkscan", __LINE__);
		if (devid == 0xb307)
			r.callback = linkscan_callback_func_53302;
		else if (devid == 0xb821)
			r.callback = linkscan_callback_func_56821;
		else
			goto unsupported;
		break;
	case 93:
		memset(bcm_qwcb_port_tbl, 0, sizeof(bcm_qwcb_port_tbl));
		r.callback = linkscan_callback_func_qwcb;
		break;
	case 7:
		if (devid != 0xc724)
			goto unsupported;
		if (qvt_is_chassis_lcc())
			r.callback = linkscan_callback_func_53724;
		break;
	default:
		return 0;
	}
	{
		int rv = sdk_op(devid, BCM_OP_LINKSCAN_REGISTER, &r);
		if (rv != 0)
			kern_log(LOG_ERR, "BCM failure: %s %d: device: %x error %d\n",
				 "bcm_port_monitor_linkscan", __LINE__, devid, rv);
		return rv;
	}
unsupported:
	kern_log(LOG_ERR, "%s %d Monitor linkscan is not supported yet for %d\n",
		 "bcm_port_monitor_linkscan", __LINE__, (int)devid);
	return 0;
}

int bcm_enable_port_filter(uint32_t devid, int enable)
{
	struct esw_ioctl_mac_filter f = {};
	uint32_t p = qvt_product_type;
	if (p == 7 && devid == 0xc724) {
		if (!qvt_is_chassis_lcc()) {
			kern_log(LOG_ERR, "%s %d Mac filter is not supported for standalone chassis\n",
				 "bcm_enable_port_filter", __LINE__);
			return 0;
		}
		f.map = haskor_53724_port_to_cid_map, f.rows = 5;
	} else if (p == 49 && devid == 0xb307) {
		f.map = pindora_53302_port_to_cid_map, f.rows = 16;
	} else if (p == 49 && devid == 0xb821) {
		// This chassis is not a neighbour of its own.
		for (auto &r : pindora_56821_port_to_cid_map)
			if (r.cid == tnp_chassis_id) {
				r.cid = 0;
				break;
			}
		f.map = pindora_56821_port_to_cid_map, f.rows = 5;
	} else {
		kern_log(LOG_ERR, "%s %d Mac filter is not supported yet for %d\n",
			 "bcm_enable_port_filter", __LINE__, (int)p);
		return 0;
	}
	memcpy(f.mac, mac_address, 6);
	memcpy(f.mask, mac_mask, 6);
	int rv = sdk_op(devid, enable ? BCM_OP_FILTER_ADD : BCM_OP_FILTER_REMOVE, &f);
	if (rv != 0)
		kern_log(LOG_ERR, "BCM failure: %s %d: device: %x error %d\n", "bcm_enable_port_filter",
			 __LINE__, devid, rv);
	return rv;
}

int bcm_init_lag_config(uint32_t devid)
{
	if (qvt_product_type != 93) {
		kern_log(LOG_ERR, "%s(): Product 0x%x -- NO NEED FOR LAG CONFIG\n", "bcm_init_lag_config",
			 qvt_product_type);
		return 0;
	}
	return sdk_op(devid, BCM_OP_LAG_CONFIG, nullptr);
}

int bcm_init_lag_port_state(uint32_t devid)
{
	if (qvt_product_type != 93) {
		kern_log(LOG_ERR, "%s(): Product 0x%x no get port status needed \n",
			 "bcm_init_lag_port_state", qvt_product_type);
		return 0;
	}
	bcm_lag_wait();
	int rv = 0;
	for (int port = 1; port < BCM_QWCB_PORTS; port++) {
		uint8_t st[40] = {};
		int32_t p32 = port;
		memcpy(&st[4], &p32, 4);
		rv = sdk_op(devid, BCM_OP_PORT_STATUS, st);
		uint32_t link = 0;
		if (rv == 0)
			memcpy(&link, &st[28], 4);
		else
			kern_log(LOG_ERR, "%s() bcm_get_port_status for port %d Failed\n",
				 "bcm_init_lag_port_state", port);
		memcpy(&bcm_qwcb_port_tbl[port][12], &link, 4);
	}
	return rv;
}

int bcm_init_dcf_cb_config(uint32_t devid)
{
	if (qvt_product_type != 93)
		return 0;
	return sdk_op(devid, BCM_OP_FABRIC_CB, nullptr);
}

int bcm_init_dcf_fc_config(uint32_t devid)
{
	if (qvt_product_type != 93)
		return 0;
	struct wek_ops_t *ops = wek != nullptr ? wek->wek_ops : nullptr;
	if (ops == nullptr || ops->switch_chip_fc_config == nullptr)
		return 0;
	struct bcm_softc *sc = bcm_softc_of(devid);
	uint32_t slot = 0;
	if (ops->switch_chip_fc_config(sc != nullptr ? sc->dev : nullptr, &slot) == 0) {
		kern_log(LOG_ERR, "%s %d QW DEV Slot error 0x%x\n", "bcm_init_dcf_fc_config", __LINE__,
			 devid);
		return 0;
	}
	return sdk_op(devid, BCM_OP_FABRIC_FC, &slot);
}

int bcm_linkscan_interval_set(uint32_t devid, uint32_t usec)
{
	return sdk_op(devid, BCM_OP_LINKSCAN_INTERVAL, &usec);
}

void bcm_set_buf_alloc_fptr(uint32_t devid)
{
	bcm_alloc_buffer_fptr =
		devid == 0xb820 || devid == 0xb821 ? bcm_5682x_alloc_buffer : nullptr;
}

int bcm_dev_init(void)
{
	if (bcm_sdk_init_fptr == nullptr) {
		printf("\n bcm_sdk_init_fptr not set\n");
		return EINVAL;
	}
	for (int u = 0; u < BCM_NDEVICES; u++) {
		uint32_t d = bcm_drv_info[u].device;
		if (d == 0)
			continue;
		bcm_product_set_pbmp(d);
		if (bcm_sdk_init_fptr(d) != 0) {
			printf("\n SDK init failed");
			return EINVAL;
		}
		switch (qvt_product_type) {
		case 49:
			bcm_enable_port_filter(d, 1);
			bcm_port_monitor_linkscan(d, 1);
			break;
		case 7:
			bcm_enable_port_filter(d, 0);
			bcm_port_monitor_linkscan(d, 1);
			break;
		case 93:
			if (d == 0xb820) {
				bcm_linkscan_interval_set(d, 0);
				bcm_init_dcf_cb_config(d);
				bcm_init_lag_config(d);
				bcm_port_monitor_linkscan(d, 1);
				bcm_linkscan_interval_set(d, 30000);
				bcm_init_lag_port_state(d);
				bcm_linkscan_interval_set(d, 30000000);
			} else if (d == 0xb321 || d == 0xb334) {
				bcm_linkscan_interval_set(d, 0);
				bcm_init_dcf_fc_config(d);
				bcm_linkscan_interval_set(d, 30000000);
			}
			break;
		default:
			break;
		}
	}
	return 0;
}

} // extern "C"
