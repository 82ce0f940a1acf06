#pragma once
// The 82365SL-compatible (ExCA) register set of one slot; register numbers
// are relative to the slot's register offset.

#define EXCA_IDENT 0x00
#define EXCA_IDENT_IFTYPE_MASK 0xC0
#define EXCA_IDENT_IFTYPE_IO_AND_MEM 0x80
#define EXCA_IDENT_ZERO 0x30
#define EXCA_IDENT_REV_MASK 0x0F

#define EXCA_IF_STATUS 0x01
#define EXCA_IF_STATUS_READY 0x20

#define EXCA_PWRCTL 0x02
#define EXCA_PWRCTL_OE 0x80

#define EXCA_INTR 0x03
#define EXCA_INTR_RESET 0x40   // set: card not in reset
#define EXCA_INTR_CARDTYPE_IO 0x20
#define EXCA_INTR_ENABLE 0x10
#define EXCA_INTR_IRQ_MASK 0x0F

#define EXCA_CSC 0x04
#define EXCA_CSC_INTR 0x05

#define EXCA_ADDRWIN_ENABLE 0x06
#define EXCA_ADDRWIN_ENABLE_MEMCS16 0x20

#define EXCA_IOCTL 0x07

#define EXCA_CHIP_INFO 0x1F
#define EXCA_CHIP_INFO_TOGGLE 0xC0
#define EXCA_CHIP_INFO_SLOTS 0x20

#define EXCA_VENDOR 0x3A
#define EXCA_VENDOR_ID_UNLOCK 0x40

// Stop-high bits: wait-state field value 2.
#define EXCA_MEM_STOP_WAIT2 0x80
// Card-offset-high bits.
#define EXCA_CARDMEM_REGACTIVE 0x40
#define EXCA_CARDMEM_ADDR_HI_MASK 0x3F

#define EXCA_MEM_PAGESIZE 4096
#define EXCA_MEM_SHIFT 12
#define EXCA_MEM_WINS 5
#define EXCA_IO_WINS 2
#define EXCA_REG_SIZE 0x40

// Chip types found by the detection tree.
#define EXCA_BOGUS -1
#define EXCA_CARDBUS 0
#define EXCA_I82365 1
#define EXCA_I82365SL_DF 2
#define EXCA_VLSI 3
#define EXCA_IBM 4
#define EXCA_IBM_KING 5
#define EXCA_PD6710 7
#define EXCA_PD6722 8
#define EXCA_PD6729 9
#define EXCA_PD6XXX 10
#define EXCA_RF5C296 11
#define EXCA_RF5C396 12
#define EXCA_VG365 13
#define EXCA_VG468 14
// Other numbers of the tree.
#define EXCA_INTEL_UNLOCK_A 0x0E
#define EXCA_INTEL_UNLOCK_B 0x37
#define EXCA_CIRRUS_ID_FLAG 0x08
#define EXCA_CIRRUS_ID_MASK 0x07
#define EXCA_RICOH_396 0xB2
#define EXCA_RICOH_296 0x32
