// ISA DMA on QEMU's 8237 pair (no device drives channels 2 and 5 here, so
// what is programmed stays readable): a buffer straddling a 64 KB line
// goes through the bounce buffer on channel 2, whose address, page and
// count registers read back as programmed; channel 5 counts in words and
// bounces only at a 128 KB line. And the NMI decoding of a clean port 0x61.

#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include "i386/include/cpufunc.h"
#include "i386/include/isa_dma.h"
#include "i386/include/pmap.h"

namespace {

// Two bytes of an 8237 address or count register after a flip-flop clear.
u_int read_reg16(u_int ffc, u_int port)
{
	outb(ffc, 0);
	u_int lo = inb(port);
	return lo | (u_int)inb(port) << 8;
}

// 256 KB below 16 MB on a 128 KB line.
u_char *low_buffer()
{
	return (u_char *)contigmalloc(0x40000, M_TEMP, M_NOWAIT, 0, 0xffffff,
				      0x20000, 0);
}

} // namespace

KTEST(isa_dma_channel2_bounces_a_64k_straddle)
{
	u_char *buf = low_buffer();
	KT_REQUIRE(buf != nullptr);
	KT_REQUIRE(isa_dma_init(2, 0x1000, M_NOWAIT) == 0);
	KT_REQUIRE(dma_bouncebuf[2] != nullptr);
	KT_CHECK_EQ(isa_dma_acquire(2), 0);
	KT_CHECK_EQ(isa_dma_acquire(2), EBUSY);
	KT_CHECK_EQ(isa_dmastatus(2), -2); // acquired, idle

	u_char *straddle = buf + 0x10000 - 0x200;
	KT_CHECK_EQ(isa_dmarangecheck((caddr_t)buf, 0x1000, 2), 0);
	KT_CHECK_EQ(isa_dmarangecheck((caddr_t)straddle, 0x400, 2), 1);
	for (int i = 0; i < 0x400; i++)
		straddle[i] = (u_char)i;
	isa_dmastart(ISADMA_WRITE, (caddr_t)straddle, 0x400, 2);
	KT_CHECK(dma_bounced & (1 << 2));
	// Memory to device: the data went to the bounce buffer first.
	KT_CHECK(memcmp(dma_bouncebuf[2], straddle, 0x400) == 0);
	vm_paddr_t pa = pmap_kextract((vm_offset_t)dma_bouncebuf[2]);
	KT_CHECK_EQ(read_reg16(0x0c, 0x04), pa & 0xffff);
	KT_CHECK_EQ(inb(0x81), (pa >> 16) & 0xff);
	KT_CHECK_EQ(read_reg16(0x0c, 0x05), 0x3ff);
	KT_CHECK_EQ(isa_dmastatus(2), 0x400);
	KT_CHECK_EQ(isa_dmastop(2), 0x400);
	isa_dmadone(ISADMA_WRITE, (caddr_t)straddle, 0x400, 2);
	KT_CHECK(!(dma_bounced & (1 << 2)));
	KT_CHECK(!(dma_busy & (1 << 2)));
	isa_dma_release(2);
	KT_CHECK_EQ(isa_dmastatus(2), -1);
	contigfree(buf, 0x40000, M_TEMP);
}

KTEST(isa_dma_channel5_words_and_128k_line)
{
	u_char *buf = low_buffer();
	KT_REQUIRE(buf != nullptr);
	KT_REQUIRE(isa_dma_init(5, 0x2000, M_NOWAIT) == 0);
	// A 64 KB line is no line for the word channels; 128 KB is.
	u_char *at64 = buf + 0x10000 - 0x400;
	u_char *at128 = buf + 0x20000 - 0x400;
	KT_CHECK_EQ(isa_dmarangecheck((caddr_t)at64, 0x800, 5), 0);
	KT_CHECK_EQ(isa_dmarangecheck((caddr_t)at64, 0x800, 1), 1);
	KT_CHECK_EQ(isa_dmarangecheck((caddr_t)at128, 0x800, 5), 1);

	KT_CHECK_EQ(isa_dma_acquire(5), 0);
	isa_dmastart(ISADMA_READ, (caddr_t)at64, 0x800, 5);
	KT_CHECK(!(dma_bounced & (1 << 5)));
	vm_paddr_t pa = pmap_kextract((vm_offset_t)at64);
	KT_CHECK_EQ(read_reg16(0xd8, 0xc4), (pa >> 1) & 0xffff);
	KT_CHECK_EQ(inb(0x8b), (pa >> 16) & 0xff);
	KT_CHECK_EQ(read_reg16(0xd8, 0xc6), 0x3ff);
	KT_CHECK_EQ(isa_dmastatus(5), 0x800);
	KT_CHECK_EQ(isa_dmastop(5), 0x800);
	isa_dmadone(ISADMA_READ, (caddr_t)at64, 0x800, 5);

	// Device to memory through the bounce buffer: copied back at done.
	memset(at128, 0, 0x800);
	isa_dmastart(ISADMA_READ, (caddr_t)at128, 0x800, 5);
	KT_CHECK(dma_bounced & (1 << 5));
	memset(dma_bouncebuf[5], 0x5a, 0x800);
	isa_dmadone(ISADMA_READ, (caddr_t)at128, 0x800, 5);
	KT_CHECK_EQ(at128[0], 0x5a);
	KT_CHECK_EQ(at128[0x7ff], 0x5a);
	isa_dma_release(5);
	contigfree(buf, 0x40000, M_TEMP);
}

// The residue on a byte channel of the first controller with an odd
// length, read with the flip-flop left on the high byte by an earlier
// reader: status clears it first and does not double a byte count.
KTEST(isa_dma_channel3_residue_odd_length)
{
	u_char *buf = low_buffer();
	KT_REQUIRE(buf != nullptr);
	KT_CHECK_EQ(isa_dma_acquire(3), 0);
	isa_dmastart(ISADMA_READ, (caddr_t)buf, 0x3ff, 3);
	KT_CHECK(!(dma_bounced & (1 << 3)));
	KT_CHECK_EQ(read_reg16(0x0c, 0x07), 0x3fe);
	outb(0x0c, 0);
	(void)inb(0x07); // the flip-flop now points at the high byte
	KT_CHECK_EQ(isa_dmastatus(3), 0x3ff);
	(void)inb(0x07);
	KT_CHECK_EQ(isa_dmastop(3), 0x3ff);
	isa_dmadone(ISADMA_READ, (caddr_t)buf, 0x3ff, 3);
	isa_dma_release(3);
	contigfree(buf, 0x40000, M_TEMP);
}

// A clean port 0x61 and no EISA: no hardware error (the "NMI ISA %x,
// EISA %x" line goes to the log).
KTEST(isa_nmi_clean_port_finds_nothing)
{
	KT_CHECK_EQ(inb(0x61) & 0xc0, 0);
	KT_CHECK_EQ(inb(0x461), 0xff);
	KT_CHECK_EQ(isa_nmi(0), 0);
	KT_CHECK_EQ(inb(0x61) & 0xc0, 0);
}

// Run by the "nmi" boot (ktest.nmi): run.py sends an NMI through QEMU's
// monitor once the case asks for it; the case waits for the trap.
KTEST(isa_nmi_from_monitor)
{
	if (ktest_getenv("ktest.nmi") == nullptr)
		KT_SKIP("only in the boot that sends an NMI");
	u_int traps = PCPU_GET(cnt).v_trap;
	printf("ktest: send an NMI\n");
	for (int i = 0; i < 3000 && PCPU_GET(cnt).v_trap == traps; i++)
		tsleep(&traps, 0, "ktnmi", 1);
	KT_CHECK(PCPU_GET(cnt).v_trap != traps);
	KT_CHECK_EQ(inb(0x61) & 0xc0, 0);
}
