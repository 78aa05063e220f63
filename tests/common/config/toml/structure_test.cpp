/*
 * Checks which tables and keys a TOML document may add to or repeat, and what the parsed tree
 * records about where its items came from. Refused texts are listed with their exact message and
 * position, accepted ones only have to parse. One larger document is then walked with two helpers:
 * one follows a dotted path down from a table, the other cuts an item's span out of the document
 * text. The remaining tests cover moving a document, very large or deeply nested input, and
 * numbers at the limits of their types.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/config/toml/document.hpp"

namespace kestrune::common::config::toml {
namespace {

// A text that must be refused, with the whole message and the position, both counted from 1. An
// indented key is reported at its own first byte: two leading spaces give column 3.
struct Refusal {
    const char* text;
    // Refusals raised by a header have two lines, the first being "invalid table header".
    const char* message;
    std::size_t line;
    std::size_t column;
};

// Duplicates and structural refusals: the fixed texts, at the first byte of the repeated
// (dotted) key, or at the "[" of a repeated header.
TEST(TomlStructure, RefusesRedefinitionsWithTheFixedTexts) {
    // For a dotted key the position is that of the whole key, while the message names the part at
    // fault: the second `x.y = 2` under [t] is reported at `x` but names `y` in table `t.x`. When
    // a key runs into a value, the message gives the path up to that value as written in the key,
    // so `x.y.z` after `x.y = "s"` names `x.y` without the `t` of the header.
    const Refusal cases[] = {
        {"a = 1\na = 2\n", "duplicate key `a` in document root", 2, 1},
        {"[gateway]\nweb-port = 1\n  web-port = 2\n", "duplicate key `web-port` in table `gateway`", 3, 3},
        {"[a.b]\nk = 1\nk = 2\n", "duplicate key `k` in table `a.b`", 3, 1},
        {"[t]\nx.y = 1\nx.y = 2\n", "duplicate key `y` in table `t.x`", 3, 1},
        {"[[arr]]\nk = 1\n[[arr]]\nk = 1\nk = 2\n", "duplicate key `k` in table `arr`", 5, 1},
        {"a = { b = 1, b = 2 }\n", "duplicate key `b` in table `a`", 1, 14},
        {"[resolver]\nurl = \"x\"\n[resolver]\n", "invalid table header\nduplicate key `resolver` in document root", 3,
         1},
        {"[gateway.http-throttler]\n[gateway.http-throttler]\n",
         "invalid table header\nduplicate key `http-throttler` in table `gateway`", 2, 1},
        {"log = 1\n[log]\n", "invalid table header\nduplicate key `log` in document root", 2, 1},
        {"a = []\n[[a]]\n", "invalid table header\nduplicate key `a` in document root", 2, 1},
        {"[a]\n[[a]]\n", "invalid table header\nduplicate key `a` in document root", 2, 1},
        {"[[a]]\n[a]\n", "invalid table header\nduplicate key `a` in document root", 2, 1},
        {"a.b = 1\n[a]\n", "invalid table header\nduplicate key `a` in document root", 2, 1},
        {"[a]\nb.c = 1\n[a.b]\n", "invalid table header\nduplicate key `b` in table `a`", 3, 1},
        {"[a.b.c]\n[a]\nb.d = 1\n[a.b]\n", "invalid table header\nduplicate key `b` in table `a`", 4, 1},
        {"[a.b]\n[a]\nb.c = 1\n", "duplicate key `b`", 3, 1},
        {"a = 1\na.b = 2\n", "dotted key `a` attempted to extend non-table type (integer)", 2, 1},
        {"[t]\nx.y = \"s\"\nx.y.z = 1\n", "dotted key `x.y` attempted to extend non-table type (string)", 3, 1},
        {"d = 1979-05-27\nd.x = 1\n", "dotted key `d` attempted to extend non-table type (datetime)", 2, 1},
        {"f = 1.5\nf.x = 1\n", "dotted key `f` attempted to extend non-table type (float)", 2, 1},
        {"b = true\nb.x = 1\n", "dotted key `b` attempted to extend non-table type (boolean)", 2, 1},
        {"a = [1]\na.x = 1\n", "dotted key `a` attempted to extend non-table type (array)", 2, 1},
        {"a = { b = 1 }\na.c = 2\n", "dotted key `a` attempted to extend non-table type (inline table)", 2, 1},
        {"[[a.b]]\n[a]\nb.c = 1\n", "dotted key `b` attempted to extend non-table type (array of tables)", 3, 1},
        {"a = 1\n[a.b]\n", "invalid table header\ndotted key `a` attempted to extend non-table type (integer)", 2, 1},
        {"a = { b = 1 }\n[a.c]\n",
         "invalid table header\ndotted key `a` attempted to extend non-table type (inline table)", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto document = parse(c.text);
        ASSERT_FALSE(document.has_value());
        EXPECT_EQ(document.error().message, c.message);
        EXPECT_EQ(document.error().line, c.line);
        EXPECT_EQ(document.error().column, c.column);
        // The span is one byte however long the key is, so the rendered block points at the start
        // and does not underline the key.
        EXPECT_EQ(document.error().span.end - document.error().span.begin, 1U) << "one caret";
    }
}

TEST(TomlStructure, AcceptsTheLegalWaysOfAddingToATable) {
    // Read these against the refusals above. After [a.b.c] and [a] with `b.d = 1`, the header
    // [a.b.e] is accepted but [a.b] is refused: a dotted key that has added to `b` rules out a
    // header for `b` itself, not for new tables below it.
    const char* cases[] = {
        "[a.b]\n[a]\nk = 1\n",               // a super-table after its sub-table
        "[a]\nb.c = 1\n[a.b.d]\n",           // a sub-table of a dotted table
        "[a.b.c]\n[a]\nb.d = 1\n[a.b.e]\n",  // dotted keys into an implicit table
        "[[a]]\n[a.b]\n[[a]]\n[a.b]\n",      // each element has its own sub-tables
        "[[a]]\nb.c = 1\n[[a]]\nb.c = 2\n",
        "a = { b.c = 1, b.d = 2 }\n",
        "a.b = 1\n[a.c]\n",
    };
    for (const char* text : cases) {
        const auto document = parse(text);
        // error() is read only when there is no value, hence the conditional in the message.
        EXPECT_TRUE(document.has_value()) << text << (document ? "" : document.error().message);
    }
}

// Follows a path such as "gateway.web-port" one key at a time. Every dot separates, so a key that
// itself contains a dot cannot be reached. The result refers into the tree and must not outlive
// its document.
const Item& at(const Item& table, std::string_view path) {
    const Item* item = &table;
    std::size_t start = 0;
    // Without a further dot, find gives npos and min turns it into the size, so the last part runs
    // to the end and start becomes size + 1, which ends the loop. For "t.k" start goes 0, 2, 4.
    while (start <= path.size()) {
        const std::size_t dot = std::min(path.find('.', start), path.size());
        item = item->find(path.substr(start, dot - start));
        // Throwing fails the running test with the path that was asked for, where going on would
        // dereference null.
        if (item == nullptr) throw std::runtime_error(fmt::format("no {}", path));
        start = dot + 1;
    }
    return *item;
}

std::string_view spanned(const Document& document, const std::optional<Span>& span) {
    if (!span) return "<none>";
    return document.text().substr(span->begin, span->end - span->begin);
}

TEST(TomlStructure, ItemsKeepOriginSpansAndDocumentOrder) {
    // The sub-table is placed before [gateway] on purpose: `gateway` first exists only as part of
    // another header's path and gets its own header later.
    const std::string text =
        "\xEF\xBB\xBF"  // skipped: spans count from after it
        "top.inner = 1\n"
        "[gateway.http-throttler]\n"
        "max-connections = 5\n"
        "\n"
        "[gateway]\n"
        "web-port = 7171  # the port\n"
        "list = [1, [2, 3]]\n"
        "inline = { a = 1 }\n"
        "[[gateway.quic-ip-throttlers]]\n"
        "ip = \"::1\"\n"
        "[[gateway.quic-ip-throttlers]]\n"
        "ip = \"::2\"\n";
    const auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const Document& document = *parsed;
    const Item& root = document.root();
    EXPECT_FALSE(root.span().has_value());

    std::vector<std::string> keys;
    for (const Item& child : root.children()) keys.push_back(child.key());
    // `gateway` holds the place where it was first mentioned.
    EXPECT_EQ(keys, (std::vector<std::string>{"top", "gateway"}));

    const Item& top = at(root, "top");
    EXPECT_EQ(top.origin(), Origin::dotted_implicit);
    // A table made only by a dotted key has no text of its own to point at, but the key part that
    // named it does.
    EXPECT_FALSE(top.span().has_value());
    EXPECT_EQ(spanned(document, top.key_span()), "top");

    const Item& gateway = at(root, "gateway");
    EXPECT_EQ(gateway.origin(), Origin::header);  // first implicit, then defined by its header
    // The span runs from the "[" to the end of the last entry under that header, with the comment
    // in between but without the final line break. Children defined under headers of their own lie
    // outside it.
    EXPECT_EQ(spanned(document, gateway.span()),
              "[gateway]\nweb-port = 7171  # the port\nlist = [1, [2, 3]]\ninline = { a = 1 }");
    keys.clear();
    for (const Item& child : gateway.children()) keys.push_back(child.key());
    // `http-throttler` comes first because it was added to the table before the [gateway] header
    // was read.
    EXPECT_EQ(keys, (std::vector<std::string>{"http-throttler", "web-port", "list", "inline", "quic-ip-throttlers"}));

    const Item& throttler = at(root, "gateway.http-throttler");
    EXPECT_EQ(throttler.origin(), Origin::header);
    EXPECT_EQ(spanned(document, throttler.span()), "[gateway.http-throttler]\nmax-connections = 5");
    // Only the last part of the header's path is the key of this table.
    EXPECT_EQ(spanned(document, throttler.key_span()), "http-throttler");

    const Item& port = at(root, "gateway.web-port");
    EXPECT_EQ(port.kind(), Kind::integer);
    EXPECT_EQ(port.as_integer(), 7171);
    // The comment behind the value is not part of its span.
    EXPECT_EQ(spanned(document, port.span()), "7171");
    EXPECT_EQ(spanned(document, port.key_span()), "web-port");

    const Item& list = at(root, "gateway.list");
    EXPECT_EQ(spanned(document, list.span()), "[1, [2, 3]]");
    EXPECT_EQ(list.size(), 2U);
    EXPECT_EQ(spanned(document, std::next(list.children().begin())->span()), "[2, 3]");

    const Item& inline_table = at(root, "gateway.inline");
    EXPECT_EQ(inline_table.origin(), Origin::inline_table);
    // Kind alone would say table here and array below; the name also tells how the item was
    // written. These are the names used in the "non-table type (...)" refusals.
    EXPECT_EQ(kind_name(inline_table), "inline table");
    EXPECT_EQ(spanned(document, inline_table.span()), "{ a = 1 }");

    const Item& entries = at(root, "gateway.quic-ip-throttlers");
    EXPECT_EQ(entries.origin(), Origin::array_of_tables);
    EXPECT_EQ(kind_name(entries), "array of tables");
    EXPECT_EQ(entries.size(), 2U);
    // The array covers everything from its first [[...]] header to the end of its last element,
    // while each element covers only its own header and entries.
    EXPECT_EQ(spanned(document, entries.span()),
              "[[gateway.quic-ip-throttlers]]\nip = \"::1\"\n[[gateway.quic-ip-throttlers]]\nip = \"::2\"");
    EXPECT_EQ(spanned(document, entries.children().begin()->span()), "[[gateway.quic-ip-throttlers]]\nip = \"::1\"");
    EXPECT_EQ(entries.children().begin()->origin(), Origin::header);

    const auto implicit = parse("[a.b]\n");
    ASSERT_TRUE(implicit.has_value());
    // `a` appears only on the way to `b`, so no header defines it.
    EXPECT_EQ(implicit->root().children().begin()->origin(), Origin::header_implicit);
}

TEST(TomlStructure, DocumentStaysValidWhenMoved) {
    auto parsed = parse("a = \"a string longer than the small-string buffer\"\n[t]\nk = 1\n");
    ASSERT_TRUE(parsed.has_value());
    // Items hold links to each other, such as parent(), so these must still lead into the living
    // tree after the move. From here on only `moved` may be read.
    Document moved = std::move(*parsed);
    EXPECT_EQ(at(moved.root(), "a").as_string(), "a string longer than the small-string buffer");
    EXPECT_EQ(at(moved.root(), "t.k").parent()->key(), "t");
}

// Hostile sizes: each parses without recursion beyond the nesting bound, and a document
// with 100 000 keys or headers (hashed duplicate detection) is read whole.
TEST(TomlStructure, ManyKeysHeadersAndDeepNesting) {
    std::string keys;
    std::string headers;
    for (int i = 0; i < 100000; ++i) {
        keys += fmt::format("k{} = {}\n", i, i);
        headers += fmt::format("[t{}]\n", i);
    }
    const auto many_keys = parse(keys);
    ASSERT_TRUE(many_keys.has_value());
    EXPECT_EQ(many_keys->root().size(), 100000U);
    ASSERT_TRUE(parse(headers).has_value());
    // The repeated key is the last of 100 000, so it is found only if the check still works with
    // the table full.
    const auto repeated = parse(keys + "k99999 = 0\n");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().message, "duplicate key `k99999` in document root");

    const auto deep = parse("a = " + std::string(1'000'000, '[') + std::string(1'000'000, ']'));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "nesting deeper than 128 levels");
    // "a = " takes four columns, so the 128 allowed brackets fill columns 5 to 132 and the 129th,
    // at column 133, is refused.
    EXPECT_EQ(deep.error().column, 4U + 129U);
    // These inline tables are never closed. Getting the nesting message shows that the limit stops
    // the parser before it reaches the end of the text.
    const auto deep_inline = parse("a = " + [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{b=";
        return s;
    }());
    ASSERT_FALSE(deep_inline.has_value());
    EXPECT_EQ(deep_inline.error().message, "nesting deeper than 128 levels");
}

TEST(TomlStructure, NumbersAtTheEdgesOfTheirRanges) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    // The lowest value has a magnitude one above INT64_MAX, so it cannot be read as a positive
    // number and then negated. 0o777 is 7 * 64 + 7 * 8 + 7 = 511.
    for (const Case& c : {Case{"x = 9223372036854775807", INT64_MAX}, Case{"x = -9223372036854775808", INT64_MIN},
                          Case{"x = 0x7fff_ffff_ffff_ffff", INT64_MAX}, Case{"x = 0o777", 511}, Case{"x = -0", 0}}) {
        const auto document = parse(c.text);
        ASSERT_TRUE(document.has_value()) << c.text;
        EXPECT_EQ(document->root().children().begin()->as_integer(), c.value) << c.text;
    }
    // The first two lie one step outside the range. The hexadecimal one would fit 64 unsigned
    // bits, but it must be refused and not wrap to -1.
    for (const char* text : {"x = 9223372036854775808", "x = -9223372036854775809", "x = 0xffffffffffffffff",
                             "x = 0o1000000000000000000000", "x = 99999999999999999999999"}) {
        const auto document = parse(text);
        ASSERT_FALSE(document.has_value()) << text;
        EXPECT_EQ(document.error().message, "integer out of range");
        // "x = " takes four columns; for the negative number, column 5 is its minus sign.
        EXPECT_EQ(document.error().column, 5U) << "at the number";
    }
    // Unlike integers, floats beyond the range are accepted and become infinity with the sign
    // kept.
    const auto huge = parse("x = 1e400\ny = -1e400\n");
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(at(huge->root(), "x").as_float(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(at(huge->root(), "y").as_float(), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace kestrune::common::config::toml
