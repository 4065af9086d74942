// Segment names as brenlo writes them, read back: T.flac and T-N.flac only.
#include <gtest/gtest.h>

#include "SegmentName.h"

namespace {

// The label names the test, since googletest allows no dots or dashes there and the file names
// have both. Where segment is false, second and suffix are just filled with 0 and not compared.
struct NameCase {
  const char* label;
  const char* name;
  bool segment;
  long long second;
  unsigned long long suffix;
};

class SegmentNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SegmentNames, AreReadAsBrenloWritesThem) {
  const NameCase& c = GetParam();
  std::optional<SegmentName> parsed = parseSegmentName(c.name, ".flac");
  // This must be an ASSERT: the lines below dereference parsed, which is empty if a name was
  // wrongly refused.
  ASSERT_EQ(c.segment, parsed.has_value()) << c.name;
  if (!c.segment) return;
  EXPECT_EQ(c.second, parsed->second);
  EXPECT_EQ(c.suffix, parsed->suffix);
  // Writing the parts again must give the same name. Suffix 0 stands for no suffix: 1767152400 and
  // 0 give "1767152400.flac", 1 gives "1767152400-1.flac".
  EXPECT_EQ(c.name, segmentFileName(parsed->second, parsed->suffix, ".flac"));
}

// 9223372036854775807 is the largest signed 64-bit number; one more must be refused, not wrapped
// or clamped.
INSTANTIATE_TEST_SUITE_P(
    Names, SegmentNames,
    ::testing::Values(NameCase{"plain", "1767152400.flac", true, 1767152400, 0},
                      NameCase{"second_of_a_second", "1767152400-1.flac", true, 1767152400, 1},
                      NameCase{"many_in_a_second", "1767152400-12.flac", true, 1767152400, 12},
                      NameCase{"epoch", "0.flac", true, 0, 0},
                      NameCase{"largest", "9223372036854775807.flac", true, 9223372036854775807LL,
                               0},
                      NameCase{"too_large", "9223372036854775808.flac", false, 0, 0},
                      NameCase{"letters", "notes.flac", false, 0, 0},
                      NameCase{"digits_then_letters", "1767152400x.flac", false, 0, 0},
                      NameCase{"no_suffix_digits", "1767152400-.flac", false, 0, 0},
                      NameCase{"negative", "-5.flac", false, 0, 0},
                      NameCase{"two_suffixes", "1767152400-1-2.flac", false, 0, 0},
                      NameCase{"other_extension", "1767152400.wav", false, 0, 0},
                      NameCase{"extension_alone", ".flac", false, 0, 0},
                      NameCase{"hidden_part", ".brenlo-12-3.part", false, 0, 0}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

}  // namespace
