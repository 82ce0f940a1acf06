// The host's socketpair behind hostref::run_socketpair. Kept apart from
// the kernel's headers, whose socket names would clash with the C
// library's.

#include "socket_hostref.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace hostref {

// Each script step becomes one space-separated word, built from the socket call's result, with
// failures reduced here from errno to names that can be compared without the host's numbers.
static std::string err_word(int e)
{
	if (e == EPIPE)
		return "pipe";
	if (e == EAGAIN || e == EWOULDBLOCK)
		return "again";
	return "other";
}

std::string run_socketpair(SockKind kind, const std::vector<SockStep> &steps)
{
	int type = kind == STREAM ? SOCK_STREAM : kind == DGRAM ? SOCK_DGRAM : SOCK_SEQPACKET;
	int sv[2];
	if (socketpair(AF_UNIX, type, 0, sv) != 0)
		return "socketpair failed";
	std::string out;
	for (const SockStep &s : steps) {
		if (!out.empty())
			out += " ";
		if (s.op == 's') {
			// Without MSG_NOSIGNAL, a stream send after 'w' would raise SIGPIPE, whose default
			// action ends the process, instead of returning EPIPE.
			ssize_t n = send(sv[0], s.data.data(), s.data.size(), MSG_NOSIGNAL);
			out += n < 0 ? err_word(errno) : "ok";
		} else if (s.op == 'w') {
			shutdown(sv[0], SHUT_WR);
			out += "w";
		} else {
			std::string buf(s.n, '\0');
			struct iovec iov = {buf.data(), buf.size()};
			struct msghdr mh = {};
			mh.msg_iov = &iov;
			mh.msg_iovlen = 1;
			// recvmsg rather than recv, because only msg_flags reports a cut record.
			ssize_t n = recvmsg(sv[1], &mh, MSG_DONTWAIT | (s.op == 'p' ? MSG_PEEK : 0));
			if (n < 0) {
				out += err_word(errno);
			} else {
				// End of file and an empty datagram both give "[]"; datagram "abcdefgh" read with
				// n = 3 gives "[abc]T".
				out += "[" + buf.substr(0, n) + "]";
				if (mh.msg_flags & MSG_TRUNC)
					out += "T";
			}
		}
	}
	close(sv[0]);
	close(sv[1]);
	return out;
}

} // namespace hostref
