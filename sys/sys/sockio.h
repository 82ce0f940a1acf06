#pragma once
// Socket ioctls (group 's'); the interface ioctls (group 'i') belong to the
// interface layer.

#include "sys/ioccom.h"

#define SIO_SET_PGRP _IOW('s', 8, int)
#define SIO_GET_PGRP _IOR('s', 9, int)
#define SIO_AT_MARK _IOR('s', 7, int)
static_assert(SIO_SET_PGRP == 0x80047308 && SIO_GET_PGRP == 0x40047309);
static_assert(SIO_AT_MARK == 0x40047307);
