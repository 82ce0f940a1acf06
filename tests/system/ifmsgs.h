// The interface-message requests ifmsg_requests.py writes to
// /data/ifmsgs.bin, looked up by name and sent on a routing socket.
#pragma once

#include <stdint.h>

// The bytes of the request called name (its length in *len), or NULL
// with the case marked failed.
const unsigned char *req(const char *name, uint32_t *len);
// Writes the request: 0 or the errno the socket answered.
int send_req(int s, const char *name);
// A routing socket with the rights the requests need.
int route_socket(void);
