// Helpers the routing daemons share: the routing socket, waiting for a
// message, printing an object, numbers and addresses.
#pragma once

#include <stdint.h>

#include "rtcfg_codec.h"

// Whether o is a next hop whose messages list its members (flood,
// sample, service): a client mirrors them first.
int rc_lists_members(const struct rc_obj *o);

#define RC_MSG_MAX 65536

// A routing socket (protocol family 17) with the daemon's permissions.
int rc_socket(void);
// The same of protocol af (a family's socket: the owner of its resolve
// routes).
int rc_socket_af(int af);
// Waits up to ms milliseconds for one message; its length, or -1.
int rc_recv(int s, uint8_t *buf, int len, int ms);
// One line naming the object: "device qvt0 index 3", "route 10.0.0.0/8 table 0".
void rc_describe(const struct rc_obj *o, char *out, int size);
// "a.b.c.d" or "a.b.c.d/len" into addr; the number of address bytes, or -1.
int rc_parse_inet(const char *s, uint8_t addr[4], int *plen);
// A number in any base strtoul takes; -1 when s is not one.
long rc_number(const char *s);
// Every byte of buf as hex after the prefix, 96 bytes a line; lines
// before the last have "+ " after the prefix, the last " ".
void rc_hexline(int fd, const char *prefix, const uint8_t *buf, int len);
// Envelope message type (0x5011/0x5022 magic) or the legacy type byte.
int rc_msg_type(const uint8_t *buf, int len);
