// The 82371AB-compatible SMBus host ("smb" on pci): host configuration
// from the running model, polled transfers, bus recovery, and the SMBus
// channel multiplexer at 0x77.
#include "dev/ctlboard/smb.h"

#include "dev/pci/pcivar.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

// Runs SMBus transfers through the host's I/O ports, spinning on the status register without
// interrupts or sleeping. A read or write picks a protocol, waits for a clear status, loads the
// registers, starts the host and waits again, one byte or word at a time. The transfers share the
// single softc in gblsc and are gated by piix_smb_ctlr_initialized, which attach sets once the
// host accepts its configuration and which detach and the recovery reset clear. Mux group
// selection goes through the generic smb_ctlr calls and remembers the last mask the device took.
extern "C" void set_re_name(void) __attribute__((weak));
// Weak, so recovery tests it for null before calling it.
extern "C" void at24c32_tristate(void) __attribute__((weak));

// Model flags this driver reads.
#define RE_F_SMB_RESETTABLE 0x00004000u // bit 14: the host may be switched off and on
#define RE_F_SMB_1166 0x00400000u       // bit 22: the host is vendor 0x1166's function

extern "C" {
int piix_smb_ctlr_initialized;
// The byte and error counts add up, while piix_smb_busy_loops and piix_smb_stat_loop_max keep the
// highest pass number seen.
uint32_t piix_smb_read_bytes, piix_smb_write_bytes, piix_smb_collisions, piix_smb_busy_loops,
	piix_smb_stat_loop_max, piix_smb_dev_err, piix_smb_busy_timeouts,
	piix_smb_target_timeouts, piix_smb_target_ack_timeouts, piix_smb_xmit_failures;
// Indexed by group; an entry is the byte written to the multiplexer to select that group. The
// lengths differ, so mux_table reports the count along with the pointer.
const uint8_t r8155_r9155_mux_settings[7] = {0x80, 0x10, 0x04, 0x01, 0x20, 0x08, 0x02};
const uint8_t r6125_r6155_mux_settings[7] = {0x20, 0x01, 0x02, 0x04, 0x08, 0x10, 0x40};
const uint8_t rx105_mux_settings[8] = {0x80, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};
int piix_smb_error_recovery(const struct qvt_smb_bus *bus, int off, int len, uint8_t *buf,
			    int is_read);
}

namespace {

enum : uint8_t { SMBHSTSTS = 0, SMBHSTCNT = 2, SMBHSTCMD = 3, SMBHSTADD = 4, SMBHSTDAT0 = 5,
		 SMBHSTDAT1 = 6 };
enum : uint8_t { CNT_KILL = 0x02, PROTO_BYTE = 0x04, PROTO_BYTE_DATA = 0x08,
		 PROTO_WORD_DATA = 0x0C, CNT_START = 0x40 };

struct piix_softc {
	uint16_t iobase;
	device_t dev;
} *gblsc;

uint8_t in(uint8_t r) { return inb(gblsc->iobase + r); }
void out(uint8_t r, uint8_t v)
{
	outb(gblsc->iobase + r, v);
	(void)in(SMBHSTSTS); // flushes the write
}

void piix_smb_count_host_err(uint8_t bits, int flags)
{
	// The address and command registers are read back so that the message can name the transfer;
	// the shift drops the direction bit.
	uint8_t a = in(SMBHSTADD) >> 1, idx = in(SMBHSTCMD);
	bool quiet = flags & SMB_F_QUIET;
	if (bits & 0x04) {
		if (!quiet)
			kern_log(LOG_ERR, "SMB device error (bus_addr %#x, index %#x)\n", a, idx);
		piix_smb_dev_err++;
	}
	if (bits & 0x08) {
		if (!quiet)
			kern_log(LOG_ERR, "SMB bus collision (bus_addr %#x, index %#x)\n", a, idx);
		piix_smb_collisions++;
	}
	if (bits & 0x10) {
		if (!quiet)
			kern_log(LOG_ERR, "SMB failed transaction (bus_addr %#x, index %#x)\n", a, idx);
		piix_smb_xmit_failures++;
	}
}

bool piix_smb_ctlr_ready(bool wait_first, int flags)
{
	// Gives a host that was just started time to show it. A status still at 0 would otherwise be
	// taken for completion.
	if (wait_first)
		DELAY(50);
	uint8_t prev = 0;
	for (uint32_t i = 0;; i++) {
		uint8_t st = in(SMBHSTSTS);
		if (st == 0)
			return true;
		if (st & 0x01 && i > piix_smb_busy_loops)
			piix_smb_busy_loops = i;
		if (st & 0x1E) {
			// Errors already seen on the previous pass are masked out, so a bit that is slow to
			// clear counts once: 0x04 on two passes in a row gives 0x04 and then 0.
			piix_smb_count_host_err((st & 0x1C) & ~prev, flags);
			// Writing the bits back clears them. The loop then goes round until the status reads
			// 0, the one way to return true.
			out(SMBHSTSTS, st);
			if (i > piix_smb_stat_loop_max)
				piix_smb_stat_loop_max = i;
			if (i >= 4096) {
				piix_smb_busy_timeouts++;
				out(SMBHSTCNT, CNT_KILL);
				kern_log(LOG_ERR, "SMB cannot clear error status (%#x)\n", st);
				return false;
			}
		}
		prev = st;
		// The first 2048 passes run without delay and the next 2048 add 50 us each, so the host
		// gets a little over 102 ms before it is told to abort.
		if (i >= 4096) {
			piix_smb_busy_timeouts++;
			out(SMBHSTCNT, CNT_KILL);
			kern_log(LOG_ERR, "SMB busy timeout\n");
			return false;
		}
		if (i >= 2048)
			DELAY(50);
	}
}

// The protocol of one call; -1 when the command protocol is asked for
// more than a word.
int protocol(const char *who, int flags, int len)
{
	// With both flags set, the command flag decides.
	if (flags & SMB_F_CMD) {
		if (len > 2) {
			kern_log(LOG_ERR, "%s \"send command\" with > 2 bytes of data illegal\n", who);
			return -1;
		}
		return len == 2 ? PROTO_WORD_DATA : PROTO_BYTE_DATA;
	}
	return (flags & SMB_F_BYTE) ? PROTO_BYTE : PROTO_BYTE_DATA;
}

} // namespace

extern "C" int piix_smb_ctlr_read(int addr, int off, int flags, int len, uint8_t *buf)
{
	if (!piix_smb_ctlr_initialized || gblsc == nullptr) {
		if (!(flags & SMB_F_QUIET))
			kern_log(LOG_ERR, "%s read requested when controller not initialized\n",
				 "piix_smb_ctlr_read:");
		return ENXIO;
	}
	if (len <= 0)
		return 0;
	int proto = protocol("piix_smb_ctlr_read:", flags, len);
	if (proto < 0)
		return 1;
	for (int done = 0; done < len;) {
		if (!piix_smb_ctlr_ready(false, flags))
			return EIO;
		// Receive-byte has no index to send, so the command register is left as it is.
		if (proto != PROTO_BYTE)
			out(SMBHSTCMD, (uint8_t)off);
		out(SMBHSTADD, (uint8_t)(addr << 1 | 1));
		// piix_smb_ctlr_ready clears an error and can still return true, so a device error is
		// recognised by its counter having moved.
		uint32_t errs = piix_smb_dev_err;
		out(SMBHSTCNT, (uint8_t)(proto | CNT_START));
		if (!piix_smb_ctlr_ready(true, flags) || piix_smb_dev_err != errs)
			return EIO;
		buf[done++] = in(SMBHSTDAT0);
		piix_smb_read_bytes++;
		if (proto == PROTO_WORD_DATA) {
			buf[done++] = in(SMBHSTDAT1);
			piix_smb_read_bytes++;
		}
		// Moves to the next register, wrapping at 8 bits: off 0xFE with len 3 reads 0xFE, 0xFF and
		// 0x00. A command transfer is done after one transaction and keeps its code.
		if (!(flags & SMB_F_CMD))
			off = (off + 1) & 0xFF;
	}
	return 0;
}

extern "C" int piix_smb_ctlr_write(int addr, int off, int flags, int len, uint8_t *buf)
{
	if (!piix_smb_ctlr_initialized || gblsc == nullptr) {
		kern_log(LOG_ERR, "%s write requested when controller not initialized\n",
			 "piix_smb_ctlr_write:");
		return ENXIO;
	}
	if (len <= 0)
		return 0;
	int proto = protocol("piix_smb_ctlr_write:", flags, len);
	if (proto < 0)
		return 1;
	for (int done = 0; done < len;) {
		if (!piix_smb_ctlr_ready(false, flags))
			return EIO;
		// Send-byte puts its data in the command register. The other protocols put the offset
		// there and the data in the data registers.
		out(SMBHSTCMD, proto == PROTO_BYTE ? buf[done] : (uint8_t)off);
		out(SMBHSTADD, (uint8_t)(addr << 1));
		uint32_t errs = piix_smb_dev_err;
		int n = proto == PROTO_WORD_DATA ? 2 : 1;
		if (proto != PROTO_BYTE)
			out(SMBHSTDAT0, buf[done]);
		if (proto == PROTO_WORD_DATA)
			out(SMBHSTDAT1, buf[done + 1]);
		// The start bit comes last, once address, command and data are loaded.
		out(SMBHSTCNT, (uint8_t)(proto | CNT_START));
		if (!piix_smb_ctlr_ready(true, flags) || piix_smb_dev_err != errs)
			return EIO;
		done += n;
		piix_smb_write_bytes += (uint32_t)n;
		if (!(flags & SMB_F_CMD))
			off = (off + 1) & 0xFF;
	}
	return 0;
}

extern "C" int piix_smb_ctlr_get_stats(struct bus_stats *st)
{
	if (!piix_smb_ctlr_initialized)
		return EIO;
	// piix_smb_dev_err and piix_smb_stat_loop_max are not part of what is reported.
	st->busy_timeouts = piix_smb_busy_timeouts;
	st->busy_loops = piix_smb_busy_loops;
	st->read_bytes = piix_smb_read_bytes;
	st->write_bytes = piix_smb_write_bytes;
	st->target_ack_timeouts = piix_smb_target_ack_timeouts;
	st->target_timeouts = piix_smb_target_timeouts;
	st->xmit_failures = piix_smb_xmit_failures;
	st->collisions = piix_smb_collisions;
	return 0;
}

extern "C" void cfg_smb_interface(int enable)
{
	if (this_re == nullptr || !(this_re->re_flags & RE_F_SMB_RESETTABLE) || gblsc == nullptr)
		return;
	uint32_t v = pci_read_config(gblsc->dev, 0xD0, 4);
	// Kept in step with the hardware: while the host is off, reads and writes return ENXIO instead
	// of spinning on its ports.
	piix_smb_ctlr_initialized = enable ? 1 : 0;
	// The upper half becomes 3 or 2, and the lower half keeps its value except for bits 8 to 11,
	// which go to 0. With v = 0x00030F12 and enable 0, the value written is 0x00020012.
	pci_write_config(gblsc->dev, 0xD0, (enable ? 3u : 2u) << 16 | (v & 0xF0FF), 4);
}

extern "C" int piix_smb_error_recovery(const struct qvt_smb_bus *bus, int off, int len,
				       uint8_t *buf, int is_read)
{
	if (!(bus->flags & SMB_F_QUIET))
		kern_log(LOG_WARNING, "Attempting SMB bus recovery\n");
	cfg_smb_interface(0);
	DELAY(100);
	if (at24c32_tristate != nullptr)
		at24c32_tristate();
	cfg_smb_interface(1);
	// The whole transfer is repeated from its first byte, so a write that failed halfway sends its
	// early bytes again. The result of this second try is what the caller gets.
	return is_read ? smb_ctlr_read(bus->addr, off, bus->flags, len, buf)
		       : smb_ctlr_write(bus->addr, off, bus->flags, len, buf);
}

// The multiplexer's cached mask, read from the device once.
extern "C" {
// Zero until the multiplexer has been read; fenwald_mux_cache means nothing before that.
int fenwald_mux_read;
uint8_t fenwald_mux_cache;
}

namespace {

// The channel masks of the running model, and how many groups they hold.
const uint8_t *mux_table(int *n)
{
	// With no model known the id is 0, which falls through to the eight-entry table.
	int id = this_re != nullptr ? this_re->model_id : 0;
	if (id == 447 || id == 449) {
		*n = 7;
		return r8155_r9155_mux_settings;
	}
	if (id == 496 || id == 497) {
		*n = 7;
		return r6125_r6155_mux_settings;
	}
	*n = 8;
	return rx105_mux_settings;
}

} // namespace

// Group 7 has no mask on the seven-entry tables: refused rather than read
// past them.
extern "C" int fenwald_set_group(int group)
{
	int n;
	const uint8_t *t = mux_table(&n);
	if (group < 0 || group > 7 || group >= n)
		return EINVAL;
	if (!fenwald_mux_read) {
		// A failed read leaves fenwald_mux_read at 0, so the next call tries again.
		int e = smb_ctlr_read(0x77, 0, SMB_F_BYTE, 1, &fenwald_mux_cache);
		if (e != 0) {
			kern_log(LOG_ERR, "SMB MUX read failed\n");
			return e;
		}
		fenwald_mux_read = 1;
	}
	uint8_t mask = t[group];
	// The group is already selected, so the bus transfer is saved.
	if (mask == fenwald_mux_cache)
		return 0;
	// The cache follows the mux only once it took the mask: a failed write
	// cached would make the next select of that group a silent no-op.
	int e = smb_ctlr_write(0x77, 0, SMB_F_BYTE, 1, &mask);
	if (e != 0)
		kern_log(LOG_ERR, "SMB MUX set group failed 0x%x", group);
	else
		fenwald_mux_cache = mask;
	return e;
}

extern "C" void fenwald_smb_init(void)
{
	// With no model known the vector keeps what it had.
	if (this_re != nullptr)
		smb_hw_group_select_vector = this_re->set_group;
}

namespace {

int piix_probe(device_t dev)
{
	uint16_t ven = pci_get_vendor(dev), devid = pci_get_device(dev);
	if (ven == 0x8086 && devid == 0x7113) {
		device_set_desc(dev, "Intel 82371AB SMB controller");
		return -20;
	}
	if (ven == 0x1166 && devid == 0x0220) {
		if (this_re != nullptr && (this_re->re_flags & RE_F_SMB_1166) &&
		    pci_get_function(dev) == 2) {
			BUS_WRITE_IVAR(device_get_parent(dev), dev, PCI_IVAR_FUNCTION, 0);
			device_set_desc(dev, "Intel 82371AB Compatible SMB controller");
		}
		return -20;
	}
	return ENXIO;
}

// The driver declares a softc size of 0, so newbus provides none and this static one is used,
// which leaves room for one controller.
piix_softc piix_sc;

int piix_attach(device_t dev)
{
	gblsc = &piix_sc;
	gblsc->dev = dev;
	uint16_t h = this_re != nullptr ? this_re->smb_param : 0;
	// The low four bits are not part of the address: 0x0581 gives port 0x0580.
	gblsc->iobase = (uint16_t)(pci_read_config(dev, 0x90, 4) & 0xFFF0);
	// Without a base there are no ports to drive. Attach still returns 0 but does not set the
	// initialized flag, so transfers answer ENXIO.
	if (gblsc->iobase == 0)
		return 0;
	pci_write_config(dev, 0x04, 1, 2);
	DELAY(10);
	uint16_t c = (uint16_t)pci_read_config(dev, 0x04, 2);
	// Shows up in the failure message when I/O decoding could not be turned on and the host
	// configuration was not tried.
	uint32_t r = 0xFFFF;
	if (c & 1) {
		pci_write_config(dev, 0xD0, (uint32_t)h << 16, 4);
		DELAY(100);
		r = pci_read_config(dev, 0xD0, 4) >> 16;
		// One bit in common with the value read back is enough. With no model known h is 0, so the
		// test cannot pass.
		if (h & r) {
			piix_smb_ctlr_initialized = 1;
			if (set_re_name != nullptr)
				set_re_name();
			smb_drvinit();
			// The placeholder of models without recovery answers "redone"
			// without doing anything: it would turn every failure into a
			// success, so such a model gets no hook.
			if (this_re != nullptr &&
			    this_re->smb_error_recovery != unsupported_smb_error_recovery)
				smb_hw_error_recovery_vector = this_re->smb_error_recovery;
			return 0;
		}
	}
	// The failure goes to the console but not to newbus: the device stays attached with its entry
	// points closed.
	printf("smb%d: controller initialization failed\npci cmd reg = 0x%04x, SMB host conf = "
	       "0x%02x\n", device_get_unit(dev), c, r);
	return 0;
}

int piix_detach(device_t dev)
{
	if (piix_smb_ctlr_initialized) {
		// Cleared first, so that transfers are refused before the host and its I/O decoding are
		// switched off.
		piix_smb_ctlr_initialized = 0;
		pci_write_config(dev, 0xD0, 0, 4);
		pci_write_config(dev, 0x04, 0, 2);
	}
	return 0;
}

kobj_method_t piix_methods[] = {KOBJMETHOD(device_probe, piix_probe),
				KOBJMETHOD(device_attach, piix_attach),
				KOBJMETHOD(device_detach, piix_detach),
				{nullptr, nullptr}};
struct kobj_class piix_driver = {"smb", piix_methods, 0, nullptr, 0, nullptr};
devclass_t piix_devclass;

} // namespace

DRIVER_MODULE(smb, pci, piix_driver, piix_devclass, nullptr, nullptr);
