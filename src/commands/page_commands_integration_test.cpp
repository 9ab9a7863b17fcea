// The page's commands through the shell's own channel code: the permission
// table the program is built with, the shell's dispatcher, and this program's
// command handler, over the shell's headless fake.

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "commands/testing/fixture.h"
#include "config/capabilities.h"
#include "shell/dispatch.h"

namespace commands {
namespace {

using base::json::Json;
using base::json::Ordered;

// Puts the real permission table, the shell's dispatcher and invoke_handler in a row, with the
// fixture's fake application at the end. GoogleTest makes a new Channel for each test, so settings
// and readings do not carry over from one to the next.
struct Channel : ::testing::Test {
  testing::Fixture fx;
  shell::Dispatcher dispatcher{config::build_permission_table("https://brighttarn.app"), invoke_handler,
                               shell::kLocalPageOrigin};

  // Sends the arguments as text, the way a page does, so parsing is part of the test. The frame
  // address tells the dispatcher who is asking; by default that is a room on the site itself.
  std::shared_ptr<shell::fake::FakeResponder> call(const std::string& command, const std::string& args_text,
                                                   const std::string& frame = "https://brighttarn.app/room/tarn-1") {
    shell::PageCall pc;
    pc.command = command;
    pc.args_text = args_text;
    pc.frame_url = frame;
    pc.top_frame = true;
    pc.window_label = "main";
    pc.webview_label = "main";
    auto r = std::make_shared<shell::fake::FakeResponder>();
    dispatcher.dispatch(*fx.app, pc, r);
    return r;
  }

  // For calls that must succeed. A missing value turns into an empty string, so a call that fails
  // shows up as a failed expectation with its message and not as an exception.
  std::string resolved(const std::string& command, const std::string& args_text = "{}") {
    auto r = call(command, args_text);
    EXPECT_EQ(r->answers(), 1u) << command;
    EXPECT_TRUE(r->resolved()) << command << ": " << r->value().value_or("");
    return r->value().value_or("");
  }

  // Ordered keeps the keys in the order they were sent, which the comparisons below rely on.
  static std::vector<std::string> keys(const std::string& text) {
    auto j = Ordered::parse(text);
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
};

TEST_F(Channel, TheProgramAndItsPermissionsKnowTheSameSeventeenCommands) {
  std::vector<std::string> names(kCommandNames.begin(), kCommandNames.end());
  // Compares the order too, so a command added to one list must go in the same place in the other.
  EXPECT_EQ(config::page_commands(), names);
}

TEST_F(Channel, NoStreamCommandsAnswerTheirRecords) {
  EXPECT_EQ(resolved("desktop_get_settings"), R"({"closeToTray":true,"launchAtLogin":false})");
  EXPECT_EQ(resolved("desktop_set_settings", R"({"next":{"closeToTray":false}})"),
            R"({"closeToTray":false,"launchAtLogin":false})");
  // Reads the settings back to show that the change was kept and not merely echoed in the reply.
  EXPECT_EQ(resolved("desktop_get_settings"), R"({"closeToTray":false,"launchAtLogin":false})");
  EXPECT_EQ(resolved("desktop_notify", R"({"args":{"title":"Live","body":"Your Tarn can see you"}})"), "null");
  // This reading is used again below, where the diagnostics text and record must both show viewer
  // v1.
  EXPECT_EQ(resolved("desktop_report_receiver", R"({"reading":{"viewerId":"v1","decodedFps":60}})"), "\"stored\"");
  EXPECT_EQ(resolved("desktop_preview_frame"), "null");
  EXPECT_EQ(
      resolved("desktop_performance_mode"),
      R"({"mode":"foreground_idle","label":"FOREGROUND_IDLE","budget":{"webviewVisible":true,"memoryLow":false,"decorativeMotion":true,"engineAllowed":false,"attribute":"idle"}})");
  // Compared with the idle answer above, voice turns decorativeMotion off and changes the
  // attribute, while the window stays visible and the engine stays off.
  EXPECT_EQ(
      resolved("desktop_set_activity", R"({"args":{"activity":"voice"}})"),
      R"({"mode":"voice","label":"VOICE","budget":{"webviewVisible":true,"memoryLow":false,"decorativeMotion":false,"engineAllowed":false,"attribute":"voice"}})");
  // Counts events since the start of the test, so another mode change added above would alter the
  // number.
  EXPECT_EQ(fx.app->emitted("performance_mode_changed").size(), 2u);

  auto status = resolved("desktop_stream_status");
  EXPECT_EQ(keys(status), (std::vector<std::string>{"active", "tarnId", "sourceId", "snapshot", "healthLabel",
                                                    "picture", "bitrateMbps"}));
  EXPECT_EQ(keys(resolved("desktop_lightweight_measure")),
            (std::vector<std::string>{"pid", "workingSetBytes", "privateBytes", "peakWorkingSetBytes", "handles",
                                      "threads", "cpuMs", "note"}));
  EXPECT_EQ(keys(resolved("desktop_identity")).size(), 13u);

  auto diag = resolved("desktop_get_media_diagnostics");
  EXPECT_EQ(keys(diag), (std::vector<std::string>{"text", "identity", "status", "receivers", "process"}));
  auto d = Json::parse(diag);
  // The id is padded to eight columns, and the 60 sent as a whole number is printed with one
  // digit.
  EXPECT_NE(d["text"].get<std::string>().find("receiver v1       : decoded 60.0 fps"), std::string::npos);
  EXPECT_EQ(d["receivers"][0]["reading"]["decodedFps"], 60.0);
  // The status inside the diagnostics must match the one asked for directly. Both are parsed, so
  // only the content counts and not the order of keys.
  EXPECT_EQ(Json::parse(status), d["status"]);
}

TEST_F(Channel, FailuresRejectWithTheirSentence) {
  auto r = call("desktop_set_activity", R"({"args":{"activity":"gaming"}})");
  ASSERT_TRUE(r->rejected());
  EXPECT_EQ(r->json(), "that is not an activity (idle, social, voice, watch)");
  // The record itself is well formed; it is the space in the id that the command refuses.
  r = call("desktop_report_receiver", R"({"reading":{"viewerId":"not ok"}})");
  EXPECT_EQ(r->json(), "that viewer id is not one a page would send");
  // This one fails earlier, while the argument is being taken, yet reaches the page in the same
  // way.
  r = call("desktop_start_stream", R"({})");
  EXPECT_EQ(r->json(), missing_argument_message("desktop_start_stream", "args"));
}

TEST_F(Channel, LocalPagesAndStrangersAreJudgedBeforeTheHandler) {
  // The shell's own pages get what the fallback page uses, not the site's commands.
  const std::string local = std::string(shell::kLocalPageOrigin) + "/index.html";
  // The frame address alone makes the difference: the same local page may ask for the identity but
  // not for the settings.
  EXPECT_TRUE(call("desktop_identity", "{}", local)->resolved());
  EXPECT_TRUE(call("desktop_get_settings", "{}", local)->rejected());
  // Another site reaches nothing, and the handler never sees the call.
  auto r = call("desktop_set_settings", R"({"next":[false, true]})", "https://elsewhere.example/");
  EXPECT_TRUE(r->rejected());
  // The array above is a well-formed Settings value that would have flipped both fields, so the
  // unchanged defaults show that the command did not run.
  EXPECT_EQ(resolved("desktop_get_settings"), R"({"closeToTray":true,"launchAtLogin":false})");
  // A name that is not a command gets the shell's not-found answer.
  r = call("Desktop_identity", "{}");
  // The handler leaves an unknown name unanswered, so a count of one means that the shell stepped
  // in, and did so once.
  EXPECT_EQ(r->answers(), 1u);
  EXPECT_TRUE(r->rejected());
}

}  // namespace
}  // namespace commands
