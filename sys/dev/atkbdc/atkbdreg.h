#pragma once
// The AT keyboard driver "atkbd": its per-keyboard state and the entry
// points the controller's bus front end and the console use.

#include "sys/types.h"
#include "dev/atkbdc/atkbdcreg.h"
#include "dev/kbd/kbdreg.h"

#define ATKBD_DRIVER_NAME "atkbd"

// Configuration flags.
#define KB_CONF_FAIL_IF_NO_KBD (1 << 0)
#define KB_CONF_NO_RESET (1 << 1)
#define KB_CONF_ALT_SCANCODESET (1 << 2)
#define KB_CONF_NO_PROBE_TEST (1 << 3)

#define COMPOSE (1 << 0)

struct atkbd_state {
	KBDC kbdc;
	int ks_mode;           // K_RAW, K_XLATE or K_CODE
	int ks_flags;          // COMPOSE
	int ks_polling;
	int ks_state;          // the keyboard layer's shift state
	int ks_accents;
	u_int ks_composed_char;
	u_char ks_prefix;      // 0, 0xe0, 0xe1, or 0x1d after e1 1d
};
static_assert(sizeof(struct atkbd_state) == 32);

__BEGIN_DECLS
extern keyboard_switch_t atkbdsw;
extern const int atkbd_delays[4];
extern const int atkbd_rates[32];
extern const struct keymap_t atkbd_default_keymap;
extern const struct accentmap_t atkbd_default_accentmap;
extern const struct fkeytab_t atkbd_default_fkeytab[NUM_FKEYS];
int atkbd_probe_unit(int unit, int ctlr, int irq, int flags);
int atkbd_attach_unit(int unit, keyboard_t **kbd, int ctlr, int irq, int flags);
int atkbd_configure(int flags);
// The typematic byte for a delay and rate in milliseconds.
int typematic(int delay, int rate);
__END_DECLS
