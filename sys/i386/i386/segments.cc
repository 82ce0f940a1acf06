// Conversion between the soft descriptor form of the GDT and LDT templates
// and the 8-byte hardware segment descriptor. No machine
// state: the host tests build this file too.

#include "i386/include/segments.h"

extern "C" void ssdtosd(const struct soft_segment_descriptor *ssd,
			struct segment_descriptor *sd)
{
	sd->sd_lobase = ssd->ssd_base & 0xffffff;
	sd->sd_hibase = (ssd->ssd_base >> 24) & 0xff;
	sd->sd_lolimit = ssd->ssd_limit & 0xffff;
	sd->sd_hilimit = (ssd->ssd_limit >> 16) & 0xf;
	sd->sd_type = ssd->ssd_type;
	sd->sd_dpl = ssd->ssd_dpl;
	sd->sd_p = ssd->ssd_p;
	sd->sd_xx = 0;
	sd->sd_def32 = ssd->ssd_def32;
	sd->sd_gran = ssd->ssd_gran;
}

extern "C" void sdtossd(const struct segment_descriptor *sd,
			struct soft_segment_descriptor *ssd)
{
	ssd->ssd_base = (sd->sd_hibase << 24) | sd->sd_lobase;
	ssd->ssd_limit = (sd->sd_hilimit << 16) | sd->sd_lolimit;
	ssd->ssd_type = sd->sd_type;
	ssd->ssd_dpl = sd->sd_dpl;
	ssd->ssd_p = sd->sd_p;
	ssd->ssd_xx = 0;
	ssd->ssd_xx1 = 0;
	ssd->ssd_def32 = sd->sd_def32;
	ssd->ssd_gran = sd->sd_gran;
}
