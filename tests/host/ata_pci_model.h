#pragma once
// A small PCI bus for the ATA chip code: functions with ids, revisions,
// slots and a config space that records writes; a bridge with a bus of
// its own below; one memory window per function served by a register
// model through the bus-space fake.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "fake_bus_space.h"

#include "dev/ata/ata-pci.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "kern/bus_if.h"
#include "dev/pci/pci_if.h"
#include "sys/errno.h"

namespace atamodel {

struct Write {
	int reg, width;
	uint32_t value;
};

struct Fn {
	uint32_t devid = 0;
	uint8_t rev = 0;
	int slot = 0, func = 0;
	uint8_t cls = PCIC_STORAGE, subcls = PCIS_STORAGE_IDE;
	uint8_t cfg[256] = {};
	std::vector<Write> writes;
	// Replaces a config read when set; -1 falls back to the space.
	std::function<int64_t(Fn &, int reg, int width)> read_hook;
	u_long irq_start = 0, irq_count = 0;
	bool irq_fails = true;		      // the interrupt cannot be had
	uint32_t window = 0;		      // bus address of its memory window, 0 none
	int window_rid = PCIR_BAR(5);	      // the config register of its BAR
	uint32_t window2 = 0;		      // a second memory window, 0 none
	int window2_rid = 0;
	std::unique_ptr<struct resource> res2;
	std::unique_ptr<struct resource> res; // the window once allocated
	std::map<int, uint32_t> io;	      // I/O windows by rid: their port base
	std::vector<std::unique_ptr<struct resource>> io_res;
	int io_released = 0;
	device_t dev = nullptr;

	uint32_t get(int reg, int width) const
	{
		uint32_t v = 0;
		for (int i = width - 1; i >= 0; i--)
			v = v << 8 | cfg[(reg + i) & 0xff];
		return v;
	}
	void put(int reg, int width, uint32_t v)
	{
		for (int i = 0; i < width; i++)
			cfg[(reg + i) & 0xff] = (uint8_t)(v >> (8 * i));
	}
	bool wrote(int reg, uint32_t value) const
	{
		for (const auto &w : writes)
			if (w.reg == reg && w.value == value)
				return true;
		return false;
	}
};

inline Fn *fn_of(device_t child)
{
	return (Fn *)device_get_ivars(child);
}

inline int read_ivar(device_t, device_t child, int index, uintptr_t *result)
{
	Fn *f = fn_of(child);
	switch (index) {
	case PCI_IVAR_VENDOR:
		*result = f->devid & 0xffff;
		return 0;
	case PCI_IVAR_DEVICE:
		*result = f->devid >> 16;
		return 0;
	case PCI_IVAR_DEVID:
		*result = f->devid;
		return 0;
	case PCI_IVAR_REVID:
		*result = f->rev;
		return 0;
	case PCI_IVAR_CLASS:
		*result = f->cls;
		return 0;
	case PCI_IVAR_SUBCLASS:
		*result = f->subcls;
		return 0;
	case PCI_IVAR_SLOT:
		*result = (uintptr_t)f->slot;
		return 0;
	case PCI_IVAR_FUNCTION:
		*result = (uintptr_t)f->func;
		return 0;
	default:
		return ENOENT;
	}
}

inline uint32_t read_config(device_t, device_t child, int reg, int width)
{
	Fn *f = fn_of(child);
	if (f->read_hook) {
		int64_t v = f->read_hook(*f, reg, width);
		if (v >= 0)
			return (uint32_t)v;
	}
	return f->get(reg, width);
}

inline void write_config(device_t, device_t child, int reg, uint32_t val, int width)
{
	Fn *f = fn_of(child);
	f->writes.push_back({reg, width, val});
	f->put(reg, width, val);
}

inline struct resource *alloc_resource(device_t, device_t child, int type, int *rid, u_long,
				       u_long, u_long, u_int)
{
	Fn *f = fn_of(child);
	if (type == SYS_RES_IOPORT) {
		auto it = f->io.find(*rid);
		if (it == f->io.end())
			return nullptr;
		f->io_res.push_back(std::make_unique<struct resource>());
		struct resource *r = f->io_res.back().get();
		*r = {};
		r->r_bustag = I386_BUS_SPACE_IO;
		r->r_bushandle = it->second;
		r->r_start = it->second;
		return r;
	}
	if (type == SYS_RES_MEMORY && f->window2 != 0 && *rid == f->window2_rid) {
		f->res2 = std::make_unique<struct resource>();
		*f->res2 = {};
		f->res2->r_bustag = I386_BUS_SPACE_MEM;
		f->res2->r_bushandle = f->window2;
		f->res2->r_start = f->window2;
		return f->res2.get();
	}
	if (type != SYS_RES_MEMORY || f->window == 0 || *rid != f->window_rid)
		return nullptr;
	f->res = std::make_unique<struct resource>();
	*f->res = {};
	f->res->r_bustag = I386_BUS_SPACE_MEM;
	f->res->r_bushandle = f->window;
	f->res->r_start = f->window;
	return f->res.get();
}

inline int release_resource(device_t, device_t child, int type, int, struct resource *r)
{
	if (type == SYS_RES_IOPORT)
		fn_of(child)->io_released++;
	else if (r != nullptr && r == fn_of(child)->res2.get())
		fn_of(child)->res2.reset();
	else
		fn_of(child)->res.reset();
	return 0;
}

inline int get_resource(device_t, device_t child, int type, int rid, u_long *start, u_long *count)
{
	Fn *f = fn_of(child);
	if (type != SYS_RES_IRQ || rid != 0 || f->irq_count == 0)
		return ENOENT;
	*start = f->irq_start;
	*count = f->irq_count;
	return 0;
}

inline int set_resource(device_t, device_t child, int type, int rid, u_long start, u_long count)
{
	Fn *f = fn_of(child);
	if (type != SYS_RES_IRQ || rid != 0)
		return EINVAL;
	f->irq_start = start;
	f->irq_count = count;
	return 0;
}

inline kobj_method_t bus_methods[] = {KOBJMETHOD(bus_read_ivar, read_ivar),
				      KOBJMETHOD(bus_alloc_resource, alloc_resource),
				      KOBJMETHOD(bus_release_resource, release_resource),
				      KOBJMETHOD(bus_get_resource, get_resource),
				      KOBJMETHOD(bus_set_resource, set_resource),
				      KOBJMETHOD(pci_read_config, read_config),
				      KOBJMETHOD(pci_write_config, write_config),
				      {nullptr, nullptr}};
inline struct kobj_class bus_driver = {"pci", bus_methods, 0, nullptr, 0, nullptr};

// Bus A on the root; a bridge on it may carry bus B. Functions are added
// to either; a function's softc is an `ata_pci_controller` when asked.
class Bus : public ::testing::Test {
protected:
	device_t bus_a = nullptr, bus_b = nullptr;
	std::vector<std::unique_ptr<Fn>> fns;
	std::vector<std::unique_ptr<struct ata_pci_controller>> ctlrs;

	void SetUp() override
	{
		busfix::enter();
		fake::console.clear();
		bus_a = add_bus(root_bus);
	}
	void TearDown() override
	{
		fake::bus_space.clear();
		if (bus_b != nullptr)
			bus_b->state = DS_NOTPRESENT;
		drop_bus(bus_a);
	}
	// The model's buses are records marked attached, with no detach
	// method: deleted as attached they stayed on the tree (and later
	// probes read their children's freed ivars).
	static void drop_bus(device_t b)
	{
		b->state = DS_NOTPRESENT;
		EXPECT_EQ(device_delete_child(device_get_parent(b), b), 0);
	}
	device_t add_bus(device_t parent)
	{
		device_t b = device_add_child(parent, "pci", -1);
		EXPECT_NE(b, nullptr);
		EXPECT_EQ(device_set_driver(b, &bus_driver), 0);
		b->state = DS_ATTACHED;
		return b;
	}
	Fn &add(device_t bus, uint32_t devid, uint8_t rev, int slot, int func = 0)
	{
		fns.push_back(std::make_unique<Fn>());
		Fn &f = *fns.back();
		f.devid = devid;
		f.rev = rev;
		f.slot = slot;
		f.func = func;
		f.put(0, 4, devid);
		f.dev = device_add_child(bus, nullptr, -1);
		device_set_ivars(f.dev, &f);
		return f;
	}
	// A controller function: its softc is a controller record.
	Fn &ctlr(device_t bus, uint32_t devid, uint8_t rev, int slot, int func = 0)
	{
		Fn &f = add(bus, devid, rev, slot, func);
		ctlrs.push_back(std::make_unique<struct ata_pci_controller>());
		*ctlrs.back() = {};
		ctlrs.back()->dev = f.dev;
		device_set_softc(f.dev, ctlrs.back().get());
		return f;
	}
	static struct ata_pci_controller *softc(Fn &f)
	{
		return (struct ata_pci_controller *)device_get_softc(f.dev);
	}
	// Bus B behind a bridge with this id on bus A.
	void bridge(uint32_t devid, int slot = 5)
	{
		Fn &b = add(bus_a, devid, 0, slot);
		b.cls = PCIC_BRIDGE;
		b.subcls = 4;
		bus_b = add_bus(b.dev);
	}
	static std::string desc(Fn &f)
	{
		const char *d = device_get_desc(f.dev);
		return d ? d : "";
	}
};

} // namespace atamodel
