// Switch driver core: the ioctl commands of the "bcm56xx" node, the
// interrupt handler, the periodic counter pass and the disabling of unused
// ports. The PCI and newbus side is bcm56xx.cc.

#include "dev/esw/esw.h"
#include "dev/qvthost/qvthost.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" {
// While this is zero, the interrupt handler returns without reading the chip, and open, close,
// ioctl and the two setting sysctls answer ENXIO. The filter-enable getter instead reports 0 with
// success.
int bcm56xx_initialized;
int bcm56xx_stopped = 1;
// Last value handed to bcm56xx_unused_ports_disable. esw_sysctl_unused compares against it and
// leaves the ports alone when nothing changes, so with the starting value 1 a first write of 1 has
// no effect.
int esw_unused_ports_disabled_state = 1;
}

namespace {

// Command values (group 'm').
enum : unsigned long {
	// The low byte is the command number, the next byte the group, and bits 16 to 28 the record
	// size. 0xc1786d01 is command 1 with 0x178 = 376 bytes: an 8-byte port pair plus 46 counters
	// of 8 bytes. Resizing a record therefore changes its command value.
	IOCTL_PORT_STATS_GET = 0xc1786d01,
	IOCTL_PORT_STATS_CLEAR = 0xc0086d02,
	IOCTL_PORT_LOOPBACK_SET = 0xc00c6d03,
	IOCTL_PORT_LOOPBACK_GET = 0xc00c6d04,
	IOCTL_RESERVED5 = 0xc0346d05,
	IOCTL_PORT_STATUS_GET = 0xc0286d06,
	IOCTL_RESERVED7 = 0x40586d07,
	IOCTL_PCI_CONFIG_READ = 0xc0106d08,
	IOCTL_PCI_CONFIG_WRITE = 0xc0106d09,
	IOCTL_CMIC_REG_READ = 0xc0106d0a,
	IOCTL_CMIC_REG_WRITE = 0xc0106d0b,
	IOCTL_SOC_REG_READ = 0xc0106d0c,
	IOCTL_SOC_REG_WRITE = 0xc0106d0d,
	IOCTL_MIIM_WRITE = 0xc0106d0e,
	IOCTL_MIIM_READ = 0xc0106d0f,
	IOCTL_GBP_READ = 0xc0586d10,
	IOCTL_GBP_WRITE = 0xc0586d11,
	// The 0x2 prefix marks a command that carries no argument record.
	IOCTL_DEBUG_MODE_ENTER = 0x20006d12,
	IOCTL_DEBUG_MODE_EXIT = 0x20006d13,
	IOCTL_SWITCH_REINIT = 0x20006d14,
	IOCTL_CHIP_INFO_GET = 0xc03c6d15,
	IOCTL_MMU_REG_SET = 0xc0046d16,
	IOCTL_PORT_STEER = 0xc0146d17,
	IOCTL_MEM_READ = 0xc0586d18,
	IOCTL_MEM_WRITE = 0xc0586d19,
	IOCTL_ARL_LOOKUP = 0xc0086d1a,
	IOCTL_PORT_ENABLE_SET = 0xc00c6d1b,
};

// Has to stay the first member of the records that contain it, because the dispatcher reads the
// pair through a port_req pointer before it looks at the rest.
struct port_req { int32_t type, index; };
struct stats_req { port_req p; uint64_t slot[46]; };
struct mode_req { port_req p; int32_t mode; };
struct status_req {
	port_req p;
	int32_t unused, speed, duplex, an_enabled, an_complete, link, unused2[2];
};
struct reg_req { uint32_t offset, unused, value, zero; };
struct miim_req { uint32_t port; uint8_t reg; uint8_t pad; uint16_t value; uint32_t pad2[2]; };
// count is in 32-bit words and is limited by mem_access to the 20 that data can hold.
struct mem_req { uint32_t address, count, data[20]; };
struct steer_req { port_req p, peer; int32_t flag; };
struct arl_req { uint8_t mac[6]; uint8_t found, port; };
struct enable_req { port_req p; uint8_t enable; uint8_t pad[3]; };

// The record sizes the command values carry.
static_assert(sizeof(stats_req) == 0x178);
static_assert(sizeof(port_req) == 0x8);
static_assert(sizeof(mode_req) == 0xc);
static_assert(sizeof(status_req) == 0x28);
static_assert(sizeof(reg_req) == 0x10);
static_assert(sizeof(miim_req) == 0x10);
static_assert(sizeof(mem_req) == 0x58);
static_assert(sizeof(steer_req) == 0x14);
static_assert(sizeof(arl_req) == 0x8);
static_assert(sizeof(enable_req) == 0xc);

// Commands that write the chip, PCI configuration or driver state.
bool needs_write(unsigned long cmd)
{
	// A new command that changes anything has to be added here, since the default lets it through
	// on a descriptor opened without FWRITE.
	switch (cmd) {
	case IOCTL_PORT_STATS_CLEAR:
	case IOCTL_PORT_LOOPBACK_SET:
	case IOCTL_PCI_CONFIG_WRITE:
	case IOCTL_CMIC_REG_WRITE:
	case IOCTL_SOC_REG_WRITE:
	case IOCTL_MIIM_WRITE:
	case IOCTL_GBP_WRITE:
	case IOCTL_DEBUG_MODE_ENTER:
	case IOCTL_DEBUG_MODE_EXIT:
	case IOCTL_SWITCH_REINIT:
	case IOCTL_MMU_REG_SET:
	case IOCTL_PORT_STEER:
	case IOCTL_MEM_WRITE:
	case IOCTL_PORT_ENABLE_SET:
		return true;
	default:
		return false;
	}
}

// Ports below 24 index fe_stats directly and the others index ge_stats from 24, so port 25 is
// ge_stats[1]. The result is null while the array is not there, and the statistics command then
// reports zeros.
uint64_t *port_counters(struct esw_softc *sc, int port)
{
	if (port < 24)
		return sc->fe_stats != nullptr ? sc->fe_stats[port] : nullptr;
	return sc->ge_stats != nullptr ? sc->ge_stats[port - 24] : nullptr;
}

// Folds a negative driver code into EINVAL, so user space cannot tell a timeout from a bad
// parameter. Zero and positive results count as success.
int chip(int rv) { return rv < 0 ? EINVAL : 0; }

// Mode 0 ends loopback in both MAC and PHY, 1 turns it on in the MAC and 2 in the PHY. Modes 1 and
// 2 leave the other layer as it was. A port without the driver concerned is skipped and still
// reports success.
int loopback_set(struct esw_softc *sc, int port, int mode)
{
	const esw_port_rec &pr = sc->port[port];
	int rv = 0;
	switch (mode) {
	case 0:
		if (pr.mac != nullptr)
			rv = pr.mac->loopback_set(port, 0);
		// The PHY is left untouched when the MAC refused, so the first error is the one returned.
		if (rv >= 0 && pr.phy != nullptr)
			rv = pr.phy->lb_set(port, 0);
		break;
	case 1:
		if (pr.mac != nullptr)
			rv = pr.mac->loopback_set(port, 1);
		break;
	case 2:
		if (pr.phy != nullptr)
			rv = pr.phy->lb_set(port, 1);
		break;
	default:
		return EINVAL;
	}
	return chip(rv);
}

// Gives the modes loopback_set accepts. The MAC takes precedence: with both loops on, the answer
// is 1. The mode is stored even when a read fails, and the caller then gets EINVAL.
int loopback_get(struct esw_softc *sc, int port, int32_t *mode)
{
	const esw_port_rec &pr = sc->port[port];
	int mac = 0, phy = 0, rv = 0;
	if (pr.mac != nullptr)
		rv = pr.mac->loopback_get(port, &mac);
	if (rv >= 0 && pr.phy != nullptr)
		rv = pr.phy->lb_get(port, &phy);
	*mode = mac ? 1 : phy ? 2 : 0;
	return chip(rv);
}

int port_status(struct esw_softc *sc, int port, status_req *r)
{
	const esw_phy_drv *phy = sc->port[port].phy;
	// Cleared first, so a port without a PHY driver returns success with link, speed and the rest
	// at 0.
	r->speed = r->duplex = r->an_enabled = r->an_complete = r->link = 0;
	if (phy == nullptr)
		return 0;
	// These start at 0 so that a getter which stores nothing yields 0 rather than stack contents.
	int speed = 0, duplex = 0, link = 0, en = 0, done = 0;
	phy->speed_get(port, &speed);
	phy->duplex_get(port, &duplex);
	phy->link_get(port, &link);
	phy->an_get(port, &en, &done);
	r->speed = speed, r->duplex = duplex, r->link = link;
	r->an_enabled = en, r->an_complete = done;
	return 0;
}

bool cmic_offset_ok(struct esw_softc *sc, uint32_t off)
{
	// The fallback also protects the subtraction below: with a size of 0, size - 4 would wrap to
	// 0xfffffffc and admit nearly every aligned offset. For a window of 0x1000 bytes, 0xffc is the
	// last offset accepted.
	uint32_t size = sc->mem_size != 0 ? sc->mem_size : CMIC_WINDOW_BYTES;
	return (off & 3) == 0 && off <= size - 4;
}

// Serves two pairs of commands that exclude each other: the GBP pair works in debug mode alone,
// the plain memory pair outside it alone. The wrong mode gives EINVAL before the chip is touched.
int mem_access(struct esw_softc *sc, unsigned long cmd, mem_req *r)
{
	bool gbp = cmd == IOCTL_GBP_READ || cmd == IOCTL_GBP_WRITE;
	bool debug = (sc->flags & ESW_F_DEBUG_MODE) != 0;
	if (r->count < 1 || r->count > 20 || gbp != debug)
		return EINVAL;
	uint32_t addr = r->address;
	if (gbp) {
		// The zero test has to come first, as it keeps the division from trapping.
		if (sc->gbp_width == 0 || r->address > sc->gbp_size / sc->gbp_width)
			return EINVAL;
		// A GBP address from user space is relative to this base: 0x10 becomes 0x12000010.
		addr = 0x12000000u + r->address;
	}
	int n = (int)r->count;
	if (cmd == IOCTL_GBP_READ || cmd == IOCTL_MEM_READ)
		return chip(cmic_read_memory(addr, n, r->data));
	return chip(cmic_write_memory(addr, n, r->data));
}

int debug_mode(struct esw_softc *sc, bool enter)
{
	uint32_t msg[CMIC_SCHAN_WORDS] = {
		schan_header(enter ? SCHAN_ENTER_DEBUG_MODE : SCHAN_EXIT_DEBUG_MODE, 0, 5, 0)};
	// The flag changes after the chip has accepted the message, never before, because mem_access
	// uses it to decide which memory commands are allowed.
	if (cmic_schan_op(msg, 2, 0) < 0)
		return EINVAL;
	if (enter)
		sc->flags |= ESW_F_DEBUG_MODE;
	else
		sc->flags &= ~ESW_F_DEBUG_MODE;
	return 0;
}

// Copies 15 words, the 0x3c bytes the command value declares. User space knows the values by
// position, so reordering this list breaks its readers without any compile error.
void chip_info(struct esw_softc *sc, uint32_t *w)
{
	const uint32_t v[15] = {sc->gbp_size, sc->gbp_banks, sc->gbp_ddr, sc->gbp_width,
				sc->miim_timeouts, sc->schan_timeouts, sc->counter_stop_timeouts,
				sc->pci_fatal, sc->pci_parity, sc->schan_errors, sc->gbp_full,
				sc->schan_err_code[0], sc->schan_err_code[1], sc->schan_err_code[2],
				sc->schan_err_code[3]};
	memcpy(w, v, sizeof(v));
}

int port_enable_one(struct esw_softc *sc, int port, int enable)
{
	int rv = bcm56xx_bcm_port_enable_set(port, enable);
	// On failure enabled_pbm keeps its old bit. The unused-port code, port steering and the
	// diagnostics sysctl work from that bitmap, so it has to follow what the chip accepted.
	if (rv < 0) {
		if (global_log_flag & ESW_DBG_WARN)
			printf("Warning: Port %d: %s failed: %s\n", port,
			       enable ? "enable" : "disable", bcm_errmsg(rv));
		return EIO;
	}
	if (global_log_flag & ESW_DBG_ENABLE)
		printf("esw: port %d %s\n", port, enable ? "enabled" : "disabled");
	if (enable == 1)
		sc->enabled_pbm |= 1u << port;
	else
		sc->enabled_pbm &= ~(1u << port);
	return 0;
}

int arl_lookup_cmd(arl_req *r)
{
	struct arl_entry key, out = {};
	arl_entry_make(&key, r->mac, 0, 0, 0);
	int rv = arl_lookup(&key, &out);
	// The command itself always succeeds; found carries the outcome. A miss and a failed lookup
	// both give found 0 and port 0.
	r->found = rv == 1;
	// The port is the six bits from bit 15 of word 2: a word of 0xc0000 gives port 24.
	r->port = rv == 1 ? (uint8_t)(out.w[2] >> 15 & 0x3f) : 0;
	return 0;
}

// Commands whose record starts with a port pair.
int port_cmd(struct esw_softc *sc, unsigned long cmd, void *data, int port)
{
	switch (cmd) {
	case IOCTL_PORT_STATS_GET: {
		auto *r = static_cast<stats_req *>(data);
		uint64_t *acc = port_counters(sc, port);
		// slot has 46 entries, so ESW_NCOUNTERS must not grow past that without a new record and
		// command value.
		for (int j = 0; j < ESW_NCOUNTERS; j++)
			r->slot[j] = acc != nullptr ? acc[j] : 0;
		return 0;
	}
	case IOCTL_PORT_STATS_CLEAR:
		// This records a request and does not zero the accumulators itself, so a read straight
		// afterwards may still show the old totals.
		sc->port[port].clear_req = 1;
		return 0;
	case IOCTL_PORT_LOOPBACK_SET:
		return loopback_set(sc, port, static_cast<mode_req *>(data)->mode);
	case IOCTL_PORT_LOOPBACK_GET:
		return loopback_get(sc, port, &static_cast<mode_req *>(data)->mode);
	case IOCTL_PORT_STATUS_GET:
		return port_status(sc, port, static_cast<status_req *>(data));
	case IOCTL_PORT_ENABLE_SET:
		return port_enable_one(sc, port, static_cast<enable_req *>(data)->enable);
	// Reached for IOCTL_PORT_STEER, the one port command the dispatcher passes on that has no case
	// above.
	default: {
		auto *r = static_cast<steer_req *>(data);
		// The dispatcher checked the first pair alone, so the peer needs its own check before it
		// is used as a port number.
		int peer = validate_port(r->peer.type, r->peer.index);
		if (peer < 0)
			return EINVAL;
		int rv = mac_set_port_steer(port, peer, r->flag);
		if (rv < 0)
			return EINVAL;
		sc->port_steer_flag = r->flag;
		return 0;
	}
	}
}

int reg_cmd(struct esw_softc *sc, unsigned long cmd, reg_req *r)
{
	switch (cmd) {
	case IOCTL_PCI_CONFIG_READ:
	case IOCTL_PCI_CONFIG_WRITE:
		// Configuration space is reached as aligned 32-bit words within 256 bytes, so 252 is the
		// last offset accepted.
		if (r->offset > 255 || (r->offset & 3))
			return EINVAL;
		if (cmd == IOCTL_PCI_CONFIG_WRITE) {
			esw_pci_cfg_write((int)r->offset, r->value);
			return 0;
		}
		r->value = esw_pci_cfg_read((int)r->offset);
		r->zero = 0;
		return 0;
	case IOCTL_CMIC_REG_READ:
	case IOCTL_CMIC_REG_WRITE:
		if (!cmic_offset_ok(sc, r->offset))
			return EINVAL;
		if (cmd == IOCTL_CMIC_REG_WRITE)
			return cmic_pci_setreg(r->offset, r->value);
		r->value = cmic_pci_getreg(r->offset);
		r->zero = 0;
		return 0;
	case IOCTL_SOC_REG_READ:
		r->zero = 0;
		return chip(cmic_read_reg(r->offset, &r->value));
	// Reached for IOCTL_SOC_REG_WRITE, the remaining command the dispatcher sends here.
	default:
		return chip(cmic_write_reg(r->offset, r->value));
	}
}

} // namespace

extern "C" {

// Turns a user-space pair into the flat port number used by the port bitmaps and tables: type 0
// covers ports 0 to 23 and type 1 ports 24 and 25. Anything else gives -1, which callers must test
// before shifting or indexing with it.
int validate_port(int type, int index)
{
	if (type == 0 && index >= 0 && index < 24)
		return index;
	if (type == 1 && index >= 0 && index < 2)
		return 24 + index;
	return -1;
}

int esw_product_supported(uint32_t p)
{
	return p == 7 || p == 8 || p == 10 || p == 12 || p == 13;
}

// One bit per port: 0xc00 is ports 10 and 11, 0x800 is port 11, and 0xc0f adds ports 0 to 3 to 10
// and 11. The chassis value matters for product 7 alone.
uint32_t esw_unused_ports(uint32_t product, uint32_t chassis)
{
	switch (product) {
	case 7:
		return chassis != 0 ? 0x800 : 0xc00;
	case 8:
		return 0xc00;
	case 10:
		return 0xc0f;
	case 12:
	case 13:
		return 0;
	default:
		printf("bcm_port_block_unused: Unknown model %d\n", (int)product);
		return 0;
	}
}

int bcm56xx_unused_ports_disable(int disable)
{
	struct esw_softc *sc = bcm56xx_scp;
	// Ports missing from enabled_pbm are skipped, so undoing the disable does not turn on a port
	// that was off for another reason. The bitmap is not altered here, which lets a later call
	// with 0 pick the same ports again.
	uint32_t set = esw_unused_ports(qvt_product_type, tnp_chassis_id) & sc->enabled_pbm;
	for (int port = 0; port < 28; port++) {
		if (!(set & 1u << port))
			continue;
		int rv = bcm56xx_bcm_port_enable_set(port, !disable);
		if (rv < 0 && (global_log_flag & ESW_DBG_WARN))
			printf("Warning: Port %d: disable failed: %s\n", port + 1, bcm_errmsg(rv));
		if (global_log_flag & ESW_DBG_ENABLE)
			printf("esw: port %d %s\n", port, disable ? "disabled" : "enabled");
	}
	// Recorded even if a port failed: failures are at most logged, the loop goes on and the result
	// is 0.
	esw_unused_ports_disabled_state = disable;
	return 0;
}

void bcm56xx_intr(void *)
{
	struct esw_softc *sc = bcm56xx_scp;
	if (!bcm56xx_initialized || sc == nullptr)
		return;
	// One snapshot drives the whole pass; a cause raised after this read is not in st and is not
	// handled by the tests below.
	uint32_t st = cmic_pci_getreg(CMIC_IRQ_STAT);
	if (st & 0x10000) {
		sc->pci_fatal++;
		printf("PCI Fatal %d (0x%x)\n", (int)sc->pci_fatal, st);
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x09);
	}
	if (st & 0x8000) {
		sc->pci_parity++;
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x0a);
	}
	if (st & 0x1)
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x01);
	if (st & 0x10) {
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x08);
		(void)cmic_pci_getreg(CMIC_LINK_STAT);
		// The register address depends on the port's block alone, so ports sharing a block hit the
		// same register more than once. It is written back with its low 26 bits set, and skipped
		// if the read failed.
		for (int port = 0; port < ESW_NPORTS; port++) {
			uint32_t v;
			uint32_t a = esw_link_reg(esw_port_block(port));
			if (cmic_read_reg(a, &v) == 0)
				cmic_write_reg(a, 0x3ffffff);
		}
	}
	if (st & 0x2) {
		// Bits 2 to 5 tell which of the four ARL message buffers are filled. The write below takes
		// the bit's number, not a mask: for buffer 1, bit 3 (0x8) is tested and 3 is written.
		uint32_t ctrl = cmic_pci_getreg(CMIC_SCHAN_CTRL);
		for (int g = 0; g < 4; g++) {
			if (!(ctrl & 1u << (2 + g)))
				continue;
			uint32_t msg[4];
			// Buffers lie 0x20 bytes apart and four words of each are used. They are copied and
			// processed before the control write, so the buffer is not given back while it is
			// still being read.
			for (int i = 0; i < 4; i++)
				msg[i] = cmic_pci_getreg(CMIC_ARL_MBUF0 + 0x20 * (uint32_t)g + 4 * (uint32_t)i);
			arl_process_msg(msg);
			cmic_pci_setreg(CMIC_SCHAN_CTRL, 2 + (uint32_t)g);
		}
	}
	if (st & 0x8) {
		sc->gbp_full++;
		printf("GBP Full : Need tune-up\n");
	}
	if (st & 0x4)
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x0c);
	if (st & 0x20000) {
		uint32_t e = cmic_pci_getreg(CMIC_SCHAN_ERR);
		// Without the top bit the register holds no error to count. As an example, 0x8c018702
		// decodes to destination 24, source 3, operation 7 and error 2, and raises
		// schan_err_code[2].
		if (e & 0x80000000u) {
			sc->schan_errors++;
			printf("CMIC schannel error: DstPort %d SrcPort %d Op %d Err %d\n",
			       (int)(e >> 23 & 0xff), (int)(e >> 15 & 0xff), (int)(e >> 8 & 0x7f),
			       (int)(e & 3));
			sc->schan_err_code[e & 3]++;
		}
	}
}

// Does nothing until stats_state is 1, so it may be called before the counters are set up.
void bcm56xx_periodic_pass(void)
{
	struct esw_softc *sc = bcm56xx_scp;
	if (sc != nullptr && sc->stats_state == 1)
		mac_stats_collect();
}

// One opener at a time, once the chip is initialised.
int bcm56xx_open_body(struct esw_softc *sc)
{
	if (!bcm56xx_initialized || sc == nullptr || !(sc->flags & ESW_F_OPENABLE))
		return ENXIO;
	// The flag stays set until bcm56xx_close_body clears it.
	if (sc->flags & ESW_F_OPEN)
		return EBUSY;
	sc->flags |= ESW_F_OPEN;
	return 0;
}

int bcm56xx_close_body(struct esw_softc *sc)
{
	if (!bcm56xx_initialized || sc == nullptr)
		return ENXIO;
	sc->flags &= ~ESW_F_OPEN;
	return 0;
}

int bcm56xx_ioctl_body(struct esw_softc *sc, unsigned long cmd, void *data, int fflag)
{
	if (data == nullptr || sc == nullptr)
		return EINVAL;
	if (!bcm56xx_initialized)
		return ENXIO;
	// Permission is settled here, before any dispatch, so the helpers do not check it again.
	if (needs_write(cmd) && !(fflag & FWRITE))
		return EPERM;
	switch (cmd) {
	case IOCTL_PORT_STATS_GET:
	case IOCTL_PORT_STATS_CLEAR:
	case IOCTL_PORT_LOOPBACK_SET:
	case IOCTL_PORT_LOOPBACK_GET:
	case IOCTL_PORT_STATUS_GET:
	case IOCTL_PORT_ENABLE_SET:
	case IOCTL_PORT_STEER: {
		auto *p = static_cast<port_req *>(data);
		int port = validate_port(p->type, p->index);
		return port < 0 ? EINVAL : port_cmd(sc, cmd, data, port);
	}
	// Accepted with success, leaving the record as it came.
	case IOCTL_RESERVED5:
	case IOCTL_RESERVED7:
		return 0;
	case IOCTL_PCI_CONFIG_READ:
	case IOCTL_PCI_CONFIG_WRITE:
	case IOCTL_CMIC_REG_READ:
	case IOCTL_CMIC_REG_WRITE:
	case IOCTL_SOC_REG_READ:
	case IOCTL_SOC_REG_WRITE:
		return reg_cmd(sc, cmd, static_cast<reg_req *>(data));
	case IOCTL_MIIM_WRITE: {
		// The low byte alone selects the port: 0x118 reaches the bus as 0x18.
		auto *r = static_cast<miim_req *>(data);
		return chip(cmic_write_miim(r->port & 0xff, r->reg, r->value));
	}
	case IOCTL_MIIM_READ: {
		auto *r = static_cast<miim_req *>(data);
		return chip(cmic_read_miim(r->port & 0xff, r->reg, &r->value));
	}
	case IOCTL_GBP_READ:
	case IOCTL_GBP_WRITE:
	case IOCTL_MEM_READ:
	case IOCTL_MEM_WRITE:
		return mem_access(sc, cmd, static_cast<mem_req *>(data));
	case IOCTL_DEBUG_MODE_ENTER:
	case IOCTL_DEBUG_MODE_EXIT:
		return debug_mode(sc, cmd == IOCTL_DEBUG_MODE_ENTER);
	case IOCTL_SWITCH_REINIT:
		return chip(bcm56xx_bcm_init());
	case IOCTL_CHIP_INFO_GET:
		chip_info(sc, static_cast<uint32_t *>(data));
		return 0;
	case IOCTL_MMU_REG_SET:
		// Takes the first byte of the record as signed and extends it to 32 bits: 0x7f is written
		// as 0x7f, 0xff as 0xffffffff.
		cmic_write_reg(0x68000c, (uint32_t)(int32_t) * static_cast<int8_t *>(data));
		return 0;
	case IOCTL_ARL_LOOKUP:
		return arl_lookup_cmd(static_cast<arl_req *>(data));
	default:
		return EINVAL;
	}
}

int esw_sysctl_unused(int value)
{
	if (!bcm56xx_initialized)
		return ENXIO;
	if (value != esw_unused_ports_disabled_state)
		bcm56xx_unused_ports_disable(value);
	return 0;
}

int esw_sysctl_mfg_diag(int value)
{
	if (!bcm56xx_initialized)
		return ENXIO;
	if (value == esw_mfg_diag_mode)
		return 0;
	// Entering diagnostics shuts every port in enabled_pbm and needs no chip reset; leaving runs
	// the full chip initialisation.
	if (value) {
		esw_ports_enable_set(bcm56xx_scp->enabled_pbm, 0);
		esw_mfg_diag_mode = value;
		return 0;
	}
	// The mode stays set when initialisation fails, so writing 0 again retries it instead of
	// stopping at the equality test above.
	if (bcm56xx_bcm_init() < 0)
		return EINVAL;
	esw_mfg_diag_mode = 0;
	return 0;
}

int esw_sysctl_filter_enable_get(int *value)
{
	*value = 0;
	if (!bcm56xx_initialized)
		return 0;
	uint32_t v;
	// Reads block 0's control register and takes its bit 3 as the answer for the whole switch,
	// which holds because the filter code switches the blocks together.
	int rv = cmic_read_reg(0x80000, &v);
	if (rv < 0)
		return rv;
	*value = (v & 0x8) != 0;
	return 0;
}

} // extern "C"
