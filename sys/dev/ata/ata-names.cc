// The names of ATA commands, packet operation codes and sense keys in the
// driver's messages.

#include "dev/ata/ata-all.h"

#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

// Turns command, packet operation and sense codes into text for messages. ata_cmd2str takes a
// request, picks a table by its ATA_R_ATAPI flag and searches it with lookup; a code without an
// entry is formatted into one static buffer instead. ata_skey2str is independent of all this and
// indexes its own array.
struct code_name {
	uint8_t code;
	const char *name;
};

// Kept apart from ata_names because the same byte means different things: 0xa1 is BLANK_CMD here
// and ATAPI_IDENTIFY there.
constexpr code_name atapi_names[] = {
    {0x00, "TEST_UNIT_READY"},
    {0x01, "REZERO"},
    {0x03, "REQUEST_SENSE"},
    {0x04, "FORMAT"},
    {0x08, "READ"},
    {0x0a, "WRITE"},
    {0x10, "WEOF"},
    {0x11, "SPACE"},
    {0x12, "INQUIRY"},
    {0x15, "MODE_SELECT"},
    {0x19, "ERASE"},
    {0x1a, "MODE_SENSE"},
    {0x1b, "START_STOP"},
    {0x1e, "PREVENT_ALLOW"},
    {0x23, "ATAPI_READ_FORMAT_CAPACITIES"},
    {0x25, "READ_CAPACITY"},
    {0x28, "READ_BIG"},
    {0x2a, "WRITE_BIG"},
    {0x2b, "LOCATE"},
    {0x34, "READ_POSITION"},
    {0x35, "SYNCHRONIZE_CACHE"},
    {0x3b, "WRITE_BUFFER"},
    {0x3c, "READ_BUFFER"},
    {0x42, "READ_SUBCHANNEL"},
    {0x43, "READ_TOC"},
    {0x45, "PLAY_10"},
    {0x47, "PLAY_MSF"},
    {0x48, "PLAY_TRACK"},
    {0x4b, "PAUSE"},
    {0x51, "READ_DISK_INFO"},
    {0x52, "READ_TRACK_INFO"},
    {0x53, "RESERVE_TRACK"},
    {0x54, "SEND_OPC_INFO"},
    {0x55, "MODE_SELECT_BIG"},
    {0x58, "REPAIR_TRACK"},
    {0x59, "READ_MASTER_CUE"},
    {0x5a, "MODE_SENSE_BIG"},
    {0x5b, "CLOSE_TRACK/SESSION"},
    {0x5c, "READ_BUFFER_CAPACITY"},
    {0x5d, "SEND_CUE_SHEET"},
    {0x96, "SERVICE_ACTION_IN"},
    {0xa1, "BLANK_CMD"},
    {0xa3, "SEND_KEY"},
    {0xa4, "REPORT_KEY"},
    {0xa5, "PLAY_12"},
    {0xa6, "LOAD_UNLOAD"},
    {0xad, "READ_DVD_STRUCTURE"},
    {0xb4, "PLAY_CD"},
    {0xbb, "SET_SPEED"},
    {0xbd, "MECH_STATUS"},
    {0xbe, "READ_CD"},
    {0xff, "POLL_DSC"},
};

constexpr code_name ata_names[] = {
    {0x00, "NOP"},
    {0x08, "DEVICE_RESET"},
    {0x20, "READ"},
    {0x24, "READ48"},
    {0x25, "READ_DMA48"},
    {0x26, "READ_DMA_QUEUED48"},
    {0x29, "READ_MUL48"},
    {0x30, "WRITE"},
    {0x34, "WRITE48"},
    {0x35, "WRITE_DMA48"},
    {0x36, "WRITE_DMA_QUEUED48"},
    {0x39, "WRITE_MUL48"},
    {0x70, "SEEK"},
    {0xa0, "PACKET_CMD"},
    {0xa1, "ATAPI_IDENTIFY"},
    {0xa2, "SERVICE"},
    {0xb0, "WIN_SMART"},
    {0xc0, "CFA ERASE"},
    {0xc4, "READ_MUL"},
    {0xc5, "WRITE_MUL"},
    {0xc6, "SET_MULTI"},
    {0xc7, "READ_DMA_QUEUED"},
    {0xc8, "READ_DMA"},
    {0xca, "WRITE_DMA"},
    {0xcc, "WRITE_DMA_QUEUED"},
    {0xe2, "STANDBY"},
    {0xe6, "SLEEP"},
    {0xe7, "FLUSHCACHE"},
    {0xea, "FLUSHCACHE48"},
    {0xec, "ATA_IDENTIFY"},
};

// Keyed by the feature value of command 0xef, not by a command code.
constexpr code_name setfeature_names[] = {
    {0x02, "SETFEATURES ENABLE WCACHE"},  {0x03, "SETFEATURES SET TRANSFER MODE"},
    {0x05, "SETFEATURES ENABLE APM"},	  {0x55, "SETFEATURES DISABLE RCACHE"},
    {0x82, "SETFEATURES DISABLE WCACHE"}, {0xaa, "SETFEATURES ENABLE RCACHE"},
};

// The array size is deduced, so a table can grow without a count or an end marker. The first match
// wins, and null tells the caller to use its fallback.
template <size_t N> const char *lookup(const code_name (&table)[N], uint8_t code)
{
	for (const auto &e : table)
		if (e.code == code)
			return e.name;
	return nullptr;
}

// Shared by all callers: a string formatted here lasts only until the next code without a name, so
// use it before calling ata_cmd2str again.
char cmd_buffer[64];

} // namespace

extern "C" const char *ata_cmd2str(struct ata_request *request)
{
	const char *name;
	if (request->flags & ATA_R_ATAPI) {
		// With a nonzero sense byte 2 the name comes from the saved opcode, not from the command
		// block.
		uint8_t op = request->u.atapi.sense[2] ? request->u.atapi.saved_cmd
						       : request->u.atapi.ccb[0];
		if ((name = lookup(atapi_names, op)) != nullptr)
			return name;
	} else {
		if ((name = lookup(ata_names, request->u.ata.command)) != nullptr)
			return name;
		// 0xef has no entry in ata_names, so it gets here and is named by its feature: 0x03 gives
		// "SETFEATURES SET TRANSFER MODE", 0x10 gives "SETFEATURES 0x10".
		if (request->u.ata.command == 0xef) {
			uint8_t feature = (uint8_t)request->u.ata.feature;
			if ((name = lookup(setfeature_names, feature)) != nullptr)
				return name;
			snprintf(cmd_buffer, sizeof(cmd_buffer), "SETFEATURES 0x%02x", feature);
			return cmd_buffer;
		}
	}
	// byte 0 of the command block, whichever form it holds
	snprintf(cmd_buffer, sizeof(cmd_buffer), "unknown CMD (0x%02x)",
		 *(const uint8_t *)&request->u);
	return cmd_buffer;
}

extern "C" const char *ata_skey2str(uint8_t skey)
{
	static const char *const names[16] = {
	    "NO SENSE",	       "RECOVERED ERROR", "NOT READY",	     "MEDIUM ERROR",
	    "HARDWARE ERROR",  "ILLEGAL REQUEST", "UNIT ATTENTION",  "DATA PROTECT",
	    "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED",    "ABORTED COMMAND",
	    "EQUAL",	       "VOLUME OVERFLOW", "MISCOMPARE",	     "RESERVED"};
	// Expects the bare four-bit key: 0x05 gives "ILLEGAL REQUEST", but a key left in the high
	// half, 0x50, gives "UNKNOWN".
	return skey < 16 ? names[skey] : "UNKNOWN";
}
