// What the kernel printed since a mark, read back from the message buffer.
#pragma once

#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace msglog {

inline u_int mark()
{
	return msgbufp->msg_wseq;
}

// How often TEXT was printed since MARK (as long as the buffer holds it).
inline int count(u_int from, const char *text)
{
	u_int n = MSGBUF_SEQSUB(msgbufp, msgbufp->msg_wseq, from);
	if (n > msgbufp->msg_size)
		n = msgbufp->msg_size;
	char *buf = (char *)malloc(n + 1, M_TEMP, M_WAITOK);
	for (u_int i = 0; i < n; i++)
		buf[i] = msgbufp->msg_ptr[MSGBUF_SEQ_TO_POS(msgbufp, from + i)];
	buf[n] = '\0';
	int found = 0;
	for (const char *p = buf; (p = strstr(p, text)) != nullptr; p++)
		found++;
	free(buf, M_TEMP);
	return found;
}

// True when TEXT was printed since MARK.
inline bool since(u_int from, const char *text)
{
	return count(from, text) > 0;
}

} // namespace msglog
