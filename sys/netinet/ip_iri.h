#pragma once
// Internal routing addresses and TTP over IP.

#include "sys/types.h"

struct mbuf;

__BEGIN_DECLS
uint32_t get_iri_ipv4_local_addr(uint16_t table);
uint32_t get_iri_ipv4_chassis_server(uint16_t table);
int iri_ipv4_addr_is_local(uint32_t addr, struct mbuf *m, uint16_t table);
int iri_ipv4_addr_is_local_default(uint32_t addr, struct mbuf *m, uint16_t table);
int ip_ttp_output(struct mbuf *m, uint32_t dst, uint16_t table);
void ip_ttp_input(struct mbuf *m, int off);
int yad_add_update_tag_ttp_proto(struct mbuf *m, uint8_t proto);
__END_DECLS
