#pragma once

namespace app {

// The program's entry: the signature-check mode or the desktop application.
int main_entry(int argc, char** argv);

// Runs the desktop application; returns its exit code.
int run(int argc, char** argv);

}  // namespace app
