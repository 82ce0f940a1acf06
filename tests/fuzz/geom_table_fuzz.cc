// The partition classes' tasting under libFuzzer: the input is a disk
// image (after two control bytes: which class and sector size, and the
// extended type the provider claims) read through a stand-in for GEOM;
// with bit 5 of the first byte the GPT header's CRC is made right first,
// so mutations reach the fields behind it; every slot the class configures must lie inside 64-bit byte ranges, the
// counts stay within the slots, and the label and entry codecs give back
// what they decoded. Anything the sanitizers or the checks see aborts.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;
static int (*const libc_vsnprintf)(char *, size_t, const char *, va_list) = vsnprintf;

#include "geom/geom_slice.h"
#include "sys/diskmbr.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/endian.h"
#include "sys/gpt.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/sx.h"
#include "sys/systm.h"

extern "C" struct g_class g_mbr_class, g_mbrext_class, g_bsd_class, g_gpt_class;

// ---- what the classes meet of the rest of the kernel ----
extern "C" {
struct pcpu __pcpu[MAXCPU];
struct mtx Giant;
struct sx topology_lock;
int bootverbose;
struct malloc_type M_GEOM[1];

void *k_malloc(unsigned long size, struct malloc_type *, int) { return libc_calloc(1, size); }
void k_free(void *p, struct malloc_type *) { libc_free(p); }
int k_printf(const char *, ...) { return 0; }
int k_vsnprintf(char *buf, size_t n, const char *fmt, va_list ap)
{
	return libc_vsnprintf(buf, n, fmt, ap);
}
int k_snprintf(char *buf, size_t n, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = libc_vsnprintf(buf, n, fmt, ap);
	va_end(ap);
	return r;
}
int sbuf_printf(struct sbuf *, const char *, ...) { return 0; }
void _mtx_lock_sleep(struct mtx *, uintptr_t, int, const char *, int) {}
void _mtx_unlock_sleep(struct mtx *, int, const char *, int) {}
int _sx_xlock(struct sx *, int, const char *, int) { return 0; }
void _sx_xunlock(struct sx *, const char *, int) {}
void _sx_assert(struct sx *, int, const char *, int) {}
void module_register_init(const void *) {}
int g_modevent(module_t, int, void *) { return 0; }
void g_trace(int, const char *, ...) {}
int copyin(const void *u, void *k, size_t n)
{
	memcpy(k, u, n);
	return 0;
}
// The UUID generator shares the codecs' file; tables never reach it.
struct malloc_type M_TEMP[1];
void mtx_sysinit(void *) {}
void bintime(struct bintime *) { abort(); }
u_int32_t k_arc4random(void) { abort(); }
int copyout(const void *, void *, size_t) { abort(); }
}

namespace {
const uint8_t *image;
size_t image_len;
off_t media;
int claimed_type;

char *name_of(const char *fmt, va_list ap)
{
	char *s = (char *)libc_calloc(1, 64);
	libc_vsnprintf(s, 64, fmt, ap);
	return s;
}
void abort_if(bool bad)
{
	if (bad)
		abort();
}
} // namespace

extern "C" {
struct g_geom *g_new_geomf(struct g_class *mp, const char *fmt, ...)
{
	auto *gp = (struct g_geom *)libc_calloc(1, sizeof(struct g_geom));
	va_list ap;
	va_start(ap, fmt);
	gp->name = name_of(fmt, ap);
	va_end(ap);
	gp->class_ = mp;
	gp->dumpconf = mp->dumpconf;
	gp->ioctl = mp->ioctl;
	LIST_INIT(&gp->consumer);
	LIST_INIT(&gp->provider);
	LIST_INSERT_HEAD(&mp->geom, gp, geom);
	return gp;
}
struct g_consumer *g_new_consumer(struct g_geom *gp)
{
	auto *cp = (struct g_consumer *)libc_calloc(1, sizeof(struct g_consumer));
	cp->geom = gp;
	LIST_INSERT_HEAD(&gp->consumer, cp, consumer);
	return cp;
}
int g_attach(struct g_consumer *cp, struct g_provider *pp)
{
	cp->provider = pp;
	return 0;
}
int g_access(struct g_consumer *cp, int r, int w, int e)
{
	cp->rcount += r;
	cp->wcount += w;
	cp->ecount += e;
	abort_if(cp->rcount < 0 || cp->wcount < 0 || cp->ecount < 0);
	return 0;
}
struct g_provider *g_new_providerf(struct g_geom *gp, const char *fmt, ...)
{
	auto *pp = (struct g_provider *)libc_calloc(1, sizeof(struct g_provider));
	va_list ap;
	va_start(ap, fmt);
	pp->name = name_of(fmt, ap);
	va_end(ap);
	pp->geom = gp;
	pp->error = ENXIO;
	LIST_INSERT_HEAD(&gp->provider, pp, provider);
	return pp;
}
void g_error_provider(struct g_provider *pp, int error) { pp->error = error; }
void g_orphan_provider(struct g_provider *pp, int) { pp->flags |= G_PF_ORPHAN; }
void g_wither_geom(struct g_geom *gp, int)
{
	while (struct g_provider *pp = LIST_FIRST(&gp->provider)) {
		LIST_REMOVE(pp, provider);
		libc_free(pp->name);
		libc_free(pp);
	}
	while (struct g_consumer *cp = LIST_FIRST(&gp->consumer)) {
		LIST_REMOVE(cp, consumer);
		libc_free(cp);
	}
	LIST_REMOVE(gp, geom);
	libc_free(gp->name);
	libc_free(gp);
}
void *g_read_data(struct g_consumer *cp, off_t offset, off_t length, int *error)
{
	abort_if(length <= 0 || length % cp->provider->sectorsize != 0);
	if (offset < 0 || offset % cp->provider->sectorsize || offset > media ||
	    length > media - offset) {
		*error = EIO;
		return nullptr;
	}
	auto *p = (uint8_t *)libc_calloc(1, (size_t)length);
	if ((size_t)offset < image_len)
		memcpy(p, image + offset,
		    (size_t)(length < (off_t)(image_len - offset) ? length : image_len - offset));
	*error = 0;
	return p;
}
int g_getattr__(const char *attr, struct g_consumer *, void *var, int len)
{
	if (!strcmp(attr, "MBR::type") && len == 4 && claimed_type >= 0) {
		*(int *)var = claimed_type;
		return 0;
	}
	if (!strcmp(attr, "MBR::offset") && len == 8 && claimed_type >= 0) {
		*(off_t *)var = 0;
		return 0;
	}
	return EOPNOTSUPP;
}
// The I/O path is not reached while tasting.
int g_write_data(struct g_consumer *, off_t, void *, off_t) { abort(); }
int g_handleattr(struct bio *, const char *, const void *, int) { abort(); }
int g_handleattr_int(struct bio *, const char *, int) { abort(); }
int g_handleattr_off_t(struct bio *, const char *, off_t) { abort(); }
void g_io_deliver(struct bio *, int) { abort(); }
void g_io_request(struct bio *, struct g_consumer *) { abort(); }
struct bio *g_clone_bio(struct bio *) { abort(); }
void g_std_done(struct bio *) { abort(); }
int g_post_event(g_event_t *, void *, int, ...) { abort(); }
}

static void check_codecs(const uint8_t *data, size_t size)
{
	if (size >= 276) {
		struct disklabel dl;
		if (bsd_disklabel_le_dec(data, &dl, MAXPARTITIONS) == 0) {
			uint8_t again[276] = {};
			bsd_disklabel_le_enc(again, &dl);
			abort_if(memcmp(again, data, 148 + 16 * dl.d_npartitions) != 0);
		}
	}
	if (size >= 16) {
		struct dos_partition dp;
		uint8_t again[16];
		dos_partition_dec(data, &dp);
		dos_partition_enc(again, &dp);
		abort_if(memcmp(again, data, 16) != 0);
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	struct g_class *classes[] = {&g_mbr_class, &g_mbrext_class, &g_bsd_class, &g_gpt_class};
	struct g_class *mp = classes[data[0] & 3];
	u_int secsize = 512u << ((data[0] >> 2) & 3);
	claimed_type = mp == &g_mbrext_class ? data[1] : (data[0] & 0x10) ? 165 : -1;
	std::vector<uint8_t> copy(data + 2, data + size);
	if ((data[0] & 0x20) && copy.size() >= 2 * secsize) {
		uint8_t *h = &copy[secsize];
		uint32_t n = le32dec(h + GPT_HDR_OFF_SIZE);
		if (n > secsize)
			n = secsize;
		le32enc(h + GPT_HDR_OFF_CRC, 0);
		le32enc(h + GPT_HDR_OFF_CRC, crc32_raw(h, n, ~0U) ^ ~0U);
	}
	image = copy.data();
	image_len = copy.size();
	check_codecs(image, image_len);
	// The medium is larger than the input, so reads past it see zeros.
	media = ((off_t)image_len / secsize + 64) * secsize;

	// The provider tasted, of a class "MBR" for the extended class.
	static struct g_class below_mbr = {"MBR"}, below_disk = {"DISK"};
	struct g_geom below = {};
	below.class_ = mp == &g_mbrext_class ? &below_mbr : &below_disk;
	struct g_provider pp = {};
	pp.name = (char *)"ad0s1";
	pp.geom = &below;
	pp.mediasize = media;
	pp.sectorsize = secsize;

	struct g_geom *gp = mp->taste(mp, &pp, G_TF_NORMAL);
	if (gp == nullptr) {
		abort_if(!LIST_EMPTY(&mp->geom));
		return 0;
	}
	auto *gsp = (struct g_slicer *)gp->softc;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	abort_if(cp->rcount != 0 || cp->wcount != 0 || cp->ecount != 0);
	u_int n = 0;
	struct g_provider *p;
	LIST_FOREACH(p, &gp->provider, provider) {
		struct g_slice *gsl = &gsp->slices[p->index];
		off_t end;
		abort_if(p->index >= gsp->nslice || gsl->provider != p);
		abort_if(gsl->offset < 0 || gsl->length <= 0 ||
		    __builtin_add_overflow(gsl->offset, gsl->length, &end));
		abort_if(p->mediasize != gsl->length);
		n++;
	}
	abort_if(n != gsp->nprovider || n > gsp->nslice);
	g_slice_spoiled(cp);
	abort_if(!LIST_EMPTY(&mp->geom));
	return 0;
}
