// The keyboard controller and the AT keyboard on QEMU's i8042: the
// controller's tests and commands, the PS/2 mouse's bytes kept apart, and
// (in the "kbd" boot) keys typed through QEMU's monitor arriving as the
// right characters and actions.

#include "sys/ktest.h"
#include "sys/bus.h"
#include "kern/device_if.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "dev/atkbdc/atkbdreg.h"
#include "dev/qvthost/qvt_re.h"
#include "dev/syscons/syscons.h"

static keyboard_t *console_kbd(void)
{
	return kbd_get_keyboard(kbd_find_keyboard("atkbd", 0));
}

KTEST(atkbd_registered_with_default_maps)
{
	keyboard_t *kbd = console_kbd();
	KT_CHECK(kbd != nullptr);
	if (kbd == nullptr)
		return;
	KT_CHECK(KBD_HAS_DEVICE(kbd));
	KT_CHECK(kbd->kb_flags & KB_INITIALIZED);
	KT_CHECK_EQ(kbd->kb_type, KB_101);
	KT_CHECK_EQ(kbd->kb_keymap->n_keys, 109);
	KT_CHECK_EQ(kbd->kb_fkeytab_size, NUM_FKEYS);
	int type = -1;
	KT_CHECK_EQ(kbdsw[kbd->kb_index]->ioctl(kbd, KDGKBTYPE, (caddr_t)&type), 0);
	KT_CHECK_EQ(type, KB_101);
}

// Runs f with the keyboard interrupt off and the poll kept away.
template <typename F> static void with_controller(struct ktest_case *kt__, F f)
{
	KBDC k = atkbdc_open(0);
	KT_CHECK(k != nullptr);
	if (k == nullptr)
		return;
	KT_CHECK(kbdc_lock(k, true));
	int saved = get_controller_command_byte(k);
	KT_CHECK(saved != -1);
	KT_CHECK(set_controller_command_byte(k, KBD_KBD_CONTROL_BITS,
					     KBD_ENABLE_KBD_PORT));
	f(k);
	KT_CHECK(set_controller_command_byte(k, 0xff, saved));
	kbdc_lock(k, false);
}

KTEST(atkbdc_tests_and_command_byte)
{
	with_controller(kt__, [&](KBDC k) {
		KT_CHECK(test_controller(k));
		KT_CHECK_EQ(test_kbd_port(k), 0);
		KT_CHECK_EQ(test_aux_port(k), 0);
		int cb = get_controller_command_byte(k);
		// Uncached: the controller itself answers, with the
		// interrupt off as set above.
		k->command_byte = -1;
		KT_CHECK_EQ(get_controller_command_byte(k), cb);
		KT_CHECK_EQ(cb & KBD_ENABLE_KBD_INT, 0);
		KT_CHECK(set_controller_command_byte(k, KBD_OVERRIDE_KBD_LOCK,
						     KBD_OVERRIDE_KBD_LOCK));
		k->command_byte = -1;
		KT_CHECK_EQ(get_controller_command_byte(k),
			    cb | KBD_OVERRIDE_KBD_LOCK);
		KT_CHECK(set_controller_command_byte(k, 0xff, cb));
		// The keyboard answers: reset, echo, LEDs, typematic rate.
		KT_CHECK(reset_kbd(k));
		KT_CHECK(write_kbd_command(k, KBDC_ECHO));
		KT_CHECK_EQ(read_kbd_data(k), KBD_ECHO);
		KT_CHECK_EQ(send_kbd_command_and_data(k, KBDC_SET_LEDS, 7), KBD_ACK);
		KT_CHECK_EQ(send_kbd_command_and_data(k, KBDC_SET_LEDS, 0), KBD_ACK);
		KT_CHECK_EQ(send_kbd_command_and_data(k, KBDC_SET_TYPEMATIC,
						      typematic(500, 34)),
			    KBD_ACK);
		// Nothing more is waiting once the answers are read.
		empty_both_buffers(k, 10);
		KT_CHECK_EQ(read_kbd_data_no_wait(k), -1);
	});
}

KTEST(atkbdc_aux_bytes_kept_apart)
{
	with_controller(kt__, [&](KBDC k) {
		// The mouse's identity comes as auxiliary bytes; a keyboard
		// echo sent meanwhile stays in the keyboard's queue.
		KT_CHECK_EQ(send_aux_command(k, KBDC_SEND_DEV_ID), KBD_ACK);
		KT_CHECK(write_kbd_command(k, KBDC_ECHO));
		KT_CHECK_EQ(read_aux_data(k), 0x00);
		KT_CHECK_EQ(read_kbd_data(k), KBD_ECHO);
		KT_CHECK(reset_aux_dev(k));
		KT_CHECK_EQ(read_aux_data_no_wait(k), -1);
	});
}

KTEST(atkbd_set_leds_and_repeat)
{
	keyboard_t *kbd = console_kbd();
	KT_CHECK(kbd != nullptr);
	if (kbd == nullptr)
		return;
	keyboard_switch_t *sw = kbdsw[kbd->kb_index];
	int v = 16;
	KT_CHECK_EQ(sw->ioctl(kbd, KDSETLED, (caddr_t)&v), EINVAL);
	v = CLKED | NLKED;
	KT_CHECK_EQ(sw->ioctl(kbd, KDSETLED, (caddr_t)&v), 0);
	int got = -1;
	KT_CHECK_EQ(sw->ioctl(kbd, KDGETLED, (caddr_t)&got), 0);
	KT_CHECK_EQ(got, CLKED | NLKED);
	v = 0;
	KT_CHECK_EQ(sw->ioctl(kbd, KDSETLED, (caddr_t)&v), 0);
	int rep[2] = {1000, 95};
	KT_CHECK_EQ(sw->ioctl(kbd, KDSETREPEAT, (caddr_t)rep), 0);
	KT_CHECK_EQ(sw->ioctl(kbd, KDGETREPEAT, (caddr_t)rep), 0);
	KT_CHECK_EQ(rep[0], 1000);
	KT_CHECK_EQ(rep[1], 92);
	int rad = typematic(250, 34);
	KT_CHECK_EQ(sw->ioctl(kbd, KDSETRAD, (caddr_t)&rad), 0);
	KT_CHECK_EQ(kbd->kb_delay1, 250);
	KT_CHECK_EQ(kbd->kb_delay2, 34);
}

// A routing engine without a controller attaches none.
KTEST(atkbdc_not_on_engine_without_controller)
{
	devclass_t dc = devclass_find("atkbdc");
	device_t dev = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	KT_CHECK(dev != nullptr);
	if (dev == nullptr)
		return;
	KT_CHECK(device_is_attached(dev));
	// The model records are constant: stand in a copy with the flag set.
	static struct re_info_t no_kbdc;
	const struct re_info_t *saved = this_re;
	if (saved != nullptr)
		no_kbdc = *saved;
	no_kbdc.re_flags |= RE_FLAG_NO_KBDC;
	this_re = &no_kbdc;
	KT_CHECK_EQ(DEVICE_PROBE(dev), ENXIO);
	KT_CHECK_EQ(atkbd_configure(0), 0);
	this_re = saved;
	// With the controller: the console's unit 0 is already up.
	KT_CHECK_EQ(atkbd_configure(0), 1);
	KT_CHECK(console_kbd() != nullptr);
}

static u_int typed[64];
static volatile int ntyped;
static int ntyped_chan;
static int kt_token;

static int collect(keyboard_t *kbd, int event, void *)
{
	if (event != KBDIO_KEYINPUT)
		return 0;
	u_int c;
	while ((c = kbdsw[kbd->kb_index]->read_char(kbd, false)) != NOKEY)
		if (ntyped < 64) {
			typed[ntyped] = c;
			ntyped = ntyped + 1;
		}
	return 0;
}

static int find_code(u_int code, int from)
{
	for (int i = from; i < ntyped; ++i)
		if (typed[i] == code)
			return i;
	return -1;
}

// Run by the "kbd" boot: run.py types the keys below through QEMU's
// monitor when asked.
KTEST(atkbd_keys_from_monitor)
{
	if (ktest_getenv("ktest.kbd") == nullptr)
		KT_SKIP("only in the boot that types keys");
	keyboard_t *kbd = console_kbd();
	KT_CHECK(kbd != nullptr);
	if (kbd == nullptr)
		return;
	// The console holds the keyboard; the case borrows it (the console
	// takes it back by itself once it is free).
	if (main_softc.kbd == kbd) {
		KT_CHECK_EQ(kbd_release(kbd, &main_softc.keyboard), 0);
		main_softc.keyboard = -1;
		main_softc.kbd = nullptr;
	}
	int index = kbd_allocate("atkbd", 0, &kt_token, collect, nullptr);
	KT_CHECK_EQ(index, kbd->kb_index);
	// a, shift-a, caps_lock a caps_lock, ctrl-c, alt-x, f1, pause,
	// alt-kp_6-kp_5, alt-kp_3-kp_0-kp_0, then ret as the end mark.
	printf("ktest: type the keys\n");
	for (int i = 0; i < 6000 && find_code('\r', 0) < 0; i++)
		tsleep(&ntyped_chan, 0, "ktkbd", 1);
	KT_CHECK_EQ(kbd_release(kbd, &kt_token), 0);
	u_int chars[16];
	int n = 0;
	for (int i = 0; i < ntyped && n < 16; ++i)
		if (!(typed[i] & SPCLKEY))
			chars[n++] = typed[i];
	static const u_int want[] = {'a', 'A', 'A', 0x03, 'x' | 0x80, 'A',
				     ERRKEY, '\r'};
	KT_CHECK_EQ(n, 8);
	for (int i = 0; i < 8 && i < n; ++i)
		KT_CHECK_EQ(chars[i], want[i]);
	int at = find_code(SPCLKEY | LSH, 0);
	KT_CHECK(at >= 0);
	KT_CHECK(find_code(SPCLKEY | RELKEY | LSH, at) > at);
	KT_CHECK(find_code(SPCLKEY | CLK, 0) >= 0);
	KT_CHECK(find_code(SPCLKEY | FKEY | F_FN, 0) >= 0);
	int p = find_code(SPCLKEY | SLK, 0);
	KT_CHECK(p >= 0);
	KT_CHECK(find_code(SPCLKEY | RELKEY | SLK, p) > p);
	// The Alt release is reported before the composed character.
	int alt = find_code(SPCLKEY | RELKEY | LALTK, find_code('x' | 0x80, 0));
	KT_CHECK(alt >= 0 && alt < find_code('A', find_code(0x03, 0)));
	for (int i = 0; i < ntyped; ++i)
		printf("ktest: key 0x%x\n", typed[i]);
}
