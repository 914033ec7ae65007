# The arguments that diskmodel starts smartctl with, for the scripts that run the lookup as the
# program does: "-a", then the device name when it is not empty. The device name is the line that
# device-name.awk prints, on standard input (no line at all for a listing without a disk). The
# arguments are printed on one line as words for the shell, each in single quotes, so that a
# script runs the lookup with `eval "smartctl $arguments"`. Run it with LC_ALL=C.
function quoted(word,    out, at) {
  out = ""
  while ((at = index(word, "'")) > 0) {
    out = out substr(word, 1, at - 1) "'\\''"
    word = substr(word, at + 1)
  }
  return "'" out word "'"
}
NR == 1 { device = $0 }
END {
  line = quoted("-a")
  if (device != "") line = line " " quoted(device)
  print line
}
