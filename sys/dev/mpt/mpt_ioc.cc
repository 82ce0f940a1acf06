// Fusion-MPT IOC bring-up: the doorbell handshake, the start-up messages,
// soft and hard resets with the firmware reload, and the path from any IOC
// state to operational.
#include "dev/mpt/mpt.h"

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/systm.h"

extern "C" {
// Longest successful waits so far, counted in polls and not in time, and shared by all
// controllers. A wait that times out leaves them unchanged.
uint32_t maxwait_state, maxwait_int, maxwait_ack;
}

// Counted in polls, so the time limit depends on the step: 100 microseconds gives about 30
// seconds, and the 200 used by mpt_wait_db_ack about 60.
#define MPT_MAX_WAIT 300000
#define MPT_HS_CONTEXT MPT_REPLY_HANDLER_HANDSHAKE
#define MPI_DIAG_SEQ_KEYS {0xFF, 0x04, 0x0B, 0x02, 0x07, 0x0D}
#define MPT_FW_RESET_ADDR 0x3F000000u
#define MPT_FW_RESET_BIT 0x04000000u

// Image header layouts of the firmware (main, then extended).
#define MPI_FW_IMAGESIZE 0x2C
// Offset of the first extended header from the start of the whole image, with 0 for none.
// MPI_EXT_NEXTIMAGE has the same meaning in the extended headers, so it is not relative to the
// header that holds it.
#define MPI_FW_NEXTIMAGE 0x30
#define MPI_FW_LOADSTART 0x34
#define MPI_FW_RESETVECTOR 0x38
#define MPI_FW_RESETREG 0x3C
#define MPI_FW_HEADER_SIZE 0x40
#define MPI_EXT_IMAGESIZE 0x08
#define MPI_EXT_NEXTIMAGE 0x0C
#define MPI_EXT_LOADSTART 0x10
#define MPI_EXT_HEADER_SIZE 0x14

namespace {

// Tests before it delays, so a condition that already holds costs no time. DELAY spins and does
// not sleep, so a full timeout keeps the processor busy throughout.
int wait(struct mpt_softc *mpt, uint32_t *maxwait, int step_us, bool (*done)(struct mpt_softc *))
{
	for (uint32_t i = 0; i < MPT_MAX_WAIT; i++) {
		if (done(mpt)) {
			if (i > *maxwait)
				*maxwait = i;
			return MPT_OK;
		}
		DELAY(step_us);
	}
	return MPT_FAIL;
}

// A lambda converts to the plain function pointer that wait takes only if it captures nothing, so
// mpt_wait_state hands the state to its test through this variable.
uint32_t wanted_state;

} // namespace

extern "C" int mpt_wait_state(struct mpt_softc *mpt, uint32_t state)
{
	wanted_state = state;
	return wait(mpt, &maxwait_state, 100,
		    [](struct mpt_softc *m) { return MPT_STATE(mpt_rd_db(m)) == wanted_state; });
}

extern "C" int mpt_wait_db_int(struct mpt_softc *mpt)
{
	return wait(mpt, &maxwait_int, 100,
		    [](struct mpt_softc *m) { return (mpt_rd_intr(m) & MPT_INTR_DB_READY) != 0; });
}

extern "C" int mpt_wait_db_ack(struct mpt_softc *mpt)
{
	return wait(mpt, &maxwait_ack, 200,
		    [](struct mpt_softc *m) { return (mpt_rd_intr(m) & MPT_INTR_DB_BUSY) == 0; });
}

// Sends a command through the doorbell: announce function and length, wait for the IOC's
// interrupt, clear it, then write the dwords with an acknowledge wait after each. Returns 0, EBUSY
// when the doorbell cannot be used, or ETIMEDOUT. The reply must then be fetched with
// mpt_recv_handshake_reply.
extern "C" int mpt_send_handshake_cmd(struct mpt_softc *mpt, size_t len, void *cmd)
{
	uint32_t db = mpt_rd_db(mpt);
	uint32_t st = MPT_STATE(db);
	if ((st != MPT_DB_STATE_READY && st != MPT_DB_STATE_RUNNING && st != MPT_DB_STATE_FAULT) ||
	    (db & MPT_DB_INUSE)) {
		mpt_prt(mpt, "handshake aborted - invalid doorbell state\n");
		mpt_print_db(db);
		return EBUSY;
	}
	// A doorbell interrupt left over from before would satisfy the first wait below at once, ahead
	// of the IOC's real answer, so it is cleared first.
	if (mpt_rd_intr(mpt) & MPT_INTR_DB_READY)
		mpt_write(mpt, MPT_OFFSET_INTR_STATUS, 0);
	// Rounds up to whole dwords, so 12 bytes give 3 and 13 give 4. The count goes into bits 16 to
	// 23 of the doorbell, so it must stay below 256.
	size_t ndwords = (len + 3) / 4;
	mpt_write(mpt, MPT_OFFSET_DOORBELL,
		  (uint32_t)MPI_FUNCTION_HANDSHAKE << 24 | (uint32_t)ndwords << 16);
	if (mpt_wait_db_int(mpt) != MPT_OK) {
		mpt_prt(mpt, "mpt_send_handshake_cmd timeout1\n");
		return ETIMEDOUT;
	}
	mpt_write(mpt, MPT_OFFSET_INTR_STATUS, 0);
	if (mpt_wait_db_ack(mpt) != MPT_OK) {
		mpt_prt(mpt, "mpt_send_handshake_cmd timeout2\n");
		return ETIMEDOUT;
	}
	const uint8_t *bytes = static_cast<const uint8_t *>(cmd);
	for (size_t i = 0; i < ndwords; i++) {
		uint32_t w = 0;
		for (size_t b = 0; b < 4 && i * 4 + b < len; b++)
			w |= (uint32_t)bytes[i * 4 + b] << (8 * b);
		mpt_write(mpt, MPT_OFFSET_DOORBELL, w);
		if (mpt_wait_db_ack(mpt) != MPT_OK) {
			mpt_prt(mpt, "mpt_send_handshake_cmd timeout! index = %d\n", (int)i);
			return ETIMEDOUT;
		}
	}
	return 0;
}

namespace {

// One 16-bit half of a handshake reply.
bool recv_half(struct mpt_softc *mpt, uint16_t *half)
{
	if (mpt_wait_db_int(mpt) != MPT_OK)
		return false;
	*half = (uint16_t)(mpt_rd_db(mpt) & 0xFFFF);
	// Cleared after the half is read, so that the next mpt_wait_db_int waits for the interrupt of
	// the next half.
	mpt_write(mpt, MPT_OFFSET_INTR_STATUS, 0);
	return true;
}

} // namespace

// Reads the reply in 16-bit halves. The first two hold the header, whose length byte tells how
// many follow. Whatever exceeds the caller's buffer is read and dropped: with 40 bytes of room and
// a length of 20 dwords, 20 of the 40 halves are stored. A shorter reply leaves the rest of the
// buffer untouched.
extern "C" int mpt_recv_handshake_reply(struct mpt_softc *mpt, size_t reply_len, void *reply)
{
	uint8_t *buf = static_cast<uint8_t *>(reply);
	size_t room = reply_len / 2;
	uint16_t h0, h1;
	if (!recv_half(mpt, &h0)) {
		mpt_prt(mpt, "mpt_recv_handshake_cmd timeout1\n");
		return ETIMEDOUT;
	}
	if (!recv_half(mpt, &h1)) {
		mpt_prt(mpt, "mpt_recv_handshake_cmd timeout2\n");
		return ETIMEDOUT;
	}
	uint8_t hdr[4] = {(uint8_t)h0, (uint8_t)(h0 >> 8), (uint8_t)h1, (uint8_t)(h1 >> 8)};
	for (size_t i = 0; i < 4 && i < room * 2; i++)
		buf[i] = hdr[i];
	u_int msglen = hdr[2];
	u_int function = hdr[3];
	if (reply_len / 4 != msglen && function != MPI_FUNCTION_IOC_FACTS)
		mpt_prt(mpt,
			"reply length does not match message length: got %x; expected %zx for "
			"function %x\n",
			msglen * 4, reply_len & ~(size_t)1, function);
	// The length counts dwords, hence two halves each. A length of 0 becomes 2, the halves already
	// read, so the loop is skipped.
	size_t total = msglen == 0 ? 2 : (size_t)msglen * 2;
	for (size_t i = 2; i < total; i++) {
		uint16_t h;
		if (!recv_half(mpt, &h)) {
			mpt_prt(mpt, "mpt_recv_handshake_cmd timeout3\n");
			return ETIMEDOUT;
		}
		if (i < room) {
			buf[2 * i] = (uint8_t)h;
			buf[2 * i + 1] = (uint8_t)(h >> 8);
		}
	}
	if (mpt_wait_db_int(mpt) != MPT_OK) {
		mpt_prt(mpt, "mpt_recv_handshake_cmd timeout4\n");
		return ETIMEDOUT;
	}
	mpt_write(mpt, MPT_OFFSET_INTR_STATUS, 0);
	// A reply too short to hold a status reports none.
	uint16_t status = reply_len >= 16 && total >= 8 ? mpt_rd2(buf, MPT_MSG_IOCSTATUS) : 0;
	if ((status & MPI_IOCSTATUS_MASK) == 0)
		return 0;
	// The printer reads the whole layout of the function the reply names,
	// which may be longer than the caller's buffer.
	if (mpt->verbose >= MPT_PRT_TRACE) {
		uint8_t whole[MPT_REPLY_SIZE];
		memset(whole, 0, sizeof(whole));
		memcpy(whole, buf, reply_len < sizeof(whole) ? reply_len : sizeof(whole));
		mpt_print_reply(whole);
	}
	// The caller gets the IOC status mixed into the failure code, including the bits outside the
	// mask. The masked part is nonzero here, so this cannot be mistaken for success.
	return MPT_FAIL | status;
}

namespace {

int handshake(struct mpt_softc *mpt, void *req, size_t req_len, void *reply, size_t reply_len)
{
	int error = mpt_send_handshake_cmd(mpt, req_len, req);
	if (error != 0)
		return error;
	return mpt_recv_handshake_reply(mpt, reply_len, reply);
}

// Multiples of four, so the receive side's room is whole dwords.
constexpr size_t IOC_FACTS_REPLY = 80;
constexpr size_t PORT_FACTS_REPLY = 40;

} // namespace

extern "C" int mpt_get_iocfacts(struct mpt_softc *mpt, void *facts)
{
	uint8_t req[12] = {};
	mpt_wr1(req, MPT_MSG_FUNCTION, MPI_FUNCTION_IOC_FACTS);
	mpt_wr4(req, MPT_MSG_CONTEXT, MPT_HS_CONTEXT);
	// Cleared first because a reply shorter than the buffer does not fill it; take_iocfacts then
	// finds zeros in the missing fields.
	memset(facts, 0, IOC_FACTS_REPLY);
	return handshake(mpt, req, sizeof(req), facts, IOC_FACTS_REPLY);
}

extern "C" int mpt_get_portfacts(struct mpt_softc *mpt, void *facts)
{
	uint8_t req[12] = {};
	mpt_wr1(req, MPT_MSG_FUNCTION, MPI_FUNCTION_PORT_FACTS);
	mpt_wr1(req, 6, 0);
	mpt_wr4(req, MPT_MSG_CONTEXT, MPT_HS_CONTEXT);
	memset(facts, 0, PORT_FACTS_REPLY);
	return handshake(mpt, req, sizeof(req), facts, PORT_FACTS_REPLY);
}

// max_devices comes from take_portfacts, so Port Facts must have been read before this. The reply
// size announced at 0x0C has to match the spacing of the frames that mpt_enable_ioc posts.
extern "C" int mpt_send_ioc_init(struct mpt_softc *mpt, uint32_t who)
{
	uint8_t req[44] = {}, reply[20];
	mpt_wr1(req, 0, (uint8_t)who);
	mpt_wr1(req, MPT_MSG_FUNCTION, MPI_FUNCTION_IOC_INIT);
	mpt_wr1(req, 5, mpt->max_devices);
	mpt_wr1(req, 6, 1);
	mpt_wr4(req, MPT_MSG_CONTEXT, MPT_HS_CONTEXT);
	mpt_wr2(req, 0x0C, MPT_REPLY_SIZE);
	mpt_wr2(req, 0x28, 0x0105);
	mpt_wr2(req, 0x2A, 0x0C00);
	return handshake(mpt, req, sizeof(req), reply, sizeof(reply));
}

extern "C" int mpt_upload_fw(struct mpt_softc *mpt)
{
	uint8_t req[36] = {}, reply[24];
	mpt_wr1(req, 0, 0);
	mpt_wr1(req, MPT_MSG_FUNCTION, MPI_FUNCTION_FW_UPLOAD);
	mpt_wr4(req, MPT_MSG_CONTEXT, MPT_HS_CONTEXT);
	mpt_wr1(req, 0x0E, 12);
	mpt_wr4(req, 0x18, mpt->fw_image_size);
	// Flags and length share this word, in the element format that walk_sgl decodes: a 32-bit
	// simple element that ends the list. The image size must therefore fit in the low 24 bits.
	mpt_wr4(req, 0x1C, mpt->fw_image_size | 0xD1000000u);
	mpt_wr4(req, 0x20, mpt->fw_phys);
	return handshake(mpt, req, sizeof(req), reply, sizeof(reply));
}

// Works only from the running state with a free doorbell, and success means the IOC has come back
// to ready. An IOC in another state gets MPT_FAIL, on which mpt_reset goes on to a hard reset.
extern "C" int mpt_soft_reset(struct mpt_softc *mpt)
{
	mpt_lprt(mpt, MPT_PRT_DEBUG, "soft reset\n");
	uint32_t db = mpt_rd_db(mpt);
	if (MPT_STATE(db) != MPT_DB_STATE_RUNNING) {
		mpt_prt(mpt, "soft reset failed: device not running\n");
		return MPT_FAIL;
	}
	if (db & MPT_DB_INUSE) {
		mpt_prt(mpt, "soft reset failed: doorbell wedged\n");
		return MPT_FAIL;
	}
	mpt_write(mpt, MPT_OFFSET_DOORBELL, (uint32_t)MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET << 24);
	if (mpt_wait_db_ack(mpt) != MPT_OK) {
		mpt_prt(mpt, "soft reset failed: ack timeout\n");
		return MPT_FAIL;
	}
	if (mpt_wait_state(mpt, MPT_DB_STATE_READY) != MPT_OK) {
		mpt_prt(mpt, "soft reset failed: device did not restart\n");
		return MPT_FAIL;
	}
	return MPT_OK;
}

extern "C" int mpt_enable_diag_mode(struct mpt_softc *mpt)
{
	static const uint32_t keys[] = MPI_DIAG_SEQ_KEYS;
	// The enable bit is tested before the keys are written, so a mode that is already on returns
	// at once. The keys go out as a full sequence in table order, with 100 ms between rounds.
	for (int tries = 0; tries < 19; tries++) {
		if (mpt_read(mpt, MPT_OFFSET_DIAGNOSTIC) & MPI_DIAG_DRWE)
			return 0;
		for (uint32_t k : keys)
			mpt_write(mpt, MPT_OFFSET_SEQUENCE, k);
		DELAY(100000);
	}
	return EIO;
}

extern "C" void mpt_disable_diag_mode(struct mpt_softc *mpt)
{
	mpt_write(mpt, MPT_OFFSET_SEQUENCE, 0xFFFFFFFFu);
}

namespace {

void io_decoding(struct mpt_softc *mpt, bool on)
{
	if (mpt->is_sas)
		mpt_pci_io_decoding(mpt, on);
}

} // namespace

// The last partial dword is padded with zeros, never read past the data.
extern "C" void mpt_diag_outsl(struct mpt_softc *mpt, uint32_t addr, const void *data,
			       bus_size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(data);
	io_decoding(mpt, true);
	// The address is written once and the dwords then all go to the same data register, so this
	// relies on the IOC advancing the address itself. A length of 10 makes three writes.
	mpt_pio_write(mpt, MPT_OFFSET_DIAG_ADDR, addr);
	for (bus_size_t i = 0; i < len; i += 4) {
		uint32_t w = 0;
		for (bus_size_t b = 0; b < 4 && i + b < len; b++)
			w |= (uint32_t)p[i + b] << (8 * b);
		mpt_pio_write(mpt, MPT_OFFSET_DIAG_DATA, w);
	}
	io_decoding(mpt, false);
}

// Returns nothing and carries on after each failed step with a warning, so the caller has to check
// the result, as mpt_reset does by waiting for the ready state. The reset bit is polled for about
// 5 seconds.
extern "C" void mpt_hard_reset(struct mpt_softc *mpt)
{
	mpt_lprt(mpt, MPT_PRT_DEBUG, "hard reset\n");
	if (mpt_enable_diag_mode(mpt) != 0) {
		mpt_prt(mpt, "WARNING - Could not enter diagnostic mode !\n");
		mpt_prt(mpt, "Trying to reset anyway.\n");
	}
	uint32_t diag = mpt_read(mpt, MPT_OFFSET_DIAGNOSTIC);
	mpt_write(mpt, MPT_OFFSET_DIAGNOSTIC, diag | MPI_DIAG_DISABLE_ARM);
	DELAY(1000);
	mpt_write(mpt, MPT_OFFSET_DIAGNOSTIC, diag | MPI_DIAG_RESET_ADAPTER);
	int wait;
	for (wait = 0; wait < 5000; wait++) {
		if (!(mpt_read(mpt, MPT_OFFSET_DIAGNOSTIC) & MPI_DIAG_RESET_ADAPTER))
			break;
		DELAY(1000);
	}
	if (wait == 5000)
		mpt_prt(mpt, "WARNING - Failed hard reset! Trying to initialize anyway.\n");
	// The held image, if there is one, is loaded again after the reset. The download turns
	// diagnostic mode off when it succeeds; the call below also covers the other paths.
	if (mpt->fw_image != nullptr && mpt_download_fw(mpt) != 0) {
		mpt_prt(mpt, "WARNING - Firmware Download Failed!\n");
		mpt_prt(mpt, "Trying to initialize anyway.\n");
	}
	mpt_disable_diag_mode(mpt);
}

// Every header and image inside the held image, and each next-header
// offset beyond the last: 0, or EIO.
extern "C" int mpt_check_fw_image(const uint8_t *image, uint32_t size)
{
	if (image == nullptr || size < MPI_FW_HEADER_SIZE)
		return EIO;
	uint32_t len = mpt_rd4(image, MPI_FW_IMAGESIZE);
	if (len > size)
		return EIO;
	uint32_t prev = 0;
	uint32_t next = mpt_rd4(image, MPI_FW_NEXTIMAGE);
	while (next != 0) {
		// Offsets must strictly rise, which also makes a looping chain impossible. next > size is
		// tested before the subtraction so that it cannot wrap. With size 0x1000, a header at
		// 0xFF0 leaves 0x10 bytes, less than the 0x14 needed, and fails.
		if (next <= prev || next > size || size - next < MPI_EXT_HEADER_SIZE)
			return EIO;
		uint32_t ext_len = mpt_rd4(image, next + MPI_EXT_IMAGESIZE);
		if (ext_len > size - next)
			return EIO;
		prev = next;
		next = mpt_rd4(image, next + MPI_EXT_NEXTIMAGE);
	}
	return 0;
}

extern "C" int mpt_download_fw(struct mpt_softc *mpt)
{
	const uint8_t *image = mpt->fw_image;
	mpt_prt(mpt, "Downloading Firmware - Image Size %d\n", mpt->fw_image_size);
	// This check has to come first, because the loop below follows the header chain and reads the
	// lengths without testing them again.
	if (mpt_check_fw_image(image, mpt->fw_image_size) != 0) {
		mpt_prt(mpt, "firmware image headers out of bounds\n");
		return EIO;
	}
	if (mpt_enable_diag_mode(mpt) != 0) {
		mpt_prt(mpt, "Could not enter diagnostic mode!\n");
		return EIO;
	}
	mpt_write(mpt, MPT_OFFSET_DIAGNOSTIC, MPI_DIAG_RW_ENABLE | MPI_DIAG_DISABLE_ARM);
	mpt_diag_outsl(mpt, mpt_rd4(image, MPI_FW_LOADSTART), image,
		       mpt_rd4(image, MPI_FW_IMAGESIZE));
	for (uint32_t off = mpt_rd4(image, MPI_FW_NEXTIMAGE); off != 0;
	     off = mpt_rd4(image, off + MPI_EXT_NEXTIMAGE))
		mpt_diag_outsl(mpt, mpt_rd4(image, off + MPI_EXT_LOADSTART), image + off,
			       mpt_rd4(image, off + MPI_EXT_IMAGESIZE));
	io_decoding(mpt, true);
	mpt_pio_write(mpt, MPT_OFFSET_DIAG_ADDR, mpt_rd4(image, MPI_FW_RESETREG));
	mpt_pio_write(mpt, MPT_OFFSET_DIAG_DATA, mpt_rd4(image, MPI_FW_RESETVECTOR));
	mpt_pio_write(mpt, MPT_OFFSET_DIAG_ADDR, MPT_FW_RESET_ADDR);
	uint32_t data = mpt_pio_read(mpt, MPT_OFFSET_DIAG_DATA);
	// The address is set again between the read and the write, so that the changed word goes back
	// to where it was read from.
	mpt_pio_write(mpt, MPT_OFFSET_DIAG_ADDR, MPT_FW_RESET_ADDR);
	mpt_pio_write(mpt, MPT_OFFSET_DIAG_DATA, data | MPT_FW_RESET_BIT);
	io_decoding(mpt, false);
	// Lets the processor run again, which must wait until the images and the reset vector are in
	// place.
	uint32_t diag = mpt_read(mpt, MPT_OFFSET_DIAGNOSTIC);
	mpt_write(mpt, MPT_OFFSET_DIAGNOSTIC,
		  diag & ~(MPI_DIAG_PREVENT_IOC_BOOT | MPI_DIAG_DISABLE_ARM));
	mpt_disable_diag_mode(mpt);
	return 0;
}

namespace {

// The personalities' ready hooks post again what the reset took from the
// IOC (the reset hooks run while it is still down).
void ready_again(struct mpt_softc *mpt)
{
	for (int i = 0; i < MPT_MAX_PERSONALITIES; i++) {
		struct mpt_personality *pers = mpt_personalities[i];
		if (pers != nullptr && pers->ready != nullptr && (mpt->mpt_pers_mask & (1u << pers->id)))
			pers->ready(mpt);
	}
}

} // namespace

// Makes up to three rounds, each a soft reset followed, if that fails, by up to five hard ones.
// Without reinit it returns once the IOC is ready. With reinit it also needs mpt_enable_ioc to
// succeed, and a failure there starts the next round.
extern "C" int mpt_reset(struct mpt_softc *mpt, int reinit)
{
	int ret = MPT_FAIL;
	for (int cnt = 0; cnt < 3; cnt++) {
		ret = mpt_soft_reset(mpt);
		if (ret != MPT_OK) {
			for (int tries = 0; tries < 5; tries++) {
				mpt_hard_reset(mpt);
				ret = mpt_wait_state(mpt, MPT_DB_STATE_READY);
				if (ret == MPT_OK)
					break;
				ret = mpt_wait_state(mpt, MPT_DB_STATE_READY);
				if (ret == MPT_OK)
					break;
				mpt_prt(mpt, "mpt_reset: failed hard reset (%d:%d)\n", cnt, tries);
			}
		}
		// The reset hooks run in the first round alone, so personalities see one reset per call
		// however many rounds follow. They run after a failed attempt too, with the result in ret.
		if (cnt == 0) {
			mpt->reset_cnt++;
			for (int i = 0; i < MPT_MAX_PERSONALITIES; i++) {
				struct mpt_personality *pers = mpt_personalities[i];
				if (pers != nullptr && (mpt->mpt_pers_mask & (1u << pers->id)))
					pers->reset(mpt, ret);
			}
		}
		if (reinit) {
			ret = mpt_enable_ioc(mpt, 1);
			if (ret == MPT_OK) {
				mpt_enable_ints(mpt);
				ready_again(mpt);
				break;
			}
		} else if (ret == MPT_OK) {
			break;
		}
	}
	return ret;
}

// Does nothing without an image, so it can be called repeatedly. Clearing fw_image also tells
// mpt_hard_reset that there is nothing to download.
extern "C" void mpt_free_fw_mem(struct mpt_softc *mpt)
{
	if (mpt->fw_image == nullptr)
		return;
	bus_dmamap_unload(mpt->fw_dmat, mpt->fw_dmap);
	bus_dmamem_free(mpt->fw_dmat, mpt->fw_image, mpt->fw_dmap);
	bus_dma_tag_destroy(mpt->fw_dmat);
	mpt->fw_image = nullptr;
	mpt->fw_dmat = nullptr;
	mpt->fw_image_size = 0;
}

namespace {

// Keeps the IOC's image in host memory for the downloads after hard resets.
int fw_upload(struct mpt_softc *mpt, uint32_t size)
{
	mpt->fw_image_size = size;
	// One segment below 4 GB, because mpt_upload_fw describes the buffer with a single element
	// that has a 32-bit address.
	if (bus_dma_tag_create(mpt->parent_dmat, 1, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR,
			       nullptr, nullptr, size, 1, size, 0, busdma_lock_mutex, &Giant,
			       &mpt->fw_dmat) != 0) {
		mpt_prt(mpt, "cannot create fw dma tag\n");
		mpt->fw_image_size = 0;
		return ENOMEM;
	}
	void *vaddr = nullptr;
	if (bus_dmamem_alloc(mpt->fw_dmat, &vaddr, BUS_DMA_NOWAIT, &mpt->fw_dmap) != 0) {
		mpt_prt(mpt, "cannot allocate fw mem.\n");
		bus_dma_tag_destroy(mpt->fw_dmat);
		mpt->fw_dmat = nullptr;
		mpt->fw_image_size = 0;
		return ENOMEM;
	}
	// Set before the load so that mpt_free_fw_mem, which returns early on a null image, can
	// release everything if a later step fails.
	mpt->fw_image = static_cast<uint8_t *>(vaddr);
	struct mpt_map_info mi = {mpt, 0, 0};
	bus_dmamap_load(mpt->fw_dmat, mpt->fw_dmap, vaddr, size, mpt_map_rquest, &mi, 0);
	mpt->fw_phys = mi.phys;
	if (mi.error != 0 || mpt_upload_fw(mpt) != 0) {
		mpt_prt(mpt, "fw upload failed.\n");
		mpt_free_fw_mem(mpt);
		return EIO;
	}
	return 0;
}

// The limits IOC Facts gives; false when the frame size is unusable.
bool take_iocfacts(struct mpt_softc *mpt, const uint8_t *f)
{
	mpt->global_credits = mpt_rd2(f, 0x24);
	mpt->request_frame_size = mpt_rd2(f, 0x1A);
	mpt->ioc_facts_flags = f[0x17];
	mpt_prt(mpt, "MPI Version=%d.%d.%d.%d\n", f[1], f[0], f[5], f[4]);
	u_int rfs = mpt->request_frame_size;
	if (rfs == 0) {
		mpt_prt(mpt, "unusable request frame size of 0 words\n");
		return false;
	}
	// Frames end before the sense area of each request; an IOC that takes
	// larger ones is given frames of that size.
	if (rfs > MPT_MAX_FRAME_WORDS) {
		mpt_lprt(mpt, MPT_PRT_INFO, "request frame size limited to %u words (from %u)\n",
			 MPT_MAX_FRAME_WORDS, rfs);
		rfs = MPT_MAX_FRAME_WORDS;
		mpt->request_frame_size = (uint16_t)rfs;
	}
	// Frames per request area, times the requests that may serve as chains, capped by the IOC's
	// chain depth. Each frame then counts one 12-byte element fewer than fits. With 32-word frames
	// that is 128 / 12 - 1 = 9, so a chain depth of 32, where it is the lower limit, gives 288
	// segments.
	u_int mx = (MPT_REQUEST_AREA / (rfs * 4)) * (MPT_MAX_REQUESTS - 2);
	if (f[0x14] < mx) {
		mpt_lprt(mpt, MPT_PRT_DEBUG, "chain depth limited to %u (from %u)\n", f[0x14], mx);
		mx = f[0x14];
	}
	mpt->max_seg_cnt = mx * ((rfs * 4) / 12 - 1);
	mpt_lprt(mpt, MPT_PRT_DEBUG, "Maximum Segment Count: %u\n", mpt->max_seg_cnt);
	mpt_lprt(mpt, MPT_PRT_DEBUG, "MsgLength=%u IOCNumber = %d\n", f[2], f[6]);
	mpt_lprt(mpt, MPT_PRT_DEBUG,
		 "IOCFACTS: GlobalCredits=%d BlockSize=%u bytes Request Frame Size %u bytes "
		 "Max Chain Depth %u\n",
		 mpt->global_credits, f[0x16] * 4, rfs * 4, f[0x14]);
	mpt_lprt(mpt, MPT_PRT_DEBUG, "IOCFACTS: Num Ports %d, FWImageSize %d, Flags=%#x\n", f[0x26],
		 mpt_rd4(f, 0x30), f[0x17]);
	return true;
}

int take_portfacts(struct mpt_softc *mpt, const uint8_t *p)
{
	mpt_lprt(mpt, MPT_PRT_DEBUG, "PORTFACTS: Type %x PFlags %x IID %d MaxDev %d\n", p[0x15],
		 mpt_rd2(p, 0x1A), mpt_rd2(p, 0x18), mpt_rd2(p, 0x16));
	mpt->port_type = p[0x15];
	mpt->proto_flags = mpt_rd2(p, 0x1A);
	if (mpt->port_type != MPI_PORTTYPE_SCSI && mpt->port_type != MPI_PORTTYPE_FC &&
	    mpt->port_type != MPI_PORTTYPE_SAS) {
		mpt_prt(mpt, "Unsupported Port Type (%x)\n", mpt->port_type);
		return ENXIO;
	}
	mpt->max_tgtcmds = mpt_rd2(p, 0x1C);
	mpt->ini_id = mpt_rd2(p, 0x18);
	mpt->max_devices = (uint8_t)mpt_rd2(p, 0x16);
	mpt->is_fc = mpt->port_type == MPI_PORTTYPE_FC;
	mpt->is_sas = mpt->port_type == MPI_PORTTYPE_SAS;
	mpt->is_spi = mpt->port_type == MPI_PORTTYPE_SCSI;
	mpt->role = 0;
	if (mpt->proto_flags & MPI_PORTFACTS_PROTOCOL_INITIATOR)
		mpt->role |= MPT_ROLE_INITIATOR;
	if (mpt->proto_flags & MPI_PORTFACTS_PROTOCOL_TARGET)
		mpt->role |= MPT_ROLE_TARGET;
	return 0;
}

} // namespace

// Tries up to three passes, and a failed facts request forces a reset before the next one.
// Unusable facts, a failed upload or a failed enable return at once. The order matters: IOC Facts
// gives the image size and frame limits, Port Facts the device count that mpt_enable_ioc sends.
extern "C" int mpt_configure_ioc(struct mpt_softc *mpt)
{
	bool needreset = false;
	for (int pass = 0; pass < 3; pass++) {
		if ((needreset || MPT_STATE(mpt_rd_db(mpt)) != MPT_DB_STATE_READY) &&
		    mpt_reset(mpt, 0) != MPT_OK)
			continue;
		needreset = false;
		uint8_t facts[80];
		if (mpt_get_iocfacts(mpt, facts) != MPT_OK) {
			mpt_prt(mpt, "mpt_get_iocfacts failed\n");
			needreset = true;
			continue;
		}
		if (!take_iocfacts(mpt, facts))
			return ENXIO;
		if (mpt->ioc_facts_flags & 0x01) {
			// A pass after a failed Port Facts uploads the image again.
			mpt_free_fw_mem(mpt);
			int error = fw_upload(mpt, mpt_rd4(facts, 0x30));
			if (error != 0)
				return error;
		}
		uint8_t pfp[40];
		if (mpt_get_portfacts(mpt, pfp) != MPT_OK) {
			mpt_prt(mpt, "mpt_get_portfacts failed\n");
			needreset = true;
			continue;
		}
		int error = take_portfacts(mpt, pfp);
		if (error != 0)
			return error;
		if (mpt_enable_ioc(mpt, 0) != MPT_OK) {
			mpt_prt(mpt, "unable to initialize IOC\n");
			return ENXIO;
		}
		(void)mpt_read_config_info_ioc(mpt);
		return 0;
	}
	mpt_prt(mpt, "failed to initialize IOC");
	return EIO;
}

// Takes a ready IOC to running and then posts the reply frames. mpt_configure_ioc passes
// portenable 0 and leaves the port off, while mpt_reset passes 1 when it reinitializes.
extern "C" int mpt_enable_ioc(struct mpt_softc *mpt, int portenable)
{
	if (mpt_send_ioc_init(mpt, 4) != MPT_OK) {
		mpt_prt(mpt, "mpt_send_ioc_init failed\n");
		return EIO;
	}
	mpt_lprt(mpt, MPT_PRT_DEBUG, "mpt_send_ioc_init ok\n");
	if (mpt_wait_state(mpt, MPT_DB_STATE_RUNNING) != MPT_OK) {
		mpt_prt(mpt, "IOC failed to go to run state\n");
		return ENXIO;
	}
	mpt_lprt(mpt, MPT_PRT_DEBUG, "IOC now at RUNSTATE\n");
	uint32_t given = 0;
	// Posts frames from the 4096-byte reply area, at most one fewer than the IOC's credits: 8
	// credits allow 7 frames. The comparison is strict, so a frame ending exactly at the end of
	// the area is not posted.
	for (bus_addr_t pptr = mpt->reply_phys;
	     pptr + MPT_REPLY_SIZE < mpt->reply_phys + 4096 && given + 1 < mpt->global_credits;
	     pptr += MPT_REPLY_SIZE, given++)
		mpt_write(mpt, MPT_OFFSET_REPLY_Q, pptr);
	if (portenable) {
		mpt_send_event_request(mpt, 1);
		if (mpt_send_port_enable(mpt, 0) != MPT_OK) {
			mpt_prt(mpt, "failed to enable port 0\n");
			return ENXIO;
		}
	}
	return MPT_OK;
}
