#pragma once
// The software interrupts host tests have added.

#include <string>
#include <vector>

#include "sys/interrupt.h"

namespace fake {
struct swi_rec {
	std::string name;
	driver_intr_t *handler;
	void *arg;
	int pri, flags;
	bool live;
};
extern std::vector<swi_rec> swis;
extern int swi_scheduled;
} // namespace fake
