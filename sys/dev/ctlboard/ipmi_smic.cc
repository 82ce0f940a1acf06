// The SMIC transport: each step hands the BMC a control code through the
// BUSY flag and reads back its status code; flag waits are bounded.
#include "dev/ctlboard/ipmi.h"

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

constexpr int DATA = 0, CTL = 1, FLAGS = 2;
constexpr uint8_t BUSY = 0x01, TX_DATA_READY = 0x40, RX_DATA_READY = 0x80;
constexpr uint8_t WR_START = 0x41, WR_NEXT = 0x42, WR_END = 0x43, RD_START = 0x44,
		  RD_NEXT = 0x45, RD_END = 0x46;
constexpr uint8_t SC_READY = 0xc0, SC_WR_START = 0xc1, SC_WR_NEXT = 0xc2, SC_WR_END = 0xc3,
		  SC_RD_START = 0xc4, SC_RD_NEXT = 0xc5, SC_RD_END = 0xc6;
constexpr int WAIT_POLLS = 3000000;   // about 3 s at 1 us a poll

void smic_wait(struct ipmi_softc *sc, uint8_t bit, bool set)
{
	int start = ticks;
	for (int i = 0; ((ipmi_inb(sc, FLAGS) & bit) != 0) != set; i++) {
		if (ticks - start >= 3 * hz || i >= WAIT_POLLS)
			return;
		DELAY(1);
	}
}

void wait_tx(struct ipmi_softc *sc) { smic_wait(sc, TX_DATA_READY, true); }
void wait_rx(struct ipmi_softc *sc) { smic_wait(sc, RX_DATA_READY, true); }
void wait_not_busy(struct ipmi_softc *sc) { smic_wait(sc, BUSY, false); }

void set_busy(struct ipmi_softc *sc) { ipmi_outb(sc, FLAGS, ipmi_inb(sc, FLAGS) | BUSY); }

// Hands over one step and judges the BMC's status; a refusal logs it with
// the data byte.
bool smic_step(struct ipmi_softc *sc, uint8_t ctl, const uint8_t *b, uint8_t want,
	       const char *msg)
{
	ipmi_outb(sc, CTL, ctl);
	if (b != nullptr)
		ipmi_outb(sc, DATA, *b);
	set_busy(sc);
	wait_not_busy(sc);
	if (ipmi_inb(sc, CTL) == want)
		return true;
	device_printf(sc->ipmi_dev, msg, ipmi_inb(sc, DATA));
	return false;
}

bool smic_start_write(struct ipmi_softc *sc, uint8_t b)
{
	wait_not_busy(sc);
	return smic_step(sc, WR_START, &b, SC_WR_START, "SMIC: Write did not start %02x\n");
}

bool smic_write_next(struct ipmi_softc *sc, uint8_t b)
{
	wait_tx(sc);
	return smic_step(sc, WR_NEXT, &b, SC_WR_NEXT, "SMIC: Write did not next %02x\n");
}

bool smic_write_last(struct ipmi_softc *sc, uint8_t b)
{
	wait_tx(sc);
	return smic_step(sc, WR_END, &b, SC_WR_END, "SMIC: Write did not end %02x\n");
}

bool smic_start_read(struct ipmi_softc *sc, uint8_t *b)
{
	wait_not_busy(sc);
	wait_rx(sc);
	if (!smic_step(sc, RD_START, nullptr, SC_RD_START, "SMIC: Read did not start %02x\n"))
		return false;
	*b = ipmi_inb(sc, DATA);
	return true;
}

// 1 a byte, 2 the last byte, 0 a refusal.
int smic_read_byte(struct ipmi_softc *sc, uint8_t *b)
{
	wait_rx(sc);
	ipmi_outb(sc, CTL, RD_NEXT);
	set_busy(sc);
	wait_not_busy(sc);
	uint8_t st = ipmi_inb(sc, CTL);
	if (st == SC_RD_NEXT || st == SC_RD_END) {
		*b = ipmi_inb(sc, DATA);
		return st == SC_RD_NEXT ? 1 : 2;
	}
	device_printf(sc->ipmi_dev, "SMIC: Read did not next %02x\n", ipmi_inb(sc, DATA));
	return 0;
}

bool smic_read_end(struct ipmi_softc *sc)
{
	return smic_step(sc, RD_END, nullptr, SC_READY, "SMIC: Read did not end %02x\n");
}

bool smic_write_request(struct ipmi_softc *sc, struct ipmi_request *req)
{
	if (!smic_start_write(sc, req->ir_addr))
		return false;
	if (req->ir_requestlen == 0)
		return smic_write_last(sc, req->ir_command);
	if (!smic_write_next(sc, req->ir_command))
		return false;
	for (size_t i = 0; i + 1 < req->ir_requestlen; i++)
		if (!smic_write_next(sc, req->ir_request[i]))
			return false;
	return smic_write_last(sc, req->ir_request[req->ir_requestlen - 1]);
}

} // namespace

extern "C" int smic_polled_request(struct ipmi_softc *sc, struct ipmi_request *req)
{
	if (!smic_write_request(sc, req))
		return 0;
	uint8_t b;
	if (!smic_start_read(sc, &b))
		return 0;
	if (b != IPMI_REPLY_ADDR(req->ir_addr)) {
		device_printf(sc->ipmi_dev, "SMIC: Reply address mismatch\n");
		return 0;
	}
	if (smic_read_byte(sc, &b) != 1)
		return 0;
	if (b != req->ir_command) {
		device_printf(sc->ipmi_dev, "SMIC: Command mismatch\n");
		return 0;
	}
	int r = smic_read_byte(sc, &req->ir_compcode);
	if (r == 0)
		return 0;
	int n = 0;
	while (r == 1) {
		if ((r = smic_read_byte(sc, &b)) == 0)
			return 0;
		if ((size_t)n < req->ir_replybuflen)
			req->ir_reply[n] = b;
		n++;
	}
	if (!smic_read_end(sc))
		return 0;
	req->ir_replylen = n;
	if (req->ir_replybuflen && (size_t)n > req->ir_replybuflen)
		device_printf(sc->ipmi_dev, "SMIC: Read short: %zd buffer, %d actual\n",
			      (ssize_t)req->ir_replybuflen, n);
	return 1;
}

namespace {

bool smic_transact(struct ipmi_softc *sc, struct ipmi_request *req)
{
	return smic_polled_request(sc, req) != 0;
}

void smic_loop(void *arg)
{
	ipmi_polled_worker(static_cast<struct ipmi_softc *>(arg), smic_transact);
}

int smic_startup(struct ipmi_softc *sc)
{
	return kthread_create(smic_loop, sc, &sc->ipmi_kthread, 0, 0, "%s: smic",
			      device_get_nameunit(sc->ipmi_dev));
}

} // namespace

extern "C" int ipmi_smic_attach(struct ipmi_softc *sc)
{
	sc->ipmi_startup = smic_startup;
	sc->ipmi_enqueue_request = ipmi_polled_enqueue_request;
	if (ipmi_inb(sc, FLAGS) == 0xff) {
		device_printf(sc->ipmi_dev, "couldn't find it\n");
		return ENXIO;
	}
	return 0;
}
