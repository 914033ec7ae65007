// The rules that every file in tests/fixtures/ keeps (tests/README.md, "Changing a test"), so that
// a fixture that breaks one fails here with its path and the rule, rather than as a row of the
// tables that read it with a difference of one byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_tools.h"

namespace {

const std::string kReports = FIXTURE_DIR "/smartctl";
const std::string kListings = FIXTURE_DIR "/hwinfo";

std::string suffixOf(const std::string& file) {
  const std::string::size_type dot = file.rfind('.');
  return dot == std::string::npos ? "" : file.substr(dot);
}

std::string stemOf(const std::string& file) { return file.substr(0, file.size() - suffixOf(file).size()); }

bool holds(const std::string& folder, const std::string& file) {
  return std::filesystem::is_regular_file(folder + "/" + file);
}

TEST(FixtureFiles, ReportsComeWithTheirModelAndSource) {
  const std::string sources = readFile(kReports + "/SOURCES.md");
  for (const std::string& file : fileNamesIn(kReports, "")) {
    const std::string path = kReports + "/" + file;
    const std::string stem = stemOf(file);
    if (file == "SOURCES.md") {
      continue;
    }
    if (suffixOf(file) == ".model") {
      // The program writes the model and then a line feed of its own, so the file holds the
      // model's bytes alone: written with printf '%s', not echo.
      const std::string model = readFile(path);
      EXPECT_FALSE(model.empty()) << path << " is empty: it holds the model, or error";
      EXPECT_TRUE(model.empty() || model.back() != '\n')
          << path << " ends in a line feed, which the model does not hold (printf '%s' MODEL >FILE)";
      EXPECT_TRUE(holds(kReports, stem + ".report")) << path << " has no " << stem << ".report beside it";
    } else if (suffixOf(file) == ".report") {
      EXPECT_FALSE(readFile(path).empty()) << path << " is empty";
      EXPECT_TRUE(holds(kReports, stem + ".model")) << path << " has no " << stem << ".model beside it";
      EXPECT_NE(sources.find("| " + stem + " |"), std::string::npos)
          << path << " has no row in " << kReports << "/SOURCES.md";
    } else {
      ADD_FAILURE() << path << ": this folder holds NAME.report, NAME.model and SOURCES.md alone";
    }
  }
}

TEST(FixtureFiles, ListingsAreWhatHwinfoWrites) {
  for (const std::string& file : fileNamesIn(kListings, "")) {
    const std::string path = kListings + "/" + file;
    if (file == "SOURCES.md") {
      continue;
    }
    if (suffixOf(file) != ".listing") {
      ADD_FAILURE() << path << ": this folder holds NAME.listing and SOURCES.md alone";
      continue;
    }
    // hwinfo writes its heading and then a line a disk, each ending in a line feed, or nothing
    // at all when it finds no disk.
    const std::string listing = readFile(path);
    EXPECT_TRUE(listing.empty() || (listing.rfind("disk:\n", 0) == 0 && listing.back() == '\n'))
        << path << " is not as hwinfo --short --disk writes it: \"disk:\" first and every line ending"
        << " in a line feed, or empty when no disk is listed";
  }
}

}  // namespace
