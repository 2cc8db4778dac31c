// The shared sign-in switch: off only for a lone "0" between white space.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "src/signin/switch.hpp"

namespace {

// Sets or unsets the variable for each row, asks shared_signin_enabled and compares. White space
// is trimmed from both ends and the rest must be exactly "0" to switch sharing off, so words such
// as "off" and "false" leave it on.
struct SwitchCase {
  std::optional<std::string> value;  // nothing: unset
  bool on;
};

class SharedSigninSwitch : public testing::TestWithParam<SwitchCase> {
 protected:
  // The environment belongs to the whole process, so a value left behind would reach later tests.
  void TearDown() override { ::unsetenv("TOVRA_SHARED_SIGNIN"); }
};

TEST_P(SharedSigninSwitch, ReadsTheVariableAtEveryCall) {
  const SwitchCase& c = GetParam();
  if (c.value)
    ::setenv("TOVRA_SHARED_SIGNIN", c.value->c_str(), 1);
  else
    ::unsetenv("TOVRA_SHARED_SIGNIN");
  EXPECT_EQ(tovra::shared_signin_enabled(), c.on);
}

INSTANTIATE_TEST_SUITE_P(Values, SharedSigninSwitch,
                         testing::Values(SwitchCase{std::nullopt, true}, SwitchCase{"", true},
                                         SwitchCase{" ", true}, SwitchCase{"1", true}, SwitchCase{"00", true},
                                         SwitchCase{"false", true}, SwitchCase{"off", true},
                                         SwitchCase{"no", true}, SwitchCase{"0.0", true},
                                         SwitchCase{"0 0", true}, SwitchCase{"\xff" "0", true},
                                         SwitchCase{"0", false}, SwitchCase{"  0  ", false},
                                         SwitchCase{"\t0\n", false}, SwitchCase{"\r\n0\v\f", false},
                                         // NO-BREAK SPACE and IDEOGRAPHIC SPACE are Unicode white space.
                                         SwitchCase{"\u00a00\u3000", false}));

// Both reads happen in one process, so a value cached at the first call would fail the second
// check.
TEST(SharedSigninSwitchChange, TakesANewValueWithoutRestart) {
  ::setenv("TOVRA_SHARED_SIGNIN", "0", 1);
  EXPECT_FALSE(tovra::shared_signin_enabled());
  ::setenv("TOVRA_SHARED_SIGNIN", "1", 1);
  EXPECT_TRUE(tovra::shared_signin_enabled());
  ::unsetenv("TOVRA_SHARED_SIGNIN");
}

}  // namespace
