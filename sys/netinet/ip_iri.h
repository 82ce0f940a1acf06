#pragma once
// Internal routing addresses and TTP over IP.

#include "sys/types.h"

struct mbuf;

__BEGIN_DECLS
// TNP's own addresses in IPv4 form, installed by TNP's start-up: the
// answer when the platform has no hook of its own.
extern uint32_t (*tnp_local_addr_to_ipv4_callback)(void);
extern uint32_t (*tnp_chassis_server_to_ipv4_callback)(void);
uint32_t get_iri_ipv4_local_addr(uint16_t table);
uint32_t get_iri_ipv4_chassis_server(uint16_t table);
int iri_ipv4_addr_is_local(uint32_t addr, struct mbuf *m, uint16_t table);
int iri_ipv4_addr_is_local_default(uint32_t addr, struct mbuf *m, uint16_t table);
int ip_ttp_output(struct mbuf *m, uint32_t dst, uint16_t table);
void ip_ttp_input(struct mbuf *m, int off);
int yad_add_update_tag_ttp_proto(struct mbuf *m, uint8_t proto);
// The services platform's forwarding-engine tag handlers (the records of
// type-36 tags, 40 bytes).
struct m_tag;
extern int yad_parse_cmsg_debug, ip_l3_offset_calc_debug;
struct m_tag *yad_add_update_pfe_tag(struct mbuf *m, void *rtb, void *rt, int flags, void *pcb,
				     int family);
void yad_route_update_pfe_tag(void *nh, struct m_tag *tag);
// check: the sender's packet is a control-protocol one (ip_pfe_ctl_proto);
// flags: its IPv4 output flags.
int yad_parse_cmsg_to_pfe_tag(void *cmsg, struct mbuf *control, struct mbuf *m, int check,
			      int flags);
// RSVP, ICMP, or UDP to port 3503 (dport in host order; 0 when unknown).
int ip_pfe_ctl_proto(int proto, int dport);
void yad_add_update_pfe_tag_in_ip_frag(struct mbuf *m, int l2len, int family, void *rec);
__END_DECLS
