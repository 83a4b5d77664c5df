// SPDX-License-Identifier: MIT
#include "graph.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "elf_file.h"

// Reads a program's table of edges and writes copies of the program with another one, searches
// tables for shortest paths, judges them by a list of rules and makes new ones from a seed. A rule
// returns an empty string where it holds and the reason where it does not, and rules_broken()
// joins the reasons. make_table() has a Maker lay paths and then fill up the rows, and returns a
// table only once rules_broken() finds nothing. The rule on reachability uses the same
// breadth-first search that gives path lengths and counts.
const char* name(Reading reading)
{
    return reading == Reading::undirected ? "undirected" : "directed";
}

Table read_table(const std::string& path)
{
    const ElfSymbol s = find_symbol(path, "edges");
    // Zero is refused by itself, since it passes the remainder test and would give an empty table.
    if (s.size == 0 || s.size % sizeof(Edge) != 0)
        throw std::runtime_error(path + ": edges is " + std::to_string(s.size) +
                                 " bytes, not rows of two ints");
    // All zeros where the file holds no bytes for it: a table left uninitialised.
    Table table(s.size / sizeof(Edge));
    if (!s.bytes.empty())
        std::memcpy(table.data(), s.bytes.data(), s.bytes.size());
    return table;
}

void write_table(const std::string& program, const Table& table, const std::string& copy)
{
    const ElfSymbol s = find_symbol(program, "edges");
    // The rows go over the old ones in place, so the sizes must be equal: a longer table would
    // overwrite whatever follows it in the file.
    if (s.bytes.empty() || s.size != table.size() * sizeof(Edge))
        throw std::runtime_error(program + ": edges holds no " + std::to_string(table.size()) +
                                 " rows in the file to write another table over");
    std::ifstream in(program, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in)
        throw std::runtime_error("cannot read " + program);
    // Only the bytes in memory change. The program's own file is opened just for reading, and the
    // copy differs from it in the table alone.
    std::memcpy(bytes.data() + s.offset, table.data(), s.size);
    // O_EXCL makes this fail where `copy` already exists instead of writing over it, and mode 0700
    // lets the owner run the result.
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0)
        throw std::runtime_error("cannot create " + copy + ": " + std::strerror(errno));
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure too; otherwise the loop would never end.
        if (n <= 0) {
            // Saved first, as close() may set errno anew.
            int e = errno;
            ::close(fd);
            throw std::runtime_error("cannot write " + copy + ": " + std::strerror(e));
        }
        // A write may take fewer bytes than asked, and the next one goes on from there.
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0)
        throw std::runtime_error("cannot write " + copy + ": " + std::strerror(errno));
}

namespace {

std::map<int, std::vector<int>> neighbours(const Table& table, Reading reading)
{
    // A repeated row lists its neighbour twice, and search() then counts two paths through it.
    std::map<int, std::vector<int>> next;
    for (const Edge& e : table) {
        next[e[0]].push_back(e[1]);
        if (reading == Reading::undirected)
            next[e[1]].push_back(e[0]);
    }
    return next;
}

// Breadth first: nodes are met in order of their distance from `from`. Each
// node's distance, and the number of shortest paths to it.
std::map<int, std::pair<int, long>> search(const Table& table, Reading reading, int from)
{
    auto next = neighbours(table, reading);
    std::map<int, std::pair<int, long>> found{{from, {0, 1}}};
    std::deque<int> queue{from};
    while (!queue.empty()) {
        int node = queue.front();
        queue.pop_front();
        auto [dist, paths] = found[node];
        // A node that no row leads out of has no entry yet; the lookup adds an empty list and the
        // loop does nothing.
        for (int n : next[node]) {
            // Leaves a node met before as it is, so its first distance, the shortest, stands.
            auto [it, fresh] = found.emplace(n, std::pair{dist + 1, 0L});
            if (fresh)
                queue.push_back(n);
            // Only steps to the next distance add paths. With rows 0-1, 0-2, 1-3 and 2-3, node 3
            // starts at 0 and gets 1 from node 1 and 1 from node 2, so 2. A node's count is final
            // when it leaves the queue, as all nearer nodes went before it. The cap keeps the sums
            // from overflowing.
            if (it->second.first == dist + 1)
                it->second.second = std::min(it->second.second + paths, 1000000L);
        }
    }
    return found;
}

} // namespace

// No value where `to` cannot be reached; 0 where it is `from` itself.
std::optional<int> shortest_length(const Table& table, Reading reading, int from, int to)
{
    auto found = search(table, reading, from);
    auto it = found.find(to);
    return it == found.end() ? std::nullopt : std::optional<int>(it->second.first);
}

// Gives 0 where `to` cannot be reached, and counts no higher than 1000000.
long shortest_paths(const Table& table, Reading reading, int from, int to)
{
    auto found = search(table, reading, from);
    auto it = found.find(to);
    return it == found.end() ? 0 : it->second.second;
}

namespace {

// The rows, by index, that `pred` holds for, as text: "" for none.
template <typename Pred>
std::string rows_where(const Table& t, Pred pred)
{
    std::string found;
    // Calls `pred` once for each row, in order; no_repeated_pairs() relies on this, as its
    // predicate remembers the rows before.
    for (std::size_t i = 0; i < t.size(); ++i)
        if (pred(t[i]))
            found += (found.empty() ? "" : " ") + std::to_string(i);
    return found;
}

std::map<int, int> occurrences(const Table& t)
{
    // Counts entries, not rows, so a row joining a node to itself counts twice. Only nodes that
    // occur get a key, which makes the map's size the number of distinct nodes.
    std::map<int, int> count;
    for (const Edge& e : t)
        for (int node : e)
            ++count[node];
    return count;
}

std::string row_count(const Table& t)
{
    return t.size() == table_rows ? "" : std::to_string(t.size()) + " rows";
}

std::string entries_in_range(const Table& t)
{
    std::string low = rows_where(t, [](const Edge& e) { return std::min(e[0], e[1]) < 0; });
    std::string high = rows_where(t, [](const Edge& e) { return std::max(e[0], e[1]) > 999; });
    std::map<int, int> count = occurrences(t);
    std::string why;
    if (!low.empty())
        why += "rows below 0: " + low + ". ";
    if (!high.empty())
        why += "rows above 999: " + high + ". ";
    if (count.count(0) == 0 || count.count(999) == 0)
        why += "0 and 999 do not both occur.";
    return why;
}

std::string distinct_nodes(const Table& t)
{
    std::size_t n = occurrences(t).size();
    return n == 708 ? "" : std::to_string(n) + " distinct nodes";
}

std::string no_loops(const Table& t)
{
    std::string loops = rows_where(t, [](const Edge& e) { return e[0] == e[1]; });
    return loops.empty() ? "" : "rows joining a node to itself: " + loops;
}

std::string no_repeated_pairs(const Table& t)
{
    std::set<std::pair<int, int>> seen;
    // minmax puts the smaller node first, so 5 9 and 9 5 are the same pair. The first row of a
    // pair is not reported: if rows 2, 7 and 9 share one, the text is "7 9".
    std::string repeats = rows_where(
        t, [&seen](const Edge& e) { return !seen.insert(std::minmax(e[0], e[1])).second; });
    return repeats.empty() ? "" : "rows repeating an earlier row's pair: " + repeats;
}

std::string unsorted(const Table& t)
{
    using Key = int (*)(const Edge&);
    const std::pair<const char*, Key> keys[] = {
        {"column 0", [](const Edge& e) { return e[0]; }},
        {"column 1", [](const Edge& e) { return e[1]; }},
        {"smaller node", [](const Edge& e) { return std::min(e[0], e[1]); }},
        {"larger node", [](const Edge& e) { return std::max(e[0], e[1]); }},
    };
    std::string why;
    for (const auto& [what, key] : keys) {
        // A copy, because a lambda cannot capture a structured binding in C++17.
        Key by = key;
        auto up = [by](const Edge& a, const Edge& b) { return by(a) < by(b); };
        auto down = [by](const Edge& a, const Edge& b) { return by(b) < by(a); };
        // Equal neighbours count as sorted, so a column of one repeated value is reported in both
        // directions.
        if (std::is_sorted(t.begin(), t.end(), up))
            why += std::string("sorted ascending by ") + what + ". ";
        if (std::is_sorted(t.begin(), t.end(), down))
            why += std::string("sorted descending by ") + what + ". ";
    }
    return why;
}

std::string either_column_smaller(const Table& t)
{
    if (rows_where(t, [](const Edge& e) { return e[0] < e[1]; }).empty())
        return "column 0 never holds the smaller node";
    if (rows_where(t, [](const Edge& e) { return e[1] < e[0]; }).empty())
        return "column 1 never holds the smaller node";
    return "";
}

std::string start_most_frequent(const Table& t)
{
    std::map<int, int> count = occurrences(t);
    std::string rivals;
    // A tie breaks the rule: with the start in 6 rows, another node may be in 5 at most. If the
    // start is missing, count[start] adds it as 0 and every other node is a rival. Adding to a map
    // leaves the loop's iterators valid.
    for (auto [node, n] : count)
        if (node != start && n >= count[start])
            rivals += " " + std::to_string(node);
    return rivals.empty()
               ? ""
               : "as frequent as node 0 (" + std::to_string(count[start]) + " rows):" + rivals;
}

std::string target_reachable(const Table& t)
{
    std::string why;
    for (Reading reading : both_readings)
        if (!shortest_length(t, reading, start, target))
            why += std::string("444 unreachable from 0, ") + name(reading) + ". ";
    return why;
}

} // namespace

const std::vector<TableRule>& table_rules()
{
    static const std::vector<TableRule> rules = {
        {"has_620_rows", row_count},
        {"entries_between_0_and_999_both_occurring", entries_in_range},
        {"has_708_distinct_nodes", distinct_nodes},
        {"no_row_joins_a_node_to_itself", no_loops},
        {"no_pair_of_nodes_in_two_rows_either_order", no_repeated_pairs},
        {"rows_in_no_sorted_order", unsorted},
        {"either_column_holds_the_smaller_node", either_column_smaller},
        {"start_node_in_more_rows_than_any_other", start_most_frequent},
        {"target_reachable_under_each_reading", target_reachable},
    };
    return rules;
}

std::string rules_broken(const Table& table)
{
    std::string why;
    // Goes through all the rules rather than stopping at the first one broken, giving text such as
    // "has_620_rows: 619 rows; has_708_distinct_nodes: 707 distinct nodes".
    for (const TableRule& rule : table_rules()) {
        std::string broken = rule.broken(table);
        if (!broken.empty())
            why += (why.empty() ? "" : "; ") + std::string(rule.name) + ": " + broken;
    }
    return why;
}

const char* describe(Kind kind)
{
    switch (kind) {
    case Kind::readings_differ:
        return "the two readings' shortest paths differ in length";
    case Kind::paths_tie:
        return "shortest paths tie";
    case Kind::short_path:
        return "a short path";
    }
    return "";
}

namespace {

// SplitMix64: small, and the same numbers on every platform, which the
// standard library's distributions are not.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        // The state moves on by a fixed step, and only the copy in `z` is mixed. The order and
        // number of draws decide each table, so one draw more or less anywhere changes the tables
        // that a seed gives.
        std::uint64_t z = state_ += 0x9e3779b97f4a7c15U;
        z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
        z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
        return z ^ (z >> 31U);
    }
    // From 0 to n - 1; `n` must be above 0.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool coin() { return (next() & 1U) != 0; }
    template <typename T>
    void shuffle(std::vector<T>& v)
    {
        // Each place from the last down swaps with one at or before it: for 4 items, index 3 swaps
        // with one of 0 to 3, then index 2 with one of 0 to 2.
        for (auto i = static_cast<int>(v.size()); i > 1; --i)
            std::swap(v[static_cast<std::size_t>(i - 1)], v[static_cast<std::size_t>(below(i))]);
    }

private:
    std::uint64_t state_;
};

// Builds one table: first the calls of path(), then finish() once, which uses up the remaining
// nodes.
class Maker {
public:
    explicit Maker(Random& random) : random_(random)
    {
        // The start and the target stay out because path() places them. With the 705 nodes kept
        // and 999, which must occur, that makes 708. The second shuffle moves 999 from the end,
        // where fresh() would otherwise take it first.
        for (int n = 1; n < 999; ++n)
            if (n != target)
                unused_.push_back(n);
        random_.shuffle(unused_);
        unused_.resize(705);
        unused_.push_back(999);
        random_.shuffle(unused_);
    }

    // A path of `length` rows from `from` to `to` through new nodes, each row
    // from column 0 to column 1 along it, but the one at `against`, if any.
    void path(int from, int to, int length, int against = -1)
    {
        int at = from;
        for (int i = 0; i < length; ++i) {
            int next = i + 1 == length ? to : fresh();
            // Turning one row around closes the path to the directed reading and leaves it open to
            // the undirected one. With length 3 and `against` 1, the rows are from-a, b-a and
            // b-to.
            add(i == against ? Edge{next, at} : Edge{at, next});
            at = next;
        }
    }

    // The rest of the 620 rows: node 0 in `most` of them, the rest of the 708
    // nodes in trees, each either alone or hung from one node already placed,
    // so that no new way between two placed nodes opens.
    Table finish(int most)
    {
        std::vector<int> hooks;
        for (const auto& [node, n] : degree_)
            if (node != start)
                hooks.push_back(node);
        // The start gets all its rows here. It is never put among the hooks, so its count stays at
        // `most`.
        while (degree_[start] < most)
            hooks.push_back(hang(start));
        // Each row still to come uses up one new node, so the nodes in excess of the rows must be
        // placed without a row of their own. With 701 nodes unused and 7 rows made, 613 rows are
        // left and 701 - 613 = 88 nodes start separate trees.
        auto alone =
            static_cast<int>(unused_.size()) - (table_rows - static_cast<int>(table_.size()));
        std::vector<int> roots;
        roots.reserve(static_cast<std::size_t>(alone));
        for (int i = 0; i < alone; ++i)
            roots.push_back(fresh());
        // Each root gets a neighbour at once; one left without a row would be missing from the
        // table.
        std::transform(roots.begin(), roots.end(), std::back_inserter(hooks),
                       [this](int root) { return hang(root); });
        hooks.insert(hooks.end(), roots.begin(), roots.end());
        while (!unused_.empty()) {
            int hook =
                hooks[static_cast<std::size_t>(random_.below(static_cast<int>(hooks.size())))];
            // A hook already in most - 1 rows is passed over, so that no node ties with the start:
            // with `most` at 6, the others stop at 5. Each new node joins the hooks with one row,
            // so there is always one with room and the loop ends.
            if (degree_[hook] < most - 1)
                hooks.push_back(hang(hook));
        }
        random_.shuffle(table_);
        return table_;
    }

private:
    int fresh()
    {
        int n = unused_.back();
        unused_.pop_back();
        return n;
    }
    // Rows are added only through here, which keeps degree_ in step with table_; finish() relies
    // on those counts.
    void add(Edge e)
    {
        table_.push_back(e);
        ++degree_[e[0]];
        ++degree_[e[1]];
    }
    // Adds exactly one node and one row, which the sum for `alone` in finish() depends on. The
    // coin lets either column hold the new node.
    int hang(int from)
    {
        int n = fresh();
        add(random_.coin() ? Edge{from, n} : Edge{n, from});
        return n;
    }

    Random& random_;
    std::vector<int> unused_;
    Table table_;
    std::map<int, int> degree_;
};

} // namespace

Table make_table(std::uint64_t seed, Kind kind)
{
    // Made once, before the loop: made anew in each try, it would give the same rejected table
    // every time.
    Random random(seed);
    // Again with the next numbers, in the rare case that the rows fell sorted.
    for (int tries = 0; tries < 100; ++tries) {
        Maker m(random);
        switch (kind) {
        case Kind::readings_differ: {
            // The directed path has 6 to 9 rows and the other is 1 or 2 shorter, with one row
            // turned around. With 6 and 4, the directed reading finds length 6 and the undirected
            // one 4.
            int directed = 6 + random.below(4);
            int undirected = directed - 1 - random.below(2);
            m.path(start, target, directed);
            m.path(start, target, undirected, random.below(undirected));
            break;
        }
        case Kind::paths_tie: {
            // Two paths of equal length, 5 to 8 rows, tie under both readings. The third is two
            // rows longer, so it is shortest under neither.
            int length = 5 + random.below(4);
            m.path(start, target, length);
            m.path(start, target, length);
            m.path(start, target, length + 2, random.below(length + 2));
            break;
        }
        case Kind::short_path:
            // The single row runs from target to start, so the undirected reading finds length 1,
            // while the directed one needs the second path of 2 or 3 rows.
            m.path(start, target, 1, 0);
            m.path(start, target, 2 + random.below(2));
            break;
        }
        Table t = m.finish(6 + random.below(3));
        // All the rules are checked, not only the one on order, so a Maker changed to break
        // another one ends in the exception below instead of a wrong table.
        if (rules_broken(t).empty())
            return t;
    }
    throw std::logic_error("no table made to the rules from seed " + std::to_string(seed));
}
