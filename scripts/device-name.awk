# The device name that diskmodel takes from a `hwinfo --short --disk` line, for the scripts that
# work out what the program must print: characters 3 to 10, or the whole path when it runs on
# past them, with blanks trimmed. awk has already removed the line feed.
{
  rest = substr($0, 3)
  name = substr(rest, 1, 8)
  if (length(rest) > 8 && substr(rest, 8, 1) !~ /[ \t\r]/ && substr(rest, 9, 1) !~ /[ \t\r]/) {
    end = match(substr(rest, 9), /[ \t\r]/)
    name = end ? substr(rest, 1, 8 + end - 1) : rest
  }
  gsub(/^[ \t]+|[ \t]+$/, "", name)
  print name
}
