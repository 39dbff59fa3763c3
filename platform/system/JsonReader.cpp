#include "platform/system/JsonReader.hpp"

#include <nlohmann/json.hpp>

#include "platform/system/KeyedHash.hpp"

namespace platform::system {

namespace {

using Json = nlohmann::json;

// The byte (counted from 1, as the parser counts) of the bracket that opens
// one level too many. Only called once the parser stopped there, so the text
// before it is valid JSON.
std::size_t byteOfTooDeep(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > JsonReader::maxDepth) return i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

// Where each top-level key stands among the members: open addressing over
// the members' own keys, so no key is stored twice and none is compared
// with more than a few others. The file chooses the keys, so the hash is
// keyed: a fixed one lets a file put every key on one probe run.
class MemberIndex {
public:
    // The place of `key` among `members`, or `members.size()` when it is new
    // (the caller then appends it).
    std::size_t find(const std::string& key, const std::vector<JsonReader::Member>& members) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        const std::size_t hash = hash_(key);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.index == kEmpty) {
                slot = {hash, members.size()};
                ++used_;
                return members.size();
            }
            if (slot.hash == hash && members[slot.index].first == key) return slot.index;
        }
    }

private:
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
    struct Slot {
        std::size_t hash = 0;
        std::size_t index = kEmpty;
    };
    void grow() {
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.index == kEmpty) continue;
            std::size_t i = slot.hash & mask;
            while (slots_[i].index != kEmpty) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }
    platform::system::KeyedHash hash_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Builds the value from the parser's events as nlohmann's own builder does,
// every scalar and key moved into place, and stops the parse at a level past
// maxDepth. With `members`, the members of a top-level object go there
// instead of into a map.
class Builder {
public:
    Builder(std::string_view text, Json& root, bool allowExceptions, std::vector<JsonReader::Member>* members)
        : text_(text), root_(root), allowExceptions_(allowExceptions), members_(members) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
    bool string(Json::string_t& v) { return put(std::move(v)); }
    bool binary(Json::binary_t& v) { return put(std::move(v)); }

    bool start_object(std::size_t) {
        if (!enter()) return false;
        if (depth_ == 1 && members_) {
            topMembers_ = true;
            return true;
        }
        stack_.push_back(place(Json::value_t::object));
        return true;
    }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        stack_.push_back(place(Json::value_t::array));
        return true;
    }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }

    bool key(Json::string_t& k) {
        if (stack_.empty()) {  // a member of the top-level object, in `members`
            const std::size_t at = index_.find(k, *members_);
            if (at == members_->size()) members_->emplace_back(std::move(k), Json());
            member_ = &(*members_)[at].second;
        } else {
            member_ = &(*stack_.back())[std::move(k)];
        }
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        if (allowExceptions_) throw error;
        return false;
    }

    bool topMembers() const { return topMembers_; }

private:
    bool enter() {
        if (depth_ < JsonReader::maxDepth) {
            ++depth_;
            return true;
        }
        if (!allowExceptions_) return false;
        throw Json::parse_error::create(101, byteOfTooDeep(text_),
                                        "syntax error while parsing value - nesting deeper than " +
                                            std::to_string(JsonReader::maxDepth) + " levels",
                                        nullptr);
    }
    bool leave() {
        --depth_;
        if (!stack_.empty()) stack_.pop_back();
        return true;
    }

    template <class Value>
    bool put(Value&& v) {
        place(std::forward<Value>(v));
        return true;
    }
    template <class Value>
    Json* place(Value&& v) {
        if (!stack_.empty() && stack_.back()->is_array()) return &stack_.back()->emplace_back(std::forward<Value>(v));
        if (!stack_.empty() || topMembers_) {
            *member_ = Json(std::forward<Value>(v));
            return member_;
        }
        root_ = Json(std::forward<Value>(v));
        return &root_;
    }

    std::string_view text_;
    Json& root_;
    bool allowExceptions_;
    std::vector<JsonReader::Member>* members_;
    bool topMembers_ = false;
    MemberIndex index_;
    std::vector<Json*> stack_;  // the open arrays and objects
    Json* member_ = nullptr;    // where the next object member goes
    std::size_t depth_ = 0;
};

}  // namespace

Json JsonReader::parse(std::string_view text, bool allowExceptions) {
    Json root;
    Builder builder(text, root, allowExceptions, nullptr);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
    return root;
}

std::optional<std::vector<JsonReader::Member>> JsonReader::parseObjectMembers(std::string_view text) {
    Json root;
    std::vector<Member> members;
    Builder builder(text, root, true, &members);
    Json::sax_parse(text.begin(), text.end(), &builder);
    if (!builder.topMembers()) return std::nullopt;
    return members;
}

}  // namespace platform::system
