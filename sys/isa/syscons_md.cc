// Syscons' hooks on the PC, below the core that calls them and the "sc"
// driver on isa: the units' records (the kernel console's own among them),
// the console-unit choice from the boot hints, the BIOS values read once,
// and the PC speaker tone.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "dev/syscons/syscons.h"

// The "sc" driver's class (its units' records), and the kernel console's
// record, which is no unit's until the console attaches.
devclass_t sc_devclass;
extern "C" {
sc_softc_t main_softc;
}

#define SC_TIMER_MODE 0xb6
#define SC_PPI 0x61
#define SC_TIMER2 0x42

extern "C" {

sc_softc_t *sc_get_softc(int unit, int flags)
{
	sc_softc_t *sc;
	if (unit < 0)
		return nullptr;
	if (flags & SCC_KERNEL_CONSOLE) {
		sc = &main_softc;
	} else {
		sc = static_cast<sc_softc_t *>(devclass_get_softc(sc_devclass, unit));
		if (sc == nullptr)
			return nullptr;
	}
	sc->unit = unit;
	if (!(sc->flags & SCU_INIT_DONE)) {
		sc->keyboard = -1;
		sc->adapter = -1;
		sc->cursor_char = 7;
		sc->mouse_char = 0xd0;
	}
	return sc;
}

// The highest unit + 1: the device class's table has room for more.
int sc_max_unit(void)
{
	int n = devclass_get_maxunit(sc_devclass);
	while (n > 0 && devclass_get_device(sc_devclass, n - 1) == nullptr)
		n--;
	return n > 0 ? n : 1;
}

sc_softc_t *sc_find_softc(struct video_adapter *adp, struct keyboard *kbd)
{
	auto matches = [&](sc_softc_t *sc) {
		return sc != nullptr && (adp == nullptr || adp == sc->adp) &&
		       (kbd == nullptr || kbd == sc->kbd);
	};
	if (matches(&main_softc))
		return &main_softc;
	for (int i = 0; i < sc_max_unit(); i++) {
		auto *sc = static_cast<sc_softc_t *>(devclass_get_softc(sc_devclass, i));
		if (matches(sc))
			return sc;
	}
	return nullptr;
}

int sc_get_cons_priority(int *unit, int *flags)
{
	const char *at;
	*unit = -1;
	for (int u = 0; u < 16; u++) {
		if (resource_disabled("sc", u))
			continue;
		if (resource_string_value("sc", u, "at", &at) != 0)
			continue;
		int f = 0;
		if (resource_int_value("sc", u, "flags", &f) != 0)
			f = 0;
		if (f & SCC_KERNEL_CONSOLE) {
			*unit = u;
			*flags = f;
			break;
		}
		if (*unit < 0) {
			*unit = u;
			*flags = f;
		}
	}
	if (*unit < 0) {
		*flags = 0;
		return 0;   // no console
	}
	return 3;           // an internal console
}

void sc_get_bios_values(bios_values_t *values)
{
	auto byte = [](vm_offset_t pa) {
		return *reinterpret_cast<volatile uint8_t *>(BIOS_PADDRTOVADDR(pa));
	};
	values->cursor_start = byte(0x461);
	values->cursor_end = byte(0x460);
	int shift = byte(0x417);
	values->shift_state = ((shift & 0x40) ? 0x1 : 0) | ((shift & 0x20) ? 0x2 : 0) |
			      ((shift & 0x10) ? 0x4 : 0);
	values->bell_pitch = BELL_PITCH;
}

int sc_tone(int hertz)
{
	if (hertz != 0) {
		if (acquire_timer2(SC_TIMER_MODE & 0x3f))
			return EBUSY;
		u_int divisor = timer_freq / (u_int)hertz;
		outb(SC_TIMER2, (u_char)(divisor & 0xff));
		outb(SC_TIMER2, (u_char)((divisor >> 8) & 0xff));
		outb(SC_PPI, inb(SC_PPI) | 0x03);
	} else {
		outb(SC_PPI, inb(SC_PPI) & ~0x03);
		release_timer2();
	}
	return 0;
}

} // extern "C"
