#pragma once

#include <string>
#include <vector>

/// What one run of the built program gave.
struct ProgramRun {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when the program did not exit normally
};

/// A temporary folder, first on the program's PATH, that holds fake `hwinfo` and `smartctl`.
class FakeTools {
 public:
  FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;
  ~FakeTools();

  const std::string& folder() const { return folder_; }
  /// A fake `hwinfo` that prints these bytes and records the arguments it was given.
  void printListing(const std::string& listing);
  /// A fake `smartctl` that prints these bytes and records the arguments it was given.
  void printReport(const std::string& report);
  /// A fake `smartctl` that records the arguments it was given, then runs this script body.
  void writeLookup(const std::string& script);
  /// A tool of this name made of this shell script body.
  void writeTool(const std::string& name, const std::string& script, unsigned mode = 0755);
  /// Each argument the fake `hwinfo` got, as "[argument]"; empty when it never ran.
  std::string listingArguments() const;
  /// Each argument the fake `smartctl` got, as "[argument]"; empty when it never ran.
  std::string lookupArguments() const;
  /// Runs the program through `sh -c` with PATH set to this folder, /usr/bin and /bin;
  /// `prefix` runs first in that shell (redirections, ulimit). Only descriptors 0-2 are passed on.
  ProgramRun runProgram(const std::string& prefix = "", const std::vector<std::string>& arguments = {}) const;

 private:
  // A tool that writes each of its arguments as "[argument]" to this file, then runs the script.
  void writeRecordingTool(const std::string& name, const std::string& argumentsFile,
                          const std::string& script);

  std::string folder_;
};

/// Checks a whole run: its exact standard output, its exit status and its exact standard error.
/// A failure also names the caller's line (g++ and clang fill in the last two arguments).
void expectRun(const ProgramRun& run, const std::string& out, int exitStatus = 0, const std::string& err = "",
               const char* callerFile = __builtin_FILE(), int callerLine = __builtin_LINE());

/// The program's whole output when its lookup gives this model.
std::string reportLine(const std::string& model);
/// What lookupArguments() gives once the program has looked this device up (no name: the options alone).
std::string lookupArgumentsFor(const std::string& device);
/// A new folder for a test's files, under TMPDIR where that is a folder this user may write in,
/// else /tmp; its path is absolute and free of symbolic links. Empty when none could be made.
std::string makeTemporaryFolder();
/// The bytes of a file.
std::string readFile(const std::string& path);
/// The names of the files in a folder that end in `suffix`, sorted, each without that suffix.
std::vector<std::string> fileNamesIn(const std::string& folder, const std::string& suffix = "");
/// Writes the bytes to a file.
void writeFile(const std::string& path, const std::string& bytes);
/// Reads a descriptor to its end, or to its first error other than EINTR (a terminal's other end
/// gives EIO once no process holds the terminal).
std::string drain(int fd);
