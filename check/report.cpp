// SPDX-License-Identifier: MIT
#include "report.h"
#include "util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace answer_check {

namespace {

// Turns a finished result into a terminal report or one line of JSON, and a sandbox's protections
// into lines for a person. Both ways of escaping rest on utf8_at, which measures one sequence at a
// time: json escapes for JSON strings, printable for a terminal. The text reports are built from
// printable, partly through indented and quoted, which split text into lines first; json_line puts
// its strings through json. The functions share only constants, so they may be called in any
// order.
constexpr int format_version = 2;
constexpr std::size_t line_width = 150;    // of a line of a program's output shown
const char replacement[] = "\xef\xbf\xbd"; // U+FFFD

// The length of the well-formed UTF-8 sequence at `i`, or 0 where there is
// none: no overlong form, no surrogate, nothing above U+10FFFF.
std::size_t utf8_at(const std::string& s, std::size_t i)
{
    // Unsigned, because a plain char may be signed and bytes from 0x80 up would then fail the
    // range tests below.
    auto byte = [&s](std::size_t k) {
        return static_cast<unsigned char>(s[k]);
    };
    unsigned c = byte(i);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    // The second byte alone has a range that depends on the first: e0 80 80 is refused since 0x80
    // is below the 0xa0 that e0 asks for.
    unsigned low = 0x80;
    unsigned high = 0xbf; // of the second byte
    // c0 and c1 could only begin overlong forms; they and stray continuation bytes, 80 to bf, end
    // in the last else.
    if (c >= 0xc2 && c <= 0xdf)
        n = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        low = c == 0xe0 ? 0xa0 : low;   // overlong below
        high = c == 0xed ? 0x9f : high; // surrogates above
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        low = c == 0xf0 ? 0x90 : low;   // overlong below
        high = c == 0xf4 ? 0x8f : high; // past U+10FFFF above
    } else
        return 0;
    // The length test must come first: it keeps byte(i + 1) inside the string when a sequence is
    // cut off, as with e2 82 at the end.
    if (i + n > s.size() || byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((byte(i + k) & 0xc0U) != 0x80)
            return 0;
    return n;
}

std::string hex_escape(const char* prefix, unsigned value, int digits)
{
    char text[16];
    (void)std::snprintf(text, sizeof text, "%s%0*x", prefix, digits, value);
    return text;
}

// The code point of the well-formed sequence `n` bytes long at `i`.
unsigned code_point(const std::string& s, std::size_t i, std::size_t n)
{
    const unsigned lead_bits[] = {0, 0x7f, 0x1f, 0xf, 0x7};
    unsigned cp = static_cast<unsigned char>(s[i]) & lead_bits[n];
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6U) | (static_cast<unsigned char>(s[i + k]) & 0x3fU);
    return cp;
}

// What a terminal would act on rather than show: C0 and C1 controls, DEL,
// and the embeddings, overrides and isolates that reorder the text after them.
bool is_control(unsigned cp)
{
    return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// A control as the text report shows it: \n, \t, \r, \x1b, \u009b, \u202e.
std::string control_escape(unsigned cp)
{
    if (cp == '\n')
        return "\\n";
    if (cp == '\t')
        return "\\t";
    if (cp == '\r')
        return "\\r";
    return cp <= 0x7f ? hex_escape("\\x", cp, 2) : hex_escape("\\u", cp, 4);
}

// A JSON string: well-formed UTF-8 as it is, U+FFFD for each byte of what is not.
std::string json(const std::string& s)
{
    std::string j = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_at(s, i);
        auto c = static_cast<unsigned char>(s[i]);
        if (n == 0)
            j += R"(\ufffd)";
        else if (c == '"' || c == '\\')
            j += std::string("\\") + static_cast<char>(c);
        else if (c == '\n')
            j += R"(\n)";
        else if (c == '\t')
            j += R"(\t)";
        else if (c == '\r')
            j += R"(\r)";
        else if (is_control(code_point(s, i, n)))
            j += hex_escape("\\u", code_point(s, i, n), 4);
        else
            j.append(s, i, n);
        i += n == 0 ? 1 : n;
    }
    return j + '"';
}

std::string json_number(double d)
{
    // JSON has no way to write infinity or NaN.
    if (!std::isfinite(d))
        return "null";
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.6g", d);
    return text;
}

std::string json_strings(const std::vector<std::string>& list)
{
    // More than the bracket in j means an element came before; even an empty string adds its two
    // quotes, so the comma is never missed.
    std::string j = "[";
    for (const std::string& s : list)
        j += (j.size() > 1 ? "," : "") + json(s);
    return j + ']';
}

// `head`, then `text`'s lines escaped, the first on its line, the rest
// after `indent`.
std::string indented(const std::string& head, const std::string& text, const std::string& indent)
{
    std::vector<std::string> lines = lines_of(text);
    if (lines.empty())
        return head + '\n';
    std::string shown;
    for (std::size_t i = 0; i < lines.size(); ++i)
        shown += (i == 0 ? head + ": " : indent) + printable(lines[i], std::string::npos) + '\n';
    return shown;
}

// A program's output, each line escaped and cut, after `indent` and a bar.
std::string quoted(const std::string& text, const std::string& indent)
{
    std::string shown;
    for (const std::string& line : lines_of(text))
        shown += indent + "| " + printable(line, line_width) + '\n';
    return shown;
}

const char own_table[] = "own table: ";

bool is_run(const Test& t)
{
    return ends_with(t.name, ": the run");
}

// How many tests from `i` on are one table's, skipped for one reason, or
// several whole tables', one after another: told once.
std::size_t untold(const std::vector<Test>& tests, std::size_t i)
{
    auto same_table = [&tests](std::size_t at) {
        const std::string& first = tests[at].name;
        const std::size_t colon = first.find(": ");
        std::size_t n = 1;
        if (colon == std::string::npos || tests[at].status != Status::skipped)
            return n;
        while (at + n < tests.size() && tests[at + n].status == Status::skipped &&
               tests[at + n].message == tests[at].message &&
               tests[at + n].name.compare(0, colon + 2, first, 0, colon + 2) == 0)
            ++n;
        return n;
    };
    const std::size_t whole = std::size(both_readings) + 1;
    std::size_t n = same_table(i);
    if (!is_run(tests[i]) || n != whole)
        return n;
    while (i + n < tests.size() && is_run(tests[i + n]) &&
           tests[i + n].message == tests[i].message && same_table(i + n) == whole)
        n += whole;
    return n;
}

// The name of `n` tests told at once: the table's where they are all of it,
// the tables' where several are, else each reading named.
std::string told_as(const std::vector<Test>& tests, std::size_t i, std::size_t n)
{
    auto table_of = [&tests](std::size_t at) {
        return tests[at].name.substr(0, tests[at].name.find(": "));
    };
    auto what_of = [&tests](std::size_t at) {
        return tests[at].name.substr(tests[at].name.find(": ") + 2);
    };
    if (n == 1)
        return tests[i].name;
    std::string told = table_of(i);
    if (!is_run(tests[i])) {
        told += ": " + what_of(i);
        for (std::size_t k = 1; k < n; ++k)
            told += (k + 1 == n ? " and " : ", ") + what_of(i + k);
        return told;
    }
    const std::size_t whole = std::size(both_readings) + 1;
    if (n == whole * std::size(kinds) && i + n == tests.size())
        return "the " + std::to_string(std::size(kinds)) + " other tables";
    for (std::size_t k = whole; k < n; k += whole)
        told += (k + whole == n ? " and " : ", ") + table_of(i + k);
    return told;
}

// What goes without saying: another table's passing tests, and its reading
// not given, which the own table's line has said.
bool untold_anyway(const Test& t)
{
    const bool own = t.name.rfind(own_table, 0) == 0;
    if (t.status == Status::pass)
        return !own || t.name == std::string(own_table) + "the run";
    return !own && t.status == Status::skipped && t.message == "not given";
}

// The width of `text` on a terminal, a column a code point.
std::size_t columns(const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0U) != 0x80;
    }));
}

std::string padded(const std::string& text, std::size_t width)
{
    return text + std::string(width > columns(text) ? width - columns(text) : 0, ' ') + "  ";
}

// The first failing test's name, or for an error why, on one line: the
// row names the argument already.
std::string first_failure(const Result& r)
{
    if (r.status == Status::error && r.tests.empty()) {
        const std::vector<std::string> lines = lines_of(r.message);
        std::string why = lines.empty() ? "" : lines.front();
        for (const char* doing : {"cannot build ", "cannot read "})
            if (why.rfind(doing + r.program + ": ", 0) == 0)
                why.replace(0, std::strlen(doing) + r.program.size(),
                            std::string(doing, std::strlen(doing) - 1));
        return printable(why, 100);
    }
    auto first = std::find_if(r.tests.begin(), r.tests.end(), [](const Test& t) {
        return t.status == Status::fail || t.status == Status::error;
    });
    return first == r.tests.end() ? "" : printable(first->name);
}

// The entity or character reference XML needs for `cp`; nullptr where
// none. A newline and a tab stay as they are in text, not in an attribute,
// whose value a parser would turn them into spaces.
const char* xml_reference(unsigned cp, bool text)
{
    switch (cp) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    case '\r':
        return "&#13;";
    case '\n':
        return text ? nullptr : "&#10;";
    case '\t':
        return text ? nullptr : "&#9;";
    default:
        return nullptr;
    }
}

// XML 1.0 text, or an attribute's value: markup escaped, ill-formed UTF-8
// U+FFFD, what XML cannot carry (most controls, U+FFFE, U+FFFF) escaped as
// the text report escapes controls.
std::string xml(const std::string& s, bool text = false)
{
    std::string x;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_at(s, i);
        const unsigned cp = n == 0 ? 0xfffd : code_point(s, i, n);
        const char* reference = xml_reference(cp, text);
        if (reference != nullptr)
            x += reference;
        else if (n == 0)
            x += replacement;
        else if ((is_control(cp) && cp != '\n' && cp != '\t') || cp == 0xfffe || cp == 0xffff)
            x += control_escape(cp);
        else
            x.append(s, i, n);
        i += n == 0 ? 1 : n;
    }
    return x;
}

std::string xml_seconds(double seconds)
{
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.3f", std::isfinite(seconds) ? seconds : 0.0);
    return text;
}

// One test as a testcase: empty where it passed.
std::string testcase(const Test& t, const std::string& suite)
{
    std::string x = "    <testcase name=\"" + xml(t.name) + "\" classname=\"" + xml(suite) +
                    "\" time=\"" + xml_seconds(t.seconds) + "\"";
    const std::vector<std::string> lines = lines_of(t.message);
    const std::string first = xml(lines.empty() ? "" : lines.front());
    const std::string body = xml(t.message + (t.output.empty() ? "" : "\n\n" + t.output), true);
    switch (t.status) {
    case Status::pass:
        return x + "/>\n";
    case Status::skipped:
        return x + "><skipped message=\"" + xml(t.message) + "\"/></testcase>\n";
    case Status::fail:
        return x + "><failure message=\"" + first + "\">" + body + "</failure></testcase>\n";
    case Status::error:
        return x + "><error message=\"" + first + "\">" + body + "</error></testcase>\n";
    }
    return x + "/>\n";
}

// One result as a testsuite.
std::string testsuite(const Result& r, const Context& context)
{
    std::vector<Test> tests = r.tests;
    if (r.status == Status::error && tests.empty()) {
        Test t;
        t.name = "can be checked";
        t.status = Status::error;
        t.message = r.message;
        t.output = r.output;
        tests.push_back(t);
    }
    auto count = [&tests](Status s) {
        return std::to_string(std::count_if(tests.begin(), tests.end(),
                                            [s](const Test& t) { return t.status == s; }));
    };
    const double seconds =
        std::accumulate(tests.begin(), tests.end(), r.build_seconds, [](double sum, const Test& t) {
            return is_run(t) && std::isfinite(t.seconds) ? sum + t.seconds : sum;
        });
    std::string x = "  <testsuite name=\"" + xml(r.program) + "\" tests=\"" +
                    std::to_string(tests.size()) + "\" failures=\"" + count(Status::fail) +
                    "\" errors=\"" + count(Status::error) + "\" skipped=\"" +
                    count(Status::skipped) + "\" time=\"" + xml_seconds(seconds) + "\">\n";
    x += R"(    <properties><property name="checker" value=")" + xml(context.checker) +
         "\"/></properties>\n";
    for (const Test& t : tests)
        x += testcase(t, r.program);
    return x + "  </testsuite>\n";
}

// The components of `argument`'s path, the last last: of the path made
// absolute, so that "." and "../x" are named as their folders are.
std::vector<std::string> components(const std::string& argument)
{
    std::filesystem::path path(argument);
    std::error_code error;
    std::filesystem::path whole = std::filesystem::absolute(path, error);
    path = (error ? path : whole).lexically_normal();
    std::vector<std::string> parts;
    for (const std::filesystem::path& part : path.relative_path())
        if (!part.empty() && part != "." && part != "..")
            parts.push_back(part.string());
    return parts;
}

// `parts`' last `n` joined by "-", as a file name may hold them.
std::string file_name(const std::vector<std::string>& parts, std::size_t n)
{
    std::string joined;
    for (std::size_t k = parts.size() - std::min(n, parts.size()); k < parts.size(); ++k)
        joined += (joined.empty() ? "" : "-") + parts[k];
    std::string file;
    for (std::size_t i = 0; i < joined.size() && file.size() < 200;) {
        const std::size_t n_bytes = utf8_at(joined, i);
        const bool plain = n_bytes != 0 && !is_control(code_point(joined, i, n_bytes)) &&
                           !(i == 0 && joined[0] == '.') && file.size() + n_bytes <= 200;
        file += plain ? joined.substr(i, n_bytes) : "_";
        i += n_bytes == 0 ? 1 : n_bytes;
    }
    return file.empty() ? "argument" : file;
}

} // namespace

Result handed(const Result& r)
{
    if (!r.for_student)
        return r;
    Result shown = *r.for_student;
    shown.program = r.program;
    shown.build_seconds = r.build_seconds;
    return shown;
}

std::string summary(const std::vector<Result>& results)
{
    std::string text = "\nsummary: ";
    for (Status s : {Status::pass, Status::fail, Status::error})
        text += std::to_string(std::count_if(results.begin(), results.end(),
                                             [s](const Result& r) { return r.status == s; })) +
                " " + name(s) + (s == Status::error ? "\n" : ", ");
    if (results.size() < 2)
        return text;
    const std::size_t width = std::accumulate(
        results.begin(), results.end(), std::size_t{0}, [](std::size_t most, const Result& r) {
            return std::max(most, std::min<std::size_t>(columns(printable(r.program)), 40));
        });
    const std::size_t answer_width =
        std::max(columns(name(Answer::not_given)), columns(name(Reading::undirected)));
    text += padded("", width) + padded("", 5) + padded("undirected", answer_width) +
            padded("directed", answer_width) + "first failure\n";
    for (const Result& r : results) {
        std::string row = padded(printable(r.program), width) + padded(name(r.status), 5);
        for (Answer a : r.readings)
            row += padded(name(a), answer_width);
        row += first_failure(r);
        text += row.erase(row.find_last_not_of(' ') + 1) + '\n';
    }
    return text;
}

std::string junit_xml(const std::vector<Result>& results, const Context& context)
{
    std::size_t tests = 0;
    std::size_t failures = 0;
    std::size_t errors = 0;
    for (const Result& r : results) {
        tests += std::max<std::size_t>(r.tests.size(), 1);
        errors += r.tests.empty() ? 1U : 0U;
        for (const Test& t : r.tests) {
            failures += t.status == Status::fail ? 1U : 0U;
            errors += t.status == Status::error ? 1U : 0U;
        }
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<testsuites name=\"shortest-path-check\" tests=\"" +
                    std::to_string(tests) + "\" failures=\"" + std::to_string(failures) +
                    "\" errors=\"" + std::to_string(errors) + "\">\n";
    for (const Result& r : results)
        x += testsuite(handed(r), context);
    return x + "</testsuites>\n";
}

std::vector<std::string> feedback_names(const std::vector<std::string>& arguments)
{
    std::vector<std::vector<std::string>> parts;
    std::transform(arguments.begin(), arguments.end(), std::back_inserter(parts), components);
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // As few of the last components as no other argument ends in.
        std::size_t n = 1;
        auto shared = [&](std::size_t k) {
            for (std::size_t o = 0; o < parts.size(); ++o)
                if (o != i && file_name(parts[o], k) == file_name(parts[i], k))
                    return true;
            return false;
        };
        while (n < parts[i].size() && shared(n))
            ++n;
        std::string file = file_name(parts[i], n);
        while (taken.count(file + ".txt") != 0)
            file += "-" + std::to_string(i + 1);
        taken.insert(file + ".txt");
        names.push_back(file + ".txt");
    }
    return names;
}

std::string printable(const std::string& text, std::size_t width)
{
    std::string shown;
    std::size_t i = 0;
    for (; i < text.size() && shown.size() < width;) {
        std::size_t n = utf8_at(text, i);
        if (n == 0)
            shown += replacement;
        else if (is_control(code_point(text, i, n)))
            shown += control_escape(code_point(text, i, n));
        else
            shown.append(text, i, n);
        i += n == 0 ? 1 : n;
    }
    if (i == text.size())
        return shown;
    // Cut after a word where one ends in the second half, else where it stands.
    std::size_t space = shown.rfind(' ');
    if (space != std::string::npos && space >= width / 2)
        shown.erase(shown.find_last_not_of(' ', space) + 1);
    return shown + "...";
}

std::string text_report(const Result& result, bool named)
{
    std::string text;
    if (named)
        text += "== " + printable(result.program) + '\n';
    const std::string margin(9, ' ');
    if (result.status == Status::error && result.tests.empty())
        return text + indented("error", result.message, margin) + quoted(result.output, margin);
    for (std::size_t i = 0; i < result.tests.size(); ++i) {
        const Test& t = result.tests[i];
        // What a person reads for: their answers, and what is wrong.
        if (untold_anyway(t))
            continue;
        std::string status = name(t.status);
        std::size_t same = untold(result.tests, i);
        std::string shown = printable(told_as(result.tests, i, same));
        i += same - 1;
        status.append(margin.size() - status.size(), ' ');
        text += indented(status.append(shown), t.message, margin);
        text += quoted(t.output, margin);
    }
    for (const std::string& note : result.notes)
        text += indented("note", note, margin);
    return text + indented(name(result.status), result.message, margin);
}

std::string json_line(const Result& result, const Context& context)
{
    const Limits& l = context.limits;
    std::ostringstream j;
    j << R"({"version":)" << format_version << R"(,"checker":)" << json(context.checker)
      << R"(,"program":)" << json(result.program) << R"(,"status":)" << json(name(result.status))
      << R"(,"message":)" << json(result.message) << R"(,"output":)" << json(result.output)
      << R"(,"seed":)" << context.seed << R"(,"limits":{"seconds":)" << json_number(l.seconds)
      << R"(,"cpu_seconds":)" << cpu_seconds(l) << R"(,"memory_bytes":)" << l.memory
      << R"(,"file_size_bytes":)" << l.file_size << R"(,"open_files":)" << l.open_files
      << R"(,"processes":)" << l.processes << R"(,"tmp_bytes":)" << l.tmp_size
      << R"(,"stdout_bytes":)" << l.out_bytes << R"(,"stderr_bytes":)" << l.err_bytes
      << R"(},"sandbox":[)";
    if (context.sandbox != nullptr) {
        const char* comma = "";
        for (const Protection& p : context.sandbox->protections()) {
            j << comma << R"({"name":)" << json(p.name) << R"(,"holds":)"
              << (p.holds ? "true" : "false") << R"(,"why":)" << json(p.why) << '}';
            comma = ",";
        }
    }
    j << R"(],"tests":[)";
    const char* comma = "";
    for (const Test& t : result.tests) {
        j << comma << R"({"name":)" << json(t.name) << R"(,"status":)" << json(name(t.status))
          << R"(,"message":)" << json(t.message) << R"(,"seconds":)" << json_number(t.seconds)
          << R"(,"output":)" << json(t.output) << '}';
        comma = ",";
    }
    j << R"(],"notes":)" << json_strings(result.notes) << R"(,"readings":{"undirected":)"
      << json(name(result.readings[0])) << R"(,"directed":)" << json(name(result.readings[1]))
      << R"(},"build_seconds":)" << json_number(result.build_seconds) << "}\n";
    return j.str();
}

} // namespace answer_check
