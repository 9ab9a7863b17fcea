#pragma once
// The page-command handler: finds the command by name, takes its arguments
// from the call, runs it and answers through the call's responder.

#include <array>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace commands {

// The seventeen commands, in the order names are compared.
inline constexpr std::array<std::string_view, 17> kCommandNames = {
    "desktop_identity",
    "desktop_get_sources",
    "desktop_start_stream",
    "desktop_stop_stream",
    "desktop_stream_status",
    "desktop_preview_frame",
    "desktop_get_media_diagnostics",
    "desktop_get_capabilities",
    "desktop_report_receiver",
    "desktop_get_settings",
    "desktop_set_settings",
    "desktop_notify",
    "desktop_check_for_updates",
    "desktop_lightweight_measure",
    "desktop_retry_site",
    "desktop_set_activity",
    "desktop_performance_mode",
};

// True when the name is one of the seventeen (whatever the command's outcome);
// every such call is answered exactly once before this returns. False, with no
// answer, for any other name: the shell then rejects it as not found.
bool invoke_handler(shell::InvokeCall& call);

// The handler's own rejections when an argument cannot be taken.
std::string missing_argument_message(std::string_view command, std::string_view key);
std::string raw_payload_message(std::string_view command, std::string_view key);
std::string invalid_arguments_message(std::string_view command, std::string_view key, std::string_view explanation);
std::string missing_state_message(std::string_view command);

}  // namespace commands
