// The HID report-descriptor parser on arbitrary descriptors: the first
// byte picks the kind set, the rest is the descriptor. Every field the
// parser hands out must end inside the longest report, so its value is
// read from a report of that size; hid_report_size, hid_locate and
// hid_is_collection run over the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fakes.h"

#include "dev/usb/hid.h"
#include "sys/pcpu.h"

// What the host tests' own program defines for the kernel library.
extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	// The parser's complaints about unknown items go to the host library's
	// console, kept only for this input (it grew over the whole run).
	fake::console.clear();
	int kindset = data[0] & 0x1f;
	const uint8_t *desc = data + 1;
	int len = (int)(size - 1);
	// Exactly the bytes a report of 65535 bits takes: ASan sees any read past it.
	std::vector<uint8_t> report((HID_MAX_REPORT_BITS + 7) / 8, 0x5a);
	struct hid_data *s = hid_start_parse(desc, len, kindset);
	struct hid_item h;
	uint32_t first_usage = 0;
	long n = 0;
	while (hid_get_item(s, &h)) {
		if (h.next != nullptr)
			abort();
		if (h.kind <= hid_feature) {
			if (!(kindset & (1 << h.kind)))
				abort();
			// A field of count 0 still hands out one element to read.
			uint32_t count = h.loc.count != 0 ? (uint32_t)h.loc.count : 1;
			uint64_t end = (uint64_t)(uint32_t)h.loc.pos +
				       (uint64_t)(uint32_t)h.loc.size * count;
			if (h.loc.pos < 0 || end > HID_MAX_REPORT_BITS)
				abort();
			struct hid_location one = h.loc;
			if (one.size > 32)
				one.size = 32;
			if ((uint64_t)(uint32_t)one.pos + (uint32_t)one.size <= HID_MAX_REPORT_BITS)
				(void)hid_get_data(report.data(), &one);
			if (first_usage == 0)
				first_usage = (uint32_t)h.usage;
		}
		if (++n > 4 * HID_MAX_REPORT_BITS)
			abort(); // no descriptor of this size describes more
	}
	hid_end_parse(s);
	for (int k = 0; k < 3; k++) {
		uint8_t id;
		int bytes = hid_report_size(desc, len, (enum hid_kind)k, &id);
		if (bytes < 0 || bytes > (HID_MAX_REPORT_BITS + 7) / 8 + 1)
			abort();
		struct hid_location loc;
		uint32_t flags;
		if (hid_locate(desc, len, first_usage, (enum hid_kind)k, &loc, &flags))
			(void)hid_get_data(report.data(), &loc);
	}
	(void)hid_is_collection(desc, len, first_usage);
	return 0;
}
