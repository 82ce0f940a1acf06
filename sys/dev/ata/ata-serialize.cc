// Channel serialisation for controllers whose channels share one task
// file: one channel at a time holds the controller, a channel refused is
// restarted when the holder lets go.

#include "dev/ata/ata-pci.h"

#include "sys/systm.h"

namespace {

struct serialize {
	struct mtx lock;
	int locked_ch;	// holder, -1 none
	int restart_ch; // waiting, -1 none
};

// The records by controller. Not in the controller's instance variables:
// those belong to its bus (the PCI bus keeps its own record there).
constexpr int kControllers = 16;
struct {
	device_t ctlr;
	struct serialize *rec;
} records[kControllers];

// The first call comes from a channel's attach, in thread context.
struct serialize *record_of(device_t ctlr)
{
	for (auto &r : records)
		if (r.ctlr == ctlr)
			return r.rec;
	auto *rec = (struct serialize *)malloc(sizeof(struct serialize), M_TEMP, M_NOWAIT | M_ZERO);
	if (rec == nullptr)
		return nullptr;
	mtx_init(&rec->lock, "ATA serialize lock", nullptr, MTX_DEF);
	rec->locked_ch = rec->restart_ch = -1;
	for (auto &r : records) {
		if (r.ctlr == nullptr) {
			r.rec = rec;
			r.ctlr = ctlr;
			return rec;
		}
	}
	mtx_destroy(&rec->lock);
	free(rec, M_TEMP);
	return nullptr;
}

} // namespace

extern "C" int ata_serialize(device_t dev, int flags)
{
	device_t parent = device_get_parent(dev);
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(parent);
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	struct serialize *rec = record_of(parent);
	if (rec == nullptr)
		panic("ata_serialize: no record for %s", device_get_nameunit(parent));
	mtx_lock(&rec->lock);
	switch (flags) {
	case ATA_LOCK_TAKE:
		if (rec->locked_ch == -1)
			rec->locked_ch = ch->unit;
		if (rec->locked_ch != ch->unit)
			rec->restart_ch = ch->unit;
		break;
	case ATA_LOCK_RELEASE:
		if (rec->locked_ch != ch->unit)
			break;
		rec->locked_ch = -1;
		if (rec->restart_ch != -1 && rec->restart_ch < 8 &&
		    ctlr->interrupt[rec->restart_ch].argument != nullptr) {
			auto *waiting = (struct ata_channel *)ctlr->interrupt[rec->restart_ch].argument;
			rec->restart_ch = -1;
			mtx_unlock(&rec->lock);
			if (ata_start != nullptr)
				ata_start(waiting->dev);
			return -1;
		}
		break;
	default:
		break;
	}
	int res = rec->locked_ch;
	mtx_unlock(&rec->lock);
	return res;
}
