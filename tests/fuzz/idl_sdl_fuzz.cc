// libFuzzer target: rebuilding a kernel link-level address from a message
// form built out of the input (any data, any items), then taking the
// rebuilt address apart again and through both encodings. Built only with -DKESTOVA_FUZZ=ON (clang).

#include <cstdlib>
#include <cstring>
#include <vector>

#include "idl/idl_sockaddr.h"

#undef malloc
#undef free

namespace {

struct Reader {
	const uint8_t *d;
	size_t n, off = 0;
	uint8_t byte() { return off < n ? d[off++] : 0; }
	void bytes(void *dst, size_t len)
	{
		uint8_t *p = static_cast<uint8_t *>(dst);
		for (size_t i = 0; i < len; i++)
			p[i] = byte();
	}
};

void *
take(uint32_t n, void *)
{
	return malloc(n);
}

void
drop(void *p, void *)
{
	free(p);
}

// The message form through one encoding and back: the decoded form encodes
// to the same bytes (the live arms' codecs run on what sdl2idl built) and
// rebuilds a kernel address of the same length.
template <typename Enc, typename Dec, typename Rel>
void
through(const idl_sockaddr_dl &form, int32_t len, Enc enc, Dec dec, Rel rel)
{
	uint32_t n = enc(&form, nullptr, 0);
	std::vector<uint8_t> buf(n), again(n);
	if (enc(&form, buf.data(), n) != n)
		abort();
	idl_sockaddr_dl back;
	if (dec(&back, buf.data(), n) != int32_t(n))
		abort();
	if (enc(&back, again.data(), n) != n || again != buf)
		abort();
	if (idl2sdl(&back, nullptr) != len)
		abort();
	rel(&back);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Reader in = {data, size};
	idl_sockaddr_dl dl;
	std::memset(&dl, 0, sizeof(dl));
	dl.sdl_family = in.byte();
	in.bytes(&dl.sdl_index.ifl_index, 4);
	dl.sdl_type = in.byte();
	dl.sdl_nlen = in.byte();
	dl.sdl_alen = in.byte();
	dl.sdl_slen = in.byte();
	std::vector<uint8_t> bytes(in.byte() % 250);
	in.bytes(bytes.data(), bytes.size());
	dl.sdl_data = {bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size())};

	std::vector<sdl_info> items(in.byte() % 6);
	std::vector<std::vector<uint16_t>> lists;
	std::vector<std::vector<vlan_map_idl>> maps;
	lists.reserve(2 * items.size());
	maps.reserve(items.size());
	for (sdl_info &it : items) {
		std::memset(&it, 0, sizeof(it));
		uint8_t k = in.byte();
		it.disc = k >= 0xf0 ? 0x100u + k : k % 20; // now and then no kernel kind
		if (it.disc == 6) {
			auto *v = reinterpret_cast<vlan_tag_map_idl *>(it.body.raw);
			auto &l1 = lists.emplace_back(in.byte() % 4);
			in.bytes(l1.data(), l1.size() * 2);
			v->vtm_tags.vtag_list1 = {l1.empty() ? nullptr : l1.data(), uint32_t(l1.size())};
			in.bytes(&v->vtm_tags.vtag_val2, 2);
			auto &l5 = lists.emplace_back(in.byte() % 4);
			in.bytes(l5.data(), l5.size() * 2);
			v->vtm_tags.vtag_list5 = {l5.empty() ? nullptr : l5.data(), uint32_t(l5.size())};
			auto &m = maps.emplace_back(in.byte() % 40);
			in.bytes(m.data(), m.size() * sizeof(vlan_map_idl));
			v->vtm_maps = {m.empty() ? nullptr : m.data(), uint32_t(m.size())};
		} else {
			in.bytes(it.body.raw, sizeof(it.body.raw));
		}
	}
	dl.sdl_infos = {items.empty() ? nullptr : items.data(), uint32_t(items.size())};

	int32_t len = idl2sdl(&dl, nullptr);
	if (len < 0)
		return 0;
	// A kernel form: its length byte holds it, and the name, address and
	// selector lie inside it.
	if (len < 12 || len > 255)
		abort();
	uint8_t *k = static_cast<uint8_t *>(malloc(size_t(len))); // exactly: overruns trap
	if (idl2sdl(&dl, reinterpret_cast<sockaddr_dl *>(k)) != len || k[0] != len)
		abort();
	if (uint32_t(k[9]) + k[10] + k[11] > uint32_t(len) - 12)
		abort();

	// Back to a message form and once more to a kernel form: an address
	// of at most one trailer comes back with its length.
	alignas(8) uint8_t scratch[SDL_SCRATCH_SIZE];
	sdl_cursor cur = {scratch, 0, sizeof(scratch)};
	idl_sockaddr_dl back;
	sdl2idl(reinterpret_cast<const sockaddr_dl *>(k), &back, &cur);
	int32_t again = idl2sdl(&back, nullptr);
	if (again < 0)
		abort();
	if (items.size() <= 1 && again != len)
		abort();
	through(back, again,
	    [](const idl_sockaddr_dl *o, uint8_t *b, uint32_t l) {
		    return tlv_encode_idl_sockaddr_dl_0(o, nullptr, b, l);
	    },
	    [](idl_sockaddr_dl *o, const uint8_t *b, uint32_t l) {
		    return tlv_decode_idl_sockaddr_dl_0(o, nullptr, b, l, take, nullptr);
	    },
	    [](idl_sockaddr_dl *o) { tlv_release_idl_sockaddr_dl_0(o, nullptr, drop, nullptr); });
	through(back, again, idr_encode_idl_sockaddr_dl_0,
	    [](idl_sockaddr_dl *o, const uint8_t *b, uint32_t l) {
		    return idr_decode_idl_sockaddr_dl_0(o, b, l, take, nullptr);
	    },
	    [](idl_sockaddr_dl *o) { idr_release_idl_sockaddr_dl_0(o, drop, nullptr); });
	free(k);
	return 0;
}
