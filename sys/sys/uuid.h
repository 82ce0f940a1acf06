#pragma once
// UUIDs: the in-memory record, its text form and its little- and
// big-endian encodings, and the generator behind uuidgen.

#include "sys/types.h"

#define _UUID_NODE_LEN 6

struct uuid {
	uint32_t time_low;
	uint16_t time_mid;
	uint16_t time_hi_and_version;
	uint8_t clock_seq_hi_and_reserved;
	uint8_t clock_seq_low;
	uint8_t node[_UUID_NODE_LEN];
};
static_assert(sizeof(struct uuid) == 16);

// Bytes of the text form with its NUL.
#define UUID_TEXT_SIZE 37

// Most UUIDs one uuidgen call hands out.
#define UUIDGEN_MAX 2048

struct sbuf;
struct thread;

struct uuidgen_args {
	struct uuid *store;
	int count;
};

__BEGIN_DECLS
int snprintf_uuid(char *buf, size_t sz, const struct uuid *uuid);
int sbuf_printf_uuid(struct sbuf *sb, const struct uuid *uuid);
int printf_uuid(const struct uuid *uuid);
void le_uuid_enc(void *buf, const struct uuid *uuid);
void le_uuid_dec(void const *buf, struct uuid *uuid);
void be_uuid_enc(void *buf, const struct uuid *uuid);
void be_uuid_dec(void const *buf, struct uuid *uuid);
// Fills count records (1 to UUIDGEN_MAX) in kernel memory; the system call
// copies them out.
int kern_uuidgen(struct uuid *store, int count);
int uuidgen(struct thread *td, void *uap);
__END_DECLS
