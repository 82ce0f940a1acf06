// The controller-independent SMBus layer: the entry points every kernel
// caller uses, and the "smb" node (one client slot per process).
#include "dev/ctlboard/smb.h"

#include "dev/qvthost/qvt_product.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" {
smb_xfer_fn *smb_ctlr_read_vec = piix_smb_ctlr_read;
smb_xfer_fn *smb_ctlr_write_vec = piix_smb_ctlr_write;
smb_stats_fn *smb_ctlr_get_stats_vec = piix_smb_ctlr_get_stats;
void (*smb_hw_channel_close_vector)(void);
int (*smb_ds2432_vect)(struct cdev *dev, u_long cmd, caddr_t arg, int flags, struct thread *td);
int smb_busy;
uint8_t smb_devsw_installed;
}

namespace {

struct smb_table {
	struct smb_slot slots[SMB_SLOTS];
	uint8_t buf[SMB_XFER_MAX];
} *smb_sc_head;

bool alive(int32_t pid)
{
	struct proc *p = pfind(pid);
	if (p != nullptr)
		PROC_UNLOCK(p);
	return p != nullptr;
}

int smb_open(struct cdev *, int, int, struct thread *td)
{
	if (smb_sc_head == nullptr &&
	    (smb_sc_head = static_cast<smb_table *>(
		     malloc(sizeof(smb_table), M_DEVBUF, M_NOWAIT | M_ZERO))) == nullptr)
		return ENOMEM;
	int32_t pid = td->td_proc->p_pid;
	for (auto &s : smb_sc_head->slots)
		if (s.owner == 0 || s.owner == pid || !alive(s.owner)) {
			s.owner = pid;
			s.flags = 0;
			s.addr = 0;
			s.group = SMB_GROUP_NONE;
			return 0;
		}
	return EAGAIN;
}

int smb_close(struct cdev *, int, int, struct thread *td)
{
	struct smb_slot *s = smb_get_scp(td->td_proc);
	if (s != nullptr)
		s->owner = 0;
	return 0;
}

// One transfer with the platform's single recovery attempt.
int smb_xfer(struct smb_slot *s, int off, int len, bool read)
{
	uint8_t *buf = smb_sc_head->buf;
	int e = read ? smb_ctlr_read(s->addr, off, s->flags, len, buf)
		     : smb_ctlr_write(s->addr, off, s->flags, len, buf);
	if (e == 0)
		return 0;
	bool quiet = s->flags & SMB_F_QUIET;
	if (smb_hw_error_recovery_vector != nullptr) {
		struct qvt_smb_bus bus = {s->addr, s->flags};
		int r = smb_hw_error_recovery_vector(&bus, off, len, buf, read ? 1 : 0);
		if (r == 0) {
			if (!quiet)
				kern_log(LOG_INFO, read ? "Successfully completed SMB read after bus recovery\n"
							: "Successfully completed SMB write after bus recovery\n");
			return 0;
		}
		e = r;
	}
	if (!quiet)
		kern_log(LOG_ERR,
			 read ? "SMB read failed addr 0x%x, off 0x%x, group 0x%x, flags 0x%x, len 0x%x\n"
			      : "SMB write failed addr 0x%x, off 0x%x, group 0x%x, flags 0x%x, len 0x%x\n",
			 s->addr, off, s->group, s->flags, len);
	return e;
}

void smb_done(struct smb_slot *s)
{
	s->flags &= ~SMB_F_CMD;
	if (smb_hw_channel_close_vector != nullptr)
		smb_hw_channel_close_vector();
	smb_release_bus(s);
}

int smb_rw(struct cdev *, struct uio *uio, int)
{
	struct smb_slot *s = smb_get_scp(curthread->td_proc);
	if (s == nullptr)
		return EINVAL;
	int e = smb_request_bus(s);
	if (e != 0)
		return e;
	if (smb_hw_group_select_vector != nullptr && s->group != SMB_GROUP_NONE &&
	    (e = smb_hw_group_select_vector(s->group)) != 0) {
		s->flags &= ~SMB_F_CMD;
		smb_release_bus(s);
		return e;
	}
	int off = (s->flags & SMB_F_CMD) ? s->offset : (int)(uio->uio_offset & 0xFF);
	int len = uio->uio_resid < SMB_XFER_MAX ? uio->uio_resid : SMB_XFER_MAX;
	bool read = uio->uio_rw == UIO_READ;
	if (!read && (e = uiomove(smb_sc_head->buf, len, uio)) != 0) {
		s->flags &= ~SMB_F_CMD;
		smb_release_bus(s);
		return e;
	}
	e = smb_xfer(s, off, len, read);
	if (e == 0 && read) {
		s->flags &= ~SMB_F_CMD;
		e = uiomove(smb_sc_head->buf, len, uio);
	}
	smb_done(s);
	return e;
}

int smb_stats_out(caddr_t data)
{
	struct bus_stats st = {};
	int e = smb_ctlr_get_stats(&st);
	if (e != 0)
		return e;
	for (auto &s : smb_sc_head->slots)
		if (s.owner != 0 && alive(s.owner))
			st.clients++;
	return copyout(&st, *reinterpret_cast<void **>(data), sizeof(st));
}

int smb_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td)
{
	struct smb_slot *s = smb_get_scp(td->td_proc);
	if (s == nullptr)
		return EINVAL;
	int iv = *reinterpret_cast<int *>(data);
	uint8_t bv = *reinterpret_cast<uint8_t *>(data);
	auto set = [&](uint8_t bit, bool on) { s->flags = on ? s->flags | bit : s->flags & ~bit; };
	switch (cmd) {
	case 0x80047a01:
		set(SMB_F_NONBLOCK, iv != 0);
		return 0;
	case 0x80017a02:
		s->addr = bv;
		return 0;
	case 0x80047a03:
		set(SMB_F_BYTE, iv != 0);
		return 0;
	case 0x80047a04:
		s->offset = (uint8_t)iv;
		s->flags |= SMB_F_CMD;
		return 0;
	case 0xc0047a05:
		return smb_stats_out(data);
	case 0x80017a06:
		s->group = bv;
		return 0;
	case 0x80017a09:
		set(SMB_F_QUIET, bv != 0);
		return 0;
	case 0xc01c7a08:
		return smb_ds2432_vect != nullptr ? smb_ds2432_vect(dev, cmd, data, fflag, td) : 0;
	}
	return ENODEV;
}

struct cdevsw smb_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "smb";
	c.d_open = smb_open;
	c.d_close = smb_close;
	c.d_read = smb_rw;
	c.d_write = smb_rw;
	c.d_ioctl = smb_ioctl;
	return c;
}();

} // namespace

// The entry points are functions that call the controller in charge, so
// callers bound to them by name follow a later controller's attach.
extern "C" int smb_ctlr_read(int addr, int offset, int flags, int len, uint8_t *buf)
{
	return smb_ctlr_read_vec(addr, offset, flags, len, buf);
}

extern "C" int smb_ctlr_write(int addr, int offset, int flags, int len, uint8_t *buf)
{
	return smb_ctlr_write_vec(addr, offset, flags, len, buf);
}

extern "C" int smb_ctlr_get_stats(struct bus_stats *st) { return smb_ctlr_get_stats_vec(st); }

extern "C" void smb_drvinit(void)
{
	if (smb_devsw_installed)
		return;
	make_dev(&smb_cdevsw, 0, 0, 0, 0600, "smb");
	smb_devsw_installed = 1;
}

extern "C" struct smb_slot *smb_get_scp(struct proc *p)
{
	if (smb_sc_head == nullptr)
		return nullptr;
	for (auto &s : smb_sc_head->slots)
		if (s.owner == p->p_pid)
			return &s;
	return nullptr;
}

extern "C" int smb_request_bus(struct smb_slot *s)
{
	while (smb_busy) {
		if (s->flags & SMB_F_NONBLOCK)
			return EAGAIN;
		int e = tsleep(&smb_busy, 75, "smbreq", 2 * hz);
		if (e != 0)
			return e;
	}
	smb_busy = 1;
	s->flags |= SMB_F_OWNS_BUS;
	return 0;
}

extern "C" int smb_release_bus(struct smb_slot *s)
{
	if (!(s->flags & SMB_F_OWNS_BUS) || !smb_busy)
		return EACCES;
	smb_busy = 0;
	s->flags &= ~SMB_F_OWNS_BUS;
	wakeup_one(&smb_busy);
	return 0;
}

extern "C" int smb_request_bus_kern(void)
{
	while (smb_busy) {
		int e = tsleep(&smb_busy, 75, "smbreq", 2 * hz);
		if (e != 0)
			return e;
	}
	smb_busy = 1;
	return 0;
}

extern "C" int smb_release_bus_kern(void)
{
	if (!smb_busy)
		return EACCES;
	smb_busy = 0;
	wakeup_one(&smb_busy);
	return 0;
}
