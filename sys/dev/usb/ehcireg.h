/*
 * Names the register offsets, status bits and in-memory descriptors that the driver shares with an
 * EHCI host controller. Registers fall into two groups, one counted from the window's base and one
 * from an offset that the controller itself reports. The descriptors are read and written by the
 * hardware through DMA, so their field order and sizes are fixed and checked at compile time.
 * Several of the setter macros shift without masking, so a caller must pass values already in
 * range.
 */
#pragma once
// EHCI controller registers and the hardware descriptors: link pointers,
// queue element transfer descriptors (qTD) and queue heads (QH), in their
// layouts with the 64-bit extension words.

#include "sys/types.h"

// Capability registers, from the window's base.
#define EHCI_CAPLENGTH 0x00 // 8 bits
#define EHCI_HCIVERSION 0x02 // 16 bits, BCD
#define EHCI_HCSPARAMS 0x04
#define EHCI_HCS_N_PORTS(x) ((x) & 0xf)
#define EHCI_HCS_PPC(x) ((x) & 0x10)
#define EHCI_HCS_N_PCC(x) (((x) >> 8) & 0xf)
#define EHCI_HCS_N_CC(x) (((x) >> 12) & 0xf)
#define EHCI_HCCPARAMS 0x08
#define EHCI_HCC_64BIT(x) ((x) & 0x1)
#define EHCI_HCC_EECP(x) (((x) >> 8) & 0xff)

// Operational registers, from the operational base.
#define EHCI_USBCMD 0x00
#define EHCI_CMD_RS 0x00000001
#define EHCI_CMD_HCRESET 0x00000002
#define EHCI_CMD_FLS_M 0x0000000c
#define EHCI_CMD_FLS(x) (((x) >> 2) & 3)
#define EHCI_CMD_PSE 0x00000010
#define EHCI_CMD_ASE 0x00000020
#define EHCI_CMD_IAAD 0x00000040
#define EHCI_CMD_ITC_2 0x00020000
#define EHCI_USBSTS 0x04
#define EHCI_STS_INT 0x00000001
#define EHCI_STS_ERRINT 0x00000002
#define EHCI_STS_PCD 0x00000004
#define EHCI_STS_FLR 0x00000008
#define EHCI_STS_HSE 0x00000010
#define EHCI_STS_IAA 0x00000020
#define EHCI_STS_INTRS(x) ((x) & 0x3f)
#define EHCI_STS_HCH 0x00001000
#define EHCI_STS_PSS 0x00004000
#define EHCI_STS_ASS 0x00008000
#define EHCI_USBINTR 0x08
// This is the mask 0x3f without EHCI_STS_FLR (0x08), so a frame list rollover raises no interrupt.
#define EHCI_NORMAL_INTRS 0x37 // transfer, error, port change, host error, async advance
#define EHCI_CTRLDSSEGMENT 0x10
#define EHCI_PERIODICLISTBASE 0x14
#define EHCI_ASYNCLISTADDR 0x18
#define EHCI_CONFIGFLAG 0x40
// Port 1 is at 0x44 and port 2 at 0x48; an n of 0 would address EHCI_CONFIGFLAG.
#define EHCI_PORTSC(n) (0x40 + 4 * (n)) // n from 1

// Port status and control.
#define EHCI_PS_CS 0x00000001
#define EHCI_PS_CSC 0x00000002
#define EHCI_PS_PE 0x00000004
#define EHCI_PS_PEC 0x00000008
#define EHCI_PS_OCA 0x00000010
#define EHCI_PS_OCC 0x00000020
#define EHCI_PS_FPR 0x00000040
#define EHCI_PS_SUSP 0x00000080
#define EHCI_PS_PR 0x00000100
#define EHCI_PS_LS(x) (((x) >> 10) & 3)
#define EHCI_PS_IS_LOWSPEED(x) (EHCI_PS_LS(x) == 1)
#define EHCI_PS_PP 0x00001000
#define EHCI_PS_PO 0x00002000
#define EHCI_PS_PIC 0x0000c000
// A read-modify-write of a port register has to mask these out, or it acknowledges changes that
// nobody has handled yet.
#define EHCI_PS_CLEAR (EHCI_PS_OCC | EHCI_PS_PEC | EHCI_PS_CSC) // write-one-to-clear

#define EHCI_FRAMELIST_ALIGN 4096
#define EHCI_PAGE_SIZE 4096
#define EHCI_PAGE(x) ((x) & ~0xfffu)
#define EHCI_PAGE_OFFSET(x) ((x) & 0xfffu)

// Link pointers.
typedef uint32_t ehci_link_t;
#define EHCI_LINK_TERMINATE 0x00000001
#define EHCI_LINK_QH 0x00000002
// Descriptors are 32-byte aligned, which leaves the low five bits for flags: 0x1002 is a queue
// head link to address 0x1000.
#define EHCI_LINK_ADDR(x) ((x) & ~0x1fu)

// Queue element transfer descriptor.
#define EHCI_QTD_NBUFFERS 5
// The controller follows qtd_next after a full transfer and qtd_altnext after a short one. Five
// page pointers cover 20480 bytes from a page-aligned start, less when the first page is entered
// partway.
struct ehci_qtd_t {
	ehci_link_t qtd_next;
	ehci_link_t qtd_altnext;
	uint32_t qtd_status;
	uint32_t qtd_buffer[EHCI_QTD_NBUFFERS];
	uint32_t qtd_buffer_hi[EHCI_QTD_NBUFFERS];
};
static_assert(sizeof(struct ehci_qtd_t) == 52);
static_assert(__builtin_offsetof(struct ehci_qtd_t, qtd_status) == 8);
static_assert(__builtin_offsetof(struct ehci_qtd_t, qtd_buffer_hi) == 32);
#define EHCI_QTD_ACTIVE 0x00000080
#define EHCI_QTD_HALTED 0x00000040
#define EHCI_QTD_BUFERR 0x00000020
#define EHCI_QTD_BABBLE 0x00000010
#define EHCI_QTD_XACTERR 0x00000008
#define EHCI_QTD_PINGSTATE 0x00000001
#define EHCI_QTD_GET_PID(x) (((x) >> 8) & 3)
#define EHCI_QTD_SET_PID(x) ((uint32_t)(x) << 8)
#define EHCI_QTD_PID_OUT 0
#define EHCI_QTD_PID_IN 1
#define EHCI_QTD_PID_SETUP 2
#define EHCI_QTD_GET_CERR(x) (((x) >> 10) & 3)
#define EHCI_QTD_SET_CERR(x) ((uint32_t)(x) << 10)
#define EHCI_QTD_IOC 0x00008000
#define EHCI_QTD_GET_BYTES(x) (((x) >> 16) & 0x7fff)
// Not masked: a length above 0x7fff would run into the toggle at bit 31.
#define EHCI_QTD_SET_BYTES(x) ((uint32_t)(x) << 16)
#define EHCI_QTD_TOGGLE_MASK 0x80000000
#define EHCI_QTD_GET_TOGGLE(x) (((x) >> 31) & 1)
#define EHCI_QTD_SET_TOGGLE(x) ((uint32_t)(x) << 31)

// Queue head.
struct ehci_qh_t {
	ehci_link_t qh_link;
	uint32_t qh_endp;
	uint32_t qh_endphub;
	ehci_link_t qh_curqtd;
	struct {
		ehci_link_t qtd_next;
		ehci_link_t qtd_altnext;
		uint32_t qtd_status;
		uint32_t qtd_buffer[EHCI_QTD_NBUFFERS];
		uint32_t qtd_buffer_hi[EHCI_QTD_NBUFFERS];
	} qh_qtd;
};
static_assert(sizeof(struct ehci_qh_t) == 68);
static_assert(__builtin_offsetof(struct ehci_qh_t, qh_curqtd) == 12);
static_assert(__builtin_offsetof(struct ehci_qh_t, qh_qtd) == 16);
#define EHCI_QH_SET_ADDR(x) ((uint32_t)(x) & 0x7f)
#define EHCI_QH_SET_ENDPT(x) (((uint32_t)(x) & 0xf) << 8)
#define EHCI_QH_SET_EPS(x) ((uint32_t)(x) << 12)
#define EHCI_QH_SPEED_FULL 0
#define EHCI_QH_SPEED_LOW 1
#define EHCI_QH_SPEED_HIGH 2
#define EHCI_QH_DTC 0x00004000
#define EHCI_QH_HRECL 0x00008000
#define EHCI_QH_SET_MPL(x) (((uint32_t)(x) & 0x7ff) << 16)
#define EHCI_QH_CTL 0x08000000
#define EHCI_QH_SET_NRL(x) ((uint32_t)(x) << 28)
// The device address and maximum packet, rewritten per request.
#define EHCI_QH_ADDR_MPL_MASK 0xf800ff80u
#define EHCI_QH_SET_SMASK(x) ((uint32_t)(x) & 0xff)
#define EHCI_QH_SET_CMASK(x) (((uint32_t)(x) & 0xff) << 8)
#define EHCI_QH_SET_HUBA(x) (((uint32_t)(x) & 0x7f) << 16)
#define EHCI_QH_SET_PORT(x) (((uint32_t)(x) & 0x7f) << 23)
#define EHCI_QH_SET_MULT(x) ((uint32_t)(x) << 30)

// The interrupt tree: 255 slots in 8 levels, level j polled every 2^j frames.
#define EHCI_IPOLLRATES 8
#define EHCI_INTRQHS ((1 << EHCI_IPOLLRATES) - 1)
#define EHCI_MAX_POLLRATE (1 << (EHCI_IPOLLRATES - 1))
// Level lev takes up slots 2^lev - 1 to 2^(lev+1) - 2. For level 3 and position 10, 10 & 7 is 2, 2
// | 8 is 10, and the slot is 9.
#define EHCI_IQHIDX(lev, pos) ((((pos) & ((1 << (lev)) - 1)) | (1 << (lev))) - 1)
