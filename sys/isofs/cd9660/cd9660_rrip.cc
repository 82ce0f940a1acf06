// Rock Ridge: the System Use entry walker, its handlers and the four
// handler tables (attributes, names, symbolic links, extension check).
//
// Every entry is handed to its handler only when it lies wholly inside its
// area and is long enough for the fields the handler reads. An entry whose
// length runs past the area ends the area; one that lies inside but is too
// short for its fields is stepped over like an unknown one (makefs writes
// TF entries one byte short, and the PN behind them must still be found).
// Continuation areas are followed at most RRIP_CONT_MAX times and never
// twice to the same place, so a CE chain that loops ends.

#include "sys/systm.h"
#include "sys/buf.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "isofs/cd9660/iso.h"
#include "isofs/cd9660/cd9660_mount.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/cd9660_rrip.h"

namespace {

inline uint32_t rr_le32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	    (uint32_t)p[3] << 24;
}

inline uint16_t rr_le16(const uint8_t *p)
{
	return (uint16_t)(p[0] | p[1] << 8);
}

inline const uint8_t *rec_bytes(struct iso_directory_record *rec)
{
	return reinterpret_cast<const uint8_t *>(rec);
}

inline bool sig_is(const uint8_t *e, const char *sig)
{
	return e[0] == (uint8_t)sig[0] && e[1] == (uint8_t)sig[1];
}

// Appends len bytes at the output cursor when they fit below max; returns
// false (nothing written) when they do not.
bool rr_put(struct cd9660_rr_analysis *ana, const char *p, size_t len)
{
	if ((size_t)*ana->cra_name_length_out + len > ana->cra_name_max)
		return false;
	memcpy(ana->cra_name_out, p, len);
	ana->cra_name_out += len;
	*ana->cra_name_length_out = (uint16_t)(*ana->cra_name_length_out + len);
	return true;
}

// Rewinds the output to its start.
void rr_rewind(struct cd9660_rr_analysis *ana)
{
	ana->cra_name_out -= *ana->cra_name_length_out;
	*ana->cra_name_length_out = 0;
}

} // namespace

extern "C" {

// PX: mode, links, owner and group.
static int cd9660_rrip_attr(const uint8_t *e, struct cd9660_rr_analysis *ana)
{
	struct cd9660_node *ip = ana->cra_node;
	ip->cdn_mode = rr_le16(e + 4);
	ip->cdn_links = rr_le16(e + 12);
	ip->cdn_uid = rr_le32(e + 20);
	ip->cdn_gid = rr_le32(e + 28);
	ana->cra_wanted &= ~RR_BIT_PX;
	return RR_BIT_PX;
}

static void cd9660_rrip_defattr(struct iso_directory_record *rec,
				struct cd9660_rr_analysis *ana)
{
	printf("RRIP without PX field?\n");
	cd9660_defattr(rec, ana->cra_node, nullptr);
}

// TF: creation (skipped), modification, access and attribute change.
static int cd9660_rrip_tstamp(const uint8_t *e, struct cd9660_rr_analysis *ana)
{
	struct cd9660_node *ip = ana->cra_node;
	uint8_t flags = e[4];
	const uint8_t *p = e + 5;
	bool longform = (flags & RR_TF_LONGFORM) != 0;
	int size = longform ? 17 : 7;
	auto conv = [&](struct cd9660_timespec *out) {
		struct timespec ts = {0, 0};
		if (longform)
			cd9660_tstamp_conv17(p, &ts);
		else
			cd9660_tstamp_conv7(p, &ts);
		out->tv_sec = ts.tv_sec;
		out->tv_nsec = ts.tv_nsec;
		p += size;
	};

	if (flags & RR_TF_CREATE)
		p += size;
	if (flags & RR_TF_MODIFY)
		conv(&ip->cdn_mtime);
	else
		ip->cdn_mtime = {0, 0};
	if (flags & RR_TF_ACCESS)
		conv(&ip->cdn_atime);
	else
		ip->cdn_atime = ip->cdn_mtime;
	if (flags & RR_TF_ATTR)
		conv(&ip->cdn_ctime);
	else
		ip->cdn_ctime = ip->cdn_mtime;
	ana->cra_wanted &= ~RR_BIT_TF;
	return RR_BIT_TF;
}

static void cd9660_rrip_deftstamp(struct iso_directory_record *rec,
				  struct cd9660_rr_analysis *ana)
{
	cd9660_deftstamp(rec, ana->cra_node, nullptr);
}

// PN: the device number of a device node.
static int cd9660_rrip_device(const uint8_t *e, struct cd9660_rr_analysis *ana)
{
	uint32_t high = rr_le32(e + 4), low = rr_le32(e + 12);
	// Major (bits 8-15) and minor recombined give the low word back.
	if (high == 0)
		ana->cra_node->cdn_rdev = low;
	else
		ana->cra_node->cdn_rdev = high << 8 | (low & ~0xff00u);
	ana->cra_wanted &= ~RR_BIT_PN;
	return RR_BIT_PN;
}

// RE: a relocated directory, hidden from its physical parent.
static int cd9660_rrip_reldir(const uint8_t *, struct cd9660_rr_analysis *ana)
{
	*ana->cra_name_length_out = 0;
	ana->cra_wanted = 0;
	return RR_BIT_NM | RR_BIT_CL | RR_BIT_PL | RR_BIT_RE;
}

// RR: which entries the record carries.
static int cd9660_rrip_idflag(const uint8_t *e, struct cd9660_rr_analysis *ana)
{
	ana->cra_wanted &= (uint32_t)e[4] | ~0xffu;
	if (ana->cra_wanted & RR_BIT_RE)
		return cd9660_rrip_reldir(e, ana);
	return RR_BIT_RR;
}

// CE: where the next area is.
static int cd9660_rrip_cont(const uint8_t *e, struct cd9660_rr_analysis *ana)
{
	ana->cra_cont_block = rr_le32(e + 4);
	ana->cra_cont_offset = rr_le32(e + 12);
	ana->cra_cont_length = rr_le32(e + 20);
	return RR_BIT_CE;
}

static int cd9660_rrip_stop(const uint8_t *, struct cd9660_rr_analysis *)
{
	return RR_BIT_ST;
}

// NM: the alternate name, possibly in several pieces.
static int cd9660_rrip_altname(const uint8_t *e, struct cd9660_rr_analysis *ana)
{
	// Once the name is complete or given up, later NM entries would only
	// append stray pieces to it.
	if ((ana->cra_wanted & RR_BIT_NM) == 0)
		return 0;
	const char *piece = reinterpret_cast<const char *>(e + 5);
	size_t len = (size_t)e[2] - 5;
	bool final = true, ok = true;
	switch (e[4]) {
	case 0:
		break;
	case RR_NM_CONTINUE:
		final = false;
		break;
	case RR_NM_CURRENT:
		piece = ".";
		len = 1;
		break;
	case RR_NM_PARENT:
		piece = "..";
		len = 2;
		break;
	case RR_NM_HOST:
		piece = hostname;
		len = strlen(hostname);
		break;
	default:
		printf("RRIP with incorrect NM flags?\n");
		ok = false;
		break;
	}
	if (!ok || !rr_put(ana, piece, len)) {
		ana->cra_wanted &= ~RR_BIT_NM;
		rr_rewind(ana);
		return 0;
	}
	if (!final)
		return 0;
	ana->cra_wanted &= ~RR_BIT_NM;
	return RR_BIT_NM;
}

// The ISO name, translated but kept as stored.
static void cd9660_rrip_defname(struct iso_directory_record *rec,
				struct cd9660_rr_analysis *ana)
{
	const uint8_t *r = rec_bytes(rec);
	struct cd9660_mount_data *cdm = ana->cra_mount_data;
	char *start = ana->cra_name_out - *ana->cra_name_length_out;
	// Room for "=" and 255 bytes, each possibly converted to two.
	u_char tmp[2 * 256 + 2];
	u_short len = 0;
	isofntrans(r + 33, r[32], tmp, &len, 1, (r[25] & ISO_FLAG_ASSOCIATED) != 0,
		   cdm->cdm_joliet_level, cdm->cdm_flags, cdm->cdm_conv_to_local);
	// "=" and a 255-byte name do not fit an entry's 8-bit name length.
	if (len > ana->cra_name_max)
		len = ana->cra_name_max;
	memcpy(start, tmp, len);
	if (len > 0 && start[0] == 0) {
		start[0] = '.';
		len = 1;
	} else if (len > 0 && start[0] == 1) {
		start[0] = start[1] = '.';
		len = 2;
	}
	*ana->cra_name_length_out = len;
	ana->cra_name_out = start + len;
}

// CL and PL: the file number of a child or parent link.
static int cd9660_rrip_pclink(const uint8_t *e, struct cd9660_rr_analysis *ana)
{
	*ana->cra_file_number_out = rr_le32(e + 4) << ana->cra_mount_data->cdm_block_shift;
	ana->cra_wanted &= ~(RR_BIT_CL | RR_BIT_PL);
	return sig_is(e, "CL") ? RR_BIT_CL : RR_BIT_PL;
}

// SL: one piece of a symbolic link's target.
static int cd9660_rrip_slink(const uint8_t *e, struct cd9660_rr_analysis *ana)
{
	const uint8_t *comp = e + 5, *end = e + e[2];
	for (; comp + 2 <= end; comp += 2 + comp[1]) {
		bool ok = true;
		if (!ana->cra_continued && *ana->cra_name_length_out < ana->cra_name_max)
			rr_put(ana, "/", 1);
		ana->cra_continued = 0;
		const char *bytes = reinterpret_cast<const char *>(comp + 2);
		switch (comp[0]) {
		case 0:
			ok = rr_put(ana, bytes, comp[1]);
			break;
		case RR_SL_CONTINUE:
			ana->cra_continued = 1;
			ok = rr_put(ana, bytes, comp[1]);
			break;
		case RR_SL_CURRENT:
			ok = rr_put(ana, ".", 1);
			break;
		case RR_SL_PARENT:
			ok = rr_put(ana, "..", 2);
			break;
		case RR_SL_ROOT:
			break;
		case RR_SL_VOLROOT: {
			rr_rewind(ana);
			const char *mnt = ana->cra_mount_data->cdm_mount->mnt_stat.f_mntonname;
			ok = rr_put(ana, mnt, strnlen(mnt, sizeof
				(ana->cra_mount_data->cdm_mount->mnt_stat.f_mntonname)));
			break;
		}
		case RR_SL_HOST:
			ok = rr_put(ana, hostname, strlen(hostname));
			break;
		default:
			printf("RRIP with incorrect flags?");
			ok = false;
			break;
		}
		if (!ok) {
			ana->cra_continued = 1;
			ana->cra_wanted = 0;
			rr_rewind(ana);
			return 0;
		}
	}
	if (e[4] != 0)
		return 0;
	ana->cra_wanted &= ~RR_BIT_SL;
	return RR_BIT_SL;
}

// ER: the Rock Ridge extension, version 1, under its 1991A name or the
// names of its IEEE 1282 form (makefs writes "IEEE_P1282").
static int cd9660_rrip_extref(const uint8_t *e, struct cd9660_rr_analysis *ana)
{
	static const char *const ids[] = {"RRIP_1991A", "IEEE_P1282", "IEEE_1282"};
	if (e[7] != 1)
		return 0;
	for (const char *id : ids) {
		size_t n = strlen(id);
		if (e[4] == n && memcmp(e + 8, id, n) == 0) {
			ana->cra_wanted &= ~RR_BIT_ER;
			return RR_BIT_ER;
		}
	}
	return 0;
}

const struct cd9660_rr_handler rrip_table_analyze[] = {
	{{'P', 'X'}, cd9660_rrip_attr, cd9660_rrip_defattr, RR_BIT_PX},
	{{'T', 'F'}, cd9660_rrip_tstamp, cd9660_rrip_deftstamp, RR_BIT_TF},
	{{'P', 'N'}, cd9660_rrip_device, nullptr, RR_BIT_PN},
	{{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_BIT_RR},
	{{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_BIT_CE},
	{{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_BIT_ST},
	{{0, 0}, nullptr, nullptr, 0},
};

const struct cd9660_rr_handler rrip_table_getname[] = {
	{{'N', 'M'}, cd9660_rrip_altname, cd9660_rrip_defname, RR_BIT_NM},
	{{'C', 'L'}, cd9660_rrip_pclink, nullptr, RR_BIT_CL | RR_BIT_PL},
	{{'P', 'L'}, cd9660_rrip_pclink, nullptr, RR_BIT_CL | RR_BIT_PL},
	{{'R', 'E'}, cd9660_rrip_reldir, nullptr, RR_BIT_RE},
	{{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_BIT_RR},
	{{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_BIT_CE},
	{{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_BIT_ST},
	{{0, 0}, nullptr, nullptr, 0},
};

const struct cd9660_rr_handler rrip_table_getsymname[] = {
	{{'S', 'L'}, cd9660_rrip_slink, nullptr, RR_BIT_SL},
	{{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_BIT_RR},
	{{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_BIT_CE},
	{{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_BIT_ST},
	{{0, 0}, nullptr, nullptr, 0},
};

const struct cd9660_rr_handler rrip_table_extref[] = {
	{{'E', 'R'}, cd9660_rrip_extref, nullptr, RR_BIT_ER},
	{{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_BIT_CE},
	{{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_BIT_ST},
	{{0, 0}, nullptr, nullptr, 0},
};

} // extern "C"

namespace {

// Whether an entry of len bytes (already known to lie inside its area)
// holds every field its handler reads.
bool rr_entry_fits(const uint8_t *e, size_t len)
{
	if (sig_is(e, "PX"))
		return len >= 32;
	if (sig_is(e, "PN"))
		return len >= 16;
	if (sig_is(e, "CE"))
		return len >= 24;
	if (sig_is(e, "CL") || sig_is(e, "PL"))
		return len >= 8;
	if (sig_is(e, "RR"))
		return len >= 5;
	if (sig_is(e, "NM"))
		return len >= 5;
	if (sig_is(e, "ER"))
		return len >= 8 && 8 + (size_t)e[4] <= len;
	if (sig_is(e, "TF")) {
		if (len < 5)
			return false;
		size_t n = 0;
		for (uint8_t f = e[4] & 0xf; f != 0; f &= f - 1)
			n++;
		return 5 + n * ((e[4] & RR_TF_LONGFORM) ? 17 : 7) <= len;
	}
	if (sig_is(e, "SL")) {
		if (len < 5)
			return false;
		size_t off = 5;
		while (off < len) {
			if (off + 2 > len || off + 2 + e[off + 1] > len)
				return false;
			off += 2 + e[off + 1];
		}
		return true;
	}
	return true; // ST, RE: header only
}

const struct cd9660_rr_handler *rr_find(const struct cd9660_rr_handler *table,
					const uint8_t *e)
{
	for (; table->crh_func != nullptr; table++)
		if (sig_is(e, table->crh_sig))
			return table;
	return nullptr;
}

} // namespace

extern "C" int cd9660_rrip_loop(struct iso_directory_record *rec,
				struct cd9660_rr_analysis *ana,
				const struct cd9660_rr_handler *table)
{
	struct cd9660_mount_data *cdm = ana->cra_mount_data;
	const uint8_t *r = rec_bytes(rec);
	size_t reclen = r[0], namelen = r[32];
	size_t start = 33 + namelen + ((namelen & 1) == 0 ? 1 : 0);
	if (namelen >= 1 && r[33] == 0 && rr_le32(r + 2) == (uint32_t)cdm->cdm_root_extent)
		start += cdm->cdm_susp_root_skip;
	else
		start += cdm->cdm_susp_skip;

	const uint8_t *area = r + start;
	size_t area_len = start < reclen ? reclen - start : 0;
	struct buf *bp = nullptr;
	uint64_t seen_block[RRIP_CONT_MAX], seen_offset[RRIP_CONT_MAX];
	int nseen = 0;
	int result = 0;

	for (;;) {
		ana->cra_cont_length = 0;
		size_t off = 0;
		while (area_len - off >= 4) {
			const uint8_t *e = area + off;
			size_t len = e[2];
			if (len < 4 || len > area_len - off)
				break;
			if (e[3] == 1) {
				const struct cd9660_rr_handler *h = rr_find(table, e);
				if (h != nullptr && rr_entry_fits(e, len))
					result |= h->crh_func(e, ana);
				if (ana->cra_wanted == 0)
					goto done;
				if (result & RR_BIT_ST) {
					result &= ~RR_BIT_ST;
					break;
				}
			}
			off += len;
		}

		if (ana->cra_wanted == 0 || ana->cra_cont_length == 0)
			break;
		if (ana->cra_cont_block >= (uint64_t)cdm->cdm_volume_blocks ||
		    ana->cra_cont_offset + ana->cra_cont_length > (uint64_t)cdm->cdm_block_size)
			break;
		if (nseen == RRIP_CONT_MAX)
			break;
		bool again = false;
		for (int i = 0; i < nseen; i++)
			if (seen_block[i] == ana->cra_cont_block &&
			    seen_offset[i] == ana->cra_cont_offset)
				again = true;
		if (again)
			break;
		seen_block[nseen] = ana->cra_cont_block;
		seen_offset[nseen] = ana->cra_cont_offset;
		nseen++;

		if (bp != nullptr) {
			brelse(bp);
			bp = nullptr;
		}
		if (bread(cdm->cdm_device_vnode,
			  (int64_t)(ana->cra_cont_block << (cdm->cdm_block_shift - 9)),
			  cdm->cdm_block_size, NOCRED, &bp) != 0) {
			brelse(bp);
			bp = nullptr;
			break;
		}
		area = reinterpret_cast<const uint8_t *>(bp->b_data) + ana->cra_cont_offset;
		area_len = ana->cra_cont_length;
	}
done:
	if (bp != nullptr)
		brelse(bp);
	for (; table->crh_func != nullptr; table++)
		if (table->crh_default != nullptr && (result & table->crh_bit) == 0)
			table->crh_default(rec, ana);
	return result;
}

extern "C" int cd9660_rrip_analyze(struct iso_directory_record *rec,
				   struct cd9660_node *node,
				   struct cd9660_mount_data *cdm)
{
	struct cd9660_rr_analysis ana = {};
	ana.cra_node = node;
	ana.cra_mount_data = cdm;
	ana.cra_wanted = RR_BIT_PX | RR_BIT_PN | RR_BIT_TF;
	return cd9660_rrip_loop(rec, &ana, rrip_table_analyze);
}

extern "C" int cd9660_rrip_getname(struct iso_directory_record *rec,
				   char *outbuf, u_short *outlen, uint32_t *inump,
				   struct cd9660_mount_data *cdm)
{
	struct cd9660_rr_analysis ana = {};
	const uint8_t *r = rec_bytes(rec);
	const struct cd9660_rr_handler *table = rrip_table_getname;

	*outlen = 0;
	ana.cra_mount_data = cdm;
	ana.cra_file_number_out = inump;
	ana.cra_name_out = outbuf;
	ana.cra_name_length_out = outlen;
	ana.cra_name_max = RRIP_NAME_MAX;
	ana.cra_wanted = RR_BIT_NM | RR_BIT_CL | RR_BIT_PL | RR_BIT_RE;
	if (r[32] >= 1 && (r[33] == 0 || r[33] == 1)) {
		// "." and "..": the ISO name, and NM entries are ignored.
		cd9660_rrip_defname(rec, &ana);
		ana.cra_wanted &= ~RR_BIT_NM;
		table++;
	}
	return cd9660_rrip_loop(rec, &ana, table);
}

extern "C" int cd9660_rrip_getsymname(struct iso_directory_record *rec,
				      char *outbuf, u_short *outlen,
				      struct cd9660_mount_data *cdm)
{
	struct cd9660_rr_analysis ana = {};
	*outlen = 0;
	ana.cra_mount_data = cdm;
	ana.cra_name_out = outbuf;
	ana.cra_name_length_out = outlen;
	ana.cra_name_max = RRIP_SYMNAME_MAX;
	ana.cra_continued = 1;
	ana.cra_wanted = RR_BIT_SL;
	return cd9660_rrip_loop(rec, &ana, rrip_table_getsymname) & RR_BIT_SL;
}

extern "C" int cd9660_rrip_offset(struct iso_directory_record *rec,
				  struct cd9660_mount_data *cdm)
{
	static const uint8_t sp[6] = {'S', 'P', 7, 1, 0xbe, 0xef};
	const uint8_t *r = rec_bytes(rec);
	size_t reclen = r[0];
	const uint8_t *p;

	// The SP entry (7 bytes) must lie inside the record.
	cdm->cdm_susp_root_skip = 0;
	p = r + 34;
	if (reclen < 34 + 7 || memcmp(p, sp, sizeof(sp)) != 0) {
		cdm->cdm_susp_root_skip = 15;
		p = r + 49;
		if (reclen < 49 + 7 || memcmp(p, sp, sizeof(sp)) != 0)
			return -1;
	}

	struct cd9660_rr_analysis ana = {};
	ana.cra_mount_data = cdm;
	ana.cra_wanted = RR_BIT_ER;
	if ((cd9660_rrip_loop(rec, &ana, rrip_table_extref) & RR_BIT_ER) == 0)
		return -1;
	return p[6];
}
