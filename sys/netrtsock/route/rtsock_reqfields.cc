// Route, route-table and name-table request fields, checked before use.

#include "netrtsock/route/rtsock_reqfields.h"

#include "netrtsock/route/rtsock_label.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" int rt_nhlist_info_fixup(rt_msg *msg)
{
	if (msg->rt_nh_info.rnhi_type != 3 || msg->rt_nh_info_len == 0)
		return 0;
	// Kind 3 is the inline ECMP member list.
	rnh_info_unilist list;
	__builtin_memcpy(&list, msg->rt_nh_info.rnhi_u.raw, sizeof(list));
	idl_seq<rnhlist_info> &m = list.rnhiu_members;
	if (m.count == 0 || !m.items || m.items[0].rnhl_size == 0)
		return 0;
	uint32_t quot = msg->rt_nh_info_len / m.items[0].rnhl_size;
	if (quot != m.count) {
		kern_log(LOG_ERR, "%s: rnhm_info count mismatch: %d %d\n", "rt_nhlist_info_fixup",
		    (int)m.count, (int)quot);
		return EINVAL;
	}
	msg->rt_nh_info_len = m.count * RNHLIST_INFO_SIZE;
	for (uint32_t i = 0; i < m.count; i++)
		m.items[i].rnhl_size = (uint16_t)RNHLIST_INFO_SIZE;
	return 0;
}

extern "C" int ntbl_msg_name(const ntbl_msg *msg, const char **name, uint8_t *len)
{
	*name = nullptr;
	*len = 0;
	const idl_bytes &n = msg->ntbl_name;
	// An empty field is no name, not a 255-byte one at a null pointer.
	if (n.len == 0 || !n.data)
		return 0;
	if (n.len > NTBL_NAME_MAX || n.data[n.len - 1] != 0)
		return EINVAL;
	*name = (const char *)n.data;
	*len = (uint8_t)(n.len - 1);
	return 0;
}

extern "C" int rtb_msg_name(const rtb_msg *msg, const uint8_t **name, uint8_t *len)
{
	const idl_bytes &n = msg->rtb_name;
	*name = n.len ? n.data : nullptr;
	*len = 0;
	// A longer count would be looked up by its low byte: another name.
	if (n.len > RTB_NAME_MAX)
		return EINVAL;
	*len = (uint8_t)n.len;
	return 0;
}

extern "C" void rtb_msg_param_words(const rtb_msg *msg, uint32_t words[RTB_PARAM_WORDS])
{
	const idl_seq<uint32_t> &w = msg->rtb_param_words;
	for (uint32_t i = 0; i < RTB_PARAM_WORDS; i++)
		words[i] = w.items && i < w.count ? w.items[i] : 0;
}
