#pragma once
// Linker sets: each member is a pointer placed in section "set_<name>"; the
// linker's __start_/__stop_ symbols bound the array. The arrays are
// writable: the start-up sequencer sorts its set in place.

#include "sys/cdefs.h"

#define __MAKE_SET(set, sym)                                                   \
	static void const *__set_##set##_sym_##sym __section("set_" #set)     \
	    __used = &(sym)

#define TEXT_SET(set, sym) __MAKE_SET(set, sym)
#define DATA_SET(set, sym) __MAKE_SET(set, sym)

#define SET_DECLARE(set, ptype)                                                \
	extern "C" ptype *__start_set_##set[] __attribute__((__weak__));      \
	extern "C" ptype *__stop_set_##set[] __attribute__((__weak__))

#define SET_BEGIN(set) (__start_set_##set)
#define SET_LIMIT(set) (__stop_set_##set)
#define SET_FOREACH(pvar, set)                                                 \
	for (pvar = SET_BEGIN(set); pvar < SET_LIMIT(set); pvar++)
#define SET_COUNT(set) (SET_LIMIT(set) - SET_BEGIN(set))
