#pragma once
// The kernel message ring.

#include "sys/types.h"

struct msgbuf {
	char *msg_ptr;     // data
	u_int msg_magic;   // MSG_MAGIC when valid
	u_int msg_size;    // size of the data in bytes
	u_int msg_wseq;    // write sequence number
	u_int msg_rseq;    // read sequence number
	u_int msg_cksum;   // sum of all data bytes
	u_int msg_seqmod;  // sequence modulus, size * 16
};
static_assert(sizeof(struct msgbuf) == 28);

#define MSG_MAGIC 0x063062
#define MSGBUF_SEQNORM(mbp, seq)                                               \
	(((seq) + (mbp)->msg_seqmod) % (mbp)->msg_seqmod)
#define MSGBUF_SEQ_TO_POS(mbp, seq) ((seq) % (mbp)->msg_size)
#define MSGBUF_SEQSUB(mbp, seq1, seq2)                                         \
	(MSGBUF_SEQNORM((mbp), (seq1) - (seq2)))

#define MSGBUF_SIZE 32768

__BEGIN_DECLS
extern int msgbufmapped;
extern int msgbuftrigger;
extern struct msgbuf *msgbufp;
extern struct msgbuf consmsgbuf;

void msgbufinit(void *ptr, int size);
void msgbuf_addchar(struct msgbuf *mbp, int c);
void msgbuf_clear(struct msgbuf *mbp);
void msgbuf_copy(struct msgbuf *src, struct msgbuf *dst);
int msgbuf_getbytes(struct msgbuf *mbp, char *buf, int buflen);
int msgbuf_getchar(struct msgbuf *mbp);
int msgbuf_getcount(struct msgbuf *mbp);
void msgbuf_init(struct msgbuf *mbp, void *ptr, int size);
void msgbuf_reinit(struct msgbuf *mbp, void *ptr, int size);
int msgbuf_peekbytes(struct msgbuf *mbp, char *buf, int buflen, u_int *seqp);
void db_show_msgbuf(int addr, int have_addr, int count, const char *modif);
__END_DECLS
