#pragma once
// CPU identification as a pure computation: the words the
// entry code and finishidentcpu read go in, the model name, class and
// quirk flags come out. printcpuinfo applies the result; host tests drive
// it with the words of known processors.

#include "sys/types.h"
#include "i386/include/md_var.h"
#include "i386/include/specialreg.h"

#define INTEL_VENDOR_ID "GenuineIntel"
#define AMD_VENDOR_ID "AuthenticAMD"
#define CENTAUR_VENDOR_ID "CentaurHauls"
#define NSC_VENDOR_ID "Geode by NSC"
#define CYRIX_VENDOR_ID "CyrixInstead"
#define TRANSMETA_VENDOR_ID "GenuineTMx86"
#define SIS_VENDOR_ID "SiS SiS SiS "
#define UMC_VENDOR_ID "UMC UMC UMC "
#define NEXGEN_VENDOR_ID "NexGenDriven"
#define RISE_VENDOR_ID "RiseRiseRise"

struct cpu_ident {
	// In.
	u_int ci_vendor_id;   // cpu_vendor_id
	u_int ci_cpu_id;      // leaf-1 signature
	u_int ci_cpu_high;
	u_int ci_procinfo;    // leaf-1 EBX
	u_int ci_cyrix_did;
	// In and out.
	u_int ci_cpu;         // the i386_cpus index; naming may move it past
	char ci_brand[48];    // brand string (the brand table may fill it)
	// Out.
	int ci_cpu_class;
	char ci_model[128];
	int ci_has_f00f_bug;
	int ci_tsc_is_broken;
	int ci_geode_lx;      // MSR 0x1900 bit 0x20 is to be set
};

__BEGIN_DECLS
u_int identcpu_vendor_id(const char *vendor);
int identcpu_class(u_int cpu);
void identcpu_name(struct cpu_ident *ci);
void identcpu_topology(u_int vendor_id, u_int *feature, u_int procinfo,
		       u_int procinfo2, u_int amd_feature2_word, u_int cpu_high_word,
		       u_int leaf4_eax, int *cores, int *logical);
// The banner line of one leaf-2 descriptor byte, nullptr for a byte with none.
const char *identcpu_intel_descriptor(u_int code);
__END_DECLS
