#pragma once
// Scatter/gather lists and the SCSI I/O reply verdict (mpt_sgl.cc).

#include "dev/mpt/mpt.h"

// Simple and chain elements, 8 bytes each.
#define MPI_SGE_FLAGS_LAST_ELEMENT 0x80
#define MPI_SGE_FLAGS_END_OF_BUFFER 0x40
#define MPI_SGE_FLAGS_SIMPLE_ELEMENT 0x10
#define MPI_SGE_FLAGS_CHAIN_ELEMENT 0x30
#define MPI_SGE_FLAGS_HOST_TO_IOC 0x04
#define MPI_SGE_FLAGS_END_OF_LIST 0x01
#define MPI_SGE_LENGTH_MASK 0x00FFFFFFu
#define MPI_SGE_EMPTY 0xD1000000u

// SCSI IO request frame.
#define MPT_SCSIIO_TARGET 0
#define MPT_SCSIIO_BUS 1
#define MPT_SCSIIO_CDB_LENGTH 4
#define MPT_SCSIIO_SENSE_LENGTH 5
#define MPT_SCSIIO_MSGFLAGS 7
#define MPT_SCSIIO_LUN 12
#define MPT_SCSIIO_CONTROL 20
#define MPT_SCSIIO_CDB 24
#define MPT_SCSIIO_DATA_LENGTH 40
#define MPT_SCSIIO_SENSE_ADDR 44
#define MPT_SCSIIO_SGL 48
#define MPT_SCSIIO_CLEAR 60
#define MPT_TGT_ASSIST_SGL 32

#define MPI_SCSIIO_CONTROL_READ 0x02000000u
#define MPI_SCSIIO_CONTROL_WRITE 0x01000000u
#define MPI_SCSIIO_CONTROL_SIMPLEQ 0x000u
#define MPI_SCSIIO_CONTROL_HEADOFQ 0x100u
#define MPI_SCSIIO_CONTROL_ORDEREDQ 0x200u
#define MPI_SCSIIO_CONTROL_ACAQ 0x400u
#define MPI_SCSIIO_CONTROL_UNTAGGED 0x500u
#define MPI_SCSIIO_CONTROL_NO_DISCONNECT 0x700u

// SCSI IO reply frame.
#define MPT_SCSIIO_REPLY_SCSI_STATUS 0x0C
#define MPT_SCSIIO_REPLY_SCSI_STATE 0x0D
#define MPT_SCSIIO_REPLY_TRANSFER_COUNT 0x14
#define MPT_SCSIIO_REPLY_SENSE_COUNT 0x18
#define MPI_SCSI_STATE_AUTOSENSE_VALID 0x01
#define MPI_SCSI_STATE_AUTOSENSE_FAILED 0x02
#define MPI_SCSI_STATE_NO_SCSI_STATUS 0x04
#define MPI_SCSI_STATE_RESPONSE_INFO_VALID 0x10

// The CAM status an IOCStatus gives: the low six bits of the CCB's word,
// or the whole word; the SCSI status goes into the CCB when said.
struct mpt_io_verdict {
	uint32_t status;
	bool whole;
	bool store_scsi_status;
};

// Writes a LUN in the one-byte form below 256, else the flat form.
static inline void mpt_put_lun(uint8_t *lun8, uint32_t lun)
{
	if (lun < 256) {
		lun8[1] = (uint8_t)lun;
	} else {
		lun8[0] = (uint8_t)(((lun >> 8) & 0x3F) | 0x40);
		lun8[1] = (uint8_t)lun;
	}
}

extern "C" {
// Fills the list of `req` at byte `list_off` with `nseg` simple elements of
// element flags `flags`, chaining into the request's own area and then into
// borrowed requests; ENOMEM when none is free, EINVAL for frames that
// cannot hold a list.
int mpt_sgl_fill(struct mpt_softc *mpt, struct mpt_request *req, uint32_t list_off,
		 const bus_dma_segment_t *segs, int nseg, uint32_t flags);
struct mpt_io_verdict mpt_scsi_io_status(uint16_t ioc_status, uint8_t scsi_state,
					 uint8_t scsi_status, uint32_t transfer_count,
					 uint32_t ccb_status);
}
