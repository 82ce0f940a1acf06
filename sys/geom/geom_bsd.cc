// The class "BSD": the eight partitions of a disklabel, a hot spot over
// the label so writes through a partition reconfigure before they land,
// and the label and boot-area writes.

#include "sys/disklabel.h"

#include "geom/geom_slice.h"
#include "geom/geom_slice_ctl.h"
#include "sys/conf.h"
#include "sys/sbuf.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/md5.h"
#include "sys/systm.h"

#define BSD_CLASS_NAME "BSD"
#define LABELSIZE (148 + 16 * MAXPARTITIONS)
// 148 bytes of fixed fields and 16 bytes per partition: 148 + 16 * 8 = 276. The on-disk format
// depends on this size, so a different MAXPARTITIONS stops the build here.
static_assert(LABELSIZE == 276);

struct g_bsd_softc {
	// Byte offset of the label within the provider below. g_bsd_try sets it for each place it
	// looks at, so it is meaningful once one try has succeeded.
	off_t labeloffset;
	// Start of the enclosing slice in bytes, as told by the provider below; g_bsd_modify compares
	// the label's raw offset with it.
	off_t mbroffset;
	// What g_bsd_modify subtracts from the partition offsets, in bytes; 0 when the label's offsets
	// are already relative.
	off_t rawoffset;
	struct disklabel ondisk;
	// The raw image of the label in force. It is the source for g_bsd_writelabel and DIOCGDINFO,
	// and ondisk is its decoded form, so both must change together.
	u_char label[LABELSIZE];
	u_char labelsum[16];
};

// Decodes one 16-byte record byte by byte, so neither the host's byte order nor the alignment of
// ptr matters.
extern "C" void bsd_partition_le_dec(const u_char *ptr, struct partition *d)
{
	d->p_size = le32dec(ptr + 0);
	d->p_offset = le32dec(ptr + 4);
	d->p_fsize = le32dec(ptr + 8);
	d->p_fstype = ptr[12];
	d->p_frag = ptr[13];
	d->p_cpg = le16dec(ptr + 14);
}

extern "C" void bsd_partition_le_enc(u_char *ptr, struct partition *d)
{
	le32enc(ptr + 0, d->p_size);
	le32enc(ptr + 4, d->p_offset);
	le32enc(ptr + 8, d->p_fsize);
	ptr[12] = d->p_fstype;
	ptr[13] = d->p_frag;
	le16enc(ptr + 14, d->p_cpg);
}

// XORs the 16-bit words of the header and the first npart partitions. With the stored checksum
// included, an intact label gives 0: if the other words XOR to 0x1234, the checksum is 0x1234 and
// the two cancel. The caller must bound npart first, since it sets how far the loop reads; 8
// reaches exactly byte 276.
static uint16_t label_xor(const u_char *ptr, int npart)
{
	uint16_t sum = 0;
	for (int i = 0; i < 148 + 16 * npart; i += 2)
		sum ^= le16dec(ptr + i);
	return sum;
}

// ptr holds the whole 276-byte image.
extern "C" int bsd_disklabel_le_dec(const u_char *ptr, struct disklabel *d, int maxpart)
{
	// All checks come before the first store, so on EINVAL the caller's structure is untouched.
	// The partition count must be checked before label_xor uses it as a length.
	if (le32dec(ptr + 0) != DISKMAGIC || le32dec(ptr + 132) != DISKMAGIC)
		return EINVAL;
	int npart = le16dec(ptr + 138);
	if (npart > maxpart)
		return EINVAL;
	if (label_xor(ptr, npart) != 0)
		return EINVAL;
	d->d_magic = le32dec(ptr + 0);
	d->d_type = le16dec(ptr + 4);
	d->d_subtype = le16dec(ptr + 6);
	bcopy(ptr + 8, d->d_typename, 16);
	bcopy(ptr + 24, d->d_packname, 16);
	d->d_secsize = le32dec(ptr + 40);
	d->d_nsectors = le32dec(ptr + 44);
	d->d_ntracks = le32dec(ptr + 48);
	d->d_ncylinders = le32dec(ptr + 52);
	d->d_secpercyl = le32dec(ptr + 56);
	d->d_secperunit = le32dec(ptr + 60);
	d->d_sparespertrack = le16dec(ptr + 64);
	d->d_sparespercyl = le16dec(ptr + 66);
	d->d_acylinders = le32dec(ptr + 68);
	d->d_rpm = le16dec(ptr + 72);
	d->d_interleave = le16dec(ptr + 74);
	d->d_trackskew = le16dec(ptr + 76);
	d->d_cylskew = le16dec(ptr + 78);
	d->d_headswitch = le32dec(ptr + 80);
	d->d_trkseek = le32dec(ptr + 84);
	d->d_flags = le32dec(ptr + 88);
	for (int i = 0; i < 5; i++)
		d->d_drivedata[i] = le32dec(ptr + 92 + 4 * i);
	for (int i = 0; i < 5; i++)
		d->d_spare[i] = le32dec(ptr + 112 + 4 * i);
	d->d_magic2 = le32dec(ptr + 132);
	d->d_checksum = le16dec(ptr + 136);
	d->d_npartitions = (uint16_t)npart;
	d->d_bbsize = le32dec(ptr + 140);
	d->d_sbsize = le32dec(ptr + 144);
	for (int i = 0; i < MAXPARTITIONS; i++)
		bsd_partition_le_dec(ptr + 148 + 16 * i, &d->d_partitions[i]);
	return 0;
}

extern "C" void bsd_disklabel_le_enc(u_char *ptr, struct disklabel *d)
{
	le32enc(ptr + 0, d->d_magic);
	le16enc(ptr + 4, d->d_type);
	le16enc(ptr + 6, d->d_subtype);
	bcopy(d->d_typename, ptr + 8, 16);
	bcopy(d->d_packname, ptr + 24, 16);
	le32enc(ptr + 40, d->d_secsize);
	le32enc(ptr + 44, d->d_nsectors);
	le32enc(ptr + 48, d->d_ntracks);
	le32enc(ptr + 52, d->d_ncylinders);
	le32enc(ptr + 56, d->d_secpercyl);
	le32enc(ptr + 60, d->d_secperunit);
	le16enc(ptr + 64, d->d_sparespertrack);
	le16enc(ptr + 66, d->d_sparespercyl);
	le32enc(ptr + 68, d->d_acylinders);
	le16enc(ptr + 72, d->d_rpm);
	le16enc(ptr + 74, d->d_interleave);
	le16enc(ptr + 76, d->d_trackskew);
	le16enc(ptr + 78, d->d_cylskew);
	le32enc(ptr + 80, d->d_headswitch);
	le32enc(ptr + 84, d->d_trkseek);
	le32enc(ptr + 88, d->d_flags);
	for (int i = 0; i < 5; i++)
		le32enc(ptr + 92 + 4 * i, d->d_drivedata[i]);
	for (int i = 0; i < 5; i++)
		le32enc(ptr + 112 + 4 * i, d->d_spare[i]);
	le32enc(ptr + 132, d->d_magic2);
	// The checksum field must be 0 while the sum is taken, so it is cleared here and filled in
	// last, after the partitions are in place.
	le16enc(ptr + 136, 0);
	le16enc(ptr + 138, d->d_npartitions);
	le32enc(ptr + 140, d->d_bbsize);
	le32enc(ptr + 144, d->d_sbsize);
	// Keeps the loop inside the 276-byte buffer. Records past npart are not written, which is why
	// g_bsd_ioctl hands in a zeroed buffer.
	int npart = d->d_npartitions > MAXPARTITIONS ? MAXPARTITIONS : d->d_npartitions;
	for (int i = 0; i < npart; i++)
		bsd_partition_le_enc(ptr + 148 + 16 * i, &d->d_partitions[i]);
	le16enc(ptr + 136, label_xor(ptr, npart));
}

// Digest of the raw image, by which g_bsd_taste recognises a label that a BSD geom below has
// already used.
static void g_bsd_labelsum(const u_char *label, u_char *sum)
{
	MD5_CTX md5sum;
	MD5Init(&md5sum);
	MD5Update(&md5sum, label, LABELSIZE);
	MD5Final(sum, &md5sum);
}

// Applies a raw label image to the slots. Topology lock held.
static int g_bsd_modify(struct g_geom *gp, u_char *label)
{
	g_topology_assert();
	auto *gsp = (struct g_slicer *)gp->softc;
	auto *ms = (struct g_bsd_softc *)gsp->softc;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	struct disklabel dl;
	int error = bsd_disklabel_le_dec(label, &dl, MAXPARTITIONS);
	if (error)
		return error;
	u_int secsize = cp->provider->sectorsize;
	// The label's sector size must be a multiple of the provider's: 2048 over 512 passes, 512 over
	// 2048 does not. This also turns away a size of 0.
	if (dl.d_secsize < secsize || dl.d_secsize % secsize)
		return EINVAL;
	// A sector count times a sector size of 32 bits each can pass what a
	// byte offset holds; such a label describes no disk.
	for (int i = 0; i < MAXPARTITIONS; i++) {
		const struct partition *ppp = &dl.d_partitions[i];
		// The product of two 32-bit numbers fits in 64 unsigned bits, so the comparison itself
		// cannot wrap. Later code can then multiply as off_t.
		if ((uint64_t)ppp->p_offset * dl.d_secsize > (uint64_t)INT64_MAX ||
		    (uint64_t)ppp->p_size * dl.d_secsize > (uint64_t)INT64_MAX)
			return EINVAL;
	}

	// Labels may hold offsets counted from the start of the disk or of the slice. The raw
	// partition's offset is taken as the base: with it at sector 63 of 512 bytes, the base is
	// 32256 and a partition at sector 63 lands at 0 in the slice.
	off_t rawoffset = (off_t)dl.d_partitions[RAW_PART].p_offset * dl.d_secsize;
	for (int i = 0; i < dl.d_npartitions; i++) {
		struct partition *ppp = &dl.d_partitions[i];
		// A partition in use that starts before the base shows that the offsets are not counted
		// from it. Subtracting would give a negative offset, so nothing is subtracted.
		if (ppp->p_size != 0 && (off_t)ppp->p_offset * dl.d_secsize < rawoffset)
			rawoffset = 0;
	}
	// A mismatch is only reported; the label's own value is still used.
	if (rawoffset != 0 && rawoffset != ms->mbroffset)
		printf("WARNING: Expected rawoffset %jd, found %jd\n",
		    (intmax_t)(ms->mbroffset / dl.d_secsize), (intmax_t)(rawoffset / dl.d_secsize));

	for (int i = 0; i < dl.d_npartitions; i++) {
		struct partition *ppp = &dl.d_partitions[i];
		off_t o = (off_t)ppp->p_offset * dl.d_secsize;
		// An offset of 0 is raised to the base so that the subtraction gives 0 and not a negative
		// number.
		if (o == 0)
			o = rawoffset;
		error = g_slice_config(gp, i, G_SLICE_CONFIG_CHECK, o - rawoffset,
		    (off_t)ppp->p_size * dl.d_secsize, dl.d_secsize, "%s%c", gp->name, 'a' + i);
		if (error)
			return error;
	}
	for (int i = 0; i < MAXPARTITIONS; i++) {
		struct partition *ppp = &dl.d_partitions[i];
		off_t o = (off_t)ppp->p_offset * dl.d_secsize;
		if (o == 0)
			o = rawoffset;
		g_slice_config(gp, i, G_SLICE_CONFIG_SET, o - rawoffset,
		    (off_t)ppp->p_size * dl.d_secsize, dl.d_secsize, "%s%c", gp->name, 'a' + i);
	}
	ms->ondisk = dl;
	// When tasting, label and ms->label are the same buffer and there is nothing to copy.
	if (label != ms->label)
		bcopy(label, ms->label, LABELSIZE);
	ms->rawoffset = rawoffset;
	g_bsd_labelsum(ms->label, ms->labelsum);
	return 0;
}

// The 64-bit sum at byte 504 of a boot area whose label is at 64.
static void g_bsd_ledsum(u_char *buf)
{
	uint64_t sum = 0;
	for (int i = 0; i < 63; i++)
		sum += le64dec(buf + 8 * i);
	le64enc(buf + 504, sum);
}

// Boot-area operations place the label inside the 8192-byte image.
static int g_bsd_label_in_bootarea(struct g_bsd_softc *ms)
{
	// The last offset that fits is 8192 - 276 = 7916.
	return ms->labeloffset >= 0 && ms->labeloffset <= BBSIZE - LABELSIZE;
}

// Puts ms->label on disk. With no bootcode it rewrites the one sector that holds the label and
// keeps the bytes around it. With bootcode it overlays the label in force on the caller's image,
// changing that buffer, and writes the whole boot area from offset 0. The consumer must be open
// for writing.
static int g_bsd_writelabel(struct g_geom *gp, u_char *bootcode)
{
	auto *gsp = (struct g_slicer *)gp->softc;
	auto *ms = (struct g_bsd_softc *)gsp->softc;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	u_int secsize = cp->provider->sectorsize;
	off_t secoff = ms->labeloffset % secsize;
	int error;
	u_char *buf;

	if (bootcode == nullptr) {
		// The disk takes whole sectors. For a label at 512 on 4096-byte sectors, secoff is 512 and
		// the read starts at 0.
		buf = (u_char *)g_read_data(cp, ms->labeloffset - secoff, secsize, &error);
		if (buf == nullptr)
			return error;
		bcopy(ms->label, buf + secoff, LABELSIZE);
	} else {
		if (!g_bsd_label_in_bootarea(ms))
			return EINVAL;
		buf = bootcode;
		bcopy(ms->label, buf + ms->labeloffset, LABELSIZE);
	}
	if (ms->labeloffset == ALT_LABELOFFSET)
		g_bsd_ledsum(buf);
	if (bootcode == nullptr) {
		error = g_write_data(cp, ms->labeloffset - secoff, buf, secsize);
		// Only the sector buffer is freed; bootcode belongs to the caller, in g_bsd_config to the
		// control request.
		free(buf, M_GEOM);
	} else {
		error = g_write_data(cp, 0, bootcode, BBSIZE);
	}
	return error;
}

// Looks for a label at one offset and, if it decodes, keeps its raw image in ms->label. No slot is
// set up yet. Must be called without the topology lock, as the read sleeps.
static int g_bsd_try(struct g_geom *, struct g_slicer *, struct g_consumer *cp, u_int secsize,
    struct g_bsd_softc *ms, off_t offset)
{
	ms->labeloffset = offset;
	off_t secoff = offset % secsize;
	// The label has to lie within a single sector, since only one is read: at 64 it ends at 340,
	// inside 512.
	if (secoff + LABELSIZE > secsize)
		return ENOENT;
	int error;
	auto *buf = (u_char *)g_read_data(cp, offset - secoff, secsize, &error);
	if (buf == nullptr)
		return ENOENT;
	struct disklabel dl;
	error = bsd_disklabel_le_dec(buf + secoff, &dl, MAXPARTITIONS);
	if (error == 0)
		bcopy(buf + secoff, ms->label, LABELSIZE);
	free(buf, M_GEOM);
	return error;
}

// A write over the label, in the event thread: the partitions follow the
// label it carries before the write goes on.
static void g_bsd_hotwrite(void *arg, int flag)
{
	auto *bp = (struct bio *)arg;
	if (flag == EV_CANCEL) {
		g_io_deliver(bp, ENXIO);
		return;
	}
	struct g_geom *gp = bp->bio_to->geom;
	auto *gsp = (struct g_slicer *)gp->softc;
	// The slicer may have gone between the queueing of the event and now.
	if (gsp == nullptr) {
		g_io_deliver(bp, ENXIO);
		return;
	}
	auto *ms = (struct g_bsd_softc *)gsp->softc;
	struct g_slice *gsl = &gsp->slices[bp->bio_to->index];
	// Position of the label inside the write's data, after turning the partition-relative offset
	// into one on the provider below. For a label at 512 and a write at 0 through a partition
	// starting at 0, it is 512.
	off_t at = ms->labeloffset - (bp->bio_offset + gsl->offset);
	// A write that holds only part of the label cannot be judged.
	if (at < 0 || at + LABELSIZE > bp->bio_length) {
		g_io_deliver(bp, EPERM);
		return;
	}
	// The layout is changed first and the write continues only if that worked. A label that does
	// not decode, or that g_slice_config refuses, therefore never reaches the disk by this path.
	if (g_bsd_modify(gp, (u_char *)bp->bio_data + at)) {
		g_io_deliver(bp, EPERM);
		return;
	}
	g_slice_finish_hot(bp);
}

static int g_bsd_start(struct bio *bp)
{
	auto *gsp = (struct g_slicer *)bp->bio_to->geom->softc;
	auto *ms = (struct g_bsd_softc *)gsp->softc;
	// Answers the query that g_bsd_taste sends to the provider below it. A result of 1 means the
	// bio is dealt with and must not be touched again.
	if (g_handleattr(bp, "BSD::labelsum", ms->labelsum, sizeof ms->labelsum))
		return 1;
	return 0;
}

static int g_bsd_ioctl(struct g_provider *pp, u_long cmd, void *data, int fflag,
    struct thread *)
{
	struct g_geom *gp = pp->geom;
	auto *gsp = (struct g_slicer *)gp->softc;
	if (gsp == nullptr)
		return ENXIO;
	auto *ms = (struct g_bsd_softc *)gsp->softc;
	int error = 0;

	switch (cmd) {
	case DIOCGDINFO:
		bsd_disklabel_le_dec(ms->label, (struct disklabel *)data, MAXPARTITIONS);
		return 0;
	case DIOCSDINFO:
	// Both commands apply the label to the slots; only DIOCWDINFO goes on to write it to disk.
	case DIOCWDINFO: {
		if (!(fflag & FWRITE))
			return EPERM;
		auto *dl = (struct disklabel *)data;
		if (dl->d_npartitions > MAXPARTITIONS)
			return EINVAL;
		// Zeroed because the encoder skips records past d_npartitions; those then decode as
		// partitions of size 0.
		auto *label = (u_char *)malloc(LABELSIZE, M_GEOM, M_WAITOK | M_ZERO);
		bsd_disklabel_le_enc(label, dl);
		// Giant has to be released before sleeping on the topology lock, and is taken back only
		// after that lock is dropped.
		DROP_GIANT();
		g_topology_lock();
		// Tested again under the lock, as the geom may have lost its softc since the test at the
		// top.
		if (gp->softc == nullptr)
			error = ENXIO;
		else {
			error = g_bsd_modify(gp, label);
			if (error == 0 && cmd == DIOCWDINFO)
				error = g_bsd_writelabel(gp, nullptr);
		}
		g_topology_unlock();
		PICKUP_GIANT();
		free(label, M_GEOM);
		return error;
	}
	case DIOCBSDBB: {
		if (!(fflag & FWRITE))
			return EPERM;
		if (!g_bsd_label_in_bootarea(ms))
			return EINVAL;
		auto *buf = (u_char *)malloc(BBSIZE, M_GEOM, M_WAITOK);
		// data holds a user address, not the image itself, so the boot area has to be copied in
		// separately.
		error = copyin(*(void **)data, buf, BBSIZE);
		if (error == 0) {
			DROP_GIANT();
			g_topology_lock();
			if (gp->softc == nullptr)
				error = ENXIO;
			else {
				// Here the label inside the new image takes effect, whereas the "write bootcode"
				// verb keeps the current label. A bad label stops the whole boot area from being
				// written.
				error = g_bsd_modify(gp, buf + ms->labeloffset);
				if (error == 0) {
					if (ms->labeloffset == ALT_LABELOFFSET)
						g_bsd_ledsum(buf);
					error = g_write_data(LIST_FIRST(&gp->consumer), 0, buf,
					    BBSIZE);
				}
			}
			g_topology_unlock();
			PICKUP_GIANT();
		}
		free(buf, M_GEOM);
		return error;
	}
	default:
		return ENOIOCTL;
	}
}

static void g_bsd_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp,
    struct g_consumer *cp, struct g_provider *pp)
{
	g_slice_dumpconf(sb, indent, gp, cp, pp);
	auto *gsp = (struct g_slicer *)gp->softc;
	if (gsp == nullptr)
		return;
	auto *ms = (struct g_bsd_softc *)gsp->softc;
	if (pp != nullptr) {
		int type = ms->ondisk.d_partitions[pp->index].p_fstype;
		// A null indent asks for the one-line form, otherwise the output is XML.
		if (indent == nullptr)
			sbuf_printf(sb, " ty %d", type);
		else
			sbuf_printf(sb, "%s<type>%d</type>\n", indent, type);
		return;
	}
	if (indent != nullptr && cp == nullptr) {
		sbuf_printf(sb, "%s<labeloffset>%jd</labeloffset>\n", indent,
		    (intmax_t)ms->labeloffset);
		sbuf_printf(sb, "%s<rawoffset>%jd</rawoffset>\n", indent, (intmax_t)ms->rawoffset);
		sbuf_printf(sb, "%s<mbroffset>%jd</mbroffset>\n", indent, (intmax_t)ms->mbroffset);
	}
}

// Serves three verbs: "read mbroffset", "write label" and "write bootcode". The write verbs have
// passed the permission test in g_ctl_ioctl_ctl_req before they get here. Failures are reported
// through gctl_error, as there is no return value.
static void g_bsd_config(struct gctl_req *req, struct g_class *mp, char const *verb)
{
	g_topology_assert();
	struct g_geom *gp = gctl_get_geom(req, mp, "geom");
	if (gp == nullptr)
		return;
	auto *gsp = (struct g_slicer *)gp->softc;
	auto *ms = (struct g_bsd_softc *)gsp->softc;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	if (verb != nullptr && !strcmp(verb, "read mbroffset")) {
		gctl_set_param(req, "mbroffset", &ms->mbroffset, sizeof ms->mbroffset);
		return;
	}
	int write_label = verb != nullptr && !strcmp(verb, "write label");
	if (!write_label && (verb == nullptr || strcmp(verb, "write bootcode"))) {
		gctl_error(req, "Unknown verb parameter");
		return;
	}
	// The length must match exactly, 276 bytes for a label. gctl_get_paraml has already recorded
	// the error when this is null.
	auto *p = (u_char *)gctl_get_paraml(req, write_label ? "label" : "bootcode",
	    write_label ? LABELSIZE : BBSIZE);
	if (p == nullptr)
		return;
	if (g_access(cp, 1, 1, 1) != 0) {
		gctl_error(req, "could not access consumer");
		return;
	}
	int error;
	if (write_label) {
		error = g_bsd_modify(gp, p);
		if (error == 0)
			error = g_bsd_writelabel(gp, nullptr);
	} else {
		error = g_bsd_writelabel(gp, p);
	}
	// Must run on failure as well as success, or the consumer would stay open exclusively.
	g_access(cp, -1, -1, -1);
	// The apply and write steps have no text of their own: the number.
	if (error)
		gctl_error(req, "%s failed: error %d", verb, error);
}

static struct g_geom *g_bsd_taste(struct g_class *mp, struct g_provider *pp, int flags)
{
	g_trace(G_T_TOPOLOGY, "bsd_taste(%s,%s)", mp->name, pp->name);
	g_topology_assert();
	if (flags & G_TF_TRANSPARENT)
		return nullptr;
	struct g_consumer *cp;
	struct g_bsd_softc *ms;
	struct g_geom *gp = g_slice_new(mp, MAXPARTITIONS, pp, &cp, &ms, sizeof *ms, g_bsd_start);
	if (gp == nullptr)
		return nullptr;
	auto *gsp = (struct g_slicer *)gp->softc;
	// Attribute queries and reads sleep until their I/O is done, which must not happen under the
	// topology lock.
	g_topology_unlock();
	do {
		int type;
		off_t off;
		if (g_getattr("MBR::type", cp, &type) == 0) {
			// Only an answer of another type ends the search; a provider that does not know the
			// attribute is still examined. G_TF_INSIST overrides the type but not a missing
			// offset.
			if (type != 165 && !(flags & G_TF_INSIST))
				break;
			if (g_getattr("MBR::offset", cp, &off) != 0)
				break;
			ms->mbroffset = off;
		}
		if (g_getattr("PC98::type", cp, &type) == 0) {
			if (type != 0xc494 && !(flags & G_TF_INSIST))
				break;
			if (g_getattr("PC98::offset", cp, &off) != 0)
				break;
			ms->mbroffset = off;
		}
		u_int secsize = cp->provider->sectorsize;
		if (secsize < 512)
			break;
		// The first label found wins: in the second sector, then at byte 512 if sectors are
		// larger, then at ALT_LABELOFFSET. With 4096-byte sectors the places are 4096, 512 and the
		// alternate one.
		int error = g_bsd_try(gp, gsp, cp, secsize, ms, secsize);
		if (error && secsize != 512)
			error = g_bsd_try(gp, gsp, cp, secsize, ms, 512);
		if (error)
			error = g_bsd_try(gp, gsp, cp, secsize, ms, ALT_LABELOFFSET);
		if (error)
			break;
		g_bsd_labelsum(ms->label, ms->labelsum);
		u_char hash[16];
		error = g_getattr("BSD::labelsum", cp, &hash);
		// A partition that starts at offset 0 shows the same label again. Without this test each
		// such partition would get another BSD geom on top of it, without end.
		if (error == 0 && !memcmp(hash, ms->labelsum, sizeof hash))
			break;
		g_topology_lock();
		g_bsd_modify(gp, ms->label);
		g_topology_unlock();
	} while (0);
	g_topology_lock();
	g_access(cp, -1, 0, 0);
	// No provider means that some step above gave up or g_bsd_modify refused the label, so the new
	// geom is taken down again. This single test covers all the ways out of the loop.
	if (LIST_EMPTY(&gp->provider)) {
		g_slice_spoiled(cp);
		return nullptr;
	}
	// Reads of the label pass, deletes are refused, and writes go to g_bsd_hotwrite.
	g_slice_conf_hot(gp, 0, ms->labeloffset, LABELSIZE, G_SLICE_HOT_ALLOW,
	    G_SLICE_HOT_DENY, G_SLICE_HOT_CALL);
	gsp->hot = g_bsd_hotwrite;
	return gp;
}

extern "C" struct g_class g_bsd_class;
// The initialiser is positional and must follow the order of g_class: g_bsd_config sits in the
// ctlreq slot, and the config slot is null. The start slot is null too, since g_bsd_start is given
// to g_slice_new.
struct g_class g_bsd_class = {
    BSD_CLASS_NAME, G_VERSION, g_bsd_taste, nullptr, g_bsd_config, nullptr, nullptr, nullptr,
    nullptr, nullptr, g_bsd_dumpconf, nullptr, nullptr, g_bsd_ioctl, {}, {}};

DECLARE_GEOM_CLASS(g_bsd_class, g_bsd);
