// The keyboard layer's maps and the AT keyboard's scancode state machine
// under libFuzzer: a keymap, accent map, key entries and function-key
// strings loaded through the map ioctls (user input) at a chosen
// restriction level and privilege, then an arbitrary scancode stream read
// through the driver in each mode.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A single keyboard, attached on the first input, serves all later ones, so each run first clears
// its state and copies the default maps and strings back. A control byte then sets privilege,
// restriction and mode, and optional map loads and single-entry changes go in through the switch's
// ioctl. What is left of the input is queued byte by byte in the controller model and read back
// through read_char, whose results are checked.
static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "../host/i8042_model.h"
#include "sys/eventhandler.h"
#include "sys/rman.h"
#include "dev/qvthost/qvt_re.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "dev/atkbdc/atkbdreg.h"
#include "i386/include/psl.h"
#include "i386/include/vm86.h"

namespace fake {
BusSpace bus_space;
}

namespace {
// Set from bit 3 of each input's control byte, so it holds 0 or 8, and priv_check tests only for
// nonzero.
int root;
}

extern "C" {
struct pcpu __pcpu[1];
int bootverbose, hz = 100;
unsigned char *host_lowmem;
struct sysctl_oid_list sysctl__hw_children;
struct malloc_type M_DEVBUF[1];
int sysctl_handle_int(SYSCTL_HANDLER_ARGS) { return 0; }
uint32_t host_bus_space_read(bus_space_tag_t t, bus_space_handle_t h,
			     bus_size_t o, int w)
{
	return fake::bus_space.read(t, h + o, w);
}
void host_bus_space_write(bus_space_tag_t t, bus_space_handle_t h,
			  bus_size_t o, int w, uint32_t v)
{
	fake::bus_space.write(t, h + o, w, v);
}
int printf(const char *, ...) { return 0; }
void kern_log(int, const char *, ...) {}
void DELAY(int) {}
// The C library is reached through the pointers taken before the kernel headers, since malloc
// names this function here. Memory is zeroed only under M_ZERO.
void *malloc(unsigned long size, struct malloc_type *, int flags)
{
	return (flags & M_ZERO) ? libc_calloc(1, size) : libc_malloc(size);
}
void free(void *p, struct malloc_type *) { libc_free(p); }
int priv_check(struct thread *, int) { return root ? 0 : EPERM; }
int vm86_intcall(int, struct vm86frame *vmf)
{
	// Carry set is how a BIOS call reports failure, while the return of 0 says the call itself
	// ran.
	vmf->vmf_eflags |= PSL_C;
	return 0;
}
int resource_int_value(const char *, int, const char *, int *) { return ENOENT; }
int resource_disabled(const char *, int) { return 0; }
const struct re_info_t *this_re;
u_long rman_get_start(struct resource *) { abort(); }
bus_space_tag_t rman_get_bustag(struct resource *) { abort(); }
bus_space_handle_t rman_get_bushandle(struct resource *) { abort(); }
struct callout_handle timeout(timeout_t *, void *, int) { return {}; }
eventhandler_tag eventhandler_register(struct eventhandler_list *, const char *,
				       void *, void *, int)
{
	return nullptr;
}
}

namespace {

struct Input {
	const uint8_t *p;
	size_t n;
	// All or nothing: when too few bytes are left nothing is consumed, so a truncated keymap is
	// skipped and its bytes feed the later stages.
	bool take(void *dst, size_t len)
	{
		if (n < len)
			return false;
		memcpy(dst, p, len);
		p += len;
		n -= len;
		return true;
	}
	// The end is -1, which keeps it apart from a 0xff byte.
	int byte() { return n > 0 ? (--n, *p++) : -1; }
};

void check(u_int c)
{
	// Results are a byte with the documented qualifier bits, or alone.
	const u_int bits = FKEY | MKEY | BKEY | RELKEY | SPCLKEY;
	if (c == NOKEY || c == ERRKEY)
		return;
	if (c & ~(bits | 0xff))
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fake::I8042 m;
	static keyboard_switch_t *sw;
	static keyboard_t *kbd;
	if (sw == nullptr) {
		m.install();
		atkbdc_configure();
		sw = kbd_get_switch("atkbd");
		int args[2] = {0, 1};
		if (sw == nullptr || sw->init(1, &kbd, args, 0) != 0)
			abort();
		sw->enable(kbd);
	}
	Input in{data, size};
	int ctl = in.byte();
	if (ctl < 0)
		return 0;
	// For example, 0x5a gives restriction 2, privilege on, mode 1, a keymap load and no accent
	// map.
	keymap_restrict_change = ctl & 7;
	root = ctl & 8;
	int mode = (ctl >> 4) & 3;
	sw->clear_state(kbd);
	// Without these copies, maps changed by one input would carry over and a failure could not be
	// reproduced from its input alone.
	bcopy(&atkbd_default_keymap, kbd->kb_keymap, sizeof(struct keymap_t));
	bcopy(&atkbd_default_accentmap, kbd->kb_accentmap,
	      sizeof(struct accentmap_t));
	bcopy(atkbd_default_fkeytab, kbd->kb_fkeytab,
	      sizeof(atkbd_default_fkeytab));
	if (ctl & 0x40) {
		struct keymap_t km;
		if (in.take(&km, sizeof(km)))
			sw->ioctl(kbd, PIO_KEYMAP, (caddr_t)&km);
	}
	if (ctl & 0x80) {
		struct accentmap_t am;
		if (in.take(&am, sizeof(am)))
			sw->ioctl(kbd, PIO_DEADKEYMAP, (caddr_t)&am);
	}
	// Entry and string changes, each behind a count byte.
	for (int ops = in.byte() & 7; ops > 0; --ops) {
		int kind = in.byte();
		// An exhausted input makes the count -1 & 7 = 7, and this test then ends the loop in its
		// first round.
		if (kind < 0)
			break;
		// Bit 0 picks function key or map entry and bit 1 picks set or get, so 3 is SETFKEY and 0
		// is GIO_KEYMAPENT.
		if (kind & 1) {
			struct fkeyarg_t fa;
			if (!in.take(&fa, sizeof(fa)))
				break;
			sw->ioctl(kbd, (kind & 2) ? SETFKEY : GETFKEY, (caddr_t)&fa);
		} else {
			struct keyarg_t ka;
			if (!in.take(&ka, sizeof(ka)))
				break;
			sw->ioctl(kbd, (kind & 2) ? PIO_KEYMAPENT : GIO_KEYMAPENT,
				  (caddr_t)&ka);
		}
	}
	// Two bits can give 3, which is folded onto K_XLATE.
	int v = mode == 3 ? K_XLATE : mode;
	sw->ioctl(kbd, KDSKBMODE, (caddr_t)&v);
	// The rest is the keyboard's byte stream, read as it comes.
	m.out.clear();
	for (int b; (b = in.byte()) >= 0;) {
		m.kbd(b);
		// Drained before the next byte is queued, as one scancode byte may yield no key or
		// several. ERRKEY does not end the loop.
		for (u_int c; (c = sw->read_char(kbd, false)) != NOKEY;) {
			// The other modes hand back codes rather than translated keys, so the qualifier rule
			// is not applied to them.
			if (v == K_XLATE)
				check(c);
			size_t len;
			if ((c & SPCLKEY) && (c & FKEY) &&
			    genkbd_get_fkeystr(kbd, KEYCHAR(c), &len) != nullptr &&
			    len > MAXFK)
				abort();
		}
	}
	return 0;
}
