#pragma once
// Hand-made ISO 9660 images for the cases the outside tools never write:
// volume descriptors of either identifier, any block size, directory
// records with any name, flags, date and System Use bytes.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace isob {

struct Rec {
	std::string name;            // raw bytes ("\0" is ".", "\1" is "..")
	uint32_t extent = 0;
	uint32_t size = 0;
	uint8_t flags = 0;
	uint8_t ext_attr_len = 0;
	uint8_t date[7] = {120, 5, 17, 12, 34, 56, 0};  // 2020-05-17 12:34:56 GMT
	std::string su;              // System Use bytes
};

inline void both32(unsigned char *p, uint32_t v)
{
	for (int i = 0; i < 4; i++) {
		p[i] = (unsigned char)(v >> (8 * i));
		p[7 - i] = (unsigned char)(v >> (8 * i));
	}
}
inline void both16(unsigned char *p, uint16_t v)
{
	p[0] = (unsigned char)v;
	p[1] = (unsigned char)(v >> 8);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
}

inline std::vector<unsigned char> record(const Rec &r)
{
	size_t nl = r.name.size();
	size_t len = 33 + nl + ((nl & 1) ? 0 : 1) + r.su.size();
	len += len & 1;
	std::vector<unsigned char> b(len, 0);
	b[0] = (unsigned char)len;
	b[1] = r.ext_attr_len;
	both32(&b[2], r.extent);
	both32(&b[10], r.size);
	memcpy(&b[18], r.date, 7);
	b[25] = r.flags;
	both16(&b[28], 1);
	b[32] = (unsigned char)nl;
	memcpy(&b[33], r.name.data(), nl);
	memcpy(&b[33 + nl + ((nl & 1) ? 0 : 1)], r.su.data(), r.su.size());
	return b;
}

struct Image {
	int bs;                              // logical block size
	std::vector<unsigned char> bytes;

	Image(int block_size, size_t size) : bs(block_size), bytes(size, 0) {}

	unsigned char *at(size_t off) { return &bytes[off]; }
	// Descriptor n (2048-byte units).
	unsigned char *vd(int n) { return at((size_t)n * 2048); }

	// A primary (type 1) or supplementary (type 2) descriptor.
	void descriptor(int n, int type, const Rec &root, uint32_t space_blocks,
			bool high_sierra = false, const char *escape = nullptr,
			uint8_t vflags = 0, int block_size = -1)
	{
		unsigned char *d = vd(n);
		memset(d, 0, 2048);
		if (block_size < 0)
			block_size = bs;
		std::vector<unsigned char> rr = record(root);
		if (high_sierra) {
			d[8] = (unsigned char)type;
			memcpy(d + 9, "CDROM", 5);
			d[14] = 1;  // descriptor version, as on the format's discs
			both32(d + 88, space_blocks);
			both16(d + 136, (uint16_t)block_size);
			memcpy(d + 180, rr.data(), 34);
		} else {
			d[0] = (unsigned char)type;
			memcpy(d + 1, "CD001", 5);
			d[6] = 1;
			d[7] = vflags;
			both32(d + 80, space_blocks);
			if (escape != nullptr)
				memcpy(d + 88, escape, 3);
			both16(d + 128, (uint16_t)block_size);
			memcpy(d + 156, rr.data(), 34);
		}
	}
	void terminator(int n, bool high_sierra = false)
	{
		unsigned char *d = vd(n);
		memset(d, 0, 2048);
		if (high_sierra) {
			d[8] = 255;
			memcpy(d + 9, "CDROM", 5);
			d[14] = 1;
		} else {
			d[0] = 255;
			memcpy(d + 1, "CD001", 5);
			d[6] = 1;
		}
	}
	void other(int n, int type)
	{
		unsigned char *d = vd(n);
		memset(d, 0, 2048);
		d[0] = (unsigned char)type;
		memcpy(d + 1, "CD001", 5);
		d[6] = 1;
	}

	// Writes records into the directory at logical block lbn; a record
	// that does not fit its block starts the next one. Returns the
	// directory's size in bytes (whole blocks).
	uint32_t directory(uint32_t lbn, const std::vector<Rec> &recs)
	{
		size_t base = (size_t)lbn * (size_t)bs, off = 0;
		for (const Rec &r : recs) {
			std::vector<unsigned char> b = record(r);
			if ((off % (size_t)bs) + b.size() > (size_t)bs)
				off = (off / (size_t)bs + 1) * (size_t)bs;
			memcpy(at(base + off), b.data(), b.size());
			off += b.size();
		}
		return (uint32_t)(((off + (size_t)bs - 1) / (size_t)bs) * (size_t)bs);
	}
	void data(uint32_t lbn, const std::string &s)
	{
		memcpy(at((size_t)lbn * (size_t)bs), s.data(), s.size());
	}
};

inline Rec dir(const std::string &name, uint32_t extent, uint32_t size)
{
	Rec r;
	r.name = name;
	r.extent = extent;
	r.size = size;
	r.flags = 0x2;
	return r;
}
inline Rec file(const std::string &name, uint32_t extent, uint32_t size, uint8_t flags = 0)
{
	Rec r;
	r.name = name;
	r.extent = extent;
	r.size = size;
	r.flags = flags;
	return r;
}

} // namespace isob
