#include "usbmux/internal/plist.h"

#include <expat.h>

#include <charconv>
#include <memory>
#include <optional>

#include "base/utf8.h"

namespace qk::usbmux::plist {
namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

bool isXmlChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ---- Tokens -----------------------------------------------------------------

// The document as a flat list of the tokens the decoder looks at. Expat pushes
// them; the decoder then pulls, so that it can stop at the first value and
// ignore whatever follows it.
struct Token {
  enum Kind { kStart, kEnd, kText, kEndOfInput, kFailure } kind;
  std::string text;  // the local name (start, end) or the character data
};

// Local part of a qualified name: namespaces play no part here.
std::string localName(const XML_Char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < n.size()) n.remove_prefix(colon + 1);
  return std::string(n);
}

struct Tokenizer {
  std::vector<Token> tokens;
  XML_Parser parser = nullptr;
  std::optional<std::string> refused;  // why we stopped expat ourselves

  void Text(const XML_Char* s, int len) {
    if (!tokens.empty() && tokens.back().kind == Token::kText) {
      tokens.back().text.append(s, static_cast<size_t>(len));
    } else {
      tokens.push_back({Token::kText, std::string(s, static_cast<size_t>(len))});
    }
  }
  void Refuse(std::string why) {
    if (!refused) refused = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL onStart(void* p, const XML_Char* name, const XML_Char**) {
  static_cast<Tokenizer*>(p)->tokens.push_back({Token::kStart, localName(name)});
}
void XMLCALL onEnd(void* p, const XML_Char* name) {
  static_cast<Tokenizer*>(p)->tokens.push_back({Token::kEnd, localName(name)});
}
void XMLCALL onText(void* p, const XML_Char* s, int len) { static_cast<Tokenizer*>(p)->Text(s, len); }

// Entities declared by the document itself are refused: the multiplexer never
// sends them, and expanding them is how a small answer grows without bound.
void XMLCALL onEntityDecl(void* p, const XML_Char* name, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  static_cast<Tokenizer*>(p)->Refuse(fmt::format("entity declarations are not accepted (\"{}\")", name));
}
// A reference to an entity that is not defined (expat lets it pass when the
// document has an external subset) is an error, as without one.
void XMLCALL onSkippedEntity(void* p, const XML_Char* name, int) {
  static_cast<Tokenizer*>(p)->Refuse(fmt::format("undefined entity &{};", name));
}

// Tokenizes the whole document. The list ends in kEndOfInput when the XML is
// well formed, else in kFailure with the parser's complaint.
std::vector<Token> tokenize(std::string_view xml) {
  Tokenizer t;
  // The payload is UTF-8 whatever its declaration says.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return {{Token::kFailure, "cannot create an XML parser"}};
  t.parser = parser.get();
  XML_SetUserData(t.parser, &t);
  XML_SetElementHandler(t.parser, &onStart, &onEnd);
  XML_SetCharacterDataHandler(t.parser, &onText);
  XML_SetEntityDeclHandler(t.parser, &onEntityDecl);
  XML_SetSkippedEntityHandler(t.parser, &onSkippedEntity);
  XML_SetParamEntityParsing(t.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  // XML_Parse takes an int length; a packet is at most 1 MiB anyway.
  bool ok = true;
  while (ok) {
    size_t n = std::min<size_t>(xml.size(), 1 << 20);
    bool last = n == xml.size();
    ok = XML_Parse(t.parser, xml.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK;
    xml.remove_prefix(n);
    if (last) break;
  }
  if (ok) {
    t.tokens.push_back({Token::kEndOfInput, {}});
  } else if (t.refused) {
    t.tokens.push_back({Token::kFailure, fmt::format("XML syntax error on line {}: {}",
                                                     XML_GetCurrentLineNumber(t.parser), *t.refused)});
  } else {
    t.tokens.push_back(
        {Token::kFailure, fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(t.parser),
                                      XML_ErrorString(XML_GetErrorCode(t.parser)))});
  }
  return t.tokens;
}

// ---- Decoding -----------------------------------------------------------------

const Error ErrEndOfInput = NewError("unexpected end of input");

class Decoder {
 public:
  explicit Decoder(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<Value> First() {
    for (;;) {
      auto t = next();
      if (!t) return Fail(Errorf("usbmux: no plist value: {}", Wrap(t.error())));
      if (t->get().kind == Token::kStart && t->get().text != "plist") return value(t->get().text, 0);
    }
  }

 private:
  // The next token; the end of input and a syntax error are errors here.
  Result<std::reference_wrapper<const Token>> next() {
    const Token& t = tokens_[pos_];
    if (t.kind == Token::kEndOfInput) return Fail(ErrEndOfInput);
    if (t.kind == Token::kFailure) return Fail(NewError(t.text));
    ++pos_;
    return std::cref(t);
  }

  // The character data directly inside the element just opened, up to its
  // end; nested elements are skipped with everything inside them.
  Result<std::string> text() {
    std::string out;
    int depth = 0;
    for (;;) {
      const Token& t = QK_TRY(next());
      switch (t.kind) {
        case Token::kStart:
          ++depth;
          break;
        case Token::kEnd:
          if (depth == 0) return out;
          --depth;
          break;
        case Token::kText:
          if (depth == 0) out += t.text;
          break;
        default:
          break;
      }
    }
  }

  Result<Value> value(const std::string& name, int depth) {
    if (depth > kMaxDepth) return Fail(NewError("usbmux: plist nested too deep"));
    if (name == "dict") return dict(depth);
    if (name == "array") return array(depth);
    if (name == "true" || name == "false") {
      QK_TRY(text());
      return Value(name == "true");
    }
    if (name == "data") {
      std::string s = QK_TRY(text());
      std::erase_if(s, [](char c) { return isSpace(c); });
      return decodeBase64(s);
    }
    if (name == "date" || name == "string") return Value(QK_TRY(text()));
    if (name == "real" || name == "integer") {
      std::string s = QK_TRY(text());
      if (name == "real") return parseNumber<double>(trimSpace(s), name);
      return parseNumber<int64_t>(trimSpace(s), name);
    }
    return Fail(Errorf("usbmux: unknown plist element <{}>", name));
  }

  Result<Value> dict(int depth) {
    Dict d;
    std::optional<std::string> key;
    for (;;) {
      const Token& t = QK_TRY(next());
      if (t.kind == Token::kEnd) return Value(std::move(d));
      if (t.kind != Token::kStart) continue;
      if (t.text == "key") {
        key = QK_TRY(text());
        continue;
      }
      if (!key) return Fail(NewError("usbmux: plist value without a key"));
      d[*key] = QK_TRY(value(t.text, depth + 1));
      key.reset();
    }
  }

  Result<Value> array(int depth) {
    Array a;
    for (;;) {
      const Token& t = QK_TRY(next());
      if (t.kind == Token::kEnd) return Value(std::move(a));
      if (t.kind == Token::kStart) a.push_back(QK_TRY(value(t.text, depth + 1)));
    }
  }

  // A decimal integer (int64_t) or a float (double), with an optional sign.
  template <class T>
  static Result<Value> parseNumber(std::string_view s, std::string_view kind) {
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    T x{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
    if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing {} \"{}\": value out of range", kind, s));
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        (digits.size() != s.size() && digits.front() == '-')) {
      return Fail(Errorf("parsing {} \"{}\": invalid syntax", kind, s));
    }
    return Value(x);
  }

  // Standard Base64 with padding (RFC 4648): whole groups of four, "=" only at
  // the end.
  static Result<Value> decodeBase64(std::string_view s) {
    auto sextet = [](char c) -> int {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '+') return 62;
      if (c == '/') return 63;
      return -1;
    };
    Bytes out;
    out.reserve(s.size() / 4 * 3);
    for (size_t i = 0; i < s.size(); i += 4) {
      if (s.size() - i < 4) return Fail(Errorf("illegal base64 data at input byte {}", s.size()));
      int v[4];
      int pad = 0;
      for (int k = 0; k < 4; k++) {
        char c = s[i + k];
        bool lastGroup = i + 4 == s.size();
        if (c == '=' && lastGroup && k >= 2 && (k == 3 || s[i + 3] == '=')) {
          v[k] = 0;
          ++pad;
          continue;
        }
        v[k] = sextet(c);
        if (v[k] < 0 || pad > 0) return Fail(Errorf("illegal base64 data at input byte {}", i + k));
      }
      uint32_t group = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
      out.push_back(static_cast<uint8_t>(group >> 16));
      if (pad < 2) out.push_back(static_cast<uint8_t>(group >> 8));
      if (pad < 1) out.push_back(static_cast<uint8_t>(group));
    }
    return Value(std::move(out));
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

}  // namespace

std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    std::string_view raw = s.substr(0, r.width);
    s.remove_prefix(r.width);
    switch (r.value) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // An invalid byte decodes as U+FFFD with width 1; so does a character
        // outside XML's range once replaced.
        if (r.value == kReplacementChar || !isXmlChar(r.value)) {
          AppendUTF8(out, kReplacementChar);
        } else {
          out += raw;
        }
    }
  }
  return out;
}

std::string_view KindName(const Value& value) {
  static constexpr std::string_view kNames[] = {"dict", "array", "bool", "data", "string", "real", "integer"};
  return kNames[value.v.index()];
}

Result<std::string> Encode(const Dict& message) {
  std::string out(kHeader);
  out += "<dict>\n";
  for (const auto& [key, value] : message) {
    out += "\t<key>";
    out += EscapeText(key);
    out += "</key>\n\t";
    if (const auto* n = value.Get<int64_t>()) {
      out += fmt::format("<integer>{}</integer>", *n);
    } else if (const auto* s = value.Get<std::string>()) {
      out += "<string>";
      out += EscapeText(*s);
      out += "</string>";
    } else {
      return Fail(Errorf("usbmux: cannot encode {}", KindName(value)));
    }
    out += '\n';
  }
  out += "</dict>\n</plist>\n";
  return out;
}

Result<Value> Decode(std::string_view xml) { return Decoder(tokenize(xml)).First(); }

}  // namespace qk::usbmux::plist
