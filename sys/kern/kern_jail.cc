// Jails. Prisons are created by the jail system call, which arrives with
// the process subsystem; the settings every jailed credential obeys are
// here already.

#include "sys/jail.h"

extern "C" {
int jail_set_hostname_allowed = 1; // jailed root may set its host name
}
