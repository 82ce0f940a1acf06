// The 8237 DMA controllers: ISA DMA channels 0-3 (bytes) and 4-7 (words),
// with a bounce buffer below 16 MB per channel for buffers the controller
// cannot reach; driver "atdma" claims the PnP controller node.

#include "sys/types.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include "i386/include/cpufunc.h"
#include "i386/include/isa_dma.h"
#include "i386/include/pmap.h"
#include "isa/isavar.h"

// Programs the two 8237 controllers and tracks each channel's state as one bit in four shared
// bytes. A driver calls isa_dma_init if its buffers may need bouncing, then isa_dma_acquire, and
// pairs each isa_dmastart with an isa_dmadone. isa_dmastart uses isa_dmarangecheck to choose
// between the caller's buffer and the bounce buffer; bounced data coming from the device is copied
// back in isa_dmadone.
#define IO_DMA1 0x00
#define IO_DMA2 0xc0
#define DMA1_STATUS (IO_DMA1 + 0x08)
#define DMA1_SMSK (IO_DMA1 + 0x0a)
#define DMA1_MODE (IO_DMA1 + 0x0b)
#define DMA1_FFC (IO_DMA1 + 0x0c)
#define DMA2_STATUS (IO_DMA2 + 0x10)
#define DMA2_SMSK (IO_DMA2 + 0x14)
#define DMA2_MODE (IO_DMA2 + 0x16)
#define DMA2_FFC (IO_DMA2 + 0x18)

#define DMA37MD_SINGLE 0x40
#define DMA37MD_CASCADE 0xc0
#define DMA37MD_AUTO 0x10
#define DMA37MD_WRITE 0x04 // device to memory
#define DMA37MD_READ 0x08  // memory to device
#define DMA37SM_SET 0x04

#define ISADMA_RANGE 0x1000000u // 16 MB

// Indexed by channel. The address register holds 16 bits, so isa_dmastart writes bits 16-23 of the
// physical address to this port.
static uint8_t const dmapageport[8] = {0x87, 0x83, 0x81, 0x82,
				       0x8f, 0x8b, 0x89, 0x8a};

extern "C" {
// Bit n stands for channel n. isa_dmadone clears busy and bounced but leaves auto mode set.
uint8_t dma_inuse, dma_busy, dma_auto_mode, dma_bounced;
caddr_t dma_bouncebuf[8];
u_int dma_bouncebufsize[8];
}

static int dma_valid(int chan) { return (chan & ~7) == 0; }
static u_int dma_block(int chan) { return (chan & 4) ? 0x20000u : 0x10000u; }

// The controller's ports for a channel.
static u_int dma_smsk(int chan) { return (chan & 4) ? DMA2_SMSK : DMA1_SMSK; }
static u_int dma_mode(int chan) { return (chan & 4) ? DMA2_MODE : DMA1_MODE; }
static u_int dma_ffc(int chan) { return (chan & 4) ? DMA2_FFC : DMA1_FFC; }
static u_int dma_addr(int chan)
{
	return (chan & 4) ? IO_DMA2 + 4 * (u_int)(chan & 3)
			  : IO_DMA1 + 2 * (u_int)chan;
}
static u_int dma_count(int chan) { return dma_addr(chan) + ((chan & 4) ? 2 : 1); }

static void dma_mask(int chan) { outb(dma_smsk(chan), (u_char)((chan & 3) | DMA37SM_SET)); }
static void dma_unmask(int chan) { outb(dma_smsk(chan), (u_char)(chan & 3)); }

extern "C" int isa_dma_init(int chan, u_int bouncebufsize, int flag)
{
	if (!dma_valid(chan))
		panic("isa_dma_init: channel out of range");
	if (dma_bouncebuf[chan] != nullptr)
		return 0;
	dma_bouncebufsize[chan] = bouncebufsize;
	void *buf = malloc(bouncebufsize, M_DEVBUF, flag);
	// An ordinary allocation will do if the controller can reach it; otherwise contigmalloc is
	// given the 16 MB limit and the channel's boundary.
	if (buf != nullptr && isa_dmarangecheck((caddr_t)buf, bouncebufsize, chan) != 0) {
		free(buf, M_DEVBUF);
		buf = nullptr;
	}
	if (buf == nullptr) {
		buf = contigmalloc(bouncebufsize, M_DEVBUF, flag, 0ul, 0xfffffful, 1ul,
				   dma_block(chan));
		if (buf == nullptr)
			return ENOMEM;
	}
	dma_bouncebuf[chan] = (caddr_t)buf;
	return 0;
}

extern "C" int isa_dma_acquire(int chan)
{
	if (!dma_valid(chan))
		panic("isa_dma_acquire: channel out of range");
	if (dma_inuse & (1 << chan)) {
		printf("isa_dma_acquire: channel %d already in use\n", chan);
		return EBUSY;
	}
	dma_inuse |= (uint8_t)(1 << chan);
	dma_auto_mode &= (uint8_t)~(1 << chan);
	return 0;
}

extern "C" void isa_dma_release(int chan)
{
	if (!dma_valid(chan))
		panic("isa_dma_release: channel out of range");
	if (!(dma_inuse & (1 << chan)))
		printf("isa_dma_release: channel %d not in use\n", chan);
	uint8_t bit = (uint8_t)(1 << chan);
	dma_busy &= (uint8_t)~bit;
	dma_inuse &= (uint8_t)~bit;
	dma_auto_mode &= (uint8_t)~bit;
}

extern "C" void isa_dmacascade(int chan)
{
	if (!dma_valid(chan))
		panic("isa_dmacascade: channel out of range");
	outb(dma_mode(chan), (u_char)(DMA37MD_CASCADE | (chan & 3)));
	dma_unmask(chan);
}

// Does the buffer need the bounce buffer: above 16 MB, physically
// scattered, or crossing the channel's 64 KB (128 KB) line?
extern "C" int isa_dmarangecheck(caddr_t va, u_int length, int chan)
{
	// va keeps its offset within the page, yet the last page is still visited: 0x1800 with length
	// 0x1000 ends at 0x3000, so 0x1800 and 0x2800 are checked.
	vm_offset_t endva = round_page((vm_offset_t)va + length);
	vm_paddr_t priorpage = 0;
	for (; (vm_offset_t)va < endva; va += PAGE_SIZE) {
		vm_paddr_t phys = trunc_page(pmap_kextract((vm_offset_t)va));
		// Zero counts as unmapped, which also lets priorpage use zero for "no page yet".
		if (phys == 0)
			panic("isa_dmacheck: no physical page present");
		if (phys >= ISADMA_RANGE)
			return 1;
		if (priorpage != 0) {
			if (priorpage + PAGE_SIZE != phys)
				return 1;
			// Pages 0x0f000 and 0x10000 give 0x1f000 under XOR: bit 16 survives the mask for
			// channel 2, which must bounce, but not the wider one for channel 5.
			if ((priorpage ^ phys) & ~(vm_paddr_t)(dma_block(chan) - 1))
				return 1;
		}
		priorpage = phys;
	}
	return 0;
}

extern "C" void isa_dmastart(int flags, caddr_t addr, u_int nbytes, int chan)
{
	if (!dma_valid(chan))
		panic("isa_dmastart: channel out of range");
	uint8_t bit = (uint8_t)(1 << chan);
	dma_busy |= bit;

	if (isa_dmarangecheck(addr, nbytes, chan)) {
		if (dma_bouncebuf[chan] == nullptr || dma_bouncebufsize[chan] < nbytes)
			panic("isa_dmastart: bad bounce buffer");
		dma_bounced |= bit;
		// Data for the device must be in the bounce buffer before the channel starts; for a read,
		// isa_dmadone copies it out.
		if (!(flags & ISADMA_READ))
			bcopy(addr, dma_bouncebuf[chan], nbytes);
		addr = dma_bouncebuf[chan];
	}
	vm_paddr_t phys = pmap_kextract((vm_offset_t)addr);
	if (flags & ISADMA_RAW)
		dma_auto_mode |= bit;
	else
		dma_auto_mode &= (uint8_t)~bit;

	// The controller names directions from the memory's side, so ISADMA_READ selects its write
	// mode: a plain read on channel 2 gives 0x46.
	u_char mode = (u_char)(DMA37MD_SINGLE | (chan & 3) |
			       ((flags & ISADMA_READ) ? DMA37MD_WRITE : DMA37MD_READ) |
			       ((flags & ISADMA_RAW) ? DMA37MD_AUTO : 0));
	outb(dma_mode(chan), mode);
	// Resets the byte flip-flop so that the next write is taken as a low byte; the low-then-high
	// order below depends on it.
	outb(dma_ffc(chan), 0);
	// The second controller counts words: address and count halved.
	u_int a = (chan & 4) ? (u_int)(phys >> 1) : (u_int)phys;
	// The controller moves one unit more than the count: 512 bytes give 511 on channel 2 and 255
	// on channel 5.
	u_int c = (chan & 4) ? (nbytes >> 1) - 1 : nbytes - 1;
	outb(dma_addr(chan), (u_char)a);
	outb(dma_addr(chan), (u_char)(a >> 8));
	// The page port takes the unhalved address: 0x123456 on channel 5 sends 0x2b, 0x1a, then 0x12.
	outb(dmapageport[chan], (u_char)(phys >> 16));
	outb(dma_count(chan), (u_char)c);
	outb(dma_count(chan), (u_char)(c >> 8));
	dma_unmask(chan);
}

extern "C" void isa_dmadone(int flags, caddr_t addr, int nbytes, int chan)
{
	if (!dma_valid(chan))
		panic("isa_dmadone: channel out of range");
	uint8_t bit = (uint8_t)(1 << chan);
	if (!(dma_busy & bit) && !(dma_auto_mode & bit))
		printf("isa_dmadone: channel %d not busy\n", chan);
	// An auto-mode channel reloads itself and keeps running, so it stays unmasked.
	if (!(dma_auto_mode & bit))
		dma_mask(chan);
	if (dma_bounced & bit) {
		if (flags & ISADMA_READ)
			bcopy(dma_bouncebuf[chan], addr, (u_int)nbytes);
		dma_bounced &= (uint8_t)~bit;
	}
	dma_busy &= (uint8_t)~bit;
}

extern "C" int isa_dmastatus(int chan)
{
	uint8_t bit = (uint8_t)(1 << chan);
	if (!(dma_inuse & bit)) {
		printf("isa_dmastatus: channel %d not active\n", chan);
		return -1;
	}
	if (!(dma_busy & bit) && !(dma_auto_mode & bit)) {
		printf("chan %d not busy\n", chan);
		return -2;
	}
	u_int port = dma_count(chan);
	// The channels of a controller share the flip-flop; an interrupt handler using it between
	// these reads would swap low and high bytes.
	u_int ef = intr_disable();
	outb(dma_ffc(chan), 0);
	u_long low1 = inb(port), high1 = inb(port);
	// The count runs down, so a low byte that rose shows a borrow. Going from 0x0100 to 0x00ff,
	// the first reading may give 0x0000; low2 is then 0xff and the second reading is taken.
	u_long low2 = inb(port), high2 = inb(port);
	intr_restore(ef);
	// The count may have moved between the two bytes of a reading.
	u_long cnt = low1 >= low2 ? (high1 << 8) | low1 : (high2 << 8) | low2;
	// Undoes the minus one from isa_dmastart; a finished count of 0xffff becomes 0.
	cnt = (cnt + 1) & 0xffff;
	if (chan & 4)
		cnt *= 2;
	return (int)cnt;
}

extern "C" int isa_dmastop(int chan)
{
	uint8_t bit = (uint8_t)(1 << chan);
	if (!(dma_inuse & bit))
		printf("isa_dmastop: channel %d not acquired\n", chan);
	if (!(dma_busy & bit) && !(dma_auto_mode & bit)) {
		printf("chan %d not busy\n", chan);
		return -2;
	}
	// Masked first so that the count holds still while it is read. The busy bit is left alone
	// because isa_dmastatus checks it.
	dma_mask(chan);
	return isa_dmastatus(chan);
}

extern "C" int isa_dmatc(int chan)
{
	// Returns the channel's bit, not 1: channel 6 yields 4. Reading the status register clears the
	// terminal-count bits of all four channels on that controller.
	if (chan < 4)
		return inb(DMA1_STATUS) & (1 << chan);
	return inb(DMA2_STATUS) & (1 << (chan & 3));
}

static struct isa_pnp_id atdma_ids[] = {{0x0002d041 /* PNP0200 */, "AT DMA controller"},
					{0, nullptr}};

static int atdma_probe(device_t dev)
{
	int result = ISA_PNP_PROBE(device_get_parent(dev), dev, atdma_ids);
	// A match is zero or negative; errors are positive.
	if (result <= 0)
		device_quiet(dev);
	return result;
}

static int atdma_attach(device_t) { return 0; }

static kobj_method_t atdma_methods[] = {
    KOBJMETHOD(device_probe, atdma_probe),
    KOBJMETHOD(device_attach, atdma_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    {nullptr, nullptr}};
static struct kobj_class atdma_driver = {"atdma", atdma_methods, 1, nullptr, 0,
					 nullptr};
static devclass_t atdma_devclass;
DRIVER_MODULE(atdma, isa, atdma_driver, atdma_devclass, nullptr, nullptr);
DRIVER_MODULE(atdma, acpi, atdma_driver, atdma_devclass, nullptr, nullptr);

#ifdef HOST_TEST
extern "C" void isa_dma_reset(void)
{
	dma_inuse = dma_busy = dma_auto_mode = dma_bounced = 0;
	for (auto &b : dma_bouncebuf)
		b = nullptr;
}
#endif
