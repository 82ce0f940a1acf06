// The KCS transport: a worker thread runs each queued request as a polled
// write-then-read transaction over the data and command/status registers.
#include "dev/ctlboard/ipmi.h"

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

constexpr int DATA = 0, CTL = 1;
constexpr uint8_t OBF = 0x01, IBF = 0x02;
constexpr uint8_t GET_STATUS_ABORT = 0x60, WRITE_START = 0x61, WRITE_END = 0x62, READ = 0x68;
constexpr int S_IDLE = 0, S_READ = 1, S_WRITE = 2;
constexpr int POLL_US = 100;

int state(uint8_t st) { return st >> 6; }

// Waits for the bit to read as wanted, for 3 s at most: by the tick
// counter, and by the number of polls where the clock may not run yet.
uint8_t kcs_wait(struct ipmi_softc *sc, uint8_t bit, int want)
{
	uint8_t st = ipmi_inb(sc, CTL);
	int start = ticks;
	for (int polls = 0; ((st & bit) != 0) != (want != 0); polls++) {
		if (ticks - start >= 3 * hz || polls >= 3000000 / POLL_US)
			break;
		DELAY(POLL_US);
		st = ipmi_inb(sc, CTL);
	}
	return st;
}

uint8_t kcs_wait_for_ibf(struct ipmi_softc *sc, int want) { return kcs_wait(sc, IBF, want); }
uint8_t kcs_wait_for_obf(struct ipmi_softc *sc, int want) { return kcs_wait(sc, OBF, want); }

void kcs_clear_obf(struct ipmi_softc *sc, uint8_t st)
{
	if (st & OBF)
		(void)ipmi_inb(sc, DATA);
}

} // namespace

extern "C" void kcs_error(struct ipmi_softc *sc)
{
	device_t dev = sc->ipmi_dev;
	for (int retry = 0; retry < 2; retry++) {
		kcs_wait_for_ibf(sc, 0);
		ipmi_outb(sc, CTL, GET_STATUS_ABORT);
		uint8_t st = kcs_wait_for_ibf(sc, 0);
		kcs_clear_obf(sc, st);
		if (st & OBF) {
			uint8_t d = ipmi_inb(sc, DATA);
			if (d != 0)
				device_printf(dev, "KCS Error Data %02x\n", d);
		}
		ipmi_outb(sc, DATA, 0);
		st = kcs_wait_for_ibf(sc, 0);
		if (state(st) == S_READ) {
			kcs_wait_for_obf(sc, 1);
			uint8_t d = ipmi_inb(sc, DATA);
			if (d != 0)
				device_printf(dev, "KCS error: %02x\n", d);
			ipmi_outb(sc, DATA, READ);
			st = kcs_wait_for_ibf(sc, 0);
		}
		if (state(st) == S_IDLE) {
			st = kcs_wait_for_obf(sc, 1);
			kcs_clear_obf(sc, st);
			return;
		}
	}
	device_printf(dev, "KCS Error retry exhausted\n");
}

namespace {

bool kcs_start_write(struct ipmi_softc *sc)
{
	for (int retry = 0; retry < 10; retry++) {
		uint8_t st = kcs_wait_for_ibf(sc, 0);
		kcs_clear_obf(sc, st);
		ipmi_outb(sc, CTL, WRITE_START);
		st = kcs_wait_for_ibf(sc, 0);
		if (state(st) == S_WRITE) {
			kcs_clear_obf(sc, st);
			return true;
		}
		DELAY(1000000);
	}
	return false;
}

bool kcs_write_byte(struct ipmi_softc *sc, uint8_t b)
{
	ipmi_outb(sc, DATA, b);
	uint8_t st = kcs_wait_for_ibf(sc, 0);
	if (state(st) != S_WRITE)
		return false;
	kcs_clear_obf(sc, st);
	return true;
}

bool kcs_write_last_byte(struct ipmi_softc *sc, uint8_t b)
{
	ipmi_outb(sc, CTL, WRITE_END);
	uint8_t st = kcs_wait_for_ibf(sc, 0);
	if (state(st) != S_WRITE)
		return false;
	kcs_clear_obf(sc, st);
	ipmi_outb(sc, DATA, b);
	return true;
}

// 1 a byte, 2 the end of the message, 0 an error.
int kcs_read_byte(struct ipmi_softc *sc, uint8_t *b)
{
	uint8_t st = kcs_wait_for_ibf(sc, 0);
	if (state(st) == S_READ) {
		kcs_wait_for_obf(sc, 1);
		*b = ipmi_inb(sc, DATA);
		ipmi_outb(sc, DATA, READ);
		return 1;
	}
	if (state(st) == S_IDLE) {
		kcs_wait_for_obf(sc, 1);
		(void)ipmi_inb(sc, DATA);
		return 2;
	}
	return 0;
}

bool kcs_fail(struct ipmi_softc *sc, const char *msg, int n = 0)
{
	device_printf(sc->ipmi_dev, msg, n);
	kcs_error(sc);
	return false;
}

bool kcs_write_request(struct ipmi_softc *sc, struct ipmi_request *req)
{
	if (!kcs_start_write(sc))
		return kcs_fail(sc, "KCS: Failed to start write\n");
	if (!kcs_write_byte(sc, req->ir_addr))
		return kcs_fail(sc, "KCS: Failed to write address\n");
	if (req->ir_requestlen == 0)
		return kcs_write_last_byte(sc, req->ir_command) ||
		       kcs_fail(sc, "KCS: Failed to write command\n");
	if (!kcs_write_byte(sc, req->ir_command))
		return kcs_fail(sc, "KCS: Failed to write command\n");
	size_t i;
	for (i = 0; i + 1 < req->ir_requestlen; i++)
		if (!kcs_write_byte(sc, req->ir_request[i]))
			return kcs_fail(sc, "KCS: Failed to write data byte %d\n", (int)i + 1);
	return kcs_write_last_byte(sc, req->ir_request[i]) ||
	       kcs_fail(sc, "KCS: Failed to write last dta byte\n");
}

} // namespace

// 1 when the request went out and its reply came back, 0 after a failure
// (logged and followed by the error recovery).
extern "C" int kcs_polled_request(struct ipmi_softc *sc, struct ipmi_request *req)
{
	if (!kcs_write_request(sc, req))
		return 0;
	uint8_t b;
	if (kcs_read_byte(sc, &b) != 1)
		return kcs_fail(sc, "KCS: Failed to read address\n");
	if (b != IPMI_REPLY_ADDR(req->ir_addr))
		return kcs_fail(sc, "KCS: Reply address mismatch\n");
	if (kcs_read_byte(sc, &b) != 1)
		return kcs_fail(sc, "KCS: Failed to read command\n");
	if (b != req->ir_command)
		return kcs_fail(sc, "KCS: Command mismatch\n");
	if (kcs_read_byte(sc, &req->ir_compcode) != 1)
		return kcs_fail(sc, "KCS: Failed to read completion code\n");
	int n = 0;
	for (;;) {
		int r = kcs_read_byte(sc, &b);
		if (r == 0)
			return kcs_fail(sc, "KCS: Read failed on byte %d\n", n + 1);
		if (r == 2)
			break;
		if ((size_t)n < req->ir_replybuflen)
			req->ir_reply[n] = b;
		n++;
	}
	req->ir_replylen = n;
	if (req->ir_replybuflen && (size_t)n > req->ir_replybuflen)
		device_printf(sc->ipmi_dev, "KCS: Read short: %zd buffer, %d actual\n",
			      (ssize_t)req->ir_replybuflen, n);
	return 1;
}

namespace {

bool kcs_transact(struct ipmi_softc *sc, struct ipmi_request *req)
{
	return kcs_polled_request(sc, req) != 0;
}

void kcs_loop(void *arg)
{
	ipmi_polled_worker(static_cast<struct ipmi_softc *>(arg), kcs_transact);
}

int kcs_startup(struct ipmi_softc *sc)
{
	return kthread_create(kcs_loop, sc, &sc->ipmi_kthread, 0, 0, "%s: kcs",
			      device_get_nameunit(sc->ipmi_dev));
}

} // namespace

extern "C" int ipmi_kcs_attach(struct ipmi_softc *sc)
{
	sc->ipmi_startup = kcs_startup;
	sc->ipmi_enqueue_request = ipmi_polled_enqueue_request;
	uint8_t st = ipmi_inb(sc, CTL);
	if (st == 0xff) {
		device_printf(sc->ipmi_dev, "couldn't find it\n");
		return ENXIO;
	}
	if ((st & OBF) || state(st) != S_IDLE)
		kcs_error(sc);
	return 0;
}

// Bytes of a BAR that hold no register read 0, while the status register
// reads non-zero during a GET_STATUS transaction; every wait is bounded.
extern "C" int ipmi_kcs_probe_align(struct ipmi_softc *sc)
{
	uint8_t st;
	sc->ipmi_io_spacing = 1;
	for (;;) {
		kcs_wait_for_ibf(sc, 0);
		ipmi_outb(sc, CTL, GET_STATUS_ABORT);
		st = kcs_wait_for_ibf(sc, 0);
		if (st != 0)
			break;
		sc->ipmi_io_spacing <<= 1;
		if (sc->ipmi_io_spacing > 4)
			return 0;
	}
	kcs_clear_obf(sc, st);
	ipmi_outb(sc, DATA, 0);
	st = kcs_wait_for_ibf(sc, 0);
	if (state(st) == S_READ) {
		kcs_wait_for_obf(sc, 1);
		(void)ipmi_inb(sc, DATA);
		ipmi_outb(sc, DATA, READ);
		st = kcs_wait_for_ibf(sc, 0);
	}
	if (state(st) == S_IDLE) {
		kcs_wait_for_obf(sc, 1);
		(void)ipmi_inb(sc, DATA);
	} else
		device_printf(sc->ipmi_dev, "KCS probe: end state %x\n", state(st));
	return 1;
}
