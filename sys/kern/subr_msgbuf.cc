// Message rings: byte rings addressed by sequence numbers that run modulo
// 16 times the size, so a reader can tell how far a writer has lapped it.

#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "ddb/ddb.h"

#define MSGBUF_SEQMOD(size) ((size) * 16)

extern "C" {
struct msgbuf *msgbufp;
struct msgbuf consmsgbuf;
}

extern "C" void msgbuf_clear(struct msgbuf *mbp)
{
	memset(mbp->msg_ptr, 0, mbp->msg_size);
	mbp->msg_wseq = 0;
	mbp->msg_rseq = 0;
	mbp->msg_cksum = 0;
}

extern "C" void msgbuf_init(struct msgbuf *mbp, void *ptr, int size)
{
	KASSERT(size > 0 && size <= 0x7fffffff / 16,
		("msgbuf_init: bad size %d", size));
	mbp->msg_ptr = (char *)ptr;
	mbp->msg_size = (u_int)size;
	mbp->msg_seqmod = MSGBUF_SEQMOD((u_int)size);
	msgbuf_clear(mbp);
	mbp->msg_magic = MSG_MAGIC;
}

// A header that survived a warm boot is taken over, but its contents are
// not trusted: the ring always starts empty.
extern "C" void msgbuf_reinit(struct msgbuf *mbp, void *ptr, int size)
{
	if (mbp->msg_magic != MSG_MAGIC || mbp->msg_size != (u_int)size) {
		msgbuf_init(mbp, ptr, size);
		return;
	}
	mbp->msg_seqmod = MSGBUF_SEQMOD((u_int)size);
	mbp->msg_ptr = (char *)ptr;
	msgbuf_clear(mbp);
}

// Any context may write, interrupts included: the position is claimed
// atomically, the byte and the checksum are then updated without a lock.
extern "C" void msgbuf_addchar(struct msgbuf *mbp, int c)
{
	u_int seq, next;
	do {
		seq = mbp->msg_wseq;
		next = MSGBUF_SEQNORM(mbp, seq + 1);
	} while (!__sync_bool_compare_and_swap(&mbp->msg_wseq, seq, next));
	u_int pos = MSGBUF_SEQ_TO_POS(mbp, seq);
	mbp->msg_cksum += (u_int)(u_char)c - (u_int)(u_char)mbp->msg_ptr[pos];
	mbp->msg_ptr[pos] = (char)c;
}

// Returns the sequence number of the oldest byte still unread from rseq;
// a lapped reader skips to the oldest byte still present.
static u_int msgbuf_catchup(struct msgbuf *mbp, u_int rseq, u_int wseq,
			    u_int *lenp)
{
	u_int len = MSGBUF_SEQSUB(mbp, wseq, rseq);
	if (len > mbp->msg_size) {
		rseq = MSGBUF_SEQNORM(mbp, wseq - mbp->msg_size);
		len = mbp->msg_size;
	}
	*lenp = len;
	return rseq;
}

extern "C" int msgbuf_getchar(struct msgbuf *mbp)
{
	u_int len;
	u_int rseq = msgbuf_catchup(mbp, mbp->msg_rseq, mbp->msg_wseq, &len);
	if (len == 0)
		return -1;
	int c = (u_char)mbp->msg_ptr[MSGBUF_SEQ_TO_POS(mbp, rseq)];
	mbp->msg_rseq = MSGBUF_SEQNORM(mbp, rseq + 1);
	return c;
}

// Copies one run of unread bytes that does not wrap; returns its length.
static u_int msgbuf_copyrun(struct msgbuf *mbp, char *buf, int buflen,
			    u_int *seqp)
{
	u_int len;
	u_int rseq = msgbuf_catchup(mbp, *seqp, mbp->msg_wseq, &len);
	u_int pos = MSGBUF_SEQ_TO_POS(mbp, rseq);
	if (len > mbp->msg_size - pos)
		len = mbp->msg_size - pos;
	if (buflen < 0)
		buflen = 0;
	if (len > (u_int)buflen)
		len = (u_int)buflen;
	memcpy(buf, mbp->msg_ptr + pos, len);
	*seqp = MSGBUF_SEQNORM(mbp, rseq + len);
	return len;
}

extern "C" int msgbuf_getbytes(struct msgbuf *mbp, char *buf, int buflen)
{
	u_int rseq = mbp->msg_rseq;
	u_int len = msgbuf_copyrun(mbp, buf, buflen, &rseq);
	mbp->msg_rseq = rseq;
	return (int)len;
}

extern "C" int msgbuf_peekbytes(struct msgbuf *mbp, char *buf, int buflen,
				u_int *seqp)
{
	if (buf == nullptr) {
		*seqp = MSGBUF_SEQNORM(mbp, mbp->msg_wseq - mbp->msg_size);
		return 0;
	}
	return (int)msgbuf_copyrun(mbp, buf, buflen, seqp);
}

extern "C" int msgbuf_getcount(struct msgbuf *mbp)
{
	u_int len = MSGBUF_SEQSUB(mbp, mbp->msg_wseq, mbp->msg_rseq);
	return (int)(len > mbp->msg_size ? mbp->msg_size : len);
}

extern "C" void msgbuf_copy(struct msgbuf *src, struct msgbuf *dst)
{
	int c;
	while ((c = msgbuf_getchar(src)) != -1)
		msgbuf_addchar(dst, c);
}

// The header lives at the end of the area so that the data in front of it
// can be found again after a warm reboot.
extern "C" void msgbufinit(void *ptr, int size)
{
	KASSERT(size > (int)sizeof(struct msgbuf),
		("msgbufinit: area of %d bytes too small", size));
	size -= (int)sizeof(struct msgbuf);
	char *cp = (char *)ptr;
	struct msgbuf *old = msgbufmapped ? msgbufp : nullptr;
	struct msgbuf *mbp = (struct msgbuf *)(cp + size);

	msgbuf_reinit(mbp, cp, size);
	if (old != nullptr && old != mbp)
		msgbuf_copy(old, mbp);
	msgbufp = mbp;
	msgbufmapped = 1;
}

DB_SHOW_COMMAND(msgbuf, db_show_msgbuf)
{
	if (!msgbufmapped) {
		db_printf("msgbuf not mapped yet\n");
		return;
	}
	db_setup_paging(db_simple_pager, &db_pager_quit, (int)db_lines_per_page);
	struct msgbuf *mbp = msgbufp;
	db_printf("msgbufp = %p\n", mbp);
	db_printf("magic = %x, size = %d, r= %u, w = %u, ptr = %p, cksum= %u\n",
		  mbp->msg_magic, mbp->msg_size, mbp->msg_rseq, mbp->msg_wseq,
		  mbp->msg_ptr, mbp->msg_cksum);
	for (u_int i = 0; i < mbp->msg_size && !db_pager_quit; i++) {
		u_int j = MSGBUF_SEQ_TO_POS(mbp, i + mbp->msg_rseq);
		db_printf("%c", mbp->msg_ptr[j]);
	}
	db_printf("\n");
}
