#pragma once
// The system zlib linked into the kernel: its stream record and the deflate
// entry points the kernel calls, as that library's interface defines them
// (flush values and results are the library's).

#include "sys/types.h"

typedef unsigned char Byte;
typedef unsigned int uInt;
typedef unsigned long uLong;
typedef void *voidpf;
typedef voidpf (*alloc_func)(voidpf opaque, uInt items, uInt size);
typedef void (*free_func)(voidpf opaque, voidpf address);

struct internal_state;

typedef struct z_stream_s {
	const Byte *next_in;           // next input byte
	uInt avail_in;                 // bytes available at next_in
	uLong total_in;                // input bytes read so far
	Byte *next_out;                // next output byte goes here
	uInt avail_out;                // room left at next_out
	uLong total_out;               // bytes output so far
	const char *msg;               // last error message, or null
	struct internal_state *state;  // the library's own
	alloc_func zalloc;             // allocates the internal state
	free_func zfree;               // frees it
	voidpf opaque;                 // passed to zalloc and zfree
	int data_type;
	uLong adler;
	uLong reserved;
} z_stream;
typedef z_stream *z_streamp;
static_assert(sizeof(z_stream) == 56);
static_assert(offsetof(z_stream, zalloc) == 32);

// Flush values of the linked library.
#define Z_NO_FLUSH 0
#define Z_PARTIAL_FLUSH 1
#define Z_SYNC_FLUSH 2
#define Z_FULL_FLUSH 3
#define Z_FINISH 4

#define Z_OK 0
#define Z_STREAM_END 1
#define Z_ERRNO (-1)
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR (-3)
#define Z_MEM_ERROR (-4)
#define Z_BUF_ERROR (-5)
#define Z_VERSION_ERROR (-6)

#define Z_DEFAULT_COMPRESSION (-1)
#define Z_DEFAULT_STRATEGY 0
#define Z_FILTERED 1
#define Z_HUFFMAN_ONLY 2
#define Z_DEFLATED 8
#define MAX_WBITS 15
#define DEF_MEM_LEVEL 8

__BEGIN_DECLS
int deflateInit2_(z_streamp strm, int level, int method, int windowBits,
		  int memLevel, int strategy, const char *version,
		  int stream_size);
int deflate(z_streamp strm, int flush);
int deflateEnd(z_streamp strm);
__END_DECLS
