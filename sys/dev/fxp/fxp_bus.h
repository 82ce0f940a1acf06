#pragma once
// The bus-space and bus-DMA interface the driver is written against.

#include "i386/include/bus.h"
