// Sense data and inquiry data as devices (USB sticks among them) send
// them: the first byte picks sense flags and the response form, then up
// to 32 sense bytes and up to 256 inquiry bytes. The error action, the
// decoded sense text, the descriptions and the quirk lookups run over
// them; every text must end inside its buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cam/cam_ccb.h"
#include "cam/scsi/scsi_all.h"
#include "cam/scsi/scsi_da.h"
#include "sys/pcpu.h"
#include "sys/sbuf.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

static int row_cmp(void *key, void *row)
{
	return scsi_inquiry_match((const uint8_t *)key, &((const struct da_quirk_row *)row)->inq_pat);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint8_t ctl = data[0];
	data++;
	size--;
	static union ccb ccb;
	memset(&ccb, 0, sizeof(ccb));
	ccb.ccb_h.func_code = XPT_SCSI_CMD;
	size_t n = size < SSD_FULL_SIZE ? size : SSD_FULL_SIZE;
	memcpy(ccb.csio.sense_data.bytes, data, n);
	data += n;
	size -= n;
	uint8_t inq[256] = {};
	memcpy(inq, data, size < sizeof(inq) ? size : sizeof(inq));
	// A CDB of the sense's own bytes.
	memcpy(ccb.csio.cdb_io.cdb_bytes, ccb.csio.sense_data.bytes + 16, IOCDBLEN);
	ccb.csio.cdb_len = (uint8_t)(ctl >> 4);
	const uint8_t *inq_p = (ctl & 0x10) ? nullptr : inq;
	(void)scsi_error_action(&ccb.csio, inq_p, ctl & 0x0f);
	char buf[512];
	struct sbuf sb;
	sbuf_new(&sb, buf, sizeof(buf), 0);
	scsi_sense_sbuf(&ccb.csio, &sb, ctl & 0x1);
	sbuf_finish(&sb);
	if (strlen(sbuf_data(&sb)) >= sizeof(buf))
		__builtin_trap();
	const uint8_t *s = ccb.csio.sense_data.bytes;
	const char *k, *a;
	scsi_sense_desc(s[2] & 0xf, s[12], s[13], inq_p, &k, &a);
	if (k == nullptr || a == nullptr)
		__builtin_trap();
	if (scsi_op_desc(s[0], inq) == nullptr)
		__builtin_trap();
	char cdb[49];
	scsi_cdb_string(ccb.csio.cdb_io.cdb_bytes, cdb, sizeof(cdb));
	if (strlen(cdb) >= sizeof(cdb))
		__builtin_trap();
	(void)cam_quirkmatch(inq, (void *)da_quirk_table, DA_QUIRK_ROWS, sizeof(da_quirk_row),
			     row_cmp);
	(void)scsi_status_string(&ccb.csio);
	return 0;
}
