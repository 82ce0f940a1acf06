#pragma once
// The i8042 keyboard controller: its state record with the two byte
// queues that keep keyboard and auxiliary bytes apart, and the bounded
// polling, command and test primitives the keyboard driver uses.

#include "sys/types.h"
#include "i386/include/bus.h"

#define IO_KBD 0x060
#define KBD_STATUS_PORT 4  // offset of the command/status port

// Controller commands.
#define KBDC_GET_COMMAND_BYTE 0x20
#define KBDC_SET_COMMAND_BYTE 0x60
#define KBDC_TEST_AUX_PORT 0xa9
#define KBDC_DIAGNOSE 0xaa
#define KBDC_TEST_KBD_PORT 0xab
#define KBDC_DISABLE_KBD_PORT 0xad
#define KBDC_WRITE_TO_AUX 0xd4

// Keyboard commands and answers.
#define KBDC_RESET_KBD 0xff
#define KBDC_ENABLE_KBD 0xf4
#define KBDC_SET_TYPEMATIC 0xf3
#define KBDC_SEND_DEV_ID 0xf2
#define KBDC_SET_SCANCODE_SET 0xf0
#define KBDC_ECHO 0xee
#define KBDC_SET_LEDS 0xed
#define KBD_ACK 0xfa
#define KBD_RESEND 0xfe
#define KBD_RESET_FAIL 0xfc
#define KBD_RESET_DONE 0xaa
#define KBD_ECHO 0xee

// Status register.
#define KBDS_ANY_BUFFER_FULL 0x01
#define KBDS_INPUT_BUFFER_FULL 0x02
#define KBDS_BUFFER_FULL 0x21
#define KBDS_KBD_BUFFER_FULL 0x01
#define KBDS_AUX_BUFFER_FULL 0x21

// Command byte bits.
#define KBD_KBD_CONTROL_BITS 0x11
#define KBD_AUX_CONTROL_BITS 0x22
#define KBD_ENABLE_KBD_INT 0x01
#define KBD_OVERRIDE_KBD_LOCK 0x08
#define KBD_DISABLE_KBD_PORT 0x10
#define KBD_TRANSLATION 0x40
#define KBD_ENABLE_KBD_PORT 0x00

// Polls: 20 us apart, 7 us settle before reading an announced byte.
#define KBDC_DELAYTIME 20
#define KBDD_DELAYTIME 7
#define KBDC_BUSY_POLLS 5000
#define KBDC_DATA_POLLS 10000
#define KBDC_ACK_POLLS 10000

#define KBDQ_BUFSIZE 32

struct kbdc_queue {
	int head;
	int tail;
	u_char q[KBDQ_BUFSIZE];
};

struct resource;

struct atkbdc_softc {
	struct resource *port0;  // data port
	struct resource *port1;  // status/command port
	bus_space_tag_t iot;
	bus_space_handle_t ioh0;
	bus_space_handle_t ioh1;
	int command_byte;        // -1 while not yet read
	int command_mask;        // device mask, bits 0x33
	int lock;
	struct kbdc_queue kbd;
	struct kbdc_queue aux;
};
typedef struct atkbdc_softc *KBDC;

// Instance variables of the controller's children.
#define KBDC_IVAR_PORT 0
#define KBDC_IVAR_IRQ 1
#define KBDC_IVAR_VENDORID 2
#define KBDC_IVAR_SERIAL 3

__BEGIN_DECLS
extern struct atkbdc_softc default_kbdc;

struct atkbdc_softc *atkbdc_get_softc(int unit);
int atkbdc_probe_unit(int unit, struct resource *port0, struct resource *port1);
int atkbdc_attach_unit(int unit, struct atkbdc_softc *sc,
		       struct resource *port0, struct resource *port1);
int atkbdc_configure(void);
// Sets a record up on an I/O-port pair (console and host tests).
void atkbdc_setup(struct atkbdc_softc *sc, bus_space_tag_t tag,
		  bus_space_handle_t h0, bus_space_handle_t h1);

KBDC atkbdc_open(int unit);
int kbdc_lock(KBDC kbdc, int lock);
int kbdc_data_ready(KBDC kbdc);
int write_controller_command(KBDC kbdc, int c);
int write_controller_data(KBDC kbdc, int c);
int write_kbd_command(KBDC kbdc, int c);
int write_aux_command(KBDC kbdc, int c);
int send_kbd_command(KBDC kbdc, int c);
int send_aux_command(KBDC kbdc, int c);
int send_kbd_command_and_data(KBDC kbdc, int c, int d);
int send_aux_command_and_data(KBDC kbdc, int c, int d);
int read_controller_data(KBDC kbdc);
int read_kbd_data(KBDC kbdc);
int read_kbd_data_no_wait(KBDC kbdc);
int read_aux_data(KBDC kbdc);
int read_aux_data_no_wait(KBDC kbdc);
void empty_kbd_buffer(KBDC kbdc, int t);
void empty_aux_buffer(KBDC kbdc, int t);
void empty_both_buffers(KBDC kbdc, int t);
int reset_kbd(KBDC kbdc);
int reset_aux_dev(KBDC kbdc);
int test_controller(KBDC kbdc);
int test_kbd_port(KBDC kbdc);
int test_aux_port(KBDC kbdc);
int kbdc_get_device_mask(KBDC kbdc);
void kbdc_set_device_mask(KBDC kbdc, int mask);
int get_controller_command_byte(KBDC kbdc);
int set_controller_command_byte(KBDC kbdc, int mask, int command);
__END_DECLS
