#include "jsonio/jsonio.h"

#include <gtest/gtest.h>

#include <optional>

namespace zun::jsonio {
namespace {

TEST(Marshal, LayoutOrderAndEmptyContainers) {
  Value doc = Value::object();
  doc["schema"] = 1;
  doc["name"] = "b";
  doc["alpha"] = true;
  doc["list"] = Value::array();
  doc["obj"] = Value::object();
  doc["nested"] = {{"z", 1}, {"a", "x"}};
  doc["items"] = StringArray({"one", "two"});
  EXPECT_EQ(Marshal(doc),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"name\": \"b\",\n"
            "  \"alpha\": true,\n"
            "  \"list\": [],\n"
            "  \"obj\": {},\n"
            "  \"nested\": {\n"
            "    \"z\": 1,\n"
            "    \"a\": \"x\"\n"
            "  },\n"
            "  \"items\": [\n"
            "    \"one\",\n"
            "    \"two\"\n"
            "  ]\n"
            "}");
}

TEST(Marshal, EscapesHtmlCharactersSeparatorsAndInvalidUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"line\nnext\ttab\\", "\"line\\nnext\\ttab\\\\\""},
      {"\x01", "\"\\u0001\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "\"a\\u2028b\\u2029\""},
      {"bad\xff" "end", "\"bad\\ufffdend\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Value(c.in)), c.want) << c.in;
}

TEST(Marshal, NumbersAsIntegersWhenWhole) {
  Value doc = Value::object();
  doc["i"] = 100;
  doc["f"] = 100.0;
  doc["h"] = 12.5;
  doc["n"] = -3;
  EXPECT_EQ(Marshal(doc), "{\n  \"i\": 100,\n  \"f\": 100,\n  \"h\": 12.5,\n  \"n\": -3\n}");
}

TEST(Parse, ReadsEscapesAndReportsErrors) {
  auto v = Parse("{\"a\": \"\\u003c\", \"Port\": 3000, \"extra\": [1]}");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], "<");
  auto bad = Parse("{\"a\": ");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("parse error"), std::string::npos) << bad.error().Message();
}

// ParseFirst reads one value and stops; Parse wants the text to end there.
TEST(ParseFirst, StopsAfterTheFirstValue) {
  for (const char* text : {"{\"a\": 1} trailing", "{\"a\": 1}\n{\"a\": 2}", "{\"a\": 1}"}) {
    auto v = ParseFirst(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ((*v)["a"], 1) << text;
  }
  EXPECT_FALSE(Parse("{\"a\": 1} trailing"));
  EXPECT_FALSE(ParseFirst("{\"a\": 1"));  // cut short
  EXPECT_FALSE(ParseFirst(""));
  EXPECT_FALSE(ParseFirst(std::string(kMaxDepth + 1, '[')));
}

TEST(Member, IgnoresCaseAndTheLaterKeyWins) {
  struct Case {
    std::string doc, key;
    std::optional<int> want;  // nullopt: no member
  } cases[] = {
      {R"({"port": 1, "PORT": 2})", "port", 2},
      {R"({"PORT": 2, "port": 1})", "port", 1},
      {R"({"Port": 1, "pORT": 2, "port": 3})", "PORT", 3},
      // A repeated key stands where its later copy stands.
      {R"({"port": 1, "Port": 2, "port": 3})", "port", 3},
      {R"({"port": 1, "port": 2, "Port": 3})", "port", 3},
      {R"({"porte": 1})", "port", std::nullopt},
      {R"([1])", "port", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    const Value* m = Member(*v, c.key);
    if (!c.want) {
      EXPECT_EQ(m, nullptr) << c.doc;
      continue;
    }
    ASSERT_NE(m, nullptr) << c.doc;
    EXPECT_EQ(*m, *c.want) << c.doc;
  }
}

TEST(Parse, RepeatedKeysKeepOneMemberAtTheLaterPlace) {
  auto v = Parse(R"({"a": 1, "b": 2, "a": 3, "c": {"x": 1, "x": 2}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Marshal(*v), "{\n  \"b\": 2,\n  \"a\": 3,\n  \"c\": {\n    \"x\": 2\n  }\n}");
}

TEST(Parse, NestingIsLimited) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {
      {nested(kMaxDepth, '[', ']'), true},
      {nested(kMaxDepth + 1, '[', ']'), false},
      {nested(200000, '[', ']'), false},
      {nested(200000, '[', ' '), false},  // never closed: still refused at the limit
  };
  for (const auto& c : cases) {
    auto v = Parse(c.doc);
    if (c.ok) {
      EXPECT_TRUE(v) << c.doc.size() << ": " << v.error().Message();
    } else {
      ASSERT_FALSE(v) << c.doc.size();
      EXPECT_EQ(v.error().Message(), "parse error: nested deeper than 500 levels");
    }
  }
  std::string objects;
  for (size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth + 1, '}');
  EXPECT_FALSE(Parse(objects));
}

TEST(ReadInt, OnlyIntegerLiteralsInRange) {
  struct Case {
    std::string literal;
    std::optional<int> want;
    std::string err;
  } cases[] = {
      {"3000", 3000, ""},
      {"-5", -5, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483647 - 1, ""},
      {"null", std::nullopt, ""},
      {"2147483648", std::nullopt, "json: cannot unmarshal number 2147483648 into field port of type int"},
      {"4294967297", std::nullopt, "json: cannot unmarshal number 4294967297 into field port of type int"},
      {"-2147483649", std::nullopt, "json: cannot unmarshal number -2147483649 into field port of type int"},
      {"18446744073709551615", std::nullopt,
       "json: cannot unmarshal number 18446744073709551615 into field port of type int"},
      {"3000.0", std::nullopt, "json: cannot unmarshal number 3000.0 into field port of type int"},
      {"3000.5", std::nullopt, "json: cannot unmarshal number 3000.5 into field port of type int"},
      {"1e3", std::nullopt, "json: cannot unmarshal number 1000.0 into field port of type int"},
      {"\"3000\"", std::nullopt, "json: cannot unmarshal string into field port of type int"},
      {"true", std::nullopt, "json: cannot unmarshal bool into field port of type int"},
  };
  for (const auto& c : cases) {
    auto v = Parse("{\"port\": " + c.literal + "}");
    ASSERT_TRUE(v) << c.literal;
    int port = 42;
    Error err = ReadInt(*v, "port", &port);
    if (!c.err.empty()) {
      ASSERT_TRUE(err) << c.literal;
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_EQ(port, 42) << c.literal;
      continue;
    }
    EXPECT_FALSE(err) << c.literal << ": " << err.Message();
    EXPECT_EQ(port, c.want.value_or(42)) << c.literal;
  }
}

TEST(ReadInt, WideFieldsTakeTheirOwnRange) {
  struct Case {
    std::string literal;
    std::optional<int64_t> want;
    std::string err;
  } cases[] = {
      {"4294967297", 4294967297, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt,
       "json: cannot unmarshal number 9223372036854775808 into field n of type int64"},
      {"1.5", std::nullopt, "json: cannot unmarshal number 1.5 into field n of type int64"},
  };
  for (const auto& c : cases) {
    auto v = Parse("{\"n\": " + c.literal + "}");
    ASSERT_TRUE(v) << c.literal;
    int64_t n = 42;
    Error err = ReadInt(*v, "n", &n);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.literal;
    EXPECT_EQ(n, c.want.value_or(42)) << c.literal;
  }
}

TEST(ReadStringList, NullEmptiesAbsentKeeps) {
  struct Case {
    std::string doc;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {R"({})", {"keep"}, ""},
      {R"({"list": null})", {}, ""},
      {R"({"list": []})", {}, ""},
      {R"({"LIST": ["a", null, "b"]})", {"a", "", "b"}, ""},
      {R"({"list": "a"})", {"keep"}, "json: cannot unmarshal string into field list of type []string"},
      {R"({"list": [1]})", {"keep"}, "json: cannot unmarshal number into field list of type string"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    std::vector<std::string> list = {"keep"};
    Error err = ReadStringList(*v, "list", &list);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.doc;
    EXPECT_EQ(list, c.want) << c.doc;
  }
  auto v = Parse(R"({"port": 1, "name": null})");
  ASSERT_TRUE(v);
  std::string name = "keep";
  EXPECT_FALSE(ReadString(*v, "name", &name));
  EXPECT_EQ(name, "keep");
  Error err = ReadString(*v, "port", &name);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into field port of type string");
}

TEST(IndexedMap, LargeObjectsKeepOrderAndFindEveryKey) {
  // Past the linear search, through growth, lookup, replacement and erasure.
  Value obj = Value::object();
  for (int i = 0; i < 1000; ++i) obj["k" + std::to_string(i)] = i;
  obj["k5"] = -5;
  ASSERT_EQ(obj.size(), 1000u);
  int i = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it, ++i) EXPECT_EQ(it.key(), "k" + std::to_string(i));
  EXPECT_EQ(obj["k5"], -5);
  EXPECT_EQ(obj.count("k999"), 1u);
  EXPECT_EQ(obj.count("k1000"), 0u);
  EXPECT_EQ(obj.erase("k0"), 1u);
  obj.erase(obj.find("k500"));
  EXPECT_EQ(obj.size(), 998u);
  EXPECT_EQ(obj.begin().key(), "k1");
  EXPECT_EQ(obj.at("k999"), 999);
  EXPECT_EQ(obj.find("k500"), obj.end());
  // Shrunk below the linear search and grown again.
  while (obj.size() > 3) obj.erase(obj.begin());
  EXPECT_EQ(obj.begin().key(), "k997");
  obj["new"] = 1;
  EXPECT_EQ(obj.at("k998"), 998);
  EXPECT_EQ(Value(obj), obj);
  Value copy = obj;
  copy["k999"] = 0;
  EXPECT_NE(copy, obj);
}

}  // namespace
}  // namespace zun::jsonio
