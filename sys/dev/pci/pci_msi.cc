// Message-signalled interrupts of PCI functions: allocation through the
// bridges above, mapping and enabling with the first handler, disabling
// with the last, release, and the replay after a configuration restore.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"

// Moves a function from its interrupt pin to messages and back. pci_alloc_msi_method obtains IRQs
// from the bridge and lists them as resources 1 to n; pci_setup_intr then asks the bridge for the
// address and data and programs them, and pci_teardown_intr counts handlers down again.
// pci_release_msi_method refuses while handlers or allocated resources remain. The record's msi
// fields are the master copy of the hardware state, which is what allows pci_resume_msi to replay
// it.
#define DINFO(child) ((struct pci_devinfo *)device_get_ivars(child))

// Writes the whole register from the record, so a change must be made in cfg->msi_control first or
// the next call undoes it.
static void pci_msi_write_ctrl(device_t dev, struct pci_cfg *cfg)
{
	pci_write_config(dev, cfg->msi_cap_offset + PCIR_MSI_CTRL,
			 cfg->msi_control, 2);
}

static void pci_msi_write_msg(device_t dev, struct pci_cfg *cfg,
			      uint64_t address, uint16_t data)
{
	int off = cfg->msi_cap_offset;
	pci_write_config(dev, off + PCIR_MSI_ADDR, (uint32_t)address, 4);
	// With a 64-bit address the high half takes the place of the data word, which moves from
	// offset 8 to 12.
	if (cfg->msi_control & PCIM_MSICTRL_64BIT) {
		pci_write_config(dev, off + PCIR_MSI_ADDR_HIGH,
				 (uint32_t)(address >> 32), 4);
		pci_write_config(dev, off + PCIR_MSI_DATA_64BIT, data, 2);
	} else {
		pci_write_config(dev, off + PCIR_MSI_DATA, data, 2);
	}
}

// The message goes in before the enable bit, or the function could signal with an old address.
extern "C" void pci_enable_msi(device_t dev, uint64_t address, uint16_t data)
{
	struct pci_cfg *cfg = &DINFO(dev)->cfg;
	pci_msi_write_msg(dev, cfg, address, data);
	cfg->msi_control |= PCIM_MSICTRL_MSI_ENABLE;
	pci_msi_write_ctrl(dev, cfg);
}

extern "C" void pci_disable_msi(device_t dev)
{
	struct pci_cfg *cfg = &DINFO(dev)->cfg;
	cfg->msi_control &= ~PCIM_MSICTRL_MSI_ENABLE;
	pci_msi_write_ctrl(dev, cfg);
}

// Needs a function with an MSI capability. The control word is written even when MSI is off, so
// the count of enabled messages comes back as well.
extern "C" void pci_resume_msi(device_t dev)
{
	struct pci_cfg *cfg = &DINFO(dev)->cfg;
	if (cfg->msi_control & PCIM_MSICTRL_MSI_ENABLE)
		pci_msi_write_msg(dev, cfg, cfg->msi_address,
				  cfg->msi_data_value);
	pci_msi_write_ctrl(dev, cfg);
}

// "48-50,53": runs of consecutive IRQs closed by their last one.
extern "C" int pci_msi_format_irqs(char *buf, size_t len, const int *irqs,
				   int n)
{
	// n must be at least 1. For 16, 17, 20, 21 it prints 16, holds 17 back as a run, closes it
	// with -17 on reaching 20, and ends as 16-17,20-21.
	int used = snprintf(buf, len, "%d", irqs[0]);
	bool run = false;
	for (int i = 1; i < n; i++) {
		if (irqs[i] == irqs[i - 1] + 1) {
			run = true;
			continue;
		}
		if (run)
			used += snprintf(buf + used, len - (size_t)used, "-%d",
					 irqs[i - 1]);
		run = false;
		used += snprintf(buf + used, len - (size_t)used, ",%d", irqs[i]);
	}
	// A run that reaches the end has no later number to close it.
	if (run)
		used += snprintf(buf + used, len - (size_t)used, "-%d",
				 irqs[n - 1]);
	return used;
}

// count is the wanted number on entry and the granted number on success; it is untouched on
// failure.
extern "C" int pci_alloc_msi_method(device_t dev, device_t child, int *count)
{
	struct pci_devinfo *dinfo = DINFO(child);
	struct pci_cfg *cfg = &dinfo->cfg;
	if (*count == 0)
		return EINVAL;
	struct resource_list_entry *rle =
	    resource_list_find(&dinfo->resources, SYS_RES_IRQ, 0);
	// Resource 0 is the legacy interrupt. A function uses either that or messages, and one
	// allocation of messages at a time.
	if ((rle != nullptr && rle->res != nullptr) || cfg->msi_allocated != 0)
		return ENXIO;
	if (cfg->msi_cap_offset == 0 || !pci_do_msi)
		return ENODEV;
	if (bootverbose)
		device_printf(child,
			      "attempting to allocate %d MSI vectors (%d "
			      "supported)\n",
			      *count, cfg->msi_max_messages);
	int actual = *count < cfg->msi_max_messages ? *count
						     : cfg->msi_max_messages;
	if (actual > 32)
		actual = 32;
	// The control register stores the count as a power of two. A request for 6 fails since 6 & 5
	// is 4, but passes if the function supports only 4, because the limit is applied first.
	if ((actual & (actual - 1)) != 0) {
		printf("error: actual %d, not power of 2.\n", actual);
		return EINVAL;
	}
	int irqs[32];
	for (;;) {
		int error = PCIB_ALLOC_MSI(device_get_parent(dev), child, actual,
					   cfg->msi_max_messages, irqs);
		if (error == 0)
			break;
		if (actual == 1)
			return error;
		// The bridge may lack a block of this size, so 8 is followed by 4, 2 and 1; the error of
		// the last attempt is the one returned.
		actual >>= 1;
	}
	// Numbered from 1 because resource 0 stays reserved for the legacy interrupt.
	for (int i = 0; i < actual; i++)
		resource_list_add(&dinfo->resources, SYS_RES_IRQ, i + 1,
				  (u_long)irqs[i], (u_long)irqs[i], 1);
	if (bootverbose) {
		// Room for 32 numbers of four digits: 4 for the first, 5 for each of the other 31 with its
		// separator, and the final NUL make 160.
		char runs[32 * 5];
		pci_msi_format_irqs(runs, sizeof(runs), irqs, actual);
		device_printf(child, "using IRQ%s %s for MSI\n",
			      actual == 1 ? "" : "s", runs);
	}
	// The field from bit 4 holds the logarithm of the count: 4 messages give 2, written as 0x20.
	cfg->msi_control = (uint16_t)((cfg->msi_control & ~PCIM_MSICTRL_MME_MASK) |
				      ((__builtin_ctz((unsigned)actual)) << 4));
	pci_msi_write_ctrl(child, cfg);
	cfg->msi_allocated = actual;
	cfg->msi_handler_count = 0;
	*count = actual;
	return 0;
}

extern "C" int pci_release_msi_method(device_t dev, device_t child)
{
	struct pci_devinfo *dinfo = DINFO(child);
	struct pci_cfg *cfg = &dinfo->cfg;
	if (cfg->msi_allocated == 0)
		return ENODEV;
	if (cfg->msi_handler_count != 0)
		return EBUSY;
	int irqs[32];
	int n = cfg->msi_allocated;
	// Checks the messages and collects their IRQs before anything changes, so EBUSY leaves the
	// allocation complete.
	for (int i = 0; i < n; i++) {
		struct resource_list_entry *rle =
		    resource_list_find(&dinfo->resources, SYS_RES_IRQ, i + 1);
		if (rle == nullptr || rle->res != nullptr)
			return EBUSY;
		irqs[i] = (int)rle->start;
	}
	cfg->msi_control &= ~PCIM_MSICTRL_MME_MASK;
	pci_msi_write_ctrl(child, cfg);
	PCIB_RELEASE_MSI(device_get_parent(dev), child, n, irqs);
	for (int i = 0; i < n; i++)
		resource_list_delete(&dinfo->resources, SYS_RES_IRQ, i + 1);
	cfg->msi_allocated = 0;
	// A zero address makes the next pci_setup_intr ask the bridge for a new mapping.
	cfg->msi_address = 0;
	cfg->msi_data_value = 0;
	return 0;
}

extern "C" int pci_msi_count_method(device_t, device_t child)
{
	struct pci_cfg *cfg = &DINFO(child)->cfg;
	if (pci_do_msi && cfg->msi_cap_offset != 0)
		return cfg->msi_max_messages;
	return 0;
}

// Keeps the address and data in the record too, for pci_resume_msi to write again.
static int pci_map_and_enable(device_t dev, device_t child, int irq)
{
	struct pci_cfg *cfg = &DINFO(child)->cfg;
	uint64_t addr;
	uint32_t data;
	int error = PCIB_MAP_MSI(device_get_parent(dev), child, irq, &addr,
				 &data);
	if (error)
		return error;
	cfg->msi_address = addr;
	cfg->msi_data_value = (uint16_t)data;
	pci_enable_msi(child, addr, (uint16_t)data);
	return 0;
}

extern "C" int pci_setup_intr(device_t dev, device_t child,
			      struct resource *irq, int flags,
			      driver_intr_t *intr, void *arg, void **cookiep)
{
	// Kept local so that the caller's cookie is set only on success.
	void *cookie;
	int error = bus_generic_setup_intr(dev, child, irq, flags, intr, arg,
					   &cookie);
	if (error)
		return error;
	// A request passed up from a device further down carries no record of this bus, so only direct
	// children get the steps below.
	if (device_get_parent(child) == dev) {
		struct pci_cfg *cfg = &DINFO(child)->cfg;
		int rid = rman_get_rid(irq);
		// Resource 0 is the pin, so INTx is allowed; with any other number it is disabled, to keep
		// the function from signalling both ways.
		if (rid != 0) {
			if (cfg->msi_allocated > 0) {
				if (cfg->msi_address == 0) {
					error = pci_map_and_enable(
					    dev, child, (int)rman_get_start(irq));
					if (error) {
						// The handler is already installed at this point and must be removed again
						// when the mapping fails.
						bus_generic_teardown_intr(
						    dev, child, irq, cookie);
						return error;
					}
				}
				cfg->msi_handler_count++;
			}
			pci_write_config(child, PCIR_COMMAND,
					 pci_read_config(child, PCIR_COMMAND, 2) |
					     PCIM_CMD_INTxDIS,
					 2);
		} else {
			pci_write_config(child, PCIR_COMMAND,
					 pci_read_config(child, PCIR_COMMAND, 2) &
					     ~PCIM_CMD_INTxDIS,
					 2);
		}
	}
	*cookiep = cookie;
	return 0;
}

extern "C" int pci_teardown_intr(device_t dev, device_t child,
				 struct resource *irq, void *cookie)
{
	if (irq == nullptr || !(rman_get_flags(irq) & RF_ACTIVE))
		return EINVAL;
	if (device_get_parent(child) == dev) {
		struct pci_devinfo *dinfo = DINFO(child);
		struct pci_cfg *cfg = &dinfo->cfg;
		int rid = rman_get_rid(irq);
		if (rid != 0) {
			struct resource_list_entry *rle = resource_list_find(
			    &dinfo->resources, SYS_RES_IRQ, rid);
			// The resource has to be the one listed under its number, or the handler count would
			// be lowered for a foreign interrupt.
			if (rle == nullptr || rle->res != irq)
				return EINVAL;
			if (cfg->msi_allocated > 0) {
				if (cfg->msi_handler_count == 0)
					return EINVAL;
				// The last handler switches MSI off before it is removed, so no message arrives
				// without a handler.
				if (--cfg->msi_handler_count == 0)
					pci_disable_msi(child);
			}
		} else {
			pci_write_config(child, PCIR_COMMAND,
					 pci_read_config(child, PCIR_COMMAND, 2) |
					     PCIM_CMD_INTxDIS,
					 2);
		}
	}
	return bus_generic_teardown_intr(dev, child, irq, cookie);
}

// Fetches a new address and data from the bridge for an IRQ that this function already uses.
extern "C" int pci_remap_msi_irq(device_t dev, int irq)
{
	struct pci_devinfo *dinfo = DINFO(dev);
	struct pci_cfg *cfg = &dinfo->cfg;
	if (cfg->msi_allocated == 0)
		return ENOENT;
	// Without handlers there is nothing to reprogram, which counts as success.
	if (cfg->msi_handler_count == 0)
		return 0;
	bool found = false;
	for (int i = 1; i <= cfg->msi_allocated; i++) {
		struct resource_list_entry *rle =
		    resource_list_find(&dinfo->resources, SYS_RES_IRQ, i);
		if (rle != nullptr && rle->res != nullptr &&
		    (int)rman_get_start(rle->res) == irq)
			found = true;
	}
	if (!found)
		return ENOENT;
	// dev is the function here, so the bridge is two levels up.
	device_t bus = device_get_parent(dev);
	uint64_t addr;
	uint32_t data;
	int error = PCIB_MAP_MSI(device_get_parent(bus), dev, irq, &addr, &data);
	if (error)
		return error;
	// Address and data take several writes; with MSI left on, a message could go out with a
	// mixture of old and new.
	pci_disable_msi(dev);
	cfg->msi_address = addr;
	cfg->msi_data_value = (uint16_t)data;
	pci_enable_msi(dev, addr, (uint16_t)data);
	return 0;
}
