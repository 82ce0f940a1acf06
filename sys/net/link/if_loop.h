/*
 * Declares the loopback device, its mutex and the attach, configuration, input and header entry
 * points around them, and fixes the layout of the device request record.
 */
#pragma once
// The loopback device and its configuration operations.

#include "net/if/if_var.h"
#include "sys/module.h"
#include "sys/mutex.h"

// A device request of the loopback device.
struct loop_ifd_req {
	uint8_t lr_pad0[20];
	uint32_t lr_word20;     // non-zero: refused
	uint32_t lr_flags;      // 24
	uint8_t lr_pad1[4];
	uint32_t lr_value32;    // 32
};
// These asserts stop the build if a field moves: 20 bytes of padding and lr_word20 put lr_flags at
// 24, then 4 more padding bytes put lr_value32 at 32.
static_assert(offsetof(struct loop_ifd_req, lr_flags) == 24);
static_assert(offsetof(struct loop_ifd_req, lr_value32) == 32);

__BEGIN_DECLS
extern ifd_t lodev;
extern struct mtx lo_mtx;
int loop_attach(void);
int if_loop_modevent(module_t mod, int event, void *data);
int loop_ifdconfig(ifd_t *ifd, int op, void *msg);
int loop_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, void *msg, ifl_t **out);
int loop_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *extra);
int sysctl_ifdata(struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req);
void lsi_input(struct mbuf *m);
int lt_ifl_l2hdr_compute(ifl_t *ifl, void *unused, const uint8_t *hdr, int len, uint8_t *buf);
__END_DECLS
