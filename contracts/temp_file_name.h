// The plug-in's temporary file in the temporary folder: "qz_mp4_<process id>_<counter>.tmp",
// both numbers in lower-case hex, the counter from 1 in each process. The plug-in makes these
// names; a host that cleans up after it (m4a-encode) finds them by the pattern.
#pragma once

#define M4A_TEMP_FILE_PREFIX "qz_mp4_"
// printf-style: process id, counter (both unsigned long).
#define M4A_TEMP_FILE_FORMAT M4A_TEMP_FILE_PREFIX "%lx_%lx.tmp"
// For FindFirstFile.
#define M4A_TEMP_FILE_PATTERN M4A_TEMP_FILE_PREFIX "*.tmp"
