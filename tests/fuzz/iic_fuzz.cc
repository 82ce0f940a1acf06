// The PCF8584 and PCA9665 masters under libFuzzer: every status, data and
// control read comes from the input, as a faulty or hostile bus could
// answer. The engines must stay inside the caller's buffer, return only
// their documented codes and put the poll delay back.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dev/ctlboard/iic.h"
#include "sys/errno.h"

namespace {

struct Input {
	const uint8_t *p;
	size_t n;
	uint8_t byte() { return n > 0 ? (--n, *p++) : 0xFF; }
} in;

} // namespace

extern "C" {
void (*iic_ctlr_init)(void) = pcf8584_ctlr_init;
void (*iicbus_reset)(void) = pcf8584_ctlr_reset;
iic_xfer_fn *iicbus_read = pcf8584bus_read;
iic_xfer_fn *iicbus_write = pcf8584bus_write;
uint8_t (*iic_hw_read_vect)(int reg);
void (*iic_hw_write_vect)(int reg, uint8_t val);
void (*iic_hw_group_select_vect)(int group);
int32_t iic_hw_delay_usec;
uint8_t current_group;
struct bus_stats iic_stats;
void DELAY(int) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	in = {data + 2, size - 2};
	iic_hw_read_vect = [](int) { return in.byte(); };
	iic_hw_write_vect = [](int, uint8_t) {};
	iic_hw_group_select_vect = [](int) {};
	iic_hw_delay_usec = 10;
	bool pca = data[0] & 1, read = data[0] & 2;
	int flags = data[0] & (IIC_F_RSTART | IIC_F_SLOW);
	size_t len = data[1] % 40;
	std::vector<uint8_t> buf(len);
	uint8_t *b = len ? buf.data() : nullptr;
	int e = pca ? (read ? pca9665bus_read : pca9665bus_write)(1, 0x50, len, b, flags)
		    : (read ? pcf8584bus_read : pcf8584bus_write)(1, 0x50, len, b, flags);
	if (e != 0 && e != EIO && e != EBUSY)
		abort();
	if (iic_hw_delay_usec != 10)
		abort();
	return 0;
}
