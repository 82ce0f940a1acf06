// The "sysmouse" node: every mouse event syscons receives, re-published in
// the standard five-byte (level 0) or eight-byte (level 1) packets, so
// other programs read one mouse whatever the daemon reads.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "dev/syscons/syscons.h"

// Passed to make_dev as the node's number; it differs from the terminal indexes and from
// SC_CONSOLECTL.
#define SC_MOUSE 128
#define MOUSE_GETLEVEL 0x40044d04u
#define MOUSE_SETLEVEL 0x80044d05u
#define MOUSE_GETHWINFO 0x40144d01u
#define MOUSE_GETSTATUS 0x40184d00u
#define MOUSE_GETMODE 0x401c4d02u
#define MOUSE_SETMODE 0x801c4d03u
#define MOUSE_READSTATE 0xc0444d08u
#define MOUSE_READDATA 0xc0444d09u
// Top bit of the status flags. It shares that word with the changed-button bits, so no button may
// use it.
#define MOUSE_POSCHANGED 0x80000000

struct sm_hwinfo {
	int buttons, iftype, type, model, hwid;
};
static_assert(sizeof(struct sm_hwinfo) == 20);
struct sm_status {
	int flags, button, obutton, dx, dy, dz;
};
static_assert(sizeof(struct sm_status) == 24);
struct sm_mode {
	int protocol, rate, resolution, accelfactor, level, packetsize;
	uint8_t syncmask[2];
};
// Six ints and two bytes come to 26, which alignment rounds up to 28.
static_assert(sizeof(struct sm_mode) == 28);

extern "C" {
// Null until sm_attach_mouse has finished; sysmouse_event relies on that to tell whether packets
// can be delivered.
struct tty *sysmouse_tty;
int mouse_level;
// Totals and button changes gathered since the last MOUSE_GETSTATUS, kept up even while nobody has
// the node open.
struct sm_status mouse_status;
}

static d_open_t smopen;
static d_close_t smclose;
static d_ioctl_t smioctl;

// Read, poll and kqueue go straight to the tty layer; open, close and ioctl pass through here
// first. D_NEEDGIANT has the kernel hold Giant around these entry points.
static struct cdevsw sm_cdevsw = {
    D_VERSION, D_TTY | D_NEEDGIANT, "sysmouse", smopen, nullptr, smclose, ttyread,
    nullptr, smioctl, ttypoll, nullptr, nullptr, nullptr, ttykqfilter, nullptr,
    nullptr, 0, 0, 0, nullptr, {}, {}, 0, nullptr};

static void smstart(struct tty *tp)
{
	// What is written has nowhere to go.
	while (tp->t_outq.c_cc > 0) {
		char buf[64];
		// Empties the queue in pieces: 150 bytes take three rounds of 64, 64 and 22. Stopping when
		// nothing was taken prevents an endless loop.
		if (q_to_b(&tp->t_outq, buf, (int)sizeof(buf)) <= 0)
			break;
	}
	// Writers may be asleep waiting for room in the queue that was just emptied.
	ttwwakeup(tp);
}

// Speeds and control flags are copied as on the terminals.
static int smparam(struct tty *tp, struct termios *t)
{
	return scparam(tp, t);
}

static void raw_defaults(struct tty *tp)
{
	// The copy must come first, as it would overwrite the raw flags set below. With those flags
	// zero the tty layer does not echo, edit or translate, so a packet byte such as 0x0d reaches
	// the reader unchanged, and CS8 keeps the top bit of the first byte.
	tp->t_termios = tp->t_init_in;
	tp->t_iflag = 0;
	tp->t_oflag = 0;
	tp->t_lflag = 0;
	tp->t_cflag = CS8 | CREAD;
}

static int smopen(struct cdev *dev, int, int, struct thread *td)
{
	struct tty *tp = dev->si_tty;
	// The node exists slightly before sm_attach_mouse gives it a terminal; an open in between ends
	// here.
	if (tp == nullptr)
		return ENXIO;
	// Settings are reset on the first open, so a further open does not disturb a reader already
	// using the node.
	if (!(tp->t_state & TS_ISOPEN)) {
		raw_defaults(tp);
		smparam(tp, &tp->t_termios);
		ttyld_modem(tp, 1);
	} else if ((tp->t_state & TS_XCLUDE) && priv_check(td, PRIV_ROOT) != 0) {
		// Exclusive use was requested by an earlier opener, and this caller lacks the privilege to
		// override it.
		return EBUSY;
	}
	return ttyld_open(tp, dev);
}

static int smclose(struct cdev *dev, int flag, int, struct thread *)
{
	struct tty *tp = dev->si_tty;
	// The next opener starts with five-byte packets again, whatever level the last one chose.
	mouse_level = 0;
	ttyld_close(tp, flag);
	tty_close(tp);
	return 0;
}

static void fill_mode(struct sm_mode *m)
{
	// Also clears the two padding bytes at the end, which no assignment below reaches.
	bzero(m, sizeof(*m));
	m->level = mouse_level;
	m->protocol = mouse_level == 0 ? 1 : 12;
	// Must agree with the lengths sysmouse_packet returns for the two levels.
	m->packetsize = mouse_level == 0 ? 5 : 8;
	m->rate = -1;
	m->resolution = -1;
	m->accelfactor = 0;
	// A packet's first byte ANDed with the first value gives the second: 0x87 & 0xf8 is 0x80.
	m->syncmask[0] = 0xf8;
	m->syncmask[1] = 0x80;
}

static int smioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td)
{
	switch (cmd) {
	case MOUSE_GETLEVEL:
		*(int *)data = mouse_level;
		return 0;
	case MOUSE_SETLEVEL:
		if (*(int *)data != 0 && *(int *)data != 1)
			return EINVAL;
		mouse_level = *(int *)data;
		return 0;
	case MOUSE_GETHWINFO: {
		auto *hw = reinterpret_cast<struct sm_hwinfo *>(data);
		hw->buttons = 10;
		hw->iftype = 4;
		hw->type = 0;
		hw->model = 0;
		hw->hwid = 0;
		return 0;
	}
	case MOUSE_GETSTATUS:
		*reinterpret_cast<struct sm_status *>(data) = mouse_status;
		// Reset follows the copy, or the caller would get zeros. Storing button in obutton makes
		// later flags relative to this read: a button held now is flagged again once it is
		// released.
		mouse_status.flags = 0;
		mouse_status.obutton = mouse_status.button;
		mouse_status.dx = mouse_status.dy = mouse_status.dz = 0;
		return 0;
	case MOUSE_GETMODE:
		fill_mode(reinterpret_cast<struct sm_mode *>(data));
		return 0;
	case MOUSE_SETMODE: {
		int level = reinterpret_cast<struct sm_mode *>(data)->level;
		// Minus one leaves the level as it is and still succeeds. The other fields of the record
		// are ignored.
		if (level == -1)
			return 0;
		if (level != 0 && level != 1)
			return EINVAL;
		mouse_level = level;
		return 0;
	}
	case MOUSE_READSTATE:
	case MOUSE_READDATA:
		return ENODEV;
	}
	return ttyioctl(dev, cmd, data, flag, td);
}

static int clamp(int v, int lo, int hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

// Encodes the status as a packet; returns its length.
extern "C" int sysmouse_packet(const int *status_dxyz, int button, int level, u_char *buf)
{
	// Indexed by the low three button bits; a set bit in the result means a button is up. With
	// none pressed the first byte is 0x87, with MOUSE_BUTTON1DOWN alone 0x83.
	static const int butmap[8] = {7, 3, 5, 1, 6, 2, 4, 0};
	int x = clamp(status_dxyz[0], -256, 255);
	int y = -clamp(status_dxyz[1], -256, 255);
	buf[0] = (u_char)(0x80 | butmap[button & 7]);
	// Movement is split into two bytes that add up to it: x = 5 becomes 2 and 3, x = -5 becomes -3
	// and -2. The reader has to sum both. The vertical value was negated above, so its direction
	// is reversed.
	buf[1] = (u_char)(x >> 1);
	buf[2] = (u_char)(y >> 1);
	buf[3] = (u_char)(x - (x >> 1));
	buf[4] = (u_char)(y - (y >> 1));
	// Wheel movement and further buttons are dropped at level 0; at level 1 buf needs room for
	// eight bytes.
	if (level != 1)
		return 5;
	int z = clamp(status_dxyz[2], -128, 127);
	buf[5] = (u_char)((z >> 1) & 0x7f);
	buf[6] = (u_char)((z - (z >> 1)) & 0x7f);
	// Buttons from the fourth on, again with set bits for those up: none pressed gives 0x7f,
	// button mask 0x8 gives 0x7e.
	buf[7] = (u_char)((~button >> 3) & 0x7f);
	return 8;
}

extern "C" int sysmouse_event(mouse_info_t *info)
{
	int x = 0, y = 0, z = 0;
	switch (info->operation) {
	case MOUSE_ACTION:
		// Replaces the whole button mask, then falls through to pick up the movement sent with it.
		mouse_status.button = info->u.data.buttons;
		[[fallthrough]];
	case MOUSE_MOTION_EVENT:
		x = info->u.data.x;
		y = info->u.data.y;
		z = info->u.data.z;
		break;
	case MOUSE_BUTTON_EVENT:
		if (info->u.event.value > 0)
			mouse_status.button |= info->u.event.id;
		else
			mouse_status.button &= ~info->u.event.id;
		break;
	default:
		return 0;
	}
	mouse_status.dx += x;
	mouse_status.dy += y;
	mouse_status.dz += z;
	// Bits are added and stay until MOUSE_GETSTATUS clears them, so a press and release between
	// two reads still shows.
	mouse_status.flags |= (mouse_status.button ^ mouse_status.obutton) |
			      ((x || y || z) ? MOUSE_POSCHANGED : 0);
	if (mouse_status.flags == 0)
		return 0;
	struct tty *tp = sysmouse_tty;
	if (tp == nullptr || !(tp->t_state & TS_ISOPEN))
		return mouse_status.flags;
	// The packet carries this event's movement, not the totals in mouse_status, which would count
	// earlier motion twice.
	int dxyz[3] = {x, y, z};
	u_char buf[8];
	int n = sysmouse_packet(dxyz, mouse_status.button, mouse_level, buf);
	for (int i = 0; i < n; i++)
		ttyld_rint(tp, buf[i]);
	return mouse_status.flags;
}

static void sm_attach_mouse(void *)
{
	struct cdev *dev = make_dev(&sm_cdevsw, SC_MOUSE, 0, 0, 0600, "sysmouse");
	// Without a node sysmouse_tty stays null, and events are still tallied but produce no packets.
	if (dev == nullptr)
		return;
	struct tty *tp = ttyalloc();
	ttyinitmode(tp, 0, 0);
	tp->t_oproc = smstart;
	tp->t_param = smparam;
	tp->t_stop = nottystop;
	tp->t_dev = dev;
	dev->si_tty = tp;
	// Published last, when the hooks and the links between node and terminal are in place.
	sysmouse_tty = tp;
}
SYSINIT(sysmouse, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, sm_attach_mouse, nullptr);
