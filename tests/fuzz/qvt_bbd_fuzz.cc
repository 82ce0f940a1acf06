// The blade bay data parser under libFuzzer: any text after "$BD" either
// parses to a record that passes every field check again, is empty, or
// is refused with a terminated message in the 200-byte error buffer.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dev/qvthost/qvt_product.h"
#include "qvt_fuzz_machine.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 200)
		return 0;
	char text[201];
	memcpy(text, data, size);
	text[size] = '\0';
	xamm_data rec;
	memset(&rec, 0xaa, sizeof rec);
	char err[200];
	memset(err, 'x', sizeof err);
	int r = xul_parse_bbd_string(text, &rec, err);
	if (r == 1) {
		bool ok = rec.version == 1 && rec.xul_id >= 1 && rec.xul_id <= 4 && rec.sd_id >= 1 &&
			  rec.sd_id <= 3 && rec.psd_id >= 1 && rec.psd_id <= 30 &&
			  rec.re0_bay >= 1 && rec.re0_bay <= 12 && rec.re1_bay <= 12 &&
			  rec.re0_bay != rec.re1_bay;
		if (!ok)
			abort();
	} else if (r == -1) {
		if (memchr(err, 0, sizeof err) == nullptr)
			abort();
	} else if (r != 0 || text[0] != '\0') {
		abort();
	}
	return 0;
}
