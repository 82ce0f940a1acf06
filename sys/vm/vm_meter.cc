// The system's virtual-memory statistics record. The page counts are kept
// by the VM system as it arrives; until then they stay zero.

#include "sys/vmmeter.h"

extern "C" {
struct vmmeter cnt;
}
