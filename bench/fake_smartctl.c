// A `smartctl` asked about /dev/sda that answers at once with a 60-line report of an ATA SSD, as
// a real one prints it. Built with -DENDLESS it keeps writing after the report's model line until
// its reader goes away, like a tool whose output is far longer than the program needs. Asked about
// any other device it reports none, so that a run that took the wrong disk from the listing
// shows in its output and not only in its time. The device is the last argument, as smartctl
// takes it; the options before it are the program's to choose (its tests check them), and any
// are taken here.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "write_all.h"

static const char kHead[] =
    "smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0-18-amd64] (local build)\n"
    "Copyright (C) 2002-22, Bruce Allen, Christian Franke, www.smartmontools.org\n"
    "\n"
    "=== START OF INFORMATION SECTION ===\n"
    "Model Family:     Samsung based SSDs\n"
    "Device Model:     Samsung SSD 870 EVO 1TB\n";

#ifndef ENDLESS
static const char kRest[] =
    "Serial Number:    S6PUNX0R123456A\n"
    "LU WWN Device Id: 5 002538 f4212c2d1\n"
    "Firmware Version: SVT02B6Q\n"
    "User Capacity:    1,000,204,886,016 bytes [1.00 TB]\n"
    "Sector Size:      512 bytes logical/physical\n"
    "Rotation Rate:    Solid State Device\n"
    "Form Factor:      2.5 inches\n"
    "TRIM Command:     Available, deterministic, zeroed\n"
    "Device is:        In smartctl database 7.3/5319\n"
    "ATA Version is:   ACS-4 T13/BSR INCITS 529 revision 5\n"
    "SATA Version is:  SATA 3.3, 6.0 Gb/s (current: 6.0 Gb/s)\n"
    "Local Time is:    Mon Mar  4 10:12:31 2024 CET\n"
    "SMART support is: Available - device has SMART capability.\n"
    "SMART support is: Enabled\n"
    "\n"
    "=== START OF READ SMART DATA SECTION ===\n"
    "SMART overall-health self-assessment test result: PASSED\n"
    "\n"
    "General SMART Values:\n"
    "Offline data collection status:  (0x80)\tOffline data collection activity\n"
    "\t\t\t\t\twas never started.\n"
    "\t\t\t\t\tAuto Offline Data Collection: Enabled.\n"
    "Self-test execution status:      (   0)\tThe previous self-test routine completed\n"
    "\t\t\t\t\twithout error or no self-test has ever \n"
    "\t\t\t\t\tbeen run.\n"
    "Total time to complete Offline \n"
    "data collection: \t\t(    0) seconds.\n"
    "SMART capabilities:            (0x0053)\tSaves SMART data before entering\n"
    "\t\t\t\t\tpower-saving mode.\n"
    "Error logging capability:        (0x01)\tError logging supported.\n"
    "Short self-test routine \n"
    "recommended polling time: \t (   2) minutes.\n"
    "Extended self-test routine\n"
    "recommended polling time: \t (  85) minutes.\n"
    "\n"
    "SMART Attributes Data Structure revision number: 1\n"
    "Vendor Specific SMART Attributes with Thresholds:\n"
    "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE\n"
    "  5 Reallocated_Sector_Ct   0x0033   100   100   010    Pre-fail  Always       -       0\n"
    "  9 Power_On_Hours          0x0032   099   099   000    Old_age   Always       -       1834\n"
    " 12 Power_Cycle_Count       0x0032   099   099   000    Old_age   Always       -       412\n"
    "177 Wear_Leveling_Count     0x0013   099   099   000    Pre-fail  Always       -       6\n"
    "179 Used_Rsvd_Blk_Cnt_Tot   0x0013   100   100   010    Pre-fail  Always       -       0\n"
    "183 Runtime_Bad_Block       0x0013   100   100   010    Pre-fail  Always       -       0\n"
    "187 Uncorrectable_Error_Cnt 0x0032   100   100   000    Old_age   Always       -       0\n"
    "190 Airflow_Temperature_Cel 0x0032   067   052   000    Old_age   Always       -       33\n"
    "195 ECC_Error_Rate          0x001a   200   200   000    Old_age   Always       -       0\n"
    "199 CRC_Error_Count         0x003e   100   100   000    Old_age   Always       -       0\n"
    "235 POR_Recovery_Count      0x0012   099   099   000    Old_age   Always       -       37\n"
    "241 Total_LBAs_Written      0x0032   099   099   000    Old_age   Always       -       9741315420\n"
    "\n"
    "SMART Error Log Version: 1\n"
    "No Errors Logged\n"
    "\n";
#else
// What the endless variant repeats: a long log table, one entry per line.
static const char kLogLine[] =
    "# 1  Short offline       Completed without error       00%      1834         -\n";
#endif

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[argc - 1], "/dev/sda") != 0) {
    fputs("fake smartctl: only /dev/sda is known here\n", stderr);
    return 2;
  }
  if (writeAll(kHead, sizeof kHead - 1) != 0) {
    return 1;
  }
#ifdef ENDLESS
  char block[65536];
  const size_t perBlock = sizeof block / (sizeof kLogLine - 1);
  for (size_t i = 0; i < perBlock; ++i) {
    memcpy(block + i * (sizeof kLogLine - 1), kLogLine, sizeof kLogLine - 1);
  }
  // Ends when the reader has gone: SIGPIPE, or EPIPE where SIGPIPE is ignored.
  while (writeAll(block, perBlock * (sizeof kLogLine - 1)) == 0) {
  }
  return 1;
#else
  return writeAll(kRest, sizeof kRest - 1) != 0;
#endif
}
