#pragma once
// The platform stand-in's device type "qvt": devices, units and families
// that requests create, change and delete.

#include "net/if/if_var.h"

#define QVT_IFDEV_PREFIX "qvt"

__BEGIN_DECLS
int qvt_ifdev_add(int zero, int one, int namelen, const char *name, void *msg, ifd_t **out);
int qvt_ifdconfig(ifd_t *ifd, int op, void *msg);
int qvt_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, void *msg, ifl_t **out);
int qvt_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *extra);
// Start-up registers the type; the host tests register and remove it.
void qvt_ifdev_register(void);
void qvt_ifdev_unregister(void);
__END_DECLS
