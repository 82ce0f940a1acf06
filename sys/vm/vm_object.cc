// VM objects. For now only what page insertion needs.

#include "vm/vm_object.h"

extern "C" void vm_object_set_writeable_dirty(vm_object_t object)
{
	object->flags |= OBJ_WRITEABLE | OBJ_MIGHTBEDIRTY;
}
