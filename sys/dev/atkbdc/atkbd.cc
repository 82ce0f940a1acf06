// The AT keyboard behind the i8042: probe and reset, scancode set 1 to key
// codes, Alt-keypad composition, LEDs and typematic rate, and a poll that
// picks up a keyboard plugged in after boot.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/callout.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/clock.h"
#include "i386/include/psl.h"
#include "i386/include/vm86.h"
#include "dev/atkbdc/atkbdreg.h"
#include "dev/qvthost/qvt_re.h"

const int atkbd_delays[4] = {250, 500, 750, 1000};
const int atkbd_rates[32] = {34,  38,  42,  46,  50,  55,  59,  63,
			     68,  76,  84,  92,  100, 110, 118, 126,
			     136, 152, 168, 184, 200, 220, 236, 252,
			     272, 304, 336, 368, 400, 440, 472, 504};
// Lock bits (caps 1, num 2, scroll 4) to the keyboard's LED byte.
static const int ledmap[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Unit 0 is the console's and lives in static storage.
static keyboard_t default_kbd;
static struct atkbd_state default_kbd_state;
static struct keymap_t default_keymap;
static struct accentmap_t default_accentmap;
static struct fkeytab_t default_fkeytab[NUM_FKEYS];

static struct atkbd_state *kstate(keyboard_t *kbd)
{
	return static_cast<struct atkbd_state *>(kbd->kb_data);
}

static int atkbd_ioctl(keyboard_t *kbd, u_long cmd, caddr_t arg);
static void atkbd_clear_state(keyboard_t *kbd);

int typematic(int delay, int rate)
{
	int r;
	for (r = 31; r > 0; --r)
		if (atkbd_rates[r] <= rate)
			break;
	int d = delay > 999 ? 3 : delay > 749 ? 2 : delay > 499 ? 1 : 0;
	return (d << 5) | r;
}

static int write_kbd(KBDC kbdc, int command, int data)
{
	if (!kbdc_lock(kbdc, true))
		return EBUSY;
	if (send_kbd_command_and_data(kbdc, command, data) != KBD_ACK)
		send_kbd_command(kbdc, KBDC_ENABLE_KBD);
	kbdc_lock(kbdc, false);
	return 0;
}

static int get_kbd_id(KBDC kbdc)
{
	empty_both_buffers(kbdc, 10);
	int id1 = -1, id2 = -1;
	if (send_kbd_command(kbdc, KBDC_SEND_DEV_ID) == KBD_ACK) {
		DELAY(10000);
		id1 = read_kbd_data(kbdc);
		if (id1 != -1)
			id2 = read_kbd_data(kbdc);
	}
	if (id1 == -1 || id2 == -1) {
		empty_both_buffers(kbdc, 10);
		test_kbd_port(kbdc);
		return -1;
	}
	return (id2 << 8) | id1;
}

// Port on with its interrupt off, then 0xee must come back.
static int echo_test(KBDC kbdc)
{
	set_controller_command_byte(kbdc, KBD_KBD_CONTROL_BITS,
				    KBD_ENABLE_KBD_PORT);
	if (write_kbd_command(kbdc, KBDC_ECHO) &&
	    read_kbd_data(kbdc) == KBD_ECHO)
		return 0;
	empty_both_buffers(kbdc, 10);
	test_kbd_port(kbdc);
	return ENXIO;
}

// Once the keyboard port is disabled the keyboard cannot start a byte,
// and one already on the wire is in within about a millisecond: 10 ms of
// quiet clears what is left (a longer drain only waits on an idle line).
#define KBD_DISABLED_DRAIN 10  // ms

static int probe_keyboard(KBDC kbdc, int flags)
{
	if (!kbdc_lock(kbdc, true))
		return ENXIO;
	write_controller_command(kbdc, KBDC_DISABLE_KBD_PORT);
	empty_both_buffers(kbdc, KBD_DISABLED_DRAIN);
	int mask = kbdc_get_device_mask(kbdc);
	if (get_controller_command_byte(kbdc) == -1) {
		kbdc_set_device_mask(kbdc, mask & ~KBD_KBD_CONTROL_BITS);
		kbdc_lock(kbdc, false);
		return ENXIO;
	}
	int err = 0;
	if (!test_controller(kbdc))
		err = ENXIO;
	else if (!(flags & KB_CONF_NO_PROBE_TEST) && test_kbd_port(kbdc) != 0)
		err = ENXIO;
	if (err == 0)
		err = echo_test(kbdc);
	if (err == 0)
		kbdc_set_device_mask(kbdc, mask | KBD_KBD_CONTROL_BITS);
	set_controller_command_byte(kbdc, KBD_KBD_CONTROL_BITS,
				    KBD_ENABLE_KBD_PORT | KBD_ENABLE_KBD_INT);
	kbdc_lock(kbdc, false);
	return err;
}

static int init_fail(KBDC kbdc, int c, const char *msg, bool verbose_only)
{
	if (c != -1)
		set_controller_command_byte(kbdc, 0xff, c);
	kbdc_lock(kbdc, false);
	if (msg != nullptr && (!verbose_only || bootverbose))
		printf("%s", msg);
	return EIO;
}

static int kbd_type_of(int id)
{
	switch (id) {
	case 0x41ab:
	case 0x54ab:
	case 0x83ab:
	case 0x84ab:
		return KB_101;
	case -1:
		return KB_84;
	}
	return KB_OTHER;
}

static int init_keyboard(KBDC kbdc, int *type, int flags)
{
	if (!kbdc_lock(kbdc, true))
		return EIO;
	write_controller_command(kbdc, KBDC_DISABLE_KBD_PORT);
	empty_both_buffers(kbdc, KBD_DISABLED_DRAIN);
	int c = get_controller_command_byte(kbdc);
	if (c == -1)
		return init_fail(kbdc, -1,
				 "atkbd: unable to get the current command byte value.\n",
				 false);
	if (bootverbose)
		printf("atkbd: the current kbd controller command byte %04x\n", c);
	if (!set_controller_command_byte(kbdc, KBD_KBD_CONTROL_BITS,
					 KBD_ENABLE_KBD_PORT))
		return init_fail(kbdc, c, "atkbd: unable to set the command byte.\n",
				 false);
	int id = get_kbd_id(kbdc);
	*type = kbd_type_of(id);
	if (bootverbose)
		printf("atkbd: keyboard ID 0x%x (%d)\n", id, *type);
	if (!(flags & KB_CONF_NO_RESET) && !reset_kbd(kbdc)) {
		empty_both_buffers(kbdc, 10);
		test_kbd_port(kbdc);
		return init_fail(kbdc, c, "atkbd: failed to reset the keyboard.\n",
				 true);
	}
	if (flags & KB_CONF_ALT_SCANCODESET) {
		if (send_kbd_command_and_data(kbdc, KBDC_SET_SCANCODE_SET, 1) !=
		    KBD_ACK)
			return init_fail(kbdc, c,
					 "atkbd: unable to set the XT keyboard mode.\n",
					 false);
		c &= ~KBD_TRANSLATION;
	}
	if (!set_controller_command_byte(
		kbdc, KBD_KBD_CONTROL_BITS | KBD_TRANSLATION | KBD_OVERRIDE_KBD_LOCK,
		(c & (KBD_TRANSLATION | KBD_OVERRIDE_KBD_LOCK)) |
		    KBD_ENABLE_KBD_PORT | KBD_ENABLE_KBD_INT))
		return init_fail(kbdc, c,
				 "atkbd: unable to enable the keyboard port and intr.\n",
				 false);
	kbdc_lock(kbdc, false);
	return 0;
}

static int bios_call(int intno, int eax, struct vm86frame *vmf)
{
	bzero(vmf, sizeof(*vmf));
	vmf->vmf_eax = eax;
	return vm86_intcall(intno, vmf);
}

// The BIOS's typematic setting, when it can report one.
static int get_typematic(keyboard_t *kbd)
{
	struct vm86frame vmf;
	bios_call(0x15, 0xc000, &vmf);
	if ((vmf.vmf_eflags & PSL_C) || ((vmf.vmf_eax >> 8) & 0xff) != 0)
		return ENODEV;
	vm_offset_t p = ((vmf.vmf_vm86_es & 0xffff) << 4) + (vmf.vmf_ebx & 0xffff);
	if (p + 6 >= 0x100000 ||
	    !(*(volatile u_char *)BIOS_PADDRTOVADDR(p + 6) & 0x40))
		return ENODEV;
	bios_call(0x16, 0x0900, &vmf);
	if (!(vmf.vmf_eax & 0x08))
		return ENODEV;
	bios_call(0x16, 0x0306, &vmf);
	kbd->kb_delay1 = atkbd_delays[(vmf.vmf_ebx >> 8) & 3];
	kbd->kb_delay2 = atkbd_rates[vmf.vmf_ebx & 0x1f];
	return 0;
}

static void set_leds_and_repeat(keyboard_t *kbd)
{
	int leds = kstate(kbd)->ks_state & LOCK_MASK;
	atkbd_ioctl(kbd, KDSETLED, (caddr_t)&leds);
	get_typematic(kbd);
	int delays[2] = {kbd->kb_delay1, kbd->kb_delay2};
	atkbd_ioctl(kbd, KDSETREPEAT, (caddr_t)delays);
}

static int atkbd_probe(int, void *arg, int flags)
{
	int *data = static_cast<int *>(arg);
	if (default_kbd.kb_flags & KB_PROBED)
		return 0;
	KBDC kbdc = atkbdc_open(data[0]);
	if (kbdc == nullptr)
		return ENXIO;
	if (probe_keyboard(kbdc, flags) != 0 && (flags & KB_CONF_FAIL_IF_NO_KBD))
		return ENXIO;
	return 0;
}

struct atkbd_storage {
	keyboard_t kbd;
	struct atkbd_state state;
	struct keymap_t keymap;
	struct accentmap_t accmap;
	struct fkeytab_t fkeytab[NUM_FKEYS];
};

static int atkbd_init(int unit, keyboard_t **kbdp, void *arg, int flags)
{
	int *data = static_cast<int *>(arg);
	keyboard_t *kbd;
	struct atkbd_state *state;
	struct keymap_t *keymap;
	struct accentmap_t *accmap;
	struct fkeytab_t *fkeymap;
	struct atkbd_storage *st = nullptr;
	if (unit == 0) {
		kbd = &default_kbd;
		if ((kbd->kb_flags & KB_INITIALIZED) &&
		    (kbd->kb_flags & KB_REGISTERED)) {
			*kbdp = kbd;
			return 0;
		}
		state = &default_kbd_state;
		keymap = &default_keymap;
		accmap = &default_accentmap;
		fkeymap = default_fkeytab;
	} else if (*kbdp == nullptr) {
		st = static_cast<struct atkbd_storage *>(
		    malloc(sizeof(*st), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (st == nullptr)
			return ENOMEM;
		kbd = &st->kbd;
		state = &st->state;
		keymap = &st->keymap;
		accmap = &st->accmap;
		fkeymap = st->fkeytab;
	} else {
		kbd = *kbdp;
		state = kstate(kbd);
		keymap = kbd->kb_keymap;
		accmap = kbd->kb_accentmap;
		fkeymap = kbd->kb_fkeytab;
	}
	int error = 0;
	if (!(kbd->kb_flags & KB_PROBED)) {
		state->kbdc = atkbdc_open(data[0]);
		if (state->kbdc == nullptr) {
			error = ENXIO;
			goto bad;
		}
		kbd_init_struct(kbd, ATKBD_DRIVER_NAME, KB_OTHER, unit, flags,
				state->kbdc->ioh0, 1);
		bcopy(&atkbd_default_keymap, keymap, sizeof(*keymap));
		bcopy(&atkbd_default_accentmap, accmap, sizeof(*accmap));
		bcopy(atkbd_default_fkeytab, fkeymap,
		      sizeof(atkbd_default_fkeytab));
		kbd_set_maps(kbd, keymap, accmap, fkeymap, NUM_FKEYS);
		kbd->kb_data = state;
		if (probe_keyboard(state->kbdc, flags) == 0)
			kbd->kb_flags &= ~KB_NO_DEVICE;
		else if (flags & KB_CONF_FAIL_IF_NO_KBD) {
			error = ENXIO;
			goto bad;
		}
		atkbd_clear_state(kbd);
		state->ks_mode = K_XLATE;
		kbd->kb_flags |= KB_PROBED;
	}
	if (!(kbd->kb_flags & KB_INITIALIZED) && !(flags & KB_CONF_PROBE_ONLY)) {
		kbd->kb_config = flags & ~KB_CONF_PROBE_ONLY;
		if (KBD_HAS_DEVICE(kbd) &&
		    init_keyboard(state->kbdc, &kbd->kb_type, kbd->kb_config) &&
		    (kbd->kb_config & KB_CONF_FAIL_IF_NO_KBD)) {
			kbd_unregister(kbd);
			error = ENXIO;
			goto bad;
		}
		set_leds_and_repeat(kbd);
		kbd->kb_flags |= KB_INITIALIZED;
	}
	if (!(kbd->kb_flags & KB_REGISTERED)) {
		if (kbd_register(kbd) < 0) {
			error = ENXIO;
			goto bad;
		}
		kbd->kb_flags |= KB_REGISTERED;
	}
	*kbdp = kbd;
	return 0;
bad:
	free(st, M_DEVBUF);
	return error;
}

static int atkbd_term(keyboard_t *kbd)
{
	kbd_unregister(kbd);
	return 0;
}

static int atkbd_check_char(keyboard_t *kbd);
static u_int atkbd_read_char(keyboard_t *kbd, int wait);

static int atkbd_intr(keyboard_t *kbd, void *)
{
	if (KBD_IS_ACTIVE(kbd) && KBD_IS_BUSY(kbd)) {
		(*kbd->kb_callback_func)(kbd, KBDIO_KEYINPUT,
					 kbd->kb_callback_arg);
		return 0;
	}
	while (atkbd_read_char(kbd, false) != NOKEY)
		;
	if (!KBD_HAS_DEVICE(kbd)) {
		// A keyboard plugged in after boot.
		struct atkbd_state *state = kstate(kbd);
		init_keyboard(state->kbdc, &kbd->kb_type, kbd->kb_config);
		set_leds_and_repeat(kbd);
		kbd->kb_flags &= ~KB_NO_DEVICE;
	}
	return 0;
}

static int atkbd_test_if(keyboard_t *kbd)
{
	KBDC kbdc = kstate(kbd)->kbdc;
	empty_both_buffers(kbdc, 10);
	if (!test_controller(kbdc))
		return EIO;
	if (test_kbd_port(kbdc) != 0)
		return EIO;
	return 0;
}

static int atkbd_enable(keyboard_t *kbd)
{
	++kbd->kb_active;
	return 0;
}

static int atkbd_disable(keyboard_t *kbd)
{
	--kbd->kb_active;
	return 0;
}

static int atkbd_read(keyboard_t *kbd, int wait)
{
	KBDC kbdc = kstate(kbd)->kbdc;
	int c = wait ? read_kbd_data(kbdc) : read_kbd_data_no_wait(kbdc);
	if (c != -1)
		++kbd->kb_count;
	return KBD_IS_ACTIVE(kbd) ? c : -1;
}

static int atkbd_check(keyboard_t *kbd)
{
	return KBD_IS_ACTIVE(kbd) && kbdc_data_ready(kstate(kbd)->kbdc);
}

static int atkbd_check_char(keyboard_t *kbd)
{
	if (!KBD_IS_ACTIVE(kbd))
		return false;
	struct atkbd_state *state = kstate(kbd);
	if (!(state->ks_flags & COMPOSE) && state->ks_composed_char > 0)
		return true;
	return kbdc_data_ready(state->kbdc);
}

// Key code after an 0xe0 prefix, by the key's make code; 0: dropped.
static int e0_keycode(int keycode)
{
	switch (keycode) {
	case 0x1c: return 89;   // keypad Enter
	case 0x1d: return 90;   // right Ctrl
	case 0x35: return 91;   // keypad /
	case 0x37: return 92;   // Print Screen
	case 0x38: return 93;   // right Alt
	case 0x46: return 104;  // Ctrl-Pause
	case 0x47: return 94;   // Home
	case 0x48: return 95;   // Up
	case 0x49: return 96;   // Page Up
	case 0x4b: return 97;   // Left
	case 0x4d: return 98;   // Right
	case 0x4f: return 99;   // End
	case 0x50: return 100;  // Down
	case 0x51: return 101;  // Page Down
	case 0x52: return 102;  // Insert
	case 0x53: return 103;  // Delete
	case 0x5b: return 105;  // left Windows
	case 0x5c: return 106;  // right Windows
	case 0x5d: return 107;  // Menu
	case 0x5e: return 109;  // Power
	case 0x5f: return 110;  // Sleep
	case 0x63: return 111;  // Wake
	}
	return 0;
}

static int type_fixes(int type, int keycode, int shift)
{
	if (type == KB_84) {
		if (keycode == 0x45 && (shift & CTLS))
			return 104;
		if (keycode == 0x46 && (shift & CTLS))
			return 108;
		if (keycode == 0x37 && (shift & SHIFTS))
			return 92;
	} else if (type == KB_101) {
		if (keycode == 92 && (shift & ALTS))
			return 84;
		if (keycode == 104 && (shift & CTLS))
			return 108;
	}
	return keycode;
}

// Keypad digit of a make code, or -1.
static int keypad_digit(int code)
{
	switch (code) {
	case 0x47: case 0x48: case 0x49:
		return code - 0x40;
	case 0x4b: case 0x4c: case 0x4d:
		return code - 0x47;
	case 0x4f: case 0x50: case 0x51:
		return code - 0x4e;
	case 0x52:
		return 0;
	}
	return -1;
}

enum { NEXT_CODE = -1, TRANSLATE = -2 };

// Alt-keypad composition: NEXT_CODE, TRANSLATE or a result.
static int compose_step(struct atkbd_state *state, int keycode, int release)
{
	int d = keypad_digit(keycode);
	if (d >= 0 && !release) {
		state->ks_composed_char = state->ks_composed_char * 10 + d;
		if (state->ks_composed_char > 0xff)
			return ERRKEY;
		return NEXT_CODE;
	}
	if (d >= 0)
		return NEXT_CODE;
	if (keycode == 0x38)
		return TRANSLATE;
	if (state->ks_composed_char > 0) {
		state->ks_flags &= ~COMPOSE;
		state->ks_composed_char = 0;
		return ERRKEY;
	}
	return TRANSLATE;
}

// Prefix handling: a key code, or NEXT_CODE to read on.
static int scancode_to_keycode(struct atkbd_state *state, int scancode)
{
	int keycode = scancode & 0x7f;
	switch (state->ks_prefix) {
	case 0x00:
		switch (scancode) {
		case 0xb8:
			if (state->ks_flags & COMPOSE) {
				state->ks_flags &= ~COMPOSE;
				if (state->ks_composed_char > 0xff)
					state->ks_composed_char = 0;
			}
			break;
		case 0x38:
			if (!(state->ks_flags & COMPOSE)) {
				state->ks_flags |= COMPOSE;
				state->ks_composed_char = 0;
			}
			break;
		case 0xe0:
		case 0xe1:
			state->ks_prefix = scancode;
			return NEXT_CODE;
		}
		return keycode;
	case 0xe0:
		state->ks_prefix = 0;
		keycode = e0_keycode(keycode);
		return keycode != 0 ? keycode : NEXT_CODE;
	case 0xe1:
		state->ks_prefix = keycode == 0x1d ? 0x1d : 0;
		return NEXT_CODE;
	case 0x1d:
		state->ks_prefix = 0;
		return keycode == 0x45 ? 104 : NEXT_CODE;
	}
	state->ks_prefix = 0;
	return NEXT_CODE;
}

static u_int atkbd_read_char(keyboard_t *kbd, int wait)
{
	struct atkbd_state *state = kstate(kbd);
	for (;;) {
		if (!(state->ks_flags & COMPOSE) && state->ks_composed_char > 0) {
			u_int c = state->ks_composed_char;
			state->ks_composed_char = 0;
			return c > 0xff ? ERRKEY : c;
		}
		int scancode;
		if (wait) {
			while ((scancode = read_kbd_data(state->kbdc)) == -1)
				;
		} else if ((scancode = read_kbd_data_no_wait(state->kbdc)) == -1) {
			return NOKEY;
		}
		++kbd->kb_count;
		if (state->ks_mode == K_RAW)
			return scancode;
		int keycode = scancode_to_keycode(state, scancode);
		if (keycode == NEXT_CODE)
			continue;
		keycode = type_fixes(kbd->kb_type, keycode, state->ks_state);
		int release = scancode & 0x80;
		if (state->ks_mode == K_CODE)
			return keycode | release;
		if (state->ks_flags & COMPOSE) {
			int r = compose_step(state, keycode, release);
			if (r == NEXT_CODE)
				continue;
			if (r != TRANSLATE)
				return r;
		}
		int action = genkbd_keyaction(kbd, keycode, release,
					      &state->ks_state,
					      &state->ks_accents);
		if (action != NOKEY)
			return action;
	}
}

static int set_leds(keyboard_t *kbd, int value)
{
	struct atkbd_state *state = kstate(kbd);
	if (value & ~LOCK_MASK)
		return EINVAL;
	int shown = value;
	if (state->ks_mode == K_XLATE && kbd->kb_keymap->n_keys > NUM_KEYS / 2) {
		if (shown & ALKED)
			shown |= CLKED;
		else
			shown &= ~CLKED;
	}
	if (KBD_HAS_DEVICE(kbd)) {
		int error = write_kbd(state->kbdc, KBDC_SET_LEDS,
				      ledmap[shown & LED_MASK]);
		if (error)
			return error;
	}
	kbd->kb_led = value;
	return 0;
}

static int set_typematic_byte(keyboard_t *kbd, int value)
{
	if (!KBD_HAS_DEVICE(kbd))
		return 0;
	int error = write_kbd(kstate(kbd)->kbdc, KBDC_SET_TYPEMATIC, value);
	if (error == 0) {
		kbd->kb_delay1 = atkbd_delays[(value >> 5) & 3];
		kbd->kb_delay2 = atkbd_rates[value & 0x1f];
	}
	return error;
}

static int atkbd_ioctl(keyboard_t *kbd, u_long cmd, caddr_t arg)
{
	struct atkbd_state *state = kstate(kbd);
	// The commands that carry a value hold it in the first int.
	int v = (cmd & 0x40000000) == 0 ? *(int *)arg : 0;
	switch (cmd) {
	case KDGKBMODE:
		*(int *)arg = state->ks_mode;
		return 0;
	case KDSKBMODE:
		if (v != K_XLATE && v != K_RAW && v != K_CODE)
			return EINVAL;
		if (v == K_XLATE && state->ks_mode != K_XLATE) {
			state->ks_state &= ~LOCK_MASK;
			state->ks_state |= kbd->kb_led;
		}
		if (state->ks_mode != v) {
			atkbd_clear_state(kbd);
			state->ks_mode = v;
		}
		return 0;
	case KDGETLED:
		*(int *)arg = kbd->kb_led;
		return 0;
	case KDSETLED:
		return set_leds(kbd, v);
	case KDGKBSTATE:
		*(int *)arg = state->ks_state & LOCK_MASK;
		return 0;
	case KDSKBSTATE:
		if (v & ~LOCK_MASK)
			return EINVAL;
		state->ks_state &= ~LOCK_MASK;
		state->ks_state |= v;
		return set_leds(kbd, v);
	case KDSETRAD:
		return set_typematic_byte(kbd, v);
	case KDSETREPEAT:
		return set_typematic_byte(kbd,
					  typematic(((int *)arg)[0], ((int *)arg)[1]));
	case PIO_KEYMAP:
	case PIO_DEADKEYMAP:
	case PIO_KEYMAPENT:
		state->ks_accents = 0;
		break;
	}
	return genkbd_commonioctl(kbd, cmd, arg);
}

static int atkbd_lock(keyboard_t *kbd, int lock)
{
	return kbdc_lock(kstate(kbd)->kbdc, lock);
}

static void atkbd_clear_state(keyboard_t *kbd)
{
	struct atkbd_state *state = kstate(kbd);
	state->ks_flags = 0;
	state->ks_polling = 0;
	state->ks_state &= LOCK_MASK;
	state->ks_accents = 0;
	state->ks_composed_char = 0;
}

static int atkbd_get_state(keyboard_t *kbd, void *buf, size_t len)
{
	if (len == 0)
		return sizeof(struct atkbd_state);
	if (len < sizeof(struct atkbd_state))
		return -1;
	bcopy(kstate(kbd), buf, sizeof(struct atkbd_state));
	return 0;
}

static int atkbd_set_state(keyboard_t *kbd, void *buf, size_t len)
{
	if (len < sizeof(struct atkbd_state))
		return ENOMEM;
	auto *s = static_cast<struct atkbd_state *>(buf);
	if (s->kbdc != kstate(kbd)->kbdc)
		return ENOMEM;
	bcopy(buf, kstate(kbd), sizeof(struct atkbd_state));
	return 0;
}

static int atkbd_poll(keyboard_t *kbd, int on)
{
	if (on)
		++kstate(kbd)->ks_polling;
	else
		--kstate(kbd)->ks_polling;
	return 0;
}

keyboard_switch_t atkbdsw = {
    atkbd_probe,      atkbd_init,        atkbd_term,      atkbd_intr,
    atkbd_test_if,    atkbd_enable,      atkbd_disable,   atkbd_read,
    atkbd_check,      atkbd_read_char,   atkbd_check_char, atkbd_ioctl,
    atkbd_lock,       atkbd_clear_state, atkbd_get_state, atkbd_set_state,
    genkbd_get_fkeystr, atkbd_poll,      genkbd_diag,
};

KEYBOARD_DRIVER(atkbd, atkbdsw, atkbd_configure);

int atkbd_probe_unit(int unit, int ctlr, int irq, int flags)
{
	keyboard_switch_t *sw = kbd_get_switch(ATKBD_DRIVER_NAME);
	if (sw == nullptr)
		return ENXIO;
	int args[2] = {ctlr, irq};
	return (*sw->probe)(unit, args, flags);
}

// Every 100 ms: a key waiting while nobody holds the controller.
static void atkbd_timeout(void *arg)
{
	auto *kbd = static_cast<keyboard_t *>(arg);
	if (kbdc_lock(kstate(kbd)->kbdc, true)) {
		kbdc_lock(kstate(kbd)->kbdc, false);
		if (kbdsw[kbd->kb_index]->check_char(kbd))
			kbdsw[kbd->kb_index]->intr(kbd, nullptr);
	}
	timeout(atkbd_timeout, arg, hz / 10);
}

static void atkbd_shutdown_final(void *, int) {}

int atkbd_attach_unit(int unit, keyboard_t **kbd, int ctlr, int irq, int flags)
{
	keyboard_switch_t *sw = kbd_get_switch(ATKBD_DRIVER_NAME);
	if (sw == nullptr)
		return ENXIO;
	int args[2] = {ctlr, irq};
	int error = (*sw->probe)(unit, args, flags);
	if (error)
		return error;
	error = (*sw->init)(unit, kbd, args, flags);
	if (error)
		return error;
	(*sw->enable)(*kbd);
	timeout(atkbd_timeout, *kbd, hz / 10);
	if (bootverbose)
		(*sw->diag)(*kbd, bootverbose);
	EVENTHANDLER_REGISTER(shutdown_final, atkbd_shutdown_final, nullptr,
			      10000);
	return 0;
}

// Early console set-up of unit 0.
int atkbd_configure(int flags)
{
	if (this_re_has_no_kbdc()) {
		if (bootverbose)
			printf("Disabling Keyboard Controller: not supported on "
			       "this Routing Engine\n");
		return 0;
	}
	atkbdc_configure();
	if (resource_disabled("atkbd", 0)) {
		keyboard_t *kbd = kbd_get_keyboard(kbd_find_keyboard(ATKBD_DRIVER_NAME, 0));
		if (kbd != nullptr) {
			kbd_unregister(kbd);
			kbd->kb_flags &= ~KB_REGISTERED;
		}
		return 0;
	}
	int i;
	if (resource_int_value("atkbd", 0, "flags", &i) == 0)
		flags |= i;
	int args[2] = {0, 0};
	keyboard_switch_t *sw = kbd_get_switch(ATKBD_DRIVER_NAME);
	keyboard_t *kbd = nullptr;
	if (sw == nullptr || (*sw->probe)(0, args, flags) != 0)
		return 0;
	if ((*sw->init)(0, &kbd, args, flags) != 0)
		return 0;
	return 1;
}
