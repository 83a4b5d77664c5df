// SPDX-License-Identifier: MIT
// The reports, in process: JSON lines that a strict parser takes, strict
// UTF-8 whatever a program wrote, nothing a program wrote reaching a
// terminal unescaped, and the same tests for every result.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report.h"
#include "tables.h"
#include "verdict.h"

namespace {

using namespace answer_check;

// A decoder of our own, by code point rather than by lead byte: each byte
// that does not start a well-formed sequence is U+FFFD.
// The code point of the sequence `n` bytes long at `i`, or U+FFFD.
char32_t code_point(const std::string& s, std::size_t i, std::size_t n)
{
    // Bytes go through unsigned char because plain char may be signed, and a byte such as 0xc3
    // would then sign-extend in the masks and shifts below.
    auto byte = [&s](std::size_t k) {
        return static_cast<unsigned char>(s[k]);
    };
    // A length of 0 is how `decode` marks a byte that cannot start a sequence. The second test
    // catches a sequence cut off by the end of the string, before any byte past it is read.
    if (n == 0 || i + n > s.size())
        return U'\ufffd';
    // Indexed by length: the bits of the lead byte that belong to the code point. For 0xc3, n is 2
    // and 0xc3 & 0x1f leaves 3; the continuation 0xa9 then gives (3 << 6) | 0x29 = 0xe9.
    const unsigned lead_bits[] = {0, 0x7f, 0x1f, 0xf, 0x7};
    char32_t cp = byte(i) & lead_bits[n];
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0U) != 0x80)
            return U'\ufffd';
        cp = (cp << 6U) | (byte(i + k) & 0x3fU);
    }
    // The smallest code point that needs n bytes, which is what refuses overlong forms: c0 af
    // comes out as 0x2f, below the 0x80 that two bytes must reach.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Length and continuation bits alone would let through surrogates and values past the end of
    // Unicode: f4 90 80 80 comes out as 0x110000 and is refused here.
    bool good = cp >= least[n] && !(cp >= 0xd800 && cp <= 0xdfff) && cp <= 0x10ffff;
    return good ? cp : U'\ufffd';
}

std::u32string decode(const std::string& s)
{
    std::u32string text;
    for (std::size_t i = 0; i < s.size();) {
        unsigned c = static_cast<unsigned char>(s[i]);
        // The length the lead byte claims, from its top bits. Continuation bytes and 0xf8 upwards
        // get 0. 0xf5 still gets 4 and is refused later, by the range check in `code_point`.
        std::size_t n = c < 0x80 ? 1 : c >> 5U == 6 ? 2 : c >> 4U == 14 ? 3 : c >> 3U == 30 ? 4 : 0;
        char32_t cp = code_point(s, i, n);
        // U+FFFD from `code_point` can mean a refusal or a real U+FFFD in the text. Only the raw
        // bytes tell them apart, and the step below depends on it.
        bool good = cp != U'\ufffd' || s.compare(i, 3, "\xef\xbf\xbd") == 0; // U+FFFD itself
        text += cp;
        // After a refusal only one byte is passed, so the bytes behind it are judged afresh: e2 82
        // 7a gives U+FFFD, U+FFFD and then z.
        i += good ? n : 1;
    }
    return text;
}

// The inverse of `decode` for a single code point. It does not check its argument, so callers must
// pass neither a surrogate nor anything above 0x10ffff. 0xe9 becomes c3 a9.
std::string utf8(char32_t cp)
{
    std::string s;
    auto put = [&s](unsigned v) {
        s += static_cast<char>(v);
    };
    if (cp < 0x80)
        put(cp);
    else if (cp < 0x800)
        put(0xc0 | (cp >> 6U)), put(0x80 | (cp & 0x3fU));
    else if (cp < 0x10000)
        put(0xe0 | (cp >> 12U)), put(0x80 | ((cp >> 6U) & 0x3fU)), put(0x80 | (cp & 0x3fU));
    else
        put(0xf0 | (cp >> 18U)), put(0x80 | ((cp >> 12U) & 0x3fU)),
            put(0x80 | ((cp >> 6U) & 0x3fU)), put(0x80 | (cp & 0x3fU));
    return s;
}

// Well-formed where nothing was replaced: it encodes back to itself.
bool well_formed(const std::string& s)
{
    // A refused byte comes back as the three bytes ef bf bd, so the comparison fails, while a
    // U+FFFD that was really in the text encodes to the same bytes and passes.
    std::string again;
    for (char32_t cp : decode(s))
        again += utf8(cp);
    return again == s;
}

// A small strict JSON parser: throws on anything RFC 8259 refuses.
struct Value {
    // A boolean keeps only its type: whether it was true or false is not recorded.
    enum Type { null, boolean, number, string, array, object } type = null;
    std::string text; // a string's value, a number's digits
    std::vector<Value> items;
    // Kept in the order they were read, with repeated keys left in; `field` finds the first of
    // them.
    std::vector<std::pair<std::string, Value>> fields;
};

// The reference points into `v`, so `v` must outlive its use. A temporary from `parsed` will do
// only within one full expression. A missing key throws rather than giving an empty value that a
// test could mistake for a real one.
const Value& field(const Value& v, const std::string& key)
{
    for (const auto& [k, value] : v.fields)
        if (k == key)
            return value;
    throw std::runtime_error("no field " + key);
}

// Recursive descent in a single pass. `i_` is the next unread byte; each method starts there and
// leaves it just past what it took, and any error throws through `fail`. White space between
// tokens is not skipped, so a line that has some is refused.
class Parser {
public:
    explicit Parser(std::string text) : s_(std::move(text)) {}
    Value document()
    {
        // A complete value is not enough: `value` stops where its value ends, so anything left
        // over has to be refused here.
        Value v = value();
        if (i_ != s_.size())
            fail("text after the value");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& why) const
    {
        throw std::runtime_error(why + " at byte " + std::to_string(i_));
    }
    // The end of the text reads as '\0', which matches no token, so callers can compare without a
    // bounds check of their own.
    [[nodiscard]] char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void expect(char c)
    {
        if (peek() != c)
            fail(std::string("expected ") + c);
        ++i_;
    }
    // Moves `i_` only on a match, which lets `value` try one word after another from the same
    // place.
    bool word(const char* w)
    {
        if (s_.compare(i_, std::strlen(w), w) != 0)
            return false;
        i_ += std::strlen(w);
        return true;
    }
    // NOLINTNEXTLINE(misc-no-recursion): JSON nests
    Value value()
    {
        Value v;
        char c = peek();
        // Arrays and objects share one loop and differ in their closing byte and in what `member`
        // reads. If the text ends early, `peek` gives '\0' and `member` throws, so the loop cannot
        // run on.
        if (c == '{' || c == '[') {
            v.type = c == '{' ? Value::object : Value::array;
            ++i_;
            while (peek() != (c == '{' ? '}' : ']'))
                member(v);
            ++i_;
        } else if (c == '"') {
            v.type = Value::string;
            v.text = string();
        } else if (word("true") || word("false")) {
            // Tried before numbers because `number` is the last resort: whatever is no other kind
            // of value ends there and fails as "not a value".
            v.type = Value::boolean;
        } else if (!word("null")) {
            v.type = Value::number;
            v.text = number();
        }
        return v;
    }
    // NOLINTNEXTLINE(misc-no-recursion): JSON nests
    void member(Value& v)
    {
        // A comma is required before each member but the first. In [1,] the comma is taken and
        // then `value` meets the bracket and fails, so a trailing comma is refused.
        if (!v.fields.empty() || !v.items.empty())
            expect(',');
        if (v.type == Value::array) {
            v.items.push_back(value());
            return;
        }
        std::string key = string();
        expect(':');
        v.fields.emplace_back(key, value());
    }
    std::string number()
    {
        std::size_t from = i_;
        if (peek() == '-')
            ++i_;
        // A leading zero stands alone. In 01 the number ends after the 0, and the caller then
        // fails on the 1 that is left.
        if (peek() == '0')
            ++i_;
        else if (!digits())
            fail("not a value");
        // The comma operator steps over the point before `digits` runs, and && keeps both from
        // happening when there is no point.
        if (peek() == '.' && (++i_, !digits()))
            fail("no digits after the point");
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-')
                ++i_;
            if (!digits())
                fail("no exponent");
        }
        // The digits are returned as written, not converted, so tests compare the spelling: "1.5"
        // and "1.50" would differ.
        return s_.substr(from, i_ - from);
    }
    bool digits()
    {
        std::size_t from = i_;
        while (peek() >= '0' && peek() <= '9')
            ++i_;
        return i_ > from;
    }
    unsigned hex4()
    {
        // Checked up front because the loop reads `s_` directly, without the guard that `peek`
        // gives.
        if (i_ + 4 > s_.size())
            fail("short \\u");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                fail("not hex");
            v = v * 16 + static_cast<unsigned>(d);
        }
        return v;
    }
    std::string string()
    {
        expect('"');
        std::string raw; // unescaped bytes as they stand, to check as UTF-8
        std::string out;
        for (;;) {
            if (i_ >= s_.size())
                fail("unterminated string");
            char c = s_[i_++];
            if (c == '"')
                break;
            // JSON allows bytes below 0x20 in a string only as escapes. The cast matters where
            // char is signed: without it, every byte from 0x80 up would be refused too.
            if (static_cast<unsigned char>(c) < 0x20)
                fail("a raw control byte");
            if (c != '\\') {
                raw += c;
                out += c;
                continue;
            }
            // With a backslash as the last byte this reads the string's terminating '\0', which is
            // neither a simple escape nor 'u', so it fails as a bad escape.
            char e = s_[i_++];
            const std::map<char, char> simple = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                 {'b', '\b'}, {'f', '\f'},  {'n', '\n'},
                                                 {'r', '\r'}, {'t', '\t'}};
            if (simple.count(e) != 0) {
                out += simple.at(e);
                continue;
            }
            if (e != 'u')
                fail("a bad escape");
            char32_t cp = hex4();
            if (cp >= 0xd800 && cp <= 0xdbff) {
                expect('\\');
                expect('u');
                unsigned low = hex4();
                if (low < 0xdc00 || low > 0xdfff)
                    fail("a lone surrogate");
                cp = 0x10000 + ((cp - 0xd800) << 10U) + (low - 0xdc00);
            } else if (cp >= 0xdc00 && cp <= 0xdfff)
                fail("a lone surrogate");
            out += utf8(cp);
        }
        if (!well_formed(raw))
            fail("ill-formed UTF-8");
        return out;
    }

    std::string s_;
    std::size_t i_ = 0;
};

// Checks the framing of the line, then parses it without its newline. The EXPECTs record a failure
// and go on, while a syntax error is thrown to the caller.
Value parsed(const std::string& line)
{
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n') << "a JSON line ends in a newline";
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    return Parser(line.substr(0, line.size() - 1)).document();
}

Context context(std::uint64_t seed)
{
    Context c;
    // `expect_fields` looks for this same version in the line, so the two must change together.
    c.checker = "2.0.0";
    c.seed = seed;
    return c;
}

// Must stay above `sequences`, which uses it in its initializers: objects in one source file are
// initialized in the order they are defined.
const std::string ff = "\xef\xbf\xbd"; // U+FFFD

struct Bytes {
    const char* name;
    std::string in;
    std::string out; // as a strict decoder gives it
};

// The valid rows sit at the edges of the ranges, such as U+D7FF and U+E000 on either side of the
// surrogates. In the others each refused byte counts for one U+FFFD, so the overlong e0 80 af
// expects three.
const Bytes sequences[] = {
    {"ascii", "abc", "abc"},
    {"two_bytes", "\xc3\xa9", "\xc3\xa9"},
    {"three_bytes", "\xe2\x82\xac", "\xe2\x82\xac"},
    {"four_bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"last_before_surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
    {"first_after_surrogates", "\xee\x80\x80", "\xee\x80\x80"},
    {"highest", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"overlong_two", "\xc0\xaf", ff + ff},
    {"overlong_two_c1", "\xc1\xbf", ff + ff},
    {"overlong_three", "\xe0\x80\xaf", ff + ff + ff},
    {"overlong_four", "\xf0\x80\x80\xaf", ff + ff + ff + ff},
    {"surrogate_first", "\xed\xa0\x80", ff + ff + ff},
    {"surrogate_last", "\xed\xbf\xbf", ff + ff + ff},
    {"above_10ffff", "\xf4\x90\x80\x80", ff + ff + ff + ff},
    {"lead_f5", "\xf5\x80\x80\x80", ff + ff + ff + ff},
    {"fe_ff", "\xfe\xff", ff + ff},
    {"truncated_three", "\xe2\x82", ff + ff},
    {"truncated_at_end", "a\xf0\x9f\x98", "a" + ff + ff + ff},
    {"truncated_before_ascii", "\xe2\x82z", ff + ff + "z"},
    {"stray_continuation", "a\x80z", "a" + ff + "z"},
};

// Each sequence through a JSON line, in the program's name, its message and
// a test's output, as a strict decoder reads it back.
// What `out` decodes to, read a character at a time.
std::u32string characters(const std::string& out)
{
    std::u32string want;
    for (std::size_t i = 0; i < out.size();) {
        // Decoding afresh from each character makes this independent of how far `decode` steps.
        // The position moves by the length of the character re-encoded, which is right only if
        // `out` is itself well-formed, as the table's expected strings must be.
        std::u32string d = decode(out.substr(i));
        want += d.front();
        i += utf8(d.front()).size();
    }
    return want;
}

void expect_strict(const Bytes& b)
{
    // The table is checked against `decode` before the report is. ASSERT returns from this
    // function only, so the sequences after this one are still tried.
    ASSERT_EQ(decode(b.in), characters(b.out)) << b.name << ": the test's own decoder disagrees";
    // The same bytes go in as program, message and output, as each of these reaches the JSON line
    // as a field of its own.
    Result r = could_not_check(b.in, b.in, b.in);
    std::string line = json_line(r, context(1));
    EXPECT_TRUE(well_formed(line)) << b.name;
    // Caught here so that a line the parser refuses is reported with the name of its sequence and
    // does not end the loop over the others.
    try {
        Value v = parsed(line);
        for (const char* name : {"program", "message", "output"})
            EXPECT_EQ(field(v, name).text, b.out) << b.name << ": " << name;
    } catch (const std::exception& e) {
        ADD_FAILURE() << b.name << ": " << e.what() << "\n" << line;
    }
    EXPECT_EQ(printable(b.in), b.out) << b.name << ": on a terminal";
}

TEST(Report, JsonIsStrictUtf8)
{
    for (const Bytes& b : sequences)
        expect_strict(b);
}

struct Escape {
    const char* name;
    std::string in;
    std::string shown;
};

const Escape escapes[] = {
    {"newline", "a\nb", "a\\nb"},
    {"carriage_return", "a\rb", "a\\rb"},
    {"tab", "a\tb", "a\\tb"},
    {"escape", "\x1b[2J", "\\x1b[2J"},
    {"nul", std::string("a\0b", 3), "a\\x00b"},
    {"delete", "\x7f", "\\x7f"},
    {"c1_csi",
     "\xc2\x9b"
     "31m",
     "\\u009b31m"},
    {"no_break_space_kept", "\xc2\xa0", "\xc2\xa0"},
    {"left_to_right_embedding", "\xe2\x80\xaa", "\\u202a"},
    {"right_to_left_override",
     "a\xe2\x80\xae"
     "b",
     "a\\u202eb"},
    {"left_to_right_isolate", "\xe2\x81\xa6", "\\u2066"},
    {"pop_directional_isolate", "\xe2\x81\xa9", "\\u2069"},
    {"narrow_no_break_space_kept", "\xe2\x80\xaf", "\xe2\x80\xaf"},
    {"word_joiner_kept", "\xe2\x81\xa0", "\xe2\x81\xa0"},
};

TEST(Report, PrintableEscapesControls)
{
    for (const Escape& e : escapes)
        EXPECT_EQ(printable(e.in), e.shown) << e.name;
}

struct Cut {
    const char* name;
    std::string in;
    std::size_t width;
    std::string shown;
};

// In "first defined here" the ninth byte falls within a word, so the cut goes back to the space
// after "first". In "ab cdefghijkl" the only space is in the first half, and the cut stays at ten.
// In the last row width 3 falls inside the second two-byte character, which is kept whole.
const Cut cuts[] = {
    {"short_enough", "xxxxx", 5, "xxxxx"},
    {"no_space_where_it_stands", std::string(20, 'x'), 5, "xxxxx..."},
    {"after_a_word", "first defined here", 9, "first..."},
    {"after_the_last_word_that_fits", "a bb ccc dddd", 10, "a bb ccc..."},
    {"a_space_in_the_first_half_only", "ab cdefghijkl", 10, "ab cdefghi..."},
    {"spaces_before_the_cut_dropped", "abcde   fghij", 10, "abcde..."},
    {"never_within_a_character", "\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9..."},
};

TEST(Report, PrintableCutsAtAWord)
{
    for (const Cut& c : cuts)
        EXPECT_EQ(printable(c.in, c.width), c.shown) << c.name;
}

// The verdict's line is said whole, however long; a program's line is cut
// after a word.
TEST(Report, HeadlinesWholeOutputCutAfterAWord)
{
    std::string headline = "the build failed:";
    while (headline.size() < 3000)
        headline += " multiple definition of `main'";
    // The same text is passed as message and as output, so one report shows both treatments: the
    // message whole, the quoted output cut.
    const std::string said = text_report(could_not_check("x", headline, headline), false);
    EXPECT_EQ(said.substr(0, said.find('\n')), "error: " + headline);
    // The quoted output starts after the first "| ". The headline holds no such pair, so the
    // search cannot stop inside it.
    const std::string quoted = said.substr(said.find("| ") + 2);
    // `quoted` starts where the headline does, so this one offset serves in both strings: what
    // comes before it must be equal, and the headline's byte there must be the space after a whole
    // word.
    const std::size_t cut = quoted.rfind("...\n");
    ASSERT_NE(cut, std::string::npos) << quoted;
    EXPECT_EQ(headline.compare(0, cut, quoted, 0, cut), 0) << quoted;
    EXPECT_EQ(headline[cut], ' ') << "cut within a word: " << quoted;
}

// A line a program or its name could inject: every byte of the text report
// a printable one, each line one the report made.
const std::string hostile = "evil\n\x1b[2J\rpass\x07\x9b";

const std::string announcement =
    "Shortest Path - Build a Graph and Find the shortest path between node 0 and 444\n";

// A shortest path, breadth first, as an answer line.
std::string answer(const Table& table, Reading reading)
{
    // Each node reached, with the node it was reached from. `start` is its own parent, which marks
    // it as seen from the outset.
    std::map<int, int> parent{{start, start}};
    std::vector<int> queue{start};
    // By index, because the queue grows while it is read and iterators would not survive that.
    for (std::size_t head = 0; head < queue.size(); ++head)
        for (const Edge& e : table)
            for (int side = 0; side < (reading == Reading::undirected ? 2 : 1); ++side) {
                int from = e[static_cast<std::size_t>(side)];
                int to = e[static_cast<std::size_t>(1 - side)];
                // emplace refuses a node already in the map, so each keeps its first parent, which
                // in breadth-first order lies on a shortest path.
                if (from == queue[head] && parent.emplace(to, from).second)
                    queue.push_back(to);
            }
    std::string p = std::to_string(target);
    // The path is walked back from `target`, each parent put in front: with 9 reached from 5, "9"
    // becomes "5 9". If `target` was never reached, `at` throws.
    for (int n = target; n != start; n = parent.at(n))
        p.insert(0, " ").insert(0, std::to_string(parent.at(n)));
    return std::string(name(reading)) + ": " + p + "\n";
}

Ran right_run(const Table& table)
{
    Ran ran;
    ran.out = announcement + answer(table, Reading::undirected) + answer(table, Reading::directed);
    return ran;
}

// A right program's evidence, or one that wrote `hostile` to both streams.
Evidence graded(std::uint64_t seed, bool right)
{
    Evidence e;
    e.program = "./a.out";
    e.seed = seed;
    e.own = exercise_table();
    e.own_run = right_run(e.own);
    if (right) {
        // One run for each kind of table, every one answered from its own table, so that the whole
        // grading passes.
        for (Kind k : kinds) {
            Table t = make_table(seed, k);
            e.others.push_back({k, t, right_run(t), ""});
        }
        return e;
    }
    // The right answers are overwritten, so neither reading is given, and `others` stays empty
    // because no further table is run.
    e.own_run->out = announcement + hostile + "\n";
    e.own_run->err = hostile;
    // Exit code 1 as wait() reports it on Linux, with the code in the second byte.
    e.own_run->status = 1 << 8;
    return e;
}

// Those of `lines` that are not a line of `text`, each on a line of its own.
std::string missing_lines(const std::string& text, const std::vector<std::string>& lines)
{
    std::string lacking;
    // The newline put before the text lets its first line match like the rest, and the one after
    // each expected line rules out a match on only part of a line. An empty result means that all
    // were found.
    for (const std::string& line : lines)
        if (("\n" + text).find("\n" + line + "\n") == std::string::npos)
            lacking += "expected the line: " + line + "\n";
    return lacking;
}

TEST(Report, TextEscapesNamesAndOutput)
{
    Evidence e = graded(1, false);
    e.program = hostile;
    Result r = grade(e);
    std::string text = text_report(r, true);
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are let through here, as parts of longer characters; the check for
        // well-formed UTF-8 after the loop covers them.
        EXPECT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7f)) << "byte " << int(u) << " in\n" << text;
    }
    EXPECT_TRUE(well_formed(text)) << text;
    // A name has to stay on one line, so its newline is shown as \n. In output, as in the next
    // check, the newline really starts a new line. The lone 0x9b is not UTF-8 and becomes U+FFFD.
    EXPECT_EQ(text.substr(0, text.find('\n')), "== evil\\n\\x1b[2J\\rpass\\x07" + ff);
    EXPECT_NE(text.find("| \\x1b[2J\\rpass\\x07" + ff), std::string::npos) << text;
    Result error = could_not_check(hostile, "cannot build: " + hostile, hostile);
    std::string said = text_report(error, true);
    // The message breaks at its newline and goes on under a nine-space indent, so the injected
    // text cannot start at the margin and pass for a line of the report.
    EXPECT_EQ(said, "== evil\\n\\x1b[2J\\rpass\\x07" + ff + "\nerror: cannot build: evil\n" +
                        std::string(9, ' ') + "\\x1b[2J\\rpass\\x07" + ff + "\n" +
                        std::string(9, ' ') + "| evil\n" + std::string(9, ' ') +
                        "| \\x1b[2J\\rpass\\x07" + ff + "\n");
}

std::vector<std::string> names_in(const std::string& line)
{
    std::vector<std::string> names;
    // Held in a variable because `tests` refers into it.
    const Value v = parsed(line);
    const std::vector<Value>& tests = field(v, "tests").items;
    std::transform(tests.begin(), tests.end(), std::back_inserter(names),
                   [](const Value& t) { return field(t, "name").text; });
    return names;
}

// Those of `names` that `v` has not, or not of `type`.
std::string mistyped(const Value& v, const std::vector<const char*>& names, Value::Type type)
{
    std::string wrong;
    for (const char* name : names)
        if (std::none_of(v.fields.begin(), v.fields.end(),
                         [&](const auto& f) { return f.first == name && f.second.type == type; }))
            wrong += std::string(" ") + name;
    return wrong;
}

// Every field there, of the type documented.
void expect_fields(const std::string& line)
{
    SCOPED_TRACE(line);
    Value v = parsed(line);
    EXPECT_EQ(field(v, "version").text, "2");
    EXPECT_EQ(field(v, "checker").text, "2.0.0");
    // Gathered into one string so that a single failure names every field at fault.
    std::string wrong =
        mistyped(field(v, "limits"),
                 {"seconds", "cpu_seconds", "memory_bytes", "file_size_bytes", "open_files",
                  "processes", "tmp_bytes", "stdout_bytes", "stderr_bytes"},
                 Value::number) +
        mistyped(v, {"version", "seed", "build_seconds"}, Value::number) +
        mistyped(v, {"sandbox", "tests", "notes"}, Value::array) +
        mistyped(v, {"readings"}, Value::object) +
        mistyped(field(v, "readings"), {"undirected", "directed"}, Value::string) +
        mistyped(v, {"checker", "program", "status", "message", "output"}, Value::string);
    for (const Value& t : field(v, "tests").items)
        wrong += mistyped(t, {"name", "status", "message", "output"}, Value::string) +
                 mistyped(t, {"seconds"}, Value::number);
    EXPECT_EQ(wrong, "") << "fields missing or of another type";
}

// The test names that hold a digit, such as a seed's.
std::string with_digits()
{
    std::string names;
    for (const std::string& name : test_names())
        if (name.find_first_of("0123456789") != std::string::npos)
            names += name + "; ";
    return names;
}

// Two seeds, a pass and a fail: the same tests, in the same order, named
// without a seed.
TEST(Report, EveryGradedLineHasTheSameTests)
{
    std::vector<std::string> lines;
    std::string statuses;
    for (std::uint64_t seed : {1U, 2U})
        for (bool right : {true, false}) {
            lines.push_back(json_line(grade(graded(seed, right)), context(seed)));
            statuses += field(parsed(lines.back()), "status").text + " ";
        }
    // The order follows the loops: for each seed the right program, then the wrong one.
    EXPECT_EQ(statuses, "pass fail pass fail ");
    for (const std::string& line : lines)
        EXPECT_EQ(names_in(line), test_names()) << line;
    EXPECT_EQ(with_digits(), "");
}

TEST(Report, EveryFieldOfItsType)
{
    for (std::uint64_t seed : {1U, 2U})
        for (bool right : {true, false})
            expect_fields(json_line(grade(graded(seed, right)), context(seed)));
    std::string error = json_line(could_not_check("x", "why"), context(1));
    expect_fields(error);
    EXPECT_EQ(field(parsed(error), "status").text, "error");
    // With no tests in it, the loop in `expect_fields` had nothing to check for this line, so the
    // empty array is checked here.
    EXPECT_TRUE(field(parsed(error), "tests").items.empty());
    EXPECT_EQ(field(parsed(json_line(could_not_check("x", "why"), context(2))), "seed").text, "2");
}

// The explanations the text gives are in the JSON line too.
TEST(Report, JsonCarriesTheTextsExplanations)
{
    Result r = grade(graded(3, false));
    Value v = parsed(json_line(r, context(3)));
    // Both sides are decoded because the result may still hold the program's raw bytes, where the
    // JSON line has U+FFFD for each ill-formed one; decoding brings them to the same text.
    EXPECT_EQ(decode(field(v, "message").text), decode(r.message));
    for (std::size_t i = 0; i < r.tests.size(); ++i) {
        EXPECT_EQ(decode(field(field(v, "tests").items[i], "message").text),
                  decode(r.tests[i].message));
        EXPECT_EQ(decode(field(field(v, "tests").items[i], "output").text),
                  decode(r.tests[i].output));
    }
    // ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(r.notes.empty());
    EXPECT_EQ(field(v, "notes").items.back().text, r.notes.back());
}

TEST(Report, NonFiniteSecondsStayJson)
{
    Result r = grade(graded(1, true));
    // JSON has no infinity or NaN, and the parser refuses inf and nan as "not a value". One is put
    // in a test and one in the limits, since both are written as numbers.
    r.tests[0].seconds = std::numeric_limits<double>::infinity();
    Context c = context(1);
    c.limits.seconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NO_THROW(parsed(json_line(r, c)));
}

} // namespace

namespace {

// Tests skipped for one reason are told in one line that names what they are.
TEST(Report, SkippedTestsToldOnceByWhatTheyAre)
{
    const std::string text = text_report(grade(graded(1, false)), false);
    EXPECT_EQ(missing_lines(text, {"skipped  own table: undirected and directed: not given",
                                   "skipped  the 4 other tables: not counted: the program failed "
                                   "on its own table first"}),
              "")
        << text;
    Evidence e = graded(1, true);
    // Every run now answers the directed reading only, so the undirected one should be reported as
    // not given once, for the own table, and not again for each of the others.
    for (Evidence::Other& o : e.others)
        o.ran.value().out = announcement + answer(o.table, Reading::directed);
    e.own_run->out = announcement + answer(e.own, Reading::directed);
    const std::string directed_only = text_report(grade(e), false);
    EXPECT_EQ(missing_lines(directed_only, {"skipped  own table: undirected: not given"}), "")
        << directed_only;
    EXPECT_EQ(directed_only.find("paths tie: undirected"), std::string::npos)
        << "not given, said again of another table:\n"
        << directed_only;
}

TEST(Report, SummaryCountsAndARowEach)
{
    Result right = grade(graded(1, true));
    right.program = "alice/";
    Result wrong = grade(graded(1, false));
    // Split because the b after \xb6 is a hex digit and would be read as part of the escape.
    wrong.program = "b\xc3\xb6"
                    "b/";
    const Result error = could_not_check(
        "carol/", "cannot build carol/: the build failed (exit status 1): main.cpp:(.text+0x0): "
                  "multiple definition of `main'; first defined here");
    EXPECT_EQ(summary({wrong}), "\nsummary: 0 pass, 1 fail, 0 error\n");
    // Columns line up by character, not by byte: "b\xc3\xb6b/" is five bytes but four characters,
    // and gets four spaces where "alice/" gets two. In the last row the message loses the
    // program's name, which already starts the row, and is cut after a word.
    EXPECT_EQ(
        summary({right, wrong, error}),
        "\n"
        "summary: 1 pass, 1 fail, 1 error\n"
        "               undirected  directed    first failure\n"
        "alice/  pass   pass        pass\n"
        "b\xc3\xb6"
        "b/    fail   not given   not given   own table: the run\n"
        "carol/  error  error       error       cannot build: the build failed (exit status 1): "
        "main.cpp:(.text+0x0): multiple definition of...\n");
}

// Each test a testcase, with its failure, error or skip; markup and what
// XML 1.0 cannot carry escaped. (check_test.cpp has a parser read it.)
TEST(Report, JunitEscapesWhatXmlCannotCarry)
{
    Result wrong = grade(graded(1, false));
    // Holds the five characters XML reserves, a control, a byte that is not UTF-8, U+FFFE, which
    // XML 1.0 does not allow, and a bidirectional control.
    wrong.program = "a&b<c>\"d'e\x1b\xff\xef\xbf\xbe\xe2\x80\xae";
    const std::string x =
        junit_xml({grade(graded(1, true)), wrong, could_not_check("x", "why")}, context(1));
    EXPECT_NE(x.find("<testsuite name=\"a&amp;b&lt;c&gt;&quot;d&apos;e\\x1b" + ff +
                     "\\ufffe\\u202e\" tests=\"16\" failures=\"1\" errors=\"0\" skipped=\"14\""),
              std::string::npos)
        << x;
    EXPECT_NE(x.find("<testsuite name=\"x\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\""),
              std::string::npos)
        << x;
    EXPECT_NE(x.find("<testcase name=\"can be checked\" classname=\"x\" time=\"0.000\"><error "
                     "message=\"why\">why</error></testcase>"),
              std::string::npos)
        << x;
    // The totals are sums over the suites: 16 tests for each graded program and 1 for the one that
    // could not be checked make 33.
    EXPECT_NE(x.find("<testsuites name=\"shortest-path-check\" tests=\"33\" failures=\"1\" "
                     "errors=\"1\">"),
              std::string::npos)
        << x;
    EXPECT_TRUE(well_formed(x));
    for (char c : x)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

struct Named {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> files;
};

// `files` runs parallel to `arguments`. Names take on leading folders only where the last
// component is shared, and a number settles what is still equal: /a/b and /x/b become a-b and x-b,
// but /p/a-b already has a-b, so the second is a-b-2. The 200 bytes do not include ".txt".
const Named named[] = {
    {"the_last_component", {"/class/alice/", "/class/bob"}, {"alice.txt", "bob.txt"}},
    {"as_many_as_tell_them_apart",
     {"/one/class/alice", "/two/class/alice", "/bob"},
     {"one-class-alice.txt", "two-class-alice.txt", "bob.txt"}},
    {"the_folder_a_dot_names", {"/class/alice/."}, {"alice.txt"}},
    {"the_same_twice", {"/x/alice", "/x/alice"}, {"x-alice.txt", "x-alice-2.txt"}},
    {"joined_as_another_is_named", {"/p/a-b", "/a/b", "/x/b"}, {"a-b.txt", "a-b-2.txt", "x-b.txt"}},
    {"no_hidden_file_nor_control",
     {"/c/.hidden",
      "/c/a\x1b"
      "b",
      "/c/\xff"},
     {"_hidden.txt", "a_b.txt", "_.txt"}},
    {"unicode_kept", {"/c/zo\xc3\xab", "/c/a b"}, {"zo\xc3\xab.txt", "a b.txt"}},
    {"no_component", {"/"}, {"argument.txt"}},
    {"cut_to_200_bytes", {"/" + std::string(300, 'x')}, {std::string(200, 'x') + ".txt"}},
};

TEST(Report, FeedbackNamesUniqueAndSafe)
{
    for (const Named& n : named)
        EXPECT_EQ(feedback_names(n.arguments), n.files) << n.name;
}

TEST(Report, JsonReadingsAndBuildSeconds)
{
    Result r = grade(graded(1, true));
    // 1.5 has an exact binary form, so its text in the line can be compared exactly.
    r.build_seconds = 1.5;
    const Value v = parsed(json_line(r, context(1)));
    EXPECT_EQ(field(field(v, "readings"), "undirected").text, "pass");
    EXPECT_EQ(field(field(v, "readings"), "directed").text, "pass");
    EXPECT_EQ(field(v, "build_seconds").text, "1.5");
    const Value error = parsed(json_line(could_not_check("x", "why"), context(1)));
    EXPECT_EQ(field(field(error, "readings"), "undirected").text, "error");
    EXPECT_EQ(field(error, "build_seconds").text, "0");
    const Value wrong = parsed(json_line(grade(graded(1, false)), context(1)));
    EXPECT_EQ(field(field(wrong, "readings"), "directed").text, "not given");
}

} // namespace

namespace {

// Read back as the same text, but a terminal showing the line raw is not
// turned around by it.
TEST(Report, JsonEscapesBidirectionalControls)
{
    const std::string rlo = "\xe2\x80\xae";
    const std::string line = json_line(could_not_check("a" + rlo + "b", "why"), context(1));
    EXPECT_EQ(line.find(rlo), std::string::npos) << line;
    // A raw literal, so this looks for the backslash and the letters of the escape, not for the
    // character itself.
    EXPECT_NE(line.find(R"("program":"a\u202eb")"), std::string::npos) << line;
    EXPECT_EQ(field(parsed(line), "program").text, "a" + rlo + "b");
}

} // namespace
