// The i8042 keyboard controller layer. Every wait is a bounded poll; bytes
// of the other kind met while waiting are kept in their queue, so a key
// typed during a controller command is not lost.

#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "i386/include/clock.h"
#include "dev/atkbdc/atkbdcreg.h"

struct atkbdc_softc default_kbdc;
static struct atkbdc_softc *atkbdc_softc[1] = {&default_kbdc};

// A reset's or self-test's answer may take up to five times a wait of
// KBD_RESETDELAY and a blocking read's own wait for data (KBD_DATAWAIT).
#define KBD_RESETDELAY 200  // ms
#define KBD_MAXWAIT 5
#define KBD_DATAWAIT (KBDC_DATA_POLLS * KBDC_DELAYTIME / 1000)  // ms

static void addq(struct kbdc_queue *q, int c)
{
	int next = (q->tail + 1) % KBDQ_BUFSIZE;
	if (next == q->head)
		return;
	q->q[q->tail] = c;
	q->tail = next;
}

static int removeq(struct kbdc_queue *q)
{
	if (q->head == q->tail)
		return -1;
	int c = q->q[q->head];
	q->head = (q->head + 1) % KBDQ_BUFSIZE;
	return c;
}

static bool availq(const struct kbdc_queue *q) { return q->head != q->tail; }
static void emptyq(struct kbdc_queue *q) { q->head = q->tail = 0; }

static int read_status(KBDC k) { return bus_space_read_1(k->iot, k->ioh1, 0); }
static int read_data(KBDC k) { return bus_space_read_1(k->iot, k->ioh0, 0); }
static void write_command(KBDC k, int c) { bus_space_write_1(k->iot, k->ioh1, 0, c); }
static void write_data(KBDC k, int c) { bus_space_write_1(k->iot, k->ioh0, 0, c); }

// Moves the byte in the output buffer to the queue of its kind.
static void queue_pending(KBDC k, int status)
{
	if ((status & KBDS_BUFFER_FULL) == KBDS_KBD_BUFFER_FULL) {
		DELAY(KBDD_DELAYTIME);
		addq(&k->kbd, read_data(k));
	} else if ((status & KBDS_BUFFER_FULL) == KBDS_AUX_BUFFER_FULL) {
		DELAY(KBDD_DELAYTIME);
		addq(&k->aux, read_data(k));
	}
}

static int wait_while_controller_busy(KBDC k)
{
	int f;
	for (int retry = KBDC_BUSY_POLLS;
	     (f = read_status(k)) & KBDS_INPUT_BUFFER_FULL;) {
		queue_pending(k, f);
		DELAY(KBDC_DELAYTIME);
		if (--retry <= 0)
			return false;
	}
	return true;
}

static int wait_for_data(KBDC k)
{
	int f;
	for (int retry = KBDC_DATA_POLLS;
	     ((f = read_status(k)) & KBDS_ANY_BUFFER_FULL) == 0;) {
		DELAY(KBDC_DELAYTIME);
		if (--retry <= 0)
			return 0;
	}
	DELAY(KBDD_DELAYTIME);
	return f & KBDS_BUFFER_FULL;
}

// Waits for a byte of one kind (KBDS_KBD_BUFFER_FULL or _AUX_), queuing
// the other kind.
static int wait_for_kind(KBDC k, int kind)
{
	int f;
	for (int retry = KBDC_DATA_POLLS;
	     (f = read_status(k) & KBDS_BUFFER_FULL) != kind;) {
		if (f & KBDS_ANY_BUFFER_FULL)
			queue_pending(k, f);
		DELAY(KBDC_DELAYTIME);
		if (--retry <= 0)
			return 0;
	}
	DELAY(KBDD_DELAYTIME);
	return f;
}

static int wait_for_ack(KBDC k, int kind)
{
	struct kbdc_queue *mine = kind == KBDS_KBD_BUFFER_FULL ? &k->kbd : &k->aux;
	struct kbdc_queue *other = kind == KBDS_KBD_BUFFER_FULL ? &k->aux : &k->kbd;
	for (int retry = KBDC_ACK_POLLS; retry > 0; --retry) {
		int f = read_status(k);
		if (f & KBDS_ANY_BUFFER_FULL) {
			DELAY(KBDD_DELAYTIME);
			int b = read_data(k);
			if ((f & KBDS_BUFFER_FULL) == kind) {
				if (b == KBD_ACK || b == KBD_RESEND ||
				    b == KBD_RESET_FAIL)
					return b;
				addq(mine, b);
			} else {
				addq(other, b);
			}
		}
		DELAY(KBDC_DELAYTIME);
	}
	return -1;
}

static int wait_for_kbd_data(KBDC k) { return wait_for_kind(k, KBDS_KBD_BUFFER_FULL); }
static int wait_for_aux_data(KBDC k) { return wait_for_kind(k, KBDS_AUX_BUFFER_FULL); }
static int wait_for_kbd_ack(KBDC k) { return wait_for_ack(k, KBDS_KBD_BUFFER_FULL); }
static int wait_for_aux_ack(KBDC k) { return wait_for_ack(k, KBDS_AUX_BUFFER_FULL); }

struct atkbdc_softc *atkbdc_get_softc(int unit)
{
	if (unit != 0)
		return nullptr;
	if (atkbdc_softc[0] == nullptr)
		atkbdc_softc[0] = static_cast<struct atkbdc_softc *>(
		    malloc(sizeof(struct atkbdc_softc), M_DEVBUF,
			   M_NOWAIT | M_ZERO));
	return atkbdc_softc[0];
}

void atkbdc_setup(struct atkbdc_softc *sc, bus_space_tag_t tag,
		  bus_space_handle_t h0, bus_space_handle_t h1)
{
	if (sc->ioh0 == 0 && sc->port0 == nullptr) {
		sc->command_byte = -1;
		sc->command_mask = 0;
		sc->lock = false;
		emptyq(&sc->kbd);
		emptyq(&sc->aux);
	}
	sc->iot = tag;
	sc->ioh0 = h0;
	sc->ioh1 = h1;
}

int atkbdc_probe_unit(int, struct resource *port0, struct resource *port1)
{
	if (rman_get_start(port0) <= 0)
		return ENXIO;
	if (port1 != nullptr && rman_get_start(port1) <= 0)
		return ENXIO;
	return 0;
}

int atkbdc_attach_unit(int, struct atkbdc_softc *sc, struct resource *port0,
		       struct resource *port1)
{
	atkbdc_setup(sc, rman_get_bustag(port0), rman_get_bushandle(port0),
		     rman_get_bushandle(port1));
	sc->port0 = port0;
	sc->port1 = port1;
	return 0;
}

int atkbdc_configure(void)
{
	int port;
	if (resource_int_value("atkbdc", 0, "port", &port) != 0 || port <= 0)
		port = IO_KBD;
	atkbdc_setup(&default_kbdc, I386_BUS_SPACE_IO, port,
		     port + KBD_STATUS_PORT);
	return 0;
}

KBDC atkbdc_open(int unit)
{
	if (unit != 0 || atkbdc_softc[0] == nullptr)
		return nullptr;
	struct atkbdc_softc *sc = atkbdc_softc[0];
	if (sc->port0 != nullptr || sc->ioh0 != 0)
		return sc;
	return nullptr;
}

int kbdc_lock(KBDC k, int lock)
{
	int prev = k->lock;
	k->lock = lock;
	return prev != lock;
}

int kbdc_data_ready(KBDC k)
{
	return availq(&k->kbd) || availq(&k->aux) ||
	       (read_status(k) & KBDS_ANY_BUFFER_FULL);
}

int write_controller_command(KBDC k, int c)
{
	if (!wait_while_controller_busy(k))
		return false;
	write_command(k, c);
	return true;
}

int write_controller_data(KBDC k, int c)
{
	if (!wait_while_controller_busy(k))
		return false;
	write_data(k, c);
	return true;
}

int write_kbd_command(KBDC k, int c) { return write_controller_data(k, c); }

int write_aux_command(KBDC k, int c)
{
	if (!write_controller_command(k, KBDC_WRITE_TO_AUX))
		return false;
	return write_controller_data(k, c);
}

int send_kbd_command(KBDC k, int c)
{
	int res = -1;
	for (int retry = 3; retry > 0; --retry) {
		if (!write_kbd_command(k, c))
			continue;
		res = wait_for_kbd_ack(k);
		if (res == KBD_ACK)
			break;
	}
	return res;
}

int send_aux_command(KBDC k, int c)
{
	int res = -1;
	for (int retry = 3; retry > 0; --retry) {
		if (!write_aux_command(k, c))
			continue;
		emptyq(&k->aux);
		res = wait_for_aux_ack(k);
		if (res == KBD_ACK)
			break;
	}
	return res;
}

// The command until acknowledged (a resend tries again, any other answer
// ends it), then the data byte until it is not asked for again.
static int send_command_and_data(KBDC k, int c, int d, int kind)
{
	bool aux = kind == KBDS_AUX_BUFFER_FULL;
	int res = -1, retry;
	for (retry = 3; retry > 0; --retry) {
		if (!(aux ? write_aux_command(k, c) : write_kbd_command(k, c)))
			continue;
		if (aux)
			emptyq(&k->aux);
		res = wait_for_ack(k, kind);
		if (res == KBD_ACK)
			break;
		if (res != KBD_RESEND)
			return res;
	}
	if (retry <= 0)
		return res;
	res = -1;
	for (retry = 3; retry > 0; --retry) {
		if (!(aux ? write_aux_command(k, d) : write_kbd_command(k, d)))
			continue;
		if (aux)
			emptyq(&k->aux);
		res = wait_for_ack(k, kind);
		if (res != KBD_RESEND)
			break;
	}
	return res;
}

int send_kbd_command_and_data(KBDC k, int c, int d)
{
	return send_command_and_data(k, c, d, KBDS_KBD_BUFFER_FULL);
}

int send_aux_command_and_data(KBDC k, int c, int d)
{
	return send_command_and_data(k, c, d, KBDS_AUX_BUFFER_FULL);
}

int read_controller_data(KBDC k)
{
	if (availq(&k->kbd))
		return removeq(&k->kbd);
	if (availq(&k->aux))
		return removeq(&k->aux);
	if (!wait_for_data(k))
		return -1;
	return read_data(k);
}

int read_kbd_data(KBDC k)
{
	if (availq(&k->kbd))
		return removeq(&k->kbd);
	if (!wait_for_kbd_data(k))
		return -1;
	return read_data(k);
}

int read_aux_data(KBDC k)
{
	if (availq(&k->aux))
		return removeq(&k->aux);
	if (!wait_for_aux_data(k))
		return -1;
	return read_data(k);
}

static int read_kind_no_wait(KBDC k, int kind)
{
	struct kbdc_queue *mine = kind == KBDS_KBD_BUFFER_FULL ? &k->kbd : &k->aux;
	if (availq(mine))
		return removeq(mine);
	int f = read_status(k) & KBDS_BUFFER_FULL;
	if ((f & KBDS_ANY_BUFFER_FULL) && f != kind) {
		queue_pending(k, f);
		f = read_status(k) & KBDS_BUFFER_FULL;
	}
	if (f == kind) {
		DELAY(KBDD_DELAYTIME);
		return read_data(k);
	}
	return -1;
}

int read_kbd_data_no_wait(KBDC k)
{
	return read_kind_no_wait(k, KBDS_KBD_BUFFER_FULL);
}

int read_aux_data_no_wait(KBDC k)
{
	return read_kind_no_wait(k, KBDS_AUX_BUFFER_FULL);
}

// Discards bytes until the line has been quiet for t ms. Bytes of the
// kept kind (0: none) are queued. A controller whose status stays full
// (none fitted: the port floats) is given up on after ten quiet periods.
static void drain(KBDC k, int t, int keep)
{
	int left = t;
	for (int passes = 10 * (t / 2 + 1); left > 0 && passes > 0; --passes) {
		int f = read_status(k);
		if (f & KBDS_ANY_BUFFER_FULL) {
			DELAY(KBDD_DELAYTIME);
			int b = read_data(k);
			if (keep != 0 && (f & KBDS_BUFFER_FULL) == keep)
				addq(keep == KBDS_AUX_BUFFER_FULL ? &k->aux : &k->kbd,
				     b);
			left = t;
		} else {
			left -= 2;
		}
		DELAY(2000);
	}
}

void empty_kbd_buffer(KBDC k, int t)
{
	drain(k, t, KBDS_AUX_BUFFER_FULL);
	emptyq(&k->kbd);
}

void empty_aux_buffer(KBDC k, int t)
{
	drain(k, t, KBDS_KBD_BUFFER_FULL);
	emptyq(&k->aux);
}

void empty_both_buffers(KBDC k, int t)
{
	drain(k, t, 0);
	emptyq(&k->kbd);
	emptyq(&k->aux);
}

// The next byte of either kind, without waiting.
static int read_controller_data_no_wait(KBDC k)
{
	if (availq(&k->kbd))
		return removeq(&k->kbd);
	if (availq(&k->aux))
		return removeq(&k->aux);
	if ((read_status(k) & KBDS_ANY_BUFFER_FULL) == 0)
		return -1;
	DELAY(KBDD_DELAYTIME);
	return read_data(k);
}

// Reads a delayed answer (a reset's or a self-test's): the device takes
// as long as it takes, so the status is polled each millisecond for up to
// window_ms and the answer read when it comes.
static int read_answer(KBDC k, int window_ms, int (*poll)(KBDC))
{
	for (int ms = window_ms;; --ms) {
		int c = poll(k);
		if (c != -1 || ms <= 0)
			return c;
		DELAY(1000);
	}
}

int reset_kbd(KBDC k)
{
	int retry, c = -1;
	for (retry = 3; retry > 0; --retry) {
		empty_both_buffers(k, 10);
		if (!write_kbd_command(k, KBDC_RESET_KBD))
			continue;
		emptyq(&k->kbd);
		c = read_controller_data(k);
		if (bootverbose)
			kern_log(LOG_DEBUG, "kbdc: RESET_KBD return code:%04x\n", c);
		if (c == KBD_ACK)
			break;
	}
	if (retry <= 0)
		return false;
	c = read_answer(k, KBD_MAXWAIT * (KBD_RESETDELAY + KBD_DATAWAIT),
			read_controller_data_no_wait);
	if (bootverbose)
		kern_log(LOG_DEBUG, "kbdc: RESET_KBD status:%04x\n", c);
	return c == KBD_RESET_DONE;
}

int reset_aux_dev(KBDC k)
{
	int retry, c = -1;
	for (retry = 3; retry > 0; --retry) {
		empty_both_buffers(k, 10);
		if (!write_aux_command(k, KBDC_RESET_KBD))
			continue;
		emptyq(&k->aux);
		c = read_aux_data(k);
		if (bootverbose)
			kern_log(LOG_DEBUG, "kbdc: RESET_AUX return code:%04x\n", c);
		if (c == KBD_ACK)
			break;
	}
	if (retry <= 0)
		return false;
	c = read_answer(k, KBD_MAXWAIT * KBD_RESETDELAY, read_aux_data_no_wait);
	if (bootverbose)
		kern_log(LOG_DEBUG, "kbdc: RESET_AUX status:%04x\n", c);
	if (c != KBD_RESET_DONE)
		return false;
	c = read_aux_data(k);
	if (bootverbose)
		kern_log(LOG_DEBUG, "kbdc: RESET_AUX ID:%04x\n", c);
	return true;
}

// A controller test: the command (three tries), then its answer.
static int controller_test(KBDC k, int cmd, int delay_ms, int fail)
{
	int retry;
	for (retry = 3; retry > 0; --retry) {
		empty_both_buffers(k, 10);
		if (write_controller_command(k, cmd))
			break;
	}
	if (retry <= 0)
		return fail;
	emptyq(&k->kbd);
	return read_answer(k, KBD_MAXWAIT * (delay_ms + KBD_DATAWAIT),
			   read_controller_data_no_wait);
}

int test_controller(KBDC k)
{
	int c = controller_test(k, KBDC_DIAGNOSE, KBD_RESETDELAY, -1);
	if (bootverbose)
		kern_log(LOG_DEBUG, "kbdc: DIAGNOSE status:%04x\n", c);
	return c == 0x55;
}

int test_kbd_port(KBDC k)
{
	int c = controller_test(k, KBDC_TEST_KBD_PORT, 0, 0);
	if (bootverbose)
		kern_log(LOG_DEBUG, "kbdc: TEST_KBD_PORT status:%04x\n", c);
	return c;
}

int test_aux_port(KBDC k)
{
	int c = controller_test(k, KBDC_TEST_AUX_PORT, 0, 0);
	if (bootverbose)
		kern_log(LOG_DEBUG, "kbdc: TEST_AUX_PORT status:%04x\n", c);
	return c;
}

int kbdc_get_device_mask(KBDC k) { return k->command_mask; }
void kbdc_set_device_mask(KBDC k, int mask) { k->command_mask = mask & 0x33; }

int get_controller_command_byte(KBDC k)
{
	if (k->command_byte != -1)
		return k->command_byte;
	if (!write_controller_command(k, KBDC_GET_COMMAND_BYTE))
		return -1;
	// The answer is the next byte out; queued keyboard bytes stay queued.
	if (!wait_for_data(k))
		return -1;
	k->command_byte = read_data(k);
	return k->command_byte;
}

int set_controller_command_byte(KBDC k, int mask, int command)
{
	if (get_controller_command_byte(k) == -1)
		return false;
	command = (k->command_byte & ~mask) | (command & mask);
	if ((command & KBD_DISABLE_KBD_PORT) &&
	    !write_controller_command(k, KBDC_DISABLE_KBD_PORT))
		return false;
	if (!write_controller_command(k, KBDC_SET_COMMAND_BYTE))
		return false;
	if (!write_controller_data(k, command))
		return false;
	k->command_byte = command;
	return true;
}
