#pragma once
// What the host tests' kernel library needs of the machine layer and the
// test tree in a fuzzer of the platform code: included by one file of
// each such fuzzer.

#include "i386/include/segments.h"
#include "sys/pcpu.h"

extern "C" {
struct segment_descriptor gdt[NGDT];
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = ~0u; }
void psignal(struct proc *, int) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}
