/*
 * Ties the model records to the code that serves them: a record's function pointers are filled
 * with the hooks declared here. The boot hooks of eight families share one set of re_boot_
 * routines, each bound to a constant re_boot_cmos that says where its fields lie. The other hooks
 * carry their registers in their own code. A new family with the usual two boot fields needs only
 * a table, a declaration line and a matching macro line in the source.
 */
#pragma once
// The model hook sets: CMOS field descriptions and the hooks the model
// records point at.

#include "dev/qvthost/re_info.h"

// How a board keeps a CMOS field: kind 0 keeps the maker's checksum,
// kind 1 does not, plain is the blade's access without lock or delays.
enum { RE_CMOS_CKSUM = 0, RE_CMOS_NOCKSUM = 1, RE_CMOS_PLAIN = 2 };

// MAC-map kinds.
enum { RE_MAC_FXP = 0, RE_MAC_BCM = 1, RE_MAC_EM = 2, RE_MAC_IXGBE = 5 };

// Describes some bits of one CMOS register. Mask and shift must agree: 0x60 goes with shift 5, so
// a register value of 0x40 reads as 2.
struct re_cmos_field {
	int reg;
	// Given in register position, before any shift.
	int mask;
	int shift;
	// One of the RE_CMOS_ values. It picks the access routine for reads as well as writes.
	int kind;
};

struct re_boot_cmos {
	struct re_cmos_field mask;
	// May share a register with the device mask, as 0x6f does on re_40, so the two masks must not
	// overlap.
	struct re_cmos_field next;
	int success;          // next-boot value that marks the boot good
	// -1 when the board keeps every number as it is; next_remap_to is then not looked at.
	int next_remap_from;  // a boot number the board keeps as another
	int next_remap_to;
};

extern const struct re_boot_cmos re_boot_teknor, re_boot_re30, re_boot_re40,
    re_boot_kontron, re_boot_vostra, re_boot_q7, re_boot_qzp, re_boot_xulhs21;

int re_boot_get_mask(const struct re_boot_cmos *b);
void re_boot_set_mask(const struct re_boot_cmos *b, int mask);
int re_boot_get_next(const struct re_boot_cmos *b);
// Applies the remap before storing, so the number read back can differ from the one given.
void re_boot_set_next(const struct re_boot_cmos *b, int n);
// Always returns 1; the write itself is not verified.
int re_boot_success(const struct re_boot_cmos *b);
int re_boot_determine(const struct re_boot_cmos *b, int *mask);

// Must declare the same six names that BOOT_HOOKS defines in the source, with C linkage on both
// sides.
#define RE_BOOT_HOOK_DECLS(fam)                                                            \
	void fam##_set_bootdevs(int m);                                                    \
	int fam##_get_bootdevs(void);                                                      \
	void fam##_set_nextboot(int n);                                                    \
	int fam##_get_nextboot(void);                                                      \
	int fam##_set_boot_success(int flag);                                              \
	int fam##_determine_currbootdev(int *m);

__BEGIN_DECLS
RE_BOOT_HOOK_DECLS(re_teknor)
RE_BOOT_HOOK_DECLS(re_30)
RE_BOOT_HOOK_DECLS(re_40)
RE_BOOT_HOOK_DECLS(re_kontron)
RE_BOOT_HOOK_DECLS(re_vostra)
RE_BOOT_HOOK_DECLS(re_q7)
RE_BOOT_HOOK_DECLS(re_qzp)
RE_BOOT_HOOK_DECLS(re_xulhs21)
int re_10_set_boot_success(int flag);
void re_30_set_reboot_reason(void);
void re_kontron_set_reboot_reason(void);
void re_q7_set_reboot_reason(void);
void re_qzp_set_reboot_reason(void);
void re_xulhs21_set_reboot_reason(void);
// Only reasons 1 and 2 are recorded; others are ignored.
void re_kontron_write_cmos_reboot_reason(int reason);
void re_xulhs21_write_cmos_reboot_reason(int reason);
int re_40_tcc_get(void);
void re_40_tcc_set(int on);
int re_kontron_tcc_get(void);
void re_kontron_tcc_set(int on);
int re_qzp_tcc_get(void);
void re_qzp_tcc_set(int on);
// Op 0 enables and lights the lamp, 1 disables and darkens it, 2 lights it if enabled, 3 darkens
// it but keeps it enabled.
void re_qzp_usb_led(int op);
void re_20_init_re_serialid(void);
int re_50_ext_mem_test_get(void);
void re_50_ext_mem_test_set(int on);
int re_kontron_ext_mem_test_get(void);
void re_kontron_ext_mem_test_set(int on);
int re_vostra_ata_remap(int flags, int unit);
int re_10_scb_restart(void);
int re_20_scb_restart(void);
int re_30_scb_restart(void);
// Ignores arg, while the re_40 hook reads through it.
void re_30_enable_fpga_int15(int *arg, int on);
void re_40_enable_fpga_int15(int *arg, int on);
void re_single_set_etherinfo(int loc, int type, int cplane, int dual);
void re_20_set_etherinfo(int loc, int type, int cplane, int dual);
void re_40_set_etherinfo(int loc, int type, int cplane, int dual);
void re_4core_set_etherinfo(int loc, int type, int cplane, int dual);
void re_vostra_set_etherinfo(int loc, int type, int cplane, int dual);
void re_q7_4_set_etherinfo(int loc, int type, int cplane, int dual);
void re_qzp_sfc_set_etherinfo(int loc, int type, int cplane, int dual);
void re_qzp_lcc_set_etherinfo(int loc, int type, int cplane, int dual);
__END_DECLS
