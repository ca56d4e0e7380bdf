/*
 * Tests the property-list encoder and decoder used for multiplexer messages. Encoding is checked
 * byte for byte: the fixed header lines, key order, which value kinds can be written, and how text
 * is escaped. Decoding is checked for each element kind and for the rule that only the first value
 * counts. It is also checked for the nesting limit and for the error texts of malformed input.
 */
#include "usbmux/internal/plist.h"

#include <gtest/gtest.h>

namespace qk::usbmux::plist {
namespace {

// Wraps body in the same three header lines Encode writes, except that no newline follows the
// plist start tag.
std::string doc(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">" +
         std::string(body) + "</plist>\n";
}

// A dictionary nested `levels` deep: the outermost is depth 0.
std::string nested(int levels) {
  // levels 1 gives a bare "<dict/>". levels 3 gives two outer dicts, each holding key k, with the
  // empty dict at depth 2.
  std::string s;
  for (int i = 1; i < levels; i++) s += "<dict><key>k</key>";
  s += "<dict/>";
  for (int i = 1; i < levels; i++) s += "</dict>";
  return s;
}

TEST(PlistEncode, ListDevicesRequestIsExact) {
  // Encode follows the dictionary's key order, so the expected text lists the keys in byte order,
  // not in the order written here.
  Dict m = {{"MessageType", "ListDevices"},
            {"ProgName", "quaylark"},
            {"kLibUSBMuxVersion", 3},
            {"ClientVersionString", "quaylark"}};
  auto out = Encode(m);
  ASSERT_TRUE(out) << out.error().Text();
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>ClientVersionString</key>\n\t<string>quaylark</string>\n"
      "\t<key>MessageType</key>\n\t<string>ListDevices</string>\n"
      "\t<key>ProgName</key>\n\t<string>quaylark</string>\n"
      "\t<key>kLibUSBMuxVersion</key>\n\t<integer>3</integer>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(*out, want);
  // 164 is the combined length of the three fixed lines, which IntegersAndKeyOrder uses to cut
  // them off.
  EXPECT_EQ(out->find("<dict>"), 164u);  // the three fixed lines
}

TEST(PlistEncode, IntegersAndKeyOrder) {
  // Byte order: upper case before lower case, shorter before longer.
  Dict m = {{"b", int64_t{-9223372036854775807LL - 1}}, {"B", 0}, {"a", int64_t{42}}, {"ab", "x"}};
  auto out = Encode(m);
  ASSERT_TRUE(out);
  std::string body = out->substr(164);
  EXPECT_EQ(body,
            "<dict>\n"
            "\t<key>B</key>\n\t<integer>0</integer>\n"
            "\t<key>a</key>\n\t<integer>42</integer>\n"
            "\t<key>ab</key>\n\t<string>x</string>\n"
            "\t<key>b</key>\n\t<integer>-9223372036854775808</integer>\n"
            "</dict>\n</plist>\n");
}

TEST(PlistEncode, OnlyTextAndIntegers) {
  struct Case {
    Value value;
    std::string want;
  };
  // Only int64_t and std::string values can be encoded. Any other kind fails with its KindName,
  // and the failure ends the whole encoding.
  const Case cases[] = {
      {Value(true), "usbmux: cannot encode bool"},        {Value(1.5), "usbmux: cannot encode real"},
      {Value(Bytes{1, 2}), "usbmux: cannot encode data"}, {Value(Array{}), "usbmux: cannot encode array"},
      {Value(Dict{}), "usbmux: cannot encode dict"},
  };
  for (const auto& c : cases) {
    auto out = Encode(Dict{{"k", c.value}});
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().Text(), c.want);
  }
}

TEST(PlistEncode, Escaping) {
  struct Case {
    std::string in, want;
  };
  // Characters that are special in XML text and the tab, newline and carriage return become
  // references. Invalid bytes and characters XML forbids become one replacement character each, so
  // a sequence cut after two bytes yields two replacements.
  const Case cases[] = {
      {"plain", "plain"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"'", "&#34;&#39;"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},  // valid UTF-8 stays
      {std::string("a\0b", 3),
       "a\xef\xbf\xbd"
       "b"},                                                     // NUL is not an XML character
      {"\x01\x1f\x7f", "\xef\xbf\xbd\xef\xbf\xbd\x7f"},          // C0 controls are not; DEL is
      {"\xef\xbf\xbe", "\xef\xbf\xbd"},                          // U+FFFE
      {"\xff", "\xef\xbf\xbd"},                                  // invalid byte
      {"ab\xe2\x82", "ab\xef\xbf\xbd\xef\xbf\xbd"},              // cut short: each byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeText(c.in), c.want) << c.in;

  // Keys and text values both go through it, and the result reads back.
  std::string tricky = "<&>\"'\t\n\r";
  auto out = Encode(Dict{{tricky, tricky}});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\t<key>" + EscapeText(tricky) + "</key>\n\t<string>" + EscapeText(tricky) + "</string>\n"),
            std::string::npos);
  auto back = Decode(*out);
  ASSERT_TRUE(back) << back.error().Text();
  const Dict* d = back->Get<Dict>();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->count(tricky), 1u);
  EXPECT_EQ(*d->at(tricky).Get<std::string>(), tricky);
}

TEST(PlistDecode, Values) {
  struct Case {
    std::string name, body;
    Value want;
  };
  // Integers and reals are trimmed before parsing, while strings, keys and dates keep their
  // spaces. Data drops all whitespace before its base64 decoding. Text between the elements of an
  // array or dict is ignored, as is anything inside true and false. In a dict a second key
  // replaces a pending one, and a key with no value at the end is dropped.
  const Case cases[] = {
      {"integer, spaces trimmed", "<integer> 42 </integer>", Value(int64_t{42})},
      {"integer, sign", "<integer>\n-7\t</integer>", Value(int64_t{-7})},
      {"integer, plus", "<integer>+7</integer>", Value(int64_t{7})},
      {"integer, smallest", "<integer>-9223372036854775808</integer>", Value(int64_t{INT64_MIN})},
      {"string keeps spaces", "<string> hi there </string>", Value(" hi there ")},
      {"string with entities", "<string>a&amp;b&lt;&#x41;&#66;</string>", Value("a&b<AB")},
      {"string with CDATA", "<string><![CDATA[<x>]]></string>", Value("<x>")},
      {"empty string", "<string/>", Value("")},
      {"string, nested element skipped", "<string>a<b>zz</b>c</string>", Value("ac")},
      {"date is text", "<date>2024-01-02T03:04:05Z</date>", Value("2024-01-02T03:04:05Z")},
      {"real", "<real> 1.5 </real>", Value(1.5)},
      {"real, exponent", "<real>-2e3</real>", Value(-2000.0)},
      {"true", "<true/>", Value(true)},
      {"false with content", "<false>ignored<x/></false>", Value(false)},
      {"data", "<data>AAEC/w==</data>", Value(Bytes{0, 1, 2, 255})},
      {"data broken over lines", "<data>\n\tAA\n  EC/w\r\n==\t</data>", Value(Bytes{0, 1, 2, 255})},
      {"data, one pad", "<data>YWI=</data>", Value(Bytes{'a', 'b'})},
      {"empty data", "<data></data>", Value(Bytes{})},
      {"array", "<array><integer>1</integer>text<string>x</string><array/></array>",
       Value(Array{Value(int64_t{1}), Value("x"), Value(Array{})})},
      {"dict", "<dict><key>a</key><integer>1</integer><key>b</key><string>x</string></dict>",
       Value(Dict{{"a", Value(int64_t{1})}, {"b", Value("x")}})},
      {"second key replaces the first", "<dict><key>a</key><key>b</key><integer>1</integer></dict>",
       Value(Dict{{"b", Value(int64_t{1})}})},
      {"trailing key dropped", "<dict><key>a</key><true/><key>z</key></dict>", Value(Dict{{"a", Value(true)}})},
      {"key untrimmed", "<dict><key> k </key><true/></dict>", Value(Dict{{" k ", Value(true)}})},
      {"namespaces ignored", "<p:dict xmlns:p=\"urn:x\"><p:key>a</p:key><p:true/></p:dict>",
       Value(Dict{{"a", Value(true)}})},
  };
  for (const auto& c : cases) {
    auto v = Decode(doc(c.body));
    ASSERT_TRUE(v) << c.name << ": " << v.error().Text();
    EXPECT_EQ(v->v, c.want.v) << c.name;
  }
}

TEST(PlistDecode, FirstValueWithoutPlistElementOrAfterTrailingGarbage) {
  // The plist element is optional and only the first value counts.
  auto bare = Decode("<integer>5</integer>");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(*bare->Get<int64_t>(), 5);
  auto second = Decode("<plist><integer>5</integer><string>x</string></plist>");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->Get<int64_t>(), 5);
  // The whole document is tokenized, but the syntax error for the trailing "<<<" comes after the
  // tokens the decoder reads, so it is never reported.
  auto garbage = Decode("<plist><true/></plist><<<");
  ASSERT_TRUE(garbage) << garbage.error().Text();
  EXPECT_EQ(*garbage->Get<bool>(), true);
}

TEST(PlistDecode, DepthLimit) {
  // kMaxDepth + 1 levels put the innermost dict at depth kMaxDepth, the deepest allowed. The walk
  // below counts the non-empty dicts on the way down, which is kMaxDepth.
  auto ok = Decode(doc(nested(kMaxDepth + 1)));  // depths 0..16
  ASSERT_TRUE(ok) << ok.error().Text();
  int depth = 0;
  for (const Value* v = &*ok; v->Get<Dict>() && !v->Get<Dict>()->empty(); v = &v->Get<Dict>()->at("k")) ++depth;
  EXPECT_EQ(depth, kMaxDepth);

  auto deep = Decode(doc(nested(kMaxDepth + 2)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "usbmux: plist nested too deep");

  // Any value counts, not only containers; arrays too.
  std::string arrays;
  for (int i = 0; i <= kMaxDepth; i++) arrays += "<array>";
  // kMaxDepth + 1 arrays put the leaf at depth kMaxDepth + 1. value() rejects that depth before it
  // looks at the element name.
  std::string leafAt17 = arrays + "<true/>" + std::string(kMaxDepth + 1, ' ');
  for (int i = 0; i <= kMaxDepth; i++) leafAt17 += "</array>";
  auto leaf = Decode(doc(leafAt17));
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().Text(), "usbmux: plist nested too deep");

  // A document far deeper than the limit fails the same way, without recursing.
  std::string huge;
  // The depth check runs before each nested value is parsed, so recursion stops after kMaxDepth +
  // 1 levels. That error comes out before the tokenizer's failure over the missing end tags is
  // reached.
  for (int i = 0; i < 100000; i++) huge += "<array>";
  auto h = Decode(huge);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "usbmux: plist nested too deep");
}

TEST(PlistDecode, Failures) {
  struct Case {
    std::string name, xml;
    std::string want;       // the whole text, or
    std::string wantStart;  // its beginning
  };
  // Errors met before the first value are wrapped as "no plist value". Errors inside a value,
  // including syntax errors reached there, come back unwrapped. Integer messages quote the trimmed
  // text, and base64 positions are indexes into the text once its whitespace is removed.
  const Case cases[] = {
      {"empty", "", "", "usbmux: no plist value: "},
      {"only the plist element", doc(""), "usbmux: no plist value: unexpected end of input", ""},
      {"only text", "<plist>  hello  </plist>", "usbmux: no plist value: unexpected end of input", ""},
      {"not XML", "hello", "", "usbmux: no plist value: XML syntax error"},
      {"broken before the value", "<plist><<integer>1</integer></plist>", "",
       "usbmux: no plist value: XML syntax error"},
      {"value without a key", doc("<dict><integer>1</integer></dict>"), "usbmux: plist value without a key", ""},
      {"value after a value", doc("<dict><key>a</key><true/><false/></dict>"), "usbmux: plist value without a key", ""},
      {"unknown element", doc("<dict><key>a</key><set/></dict>"), "usbmux: unknown plist element <set>", ""},
      {"unknown element with prefix", doc("<x:uid xmlns:x=\"urn:y\"/>"), "usbmux: unknown plist element <uid>", ""},
      {"integer not a number", doc("<integer>4x</integer>"), "parsing integer \"4x\": invalid syntax", ""},
      {"integer empty", doc("<integer> </integer>"), "parsing integer \"\": invalid syntax", ""},
      {"integer hex", doc("<integer>0x10</integer>"), "parsing integer \"0x10\": invalid syntax", ""},
      {"integer two signs", doc("<integer>+-1</integer>"), "parsing integer \"+-1\": invalid syntax", ""},
      {"integer too large", doc("<integer>9223372036854775808</integer>"),
       "parsing integer \"9223372036854775808\": value out of range", ""},
      {"real not a number", doc("<real>one</real>"), "parsing real \"one\": invalid syntax", ""},
      {"real too large", doc("<real>1e400</real>"), "parsing real \"1e400\": value out of range", ""},
      {"data bad character", doc("<data>AA*=</data>"), "illegal base64 data at input byte 2", ""},
      {"data short", doc("<data>AAE</data>"), "illegal base64 data at input byte 3", ""},
      {"data pad inside", doc("<data>AA==AAAA</data>"), "illegal base64 data at input byte 2", ""},
      {"data lone pad", doc("<data>A===</data>"), "illegal base64 data at input byte 1", ""},
      {"cut inside a value", "<plist><dict><key>a</key><string>x", "", "XML syntax error"},
      {"mismatched end", doc("<array><true/></dict>"), "", "XML syntax error"},
      {"undefined entity", doc("<string>&nope;</string>"), "", "XML syntax error"},
      {"entity declared by the document",
       "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\">]><plist><string>&a;</string></plist>", "",
       "usbmux: no plist value: XML syntax error on line 1: entity declarations are not accepted"},
  };
  for (const auto& c : cases) {
    auto v = Decode(c.xml);
    ASSERT_FALSE(v) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(v.error().Text(), c.want) << c.name;
    } else {
      EXPECT_TRUE(v.error().Text().starts_with(c.wantStart)) << c.name << ": " << v.error().Text();
    }
  }
}

TEST(PlistDecode, NoValueWrapsItsCause) {
  // The "no plist value" error keeps the decoder's own error as its cause, here the end-of-input
  // error, so callers can tell an empty document from a syntax error.
  auto v = Decode("<plist></plist>");
  ASSERT_FALSE(v);
  ASSERT_TRUE(v.error().Cause());
  EXPECT_EQ(v.error().Cause()->Text(), "unexpected end of input");
}

}  // namespace
}  // namespace qk::usbmux::plist
