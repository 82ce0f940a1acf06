// ISA Plug and Play cards: the initiation key, isolation over the read
// ports, serial identifiers and card select numbers, the cards' resource
// data, one ISA child per logical device, their resource configurations
// (one per dependent set, with priorities), quirks, and the programming
// of the chosen configuration when the ISA bus calls back.

#include <stdarg.h>

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "isa/pnpvar.h"

extern int bootverbose;

// Order handed to BUS_ADD_CHILD for each logical device; newbus keeps a bus's children in
// ascending order.
#define ISA_ORDER_PNP 40

extern "C" {
// Holds address bits 2 to 9 of the read port, the form the card's register takes. pnp_read_port
// shifts it left by two and sets the low two bits, so 0x80 means port 0x203. pnp_identify steps it
// and leaves it at the value that found a card.
int pnp_rd_port;

// A row matches on vendor and, unless its logical id is 0, on that too. pnp_check_quirks stops at
// the row with vendor 0, so that row has to stay last.
const struct pnp_quirk pnp_quirks[] = {
    {0x0100561e, 0, PNP_QUIRK_WRITE_REG, 0xf2, 0xff},
    {0x26008c0e, 0x21008c0e, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0x42008c0e, 0x21008c0e, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0x44008c0e, 0x21008c0e, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0x49008c0e, 0x21008c0e, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0xf1008c0e, 0x21008c0e, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0xc1008c0e, 0x22008c0e, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0xc5008c0e, 0x22008c0e, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0xe4008c0e, 0x22008c0e, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0, 0, 0, 0, 0}};
}

namespace {

uint32_t le16(const u_char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

uint32_t le32(const u_char *p)
{
	// Assembled from single bytes, so p needs no alignment: 41 d0 05 01 gives 0x0105d041.
	return le16(p) | le16(p + 2) << 16;
}

u_char pnp_read_port()
{
	return inb((u_int)((pnp_rd_port << 2) | 0x3));
}

} // namespace

// Unpacks three 5-bit letters ('@' plus 1 to 26) and four hex digits from the id's bytes in memory
// order. 0x0105d041 is 41 d0 05 01 in memory: 16, 14, 16 give "PNP" and the last two bytes "0501".
// The result lives in one static buffer that the next call overwrites, so use or copy it first.
extern "C" char *pnp_eisaformat(uint32_t id)
{
	static char idbuf[8];
	static const char hextoascii[] = "0123456789abcdef";
	u_char data[4];
	memcpy(data, &id, 4);
	idbuf[0] = (char)('@' + ((data[0] & 0x7c) >> 2));
	idbuf[1] = (char)('@' + (((data[0] & 0x3) << 3) + ((data[1] & 0xe0) >> 5)));
	idbuf[2] = (char)('@' + (data[1] & 0x1f));
	idbuf[3] = hextoascii[data[2] >> 4];
	idbuf[4] = hextoascii[data[2] & 0xf];
	idbuf[5] = hextoascii[data[3] >> 4];
	idbuf[6] = hextoascii[data[3] & 0xf];
	idbuf[7] = 0;
	return idbuf;
}

extern "C" void pnp_printf(uint32_t id, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("%s: ", pnp_eisaformat(id));
	vprintf(fmt, ap);
	va_end(ap);
}

// The first write selects the register and the second fills it, so no other write to _PNP_ADDRESS
// may come between them.
extern "C" void pnp_write(int d, u_char r)
{
	outb(_PNP_ADDRESS, (u_char)d);
	outb(_PNP_WRITE_DATA, r);
}

extern "C" void pnp_send_initiation_key(void)
{
	// Two zero writes put the cards' key detectors back to their start, whatever was sent before.
	outb(_PNP_ADDRESS, 0);
	outb(_PNP_ADDRESS, 0);
	u_int v = 0x6a;
	for (int i = 0; i < 32; i++) {
		outb(_PNP_ADDRESS, (u_char)v);
		// One step of an 8-bit shift register: bit 0 xor bit 1 enters at the top. From 0x6a the
		// xor is 1, so the next byte is 0x35 | 0x80 = 0xb5. The cards run the same sequence, and
		// one wrong byte means they do not answer.
		v = (v >> 1) | (((v ^ (v >> 1)) << 7) & 0xff);
	}
}

// Reads 72 bits from the cards in isolation: 64 of identifier, then 8 of checksum. Returns
// non-zero only when some bit was 1 and the checksum agrees. p is filled in either case, so its
// contents count only on success.
extern "C" int pnp_get_serial(struct pnp_id *p)
{
	u_char data[9] = {};
	u_int sum = 0x6a;
	int valid = 0;
	for (int i = 0; i < 72; i++) {
		// Each bit takes two reads, and it is 1 only if they give 0x55 and then 0xaa.
		int bit = pnp_read_port() == 0x55;
		DELAY(250);
		// The port read stands left of && so that it happens even when the first one failed.
		// Skipping it would put all later pairs out of step.
		bit = pnp_read_port() == 0xaa && bit;
		DELAY(250);
		valid = valid || bit;
		// The running checksum is the key's shift register with the data bit mixed into the
		// feedback. The last 8 bits are the card's own checksum and must stay out of it.
		if (i < 64)
			sum = (sum >> 1) |
			      (((sum ^ (sum >> 1) ^ (u_int)bit) << 7) & 0xff);
		// Bits arrive lowest first: each enters at bit 7 and moves down, so after eight rounds the
		// first one is at bit 0.
		data[i / 8] = (u_char)((data[i / 8] >> 1) | (bit ? 0x80 : 0));
	}
	memcpy(p, data, sizeof(data));
	return valid && data[8] == sum;
}

// Fetches len bytes of the awake card's resource data and returns how many came, which is less
// than len after a timeout. A null buffer reads the bytes and drops them.
extern "C" int pnp_get_resource_info(u_char *buffer, int len)
{
	for (int i = 0; i < len; i++) {
		outb(_PNP_ADDRESS, PNP_STATUS);
		int j;
		// Bit 0 of the status register says that the next byte is ready. It is polled up to 100
		// times, 1 microsecond apart, so a silent card cannot hang the boot.
		for (j = 0; j < 100; j++) {
			if (pnp_read_port() & 0x1)
				break;
			DELAY(1);
		}
		if (j == 100) {
			printf("PnP device failed to report resource data\n");
			return i;
		}
		outb(_PNP_ADDRESS, PNP_RESOURCE_DATA);
		u_char temp = pnp_read_port();
		if (buffer != nullptr)
			buffer[i] = temp;
	}
	return len;
}

// Appends amount bytes to a growing M_TEMP buffer. The caller owns the buffer and passes the same
// pointer, size and length each time; space 0 means that none is allocated yet. An amount of 0
// succeeds, which items without data rely on.
extern "C" int pnp_read_bytes(int amount, u_char **resourcesp, int *spacep,
			      int *lenp)
{
	u_char *resources = *resourcesp;
	int space = *spacep, len = *lenp;
	if (len + amount > PNP_MAX_RESOURCES)
		return EINVAL;
	if (space == 0) {
		space = 1024;
		resources = (u_char *)malloc(space, M_TEMP, M_NOWAIT);
		if (resources == nullptr)
			return ENOMEM;
	}
	if (len + amount > space) {
		int extra = 1024;
		// Grows in 1024-byte steps until the request fits. With len 1020, amount 3000 and space
		// 1024, extra ends at 3072 and the new size is 4096.
		while (len + amount > space + extra)
			extra += 1024;
		u_char *newres = (u_char *)malloc(space + extra, M_TEMP, M_NOWAIT);
		if (newres == nullptr) {
			// The caller frees what it holds.
			*resourcesp = resources;
			*spacep = space;
			return ENOMEM;
		}
		memcpy(newres, resources, len);
		free(resources, M_TEMP);
		resources = newres;
		space += extra;
	}
	*resourcesp = resources;
	*spacep = space;
	// The buffer and its size are already stored for the caller here, so a failed read still
	// leaves it a pointer it can free. The length moves only after a full read.
	if (pnp_get_resource_info(resources + len, amount) != amount)
		return EINVAL;
	*lenp = len + amount;
	return 0;
}

// Reads item by item, since each header tells how many bytes follow, and succeeds only once the
// end tag and its data are in. The length restarts at 0 but the buffer is kept, so one allocation
// can serve several cards.
extern "C" int pnp_read_resources(u_char **resourcesp, int *spacep, int *lenp)
{
	*lenp = 0;
	for (;;) {
		int error = pnp_read_bytes(1, resourcesp, spacep, lenp);
		if (error != 0)
			return error;
		u_char tag = (*resourcesp)[*lenp - 1];
		if (PNP_RES_TYPE(tag) == 0) {
			error = pnp_read_bytes(PNP_SRES_LEN(tag), resourcesp,
					       spacep, lenp);
			if (error != 0)
				return error;
			if (PNP_SRES_NUM(tag) == PNP_TAG_END)
				return 0;
		} else {
			error = pnp_read_bytes(2, resourcesp, spacep, lenp);
			if (error != 0)
				return error;
			// The two bytes just read are the large item's length, low byte first, at the end of
			// the buffer.
			int large_len = (int)le16(*resourcesp + *lenp - 2);
			error = pnp_read_bytes(large_len, resourcesp, spacep, lenp);
			if (error != 0)
				return error;
		}
	}
}

// Quirks.

extern "C" void pnp_check_quirks(uint32_t vendor_id, uint32_t logical_id,
				 int ldn, struct isa_config *config)
{
	// Rows are not exclusive: the walk goes on after a match, so an id may have several quirks.
	for (const struct pnp_quirk *q = pnp_quirks; q->vendor_id != 0; q++) {
		if (q->vendor_id != vendor_id ||
		    (q->logical_id != 0 && q->logical_id != logical_id))
			continue;
		if (q->type == PNP_QUIRK_WRITE_REG) {
			// The register belongs to a logical device, so that device has to be selected first.
			// The card must be awake in configuration state, as it is while pnp_isolation_protocol
			// creates its devices.
			pnp_write(PNP_SET_LDN, (u_char)ldn);
			pnp_write(q->arg1, (u_char)q->arg2);
		} else if (q->type == PNP_QUIRK_EXTRA_IO && config != nullptr) {
			const int args[2] = {q->arg1, q->arg2};
			for (int arg : args) {
				// An extra range is a shifted copy of the first one, so it needs a first port
				// range and a free slot. An offset of 0 means no range.
				if (arg == 0 || config->ic_nport >= ISA_NPORT_RANGES ||
				    config->ic_nport == 0)
					continue;
				// A first range 0x220-0x22f with offsets 0x400 and 0x800 adds 0x620-0x62f and
				// 0xa20-0xa2f, with size and alignment unchanged.
				struct isa_range r = config->ic_port[0];
				r.ir_start += (uint32_t)arg;
				r.ir_end += (uint32_t)arg;
				config->ic_port[config->ic_nport++] = r;
			}
		}
	}
}

// One item into a configuration.

namespace {

// The item's fields need this many data bytes; a shorter item is skipped.
int small_need(int num)
{
	switch (num) {
	case PNP_TAG_COMPAT_DEVICE: return 4;
	case PNP_TAG_IRQ_FORMAT: return 2;
	case PNP_TAG_DMA_FORMAT: return 1;
	case PNP_TAG_IO_RANGE: return 7;
	case PNP_TAG_IO_FIXED: return 3;
	// Other tags pass with any length, so a parser that reads their data has to check len itself.
	default: return 0;
	}
}

int large_need(int num)
{
	switch (num) {
	case PNP_TAG_MEMORY_RANGE: return 9;
	case PNP_TAG_MEMORY32_RANGE: return 17;
	case PNP_TAG_MEMORY32_FIXED: return 9;
	default: return 0;
	}
}

// Non-zero means that the table is full, which also ends the caller's walk. end is the last
// address the range may reach from its highest start, not the highest start itself.
int add_port(uint32_t id, struct isa_config *config, uint32_t start,
	     uint32_t end, uint32_t size, uint32_t align, const char *what)
{
	if (config->ic_nport == ISA_NPORT_RANGES) {
		pnp_printf(id, "too many ports\n");
		return 1;
	}
	struct isa_range *r = &config->ic_port[config->ic_nport++];
	// A size of 0 still takes a slot, left zeroed. pnp_set_config gives slot i to register pair i,
	// so the empty slot keeps later ranges at their own numbers.
	if (size == 0) {
		*r = isa_range{};
		return 0;
	}
	r->ir_start = start;
	r->ir_end = end;
	r->ir_size = size;
	r->ir_align = align;
	if (bootverbose)
		pnp_printf(id, "adding %s range %#x-%#x, size=%#x, align=%#x\n",
			   what, start, end, size, align);
	return 0;
}

// Works as add_port does, on the memory table. kind changes only the boot message: 0 is a 24-bit
// range, 1 a 32-bit one, 2 a fixed 32-bit one.
int add_mem(uint32_t id, struct isa_config *config, uint32_t start,
	    uint32_t end, uint32_t size, uint32_t align, int kind)
{
	if (config->ic_nmem == ISA_NMEM) {
		pnp_printf(id, "too many memory ranges\n");
		return 1;
	}
	struct isa_range *r = &config->ic_mem[config->ic_nmem++];
	if (size == 0) {
		*r = isa_range{};
		return 0;
	}
	r->ir_start = start;
	r->ir_end = end;
	r->ir_size = size;
	r->ir_align = align;
	if (bootverbose) {
		if (kind == 2)
			pnp_printf(id, "adding fixed memory32 range %#x-%#x, "
				       "size=%#x\n", start, end, size);
		else
			pnp_printf(id, "adding memory%s range %#x-%#x, size=%#x, "
				       "align=%#x\n", kind ? "32" : "", start, end,
				   size, align);
	}
	return 0;
}

int add_mask(uint32_t id, uint32_t *masks, int *n, int max, uint32_t mask,
	     const char *what, const char *full)
{
	if (*n == max) {
		pnp_printf(id, "%s", full);
		return 1;
	}
	// An empty mask is stored too and takes up a slot; only its message is left out.
	masks[(*n)++] = mask;
	if (mask != 0 && bootverbose)
		pnp_printf(id, "adding %s mask %#02x\n", what, mask);
	return 0;
}

void set_desc_from(device_t dev, const u_char *res, int len)
{
	char buf[100];
	// The string is cut at 99 bytes to leave room for the terminator, as the card's data carries
	// none that could be relied on.
	int n = len < 99 ? len : 99;
	memcpy(buf, res, n);
	buf[n] = '\0';
	while (n > 0 && (u_char)buf[n - 1] <= ' ')
		buf[--n] = '\0';
	device_set_desc_copy(dev, buf);
}

// Returns non-zero to end the walk. Tags that mark a boundary do so because dep_item or
// pnp_create_devices must handle them; an unknown tag is reported and passed over.
int parse_small(device_t dev, int num, u_char *res,
		struct isa_config *config, int ldn)
{
	uint32_t id = isa_get_logicalid(dev);
	switch (num) {
	case PNP_TAG_VERSION:
	case PNP_TAG_VENDOR:
		return 0;
	case PNP_TAG_LOGICAL_DEVICE:
	case PNP_TAG_DEP_START:
	case PNP_TAG_DEP_END:
		if (bootverbose)
			pnp_printf(id, "unexpected small tag %d\n", num);
		return 1;
	case PNP_TAG_COMPAT_DEVICE:
		// The first compatible id wins; later ones are ignored.
		if (isa_get_ivar(dev, ISA_IVAR_COMPATID) == 0)
			isa_set_ivar(dev, ISA_IVAR_COMPATID, le32(res));
		return 0;
	case PNP_TAG_IRQ_FORMAT:
		return add_mask(id, config->ic_irqmask, &config->ic_nirq, ISA_NIRQ,
				le16(res), "irq", "too many irqs\n");
	case PNP_TAG_DMA_FORMAT:
		return add_mask(id, config->ic_drqmask, &config->ic_ndrq, ISA_NDRQ,
				res[0], "dma", "too many drqs\n");
	case PNP_TAG_IO_RANGE: {
		// max is the highest start address, so the range ends at max + size - 1: min 0x200, max
		// 0x280 and size 0x10 give 0x200-0x28f.
		uint32_t min = le16(res + 1), max = le16(res + 3);
		uint32_t align = res[5] ? res[5] : 1, size = res[6];
		if (add_port(id, config, min, max + size - 1, size, align, "io"))
			return 1;
		// Extra ports are copied from the first port slot, so the check has to follow add_port.
		if (size != 0)
			pnp_check_quirks(isa_get_ivar(dev, ISA_IVAR_VENDORID), id,
					 ldn, config);
		return 0;
	}
	case PNP_TAG_IO_FIXED: {
		uint32_t base = le16(res), size = res[2];
		return add_port(id, config, base, base + size - 1, size, 1,
				"fixed io");
	}
	case PNP_TAG_END:
		if (bootverbose)
			pnp_printf(id, "end config\n");
		return 1;
	default:
		pnp_printf(id, "unexpected small tag %d\n", num);
		return 0;
	}
}

int parse_large(device_t dev, int num, u_char *res, int len,
		struct isa_config *config)
{
	uint32_t id = isa_get_logicalid(dev);
	switch (num) {
	case PNP_TAG_MEMORY_RANGE: {
		// Base and size count units of 256 bytes: 0x0d00 stands for 0xd0000. The alignment is in
		// bytes, and 0 stands for 64 KB.
		uint32_t min = le16(res + 1) << 8, max = le16(res + 3) << 8;
		uint32_t align = le16(res + 5), size = le16(res + 7) << 8;
		return add_mem(id, config, min, max + size - 1, size,
			       align ? align : 0x10000, 0);
	}
	case PNP_TAG_MEMORY32_RANGE: {
		uint32_t min = le32(res + 1), max = le32(res + 5);
		uint32_t align = le32(res + 9), size = le32(res + 13);
		return add_mem(id, config, min, max + size - 1, size, align, 1);
	}
	case PNP_TAG_MEMORY32_FIXED: {
		uint32_t base = le32(res + 1), size = le32(res + 5);
		return add_mem(id, config, base, base + size - 1, size, 1, 2);
	}
	case PNP_TAG_ID_ANSI:
		// This replaces the description set when the device was added, so a name inside the
		// device's own items wins over the card's.
		set_desc_from(dev, res, len);
		return 0;
	case PNP_TAG_ID_UNICODE:
	case PNP_TAG_LARGE_VENDOR:
		return 0;
	default:
		pnp_printf(id, "unexpected large tag %d\n", num);
		return 0;
	}
}

} // namespace

// Bit 7 of the tag picks the small or large numbering. An item too short for its fields answers 0,
// so the walk goes on with the next one.
extern "C" int pnp_parse_desc(device_t dev, u_char tag, u_char *res, int len,
			      struct isa_config *config, int ldn)
{
	if (PNP_RES_TYPE(tag) == 0) {
		int num = PNP_SRES_NUM(tag);
		if (len < small_need(num))
			return 0;
		return parse_small(dev, num, res, config, ldn);
	}
	int num = PNP_LRES_NUM(tag);
	if (len < large_need(num))
		return 0;
	return parse_large(dev, num, res, len, config);
}

// Walks the items calling cb until it answers non-zero or the end tag;
// the position after the last item looked at.
extern "C" u_char *pnp_scan_resources(device_t dev, u_char *resources, int len,
				      struct isa_config *config, int ldn,
				      pnp_scan_cb *cb)
{
	u_char *resp = resources;
	int scanning = len;
	while (scanning > 0) {
		u_char tag = *resp++;
		scanning--;
		int l;
		if (PNP_RES_TYPE(tag) == 0) {
			l = PNP_SRES_LEN(tag);
		} else {
			// A large item needs two length bytes after its tag; with fewer left the data is cut
			// off and the walk ends.
			if (scanning < 2)
				break;
			l = (int)le16(resp);
			resp += 2;
			scanning -= 2;
		}
		if (l > scanning)
			break;
		u_char *resinfo = resp;
		resp += l;
		scanning -= l;
		if (cb(dev, tag, resinfo, l, config, ldn) != 0)
			break;
		if (PNP_RES_TYPE(tag) == 0 && PNP_SRES_NUM(tag) == PNP_TAG_END)
			break;
	}
	return resp;
}

extern "C" void pnp_parse_dependant(device_t dev, u_char *resources, int len,
				    struct isa_config *config, int ldn)
{
	pnp_scan_resources(dev, resources, len, config, ldn, pnp_parse_desc);
}

// Appends from's entries after those already in to, and leaves from unchanged. When a table is
// full the function returns at once, so the kinds not yet copied are left out as well; the order
// is memory, ports, IRQs, DRQs.
extern "C" void pnp_merge_resources(device_t dev, struct isa_config *from,
				    struct isa_config *to)
{
	device_t parent = device_get_parent(dev);
	for (int i = 0; i < from->ic_nmem; i++) {
		if (to->ic_nmem == ISA_NMEM) {
			device_printf(parent, "too many memory ranges\n");
			return;
		}
		to->ic_mem[to->ic_nmem++] = from->ic_mem[i];
	}
	for (int i = 0; i < from->ic_nport; i++) {
		if (to->ic_nport == ISA_NPORT_RANGES) {
			device_printf(parent, "too many port ranges\n");
			return;
		}
		to->ic_port[to->ic_nport++] = from->ic_port[i];
	}
	for (int i = 0; i < from->ic_nirq; i++) {
		if (to->ic_nirq == ISA_NIRQ) {
			device_printf(parent, "too many irq ranges\n");
			return;
		}
		to->ic_irqmask[to->ic_nirq++] = from->ic_irqmask[i];
	}
	for (int i = 0; i < from->ic_ndrq; i++) {
		if (to->ic_ndrq == ISA_NDRQ) {
			device_printf(parent, "too many drq ranges\n");
			return;
		}
		to->ic_drqmask[to->ic_ndrq++] = from->ic_drqmask[i];
	}
}

namespace {

// The items' walk of one logical device, dependent sets apart.
struct dep_parse {
	device_t dev;
	int ldn;
	// Entry 0 collects the items outside any dependent set; each set has its own entry from 1 up.
	struct isa_config *configs;
	// Indexed like configs.
	int priorities[PNP_MAX_DEPS + 1];
	int ncfgs;        // configuration 0 and the dependent sets
	int open;         // index of the open set, 0 none
	u_char *setstart;
};

// Finishes the open set: first the common items seen so far, then the set's own, parsed from the
// bytes between its start tag and tagpos. The order puts common resources in the lower slots.
void close_set(struct dep_parse *d, u_char *tagpos)
{
	pnp_merge_resources(d->dev, &d->configs[0], &d->configs[d->open]);
	pnp_parse_dependant(d->dev, d->setstart, (int)(tagpos - d->setstart),
			    &d->configs[d->open], d->ldn);
}

// false stops the walk.
bool dep_item(struct dep_parse *d, u_char tag, u_char *tagpos, u_char *res,
	      int len)
{
	device_t parent = device_get_parent(d->dev);
	int num = PNP_RES_TYPE(tag) == 0 ? PNP_SRES_NUM(tag) : -1;
	switch (num) {
	case PNP_TAG_DEP_START:
		// A start tag also ends the set before it, as sets follow each other without an end tag
		// between them.
		if (d->open)
			close_set(d, tagpos);
		// ncfgs counts entry 0 too, so with PNP_MAX_DEPS at 8 the eighth set gets index 8, the
		// last in the arrays, and a ninth stops the walk.
		if (d->ncfgs > PNP_MAX_DEPS) {
			device_printf(parent, "too many dependant configs (%d)\n",
				      PNP_MAX_DEPS);
			d->open = 0;
			return false;
		}
		// The priority byte is optional; a start tag without data counts as 1.
		d->priorities[d->ncfgs] = len > 0 ? res[0] : 1;
		d->open = d->ncfgs++;
		d->setstart = res + len;
		if (bootverbose)
			printf("start dependent (%d)\n", d->priorities[d->open]);
		return true;
	case PNP_TAG_DEP_END:
		if (!d->open) {
			device_printf(parent, "malformed resources\n");
			return false;
		}
		close_set(d, tagpos);
		d->open = 0;
		if (bootverbose)
			printf("end dependent\n");
		// The sets already hold the common items by now. Clearing entry 0 lets it collect those
		// after the end tag, which pnp_parse_resources adds to each set without repeating the
		// earlier ones.
		d->configs[0] = isa_config{};
		return true;
	case PNP_TAG_END:
		if (d->open)
			device_printf(parent, "malformed resources\n");
		return false;
	default:
		// Inside a set the item is only passed over here; close_set parses it later from the raw
		// bytes.
		if (!d->open &&
		    pnp_parse_desc(d->dev, tag, res, len, &d->configs[0], d->ldn))
			return false;
		return true;
	}
}

} // namespace

// Turns one logical device's items into configurations on the parent bus. Without dependent sets
// there is one, at priority 0; otherwise there is one per set, with the set's priority. The array
// is heap memory freed on return, and without memory the device gets no configuration.
extern "C" void pnp_parse_resources(device_t dev, u_char *resources, int len,
				    int ldn)
{
	device_t parent = device_get_parent(dev);
	struct dep_parse d = {};
	d.dev = dev;
	d.ldn = ldn;
	d.configs = (struct isa_config *)malloc(
	    sizeof(struct isa_config) * (PNP_MAX_DEPS + 1), M_DEVBUF,
	    M_NOWAIT | M_ZERO);
	if (d.configs == nullptr) {
		device_printf(parent, "No memory to parse PNP data\n");
		return;
	}
	d.ncfgs = 1;
	u_char *resp = resources;
	int scanning = len;
	while (scanning > 0) {
		u_char *tagpos = resp;
		u_char tag = *resp++;
		scanning--;
		int l;
		if (PNP_RES_TYPE(tag) == 0) {
			l = PNP_SRES_LEN(tag);
		} else {
			if (scanning < 2)
				break;
			l = (int)le16(resp);
			resp += 2;
			scanning -= 2;
		}
		if (l > scanning)
			break;
		u_char *res = resp;
		resp += l;
		scanning -= l;
		if (!dep_item(&d, tag, tagpos, res, l))
			break;
	}
	if (d.ncfgs == 1) {
		ISA_ADD_CONFIG(parent, dev, 0, &d.configs[0]);
	} else {
		for (int i = 1; i < d.ncfgs; i++) {
			pnp_merge_resources(dev, &d.configs[0], &d.configs[i]);
			ISA_ADD_CONFIG(parent, dev, d.priorities[i], &d.configs[i]);
		}
	}
	free(d.configs, M_DEVBUF);
}

// Devices.

namespace {

device_t add_logical_device(device_t parent, struct pnp_id *p, int csn,
			    int ldn, uint32_t logical_id, const char *desc)
{
	// Comes before the child exists and passes no configuration, so only register writes can take
	// effect here.
	pnp_check_quirks(p->vendor_id, logical_id, ldn, nullptr);
	// With no name and unit -1 the child belongs to no driver in advance; drivers recognise it by
	// the ids set below.
	device_t dev = BUS_ADD_CHILD(parent, ISA_ORDER_PNP, nullptr, -1);
	if (dev == nullptr)
		return nullptr;
	device_set_desc_copy(dev, desc[0] ? desc : pnp_eisaformat(logical_id));
	isa_set_ivar(dev, ISA_IVAR_VENDORID, p->vendor_id);
	isa_set_ivar(dev, ISA_IVAR_SERIAL, p->serial);
	isa_set_ivar(dev, ISA_IVAR_LOGICALID, logical_id);
	isa_set_ivar(dev, ISA_IVAR_CONFIGATTR, 0x03);   // can disable, dynamic
	auto *arg = (struct pnp_set_config_arg *)malloc(
	    sizeof(struct pnp_set_config_arg), M_DEVBUF, M_NOWAIT);
	if (arg == nullptr) {
		device_printf(parent, "out of memory\n");
		return nullptr;
	}
	arg->csn = csn;
	arg->ldn = ldn;
	// pnp_set_config gets arg back on each call, so it must stay allocated after this function
	// returns.
	ISA_SET_CONFIG_CALLBACK(parent, dev, pnp_set_config, arg);
	return dev;
}

} // namespace

// Splits the card's data at the logical device tags and returns the number of devices made. A
// device's items run up to the next such tag, so each is parsed when the next one appears and the
// last after the loop.
extern "C" int pnp_create_devices(device_t parent, struct pnp_id *p, int csn,
				  u_char *resources, int len)
{
	char desc[100] = "";
	device_t dev = nullptr;
	int ldn = 0;
	u_char *startres = nullptr;
	u_char *resp = resources;
	u_char *stop = resources;   // where the last device's items end
	int scanning = len;
	while (scanning > 0) {
		u_char *tagpos = resp;
		u_char tag = *resp++;
		scanning--;
		int l;
		if (PNP_RES_TYPE(tag) == 0) {
			l = PNP_SRES_LEN(tag);
		} else {
			if (scanning < 2)
				break;
			l = (int)le16(resp);
			resp += 2;
			scanning -= 2;
		}
		if (l > scanning)
			break;
		u_char *res = resp;
		resp += l;
		scanning -= l;
		stop = resp;
		if (PNP_RES_TYPE(tag) == 1) {
			// Only the first name ahead of any logical device is taken; it describes the card and
			// serves all its devices.
			if (PNP_LRES_NUM(tag) == PNP_TAG_ID_ANSI && dev == nullptr &&
			    desc[0] == '\0') {
				int n = l < 99 ? l : 99;
				memcpy(desc, res, n);
				desc[n] = '\0';
				while (n > 0 && desc[n - 1] == ' ')
					desc[--n] = '\0';
			}
			continue;
		}
		int num = PNP_SRES_NUM(tag);
		if (num == PNP_TAG_END) {
			// The end tag is kept out of the last device's items.
			stop = tagpos;
			break;
		}
		if (num != PNP_TAG_LOGICAL_DEVICE || l < 4)
			continue;
		// ldn was already advanced when this device was added, so its own number is ldn - 1.
		if (dev != nullptr)
			pnp_parse_resources(dev, startres, (int)(tagpos - startres),
					    ldn - 1);
		dev = add_logical_device(parent, p, csn, ldn, le32(res), desc);
		if (dev == nullptr)
			return ldn;
		ldn++;
		startres = resp;
	}
	if (dev == nullptr) {
		device_printf(parent, "malformed resources\n");
		return 0;
	}
	pnp_parse_resources(dev, startres, (int)(stop - startres), ldn - 1);
	return ldn;
}

// Isolation.

extern "C" int pnp_isolation_protocol(device_t parent)
{
	u_char *resources = nullptr;
	int space = 0, len = 0, found = 0;
	pnp_send_initiation_key();
	// Old select numbers are cleared first, so each attempt numbers from 1. Waking number 0 then
	// brings all cards into isolation, the state in which they accept the read port.
	pnp_write(PNP_CONFIG_CONTROL, PNP_CONFIG_CONTROL_RESET_CSN);
	pnp_write(PNP_WAKE, 0);
	pnp_write(PNP_SET_RD_DATA, (u_char)pnp_rd_port);
	for (int csn = 1; csn < PNP_MAX_CARDS; csn++) {
		outb(_PNP_ADDRESS, PNP_SERIAL_ISOLATION);
		DELAY(1000);
		struct pnp_id id;
		// No valid identifier means that no card is left, or that this port does not work.
		if (!pnp_get_serial(&id))
			break;
		// The number takes the card out of isolation and into configuration, where its resource
		// data can be read.
		pnp_write(PNP_SET_CSN, (u_char)csn);
		if (pnp_read_resources(&resources, &space, &len) != 0)
			break;
		pnp_create_devices(parent, &id, csn, resources, len);
		found++;
		// Puts the finished card to sleep and wakes those still without a number for the next
		// round.
		pnp_write(PNP_WAKE, 0);
	}
	pnp_write(PNP_CONFIG_CONTROL, PNP_CONFIG_CONTROL_WAIT_FOR_KEY);
	if (resources != nullptr)
		free(resources, M_TEMP);
	return found;
}

extern "C" void pnp_identify(driver_t *, device_t parent)
{
	// Tries 0x80 to 0xf0 in steps of 0x10, that is ports 0x203 to 0x3c3, and stops at the first
	// one where a card was found.
	for (pnp_rd_port = 0x80; pnp_rd_port < 0xff; pnp_rd_port += 0x10) {
		if (bootverbose)
			printf("pnp_identify: Trying Read_Port at %x\n",
			       (pnp_rd_port << 2) | 0x3);
		if (pnp_isolation_protocol(parent) > 0)
			break;
	}
	if (bootverbose)
		printf("PNP Identify complete\n");
}

// Programming a card.

namespace {

int lowest_bit(uint32_t mask)
{
	// Mask 0x20 gives 5. An empty mask is tested first, because __builtin_ctz(0) is undefined.
	return mask != 0 ? __builtin_ctz(mask) : -1;
}

void clamp(int *n, int max, const char *what)
{
	if (*n > max) {
		printf("too many ISA %s (%d > %d)\n", what, *n, max);
		*n = max;
	}
}

} // namespace

// Wakes the card by its select number, fills the resource registers of one logical device and
// returns the card to waiting for the key. It uses only writes, so no read port is needed.
extern "C" void pnp_set_config(void *arg, struct isa_config *config,
			       int enable)
{
	auto *a = (struct pnp_set_config_arg *)arg;
	pnp_send_initiation_key();
	pnp_write(PNP_WAKE, (u_char)a->csn);
	pnp_write(PNP_SET_LDN, (u_char)a->ldn);
	int nmem = config->ic_nmem, nport = config->ic_nport;
	int nirq = config->ic_nirq, ndrq = config->ic_ndrq;
	// The limits are the register sets of a logical device; entries past them are dropped with a
	// message.
	clamp(&nmem, 4, "memory ranges");
	clamp(&nport, 8, "I/O ranges");
	clamp(&nirq, 2, "IRQs");
	clamp(&ndrq, 2, "DRQs");
	// The registers hold address bits 8-23: a memory range off a 256-byte
	// boundary cannot be given to the card, which stays inactive.
	for (int i = 0; i < nmem; i++) {
		const struct isa_range &r = config->ic_mem[i];
		if (r.ir_size != 0 && ((r.ir_start | r.ir_size) & 0xff) != 0) {
			printf("pnp: memory range %#x size %#x is not on a "
			       "256-byte boundary\n", r.ir_start, r.ir_size);
			enable = 0;
			nmem = 0;
			break;
		}
	}
	// All four sets are written, unused ones with 0, so nothing from an earlier configuration
	// remains. Start 0xd0000 goes out as 0x0d and 0x00, size 0x8000 as 0x00 and 0x80.
	for (int i = 0; i < 4; i++) {
		uint32_t start = 0, size = 0;
		if (i < nmem && config->ic_mem[i].ir_size != 0) {
			start = config->ic_mem[i].ir_start;
			size = config->ic_mem[i].ir_size;
		}
		pnp_write(PNP_MEM_BASE_HIGH(i), (u_char)(start >> 16));
		pnp_write(PNP_MEM_BASE_LOW(i), (u_char)(start >> 8));
		pnp_write(PNP_MEM_RANGE_HIGH(i), (u_char)(size >> 16));
		pnp_write(PNP_MEM_RANGE_LOW(i), (u_char)(size >> 8));
	}
	for (int i = 0; i < 8; i++) {
		uint32_t start = 0;
		if (i < nport && config->ic_port[i].ir_size != 0)
			start = config->ic_port[i].ir_start;
		pnp_write(PNP_IO_BASE_HIGH(i), (u_char)(start >> 8));
		pnp_write(PNP_IO_BASE_LOW(i), (u_char)start);
	}
	for (int i = 0; i < 2; i++) {
		int irq = i < nirq ? lowest_bit(config->ic_irqmask[i]) : -1;
		// No interrupt is written as 0.
		pnp_write(PNP_IRQ_LEVEL(i), (u_char)(irq < 0 ? 0 : irq));
		pnp_write(PNP_IRQ_TYPE(i), 2);
	}
	for (int i = 0; i < 2; i++) {
		int drq = i < ndrq ? lowest_bit(config->ic_drqmask[i]) : -1;
		// No DMA is written as channel 4, which carries the cascade on the PC; 0 would be a real
		// channel.
		pnp_write(PNP_DMA_CHANNEL(i), (u_char)(drq < 0 ? 4 : drq));
	}
	// Comes after the resource registers, so a device being switched on already has its addresses.
	pnp_write(PNP_ACTIVATE, enable ? 1 : 0);
	pnp_write(PNP_CONFIG_CONTROL, PNP_CONFIG_CONTROL_WAIT_FOR_KEY);
}

// There is only an identify method: the driver adds children to the bus but never claims one.
static kobj_method_t pnp_methods[] = {
    KOBJMETHOD(device_identify, pnp_identify),
    {nullptr, nullptr}};

static struct kobj_class pnp_driver = {"pnp", pnp_methods, 1, nullptr, 0,
				       nullptr};
static devclass_t pnp_devclass;

DRIVER_MODULE(pnp, isa, pnp_driver, pnp_devclass, nullptr, nullptr);
