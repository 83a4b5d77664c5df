// SPDX-License-Identifier: MIT
// The edge table as the built executable carries it, read through its symbol:
// where it is stored, the rules README states for it, its telling rows, and
// that it is, row for row, the answer check's own copy of the exercise's.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "built.h"
#include "elf_loading.h"
#include "program.h"
#include "tables.h"

namespace {

using namespace answer_check;

const Program& program()
{
    static const Program p = Program::load(built().program);
    return p;
}

const Table& table()
{
    return program().table();
}

// The rows, by index, that `pred` holds for, as text: "" for none.
template <typename Pred>
std::string rows_where(Pred pred)
{
    std::string found;
    for (std::size_t i = 0; i < table().size(); ++i)
        if (pred(table()[i]))
            found += (found.empty() ? "" : " ") + std::to_string(i);
    return found;
}

TEST(EdgeStorage, IsAGlobalObjectOf620PairsInInitialisedWritableData)
{
    const std::vector<char> bytes = file_bytes(built().program);
    const std::optional<ElfSymbol> found = Elf(bytes).find_symbol("edges");
    ASSERT_TRUE(found) << "no symbol edges";
    const ElfSymbol& s = *found;
    EXPECT_EQ(s.binding, elf::stb_global) << "binding";
    EXPECT_EQ(s.type, elf::stt_object) << "symbol type";
    EXPECT_EQ(s.size, table_rows * sizeof(Edge)) << "bytes";
    EXPECT_EQ(s.section_type, elf::sht_progbits) << "in " << s.section << ", which holds no bytes";
    EXPECT_EQ(s.section_flags & (elf::shf_alloc | elf::shf_write | elf::shf_execinstr),
              elf::shf_alloc | elf::shf_write)
        << "in " << s.section << ", which is not loaded writable data";
    EXPECT_EQ(s.section, ".data");
    EXPECT_FALSE(program().found_by_content());
    EXPECT_TRUE(program().writable_table());
}

// The check keeps a copy of its own of the exercise's table
// (check/exercise_table.cpp), never reading the tree it checks: the built
// program must carry that table, row for row, so that changing the exercise
// means changing both.
TEST(EdgeTable, AsTheAnswerCheckKnowsIt)
{
    const char* meant = "; if the change was meant, check that the exercise still has the answer "
                        "you intend, then make check/exercise_table.cpp the same";
    ASSERT_EQ(exercise_table().size(), table().size()) << "rows" << meant;
    for (std::size_t row = 0; row < table().size(); ++row)
        EXPECT_EQ(exercise_table()[row], table()[row]) << "row " << row << meant;
}

// The first and the last row, and every row that holds the start node or the
// target: no other row holds either.
const std::pair<std::size_t, Edge> telling[] = {
    {0, {723, 618}},   {41, {736, 444}}, {106, {0, 793}},   {129, {445, 0}},
    {312, {689, 444}}, {381, {0, 383}},  {427, {0, 915}},   {574, {0, 886}},
    {582, {539, 0}},   {591, {0, 777}},  {619, {820, 892}},
};

// The telling rows that hold `node`, as rows_where gives them.
std::string telling_rows_with(int node)
{
    std::string listed;
    for (const auto& [row, edge] : telling)
        if (edge[0] == node || edge[1] == node)
            listed += (listed.empty() ? "" : " ") + std::to_string(row);
    return listed;
}

TEST(EdgeTable, TellingRows)
{
    ASSERT_EQ(table().size(), static_cast<std::size_t>(table_rows));
    for (const auto& [row, edge] : telling)
        EXPECT_EQ(table()[row], edge) << "row " << row;
    for (int node : {start, target})
        EXPECT_EQ(rows_where([node](const Edge& e) { return e[0] == node || e[1] == node; }),
                  telling_rows_with(node))
            << "rows holding " << node;
}

class EdgeRule : public testing::Test {
public:
    explicit EdgeRule(const TableRule& rule) : rule_(rule) {}

    void TestBody() override
    {
        std::string why = rule_.broken(table());
        EXPECT_TRUE(why.empty()) << why;
    }

private:
    const TableRule& rule_;
};

// One test per rule README lists, named after it: the rules that the answer
// check's other tables are made to, held by the same code.
const bool registered = [] {
    for (const TableRule& r : table_rules())
        testing::RegisterTest("EdgeRule", r.name, nullptr, nullptr, __FILE__, __LINE__,
                              [&r]() -> testing::Test* { return new EdgeRule(r); });
    return true;
}();

// Not at a glance either: a path of three edges or fewer would make the
// exercise trivial.
TEST(EdgeTable, TargetNotReachedAtAGlance)
{
    for (Reading reading : both_readings) {
        std::optional<int> length = shortest_length(table(), reading, start, target);
        EXPECT_TRUE(!length || *length >= 4)
            << "444 reached from 0 in " << length.value_or(0) << " edges, " << name(reading);
    }
}

} // namespace
