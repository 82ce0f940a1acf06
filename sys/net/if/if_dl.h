#pragma once
// Link-level socket address. The head is 12 bytes; the data area holds the
// name, address and selector bytes and, by sdl_info_type, the trailing
// link-level information of the address's encapsulation.

#include "sys/types.h"

struct sockaddr_dl {
	uint8_t sdl_len;       // total length, head included
	uint8_t sdl_family;    // AF_LINK
	uint8_t sdl_info_type; // kind of trailing information, 0 for none
	uint8_t sdl_spare;
	uint32_t sdl_index;    // logical-interface index, null index when unbound
	uint8_t sdl_type;      // IANA ifType
	uint8_t sdl_nlen;      // name length
	uint8_t sdl_alen;      // address length
	uint8_t sdl_slen;      // selector length
	char sdl_data[48];     // minimum work area; actual size is sdl_len - 12
};
static_assert(sizeof(struct sockaddr_dl) == 60);
static_assert(__builtin_offsetof(struct sockaddr_dl, sdl_index) == 4);
static_assert(__builtin_offsetof(struct sockaddr_dl, sdl_type) == 8);
static_assert(__builtin_offsetof(struct sockaddr_dl, sdl_data) == 12);

#define SDL_HDR_LEN 12
#define IFT_ETHER 0x06
#define IFT_L2VLAN 0x87
