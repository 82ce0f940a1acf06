// The classes "MBR" (the four primary partitions of sector 0) and
// "MBREXT" (the logical partitions of an extended partition's chain).

#include "sys/diskmbr.h"

#include "geom/geom_slice.h"
#include "geom/geom_slice_ctl.h"
#include "sys/conf.h"
#include "sys/sbuf.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/md5.h"
#include "sys/systm.h"

#define MBR_CLASS_NAME "MBR"
#define MBREXT_CLASS_NAME "MBREXT"

// Decodes one 16-byte on-disk entry byte by byte, so neither the alignment of the buffer nor the
// byte order of the machine matters. The bytes 3f 00 00 00 at offset 8 give a dp_start of 63.
extern "C" void dos_partition_dec(void const *pp, struct dos_partition *d)
{
	const unsigned char *p = (const unsigned char *)pp;
	d->dp_flag = p[0];
	d->dp_shd = p[1];
	d->dp_ssect = p[2];
	d->dp_scyl = p[3];
	d->dp_typ = p[4];
	d->dp_ehd = p[5];
	d->dp_esect = p[6];
	d->dp_ecyl = p[7];
	d->dp_start = le32dec(p + 8);
	d->dp_size = le32dec(p + 12);
}

// The exact inverse of dos_partition_dec, writing 16 bytes.
extern "C" void dos_partition_enc(void *pp, struct dos_partition *d)
{
	unsigned char *p = (unsigned char *)pp;
	p[0] = d->dp_flag;
	p[1] = d->dp_shd;
	p[2] = d->dp_ssect;
	p[3] = d->dp_scyl;
	p[4] = d->dp_typ;
	p[5] = d->dp_ehd;
	p[6] = d->dp_esect;
	p[7] = d->dp_ecyl;
	le32enc(p + 8, d->dp_start);
	le32enc(p + 12, d->dp_size);
}

// A disk labelled directly carries one of these as its sector 0; it
// belongs to the BSD class.
static const struct dos_partition historical_bogus_partition_table[NDOSPART] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0x80, 0, 1, 0, DOSPTYP_386BSD, 255, 255, 255, 0, 50000},
};
// Differs from the table above only in the end head, 254 in place of 255.
static const struct dos_partition historical_bogus_partition_table_fixed[NDOSPART] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0x80, 0, 1, 0, DOSPTYP_386BSD, 254, 255, 255, 0, 50000},
};

// State of one MBR geom. sec0 and slicesum describe the last sector that g_mbr_modify accepted,
// and slicesum is what a geom stacked on a slice compares its own sector with.
struct g_mbr_softc {
	int type[NDOSPART];
	u_int sectorsize;
	u_char sec0[512];
	u_char slicesum[16];
};

extern "C" struct g_class g_mbr_class;
extern "C" struct g_class g_mbrext_class;

// Turns a sector 0 into slices, for tasting as well as for rewriting. ms->sectorsize must be set
// beforehand. A bad signature, a historical table or a slice that cannot be changed returns an
// error before anything has been altered.
static int g_mbr_modify(struct g_geom *gp, struct g_mbr_softc *ms, u_char *sec0)
{
	g_topology_assert();
	if (sec0[0x1fe] != 0x55 || sec0[0x1ff] != 0xaa)
		return EBUSY;

	struct dos_partition ndp[NDOSPART];
	for (int i = 0; i < NDOSPART; i++)
		dos_partition_dec(sec0 + DOSPARTOFF + i * sizeof(struct dos_partition), &ndp[i]);
	if (!memcmp(ndp, historical_bogus_partition_table, sizeof ndp))
		return EBUSY;
	if (!memcmp(ndp, historical_bogus_partition_table_fixed, sizeof ndp))
		return EBUSY;

	off_t l[NDOSPART];
	for (int i = 0; i < NDOSPART; i++) {
		struct dos_partition *dp = &ndp[i];
		// Unused and protective entries, and those whose flag is neither 0 nor 0x80, get length
		// zero. Others are scaled to bytes: start 63 and size 1000 with 512-byte sectors become
		// offset 32256 and length 512000.
		if (dp->dp_typ == DOSPTYP_PMBR || dp->dp_typ == 0 ||
		    (dp->dp_flag != 0 && dp->dp_flag != 0x80))
			l[i] = 0;
		else
			l[i] = (off_t)dp->dp_size * ms->sectorsize;
		// All four slots are checked before the first is set, so that a conflict in the last one
		// does not leave a table half applied.
		int error = g_slice_config(gp, i, G_SLICE_CONFIG_CHECK,
		    (off_t)dp->dp_start * ms->sectorsize, l[i], ms->sectorsize, "%ss%d",
		    gp->name, 1 + i);
		if (error)
			return error;
	}
	for (int i = 0; i < NDOSPART; i++) {
		ms->type[i] = ndp[i].dp_typ;
		g_slice_config(gp, i, G_SLICE_CONFIG_SET,
		    (off_t)ndp[i].dp_start * ms->sectorsize, l[i], ms->sectorsize, "%ss%d",
		    gp->name, 1 + i);
	}
	bcopy(sec0, ms->sec0, 512);
	MD5_CTX md5sum;
	MD5Init(&md5sum);
	// Covers exactly 512 bytes whatever the sector size, because g_mbr_taste hashes the same range
	// for its comparison.
	MD5Update(&md5sum, ms->sec0, sizeof ms->sec0);
	MD5Final(ms->slicesum, &md5sum);
	return 0;
}

// Applies a new sector 0 and writes it, opening the consumer for writing
// for the time it takes. Topology lock held.
static int g_mbr_write(struct g_geom *gp, u_char *sec0, off_t len)
{
	auto *gsp = (struct g_slicer *)gp->softc;
	auto *ms = (struct g_mbr_softc *)gsp->softc;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	int opened = 0, error = 0;
	// The write count is raised only if the consumer has none, and only what was raised here is
	// given back at the end.
	if (cp->wcount == 0) {
		error = g_access(cp, 0, 1, 0);
		if (error)
			return error;
		opened = 1;
	}
	// The table is applied before it is written, so one that is refused never reaches the disk.
	error = g_mbr_modify(gp, ms, sec0);
	if (error == 0) {
		g_topology_unlock();
		error = g_write_data(cp, 0, sec0, len);
		g_topology_lock();
	}
	if (opened)
		g_access(cp, 0, -1, 0);
	return error;
}

// Handles the control request "write MBR". The data may span several 512-byte blocks and all of it
// is written from offset 0, but only the first block is read as a partition table. Failures are
// reported through gctl_error, as there is no return value.
static void g_mbr_config(struct gctl_req *req, struct g_class *mp, char const *verb)
{
	g_topology_assert();
	struct g_geom *gp = gctl_get_geom(req, mp, "geom");
	if (gp == nullptr)
		return;
	if (verb == nullptr || strcmp(verb, "write MBR")) {
		gctl_error(req, "Unknown verb");
		return;
	}
	auto *gsp = (struct g_slicer *)gp->softc;
	auto *ms = (struct g_mbr_softc *)gsp->softc;
	int len;
	auto *data = (u_char *)gctl_get_param(req, "data", &len);
	if (data == nullptr) {
		gctl_error(req, "Missing %s argument", "data");
		return;
	}
	if (len < 512 || (len % 512)) {
		gctl_error(req, "Wrong request length");
		return;
	}
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	int opened = 0;
	if (cp->wcount == 0) {
		if (g_access(cp, 0, 1, 0) != 0) {
			gctl_error(req, "conflict with open slices");
			return;
		}
		opened = 1;
	}
	if (g_mbr_modify(gp, ms, data) != 0)
		gctl_error(req, "conflict with open slices");
	else if (g_write_data(cp, 0, data, len) != 0)
		gctl_error(req, "sector zero write failed");
	if (opened)
		g_access(cp, 0, -1, 0);
}

// Rewrites sector 0 through an open slice. ENOIOCTL marks a command that is not handled here, and
// the descriptor must be open for writing. Giant is dropped before the topology lock is taken and
// picked up again after it is released.
static int g_mbr_ioctl(struct g_provider *pp, u_long cmd, void *data, int fflag,
    struct thread *)
{
	if (cmd != DIOCSMBR)
		return ENOIOCTL;
	if (!(fflag & FWRITE))
		return EPERM;
	struct g_geom *gp = pp->geom;
	int error;
	DROP_GIANT();
	g_topology_lock();
	// The slots may have gone while we waited for the lock.
	if (gp->softc == nullptr)
		error = ENXIO;
	else
		error = g_mbr_write(gp, (u_char *)data, 512);
	g_topology_unlock();
	PICKUP_GIANT();
	return error;
}

// Answers the attributes that describe a slice. A return of 1 means the bio has been delivered; 0
// means it was not answered here.
static int g_mbr_start(struct bio *bp)
{
	struct g_provider *pp = bp->bio_to;
	struct g_geom *gp = pp->geom;
	auto *gsp = (struct g_slicer *)gp->softc;
	auto *ms = (struct g_mbr_softc *)gsp->softc;
	u_int idx = pp->index;
	if (g_handleattr_int(bp, "MBR::type", ms->type[idx]))
		return 1;
	if (g_handleattr_off_t(bp, "MBR::offset", gsp->slices[idx].offset))
		return 1;
	if (g_handleattr(bp, "MBR::slicesum", ms->slicesum, sizeof ms->slicesum))
		return 1;
	return 0;
}

static void g_mbr_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp,
    struct g_consumer *cp, struct g_provider *pp)
{
	g_slice_dumpconf(sb, indent, gp, cp, pp);
	auto *gsp = (struct g_slicer *)gp->softc;
	if (pp == nullptr || gsp == nullptr)
		return;
	auto *ms = (struct g_mbr_softc *)gsp->softc;
	// A null indent selects the one-line text form, otherwise an XML element is written.
	if (indent == nullptr)
		sbuf_printf(sb, " ty %d", ms->type[pp->index]);
	else
		sbuf_printf(sb, "%s<type>%d</type>\n", indent, ms->type[pp->index]);
}

static struct g_geom *g_mbr_taste(struct g_class *mp, struct g_provider *pp, int)
{
	g_trace(G_T_TOPOLOGY, "mbr_taste(%s,%s)", mp->name, pp->name);
	g_topology_assert();
	// A slice made by this class is not searched for another MBR; logical partitions are left to
	// MBREXT.
	if (!strcmp(pp->geom->class_->name, MBR_CLASS_NAME))
		return nullptr;
	struct g_consumer *cp;
	struct g_mbr_softc *ms;
	struct g_geom *gp = g_slice_new(mp, NDOSPART, pp, &cp, &ms, sizeof *ms, g_mbr_start);
	if (gp == nullptr)
		return nullptr;
	// The reads below sleep until other threads have done the work, so the topology lock is not
	// held across them. It is retaken around each change of the slices.
	g_topology_unlock();
	do {
		u_int sectorsize = cp->provider->sectorsize;
		if (sectorsize < 512)
			break;
		ms->sectorsize = sectorsize;
		int error;
		auto *buf = (u_char *)g_read_data(cp, 0, sectorsize, &error);
		if (buf == nullptr)
			break;
		// Sector 0 seen again through a slice below: leave it.
		u_char hash[16];
		MD5_CTX md5sum;
		MD5Init(&md5sum);
		MD5Update(&md5sum, buf, 512);
		MD5Final(hash, &md5sum);
		u_char below[16];
		error = g_getattr("MBR::slicesum", cp, &below);
		// If the attribute cannot be had, below holds nothing and the comparison is skipped. Only
		// an equal digest from underneath stops the table from being used.
		if (error || memcmp(hash, below, sizeof hash)) {
			g_topology_lock();
			g_mbr_modify(gp, ms, buf);
			g_topology_unlock();
		}
		free(buf, M_GEOM);
	} while (0);
	g_topology_lock();
	// Gives up the read access that the taste needed for its I/O.
	g_access(cp, -1, 0, 0);
	// No slice came out of the sector, so the geom is of no use and the provider is reported as
	// not ours.
	if (LIST_EMPTY(&gp->provider)) {
		g_slice_spoiled(cp);
		return nullptr;
	}
	return gp;
}

struct g_class g_mbr_class = {
    MBR_CLASS_NAME, G_VERSION, g_mbr_taste, nullptr, g_mbr_config, nullptr, nullptr, nullptr,
    nullptr, nullptr, g_mbr_dumpconf, nullptr, nullptr, g_mbr_ioctl, {}, {}};

DECLARE_GEOM_CLASS(g_mbr_class, g_mbr);

#define NDOSEXTPART 32
// Records walked at most: a chain longer than this with few partitions
// in it is not a table anyone wrote.
#define NDOSEXTREC (2 * NDOSEXTPART)

// The type byte of each logical partition, by slot number. Slots are handed out in chain order,
// not by position in a record.
struct g_mbrext_softc {
	int type[NDOSEXTPART];
};

static int g_mbrext_start(struct bio *bp)
{
	struct g_provider *pp = bp->bio_to;
	auto *gsp = (struct g_slicer *)pp->geom->softc;
	auto *mp = (struct g_mbrext_softc *)gsp->softc;
	if (g_handleattr_int(bp, "MBR::type", mp->type[pp->index]))
		return 1;
	return 0;
}

static void g_mbrext_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp,
    struct g_consumer *cp, struct g_provider *pp)
{
	g_slice_dumpconf(sb, indent, gp, cp, pp);
	auto *gsp = (struct g_slicer *)gp->softc;
	if (pp == nullptr || gsp == nullptr)
		return;
	auto *mp = (struct g_mbrext_softc *)gsp->softc;
	if (indent == nullptr)
		sbuf_printf(sb, " ty %d", mp->type[pp->index]);
	else
		sbuf_printf(sb, "%s<type>%d</type>\n", indent, mp->type[pp->index]);
}

static struct g_geom *g_mbrext_taste(struct g_class *mp, struct g_provider *pp, int)
{
	g_trace(G_T_TOPOLOGY, "g_mbrext_taste(%s,%s)", mp->name, pp->name);
	g_topology_assert();
	// Only slices of an MBR geom can be extended partitions, so any other provider is turned away
	// without I/O.
	if (strcmp(pp->geom->class_->name, MBR_CLASS_NAME))
		return nullptr;
	struct g_consumer *cp;
	struct g_mbrext_softc *ms;
	struct g_geom *gp = g_slice_new(mp, NDOSEXTPART, pp, &cp, &ms, sizeof *ms,
	    g_mbrext_start);
	if (gp == nullptr)
		return nullptr;
	g_topology_unlock();
	// Byte offset of the current record, counted from the start of the extended partition, which
	// is what the consumer is attached to.
	off_t off = 0;
	int slice = 0;
	off_t seen[NDOSEXTREC];
	int nseen = 0;
	do {
		int type;
		// Answered by g_mbr_start of the geom below, from the type it stored for this slice.
		if (g_getattr("MBR::type", cp, &type) != 0)
			break;
		if (type != DOSPTYP_EXT && type != DOSPTYP_EXTLBA)
			break;
		// The offsets below are computed with a fixed 512.
		if (cp->provider->sectorsize != 512)
			break;
		for (;;) {
			// A link back to a record already read, or a chain
			// past the slots, ends the walk.
			int again = 0;
			// The offsets of all earlier records are compared, so a loop of any length is found,
			// not just a record that links to itself.
			for (int i = 0; i < nseen; i++)
				again |= seen[i] == off;
			if (again || nseen == NDOSEXTREC || slice == NDOSEXTPART)
				break;
			// The test above guarantees a free entry in seen.
			seen[nseen++] = off;
			int error;
			auto *buf = (u_char *)g_read_data(cp, off, 512, &error);
			if (buf == nullptr)
				break;
			if (buf[0x1fe] != 0x55 || buf[0x1ff] != 0xaa) {
				free(buf, M_GEOM);
				break;
			}
			struct dos_partition dp[NDOSPART];
			for (int i = 0; i < NDOSPART; i++)
				dos_partition_dec(buf + DOSPARTOFF + i * sizeof(struct dos_partition),
				    &dp[i]);
			free(buf, M_GEOM);
			// The low seven bits of the flag must be clear, which admits 0 and 0x80. An empty
			// first entry takes no slot, but the walk still follows the link.
			if ((dp[0].dp_flag & 0x7f) == 0 && dp[0].dp_size != 0 && dp[0].dp_typ != 0) {
				g_topology_lock();
				// The first entry counts from its own record. With the record at byte 1048576 and
				// a start of 63, the slice begins at 1048576 + 32256 = 1080832. The name drops the
				// last character of the geom's name and numbers from 5, so slot 0 on "ad0s2"
				// becomes "ad0s5".
				error = g_slice_config(gp, slice, G_SLICE_CONFIG_SET,
				    (off_t)dp[0].dp_start * 512 + off, (off_t)dp[0].dp_size * 512, 512,
				    "%*.*s%d", (int)strlen(gp->name) - 1, (int)strlen(gp->name) - 1,
				    gp->name, slice + 5);
				g_topology_unlock();
				ms->type[slice] = dp[0].dp_typ;
				slice++;
			}
			if (dp[1].dp_flag != 0)
				break;
			if (dp[1].dp_typ != DOSPTYP_EXT && dp[1].dp_typ != DOSPTYP_EXTLBA)
				break;
			if (dp[1].dp_size == 0)
				break;
			// The link counts from the start of the extended partition, not from the current
			// record, so it replaces off and is not added to it. A dp_start of 2048 leads to byte
			// 1048576.
			off = (off_t)dp[1].dp_start * 512;
		}
	} while (0);
	g_topology_lock();
	g_access(cp, -1, 0, 0);
	// An extended partition without a usable logical partition leaves no geom behind.
	if (LIST_EMPTY(&gp->provider)) {
		g_slice_spoiled(cp);
		return nullptr;
	}
	return gp;
}

struct g_class g_mbrext_class = {
    MBREXT_CLASS_NAME, G_VERSION, g_mbrext_taste, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, g_mbrext_dumpconf, nullptr, nullptr, nullptr, {}, {}};

DECLARE_GEOM_CLASS(g_mbrext_class, g_mbrext);
