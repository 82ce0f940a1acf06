// The header version the routing socket expects for each message type the
// envelope carries, typed again from the envelope's type table, against the
// routing socket's table.

#include <gtest/gtest.h>

#include "netrtsock/core/rtsock.h"

namespace {

TEST(EnvelopeTypes, VersionsAreTheEnvelopeTablesOwn)
{
	static const struct {
		int type, version;
	} rows[] = {
	    {0, 98},   {1, 98},   {2, 104},  {5, 106},  {6, 107},  {7, 102},  {8, 101},  {10, 109},
	    {12, 99},  {13, 99},  {14, 100}, {18, 99},  {21, 101}, {27, 113}, {28, 99},  {33, 99},
	    {40, 99},  {46, 100}, {48, 99},  {49, 99},  {68, 99},  {69, 100}, {72, 105}, {82, 98},
	    {83, 99},  {84, 98},  {87, 98},  {88, 98},  {89, 98},  {90, 99},  {91, 98},  {92, 98},
	    {93, 98},  {94, 98},  {95, 98},  {96, 98},  {97, 98},
	};
	for (const auto &r : rows) {
		ASSERT_LT(r.type, RTS_NTYPES);
		EXPECT_EQ(rts_versions[r.type + 1], r.version) << "type " << r.type;
	}
}

} // namespace
