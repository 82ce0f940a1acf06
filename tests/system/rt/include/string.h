// The string and memory routines of the runtime.
#pragma once

#include <stddef.h>

void *memcpy(void *d, const void *s, size_t n);
// Source and destination may overlap here; memcpy requires that they do not.
void *memmove(void *d, const void *s, size_t n);
void *memset(void *d, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *d, const char *s);
// Pads d with zeros up to n, but leaves it unterminated when s has n or more characters.
char *strncpy(char *d, const char *s, size_t n);
// Returns strlen(s), so a result of n or more means the copy was cut short.
size_t strlcpy(char *d, const char *s, size_t n);
// Here n is the whole size of d, not the room left in it.
size_t strlcat(char *d, const char *s, size_t n);
char *strcat(char *d, const char *s);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *h, const char *n);
size_t strspn(const char *s, const char *set);
size_t strcspn(const char *s, const char *set);
char *strerror(int error);
