// What the generated test support needs of the hand-written address
// holder, for the fuzz programs (the host tests have their own, fuller
// one beside the holder's tests). Random holders here are the header-only
// form of an unknown family: the fuzzers mutate their way to the others.

#include <cstring>

#include "idl/idl_gen_test.h"

void idl_test_fill_sockaddr_idl(sockaddr_idl *o, idl_test_rng *r, int)
{
	std::memset(o, 0, sizeof(*o));
	o->value.disc = 0x7000 + r->next() % 16;
}

bool idl_test_equal_sockaddr_idl(const sockaddr_idl *a, const sockaddr_idl *b)
{
	return idl_test_find("sockaddr_idl_int")->equal(&a->value, &b->value);
}

void idl_test_drop_sockaddr_idl(sockaddr_idl *o) { idl_test_find("sockaddr_idl_int")->drop(&o->value); }

void idl_test_parts_sockaddr_idl(const sockaddr_idl *o, bool m, idl_test_parts *p)
{
	idl_test_find("sockaddr_idl_int")->parts(&o->value, m, p);
}
