// The board-independent I2C layer: the operations every kernel caller
// uses, one ownership flag for all users, and the "iic" node (one client
// slot per process, one shared transfer buffer).
#include "dev/ctlboard/iic.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" {
// Callers reach the controller through these four pointers, so another engine can be put in by
// replacing them as a set; the PCF8584 serves until then.
void (*iic_ctlr_init)(void) = pcf8584_ctlr_init;
void (*iicbus_reset)(void) = pcf8584_ctlr_reset;
iic_xfer_fn *iicbus_read = pcf8584bus_read;
iic_xfer_fn *iicbus_write = pcf8584bus_write;
uint8_t (*iic_hw_read_vect)(int reg);
void (*iic_hw_write_vect)(int reg, uint8_t val);
void (*iic_hw_group_select_vect)(int group);
int32_t iic_hw_delay_usec;
// Nonzero while someone owns the bus. Its address is also the channel on which iic_request_bus
// sleeps.
int32_t iic_busy;
uint8_t current_group;
struct bus_stats iic_stats;
iic_ext_fn *iic_ds2502_vect, *iic_ds2432_vect;
}

namespace {

// Allocated at the first open and freed by iic_attach. All clients share buf, so it must be
// touched only while holding the bus.
struct iic_table {
	struct iic_slot slots[IIC_SLOTS];
	uint8_t buf[IIC_XFER_MAX];
} *iic_sc_head;

// pfind returns the process locked, hence the unlock before answering.
bool alive(int32_t pid)
{
	struct proc *p = pfind(pid);
	if (p != nullptr)
		PROC_UNLOCK(p);
	return p != nullptr;
}

int iic_open(struct cdev *, int, int, struct thread *td)
{
	if (iic_sc_head == nullptr &&
	    (iic_sc_head = static_cast<iic_table *>(
		     malloc(sizeof(iic_table), M_DEVBUF, M_NOWAIT | M_ZERO))) == nullptr)
		return ENOMEM;
	int32_t pid = td->td_proc->p_pid;
	// Takes the first slot that is free, already the caller's, or left behind by a dead process.
	// When live processes hold all 20, the open fails with EAGAIN.
	for (auto &s : iic_sc_head->slots)
		if (s.owner == 0 || s.owner == pid || !alive(s.owner)) {
			s.owner = pid;
			s.flags = 0;
			s.group = 0;
			s.device = 0;
			return 0;
		}
	return EAGAIN;
}

int iic_close(struct cdev *, int, int, struct thread *td)
{
	struct iic_slot *s = iic_get_scp(td->td_proc);
	if (s != nullptr)
		*s = {};
	return 0;
}

size_t clip(ssize_t want, size_t cap) { return want < (ssize_t)cap ? (size_t)want : cap; }

// The register-pointer write before a read; false when none is due.
bool pointer_write(struct iic_slot *s, uint8_t fileoff, int *e)
{
	uint8_t *b = iic_sc_head->buf;
	// An offset set by ioctl serves one transfer and wins over the other modes. Raw mode sends
	// nothing unless a restart was asked for, and *e is then left alone. Otherwise the low byte of
	// the file offset becomes the register pointer.
	if (s->flags & IIC_F_OFFSET) {
		b[0] = s->offset;
		s->flags &= ~IIC_F_OFFSET;
		*e = iicbus_write(s->group, s->device, 1, b, 0);
	} else if (s->flags & IIC_F_RAW) {
		if (!(s->flags & IIC_F_RSTART))
			return false;
		b[0] = s->offset;
		*e = iicbus_write(s->group, s->device, 1, b, s->flags);
	} else {
		b[0] = fileoff;
		*e = iicbus_write(s->group, s->device, 1, b, (s->flags & IIC_F_SLOW) ? s->flags : 0);
	}
	return true;
}

int iic_read(struct cdev *, struct uio *uio, int)
{
	struct iic_slot *s = iic_get_scp(curthread->td_proc);
	if (s == nullptr)
		return EINVAL;
	size_t n = clip(uio->uio_resid, IIC_XFER_MAX);
	int e = iic_request_bus(s);
	if (e != 0)
		return e;
	// If no pointer was due, the data read goes ahead; if one was sent and failed, the read is
	// skipped and its error is kept.
	if (!pointer_write(s, (uint8_t)uio->uio_offset, &e) || e == 0)
		e = iicbus_read(s->group, s->device, n, iic_sc_head->buf, s->flags);
	// Both flags last for a single read.
	s->flags &= ~(IIC_F_RSTART | IIC_F_SLOW);
	// Copied out before the bus is released, since the next owner may overwrite buf.
	if (e == 0)
		e = uiomove(iic_sc_head->buf, n, uio);
	iic_release_bus(s);
	return e;
}

int iic_write(struct cdev *, struct uio *uio, int)
{
	struct iic_slot *s = iic_get_scp(curthread->td_proc);
	if (s == nullptr)
		return EINVAL;
	// One byte is held back for the register number: a request of 600 bytes gives n = 511, so at
	// most 512 go into buf.
	size_t n = clip(uio->uio_resid, IIC_XFER_MAX - 1);
	int e = iic_request_bus(s);
	if (e != 0)
		return e;
	uint8_t *b = iic_sc_head->buf;
	// Counts the register bytes ahead of the data: 1, or 0 in raw mode with no offset pending.
	// Offset 0x10 with three data bytes makes a four-byte bus write, 0x10 first.
	size_t pre = 0;
	if (s->flags & IIC_F_OFFSET) {
		b[pre++] = s->offset;
		s->flags &= ~IIC_F_OFFSET;
	} else if (!(s->flags & IIC_F_RAW)) {
		b[pre++] = (uint8_t)uio->uio_offset;
	}
	e = uiomove(b + pre, n, uio);
	if (e == 0)
		e = iicbus_write(s->group, s->device, pre + n, b, 0);
	iic_release_bus(s);
	return e;
}

int iic_stats_out(caddr_t data)
{
	// Recounted on each request, leaving out slots whose process has died. The table exists here
	// because iic_ioctl has already found the caller's slot in it.
	iic_stats.clients = 0;
	for (auto &s : iic_sc_head->slots)
		if (s.owner != 0 && alive(s.owner))
			iic_stats.clients++;
	// data holds the user's pointer, not the structure, so the result needs a copyout of its own.
	return copyout(&iic_stats, *reinterpret_cast<void **>(data), sizeof(iic_stats));
}

int ext(iic_ext_fn *fn, struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td)
{
	return fn != nullptr ? fn(dev, cmd, data, fflag, td) : 0;
}

int iic_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td)
{
	struct iic_slot *s = iic_get_scp(td->td_proc);
	if (s == nullptr)
		return EINVAL;
	int iv = *reinterpret_cast<int *>(data);
	uint8_t bv = *reinterpret_cast<uint8_t *>(data);
	auto set = [&](uint32_t bit, bool on) { s->flags = on ? s->flags | bit : s->flags & ~bit; };
	// The whole command word has to be compared: two commands end in 7a08 and differ in the upper
	// half.
	switch (cmd) {
	case 0x80047a01: set(IIC_F_NONBLOCK, iv != 0); return 0;
	case 0x80017a02: s->device = bv; return 0;
	case 0x80047a03: set(IIC_F_RAW, iv != 0); return 0;
	case 0x80047a04:
		s->offset = (uint8_t)iv;
		s->flags |= IIC_F_OFFSET;
		return 0;
	case 0xc0047a05: return iic_stats_out(data);
	case 0x80017a06: s->group = bv; return 0;
	case 0xc0047a07:
	case 0xc0047a08: return ext(iic_ds2502_vect, dev, cmd, data, fflag, td);
	case 0xc01c7a08: return ext(iic_ds2432_vect, dev, cmd, data, fflag, td);
	case 0xc0047a0c: iicbus_reset(); return 0;
	// Without a pending IIC_F_OFFSET, pointer_write uses this offset just in raw mode.
	case 0xc0047a0d:
		s->offset = (uint8_t)iv;
		s->flags |= IIC_F_RSTART;
		return 0;
	case 0xc0047a10: s->flags |= IIC_F_SLOW; return 0;
	}
	return ENODEV;
}

struct cdevsw iic_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	// Giant is held around these entry points, so two of them cannot interleave between testing
	// and setting iic_busy; tsleep gives it up while waiting.
	c.d_flags = D_NEEDGIANT;
	c.d_name = "iic";
	c.d_open = iic_open;
	c.d_close = iic_close;
	c.d_read = iic_read;
	c.d_write = iic_write;
	c.d_ioctl = iic_ioctl;
	return c;
}();

// Kernel callers are refused at once when the bus is taken; unlike iic_request_bus, this does not
// sleep.
int kern_take(void)
{
	if (iic_busy)
		return EAGAIN;
	iic_busy = 1;
	return 0;
}

int kern_give(void)
{
	if (!iic_busy)
		return EACCES;
	iic_busy = 0;
	wakeup_one(&iic_busy);
	return 0;
}

} // namespace

// A kernel that meets several boards attaches again: one node, and the
// old clients' slots go with the old controller.
extern "C" int iic_attach(void)
{
	static struct cdev *node;
	iic_ctlr_init();
	iic_busy = 0;
	// Freeing null is fine on the first attach. Once the table is gone iic_get_scp finds no slot,
	// so old descriptors get EINVAL until the node is opened again.
	free(iic_sc_head, M_DEVBUF);
	iic_sc_head = nullptr;
	if (node == nullptr)
		node = make_dev(&iic_cdevsw, 0, 0, 0, 0600, "iic");
	return 0;
}

extern "C" struct iic_slot *iic_get_scp(struct proc *p)
{
	if (iic_sc_head == nullptr)
		return nullptr;
	for (auto &s : iic_sc_head->slots)
		if (s.owner == p->p_pid)
			return &s;
	return nullptr;
}

extern "C" int iic_request_bus(struct iic_slot *s)
{
	// Tested again after each wakeup, as another caller may have taken the bus first. Two seconds
	// without a wakeup end the wait with the error from tsleep.
	while (iic_busy) {
		if (s->flags & IIC_F_NONBLOCK)
			return EAGAIN;
		int e = tsleep(&iic_busy, 75, "iicreq", 2 * hz);
		if (e != 0)
			return e;
	}
	iic_busy = 1;
	s->flags |= IIC_F_OWNS_BUS;
	return 0;
}

extern "C" int iic_release_bus(struct iic_slot *s)
{
	// Refused unless this slot took the bus, so one client cannot drop another's hold.
	if (!(s->flags & IIC_F_OWNS_BUS) || !iic_busy)
		return EACCES;
	iic_busy = 0;
	s->flags &= ~IIC_F_OWNS_BUS;
	wakeup_one(&iic_busy);
	return 0;
}

// buf[0] is reserved for the register pointer; the data is in buf[1..count].
extern "C" int iic_sys_write(unsigned group, unsigned device, uint8_t offset, size_t count, uint8_t *buf)
{
	int e = kern_take();
	if (e != 0)
		return e;
	buf[0] = offset;
	// A count of 4 sends 5 bytes, the pointer in front. Data past 511 bytes is cut off without an
	// error.
	e = iicbus_write(group, device, (count < IIC_XFER_MAX - 1 ? count : IIC_XFER_MAX - 1) + 1, buf, 0);
	kern_give();
	return e;
}

extern "C" int iic_sys_read(unsigned group, unsigned device, uint8_t offset, size_t count, uint8_t *buf)
{
	int e = kern_take();
	if (e != 0)
		return e;
	uint8_t ptr = offset;
	// Ownership is kept across both transfers, so no other user of the flag can move the device's
	// register pointer in between.
	e = iicbus_write(group, device, 1, &ptr, 0);
	if (e == 0)
		e = iicbus_read(group, device, count < IIC_XFER_MAX ? count : IIC_XFER_MAX, buf, 0);
	kern_give();
	return e;
}
