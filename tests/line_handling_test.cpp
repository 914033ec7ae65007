// The pure line handling and the search's candidates: no process is started here.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "disk_listing.h"
#include "model_lookup.h"
#include "named_rows.h"
#include "program_search.h"

namespace {

// Checks how text lines are cut and where a program is looked for, by running tables of named rows
// through parameterised tests. A row carries its input and the exact expected result, GetParam()
// hands it to the test body, and nameRow turns its name into the test's name. Rows share no state,
// so they can run alone or in any order. The line functions are called directly on the row's text,
// while the search goes through listCandidates, which builds an environment array and collects
// what the search yields until it ends.
struct TextCase {
  // Becomes part of the test's name, so it must be unique within its table and hold letters and
  // digits only.
  std::string name;
  std::string input;
  // Input and expected are both strings, so a row with the two swapped still compiles; keep the
  // input first.
  std::string expected;
};

// A fixture class of its own for each function, although several share TextCase: GoogleTest runs
// an instantiated table through every TEST_P of its class, so a shared class would send these rows
// to the other functions too.
class RemoveLastNewLine : public testing::TestWithParam<TextCase> {};

TEST_P(RemoveLastNewLine, DropsOneFinalLineFeedOnly) {
  EXPECT_EQ(removeLastNewLine(GetParam().input), GetParam().expected);
}

// "a\n\n" tells one removal from a loop: it must come back as "a\n", where a loop would leave "a".
// A carriage return before the line feed is content and stays.
INSTANTIATE_TEST_SUITE_P(Texts, RemoveLastNewLine,
                         testing::Values(TextCase{"Empty", "", ""}, TextCase{"LineFeedAlone", "\n", ""},
                                         TextCase{"TwoLineFeedsLoseOne", "a\n\n", "a\n"},
                                         TextCase{"CarriageReturnKept", "a\r\n", "a\r"},
                                         TextCase{"NoLineFeed", "a", "a"},
                                         TextCase{"LeadingLineFeedKept", "\na", "\na"}),
                         nameRow<TextCase>);

class TrimBlanks : public testing::TestWithParam<TextCase> {};

TEST_P(TrimBlanks, DropsSpacesTabsAndLineFeedsAtBothEnds) {
  EXPECT_EQ(trimBlanks(GetParam().input), GetParam().expected);
}

// A carriage return is not a blank here, though it does end a path in the takeDeviceName table
// below. Text of blanks alone must come back empty, the case where a trim from both ends has
// nothing to stop at.
INSTANTIATE_TEST_SUITE_P(Names, TrimBlanks,
                         testing::Values(TextCase{"Unchanged", "/dev/sda", "/dev/sda"},
                                         TextCase{"LineFeed", "/dev/sda\n", "/dev/sda"},
                                         TextCase{"BlanksAtBothEnds", " \t/dev/sd\n", "/dev/sd"},
                                         TextCase{"BlanksOnly", "  \t\n ", ""}, TextCase{"Empty", "", ""},
                                         TextCase{"InnerSpaceKept", "a b", "a b"},
                                         TextCase{"CarriageReturnKept", "a\r", "a\r"}),
                         nameRow<TextCase>);

struct ModelCase {
  std::string name;
  std::string line;
  // Empty optional and empty string are different results: std::nullopt means that the line has no
  // label, "" that the label is there with no value after it. "Device Model:\n" expects "",
  // "Device Model\n" expects std::nullopt.
  std::optional<std::string> expected;
};

class PickModel : public testing::TestWithParam<ModelCase> {};

TEST_P(PickModel, TakesTheValueAfterTheLabel) { EXPECT_EQ(pickModel(GetParam().line), GetParam().expected); }

// After the label only spaces are skipped, then one final line feed is dropped, and all else is
// kept byte for byte. So "Device Model:\tX\n" gives "\tX", and "Device Model:  A:B\n" gives "A:B",
// as the value may hold colons. The bytes that are not UTF-8 must pass through unchanged.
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
    nameRow<ModelCase>);

class TakeDeviceName : public testing::TestWithParam<TextCase> {};

TEST_P(TakeDeviceName, TakesEightCharactersOrTheWholePath) {
  EXPECT_EQ(takeDeviceName(GetParam().input), GetParam().expected);
}

// The first two characters are dropped whatever they are, then eight are taken. When the eighth is
// no blank, the name runs on to the next blank or line end: "  /dev/sdab\tx" gives "/dev/sdab",
// while "  /dev/sd xyz\n" stops at "/dev/sd " because its eighth is a space. A blank earlier on
// does not stop it, as "/d v/sdaaa" shows. The bound is PATH_MAX bytes, which with a NUL is one
// more than the kernel takes, so a name cut there cannot open another file.
INSTANTIATE_TEST_SUITE_P(
    Lines, TakeDeviceName,
    testing::Values(TextCase{"EightCharacterPath", "  /dev/sda             Samsung SSD 870\n", "/dev/sda"},
                    TextCase{"EightCharacterPathAtTheEnd", "  /dev/sda", "/dev/sda"},
                    TextCase{"EightCharacterPathBeforeALineFeed", "  /dev/sda\n", "/dev/sda"},
                    TextCase{"EightCharacterPathBeforeATab", "  /dev/sda\tx", "/dev/sda"},
                    TextCase{"LongerPathTakenWhole", "  /dev/nvme0n1         Samsung SSD 970\n",
                             "/dev/nvme0n1"},
                    TextCase{"NinthCharacterTakenAtTheEnd", "  /dev/sdaa", "/dev/sdaa"},
                    TextCase{"LongerPathEndsAtALineFeed", "  /dev/mmcblk0\n", "/dev/mmcblk0"},
                    TextCase{"LongerPathEndsAtATab", "  /dev/sdab\tx", "/dev/sdab"},
                    TextCase{"CarriageReturnEndsAPath", "  /dev/sda\r\n", "/dev/sda"},
                    TextCase{"CarriageReturnEndsALongerPath", "  /dev/sdaa\r\n", "/dev/sdaa"},
                    // A blank inside the eight ended the path there: what follows is another column.
                    TextCase{"BlankBeforeTheCutKeepsTheCut", "  /dev/sd xyz\n", "/dev/sd "},
                    TextCase{"TabBeforeTheCutKeepsTheCut", "  /dev/sd\tMODEL\n", "/dev/sd\t"},
                    TextCase{"BlankEarlyInTheEightKeepsThemAll", "  /d v/sdaaa x\n", "/d v/sdaaa"},
                    TextCase{"PathTooLongToOpenIsBounded", "  /" + std::string(5000, 'x'),
                             "/" + std::string(PATH_MAX - 1, 'x')},
                    TextCase{"ShortLineKeepsLineFeed", "  /dev/sd\n", "/dev/sd\n"},
                    TextCase{"TwoCharacters", "  ", ""}, TextCase{"BareLineFeed", "\n", ""},
                    TextCase{"ThreeCharacters", "  \n", "\n"},
                    TextCase{"BlanksKept", "\t /dev\t  x\n", "/dev\t  x"}),
    nameRow<TextCase>);

// An environment, a name to look for, and where the search looks for it, in order; "" stands for a
// path that the kernel would refuse as too long.
struct CandidatesCase {
  std::string name;
  // Whole NAME=value strings, in the order in which the search meets them; the order matters when
  // PATH occurs twice.
  std::vector<std::string> environment;
  std::string program;
  std::vector<std::string> expected;
};

// Runs one search to its end and returns its candidates in order, so that a row can compare the
// whole sequence, its length included.
std::vector<std::string> listCandidates(const std::vector<std::string>& environment,
                                        const std::string& program) {
  // Borrows the strings' own characters, so environment must outlive the search and stay
  // unchanged; as the caller's argument it does.
  std::vector<const char*> pointers;
  for (const std::string& variable : environment) {
    pointers.push_back(variable.c_str());
  }
  // Ends the array as environ ends, with a null pointer. An empty environment is then an array of
  // that one null, not a null array.
  pointers.push_back(nullptr);
  std::vector<std::string> candidates;
  SearchCandidates search(pointers.data(), program);
  // Only a null pointer ends the loop. A candidate of "" is a valid pointer, so a path that is too
  // long is recorded and the search goes on to the next entry.
  while (const char* candidate = search.next()) {
    // Copies the text into a string, so the result does not depend on how long the search keeps a
    // candidate's characters.
    candidates.emplace_back(candidate);
  }
  return candidates;
}

class SearchCandidatesOf : public testing::TestWithParam<CandidatesCase> {};

TEST_P(SearchCandidatesOf, AreWhereDashLooks) {
  EXPECT_EQ(listCandidates(GetParam().environment, GetParam().program), GetParam().expected);
}

// Full paths rather than folders, so these fit only the rows that look for smartctl.
const std::vector<std::string> kDashFolders = {"/usr/local/sbin/smartctl", "/usr/local/bin/smartctl",
                                               "/usr/sbin/smartctl",       "/usr/bin/smartctl",
                                               "/sbin/smartctl",           "/bin/smartctl"};
// With "/smartctl", PATH_MAX - 1 bytes, the longest path the kernel takes with its NUL.
const std::string kLongestFolder(PATH_MAX - 1 - std::string("/smartctl").size(), '/');

// An unset PATH and an empty one differ: the first gives the six default paths, the second one
// empty entry, which yields the bare name without a slash. Colons separate, so "/a::/b" has three
// entries and "/a:" two. For the length limit, kLongestFolder plus "/smartctl" is PATH_MAX - 1
// bytes and fits with its NUL; one more slash in front makes PATH_MAX bytes, which gives "" in
// that place and still lets /a follow.
INSTANTIATE_TEST_SUITE_P(
    Search, SearchCandidatesOf,
    testing::Values(
        CandidatesCase{"EachEntryInTurn", {"PATH=/a:/b/c"}, "smartctl", {"/a/smartctl", "/b/c/smartctl"}},
        CandidatesCase{"PathUnsetGivesDashsFolders", {"HOME=/root"}, "smartctl", kDashFolders},
        CandidatesCase{"EmptyEnvironmentGivesDashsFolders", {}, "smartctl", kDashFolders},
        CandidatesCase{
            "VariablesThatOnlyLookLikePath", {"PATHS=/a", "MYPATH=/b", "path=/c"}, "smartctl", kDashFolders},
        CandidatesCase{"EmptyPathIsTheCurrentFolder", {"PATH="}, "smartctl", {"smartctl"}},
        CandidatesCase{"EmptyEntryIsTheCurrentFolderAtItsPlace",
                       {"PATH=/a::/b"},
                       "smartctl",
                       {"/a/smartctl", "smartctl", "/b/smartctl"}},
        CandidatesCase{"LeadingEmptyEntry", {"PATH=:/a"}, "smartctl", {"smartctl", "/a/smartctl"}},
        CandidatesCase{"TrailingEmptyEntry", {"PATH=/a:"}, "smartctl", {"/a/smartctl", "smartctl"}},
        CandidatesCase{"RelativeEntryAndTrailingSlashKept",
                       {"PATH=bin:/a/"},
                       "smartctl",
                       {"bin/smartctl", "/a//smartctl"}},
        // The shells set their variables from the environment in order: the last one stands.
        CandidatesCase{
            "LastOfTwoPaths", {"PATH=/first", "HOME=/", "PATH=/last"}, "smartctl", {"/last/smartctl"}},
        CandidatesCase{"EmptyPathAfterAnother", {"PATH=/first", "PATH="}, "smartctl", {"smartctl"}},
        CandidatesCase{
            "PathThatJustFits", {"PATH=" + kLongestFolder}, "smartctl", {kLongestFolder + "/smartctl"}},
        CandidatesCase{"PathOneByteTooLongIsNotShortened",
                       {"PATH=/" + kLongestFolder + ":/a"},
                       "smartctl",
                       {"", "/a/smartctl"}},
        CandidatesCase{"EmptyNameIsLookedForNowhere", {"PATH=/a:"}, "", {}},
        // Where the program parts from dash, which runs no program from such entries: dash takes
        // /a%func as /a with an option and reads only shell functions from it.
        CandidatesCase{"EntriesWithAPercentSignArePlainFolders",
                       {"PATH=/a%func:/b%builtin:/c"},
                       "smartctl",
                       {"/a%func/smartctl", "/b%builtin/smartctl", "/c/smartctl"}}),
    nameRow<CandidatesCase>);

}  // namespace
