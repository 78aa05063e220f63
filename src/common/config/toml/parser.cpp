// A single-pass TOML 1.0 parser. Values are read by recursive descent whose depth is
// bounded by kMaxDepth (checked before every item is created); tables, arrays and keys
// go into a flat store of items linked in document order, so neither parsing nor
// destroying a tree recurses beyond that bound. Keys already defined in a table are
// found by a scan of a small table or through the hash index of a large one.

#include <locale.h>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/config/toml/document.hpp"
#include "common/config/toml/position_block.hpp"
#include "common/logging/text_escape.hpp"

namespace kestrune::common::config::toml {

// Items live in blocks that never move, so links between them stay valid; the blocks are
// freed one after the other, so destroying a tree never recurses.
struct Document::Storage {
    // The parser's s_ and the view from text() point into this string. Storage sits behind a
    // unique_ptr, so moving a Document leaves the string where it is; a short std::string moved by
    // itself would carry its characters to a new address.
    std::string text;
    std::vector<std::unique_ptr<Item[]>> blocks;
    std::size_t block_size = 0;
    std::size_t used = 0;  // items used in the last block

    // Hands out the next default-constructed item. Both counters start at 0, so the first call
    // already takes the allocating branch; block sizes then run 16, 32, 64, 128, 256 and stay at
    // 256.
    Item& new_item() {
        if (used == block_size) {
            // Blocks stay below the allocator's mmap threshold, so memory freed by one
            // document is reused by the next without fresh page faults.
            block_size = block_size == 0 ? 16 : std::min<std::size_t>(block_size * 2, 256);
            blocks.push_back(std::make_unique<Item[]>(block_size));
            used = 0;
        }
        return blocks.back()[used++];
    }
    // The root is the first item handed out, so the Parser constructor must create it before any
    // other; with no blocks front() would be undefined.
    const Item& root() const { return blocks.front()[0]; }
};

Document::Document(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
// The special members are defaulted here and not in the header because Storage is an incomplete
// type there, and unique_ptr needs the full type to delete it. A moved-from Document has a null
// storage_, so root() and text() must not be called on it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;
const Item& Document::root() const { return storage_->root(); }
std::string_view Document::text() const { return storage_->text; }

// Unlike the parser's lookup(), this uses no hash index: the indexes belong to the Parser and are
// gone once parsing ends. Keys within a table are unique, so the first match is the sole one.
const Item* Item::find(std::string_view key) const {
    if (kind_ != Kind::table) return nullptr;
    for (const Item& child : children()) {
        if (child.key_ == key) return &child;
    }
    return nullptr;
}

std::string_view strip_bom(std::string_view source) {
    if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
    return source;
}

std::string_view kind_name(const Item& item) {
    switch (item.kind()) {
        case Kind::string: return "string";
        case Kind::integer: return "integer";
        case Kind::floating: return "float";
        case Kind::boolean: return "boolean";
        case Kind::offset_date_time:
        case Kind::local_date_time:
        case Kind::local_date:
        case Kind::local_time: return "datetime";
        case Kind::array: return item.origin() == Origin::array_of_tables ? "array of tables" : "array";
        case Kind::table: return item.origin() == Origin::inline_table ? "inline table" : "table";
    }
    return "value";
}

// Strips the mark again because span counts from after it; rendering the raw source would shift
// each offset by three bytes when a mark is present.
std::string ParseError::render(std::string_view source) const { return render_error(strip_bom(source), span, message); }

namespace {

constexpr std::string_view kTooDeep = "nesting deeper than 128 levels";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}
bool is_number_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.'; }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Appends one code point as one to four bytes and relies on the caller to have excluded surrogates
// and values above 0x10FFFF. For U+20AC the third branch writes 0xE2, 0x82, 0xAC: the top 4 bits,
// then two groups of 6.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
// month must be 1 to 12, as it indexes the array without a check; date_time() tests the range
// first and relies on || stopping there.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// strtod in the "C" locale whatever the process locale is: a decimal point is ".".
double parse_c_double(const std::string& digits) {
    // Created on the first call and kept until the process ends. No end pointer is asked for
    // below, because number() passes text it has already checked character by character.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(digits.c_str(), nullptr, c_locale);
}

// One part of a dotted key: text has quotes removed and escapes resolved, while span covers the
// key as written, quotes included.
struct KeySegment {
    std::string text;
    Span span;
};

// The keys of one large table, for duplicate detection in constant time: open addressing
// with linear probing. Small tables are searched by a scan of their children instead,
// which stays in cache.
class KeyIndex {
public:
    // Slots are chosen by the low bits alone, and the closing shifts and multiplications mix the
    // whole hash into them, so that similar keys do not cluster.
    static std::uint64_t hash(std::string_view key) {
        std::uint64_t x = 0xcbf29ce484222325ULL;  // FNV-1a, finalised by splitmix64
        for (const char c : key) {
            x ^= static_cast<unsigned char>(c);
            x *= 0x100000001b3ULL;
        }
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    }

    // key_of supplies the text to compare, so the index holds no copy of the keys.
    template <class KeyOf>
    Item* find(std::string_view key, KeyOf key_of) const {
        if (slots_.empty()) return nullptr;
        const std::uint64_t h = hash(key);
        // The loop has no end test of its own: insert() keeps at least half the slots empty, so a
        // probe reaches an empty slot, which proves the key absent. Nothing is erased, so no probe
        // chain can have a gap.
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.item == nullptr) return nullptr;
            if (slot.hash == h && key_of(*slot.item) == key) return slot.item;
        }
    }

    // Does not look for an equal key, so the caller must have found none before. Growth comes
    // before placing: with 64 slots the 33rd key gives 66 > 64 and doubles the table to 128.
    void insert(std::string_view key, Item* item) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(Slot{hash(key), item});
        ++count_;
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        Item* item = nullptr;  // none: an empty slot
    };

    void place(const Slot& slot) {
        std::size_t i = slot.hash & mask_;
        while (slots_[i].item != nullptr) i = (i + 1) & mask_;
        slots_[i] = slot;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        // Sizes are powers of two, 64, 128 and so on, so that size minus one works as a bit mask.
        // Entries must be placed anew because the wider mask can give them other positions; the
        // stored hash spares reading their keys again.
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.item != nullptr) place(slot);
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

}  // namespace

// Holds the state of one parse: the text, a cursor pos_, the table being filled and the error.
// Statement and value methods return false once fail() has recorded an error, and their callers
// pass that up at once, so the first error ends the parse. newline() and fixed_digits() return
// false without recording one and leave the decision to their callers.
class Parser {
public:
    explicit Parser(std::string_view source) : storage_(std::make_unique<Document::Storage>()) {
        // s_ must view the stored copy, not source, so that it lives as long as the storage; the
        // copy has to be in place before the view is taken.
        storage_->text.assign(strip_bom(source));
        s_ = storage_->text;
        Item& root = storage_->new_item();
        root.kind_ = Kind::table;
        root.origin_ = Origin::value;
        root.defined_ = true;
        root_ = &root;
        section_ = root_;
    }

    std::expected<Document, ParseError> run() {
        // Checked over the whole text up front, so the string and comment readers can pass bytes
        // of 0x80 and above through without decoding them.
        if (const auto bad = logging::first_invalid_utf8(s_)) {
            fail(*bad, "invalid UTF-8");
            return std::unexpected(std::move(error_));
        }
        if (!document()) return std::unexpected(std::move(error_));
        return Document(std::move(storage_));
    }

private:
    // ---- errors -------------------------------------------------------------------

    bool fail(std::size_t at, std::string message) {
        // Returns false in each case so callers can write return fail(...). The position is
        // clamped to the text, and at its very end the span is empty since there is no byte to
        // cover. Line and column are computed here, on failure, and not tracked while reading.
        at = std::min(at, s_.size());
        error_.message = std::move(message);
        error_.span = Span{at, at == s_.size() ? at : at + 1};
        const LineColumn position = locate(s_, at);
        error_.line = position.line;
        error_.column = position.column;
        return false;
    }

    // "a.b" for a table: its keys from the root; elements of arrays add nothing.
    static std::string table_path(const Item* table) {
        std::vector<const Item*> chain;
        for (const Item* t = table; t != nullptr && t->parent_ != nullptr; t = t->parent_) {
            // Skips the element between an array and its keys: for a table b inside an element of
            // [[a]] the path is a.b.
            if (!t->key_span_.has_value() && t->parent_->kind_ == Kind::array) continue;
            chain.push_back(t);
        }
        std::string path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (!path.empty()) path.push_back('.');
            path.append((*it)->key_);
        }
        return path;
    }

    std::string duplicate_text(std::string_view key, const Item* table) const {
        if (table == root_) return fmt::format("duplicate key `{}` in document root", key);
        return fmt::format("duplicate key `{}` in table `{}`", key, table_path(table));
    }

    // Quotes path_ up to and including index upto, the segment that turned out not to be a table:
    // for a.b.c with upto 1 the message names a.b. It has to run while path_ still holds the
    // current key.
    std::string extend_text(std::size_t upto, const Item* found) const {
        std::string dotted;
        for (std::size_t i = 0; i <= upto; ++i) {
            if (i > 0) dotted.push_back('.');
            dotted.append(path_[i].text);
        }
        return fmt::format("dotted key `{}` attempted to extend non-table type ({})", dotted, kind_name(*found));
    }

    // ---- the store ----------------------------------------------------------------

    static constexpr std::size_t kScanLimit = 8;  // tables with more entries get a KeyIndex

    // index_ is one more than the position in indexes_, so 0 can mean no index. A number is stored
    // and not a pointer because indexes_ may relocate its elements when it grows.
    Item* lookup(const Item* table, std::string_view key) const {
        if (table->index_ != 0) {
            return indexes_[table->index_ - 1].find(key,
                                                    [](const Item& item) -> std::string_view { return item.key_; });
        }
        for (Item* child = table->first_child_; child != nullptr; child = child->next_sibling_) {
            if (child->key_ == key) return child;
        }
        return nullptr;
    }

    // Called by add() after the item is linked and counted. When the ninth key arrives, size_ is 9
    // and the index is built from the whole child list, which already includes the new item;
    // inserting it separately would enter it twice. Later keys are inserted one at a time.
    void index_key(Item* table, Item* item) {
        if (table->index_ != 0) {
            indexes_[table->index_ - 1].insert(item->key_, item);
            return;
        }
        if (table->size_ <= kScanLimit) return;
        KeyIndex& index = indexes_.emplace_back();
        table->index_ = static_cast<std::uint32_t>(indexes_.size());
        for (Item* child = table->first_child_; child != nullptr; child = child->next_sibling_)
            index.insert(child->key_, child);
    }

    // Tables and arrays may nest kMaxDepth deep below the root; a scalar adds no level.
    bool check_depth(const Item& container, std::size_t at) {
        // Serves arrays and inline tables found by value(), whose item was added as a scalar
        // before its kind was known, so add() did not check it. Depth 128 passes and 129 fails,
        // matching the limit in add().
        if (container.depth_ > kMaxDepth) return fail(at, std::string(kTooDeep));
        return true;
    }

    // A new last child of `parent`; keyed when `key` is given. A table or an array is
    // refused beyond kMaxDepth, reported at `at`.
    Item* add(Item* parent, Kind kind, Origin origin, const KeySegment* key, std::size_t at) {
        // Parent depth 127 gives a container at depth 128, the last one allowed; parent depth 128
        // is refused. The test comes before new_item(), so a refused container leaves nothing in
        // the tree.
        if ((kind == Kind::table || kind == Kind::array) && parent->depth_ >= kMaxDepth) {
            fail(at, std::string(kTooDeep));
            return nullptr;
        }
        Item& item = storage_->new_item();
        item.kind_ = kind;
        item.origin_ = origin;
        item.depth_ = static_cast<std::uint16_t>(parent->depth_ + 1);
        item.parent_ = parent;
        if (parent->last_child_ != nullptr) {
            parent->last_child_->next_sibling_ = &item;
        } else {
            parent->first_child_ = &item;
        }
        parent->last_child_ = &item;
        ++parent->size_;
        // Array elements pass no key and stay out of the index. key_ must be set before
        // index_key(), which hashes it.
        if (key != nullptr) {
            item.key_ = key->text;
            item.key_span_ = key->span;
            index_key(parent, &item);
        }
        return &item;
    }

    // Extends the span of the current header table (and of its array of tables) to `end`.
    void extend_section(std::size_t end) {
        // The root has no span, so key lines above the first header change nothing here.
        if (!section_->span_.has_value()) return;
        section_->span_->end = end;
        if (Item* array = section_->parent_; array != nullptr && array->origin_ == Origin::array_of_tables) {
            array->span_->end = end;
        }
    }

    // ---- lexical helpers ----------------------------------------------------------

    bool at_end() const { return pos_ >= s_.size(); }
    // Returns NUL past the end, so lookahead needs no bounds test. A NUL in the text looks the
    // same, which is why callers ask at_end() where the difference matters.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }

    // A comment from its "#" to (not including) the line end.
    bool comment() {
        ++pos_;
        while (pos_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '\n') return true;
            if (c == '\r') {
                if (peek(1) == '\n') return true;
                return fail(pos_, "carriage return not followed by a line feed");
            }
            if ((c < 0x20 && c != '\t') || c == 0x7F) return fail(pos_, "invalid control character in a comment");
            ++pos_;
        }
        return true;
    }

    // A line end (LF or CRLF) at pos_; consumes it.
    bool newline() {
        if (peek() == '\n') {
            ++pos_;
            return true;
        }
        if (peek() == '\r' && peek(1) == '\n') {
            pos_ += 2;
            return true;
        }
        return false;
    }

    // Spaces, tabs, comments and line ends (inside arrays).
    bool skip_ws_comments_newlines() {
        for (;;) {
            // Each round consumes something or returns: after a comment the loop comes back to
            // take its line end. At the end of the text it reports success and leaves it to
            // array() to call the array unterminated.
            skip_ws();
            if (at_end()) return true;
            if (peek() == '#') {
                if (!comment()) return false;
                continue;
            }
            if (newline()) continue;
            if (peek() == '\r') return fail(pos_, "carriage return not followed by a line feed");
            return true;
        }
    }

    // What may follow a statement: spaces, a comment, then a line end or the end of text.
    bool end_of_statement(std::string_view after) {
        skip_ws();
        if (at_end()) return true;
        if (peek() == '#' && !comment()) return false;
        if (at_end() || newline()) return true;
        if (peek() == '\r') return fail(pos_, "carriage return not followed by a line feed");
        return fail(pos_, fmt::format("expected a newline after {}", after));
    }

    // ---- document and statements --------------------------------------------------

    bool document() {
        for (;;) {
            // One round per blank line, comment line, header or key/value pair. A header changes
            // section_, and that is how it decides where later pairs go.
            skip_ws();
            if (at_end()) return true;
            const char c = peek();
            if (newline()) continue;
            if (c == '\r') return fail(pos_, "carriage return not followed by a line feed");
            if (c == '#') {
                if (!comment()) return false;
                continue;
            }
            if (c == '[') {
                if (!header()) return false;
                if (!end_of_statement("a table header")) return false;
                continue;
            }
            if (!key_value(section_, false)) return false;
            if (!end_of_statement("a value")) return false;
        }
    }

    // A key: one or more segments joined by dots; fills path_[0..path_len_).
    bool key() {
        path_len_ = 0;
        for (;;) {
            skip_ws();
            // Segments from earlier keys are kept and overwritten, so their strings can reuse
            // their buffers; entries from path_len_ onwards are stale and must not be read. The
            // string readers append, hence the clear below.
            if (path_len_ == path_.size()) path_.emplace_back();
            KeySegment& segment = path_[path_len_];
            segment.text.clear();
            const std::size_t start = pos_;
            const char c = peek();
            if (is_bare_key_char(c)) {
                while (pos_ < s_.size() && is_bare_key_char(s_[pos_])) ++pos_;
                segment.text.assign(s_.substr(start, pos_ - start));
            } else if (c == '"') {
                if (peek(1) == '"' && peek(2) == '"') return fail(pos_, "a multi-line string cannot be a key");
                if (!basic_string(segment.text)) return false;
            } else if (c == '\'') {
                if (peek(1) == '\'' && peek(2) == '\'') return fail(pos_, "a multi-line string cannot be a key");
                if (!literal_string(segment.text)) return false;
            } else if (at_end()) {
                return fail(pos_, "expected a key");
            } else {
                return fail(pos_, "invalid key");
            }
            segment.span = Span{start, pos_};
            ++path_len_;
            skip_ws();
            // Spaces around the dot are allowed and lie outside the segment's span. A dot at the
            // end sends the loop round again, where the missing segment is an error.
            if (peek() != '.') return true;
            ++pos_;
        }
    }

    bool header() {
        const std::size_t start = pos_;
        ++pos_;
        // The two brackets must touch, both here and at the close; with a space between them the
        // second bracket is read as the start of a key and refused.
        const bool array = peek() == '[';
        if (array) ++pos_;
        if (!key()) return false;
        if (peek() != ']' || (array && peek(1) != ']')) {
            return fail(pos_, array ? "expected `]]` closing an array of tables header"
                                    : "expected `]` closing a table header");
        }
        pos_ += array ? 2 : 1;
        const Span header_span{start, pos_};

        Item* table = root_;
        // Walks all segments but the last, creating the tables that are missing. With [a.b.c] this
        // handles a and b and leaves table at b.
        for (std::size_t i = 0; i + 1 < path_len_; ++i) {
            const KeySegment& segment = path_[i];
            Item* child = lookup(table, segment.text);
            if (child == nullptr) {
                child = add(table, Kind::table, Origin::header_implicit, &segment, segment.span.begin);
                if (child == nullptr) return false;
            } else if (child->kind_ == Kind::table && !child->sealed_) {
                // A table made by a header, by dotted keys or implicitly: sub-tables may be added.
            } else if (child->kind_ == Kind::array && child->origin_ == Origin::array_of_tables) {
                // Headers below an array of tables apply to its newest element. last_child_ is not
                // null, since the array gets an element in the same call that creates it.
                child = child->last_child_;
            } else {
                return fail(start, "invalid table header\n" + extend_text(i, child));
            }
            table = child;
        }

        const KeySegment& last = path_[path_len_ - 1];
        Item* existing = lookup(table, last.text);
        if (!array) {
            if (existing == nullptr) {
                existing = add(table, Kind::table, Origin::header, &last, last.span.begin);
                if (existing == nullptr) return false;
            } else if (existing->kind_ == Kind::table && existing->origin_ == Origin::header_implicit &&
                       !existing->defined_) {
                // With [a.b] first and [a] later, a stops being implicit here. A second [a] then
                // finds the origin header and fails as a duplicate. An implicit table that dotted
                // keys have added to does not get here either, since that set defined_.
                existing->origin_ = Origin::header;
            } else {
                return fail(start, "invalid table header\n" + duplicate_text(last.text, table));
            }
            existing->defined_ = true;
            existing->span_ = header_span;
            section_ = existing;
            return true;
        }
        if (existing == nullptr) {
            existing = add(table, Kind::array, Origin::array_of_tables, &last, last.span.begin);
            if (existing == nullptr) return false;
            existing->span_ = header_span;
        } else if (existing->kind_ != Kind::array || existing->origin_ != Origin::array_of_tables) {
            return fail(start, "invalid table header\n" + duplicate_text(last.text, table));
        }
        // Each [[a]] appends an element, so a later one with the same name is no duplicate. The
        // element has no key; its name is that of the array.
        Item* element = add(existing, Kind::table, Origin::header, nullptr, last.span.begin);
        if (element == nullptr) return false;
        element->defined_ = true;
        element->span_ = header_span;
        section_ = element;
        // Runs after section_ is set, because it reaches the array through the parent of the
        // current section.
        extend_section(header_span.end);
        return true;
    }

    // `key = value` into `table`; `in_inline` for the entries of an inline table.
    bool key_value(Item* table, bool in_inline) {
        const std::size_t start = pos_;
        if (!key()) return false;
        if (peek() != '=') return fail(pos_, "expected `=` after a key");
        ++pos_;
        skip_ws();

        // Resolves the tables before the last segment, with stricter rules than header(): a dotted
        // key may not enter a table opened by its own header, nor the elements of an array of
        // tables.
        for (std::size_t i = 0; i + 1 < path_len_; ++i) {
            const KeySegment& segment = path_[i];
            Item* child = lookup(table, segment.text);
            if (child == nullptr) {
                child = add(table, Kind::table, Origin::dotted_implicit, &segment, segment.span.begin);
                if (child == nullptr) return false;
                child->defined_ = true;
            } else if (child->kind_ != Kind::table || child->sealed_) {
                return fail(start, extend_text(i, child));
            } else if (child->origin_ == Origin::header) {
                return fail(start, fmt::format("duplicate key `{}`", segment.text));
            } else {
                // Made by dotted keys, or implicitly by a header: dotted keys may add to it,
                // and from now on no header may define it.
                child->defined_ = true;
            }
            table = child;
        }
        const KeySegment& last = path_[path_len_ - 1];
        // Duplicates are caught before the item exists, because add() and KeyIndex::insert() do
        // not check for them.
        if (lookup(table, last.text) != nullptr) return fail(start, duplicate_text(last.text, table));
        // The key is copied before the value is read: reading an inline table reuses path_.
        Item* item = add(table, Kind::string, Origin::value, &last, pos_);
        if (item == nullptr) return false;
        // From here on last may refer to overwritten or relocated storage, since value() can read
        // further keys into path_.
        if (!value(*item)) return false;
        if (!in_inline) extend_section(pos_);
        return true;
    }

    // ---- values -------------------------------------------------------------------

    bool value(Item& item) {
        // Chooses the reader by the first characters and sets the span after success. The order
        // counts: dates and times start with digits, so they are tried before number(), which
        // would read 1979-05-27 as 1979 and then stop on the dash.
        const std::size_t start = pos_;
        bool ok = false;
        const char c = peek();
        if (c == '"') {
            item.kind_ = Kind::string;
            ok = (peek(1) == '"' && peek(2) == '"') ? multiline_string('"', true, item.string_)
                                                    : basic_string(item.string_);
        } else if (c == '\'') {
            item.kind_ = Kind::string;
            ok = (peek(1) == '\'' && peek(2) == '\'') ? multiline_string('\'', false, item.string_)
                                                      : literal_string(item.string_);
        } else if (c == '[') {
            ok = array(item);
        } else if (c == '{') {
            ok = inline_table(item);
        } else if (s_.substr(pos_).starts_with("true")) {
            // Only the prefix was tested. In truex the x is left over, and the caller refuses it
            // where it expects a line end, comma or closing bracket.
            item.kind_ = Kind::boolean;
            item.integer_ = 1;
            pos_ += 4;
            ok = true;
        } else if (s_.substr(pos_).starts_with("false")) {
            item.kind_ = Kind::boolean;
            item.integer_ = 0;
            pos_ += 5;
            ok = true;
        } else if (is_digit(c) && looks_like_date(pos_)) {
            ok = date_time(item);
        } else if (is_digit(c) && peek(2) == ':' && is_digit(peek(1))) {
            // time() does not check what follows it, since it also reads the middle part of a
            // date-time; the check is added here.
            item.kind_ = Kind::local_time;
            ok = time(item.date_time_) && number_end("invalid time");
        } else if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
            ok = number(item);
        } else if (at_end() || c == '\n' || c == '\r' || c == '#') {
            return fail(pos_, "expected a value");
        } else {
            return fail(pos_, "invalid value");
        }
        if (!ok) return false;
        item.span_ = Span{start, pos_};
        return true;
    }

    bool array(Item& item) {
        if (!check_depth(item, pos_)) return false;
        item.kind_ = Kind::array;
        item.origin_ = Origin::value;
        item.sealed_ = true;
        ++pos_;
        for (;;) {
            if (!skip_ws_comments_newlines()) return false;
            if (at_end()) return fail(pos_, "unterminated array");
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            // The element is added as a placeholder scalar, a kind that add() does not refuse for
            // depth; value() then sets the real kind. A comma may be followed by the closing
            // bracket, which the top of the loop accepts as a trailing comma.
            Item* element = add(&item, Kind::string, Origin::value, nullptr, pos_);
            if (element == nullptr) return false;
            if (!value(*element)) return false;
            if (!skip_ws_comments_newlines()) return false;
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            if (at_end()) return fail(pos_, "unterminated array");
            return fail(pos_, "expected `,` or `]` in an array");
        }
    }

    bool inline_table(Item& item) {
        if (!check_depth(item, pos_)) return false;
        item.kind_ = Kind::table;
        item.origin_ = Origin::inline_table;
        item.defined_ = true;
        ++pos_;
        skip_ws();
        // The empty table is handled before the loop, because inside it a closing brace at the
        // start of a round can only follow a comma and is an error.
        if (peek() == '}') {
            ++pos_;
            item.sealed_ = true;
            return true;
        }
        for (;;) {
            skip_ws();
            if (at_end()) return fail(pos_, "unterminated inline table");
            if (peek() == '\n' || peek() == '\r') return fail(pos_, "newline in an inline table");
            if (peek() == '}') return fail(pos_, "trailing comma in an inline table");
            if (!key_value(&item, true)) return false;
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                // Sealing makes the table final: after a = {b = 1}, a line a.c = 2 or a header
                // [a.c] is refused.
                item.sealed_ = true;
                return true;
            }
            if (at_end()) return fail(pos_, "unterminated inline table");
            if (peek() == '\n' || peek() == '\r') return fail(pos_, "newline in an inline table");
            return fail(pos_, "expected `,` or `}` in an inline table");
        }
    }

    // ---- strings ------------------------------------------------------------------

    // A character that no string may hold raw: control characters other than tab.
    static bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

    bool escape(std::string& out) {
        const std::size_t at = pos_;
        ++pos_;  // the backslash
        const char c = peek();
        ++pos_;
        switch (c) {
            case 'b': out.push_back('\b'); return true;
            case 't': out.push_back('\t'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'r': out.push_back('\r'); return true;
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case 'u':
            case 'U': {
                // Eight hexadecimal digits fill 32 bits exactly, so cp cannot overflow and the
                // range test afterwards sees the full value.
                const std::size_t digits = c == 'u' ? 4 : 8;
                std::uint32_t cp = 0;
                for (std::size_t i = 0; i < digits; ++i) {
                    if (!is_hex(peek())) return fail(pos_, "invalid Unicode escape: expected a hexadecimal digit");
                    cp = cp * 16 + static_cast<std::uint32_t>(hex_value(peek()));
                    ++pos_;
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                    return fail(at, "escape is not a Unicode scalar value");
                }
                append_utf8(out, cp);
                return true;
            }
            default: return fail(at, "invalid escape sequence");
        }
    }

    bool basic_string(std::string& out) {
        ++pos_;
        for (;;) {
            // Copies plain text in runs up to the next quote, backslash or control character, so
            // append works on stretches and not single bytes. On failure out keeps what was read
            // so far, which does not matter as the parse ends.
            const std::size_t run = pos_;
            while (pos_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[pos_]);
                if (c == '"' || c == '\\' || is_forbidden_control(c)) break;
                ++pos_;
            }
            out.append(s_.substr(run, pos_ - run));
            if (at_end()) return fail(pos_, "unterminated string");
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            if (c == '\n' || c == '\r') return fail(pos_, "unterminated string: newline in a single-line string");
            return fail(pos_, "invalid control character in a string");
        }
    }

    bool literal_string(std::string& out) {
        ++pos_;
        const std::size_t run = pos_;
        while (pos_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '\'') {
                out.append(s_.substr(run, pos_ - run));
                ++pos_;
                return true;
            }
            if (c == '\n' || c == '\r') return fail(pos_, "unterminated string: newline in a single-line string");
            if (is_forbidden_control(c)) return fail(pos_, "invalid control character in a string");
            ++pos_;
        }
        return fail(pos_, "unterminated string");
    }

    // After the opening delimiter of a multi-line string: a line end right after it is
    // not part of the string.
    void skip_first_newline() { (void)newline(); }

    // Up to two quotes may end the content of a multi-line string right before its
    // closing delimiter; returns true when the string closed at pos_.
    bool closing_quotes(char quote, std::string& out, bool& closed) {
        // The result is false for an error only; whether the string ended goes out through closed.
        // Four quotes give one quote of content and the end, five give two, and one or two alone
        // are content.
        std::size_t run = 0;
        while (peek(run) == quote) ++run;
        if (run < 3) {
            out.append(run, quote);
            pos_ += run;
            closed = false;
            return true;
        }
        // Six or more cannot be split that way, and the error points at the sixth.
        if (run > 5) return fail(pos_ + 5, "too many quotes at the end of a multi-line string");
        out.append(run - 3, quote);
        pos_ += run;
        closed = true;
        return true;
    }

    // A multi-line string opened by three `quote`s; a basic one (`escapes`) also takes
    // backslash escapes and line-ending backslashes, a literal one keeps its text as is.
    bool multiline_string(char quote, bool escapes, std::string& out) {
        pos_ += 3;
        skip_first_newline();
        for (;;) {
            const std::size_t run = pos_;
            while (pos_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[pos_]);
                if (c == static_cast<unsigned char>(quote) || (escapes && c == '\\') || c == '\r' ||
                    (is_forbidden_control(c) && c != '\n'))
                    break;
                ++pos_;
            }
            out.append(s_.substr(run, pos_ - run));
            if (at_end()) return fail(pos_, "unterminated string");
            const char c = s_[pos_];
            if (c == quote) {
                bool closed = false;
                if (!closing_quotes(quote, out, closed)) return false;
                if (closed) return true;
                continue;
            }
            if (escapes && c == '\\') {
                // A backslash that ends a line trims the line end and all whitespace after it.
                std::size_t ahead = pos_ + 1;
                while (ahead < s_.size() && (s_[ahead] == ' ' || s_[ahead] == '\t')) ++ahead;
                // Without a line end after the blanks the backslash is an ordinary escape, so a
                // backslash followed by a space and a letter goes to escape() and fails.
                if (ahead < s_.size() &&
                    (s_[ahead] == '\n' || (s_[ahead] == '\r' && ahead + 1 < s_.size() && s_[ahead + 1] == '\n'))) {
                    pos_ = ahead;
                    for (;;) {
                        skip_ws();
                        if (!newline()) break;
                    }
                    continue;
                }
                if (!escape(out)) return false;
                continue;
            }
            if (c == '\r') {
                if (peek(1) != '\n') return fail(pos_, "carriage return not followed by a line feed");
                // CRLF becomes a single line feed, so the value is the same whichever line ends
                // the document uses.
                out.push_back('\n');
                pos_ += 2;
                continue;
            }
            return fail(pos_, "invalid control character in a string");
        }
    }

    // ---- numbers ------------------------------------------------------------------

    // Digits of `base` with single underscores between digits, from pos_; appends the
    // digits without underscores to `out`. Fails on an empty run or a misplaced "_".
    bool digits(int base, std::string& out) {
        // peek() gives NUL at the end of the text, which is valid in no base, so the loops stop
        // there without a bounds test.
        const auto valid = [base](char c) {
            if (base == 16) return is_hex(c);
            if (base == 8) return c >= '0' && c <= '7';
            if (base == 2) return c == '0' || c == '1';
            return is_digit(c);
        };
        if (!valid(peek())) {
            if (peek() == '_') return fail(pos_, "an underscore must stand between digits");
            return fail(pos_, "invalid number: expected a digit");
        }
        for (;;) {
            while (valid(peek())) out.push_back(s_[pos_++]);
            if (peek() != '_') return true;
            // Rejects a doubled or trailing underscore: in 1__0 and 1_ the next character is no
            // digit.
            if (!valid(peek(1))) return fail(pos_, "an underscore must stand between digits");
            ++pos_;
        }
    }

    bool number(Item& item) {
        const std::size_t start = pos_;
        char sign = 0;
        if (peek() == '+' || peek() == '-') sign = s_[pos_++];
        const std::string_view rest = s_.substr(pos_);
        // A word followed by more number characters, such as info, does not count; it falls
        // through to the digit test and fails there as an invalid value.
        const auto word_ends = [&](std::size_t len) { return rest.size() == len || !is_number_char(rest[len]); };
        if (rest.starts_with("inf") && word_ends(3)) {
            item.kind_ = Kind::floating;
            item.floating_ = sign == '-' ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::infinity();
            pos_ += 3;
            return true;
        }
        if (rest.starts_with("nan") && word_ends(3)) {
            item.kind_ = Kind::floating;
            item.floating_ = sign == '-' ? -std::numeric_limits<double>::quiet_NaN()
                                         : std::numeric_limits<double>::quiet_NaN();
            pos_ += 3;
            return true;
        }
        if (!is_digit(peek())) return fail(pos_, "invalid value");

        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) {
            const char prefix = peek(1);
            if (sign != 0) return fail(start, "a sign is not allowed on a hexadecimal, octal or binary integer");
            pos_ += 2;
            const int base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : 2;
            std::string text;
            if (!digits(base, text)) return false;
            std::uint64_t value = 0;
            for (const char c : text) {
                const auto d = static_cast<std::uint64_t>(hex_value(c));
                // Tests before multiplying, so value cannot wrap. 0x8000000000000000 fails at its
                // last digit: value is 2^59 by then, and (2^63 - 1) / 16 rounds down to 2^59 - 1.
                // These forms are limited to the non-negative range of int64.
                if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) /
                                static_cast<std::uint64_t>(base)) {
                    return fail(start, "integer out of range");
                }
                value = value * static_cast<std::uint64_t>(base) + d;
            }
            item.kind_ = Kind::integer;
            item.integer_ = static_cast<std::int64_t>(value);
            return number_end();
        }

        std::string text;
        if (sign != 0) text.push_back(sign);
        const std::size_t int_start = pos_;
        if (!digits(10, text)) return false;
        // The length counts underscores too, so 0_1 is refused like 01, while 0 and 0.5 pass.
        if (s_[int_start] == '0' && pos_ - int_start > 1) return fail(int_start, "leading zeros are not allowed");
        bool is_float = false;
        if (peek() == '.') {
            is_float = true;
            text.push_back('.');
            ++pos_;
            if (!digits(10, text)) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            text.push_back('e');
            ++pos_;
            if (peek() == '+' || peek() == '-') text.push_back(s_[pos_++]);
            if (!digits(10, text)) return false;
        }
        if (is_float) {
            item.kind_ = Kind::floating;
            item.floating_ = parse_c_double(text);
            return number_end();
        }
        // Decimal integer: the magnitude may reach 2^63 only for a negative number.
        std::uint64_t magnitude = 0;
        const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                                    (sign == '-' ? 1 : 0);
        for (const char c : text) {
            if (!is_digit(c)) continue;
            const auto d = static_cast<std::uint64_t>(c - '0');
            // The limit is divided because multiplying the magnitude first could wrap. For
            // 9223372036854775808 the last step compares 922337203685477580 with
            // 922337203685477579 and refuses; with a minus sign the limit is one higher, the
            // division gives 922337203685477580 and the number passes.
            if (magnitude > (limit - d) / 10) return fail(start, "integer out of range");
            magnitude = magnitude * 10 + d;
        }
        item.kind_ = Kind::integer;
        // The subtraction is unsigned, so a magnitude of 2^63 becomes the smallest int64 without
        // signed overflow.
        item.integer_ = sign == '-' ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        return number_end();
    }

    // A number must not run on into other characters of a number ("1.2.3", "0x1g").
    bool number_end(std::string_view what = "invalid number") {
        if (pos_ < s_.size() && is_number_char(s_[pos_])) return fail(pos_, std::string(what));
        return true;
    }

    // ---- dates and times -----------------------------------------------------------

    bool looks_like_date(std::size_t at) const {
        return at + 4 < s_.size() && is_digit(s_[at]) && is_digit(s_[at + 1]) && is_digit(s_[at + 2]) &&
               is_digit(s_[at + 3]) && s_[at + 4] == '-';
    }

    // Exactly `count` digits at pos_.
    bool fixed_digits(std::size_t count, int& out) {
        // On a mismatch the cursor stays at the offending character and no error is recorded;
        // callers report from the start they saved.
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!is_digit(peek())) return false;
            out = out * 10 + (s_[pos_] - '0');
            ++pos_;
        }
        return true;
    }

    bool date_time(Item& item) {
        const std::size_t start = pos_;
        int year = 0, month = 0, day = 0;
        if (!fixed_digits(4, year) || peek() != '-') return fail(start, "invalid date");
        ++pos_;
        if (!fixed_digits(2, month) || peek() != '-') return fail(start, "invalid date");
        ++pos_;
        if (!fixed_digits(2, day)) return fail(start, "invalid date");
        if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
            return fail(start, "invalid date");
        }
        DateTime& dt = item.date_time_;
        dt.year = year;
        dt.month = static_cast<std::uint8_t>(month);
        dt.day = static_cast<std::uint8_t>(day);
        const char sep = peek();
        // A space may separate date and time, but it may also just precede a comment, so it counts
        // only when two digits and a colon follow it. T needs no lookahead.
        const bool time_follows = sep == 'T' || sep == 't' ||
                                  (sep == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':');
        if (!time_follows) {
            item.kind_ = Kind::local_date;
            return number_end("invalid date-time");
        }
        ++pos_;
        if (!time(dt)) return false;
        if (peek() == 'Z' || peek() == 'z') {
            ++pos_;
            item.kind_ = Kind::offset_date_time;
            dt.offset_minutes = 0;
            return number_end("invalid date-time");
        }
        if (peek() == '+' || peek() == '-') {
            const std::size_t offset_start = pos_;
            const int sign = s_[pos_] == '-' ? -1 : 1;
            ++pos_;
            int hours = 0, minutes = 0;
            // The comma steps over the colon before the minutes are read, and || ensures this
            // happens only after a colon was seen. Both numbers are range-checked afterwards.
            if (!fixed_digits(2, hours) || peek() != ':' || (++pos_, !fixed_digits(2, minutes)) || hours > 23 ||
                minutes > 59) {
                return fail(offset_start, "invalid time offset");
            }
            item.kind_ = Kind::offset_date_time;
            // -05:30 gives -(5 * 60 + 30) = -330; the extremes are plus and minus 1439, which fit
            // in 16 bits.
            dt.offset_minutes = static_cast<std::int16_t>(sign * (hours * 60 + minutes));
            return number_end("invalid date-time");
        }
        item.kind_ = Kind::local_date_time;
        return number_end("invalid date-time");
    }

    bool time(DateTime& dt) {
        const std::size_t start = pos_;
        int hour = 0, minute = 0, second = 0;
        if (!fixed_digits(2, hour) || peek() != ':') return fail(start, "invalid time");
        ++pos_;
        if (!fixed_digits(2, minute) || peek() != ':') return fail(start, "invalid time");
        ++pos_;
        if (!fixed_digits(2, second)) return fail(start, "invalid time");
        if (hour > 23 || minute > 59 || second > 59) return fail(start, "invalid time");
        dt.hour = static_cast<std::uint8_t>(hour);
        dt.minute = static_cast<std::uint8_t>(minute);
        dt.second = static_cast<std::uint8_t>(second);
        dt.nanosecond = 0;
        if (peek() == '.') {
            ++pos_;
            if (!is_digit(peek())) return fail(pos_, "invalid time: expected a digit after `.`");
            // scale is the weight of the next digit in nanoseconds: .25 gives 2 * 100000000 + 5 *
            // 10000000 = 250000000. After nine digits it is 0, so further digits are read and add
            // nothing.
            std::uint32_t scale = 100'000'000;
            while (is_digit(peek())) {
                dt.nanosecond += static_cast<std::uint32_t>(s_[pos_] - '0') *
                                 scale;  // digits past nanoseconds are dropped
                scale /= 10;
                ++pos_;
            }
        }
        return true;
    }

    // ---- state --------------------------------------------------------------------

    std::unique_ptr<Document::Storage> storage_;
    std::string_view s_;
    std::size_t pos_ = 0;
    Item* root_ = nullptr;
    Item* section_ = nullptr;  // the table that key/value lines go into
    std::vector<KeySegment> path_;
    std::size_t path_len_ = 0;
    std::vector<KeyIndex> indexes_;  // of the tables with more than kScanLimit entries
    ParseError error_;
};

std::expected<Document, ParseError> parse(std::string_view source) { return Parser(source).run(); }

}  // namespace kestrune::common::config::toml
