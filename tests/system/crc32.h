// CRC-32 as zlib computes it (reflected, polynomial 0xedb88320), in
// pieces: crc32_update(0, ...) starts, each call goes on.
#pragma once

#include <sys/types.h>

uint32_t crc32_update(uint32_t crc, const void *buf, size_t len);
// The CRC-32 of the rest of descriptor fd, read in chunks of the given
// size; the byte count through *total. -1 on a read error.
int crc32_fd(int fd, size_t chunk, uint32_t *crc, size_t *total);
