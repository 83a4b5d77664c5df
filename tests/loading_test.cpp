// SPDX-License-Identifier: MIT
// How the built executable asks to be loaded: hardened, and static unless the
// build chose otherwise.
#include <gtest/gtest.h>

#include "built.h"
#include "elf_loading.h"

namespace {

using namespace answer_check;

// The program is read and parsed once, by whichever test calls first, and the later tests share
// the result. If that reading throws, the next call tries it again.
const ElfLoading& loading()
{
    static const ElfLoading l = loading_of(file_bytes(built().program));
    return l;
}

TEST(Loading, PositionIndependentSoItsAddressIsRandomised)
{
    EXPECT_EQ(loading().type, elf::et_dyn) << "ELF type";
    EXPECT_TRUE(loading().flags_1 & elf::df_1_pie) << "DT_FLAGS_1 lacks PIE";
}

TEST(Loading, FullRelro)
{
    // RELRO on its own leaves the slots for lazy binding writable, so the next check matters as
    // much. Either flag will do there, since linkers may set one or both.
    EXPECT_TRUE(loading().relro) << "no PT_GNU_RELRO segment";
    EXPECT_TRUE((loading().flags & elf::df_bind_now) || (loading().flags_1 & elf::df_1_now))
        << "relocations are not all bound at start-up";
}

TEST(Loading, NonExecutableStack)
{
    // This must end the test when it fails, since the next line dereferences the value.
    ASSERT_TRUE(loading().stack) << "no PT_GNU_STACK: the stack would be executable";
    EXPECT_FALSE(*loading().stack & elf::pf_x) << "PT_GNU_STACK is executable";
}

TEST(Loading, StaticUnlessTheBuildLinkedDynamically)
{
    // An equality, so a static build that names a loader fails just as a dynamic one without a
    // loader does.
    EXPECT_EQ(loading().interpreter, !built().linked_static)
        << (loading().interpreter ? "names a dynamic loader" : "names no dynamic loader");
}

TEST(Loading, PackedRelocationsWhereTheBuildChoseThem)
{
    EXPECT_EQ(loading().packed_relocs, built().packed_relocs)
        << (loading().packed_relocs ? "has DT_RELR" : "has no DT_RELR");
}

} // namespace
