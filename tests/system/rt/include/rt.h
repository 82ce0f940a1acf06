// What the runtime knows of its start: the auxiliary vector exec wrote
// and the registers %ebx and %edx at entry.
#pragma once

extern unsigned *__auxv;
extern unsigned __entry_ebx, __entry_edx;
