// The "sglink" node (link chips' own registers, link types, read modes,
// statistics and the PCI Express capture) and the "vsc" node (4-bit
// registers of the VSC devices behind a link).
#include "dev/ctlboard/cb_sglink.h"

#include "dev/ctlboard/cb_mbus.h"
#include "dev/ctlboard/ctlboard.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Product types whose chassis carry the VSC devices.
#ifndef OVB_VSC_PRODUCT_TYPES
#define OVB_VSC_PRODUCT_TYPES 21, 34
#endif

namespace {

// One client of the node, found by process id. An owner of 0 marks a free slot.
struct sg_slot {
	int32_t owner;
	uint8_t flags; // bit 0 owns the bus, bit 1 non-blocking
	uint32_t addr; // last local address
	uint32_t link; // last link
};
constexpr int SG_SLOTS = 20;
constexpr uint8_t SGF_OWNS = 1, SGF_NONBLOCK = 2;

// Allocated by the first open and freed on close; a null sg_tbl means that no client has a slot.
struct sg_table {
	sg_slot slots[SG_SLOTS];
	uint32_t xfer;
};
sg_table *sg_tbl;
struct cdev *sg_cdev, *vsc_cdev;

bool proc_alive(int32_t pid)
{
	// pfind returns the process locked, so the lock has to be dropped before returning.
	struct proc *p = pfind(pid);
	if (p == nullptr)
		return false;
	PROC_UNLOCK(p);
	return true;
}

int sg_open(struct cdev *, int, int, struct thread *td)
{
	if (!ovb_sglink_init_done)
		return ENXIO;
	if (sg_tbl == nullptr) {
		sg_tbl = static_cast<sg_table *>(malloc(sizeof(sg_table), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (sg_tbl == nullptr)
			return ENOMEM;
	}
	int32_t pid = td->td_proc->p_pid;
	// Takes the first slot that is free, already this process's, or left by a process that has
	// exited. The slot is reset, so a reopen also drops the non-blocking flag. EAGAIN means all 20
	// belong to other live processes.
	for (auto &s : sg_tbl->slots)
		if (s.owner == 0 || s.owner == pid || !proc_alive(s.owner)) {
			s = {};
			s.owner = pid;
			return 0;
		}
	return EAGAIN;
}

int sg_close(struct cdev *, int, int, struct thread *)
{
	// Without D_TRACKCLOSE the kernel calls this at the last close of the node, so the whole table
	// can go at once.
	free(sg_tbl, M_DEVBUF);
	sg_tbl = nullptr;
	return 0;
}

sg_slot *slot_of(struct thread *td)
{
	if (sg_tbl == nullptr)
		return nullptr;
	// The match is on process id, so a child that inherited the descriptor without opening the
	// node itself has no slot, and its ioctls get EINVAL.
	for (auto &s : sg_tbl->slots)
		if (s.owner == td->td_proc->p_pid)
			return &s;
	return nullptr;
}

int request_bus(sg_slot *s)
{
	// The flag is tested again after a wakeup, because another client may have taken the bus
	// first. The node runs under Giant, so nothing gets in between the last test and the set
	// below.
	while (ovb_sglink_bus_busy) {
		if (s->flags & SGF_NONBLOCK)
			return EAGAIN;
		// A wait that runs out ends the request (EWOULDBLOCK).
		int e = tsleep(&ovb_sglink_bus_busy, 75, "sglinkreq", 100);
		if (e != 0)
			return e;
	}
	ovb_sglink_bus_busy = 1;
	s->flags |= SGF_OWNS;
	return 0;
}

void release_bus(sg_slot *s)
{
	// Cleared before the wakeup so that the woken client finds the bus free. One sleeper is
	// enough, as one client can own the bus.
	ovb_sglink_bus_busy = 0;
	s->flags &= (uint8_t)~SGF_OWNS;
	wakeup_one(&ovb_sglink_bus_busy);
}

// Commands 2 and 3: a link chip's register within its type's range.
int local_cmd(sg_slot *s, uint32_t *w, bool read)
{
	// w[0] is the link, w[1] the register offset and w[2] the value, filled in by a read.
	if (w[0] >= SG_LINKS)
		return EINVAL;
	// Without a type, neither the register range nor the address form is known, so the type must
	// have been set first.
	uint32_t type = sglink_devices[w[0]].type;
	if (type != SG_TYPE_SGLS && type != SG_TYPE_SG2P)
		return ENXIO;
	// The limits are the last valid offsets: 0x3D0 itself is accepted on SG2P and 0x338 on SGLS.
	if (w[1] > (type == SG_TYPE_SG2P ? 0x3D0u : 0x338u))
		return EINVAL;
	s->link = w[0];
	// Kept as a record in the slot. The access below passes the plain offset, and ovb_sglink_local
	// adds the prefix itself.
	s->addr = (type == SG_TYPE_SG2P ? 0x700000u : 0) | w[1];
	int e = request_bus(s);
	if (e != 0)
		return e;
	e = ovb_sglink_local((int)w[0], w[1], read, &w[2]);
	release_bus(s);
	return e;
}

int copy_stats(uint32_t *w)
{
	// Counts slots with an owner, which includes slots of exited processes that have not been
	// reused yet.
	uint32_t live = 0;
	for (auto &s : sg_tbl->slots)
		live += s.owner != 0;
	// The order of these six words is what user space receives, 24 bytes at the address in w[0].
	uint32_t st[6] = {sglink_reads, sglink_writes, sglink_busy_loop_max, sglink_busy_loop_err,
			  sglink_read_par_err, live};
	return copyout(st, reinterpret_cast<void *>((uintptr_t)w[0]), sizeof(st));
}

int copy_capture(uint32_t *w)
{
	if (w[0] >= SG_LINKS)
		return EINVAL;
	// w[0] is the link and w[1] the user address. The entry is cleared only after a good copy, so
	// a failed one loses nothing, and clearing err lets the next error be captured.
	int e = copyout(&sg_pci_oob_data[w[0]], reinterpret_cast<void *>((uintptr_t)w[1]),
			sizeof(struct sg_pci_oob));
	if (e == 0)
		sg_pci_oob_data[w[0]] = {};
	return e;
}

int set_mode(sg_slot *s, uint32_t *w)
{
	if (w[0] >= SG_LINKS || w[1] > 1)
		return EINVAL;
	// Takes the node's bus first, so that the mode does not change in the middle of another
	// client's command.
	int e = request_bus(s);
	if (e != 0)
		return e;
	e = ovb_sglink_set_read_mode((int)w[0], w[1]);
	release_bus(s);
	return e;
}

int sg_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td)
{
	sg_slot *s = slot_of(td);
	// data is the kernel's copy of the argument, which the ioctl layer copies in and out according
	// to the command's direction bits. Results stored in w therefore need no copyout, while the
	// commands that call copyout carry a user address inside w.
	auto *w = reinterpret_cast<uint32_t *>(data);
	if (s == nullptr || (w == nullptr && cmd != 0x80047301))
		return EINVAL;
	switch (cmd) {
	case 0x80047301: s->flags |= SGF_NONBLOCK; return 0;
	case 0xc00c7302: return local_cmd(s, w, true);
	case 0x800c7303: return local_cmd(s, w, false);
	case 0xc0187304: return copy_stats(w);
	case 0x80087306:
		// Type 0 is accepted and makes the link unset again. The recorded read mode is not
		// changed.
		if (w[0] >= SG_LINKS || w[1] > 2)
			return EINVAL;
		sglink_devices[w[0]].type = w[1];
		return 0;
	case 0xc0087307:
		if (w[0] >= SG_LINKS)
			return EINVAL;
		w[1] = sglink_devices[w[0]].type;
		return 0;
	case 0xc0087308: return set_mode(s, w);
	case 0xc0087309:
		if (w[0] >= SG_LINKS)
			return EINVAL;
		w[1] = sglink_devices[w[0]].read_mode;
		return 0;
	case 0xc008730a: return copy_capture(w);
	case 0xc008730b: {
		uint32_t c[2] = {sg2p_pcie_ib_err_count, sg2p_pcie_oob_err_count};
		return copyout(c, reinterpret_cast<void *>((uintptr_t)w[0]), sizeof(c));
	}
	}
	return ENODEV;
}

constexpr struct cdevsw make_sglink_cdevsw()
{
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "sglink";
	c.d_open = sg_open;
	c.d_close = sg_close;
	c.d_ioctl = sg_ioctl;
	return c;
}
// Built at compile time: nothing runs constructors of kernel globals.
constinit struct cdevsw sglink_cdevsw = make_sglink_cdevsw();

constexpr uint32_t vsc_product_types[] = {OVB_VSC_PRODUCT_TYPES};

// Checked at open and again for each command, against the product type and the list fixed at build
// time.
bool vsc_product(void)
{
	for (uint32_t t : vsc_product_types)
		if (t == qvt_product_type)
			return true;
	return false;
}

int vsc_open(struct cdev *, int, int, struct thread *) { return vsc_product() ? 0 : ENXIO; }

// Select, then the register's address with the read bit, then the data.
int vsc_access(uint32_t *w, bool read)
{
	int link = (int)w[0];
	// The 6-bit register number sits above the read bit: register 5 gives 0x0A for a write and
	// 0x0B for a read.
	uint32_t reg = (w[2] & 0x3F) << 1;
	const char *op = read ? "VSC_RD" : "VSC_WR";
	int e = ovb_sglink_write_word(op, link, 0x310, w[1]);
	if (e != 0)
		return e;
	if (read) {
		if ((e = ovb_sglink_write_word(op, link, 0x308, reg | 1)) != 0)
			return e;
		uint32_t v = 0;
		// Writing the address with the read bit has to come first, as it chooses what the data
		// register returns. Just the low four bits are passed back, and w[3] is untouched on
		// failure.
		if ((e = ovb_sglink_read_word(op, link, 0x318, &v)) == 0)
			w[3] = v & 0xF;
		return e;
	}
	// A write goes the other way round: the data is put in place before the address that directs
	// it to a register.
	if ((e = ovb_sglink_write_word(op, link, 0x318, w[3] & 0xF)) != 0)
		return e;
	return ovb_sglink_write_word(op, link, 0x308, reg);
}

int vsc_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *)
{
	auto *w = reinterpret_cast<uint32_t *>(data);
	if (w == nullptr || (cmd != 0xc0107601 && cmd != 0x80107602))
		return EINVAL;
	if (!vsc_product())
		return ENXIO;
	// w[0] is the link and w[1] the select value, 1 to 4, which vsc_access writes unchanged.
	if (w[0] >= SG_LINKS || w[1] < 1 || w[1] > 4)
		return EINVAL;
	return vsc_access(w, cmd == 0xc0107601);
}

constexpr struct cdevsw make_vsc_cdevsw()
{
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "vsc";
	c.d_open = vsc_open;
	c.d_ioctl = vsc_ioctl;
	return c;
}
constinit struct cdevsw vsc_cdevsw = make_vsc_cdevsw();

} // namespace

extern "C" int ovb_sglink_attach(void)
{
	// The ovb board must have attached and mapped its window, because every link access goes
	// through its registers.
	if (ovb_softcp == nullptr || ovb_softcp->regp == nullptr) {
		kern_log(LOG_ERR, "SGLink driver depends on OVB FPGA driver, cannot attach\n");
		return ENXIO;
	}
	ovb_sglink_bind(ovb_softcp);
	// The node is made once, so a repeated attach does not create a second device.
	if (sg_cdev == nullptr)
		sg_cdev = make_dev(&sglink_cdevsw, 0, 0, 0, 0600, "sglink");
	return 0;
}

extern "C" int ovb_vsc_attach(void)
{
	// This does not bind the master: until ovb_sglink_attach has run, accesses through this node
	// fail with EIO.
	if (ovb_softcp == nullptr || ovb_softcp->regp == nullptr) {
		kern_log(LOG_ERR, "VSC driver depends on OVB FPGA driver, cannot attach\n");
		return ENXIO;
	}
	if (vsc_cdev == nullptr)
		vsc_cdev = make_dev(&vsc_cdevsw, 0, 0, 0, 0640, "vsc");
	return 0;
}

extern "C" int ovb_handle_event(int link, int event)
{
	if (link < 0 || link > 2)
		return EINVAL;
	return ovb_sglink_handle_event(link, event);
}
