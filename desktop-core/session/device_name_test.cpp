#include "desktop-core/session/device_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace sc {
namespace {

TEST(DeviceName, CleaningTable) {
  const struct {
    std::string text;
    std::string name;
  } table[] = {
      {"office-pc", "office-pc"},
      {" \t office-pc \t\n", "office-pc"},
      {" \t  \t", "Компьютер"},
      {"", "Компьютер"},
      {"left\nright", "leftright"},
      {"a\x7f" "b\xC2\x85" "c", "abc"},  // DEL and the C1 control U+0085
      {"\xE3\x80\x80name\xE3\x80\x80", "name"},  // ideographic spaces trimmed
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : table) EXPECT_EQ(device_name_from_text(c.text), c.name) << c.text;

  // 64 characters, not bytes: Cyrillic letters take two bytes each.
  std::string cyrillic;
  for (int i = 0; i < 70; ++i) cyrillic += "ж";
  EXPECT_EQ(device_name_from_text(cyrillic)->size(), 128u);
  EXPECT_FALSE(device_name_from_text("bad\xFFname").has_value());
}

TEST(DeviceName, EnvironmentComesFirstEvenWhenItCleansToNothing) {
  ASSERT_EQ(setenv("COMPUTERNAME", "  Рабочий  ", 1), 0);
  EXPECT_EQ(device_name(), "Рабочий");
  ASSERT_EQ(setenv("COMPUTERNAME", " \t ", 1), 0);
  EXPECT_EQ(device_name(), "Компьютер");
  ASSERT_EQ(unsetenv("COMPUTERNAME"), 0);
  EXPECT_FALSE(device_name().empty());  // the host name, or the fallback
}

}  // namespace
}  // namespace sc
