// SATA links: the PHY reset through SControl, the wait for a device, the
// hot-plug events handed to the thread task queue, and the SATA setmode.

#include "dev/ata/ata-pci.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"

namespace {

// The low twelve bits hold three SStatus fields: power state, speed and detection. 0x123 reads as
// active, second speed, device present with the PHY up. A sleeping link or one still negotiating
// does not match.
bool link_up(uint32_t sstatus)
{
	uint32_t det = sstatus & 0xfff;
	return det == 0x113 || det == 0x123;
}

uint32_t scr_in(struct ata_channel *ch, int reg)
{
	return ATA_IDX_INL(ch, reg);
}

void scr_out(struct ata_channel *ch, int reg, uint32_t v)
{
	ATA_IDX_OUTL(ch, reg, v);
}

// Writes SControl until its detection field reads `det` (ten tries).
bool scontrol_settles(struct ata_channel *ch, uint32_t value, uint32_t det)
{
	for (int i = 0; i < 10; i++) {
		scr_out(ch, ATA_SCONTROL, value);
		ata_udelay(100);
		if ((scr_in(ch, ATA_SCONTROL) & 0xf) == det)
			return true;
	}
	return false;
}

// A detection field already at 0 means the PHY is not held in reset, so only the wait for the
// device is left. Otherwise the reset is asserted and released, up to ten times.
int phy_sequence(struct ata_channel *ch)
{
	if ((scr_in(ch, ATA_SCONTROL) & 0xf) == 0)
		return ata_sata_connect(ch);
	for (int pass = 0; pass < 10; pass++) {
		// The result is dropped on purpose: the release below is tried in any case, and its
		// failure starts another pass.
		scontrol_settles(ch, 0x1, 0x1);
		ata_udelay(5000);
		// Detection 0 ends the reset, and the 3 in bits 8 to 11 forbids the link's low-power
		// states, which link_up would not accept.
		if (scontrol_settles(ch, 0x300, 0x0))
			return ata_sata_connect(ch);
	}
	return 0;
}

} // namespace

// Task record of a hot-plug event.
struct ata_connect_task {
	struct task task;
	device_t dev;
	int action;
};
static_assert(sizeof(struct ata_connect_task) == 24);
enum { ATA_C_ATTACH = 1, ATA_C_DETACH = 2 };

extern "C" void ata_sata_phy_event(void *context, int pending);

// Polls every 10 ms up to 100 times, so an empty port costs about one second before 0 is returned.
extern "C" int ata_sata_connect(struct ata_channel *ch)
{
	uint32_t status = 0;
	for (int timeout = 0; timeout < 100; timeout++) {
		status = scr_in(ch, ATA_SSTATUS);
		if (link_up(status)) {
			if (bootverbose)
				device_printf(ch->dev, "SATA connect time=%dms\n", timeout * 10);
			// SError bits clear when written back as ones. Without this, the change bits raised by
			// the link coming up would look like a fresh hot-plug to ata_sata_phy_check_events.
			scr_out(ch, ATA_SERROR, scr_in(ch, ATA_SERROR));
			return 1;
		}
		ata_udelay(10000);
	}
	if (bootverbose)
		device_printf(ch->dev, "SATA connect status=%08x\n", status);
	return 0;
}

extern "C" int ata_sata_phy_reset(device_t dev)
{
	return phy_sequence((struct ata_channel *)device_get_softc(dev));
}

extern "C" void ata_sata_phy_enable(struct ata_channel *ch)
{
	(void)phy_sequence(ch);
}

// Queues a connect or disconnect on the thread task queue; a failed
// allocation drops the event.
extern "C" void ata_sata_queue_event(device_t dev, int connect)
{
	auto *tp = (struct ata_connect_task *)malloc(sizeof(struct ata_connect_task), M_ATA,
						     M_NOWAIT | M_ZERO);
	if (tp == nullptr)
		return;
	if (bootverbose)
		device_printf(dev, connect ? "CONNECT requested\n" : "DISCONNECT requested\n");
	tp->action = connect ? ATA_C_ATTACH : ATA_C_DETACH;
	tp->dev = dev;
	TASK_INIT(&tp->task, 0, ata_sata_phy_event, tp);
	// The handler may run at once and frees the record, so the fields are filled in before this
	// call and tp is not used after it.
	taskqueue_enqueue(taskqueue_thread, &tp->task);
}

extern "C" void ata_sata_phy_check_events(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	uint32_t error = scr_in(ch, ATA_SERROR);
	// Acknowledged before SStatus is read, so a change that comes later raises its bit again.
	scr_out(ch, ATA_SERROR, error);
	if (error == 0)
		return;
	uint32_t status = scr_in(ch, ATA_SSTATUS);
	if (error & 0x10000)
		ata_sata_queue_event(dev, link_up(status));
}

extern "C" void ata_sata_phy_event(void *context, int)
{
	auto *tp = (struct ata_connect_task *)context;
	auto *ch = (struct ata_channel *)device_get_softc(tp->dev);
	mtx_lock(&Giant);
	if (tp->action == ATA_C_ATTACH) {
		if (bootverbose)
			device_printf(tp->dev, "CONNECTED\n");
		ATA_RESET(tp->dev);
		ata_identify(tp->dev);
	} else {
		device_t *children;
		int nchildren;
		if (!device_get_children(tp->dev, &children, &nchildren)) {
			for (int i = 0; i < nchildren; i++)
				if (children[i] != nullptr)
					device_delete_child(tp->dev, children[i]);
			// device_get_children allocates the array and the caller has to free it.
			free(children, M_TEMP);
		}
		mtx_lock(&ch->state_lock);
		ch->state = ATA_STATE_IDLE;
		mtx_unlock(&ch->state_lock);
		if (bootverbose)
			device_printf(tp->dev, "DISCONNECTED\n");
	}
	mtx_unlock(&Giant);
	free(tp, M_ATA);
}

namespace {

int set_features(device_t dev, int mode)
{
	if (ata_controlcmd == nullptr)
		return ENXIO;
	return ata_controlcmd(dev, 0xef, 0x03, 0, (uint16_t)mode);
}

} // namespace

extern "C" void ata_sata_setmode(device_t dev, int mode)
{
	auto *atadev = (struct ata_device *)device_get_softc(dev);
	auto *ch = (struct ata_channel *)device_get_softc(device_get_parent(dev));
	uint16_t caps = atadev->identify_data[76];
	if (caps == 0 || caps == 0xffff) { // a parallel disk behind a bridge
		mode = ata_limit_mode(dev, mode, ATA_UDMA5);
		if (set_features(dev, mode) == 0)
			atadev->mode = mode;
		return;
	}
	mode = ata_limit_mode(dev, mode, ATA_UDMA6);
	(void)set_features(dev, mode);
	// The recorded mode is the link speed, not the transfer mode just sent. Without a mapped
	// SStatus register it falls to ATA_SA150.
	bool gen2 = ch->regs[ATA_SSTATUS].res != nullptr &&
		    (scr_in(ch, ATA_SSTATUS) & 0xfff) == 0x123;
	atadev->mode = gen2 ? ATA_SA300 : ATA_SA150;
}
