#pragma once
// Keeps the mass-storage driver off QEMU's storage device while a case
// drives it over raw pipes of its own: the driver is taken from "uhub"
// (its devices detach) and given back when the case ends (they attach
// again and their buses are scanned).

#include "dev/usb/umass.h"
#include "sys/bus.h"
#include "sys/lock.h"
#include "sys/mutex.h"

struct umass_away {
	devclass_t dc = nullptr;
	bool removed = false;
	umass_away()
	{
		mtx_lock(&Giant);
		dc = devclass_find("uhub");
		removed = dc != nullptr && devclass_delete_driver(dc, &umass_driver) == 0;
		mtx_unlock(&Giant);
	}
	~umass_away()
	{
		if (!removed)
			return;
		mtx_lock(&Giant);
		devclass_add_driver(dc, &umass_driver);
		mtx_unlock(&Giant);
	}
	umass_away(const umass_away &) = delete;
	umass_away &operator=(const umass_away &) = delete;
};
