/*
 * Declares plain rows and the arrays holding them, so that tests can compare the driver's tables
 * and command bytes with separately typed ones; the key table has a fixed 16 rows, the others come
 * with a count.
 */
#pragma once
// The SCSI tables and CDBs as scsi_ref.py types and encodes them.

#include <cstdint>

struct scsi_ref_asc {
	unsigned asc, ascq, action;
	int range;
};

struct scsi_ref_key {
	unsigned key;
	const char *text;
	unsigned action;
};

struct scsi_ref_quirk {
	int type, media;
	const char *vendor, *product, *revision;
	unsigned quirks;
};

struct scsi_ref_rw {
	int read, min_size;
	uint64_t lba;
	uint32_t count;
	int byte2, cdb_len;
	uint8_t cdb[16];
};

extern const scsi_ref_asc scsi_ref_asc_rows[];
extern const int scsi_ref_asc_count;
extern const scsi_ref_key scsi_ref_key_rows[16];
extern const scsi_ref_quirk scsi_ref_da_quirks[];
extern const int scsi_ref_da_quirk_count;
extern const scsi_ref_rw scsi_ref_rw_rows[];
extern const int scsi_ref_rw_count;
