#pragma once
// See sys/types.h beside this file.
#define ENOMEM 12
#define EINVAL 22
