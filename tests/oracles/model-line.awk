# The model that diskmodel reports, from a whole `smartctl -a` report, for the scripts that work
# out what the program must print: on the first line that holds "Device Model:", what follows the
# label and the spaces after it, byte for byte to the end of the line (a carriage return, a tab
# or trailing spaces included); with no such line, "error". Run it with LC_ALL=C, so that a
# character is a byte. The label's line is also where the fuzz target's build reads the label.
BEGIN {
  label = "Device Model:"
}
{
  at = index($0, label)
  if (at) {
    value = substr($0, at + length(label))
    sub(/^ +/, "", value)
    print value
    found = 1
    exit
  }
}
END {
  if (!found) print "error"
}
