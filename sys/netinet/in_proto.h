#pragma once
// The internet domain and its protocol switch.

#include "sys/types.h"

struct protosw;
struct domain;

#define INETSW_COUNT 17
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_TTP 84
#define IPPROTO_RAW 255

__BEGIN_DECLS
extern struct protosw inetsw[INETSW_COUNT];
extern struct domain inetdomain;
void ip_init(void);
void in_proto_fixup(void);
void ip_protox_init(void);
__END_DECLS
