// Quick kernel mappings of pages: raw transfers from user memory are
// exercised only by the kernel tests, so the host never enters any.

#include "vm/vm.h"

#include <cstdlib>

extern "C" void pmap_qenter(vm_offset_t, struct vm_page **, int) { abort(); }
extern "C" void pmap_qremove(vm_offset_t, int) { abort(); }
