// The ICH SMBus status handler under libFuzzer: a command of any kind
// (block reads and writes with any caller's count among them) meets status
// and data registers whose every read comes from the input, as a faulty or
// hostile device could answer. The handler must keep inside the block
// buffer and the caller's count, finish only with its documented codes and
// leave the command idle when it says so.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dev/ctlboard/ichsmb.h"

namespace {

struct Input {
	const uint8_t *p;
	size_t n;
	uint8_t byte() { return n > 0 ? (--n, *p++) : 0; }
} in;

} // namespace

extern "C" {
int cold;
uint32_t host_bus_space_read(bus_space_tag_t, bus_space_handle_t, bus_size_t, int)
{
	return in.byte();
}
void host_bus_space_write(bus_space_tag_t, bus_space_handle_t, bus_size_t, int, uint32_t) {}
void kern_log(int, const char *, ...) {}
const char *device_get_nameunit(device_t) { return "ichsmb0"; }
void wakeup(const void *) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	in = {data + 3, size - 3};
	static const int cmds[] = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14};
	ichsmb_softc sc{};
	sc.ich_cmd = cmds[data[0] % 6];
	sc.polled = data[0] & 0x80;
	sc.block_write = data[1] & 1;
	int asked = 1 + data[2] % 32;
	sc.block_count = asked;
	sc.smb_error = -1;
	bool block = sc.ich_cmd == 0x14;
	for (int i = 0; i < 64 && in.n > 0 && sc.ich_cmd != -1; i++) {
		ichsmb_status(&sc);
		if (sc.block_index < 0 || sc.block_index > 32)
			abort();
		// Byte and word commands report their own one or two bytes.
		if (block && (sc.block_count > asked || sc.block_index > sc.block_count))
			abort();
	}
	if (sc.ich_cmd == -1 && sc.smb_error != 0 && sc.smb_error != 4 && sc.smb_error != 8)
		abort();
	return 0;
}
