#pragma once
// Writing gzip files (RFC 1952) from the kernel into an open vnode.

#include "sys/types.h"

struct vnode;

typedef void *gzFile;

// gzflush's flush values, as the kernel's callers have always numbered
// them; they are mapped onto the linked zlib's own.
#define GZ_NO_FLUSH 0
#define GZ_PARTIAL_FLUSH 1
#define GZ_PACKET_FLUSH 2   // taken as a sync flush
#define GZ_SYNC_FLUSH 3
#define GZ_FULL_FLUSH 4
#define GZ_FINISH 5

__BEGIN_DECLS
// Starts a gzip file at offset 0 of vp. Mode "w" (or "a") with an optional
// level digit and "f" (filtered) or "h" (Huffman only). NULL on failure.
gzFile gz_open(const char *path, const char *mode, struct vnode *vp);
// Bytes consumed, or -2 (Z_STREAM_ERROR) for a stream not open for writing.
int gzwrite(gzFile file, const void *buf, unsigned len);
// 0 or a negative zlib result.
int gzflush(gzFile file, int flush);
// Finishes the stream, writes the trailer and releases everything: 0 or a
// negative zlib result.
int gzclose(gzFile file);
__END_DECLS
