// ATA channel framework: mode names and choice from IDENTIFY data, the
// cleaning of IDENTIFY strings, 48-bit translation, register aliases, the
// driver's tunables.

#include "dev/ata/ata-all.h"

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/uma.h"

MALLOC_DEFINE(M_ATA, "ata_generic", "ATA driver generic layer");

extern "C" {
int ata_dma_enabled = 1;
int atapi_dma_enabled = 1;
int ata_wc = 1;
}

SYSCTL_NODE(_hw, OID_AUTO, ata, CTLFLAG_RD, nullptr, "ATA driver parameters");
TUNABLE_INT("hw.ata.ata_dma", &ata_dma_enabled);
SYSCTL_INT(_hw_ata, OID_AUTO, ata_dma, CTLFLAG_RDTUN, &ata_dma_enabled, 0,
	   "ATA disk DMA mode control");
TUNABLE_INT("hw.ata.atapi_dma", &atapi_dma_enabled);
SYSCTL_INT(_hw_ata, OID_AUTO, atapi_dma, CTLFLAG_RDTUN, &atapi_dma_enabled, 0,
	   "ATAPI device DMA mode control");
TUNABLE_INT("hw.ata.wc", &ata_wc);
SYSCTL_INT(_hw_ata, OID_AUTO, wc, CTLFLAG_RDTUN, &ata_wc, 0, "ATA disk write caching");

namespace {

struct mode_name {
	int mode;
	const char *name;
};
constexpr mode_name mode_names[] = {
    {ATA_MODE_UNSUPPORTED, "UNSUPPORTED"},
    {ATA_PIO0, "PIO0"},	    {ATA_PIO1, "PIO1"},	    {ATA_PIO2, "PIO2"},
    {ATA_PIO3, "PIO3"},	    {ATA_PIO4, "PIO4"},	    {ATA_WDMA0, "WDMA0"},
    {ATA_WDMA1, "WDMA1"},   {ATA_WDMA2, "WDMA2"},   {ATA_UDMA0, "UDMA16"},
    {ATA_UDMA1, "UDMA25"},  {ATA_UDMA2, "UDMA33"},  {ATA_UDMA3, "UDMA40"},
    {ATA_UDMA4, "UDMA66"},  {ATA_UDMA5, "UDMA100"}, {ATA_UDMA6, "UDMA133"},
    {ATA_SA150, "SATA150"}, {ATA_SA300, "SATA300"}, {ATA_USB, "USB"},
    {ATA_USB1, "USB1"},	    {ATA_USB2, "USB2"},
};

int lower(int a, int b)
{
	return a < b ? a : b;
}

// The highest set bit of `word` among bits hi..0 as base + bit, else -1.
int highest(uint16_t word, int hi, int base)
{
	for (int b = hi; b >= 0; b--)
		if (word & (1u << b))
			return base + b;
	return -1;
}

// 48-bit forms of the commands a request may carry.
struct cmd48 {
	uint8_t cmd, ext;
};
constexpr cmd48 cmd48_table[] = {
    {0x20, 0x24}, {0x30, 0x34}, {0xc4, 0x29}, {0xc5, 0x39}, {0xc8, 0x25}, {0xc7, 0x26},
    {0xca, 0x35}, {0xcc, 0x36}, {0xe7, 0xea}, {0xf8, 0x27}, {0xf9, 0x37},
};

// A channel that cannot do 48-bit DMA gets the PIO form of a DMA command.
uint8_t no_dma_form(struct ata_request *request)
{
	bool small = request->transfersize <= 512;
	request->flags &= ~ATA_R_DMA;
	switch (request->u.ata.command) {
	case 0xc8:
	case 0xc7:
		return small ? 0x24 : 0x29;
	case 0xca:
		return small ? 0x34 : 0x39;
	default: // 0xcc
		return 0x34;
	}
}

bool is_dma_command(uint8_t cmd)
{
	return cmd == 0xc8 || cmd == 0xc7 || cmd == 0xca || cmd == 0xcc;
}

bool printable(uint8_t c)
{
	return c >= 0x20 && c <= 0x7e;
}

// Devices that send their strings already in byte order.
bool unswapped_model(const char *model)
{
	return !strncmp(model, "FX", 2) || !strncmp(model, "NEC", 3) ||
	       !strncmp(model, "Pioneer", 7) || !strncmp(model, "SHARP", 5);
}

void swap_words(char *s, int len)
{
	for (int i = 0; i + 1 < len; i += 2) {
		char t = s[i];
		s[i] = s[i + 1];
		s[i + 1] = t;
	}
}

} // namespace

extern "C" const char *ata_mode2str(int mode)
{
	for (const auto &m : mode_names)
		if (m.mode == mode)
			return m.name;
	return (mode & 0xf0) ? "BIOSDMA" : "BIOSPIO";
}

extern "C" int ata_pmode(const uint16_t *p)
{
	if (p[53] & 0x02) {
		if (p[64] & 0x02)
			return ATA_PIO4;
		if (p[64] & 0x01)
			return ATA_PIO3;
	}
	if (p[63] & 0x04)
		return ATA_PIO4;
	if (p[63] & 0x02)
		return ATA_PIO3;
	if (p[63] & 0x01)
		return ATA_PIO2;
	switch ((p[51] >> 8) & 3) {
	case 2:
		return ATA_PIO2;
	case 1:
		return ATA_PIO1;
	default:
		return ATA_PIO0;
	}
}

extern "C" int ata_wmode(const uint16_t *p)
{
	return highest(p[63], 2, ATA_WDMA0);
}

extern "C" int ata_umode(const uint16_t *p)
{
	if (!(p[53] & 0x04))
		return -1;
	return highest(p[88], 6, ATA_UDMA0);
}

extern "C" int ata_limit_mode(device_t dev, int mode, int maxmode)
{
	auto *atadev = (struct ata_device *)device_get_softc(dev);
	const uint16_t *p = atadev->identify_data;
	if (maxmode && mode > maxmode)
		mode = maxmode;
	if (mode >= ATA_UDMA0 && ata_umode(p) > 0)
		return lower(mode, ata_umode(p));
	if (mode >= ATA_WDMA0 && ata_wmode(p) > 0)
		return lower(mode, ata_wmode(p));
	return lower(mode, ata_pmode(p));
}

extern "C" void ata_modify_if_48bit(struct ata_request *request)
{
	auto *atadev = (struct ata_device *)device_get_softc(request->dev);
	auto *ch = (struct ata_channel *)device_get_softc(request->parent);
	atadev->flags &= ~ATA_D_48BIT_ACTIVE;
	if (!(request->u.ata.lba > 0x0ffffffe || request->u.ata.count > 256))
		return;
	if (!(atadev->identify_data[83] & 0x0400))
		return;
	uint8_t cmd = request->u.ata.command;
	for (const auto &c : cmd48_table) {
		if (c.cmd != cmd)
			continue;
		if ((ch->flags & ATA_CH_NO_48BIT_DMA) && is_dma_command(cmd))
			request->u.ata.command = no_dma_form(request);
		else
			request->u.ata.command = c.ext;
		atadev->flags |= ATA_D_48BIT_ACTIVE;
		return;
	}
}

extern "C" void ata_default_registers(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	ch->regs[ATA_ERROR] = ch->regs[ATA_FEATURE];
	ch->regs[ATA_IREASON] = ch->regs[ATA_COUNT];
	ch->regs[ATA_STATUS] = ch->regs[ATA_COMMAND];
	ch->regs[ATA_ALTSTAT] = ch->regs[ATA_CONTROL];
}

extern "C" void ata_udelay(int interval)
{
	DELAY(interval);
}

// NULs and underscores are blanks; trailing blanks end the string.
extern "C" void btrim(char *buf, int len)
{
	for (int i = 0; i < len; i++)
		if (buf[i] == '\0' || buf[i] == '_')
			buf[i] = ' ';
	for (int i = len - 1; i >= 0 && buf[i] == ' '; i--)
		buf[i] = '\0';
}

// Drops a leading blank and every blank after a blank, in place.
extern "C" void bpack(char *buf, int len)
{
	int j = 0;
	bool blank = true;
	for (int i = 0; i < len && buf[i] != '\0'; i++) {
		if (buf[i] == ' ' && blank)
			continue;
		blank = buf[i] == ' ';
		buf[j++] = buf[i];
	}
	if (j < len)
		buf[j] = '\0';
}

// The string part of IDENTIFY: refuses data without a printable model,
// puts the three strings in byte order and cleans them.
extern "C" int ata_param_clean(struct ata_device *atadev)
{
	char *id = (char *)atadev->identify_data;
	char *model = id + ATA_ID_MODEL;
	if (!printable((uint8_t)model[0]) && !printable((uint8_t)model[1]))
		return ENXIO;
	atadev->identified = 1;
	static const struct {
		int off, len;
	} fields[] = {{ATA_ID_MODEL, ATA_ID_MODEL_LEN},
		      {ATA_ID_REVISION, ATA_ID_REVISION_LEN},
		      {ATA_ID_SERIAL, ATA_ID_SERIAL_LEN}};
	bool swap = !unswapped_model(model);
	for (const auto &f : fields) {
		if (swap)
			swap_words(id + f.off, f.len);
		btrim(id + f.off, f.len);
		bpack(id + f.off, f.len);
	}
	return 0;
}

// The mode a new device asks for: best DMA when the channel and the
// device can, else its PIO wish stands.
extern "C" int ata_dma_wish(struct ata_channel *ch, struct ata_device *atadev)
{
	const uint16_t *p = atadev->identify_data;
	uint16_t config = p[ATA_ID_CONFIG];
	bool atapi = (config & 0x8000) && config != 0x844a && config != 0x848a;
	if (atapi) {
		if (atapi_dma_enabled && ch->dma != nullptr && (config & 0x60) != 0x20 &&
		    ata_umode(p) > ATA_UDMA1)
			return ATA_DMA_MAX;
	} else if (ata_dma_enabled && ch->dma != nullptr && (ata_umode(p) > 0 || ata_wmode(p) > 0)) {
		return ATA_DMA_MAX;
	}
	return atadev->mode;
}

extern "C" {
uma_zone_t ata_request_zone = nullptr;
uma_zone_t ata_composite_zone = nullptr;
}
