// Storage of the card and socket-power interfaces' descriptors.

#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"

CARD_IF_METHODS(KOBJ_IF_DEFINE_ONE)
POWER_IF_METHODS(KOBJ_IF_DEFINE_ONE)
