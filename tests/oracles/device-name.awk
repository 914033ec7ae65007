# The device that diskmodel looks up, from a whole `hwinfo --short --disk` listing, for the
# scripts that work out what the program must print: the first line is the heading, the second
# names the first disk. Of that line it keeps characters 3 to 10, or the whole path when it runs
# on past them (its ninth character is neither a blank nor the end of the line), with blanks
# trimmed. No second line prints nothing, and the lookup then names no device (lookup-arguments.awk).
# awk has already removed the line feed; run it with LC_ALL=C, so that a character is a byte.
NR == 2 {
  rest = substr($0, 3)
  name = substr(rest, 1, 8)
  if (length(rest) > 8 && substr(rest, 8, 1) !~ /[ \t\r]/ && substr(rest, 9, 1) !~ /[ \t\r]/) {
    end = match(substr(rest, 9), /[ \t\r]/)
    name = end ? substr(rest, 1, 8 + end - 1) : rest
  }
  gsub(/^[ \t]+|[ \t]+$/, "", name)
  print name
  exit
}
