#include "desktop/src/platform/idle_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace sc::platform {
namespace {

// Run under a private X server (the test's command starts one).
TEST(IdleTime, ScreenSaverExtensionAnswersOnTheDisplay) {
  ASSERT_NE(::getenv("DISPLAY"), nullptr);
  XScreenSaverIdleTime source;
  auto idle = source.idle_milliseconds();
  ASSERT_TRUE(idle);
  // Nobody has touched this fresh server: its idle time is below a day.
  EXPECT_LT(*idle, 86'400'000u);
}

TEST(IdleTime, NoDisplayAndNoSessionBusGiveNoAnswer) {
  const std::string display = ::getenv("DISPLAY") ? ::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  SystemIdleTime source;
  EXPECT_FALSE(source.idle_milliseconds());
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace sc::platform
