// What a failed SCSI command means: the recovery its sense data asks for,
// and the texts of its command, status and sense.

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/libkern.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

namespace {

// Returns the first row whose pattern fits the inquiry data, so a narrow pattern has to stand
// before a broader one. scsi_inquiry_match gives 0 on a match. Null inquiry data means no quirks
// apply.
const struct sense_quirk_row *sense_quirk(const uint8_t *inq)
{
	if (inq == nullptr)
		return nullptr;
	for (const auto &row : sense_quirk_table)
		if (scsi_inquiry_match(inq, &row.inq_pat) == 0)
			return &row;
	return nullptr;
}

// Order of a key against a row, with a range row covering the codes above
// its predecessor's.
int asc_cmp(int asc, int ascq, const struct asc_row *table, int i)
{
	// The result is negative, zero or positive for a key below, in or above row i, which is what
	// asc_search needs to halve its interval.
	const struct asc_row &r = table[i];
	if (asc != r.asc)
		return asc < r.asc ? -1 : 1;
	// A range row stores only its upper bound. If the row before it has the same asc and ascq
	// 0x01, and this one has ascq 0x7f, then 0x01 sorts below it and finds the predecessor, 0x02
	// to 0x7f match here, and 0x80 sorts above.
	if ((r.action & SSQ_RANGE) && i > 0 && table[i - 1].asc == r.asc) {
		if (ascq <= table[i - 1].ascq)
			return -1;
		return ascq <= r.ascq ? 0 : 1;
	}
	if (ascq != r.ascq)
		return ascq < r.ascq ? -1 : 1;
	return 0;
}

// Binary search, so every table passed in, quirk tables included, must be sorted by asc and then
// ascq, with each range row directly after the row that starts its range.
const struct asc_row *asc_search(int asc, int ascq, const struct asc_row *table, int n)
{
	int lo = 0, hi = n - 1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		int c = asc_cmp(asc, ascq, table, mid);
		if (c == 0)
			return &table[mid];
		if (c < 0)
			hi = mid - 1;
		else
			lo = mid + 1;
	}
	return nullptr;
}

const struct sense_key_row *key_search(int key, const struct sense_key_row *table, int n)
{
	for (int i = 0; i < n; i++)
		if (table[i].sense_key == key)
			return &table[i];
	return nullptr;
}

const uint8_t *sense_bytes(struct ccb_scsiio *csio)
{
	// With CAM_SENSE_PTR set, the sense_data area holds a pointer to the sense bytes instead of
	// the bytes themselves. It is copied out bytewise, so the area needs no pointer alignment.
	if (csio->ccb_h.flags & CAM_SENSE_PTR) {
		const uint8_t *p;
		bcopy(&csio->sense_data, &p, sizeof(p));
		return p;
	}
	return csio->sense_data.bytes;
}

struct sense_fields {
	int code, key, asc, ascq, addl;
};

sense_fields decode(const uint8_t *s)
{
	sense_fields f;
	f.code = SSD_ERRCODE(s);
	f.key = SSD_KEY(s);
	// Byte 7 counts the bytes that follow it, so byte 12 was returned only if the count is at
	// least 5, and byte 13 only if it is at least 6. A shorter reply yields 0 for the missing
	// code.
	f.addl = s[7];
	f.asc = f.addl > 4 ? s[12] : 0;
	f.ascq = f.addl > 5 ? s[13] : 0;
	return f;
}

uint32_t be32(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// The inquiry data of the CCB's device, or zeroes (a direct-access
// device) when it is not configured.
void inquiry_of(struct xpt_path *path, uint8_t *inq)
{
	// The buffer must hold 256 bytes, as those of both callers do.
	if (path == nullptr || path->device == nullptr) {
		bzero(inq, 256);
		return;
	}
	xpt_path_inquiry(path, inq);
}

} // namespace

extern "C" void fetchtableentries(int sense_key, int asc, int ascq, const uint8_t *inq_data,
				  const struct sense_key_row **sense_entry,
				  const struct asc_row **asc_entry)
{
	*sense_entry = nullptr;
	*asc_entry = nullptr;
	// The quirk row is tried first, and each half falls back to the general tables separately. A
	// device may thus override the text of one asc pair and still get the standard sense key
	// entry. Either result stays null when no table has the code.
	const struct sense_quirk_row *q = sense_quirk(inq_data);
	if (q != nullptr) {
		if (q->num_ascs > 0)
			*asc_entry = asc_search(asc, ascq, q->asc_info, q->num_ascs);
		if (q->num_sense_keys > 0)
			*sense_entry = key_search(sense_key, q->sense_key_info, q->num_sense_keys);
	}
	if (*asc_entry == nullptr)
		*asc_entry = asc_search(asc, ascq, asc_table, SCSI_ASC_ROWS);
	if (*sense_entry == nullptr)
		*sense_entry = key_search(sense_key, sense_key_table, 16);
}

extern "C" scsi_sense_action scsi_error_action(struct ccb_scsiio *csio, const uint8_t *inq_data,
					       uint32_t sense_flags)
{
	sense_fields f = decode(sense_bytes(csio));
	scsi_sense_action action;
	// A deferred error belongs to an earlier command, so its codes say nothing about this one. The
	// current command is simply retried, at the cost of one retry, without a table lookup.
	if (f.code == SSD_DEFERRED_ERROR) {
		action = SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE;
	} else {
		const struct sense_key_row *sk;
		const struct asc_row *ar;
		fetchtableentries(f.key, f.asc, f.ascq, inq_data, &sk, &ar);
		// The pair 0/0 carries no additional information, so the sense key decides even though the
		// table may have a row for it. The key's row is used unchecked: sense_key_table must cover
		// each value SSD_KEY can give.
		if (ar != nullptr && (f.asc != 0 || f.ascq != 0))
			action = ar->action;
		else
			action = sk->action;
		// These adjustments are exclusive and depend on the key. A recovered error counts as
		// success, keeping only the top byte of the table's action. SF_RETRY_UA turns a unit
		// attention into a counted retry only where the table said to fail; other recoveries
		// stand.
		if (f.key == SSD_KEY_RECOVERED_ERROR)
			action = (action & 0xff000000u) | SS_NOP | SSQ_PRINT_SENSE;
		else if (f.key == SSD_KEY_ILLEGAL_REQUEST && (sense_flags & SF_QUIET_IR))
			action &= ~SSQ_PRINT_SENSE;
		else if (f.key == SSD_KEY_UNIT_ATTENTION && (sense_flags & SF_RETRY_UA) &&
			 (action & SS_MASK) == SS_FAIL)
			action = (action & ~SS_MASK) | SS_RETRY | SSQ_DECREMENT_COUNT |
				 SSQ_PRINT_SENSE;
	}
	// Applied last, so it overrides the print choice made above. SF_PRINT_ALWAYS wins if both
	// flags are given.
	if (sense_flags & SF_PRINT_ALWAYS)
		action |= SSQ_PRINT_SENSE;
	else if (sense_flags & SF_NO_PRINT)
		action &= ~SSQ_PRINT_SENSE;
	return action;
}

extern "C" void scsi_sense_desc(int sense_key, int asc, int ascq, const uint8_t *inq_data,
				const char **sense_key_desc, const char **asc_desc)
{
	const struct sense_key_row *sk;
	const struct asc_row *ar;
	fetchtableentries(sense_key, asc, ascq, inq_data, &sk, &ar);
	*sense_key_desc = sk != nullptr ? sk->desc : "Invalid Sense Key";
	// The step back to the previous row relies on a range row never being the first of its table.
	if (ar != nullptr) {
		// A range row's text is its predecessor's.
		*asc_desc = (ar->action & SSQ_RANGE) ? (ar - 1)->desc : ar->desc;
	} else if (asc >= 0x80) {
		*asc_desc = "Vendor Specific ASC";
	} else if (ascq >= 0x80) {
		*asc_desc = "Vendor Specific ASCQ";
	} else {
		*asc_desc = "Reserved ASC/ASCQ pair";
	}
}

namespace {

// Several rows may share an opcode, each for other device types, so the scan goes on past a row
// whose mask lacks the bit. It stops at the first larger opcode, which requires ascending order.
const char *op_search(const struct op_code_row *t, int n, uint16_t opcode, uint16_t bit)
{
	for (int i = 0; i < n && t[i].opcode <= opcode; i++)
		if (t[i].opcode == opcode && (t[i].opmask & bit))
			return t[i].desc;
	return nullptr;
}

} // namespace

extern "C" const char *scsi_op_desc(uint16_t opcode, const uint8_t *inq_data)
{
	const struct op_quirk_row *q = nullptr;
	uint8_t type = 0;
	if (inq_data != nullptr) {
		type = SID_TYPE(inq_data);
		// There is no early exit, so the last matching row wins, unlike in sense_quirk.
		for (const auto &row : scsi_op_quirk_table)
			if (scsi_inquiry_match(inq_data, &row.inq_pat) == 0)
				q = &row;
	}
	// Opcodes in the vendor ranges get a name only from a quirk table; without a quirk row the
	// general table isn't consulted.
	if (q == nullptr && ((opcode >= 0x60 && opcode <= 0x7f) || opcode >= 0xc0))
		return "Vendor Specific Command";
	// Type 14 devices share the command names of type 0.
	if (type == 14)
		type = 0;
	// One mask bit per device type: type 5 gives 0x20. Types from 16 up give 0, which matches no
	// row.
	uint16_t bit = (uint16_t)(type < 16 ? 1u << type : 0);
	const char *d = nullptr;
	if (q != nullptr)
		d = op_search(q->op_table, q->num_ops, opcode, bit);
	if (d == nullptr)
		d = op_search(scsi_op_codes, SCSI_OP_ROWS, opcode, bit);
	return d != nullptr ? d : "Vendor Specific Command";
}

extern "C" char *scsi_cdb_string(const uint8_t *cdb_ptr, char *cdb_string, size_t len)
{
	if (len == 0)
		return cdb_string;
	*cdb_string = '\0';
	if (cdb_ptr == nullptr)
		return cdb_string;
	int cdb_len;
	// The top three bits of the opcode are its group, which fixes the CDB length: 0x28 is in group
	// 1 and has 10 bytes, 0xa0 is in group 5 and has 12. For groups without a fixed length here,
	// only the opcode is printed.
	switch (cdb_ptr[0] >> 5) {
	case 0:
		cdb_len = 6;
		break;
	case 1:
	case 2:
		cdb_len = 10;
		break;
	case 4:
		cdb_len = 16;
		break;
	case 5:
		cdb_len = 12;
		break;
	default:
		cdb_len = 1;
		break;
	}
	for (int i = 0; i < cdb_len; i++) {
		// Each byte is appended at the current end within the space left, so a short buffer
		// truncates the text but stays terminated.
		size_t used = strlen(cdb_string);
		snprintf(cdb_string + used, len - used, "%x ", cdb_ptr[i]);
	}
	return cdb_string;
}

extern "C" int scsi_command_string(struct ccb_scsiio *csio, struct sbuf *sb)
{
	uint8_t inq[256];
	// Room for the longest CDB: 16 bytes at up to three characters each, plus the terminator.
	char cdb_str[49];
	inquiry_of(csio->ccb_h.path, inq);
	const uint8_t *cdb = (csio->ccb_h.flags & CAM_CDB_POINTER) ? csio->cdb_io.cdb_ptr
								   : csio->cdb_io.cdb_bytes;
	sbuf_printf(sb, "%s. CDB: %s", scsi_op_desc(cdb != nullptr ? cdb[0] : 0, inq),
		    scsi_cdb_string(cdb, cdb_str, sizeof(cdb_str)));
	return 0;
}

namespace {

void info_field(struct sbuf *sb, const uint8_t *s, int key)
{
	uint32_t info = be32(s + 3);
	// The information bytes are defined only when the valid bit is set. Otherwise a nonzero value
	// is still shown, marked with a question mark.
	if (s[0] & SSD_ERRCODE_VALID) {
		switch (key) {
		case SSD_KEY_BLANK_CHECK:
			sbuf_printf(sb, " req sz: %d (decimal)", (int)info);
			break;
		case SSD_KEY_NOT_READY:
		case SSD_KEY_ILLEGAL_REQUEST:
		case SSD_KEY_UNIT_ATTENTION:
		case SSD_KEY_DATA_PROTECT:
			break;
		default:
			if (info == 0)
				break;
			if (s[2] & SSD_ILI)
				sbuf_printf(sb, " ILI (length mismatch): %d", (int)info);
			else
				sbuf_printf(sb, " info:%x", info);
			break;
		}
	} else if (info != 0) {
		sbuf_printf(sb, " info?:%x", info);
	}
}

void key_specific(struct sbuf *sb, const uint8_t *s, int key)
{
	int field = (s[16] << 8) | s[17];
	switch (key) {
	case SSD_KEY_RECOVERED_ERROR:
	case SSD_KEY_MEDIUM_ERROR:
	case SSD_KEY_HARDWARE_ERROR:
		sbuf_printf(sb, " actual retry count: %d", field);
		break;
	// With s[15] holding 0x4d and a field of 2, this prints ": Command byte 2 bit 5 is invalid":
	// 0x40 selects the CDB, 0x08 says the bit number counts, and the low three bits are 5.
	case SSD_KEY_ILLEGAL_REQUEST: {
		char bit[16] = "";
		if (s[15] & 0x08)
			snprintf(bit, sizeof(bit), "bit %d ", s[15] & 0x07);
		sbuf_printf(sb, ": %s byte %d %sis invalid", (s[15] & 0x40) ? "Command" : "Data",
			    field, bit);
		break;
	}
	default:
		sbuf_printf(sb, " sks:%#x,%#x", s[15], field);
		break;
	}
}

void fixed_sense(struct sbuf *sb, const uint8_t *s, const char *path, const uint8_t *inq)
{
	sense_fields f = decode(s);
	const char *key_desc, *asc_desc;
	scsi_sense_desc(f.key, f.asc, f.ascq, inq, &key_desc, &asc_desc);
	if (f.code == SSD_DEFERRED_ERROR)
		sbuf_printf(sb, "Deferred Error: ");
	sbuf_printf(sb, "%s", key_desc);
	info_field(sb, s, f.key);
	// Each optional field is printed only if the additional length reaches its last byte: over 3
	// for byte 11, over 6 for byte 14, over 9 for byte 17.
	if (f.addl > 3 && (s[8] | s[9] | s[10] | s[11]) != 0)
		sbuf_printf(sb, " csi:%x,%x,%x,%x", s[8], s[9], s[10], s[11]);
	sbuf_printf(sb, " asc:%x,%x\n%s%s", f.asc, f.ascq, path, asc_desc);
	if (f.addl > 6 && s[14] != 0)
		sbuf_printf(sb, " field replaceable unit: %x", s[14]);
	if (f.addl > 9 && (s[15] & SSD_SCS_VALID))
		key_specific(sb, s, f.key);
}

} // namespace

extern "C" int scsi_sense_sbuf(struct ccb_scsiio *csio, struct sbuf *sb, uint32_t flags)
{
	if (csio == nullptr || sb == nullptr)
		return -1;
	char path[64];
	uint8_t inq[256];
	xpt_path_string(csio->ccb_h.path, path, sizeof(path));
	inquiry_of(csio->ccb_h.path, inq);
	// A physical CDB address can't be read through a kernel pointer, so the command line is
	// dropped and only the sense is printed.
	if (csio->ccb_h.flags & CAM_CDB_PHYS)
		flags &= ~SSS_FLAG_PRINT_COMMAND;
	if (flags & SSS_FLAG_PRINT_COMMAND) {
		sbuf_cat(sb, path);
		scsi_command_string(csio, sb);
		sbuf_printf(sb, "\n");
	}
	// Sense at a physical address can't be read either. The command line may already be in sb when
	// -1 is returned.
	if (csio->ccb_h.flags & CAM_SENSE_PHYS)
		return -1;
	const uint8_t *s = sense_bytes(csio);
	if (s == nullptr)
		return -1;
	sbuf_cat(sb, path);
	int code = SSD_ERRCODE(s);
	if (code == SSD_CURRENT_ERROR || code == SSD_DEFERRED_ERROR) {
		fixed_sense(sb, s, path, inq);
	} else {
		sbuf_printf(sb, "Sense Error Code 0x%x", code);
		if (s[0] & SSD_ERRCODE_VALID)
			sbuf_printf(sb, " at block no. %d (decimal)", (int)be32(s + 3));
	}
	sbuf_printf(sb, "\n");
	return 0;
}

extern "C" char *scsi_sense_string(struct ccb_scsiio *csio, char *str, int str_len)
{
	struct sbuf sb;
	// The sbuf writes into the caller's fixed buffer, so longer text is cut off at str_len. The
	// result of scsi_sense_sbuf is ignored, and the string then holds whatever was added before it
	// gave up.
	sbuf_new(&sb, str, str_len, 0);
	scsi_sense_sbuf(csio, &sb, SSS_FLAG_PRINT_COMMAND);
	sbuf_finish(&sb);
	return sbuf_data(&sb);
}

extern "C" void scsi_sense_print(struct ccb_scsiio *csio)
{
	// This buffer is on the stack together with the 256-byte inquiry buffers of the functions it
	// calls, which matters if any of them is enlarged.
	char str[512];
	printf("%s", scsi_sense_string(csio, str, sizeof(str)));
}
