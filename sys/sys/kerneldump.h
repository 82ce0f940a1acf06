#pragma once
// The crash-dump device and the 512-byte header every dump and every
// normal-shutdown record begins with (a file format: big-endian numbers).

#include "sys/types.h"

#define KERNELDUMPMAGIC "Kestova Kernel Dump"
#define KERNELDUMPMAGIC_SHUTDOWN "Corvane Normal Shdn"
#define KERNELDUMP_LIVE_STRING "Tarno Live Dump"
#define KERNELDUMP_SHUTDOWN_STRING "Tarno Normal Shutdown"
#define KERNELDUMP_VERSION 1
#define KERNELDUMP_I386_VERSION 2

struct kerneldumpheader {
	char magic[20];
	char architecture[12];
	uint32_t version;
	uint32_t architectureversion;
	uint64_t dumplength;
	uint64_t dumptime;
	uint32_t blocksize;
	char hostname[64];
	char versionstring[192];
	char panicstring[192];
	uint32_t parity;
};
static_assert(sizeof(struct kerneldumpheader) == 512);
static_assert(__builtin_offsetof(struct kerneldumpheader, architecture) == 20);
static_assert(__builtin_offsetof(struct kerneldumpheader, version) == 32);
static_assert(__builtin_offsetof(struct kerneldumpheader, architectureversion) == 36);
static_assert(__builtin_offsetof(struct kerneldumpheader, dumplength) == 40);
static_assert(__builtin_offsetof(struct kerneldumpheader, dumptime) == 48);
static_assert(__builtin_offsetof(struct kerneldumpheader, blocksize) == 56);
static_assert(__builtin_offsetof(struct kerneldumpheader, hostname) == 60);
static_assert(__builtin_offsetof(struct kerneldumpheader, versionstring) == 124);
static_assert(__builtin_offsetof(struct kerneldumpheader, panicstring) == 316);
static_assert(__builtin_offsetof(struct kerneldumpheader, parity) == 508);

// XOR of the 128 words; a finished header gives 0.
static inline uint32_t kerneldump_parity(const struct kerneldumpheader *kdh)
{
	const uint32_t *w = (const uint32_t *)(const void *)kdh;
	uint32_t p = 0;
	for (int i = 0; i < 128; i++)
		p ^= w[i];
	return p;
}

// A write of length 0 at a null address is the start and end notification.
typedef int dumper_t(void *priv, void *virtual_addr, vm_offset_t physical,
		     off_t offset, size_t length);

struct dumperinfo {
	dumper_t *dumper;
	void *priv;
	u_int blocksize;
	off_t mediaoffset;
	off_t mediasize;
};
static_assert(sizeof(void *) != 4 || sizeof(struct dumperinfo) == 28);

// The minidump's own header, first in the page after the leader.
#define MINIDUMP_MAGIC "minidump Kestova/i386"
#define MINIDUMP_VERSION 1

struct minidumphdr {
	char magic[24];
	uint32_t version;
	uint32_t msgbufsize;
	uint32_t bitmapsize;
	uint32_t ptesize;
	uint32_t kernbase;
	uint32_t paemode;
};
static_assert(sizeof(struct minidumphdr) == 48);
static_assert(__builtin_offsetof(struct minidumphdr, version) == 24);
static_assert(__builtin_offsetof(struct minidumphdr, msgbufsize) == 28);
static_assert(__builtin_offsetof(struct minidumphdr, bitmapsize) == 32);
static_assert(__builtin_offsetof(struct minidumphdr, ptesize) == 36);
static_assert(__builtin_offsetof(struct minidumphdr, kernbase) == 40);

// A live dump's media size: the dump, two headers and 64 KB.
#define DUMP_SLACK 0x10400

struct pcb;

__BEGIN_DECLS
extern struct dumperinfo dumper;
extern struct pcb dumppcb;
extern int dumptid;
extern int dodump;

int set_dumper(struct dumperinfo *di);
struct dumperinfo *get_dumper(void);
int pre_dump_checks(void);
int doadump(struct dumperinfo *di, int live);
void mkdumpheader(struct kerneldumpheader *kdh, uint32_t archver,
		  uint64_t dumplen, uint32_t blksz, const char *magic, int live);
int dumpsys(struct dumperinfo *di, int live);
void mark_shutdown(struct dumperinfo *di);
void mark_shutdown_x86(struct dumperinfo *di, uint32_t archver);
int minidumpsys(struct dumperinfo *di, int live);
void dump_add_page(vm_paddr_t pa);
void dump_drop_page(vm_paddr_t pa);
// The closing line of either writer for its result; returns it.
int dumpsys_report(int error);
// Places a dump of dumpsize bytes (headers apart) at the end of the area,
// or sizes a live dump's target; ENOSPC when the area is too small.
int dump_place(struct dumperinfo *di, int live, uint64_t dumpsize,
	       const char *who, off_t *lo);
extern int dominidump;
__END_DECLS
