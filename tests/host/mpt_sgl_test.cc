// The SCSI I/O request's scatter/gather lists for frames of 64, 128 and
// 480 bytes (QEMU's 1068 takes 128 words, cut to 120 so frames end before
// the sense buffer), read back by a walker that follows the chain
// elements through the request areas; and the IOCStatus to CAM status
// table as typed from the controller's reply codes.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"

#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_sgl.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {

constexpr bus_addr_t AREA_PHYS = 0x200000;

struct Element {
	uint32_t len, addr, flags;
};

struct Walk {
	std::vector<Element> simple;
	std::vector<uint32_t> chain_at; // bus addresses of chain elements
	int lists = 0;
	bool ok = true;
};

class MptSgl : public ::testing::Test {
protected:
	struct mpt_softc *mpt = nullptr;
	uint8_t *area = nullptr;

	void SetUp() override
	{
		kfix::enter();
		mpt = static_cast<struct mpt_softc *>(malloc(sizeof(*mpt), M_DEVBUF, M_WAITOK | M_ZERO));
		mpt->verbose = MPT_PRT_WARN;
		area = static_cast<uint8_t *>(malloc(MPT_REQ_MEM_SIZE, M_DEVBUF, M_WAITOK | M_ZERO));
		mpt->request = area;
		mpt->request_phys = AREA_PHYS;
		mpt->request_pool = static_cast<struct mpt_request *>(malloc(
		    MPT_MAX_REQUESTS * sizeof(struct mpt_request), M_DEVBUF, M_WAITOK | M_ZERO));
		for (int i = 0; i < MPT_MAX_REQUESTS; i++) {
			struct mpt_request *r = &mpt->request_pool[i];
			r->index = (uint16_t)i;
			r->req_vbuf = area + i * MPT_REQUEST_AREA;
			r->req_pbuf = AREA_PHYS + i * MPT_REQUEST_AREA;
			r->sense_vbuf = static_cast<uint8_t *>(r->req_vbuf) + MPT_SENSE_OFFSET;
			r->sense_pbuf = r->req_pbuf + MPT_SENSE_OFFSET;
		}
		mpt_pool_init(mpt);
	}
	void TearDown() override
	{
		free(mpt->request_pool, M_DEVBUF);
		free(area, M_DEVBUF);
		free(mpt, M_DEVBUF);
		kfix::leave();
	}

	uint8_t *at_phys(uint32_t pa) { return area + (pa - AREA_PHYS); }

	// Reads one list segment of `bytes` bytes at `p`, following its chain.
	void walk_list(Walk &w, const uint8_t *p, uint32_t bytes, int depth)
	{
		if (depth > 64) {
			w.ok = false;
			return;
		}
		for (uint32_t off = 0; off < bytes; off += 8) {
			uint32_t d0 = mpt_rd4(p, off);
			uint32_t flags = d0 >> 24;
			if ((flags & 0x30) == 0x30) {
				w.chain_at.push_back((uint32_t)(p + off - area) + AREA_PHYS);
				uint32_t len = d0 & 0xFFFF;
				uint32_t nco = (d0 >> 16) & 0xFF;
				w.lists++;
				const uint8_t *next = at_phys(mpt_rd4(p, off + 4));
				// The chain element of the next list sits where it says.
				if (nco != 0 && (nco * 4 + 8 != len))
					w.ok = false;
				walk_list(w, next, len, depth + 1);
				return;
			}
			w.simple.push_back({d0 & 0xFFFFFF, mpt_rd4(p, off + 4), flags});
			if (flags & 0x01)
				return;
		}
	}

	Walk walk(struct mpt_request *req)
	{
		Walk w;
		const uint8_t *f = static_cast<const uint8_t *>(req->req_vbuf);
		uint32_t fs = mpt->request_frame_size * 4u;
		walk_list(w, f + 48, fs - 48, 0);
		return w;
	}

	std::vector<bus_dma_segment_t> segments(int n)
	{
		std::vector<bus_dma_segment_t> s((size_t)n);
		for (int i = 0; i < n; i++) {
			s[(size_t)i].ds_addr = 0x1000000u + 0x3000u * (uint32_t)i;
			s[(size_t)i].ds_len = 512u + 8u * (uint32_t)i;
		}
		return s;
	}

	int free_count()
	{
		int n = 0;
		struct mpt_request *r;
		TAILQ_FOREACH(r, &mpt->request_free_list, links)
			n++;
		return n;
	}
};

struct SglRow {
	uint16_t frame_words;
	int nseg;
	uint8_t chain_offset; // the frame's ChainOffset (dwords), 0 without chain
	int lists;	      // chained lists
	int borrowed;	      // requests taken for chain space
};

// Worked by hand: nfirst = (frame - 48) / 12 and nmax = frame / 12
// entries; chained lists in the request's own area end by byte 480.
const SglRow sgl_rows[] = {
    // 128-byte frames: five in the frame, then lists of 9 + chain (or 10).
    {32, 1, 0, 0, 0},
    {32, 5, 0, 0, 0},
    {32, 6, 22, 1, 0},
    {32, 15, 22, 1, 0},
    {32, 16, 22, 2, 0},
    {32, 33, 22, 3, 0}, // 5 + 9 + 9 + 10: slots 128, 256, 384
    {32, 34, 22, 4, 1}, // the fourth list in a borrowed request
    {32, 60, 22, 6, 1}, // the borrowed area from 0: slots 0, 128, 256
    {32, 96, 22, 10, 2},
    // 64-byte frames: nothing fits beside the chain element at byte 48.
    {16, 1, 12, 1, 0},
    {16, 5, 12, 1, 0},
    {16, 6, 12, 2, 0},
    {16, 28, 12, 7, 0}, // the last list of 4 at 448 ends at 480
    {16, 29, 12, 7, 1}, // a list of 5 at 448 would cover the sense bytes
    // 56-byte frames (nfirst 0 by the formula): the chain element alone at
    // byte 48, lists of 3 + chain (or 4) in 56-byte slots.
    {14, 1, 12, 1, 0},
    {14, 4, 12, 1, 0},
    {14, 5, 12, 2, 0},
    {14, 22, 12, 7, 0}, // 3 * 6 + 4: slots 56 .. 392
    {14, 25, 12, 8, 0}, // 3 * 7 + 4: the last list at 448 ends at 480
    {14, 26, 12, 9, 1}, // 3 * 8 + 2: the ninth list in a borrowed request
    // QEMU's 480-byte frames: 35 in the frame, the rest borrowed.
    {120, 35, 0, 0, 0},
    {120, 36, 82, 1, 1},
    {120, 75, 82, 1, 1},
    {120, 76, 82, 2, 1}, // the rest at 480 of the borrowed one
};

TEST_F(MptSgl, ListsAroundEachBoundary)
{
	for (const SglRow &row : sgl_rows) {
		SCOPED_TRACE(testing::Message() << row.frame_words << " words, " << row.nseg
						<< " segments");
		mpt->request_frame_size = row.frame_words;
		int before = free_count();
		struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
		ASSERT_NE(req, nullptr);
		memset(req->req_vbuf, 0, MPT_REQUEST_AREA);
		memset(req->sense_vbuf, 0xA5, MPT_SENSE_SIZE);
		std::vector<bus_dma_segment_t> segs = segments(row.nseg);
		ASSERT_EQ(mpt_sgl_fill(mpt, req, 48, segs.data(), row.nseg,
				       MPI_SGE_FLAGS_SIMPLE_ELEMENT | MPI_SGE_FLAGS_HOST_TO_IOC),
			  0);
		EXPECT_EQ(mpt_rd1(req->req_vbuf, 2), row.chain_offset);
		Walk w = walk(req);
		EXPECT_TRUE(w.ok);
		EXPECT_EQ(w.lists, row.lists);
		int borrowed = 0;
		for (struct mpt_request *c = req->chain; c != nullptr; c = c->chain)
			borrowed++;
		EXPECT_EQ(borrowed, row.borrowed);
		EXPECT_EQ(free_count(), before - 1 - borrowed);
		ASSERT_EQ(w.simple.size(), (size_t)row.nseg);
		for (int i = 0; i < row.nseg; i++) {
			const Element &e = w.simple[(size_t)i];
			EXPECT_EQ(e.len, segs[(size_t)i].ds_len) << i;
			EXPECT_EQ(e.addr, segs[(size_t)i].ds_addr) << i;
			uint32_t want = 0x14 | (i == row.nseg - 1 ? 0xC1 : 0);
			EXPECT_EQ(e.flags & ~0x80u, want & ~0x80u) << i;
		}
		EXPECT_EQ(w.simple.back().flags, 0xD5u);
		// The sense buffer is never written, and chain lists in the
		// request's own area stay inside it.
		for (int i = 0; i < MPT_SENSE_SIZE; i++)
			EXPECT_EQ(static_cast<uint8_t *>(req->sense_vbuf)[i], 0xA5) << i;
		for (uint32_t pa : w.chain_at)
			EXPECT_FALSE(pa >= req->req_pbuf + MPT_SENSE_OFFSET &&
				     pa < req->req_pbuf + MPT_REQUEST_AREA);
		mpt_free_request(mpt, req);
		EXPECT_EQ(free_count(), before);
	}
}

// Each list segment's last element says so (0x80); the chain element's
// own position is what NextChainOffset names.
TEST_F(MptSgl, SegmentEndsAndChainPositions)
{
	mpt->request_frame_size = 32;
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	std::vector<bus_dma_segment_t> segs = segments(34);
	ASSERT_EQ(mpt_sgl_fill(mpt, req, 48, segs.data(), 34, MPI_SGE_FLAGS_SIMPLE_ELEMENT), 0);
	const uint8_t *f = static_cast<const uint8_t *>(req->req_vbuf);
	// In the frame: five, the fifth ending its segment, the chain at 88.
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(f[48 + 8 * i + 3], i == 4 ? 0x90 : 0x10) << i;
	EXPECT_EQ(f[88 + 3], 0x30);
	EXPECT_EQ(mpt_rd2(f, 88), 80);	   // 10 entries
	EXPECT_EQ(f[88 + 2], 18);	   // the next chain element at entry 9
	EXPECT_EQ(mpt_rd4(f, 92), (uint32_t)req->req_pbuf + 128);
	// First chained list at 128: nine simple, chain to 256.
	EXPECT_EQ(f[128 + 8 * 8 + 3], 0x90);
	EXPECT_EQ(mpt_rd4(f, 128 + 72 + 4), (uint32_t)req->req_pbuf + 256);
	// The third list (384) chains into the borrowed request at offset 0,
	// holding the last two.
	ASSERT_NE(req->chain, nullptr);
	EXPECT_EQ(mpt_rd4(f, 384 + 72 + 4), (uint32_t)req->chain->req_pbuf);
	EXPECT_EQ(mpt_rd2(f, 384 + 72), 16);
	EXPECT_EQ(f[384 + 72 + 2], 0);
	const uint8_t *b = static_cast<const uint8_t *>(req->chain->req_vbuf);
	EXPECT_EQ(b[3], 0x10);
	EXPECT_EQ(b[8 + 3], 0xD1);
	mpt_free_request(mpt, req);
}

TEST_F(MptSgl, EmptyListsAndRefusals)
{
	mpt->request_frame_size = 32;
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	memset(req->req_vbuf, 0x77, 64);
	EXPECT_EQ(mpt_sgl_fill(mpt, req, 48, nullptr, 0, 0x10), 0);
	EXPECT_EQ(mpt_rd4(req->req_vbuf, 48), 0xD1000000u);
	EXPECT_EQ(mpt_rd4(req->req_vbuf, 52), 0u);
	// Target Assist lists start at byte 32.
	std::vector<bus_dma_segment_t> segs = segments(2);
	EXPECT_EQ(mpt_sgl_fill(mpt, req, 32, segs.data(), 2, 0x10), 0);
	EXPECT_EQ(mpt_rd4(req->req_vbuf, 32), 0x10000000u | 512u);
	EXPECT_EQ(mpt_rd4(req->req_vbuf, 40) >> 24, 0xD1u);
	// 32-byte frames hold no SCSI IO request; 56-byte ones only the chain
	// element, right after the header (not over it).
	mpt->request_frame_size = 8;
	EXPECT_EQ(mpt_sgl_fill(mpt, req, 48, segs.data(), 2, 0x10), EINVAL);
	for (uint16_t words : {14, 15}) {
		mpt->request_frame_size = words;
		memset(req->req_vbuf, 0, 48);
		EXPECT_EQ(mpt_sgl_fill(mpt, req, 48, segs.data(), 2, 0x10), 0) << words;
		EXPECT_EQ(mpt_rd4(req->req_vbuf, 40), 0u) << "header overwritten, " << words;
		EXPECT_EQ(mpt_rd4(req->req_vbuf, 44), 0u) << "header overwritten, " << words;
	}
	// No request left to borrow: ENOMEM, what was taken given back.
	mpt->request_frame_size = 120;
	std::vector<struct mpt_request *> held;
	struct mpt_request *r;
	while ((r = mpt_get_request(mpt, MPT_NOSLEEP)) != nullptr)
		held.push_back(r);
	std::vector<bus_dma_segment_t> many = segments(40);
	EXPECT_EQ(mpt_sgl_fill(mpt, req, 48, many.data(), 40, 0x10), ENOMEM);
	EXPECT_EQ(req->chain, nullptr);
	for (struct mpt_request *h : held)
		mpt_free_request(mpt, h);
	mpt_free_request(mpt, req);
}

struct StatusRow {
	uint16_t ioc_status;
	uint8_t scsi_state, scsi_status;
	uint32_t transfer_count, ccb_status;
	uint32_t want;
	bool whole, stores;
};

// The reply codes and their CAM verdicts, typed from the controller's
// code list (success rule: no status 0x13, status error 0x0C or 0x10,
// response info 0x04).
const StatusRow status_rows[] = {
    {0x0000, 0x00, 0x00, 512, 0, 0x01, false, false},
    {0x0040, 0x00, 0x00, 512, 0, 0x01, false, false},
    {0x0045, 0x00, 0x00, 100, 0, 0x01, false, false},
    {0x8045, 0x00, 0x00, 100, 0, 0x01, false, false}, // log-info bit ignored
    {0x0049, 0x00, 0x00, 0, 0, 0x0F, false, false},
    {0x0049, 0x00, 0x00, 4, 0, 0x01, false, false},
    {0x0000, 0x04, 0x00, 0, 0, 0x13, false, false},
    {0x0000, 0x01, 0x02, 0, 0, 0x0C, false, true},
    {0x0000, 0x03, 0x02, 0, 0, 0x10, false, true},
    {0x0000, 0x10, 0x00, 0, 0, 0x04, false, false},
    {0x0044, 0x00, 0x00, 0, 0, 0x12, false, false},
    {0x0046, 0x00, 0x00, 0, 0, 0x0F, false, false},
    {0x0043, 0x00, 0x00, 0, 0, 0x0A, false, false},
    {0x0047, 0x00, 0x00, 0, 0, 0x14, false, false},
    {0x0041, 0x00, 0x00, 0, 0, 0x07, false, false},
    {0x0042, 0x00, 0x00, 0, 0, 0x39, false, false},
    {0x004A, 0x00, 0x00, 0, 0, 0x09, true, false},
    {0x0008, 0x00, 0x00, 0, 0, 0x0E, true, false},
    {0x004C, 0x00, 0x00, 0, 0, 0x0E, true, false},
    {0x0048, 0x00, 0x00, 0, 0x200, 0x18, false, false},
    {0x004B, 0x00, 0x00, 0, 0x200, 0x18, false, false},
    {0x0048, 0x00, 0x00, 0, 0x0B, 0x0B, false, false}, // a time-out stays
    {0x0006, 0x00, 0x00, 0, 0, 0x34, false, false},
    {0x0002, 0x00, 0x00, 0, 0, 0x05, false, false},
    {0x0001, 0x00, 0x00, 0, 0, 0x19, true, false},
    {0x0022, 0x00, 0x00, 0, 0, 0x19, true, false},
};

TEST(MptIoStatus, ReplyCodesToCamStatus)
{
	for (const StatusRow &row : status_rows) {
		SCOPED_TRACE(testing::Message() << std::hex << "IOCStatus 0x" << row.ioc_status
						<< " state 0x" << (int)row.scsi_state);
		struct mpt_io_verdict v = mpt_scsi_io_status(row.ioc_status, row.scsi_state,
							     row.scsi_status, row.transfer_count,
							     row.ccb_status);
		EXPECT_EQ(v.status, row.want);
		EXPECT_EQ(v.whole, row.whole);
		EXPECT_EQ(v.store_scsi_status, row.stores);
	}
}

TEST(MptIoStatus, LunForms)
{
	uint8_t lun[8] = {};
	mpt_put_lun(lun, 5);
	EXPECT_EQ(lun[0], 0);
	EXPECT_EQ(lun[1], 5);
	mpt_put_lun(lun, 256);
	EXPECT_EQ(lun[0], 0x41);
	EXPECT_EQ(lun[1], 0x00);
	mpt_put_lun(lun, 0x3FFF);
	EXPECT_EQ(lun[0], 0x7F);
	EXPECT_EQ(lun[1], 0xFF);
}

} // namespace
