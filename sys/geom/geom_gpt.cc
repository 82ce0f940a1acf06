// The class "GPT": the entries of a GUID partition table behind a
// protective MBR, read-only, from the primary header alone.

#include "sys/gpt.h"

#include "geom/geom_slice.h"
#include "sys/conf.h"
#include "sys/sbuf.h"
#include "sys/diskmbr.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

#define NGPTSLICES 128
// Entries larger than this are refused: the table read stays bounded.
#define GPT_ENT_SIZE_MAX 4096

struct g_gpt_softc {
	struct gpt_ent *part[NGPTSLICES];
	// The copies the pointers lead to: kept in the state so they go
	// with it however the geom ends.
	struct gpt_ent ent[NGPTSLICES];
};

static const struct uuid g_gpt_freebsd = GPT_ENT_TYPE_FREEBSD;
static const struct uuid g_gpt_unused = GPT_ENT_TYPE_UNUSED;

static int is_pmbr(const u_char *mbr)
{
	if (le16dec(mbr + DOSMAGICOFFSET) != DOSMAGIC)
		return 0;
	for (int i = 0; i < NDOSPART; i++) {
		u_char typ = mbr[DOSPARTOFF + i * sizeof(struct dos_partition) + 4];
		if (typ != 0 && typ != DOSPTYP_PMBR)
			return 0;
	}
	return 1;
}

// The header at the start of hdr (secsz bytes read): signature, a
// checksummed range inside what was read, and its CRC.
extern "C" int is_gpt_hdr(u_char *hdr, u_int secsz)
{
	if (memcmp(hdr, GPT_HDR_SIG, 8))
		return 0;
	uint32_t size = le32dec(hdr + GPT_HDR_OFF_SIZE);
	if (size > secsz)
		return 0;
	uint32_t crc = le32dec(hdr + GPT_HDR_OFF_CRC);
	le32enc(hdr + GPT_HDR_OFF_CRC, 0);
	uint32_t calc = crc32_raw(hdr, size, ~0U) ^ ~0U;
	le32enc(hdr + GPT_HDR_OFF_CRC, crc);
	return calc == crc;
}

extern "C" void gpt_ent_dec(const u_char *p, struct gpt_ent *ent)
{
	le_uuid_dec(p + GPT_ENT_OFF_TYPE, &ent->ent_type);
	le_uuid_dec(p + GPT_ENT_OFF_UUID, &ent->ent_uuid);
	ent->ent_lba_start = le64dec(p + GPT_ENT_OFF_START);
	ent->ent_lba_end = le64dec(p + GPT_ENT_OFF_END);
	ent->ent_attr = le64dec(p + GPT_ENT_OFF_ATTR);
	bcopy(p + GPT_ENT_OFF_NAME, ent->ent_name, sizeof ent->ent_name);
}

// Byte range of an entry; -1 where it does not fit, which the slicer
// refuses.
static void gpt_ent_range(const struct gpt_ent *ent, u_int secsz, off_t *off, off_t *len)
{
	int64_t o, n;
	uint64_t sectors = ent->ent_lba_end - ent->ent_lba_start + 1;
	if (ent->ent_lba_start > (uint64_t)INT64_MAX ||
	    __builtin_mul_overflow((int64_t)ent->ent_lba_start, (int64_t)secsz, &o))
		o = -1;
	if (ent->ent_lba_end < ent->ent_lba_start || sectors > (uint64_t)INT64_MAX ||
	    __builtin_mul_overflow((int64_t)sectors, (int64_t)secsz, &n))
		n = -1;
	*off = o;
	*len = n;
}

static int g_gpt_start(struct bio *) { return 0; }

static void g_gpt_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp,
    struct g_consumer *cp, struct g_provider *pp)
{
	g_slice_dumpconf(sb, indent, gp, cp, pp);
	auto *gsp = (struct g_slicer *)gp->softc;
	if (pp == nullptr || gsp == nullptr)
		return;
	auto *gs = (struct g_gpt_softc *)gsp->softc;
	struct gpt_ent *ent = gs->part[pp->index];
	if (ent == nullptr)
		return;
	char buf[UUID_TEXT_SIZE];
	snprintf_uuid(buf, sizeof buf, &ent->ent_type);
	if (indent == nullptr)
		sbuf_printf(sb, " ty %s", buf);
	else
		sbuf_printf(sb, "%s<type>%s</type>\n", indent, buf);
}

static struct g_geom *g_gpt_taste(struct g_class *mp, struct g_provider *pp, int)
{
	g_trace(G_T_TOPOLOGY, "g_gpt_taste(%s,%s)", mp->name, pp->name);
	g_topology_assert();
	struct g_consumer *cp;
	struct g_gpt_softc *gs;
	struct g_geom *gp = g_slice_new(mp, NGPTSLICES, pp, &cp, &gs, sizeof *gs, g_gpt_start);
	if (gp == nullptr)
		return nullptr;
	g_topology_unlock();
	u_char *buf = nullptr, *tbl = nullptr;
	do {
		u_int secsz = cp->provider->sectorsize;
		if (secsz < 512)
			break;
		int error;
		buf = (u_char *)g_read_data(cp, 0, 2 * (off_t)secsz, &error);
		if (buf == nullptr)
			break;
		if (!is_pmbr(buf) || !is_gpt_hdr(buf + secsz, secsz))
			break;
		u_char *hdr = buf + secsz;
		uint64_t lba = le64dec(hdr + GPT_HDR_OFF_TABLE);
		uint32_t count = le32dec(hdr + GPT_HDR_OFF_ENTRIES);
		uint32_t entsz = le32dec(hdr + GPT_HDR_OFF_ENTSZ);
		// Each entry holds at least the decoded record; the table's
		// size must not wrap.
		if (entsz < GPT_ENT_SIZE || entsz > GPT_ENT_SIZE_MAX)
			break;
		uint64_t tblsz = (uint64_t)count * entsz;
		if (tblsz > UINT32_MAX || tblsz == 0)
			break;
		// Only the first entries are used; read those.
		uint32_t used = count < NGPTSLICES ? count : NGPTSLICES;
		uint64_t rdsz = ((uint64_t)used * entsz + secsz - 1) / secsz * secsz;
		int64_t tbloff;
		if (lba > (uint64_t)INT64_MAX ||
		    __builtin_mul_overflow((int64_t)lba, (int64_t)secsz, &tbloff))
			break;
		tbl = (u_char *)g_read_data(cp, tbloff, (off_t)rdsz, &error);
		if (tbl == nullptr)
			break;
		for (uint32_t i = 0; i < used; i++) {
			struct gpt_ent *ent = &gs->ent[i];
			gpt_ent_dec(tbl + (size_t)i * entsz, ent);
			if (!memcmp(&ent->ent_type, &g_gpt_unused, sizeof g_gpt_unused))
				continue;
			gs->part[i] = ent;
			off_t off, len;
			gpt_ent_range(ent, secsz, &off, &len);
			int own = !memcmp(&ent->ent_type, &g_gpt_freebsd, sizeof g_gpt_freebsd);
			g_topology_lock();
			g_slice_config(gp, i, G_SLICE_CONFIG_SET, off, len, secsz, "%s%c%d",
			    gp->name, own ? 's' : 'p', i + 1);
			g_topology_unlock();
		}
	} while (0);
	if (tbl != nullptr)
		free(tbl, M_GEOM);
	if (buf != nullptr)
		free(buf, M_GEOM);
	g_topology_lock();
	g_access(cp, -1, 0, 0);
	if (LIST_EMPTY(&gp->provider)) {
		g_slice_spoiled(cp);
		return nullptr;
	}
	return gp;
}

extern "C" struct g_class g_gpt_class;
struct g_class g_gpt_class = {
    "GPT", G_VERSION, g_gpt_taste, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, g_gpt_dumpconf, nullptr, nullptr, nullptr, {}, {}};

DECLARE_GEOM_CLASS(g_gpt_class, g_gpt);
