// HID report descriptor parsing: items walked one by one into input,
// output and feature fields with their bit positions; field lookup,
// report sizes and values; the HID class requests.
#include "dev/usb/hid.h"

#include "dev/usb/usbdivar.h"
#include "sys/systm.h"

// State of one walk over a descriptor. The bytes from p to end are still unread. cur gathers
// global and local state until a main item uses it, and cur.next heads the stack of pushed states.
// The first nu usages wait for the next main item. A nonzero multimax means that a variable field
// is still being handed out, with multi items of it done.
struct hid_data {
	const uint8_t *start;
	const uint8_t *end;
	const uint8_t *p;
	struct hid_item cur;
	int32_t usages[HID_MAX_USAGE];
	int nu;
	int minset;
	uint32_t multi;
	uint32_t multimax;
	int kindset;
	int pushdepth;
};

// Local state applies to a single main item, so the parser calls this after each one it finishes,
// while the global fields carry on. The usage list in hid_data is separate and is reset by the
// callers.
extern "C" void hid_clear_local(struct hid_item *c)
{
	c->usage = 0;
	c->usage_minimum = 0;
	c->usage_maximum = 0;
	c->designator_index = 0;
	c->designator_minimum = 0;
	c->designator_maximum = 0;
	c->string_index = 0;
	c->string_minimum = 0;
	c->string_maximum = 0;
	c->set_delimiter = 0;
}

// Keeps a pointer to the descriptor without copying it, so the buffer must stay valid until
// hid_end_parse. A zero or negative len gives an empty walk. kindset has bit 1 << kind set for
// each wanted input, output or feature kind; collections are handed out whatever it holds. The
// allocation may sleep.
extern "C" struct hid_data *hid_start_parse(const void *d, int len, int kindset)
{
	auto *s = static_cast<struct hid_data *>(malloc(sizeof(struct hid_data), M_TEMP,
							 M_WAITOK | M_ZERO));
	s->start = s->p = static_cast<const uint8_t *>(d);
	s->end = s->start + (len > 0 ? len : 0);
	s->kindset = kindset;
	return s;
}

extern "C" void hid_end_parse(struct hid_data *s)
{
	// Pushed states that the descriptor never popped are still on the stack here and would leak.
	while (s->cur.next != nullptr) {
		struct hid_item *hi = s->cur.next->next;
		free(s->cur.next, M_TEMP);
		s->cur.next = hi;
	}
	free(s, M_TEMP);
}

namespace {

// One decoded item: tag, type, data sign-extended (dval) and as it stands (uval).
struct hid_raw {
	uint32_t tag;
	uint32_t type;
	int32_t dval;
	uint32_t uval;
};

enum { HID_RAW_END, HID_RAW_OK, HID_RAW_SKIP };

// Decodes the item at s->p and steps past it. A truncated item returns HID_RAW_END without moving
// s->p, so later calls stop at the same place.
int hid_read_raw(struct hid_data *s, struct hid_raw *r)
{
	const uint8_t *p = s->p;
	size_t left = (size_t)(s->end - p);
	if (left == 0)
		return HID_RAW_END;
	uint32_t b = *p++;
	left--;
	uint32_t size;
	if (b == 0xfe) {
		if (left < 3)
			return HID_RAW_END;
		size = (uint32_t)p[0] | (uint32_t)p[1] << 8;
		r->tag = p[2];
		// 0xff lies outside the two-bit type range, so hid_get_item sends long items to its
		// default case and ignores their data.
		r->type = 0xff;
		p += 3;
		left -= 3;
	} else {
		// Example: the bytes 0x75 0x08 give tag 7, type 1 and one data byte, which is a global
		// report size of 8.
		r->tag = b >> 4;
		r->type = (b >> 2) & 3;
		size = b & 3;
		if (size == 3)
			size = 4;
	}
	if (size > left)
		return HID_RAW_END;
	// The step is taken before the size is judged, so an item with an unsupported length is passed
	// over and the caller's loop still moves on.
	s->p = p + size;
	switch (size) {
	case 0:
		r->uval = 0;
		r->dval = 0;
		return HID_RAW_OK;
	case 1:
		r->uval = p[0];
		// The byte 0xff gives a dval of -1 and a uval of 255. Limits such as the logical minimum
		// use the first, sizes and counts the second.
		r->dval = (int8_t)p[0];
		return HID_RAW_OK;
	case 2:
		r->uval = (uint32_t)p[0] | (uint32_t)p[1] << 8;
		r->dval = (int16_t)r->uval;
		return HID_RAW_OK;
	case 4:
		r->uval = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
			  (uint32_t)p[3] << 24;
		r->dval = (int32_t)r->uval;
		return HID_RAW_OK;
	default:
		printf("BAD LENGTH %d\n", (int)size);
		return HID_RAW_SKIP;
	}
}

void hid_global(struct hid_data *s, const struct hid_raw *r)
{
	struct hid_item *c = &s->cur;
	switch (r->tag) {
	case 0:
		// Kept shifted so that hid_local can simply OR a short usage into the low half.
		c->_usage_page = (int32_t)(r->uval << 16);
		break;
	case 1:
		c->logical_minimum = r->dval;
		break;
	case 2:
		c->logical_maximum = r->dval;
		break;
	case 3:
		c->physical_minimum = r->dval;
		break;
	case 4:
		c->physical_maximum = r->dval;
		break;
	case 5:
		c->unit_exponent = r->dval;
		break;
	case 6:
		c->unit = r->dval;
		break;
	case 7:
		// Size and count are unsigned: sign-extended they went negative.
		c->loc.size = (int)r->uval;
		break;
	case 8:
		c->report_ID = r->dval;
		break;
	case 9:
		c->loc.count = (int)r->uval;
		break;
	case 10: {
		if (s->pushdepth >= HID_MAX_PUSH)
			break;
		auto *hi = static_cast<struct hid_item *>(
		    malloc(sizeof(struct hid_item), M_TEMP, M_WAITOK));
		*hi = *c;
		// The copy already holds the old next pointer, so this one assignment puts it on top of
		// the stack.
		c->next = hi;
		s->pushdepth++;
		break;
	}
	case 11: {
		struct hid_item *hi = c->next;
		if (hi == nullptr)
			break;
		// The bit position is not part of the saved state. Restoring it would lay later fields
		// over bits that earlier ones already took.
		int pos = c->loc.pos;
		*c = *hi;
		c->loc.pos = pos;
		free(hi, M_TEMP);
		s->pushdepth--;
		break;
	}
	default:
		printf("Global bTag=%d\n", (int)r->tag);
		break;
	}
}

// A 1- or 2-byte usage is on the current page; 4 bytes name page and usage.
void hid_local(struct hid_data *s, const struct hid_raw *r, size_t dsize)
{
	struct hid_item *c = &s->cur;
	int32_t u = (int32_t)r->uval;
	// With page 1 current (0x00010000), a one-byte usage 0x30 becomes 0x00010030.
	if (dsize == 1)
		u = c->_usage_page | (int32_t)(r->uval & 0xff);
	else if (dsize == 2)
		u = c->_usage_page | (int32_t)(r->uval & 0xffff);
	switch (r->tag) {
	case 0:
		c->usage = u;
		// The list supplies the items of a split variable field, while c->usage keeps the newest
		// usage for array fields and collections. Once the list is full, further usages reach just
		// c->usage.
		if (s->nu < HID_MAX_USAGE)
			s->usages[s->nu++] = u;
		break;
	case 1:
		s->minset = 1;
		c->usage_minimum = u;
		break;
	case 2:
		c->usage_maximum = u;
		break;
	case 3:
		c->designator_index = r->dval;
		break;
	case 4:
		c->designator_minimum = r->dval;
		break;
	case 5:
		c->designator_maximum = r->dval;
		break;
	case 7:
		c->string_index = r->dval;
		break;
	case 8:
		c->string_minimum = r->dval;
		break;
	case 9:
		c->string_maximum = r->dval;
		break;
	case 10:
		c->set_delimiter = r->dval;
		break;
	default:
		printf("Local bTag=%d\n", (int)r->tag);
		break;
	}
}

void hid_field_done(struct hid_data *s)
{
	hid_clear_local(&s->cur);
	s->minset = 0;
}

// The usages from minimum to maximum, while the list holds fewer than 99.
void hid_add_usage_range(struct hid_data *s)
{
	struct hid_item *c = &s->cur;
	// The 64-bit counter lets the loop end even when the maximum is 0xffffffff. A minimum above
	// the maximum adds nothing.
	for (int64_t i = (uint32_t)c->usage_minimum; i <= (int64_t)(uint32_t)c->usage_maximum;
	     i++) {
		if (s->nu >= HID_MAX_USAGE - 1)
			break;
		s->usages[s->nu++] = (int32_t)i;
	}
	s->minset = 0;
}

// The next split item of a variable field; 0 after the last.
int hid_next_split(struct hid_data *s, struct hid_item *h)
{
	struct hid_item *c = &s->cur;
	if (s->multi < s->multimax) {
		// Items past the end of the list repeat its last usage: count 4 with usages A and B yields
		// A, B, B, B. Without any usage the items get 0.
		int i = s->nu == 0 ? -1 : (int)(s->multi < (uint32_t)s->nu - 1 ? s->multi
									       : (uint32_t)s->nu - 1);
		c->usage = i < 0 ? 0 : s->usages[i];
		s->multi++;
		*h = *c;
		h->next = nullptr;
		// h was copied before this step, so items of 8 bits starting at bit 16 are handed out at
		// 16, 24, 32 and so on.
		c->loc.pos += c->loc.size;
		return 1;
	}
	// hid_main_field set the count to 1 for the split items. The count is global state that the
	// next main item may rely on, so the full value goes back.
	c->loc.count = (int)s->multimax;
	s->multimax = 0;
	s->nu = 0;
	hid_clear_local(c);
	return 0;
}

// An input, output or feature item of the kind set; 1 when h holds an item.
int hid_main_field(struct hid_data *s, struct hid_item *h, enum hid_kind kind, uint32_t flags)
{
	struct hid_item *c = &s->cur;
	c->kind = kind;
	c->flags = flags;
	// Widened to 64 bits so that the product cannot wrap: count is checked against the limit
	// first, which keeps size * count below 2^48.
	uint64_t size = (uint32_t)c->loc.size, count = (uint32_t)c->loc.count;
	// A field ending past the longest report is skipped: its positions
	// would wrap and its values be read outside any report. A field of
	// count 0 still hands out one item whose value a driver reads, so its
	// one element must fit too. So is a variable field of empty items: it
	// holds no bits, yet would hand out one item per count, tens of
	// thousands for every few bytes of a device's descriptor.
	if (count > HID_MAX_REPORT_BITS ||
	    (uint64_t)(uint32_t)c->loc.pos + size * (count != 0 ? count : 1) >
		    HID_MAX_REPORT_BITS ||
	    (size == 0 && (flags & HIO_VARIABLE))) {
		hid_field_done(s);
		if (flags & HIO_VARIABLE)
			s->nu = 0;
		return 0;
	}
	if (flags & HIO_VARIABLE) {
		// The first item is handed out here and the rest by later hid_get_item calls. A count of 0
		// gives none and goes straight to the cleanup in hid_next_split.
		s->multimax = (uint32_t)count;
		s->multi = 0;
		c->loc.count = 1;
		if (s->minset)
			hid_add_usage_range(s);
		return hid_next_split(s, h);
	}
	*h = *c;
	h->next = nullptr;
	// An array field is a single item with its full count; size 8 and count 6 move the position on
	// by 48 bits.
	c->loc.pos += (int)(size * count);
	hid_field_done(s);
	return 1;
}

int hid_main(struct hid_data *s, struct hid_item *h, const struct hid_raw *r)
{
	struct hid_item *c = &s->cur;
	switch (r->tag) {
	case 8:
	case 9:
	case 11: {
		enum hid_kind k = r->tag == 8 ? hid_input : r->tag == 9 ? hid_output : hid_feature;
		// A kind outside the set does not advance the bit position. Positions therefore fit a real
		// report when one kind is selected, as hid_report_size and hid_locate do; with several,
		// they run on from one kind into the next.
		if (!(s->kindset & (1 << k)))
			return 0;
		return hid_main_field(s, h, k, r->uval);
	}
	case 10:
		c->kind = hid_collection;
		c->collection = r->dval;
		c->collevel++;
		*h = *c;
		h->next = nullptr;
		hid_clear_local(c);
		s->nu = 0;
		return 1;
	case 12:
		c->kind = hid_endcollection;
		// The level drops before the copy, so an outermost collection opens with level 1 and its
		// end item carries level 0.
		c->collevel--;
		*h = *c;
		h->next = nullptr;
		hid_clear_local(c);
		s->nu = 0;
		return 1;
	default:
		printf("Main bTag=%d\n", (int)r->tag);
		return 0;
	}
}

} // namespace

// Returns 1 with h filled in, or 0 at the end of the descriptor. Global and local items just
// update the state; the loop runs on until a main item produces something to hand out.
extern "C" int hid_get_item(struct hid_data *s, struct hid_item *h)
{
	// Remaining items of a split field come before any new descriptor bytes. When they run out,
	// hid_next_split resets multimax and parsing goes on below.
	if (s->multimax != 0 && hid_next_split(s, h))
		return 1;
	for (;;) {
		struct hid_raw r;
		const uint8_t *before = s->p;
		int got = hid_read_raw(s, &r);
		if (got == HID_RAW_END)
			return 0;
		if (got == HID_RAW_SKIP)
			continue;
		// Counts the data bytes without the one-byte prefix, which hid_local needs in order to
		// tell a short usage from a full one.
		size_t dsize = r.type == 0xff ? 0 : (size_t)(s->p - before) - 1;
		switch (r.type) {
		case 0:
			if (hid_main(s, h, &r))
				return 1;
			break;
		case 1:
			hid_global(s, &r);
			break;
		case 2:
			hid_local(s, &r, dsize);
			break;
		default:
			printf("default bType=%d\n", (int)r.type);
			break;
		}
	}
}

// Gives the length in bytes of one report of kind k. It settles on the first nonzero report ID it
// meets and skips fields with another. Bit positions do not restart at a new ID, so the first
// field's position is subtracted. Example: fields covering 24 bits give 3 bytes, or 4 with an ID,
// whose byte is added. Without any field the result is 0.
extern "C" int hid_report_size(const void *buf, int len, enum hid_kind k, uint8_t *idp)
{
	struct hid_data *d = hid_start_parse(buf, len, 1 << k);
	struct hid_item h;
	int id = 0;
	int64_t lo = -1, hi = 0;
	while (hid_get_item(d, &h)) {
		if (h.kind != k)
			continue;
		if (h.report_ID != 0 && id == 0)
			id = h.report_ID;
		if (h.report_ID != id)
			continue;
		if (lo < 0)
			lo = h.loc.pos;
		hi = (int64_t)h.loc.pos + (int64_t)h.loc.size * h.loc.count;
	}
	hid_end_parse(d);
	int64_t size = lo < 0 ? 0 : hi - lo;
	if (id != 0)
		size += 8;
	if (idp != nullptr)
		*idp = (uint8_t)id;
	return (int)((size + 7) / 8);
}

// Finds the first field of kind k that is not constant and whose usage equals u, with the page in
// the upper 16 bits. When nothing matches, loc->size is set to 0, which makes hid_get_data return
// 0 for that location, and flags is left alone.
extern "C" int hid_locate(const void *desc, int size, uint32_t u, enum hid_kind k,
			  struct hid_location *loc, uint32_t *flags)
{
	struct hid_data *d = hid_start_parse(desc, size, 1 << k);
	struct hid_item h;
	while (hid_get_item(d, &h)) {
		if (h.kind == k && !(h.flags & HIO_CONST) && (uint32_t)h.usage == u) {
			if (loc != nullptr)
				*loc = h.loc;
			if (flags != nullptr)
				*flags = h.flags;
			hid_end_parse(d);
			return 1;
		}
	}
	hid_end_parse(d);
	if (loc != nullptr)
		loc->size = 0;
	return 0;
}

// Reads one little-endian bit field and sign-extends it. Bytes 0x50 0x80 with pos 4 and size 12
// give 0x8050 >> 4 = 0x805, whose top bit is set, so the result is -2043. An unsigned 8-bit 200
// comes back as -56, and the caller has to mask it. There is no length argument: buf must hold the
// bytes up to the field's last bit.
extern "C" int hid_get_data(const uint8_t *buf, const struct hid_location *loc)
{
	uint32_t n = (uint32_t)loc->size;
	if (n == 0)
		return 0;
	if (n > 32)
		n = 32;
	uint32_t pos = (uint32_t)loc->pos;
	uint32_t first = pos / 8, last = (pos + n - 1) / 8;
	// A 32-bit field that does not start on a byte boundary spans five bytes, which needs more
	// than 32 bits here.
	uint64_t v = 0;
	for (uint32_t i = last + 1; i-- > first;)
		v = v << 8 | buf[i];
	v >>= pos % 8;
	uint32_t data = (uint32_t)v;
	// Shifting a 32-bit value by 32 is undefined, and a full-width field needs no masking or
	// extension anyway.
	if (n < 32) {
		data &= (1u << n) - 1;
		if (data & (1u << (n - 1)))
			data |= ~((1u << n) - 1);
	}
	return (int)data;
}

// Looks at the first item alone. The empty kind set suppresses input, output and feature items, so
// that item is the first collection or end of collection.
extern "C" int hid_is_collection(const void *desc, int size, uint32_t usage)
{
	struct hid_data *hd = hid_start_parse(desc, size, 0);
	struct hid_item hi;
	int e = hid_get_item(hd, &hi) && hi.kind == hid_collection &&
		(uint32_t)hi.usage == usage;
	hid_end_parse(hd);
	return e;
}

// ---- class requests ----

extern "C" usb_hid_descriptor_t *usbd_get_hid_descriptor(usbd_interface_handle ifc)
{
	// The result points into the configuration descriptor, so the caller must not free it.
	usb_interface_descriptor_t *idesc = usbd_get_interface_descriptor(ifc);
	usbd_device_handle dev = usbd_interface2device_handle(ifc);
	usb_config_descriptor_t *cdesc = usbd_get_config_descriptor(dev);
	if (idesc == nullptr || cdesc == nullptr)
		return nullptr;
	const uint8_t *end = reinterpret_cast<const uint8_t *>(cdesc) + UGETW(cdesc->wTotalLength);
	const uint8_t *p = reinterpret_cast<const uint8_t *>(idesc) + idesc->bLength;
	while (end - p >= 2) {
		uint8_t len = p[0];
		// A zero length would keep the walk in place forever, and one beyond the end would leave
		// the buffer.
		if (len == 0 || len > end - p)
			return nullptr;
		// Descriptors after the next interface descriptor belong to that interface, so the search
		// ends here.
		if (p[1] == UDESC_INTERFACE)
			return nullptr;
		if (p[1] == UDESC_HID)
			return reinterpret_cast<usb_hid_descriptor_t *>(const_cast<uint8_t *>(p));
		p += len;
	}
	return nullptr;
}

// On success *descp is a buffer that the caller frees with the same malloc type, and *sizep is its
// length. A failed read frees the buffer and leaves *descp null. The two early errors return
// before either output is written.
extern "C" usbd_status usbd_read_report_desc(usbd_interface_handle ifc, void **descp,
					     int *sizep, struct malloc_type *mem)
{
	usb_interface_descriptor_t *id = usbd_get_interface_descriptor(ifc);
	if (id == nullptr)
		return USBD_INVAL;
	usb_hid_descriptor_t *hid = usbd_get_hid_descriptor(ifc);
	// The length sits in bytes 7-8: a shorter descriptor has none.
	if (hid == nullptr || hid->bLength < USB_HID_DESCRIPTOR_SIZE(1))
		return USBD_IOERROR;
	*sizep = UGETW(hid->descrs[0].wDescriptorLength);
	*descp = malloc((unsigned long)*sizep, mem, M_NOWAIT | M_ZERO);
	if (*descp == nullptr)
		return USBD_NOMEM;
	usbd_status err = usbd_get_report_descriptor(usbd_interface2device_handle(ifc),
						     id->bInterfaceNumber, *sizep, *descp);
	if (err != USBD_NORMAL_COMPLETION) {
		free(*descp, mem);
		*descp = nullptr;
		return err;
	}
	return USBD_NORMAL_COMPLETION;
}

namespace {

// The request of a class operation on the interface; null without a descriptor.
bool hid_request(usbd_interface_handle iface, usb_device_request_t *req, int type, int request,
		 int value, int len)
{
	usb_interface_descriptor_t *id = usbd_get_interface_descriptor(iface);
	if (id == nullptr)
		return false;
	req->bmRequestType = (uByte)type;
	req->bRequest = (uByte)request;
	USETW(req->wValue, (unsigned)value);
	USETW(req->wIndex, id->bInterfaceNumber);
	USETW(req->wLength, (unsigned)len);
	return true;
}

usbd_status hid_do(usbd_interface_handle iface, int type, int request, int value, int len,
		   void *data)
{
	usb_device_request_t req;
	if (!hid_request(iface, &req, type, request, value, len))
		return USBD_IOERROR;
	return usbd_do_request(usbd_interface2device_handle(iface), &req, data);
}

} // namespace

// wValue carries the duration in its high byte and the report ID in its low byte: duration 6 and
// ID 1 give 0x0601.
extern "C" usbd_status usbd_set_idle(usbd_interface_handle iface, int duration, int id)
{
	return hid_do(iface, UT_WRITE_CLASS_INTERFACE, UR_SET_IDLE, duration << 8 | id, 0,
		      nullptr);
}

// The type goes into the request as given. The HID protocol numbers input, output and feature
// reports from 1, whereas enum hid_kind starts at 0, so a kind cannot be passed here unchanged.
extern "C" usbd_status usbd_get_report(usbd_interface_handle iface, int type, int id,
				       void *data, int len)
{
	return hid_do(iface, UT_READ_CLASS_INTERFACE, UR_GET_REPORT, type << 8 | id, len, data);
}

extern "C" usbd_status usbd_set_report(usbd_interface_handle iface, int type, int id,
				       void *data, int len)
{
	return hid_do(iface, UT_WRITE_CLASS_INTERFACE, UR_SET_REPORT, type << 8 | id, len, data);
}

// Does not wait for the device, so a normal return does not show that the report arrived.
extern "C" usbd_status usbd_set_report_async(usbd_interface_handle iface, int type, int id,
					     void *data, int len)
{
	usb_device_request_t req;
	if (!hid_request(iface, &req, UT_WRITE_CLASS_INTERFACE, UR_SET_REPORT, type << 8 | id,
			 len))
		return USBD_IOERROR;
	return usbd_do_request_async(usbd_interface2device_handle(iface), &req, data);
}

extern "C" usbd_status usbd_set_protocol(usbd_interface_handle iface, int report)
{
	return hid_do(iface, UT_WRITE_CLASS_INTERFACE, UR_SET_PROTOCOL, report, 0, nullptr);
}

extern "C" usbd_status usbd_get_protocol(usbd_interface_handle iface, uint8_t *report)
{
	return hid_do(iface, UT_READ_CLASS_INTERFACE, UR_GET_PROTOCOL, 0, 1, report);
}
