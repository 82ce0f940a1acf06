// The SCSI layer: the sense, additional-sense and quirk tables against a
// second transcription (scsi_ref.py), the READ/WRITE CDB choice against a
// reference encoder, the error action of every sense key and of sampled
// ASC rows (ranges and quirk rows too), the decoded sense as text for
// crafted sense buffers, operation names, rates and the settle delay.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cam/cam_xpt.h"
#include "cam/scsi/scsi_all.h"
#include "cam/scsi/scsi_da.h"
#include "fakes.h"
#include "scsi_ref.h"
#include "sys/errno.h"
#include "sys/sbuf.h"

extern "C" int bootverbose;

namespace {

// Builds a standard inquiry block: device type in byte 0, the removable flag in bit 7 of byte 1,
// version 3 in byte 2. The additional length 31 counts from byte 5, so 36 bytes are valid, ending
// with the revision at 32-35.
std::vector<uint8_t> inquiry(int type, bool removable, const char *vendor,
			     const char *product, const char *rev = "1.0")
{
	std::vector<uint8_t> inq(256, 0);
	inq[0] = (uint8_t)type;
	inq[1] = removable ? 0x80 : 0;
	inq[2] = 3;
	inq[4] = 31;
	// The three text fields (8 + 16 + 4 = 28 bytes) are blank-padded and carry no terminator.
	// Blanks go in first because each copy stops at the end of its string; strnlen keeps a long
	// vendor from running into the product.
	memset(&inq[8], ' ', 28);
	memcpy(&inq[8], vendor, strnlen(vendor, 8));
	memcpy(&inq[16], product, strnlen(product, 16));
	memcpy(&inq[32], rev, strnlen(rev, 4));
	return inq;
}

// Makes a CCB with fixed-format sense data. The default length of 10 covers bytes 8-17, so the ASC
// pair at 12 and 13 and the key-specific bytes at 15-17 all count. Returned by value, so a test
// may edit its copy.
union ccb sense_ccb(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t code = 0x70,
		    uint8_t addl = 10)
{
	union ccb ccb;
	// Zeroed flags mean the sense bytes lie in the CCB itself; tests set a flag to choose another
	// place.
	memset(&ccb, 0, sizeof(ccb));
	ccb.ccb_h.func_code = XPT_SCSI_CMD;
	uint8_t *s = ccb.csio.sense_data.bytes;
	s[0] = code;
	s[2] = key;
	s[7] = addl;
	s[12] = asc;
	s[13] = ascq;
	return ccb;
}

// The returned string copies the text out before the stack buffer goes away.
std::string sense_text(union ccb *ccb, uint32_t flags = 0)
{
	char buf[512];
	struct sbuf sb;
	sbuf_new(&sb, buf, sizeof(buf), 0);
	// EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns void.
	EXPECT_EQ(scsi_sense_sbuf(&ccb->csio, &sb, flags), 0);
	sbuf_finish(&sb);
	return sbuf_data(&sb);
}

TEST(ScsiTables, AscRowsMatchTheTranscription)
{
	// A fatal check: with unequal counts the loop would index past the end of the shorter table.
	ASSERT_EQ(scsi_ref_asc_count, SCSI_ASC_ROWS);
	for (int i = 0; i < SCSI_ASC_ROWS; i++) {
		const asc_row &r = asc_table[i];
		const scsi_ref_asc &ref = scsi_ref_asc_rows[i];
		SCOPED_TRACE(testing::Message() << std::hex << "row " << std::dec << i << " "
						<< std::hex << ref.asc << "/" << ref.ascq);
		EXPECT_EQ(r.asc, ref.asc);
		EXPECT_EQ(r.ascq, ref.ascq);
		EXPECT_EQ(r.action, ref.action);
		if (i > 0) {
			// Strictly ascending by ASC, then ASCQ, so a duplicate pair fails as well as a
			// misplaced one.
			EXPECT_TRUE(asc_table[i - 1].asc < r.asc ||
				    (asc_table[i - 1].asc == r.asc && asc_table[i - 1].ascq < r.ascq));
		}
		// A range row ends its ASC, has no text, and follows a row of its
		// ASC that has one.
		if (ref.range) {
			// ASCQ 0xff makes the range row sort behind the other rows of its ASC, which leaves
			// the row with the text just before it.
			EXPECT_EQ(r.ascq, 0xff);
			EXPECT_TRUE(r.action & SSQ_RANGE);
			EXPECT_EQ(r.desc, nullptr);
			// Must be fatal, as the next checks read row i - 1.
			ASSERT_GT(i, 0);
			EXPECT_EQ(asc_table[i - 1].asc, r.asc);
			EXPECT_NE(asc_table[i - 1].desc, nullptr);
		} else {
			EXPECT_FALSE(r.action & SSQ_RANGE);
			// Fatal because strlen would dereference the null pointer.
			ASSERT_NE(r.desc, nullptr);
			EXPECT_GT(strlen(r.desc), 0u);
		}
	}
	EXPECT_STREQ(asc_table[0].desc, "No additional sense information");
	EXPECT_STREQ(asc_table[SCSI_ASC_ROWS - 1].desc, "program memory area is full");
}

TEST(ScsiTables, SenseKeyAndDiskQuirkRowsMatchTheTranscription)
{
	// The sense key is four bits wide, so 16 rows cover every value and the key doubles as the
	// index.
	for (int k = 0; k < 16; k++) {
		EXPECT_EQ(sense_key_table[k].sense_key, scsi_ref_key_rows[k].key);
		EXPECT_STREQ(sense_key_table[k].desc, scsi_ref_key_rows[k].text);
		EXPECT_EQ(sense_key_table[k].action, scsi_ref_key_rows[k].action) << k;
	}
	ASSERT_EQ(scsi_ref_da_quirk_count, DA_QUIRK_ROWS);
	for (int i = 0; i < DA_QUIRK_ROWS; i++) {
		const da_quirk_row &r = da_quirk_table[i];
		const scsi_ref_quirk &ref = scsi_ref_da_quirks[i];
		SCOPED_TRACE(i);
		EXPECT_EQ(r.inq_pat.type, ref.type);
		EXPECT_EQ(r.inq_pat.media_type, ref.media);
		EXPECT_STREQ(r.inq_pat.vendor, ref.vendor);
		EXPECT_STREQ(r.inq_pat.product, ref.product);
		EXPECT_STREQ(r.inq_pat.revision, ref.revision);
		EXPECT_EQ(r.quirks, ref.quirks);
	}
	// The operation table is ascending by opcode.
	for (int i = 1; i < SCSI_OP_ROWS; i++)
		EXPECT_LE(scsi_op_codes[i - 1].opcode, scsi_op_codes[i].opcode) << i;
}

TEST(ScsiReadWrite, CdbChoiceMatchesTheReferenceEncoder)
{
	uint8_t data[16];
	for (int i = 0; i < scsi_ref_rw_count; i++) {
		const scsi_ref_rw &c = scsi_ref_rw_rows[i];
		SCOPED_TRACE(testing::Message() << "read " << c.read << " min " << c.min_size
						<< " lba " << c.lba << " count " << c.count);
		union ccb ccb;
		// Filled with junk so that a field the builder forgets to set shows up, instead of passing
		// as a zero.
		memset(&ccb, 0xee, sizeof(ccb));
		scsi_read_write(&ccb.csio, 3, nullptr, MSG_SIMPLE_Q_TAG, c.read, (uint8_t)c.byte2,
				c.min_size, c.lba, c.count, data, 512, SSD_FULL_SIZE, 7000);
		// Fatal because the reference length bounds the comparison below. CDB bytes beyond that
		// length are not compared.
		ASSERT_EQ(ccb.csio.cdb_len, c.cdb_len);
		EXPECT_EQ(memcmp(ccb.csio.cdb_io.cdb_bytes, c.cdb, (size_t)c.cdb_len), 0);
		EXPECT_EQ(ccb.ccb_h.func_code, XPT_SCSI_CMD);
		EXPECT_EQ(ccb.ccb_h.flags & CAM_DIR_MASK, c.read ? CAM_DIR_IN : CAM_DIR_OUT);
		EXPECT_EQ(ccb.ccb_h.retry_count, 3u);
		EXPECT_EQ(ccb.ccb_h.timeout, 7000u);
		EXPECT_EQ(ccb.csio.data_ptr, data);
		// The buffer has only 16 bytes although 512 are announced; the test builds the command and
		// never starts a transfer.
		EXPECT_EQ(ccb.csio.dxfer_len, 512u);
	}
}

// One CCB is reused for every command, so each builder has to overwrite what the one before it
// left in the bytes checked here.
TEST(ScsiBuilders, CapacityCacheAndModeCommands)
{
	union ccb ccb;
	uint8_t buf[300];
	scsi_read_capacity_16(&ccb.csio, 1, nullptr, MSG_SIMPLE_Q_TAG, 0x0102030405060708ull, 0,
			      0, buf, SSD_FULL_SIZE, 60000);
	// Multi-byte fields are big-endian: the block address fills bytes 2-9 and the allocation
	// length bytes 10-13. The length 12 is not an argument; the builder supplies it, and the
	// transfer length must agree.
	const uint8_t rc16[16] = {0x9e, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 12, 0, 0};
	EXPECT_EQ(ccb.csio.cdb_len, 16);
	EXPECT_EQ(memcmp(ccb.csio.cdb_io.cdb_bytes, rc16, 16), 0);
	EXPECT_EQ(ccb.csio.dxfer_len, 12u);
	scsi_synchronize_cache(&ccb.csio, 1, nullptr, MSG_SIMPLE_Q_TAG, 0x11223344, 0x5566,
			       SSD_FULL_SIZE, 1);
	const uint8_t sc[10] = {0x35, 0, 0x11, 0x22, 0x33, 0x44, 0, 0x55, 0x66, 0};
	EXPECT_EQ(memcmp(ccb.csio.cdb_io.cdb_bytes, sc, 10), 0);
	EXPECT_EQ(ccb.ccb_h.flags & CAM_DIR_MASK, CAM_DIR_NONE);
	scsi_start_stop(&ccb.csio, 1, nullptr, MSG_SIMPLE_Q_TAG, 1, 1, 1, SSD_FULL_SIZE, 1);
	// Immediate is bit 0 of byte 1; start (0x01) and load/eject (0x02) together give 0x03 in byte
	// 4.
	EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[1], 0x01);
	EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[4], 0x03);
	EXPECT_TRUE(ccb.ccb_h.flags & CAM_HIGH_POWER);
	// Mode sense: 6 bytes under 256 and a minimum below 10, else 10.
	scsi_mode_sense_len(&ccb.csio, 1, nullptr, 0, 1, 0x40, 0x08, buf, 255, 6, 32, 1);
	EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[0], MODE_SENSE_6);
	EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[1], SMS_DBD);
	// Page control and page code share a byte: 0x40 | 0x08 = 0x48.
	EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[2], 0x48);
	EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[4], 255);
	scsi_mode_sense_len(&ccb.csio, 1, nullptr, 0, 0, 0, 0x08, buf, 300, 6, 32, 1);
	EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[0], MODE_SENSE_10);
	// A length of 300 does not fit the single length byte of the short form; as 0x012c it is split
	// over bytes 7 and 8.
	EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[7], 0x01);
	EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[8], 0x2c);
	// Twelve bytes would fit the 6-byte command, so it is the minimum size of 10 that selects the
	// long form. Byte 1 joins the page format bit 0x10 with the save pages bit 0x01.
	scsi_mode_select_len(&ccb.csio, 1, nullptr, 0, 1, 1, buf, 12, 10, 32, 1);
	EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[0], MODE_SELECT_10);
	EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[1], 0x11);
	EXPECT_EQ(ccb.ccb_h.flags & CAM_DIR_MASK, CAM_DIR_OUT);
	scsi_log_sense(&ccb.csio, 1, nullptr, 0, 0x40, 0x0d, 1, 1, 0x1234, buf, 200, 32, 1);
	// Byte 2 is 0x40 | 0x0d, equal to the opcode only by chance. The parameter pointer lies in
	// bytes 5-6 and the length in bytes 7-8.
	const uint8_t ls[10] = {0x4d, 0x03, 0x4d, 0, 0, 0x12, 0x34, 0, 200, 0};
	EXPECT_EQ(memcmp(ccb.csio.cdb_io.cdb_bytes, ls, 10), 0);
	scsi_report_luns(&ccb.csio, 1, nullptr, 0, 2, buf, 0x10203, 32, 1);
	// This command has a four-byte length in bytes 6-9, so 0x10203 becomes 0, 1, 2, 3.
	const uint8_t rl[12] = {0xa0, 0, 2, 0, 0, 0, 0, 1, 2, 3, 0, 0};
	EXPECT_EQ(memcmp(ccb.csio.cdb_io.cdb_bytes, rl, 12), 0);
}

// One sense triple with the caller's flags and the complete action word expected for it. The errno
// sits in the low bits, below the action and print flags.
struct action_case {
	uint8_t key, asc, ascq;
	uint32_t sense_flags;
	uint32_t want;
};

TEST(ScsiErrorAction, EverySenseKeyAndSampledAscRows)
{
	// The flags can be followed in the words: SF_QUIET_IR takes 0x800 out of 0x20816, giving
	// 0x20016; SF_RETRY_UA turns 0x20806 into 0x10906 with the same errno. Of ASC 0x40, ASCQ 0x85
	// falls in a range and carries 0x400 more than 0x80 and 0x7f. With both print flags set,
	// SF_PRINT_ALWAYS wins.
	const action_case cases[] = {
	    // No ASC: the sense-key row, as changed for keys 1, 5 and 6.
	    {0x0, 0, 0, 0, 0x0},
	    {0x1, 0, 0, 0, 0x800},
	    {0x2, 0, 0, 0, 0x40310},
	    {0x3, 0, 0, 0, 0x10905},
	    {0x4, 0, 0, 0, 0x10905},
	    {0x5, 0, 0, 0, 0x20816},
	    {0x5, 0, 0, SF_QUIET_IR, 0x20016},
	    {0x6, 0, 0, 0, 0x20806},
	    {0x6, 0, 0, SF_RETRY_UA, 0x10906},
	    {0x7, 0, 0, 0, 0x2080d},
	    {0x8, 0, 0, 0, 0x2081c},
	    {0x9, 0, 0, 0, 0x20805},
	    {0xa, 0, 0, 0, 0x20805},
	    {0xb, 0, 0, 0, 0x10905},
	    {0xc, 0, 0, 0, 0x0},
	    {0xd, 0, 0, 0, 0x20805},
	    {0xe, 0, 0, 0, 0x0},
	    {0xf, 0, 0, 0, 0x20805},
	    // ASC rows.
	    {0x2, 0x04, 0x01, 0, 0x40310},
	    {0x2, 0x04, 0x02, 0, 0x30106},
	    {0x2, 0x04, 0x00, 0, 0x40305},
	    {0x2, 0x04, 0x05, 0, 0x20810},
	    {0x6, 0x29, 0x00, SF_RETRY_UA, 0x10906},
	    {0x6, 0x29, 0x00, 0, 0x20806},
	    {0x6, 0x29, 0x01, 0, 0x10905},
	    {0x3, 0x11, 0x00, 0, 0x10905},
	    {0x5, 0x24, 0x00, 0, 0x20816},
	    {0x5, 0x21, 0x00, SF_QUIET_IR, 0x20016},
	    {0x7, 0x27, 0x03, 0, 0x2080d},
	    {0x1, 0x17, 0x01, 0, 0x800},
	    // A recovered error is never more than printed.
	    {0x1, 0x11, 0x00, 0, 0x800},
	    {0x4, 0x40, 0x85, 0, 0x10d05},
	    {0x4, 0x40, 0x80, 0, 0x10905},
	    {0x4, 0x40, 0x7f, 0, 0x10905},
	    {0xb, 0x4d, 0x13, 0, 0x10d05},
	    {0x3, 0x70, 0x01, 0, 0x10d05},
	    {0x3, 0x71, 0xff, 0, 0x10d05},
	    // No row: the sense-key row.
	    {0x3, 0x80, 0x00, 0, 0x10905},
	    {0x6, 0x05, 0x90, 0, 0x20806},
	    // Print flags last.
	    {0x3, 0x11, 0x00, SF_NO_PRINT, 0x10105},
	    {0x0, 0, 0, SF_PRINT_ALWAYS, 0x800},
	    {0x3, 0x11, 0x00, SF_NO_PRINT | SF_PRINT_ALWAYS, 0x10905},
	};
	for (const auto &c : cases) {
		// No inquiry data is passed, so the answers come from the general tables without any
		// device's quirk rows.
		union ccb ccb = sense_ccb(c.key, c.asc, c.ascq);
		EXPECT_EQ(scsi_error_action(&ccb.csio, nullptr, c.sense_flags), c.want)
		    << std::hex << "key " << (int)c.key << " " << (int)c.asc << "/" << (int)c.ascq
		    << " flags " << c.sense_flags;
	}
	// A deferred error is a counted, printed retry with no errno.
	union ccb deferred = sense_ccb(0x3, 0x11, 0x00, 0x71);
	EXPECT_EQ(scsi_error_action(&deferred.csio, nullptr, 0), 0x10900u);
	// ASC and ASCQ only count when the additional length reaches them.
	union ccb short_sense = sense_ccb(0x2, 0x04, 0x02, 0x70, 4);
	EXPECT_EQ(scsi_error_action(&short_sense.csio, nullptr, 0), 0x40310u);
}

// The same sense data is decoded with different inquiry blocks, so any change in the action comes
// from the device's identity alone.
TEST(ScsiErrorAction, QuirkRowsComeFirst)
{
	auto fireball = inquiry(0, false, "QUANTUM", "FIREBALL ST3.2");
	auto sony = inquiry(0, true, "SONY", "SMO-F541");
	auto plain = inquiry(0, false, "ACME", "DISK");
	union ccb c0b = sense_ccb(0x2, 0x04, 0x0b);
	EXPECT_EQ(scsi_error_action(&c0b.csio, fireball.data(), 0), 0x30106u);
	EXPECT_EQ(scsi_error_action(&c0b.csio, plain.data(), 0), 0x40310u);
	union ccb c00 = sense_ccb(0x2, 0x04, 0x00);
	EXPECT_EQ(scsi_error_action(&c00.csio, sony.data(), 0), 0x30106u);
	EXPECT_EQ(scsi_error_action(&c00.csio, plain.data(), 0), 0x40305u);
	// The SONY row wants removable media.
	auto sony_fixed = inquiry(0, false, "SONY", "SMO-F541");
	// Only the removable bit differs from the matching device above, and the answer falls back to
	// the one for an ordinary disk.
	EXPECT_EQ(scsi_error_action(&c00.csio, sony_fixed.data(), 0), 0x40305u);
	const char *k, *a;
	// The text lookup must honour the quirk rows too, or the printed reason would not fit the
	// action taken.
	scsi_sense_desc(0x2, 0x04, 0x0b, fireball.data(), &k, &a);
	EXPECT_STREQ(a, "Logical unit not ready, initializing cmd. required");
}

TEST(ScsiSenseText, DescriptionsOfRowsRangesAndUnknownPairs)
{
	// A range row has no text of its own and borrows that of the row before it. Pairs without a
	// row split three ways: ASC from 0x80 up is vendor specific, a lower ASC with ASCQ from 0x80
	// up has a vendor specific ASCQ, and the rest are reserved.
	struct {
		uint8_t asc, ascq;
		const char *want;
	} rows[] = {
	    {0x40, 0x85, "Diagnostic failure: ASCQ = Component ID"},
	    {0x4d, 0x07, "Tagged overlapped commands: ASCQ = Queue tag ID"},
	    {0x80, 0x00, "Vendor Specific ASC"},
	    {0x05, 0x90, "Vendor Specific ASCQ"},
	    {0x05, 0x01, "Reserved ASC/ASCQ pair"},
	    {0x29, 0x00, "Power on, reset, or bus device reset occurred"},
	    {0x73, 0x05, "program memory area is full"},
	    {0x00, 0x00, "No additional sense information"},
	};
	for (const auto &r : rows) {
		const char *k, *a;
		// The key stays at 4, so its text must not change whatever the ASC pair is.
		scsi_sense_desc(0x4, r.asc, r.ascq, nullptr, &k, &a);
		EXPECT_STREQ(k, "HARDWARE FAILURE");
		EXPECT_STREQ(a, r.want);
	}
}

TEST(ScsiSenseText, CraftedSenseBuffers)
{
	// Each output line starts with this prefix, because the CCBs made here have no path.
	const std::string p = "(nopath): ";
	// Medium error with the information field and a retry count.
	union ccb c = sense_ccb(0x3, 0x11, 0x00);
	uint8_t *s = c.csio.sense_data.bytes;
	// 0xf0 is code 0x70 with the valid bit 0x80, which makes the information bytes 3-6 count. They
	// are read big-endian and printed in hex without leading zeros: 00 01 02 03 becomes 10203.
	s[0] = 0xf0;
	s[3] = 0x00;
	s[4] = 0x01;
	s[5] = 0x02;
	s[6] = 0x03;
	// Bit 0x80 declares the key-specific bytes valid; for a medium error, bytes 16-17 hold the
	// retry count.
	s[15] = 0x80;
	s[17] = 0x07;
	EXPECT_EQ(sense_text(&c), p + "MEDIUM ERROR info:10203 asc:11,0\n" + p +
				      "Unrecovered read error actual retry count: 7\n");
	// Illegal request pointing at a CDB bit; no info printed for key 5.
	c = sense_ccb(0x5, 0x24, 0x00);
	s = c.csio.sense_data.bytes;
	s[0] = 0xf0;
	s[6] = 0x09;
	// Valid (0x80), pointing into the command rather than the data (0x40), bit number present
	// (0x08), bit 3. Bytes 16-17 then give the byte number, 4.
	s[15] = 0x80 | 0x40 | 0x08 | 0x3;
	s[17] = 0x04;
	EXPECT_EQ(sense_text(&c), p + "ILLEGAL REQUEST asc:24,0\n" + p +
				      "Invalid field in CDB: Command byte 4 bit 3 is invalid\n");
	// Deferred, length mismatch, command-specific bytes, FRU.
	c = sense_ccb(0x3, 0x0c, 0x00, 0xf1);
	s = c.csio.sense_data.bytes;
	// With the length bit 0x20 set, the information field is shown as a decimal difference: 0x10
	// prints as 16.
	s[2] |= 0x20;
	s[6] = 0x10;
	s[8] = 0xa;
	s[14] = 0x5;
	EXPECT_EQ(sense_text(&c), p + "Deferred Error: MEDIUM ERROR ILI (length mismatch): 16 csi:a,0,0,0 "
				      "asc:c,0\n" + p + "Write error field replaceable unit: 5\n");
	// Not valid: the field is printed with a question mark.
	c = sense_ccb(0xb, 0x47, 0x00);
	// The code stays 0x70 without the valid bit. Byte 5 is the second lowest of the field, so a 1
	// there reads as 0x100.
	c.csio.sense_data.bytes[5] = 0x1;
	EXPECT_EQ(sense_text(&c), p + "ABORTED COMMAND info?:100 asc:47,0\n" + p +
				      "SCSI parity error\n");
	// Blank check size, other sense-key-specific bytes.
	c = sense_ccb(0x8, 0x00, 0x05);
	s = c.csio.sense_data.bytes;
	s[0] = 0xf0;
	s[6] = 20;
	// Key 8 gives these bytes no meaning of their own, so they are printed raw: byte 15, then
	// bytes 16-17 joined as 0x203.
	s[15] = 0x81;
	s[16] = 0x02;
	s[17] = 0x03;
	EXPECT_EQ(sense_text(&c), p + "BLANK CHECK req sz: 20 (decimal) asc:0,5\n" + p +
				      "End-of-data detected sks:0x81,0x203\n");
	// Another format.
	c = sense_ccb(0x3, 0, 0, 0x85);
	c.csio.sense_data.bytes[6] = 9;
	EXPECT_EQ(sense_text(&c), p + "Sense Error Code 0x5 at block no. 9 (decimal)\n");
	// The command first; none when the CDB is physical; sense by physical
	// address cannot be read.
	c = sense_ccb(0x6, 0x29, 0x00);
	// The zeroed CDB starts with opcode 0, so a length of 6 is enough to make it a complete TEST
	// UNIT READY.
	c.csio.cdb_len = 6;
	EXPECT_EQ(sense_text(&c, SSS_FLAG_PRINT_COMMAND),
		  p + "TEST UNIT READY. CDB: 0 0 0 0 0 0 \n" + p + "UNIT ATTENTION asc:29,0\n" + p +
		      "Power on, reset, or bus device reset occurred\n");
	c.ccb_h.flags = CAM_CDB_PHYS;
	EXPECT_EQ(sense_text(&c, SSS_FLAG_PRINT_COMMAND),
		  p + "UNIT ATTENTION asc:29,0\n" + p +
		      "Power on, reset, or bus device reset occurred\n");
	// Assigned, not OR-ed in, so the physical CDB flag from the previous step is gone. A separate
	// sbuf is used because sense_text expects success.
	c.ccb_h.flags = CAM_SENSE_PHYS;
	struct sbuf sb;
	char buf[64];
	sbuf_new(&sb, buf, sizeof(buf), 0);
	EXPECT_EQ(scsi_sense_sbuf(&c.csio, &sb, 0), -1);
	EXPECT_EQ(scsi_sense_sbuf(nullptr, &sb, 0), -1);
	EXPECT_EQ(scsi_sense_sbuf(&c.csio, nullptr, 0), -1);
	sbuf_finish(&sb);
	// Sense given by pointer.
	union ccb by_ptr = sense_ccb(0, 0, 0);
	// Must stay alive until the text has been made, as the CCB will hold only its address.
	uint8_t outside[SSD_FULL_SIZE] = {0x70, 0, 0x2, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3a, 0};
	const uint8_t *ptr = outside;
	// Copies the pointer itself, not the bytes it points to, into the start of the sense area; the
	// flag set next tells the decoder to follow it.
	memcpy(&by_ptr.csio.sense_data, &ptr, sizeof(ptr));
	by_ptr.ccb_h.flags = CAM_SENSE_PTR;
	EXPECT_EQ(sense_text(&by_ptr), p + "NOT READY asc:3a,0\n" + p + "Medium not present\n");
}

TEST(ScsiSenseText, OperationsCdbsAndStatus)
{
	auto disk = inquiry(0, false, "ACME", "DISK");
	auto cd = inquiry(5, true, "ACME", "CD");
	auto plextor = inquiry(5, true, "PLEXTOR", "CD-ROM PX-40TS");
	auto rbc = inquiry(14, false, "ACME", "RBC");
	// The name depends on the device type as well as the opcode: 0xbe is named for a CD drive but
	// vendor specific for a disk. Type 14 shares the disk names, and 0xd8 gets its name only from
	// a quirk on the inquiry strings.
	EXPECT_STREQ(scsi_op_desc(0x00, cd.data()), "TEST UNIT READY");
	EXPECT_STREQ(scsi_op_desc(0x28, disk.data()), "READ(10)");
	EXPECT_STREQ(scsi_op_desc(0x28, rbc.data()), "READ(10)");
	EXPECT_STREQ(scsi_op_desc(0xbe, cd.data()), "READ CD {MMC Proposed}");
	EXPECT_STREQ(scsi_op_desc(0xbe, disk.data()), "Vendor Specific Command");
	EXPECT_STREQ(scsi_op_desc(0x01, disk.data()), "REZERO UNIT");
	EXPECT_STREQ(scsi_op_desc(0xd8, cd.data()), "Vendor Specific Command");
	EXPECT_STREQ(scsi_op_desc(0xd8, plextor.data()), "CD-DA READ");
	EXPECT_STREQ(scsi_op_desc(0x60, disk.data()), "Vendor Specific Command");
	// Room for 16 CDB bytes at up to three characters each, two hex digits and a blank, plus the
	// terminator.
	char buf[49];
	const uint8_t read10[10] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0};
	EXPECT_STREQ(scsi_cdb_string(read10, buf, sizeof(buf)), "28 0 0 0 10 0 0 0 8 0 ");
	const uint8_t vendor[2] = {0xe0, 1};
	// The length is taken from the opcode, not from the caller. A vendor opcode does not tell its
	// length, so only the first byte is printed.
	EXPECT_STREQ(scsi_cdb_string(vendor, buf, sizeof(buf)), "e0 ");
	EXPECT_STREQ(scsi_cdb_string(nullptr, buf, sizeof(buf)), "");
	union ccb c;
	memset(&c, 0, sizeof(c));
	const struct {
		uint8_t st;
		const char *text;
	} st[] = {{0x00, "OK"}, {0x02, "Check Condition"}, {0x28, "Queue Full"},
		  {0x40, "Task Aborted"}, {0x04, "Unknown 0x4"}, {0x7e, "Unknown 0x7e"}};
	for (const auto &r : st) {
		c.csio.scsi_status = r.st;
		EXPECT_STREQ(scsi_status_string(&c.csio), r.text);
	}
}

TEST(ScsiRates, SyncRateAndParameter)
{
	EXPECT_EQ(scsi_calc_syncsrate(0), 3300u);
	EXPECT_EQ(scsi_calc_syncsrate(8), 160000u);
	// Rates are in kHz. Factor 25 means 25 * 4 = 100 ns, hence 10000; factor 12 by that rule would
	// be 48 ns and 20833, so the exact 20000 must come from a table.
	EXPECT_EQ(scsi_calc_syncsrate(12), 20000u);
	EXPECT_EQ(scsi_calc_syncsrate(25), 10000u);
	// Periods are in tenths of a nanosecond. Zero has no rate and gives all ones; 1000 is 100 ns
	// and gives 1000 / 40 = 25, while the shorter ones map to special codes.
	EXPECT_EQ(scsi_calc_syncparam(0), 0xFFFFFFFFu);
	EXPECT_EQ(scsi_calc_syncparam(62), 8u);
	EXPECT_EQ(scsi_calc_syncparam(250), 10u);
	EXPECT_EQ(scsi_calc_syncparam(500), 12u);
	EXPECT_EQ(scsi_calc_syncparam(1000), 25u);
}

class ScsiDelay : public ::testing::Test {
protected:
	// The delay is a global shared by the whole test program; it is put back here even when an
	// expectation has failed.
	void TearDown() override { scsi_delay = 5000; }
};

TEST_F(ScsiDelay, MinimumAndRefusal)
{
	// The refused call comes first so that the untouched start value can be seen. 50 is below the
	// minimum of 100 and changes nothing, whereas 0 is accepted and means the minimum itself.
	EXPECT_EQ(set_scsi_delay(50), EINVAL);
	EXPECT_EQ(scsi_delay, 5000);
	EXPECT_EQ(set_scsi_delay(0), 0);
	EXPECT_EQ(scsi_delay, 100);
	EXPECT_EQ(set_scsi_delay(2000), 0);
	EXPECT_EQ(scsi_delay, 2000);
}

// The inquiry summary: every device type's name (typed again from the
// type list, 10, 11 and 16-31 unknown), the version ("CCS" for 1), the
// qualifier's text, the media and unprintable identification bytes.
TEST(ScsiInquiryText, SummaryLine)
{
	// Indexed by the five-bit device type, hence 32 entries.
	static const char *const types[32] = {
	    "Direct Access",	  "Sequential Access",	      "Printer",
	    "Processor",	  "Worm",		      "CD-ROM",
	    "Scanner",		  "Optical",		      "Changer",
	    "Communication",	  "unknown",		      "unknown",
	    "Storage Array",	  "Enclosure Services",	      "Simplified Direct Access",
	    "Optical Card Read/Write", "unknown",	      "unknown",
	    "unknown",		  "unknown",		      "unknown",
	    "unknown",		  "unknown",		      "unknown",
	    "unknown",		  "unknown",		      "unknown",
	    "unknown",		  "unknown",		      "unknown",
	    "unknown",		  "unknown"};
	for (int t = 0; t < 32; t++) {
		auto inq = inquiry(t, false, "ACME", "BOX");
		// Cleared before every print, so that the comparison sees one summary line only.
		fake::console.clear();
		scsi_print_inquiry(inq.data());
		EXPECT_EQ(fake::console, std::string("<ACME BOX 1.0> Fixed ") + types[t] +
					     " SCSI-3 device \n")
		    << t;
	}
	static const char *const quals[8] = {"",
					     "(offline)",
					     "(reserved qualifier)",
					     "(lun not supported)",
					     "(lun not supported)",
					     "(lun not supported)",
					     "(lun not supported)",
					     "(lun not supported)"};
	for (int q = 0; q < 8; q++) {
		auto inq = inquiry(5, true, "ACME", "CD");
		// The qualifier occupies the top three bits of byte 0, above the type: for q = 1, 0x05
		// becomes 0x25.
		inq[0] |= (uint8_t)(q << 5);
		inq[2] = (uint8_t)(0x40 | q); // only bits 0-2 are the version
		fake::console.clear();
		scsi_print_inquiry(inq.data());
		std::string version = q == 1 ? "CCS" : std::to_string(q);
		// An empty qualifier text still leaves the blank after "device".
		EXPECT_EQ(fake::console, "<ACME CD 1.0> Removable CD-ROM SCSI-" + version +
					     " device " + quals[q] + "\n")
		    << q;
	}
	// Outer blanks are trimmed, and unprintable bytes come out as three octal digits: 0x01 as
	// \001, 0xff as \377. A hex escape takes in every hex digit that follows, so the letter after
	// \x01 must not be A to F.
	auto inq = inquiry(0, false, "AC\x01ME", "  BOX  ", "\xff");
	fake::console.clear();
	scsi_print_inquiry(inq.data());
	EXPECT_EQ(fake::console, "<AC\\001ME BOX \\377> Fixed Direct Access SCSI-3 device \n");
}

TEST(ScsiInquiryMatch, DiskQuirkRowsFindTheirDevices)
{
	for (int i = 0; i < DA_QUIRK_ROWS; i++) {
		const scsi_ref_quirk &ref = scsi_ref_da_quirks[i];
		// A device named by the pattern with each '*' left out.
		std::string v = ref.vendor, p = ref.product;
		v.erase(std::remove(v.begin(), v.end(), '*'), v.end());
		p.erase(std::remove(p.begin(), p.end(), '*'), p.end());
		// A vendor pattern of only '*' accepts any name, so a made-up one stands in.
		if (v.empty())
			v = "ANYONE";
		auto inq = inquiry(ref.type, ref.media == SIP_MEDIA_REMOVABLE, v.c_str(), p.c_str());
		// Walks the table by row size and returns the first row for which the callback gives 0.
		auto *row = (const da_quirk_row *)cam_quirkmatch(
		    inq.data(), (void *)da_quirk_table, DA_QUIRK_ROWS, sizeof(da_quirk_row),
		    [](void *key, void *r) {
			    return scsi_inquiry_match((const uint8_t *)key,
						      &((const da_quirk_row *)r)->inq_pat);
		    });
		ASSERT_NE(row, nullptr) << i;
		// An earlier, broader row may match first. That is accepted as long as it carries the same
		// quirks, which the next check demands.
		EXPECT_LE(row - da_quirk_table, i);
		EXPECT_EQ(row->quirks, ref.quirks) << i;
		// The other media kind does not match this row.
		auto other = inquiry(ref.type, ref.media != SIP_MEDIA_REMOVABLE, v.c_str(),
				     p.c_str());
		// Tests row i directly rather than the table, since another row may rightly accept the
		// other media kind.
		EXPECT_NE(scsi_inquiry_match(other.data(), &da_quirk_table[i].inq_pat), 0) << i;
	}
	auto none = inquiry(0, false, "ACME", "PLAIN DISK");
	EXPECT_EQ(cam_quirkmatch(none.data(), (void *)da_quirk_table, DA_QUIRK_ROWS,
				 sizeof(da_quirk_row),
				 [](void *key, void *r) {
					 return scsi_inquiry_match(
					     (const uint8_t *)key, &((const da_quirk_row *)r)->inq_pat);
				 }),
		  nullptr);
}

TEST(DaSettings, CdbSizeNormalisation)
{
	// Sizes round up to the next of 6, 10, 12 and 16, and stay within those ends: 7 gives 10, 13
	// gives 16, 20 gives 16 and -4 gives 6.
	const int rows[][2] = {{0, 6},	 {3, 6},   {5, 6},   {6, 6},   {7, 10}, {8, 10},
			       {10, 10}, {11, 12}, {12, 12}, {13, 16}, {20, 16}, {-4, 6}};
	for (const auto &r : rows)
		EXPECT_EQ(da_normalise_cmd_size(r[0]), r[1]) << r[0];
}

} // namespace
