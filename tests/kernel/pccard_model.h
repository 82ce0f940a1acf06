#pragma once
// A 16-bit card in the socket of the bridge model (cbb_model.h): its
// attribute memory (CIS bytes on even addresses, configuration registers
// that keep and log what is written) and common memory, reached through
// the bridge's ExCA memory windows as the driver programmed them. The
// PC Card bus's card-memory accesses come here (pccard_mem_io): each
// access's physical address is matched against the enabled windows and
// turned into a card address with the window's offset and kind.

#include "sys/systm.h"
#include "dev/exca/excareg.h"
#include "dev/pccard/pccardvar.h"
#include "i386/include/pmap.h"
#include "cbb_model.h"
#include "pccard_cis.h"

namespace pcm {

struct write_rec {
	uint32_t addr;   // card address
	uint8_t value;
	bool attr;
};

struct card16 {
	uint8_t attr[0x4000];
	uint8_t common[0x1000];
	write_rec writes[1024];   // a ring: the bridge may insert the card again
	int nwrites;              // all writes so far
	int unmapped;   // accesses outside every window
	int overlaps;   // accesses that two windows decode
};

inline card16 card;
inline cbbm::bridge *bridge;

// The image's attribute CIS on even addresses, its common CIS as is.
inline void load(const struct pccis_image *img)
{
	memset(&card, 0xff, sizeof(card.attr) + sizeof(card.common));
	card.nwrites = 0;
	card.unmapped = 0;
	card.overlaps = 0;
	for (int i = 0; i < img->attr_len && 2 * i < (int)sizeof(card.attr); i++)
		card.attr[2 * i] = img->attr[i];
	for (int i = 0; i < img->common_len && i < (int)sizeof(card.common); i++)
		card.common[i] = img->common[i];
}

inline const struct pccis_image *find(const char *name)
{
	for (const auto &img : pccis_images)
		if (strcmp(img.name, name) == 0)
			return &img;
	return nullptr;
}

inline uint8_t *translate(bus_space_handle_t h, bus_size_t o, bool *attr,
			  uint32_t *cardaddr)
{
	if (bridge == nullptr)
		return nullptr;
	uint32_t pa = (uint32_t)pmap_kextract((vm_offset_t)(h + o));
	const uint8_t *x = bridge->exca;
	uint8_t *found = nullptr;
	for (int win = 0; win < EXCA_MEM_WINS; win++) {
		if ((x[EXCA_ADDRWIN_ENABLE] & (1 << win)) == 0)
			continue;
		int b = 0x10 + 8 * win;
		uint32_t hi = (uint32_t)x[0x40 + win] << 24;
		uint32_t start = hi | (uint32_t)(x[b] | (x[b + 1] & 0x0f) << 8) << 12;
		uint32_t stop = hi | (uint32_t)(x[b + 2] | (x[b + 3] & 0x0f) << 8)
					 << 12 | 0xfff;
		if (pa < start || pa > stop)
			continue;
		uint32_t off = x[b + 4] | (x[b + 5] & 0x3f) << 8;
		uint32_t ca = (((pa >> 12) + off) & 0x3fff) << 12 | (pa & 0xfff);
		if (found != nullptr) {
			card.overlaps++;
			continue;
		}
		*attr = (x[b + 5] & EXCA_CARDMEM_REGACTIVE) != 0;
		*cardaddr = ca;
		uint8_t *m = *attr ? card.attr : card.common;
		uint32_t size = *attr ? sizeof(card.attr) : sizeof(card.common);
		found = ca < size ? &m[ca] : nullptr;
		if (found == nullptr)
			return nullptr;
	}
	return found;
}

inline uint8_t mem_read(bus_space_tag_t, bus_space_handle_t h, bus_size_t o)
{
	bool attr;
	uint32_t ca;
	uint8_t *p = translate(h, o, &attr, &ca);
	if (p == nullptr) {
		card.unmapped++;
		return 0xff;
	}
	return *p;
}

inline void mem_write(bus_space_tag_t, bus_space_handle_t h, bus_size_t o,
		      uint8_t v)
{
	bool attr;
	uint32_t ca;
	uint8_t *p = translate(h, o, &attr, &ca);
	if (p == nullptr) {
		card.unmapped++;
		return;
	}
	*p = v;
	constexpr int n = sizeof(card.writes) / sizeof(card.writes[0]);
	card.writes[card.nwrites++ % n] = {ca, v, attr};
}

inline const struct pccard_mem_io mem_io = {mem_read, mem_write};

// The last value written to an attribute address, or -1.
inline int last_write(uint32_t addr)
{
	constexpr int n = sizeof(card.writes) / sizeof(card.writes[0]);
	for (int i = card.nwrites - 1; i >= 0 && i >= card.nwrites - n; i--)
		if (card.writes[i % n].attr && card.writes[i % n].addr == addr)
			return card.writes[i % n].value;
	return -1;
}

inline void install(cbbm::bridge *b, const struct pccis_image *img)
{
	bridge = b;
	load(img);
	pccard_mem_io = &mem_io;
}

inline void uninstall()
{
	pccard_mem_io = nullptr;
	bridge = nullptr;
}

} // namespace pcm
