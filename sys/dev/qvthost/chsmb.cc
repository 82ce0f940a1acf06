// Chassis-SMB mastership: the mastership registers, slot, online LED and
// bus-group selector of the small chassis without a control-board FPGA,
// behind devices on the chassis SMBus, and the SMBus hang recovery.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"

#include "sys/eventhandler.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"

// Talks to the mastership device, the bus-group expander and two slot devices over the chassis
// SMBus, through small helpers that move 16-bit registers or single bytes. Taking mastership loads
// the alive count, strobes the alive register, raises the request bit and then polls the same
// register for the grant bit 0x10. The periodic refresh strobes again while that grant stands and
// otherwise asks the core to relinquish. Group selection keeps a cached copy of the expander byte
// so that repeated selections cost no bus traffic.
#define CHSMB_ADDR 0x58
#define IOX_ADDR 0x27
#define W47_SLOT_ADDR 0x21
#define W47_DEFAULT_ADDR 0x20

extern "C" {

int num_fails;
int (*smb_hw_group_select_vector)(int group);
int (*smb_hw_error_recovery_vector)(const struct qvt_smb_bus *bus, int cmd, int len,
				    uint8_t *data, int is_read);
static uint8_t iox_reg_value;
static int iox_reg_initialized;

} // extern "C"

// Registers travel low byte first: bytes 0x34, 0x12 give 0x1234. The output is assigned even when
// the read fails, so callers test the return value before trusting it.
static int reg16_read(int reg, uint16_t *v)
{
	uint8_t b[2] = {0, 0};
	int error = qvt_smb.read(CHSMB_ADDR, reg, 8, 2, b);
	*v = (uint16_t)(b[0] | b[1] << 8);
	return error;
}

static int reg16_write(int reg, uint16_t v)
{
	uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
	return qvt_smb.write(CHSMB_ADDR, reg, 8, 2, b);
}

static int byte_read(int addr, int cmd, uint8_t *v) { return qvt_smb.read(addr, cmd, 4, 1, v); }
static int byte_write(int addr, int cmd, uint8_t v) { return qvt_smb.write(addr, cmd, 4, 1, &v); }

extern "C" void chsmb_online_led(int on)
{
	if (reg16_write(36, on ? 4 : 0) != 0)
		kern_log(LOG_WARNING, "failed to set online LED to %s\n", on ? "ON" : "OFF");
}

static void chsmb_led_off(void *, int) { chsmb_online_led(0); }

extern "C" void chsmb_init(void)
{
	// Without a board record the two vectors keep their present values; the LED and its shutdown
	// handler are set up either way.
	if (this_re != nullptr) {
		smb_hw_group_select_vector = this_re->set_group;
		smb_hw_error_recovery_vector = this_re->smb_error_recovery;
	}
	chsmb_online_led(1);
	EVENTHANDLER_REGISTER(shutdown_final, chsmb_led_off, nullptr, SHUTDOWN_PRI_DEFAULT);
}

extern "C" int chsmb_is_nre_present(void)
{
	uint16_t v;
	// A failed read gives 255, distinct from the 0 or 1 of a good read, and callers store it in
	// qvt_ore_present unchanged.
	if (reg16_read(16, &v) != 0)
		return 255;
	return (v >> 3) & 1;
}

extern "C" int chsmb_relinquish_master(void)
{
	uint16_t v;
	int error = reg16_read(96, &v);
	if (error != 0) {
		kern_log(LOG_WARNING, "failed to read mastership register\n");
		return error;
	}
	// Bit 2 is the slot and bit 0 the mastership request. A register value of 0x15 gives slot 1
	// and is written back as 0x14, so the other bits survive.
	qvt_re_slotid = (v >> 2) & 1;
	v &= (uint16_t)~1u;
	kern_log(LOG_DEBUG, "Setting slotID %d, master_regs 0x%x\n", qvt_re_slotid, v);
	error = reg16_write(96, v);
	if (error != 0)
		kern_log(LOG_WARNING, "failed to initialize mastership register\n");
	return error;
}

extern "C" void chsmb_init_mastership(void)
{
	chsmb_relinquish_master();
	qvt_ore_present = chsmb_is_nre_present();
}

static int write_or_log(int reg, uint16_t v, const char *msg)
{
	int error = reg16_write(reg, v);
	if (error != 0)
		kern_log(LOG_WARNING, "%s", msg);
	return error;
}

extern "C" int chsmb_become_master(void)
{
	int error;
	// The count must be loaded and the strobe given before register 96 asks for mastership; the
	// first failing write ends the sequence with its error.
	if ((error = write_or_log(100, (uint16_t)refresh_timeout,
				  "Failed to write to master alive cnt register\n")) != 0 ||
	    (error = write_or_log(98, 1, "Failed to write to master alive register\n")) != 0 ||
	    (error = write_or_log(96, 1, "Failed to write to master config register\n")) != 0)
		return error;
	uint16_t v = 0;
	// Twenty waits of a twentieth of a second make about one second in all. A failed read uses up
	// one try but does not end the wait.
	for (int i = 0; i < 20; i++) {
		if (reg16_read(96, &v) != 0)
			kern_log(LOG_WARNING, "Failed to read master config register\n");
		else if (v & 0x10)
			return 0;
		// EWOULDBLOCK is just the tick running out and 0 is a wakeup; another error, such as a
		// signal, ends the wait early. The minimum of 1 matters when hz is below 20, since a
		// timeout of 0 would sleep without limit.
		int e = tsleep(&tnp_master_re, PCATCH | PZERO, "master", hz / 20 > 0 ? hz / 20 : 1);
		if (e != 0 && e != EWOULDBLOCK)
			break;
	}
	tnp_set_master_re(0);
	kern_log(LOG_WARNING, "mastership: timeout becoming master mstr_conf=%x\n", v);
	if (reg16_write(96, v & (uint16_t)~1u) != 0)
		kern_log(LOG_WARNING, "Cannot write to master conf register\n");
	return EBUSY;
}

extern "C" void chsmb_update_master_alive_interval(int seconds)
{
	uint16_t v = (uint16_t)(seconds > 255 ? 255 : seconds < 0 ? 0 : seconds);
	if (reg16_write(100, v) != 0)
		kern_log(LOG_WARNING, "Failed to write to master alive cnt register\n");
}

static int refresh_failed(int error)
{
	// The fifth counted failure logs and restarts the count at zero; the caller's error is passed
	// through untouched.
	if (++num_fails > 4) {
		kern_log(LOG_WARNING, "Failed too many times to access the mastership registers\n");
		num_fails = 0;
	}
	return error;
}

extern "C" int chsmb_refresh_mastership(void)
{
	uint16_t v;
	int error = reg16_read(96, &v);
	if (error != 0) {
		kern_log(LOG_WARNING, "failed to read mastership register\n");
		return refresh_failed(error);
	}
	// A lost grant returns 0, not an error, because the relinquish request is already made here
	// and the caller would otherwise log a failed access.
	if (!(v & 0x10)) {
		kern_log(LOG_NOTICE, "Mastership lost 0x%x", v);
		mastership_relinquish(1);
		qvt_ore_present = chsmb_is_nre_present();
		return 0;
	}
	error = reg16_write(98, 1);
	qvt_ore_present = chsmb_is_nre_present();
	return error != 0 ? refresh_failed(error) : 0;
}

extern "C" int chsmb_set_group(int group)
{
	if (group > 15 || group < 0)
		return EINVAL;
	// The expander is read once, on first use, to learn its upper four bits; a failed read leaves
	// the flag clear, so the next call tries again.
	if (!iox_reg_initialized) {
		int error = byte_read(IOX_ADDR, -1, &iox_reg_value);
		if (error != 0) {
			kern_log(LOG_ERR, "IOX read failed\n");
			return error;
		}
		iox_reg_initialized = 1;
	}
	if ((iox_reg_value & 0xf) == group)
		return 0;
	// Only the low four bits select the group. With 0x35 cached and group 2 wanted, 0x32 is
	// written.
	uint8_t want = (uint8_t)((iox_reg_value & 0xf0) | group);
	int error = byte_write(IOX_ADDR, -1, want);
	uint8_t got = 0;
	for (int i = 0; error == 0 && i < 4; i++) {
		error = byte_read(IOX_ADDR, -1, &got);
		if (error != 0)
			break;
		// The cache takes the byte read back, not the byte sent, and only once its group bits
		// match.
		if ((got & 0xf) == group) {
			iox_reg_value = got;
			return 0;
		}
		kern_log(LOG_ERR, "SET_GRP failed group %x, value %x\n", group, got);
	}
	if (error != 0) {
		kern_log(LOG_ERR, "IOX set group failed 0x%x", error);
		return error;
	}
	kern_log(LOG_ERR, "SET_GRP failed group %x, value %x\n", group, got);
	return 0;
}

extern "C" int chsmb_error_recovery(const struct qvt_smb_bus *bus, int cmd, int len,
				    uint8_t *data, int is_read)
{
	bool quiet = (bus->flags & QVT_SMB_QUIET) != 0;
	uint16_t v;
	int error = reg16_read(30, &v);
	if (error != 0) {
		kern_log(LOG_ALERT, "SMB bus in an unstable condition. Some device failed on the SMB "
				    "bus");
		return error;
	}
	// With bit 2 already set the call gives up with EIO; otherwise the bit is set and the original
	// transfer is repeated once.
	if (v & 0x4) {
		if (!quiet)
			kern_log(LOG_DEBUG, "SMB device not present?\n");
		return EIO;
	}
	if (!quiet)
		kern_log(LOG_CRIT, "SMB bus hang was detected. Some device on the SMB bus failed\n");
	error = reg16_write(30, v | 0x4);
	if (error != 0) {
		kern_log(LOG_CRIT, "Write to CPLD watch-dog failed");
		return error;
	}
	return is_read ? qvt_smb.read(bus->addr, cmd, bus->flags, len, data)
		       : qvt_smb.write(bus->addr, cmd, bus->flags, len, data);
}

extern "C" int smb_w47_get_re_id(void)
{
	uint8_t v;
	if (byte_read(W47_SLOT_ADDR, 0, &v) != 0) {
		qvt_ore_present = -1;
		return -1;
	}
	// Presence is active low: 0x02 means the other engine is present and this one has id 1. A
	// failed read makes both results -1.
	qvt_ore_present = !(v & 0x4);
	return (v >> 1) & 1;
}

extern "C" void smb_w47_set_online_default(void)
{
	uint8_t v;
	if (byte_read(W47_DEFAULT_ADDR, -1, &v) != 0) {
		printf("Cannot read from SMB, addr 0x%x\n", W47_DEFAULT_ADDR);
		return;
	}
	// Clears bits 5 and 6, so 0xff becomes 0x9f; the early return above keeps an unread value from
	// being written.
	v &= (uint8_t)~0x60;
	if (byte_write(W47_DEFAULT_ADDR, -1, v) != 0)
		printf("Cannot write to SMB, addr 0x%x cmd 0x%x\n", W47_DEFAULT_ADDR, v);
}

extern "C" void smb_w47_set_default(void)
{
	if (byte_write(W47_DEFAULT_ADDR, -1, 0xff) != 0)
		printf("Cannot write to SMB, addr 0x%x cmd 0x%x\n", W47_DEFAULT_ADDR, 0xff);
}

// For the host tests: the expander is read again.
extern "C" void chsmb_reset_cache(void)
{
	iox_reg_initialized = 0;
	iox_reg_value = 0;
	num_fails = 0;
}
