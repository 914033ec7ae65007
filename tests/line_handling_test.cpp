// The pure line handling: no process is started here.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "disk_listing.h"
#include "model_lookup.h"

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

class RemoveLastNewLine : public testing::TestWithParam<TextCase> {};

TEST_P(RemoveLastNewLine, DropsOneFinalLineFeedOnly) {
  EXPECT_EQ(removeLastNewLine(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, RemoveLastNewLine,
                         testing::Values(TextCase{"", ""}, TextCase{"\n", ""}, TextCase{"a\n\n", "a\n"},
                                         TextCase{"a\r\n", "a\r"}, TextCase{"a", "a"},
                                         TextCase{"\na", "\na"}));

class TrimBlanks : public testing::TestWithParam<TextCase> {};

TEST_P(TrimBlanks, DropsSpacesTabsAndLineFeedsAtBothEnds) {
  EXPECT_EQ(trimBlanks(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Names, TrimBlanks,
                         testing::Values(TextCase{"/dev/sda", "/dev/sda"}, TextCase{"/dev/sda\n", "/dev/sda"},
                                         TextCase{" \t/dev/sd\n", "/dev/sd"}, TextCase{"  \t\n ", ""},
                                         TextCase{"", ""}, TextCase{"a b", "a b"}, TextCase{"a\r", "a\r"}));

struct ModelCase {
  std::string name;
  std::string line;
  std::optional<std::string> expected;
};

// Names the case in test output instead of a dump of its bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class PickModel : public testing::TestWithParam<ModelCase> {};

TEST_P(PickModel, TakesTheValueAfterTheLabel) { EXPECT_EQ(pickModel(GetParam().line), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Lines, PickModel,
    testing::Values(
        ModelCase{"Aligned", "Device Model:     Samsung SSD 870 EVO 1TB\n", "Samsung SSD 870 EVO 1TB"},
        ModelCase{"InnerRunsOfSpacesKept", "Device Model:     WD2004FBYZ-23YC      03X3795      LENOVO\n",
                  "WD2004FBYZ-23YC      03X3795      LENOVO"},
        ModelCase{"TrailingSpacesKept", "Device Model:     INTEL SSDSC2BB120G6   \n",
                  "INTEL SSDSC2BB120G6   "},
        ModelCase{"CarriageReturnKept", "Device Model:     Apacer AS340 240GB\r\n", "Apacer AS340 240GB\r"},
        ModelCase{"TabKept", "Device Model:\tX\n", "\tX"}, ModelCase{"LabelOnly", "Device Model:\n", ""},
        ModelCase{"LabelOnlyWithoutLineFeed", "Device Model:", ""},
        ModelCase{"SpacesOnlyWithoutLineFeed", "Device Model:   ", ""},
        ModelCase{"LastLineWithoutLineFeed", "Device Model:     FUJITSU MHZ2160BH G2",
                  "FUJITSU MHZ2160BH G2"},
        ModelCase{"EarlierColonIgnored", "Note: Device Model: X\n", "X"},
        ModelCase{"LabelInsideLine", "  Device Model:  A:B\n", "A:B"},
        ModelCase{"NonUtf8Bytes", "Device Model:     INNOVATION\xa1\xa4IT\n", "INNOVATION\xa1\xa4IT"},
        ModelCase{"NonUtf8BytesBeforeACarriageReturn", "Device Model:  \xff\xfe\x80 X\r\n",
                  "\xff\xfe\x80 X\r"},
        // Only the first label counts; a second one is part of the value.
        ModelCase{"FirstOfTwoLabelsInALine", "Device Model: A Device Model: B\n", "A Device Model: B"},
        ModelCase{"OtherCaseDoesNotMatch", "device model:     X\n", std::nullopt},
        // The label is the whole "Device Model:", its colon included.
        ModelCase{"ModelAloneIsNotTheLabel", "Model: X\n", std::nullopt},
        ModelCase{"LabelWithoutColonDoesNotMatch", "Device Model X\n", std::nullopt},
        ModelCase{"LabelWithoutColonAtTheEndDoesNotMatch", "Device Model\n", std::nullopt},
        ModelCase{"NvmeModelNumberDoesNotMatch", "Model Number:     Samsung SSD 970\n", std::nullopt},
        ModelCase{"EmptyLine", "", std::nullopt}),
    [](const testing::TestParamInfo<ModelCase>& param) { return param.param.name; });

struct ListingCase {
  std::string name;
  std::string line;
  std::string expected;
};

// Names the case in test output instead of a dump of its bytes.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class TakeDeviceName : public testing::TestWithParam<ListingCase> {};

TEST_P(TakeDeviceName, TakesEightCharactersFromTheThird) {
  EXPECT_EQ(takeDeviceName(GetParam().line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TakeDeviceName,
    testing::Values(ListingCase{"EightCharacterPath", "  /dev/sda             Samsung SSD 870\n", "/dev/sda"},
                    ListingCase{"LongerPathCut", "  /dev/nvme0n1         Samsung SSD 970\n", "/dev/nvm"},
                    ListingCase{"ShortLineKeepsLineFeed", "  /dev/sd\n", "/dev/sd\n"},
                    ListingCase{"TwoCharacters", "  ", ""}, ListingCase{"BareLineFeed", "\n", ""},
                    ListingCase{"ThreeCharacters", "  \n", "\n"},
                    ListingCase{"BlanksKept", "\t /dev\t  x\n", "/dev\t  x"}),
    [](const testing::TestParamInfo<ListingCase>& param) { return param.param.name; });

}  // namespace
