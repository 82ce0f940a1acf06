// The classic interface ioctls (group 'i') on any socket: the interface
// list and read-only flags and addresses, answered from the device and
// unit hierarchy.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/types.h"

#define IFREQ_NAMELEN 60
#define IFREQ_SIZE 76

// 76 bytes: the full name ("dev" or "dev.unit") and an address or flags.
struct ifreq {
	char ifr_name[IFREQ_NAMELEN];
	union {
		uint8_t ifru_addr[16];       // socket-address form
		int16_t ifru_flags;
	} ifr_ifru;
};
static_assert(sizeof(struct ifreq) == IFREQ_SIZE);

struct ifconf {
	int32_t ifc_len;
	caddr_t ifc_buf;
};
static_assert(sizeof(void *) != 4 || sizeof(struct ifconf) == 8);

#define OSIOCGIFCONF 0xc0086914u
#define SIOCGIFCONF 0xc0086924u
#define SIOCGIFFLAGS 0xc04c6911u

struct socket;
struct thread;

extern "C" {
int ifioctl(struct socket *so, u_long cmd, caddr_t data, struct thread *td);
int ifconf(struct socket *so, u_long cmd, caddr_t data);
int cmd_is_osiocgifconf(u_long cmd, int compat32);
int copyout_ifreq_compat(const void *rec, void *uaddr);
}
