#pragma once
// Interface statistics messages (legacy form): device alarms (20), device,
// unit and family statistics (15, 16, 70), MAC statistics and database
// (52, 51). What their handlers share: the request checks, the engine
// instruction, and a writer that lays a message out in one buffer or over
// a chain of the exact length.

#include "net/if/if_stats.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/route/rtsock_rtsm.h"

#define IFDSM_TYPE 15
#define IFDSM_VERSION 99
#define IFDSM_HDRLEN 52
#define IFLSM_TYPE 16
#define IFLSM_VERSION 100
#define IFLSM_HDRLEN 72
#define IFFSM_TYPE 70
#define IFFSM_VERSION 100
#define IFFSM_HDRLEN 48
#define IFDALM_TYPE 20
#define IFDALM_VERSION 101
#define IFDALM_HDRLEN 48
#define MACSM_TYPE 52
#define MACSM_VERSION 101
#define MACSM_HDRLEN 352
#define MACSM_BLOCK_LEN 304
#define MACDB_TYPE 51
#define MACDB_VERSION 101
#define MACDB_HDRLEN 64
#define MACDB_ENTRY_LEN 48
#define MACDB_ENTRIES_MAX 12

// The name as these messages carry it (at most 60 characters, NUL, padded).
uint32_t rts_ifsm_name_area(const char *name);

// A request's fixed part as read: a zero-filled copy of its first bytes
// (an older, shorter header reads as zeros past its end), the name that
// follows its header and the sequence.
struct rts_ifsm_req {
	uint8_t fixed[MACSM_HDRLEN];
	char name[64];
	int namelen;          // without the NUL
	int op;
	uint32_t seq;
};

// The checks the handlers share, in order: lengths against the header
// length H above the version threshold V, the variable parts the request
// announces (vlen bytes, each part already rounded), the operations in
// ops (a bit per operation), and the engine flags at flags_off / value at
// engine_off (no check when flags_off is 0). The name length is at
// namelen_off (16 bits when wide). 0 with req filled, or the errno.
struct rts_ifsm_rule {
	uint8_t version_min;  // V
	uint16_t hdrlen;      // H
	uint16_t namelen_off;
	uint8_t namelen_wide;
	uint16_t ops;
	uint16_t engine_off, flags_off;
};
int rts_ifsm_check(const struct mbuf *m, const struct rts_ifsm_rule *rule, uint64_t vlen,
		   struct rts_ifsm_req *req);
uint16_t rts_ifsm_u16(const struct rts_ifsm_req *req, uint32_t off);
uint32_t rts_ifsm_u32(const struct rts_ifsm_req *req, uint32_t off);

// The request context of a statistics request with its engine
// instruction in rtcb_pfestati; undone by leave.
struct rts_ifsm_ctx {
	routecb_t *rtcb;
	uint8_t type, op, flag;
	uint64_t map;
	struct rts_pfe_instr instr;
};
void rts_ifsm_enter(struct rts_ifsm_ctx *c, routecb_t *rtcb, int type, int op, uint16_t flags,
		    uint16_t engine);
void rts_ifsm_leave(struct rts_ifsm_ctx *c);

// Writes a message in order: into one buffer (flat), or across the
// buffers of a chain (chain). Space left or missing is a broken invariant
// named by who.
struct rts_ifsm_writer {
	uint8_t *flat;
	struct mbuf *m;
	uint32_t at;          // offset in the current buffer
	uint32_t total;
	const char *who;
};
void rts_ifsm_put(struct rts_ifsm_writer *w, const void *data, uint32_t len);
void rts_ifsm_pad(struct rts_ifsm_writer *w, uint32_t len);
void rts_ifsm_done(struct rts_ifsm_writer *w);
// The legacy header of a kernel-built message.
void rts_ifsm_hdr(struct rts_legacy_hdr *h, int version, int type, int op, uint8_t flags,
		  uint32_t len, uint32_t seq, uint16_t hdrlen);
// Sizes len, takes the reply over the request (one buffer up to 2048
// bytes, a chain above), builds it with put and returns -1; ENOBUFS
// without buffers. A one-buffer build of another size panics with
// mismatch.
typedef uint32_t (*rts_ifsm_build_fn)(struct rts_ifsm_writer *w, const void *arg);
int rts_ifsm_reply(struct mbuf **reply, uint32_t len, rts_ifsm_build_fn put, const void *arg,
		   const char *mismatch, const char *chain_who);

__BEGIN_DECLS
uint8_t rts_ifsm_dev_flags(const ifd_t *ifd);
uint8_t rts_ifsm_unit_flags(const ifl_t *ifl);

uint32_t rts_ifdsmlen(const ifd_t *ifd, const struct if_stats_reply *rec);
uint32_t rts_ifdsmput(int op, uint32_t seq, uint8_t kind, const ifd_t *ifd, uint16_t word,
		      const struct if_stats_reply *rec, void *buf);
int rts_ifdsmput_chain(int op, uint32_t seq, uint8_t kind, const ifd_t *ifd, uint16_t word,
		       const struct if_stats_reply *rec, struct mbuf **chain);
int rts_ifdsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);

uint32_t rts_iflsmlen(const ifl_t *ifl, const struct if_stats_reply *rec);
uint32_t rts_iflsmput(int op, uint32_t seq, uint8_t kind, const ifl_t *ifl, uint16_t word,
		      const struct if_stats_reply *rec, void *buf);
int rts_iflsmput_chain(int op, uint32_t seq, uint8_t kind, const ifl_t *ifl, uint16_t word,
		       const struct if_stats_reply *rec, struct mbuf **chain);
int rts_iflsmputgeneric(int op, uint32_t seq, uint8_t kind, const ifl_t *ifl, uint16_t word,
			const struct if_stats_reply *rec, struct mbuf **chain);
int rts_iflsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_iflsreporter(void *arg, int event, void *obj, uintptr_t kind, uintptr_t, uintptr_t);

uint32_t rts_iffsmlen(const iff_t *iff, const struct iff_stats_reply *rec);
uint32_t rts_iffsmput(int op, uint32_t seq, uint8_t kind, const iff_t *iff, uint16_t word,
		      const struct iff_stats_reply *rec, void *buf);
int rts_iffsmput_chain(int op, uint32_t seq, uint8_t kind, const iff_t *iff, uint16_t word,
		       const struct iff_stats_reply *rec, struct mbuf **chain);
int rts_iffsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);

struct ifd_macdb_rec;
uint32_t rts_mac_statsmlen(const ifd_t *ifd);
uint32_t rts_mac_statsmput(int op, uint32_t seq, uint8_t kind, const ifd_t *ifd, uint16_t word,
			   const void *block, void *buf);
int rts_mac_statsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
uint32_t rts_mac_dbmlen(const ifd_t *ifd, const struct ifd_macdb_rec *rec);
uint32_t rts_mac_dbmput(int op, uint32_t seq, uint8_t kind, const ifd_t *ifd, uint16_t word,
			const struct ifd_macdb_rec *rec, void *buf);
int rts_mac_dbmput_chain(int op, uint32_t seq, uint8_t kind, const ifd_t *ifd, uint16_t word,
			 const struct ifd_macdb_rec *rec, struct mbuf **chain);
int rts_mac_dbmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);

int rts_ifdalmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_ifdalmreporter(void *arg, int event, void *obj, uintptr_t kind, uintptr_t word1,
		       uintptr_t word2);
__END_DECLS
