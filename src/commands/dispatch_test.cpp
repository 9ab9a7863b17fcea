/*
 * Drives invoke_handler through Fixture, which builds the call, keeps the fake responder and hands
 * back the text of a resolve or a reject. The tests follow a call in the order the handler treats
 * it: finding the name, taking the state and the payload argument, running the command, and the
 * form of the reply. Two things are watched throughout, whether the name was handled and how often
 * the responder was answered, because the shell acts on the first and the page depends on the
 * second.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include "commands/start_args.h"
#include "commands/testing/fixture.h"

namespace commands {
namespace {

using base::json::Json;
using testing::Fixture;

TEST(Dispatch, EveryNameIsHandledAndAnsweredOnce) {
  Fixture fx;
  // Each command gets the arguments it needs so that it runs.
  const Json payload = Json::parse(R"({
    "args": {"tarnId": "t", "sourceId": "s", "pass": "p", "title": "hi", "body": "there", "activity": "idle"},
    "reading": {"viewerId": "viewer-1"},
    "next": {}
  })");
  for (auto name : kCommandNames) {
    // The update check answers later from its own thread and would reach for the
    // real site; updates_command_test covers it.
    if (name == "desktop_check_for_updates") continue;
    auto c = fx.invoke(std::string(name), payload);
    EXPECT_TRUE(c.handled) << name;
    // Counts answers, not successes: a command may refuse these arguments, but it has to say so
    // exactly once.
    EXPECT_EQ(c.responder->answers(), 1u) << name;
  }
}

TEST(Dispatch, UnknownNamesAreLeftToTheShell) {
  Fixture fx;
  // Near misses: wrong case, a trailing space or line feed, a bare prefix, the empty name and the
  // name without its prefix. None may be trimmed or folded into a match.
  for (const char* name : {"Desktop_identity", "desktop_identity ", "DESKTOP_IDENTITY", "desktop_", "", "identity",
                           "desktop_identity\n"}) {
    auto c = fx.invoke(name);
    EXPECT_FALSE(c.handled) << name;
    EXPECT_EQ(c.responder->answers(), 0u) << name;
  }
}

TEST(Dispatch, MissingPayloadArgumentNamesCommandAndKey) {
  Fixture fx;
  // A command that takes a payload argument, with the key it looks for.
  struct Case {
    const char* command;
    const char* key;
  };
  for (auto c :
       {Case{"desktop_start_stream", "args"}, Case{"desktop_report_receiver", "reading"},
        Case{"desktop_set_settings", "next"}, Case{"desktop_notify", "args"}, Case{"desktop_set_activity", "args"}}) {
    EXPECT_EQ(fx.rejected(c.command, Json::parse(R"({"other": 1})")), missing_argument_message(c.command, c.key));
    // A payload that is not an object at all has no such key either.
    EXPECT_EQ(fx.rejected(c.command, Json::array()), missing_argument_message(c.command, c.key));
    // A std::string payload stands for raw bytes, which has its own message because there is no
    // object to search at all.
    auto raw = fx.invoke(c.command, std::string("\x01\x02"));
    ASSERT_TRUE(raw.handled);
    ASSERT_TRUE(raw.responder->rejected());
    EXPECT_EQ(raw.responder->json(), raw_payload_message(c.command, c.key));
  }
  // The comparisons above use the same function as the handler and would pass with any wording, so
  // the content is checked here on its own.
  EXPECT_NE(missing_argument_message("desktop_start_stream", "args").find("desktop_start_stream"), std::string::npos);
  EXPECT_NE(missing_argument_message("desktop_start_stream", "args").find("args"), std::string::npos);
}

TEST(Dispatch, StartArgsReadAsObjectOrArray) {
  auto obj = StartArgs::fields().read(Json::parse(R"({"tarnId":"t1","sourceId":"w:1:2","pass":"p","extra":[1]})"));
  // In the array form the position decides the field: tarnId, sourceId, pass.
  auto arr = StartArgs::fields().read(Json::parse(R"(["t1","w:1:2","p"])"));
  ASSERT_TRUE(obj.ok());
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(obj->tarn_id, arr->tarn_id);
  EXPECT_EQ(obj->source_id, arr->source_id);
  EXPECT_EQ(obj->pass, arr->pass);
  EXPECT_EQ(arr->source_id, "w:1:2");
}

// The array form is strict about length, so two or four elements fail where three are wanted,
// although an object may carry extra keys. The other cases are a missing field, a wrong type, a
// fraction where a whole number belongs, and a value that is no record, null included.
TEST(Dispatch, InvalidArgumentsNameKeyCommandAndRecord) {
  Fixture fx;
  struct Case {
    const char* command;
    const char* payload;
    // The record's name as it must appear in the explanation from the field reader.
    const char* record;
  };
  const Case cases[] = {
      {"desktop_start_stream", R"({"args": {"tarnId": "t", "sourceId": "s"}})", "struct StartArgs"},
      {"desktop_start_stream", R"({"args": {"tarnId": "t", "sourceId": "s", "pass": 5}})", "struct StartArgs"},
      {"desktop_start_stream", R"({"args": ["t", "s"]})", "struct StartArgs"},
      {"desktop_start_stream", R"({"args": ["t", "s", "p", "q"]})", "struct StartArgs"},
      {"desktop_start_stream", R"({"args": "t"})", "struct StartArgs"},
      {"desktop_start_stream", R"({"args": null})", "struct StartArgs"},
      {"desktop_set_activity", R"({"args": {"activity": 3}})", "struct ActivityArgs"},
      {"desktop_set_activity", R"({"args": {}})", "struct ActivityArgs"},
      {"desktop_report_receiver", R"({"reading": {"viewerId": "v", "frameWidth": 1.5}})", "struct ReceiverReading"},
      {"desktop_notify", R"({"args": {"title": "t", "body": 1}})", "struct NotifyArgs"},
  };
  for (const auto& c : cases) {
    auto msg = fx.rejected(c.command, Json::parse(c.payload));
    EXPECT_NE(msg.find(c.command), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.record), std::string::npos) << msg;
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(msg.rfind("invalid args `", 0), 0u) << msg;
  }
}

TEST(Dispatch, WellFormedArgumentsReachTheCommand) {
  Fixture fx;
  // Object form with an extra key, and the array form: both pass argument taking
  // and reach the command, which answers the same way.
  auto a = fx.rejected("desktop_start_stream",
                       Json::parse(R"({"args": {"tarnId": "t", "sourceId": "s", "pass": "p", "x": 1}})"));
  auto b = fx.rejected("desktop_start_stream", Json::parse(R"({"args": ["t", "s", "p"]})"));
  EXPECT_EQ(a, b);
  // Equal answers alone could mean that both forms failed while being read; this shows that the
  // command itself gave them.
  EXPECT_EQ(a.find("invalid args"), std::string::npos);
  // A one-element array stands for ActivityArgs.
  EXPECT_EQ(Json::parse(fx.resolved("desktop_set_activity", Json::parse(R"({"args": ["social"]})")))["mode"],
            "foreground_social");
}

TEST(Dispatch, CommandsWithoutPayloadIgnoreOne) {
  Fixture fx;
  auto plain = fx.resolved("desktop_stream_status");
  // A tarnId of 5 would be an invalid argument for desktop_start_stream. Here nothing reads it, so
  // the answer does not change.
  EXPECT_EQ(fx.resolved("desktop_stream_status", Json::parse(R"({"args": {"tarnId": 5}})")), plain);
  EXPECT_EQ(fx.resolved("desktop_get_settings", Json::parse(R"({"next": "nonsense"})")),
            R"({"closeToTray":true,"launchAtLogin":false})");
  // A raw-bytes payload too.
  auto raw = fx.invoke("desktop_get_settings", std::string("bytes"));
  ASSERT_TRUE(raw.responder->resolved());
}

TEST(Dispatch, ReplyForms) {
  Fixture fx;
  // A string result resolves with a JSON string, not an object.
  EXPECT_EQ(fx.resolved("desktop_report_receiver", Json::parse(R"({"reading": {"viewerId": "v"}})")), "\"stored\"");
  // The same viewer reports again straight away. Being turned down is a normal result here: the
  // call resolves with a different word and does not reject.
  EXPECT_EQ(fx.resolved("desktop_report_receiver", Json::parse(R"({"reading": {"viewerId": "v"}})")), "\"too_soon\"");
  // No result resolves with null.
  EXPECT_EQ(fx.resolved("desktop_notify", Json::parse(R"({"args": ["t", "b"]})")), "null");
  EXPECT_EQ(fx.resolved("desktop_preview_frame"), "null");
  // A failure rejects once, with the sentence as a JSON string.
  auto c = fx.invoke("desktop_set_activity", Json::parse(R"({"args": {"activity": "Idle"}})"));
  EXPECT_EQ(c.responder->answers(), 1u);
  EXPECT_TRUE(c.responder->rejected());
  // value() is the JSON text with its quotes, whereas the rejected() helper used elsewhere gives
  // the bare sentence.
  EXPECT_EQ(c.responder->value(), "\"that is not an activity (idle, social, voice, watch)\"");
}

TEST(Dispatch, MissingStateIsRejectedByName) {
  testing::Fixture fx;
  // Swaps in an application without an AppState, while the rest of the fixture stays as it was.
  fx.app = shell::fake::FakeApp::create();  // nothing registered
  EXPECT_EQ(fx.rejected("desktop_stream_status"), missing_state_message("desktop_stream_status"));
  // A command that does not take the state still runs.
  EXPECT_NE(fx.resolved("desktop_lightweight_measure").find("\"pid\""), std::string::npos);
}

TEST(Dispatch, IdentityAnswersThirteenKeysWithTheStateOrigin) {
  Fixture fx;
  // Parsed as Ordered so that the list below checks the order of the keys as well as their names.
  auto j = base::json::Ordered::parse(fx.resolved("desktop_identity"));
  ASSERT_EQ(j.size(), 13u);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "commit", "builtUnix", "built", "autotuneBehaviourHash",
                                            "mediaCoreHash", "desktopShellHash", "arch", "os", "osVersion", "debug",
                                            "origin"}));
  EXPECT_EQ(j["origin"], "https://brighttarn.app");
  // A value that is not known keeps its key and is sent as null, which is why the count stays at
  // thirteen.
  EXPECT_TRUE(j["osVersion"].is_null());
}

}  // namespace
}  // namespace commands
