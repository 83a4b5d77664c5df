// SPDX-License-Identifier: MIT
#include "tables.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <sys/random.h>

#include "util.h"

namespace answer_check {

const char* name(Reading reading)
{
    return reading == Reading::undirected ? "undirected" : "directed";
}

std::string rows_text(std::size_t rows)
{
    return std::to_string(rows) + (rows == 1 ? " row" : " rows");
}

namespace {

// The table's nodes and `also`, numbered from 0: by value less the least
// where they span a few times the table's size, as any table made to README's
// rules does, so that no sort is needed; else by rank. Numbers that no node
// has may be in between.
class NodeIds {
public:
    NodeIds(const Table& table, int also) : least_(also)
    {
        int most = also;
        for (const Edge& e : table)
            for (int n : e) {
                least_ = std::min(least_, n);
                most = std::max(most, n);
            }
        const auto span = static_cast<std::uint64_t>(static_cast<std::int64_t>(most) - least_);
        if (span <= 4 * table.size() + 1024) {
            size_ = static_cast<std::size_t>(span) + 1;
            return;
        }
        ranked_.reserve(table.size() * 2 + 1);
        for (const Edge& e : table)
            ranked_.insert(ranked_.end(), e.begin(), e.end());
        ranked_.push_back(also);
        std::sort(ranked_.begin(), ranked_.end());
        ranked_.erase(std::unique(ranked_.begin(), ranked_.end()), ranked_.end());
        size_ = ranked_.size();
    }

    [[nodiscard]] std::size_t size() const { return size_; }
    // Whether `node` has a number: every node of the table does, and `also`.
    [[nodiscard]] bool numbered(int node) const
    {
        return ranked_.empty() ? node >= least_ && id(node) < size_
                               : std::binary_search(ranked_.begin(), ranked_.end(), node);
    }
    // The number of a node that numbered() holds for.
    [[nodiscard]] std::size_t id(int node) const
    {
        if (ranked_.empty())
            return static_cast<std::size_t>(static_cast<std::int64_t>(node) - least_);
        return static_cast<std::size_t>(std::lower_bound(ranked_.begin(), ranked_.end(), node) -
                                        ranked_.begin());
    }
    // The node numbered `id`.
    [[nodiscard]] int node(std::size_t id) const
    {
        return ranked_.empty() ? static_cast<int>(least_ + static_cast<std::int64_t>(id))
                               : ranked_[id];
    }

private:
    int least_;
    std::size_t size_ = 0;
    std::vector<int> ranked_; // the nodes in order, where numbered by rank
};

} // namespace

// Breadth first: nodes are met in order of their distance from `from`.
std::optional<int> shortest_length(const Table& table, Reading reading, int from, int to)
{
    const NodeIds nodes(table, from);
    if (!nodes.numbered(to))
        return std::nullopt;
    // Each node's neighbours side by side: first[i] to first[i + 1] in next.
    std::vector<std::size_t> ends;
    ends.reserve(table.size() * 2);
    for (const Edge& e : table) {
        ends.push_back(nodes.id(e[0]));
        ends.push_back(nodes.id(e[1]));
    }
    std::vector<std::size_t> first(nodes.size() + 1, 0);
    for (std::size_t i = 0; i < ends.size(); i += 2) {
        ++first[ends[i] + 1];
        if (reading == Reading::undirected)
            ++first[ends[i + 1] + 1];
    }
    for (std::size_t i = 1; i < first.size(); ++i)
        first[i] += first[i - 1];
    std::vector<std::size_t> next(first.back());
    std::vector<std::size_t> filled(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < ends.size(); i += 2) {
        next[filled[ends[i]]++] = ends[i + 1];
        if (reading == Reading::undirected)
            next[filled[ends[i + 1]]++] = ends[i];
    }
    std::vector<int> dist(nodes.size(), -1);
    std::vector<std::size_t> queue{nodes.id(from)};
    queue.reserve(nodes.size());
    dist[queue[0]] = 0;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t node = queue[head];
        for (std::size_t i = first[node]; i < first[node + 1]; ++i) {
            const std::size_t n = next[i];
            if (dist[n] < 0) {
                dist[n] = dist[node] + 1;
                queue.push_back(n);
            }
        }
    }
    if (dist[nodes.id(to)] < 0)
        return std::nullopt;
    return dist[nodes.id(to)];
}

Lengths shortest_lengths(const Table& table)
{
    return {shortest_length(table, both_readings[0], start, target),
            shortest_length(table, both_readings[1], start, target)};
}

const Lengths& exercise_lengths()
{
    static const Lengths lengths = shortest_lengths(exercise_table());
    return lengths;
}

namespace {

// The rows, by index, that `pred` holds for, as text: "" for none.
template <typename Pred>
std::string rows_where(const Table& t, Pred pred)
{
    std::string found;
    // `pred` is called once for each row, in table order; no_repeated_pairs() depends on that, as
    // its predicate remembers the rows before. Rows are numbered from 0.
    for (std::size_t i = 0; i < t.size(); ++i)
        if (pred(t[i]))
            found += (found.empty() ? "" : " ") + std::to_string(i);
    return found;
}

// Each node of the table and the number of rows that hold it, by node.
std::vector<std::pair<int, int>> occurrences(const Table& t)
{
    if (t.empty())
        return {};
    const NodeIds nodes(t, t[0][0]);
    std::vector<int> rows(nodes.size(), 0);
    for (const Edge& e : t)
        for (int node : e)
            ++rows[nodes.id(node)];
    std::vector<std::pair<int, int>> count;
    for (std::size_t id = 0; id < rows.size(); ++id)
        if (rows[id] > 0)
            count.emplace_back(nodes.node(id), rows[id]);
    return count;
}

int occurrences_of(const std::vector<std::pair<int, int>>& count, int node)
{
    // Counts start at 1, so {node, 0} sorts just before the node's own entry and the search lands
    // on that entry if there is one.
    auto it = std::lower_bound(count.begin(), count.end(), std::pair{node, 0});
    return it != count.end() && it->first == node ? it->second : 0;
}

std::string row_count(const Table& t)
{
    return t.size() == table_rows ? "" : std::to_string(t.size()) + " rows";
}

std::string entries_in_range(const Table& t)
{
    // The smaller entry is tested against 0 and the larger against 999, so a row {-3, 1000} is
    // listed under both.
    std::string low = rows_where(t, [](const Edge& e) { return std::min(e[0], e[1]) < 0; });
    std::string high = rows_where(t, [](const Edge& e) { return std::max(e[0], e[1]) > 999; });
    const auto count = occurrences(t);
    std::string why;
    if (!low.empty())
        why += "rows below 0: " + low + ". ";
    if (!high.empty())
        why += "rows above 999: " + high + ". ";
    if (occurrences_of(count, 0) == 0 || occurrences_of(count, 999) == 0)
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
    // Sorted by pair, then by row: each row of a run but its first repeats it.
    std::vector<std::pair<std::pair<int, int>, std::size_t>> pairs;
    pairs.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i)
        pairs.push_back({std::minmax(t[i][0], t[i][1]), i});
    std::sort(pairs.begin(), pairs.end());
    std::vector<bool> repeats(t.size(), false);
    for (std::size_t i = 1; i < pairs.size(); ++i)
        repeats[pairs[i].second] = pairs[i].first == pairs[i - 1].first;
    std::size_t row = 0;
    const std::string listed =
        rows_where(t, [&repeats, &row](const Edge&) { return repeats[row++]; });
    return listed.empty() ? "" : "rows repeating an earlier row's pair: " + listed;
}

std::string unsorted(const Table& t)
{
    using Key = int (*)(const Edge&);
    const std::pair<const char*, Key> keys[] = {
        {"column 0",
         [](const Edge& e) {
             return e[0];
         }},
        {"column 1",
         [](const Edge& e) {
             return e[1];
         }},
        {"smaller node",
         [](const Edge& e) {
             return std::min(e[0], e[1]);
         }},
        {"larger node",
         [](const Edge& e) {
             return std::max(e[0], e[1]);
         }},
    };
    std::string why;
    for (const auto& [what, key] : keys) {
        // A plain copy, because in C++17 a lambda cannot capture a structured binding.
        Key by = key;
        auto up = [by](const Edge& a, const Edge& b) {
            return by(a) < by(b);
        };
        auto down = [by](const Edge& a, const Edge& b) {
            return by(b) < by(a);
        };
        // Equal neighbours do not break an order: keys 1 1 2 count as ascending, and a key that is
        // the same in every row is reported both ways.
        if (std::is_sorted(t.begin(), t.end(), up))
            why += std::string("sorted ascending by ") + what + ". ";
        if (std::is_sorted(t.begin(), t.end(), down))
            why += std::string("sorted descending by ") + what + ". ";
    }
    return why;
}

std::string either_column_smaller(const Table& t)
{
    // One row of each kind is enough to keep this rule; it asks for no balance between them.
    if (std::none_of(t.begin(), t.end(), [](const Edge& e) { return e[0] < e[1]; }))
        return "column 0 never holds the smaller node";
    if (std::none_of(t.begin(), t.end(), [](const Edge& e) { return e[1] < e[0]; }))
        return "column 1 never holds the smaller node";
    return "";
}

std::string start_most_frequent(const Table& t)
{
    const auto count = occurrences(t);
    const int most = occurrences_of(count, start);
    std::string rivals;
    // A tie breaks the rule too, hence `>=`: the start must be in strictly more rows than each
    // other node.
    for (auto [node, n] : count)
        if (node != start && n >= most)
            rivals += " " + std::to_string(node);
    return rivals.empty() ? ""
                          : "as frequent as node 0 (" + std::to_string(most) + " rows):" + rivals;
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
    // Each function returns "" where its rule is kept, else what breaks it; rules_broken() takes
    // any other text as a breach. The order here is the order in which breaches are told.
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
    // Goes on after a breach, so that the text names every broken rule, joined by "; ".
    std::string why;
    for (const TableRule& rule : table_rules()) {
        std::string broken = rule.broken(table);
        if (!broken.empty())
            why += (why.empty() ? "" : "; ") + std::string(rule.name) + ": " + broken;
    }
    return why;
}

namespace {

struct KindNames {
    const char* label;
    const char* described;
};

KindNames names_of(Kind kind)
{
    switch (kind) {
    case Kind::readings_differ:
        return {"readings differ", "the two readings' shortest paths differ in length"};
    case Kind::paths_tie:
        return {"paths tie", "shortest paths tie"};
    case Kind::short_path:
        return {"short path", "a short path"};
    case Kind::ends_counted:
        return {"first and last rows", "the first and the last row on every shortest path"};
    }
    return {"another table", "another table"};
}

} // namespace

const char* label(Kind kind)
{
    return names_of(kind).label;
}

const char* describe(Kind kind)
{
    return names_of(kind).described;
}

namespace {

// Numbers drawn by mix(), the same on every platform, which the standard
// library's distributions are not.
class Random {
public:
    explicit Random(std::uint64_t seed) : seed_(seed) {}
    // The nth number depends only on the seed and n. One draw more, fewer or in another place
    // therefore changes everything drawn after it, and with it the table that a seed stands for.
    std::uint64_t next() { return mix(seed_, drawn_++); }
    int below(int n)
    {
        // A remainder by 0 is undefined, and a negative `n` would become a huge unsigned number,
        // so both are refused.
        if (n <= 0)
            throw std::logic_error("a number drawn below " + std::to_string(n));
        return static_cast<int>(next() % static_cast<std::uint64_t>(n));
    }
    bool coin() { return (next() & 1U) != 0; }
    template <typename T>
    void shuffle(std::vector<T>& v)
    {
        // Fisher-Yates from the end: place i - 1 is swapped with one of the places 0 to i - 1,
        // itself included. It is written out because the way std::shuffle draws differs between
        // libraries.
        for (auto i = static_cast<int>(v.size()); i > 1; --i)
            std::swap(v[static_cast<std::size_t>(i - 1)], v[static_cast<std::size_t>(below(i))]);
    }

private:
    std::uint64_t seed_;
    std::uint64_t drawn_ = 0;
};

class Maker {
public:
    explicit Maker(Random& random) : random_(random)
    {
        // 0, 999 and the target are left out here because they must be in every table. 705 of the
        // others are kept; with 999, the start and the target that makes 708 nodes.
        for (int n = 1; n < 999; ++n)
            if (n != target)
                unused_.push_back(n);
        random_.shuffle(unused_);
        unused_.resize(705);
        // Added after the cut, which might otherwise drop it. The second shuffle keeps it from
        // always being the first node that fresh() takes from the back.
        unused_.push_back(999);
        random_.shuffle(unused_);
    }

    // A node not yet in the table.
    int fresh()
    {
        int n = unused_.back();
        unused_.pop_back();
        return n;
    }

    // A path of `length` rows from `from` to `to` through new nodes, each row
    // from column 0 to column 1 along it, but the one at `against`, if any.
    void path(int from, int to, int length, int against = -1)
    {
        // Takes length - 1 new nodes. With length 3 and against 1, new nodes x and y give the rows
        // {from,x}, {y,x}, {y,to}: the undirected reading gets through, the directed one stops at
        // x. The default of -1 matches no row.
        int at = from;
        for (int i = 0; i < length; ++i) {
            int next = i + 1 == length ? to : fresh();
            add(i == against ? Edge{next, at} : Edge{at, next});
            at = next;
        }
    }

    void add(Edge e)
    {
        table_.push_back(e);
        ++degree(e[0]);
        ++degree(e[1]);
    }

    // The rest of the 620 rows: node 0 in `most` of them, the rest of the 708
    // nodes in trees, each either alone or hung from one node already placed,
    // so that no new way between two placed nodes opens. Shuffled, then
    // `first` and `last`, where given, moved to the table's ends.
    Table finish(int most, std::optional<Edge> first = {}, std::optional<Edge> last = {})
    {
        std::vector<int> hooks;
        for (std::size_t node = 0; node < degree_.size(); ++node)
            if (degree_[node] > 0 && static_cast<int>(node) != start)
                hooks.push_back(static_cast<int>(node));
        while (degree(start) < most)
            hooks.push_back(hang(start));
        auto alone =
            static_cast<int>(unused_.size()) - (table_rows - static_cast<int>(table_.size()));
        std::vector<int> roots;
        roots.reserve(static_cast<std::size_t>(alone));
        for (int i = 0; i < alone; ++i)
            roots.push_back(fresh());
        std::transform(roots.begin(), roots.end(), std::back_inserter(hooks),
                       [this](int root) { return hang(root); });
        hooks.insert(hooks.end(), roots.begin(), roots.end());
        if (hooks.empty())
            throw std::logic_error("a table with no node to hang the rest from");
        while (!unused_.empty()) {
            int hook =
                hooks[static_cast<std::size_t>(random_.below(static_cast<int>(hooks.size())))];
            if (degree(hook) < most - 1)
                hooks.push_back(hang(hook));
        }
        random_.shuffle(table_);
        if (first)
            std::iter_swap(table_.begin(), std::find(table_.begin(), table_.end(), *first));
        if (last)
            std::iter_swap(table_.end() - 1, std::find(table_.begin(), table_.end(), *last));
        return table_;
    }

private:
    int& degree(int node) { return degree_[static_cast<std::size_t>(node)]; }

    int hang(int from)
    {
        int n = fresh();
        // The coin decides the column, so that neither column always holds the older node.
        add(random_.coin() ? Edge{from, n} : Edge{n, from});
        return n;
    }

    Random& random_;
    std::vector<int> unused_;
    Table table_;
    std::array<int, 1000> degree_{}; // of nodes 0 to 999, rows holding each
};

// 0 -> a, three ways from a to b, b -> 444: under each reading every
// shortest path takes the first row and the last. Two ways of `middle` rows
// tie directed; one a row shorter, with a row against its direction, is the
// undirected one. A longer way apart from them all leaves a search that
// misses either end an answer, but a wrong one.
Table ends_counted(Maker& m, Random& random)
{
    // With middle 4, the directed shortest paths have 1 + 4 + 1 = 6 rows, two of them tied; the
    // undirected one has 1 + 3 + 1 = 5. The way apart has 7 or 8 rows, longer than either.
    int middle = 4 + random.below(3);
    int a = m.fresh();
    int b = m.fresh();
    const Edge first{start, a};
    const Edge last{b, target};
    m.add(first);
    m.path(a, b, middle);
    m.path(a, b, middle);
    m.path(a, b, middle - 1, random.below(middle - 1));
    m.add(last);
    m.path(start, target, middle + 3 + random.below(2));
    return m.finish(6 + random.below(3), first, last);
}

} // namespace

Table make_table(std::uint64_t seed, Kind kind)
{
    // Made once, outside the loop, so that another try goes on with later numbers instead of
    // repeating the same table. The result still depends on the seed and the kind alone.
    Random random(seed);
    // Again with the next numbers, in the rare case that the rows fell sorted.
    for (int tries = 0; tries < 100; ++tries) {
        // New for each try, as the one before has spent its nodes.
        Maker m(random);
        Table t;
        switch (kind) {
        case Kind::readings_differ: {
            int directed = 6 + random.below(4);
            // One or two rows shorter than the directed path, and never under 4. Its one row laid
            // backwards closes it to the directed reading: with 8 and 6, the answers are 8
            // directed and 6 undirected.
            int undirected = directed - 1 - random.below(2);
            m.path(start, target, directed);
            m.path(start, target, undirected, random.below(undirected));
            t = m.finish(6 + random.below(3));
            break;
        }
        case Kind::paths_tie: {
            int length = 5 + random.below(4);
            m.path(start, target, length);
            m.path(start, target, length);
            // Two rows longer than the tied paths, so it is shortest under neither reading, and
            // its backward row closes it to the directed one.
            m.path(start, target, length + 2, random.below(length + 2));
            t = m.finish(6 + random.below(3));
            break;
        }
        case Kind::short_path:
            // A single row {target, start}: the undirected reading has length 1, while the
            // directed one cannot use it and needs the path of 2 or 3 rows laid next.
            m.path(start, target, 1, 0);
            m.path(start, target, 2 + random.below(2));
            t = m.finish(6 + random.below(3));
            break;
        case Kind::ends_counted:
            t = ends_counted(m, random);
            break;
        }
        // The finished table is measured against every rule, not only the one on sorting, before
        // it is returned.
        if (rules_broken(t).empty())
            return t;
    }
    throw std::logic_error("no table made to the rules from seed " + std::to_string(seed));
}

std::vector<MadeTable> make_tables(std::uint64_t seed)
{
    std::vector<MadeTable> made;
    for (Kind kind : kinds) {
        Table table = make_table(seed, kind);
        const Lengths shortest = shortest_lengths(table);
        made.push_back({kind, std::move(table), shortest});
    }
    return made;
}

std::uint64_t fresh_seed()
{
    unsigned char drawn[8];
    // getrandom() may give fewer bytes than asked for, so the loop goes on behind those already
    // there. A call interrupted by a signal is repeated; any other failure throws, so no seed is
    // made from a half-filled buffer.
    for (std::size_t got = 0; got < sizeof drawn;) {
        ssize_t n = ::getrandom(drawn + got, sizeof drawn - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "cannot draw a seed");
        got += static_cast<std::size_t>(n);
    }
    // The first byte ends up highest: bytes 1 and 2 alone would give 1 * 256 + 2 = 258. The shift
    // binds tighter than the `|`.
    return std::accumulate(
        std::begin(drawn), std::end(drawn), std::uint64_t{0},
        [](std::uint64_t seed, unsigned char byte) { return seed << 8U | byte; });
}

} // namespace answer_check
