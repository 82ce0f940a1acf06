// IDENTIFY data as a device may send it, under libFuzzer: the string
// cleaning, the best-mode choice, the mode clipping and the DMA wish.
// Cleaning must refuse data without a printable model, touch only the
// three string fields and leave them packed (no leading, trailing or
// doubled blanks, no underscores); every mode chosen must be one the
// device reports, never above the wish.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dev/ata/ata-all.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "vm/uma.h"

// What the cleaning and mode code touch of the kernel; the stand-in
// device is its own record.
extern "C" {
int bootverbose;
struct sysctl_oid_list sysctl__hw_children;
int sysctl_handle_int(SYSCTL_HANDLER_ARGS) { return 0; }
void tunable_int_init(void *) {}
void malloc_init(void *) {}
void malloc_uninit(void *) {}
int printf(const char *, ...) { return 0; }
int snprintf(char *, size_t, const char *, ...) { return 0; }
void DELAY(int) {}
void *uma_zalloc_arg(uma_zone_t, void *, int) { return nullptr; }
void uma_zfree_arg(uma_zone_t, void *, void *) {}
void *device_get_softc(device_t dev) { return dev; }
device_t device_get_parent(device_t) { return nullptr; }
void device_set_desc_copy(device_t, const char *) {}
}

namespace {

bool printable(uint8_t c)
{
	return c >= 0x20 && c <= 0x7e;
}

void check_packed(const char *f, int len)
{
	int end = (int)strnlen(f, len);
	if (end > 0 && (f[0] == ' ' || f[end - 1] == ' '))
		abort();
	for (int i = 0; i < end; i++)
		if (f[i] == '_' || (i > 0 && f[i] == ' ' && f[i - 1] == ' '))
			abort();
}

bool in_field(int off)
{
	return (off >= ATA_ID_SERIAL && off < ATA_ID_SERIAL + ATA_ID_SERIAL_LEN) ||
	       (off >= ATA_ID_REVISION && off < ATA_ID_REVISION + ATA_ID_REVISION_LEN) ||
	       (off >= ATA_ID_MODEL && off < ATA_ID_MODEL + ATA_ID_MODEL_LEN);
}

void check_mode(int mode, int lo, int hi)
{
	if (mode != -1 && (mode < lo || mode > hi))
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	static struct ata_device atadev;
	static struct ata_channel ch;
	static struct ata_dma dma;
	memset(&atadev, 0, sizeof(atadev));
	memset(&ch, 0, sizeof(ch));
	int wish = data[0], maxmode = data[1];
	ch.dma = (data[2] & 1) ? &dma : nullptr;
	ata_dma_enabled = (data[2] >> 1) & 1;
	atapi_dma_enabled = (data[2] >> 2) & 1;
	data += 3;
	size -= 3;
	memcpy(atadev.identify_data, data, size < 512 ? size : 512);
	uint8_t raw[512];
	memcpy(raw, atadev.identify_data, 512);
	atadev.mode = ATA_PIO_MAX;
	device_t dev = (device_t)&atadev;

	const uint16_t *p = atadev.identify_data;
	check_mode(ata_pmode(p), ATA_PIO0, ATA_PIO4);
	check_mode(ata_wmode(p), ATA_WDMA0, ATA_WDMA2);
	check_mode(ata_umode(p), ATA_UDMA0, ATA_UDMA6);
	int limited = ata_limit_mode(dev, wish, maxmode);
	int cap = maxmode && maxmode < wish ? maxmode : wish;
	if (limited > cap && limited != ata_pmode(p))
		abort();
	if (limited != ata_pmode(p) && limited != ata_wmode(p) && limited != ata_umode(p) &&
	    limited != cap)
		abort();

	int error = ata_param_clean(&atadev);
	const uint8_t *model = raw + ATA_ID_MODEL;
	if ((error == ENXIO) != (!printable(model[0]) && !printable(model[1])))
		abort();
	if (error != 0)
		return 0;
	const uint8_t *now = (const uint8_t *)atadev.identify_data;
	for (int i = 0; i < 512; i++)
		if (!in_field(i) && now[i] != raw[i])
			abort();
	const char *b = (const char *)atadev.identify_data;
	check_packed(b + ATA_ID_MODEL, ATA_ID_MODEL_LEN);
	check_packed(b + ATA_ID_REVISION, ATA_ID_REVISION_LEN);
	check_packed(b + ATA_ID_SERIAL, ATA_ID_SERIAL_LEN);
	int m = ata_dma_wish(&ch, &atadev);
	if (m != ATA_DMA_MAX && m != ATA_PIO_MAX)
		abort();
	if (m == ATA_DMA_MAX && ch.dma == nullptr)
		abort();
	return 0;
}
