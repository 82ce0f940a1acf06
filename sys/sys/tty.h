#pragma once
// The terminal record. Only the device a terminal belongs to is kept so far;
// the line discipline's state joins it with the terminal layer.

#include "sys/types.h"

struct cdev;

struct tty {
	struct cdev *t_dev;     // the terminal's device node
};

__BEGIN_DECLS
int tputchar(int c, struct tty *tp);
__END_DECLS
