// Scatter and gather vectors.
#pragma once

#include <sys/types.h>

// The pieces are used in array order, each one completely before the next.
struct iovec {
	void *iov_base;
	size_t iov_len;
};

ssize_t readv(int fd, const struct iovec *iov, int iovcnt);
ssize_t writev(int fd, const struct iovec *iov, int iovcnt);
