// PCI configuration access: mechanism 1 or 2 on the 0xcf8 ports, or the
// memory-mapped space of two Intel memory controllers. The choice is made
// once, at the first use, by pci_cfgregopen (pci_cfgopen.cc).

#include "sys/types.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/queue.h"
#include "sys/systm.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "i386/include/bios.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/pmap.h"
#include "i386/include/segments.h"

// Number of page-sized windows that pciereg_cfgopen sets up. Each shows the registers of one PCI
// function, so work on up to eight functions needs no remapping.
#define PCIE_CACHE 8

// One window: vapage is its fixed kernel address, papage the physical page it shows now. A papage
// of 0 means that nothing has been mapped there yet.
struct pcie_cfg_elem {
	TAILQ_ENTRY(pcie_cfg_elem) elem;
	vm_offset_t vapage;
	vm_paddr_t papage;
};
TAILQ_HEAD(pcie_cfg_list, pcie_cfg_elem);

extern "C" {
int cfgmech;
// Number of slots the current mechanism can address: 32, 16 for mechanism 2, or 0 when there is
// none. pci_cfgaddr_ok checks against it, so with 0 every access is refused.
int devmax;
// Physical base of the memory-mapped space; it must be set before pciereg_cfgopen is called.
uint32_t pciebar;
struct mtx pcicfg_mtx;
// Also tells whether pcicfg_mtx may be used: the port paths take the lock only once this is set,
// and it is set after the lock is initialised.
int cfg_opened;
}

static struct pcie_cfg_list pcie_list[MAXCPU];
static struct pcie_cfg_elem *pcie_elems;

static int pcireg_cfgread(int bus, int slot, int func, int reg, int bytes);
static void pcireg_cfgwrite(int bus, int slot, int func, int reg, int data,
			    int bytes);
static int pciereg_cfgread(int bus, int slot, int func, int reg, int bytes);
static void pciereg_cfgwrite(int bus, int slot, int func, int reg, int data,
			     int bytes);

// Simulated functions (a board simulator loaded as a module) answer for
// the addresses they claim before the hardware is asked; null otherwise.
extern "C" {
// A nonzero result claims the access, and *value is then returned as it is, without the interrupt
// line rule below.
int (*pci_cfgreg_sim_read)(int bus, int slot, int func, int reg, int bytes,
			   uint32_t *value);
int (*pci_cfgreg_sim_write)(int bus, int slot, int func, int reg, uint32_t data,
			    int bytes);
}

extern "C" u_int32_t pci_cfgregread(int bus, int slot, int func, int reg,
				    int bytes)
{
	uint32_t line;
	if (pci_cfgreg_sim_read != nullptr &&
	    pci_cfgreg_sim_read(bus, slot, func, reg, bytes, &line))
		return line;

	// An interrupt line of 0 or above 127 means not connected.
	if (reg == PCIR_INTLINE && bytes == 1) {
		line = (uint32_t)pcireg_cfgread(bus, slot, func, PCIR_INTLINE, 1);
		if (line == 0 || line >= 128)
			line = PCI_INVALID_IRQ;
		return line;
	}
	return (uint32_t)pcireg_cfgread(bus, slot, func, reg, bytes);
}

extern "C" void pci_cfgregwrite(int bus, int slot, int func, int reg,
				u_int32_t data, int bytes)
{
	if (pci_cfgreg_sim_write != nullptr &&
	    pci_cfgreg_sim_write(bus, slot, func, reg, data, bytes))
		return;
	pcireg_cfgwrite(bus, slot, func, reg, (int)data, bytes);
}

// One address check for both access paths; the register is taken as
// unsigned so a negative one is refused too.
static int pci_cfgaddr_ok(int bus, int slot, int func, int reg, int bytes,
			  u_int regmax)
{
	// The last test requires natural alignment: register 0x52 is accepted for 2 bytes (0x52 & 1 =
	// 0) but refused for 4 (0x52 & 3 = 2).
	return (u_int)bus <= 255 && (u_int)slot < (u_int)devmax &&
	       (u_int)func <= 7 && (u_int)reg <= regmax &&
	       (bytes == 1 || bytes == 2 || bytes == 4) &&
	       ((u_int)reg & (u_int)(bytes - 1)) == 0;
}

// Program the mechanism for an access; the data port, or 0 for an
// address the mechanism cannot reach.
static int pci_cfgenable(unsigned bus, unsigned slot, unsigned func, int reg,
			 int bytes)
{
	if (!pci_cfgaddr_ok((int)bus, (int)slot, (int)func, reg, bytes, 255))
		return 0;
	switch (cfgmech) {
	case CFGMECH_1:
		// The address port selects a whole 32-bit register and the low two register bits move to
		// the data port. Bus 0, slot 2, function 1, register 0x52 writes CONF1_ENABLE | 0x1150 and
		// returns CONF1_DATA_PORT + 2.
		outl(CONF1_ADDR_PORT, CONF1_ENABLE | (bus << 16) | (slot << 11) |
					  (func << 8) | ((u_int)reg & ~0x03u));
		return CONF1_DATA_PORT + (reg & 0x03);
	case CFGMECH_2:
		outb(CONF2_ENABLE_PORT, (u_char)(0xf0 | (func << 1)));
		outb(CONF2_FORWARD_PORT, (u_char)bus);
		// Each slot has its own range of ports: slot 3, register 0x3c is port 0xc33c. With devmax
		// at 16 the result cannot pass 0xcfff.
		return (int)(0xc000 | (slot << 8) | (u_int)reg);
	}
	return 0;
}

static void pci_cfgdisable(void)
{
	switch (cfgmech) {
	case CFGMECH_1:
		outl(CONF1_ADDR_PORT, 0);
		break;
	case CFGMECH_2:
		outb(CONF2_ENABLE_PORT, 0);
		outb(CONF2_FORWARD_PORT, 0);
		break;
	}
}

static int pcireg_cfgread(int bus, int slot, int func, int reg, int bytes)
{
	int data = -1;

	if (cfgmech == CFGMECH_PCIE)
		return pciereg_cfgread(bus, slot, func, reg, bytes);
	// Selecting the address, moving the data and disabling the mechanism must happen as one unit,
	// as the ports are shared by all CPUs. An interleaved access would hit the other's register.
	if (cfg_opened)
		mtx_lock_spin(&pcicfg_mtx);
	int port = pci_cfgenable((u_int)bus, (u_int)slot, (u_int)func, reg,
				 bytes);
	// For an address that cannot be reached no port is touched, and data stays -1, the same all
	// ones that an absent device gives.
	if (port != 0) {
		switch (bytes) {
		case 1:
			data = inb((u_int)port);
			break;
		case 2:
			data = inw((u_int)port);
			break;
		case 4:
			data = (int)inl((u_int)port);
			break;
		}
		pci_cfgdisable();
	}
	if (cfg_opened)
		mtx_unlock_spin(&pcicfg_mtx);
	return data;
}

static void pcireg_cfgwrite(int bus, int slot, int func, int reg, int data,
			    int bytes)
{
	if (cfgmech == CFGMECH_PCIE) {
		pciereg_cfgwrite(bus, slot, func, reg, data, bytes);
		return;
	}
	if (cfg_opened)
		mtx_lock_spin(&pcicfg_mtx);
	int port = pci_cfgenable((u_int)bus, (u_int)slot, (u_int)func, reg,
				 bytes);
	if (port != 0) {
		switch (bytes) {
		case 1:
			outb((u_int)port, (u_char)data);
			break;
		case 2:
			outw((u_int)port, (u_short)data);
			break;
		case 4:
			outl((u_int)port, (u_int)data);
			break;
		}
		pci_cfgdisable();
	}
	if (cfg_opened)
		mtx_unlock_spin(&pcicfg_mtx);
}

// Is a plausible device at function 0 of some slot of bus 0?
static int pci_cfgcheck(int maxdev)
{
	if (bootverbose)
		printf("pci_cfgcheck:\tdevice ");
	for (int device = 0; device < maxdev; device++) {
		if (bootverbose)
			printf("%d ", device);
		int port = pci_cfgenable(0, (u_int)device, 0, 0, 4);
		uint32_t id = inl((u_int)port);
		if (id == 0xfffffffeu || id == 0xffffffffu)
			continue;
		port = pci_cfgenable(0, (u_int)device, 0, 8, 4);
		uint32_t cls = inl((u_int)port) >> 8;
		if (bootverbose)
			printf("[class=%06x] ", cls);
		// cls holds class, subclass and programming interface. The mask requires class 7 or below,
		// subclass bits 4 to 6 clear and interface 0. A host bridge, 0x060000, passes; 0x01018a
		// fails on its interface byte and the search moves on.
		if (cls == 0 || (cls & 0xf870ff) != 0)
			continue;
		port = pci_cfgenable(0, (u_int)device, 0, PCIR_HDRTYPE, 1);
		uint8_t hdr = inb((u_int)port);
		if (bootverbose)
			printf("[hdr=%02x] ", hdr);
		// Accepts header types 0 and 1; the multi-function bit is ignored.
		if ((hdr & 0x7e) != 0)
			continue;
		if (bootverbose)
			printf("is there (id=%08x)\n", id);
		pci_cfgdisable();
		return 1;
	}
	if (bootverbose)
		printf("-- nothing found\n");
	pci_cfgdisable();
	return 0;
}

// cfgmech and devmax are set on trial before each check, since pci_cfgcheck works through them.
// The old port value is put back after each test pattern. A result of 0 makes pci_cfgregopen give
// up.
extern "C" int pcireg_cfgopen(void)
{
	uint32_t mode1res, oldval1;
	uint8_t mode2res, oldval2;

	oldval1 = inl(CONF1_ADDR_PORT);
	if (bootverbose)
		printf("pci_open(1):\tmode 1 addr port (0x0cf8) is 0x%08x\n",
		       oldval1);
	if ((oldval1 & CONF1_ENABLE_MSK) == 0) {
		cfgmech = CFGMECH_1;
		devmax = 32;

		outl(CONF1_ADDR_PORT, CONF1_ENABLE_CHK);
		DELAY(1);
		mode1res = inl(CONF1_ADDR_PORT);
		outl(CONF1_ADDR_PORT, oldval1);
		if (bootverbose)
			printf("pci_open(1a):\tmode1res=0x%08x (0x%08lx)\n",
			       mode1res, (u_long)CONF1_ENABLE_CHK);
		if (mode1res != 0 && pci_cfgcheck(32))
			return cfgmech;

		// A second chance for mechanism 1 with another pattern, where the value read back must
		// match CONF1_ENABLE_RES1 under the mask instead of just being nonzero.
		outl(CONF1_ADDR_PORT, CONF1_ENABLE_CHK1);
		mode1res = inl(CONF1_ADDR_PORT);
		outl(CONF1_ADDR_PORT, oldval1);
		if (bootverbose)
			printf("pci_open(1b):\tmode1res=0x%08x (0x%08lx)\n",
			       mode1res, (u_long)CONF1_ENABLE_CHK1);
		if ((mode1res & CONF1_ENABLE_MSK1) == CONF1_ENABLE_RES1 &&
		    pci_cfgcheck(32))
			return cfgmech;
	}

	oldval2 = inb(CONF2_ENABLE_PORT);
	if (bootverbose)
		printf("pci_open(2):\tmode 2 enable port (0x0cf8) is 0x%02x\n",
		       oldval2);
	if ((oldval2 & 0xf0) == 0) {
		cfgmech = CFGMECH_2;
		devmax = 16;

		outb(CONF2_ENABLE_PORT, CONF2_ENABLE_CHK);
		mode2res = inb(CONF2_ENABLE_PORT);
		outb(CONF2_ENABLE_PORT, oldval2);
		if (bootverbose)
			printf("pci_open(2a):\tmode2res=0x%02x (0x%02x)\n",
			       mode2res, CONF2_ENABLE_CHK);
		if (mode2res == CONF2_ENABLE_RES) {
			if (bootverbose)
				printf("pci_open(2a):\tnow trying mechanism 2\n");
			if (pci_cfgcheck(16))
				return cfgmech;
		}
	}

	cfgmech = CFGMECH_NONE;
	devmax = 0;
	return cfgmech;
}

// cfgmech is switched last. If memory or address space runs out, the port mechanism chosen earlier
// stays in force, and the 0 returned is no error for pci_cfgregopen.
extern "C" int pciereg_cfgopen(void)
{
	struct pcie_cfg_elem *elem;
	vm_offset_t va;

	if (bootverbose)
		printf("Setting up PCIe mappings for BAR 0x%x\n", pciebar);
	elem = (struct pcie_cfg_elem *)malloc(sizeof(*elem) * PCIE_CACHE,
					      M_DEVBUF, M_NOWAIT | M_ZERO);
	if (elem == nullptr)
		return 0;
	// Reserves kernel addresses without memory behind them; pciereg_findaddr maps pages there on
	// demand.
	va = kmem_alloc_nofault(kernel_map, PCIE_CACHE * PAGE_SIZE);
	if (va == 0) {
		free(elem, M_DEVBUF);
		return 0;
	}
	pcie_elems = elem;
	// Only CPU 0 runs here.
	TAILQ_INIT(&pcie_list[0]);
	for (int i = 0; i < PCIE_CACHE; i++) {
		elem[i].vapage = va + (vm_offset_t)i * PAGE_SIZE;
		elem[i].papage = 0;
		TAILQ_INSERT_HEAD(&pcie_list[0], &elem[i], elem);
	}
	cfgmech = CFGMECH_PCIE;
	devmax = 32;
	return 1;
}

// The kernel address of a memory-mapped configuration register: the
// most recently used windows are kept, the least recent one is remapped.
static vm_offset_t pciereg_findaddr(int bus, unsigned slot, unsigned func,
				    unsigned reg)
{
	struct pcie_cfg_list *pcielist = &pcie_list[PCPU_GET(cpuid)];
	struct pcie_cfg_elem *elem;
	// Every function has its own 4 KB page. Bus 1, slot 2, function 1 lies at 0x100000 + 0x10000 +
	// 0x1000 = 0x111000 above the base. Since the parts are joined by OR, the base must have those
	// bits clear.
	vm_paddr_t pa = pciebar | ((u_int)bus << 20) | ((slot & 0x1f) << 15) |
			((func & 0x7) << 12);
	vm_paddr_t papage = pa & ~(vm_paddr_t)PAGE_MASK;

	TAILQ_FOREACH(elem, pcielist, elem) {
		if (elem->papage == papage)
			break;
	}
	// The loop leaves elem null when no window shows this page. The tail is the least recently
	// used window because each hit moves its entry to the head.
	if (elem == nullptr) {
		elem = TAILQ_LAST(pcielist, pcie_cfg_list);
		if (elem->papage != 0) {
			// The old translation must leave the TLB before the window is reused, or the access
			// could still reach the previous function's registers.
			pmap_kremove(elem->vapage);
#ifndef HOST_TEST
			invlpg(elem->vapage);
#endif
		}
		pmap_kenter(elem->vapage, papage);
		elem->papage = papage;
	}
	if (elem != TAILQ_FIRST(pcielist)) {
		TAILQ_REMOVE(pcielist, elem, elem);
		TAILQ_INSERT_HEAD(pcielist, elem, elem);
	}
	return elem->vapage | (reg & PAGE_MASK);
}

static int pciereg_cfgread(int bus, int slot, int func, int reg, int bytes)
{
	if (bytes != 1 && bytes != 2 && bytes != 4)
		panic("pciereg_cfgread: invalid width");
	// Checked like the port path, so an access never crosses the page.
	if (!pci_cfgaddr_ok(bus, slot, func, reg, bytes, 0xfff))
		return -1;
	int data = -1;
	// Without preemption no other thread on this CPU can remap the window between the lookup and
	// the access.
	critical_enter();
	vm_offset_t va = pciereg_findaddr(bus, (u_int)slot, (u_int)func,
					  (u_int)reg);
	// The access uses exactly the width asked for, as device registers may react to their
	// neighbours being touched. Narrow values are zero-extended.
	switch (bytes) {
	case 4:
		data = (int)*(volatile uint32_t *)va;
		break;
	case 2:
		data = *(volatile uint16_t *)va;
		break;
	case 1:
		data = *(volatile uint8_t *)va;
		break;
	}
	critical_exit();
	return data;
}

static void pciereg_cfgwrite(int bus, int slot, int func, int reg, int data,
			     int bytes)
{
	// A bad width is a caller's mistake and panics; a bad address is dropped silently, just as on
	// the port path.
	if (bytes != 1 && bytes != 2 && bytes != 4)
		panic("pciereg_cfgwrite: invalid width");
	if (!pci_cfgaddr_ok(bus, slot, func, reg, bytes, 0xfff))
		return;
	critical_enter();
	vm_offset_t va = pciereg_findaddr(bus, (u_int)slot, (u_int)func,
					  (u_int)reg);
	switch (bytes) {
	case 4:
		*(volatile uint32_t *)va = (uint32_t)data;
		break;
	case 2:
		*(volatile uint16_t *)va = (uint16_t)data;
		break;
	case 1:
		*(volatile uint8_t *)va = (uint8_t)data;
		break;
	}
	critical_exit();
}

#ifdef HOST_TEST
extern "C" void host_pcie_release(vm_offset_t va);
// Host tests start each case from an unopened state.
extern "C" void pci_cfgreg_reset(void)
{
	if (pcie_elems != nullptr) {
		// Element 0 holds the start of the whole address range, so it is needed before the array
		// is freed.
		host_pcie_release(pcie_elems[0].vapage);
		free(pcie_elems, M_DEVBUF);
		pcie_elems = nullptr;
	}
	// A test may reset before anything was opened, when the lock does not exist yet.
	if (mtx_initialized(&pcicfg_mtx))
		mtx_destroy(&pcicfg_mtx);
	cfg_opened = 0;
	cfgmech = CFGMECH_NONE;
	devmax = 0;
	pciebar = 0;
}
#endif
