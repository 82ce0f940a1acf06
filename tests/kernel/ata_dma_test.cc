// A channel's bus-master DMA record in the running kernel: the defaults,
// the refusals of a load (map busy, empty, misaligned, oversized), and the
// descriptor table a load leaves behind.

#include "dev/ata/ata-all.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "i386/include/pmap.h"

namespace {

// Entries of the loaded table: each names the physical bytes of the next
// piece of the buffer (what the engine reads or writes), none crosses a
// 64 KB boundary, only the last ends it, and their lengths add up.
bool table_covers(const uint32_t *prd, int n, const char *buf, uint32_t length)
{
	uint32_t sum = 0;
	for (int i = 0; i < n; i++) {
		bool last = (prd[2 * i + 1] & (uint32_t)ATA_DMA_EOT) != 0;
		if (last != (i == n - 1))
			return false;
		uint32_t addr = prd[2 * i], len = prd[2 * i + 1] & ~(uint32_t)ATA_DMA_EOT;
		if (len == 0 || sum + len > length)
			return false;
		for (uint32_t at = 0; at < len; at += 512)
			if (vtophys(buf + sum + at) != addr + at)
				return false;
		if ((addr & ~0xffffu) != ((addr + len - 1) & ~0xffffu))
			return false;
		sum += len;
	}
	return sum == length;
}

} // namespace

KTEST(ata_dma_load_refusals_and_the_table)
{
	device_t dev = device_add_child(root_bus, nullptr, -1);
	KT_REQUIRE(dev != nullptr);
	static struct ata_channel ch;
	memset(&ch, 0, sizeof(ch));
	device_set_softc(dev, &ch);
	ch.dev = dev;
	ata_dmainit(dev);
	KT_REQUIRE(ch.dma != nullptr);
	struct ata_dma *dma = ch.dma;
	KT_CHECK_EQ(dma->alignment, 2u);
	KT_CHECK_EQ(dma->boundary, 0x10000u);
	KT_CHECK_EQ(dma->segsize, 0x10000u);
	KT_CHECK_EQ(dma->max_iosize, 0x10000u);
	KT_REQUIRE(ata_dmaalloc(dev) == 0);
	KT_REQUIRE(ch.dma == dma);
	KT_CHECK(dma->sg != nullptr && dma->sg_bus != 0 && (dma->sg_bus & 0xfff) == 0);
	KT_CHECK(dma->work != nullptr && dma->work_bus != 0 && (dma->work_bus & 0xfff) == 0);

	char *mem = (char *)malloc(0x10000 + 16, M_TEMP, M_WAITOK | M_ZERO);
	char *buf = (char *)(((uintptr_t)mem + 3) & ~(uintptr_t)3);
	auto *prd = (uint32_t *)dma->sg;
	int n = -1;

	// One sector in one segment: one entry that ends the table.
	KT_CHECK_EQ(ata_dmaload(dev, buf, 512, 1, dma->sg, &n), 0);
	KT_CHECK_EQ(n, 1);
	KT_CHECK_EQ(prd[1], 512u | (uint32_t)ATA_DMA_EOT);
	KT_CHECK_EQ(prd[0], (uint32_t)vtophys(buf));
	KT_CHECK_EQ(dma->flags, (uint32_t)(ATA_DMA_READ | ATA_DMA_LOADED));
	KT_CHECK_EQ(dma->cur_iosize, 512u);
	KT_CHECK_EQ(ata_dmaload(dev, buf, 512, 1, dma->sg, &n), EIO); // still loaded
	KT_CHECK_EQ(ata_dmaunload(dev), 0);
	KT_CHECK_EQ(dma->flags & ATA_DMA_LOADED, 0u);
	KT_CHECK_EQ(dma->cur_iosize, 0u);
	KT_CHECK_EQ(ata_dmaunload(dev), 0); // nothing loaded: nothing to do

	struct Case {
		int offset;
		uint32_t length;
		int want;
	} cases[] = {
	    {0, 0, EIO},	    // empty
	    {1, 512, EIO},	    // odd address
	    {0, 511, EIO},	    // odd length
	    {0, 18, 0},		    // a sense block: even, not a multiple of 4
	    {0, 0x10002, EIO},  // past the largest transfer
	    {2, 0x10000, 0},    // the largest, two-byte aligned
	    {0, 4096, 0},
	};
	for (const Case &c : cases) {
		n = -1;
		int e = ata_dmaload(dev, buf + c.offset, c.length, 0, dma->sg, &n);
		KT_CHECK_EQ(e, c.want);
		if (e == 0) {
			KT_CHECK(n >= 1 && n <= ATA_DMA_ENTRIES);
			KT_CHECK(table_covers(prd, n, buf + c.offset, c.length));
			KT_CHECK_EQ(dma->flags, (uint32_t)ATA_DMA_LOADED); // a write
			KT_CHECK_EQ(dma->cur_iosize, c.length);
			ata_dmaunload(dev);
		} else {
			KT_CHECK_EQ(dma->flags & ATA_DMA_LOADED, 0u);
		}
	}

	free(mem, M_TEMP);
	ata_dmafree(dev);
	KT_CHECK(dma->sg == nullptr && dma->work == nullptr && dma->dmatag == nullptr);
	free(dma, M_ATADMA);
	ch.dma = nullptr;
	device_set_softc(dev, nullptr);
	device_delete_child(root_bus, dev);
}
