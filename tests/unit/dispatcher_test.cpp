// The dispatcher takes exactly the shell's command names; everything else is
// left to the layer's not-found answer.
#include <gtest/gtest.h>

#include <optional>

#include "src/main/dispatcher.hpp"

namespace {

struct Outcome {
  bool taken = false;
  // Stays empty when no reply came, which is different from a reply that is a JSON null.
  std::optional<webshell::Json> reply;
};

// The reply callback writes to a local by reference, so this suits only commands that answer
// before invoke_handler returns.
Outcome dispatch(const std::string& name, webshell::Json args = webshell::Json::object()) {
  Outcome outcome;
  auto call = webshell::testing::make_invoke(name, webshell::Window(), std::move(args),
                                             [&](bool, webshell::Json value) { outcome.reply = value; });
  outcome.taken = tovra::invoke_handler(call);
  return outcome;
}

TEST(Dispatcher, LeavesOtherNamesToTheLayer) {
  // Near misses of real names: cut short, in other case, with one letter changed or one character
  // added. They would expose a lookup that compares only a part of the name or only its length.
  for (const char* name : {"", "tts_sto", "tts_Stop", "TTS_STOP", "tts_stoq", "tts_stop ", "tovra_gate_opem",
                           "Tovra_app_ready", "tovra_signin_forget_herex", "tovra_signin_forget_here_",
                           "dovu_devtools", "dovu_private_window", "dovu_set_options", "plugin:app|version"}) {
    Outcome outcome = dispatch(name);
    EXPECT_FALSE(outcome.taken) << name;
  }
}

TEST(Dispatcher, TakesItsOwnNamesAndAnswersArgumentErrorsBeforeTheBody) {
  // A number in place of the string is answered while the arguments are read, so the address
  // checks tested below are not reached.
  Outcome outcome = dispatch("tovra_open_app_window", {{"url", 5}});
  ASSERT_TRUE(outcome.taken);
  ASSERT_TRUE(outcome.reply && outcome.reply->is_string());
  EXPECT_EQ(outcome.reply->get<std::string>(), "invalid args `url` for command `tovra_open_app_window`: expected a string");

  outcome = dispatch("tovra_open_app_window", {{"url", "http://app.tovra.ir/"}});
  ASSERT_TRUE(outcome.taken);
  EXPECT_EQ(outcome.reply->get<std::string>(), "foreign host refused");

  outcome = dispatch("tovra_open_app_window", {{"url", "not an address"}});
  EXPECT_EQ(outcome.reply->get<std::string>(), "bad address");
}

}  // namespace
