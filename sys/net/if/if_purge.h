// The purge process and its request word ("net.purge_initiation_request").

#pragma once

#include <stdint.h>

#define KERN_PIR_PURGE_CONT_PEND 0x1u   // the pending container next-hop table

struct itable32;
struct proc;

extern "C" {
extern struct itable32 *rnh_cont_pend_table;
extern uint32_t purge_initiation_request;
extern uint32_t total_kern_pir_purged_rnh_cont_pend_table_entries;
extern uint32_t total_kern_pir_purges_processed;
extern uint32_t kern_pir_max_ticks_to_run;
extern uint32_t kern_pir_seconds_to_sleep;
extern uint32_t total_kern_pir_enforced_sleeps;
extern struct proc *kern_pir_proc;

void kern_pir_note_start(void);
int kern_pir_purge_slice(void);
void kern_pir_main(void);
}
