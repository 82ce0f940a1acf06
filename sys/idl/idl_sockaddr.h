#pragma once
// Socket addresses in messages. A message carries an address as a
// sockaddr_idl: the coded union sockaddr_idl_int plus a pointer to the
// kernel sockaddr it stands for. Builders point sa at a kernel address and
// the encoders convert it; decoders rebuild a kernel address through the
// caller's allocator and point sa at it.

#include "idl/idl_gen.h"
#include "net/if_dl.h"
#include "sys/socket.h"

struct sockaddr_idl {
	struct sockaddr_idl_int value;
	struct sockaddr *sa;
};
static_assert(sizeof(struct sockaddr_idl) == 36);
static_assert(__builtin_offsetof(struct sockaddr_idl, sa) == 32);
// A holder's presence map is the union's.
typedef struct sockaddr_idl_int_map sockaddr_idl_map;
static_assert(sizeof(sockaddr_idl_map) == 16);

#define SOCKADDR_IDL_GEN 0u // idl_sockaddr_gen arm
#define SOCKADDR_IDL_DL 1u  // idl_sockaddr_dl arm

// Scratch the encoders convert a link-level address into: one call's
// worth, handed out in pieces rounded up to 4 bytes.
#define SDL_SCRATCH_SIZE 1024
struct sdl_cursor {
	uint8_t *base;
	uint32_t off;
	uint32_t size;
};

extern "C" {

uint32_t tlv_encode_sockaddr_idl_0(const struct sockaddr_idl *obj,
    const sockaddr_idl_map *map, uint8_t *buf, uint32_t buflen);
int32_t tlv_decode_sockaddr_idl_0(struct sockaddr_idl *obj, sockaddr_idl_map *map,
    const uint8_t *buf, uint32_t len, idl_alloc_fn alloc, void *arg);
void tlv_release_sockaddr_idl_0(struct sockaddr_idl *obj, sockaddr_idl_map *map,
    idl_free_fn fr, void *arg);
uint32_t idr_encode_sockaddr_idl_0(const struct sockaddr_idl *obj, uint8_t *buf,
    uint32_t buflen);
int32_t idr_decode_sockaddr_idl_0(struct sockaddr_idl *obj, const uint8_t *buf,
    uint32_t len, idl_alloc_fn alloc, void *arg);
void idr_release_sockaddr_idl_0(struct sockaddr_idl *obj, idl_free_fn fr, void *arg);

// Kernel link-level address to message form; the data and the items live
// in the cursor's scratch.
void sdl2idl(const struct sockaddr_dl *sdl, struct idl_sockaddr_dl *out,
    struct sdl_cursor *cur);
// Message form to kernel address: the kernel form's length, or -1 when
// the message form has no kernel form (longer than the length byte can
// say, or items that would land outside it). With a null destination it
// only computes the length; a destination must hold that many bytes.
int32_t idl2sdl(const struct idl_sockaddr_dl *in, struct sockaddr_dl *dst);

}
