// What ATA controllers answer, under libFuzzer: the register values
// (task file, interrupt causes, ring pointers, port status, PIO data) come
// from the input, and so does the channel's work area, where the AHCI
// command list, the Silicon Image request block and the Marvell response
// ring sit; a task-file request (ATA or packet, PIO or DMA) runs through
// the interrupts the input answers. A request may never claim more bytes
// done than it asked for (the disk's residual count would go negative),
// nothing may be read or written outside the work area or the request's
// buffer (AddressSanitizer), the DMA map is given back at most once, and a
// status answer is 0 or 1.

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "dev/ata/ata-all.h"
#include "dev/ata/ata-pci.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/rman.h"
#include "sys/kobj.h"
#include "sys/sysctl.h"
#include "dev/qvthost/qvthost.h"

extern "C" {
int ata_ahci_end_transaction(struct ata_request *request);
int ata_ahci_status(device_t dev);
int ata_marvell_end_transaction(struct ata_request *request);
int ata_marvell_status(device_t dev);
int ata_siiprb_end_transaction(struct ata_request *request);
int ata_siiprb_status(device_t dev);
int ata_end_transaction(struct ata_request *request);
int ata_generic_status(device_t dev);
}

namespace {

struct Input {
	const uint8_t *p;
	size_t n;
	uint8_t byte()
	{
		if (n == 0)
			return 0;
		n--;
		return *p++;
	}
	uint32_t word()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v |= (uint32_t)byte() << (8 * i);
		return v;
	}
};

Input regs;	      // every register read takes the next word
int unloads;

// The channel device's softc is the channel, its parent's the controller.
struct ata_channel channel;
struct ata_pci_controller controller;
struct ata_dma dma;
struct ata_device atadisk;
uint8_t fake_dev[3];
device_t const channel_dev = (device_t)&fake_dev[0];
device_t const controller_dev = (device_t)&fake_dev[1];
device_t const disk_dev = (device_t)&fake_dev[2];
// Windows: the handle tells them apart only for the trace.
uint8_t window[2];

int count_unload(device_t)
{
	unloads++;
	return 0;
}

} // namespace

extern "C" {
int bootverbose;
int hz = 100;
uint32_t host_bus_space_read(bus_space_tag_t, bus_space_handle_t, bus_size_t, int width)
{
	uint32_t v = regs.word();
	return width == 4 ? v : width == 2 ? (v & 0xffff) : (v & 0xff);
}
void host_bus_space_write(bus_space_tag_t, bus_space_handle_t, bus_size_t, int, uint32_t) {}
bus_space_tag_t rman_get_bustag(struct resource *) { return 0; }
bus_space_handle_t rman_get_bushandle(struct resource *r) { return (bus_space_handle_t)(uintptr_t)r; }
void *device_get_softc(device_t dev)
{
	if (dev == disk_dev)
		return &atadisk;
	return dev == controller_dev ? (void *)&controller : (void *)&channel;
}
device_t device_get_parent(device_t dev) { return dev == channel_dev ? controller_dev : nullptr; }
int device_printf(device_t, const char *, ...) { return 0; }
int printf(const char *, ...) { return 0; }
int _callout_stop_safe(struct callout *, int) { return 0; }
int callout_reset(struct callout *, int, void (*)(void *), void *) { return 0; }
void ata_sata_queue_event(device_t, int) {}
void ata_udelay(int) {}
const char *ata_cmd2str(struct ata_request *) { return "CMD"; }
struct ata_stat_rec *ata_stats_of(device_t) { return nullptr; }
void DELAY(int) {}
struct sysctl_oid_list sysctl__hw_re_children;
int sysctl_handle_int(SYSCTL_HANDLER_ARGS) { return 0; }
// Chip and channel set-up and the reset, never reached from the answers.
uint32_t qvt_re_type;
void ata_printb(const char *, ...) { abort(); }
void k_panic(const char *, ...) { abort(); }
struct resource *bus_alloc_resource(device_t, int, int *, u_long, u_long, u_long, u_int)
{
	abort();
}
int bus_release_resource(device_t, int, int, struct resource *) { abort(); }
void *rman_get_virtual(struct resource *) { abort(); }
kobj_method_t *kobj_lookup_method(kobj_class_t, kobj_method_t **, kobjop_desc_t) { abort(); }
int kobj_error_method(void) { abort(); }
void ata_sata_setmode(device_t, int) { abort(); }
void ata_generic_setmode(device_t, int) { abort(); }
void ata_sii_setmode(device_t, int) { abort(); }
void ata_cmd_setmode(device_t, int) { abort(); }
void ata_modify_if_48bit(struct ata_request *) { abort(); }
void ata_sata_phy_enable(struct ata_channel *) { abort(); }
int ata_setup_interrupt(device_t) { abort(); }
void ata_default_registers(device_t) { abort(); }
int ata_sata_phy_reset(device_t) { abort(); }
void ata_sata_phy_check_events(device_t) { abort(); }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Input in{data, size};
	int chip = in.byte() % 4;
	int unit = in.byte() & 7;
	uint32_t flags = in.byte() | (uint32_t)in.byte() << 8;
	uint8_t command = in.byte();
	uint32_t bytecount = in.byte() | (uint32_t)in.byte() << 8 | (uint32_t)(in.byte() & 3) << 16;
	// The work area as the controller left it: what the input gives, the
	// rest zero; its exact size, so a read past it is seen.
	auto *work = (uint8_t *)libc_calloc(1, ATA_DMA_WORK_BYTES);
	size_t fill = in.byte() | (size_t)(in.byte() & 0x7) << 8;
	for (size_t i = 0; i < fill && in.n > 0; i++)
		work[(chip == 1 ? 0x400 : 0) + i] = in.byte();
	uint8_t chunk = in.byte(); // the task-file request's PIO block and device
	regs = in;

	channel = {};
	controller = {};
	dma = {};
	dma.work = work;
	dma.unload = count_unload;
	channel.dev = channel_dev;
	channel.unit = unit;
	channel.dma = &dma;
	for (auto &r : channel.regs)
		r.res = (struct resource *)&window[0];
	controller.dev = controller_dev;
	controller.r_res1 = (struct resource *)&window[0];
	controller.r_res2 = (struct resource *)&window[1];
	static const struct ata_chip_id chip_id = {};
	controller.chip = &chip_id;
	unloads = 0;

	auto *request = (struct ata_request *)libc_calloc(1, sizeof(struct ata_request));
	// exactly the asked length: a byte past it is seen
	auto *buffer = (char *)libc_calloc(1, bytecount);
	request->dev = chip == 3 ? disk_dev : channel_dev;
	request->parent = channel_dev;
	request->flags = flags;
	request->u.ata.command = command;
	request->bytecount = bytecount;
	request->data = buffer;

	int status, done;
	switch (chip) {
	case 0:
		status = ata_ahci_status(channel_dev);
		done = ata_ahci_end_transaction(request);
		break;
	case 1:
		status = ata_marvell_status(channel_dev);
		done = ata_marvell_end_transaction(request);
		break;
	case 2:
		status = ata_siiprb_status(channel_dev);
		done = ata_siiprb_end_transaction(request);
		break;
	default:
		// PIO blocks as the queue sets them: sectors for ATA, at most
		// 0xfffe bytes a packet phase
		atadisk = {};
		atadisk.unit = (chunk & 0x80) ? ATA_SLAVE : ATA_MASTER;
		channel.flags = (chunk & 0x40) ? ATA_CH_PIO16 : 0;
		request->transfersize = (flags & ATA_R_ATAPI) ? 0xfffe : 512u * (1 + (chunk & 15));
		if (request->transfersize > bytecount)
			request->transfersize = bytecount;
		status = 0;
		done = ATA_TX_CONTINUES;
		for (int round = 0; round < 64 && done == ATA_TX_CONTINUES; round++) {
			if (regs.n == 0)
				request->flags |= ATA_R_TIMEOUT;
			status = ata_generic_status(channel_dev);
			done = ata_end_transaction(request);
			if (request->donecount > request->bytecount)
				abort();
		}
		if (done == ATA_TX_CONTINUES)
			done = ATA_TX_FINISHED;
		break;
	}
	if (status != 0 && status != 1)
		abort();
	// Marvell's task-file commands may go on to another interrupt
	if (done != ATA_TX_FINISHED && !(chip == 1 && done == ATA_TX_CONTINUES))
		abort();
	if (request->donecount > request->bytecount)
		abort();
	if (unloads > 1)
		abort();
	libc_free(buffer);
	libc_free(request);
	libc_free(work);
	return 0;
}
