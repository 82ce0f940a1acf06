/*
 * Names the controller's I/O register offsets and bits, and lays out the two descriptors it reads
 * from memory by itself. Field order and size are fixed by the hardware, so a change here breaks
 * the controller's view of memory.
 */
#pragma once
// UHCI registers and hardware descriptors (Intel's UHCI design guide 1.1).

#include "sys/types.h"

#define UHCI_CMD 0x00
#define UHCI_CMD_RS 0x0001
#define UHCI_CMD_HCRESET 0x0002
#define UHCI_CMD_GRESET 0x0004
#define UHCI_CMD_EGSM 0x0008
#define UHCI_CMD_FGR 0x0010
#define UHCI_CMD_MAXP 0x0080
#define UHCI_STS 0x02
#define UHCI_STS_USBINT 0x0001
#define UHCI_STS_USBEI 0x0002
#define UHCI_STS_RD 0x0004
#define UHCI_STS_HSE 0x0008
#define UHCI_STS_HCPE 0x0010
#define UHCI_STS_HCH 0x0020
// The six status bits above taken together: 0x1f plus HCH, 0x20.
#define UHCI_STS_ALLINTRS 0x003f
#define UHCI_INTR 0x04
#define UHCI_INTR_ALL 0x000f
#define UHCI_FRNUM 0x06
#define UHCI_FLBASEADDR 0x08
#define UHCI_SOF 0x0c
#define UHCI_PORTSC1 0x10
#define UHCI_PORTSC2 0x12

#define UHCI_PORTSC_CCS 0x0001
#define UHCI_PORTSC_CSC 0x0002
#define UHCI_PORTSC_PE 0x0004
#define UHCI_PORTSC_POEDC 0x0008
#define UHCI_PORTSC_LS 0x0030
#define UHCI_PORTSC_LS_SHIFT 4
#define UHCI_PORTSC_RD 0x0040
#define UHCI_PORTSC_ONE 0x0080
#define UHCI_PORTSC_LSDA 0x0100
#define UHCI_PORTSC_PR 0x0200
#define UHCI_PORTSC_OCI 0x0400
#define UHCI_PORTSC_OCIC 0x0800
#define UHCI_PORTSC_SUSP 0x1000
// What a port write keeps of the value read: no change bit is cleared by it.
#define UHCI_PORTSC_KEEP 0x1244

#define UHCI_FRAMELIST_COUNT 1024
// Matches the list's size, 1024 entries of 4 bytes.
#define UHCI_FRAMELIST_ALIGN 4096
#define UHCI_VFRAMELIST_COUNT 128

// Link pointers.
#define UHCI_PTR_T 0x00000001
// Flags fit in the low bits of a link because descriptors are aligned to 16 bytes.
#define UHCI_PTR_QH 0x00000002
#define UHCI_PTR_VF 0x00000004

struct uhci_td {
	uint32_t td_link;
	uint32_t td_status;
	uint32_t td_token;
	uint32_t td_buffer;
};
static_assert(sizeof(struct uhci_td) == 16);
// The hardware stores the length minus one: 7 means 8 bytes, and 0x7ff means none, since 0x800 &
// 0x3ff is 0.
#define UHCI_TD_GET_ACTLEN(s) (((s) + 1) & 0x3ff)
#define UHCI_TD_BITSTUFF 0x00020000
#define UHCI_TD_CRCTO 0x00040000
#define UHCI_TD_NAK 0x00080000
#define UHCI_TD_BABBLE 0x00100000
#define UHCI_TD_DBUFFER 0x00200000
#define UHCI_TD_STALLED 0x00400000
#define UHCI_TD_ACTIVE 0x00800000
#define UHCI_TD_IOC 0x01000000
#define UHCI_TD_IOS 0x02000000
#define UHCI_TD_LS 0x04000000
#define UHCI_TD_SET_ERRCNT(n) ((uint32_t)(n) << 27)
#define UHCI_TD_SPD 0x20000000
// STALLED, DBUFFER, BABBLE, CRCTO and BITSTUFF together. NAK is left out because it is no failure.
#define UHCI_TD_ERROR 0x00760000
#define UHCI_TD_PID_IN 0x69
#define UHCI_TD_PID_OUT 0xe1
#define UHCI_TD_PID_SETUP 0x2d
#define UHCI_TD_SET_DEVADDR(a) ((uint32_t)(a) << 8)
#define UHCI_TD_SET_ENDPT(e) (((uint32_t)(e) & 0xf) << 15)
#define UHCI_TD_SET_DT(t) ((uint32_t)(t) << 19)
// Also length minus one: 8 becomes 7, and 0 wraps to 0x7ff.
#define UHCI_TD_SET_MAXLEN(l) ((((uint32_t)(l) - 1) & 0x7ff) << 21)

struct uhci_qh {
	uint32_t qh_hlink;
	uint32_t qh_elink;
};
static_assert(sizeof(struct uhci_qh) == 8);
