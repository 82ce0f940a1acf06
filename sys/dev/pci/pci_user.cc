// The "pci" device node: listing the known functions with patterns,
// configuration-register access, re-initialising a reset function and
// the resources the kernel assigned; the same listing for modules.

#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"

// Serves the device node through pci_ioctl, which hands each command to a helper and returns its
// errno. Both listings, pci_getconf for user space and pci_get_bulk_dev_info for the kernel, run
// pci_list_precheck, validate their patterns and share the walk in pci_list, differing in how
// records are copied out. A long listing spans several calls: offset and generation in the
// caller's pci_conf_io say where to resume and whether pci_devq has changed since. pci_user_init
// creates the node and pci_user_fini removes it.
static int pci_open(struct cdev *, int oflags, int, struct thread *td)
{
	// Above securelevel 1 the node opens read-only, which leaves just the listing, as pci_ioctl
	// wants FWRITE for the rest.
	if ((oflags & FWRITE) && securelevel_gt(td->td_ucred, 1))
		return EPERM;
	return 0;
}

static int pci_close(struct cdev *, int, int, struct thread *)
{
	return 0;
}

// Every flag set adds a condition and all must hold. With no flag it would accept any record,
// which is why pci_conf_match skips such patterns.
static bool pci_pattern_matches(const struct pci_match_conf *p,
				const struct pci_conf *c)
{
	uint32_t fl = p->flags;
	if ((fl & PCI_GETCONF_MATCH_BUS) && p->pc_sel.pc_bus != c->pc_sel.pc_bus)
		return false;
	if ((fl & PCI_GETCONF_MATCH_DEV) && p->pc_sel.pc_dev != c->pc_sel.pc_dev)
		return false;
	if ((fl & PCI_GETCONF_MATCH_FUNC) &&
	    p->pc_sel.pc_func != c->pc_sel.pc_func)
		return false;
	if ((fl & PCI_GETCONF_MATCH_VENDOR) && p->pc_vendor != c->pc_vendor)
		return false;
	if ((fl & PCI_GETCONF_MATCH_DEVICE) && p->pc_device != c->pc_device)
		return false;
	if ((fl & PCI_GETCONF_MATCH_CLASS) && p->pc_class != c->pc_class)
		return false;
	if ((fl & PCI_GETCONF_MATCH_UNIT) && p->pd_unit != c->pd_unit)
		return false;
	if ((fl & PCI_GETCONF_MATCH_NAME) &&
	    strncmp(p->pd_name, c->pd_name, sizeof(c->pd_name)) != 0)
		return false;
	return true;
}

// Whether some pattern takes the record; flags 0 patterns are skipped.
static bool pci_conf_match(const struct pci_match_conf *pats, int npats,
			   const struct pci_conf *c)
{
	for (int i = 0; i < npats; i++) {
		if (pats[i].flags != 0 && pci_pattern_matches(&pats[i], c))
			return true;
	}
	return false;
}

// Fills in the driver's name and unit once a driver is there. A name already recorded is kept, so
// later calls return early.
static void pci_fill_driver(struct pci_devinfo *dinfo)
{
	struct pci_conf *c = &dinfo->conf;
	device_t child = dinfo->cfg.child;
	if (c->pd_name[0] != '\0' || child == nullptr ||
	    device_get_name(child) == nullptr)
		return;
	strncpy(c->pd_name, device_get_name(child), sizeof(c->pd_name));
	// strncpy leaves no terminator when the name fills the field.
	c->pd_name[PCI_MAXNAMELEN] = '\0';
	c->pd_unit = (uint32_t)device_get_unit(child);
}

// Returns 0 or an errno, which pci_list passes on; the destination is a user or a kernel address
// depending on the function chosen.
typedef int pci_copyout_t(const void *kaddr, void *uaddr, size_t len);

static int pci_kcopy(const void *kaddr, void *uaddr, size_t len)
{
	memcpy(uaddr, kaddr, len);
	return 0;
}

static int pci_ucopy(const void *kaddr, void *uaddr, size_t len)
{
	return copyout(kaddr, uaddr, len);
}

// The walk shared by the ioctl and the kernel listing.
static int pci_list(struct pci_conf_io *cio, const struct pci_match_conf *pats,
		    pci_copyout_t *copy)
{
	cio->num_matches = 0;
	// Whole records only: a partial one at the end of the buffer is not used.
	uint32_t room = cio->match_buf_len / sizeof(struct pci_conf);
	if (room > pci_numdevs)
		room = pci_numdevs;
	// With no room for a record the walk starts over at offset 0 and still returns success.
	if (room == 0) {
		cio->offset = 0;
		cio->generation = pci_generation;
		cio->status = PCI_GETCONF_MORE_DEVS;
		return 0;
	}
	int error = 0;
	uint32_t i = 0;
	struct pci_devinfo *dinfo;
	for (dinfo = STAILQ_FIRST(&pci_devq); dinfo != nullptr;
	     dinfo = STAILQ_NEXT(dinfo, next), i++) {
		// i is the position in the queue, counted over matching and other records alike, and
		// offset uses the same count.
		if (i < cio->offset)
			continue;
		// Must precede the match, since patterns can test the driver's name and unit.
		pci_fill_driver(dinfo);
		if (cio->num_patterns == 0 ||
		    pci_conf_match(pats, (int)cio->num_patterns, &dinfo->conf)) {
			error = copy(&dinfo->conf,
				     &cio->matches[cio->num_matches],
				     sizeof(struct pci_conf));
			// A record that failed to copy is not counted.
			if (error == 0)
				cio->num_matches++;
		}
		// Tested before the room check, so a buffer filled by the very last record reports the
		// end, not more to come.
		if (STAILQ_NEXT(dinfo, next) == nullptr) {
			cio->status = PCI_GETCONF_LAST_DEVICE;
		} else if (error || cio->num_matches >= room ||
			   i + 1 >= pci_numdevs) {
			cio->status = PCI_GETCONF_MORE_DEVS;
			// The break skips the loop's own i++, so the record just handled is counted here. With
			// room 2 and no patterns, records 0 and 1 are copied and offset becomes 2.
			i++;
			break;
		}
	}
	// Also covers a queue that ended without the loop body setting a status.
	if (dinfo == nullptr)
		cio->status = PCI_GETCONF_LAST_DEVICE;
	cio->offset = i;
	cio->generation = pci_generation;
	return error;
}

// Returns true when the request is already answered and the caller should return 0; the outcome is
// in status.
static bool pci_list_precheck(struct pci_conf_io *cio, int *done)
{
	*done = 0;
	// A changed list matters only when resuming; at offset 0 any generation is accepted.
	if (cio->offset != 0 && cio->generation != pci_generation) {
		cio->num_matches = 0;
		cio->status = PCI_GETCONF_LIST_CHANGED;
		return true;
	}
	if (cio->offset >= pci_numdevs) {
		cio->num_matches = 0;
		cio->status = PCI_GETCONF_LAST_DEVICE;
		return true;
	}
	return false;
}

// Reports the refusal twice, in the structure's status and as the errno.
static int pci_list_refuse(struct pci_conf_io *cio)
{
	cio->status = PCI_GETCONF_ERROR;
	cio->num_matches = 0;
	return EINVAL;
}

static int pci_getconf(struct pci_conf_io *cio)
{
	int done;
	if (pci_list_precheck(cio, &done))
		return 0;
	struct pci_match_conf *pats = nullptr;
	if (cio->num_patterns != 0) {
		// The pattern count must stay below the number of functions, which bounds the allocation,
		// and the byte length must match it exactly.
		if (cio->num_patterns >= pci_numdevs || cio->pat_buf_len == 0 ||
		    cio->pat_buf_len !=
			cio->num_patterns * sizeof(struct pci_match_conf))
			return pci_list_refuse(cio);
		pats = (struct pci_match_conf *)malloc(cio->pat_buf_len,
						       M_TEMP, M_WAITOK);
		// A bad pattern pointer ends as EINVAL, not EFAULT.
		if (copyin(cio->patterns, pats, cio->pat_buf_len) != 0) {
			free(pats, M_TEMP);
			return pci_list_refuse(cio);
		}
	} else if (cio->pat_buf_len != 0) {
		return pci_list_refuse(cio);
	}
	int error = pci_list(cio, pats, pci_ucopy);
	if (pats != nullptr)
		free(pats, M_TEMP);
	return error;
}

// For callers in the kernel: patterns and matches are kernel pointers, used in place without
// copyin or copyout.
extern "C" int pci_get_bulk_dev_info(struct pci_conf_io *cio)
{
	int done;
	if (cio == nullptr)
		return EINVAL;
	if (pci_list_precheck(cio, &done))
		return 0;
	// Count and length must be both zero or both nonzero.
	if ((cio->num_patterns != 0) != (cio->pat_buf_len != 0)) {
		printf("pci_ioctl: invalid GETCONF arguments\n");
		return pci_list_refuse(cio);
	}
	if (cio->pat_buf_len != cio->num_patterns * sizeof(struct pci_match_conf)) {
		printf("pci_ioctl: pat_buf_len %d != num_patterns (%d) * "
		       "sizeof(struct pci_match_conf) (%d)\npci_ioctl: "
		       "pat_buf_len should be = %d\n",
		       cio->pat_buf_len, cio->num_patterns,
		       (int)sizeof(struct pci_match_conf),
		       (int)(sizeof(struct pci_match_conf) * cio->num_patterns));
		printf("pci_ioctl: do your headers match your kernel?\n");
		return pci_list_refuse(cio);
	}
	return pci_list(cio, cio->patterns, pci_kcopy);
}

// Offsets beyond the 256-byte space or not aligned to the width are
// refused, so the bridge never sees them.
static int pci_regio(struct pci_io *io, bool write)
{
	// Comes before the alignment test, where width - 1 works as a mask only for powers of two:
	// offset 0xfe with width 4 leaves 2 and is refused.
	if (io->pi_width != 1 && io->pi_width != 2 && io->pi_width != 4)
		return EINVAL;
	if (io->pi_reg < 0 || io->pi_reg > PCI_REGMAX ||
	    (io->pi_reg & (io->pi_width - 1)) != 0 ||
	    io->pi_reg + io->pi_width > PCI_REGMAX + 1)
		return EINVAL;
	struct pcisel *sel = &io->pi_sel;
	device_t child = pci_find_bsf(sel->pc_bus, sel->pc_dev, sel->pc_func);
	// An absent function reads as all ones, as on the bus itself; a write to it is an error.
	if (child == nullptr) {
		if (write)
			return ENODEV;
		io->pi_data = 0xffffffff;
		return 0;
	}
	// Child to bus to bridge: the access goes to the bridge directly.
	device_t pcib = device_get_parent(device_get_parent(child));
	if (write)
		PCIB_WRITE_CONFIG(pcib, sel->pc_bus, sel->pc_dev, sel->pc_func,
				  io->pi_reg, io->pi_data, io->pi_width);
	else
		io->pi_data = PCIB_READ_CONFIG(pcib, sel->pc_bus, sel->pc_dev,
					       sel->pc_func, io->pi_reg,
					       io->pi_width);
	return 0;
}

// Answers from the record and its resource list, with no configuration cycle. A BAR without an
// entry reads 0.
static int pci_get_cached_dev_info(struct pci_cached_info *ci)
{
	struct pci_devinfo *dinfo =
	    pci_find_dinfo(ci->pc_sel.pc_bus, ci->pc_sel.pc_dev,
			   ci->pc_sel.pc_func);
	if (dinfo == nullptr)
		return ENODEV;
	memset(ci->bar, 0, sizeof(ci->bar));
	// Also capped at 6, the number of slots the loop may fill.
	for (int i = 0; i < dinfo->cfg.bar_count && i < 6; i++) {
		struct resource_list_entry *rle = resource_list_find(
		    &dinfo->resources, SYS_RES_MEMORY, PCIR_BAR(i));
		if (rle == nullptr)
			rle = resource_list_find(&dinfo->resources,
						 SYS_RES_IOPORT, PCIR_BAR(i));
		if (rle != nullptr)
			ci->bar[i] = (uint32_t)rle->start;
	}
	ci->num_bars = dinfo->cfg.bar_count;
	ci->intline = dinfo->cfg.irq;
	return 0;
}

static int pci_ioctl(struct cdev *, u_long cmd, caddr_t data, int flag,
		     struct thread *)
{
	// Reading a register needs a write open too; only the listing does not.
	if (cmd != PCIOCGETCONF && !(flag & FWRITE))
		return EPERM;
	switch (cmd) {
	case PCIOCGETCONF:
		return pci_getconf((struct pci_conf_io *)data);
	case PCIOCREAD:
		return pci_regio((struct pci_io *)data, false);
	case PCIOCWRITE:
		return pci_regio((struct pci_io *)data, true);
	case PCIOCREINIT:
		return pci_confreinit((struct pcisel *)data);
	case PCIOCGETCACHED:
		return pci_get_cached_dev_info((struct pci_cached_info *)data);
	case PCIOCRESERVED:
		return EINVAL;
	}
	return ENOTTY;
}

// The walk over pci_devq takes no lock of its own; D_NEEDGIANT has these entry points called with
// Giant held.
static struct cdevsw pcicdev = {
    .d_version = D_VERSION,
    .d_flags = D_NEEDGIANT,
    .d_name = "pci",
    .d_open = pci_open,
    .d_close = pci_close,
    .d_ioctl = pci_ioctl,
};

static struct cdev *pci_cdev;

extern "C" void pci_user_init(void)
{
	pci_cdev = make_dev(&pcicdev, 0, 0, 0, 0644, "pci");
}

extern "C" void pci_user_fini(void)
{
	// The check and the reset let this run without a node, or twice.
	if (pci_cdev != nullptr)
		destroy_dev(pci_cdev);
	pci_cdev = nullptr;
}
