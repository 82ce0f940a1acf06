// A request's attachment by its code: apart from the message encoders, so
// that the interface request path links it without them.

#include "netrtsock/if/rtsock_ifmsg.h"

#include "idl/idl_gen.h"

extern "C" {

const struct rts_msg_info *rts_if_attachment(const struct rts_hdr *h, uint32_t code)
{
	for (uint32_t i = 0; h->rtm_info.items != nullptr && i < h->rtm_info.count; i++)
		if (h->rtm_info.items[i] != nullptr && h->rtm_info.items[i]->code == code)
			return h->rtm_info.items[i];
	return nullptr;
}

} // extern "C"
