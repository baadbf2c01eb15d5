/*
 * Parses JSON text in one recursive pass into a flat token vector, then answers queries from it. A
 * value's token is appended before those of its contents, so everything inside a container follows
 * it directly, and `next` tells where that run ends. Tokens hold offsets into the caller's text;
 * strings are checked while parsing but decoded only on request. The decoding code leans on that
 * earlier check and does not test escapes again.
 */
#include "core/json/reader.h"

#include <fmt/format.h>

#include <limits>

#include "core/json/utf8.h"

namespace loadwarden::json {
namespace {

// A character as error messages show it: 'x', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  // DEL and bytes from 0x80 up are shown in hex, which keeps the result plain ASCII: byte 0xE9
  // gives '\xe9'.
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// All methods share the cursor pos_. Each parsing method starts on the first byte of its construct
// and on success leaves pos_ just past it. On invalid input pos_ stays on the offending byte,
// because the error message quotes it.
class Document::Parser {
 public:
  Parser(std::string_view text, std::vector<Token>& tokens) : s_(text), tokens_(tokens) {}

  Result<void> parseDocument() {
    // Tokens store offsets and indexes as uint32_t, so larger texts are refused before any
    // narrowing cast. The token count fits too, since a value takes at least one byte.
    if (s_.size() >= std::numeric_limits<uint32_t>::max()) return fail("JSON document too large");
    if (auto r = value(0, 0, 0, false); !r) return r;
    skipSpace();
    // "1 2" fails here, at offset 2.
    if (pos_ < s_.size()) return invalid("after top-level value");
    return {};
  }

 private:
  // The name arguments locate an object member's name; the root and array items pass zeros.
  Result<void> value(int depth, uint32_t nameBegin, uint32_t nameLength, bool nameEscaped) {
    skipSpace();
    if (pos_ >= s_.size()) return eof();
    // An index is kept, not a reference, because nested values append to tokens_ and may
    // reallocate it.
    const auto index = static_cast<uint32_t>(tokens_.size());
    // Null is the starting kind, so the branch for null below has no kind to set.
    tokens_.push_back(Token{Kind::Null, false, nameEscaped, 0, static_cast<uint32_t>(pos_), 0,
                            nameBegin, nameLength});
    Result<void> r;
    const char c = s_[pos_];
    if (c == '{') {
      tokens_[index].kind = Kind::Object;
      r = object(depth + 1);
    } else if (c == '[') {
      tokens_[index].kind = Kind::Array;
      r = array(depth + 1);
    } else if (c == '"') {
      tokens_[index].kind = Kind::String;
      bool escaped = false;
      r = string(escaped);
      tokens_[index].escaped = escaped;
    } else if (c == '-' || isDigit(c)) {
      tokens_[index].kind = Kind::Number;
      r = number();
    } else if (c == 't' || c == 'f') {
      tokens_[index].kind = Kind::Bool;
      r = literal(c == 't' ? "true" : "false");
    } else if (c == 'n') {
      r = literal("null");
    } else {
      return invalid("looking for beginning of value");
    }
    if (!r) return r;
    // Nothing more is appended for this value, so a reference is fine now. In [1,[2]] the tokens
    // are outer array, 1, inner array, 2, and their next fields are 4, 2, 4 and 4.
    Token& t = tokens_[index];
    t.length = static_cast<uint32_t>(pos_) - t.begin;
    t.next = static_cast<uint32_t>(tokens_.size());
    return {};
  }

  Result<void> object(int depth) {
    // The root container has depth 1, so 64 nested containers pass and the 65th is refused before
    // it recurses further.
    if (depth > kMaxDepth) return fail("exceeded max depth");
    ++pos_;  // '{'
    skipSpace();
    // The empty object is accepted only here. After a comma the loop demands a name, so {"a":1,}
    // fails at offset 7.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
      const size_t nameStart = pos_ + 1;
      bool nameEscaped = false;
      if (auto r = string(nameEscaped); !r) return r;
      // string() stops just past the closing quote. For {"ab":1} the name starts at 2 and ends at
      // 4, giving length 2.
      const size_t nameEnd = pos_ - 1;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != ':') return invalid("after object key");
      ++pos_;
      if (auto r = value(depth, static_cast<uint32_t>(nameStart),
                         static_cast<uint32_t>(nameEnd - nameStart), nameEscaped);
          !r) {
        return r;
      }
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return invalid("after object key:value pair");
    }
  }

  Result<void> array(int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    ++pos_;  // '['
    skipSpace();
    // As with objects, only an empty array may close here; in [1,] value() rejects the bracket.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      if (auto r = value(depth, 0, 0, false); !r) return r;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return invalid("after array element");
    }
  }

  // Checks a string or name without decoding it. Sets escaped when the text cannot be copied as it
  // stands.
  Result<void> string(bool& escaped) {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return invalid("in string literal");
      if (c >= 0x80) {
        // Invalid UTF-8 is read as U+FFFD, which takes the unescaping path.
        const Rune r = decodeRune(s_.substr(pos_));
        escaped = escaped || r.invalid;
        // An invalid byte has size 1, so scanning resumes at the next byte. A valid sequence holds
        // only continuation bytes after its first, so it cannot swallow the closing quote.
        pos_ += r.size;
        continue;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      escaped = true;
      if (++pos_ >= s_.size()) return eof();
      switch (s_[pos_]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++pos_;
          break;
        case 'u':
          // Only the four digits are checked; surrogate pairing is left to unescape(). pos_ is
          // still on the 'u', hence the step of 5 afterwards.
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= s_.size()) return eof();
            if (hexValue(s_[pos_ + i]) < 0) {
              pos_ += i;
              return invalid("in \\u hexadecimal character escape");
            }
          }
          pos_ += 5;
          break;
        default:
          return invalid("in string escape code");
      }
    }
    return eof();
  }

  // Checks the grammar only and converts nothing, so size and precision are not limited here.
  Result<void> number() {
    if (s_[pos_] == '-') {
      if (++pos_ >= s_.size()) return eof();
      if (!isDigit(s_[pos_])) return invalid("in numeric literal");
    }
    // A leading zero ends the integer part. "01" therefore reads as 0, and the caller rejects the
    // '1' that follows.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      if (++pos_ >= s_.size()) return eof();
      if (!isDigit(s_[pos_])) return invalid("after decimal point in numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      if (++pos_ >= s_.size()) return eof();
      if (s_[pos_] == '+' || s_[pos_] == '-') {
        if (++pos_ >= s_.size()) return eof();
      }
      if (!isDigit(s_[pos_])) return invalid("in exponent of numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    return {};
  }

  // Stops right after the word; in "nullx" it is the caller that rejects the 'x'.
  Result<void> literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != word[i]) return invalid(fmt::format("in literal {} (expecting '{}')", word, word[i]));
    }
    return {};
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  std::unexpected<Error> eof() const { return fail("unexpected end of JSON input"); }

  // Reads s_[pos_], so callers must first rule out the end of input, which eof() reports.
  std::unexpected<Error> invalid(std::string_view context) const {
    return fail(fmt::format("invalid character {} {} at offset {}",
                            quoteChar(static_cast<unsigned char>(s_[pos_])), context, pos_));
  }

  std::string_view s_;
  std::vector<Token>& tokens_;
  size_t pos_ = 0;
};

Result<Document> Document::parse(std::string_view text) {
  Document doc;
  doc.text_ = text;
  // One token per eight bytes is only an estimate; the vector grows if there are more.
  doc.tokens_.reserve(text.size() / 8 + 1);
  Parser parser(text, doc.tokens_);
  if (auto r = parser.parseDocument(); !r) return fail(r.error());
  // Offsets survive moving the document, but a Value points at its Document, so take root() once
  // the document is in its final place.
  return doc;
}

std::string unescape(std::string_view in) {
  std::string out;
  // Only a starting size: escapes never grow, but one invalid byte becomes the three bytes of
  // U+FFFD.
  out.reserve(in.size());
  size_t i = 0;
  // Tests neither bounds nor digits, so it needs text that string() has accepted.
  auto hex4 = [&](size_t at) {
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<unsigned>(hexValue(in[at + k]));
    return v;
  };
  while (i < in.size()) {
    const char c = in[i];
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++i;
        continue;
      }
      const Rune r = decodeRune(in.substr(i));
      if (r.invalid) {
        appendUtf8(out, 0xFFFD);
      } else {
        out.append(in, i, r.size);
      }
      i += r.size;
      continue;
    }
    // Checked text never ends in a lone backslash, so this byte exists.
    const char e = in[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned code = hex4(i);
        i += 4;
        if (code >= 0xD800 && code < 0xDC00) {
          // A high surrogate counts only when a low one follows.
          if (i + 6 <= in.size() && in[i] == '\\' && in[i + 1] == 'u') {
            const unsigned low = hex4(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              code = 0xFFFD;
            }
          } else {
            code = 0xFFFD;
          }
        } else if (code >= 0xDC00 && code < 0xE000) {
          code = 0xFFFD;
        }
        appendUtf8(out, code);
        break;
      }
      default: out += e;  // '"', '\\', '/'
    }
  }
  return out;
}


bool Value::boolean() const { return raw() == "true"; }

std::string Value::string() const {
  const auto& t = doc_->tokens_[index_];
  // The token's length includes both quotes, so this holds only for a String.
  const std::string_view inner = doc_->text_.substr(t.begin + 1, t.length - 2);
  return t.escaped ? unescape(inner) : std::string(inner);
}

// Children begin at the next token, and the iterator hops along `next` past nested values. In
// {"a":[1,2],"b":3} it visits tokens 1 and 4 and stops at 5. A scalar gives an empty range.
Value::Members Value::members() const {
  return Members{doc_, index_ + 1, doc_->tokens_[index_].next};
}

Value::Items Value::items() const { return Items{doc_, index_ + 1, doc_->tokens_[index_].next}; }

Value::MemberIterator Value::Members::begin() const { return MemberIterator(doc, first); }
Value::MemberIterator Value::Members::end() const { return MemberIterator(doc, last); }
Value::ItemIterator Value::Items::begin() const { return ItemIterator(doc, first); }
Value::ItemIterator Value::Items::end() const { return ItemIterator(doc, last); }



std::string Value::Member::name() const {
  return nameEscaped() ? unescape(rawName()) : std::string(rawName());
}

}  // namespace loadwarden::json
