// The Fusion-MPT printers against their Python transcription
// (tests/host/mpt_ref.py), and the core, bring-up and configuration code
// over a register-level double of the IOC behind the bus-space layer: what
// QEMU's SAS1068 does not show (parallel-SCSI and Fibre Channel ports,
// firmware upload and download, deferred event acknowledgements with the
// pool exhausted, waits across a reset, the interrupt loop's bound and
// target-context errors, the personality table's limit).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "fake_bios.h"
#include "fake_bus_space.h"
#include "fake_threads.h"
#include "fakes.h"
#include "mpt_ref.h"

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_queue.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_cam_int.h"
#include "dev/mpt/mpt_raid.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/callout.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"

extern "C" {
// The PCI front end's pieces the core calls.
void mpt_sysctl_attach(struct mpt_softc *) {}
int mpt_fc_sysctls;
void mpt_fc_sysctl_attach(struct mpt_softc *) { mpt_fc_sysctls++; }
// I/O-port decoding switched by the firmware download, in order.
std::vector<bool> mpt_io_decoding;
void mpt_pci_io_decoding(struct mpt_softc *, bool on) { mpt_io_decoding.push_back(on); }
}

namespace {

// Compares console text with a transcription whose {P+n} stand for the
// frame's address plus n and whose {C+n} stand for any address.
bool matches(const std::string &got, const std::string &want, const void *frame)
{
	size_t g = 0, w = 0;
	while (w < want.size()) {
		if (want[w] == '{' && (want.compare(w, 3, "{P+") == 0 || want.compare(w, 3, "{C+") == 0)) {
			size_t end = want.find('}', w);
			bool any = want[w + 1] == 'C';
			int off = atoi(want.c_str() + w + 3);
			w = end + 1;
			if (any) {
				if (got.compare(g, 2, "0x") != 0)
					return false;
				g += 2;
				while (g < got.size() && isxdigit((unsigned char)got[g]))
					g++;
				continue;
			}
			char buf[32];
			snprintf(buf, sizeof(buf), "%p", (const void *)((const char *)frame + off));
			if (got.compare(g, strlen(buf), buf) != 0)
				return false;
			g += strlen(buf);
			continue;
		}
		if (g >= got.size() || got[g] != want[w])
			return false;
		g++;
		w++;
	}
	return g == got.size();
}

class MptPrinters : public ::testing::Test {
protected:
	void SetUp() override { fake::reset(); }
	void TearDown() override { fake::reset(); }
};

TEST_F(MptPrinters, FramesMatchTranscription)
{
	for (unsigned i = 0; i < mpt_ref_nframes; i++) {
		const mpt_ref_frame &r = mpt_ref_frames[i];
		alignas(8) uint8_t frame[512];
		memcpy(frame, r.bytes, sizeof(frame));
		fake::console.clear();
		if (strcmp(r.kind, "reply") == 0)
			mpt_print_reply(frame);
		else if (strcmp(r.kind, "request") == 0)
			mpt_print_request(frame);
		else
			mpt_dump_sgl(frame + 48, 48);
		EXPECT_TRUE(matches(fake::console, r.text, frame))
		    << "case " << i << " (" << r.kind << ")\n--- got\n"
		    << fake::console << "--- want\n"
		    << r.text;
	}
}

const char *decode(const std::string &name, unsigned code)
{
	if (name == "mpt_ioc_status")
		return mpt_ioc_status((int)code);
	if (name == "mpt_ioc_function")
		return mpt_ioc_function((int)code);
	if (name == "mpt_ioc_event")
		return mpt_ioc_event((int)code);
	if (name == "mpt_scsi_status")
		return mpt_scsi_status((int)code);
	if (name == "mpt_scsi_tm_type")
		return mpt_scsi_tm_type((int)code);
	if (name == "mpt_scsi_state")
		return mpt_scsi_state((int)code);
	if (name == "mpt_ioc_diag")
		return mpt_ioc_diag(code);
	if (name == "mpt_who")
		return mpt_who((int)code);
	return mpt_state(code);
}

TEST_F(MptPrinters, DecodersMatchTranscription)
{
	for (unsigned i = 0; i < mpt_ref_ncodes; i++) {
		const mpt_ref_code &r = mpt_ref_codes[i];
		EXPECT_STREQ(decode(r.decoder, r.code), r.text) << r.decoder << " 0x" << std::hex << r.code;
	}
	for (unsigned i = 0; i < mpt_ref_ndoorbells; i++) {
		fake::console.clear();
		mpt_print_db(mpt_ref_doorbells[i].code);
		EXPECT_EQ(fake::console, mpt_ref_doorbells[i].text);
	}
	for (unsigned i = 0; i < mpt_ref_nreq_states; i++) {
		fake::console.clear();
		int n = mpt_req_state((int)mpt_ref_req_states[i].code);
		EXPECT_EQ(fake::console, mpt_ref_req_states[i].text);
		EXPECT_EQ((size_t)n, fake::console.size());
	}
}

// Lookup decoders share one buffer per decoder: the second unknown code's
// text replaces the first's.
TEST_F(MptPrinters, UnknownTextIsReused)
{
	const char *a = mpt_ioc_event(0x0B);
	EXPECT_STREQ(a, "Unknown (0x0000000b)");
	const char *b = mpt_ioc_event(0x77);
	EXPECT_EQ(a, b);
	EXPECT_STREQ(a, "Unknown (0x00000077)");
}

// Masked entries: the first match per scan, never one whose mask is
// already covered; the counter wraps at the width.
TEST_F(MptPrinters, DecodeValueMasksAndWraps)
{
	const mpt_decode_entry t[] = {
	    {"LOW", 0x01, 0x0F}, {"ANYLOW", 0x00, 0x00}, {"HI2", 0x20, 0xF0}, {"LOWBIT", 0x01, 0x01}};
	u_int col = 0;
	int n = mpt_decode_value(t, 4, "V", 0x21, &col, 80);
	EXPECT_EQ(fake::console, "V[0x21]:(LOW|HI2) ");
	EXPECT_EQ((u_int)n, col);
	fake::console.clear();
	col = 80;
	mpt_decode_value(t, 4, "V", 0x30, &col, 80);
	EXPECT_EQ(fake::console, "\nV[0x30] ");
	EXPECT_EQ(col, 8u);
}

// ---- The IOC double --------------------------------------------------

constexpr uint32_t MEM_BASE = 0x40000000;
constexpr uint32_t PIO_BASE = 0xc000;
constexpr uint32_t REQ_PHYS = 0x00400000;
constexpr uint32_t REPLY_PHYS = 0x00800000;

struct Ioc {
	// Facts.
	uint16_t rfs = 32, credits = 64;
	uint8_t port_type = MPI_PORTTYPE_SAS, flags = 0, chain_depth = 128;
	uint16_t proto = MPI_PORTFACTS_PROTOCOL_INITIATOR, max_devices = 16, iid = 7;
	uint32_t fw_size = 0;
	uint16_t facts_status = 0;

	uint32_t state = MPT_DB_STATE_READY;
	bool inuse = false;
	uint32_t intr = 0, mask = 0;
	int hs_expect = 0;
	std::vector<uint32_t> hs_in;
	std::vector<uint16_t> hs_out;
	size_t hs_pos = 0;
	bool hs_active = false;
	std::vector<std::vector<uint32_t>> handshakes;

	uint32_t diag = 0;
	int key_pos = 0;
	bool drwe = false;
	int hard_resets = 0, soft_resets = 0;
	std::vector<std::pair<int, uint32_t>> pio; // (register, value) written
	uint32_t diag_read = 0x1000;

	uint8_t *req = nullptr, *rep = nullptr;
	std::deque<uint32_t> replies, free_frames;
	std::vector<uint32_t> posted;
	// Configuration pages by type << 8 | number | address << 16; the NVRAM
	// copies apart; every write as (action, key, bytes).
	std::map<int, std::vector<uint8_t>> pages, nvram;
	struct CfgWrite {
		int action, key;
		std::vector<uint8_t> data;
	};
	std::vector<CfgWrite> cfg_writes;
	// Every configuration request as received (its first 40 bytes and
	// where it lay); a status every configuration reply carries when set;
	// a page whose writes the IOC takes and ignores.
	std::vector<std::vector<uint8_t>> cfg_reqs;
	std::vector<uint32_t> cfg_pas;
	uint16_t cfg_status = 0;
	int ignore_writes_key = -1;
	std::function<void(const uint8_t *)> on_cfg; // sees each request first
	struct Event {
		uint32_t code;
		uint8_t ack;
	};
	std::vector<Event> events_on_enable;
	uint32_t event_ctx = 0;
	std::vector<std::pair<uint32_t, uint32_t>> acks; // (context, event)
	bool answer_acks = true;
	bool answer_port_enable = true;
	// Link services: buffers posted, responses sent (the frame and where
	// it lay), primitive sends seen and whether they are answered.
	std::vector<uint32_t> els_posts;
	std::vector<std::pair<uint32_t, std::vector<uint8_t>>> els_responses;
	int primitives = 0;
	bool answer_primitive = true;
	// Target mode: command buffers posted, Target Mode Aborts answered;
	// Target Assist and Status Send messages as sent (the whole 512-byte
	// area), answered as done for their command buffer or, with an error
	// status set, by an address reply.
	std::vector<uint32_t> tgt_posts, tgt_aborts;
	// RAID actions as seen (action, VolumeID, PhysDiskNum, data word); what
	// the IOC does with one before it answers with these statuses and
	// data, or no answer at all.
	struct RaidAction {
		uint8_t action, vol, disk;
		uint32_t data, flags_len;
	};
	std::vector<RaidAction> raid_actions;
	uint16_t raid_ioc_status = 0, raid_action_status = 0;
	uint8_t raid_action_data[16] = {};
	bool raid_silent = false;
	std::function<void(const RaidAction &)> on_raid_action;
	std::vector<std::vector<uint8_t>> tgt_msgs;
	bool answer_tgt = true, tgt_address = false;
	uint16_t tgt_error = 0;
	std::function<uint32_t()> reply_read; // overrides the reply queue
	// SCSI IO and RAID pass-through requests as posted (bus addresses);
	// answered by the test.
	std::vector<uint32_t> scsi_ios;
	// Port Facts answered with an error status this many times; the FW
	// Upload reply's status; sequence keys never unlock the register.
	int portfacts_fail = 0;
	uint16_t upload_status = 0;
	bool keys_ignored = false;
	std::vector<uint32_t> mask_writes;
	// A doorbell that never raises its interrupt for a handshake; a hard
	// reset that leaves the IOC in reset; an IOC Init that fails or leaves
	// the IOC ready.
	bool hs_silent = false, stuck_in_reset = false, init_stays_ready = false;
	uint16_t init_status = 0;
	// Diagnostic register writes; doorbell reads a hard reset takes to reach
	// ready.
	std::vector<uint32_t> diag_writes;
	uint32_t ready_after_reads = 0, reads_to_ready = 0;
	// Handshake faults: the doorbell word (0 the command, 1.. the message)
	// whose acknowledgement never comes; how many reply halves (and the end
	// after them) are announced; the adapter-reset bit never clearing.
	int ack_stuck_at = -1, hs_words = 0;
	size_t halves_announced = SIZE_MAX;
	bool reset_bit_sticks = false;
	// Task management comes by handshake and is answered through the
	// reply queue: each request as received, the response code and the
	// status of the answer, or no answer at all.
	std::vector<std::vector<uint8_t>> tmfs;
	uint8_t tmf_response = 0;
	uint16_t tmf_status = 0;
	bool tmf_silent = false;

	uint8_t *req_frame(uint32_t pa) { return req + (pa - REQ_PHYS); }

	void post_address(const std::vector<uint8_t> &frame)
	{
		if (free_frames.empty())
			return;
		uint32_t pa = free_frames.front();
		free_frames.pop_front();
		memset(rep + (pa - REPLY_PHYS), 0, MPT_REPLY_SIZE);
		memcpy(rep + (pa - REPLY_PHYS), frame.data(), frame.size());
		replies.push_back(0x80000000u | (pa >> 1));
	}

	void post_event(const Event &e)
	{
		std::vector<uint8_t> f(0x24, 0);
		mpt_wr2(f.data(), 0, 1);
		f[2] = 9;
		f[3] = MPI_FUNCTION_EVENT_NOTIFICATION;
		f[6] = e.ack;
		mpt_wr4(f.data(), 8, event_ctx);
		mpt_wr4(f.data(), 0x14, e.code);
		mpt_wr4(f.data(), 0x18, 0x1234);
		post_address(f);
	}

	void start_reply(const std::vector<uint8_t> &bytes)
	{
		hs_out.clear();
		for (size_t i = 0; i + 1 < bytes.size(); i += 2)
			hs_out.push_back((uint16_t)(bytes[i] | bytes[i + 1] << 8));
		hs_pos = 0;
		hs_active = true;
		if (halves_announced > 0)
			intr |= MPT_INTR_DB_READY;
	}

	void handshake_done()
	{
		handshakes.push_back(hs_in);
		std::vector<uint8_t> m(hs_in.size() * 4);
		for (size_t i = 0; i < hs_in.size(); i++)
			mpt_wr4(m.data(), (unsigned)i * 4, hs_in[i]);
		uint8_t fn = m.size() > 3 ? m[3] : 0xff;
		if (fn == MPI_FUNCTION_SCSI_TASK_MGMT) {
			tmfs.push_back(m);
			if (!tmf_silent) {
				std::vector<uint8_t> t(24, 0);
				t[2] = 6;
				t[3] = fn;
				t[4] = tmf_response;
				mpt_wr4(t.data(), 8, mpt_rd4(m.data(), 8));
				mpt_wr2(t.data(), 14, tmf_status);
				post_address(t);
			}
			return;
		}
		std::vector<uint8_t> r;
		switch (fn) {
		case MPI_FUNCTION_IOC_FACTS:
			r.assign(80, 0);
			mpt_wr2(r.data(), 0, 0x0105);
			r[2] = 20;
			mpt_wr2(r.data(), 14, facts_status);
			r[0x14] = chain_depth;
			r[0x16] = 13;
			r[0x17] = flags;
			mpt_wr2(r.data(), 0x1A, rfs);
			mpt_wr2(r.data(), 0x24, credits);
			r[0x26] = 1;
			mpt_wr4(r.data(), 0x30, fw_size);
			break;
		case MPI_FUNCTION_PORT_FACTS:
			r.assign(40, 0);
			r[2] = 10;
			r[0x15] = port_type;
			mpt_wr2(r.data(), 0x16, max_devices);
			mpt_wr2(r.data(), 0x18, iid);
			mpt_wr2(r.data(), 0x1A, proto);
			if (portfacts_fail > 0) {
				portfacts_fail--;
				mpt_wr2(r.data(), 14, 0x0001);
			}
			break;
		case MPI_FUNCTION_FW_UPLOAD:
			r.assign(24, 0);
			r[2] = 6;
			mpt_wr2(r.data(), 14, upload_status);
			break;
		case MPI_FUNCTION_IOC_INIT:
			r.assign(20, 0);
			r[2] = 5;
			mpt_wr2(r.data(), 14, init_status);
			if (!init_stays_ready && init_status == 0)
				state = MPT_DB_STATE_RUNNING;
			break;
		default:
			r.assign(24, 0);
			r[2] = 6;
			break;
		}
		r[3] = fn;
		mpt_wr4(r.data(), 8, m.size() >= 12 ? mpt_rd4(m.data(), 8) : 0);
		start_reply(r);
	}

	void reset_queues()
	{
		replies.clear();
		free_frames.clear();
		hs_active = false;
		hs_expect = 0;
	}

	void request(uint32_t pa)
	{
		posted.push_back(pa);
		uint8_t *f = req_frame(pa);
		uint32_t ctx = mpt_rd4(f, 8);
		switch (f[3]) {
		case MPI_FUNCTION_CONFIG: {
			int key = (f[0x17] & 0x0F) << 8 | f[0x16] | (int)(mpt_rd4(f, 0x18) << 16);
			std::vector<uint8_t> r(0x18, 0);
			r[2] = 6;
			r[3] = MPI_FUNCTION_CONFIG;
			mpt_wr4(r.data(), 8, ctx);
			auto it = pages.find(key);
			uint32_t len = mpt_rd4(f, 0x1C) & 0xFFFFFF;
			uint8_t *data = req_frame(mpt_rd4(f, 0x20));
			cfg_reqs.push_back(std::vector<uint8_t>(f, f + 40));
			cfg_pas.push_back(pa);
			if (on_cfg)
				on_cfg(f);
			if (cfg_status != 0) {
				mpt_wr2(r.data(), 14, cfg_status);
			} else if (it == pages.end()) {
				mpt_wr2(r.data(), 14, MPI_IOCSTATUS_CONFIG_INVALID_PAGE);
			} else if (key == ignore_writes_key && (f[0] == 2 || f[0] == 4)) {
				cfg_writes.push_back({f[0], key, std::vector<uint8_t>(data, data + len)});
				memcpy(r.data() + 0x14, data, 4);
			} else if (f[0] == 2 || f[0] == 4) {
				std::vector<uint8_t> &to = f[0] == 2 ? it->second : nvram[key];
				to.assign(data, data + len);
				cfg_writes.push_back({f[0], key, to});
				memcpy(r.data() + 0x14, data, 4);
			} else {
				memcpy(r.data() + 0x14, it->second.data(), 4);
				auto nv = nvram.find(key);
				const std::vector<uint8_t> &from =
				    f[0] == 6 && nv != nvram.end() ? nv->second : it->second;
				if (f[0] == 1 || f[0] == 6)
					memcpy(data, from.data(), std::min<size_t>(len, from.size()));
			}
			post_address(r);
			break;
		}
		case MPI_FUNCTION_SCSI_IO_REQUEST:
		case MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH:
			scsi_ios.push_back(pa);
			break;
		case MPI_FUNCTION_PORT_ENABLE:
			if (answer_port_enable)
				replies.push_back(ctx);
			break;
		case 0x0E: // link-service buffer post: kept until a frame comes
			els_posts.push_back(pa);
			break;
		case 0x0A: // target command buffer post: kept until a command comes
			tgt_posts.push_back(pa);
			break;
		case 0x0B: // target assist, status send
		case 0x0C:
			tgt_msgs.push_back(std::vector<uint8_t>(f, f + MPT_REQUEST_AREA));
			if (tgt_error != 0 || tgt_address) {
				std::vector<uint8_t> r(0x18, 0);
				r[2] = 6;
				r[3] = f[3];
				mpt_wr4(r.data(), 8, ctx);
				mpt_wr2(r.data(), 14, tgt_error);
				post_address(r);
			} else if (answer_tgt) {
				replies.push_back(0x20000000u | (mpt_rd4(f, 12) & 0x03FFFFFFu));
			}
			break;
		case 0x0D: { // target mode abort: one exchange aborted
			tgt_aborts.push_back(pa);
			std::vector<uint8_t> r(0x18, 0);
			r[2] = 6;
			r[3] = 0x0D;
			mpt_wr4(r.data(), 8, ctx);
			mpt_wr4(r.data(), 0x14, 1);
			post_address(r);
			break;
		}
		case 0x0F: // link-service response: sent and answered
		case 0x14: { // primitive send
			if (f[3] == 0x0F)
				els_responses.push_back({pa, std::vector<uint8_t>(f, f + 48)});
			else if (primitives++, !answer_primitive)
				break;
			std::vector<uint8_t> r(0x18, 0);
			r[2] = 6;
			r[3] = f[3];
			mpt_wr4(r.data(), 8, ctx);
			post_address(r);
			break;
		}
		case 0x15: { // RAID action
			RaidAction a{f[0], f[4], f[6], mpt_rd4(f, 16), mpt_rd4(f, 20)};
			raid_actions.push_back(a);
			if (on_raid_action)
				on_raid_action(a);
			if (raid_silent)
				break;
			std::vector<uint8_t> r(40, 0);
			r[0] = f[0];
			r[2] = 10;
			r[3] = 0x15;
			r[4] = f[4];
			r[5] = f[5];
			r[6] = f[6];
			mpt_wr4(r.data(), 8, ctx);
			mpt_wr2(r.data(), 12, raid_action_status);
			mpt_wr2(r.data(), 14, raid_ioc_status);
			memcpy(r.data() + 24, raid_action_data, 16);
			post_address(r);
			break;
		}
		case MPI_FUNCTION_EVENT_NOTIFICATION:
			event_ctx = ctx;
			for (const Event &e : events_on_enable)
				post_event(e);
			break;
		case MPI_FUNCTION_EVENT_ACK: {
			acks.push_back({ctx, mpt_rd4(f, 12)});
			if (!answer_acks)
				break;
			std::vector<uint8_t> r(0x18, 0);
			r[2] = 6;
			r[3] = MPI_FUNCTION_EVENT_ACK;
			mpt_wr4(r.data(), 8, ctx);
			post_address(r);
			break;
		}
		default:
			break;
		}
	}

	uint32_t read(int reg)
	{
		switch (reg) {
		case MPT_OFFSET_DOORBELL:
			if (reads_to_ready > 0 && --reads_to_ready == 0)
				state = MPT_DB_STATE_READY;
			return state | (inuse ? MPT_DB_INUSE : 0) |
			       (hs_active && hs_pos < hs_out.size() ? hs_out[hs_pos] : 0);
		case MPT_OFFSET_INTR_STATUS:
			return intr;
		case MPT_OFFSET_DIAGNOSTIC:
			return diag | (drwe ? MPI_DIAG_DRWE : 0) |
			       (reset_bit_sticks && hard_resets > 0 ? MPI_DIAG_RESET_ADAPTER : 0);
		case MPT_OFFSET_REPLY_Q: {
			if (reply_read)
				return reply_read();
			if (replies.empty())
				return MPT_REPLY_EMPTY;
			uint32_t d = replies.front();
			replies.pop_front();
			return d;
		}
		default:
			return 0;
		}
	}

	void write(int reg, uint32_t v)
	{
		switch (reg) {
		case MPT_OFFSET_DOORBELL:
			if (hs_expect > 0 || v >> 24 == MPI_FUNCTION_HANDSHAKE) {
				if (v >> 24 == MPI_FUNCTION_HANDSHAKE && hs_expect == 0)
					hs_words = 0;
				if (hs_words++ == ack_stuck_at)
					intr |= MPT_INTR_DB_BUSY;
			}
			if (hs_expect > 0) {
				hs_in.push_back(v);
				if (--hs_expect == 0)
					handshake_done();
			} else if (v >> 24 == MPI_FUNCTION_HANDSHAKE) {
				// A doorbell interrupt the host has not cleared: the
				// IOC does not take a new handshake.
				if (intr & MPT_INTR_DB_READY)
					break;
				hs_expect = (int)((v >> 16) & 0xff);
				hs_in.clear();
				if (!hs_silent)
					intr |= MPT_INTR_DB_READY;
			} else if (v >> 24 == MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET) {
				soft_resets++;
				reset_queues();
				state = stuck_in_reset ? MPT_DB_STATE_RESET : MPT_DB_STATE_READY;
			}
			break;
		case MPT_OFFSET_INTR_STATUS:
			intr &= ~MPT_INTR_DB_READY;
			if (hs_active) {
				hs_pos++;
				if (hs_pos <= hs_out.size() && hs_pos < halves_announced)
					intr |= MPT_INTR_DB_READY;
				else
					hs_active = false;
			}
			break;
		case MPT_OFFSET_INTR_MASK:
			mask = v;
			mask_writes.push_back(v);
			break;
		case MPT_OFFSET_SEQUENCE: {
			static const uint32_t keys[] = {0xFF, 0x04, 0x0B, 0x02, 0x07, 0x0D};
			if (v == 0xFFFFFFFFu) {
				drwe = false;
				key_pos = 0;
			} else if (keys_ignored) {
				key_pos = 0;
			} else if (v == keys[key_pos]) {
				if (++key_pos == 6) {
					drwe = true;
					key_pos = 0;
				}
			} else {
				key_pos = 0;
			}
			break;
		}
		case MPT_OFFSET_DIAGNOSTIC:
			diag_writes.push_back(v);
			diag = v & ~(MPI_DIAG_RESET_ADAPTER | MPI_DIAG_DRWE);
			if (v & MPI_DIAG_RESET_ADAPTER) {
				hard_resets++;
				reset_queues();
				state = stuck_in_reset || ready_after_reads != 0 ? MPT_DB_STATE_RESET
										 : MPT_DB_STATE_READY;
				reads_to_ready = ready_after_reads;
			}
			break;
		case MPT_OFFSET_REQUEST_Q:
			request(v);
			break;
		case MPT_OFFSET_REPLY_Q:
			free_frames.push_back(v);
			break;
		default:
			break;
		}
	}
};

class MptIoc : public ::testing::Test {
protected:
	Ioc ioc;
	struct mpt_softc *mpt = nullptr;
	device_t dev = nullptr;
	uint8_t *req_area = nullptr, *reply_area = nullptr;

	void SetUp() override
	{
		busfix::enter();
		dev = device_add_child(root_bus, "mptdbl", -1);
		ASSERT_NE(dev, nullptr);
		mpt = static_cast<struct mpt_softc *>(malloc(sizeof(*mpt), M_DEVBUF, M_WAITOK | M_ZERO));
		mpt->dev = dev;
		mpt->verbose = MPT_PRT_WARN;
		mpt->pci_st = I386_BUS_SPACE_MEM;
		mpt->pci_sh = MEM_BASE;
		mpt->pci_pio_st = I386_BUS_SPACE_IO;
		mpt->pci_pio_sh = PIO_BASE;
		req_area = static_cast<uint8_t *>(malloc(MPT_REQ_MEM_SIZE, M_DEVBUF, M_WAITOK | M_ZERO));
		reply_area = static_cast<uint8_t *>(malloc(MPT_REPLY_AREA, M_DEVBUF, M_WAITOK | M_ZERO));
		memset(req_area, 0, MPT_REQ_MEM_SIZE);
		memset(reply_area, 0, MPT_REPLY_AREA);
		mpt->request = req_area;
		mpt->request_phys = REQ_PHYS;
		mpt->reply = reply_area;
		mpt->reply_phys = REPLY_PHYS;
		mpt->request_pool = static_cast<struct mpt_request *>(malloc(
		    MPT_MAX_REQUESTS * sizeof(struct mpt_request), M_DEVBUF, M_WAITOK | M_ZERO));
		for (int i = 0; i < MPT_MAX_REQUESTS; i++) {
			struct mpt_request *r = &mpt->request_pool[i];
			r->index = (uint16_t)i;
			r->req_vbuf = req_area + i * MPT_REQUEST_AREA;
			r->req_pbuf = REQ_PHYS + i * MPT_REQUEST_AREA;
			r->sense_vbuf = static_cast<uint8_t *>(r->req_vbuf) + MPT_SENSE_OFFSET;
			r->sense_pbuf = r->req_pbuf + MPT_SENSE_OFFSET;
		}
		ioc.req = req_area;
		ioc.rep = reply_area;
		fake::bus_space.read = [this](uint32_t tag, uint32_t addr, int) -> uint32_t {
			if (tag == I386_BUS_SPACE_MEM)
				return ioc.read((int)(addr - MEM_BASE));
			if (addr - PIO_BASE == MPT_OFFSET_DIAG_DATA)
				return ioc.diag_read;
			return ioc.read((int)(addr - PIO_BASE));
		};
		fake::bus_space.write = [this](uint32_t tag, uint32_t addr, int, uint32_t v) {
			if (tag == I386_BUS_SPACE_MEM) {
				ioc.write((int)(addr - MEM_BASE), v);
				return;
			}
			int reg = (int)(addr - PIO_BASE);
			if (reg == MPT_OFFSET_DIAG_ADDR || reg == MPT_OFFSET_DIAG_DATA)
				ioc.pio.push_back({reg, v});
			else
				ioc.write(reg, v);
		};
		saved_handlers();
		mpt_core_load(&mpt_core_personality);
		mpt_pool_init(mpt);
		mpt->scsi_tgt_handler_id = MPT_HANDLER_ID_NONE;
	}

	void TearDown() override
	{
		fake::bus_space.clear();
		mpt_raid_free_mem(mpt);
		free(mpt->request_pool, M_DEVBUF);
		free(mpt->tgt_cmd_ptrs, M_DEVBUF);
		free(mpt, M_DEVBUF);
		free(req_area, M_DEVBUF);
		free(reply_area, M_DEVBUF);
		device_delete_child(root_bus, dev);
		memcpy(mpt_reply_handlers, handlers, sizeof(handlers));
		memcpy(mpt_personalities, personalities, sizeof(personalities));
		hard_disk_only_config = 1;
		busfix::drain();
		kfix::leave();
	}

	mpt_reply_handler_t *handlers[MPT_NUM_REPLY_HANDLERS];
	struct mpt_personality *personalities[MPT_MAX_PERSONALITIES + 1];
	void saved_handlers()
	{
		memcpy(handlers, mpt_reply_handlers, sizeof(handlers));
		memcpy(personalities, mpt_personalities, sizeof(personalities));
	}

	int free_count()
	{
		int n = 0;
		struct mpt_request *r;
		TAILQ_FOREACH(r, &mpt->request_free_list, links)
			n++;
		return n;
	}
	bool console_has(const std::string &s) { return fake::console.find(s) != std::string::npos; }
};

// Each port type comes up with its flag and role; an unknown one is ENXIO.
TEST_F(MptIoc, PortTypesAndRoles)
{
	const struct {
		uint8_t type;
		uint16_t proto;
		int result;
		bool spi, fc, sas;
		uint32_t role;
	} cases[] = {
	    {MPI_PORTTYPE_SCSI, 0x08, 0, true, false, false, MPT_ROLE_INITIATOR},
	    {MPI_PORTTYPE_FC, 0x0C, 0, false, true, false, MPT_ROLE_BOTH},
	    {MPI_PORTTYPE_SAS, 0x04, 0, false, false, true, MPT_ROLE_TARGET},
	    {0x20, 0x08, ENXIO, false, false, false, 0},
	};
	for (const auto &c : cases) {
		ioc.state = MPT_DB_STATE_READY;
		ioc.port_type = c.type;
		ioc.proto = c.proto;
		mpt->is_spi = mpt->is_fc = mpt->is_sas = 0;
		fake::console.clear();
		EXPECT_EQ(mpt_configure_ioc(mpt), c.result) << std::hex << (int)c.type;
		if (c.result != 0) {
			EXPECT_TRUE(console_has("Unsupported Port Type (20)"));
			continue;
		}
		EXPECT_EQ((bool)mpt->is_spi, c.spi);
		EXPECT_EQ((bool)mpt->is_fc, c.fc);
		EXPECT_EQ((bool)mpt->is_sas, c.sas);
		EXPECT_EQ(mpt->role, c.role);
		EXPECT_EQ(mpt->max_devices, 16);
		EXPECT_EQ(mpt->ini_id, 7);
		EXPECT_EQ(ioc.state, MPT_DB_STATE_RUNNING);
		// A ready IOC is not reset at attach.
		EXPECT_EQ(ioc.soft_resets + ioc.hard_resets, 0);
	}
}

// GlobalCredits - 1 frames from the first page only; the IOC Init carries
// the driver's settings.
TEST_F(MptIoc, ReplyFramesPostedByCredits)
{
	for (uint16_t credits : {8, 64, 2}) {
		ioc.state = MPT_DB_STATE_READY;
		ioc.free_frames.clear();
		ioc.credits = credits;
		ASSERT_EQ(mpt_configure_ioc(mpt), 0);
		size_t want = credits - 1u < 15u ? credits - 1u : 15u;
		EXPECT_EQ(ioc.free_frames.size(), want) << credits;
		// The configuration reads of start-up pass frames around: their order turns.
		std::vector<uint32_t> got(ioc.free_frames.begin(), ioc.free_frames.end());
		std::sort(got.begin(), got.end());
		for (size_t i = 0; i < got.size(); i++)
			EXPECT_EQ(got[i], REPLY_PHYS + 256 * i);
	}
	const std::vector<uint32_t> &init = ioc.handshakes.back();
	ASSERT_EQ(init.size(), 11u);
	EXPECT_EQ(init[0], 0x02000004u); // WhoInit 4, function 2
	EXPECT_EQ(init[1], 0x00011000u); // MaxDevices 16, MaxBuses 1
	EXPECT_EQ(init[2], MPT_REPLY_HANDLER_HANDSHAKE);
	EXPECT_EQ(init[3] & 0xFFFF, 256u);
	EXPECT_EQ(init[10], 0x0C000105u);
}

// A frame size of 0 is refused; above 120 words the driver uses 120.
TEST_F(MptIoc, RequestFrameSizeBounds)
{
	ioc.rfs = 0;
	EXPECT_EQ(mpt_configure_ioc(mpt), ENXIO);
	EXPECT_TRUE(console_has("unusable request frame size of 0 words"));
	ioc.state = MPT_DB_STATE_READY;
	ioc.rfs = 200;
	EXPECT_EQ(mpt_configure_ioc(mpt), 0);
	EXPECT_EQ(mpt->request_frame_size, MPT_MAX_FRAME_WORDS);
	// 512 / 480 = 1 chain per frame, 510 of them, 39 segments each; the
	// chain depth of 128 limits it.
	EXPECT_EQ(mpt->max_seg_cnt, 128u * (480 / 12 - 1));
	ioc.state = MPT_DB_STATE_READY;
	ioc.rfs = 32;
	EXPECT_EQ(mpt_configure_ioc(mpt), 0);
	EXPECT_EQ(mpt->max_seg_cnt, 128u * (128 / 12 - 1));
}

// The fault state allows a handshake, the in-use bit never; an IOC Facts
// reply with a status fails with 0x10000 | status.
TEST_F(MptIoc, HandshakeDoorbellStates)
{
	uint8_t facts[80];
	ioc.state = MPT_DB_STATE_FAULT;
	EXPECT_EQ(mpt_get_iocfacts(mpt, facts), 0);
	ioc.inuse = true;
	ioc.state = MPT_DB_STATE_READY;
	EXPECT_EQ(mpt_get_iocfacts(mpt, facts), EBUSY);
	EXPECT_TRUE(console_has("handshake aborted - invalid doorbell state"));
	ioc.inuse = false;
	ioc.state = MPT_DB_STATE_RESET;
	EXPECT_EQ(mpt_get_iocfacts(mpt, facts), EBUSY);
	ioc.state = MPT_DB_STATE_READY;
	ioc.facts_status = 0x8004;
	EXPECT_EQ(mpt_get_iocfacts(mpt, facts), MPT_FAIL | 0x8004);
	// The log-information bit alone is no error.
	ioc.facts_status = 0x8000;
	EXPECT_EQ(mpt_get_iocfacts(mpt, facts), 0);
}

// A reply longer than the buffer is read to its end, the rest dropped; the
// doorbell is left idle for the next handshake.
TEST_F(MptIoc, LongReplyIsDrained)
{
	uint8_t small[12];
	uint8_t req[12] = {};
	req[3] = MPI_FUNCTION_IOC_FACTS;
	ASSERT_EQ(mpt_send_handshake_cmd(mpt, sizeof(req), req), 0);
	EXPECT_EQ(mpt_recv_handshake_reply(mpt, sizeof(small), small), 0);
	EXPECT_EQ(small[2], 20);
	EXPECT_FALSE(ioc.hs_active);
	EXPECT_FALSE(console_has("reply length does not match")); // IOC Facts never warns
	uint8_t pf[8];
	uint8_t preq[12] = {};
	preq[3] = MPI_FUNCTION_PORT_FACTS;
	ASSERT_EQ(mpt_send_handshake_cmd(mpt, sizeof(preq), preq), 0);
	EXPECT_EQ(mpt_recv_handshake_reply(mpt, sizeof(pf), pf), 0);
	EXPECT_TRUE(console_has("reply length does not match message length: got 28; expected 8 for function 5"));
	uint8_t facts[80];
	EXPECT_EQ(mpt_get_iocfacts(mpt, facts), 0);
}

// A failed handshake reply is printed at trace verbosity by the layout
// of the function it names, longer than the caller's 20 bytes here (the
// printer read past the buffer).
TEST_F(MptIoc, FailedShortReplyPrintedWithinItsBuffer)
{
	ioc.facts_status = 0x0004;
	mpt->verbose = MPT_PRT_TRACE;
	uint8_t req[12] = {};
	req[3] = MPI_FUNCTION_IOC_FACTS;
	ASSERT_EQ(mpt_send_handshake_cmd(mpt, sizeof(req), req), 0);
	uint8_t reply[20];
	fake::console.clear();
	EXPECT_EQ(mpt_recv_handshake_reply(mpt, sizeof(reply), reply), MPT_FAIL | 0x0004);
	EXPECT_TRUE(console_has("IOC Facts Reply @")) << fake::console;
	EXPECT_TRUE(console_has("\tIOC Status    IOC: Internal Error\n")) << fake::console;
	mpt->verbose = MPT_PRT_WARN;
}

// The FW Upload request: the image size in the transaction element and a
// simple element over the image.
TEST_F(MptIoc, FirmwareUploadRequest)
{
	mpt->fw_image_size = 0x1234;
	mpt->fw_phys = 0x00c00000;
	ASSERT_EQ(mpt_upload_fw(mpt), 0);
	const std::vector<uint32_t> &m = ioc.handshakes.back();
	ASSERT_EQ(m.size(), 9u);
	EXPECT_EQ(m[0], 0x12000000u);
	EXPECT_EQ(m[2], MPT_REPLY_HANDLER_HANDSHAKE);
	EXPECT_EQ((m[3] >> 16) & 0xFF, 12u);
	EXPECT_EQ(m[6], 0x1234u);
	EXPECT_EQ(m[7], 0xD1001234u);
	EXPECT_EQ(m[8], 0x00c00000u);
}

std::vector<uint8_t> fw_image(uint32_t size, uint32_t main_len, uint32_t next)
{
	std::vector<uint8_t> img(size, 0);
	for (uint32_t i = 0; i < size; i++)
		img[i] = (uint8_t)(i * 3);
	mpt_wr4(img.data(), 0x2C, main_len);
	mpt_wr4(img.data(), 0x30, next);
	mpt_wr4(img.data(), 0x34, 0x00100000);
	mpt_wr4(img.data(), 0x38, 0xAAAA5555);
	mpt_wr4(img.data(), 0x3C, 0x00200000);
	return img;
}

// The download writes the main image and each extended one at their load
// addresses, then the reset vector and the boot bit; headers that leave
// the image or do not advance fail it with EIO before any write.
TEST_F(MptIoc, FirmwareDownload)
{
	std::vector<uint8_t> img = fw_image(0x200, 0x80, 0x100);
	mpt_wr4(img.data(), 0x100 + 0x08, 0x22); // not a multiple of four
	mpt_wr4(img.data(), 0x100 + 0x0C, 0);
	mpt_wr4(img.data(), 0x100 + 0x10, 0x00300000);
	mpt->fw_image = img.data();
	mpt->fw_image_size = (uint32_t)img.size();
	ioc.diag = MPI_DIAG_PREVENT_IOC_BOOT;
	mpt_io_decoding.clear();
	ASSERT_EQ(mpt_download_fw(mpt), 0);
	std::vector<std::pair<int, uint32_t>> want;
	want.push_back({MPT_OFFSET_DIAG_ADDR, 0x00100000});
	for (uint32_t i = 0; i < 0x80; i += 4)
		want.push_back({MPT_OFFSET_DIAG_DATA, mpt_rd4(img.data(), i)});
	want.push_back({MPT_OFFSET_DIAG_ADDR, 0x00300000});
	for (uint32_t i = 0; i < 0x22; i += 4) {
		uint32_t w = 0;
		for (uint32_t b = 0; b < 4 && i + b < 0x22; b++)
			w |= (uint32_t)img[0x100 + i + b] << (8 * b);
		want.push_back({MPT_OFFSET_DIAG_DATA, w});
	}
	want.push_back({MPT_OFFSET_DIAG_ADDR, 0x00200000});
	want.push_back({MPT_OFFSET_DIAG_DATA, 0xAAAA5555});
	want.push_back({MPT_OFFSET_DIAG_ADDR, 0x3F000000});
	want.push_back({MPT_OFFSET_DIAG_ADDR, 0x3F000000});
	want.push_back({MPT_OFFSET_DIAG_DATA, 0x1000 | 0x04000000});
	EXPECT_EQ(ioc.pio, want);
	EXPECT_EQ(ioc.diag & (MPI_DIAG_PREVENT_IOC_BOOT | MPI_DIAG_DISABLE_ARM), 0u);
	EXPECT_FALSE(ioc.drwe);
	// Not a SAS port: I/O decoding left alone. On SAS it is switched on
	// and off around each image and around the reset-vector writes.
	EXPECT_TRUE(mpt_io_decoding.empty());
	mpt->is_sas = 1;
	ioc.pio.clear();
	ASSERT_EQ(mpt_download_fw(mpt), 0);
	EXPECT_EQ(ioc.pio, want);
	EXPECT_EQ(mpt_io_decoding, (std::vector<bool>{true, false, true, false, true, false}));
	mpt->is_sas = 0;
	mpt_io_decoding.clear();

	const struct {
		uint32_t main_len, next, ext_len, ext_next;
	} bad[] = {
	    {0x201, 0, 0, 0},        // main image past the end
	    {0x80, 0x1F0, 0, 0},     // extended header past the end
	    {0x80, 0x100, 0x101, 0}, // extended image past the end
	    {0x80, 0x100, 0x10, 0x100}, // next offset does not advance
	    {0x80, 0x100, 0x10, 0x80},  // goes back
	};
	for (const auto &b : bad) {
		img = fw_image(0x200, b.main_len, b.next);
		if (b.next + 0x14 <= img.size()) {
			mpt_wr4(img.data(), b.next + 0x08, b.ext_len);
			mpt_wr4(img.data(), b.next + 0x0C, b.ext_next);
		}
		mpt->fw_image = img.data();
		ioc.pio.clear();
		ioc.drwe = false;
		EXPECT_EQ(mpt_download_fw(mpt), EIO) << std::hex << b.main_len << " " << b.next;
		EXPECT_TRUE(ioc.pio.empty());
		EXPECT_FALSE(ioc.drwe);
	}
	mpt->fw_image = nullptr;
	mpt->fw_image_size = 0;
}

// A hard reset unlocks the diagnostic register, resets the adapter and, with
// an image held, downloads it; the register is locked again.
TEST_F(MptIoc, HardResetDownloadsHeldImage)
{
	std::vector<uint8_t> img = fw_image(0x100, 0x40, 0);
	mpt->fw_image = img.data();
	mpt->fw_image_size = (uint32_t)img.size();
	ioc.state = MPT_DB_STATE_FAULT;
	ioc.diag = 0x100;
	mpt_hard_reset(mpt);
	EXPECT_EQ(ioc.hard_resets, 1);
	EXPECT_EQ(ioc.state, MPT_DB_STATE_READY);
	EXPECT_FALSE(ioc.pio.empty());
	EXPECT_FALSE(ioc.drwe);
	// The processor stopped first, then the adapter reset, from the
	// register as read (unlocked); then the download's own writes.
	ASSERT_GE(ioc.diag_writes.size(), 3u);
	EXPECT_EQ(ioc.diag_writes[0], 0x180u | MPI_DIAG_DISABLE_ARM);
	EXPECT_EQ(ioc.diag_writes[1], 0x180u | MPI_DIAG_RESET_ADAPTER);
	EXPECT_EQ(ioc.diag_writes[2], (uint32_t)(MPI_DIAG_RW_ENABLE | MPI_DIAG_DISABLE_ARM));
	mpt->fw_image = nullptr;
	mpt->fw_image_size = 0;
}

struct Running {
	// Brings the double's IOC to operational with events on.
	static void up(MptIoc *t, struct mpt_softc *mpt, Ioc &ioc)
	{
		(void)t;
		ASSERT_EQ(mpt_configure_ioc(mpt), 0);
		ASSERT_EQ(mpt_send_event_request(mpt, 1), 0);
		mpt_intr(mpt);
		ioc.events_on_enable.clear();
	}
};

// Every acknowledged event gives its request back when the IOC answers;
// with the pool exhausted the frame is held and the first freed request
// carries the acknowledgement.
TEST_F(MptIoc, DeferredEventAcks)
{
	ioc.events_on_enable = {{0x0A, 1}, {0x0A, 0}, {0x0A, 1}};
	Running::up(this, mpt, ioc);
	EXPECT_EQ(ioc.acks.size(), 2u);
	mpt_intr(mpt);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
	uint32_t evctx = ioc.event_ctx;
	for (const auto &a : ioc.acks) {
		EXPECT_EQ(a.first, evctx);
		EXPECT_EQ(a.second, 0x0Au);
	}
	// Every request taken: the next event needing an acknowledgement waits.
	std::vector<struct mpt_request *> taken;
	while (struct mpt_request *r = mpt_get_request(mpt, MPT_NOSLEEP))
		taken.push_back(r);
	size_t frames = ioc.free_frames.size();
	// The frame the event comes in, not the reply area's first: handing
	// back the area's start in its place would lose this one.
	ASSERT_FALSE(ioc.free_frames.empty());
	uint32_t held = ioc.free_frames.front();
	ASSERT_NE(held, REPLY_PHYS);
	ioc.post_event({0x0A, 1});
	mpt_intr(mpt);
	EXPECT_FALSE(LIST_EMPTY(&mpt->ack_frames));
	EXPECT_EQ(ioc.free_frames.size(), frames - 1);
	EXPECT_EQ(std::count(ioc.free_frames.begin(), ioc.free_frames.end(), held), 0);
	EXPECT_EQ(ioc.acks.size(), 2u);
	mpt_free_request(mpt, taken.back());
	taken.pop_back();
	EXPECT_TRUE(LIST_EMPTY(&mpt->ack_frames));
	ASSERT_EQ(ioc.acks.size(), 3u);
	EXPECT_EQ(ioc.acks.back().first, evctx);
	// The held frame is back, at its own bus address; the
	// acknowledgement's reply took one.
	EXPECT_EQ(ioc.free_frames.size(), frames - 1);
	ASSERT_FALSE(ioc.free_frames.empty());
	EXPECT_EQ(ioc.free_frames.back(), held);
	mpt_intr(mpt);
	EXPECT_EQ(ioc.free_frames.size(), frames);
	for (struct mpt_request *r : taken)
		mpt_free_request(mpt, r);
	mpt_intr(mpt);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// A reset completes unanswered acknowledgements and the standing event
// request with 0x0008; all of them return to the pool.
TEST_F(MptIoc, ResetReturnsAckRequests)
{
	ioc.events_on_enable = {{0x0A, 1}, {0x0A, 1}};
	ioc.answer_acks = false;
	Running::up(this, mpt, ioc);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 3);
	mpt->mpt_pers_mask = 1;
	mpt_personalities[0] = &mpt_core_personality;
	EXPECT_EQ(mpt_reset(mpt, 0), 0);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS);
	EXPECT_TRUE(TAILQ_EMPTY(&mpt->request_pending_list));
}

// A polled wait that outlives a reset returns EIO; one without an answer
// times out with ETIMEDOUT and marks the request.
TEST_F(MptIoc, WaitAcrossResetAndTimeout)
{
	Running::up(this, mpt, ioc);
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	ASSERT_NE(req, nullptr);
	int reads = 0;
	ioc.reply_read = [&]() -> uint32_t {
		if (++reads == 5)
			mpt->reset_cnt++;
		return MPT_REPLY_EMPTY;
	};
	req->state |= REQ_QUEUED;
	EXPECT_EQ(mpt_wait_req(mpt, req, REQ_DONE, REQ_DONE, MPT_NOSLEEP, 1000), EIO);
	EXPECT_FALSE(req->state & REQ_NEED_WAKEUP);
	EXPECT_FALSE(req->state & REQ_TIMEDOUT);
	reads = 0;
	ioc.reply_read = []() { return MPT_REPLY_EMPTY; };
	EXPECT_EQ(mpt_wait_req(mpt, req, REQ_DONE, REQ_DONE, MPT_NOSLEEP, 10), ETIMEDOUT);
	EXPECT_TRUE(req->state & REQ_TIMEDOUT);
	EXPECT_TRUE(console_has("mpt_wait_req(0) timed out"));
	req->state = REQ_ALLOCATED;
	mpt_free_request(mpt, req);
	ioc.reply_read = nullptr;
}

// A configuration read that a reset ends returns EIO and its request,
// completed by the reset, goes back to the pool.
TEST_F(MptIoc, ConfigReadAcrossReset)
{
	Running::up(this, mpt, ioc);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
	bool done = false;
	ioc.reply_read = [&]() -> uint32_t {
		if (!done) {
			done = true;
			mpt->reset_cnt++;
			mpt_complete_request_chain(mpt, &mpt->request_pending_list,
						   MPI_IOCSTATUS_INVALID_STATE);
		}
		return MPT_REPLY_EMPTY;
	};
	uint8_t hdr[4];
	EXPECT_EQ(mpt_read_cfg_header(mpt, 1, 0, 0, hdr, MPT_NOSLEEP, 100), EIO);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS);
	ioc.reply_read = nullptr;
}

// The interrupt loop handles at most about 1000 descriptors; target
// context replies without a table or with a bad index are skipped, and a
// bad index ends the loop after one more.
TEST_F(MptIoc, InterruptLoopBoundsAndTargetContexts)
{
	int reads = 0;
	// Context replies of an unregistered slot, for ever.
	ioc.reply_read = [&]() -> uint32_t {
		reads++;
		return MPT_CBI_TO_HID(5) | 1;
	};
	mpt->verbose = 0;
	mpt_intr(mpt);
	EXPECT_EQ(reads, 1001);
	reads = 0;
	ioc.reply_read = [&]() -> uint32_t {
		reads++;
		return reads < 5 ? (0x20000000u | 3) : MPT_REPLY_EMPTY;
	};
	fake::console.clear();
	mpt_intr(mpt);
	EXPECT_EQ(reads, 5);
	EXPECT_TRUE(console_has("mpt_intr: no target cmd ptrs"));
	mpt->tgt_cmd_ptrs = static_cast<struct mpt_request **>(
	    malloc(4 * sizeof(struct mpt_request *), M_DEVBUF, M_WAITOK | M_ZERO));
	mpt->tgt_cmds_allocated = 4;
	for (uint32_t bad : {9u, 4u, 2u}) {
		reads = 0;
		ioc.reply_read = [&, bad]() -> uint32_t {
			reads++;
			return 0x20000000u | bad;
		};
		fake::console.clear();
		mpt_intr(mpt);
		EXPECT_EQ(reads, 2) << bad;
		EXPECT_TRUE(console_has(bad == 2 ? std::string("no request backpointer at index 2")
						 : "mpt_intr: bad tgt cmd ctxt " + std::to_string(bad)));
	}
	ioc.reply_read = nullptr;
}

// Address replies naming a frame outside the reply area are skipped and
// not handed back.
TEST_F(MptIoc, ReplyFrameOutsideAreaIsSkipped)
{
	ioc.replies = {0x80000000u | ((REPLY_PHYS + MPT_REPLY_AREA) >> 1),
		       0x80000000u | ((REPLY_PHYS - 0x100) >> 1),
		       0x80000000u | ((REPLY_PHYS + MPT_REPLY_AREA - 0x80) >> 1)};
	mpt_intr(mpt);
	EXPECT_TRUE(ioc.free_frames.empty());
	EXPECT_TRUE(console_has("outside the reply area"));
}

// Configuration pages through the request's own frame area: a header, a
// page, an absent page, a read-only page not written, and pages longer
// than the room behind the frame refused.
TEST_F(MptIoc, ConfigPages)
{
	Running::up(this, mpt, ioc);
	std::vector<uint8_t> p0(0x1C, 0);
	p0[0] = 1;
	p0[1] = 7;
	p0[2] = 0;
	p0[3] = 1;
	mpt_wr2(p0.data(), 12, 0x1000);
	ioc.pages[1 << 8 | 0] = p0;
	uint8_t hdr[4];
	ASSERT_EQ(mpt_read_cfg_header(mpt, 1, 0, 0, hdr, MPT_NOSLEEP, 100), 0);
	EXPECT_EQ(hdr[1], 7);
	uint8_t page[0x1C] = {};
	memcpy(page, hdr, 4);
	ASSERT_EQ(mpt_read_cfg_page(mpt, 1, 0, page, sizeof(page), MPT_NOSLEEP, 100), 0);
	EXPECT_EQ(mpt_rd2(page, 12), 0x1000);
	EXPECT_EQ(mpt_read_cfg_header(mpt, 1, 5, 0, hdr, MPT_NOSLEEP, 100), EINVAL);
	uint8_t ro[8] = {0, 2, 0, 0x01};
	EXPECT_EQ(mpt_write_cfg_page(mpt, 2, 0, ro, sizeof(ro), MPT_NOSLEEP, 100), -1);
	// 32-word frames leave 384 bytes.
	std::vector<uint8_t> big(400, 0);
	big[1] = 100;
	big[3] = 1;
	EXPECT_EQ(mpt_read_cfg_page(mpt, 1, 0, big.data(), 400, MPT_NOSLEEP, 100), EIO);
	EXPECT_EQ(mpt_read_cfg_page(mpt, 1, 0, big.data(), 384, MPT_NOSLEEP, 100), EIO);
	big[1] = 96;
	ioc.pages[1 << 8 | 0] = std::vector<uint8_t>(big.begin(), big.begin() + 384);
	EXPECT_EQ(mpt_read_cfg_page(mpt, 1, 0, big.data(), 384, MPT_NOSLEEP, 100), 0);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// Configuration requests that cannot go out: no free request (each
// says so as it should, and none reports success), a read-only page, a
// page written past the room behind the frame. Nothing reaches the IOC.
TEST_F(MptIoc, ConfigRequestsRefusedBeforeTheIoc)
{
	Running::up(this, mpt, ioc);
	std::vector<struct mpt_request *> taken;
	while (struct mpt_request *r = mpt_get_request(mpt, MPT_NOSLEEP))
		taken.push_back(r);
	uint8_t buf[8] = {0, 2, 0, 0x11};
	std::vector<uint8_t> big(400, 0);
	big[1] = 100;
	big[3] = 0x11;
	const struct {
		const char *what;
		bool pool_empty;
		int kind;	 // 0 header, 1 page read, 2 page write
		uint8_t *page;
		size_t len;
		int result;
		const char *line;	 // nullptr: nothing printed
	} rows[] = {
	    {"a header without a request", true, 0, buf, 4, ENOMEM,
	     "mpt_read_cfg_header: Get request failed!\n"},
	    {"a page read without a request", true, 1, buf, 8, -1,
	     "mpt_read_cfg_page: Get request failed!\n"},
	    {"a page write without a request", true, 2, buf, 8, -1, nullptr},
	    {"a read-only page written", false, 2, nullptr, 8, -1, "page type 0x1 not changeable\n"},
	    {"a page written past the room", false, 2, big.data(), 400, EIO,
	     "mpt_write_cfg_page: page of 400 bytes does not fit\n"},
	    {"a page whose header runs past the room", false, 2, big.data(), 8, EIO,
	     "mpt_write_cfg_page: page of 8 bytes does not fit\n"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		if (!r.pool_empty)
			for (struct mpt_request *q : taken)
				mpt_free_request(mpt, q);
		if (!r.pool_empty)
			taken.clear();
		uint8_t ro[8] = {0, 2, 0, 0x01};
		uint8_t *page = r.page != nullptr ? r.page : ro;
		size_t sent = ioc.posted.size();
		fake::console.clear();
		int rc = r.kind == 0   ? mpt_read_cfg_header(mpt, 1, 0, 0, page, MPT_NOSLEEP, 100)
			 : r.kind == 1 ? mpt_read_cfg_page(mpt, 1, 0, page, r.len, MPT_NOSLEEP, 100)
				       : mpt_write_cfg_page(mpt, 2, 0, page, r.len, MPT_NOSLEEP, 100);
		EXPECT_EQ(rc, r.result);
		if (r.line != nullptr)
			EXPECT_TRUE(console_has(r.line)) << fake::console;
		else
			EXPECT_EQ(fake::console, "");
		EXPECT_EQ(ioc.posted.size(), sent);
	}
	for (struct mpt_request *q : taken)
		mpt_free_request(mpt, q);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// IOC page 2 with RAID capabilities printed; without it there is no RAID.
TEST_F(MptIoc, IocPagesTwoAndThree)
{
	Running::up(this, mpt, ioc);
	EXPECT_EQ(mpt_read_config_info_ioc(mpt), 0);
	EXPECT_EQ(mpt->ioc_page2, nullptr);
	std::vector<uint8_t> p2(12, 0);
	p2[1] = 3;
	p2[2] = 2;
	p2[3] = 1;
	mpt_wr4(p2.data(), 4, 0x20000005);
	p2[8] = 1;
	p2[9] = 2;
	p2[10] = 2;
	p2[11] = 6;
	ioc.pages[1 << 8 | 2] = p2;
	EXPECT_EQ(mpt_read_config_info_ioc(mpt), EIO); // no page 3
	EXPECT_EQ(mpt->ioc_page2, nullptr);
	ioc.pages[1 << 8 | 3] = {0, 1, 3, 1};
	fake::console.clear();
	EXPECT_EQ(mpt_read_config_info_ioc(mpt), 0);
	ASSERT_NE(mpt->ioc_page2, nullptr);
	EXPECT_EQ(mpt->ioc_page2[11], 6);
	EXPECT_TRUE(console_has("Capabilities: ( RAID-0 RAID-1 SES )\n"));
	EXPECT_TRUE(console_has("1 Active Volume (2 Max)\n"));
	EXPECT_TRUE(console_has("2 Hidden Drive Members (6 Max)\n"));
	// Bringing the IOC up reads them as its last step.
	mpt_raid_free_mem(mpt);
	ASSERT_EQ(mpt->ioc_page2, nullptr);
	ASSERT_EQ(mpt_configure_ioc(mpt), 0);
	ASSERT_NE(mpt->ioc_page2, nullptr);
	EXPECT_EQ(mpt->ioc_page2[11], 6);
	EXPECT_NE(mpt->ioc_page3, nullptr);
}

// Port Enable polls to completion or times out with -1.
TEST_F(MptIoc, PortEnable)
{
	Running::up(this, mpt, ioc);
	EXPECT_EQ(mpt_send_port_enable(mpt, 0), 0);
	ioc.answer_port_enable = false;
	mpt->is_spi = 1;
	EXPECT_EQ(mpt_send_port_enable(mpt, 0), -1);
	EXPECT_TRUE(console_has("port 0 enable timed out"));
}

// Handler ids: the lowest default slot, an existing handler's own id, and
// deregistration only of the slot's own handler.
TEST_F(MptIoc, HandlerRegistry)
{
	uint32_t id = 0, id2 = 0;
	auto h = [](struct mpt_softc *, struct mpt_request *, uint32_t, void *) { return 1; };
	auto h2 = [](struct mpt_softc *, struct mpt_request *, uint32_t, void *) { return 0; };
	EXPECT_EQ(mpt_register_handler(mpt, 1, h, &id), EINVAL);
	EXPECT_EQ(mpt_register_handler(mpt, 0, h, nullptr), EINVAL);
	ASSERT_EQ(mpt_register_handler(mpt, 0, h, &id), 0);
	EXPECT_EQ(id, MPT_CBI_TO_HID(1));
	EXPECT_EQ(mpt_register_handler(mpt, 0, h, &id2), 0);
	EXPECT_EQ(id2, id);
	EXPECT_EQ(mpt_deregister_handler(mpt, 0, h2, id), ENOENT);
	EXPECT_EQ(mpt_deregister_handler(mpt, 0, h, 0x200000), ENOENT);
	// Above 0x1FFFFF even where the slot bits name its own slot.
	EXPECT_EQ(mpt_deregister_handler(mpt, 0, h, id | 0x200000), ENOENT);
	EXPECT_EQ(mpt_reply_handlers[1], h);
	EXPECT_EQ(mpt_deregister_handler(mpt, 0, h, id), 0);
	EXPECT_EQ(mpt_reply_handlers[1], mpt_default_reply_handler);
	for (int i = 1; i < 30; i++)
		mpt_reply_handlers[i] = h2;
	EXPECT_EQ(mpt_register_handler(mpt, 0, h, &id), ENOMEM);
}

// The built-in handlers of slots 0, 30 and 31 are found again by their own
// ids; deregistration takes ids up to 0x1FFFFF only and knows one type.
TEST_F(MptIoc, BuiltInHandlerIds)
{
	const struct {
		mpt_reply_handler_t *handler;
		uint32_t id;
	} rows[] = {
	    {mpt_event_reply_handler, 0x000000},
	    {mpt_handshake_reply_handler, 0x1E0000},
	    {mpt_config_reply_handler, 0x1F0000},
	};
	for (const auto &row : rows) {
		uint32_t id = 0xDEAD;
		EXPECT_EQ(mpt_register_handler(mpt, 0, row.handler, &id), 0) << row.id;
		EXPECT_EQ(id, row.id);
		EXPECT_EQ(mpt_deregister_handler(mpt, 1, row.handler, row.id), EINVAL) << row.id;
		EXPECT_EQ(mpt_reply_handlers[MPT_CBI(row.id)], row.handler) << row.id;
	}
	// Slot bits of 0 above the limit: the event handler stays.
	EXPECT_EQ(mpt_deregister_handler(mpt, 0, mpt_event_reply_handler, 0x200000), ENOENT);
	EXPECT_EQ(mpt_reply_handlers[0], mpt_event_reply_handler);
	// The highest id still names slot 31.
	EXPECT_EQ(mpt_deregister_handler(mpt, 0, mpt_config_reply_handler, 0x1FFFFF), 0);
	EXPECT_EQ(mpt_reply_handlers[31], mpt_default_reply_handler);
	mpt_reply_handlers[31] = mpt_config_reply_handler;
}

// Serial numbers skip 0; freeing a foreign pointer panics.
TEST_F(MptIoc, SerialsNeverZero)
{
	mpt->sequence = 0xFFFF;
	struct mpt_request *a = mpt_get_request(mpt, MPT_NOSLEEP);
	struct mpt_request *b = mpt_get_request(mpt, MPT_NOSLEEP);
	EXPECT_EQ(a->serno, 0xFFFF);
	EXPECT_EQ(b->serno, 1);
	mpt_free_request(mpt, a);
	mpt_free_request(mpt, b);
	EXPECT_EQ(a->serno, 0);
	EXPECT_EQ(a->state, REQ_FREE);
}

// Fifteen personalities fill the table; a sixteenth is refused with ENOMEM.
TEST_F(MptIoc, SixteenthPersonalityRefused)
{
	memset(mpt_personalities, 0, sizeof(mpt_personalities));
	static struct mpt_personality p[16];
	for (int i = 0; i < 16; i++) {
		memset(&p[i], 0, sizeof(p[i]));
		p[i].name = "p";
	}
	for (int i = 0; i < 15; i++) {
		EXPECT_EQ(mpt_modevent(nullptr, MOD_LOAD, &p[i]), 0);
		EXPECT_EQ(p[i].id, (uint32_t)i);
	}
	EXPECT_EQ(mpt_modevent(nullptr, MOD_LOAD, &p[15]), ENOMEM);
	EXPECT_EQ(mpt_modevent(nullptr, MOD_UNLOAD, &p[3]), 0);
	EXPECT_EQ(mpt_modevent(nullptr, MOD_LOAD, &p[15]), 0);
	EXPECT_EQ(p[15].id, 3u);
	EXPECT_EQ(mpt_modevent(nullptr, MOD_SHUTDOWN, &p[0]), 0);
	EXPECT_EQ(mpt_modevent(nullptr, 9, &p[0]), EINVAL);
	EXPECT_EQ(p[0].probe, mpt_stdprobe);
}

} // namespace

namespace {

// A page of `len` bytes with its header: changeable, of `type` and `number`.
std::vector<uint8_t> cfg_page(int type, int number, size_t len)
{
	std::vector<uint8_t> p(len, 0);
	p[1] = (uint8_t)(len / 4);
	p[2] = (uint8_t)number;
	p[3] = (uint8_t)(0x10 | type);
	return p;
}

int key(int type, int number, int addr = 0) { return type << 8 | number | addr << 16; }

// A parallel SCSI port's pages: port 0-2, device pages 0 and 1 of 16
// targets (negotiated parameters 0x2000190A on target 3).
void spi_pages(Ioc &ioc, uint32_t port1_config, uint32_t port2_flags, uint32_t port2_settings)
{
	auto p0 = cfg_page(3, 0, 12);
	mpt_wr4(p0.data(), 4, 0x00280A00); // period 0x0A, offset 0x28
	ioc.pages[key(3, 0)] = p0;
	auto p1 = cfg_page(3, 1, 16);
	mpt_wr4(p1.data(), 4, port1_config);
	ioc.pages[key(3, 1)] = p1;
	auto p2 = cfg_page(3, 2, 76);
	mpt_wr4(p2.data(), 4, port2_flags);
	mpt_wr4(p2.data(), 8, port2_settings);
	ioc.pages[key(3, 2)] = p2;
	for (int t = 0; t < 16; t++) {
		auto d0 = cfg_page(4, 0, 12);
		if (t == 3)
			mpt_wr4(d0.data(), 4, 0x2000190A | 0x000F0000);
		ioc.pages[key(4, 0, t)] = d0;
		auto d1 = cfg_page(4, 1, 16);
		mpt_wr4(d1.data(), 4, 0x12345678);
		mpt_wr4(d1.data(), 12, 0x9);
		ioc.pages[key(4, 1, t)] = d1;
	}
}

int writes_of(const Ioc &ioc, int k)
{
	int n = 0;
	for (const auto &w : ioc.cfg_writes)
		n += w.key == k;
	return n;
}

} // namespace

// Start-up on a parallel SCSI port: port page 1 rewritten to the own id and
// its response bit when it differs (not when it holds them), and every
// device page 1 cleared unless the BIOS negotiates.
TEST_F(MptIoc, SpiInitialConfig)
{
	ioc.port_type = MPI_PORTTYPE_SCSI;
	Running::up(this, mpt, ioc);
	ASSERT_TRUE(mpt->is_spi);
	const struct {
		uint32_t port1, settings;
		int port1_writes, device_writes;
	} rows[] = {
	    {0x00000007, 0, 1, 16},	      // id 7 without its response bit
	    {0x00800007, 0, 0, 16},	      // as expected: not written
	    {0x00800007, 0x3000, 0, 0},	      // the BIOS negotiates
	    {0x00800007, 0x1000, 0, 16},      // one bit of it is not enough
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << row.port1 << " " << row.settings);
		ioc.pages.clear();
		ioc.cfg_writes.clear();
		spi_pages(ioc, row.port1, 0, row.settings);
		ASSERT_EQ(mpt->ini_id, 7);
		ASSERT_EQ(mpt_cam_enable(mpt), 0);
		EXPECT_EQ(writes_of(ioc, key(3, 1)), row.port1_writes);
		EXPECT_EQ(mpt_rd4(mpt->spi.port1, 4), 0x00800007u);
		EXPECT_EQ(mpt_rd4(ioc.pages[key(3, 1)].data(), 4), 0x00800007u);
		int dev = 0;
		for (int t = 0; t < 16; t++) {
			dev += writes_of(ioc, key(4, 1, t));
			uint32_t want = row.device_writes ? 0 : 0x12345678;
			EXPECT_EQ(mpt_rd4(ioc.pages[key(4, 1, t)].data(), 4), want) << t;
			EXPECT_EQ(mpt_rd4(ioc.pages[key(4, 1, t)].data(), 12), row.device_writes ? 0u : 9u);
		}
		EXPECT_EQ(dev, row.device_writes);
		EXPECT_EQ(writes_of(ioc, key(4, 1, 16)), 0) << "no target 16";
		EXPECT_EQ(mpt->spi.disc_enable, 0xFF);
		EXPECT_EQ(mpt->spi.tag_enable, 0);
	}
	// A port page 1 that will not take the id: -1 with its message.
	ioc.pages.clear();
	ioc.cfg_writes.clear();
	spi_pages(ioc, 0x7, 0, 0);
	ioc.ignore_writes_key = key(3, 1);
	fake::console.clear();
	EXPECT_EQ(mpt_cam_enable(mpt), EIO);
	EXPECT_TRUE(console_has("failed to reset SPI Port Page 1 Config value\n")) << fake::console;
	ioc.ignore_writes_key = -1;
	// A device page without its header: -1, and enable says EIO.
	ioc.pages.clear();
	spi_pages(ioc, 0x7, 0, 0);
	ioc.pages.erase(key(4, 1, 9));
	EXPECT_EQ(mpt_cam_enable(mpt), EIO);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// The requested parameters by period: DT from 9 down, IU and QAS from 8.
TEST_F(MptIoc, SpiSyncAndWidth)
{
	const struct {
		int period, offset;
		uint32_t want;
	} rows[] = {
	    {10, 0x10, 0x00100A00}, {9, 0x10, 0x00100902}, {8, 0x20, 0x00200807},
	    {0x19, 0x3F, 0x003F1900},
	};
	for (const auto &row : rows) {
		mpt_wr4(mpt->spi.dev1[2], 4, 0x200000FF); // wide and stale low bits
		mpt_setsync(mpt, 2, row.period, row.offset);
		EXPECT_EQ(mpt_rd4(mpt->spi.dev1[2], 4), 0x200000F8u | row.want) << row.period;
	}
	mpt_setwidth(mpt, 2, 0);
	EXPECT_EQ(mpt_rd4(mpt->spi.dev1[2], 4) & 0x20000000u, 0u);
	mpt_setwidth(mpt, 2, 1);
	EXPECT_NE(mpt_rd4(mpt->spi.dev1[2], 4) & 0x20000000u, 0u);
}

// CAM's transfer settings on a parallel SCSI port: the change set written
// to the target's device page 1, the current settings read from page 0,
// the user settings from port page 0; BIOS negotiation honoured.
TEST_F(MptIoc, SpiTransferSettings)
{
	ioc.port_type = MPI_PORTTYPE_SCSI;
	Running::up(this, mpt, ioc);
	spi_pages(ioc, 0x00800007, 0, 0);
	ASSERT_EQ(mpt_cam_enable(mpt), 0);
	union ccb ccb;
	memset(&ccb, 0, sizeof(ccb));
	ccb.ccb_h.target_id = 3;
	ccb.cts.valid = CCB_TRANS_DISC_VALID | CCB_TRANS_TQ_VALID | CCB_TRANS_BUS_WIDTH_VALID |
			CCB_TRANS_SYNC_RATE_VALID | CCB_TRANS_SYNC_OFFSET_VALID;
	ccb.cts.flags = CCB_TRANS_TAG_ENB;
	ccb.cts.bus_width = 1;
	ccb.cts.sync_period = 9;
	ccb.cts.sync_offset = 0x0F;
	ioc.cfg_writes.clear();
	mpt_set_transfer(mpt, &ccb);
	EXPECT_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	EXPECT_EQ(mpt->spi.disc_enable, 0xF7);
	EXPECT_EQ(mpt->spi.tag_enable, 0x08);
	ASSERT_EQ(writes_of(ioc, key(4, 1, 3)), 1);
	EXPECT_EQ(mpt_rd4(ioc.pages[key(4, 1, 3)].data(), 4), 0x200F0902u);
	// Narrow, and a sync rate without an offset: period and offset stay.
	ccb.cts.valid = CCB_TRANS_BUS_WIDTH_VALID | CCB_TRANS_SYNC_RATE_VALID;
	ccb.cts.bus_width = 0;
	ccb.cts.sync_period = 0x30;
	mpt_set_transfer(mpt, &ccb);
	EXPECT_EQ(mpt_rd4(ioc.pages[key(4, 1, 3)].data(), 4), 0x000F0902u);
	// Current settings: from device page 0 and the masks.
	memset(&ccb, 0, sizeof(ccb));
	ccb.ccb_h.target_id = 3;
	ccb.cts.flags = CCB_TRANS_CURRENT_SETTINGS;
	mpt_get_transfer(mpt, &ccb);
	EXPECT_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	EXPECT_EQ(ccb.cts.flags, (uint32_t)(CCB_TRANS_CURRENT_SETTINGS | CCB_TRANS_TAG_ENB));
	EXPECT_EQ(ccb.cts.bus_width, 1u);
	EXPECT_EQ(ccb.cts.sync_period, 0x19u);
	EXPECT_EQ(ccb.cts.sync_offset, 0x0Fu);
	EXPECT_EQ(ccb.cts.valid, (uint32_t)(CCB_TRANS_BUS_WIDTH_VALID | CCB_TRANS_DISC_VALID |
					   CCB_TRANS_TQ_VALID | CCB_TRANS_SYNC_RATE_VALID |
					   CCB_TRANS_SYNC_OFFSET_VALID));
	// Target 4 negotiated nothing: no sync values.
	ccb.ccb_h.target_id = 4;
	ccb.cts.flags = CCB_TRANS_CURRENT_SETTINGS;
	mpt_get_transfer(mpt, &ccb);
	EXPECT_EQ(ccb.cts.flags, (uint32_t)(CCB_TRANS_CURRENT_SETTINGS | CCB_TRANS_DISC_ENB));
	EXPECT_EQ(ccb.cts.bus_width, 0u);
	EXPECT_EQ(ccb.cts.valid & CCB_TRANS_SYNC_RATE_VALID, 0u);
	// User settings: port page 0's capabilities, wide, both enabled.
	ccb.cts.flags = CCB_TRANS_USER_SETTINGS;
	mpt_get_transfer(mpt, &ccb);
	EXPECT_EQ(ccb.cts.flags, (uint32_t)(CCB_TRANS_USER_SETTINGS | CCB_TRANS_DISC_ENB |
					   CCB_TRANS_TAG_ENB));
	EXPECT_EQ(ccb.cts.sync_period, 0x0Au);
	EXPECT_EQ(ccb.cts.sync_offset, 0x28u);
	EXPECT_EQ(ccb.cts.bus_width, 1u);
	// A missing device page 0: completed with an error.
	ioc.pages.erase(key(4, 0, 5));
	ccb.ccb_h.target_id = 5;
	ccb.cts.flags = CCB_TRANS_CURRENT_SETTINGS;
	mpt_get_transfer(mpt, &ccb);
	EXPECT_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP_ERR);
	// BIOS negotiation (port flags 0x60, settings 0x3000): nothing written.
	mpt_wr4(mpt->spi.port2, 4, 0x60);
	mpt_wr4(mpt->spi.port2, 8, 0x3000);
	ioc.cfg_writes.clear();
	ccb.ccb_h.target_id = 3;
	ccb.cts.valid = CCB_TRANS_BUS_WIDTH_VALID;
	mpt_set_transfer(mpt, &ccb);
	EXPECT_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	EXPECT_TRUE(ioc.cfg_writes.empty());
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// Fibre Channel port page 0: topology, speed and the names.
TEST_F(MptIoc, FcPortPageZero)
{
	ioc.port_type = MPI_PORTTYPE_FC;
	Running::up(this, mpt, ioc);
	ASSERT_TRUE(mpt->is_fc);
	const struct {
		uint32_t flags, speed, want_speed;
		const char *topology;
	} rows[] = {
	    {0x000, 2, 0, "<NO LOOP>"}, {0x100, 2, 2, "N-Port"}, {0x200, 4, 4, "NL-Port"},
	    {0x400, 1, 1, "F-Port"},	{0x800, 2, 2, "FL-Port"}, {0x300, 2, 0, "?"},
	};
	mpt->verbose = MPT_PRT_INFO;
	int sysctls = mpt_fc_sysctls;
	for (const auto &row : rows) {
		auto p = cfg_page(5, 0, 76);
		mpt_wr4(p.data(), 4, row.flags);
		mpt_wr4(p.data(), 16, 0x89abcdef);
		mpt_wr4(p.data(), 20, 0x20000001);
		mpt_wr4(p.data(), 24, 0x01234567);
		mpt_wr4(p.data(), 28, 0x21000002);
		mpt_wr4(p.data(), 40, row.speed);
		ioc.pages[key(5, 0)] = p;
		fake::console.clear();
		ASSERT_EQ(mpt_read_config_info_fc(mpt), 0);
		EXPECT_EQ(mpt->mpt_fcport_speed, row.want_speed);
		char line[160];
		snprintf(line, sizeof(line),
			 "FC Port Page 0: Topology <%s> WWNN 0x2000000189abcdef WWPN "
			 "0x2100000201234567 Speed %u-Gbit\n",
			 row.topology, row.want_speed);
		EXPECT_TRUE(console_has(line)) << fake::console;
	}
	EXPECT_STREQ(mpt->fc.wwnn, "0x2000000189abcdef");
	EXPECT_STREQ(mpt->fc.wwpn, "0x2100000201234567");
	EXPECT_EQ(mpt_fc_sysctls, sysctls + 1); // published once
	ioc.pages.erase(key(5, 0));
	EXPECT_EQ(mpt_read_config_info_fc(mpt), -1);
}

// The roles in the NVRAM copy of FC port page 1 against the role hint.
TEST_F(MptIoc, FcNvramRoles)
{
	ioc.port_type = MPI_PORTTYPE_FC;
	Running::up(this, mpt, ioc);
	const struct {
		bool hint;
		uint32_t cfg_role, nvram_flags;
		bool written;
		uint32_t want_flags;
		const char *says;
	} rows[] = {
	    {false, MPT_ROLE_INITIATOR, 0x80000000, false, 0, ""},
	    {true, MPT_ROLE_INITIATOR, 0x80000000, false, 0, ""},
	    {true, MPT_ROLE_BOTH, 0x80000011, true, 0xC0800011, "adding target role\n"},
	    {true, MPT_ROLE_TARGET, 0x80000000, true, 0x40800000, "removing initiator role\n"},
	    {true, MPT_ROLE_INITIATOR, 0x40800000, true, 0x80800000, "adding initiator role\n"},
	    {true, MPT_ROLE_BOTH, 0x80000000, true, 0xC0800000, "keeping initiator role\n"},
	    // Target role kept without the exchange-id option: added.
	    {true, MPT_ROLE_TARGET, 0x80000000 | 0x40000000, true, 0x40800000, "adding OXID option\n"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << row.cfg_role << " " << row.nvram_flags);
		auto p = cfg_page(5, 1, 32);
		mpt_wr4(p.data(), 4, row.nvram_flags);
		ioc.pages[key(5, 1)] = cfg_page(5, 1, 32);
		ioc.nvram[key(5, 1)] = p;
		ioc.cfg_writes.clear();
		mpt->use_cfg_role = row.hint;
		mpt->cfg_role = row.cfg_role;
		mpt->role = MPT_ROLE_INITIATOR;
		fake::console.clear();
		EXPECT_EQ(mpt_set_initial_config_fc(mpt), 0);
		EXPECT_FALSE(mpt->use_cfg_role);
		ASSERT_EQ(ioc.cfg_writes.size(), row.written ? 1u : 0u);
		if (row.written) {
			EXPECT_EQ(ioc.cfg_writes[0].action, 4);
			EXPECT_EQ(mpt_rd4(ioc.nvram[key(5, 1)].data(), 4), row.want_flags);
			EXPECT_TRUE(console_has(row.says)) << fake::console;
			EXPECT_TRUE(console_has("NOTE: NVRAM changes will not take effect until next "
						"reboot or IOC reset\n"));
			EXPECT_EQ(mpt->role, row.cfg_role);
		}
	}
	// Without the page the link is reset (through the link-service
	// handler) and its result returned.
	ASSERT_EQ(mpt_register_handler(mpt, 0, mpt_fc_els_reply_handler, &fc_els_handler_id), 0);
	ioc.pages.erase(key(5, 1));
	EXPECT_EQ(mpt_set_initial_config_fc(mpt), 0);
	EXPECT_TRUE(console_has("failed to read FC page 1 header\n"));
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
	mpt_deregister_handler(mpt, 0, mpt_fc_els_reply_handler, fc_els_handler_id);
	fc_els_handler_id = MPT_HANDLER_ID_NONE;
}

// ---- Fibre Channel link services --------------------------------------

class MptEls : public MptIoc {
protected:
	uint32_t frame = 0;
	void SetUp() override
	{
		MptIoc::SetUp();
		ioc.port_type = MPI_PORTTYPE_FC;
		Running::up(nullptr, mpt, ioc);
		frame = mpt->request_frame_size * 4u;
		ASSERT_EQ(mpt_register_handler(mpt, 0, mpt_fc_els_reply_handler, &fc_els_handler_id), 0);
	}
	void TearDown() override
	{
		mpt_deregister_handler(mpt, 0, mpt_fc_els_reply_handler, fc_els_handler_id);
		fc_els_handler_id = MPT_HANDLER_ID_NONE;
		free(mpt->els_cmd_ptrs, M_DEVBUF);
		MptIoc::TearDown();
	}
	// A frame received into buffer `index`: the reply naming it, the
	// payload in the buffer's data area.
	void receive(uint32_t index, uint8_t rctl, uint8_t type, std::vector<uint8_t> payload,
		     uint16_t rx_id = 0x1234, uint16_t ox_id = 0x5678, uint8_t flags = 0,
		     uint32_t ctx_index = UINT32_MAX)
	{
		struct mpt_request *buf = mpt->els_cmd_ptrs[index];
		memcpy(static_cast<uint8_t *>(buf->req_vbuf) + frame, payload.data(), payload.size());
		std::vector<uint8_t> r(0x40, 0);
		r[0] = flags;
		r[2] = 0x10;
		r[3] = 0x0E;
		mpt_wr4(r.data(), 8, buf->index | fc_els_handler_id);
		mpt_wr4(r.data(), 0x18, ctx_index == UINT32_MAX ? index : ctx_index);
		mpt_wr4(r.data(), 0x1C, (uint32_t)rctl << 24 | 0x010203);
		mpt_wr4(r.data(), 0x20, 0x00040506);
		mpt_wr4(r.data(), 0x24, (uint32_t)type << 24 | 0x290000);
		mpt_wr2(r.data(), 0x2C, rx_id);
		mpt_wr2(r.data(), 0x2E, ox_id);
		mpt_wr4(r.data(), 0x34, 0x20000011);
		mpt_wr4(r.data(), 0x38, 0x22334455);
		ioc.post_address(r);
		mpt_intr(mpt);
	}
	const uint8_t *payload_of(uint32_t pa) { return ioc.req_frame(pa) + frame; }
};

// Buffers: at most 64 posted, each with its index and the data area after
// the frame; a short pool posts what it has and says so.
TEST_F(MptEls, BuffersPostedByIndex)
{
	ASSERT_EQ(mpt_add_els_buffers(mpt), 1);
	EXPECT_EQ(mpt->els_cmds_allocated, 64);
	ASSERT_EQ(ioc.els_posts.size(), 64u);
	for (uint32_t i = 0; i < 64; i++) {
		const uint8_t *f = ioc.req_frame(ioc.els_posts[i]);
		struct mpt_request *buf = mpt->els_cmd_ptrs[i];
		EXPECT_EQ(ioc.els_posts[i], buf->req_pbuf);
		EXPECT_EQ(f[1], 1);
		EXPECT_EQ(f[3], 0x0E);
		EXPECT_EQ(f[13], 4);
		EXPECT_EQ(mpt_rd4(f, 8), buf->index | fc_els_handler_id);
		EXPECT_EQ(mpt_rd4(f, 16), i);
		EXPECT_EQ(mpt_rd4(f, 20), 0xD5000000u | (512 - frame));
		EXPECT_EQ(mpt_rd4(f, 24), buf->req_pbuf + frame);
		EXPECT_TRUE(buf->state & MPT_REQ_LOCKED);
	}
	EXPECT_EQ(mpt_add_els_buffers(mpt), 1); // done once
	EXPECT_EQ(ioc.els_posts.size(), 64u);
}

TEST_F(MptEls, ShortPoolPostsWhatItHas)
{
	std::vector<struct mpt_request *> taken;
	while (free_count() > 10)
		taken.push_back(mpt_get_request(mpt, MPT_NOSLEEP));
	mpt->verbose = MPT_PRT_INFO;
	fake::console.clear();
	ASSERT_EQ(mpt_add_els_buffers(mpt), 1);
	EXPECT_EQ(mpt->els_cmds_allocated, 10);
	EXPECT_TRUE(console_has("only added 10 of 64  ELS buffers\n")) << fake::console;
	for (struct mpt_request *r : taken)
		mpt_free_request(mpt, r);
	free(mpt->els_cmd_ptrs, M_DEVBUF);
	mpt->els_cmd_ptrs = nullptr;
	mpt->els_cmds_allocated = 0;
	while (struct mpt_request *r = mpt_get_request(mpt, MPT_NOSLEEP))
		taken.push_back(r);
	fake::console.clear();
	EXPECT_EQ(mpt_add_els_buffers(mpt), 0);
	EXPECT_TRUE(console_has("unable to add ELS buffer resources\n"));
	EXPECT_EQ(mpt->els_cmd_ptrs, nullptr);
	for (struct mpt_request *r : taken)
		mpt_free_request(mpt, r);
}

// PRLI and PRLO accepted in place (the accept's bytes on the wire begin
// 02 10 00 14), the role bits of PRLI's word 4 by the port's roles; the
// response's header is the received one; its completion posts the buffer
// again under the same index.
TEST_F(MptEls, PrliAndPrloAnswered)
{
	ASSERT_EQ(mpt_add_els_buffers(mpt), 1);
	const struct {
		uint32_t role, word4;
	} rows[] = {{MPT_ROLE_TARGET, 0x12000000}, {MPT_ROLE_BOTH, 0x32000000},
		    {MPT_ROLE_INITIATOR, 0x22000000}};
	uint32_t index = 5;
	for (const auto &row : rows) {
		mpt->role = row.role;
		ioc.els_responses.clear();
		size_t posts = ioc.els_posts.size();
		fake::console.clear();
		receive(index, 0x22, 1, {0x20, 0x10, 0x00, 0x14, 0x08, 0x00, 0x20, 0x00});
		ASSERT_EQ(ioc.els_responses.size(), 1u);
		const auto &resp = ioc.els_responses[0];
		const uint8_t *f = resp.second.data();
		EXPECT_EQ(f[1], 20);
		EXPECT_EQ(f[3], 0x0F);
		EXPECT_EQ(mpt_rd4(f, 12), 0x22010203u);
		EXPECT_EQ(mpt_rd4(f, 20), 0x01290000u);
		EXPECT_EQ(mpt_rd4(f, 0x24), 0xD5000000u | 20);
		EXPECT_EQ(mpt_rd4(f, 0x28), mpt->els_cmd_ptrs[index]->req_pbuf + frame);
		const uint8_t *p = payload_of(resp.first);
		const uint8_t accept[4] = {0x02, 0x10, 0x00, 0x14};
		EXPECT_EQ(memcmp(p, accept, 4), 0);
		EXPECT_EQ(mpt_rd4(p, 4), 0x00200008u | 0x10000);
		EXPECT_EQ(mpt_rd4(p, 16), row.word4);
		EXPECT_TRUE(console_has("PRLI from 0x2000001122334455\n")) << fake::console;
		// The response's answer came in the same pass: posted again.
		ASSERT_EQ(ioc.els_posts.size(), posts + 1);
		EXPECT_EQ(mpt_rd4(ioc.req_frame(ioc.els_posts.back()), 16), index);
	}
	ioc.els_responses.clear();
	fake::console.clear();
	std::vector<uint8_t> prlo(20, 0xC3);
	prlo[0] = 0x21;
	receive(7, 0x22, 1, prlo);
	ASSERT_EQ(ioc.els_responses.size(), 1u);
	const uint8_t *p = payload_of(ioc.els_responses[0].first);
	EXPECT_EQ(mpt_rd4(p, 0), 0x14001002u);
	EXPECT_EQ(mpt_rd4(p, 4), 0x00010008u);
	for (int b = 8; b < 20; b++)
		EXPECT_EQ(p[b], 0) << b;
	EXPECT_TRUE(console_has("PRLO from 0x2000001122334455\n")) << fake::console;
	// Every buffer is on the pending list at most once.
	for (int i = 0; i < mpt->els_cmds_allocated; i++) {
		int on = 0;
		struct mpt_request *q;
		TAILQ_FOREACH(q, &mpt->request_pending_list, links)
			on += q == mpt->els_cmd_ptrs[i];
		EXPECT_LE(on, 1) << i;
	}
}

// ABTS: no target command holds the exchange, still a basic accept: the
// two ids byte-reversed, 0xFFFF0000, R_CTL 0x84, 12 bytes.
TEST_F(MptEls, AbtsAnsweredWithBasicAccept)
{
	ASSERT_EQ(mpt_add_els_buffers(mpt), 1);
	mpt->max_tgtcmds = 32;
	fake::console.clear();
	// Whatever the ABTS frame carried, the accept is built on zeros.
	receive(3, 0x81, 0, std::vector<uint8_t>(20, 0xC3), 0x0011, 0x2233);
	ASSERT_EQ(ioc.els_responses.size(), 1u);
	const uint8_t *f = ioc.els_responses[0].second.data();
	EXPECT_EQ(f[1], 12);
	EXPECT_EQ(f[15], 0x84);
	const uint8_t *p = payload_of(ioc.els_responses[0].first);
	const uint8_t ids[4] = {0x22, 0x33, 0x00, 0x11};
	EXPECT_EQ(mpt_rd4(p, 0), 0u);
	EXPECT_EQ(memcmp(p + 4, ids, 4), 0);
	EXPECT_EQ(mpt_rd4(p, 8), 0xFFFF0000u);
	for (int b = 12; b < 20; b++)
		EXPECT_EQ(p[b], 0) << b;
	EXPECT_TRUE(console_has("ELS: ABTS OX_ID 0x2233 RX_ID 0x11 from 0x2000001122334455\n"));
	EXPECT_TRUE(console_has("No TGT CMD PTRS\n"));
	EXPECT_TRUE(console_has("no back pointer for RX_ID 0x11\n"));
	fake::console.clear();
	receive(4, 0x81, 0, {}, 0x0040, 0x2233);
	EXPECT_TRUE(console_has("Bad RX_ID 0x40\n"));
	EXPECT_EQ(ioc.els_responses.size(), 2u);
	// The first RX_ID past the table's slots is bad too; the last one is
	// only missing its buffer.
	fake::console.clear();
	receive(5, 0x81, 0, {}, 0x0020, 0x2233);
	EXPECT_TRUE(console_has("Bad RX_ID 0x20\n")) << fake::console;
	fake::console.clear();
	receive(6, 0x81, 0, {}, 0x001F, 0x2233);
	EXPECT_FALSE(console_has("Bad RX_ID")) << fake::console;
	EXPECT_TRUE(console_has("No TGT CMD PTRS\n"));
	EXPECT_EQ(ioc.els_responses.size(), 4u);
	for (int i = 0; i < mpt->els_cmds_allocated; i++) {
		int on = 0;
		struct mpt_request *q;
		TAILQ_FOREACH(q, &mpt->request_pending_list, links)
			on += q == mpt->els_cmd_ptrs[i];
		EXPECT_LE(on, 1) << "buffer " << i << " on the pending list twice";
	}
}

// Frames not answered: posted again as they are; a buffer-post
// acknowledgement and a frame needing no response change nothing; an
// index from the IOC past the table names no buffer; an invalid-state
// status disables the controller.
TEST_F(MptEls, OtherFramesAndStatuses)
{
	ASSERT_EQ(mpt_add_els_buffers(mpt), 1);
	size_t posts = ioc.els_posts.size();
	fake::console.clear();
	receive(9, 0x22, 1, {0x05});
	EXPECT_TRUE(console_has("ELS TYPE 1 COMMAND: 5\n"));
	receive(10, 0x01, 8, {0x06});
	EXPECT_TRUE(console_has("ELS: RCTL 1 TYPE 8 CMD 6\n"));
	EXPECT_EQ(ioc.els_posts.size(), posts + 2);
	// A request's R_CTL with another TYPE, the ABTS R_CTL with TYPE 1,
	// TYPE 0 with another R_CTL: none of the three.
	receive(13, 0x22, 8, {0x20});
	EXPECT_TRUE(console_has("ELS: RCTL 22 TYPE 8 CMD 20\n")) << fake::console;
	receive(14, 0x81, 1, {0x20});
	EXPECT_TRUE(console_has("ELS: RCTL 81 TYPE 1 CMD 20\n")) << fake::console;
	receive(15, 0x22, 0, {0x20});
	EXPECT_TRUE(console_has("ELS: RCTL 22 TYPE 0 CMD 20\n")) << fake::console;
	EXPECT_EQ(ioc.els_posts.size(), posts + 5);
	EXPECT_TRUE(ioc.els_responses.empty());
	receive(11, 0x22, 1, {0x20}, 0, 0, 0x80);
	EXPECT_TRUE(console_has("ELS_REPLY: response unneeded\n"));
	receive(12, 0x22, 1, {0x20}, 0, 0, 0, 64);
	receive(12, 0x22, 1, {0x20}, 0, 0, 0, 0x10000);
	EXPECT_TRUE(console_has("ELS_REPLY: no buffer at index 64\n"));
	EXPECT_TRUE(ioc.els_responses.empty());
	EXPECT_EQ(ioc.els_posts.size(), posts + 5);
	std::vector<uint8_t> r(0x18, 0);
	r[2] = 6;
	r[3] = 0x0E;
	mpt_wr2(r.data(), 0x0E, 0x0008);
	mpt_wr4(r.data(), 8, mpt->els_cmd_ptrs[0]->index | fc_els_handler_id);
	ioc.post_address(r);
	mpt_intr(mpt);
	EXPECT_TRUE(console_has("ELS REPLY STATUS 0x8 for Function e\n"));
	EXPECT_TRUE(mpt->disabled);
	mpt->disabled = 0;
}

// The link reset: a primitive send (reset link) through the link-service
// handler; waited for, answered or timed out; not waited for.
TEST_F(MptEls, LinkReset)
{
	int free_before = free_count();
	// Stale bytes in every free frame: the 16-byte message is cleared.
	struct mpt_request *q0;
	TAILQ_FOREACH(q0, &mpt->request_free_list, links)
		memset(q0->req_vbuf, 0xA5, 32);
	EXPECT_EQ(mpt_fc_reset_link(mpt, 1), 0);
	ASSERT_EQ(ioc.primitives, 1);
	const uint8_t *f = ioc.req_frame(ioc.posted.back());
	EXPECT_EQ(f[0], 0x04);
	EXPECT_EQ(f[3], 0x14);
	EXPECT_EQ(mpt_rd4(f, 8) & ~0xFFFFu, fc_els_handler_id);
	for (unsigned off : {1u, 2u, 4u, 5u, 6u, 7u, 12u, 13u, 14u, 15u})
		EXPECT_EQ(f[off], 0) << off;
	EXPECT_EQ(free_count(), free_before);
	// Not waited for: freed when the answer comes.
	EXPECT_EQ(mpt_fc_reset_link(mpt, 0), 0);
	EXPECT_EQ(free_count(), free_before - 1);
	mpt_intr(mpt);
	EXPECT_EQ(free_count(), free_before);
	// Never answered: the wait gives up; a late answer frees it.
	ioc.answer_primitive = false;
	// Polled for 60 s: two polls a millisecond, one look at the reply
	// queue each.
	int polls = 0;
	ioc.reply_read = [&]() -> uint32_t {
		polls++;
		return MPT_REPLY_EMPTY;
	};
	EXPECT_EQ(mpt_fc_reset_link(mpt, 1), ETIMEDOUT);
	ioc.reply_read = nullptr;
	EXPECT_GE(polls, 120000);
	EXPECT_LE(polls, 120001);
	EXPECT_EQ(free_count(), free_before - 1);
	std::vector<uint8_t> r(0x18, 0);
	r[2] = 6;
	r[3] = 0x14;
	mpt_wr4(r.data(), 8, mpt_rd4(ioc.req_frame(ioc.posted.back()), 8));
	ioc.post_address(r);
	mpt_intr(mpt);
	EXPECT_EQ(free_count(), free_before);
	// No request at all: ENOMEM.
	std::vector<struct mpt_request *> taken;
	while (struct mpt_request *q = mpt_get_request(mpt, MPT_NOSLEEP))
		taken.push_back(q);
	EXPECT_EQ(mpt_fc_reset_link(mpt, 1), ENOMEM);
	for (struct mpt_request *q : taken)
		mpt_free_request(mpt, q);
}

// A reset hands the posted buffers and a pending primitive send back with
// status 0x0008: the controller stays enabled (before, the first buffer's
// completion disabled it), the primitive send's request returns to the
// pool, the buffers are off the pending list.
TEST_F(MptEls, ResetLeavesTheControllerEnabled)
{
	ASSERT_EQ(mpt_add_els_buffers(mpt), 1);
	ioc.answer_primitive = false;
	int free_before = free_count();
	ASSERT_EQ(mpt_fc_reset_link(mpt, 0), 0);
	EXPECT_EQ(free_count(), free_before - 1);
	mpt->mpt_pers_mask = 1;
	mpt_personalities[0] = &mpt_core_personality;
	fake::console.clear();
	EXPECT_EQ(mpt_reset(mpt, 0), 0);
	EXPECT_FALSE(mpt->disabled);
	EXPECT_FALSE(console_has("ELS REPLY STATUS")) << fake::console;
	// Every request but the buffers is back (the event request too).
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - mpt->els_cmds_allocated);
	for (int i = 0; i < mpt->els_cmds_allocated; i++)
		EXPECT_FALSE(mpt_req_on_list(&mpt->request_pending_list, mpt->els_cmd_ptrs[i]));
}

// A failed read of FC port page 1 resets the link and returns its result.
TEST_F(MptEls, PageOneFailureResetsTheLink)
{
	ioc.pages.erase(key(5, 1));
	fake::console.clear();
	EXPECT_EQ(mpt_set_initial_config_fc(mpt), 0);
	EXPECT_TRUE(console_has("failed to read FC page 1 header\n")) << fake::console;
	EXPECT_EQ(ioc.primitives, 1);
	ioc.answer_primitive = false;
	EXPECT_EQ(mpt_set_initial_config_fc(mpt), ETIMEDOUT);
}

// ---- Target mode ------------------------------------------------------

// CAM's tag: buffer index in bits 31..18, the serial counter's low six bits
// in 17..12, the request index in 11..0; each tag advances the counter.
TEST(MptTgtTag, Packing)
{
	const struct {
		uint32_t ioindex;
		uint16_t sequence, index;
		uint32_t tag;
	} rows[] = {
	    {0, 0, 0, 0x00000000},      {1, 0x3F, 0xFFF, 0x0007FFFF}, {255, 0x40, 0x1FF, 0x03FC01FF},
	    {0x3FFF, 0x41, 5, 0xFFFC1005}, {2, 0xFFFF, 0x100, 0x000BF100},
	};
	struct mpt_softc sc;
	memset(&sc, 0, sizeof(sc));
	struct mpt_request req;
	memset(&req, 0, sizeof(req));
	for (const auto &row : rows) {
		sc.sequence = row.sequence;
		req.index = row.index;
		uint32_t tag = mpt_tgt_tag(&sc, &req, row.ioindex);
		EXPECT_EQ(tag, row.tag) << row.ioindex;
		EXPECT_EQ(tag >> 18, row.ioindex);
		EXPECT_EQ(sc.sequence, (uint16_t)(row.sequence + 1));
	}
}

// CCBs the SIM completed, in order.
std::vector<union ccb *> tgt_done;
void tgt_ccb_done(struct cam_periph *, union ccb *ccb)
{
	tgt_done.push_back(ccb);
}

class MptTgt : public MptEls {
protected:
	struct xpt_path *lun_path[8] = {};
	std::vector<union ccb *> ccbs;
	void SetUp() override
	{
		fake::locks_reset(); // the callout wheel for status time-outs
		MptEls::SetUp();
		ASSERT_EQ(mpt_register_handler(mpt, 0, mpt_scsi_tgt_reply_handler,
					       &mpt->scsi_tgt_handler_id),
			  0);
		mpt->role = MPT_ROLE_TARGET;
		mpt->max_tgtcmds = 16;
		mpt_tgt_resources_init(mpt);
		// The port as a CAM bus, so that completed CCBs reach their
		// callbacks through the transport.
		xpt_module_init();
		struct cam_devq *devq = cam_simq_alloc(16);
		ASSERT_NE(devq, nullptr);
		mpt->sim = cam_sim_alloc(mpt_action, mpt_poll, "mpt", mpt, 0, 1, 16, devq);
		ASSERT_NE(mpt->sim, nullptr);
		ASSERT_EQ(xpt_bus_register(mpt->sim, 0), 0);
		for (uint32_t lun = 0; lun < 8; lun++)
			ASSERT_EQ(xpt_create_path(&lun_path[lun], nullptr, cam_sim_path(mpt->sim), 0,
						  lun),
				  (uint32_t)CAM_REQ_CMP);
		tgt_done.clear();
	}
	void TearDown() override
	{
		pump();
		for (union ccb *c : ccbs)
			xpt_free_ccb(c);
		for (struct xpt_path *p : lun_path)
			if (p != nullptr)
				xpt_free_path(p);
		if (mpt->sim != nullptr) {
			xpt_bus_deregister(cam_sim_path(mpt->sim));
			cam_sim_free(mpt->sim, 1);
			mpt->sim = nullptr;
		}
		tgt_done.clear();
		mpt_deregister_handler(mpt, 0, mpt_scsi_tgt_reply_handler, mpt->scsi_tgt_handler_id);
		MptEls::TearDown();
	}
	void pump()
	{
		for (int i = 0; i < 1000 && xpt_done_pending(); i++)
			camisr(nullptr);
	}
	void context(uint32_t ioindex, uint32_t initiator = 0)
	{
		ioc.replies.push_back(0x20000000u | initiator << 14 | ioindex);
		mpt_intr(mpt);
		pump();
	}
	struct mpt_tgt_state *tgt(uint32_t ioindex)
	{
		return mpt_tgt_state(mpt, mpt->tgt_cmd_ptrs[ioindex]);
	}
	// The IOC's answer to a buffer's post: loaded.
	void loaded(uint32_t ioindex)
	{
		std::vector<uint8_t> r(0x18, 0);
		r[2] = 6;
		r[3] = 0x0A;
		mpt_wr4(r.data(), 8, mpt->tgt_cmd_ptrs[ioindex]->index | mpt->scsi_tgt_handler_id);
		ioc.post_address(r);
		mpt_intr(mpt);
	}
	// An FCP command: LUN (peripheral form), CDB, data length, task
	// attribute, task-management flags, exchange tag.
	static std::vector<uint8_t> fcp(uint32_t lun, std::vector<uint8_t> cdb, uint32_t dl,
					uint8_t attr = 0, uint8_t tmf = 0, uint16_t xtag = 0x1234)
	{
		std::vector<uint8_t> v(36, 0);
		v[1] = (uint8_t)lun;
		v[9] = attr;
		v[10] = tmf;
		std::copy(cdb.begin(), cdb.end(), v.begin() + 12);
		v[28] = (uint8_t)(dl >> 24);
		v[29] = (uint8_t)(dl >> 16);
		v[30] = (uint8_t)(dl >> 8);
		v[31] = (uint8_t)dl;
		v[34] = (uint8_t)(xtag >> 8);
		v[35] = (uint8_t)xtag;
		return v;
	}
	// A command arriving in buffer `ioindex` from `initiator`.
	void command(uint32_t ioindex, const std::vector<uint8_t> &bytes, uint32_t initiator = 0x21)
	{
		loaded(ioindex);
		uint8_t *area = (uint8_t *)mpt->tgt_cmd_ptrs[ioindex]->req_vbuf + frame;
		memcpy(area, bytes.data(), bytes.size());
		context(ioindex, initiator);
	}
	union ccb *new_ccb(xpt_opcode fc, uint32_t lun)
	{
		union ccb *c = xpt_alloc_ccb();
		ccbs.push_back(c);
		xpt_setup_ccb(&c->ccb_h, lun_path[lun], CAM_PRIORITY_NORMAL);
		c->ccb_h.func_code = fc;
		c->ccb_h.cbfcnp = tgt_ccb_done;
		c->ccb_h.timeout = CAM_TIME_INFINITY;
		return c;
	}
	union ccb *action(xpt_opcode fc, uint32_t lun)
	{
		union ccb *c = new_ccb(fc, lun);
		mpt_action(mpt->sim, c);
		pump();
		return c;
	}
	uint32_t enable(target_id_t t, lun_id_t lun, bool on = true)
	{
		union ccb c;
		memset(&c, 0, sizeof(c));
		c.ccb_h.func_code = XPT_TARGET_LUN_ENABLE;
		c.ccb_h.target_id = t;
		c.ccb_h.target_lun = lun;
		c.cel.enable = on;
		mpt_action(mpt->sim, &c);
		return c.ccb_h.status;
	}
	bool was_done(union ccb *c)
	{
		return std::find(tgt_done.begin(), tgt_done.end(), c) != tgt_done.end();
	}
	// The last Target Assist or Status Send, its payload at the request's
	// data area.
	const std::vector<uint8_t> &last_msg() { return ioc.tgt_msgs.back(); }
};

// The ready hook posts min(MaxPostedCmdBuffers, 256) buffers on a target
// port only, each with its index and the data area after the frame; the
// IOC's post reply (or a context reply on a buffer never posted) marks a
// buffer loaded.
TEST_F(MptTgt, ReadyPostsCommandBuffers)
{
	mpt->role = MPT_ROLE_INITIATOR;
	mpt_cam_ready(mpt);
	EXPECT_TRUE(ioc.tgt_posts.empty());
	EXPECT_EQ(mpt->tgt_cmd_ptrs, nullptr);
	mpt->role = MPT_ROLE_BOTH;
	mpt->max_tgtcmds = 300;
	mpt_cam_ready(mpt);
	EXPECT_FALSE(mpt->mpt_locked);
	ASSERT_EQ(mpt->tgt_cmds_allocated, 256);
	ASSERT_EQ(ioc.tgt_posts.size(), 256u);
	for (uint32_t i = 0; i < 256; i++) {
		struct mpt_request *buf = mpt->tgt_cmd_ptrs[i];
		const uint8_t *f = ioc.req_frame(ioc.tgt_posts[i]);
		EXPECT_EQ(ioc.tgt_posts[i], buf->req_pbuf);
		EXPECT_EQ(f[1], 1);
		EXPECT_EQ(f[3], 0x0A);
		EXPECT_EQ(mpt_rd4(f, 8), buf->index | mpt->scsi_tgt_handler_id);
		EXPECT_EQ(mpt_rd2(f, 12), i);
		EXPECT_EQ(mpt_rd4(f, 16), buf->req_pbuf + frame);
		EXPECT_TRUE(buf->state & MPT_REQ_LOCKED);
		EXPECT_EQ(tgt(i)->state, (uint32_t)TGT_STATE_LOADING);
	}
	// The state sits in the frame's last bytes, behind the post itself.
	EXPECT_EQ((uint8_t *)tgt(0) + sizeof(struct mpt_tgt_state),
		  (uint8_t *)mpt->tgt_cmd_ptrs[0]->req_vbuf + frame);
	EXPECT_EQ(mpt_add_target_commands(mpt), 1); // done once
	EXPECT_EQ(ioc.tgt_posts.size(), 256u);

	std::vector<uint8_t> r(0x18, 0);
	r[2] = 6;
	r[3] = 0x0A;
	mpt_wr4(r.data(), 8, mpt->tgt_cmd_ptrs[4]->index | mpt->scsi_tgt_handler_id);
	uint16_t serno = mpt->tgt_cmd_ptrs[4]->serno;
	ioc.post_address(r);
	mpt_intr(mpt);
	EXPECT_EQ(tgt(4)->state, (uint32_t)TGT_STATE_LOADED);
	EXPECT_NE(mpt->tgt_cmd_ptrs[4]->serno, serno);
	tgt(9)->state = TGT_STATE_NIL;
	context(9);
	EXPECT_EQ(tgt(9)->state, (uint32_t)TGT_STATE_LOADED);
	// A post reply with an error leaves the buffer as it was.
	mpt_wr2(r.data(), 14, 0x0004);
	mpt_wr4(r.data(), 8, mpt->tgt_cmd_ptrs[5]->index | mpt->scsi_tgt_handler_id);
	ioc.post_address(r);
	mpt_intr(mpt);
	EXPECT_EQ(tgt(5)->state, (uint32_t)TGT_STATE_LOADING);
}

TEST_F(MptTgt, ShortPoolAndNoPool)
{
	std::vector<struct mpt_request *> taken;
	while (free_count() > 10)
		taken.push_back(mpt_get_request(mpt, MPT_NOSLEEP));
	mpt->verbose = MPT_PRT_INFO;
	fake::console.clear();
	EXPECT_EQ(mpt_add_target_commands(mpt), 10);
	EXPECT_EQ(mpt->tgt_cmds_allocated, 10);
	EXPECT_TRUE(console_has("added 10 of 16 target bufs\n")) << fake::console;
	free(mpt->tgt_cmd_ptrs, M_DEVBUF);
	mpt->tgt_cmd_ptrs = nullptr;
	mpt->tgt_cmds_allocated = 0;
	while (struct mpt_request *q = mpt_get_request(mpt, MPT_NOSLEEP))
		taken.push_back(q);
	fake::console.clear();
	mpt_cam_ready(mpt);
	EXPECT_TRUE(console_has("could not add any target bufs\n")) << fake::console;
	EXPECT_TRUE(console_has("failed to add target commands\n"));
	EXPECT_EQ(mpt->tgt_cmd_ptrs, nullptr);
	for (struct mpt_request *q : taken)
		mpt_free_request(mpt, q);
}

// A command in a loaded buffer for a LUN nobody serves is answered with
// CHECK CONDITION, and once that status is out the buffer goes back to the
// IOC under its own index. Unknown states and functions are reported.
TEST_F(MptTgt, UnservedCommandsAndOddReplies)
{
	ASSERT_EQ(mpt_add_target_commands(mpt), 16);
	tgt(6)->state = TGT_STATE_NIL;
	context(6);
	uint8_t *cmd = (uint8_t *)mpt->tgt_cmd_ptrs[6]->req_vbuf + frame;
	cmd[12] = 0x28;
	size_t posts = ioc.tgt_posts.size();
	fake::console.clear();
	context(6, 0x21);
	EXPECT_TRUE(console_has("CMD 0x28 to unmanaged lun 0\n")) << fake::console;
	ASSERT_EQ(ioc.tgt_msgs.size(), 1u);
	EXPECT_EQ(last_msg()[3], 0x0C);
	EXPECT_EQ(last_msg()[frame + 11], 0x02); // SCSI status, byte-reversed dword
	ASSERT_EQ(ioc.tgt_posts.size(), posts + 1);
	EXPECT_EQ(mpt_rd2(ioc.req_frame(ioc.tgt_posts.back()), 12), 6);
	EXPECT_EQ(tgt(6)->state, (uint32_t)TGT_STATE_LOADING);
	tgt(7)->state = TGT_STATE_SENDING_STATUS + 1;
	context(7);
	EXPECT_TRUE(console_has("Unknown Target State 0x8 in Context Reply Function\n"));
	context(8);
	EXPECT_TRUE(console_has("Unknown Target State 0x1 in Context Reply Function\n"));
	std::vector<uint8_t> r(0x18, 0);
	r[2] = 6;
	r[3] = 0x33;
	mpt_wr4(r.data(), 8, mpt->tgt_cmd_ptrs[1]->index | mpt->scsi_tgt_handler_id);
	ioc.post_address(r);
	mpt_intr(mpt);
	EXPECT_TRUE(console_has("Unknown Target Address Reply Function code: 0x33\n"));
	// An abort or status reply naming a command buffer (or a free request)
	// by its context frees nothing.
	int free_before = free_count();
	for (uint8_t fn : {0x0B, 0x0C, 0x0D}) {
		r[3] = fn;
		ioc.post_address(r);
		mpt_intr(mpt);
	}
	struct mpt_request *idle = TAILQ_FIRST(&mpt->request_free_list);
	mpt_wr4(r.data(), 8, idle->index | mpt->scsi_tgt_handler_id);
	ioc.post_address(r);
	mpt_intr(mpt);
	EXPECT_EQ(free_count(), free_before);
	EXPECT_TRUE(mpt->tgt_cmd_ptrs[1]->state & MPT_REQ_LOCKED);
	std::string msg = "target reply for request " +
			  std::to_string(mpt->tgt_cmd_ptrs[1]->index) + " not in use\n";
	EXPECT_TRUE(console_has(msg.c_str())) << fake::console;
	// An initiator-form context naming a request of the target handler is
	// no command buffer's: nothing read from its frame.
	memset((uint8_t *)idle->req_vbuf + frame - 4, TGT_STATE_LOADED, 1);
	fake::console.clear();
	ioc.replies.push_back(idle->index | mpt->scsi_tgt_handler_id);
	mpt_intr(mpt);
	EXPECT_TRUE(console_has("names no command buffer\n")) << fake::console;
	EXPECT_FALSE(console_has("unmanaged"));
	EXPECT_EQ(free_count(), free_before);
}

// An ABTS for a held command sends a Target Mode Abort (exact I/O, the
// command's reply word) whose completion frees its request; a mismatched
// RX_ID still aborts the buffer named; with no request free the abort is
// reported unstarted; every case is answered with a basic accept.
TEST_F(MptTgt, AbtsAbortsTheTargetCommand)
{
	ASSERT_EQ(mpt_add_els_buffers(mpt), 1);
	ASSERT_EQ(mpt_add_target_commands(mpt), 16);
	tgt(3)->state = TGT_STATE_IN_CAM;
	tgt(3)->reply_desc = 0x21u << 14 | 3;
	tgt(3)->resid = 512;
	int free_before = free_count();
	fake::console.clear();
	receive(2, 0x81, 0, {}, 0x0003, 0x4455);
	ASSERT_EQ(ioc.tgt_aborts.size(), 1u);
	const uint8_t *f = ioc.req_frame(ioc.tgt_aborts[0]);
	EXPECT_EQ(f[0], 2);
	EXPECT_EQ(f[3], 0x0D);
	EXPECT_EQ(mpt_rd4(f, 8) & ~0xFFFFu, mpt->scsi_tgt_handler_id);
	EXPECT_EQ(mpt_rd4(f, 12), 0x21u << 14 | 3);
	EXPECT_TRUE(console_has("target state 0x3 resid 512 xfrd 0 rpwrd 84003 nxfers 0\n"))
	    << fake::console;
	EXPECT_TRUE(console_has("ABORT RX_ID 0x3 Complete; status 0x0 cnt 1\n"));
	EXPECT_EQ(free_count(), free_before);
	EXPECT_EQ(ioc.els_responses.size(), 1u);

	mpt->verbose = MPT_PRT_ERROR;
	tgt(3)->reply_desc = 7;
	fake::console.clear();
	receive(2, 0x81, 0, {}, 0x0003, 0x4455);
	EXPECT_TRUE(console_has("ABORT Mismatch: RX_ID received=0x3; RX_ID in cmd=0x7\n"));
	EXPECT_EQ(ioc.tgt_aborts.size(), 2u);
	EXPECT_EQ(mpt_rd4(ioc.req_frame(ioc.tgt_aborts[1]), 12), 7u);

	std::vector<struct mpt_request *> taken;
	while (struct mpt_request *q = mpt_get_request(mpt, MPT_NOSLEEP))
		taken.push_back(q);
	fake::console.clear();
	receive(2, 0x81, 0, {}, 0x0003, 0x4455);
	EXPECT_TRUE(console_has("unable to start TargetAbort\n"));
	EXPECT_EQ(ioc.tgt_aborts.size(), 2u);
	for (struct mpt_request *q : taken)
		mpt_free_request(mpt, q);
	EXPECT_EQ(ioc.els_responses.size(), 3u);
	// An RX_ID past the buffers posted names none: nothing aborted.
	receive(2, 0x81, 0, {}, 0x0010, 0x4455);
	EXPECT_EQ(ioc.tgt_aborts.size(), 2u);
}

// A reset with reinit gives the posted link-service and command buffers
// back while the IOC is down; once it runs again the ready hook posts each
// under its own index (before, a target port stopped receiving frames and
// commands after any reset). The caller's ownership is kept.
TEST_F(MptTgt, ResetPostsBuffersAgain)
{
	ASSERT_EQ(mpt_add_els_buffers(mpt), 1);
	mpt_cam_ready(mpt);
	ASSERT_EQ(mpt->tgt_cmds_allocated, 16);
	// The CAM personality's ready and (here idle) reset hooks.
	struct mpt_personality cam = {};
	cam.name = "mpt_cam";
	cam.id = 1;
	cam.ready = mpt_cam_ready;
	cam.reset = [](struct mpt_softc *, int) {};
	mpt_personalities[0] = &mpt_core_personality;
	mpt_personalities[1] = &cam;
	mpt->mpt_pers_mask = 1u << 0 | 1u << 1;
	TAILQ_INIT(&mpt->request_timeout_list);
	ioc.els_posts.clear();
	ioc.tgt_posts.clear();
	mpt->mpt_locked = 1;
	ASSERT_EQ(mpt_reset(mpt, 1), 0);
	EXPECT_TRUE(mpt->mpt_locked);
	EXPECT_FALSE(mpt->disabled);
	ASSERT_EQ(ioc.els_posts.size(), 64u);
	ASSERT_EQ(ioc.tgt_posts.size(), 16u);
	for (uint32_t i = 0; i < 64; i++)
		EXPECT_EQ(mpt_rd4(ioc.req_frame(ioc.els_posts[i]), 16), i);
	for (uint32_t i = 0; i < 16; i++) {
		EXPECT_EQ(ioc.tgt_posts[i], mpt->tgt_cmd_ptrs[i]->req_pbuf);
		EXPECT_EQ(mpt_rd2(ioc.req_frame(ioc.tgt_posts[i]), 12), i);
		EXPECT_TRUE(mpt_req_on_list(&mpt->request_pending_list, mpt->tgt_cmd_ptrs[i]));
	}
	// Without reinit nothing runs the IOC again: nothing is posted.
	ioc.els_posts.clear();
	ioc.tgt_posts.clear();
	ASSERT_EQ(mpt_reset(mpt, 0), 0);
	EXPECT_TRUE(ioc.els_posts.empty());
	EXPECT_TRUE(ioc.tgt_posts.empty());
	// Buffers still posted are not posted twice.
	ASSERT_EQ(mpt_cam_repost_buffers(mpt), 80);
	EXPECT_EQ(mpt_cam_repost_buffers(mpt), 0);
}

// ---- Integrated RAID -------------------------------------------------

namespace {

struct RaidVol {
	uint8_t id, bus, page;
};
struct RaidDisk {
	uint8_t id, bus, num;
};

// IOC page 2 with room for maxvol entries (its length never changes, as a
// real IOC's does not), the listed ones active.
std::vector<uint8_t> ioc_page2(uint8_t maxvol, uint8_t maxdisk, const std::vector<RaidVol> &vols)
{
	std::vector<uint8_t> p(12 + 8 * (size_t)std::max<int>(maxvol, (int)vols.size()), 0);
	p[1] = (uint8_t)(p.size() / 4);
	p[2] = 2;
	p[3] = 1;
	mpt_wr4(p.data(), 4, 0x7);
	p[8] = (uint8_t)vols.size();
	p[9] = maxvol;
	p[11] = maxdisk;
	for (size_t i = 0; i < vols.size(); i++) {
		p[12 + 8 * i] = vols[i].id;
		p[13 + 8 * i] = vols[i].bus;
		p[15 + 8 * i] = vols[i].page;
	}
	return p;
}

std::vector<uint8_t> ioc_page3(size_t room, const std::vector<RaidDisk> &disks)
{
	std::vector<uint8_t> p(8 + 4 * std::max(room, disks.size()), 0);
	p[1] = (uint8_t)(p.size() / 4);
	p[2] = 3;
	p[3] = 1;
	p[4] = (uint8_t)disks.size();
	for (size_t i = 0; i < disks.size(); i++) {
		p[8 + 4 * i] = disks[i].id;
		p[9 + 4 * i] = disks[i].bus;
		p[11 + 4 * i] = disks[i].num;
	}
	return p;
}

struct VolPage {
	uint8_t id = 0, bus = 0, type = 2, status = 0x01, state = 0;
	uint16_t settings = 0x0001;
	uint8_t pool = 0, rate = 0;
	std::vector<std::pair<uint8_t, uint8_t>> members; // (map, num)
};

std::vector<uint8_t> vol_page0(const VolPage &v)
{
	std::vector<uint8_t> p(40 + 4 * v.members.size(), 0);
	p[1] = (uint8_t)(p.size() / 4);
	p[3] = 8;
	p[4] = v.id;
	p[5] = v.bus;
	p[7] = v.type;
	p[8] = v.status;
	p[9] = v.state;
	mpt_wr2(p.data(), 12, v.settings);
	p[14] = v.pool;
	p[0x24] = (uint8_t)v.members.size();
	p[0x26] = v.rate;
	for (size_t i = 0; i < v.members.size(); i++) {
		p[0x28 + 4 * i + 2] = v.members[i].first;
		p[0x28 + 4 * i + 3] = v.members[i].second;
	}
	return p;
}

std::vector<uint8_t> disk_page0(uint8_t id, uint8_t bus, uint8_t num, uint8_t pool = 0,
				uint8_t flags = 0, uint8_t state = 0)
{
	std::vector<uint8_t> p(120, 0);
	p[1] = 30;
	p[3] = 0x0A;
	p[4] = id;
	p[5] = bus;
	p[7] = num;
	p[10] = pool;
	p[100] = flags;
	p[101] = state;
	return p;
}

int vol_key(int page) { return 8 << 8 | page << 16; }
int disk_key(int num) { return 0x0A << 8 | num << 16; }

} // namespace

// A RAID-1 volume (VolumeID 0) of disks 0 and 1 (ids 2 and 3) and a hot
// spare, disk 2 (id 4) of pools 0 and 2, on a controller of up to two
// volumes and six hidden disks.
class MptRaid : public MptIoc {
protected:
	std::string name;

	void SetUp() override
	{
		MptIoc::SetUp();
		fake::locks_reset();
		mtx_unlock(&Giant);
		device_sysctl_init(dev);
		name = device_get_nameunit(dev);
		callout_init(&mpt->raid_timer, 0);
		raid_handler_id = MPT_HANDLER_ID_NONE;
		mpt->raid_mwce_setting = MPT_RAID_MWCE_NC;
		mpt->raid_queue_depth = 128;
		Running::up(this, mpt, ioc);
		ioc.pages[1 << 8 | 2] = ioc_page2(2, 6, {{0, 0, 0}});
		ioc.pages[1 << 8 | 3] = ioc_page3(6, {{2, 0, 0}, {3, 0, 1}, {4, 0, 2}});
		VolPage v;
		v.members = {{1, 0}, {2, 1}};
		ioc.pages[vol_key(0)] = vol_page0(v);
		ioc.pages[disk_key(0)] = disk_page0(2, 0, 0);
		ioc.pages[disk_key(1)] = disk_page0(3, 0, 1);
		ioc.pages[disk_key(2)] = disk_page0(4, 0, 2, 0x05);
		ASSERT_EQ(mpt_read_config_info_ioc(mpt), 0);
		ASSERT_EQ(mpt_register_handler(mpt, 0, mpt_raid_reply_handler, &raid_handler_id), 0);
		fake::console.clear();
	}

	void TearDown() override
	{
		// A resyncing volume armed the refresh timer; it must not outlive
		// the controller record.
		callout_stop(&mpt->raid_timer);
		device_sysctl_fini(dev);
		MptIoc::TearDown();
	}

	// Runs f (which may sleep for the IOC's replies) while a second
	// thread stands in for the interrupt and the clock.
	void with_intr(const std::function<void()> &f)
	{
		bool stop = false;
		// Below the sleep priority, so a woken caller runs first.
		fake::KThread *k = fake::spawn("mptintr", 200, [&] {
			while (!stop) {
				mpt_intr(mpt);
				fake::tick();
				fake::yield();
			}
		});
		f();
		stop = true;
		fake::run();
		EXPECT_TRUE(fake::done(k));
	}

	int refresh()
	{
		int r = -2;
		with_intr([&] { r = mpt_refresh_raid_data(mpt); });
		return r;
	}

	std::string vol(int i = 0, int id = 0) const
	{
		return name + ":vol" + std::to_string(i) + "(" + name + ":0:" + std::to_string(id) +
		       "): ";
	}
	std::string member(int m) const
	{
		return "(" + name + ":vol0:" + std::to_string(m) + "): ";
	}
	std::string lone(int id) const { return "(" + name + ":0:" + std::to_string(id) + "): "; }

	uint8_t *page(int v = 0) { return mpt->raid_volumes[v].config_page; }

	int set(const char *leaf, const void *value, size_t len)
	{
		std::string n = "dev." + std::string(device_get_name(dev)) + "." +
				std::to_string(device_get_unit(dev)) + "." + leaf;
		return kernel_sysctlbyname(curthread, n.c_str(), nullptr, nullptr, value, len,
					   nullptr, 0);
	}
	int set_int(const char *leaf, int v) { return set(leaf, &v, sizeof v); }
	int get_int(const char *leaf)
	{
		std::string n = "dev." + std::string(device_get_name(dev)) + "." +
				std::to_string(device_get_unit(dev)) + "." + leaf;
		int v = -12345;
		size_t len = sizeof v;
		EXPECT_EQ(kernel_sysctlbyname(curthread, n.c_str(), &v, &len, nullptr, 0, nullptr, 0),
			  0);
		return v;
	}
	std::string get_str(const char *leaf)
	{
		std::string n = "dev." + std::string(device_get_name(dev)) + "." +
				std::to_string(device_get_unit(dev)) + "." + leaf;
		char buf[64] = {};
		size_t len = sizeof buf;
		EXPECT_EQ(kernel_sysctlbyname(curthread, n.c_str(), buf, &len, nullptr, 0, nullptr, 0),
			  0);
		return std::string(buf);
	}
};

// The tables are sized from IOC page 2; the personality attaches only
// with hidden disks; attach registers the handler and the sysctls, detach
// gives the handler slot back.
TEST_F(MptRaid, ProbeAttachAndTables)
{
	EXPECT_EQ(mpt->raid_max_volumes, 2u);
	EXPECT_EQ(mpt->raid_max_disks, 6u);
	EXPECT_EQ(mpt->raid_page0_len, 6u * 4 + 40);
	EXPECT_EQ(mpt_raid_probe(mpt), 0);
	mpt->ioc_page2[11] = 0;
	EXPECT_EQ(mpt_raid_probe(mpt), ENODEV);
	mpt_raid_free_mem(mpt);
	EXPECT_EQ(mpt->raid_volumes, nullptr);
	EXPECT_EQ(mpt->raid_disks, nullptr);
	EXPECT_EQ(mpt->raid_max_disks, 0u);
	EXPECT_EQ(mpt_raid_probe(mpt), ENODEV);
	// Without page 3 no RAID data is kept at all.
	ioc.pages.erase(1 << 8 | 3);
	EXPECT_EQ(mpt_read_config_info_ioc(mpt), EIO);
	EXPECT_EQ(mpt->ioc_page2, nullptr);
	EXPECT_EQ(mpt->raid_volumes, nullptr);
	ioc.pages[1 << 8 | 3] = ioc_page3(6, {});
	ASSERT_EQ(mpt_read_config_info_ioc(mpt), 0);
	mpt_deregister_handler(mpt, 0, mpt_raid_reply_handler, raid_handler_id);
	raid_handler_id = MPT_HANDLER_ID_NONE;
	ASSERT_EQ(mpt_raid_attach(mpt), 0);
	EXPECT_NE(raid_handler_id, MPT_HANDLER_ID_NONE);
	EXPECT_EQ(mpt_reply_handlers[MPT_CBI(raid_handler_id)], mpt_raid_reply_handler);
	EXPECT_EQ(get_int("vol_queue_depth"), 128);
	EXPECT_EQ(get_int("vol_resync_rate"), 0);
	EXPECT_EQ(get_str("vol_member_wce"), "NC");
	EXPECT_EQ(get_int("nonoptimal_volumes"), 0);
	uint32_t slot = MPT_CBI(raid_handler_id);
	mpt_raid_detach(mpt);
	EXPECT_EQ(mpt_reply_handlers[slot], mpt_default_reply_handler);
}

// The first refresh reads every disk and volume page and announces them;
// the next finds nothing new; a volume and a disk dropped from the IOC
// pages are "No longer configured" once.
TEST_F(MptRaid, VolumesAndDisksAnnounced)
{
	ASSERT_EQ(refresh(), 0);
	std::string want = vol() + "Settings ( Member-WCE )\n" + vol() + "2 Members:\n" +
			   "      (" + name + ":0:2): Primary\n" + "      (" + name +
			   ":0:3): Secondary\n" + vol() + "RAID-1 - Optimal\n" + vol() +
			   "Status ( Enabled )\n" + member(0) + "Physical (" + name +
			   ":0:2), Pass-thru (" + name + ":1:0)\n" + member(0) + "Online\n" +
			   member(1) + "Physical (" + name + ":0:3), Pass-thru (" + name +
			   ":1:1)\n" + member(1) + "Online\n" + lone(4) + "Physical (" + name +
			   ":0:4), Pass-thru (" + name + ":1:2)\n" + lone(4) +
			   "Member of Hot Spare Pools: 0 2\n" + lone(4) + "Online\n";
	EXPECT_EQ(fake::console, want);
	EXPECT_EQ(mpt->raid_rescan, 3u);
	EXPECT_EQ(mpt->raid_nonopt_volumes, 0);
	EXPECT_EQ(mpt->raid_disks[0].volume, &mpt->raid_volumes[0]);
	EXPECT_EQ(mpt->raid_disks[2].volume, nullptr);
	// Volumes are targets of the port's bus; disks are reached through
	// the physical-disk bus by their index.
	EXPECT_EQ(mpt_is_raid_volume(mpt, 0), 1);
	EXPECT_EQ(mpt_is_raid_volume(mpt, 2), 0);
	const struct {
		target_id_t target;
		int result;
		target_id_t id;
	} maps[] = {{0, 0, 2}, {1, 0, 3}, {2, 0, 4}, {3, -1, 0}, {5, -1, 0}, {6, -1, 0}, {200, -1, 0}};
	for (const auto &m : maps) {
		union ccb ccb = {};
		ccb.ccb_h.target_id = m.target;
		target_id_t id = 0;
		EXPECT_EQ(mpt_map_physdisk(mpt, &ccb, &id), m.result) << m.target;
		if (m.result == 0) {
			EXPECT_EQ(id, m.id) << m.target;
		}
	}
	fake::console.clear();
	size_t reads = ioc.posted.size();
	ASSERT_EQ(refresh(), 0);
	EXPECT_EQ(fake::console, "");
	EXPECT_EQ(ioc.posted.size(), reads + 2); // pages 3 and 2 only
	ioc.pages[1 << 8 | 2] = ioc_page2(2, 6, {});
	ioc.pages[1 << 8 | 3] = ioc_page3(6, {{2, 0, 0}, {3, 0, 1}});
	mpt->raid_rescan = 0;
	ASSERT_EQ(refresh(), 0);
	EXPECT_EQ(fake::console, vol() + "No longer configured\n" + lone(4) + "No longer configured\n");
	EXPECT_EQ(mpt->raid_volumes[0].flags, 0u);
	EXPECT_EQ(mpt->raid_disks[2].flags, 0u);
	EXPECT_EQ(mpt->raid_rescan, 1u);
	EXPECT_EQ(mpt_is_raid_volume(mpt, 0), 0);
	fake::console.clear();
	ASSERT_EQ(refresh(), 0);
	EXPECT_EQ(fake::console, "");
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// Page reads that fail stop the refresh with their message.
TEST_F(MptRaid, FailedReadsReported)
{
	auto p3 = ioc.pages[1 << 8 | 3];
	ioc.pages.erase(1 << 8 | 3);
	EXPECT_EQ(refresh(), -1);
	EXPECT_TRUE(console_has("mpt_refresh_raid_data: Failed to read IOC Page 3\n"));
	ioc.pages[1 << 8 | 3] = p3;
	ioc.pages.erase(disk_key(1));
	ioc.pages.erase(vol_key(0));
	fake::console.clear();
	EXPECT_EQ(refresh(), 0);
	EXPECT_TRUE(console_has("mpt_refresh_raid_disk: Failed to read RAID Disk Hdr(1)\n"));
	EXPECT_TRUE(console_has("mpt_refresh_raid_vol: Failed to read RAID Vol Hdr(0)\n"));
	ioc.pages.erase(1 << 8 | 2);
	fake::console.clear();
	EXPECT_EQ(refresh(), -1);
	EXPECT_TRUE(console_has("mpt_refresh_raid_data: Failed to read IOC Page 2\n"));
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// The three text tables and the event reasons against a transcription of
// their own.
TEST(MptRaidTexts, TablesMatchTranscription)
{
	std::map<unsigned, std::string> types = {{0, "RAID-0"}, {1, "RAID-1E"}, {2, "RAID-1"}};
	std::map<unsigned, std::string> vstates = {{0, "Optimal"}, {1, "Degraded"}, {2, "Failed"}};
	std::map<unsigned, std::string> dstates = {
	    {0, "Online"},	  {1, "Missing"},	    {2, "Incompatible"},
	    {3, "Failed"},	  {4, "Initializing"},	    {5, "Offline Requested"},
	    {6, "Failed per Host Request"}, {0xFF, "Offline"}};
	auto text = [](const std::map<unsigned, std::string> &m, unsigned v) {
		auto it = m.find(v);
		return it == m.end() ? std::string("Unknown") : it->second;
	};
	for (unsigned v = 0; v < 256; v++) {
		EXPECT_EQ(mpt_vol_type_text(v), text(types, v)) << v;
		EXPECT_EQ(mpt_vol_state_text(v), text(vstates, v)) << v;
		EXPECT_EQ(mpt_disk_state_text(v), text(dstates, v)) << v;
	}
	const char *reasons[] = {"Volume Created", "Volume Deleted", "Volume Settings Changed",
				 "Volume Status Changed", "Volume Physical Disk Membership Changed",
				 "Physical Disk Created", "Physical Disk Deleted",
				 "Physical Disk Settings Changed", "Physical Disk Status Changed",
				 "Domain Validation Required", "SMART Data Received",
				 "Replace Action Started"};
	for (unsigned r = 0; r < 12; r++)
		EXPECT_STREQ(mpt_raid_event_text(r), reasons[r]) << r;
	EXPECT_EQ(mpt_raid_event_text(12), nullptr);
}

namespace {

std::vector<uint8_t> raid_event(uint32_t code, uint8_t vid, uint8_t vbus, uint8_t reason,
				uint8_t num, uint8_t asc = 0, uint8_t ascq = 0)
{
	std::vector<uint8_t> f(MPT_REPLY_SIZE, 0);
	f[2] = 9;
	f[3] = MPI_FUNCTION_EVENT_NOTIFICATION;
	mpt_wr4(f.data(), 0x14, code);
	f[0x1C] = vid;
	f[0x1D] = vbus;
	f[0x1E] = reason;
	f[0x1F] = num;
	f[0x20] = asc;
	f[0x21] = ascq;
	return f;
}

} // namespace

// Events only mark records and count rescans; the texts name the disk,
// the volume or, for neither, the event's own numbers.
TEST_F(MptRaid, EventsMarkAndReport)
{
	ASSERT_EQ(refresh(), 0);
	struct mpt_rvol *v = &mpt->raid_volumes[0];
	struct mpt_rdisk *d1 = &mpt->raid_disks[1];
	const uint32_t announced = RVOL_ACTIVE | RVOL_ANNOUNCED | RVOL_CURRENT | RVOL_REFERENCED;
	struct Row {
		uint8_t vid, reason, num, asc, ascq;
		std::string text;
		int rescans;
		uint32_t vol_flags, disk_flags;
	};
	const uint32_t dflags = RDISK_ACTIVE | RDISK_ANNOUNCED | RDISK_CURRENT | RDISK_REFERENCED;
	std::vector<Row> rows = {
	    {0, 3, 0xFF, 0, 0, vol() + "Volume Status Changed\n", 0, announced & ~RVOL_CURRENT,
	     dflags},
	    // Not current: the thread reports it, not the event.
	    {0, 3, 0xFF, 0, 0, "", 0, announced & ~RVOL_CURRENT, dflags},
	    {0, 2, 0xFF, 0, 0, vol() + "Volume Settings Changed\n", 1,
	     announced & ~(RVOL_CURRENT | RVOL_ANNOUNCED), dflags},
	    {0, 8, 1, 0, 0, member(1) + "Physical Disk Status Changed\n", 1,
	     announced & ~(RVOL_CURRENT | RVOL_ANNOUNCED), dflags & ~RDISK_CURRENT},
	    {9, 0, 0xFF, 0, 0, name + ": Volume(0:9): Volume Created\n", 0, 0, 0},
	    {9, 5, 4, 0, 0, name + ": Volume(0:9:4): Physical Disk Created\n", 1, 0, 0},
	    {9, 12, 0xFF, 0, 0, name + ": Volume(0:9): Unhandled RaidEvent 0xc\n", 0, 0, 0},
	    {0, 10, 1, 0x5D, 0x01,
	     member(1) + "SMART Data Received\n" + member(1) + "ASC 0x5d, ASCQ 0x1)\n", 0, 0, 0},
	    {9, 10, 4, 0x5D, 0x02,
	     name + ": Volume(0:9:4): SMART Data Received\n" + name +
		 ": Volume(0:9:4: ASC 0x5d, ASCQ 0x2)\n",
	     0, 0, 0},
	    {0, 9, 0xFF, 0, 0, vol() + "Domain Validation Required\n", 1, 0, 0},
	};
	for (size_t i = 0; i < rows.size(); i++) {
		const Row &r = rows[i];
		fake::console.clear();
		u_int rescans = mpt->raid_rescan, wakes = mpt->raid_wakeup;
		auto ev = raid_event(0x0B, r.vid, 0, r.reason, r.num, r.asc, r.ascq);
		EXPECT_EQ(mpt_raid_event(mpt, nullptr, ev.data()), 1) << i;
		EXPECT_EQ(fake::console, r.text) << i;
		EXPECT_EQ(mpt->raid_rescan, rescans + r.rescans) << i;
		EXPECT_EQ(mpt->raid_wakeup, wakes + 1) << i;
		if (r.vol_flags != 0) {
			EXPECT_EQ(v->flags, r.vol_flags) << i;
		}
		if (r.disk_flags != 0) {
			EXPECT_EQ(d1->flags, r.disk_flags) << i;
		}
	}
	auto other = raid_event(0x0A, 0, 0, 3, 0xFF);
	EXPECT_EQ(mpt_raid_event(mpt, nullptr, other.data()), 0);
}

// A state change reaches the console at the next refresh: the new state,
// the status bits, the resync rate and the progress the IOC reports.
TEST_F(MptRaid, StateChangesReported)
{
	mpt_raid_sysctl_attach(mpt);
	ASSERT_EQ(refresh(), 0);
	// Nothing resyncs yet: the refresh timer stays off.
	EXPECT_FALSE(callout_pending(&mpt->raid_timer));
	VolPage v;
	v.members = {{1, 0}, {2, 1}};
	v.state = 1;
	v.status = 0x01 | 0x04;
	v.rate = 128;
	ioc.pages[vol_key(0)] = vol_page0(v);
	ioc.pages[disk_key(1)] = disk_page0(3, 0, 1, 0, 0x01, 4);
	uint64_t progress[2] = {1000000, 250000};
	memcpy(ioc.raid_action_data, progress, sizeof progress);
	auto ev = raid_event(0x0B, 0, 0, 3, 0xFF);
	mpt_raid_event(mpt, nullptr, ev.data());
	auto dev_ev = raid_event(0x0B, 0, 0, 8, 1);
	mpt_raid_event(mpt, nullptr, dev_ev.data());
	fake::console.clear();
	ASSERT_EQ(refresh(), 0);
	EXPECT_EQ(fake::console, vol() + "RAID-1 - Degraded\n" + vol() +
				     "Status ( Enabled Re-Syncing )\n" + vol() + "Rate 50.196%\n" +
				     vol() + "250000 of 1000000 blocks remaining\n" + member(1) +
				     "Initializing\n" + member(1) + "Status ( Out-Of-Sync )\n");
	ASSERT_EQ(ioc.raid_actions.size(), 1u);
	EXPECT_EQ(ioc.raid_actions[0].action, 0x01);
	EXPECT_EQ(ioc.raid_actions[0].disk, 0xFF);
	EXPECT_EQ(ioc.raid_actions[0].flags_len, 0x04000000u);
	EXPECT_EQ(mpt->raid_nonopt_volumes, 1);
	EXPECT_EQ(get_int("nonoptimal_volumes"), 1);
	// A resync's report arms the 15-minute refresh.
	EXPECT_TRUE(callout_pending(&mpt->raid_timer));
	// A resyncing volume is read again each time; rate 0 tells priority.
	v.rate = 0;
	v.settings |= 0x0008;
	ioc.pages[vol_key(0)] = vol_page0(v);
	ioc.raid_ioc_status = 0x0004;
	mpt->raid_volumes[0].flags &= ~RVOL_CURRENT;
	fake::console.clear();
	ASSERT_EQ(refresh(), 0);
	EXPECT_TRUE(console_has("mpt_refresh_raid_vol: Progress indicator fetch failed!\n"));
	EXPECT_TRUE(console_has(vol() + "High Priority Re-Sync\n"));
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// Member write cache by setting, write cache and resync state: when an
// action goes out and which bit it flips; On-During-Rebuild changes only
// at the second check that still finds the mismatch.
TEST_F(MptRaid, WriteCacheSettingRows)
{
	ASSERT_EQ(refresh(), 0);
	struct Row {
		int setting;
		bool wce, resync;
		int first, second; // actions at the first and second check
	} rows[] = {
	    {MPT_RAID_MWCE_NC, true, false, 0, 0},	  {MPT_RAID_MWCE_ON, false, false, 1, 0},
	    {MPT_RAID_MWCE_ON, true, false, 0, 0},	  {MPT_RAID_MWCE_OFF, true, true, 1, 0},
	    {MPT_RAID_MWCE_OFF, false, false, 0, 0},	  {MPT_RAID_MWCE_REBUILD_ONLY, true, false, 0, 1},
	    {MPT_RAID_MWCE_REBUILD_ONLY, false, true, 0, 1}, {MPT_RAID_MWCE_REBUILD_ONLY, true, true, 0, 0},
	    {MPT_RAID_MWCE_REBUILD_ONLY, false, false, 0, 0},
	};
	struct mpt_rvol *v = &mpt->raid_volumes[0];
	for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		const Row &r = rows[i];
		mpt->raid_mwce_setting = r.setting;
		v->flags &= ~RVOL_WCE_TOGGLED;
		mpt_wr2(page(), 12, r.wce ? 0x0005 : 0x0004);
		page()[8] = r.resync ? 0x05 : 0x01;
		ioc.raid_actions.clear();
		mpt_verify_mwce(mpt, v);
		EXPECT_EQ((int)ioc.raid_actions.size(), r.first) << i;
		mpt_verify_mwce(mpt, v);
		EXPECT_EQ((int)ioc.raid_actions.size(), r.first + r.second) << i;
		bool changed = r.first + r.second != 0;
		EXPECT_EQ(mpt_rd2(page(), 12), (r.wce != changed ? 0x0005 : 0x0004)) << i;
		for (const auto &a : ioc.raid_actions) {
			EXPECT_EQ(a.action, 0x08) << i;
			EXPECT_EQ(a.data, r.wce ? 0x0004u : 0x0005u) << i;
		}
	}
	// Refused or unanswered: the kept page stays.
	mpt->raid_mwce_setting = MPT_RAID_MWCE_ON;
	mpt_wr2(page(), 12, 0x0004);
	ioc.raid_action_status = 0x0002;
	fake::console.clear();
	mpt_verify_mwce(mpt, v);
	EXPECT_EQ(fake::console, vol() + "Write Cache Enable Failed: 0:0:2\n");
	EXPECT_EQ(mpt_rd2(page(), 12), 0x0004);
	ioc.raid_action_status = 0;
	ioc.raid_silent = true;
	fake::console.clear();
	mpt_verify_mwce(mpt, v);
	EXPECT_TRUE(console_has(vol() + "mpt_verify_mwce: Write Cache Enable Timed-out\n"));
	EXPECT_EQ(mpt_rd2(page(), 12), 0x0004);
	// The timed-out request stays out until its late reply frees it.
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 2);
	ioc.raid_silent = false;
	struct mpt_request *late = nullptr;
	for (int i = 0; i < MPT_MAX_REQUESTS; i++)
		if (mpt->request_pool[i].state & REQ_TIMEDOUT)
			late = &mpt->request_pool[i];
	ASSERT_NE(late, nullptr);
	std::vector<uint8_t> r(40, 0);
	r[3] = 0x15;
	mpt_wr4(r.data(), 8, late->index | raid_handler_id);
	ioc.post_address(r);
	mpt_intr(mpt);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
	// Shutdown turns On-During-Rebuild into Off for every volume.
	mpt->raid_mwce_setting = MPT_RAID_MWCE_REBUILD_ONLY;
	mpt_wr2(page(), 12, 0x0005);
	ioc.raid_actions.clear();
	mpt_raid_shutdown(mpt);
	EXPECT_EQ(mpt->raid_mwce_setting, MPT_RAID_MWCE_OFF);
	ASSERT_EQ(ioc.raid_actions.size(), 1u);
	EXPECT_EQ(mpt_rd2(page(), 12), 0x0004);
}

// The resync rate: set directly when the volume has one, else by the
// high-priority bit from whether the setting is at least 128.
TEST_F(MptRaid, ResyncRateRows)
{
	ASSERT_EQ(refresh(), 0);
	struct Row {
		int setting;
		uint8_t rate;
		uint16_t settings;
		int action; // 0 none
		uint32_t data;
		uint8_t rate_after;
		uint16_t settings_after;
	} rows[] = {
	    {0, 100, 0x0001, 0, 0, 100, 0x0001},
	    {200, 100, 0x0001, 0x13, 200, 200, 0x0001},
	    {200, 200, 0x0001, 0x08, 0x0009, 200, 0x0009},
	    {200, 200, 0x0009, 0, 0, 200, 0x0009},
	    {200, 0, 0x0001, 0x08, 0x0009, 0, 0x0009},
	    {50, 0, 0x0009, 0x08, 0x0001, 0, 0x0001},
	    {127, 0, 0x0001, 0, 0, 0, 0x0001},
	    {128, 0, 0x0001, 0x08, 0x0009, 0, 0x0009},
	};
	struct mpt_rvol *v = &mpt->raid_volumes[0];
	for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		const Row &r = rows[i];
		mpt->raid_resync_rate = r.setting;
		page()[0x26] = r.rate;
		mpt_wr2(page(), 12, r.settings);
		ioc.raid_actions.clear();
		mpt_verify_resync_rate(mpt, v);
		ASSERT_EQ(ioc.raid_actions.size(), r.action != 0 ? 1u : 0u) << i;
		if (r.action != 0) {
			EXPECT_EQ(ioc.raid_actions[0].action, r.action) << i;
			EXPECT_EQ(ioc.raid_actions[0].data, r.data) << i;
		}
		EXPECT_EQ(page()[0x26], r.rate_after) << i;
		EXPECT_EQ(mpt_rd2(page(), 12), r.settings_after) << i;
	}
	mpt->raid_resync_rate = 10;
	page()[0x26] = 100;
	ioc.raid_ioc_status = 0x0001;
	fake::console.clear();
	mpt_verify_resync_rate(mpt, v);
	EXPECT_EQ(fake::console, vol() + "Resync Rate Setting Failed: 0:1:0\n");
	EXPECT_EQ(page()[0x26], 100);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// The settings through dev.mpt.N: values outside their ranges are EINVAL
// and change nothing; accepted ones are applied to every active volume.
TEST_F(MptRaid, SysctlRanges)
{
	mpt_raid_sysctl_attach(mpt);
	ASSERT_EQ(refresh(), 0);
	struct Row {
		const char *leaf;
		int value, error;
	} rows[] = {
	    {"vol_queue_depth", 0, EINVAL},   {"vol_queue_depth", 256, EINVAL},
	    {"vol_queue_depth", -1, EINVAL},  {"vol_queue_depth", 1, 0},
	    {"vol_queue_depth", 255, 0},      {"vol_resync_rate", 256, EINVAL},
	    {"vol_resync_rate", -1, EINVAL},  {"vol_resync_rate", 0, 0},
	    {"vol_resync_rate", 255, 0},      {"vol_resync_rate", 1, 0},
	};
	for (const auto &r : rows) {
		int before = get_int(r.leaf);
		EXPECT_EQ(set_int(r.leaf, r.value), r.error) << r.leaf << " " << r.value;
		EXPECT_EQ(get_int(r.leaf), r.error == 0 ? r.value : before) << r.leaf << " " << r.value;
	}
	EXPECT_EQ(mpt->raid_queue_depth, 255);
	// No CAM bus here: the depth cannot reach the volume's path.
	EXPECT_TRUE(console_has(vol() + "Unable to allocate path!\n"));
	// A depth written while the thread's refresh has asked for a rescan
	// of the member disks' bus leaves that rescan to be done.
	mpt->raid_rescan = 2;
	EXPECT_EQ(set_int("vol_queue_depth", 64), 0);
	EXPECT_EQ(mpt->raid_queue_depth, 64);
	EXPECT_EQ(mpt->raid_rescan, 2u);
	EXPECT_NE(set_int("nonoptimal_volumes", 3), 0);
	// A resync rate goes to the volume (rate 0 there: the priority bit).
	page()[0x26] = 40;
	ioc.raid_actions.clear();
	EXPECT_EQ(set_int("vol_resync_rate", 90), 0);
	ASSERT_EQ(ioc.raid_actions.size(), 1u);
	EXPECT_EQ(ioc.raid_actions[0].action, 0x13);
	EXPECT_EQ(ioc.raid_actions[0].data, 90u);
	EXPECT_EQ(page()[0x26], 90);
	// Write-cache names; a name of 20 bytes or more is refused.
	const struct {
		const char *text;
		int error;
		const char *after;
	} names[] = {{"Bogus", EINVAL, "NC"},
		     {"On-During-Rebuild-XX", EINVAL, "NC"},
		     {"", EINVAL, "NC"},
		     {"Off", 0, "Off"},
		     {"On", 0, "On"},
		     {"NC", 0, "NC"}};
	for (const auto &n : names) {
		EXPECT_EQ(set("vol_member_wce", n.text, strlen(n.text)), n.error) << n.text;
		EXPECT_EQ(get_str("vol_member_wce"), n.after) << n.text;
	}
	// From NC to On-During-Rebuild the first time, a resyncing volume
	// with write cache on is warned about.
	mpt->raid_mwce_chosen = 0;
	mpt->raid_mwce_setting = MPT_RAID_MWCE_NC;
	page()[8] = 0x05;
	mpt_wr2(page(), 12, 0x0001);
	fake::console.clear();
	EXPECT_EQ(set("vol_member_wce", "On-During-Rebuild", 17), 0);
	EXPECT_TRUE(console_has(vol() + "WARNING - Unsafe shutdown detected.  Suggest full resync.\n"));
	EXPECT_TRUE(mpt->raid_mwce_chosen);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// Numbers the IOC gives that lie outside the tables are ignored, each
// with one message, and the rest is still used.
TEST_F(MptRaid, OutOfRangeNumbersIgnored)
{
	ioc.pages[1 << 8 | 2] = ioc_page2(2, 6, {{0, 0, 0}, {7, 0, 5}, {8, 0, 2}});
	ioc.pages[1 << 8 | 3] = ioc_page3(6, {{2, 0, 0}, {9, 0, 6}, {3, 0, 1}, {10, 0, 200}});
	VolPage v;
	v.members = {{1, 0}, {2, 255}};
	ioc.pages[vol_key(0)] = vol_page0(v);
	ASSERT_EQ(mpt_read_config_info_ioc(mpt), 0);
	fake::console.clear();
	ASSERT_EQ(refresh(), 0);
	const char *messages[] = {
	    "IOC Page 3: PhysDiskNum 6 not below MaxPhysDisks 6, ignored\n",
	    "IOC Page 3: PhysDiskNum 200 not below MaxPhysDisks 6, ignored\n",
	    "IOC Page 2: VolumePageNumber 5 not below MaxVolumes 2, ignored\n",
	    "IOC Page 2: VolumePageNumber 2 not below MaxVolumes 2, ignored\n",
	    "RAID Vol Page: PhysDiskNum 255 not below MaxPhysDisks 6, ignored\n",
	};
	for (const char *m : messages)
		EXPECT_TRUE(console_has(name + ": " + m)) << m;
	EXPECT_TRUE(mpt->raid_disks[0].flags & RDISK_ACTIVE);
	EXPECT_TRUE(mpt->raid_disks[1].flags & RDISK_ACTIVE);
	EXPECT_TRUE(mpt->raid_volumes[0].flags & RVOL_ACTIVE);
	EXPECT_FALSE(mpt->raid_volumes[1].flags & RVOL_ACTIVE);
	fake::console.clear();
	auto ev = raid_event(0x0B, 0, 0, 8, 77);
	EXPECT_EQ(mpt_raid_event(mpt, nullptr, ev.data()), 1);
	EXPECT_EQ(fake::console, name + ": RAID event: PhysDiskNum 77 not below MaxPhysDisks 6, ignored\n" +
				     vol() + "Physical Disk Status Changed\n");
	// Counts larger than the pages hold are cut at the page.
	ioc.pages[1 << 8 | 3][4] = 250;
	ioc.pages[1 << 8 | 2][8] = 250;
	v.members.clear();
	auto p = vol_page0(v);
	p[0x24] = 250;
	ioc.pages[vol_key(0)] = p;
	mpt->raid_volumes[0].flags &= ~RVOL_CURRENT;
	EXPECT_EQ(refresh(), 0);
}

// The thread: it sleeps until woken, refreshes, lets the physical-disk
// bus frozen at attach go once after the first refresh that succeeds,
// asks for the rescans it was given and stops when told.
TEST_F(MptRaid, ThreadReleasesTheBusOnceAndRescans)
{
	struct cam_devq *devq = cam_simq_alloc(4);
	ASSERT_NE(devq, nullptr);
	mpt->phydisk_sim = cam_sim_alloc([](struct cam_sim *, union ccb *) {},
					 [](struct cam_sim *) {}, "mpt", mpt, 0, 1, 4, devq);
	ASSERT_NE(mpt->phydisk_sim, nullptr);
	// A bus CAM does not know, whatever other cases left registered.
	cam_sim_set_path(mpt->phydisk_sim, 0x7777);
	EXPECT_EQ(mpt_spawn_raid_thread(mpt), 0); // kthread_create: no thread here
	EXPECT_EQ(devq->send_queue.qfrozen_cnt, 1u);
	auto p3 = ioc.pages[1 << 8 | 3];
	ioc.pages.erase(1 << 8 | 3);
	mpt->raid_wakeup = 0;
	fake::KThread *k = fake::spawn("mpt_raid0", 100, [&] { mpt_raid_thread_loop(mpt); });
	mpt->raid_thread = reinterpret_cast<struct proc *>(k);
	// The test stands in for the interrupt and the clock, running the
	// thread until it sleeps each time.
	auto pump = [&](int rounds) {
		for (int i = 0; i < rounds; i++) {
			fake::run();
			mpt_intr(mpt);
			fake::tick();
		}
	};
	pump(3);
	EXPECT_EQ(devq->send_queue.qfrozen_cnt, 1u);
	mpt_raid_wakeup(mpt);
	pump(20);
	EXPECT_TRUE(console_has("Failed to read IOC Page 3"));
	EXPECT_EQ(devq->send_queue.qfrozen_cnt, 1u);
	ioc.pages[1 << 8 | 3] = p3;
	fake::console.clear();
	mpt_raid_wakeup(mpt);
	pump(40);
	EXPECT_EQ(devq->send_queue.qfrozen_cnt, 0u);
	EXPECT_TRUE(console_has(vol() + "RAID-1 - Optimal\n"));
	// The bus was never registered: the rescan says it cannot be done.
	EXPECT_TRUE(console_has(name + ": Unable to rescan RAID Bus!\n"));
	EXPECT_EQ(mpt->raid_rescan, 0u);
	xpt_freeze_simq(mpt->phydisk_sim, 1);
	auto ev = raid_event(0x0B, 0, 0, 3, 0xFF);
	mpt_raid_event(mpt, nullptr, ev.data());
	pump(40);
	EXPECT_EQ(devq->send_queue.qfrozen_cnt, 1u); // released once only
	// An event for a member's settings asks for a rescan again.
	fake::console.clear();
	ev = raid_event(0x0B, 0, 0, 7, 1);
	mpt_raid_event(mpt, nullptr, ev.data());
	pump(40);
	EXPECT_TRUE(console_has("Unable to rescan RAID Bus!\n"));
	mpt_terminate_raid_thread(mpt);
	EXPECT_TRUE(fake::done(k));
	EXPECT_EQ(mpt->raid_thread, nullptr);
	cam_sim_free(mpt->phydisk_sim, 1);
	mpt->phydisk_sim = nullptr;
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// On a parallel SCSI port with a physical-disk bus, transfer settings for
// a volume's target on the main bus are left to the IOC.
TEST_F(MptIoc, SpiTransferSettingsSkipVolumes)
{
	ioc.port_type = MPI_PORTTYPE_SCSI;
	Running::up(this, mpt, ioc);
	spi_pages(ioc, 0x00800007, 0, 0);
	ASSERT_EQ(mpt_cam_enable(mpt), 0);
	ioc.pages[1 << 8 | 2] = ioc_page2(2, 6, {{3, 0, 0}});
	ioc.pages[1 << 8 | 3] = ioc_page3(6, {});
	ASSERT_EQ(mpt_read_config_info_ioc(mpt), 0);
	static struct cam_sim physdisk;
	const struct {
		bool bus;
		target_id_t target;
		int writes;
	} rows[] = {{true, 3, 0}, {true, 4, 1}, {false, 3, 1}};
	for (const auto &r : rows) {
		mpt->phydisk_sim = r.bus ? &physdisk : nullptr;
		union ccb ccb;
		memset(&ccb, 0, sizeof(ccb));
		ccb.ccb_h.target_id = r.target;
		ccb.cts.valid = CCB_TRANS_BUS_WIDTH_VALID;
		ccb.cts.bus_width = 1;
		ioc.cfg_writes.clear();
		mpt_set_transfer(mpt, &ccb);
		EXPECT_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP) << r.target;
		EXPECT_EQ(writes_of(ioc, key(4, 1, r.target)), r.writes) << r.bus << r.target;
	}
	mpt->phydisk_sim = nullptr;
}

// The settings are checked again at every state report: a volume whose
// page comes back without the change (the IOC lost or refused it) gets
// the action once more; one that kept it gets none.
TEST_F(MptRaid, SettingsReissuedAfterRefresh)
{
	ASSERT_EQ(refresh(), 0);
	// The IOC applies settings changes to the page it hands out.
	bool apply = true;
	ioc.on_raid_action = [&](const Ioc::RaidAction &a) {
		auto &p = ioc.pages[vol_key(0)];
		if (!apply)
			return;
		if (a.action == 0x08)
			mpt_wr2(p.data(), 12, (uint16_t)a.data);
		if (a.action == 0x13)
			p[0x26] = (uint8_t)a.data;
	};
	ASSERT_EQ(mpt_raid_set_vol_mwce(mpt, MPT_RAID_MWCE_OFF), 0);
	ASSERT_EQ(ioc.raid_actions.size(), 1u);
	EXPECT_EQ(mpt_rd2(ioc.pages[vol_key(0)].data(), 12), 0x0000);
	auto status = raid_event(0x0B, 0, 0, 3, 0xFF);
	const struct {
		bool ioc_keeps; // the page the IOC hands out still has the change
		size_t actions;
	} rows[] = {{true, 0}, {false, 1}, {true, 0}};
	for (const auto &r : rows) {
		if (!r.ioc_keeps)
			mpt_wr2(ioc.pages[vol_key(0)].data(), 12, 0x0001);
		ioc.raid_actions.clear();
		mpt_raid_event(mpt, nullptr, status.data());
		ASSERT_EQ(refresh(), 0);
		EXPECT_EQ(ioc.raid_actions.size(), r.actions) << r.ioc_keeps;
		EXPECT_EQ(mpt_rd2(page(), 12), 0x0000) << r.ioc_keeps;
	}
	// A resync rate the IOC does not take is asked for at each report of
	// the resyncing volume.
	VolPage v;
	v.members = {{1, 0}, {2, 1}};
	v.settings = 0;
	v.status = 0x05;
	v.rate = 100;
	ioc.pages[vol_key(0)] = vol_page0(v);
	apply = false;
	mpt->raid_resync_rate = 200;
	for (int pass = 0; pass < 2; pass++) {
		ioc.raid_actions.clear();
		mpt_raid_event(mpt, nullptr, status.data());
		ASSERT_EQ(refresh(), 0);
		size_t rate_actions = 0;
		for (const auto &a : ioc.raid_actions)
			rate_actions += a.action == 0x13 && a.data == 200;
		EXPECT_EQ(rate_actions, 1u) << pass;
	}
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// RAID action replies: the result kept behind the request, the two
// physical I/O actions named, a request nobody waits for freed; a reply
// without a request or for a request never sent changes nothing.
TEST_F(MptRaid, ReplyHandlerKeepsTheResult)
{
	const struct {
		uint8_t action;
		const char *text;
	} rows[] = {{0x06, "QUIESCE PHYSIO DONE\n"}, {0x07, "ENABLY PHYSIO DONE\n"}, {0x01, ""}};
	for (const auto &r : rows) {
		struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
		ASSERT_NE(req, nullptr);
		uint8_t *f = static_cast<uint8_t *>(req->req_vbuf);
		memset(f, 0, 64);
		f[0] = r.action;
		f[3] = 0x15;
		req->state |= REQ_QUEUED | REQ_NEED_WAKEUP;
		TAILQ_INSERT_HEAD(&mpt->request_pending_list, req, links);
		uint8_t reply[64] = {};
		reply[3] = 0x15;
		mpt_wr2(reply, 12, 0x1234);
		mpt_wr2(reply, 14, 0x0004);
		for (int i = 0; i < 16; i++)
			reply[24 + i] = (uint8_t)(0xA0 + i);
		fake::console.clear();
		EXPECT_EQ(mpt_raid_reply_handler(mpt, req, 0, reply), 1);
		EXPECT_EQ(fake::console, *r.text == 0 ? std::string() : name + ": " + r.text);
		EXPECT_EQ(req->ioc_status, 0x0004);
		EXPECT_EQ(mpt_rd2(f, 48), 0x1234);
		for (int i = 0; i < 16; i++)
			EXPECT_EQ(f[32 + i], 0xA0 + i);
		EXPECT_EQ(req->state & (REQ_DONE | REQ_QUEUED), REQ_DONE);
		EXPECT_FALSE(mpt_req_on_list(&mpt->request_pending_list, req));
		// Someone waited: the request is theirs to free.
		mpt_free_request(mpt, req);
	}
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	ASSERT_NE(req, nullptr);
	int before = free_count();
	EXPECT_EQ(mpt_raid_reply_handler(mpt, req, 0, nullptr), 1); // never sent
	EXPECT_EQ(req->state, REQ_ALLOCATED);
	req->state |= REQ_QUEUED;
	TAILQ_INSERT_HEAD(&mpt->request_pending_list, req, links);
	EXPECT_EQ(mpt_raid_reply_handler(mpt, req, 0, nullptr), 1);
	EXPECT_EQ(free_count(), before + 1); // nobody waited: freed
	EXPECT_EQ(mpt_raid_reply_handler(mpt, nullptr, 0, nullptr), 1);
}

namespace {

// The FCP response as the initiator reads it: big-endian dwords from the
// third on; the sense bytes come out of it reversed within each dword.
struct FcpRsp {
	uint32_t flags_status, resid, sense_len;
	uint8_t sense[32];
};
FcpRsp fcp_rsp(const uint8_t *p)
{
	auto be = [p](unsigned o) {
		return (uint32_t)p[o] << 24 | (uint32_t)p[o + 1] << 16 | (uint32_t)p[o + 2] << 8 |
		       p[o + 3];
	};
	FcpRsp r;
	r.flags_status = be(8);
	r.resid = be(12);
	r.sense_len = be(16);
	for (unsigned i = 0; i < 32; i++)
		r.sense[i] = p[32 + (i & ~3u) + 3 - (i & 3)];
	return r;
}

// Fixed-format sense of the key and codes given.
std::vector<uint8_t> sense_of(uint8_t key, uint8_t asc, uint8_t ascq)
{
	std::vector<uint8_t> v(32, 0);
	v[0] = 0xF0;
	v[2] = key;
	v[7] = 8;
	v[12] = asc;
	v[13] = ascq;
	return v;
}

} // namespace

// Commands to a LUN nobody serves, answered by the driver: INQUIRY gets the
// no-device data (no more than the initiator takes), REQUEST SENSE its
// sense, anything else CHECK CONDITION with the sense in FCP form; each
// local answer moves its data, then sends good status, then the buffer
// goes back to the IOC.
TEST_F(MptTgt, UnmanagedLunAnswers)
{
	ASSERT_EQ(mpt_add_target_commands(mpt), 16);
	const std::vector<uint8_t> no_device = {0x7F, 0x00, 0x04, 0x12, 0x00, 0x00, 0x00, 0x00};
	const std::vector<uint8_t> no_sense = sense_of(0, 0, 0);
	struct Row {
		const char *name;
		std::vector<uint8_t> cdb;
		uint32_t dl;
		std::vector<uint8_t> data; // locally answered, else empty
		uint8_t status;
		std::vector<uint8_t> sense;
		const char *msg;
	} rows[] = {
	    {"inquiry", {0x12, 0, 0, 0, 255, 0}, 255, no_device, 0, {}, "local inquiry\n"},
	    {"short inquiry", {0x12, 0, 0, 0, 4, 0}, 4,
	     std::vector<uint8_t>(no_device.begin(), no_device.begin() + 4), 0, {}, "local inquiry\n"},
	    {"vpd inquiry", {0x12, 1, 0x80, 0, 255, 0}, 255, {}, 2, sense_of(5, 0x26, 1), nullptr},
	    {"report luns", {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256, {}, 2, sense_of(5, 0x26, 0),
	     nullptr},
	    {"request sense", {0x03, 0, 0, 0, 32, 0}, 32, no_sense, 0, {}, "local request sense\n"},
	    {"read", {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, {}, 2, sense_of(5, 0x25, 0), nullptr},
	    {"inquiry of nothing", {0x12, 0, 0, 0, 0, 0}, 0, {}, 0, {}, "local inquiry\n"},
	};
	uint32_t ioindex = 0;
	int base = free_count();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		ioc.tgt_msgs.clear();
		ioc.answer_tgt = false;
		size_t posts = ioc.tgt_posts.size();
		fake::console.clear();
		command(ioindex, fcp(5, row.cdb, row.dl), 0x33);
		char cmdmsg[64];
		snprintf(cmdmsg, sizeof(cmdmsg), "CMD 0x%x to unmanaged lun 5\n", row.cdb[0]);
		EXPECT_TRUE(console_has(cmdmsg)) << fake::console;
		if (row.msg != nullptr) {
			EXPECT_TRUE(console_has(row.msg));
		}
		ASSERT_EQ(ioc.tgt_msgs.size(), 1u);
		const uint8_t *f = ioc.tgt_msgs[0].data();
		uint32_t rword = 0x20000000u | 0x33u << 14 | ioindex; // the descriptor itself
		EXPECT_EQ(mpt_rd4(f, 12), rword);
		EXPECT_EQ(f[17], 5); // LUN
		if (!row.data.empty()) {
			EXPECT_EQ(f[3], 0x0B);
			EXPECT_EQ(f[1], 0x01); // to the initiator
			EXPECT_EQ(mpt_rd4(f, 24), 0u);
			EXPECT_EQ(mpt_rd4(f, 28), row.data.size());
			EXPECT_EQ(mpt_rd4(f, 32), 0xD5000000u | (uint32_t)row.data.size());
			uint32_t addr = mpt_rd4(f, 36);
			EXPECT_EQ((addr - REQ_PHYS) % MPT_REQUEST_AREA, frame);
			EXPECT_EQ(memcmp(f + frame, row.data.data(), row.data.size()), 0);
			EXPECT_TRUE(tgt(ioindex)->local_nxfers & 1);
			EXPECT_EQ(tgt(ioindex)->state, (uint32_t)TGT_STATE_MOVING_DATA);
			ioc.tgt_msgs.clear();
			context(ioindex, 0x33); // the data went out: good status next
			ASSERT_EQ(ioc.tgt_msgs.size(), 1u);
			f = ioc.tgt_msgs[0].data();
		}
		EXPECT_EQ(f[3], 0x0C);
		EXPECT_EQ(mpt_rd4(f, 12), rword);
		EXPECT_EQ(mpt_rd4(f, 24), 0xD5000040u);
		EXPECT_EQ((mpt_rd4(f, 28) - REQ_PHYS) % MPT_REQUEST_AREA, frame);
		FcpRsp r = fcp_rsp(f + frame);
		if (row.status == 2) {
			// Nothing moved: the whole length is the residual.
			EXPECT_EQ(r.flags_status, 0x202u | (row.dl ? 0x800u : 0));
			EXPECT_EQ(r.resid, row.dl);
			EXPECT_EQ(r.sense_len, 32u);
			EXPECT_EQ(memcmp(r.sense, row.sense.data(), 32), 0);
		} else {
			EXPECT_EQ(r.flags_status, 0u);
			EXPECT_EQ(r.resid, 0u);
		}
		EXPECT_EQ(tgt(ioindex)->state, (uint32_t)TGT_STATE_SENDING_STATUS);
		context(ioindex, 0x33); // status out: the buffer goes back
		ASSERT_EQ(ioc.tgt_posts.size(), posts + 1);
		EXPECT_EQ(mpt_rd2(ioc.req_frame(ioc.tgt_posts.back()), 12), ioindex);
		EXPECT_EQ(tgt(ioindex)->state, (uint32_t)TGT_STATE_LOADING);
		EXPECT_EQ(free_count(), base); // every request used went back
		ioindex++;
	}
	EXPECT_TRUE(tgt_done.empty()); // no CAM request was involved
}

// Frames leaving fewer than 64 bytes of the request's area would have the
// IOC write commands and the driver build responses past it, and frames
// under 64 bytes put a command's state before its request: no buffers.
TEST_F(MptTgt, FramesTooLargeOrSmallForCommandBuffers)
{
	const struct {
		uint16_t words;
		int posted;
	} rows[] = {{112, 16}, {113, 0}, {120, 0}, {4, 0}, {15, 0}, {16, 16}};
	for (const auto &row : rows) {
		if (mpt->tgt_cmd_ptrs != nullptr) {
			for (int i = 0; i < mpt->tgt_cmds_allocated; i++) {
				struct mpt_request *r = mpt->tgt_cmd_ptrs[i];
				TAILQ_REMOVE(&mpt->request_pending_list, r, links);
				r->state = REQ_ALLOCATED;
				mpt_free_request(mpt, r);
			}
			free(mpt->tgt_cmd_ptrs, M_DEVBUF);
			mpt->tgt_cmd_ptrs = nullptr;
			mpt->tgt_cmds_allocated = 0;
		}
		mpt->request_frame_size = row.words;
		fake::console.clear();
		EXPECT_EQ(mpt_add_target_commands(mpt), row.posted) << row.words;
		EXPECT_EQ(mpt->tgt_cmd_ptrs != nullptr, row.posted != 0);
		if (row.posted == 0) {
			EXPECT_TRUE(console_has("cannot hold target commands\n")) << fake::console;
		}
	}
}

// A command for an enabled LUN goes to the first accept-target-I/O CCB
// queued for it: CDB of the opcode group's length, LUN, initiator, CAM's
// tag leading back to the buffer, the FCP task attribute as tag action.
// With none left the initiator hears task set full (busy while target
// mode is off but a wildcard listens).
TEST_F(MptTgt, AtioHandOff)
{
	ASSERT_EQ(mpt_add_target_commands(mpt), 16);
	EXPECT_EQ(enable(0, 3), (uint32_t)CAM_REQ_CMP);
	const struct {
		uint8_t opcode, len, attr, tag_action;
	} rows[] = {{0x08, 6, 0, 0x20},  {0x28, 10, 1, 0x21}, {0x5A, 10, 2, 0x22},
		    {0x88, 16, 4, 0x20}, {0xA8, 12, 0, 0x20}, {0xC1, 16, 0, 0x20},
		    {0xE2, 16, 0, 0x20}, {0x7F, 16, 0, 0x20}};
	std::vector<union ccb *> atios;
	for (size_t i = 0; i < std::size(rows); i++) {
		atios.push_back(action(XPT_TARGET_ACCEPT, 3));
		atios.back()->atio.sense_len = 9; // stale from an earlier use
		EXPECT_EQ(atios.back()->ccb_h.status, (uint32_t)CAM_REQ_INPROG | CAM_SIM_QUEUED);
		EXPECT_EQ(atios.back()->ccb_h.sim_priv[1].ptr, mpt);
	}
	EXPECT_TRUE(tgt_done.empty());
	for (size_t i = 0; i < std::size(rows); i++) {
		const auto &row = rows[i];
		SCOPED_TRACE(i);
		std::vector<uint8_t> cdb(16);
		for (size_t k = 0; k < 16; k++)
			cdb[k] = (uint8_t)(k == 0 ? row.opcode : 0x40 + k);
		tgt_done.clear();
		uint32_t ioindex = 2 + (uint32_t)i;
		command(ioindex, fcp(3, cdb, 4096, row.attr), 0x2A);
		ASSERT_EQ(tgt_done.size(), 1u);
		union ccb *c = tgt_done[0];
		EXPECT_EQ(c, atios[i]); // in the order queued
		EXPECT_EQ(c->ccb_h.status, (uint32_t)CAM_CDB_RECVD);
		EXPECT_EQ(c->ccb_h.target_lun, 3u);
		EXPECT_EQ(c->ccb_h.sim_priv[0].ptr, mpt);
		EXPECT_EQ(c->ccb_h.flags, (uint32_t)CAM_TAG_ACTION_VALID);
		EXPECT_EQ(c->atio.tag_action, row.tag_action);
		EXPECT_EQ(c->atio.init_id, 0x2Au);
		EXPECT_EQ(c->atio.sense_len, 0);
		ASSERT_EQ(c->atio.cdb_len, row.len);
		EXPECT_EQ(memcmp(c->atio.cdb_io.cdb_bytes, cdb.data(), row.len), 0);
		EXPECT_EQ(c->atio.tag_id >> 18, ioindex);
		EXPECT_EQ(c->atio.tag_id & 0xFFF, mpt->tgt_cmd_ptrs[ioindex]->index);
		EXPECT_EQ(tgt(ioindex)->tag_id, c->atio.tag_id);
		EXPECT_EQ(tgt(ioindex)->state, (uint32_t)TGT_STATE_IN_CAM);
		EXPECT_EQ(tgt(ioindex)->resid, 4096u);
		EXPECT_EQ(tgt(ioindex)->reply_desc, 0x20000000u | 0x2Au << 14 | ioindex);
	}
	// None queued: task set full while target mode is on.
	ioc.answer_tgt = false;
	fake::console.clear();
	command(12, fcp(3, {0x28}, 512));
	EXPECT_TRUE(console_has("no ATIOs for lun 3- sending back QUEUE FULL\n")) << fake::console;
	ASSERT_EQ(ioc.tgt_msgs.size(), 1u);
	EXPECT_EQ(fcp_rsp(last_msg().data() + frame).flags_status, 0x28u | 0x800);
	context(12);
	// Off, with a wildcard listener: busy.
	mpt->tgt_enabled = 0;
	mpt->tgt_wildcard = 1;
	fake::console.clear();
	command(13, fcp(6, {0x28}, 0));
	EXPECT_TRUE(console_has("no ATIOs for lun 6- sending back BUSY\n")) << fake::console;
	EXPECT_EQ(fcp_rsp(last_msg().data() + frame).flags_status, 0x08u);
	context(13);
	// A LUN form this port cannot read is nobody's, the wildcard's neither.
	std::vector<uint8_t> odd = fcp(0, {0x28}, 0);
	odd[0] = 0x80;
	fake::console.clear();
	command(14, odd);
	EXPECT_TRUE(console_has("cannot handle this type lun\n")) << fake::console;
	EXPECT_TRUE(console_has("CMD 0x28 to unmanaged lun 65535\n"));
	EXPECT_EQ(fcp_rsp(last_msg().data() + frame).flags_status, 0x202u);
	context(14);
	mpt->tgt_wildcard = 0;

	// A buffer used before starts its next command with nothing moved and
	// nobody answering locally; at verbosity 6 the hand-off is traced
	// with every CDB byte.
	mpt->tgt_enabled = 1;
	ioc.answer_tgt = true;
	union ccb *last = action(XPT_TARGET_ACCEPT, 3);
	tgt(15)->bytes_xfered = 999;
	tgt(15)->local_nxfers = 5;
	mpt->verbose = MPT_PRT_DEBUG;
	fake::console.clear();
	tgt_done.clear();
	command(15, fcp(3, {0x08, 0x01, 0x02, 0x0a, 0x04, 0x05}, 512, 0, 0, 0x4321));
	mpt->verbose = MPT_PRT_WARN;
	ASSERT_EQ(tgt_done.size(), 1u);
	EXPECT_EQ(tgt_done[0], last);
	EXPECT_EQ(tgt(15)->bytes_xfered, 0u);
	EXPECT_EQ(tgt(15)->local_nxfers, 0u);
	EXPECT_TRUE(console_has(" for lun 3 CDB=<08 01 02 0a 04 05> itag 4321 tag ")) << fake::console;
	EXPECT_TRUE(console_has(" dl=512\n")) << fake::console;
}

// Continue target I/O: a Target Assist per request with the physical
// scatter/gather list, the offset so far and no more than the command
// still expects; the data's completion completes the CCB, and with the
// send-status flag the status follows (no residual once all moved).
TEST_F(MptTgt, ContinueIoMovesDataThenStatus)
{
	ASSERT_EQ(mpt_add_target_commands(mpt), 16);
	EXPECT_EQ(enable(0, 2), (uint32_t)CAM_REQ_CMP);
	union ccb *atio = action(XPT_TARGET_ACCEPT, 2);
	command(7, fcp(2, {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 1000), 0x11);
	ASSERT_TRUE(was_done(atio));
	uint32_t tag = atio->atio.tag_id;
	int base = free_count();

	bus_dma_segment_t segs[3] = {{0x10000, 100}, {0x20000, 200}, {0x30000, 300}};
	union ccb *c1 = new_ccb(XPT_TARGET_CONTINUE, 2);
	c1->ccb_h.flags = CAM_DIR_IN | CAM_SCATTER_VALID | CAM_SG_LIST_PHYS;
	c1->csio.tag_id = tag;
	c1->csio.data_ptr = reinterpret_cast<uint8_t *>(segs);
	c1->csio.sglist_cnt = 3;
	c1->csio.dxfer_len = 600;
	ioc.answer_tgt = false;
	mpt_action(mpt->sim, c1);
	ASSERT_EQ(ioc.tgt_msgs.size(), 1u);
	const uint8_t *f = last_msg().data();
	EXPECT_EQ(f[3], 0x0B);
	EXPECT_EQ(f[1], 0x01);
	EXPECT_EQ(mpt_rd4(f, 12), 0x20000000u | 0x11u << 14 | 7);
	EXPECT_EQ(f[17], 2);
	EXPECT_EQ(mpt_rd4(f, 24), 0u);
	EXPECT_EQ(mpt_rd4(f, 28), 600u);
	const uint32_t sge[3][2] = {{0x14000000u | 100, 0x10000},
				    {0x14000000u | 200, 0x20000},
				    {0xD5000000u | 300, 0x30000}};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(mpt_rd4(f, 32 + 8 * i), sge[i][0]) << i;
		EXPECT_EQ(mpt_rd4(f, 36 + 8 * i), sge[i][1]) << i;
	}
	EXPECT_EQ(f[2], 0); // no chain
	EXPECT_EQ(c1->ccb_h.status, (uint32_t)CAM_SIM_QUEUED);
	EXPECT_EQ(tgt(7)->state, (uint32_t)TGT_STATE_MOVING_DATA);
	EXPECT_EQ(tgt(7)->resid, 400u);
	EXPECT_EQ(tgt(7)->bytes_xfered, 600u);
	context(7, 0x11);
	ASSERT_TRUE(was_done(c1));
	EXPECT_EQ(c1->ccb_h.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(tgt(7)->state, (uint32_t)TGT_STATE_IN_CAM);
	EXPECT_EQ(tgt(7)->local_nxfers >> 1, 1u);
	EXPECT_EQ(tgt(7)->req, nullptr);
	EXPECT_EQ(free_count(), base);

	// More than is left, with status: 400 bytes at offset 600, then
	// status with no residual.
	union ccb *c2 = new_ccb(XPT_TARGET_CONTINUE, 2);
	c2->ccb_h.flags = CAM_DIR_IN | CAM_DATA_PHYS | CAM_SEND_STATUS;
	c2->csio.tag_id = tag;
	c2->csio.data_ptr = reinterpret_cast<uint8_t *>((uintptr_t)0x40000);
	c2->csio.dxfer_len = 500;
	mpt_action(mpt->sim, c2);
	f = last_msg().data();
	EXPECT_EQ(mpt_rd4(f, 24), 600u);
	EXPECT_EQ(mpt_rd4(f, 28), 400u);
	EXPECT_EQ(mpt_rd4(f, 32), 0xD5000000u | 500);
	EXPECT_EQ(tgt(7)->resid, 0u);
	context(7, 0x11);
	EXPECT_FALSE(was_done(c2));
	ASSERT_EQ(ioc.tgt_msgs.size(), 3u);
	f = last_msg().data();
	EXPECT_EQ(f[3], 0x0C);
	FcpRsp r = fcp_rsp(f + frame);
	EXPECT_EQ(r.flags_status, 0u);
	EXPECT_EQ(r.resid, 0u);
	EXPECT_EQ(tgt(7)->state, (uint32_t)TGT_STATE_SENDING_STATUS);
	EXPECT_EQ(tgt(7)->ccb, c2);
	// The status's CAM request times out after 60 seconds.
	ASSERT_NE(c2->ccb_h.timeout_ch.callout, nullptr);
	EXPECT_EQ(c2->ccb_h.timeout_ch.callout->c_time - ticks, 60 * hz);
	size_t posts = ioc.tgt_posts.size();
	context(7, 0x11);
	ASSERT_TRUE(was_done(c2));
	EXPECT_EQ(c2->ccb_h.status, (uint32_t)CAM_REQ_CMP);
	ASSERT_EQ(ioc.tgt_posts.size(), posts + 1);
	EXPECT_EQ(mpt_rd2(ioc.req_frame(ioc.tgt_posts.back()), 12), 7);
	EXPECT_EQ(free_count(), base);
	// The command has gone: its tag names nothing now.
	union ccb *c3 = new_ccb(XPT_TARGET_CONTINUE, 2);
	c3->ccb_h.flags = CAM_DIR_NONE | CAM_SEND_STATUS;
	c3->csio.tag_id = tag;
	fake::console.clear();
	mpt_action(mpt->sim, c3);
	pump();
	EXPECT_TRUE(was_done(c3));
	EXPECT_EQ(c3->ccb_h.status, (uint32_t)CAM_REQ_CMP_ERR);
	EXPECT_TRUE(console_has("had bad request starting I/O\n")) << fake::console;
}

// Status without data: CHECK CONDITION with the CCB's sense (up to 32
// bytes, zeros after) in the FCP response, byte-reversed by dword; without
// sense 32 zero bytes and a message. The CCB completes with sense-sent.
TEST_F(MptTgt, StatusWithSenseInFcpForm)
{
	ASSERT_EQ(mpt_add_target_commands(mpt), 16);
	EXPECT_EQ(enable(0, 1), (uint32_t)CAM_REQ_CMP);
	const std::vector<uint8_t> given = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x02,
					    0, 0, 0, 0};
	const struct {
		bool with_sense;
		uint32_t dl;
	} rows[] = {{true, 0}, {false, 0}, {true, 64}};
	uint32_t ioindex = 0;
	for (const auto &row : rows) {
		SCOPED_TRACE(ioindex);
		union ccb *atio = action(XPT_TARGET_ACCEPT, 1);
		command(ioindex, fcp(1, {0x00}, row.dl));
		ASSERT_TRUE(was_done(atio));
		union ccb *c = new_ccb(XPT_TARGET_CONTINUE, 1);
		c->ccb_h.flags = CAM_DIR_NONE | CAM_SEND_STATUS | (row.with_sense ? CAM_SEND_SENSE : 0);
		c->csio.tag_id = atio->atio.tag_id;
		c->csio.scsi_status = 2;
		memcpy(c->csio.sense_data.bytes, given.data(), given.size());
		memset(c->csio.sense_data.bytes + given.size(), 0xEE, 32 - given.size());
		c->csio.sense_len = (uint8_t)given.size();
		ioc.answer_tgt = false;
		fake::console.clear();
		// Whatever an earlier user left in the requests' data areas.
		struct mpt_request *fr;
		TAILQ_FOREACH(fr, &mpt->request_free_list, links)
			memset(static_cast<uint8_t *>(fr->req_vbuf) + frame, 0xA5, 64);
		mpt_action(mpt->sim, c);
		const uint8_t *f = last_msg().data();
		EXPECT_EQ(f[3], 0x0C);
		EXPECT_EQ(f[17], 1);
		EXPECT_EQ(mpt_rd4(f, 24), 0xD5000040u);
		for (int b = 0; b < 8; b++)
			EXPECT_EQ(f[frame + b], 0) << "response byte " << b;
		FcpRsp r = fcp_rsp(f + frame);
		EXPECT_EQ(r.flags_status, 0x202u | (row.dl ? 0x800u : 0));
		EXPECT_EQ(r.resid, row.dl);
		EXPECT_EQ(r.sense_len, 32u);
		std::vector<uint8_t> want(32, 0);
		if (row.with_sense)
			std::copy(given.begin(), given.end(), want.begin());
		else
			EXPECT_TRUE(console_has("CHECK CONDITION but no sense data?\n"));
		EXPECT_EQ(memcmp(r.sense, want.data(), 32), 0);
		EXPECT_EQ(c->ccb_h.status, (uint32_t)CAM_SIM_QUEUED);
		context(ioindex);
		ASSERT_TRUE(was_done(c));
		EXPECT_EQ(c->ccb_h.status,
			  (uint32_t)CAM_REQ_CMP | (row.with_sense ? CAM_SENT_SENSE : 0));
		ioindex++;
	}
}

// Task management: each FCP flag reaches an immediate-notify CCB as its
// CAM message; the acknowledgement answers the command with good status
// (the buffer then goes back) and re-arms the notify for the next one.
TEST_F(MptTgt, TaskManagementToImmediateNotify)
{
	ASSERT_EQ(mpt_add_target_commands(mpt), 16);
	EXPECT_EQ(enable(0, 4), (uint32_t)CAM_REQ_CMP);
	union ccb *inot = action(XPT_TARGET_NOTIFY, 4);
	EXPECT_EQ(inot->ccb_h.status, (uint32_t)CAM_REQ_INPROG | CAM_SIM_QUEUED);
	const struct {
		uint8_t flags, message;
	} rows[] = {{0x02, 0x0D}, {0x04, 0x0E}, {0x20, 0x0C}, {0x40, 0x16}, {0x80, 0x0D}};
	uint32_t ioindex = 0;
	for (const auto &row : rows) {
		SCOPED_TRACE(ioindex);
		tgt_done.clear();
		memset(inot->cin.sense_data.bytes, 0xAA, 32);
		inot->cin.sense_len = 9;
		memset(inot->cin.message_args, 0xBB, sizeof(inot->cin.message_args));
		command(ioindex, fcp(4, {}, 0, 0, row.flags), 0x05);
		ASSERT_EQ(tgt_done.size(), 1u);
		EXPECT_EQ(tgt_done[0], inot);
		EXPECT_EQ(inot->ccb_h.status, 0x76u);
		EXPECT_EQ(inot->cin.initiator_id, 5u);
		EXPECT_EQ(inot->cin.message_args[0], row.message);
		for (int k = 1; k < 7; k++)
			EXPECT_EQ(inot->cin.message_args[k], 0);
		EXPECT_EQ(inot->cin.sense_len, 0);
		EXPECT_EQ(inot->cin.sense_data.bytes[0], 0);
		EXPECT_EQ(inot->cin.tag_id >> 18, ioindex);
		EXPECT_EQ(tgt(ioindex)->ccb, inot);
		size_t msgs = ioc.tgt_msgs.size(), posts = ioc.tgt_posts.size();
		fake::console.clear();
		union ccb ack;
		memset(&ack, 0, sizeof(ack));
		ack.ccb_h.func_code = XPT_TARGET_NOTIFY_ACK;
		ack.ccb_h.target_lun = 4;
		ack.cna.tag_id = inot->cin.tag_id;
		mpt_action(mpt->sim, &ack);
		EXPECT_TRUE(console_has("Got Notify ACK\n"));
		EXPECT_EQ(ack.ccb_h.status, (uint32_t)CAM_REQ_CMP);
		ASSERT_EQ(ioc.tgt_msgs.size(), msgs + 1);
		EXPECT_EQ(last_msg()[3], 0x0C);
		EXPECT_EQ(fcp_rsp(last_msg().data() + frame).flags_status, 0u);
		mpt_intr(mpt); // the status went out
		pump();
		EXPECT_EQ(inot->ccb_h.status, (uint32_t)CAM_REQ_INPROG | CAM_SIM_QUEUED); // armed again
		ASSERT_EQ(ioc.tgt_posts.size(), posts + 1);
		EXPECT_EQ(mpt_rd2(ioc.req_frame(ioc.tgt_posts.back()), 12), ioindex);
		// The same acknowledgement again names no notify.
		mpt_action(mpt->sim, &ack);
		EXPECT_EQ(ack.ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_INVALID);
		ioindex++;
	}
	// No notify queued (the armed one taken first): busy.
	tgt_done.clear();
	command(8, fcp(4, {}, 0, 0, 0x02));
	ASSERT_EQ(tgt_done.size(), 1u);
	fake::console.clear();
	ioc.answer_tgt = false;
	command(9, fcp(4, {}, 0, 0, 0x02));
	EXPECT_TRUE(console_has("no INOTSs- sending back BSY\n")) << fake::console;
	EXPECT_EQ(fcp_rsp(last_msg().data() + frame).flags_status, 0x08u);
	context(9);
	// Nobody listening on the LUN, or bits that are no task management:
	// good status and nothing more.
	const struct {
		uint32_t lun;
		uint8_t flags;
		const char *msg;
	} others[] = {{6, 0x20, "task mgmt function 4d4 but no listener\n"},
		      {4, 0x03, "CORRUPTED TASK MGMT BITS: 0x3\n"}};
	for (const auto &o : others) {
		fake::console.clear();
		tgt_done.clear();
		size_t sent = ioc.tgt_msgs.size();
		command(10, fcp(o.lun, {}, 0, 0, o.flags));
		EXPECT_TRUE(console_has(o.msg)) << fake::console;
		ASSERT_EQ(ioc.tgt_msgs.size(), sent + 1);
		EXPECT_EQ(last_msg()[3], 0x0C);
		EXPECT_EQ(fcp_rsp(last_msg().data() + frame).flags_status, 0u);
		EXPECT_TRUE(tgt_done.empty());
		context(10);
	}
}

// Queued accept-target-I/O and immediate-notify CCBs can be withdrawn;
// one not queued (or asked for on another LUN) is not found; active
// continue-target-I/O requests cannot be aborted.
TEST_F(MptTgt, AbortQueuedTargetCcbs)
{
	ASSERT_EQ(mpt_add_target_commands(mpt), 16);
	EXPECT_EQ(enable(0, 2), (uint32_t)CAM_REQ_CMP);
	union ccb *a = action(XPT_TARGET_ACCEPT, 2);
	union ccb *b = action(XPT_TARGET_ACCEPT, 2);
	union ccb *n = action(XPT_TARGET_NOTIFY, 2);
	union ccb *ctio = new_ccb(XPT_TARGET_CONTINUE, 2);
	auto abort = [&](union ccb *victim, uint32_t lun) {
		union ccb *ab = new_ccb(XPT_ABORT_CCB, lun);
		ab->cab.abort_ccb = victim;
		mpt_action(mpt->sim, ab);
		pump();
		return ab->ccb_h.status;
	};
	fake::console.clear();
	EXPECT_EQ(abort(b, 2), (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(was_done(b));
	EXPECT_EQ(b->ccb_h.status, (uint32_t)CAM_REQ_ABORTED);
	EXPECT_EQ(abort(b, 2), (uint32_t)CAM_PATH_INVALID);
	EXPECT_TRUE(console_has("mpt_abort_tgt_ccb: CCB")) << fake::console;
	EXPECT_EQ(abort(a, 3), (uint32_t)CAM_PATH_INVALID);
	EXPECT_EQ(abort(n, 2), (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(n->ccb_h.status, (uint32_t)CAM_REQ_ABORTED);
	EXPECT_EQ(abort(ctio, 2), (uint32_t)CAM_UA_ABORT);
	EXPECT_TRUE(console_has("cannot abort active CTIOs yet\n"));
	// The one left takes the next command.
	tgt_done.clear();
	command(1, fcp(2, {0x00}, 0));
	ASSERT_EQ(tgt_done.size(), 1u);
	EXPECT_EQ(tgt_done[0], a);
	// A task management with its notify withdrawn: busy.
	fake::console.clear();
	command(2, fcp(2, {}, 0, 0, 0x02));
	EXPECT_TRUE(console_has("no INOTSs- sending back BSY\n"));
}

// A detach completes every queued resource CCB as aborted (a target
// driver would otherwise wait on them for good) and disables its LUNs.
TEST_F(MptTgt, DetachGivesQueuedCcbsBack)
{
	EXPECT_EQ(enable(0, 1), (uint32_t)CAM_REQ_CMP);
	union ccb *a = action(XPT_TARGET_ACCEPT, 1);
	union ccb *n = action(XPT_TARGET_NOTIFY, 1);
	struct xpt_path *wild;
	ASSERT_EQ(xpt_create_path(&wild, nullptr, cam_sim_path(mpt->sim), CAM_TARGET_WILDCARD,
				  CAM_LUN_WILDCARD),
		  (uint32_t)CAM_REQ_CMP);
	union ccb *w = new_ccb(XPT_TARGET_ACCEPT, 0);
	xpt_setup_ccb(&w->ccb_h, wild, CAM_PRIORITY_NORMAL);
	w->ccb_h.func_code = XPT_TARGET_ACCEPT;
	w->ccb_h.cbfcnp = tgt_ccb_done;
	mpt_action(mpt->sim, w);
	EXPECT_TRUE(tgt_done.empty());
	mpt_tgt_flush_resources(mpt);
	pump();
	for (union ccb *c : {a, n, w}) {
		EXPECT_TRUE(was_done(c));
		EXPECT_EQ(c->ccb_h.status, (uint32_t)CAM_REQ_ABORTED);
	}
	EXPECT_FALSE(mpt->trt[1].enabled);
	EXPECT_TRUE(TAILQ_EMPTY(&mpt->trt_wildcard.atios));
	xpt_free_path(wild);
}

// Enabling and disabling LUNs: bad targets and LUNs refused; the first
// LUN switches target mode on with a link reset, the last one off again
// with another; the wildcard enables every LUN. Resource CCBs for a LUN
// past 255, or a wildcard LUN on one target, are invalid.
TEST_F(MptTgt, EnableAndDisableLuns)
{
	const struct {
		target_id_t t;
		lun_id_t lun;
	} bad[] = {{1, 0}, {0, 256}, {CAM_TARGET_WILDCARD, 256}, {0, CAM_LUN_WILDCARD}, {7, 3}};
	for (const auto &b : bad) {
		EXPECT_EQ(enable(b.t, b.lun), (uint32_t)CAM_REQ_CMP_ERR) << b.t << " " << b.lun;
		EXPECT_EQ(enable(b.t, b.lun, false), (uint32_t)CAM_REQ_CMP_ERR);
		EXPECT_EQ(mpt_enable_lun(mpt, b.t, b.lun), EINVAL);
	}
	EXPECT_FALSE(mpt->tgt_enabled);
	EXPECT_EQ(ioc.primitives, 0);
	EXPECT_EQ(enable(0, 3), (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(mpt->tgt_enabled);
	EXPECT_EQ(ioc.primitives, 1);
	EXPECT_EQ(enable(CAM_TARGET_WILDCARD, 255), (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(ioc.primitives, 1);
	EXPECT_TRUE(mpt->trt[3].enabled && mpt->trt[255].enabled);
	EXPECT_EQ(enable(0, 3, false), (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(mpt->tgt_enabled);
	EXPECT_EQ(ioc.primitives, 1);
	EXPECT_EQ(enable(0, 255, false), (uint32_t)CAM_REQ_CMP);
	EXPECT_FALSE(mpt->tgt_enabled);
	EXPECT_EQ(ioc.primitives, 2);
	EXPECT_EQ(enable(CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD), (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(mpt->tgt_wildcard && mpt->tgt_enabled && mpt->trt_wildcard.enabled);
	EXPECT_EQ(enable(CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD, false), (uint32_t)CAM_REQ_CMP);
	EXPECT_FALSE(mpt->tgt_wildcard || mpt->tgt_enabled);
	// With the wildcard listener on, a LUN coming and going through the
	// wildcard target leaves target mode and the wildcard as they are.
	EXPECT_EQ(enable(CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD), (uint32_t)CAM_REQ_CMP);
	int resets = ioc.primitives;
	EXPECT_EQ(enable(CAM_TARGET_WILDCARD, 5), (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(enable(CAM_TARGET_WILDCARD, 5, false), (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(mpt->tgt_wildcard && mpt->tgt_enabled);
	EXPECT_EQ(ioc.primitives, resets);
	EXPECT_EQ(enable(CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD, false), (uint32_t)CAM_REQ_CMP);
	EXPECT_FALSE(mpt->tgt_wildcard || mpt->tgt_enabled);
	mpt_intr(mpt); // the resets' answers

	struct xpt_path *wild;
	ASSERT_EQ(xpt_create_path(&wild, nullptr, cam_sim_path(mpt->sim), 0, CAM_LUN_WILDCARD),
		  (uint32_t)CAM_REQ_CMP);
	for (xpt_opcode fc : {XPT_TARGET_ACCEPT, XPT_TARGET_NOTIFY, XPT_TARGET_NOTIFY_ACK}) {
		union ccb *c = new_ccb(fc, 0);
		c->ccb_h.path = wild;
		c->ccb_h.target_lun = CAM_LUN_WILDCARD;
		mpt_action(mpt->sim, c);
		EXPECT_EQ(c->ccb_h.status, (uint32_t)CAM_REQ_INVALID) << fc;
		union ccb *d = new_ccb(fc, 0);
		d->ccb_h.target_lun = 300;
		mpt_action(mpt->sim, d);
		EXPECT_EQ(d->ccb_h.status, (uint32_t)CAM_REQ_INVALID) << fc;
		pump();
	}
	xpt_free_path(wild);
	EXPECT_TRUE(TAILQ_EMPTY(&mpt->trt[0].atios));
}

// A Target Assist or Status Send the IOC fails lets go of its request:
// the CAM request fails, the request returns to the pool and the command
// buffer goes back to the IOC (before, the buffer kept a freed request
// and was never posted again). An IOC reset leaves the posting to the
// ready hook. An address reply of success ends them as their context
// reply does.
TEST_F(MptTgt, FailedAssistOrStatusReleasesTheBuffer)
{
	ASSERT_EQ(mpt_add_target_commands(mpt), 16);
	EXPECT_EQ(enable(0, 2), (uint32_t)CAM_REQ_CMP);
	mpt_intr(mpt);
	int base = free_count();
	const struct {
		bool data;
		uint16_t ioc_status;
		bool reposted;
	} rows[] = {{true, 0x0048, true},  {false, 0x0048, true}, {true, 0x0008, false},
		    {false, 0x0008, false}, {true, 0, true},       {false, 0, true}};
	uint32_t ioindex = 0;
	for (const auto &row : rows) {
		SCOPED_TRACE(ioindex);
		union ccb *atio = action(XPT_TARGET_ACCEPT, 2);
		command(ioindex, fcp(2, {0x28}, 512));
		ASSERT_TRUE(was_done(atio));
		union ccb *c = new_ccb(XPT_TARGET_CONTINUE, 2);
		c->csio.tag_id = atio->atio.tag_id;
		if (row.data) {
			c->ccb_h.flags = CAM_DIR_IN | CAM_DATA_PHYS | CAM_SEND_STATUS;
			c->csio.data_ptr = reinterpret_cast<uint8_t *>((uintptr_t)0x50000);
			c->csio.dxfer_len = 512;
		} else {
			c->ccb_h.flags = CAM_DIR_NONE | CAM_SEND_STATUS;
		}
		ioc.tgt_error = row.ioc_status;
		ioc.tgt_address = true;
		size_t posts = ioc.tgt_posts.size();
		mpt_action(mpt->sim, c);
		mpt_intr(mpt);
		pump();
		ioc.tgt_error = 0;
		ioc.tgt_address = false;
		ASSERT_TRUE(was_done(c));
		EXPECT_EQ(c->ccb_h.status,
			  (uint32_t)(row.ioc_status != 0 ? CAM_REQ_CMP_ERR : CAM_REQ_CMP));
		EXPECT_EQ(tgt(ioindex)->req, nullptr);
		EXPECT_EQ(tgt(ioindex)->ccb, nullptr);
		EXPECT_EQ(free_count(), base);
		EXPECT_EQ(ioc.tgt_posts.size(), posts + (row.reposted ? 1 : 0));
		EXPECT_EQ(tgt(ioindex)->state,
			  (uint32_t)(row.reposted ? TGT_STATE_LOADING : TGT_STATE_NIL));
		ioindex++;
	}
}

// A data request that cannot be mapped gives its bytes back, so the
// retry moves them from the same offset; a request arriving while a
// local answer still moves is requeued with the SIM queue frozen; no
// request for the status requeues the CCB.
TEST_F(MptTgt, ContinueIoRetriesAndRequeues)
{
	ASSERT_EQ(mpt_add_target_commands(mpt), 16);
	EXPECT_EQ(enable(0, 2), (uint32_t)CAM_REQ_CMP);
	mpt_intr(mpt);
	union ccb *atio = action(XPT_TARGET_ACCEPT, 2);
	command(4, fcp(2, {0x28}, 300));
	ASSERT_TRUE(was_done(atio));
	bus_dma_segment_t segs[1] = {{0x60000, 300}};
	union ccb *c = new_ccb(XPT_TARGET_CONTINUE, 2);
	c->csio.tag_id = atio->atio.tag_id;
	c->ccb_h.flags = CAM_DIR_IN | CAM_SCATTER_VALID; // a virtual list: refused
	c->csio.data_ptr = reinterpret_cast<uint8_t *>(segs);
	c->csio.sglist_cnt = 1;
	c->csio.dxfer_len = 300;
	fake::console.clear();
	mpt_action(mpt->sim, c);
	pump();
	ASSERT_TRUE(was_done(c));
	EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP_ERR);
	EXPECT_TRUE(console_has("mpt_execute_req: err 14\n")) << fake::console;
	EXPECT_EQ(tgt(4)->state, (uint32_t)TGT_STATE_IN_CAM);
	EXPECT_EQ(tgt(4)->resid, 300u);
	EXPECT_EQ(tgt(4)->bytes_xfered, 0u);
	EXPECT_EQ(tgt(4)->req, nullptr);
	if (c->ccb_h.status & CAM_DEV_QFRZN)
		xpt_release_devq(c->ccb_h.path, 1, 0);
	ioc.answer_tgt = false;
	union ccb *c2 = new_ccb(XPT_TARGET_CONTINUE, 2);
	c2->csio.tag_id = atio->atio.tag_id;
	c2->ccb_h.flags = CAM_DIR_IN | CAM_SCATTER_VALID | CAM_SG_LIST_PHYS;
	c2->csio.data_ptr = reinterpret_cast<uint8_t *>(segs);
	c2->csio.sglist_cnt = 1;
	c2->csio.dxfer_len = 300;
	mpt_action(mpt->sim, c2);
	EXPECT_EQ(mpt_rd4(last_msg().data(), 24), 0u);
	EXPECT_EQ(mpt_rd4(last_msg().data(), 28), 300u);
	// While it moves, another request for the command waits.
	union ccb *c3 = new_ccb(XPT_TARGET_CONTINUE, 2);
	c3->csio.tag_id = atio->atio.tag_id;
	c3->ccb_h.flags = CAM_DIR_NONE | CAM_SEND_STATUS;
	mpt_action(mpt->sim, c3);
	pump();
	ASSERT_TRUE(was_done(c3));
	EXPECT_EQ(c3->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQUEUE_REQ);
	EXPECT_TRUE(c2->ccb_h.status & CAM_RELEASE_SIMQ);
	context(4);
	ASSERT_TRUE(was_done(c2));
	EXPECT_EQ(c2->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	// Now data, then the status, with the pool empty: requeued, the queue
	// frozen once.
	std::vector<struct mpt_request *> taken;
	while (struct mpt_request *q = mpt_get_request(mpt, MPT_NOSLEEP))
		taken.push_back(q);
	ASSERT_FALSE(mpt->simq_frozen);
	union ccb *c4d = new_ccb(XPT_TARGET_CONTINUE, 2);
	c4d->csio.tag_id = atio->atio.tag_id;
	c4d->ccb_h.flags = CAM_DIR_IN | CAM_DATA_PHYS;
	c4d->csio.data_ptr = reinterpret_cast<uint8_t *>((uintptr_t)0x61000);
	c4d->csio.dxfer_len = 100;
	mpt_action(mpt->sim, c4d);
	pump();
	ASSERT_TRUE(was_done(c4d));
	EXPECT_EQ(c4d->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQUEUE_REQ);
	EXPECT_TRUE(mpt->simq_frozen);
	EXPECT_EQ(tgt(4)->state, (uint32_t)TGT_STATE_IN_CAM);
	union ccb *c4 = new_ccb(XPT_TARGET_CONTINUE, 2);
	c4->csio.tag_id = atio->atio.tag_id;
	c4->ccb_h.flags = CAM_DIR_NONE | CAM_SEND_STATUS;
	mpt_action(mpt->sim, c4);
	pump();
	ASSERT_TRUE(was_done(c4));
	EXPECT_EQ(c4->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQUEUE_REQ);
	EXPECT_TRUE(mpt->simq_frozen);
	for (struct mpt_request *q : taken)
		mpt_free_request(mpt, q);
	// The retry sends it and its completion thaws the queue.
	union ccb *c5 = new_ccb(XPT_TARGET_CONTINUE, 2);
	c5->csio.tag_id = atio->atio.tag_id;
	c5->ccb_h.flags = CAM_DIR_NONE | CAM_SEND_STATUS;
	mpt_action(mpt->sim, c5);
	context(4);
	ASSERT_TRUE(was_done(c5));
	EXPECT_EQ(c5->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	EXPECT_FALSE(mpt->simq_frozen);
	// A local answer with no request free is dropped.
	while (struct mpt_request *q = mpt_get_request(mpt, MPT_NOSLEEP))
		taken.push_back(q);
	fake::console.clear();
	command(5, fcp(7, {0x12, 0, 0, 0, 36, 0}, 36));
	EXPECT_TRUE(console_has("out of resources- dropping local response\n")) << fake::console;
	for (struct mpt_request *q : taken)
		mpt_free_request(mpt, q);
	// A request for a command whose local answer still moves: requeued,
	// the queue frozen for the next completion to release (no CAM request
	// works on the buffer to carry the release).
	command(6, fcp(7, {0x12, 0, 0, 0, 36, 0}, 36));
	ASSERT_EQ(tgt(6)->state, (uint32_t)TGT_STATE_MOVING_DATA);
	ASSERT_EQ(tgt(6)->ccb, nullptr);
	union ccb *c6 = new_ccb(XPT_TARGET_CONTINUE, 2);
	c6->csio.tag_id = tgt(6)->tag_id;
	c6->ccb_h.flags = CAM_DIR_NONE | CAM_SEND_STATUS;
	mpt_action(mpt->sim, c6);
	pump();
	ASSERT_TRUE(was_done(c6));
	EXPECT_EQ(c6->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQUEUE_REQ);
	EXPECT_TRUE(mpt->simq_frozen);
	context(6); // data out, status next
	context(6); // status out
	EXPECT_EQ(tgt(6)->state, (uint32_t)TGT_STATE_LOADING);
	mpt->simq_frozen = 0;
	xpt_release_simq(mpt->sim, 0);
}

// SAS and parallel-SCSI command buffers: the LUN, CDB and tag where each
// layout has them; Target Assist carries the tag (no expected length, so
// the whole transfer moves); Status Send carries the status and tag on
// parallel SCSI only, good status without a response element.
TEST_F(MptTgt, SasAndParallelScsiLayouts)
{
	const struct {
		const char *name;
		bool sas;
		unsigned tag_at, lun_at, cdb_at;
	} rows[] = {{"sas", true, 4, 8, 20}, {"spi", false, 2, 4, 20}};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		mpt->is_fc = 0;
		mpt->is_sas = row.sas;
		mpt->is_spi = !row.sas;
		if (mpt->tgt_cmd_ptrs == nullptr) {
			ASSERT_EQ(mpt_add_target_commands(mpt), 16);
		}
		EXPECT_EQ(enable(0, 6), (uint32_t)CAM_REQ_CMP);
		EXPECT_EQ(ioc.primitives, 0); // no link to reset
		union ccb *atio = action(XPT_TARGET_ACCEPT, 6);
		std::vector<uint8_t> cmd(36, 0);
		mpt_wr2(cmd.data(), row.tag_at, 0xBEEF);
		cmd[row.lun_at + 1] = 6;
		const uint8_t cdb[10] = {0x2A, 0, 0, 0, 0, 9, 0, 0, 2, 0};
		memcpy(cmd.data() + row.cdb_at, cdb, sizeof(cdb));
		uint32_t ioindex = row.sas ? 3 : 4;
		command(ioindex, cmd, 0x07);
		ASSERT_TRUE(was_done(atio));
		EXPECT_EQ(atio->atio.cdb_len, 10);
		EXPECT_EQ(memcmp(atio->atio.cdb_io.cdb_bytes, cdb, 10), 0);
		EXPECT_EQ(atio->ccb_h.target_lun, 6u);
		EXPECT_EQ(atio->ccb_h.flags, 0u); // no tag action outside FCP
		union ccb *c = new_ccb(XPT_TARGET_CONTINUE, 6);
		c->ccb_h.flags = CAM_DIR_OUT | CAM_DATA_PHYS | CAM_SEND_STATUS;
		c->csio.tag_id = atio->atio.tag_id;
		c->csio.data_ptr = reinterpret_cast<uint8_t *>((uintptr_t)0x70000);
		c->csio.dxfer_len = 1024;
		ioc.answer_tgt = false;
		mpt_action(mpt->sim, c);
		const uint8_t *f = last_msg().data();
		EXPECT_EQ(f[3], 0x0B);
		EXPECT_EQ(f[1], 0); // data from the initiator
		EXPECT_EQ(mpt_rd2(f, 4), 0xBEEF);
		EXPECT_EQ(f[17], 6);
		EXPECT_EQ(mpt_rd4(f, 28), 1024u);
		EXPECT_EQ(mpt_rd4(f, 32), 0xD1000000u | 1024); // IOC to host
		context(ioindex, 0x07);
		f = last_msg().data();
		ASSERT_EQ(f[3], 0x0C);
		EXPECT_EQ(f[0], 0);
		EXPECT_EQ(mpt_rd2(f, 4), row.sas ? 0 : 0xBEEF);
		EXPECT_EQ(f[7], 0x01); // good status sent by the IOC itself
		EXPECT_EQ(mpt_rd4(f, 24), 0u);
		EXPECT_EQ(memcmp(f + 16, cmd.data() + row.lun_at, 8), 0);
		context(ioindex, 0x07);
		ASSERT_TRUE(was_done(c));
		EXPECT_EQ(c->ccb_h.status, (uint32_t)CAM_REQ_CMP);
		// A nonzero status: a zero-length element, the status byte on
		// parallel SCSI.
		union ccb *atio2 = action(XPT_TARGET_ACCEPT, 6);
		command(ioindex, cmd, 0x07);
		ASSERT_TRUE(was_done(atio2));
		union ccb *s = new_ccb(XPT_TARGET_CONTINUE, 6);
		s->ccb_h.flags = CAM_DIR_NONE | CAM_SEND_STATUS;
		s->csio.tag_id = atio2->atio.tag_id;
		s->csio.scsi_status = 0x18;
		mpt_action(mpt->sim, s);
		f = last_msg().data();
		EXPECT_EQ(f[0], row.sas ? 0 : 0x18);
		EXPECT_EQ(f[7], 0);
		EXPECT_EQ(mpt_rd4(f, 24), 0xD5000000u);
		context(ioindex, 0x07);
		EXPECT_TRUE(was_done(s));
		ioc.answer_tgt = true;
		EXPECT_EQ(enable(0, 6, false), (uint32_t)CAM_REQ_CMP);
	}
}

// ---- SCSI I/O ----------------------------------------------------------

namespace {

std::vector<union ccb *> io_done;
void io_ccb_done(struct cam_periph *, union ccb *ccb)
{
	io_done.push_back(ccb);
}

// A SAS port as CAM bus 0 with target 3; SCSI IO requests go to the double,
// which leaves them unanswered until the test posts a reply.
class MptScsiIo : public MptIoc {
protected:
	std::map<uint32_t, struct xpt_path *> paths;
	std::vector<union ccb *> ccbs;
	struct cam_sim *phys_sim = nullptr;
	uint8_t data[2048];

	void SetUp() override
	{
		MptIoc::SetUp();
		Running::up(nullptr, mpt, ioc);
		ASSERT_EQ(mpt_register_handler(mpt, 0, mpt_scsi_reply_handler, &scsi_io_handler_id), 0);
		xpt_module_init();
		struct cam_devq *devq = cam_simq_alloc(16);
		ASSERT_NE(devq, nullptr);
		mpt->sim = cam_sim_alloc(mpt_action, mpt_poll, "mpt", mpt, 0, 1, 16, devq);
		ASSERT_NE(mpt->sim, nullptr);
		ASSERT_EQ(xpt_bus_register(mpt->sim, 0), 0);
		ASSERT_EQ(bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR,
					     nullptr, nullptr, 65536, 33, BUS_SPACE_MAXSIZE_32BIT, 0,
					     nullptr, nullptr, &mpt->buffer_dmat),
			  0);
		memset(data, 0xA5, sizeof(data));
		io_done.clear();
	}
	void TearDown() override
	{
		pump();
		for (union ccb *c : ccbs)
			xpt_free_ccb(c);
		for (auto &p : paths)
			xpt_free_path(p.second);
		if (phys_sim != nullptr) {
			xpt_bus_deregister(cam_sim_path(phys_sim));
			cam_sim_free(phys_sim, 1);
			mpt->phydisk_sim = nullptr;
		}
		xpt_bus_deregister(cam_sim_path(mpt->sim));
		cam_sim_free(mpt->sim, 1);
		mpt->sim = nullptr;
		bus_dma_tag_destroy(mpt->buffer_dmat);
		mpt_deregister_handler(mpt, 0, mpt_scsi_reply_handler, scsi_io_handler_id);
		scsi_io_handler_id = MPT_HANDLER_ID_NONE;
		free(mpt->raid_disks, M_DEVBUF);
		mpt->raid_disks = nullptr;
		io_done.clear();
		MptIoc::TearDown();
	}
	void pump()
	{
		for (int i = 0; i < 1000 && xpt_done_pending(); i++)
			camisr(nullptr);
	}
	struct xpt_path *path(struct cam_sim *sim, uint32_t tgt, uint32_t lun)
	{
		uint32_t k = (sim == mpt->sim ? 0 : 1u << 31) | tgt << 16 | lun;
		auto it = paths.find(k);
		if (it != paths.end())
			return it->second;
		struct xpt_path *p = nullptr;
		EXPECT_EQ(xpt_create_path(&p, nullptr, cam_sim_path(sim), tgt, lun),
			  (uint32_t)CAM_REQ_CMP);
		paths[k] = p;
		return p;
	}
	// A SCSI I/O CCB for target 3 (a READ(10) unless said otherwise).
	union ccb *io_ccb(uint32_t flags, uint32_t len, uint32_t lun = 0,
			  struct cam_sim *sim = nullptr, uint32_t tgt = 3)
	{
		union ccb *c = xpt_alloc_ccb();
		ccbs.push_back(c);
		xpt_setup_ccb(&c->ccb_h, path(sim != nullptr ? sim : mpt->sim, tgt, lun),
			      CAM_PRIORITY_NORMAL);
		c->ccb_h.func_code = XPT_SCSI_CMD;
		c->ccb_h.cbfcnp = io_ccb_done;
		c->ccb_h.timeout = CAM_TIME_INFINITY;
		c->ccb_h.flags = flags;
		c->csio.cdb_len = 10;
		const uint8_t read10[10] = {0x28, 0, 0, 0, 0x10, 0x20, 0, 0, 1, 0};
		memcpy(c->csio.cdb_io.cdb_bytes, read10, 10);
		c->csio.dxfer_len = len;
		c->csio.data_ptr = (flags & CAM_DATA_PHYS) ? reinterpret_cast<uint8_t *>(0x00300000)
							   : data;
		c->csio.sense_len = 32;
		return c;
	}
	void start(union ccb *c, struct cam_sim *sim = nullptr)
	{
		mpt_action(sim != nullptr ? sim : mpt->sim, c);
		pump();
	}
	bool done(union ccb *c) { return std::find(io_done.begin(), io_done.end(), c) != io_done.end(); }
	uint8_t *last_io() { return ioc.req_frame(ioc.scsi_ios.back()); }
	struct mpt_request *req_of(const uint8_t *f) { return &mpt->request_pool[mpt_rd4(f, 8) & 0xFFFF]; }
	// The IOC's success without a frame.
	void context_reply(const uint8_t *f)
	{
		ioc.replies.push_back(mpt_rd4(f, 8));
		mpt_intr(mpt);
		pump();
	}
	// A SCSI IO reply frame; the sense bytes are written where the request
	// said.
	void frame_reply(const uint8_t *f, uint16_t iocstatus, uint8_t scsi_status, uint8_t state,
			 uint32_t count, uint32_t sense_count = 0)
	{
		std::vector<uint8_t> r(0x1C, 0);
		r[2] = 7;
		r[3] = f[3];
		mpt_wr4(r.data(), 8, mpt_rd4(f, 8));
		r[0x0C] = scsi_status;
		r[0x0D] = state;
		mpt_wr2(r.data(), 0x0E, iocstatus);
		mpt_wr4(r.data(), 0x14, count);
		mpt_wr4(r.data(), 0x18, sense_count);
		uint8_t *sense = ioc.req_frame(mpt_rd4(f, 44));
		for (int i = 0; i < 32; i++)
			sense[i] = (uint8_t)(0x70 + i);
		ioc.post_address(r);
		mpt_intr(mpt);
		pump();
	}
	void release(union ccb *c)
	{
		if (c->ccb_h.status & CAM_DEV_QFRZN)
			xpt_release_devq(c->ccb_h.path, 1, 0);
	}
};

} // namespace

// The request frame from the CCB: target, LUN forms, the sense length
// (at most the 32 bytes of the sense area), the control word by direction,
// tag and port type, the CDB (also through its pointer), the data length,
// the sense address and the context; the list's single element or the
// empty one.
TEST_F(MptScsiIo, FrameCarriesTheCcb)
{
	static const uint8_t by_ptr[6] = {0x12, 0, 0, 0, 36, 0};
	const struct {
		bool spi;
		uint32_t flags;
		uint8_t tag_action;
		uint32_t lun;
		uint8_t sense_len;
		bool cdb_ptr;
		uint32_t control;
		uint8_t lun0, lun1, sense;
	} rows[] = {
	    {false, CAM_DIR_IN, 0, 0, 32, false, 0x02000000, 0, 0, 32},
	    {false, CAM_DIR_OUT | CAM_TAG_ACTION_VALID, MSG_HEAD_OF_Q_TAG, 5, 18, false, 0x01000100, 0, 5, 18},
	    {false, CAM_DIR_IN | CAM_TAG_ACTION_VALID, MSG_ORDERED_Q_TAG, 0, 200, false, 0x02000200, 0, 0, 32},
	    {false, CAM_DIR_IN, 0, 0, 33, false, 0x02000000, 0, 0, 32},
	    {false, CAM_DIR_IN | CAM_TAG_ACTION_VALID, MSG_ACA_TASK, 300, 32, false, 0x02000400, 0x41, 0x2C, 32},
	    {false, CAM_DIR_IN | CAM_TAG_ACTION_VALID, MSG_SIMPLE_Q_TAG, 255, 0, true, 0x02000000, 0, 255, 0},
	    {false, CAM_DIR_IN | CAM_DIS_DISCONNECT, 0, 0, 32, false, 0x02000000, 0, 0, 32},
	    {true, CAM_DIR_IN, 0, 0, 32, false, 0x02000500, 0, 0, 32},
	    {true, CAM_DIR_IN | CAM_TAG_ACTION_VALID, MSG_SIMPLE_Q_TAG, 0, 32, false, 0x02000000, 0, 0, 32},
	    {true, CAM_DIR_NONE | CAM_TAG_ACTION_VALID | CAM_DIS_DISCONNECT, MSG_SIMPLE_Q_TAG, 0, 32, false, 0x00000700, 0, 0, 32},
	    {true, CAM_DIR_OUT | CAM_DIS_DISCONNECT, 0, 0, 32, false, 0x01000700, 0, 0, 32},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << row.flags << " lun 0x" << row.lun);
		mpt->is_spi = row.spi;
		mpt->is_sas = !row.spi;
		size_t posted = ioc.scsi_ios.size();
		union ccb *c = io_ccb(row.flags | CAM_DATA_PHYS, (row.flags & CAM_DIR_MASK) == CAM_DIR_NONE ? 0 : 512, row.lun);
		c->csio.tag_action = row.tag_action;
		c->csio.sense_len = row.sense_len;
		c->csio.resid = 0xDEAD; // a context reply says all moved
		if (row.cdb_ptr) {
			c->ccb_h.flags |= CAM_CDB_POINTER;
			c->csio.cdb_len = 6;
			c->csio.cdb_io.cdb_ptr = const_cast<uint8_t *>(by_ptr);
		}
		// Frames come back from earlier requests: what a request leaves
		// behind must not reach the next one.
		struct mpt_request *r;
		TAILQ_FOREACH(r, &mpt->request_free_list, links)
			memset(r->req_vbuf, 0xAA, 60);
		start(c);
		ASSERT_EQ(ioc.scsi_ios.size(), posted + 1);
		const uint8_t *f = last_io();
		struct mpt_request *req = req_of(f);
		EXPECT_EQ(f[0], 3);
		EXPECT_EQ(f[1], 0);
		EXPECT_EQ(f[2], 0); // no chain
		EXPECT_EQ(f[3], MPI_FUNCTION_SCSI_IO_REQUEST);
		EXPECT_EQ(f[5], row.sense);
		EXPECT_EQ(f[6], 0);
		EXPECT_EQ(f[7], 0); // MsgFlags
		for (int b = 14; b < 20; b++)
			EXPECT_EQ(f[b], 0) << "LUN byte " << b;
		for (int b = 24 + f[4]; b < 40; b++)
			EXPECT_EQ(f[b], 0) << "CDB byte " << b;
		EXPECT_EQ(mpt_rd4(f, 8) & 0xFFFF0000u, scsi_io_handler_id);
		EXPECT_EQ(f[12], row.lun0);
		EXPECT_EQ(f[13], row.lun1);
		EXPECT_EQ(mpt_rd4(f, 20), row.control);
		if (row.cdb_ptr) {
			EXPECT_EQ(f[4], 6);
			EXPECT_EQ(memcmp(f + 24, by_ptr, 6), 0);
		} else {
			EXPECT_EQ(f[4], 10);
			EXPECT_EQ(f[24], 0x28);
			EXPECT_EQ(f[28], 0x10);
			EXPECT_EQ(f[29], 0x20);
			EXPECT_EQ(f[32], 1);
		}
		EXPECT_EQ(mpt_rd4(f, 44), req->sense_pbuf);
		EXPECT_EQ(req->sense_pbuf, req->req_pbuf + 480);
		if ((row.flags & CAM_DIR_MASK) == CAM_DIR_NONE) {
			EXPECT_EQ(mpt_rd4(f, 40), 0u);
			EXPECT_EQ(mpt_rd4(f, 48), 0xD1000000u);
		} else {
			EXPECT_EQ(mpt_rd4(f, 40), 512u);
			// One simple element: last, end of buffer and list; host to
			// IOC for a write.
			uint32_t el = (row.flags & CAM_DIR_MASK) == CAM_DIR_OUT ? 0xD5 : 0xD1;
			EXPECT_EQ(mpt_rd4(f, 48), el << 24 | 512u);
			EXPECT_EQ(mpt_rd4(f, 52), 0x00300000u);
		}
		EXPECT_EQ(req->ccb, c);
		EXPECT_EQ(c->ccb_h.sim_priv[1].ptr, req);
		EXPECT_TRUE(c->ccb_h.status & CAM_SIM_QUEUED);
		EXPECT_TRUE(mpt_req_on_list(&mpt->request_pending_list, req));
		context_reply(f);
		ASSERT_TRUE(done(c));
		EXPECT_EQ(c->ccb_h.status, (uint32_t)CAM_REQ_CMP);
		EXPECT_EQ(c->csio.resid, 0u);
		EXPECT_EQ(req->state, REQ_FREE);
		EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
	}
}

// Address replies through the whole completion: residual, autosense
// copied into the CCB (bounded by its room, not for sense by pointer),
// the SCSI status kept, the CAM status of the IOCStatus, and a frozen
// device queue for anything but success. Values typed from the reply
// codes, apart from the driver's table.
TEST_F(MptScsiIo, RepliesCompleteTheCcb)
{
	const struct {
		uint16_t iocstatus;
		uint8_t scsi_status, state;
		uint32_t count, sense_count, extra_flags;
		uint32_t want_status, want_resid;
		int copied; // sense bytes copied, -1 none
		uint8_t want_scsi_status;
	} rows[] = {
	    {0x0045, 0, 0, 100, 0, 0, 0x01, 412, -1, 0},                 // underrun: success
	    {0x0000, 0x02, 0x01, 512, 18, 0, 0x0C | 0x80 | 0x40, 0, 18, 0x02}, // check condition
	    {0x0000, 0x02, 0x01, 512, 40, 0, 0x0C | 0x80 | 0x40, 0, 32, 0x02}, // more than room
	    {0x0000, 0x02, 0x03, 512, 0, 0, 0x10 | 0x80 | 0x40, 0, 0, 0x02},   // autosense failed
	    {0x0000, 0x02, 0x01, 512, 18, CAM_SENSE_PTR, 0x0C | 0x40, 0, -1, 0x02},
	    {0x0000, 0, 0x04, 512, 0, 0, 0x13 | 0x40, 0, -1, 0},         // no SCSI status
	    {0x0000, 0, 0x10, 512, 0, 0, 0x04 | 0x40, 0, -1, 0},         // response info
	    {0x0049, 0, 0, 0, 0, 0, 0x0F | 0x40, 512, -1, 0},            // mismatch, nothing moved
	    {0x0049, 0, 0, 256, 0, 0, 0x01, 256, -1, 0},
	    {0x0043, 0, 0, 0, 0, 0, 0x0A | 0x40, 512, -1, 0},
	    {0x8008, 0, 0, 0, 0, 0, 0x0E | 0x40, 512, -1, 0},            // reset: the whole word
	    {0x0022, 0, 0, 0, 0, 0, 0x19 | 0x40, 512, -1, 0},
	    {0x0048, 0, 0, 0, 0, 0, 0x18 | 0x40, 512, -1, 0},            // task terminated
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << "IOCStatus 0x" << row.iocstatus
						<< " state 0x" << (int)row.state);
		union ccb *c = io_ccb(CAM_DIR_IN | CAM_DATA_PHYS | row.extra_flags, 512);
		c->csio.sense_len = 32;
		memset(&c->csio.sense_data, 0xEE, sizeof(c->csio.sense_data));
		start(c);
		const uint8_t *f = last_io();
		frame_reply(f, row.iocstatus, row.scsi_status, row.state, row.count, row.sense_count);
		ASSERT_TRUE(done(c));
		EXPECT_EQ(c->ccb_h.status, row.want_status);
		EXPECT_EQ(c->csio.resid, row.want_resid);
		EXPECT_EQ(c->csio.scsi_status, row.want_scsi_status);
		const uint8_t *sd = c->csio.sense_data.bytes;
		if (row.copied < 0) {
			EXPECT_EQ(sd[0], 0xEE);
		} else {
			for (int i = 0; i < 32; i++)
				EXPECT_EQ(sd[i], i < row.copied ? 0x70 + i : 0xEE) << i;
			EXPECT_EQ(c->csio.sense_resid, 32 - row.copied);
		}
		EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
		// Only the standing event request is left pending.
		EXPECT_EQ(TAILQ_FIRST(&mpt->request_pending_list),
			  TAILQ_LAST(&mpt->request_pending_list, req_queue));
		release(c);
	}
	// Every reply frame went back to the IOC.
	EXPECT_EQ(ioc.free_frames.size(), 15u);
}

// Without a free request the CCB is requeued and the SIM queue frozen once;
// the next completion releases it.
TEST_F(MptScsiIo, RunningOutOfRequestsRequeues)
{
	mpt->verbose = MPT_PRT_DEBUG;
	std::vector<struct mpt_request *> taken;
	while (struct mpt_request *r = mpt_get_request(mpt, MPT_NOSLEEP))
		taken.push_back(r);
	fake::console.clear();
	union ccb *a = io_ccb(CAM_DIR_IN | CAM_DATA_PHYS, 512);
	union ccb *b = io_ccb(CAM_DIR_IN | CAM_DATA_PHYS, 512);
	start(a);
	start(b);
	for (union ccb *c : {a, b}) {
		ASSERT_TRUE(done(c));
		EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQUEUE_REQ);
		EXPECT_FALSE(c->ccb_h.status & CAM_SIM_QUEUED);
	}
	EXPECT_TRUE(mpt->simq_frozen);
	EXPECT_EQ(mpt->sim->devq->send_queue.qfrozen_cnt, 1u);
	size_t at = fake::console.find("FREEZEQ\n");
	ASSERT_NE(at, std::string::npos);
	EXPECT_EQ(fake::console.find("FREEZEQ\n", at + 1), std::string::npos);
	EXPECT_TRUE(ioc.scsi_ios.empty());
	mpt_free_request(mpt, taken.back());
	taken.pop_back();
	union ccb *c = io_ccb(CAM_DIR_IN | CAM_DATA_PHYS, 512);
	start(c);
	ASSERT_EQ(ioc.scsi_ios.size(), 1u);
	context_reply(last_io());
	ASSERT_TRUE(done(c));
	EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	EXPECT_FALSE(mpt->simq_frozen);
	EXPECT_TRUE(console_has("THAWQ\n"));
	// CAM released the SIM queue on the completion's word.
	EXPECT_EQ(mpt->sim->devq->send_queue.qfrozen_cnt, 0u);
	for (struct mpt_request *r : taken)
		mpt_free_request(mpt, r);
}

// Lists that cannot be built fail the CCB before anything is sent: too many
// segments (0x1A, no message), a virtual scatter/gather list (0x04 with the
// error printed), no request left for chain space (0x1B, SIM queue frozen).
TEST_F(MptScsiIo, ListFailuresCompleteTheCcb)
{
	std::vector<bus_dma_segment_t> segs(40);
	for (size_t i = 0; i < segs.size(); i++)
		segs[i] = {(bus_addr_t)(0x00400000 + 0x1000 * i), 512};
	const struct {
		uint32_t flags;
		int nseg;
		uint32_t max_seg;
		bool starve;
		uint32_t want;
		const char *says;
		bool simq;
	} rows[] = {
	    {CAM_SCATTER_VALID | CAM_SG_LIST_PHYS, 8, 8, false, 0x1A, nullptr, false},
	    {CAM_SCATTER_VALID, 2, 1000, false, 0x04, "mpt_execute_req: err 14\n", false},
	    {CAM_SCATTER_VALID | CAM_SG_LIST_PHYS, 34, 1000, true, 0x1B, nullptr, true},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << row.nseg << " segments");
		mpt->max_seg_cnt = row.max_seg;
		std::vector<struct mpt_request *> taken;
		if (row.starve) // one left: the I/O's own
			while (free_count() > 1)
				taken.push_back(mpt_get_request(mpt, MPT_NOSLEEP));
		int before = free_count();
		union ccb *c = io_ccb(CAM_DIR_IN | row.flags, 512 * (uint32_t)row.nseg);
		c->csio.data_ptr = reinterpret_cast<uint8_t *>(segs.data());
		c->csio.sglist_cnt = (uint16_t)row.nseg;
		fake::console.clear();
		start(c);
		ASSERT_TRUE(done(c));
		EXPECT_EQ(c->ccb_h.status, row.want | CAM_DEV_QFRZN);
		EXPECT_TRUE(ioc.scsi_ios.empty());
		EXPECT_EQ(free_count(), before);
		EXPECT_EQ(console_has("mpt_execute_req: err"), row.says != nullptr) << fake::console;
		if (row.says != nullptr) {
			EXPECT_TRUE(console_has(row.says));
		}
		EXPECT_EQ((bool)mpt->simq_frozen, row.simq);
		for (struct mpt_request *r : taken)
			mpt_free_request(mpt, r);
		if (row.simq) {
			xpt_release_simq(mpt->sim, 1);
			mpt->simq_frozen = 0;
		}
		release(c);
	}
}

// A CCB aborted while its buffer was being mapped is completed as it stands
// and its request freed; nothing reaches the IOC.
TEST_F(MptScsiIo, CancelledWhileMapping)
{
	union ccb *c = io_ccb(CAM_DIR_IN, 512);
	c->ccb_h.sim_priv[0].ptr = mpt;
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	req->ccb = c;
	memset(req->req_vbuf, 0, 60);
	c->ccb_h.status = CAM_REQ_ABORTED | CAM_SIM_QUEUED;
	bus_dma_segment_t seg = {0x00300000, 512};
	mpt_execute_req(req, &seg, 1, 0);
	pump();
	ASSERT_TRUE(done(c));
	EXPECT_EQ(c->ccb_h.status, (uint32_t)CAM_REQ_ABORTED);
	EXPECT_TRUE(console_has("mpt_execute_req: I/O cancelled (status 0x202)\n")) << fake::console;
	EXPECT_TRUE(ioc.scsi_ios.empty());
	EXPECT_EQ(req->state, REQ_FREE);
}

// On the physical-disk bus a SCSI I/O becomes a RAID pass-through to the
// member's IOC id; the INQUIRY data of a member says "no peripheral type"
// unless vital product data was asked for; the same INQUIRY on the main
// bus comes back as the device sent it.
TEST_F(MptScsiIo, PassThroughInquiryHidesMembers)
{
	struct cam_devq *devq = cam_simq_alloc(16);
	phys_sim = cam_sim_alloc(mpt_action, mpt_poll, "mpt", mpt, 0, 1, 16, devq);
	ASSERT_NE(phys_sim, nullptr);
	ASSERT_EQ(xpt_bus_register(phys_sim, 1), 0);
	mpt->phydisk_sim = phys_sim;
	mpt->raid_max_disks = 4;
	mpt->raid_disks = static_cast<struct mpt_rdisk *>(
	    malloc(4 * sizeof(struct mpt_rdisk), M_DEVBUF, M_WAITOK | M_ZERO));
	mpt->raid_disks[2].flags = RDISK_ACTIVE;
	mpt->raid_disks[2].config_page[4] = 9; // PhysDiskID
	const struct {
		bool phys;
		uint8_t cdb1;
		uint8_t fn, target, byte0;
	} rows[] = {
	    {true, 0x00, 0x16, 9, 0x1F},
	    {true, 0x01, 0x16, 9, 0x00},
	    {false, 0x00, 0x00, 2, 0x00},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << "phys " << row.phys << " evpd " << (int)row.cdb1);
		struct cam_sim *sim = row.phys ? phys_sim : mpt->sim;
		union ccb *c = io_ccb(CAM_DIR_IN, 36, 0, sim, 2);
		c->csio.cdb_len = 6;
		const uint8_t inq[6] = {0x12, row.cdb1, 0, 0, 36, 0};
		memcpy(c->csio.cdb_io.cdb_bytes, inq, 6);
		memset(data, 0, 36);
		start(c, sim);
		ASSERT_FALSE(ioc.scsi_ios.empty());
		const uint8_t *f = last_io();
		EXPECT_EQ(f[3], row.fn);
		EXPECT_EQ(f[0], row.target);
		// The IOC moved the data: a disk's INQUIRY, type 0.
		data[0] = 0x00;
		context_reply(f);
		ASSERT_TRUE(done(c));
		EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
		EXPECT_EQ(data[0], row.byte0);
	}
	// A member the IOC does not list is not there.
	union ccb *c = io_ccb(CAM_DIR_IN, 36, 0, phys_sim, 1);
	size_t posted = ioc.scsi_ios.size();
	start(c, phys_sim);
	ASSERT_TRUE(done(c));
	EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_DEV_NOT_THERE);
	EXPECT_EQ(ioc.scsi_ios.size(), posted);
	// The start routine's own check, for a member gone since: not there,
	// and its request back in the pool.
	union ccb *e = io_ccb(CAM_DIR_IN, 36, 0, phys_sim, 1);
	e->ccb_h.sim_priv[0].ptr = mpt;
	int before = free_count();
	mpt_start(phys_sim, e);
	pump();
	ASSERT_TRUE(done(e));
	EXPECT_EQ(e->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_DEV_NOT_THERE);
	EXPECT_FALSE(e->ccb_h.status & CAM_SIM_QUEUED);
	EXPECT_EQ(free_count(), before);
	EXPECT_EQ(ioc.scsi_ios.size(), posted);
}

// A late reply of a timed-out request completes it from the time-out list;
// replies naming a free request or one without a CCB are reported and
// ignored.
TEST_F(MptScsiIo, LateAndStrayReplies)
{
	union ccb *c = io_ccb(CAM_DIR_IN | CAM_DATA_PHYS, 512);
	start(c);
	const uint8_t *f = last_io();
	struct mpt_request *req = req_of(f);
	TAILQ_REMOVE(&mpt->request_pending_list, req, links);
	TAILQ_INSERT_TAIL(&mpt->request_timeout_list, req, links);
	req->state |= REQ_TIMEDOUT;
	char want[96];
	snprintf(want, sizeof(want), "completing timedout/aborted req %p:%u\n", (void *)req, req->serno);
	context_reply(f);
	ASSERT_TRUE(done(c));
	EXPECT_TRUE(console_has(want)) << fake::console;
	EXPECT_TRUE(TAILQ_EMPTY(&mpt->request_timeout_list));
	EXPECT_EQ(req->state, REQ_FREE);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);

	fake::console.clear();
	EXPECT_EQ(mpt_scsi_reply_handler(mpt, req, 0, nullptr), 1);
	EXPECT_TRUE(console_has("mpt_scsi_reply_handler: req already free\n"));
	struct mpt_request *bare = mpt_get_request(mpt, MPT_NOSLEEP);
	snprintf(want, sizeof(want), "mpt_scsi_reply_handler: req %p:%u with no ccb\n", (void *)bare,
		 bare->serno);
	EXPECT_EQ(mpt_scsi_reply_handler(mpt, bare, 0, nullptr), 1);
	EXPECT_TRUE(console_has(want)) << fake::console;
	EXPECT_EQ(bare->state, REQ_ALLOCATED);
	mpt_free_request(mpt, bare);
}

// At debug verbosity (exactly 6) each start and completion is traced; from
// 6 up the unused frame bytes behind the list, and a borrowed chain area,
// read 0xFF; from 7 the request and its chain areas are dumped.
TEST_F(MptScsiIo, DebugTraceAndFill)
{
	std::vector<bus_dma_segment_t> segs(34);
	for (size_t i = 0; i < segs.size(); i++)
		segs[i] = {(bus_addr_t)(0x00400000 + 0x1000 * i), 512};
	const struct {
		uint32_t verbose, flags, len;
		int nseg;
		const char *says; // after "mpt_start: "
		bool fill, dump;
	} rows[] = {
	    {MPT_PRT_WARN, CAM_DIR_IN | CAM_DATA_PHYS, 512, 1, nullptr, false, false},
	    {MPT_PRT_DEBUG, CAM_DIR_IN | CAM_DATA_PHYS, 512, 1, "SCSI_IO_REQUEST op 0x28 (read 512 bytes) tgt 3 lun 0 req ", true, false},
	    {MPT_PRT_DEBUG, CAM_DIR_OUT | CAM_DATA_PHYS, 1, 1, "SCSI_IO_REQUEST op 0x28 (write 1 byte) tgt 3 lun 0 req ", true, false},
	    {MPT_PRT_DEBUG, CAM_DIR_NONE, 0, 0, "SCSI_IO_REQUEST op 0x28 tgt 3 lun 0 req ", true, false},
	    {MPT_PRT_DEBUG1, CAM_DIR_IN | CAM_SCATTER_VALID | CAM_SG_LIST_PHYS, 512 * 34, 34, nullptr, true, true},
	};
	mpt->max_seg_cnt = 1000;
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << "verbose " << row.verbose << " nseg " << row.nseg);
		mpt->verbose = row.verbose;
		union ccb *c = io_ccb(row.flags, row.len);
		if (row.flags & CAM_SCATTER_VALID) {
			c->csio.data_ptr = reinterpret_cast<uint8_t *>(segs.data());
			c->csio.sglist_cnt = (uint16_t)row.nseg;
		}
		fake::console.clear();
		start(c);
		const uint8_t *f = last_io();
		struct mpt_request *req = req_of(f);
		if (row.says != nullptr) {
			EXPECT_TRUE(console_has(std::string("mpt_start: ") + row.says)) << fake::console;
		} else {
			EXPECT_FALSE(console_has("mpt_start: ")) << fake::console;
		}
		// Behind the frame's list (one element, or five and the chain) and
		// behind each chained list: 34 segments are 5 in the frame, lists
		// of 9 and a chain at 128, 256 and 384 and the last 2 in a
		// borrowed area.
		const uint8_t *borrowed = req->chain != nullptr
					      ? static_cast<const uint8_t *>(req->chain->req_vbuf)
					      : nullptr;
		std::vector<std::pair<const uint8_t *, std::pair<uint32_t, uint32_t>>> gaps;
		if (row.nseg > 5) {
			ASSERT_NE(borrowed, nullptr);
			gaps = {{f, {96, 128}}, {f, {208, 256}}, {f, {336, 384}}, {f, {464, 480}},
				{borrowed, {16, 512}}};
		} else {
			gaps = {{f, {56, 480}}};
		}
		for (const auto &g : gaps)
			for (uint32_t i = g.second.first; i < g.second.second; i++)
				if (g.first[i] != (row.fill ? 0xFF : 0x00)) {
					ADD_FAILURE() << (g.first == f ? "frame" : "borrowed") << " byte " << i
						      << " is 0x" << std::hex << (int)g.first[i];
					break;
				}
		EXPECT_EQ(console_has("  Additional Chain Area 0\n"), row.dump) << fake::console;
		fake::console.clear();
		uint16_t serno = req->serno;
		context_reply(f);
		ASSERT_TRUE(done(c));
		char want[96];
		snprintf(want, sizeof(want), "mpt_scsi_reply_handler: %p:%u complete\n", (void *)req,
			 serno);
		EXPECT_EQ(console_has(want), row.verbose == MPT_PRT_DEBUG) << fake::console;
		memset(req->req_vbuf, 0, MPT_REQUEST_AREA);
	}
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// ---- Personalities, the registry's defaults, request-list completion -----

namespace {

std::vector<std::string> pers_log;
int pers_fail_attach = -1, pers_fail_enable = -1, pers_refuse = -1;

struct mpt_personality test_pers[3];

// Each operation logs its letter and the personality's number.
template <int N> struct Ops {
	static void log(const char *what) { pers_log.push_back(std::string(what) + std::to_string(N)); }
	static int probe(struct mpt_softc *) { log("p"); return pers_refuse == N ? ENXIO : 0; }
	static int attach(struct mpt_softc *) { log("a"); return pers_fail_attach == N ? EIO : 0; }
	static int enable(struct mpt_softc *) { log("e"); return pers_fail_enable == N ? EIO : 0; }
	static void ready(struct mpt_softc *) { log("r"); }
	static void reset(struct mpt_softc *, int result) { log(result == 0 ? "x" : "X"); }
	static void shutdown(struct mpt_softc *) { log("s"); }
	static void detach(struct mpt_softc *) { log("d"); }
	static void fill(struct mpt_personality *p, const char *name)
	{
		memset(p, 0, sizeof(*p));
		p->name = name;
		p->probe = probe;
		p->attach = attach;
		p->enable = enable;
		p->ready = ready;
		p->reset = reset;
		p->shutdown = shutdown;
		p->detach = detach;
	}
};

std::string joined()
{
	std::string s;
	for (const std::string &e : pers_log)
		s += (s.empty() ? "" : " ") + e;
	return s;
}

class MptPers : public MptIoc {
protected:
	struct re_info_t re = {};
	const struct re_info_t *saved_re = nullptr;
	void SetUp() override
	{
		MptIoc::SetUp();
		memset(mpt_personalities, 0, sizeof(mpt_personalities));
		Ops<0>::fill(&test_pers[0], "t0");
		Ops<1>::fill(&test_pers[1], "t1");
		Ops<2>::fill(&test_pers[2], "t2");
		for (auto &p : test_pers)
			ASSERT_EQ(mpt_modevent(nullptr, MOD_LOAD, &p), 0);
		pers_log.clear();
		pers_fail_attach = pers_fail_enable = pers_refuse = -1;
		saved_re = this_re;
		this_re = &re;
	}
	void TearDown() override
	{
		this_re = saved_re;
		while (!TAILQ_EMPTY(&mpt_tailq))
			TAILQ_REMOVE(&mpt_tailq, TAILQ_FIRST(&mpt_tailq), links);
		MptIoc::TearDown();
	}
	bool listed()
	{
		struct mpt_softc *m;
		TAILQ_FOREACH(m, &mpt_tailq, links)
			if (m == mpt)
				return true;
		return false;
	}
};

} // namespace

// Attach probes and attaches in slot order, then enables; ready runs in
// slot order, shutdown and detach in reverse; a failed attach or enable
// detaches what was attached (reverse order) and is returned; a refusing
// probe leaves its personality out of every later walk.
TEST_F(MptPers, WalkedInSlotOrder)
{
	const struct {
		int refuse, fail_attach, fail_enable;
		int result;
		const char *attach_log;
		uint32_t mask;
		const char *says;
	} rows[] = {
	    {-1, -1, -1, 0, "p0 a0 p1 a1 p2 a2 e0 e1 e2", 0x7, nullptr},
	    {1, -1, -1, 0, "p0 a0 p1 p2 a2 e0 e2", 0x5, nullptr},
	    {-1, 1, -1, EIO, "p0 a0 p1 a1 d0", 0x0, nullptr},
	    {-1, -1, 2, EIO, "p0 a0 p1 a1 p2 a2 e0 e1 e2 d2 d1 d0", 0x0,
	     "personality t2 attached but would not enable (5)\n"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.attach_log);
		pers_refuse = row.refuse;
		pers_fail_attach = row.fail_attach;
		pers_fail_enable = row.fail_enable;
		pers_log.clear();
		fake::console.clear();
		for (auto &p : test_pers)
			p.use_count = 0;
		EXPECT_EQ(mpt_attach(mpt), row.result);
		EXPECT_EQ(joined(), row.attach_log);
		EXPECT_EQ(mpt->mpt_pers_mask, row.mask);
		if (row.says != nullptr) {
			EXPECT_TRUE(console_has(row.says)) << fake::console;
		}
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(test_pers[i].use_count, (row.mask >> i) & 1) << i;
		EXPECT_EQ(listed(), row.result == 0);
		if (row.result != 0)
			continue;
		pers_log.clear();
		mpt_postattach(nullptr);
		EXPECT_EQ(mpt_shutdown(mpt), 0);
		EXPECT_EQ(mpt_detach(mpt), 0);
		EXPECT_EQ(joined(), row.mask == 0x7 ? "r0 r1 r2 s2 s1 s0 d2 d1 d0" : "r0 r2 s2 s0 d2 d0");
		EXPECT_EQ(mpt->mpt_pers_mask, 0u);
		EXPECT_FALSE(listed());
		for (auto &p : test_pers)
			EXPECT_EQ(p.use_count, 0u);
	}
}

// A reset calls every attached personality's reset hook once, in slot
// order, with the reset's result, and counts the reset; with reinit the
// IOC is brought back to operational with its reply frames, events on,
// port 0 enabled and interrupts unmasked. A reset that needs the hard
// path does so.
TEST_F(MptPers, ResetCallsEachPersonalityOnce)
{
	Running::up(nullptr, mpt, ioc);
	pers_refuse = 1;
	ASSERT_EQ(mpt_attach(mpt), 0);
	pers_log.clear();
	uint32_t resets = mpt->reset_cnt;
	size_t handshakes = ioc.handshakes.size();
	ioc.mask_writes.clear();
	ASSERT_EQ(ioc.state, MPT_DB_STATE_RUNNING);
	EXPECT_EQ(mpt_reset(mpt, 1), 0);
	EXPECT_EQ(ioc.soft_resets, 1);
	EXPECT_EQ(ioc.hard_resets, 0);
	EXPECT_EQ(mpt->reset_cnt, resets + 1);
	// Reset hooks, then the ready hooks post again what the IOC lost.
	EXPECT_EQ(joined(), "x0 x2 r0 r2");
	ASSERT_EQ(ioc.handshakes.size(), handshakes + 1);
	EXPECT_EQ(ioc.handshakes.back()[0] >> 24, (uint32_t)MPI_FUNCTION_IOC_INIT);
	EXPECT_EQ(ioc.state, MPT_DB_STATE_RUNNING);
	EXPECT_EQ(ioc.free_frames.size(), 15u);
	EXPECT_EQ(ioc.event_ctx & 0xFFFF0000u, MPT_REPLY_HANDLER_EVENTS);
	ASSERT_FALSE(ioc.mask_writes.empty());
	EXPECT_EQ(ioc.mask_writes.back(), 0x1u);
	// Not running: the soft reset fails and a hard reset brings it to ready.
	pers_log.clear();
	ioc.state = MPT_DB_STATE_FAULT;
	fake::console.clear();
	EXPECT_EQ(mpt_reset(mpt, 0), 0);
	EXPECT_TRUE(console_has("soft reset failed: device not running\n"));
	EXPECT_EQ(ioc.hard_resets, 1);
	EXPECT_EQ(joined(), "x0 x2");
	EXPECT_EQ(mpt->reset_cnt, resets + 2);
	mpt_detach(mpt);
}

// The model flags decide the hard-disk-only configuration: without the
// flag attach clears it, with it the setting stays.
TEST_F(MptPers, HardDiskOnlyConfigByModel)
{
	for (uint32_t flags : {0x0u, 0x4u, 0xFFFFFFFBu}) {
		re.re_flags = flags;
		hard_disk_only_config = 1;
		ASSERT_EQ(mpt_attach(mpt), 0);
		EXPECT_EQ(hard_disk_only_config, (flags & 0x4) ? 1 : 0) << std::hex << flags;
		mpt_detach(mpt);
	}
}

// Core enable: events on, the interrupt routine, reply interrupts on, the
// routine again, port 0 enabled; a port that does not enable fails with
// ENXIO. Shutdown and detach mask both interrupts.
TEST_F(MptIoc, CoreEnableAndShutdown)
{
	ASSERT_EQ(mpt_configure_ioc(mpt), 0);
	ioc.mask_writes.clear();
	size_t posted = ioc.posted.size();
	EXPECT_EQ(mpt_core_enable(mpt), 0);
	ASSERT_EQ(ioc.posted.size(), posted + 2);
	EXPECT_EQ(ioc.req_frame(ioc.posted[posted])[3], MPI_FUNCTION_EVENT_NOTIFICATION);
	EXPECT_EQ(ioc.req_frame(ioc.posted[posted])[0], 1);
	EXPECT_EQ(ioc.req_frame(ioc.posted[posted + 1])[3], MPI_FUNCTION_PORT_ENABLE);
	EXPECT_EQ(ioc.mask_writes, std::vector<uint32_t>{0x1});
	ioc.answer_port_enable = false;
	fake::console.clear();
	EXPECT_EQ(mpt_core_enable(mpt), ENXIO);
	EXPECT_TRUE(console_has("failed to enable port 0\n"));
	ioc.mask_writes.clear();
	mpt_core_shutdown(mpt);
	mpt_core_detach(mpt);
	EXPECT_EQ(ioc.mask_writes, (std::vector<uint32_t>{0x9, 0x9}));
}

// The default handler reports the reply and gives its frame back; the
// default event operation prints the whole event code at debug verbosity.
TEST_F(MptIoc, DefaultsReportWhatTheyGet)
{
	Running::up(nullptr, mpt, ioc);
	size_t frames = ioc.free_frames.size();
	std::vector<uint8_t> r(0x18, 0);
	r[2] = 6;
	r[3] = 0x33;
	mpt_wr4(r.data(), 8, MPT_CBI_TO_HID(7) | 5);
	ioc.post_address(r);
	uint32_t desc = ioc.replies.back();
	fake::console.clear();
	mpt_intr(mpt);
	char want[96];
	snprintf(want, sizeof(want), "Default Handler Called: req=%p:%u reply_descriptor=%x frame=%p\n",
		 (void *)&mpt->request_pool[5], mpt->request_pool[5].serno, desc,
		 (void *)(mpt->reply + ((desc << 1) - REPLY_PHYS)));
	EXPECT_TRUE(console_has(want)) << want << fake::console;
	EXPECT_TRUE(console_has("Address Reply:\n"));
	EXPECT_TRUE(console_has("Reply Frame Ignored\n"));
	EXPECT_EQ(ioc.free_frames.size(), frames);
	// A context reply: no frame, nothing handed back.
	ioc.replies.push_back(MPT_CBI_TO_HID(7) | 6);
	fake::console.clear();
	mpt_intr(mpt);
	EXPECT_TRUE(console_has("reply_descriptor=70006 frame=0\n")) << fake::console;
	EXPECT_FALSE(console_has("Address Reply:\n"));

	uint8_t ev[0x1C] = {};
	mpt_wr4(ev, 0x14, 0x00000116);
	const struct {
		uint32_t verbose;
		bool says;
	} rows[] = {{MPT_PRT_DEBUG, true}, {MPT_PRT_INFO, false}};
	for (const auto &row : rows) {
		mpt->verbose = row.verbose;
		fake::console.clear();
		EXPECT_EQ(mpt_stdevent(mpt, nullptr, ev), 0);
		EXPECT_EQ(console_has("mpt_stdevent: 0x116\n"), row.says) << fake::console;
	}
}

// Completing a list as if the IOC had answered: head first, each request
// off the list and handed to its context's handler with a 20-byte frame
// of its function, its context and the given IOCStatus.
TEST_F(MptIoc, RequestListCompletedAsAnswered)
{
	struct Seen {
		struct mpt_request *req;
		uint32_t desc;
		uint8_t len, fn;
		uint32_t ctx;
		uint16_t status;
		bool listed;
	};
	static std::vector<Seen> seen;
	static struct mpt_softc *owner;
	seen.clear();
	owner = mpt;
	auto h = [](struct mpt_softc *m, struct mpt_request *req, uint32_t desc, void *frame) {
		const uint8_t *f = static_cast<const uint8_t *>(frame);
		seen.push_back({req, desc, f[2], f[3], mpt_rd4(f, 8), mpt_rd2(f, 14),
				mpt_req_on_list(&owner->request_pending_list, req)});
		(void)m;
		return 1;
	};
	uint32_t id = 0;
	ASSERT_EQ(mpt_register_handler(mpt, 0, h, &id), 0);
	struct mpt_request *r[3];
	const uint8_t fns[3] = {0x04, 0x15, 0x00};
	for (int i = 0; i < 3; i++) {
		r[i] = mpt_get_request(mpt, MPT_NOSLEEP);
		memset(r[i]->req_vbuf, 0, 16);
		mpt_wr1(r[i]->req_vbuf, 3, fns[i]);
		mpt_wr4(r[i]->req_vbuf, 8, r[i]->index | id);
		mpt_send_cmd(mpt, r[i]);
	}
	// The pending list holds the newest first.
	EXPECT_EQ(TAILQ_FIRST(&mpt->request_pending_list), r[2]);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(r[i]->state, REQ_ALLOCATED | REQ_QUEUED);
	mpt_complete_request_chain(mpt, &mpt->request_pending_list, 0x0008);
	ASSERT_EQ(seen.size(), 3u);
	for (int i = 0; i < 3; i++) {
		const Seen &s = seen[(size_t)i];
		EXPECT_EQ(s.req, r[2 - i]);
		EXPECT_EQ(s.desc, r[2 - i]->index | id);
		EXPECT_EQ(s.len, 20);
		EXPECT_EQ(s.fn, fns[2 - i]);
		EXPECT_EQ(s.ctx, r[2 - i]->index | id);
		EXPECT_EQ(s.status, 0x0008);
		EXPECT_FALSE(s.listed);
	}
	EXPECT_TRUE(TAILQ_EMPTY(&mpt->request_pending_list));
	for (auto *q : r)
		mpt_free_request(mpt, q);
	mpt_deregister_handler(mpt, 0, h, id);
}

// Freeing a request frees its borrowed chain records with it (to the tail
// of the free list) and forgets its CCB.
TEST_F(MptIoc, FreeingReturnsTheChain)
{
	struct mpt_request *a = mpt_get_request(mpt, MPT_NOSLEEP);
	struct mpt_request *b = mpt_get_request(mpt, MPT_NOSLEEP);
	struct mpt_request *c = mpt_get_request(mpt, MPT_NOSLEEP);
	a->chain = b;
	b->chain = c;
	a->ccb = reinterpret_cast<union ccb *>(0x1234);
	mpt_free_request(mpt, a);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS);
	EXPECT_EQ(a->chain, nullptr);
	EXPECT_EQ(b->chain, nullptr);
	EXPECT_EQ(a->ccb, nullptr);
	for (struct mpt_request *q : {a, b, c}) {
		EXPECT_EQ(q->state, REQ_FREE);
		EXPECT_EQ(q->serno, 0);
	}
	// The tail of the free list, the last chain record first.
	EXPECT_EQ(TAILQ_LAST(&mpt->request_free_list, req_queue), a);
	EXPECT_EQ(TAILQ_PREV(a, req_queue, links), b);
	EXPECT_EQ(TAILQ_PREV(b, req_queue, links), c);
}

// A pass that fails at Port Facts resets and starts again; the firmware
// image of the first pass is given back before the second uploads it
// again. A failed upload releases the image and fails with EIO.
TEST_F(MptIoc, FirmwareUploadOncePerPass)
{
	auto held = []() { return (int64_t)fake::malloc_calls - (int64_t)fake::free_calls; };
	ioc.flags = 0x01;
	ioc.fw_size = 0x800;
	ioc.portfacts_fail = 1;
	int64_t before = held();
	fake::console.clear();
	ASSERT_EQ(mpt_configure_ioc(mpt), 0);
	EXPECT_TRUE(console_has("mpt_get_portfacts failed\n"));
	int uploads = 0;
	for (const auto &m : ioc.handshakes)
		uploads += (m[0] >> 24) == MPI_FUNCTION_FW_UPLOAD;
	EXPECT_EQ(uploads, 2);
	ASSERT_NE(mpt->fw_image, nullptr);
	EXPECT_EQ(mpt->fw_image_size, 0x800u);
	mpt_free_fw_mem(mpt);
	EXPECT_EQ(held(), before);

	ioc.state = MPT_DB_STATE_READY;
	ioc.upload_status = 0x0001;
	fake::console.clear();
	EXPECT_EQ(mpt_configure_ioc(mpt), EIO);
	EXPECT_TRUE(console_has("fw upload failed.\n"));
	EXPECT_EQ(mpt->fw_image, nullptr);
	EXPECT_EQ(mpt->fw_image_size, 0u);
	EXPECT_EQ(held(), before);
}

// Diagnostic access that never unlocks: 19 tries of the key sequence, then
// EIO; the hard reset says so and resets the adapter anyway.
TEST_F(MptIoc, DiagnosticAccessRefused)
{
	ioc.keys_ignored = true;
	EXPECT_EQ(mpt_enable_diag_mode(mpt), EIO);
	fake::console.clear();
	ioc.state = MPT_DB_STATE_FAULT;
	mpt_hard_reset(mpt);
	EXPECT_TRUE(console_has("WARNING - Could not enter diagnostic mode !\n"));
	EXPECT_TRUE(console_has("Trying to reset anyway.\n"));
	EXPECT_EQ(ioc.hard_resets, 1);
	EXPECT_EQ(ioc.state, MPT_DB_STATE_READY);
}

// Soft reset refusals: not running, or a doorbell in use.
TEST_F(MptIoc, SoftResetRefusals)
{
	const struct {
		uint32_t state;
		bool inuse;
		int result;
		const char *says;
	} rows[] = {
	    {MPT_DB_STATE_READY, false, MPT_FAIL, "soft reset failed: device not running\n"},
	    {MPT_DB_STATE_FAULT, false, MPT_FAIL, "soft reset failed: device not running\n"},
	    {MPT_DB_STATE_RUNNING, true, MPT_FAIL, "soft reset failed: doorbell wedged\n"},
	    {MPT_DB_STATE_RUNNING, false, MPT_OK, nullptr},
	};
	for (const auto &row : rows) {
		ioc.state = row.state;
		ioc.inuse = row.inuse;
		int soft = ioc.soft_resets;
		fake::console.clear();
		EXPECT_EQ(mpt_soft_reset(mpt), row.result);
		if (row.says != nullptr) {
			EXPECT_TRUE(console_has(row.says)) << fake::console;
			EXPECT_EQ(ioc.soft_resets, soft);
		} else {
			EXPECT_EQ(ioc.soft_resets, soft + 1);
			EXPECT_EQ(ioc.state, MPT_DB_STATE_READY);
		}
	}
	ioc.inuse = false;
}

// ---- Configuration requests and event replies --------------------------

// Every configuration request as the IOC receives it: the whole 40-byte
// frame cleared, the page named by the caller (a header read with version
// and length 0 and no data; a read with the type nibble only; a write with
// the header as it is), the data element after the frame, IOC-to-host for
// header and reads, host-to-IOC for the two writes.
TEST_F(MptIoc, ConfigRequestsNameTheirPageAndDirection)
{
	Running::up(this, mpt, ioc);
	const uint32_t addr = 7;
	std::vector<uint8_t> page(16, 0);
	page[0] = 3;	// version
	page[1] = 4;	// dwords
	page[2] = 1;	// number
	page[3] = 0x15; // changeable FC port page
	ioc.pages[5 << 8 | 1 | (int)(addr << 16)] = page;
	const uint32_t frame = mpt->request_frame_size * 4u;
	const struct {
		int action;
		uint32_t sge;
	} rows[] = {{0, 0xD1000000u}, {1, 0xD1000000u}, {6, 0xD1000000u},
		    {2, 0xD5000000u}, {4, 0xD5000000u}};
	for (const auto &r : rows) {
		// Stale bytes in every free frame: a field left unwritten shows.
		struct mpt_request *q;
		TAILQ_FOREACH(q, &mpt->request_free_list, links)
			memset(q->req_vbuf, 0xA5, 64);
		ioc.cfg_reqs.clear();
		ioc.cfg_pas.clear();
		uint8_t buf[16];
		memcpy(buf, page.data(), sizeof(buf));
		int rc;
		if (r.action == 0)
			rc = mpt_read_cfg_header(mpt, 5, 1, addr, buf, MPT_NOSLEEP, 100);
		else if (r.action == 2 || r.action == 4)
			rc = mpt_write_cfg_page(mpt, r.action, addr, buf, sizeof(buf), MPT_NOSLEEP, 100);
		else
			rc = mpt_read_cfg_page(mpt, r.action, addr, buf, sizeof(buf), MPT_NOSLEEP, 100);
		ASSERT_EQ(rc, 0) << r.action;
		ASSERT_EQ(ioc.cfg_reqs.size(), 1u) << r.action;
		const uint8_t *f = ioc.cfg_reqs[0].data();
		uint32_t pa = ioc.cfg_pas[0];
		uint32_t index = (pa - REQ_PHYS) / MPT_REQUEST_AREA;
		EXPECT_EQ(f[0], r.action);
		EXPECT_EQ(f[3], MPI_FUNCTION_CONFIG);
		EXPECT_EQ(mpt_rd4(f, 8), index | 0x1F0000u) << r.action;
		bool header = r.action == 0;
		EXPECT_EQ(f[0x14], header ? 0 : 3) << r.action;
		EXPECT_EQ(f[0x15], header ? 0 : 4) << r.action;
		EXPECT_EQ(f[0x16], 1) << r.action;
		bool write = r.action == 2 || r.action == 4;
		EXPECT_EQ(f[0x17], write ? 0x15 : 0x05) << r.action;
		EXPECT_EQ(mpt_rd4(f, 0x18), addr);
		EXPECT_EQ(mpt_rd4(f, 0x1C), r.sge | (header ? 0u : 16u)) << r.action;
		EXPECT_EQ(mpt_rd4(f, 0x20), header ? 0u : pa + frame) << r.action;
		for (unsigned off : {1u, 2u, 4u, 5u, 6u, 7u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u,
				     0x24u, 0x25u, 0x26u, 0x27u})
			EXPECT_EQ(f[off], 0) << "action " << r.action << " byte " << off;
		if (write) {
			EXPECT_EQ(ioc.cfg_writes.back().action, r.action);
		}
	}
}

// A configuration request whose wait runs out is left with the IOC: the
// caller reports it, and the late reply gives the request back.
TEST_F(MptIoc, ConfigTimeoutsLeaveTheRequestToItsLateReply)
{
	Running::up(this, mpt, ioc);
	std::vector<uint8_t> page(8, 0);
	page[1] = 2;
	page[3] = 0x11;
	ioc.pages[1 << 8 | 4] = page;
	const struct {
		int kind; // 0 header, 1 read, 2 write
		int result;
		const char *text;
	} rows[] = {{0, ETIMEDOUT, "read_cfg_header timed out\n"},
		    {1, -1, "read_cfg_page(1) timed out\n"},
		    {2, -1, "mpt_write_cfg_page timed out\n"}};
	for (const auto &r : rows) {
		int before = free_count();
		ioc.reply_read = []() -> uint32_t { return MPT_REPLY_EMPTY; };
		fake::console.clear();
		uint8_t buf[8];
		memcpy(buf, page.data(), sizeof(buf));
		int rc = r.kind == 0   ? mpt_read_cfg_header(mpt, 1, 4, 0, buf, MPT_NOSLEEP, 5)
			 : r.kind == 1 ? mpt_read_cfg_page(mpt, 1, 0, buf, 8, MPT_NOSLEEP, 5)
				       : mpt_write_cfg_page(mpt, 2, 0, buf, 8, MPT_NOSLEEP, 5);
		EXPECT_EQ(rc, r.result) << r.text;
		EXPECT_TRUE(console_has(r.text)) << fake::console;
		EXPECT_EQ(free_count(), before - 1) << r.text;
		ioc.reply_read = nullptr;
		mpt_intr(mpt);
		EXPECT_EQ(free_count(), before) << r.text;
	}
}

// An IOC status other than success: the header read gives EIO (EINVAL
// for an invalid page, said only at verbosity 6), the page read and write
// -1; a failed read copies nothing into the caller's buffer; every
// request goes back.
TEST_F(MptIoc, ConfigStatusErrors)
{
	Running::up(this, mpt, ioc);
	std::vector<uint8_t> page(8, 0x77);
	page[0] = 0;
	page[1] = 2;
	page[2] = 4;
	page[3] = 0x11;
	ioc.pages[1 << 8 | 4] = page;
	int before = free_count();
	ioc.cfg_status = 0x0007;
	uint8_t hdr[4] = {};
	fake::console.clear();
	EXPECT_EQ(mpt_read_cfg_header(mpt, 1, 4, 0, hdr, MPT_NOSLEEP, 100), EIO);
	EXPECT_TRUE(console_has("mpt_read_cfg_header: Config Info Status 7\n")) << fake::console;
	uint8_t buf[8] = {0, 2, 4, 0x11, 0x5A, 0x5A, 0x5A, 0x5A};
	EXPECT_EQ(mpt_read_cfg_page(mpt, 1, 0, buf, sizeof(buf), MPT_NOSLEEP, 100), -1);
	EXPECT_TRUE(console_has("mpt_read_cfg_page: Config Info Status 7\n"));
	const uint8_t want[8] = {0, 2, 4, 0x11, 0x5A, 0x5A, 0x5A, 0x5A};
	EXPECT_EQ(memcmp(buf, want, sizeof(buf)), 0);
	EXPECT_EQ(mpt_write_cfg_page(mpt, 2, 0, buf, sizeof(buf), MPT_NOSLEEP, 100), -1);
	EXPECT_TRUE(console_has("mpt_write_cfg_page: Config Info Status 7\n"));
	EXPECT_TRUE(ioc.cfg_writes.empty());
	ioc.cfg_status = 0;
	// An absent page: quiet at the default verbosity, named at 6.
	fake::console.clear();
	EXPECT_EQ(mpt_read_cfg_header(mpt, 1, 9, 3, hdr, MPT_NOSLEEP, 100), EINVAL);
	EXPECT_EQ(fake::console, "");
	mpt->verbose = MPT_PRT_DEBUG;
	EXPECT_EQ(mpt_read_cfg_header(mpt, 1, 9, 3, hdr, MPT_NOSLEEP, 100), EINVAL);
	EXPECT_TRUE(console_has("Invalid Page Type 1 Number 9 Addr 0x3\n")) << fake::console;
	// A persistent page may be written; its attribute travels with it.
	uint8_t persistent[8] = {0, 2, 4, 0x21};
	ioc.pages[1 << 8 | 4] = std::vector<uint8_t>(persistent, persistent + 8);
	EXPECT_EQ(mpt_write_cfg_page(mpt, 4, 0, persistent, 8, MPT_NOSLEEP, 100), 0);
	ASSERT_FALSE(ioc.cfg_reqs.empty());
	EXPECT_EQ(ioc.cfg_reqs.back()[0x17], 0x21);
	EXPECT_EQ(free_count(), before);
}

namespace {

int pers_calls[2], pers_result[2];
int pers_event0(struct mpt_softc *, struct mpt_request *, void *)
{
	pers_calls[0]++;
	return pers_result[0];
}
int pers_event1(struct mpt_softc *, struct mpt_request *, void *)
{
	pers_calls[1]++;
	return pers_result[1];
}

} // namespace

// Event Notification replies go to the event operation of every attached
// personality (not to one merely loaded); when none handles the event the
// console says so, at verbosity 3 when some personality is attached, at 4
// when none is; the acknowledgement goes out either way.
TEST_F(MptIoc, EventRepliesFannedOutToAttachedPersonalities)
{
	Running::up(this, mpt, ioc);
	struct mpt_personality a = {}, b = {};
	a.name = "evt_a";
	a.id = 0;
	a.event = pers_event0;
	b.name = "evt_b";
	b.id = 1;
	b.event = pers_event1;
	memset(mpt_personalities, 0, sizeof(personalities));
	mpt_personalities[0] = &a;
	mpt_personalities[1] = &b;
	const std::string pre = std::string(device_get_nameunit(dev)) + ": ";
	const struct {
		uint32_t mask;
		int r0, r1;
		uint8_t ack;
		uint32_t verbose;
		int calls0, calls1;
		std::string text;
	} rows[] = {
	    {0x3, 0, 0, 1, 3, 1, 1,
	     pre + "Unhandled Event Notify Frame. Event 0x55 (ACK required).\n"},
	    {0x3, 0, 0, 0, 3, 1, 1,
	     pre + "Unhandled Event Notify Frame. Event 0x55 (ACK not required).\n"},
	    {0x3, 0, 1, 1, 3, 1, 1, ""},
	    {0x3, 1, 1, 0, 3, 1, 1, ""},
	    {0x2, 1, 0, 0, 3, 0, 1,
	     pre + "Unhandled Event Notify Frame. Event 0x55 (ACK not required).\n"},
	    {0x3, 0, 0, 0, 2, 1, 1, ""},
	    {0x0, 1, 1, 1, 4, 0, 0,
	     pre + "No Handlers For Any Event Notify Frames. Event 0x55 (ACK required).\n"},
	    {0x0, 1, 1, 0, 3, 0, 0, ""},
	};
	for (const auto &r : rows) {
		mpt->mpt_pers_mask = r.mask;
		pers_result[0] = r.r0;
		pers_result[1] = r.r1;
		pers_calls[0] = pers_calls[1] = 0;
		mpt->verbose = r.verbose;
		size_t acks = ioc.acks.size();
		fake::console.clear();
		ioc.post_event({0x55, r.ack});
		mpt_intr(mpt);
		EXPECT_EQ(pers_calls[0], r.calls0) << r.mask;
		EXPECT_EQ(pers_calls[1], r.calls1) << r.mask;
		EXPECT_EQ(fake::console, r.text);
		EXPECT_EQ(ioc.acks.size(), acks + r.ack);
		mpt_intr(mpt);
	}
	mpt->mpt_pers_mask = 0;
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// The event handler's other functions: an Event Ack reply, a Port Enable
// reply (said at verbosity 6) and anything else (said always); each lets
// the frame go back.
TEST_F(MptIoc, EventHandlerOtherFunctions)
{
	const std::string pre = std::string(device_get_nameunit(dev)) + ": ";
	const struct {
		uint8_t function;
		uint32_t verbose;
		std::string text;
	} rows[] = {
	    {MPI_FUNCTION_EVENT_ACK, 10, ""},
	    {MPI_FUNCTION_PORT_ENABLE, 6, pre + "enable port reply\n"},
	    {MPI_FUNCTION_PORT_ENABLE, 5, ""},
	    {0x09, 3, pre + "unknown event function: 9\n"},
	    {0x15, 0, pre + "unknown event function: 15\n"},
	};
	for (const auto &r : rows) {
		uint8_t frame[MPT_REPLY_SIZE] = {};
		frame[2] = 6;
		frame[3] = r.function;
		mpt->verbose = r.verbose;
		fake::console.clear();
		EXPECT_EQ(mpt_event_reply_handler(mpt, nullptr, 0, frame), 1);
		EXPECT_EQ(fake::console, r.text) << (int)r.function;
	}
}

// The core's own events: log data printed with its data dwords (only as
// many as the event says), none, event change and SAS device status
// handled silently, every other event left to others.
TEST_F(MptIoc, CoreEventOperation)
{
	const std::string pre = std::string(device_get_nameunit(dev)) + ": ";
	const struct {
		uint32_t event;
		uint16_t dwords;
		int handled;
		std::string text;
	} rows[] = {
	    {0x00, 0, 1, ""},
	    {0x0A, 0, 1, ""},
	    {0x0F, 0, 1, ""},
	    {0x01, 2, 1,
	     pre + "EvtLogData: IOCLogInfo: 0x00c0ffee\n" + pre +
		 "\tEvtLogData: Event Data:  00000011  00000022\n"},
	    {0x01, 0, 1, pre + "EvtLogData: IOCLogInfo: 0x00c0ffee\n" + pre + "\tEvtLogData: Event Data:\n"},
	    {0x02, 0, 0, ""},
	    {0x03, 0, 0, ""},
	    {0x0B, 0, 0, ""},
	    {0x0E, 0, 0, ""},
	};
	for (const auto &r : rows) {
		uint8_t frame[MPT_REPLY_SIZE] = {};
		mpt_wr2(frame, 0, r.dwords);
		frame[3] = MPI_FUNCTION_EVENT_NOTIFICATION;
		mpt_wr4(frame, 0x10, 0xc0ffee);
		mpt_wr4(frame, 0x14, r.event);
		mpt_wr4(frame, 0x1C, 0x11);
		mpt_wr4(frame, 0x20, 0x22);
		mpt_wr4(frame, 0x24, 0x33);
		mpt->verbose = MPT_PRT_WARN;
		fake::console.clear();
		EXPECT_EQ(mpt_core_event(mpt, nullptr, frame), r.handled) << r.event;
		EXPECT_EQ(fake::console, r.text) << r.event;
		mpt->verbose = MPT_PRT_DEBUG;
		fake::console.clear();
		mpt_core_event(mpt, nullptr, frame);
		char dbg[64];
		snprintf(dbg, sizeof(dbg), "mpt_core_event: 0x%x\n", r.event & 0xFF);
		EXPECT_TRUE(console_has(dbg)) << fake::console;
	}
}

// IOC page 2's capability line names each set bit it knows, in bit order;
// the volume and member counts follow only for a RAID level; "Volume" and
// "Member" take the plural but for one. A page read wakes the RAID thread.
TEST_F(MptIoc, IocPageTwoCapabilities)
{
	Running::up(this, mpt, ioc);
	ioc.pages[1 << 8 | 3] = {0, 1, 3, 1};
	const std::string pre = std::string(device_get_nameunit(dev)) + ": ";
	const struct {
		uint32_t caps;
		uint8_t vols, disks;
		std::string text;
	} rows[] = {
	    {0x00000000, 1, 1, ""},
	    {0x00000001, 1, 1,
	     pre + "Capabilities: ( RAID-0 )\n" + pre + "1 Active Volume (2 Max)\n" + pre +
		 "1 Hidden Drive Member (6 Max)\n"},
	    {0x00000002, 2, 0,
	     pre + "Capabilities: ( RAID-1E )\n" + pre + "2 Active Volumes (2 Max)\n" + pre +
		 "0 Hidden Drive Members (6 Max)\n"},
	    {0x00000004, 0, 3,
	     pre + "Capabilities: ( RAID-1 )\n" + pre + "0 Active Volumes (2 Max)\n" + pre +
		 "3 Hidden Drive Members (6 Max)\n"},
	    {0x20000000, 1, 1, pre + "Capabilities: ( SES )\n"},
	    {0x40000000, 1, 1, pre + "Capabilities: ( SAFTE )\n"},
	    {0x80000000, 1, 1, pre + "Capabilities: ( Multi-Channel-Arrays )\n"},
	    {0x1FFFFFF8, 1, 1, pre + "Capabilities: ( )\n"},
	    {0xE0000007, 1, 1,
	     pre + "Capabilities: ( RAID-0 RAID-1E RAID-1 SES SAFTE Multi-Channel-Arrays )\n" +
		 pre + "1 Active Volume (2 Max)\n" + pre + "1 Hidden Drive Member (6 Max)\n"},
	};
	for (const auto &r : rows) {
		std::vector<uint8_t> p2(12, 0);
		p2[1] = 3;
		p2[2] = 2;
		p2[3] = 1;
		mpt_wr4(p2.data(), 4, r.caps);
		p2[8] = r.vols;
		p2[9] = 2;
		p2[10] = r.disks;
		p2[11] = 6;
		ioc.pages[1 << 8 | 2] = p2;
		uint32_t wakeups = mpt->raid_wakeup;
		fake::console.clear();
		EXPECT_EQ(mpt_read_config_info_ioc(mpt), 0);
		EXPECT_EQ(fake::console, r.text) << std::hex << r.caps;
		EXPECT_EQ(mpt->raid_wakeup, wakeups + 1);
		EXPECT_EQ(mpt->raid_max_volumes, 2u);
		EXPECT_EQ(mpt->raid_max_disks, 6u);
	}
	// A page 2 header the IOC refuses (not as absent) fails the read.
	ioc.cfg_status = 0x0007;
	uint32_t wakeups = mpt->raid_wakeup;
	EXPECT_EQ(mpt_read_config_info_ioc(mpt), EIO);
	EXPECT_EQ(mpt->ioc_page2, nullptr);
	EXPECT_EQ(mpt->raid_wakeup, wakeups);
	ioc.cfg_status = 0;
}

// ---- The CAM host adapter ----------------------------------------------

namespace {

int bus_resets_seen;
void count_bus_resets(void *, uint32_t code, struct xpt_path *, void *)
{
	if (code == ev_bus_reset)
		bus_resets_seen++;
}

std::vector<union ccb *> sim_done;
void sim_ccb_done(struct cam_periph *, union ccb *ccb)
{
	sim_done.push_back(ccb);
}

} // namespace

// The port as a CAM bus with its wildcard path, as the personality's
// attach leaves it (and, when asked, the physical-disk bus beside it).
class MptSim : public MptIoc {
protected:
	std::vector<union ccb *> ccbs;
	struct cam_devq *devq = nullptr;
	void SetUp() override
	{
		fake::locks_reset();
		MptIoc::SetUp();
		Running::up(this, mpt, ioc);
		xpt_module_init();
		devq = cam_simq_alloc(16);
		ASSERT_NE(devq, nullptr);
		mpt->sim = cam_sim_alloc(mpt_action, mpt_poll, "mpt", mpt, 3, 1, 16, devq);
		ASSERT_NE(mpt->sim, nullptr);
		ASSERT_EQ(xpt_bus_register(mpt->sim, 0), 0);
		ASSERT_EQ(xpt_create_path(&mpt->path, nullptr, cam_sim_path(mpt->sim),
					  CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD),
			  (uint32_t)CAM_REQ_CMP);
		sim_done.clear();
		bus_resets_seen = 0;
	}
	void add_physdisk_bus()
	{
		mpt->phydisk_sim = cam_sim_alloc(mpt_action, mpt_poll, "mpt", mpt, 3, 1, 16, devq);
		ASSERT_NE(mpt->phydisk_sim, nullptr);
		ASSERT_EQ(xpt_bus_register(mpt->phydisk_sim, 1), 0);
		ASSERT_EQ(xpt_create_path(&mpt->phydisk_path, nullptr,
					  cam_sim_path(mpt->phydisk_sim), CAM_TARGET_WILDCARD,
					  CAM_LUN_WILDCARD),
			  (uint32_t)CAM_REQ_CMP);
	}
	void TearDown() override
	{
		pump();
		for (union ccb *c : ccbs) {
			xpt_free_path(c->ccb_h.path);
			xpt_free_ccb(c);
		}
		bool two = mpt->phydisk_sim != nullptr;
		if (two) {
			xpt_free_path(mpt->phydisk_path);
			xpt_bus_deregister(cam_sim_path(mpt->phydisk_sim));
			cam_sim_free(mpt->phydisk_sim, 0);
			mpt->phydisk_sim = nullptr;
		}
		// A case that ran the personality's detach left nothing.
		if (mpt->sim != nullptr) {
			xpt_free_path(mpt->path);
			mpt->path = nullptr;
			xpt_bus_deregister(cam_sim_path(mpt->sim));
			cam_sim_free(mpt->sim, 1);
			mpt->sim = nullptr;
		}
		sim_done.clear();
		MptIoc::TearDown();
	}
	void pump()
	{
		for (int i = 0; i < 1000 && xpt_done_pending(); i++)
			camisr(nullptr);
	}
	// A CCB of its own path to (target, LUN) on the given SIM.
	union ccb *new_ccb(struct cam_sim *sim, xpt_opcode fc, target_id_t t = 0, lun_id_t l = 0)
	{
		union ccb *c = xpt_alloc_ccb();
		struct xpt_path *p = nullptr;
		EXPECT_EQ(xpt_create_path(&p, nullptr, cam_sim_path(sim), t, l), (uint32_t)CAM_REQ_CMP);
		ccbs.push_back(c);
		xpt_setup_ccb(&c->ccb_h, p, CAM_PRIORITY_NORMAL);
		c->ccb_h.func_code = fc;
		c->ccb_h.cbfcnp = sim_ccb_done;
		c->ccb_h.timeout = CAM_TIME_INFINITY;
		return c;
	}
	int event(uint32_t code, uint32_t d0, uint32_t d1)
	{
		uint8_t frame[MPT_REPLY_SIZE] = {};
		frame[3] = MPI_FUNCTION_EVENT_NOTIFICATION;
		mpt_wr4(frame, 0x14, code);
		mpt_wr4(frame, 0x1C, d0);
		mpt_wr4(frame, 0x20, d1);
		return mpt_cam_event(mpt, nullptr, frame);
	}
	void watch_bus_resets()
	{
		union ccb csa;
		memset(&csa, 0, sizeof(csa));
		xpt_setup_ccb(&csa.ccb_h, mpt->path, 5);
		csa.ccb_h.func_code = XPT_SET_ASYNC;
		csa.csa.event_enable = ev_bus_reset;
		csa.csa.callback = count_bus_resets;
		csa.csa.callback_arg = nullptr;
		xpt_action(&csa);
		ASSERT_EQ(csa.ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	}
};

// Each asynchronous event the personality knows, as the console shows it
// (event data from byte 0x1C), bus resets announced to CAM; unknown ones
// left to others and named at verbosity 3.
TEST_F(MptSim, EventsPrintedAndBusResetsAnnounced)
{
	watch_bus_resets();
	const std::string pre = std::string(device_get_nameunit(dev)) + ": ";
	const struct {
		uint32_t code, d0, d1, verbose;
		int handled, resets;
		std::string text;
	} rows[] = {
	    {0x03, 0x0102, 0, 3, 1, 0, pre + "UNIT ATTENTION: Bus: 0x01 TargetID: 0x02\n"},
	    {0x04, 0x0300, 0, 3, 1, 1, pre + "IOC Generated Bus Reset Port: 3\n"},
	    {0x05, 0, 0, 3, 1, 1, pre + "External Bus Reset Detected\n"},
	    {0x06, 0x0200, 0, 3, 1, 0, pre + "Rescan Port: 2\n"},
	    {0x07, 0x01, 0x0400, 3, 1, 0, pre + "Port 4: LinkState: Active\n"},
	    {0x07, 0x00, 0x0500, 3, 1, 0, pre + "Port 5: LinkState: Failed\n"},
	    {0x08, 0x01F7F7, 0x0100, 3, 1, 0,
	     pre + "Port 0x1: FC LinkEvent: LIP(f7,f7) (Loop Initialization)\n" + pre +
		 "Device needs AL_PA\n"},
	    {0x08, 0x01F712, 0x0100, 3, 1, 0,
	     pre + "Port 0x1: FC LinkEvent: LIP(f7,12) (Loop Initialization)\n" + pre +
		 "Device 12 doesn't like FC performance\n"},
	    {0x08, 0x01F8F7, 0x0200, 3, 1, 0,
	     pre + "Port 0x2: FC LinkEvent: LIP(f8,f7) (Loop Initialization)\n" + pre +
		 "Device had loop failure at its receiver prior to acquiring AL_PA\n"},
	    {0x08, 0x01F834, 0x0200, 3, 1, 0,
	     pre + "Port 0x2: FC LinkEvent: LIP(f8,34) (Loop Initialization)\n" + pre +
		 "Device 34 detected loop failure at its receiver\n"},
	    {0x08, 0x015678, 0x0000, 3, 1, 0,
	     pre + "Port 0x0: FC LinkEvent: LIP(56,78) (Loop Initialization)\n" + pre +
		 "Device 78 requests that device 56 reset itself\n"},
	    {0x08, 0x02ABCD, 0x0100, 3, 1, 0,
	     pre + "Port 0x1: FC LinkEvent: LPE(ab,cd) (Loop Port Enable)\n"},
	    {0x08, 0x03ABCD, 0x0100, 3, 1, 0,
	     pre + "Port 0x1: FC LinkEvent: LPB(ab,cd) (Loop Port Bypass)\n"},
	    {0x08, 0x09ABCD, 0x0100, 3, 1, 0,
	     pre + "Port 0x1: FC LinkEvent: Unknown FC event (09 ab cd)\n"},
	    {0x09, 0x123456, 0x0200, 3, 1, 0, pre + "FC Logout Port: 2 N_PortID: 123456\n"},
	    {0x0A, 0, 0, 6, 1, 0, pre + "mpt_cam_event: MPI_EVENT_EVENT_CHANGE\n"},
	    {0x0A, 0, 0, 5, 1, 0, ""},
	    {0x0F, 0, 0, 6, 1, 0, pre + "mpt_cam_event: SAS_DEVICE_STATUS_CHANGE\n"},
	    {0x10, 0, 0, 6, 1, 0, pre + "mpt_cam_event: MPI_EVENT_SAS_SES\n"},
	    {0x0B, 0, 0, 3, 0, 0, pre + "mpt_cam_event: 0xb\n"},
	    {0x42, 0, 0, 2, 0, 0, ""},
	};
	for (const auto &r : rows) {
		mpt->verbose = r.verbose;
		mpt->mpt_locked = 1;
		int resets = bus_resets_seen;
		fake::console.clear();
		EXPECT_EQ(event(r.code, r.d0, r.d1), r.handled) << std::hex << r.code << " " << r.d0;
		EXPECT_EQ(fake::console, r.text) << std::hex << r.code << " " << r.d0;
		EXPECT_EQ(bus_resets_seen - resets, r.resets) << std::hex << r.code;
		EXPECT_EQ(mpt->mpt_locked, 1);
	}
}

// A reset of the IOC completes what waits on the time-out list with
// IOCStatus 0x0008 (through each request's handler) and announces a bus
// reset on the wildcard path.
TEST_F(MptSim, IocResetCompletesTheTimeoutListAndAnnounces)
{
	watch_bus_resets();
	TAILQ_INIT(&mpt->request_timeout_list);
	static std::vector<std::pair<uint32_t, uint16_t>> seen;
	seen.clear();
	mpt_reply_handler_t *h = [](struct mpt_softc *, struct mpt_request *req, uint32_t,
				    void *frame) -> int {
		seen.push_back({req->index, mpt_rd2(frame, MPT_MSG_IOCSTATUS)});
		return 1;
	};
	uint32_t id = MPT_HANDLER_ID_NONE;
	ASSERT_EQ(mpt_register_handler(mpt, 0, h, &id), 0);
	std::vector<struct mpt_request *> reqs;
	for (int i = 0; i < 3; i++) {
		struct mpt_request *r = mpt_get_request(mpt, MPT_NOSLEEP);
		ASSERT_NE(r, nullptr);
		mpt_wr1(r->req_vbuf, MPT_MSG_FUNCTION, MPI_FUNCTION_SCSI_IO_REQUEST);
		mpt_wr4(r->req_vbuf, MPT_MSG_CONTEXT, r->index | id);
		TAILQ_INSERT_TAIL(&mpt->request_timeout_list, r, links);
		reqs.push_back(r);
	}
	mpt->mpt_locked = 1;
	mpt_cam_ioc_reset(mpt, 0);
	ASSERT_EQ(seen.size(), 3u);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(seen[i].first, reqs[i]->index);
		EXPECT_EQ(seen[i].second, MPI_IOCSTATUS_INVALID_STATE);
	}
	EXPECT_TRUE(TAILQ_EMPTY(&mpt->request_timeout_list));
	EXPECT_EQ(bus_resets_seen, 1);
	EXPECT_EQ(mpt->mpt_locked, 1);
	for (struct mpt_request *r : reqs)
		mpt_free_request(mpt, r);
	mpt_deregister_handler(mpt, 0, h, id);
}

// The personality takes a controller with either role, or with hidden
// RAID members to offer on a bus of their own; else ENODEV.
TEST_F(MptSim, ProbeByRoleOrHiddenDisks)
{
	const struct {
		uint32_t role, cfg_role;
		int use_cfg;
		uint8_t max_phys; // 0xFF: no IOC page 2
		int result;
	} rows[] = {
	    {MPT_ROLE_INITIATOR, 0, 0, 0xFF, 0},
	    {MPT_ROLE_TARGET, 0, 0, 0xFF, 0},
	    {0, 0, 0, 0xFF, ENODEV},
	    {0, 0, 0, 0, ENODEV},
	    {0, 0, 0, 4, 0},
	    {0, MPT_ROLE_INITIATOR, 1, 0xFF, 0},
	    {MPT_ROLE_INITIATOR, 0, 1, 0xFF, ENODEV},
	};
	for (const auto &r : rows) {
		mpt->role = r.role;
		mpt->cfg_role = r.cfg_role;
		mpt->use_cfg_role = r.use_cfg;
		mpt_raid_free_mem(mpt);
		if (r.max_phys != 0xFF) {
			mpt->ioc_page2 = static_cast<uint8_t *>(malloc(12, M_DEVBUF, M_WAITOK | M_ZERO));
			mpt->ioc_page2_len = 12;
			mpt->ioc_page2[11] = r.max_phys;
		}
		EXPECT_EQ(mpt_cam_probe(mpt), r.result)
		    << r.role << " " << r.cfg_role << " " << (int)r.max_phys;
	}
	mpt->use_cfg_role = 0;
}

// Path inquiry by port type and bus: target range (255 when the IOC gives
// no device count, at most 15 on parallel SCSI), the flags of each port
// type, the physical-disk bus's range and initiator id, no-initiator and
// target-mode flags by role.
TEST_F(MptSim, PathInquiryByPortTypeAndBus)
{
	enum { SAS, SPI, FC };
	const struct {
		int type;
		uint8_t max_devices;
		uint32_t role, speed;
		bool physdisk;
		uint32_t max_target, max_lun, initiator, misc, xfer, inquiry, tgt_sprt;
	} rows[] = {
	    {SAS, 16, MPT_ROLE_INITIATOR, 0, false, 15, 7, 7, 0x10, 300000, 0x02, 0},
	    {SAS, 0, MPT_ROLE_INITIATOR, 0, false, 255, 7, 7, 0x10, 300000, 0x02, 0},
	    {SAS, 16, MPT_ROLE_TARGET, 0, false, 15, 7, 7, 0x30, 300000, 0x02, 0},
	    {SPI, 0, MPT_ROLE_INITIATOR, 0, false, 15, 7, 7, 0x04, 3300, 0x32, 0},
	    {SPI, 8, MPT_ROLE_INITIATOR, 0, false, 7, 7, 7, 0x04, 3300, 0x32, 0},
	    {SPI, 64, MPT_ROLE_INITIATOR, 0, false, 15, 7, 7, 0x04, 3300, 0x32, 0},
	    {SPI, 17, MPT_ROLE_INITIATOR, 0, false, 15, 7, 7, 0x04, 3300, 0x32, 0},
	    {SPI, 16, MPT_ROLE_INITIATOR, 0, false, 15, 7, 7, 0x04, 3300, 0x32, 0},
	    {FC, 126, MPT_ROLE_INITIATOR | MPT_ROLE_TARGET, 2, false, 125, 7, 7, 0x10, 200000,
	     0x02, 0xB0},
	    {FC, 126, MPT_ROLE_TARGET, 4, false, 125, 7, 7, 0x30, 400000, 0x02, 0xB0},
	    {FC, 126, MPT_ROLE_INITIATOR, 1, false, 125, 7, 7, 0x10, 100000, 0x02, 0},
	    {SAS, 16, MPT_ROLE_INITIATOR, 0, true, 5, 0, 6, 0x10, 300000, 0x02, 0},
	    {SPI, 16, MPT_ROLE_INITIATOR, 0, true, 5, 0, 6, 0x14, 3300, 0x32, 0},
	};
	mpt->ioc_page2 = static_cast<uint8_t *>(malloc(12, M_DEVBUF, M_WAITOK | M_ZERO));
	mpt->ioc_page2_len = 12;
	mpt->ioc_page2[11] = 6;
	add_physdisk_bus();
	for (const auto &r : rows) {
		mpt->is_sas = r.type == SAS;
		mpt->is_spi = r.type == SPI;
		mpt->is_fc = r.type == FC;
		mpt->max_devices = r.max_devices;
		mpt->role = r.role;
		mpt->mpt_fcport_speed = r.speed;
		mpt->ini_id = 7;
		struct cam_sim *sim = r.physdisk ? mpt->phydisk_sim : mpt->sim;
		union ccb *c = new_ccb(sim, XPT_PATH_INFO);
		mpt_action(sim, c);
		struct ccb_pathinq *cpi = &c->cpi;
		std::string row = std::to_string(r.type) + "/" + std::to_string(r.max_devices) + "/" +
				  std::to_string(r.role) + (r.physdisk ? "/physdisk" : "");
		EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP) << row;
		EXPECT_EQ(c->ccb_h.sim_priv[0].ptr, (void *)mpt) << row;
		EXPECT_EQ(cpi->version_num, 1u) << row;
		EXPECT_EQ(cpi->hba_eng_cnt, 0u) << row;
		EXPECT_EQ(cpi->max_target, r.max_target) << row;
		EXPECT_EQ(cpi->max_lun, r.max_lun) << row;
		EXPECT_EQ(cpi->initiator_id, r.initiator) << row;
		EXPECT_EQ(cpi->hba_misc, r.misc) << row;
		EXPECT_EQ(cpi->base_transfer_speed, r.xfer) << row;
		EXPECT_EQ(cpi->hba_inquiry, r.inquiry) << row;
		EXPECT_EQ(cpi->target_sprt, r.tgt_sprt) << row;
		EXPECT_EQ(cpi->bus_id, r.physdisk ? 1u : 0u) << row;
		EXPECT_EQ(cpi->unit_number, 3u) << row;
		EXPECT_STREQ(cpi->sim_vid, "Kestova");
		EXPECT_STREQ(cpi->hba_vid, "LSI");
		EXPECT_STREQ(cpi->dev_name, "mpt");
	}
	mpt->is_fc = mpt->is_spi = 0;
	mpt->is_sas = 1;
}

// Requests the action routine refuses or answers itself: CDBs by physical
// pointer or longer than 16 bytes (no request taken), aborts by what they
// would abort, geometry without a block size, unknown functions; on the
// physical-disk bus every request but path inquiry and resets names a
// member disk, else the device is not there.
TEST_F(MptSim, ActionRefusalsAbortsAndUnmappedMembers)
{
	mpt->ioc_page2 = static_cast<uint8_t *>(malloc(12, M_DEVBUF, M_WAITOK | M_ZERO));
	mpt->ioc_page2_len = 12;
	mpt->ioc_page2[11] = 2;
	add_physdisk_bus();
	mpt_tgt_resources_init(mpt);
	int before = free_count();
	const std::string pre = std::string(device_get_nameunit(dev)) + ": ";
	struct Row {
		const char *what;
		bool physdisk;
		xpt_opcode fc;
		std::function<void(union ccb *)> fill;
		uint32_t status; // whole word when `whole`
		bool whole;
		std::string text;
	};
	static union ccb victim;
	char notfound[96];
	snprintf(notfound, sizeof(notfound), "mpt_abort_tgt_ccb: CCB %p not found\n", (void *)&victim);
	const Row rows[] = {
	    {"cdb by physical pointer", false, XPT_SCSI_CMD,
	     [](union ccb *c) {
		     c->ccb_h.flags = CAM_DIR_NONE | CAM_CDB_PHYS;
		     c->csio.cdb_len = 6;
	     },
	     CAM_REQ_INVALID, false, ""},
	    {"cdb of 17 bytes", false, XPT_SCSI_CMD,
	     [](union ccb *c) {
		     c->ccb_h.flags = CAM_DIR_NONE;
		     c->csio.cdb_len = 17;
	     },
	     CAM_REQ_INVALID, false, ""},
	    {"abort of a continue-target-I/O", false, XPT_ABORT_CCB,
	     [](union ccb *c) {
		     victim.ccb_h.func_code = XPT_TARGET_CONTINUE;
		     c->cab.abort_ccb = &victim;
	     },
	     CAM_UA_ABORT, true, pre + "cannot abort active CTIOs yet\n"},
	    {"abort of a SCSI I/O", false, XPT_ABORT_CCB,
	     [](union ccb *c) {
		     victim.ccb_h.func_code = XPT_SCSI_CMD;
		     c->cab.abort_ccb = &victim;
	     },
	     CAM_UA_ABORT, true, ""},
	    {"abort of something else", false, XPT_ABORT_CCB,
	     [](union ccb *c) {
		     victim.ccb_h.func_code = XPT_GEOMETRY;
		     c->cab.abort_ccb = &victim;
	     },
	     CAM_REQ_INVALID, true, ""},
	    {"abort of an ATIO not queued", false, XPT_ABORT_CCB,
	     [](union ccb *c) {
		     victim.ccb_h.func_code = XPT_TARGET_ACCEPT;
		     c->cab.abort_ccb = &victim;
	     },
	     CAM_PATH_INVALID, true, pre + notfound},
	    {"geometry without a block size", false, XPT_GEOMETRY,
	     [](union ccb *c) {
		     c->ccg.block_size = 0;
		     c->ccg.volume_size = 2048;
	     },
	     CAM_REQ_INVALID, false, ""},
	    {"geometry", false, XPT_GEOMETRY,
	     [](union ccb *c) {
		     c->ccg.block_size = 512;
		     c->ccg.volume_size = 1u << 22;
	     },
	     CAM_REQ_CMP, false, ""},
	    {"unknown function", false, (xpt_opcode)0x7F, [](union ccb *) {}, CAM_REQ_INVALID,
	     true, ""},
	    {"member I/O to no member", true, XPT_SCSI_CMD,
	     [](union ccb *c) {
		     c->ccb_h.flags = CAM_DIR_NONE;
		     c->csio.cdb_len = 6;
		     c->ccb_h.status = CAM_SIM_QUEUED | CAM_REQ_INPROG;
	     },
	     CAM_DEV_NOT_THERE, true, ""},
	    {"member geometry to no member", true, XPT_GEOMETRY,
	     [](union ccb *c) { c->ccg.block_size = 512; }, CAM_DEV_NOT_THERE, false, ""},
	    {"member path inquiry", true, XPT_PATH_INFO, [](union ccb *) {}, CAM_REQ_CMP, false,
	     ""},
	};
	for (const Row &r : rows) {
		struct cam_sim *sim = r.physdisk ? mpt->phydisk_sim : mpt->sim;
		union ccb *c = new_ccb(sim, r.fc, 1, 0);
		r.fill(c);
		fake::console.clear();
		sim_done.clear();
		mpt_action(sim, c);
		pump();
		uint32_t got = r.whole ? c->ccb_h.status : c->ccb_h.status & CAM_STATUS_MASK;
		EXPECT_EQ(got, r.status) << r.what;
		EXPECT_EQ(c->ccb_h.sim_priv[0].ptr, (void *)mpt) << r.what;
		EXPECT_EQ(fake::console, r.text) << r.what;
		if (r.fc == XPT_SCSI_CMD) {
			EXPECT_EQ(sim_done.size(), 1u) << r.what;
		}
		EXPECT_EQ(free_count(), before) << r.what;
	}
}

// ---- Parallel SCSI settings through the SIMs ---------------------------

class MptSpiSim : public MptSim {
protected:
	void SetUp() override
	{
		ioc.port_type = MPI_PORTTYPE_SCSI;
		MptSim::SetUp();
		ASSERT_TRUE(mpt->is_spi);
		spi_pages(ioc, 0x00800007, 0, 0);
	}
};

// The BIOS keeps the negotiation only when both port flag bits 0x60 and
// both settings bits 0x3000 say so; otherwise CAM's settings are written.
TEST_F(MptSpiSim, BiosNegotiationNeedsBothFlagBits)
{
	ASSERT_EQ(mpt_cam_enable(mpt), 0);
	const struct {
		uint32_t flags, settings;
		bool written;
	} rows[] = {{0x60, 0x3000, false}, {0x20, 0x3000, true}, {0x40, 0x3000, true},
		    {0x60, 0x2000, true},   {0x60, 0x1000, true},  {0xE0, 0x7000, false}};
	for (const auto &r : rows) {
		mpt_wr4(mpt->spi.port2, 4, r.flags);
		mpt_wr4(mpt->spi.port2, 8, r.settings);
		ioc.cfg_writes.clear();
		fake::console.clear();
		union ccb *c = new_ccb(mpt->sim, XPT_SET_TRANSFER, 2, 0);
		c->cts.valid = CCB_TRANS_BUS_WIDTH_VALID;
		c->cts.bus_width = 1;
		mpt_action(mpt->sim, c);
		EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
		EXPECT_EQ(writes_of(ioc, key(4, 1, 2)), r.written ? 1 : 0) << std::hex << r.flags << " "
									   << r.settings;
		EXPECT_EQ(console_has("honoring BIOS transfer negotiations\n"), !r.written);
	}
}

// Port page 1 rewritten but read back with the old value: start-up says
// so and fails.
TEST_F(MptSpiSim, PortPageOneThatWillNotChange)
{
	ioc.pages[key(3, 1)] = cfg_page(3, 1, 16);
	mpt_wr4(ioc.pages[key(3, 1)].data(), 4, 0x7);
	ioc.ignore_writes_key = key(3, 1);
	fake::console.clear();
	EXPECT_EQ(mpt_cam_enable(mpt), EIO);
	EXPECT_EQ(writes_of(ioc, key(3, 1)), 1);
	EXPECT_TRUE(console_has("SPI Port Page 1 Config value bad (7)- should be 800007\n"));
	EXPECT_TRUE(console_has("failed to reset SPI Port Page 1 Config value\n"));
	EXPECT_EQ(writes_of(ioc, key(4, 1, 0)), 0);
	ioc.ignore_writes_key = -1;
}

// Current settings replace the kept device page 0 with what the IOC
// says now; on the physical-disk bus the target is the member's id.
TEST_F(MptSpiSim, CurrentSettingsByMemberAndKeptPage)
{
	ASSERT_EQ(mpt_cam_enable(mpt), 0);
	mpt_wr4(ioc.pages[key(4, 0, 3)].data(), 4, 0x00231C00);
	union ccb *c = new_ccb(mpt->sim, XPT_GET_TRANSFER, 3, 0);
	c->cts.flags = CCB_TRANS_CURRENT_SETTINGS;
	mpt_action(mpt->sim, c);
	EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(c->cts.sync_period, 0x1Cu);
	EXPECT_EQ(c->cts.sync_offset, 0x23u);
	EXPECT_EQ(c->cts.bus_width, 0u);
	EXPECT_EQ(mpt_rd4(mpt->spi.dev0[3], 4), 0x00231C00u);
	// Targets 0 and 15 are the bus's ends; 16 is no target; a page that
	// cannot be read fails the request with its message.
	for (target_id_t t : {0, 15, 16, 2}) {
		SCOPED_TRACE(t);
		if (t == 2)
			ioc.pages.erase(key(4, 0, 2));
		fake::console.clear();
		union ccb *e = new_ccb(mpt->sim, XPT_GET_TRANSFER, t, 0);
		e->cts.flags = CCB_TRANS_CURRENT_SETTINGS;
		mpt_action(mpt->sim, e);
		EXPECT_EQ(e->ccb_h.status & CAM_STATUS_MASK,
			  t <= 15 && t != 2 ? (uint32_t)CAM_REQ_CMP : (uint32_t)CAM_REQ_CMP_ERR);
		if (t == 2)
			EXPECT_TRUE(console_has("can't get tgt 2 config page 0\n")) << fake::console;
	}
	// Member 1 of the hidden bus is the IOC's target 5.
	ioc.pages[1 << 8 | 2] = {0, 3, 2, 1, 0, 0, 0, 0, 0, 1, 2, 2};
	ioc.pages[1 << 8 | 3] = {0, 1, 3, 1};
	ASSERT_EQ(mpt_read_config_info_ioc(mpt), 0);
	add_physdisk_bus();
	mpt->raid_disks[1].flags = RDISK_ACTIVE;
	mpt->raid_disks[1].config_page[4] = 5; // PhysDiskID
	mpt_wr4(ioc.pages[key(4, 0, 5)].data(), 4, 0x20110A00);
	c = new_ccb(mpt->phydisk_sim, XPT_GET_TRANSFER, 1, 0);
	c->cts.flags = CCB_TRANS_CURRENT_SETTINGS;
	mpt_action(mpt->phydisk_sim, c);
	EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(c->cts.sync_period, 0x0Au);
	EXPECT_EQ(c->cts.sync_offset, 0x11u);
	EXPECT_EQ(c->cts.bus_width, 1u);
	EXPECT_EQ(mpt_rd4(mpt->spi.dev0[5], 4), 0x20110A00u);
	// A member not active: the device is not there.
	c = new_ccb(mpt->phydisk_sim, XPT_GET_TRANSFER, 0, 0);
	c->cts.flags = CCB_TRANS_CURRENT_SETTINGS;
	mpt_action(mpt->phydisk_sim, c);
	EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_DEV_NOT_THERE);
}

namespace {

// A device on `sim` at (target, LUN) that CAM takes as tag-capable, so
// that openings adjusted on it show.
struct xpt_path *tagged_device(struct cam_sim *sim, target_id_t t, lun_id_t l)
{
	struct xpt_path *p = nullptr;
	EXPECT_EQ(xpt_create_path(&p, nullptr, cam_sim_path(sim), t, l), (uint32_t)CAM_REQ_CMP);
	p->device->inq_data[2] = 2;
	p->device->inq_data[7] = SID_CmdQue_BYTE7;
	return p;
}

} // namespace

// A queue-full event sets every LUN of the target to one opening below
// the depth the IOC reports, on the physical-disk bus when there is one.
TEST_F(MptSim, QueueFullAdjustsTheTargetsOpenings)
{
	struct xpt_path *lun0 = tagged_device(mpt->sim, 3, 0);
	struct xpt_path *lun5 = tagged_device(mpt->sim, 3, 5);
	struct xpt_path *other = tagged_device(mpt->sim, 4, 0);
	int other_before = other->device->ccbq.dev_openings;
	mpt->mpt_locked = 1;
	fake::console.clear();
	EXPECT_EQ(event(0x0E, 8u << 16 | 0 << 8 | 3, 0), 1);
	EXPECT_TRUE(console_has("QUEUE FULL EVENT: Bus 0x00 Target 0x03 Depth 8\n")) << fake::console;
	EXPECT_EQ(lun0->device->ccbq.dev_openings, 7);
	EXPECT_EQ(lun5->device->ccbq.dev_openings, 7);
	EXPECT_EQ(other->device->ccbq.dev_openings, other_before);
	EXPECT_EQ(mpt->mpt_locked, 1);
	EXPECT_FALSE(console_has("XPT_REL_SIMQ failed"));
	mpt->ioc_page2 = static_cast<uint8_t *>(malloc(12, M_DEVBUF, M_WAITOK | M_ZERO));
	mpt->ioc_page2_len = 12;
	mpt->ioc_page2[11] = 4;
	add_physdisk_bus();
	struct xpt_path *member = tagged_device(mpt->phydisk_sim, 3, 0);
	EXPECT_EQ(event(0x0E, 5u << 16 | 1 << 8 | 3, 0), 1);
	EXPECT_EQ(member->device->ccbq.dev_openings, 4);
	EXPECT_EQ(lun0->device->ccbq.dev_openings, 7);
	for (struct xpt_path *p : {lun0, lun5, other, member})
		xpt_free_path(p);
}

// A device found at a volume's target gets the volume queue depth; other
// targets and other events are left alone.
TEST_F(MptSim, FoundVolumeGetsTheQueueDepth)
{
	ioc.pages[1 << 8 | 2] = {0, 3, 2, 1, 0, 0, 0, 0, 1, 2, 2, 2};
	ioc.pages[1 << 8 | 3] = {0, 1, 3, 1};
	ASSERT_EQ(mpt_read_config_info_ioc(mpt), 0);
	mpt->raid_volumes[1].flags = RVOL_ACTIVE;
	mpt->raid_volumes[1].config_page[4] = 6; // VolumeID
	mpt->raid_queue_depth = 20;
	struct xpt_path *vol = tagged_device(mpt->sim, 6, 0);
	struct xpt_path *plain = tagged_device(mpt->sim, 2, 0);
	int plain_before = plain->device->ccbq.dev_openings;
	int vol_before = vol->device->ccbq.dev_openings;
	ASSERT_NE(vol_before, 20);
	mpt->mpt_locked = 0;
	mpt_raid_async(mpt, ev_lost_device, vol, nullptr);
	EXPECT_EQ(vol->device->ccbq.dev_openings, vol_before);
	mpt_raid_async(mpt, ev_found_device, plain, nullptr);
	EXPECT_EQ(plain->device->ccbq.dev_openings, plain_before);
	mpt_raid_async(mpt, ev_found_device, vol, nullptr);
	EXPECT_EQ(vol->device->ccbq.dev_openings, 20);
	EXPECT_EQ(mpt->mpt_locked, 0);
	// The setter gives every active volume the new depth.
	mpt->mpt_locked = 1;
	EXPECT_EQ(mpt_raid_set_vol_queue_depth(mpt, 33), 0);
	EXPECT_EQ(vol->device->ccbq.dev_openings, 33);
	EXPECT_EQ(plain->device->ccbq.dev_openings, plain_before);
	xpt_free_path(vol);
	xpt_free_path(plain);
}

// A member write-cache value of 20 bytes or more is refused before it is
// read into the handler's buffer.
TEST_F(MptRaid, LongWriteCacheValuesRefused)
{
	mpt_raid_sysctl_attach(mpt);
	const char nineteen[] = "On-During-Rebuild12";
	const char twenty[] = "On-During-Rebuild123";
	const char forty[] = "On-During-Rebuild-On-During-Rebuild-Onx";
	EXPECT_EQ(set("vol_member_wce", nineteen, strlen(nineteen)), EINVAL);
	EXPECT_EQ(set("vol_member_wce", twenty, strlen(twenty)), EINVAL);
	EXPECT_EQ(set("vol_member_wce", forty, strlen(forty)), EINVAL);
	EXPECT_EQ(get_str("vol_member_wce"), "NC");
	EXPECT_EQ(set("vol_member_wce", "Off", 3), 0);
	EXPECT_EQ(get_str("vol_member_wce"), "Off");
}

// Each kind of reply descriptor: an address reply's frame goes back only
// when its handler says so; a context reply of type 0 reaches its slot's
// handler with the request of its index; an index beyond the pool warns
// and hands none; LAN and reserved types are reported and skipped; a
// handler that disables the controller ends the loop with interrupts
// masked.
TEST_F(MptIoc, InterruptDescriptors)
{
	static struct mpt_request *got_req;
	static uint32_t got_desc;
	static void *got_frame;
	static int calls, give_back;
	static struct mpt_softc *disable_it;
	auto h = [](struct mpt_softc *, struct mpt_request *req, uint32_t desc, void *frame) {
		calls++;
		got_req = req;
		got_desc = desc;
		got_frame = frame;
		if (disable_it != nullptr)
			disable_it->disabled = 1;
		return give_back;
	};
	uint32_t id = 0;
	ASSERT_EQ(mpt_register_handler(mpt, 0, h, &id), 0);
	ioc.free_frames = {REPLY_PHYS, REPLY_PHYS + 256};
	const struct {
		bool address;
		uint32_t desc; // context replies: the descriptor itself
		int give;
		int want_calls;
		int want_index; // -1 none
		const char *says;
		size_t frames_back;
	} rows[] = {
	    {true, 3, 1, 1, 3, nullptr, 1},
	    {true, 4, 0, 1, 4, nullptr, 0},
	    {false, 7, 1, 1, 7, nullptr, 0},
	    {false, 0x1000, 1, 1, -1, "WARN: mpt_intr index == 4096 (reply_desc == 0x", 0},
	    {false, 0x40000009, 1, 0, -1, "LAN CONTEXT REPLY: 0x40000009\n", 0},
	    {false, 0x60000009, 1, 0, -1, "Context Reply 0x00000003?\n", 0},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << "desc 0x" << row.desc);
		calls = 0;
		got_req = nullptr;
		give_back = row.give;
		size_t frames = ioc.free_frames.size();
		uint32_t desc = row.desc;
		if (row.address) {
			std::vector<uint8_t> r(0x18, 0);
			r[2] = 6;
			mpt_wr4(r.data(), 8, id | row.desc);
			ioc.post_address(r);
			desc = ioc.replies.back();
		} else if ((row.desc >> 29) == 0) {
			desc = id | row.desc;
			ioc.replies.push_back(desc);
		} else {
			ioc.replies.push_back(desc);
		}
		fake::console.clear();
		mpt_intr(mpt);
		EXPECT_EQ(calls, row.want_calls);
		if (row.want_calls > 0) {
			EXPECT_EQ(got_desc, desc);
			EXPECT_EQ(got_req, row.want_index < 0 ? nullptr : &mpt->request_pool[row.want_index]);
			EXPECT_EQ(got_frame != nullptr, row.address);
		}
		if (row.says != nullptr) {
			EXPECT_TRUE(console_has(row.says)) << fake::console;
		}
		EXPECT_EQ(ioc.free_frames.size(), frames - (row.address ? 1 : 0) + row.frames_back);
	}
	// Disabled by the handler: the second descriptor waits, both
	// interrupts are masked.
	disable_it = mpt;
	ioc.replies = {id | 1, id | 2};
	ioc.mask_writes.clear();
	calls = 0;
	mpt_intr(mpt);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(ioc.replies.size(), 1u);
	EXPECT_EQ(ioc.mask_writes, std::vector<uint32_t>{0x9});
	disable_it = nullptr;
	mpt->disabled = 0;
	mpt_deregister_handler(mpt, 0, h, id);
}

// Polled waits spend their budgets and no more: a request wait 2 polls of
// 500 us per millisecond; Port Enable 3 s on parallel SCSI and 30 s
// otherwise; doorbell state and interrupt waits 300000 polls of 100 us,
// acknowledgement waits 300000 of 200 us; the diagnostic unlock 19 tries
// 100 ms apart.
TEST_F(MptIoc, PollBudgets)
{
	Running::up(nullptr, mpt, ioc);
	ioc.answer_port_enable = false;
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	req->state |= REQ_QUEUED;
	const struct {
		const char *what;
		std::function<int()> run;
		int result;
		uint64_t us;
	} rows[] = {
	    {"wait 10 ms", [&] { return mpt_wait_req(mpt, req, REQ_DONE, REQ_DONE, MPT_NOSLEEP, 10); },
	     ETIMEDOUT, 10 * 2 * 500},
	    {"port enable spi", [&] { mpt->is_spi = 1; return mpt_send_port_enable(mpt, 0); }, -1,
	     3000000},
	    {"port enable sas", [&] { mpt->is_spi = 0; return mpt_send_port_enable(mpt, 0); }, -1,
	     30000000},
	    {"state", [&] { return mpt_wait_state(mpt, MPT_DB_STATE_FAULT); }, MPT_FAIL, 30000000},
	    {"db int", [&] { ioc.intr = 0; return mpt_wait_db_int(mpt); }, MPT_FAIL, 30000000},
	    {"db ack", [&] { ioc.intr = MPT_INTR_DB_BUSY; return mpt_wait_db_ack(mpt); }, MPT_FAIL,
	     60000000},
	    {"diag", [&] { ioc.keys_ignored = true; return mpt_enable_diag_mode(mpt); }, EIO,
	     19 * 100000},
	};
	for (const auto &row : rows) {
		fake::delayed_us = 0;
		EXPECT_EQ(row.run(), row.result) << row.what;
		EXPECT_EQ(fake::delayed_us, row.us) << row.what;
	}
	ioc.intr = 0;
	// A wait that is met records how many polls it needed.
	maxwait_ack = 0;
	int polls = 0;
	ioc.intr = MPT_INTR_DB_BUSY;
	ioc.reply_read = nullptr;
	fake::bus_space.read = [this, &polls](uint32_t tag, uint32_t addr, int) -> uint32_t {
		if (tag == I386_BUS_SPACE_MEM && addr - MEM_BASE == MPT_OFFSET_INTR_STATUS && ++polls == 7)
			ioc.intr = 0;
		return tag == I386_BUS_SPACE_MEM ? ioc.read((int)(addr - MEM_BASE)) : 0;
	};
	EXPECT_EQ(mpt_wait_db_ack(mpt), MPT_OK);
	EXPECT_EQ(maxwait_ack, 6u);
	req->state = REQ_ALLOCATED;
	mpt_free_request(mpt, req);
}

// Bring-up failures: each failing step's message and result.
TEST_F(MptIoc, BringUpFailures)
{
	const struct {
		const char *what;
		std::function<void(Ioc &)> set;
		int result;
		const char *says;
	} rows[] = {
	    {"init refused", [](Ioc &i) { i.init_status = 0x0004; }, ENXIO,
	     "mpt_send_ioc_init failed\n"},
	    {"not running", [](Ioc &i) { i.init_stays_ready = true; }, ENXIO,
	     "IOC failed to go to run state\n"},
	    {"facts silent", [](Ioc &i) { i.hs_silent = true; }, EIO, "mpt_get_iocfacts failed\n"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		ioc = Ioc();
		ioc.req = req_area;
		ioc.rep = reply_area;
		row.set(ioc);
		fake::console.clear();
		EXPECT_EQ(mpt_configure_ioc(mpt), row.result);
		EXPECT_TRUE(console_has(row.says)) << fake::console;
		if (row.result == ENXIO) {
			EXPECT_TRUE(console_has("unable to initialize IOC\n"));
			EXPECT_TRUE(console_has("MPI Version=1.5.0.0\n"));
		} else {
			EXPECT_TRUE(console_has("mpt_send_handshake_cmd timeout1\n"));
			EXPECT_TRUE(console_has("failed to initialize IOC"));
		}
	}
	// The IOC init step alone.
	ioc = Ioc();
	ioc.req = req_area;
	ioc.rep = reply_area;
	ioc.init_status = 0x0004;
	EXPECT_EQ(mpt_enable_ioc(mpt, 0), EIO);
	// With port enable: events on, then port 0, whose failure fails it.
	ioc.init_status = 0;
	ioc.state = MPT_DB_STATE_READY;
	ioc.answer_port_enable = false;
	fake::console.clear();
	EXPECT_EQ(mpt_enable_ioc(mpt, 1), ENXIO);
	EXPECT_TRUE(console_has("failed to enable port 0\n"));
	ASSERT_GE(ioc.posted.size(), 2u);
	EXPECT_EQ(ioc.req_frame(ioc.posted[ioc.posted.size() - 2])[3], MPI_FUNCTION_EVENT_NOTIFICATION);
	EXPECT_EQ(ioc.req_frame(ioc.posted.back())[3], MPI_FUNCTION_PORT_ENABLE);
}

// A controller that never leaves reset: three attempts of a soft reset and
// five hard resets each, the personalities told once with the failure,
// and the failure returned; bring-up gives up after three passes.
TEST_F(MptIoc, ResetGivesUp)
{
	ioc.state = MPT_DB_STATE_RUNNING;
	ioc.stuck_in_reset = true;
	static int told, result;
	static struct mpt_personality p;
	memset(&p, 0, sizeof(p));
	p.name = "watch";
	p.reset = [](struct mpt_softc *, int r) { told++; result = r; };
	memset(mpt_personalities, 0, sizeof(mpt_personalities));
	ASSERT_EQ(mpt_modevent(nullptr, MOD_LOAD, &p), 0);
	mpt->mpt_pers_mask = 1u << p.id;
	told = 0;
	uint32_t resets = mpt->reset_cnt;
	fake::console.clear();
	EXPECT_EQ(mpt_reset(mpt, 0), MPT_FAIL);
	EXPECT_EQ(ioc.soft_resets, 1); // later attempts find it not running
	EXPECT_EQ(ioc.hard_resets, 15);
	EXPECT_EQ(told, 1);
	EXPECT_EQ(result, MPT_FAIL);
	EXPECT_EQ(mpt->reset_cnt, resets + 1);
	for (int a = 0; a < 3; a++)
		for (int t = 0; t < 5; t++) {
			char want[64];
			snprintf(want, sizeof(want), "mpt_reset: failed hard reset (%d:%d)\n", a, t);
			EXPECT_TRUE(console_has(want)) << want;
		}
	mpt->mpt_pers_mask = 0;
	fake::console.clear();
	EXPECT_EQ(mpt_configure_ioc(mpt), EIO);
	EXPECT_EQ(ioc.hard_resets, 15 + 45);
	EXPECT_TRUE(console_has("failed to initialize IOC"));
	EXPECT_FALSE(console_has("mpt_get_iocfacts failed"));
}

// The messages of the request queue carry what the IOC reads: Port Enable
// its port and the configuration slot, Event Notification its switch and
// slot 0, Event Ack the event and its context from the notification.
TEST_F(MptIoc, QueueMessageFields)
{
	Running::up(nullptr, mpt, ioc);
	size_t posted = ioc.posted.size();
	ASSERT_EQ(mpt_send_port_enable(mpt, 1), 0);
	const uint8_t *f = ioc.req_frame(ioc.posted[posted]);
	EXPECT_EQ(f[3], MPI_FUNCTION_PORT_ENABLE);
	EXPECT_EQ(f[6], 1);
	EXPECT_EQ(mpt_rd4(f, 8) & 0xFFFF0000u, MPT_REPLY_HANDLER_CONFIG);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
	ASSERT_EQ(mpt_send_event_request(mpt, 0), 0);
	f = ioc.req_frame(ioc.posted.back());
	EXPECT_EQ(f[0], 0);
	EXPECT_EQ(f[3], MPI_FUNCTION_EVENT_NOTIFICATION);
	EXPECT_EQ(mpt_rd4(f, 8) & 0xFFFF0000u, 0u);
	// It stays pending: every notification carries its context.
	EXPECT_TRUE(mpt_req_on_list(&mpt->request_pending_list, &mpt->request_pool[mpt_rd4(f, 8) & 0xFFFF]));
	struct mpt_request *ack = mpt_get_request(mpt, MPT_NOSLEEP);
	uint8_t note[0x1C] = {};
	mpt_wr4(note, 0x14, 0x0000000A);
	mpt_wr4(note, 0x18, 0xCAFE0001);
	memset(ack->req_vbuf, 0x55, 24);
	ASSERT_EQ(mpt_send_event_ack(mpt, ack, note, 0x00000042), 0);
	f = ioc.req_frame(ioc.posted.back());
	EXPECT_EQ(f[3], MPI_FUNCTION_EVENT_ACK);
	EXPECT_EQ(f[0], 0);
	EXPECT_EQ(mpt_rd4(f, 4), 0u);
	EXPECT_EQ(mpt_rd4(f, 8), 0x42u);
	EXPECT_EQ(mpt_rd4(f, 12), 0x0Au);
	EXPECT_EQ(mpt_rd4(f, 16), 0xCAFE0001u);
	EXPECT_EQ(f[20], 0x55); // 20 bytes cleared, no more
}

// A handshake clears a doorbell interrupt left pending before it starts;
// a hard reset whose IOC needs longer than one state wait is given the
// second wait of its pair.
TEST_F(MptIoc, HandshakeAndResetEdges)
{
	uint8_t facts[80];
	ioc.intr = MPT_INTR_DB_READY;
	EXPECT_EQ(mpt_get_iocfacts(mpt, facts), 0);
	EXPECT_EQ(facts[3], MPI_FUNCTION_IOC_FACTS);

	ioc.state = MPT_DB_STATE_FAULT;
	ioc.ready_after_reads = 400000; // past one wait of 300000 polls
	fake::console.clear();
	EXPECT_EQ(mpt_reset(mpt, 0), MPT_OK);
	EXPECT_EQ(ioc.hard_resets, 1);
	EXPECT_FALSE(console_has("mpt_reset: failed hard reset")) << fake::console;
}

// A personality whose load fails leaves its slot free for the next one.
TEST_F(MptIoc, FailedLoadFreesTheSlot)
{
	memset(mpt_personalities, 0, sizeof(mpt_personalities));
	static struct mpt_personality bad, good;
	memset(&bad, 0, sizeof(bad));
	memset(&good, 0, sizeof(good));
	bad.name = "bad";
	bad.load = [](struct mpt_personality *) { return ENXIO; };
	good.name = "good";
	EXPECT_EQ(mpt_modevent(nullptr, MOD_LOAD, &bad), ENXIO);
	EXPECT_EQ(mpt_personalities[0], nullptr);
	EXPECT_EQ(mpt_modevent(nullptr, MOD_LOAD, &good), 0);
	EXPECT_EQ(good.id, 0u);
	EXPECT_EQ(mpt_personalities[0], &good);
	// Every operation left out is the default one.
	EXPECT_EQ(good.load, mpt_stdload);
	EXPECT_EQ(good.attach, mpt_stdattach);
	EXPECT_EQ(good.enable, mpt_stdenable);
	EXPECT_EQ(good.ready, mpt_stdready);
	EXPECT_EQ(good.event, mpt_stdevent);
	EXPECT_EQ(good.reset, mpt_stdreset);
	EXPECT_EQ(good.shutdown, mpt_stdshutdown);
	EXPECT_EQ(good.detach, mpt_stddetach);
	EXPECT_EQ(good.unload, mpt_stdunload);
	EXPECT_EQ(mpt_modevent(nullptr, MOD_UNLOAD, &good), 0);
	EXPECT_EQ(mpt_personalities[0], nullptr);
}

// The sleeping forms: a thread waiting for a free request sleeps until one
// is freed (and gives up mpt_locked meanwhile); a sleeping wait on a
// request ends after its time in ticks with ETIMEDOUT.
TEST_F(MptIoc, SleepingWaits)
{
	fake::locks_reset();
	mtx_unlock(&Giant);
	std::vector<struct mpt_request *> taken;
	while (struct mpt_request *r = mpt_get_request(mpt, MPT_NOSLEEP))
		taken.push_back(r);
	struct mpt_request *got = nullptr;
	int locked_while_asleep = -1;
	mpt->mpt_locked = 1;
	fake::KThread *k = fake::spawn("getreq", 100, [&] { got = mpt_get_request(mpt, MPT_WAITOK); });
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(got, nullptr);
	EXPECT_TRUE(mpt->getreq_waiting);
	locked_while_asleep = mpt->mpt_locked;
	struct mpt_request *back = taken.back();
	taken.pop_back();
	mpt_free_request(mpt, back);
	EXPECT_FALSE(mpt->getreq_waiting);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(k));
	EXPECT_EQ(got, back);
	EXPECT_EQ(locked_while_asleep, 0);
	EXPECT_EQ(mpt->mpt_locked, 1);

	int result = -1;
	got->state |= REQ_QUEUED;
	fake::KThread *w = fake::spawn("waitreq", 100, [&] {
		result = mpt_wait_req(mpt, got, REQ_DONE, REQ_DONE, MPT_WAITOK, 50);
	});
	EXPECT_EQ(fake::run(), 1);
	EXPECT_TRUE(got->state & REQ_NEED_WAKEUP);
	int ticks_needed = 50 * hz / 1000;
	for (int i = 0; i < ticks_needed - 1; i++)
		fake::tick();
	fake::run();
	EXPECT_FALSE(fake::done(w)) << "woke before its time";
	fake::tick();
	fake::run();
	EXPECT_TRUE(fake::done(w));
	EXPECT_EQ(result, ETIMEDOUT);
	EXPECT_TRUE(got->state & REQ_TIMEDOUT);
	EXPECT_FALSE(got->state & REQ_NEED_WAKEUP);
	got->state = REQ_ALLOCATED;
	mpt_free_request(mpt, got);
	for (struct mpt_request *r : taken)
		mpt_free_request(mpt, r);
}

// The debug messages of the core and the bring-up appear from their level
// up and not below it.
TEST_F(MptIoc, VerbosityGates)
{
	Running::up(nullptr, mpt, ioc);
	uint32_t event_ctx = ioc.event_ctx;
	const struct {
		uint32_t level;
		const char *what;
		std::function<void()> run;
		std::vector<const char *> says;
	} rows[] = {
	    {9, "send", [&] { mpt_send_event_request(mpt, 1); }, {"Send Request "}},
	    {8, "intr", [&] { mpt_intr(mpt); }, {"enter mpt_intr\n", "exit mpt_intr\n"}},
	    {7, "context reply", [&] { ioc.replies.push_back(event_ctx); mpt_intr(mpt); },
	     {"Context Reply: 0x"}},
	    {6, "port enable", [&] { mpt_send_port_enable(mpt, 0); },
	     {"enabling port 0\n", "enabled port 0\n"}},
	    {6, "events off", [&] { mpt_send_event_request(mpt, 0); }, {"disabling async events\n"}},
	    {6, "bring-up", [&] {
		     ioc.state = MPT_DB_STATE_READY;
		     ioc.chain_depth = 4;
		     mpt_configure_ioc(mpt);
	     },
	     {"chain depth limited to 4 (from 2040)\n", "Maximum Segment Count: 36\n",
	      "MsgLength=20 IOCNumber = 0\n",
	      "IOCFACTS: GlobalCredits=64 BlockSize=", " bytes Request Frame Size 128 bytes Max Chain Depth 4\n",
	      "IOCFACTS: Num Ports 1, FWImageSize 0, Flags=0\n",
	      "PORTFACTS: Type 30 PFlags 8 IID 7 MaxDev 16\n", "mpt_send_ioc_init ok\n",
	      "IOC now at RUNSTATE\n"}},
	    {6, "resets", [&] {
		     ioc.state = MPT_DB_STATE_RUNNING;
		     mpt_soft_reset(mpt);
		     mpt_hard_reset(mpt);
	     },
	     {"soft reset\n", "hard reset\n"}},
	};
	for (const auto &row : rows) {
		for (uint32_t v : {row.level, row.level - 1}) {
			mpt->verbose = v;
			fake::console.clear();
			row.run();
			for (const char *m : row.says)
				EXPECT_EQ(console_has(m), v == row.level) << row.what << " at " << v << ": " << m
									  << "\n" << fake::console;
		}
	}
	// Whatever the level, the firmware's version.
	mpt->verbose = 0;
	ioc.state = MPT_DB_STATE_READY;
	fake::console.clear();
	ASSERT_EQ(mpt_configure_ioc(mpt), 0);
	EXPECT_TRUE(console_has("MPI Version=1.5.0.0\n"));
	mpt->verbose = MPT_PRT_WARN;
}

// Every handshake wait that runs out says which and fails with ETIMEDOUT;
// the doorbell is not read further.
TEST_F(MptIoc, HandshakeTimeouts)
{
	const struct {
		int ack_stuck_at;
		size_t halves;
		bool silent;
		const char *says;
	} rows[] = {
	    {-1, SIZE_MAX, true, "mpt_send_handshake_cmd timeout1\n"},
	    {0, SIZE_MAX, false, "mpt_send_handshake_cmd timeout2\n"},
	    {3, SIZE_MAX, false, "mpt_send_handshake_cmd timeout! index = 2\n"},
	    {-1, 0, false, "mpt_recv_handshake_cmd timeout1\n"},
	    {-1, 1, false, "mpt_recv_handshake_cmd timeout2\n"},
	    {-1, 5, false, "mpt_recv_handshake_cmd timeout3\n"},
	    {-1, 40, false, "mpt_recv_handshake_cmd timeout4\n"}, // IOC Facts: 40 halves
	    {-1, 41, false, nullptr},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.says != nullptr ? row.says : "none");
		ioc = Ioc();
		ioc.req = req_area;
		ioc.rep = reply_area;
		ioc.ack_stuck_at = row.ack_stuck_at;
		ioc.halves_announced = row.halves;
		ioc.hs_silent = row.silent;
		uint8_t facts[80];
		fake::console.clear();
		int r = mpt_get_iocfacts(mpt, facts);
		if (row.says == nullptr) {
			EXPECT_EQ(r, 0);
			EXPECT_EQ(facts[3], MPI_FUNCTION_IOC_FACTS);
			continue;
		}
		EXPECT_EQ(r, ETIMEDOUT);
		EXPECT_TRUE(console_has(row.says)) << fake::console;
	}
}

// A hard reset goes on through what fails: an adapter-reset bit that never
// clears (5000 polls 1 ms apart) and a firmware download that fails.
TEST_F(MptIoc, HardResetWarnings)
{
	std::vector<uint8_t> img = fw_image(0x100, 0x200, 0); // main image past the end
	mpt->fw_image = img.data();
	mpt->fw_image_size = (uint32_t)img.size();
	ioc.reset_bit_sticks = true;
	fake::delayed_us = 0;
	mpt_hard_reset(mpt);
	EXPECT_TRUE(console_has("WARNING - Failed hard reset! Trying to initialize anyway.\n"));
	EXPECT_TRUE(console_has("WARNING - Firmware Download Failed!\n"));
	EXPECT_TRUE(console_has("Trying to initialize anyway.\n"));
	EXPECT_EQ(ioc.hard_resets, 1);
	EXPECT_FALSE(ioc.drwe); // locked again
	// 100 ms after the unlock keys, 1 ms after stopping the processor,
	// 5000 polls of 1 ms.
	EXPECT_EQ(fake::delayed_us, 100000u + 1000u + 5000u * 1000u);
	mpt->fw_image = nullptr;
	mpt->fw_image_size = 0;
}

namespace {

// The SCSI I/O fixture over a callout wheel, for time-outs.
class MptScsiIoTimed : public MptScsiIo {
protected:
	void SetUp() override
	{
		fake::locks_reset();
		MptScsiIo::SetUp();
	}
};

} // namespace

// A CCB's time-out runs after its milliseconds in ticks and moves the
// request to the time-out list; a reply before it cancels it; a task
// terminated reply for a CCB already marked timed out keeps that status.
TEST_F(MptScsiIoTimed, TimeOutsArmedAndCancelled)
{
	union ccb *c = io_ccb(CAM_DIR_IN | CAM_DATA_PHYS, 512);
	c->ccb_h.timeout = 2500;
	start(c);
	const uint8_t *f = last_io();
	struct mpt_request *req = req_of(f);
	int ticks = 2500 * hz / 1000;
	fake::console.clear();
	fake::tick(ticks - 1);
	EXPECT_TRUE(mpt_req_on_list(&mpt->request_pending_list, req));
	EXPECT_FALSE(console_has("timed out"));
	fake::tick();
	EXPECT_TRUE(mpt_req_on_list(&mpt->request_timeout_list, req));
	EXPECT_TRUE(req->state & REQ_TIMEDOUT);
	EXPECT_TRUE(console_has("timed out for ccb")) << fake::console;
	// Recovery marks the CCB; the IOC then ends the task.
	c->ccb_h.status = (c->ccb_h.status & ~CAM_STATUS_MASK) | CAM_CMD_TIMEOUT;
	frame_reply(f, 0x0048, 0, 0, 0);
	ASSERT_TRUE(done(c));
	EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_CMD_TIMEOUT);
	EXPECT_TRUE(TAILQ_EMPTY(&mpt->request_timeout_list));
	release(c);

	union ccb *d = io_ccb(CAM_DIR_IN | CAM_DATA_PHYS, 512);
	d->ccb_h.timeout = 1000;
	start(d);
	context_reply(last_io());
	ASSERT_TRUE(done(d));
	fake::console.clear();
	fake::tick(2 * hz);
	EXPECT_FALSE(console_has("timed out")) << fake::console;
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// A continue-target-I/O whose data went out but whose status found no
// request (a deferred event acknowledgement took the one its data move
// gave back) is requeued; sent again it carries the status alone: the
// data is not moved a second time at the next offset.
TEST_F(MptTgt, RequeuedAfterItsDataSendsOnlyTheStatus)
{
	ASSERT_EQ(mpt_add_target_commands(mpt), 16);
	EXPECT_EQ(enable(0, 2), (uint32_t)CAM_REQ_CMP);
	union ccb *atio = action(XPT_TARGET_ACCEPT, 2);
	command(7, fcp(2, {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 1000), 0x11);
	ASSERT_TRUE(was_done(atio));
	union ccb *c = new_ccb(XPT_TARGET_CONTINUE, 2);
	c->ccb_h.flags = CAM_DIR_IN | CAM_DATA_PHYS | CAM_SEND_STATUS;
	c->csio.tag_id = atio->atio.tag_id;
	c->csio.data_ptr = reinterpret_cast<uint8_t *>((uintptr_t)0x40000);
	c->csio.dxfer_len = 300;
	c->csio.scsi_status = 0;
	ioc.answer_tgt = false;
	mpt_action(mpt->sim, c);
	ASSERT_EQ(ioc.tgt_msgs.size(), 1u);
	EXPECT_EQ(last_msg()[3], 0x0B);
	EXPECT_EQ(tgt(7)->bytes_xfered, 300u);
	EXPECT_EQ(tgt(7)->resid, 700u);
	// Every request taken, and an event waiting for an acknowledgement.
	std::vector<struct mpt_request *> taken;
	while (struct mpt_request *r = mpt_get_request(mpt, MPT_NOSLEEP))
		taken.push_back(r);
	size_t acks = ioc.acks.size();
	ioc.post_event({0x0A, 1});
	mpt_intr(mpt);
	ASSERT_FALSE(LIST_EMPTY(&mpt->ack_frames));
	// The data move ends: its request carries the acknowledgement.
	context(7, 0x11);
	EXPECT_EQ(ioc.acks.size(), acks + 1);
	ASSERT_TRUE(was_done(c));
	EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQUEUE_REQ);
	EXPECT_EQ(ioc.tgt_msgs.size(), 1u);
	EXPECT_EQ(tgt(7)->state, (uint32_t)TGT_STATE_IN_CAM);
	for (struct mpt_request *r : taken)
		mpt_free_request(mpt, r);
	mpt_intr(mpt);
	// CAM sends it again: one Target Status Send, the counts as they were.
	c->ccb_h.status = CAM_REQ_INPROG;
	mpt_action(mpt->sim, c);
	ASSERT_EQ(ioc.tgt_msgs.size(), 2u);
	EXPECT_EQ(last_msg()[3], 0x0C);
	EXPECT_EQ(tgt(7)->bytes_xfered, 300u);
	EXPECT_EQ(tgt(7)->resid, 700u);
	FcpRsp r = fcp_rsp(last_msg().data() + frame);
	EXPECT_EQ(r.flags_status, 0x800u);
	EXPECT_EQ(r.resid, 700u);
	size_t posts = ioc.tgt_posts.size();
	context(7, 0x11);
	EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(ioc.tgt_posts.size(), posts + 1);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1 - 16);
}

// Core attach: every pool entry on the free list in index order, no
// deferred acknowledgements, the target resources empty, no target-mode
// handler, the doorbell at debug verbosity, then bring-up's result.
TEST_F(MptIoc, CoreAttach)
{
	// Left over from an earlier life of the record.
	struct mpt_request *r = mpt_get_request(mpt, MPT_NOSLEEP);
	mpt_send_cmd(mpt, r);
	mpt->scsi_tgt_handler_id = 0x50000;
	mpt->trt[7].enabled = 1;
	mpt->trt_wildcard.enabled = 1;
	mpt->verbose = MPT_PRT_DEBUG;
	fake::console.clear();
	EXPECT_EQ(mpt_core_attach(mpt), 0);
	EXPECT_TRUE(console_has("doorbell req = ")) << fake::console;
	EXPECT_TRUE(TAILQ_EMPTY(&mpt->request_timeout_list));
	EXPECT_TRUE(LIST_EMPTY(&mpt->ack_frames));
	EXPECT_EQ(mpt->scsi_tgt_handler_id, MPT_HANDLER_ID_NONE);
	EXPECT_EQ(mpt->trt[7].enabled, 0);
	EXPECT_EQ(mpt->trt_wildcard.enabled, 0);
	EXPECT_TRUE(TAILQ_EMPTY(&mpt->trt[7].atios));
	// Bring-up's configuration reads took requests from the head and gave
	// them back to the tail: up to index 511 the list runs in index order.
	int i = 0;
	bool ordered = true, past_last = false;
	std::vector<bool> seen(MPT_MAX_REQUESTS);
	TAILQ_FOREACH(r, &mpt->request_free_list, links) {
		EXPECT_EQ(r->state, REQ_FREE);
		seen[r->index] = true;
		struct mpt_request *prev = TAILQ_PREV(r, req_queue, links);
		if (!past_last && prev != nullptr && r->index != prev->index + 1)
			ordered = false;
		past_last |= r->index == MPT_MAX_REQUESTS - 1;
		i++;
	}
	EXPECT_EQ(i, MPT_MAX_REQUESTS);
	EXPECT_EQ(std::count(seen.begin(), seen.end(), true), MPT_MAX_REQUESTS);
	EXPECT_TRUE(ordered);
	EXPECT_EQ(ioc.state, MPT_DB_STATE_RUNNING);
	// A controller that cannot be brought up fails attach with its code.
	ioc.state = MPT_DB_STATE_READY;
	ioc.port_type = 0x20;
	EXPECT_EQ(mpt_core_attach(mpt), ENXIO);
	mpt->verbose = MPT_PRT_WARN;
}

// The frame and data dumps, laid out as the console shows them: the
// request's first request_frame_size words, eight a line, each line begun
// with a line end and the controller's prefix; data bytes sixteen a line;
// both ended with a line end. A reply frame's dump is "Address Reply:"
// and the frame's own print.
TEST_F(MptIoc, RequestDataAndReplyDumps)
{
	const std::string name = device_get_nameunit(dev);
	struct mpt_request *req = &mpt->request_pool[5];
	for (unsigned i = 0; i < 32; i++)
		mpt_wr4(req->req_vbuf, i * 4, 0x11110000u * (i + 1) + i);
	const struct {
		uint16_t rfs;
		unsigned lines;
	} rows[] = {{10, 2}, {8, 1}, {1, 1}, {17, 3}};
	for (const auto &r : rows) {
		mpt->request_frame_size = r.rfs;
		std::string want = name + ": Send Request 5 (400a00):";
		for (unsigned i = 0; i < r.rfs; i++) {
			char w[16];
			if (i % 8 == 0)
				want += "\n" + name + ": ";
			snprintf(w, sizeof(w), " %08x", 0x11110000u * (i + 1) + i);
			want += w;
		}
		want += "\n";
		fake::console.clear();
		mpt_dump_request(mpt, req);
		EXPECT_EQ(fake::console, want) << r.rfs;
		EXPECT_EQ((unsigned)std::count(fake::console.begin(), fake::console.end(), '\n'),
			  r.lines + 1);
	}
	uint8_t bytes[40];
	for (unsigned i = 0; i < sizeof(bytes); i++)
		bytes[i] = (uint8_t)(i * 7);
	for (int len : {0, 1, 16, 17, 33}) {
		std::string want = name + ": Sense:";
		for (int i = 0; i < len; i++) {
			char b[8];
			if (i % 16 == 0)
				want += "\n";
			snprintf(b, sizeof(b), " %02x", bytes[i]);
			want += b;
		}
		want += "\n";
		fake::console.clear();
		mpt_dump_data(mpt, "Sense", bytes, len);
		EXPECT_EQ(fake::console, want) << len;
	}
	alignas(8) uint8_t frame[MPT_REPLY_SIZE] = {};
	frame[2] = 6;
	frame[3] = MPI_FUNCTION_PORT_ENABLE;
	frame[6] = 1;
	mpt_wr2(frame, 14, 0x0043);
	fake::console.clear();
	mpt_print_reply(frame);
	std::string plain = fake::console;
	fake::console.clear();
	mpt_dump_reply_frame(mpt, frame);
	EXPECT_EQ(fake::console, name + ": Address Reply:\n" + plain);
	EXPECT_NE(plain.find("\tIOC Status    SCSI: Device Not There\n"), std::string::npos);
	EXPECT_NE(plain.find("\tPort:         1\n"), std::string::npos);
}

// Value decoding stops once the names printed cover the low eight bits,
// whatever entries remain.
TEST_F(MptPrinters, DecodeValueStopsWhenTheLowByteIsCovered)
{
	const mpt_decode_entry t[] = {{"A", 0x0F, 0x0F}, {"B", 0xF0, 0xF0}, {"C", 0x100, 0x100}};
	EXPECT_EQ(mpt_decode_value(t, 3, "V", 0x1FF, nullptr, 80), 15);
	EXPECT_EQ(fake::console, "V[0x1ff]:(A|B) ");
	fake::console.clear();
	mpt_decode_value(t, 3, "V", 0x10F, nullptr, 80);
	EXPECT_EQ(fake::console, "V[0x10f]:(A|C) ");
}

// Once IOC page 2 says there is RAID, a page 3 header that cannot be had
// fails the read with EIO, even when what was missing was a request (here
// the one page 2 gave back carried a deferred event acknowledgement); no
// RAID data is kept.
TEST_F(MptIoc, IocPageThreeHeaderWithoutARequest)
{
	Running::up(this, mpt, ioc);
	ioc.pages[1 << 8 | 2] = {0, 3, 2, 1, 1, 0, 0, 0, 0, 1, 0, 2};
	ioc.pages[1 << 8 | 3] = {0, 1, 3, 1};
	std::vector<struct mpt_request *> taken;
	while (free_count() > 1)
		taken.push_back(mpt_get_request(mpt, MPT_NOSLEEP));
	ioc.on_cfg = [&](const uint8_t *f) {
		if (f[0] == 1 && f[0x16] == 2)
			ioc.post_event({0x0A, 1});
	};
	size_t acks = ioc.acks.size();
	fake::console.clear();
	EXPECT_EQ(mpt_read_config_info_ioc(mpt), EIO);
	EXPECT_TRUE(console_has("mpt_read_cfg_header: Get request failed!\n")) << fake::console;
	EXPECT_EQ(ioc.acks.size(), acks + 1);
	EXPECT_EQ(mpt->ioc_page2, nullptr);
	EXPECT_EQ(mpt->ioc_page3, nullptr);
	EXPECT_EQ(mpt->raid_volumes, nullptr);
	ioc.on_cfg = nullptr;
	for (struct mpt_request *r : taken)
		mpt_free_request(mpt, r);
	mpt_intr(mpt);
	EXPECT_EQ(free_count(), MPT_MAX_REQUESTS - 1);
}

// The personality's detach undoes what attach left: every reply handler
// it registered is the default again, the held task-management request is
// back in the pool, both buses and their paths are gone; the controller
// stays owned by the caller.
TEST_F(MptSim, DetachUndoesTheAttach)
{
	mpt->is_sas = 0;
	mpt->is_fc = 1;
	mpt->ioc_page2 = static_cast<uint8_t *>(malloc(12, M_DEVBUF, M_WAITOK | M_ZERO));
	mpt->ioc_page2_len = 12;
	mpt->ioc_page2[11] = 2;
	add_physdisk_bus();
	ASSERT_EQ(mpt_register_handler(mpt, 0, mpt_scsi_reply_handler, &scsi_io_handler_id), 0);
	ASSERT_EQ(mpt_register_handler(mpt, 0, mpt_scsi_tmf_reply_handler, &scsi_tmf_handler_id), 0);
	ASSERT_EQ(mpt_register_handler(mpt, 0, mpt_fc_els_reply_handler, &fc_els_handler_id), 0);
	ASSERT_EQ(mpt_register_handler(mpt, 0, mpt_scsi_tgt_reply_handler, &mpt->scsi_tgt_handler_id),
		  0);
	mpt_tgt_resources_init(mpt);
	int before = free_count();
	mpt->tmf_req = mpt_get_request(mpt, MPT_NOSLEEP);
	ASSERT_NE(mpt->tmf_req, nullptr);
	mpt->tmf_req->state = REQ_FREE;
	const uint32_t slots[] = {MPT_CBI(scsi_io_handler_id), MPT_CBI(scsi_tmf_handler_id),
				  MPT_CBI(fc_els_handler_id), MPT_CBI(mpt->scsi_tgt_handler_id)};
	mpt->mpt_locked = 1;
	mpt_cam_detach(mpt);
	for (uint32_t slot : slots)
		EXPECT_EQ(mpt_reply_handlers[slot], mpt_default_reply_handler) << slot;
	EXPECT_EQ(mpt->scsi_tgt_handler_id, MPT_HANDLER_ID_NONE);
	EXPECT_EQ(mpt->tmf_req, nullptr);
	EXPECT_EQ(free_count(), before);
	EXPECT_EQ(mpt->sim, nullptr);
	EXPECT_EQ(mpt->path, nullptr);
	EXPECT_EQ(mpt->phydisk_sim, nullptr);
	EXPECT_EQ(mpt->phydisk_path, nullptr);
	EXPECT_EQ(mpt->mpt_locked, 1);
	fc_els_handler_id = MPT_HANDLER_ID_NONE;
	mpt->is_fc = 0;
	mpt->is_sas = 1;
}

// Attach asks CAM to report devices found on the controller's bus, so a
// volume's target gets the volume queue depth when CAM finds it; detach
// takes the request back.
TEST_F(MptRaid, AttachWatchesTheBusForVolumes)
{
	xpt_module_init();
	struct cam_devq *devq = cam_simq_alloc(16);
	ASSERT_NE(devq, nullptr);
	mpt->sim = cam_sim_alloc(mpt_action, mpt_poll, "mpt", mpt, 0, 1, 16, devq);
	ASSERT_NE(mpt->sim, nullptr);
	ASSERT_EQ(xpt_bus_register(mpt->sim, 0), 0);
	ASSERT_EQ(xpt_create_path(&mpt->path, nullptr, cam_sim_path(mpt->sim), CAM_TARGET_WILDCARD,
				  CAM_LUN_WILDCARD),
		  (uint32_t)CAM_REQ_CMP);
	mpt_deregister_handler(mpt, 0, mpt_raid_reply_handler, raid_handler_id);
	raid_handler_id = MPT_HANDLER_ID_NONE;
	mpt->raid_volumes[0].flags = RVOL_ACTIVE;
	mpt->raid_volumes[0].config_page[4] = 6; // VolumeID
	mpt->raid_queue_depth = 20;
	struct xpt_path *vol = tagged_device(mpt->sim, 6, 0);
	int before = vol->device->ccbq.dev_openings;
	ASSERT_NE(before, 20);
	fake::console.clear();
	ASSERT_EQ(mpt_raid_attach(mpt), 0);
	EXPECT_FALSE(console_has("Unable to register CAM async handler"));
	xpt_async(ev_found_device, vol, nullptr);
	EXPECT_EQ(vol->device->ccbq.dev_openings, 20);
	mpt_raid_detach(mpt);
	mpt->raid_queue_depth = 30;
	xpt_async(ev_found_device, vol, nullptr);
	EXPECT_EQ(vol->device->ccbq.dev_openings, 20);
	xpt_free_path(vol);
	xpt_free_path(mpt->path);
	mpt->path = nullptr;
	xpt_bus_deregister(cam_sim_path(mpt->sim));
	cam_sim_free(mpt->sim, 1);
	mpt->sim = nullptr;
}

// The CAM personality's attach on Fibre Channel ports: the link-service
// handler for every such port; with the target role also the 64 receive
// buffers, taken from the SIM's tagged openings, and the target handler.
// Only the port's own role counts; detach gives everything back.
TEST_F(MptIoc, CamAttachOnFibreChannelPortsByRole)
{
	const struct {
		uint16_t proto;
		int els;
		bool target;
		int openings;
	} rows[] = {
	    {MPI_PORTFACTS_PROTOCOL_INITIATOR, 0, false, 200 - 1},
	    {MPI_PORTFACTS_PROTOCOL_INITIATOR | MPI_PORTFACTS_PROTOCOL_TARGET, 64, true,
	     200 - 64 - 1},
	};
	xpt_module_init();
	ioc.port_type = MPI_PORTTYPE_FC;
	ioc.credits = 200;
	for (const auto &row : rows) {
		SCOPED_TRACE(row.proto);
		ioc.proto = row.proto;
		ioc.els_posts.clear();
		Running::up(this, mpt, ioc);
		int before = free_count();
		// Whatever a time-out list held before, attach starts it empty.
		struct mpt_request *stale = mpt_get_request(mpt, MPT_NOSLEEP);
		ASSERT_NE(stale, nullptr);
		TAILQ_INSERT_TAIL(&mpt->request_timeout_list, stale, links);
		mpt->mpt_locked = 1;
		ASSERT_EQ(mpt_cam_attach(mpt), 0);
		EXPECT_EQ(mpt->mpt_locked, 1);
		EXPECT_TRUE(TAILQ_EMPTY(&mpt->request_timeout_list));
		mpt_free_request(mpt, stale);
		EXPECT_EQ(mpt_reply_handlers[MPT_CBI(scsi_io_handler_id)], mpt_scsi_reply_handler);
		EXPECT_EQ(mpt_reply_handlers[MPT_CBI(scsi_tmf_handler_id)], mpt_scsi_tmf_reply_handler);
		EXPECT_NE(fc_els_handler_id, MPT_HANDLER_ID_NONE);
		EXPECT_EQ(mpt_reply_handlers[MPT_CBI(fc_els_handler_id)], mpt_fc_els_reply_handler);
		EXPECT_EQ(mpt->els_cmds_allocated, row.els);
		EXPECT_EQ(ioc.els_posts.size(), (size_t)row.els);
		EXPECT_EQ(mpt->scsi_tgt_handler_id != MPT_HANDLER_ID_NONE, row.target);
		ASSERT_NE(mpt->sim, nullptr);
		EXPECT_EQ(mpt->sim->max_tagged_dev_openings, row.openings);
		EXPECT_EQ(cam_sim_bus(mpt->sim), 0);
		EXPECT_EQ(mpt->phydisk_sim, nullptr);
		// The dedicated task-management request and the buffers are off
		// the free list.
		EXPECT_EQ(free_count(), before - 1 - row.els);
		mpt_cam_detach(mpt);
		EXPECT_EQ(mpt->sim, nullptr);
		EXPECT_EQ(mpt->scsi_tgt_handler_id, MPT_HANDLER_ID_NONE);
		EXPECT_EQ(mpt_reply_handlers[MPT_CBI(fc_els_handler_id)], mpt_default_reply_handler);
		fc_els_handler_id = MPT_HANDLER_ID_NONE;
	}
}

// With hidden RAID members (IOC page 2's MaxPhysDisks) attach adds the
// physical-disk bus: bus 1 of a second SIM with the same routines,
// openings and queue; without them there is one bus. Detach frees both
// SIMs and the queue once.
TEST_F(MptIoc, CamAttachAddsThePhysicalDiskBusForHiddenDisks)
{
	xpt_module_init();
	ioc.credits = 100;
	Running::up(this, mpt, ioc);
	for (uint8_t disks : {0, 3}) {
		SCOPED_TRACE(disks);
		mpt_raid_free_mem(mpt);
		mpt->ioc_page2 = static_cast<uint8_t *>(malloc(12, M_DEVBUF, M_WAITOK | M_ZERO));
		mpt->ioc_page2_len = 12;
		mpt->ioc_page2[11] = disks;
		mpt->mpt_locked = 1;
		ASSERT_EQ(mpt_cam_attach(mpt), 0);
		EXPECT_EQ(mpt->mpt_locked, 1);
		ASSERT_NE(mpt->sim, nullptr);
		ASSERT_NE(mpt->path, nullptr);
		EXPECT_EQ(cam_sim_bus(mpt->sim), 0);
		EXPECT_EQ(mpt->sim->max_dev_openings, 1);
		EXPECT_EQ(mpt->sim->max_tagged_dev_openings, 100 - 1);
		EXPECT_EQ(xpt_path_sim(mpt->path), mpt->sim);
		if (disks == 0) {
			EXPECT_EQ(mpt->phydisk_sim, nullptr);
			EXPECT_EQ(mpt->phydisk_path, nullptr);
		} else {
			ASSERT_NE(mpt->phydisk_sim, nullptr);
			ASSERT_NE(mpt->phydisk_path, nullptr);
			EXPECT_EQ(cam_sim_bus(mpt->phydisk_sim), 1);
			EXPECT_EQ(mpt->phydisk_sim->devq, mpt->sim->devq);
			EXPECT_EQ(mpt->phydisk_sim->max_dev_openings, 1);
			EXPECT_EQ(mpt->phydisk_sim->max_tagged_dev_openings, 100 - 1);
			EXPECT_EQ(xpt_path_sim(mpt->phydisk_path), mpt->phydisk_sim);
			EXPECT_EQ(xpt_path_target_id(mpt->phydisk_path), CAM_TARGET_WILDCARD);
		}
		EXPECT_NE(mpt->tmf_req, nullptr);
		mpt_cam_detach(mpt);
		EXPECT_EQ(mpt->sim, nullptr);
		EXPECT_EQ(mpt->phydisk_sim, nullptr);
		EXPECT_EQ(mpt->tmf_req, nullptr);
	}
}

// Bus and device resets as task management: the request's form (bus reset
// for the wildcard pair, else a target reset; the Fibre Channel flag; the
// wildcards sent as 0), and every way it can fail: each escalates to an IOC
// reset with its message, 5 for a refused or failed request, 60 when no
// answer comes; the dedicated request is free again in every case.
TEST_F(MptIoc, BusAndTargetResetsByTaskManagement)
{
	const struct {
		bool fc;
		target_id_t target;
		lun_id_t lun;
		uint8_t response;
		uint16_t status;
		bool silent, busy;
		int result;
		const char *says;
	} rows[] = {
	    {true, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD, 0x00, 0, false, false, 0, nullptr},
	    {false, 3, 1, 0x08, 0, false, false, 0, nullptr},
	    {false, 3, CAM_LUN_WILDCARD, 0x00, 0, false, false, 0, nullptr},
	    {false, 3, 1, 0x05, 0, false, false, EIO, "mpt_bus_reset: TMF Response 0x5. Resetting controller.\n"},
	    {false, 3, 1, 0x00, 0x0004, false, false, EIO,
	     "mpt_bus_reset: TMF IOC Status 0x4. Resetting controller.\n"},
	    {false, 3, 1, 0x00, 0x8000, false, false, 0, nullptr},
	    {false, 3, 1, 0x00, 0, true, false, ETIMEDOUT,
	     "mpt_bus_reset: Reset timed-out. Resetting controller.\n"},
	    {false, 3, 1, 0x00, 0, false, true, EIO, "mpt_bus_reset: mpt_scsi_send_tmf returned 60\n"},
	};
	Running::up(this, mpt, ioc);
	// The core attached: its reset hook completes the pending list, as
	// every reset of a running controller does.
	int core = -1;
	for (int i = 0; i < MPT_MAX_PERSONALITIES; i++)
		if (mpt_personalities[i] == &mpt_core_personality)
			core = i;
	if (core < 0) {
		ASSERT_EQ(mpt_modevent(nullptr, MOD_LOAD, &mpt_core_personality), 0);
		core = (int)mpt_core_personality.id;
	}
	mpt->mpt_pers_mask = 1u << core;
	ASSERT_EQ(mpt_register_handler(mpt, 0, mpt_scsi_tmf_reply_handler, &scsi_tmf_handler_id), 0);
	mpt->tmf_req = mpt_get_request(mpt, MPT_NOSLEEP);
	ASSERT_NE(mpt->tmf_req, nullptr);
	mpt->mpt_locked = 1;
	for (const auto &row : rows) {
		SCOPED_TRACE(row.result);
		SCOPED_TRACE(row.response);
		mpt->is_fc = row.fc;
		mpt->is_sas = !row.fc;
		// Busy: another task management request is out.
		mpt->tmf_req->state = REQ_FREE;
		if (row.busy) {
			mpt->tmf_req->state = REQ_ALLOCATED | REQ_QUEUED;
			TAILQ_INSERT_HEAD(&mpt->request_pending_list, mpt->tmf_req, links);
		}
		ioc.tmf_response = row.response;
		ioc.tmf_status = row.status;
		ioc.tmf_silent = row.silent;
		ioc.tmfs.clear();
		uint32_t resets = mpt->reset_cnt;
		fake::console.clear();
		EXPECT_EQ(mpt_bus_reset(mpt, row.target, row.lun, 0), row.result);
		EXPECT_EQ(mpt->reset_cnt, resets + (row.result != 0 ? 1u : 0u));
		if (row.says != nullptr)
			EXPECT_TRUE(console_has(row.says)) << fake::console;
		EXPECT_EQ(mpt->tmf_req->state & ~REQ_NEED_WAKEUP, (uint32_t)REQ_FREE);
		EXPECT_FALSE(mpt_req_on_list(&mpt->request_pending_list, mpt->tmf_req));
		if (row.busy) {
			EXPECT_TRUE(ioc.tmfs.empty());
			continue;
		}
		ASSERT_EQ(ioc.tmfs.size(), 1u);
		const std::vector<uint8_t> &f = ioc.tmfs[0];
		ASSERT_GE(f.size(), 52u);
		bool bus = row.target == CAM_TARGET_WILDCARD && row.lun == CAM_LUN_WILDCARD;
		EXPECT_EQ(f[0], row.target == CAM_TARGET_WILDCARD ? 0 : row.target);
		EXPECT_EQ(f[1], 0);
		EXPECT_EQ(f[3], MPI_FUNCTION_SCSI_TASK_MGMT);
		EXPECT_EQ(f[5], bus ? 4 : 3);
		EXPECT_EQ(f[7], row.fc ? 0x02 : 0);
		EXPECT_EQ(mpt_rd4(f.data(), 8), mpt->tmf_req->index | scsi_tmf_handler_id);
		EXPECT_EQ(f[12], 0);
		EXPECT_EQ(f[13], row.lun == CAM_LUN_WILDCARD ? 0 : row.lun);
		EXPECT_EQ(mpt_rd4(f.data(), 48), 0u);
		// A reset leaves the IOC running again for the next row.
		ASSERT_EQ(ioc.state, MPT_DB_STATE_RUNNING);
	}
	mpt->tmf_req->state = REQ_ALLOCATED;
	mpt_free_request(mpt, mpt->tmf_req);
	mpt->tmf_req = nullptr;
	mpt->mpt_pers_mask = 0;
	mpt->is_fc = 0;
	mpt->is_sas = 1;
}
