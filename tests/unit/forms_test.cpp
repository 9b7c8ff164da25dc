/*
 * Feeds JSON to the readers of the storage form and the card form, and checks the fields they fill
 * and the exact words they refuse with. Both take an object with named fields or an array that
 * goes by position, and return either the form or an error text.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/forms.hpp"

using namespace tovlane;
using json = nlohmann::json;

TEST(StoreForms, ObjectAndArrayShapes) {
  // The unknown field "colour" is ignored, and fields left out, such as region, stay empty.
  auto form = read_storage_form(json::parse(
      R"({"provider":"b2","endpoint":"https://s3.eu-central-003.backblazeb2.com","bucket":"clips",
          "force_path_style":true,"secret_key":"sk","colour":7})"));
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->provider, "b2");
  EXPECT_EQ(form->bucket, "clips");
  EXPECT_TRUE(form->force_path_style);
  EXPECT_EQ(form->region, "");
  EXPECT_EQ(form->secret_key.view(), "sk");
  EXPECT_TRUE(form->access_key.empty());

  // Seven of nine elements are enough, since the last two are optional. By position "p" is the
  // fifth, the key prefix, and the folder is the seventh.
  form = read_storage_form(json::parse(R"(["local","","","","p",false,"/srv/clips"])"));
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->dir, "/srv/clips");
  EXPECT_EQ(form->key_prefix, "p");

  auto card = read_card_form(json::parse(R"(["b2"])"));
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->provider, "b2");
  EXPECT_EQ(card->endpoint, "");
  EXPECT_FALSE(card->force_path_style);
  card = read_card_form(json::parse(R"({"provider":"local","folder":"/mnt/nas","force_path_style":false})"));
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->folder, "/mnt/nas");
}

TEST(StoreForms, RefusedShapes) {
  struct Case {
    bool card;
    std::string form;
    std::string why;
  };
  // An array that ends before a required field is refused by its length, an object by the field's
  // name. Null does not count as left out: secret_key may be absent, but not null.
  const Case cases[] = {
      {false, R"({"provider":"r2","endpoint":"e"})", "missing field `bucket`"},
      {false, R"(["r2","e"])", "invalid length 2, expected struct StorageForm with 9 elements"},
      {false, R"(["r2","e","b","","",false,"","","","x"])", "invalid length 10, expected struct StorageForm with 9 elements"},
      {false, R"(["r2","e","b","","","yes"])", "invalid type: string, expected a boolean"},
      {false, R"({"provider":"r2","endpoint":"e","bucket":5})", "invalid type: integer `5`, expected a string"},
      {false, R"({"provider":"r2","endpoint":"e","bucket":"b","secret_key":null})",
       "invalid type: null, expected a string"},
      {false, R"("r2")", "invalid type: string, expected struct StorageForm"},
      {true, R"([])", "invalid length 0, expected struct CardForm with 7 elements"},
      {true, R"({"bucket":"b"})", "missing field `provider`"},
      {true, R"(["s3","e","b","",1])", "invalid type: integer `1`, expected a boolean"},
      {true, R"({"provider":"s3","access_key":["a"]})", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(c.form);
    const auto why = c.card ? read_card_form(value).error() : read_storage_form(value).error();
    EXPECT_EQ(why, c.why) << c.form;
  }
}
