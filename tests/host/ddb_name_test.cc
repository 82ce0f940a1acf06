// The debugger's source form of a symbol name (db_source_name) against
// the host's c++filt: the function or variable with its namespaces and
// classes, without parameters, clone suffixes and the unnamed namespace.
// Names it cannot read whole (templates, function statics) stay mangled.

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "ddb/ddb.h"

namespace {

// c++filt's reading, cut the way the debugger shows a name.
std::vector<std::string> cxxfilt(const std::vector<std::string> &names)
{
	std::string cmd = "c++filt";
	for (auto &n : names)
		cmd += " '" + n + "'";
	FILE *f = popen(cmd.c_str(), "r");
	std::vector<std::string> out;
	if (f == nullptr)
		return out;
	char line[1024];
	while (fgets(line, sizeof(line), f) != nullptr) {
		std::string s(line);
		s.erase(s.find_last_not_of("\n") + 1);
		for (size_t k; (k = s.find("(anonymous namespace)::")) != std::string::npos;)
			s.erase(k, 23);
		out.push_back(s.substr(0, s.find('(')));
	}
	pclose(f);
	return out;
}

TEST(DdbNames, SourceFormAsCxxfiltReadsIt)
{
	// Kinds the kernel's table holds (from its nm).
	const std::vector<std::string> names = {
		"_ZL16kdb_sysctl_panicP10sysctl_oidPviP10sysctl_req",
		"_ZN2ux8sc_sleepEP6threadPv",
		"_ZN12_GLOBAL__N_18com_putsEPKc",
		"_ZN12_GLOBAL__N_14area3putEPKvj",
		"_ZN12_GLOBAL__N_110queue_fullEP3ccbPNS_8recoveryE.constprop.0",
		"_ZN12_GLOBAL__N_119schedule_dev_allocqEP7xpt_busP10xpt_device.isra.0.cold",
		"_ZNK3vfs4path4nameEv",
		"_Z8cpu_idlev",
		"_ZL9msgbufmap",
		"_ZN3net5inner4deepE",
	};
	std::vector<std::string> want = cxxfilt(names);
	ASSERT_EQ(want.size(), names.size()) << "c++filt did not answer";
	for (size_t i = 0; i < names.size(); i++) {
		char buf[96];
		EXPECT_EQ(db_source_name(names[i].c_str(), buf, sizeof(buf)), want[i]) << names[i];
	}
}

TEST(DdbNames, WhatItCannotReadStaysMangled)
{
	const char *const kept[] = {
		"db_trap",                          // C names
		"calltrap",
		"_ZZ15xpt_module_initE6loaded",     // a function's static
		"_ZN3fooIiE3barEv",                 // a template
		"_ZN3foo",                          // cut short
		"_ZL99short",                       // a length past the end
		"_ZNSt4moveEv",                     // a substitution
		"_Z",
	};
	for (const char *n : kept) {
		char buf[96];
		EXPECT_STREQ(db_source_name(n, buf, sizeof(buf)), n);
	}
	char small[4];
	const char *n = "_ZL16kdb_sysctl_panicv";
	EXPECT_STREQ(db_source_name(n, small, sizeof(small)), n) << "no room: the table's name";
	EXPECT_EQ(db_source_name(nullptr, small, sizeof(small)), nullptr);
}

} // namespace
