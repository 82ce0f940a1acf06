#pragma once
// Processes and threads. Only the fields that code in the tree uses so far
// are here; the records grow with the process subsystem.

#include "sys/types.h"

#define MAXCOMLEN 19

struct proc;

struct thread {
	struct proc *td_proc;      // owning process
	struct pcb *td_pcb;        // machine context at the top of the stack
	vm_offset_t td_kstack;     // kernel stack base
	int td_kstack_pages;
	int td_tid;
};

struct proc {
	pid_t p_pid;
	char p_comm[MAXCOMLEN + 1];
};
