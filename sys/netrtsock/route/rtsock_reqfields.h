#pragma once
// What the route, route-table and name-table request handlers take from a
// decoded message before they hand it on: the route's member-list check
// and the names and parameter words, read so that a short or overlong
// field never turns into a wrong length.

#include "idl/idl_gen.h"

// The longest name a name-table entry keeps, its NUL included.
constexpr uint32_t NTBL_NAME_MAX = 254;
// A route-table name's length is an 8-bit count where it is looked up.
constexpr uint32_t RTB_NAME_MAX = 255;
// Table parameter words a request applies.
constexpr uint32_t RTB_PARAM_WORDS = 4;

extern "C" {
// A route request of information kind 3: with a nonzero total and a
// nonzero first record size, the total must count the records of that
// size; then the total and every size become 156. 0 or 22.
int rt_nhlist_info_fixup(rt_msg *msg);

// The entry name of a name-table request: none (*name null, *len 0) when
// the field is empty, else the characters before the closing NUL. 22 for
// a name longer than 254 bytes or one that does not end in NUL.
int ntbl_msg_name(const ntbl_msg *msg, const char **name, uint8_t *len);

// The table name of a route-table request with its byte count. 22 when
// the count does not fit the 8-bit length it is looked up by.
int rtb_msg_name(const rtb_msg *msg, const uint8_t **name, uint8_t *len);

// The acknowledgement a route or next-hop request asks for with header
// flag 0x02: marks the control block as expecting one, unless the
// acknowledgement layer has no room (ENOENT). 0 otherwise.
int rts_req_ack_mark(struct routecb *rtcb, uint8_t flags);

// The four parameter words of a route-table request; words the request
// does not carry count as 0.
void rtb_msg_param_words(const rtb_msg *msg, uint32_t words[RTB_PARAM_WORDS]);
}
