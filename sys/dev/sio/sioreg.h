#pragma once
// 16550-family UART registers (offsets from the port's base) and bits.

#define com_data 0      // receive / transmit data, divisor low with DLAB
#define com_dlbl 0
#define com_ier 1       // interrupt enable, divisor high with DLAB
#define com_dlbh 1
#define com_iir 2       // interrupt identification (read)
#define com_fifo 2      // FIFO control (write)
#define com_efr 2       // enhanced features, while LCR holds 0xBF
#define com_lcr 3
#define com_mcr 4
#define com_lsr 5
#define com_msr 6
#define com_scr 7

#define LSR_RXRDY 0x01
#define LSR_OE 0x02
#define LSR_PE 0x04
#define LSR_FE 0x08
#define LSR_BI 0x10
#define LSR_TXRDY 0x20
#define LSR_TSRE 0x40
#define LSR_RCV_MASK 0x1f

#define IER_ERXRDY 0x01
#define IER_ETXRDY 0x02
#define IER_ERLS 0x04
#define IER_EMSC 0x08

#define IIR_IMASK 0x0f
#define IIR_NOPEND 0x01
#define IIR_TXRDY 0x02
#define IIR_FIFO_MASK 0xc0

#define MCR_DTR 0x01
#define MCR_RTS 0x02
#define MCR_IENABLE 0x08
#define MCR_LOOPBACK 0x10
#define MCR_PRESCALE 0x80

#define MSR_TEDGE 0x04
#define MSR_CTS 0x10
#define MSR_DSR 0x20
#define MSR_RI 0x40
#define MSR_DCD 0x80

#define LCR_8BITS 0x03
#define LCR_STOPB 0x04
#define LCR_PENAB 0x08
#define LCR_PEVEN 0x10
#define LCR_SBREAK 0x40
#define LCR_DLAB 0x80
#define LCR_EFR_ENABLE 0xbf

#define FIFO_ENABLE 0x01
#define FIFO_RCV_RST 0x02
#define FIFO_XMT_RST 0x04
#define FIFO_RX_MEDH 0x80
#define FIFO_RX_HIGH 0xc0

#define EFR_EFE 0x10
#define EFR_AUTORTS 0x40
#define EFR_AUTOCTS 0x80

#define DEFAULT_RCLK 1843200
