// Media lists of drivers with several media (speeds, duplex, link types):
// the supported media words, the selection, the two media ioctls and the
// nominal bit rate of a word. The list type is ifmedia_list because the
// routing socket's media element already owns the name ifmedia.

#pragma once

#include <stdint.h>

#include "net/if/if_var.h"

#define SIOCSIFMEDIA 0xc04c6937u
#define SIOCGIFMEDIA 0xc0546938u

struct ifmedia_entry {
	struct ifmedia_entry *ifm_next;
	struct ifmedia_entry **ifm_prevp;  // the pointer that points here
	uint32_t ifm_media;
	uint32_t ifm_data;
	void *ifm_aux;
};
static_assert(sizeof(void *) != 4 || sizeof(struct ifmedia_entry) == 20);

struct ifmediareq;
typedef int (*ifm_change_cb_t)(ifd_t *ifd);
typedef void (*ifm_stat_cb_t)(ifd_t *ifd, struct ifmediareq *req);

struct ifmedia_list {
	uint32_t ifm_mask;                 // bits selection ignores
	uint32_t ifm_media;                // the word last set through the ioctl
	struct ifmedia_entry *ifm_cur;
	struct ifmedia_entry *ifm_list;    // newest first
	ifm_change_cb_t ifm_change;
	ifm_stat_cb_t ifm_status;
};

// Set media: 76 bytes.
struct ifmedia_setreq {
	char ifr_name[60];
	uint32_t ifr_media;
	uint8_t ifr_pad[12];
};
static_assert(sizeof(struct ifmedia_setreq) == 76);

// Get media: 84 bytes on this machine.
struct ifmediareq {
	char ifm_name[60];
	uint32_t ifm_current;
	uint32_t ifm_mask;
	uint32_t ifm_status;
	uint32_t ifm_active;
	int32_t ifm_count;
	uint32_t *ifm_ulist;               // user address of the list array
};
static_assert(sizeof(void *) != 4 || sizeof(struct ifmediareq) == 84);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct ifmediareq, ifm_ulist) == 80);

extern "C" {
void ifmedia_init(struct ifmedia_list *ifm, uint32_t mask, ifm_change_cb_t change,
		  ifm_stat_cb_t status);
void ifmedia_add(struct ifmedia_list *ifm, uint32_t media, uint32_t data, void *aux);
void ifmedia_list_add(struct ifmedia_list *ifm, const struct ifmedia_entry *lp, int count);
void ifmedia_set(struct ifmedia_list *ifm, uint32_t media);
void ifmedia_removeall(struct ifmedia_list *ifm);
int ifmedia_ioctl(ifd_t *ifd, void *req, struct ifmedia_list *ifm, u_long cmd);
uint64_t ifmedia_baudrate(uint32_t media);
struct ifmedia_entry *ifmedia_match(struct ifmedia_list *ifm, uint32_t media, uint32_t mask);
}
