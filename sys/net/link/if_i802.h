#pragma once
// 802 address filters: the destination MAC addresses and prefixes a
// device's hardware must accept, reference counted. Entries are kept in
// prefix-length then address order; an entry needs programming into the
// hardware when no shorter stored prefix covers it.

#include "sys/types.h"

#define I802_MAXLEN 48
#define I802E_BROADCAST 0x01
#define I802E_GROUP 0x02
#define I802E_SA 0x04
#define I802E_DRIVER 0x10
#define I802E_DEVADDR 0x20
#define I802E_EXCL (0x04 | 0x20 | 0x40 | 0x80)
#define I802M_ALLUNICAST 0x1
#define I802M_ALLGROUP 0x2
#define I802M_UPREFIX 0x4

struct i802_entry {
	struct i802_entry *ie_next;
	uint16_t ie_refcnt;
	int16_t ie_hwidx;
	uint8_t ie_flags;
	uint8_t ie_plen;
	uint8_t ie_plen_bytes;
	uint8_t ie_pmask;
	uint8_t ie_addr[6];
	void *ie_substruct;
};

struct i802_filter {
	struct i802_entry *if_root;
	void (*if_subs_update)(struct i802_entry *old_e, struct i802_entry *new_e);
	uint16_t if_ucast_count;
	uint16_t if_uprefix_count;
	uint16_t if_gcast_count;
	uint16_t if_gprefix_count;
	uint16_t if_devaddr_count;
	uint16_t if_mode;
};

__BEGIN_DECLS
int i802_filter_init(struct i802_filter *f, const uint8_t *devaddr, int how);
int i802_filter_add(struct i802_filter *f, int plen, const uint8_t *addr, uint8_t excl,
		    int how, int *program, struct i802_entry **out, int *index);
int i802_filter_remove(struct i802_filter *f, int plen, const uint8_t *addr, uint8_t excl,
		       int *program, int *hwidx, void **substruct);
void i802_filter_free(struct i802_filter *f);
// Copies an entry's fields to another place (its list link stays) and lets
// the filter's hook repoint the driver's substructure.
void i802_filter_copy(struct i802_filter *f, const struct i802_entry *e, struct i802_entry *dst);
void i802_filter_update_substruct(struct i802_entry *old_e, struct i802_entry *new_e);
void i802_filter_set_subs_update(struct i802_filter *f,
				 void (*fn)(struct i802_entry *, struct i802_entry *));
// Visits the entries in order; a non-zero result of fn ends the walk.
int i802_filter_walk(struct i802_filter *f, int (*fn)(struct i802_entry *, void *), void *arg);
// The shortest stored prefix that covers addr (a 48-bit match), or NULL.
struct i802_entry *i802_filter_match(struct i802_filter *f, const uint8_t *addr);

// Per-unit filters: a device whose units filter apart (device kernel flag
// 0x08, or port type 116 on platforms that say so; never port type 80,
// whose list is the unit type's) gives each unit its own filter on the
// device address.
struct ifd;
struct ifl;
int i802_ifl_filter_wanted(const struct ifd *ifd);
int i802_ifl_filter_attach(struct ifd *ifd, struct ifl *ifl);
void i802_ifl_filter_detach(struct ifl *ifl);
__END_DECLS
