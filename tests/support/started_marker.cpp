// Under Wine, tells the runner (scripts/wine-run.sh) that this test program
// got as far as its own start: a run that fails before that has printed
// nothing, and it was Wine, not a test, that failed.
#include <cstdio>
#include <cstdlib>

namespace {

[[maybe_unused]] const bool kStartMarked = [] {
  if (const char* path = std::getenv("QK_STARTED_FILE")) {
    if (FILE* f = std::fopen(path, "wb")) std::fclose(f);
  }
  return true;
}();

}  // namespace
