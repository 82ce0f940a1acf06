// The model records' small hooks: boot choices and reboot reasons in
// CMOS, the thermal and memory-test switches, the internal Ethernet
// naming checks, and the unsupported defaults.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_hooks.h"

#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pmap.h"

#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"


extern "C" {

// These buffers and the flag are shared with other code through re_info.h. Both strings start out
// empty, because file-scope storage is zeroed.
char currbootdev[64];
char re_serialid_str[32];
int re_10_altroot;

// ---- The unsupported defaults ----

void unsupported_init_re_serialid(void) { re_serialid_str[0] = '\0'; }
// Each of these has the signature of a hook slot in struct re_info_t, so a record can name it
// where its board has no such feature and callers need no null check.
int unsupported_scb_restart(void) { return 0; }
void unsupported_set_reboot_reason(void) {}
void unsupported_set_bootdevs(int) {}
int unsupported_get_bootdevs(void) { return 0; }
void unsupported_set_nextboot(int) {}
// 255 stands for no known boot number; unsupported_determine_currbootdev gives the same value.
int unsupported_get_nextboot(void) { return 255; }
int unsupported_set_boot_success(int) { return 0; }
int unsupported_determine_currbootdev(int *)
{
	// Only the name and the return value report the unknown device. The mask argument is left
	// unwritten, so a caller must not read it back without setting it first.
	strlcpy(currbootdev, "unknown", sizeof currbootdev);
	return 255;
}
int unsupported_panic_on_wdog_timeout(int *) { return 0; }
void unsupported_gpio_init(void) {}
int unsupported_mmopen(vm_offset_t *, vm_offset_t *previous)
{
	// A mapping left from an earlier open is still dropped here, although no new one is made. The
	// 512 KB must match the size it was mapped with, and the zero stops a second call from
	// unmapping it again.
	if (previous != nullptr && *previous != 0) {
		pmap_unmapdev(*previous, 512 * 1024);
		*previous = 0;
	}
	return 0;
}
int unsupported_mmclose(vm_offset_t *) { return 0; }
int unsupported_mmconfig(const uint8_t *) { return 0; }
void unsupported_enable_fpga_int15(int *, int) {}
void unsupported_write_cmos_reboot_reason(int) {}
int unsupported_set_group(int) { return 0; }
int unsupported_smb_error_recovery(const struct qvt_smb_bus *, int, int, uint8_t *, int)
{
	return 0;
}
void unsupported_set_etherinfo(int, int, int, int) {}
int unsupported_tcc_get(void) { return 0; }
void unsupported_tcc_set(int) {}
int unsupported_ext_mem_test_get(void) { return 0; }
void unsupported_ext_mem_test_set(int) {}
void unsupported_usb_led(int) {}
// -1 means no remapping, as it does at the end of re_vostra_ata_remap; 0 would be a valid unit.
int unsupported_ata_remap(int, int) { return -1; }

} // extern "C"

// ---- CMOS fields ----

static u_char cmos_get(const struct re_cmos_field &f)
{
	// The plain kind has its own pair of access routines, so the choice made here must agree with
	// the one in cmos_put.
	if (f.kind == RE_CMOS_PLAIN)
		return re_cmos_in(f.reg);
	return qvtre_cmos_in(f.reg, 0x70, 0x71);
}

// Takes a value already shifted into place under the mask. The kind is passed on so that the
// writer knows whether to keep the checksum.
static void cmos_put(int reg, int mask, int value, int kind)
{
	if (kind == RE_CMOS_PLAIN)
		re_cmos_out(reg, mask, value);
	else
		qvtre_cmos_out(reg, mask, value, 0x70, 0x71, kind);
}

static int field_get(const struct re_cmos_field &f) { return (cmos_get(f) & f.mask) >> f.shift; }

// Inverse of field_get: 4 in a field with mask 0xe0 and shift 5 is written as 0x80 and reads back
// as 4. The range of v is not checked here, so it must fit the field.
static void field_put(const struct re_cmos_field &f, int v)
{
	cmos_put(f.reg, f.mask, v << f.shift, f.kind);
}

int re_boot_get_mask(const struct re_boot_cmos *b) { return field_get(b->mask); }
void re_boot_set_mask(const struct re_boot_cmos *b, int mask) { field_put(b->mask, mask); }
int re_boot_get_next(const struct re_boot_cmos *b) { return field_get(b->next); }

void re_boot_set_next(const struct re_boot_cmos *b, int n)
{
	// A next_remap_from of -1 turns the remap off. On re_xulhs21, asking for 3 stores 2, so
	// re_boot_get_next then returns 2 and not the number asked for.
	if (b->next_remap_from >= 0 && n == b->next_remap_from)
		n = b->next_remap_to;
	field_put(b->next, n);
}

// Writes the success value over whatever the next-boot field held, so an earlier re_boot_set_next
// choice is lost. The success value goes in directly, without the remap.
int re_boot_success(const struct re_boot_cmos *b)
{
	field_put(b->next, b->success);
	return 1;
}

// The next-boot field doubles as the answer for the current device, so this must run before
// anything rewrites that field. The mask pointer must not be null.
int re_boot_determine(const struct re_boot_cmos *b, int *mask)
{
	*mask = re_boot_get_mask(b);
	return re_boot_get_next(b);
}

// The boot fields of each family: mask field, next-boot field, the value
// that marks a boot good, and a number that asks for another.
#define K0 RE_CMOS_CKSUM
#define K1 RE_CMOS_NOCKSUM
#define KP RE_CMOS_PLAIN
// Each field reads register, mask, shift, kind. Here the device mask has bits 3 to 6 of 0x64, and
// the next-boot number has bits 5 and 6 of 0x5d, which leaves room for 0 to 3.
const struct re_boot_cmos re_boot_teknor = {{0x64, 0x78, 3, K0}, {0x5d, 0x60, 5, K0}, 3, -1, 0};
const struct re_boot_cmos re_boot_re30 = {{0x6f, 0x0f, 0, K1}, {0x6f, 0x60, 5, K1}, 3, -1, 0};
// Mask 0xe0 gives the next-boot number three bits, which the success value 4 needs; the two-bit
// 0x60 of re_boot_re30 could not hold it.
const struct re_boot_cmos re_boot_re40 = {{0x6f, 0x1f, 0, K1}, {0x6f, 0xe0, 5, K1}, 4, -1, 0};
const struct re_boot_cmos re_boot_kontron = {{0x6f, 0x1f, 0, K1}, {0x6f, 0xe0, 5, K1}, 3, -1, 0};
// Mask 0x1d leaves out bit 1, so a device mask with that bit set does not read back whole.
const struct re_boot_cmos re_boot_vostra = {{0x6f, 0x1d, 0, K1}, {0x6f, 0xe0, 5, K1}, 4, -1, 0};
const struct re_boot_cmos re_boot_q7 = {{0x6f, 0x1f, 0, K1}, {0x6f, 0xe0, 5, K1}, 4, -1, 0};
const struct re_boot_cmos re_boot_qzp = {{0x71, 0x1f, 0, K1}, {0x71, 0xe0, 5, K1}, 5, -1, 0};
// The only row with a remap: 3 is kept as 2, which is also its success value, so the two cannot be
// told apart when read back.
const struct re_boot_cmos re_boot_xulhs21 = {{0x50, 0x0f, 0, KP}, {0x50, 0x60, 5, KP}, 2, 3, 2};

// Makes the six boot hooks of one family as thin C-linkage wrappers. The record has no argument
// for the field table, so each wrapper binds its own. The flag given to set_boot_success is
// ignored.
#define BOOT_HOOKS(fam, b)                                                                 \
	extern "C" void fam##_set_bootdevs(int m) { re_boot_set_mask(&b, m); }             \
	extern "C" int fam##_get_bootdevs(void) { return re_boot_get_mask(&b); }            \
	extern "C" void fam##_set_nextboot(int n) { re_boot_set_next(&b, n); }              \
	extern "C" int fam##_get_nextboot(void) { return re_boot_get_next(&b); }            \
	extern "C" int fam##_set_boot_success(int) { return re_boot_success(&b); }          \
	extern "C" int fam##_determine_currbootdev(int *m) { return re_boot_determine(&b, m); }
BOOT_HOOKS(re_teknor, re_boot_teknor)
BOOT_HOOKS(re_30, re_boot_re30)
BOOT_HOOKS(re_40, re_boot_re40)
BOOT_HOOKS(re_kontron, re_boot_kontron)
BOOT_HOOKS(re_vostra, re_boot_vostra)
BOOT_HOOKS(re_q7, re_boot_q7)
BOOT_HOOKS(re_qzp, re_boot_qzp)
BOOT_HOOKS(re_xulhs21, re_boot_xulhs21)

extern "C" int re_10_set_boot_success(int flag)
{
	// Flag 2 clears the alternate-root mark first, so the port writes below go ahead. With any
	// other flag a set mark makes the call return 0 and write nothing.
	if (flag == 2)
		re_10_altroot = 0;
	if (re_10_altroot)
		return 0;
	outb(0x5d, 0x0d);
	outb(0x5f, 4);
	return 1;
}

// ---- Reboot reasons ----

// Bits 0 and 1 of a register name a disk failure (reason bit 7) and a
// reset from the debugger (bit 8); they are cleared once read.
static int reason_low_bits(int reg, int kind)
{
	u_char v = kind == KP ? re_cmos_in(reg) : qvtre_cmos_in(reg, 0x70, 0x71);
	// Both bits may be set at once: a value of 3 gives 0x180. Zero tells the caller to go on to
	// the board's reason code register.
	int r = ((v & 1) ? 0x80 : 0) | ((v & 2) ? 0x100 : 0);
	// The mask 0x3 confines the clearing to these two bits, and the write is skipped when there is
	// nothing to clear.
	if (r != 0)
		cmos_put(reg, 0x3, 0, kind);
	return r;
}

// Looks for an exact match of the whole code, not for single bits; the first matching row wins and
// other is returned when none does.
static int reason_map(const int (*map)[2], size_t n, int code, int other)
{
	for (size_t i = 0; i < n; i++)
		if (map[i][0] == code)
			return map[i][1];
	return other;
}

extern "C" void re_30_set_reboot_reason(void)
{
	qvt_reboot_reason = qvtre_cmos_in(0x70, 0x70, 0x71) & 7;
}

extern "C" void re_kontron_set_reboot_reason(void)
{
	// The two low-bit reasons take precedence. Register 0x6e is read only when neither is set, and
	// just its low six bits count.
	int r = reason_low_bits(0x6d, K0);
	qvt_reboot_reason = r != 0 ? r : (qvtre_cmos_in(0x6e, 0x70, 0x71) & 0x3f);
}

extern "C" void re_q7_set_reboot_reason(void)
{
	// Codes 16, 32 and 64 are reordered to 0x20, 0x40 and 0x10; the rest map to themselves. A byte
	// with two bits set, such as 3, matches no row and gives 0.
	static const int map[][2] = {{1, 0x1}, {2, 0x2}, {4, 0x4}, {8, 0x8},
					 {16, 0x20}, {32, 0x40}, {64, 0x10}};
	int r = reason_low_bits(0x6d, K0);
	if (r == 0)
		r = reason_map(map, 7, qvtre_cmos_in(0x6e, 0x70, 0x71), 0);
	qvt_reboot_reason = r;
	// Clears the whole code register even when the low bits supplied the reason, so an old code is
	// not reported at the next start. It must stay after the read above.
	qvtre_cmos_out(0x6e, 0xff, 0, 0x70, 0x71, K0);
}

extern "C" void re_qzp_set_reboot_reason(void)
{
	int r = reason_low_bits(0x70, K1);
	qvt_reboot_reason = r != 0 ? r : (qvtre_cmos_in(0x6f, 0x70, 0x71) & 0x3f);
}

extern "C" void re_xulhs21_set_reboot_reason(void)
{
	// Any other code gives 13: bits 0, 2 and 3 together.
	static const int map[][2] = {{0, 0x10}, {1, 0x20}, {3, 0x8}, {4, 0x2},
				     {5, 0x400}, {7, 0x1}, {8, 0x40}, {10, 0x200}};
	int r = reason_low_bits(0x51, KP);
	if (r == 0)
		r = reason_map(map, 8, re_cmos_in(0x52), 13);
	// Every row gives a nonzero reason and so does the fallback, so this board never reports 0.
	qvt_reboot_reason = r;
}

static void write_reason(int reg, int kind, int reason)
{
	// Reason 1 sets bit 0 and reason 2 sets bit 1, and each clears the other. reason_low_bits
	// later turns them into 0x80 and 0x100. Other reasons leave the register alone.
	if (reason == 1 || reason == 2)
		cmos_put(reg, 0x3, reason, kind);
}

// The register and kind must match those that re_kontron_set_reboot_reason reads, or the note is
// never found; the same holds for the re_xulhs21 pair.
extern "C" void re_kontron_write_cmos_reboot_reason(int reason) { write_reason(0x6d, K0, reason); }
extern "C" void re_xulhs21_write_cmos_reboot_reason(int reason) { write_reason(0x51, KP, reason); }

// ---- Switches ----

static int cmos_bit(int reg, int bit) { return (qvtre_cmos_in(reg, 0x70, 0x71) & bit) != 0; }

extern "C" int re_40_tcc_get(void) { return cmos_bit(0x70, 0x10); }
extern "C" void re_40_tcc_set(int on) { qvtre_cmos_out(0x70, 0x10, on ? 0x10 : 0, 0x70, 0x71, K1); }
extern "C" int re_kontron_tcc_get(void) { return cmos_bit(0x5f, 0x2); }
// Register 0x5f also holds this family's memory-test switch in bit 0, so the mask must stay at 0x2
// to leave that one alone.
extern "C" void re_kontron_tcc_set(int on) { qvtre_cmos_out(0x5f, 0x2, on ? 2 : 0, 0x70, 0x71, K1); }
extern "C" int re_qzp_tcc_get(void) { return cmos_bit(0x6f, 0x10); }
extern "C" void re_qzp_tcc_set(int on) { qvtre_cmos_out(0x6f, 0x10, on ? 0x10 : 0, 0x70, 0x71, K1); }
extern "C" int re_50_ext_mem_test_get(void) { return cmos_bit(0x4e, 0x1); }
// Written with K0, unlike the other switches here, so the checksum is kept up to date.
extern "C" void re_50_ext_mem_test_set(int on) { qvtre_cmos_out(0x4e, 0x1, on ? 1 : 0, 0x70, 0x71, K0); }
extern "C" int re_kontron_ext_mem_test_get(void) { return cmos_bit(0x5f, 0x1); }
extern "C" void re_kontron_ext_mem_test_set(int on)
{
	qvtre_cmos_out(0x5f, 0x1, on ? 1 : 0, 0x70, 0x71, K1);
}

// ---- The re_20 serial id ----

// The id chip's reader lives with the board drivers.
extern "C" int dallas_get_serialid(char *buf) __attribute__((weak));

// A read can fail its CRC on a noisy line: up to ten tries, then a mark
// that says so instead of an empty id.
extern "C" void re_20_init_re_serialid(void)
{
	// Starts empty so that the failure message below has a terminated string to print even if the
	// reader stored nothing. The reader is given no size, so an id must fit in 16 characters and
	// the terminator.
	char id[17] = "";
	// The weak symbol has a null address when no reader is linked in; the id is then left empty
	// and nothing is logged.
	if (dallas_get_serialid == nullptr) {
		re_serialid_str[0] = '\0';
		return;
	}
	for (int i = 0; i < 10; i++) {
		if (dallas_get_serialid(id) == 0) {
			strlcpy(re_serialid_str, id, sizeof re_serialid_str);
			return;
		}
	}
	kern_log(LOG_ALERT, "Routing Engine Slot %d FAILED CRC on Serial ID = %s\n", qvt_re_slotid,
		 id);
	strlcpy(re_serialid_str, "CRC Failed", 31);
}

// ---- The qzp boards' USB lamp ----

// Bit 27 of the GPIO level register (base + 0xc), reached as bit 3 of its
// top byte. Until the GPIO chip is found the base is 0 and the register
// would be the DMA controller's, so nothing is touched.
// The GPIO driver owns the base; linked without it there is no lamp.
extern "C" uint32_t gpio_iobase[] __attribute__((weak));
// Remembers whether the lamp may be lit, so that op 3 can darken it for a while and op 2 can light
// it again.
static bool qzp_usb_led_enabled;

extern "C" void re_qzp_usb_led(int op)
{
	// The first test is on the address of the weak array, so it must come before the array is
	// read.
	if (gpio_iobase == nullptr || gpio_iobase[0] == 0)
		return;
	// Byte 3 of the register holds bits 24 to 31, so bit 27 is 0x08 there. A base of 0x500 gives
	// port 0x50f.
	uint16_t port = (uint16_t)(gpio_iobase[0] + 0xc + 3);
	bool on;
	switch (op) {
	case 0: qzp_usb_led_enabled = true; on = true; break;
	case 1: qzp_usb_led_enabled = false; on = false; break;
	// Lights the lamp only between an op 0 and the next op 1; otherwise the port is not touched.
	case 2: if (!qzp_usb_led_enabled) return; on = true; break;
	case 3: on = false; break;
	default: return;
	}
	uint8_t v = inb(port);
	outb(port, on ? (uint8_t)(v | 0x08) : (uint8_t)(v & ~0x08));
}

// ---- Board odds and ends ----

extern "C" int re_vostra_ata_remap(int flags, int unit)
{
	// Bit 0 is tested first and wins if both are set. It sends units 0, 1, 2 to 1, 2, 4, while bit
	// 1 sends them to 0, 3, 5.
	if (flags & 1)
		return unit == 0 ? 1 : unit * 2;
	if (flags & 2)
		return unit == 0 ? 0 : unit * 2 + 1;
	return -1;
}

// The index port selects the register that the data port then shows, so the two accesses must stay
// together and in this order.
static u_char idx_read(u_int ip, u_int dp, int r)
{
	outb(ip, r);
	return inb(dp);
}

static void idx_write(u_int ip, u_int dp, int r, u_char v)
{
	outb(ip, r);
	outb(dp, v);
}

extern "C" int re_10_scb_restart(void)
{
	// The register is read once and both writes start from that value, so its other bits stay the
	// same. Bit 0x40 is raised for 100 microseconds and always ends up clear.
	u_char v = idx_read(0x55, 0x56, 0x40);
	idx_write(0x55, 0x56, 0x40, v | 0x40);
	DELAY(100);
	idx_write(0x55, 0x56, 0x40, v & ~0x40);
	return 0;
}

extern "C" int re_20_scb_restart(void)
{
	u_char v = inb(0x4036);
	// The pulse runs the other way from re_10_scb_restart: the bit goes low, stays there for 100
	// microseconds, and is left high.
	outb(0x4036, v & ~0x40);
	DELAY(100);
	outb(0x4036, v | 0x40);
	return 0;
}

extern "C" int re_30_scb_restart(void)
{
	u_char v = idx_read(0x100, 0x101, 7);
	idx_write(0x100, 0x101, 7, v & ~0x20);
	DELAY(200);
	idx_write(0x100, 0x101, 7, v | 0x20);
	return 0;
}

extern "C" void re_30_enable_fpga_int15(int *, int on)
{
	u_char v = idx_read(0x100, 0x101, 2);
	// Bit 7 is active low: turning the interrupt on clears it. The pointer argument is unused on
	// this model.
	idx_write(0x100, 0x101, 2, on ? (v & ~0x80) : (v | 0x80));
}

extern "C" void re_40_enable_fpga_int15(int *arg, int on)
{
	// The pointer is read here, so it must not be null. It selects a pair of bits, three places
	// apart: 0 gives 0x06 and 1 gives 0x30. On means set, the reverse of re_30.
	u_char bits = (u_char)(6 << (3 * *arg));
	u_char v = idx_read(0x100, 0x101, 0x0d);
	idx_write(0x100, 0x101, 0x0d, on ? (v | bits) : (v & ~bits));
}

// ---- Internal Ethernet naming ----

static void set_mac(int loc, int kind, int cplane) { qvt_re_set_ifd_mac(loc, kind, cplane); }

static void set_mgmt(const char *name) { qvt_re_set_mgmt_ifd_name(name, 0); }

// The one combination of location, type and control plane that stands for the internal link
// without a peer. Type 6 lies above the range of 5 that the dual branches accept.
static bool single_link(int loc, int type, int cplane)
{
	return loc == 7 && type == 6 && cplane == 2;
}

static void etherinfo_error(int loc, int type, int cplane, int dual)
{
	printf("Error: RE plugged in an unsupported chassis 0x%x, loc=%d, type=%d, cplane=%d "
	       "dual=%d \n",
	       qvt_product_type, loc, type, cplane, dual);
}

extern "C" void re_single_set_etherinfo(int loc, int type, int cplane, int dual)
{
	if (single_link(loc, type, cplane) && !dual)
		set_mac(1, RE_MAC_FXP, 0);
	else
		etherinfo_error(loc, type, cplane, dual);
}

extern "C" void re_20_set_etherinfo(int loc, int type, int cplane, int dual)
{
	if (dual && loc <= 6 && type <= 5 && cplane == 0) {
		// At location 1 both set_mac calls below name that same location, so the count is moved on
		// before either address is set.
		if (loc == 1)
			qvt_re_mac_lun_incr(1, RE_MAC_FXP);
		set_mac(loc, type, 0);
		set_mac(1, RE_MAC_FXP, 1);
	} else if (dual && loc <= 6 && type <= 5 && cplane == 1) {
		printf("Error: RE only supports re_to_pfe MAC on CB, loc=%d type=%d, cplane=%d "
		       "dual=%d\n",
		       loc, type, cplane, dual);
	} else {
		// Takes every remaining case. A dual request that gets here fails the !dual test there and
		// is reported as an error.
		re_single_set_etherinfo(loc, type, cplane, dual);
	}
}

// Dual links through the em map; false when the connection is refused.
static bool em_dual(int loc, int type, int cplane, int dual)
{
	if (dual && loc <= 6 && type <= 5 && (cplane == 0 || cplane == 1)) {
		// Needed only when the type is em as well, since only then do the two calls below name the
		// same location and kind.
		if (loc == 1 && type == RE_MAC_EM)
			qvt_re_mac_lun_incr(1, RE_MAC_EM);
		set_mac(loc, type, cplane);
		// The partner link goes to the other plane: for cplane 0 it is set on 1, and for cplane 1
		// on 0.
		set_mac(1, RE_MAC_EM, 1 - cplane);
		return true;
	}
	if (single_link(loc, type, cplane) && !dual) {
		set_mac(1, RE_MAC_EM, 0);
		return true;
	}
	etherinfo_error(loc, type, cplane, dual);
	// Type 4 is RE_TYPE_40. In these two chassis the single link is still set up after the error
	// is printed, yet the result stays false.
	if (qvt_re_type == 4 && (qvt_product_type == 21 || qvt_product_type == 34)) {
		printf("Notice: RE allowed in chassis 0x%x\n", qvt_product_type);
		set_mac(1, RE_MAC_EM, 0);
	}
	return false;
}

extern "C" void re_40_set_etherinfo(int loc, int type, int cplane, int dual)
{
	em_dual(loc, type, cplane, dual);
}

extern "C" void re_4core_set_etherinfo(int loc, int type, int cplane, int dual)
{
	// Wants dual together with the single-link numbers, which em_dual refuses, and sets both
	// planes at location 1.
	if (dual && single_link(loc, type, cplane)) {
		set_mac(1, RE_MAC_EM, 0);
		set_mac(1, RE_MAC_EM, 1);
	} else {
		etherinfo_error(loc, type, cplane, dual);
	}
}

extern "C" void re_vostra_set_etherinfo(int loc, int type, int cplane, int dual)
{
	em_dual(loc, type, cplane, dual);
	// Runs whatever em_dual returned, so the management name is set even when the connection was
	// refused.
	set_mgmt("fxp");
}

extern "C" void re_q7_4_set_etherinfo(int loc, int type, int cplane, int dual)
{
	set_mgmt("fxp");
	re_4core_set_etherinfo(loc, type, cplane, dual);
}

extern "C" void re_qzp_sfc_set_etherinfo(int loc, int type, int cplane, int dual)
{
	// Only cplane is checked. Location, type and dual do not affect the choice, unlike in em_dual.
	if (cplane == 0 || cplane == 1) {
		set_mac(loc, type, cplane);
		set_mac(1, RE_MAC_IXGBE, 1 - cplane);
	} else {
		etherinfo_error(loc, type, cplane, dual);
	}
	set_mgmt("em");
}

extern "C" void re_qzp_lcc_set_etherinfo(int loc, int type, int cplane, int dual)
{
	em_dual(loc, type, cplane, dual);
	set_mgmt("em");
}

// ---- machdep.hosttemp ----

static int hosttemp_last;

static int sctl_machdep_lqs7300temp(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	if (this_re != nullptr && (this_re->re_flags & RE_F_HOSTTEMP)) {
		// Hands out the sample taken by the previous read and then takes a new one for the next;
		// the first read gives 0. Models without RE_F_HOSTTEMP get 0 and the ports are not
		// touched.
		v = hosttemp_last;
		hosttemp_last = idx_read(0x55, 0x56, 0x27);
	}
	return sysctl_handle_int(oidp, &v, 0, req);
}
SYSCTL_PROC(_machdep, OID_AUTO, hosttemp, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sctl_machdep_lqs7300temp, "I", "Host temperature");
