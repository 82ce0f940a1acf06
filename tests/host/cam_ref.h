/*
 * Holds the expected rows that the CAM tests compare with the transport's status and quirk tables.
 */
#pragma once
// The CAM tables as cam_ref.py types them.

struct cam_ref_status {
	unsigned code;
	const char *text;
};

struct cam_ref_quirk {
	int type, media;
	const char *vendor, *product, *revision;
	int quirks, mintags, maxtags;
};

// Order matters: row i is checked against row i of cam_status_table.
extern const cam_ref_status cam_ref_status_rows[];
extern const int cam_ref_status_count;
extern const cam_ref_quirk cam_ref_quirk_rows[];
extern const int cam_ref_quirk_count;
