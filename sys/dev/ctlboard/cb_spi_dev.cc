// The "spi" node: eight client slots, one 8-byte transfer buffer, and the
// owner words that keep the bus (and a multi-transfer hold) across sleeps.
#include "dev/ctlboard/cb_ports.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

// The port's state: the board's register map and routines (set by the
// board's attach), the owner words and the counters the routines keep.
extern "C" {
uint32_t spi_regs[SPI_NREGS];
uint8_t spi_init_done;
spi_xfer_fn *spi_device_read, *spi_device_write;
int32_t spi_bus_busy, multi_acc_sema;
uint32_t spi_reads, spi_writes, spi_busy_loop_max, spi_busy_loop_err, spi_tgt_ack_poll_max,
	spi_tgt_ack_poll_timeouts;
}

namespace {

struct spi_table {
	struct spi_slot slots[SPI_SLOTS];
	uint8_t buf[SPI_XFER_MAX];
} *spi_sc_head;
static_assert(sizeof(spi_table) == 72, "eight slots then the transfer buffer");

bool alive(int32_t pid) { return pid != 0 && pid_exists(pid); }

struct spi_slot *spi_get_scp(struct proc *p)
{
	if (spi_sc_head == nullptr)
		return nullptr;
	for (auto &s : spi_sc_head->slots)
		if (s.owner == p->p_pid)
			return &s;
	return nullptr;
}

// Frees the table and forgets every owner (no slot can own anything then).
void spi_forget(void)
{
	free(spi_sc_head, M_DEVBUF);
	spi_sc_head = nullptr;
	spi_bus_busy = 0;
	multi_acc_sema = 0;
	wakeup(&spi_bus_busy);
	wakeup(&multi_acc_sema);
}

int spi_open(struct cdev *, int, int, struct thread *td)
{
	if (!spi_init_done)
		return ENXIO;
	if (spi_sc_head == nullptr &&
	    (spi_sc_head = static_cast<spi_table *>(
		     malloc(sizeof(spi_table), M_DEVBUF, M_NOWAIT | M_ZERO))) == nullptr)
		return ENOMEM;
	for (auto &s : spi_sc_head->slots)
		if (s.owner == 0 || !alive(s.owner)) {
			s = {};
			s.owner = td->td_proc->p_pid;
			return 0;
		}
	return EAGAIN;
}

int spi_close(struct cdev *, int, int, struct thread *)
{
	if (spi_sc_head != nullptr)
		spi_forget();
	return 0;
}

int spi_read(struct cdev *, struct uio *uio, int)
{
	struct spi_slot *s = spi_get_scp(curthread->td_proc);
	if (s == nullptr)
		return EINVAL;
	if (spi_device_read == nullptr)
		return ENXIO;
	int e = spi_request_bus(s);
	if (e != 0)
		return e;
	int n = uio->uio_resid < SPI_XFER_MAX ? (int)uio->uio_resid : SPI_XFER_MAX;
	e = spi_device_read(spi_regs, s, n);
	// Copied out before the bus goes: the buffer is shared.
	if (e == 0)
		e = uiomove(spi_sc_head->buf, n, uio);
	spi_release_bus(s);
	return e;
}

int spi_write(struct cdev *, struct uio *uio, int)
{
	struct spi_slot *s = spi_get_scp(curthread->td_proc);
	if (s == nullptr)
		return EINVAL;
	if (uio->uio_resid > SPI_XFER_MAX)
		return EINVAL;
	if (spi_device_write == nullptr)
		return ENXIO;
	int e = spi_request_bus(s);
	if (e != 0)
		return e;
	int n = (int)uio->uio_resid;
	e = uiomove(spi_sc_head->buf, n, uio);
	if (e == 0)
		e = spi_device_write(spi_regs, s, n);
	spi_release_bus(s);
	return e;
}

int spi_multi_take(struct spi_slot *s, int wait)
{
	if (multi_acc_sema == s->owner)
		return 0;
	while (alive(multi_acc_sema)) {
		if (!wait)
			return EAGAIN;
		int e = tsleep(&multi_acc_sema, 75, "spimas", 0);
		if (e != 0)
			return e;
	}
	multi_acc_sema = s->owner;
	s->flags |= SPI_F_MULTI;
	return 0;
}

// Bus requesters and multi-access takers sleep on the same word: wake
// them all, each checks again.
int spi_multi_release(struct spi_slot *s)
{
	if (!(s->flags & SPI_F_MULTI))
		return EACCES;
	s->flags &= ~SPI_F_MULTI;
	multi_acc_sema = 0;
	wakeup(&multi_acc_sema);
	return 0;
}

int spi_stats_out(caddr_t data)
{
	struct spi_stats st = {spi_reads,		 spi_writes,
			       spi_busy_loop_max,	 spi_busy_loop_err,
			       spi_tgt_ack_poll_max,	 spi_tgt_ack_poll_timeouts,
			       0};
	for (auto &s : spi_sc_head->slots)
		if (alive(s.owner))
			st.clients++;
	return copyout(&st, *reinterpret_cast<void **>(data), sizeof(st));
}

int spi_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td)
{
	struct spi_slot *s = spi_get_scp(td->td_proc);
	if (s == nullptr)
		return EINVAL;
	auto v = [data] { return *reinterpret_cast<uint32_t *>(data); };
	switch (cmd) {
	case 0x80047A01:
		s->flags |= SPI_F_NONBLOCK;
		return 0;
	case 0x80047A02:
		s->chip = (uint8_t)(v() >> 16);
		s->page = (uint8_t)(v() >> 8);
		s->addr = (uint8_t)v();
		return 0;
	case 0xC0047A03: return spi_stats_out(data);
	case 0x80047A04: return spi_multi_take(s, (int)v());
	case 0x20007A05: return spi_multi_release(s);
	case 0x80047A06:
	case 0xC0027A07:
		// No board has the raw command, address and data registers.
		return spi_regs[SPI_RAW_CMD] == 0 ? ENXIO : ENODEV;
	}
	return ENODEV;
}

struct cdevsw spi_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "spi";
	c.d_open = spi_open;
	c.d_close = spi_close;
	c.d_read = spi_read;
	c.d_write = spi_write;
	c.d_ioctl = spi_ioctl;
	return c;
}();

struct cdev *spi_cdev;

// Drops an owner whose process is gone; true when the word is still held
// by someone other than pid.
bool held_by_other(int32_t *word, int32_t pid)
{
	if (*word == 0 || *word == pid)
		return false;
	if (!alive(*word)) {
		*word = 0;
		return false;
	}
	return true;
}

} // namespace

extern "C" {

uint8_t *spi_xfer_buf(void) { return spi_sc_head->buf; }

int spi_node_attach(void)
{
	if (spi_sc_head != nullptr)
		spi_forget();
	multi_acc_sema = 0;
	spi_bus_busy = 0;
	spi_init_done = 1;
	if (spi_cdev == nullptr)
		spi_cdev = make_dev(&spi_cdevsw, 0, 0, 0, 0600, "spi");
	return 0;
}

int spi_request_bus(struct spi_slot *s)
{
	for (;;) {
		int32_t *word;
		int ticks;
		if (held_by_other(&multi_acc_sema, s->owner)) {
			word = &multi_acc_sema;
			ticks = 1000;
		} else if (held_by_other(&spi_bus_busy, s->owner)) {
			word = &spi_bus_busy;
			ticks = 100;
		} else {
			break;
		}
		if (s->flags & SPI_F_NONBLOCK)
			return EAGAIN;
		int e = tsleep(word, 75, "spireq", ticks);
		if (e != 0)
			return e;
	}
	spi_bus_busy = s->owner;
	s->flags |= SPI_F_OWNS_BUS;
	return 0;
}

int spi_release_bus(struct spi_slot *s)
{
	if (!(s->flags & SPI_F_OWNS_BUS) || spi_bus_busy == 0)
		return EACCES;
	s->flags &= ~SPI_F_OWNS_BUS;
	spi_bus_busy = 0;
	wakeup_one(&spi_bus_busy);
	return 0;
}

} // extern "C"
