#pragma once
// The keyboard layer: keyboard records, the driver operations, the maps
// that turn key codes into characters and actions, and the registry that
// hands one keyboard to one client.

#include "sys/types.h"
#include "sys/linker_set.h"
#include "sys/queue.h"

// Key-action results: a character or action code in the low byte.
#define NOKEY 0x100
#define FKEY 0x200
#define MKEY 0x400
#define BKEY 0x800
#define ERRKEY 0x2000
#define RELKEY 0x4000
#define SPCLKEY 0x8000
#define KEYCHAR(c) ((c) & 0xff)

// Shift state bits.
#define CLKED 0x1
#define NLKED 0x2
#define SLKED 0x4
#define ALKED 0x8
#define LOCK_MASK (CLKED | NLKED | SLKED | ALKED)
#define LED_MASK (CLKED | NLKED | SLKED)
#define LSHIFT (1 << 16)
#define RSHIFT (1 << 17)
#define LCTR (1 << 18)
#define RCTR (1 << 19)
#define LALT (1 << 20)
#define RALT (1 << 21)
#define AGRS1 (1 << 22)
#define AGRS2 (1 << 23)
#define METAS1 (1 << 24)
#define METAS2 (1 << 25)
#define NLKDOWN (1 << 26)
#define SLKDOWN (1 << 27)
#define CLKDOWN (1 << 28)
#define ALKDOWN (1 << 29)
#define SHIFTAON (1 << 30)
#define SHIFTS (LSHIFT | RSHIFT)
#define CTLS (LCTR | RCTR)
#define ALTS (LALT | RALT)
#define AGRS (AGRS1 | AGRS2)
#define METAS (METAS1 | METAS2)

// Action codes of special keymap entries.
#define NOP 0x00
#define LSH 0x02
#define RSH 0x03
#define CLK 0x04
#define NLK 0x05
#define SLK 0x06
#define LALTK 0x07
#define BTAB 0x08
#define LCTRK 0x09
#define NEXT 0x0a
#define F_SCR 0x0b
#define L_SCR 0x1a
#define F_FN 0x1b
#define L_FN 0x7a
#define RCTRK 0x80
#define RALTK 0x81
#define ALK 0x82
#define ASH 0x83
#define META 0x84
#define RBT 0x85
#define DBG 0x86
#define SUSP 0x87
#define SPSC 0x88
#define F_ACC 0x89
#define L_ACC 0x97
#define STBY 0x98
#define PREV 0x99
#define PNC 0x9a
#define LSHA 0x9b
#define RSHA 0x9c
#define LCTRA 0x9d
#define RCTRA 0x9e
#define LALTA 0x9f
#define RALTA 0xa0
#define HALT 0xa1
#define PDWN 0xa2
#define PASTE 0xa3

// Keymap entry flags.
#define FLAG_LOCK_C 0x01
#define FLAG_LOCK_N 0x02

#define NUM_KEYS 256
#define NUM_STATES 8
#define NUM_DEADKEYS 15
#define NUM_ACCENTCHARS 52
#define NUM_FKEYS 96
#define MAXFK 16

struct keyent_t {
	u_char map[NUM_STATES];
	u_char spcl;  // bit 7 - i: column i holds an action code
	u_char flgs;
};
struct keymap_t {
	u_short n_keys;
	struct keyent_t key[NUM_KEYS];
};
struct keyarg_t {
	u_short keynum;
	struct keyent_t key;
};
struct acc_t {
	u_char accchar;
	u_char map[NUM_ACCENTCHARS][2];
};
struct accentmap_t {
	u_short n_accs;
	struct acc_t acc[NUM_DEADKEYS];
};
struct fkeytab_t {
	u_char str[MAXFK];
	u_char len;
};
struct fkeyarg_t {
	u_short keynum;
	char keydef[MAXFK];
	char flen;
};
struct keyboard_info_t {
	int kb_index;
	char kb_name[16];
	int kb_unit;
	int kb_type;
	int kb_config;
	int kb_flags;
};
static_assert(sizeof(struct keyent_t) == 10);
static_assert(sizeof(struct keymap_t) == 2562);
static_assert(sizeof(struct acc_t) == 105);
static_assert(sizeof(struct accentmap_t) == 1578);
static_assert(sizeof(struct fkeytab_t) == 17);
static_assert(sizeof(struct fkeytab_t[NUM_FKEYS]) == 1632);
static_assert(sizeof(struct keyarg_t) == 12);
static_assert(sizeof(struct fkeyarg_t) == 20);
static_assert(sizeof(struct keyboard_info_t) == 36);

// Keyboard types.
#define KB_OTHER 0
#define KB_84 1
#define KB_101 2

// Keyboard record flags.
#define KB_VALID (1 << 16)
#define KB_NO_DEVICE (1 << 17)
#define KB_PROBED (1 << 18)
#define KB_INITIALIZED (1 << 19)
#define KB_REGISTERED (1 << 20)
#define KB_BUSY (1 << 21)
#define KB_CONF_PROBE_ONLY (1 << 16)

// Client events.
#define KBDIO_KEYINPUT 0
#define KBDIO_UNLOADING 1

// Not handled by the common ioctls: the driver tries its own.
#define ENOIOCTL (-3)

// Keyboard ioctls.
#define KDGKBMODE 0x40044b06
#define KDSKBMODE 0x20004b07
#define KDGETLED 0x40044b41
#define KDSETLED 0x20004b42
#define KDGKBSTATE 0x40044b13
#define KDSKBSTATE 0x20004b14
#define KDSETRAD 0x20004b43
#define KDSETREPEAT 0x80084b66
#define KDGETREPEAT 0x40084b67
#define KDGKBTYPE 0x40044b40
#define KDGKBINFO 0x40244b65
#define KBADDKBD 0x80244b44
#define GIO_KEYMAP 0x4a026b06
#define PIO_KEYMAP 0x8a026b07
#define GIO_DEADKEYMAP 0x462a6b08
#define PIO_DEADKEYMAP 0x862a6b09
#define GIO_KEYMAPENT 0xc00c6b0a
#define PIO_KEYMAPENT 0x800c6b0b
#define GETFKEY 0xc0146b00
#define SETFKEY 0xc0146b01

// Keyboard modes.
#define K_RAW 0
#define K_XLATE 1
#define K_CODE 2

struct keyboard;
typedef struct keyboard keyboard_t;
typedef int kbd_callback_func_t(keyboard_t *kbd, int event, void *arg);

struct keyboard {
	int kb_index;
	int kb_minor;
	int kb_flags;
	int kb_active;
	void *kb_token;
	kbd_callback_func_t *kb_callback_func;
	void *kb_callback_arg;
	int kb_config;
	const char *kb_name;
	int kb_unit;
	int kb_type;
	int kb_io_base;
	int kb_io_size;
	int kb_led;
	struct keymap_t *kb_keymap;
	struct accentmap_t *kb_accentmap;
	struct fkeytab_t *kb_fkeytab;
	int kb_fkeytab_size;
	void *kb_data;
	int kb_delay1;
	int kb_delay2;
	u_int kb_count;
	u_char kb_lastact[NUM_KEYS / 2];
};

#define KBD_IS_VALID(k) ((k)->kb_flags & KB_VALID)
#define KBD_IS_BUSY(k) ((k)->kb_flags & KB_BUSY)
#define KBD_HAS_DEVICE(k) (!((k)->kb_flags & KB_NO_DEVICE))
#define KBD_IS_ACTIVE(k) ((k)->kb_active)

struct keyboard_switch {
	int (*probe)(int unit, void *arg, int flags);
	int (*init)(int unit, keyboard_t **kbdp, void *arg, int flags);
	int (*term)(keyboard_t *kbd);
	int (*intr)(keyboard_t *kbd, void *arg);
	int (*test_if)(keyboard_t *kbd);
	int (*enable)(keyboard_t *kbd);
	int (*disable)(keyboard_t *kbd);
	int (*read)(keyboard_t *kbd, int wait);
	int (*check)(keyboard_t *kbd);
	u_int (*read_char)(keyboard_t *kbd, int wait);
	int (*check_char)(keyboard_t *kbd);
	int (*ioctl)(keyboard_t *kbd, u_long cmd, caddr_t data);
	int (*lock)(keyboard_t *kbd, int lock);
	void (*clear_state)(keyboard_t *kbd);
	int (*get_state)(keyboard_t *kbd, void *buf, size_t len);
	int (*set_state)(keyboard_t *kbd, void *buf, size_t len);
	u_char *(*get_fkeystr)(keyboard_t *kbd, int fkey, size_t *len);
	int (*poll)(keyboard_t *kbd, int on);
	void (*diag)(keyboard_t *kbd, int level);
};
typedef struct keyboard_switch keyboard_switch_t;

struct keyboard_driver {
	SLIST_ENTRY(keyboard_driver) link;
	const char *name;
	keyboard_switch_t *kbdsw;
	int (*configure)(int flags);
};
typedef struct keyboard_driver keyboard_driver_t;

SET_DECLARE(kbddriver_set, const keyboard_driver_t);
#define KEYBOARD_DRIVER(name, sw, config)                                      \
	static keyboard_driver_t name##_kbd_driver = {{nullptr}, #name, &sw,   \
						      config};                 \
	DATA_SET(kbddriver_set, name##_kbd_driver)

__BEGIN_DECLS
extern keyboard_t **keyboard;
extern keyboard_switch_t **kbdsw;
extern int keyboards;
extern int keymap_restrict_change;

int kbd_add_driver(keyboard_driver_t *driver);
int kbd_delete_driver(keyboard_driver_t *driver);
int kbd_configure(int flags);
void kbd_init_struct(keyboard_t *kbd, const char *name, int type, int unit,
		     int config, int port, int port_size);
void kbd_set_maps(keyboard_t *kbd, struct keymap_t *keymap,
		  struct accentmap_t *accmap, struct fkeytab_t *fkeymap,
		  int fkeymap_size);
int kbd_register(keyboard_t *kbd);
int kbd_unregister(keyboard_t *kbd);
int kbd_find_keyboard(const char *driver, int unit);
int kbd_find_keyboard2(const char *driver, int unit, int index);
keyboard_t *kbd_get_keyboard(int index);
keyboard_switch_t *kbd_get_switch(const char *driver);
int kbd_allocate(const char *driver, int unit, void *id,
		 kbd_callback_func_t *func, void *arg);
int kbd_release(keyboard_t *kbd, void *id);
int kbd_change_callback(keyboard_t *kbd, void *id, kbd_callback_func_t *func,
			void *arg);
int genkbd_keyaction(keyboard_t *kbd, int keycode, int up, int *shiftstate,
		     int *accents);
u_char *genkbd_get_fkeystr(keyboard_t *kbd, int fkey, size_t *len);
void genkbd_diag(keyboard_t *kbd, int level);
int genkbd_commonioctl(keyboard_t *kbd, u_long cmd, caddr_t arg);
// The registry to its boot state (host tests).
void kbd_registry_reset(void);
__END_DECLS
