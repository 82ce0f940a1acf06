#pragma once
// Protocol domains (families) and their registration.

#include "sys/types.h"

struct mbuf;
struct protosw;
struct mtx;

struct domain {
	int dom_family;
	const char *dom_name;
	void (*dom_init)(void);
	int (*dom_externalize)(struct mbuf *rights, struct mbuf **control);
	void (*dom_dispose)(struct mbuf *m);
	struct protosw *dom_protosw, *dom_protoswNPROTOSW;
	struct domain *dom_next;
	int (*dom_rtattach)(void **head, int off);
	int dom_rtoffset;     // bit offset of the key in a route sockaddr
	int dom_maxrtkey;     // largest route key, bytes
};

__BEGIN_DECLS
extern struct domain *domains;
extern int domain_init_status;   // 0 before domaininit, 1 after, 2 finalized
extern struct mtx dom_mtx;
extern struct uma_zone *socket_zone;
extern int maxsockets;
void domaininit(void *dummy);
void domainfinalize(void *dummy);
void net_add_domain(void *domain);
void net_init_domain(struct domain *dp);
void pffasttimo(void *arg);
void pfslowtimo(void *arg);
void socket_zone_change(void *tag);
__END_DECLS

// Registers a domain at the socket-domain stage.
#define DOMAIN_SET(name)                                                       \
	SYSINIT(domain_##name, SI_SUB_PROTO_DOMAIN, SI_ORDER_THIRD, net_add_domain, \
		&name##domain)
