// Fusion-MPT console output: the controller-prefixed printers, code
// decoders and the request, reply and scatter/gather dumpers.
#include "dev/mpt/mpt.h"

#include "sys/systm.h"

namespace {

// The tables end with a row of code -1, where both scanners, lookup and bits, stop without using
// its string. A table lacking that row would be read past its end.
struct Error_Map {
	int Error_Code;
	const char *Error_String;
};

const Error_Map IOC_Status[] = {
    {0x0000, "Success"},
    {0x0001, "IOC: Invalid Function"},
    {0x0002, "IOC: Busy"},
    {0x0003, "IOC: Invalid SGL"},
    {0x0004, "IOC: Internal Error"},
    {0x0005, "IOC: Reserved"},
    {0x0006, "IOC: Insufficient Resources"},
    {0x0007, "IOC: Invalid Field"},
    {0x0008, "IOC: Invalid State"},
    {0x0020, "Invalid Action"},
    {0x0021, "Invalid Type"},
    {0x0022, "Invalid Page"},
    {0x0023, "Invalid Data"},
    {0x0024, "No Defaults"},
    {0x0025, "Can't Commit"},
    {0x0040, "SCSI: Recoverd Error"},
    {0x0041, "SCSI: Invalid Bus"},
    {0x0042, "SCSI: Invalid Target ID"},
    {0x0043, "SCSI: Device Not There"},
    {0x0044, "SCSI: Data Overrun"},
    {0x0045, "SCSI: Data Underrun"},
    {0x0046, "SCSI: Data Error"},
    {0x0047, "SCSI: Protocol Error"},
    {0x0048, "SCSI: Task Terminated"},
    {0x0049, "SCSI: Residual Mismatch"},
    {0x004A, "SCSI: Task Management Failed"},
    {0x004B, "SCSI: IOC Bus Reset"},
    {0x004C, "SCSI: External Bus Reset"},
    {0x0060, "SCSI Target: Priority I/O"},
    {0x0061, "SCSI Target: Invalid Port"},
    {0x0062, "SCSI Target: Invalid IOC Index"},
    {0x0063, "SCSI Target: Aborted"},
    {0x0064, "SCSI Target: No Connection (Retryable)"},
    {0x0065, "SCSI Target: No Connection"},
    {0x006A, "SCSI Target: Transfer Count Mismatch"},
    {0x0066, "FC: Aborted"},
    {0x0067, "FC: Recieve ID Invalid"},
    {0x0068, "FC: Recieve DID Invalid"},
    {0x0069, "FC: Node Logged Out"},
    {0x0080, "LAN: Device Not Found"},
    {0x0081, "LAN: Device Not Failure"},
    {0x0082, "LAN: Transmit Error"},
    {0x0083, "LAN: Transmit Aborted"},
    {0x0084, "LAN: Recieve Error"},
    {0x0085, "LAN: Recieve Aborted"},
    {0x0086, "LAN: Partial Packet"},
    {0x0087, "LAN: Canceled"},
    {-1, "None"},
};

const Error_Map IOC_Func[] = {
    {0x00, "SCSI IO Request"},
    {0x01, "SCSI Task Management"},
    {0x02, "IOC Init"},
    {0x03, "IOC Facts"},
    {0x04, "Config"},
    {0x05, "Port Facts"},
    {0x06, "Port Enable"},
    {0x07, "Event Notification"},
    {0x08, "Event Ack"},
    {0x09, "FW Download"},
    {0x0A, "SCSI Target Command Buffer"},
    {0x0B, "Target Assist"},
    {0x0C, "Target Status Send"},
    {0x0D, "Target Mode Abort"},
    {-1, "None"},
};

const Error_Map IOC_Event[] = {
    {0x00, "None"},
    {0x01, "LogData"},
    {0x02, "State Change"},
    {0x03, "Unit Attention"},
    {0x04, "IOC Bus Reset"},
    {0x05, "External Bus Reset"},
    {0x06, "Rescan"},
    {0x07, "Link Status Change"},
    {0x08, "Loop State Change"},
    {0x09, "Logout"},
    {0x0A, "EventChange"},
    {-1, "None"},
};

// These rows are bit flags for bits(), so several can apply to one value, unlike the code tables
// that lookup searches for a single match.
const Error_Map IOC_SCSIState[] = {
    {0x01, "AutoSense_Valid"},
    {0x02, "AutoSense_Failed"},
    {0x04, "No_SCSI_Status"},
    {0x08, "State_Terminated"},
    {0x10, "Repsonse_Info_Valid"},
    {0x20, "Queue Tag Rejected"},
    {-1, "None"},
};

const Error_Map IOC_SCSIStatus[] = {
    {0x00, "OK"},
    {0x02, "Check Condition"},
    {0x04, "Check Condition Met"},
    {0x08, "Busy"},
    {0x10, "Intermidiate Condition"},
    {0x14, "Intermidiate Condition Met"},
    {0x18, "Reservation Conflict"},
    {0x22, "Command Terminated"},
    {0x28, "Queue Full"},
    {-1, "None"},
};

const Error_Map IOC_Diag[] = {
    {0x80, "DWE"},    {0x40, "FLASH_Bad"}, {0x08, "Offset"}, {0x04, "Reset"},
    {0x02, "DisARM"}, {0x01, "DME"},       {-1, "None"},
};

const Error_Map IOC_SCSITMType[] = {
    {0x01, "Abort Task"},
    {0x02, "Abort Task Set"},
    {0x03, "Target Reset"},
    {0x04, "Reset Bus"},
    {0x05, "Logical Unit Reset"},
    {-1, "None"},
};

// Each bit matches on its own bit, as the request states are defined.
const mpt_decode_entry req_state_table[] = {
    {"REQ_FREE", REQ_FREE, REQ_FREE},
    {"REQ_ALLOCATED", REQ_ALLOCATED, REQ_ALLOCATED},
    {"REQ_QUEUED", REQ_QUEUED, REQ_QUEUED},
    {"REQ_DONE", REQ_DONE, REQ_DONE},
    {"REQ_TIMEDOUT", REQ_TIMEDOUT, REQ_TIMEDOUT},
    {"REQ_NEED_WAKEUP", REQ_NEED_WAKEUP, REQ_NEED_WAKEUP},
};

// Returns the string of the first matching row, or formats shown into buf when none matches. The
// two values differ for IOC status: the masked value is searched but the raw one printed, so the
// bits cut off by the mask stay visible. A code of -1 comes out as unknown, because the loop ends
// before comparing the closing row.
const char *lookup(const Error_Map *t, int code, int shown, char *buf)
{
	for (; t->Error_Code != -1; t++)
		if (t->Error_Code == code)
			return t->Error_String;
	// The size is fixed here and not passed in, so buf must hold 64 bytes. The text takes 20
	// characters plus the terminator.
	snprintf(buf, 64, "Unknown (0x%08x)", shown);
	return buf;
}

// Writes the raw value, then the name of each row whose bit is set. With IOC_SCSIState, code 0x05
// gives "(0x00000005)AutoSense_Valid No_SCSI_Status ", trailing space included. A bit without a
// row shows up in the number alone.
const char *bits(const Error_Map *t, uint32_t code, char *buf, size_t size)
{
	size_t len = (size_t)snprintf(buf, size, "(0x%08x)", code);
	// snprintf returns the length it wanted, not what it stored, so len can pass size once the
	// buffer is full. Testing len < size before each append keeps size - len from wrapping to a
	// huge value.
	for (; t->Error_Code != -1 && len < size; t++)
		if ((uint32_t)t->Error_Code & code)
			len += (size_t)snprintf(buf + len, size - len, "%s ", t->Error_String);
	return buf;
}

} // namespace

extern "C" {

// Starts the line with the device name and adds no newline, so the caller ends the line or goes on
// with mpt_prtc.
void mpt_prt(struct mpt_softc *mpt, const char *fmt, ...)
{
	va_list ap;
	printf("%s: ", device_get_nameunit(mpt->dev));
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
}

void mpt_prtc(struct mpt_softc *mpt, const char *fmt, ...)
{
	(void)mpt;
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
}

// A known status returns a constant string, an unknown one the static buffer, which the next
// unknown status overwrites, so use the result before calling again. The other decoders have
// buffers of their own; results of different decoders can share one printf.
const char *mpt_ioc_status(int code)
{
	static char buf[64];
	return lookup(IOC_Status, code & MPI_IOCSTATUS_MASK, code, buf);
}

const char *mpt_ioc_function(int code)
{
	static char buf[64];
	return lookup(IOC_Func, code, code, buf);
}

const char *mpt_ioc_event(int code)
{
	static char buf[64];
	return lookup(IOC_Event, code, code, buf);
}

const char *mpt_scsi_status(int code)
{
	static char buf[64];
	return lookup(IOC_SCSIStatus, code, code, buf);
}

const char *mpt_scsi_tm_type(int code)
{
	static char buf[64];
	return lookup(IOC_SCSITMType, code, code, buf);
}

// Unlike the lookup decoders, this one writes its static buffer on each call, so two results
// cannot be held at once even for known bits.
const char *mpt_scsi_state(int code)
{
	static char buf[128];
	return bits(IOC_SCSIState, (uint32_t)code, buf, sizeof(buf));
}

const char *mpt_ioc_diag(uint32_t code)
{
	static char buf[128];
	return bits(IOC_Diag, code, buf, sizeof(buf));
}

const char *mpt_state(uint32_t mb)
{
	switch (MPT_STATE(mb)) {
	case MPT_DB_STATE_RESET:
		return "Reset";
	case MPT_DB_STATE_READY:
		return "Ready";
	case MPT_DB_STATE_RUNNING:
		return "Running";
	case MPT_DB_STATE_FAULT:
		return "Fault";
	default:
		return "Unknown";
	}
}

const char *mpt_who(int who_init)
{
	switch (who_init) {
	case 0:
		return "No One";
	case 1:
		return "BIOS";
	case 2:
		return "ROM BIOS";
	case 3:
		return "PCI Peer";
	case 4:
		return "Host Driver";
	case 5:
		return "Manufacturing";
	default:
		return "Unknown";
	}
}

void mpt_print_db(uint32_t mb)
{
	printf("mpt mailbox: (0x%x) State %s  WhoInit %s\n", mb, mpt_state(mb),
	       mpt_who((int)MPT_WHO(mb)));
}

} // extern "C"

namespace {

// Prints the fields that replies have in common, from fixed byte offsets. The log info word at 16
// is the furthest, so at least 20 bytes must be readable. The printers for single reply types call
// this first and then add their own fields.
void mpt_print_reply_hdr(const uint8_t *m)
{
	printf("%s Reply @ %p\n", mpt_ioc_function(m[3]), (const void *)m);
	printf("\tIOC Status    %s\n", mpt_ioc_status(mpt_rd2(m, 14)));
	printf("\tIOCLogInfo    0x%08x\n", mpt_rd4(m, 16));
	printf("\tMsgLength     0x%02x\n", m[2]);
	printf("\tMsgFlags      0x%02x\n", m[7]);
	printf("\tMsgContext    0x%08x\n", mpt_rd4(m, 8));
}

void mpt_print_init_reply(const uint8_t *m)
{
	mpt_print_reply_hdr(m);
	printf("\tWhoInit       %s\n", mpt_who(m[0]));
	printf("\tMaxDevices    0x%02x\n", m[5]);
	printf("\tMaxBuses     0x%02x\n", m[6]);
}

// The furthest field is the firmware version at 56, so 60 bytes must be readable. take_iocfacts
// decodes the same layout, with the frame size at 26 (0x1A) and the credits at 36 (0x24); keep the
// two in step.
void mpt_print_ioc_facts(const uint8_t *m)
{
	mpt_print_reply_hdr(m);
	printf("\tIOCNumber     %d\n", m[6]);
	printf("\tMaxChainDepth %d\n", m[20]);
	printf("\tWhoInit       %s\n", mpt_who(m[21]));
	printf("\tBlockSize     %d\n", m[22]);
	printf("\tFlags         %d\n", m[23]);
	printf("\tReplyQueueDepth %d\n", mpt_rd2(m, 24));
	printf("\tReqFrameSize  0x%04x\n", mpt_rd2(m, 26));
	printf("\tFW Version    0x%08x\n", mpt_rd4(m, 56));
	printf("\tProduct ID    0x%04x\n", mpt_rd2(m, 30));
	printf("\tCredits       0x%04x\n", mpt_rd2(m, 36));
	printf("\tPorts         %d\n", m[38]);
	printf("\tEventState    0x%02x\n", m[39]);
	printf("\tHostMFA_HA    0x%08x\n", mpt_rd4(m, 32));
	printf("\tSenseBuf_HA   0x%08x\n", mpt_rd4(m, 40));
	printf("\tRepFrameSize  0x%04x\n", mpt_rd2(m, 44));
	printf("\tMaxDevices    0x%02x\n", m[46]);
	printf("\tMaxBuses      0x%02x\n", m[47]);
	printf("\tFWImageSize   0x%04x\n", mpt_rd4(m, 48));
}

void mpt_print_enable_reply(const uint8_t *m)
{
	mpt_print_reply_hdr(m);
	printf("\tPort:         %d\n", m[6]);
}

void mpt_print_scsi_io_reply(const uint8_t *m)
{
	mpt_print_reply_hdr(m);
	printf("\tBus:          %d\n", m[1]);
	printf("\tTargetID      %d\n", m[0]);
	printf("\tCDBLength     %d\n", m[4]);
	printf("\tSCSI Status:  %s\n", mpt_scsi_status(m[12]));
	printf("\tSCSI State:   %s\n", mpt_scsi_state(m[13]));
	printf("\tTransferCnt   0x%04x\n", mpt_rd4(m, 20));
	printf("\tSenseCnt      0x%04x\n", mpt_rd4(m, 24));
	printf("\tResponseInfo  0x%08x\n", mpt_rd4(m, 28));
}

void mpt_print_event_notice(const uint8_t *m)
{
	mpt_print_reply_hdr(m);
	uint32_t event = mpt_rd4(m, 20);
	printf("\tEvent:        %s\n", mpt_ioc_event((int)event));
	printf("\tEventContext  0x%04x\n", mpt_rd4(m, 24));
	printf("\tAckRequired     %d\n", m[6]);
	printf("\tEventDataLength %d\n", mpt_rd2(m, 0));
	printf("\tContinuation    %d\n", m[7] & 0x80);
	// Both words are read before the event is looked at, so 36 bytes must be readable even for an
	// event with less data. The bytes used depend on the event: for 0x3, a first word of 0x0205
	// means target 5 on bus 2.
	uint32_t d0 = mpt_rd4(m, 28), d1 = mpt_rd4(m, 32);
	switch (event) {
	case 0x1:
		printf("\tEvtLogData:   0x%04x\n", d0);
		break;
	case 0x3:
		printf("\tTargetID:     0x%04x\n", d0 & 0xff);
		printf("\tBus:          0x%04x\n", (d0 >> 8) & 0xff);
		break;
	case 0x4:
	case 0x5:
	case 0x6:
		printf("\tPort:           %d\n", (d0 >> 8) & 0xff);
		break;
	case 0x7:
		printf("\tLinkState:    %d\n", d0 & 0xff);
		printf("\tPort:         %d\n", (d1 >> 8) & 0xff);
		break;
	case 0x8:
		printf("\tType:         %d\n", (d0 >> 16) & 0xff);
		printf("\tChar3:      0x%02x\n", (d0 >> 8) & 0xff);
		printf("\tChar4:      0x%02x\n", d0 & 0xff);
		printf("\tPort:         %d\n", (d1 >> 8) & 0xff);
		break;
	case 0x9:
		printf("\tN_PortId:   0x%04x\n", d0);
		printf("\tPort:         %d\n", (d1 >> 8) & 0xff);
		break;
	default:
		break;
	}
}

// at: the frame's own address, for printers that work on a copy.
void mpt_print_request_hdr(const uint8_t *m, const void *at = nullptr)
{
	printf("%s @ %p\n", mpt_ioc_function(m[3]), at != nullptr ? at : (const void *)m);
	printf("\tChain Offset  0x%02x\n", m[2]);
	printf("\tMsgFlags      0x%02x\n", m[7]);
	printf("\tMsgContext    0x%08x\n", mpt_rd4(m, 8));
}

void mpt_print_scsi_io_request(const uint8_t *orig)
{
	// The fields are printed from one copy, so they cannot change between prints, while the header
	// shows the address of the frame itself. The scatter/gather list is walked in the original,
	// because mpt_dump_sgl derives its limit from the frame's start and this copy is shorter than
	// a frame.
	uint8_t m[60];
	memcpy(m, orig, sizeof(m));
	mpt_print_request_hdr(m, orig);
	printf("\tBus:                %d\n", m[1]);
	printf("\tTargetID            %d\n", m[0]);
	printf("\tSenseBufferLength   %d\n", m[5]);
	printf("\tLUN:              0x%0x\n", m[13]);
	// Bits 24 and 25 give the direction, bits 8 to 10 the queue tag type. A control word of
	// 0x02000100 has direction 2 and type 1, printed as READ and HEADOFQ.
	uint32_t control = mpt_rd4(m, 20);
	printf("\tControl           0x%08x ", control);
	static const char *const dirs[] = {" NODATATRANSFER ", " WRITE ", " READ ", " Invalid DIR! "};
	u_int dir = (control >> 24) & 3;
	printf("%s", dirs[dir]);
	switch ((control >> 8) & 7) {
	case 0:
		printf(" SIMPLEQ ");
		break;
	case 1:
		printf(" HEADOFQ ");
		break;
	case 2:
		printf(" ORDEREDQ ");
		break;
	case 4:
		printf(" ACAQ ");
		break;
	case 5:
		printf(" UNTAGGED ");
		break;
	case 7:
		printf(" NO_DISCONNECT ");
		break;
	default:
		printf(" Unknown attribute! ");
		break;
	}
	printf("\n");
	printf("\tDataLength\t0x%08x\n", mpt_rd4(m, 40));
	printf("\tSenseBufAddr\t0x%08x\n", mpt_rd4(m, 44));
	u_int cdblen = m[4];
	printf("\tCDB[0:%d]\t", cdblen);
	// The CDB field is 16 bytes, from 24 to 39, with the data length right behind it. A larger
	// length byte is shown unchanged in the heading, but the loop stops at 16.
	for (u_int i = 0; i < cdblen && i < 16; i++)
		printf("%02x ", m[24 + i]);
	printf("\n");
	// The list lies in the original frame, 48 bytes in.
	if (dir != 0)
		mpt_dump_sgl(const_cast<uint8_t *>(orig) + 48, 48);
}

void mpt_print_scsi_tmf_request(const uint8_t *m)
{
	mpt_print_request_hdr(m);
	printf("\tLun             0x%02x\n", m[13]);
	printf("\tTaskType        %s\n", mpt_scsi_tm_type(m[5]));
	printf("\tTaskMsgContext  0x%08x\n", mpt_rd4(m, 48));
}

// The byte at 1 differs in meaning between the two target requests, so the caller passes its full
// label in second, tab and padding included.
void print_target_common(const uint8_t *m, const char *second)
{
	mpt_print_request_hdr(m);
	printf("\tStatusCode    0x%02x\n", m[0]);
	printf("%s0x%02x\n", second, m[1]);
	printf("\tQueueTag      0x%04x\n", mpt_rd2(m, 4));
	printf("\tReplyWord     0x%08x\n", mpt_rd4(m, 12));
	printf("\tLun           0x%02x\n", m[17]);
}

// Walks the elements from se until the end of the list or of the bytes
// [se, limit); reports how the walk ended.
enum class sgl_end { list, limit };

// An element starts with a word of flags in the top byte and a length below. Type bits 0x30 select
// simple (0x10), chain (0x30) or transaction (0x00), and flag 0x02 widens the first two from 8 to
// 12 bytes. For example, 0xD1000100 is a 32-bit simple element of 0x100 bytes whose END_OF_LIST
// bit stops the walk.
sgl_end walk_sgl(const uint8_t *se, const uint8_t *limit)
{
	while (se + 4 <= limit) {
		uint32_t fl = mpt_rd4(se, 0);
		printf("\t");
		// An all-ones word is four bytes of padding. It must be caught before the flags are
		// decoded, or it would pass for a 12-byte chain element.
		if (fl == 0xFFFFFFFFu) {
			printf("PAD  %p\n", (const void *)se);
			se += 4;
			continue;
		}
		u_int flags = fl >> 24;
		size_t step = 8;
		bool wide = flags & 0x02;
		// An address word that would cross the limit is taken as 0, so an element cut off at the
		// end prints without a read past it.
		uint32_t lo = se + 8 <= limit ? mpt_rd4(se, 4) : 0;
		uint32_t hi = wide && se + 12 <= limit ? mpt_rd4(se, 8) : 0;
		switch (flags & 0x30) {
		case 0x10:
			if (wide) {
				printf("SE64 %p: Addr=0x%08x%08x FlagsLength=0x%0x\n", (const void *)se,
				       hi, lo, fl);
				step = 12;
			} else {
				printf("SE32 %p: Addr=0x%0x FlagsLength=0x%0x\n", (const void *)se, lo,
				       fl);
			}
			printf(" ");
			break;
		case 0x30:
			if (wide) {
				printf("CE64 %p: Addr=0x%08x%08x NxtChnO=0x%x Flgs=0x%x Len=0x%0x\n",
				       (const void *)se, hi, lo, (fl >> 16) & 0xff, flags, fl & 0xffff);
				step = 12;
			} else {
				printf("CE32 %p: Addr=0x%0x NxtChnO=0x%x  Flgs=0x%x Len=0x%0x\n",
				       (const void *)se, lo, (fl >> 16) & 0xff, flags, fl & 0xffff);
			}
			// Clearing the flags keeps them out of the name printout and the end test below. A
			// chain element therefore does not end the walk, and the bytes after it are decoded as
			// further elements.
			flags = 0;
			break;
		case 0x00:
			printf("TE32 @ %p\n", (const void *)se);
			flags = 0;
			break;
		default:
			break;
		}
		static const struct {
			u_int bit;
			const char *name;
		} names[] = {{0x08, "LOCAL_ADDRESS"}, {0x04, "HOST_TO_IOC"},
			     {0x02, "64_BIT_ADDRESSING"}, {0x80, "LAST_ELEMENT"},
			     {0x40, "END_OF_BUFFER"}, {0x01, "END_OF_LIST"}};
		bool any = false;
		for (const auto &n : names) {
			if (flags & n.bit) {
				printf(any ? " %s" : "\t %s", n.name);
				any = true;
			}
		}
		if (any)
			printf("\n");
		if ((flags & 0xC1) == 0xC1 || (flags & 0x01))
			return sgl_end::list;
		se += step;
	}
	return sgl_end::limit;
}

void mpt_print_scsi_target_status_send_request(const uint8_t *m)
{
	print_target_common(m, "\tStatusFlags   ");
	// The copy is the walk's limit: an element that does not end the list
	// ends the dump at the copy's end.
	uint8_t copy[12];
	// Twelve bytes hold one 64-bit simple element. After an 8-byte element that does not end the
	// list, the last 4 bytes are decoded as another element with address 0.
	memcpy(copy, m + 24, sizeof(copy));
	walk_sgl(copy, copy + sizeof(copy));
}

void mpt_print_scsi_target_assist_request(const uint8_t *m)
{
	print_target_common(m, "\tTargetAssist  ");
	printf("\tRelativeOff   0x%08x\n", mpt_rd4(m, 24));
	printf("\tDataLength    0x%08x\n", mpt_rd4(m, 28));
	mpt_dump_sgl(const_cast<uint8_t *>(m) + 32, 32);
}

} // namespace

extern "C" {

// Chooses the layout by the function byte at 3 and falls back to the common header. No length is
// passed, so the caller's buffer must cover the whole layout that byte names.
void mpt_print_reply(void *vmsg)
{
	const uint8_t *m = static_cast<const uint8_t *>(vmsg);
	switch (m[3]) {
	case MPI_FUNCTION_SCSI_IO_REQUEST:
	case MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH:
		mpt_print_scsi_io_reply(m);
		break;
	case MPI_FUNCTION_IOC_INIT:
		mpt_print_init_reply(m);
		break;
	case MPI_FUNCTION_IOC_FACTS:
		mpt_print_ioc_facts(m);
		break;
	case MPI_FUNCTION_PORT_ENABLE:
		mpt_print_enable_reply(m);
		break;
	case MPI_FUNCTION_EVENT_NOTIFICATION:
		mpt_print_event_notice(m);
		break;
	default:
		mpt_print_reply_hdr(m);
		break;
	}
}

void mpt_print_request(void *vreq)
{
	const uint8_t *m = static_cast<const uint8_t *>(vreq);
	switch (m[3]) {
	case MPI_FUNCTION_SCSI_IO_REQUEST:
	case MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH:
		mpt_print_scsi_io_request(m);
		break;
	case MPI_FUNCTION_SCSI_TASK_MGMT:
		mpt_print_scsi_tmf_request(m);
		break;
	case MPI_FUNCTION_TARGET_ASSIST:
		mpt_print_scsi_target_assist_request(m);
		break;
	case MPI_FUNCTION_TARGET_STATUS_SEND:
		mpt_print_scsi_target_status_send_request(m);
		break;
	default:
		mpt_print_request_hdr(m);
		break;
	}
}

// se lies offset bytes into a 512-byte frame; the walk stays inside it.
void mpt_dump_sgl(void *se, int offset)
{
	const uint8_t *p = static_cast<const uint8_t *>(se);
	// p - offset is the start of the frame, so offset must be the exact distance of se into it.
	// With offset 48 the limit lies 464 bytes past se.
	walk_sgl(p, p - offset + MPT_REQUEST_AREA);
}

void mpt_dump_request(struct mpt_softc *mpt, struct mpt_request *req)
{
	const uint8_t *p = static_cast<const uint8_t *>(req->req_vbuf);
	mpt_prt(mpt, "Send Request %d (%jx):", req->index, (uintmax_t)req->req_pbuf);
	// The frame size counts 32-bit words. Capping it at 128 words, the 512-byte area divided by 4,
	// keeps the dump inside the request's buffer whatever size is recorded.
	u_int words = mpt->request_frame_size;
	if (words > MPT_REQUEST_AREA / 4)
		words = MPT_REQUEST_AREA / 4;
	for (u_int i = 0; i < words; i++) {
		if (i % 8 == 0)
			mpt_prtc(mpt, "\n%s: ", device_get_nameunit(mpt->dev));
		mpt_prtc(mpt, " %08x", mpt_rd4(p, i * 4));
	}
	mpt_prtc(mpt, "\n");
}

void mpt_dump_data(struct mpt_softc *mpt, const char *msg, void *addr, int len)
{
	const uint8_t *p = static_cast<const uint8_t *>(addr);
	mpt_prt(mpt, "%s:", msg);
	for (int i = 0; i < len; i++) {
		if (i % 16 == 0)
			printf("\n");
		printf(" %02x", p[i]);
	}
	printf("\n");
}

// Prints name[value] and then the matching entries as :(A|B), or just a space when nothing
// matches. Returns the characters printed, leaving out the newline of a wrap. A null cur_column
// turns off both wrapping and column tracking.
int mpt_decode_value(const struct mpt_decode_entry *table, u_int num_entries, const char *name,
		     u_int value, u_int *cur_column, u_int wrap_point)
{
	int printed = 0;
	// The wrap is decided on the column left by earlier calls, so one item may run past wrap_point
	// and the next then starts a new line.
	if (cur_column != nullptr && *cur_column >= wrap_point) {
		printf("\n");
		*cur_column = 0;
	}
	printed = printf("%s[0x%x]", name, value);
	u_int printed_mask = 0;
	bool any = false;
	while (printed_mask != 0xFF) {
		u_int entry;
		for (entry = 0; entry < num_entries; entry++) {
			// An entry fits when the value's bits under its mask equal its value and its mask
			// still has a bit not yet covered. Each pass thus adds at least one bit to
			// printed_mask, which makes the outer loop end.
			if ((value & table[entry].mask) == table[entry].value &&
			    (printed_mask & table[entry].mask) != table[entry].mask)
				break;
		}
		if (entry >= num_entries)
			break;
		printed += printf("%s%s", any ? "|" : ":(", table[entry].name);
		any = true;
		printed_mask |= table[entry].mask;
	}
	printed += printf(any ? ") " : " ");
	if (cur_column != nullptr)
		*cur_column += (u_int)printed;
	return printed;
}

int mpt_req_state(int state)
{
	return mpt_decode_value(req_state_table, sizeof(req_state_table) / sizeof(req_state_table[0]),
				"REQ_STATE", (u_int)state, nullptr, 80);
}

} // extern "C"

extern "C" void mpt_dump_reply_frame(struct mpt_softc *mpt, void *reply_frame)
{
	mpt_prt(mpt, "Address Reply:\n");
	mpt_print_reply(reply_frame);
}
