// Card and session requests under libFuzzer over the host tests' kernel
// library, given as decoded messages: the first byte picks the card or the
// session handler, the next bytes fill the message's fixed part, the rest
// become its attachments (a code and up to 255 service elements each, the
// element storage exactly as long as its count says). Cards with handlers
// sit in the table; sessions live on across inputs and are all deleted
// from time to time. Every handler leaves the request context as it found
// it and replies only as its operation and result allow.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "i386/include/segments.h"
#include "idl/idl_gen.h"
#include "net/route/ksdb.h"
#include "net/if/pic.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/feature/rtsock_pic.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
struct segment_descriptor gdt[NGDT];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
int rts_ksdbmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
void rts_ksdb_ifstate_init(const void *);
}

namespace {

routecb_t cb;

int card_request(int op, struct pic_card *, void *req)
{
	auto *b = (struct pic_request_block *)req;
	for (uint8_t i = 0; b->prb_info != nullptr && i < b->prb_ninfo; i++)
		if (b->prb_info[i] == nullptr)
			abort();
	return op == RTM_DELETE && (b->prb_flags & 1) ? EBUSY : 0;
}

int card_change(struct pic_card *, void *req)
{
	return ((struct pic_request_block *)req)->prb_kind & 1 ? EINVAL : 0;
}

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	ifstest::start_library();
	fake::reset();
	kfix::enter();
	rts_pic_ifstate_init(nullptr);
	rts_ksdb_ifstate_init(nullptr);
	pic_table_init();
	ksdb_init();
	const uint16_t places[][2] = {{0, 0}, {2, 3}, {3, 0}, {3, 1}, {15, 3}};
	for (auto &pl : places) {
		struct pic_card *p = pic_alloc(pl[0], pl[1], 128);
		p->pic_fpc_slot = pl[0];
		p->pic_num = pl[1];
		p->pic_kind = (uint8_t)(pl[0] == 3 ? 4 : 1);
		static struct pic_msp_options msp;
		p->pic_msp = pl[1] == 0 ? &msp : nullptr;
		if (pl[0] != 15) {
			p->pic_request = card_request;
			p->pic_change = pl[0] == 3 ? card_change : nullptr;
		}
	}
}

bool known(int r)
{
	switch (r) {
	case -1: case 0: case EINVAL: case ENOENT: case EEXIST: case ENOMEM: case ENOBUFS:
	case EOPNOTSUPP: case EBUSY:
		return true;
	}
	return false;
}

// Attachments from the tail: code (4 bytes), count (1), count elements.
struct attachments {
	std::vector<rts_msg_info *> items;
	std::vector<void *> blocks;
	attachments(const uint8_t *p, size_t n)
	{
		while (n >= 5 && items.size() < 8) {
			auto *a = (rts_msg_info *)libc_malloc(sizeof(rts_msg_info));
			memset(a, 0, sizeof(*a));
			memcpy(&a->code, p, 4);
			if (p[4] & 0x80)
				a->code = 226;
			uint32_t cnt = p[4] & 0x7f;
			p += 5;
			n -= 5;
			if (cnt * sizeof(ksdb_service_info) > n)
				cnt = (uint32_t)(n / sizeof(ksdb_service_info));
			size_t len = cnt * sizeof(ksdb_service_info);
			void *el = cnt != 0 ? libc_malloc(len) : nullptr;
			if (el != nullptr)
				memcpy(el, p, len);
			p += len;
			n -= len;
			auto *seq = (ksdb_service_info_seq *)a->body.raw;
			seq->services.items = (ksdb_service_info *)el;
			seq->services.count = cnt;
			blocks.push_back(el);
			items.push_back(a);
		}
	}
	~attachments()
	{
		for (void *b : blocks)
			libc_free(b);
		for (rts_msg_info *a : items)
			libc_free(a);
	}
};

template <class M>
bool fill(M &m, const uint8_t *&p, size_t &n)
{
	if (n < sizeof(M))
		return false;
	memcpy(&m, p, sizeof(M));
	p += sizeof(M);
	n -= sizeof(M);
	return true;
}

void check(int r, struct mbuf *reply, bool may_reply)
{
	if (!known(r) || current_rtcb != nullptr || cb.rtm_type != 0)
		abort();
	if (reply != nullptr && !may_reply)
		abort();
	rtsm_mbuf_free(reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size < 1 || size > 4096)
		return 0;
	static unsigned runs;
	const uint8_t *p = data + 1;
	size_t n = size - 1;
	struct mbuf *reply = nullptr;
	if (data[0] & 1) {
		ksdb_msg m;
		if (!fill(m, p, n))
			return 0;
		attachments at(p, n);
		m.ksdb_hdr.rtm_info.items = at.items.empty() ? nullptr : at.items.data();
		m.ksdb_hdr.rtm_info.count = (uint32_t)at.items.size();
		int op = m.ksdb_hdr.rtm_op;
		int r = rts_ksdbmproc(&m, &reply, &cb);
		bool replies = op == 4 || op == 5 || op == 8 || op == 9;
		if ((r == -1) != (reply != nullptr) || (r == -1 && !replies))
			abort();
		check(r, reply, replies);
	} else {
		pic_msg m;
		if (!fill(m, p, n))
			return 0;
		attachments at(p, n);
		m.pic_hdr.rtm_info.items = at.items.empty() ? nullptr : at.items.data();
		m.pic_hdr.rtm_info.count = (uint32_t)at.items.size();
		int op = m.pic_hdr.rtm_op;
		int r = rts_picmproc(&m, &reply, &cb);
		check(r, reply, r == 0 && (op == RTM_GET || op == RTM_GET + 1));
	}
	if (++runs % 64 == 0) {
		struct ksdb_req all = {};
		ksdb_delete_req(&all);
	}
	return 0;
}
