#pragma once
// Interface requests on the object harness: messages built as records,
// encoded by the generated codecs into an envelope and decoded again, then
// handed to the request functions with a control block as the request
// being served; the stand-in device type "qvt" registered per test.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dev/qvthost/qvt_ifdev.h"
#include "idl/idl_gen.h"
#include "if_fixture.h"
#include "net/if/if_request.h"

namespace reqfix {

// The decoder's memory, freed with the holder.
struct Heap {
	std::vector<std::unique_ptr<uint64_t[]>> blocks;
	static void *alloc(uint32_t n, void *arg)
	{
		auto &b = static_cast<Heap *>(arg)->blocks;
		b.emplace_back(new uint64_t[n / 8 + 1]());
		return b.back().get();
	}
};

// Encodes body as the envelope of type and decodes it again.
template <typename T> T *roundtrip(uint32_t type, T &body, Heap &h)
{
	static uint8_t buf[16384];
	rts_msg env{};
	env.type = type;
	env.body.ref = &body;
	uint32_t n = tlv_encode_rts_msg_0(&env, nullptr, buf, sizeof buf);
	EXPECT_GT(n, 0u);
	rts_msg d{};
	EXPECT_EQ(tlv_decode_rts_msg_0(&d, nullptr, buf, n, Heap::alloc, &h), (int32_t)n);
	EXPECT_EQ(d.type, type);
	return static_cast<T *>(d.body.ref);
}

// Object-index attachments (type 104) for a header.
struct Elems {
	std::vector<iftlv_type_id_idx_idl> entries;
	rts_msg_info info{};
	rts_msg_info *list[2] = {&info, nullptr};
	void attach(rts_hdr &h, uint32_t code = IFTLV_OBJ_INDEX)
	{
		info = {};
		info.code = code;
		auto *seq = (iftlv_type_id_idx_seq *)info.body.raw;
		seq->type_id_idx_list.items = entries.data();
		seq->type_id_idx_list.count = (uint32_t)entries.size();
		h.rtm_info.items = list;
		h.rtm_info.count = 1;
	}
};

struct Requests : iffix::Objects {
	routecb_t rtcb{};
	std::deque<std::string> names; // keeps message name bytes in place
	ifmedia media{};

	void SetUp() override
	{
		iffix::Objects::SetUp();
		qvt_ifdev_register();
		rtcb = {};
		rtcb.rtcb_slave_perms = 15;
		current_rtcb = &rtcb;
		media = {};
		media.ifm_attr13 = 255; // no slot
	}
	void TearDown() override
	{
		current_rtcb = nullptr;
		sweep();
		qvt_ifdev_unregister();
		iffix::Objects::TearDown();
	}
	// Deletes every device a request made, with its units and families.
	static void sweep()
	{
		std::vector<ifd_t *> made;
		for (ifd_t *d = ifd_findnext(nullptr); d != nullptr; d = ifd_findnext(d))
			if (d->ifd_procs.ifdconfig == qvt_ifdconfig)
				made.push_back(d);
		for (ifd_t *d : made) {
			while (ifl_t *l = ifl_findnext(d, nullptr)) {
				while (iff_t *f = l->ifl_iffs) {
					// As the family layer's delete: its class
					// statistics first.
					free(f->iff_class_stats, M_IFFCLASSSTAT);
					f->iff_class_stats = nullptr;
					qvt_iffconfig(l, f, IFREQ_DELETE, nullptr, nullptr, nullptr);
				}
				qvt_iflconfig(d, l, IFREQ_DELETE, nullptr, nullptr);
			}
			free(d->ifd_stats, M_IFSTAT);
			d->ifd_stats = nullptr;
			qvt_ifdconfig(d, IFREQ_DELETE, nullptr);
		}
	}
	idl_bytes name_bytes(const std::string &s, bool with_nul = true)
	{
		names.push_back(s);
		std::string &k = names.back();
		return {(uint8_t *)k.data(), (uint32_t)(k.size() + (with_nul ? 1 : 0))};
	}
	ifdev_msg dev_msg(const std::string &name, uint16_t index = 0)
	{
		ifdev_msg m{};
		m.ifd_hdr.rtm_type = 5;
		if (!name.empty())
			m.ifd_name = name_bytes(name);
		m.ifd_index = index;
		m.ifd_media = {&media, 1};
		return m;
	}
	int dev_req(int op, ifdev_msg m, ifd_t **out, ifd_req *keep = nullptr)
	{
		Heap h;
		const ifdev_msg *d = roundtrip(5u, m, h);
		ifd_req rec;
		ifd_req_fill(&rec, d);
		if (keep != nullptr) {
			rec.dr_pc = keep->dr_pc;
			rec.dr_reqflags |= keep->dr_reqflags;
		}
		rtcb.rtcb_type = 5;
		int e = ifd_request(op, &rec, out);
		EXPECT_EQ(rtcb.rtcb_addi, nullptr) << "the array is taken off the request";
		return e;
	}
	ifd_t *add_dev(const std::string &name, uint16_t index = 0)
	{
		ifd_t *d = nullptr;
		EXPECT_EQ(dev_req(IFREQ_ADD, dev_msg(name, index), &d), 0) << name;
		return d;
	}
	ifl_msg unit_msg(const std::string &dev, uint32_t unit)
	{
		ifl_msg m{};
		m.ifl_hdr.rtm_type = 6;
		if (!dev.empty())
			m.ifl_dev_name = name_bytes(dev);
		m.ifl_subunit = unit;
		return m;
	}
	int unit_req(int op, ifl_msg m, ifl_t **out, ifl_req *over = nullptr)
	{
		Heap h;
		const ifl_msg *d = roundtrip(6u, m, h);
		ifl_req rec;
		ifl_req_fill(&rec, d);
		if (over != nullptr) {
			rec.lr_info = over->lr_info;
			rec.lr_pc = over->lr_pc;
		}
		rtcb.rtcb_type = 6;
		int e = ifl_request(op, d, &rec, out);
		EXPECT_EQ(rtcb.rtcb_addi, nullptr);
		return e;
	}
	ifl_t *add_unit(const std::string &dev, uint32_t unit)
	{
		ifl_t *l = nullptr;
		EXPECT_EQ(unit_req(IFREQ_ADD, unit_msg(dev, unit), &l), 0);
		return l;
	}
	iff_msg fam_msg(const std::string &dev, uint32_t unit, uint8_t af, uint16_t table = 0)
	{
		iff_msg m{};
		m.iff_hdr.rtm_type = 7;
		if (!dev.empty())
			m.iff_dev_name = name_bytes(dev);
		m.iff_subunit = unit;
		m.iff_af = af;
		m.iff_word16 = table;
		return m;
	}
	int fam_req(int op, iff_msg m, iff_t **out)
	{
		Heap h;
		const iff_msg *d = roundtrip(7u, m, h);
		iff_req rq;
		iff_msg_rec rec;
		iff_req_fill(&rq, &rec, op, d, out);
		rtcb.rtcb_type = 7;
		int e = iff_request(&rq);
		EXPECT_EQ(rtcb.rtcb_addi, nullptr);
		return e;
	}
	iff_t *add_fam(const std::string &dev, uint32_t unit, uint8_t af, uint16_t table = 0)
	{
		iff_t *f = nullptr;
		EXPECT_EQ(fam_req(IFREQ_ADD, fam_msg(dev, unit, af, table), &f), 0);
		return f;
	}
};

} // namespace reqfix
