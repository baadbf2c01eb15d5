// The JSON reader. A document is validated completely before anything reads
// it, so a bad document is always an error and never half a record. Every
// value keeps the exact bytes it was written with: raw fields are handed on
// byte for byte, and numbers are converted from their own text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace loadwarden::json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array", "object".
std::string_view kindName(Kind kind);

class Document;

// A view of one value of a parsed document; cheap to copy, valid while the
// document and its text live.
class Value {
 public:
  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  // The value's exact text: "1.50", "\"a\\u0062\"", "{ \"x\": 1 }".
  std::string_view raw() const;

  bool boolean() const;        // for Bool
  std::string string() const;  // for String: the unescaped text

  // Members of an Object, in document order (duplicates included).
  class Member;
  class MemberIterator;
  struct Members {
    const Document* doc;
    uint32_t first, last;
    MemberIterator begin() const;
    MemberIterator end() const;
  };
  Members members() const;

  // Items of an Array, in order.
  class ItemIterator;
  struct Items {
    const Document* doc;
    uint32_t first, last;
    ItemIterator begin() const;
    ItemIterator end() const;
  };
  Items items() const;

 private:
  friend class Document;
  Value(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  uint32_t index_;
};

class Value::Member {
 public:
  // The member's name, unescaped.
  std::string name() const;
  // The member's name as written between the quotes; equal to name() unless escaped.
  std::string_view rawName() const;
  bool nameEscaped() const;
  Value value() const { return Value(doc_, index_); }

 private:
  friend class MemberIterator;
  Member(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  uint32_t index_;
};

class Value::MemberIterator {
 public:
  Member operator*() const { return Member(doc_, index_); }
  MemberIterator& operator++();
  bool operator==(const MemberIterator& o) const { return index_ == o.index_; }

 private:
  friend struct Members;
  MemberIterator(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  uint32_t index_;
};

class Value::ItemIterator {
 public:
  Value operator*() const { return Value(doc_, index_); }
  ItemIterator& operator++();
  bool operator==(const ItemIterator& o) const { return index_ == o.index_; }

 private:
  friend struct Items;
  ItemIterator(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  uint32_t index_;
};

// A parsed document. It refers to the text it was parsed from, which must
// outlive it.
class Document {
 public:
  // Deeper nesting than this is refused: nothing we read nests more than a
  // few levels, and hostile input must not exhaust the stack. Documents are
  // read, and their values copied, compared, written and destroyed, on pool
  // threads with a stack of 512 KiB, and each of those walks recursively: a
  // level costs up to 0.4 KiB of stack in an optimised build and 1.8 KiB
  // without optimisation (2.4 KiB with the address sanitizer), so this limit
  // keeps the deepest document to about a quarter of such a stack.
  static constexpr int kMaxDepth = 64;

  static Result<Document> parse(std::string_view text);

  Value root() const { return Value(this, 0); }

 private:
  friend class Value;
  friend class Value::Member;
  friend class Value::MemberIterator;
  friend class Value::ItemIterator;
  struct Token {
    Kind kind;
    bool escaped;      // a String whose text holds escapes
    bool nameEscaped;  // an object member whose name holds escapes
    uint32_t next;     // index of the token after this value and everything inside it
    uint32_t begin, length;          // the value's text
    uint32_t nameBegin, nameLength;  // for object members: the name between its quotes
  };
  class Parser;

  std::string_view text_;
  std::vector<Token> tokens_;
};

inline Kind Value::kind() const { return doc_->tokens_[index_].kind; }

inline std::string_view Value::raw() const {
  const auto& t = doc_->tokens_[index_];
  return doc_->text_.substr(t.begin, t.length);
}

inline Value::MemberIterator& Value::MemberIterator::operator++() {
  index_ = doc_->tokens_[index_].next;
  return *this;
}

inline Value::ItemIterator& Value::ItemIterator::operator++() {
  index_ = doc_->tokens_[index_].next;
  return *this;
}

inline std::string_view Value::Member::rawName() const {
  const auto& t = doc_->tokens_[index_];
  return doc_->text_.substr(t.nameBegin, t.nameLength);
}

inline bool Value::Member::nameEscaped() const { return doc_->tokens_[index_].nameEscaped; }

// Unescapes the inside of a JSON string (the text between the quotes), which
// must be valid. Invalid UTF-8 and lone surrogates become U+FFFD.
std::string unescape(std::string_view inner);

}  // namespace loadwarden::json
