// The keyboard layer: the registry of keyboards and their drivers, the
// client hand-over, and the table-driven key translation and map ioctls
// every keyboard driver shares.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/priv.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "dev/kbd/kbdreg.h"

// Both arrays start as one static entry, so the console keyboard can
// register before kernel memory exists.
static keyboard_t *kbd_ini;
static keyboard_switch_t *kbdsw_ini;
keyboard_t **keyboard = &kbd_ini;
keyboard_switch_t **kbdsw = &kbdsw_ini;
int keyboards = 1;

static SLIST_HEAD(, keyboard_driver) keyboard_drivers =
    SLIST_HEAD_INITIALIZER(keyboard_drivers);

int keymap_restrict_change;
SYSCTL_NODE(_hw, OID_AUTO, kbd, CTLFLAG_RD, 0, "kbd");
SYSCTL_INT(_hw_kbd, OID_AUTO, keymap_restrict_change, CTLFLAG_RW,
	   &keymap_restrict_change, 0, "restrict ability to change keymap");

#ifdef HOST_TEST
void kbd_registry_reset(void)
{
	if (keyboard != &kbd_ini) {
		free(keyboard, M_DEVBUF);
		free(kbdsw, M_DEVBUF);
	}
	kbd_ini = nullptr;
	kbdsw_ini = nullptr;
	keyboard = &kbd_ini;
	kbdsw = &kbdsw_ini;
	keyboards = 1;
	SLIST_INIT(&keyboard_drivers);
}
#endif

static int kbd_realloc_array(void)
{
	int newsize = ((keyboards + 4) / 4) * 4;
	auto **nk = static_cast<keyboard_t **>(
	    malloc(sizeof(keyboard_t *) * newsize, M_DEVBUF, M_NOWAIT | M_ZERO));
	if (nk == nullptr)
		return ENOMEM;
	auto **ns = static_cast<keyboard_switch_t **>(
	    malloc(sizeof(keyboard_switch_t *) * newsize, M_DEVBUF, M_NOWAIT | M_ZERO));
	if (ns == nullptr) {
		free(nk, M_DEVBUF);
		return ENOMEM;
	}
	bcopy(keyboard, nk, sizeof(*nk) * keyboards);
	bcopy(kbdsw, ns, sizeof(*ns) * keyboards);
	if (keyboards > 1) {
		free(keyboard, M_DEVBUF);
		free(kbdsw, M_DEVBUF);
	}
	keyboard = nk;
	kbdsw = ns;
	keyboards = newsize;
	if (bootverbose)
		printf("kbd: new array size %d\n", keyboards);
	return 0;
}

// Run-time drivers first, then the built-in set.
static const keyboard_driver_t *kbd_find_driver(const char *name)
{
	keyboard_driver_t *p;
	SLIST_FOREACH(p, &keyboard_drivers, link)
		if (strcmp(p->name, name) == 0)
			return p;
	const keyboard_driver_t **list;
	SET_FOREACH(list, kbddriver_set)
		if (strcmp((*list)->name, name) == 0)
			return *list;
	return nullptr;
}

int kbd_add_driver(keyboard_driver_t *driver)
{
	keyboard_driver_t *p;
	SLIST_FOREACH(p, &keyboard_drivers, link)
		if (p == driver)
			return EINVAL;
	SLIST_INSERT_HEAD(&keyboard_drivers, driver, link);
	return 0;
}

int kbd_delete_driver(keyboard_driver_t *driver)
{
	SLIST_REMOVE(&keyboard_drivers, driver, keyboard_driver, link);
	SLIST_NEXT(driver, link) = nullptr;
	return 0;
}

int kbd_configure(int flags)
{
	keyboard_driver_t *p;
	SLIST_FOREACH(p, &keyboard_drivers, link)
		if (p->configure != nullptr)
			(*p->configure)(flags);
	const keyboard_driver_t **list;
	SET_FOREACH(list, kbddriver_set)
		if ((*list)->configure != nullptr)
			(*(*list)->configure)(flags);
	return 0;
}

void kbd_init_struct(keyboard_t *kbd, const char *name, int type, int unit,
		     int config, int port, int port_size)
{
	kbd->kb_flags = KB_NO_DEVICE;
	kbd->kb_name = name;
	kbd->kb_type = type;
	kbd->kb_unit = unit;
	kbd->kb_config = config & ~KB_CONF_PROBE_ONLY;
	kbd->kb_led = 0;
	kbd->kb_io_base = port;
	kbd->kb_io_size = port_size;
	kbd->kb_data = nullptr;
	kbd->kb_keymap = nullptr;
	kbd->kb_accentmap = nullptr;
	kbd->kb_fkeytab = nullptr;
	kbd->kb_fkeytab_size = 0;
	kbd->kb_delay1 = 500;
	kbd->kb_delay2 = 100;
	kbd->kb_count = 0;
	bzero(kbd->kb_lastact, sizeof(kbd->kb_lastact));
}

void kbd_set_maps(keyboard_t *kbd, struct keymap_t *keymap,
		  struct accentmap_t *accmap, struct fkeytab_t *fkeymap,
		  int fkeymap_size)
{
	kbd->kb_keymap = keymap;
	kbd->kb_accentmap = accmap;
	kbd->kb_fkeytab = fkeymap;
	kbd->kb_fkeytab_size = fkeymap_size;
}

static void kbd_fill_info(keyboard_t *kbd, struct keyboard_info_t *ki)
{
	ki->kb_index = kbd->kb_index;
	bzero(ki->kb_name, sizeof(ki->kb_name));
	strncpy(ki->kb_name, kbd->kb_name, sizeof(ki->kb_name));
	ki->kb_unit = kbd->kb_unit;
	ki->kb_type = kbd->kb_type;
	ki->kb_config = kbd->kb_config;
	ki->kb_flags = kbd->kb_flags;
}

int kbd_register(keyboard_t *kbd)
{
	keyboard_t *mux = kbd_get_keyboard(kbd_find_keyboard("kbdmux", -1));
	int index;
	for (index = 0; index < keyboards; ++index)
		if (keyboard[index] == nullptr)
			break;
	if (index >= keyboards && kbd_realloc_array() != 0)
		return -1;
	kbd->kb_index = index;
	kbd->kb_flags &= ~KB_BUSY;
	kbd->kb_flags |= KB_VALID;
	kbd->kb_active = 0;
	kbd->kb_token = nullptr;
	kbd->kb_callback_func = nullptr;
	kbd->kb_callback_arg = nullptr;
	const keyboard_driver_t *p = kbd_find_driver(kbd->kb_name);
	if (p == nullptr)
		return -1;
	keyboard[index] = kbd;
	kbdsw[index] = p->kbdsw;
	if (mux != nullptr) {
		struct keyboard_info_t ki;
		bzero(&ki, sizeof(ki));
		strncpy(ki.kb_name, kbd->kb_name, sizeof(ki.kb_name));
		ki.kb_unit = kbd->kb_unit;
		(void)(*kbdsw[mux->kb_index]->ioctl)(mux, KBADDKBD,
						     (caddr_t)&ki);
	}
	return index;
}

int kbd_unregister(keyboard_t *kbd)
{
	if (kbd->kb_index < 0 || kbd->kb_index >= keyboards)
		return ENOENT;
	if (keyboard[kbd->kb_index] != kbd)
		return ENOENT;
	if (KBD_IS_BUSY(kbd)) {
		int error = (*kbd->kb_callback_func)(kbd, KBDIO_UNLOADING,
						     kbd->kb_callback_arg);
		if (error)
			return error;
		if (KBD_IS_BUSY(kbd))
			return EBUSY;
	}
	kbd->kb_flags &= ~KB_VALID;
	keyboard[kbd->kb_index] = nullptr;
	kbdsw[kbd->kb_index] = nullptr;
	return 0;
}

keyboard_switch_t *kbd_get_switch(const char *driver)
{
	const keyboard_driver_t *p = kbd_find_driver(driver);
	return p != nullptr ? p->kbdsw : nullptr;
}

int kbd_find_keyboard2(const char *driver, int unit, int index)
{
	if (index < 0 || index >= keyboards)
		return -1;
	for (int i = index; i < keyboards; ++i) {
		keyboard_t *k = keyboard[i];
		if (k == nullptr || !KBD_IS_VALID(k))
			continue;
		if (strcmp("*", driver) != 0 && strcmp(k->kb_name, driver) != 0)
			continue;
		if (unit != -1 && k->kb_unit != unit)
			continue;
		return i;
	}
	return -1;
}

int kbd_find_keyboard(const char *driver, int unit)
{
	return kbd_find_keyboard2(driver, unit, 0);
}

keyboard_t *kbd_get_keyboard(int index)
{
	if (index < 0 || index >= keyboards)
		return nullptr;
	if (keyboard[index] == nullptr || !KBD_IS_VALID(keyboard[index]))
		return nullptr;
	return keyboard[index];
}

int kbd_allocate(const char *driver, int unit, void *id,
		 kbd_callback_func_t *func, void *arg)
{
	if (func == nullptr)
		return -1;
	int index = kbd_find_keyboard(driver, unit);
	if (index < 0)
		return -1;
	keyboard_t *k = keyboard[index];
	if (KBD_IS_BUSY(k))
		return -1;
	k->kb_token = id;
	k->kb_flags |= KB_BUSY;
	k->kb_callback_func = func;
	k->kb_callback_arg = arg;
	(*kbdsw[index]->clear_state)(k);
	return index;
}

int kbd_release(keyboard_t *kbd, void *id)
{
	if (!KBD_IS_VALID(kbd) || !KBD_IS_BUSY(kbd))
		return EINVAL;
	if (kbd->kb_token != id)
		return EPERM;
	kbd->kb_token = nullptr;
	kbd->kb_flags &= ~KB_BUSY;
	kbd->kb_callback_func = nullptr;
	kbd->kb_callback_arg = nullptr;
	(*kbdsw[kbd->kb_index]->clear_state)(kbd);
	return 0;
}

int kbd_change_callback(keyboard_t *kbd, void *id, kbd_callback_func_t *func,
			void *arg)
{
	if (!KBD_IS_VALID(kbd) || !KBD_IS_BUSY(kbd))
		return EINVAL;
	if (kbd->kb_token != id)
		return EPERM;
	if (func == nullptr)
		return EINVAL;
	kbd->kb_callback_func = func;
	kbd->kb_callback_arg = arg;
	return 0;
}

u_char *genkbd_get_fkeystr(keyboard_t *kbd, int fkey, size_t *len)
{
	if (kbd == nullptr)
		return nullptr;
	fkey -= F_FN;
	if (fkey < 0 || fkey >= kbd->kb_fkeytab_size)
		return nullptr;
	*len = kbd->kb_fkeytab[fkey].len;
	return kbd->kb_fkeytab[fkey].str;
}

static const char *kbd_type_name(int type)
{
	switch (type) {
	case KB_OTHER:
		return "generic";
	case KB_84:
		return "AT 84";
	case KB_101:
		return "AT 101/102";
	}
	return "unknown";
}

void genkbd_diag(keyboard_t *kbd, int level)
{
	if (level <= 0)
		return;
	printf("kbd%d: %s%d, %s (%d), config:0x%x, flags:0x%x", kbd->kb_index,
	       kbd->kb_name, kbd->kb_unit, kbd_type_name(kbd->kb_type),
	       kbd->kb_type, kbd->kb_config, kbd->kb_flags);
	if (kbd->kb_io_base > 0)
		printf(", port:0x%x-0x%x", kbd->kb_io_base,
		       kbd->kb_io_base + kbd->kb_io_size - 1);
	printf("\n");
}

// Map changes that the restriction level refuses are still allowed to the
// super-user.
static bool change_refused_ok(void)
{
	return priv_check(curthread, PRIV_ROOT) == 0;
}

static bool is_system_action(u_char a)
{
	switch (a) {
	case RBT:
	case DBG:
	case SUSP:
	case STBY:
	case PNC:
	case HALT:
	case PDWN:
		return true;
	}
	return false;
}

static bool key_change_allowed(const struct keyent_t *o,
			       const struct keyent_t *n)
{
	if (keymap_restrict_change <= 0)
		return true;
	if (keymap_restrict_change >= 2)
		return bcmp(o, n, sizeof(*o)) == 0;
	for (int i = 0; i < NUM_STATES; ++i) {
		u_char bit = 0x80 >> i;
		if ((o->spcl & bit) == (n->spcl & bit) && o->map[i] == n->map[i])
			continue;
		if (((o->spcl & bit) && is_system_action(o->map[i])) ||
		    ((n->spcl & bit) && is_system_action(n->map[i])))
			return false;
	}
	return true;
}

static bool key_change_ok(const struct keyent_t *o, const struct keyent_t *n)
{
	return key_change_allowed(o, n) || change_refused_ok();
}

static bool keymap_change_ok(const struct keymap_t *o, const struct keymap_t *n)
{
	for (int k = 0; k < NUM_KEYS; ++k)
		if (!key_change_allowed(&o->key[k], &n->key[k]))
			return change_refused_ok();
	return true;
}

// The counts come from user maps: only the 15 entries that exist are
// compared.
static bool accent_change_allowed(const struct accentmap_t *o,
				  const struct accentmap_t *n)
{
	if (keymap_restrict_change < 3)
		return true;
	if (o->n_accs != n->n_accs)
		return false;
	int count = o->n_accs < NUM_DEADKEYS ? o->n_accs : NUM_DEADKEYS;
	for (int i = 0; i < count; ++i) {
		const struct acc_t *oa = &o->acc[i], *na = &n->acc[i];
		if (oa->accchar != na->accchar)
			return false;
		for (int j = 0; j < NUM_ACCENTCHARS; ++j) {
			if (oa->map[j][0] != na->map[j][0] ||
			    oa->map[j][1] != na->map[j][1])
				return false;
			if (oa->map[j][0] == 0)
				break;
		}
	}
	return true;
}

static bool fkey_change_allowed(const struct fkeytab_t *o,
				const struct fkeyarg_t *n)
{
	if (keymap_restrict_change < 4)
		return true;
	return o->len == (u_char)n->flen && o->len <= MAXFK &&
	       bcmp(o->str, n->keydef, o->len) == 0;
}

static int genkbd_mapioctl(keyboard_t *kbd, u_long cmd, caddr_t arg)
{
	switch (cmd) {
	case GIO_KEYMAP:
		bcopy(kbd->kb_keymap, arg, sizeof(*kbd->kb_keymap));
		return 0;
	case PIO_KEYMAP:
		if (!keymap_change_ok(kbd->kb_keymap,
				      (struct keymap_t *)arg))
			return EPERM;
		bzero(kbd->kb_accentmap, sizeof(*kbd->kb_accentmap));
		bcopy(arg, kbd->kb_keymap, sizeof(*kbd->kb_keymap));
		return 0;
	case GIO_DEADKEYMAP:
		bcopy(kbd->kb_accentmap, arg, sizeof(*kbd->kb_accentmap));
		return 0;
	case PIO_DEADKEYMAP:
		if (!accent_change_allowed(kbd->kb_accentmap,
					   (struct accentmap_t *)arg) &&
		    !change_refused_ok())
			return EPERM;
		bcopy(arg, kbd->kb_accentmap, sizeof(*kbd->kb_accentmap));
		return 0;
	}
	return ENOIOCTL;
}

static int genkbd_entioctl(keyboard_t *kbd, u_long cmd, caddr_t arg)
{
	auto *ka = (struct keyarg_t *)arg;
	auto *fa = (struct fkeyarg_t *)arg;
	switch (cmd) {
	case GIO_KEYMAPENT:
		if (ka->keynum >= NUM_KEYS)
			return EINVAL;
		bcopy(&kbd->kb_keymap->key[ka->keynum], &ka->key,
		      sizeof(ka->key));
		return 0;
	case PIO_KEYMAPENT:
		if (ka->keynum >= NUM_KEYS)
			return EINVAL;
		if (!key_change_ok(&kbd->kb_keymap->key[ka->keynum], &ka->key))
			return EPERM;
		bcopy(&ka->key, &kbd->kb_keymap->key[ka->keynum],
		      sizeof(ka->key));
		return 0;
	case GETFKEY:
		if (fa->keynum >= kbd->kb_fkeytab_size)
			return EINVAL;
		bcopy(kbd->kb_fkeytab[fa->keynum].str, fa->keydef, MAXFK);
		fa->flen = kbd->kb_fkeytab[fa->keynum].len;
		return 0;
	case SETFKEY: {
		if (fa->keynum >= kbd->kb_fkeytab_size)
			return EINVAL;
		struct fkeytab_t *f = &kbd->kb_fkeytab[fa->keynum];
		if (!fkey_change_allowed(f, fa) && !change_refused_ok())
			return EPERM;
		int len = fa->flen < 0 ? 0 : fa->flen > MAXFK ? MAXFK : fa->flen;
		f->len = len;
		bcopy(fa->keydef, f->str, len);
		return 0;
	}
	}
	return genkbd_mapioctl(kbd, cmd, arg);
}

int genkbd_commonioctl(keyboard_t *kbd, u_long cmd, caddr_t arg)
{
	switch (cmd) {
	case KDGKBINFO:
		kbd_fill_info(kbd, (struct keyboard_info_t *)arg);
		return 0;
	case KDGKBTYPE:
		*(int *)arg = kbd->kb_type;
		return 0;
	case KDGETREPEAT:
		((int *)arg)[0] = kbd->kb_delay1;
		((int *)arg)[1] = kbd->kb_delay2;
		return 0;
	}
	return genkbd_entioctl(kbd, cmd, arg);
}

static void kbd_set_leds(keyboard_t *kbd, int state)
{
	int leds = state & LOCK_MASK;
	(void)(*kbdsw[kbd->kb_index]->ioctl)(kbd, KDSETLED, (caddr_t)&leds);
}

static int make_accent_char(keyboard_t *kbd, u_int ch, int *accents)
{
	const struct acc_t *acc = &kbd->kb_accentmap->acc[*accents - 1];
	*accents = 0;
	if (ch == ' ')
		return acc->accchar;
	for (int i = 0; i < NUM_ACCENTCHARS; ++i) {
		if (acc->map[i][0] == 0)
			break;
		if (acc->map[i][0] == ch)
			return acc->map[i][1];
	}
	return ERRKEY;
}

// Dead key n: a second press of the pending one gives the accent itself.
static int dead_key(keyboard_t *kbd, int action, int state, int *accents)
{
	int n = action - F_ACC + 1;
	const struct accentmap_t *am = kbd->kb_accentmap;
	if (n > am->n_accs || am->acc[n - 1].accchar == 0) {
		*accents = 0;
		return ERRKEY;
	}
	if (n != *accents) {
		*accents = n;
		return NOKEY;
	}
	*accents = 0;
	int c = am->acc[n - 1].accchar;
	return (state & METAS) ? (c | MKEY) : c;
}

// The plain modifier an alt-lock-toggling modifier stands for.
static int plain_modifier(int action)
{
	static const u_char plain[] = {LSH, RSH, LCTRK, RCTRK, LALTK, RALTK};
	return plain[action - LSHA];
}

static int modifier_bits(int action)
{
	switch (action) {
	case LSH:
		return LSHIFT;
	case RSH:
		return RSHIFT;
	case LCTRK:
		return LCTR;
	case RCTRK:
		return RCTR;
	case LALTK:
		return LALT;
	case RALTK:
		return RALT;
	case ASH:
		return AGRS1;
	case META:
		return METAS1;
	}
	return 0;
}

static int lock_bits(int action, int *held)
{
	switch (action) {
	case CLK:
		*held = CLKDOWN;
		return CLKED;
	case NLK:
		*held = NLKDOWN;
		return NLKED;
	case SLK:
		*held = SLKDOWN;
		return SLKED;
	case ALK:
		*held = ALKDOWN;
		return ALKED;
	}
	*held = 0;
	return 0;
}

static int key_release(keyboard_t *kbd, int keycode, int state,
		       int *shiftstate)
{
	int action = kbd->kb_lastact[keycode];
	kbd->kb_lastact[keycode] = NOP;
	if (action >= LSHA && action <= RALTA) {
		if ((state & SHIFTAON) && !(state & ALKDOWN)) {
			state |= ALKDOWN;
			state ^= ALKED;
			kbd_set_leds(kbd, state);
		}
		state &= ~ALKDOWN;
		action = plain_modifier(action);
	}
	int held;
	if (lock_bits(action, &held) != 0)
		state &= ~held;
	else
		state &= ~modifier_bits(action);
	if (action == NOP) {
		*shiftstate = state & ~SHIFTAON;
		return NOKEY;
	}
	*shiftstate = state & ~SHIFTAON;
	return SPCLKEY | RELKEY | action;
}

static int special_press(keyboard_t *kbd, int keycode, int action, int state,
			 int *shiftstate, int *accents)
{
	if (kbd->kb_lastact[keycode] == NOP)
		kbd->kb_lastact[keycode] = action;
	if (kbd->kb_lastact[keycode] != action) {
		*shiftstate = state;
		return NOKEY;
	}
	int held, lock = lock_bits(action, &held);
	if (lock != 0) {
		if (!(state & held)) {
			state |= held;
			state ^= lock;
			kbd_set_leds(kbd, state);
		}
	} else if (action >= LSHA && action <= RALTA) {
		action = plain_modifier(action);
		state |= SHIFTAON | modifier_bits(action);
	} else if (modifier_bits(action) != 0) {
		state |= modifier_bits(action);
	} else {
		switch (action) {
		case NOP:
			*shiftstate = state;
			return NOKEY;
		case BTAB:
			*accents = 0;
			*shiftstate = state;
			return BKEY | BTAB | SPCLKEY;
		case NEXT:
		case RBT:
		case DBG:
		case SUSP:
		case SPSC:
		case STBY:
		case PREV:
		case PNC:
		case HALT:
		case PDWN:
			*accents = 0;
			break;
		default:
			if (action >= F_ACC && action <= L_ACC) {
				*shiftstate = state;
				return dead_key(kbd, action, state, accents);
			}
			if (*accents > 0) {
				*accents = 0;
				*shiftstate = state;
				return ERRKEY;
			}
			if (action >= F_FN && action <= L_FN)
				action |= FKEY;
			break;
		}
	}
	*shiftstate = state;
	return SPCLKEY | action;
}

int genkbd_keyaction(keyboard_t *kbd, int keycode, int up, int *shiftstate,
		     int *accents)
{
	// Key codes come from the drivers' scancode tables: 0-127.
	if (keycode < 0 || keycode >= NUM_KEYS / 2)
		return ERRKEY;
	int state = *shiftstate;
	int f = state & (AGRS | ALKED);
	const struct keyent_t *key = &kbd->kb_keymap->key[keycode];
	if (f == AGRS1 || f == AGRS2 || f == ALKED)
		key = &kbd->kb_keymap->key[keycode + NUM_KEYS / 2];
	int i = ((state & SHIFTS) ? 1 : 0) | ((state & CTLS) ? 2 : 0) |
		((state & ALTS) ? 4 : 0);
	if (((key->flgs & FLAG_LOCK_C) && (state & CLKED)) ||
	    ((key->flgs & FLAG_LOCK_N) && (state & NLKED)))
		i ^= 1;
	if (up)
		return key_release(kbd, keycode, state, shiftstate);
	int action = key->map[i];
	state &= ~SHIFTAON;
	if (key->spcl & (0x80 >> i))
		return special_press(kbd, keycode, action, state, shiftstate,
				     accents);
	kbd->kb_lastact[keycode] = NOP;
	*shiftstate = state;
	if (*accents > 0) {
		action = make_accent_char(kbd, action, accents);
		if (action == ERRKEY)
			return action;
	}
	if (state & METAS)
		action |= MKEY;
	return action;
}
