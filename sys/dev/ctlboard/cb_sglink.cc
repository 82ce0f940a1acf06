// The ovb board's SGLink master: word access to the devices behind up to
// three serial links, the link chips' own registers and configuration
// through "sglink", and the PCI Express side of an SG2P link chip.
#include "dev/ctlboard/cb_sglink.h"

#include "dev/ctlboard/cb_mbus.h"
#include "dev/ctlboard/ctlboard.h"
#include "i386/include/clock.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {
// The type decides how local_addr forms a link chip's register address, and read_mode decides
// whether sg_word fetches a posted result. A link event sets both back to 0.
struct sglink_device sglink_devices[SG_LINKS];
// A zero err marks a link's entry as empty, which lets capture_oob fill it.
struct sg_pci_oob sg_pci_oob_data[SG_LINKS];
uint32_t sg2p_pcie_ib_err_count, sg2p_pcie_oob_err_count;
uint32_t sglink_reads, sglink_writes, sglink_busy_loop_max, sglink_busy_loop_err,
	sglink_read_par_err;
// Nonzero while ovb_sglink_local runs. It makes sg_word return a link chip's own register
// directly, without the posted-read step.
uint32_t sglink_local_access;
// The busy byte arbitrates between clients of the "sglink" node, which sleep on its address. The
// lock below is separate and covers the master's registers for callers that bypass the node.
uint8_t ovb_sglink_bus_busy, ovb_sglink_init_done;
struct lock ovb_sglink_global_lock;
}

namespace {

// The master's registers in the ovb window. In SG_CTL, bit 0 starts a cycle and stays set while it
// runs, bit 1 selects a read, and bits 2 and 3 hold the link.
constexpr uint32_t SG_STATUS = 0x68, SG_FAIL = 0x74, SG_DATA = 0x78, SG_ADDR = 0x80,
		   SG_CTL = 0x84;
constexpr uint32_t SG2P_LOCAL = 0x700000;
// Registers inside a link chip. They are reached by a cycle over the link, with the offset passed
// through local_addr first, and never by rd or wr.
constexpr uint32_t L_SLAVE_ERR = 0x140, L_REV = 0x160, L_POSTED_ST = 0x340, L_CTL = 0x348,
		   L_PCIE_ERR = 0x358, L_RX_TLP = 0x368, L_TX_TLP = 0x388, L_POSTED_DATA = 0x3A8;

// In these three tables the index is the bit number of the error, so the order of the strings
// matters.
const char *const sg_master_err_str[8] = {
	", unrecognized slave reply", ", illegal slave reply", ", CPU address range error",
	", timeout error", ", slave reply CRC error", ", slave error reply",
	", GE 8354 PHY Rx overflow error", ", GE 8354 PHY Rx code violation error"};
const char *const sgls_err_str[8] = {
	", GE 8374 PHY RX code violation error", ", illegal command error", ", address range error",
	", Vorn timeout", ", Vorn CRC error", ", Gbus CRC error", ", GE 8374 PHY Rx overflow",
	", slave CRC error"};
const char *const pcie_err_str[6] = {", unexpected TLP", ", mal-formed TLP",
				     ", posted header overflow", ", posted data overflow",
				     ", non-posted header overflow", ", bad RX completion TLP"};

// Null until ovb_sglink_bind runs; sg_word answers EIO until then.
struct cb_softc *sg_sc;

uint32_t rd(uint32_t off) { return cb_rd(sg_sc, off, 4); }
void wr(uint32_t off, uint32_t v)
{
	// Master writes go through here so that the bridge flush follows each of them.
	cb_wr(sg_sc, off, 4, v);
	ovb_avoid_fpga_pci_hang();
}

bool is_sg2p(int link) { return sglink_devices[link].type == SG_TYPE_SG2P; }
// For an SG2P link, offset 0x160 becomes 0x700160. Other types, including a link with no type set,
// use the plain offset.
uint32_t local_addr(int link, uint32_t off) { return is_sg2p(link) ? SG2P_LOCAL | off : off; }

// A line of the error texts whose bits are set, logged at error level.
void log_bits(char *buf, size_t size, int n, uint32_t bits, const char *const *texts, int count)
{
	// n is the length already in buf. snprintf returns the length it wanted, so n can pass the end
	// of the buffer; the test stops further appends before size - n could wrap.
	for (int i = 0; i < count; i++)
		if ((bits & (1u << i)) && n < (int)size - 1)
			n += snprintf(buf + n, size - (size_t)n, "%s", texts[i]);
	kern_log(LOG_ERR, "%s\n", buf);
}

void log_sglink_master_err(const char *name, uint32_t status, uint32_t ctl, uint32_t fail)
{
	// A cycle that timed out with no error bit set logs nothing here, as the busy timeout message
	// has already been printed.
	uint32_t bits = status & 0xFF;
	if (bits == 0)
		return;
	char buf[300];
	int n = snprintf(buf, sizeof(buf), "%s: GBUS error [0x%x] at device 0x%x, address 0x%x",
			 name, bits, (ctl >> 2) & 3, fail);
	log_bits(buf, sizeof(buf), n, bits, sg_master_err_str, 8);
}

void log_sglink_slave_err(const char *name, uint32_t bits, int link)
{
	char buf[300];
	int n = snprintf(buf, sizeof(buf), "%s: SGLS error [0x%x] at device 0x%x", name, bits & 0xFF,
			 link);
	log_bits(buf, sizeof(buf), n, bits & 0xFF, sgls_err_str, 8);
}

// Writes ones to the same eight error bits that sglink_wait_for_done tests, so an old error does
// not fail the next cycle.
void clear_sglink_master_err(void) { wr(SG_STATUS, 0xFF); }

bool sglink_wait_for_done(const char *name, uint32_t *status)
{
	bool done = false;
	// The poll count is bounded, so a stuck master cannot hang the caller. The statistic keeps the
	// highest poll index reached; a cycle that is done at the first poll counts as 0.
	for (uint32_t i = 0; i < MB_POLLS; i++) {
		if (i > sglink_busy_loop_max)
			sglink_busy_loop_max = i;
		if (!(rd(SG_CTL) & 1)) {
			done = true;
			break;
		}
	}
	if (!done) {
		kern_log(LOG_ERR, "%s busy timeout\n", name);
		sglink_busy_loop_err++;
	}
	*status = rd(SG_STATUS);
	// Success needs both an idle master and no error bits. The status is stored even after a
	// timeout, so that the caller can log it.
	return done && (*status & 0xFF) == 0;
}

// One cycle of the master; a failure is logged and the master cleared.
int sg_cycle(const char *name, int link, uint32_t addr, bool read, uint32_t *v)
{
	// The caller holds the global lock. For link 2 the control word is 0xB for a read and 0x9 for
	// a write.
	uint32_t ctl = ((uint32_t)link & 3) << 2 | (read ? 3u : 1u), status;
	if (!read)
		wr(SG_DATA, *v);
	wr(SG_ADDR, addr);
	// Writing the control word starts the cycle, so the address, and the data of a write, must be
	// in place before it.
	wr(SG_CTL, ctl);
	if (sglink_wait_for_done(name, &status)) {
		if (read)
			*v = rd(SG_DATA);
		return 0;
	}
	// The failing address is read before the master is cleared. On this path a read leaves *v
	// untouched.
	log_sglink_master_err(name, status, ctl, rd(SG_FAIL));
	clear_sglink_master_err();
	return EIO;
}

// The far end's error register: read it (true when read), then clear it.
bool slave_err_read_clear(const char *name, int link, uint32_t *bits)
{
	uint32_t a = local_addr(link, L_SLAVE_ERR), ff = 0xFF;
	// The clear is attempted even when the read failed, and its own result is ignored.
	bool got = sg_cycle(name, link, a, true, bits) == 0;
	(void)sg_cycle(name, link, a, false, &ff);
	return got;
}

void log_tlps(const char *name, int link)
{
	// The words are 8 bytes apart: receive at 0x368 to 0x380, transmit at 0x388 to 0x3A0. A word
	// that cannot be read is logged as 0.
	for (int i = 0; i < 4; i++) {
		uint32_t v = 0;
		(void)sg_cycle(name, link, local_addr(link, L_RX_TLP + 8 * (uint32_t)i), true, &v);
		kern_log(LOG_ERR, "%s: PCIE RX TLP[%d] data 0x%08x\n", name, i, v);
	}
	for (int i = 0; i < 4; i++) {
		uint32_t v = 0;
		(void)sg_cycle(name, link, local_addr(link, L_TX_TLP + 8 * (uint32_t)i), true, &v);
		kern_log(LOG_ERR, "%s: PCIE TX TLP[%d] data 0x%08x\n", name, i, v);
	}
}

void capture_oob(const char *name, int link, uint32_t bits)
{
	// Counts errors that are not captured too, so the counter can run ahead of the captures.
	sg2p_pcie_oob_err_count++;
	struct sg_pci_oob &c = sg_pci_oob_data[link];
	if (c.err != 0)
		return; // the first error stays until user space reads it
	c.err = bits;
	for (int i = 0; i < 4; i++) {
		(void)sg_cycle(name, link, local_addr(link, L_RX_TLP + 8 * (uint32_t)i), true, &c.rx[i]);
		(void)sg_cycle(name, link, local_addr(link, L_TX_TLP + 8 * (uint32_t)i), true, &c.tx[i]);
	}
}

void ovb_sglink_handle_pcie_err(const char *name, int link, uint32_t mask)
{
	if (!(mask & 0x3F))
		return;
	// mask selects which of the six error bits this call deals with. If the register cannot be
	// read, nothing is logged, counted or cleared.
	uint32_t st = 0;
	if (sg_cycle(name, link, local_addr(link, L_PCIE_ERR), true, &st) != 0)
		return;
	uint32_t bits = st & mask & 0x3F;
	if (bits == 0)
		return;
	// Bit 5, the bad receive completion, is the in-band error: it is counted and logged with the
	// TLP words. Bits 0 to 4 are out-of-band and go to capture_oob for user space to collect.
	if (bits & 0x20) {
		sg2p_pcie_ib_err_count++;
		char buf[300];
		int n = snprintf(buf, sizeof(buf), "%s: PCIE error [%#x] at device %#x, address %#x",
				 name, bits, link, rd(SG_FAIL));
		log_bits(buf, sizeof(buf), n, bits, pcie_err_str, 6);
		log_tlps(name, link);
	}
	if (bits & 0x1F)
		capture_oob(name, link, bits & 0x1F);
	(void)sg_cycle(name, link, local_addr(link, L_PCIE_ERR), false, &bits);
}

// The global lock: one second at most. A longer wait fails the access
// rather than stopping the system.
bool sg_lock(const char *who)
{
	// LK_TIMELOCK applies the timeout given to lockinit in ovb_sglink_bind. The wait may sleep, so
	// callers need a context that can.
	if (lockmgr(&ovb_sglink_global_lock, LK_EXCLUSIVE | LK_TIMELOCK, nullptr, curthread) == 0)
		return true;
	kern_log(LOG_ERR, "%s: lock held over timeout period\n", who);
	return false;
}

void sg_unlock(void) { lockmgr(&ovb_sglink_global_lock, LK_RELEASE, nullptr, curthread); }

bool link_ok(int link) { return link >= 0 && link < SG_LINKS; }

// After a failed word access: the master is clean; the far end's register
// read and cleared.
void word_failed(const char *name, int link, bool read_side)
{
	// PCI Express errors are checked here for reads alone, since sg_word makes that check after
	// every write on an SG2P link. If the far end's register could not be read, its bits are
	// unknown and nothing is logged for it.
	uint32_t bits = 0;
	bool got = slave_err_read_clear(name, link, &bits);
	if (got && read_side && is_sg2p(link))
		ovb_sglink_handle_pcie_err(name, link, 0x3F);
	if (got)
		log_sglink_slave_err(name, bits, link);
}

int posted_result(const char *name, int link, uint32_t *result)
{
	// In posted mode the first read only launches the request. After this delay the status is
	// looked at once, bit 7 meaning the data is ready, and the data register then replaces the
	// value the first cycle put in *result.
	DELAY(12);
	uint32_t st = 0;
	if (sg_cycle(name, link, local_addr(link, L_POSTED_ST), true, &st) != 0 || !(st & 0x80)) {
		kern_log(LOG_ERR, "SGLINK Posted Read Timeout err \n");
		ovb_sglink_handle_pcie_err(name, link, 0x3F);
		return EIO;
	}
	return sg_cycle(name, link, local_addr(link, L_POSTED_DATA), true, result);
}

int sg_word(const char *who, const char *name, int link, uint32_t addr, bool read, uint32_t *v)
{
	if (sg_sc == nullptr || !link_ok(link))
		return EIO;
	if (!sg_lock(who))
		return EIO;
	const char *err_name = read ? "SGLINK(RD-err)" : "SGLINK(WR-err)";
	// Picks up out-of-band errors left from before this access. The mask leaves bit 5 pending:
	// with 0x21 in the register, this call handles and clears 0x01 and leaves 0x20.
	if (is_sg2p(link))
		ovb_sglink_handle_pcie_err(err_name, link, 0x1F);
	int e = sg_cycle(name, link, addr, read, v);
	// Taken before posted_result can change e, so the counters reflect the bus cycle and not the
	// posted result.
	bool counted = e == 0;
	if (e != 0)
		word_failed(err_name, link, read);
	else if (read && !sglink_local_access && sglink_devices[link].read_mode == 1)
		e = posted_result(name, link, v); // counted even when it timed out
	// Runs even when the write cycle itself succeeded, because the PCI Express side reports its
	// errors separately.
	if (!read && is_sg2p(link))
		ovb_sglink_handle_pcie_err(err_name, link, 0x3F);
	if (counted)
		read ? sglink_reads++ : sglink_writes++;
	sg_unlock();
	return e;
}

} // namespace

extern "C" int ovb_sglink_read_word(const char *name, int link, uint32_t address,
				    uint32_t *result)
{
	return sg_word("ovb_sglink_read_word", name, link, address, true, result);
}

extern "C" int ovb_sglink_write_word(const char *name, int link, uint32_t address,
				     uint32_t value)
{
	return sg_word("ovb_sglink_write_word", name, link, address, false, &value);
}

extern "C" int ovb_sglink_handle_event(int link, int event)
{
	if (!link_ok(link) || (event != 0 && event != 1))
		return EINVAL;
	// Both events have the same effect. The type must be set again through the "sglink" node
	// before its local register commands accept this link.
	sglink_devices[link].type = 0;
	sglink_devices[link].read_mode = 0;
	return 0;
}

extern "C" int ovb_sglink_set_read_mode(int link, uint32_t mode)
{
	if (!link_ok(link) || mode > 1)
		return EINVAL;
	if (!is_sg2p(link)) {
		kern_log(LOG_ERR, "SGLINK: SGLS type Does not support posted read\n");
		return ENODEV;
	}
	// An ovb of type 1 accepts posted reads but not a return to mode 0.
	if (ovb_get_type() == 1 && mode == 0) {
		kern_log(LOG_ERR, "SGLINK: Olvex CB does not support run to completion\n");
		return ENODEV;
	}
	if (!sg_lock("ovb_sglink_set_read_mode"))
		return EIO;
	uint32_t rev = 0, ctl = 0;
	int e = sg_cycle("SGLink(RD)", link, local_addr(link, L_REV), true, &rev);
	// Revision 0x14 is the lowest accepted. From here on, the first failure skips the remaining
	// steps and the lock is released in one place.
	if (e == 0 && rev <= 0x13) {
		kern_log(LOG_ERR, "SGLINK: SG2P is wrong revision, fpga needs update\n");
		e = ENODEV;
	}
	if (e == 0)
		e = sg_cycle("SGLink(RD)", link, local_addr(link, L_CTL), true, &ctl);
	if (e == 0) {
		// Bit 3 selects posted reads and the other bits are kept: 0x01 becomes 0x09 for mode 1.
		ctl = mode ? ctl | 0x8 : ctl & ~0x8u;
		e = sg_cycle("SGLink(WR)", link, local_addr(link, L_CTL), false, &ctl);
	}
	// Recorded after the chip has accepted the write, so that sg_word's idea of the mode matches
	// the chip's.
	if (e == 0)
		sglink_devices[link].read_mode = mode;
	sg_unlock();
	return e;
}

// One local register of a link chip for the node: 0, EIO or EINVAL.
extern "C" int ovb_sglink_local(int link, uint32_t off, bool read, uint32_t *v)
{
	// Must be cleared again on the way out, or later reads in posted mode would return the
	// launching cycle's value.
	sglink_local_access = 1;
	int e = sg_word(read ? "ovb_sglink_read_word" : "ovb_sglink_write_word",
			read ? "SGLink(RD)" : "SGLink(WR)", link, local_addr(link, off), read, v);
	sglink_local_access = 0;
	return e;
}

extern "C" void ovb_sglink_bind(struct cb_softc *sc)
{
	// Must run before the first access, since sg_lock needs the lock initialised. The hz ticks are
	// the one-second limit on waiting for it.
	sg_sc = sc;
	ovb_sglink_bus_busy = 0;
	ovb_sglink_init_done = 1;
	lockinit(&ovb_sglink_global_lock, 84, "ovb_sglink_global_lock", hz, 0);
}
