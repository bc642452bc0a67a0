// GoogleTest's main for the grouped test programs. `--zv-file=<name>` runs only the tests
// defined in tests/*/<name>.cpp, so ctest keeps one test per file while the files of a layer
// share one program. A name that selects nothing fails: a file that dropped out of its program
// must not pass as an empty run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

std::string fileStem(const char* path) {
  return path ? std::filesystem::path(path).stem().string() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string file;
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view flag = "--zv-file=";
    if (std::string_view(argv[i]).starts_with(flag)) file = argv[i] + flag.size();
  }
  if (file.empty()) return RUN_ALL_TESTS();

  std::string filter;
  const testing::UnitTest& all = *testing::UnitTest::GetInstance();
  for (int s = 0; s < all.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *all.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& test = *suite.GetTestInfo(t);
      if (fileStem(test.file()) != file) continue;
      if (!filter.empty()) filter += ':';
      filter += std::string(suite.name()) + "." + test.name();
    }
  }
  if (filter.empty()) {
    std::fprintf(stderr, "%s: no test is defined in %s\n", argv[0], file.c_str());
    return 1;
  }
  // A filter given by hand (--gtest_filter) names tests itself: it wins.
  if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, filter);
  return RUN_ALL_TESTS();
}
