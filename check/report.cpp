// SPDX-License-Identifier: MIT
#include "report.h"
#include "util.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace answer_check {

namespace {

constexpr int format_version = 2;
constexpr std::size_t line_width = 150;    // of a line of a program's output shown
const char replacement[] = "\xef\xbf\xbd"; // U+FFFD

// The length of the well-formed UTF-8 sequence at `i`, or 0 where there is
// none: no overlong form, no surrogate, nothing above U+10FFFF.
std::size_t utf8_at(const std::string& s, std::size_t i)
{
    auto byte = [&s](std::size_t k) {
        return static_cast<unsigned char>(s[k]);
    };
    unsigned c = byte(i);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf; // of the second byte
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
        else if (c < 0x20 || c == 0x7f)
            j += hex_escape("\\u", c, 4);
        else
            j.append(s, i, n);
        i += n == 0 ? 1 : n;
    }
    return j + '"';
}

std::string json_number(double d)
{
    if (!std::isfinite(d))
        return "null";
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.6g", d);
    return text;
}

std::string json_strings(const std::vector<std::string>& list)
{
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
        shown += (i == 0 ? head + ": " : indent) + printable(lines[i]) + '\n';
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

// How many tests from `i` on are one table's, skipped for one reason: told
// once, by the table's name.
std::size_t untold(const std::vector<Test>& tests, std::size_t i)
{
    const std::string& first = tests[i].name;
    std::size_t colon = first.find(": ");
    if (colon == std::string::npos || tests[i].status != Status::skipped)
        return 1;
    std::size_t n = 1;
    while (i + n < tests.size() && tests[i + n].status == Status::skipped &&
           tests[i + n].message == tests[i].message &&
           tests[i + n].name.compare(0, colon + 2, first, 0, colon + 2) == 0)
        ++n;
    return n;
}

} // namespace

std::string printable(const std::string& text, std::size_t width)
{
    std::string shown;
    std::size_t i = 0;
    for (; i < text.size() && shown.size() < width;) {
        std::size_t n = utf8_at(text, i);
        auto c = static_cast<unsigned char>(text[i]);
        if (n == 0)
            shown += replacement;
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\r')
            shown += "\\r";
        else if (c < 0x20 || c == 0x7f)
            shown += hex_escape("\\x", c, 2);
        else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)
            shown += hex_escape("\\u", static_cast<unsigned char>(text[i + 1]), 4); // C1
        else
            shown.append(text, i, n);
        i += n == 0 ? 1 : n;
    }
    return i < text.size() ? shown + "..." : shown;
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
        // What a person reads for: their answers, and what is wrong; the
        // other tests that passed go without saying.
        const bool own_answer =
            t.name.rfind("own table: ", 0) == 0 && t.name != "own table: the run";
        if (t.status == Status::pass && !own_answer)
            continue;
        std::string status = name(t.status);
        std::string shown = printable(t.name);
        std::size_t same = untold(result.tests, i);
        if (same > 1) {
            shown = printable(t.name.substr(0, t.name.find(": ")));
            i += same - 1;
        }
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
    j << R"(],"notes":)" << json_strings(result.notes) << "}\n";
    return j.str();
}

} // namespace answer_check
