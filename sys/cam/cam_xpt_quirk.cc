// The device quirk table and its lookup: below the device tree, which
// gives every new device the default row, and the probe, which looks the
// device up once its inquiry data is in.

#include "cam/cam.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/systm.h"

// Maps a device's inquiry data to the row of special handling that applies to it. xpt_find_quirk
// hands the raw inquiry bytes and the table to cam_quirkmatch, which tests rows through quirk_cmp,
// and the row found is stored in the device. The scan code later reads the flags through that
// pointer to decide how far to search for luns. The lookup depends on the table ending in a row
// that fits every device, so a null result is treated as a broken table.
#define T_DIRECT 0
#define T_SEQUENTIAL 1
#define T_WORM 4
#define T_CDROM 5
#define T_PROCESSOR 3
#define T_ENCLOSURE 13
#define RM SIP_MEDIA_REMOVABLE
#define FX SIP_MEDIA_FIXED
// Accepts both kinds of media. media_fits tests just the bit that applies to the device, so a row
// with both bits set fits either way.
#define RMFX (SIP_MEDIA_REMOVABLE | SIP_MEDIA_FIXED)

// Each row is a pattern (type, media, vendor, product, revision) followed by the quirk flags and
// two numbers. A trailing * stands for any ending. Keep specific rows above general ones and the
// default row last, since a search that stops at the first match would never get past it.
extern "C" const struct xpt_quirk_row xpt_quirk_table[] = {
    {{T_DIRECT, FX, "QUANTUM", "XP39100*", "*"}, 0, 24, 32},
    {{T_DIRECT, FX, "QUANTUM", "XP34550*", "*"}, 0, 24, 32},
    {{T_DIRECT, FX, "QUANTUM", "XP32275*", "*"}, 0, 24, 32},
    {{T_DIRECT, FX, "MICROP", "4421-07*", "*"}, 0, 0, 0},
    {{T_DIRECT, FX, "HP", "C372*", "*"}, 0, 0, 0},
    {{T_DIRECT, FX, "MICROP", "3391*", "x43h"}, 0, 0, 0},
    {{T_DIRECT, FX, "QUANTUM", "QM39100*", "*"}, 0, 24, 32},
    {{T_DIRECT, FX, "QUANTUM", "QM318000*", "*"}, 0, 24, 32},
    {{T_DIRECT, FX, "SEAGATE", "ST410800*", "71*"}, 0, 0, 0},
    {{T_DIRECT, FX, "SEAGATE", "ST34520*", "*"}, 0, 2, 2},
    {{T_DIRECT, FX, "SEAGATE", "ST36530*", "*"}, 0, 2, 2},
    {{T_DIRECT, FX, "SEAGATE", "ST39140*", "*"}, 0, 2, 2},
    {{T_DIRECT, FX, "IBM", "DCAS*", "*"}, 0, 0, 0},
    {{T_DIRECT, RM, "iomega", "jaz*", "*"}, 0, 0, 0},
    {{T_DIRECT, FX, "CONNER", "CFP2107*", "*"}, 0, 0, 0},
    {{T_DIRECT, FX, "VMware*", "*", "*"}, CAM_QUIRK_NOLUNS, 2, 255},
    {{T_DIRECT, FX, "SAMSUNG", "WN34324U*", "*"}, 0, 0, 0},
    {{T_DIRECT, FX, "WDIGTL", "WDE*", "*"}, 0, 0, 0},
    {{T_DIRECT, FX, "WDIGTL", "ENTERPRISE", "*"}, 0, 0, 0},
    {{T_DIRECT, FX, "SAMSUNG", "WN321010S*", "*"}, 0, 2, 32},
    {{T_ENCLOSURE, FX, "SUN", "SENA", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_ANY, RMFX, "DPT", "*", "*"}, CAM_QUIRK_NOLUNS | CAM_QUIRK_NOSERIAL, 0, 255},
    {{T_CDROM, RM, "SONY", "CD-ROM CDU*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_WORM, RM, "SONY", "CD-R   CDU9*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_WORM, RM, "YAMAHA", "CDR100*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_SEQUENTIAL, RM, "EXABYTE", "EXB-8200*", "*"},
     CAM_QUIRK_NOLUNS | CAM_QUIRK_NOSERIAL, 0, 0},
    {{T_SEQUENTIAL, RM, "EXABYTE", "IPL-6860*", "*"},
     CAM_QUIRK_NOLUNS | CAM_QUIRK_NOSERIAL, 0, 0},
    {{T_DIRECT, FX, "HITACHI", "DK31*", "*"}, CAM_QUIRK_NOLUNS, 2, 255},
    {{T_DIRECT, FX, "HITACHI", "DK32CJ*", "J8A8"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_DIRECT, FX, "HITACHI", "OPEN*", "*"}, CAM_QUIRK_HILUNS, 2, 1024},
    {{T_SEQUENTIAL, RM, "TANDBERG", " TDC 3600", "U07:"}, CAM_QUIRK_NOSERIAL, 0, 0},
    {{T_DIRECT, FX, "Maxtor", "1394 storage", "*"}, CAM_QUIRK_NOSERIAL, 0, 0},
    {{T_SEQUENTIAL, RM, "CALIPER", "CP150", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_SEQUENTIAL, RM, "KENNEDY", "96X2*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_PROCESSOR, FX, "Cabletrn", "EA41*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_PROCESSOR, FX, "CABLETRN", "EA41*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_DIRECT, FX, "TERASOLU", "TRC-22", "*"}, 0, 55, 255},
    {{T_DIRECT, FX, "VERITAS", "*", "*"}, CAM_QUIRK_HILUNS, 2, 1024},
    {{T_ANY, RMFX, "MaxOptix", "Tahiti 1", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_DIRECT, FX, "easyRAID", "*", "*"}, CAM_QUIRK_NOHILUNS, 2, 255},
    {{T_ENCLOSURE, FX, "DP", "BACKPLANE", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    // The default row: matches everything.
    {{T_ANY, RMFX, "*", "*", "*"}, 0, 2, 255},
};
// Counted in rows, not bytes. Code that sees just an extern declaration of the table cannot take
// its sizeof.
extern "C" const int xpt_quirk_table_size =
    sizeof(xpt_quirk_table) / sizeof(xpt_quirk_table[0]);
// Adding or removing a row breaks the build until this count is changed too.
static_assert(sizeof(xpt_quirk_table) / sizeof(xpt_quirk_table[0]) == 42);

namespace {

// Adapts scsi_inquiry_match to the untyped callback that cam_quirkmatch takes: key is the inquiry
// data, row a table entry. Returns 0 on a match and -1 otherwise.
int quirk_cmp(void *key, void *row)
{
	return scsi_inquiry_match((const uint8_t *)key,
				  &((const struct xpt_quirk_row *)row)->inq_pat);
}

} // namespace

// Call this once inq_data is filled in, because the match reads the type, media and identity
// strings from it.
extern "C" const struct xpt_quirk_row *xpt_find_quirk(struct xpt_device *device)
{
	auto *row = (const struct xpt_quirk_row *)cam_quirkmatch(
	    device->inq_data, (void *)xpt_quirk_table, xpt_quirk_table_size,
	    sizeof(xpt_quirk_table[0]), quirk_cmp);
	// The default row takes any type, both media kinds and any strings, so null means that row is
	// gone or damaged.
	if (row == nullptr)
		panic("xpt_find_quirk: device didn't match wildcard entry!!");
	// The device borrows a pointer into the constant table, so there is nothing to free when it is
	// replaced.
	device->quirk = row;
	return row;
}
