#pragma once
// Console entry points. Until the console drivers exist these reach the
// first serial port directly.

#include "sys/types.h"

__BEGIN_DECLS
void cninit(void);
void cnputc(int c);
int cngetc(void);       // waits for a character
int cncheckc(void);     // -1 when no character is waiting
void cnputs(const char *s);
__END_DECLS
