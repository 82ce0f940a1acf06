/*
 * Converts integers to and from a fixed byte order one byte at a time, so the pointer needs no
 * alignment and the result does not depend on the CPU's own order. Nothing checks a length: the
 * caller provides 2, 4 or 8 accessible bytes.
 */
#pragma once
// Byte-order helpers for on-disk formats: unaligned little- and
// big-endian loads and stores.

#include "sys/types.h"

static inline uint16_t le16dec(const void *pp)
{
	const uint8_t *p = (const uint8_t *)pp;
	return (uint16_t)(p[0] | p[1] << 8);
}
static inline uint32_t le32dec(const void *pp)
{
	const uint8_t *p = (const uint8_t *)pp;
	// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
	// 24 would reach the sign bit.
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	    (uint32_t)p[3] << 24;
}
static inline uint64_t le64dec(const void *pp)
{
	const uint8_t *p = (const uint8_t *)pp;
	// The low half comes first: bytes 01 00 00 00 02 00 00 00 give 0x200000001.
	return (uint64_t)le32dec(p) | (uint64_t)le32dec(p + 4) << 32;
}
static inline uint16_t be16dec(const void *pp)
{
	const uint8_t *p = (const uint8_t *)pp;
	return (uint16_t)(p[0] << 8 | p[1]);
}
static inline uint32_t be32dec(const void *pp)
{
	const uint8_t *p = (const uint8_t *)pp;
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 |
	    (uint32_t)p[3];
}
static inline void le16enc(void *pp, uint16_t u)
{
	uint8_t *p = (uint8_t *)pp;
	p[0] = (uint8_t)u;
	p[1] = (uint8_t)(u >> 8);
}
static inline void le32enc(void *pp, uint32_t u)
{
	uint8_t *p = (uint8_t *)pp;
	p[0] = (uint8_t)u;
	p[1] = (uint8_t)(u >> 8);
	p[2] = (uint8_t)(u >> 16);
	p[3] = (uint8_t)(u >> 24);
}
static inline void le64enc(void *pp, uint64_t u)
{
	le32enc(pp, (uint32_t)u);
	le32enc((uint8_t *)pp + 4, (uint32_t)(u >> 32));
}
static inline void be16enc(void *pp, uint16_t u)
{
	uint8_t *p = (uint8_t *)pp;
	p[0] = (uint8_t)(u >> 8);
	p[1] = (uint8_t)u;
}
static inline void be32enc(void *pp, uint32_t u)
{
	uint8_t *p = (uint8_t *)pp;
	p[0] = (uint8_t)(u >> 24);
	p[1] = (uint8_t)(u >> 16);
	p[2] = (uint8_t)(u >> 8);
	p[3] = (uint8_t)u;
}
