/*
 * Accesses go from mem_io to the current card, which looks up the window holding the address and
 * picks a byte of attribute or common memory from that window's kind and card offset. The bridge
 * methods keep the window list in step with the resources they hand out, and the card calls change
 * a window found by its rid. All of them work on one global card pointer, so Tree::build must run
 * before any access and teardown after the last one.
 */
#pragma once
// A 16-bit card's memory for the PC Card CIS walk on the host: a bridge
// that hands out memory windows, turns them into attribute or common
// memory and moves their card offset (the card interface's set-res-flags
// and set-memory-offset), and the card's attribute and common memory
// behind the windows (pccard_mem_io). Every access is checked to lie
// inside its window.

#include <cstring>
#include <vector>

#include "bus_fixture.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "dev/pccard/pccardvar.h"

namespace pccmodel {

constexpr uint32_t kWinBase = 0xa0000000u;

struct Card {
	std::vector<uint8_t> attr = std::vector<uint8_t>(0x4000, 0xff);
	std::vector<uint8_t> common = std::vector<uint8_t>(0x1000, 0xff);
	struct Win {
		struct resource *res = nullptr;
		int rid = -1;
		int kind = PCCARD_A_MEM_COM;
		uint32_t cardaddr = 0;
	};
	std::vector<Win> wins;
	// outside counts accesses that hit no window; fail_alloc is the number of coming allocations
	// to refuse.
	int allocs = 0, releases = 0, outside = 0, fail_alloc = 0;

	// The CIS bytes of attribute memory on even addresses.
	void attr_cis(const std::vector<uint8_t> &cis, size_t at = 0)
	{
		// With at 0, byte 3 of the CIS lands at address 6; bytes beyond the end of attribute
		// memory are dropped.
		for (size_t i = 0; i < cis.size() && 2 * (at + i) < attr.size(); i++)
			attr[2 * (at + i)] = cis[i];
	}
	Win *win_of(uint32_t addr)
	{
		for (Win &w : wins)
			if (w.res != nullptr && addr >= rman_get_start(w.res) &&
			    addr <= rman_get_end(w.res))
				return &w;
		return nullptr;
	}
	// Null means either no window, which is counted in outside, or a card address past the end of
	// the memory, which is not. Reads then give 0xff and writes are lost.
	uint8_t *byte(bus_space_handle_t h, bus_size_t o)
	{
		uint32_t a = h + o;
		Win *w = win_of(a);
		if (w == nullptr) {
			outside++;
			return nullptr;
		}
		// A window at 0xa0000000 with cardaddr 0x1000 turns address 0xa0000010 into card address
		// 0x1010: a byte of attribute memory, but past the end of common memory.
		uint32_t ca = w->cardaddr + (a - (uint32_t)rman_get_start(w->res));
		std::vector<uint8_t> &m = w->kind == PCCARD_A_MEM_ATTR ? attr : common;
		return ca < m.size() ? &m[ca] : nullptr;
	}
};
inline Card *card;

inline uint8_t mem_read(bus_space_tag_t, bus_space_handle_t h, bus_size_t o)
{
	uint8_t *p = card->byte(h, o);
	return p != nullptr ? *p : 0xff;
}
inline void mem_write(bus_space_tag_t, bus_space_handle_t h, bus_size_t o,
		      uint8_t v)
{
	if (uint8_t *p = card->byte(h, o))
		*p = v;
}
inline const struct pccard_mem_io mem_io = {mem_read, mem_write};

inline struct rman m_mem;
inline struct resource *br_alloc(device_t, device_t child, int type, int *rid,
				 u_long start, u_long end, u_long count,
				 u_int flags)
{
	if (type != SYS_RES_MEMORY || card->fail_alloc) {
		// A refused request of another type uses up one of the failures too.
		if (card->fail_alloc)
			card->fail_alloc--;
		return nullptr;
	}
	// RF_ACTIVE is held back here, so activation comes only after the tag and handle are set.
	struct resource *r = rman_reserve_resource(&m_mem, start, end, count,
						   flags & ~RF_ACTIVE, child);
	if (r == nullptr)
		return nullptr;
	card->allocs++;
	rman_set_rid(r, *rid);
	rman_set_bustag(r, I386_BUS_SPACE_MEM);
	// The handle is the bus address itself, which lets byte() compare handle plus offset with the
	// resource's range.
	rman_set_bushandle(r, (bus_space_handle_t)rman_get_start(r));
	if (flags & RF_ACTIVE)
		rman_activate_resource(r);
	Card::Win w;
	w.res = r;
	w.rid = *rid;
	card->wins.push_back(w);
	return r;
}
inline int br_release(device_t, device_t, int, int, struct resource *r)
{
	card->releases++;
	for (auto it = card->wins.begin(); it != card->wins.end(); ++it)
		if (it->res == r) {
			card->wins.erase(it);
			break;
		}
	return rman_release_resource(r);
}
inline int br_activate(device_t, device_t, int, int, struct resource *r)
{
	return rman_activate_resource(r);
}
inline int br_deactivate(device_t, device_t, int, int, struct resource *r)
{
	return rman_deactivate_resource(r);
}
// The pointer goes stale once a window is added or released, as both change the vector.
inline Card::Win *by_rid(int rid)
{
	for (Card::Win &w : card->wins)
		if (w.rid == rid)
			return &w;
	return nullptr;
}
inline int br_set_res_flags(device_t, device_t, int type, int rid, u_long v)
{
	Card::Win *w = by_rid(rid);
	if (type != SYS_RES_MEMORY || w == nullptr)
		return ENOENT;
	w->kind = (int)v;
	return 0;
}
inline int br_set_memory_offset(device_t, device_t, int rid, uint32_t ca,
				uint32_t *deltap)
{
	Card::Win *w = by_rid(rid);
	if (w == nullptr)
		return ENOENT;
	// Windows move in 4 KB steps: for ca 0x1234 the window is set to 0x1000 and the caller gets
	// 0x234 to add to its offsets.
	uint32_t delta = ca % 4096;
	w->cardaddr = ca - delta;
	if (deltap != nullptr)
		*deltap = delta;
	return 0;
}
inline kobj_method_t br_methods[] = {
    KOBJMETHOD(bus_alloc_resource, br_alloc),
    KOBJMETHOD(bus_release_resource, br_release),
    KOBJMETHOD(bus_activate_resource, br_activate),
    KOBJMETHOD(bus_deactivate_resource, br_deactivate),
    KOBJMETHOD(card_set_res_flags, br_set_res_flags),
    KOBJMETHOD(card_set_memory_offset, br_set_memory_offset),
    {nullptr, nullptr}};
inline struct kobj_class br_driver = {"pcchbr", br_methods, 0, nullptr, 0,
				      nullptr};

// root -> bridge -> the PC Card bus (a plain device with the bus record
// as its soft state).
struct Tree {
	device_t br = nullptr, bus = nullptr;
	struct pccard_softc sc = {};

	void build(Card *c)
	{
		card = c;
		// m_mem outlives each Tree, so its region is set up only on the first build.
		static bool space;
		if (!space) {
			space = true;
			m_mem.rm_type = RMAN_ARRAY;
			m_mem.rm_descr = "pccmodel mem";
			rman_init(&m_mem);
			rman_manage_region(&m_mem, kWinBase, kWinBase + 0xffffff);
		}
		kobj_class_compile(&br_driver);
		br = device_add_child(root_bus, "pcchbr", -1);
		device_set_driver(br, &br_driver);
		bus = device_add_child(br, "pcchbus", -1);
		sc.dev = bus;
		STAILQ_INIT(&sc.card.pf_head);
		device_set_softc(bus, &sc);
		pccard_mem_io = &mem_io;
	}
	void teardown()
	{
		pccard_free_functions(&sc.card);
		// The soft state is a member of this Tree, so the device lets go of it before being
		// deleted.
		device_set_softc(bus, nullptr);
		device_delete_child(root_bus, br);
		pccard_mem_io = nullptr;
		card = nullptr;
	}
};

} // namespace pccmodel
