#pragma once
// The control-request helpers the partitioning classes use, weak so the
// partition-table fuzzer can link the classes without the control device
// (there they resolve to null and no request reaches a ctlreq method).

#include "geom/geom.h"

__BEGIN_DECLS
int gctl_error(struct gctl_req *req, const char *fmt, ...) __attribute__((weak));
void *gctl_get_param(struct gctl_req *req, const char *param, int *len)
    __attribute__((weak));
void *gctl_get_paraml(struct gctl_req *req, const char *param, int len)
    __attribute__((weak));
void gctl_set_param(struct gctl_req *req, const char *param, void const *ptr, int len)
    __attribute__((weak));
struct g_geom *gctl_get_geom(struct gctl_req *req, struct g_class *mpr, char const *arg)
    __attribute__((weak));
__END_DECLS
