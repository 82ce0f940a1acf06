// Storage of the SMBus method descriptors.
#include "dev/ctlboard/smbus_if.h"

SMBUS_IF_METHODS(KOBJ_IF_DEFINE_ONE)
