#pragma once

#include <string_view>

namespace app {

// The program's entry: the signature-check mode or the desktop application.
int main_entry(int argc, char** argv);

// `brighttarn --verify-update-signature INSTALLER SIG [...]`: 0 valid, 1 not valid
// (or unreadable), 2 an argument missing. Prints nothing.
// `key_text` is the pinned update key (tests give their own).
int verify_signature_mode(int argc, char** argv, std::string_view key_text);

// Runs the desktop application. Once its event loop has ended the process ends
// inside run with the loop's exit code; it returns (with 1) only when the shell
// could not be built.
int run(int argc, char** argv);

}  // namespace app
