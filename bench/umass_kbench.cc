// Sequential reads through the USB mass-storage driver and CAM on the
// running kernel: 4 MiB of the same usb-storage image in 64 KiB READ(10)s
// behind QEMU's EHCI (high speed) and behind its UHCI (full speed), in one
// boot. Linked into the test kernel and run only when booted with
// ktest.bench and ktest.umass_bench set (bench/umass_kbench.py).

#include "sys/ktest.h"
#include "sys/systm.h"
#include "sys/malloc.h"
#include "sys/time.h"
#include "kbench.h"
#include "../tests/kernel/umass_io.h"

using namespace umass_io;

namespace {

constexpr uint32_t TOTAL = 4u << 20;
constexpr uint16_t PIECE = 128; // blocks: 64 KiB
constexpr int ROUNDS = 2;

// Microseconds for TOTAL bytes, or 0 when a read failed.
uint64_t read_all(struct umass_softc *sc, uint8_t *buf)
{
	struct timeval t0, t1;
	microuptime(&t0);
	for (uint32_t off = 0; off < TOTAL; off += PIECE * 512u)
		if (rw10(sim_path(sc), true, off / 512, PIECE, buf).status != CAM_REQ_CMP)
			return 0;
	microuptime(&t1);
	return (uint64_t)(t1.tv_sec - t0.tv_sec) * 1000000 + (uint64_t)t1.tv_usec -
	       (uint64_t)t0.tv_usec;
}

// Tenths of MiB/s.
unsigned rate10(uint64_t us)
{
	return (unsigned)((uint64_t)TOTAL * 10 * 1000000 / (us * (1u << 20)));
}

} // namespace

KTEST(bench_umass_ehci_uhci)
{
	if (ktest_getenv("ktest.bench") == nullptr || ktest_getenv("ktest.umass_bench") == nullptr)
		KT_SKIP("not a benchmark boot");
	struct umass_softc *units[2] = {umass_unit(0), umass_unit(1)};
	KT_REQUIRE(units[0] != nullptr && units[1] != nullptr);
	// [0] behind EHCI, [1] behind UHCI.
	if (usbd_get_speed(units[0]->sc_udev) != USB_SPEED_HIGH) {
		struct umass_softc *t = units[0];
		units[0] = units[1];
		units[1] = t;
	}
	KT_REQUIRE(usbd_get_speed(units[0]->sc_udev) == USB_SPEED_HIGH);
	KT_REQUIRE(usbd_get_speed(units[1]->sc_udev) == USB_SPEED_FULL);
	auto *buf = static_cast<uint8_t *>(malloc(PIECE * 512, M_TEMP, M_WAITOK));
	uint64_t best[2] = {0, 0};
	// Interleaved rounds; the fastest of each side.
	for (int round = 0; round < ROUNDS; round++)
		for (int s = 0; s < 2; s++) {
			uint64_t us = read_all(units[s], buf);
			KT_REQUIRE(us != 0);
			if (best[s] == 0 || us < best[s])
				best[s] = us;
		}
	free(buf, M_TEMP);
	unsigned e = rate10(best[0]), u = rate10(best[1]);
	printf("bench: umass 4 MiB sequential READ(10) of 64 KiB, best of %d rounds\n", ROUNDS);
	printf("bench:   ehci (high speed) %u.%u MiB/s   uhci (full speed) %u.%u MiB/s   "
	       "ehci/uhci %u.%02u\n",
	       e / 10, e % 10, u / 10, u % 10, (unsigned)(best[1] / best[0]),
	       (unsigned)(best[1] * 100 / best[0] % 100));
}
