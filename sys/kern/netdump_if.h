#pragma once
// The network-dump interface: a loadable driver sends and receives dump
// data through it. Nothing in the kernel implements it; both defaults
// answer ENXIO.

#include "sys/kobj.h"

#define NETDUMP_IF_METHODS(M)                                                  \
	M(int, NETDUMP_SEND, netdump_send,                                     \
	  (kobj_t obj, const void *data, size_t len), (obj, data, len),        \
	  default_send)                                                        \
	M(int, NETDUMP_RECV, netdump_recv, (kobj_t obj, void *data, size_t len), \
	  (obj, data, len), default_recv)

__BEGIN_DECLS
int default_send(kobj_t obj, const void *data, size_t len);
int default_recv(kobj_t obj, void *data, size_t len);
__END_DECLS

NETDUMP_IF_METHODS(KOBJ_IF_DECL_ONE)
