// Debugger entry state. The debugger back ends arrive later; the state
// that printing and panics consult lives here already.

#include "sys/systm.h"

extern "C" {
int kdb_active;  // non-zero while the debugger runs
}
