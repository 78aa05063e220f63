#pragma once

// The TOML document tree: every item keeps its kind, where it came from (a header, an
// inline value, a dotted key...), its byte span in the text and its children in the
// order the text defines them. `parse` builds it; the tree owns a copy of the text so
// that errors found later (while binding) can still quote the offending line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::common::config::toml {

// A byte range [begin, end) in the document text (the text after a leading BOM).
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const Span&, const Span&) = default;
};

enum class Kind : std::uint8_t {
    string,
    integer,
    floating,
    boolean,
    offset_date_time,
    local_date_time,
    local_date,
    local_time,
    array,
    table,
};

// How an item came to exist.
enum class Origin : std::uint8_t {
    value,            // written as a value: a scalar, an inline array (and the document root)
    inline_table,     // `{ ... }`
    header,           // a table opened by `[a.b]`, or one element of an array of tables
    header_implicit,  // `a` in `[a.b]` when no `[a]` defines it
    dotted_implicit,  // `a` in `a.b = 1`
    array_of_tables,  // the array that `[[a]]` headers fill
};

// A date, a time or both, with an optional offset, as the text wrote it. Which parts
// are meaningful follows from the item's kind.
struct DateTime {
    std::int32_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t nanosecond = 0;
    std::int16_t offset_minutes = 0;  // offset date-times only; "Z" is 0
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

class Item {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Item;
        using difference_type = std::ptrdiff_t;
        using pointer = const Item*;
        using reference = const Item&;
        Iterator() = default;
        explicit Iterator(const Item* item) : item_(item) {}
        reference operator*() const { return *item_; }
        pointer operator->() const { return item_; }
        Iterator& operator++() {
            item_ = item_->next_sibling_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const Iterator&, const Iterator&) = default;

    private:
        const Item* item_ = nullptr;
    };
    struct Children {
        Iterator first;
        [[nodiscard]] Iterator begin() const { return first; }
        [[nodiscard]] Iterator end() const { return Iterator(); }
    };

    // Items live in their Document and link to each other: they are never copied.
    Item() = default;
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] Origin origin() const { return origin_; }
    [[nodiscard]] bool is_table() const { return kind_ == Kind::table; }
    [[nodiscard]] bool is_array() const { return kind_ == Kind::array; }
    [[nodiscard]] bool is_date_time() const {
        return kind_ == Kind::offset_date_time || kind_ == Kind::local_date_time || kind_ == Kind::local_date ||
               kind_ == Kind::local_time;
    }

    // Where the item stands: the value for scalars, arrays and inline tables; from the
    // "[" of its header to the end of its last value for a header table; from its first
    // "[[" header to the end of its last element for an array of tables. Implicit tables
    // and the document root have none.
    [[nodiscard]] const std::optional<Span>& span() const { return span_; }
    // The key that names this item in its table (the last segment of a dotted key or a
    // header, where the item was first named); none for the root and array elements.
    [[nodiscard]] const std::optional<Span>& key_span() const { return key_span_; }
    // The key (unescaped) under which this item stands; empty for the root and elements.
    [[nodiscard]] const std::string& key() const { return key_; }
    [[nodiscard]] const Item* parent() const { return parent_; }

    // Children of a table or an array in document order (entries of a table in the order
    // their keys were first defined).
    [[nodiscard]] Children children() const { return Children{Iterator(first_child_)}; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    // A direct entry of a table by key (linear); nullptr when absent.
    [[nodiscard]] const Item* find(std::string_view key) const;

    // Scalar values; each is meaningful for its kind only.
    [[nodiscard]] const std::string& as_string() const { return string_; }
    [[nodiscard]] std::int64_t as_integer() const { return integer_; }
    [[nodiscard]] double as_float() const { return floating_; }
    [[nodiscard]] bool as_boolean() const { return integer_ != 0; }
    [[nodiscard]] const DateTime& as_date_time() const { return date_time_; }

private:
    friend class Parser;
    friend class Document;

    Kind kind_ = Kind::table;
    Origin origin_ = Origin::value;
    bool defined_ = false;  // a table that a later header may no longer define
    bool sealed_ = false;   // an inline table or inline array: closed to headers and dotted keys
    std::uint16_t depth_ = 0;
    std::uint32_t index_ = 0;  // 1 + the parser's key index of a large table; 0: none
    std::optional<Span> span_;
    std::optional<Span> key_span_;
    std::string key_;
    Item* parent_ = nullptr;
    Item* first_child_ = nullptr;
    Item* last_child_ = nullptr;
    Item* next_sibling_ = nullptr;
    std::size_t size_ = 0;
    std::string string_;
    std::int64_t integer_ = 0;
    double floating_ = 0;
    DateTime date_time_;
};

class Document {
public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    [[nodiscard]] const Item& root() const;
    // The parsed text, without a leading BOM; every span is an offset into it.
    [[nodiscard]] std::string_view text() const;

private:
    friend class Parser;
    struct Storage;
    explicit Document(std::unique_ptr<Storage> storage);
    std::unique_ptr<Storage> storage_;
};

// A refused document: a one-line message (two lines for a refused table header), and the
// point where the fault was found (an empty span at the end of the text for an early end).
struct ParseError {
    std::string message;
    Span span;
    std::size_t line = 1;    // 1-based, counted after a leading BOM
    std::size_t column = 1;  // 1-based, in code points

    // The position block of `source` (the text given to `parse`) followed by the message.
    [[nodiscard]] std::string render(std::string_view source) const;
};

// The deepest nesting of tables, arrays and keys that a document may use.
inline constexpr std::size_t kMaxDepth = 128;

// Parses a TOML 1.0 document. One leading UTF-8 BOM is skipped.
std::expected<Document, ParseError> parse(std::string_view source);

// The text after one leading UTF-8 BOM.
std::string_view strip_bom(std::string_view source);

// The word that names an item's kind in messages: "string", "integer", "float",
// "boolean", "datetime", "array", "array of tables", "inline table" or "table".
std::string_view kind_name(const Item& item);

}  // namespace kestrune::common::config::toml
