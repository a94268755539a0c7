// Runs a fuzz target's entry point over every file of the directories named
// on the command line, without libFuzzer: the regression inputs and seed
// corpora replayed as an ordinary test. A crash or sanitizer report fails the
// run as it would fail the fuzzer; a missing directory or unreadable input is
// an error too (exit status 2), so that a replay can never pass empty-handed.
#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The regular files of `dir`, sorted, so that runs are reproducible.
bool ListInputs(const std::string& dir, std::vector<std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(dir + "/" + name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  out->insert(out->end(), names.begin(), names.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!ListInputs(argv[i], &inputs)) {
      std::fprintf(stderr, "cannot list %s\n", argv[i]);
      return 2;
    }
  }
  for (const std::string& path : inputs) {
    auto data = trel::base::ReadFile(path);
    if (!data.ok()) {
      std::fprintf(stderr, "%s\n", data.error().Text().c_str());
      return 2;
    }
    std::fprintf(stderr, "replaying %s\n", path.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data->data()), data->size());
  }
  std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
  return 0;
}
