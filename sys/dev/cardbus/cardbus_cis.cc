// The Card Information Structure of a CardBus function: found through the
// CIS pointer in configuration space, a BAR's memory or an expansion-ROM
// image, walked tuple by tuple and decoded into the function record and
// its resource list. Every read is kept inside the space the CIS lies in,
// and the walk ends after a fixed number of tuples even without an end
// tuple.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "i386/include/bus.h"
#include "dev/cardbus/cardbusvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"

extern "C" {
int cardbus_cis_debug;   // hw.cardbus.cis_debug
}

#define DEVPRINTF(args)                                                        \
	do {                                                                   \
		if (cardbus_cis_debug)                                         \
			device_printf args;                                    \
	} while (0)
#define DPRINTF(args)                                                          \
	do {                                                                   \
		if (cardbus_cis_debug)                                         \
			printf args;                                           \
	} while (0)

#define CIS_CONFIG_SIZE 256
#define CIS_DATA_SIZE 1024

namespace {

// Where the tuples are read from: configuration space, or a mapped block.
struct cis_map {
	struct resource *res;   // null: configuration space
	int rid;
	uint32_t size;          // bytes that may be read
};

uint8_t map_read1(const cis_map *m, uint32_t off)
{
	return bus_space_read_1(rman_get_bustag(m->res),
				rman_get_bushandle(m->res), off);
}

uint16_t map_read2(const cis_map *m, uint32_t off)
{
	return (uint16_t)(map_read1(m, off) | map_read1(m, off + 1) << 8);
}

const char *const funcnames[] = {
    "Multi-Functioned", "Memory",          "Serial Port", "Parallel Port",
    "Fixed Disk",       "Video Adaptor",   "Network Adaptor",
    "AIMS",             "SCSI",            "Security"};

struct cardbus_devinfo *DINFO(device_t child)
{
	return (struct cardbus_devinfo *)device_get_ivars(child);
}

} // namespace

// Decoders.

static int decode_tuple_generic(device_t, device_t, int id, int len,
				uint8_t *tupledata, uint32_t, uint32_t *,
				struct tuple_callbacks *info)
{
	if (!cardbus_cis_debug)
		return 0;
	if (info != nullptr)
		printf("TUPLE: %s [%d]:", info->name, len);
	else
		printf("TUPLE: Unknown(0x%02x) [%d]:", id, len);
	for (int i = 0; i < len; i++) {
		if (i % 0x10 == 0 && len > 0x10)
			printf("\n       0x%02x:", i);
		printf(" %02x", tupledata[i]);
	}
	printf("\n");
	return 0;
}

static int decode_tuple_linktarget(device_t cbdev, device_t child, int id,
				   int len, uint8_t *tupledata, uint32_t start,
				   uint32_t *off, struct tuple_callbacks *info)
{
	decode_tuple_generic(cbdev, child, id, len, tupledata, start, off, info);
	if (len != 3 || tupledata[0] != 'C' || tupledata[1] != 'I' ||
	    tupledata[2] != 'S') {
		printf("Invalid data for CIS Link Target!\n");
		decode_tuple_generic(cbdev, child, id, len, tupledata, start, off,
				     info);
		return EINVAL;
	}
	return 0;
}

static int decode_tuple_vers_1(device_t, device_t, int, int len,
			       uint8_t *tupledata, uint32_t, uint32_t *,
			       struct tuple_callbacks *)
{
	if (!cardbus_cis_debug || len < 2)
		return 0;
	printf("Product version: %d.%d\n", tupledata[0], tupledata[1]);
	printf("Product name: ");
	for (int i = 2; i < len; i++) {
		if (tupledata[i] == '\0')
			printf(" | ");
		else if (tupledata[i] == 0xff)
			break;
		else
			printf("%c", tupledata[i]);
	}
	printf("\n");
	return 0;
}

static int decode_tuple_funcid(device_t, device_t child, int, int len,
			       uint8_t *tupledata, uint32_t, uint32_t *,
			       struct tuple_callbacks *)
{
	if (cardbus_cis_debug) {
		printf("Functions: ");
		for (int i = 0; i < len; i++) {
			if (tupledata[i] < nitems(funcnames))
				printf("%s", funcnames[tupledata[i]]);
			else
				printf("Unknown(%d)", tupledata[i]);
			if (i < len - 1)
				printf(", ");
		}
		printf("\n");
	}
	if (len > 0)
		DINFO(child)->function_id = tupledata[0];
	return 0;
}

static int decode_tuple_manfid(device_t, device_t child, int, int len,
			       uint8_t *tupledata, uint32_t, uint32_t *,
			       struct tuple_callbacks *)
{
	if (cardbus_cis_debug) {
		printf("Manufacturer ID: ");
		for (int i = 0; i < len; i++)
			printf("%02x", tupledata[i]);
		printf("\n");
	}
	if (len == 5) {
		struct cardbus_devinfo *dinfo = DINFO(child);
		dinfo->manufacturer_id =
		    (uint16_t)(tupledata[1] | tupledata[2] << 8);
		dinfo->product_id = (uint16_t)(tupledata[3] | tupledata[4] << 8);
	}
	return 0;
}

static int decode_tuple_funce(device_t, device_t child, int, int len,
			      uint8_t *tupledata, uint32_t, uint32_t *,
			      struct tuple_callbacks *)
{
	struct cardbus_devinfo *dinfo = DINFO(child);
	if (cardbus_cis_debug) {
		printf("Function Extension: ");
		for (int i = 0; i < len; i++)
			printf("%02x", tupledata[i]);
		printf("\n");
	}
	if (len <= 1 || dinfo->function_id != TPL_FUNC_NETWORK)
		return 0;
	int type = tupledata[0];
	if (type == TPL_FUNCE_LAN_NID) {
		int nidlen = tupledata[1];
		if (nidlen > 6 || nidlen > len - 2)
			return 0;
		memcpy(dinfo->lan_node_id, &tupledata[2], (size_t)nidlen);
	}
	if (type < 32)
		dinfo->funce_present |= 1u << type;
	return 0;
}

static int decode_tuple_bar(device_t cbdev, device_t child, int, int len,
			    uint8_t *tupledata, uint32_t, uint32_t *,
			    struct tuple_callbacks *)
{
	struct cardbus_devinfo *dinfo = DINFO(child);
	if (len != 6) {
		device_printf(cbdev, "CIS BAR length not 6 (%d)\n", len);
		return EINVAL;
	}
	int desc = tupledata[0];
	uint32_t blen = (uint32_t)tupledata[2] | (uint32_t)tupledata[3] << 8 |
			(uint32_t)tupledata[4] << 16 |
			(uint32_t)tupledata[5] << 24;
	int bar = desc & 7;
	if (bar == 0) {
		device_printf(cbdev, "Invalid BAR type 0 in CIS\n");
		return EINVAL;
	}
	if (bar == 7)   // the ROM has no resource of its own here
		return 0;
	int type = (desc & 0x10) ? SYS_RES_IOPORT : SYS_RES_MEMORY;
	if (type == SYS_RES_MEMORY && (desc & 0x60))
		dinfo->prefetch_bars |= (uint8_t)(1 << (bar - 1));
	int reg = PCIR_BAR(bar - 1);
	pci_write_config(child, reg, 0xffffffff, 4);
	uint32_t v = pci_read_config(child, reg, 4);
	if (v != 0 && v != 0xffffffff) {
		v &= type == SYS_RES_IOPORT ? ~3u : ~0xfu;
		if (v != 0)
			blen = v & (~v + 1);
	}
	DEVPRINTF((cbdev, "Opening BAR: type=%s, bar=%02x, len=%04x%s%s\n",
		   type == SYS_RES_MEMORY ? "MEM" : "IO", reg, blen,
		   type == SYS_RES_MEMORY &&
			   (dinfo->prefetch_bars & (1 << (bar - 1)))
		       ? " (Prefetchable)"
		       : "",
		   type == SYS_RES_MEMORY &&
			   (dinfo->mem_below_1mb & (1 << (bar - 1)))
		       ? " (Below 1Mb)"
		       : ""));
	resource_list_add(&dinfo->pci.resources, type, reg, 0, ~0ul, blen);
	pci_enable_io(child, type);
	return 0;
}

static int decode_tuple_unhandled(device_t, device_t, int, int len, uint8_t *,
				  uint32_t, uint32_t *,
				  struct tuple_callbacks *info)
{
	printf("TUPLE: %s [%d] is unhandled! Bailing...", info->name, len);
	return -1;
}

static int decode_tuple_end(device_t, device_t, int, int, uint8_t *, uint32_t,
			    uint32_t *, struct tuple_callbacks *)
{
	DPRINTF(("CIS reading done\n"));
	return 0;
}

static const struct tuple_callbacks cardbus_tuples[] = {
    {CISTPL_LONGLINK_CB, "LONGLINK_CB", decode_tuple_unhandled},
    {CISTPL_INDIRECT, "INDIRECT", decode_tuple_unhandled},
    {CISTPL_LONGLINK_MFC, "LONGLINK_MFC", decode_tuple_unhandled},
    {CISTPL_BAR, "BAR", decode_tuple_bar},
    {CISTPL_LONGLINK_A, "LONGLINK_A", decode_tuple_unhandled},
    {CISTPL_LONGLINK_C, "LONGLINK_C", decode_tuple_unhandled},
    {CISTPL_LINKTARGET, "LINKTARGET", decode_tuple_linktarget},
    {CISTPL_VERS_1, "VERS_1", decode_tuple_vers_1},
    {CISTPL_MANFID, "MANFID", decode_tuple_manfid},
    {CISTPL_FUNCID, "FUNCID", decode_tuple_funcid},
    {CISTPL_FUNCE, "FUNCE", decode_tuple_funce},
    {CISTPL_END, "END", decode_tuple_end},
    {CISTPL_GENERIC, "GENERIC", decode_tuple_generic},
};

static int decode_tuple(device_t cbdev, device_t child, int tupleid, int len,
			uint8_t *tupledata, uint32_t start, uint32_t *off,
			struct tuple_callbacks *callbacks)
{
	int i;
	for (i = 0; callbacks[i].id != CISTPL_GENERIC; i++)
		if (tupleid == callbacks[i].id)
			return callbacks[i].func(cbdev, child, tupleid, len,
						 tupledata, start, off,
						 &callbacks[i]);
	return callbacks[i].func(cbdev, child, tupleid, len, tupledata, start,
				 off, nullptr);
}

// Reading tuples.

static int cardbus_read_tuple_conf(device_t child, uint32_t start,
				   uint32_t *off, int *tupleid, int *len,
				   uint8_t *tupledata)
{
	uint32_t loc = start + *off;
	if (loc + 2 > CIS_CONFIG_SIZE)
		return EINVAL;
	uint32_t e = pci_read_config(child, (int)(loc & ~3u), 4) >> (8 * (loc & 3));
	int j = 0;
	for (int i = (int)loc; j < 2 || j < *len + 2; i++, j++) {
		if (i >= CIS_CONFIG_SIZE)
			return EINVAL;
		if ((i & 3) == 0)
			e = pci_read_config(child, i, 4);
		uint8_t b = (uint8_t)e;
		e >>= 8;
		if (j == 0)
			*tupleid = b;
		else if (j == 1)
			*len = b;
		else
			tupledata[j - 2] = b;
	}
	*off += (uint32_t)*len + 2;
	return 0;
}

static int cardbus_read_tuple_mem(const cis_map *m, uint32_t start,
				  uint32_t *off, int *tupleid, int *len,
				  uint8_t *tupledata)
{
	uint64_t loc = (uint64_t)start + *off;
	if (loc + 2 > m->size)
		return EINVAL;
	*tupleid = map_read1(m, (uint32_t)loc);
	*len = map_read1(m, (uint32_t)loc + 1);
	if (loc + 2 + (uint64_t)*len > m->size)
		return EINVAL;
	for (int i = 0; i < *len; i++)
		tupledata[i] = map_read1(m, (uint32_t)loc + 2 + (uint32_t)i);
	*off += (uint32_t)*len + 2;
	return 0;
}

static void cardbus_read_tuple_finish(device_t cbdev, device_t child,
				      cis_map *m)
{
	if (m->res == nullptr)
		return;
	bus_release_resource(cbdev, SYS_RES_MEMORY, m->rid, m->res);
	pci_write_config(child, m->rid, 0, 4);
	pci_disable_io(child, SYS_RES_MEMORY);
	m->res = nullptr;
}

// Finds image number imagenum of the expansion ROM in the mapped block;
// the CIS start becomes that image's offset plus the pointer's.
static int cardbus_find_rom_image(device_t cbdev, const cis_map *m,
				  uint32_t *start)
{
	uint32_t imagenum = (*start & 0xf0000000u) >> 28;
	uint32_t imagebase = 0;
	for (uint32_t romnum = 0;; romnum++) {
		if (imagebase + 0x1a > m->size) {
			device_printf(cbdev, "Cannot find CIS in Option ROM\n");
			return EINVAL;
		}
		uint16_t sig = map_read2(m, imagebase);
		if (sig != 0xaa55) {
			device_printf(cbdev, "Bad header in rom %d: [%x] %04x\n",
				      romnum, imagebase, sig);
			return ENXIO;
		}
		if (romnum == imagenum) {
			*start = imagebase + (*start & CARDBUS_CIS_ADDRMASK);
			return 0;
		}
		uint32_t pcidata = imagebase + map_read2(m, imagebase + 0x18);
		if (pcidata + 0x16 > m->size) {
			device_printf(cbdev, "Cannot find CIS in Option ROM\n");
			return EINVAL;
		}
		uint32_t imagesize = map_read2(m, pcidata + 0x10);
		if (imagesize == 0) {
			device_printf(cbdev,
				      "Warning, size of Option ROM image %d is 0 "
				      "bytes, assuming 512 bytes.\n",
				      romnum);
			imagesize = 1;
		}
		if (map_read1(m, pcidata + 0x15) & 0x80) {
			device_printf(cbdev, "Cannot find CIS in Option ROM\n");
			return ENXIO;
		}
		imagebase += imagesize * 512;
	}
}

static int cardbus_read_tuple_init(device_t cbdev, device_t child,
				   uint32_t *start, cis_map *m)
{
	int space = (int)(*start & CARDBUS_CIS_ASIMASK);
	*m = cis_map{nullptr, 0, CIS_CONFIG_SIZE};
	if (space == 0)
		return 0;
	int reg = space == CARDBUS_CIS_ASI_ROM ? PCIR_BIOS : PCIR_BAR(space - 1);
	pci_write_config(child, reg, 0xffffffff, 4);
	uint32_t testval = pci_read_config(child, reg, 4);
	if ((testval & 1) && space != CARDBUS_CIS_ASI_ROM) {
		device_printf(cbdev, "CIS Space is IO, expecting memory.\n");
		return ENXIO;
	}
	uint32_t size = testval & CARDBUS_MAPREG_MEM_ADDR_MASK;
	size &= ~size + 1;
	if (size < 4096)
		size = 4096;
	int rid = reg;
	struct resource *res = bus_alloc_resource(
	    cbdev, SYS_RES_MEMORY, &rid, 0, ~0ul, size,
	    rman_make_alignment_flags(size) | RF_ACTIVE);
	if (res == nullptr) {
		device_printf(cbdev, "Unable to allocate resource to read CIS.\n");
		return ENXIO;
	}
	*m = cis_map{res, reg, size};
	pci_write_config(child, reg,
			 (uint32_t)rman_get_start(res) |
			     (space == CARDBUS_CIS_ASI_ROM ? 1 : 0),
			 4);
	pci_enable_io(child, SYS_RES_MEMORY);
	if (space != CARDBUS_CIS_ASI_ROM) {
		*start &= CARDBUS_CIS_ADDRMASK;
		return 0;
	}
	int err = cardbus_find_rom_image(cbdev, m, start);
	if (err != 0)
		cardbus_read_tuple_finish(cbdev, child, m);
	return err;
}

extern "C" int cardbus_parse_cis(device_t cbdev, device_t child,
				 struct tuple_callbacks *callbacks)
{
	uint8_t tupledata[CIS_DATA_SIZE];
	memset(tupledata, 0, sizeof(tupledata));
	uint32_t start = pci_read_config(child, PCIR_CIS, 4);
	if (start == 0) {
		device_printf(cbdev, "CIS pointer is 0!\n");
		return ENXIO;
	}
	// No table given: the standard one.
	struct tuple_callbacks table[nitems(cardbus_tuples)];
	if (callbacks == nullptr) {
		memcpy(table, cardbus_tuples, sizeof(table));
		callbacks = table;
	}
	cis_map m;
	if (cardbus_read_tuple_init(cbdev, child, &start, &m) != 0) {
		device_printf(cbdev, "Unable to allocate resources for CIS\n");
		return ENXIO;
	}
	uint32_t off = 0;
	int tupleid = CISTPL_END, len = 0, err = 0;
	for (int n = 0;; n++) {
		if (n >= CARDBUS_CIS_MAX_TUPLES) {
			device_printf(cbdev, "CIS has no end tuple\n");
			err = EINVAL;
			break;
		}
		err = m.res == nullptr
			  ? cardbus_read_tuple_conf(child, start, &off, &tupleid,
						    &len, tupledata)
			  : cardbus_read_tuple_mem(&m, start, &off, &tupleid,
						   &len, tupledata);
		if (err != 0) {
			device_printf(cbdev, "Failed to read CIS.\n");
			err = ENXIO;
			break;
		}
		if (n == 0 && tupleid != CISTPL_LINKTARGET) {
			device_printf(cbdev, "Expecting link target, got 0x%x\n",
				      tupleid);
			err = EINVAL;
			break;
		}
		err = decode_tuple(cbdev, child, tupleid, len, tupledata, start,
				   &off, callbacks);
		if (err != 0) {
			device_printf(cbdev, "Parsing failed with %d\n", err);
			break;
		}
		if (tupleid == CISTPL_END)
			break;
	}
	cardbus_read_tuple_finish(cbdev, child, &m);
	return err;
}

extern "C" int cardbus_do_cis(device_t cbdev, device_t child)
{
	struct tuple_callbacks table[nitems(cardbus_tuples)];
	memcpy(table, cardbus_tuples, sizeof(table));
	int err = cardbus_parse_cis(cbdev, child, table);
	return err > 0 ? 0 : err;
}
