/*
 * Serves configuration reads and writes from Model, a map of Func objects that each hold the raw
 * bytes of one PCI function. Accesses reach it by two paths: the pcib methods of the "pcibm"
 * driver, and the hooks attach_ports() puts on the fake I/O ports. Both end in Model::read and
 * Model::write, where the absent-function, read-only and BAR rules are applied. The bus methods
 * take resources from the shared rmans and log interrupt requests in the Model. The global model
 * pointer must be set before either path is used, and init_spaces() must run before a resource is
 * allocated.
 */
#pragma once
// A PCI configuration-space model behind a test host bridge ("pcibm"):
// functions with 256-byte spaces whose BARs decode a size, an IRQ router,
// MSI messages handed out from a list, and address space from rmans.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "fake_ports.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcib_private.h"
#include "dev/pci/pcireg.h"

namespace pcimodel {

struct Func {
	uint8_t cfg[256] = {};
	std::map<int, uint32_t> barsize;   // reg -> decoded size (power of 2)
	// Model::write tests only whether the key is present, so an entry mapped to false blocks
	// writes too.
	std::map<int, bool> readonly;      // dword regs that ignore writes

	Func(uint16_t vendor, uint16_t device, uint8_t cls, uint8_t sub,
	     uint8_t hdr = 0)
	{
		w(0, vendor, 2);
		w(2, device, 2);
		w(PCIR_CLASS, cls, 1);
		w(PCIR_SUBCLASS, sub, 1);
		w(PCIR_HDRTYPE, hdr, 1);
		// On a PC, 255 means no interrupt line is assigned; a zero would read as IRQ 0.
		w(PCIR_INTLINE, 255, 1);
	}
	// Stores little-endian bytes without the read-only and BAR rules, so a test can set up
	// registers that Model::write would protect. The range reg to reg + width must lie within cfg.
	void w(int reg, uint32_t v, int width)
	{
		for (int i = 0; i < width; i++)
			cfg[reg + i] = (uint8_t)(v >> (8 * i));
	}
	uint32_t r(int reg, int width) const
	{
		uint32_t v = 0;
		for (int i = 0; i < width; i++)
			v |= (uint32_t)cfg[reg + i] << (8 * i);
		return v;
	}
	// A BAR: low type bits and size; base is the firmware's value.
	Func &bar(int reg, uint32_t size, uint32_t typebits, uint32_t base)
	{
		barsize[reg] = size;
		w(reg, base | typebits, 4);
		return *this;
	}
	Func &cap(int at, uint8_t id, uint8_t next, uint16_t word)
	{
		w(PCIR_STATUS, r(PCIR_STATUS, 2) | PCIM_STATUS_CAPPRESENT, 2);
		// The first capability added becomes the head of the list; later ones are reached only
		// through the next offsets the caller supplies.
		if (r(PCIR_CAP_PTR, 1) == 0)
			w(PCIR_CAP_PTR, (uint32_t)at, 1);
		w(at, id, 1);
		w(at + 1, next, 1);
		w(at + 2, word, 2);
		return *this;
	}
};

struct Model {
	std::map<uint32_t, Func> funcs;   // key: bus << 16 | slot << 8 | func
	int busno = 0;
	std::vector<std::pair<std::string, int>> routed;   // device, pin
	std::vector<int> msi_pool = {48, 49, 50, 53, 54, 55, 56, 57};
	int msi_limit = 32;   // larger requests are refused
	std::vector<int> msi_released;
	uint32_t msi_cpu = 0;   // where a mapped message goes (a moved IRQ)
	std::vector<int> msi_asked;   // the counts asked for, in order
	std::vector<int> written;     // registers written, in order

	static uint32_t key(int b, int s, int f)
	{
		return (uint32_t)(b << 16 | s << 8 | f);
	}
	Func &add(int b, int s, int f, Func fn)
	{
		// Map nodes do not move, so the returned reference survives later additions. Adding the
		// same address again overwrites the Func it refers to.
		return funcs.insert_or_assign(key(b, s, f), fn).first->second;
	}
	Func *find(int b, int s, int f)
	{
		auto it = funcs.find(key(b, s, f));
		return it == funcs.end() ? nullptr : &it->second;
	}
	uint32_t read(int b, int s, int f, int reg, int width)
	{
		Func *fn = find(b, s, f);
		// An absent function reads as all ones, cut to the width. Width 4 is handled apart because
		// shifting a 32-bit value by 32 is undefined.
		if (fn == nullptr)
			return width == 4 ? 0xffffffff : (1u << (8 * width)) - 1;
		return fn->r(reg, width);
	}
	void write(int b, int s, int f, int reg, uint32_t v, int width)
	{
		Func *fn = find(b, s, f);
		// Register offsets below 4 hold the vendor and device ids. Writes dropped here are not
		// recorded in written.
		if (fn == nullptr || reg < 4 || fn->readonly.count(reg & ~3))
			return;
		written.push_back(reg);
		auto it = fn->barsize.find(reg & ~3);
		if (it != fn->barsize.end() && width == 4) {
			// The type bits survive the write and the address bits below the size read back as
			// zero, which is how a driver sizes a BAR. For a 0x1000-byte memory BAR with type bits
			// 8, writing 0xffffffff leaves 0xfffff008.
			uint32_t low = (fn->r(reg, 4) & 1) ? 1 : 0xf;
			uint32_t type = fn->r(reg, 4) & low;
			fn->w(reg, (v & ~(it->second - 1) & ~low) | type, 4);
			return;
		}
		fn->w(reg, v, width);
	}
};

inline Model *model;

// Address spaces live for the whole run: the rman list keeps them.
inline struct rman m_mem, m_io, m_irq;
inline void init_spaces()
{
	// The rmans are set up once per process, so a reservation that one test leaves behind is still
	// there for the next.
	static bool done;
	if (done)
		return;
	done = true;
	struct {
		struct rman *rm;
		u_long start, end;
	} spaces[] = {{&m_mem, 0x80000000, 0xffffffff},
		      {&m_io, 0x1000, 0xffff},
		      {&m_irq, 0, 255}};
	for (auto &sp : spaces) {
		sp.rm->rm_type = RMAN_ARRAY;
		sp.rm->rm_descr = "pcimodel";
		rman_init(sp.rm);
		rman_manage_region(sp.rm, sp.start, sp.end);
	}
}

inline int m_maxslots(device_t)
{
	return PCI_SLOTMAX;
}
inline uint32_t m_read(device_t, u_int b, u_int s, u_int f, u_int reg, int w)
{
	return model->read((int)b, (int)s, (int)f, (int)reg, w);
}
inline void m_write(device_t, u_int b, u_int s, u_int f, u_int reg, uint32_t v,
		    int w)
{
	model->write((int)b, (int)s, (int)f, (int)reg, v, w);
}
inline int m_route(device_t, device_t dev, int pin)
{
	const char *name = device_get_nameunit(dev);
	model->routed.emplace_back(name ? name : "?", pin);
	// The IRQ depends on the pin alone: INTA, pin 1, gives 17 in whatever slot.
	return 16 + pin;
}
inline int m_read_ivar(device_t, device_t, int which, uintptr_t *r)
{
	if (which != PCIB_IVAR_BUS)
		return ENOENT;
	*r = (uintptr_t)model->busno;
	return 0;
}
inline struct rman *m_rman(int type)
{
	return type == SYS_RES_MEMORY   ? &m_mem
	       : type == SYS_RES_IOPORT ? &m_io
	       : type == SYS_RES_IRQ    ? &m_irq
					: nullptr;
}
inline struct resource *m_alloc(device_t, device_t child, int type, int *rid,
				u_long start, u_long end, u_long count,
				u_int flags)
{
	struct rman *rm = m_rman(type);
	if (rm == nullptr)
		return nullptr;
	// RF_ACTIVE is held back so that activation is a separate step, and its failure can be undone
	// by releasing the reservation.
	struct resource *r = rman_reserve_resource(rm, start, end, count,
						   flags & ~RF_ACTIVE, child);
	if (r == nullptr)
		return nullptr;
	rman_set_rid(r, *rid);
	if ((flags & RF_ACTIVE) && rman_activate_resource(r) != 0) {
		rman_release_resource(r);
		return nullptr;
	}
	return r;
}
inline int m_activate(device_t, device_t, int, int, struct resource *r)
{
	return rman_activate_resource(r);
}
inline int m_deactivate(device_t, device_t, int, int, struct resource *r)
{
	return rman_deactivate_resource(r);
}
inline int m_release(device_t, device_t, int, int, struct resource *r)
{
	return rman_release_resource(r);
}
// The handler is not stored, so nothing here can call it; the cookie is just the model pointer.
inline int m_setup_intr(device_t, device_t, struct resource *, int,
			driver_intr_t *, void *, void **cookiep)
{
	*cookiep = (void *)model;
	return 0;
}
inline int m_teardown_intr(device_t, device_t, struct resource *, void *)
{
	return 0;
}
inline int m_alloc_msi(device_t, device_t, int count, int, int *irqs)
{
	model->msi_asked.push_back(count);
	if (count > model->msi_limit || count > (int)model->msi_pool.size())
		return ENXIO;
	// Messages are copied from the front of the pool and not removed, so repeated requests get the
	// same numbers. A count of 4 gives 48, 49, 50 and 53, which are not contiguous.
	for (int i = 0; i < count; i++)
		irqs[i] = model->msi_pool[(size_t)i];
	return 0;
}
inline int m_release_msi(device_t, device_t, int count, int *irqs)
{
	// Each release replaces the list, so only the latest one can be inspected.
	model->msi_released.assign(irqs, irqs + count);
	return 0;
}
// IRQ 48 with msi_cpu 0 maps to address 0xfee30000 and data 0x4030; setting msi_cpu to 1 changes
// only the address, to 0xfee30010.
inline int m_map_msi(device_t, device_t, int irq, uint64_t *addr,
		     uint32_t *data)
{
	*addr = 0xfee00000u | (uint32_t)irq << 12 | model->msi_cpu << 4;
	*data = 0x4000u | (uint32_t)irq;
	return 0;
}

inline kobj_method_t m_methods[] = {
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(bus_read_ivar, m_read_ivar),
    KOBJMETHOD(bus_alloc_resource, m_alloc),
    KOBJMETHOD(bus_activate_resource, m_activate),
    KOBJMETHOD(bus_deactivate_resource, m_deactivate),
    KOBJMETHOD(bus_release_resource, m_release),
    KOBJMETHOD(bus_setup_intr, m_setup_intr),
    KOBJMETHOD(bus_teardown_intr, m_teardown_intr),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(pcib_maxslots, m_maxslots),
    KOBJMETHOD(pcib_read_config, m_read),
    KOBJMETHOD(pcib_write_config, m_write),
    KOBJMETHOD(pcib_route_interrupt, m_route),
    KOBJMETHOD(pcib_alloc_msi, m_alloc_msi),
    KOBJMETHOD(pcib_release_msi, m_release_msi),
    KOBJMETHOD(pcib_map_msi, m_map_msi),
    {nullptr, nullptr}};
inline struct kobj_class m_driver = {"pcibm", m_methods, 0, nullptr, 0,
				     nullptr};

} // namespace pcimodel

// The platform's direct access (mechanism 1 on the recording ports)
// reaches the same model.
extern "C" int cfgmech, devmax;

namespace pcimodel {
inline uint32_t conf1;
inline void attach_ports()
{
	fake::ports.model_read = [](unsigned port, unsigned w) -> uint32_t {
		if (port == 0xcf8)
			return conf1;
		if (port < 0xcfc || port > 0xcff || !(conf1 & 0x80000000u))
			return w == 4 ? 0xffffffffu : (1u << (8 * w)) - 1;
		// With conf1 at 0x80001810, a read at port 0xcfe goes to bus 0, slot 3, function 0,
		// register 0x12.
		return model->read((conf1 >> 16) & 0xff, (conf1 >> 11) & 0x1f,
				   (conf1 >> 8) & 7,
				   (int)((conf1 & 0xfc) + (port - 0xcfc)), (int)w);
	};
	fake::ports.model_write = [](unsigned port, unsigned w, uint32_t v) {
		// Only a full dword write latches the address; narrower writes to 0xcf8 are dropped.
		if (port == 0xcf8 && w == 4)
			conf1 = v;
		else if (port >= 0xcfc && port <= 0xcff && (conf1 & 0x80000000u))
			model->write((conf1 >> 16) & 0xff, (conf1 >> 11) & 0x1f,
				     (conf1 >> 8) & 7,
				     (int)((conf1 & 0xfc) + (port - 0xcfc)), v,
				     (int)w);
	};
	cfgmech = 1;
	// Matches the five-bit slot field decoded above.
	devmax = 32;
}
} // namespace pcimodel
