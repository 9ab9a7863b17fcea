// Replays fuzz corpora through a fuzz target's entry point, so every build runs
// the seeds and the inputs that once made a target fail, without libFuzzer.
//
//   fuzz_rtp_replay DIR_OR_FILE...
//
// Each file is fed once to LLVMFuzzerTestOneInput from an exact-size heap
// block (so a sanitizer build sees any read past it). A folder without files
// fails: a corpus that went missing must not pass quietly.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto block = std::make_unique<uint8_t[]>(bytes.size() ? bytes.size() : 1);
  std::copy(bytes.begin(), bytes.end(), block.get());
  LLVMFuzzerTestOneInput(block.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> found;
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg))
        if (e.is_regular_file()) found.push_back(e.path());
      std::sort(found.begin(), found.end());
      if (found.empty()) {
        std::fprintf(stderr, "%s holds no inputs\n", arg.c_str());
        return 1;
      }
      for (const auto& f : found) {
        if (!replay_file(f)) return 1;
        ++files;
      }
    } else {
      if (!replay_file(arg)) return 1;
      ++files;
    }
  }
  std::printf("replayed %zu inputs\n", files);
  return 0;
}
