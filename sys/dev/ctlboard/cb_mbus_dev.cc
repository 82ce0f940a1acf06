// The "gbus" and "cmb" nodes: client slots per process, bus ownership
// across sleeps, the group-'z' commands and the I2C steering semaphore.
#include "dev/ctlboard/cb_mbus.h"

#include "dev/ctlboard/ctlboard.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" {
// Nonzero while a slot owns the bus. The address of each flag is also the sleep channel of those
// waiting for it.
uint8_t gbus_bus_busy, cmb_bus_busy, vuf_cmb_bus_busy, vuf_gbus_bus_busy;
extern struct mb_stats mb_counters[MB_COUNT];
extern volatile uint8_t *mb_regp[MB_COUNT];
extern struct lock vuf_gbus_global_lock;
}

namespace {

// One per master, allocated at the first open. The transfer buffer is shared by all slots, so it
// may be used only while holding the bus.
struct mb_table {
	struct mb_slot slots[MB_SLOTS];
	uint8_t buf[CMB_XFER_MAX];
};

struct mb_master {
	enum mb_kind kind;
	const char *node;
	uint8_t *init_done;
	uint8_t *busy;
	// Holds the owner's pid and serves as the sleep channel. Both vuf masters point at the same
	// one, so ownership taken through either node counts for both.
	int32_t *steer;
	struct mb_table *table;
	struct cdev *cdev;
};

// mb_attach indexes this by kind, so the rows must stay in the order of enum mb_kind.
mb_master masters[MB_COUNT] = {
	{MB_CB_GBUS, "gbus", &gbus_init_done, &gbus_bus_busy, &cb_iic_steer_sema, nullptr, nullptr},
	{MB_MCS_CMB, "cmb", &cmb_init_done, &cmb_bus_busy, &iic_steer_sema, nullptr, nullptr},
	{MB_VUF_CMB, "cmb", &vuf_cmb_init_done, &vuf_cmb_bus_busy, &vuf_iic_steer_sema, nullptr,
	 nullptr},
	{MB_VUF_GBUS, "gbus", &vuf_gbus_init_done, &vuf_gbus_bus_busy, &vuf_iic_steer_sema,
	 nullptr, nullptr},
};

bool is_gbus(const mb_master *m) { return m->kind == MB_CB_GBUS || m->kind == MB_VUF_GBUS; }

bool proc_alive(int32_t pid)
{
	struct proc *p = pfind(pid);
	if (p == nullptr)
		return false;
	// pfind returns the process locked; only its existence matters here, so the lock is dropped at
	// once.
	PROC_UNLOCK(p);
	return true;
}

// mb_attach stores the master in si_drv1 after creating the node.
mb_master *mb_of(struct cdev *dev) { return static_cast<mb_master *>(dev->si_drv1); }

struct mb_slot *mb_slot_of(mb_master *m, struct thread *td)
{
	if (m->table == nullptr)
		return nullptr;
	// Slots are found by process id, so all threads of a process share one set of target, register
	// and flags.
	for (auto &s : m->table->slots)
		if (s.owner == td->td_proc->p_pid)
			return &s;
	return nullptr;
}

int mb_open(struct cdev *dev, int, int, struct thread *td)
{
	mb_master *m = mb_of(dev);
	if (m == nullptr || !*m->init_done)
		return ENXIO;
	if (m->table == nullptr) {
		// M_ZERO makes every slot free, since owner 0 means free. M_NOWAIT may return null, hence
		// the check.
		m->table = static_cast<mb_table *>(
			malloc(sizeof(mb_table), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (m->table == nullptr)
			return ENOMEM;
	}
	int32_t pid = td->td_proc->p_pid;
	struct mb_slot *pick = nullptr;
	for (auto &s : m->table->slots) {
		// The vuf GBUS master takes no slot the caller already has.
		if (s.owner == 0 || (s.owner == pid && m->kind != MB_VUF_GBUS) ||
		    (s.owner != pid && !proc_alive(s.owner))) {
			// Taking over a dead owner's slot reclaims what a process left behind without a close
			// of the node.
			pick = &s;
			break;
		}
	}
	// All 20 slots are held and none can be taken over.
	if (pick == nullptr)
		return EAGAIN;
	*pick = {};
	// The slot was just cleared, so flags, target and register of an earlier owner do not carry
	// over.
	pick->owner = pid;
	return 0;
}

int mb_close(struct cdev *dev, int, int, struct thread *)
{
	mb_master *m = mb_of(dev);
	// Without D_TRACKCLOSE the kernel calls close when the last user of the node is gone, so the
	// whole table can go; the next open allocates a new one.
	if (m != nullptr && m->table != nullptr) {
		free(m->table, M_DEVBUF);
		m->table = nullptr;
	}
	return 0;
}

int mb_request_bus(mb_master *m, struct mb_slot *s)
{
	// Tested again after each wakeup, because another process may have taken the bus before this
	// one ran.
	while (*m->busy) {
		if (s->flags & MBF_NONBLOCK)
			return EAGAIN;
		// The sleep lasts at most 100 ticks; a timeout or other error is passed up and the bus is
		// not taken.
		int e = tsleep(m->busy, 75, is_gbus(m) ? "gbusreq" : "cmbreq", 100);
		if (e != 0)
			return e;
	}
	*m->busy = 1;
	s->flags |= MBF_OWNS_BUS;
	return 0;
}

int mb_release_bus(mb_master *m, struct mb_slot *s)
{
	// Refused unless this slot holds the bus, so one client cannot release another's.
	if (!(s->flags & MBF_OWNS_BUS) || !*m->busy)
		return EACCES;
	*m->busy = 0;
	s->flags &= ~MBF_OWNS_BUS;
	wakeup_one(m->busy);
	return 0;
}

// One GBUS word of the slot: at its target, or (ofs >= 0) at that byte
// offset of its slave.
int gbus_word(mb_master *m, struct mb_slot *s, int ofs, bool read, uint32_t *v, const char *name)
{
	if (m->kind == MB_CB_GBUS) {
		// Each slave has 0x800 bytes starting at 0x8000. Slave 12 at offset 0x100 gives 0xE100;
		// the space of the 13 slaves ends at 0xE800.
		uint32_t off = ofs >= 0 ? 0x8000 + s->slave * 0x800 + (uint32_t)ofs : s->target;
		// A newly opened slot has target 0 and fails here until a target has been set.
		if (off < 0x8000 || off >= 0xE800)
			return EINVAL;
		volatile uint8_t *a = mb_regp[MB_CB_GBUS] + off;
		return read ? gbus_read_word(name, a, v) : gbus_write_word(name, a, *v);
	}
	// The 13-bit target carries the device in its top two bits and the register in the lower 11:
	// 0x1234 is device 2, register 0x234.
	int dev = ofs >= 0 ? (int)s->slave : (int)((s->target >> 11) & 3);
	uint32_t reg = ofs >= 0 ? (uint32_t)ofs : s->target & 0x7FF;
	return read ? vuf_gbus_read_word(name, dev, reg, v) : vuf_gbus_write_word(name, dev, reg, *v);
}

int gbus_owned_word(mb_master *m, struct mb_slot *s, int ofs, bool read, uint32_t *v,
		    const char *name)
{
	int e = mb_request_bus(m, s);
	if (e != 0)
		return e;
	e = gbus_word(m, s, ofs, read, v, name);
	// Released whether or not the word succeeded; the caller gets the error of the transfer.
	mb_release_bus(m, s);
	return e;
}

int cmb_bytes(mb_master *m, struct mb_slot *s, struct uio *uio)
{
	// One call moves at most 128 bytes, so a request for 200 is served short with 72 left in
	// uio_resid.
	int n = uio->uio_resid < CMB_XFER_MAX ? uio->uio_resid : CMB_XFER_MAX;
	uint8_t *buf = m->table->buf;
	bool vuf = m->kind == MB_VUF_CMB;
	// The slot owner's pid goes with every byte written, for the steering check.
	int32_t pid = s->owner;
	int e = 0;
	if (uio->uio_rw == UIO_READ) {
		// Every byte is read from the same slave and register. Nothing is copied out unless all
		// reads succeed.
		for (int i = 0; i < n && e == 0; i++)
			e = vuf ? vuf_cmb_read_byte((uint8_t)s->target, (uint8_t)s->slave, &buf[i])
				: cmb_read_byte((uint8_t)s->target, (uint8_t)s->slave, &buf[i]);
		return e != 0 ? e : uiomove(buf, n, uio);
	}
	if ((e = uiomove(buf, n, uio)) != 0)
		return e;
	// Stops at the first failure; bytes before it have already gone out on the bus.
	for (int i = 0; i < n && e == 0; i++)
		e = vuf ? vuf_cmb_write_byte((uint8_t)s->target, buf[i], pid)
			: cmb_write_byte((uint8_t)s->target, buf[i], pid);
	return e;
}

int mb_rw(struct cdev *dev, struct uio *uio, int)
{
	mb_master *m = mb_of(dev);
	struct mb_slot *s = mb_slot_of(m, curthread);
	if (s == nullptr)
		return EINVAL;
	if (!is_gbus(m)) {
		// The bus is held over the whole transfer, user copy included, because the buffer is
		// shared between slots.
		int e = mb_request_bus(m, s);
		if (e != 0)
			return e;
		e = cmb_bytes(m, s, uio);
		mb_release_bus(m, s);
		return e;
	}
	// GBUS moves exactly one 32-bit word per call.
	if (uio->uio_resid != 4)
		return EINVAL;
	uint32_t v = 0;
	bool read = uio->uio_rw == UIO_READ;
	// The user copies are made before taking and after releasing the bus, so a page fault does not
	// keep others waiting. The -1 below selects the slot's own target.
	int e = read ? 0 : uiomove(&v, 4, uio);
	if (e == 0)
		e = gbus_owned_word(m, s, -1, read, &v, read ? "GBUS(RD)" : "GBUS(WR)");
	if (e == 0 && read)
		e = uiomove(&v, 4, uio);
	return e;
}

// Steering semaphore: an owner that no longer exists is taken over; a
// waiter re-tests the owner every second so an owner's exit cannot strand it.
int steer_take(mb_master *m, struct mb_slot *s, int wait)
{
	int32_t *owner = m->steer;
	// Taking it twice is harmless. This also restores the flag when the owner has reopened its
	// slot, which cleared it.
	if (*owner == s->owner) {
		s->flags |= MBF_STEER;
		return 0;
	}
	while (*owner != 0 && proc_alive(*owner)) {
		if (!wait)
			return EAGAIN;
		// The result is ignored on purpose: wakeup, timeout or error all lead back to the owner
		// test.
		tsleep(owner, 75, "iicste", hz);
	}
	*owner = s->owner;
	s->flags |= MBF_STEER;
	return 0;
}

int steer_release(mb_master *m, struct mb_slot *s)
{
	// Both the slot's flag and the recorded owner must agree before the semaphore is given up.
	if (!(s->flags & MBF_STEER) || *m->steer != s->owner)
		return EACCES;
	s->flags &= ~MBF_STEER;
	*m->steer = 0;
	wakeup_one(m->steer);
	return 0;
}

int mb_stats_out(mb_master *m, caddr_t data)
{
	// Works on a copy, so the changes below do not touch the running counters.
	struct mb_stats st = mb_counters[m->kind];
	if (m->kind == MB_CB_GBUS || m->kind == MB_VUF_GBUS)
		st.read_par_err = 0;
	st.live_slots = 0;
	// Counted at the time of the call; slots of processes that have exited are left out.
	for (auto &s : m->table->slots)
		if (s.owner != 0 && proc_alive(s.owner))
			st.live_slots++;
	// The ioctl argument holds a user address, and the 24-byte record is copied there, not back
	// through data.
	void *uaddr = *reinterpret_cast<void **>(data);
	return copyout(&st, uaddr, sizeof(st));
}

int vuf_active_bus(struct mb_slot *s, uint32_t on)
{
	volatile uint8_t *base = mb_regp[MB_VUF_CMB];
	auto rd = [&](uint32_t off) {
		return cb_regio != nullptr ? cb_regio->rd(CBM_VUF, base, off, 4)
					   : *reinterpret_cast<volatile uint32_t *>(base + off);
	};
	uint32_t v = rd(0x180);
	// Bit 4 has to be set before the bus may be switched; otherwise the request is logged and
	// refused.
	if ((v & 0x10) == 0) {
		kern_log(LOG_WARNING,
			 "CMB(SAB): process %d illegally trying to set active CMB bus while not "
			 "master\n", s->owner);
		return EPERM;
	}
	// Bit 2 is the selection and is written only when it differs: 0x10 with on set becomes 0x14,
	// while 0x14 is left alone.
	if (((v >> 2) & 1) != (on != 0 ? 1u : 0u)) {
		v ^= 0x4;
		if (cb_regio != nullptr)
			cb_regio->wr(CBM_VUF, base, 0x180, 4, v);
		else
			*reinterpret_cast<volatile uint32_t *>(base + 0x180) = v;
	}
	return 0;
}

int gbus_ioctl(mb_master *m, struct mb_slot *s, u_long cmd, uint32_t *w)
{
	bool cb = m->kind == MB_CB_GBUS;
	// These limits are the sizes of the two offset tables and must change with them.
	uint32_t nregs = cb ? 60 : 38;
	const uint16_t *offs = cb ? gbus_slave_offsets : vuf_gbus_slave_offsets;
	switch (cmd) {
	case 0x80047a02:
		if (*w >= nregs)
			return EINVAL;
		// Keeps the index; command 7a07 turns it into an offset.
		s->reg = *w;
		return 0;
	case 0x80047a03:
		if (*w > (cb ? 12u : 4u))
			return EINVAL;
		s->slave = *w;
		return 0;
	case 0x80047a04: {
		// cb callers pass the mapped address of the word. An address below the window wraps to a
		// large unsigned value and fails the upper limit. vuf callers pass the 13-bit address
		// itself.
		uint32_t t = cb ? *w - (uint32_t)(uintptr_t)mb_regp[MB_CB_GBUS] : *w;
		if (cb ? (t < 0x8000 || t >= 0xE800) : t > 0x1FFF)
			return EINVAL;
		s->target = t;
		return 0;
	}
	case 0xc0047a05:
		if (*w >= nregs)
			return EINVAL;
		// The argument is the register index on entry and the word read on return.
		return gbus_owned_word(m, s, offs[*w], true, w, "GBUS(RDBK)");
	case 0x80047a06:
		// Byte offset 0x100 is register index 8 in both tables.
		return gbus_owned_word(m, s, 0x100, false, w, "GBUS(WR GBUS CMD)");
	case 0x80047a07:
		// The index was checked when stored and is 0 in a new slot, so the lookup stays within the
		// table.
		return gbus_owned_word(m, s, offs[s->reg], false, w, "GBUS(WR REG)");
	case 0xc0047a08:
		return mb_stats_out(m, reinterpret_cast<caddr_t>(w));
	case 0x80047a09:
		return steer_take(m, s, (int)*w);
	case 0x20007a0a:
		return steer_release(m, s);
	}
	return ENODEV;
}

int cmb_ioctl(mb_master *m, struct mb_slot *s, u_long cmd, caddr_t data)
{
	switch (cmd) {
	// Numbers overlap with the GBUS node but differ in meaning: 7a04 sets a target there and
	// returns statistics here. The slave and register are stored unchecked; the byte functions
	// test them at transfer time.
	case 0x80017a02:
		s->target = *reinterpret_cast<uint8_t *>(data);
		return 0;
	case 0x80017a03:
		s->slave = *reinterpret_cast<uint8_t *>(data);
		return 0;
	case 0xc0047a04:
		return mb_stats_out(m, data);
	case 0x80047a05:
		return steer_take(m, s, *reinterpret_cast<int *>(data));
	case 0x20007a06:
		return steer_release(m, s);
	}
	// Returns bit 14 of the word at 0x188 as 0 or 1; this and the next command exist on the vuf
	// master alone.
	if (m->kind == MB_VUF_CMB && cmd == 0xc0047a64) {
		volatile uint8_t *base = mb_regp[MB_VUF_CMB];
		uint32_t v = cb_regio != nullptr ? cb_regio->rd(CBM_VUF, base, 0x188, 4)
						 : *reinterpret_cast<volatile uint32_t *>(base + 0x188);
		*reinterpret_cast<int *>(data) = (int)((v >> 14) & 1);
		return 0;
	}
	if (m->kind == MB_VUF_CMB && cmd == 0x80047a65)
		return vuf_active_bus(s, *reinterpret_cast<uint32_t *>(data));
	return ENODEV;
}

int mb_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int, struct thread *td)
{
	mb_master *m = mb_of(dev);
	struct mb_slot *s = mb_slot_of(m, td);
	// A process without a slot gets EINVAL for every command.
	if (s == nullptr)
		return EINVAL;
	if (cmd == 0x80047a01) {
		// Common to both kinds of node; it lasts until the slot is opened anew.
		s->flags |= MBF_NONBLOCK;
		return 0;
	}
	return is_gbus(m) ? gbus_ioctl(m, s, cmd, reinterpret_cast<uint32_t *>(data))
			  : cmb_ioctl(m, s, cmd, data);
}

// Static storage, because a created node keeps pointing at its switch table.
struct cdevsw mb_cdevsws[MB_COUNT];

} // namespace

extern "C" int mb_attach(enum mb_kind kind, volatile uint8_t *regp)
{
	mb_master *m = &masters[kind];
	if (regp == nullptr) {
		if (kind == MB_CB_GBUS)
			kern_log(LOG_ERR, "GBUS driver depends on CB FPGA driver, cannot attach\n");
		return ENXIO;
	}
	// The base is stored before init_done is raised, since that flag is what lets opens through.
	mb_regp[kind] = regp;
	*m->busy = 0;
	*m->init_done = 1;
	if (kind == MB_VUF_GBUS)
		lockinit(&vuf_gbus_global_lock, 84, "vuf_gbus_global_lock", hz, 0);
	// At most one board is in a system; a second master of a name keeps
	// its kernel functions but no node.
	for (auto &o : masters)
		if (&o != m && o.cdev != nullptr && strcmp(o.node, m->node) == 0)
			return EEXIST;
	struct cdevsw &c = mb_cdevsws[kind];
	c.d_version = D_VERSION;
	// The entry points run under Giant, which sleeping releases. Testing and setting the busy flag
	// or the semaphore therefore needs no other lock, as long as no sleep comes between.
	c.d_flags = D_NEEDGIANT;
	c.d_name = m->node;
	c.d_open = mb_open;
	c.d_close = mb_close;
	c.d_read = mb_rw;
	c.d_write = mb_rw;
	c.d_ioctl = mb_ioctl;
	m->cdev = make_dev(&c, 0, 0, 0, 0600, "%s", m->node);
	// mb_open answers ENXIO while this pointer is still null.
	if (m->cdev != nullptr)
		m->cdev->si_drv1 = m;
	return 0;
}

extern "C" int vuf_get_iic_steer(struct mb_slot *slot, int wait)
{
	// Kernel callers bring their own slot, whose owner must be filled in first. They compete with
	// processes for the semaphore shared by both vuf nodes.
	return steer_take(&masters[MB_VUF_CMB], slot, wait);
}

extern "C" int vuf_rel_iic_steer(struct mb_slot *slot)
{
	return steer_release(&masters[MB_VUF_CMB], slot);
}

// The masters as devices of their boards: each board adds its children
// where it used to set its masters up, and the children take the board's
// register window.
namespace {

// A master whose node name another board's master holds still serves
// its kernel functions: attached, without a node.
int mb_child_attach(enum mb_kind kind, volatile uint8_t *regp)
{
	int error = mb_attach(kind, regp);
	// Other errors, such as ENXIO for a missing window, still fail the attach.
	return error == EEXIST ? 0 : error;
}

// The vuf board hands its FPGA register base to its children as
// instance variable 0.
volatile uint8_t *vuf_regs_of(device_t dev)
{
	uintptr_t v = 0;
	// A parent that does not supply the variable gives null, which the caller reports as ENXIO.
	if (BUS_READ_IVAR(device_get_parent(dev), dev, 0, &v) != 0)
		return nullptr;
	return reinterpret_cast<volatile uint8_t *>(v);
}

int gbus_probe(device_t dev)
{
	device_set_desc(dev, "Corvane GBUS");
	return 0;
}

int gbus_attach(device_t)
{
	// A null window is passed through; mb_attach logs it and fails.
	return mb_child_attach(MB_CB_GBUS, static_cast<volatile uint8_t *>(cb_get_regp()));
}

int cmb_probe(device_t dev)
{
	device_set_desc(dev, "Corvane Chassis Management Bus");
	return 0;
}

int cmb_attach(device_t)
{
	return mb_child_attach(MB_MCS_CMB, static_cast<volatile uint8_t *>(mcs_get_regp()));
}

int vuf_child_attach(device_t dev, enum mb_kind kind)
{
	volatile uint8_t *regp = vuf_regs_of(dev);
	if (regp == nullptr) {
		device_printf(dev, "GBUS driver depends on VUF FPGA driver, cannot attach\n");
		return ENXIO;
	}
	return mb_child_attach(kind, regp);
}

int vuf_cmb_attach(device_t dev) { return vuf_child_attach(dev, MB_VUF_CMB); }

int vuf_gbus_probe(device_t dev)
{
	device_set_desc(dev, "Corvane Generic Bus");
	return 0;
}

int vuf_gbus_attach(device_t dev) { return vuf_child_attach(dev, MB_VUF_GBUS); }

kobj_method_t gbus_methods[] = {KOBJMETHOD(device_probe, gbus_probe),
				KOBJMETHOD(device_attach, gbus_attach), {nullptr, nullptr}};
kobj_method_t cmb_methods[] = {KOBJMETHOD(device_probe, cmb_probe),
			       KOBJMETHOD(device_attach, cmb_attach), {nullptr, nullptr}};
// Shares the probe with the mcs child; only the attach differs, as the window comes from the
// parent.
kobj_method_t vuf_cmb_methods[] = {KOBJMETHOD(device_probe, cmb_probe),
				   KOBJMETHOD(device_attach, vuf_cmb_attach), {nullptr, nullptr}};
kobj_method_t vuf_gbus_methods[] = {KOBJMETHOD(device_probe, vuf_gbus_probe),
				    KOBJMETHOD(device_attach, vuf_gbus_attach), {nullptr, nullptr}};
// The masters keep their state in static storage: no soft state.
struct kobj_class gbus_driver = {"gbus", gbus_methods, 0, nullptr, 0, nullptr};
struct kobj_class cmb_driver = {"cmb", cmb_methods, 0, nullptr, 0, nullptr};
// Same driver name as the mcs one; the parent bus in the registrations below decides which class
// is used.
struct kobj_class vuf_cmb_driver = {"cmb", vuf_cmb_methods, 0, nullptr, 0, nullptr};
struct kobj_class vuf_gbus_driver = {"gbus", vuf_gbus_methods, 0, nullptr, 0, nullptr};
devclass_t gbus_devclass, cmb_devclass, vuf_cmb_devclass, vuf_gbus_devclass;

} // namespace

// The second argument is the parent: this driver attaches to gbus children of cb devices.
DRIVER_MODULE(gbus, cb, gbus_driver, gbus_devclass, nullptr, nullptr);
DRIVER_MODULE(cmb, mcs, cmb_driver, cmb_devclass, nullptr, nullptr);
MODULE_DEPEND(cmb, mcs, 1, 1, 1);
DRIVER_MODULE(cmb, vuf, vuf_cmb_driver, vuf_cmb_devclass, nullptr, nullptr);
// The dependency makes sure the vuf module is present before its child driver is loaded.
MODULE_DEPEND(cmb, vuf, 1, 1, 1);
DRIVER_MODULE(gbus, vuf, vuf_gbus_driver, vuf_gbus_devclass, nullptr, nullptr);
MODULE_DEPEND(gbus, vuf, 1, 1, 1);
