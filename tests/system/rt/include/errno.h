// errno and its values: the kernel's own numbers.
#pragma once

#include "sys/errno.h"

extern int errno;
