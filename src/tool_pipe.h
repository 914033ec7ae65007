#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// One running outside tool and the reading end of its standard output.
class ToolPipe {
 public:
  ToolPipe() = default;
  /// A pipe whose tool could not be started, for this reason (an errno value).
  explicit ToolPipe(int startError) : startError_(startError) {}
  ToolPipe(std::FILE* stream, pid_t pid, char* streamBuffer);
  ToolPipe(const ToolPipe&) = delete;
  ToolPipe& operator=(const ToolPipe&) = delete;
  // Every pipe is returned as a prvalue, which C++17 hands over without a move.
  ToolPipe(ToolPipe&&) = delete;
  ToolPipe& operator=(ToolPipe&&) = delete;
  ~ToolPipe();

  /// True when the tool was started and its output can be read, until close.
  bool isStarted() const { return stream_ != nullptr; }
  /// Why the tool could not be started (an errno value), or 0 when it was.
  int startError() const { return startError_; }
  /// The next line with its line feed, cut at its first NUL byte; valid until the next call.
  std::optional<std::string_view> nextLine();
  /// Closes the reading end, waits for the tool to end and frees the buffers. Safe to call more
  /// than once.
  void close();

 private:
  std::FILE* stream_ = nullptr;
  pid_t pid_ = -1;
  char* streamBuffer_ = nullptr;  // the stream's own buffer, freed once the stream is closed
  char* line_ = nullptr;
  size_t capacity_ = 0;
  int startError_ = 0;
};

/// Runs a command line through /bin/sh, as popen(commandLine, "r") does; allocates nothing.
ToolPipe startCommandLine(const char* commandLine);
/// Runs a program found through PATH (or /bin/sh's folders when PATH is unset) with these
/// arguments; no shell in between. Memory that runs out throws std::bad_alloc, as the
/// by-value arguments do.
ToolPipe startProgram(std::string program, std::vector<std::string> arguments);
