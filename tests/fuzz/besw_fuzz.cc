// The newer switch chips' node commands under libFuzzer: one chip of the
// device table (chosen by the input) with a plain-memory register window
// and statistics areas, on a product type from the input, over a stand-in
// vendor kit whose every answer, value and link-scan callback comes from
// the input. The input is a sequence of steps: an ioctl (a command from
// the node's table or any value of group 'm', its record bytes), a change
// of the kit's answers or of an unset hook, a link event through the
// callback the driver registered, or a unit start-up. The driver must stay
// inside its records and windows, answer errnos only and never panic.

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "nettnp/tnp.h"
#include "dev/esw/besw.h"
#include "sys/errno.h"

extern "C" {
// Drives bcm_ioctl_body, the link callback and bcm_dev_init with steps decoded from the input,
// against stub hooks that read the same input through cur. LLVMFuzzerTestOneInput first reinstalls
// the hooks and rebuilds the single softc with chip, then sets cur and runs at most 24 steps.
// Because steps and stubs take bytes from one stream, a hook call made by the driver shifts what
// later steps read. Failures show as an abort, from panic, from an unexpected errno or from a
// wrong neighbour request.
uint32_t qvt_product_type, qvt_re_mode, tnp_chassis_id, qvt_router_max_lcc_slots = 4;
char qvt_re_to_pfe_ifd_name[60] = "fxp0";
int tnp_skip_local_addr_delete;
struct wek_t *wek;
struct malloc_type M_DEVBUF[1];
int printf(const char *, ...) { return 0; }
void kern_log(int, const char *, ...) {}
void panic(const char *, ...) { abort(); }
// Product 7 with chassis id 2 gives 1; product 7 with id 0, or another product, gives 0.
int qvt_is_chassis_lcc(void) { return qvt_product_type == 7 && tnp_chassis_id >= 1; }
// The kernel's allocators (malloc and free name them) on the C library's.
void *malloc(unsigned long size, struct malloc_type *, int) { return __builtin_calloc(1, size); }
void free(void *p, struct malloc_type *) { __builtin_free(p); }
void *contigmalloc(unsigned long size, struct malloc_type *, int, unsigned long, unsigned long,
		   unsigned long, unsigned long)
{
	return __builtin_calloc(1, size);
}
void contigfree(void *p, unsigned long, struct malloc_type *) { __builtin_free(p); }
void bcm_lag_wait(void) {}
// Repeats the offset in each byte, so offset 0x10 reads as 0x10101010 and a result can be traced
// to its register.
uint32_t bcm_pci_cfg_read(struct bcm_softc *, int offset) { return (uint32_t)offset * 0x01010101u; }
void bcm_pci_cfg_write(struct bcm_softc *, int, uint32_t) {}
}

namespace {

ifd_t fake_ifd;
ifl_t fake_ifl;
iff_t fake_iff;

} // namespace

extern "C" {
ifd_t *ifd_find(const char *name, int len)
{
	return len == 4 && memcmp(name, "fxp0", 4) == 0 ? &fake_ifd : nullptr;
}
ifl_t *ifl_findnext(ifd_t *ifd, ifl_t *ifl)
{
	// Yields one ifl and then null, so a caller that walks the list stops after one round.
	return ifd == &fake_ifd && ifl == nullptr ? &fake_ifl : nullptr;
}
void tnp_neighbor_ifrequest(ifl_t *ifl, iff_t *iff, int op, int)
{
	// The driver must pass the one fake interface pair and must have set
	// tnp_skip_local_addr_delete before it calls.
	if (ifl != &fake_ifl || iff != &fake_iff || iff->iff_af != AF_TNP || op != 3 ||
	    !tnp_skip_local_addr_delete)
		abort();
}
}

namespace {

struct Input {
	const uint8_t *p;
	size_t n;
	// An exhausted input reads as zeros, so a step may begin with too few bytes left and still
	// finish.
	uint8_t byte() { return n > 0 ? (--n, *p++) : 0; }
	uint32_t word()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v |= (uint32_t)byte() << (8 * i);
		return v;
	}
};

// Null outside the step loop; the stubs then take no input and pick returns answer.
Input *cur;
int answer = 0;
bcm_linkscan_cb_t registered;
int registered_unit;

// A byte with its low three bits clear forces a failure from -1 to -4: 0x08 then 0x02 gives -3,
// while 0x09 gives answer. Once the input is used up the bytes are zero, so the result is -1.
int pick() { return cur != nullptr && (cur->byte() & 7) == 0 ? -1 - (cur->byte() & 3) : answer; }

int k_init(uint32_t) { return pick(); }
int k_clean(int) { return pick(); }
int k_drv_init(int) { return pick(); }
int k_generic(int unit, uint32_t op, void *rec)
{
	if (op == BCM_OP_REG_READ && rec != nullptr) {
		auto *r = static_cast<bcm_reg_rec *>(rec);
		// The record is filled before pick decides the result, so a failing call can still have
		// written values.
		r->value[0] = cur != nullptr ? cur->word() : 0;
		r->value[1] = r->address;
	}
	if (op == BCM_OP_LINKSCAN_REGISTER && rec != nullptr) {
		// Kept for the later link-event step, whatever result pick then returns.
		registered = static_cast<bcm_linkscan_reg *>(rec)->callback;
		registered_unit = unit;
	}
	return pick();
}
int k_handle(uint32_t devid) { return bcm_dev_get_index(devid) + 1; }
void k_pbmp(uint32_t) {}
uint32_t k_get_regs(int, const char *, uint32_t a, int) { return a ^ (uint32_t)pick(); }
int k_rec(int, void *) { return pick(); }
int k_get_mii(int, int, uint32_t, uint16_t *v) { *v = 1; return pick(); }
int k_set_mii(int, int, uint32_t, uint16_t) { return pick(); }
int k_c45(int, int, uint32_t, uint32_t *v) { *v = cur != nullptr ? cur->word() : 0; return pick(); }
int k_get_phy(int, int, uint32_t, uint32_t, uint32_t *v) { *v = 2; return pick(); }
int k_set_phy(int, int, uint32_t, uint32_t, uint32_t) { return pick(); }
int k_get_x(int, int, int, uint32_t, uint32_t, uint32_t, uint32_t *v) { *v = 3; return pick(); }
int k_set_x(int, int, int, uint32_t, uint32_t, uint32_t, uint32_t) { return pick(); }
int k_on(int, int) { return pick(); }
int k_table(int, void *, uint32_t, uint32_t) { return pick(); }
int k_lb_get(int, int, int *m) { *m = 1; return pick(); }
int k_port(int, int, int) { return pick(); }
int k_steer(int, int, int, int) { return pick(); }

// Runs for each input because unset may have nulled hooks in the one before.
void install()
{
	bcm_sdk_init_fptr = k_init;
	bcm_sdk_clean_fptr = k_clean;
	bcm_sdk_driver_init_fptr = k_drv_init;
	bcm_sdk_generic_fptr = k_generic;
	bcm_soc_cm_dev_handle_get_fptr = k_handle;
	bcm_product_pbmp_set_fptr = k_pbmp;
	bcm_product_pbmp_msb_set_fptr = k_pbmp;
	bcm_get_registers_fptr = k_get_regs;
	bcm_set_soc_registers_fptr = k_rec;
	bcm_get_mii_registers_fptr = k_get_mii;
	bcm_set_mii_registers_fptr = k_set_mii;
	bcm_get_mii_clause45_registers_fptr = k_c45;
	bcm_set_mii_clause45_registers_fptr = k_c45;
	bcm_get_phy_mii_registers_fptr = k_get_phy;
	bcm_set_phy_mii_registers_fptr = k_set_phy;
	bcm_get_phy_transceiver_fptr = k_get_x;
	bcm_set_phy_transceiver_fptr = k_set_x;
	bcm_mem_debug_set_fptr = k_on;
	bcm_get_mem_table_fptr = k_table;
	bcm_port_loopback_set_fptr = k_port;
	bcm_port_loopback_get_fptr = k_lb_get;
	bcm_port_speed_set_fptr = k_port;
	bcm_arl_add_fptr = k_rec;
	bcm_arl_delete_fptr = k_rec;
	bcm_port_set_steer_fptr = k_steer;
}

void unset(int which)
{
	// Byte 13 gives case 5 and clears the port speed hook, which stays null until the next
	// install.
	switch (which % 8) {
	case 0: bcm_sdk_generic_fptr = nullptr; break;
	case 1: bcm_port_loopback_set_fptr = nullptr; break;
	case 2: bcm_get_mii_clause45_registers_fptr = nullptr; break;
	case 3: bcm_set_mii_clause45_registers_fptr = nullptr; break;
	case 4: bcm_mem_debug_set_fptr = nullptr; break;
	case 5: bcm_port_speed_set_fptr = nullptr; break;
	case 6: bcm_get_registers_fptr = nullptr; break;
	default: bcm_sdk_init_fptr = nullptr; break;
	}
}

// Bits 16 to 28 hold the record length that ioctl_step decodes: 0xc0086d02 carries 8 bytes,
// 0xd0006d39 carries 4096 and 0x20006d12 none. Number 0x28 appears twice, with lengths 12 and 288.
const unsigned long cmds[] = {
	0xc0086d02, 0xc00c6d03, 0xc00c6d04, 0xc0286d06, 0xc0106d08, 0xc0106d09, 0xc0106d0a,
	0xc0106d0b, 0xc0106d0c, 0xc0106d0d, 0xc0106d0e, 0xc0106d0f, 0x20006d12, 0x20006d13,
	0x20006d14, 0xc0146d17, 0xc00c6d1b, 0xc0786d20, 0xc0106d21, 0xc3c06d22, 0xc0106d23,
	0xc00c6d24, 0xc00c6d25, 0xc00c6d28, 0xc1206d28, 0xc0106d29, 0xc0106d2a, 0xc0106d2c,
	0xc0046d2d, 0xc00c6d2e, 0xc0186d2f, 0xc0186d30, 0xc0046d31, 0xc0046d32, 0xc0046d33,
	0xc0106d34, 0xc0206d35, 0xc0206d36, 0xc0046d37, 0xc1046d38, 0xd0006d39, 0xc0286d3a,
	0xc00c6d3b, 0xc00c6d3c, 0x20006d3d, 0xc00c6d3e,
};
constexpr int NCMDS = sizeof(cmds) / sizeof(cmds[0]);

constexpr uint32_t WINDOW = 0x4000;
uint32_t window[WINDOW / 4];
bcm_softc sc;

void chip(uint32_t devid)
{
	// The softc outlives an input, so the old arrays must be freed before the reset below drops
	// their pointers; on the first input both are null.
	__builtin_free(sc.ge_stats);
	__builtin_free(sc.xe_stats);
	sc = {};
	sc.devid = devid;
	sc.unit = bcm_dev_get_index(devid);
	sc.regs = reinterpret_cast<volatile uint8_t *>(window);
	sc.mem_size = WINDOW;
	sc.attached = 1;
	sc.flags = BCM_F_ATTACHED;
	for (int kind = 1; kind <= 2; kind++) {
		int n = bcm_mac_get_num_counters(devid, kind), p = bcm_get_max_ports(devid, kind);
		// These two ids do not use the looked-up count: kind 1 gets -1 and is skipped, kind 2 gets
		// BCM_5682X_COUNTERS.
		if (devid == 0xb820 || devid == 0xb821)
			n = kind == 2 ? BCM_5682X_COUNTERS : -1;
		// A skipped kind keeps a null array and a byte count of 0.
		if (n < 0 || p <= 0)
			continue;
		// Eight bytes per counter per port, with no slack, so an index past the end leaves the
		// heap block.
		uint32_t bytes = (uint32_t)(n * p * 8);
		auto *a = static_cast<uint64_t *>(__builtin_calloc(1, bytes));
		(kind == 1 ? sc.ge_stats : sc.xe_stats) = a;
		(kind == 1 ? sc.ge_bytes : sc.xe_bytes) = bytes;
	}
	// Entries of earlier inputs are wiped, leaving just the chosen unit filled in.
	for (auto &i : bcm_drv_info)
		i = {};
	bcm_drv_info[sc.unit] = {devid, 0, sc.regs, &sc};
}

void ioctl_step(Input &in)
{
	uint8_t sel = in.byte();
	// The table has 46 entries, so selectors 0 to 91 reach each one twice (50 picks index 4,
	// 0xc0106d08). Higher selectors build a command from two more input bytes, with a length of 0
	// to 63.
	unsigned long cmd = sel < 2 * NCMDS ? cmds[sel % NCMDS]
					    : 0xc0006d00ul | in.byte() | (unsigned long)(in.byte() & 0x3f) << 16;
	size_t len = (cmd >> 16) & 0x1fff;
	// A command without a record still gets 4 bytes; otherwise the block is exactly the encoded
	// length, so an access beyond it is outside the allocation.
	size_t fill = len > 0 ? len : 4;
	auto *rec = static_cast<uint8_t *>(__builtin_malloc(fill));
	for (size_t i = 0; i < fill; i++)
		rec[i] = in.byte();
	int e = bcm_ioctl_body(&sc, cmd, rec, 3);
	// The steering command hands the kit's own answer back.
	if (e != 0 && e != EINVAL && e != ENXIO && e != EBUSY && cmd != 0xc0146d17)
		abort();
	__builtin_free(rec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Input in{data, size};
	cur = nullptr;
	install();
	answer = 0;
	registered = nullptr;
	memset(window, 0, sizeof(window));
	memset(bcm_diag_status, 0, sizeof(bcm_diag_status));
	fake_iff.iff_af = AF_TNP;
	fake_ifl.ifl_iffs = &fake_iff;
	static const uint32_t products[] = {7, 8, 48, 49, 93, 45, 10, 21};
	// The first three input bytes choose product, chassis id and chip, in that order; changing it
	// gives saved inputs another meaning.
	qvt_product_type = products[in.byte() % 8];
	tnp_chassis_id = in.byte() % 4;
	chip(bcm_devices[in.byte() % BCM_NDEVICES].devid);
	cur = &in;
	for (int step = 0; step < 24 && in.n > 0; step++) {
		// Three of the six values lead to an ioctl, the step that exercises most of the hooks'
		// answers.
		switch (in.byte() % 6) {
		case 0:
		case 1:
		case 2: ioctl_step(in); break;
		// Sign-extended, so 0xff makes the standing answer -1 and 0x10 makes it 16.
		case 3: answer = (int)(int8_t)in.byte(); break;
		case 4: unset(in.byte()); break;
		default:
			// A start-up can be chosen here just while no callback is registered; after that this
			// case delivers link events.
			if (registered != nullptr) {
				uint32_t status[60] = {};
				status[3] = in.byte() & 1;
				registered(registered_unit, (int)(int8_t)in.byte(), status);
			} else if (in.byte() & 1) {
				bcm_dev_init();
			}
			break;
		}
	}
	// in is about to go out of scope, and cur must not keep pointing at it.
	cur = nullptr;
	return 0;
}
