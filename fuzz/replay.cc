// Runs fuzz targets on saved inputs without libFuzzer, so that every build
// replays the seed corpora and the inputs of past findings:
//
//   fuzz_replay <target> <file or directory>...
//
// Each target's LLVMFuzzerTestOneInput is compiled under the name
// lw_fuzz_<target> (see CMakeLists.txt); targets.inc lists them. A target
// reports a finding by aborting, which ends this program as it would the
// fuzzer; a missing directory is no input (a target may have no regressions).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define LW_FUZZ_TARGET(name) extern "C" int lw_fuzz_##name(const uint8_t* data, size_t size);
#include "targets.inc"
#undef LW_FUZZ_TARGET

namespace {

using Target = int (*)(const uint8_t*, size_t);

struct Entry {
  std::string_view name;
  Target run;
};

constexpr Entry kTargets[] = {
#define LW_FUZZ_TARGET(name) {#name, lw_fuzz_##name},
#include "targets.inc"
#undef LW_FUZZ_TARGET
};

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& where) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (std::filesystem::is_regular_file(where, ec)) return {where};
  if (!std::filesystem::is_directory(where, ec)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(where)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <target> <file or directory>...\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const auto* entry = std::find_if(std::begin(kTargets), std::end(kTargets),
                                   [&](const Entry& e) { return e.name == name; });
  if (entry == std::end(kTargets)) {
    std::fprintf(stderr, "unknown fuzz target %s\n", argv[1]);
    return 2;
  }
  size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& path : inputsOf(argv[i])) {
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      std::fprintf(stderr, "%s: %s\n", argv[1], path.c_str());
      entry->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++count;
    }
  }
  std::printf("%s: replayed %zu inputs\n", argv[1], count);
  return count == 0 ? 1 : 0;
}
