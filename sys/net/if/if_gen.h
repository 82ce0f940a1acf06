#pragma once
// Generation numbers of interface objects and the replicated numbers a
// replica takes from the request's additional-information array.

#include "net/if/if_var.h"

struct ifdev_msg;
struct ifl_msg;
struct iff_msg;
struct ifa_msg;

// One entry of an additional-information array; entry n has tag n.
struct if_addi_entry {
	uint32_t kind;
	uint32_t tag;
	uint32_t value;
};
static_assert(sizeof(struct if_addi_entry) == 12);

#define IF_GEN_PUBLIC_START 129
#define IF_GEN_PRIVATE_START 1
#define IF_GEN_FALLBACK 128

// Array sizes per message family, in entries.
#define IFD_ADDI_ENTRIES 6
#define IFL_ADDI_ENTRIES 75
#define IFF_ADDI_ENTRIES 24
#define IFA_ADDI_ENTRIES 12
#define IFVC_ADDI_ENTRIES 1
#define IFVP_ADDI_ENTRIES 4

__BEGIN_DECLS
extern uint32_t ifd_generation, ifl_generation, iff_generation, ifa_generation;
extern uint32_t ifd_priv_generation, ifl_priv_generation, iff_priv_generation,
    ifa_priv_generation;
// Kernel debug flags; 0x4 makes replication checks verbose.
extern uint32_t kernel_debug_flags;

int ifd_set_addi_gen_num(const struct ifdev_msg *msg, struct if_addi_entry *addi);
int ifl_set_addi_gen_num(const struct ifl_msg *msg, struct if_addi_entry *addi);
int iff_set_addi_gen_num(const struct iff_msg *msg, struct if_addi_entry *addi);
int ifa_set_addi_gen_num(const struct ifa_msg *msg, struct if_addi_entry *addi);
int ifd_check_gen_num(ifd_t *ifd, uint32_t *gen);
int ifl_check_gen_num(ifl_t *ifl, uint32_t *gen);
int iff_check_gen_num(ifl_t *ifl, iff_t *iff, uint32_t *gen);
int ifa_check_gen_num(ifa_t *ifa, uint32_t *gen);
void ifd_assign_gen_num(ifd_t *ifd, uint32_t gen);
void ifl_assign_gen_num(ifl_t *ifl, uint32_t gen);
void iff_assign_gen_num(iff_t *iff, uint32_t gen);
void ifa_assign_gen_num(ifa_t *ifa, uint32_t gen);
// Puts the counters back to their start values (start-up and the tests).
void if_generations_reset(void);
__END_DECLS
