#include "jsonio/jsonio.h"

#include <gtest/gtest.h>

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

TEST(Member, ExactFirstThenIgnoringCase) {
  auto v = Parse("{\"port\": 1, \"PORT\": 2, \"Name\": \"x\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(*Member(*v, "PORT"), 2);
  EXPECT_EQ(*Member(*v, "name"), "x");
  EXPECT_EQ(Member(*v, "missing"), nullptr);
  int64_t port = 0;
  std::string name;
  EXPECT_FALSE(ReadInt(*v, "port", &port));
  EXPECT_EQ(port, 1);
  Error err = ReadString(*v, "port", &name);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into field port of type string");
  std::vector<std::string> list = {"keep"};
  EXPECT_FALSE(ReadStringList(*v, "absent", &list));
  EXPECT_EQ(list, std::vector<std::string>{"keep"});
}

}  // namespace
}  // namespace zun::jsonio
