// ATA channel life cycle: attach, detach, re-initialisation after a reset,
// suspend and resume, the channel interrupt, and device discovery with the
// master and slave children and their IDENTIFY data.

#include "dev/ata/ata-all.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/uma.h"

extern "C" {
devclass_t ata_devclass = nullptr;
struct intr_config_hook *ata_delayed_attach = nullptr;
}

namespace {

constexpr uint32_t RE_F_ATA_RETAIN = 0x20000000u; // bit 29: channel 1 stays wired

struct ata_channel *chan(device_t dev)
{
	return (struct ata_channel *)device_get_softc(dev);
}

// Channel 1 of models with bit 29 keeps its interrupt and locks across
// detach and re-attach.
bool retained(struct ata_channel *ch)
{
	return this_re != nullptr && (this_re->re_flags & RE_F_ATA_RETAIN) && ch->unit == 1;
}

void take_channel_lock(device_t dev, const char *wmesg)
{
	static int chan_lock_wait;
	while (ATA_LOCKING(dev, ATA_LOCK_TAKE) != chan(dev)->unit)
		tsleep(&chan_lock_wait, PRIBIO, wmesg, 1);
}

void reset_channel(device_t dev, bool hold_state)
{
	struct ata_channel *ch = chan(dev);
	if (hold_state)
		mtx_lock(&ch->state_lock);
	ATA_RESET(dev);
	if (hold_state)
		mtx_unlock(&ch->state_lock);
}

void ata_interrupt_handler(void *data)
{
	(void)ata_interrupt(data);
}

int setup_irq(device_t dev, struct ata_channel *ch)
{
	int rid = 0;
	ch->irq_res = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_SHAREABLE | RF_ACTIVE);
	if (ch->irq_res == nullptr) {
		device_printf(dev, "unable to allocate interrupt\n");
		return ENXIO;
	}
	int error = bus_setup_intr(dev, ch->irq_res, INTR_TYPE_BIO | INTR_MPSAFE | INTR_ENTROPY,
				   ata_interrupt_handler, ch, &ch->irq_cookie);
	if (error) {
		device_printf(dev, "unable to setup interrupt\n");
		// not attached after all: a later attach may try again
		bus_release_resource(dev, SYS_RES_IRQ, 0, ch->irq_res);
		ch->irq_res = nullptr;
	}
	return error;
}

void delete_children(device_t dev)
{
	device_t *children;
	int n;
	if (device_get_children(dev, &children, &n))
		return;
	for (int i = 0; i < n; i++)
		if (children[i] != nullptr)
			device_delete_child(dev, children[i]);
	free(children, M_TEMP);
}

// A child found gone by a re-initialisation: its request fails, its disk
// leaves the boot list, the child goes.
void lost_child(device_t dev, device_t child, struct ata_request **running)
{
	struct ata_request *r = *running;
	if (r != nullptr) {
		struct ata_stat_rec *st = ata_stats_of(r->dev);
		if (st != nullptr)
			st->reinit_fail++;
	}
	ata_dump_stats(nullptr, 0);
	if (r != nullptr && r->dev == child) {
		r->result = ENXIO;
		device_printf(child, "FAILURE - device detached\n");
		if (!(r->flags & ATA_R_TIMEOUT) && ata_finish != nullptr)
			ata_finish(r);
		*running = nullptr;
	}
	int lun = ata_disk_lun != nullptr ? ata_disk_lun(child) : -1;
	if (lun >= 0 && lun < 4 && this_re != nullptr)
		vemor_remove_from_bootmask((int)this_re->ad_boot_unit[lun]);
	device_delete_child(dev, child);
}

void reinit_children(device_t dev, struct ata_request **running)
{
	device_t *children;
	int n;
	mtx_lock(&Giant);
	if (!device_get_children(dev, &children, &n)) {
		for (int i = n - 1; i >= 0; i--)
			if (children[i] != nullptr && device_is_attached(children[i]) &&
			    ATA_REINIT(children[i]))
				lost_child(dev, children[i], running);
		free(children, M_TEMP);
	}
	mtx_unlock(&Giant);
}

void requeue(struct ata_request *r)
{
	if (r == nullptr || (r->flags & ATA_R_TIMEOUT))
		return;
	device_printf(r->dev, "WARNING - %s requeued due to channel reset",
		      ata_cmd2str != nullptr ? ata_cmd2str(r) : "command");
	if (!(r->flags & (ATA_R_ATAPI | ATA_R_CONTROL)))
		printf(" LBA=%ju", (uintmax_t)r->u.ata.lba);
	printf("\n");
	r->flags |= ATA_R_REQUEUE;
	if (ata_queue_request != nullptr)
		ata_queue_request(r);
}

} // namespace

extern "C" int ata_probe(device_t)
{
	return 0;
}

extern "C" int ata_attach(device_t dev)
{
	struct ata_channel *ch = chan(dev);
	bool keep = retained(ch) && ch->irq_res != nullptr;
	if (ch->irq_res != nullptr && !keep)
		return EEXIST;
	ch->dev = dev;
	ch->state = ATA_STATE_IDLE;
	ch->reinit = ata_reinit;
	ch->interrupt = ata_interrupt;
	if (keep) {
		ch->flags |= ATA_CH_NO_SLAVE;
	} else {
		bzero(&ch->state_lock, sizeof(ch->state_lock));
		mtx_init(&ch->state_lock, "ATA state lock", nullptr, MTX_DEF);
		bzero(&ch->queue_lock, sizeof(ch->queue_lock));
		mtx_init(&ch->queue_lock, "ATA queue lock", nullptr, MTX_DEF);
		TAILQ_INIT(&ch->queue);
	}
	take_channel_lock(dev, "ataatch");
	reset_channel(dev, keep);
	ATA_LOCKING(dev, ATA_LOCK_RELEASE);
	if (!keep) {
		int error = setup_irq(dev, ch);
		if (error)
			return error;
	}
	if (ata_delayed_attach == nullptr)
		ata_identify(dev);
	return 0;
}

extern "C" int ata_detach(device_t dev)
{
	struct ata_channel *ch = chan(dev);
	if (ch == nullptr || ch->irq_res == nullptr)
		return ENXIO;
	bool keep = retained(ch);
	if (!keep) {
		mtx_lock(&ch->state_lock);
		ch->state |= ATA_STATE_STALL;
		mtx_unlock(&ch->state_lock);
	}
	delete_children(dev);
	if (keep)
		return 0;
	bus_teardown_intr(dev, ch->irq_res, ch->irq_cookie);
	bus_release_resource(dev, SYS_RES_IRQ, 0, ch->irq_res);
	ch->irq_res = nullptr;
	mtx_destroy(&ch->state_lock);
	mtx_destroy(&ch->queue_lock);
	return 0;
}

extern "C" int ata_reinit(device_t dev)
{
	struct ata_channel *ch = dev != nullptr ? chan(dev) : nullptr;
	if (ch == nullptr || ch->irq_res == nullptr)
		return ENXIO;
	if (bootverbose)
		device_printf(dev, "reiniting channel ..\n");
	take_channel_lock(dev, "atarini");
	mtx_lock(&ch->state_lock);
	struct ata_request *running = ch->running;
	if (running != nullptr)
		callout_stop(&running->callout);
	ch->running = nullptr;
	ch->state |= ATA_STATE_STALL;
	mtx_unlock(&ch->state_lock);
	reset_channel(dev, retained(ch));
	reinit_children(dev, &running);
	requeue(running);
	mtx_lock(&ch->state_lock);
	ch->state = ATA_STATE_IDLE;
	mtx_unlock(&ch->state_lock);
	ATA_LOCKING(dev, ATA_LOCK_RELEASE);
	if (bootverbose)
		device_printf(dev, "reinit done ..\n");
	if (ata_start != nullptr)
		ata_start(dev);
	return 0;
}

extern "C" int ata_suspend(device_t dev)
{
	struct ata_channel *ch = dev != nullptr ? chan(dev) : nullptr;
	if (ch == nullptr)
		return ENXIO;
	for (;;) {
		mtx_lock(&ch->state_lock);
		if (ch->state == ATA_STATE_IDLE) {
			ch->state = ATA_STATE_ACTIVE;
			mtx_unlock(&ch->state_lock);
			break;
		}
		mtx_unlock(&ch->state_lock);
		tsleep(ch, PRIBIO, "atasusp", hz / 10);
	}
	ATA_LOCKING(dev, ATA_LOCK_RELEASE);
	return 0;
}

extern "C" int ata_resume(device_t dev)
{
	if (dev == nullptr || chan(dev) == nullptr)
		return ENXIO;
	int error = ata_reinit(dev);
	if (ata_start != nullptr)
		ata_start(dev);
	return error;
}

extern "C" int ata_interrupt(void *data)
{
	auto *ch = (struct ata_channel *)data;
	mtx_lock(&ch->state_lock);
	if (ch->hw.status != nullptr && !ch->hw.status(ch->dev)) {
		mtx_unlock(&ch->state_lock);
		return 0;
	}
	struct ata_request *request = ch->running;
	if (request == nullptr) {
		mtx_unlock(&ch->state_lock);
		return 0;
	}
	if (ch->state == ATA_STATE_IDLE) {
		device_printf(request->dev, "interrupt on idle channel ignored\n");
		mtx_unlock(&ch->state_lock);
		return 0;
	}
	if (ch->hw.end_transaction(request) != 1) {
		mtx_unlock(&ch->state_lock);
		return 0;
	}
	ch->running = nullptr;
	if (ch->state == ATA_STATE_ACTIVE)
		ch->state = ATA_STATE_IDLE;
	mtx_unlock(&ch->state_lock);
	ATA_LOCKING(ch->dev, ATA_LOCK_RELEASE);
	if (ata_finish != nullptr)
		ata_finish(request);
	return 1;
}

extern "C" device_t ata_add_child(device_t parent, struct ata_device *atadev, int unit)
{
	device_t child = device_add_child(parent, nullptr, unit);
	if (child == nullptr) {
		free(atadev, M_ATA);
		return nullptr;
	}
	device_set_softc(child, atadev);
	device_quiet(child);
	atadev->dev = child;
	atadev->max_iosize = 512;
	atadev->mode = ATA_PIO_MAX;
	return child;
}

namespace {

// One IDENTIFY through the queue: its result; false when no request
// could be had.
bool identify_once(struct ata_device *atadev, uint8_t command, int *error)
{
	if (ata_request_zone == nullptr || ata_queue_request == nullptr)
		return false;
	auto *request = (struct ata_request *)uma_zalloc(ata_request_zone, M_NOWAIT | M_ZERO);
	if (request == nullptr)
		return false;
	request->dev = atadev->dev;
	request->parent = device_get_parent(atadev->dev);
	request->timeout = 1;
	request->retries = 0;
	request->u.ata.command = command;
	request->flags = ATA_R_READ | ATA_R_QUIET | ATA_R_AT_HEAD | ATA_R_DIRECT;
	request->data = (caddr_t)atadev->identify_data;
	request->bytecount = request->transfersize = sizeof(atadev->identify_data);
	ata_queue_request(request);
	*error = request->result;
	if (ata_request_release != nullptr)
		ata_request_release(request, nullptr, nullptr);
	else if (!(request->flags & ATA_R_ZOMBIE))
		uma_zfree(ata_request_zone, request);
	return true;
}

} // namespace

extern "C" int ata_getparam(struct ata_device *atadev, int init)
{
	auto *ch = (struct ata_channel *)device_get_softc(device_get_parent(atadev->dev));
	int atapi = atadev->unit == ATA_MASTER ? ATA_ATAPI_MASTER : ATA_ATAPI_SLAVE;
	int ata = atadev->unit == ATA_MASTER ? ATA_ATA_MASTER : ATA_ATA_SLAVE;
	uint8_t command;
	if (ch->devices & atapi)
		command = 0xa1;
	else if (ch->devices & ata)
		command = 0xec;
	else
		return ENXIO;
	int error = ENOMEM;
	for (int tries = 0; tries < 2 && error != 0; tries++)
		if (!identify_once(atadev, command, &error))
			break; // the previous failure stands
	if (error != 0)
		return error;
	if ((error = ata_param_clean(atadev)) != 0)
		return error;
	const uint16_t *p = atadev->identify_data;
	if (bootverbose)
		printf("ata%d-%s: pio=%s wdma=%s udma=%s cable=%s wire\n", ch->unit,
		       atadev->unit == ATA_MASTER ? "master" : "slave", ata_mode2str(ata_pmode(p)),
		       ata_mode2str(ata_wmode(p)), ata_mode2str(ata_umode(p)),
		       (p[93] & 0x2000) ? "80" : "40");
	if (init) {
		char buf[64];
		const char *id = (const char *)p;
		snprintf(buf, sizeof(buf), "%.40s/%.8s", id + ATA_ID_MODEL, id + ATA_ID_REVISION);
		device_set_desc_copy(atadev->dev, buf);
		atadev->mode = ata_dma_wish(ch, atadev);
	}
	return 0;
}

namespace {

struct ata_device *new_device(int unit)
{
	auto *d = (struct ata_device *)malloc(sizeof(struct ata_device), M_ATA, M_NOWAIT | M_ZERO);
	if (d != nullptr)
		d->unit = unit;
	return d;
}

int child_unit(struct ata_channel *ch, int present, int own)
{
	if (this_re != nullptr && this_re->ata_remap != nullptr)
		return this_re->ata_remap(ch->devices & present, ch->unit);
	return (ch->devices & present) ? own : -1;
}

void identify_child(struct ata_device *d)
{
	if (d == nullptr || d->dev == nullptr)
		return;
	if (ata_getparam(d, 1) != 0) {
		device_t child = d->dev;
		device_set_softc(child, nullptr);
		device_delete_child(device_get_parent(child), child);
		free(d, M_ATA);
	}
}

} // namespace

extern "C" int ata_identify(device_t dev)
{
	struct ata_channel *ch = chan(dev);
	struct ata_device *master = nullptr, *slave = nullptr;
	if (ch->devices & (ATA_ATA_MASTER | ATA_ATAPI_MASTER)) {
		if ((master = new_device(ATA_MASTER)) == nullptr) {
			device_printf(dev, "out of memory\n");
			return ENOMEM;
		}
	}
	if (ch->devices & (ATA_ATA_SLAVE | ATA_ATAPI_SLAVE)) {
		if ((slave = new_device(ATA_SLAVE)) == nullptr) {
			free(master, M_ATA);
			device_printf(dev, "out of memory\n");
			return ENOMEM;
		}
	}
	// a record whose child could not be added is freed with it
	if (master != nullptr &&
	    !ata_add_child(dev, master, child_unit(ch, ATA_ATA_MASTER, 2 * ch->unit)))
		master = nullptr;
	if (slave != nullptr &&
	    !ata_add_child(dev, slave, child_unit(ch, ATA_ATA_SLAVE, 2 * ch->unit + 1)))
		slave = nullptr;
	identify_child(slave);
	identify_child(master);
	bus_generic_probe(dev);
	bus_generic_attach(dev);
	return 0;
}

extern "C" int ata_taskfile_registers(device_t dev, struct resource *io, int ctl_offset)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	int rid = 1;
	struct resource *ctlio =
	    bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
	if (ctlio == nullptr) {
		bus_release_resource(dev, SYS_RES_IOPORT, 0, io);
		return ENXIO;
	}
	for (int i = ATA_DATA; i <= ATA_COMMAND; i++) {
		ch->regs[i].res = io;
		ch->regs[i].offset = i;
	}
	ch->regs[ATA_CONTROL].res = ctlio;
	ch->regs[ATA_CONTROL].offset = ctl_offset;
	ch->regs[ATA_IDX_ADDR].res = io;
	ata_default_registers(dev);
	return 0;
}
