/*
 * Builds message structures in memory, field by field, for codec tests to encode, decode and
 * encode again. A base of growing pools hands out buffers, prefixes, headers and address holders,
 * and the constructors of the derived samples store raw pointers to them, or to members of the
 * sample itself, in the messages. A sample must therefore outlive its messages, and a copy of one
 * would still point into the sample it was copied from. Nothing is freed piece by piece: the pools
 * go when the sample does.
 */
#pragma once
// Filled interface messages for the round-trip, balance and mutation
// tests. Each sample owns the storage its pointers lead to.

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "idl/idl_sockaddr.h"

namespace samples {

// Clears the whole object, union bodies included, so a field that a sample leaves unset reads as
// zero, a null pointer or an empty sequence. T must be a plain type that memset may overwrite.
template <typename T> T zeroed()
{
	T v;
	std::memset(&v, 0, sizeof(v));
	return v;
}

// Messages keep addresses of pool elements while the pools still grow. Adding at the end of a
// deque leaves its existing elements in place. The outer vector in ptrs may move its inner
// vectors, but their heap arrays, which the messages point to, stay where they are.
struct Store {
	std::deque<std::vector<uint8_t>> blobs;
	std::deque<rts_msg_info> infos;
	std::deque<sdl_info> sdls;
	std::deque<sockaddr_idl> addrs;
	std::vector<std::vector<void *>> ptrs;

	// The length counts the closing zero byte when one is added: "ge-0/0/0" gives 9 bytes, while
	// "rq" with nul false gives 2.
	idl_bytes bytes(const std::string &s, bool nul = true)
	{
		blobs.emplace_back(s.begin(), s.end());
		if (nul)
			blobs.back().push_back(0);
		// The address is taken after the zero byte is added, since push_back may move the buffer.
		return {blobs.back().data(), uint32_t(blobs.back().size())};
	}

	// Copies the pointers into a pool array that outlives the argument. The objects they point to
	// are not copied and must live in a pool or in the sample.
	template <typename T> idl_seqref<T> refs(std::vector<T *> items)
	{
		ptrs.emplace_back(items.begin(), items.end());
		return {reinterpret_cast<T **>(ptrs.back().data()), uint32_t(items.size())};
	}

	// plen counts bits and addr holds bytes; the two are not checked against each other, so
	// callers pass a matching pair.
	prefix pfx(uint16_t plen, std::vector<uint8_t> addr)
	{
		prefix p = zeroed<prefix>();
		p.plen = plen;
		blobs.push_back(std::move(addr));
		p.addr = {blobs.back().data(), uint32_t(blobs.back().size())};
		return p;
	}

	// A header with two live attachments: one plain, one that allocates.
	rts_hdr header(uint8_t version, uint8_t type, uint32_t size)
	{
		// size is stored as given, in both rtm_msglen and rtm_hdrlen, and is not computed from the
		// message.
		rts_hdr h = zeroed<rts_hdr>();
		h.rtm_version = version;
		h.rtm_type = type;
		h.rtm_op = 1;
		h.rtm_flags = 4;
		h.rtm_msglen = size;
		h.rtm_seq = 77;
		h.rtm_sender = 1;
		h.rtm_hdrlen = uint16_t(size);
		rts_msg_info &tos = infos.emplace_back(zeroed<rts_msg_info>());
		tos.code = 189;
		reinterpret_cast<if_tos *>(tos.body.raw)->tos = 0xb8;
		rts_msg_info &un = infos.emplace_back(zeroed<rts_msg_info>());
		// The code and the type written into the body must agree, here 183 with iff_tlv_unnum_info
		// and above 189 with if_tos.
		un.code = 183;
		auto *u = reinterpret_cast<iff_tlv_unnum_info *>(un.body.raw);
		u->unnum_donor_index.ifl_index = 41;
		std::strcpy(u->unnum_donor_name, "lo0.0");
		u->unnum_donor_addr = pfx(24, {10, 1, 2, 0});
		h.rtm_info = refs<rts_msg_info>({&tos, &un});
		return h;
	}

	// A holder of a link-level address in message form with a keepalive
	// trailer item (no kernel address behind it).
	sockaddr_idl *dl_addr(uint32_t index, std::vector<uint8_t> data)
	{
		// h.sa stays null, which makes the holder's encoder use the union in h.value.
		sockaddr_idl &h = addrs.emplace_back(zeroed<sockaddr_idl>());
		sockaddr_idl_int &a = h.value;
		a.disc = SOCKADDR_IDL_DL;
		auto *dl = reinterpret_cast<idl_sockaddr_dl *>(a.body.raw);
		// Decoding a holder refuses a link-level arm whose family byte is anything but AF_LINK.
		dl->sdl_family = AF_LINK;
		dl->sdl_index.ifl_index = index;
		dl->sdl_type = IFT_ETHER;
		// Read before the move below empties data. The name and address lengths together may not
		// exceed the data length, or the kernel form cannot be built; six bytes give an sdl_alen
		// of 6, which just fits.
		dl->sdl_alen = uint8_t(data.size());
		blobs.push_back(std::move(data));
		dl->sdl_data = {blobs.back().data(), uint32_t(blobs.back().size())};
		sdl_info &ka = sdls.emplace_back(zeroed<sdl_info>());
		ka.disc = 4;
		*reinterpret_cast<ifka_conf *>(ka.body.raw) = {10, 3, 1};
		dl->sdl_infos = {&ka, 1};
		return &h;
	}

	// A holder of an address of another family in message form.
	sockaddr_idl *gen_addr(std::vector<uint8_t> sa)
	{
		// The first byte of sa must equal its size and the second must not be AF_LINK, or decoding
		// the holder fails: {4, 2, 8, 9} is four bytes of family 2.
		sockaddr_idl &h = addrs.emplace_back(zeroed<sockaddr_idl>());
		h.value.disc = SOCKADDR_IDL_GEN;
		blobs.push_back(std::move(sa));
		reinterpret_cast<idl_sockaddr_gen *>(h.value.body.raw)->sa_bytes = {
		    blobs.back().data(), uint32_t(blobs.back().size())};
		return &h;
	}

	// A holder pointing at a kernel address, as a message builder fills it.
	sockaddr_idl *kernel_addr(std::vector<uint8_t> sa)
	{
		// Only sa is set and h.value stays zero, so the encoder has to derive the message form
		// from the address. The first byte is its total length: the Ethernet address in Device has
		// a 12-byte head and 6 data bytes, hence 18.
		sockaddr_idl &h = addrs.emplace_back(zeroed<sockaddr_idl>());
		blobs.push_back(std::move(sa));
		h.sa = reinterpret_cast<sockaddr *>(blobs.back().data());
		return &h;
	}
};

struct Device : Store {
	ifdev_msg msg = zeroed<ifdev_msg>();
	ifmedia media = zeroed<ifmedia>();
	// Kept as a typed member so that a test can reach the holder itself. The message points at
	// this array, so it must not grow once ifd_lladdr is set.
	std::vector<sockaddr_idl *> lladdr;

	Device()
	{
		msg.ifd_hdr = header(106, 5, 148);
		msg.ifd_opaque = 0x1122334455667788ull;
		msg.ifd_index = 3;
		msg.ifd_dev_flags = 0x8001;
		msg.ifd_flags = 0x10203040;
		msg.ifd_change_time = {5, 7};
		msg.ifd_time2 = {9, 11};
		msg.ifd_gen = 12;
		msg.ifd_depth = 1;
		msg.ifd_parent_index = 2;
		msg.ifd_agg_index = 4;
		msg.ifd_snmp_index.index = 501;
		msg.ifd_info_count = 0;
		msg.ifd_name = bytes("ge-0/0/0");
		lladdr = {dl_addr(0, {0, 0x11, 0x22, 0x33, 0x44, 0x55})};
		msg.ifd_lladdr = {lladdr.data(), 1};
		msg.ifd_hwaddr = refs<sockaddr_idl>({gen_addr({4, 2, 8, 9})});
		// As a builder leaves it: pointing at the kernel's Ethernet address.
		msg.ifd_lladdr2 = refs<sockaddr_idl>({kernel_addr({18, AF_LINK, 0, 0, 3, 0, 0, 0,
		    IFT_ETHER, 0, 6, 0, 0x00, 0x0c, 0x29, 0x01, 0x02, 0x03})});
		media.ifm_speed = 1000000000;
		media.ifm_mtu = 1514;
		media.ifm_mode = 2;
		media.ifm_addrlen = 6;
		media.ifm_type = 3;
		media.ifm_link = 1;
		media.ifm_hdrlen = 14;
		media.ifm_attr13 = 255;
		media.ifm_attr20 = 0xabcdef;
		media.ifm_cos = {1, 2, 3, 4};
		media.ifm_attr46 = 0x123456789ull;
		media.ifm_attr51 = 9;
		msg.ifd_media = {&media, 1};
		msg.ifd_flaps = 6;
		msg.ifd_word = 0xfeed;
	}
};

struct Logical : Store {
	ifl_msg msg = zeroed<ifl_msg>();
	ifl_msg_pfe_addr pfe[3] = {{1}, {2}, {0xffffffff}};

	Logical()
	{
		msg.ifl_hdr = header(107, 6, 184);
		msg.ifl_opaque = 3;
		msg.ifl_subunit = 100;
		msg.ifl_dev_index = 3;
		msg.ifl_index.ifl_index = 88;
		msg.ifl_flags = 0x201;
		msg.ifl_index2.ifl_index = 89;
		msg.ifl_change_time = {1, 2};
		msg.ifl_flap_time = {3, 4};
		msg.ifl_gen = 5;
		msg.ifl_dev_name = bytes("ge-0/0/0");
		msg.ifl_lladdr = refs<sockaddr_idl>({dl_addr(88, {1, 2, 3, 4, 5, 6})});
		// The string is built from a C literal and would end at a zero byte inside it. These seven
		// bytes and the added zero make 8.
		msg.ifl_data = bytes("\x01\x02\x03\x04\x05\x06\x07", true);
		msg.ifl_flaps = 9;
		msg.ifl_value64 = 0xdeadbeefcafef00dull;
		// The same count as in the ifl_pfe_addrs sequence below; change both together with the pfe
		// array.
		msg.ifl_pfe_addr_count = 3;
		msg.ifl_byte = 7;
		msg.ifl_priv_flags = 0x80;
		msg.ifl_word = 1;
		msg.ifl_uifl_index.ifl_index = 17;
		msg.ifl_word16 = 0x1234;
		msg.ifl_session = 42;
		msg.ifl_subset_mark = 3;
		msg.ifl_phy_dev_index = 3;
		msg.ifl_pfe_addrs = {pfe, 3};
		msg.ifl_byte2 = 1;
	}
};

struct Family : Store {
	iff_msg msg = zeroed<iff_msg>();

	Family()
	{
		msg.iff_hdr = header(102, 7, 252);
		msg.iff_subunit = 100;
		msg.iff_dev_index = 3;
		msg.iff_ifl_index.ifl_index = 88;
		msg.iff_value64 = 1ull << 40;
		msg.iff_byte = 1;
		msg.iff_word = 2;
		msg.iff_word2 = 3;
		msg.iff_word3 = 4;
		msg.iff_word16 = 5;
		msg.iff_af = 2;
		msg.iff_dev_name = bytes("ge-0/0/0");
		msg.iff_filters.filter_mask = 0x1fe7ffff;
		msg.iff_filters.filter_type7 = 70;
		msg.iff_filters.filter_list13_4 = 134;
		msg.iff_filters.filter_list141_6 = 1416;
		msg.iff_filters.filter_type139 = 139;
		msg.iff_filters.filter_blob = bytes("blob", false);
		msg.iff_addr = refs<sockaddr_idl>({gen_addr({8, 2, 0, 0, 10, 0, 0, 1})});
		msg.iff_filter_len = 116;
		// The two halves differ, 1 above and 2 below, so a decoder that lost or swapped one would
		// re-encode to other bytes.
		msg.iff_info_len = 0x100000002ull;
		msg.iff_phy_dev_index = 3;
	}
};

struct Address : Store {
	ifa_msg msg = zeroed<ifa_msg>();
	ifdest_msg dest = zeroed<ifdest_msg>();

	Address()
	{
		msg.ifa_hdr = header(101, 8, 144);
		msg.ifa_aux = 1;
		msg.ifa_subunit = 100;
		msg.ifa_ifd_index = 3;
		msg.ifa_ifl_index.ifl_index = 88;
		msg.ifa_param = 6;
		msg.ifa_gen = 7;
		msg.ifa_af = 2;
		msg.ifa_flags = 0x41;
		msg.ifa_ifd_name = bytes("ge-0/0/0");
		msg.ifa_dest = pfx(24, {10, 0, 0, 0});
		msg.ifa_local = pfx(32, {10, 0, 0, 1});
		msg.ifa_bcast = pfx(32, {10, 0, 0, 255});
		msg.ifa_req_data = bytes("rq", false);
		msg.ifa_spare8b = 1;
		dest.ifdest_hdr = header(99, 18, 72);
		dest.ifdest_subunit = 100;
		dest.ifdest_ifd_index = 3;
		dest.ifdest_ifl_index.ifl_index = 88;
		dest.ifdest_flag = 1;
		dest.ifdest_af = 2;
		dest.ifdest_ifd_name = bytes("ge-0/0/0");
		// 20 bits cover two bytes and the upper half of the third; 0x20 lies in that half, so no
		// bit is set past the prefix length.
		dest.ifdest_prefix = pfx(20, {10, 1, 0x20, 0});
	}
};

struct Options : Store {
	if_ae_intf_options ae = zeroed<if_ae_intf_options>();
	if_pfe_options pfe = zeroed<if_pfe_options>();
	if_pfe_ae_options pfe_ae = zeroed<if_pfe_ae_options>();
	iff_tlv_unnum_info unnum = zeroed<iff_tlv_unnum_info>();
	if_opcode opcodes = zeroed<if_opcode>();
	iftlv_opcode ops[3] = {{1, 2}, {3, 4}, {0xffff, 0}};
	agg_parent_options agg = zeroed<agg_parent_options>();

	Options()
	{
		// Counts the filled entries, not the highest index: slots 0 and 15 are used and those
		// between stay zero.
		ae.ae_count = 2;
		ae.ae_members[0] = {bytes("ge-0/0/1"), 1, 2};
		ae.ae_members[15] = {bytes("ge-0/0/2"), 3, 4};
		pfe.pfe_bucket1 = {1, 2, 3};
		pfe.pfe_txbw = {4, 5, 6, 7};
		pfe.pfe_param = 8;
		pfe.pfe_pkt_remap.remap_second[1] = 9;
		pfe_ae.ae_opt1 = 1;
		pfe_ae.ae_tpids.etd_tpids[0] = 0x8100;
		pfe_ae.ae_tpids.etd_tpids[15] = 0x88a8;
		pfe_ae.ae_opt13 = 13;
		unnum.unnum_donor_index.ifl_index = 5;
		std::strcpy(unnum.unnum_donor_name, "lo0.0");
		// These address bytes sit in a buffer of their own, so decoding has something to allocate,
		// which the failure test asserts before it makes allocations fail.
		unnum.unnum_donor_addr = pfx(24, {10, 9, 8, 0});
		opcodes.opcodes = {ops, 3};
		// Braced values go by member order, so reordering the structure's fields would change what
		// is set here.
		agg = {0x1111222233334444ull, 5, 6, 0x5555666677778888ull};
	}
};

} // namespace samples
