#pragma once
// The holder of a socket address in a message: the coded union plus the
// kernel address it stands for. idl/idl_gen.h includes this once
// sockaddr_idl_int is complete, so that records can carry holders; code
// includes idl/idl_gen.h (or idl/idl_sockaddr.h), never this alone.

struct sockaddr;

struct sockaddr_idl {
	struct sockaddr_idl_int value;
	struct sockaddr *sa;
};
static_assert(sizeof(struct sockaddr_idl) == 36);
static_assert(__builtin_offsetof(struct sockaddr_idl, sa) == 32);
// A holder's presence map is the union's.
typedef struct sockaddr_idl_int_map sockaddr_idl_map;
static_assert(sizeof(sockaddr_idl_map) == 16);
