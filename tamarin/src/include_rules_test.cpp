// The engine's folders include each other in one direction only: each folder's
// DEPS file names the other folders its files may include, and every include of
// "tamarin/src/<folder>/…" or "tamarin/tests/…" in the engine's sources is held
// against it. A few directions are fixed here whatever a DEPS file says.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// This file sits in tamarin/src/, beside the folders it checks.
fs::path engine_sources() { return fs::path(__FILE__).parent_path(); }

struct Deps {
  std::set<std::string> code;   // "include <folder>"
  std::set<std::string> tests;  // "test_include <folder>", for *_test.cpp files only
};

// The folders (and "tests", for tamarin/tests/) a DEPS file names; a line of any
// other form is an error, said in `error`.
Deps read_deps(const fs::path& file, std::string& error) {
  Deps deps;
  std::ifstream in(file);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string key, folder, more;
    words >> key >> folder;
    if (folder.empty() || (words >> more) || (key != "include" && key != "test_include")) {
      error +=
          file.string() + ":" + std::to_string(number) + ": not \"include <folder>\" or \"test_include <folder>\"\n";
      continue;
    }
    (key == "include" ? deps.code : deps.tests).insert(folder);
  }
  return deps;
}

std::vector<std::string> engine_folders() {
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(engine_sources()))
    if (entry.is_directory()) folders.push_back(entry.path().filename().string());
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::map<std::string, Deps> all_deps(std::string& error) {
  std::map<std::string, Deps> out;
  for (const auto& folder : engine_folders()) {
    fs::path file = engine_sources() / folder / "DEPS";
    if (!fs::exists(file)) {
      error += folder + "/ has no DEPS file naming what it may include\n";
      continue;
    }
    out[folder] = read_deps(file, error);
  }
  return out;
}

bool is_source(const fs::path& p) {
  const auto ext = p.extension().string();
  return ext == ".cpp" || ext == ".h";
}

bool is_test(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.size() > 9 && name.compare(name.size() - 9, 9, "_test.cpp") == 0;
}

TEST(IncludeRules, EveryFolderHasADepsFileNamingFoldersThatExist) {
  ASSERT_TRUE(fs::is_directory(engine_sources() / "session")) << "no engine sources at " << engine_sources();
  std::string error;
  auto deps = all_deps(error);
  const auto folders = engine_folders();
  for (const auto& [folder, d] : deps) {
    for (const auto* names : {&d.code, &d.tests})
      for (const auto& name : *names) {
        const bool known = name == "tests" || std::find(folders.begin(), folders.end(), name) != folders.end();
        if (!known) error += folder + "/DEPS names " + name + ", which is no folder of the engine\n";
        if (name == folder) error += folder + "/DEPS names its own folder\n";
      }
  }
  EXPECT_EQ(error, "");
}

// Directions no DEPS file may open: a stage never includes the run, and capture
// knows nothing of the encoder or the send path.
TEST(IncludeRules, FixedDirectionsStayClosed) {
  std::string error;
  auto deps = all_deps(error);
  ASSERT_EQ(error, "");
  struct Closed {
    std::string from, to;
  };
  std::vector<Closed> closed = {{"capture", "encode"}, {"capture", "publish"}};
  for (const auto& [folder, d] : deps)
    if (folder != "session") closed.push_back({folder, "session"});
  for (const auto& c : closed) {
    auto it = deps.find(c.from);
    if (it == deps.end()) continue;
    EXPECT_FALSE(it->second.code.count(c.to) || it->second.tests.count(c.to))
        << c.from << "/DEPS lets it include " << c.to << "/";
  }
}

TEST(IncludeRules, EveryIncludeOfAnotherFolderIsOneItsDepsAllows) {
  std::string error;
  auto deps = all_deps(error);
  ASSERT_EQ(error, "");
  const std::regex include(R"re(^\s*#\s*include\s*"tamarin/(src/([A-Za-z0-9_]+)/|tests/)[^"]*")re");
  size_t checked = 0;
  for (const auto& [folder, d] : deps) {
    for (const auto& entry : fs::recursive_directory_iterator(engine_sources() / folder)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const std::string to = m[2].matched ? m[2].str() : "tests";
        ++checked;
        if (to == folder || d.code.count(to) || (is_test(entry.path()) && d.tests.count(to))) continue;
        error += fs::relative(entry.path(), engine_sources()).string() + ":" + std::to_string(number) + ": " +
                 m[0].str() + " (" + folder + "/DEPS does not allow " + to + "/)\n";
      }
    }
  }
  EXPECT_GT(checked, 0u) << "no includes of the engine's folders found under " << engine_sources();
  EXPECT_EQ(error, "");
}

}  // namespace
