#pragma once
// Socket addresses in messages. A message carries an address as a
// sockaddr_idl: the coded union sockaddr_idl_int plus a pointer to the
// kernel sockaddr it stands for. Builders point sa at a kernel address and
// the encoders convert it; decoders rebuild a kernel address through the
// caller's allocator and point sa at it.

#include "idl/idl_gen.h" // struct sockaddr_idl, from idl_sockaddr_holder.h
#include "net/if/if_dl.h"
#include "sys/socket.h"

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

// The holder codecs (tlv_/idr_ encode, decode, release of sockaddr_idl)
// are declared with the generated ones.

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
